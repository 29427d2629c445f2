/*
 * Checks the book of a task's pending requests at three levels: the rules that change it, the file
 * that holds it, and the service that waits for an answer in it. Rule tests hand a rule to
 * `pending::update` and then read book.json back to see what was really kept. Service tests run in
 * one thread: the clock's sleep hook plays the chat side from inside the wait, so the number of
 * sleeps measures time. A book has to be started, by `start` or by the service, before a request
 * can be admitted, and a request admitted before it is answered, consumed or withdrawn.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "quorb/task/pending.h"
#include "store_support.h"
#include "support/chat_side.h"
#include "support/temp_dir.h"

namespace quorb_pending_test {

namespace pending = quorb::task::pending;
using pending::Book;
using quorb::task::Error;
using route_contract::pending::Answer;
using route_contract::pending::Authority;
using route_contract::pending::Form;
using route_contract::pending::Prompt;
using route_contract::pending::Request;
using route_contract::pending::Resolution;
using route_contract::pending::Scope;
using Kind = Error::Kind;

// The rules take the time as an argument, so the rule tests work from this fixed second and never
// have to let time pass.
constexpr std::uint64_t kNow = 1'700'000'000;
// The task id has to be the one `SetUp` makes the folder for.
const Scope kScope{"local", "t1", 1, 1};
const Authority kAuthority{"intent", "grant", "/work/checkout", "target"};

// The command goes into both the input and the prompt. Two requests with the same call and command
// are therefore alike, and a different command under the same call makes the conflict case.
Request a_request(std::string call, std::string command = "ls", Form form = Form{Form::Approval{}}) {
  Request r;
  r.schema = std::string(pending::request_schema);
  r.scope = kScope;
  r.authority = kAuthority;
  r.native_call = std::move(call);
  r.tool = "Bash";
  r.input = nlohmann::ordered_json{{"command", command}};
  r.prompt = Prompt{command, "", route_contract::pending::Risk::Low};
  r.form = std::move(form);
  r.expires_at = kNow + 120;
  // Sealing comes last because it covers the fields above; a test that changes a field afterwards
  // has to seal again.
  r.seal();
  return r;
}

// An answer that fits names q1 and one of the choices a or b.
Form one_question() {
  using route_contract::pending::Choice;
  using route_contract::pending::Question;
  using route_contract::pending::Questionnaire;
  return Form{
      Form::Questions{Questionnaire{{Question{"q1", "Which?", {Choice{"a", "A"}, Choice{"b", "B"}}, false, true}}}}};
}

// GoogleTest builds a new fixture for each test, so no book is carried from one test to the next.
// `dir` is declared first because `store` is built from it.
struct PendingFixture : ::testing::Test {
  test_support::TempDir dir;
  std::filesystem::path store = dir / "store";
  std::filesystem::path book_dir;

  void SetUp() override {
    // Makes the folder only; there is no book in it until a start rule or a service writes one.
    auto made = pending::directory(store, "t1");
    ASSERT_TRUE(made) << made.error().message();
    book_dir = *made;
  }
  template <class T, class F>
  quorb::task::Result<T> rule(F&& f) {
    // `T` cannot be deduced from the rule, so each caller names the result type.
    return pending::update<T>(book_dir, std::forward<F>(f));
  }
  void start() {
    // An ASSERT in a helper returns from the helper alone; the test that called it goes on with
    // the failure recorded.
    ASSERT_TRUE(rule<void>([](auto& b) { return pending::start_rule(b, kScope, kAuthority); }));
  }
  quorb::task::Result<Request> admit(const Request& r, std::uint64_t now = kNow) {
    return rule<Request>([&](auto& b) { return pending::admit_rule(b, kScope, kAuthority, r, now); });
  }
  // The result has two layers: an error when the request cannot be consumed, and an empty optional
  // while it merely has no answer yet. Tests have to look at both.
  quorb::task::Result<std::optional<Answer>> consume(const Request& r, std::uint64_t now = kNow) {
    return rule<std::optional<Answer>>([&](auto& b) { return pending::consume_rule(b, kScope, kAuthority, r, now); });
  }
  // The chat side: answers the entry of `id` under the lock.
  void answer(const Request& r, const std::string& answer_json) {
    auto parsed = Answer::parse(answer_json);
    ASSERT_TRUE(parsed) << parsed.error();
    // The return type is spelled out because `return {}` gives the compiler nothing to deduce it
    // from.
    ASSERT_TRUE(rule<void>([&](std::optional<Book>& b) -> quorb::task::Result<void> {
      // Sets the fields by hand, with no check that the answer suits the request's form. An id
      // that is not in the book changes nothing and still succeeds.
      for (auto& e : b->snapshot.entries)
        if (e.request.id == r.id) {
          e.resolution = Resolution::Answered;
          e.answer = *parsed;
          // The chat side has to raise the revision itself, as no rule does it here.
          ++b->snapshot.revision;
        }
      return {};
    }));
  }
  Book book() {
    // Reads the file directly, without the lock, so it shows what is on disk and not what a rule
    // returned.
    auto parsed = Book::parse(test_support::read_text(book_dir / "book.json"));
    EXPECT_TRUE(parsed);
    return parsed ? std::move(*parsed) : Book{};
  }
};

TEST_F(PendingFixture, TheBookLivesUnderTheTaskDigest) {
  // The folder is named by the digest text of the task id without its first seven characters.
  EXPECT_EQ(book_dir, store / "pending" / route_contract::digest::Digest::of_bytes("t1").text().substr(7));
  struct stat st {};
  ASSERT_EQ(::stat(book_dir.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner alone may enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(rule<bool>([](auto& b) { return pending::active_rule(b, kScope, kAuthority); }).error().kind(),
            Kind::NotFound);
}

TEST_F(PendingFixture, ApprovalsAreAnsweredThenConsumedOnce) {
  start();
  const Request r = a_request("call-1");
  auto admitted = admit(r);
  ASSERT_TRUE(admitted) << admitted.error().message();
  // Starting leaves revision 1 and the admission adds one.
  EXPECT_EQ(book().snapshot.revision, 2u);
  // Asking too early is no error and does not use the entry up: the same call succeeds once the
  // answer is there.
  auto none = consume(r);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  answer(r, R"({"kind":"allow_once"})");
  auto first = consume(r);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kind(), Answer::Kind::AllowOnce);
  EXPECT_EQ(book().snapshot.entries[0].resolution, Resolution::Consumed);
  // An approval is good for one use, so the second attempt fails instead of giving the answer
  // again.
  EXPECT_EQ(consume(r).error().kind(), Kind::InvalidTransition);
  // The same call asked again gives the stored request; other content is a conflict.
  EXPECT_EQ(admit(r)->compact(), r.compact());
  // Same call, other command: the request is refused and the stored entry stays as it was, still
  // consumed.
  EXPECT_EQ(admit(a_request("call-1", "rm -rf /")).error().kind(), Kind::Conflict);
  EXPECT_EQ(book().snapshot.entries[0].resolution, Resolution::Consumed);
}

TEST_F(PendingFixture, QuestionsConsumeTwiceAndCancelledDenialsStand) {
  start();
  const Request q = a_request("call-q", "ask", one_question());
  ASSERT_TRUE(admit(q));
  answer(q, R"({"kind":"questions","answers":[{"question":"q1","choices":["a"]}]})");
  // Unlike an approval, an answered questionnaire can be taken again. `value()` throws on an
  // error, so the check itself is on the optional inside.
  EXPECT_TRUE(consume(q).value());
  EXPECT_TRUE(consume(q).value());

  const Request d = a_request("call-d");
  ASSERT_TRUE(admit(d));
  answer(d, R"({"kind":"deny"})");
  // The denial is already there when the withdrawal comes, so the withdrawal succeeds but leaves
  // the answer to be consumed.
  ASSERT_TRUE(rule<void>([&](auto& b) { return pending::withdraw_rule(b, kScope, kAuthority, d.id); }));
  EXPECT_EQ(consume(d).value()->kind(), Answer::Kind::Deny);

  const Request c = a_request("call-c");
  ASSERT_TRUE(admit(c));
  // With no answer yet the withdrawal does settle the entry, and consuming it is then an error and
  // not an empty result.
  ASSERT_TRUE(rule<void>([&](auto& b) { return pending::withdraw_rule(b, kScope, kAuthority, c.id); }));
  EXPECT_EQ(consume(c).error().kind(), Kind::InvalidTransition);
}

TEST_F(PendingFixture, AdmissionMakesRoomOnlyFromSettledEntries) {
  start();
  std::vector<Request> requests;
  // Fills the book to its limit of 32 with entries that are all still open, so none of them may be
  // dropped for the next.
  for (int i = 0; i < 32; ++i) {
    requests.push_back(a_request("call-" + std::to_string(i)));
    ASSERT_TRUE(admit(requests.back()));
  }
  EXPECT_EQ(admit(a_request("call-32")).error().kind(), Kind::LimitExceeded);
  // One settled entry is enough to make room. Entry 5 is dropped for call-32, the later ones move
  // up, and so index 5 now holds call-6 while the count stays 32.
  ASSERT_TRUE(rule<void>([&](auto& b) { return pending::expire_rule(b, kScope, kAuthority, requests[5].id); }));
  ASSERT_TRUE(admit(a_request("call-32")));
  auto entries = book().snapshot.entries;
  ASSERT_EQ(entries.size(), 32u);
  EXPECT_EQ(entries[5].request.native_call, "call-6");
  EXPECT_EQ(entries.back().request.native_call, "call-32");
  // The sweep expires whatever outlived its time, answered or not.
  answer(requests[0], R"({"kind":"allow_once"})");
  // The sweep runs at exactly `expires_at` (kNow + 120), which shows that a request is already out
  // of time in that second.
  auto swept = rule<route_contract::pending::Snapshot>(
      [&](auto& b) { return pending::snapshot_rule(b, kScope, kAuthority, kNow + 120); });
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->entries[0].resolution, Resolution::Expired);
  EXPECT_TRUE(std::ranges::all_of(swept->entries, [](auto& e) { return e.resolution == Resolution::Expired; }));
}

TEST_F(PendingFixture, StartAndCloseRules) {
  start();
  ASSERT_TRUE(admit(a_request("call-1")));
  ASSERT_TRUE(rule<void>([](auto& b) { return pending::close_rule(b, kScope, kAuthority); }));
  const auto closed = book();
  EXPECT_FALSE(closed.snapshot.active);
  // Closing settles what was still open, so no entry waits for an answer in a closed book.
  EXPECT_EQ(closed.snapshot.entries[0].resolution, Resolution::Cancelled);
  // Closing again changes nothing and writes nothing.
  struct stat before {
  }, after{};
  ::stat((book_dir / "book.json").c_str(), &before);
  ASSERT_TRUE(rule<void>([](auto& b) { return pending::close_rule(b, kScope, kAuthority); }));
  ::stat((book_dir / "book.json").c_str(), &after);
  // A book that is written again is a new file under the old name, with another inode; the same
  // inode means that no write took place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(book().snapshot.revision, closed.snapshot.revision);
  // The same run's closed book, or a later run's, cannot be started again; an older one is replaced.
  EXPECT_EQ(rule<void>([](auto& b) { return pending::start_rule(b, kScope, kAuthority); }).error().kind(),
            Kind::InvalidTransition);
  // Only the generation differs, and that alone makes this a later run.
  Scope later = kScope;
  later.generation = 2;
  ASSERT_TRUE(rule<void>([&](auto& b) { return pending::start_rule(b, later, kAuthority); }));
  // The replacement is a new book, not a continuation: its revision starts again at 1 and the old
  // entries are gone.
  EXPECT_EQ(book().snapshot.revision, 1u);
  EXPECT_TRUE(book().snapshot.entries.empty());
  // The earlier run is shut out from here on, although the book in the folder is active.
  EXPECT_EQ(rule<bool>([](auto& b) { return pending::active_rule(b, kScope, kAuthority); }).error().kind(),
            Kind::InvalidTransition);
}

TEST_F(PendingFixture, TheFileRules) {
  start();
  const auto file = book_dir / "book.json";
  // A pretty book with an extra key is read, and rewritten compact without it.
  auto value = nlohmann::ordered_json::parse(test_support::read_text(file));
  // The rule run below changes nothing in the book, so the rewrite comes from the file's bytes
  // differing from the compact form.
  value["note"] = "kept by nobody";
  ASSERT_TRUE(platform::files::write_atomic(file, value.dump(2)));
  ASSERT_TRUE(rule<bool>([](auto& b) { return pending::active_rule(b, kScope, kAuthority); }).value());
  EXPECT_EQ(test_support::read_text(file), book().compact());

  // Each case spoils a good book in one way and names the error kind a rule must then give.
  struct Case {
    std::string name;
    std::function<void()> spoil;
    Kind kind;
  };
  const std::string good = test_support::read_text(file);
  // Each spoiling leaves the rest in order, so that one rule is tested at a time. The repeated key
  // is refused as corrupt, and the padding of the oversized book is plain JSON whitespace, so only
  // its length is wrong.
  const std::vector<Case> cases = {
      {"cut", [&] { ASSERT_TRUE(platform::files::write_atomic(file, good.substr(0, good.size() / 2))); },
       Kind::Corrupt},
      {"twice", [&] { ASSERT_TRUE(platform::files::write_atomic(file, "{\"schema\":1,\"schema\":2}")); },
       Kind::Corrupt},
      {"schema",
       [&] {
         auto v = nlohmann::ordered_json::parse(good);
         v["schema"] = "velquarine.quorb.pending-book.v2";
         ASSERT_TRUE(platform::files::write_atomic(file, v.dump()));
       },
       Kind::UnsupportedSchema},
      {"oversized",
       [&] { ASSERT_TRUE(platform::files::write_atomic(file, good + std::string(pending::max_book_bytes, ' '))); },
       Kind::LimitExceeded},
      {"group readable", [&] { ::chmod(file.c_str(), 0640); }, Kind::UnsafePath},
      {"linked",
       [&] {
         // The link leads to a good book, so the link itself is the only reason to refuse it.
         ASSERT_TRUE(platform::files::write_atomic(dir / "elsewhere.json", good));
         std::filesystem::remove(file);
         std::filesystem::create_symlink(dir / "elsewhere.json", file);
       },
       Kind::UnsafePath},
      {"lock shared", [&] { ::chmod((book_dir / "book.lock").c_str(), 0640); }, Kind::UnsafePath},
  };
  for (const auto& c : cases) {
    c.spoil();
    auto got = rule<bool>([](auto& b) { return pending::active_rule(b, kScope, kAuthority); });
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().message();
    // Removed first because a case may have left a link or a changed mode here; this takes away
    // the link and not its target. The lock's mode is put back separately, or the cases after it
    // would fail for the wrong reason.
    std::filesystem::remove(file);
    ASSERT_TRUE(platform::files::write_atomic(file, good));
    ::chmod((book_dir / "book.lock").c_str(), 0600);
  }
  // A book of exactly the ceiling is read.
  ASSERT_TRUE(platform::files::write_atomic(file, good + std::string(pending::max_book_bytes - good.size(), ' ')));
  // The padding brings the file to `max_book_bytes` exactly, so the limit itself is still allowed.
  EXPECT_TRUE(rule<bool>([](auto& b) { return pending::active_rule(b, kScope, kAuthority); }));

  // A leftover book.next is replaced; a folder in its place stops every write.
  ASSERT_TRUE(platform::files::write_atomic(book_dir / "book.next", "stale"));
  ASSERT_TRUE(admit(a_request("call-1")));
  EXPECT_FALSE(std::filesystem::exists(book_dir / "book.next"));
  std::filesystem::create_directory(book_dir / "book.next");
  // The write fails before the book is touched: the file still parses and holds call-1 alone.
  EXPECT_EQ(admit(a_request("call-2")).error().kind(), Kind::UnsafePath);
  EXPECT_EQ(book().snapshot.entries.size(), 1u);
}

TEST_F(PendingFixture, RepeatedReadsTrustNothingButTheSameBytes) {
  start();
  const auto file = book_dir / "book.json";
  auto inode = [&] {
    struct stat st {};
    // EXPECT and not ASSERT, since ASSERT needs a function that returns nothing and this one
    // returns the inode.
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  Request r = a_request("call-1", "ls -la");
  // The whole number `n` is there for the last step, which turns it into a float. The input has
  // changed, so the request is sealed again before it is admitted.
  r.input = nlohmann::ordered_json{{"command", "ls -la"}, {"n", 1}};
  r.seal();
  ASSERT_TRUE(admit(r));
  // Waiting without an answer changes nothing, read after read: nothing is written.
  const auto admitted = inode();
  // Three reads in a row, so that repeated reads of an unchanged file are covered as well as the
  // first.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(consume(r).value(), std::nullopt);
  EXPECT_EQ(inode(), admitted);

  // Another writer changes one byte of the input: same size, but the seal breaks.
  const std::string good = test_support::read_text(file);
  std::string spoilt = good;
  // Both texts have six characters, so a check of the file's size alone would miss the change.
  spoilt.replace(spoilt.find("ls -la"), 6, "ls -lb");
  ASSERT_TRUE(platform::files::write_atomic(file, spoilt));
  EXPECT_EQ(consume(r).error().kind(), Kind::UnsupportedSchema);
  ASSERT_TRUE(platform::files::write_atomic(file, good));
  // With the good bytes back the request is read as before; the refusal leaves no trace.
  ASSERT_EQ(consume(r).value(), std::nullopt);
  answer(r, R"({"kind":"allow_once"})");
  EXPECT_EQ(consume(r).value()->kind(), Answer::Kind::AllowOnce);

  // A rule that only writes an input's number as a float is written out.
  ASSERT_TRUE(rule<void>([](std::optional<Book>& b) -> quorb::task::Result<void> {
    (*b->snapshot.entries.front().request.input)["n"] = 1.0;
    return {};
  }));
  // The JSON library holds 1 and 1.0 to be equal, so comparing values would miss this change. The
  // written text differs, and that has to be enough for the book to be saved.
  EXPECT_NE(test_support::read_text(file).find("\"n\":1.0"), std::string::npos);
}

TEST_F(PendingFixture, ALockHeldElsewhereIsBusyAfterASecond) {
  start();
  quorb::task::store_support::Peer peer({"hold", (book_dir / "book.lock").string()});
  // Wait for this line before updating, or the update could get the lock before the peer does.
  ASSERT_EQ(peer.line(), "held");
  quorb::task::store_support::ActingClock clock;
  auto got = pending::update<bool>(
      book_dir, [](auto& b) { return pending::active_rule(b, kScope, kAuthority); }, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::Busy);
  // The clock must read at least one hour and one second past a default `Time`, so Busy comes only
  // after the wait has run its course.
  EXPECT_GE(clock.now() - platform::clock::Time() - std::chrono::hours(1), std::chrono::seconds(1));
}

TEST_F(PendingFixture, ViewerAndTargetIdentity) {
  struct Case {
    std::string text;
    bool fresh;
  };
  // The file holds a deadline in seconds, fresh when it lies after now and at most ten seconds
  // ahead: +5 and +10 pass, +0 and +11 do not. A leading plus is taken, a trailing newline is not.
  const std::vector<Case> cases = {
      {std::to_string(kNow + 5), true},   {"+" + std::to_string(kNow + 10), true},  {std::to_string(kNow), false},
      {std::to_string(kNow + 11), false}, {std::to_string(kNow + 5) + "\n", false}, {"soon", false}};
  // With no viewer file the result is a plain false, not an error.
  EXPECT_FALSE(pending::viewer(store, "t1", kNow).value());
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::files::write_atomic(book_dir / "viewer", c.text));
    // Unreadable text counts as nobody watching; an error here would make `value()` throw.
    EXPECT_EQ(pending::viewer(store, "t1", kNow).value(), c.fresh) << c.text;
  }
  ::chmod((book_dir / "viewer").c_str(), 0644);
  EXPECT_EQ(pending::viewer(store, "t1", kNow).error().kind(), Kind::UnsafePath);

  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // The identity is the folder's device and inode numbers, so it depends on the folder itself and
  // not on how its path is spelled.
  EXPECT_EQ(pending::target_identity(store).value(), std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  std::filesystem::create_directory_symlink(store, dir / "link");
  // A link to the same folder is refused rather than followed.
  EXPECT_EQ(pending::target_identity(dir / "link").error().kind(), Kind::UnsafePath);
}

// ---- the service, its run check replaced ----

struct ServiceFixture : PendingFixture {
  // Shared with the service, so a test can set the sleep hook and count sleeps while `wait` runs
  // on the same clock.
  std::shared_ptr<quorb::task::store_support::ActingClock> clock =
      std::make_shared<quorb::task::store_support::ActingClock>();
  // Beginning the service starts the book as well, so service tests do not call `start`.
  pending::Service service() {
    auto begun = pending::Service::begin(store, kScope, kAuthority);
    EXPECT_TRUE(begun) << begun.error().message();
    pending::Service s = std::move(*begun);
    // Stands in for the real check by going straight on to `then`.
    s.active_check = [](const pending::Service&, const std::function<quorb::task::Result<void>()>& then) {
      return then();
    };
    s.clock = clock;
    return s;
  }
  // The person's program, through the files alone.
  test_support::ChatSide chat{store, "t1"};
  // The time as the service's clock has it, so deadlines written from it stay in step with the
  // sleeps.
  std::uint64_t wall() const { return platform::clock::unix_seconds(*clock); }
  void watch_until(std::uint64_t deadline) { chat.watch_until(deadline); }
};

TEST_F(ServiceFixture, AnAnswerWrittenWhileWaitingIsTaken) {
  auto s = service();
  auto opened = s.open("call-1", std::nullopt, "Bash", nlohmann::ordered_json{{"command", "ls"}},
                       Prompt{"ls", "", route_contract::pending::Risk::Low}, Form{Form::Approval{}}, wall());
  ASSERT_TRUE(opened) << opened.error().message();
  // Has to come before the wait, which otherwise gives up after two seconds with nobody watching.
  watch_until(wall() + 10);
  // Runs inside `wait`, on this same thread, with the number of the sleep. The answer written in
  // sleep 3 is found right after it, hence three sleeps and no fourth.
  clock->on_sleep = [&](std::size_t n) {
    if (n == 3) EXPECT_TRUE(chat.answer(opened->id.text(), R"({"kind":"allow_once"})"));
  };
  auto answered = s.wait(*opened);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->kind(), Answer::Kind::AllowOnce);
  EXPECT_EQ(clock->sleeps(), 3u);
  // `wait` has consumed the entry itself, so its caller must not do so again.
  EXPECT_EQ(s.snapshot()->entries[0].resolution, Resolution::Consumed);
  ASSERT_TRUE(s.close());
  EXPECT_FALSE(s.active());
}

// The chat side's answer that its request does not take (a questions answer to an
// approval, an answer of no known kind) is refused for its entry alone: the entry
// is open again, the revision grows, the person answers again, and the run goes on.
TEST_F(ServiceFixture, AnAnswerItsRequestRefusesCostsThatAnswerAlone) {
  auto s = service();
  auto opened = s.open("call-1", std::nullopt, "Bash", nlohmann::ordered_json{{"command", "ls"}},
                       Prompt{"ls", "", route_contract::pending::Risk::Low}, Form{Form::Approval{}}, wall());
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string id = opened->id.text();
  watch_until(wall() + 10);
  std::uint64_t answered_at = 0;
  // Sleeps 1 and 3 write an answer that must be refused, sleeps 2 and 4 look at what the wait made
  // of it, and sleep 5 writes one that fits. The wait reads the book between sleeps, so each
  // refusal is visible one sleep later.
  clock->on_sleep = [&](std::size_t n) {
    watch_until(wall() + 10);
    if (n == 1) {
      ASSERT_TRUE(chat.answer(id, R"({"kind":"questions","answers":[{"question":"nope","choices":["nope"]}]})"));
      EXPECT_EQ(chat.resolution(id), "answered");
      // Kept after the answer's own change, so that the next sleep can tell the refusal's one step
      // from it.
      answered_at = chat.revision();
    }
    if (n == 2 || n == 4) {
      EXPECT_EQ(chat.resolution(id), "") << "open again";
      EXPECT_EQ(chat.revision(), answered_at + 1) << "the refusal shows as a new revision";
      EXPECT_TRUE(nlohmann::ordered_json::parse(
                      test_support::read_text(book_dir / "book.json"))["snapshot"]["entries"][0]["answer"]
                      .is_null());
    }
    if (n == 3) {
      ASSERT_TRUE(chat.answer(id, R"({"kind":"maybe"})"));
      answered_at = chat.revision();
    }
    if (n == 5) ASSERT_TRUE(chat.answer(id, R"({"kind":"allow_once"})"));
  };
  auto answered = s.wait(*opened);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->kind(), Answer::Kind::AllowOnce);
  EXPECT_EQ(clock->sleeps(), 5u);
  auto next = s.open("call-2", std::nullopt, "Bash", nullptr, Prompt{"ls", "", route_contract::pending::Risk::Low},
                     Form{Form::Approval{}}, wall());
  EXPECT_TRUE(next) << next.error().message();
}

// A book that cannot be read does not keep the task's next run from its own: the
// run puts it aside and starts a new one. A run in progress still fails on it.
TEST_F(PendingFixture, ARunPutsAsideABookItCannotRead) {
  start();
  ASSERT_TRUE(admit(a_request("call-1")));
  const auto file = book_dir / "book.json";
  // One text is cut off and the other is whole JSON with a foreign schema. The rule fails on both
  // and leaves the file where it is; only beginning a run moves it.
  for (const std::string& spoilt :
       {std::string("{\"schema\":"), std::string("{\"schema\":\"other\",\"authority\":{}}")}) {
    ASSERT_TRUE(platform::files::write_atomic(file, spoilt));
    EXPECT_FALSE(rule<bool>([](auto& b) { return pending::active_rule(b, kScope, kAuthority); }));
  }
  Scope later = kScope;
  later.generation = 2;
  auto begun = pending::Service::begin(store, later, kAuthority);
  ASSERT_TRUE(begun) << begun.error().message();
  // The second text was in place when the run began, and it is kept byte for byte.
  EXPECT_EQ(test_support::read_text(book_dir / "book.unreadable"), "{\"schema\":\"other\",\"authority\":{}}");
  EXPECT_EQ(book().snapshot.scope, later);
  EXPECT_TRUE(book().snapshot.active);
  // Another unreadable book later is kept beside the first.
  ASSERT_TRUE(platform::files::write_atomic(file, "[]"));
  later.generation = 3;
  ASSERT_TRUE(pending::Service::begin(store, later, kAuthority));
  // A number is added to the name, so the file put aside earlier is not overwritten.
  EXPECT_EQ(test_support::read_text(book_dir / "book.unreadable.2"), "[]");
  EXPECT_EQ(book().snapshot.scope, later);
}

TEST_F(ServiceFixture, NobodyWatchingWithdrawsAfterTwoSeconds) {
  auto s = service();
  auto opened = s.open("call-1", std::nullopt, "Bash", nullptr, Prompt{"ls", "", route_contract::pending::Risk::Low},
                       Form{Form::Approval{}}, wall());
  ASSERT_TRUE(opened);
  auto failed = s.wait(*opened);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::InvalidTransition);
  // Two seconds in 20 sleeps makes each sleep a tenth of a second, the measure behind the other
  // counts.
  EXPECT_EQ(clock->sleeps(), 20u);
  EXPECT_EQ(s.snapshot()->entries[0].resolution, Resolution::Cancelled);
}

TEST_F(ServiceFixture, AWatcherWhoLeavesWithdrawsAndNoWaitOutlastsItsTime) {
  auto s = service();
  auto opened = s.open("call-1", std::nullopt, "Bash", nullptr, Prompt{"ls", "", route_contract::pending::Risk::Low},
                       Form{Form::Approval{}}, wall());
  ASSERT_TRUE(opened);
  // Kept fresh for a while, then left stale.
  clock->on_sleep = [&](std::size_t n) {
    if (n < 50) watch_until(wall() + 10);
  };
  watch_until(wall() + 10);
  EXPECT_EQ(s.wait(*opened).error().kind(), Kind::InvalidTransition);
  EXPECT_GE(clock->sleeps(), 50u);
  EXPECT_LT(clock->sleeps(), 200u);
  EXPECT_EQ(s.snapshot()->entries[0].resolution, Resolution::Cancelled);

  // Opened as of 115 seconds ago: its time runs out after five more seconds of watching.
  auto second = s.open("call-2", std::nullopt, "Bash", nullptr, Prompt{"ls", "", route_contract::pending::Risk::Low},
                       Form{Form::Approval{}}, wall() - 115);
  ASSERT_TRUE(second);
  // Replaces the earlier hook and refreshes at every sleep, so only the request's own time can end
  // this wait.
  clock->on_sleep = [&](std::size_t) { watch_until(wall() + 10); };
  // The clock goes on counting from the first wait, so the difference is what belongs to this one:
  // five seconds at ten sleeps each.
  const std::size_t before = clock->sleeps();
  EXPECT_EQ(s.wait(*second).error().kind(), Kind::InvalidTransition);
  EXPECT_EQ(clock->sleeps() - before, 50u);
  // Both waits fail with the same error kind; the entry's resolution is what tells running out of
  // time from being left alone.
  EXPECT_EQ(s.snapshot()->entries[1].resolution, Resolution::Expired);
}

}  // namespace quorb_pending_test
