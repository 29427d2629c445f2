// Run recording and settlement, and the execution owner's side: the owner lock and
// its refusals, recording through it, liveness, full-disk patience and Git.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "quorb/fixtures.h"
#include "quorb/store_support.h"
#include "quorb/task/files.h"
#include "quorb/task/owner/owner.h"
#include "quorb/task/store.h"
#include "support/temp_dir.h"

namespace quorb_store_recording_test {
namespace {

namespace fs = std::filesystem;
namespace qt = quorb::task;
namespace qo = quorb::task::owner;
namespace fx = quorb::task::fixtures;
namespace ss = quorb::task::store_support;
using qo::Event;
using qo::Owner;
using qt::Error;
using qt::Store;
using test_support::TempDir;

// Failures are reported with EXPECT because a gtest ASSERT returns from its function without a
// value and would not compile in a helper that returns a Store. The error text is evaluated only
// when the expectation fails.
Store open_store(const fs::path& dir, qt::Seams seams = {}) {
  auto store = Store::open(dir, std::move(seams));
  EXPECT_TRUE(store) << store.error().message();
  return std::move(*store);
}

// The ASSERT here ends this helper alone, and the calling test goes on to its next line. The
// command id is derived from the task id, so submitting different tasks to one store never repeats
// an id.
void submit(Store& store, const std::string& id, const std::string& workspace) {
  auto receipt = store.apply(ss::submit_bytes(id, "submit-" + id, workspace));
  ASSERT_TRUE(receipt) << receipt.error().message();
}

// The lock lasts as long as the returned Owner, so a caller must keep it in a variable for the
// whole time the task should count as owned.
Owner owner_of(const Store& store, const std::string& id) {
  auto owner = Owner::acquire(store, id);
  EXPECT_TRUE(owner) << owner.error().message();
  return std::move(*owner);
}

// The task is read from the store at the moment of the call, and the grant and admission are built
// from that copy. Call it right where the event is recorded, not ahead of other changes to the
// task.
Event admitted(const Store& store, const std::string& id) {
  const qt::Task task = store.show(id).value();
  return Event{Event::Admitted{fx::admission_for(task, fx::grant_for(task, fx::requirements()))}};
}

// A task whose run was admitted and whose command effect was recorded; its owner
// dropped (the lock free) unless kept.
std::optional<Owner> running(Store& store, const std::string& id, const std::string& workspace, bool keep = false) {
  submit(store, id, workspace);
  Owner owner = owner_of(store, id);
  // Admission comes first because the effect belongs to an admitted run. The effect id has the
  // form that effect_id_for gives a task with no earlier runs, so "t1" yields "t1:1:command".
  EXPECT_TRUE(store.record(owner, admitted(store, id), 1));
  EXPECT_TRUE(store.record(owner, Event{Event::EffectIntent{id + ":1:command"}}, 1));
  // Returning here destroys the local owner and frees its lock while the run is still recorded as
  // active. That is the state the settling tests start from: a run that nobody reported the end
  // of.
  if (!keep) return std::nullopt;
  return owner;
}

// The id of a process that has ended and been reaped, with its group.
pid_t gone_process() {
  // The reap matters as much as the exit: a child that has ended but was not waited for keeps its
  // process id as a zombie, and a liveness probe would still find it.
  auto child = platform::process::spawn(platform::process::Command("/bin/true"));
  EXPECT_TRUE(child);
  EXPECT_TRUE(child->reap());
  return child->id();
}

// Raw bytes are compared rather than parsed tasks, so a refused call that changed even the journal
// or the formatting would show up.
std::string file_bytes(const Store& store, const std::string& id) {
  return test_support::read_text(Store::task_path(store.root(), id));
}

TEST(OwnerLock, AcquiringAndItsRefusals) {
  TempDir dir;
  // Waits are measured on this manual clock, which also records the sleeps, so the test can tell
  // an immediate refusal from one that came after waiting.
  auto clock = std::make_shared<platform::clock::ManualClock>();
  Store store = open_store(dir.path(), ss::seams_with(nullptr, clock));
  submit(store, "t1", "/w/a");
  EXPECT_EQ(Owner::acquire(store, "t9").error().kind(), Error::Kind::NotFound);
  // An id that would climb out of the store directory gets the same answer as an unknown task,
  // although a task named t1 exists.
  EXPECT_EQ(Owner::acquire(store, "../t1").error().kind(), Error::Kind::NotFound);

  // Kept in an optional so that the lock can be released partway through the test by a reset.
  std::optional<Owner> owner = owner_of(store, "t1");
  EXPECT_EQ(ss::mode_of(dir / "owner-t1.lock"), 0600u);
  EXPECT_EQ(Owner::acquire(store, "t1").error().kind(), Error::Kind::Busy) << "even in the same process";
  EXPECT_TRUE(clock->sleeps().empty()) << "at once";
  // One starting point serves both waits below. The first takes at least one second, and the total
  // of six leaves about five for acquire_waiting, which is given no duration of its own.
  const auto start = clock->now();
  EXPECT_EQ(Owner::acquire_within(store, "t1", std::chrono::seconds(1)).error().kind(), Error::Kind::Busy);
  EXPECT_GE(clock->now() - start, std::chrono::seconds(1));
  EXPECT_EQ(Owner::acquire_waiting(store, "t1").error().kind(), Error::Kind::Busy);
  EXPECT_GE(clock->now() - start, std::chrono::seconds(6)) << "the store's own wait";

  // The owner verifies against its store only, however the path is written.
  EXPECT_TRUE(owner->verify(store.root().string() + "/"));
  EXPECT_TRUE(owner->verify(store.root() / "." / ""));
  EXPECT_EQ(owner->verify(dir / "elsewhere").error().kind(), Error::Kind::UnsafePath);
  ASSERT_TRUE(store.record(*owner, admitted(store, "t1"), 1));

  // Deleted and made again: the old holder no longer verifies, and records nothing.
  const fs::path lock = dir / "owner-t1.lock";
  // The holder keeps its lock on the deleted file while the name now leads to a new one that
  // somebody else could lock. Holding a descriptor therefore proves nothing by itself, and verify
  // has to notice that the path no longer leads to the locked file.
  fs::remove(lock);
  ASSERT_TRUE(qt::private_open(lock, true, true));
  EXPECT_EQ(owner->verify(store.root()).error().kind(), Error::Kind::UnsafePath);
  const std::string before = file_bytes(store, "t1");
  EXPECT_EQ(store.record(*owner, Event{Event::EffectIntent{"t1:1:command"}}, 1).error().kind(),
            Error::Kind::UnsafePath);
  EXPECT_EQ(file_bytes(store, "t1"), before);
  owner.reset();

  // Once the task has a run, a missing lock file is damage and is not made again.
  fs::remove(lock);
  // The admission recorded earlier gave this task its run, which is what turns a missing lock file
  // into an error. The owner was reset first, so none of the refusals from here on can come from a
  // lock still held.
  EXPECT_EQ(Owner::acquire(store, "t1").error().message(), "the execution owner lock is missing");
  EXPECT_FALSE(fs::exists(lock));
  // The link's target does not exist. The acquire must refuse the link itself rather than follow
  // it and create or lock a file elsewhere.
  fs::create_symlink(dir / "elsewhere.lock", lock);
  EXPECT_EQ(Owner::acquire(store, "t1").error().kind(), Error::Kind::UnsafePath);
  fs::remove(lock);
  ASSERT_TRUE(qt::private_open(lock, true, true));
  // Only the mode differs between this refusal and the success below: the same file is turned down
  // at 0644 and accepted once it is back at 0600.
  fs::permissions(lock, fs::perms(0644));
  EXPECT_EQ(Owner::acquire(store, "t1").error().kind(), Error::Kind::UnsafePath);
  fs::permissions(lock, fs::perms(0600));
  EXPECT_TRUE(Owner::acquire(store, "t1"));
}

TEST(RunRecording, EventsAreNumberedInTheTaskJournal) {
  TempDir dir;
  Store store = open_store(dir.path());
  submit(store, "t1", "/w/a");
  Owner owner = owner_of(store, "t1");
  auto task = store.record(owner, admitted(store, "t1"), 1);
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->status, qt::Status::running);
  ASSERT_TRUE(store.record(owner, Event{Event::EffectIntent{"t1:1:command"}}, 1));
  // The revision in hand dates from the admission, and the effect intent recorded since then
  // raised it by one, hence the + 1. Without it the correction would name a stale revision.
  auto corrected = store.apply(ss::correct_bytes("t1", "fix-1", task->revision + 1));
  ASSERT_TRUE(corrected) << corrected.error().message();
  EXPECT_EQ(corrected->status, qt::Status::cancel_requested);
  // The run has already been asked to cancel, yet the spawn must still be accepted: the process
  // exists, and its id is needed later to tell whether it is gone.
  auto spawned = store.record(owner, Event{Event::Spawned{static_cast<std::uint32_t>(gone_process())}}, 1);
  ASSERT_TRUE(spawned) << spawned.error().message();
  auto file = qt::read_task_file(Store::task_path(store.root(), "t1"), "t1").value().value();
  std::vector<std::uint64_t> records;
  for (const auto& record : file.host_events) records.push_back(record.sequence);
  // Commands and owner events draw from one numbering: submit takes 1, admission 2, effect intent
  // 3, the correction 4 and the spawn 5. The journal of owner events therefore shows a gap at 4.
  EXPECT_EQ(records, (std::vector<std::uint64_t>{2, 3, 5}));
  EXPECT_EQ(file.task, *spawned);

  // Refused events change nothing; the store answers the transition's refusal.
  const std::string before = file_bytes(store, "t1");
  EXPECT_EQ(store.record(owner, admitted(store, "t1"), 1).error().kind(), Error::Kind::InvalidTransition);
  EXPECT_EQ(store.record(owner, Event{Event::Spawned{42}}, 7).error().kind(), Error::Kind::InvalidTransition);
  EXPECT_EQ(file_bytes(store, "t1"), before);

  // An owner of another store is refused.
  TempDir other_dir;
  // The other store holds a task with the same id and workspace, so the store itself is the only
  // difference that can cause the refusal.
  Store other = open_store(other_dir.path());
  submit(other, "t1", "/w/a");
  Owner stranger = owner_of(other, "t1");
  EXPECT_EQ(store.record(stranger, Event{Event::OwnerLost{}}, 2).error().kind(), Error::Kind::UnsafePath);

  // A sequence follows the larger of the last receipt and the last owner record.
  qt::TaskFile numbered;
  // The numbers are deliberately not contiguous. Counting the two entries would give 3 and looking
  // at receipts alone would give 6, while the larger of 5 and 7 gives 8.
  numbered.commands.resize(1);
  numbered.commands[0].receipt.sequence = 5;
  numbered.host_events.resize(1);
  numbered.host_events[0].sequence = 7;
  EXPECT_EQ(numbered.next_sequence(), 8u);
}

// A result whose elapsed time the strict reader cannot read back is refused and
// leaves the file as it was.
TEST(RunRecording, AnUnreadableEventIsNeverWritten) {
  TempDir dir;
  Store store = open_store(dir.path());
  std::optional<Owner> owner = running(store, "t1", "/w/a", true);
  const std::string before = file_bytes(store, "t1");
  qo::ResultRecord result = fx::result(0);
  // This is 2^53, one more than the largest integer that JSON readers based on doubles can be
  // relied on to keep exact.
  result.elapsed_ms = 9'007'199'254'740'992ULL;
  auto refused = store.record(*owner, Event{Event::Result{result}}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the task file could not be encoded");
  EXPECT_EQ(file_bytes(store, "t1"), before);
  // A second handle reads the task from disk, which shows that the refused result neither damaged
  // the file nor ended the run.
  auto reopened = open_store(dir.path());
  EXPECT_EQ(reopened.show("t1")->status, qt::Status::running);
}

TEST(RunRecording, AdmissionsInNestedWorkspacesWaitForLiveRunsAndSettleDeadOnes) {
  TempDir dir;
  Store store = open_store(dir.path());
  std::optional<Owner> first = running(store, "t1", "/w/a", true);
  // /w/a/b lies inside t1's /w/a, so the two runs exclude each other. /w/c shares only the parent
  // /w with them, and neither of those paths contains the other.
  submit(store, "t2", "/w/a/b");
  submit(store, "t3", "/w/c");
  Owner second = owner_of(store, "t2");
  const std::string before = file_bytes(store, "t2");
  auto busy = store.record(second, admitted(store, "t2"), 1);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "another Quorb task is still running in this project");
  EXPECT_EQ(file_bytes(store, "t2"), before);
  EXPECT_EQ(store.show("t1")->status, qt::Status::running) << "a live owner is never settled";

  Owner third = owner_of(store, "t3");
  EXPECT_TRUE(store.record(third, admitted(store, "t3"), 1)) << "a sibling workspace is free";

  first.reset();  // the owner died without reporting the end of its run
  // The same call that was refused as busy now succeeds without any explicit settle: recording an
  // admission first closes a dead run in an overlapping workspace. One call can thus change
  // another task's file as well as its own.
  auto admitted_now = store.record(second, admitted(store, "t2"), 1);
  ASSERT_TRUE(admitted_now) << admitted_now.error().message();
  EXPECT_EQ(admitted_now->status, qt::Status::running);
  const qt::Task settled = store.show("t1").value();
  EXPECT_EQ(settled.status, qt::Status::finished);
  EXPECT_EQ(settled.run->result->ending, "owner_process_ended");
  EXPECT_EQ(store.show("t3")->status, qt::Status::running) << "the sibling's run is left alone";
}

TEST(RunSettling, ARunWhoseOwnerAndProcessAreGoneIsClosed) {
  TempDir dir;
  Store store = open_store(dir.path());
  // The four workspaces must not contain one another. Each admission settles dead runs in
  // overlapping workspaces, so nested paths would close the earlier tasks before the test reaches
  // them.
  running(store, "t1", "/w/a");
  running(store, "t2", "/w/b");
  running(store, "t3", "/w/c");
  running(store, "t4", "/w/d");
  // t1's process is gone and its trace is there; t2's process is gone and its trace
  // is missing; t3's trace is a pipe; t4's process is alive.
  auto record_spawn = [&](const std::string& id, pid_t pid) {
    // The owner lives only inside this lambda, so its lock is free again on return. Were it still
    // held, settle would see a live owner and leave the run alone.
    Owner owner = owner_of(store, id);
    ASSERT_TRUE(store.record(owner, Event{Event::Spawned{static_cast<std::uint32_t>(pid)}}, 1));
  };
  record_spawn("t1", gone_process());
  record_spawn("t2", gone_process());
  // This process keeps running throughout the loop below. It shows that a free owner lock is not
  // enough to close a run: the recorded process must be gone too.
  auto live = platform::process::spawn(platform::process::Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(live);
  record_spawn("t4", live->id());
  dir.write("t1.1.atif.jsonl", "{\"record\":\"session\"}\n");
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  // Settling must get past it without hanging and use the digest of no bytes, as for a missing
  // trace. This task also has no recorded process id.
  ASSERT_EQ(::mkfifo((dir / "t3.1.atif.jsonl").c_str(), 0600), 0);

  struct Case {
    const char* id;
    std::optional<std::string> digest;  // none: nothing to settle
  };
  const std::string empty = nostr::contracts::json::digest_bytes(std::string_view());
  for (const Case& c :
       {Case{"t1", nostr::contracts::json::digest_bytes(std::string_view("{\"record\":\"session\"}\n"))},
        Case{"t2", empty}, Case{"t3", empty}, Case{"t4", std::nullopt}}) {
    auto settled = store.settle(c.id);
    ASSERT_TRUE(settled) << c.id << ": " << settled.error().message();
    // Two layers are checked: the outer result says whether settling worked, and the inner
    // optional whether there was a run to close. For t4 the call succeeds with an empty optional.
    ASSERT_EQ(settled->has_value(), c.digest.has_value()) << c.id;
    if (!c.digest) continue;
    const qo::ResultRecord& result = *(*settled)->run->result;
    EXPECT_EQ(result.ending, "owner_process_ended") << c.id;
    EXPECT_EQ(result.trace_digest, *c.digest) << c.id;
    EXPECT_EQ(result.cost_status, "unknown");
    EXPECT_TRUE(result.output_incomplete && result.group_clear && !result.stop_requested);
    // Nobody was left to observe how the process ended, so the exit code stays absent instead of
    // being given a made-up value.
    EXPECT_FALSE(result.exit_code);
    EXPECT_EQ((*settled)->status, qt::Status::finished);
    EXPECT_EQ((*settled)->execution, qt::Execution::failed);
    auto twice = store.settle(c.id);
    ASSERT_TRUE(twice);
    EXPECT_FALSE(*twice) << "nothing is left to settle";
  }
}

TEST(RunSettling, LiveOwnersLostCheckersAndFinishedTasks) {
  TempDir dir;
  Store store = open_store(dir.path());
  // A live owner: nothing, at once.
  std::optional<Owner> alive = running(store, "t1", "/w/a", true);
  auto untouched = store.settle("t1");
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(*untouched);

  // A cancelled run without a process id: settled, and stopped as asked.
  running(store, "t2", "/w/b");
  // Read afresh because the admission and the effect intent have raised the revision since the
  // submit, and a cancel must name the current one.
  const std::uint64_t revision = store.show("t2")->revision;
  ASSERT_TRUE(store.apply(ss::cancel_bytes("t2", "cancel-2", revision)));
  auto stopped = store.settle("t2");
  ASSERT_TRUE(stopped && *stopped);
  // The cancel was recorded before the owner was found missing, so the run counts as stopped. The
  // runs in the previous test, with no such request, end as failed.
  EXPECT_TRUE((*stopped)->run->result->stop_requested);
  EXPECT_EQ((*stopped)->execution, qt::Execution::stopped);

  // Checks that lost their owner: check_owner_lost in the next epoch.
  running(store, "t3", "/w/c");
  {
    Owner owner = owner_of(store, "t3");
    // The run itself ends normally here and only the checks are left open, so settling must keep
    // the result and close the checks. The enclosing block then drops the owner to free the lock.
    ASSERT_TRUE(store.record(owner, Event{Event::Result{fx::result(0)}}, 1));
    ASSERT_TRUE(store.record(owner, Event{Event::CheckIntent{}}, 1));
  }
  auto lost = store.settle("t3");
  ASSERT_TRUE(lost && *lost) << (lost ? "nothing" : lost.error().message());
  EXPECT_EQ((*lost)->checks, qt::Checks::unavailable);
  EXPECT_EQ((*lost)->run->epoch, 2u);
  EXPECT_EQ((*lost)->run->recovery_reason, "checker_owner_lost");

  // A finished task whose checks ended is not looked at further: its lock file may
  // even be gone.
  fs::remove(dir / "owner-t3.lock");
  auto finished = store.settle("t3");
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
  // An active run whose lock file is gone is damage.
  alive.reset();
  fs::remove(dir / "owner-t1.lock");
  EXPECT_EQ(store.settle("t1").error().message(), "the execution owner lock is missing");
  EXPECT_EQ(store.settle("t9").error().kind(), Error::Kind::NotFound);
}

TEST(RunSettling, SettleAllLeavesOutTheAskerAndSiblings) {
  TempDir dir;
  Store store = open_store(dir.path());
  running(store, "t2", "/w/a/b");
  running(store, "t3", "/w/x");
  running(store, "t4", "/w/a/c");
  // The asker's workspace contains those of t2 and t4. It is submitted but not admitted, since an
  // admission would settle both of them before settle_all is called.
  submit(store, "t1", "/w/a");
  const qt::PathText workspace = *qt::PathText::from(std::string("/w/a"));
  std::vector<std::string> ids;
  for (const auto& task : store.settle_all(workspace, "t1")) ids.push_back(task.task_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t2", "t4"}));
  EXPECT_EQ(store.show("t3")->status, qt::Status::running) << "a sibling workspace";

  // The asker's own active run is left out.
  Owner owner = owner_of(store, "t1");
  // Both nested runs are finished by now, so the asker's own run is the only active one that
  // overlaps this workspace, and the empty answer below shows it was passed over.
  ASSERT_TRUE(store.record(owner, admitted(store, "t1"), 1));
  EXPECT_TRUE(store.settle_all(workspace, "t1").empty());
  EXPECT_EQ(store.show("t1")->status, qt::Status::running);
}

TEST(RunRecording, OwnerRecordsAreBounded) {
  TempDir dir;
  Store store = open_store(dir.path());
  submit(store, "t1", "/w/a");
  Owner owner = owner_of(store, "t1");
  // A run whose checks keep being disputed: every report is taken again, so the
  // journal can grow to its bound. Each further report raises the revision alone.
  ss::JournalBuilder journal;
  // The journal is built beside the store from the same submit command, then swapped in for the
  // stored file. This reaches the bound without thousands of separate store writes.
  journal.command(ss::submit_bytes("t1", "submit-t1", "/w/a"));
  journal.event(Event{Event::Admitted{journal.next_admission()}}, 1);
  journal.event(Event{Event::EffectIntent{"t1:1:command"}}, 1);
  journal.event(Event{Event::Result{fx::result(0)}}, 1);
  journal.event(Event{Event::CheckIntent{}}, 1);
  journal.command(ss::correct_bytes("t1", "fix-1", journal.task().revision));
  const Event checked{Event::Checked{fx::unavailable_report(journal.task().run->admission)}};
  journal.event(checked, 1);
  ASSERT_EQ(journal.task().checks, qt::Checks::disputed);
  qt::TaskFile file = journal.file();
  qo::Record next = file.host_events.back();
  // Filling stops one short of the bound so that exactly one more record fits. Sequence and
  // revision rise together with each copy, which keeps the task consistent with its journal for
  // the reader.
  while (file.host_events.size() < qt::max_owner_records - 1) {
    ++next.sequence;
    file.host_events.push_back(next);
    ++file.task.revision;
  }
  // Replacing the task file leaves the owner valid, because its lock is on a separate file,
  // owner-t1.lock.
  ASSERT_TRUE(qt::replace_file(dir / "task", "t1.json", qt::encode_task_file(file).value()));
  auto last = store.record(owner, checked, 1);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->revision, file.task.revision + 1);
  EXPECT_EQ(store.record(owner, checked, 1).error().kind(), Error::Kind::LimitExceeded);
}

// A disk that is full for the first `full` writes.
class FullForAWhile final : public platform::files::Writer {
 public:
  explicit FullForAWhile(int full) : full_(full) {}
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    if (full_ > 0) {
      // Each refused write uses up one failure, so the count is of write calls and not of time or
      // bytes. At zero, writes go to the real system writer.
      --full_;
      return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    }
    return platform::files::system_writer().write(fd, bytes);
  }
  // Syncing is never made to fail, so a test using this writer sees only errors from writing.
  platform::files::Result sync(int fd) override { return platform::files::full_sync(fd); }

 private:
  int full_;
};

TEST(OwnerRecording, AFullDiskIsWaitedOutAndABusyStoreIsNot) {
  TempDir dir;
  auto disk = std::make_shared<FullForAWhile>(0);
  auto clock = std::make_shared<platform::clock::ManualClock>();
  // The disk starts with no failures so that opening and submitting succeed. The store shares this
  // writer object, so assigning a new count to it afterwards takes effect on the next write.
  Store store = open_store(dir.path(), ss::seams_with(disk, clock));
  submit(store, "t1", "/w/a");
  Owner owner = owner_of(store, "t1");
  *disk = FullForAWhile(3);
  auto task = owner.record(admitted(store, "t1"));
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->status, qt::Status::running);
  const auto sleeps = clock->sleeps();
  // Each of the first three tries fails at its first write and is followed by one two-second
  // sleep. The fourth try finds the disk working, which makes three sleeps in all.
  EXPECT_EQ(sleeps, (std::vector<platform::clock::Duration>(3, std::chrono::seconds(2))));

  // The lock is taken through a descriptor of the test's own, which conflicts with the store's
  // even within one process.
  auto held = qt::open_lock(dir / "tasks.lock").value();
  ASSERT_TRUE(qt::take_lock(held.get(), qt::Wait::zero()));
  const auto start = clock->now();
  EXPECT_EQ(owner.record(Event{Event::EffectIntent{"t1:1:command"}}).error().kind(), Error::Kind::Busy);
  EXPECT_GE(clock->now() - start, std::chrono::seconds(120));
  // The upper bound is what proves there was no retry: a second try would wait for the store lock
  // again and go far beyond 121 seconds.
  EXPECT_LT(clock->now() - start, std::chrono::seconds(121)) << "one store wait, no retry";
}

// A full disk is waited out until the limit, but not past an interrupt: the try in
// which the stop came is the last.
TEST(OwnerServices, WaitOutFullDisk) {
  struct Case {
    std::chrono::seconds limit;
    int error;  // 0: success
    int tries;
    // Tries are counted from 1, so the default of 0 never matches and no stop is requested.
    int stop_at = 0;  // the try during which the stop is requested; 0: none
  };
  // With a limit of 10 seconds and a pause of 2, tries fall at 0, 2, 4, 6, 8 and 10 seconds, which
  // makes six. A used-up quota counts as a full disk, but EIO does not and is returned after one
  // try.
  for (const Case& c : {Case{std::chrono::seconds(0), ENOSPC, 1}, Case{std::chrono::seconds(10), ENOSPC, 6},
                        Case{std::chrono::seconds(10), EDQUOT, 6}, Case{std::chrono::seconds(10), EIO, 1},
                        Case{std::chrono::seconds(10), 0, 1}, Case{std::chrono::seconds(600), ENOSPC, 3, 3},
                        Case{std::chrono::seconds(600), ENOSPC, 1, 1}}) {
    platform::clock::ManualClock clock;
    std::stop_source stop;
    int tries = 0;
    const std::function<qt::Result<int>()> operation = [&]() -> qt::Result<int> {
      // The stop arrives while the operation is running. That try still finishes and its error is
      // returned, but no further one follows, even with most of the 600 seconds left.
      if (++tries == c.stop_at) stop.request_stop();
      if (c.error == 0) return 7;
      return std::unexpected(Error::io(std::error_code(c.error, std::system_category())));
    };
    auto result = qo::wait_out_full_disk<int>(c.limit, std::chrono::seconds(2), operation, clock, stop.get_token());
    EXPECT_EQ(tries, c.tries) << c.limit.count() << " " << c.error << " " << c.stop_at;
    EXPECT_EQ(result.has_value(), c.error == 0);
  }
}

TEST(OwnerServices, GroupAlive) {
  // Numbers that cannot name a recorded process group are answered as alive. A caller that treats
  // false as proof of an ended run is thus never misled by a bad id.
  EXPECT_TRUE(qo::group_alive(0));
  EXPECT_TRUE(qo::group_alive(-5));
  EXPECT_FALSE(qo::group_alive(gone_process()));
  auto live = platform::process::spawn(platform::process::Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(live);
  EXPECT_TRUE(qo::group_alive(live->id()));
  EXPECT_TRUE(qo::group_alive(1)) << "the first process, whoever owns it";
}

TEST(OwnerServices, GitObservesACheckout) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  fs::create_directory(repo);
  const std::vector<std::string> init = {"init", "-q"};
  ASSERT_TRUE(qo::git(repo, init));
  // The identity is passed on the command line so that the commit does not depend on the machine's
  // Git settings. An empty commit is enough, since the test only needs HEAD to exist.
  const std::vector<std::string> commit = {
      "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "first"};
  ASSERT_TRUE(qo::git(repo, commit));
  const std::vector<std::string> top = {"rev-parse", "--show-toplevel"};
  // Git prints the path with symbolic links resolved, and the temporary directory may be reached
  // through one, so the expected path is made canonical before comparing.
  EXPECT_EQ(qo::git(repo, top).value(), fs::canonical(repo).string()) << "without its line feed";
  const std::vector<std::string> head = {"rev-parse", "HEAD"};
  // An SHA-1 commit name has 40 hexadecimal digits; a line feed left on the end would make it 41.
  EXPECT_EQ(qo::git(repo, head).value().size(), 40u);

  fs::create_directory(dir / "plain");
  // This relies on the temporary directory not lying inside a checkout itself, because Git
  // searches the parent directories for a repository.
  auto refused = qo::git(dir / "plain", top);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Io);
  EXPECT_EQ(refused.error().message(), "task store I/O failed: source identity observation failed");
}

TEST(OwnerServices, EffectIdsAndShellArguments) {
  qt::Task task = fx::submitted("t-1");
  EXPECT_EQ(qo::effect_id_for(task), "t-1:1:command");
  // The number in the id is one more than the count of earlier runs: none gives 1, and two give 3.
  // Only the count matters here, so the added entries can stay empty.
  task.earlier.resize(2);
  EXPECT_EQ(qo::effect_id_for(task), "t-1:3:command");
  // The text must reach the shell as one unchanged argument after -c, whether it is empty or holds
  // both kinds of quotes and a line break. Any added quoting or splitting would change the
  // command.
  for (const std::string text : {"", "echo 'a \"b\"'\nexit 3"}) {
    const qo::ShellArguments shell = qo::shell_arguments(text);
    EXPECT_EQ(shell.arguments, (std::vector<std::string>{"-c", text}));
    EXPECT_TRUE(shell.environment.empty());
  }
}

}  // namespace
}  // namespace quorb_store_recording_test
