// Store operations: opening in each state a directory can be in, commands with
// receipts and idempotent replay, the store's bounds, showing and listing, the
// patient reader and the steer notes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/contracts/json.h"
#include "platform/clock.h"
#include "platform/locked_file.h"
#include "quorb/fixtures.h"
#include "quorb/store_support.h"
#include "quorb/task/files.h"
#include "quorb/task/layout.h"
#include "quorb/task/store.h"
#include "support/temp_dir.h"

namespace quorb_store_test {
namespace {

namespace fs = std::filesystem;
namespace qt = quorb::task;
namespace fx = quorb::task::fixtures;
namespace ss = quorb::task::store_support;
using qt::Error;
using qt::Store;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

std::shared_ptr<platform::clock::ManualClock> manual_clock() {
  return std::make_shared<platform::clock::ManualClock>();
}

// Only the clock is replaced: files are written to the real disk, while waits pass in the manual
// clock's time.
qt::Seams on_clock(std::shared_ptr<platform::clock::ManualClock> clock) { return ss::seams_with(nullptr, clock); }

// Holds a lock file from a second opening in this process: flock locks belong to
// the opening, so the store sees another holder.
struct HeldLock {
  explicit HeldLock(const fs::path& path) : fd(qt::open_lock(path).value()) {
    // With a zero wait the lock is taken at once or the test fails. A lock file that cannot be
    // opened throws from value() instead.
    EXPECT_TRUE(qt::take_lock(fd.get(), qt::Wait::zero()));
  }
  // Closing this descriptor on destruction releases the lock, so the holder's lifetime is the time
  // the lock is held.
  platform::Fd fd;
};

std::vector<std::string> ids_of(const std::vector<qt::Task>& tasks) {
  std::vector<std::string> ids;
  for (const auto& task : tasks) ids.push_back(task.task_id);
  return ids;
}

// The lines are joined without a separator because line() brings its own line end; the result is
// the exact content expected in, or written to, identities.log.
std::string identity_lines(const std::vector<qt::Identity>& identities) {
  std::string out;
  for (const auto& identity : identities) out += identity.line();
  return out;
}

TEST(StoreOpening, ANewStoreIsMadeAndOpenedAgain) {
  TempDir dir;
  // Neither "project" nor ".quorb" exists yet, so the opening has to create both, and both must
  // come out private to their owner.
  const fs::path root = dir / "project" / ".quorb";
  auto store = Store::open(root);
  ASSERT_TRUE(store) << store.error().message();
  // The root is compared in canonical form, since the temporary directory may itself be reached
  // through a link.
  EXPECT_EQ(store->root(), fs::canonical(root));
  EXPECT_EQ(store->wait(), std::chrono::seconds(5));
  EXPECT_EQ(ss::mode_of(dir / "project"), 0700u);
  EXPECT_EQ(ss::mode_of(root), 0700u);
  for (const char* file : {"tasks.lock", "store.json", "identities.log"}) EXPECT_EQ(ss::mode_of(root / file), 0600u);
  EXPECT_EQ(ss::mode_of(root / "task"), 0700u);
  // The exact size pins the marker's format: a changed field or spacing that alters its length
  // shows up here.
  EXPECT_EQ(test_support::read_text(root / "store.json").size(), 43u);
  auto again = Store::open_for_owner(root);
  ASSERT_TRUE(again) << again.error().message();
  // An owner waits 120 seconds for a busy store where an ordinary opener waits 5;
  // AHeldStoreLockIsBusyAfterTheWait checks both spans against a held lock.
  EXPECT_EQ(again->wait(), std::chrono::seconds(120));
  EXPECT_TRUE(store->list().value().empty());
}

TEST(StoreOpening, StatesWithoutAStableLockFile) {
  const std::string no_lock = "an existing or incomplete task store has no stable lock file";
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a marker alone", [](const TempDir& d) { d.write("s/store.json", "{}"); }, no_lock},
      {"a legacy document alone", [](const TempDir& d) { d.write("s/tasks.json", "{}"); }, no_lock},
      {"a pending write alone", [](const TempDir& d) { d.write("s/.tasks.pending", ""); }, no_lock},
      {"a task folder alone", [](const TempDir& d) { fs::create_directories(d / "s" / "task"); }, no_lock},
      {"a linked lock file",
       [](const TempDir& d) {
         // The link's target is an existing regular file, so the link itself is what gets refused,
         // not a missing or odd target.
         d.write("elsewhere", "");
         fs::create_symlink(d / "elsewhere", d / "s" / "tasks.lock");
       },
       "the task store requires private regular files and a real directory"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "s");
    // The directory gets mode 0700 so that the refusal comes from what it contains and not from
    // its permissions.
    fs::permissions(dir / "s", fs::perms::owner_all);
    c.make(dir);
    auto store = Store::open(dir / "s");
    ASSERT_FALSE(store) << c.what;
    EXPECT_EQ(store.error().message(), c.expected) << c.what;
    // A refused opening must not create the lock file, or the next opening would find a different
    // state from the one refused here. The linked case is left out because its tasks.lock exists
    // from the start.
    if (c.expected == no_lock) EXPECT_FALSE(fs::exists(dir / "s" / "tasks.lock")) << c.what;
  }
}

// A lock file alone may belong to an opener that has not taken its lock yet: the
// opening waits for its marker, and once more than 4 whole seconds have passed,
// no live opener is making the store and this one makes it.
TEST(StoreOpening, ALockFileAloneWaitsForAMarkerThenInitializes) {
  TempDir dir;
  fs::create_directory(dir / "s");
  fs::permissions(dir / "s", fs::perms::owner_all);
  // The returned descriptor is a temporary that closes at the end of this statement, so the file
  // stays behind with nobody holding its lock.
  ASSERT_TRUE(qt::open_lock(dir / "s" / "tasks.lock"));
  auto clock = manual_clock();
  auto store = Store::open(dir / "s", on_clock(clock));
  ASSERT_TRUE(store) << store.error().message();
  const auto sleeps = clock->sleeps();
  ASSERT_FALSE(sleeps.empty());
  for (const auto& pause : sleeps) EXPECT_EQ(pause, std::chrono::milliseconds(10));
  // Whole seconds are what count: after 499 pauses 4.99 seconds have passed, which is still 4 and
  // not more than 4. The 500th pause reaches 5.00 and ends the wait.
  EXPECT_EQ(sleeps.size(), 500u) << "more than 4 whole seconds in 10 ms steps";
  EXPECT_TRUE(fs::exists(dir / "s" / "store.json"));
  // The store made after the wait must be fully usable, so a first command is applied to it.
  EXPECT_TRUE(store->apply(ss::submit_bytes("t1", "submit-1")));
}

// What a first opening that stopped before its marker leaves is made again at
// once by the next opening, which holds the store lock; parts that hold commands
// are a store whose marker was lost, and are refused.
TEST(StoreOpening, AnOpeningCutShortIsRedoneAndAStoreWithoutItsMarkerIsNot) {
  const std::string missing = "the task store marker is missing from an initialized or incomplete store";
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> make;
    std::string expected;  // "" when the store opens
  };
  const auto task_folder = [](const TempDir& d) {
    fs::create_directory(d / "s" / "task");
    fs::permissions(d / "s" / "task", fs::perms::owner_all);
  };
  const auto private_file = [](const TempDir& d, const std::string& name, const std::string& text) {
    d.write("s/" + name, text);
    // Mode 0600 matches what the store asks of its own files, so no case is refused merely for its
    // permissions.
    fs::permissions(d / "s" / name, fs::perms(0600));
  };
  const std::vector<Case> cases = {
      {"an empty task folder", task_folder, ""},
      {"a task folder and an empty log",
       [&](const TempDir& d) {
         task_folder(d);
         private_file(d, "identities.log", "");
       },
       ""},
      {"a half-written marker beside the parts",
       [&](const TempDir& d) {
         task_folder(d);
         private_file(d, "identities.log", "");
         private_file(d, ".store.json.tmp", "{\"sch");
       },
       ""},
      {"a half-written log",
       [&](const TempDir& d) {
         task_folder(d);
         private_file(d, ".identities.log.tmp", "x");
       },
       ""},
      {"a task file",
       [&](const TempDir& d) {
         task_folder(d);
         private_file(d, "task/t1.json", "{}");
       },
       missing},
      {"an identity line",
       [&](const TempDir& d) {
         task_folder(d);
         // One complete identity line is enough to show that a command was once accepted, in
         // contrast to the empty log of the cases that open.
         private_file(d, "identities.log", qt::Identity{"c", "t1", true}.line());
       },
       missing},
      {"a pending write", [&](const TempDir& d) { private_file(d, ".tasks.pending", ""); }, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "s");
    fs::permissions(dir / "s", fs::perms::owner_all);
    ASSERT_TRUE(qt::open_lock(dir / "s" / "tasks.lock"));
    c.make(dir);
    auto clock = manual_clock();
    auto store = Store::open(dir / "s", on_clock(clock));
    // The lock file alone makes an opener wait 5 seconds, as in the test above; with any of these
    // parts beside it, the state is decided without a single sleep.
    EXPECT_TRUE(clock->sleeps().empty()) << "no wait for a marker";
    if (!c.expected.empty()) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().message(), c.expected);
      // The refusal must not write a marker, since that would make the damaged store look
      // initialized to the next opening.
      EXPECT_FALSE(fs::exists(dir / "s" / "store.json"));
      continue;
    }
    ASSERT_TRUE(store) << store.error().message();
    // The log ends up empty in each accepted case. For the half-written log this also shows that
    // the "x" in the temporary file was not carried over.
    EXPECT_EQ(test_support::read_text(dir / "s" / "identities.log"), "");
    EXPECT_FALSE(fs::exists(dir / "s" / ".store.json.tmp"));
    EXPECT_FALSE(fs::exists(dir / "s" / ".identities.log.tmp"));
    EXPECT_TRUE(store->apply(ss::submit_bytes("t1", "submit-1")));
  }
}

TEST(StoreOpening, AnInitializedStoreKeepsALeftoverLegacyDocumentAndDropsAPendingWrite) {
  TempDir dir;
  ASSERT_TRUE(Store::open(dir.path()));
  dir.write("tasks.json", "{\"left\":\"over\"}");
  // Both leftovers are made private because the store refuses its files when others may read them.
  fs::permissions(dir / "tasks.json", fs::perms(0600));
  dir.write(".tasks.pending", "half");
  fs::permissions(dir / ".tasks.pending", fs::perms(0600));
  ASSERT_TRUE(Store::open(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "tasks.json"));
  // The old document is moved aside byte for byte. Its content is no task data, so a step that
  // interpreted or rewrote it would show here.
  EXPECT_EQ(test_support::read_text(dir / "tasks.v2.json"), "{\"left\":\"over\"}");
  EXPECT_FALSE(fs::exists(dir / ".tasks.pending"));
}

TEST(StoreOpening, AHeldStoreLockIsBusyAfterTheWait) {
  TempDir dir;
  ASSERT_TRUE(Store::open(dir.path()));
  // The lock is taken after the first opening has finished and lasts through both rounds of the
  // loop.
  HeldLock held(dir / "tasks.lock");
  struct Case {
    bool owner;
    std::chrono::seconds wait;
  };
  for (const Case& c : {Case{false, std::chrono::seconds(5)}, Case{true, std::chrono::seconds(120)}}) {
    // Each round has its own clock, so the 5 seconds of the first are not counted towards the 120
    // of the second.
    auto clock = manual_clock();
    const auto start = clock->now();
    auto store = c.owner ? Store::open_for_owner(dir.path(), on_clock(clock))
                         : Store::open(dir.path(), on_clock(clock));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), Error::Kind::Busy);
    EXPECT_GE(clock->now() - start, c.wait);
    // The upper bound limits how far the last retry may overshoot: an opener with a 5 second wait
    // must give up at 5.000 seconds or later but before 5.003.
    EXPECT_LT(clock->now() - start, c.wait + std::chrono::milliseconds(3));
  }
}

TEST(StoreCommands, TheSameBytesTwiceGiveOneEntryAndTheSameReceipt) {
  TempDir dir;
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store);
  const std::string submit = ss::submit_bytes("t1", "submit-1");
  auto first = store->apply(submit);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->revision, 1u);
  auto cancel = store->apply(ss::cancel_bytes("t1", "cancel-1", 1));
  ASSERT_TRUE(cancel) << cancel.error().message();
  EXPECT_EQ(cancel->sequence, 2u);
  EXPECT_EQ(cancel->status, qt::Status::cancelled);

  auto again = store->apply(submit);
  ASSERT_TRUE(again) << again.error().message();
  // The task is cancelled by now, yet the replay answers with sequence 1 and revision 1 from the
  // first acceptance, not with the present state.
  EXPECT_EQ(*again, *first) << "the stored receipt, as first accepted";
  auto file = qt::read_task_file(Store::task_path(store->root(), "t1"), "t1");
  // Two levels are checked: the read succeeded, and there was a file to read.
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->commands.size(), 2u);
  const auto digest = [](std::string_view bytes) { return nostr::contracts::json::digest_bytes(bytes); };
  // The log holds one line for each accepted identity in order of acceptance, with true for the
  // submit and false for the cancel. The replay added none.
  EXPECT_EQ(test_support::read_text(dir / "identities.log"),
            identity_lines(
                std::vector<qt::Identity>{{"submit-1", "t1", true, digest(submit)},
                                          {"cancel-1", "t1", false, digest(ss::cancel_bytes("t1", "cancel-1", 1))}}));

  // The same identity for another task: refused before that task's lock is taken.
  HeldLock other(dir / "task" / "t2.lock");
  // With t2.lock held, an apply that reached for it would end as Busy after the wait. The conflict
  // message shows that the identity log was consulted first.
  auto clash = store->apply(ss::submit_bytes("t2", "submit-1"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "the command identity already names different bytes");
  // The same identity and task with one more space: refused under the task lock.
  std::string spaced = submit;
  // The space goes in right after the opening brace, so the JSON means the same but its bytes
  // differ. An identity is bound to the bytes and not to the meaning.
  spaced.insert(1, " ");
  EXPECT_EQ(store->apply(spaced).error().kind(), Error::Kind::Conflict);
  // A command of a task that does not exist.
  EXPECT_EQ(store->apply(ss::cancel_bytes("t3", "cancel-3", 1)).error().kind(), Error::Kind::NotFound);
  // A command for an unknown task must not leave a task file behind.
  EXPECT_FALSE(fs::exists(dir / "task" / "t3.json"));
}

TEST(StoreCommands, IdentityAndTaskBounds) {
  TempDir dir;
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store);
  const std::string submit = ss::submit_bytes("t1", "submit-1");
  auto first = store->apply(submit);
  ASSERT_TRUE(first);

  // 1,024 submitted tasks: a new task is refused, a cancel of a known one is not.
  std::vector<qt::Identity> lines = {{"submit-1", "t1", true}};
  // The count starts at 1 because submit-1 already takes the first place; the loop adds 1,023
  // lines for 1,024 in all.
  for (std::size_t i = 1; i < qt::max_store_tasks; ++i)
    lines.push_back({"s-" + std::to_string(i), "u" + std::to_string(i), true});
  // The log is rewritten under an open store, with no task files for the added ids. The refusal
  // that follows shows that the bound is counted from the log as it stands at each apply.
  ASSERT_TRUE(qt::replace_file(dir.path(), "identities.log", identity_lines(lines)));
  EXPECT_EQ(store->apply(ss::submit_bytes("t2", "submit-2")).error().kind(), Error::Kind::LimitExceeded);
  EXPECT_FALSE(fs::exists(dir / "task" / "t2.json"));
  // This succeeds because it adds an identity but no task, so the task bound does not apply to it.
  auto cancel = store->apply(ss::cancel_bytes("t1", "cancel-1", 1));
  ASSERT_TRUE(cancel) << cancel.error().message();
  // The line that apply has just appended is repeated here, or the rewrite below would drop it
  // from the log.
  lines.push_back({"cancel-1", "t1", false});

  // 2,048 identities: every new command is refused; a logged one still answers.
  for (std::size_t i = lines.size(); i < qt::max_store_identities; ++i) {
    lines.push_back({"c-" + std::to_string(i), "t1", false});
  }
  ASSERT_TRUE(qt::replace_file(dir.path(), "identities.log", identity_lines(lines)));
  EXPECT_EQ(store->apply(ss::correct_bytes("t1", "fix-1", cancel->revision)).error().kind(),
            Error::Kind::LimitExceeded);
  // A replay needs no new line, so a full log does not stop it from returning the stored receipt.
  EXPECT_EQ(store->apply(submit), *first);
}

TEST(StoreCommands, APartialIdentityLineIsCutBeforeTheNextOne) {
  TempDir dir;
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->apply(ss::submit_bytes("t1", "submit-1")));
  const std::string whole = test_support::read_text(dir / "identities.log");
  // The log now ends in the middle of a line, as an append cut short would leave it. A new line
  // written straight after it would merge with the fragment and be unreadable.
  ASSERT_TRUE(qt::replace_file(dir.path(), "identities.log", whole + R"({"command_id":"lost","ta)"));
  ASSERT_TRUE(store->apply(ss::cancel_bytes("t1", "cancel-1", 1)));
  const qt::Identity cancel{"cancel-1", "t1", false,
                            nostr::contracts::json::digest_bytes(ss::cancel_bytes("t1", "cancel-1", 1))};
  // The fragment is gone and the lines before it are untouched; the cancel follows them directly.
  EXPECT_EQ(test_support::read_text(dir / "identities.log"), whole + cancel.line());
}

// A crash after the identity line and before the task file: the identity is in the
// log and no task file holds the command. Resending the same bytes finishes it;
// other bytes under that identity are refused, as they are once the command is in
// the task file. A line kept before digests were written binds no bytes.
TEST(StoreCommands, AnIdentityReservedBeforeACrashKeepsItsBytes) {
  const std::string submit = ss::submit_bytes("t1", "submit-1");
  const std::string other = ss::submit_bytes("t1", "submit-1", "/elsewhere");
  // Guards the premise: the two submits share both ids and differ only in the workspace, "/r"
  // against "/elsewhere".
  ASSERT_NE(submit, other);
  struct Case {
    const char* what;
    bool digest_kept;
    std::string resent;
    bool accepted;
  };
  for (const Case& c : {Case{"the same bytes", true, submit, true}, Case{"other bytes", true, other, false},
                        Case{"other bytes, a line without a digest", false, other, true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The first opening creates the store, so that the reserved line goes into an initialized one
    // and the later opening does not treat it as a lost marker.
    ASSERT_TRUE(Store::open(dir.path()));
    qt::Identity reserved{"submit-1", "t1", true};
    if (c.digest_kept) reserved.digest = nostr::contracts::json::digest_bytes(submit);
    ASSERT_TRUE(qt::replace_file(dir.path(), "identities.log", reserved.line()));
    auto store = Store::open(dir.path());
    ASSERT_TRUE(store) << store.error().message();
    auto resent = store->apply(c.resent);
    if (c.accepted) {
      ASSERT_TRUE(resent) << resent.error().message();
      // The resent command completes under the line already in the log; a second line for the same
      // identity would make this 2.
      EXPECT_EQ(qt::read_identities(dir.path())->identities.size(), 1u) << "the reserved line serves";
    } else {
      ASSERT_FALSE(resent);
      EXPECT_EQ(resent.error().kind(), Error::Kind::Conflict);
      EXPECT_EQ(resent.error().message(), "the command identity already names different bytes");
      // The conflict is found before anything is written, so the reserved identity still has no
      // task file.
      EXPECT_FALSE(fs::exists(dir / "task" / "t1.json"));
    }
  }
}

TEST(StoreReading, ShowAndList) {
  TempDir dir;
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store);
  // t2 is submitted before t1 so that the listing below shows an order by id and not by time of
  // submission.
  ASSERT_TRUE(store->apply(ss::submit_bytes("t2", "submit-2")));
  ASSERT_TRUE(store->apply(ss::submit_bytes("t1", "submit-1")));
  auto shown = store->show("t1");
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->intent.title, fx::repository_intent().title);
  // The ids hold a path separator, 129 characters, a leading hyphen, nothing at all, and last a
  // well-formed id that was never submitted. They all get the same NotFound, so a malformed id is
  // not told apart from an unknown one.
  for (const std::string& id : std::vector<std::string>{"a/b", std::string(129, 'a'), "-t1", "", "t9"}) {
    EXPECT_EQ(store->show(id).error().kind(), Error::Kind::NotFound) << id;
  }

  // Only entries named by an identifier and ".json" are tasks.
  dir.write("task/.t1.json.tmp", "half");
  dir.write("task/notes.txt", "x");
  dir.write("task/-bad.json", "x");
  dir.write("task/t0.json.bak", "x");
  auto listed = store->list();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"t1", "t2"}));

  // A hand-edited task file stops the listing.
  Json edited = fx::parse(test_support::read_text(dir / "task" / "t2.json"));
  // The history holds a single submit, which gives revision 1, so the edited 5 cannot follow from
  // it. The listing fails as a whole instead of leaving out the damaged task.
  edited["task"]["revision"] = 5;
  ASSERT_TRUE(qt::replace_file(dir / "task", "t2.json", edited.dump()));
  EXPECT_EQ(store->list().error().message(), "the task state does not match its command history");
}

TEST(StoreReading, AFailedWriteRequiresReopening) {
  TempDir dir;
  auto disk = std::make_shared<ss::FaultyDisk>();
  auto store = Store::open(dir.path(), ss::seams_with(disk, nullptr));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->apply(ss::submit_bytes("t1", "submit-1")));
  // The identity line is the first write; the task file's bytes the second.
  disk->arm(ss::FaultyDisk::Fault::full, 1);
  const std::string cancel = ss::cancel_bytes("t1", "cancel-1", 1);
  // The identity line has reached the log by now and only the task file's write failed, the same
  // state as a crash between the two.
  EXPECT_EQ(store->apply(cancel).error().io_error(), std::errc::no_space_on_device);
  // With the disk working again, the refusals that follow can only come from the store remembering
  // the failed write.
  disk->disarm();
  EXPECT_EQ(store->show("t1").error().message(), "a write failed; reopen the store before retrying the exact command");
  EXPECT_EQ(store->apply(cancel).error().kind(), Error::Kind::ReopenRequired);
  EXPECT_FALSE(fs::exists(dir / "task" / ".t1.json.tmp"));
  auto reopened = Store::open(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->show("t1")->status, qt::Status::queued);
  // The failed cancel left the task queued, and its reserved identity carries the digest of these
  // same bytes. Sending them again therefore completes it.
  EXPECT_EQ(reopened->apply(cancel)->status, qt::Status::cancelled);
}

TEST(StoreReading, WriteTaskTakesExactlyTheLargestFile) {
  TempDir dir;
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store);
  ss::JournalBuilder journal;
  journal.command(ss::submit_bytes("t1", "submit-1"));
  qt::TaskFile file = journal.file();
  // The reason is set to an empty string first so that its field is already part of the measured
  // size.
  file.task.cancellation_reason = "";
  const std::size_t base = qt::encode_task_file(file)->size();
  // An 'r' needs no escaping in JSON, so each one adds exactly one byte: base plus (limit minus
  // base) is the limit itself.
  file.task.cancellation_reason = std::string(qt::max_task_file_bytes - base, 'r');
  ASSERT_EQ(qt::encode_task_file(file)->size(), qt::max_task_file_bytes);
  ASSERT_TRUE(store->write_task(file));
  EXPECT_EQ(fs::file_size(dir / "task" / "t1.json"), qt::max_task_file_bytes);
  file.task.task_id = "t2";
  // "t2" is as long as "t1", so this one extra character puts the file exactly one byte over the
  // limit.
  file.task.cancellation_reason->push_back('r');
  EXPECT_EQ(store->write_task(file).error().kind(), Error::Kind::LimitExceeded);
  EXPECT_FALSE(fs::exists(dir / "task" / "t2.json"));
  EXPECT_FALSE(fs::exists(dir / "task" / ".t2.json.tmp"));
  // A file that is too large is refused before any write starts, so unlike a failed write it does
  // not force a reopening.
  EXPECT_TRUE(store->check_healthy());
}

TEST(StoreReading, APatientReaderWaitsOutABusyStore) {
  TempDir dir;
  ASSERT_TRUE(Store::open(dir.path()).value().apply(ss::submit_bytes("t1", "submit-1")));
  auto clock = manual_clock();
  qt::Reading reading(qt::interactive_wait, std::chrono::seconds(120), on_clock(clock));
  auto held = std::make_unique<HeldLock>(dir / "tasks.lock");
  // The first busy answer comes only after a full 5 second open has run out, and the 120 seconds
  // of patience run from that moment.
  const auto first_busy = clock->now() + std::chrono::seconds(5);
  std::size_t empty_answers = 0;
  for (;;) {
    auto answer = reading.show(dir.path(), "t1");
    // An answer has three forms: an error, an empty value while the store is busy and patience
    // lasts, or the task.
    if (!answer) {
      EXPECT_EQ(answer.error().kind(), Error::Kind::Busy);
      break;
    }
    ASSERT_FALSE(*answer) << "not yet";
    ++empty_answers;
    // Ends the loop with a failure if patience never runs out.
    ASSERT_LT(empty_answers, 100u);
  }
  EXPECT_GE(clock->now() - first_busy, std::chrono::seconds(120));
  // Answer number k arrives after about 5k seconds, which is 5(k-1) after the first busy one. The
  // 24th is at 115 seconds and still empty; the 25th reaches 120 and is Busy.
  EXPECT_EQ(empty_answers, 24u) << "one answer per 5-second open until 120 seconds have passed";
  auto still = reading.show(dir.path(), "t1");
  ASSERT_FALSE(still) << "from now on every busy answer is Busy";
  EXPECT_EQ(still.error().kind(), Error::Kind::Busy);

  held.reset();
  auto shown = reading.show(dir.path(), "t1");
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ((*shown)->task_id, "t1");
  held = std::make_unique<HeldLock>(dir / "tasks.lock");
  auto after_reset = reading.show(dir.path(), "t1");
  ASSERT_TRUE(after_reset) << "a successful read resets the patience";
  EXPECT_FALSE(*after_reset);
  // The task t9 does not exist, but a busy store cannot tell, so the answer is empty and not
  // NotFound.
  EXPECT_EQ(reading.show(dir.path(), "t9").has_value(), true) << "still busy, still patient";
}

// Whatever stands at the name of a task file or of the identity log that is not the
// store's own private file is refused at once (a named pipe never blocks a reader),
// and nothing is read from it or written through it.
TEST(StoreReading, ForeignFilesAtTheStoresNamesAreRefused) {
  const std::string unsafe = "the task store requires private regular files and a real directory";
  using Make = std::function<void(const fs::path& at, const fs::path& outside)>;
  // The file behind the link keeps the right content and mode, so only the link can be the cause
  // of the refusal.
  const Make linked_copy = [](const fs::path& at, const fs::path& outside) {
    fs::copy_file(at, outside);
    fs::remove(at);
    fs::create_symlink(outside, at);
  };
  // A hard link leaves the store's own entry a regular file with its mode unchanged; what gives it
  // away is a link count of two.
  const Make second_name = [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(at, outside); };
  const Make readable = [](const fs::path& at, const fs::path&) { fs::permissions(at, fs::perms(0644)); };
  // Opening a pipe for reading normally blocks until a writer appears, so a reader that did not
  // guard against this would hang the test here.
  const Make pipe = [](const fs::path& at, const fs::path&) {
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  };
  const Make folder = [](const fs::path& at, const fs::path&) {
    fs::remove(at);
    fs::create_directory(at);
  };
  struct Case {
    const char* what;
    const char* name;
    Make make;
  };
  const std::vector<Case> cases = {
      {"a link to a private copy", "task/t1.json", linked_copy},
      {"a second name", "task/t1.json", second_name},
      {"a file others may read", "task/t1.json", readable},
      {"a named pipe", "task/t1.json", pipe},
      {"a folder", "task/t1.json", folder},
      {"a link to a private copy", "identities.log", linked_copy},
      {"a second name", "identities.log", second_name},
      {"a named pipe", "identities.log", pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + c.name);
    TempDir dir;
    const fs::path root = dir / "s";
    // The manual clock lets any wait inside the store pass without real time.
    auto store = Store::open(root, on_clock(manual_clock()));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->apply(ss::submit_bytes("t1", "submit-1")));
    const fs::path outside = dir / "outside";
    c.make(root / c.name, outside);
    // Only the linked copy and the second name create the outside file; the other cases have
    // nothing there to compare.
    const bool has_outside = fs::exists(outside);
    const std::string outside_before = has_outside ? test_support::read_text(outside) : "";

    const bool task_file = std::string_view(c.name).starts_with("task/");
    EXPECT_EQ(store->apply(ss::cancel_bytes("t1", "cancel-1", 1)).error().message(), unsafe);
    if (task_file) {
      EXPECT_EQ(store->show("t1").error().message(), unsafe);
      // One foreign task file fails the whole listing; it is not skipped.
      EXPECT_EQ(store->list().error().message(), unsafe);
    } else {
      // A new command needs the log whichever task it names, so a bad log also refuses a submit
      // for a task that has no file yet.
      EXPECT_EQ(store->apply(ss::submit_bytes("t2", "submit-2")).error().message(), unsafe);
    }
    EXPECT_FALSE(fs::exists(root / "task" / "t2.json"));
    // The hard link shares its data with the store's file, so even a write made in place before
    // the refusal would show up here.
    if (has_outside) EXPECT_EQ(test_support::read_text(outside), outside_before);
  }
}

TEST(StoreSteers, CorrectionsAboveTheFrozenRevision) {
  qt::Task task = fx::submitted();
  for (std::uint64_t revision : {2, 4, 5}) {
    task.corrections.push_back({revision, "prompt " + std::to_string(revision), "reason " + std::to_string(revision)});
  }
  const auto& steering = quorb_delegate::steering::repository();
  EXPECT_EQ(qt::consumed_steers(task, steering).size(), 3u) << "a task that never ran";

  qt::owner::Run run;
  run.admission = fx::admission_for(fx::submitted(), fx::grant_for(fx::submitted()));
  // The run was admitted at revision 3, so the correction at 2 counts as known to it and only
  // those at 4 and 5 are reported.
  run.admission.context.task_revision = 3;
  task.run = run;
  const auto steps = qt::consumed_steers(task, steering);
  ASSERT_EQ(steps.size(), 2u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::uint64_t revision = i == 0 ? 4 : 5;
    EXPECT_EQ(steps[i].source, atif::document::Source::System);
    EXPECT_EQ(steps[i].message, "Steer consumed: this turn starts with the corrected instructions.");
    const Json note = steps[i].extensions->at("steer_consumed");
    // The dumped texts are compared, and ordered JSON keeps insertion order, so the order of the
    // keys is checked along with their values.
    EXPECT_EQ(note.dump(), Json({{"revision", revision},
                                 {"reason", "reason " + std::to_string(revision)},
                                 {"adapter", steering.adapter},
                                 {"acknowledgment", quorb_delegate::steering::to_json(steering.acknowledgment)}})
                               .dump());
  }
  task.earlier.push_back(*task.run);
  // The earlier run is moved up to revision 4, which leaves only the correction at 5 above it.
  task.earlier.back().admission.context.task_revision = 4;
  task.run.reset();
  EXPECT_EQ(qt::consumed_steers(task, steering).size(), 1u) << "without a current run, the last earlier run's";
}

}  // namespace
}  // namespace quorb_store_test
