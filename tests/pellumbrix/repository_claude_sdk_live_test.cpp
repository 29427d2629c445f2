// The Claude Code stage's live permission handler with a scripted pending book.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <fstream>
#include <mutex>

#include "pellumbrix/repository/claude_sdk/live.h"
#include "repository_support.h"
#include "support/chat_side.h"
#include "support/temp_dir.h"

namespace {

namespace sdk = pellumbrix::repository::claude_sdk;
namespace live = pellumbrix::repository::claude_sdk::live;
namespace pending = route_contract::pending;
using Json = nlohmann::ordered_json;
using claude_agent_sdk::protocol::control::PermissionResult;

using repository_support::ScriptedBook;

pending::Answer allow_once() { return pending::Answer{pending::Answer::AllowOnce{}}; }

// The tests talk to the handler as the agent client would, with a real gate rooted in a temporary
// directory and a scripted book in the person's place. A call the gate can't settle opens a
// request in the book, and the book's next scripted answer decides it. Each test then compares
// three records: the returned decision, the gate's list of decisions and the requests the book saw
// opened.
class LiveHandler : public ::testing::Test {
 protected:
  // The members are built by now, so dir exists. The file gives the Read calls a real path under
  // the gate's root.
  LiveHandler() { std::ofstream(dir.path() / "a.txt") << "a"; }

  // An error from the handler fails the test and turns into a denial reading "error", so the
  // caller still has a decision to look at.
  PermissionResult ask(const std::string& tool, const Json& input, const std::string& id = "tu-1") {
    auto decided = handler()->can_use_tool(tool, input, id, {}, {});
    EXPECT_TRUE(decided.has_value());
    return decided ? *decided : PermissionResult::deny("error");
  }
  // The handler is built on the first ask, from whatever gate and book the fixture holds then. A
  // test may therefore swap either one before its first ask; after that it must reset handler_ so
  // that a new handler is built over the new objects. Changing book->answers needs no reset,
  // because the book is shared.
  std::shared_ptr<claude_agent_sdk::permissions::PermissionHandler> handler() {
    if (!handler_) handler_ = live::handler(gate, book, [] { return std::uint64_t{1'000}; });
    return handler_;
  }
  static bool allowed(const PermissionResult& result) {
    return std::holds_alternative<PermissionResult::Allow>(result.decision);
  }
  // Throws std::bad_variant_access when the call was allowed, which fails the test. The reference
  // points into the argument, so pass a named result that outlives it, not a temporary.
  static const PermissionResult::Deny& denial(const PermissionResult& result) {
    return std::get<PermissionResult::Deny>(result.decision);
  }
  std::vector<sdk::Decision> decisions() {
    std::vector<sdk::Decision> out;
    for (const auto& entry : gate->state()->decisions) out.push_back(entry.decision);
    return out;
  }

  test_support::TempDir dir;
  // The two empty arguments are answers carried over from an earlier turn: first an allowed
  // request, then a denied one. The root comes from dir, so dir has to stay declared above this
  // member.
  std::shared_ptr<sdk::Gate> gate = std::make_shared<sdk::Gate>(dir.path(), std::nullopt, std::nullopt);
  std::shared_ptr<ScriptedBook> book = std::make_shared<ScriptedBook>();
  std::shared_ptr<claude_agent_sdk::permissions::PermissionHandler> handler_;
  Json bash = Json{{"command", "make test"}};
};

TEST_F(LiveHandler, InsideCallsRunWithoutAsking) {
  EXPECT_TRUE(allowed(ask("Read", Json{{"file_path", (dir.path() / "a.txt").string()}})));
  // The question tool is let through by the same inside decision as a file read, even with an
  // empty question list.
  EXPECT_TRUE(allowed(ask("mcp__velquarine__ask_user", Json{{"questions", Json::array()}})));
  EXPECT_TRUE(book->opened.empty());
  EXPECT_EQ(decisions(), (std::vector<sdk::Decision>{sdk::Decision::inside, sdk::Decision::inside}));
}

TEST_F(LiveHandler, AllowedOnceRunsOnceAndTheNextIdenticalCallAsksAgain) {
  // An empty optional in the script means that nobody answered. The first call gets the allowance
  // and the second gets silence.
  book->answers = {allow_once(), std::nullopt};
  EXPECT_TRUE(allowed(ask("Bash", bash, "tu-1")));
  ASSERT_EQ(book->opened.size(), 1U);
  // The opened entry shows the bare command, not the JSON input it came in.
  EXPECT_EQ(std::get<2>(book->opened[0]), "make test");
  auto second = ask("Bash", bash, "tu-2");
  EXPECT_EQ(book->opened.size(), 2U);
  EXPECT_EQ(denial(second).message, live::turn_ending_text);
  // The interrupt flag is what stops the agent; a plain denial leaves it free to go on with other
  // work.
  EXPECT_EQ(denial(second).interrupt, true);
  ASSERT_TRUE(gate->asked());
  // The gate keeps the unanswered request itself, so the turn can end by asking about exactly this
  // call.
  EXPECT_EQ(gate->asked()->request, sdk::Request::of("Bash", bash));
  EXPECT_EQ(decisions(), (std::vector<sdk::Decision>{sdk::Decision::allowed_once, sdk::Decision::asked}));

  // Once the turn is ending every call is refused and interrupts, inside ones too.
  auto later = ask("Read", Json{{"file_path", (dir.path() / "a.txt").string()}}, "tu-3");
  EXPECT_EQ(denial(later).message, live::turn_ending_text);
  EXPECT_EQ(denial(later).interrupt, true);
}

TEST_F(LiveHandler, CarriedAnswersAreHonoured) {
  // Swapped before the first ask, so handler() is built over this gate. The second argument allows
  // one request and the third denies another.
  gate = std::make_shared<sdk::Gate>(dir.path(), sdk::Request::of("Bash", bash),
                                     sdk::Request::of("Bash", Json{{"command", "rm -rf /"}}));
  EXPECT_TRUE(allowed(ask("Bash", bash)));
  auto denied = ask("Bash", Json{{"command", "rm -rf /"}});
  EXPECT_EQ(denial(denied).message, live::denied_text);
  // A carried denial refuses this one call and lets the turn go on, unlike the denial that ends
  // the turn.
  EXPECT_NE(denial(denied).interrupt, true);
  EXPECT_TRUE(book->opened.empty());
  // Two calls were settled but one decision is listed: a carried denial adds no entry, while using
  // up the allowance does.
  EXPECT_EQ(decisions(), (std::vector<sdk::Decision>{sdk::Decision::allowed_once}));
  // The carried allowance is used up: the same call now asks.
  book->answers = {pending::Answer{pending::Answer::Deny{}}};
  auto asked = ask("Bash", bash);
  EXPECT_EQ(denial(asked).message, live::denied_text);
  EXPECT_EQ(book->opened.size(), 1U);
}

TEST_F(LiveHandler, BookFailuresAndOtherAnswers) {
  struct Case {
    bool refuse_open;
    bool active;
    std::optional<pending::Answer> answer;
    std::string_view message;
    // Whether the gate keeps a request to end the turn with. It stays false in each case here,
    // since that needs a request left unanswered while the book is still active.
    bool asked;
  };
  // In order: the book refuses to open the request, the person cancels, and nobody answers in a
  // book that is no longer active. The last gives the same text as an ordinary unanswered call but
  // leaves nothing asked in the gate.
  const std::vector<Case> cases{
      {true, true, std::nullopt, live::changed_text, false},
      {false, true, pending::Answer{pending::Answer::Cancel{}}, live::cancelled_text, false},
      {false, false, std::nullopt, live::turn_ending_text, false},
  };
  for (const auto& c : cases) {
    gate = std::make_shared<sdk::Gate>(dir.path(), std::nullopt, std::nullopt);
    book = std::make_shared<ScriptedBook>();
    // Without this the second case would still run against the first case's gate and book.
    handler_.reset();
    book->refuse_open = c.refuse_open;
    book->still_active = c.active;
    book->answers = {c.answer};
    auto result = ask("Bash", bash);
    EXPECT_EQ(denial(result).message, c.message);
    EXPECT_EQ(gate->asked().has_value(), c.asked);
  }
}

}  // namespace

namespace {

// Calls the ask_user tool through the server that live::questions builds over a gate and a
// scripted book. The tool's result shows what the agent is told, and the gate's questions show
// whether the turn still has something to ask the person.
class AskUser : public ::testing::Test {
 protected:
  // A new server is built for each call from the current gate and book, so a test can replace the
  // gate between calls with nothing to reset. A failed call fails the test and gives a null Json.
  Json call(const Json& arguments) {
    auto server = live::questions(gate, book, [] { return std::uint64_t{1'000}; });
    EXPECT_EQ(server.timeout(), 125'000U);
    auto result = server.call_tool(Json{{"name", "ask_user"}, {"arguments", arguments}});
    EXPECT_TRUE(result.has_value());
    return result ? *result : Json();
  }
  static std::string text(const Json& result) { return result["content"][0]["text"]; }

  test_support::TempDir dir;
  std::shared_ptr<sdk::Gate> gate = std::make_shared<sdk::Gate>(dir.path(), std::nullopt, std::nullopt);
  std::shared_ptr<ScriptedBook> book = std::make_shared<ScriptedBook>();
  // The scripted answer has to name these IDs: question q1 and its one choice, a.
  Json questions = Json::parse(R"([{"id": "q1", "text": "Which?", "choices": [{"id": "a", "label": "A"}]}])");
};

TEST_F(AskUser, AnsweredQuestionsComeBackAsTextAndStructuredContent) {
  book->answers = {pending::Answer{pending::Answer::Questions{{pending::QuestionAnswer{"q1", {"a"}, std::nullopt}}}}};
  auto result = call(Json{{"request_id", "r1"}, {"questions", questions}});
  EXPECT_FALSE(result.value("isError", false));
  EXPECT_EQ(result["structuredContent"]["kind"], "questions");
  // The text block holds the same JSON as the structured content. Comparing parsed values keeps
  // spacing out of the check.
  EXPECT_EQ(Json::parse(text(result)), result["structuredContent"]);
  ASSERT_EQ(book->opened.size(), 1U);
  // The request's ID in the book is "ask:" followed by the caller's request_id, so r1 becomes
  // ask:r1.
  EXPECT_EQ(std::get<0>(book->opened[0]), "ask:r1");
  EXPECT_EQ(std::get<1>(book->opened[0]), "mcp__velquarine__ask_user");
  EXPECT_FALSE(gate->state()->questions);
}

TEST_F(AskUser, RefusalsAndUnansweredQuestions) {
  struct Case {
    Json arguments;
    std::optional<pending::Answer> answer;
    std::string text;
    // Whether the questions stay in the gate for the turn to end with. A refused or cancelled set
    // leaves nothing behind; only valid questions that nobody answered do.
    bool waiting;
  };
  // The first four cases are refused for their arguments: no request ID, an ID of 129 characters,
  // no questions, and a question with blank text and no choices. An overlong ID gets the same
  // words as a missing one.
  const std::vector<Case> cases{
      {Json{{"questions", questions}}, std::nullopt, "A request ID is required.", false},
      {Json{{"request_id", std::string(129, 'r')}, {"questions", questions}}, std::nullopt, "A request ID is required.",
       false},
      {Json{{"request_id", "r"}}, std::nullopt, "These questions could not be read.", false},
      {Json{{"request_id", "r"}, {"questions", Json::parse(R"([{"id": "q", "text": " "}])")}}, std::nullopt,
       "These questions need valid choices or a text answer.", false},
      {Json{{"request_id", "r"}, {"questions", questions}}, pending::Answer{pending::Answer::Cancel{}},
       "The person cancelled these questions.", false},
      {Json{{"request_id", "r"}, {"questions", questions}}, std::nullopt, "The person is not available to answer now.",
       true},
  };
  for (const auto& c : cases) {
    // A fresh gate for each case, so questions left by one can't satisfy the check of another.
    gate = std::make_shared<sdk::Gate>(dir.path(), std::nullopt, std::nullopt);
    book->answers = {c.answer};
    auto result = call(c.arguments);
    EXPECT_TRUE(result.value("isError", false)) << c.text;
    EXPECT_EQ(text(result), c.text);
    EXPECT_EQ(gate->state()->questions.has_value(), c.waiting) << c.text;
  }
}

// A clock that jumps to every deadline slept for, after letting the test act.
class ActingStageClock final : public platform::clock::Clock {
 public:
  // Time starts at zero elapsed and moves only in sleep_until, so the test takes no real waiting
  // time.
  platform::clock::Time now() const override {
    std::lock_guard lock(mutex_);
    return platform::clock::Time{} + elapsed_;
  }
  // Wall time advances by the same elapsed amount as now(), so the two agree: after a sleep to 5
  // seconds it reads 1'700'000'005.
  platform::clock::System::time_point wall() const override {
    std::lock_guard lock(mutex_);
    return platform::clock::System::time_point{std::chrono::seconds(1'700'000'000)} +
           std::chrono::duration_cast<platform::clock::System::duration>(elapsed_);
  }
  bool sleep_until(platform::clock::Time deadline, std::stop_token stop) const override {
    if (stop.stop_requested()) return false;
    // The callback runs before the lock is taken because it may read this clock, and std::mutex
    // can't be locked twice by one thread. It also runs before time moves, so the person's answer
    // is in place when the sleeper wakes.
    if (on_sleep) on_sleep();
    std::lock_guard lock(mutex_);
    // Taking the larger value keeps time from running backwards: with 5 seconds elapsed, a
    // deadline at 3 leaves it at 5.
    elapsed_ = std::max(elapsed_, deadline - platform::clock::Time{});
    return true;
  }
  // The requested deadline is dropped: the caller gets a system timer with none set.
  std::unique_ptr<platform::clock::Timer> timer(std::optional<platform::clock::Time>) const override {
    return platform::clock::system()->timer(std::nullopt);
  }
  std::function<void()> on_sleep;

 private:
  mutable std::mutex mutex_;
  mutable platform::clock::Duration elapsed_{};
};

// The handler over the task's real pending book, answered by the person's
// program through the book's files.
TEST(LiveServiceBook, ThePersonAnswersThroughTheTasksPendingBook) {
  test_support::TempDir dir;
  auto clock = std::make_shared<ActingStageClock>();
  const route_contract::observation::Scope scope{"local", "t1", 1, 7};
  auto begun = quorb::task::pending::Service::begin(dir.path(), scope,
                                                    pending::Authority{"intent", "grant", dir.path().string(), "1:2"});
  ASSERT_TRUE(begun) << begun.error().message();
  quorb::task::pending::Service service = *begun;
  // The check calls straight through to the guarded step, so the test needs no running task behind
  // it.
  service.active_check = [](const quorb::task::pending::Service&,
                            const std::function<quorb::task::Result<void>()>& then) { return then(); };
  service.clock = clock;
  auto book = live::service_book(service);
  auto gate = std::make_shared<sdk::Gate>(dir.path(), std::nullopt, std::nullopt);
  auto handler = live::handler(gate, book, [clock] { return platform::clock::unix_seconds(*clock); });
  // The person's side uses the same directory and task ID as the scope above, which is how both
  // ends meet in the same files.
  test_support::ChatSide chat(dir.path(), "t1");
  // The view lasts ten seconds on the acting clock, so it is the handler's own sleeps that run it
  // out, not real time.
  chat.watch_until(platform::clock::unix_seconds(*clock) + 10);

  // The person allows the first call once, while the handler waits.
  clock->on_sleep = [&] {
    auto snapshot = service.snapshot();
    ASSERT_TRUE(snapshot);
    for (const auto& entry : snapshot->entries) {
      // The callback can run on more than one sleep, so entries that already have a resolution are
      // passed over.
      if (!entry.resolution) EXPECT_TRUE(chat.answer(entry.request.id.text(), R"({"kind":"allow_once"})"));
    }
  };
  const Json deploy{{"command", "make deploy"}};
  auto first = handler->can_use_tool("Bash", deploy, "tu-1", {}, {});
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<PermissionResult::Allow>(first->decision));
  {
    // The handle on the gate's state is dropped at the end of this block, before the second call
    // goes through the same gate.
    auto state = gate->state();
    ASSERT_EQ(state->decisions.size(), 1U);
    EXPECT_EQ(state->decisions[0].decision, sdk::Decision::allowed_once);
  }

  // Nobody answers the second: the person's view goes stale, the request is
  // withdrawn and the turn ends asking.
  clock->on_sleep = nullptr;
  // The command is the same as before, but the allowance covered one run, so this call has to ask
  // again.
  auto second = handler->can_use_tool("Bash", deploy, "tu-2", {}, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<PermissionResult::Deny>(second->decision).message, live::turn_ending_text);
  EXPECT_TRUE(gate->asked());
  ASSERT_TRUE(book->close());
  EXPECT_FALSE(book->active());
  // Once closed, the book refuses a new request even when the request itself is well formed.
  EXPECT_FALSE(book->open("tu-3", std::nullopt, "Bash", deploy, pending::Prompt{"make", "", pending::Risk::Low},
                          std::nullopt, platform::clock::unix_seconds(*clock)));
}

}  // namespace
