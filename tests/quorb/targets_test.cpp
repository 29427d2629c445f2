/*
 * Exercises build slots on real files in temporary folders: reading the limits, leasing a slot,
 * recording builds, trimming one slot and shrinking all of them under a total cap. A slot is a
 * folder with a ".lock" file beside it, and that file carries both the lock and the JSON build
 * history. The tests therefore set up folders, file times and held locks first, make the call, and
 * then look at what is left on disk. Free disk space comes from a fake, and the limits come from
 * environment variables or a settings file in the test folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>

#include "platform/locked_file.h"
#include "quorb/task/targets.h"
#include "quorb_lease/shim.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace quorb_targets_test {
namespace {

namespace fs = std::filesystem;
namespace targets = quorb::task::targets;
using Kind = quorb::task::Error::Kind;

// Answers free-space questions from a number the test sets, whatever path is asked about. The
// default of 1,000,000,000,000 bytes is far above the 10,000,000,000 that a lease requires by
// default, so only tests that lower it meet the disk check.
class FakeVolumes final : public background::volume::Volumes {
 public:
  std::expected<std::uint64_t, std::error_code> space(const fs::path&) const override {
    ++asked;
    return free.load();
  }
  std::atomic<std::uint64_t> free{1'000'000'000'000};
  // Mutable because space() is const and still counts its calls.
  mutable std::atomic<int> asked{0};
};

// A clean slot environment: no slot variables, settings in the test folder.
struct SlotEnv {
  test_support::EnvGuard env;
  explicit SlotEnv(const test_support::TempDir& dir) {
    // These must be unset rather than set to "": an empty variable is refused as a bad number, it
    // does not count as missing.
    env.unset("VELQUARINE_SLOT_KEEP_BUILDS").unset("VELQUARINE_SLOT_CAP_GB").unset("VELQUARINE_SLOT_FREE_GB");
    // The file need not exist. Only a test that writes settings.json gets settings from it, the
    // others run on the default limits.
    env.set("VELQUARINE_SETTINGS", (dir / "settings.json").string());
  }
};

// A task store folder as the store makes it: private.
void make_store(const fs::path& store) {
  fs::create_directories(store);
  // Replaces the mode left by the umask with 0700. Only the last folder is changed, its parents
  // keep what create_directories gave them.
  fs::permissions(store, fs::perms::owner_all);
}

// Gives a path an exact time in whole seconds, the unit of the build history that pruning compares
// with. A symlink is stamped itself, not its target. A failed ASSERT here leaves only this helper,
// so the calling test runs on after the recorded failure.
void set_mtime(const fs::path& path, time_t seconds) {
  struct ::timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Makes a file that reports the given size without writing its content, so slots of many gigabytes
// cost almost no disk where the file system supports holes. The fopen and fclose pair is needed
// because resize_file works only on an existing file.
void make_sparse(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  std::FILE* file = std::fopen(path.c_str(), "w");
  std::fclose(file);
  fs::resize_file(path, bytes);
}

// Each case sets one variable and leaves the others absent, so an error can come only from that
// value. Text that is not a plain number is refused before the range is looked at: "-1" gets the
// whole-number sentence, "0" and "101" the range sentence.
TEST(SlotPolicy, ReadsWholeNumbersWithinTheirBounds) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Vars vars;
    // Null means the policy must be accepted.
    const char* error;
  };
  // The cap cases sit at the edge of 64 bits. A GB is 1,000,000,000 bytes, so 18446744073 GB gives
  // 18,446,744,073,000,000,000, just under the largest value of 18,446,744,073,709,551,615, and
  // one GB more would overflow.
  const Case cases[] = {
      {{{"VELQUARINE_SLOT_KEEP_BUILDS", "+3"}}, nullptr},
      {{{"VELQUARINE_SLOT_KEEP_BUILDS", " 3"}}, "slot limits must be nonnegative whole numbers"},
      {{{"VELQUARINE_SLOT_KEEP_BUILDS", "3 "}}, "slot limits must be nonnegative whole numbers"},
      {{{"VELQUARINE_SLOT_KEEP_BUILDS", ""}}, "slot limits must be nonnegative whole numbers"},
      {{{"VELQUARINE_SLOT_KEEP_BUILDS", "-1"}}, "slot limits must be nonnegative whole numbers"},
      {{{"VELQUARINE_SLOT_KEEP_BUILDS", "0"}}, "slot retention must be between 1 and 100 builds"},
      {{{"VELQUARINE_SLOT_KEEP_BUILDS", "101"}}, "slot retention must be between 1 and 100 builds"},
      {{{"VELQUARINE_SLOT_CAP_GB", "18446744073"}}, nullptr},
      {{{"VELQUARINE_SLOT_CAP_GB", "18446744074"}}, "slot limit is too large"},
      {{{"VELQUARINE_SLOT_FREE_GB", "+"}}, "slot limits must be nonnegative whole numbers"},
  };
  for (const Case& c : cases) {
    // Absent and empty have to stay distinct here: nullopt selects the default, while an empty
    // string reaches the parser and is refused.
    auto policy = targets::Policy::read([&](std::string_view name) -> std::optional<std::string> {
      auto found = c.vars.find(name);
      if (found == c.vars.end()) return std::nullopt;
      return found->second;
    });
    if (c.error) {
      ASSERT_FALSE(policy) << c.error;
      EXPECT_EQ(policy.error().kind(), Kind::InvalidCommand);
      EXPECT_EQ(policy.error().message(), c.error);
    } else {
      EXPECT_TRUE(policy) << policy.error().message();
    }
  }
  test_support::TempDir dir;
  SlotEnv env(dir);
  dir.write("settings.json", R"({"quorb":{"slot_cap_gb":7,"slot_free_gb":2}})");
  auto policy = targets::Policy::from_env();
  ASSERT_TRUE(policy);
  // Settings count in decimal GB too: 7 becomes 7,000,000,000, not 7 times 2^30.
  EXPECT_EQ(policy->cap_bytes, 7'000'000'000u);
  EXPECT_EQ(policy->free_bytes, 2'000'000'000u);
  env.env.set("VELQUARINE_SLOT_CAP_GB", "");
  EXPECT_FALSE(targets::Policy::from_env()) << "an empty variable does not fall back to the settings";
}

// Follows one lock file through a damaged history, an overfull one and a second attempt to lock
// it. The lock stays held throughout, as the last step depends on it.
TEST(SlotHistory, KeepsTheLastBuildsAsCompactJson) {
  test_support::TempDir dir;
  // The clock stands still at second 1000, so each build recorded below gets the stamp 1000.
  platform::clock::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  auto locked = targets::lock(dir / "s-slot-0");
  // Two levels to check: the outer one is empty on an error, the inner one when somebody else
  // holds the lock.
  ASSERT_TRUE(locked && *locked);
  const int fd = (*locked)->get();
  // Unreadable content counts as an empty history. The new build is then the only entry and also
  // the oldest, so 1000 comes back.
  ASSERT_TRUE(platform::locked_file::rewrite(fd, "not json"));
  EXPECT_EQ(*targets::remember_build(fd, 3, clock), 1000u);
  EXPECT_EQ(test_support::read_text(dir / "s-slot-0.lock"), "[1000]");
  ASSERT_TRUE(platform::locked_file::rewrite(fd, "[1,2,3,4,5]"));
  // The result is the oldest build still kept. Adding 1000 to 1,2,3,4,5 and keeping three leaves
  // 4,5,1000, so it is 4.
  EXPECT_EQ(*targets::remember_build(fd, 3, clock), 4u);
  EXPECT_EQ(test_support::read_text(dir / "s-slot-0.lock"), "[4,5,1000]");
  EXPECT_EQ(*targets::history(fd), (std::vector<std::uint64_t>{4, 5, 1000}));
  struct ::stat info {};
  ASSERT_EQ(::stat((dir / "s-slot-0.lock").c_str(), &info), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A POSIX fcntl record lock would let the same process through a second time. The lock must
  // belong to the opening, and a refusal is an empty result, not an error.
  auto second = targets::lock(dir / "s-slot-0");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value()) << "a second opening in this process must not pass";
}

// Slots are numbered from 0 and counted per repository. A fifth lease fails with Busy at once,
// while another repository still gets its own slot, and a released slot can be leased again.
TEST(BuildSlots, FourSlotsPerRepositoryThenBusy) {
  test_support::TempDir dir;
  SlotEnv env(dir);
  FakeVolumes volumes;
  const fs::path store = dir / "state" / "store";
  make_store(store);
  fs::create_directories(dir / "repo" / ".git");
  fs::create_directories(dir / "clone" / ".git");
  std::vector<std::unique_ptr<targets::Lease>> leases;
  for (int i = 0; i < 4; ++i) {
    auto lease = targets::Lease::acquire(store, dir / "repo" / ".git", {&volumes, nullptr});
    ASSERT_TRUE(lease) << lease.error().message();
    EXPECT_TRUE(lease->slot().filename().string().starts_with("repo-")) << lease->slot();
    EXPECT_TRUE(lease->slot().filename().string().ends_with("-slot-" + std::to_string(i))) << lease->slot();
    // Slots live in "targets" next to the store folder, not inside it.
    EXPECT_EQ(lease->slot().parent_path(), dir / "state" / "targets");
    // Keeping the leases alive keeps the slots taken. If they died at the end of each round, every
    // round would get slot 0 again.
    leases.push_back(std::make_unique<targets::Lease>(std::move(*lease)));
  }
  auto fifth = targets::Lease::acquire(store, dir / "repo" / ".git", {&volumes, nullptr});
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().kind(), Kind::Busy);
  auto other = targets::Lease::acquire(store, dir / "clone" / ".git", {&volumes, nullptr});
  ASSERT_TRUE(other);
  // Both are slot 0, so the names must differ in their first part, which begins with the
  // repository folder's name.
  EXPECT_NE(other->slot().filename().string().substr(0, 18), leases[0]->slot().filename().string().substr(0, 18));
  const fs::path second = leases[1]->slot();
  // Destroys the lease on slot 1. With 0, 2 and 3 still held, it is the only slot the next call
  // can get.
  leases.erase(leases.begin() + 1);
  auto again = targets::Lease::acquire(store, dir / "repo" / ".git", {&volumes, nullptr});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->slot(), second);
  EXPECT_EQ(test_support::read_text(targets::lock_path(second)).front(), '[');
}

// Each refusal is set up so that the earlier obstacle is gone: first a link as lock file, then a
// file as slot folder, then low disk space. An unsafe slot 0 ends the attempt, it does not lead on
// to slot 1.
TEST(BuildSlots, UnsafeSlotPathsAndLowDisk) {
  test_support::TempDir dir;
  SlotEnv env(dir);
  FakeVolumes volumes;
  const fs::path store = dir / "store";
  make_store(store);
  fs::create_directories(dir / "repo" / ".git");
  // The path is made canonical because the slot name depends on it. If the temporary folder lies
  // behind a symlink, the raw path could name a different slot, and the traps below would be laid
  // in the wrong place.
  const fs::path slot0 = targets::slot_folder(dir / "targets", fs::canonical(dir / "repo" / ".git"), 0);
  fs::create_directories(dir / "targets");
  fs::create_symlink(dir / "elsewhere", targets::lock_path(slot0));
  auto refused = targets::Lease::acquire(store, dir / "repo" / ".git", {&volumes, nullptr});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::UnsafePath);
  fs::remove(targets::lock_path(slot0));
  // The write helper is given a path relative to the test folder, hence the conversion.
  dir.write(slot0.lexically_relative(dir.path()).string(), "a file where the slot folder goes");
  auto file_slot = targets::Lease::acquire(store, dir / "repo" / ".git", {&volumes, nullptr});
  ASSERT_FALSE(file_slot);
  EXPECT_EQ(file_slot.error().kind(), Kind::UnsafePath);
  fs::remove(slot0);
  volumes.free = 5'000'000'000;
  auto low = targets::Lease::acquire(store, dir / "repo" / ".git", {&volumes, nullptr});
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().kind(), Kind::BuildDiskLow);
  EXPECT_EQ(low.error().message(), "builds are waiting for disk space: 5000000000 bytes free, 10000000000 required");
  // With a floor of 0, a disk with 0 bytes free still passes: only less than the floor is too low.
  env.env.set("VELQUARINE_SLOT_FREE_GB", "0");
  volumes.free = 0;
  EXPECT_TRUE(targets::Lease::acquire(store, dir / "repo" / ".git", {&volumes, nullptr}));
  // A ".git" directly under the root has no named parent folder, so "project" stands in for the
  // name.
  EXPECT_EQ(targets::slot_folder("/t", "/.git", 0).filename().string().substr(0, 8), "project-");
}

// The arguments after the slot are its size cap, the free-space floor and the time of the oldest
// build kept, here 1000. The eleven files of 5 bytes each make 55 bytes, which is under the first
// cap and over the second cap of 1.
TEST(SlotPruning, TrimsIncrementalAndStaleDepsOutsideHeldProfiles) {
  test_support::TempDir dir;
  FakeVolumes volumes;
  const fs::path slot = dir / "r-000000000000-slot-0";
  for (const char* file :
       {"debug/incremental/a/x", "debug/deps/old.rlib", "debug/deps/same.rlib", "debug/deps/new.rlib",
        "debug/.fingerprint/f", "debug/build/b/incremental/kept", "debug/sub/incremental/y", "release/incremental/z",
        "release/deps/old.rlib", "release/.cargo-lock", "debug/.cargo-lock"}) {
    dir.write(fs::path(slot.filename() / file).string(), "bytes");
  }
  // The three times surround the limit of 1000: 999 is older and goes, 1000 itself and 2000 stay.
  set_mtime(slot / "debug/deps/old.rlib", 999);
  set_mtime(slot / "debug/deps/same.rlib", 1000);
  set_mtime(slot / "debug/deps/new.rlib", 2000);
  // Stale as well, so it would go if the release profile were not held. Its survival shows that a
  // held lock protects the whole profile.
  set_mtime(slot / "release/deps/old.rlib", 10);
  // A running Cargo holds the release profile.
  auto cargo = platform::locked_file::open_shared_file(slot / "release/.cargo-lock");
  ASSERT_TRUE(cargo && *platform::locked_file::try_lock(cargo->get()));
  // Within cap and above the floor: nothing happens.
  ASSERT_TRUE(targets::prune(slot, 1'000'000, 10, 1000, volumes));
  EXPECT_TRUE(fs::exists(slot / "debug/incremental"));
  // Over the cap.
  ASSERT_TRUE(targets::prune(slot, 1, 10, 1000, volumes));
  // The folder name alone does not decide: "incremental" is removed from the nested profile
  // debug/sub but kept under debug/build.
  for (const auto& [path, stays] : std::map<std::string, bool>{{"debug/incremental", false},
                                                               {"debug/deps/old.rlib", false},
                                                               {"debug/deps/same.rlib", true},
                                                               {"debug/deps/new.rlib", true},
                                                               {"debug/.fingerprint/f", true},
                                                               {"debug/build/b/incremental/kept", true},
                                                               {"debug/sub/incremental", false},
                                                               {"release/incremental/z", true},
                                                               {"release/deps/old.rlib", true}}) {
    EXPECT_EQ(fs::exists(slot / path), stays) << path;
  }
  // A link to an existing file as ".cargo-lock" fails; a dangling one is no lock.
  fs::remove(slot / "debug/.cargo-lock");
  // new.rlib survived the prune above, so this link has a target.
  fs::create_symlink(slot / "debug/deps/new.rlib", slot / "debug/.cargo-lock");
  auto failed = targets::prune(slot, 1, 10, 1000, volumes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::Io);
  fs::remove(slot / "debug/.cargo-lock");
  fs::create_symlink(dir / "nowhere", slot / "debug/.cargo-lock");
  EXPECT_TRUE(targets::prune(slot, 1, 10, 1000, volumes));
}

// A cap of 0 puts any content over the limit, so the trimming must happen when the lease is
// destroyed at the end of the inner block. The slot path is copied out first because the checks
// run after that.
TEST(SlotPruning, AReleaseTrimsTheSlotAndKeepsItsHistory) {
  test_support::TempDir dir;
  SlotEnv env(dir);
  env.env.set("VELQUARINE_SLOT_CAP_GB", "0");
  FakeVolumes volumes;
  const fs::path store = dir / "state" / "store";
  make_store(store);
  fs::create_directories(dir / "repo" / ".git");
  fs::path slot;
  {
    auto lease = targets::Lease::acquire(store, dir / "repo" / ".git", {&volumes, nullptr});
    ASSERT_TRUE(lease) << lease.error().message();
    slot = lease->slot();
    dir.write((slot.lexically_relative(dir.path()) / "debug/incremental/x").string(), "bytes");
    dir.write((slot.lexically_relative(dir.path()) / "debug/deps/lib.rlib").string(), "bytes");
    // Second 10 lies long before the build this lease records, which makes the library stale.
    set_mtime(slot / "debug/deps/lib.rlib", 10);
  }
  EXPECT_FALSE(fs::exists(slot / "debug/incremental"));
  EXPECT_FALSE(fs::exists(slot / "debug/deps/lib.rlib"));
  EXPECT_TRUE(fs::is_directory(slot));
  // The temporary that owns the descriptor lives until the end of this statement, so the
  // descriptor stays open while the history is read.
  EXPECT_EQ(targets::history(platform::locked_file::open_shared_file(targets::lock_path(slot))->get())->size(), 1u);
}

// Runs cleanup twice. The first pass can meet the cap by dropping incremental data, the second has
// to give up a whole slot.
TEST(SlotCleanup, ShrinksLeastRecentlyUsedFreeSlotsUnderTheTotalCap) {
  test_support::TempDir dir;
  SlotEnv env(dir);
  env.env.set("VELQUARINE_SLOT_CAP_GB", "1000");  // no slot is over its own cap
  FakeVolumes volumes;
  const fs::path store = dir / "state" / "store";
  make_store(store);
  const fs::path targets_dir = dir / "state" / "targets";
  // Three slots of 35, 20 and 15 GB: 70 GB in all. "a" was used longest ago,
  // "held" is held by a lease, "c" has a Cargo at work.
  const fs::path a = targets_dir / "a-000000000000-slot-0";
  const fs::path held = targets_dir / "b-000000000000-slot-0";
  const fs::path c = targets_dir / "c-000000000000-slot-0";
  make_sparse(a / "debug/incremental/big", 30'000'000'000ull);
  make_sparse(a / "debug/deps/lib", 5'000'000'000ull);
  make_sparse(held / "debug/incremental/big", 20'000'000'000ull);
  make_sparse(c / "debug/incremental/big", 15'000'000'000ull);
  dir.write((c / "debug/.cargo-lock").lexically_relative(dir.path()).string(), "");
  // The lock file's time stands for the slot's last use: 10 for "c", 50 for "held" and 100 for
  // "a". The time is set after the write, which would otherwise reset it to now.
  for (const auto& [slot, when] : {std::pair{a, 100}, std::pair{held, 50}, std::pair{c, 10}}) {
    dir.write(targets::lock_path(slot).lexically_relative(dir.path()).string(), "[1]");
    set_mtime(targets::lock_path(slot), when);
  }
  // No Lease object is needed to keep cleanup away, the lock on the file is enough.
  auto held_lock = targets::lock(held);
  ASSERT_TRUE(held_lock && *held_lock);
  auto cargo = platform::locked_file::open_shared_file(c / "debug/.cargo-lock");
  ASSERT_TRUE(cargo && *platform::locked_file::try_lock(cargo->get()));
  auto cleaned = targets::cleanup(store, volumes);
  ASSERT_TRUE(cleaned) << cleaned.error().message();
  // "c" (oldest) has its Cargo at work, "held" is leased: "a" loses its
  // incremental data, which brings the total to 40 GB, and stays.
  EXPECT_TRUE(fs::exists(c / "debug/incremental/big"));
  EXPECT_TRUE(fs::exists(held / "debug/incremental/big"));
  EXPECT_FALSE(fs::exists(a / "debug/incremental"));
  EXPECT_TRUE(fs::exists(a / "debug/deps/lib"));
  // Over the cap by whole slots: the least recently released free slot goes, whole.
  const fs::path d = targets_dir / "d-000000000000-slot-0";
  // This slot has no incremental data to drop. It raises the total from 40 to 80 GB, and removing
  // it whole brings back 40.
  make_sparse(d / "release/deps/huge", 40'000'000'000ull);
  dir.write(targets::lock_path(d).lexically_relative(dir.path()).string(), "[1]");
  // Older than the 10 of "c", so "d" is the first candidate.
  set_mtime(targets::lock_path(d), 1);
  ASSERT_TRUE(targets::cleanup(store, volumes));
  EXPECT_FALSE(fs::exists(d));
  // The lock file outlives its slot. If it were deleted, one process could hold the old file and
  // another a new one of the same name, both believing they own the slot.
  EXPECT_TRUE(fs::exists(targets::lock_path(d)));
  EXPECT_TRUE(fs::exists(a));
}

// The first half checks how lease variables merge into an environment, the second how the folders
// are found for a store.
TEST(RunLeasesEnv, ReplacesLeaseVariablesAndNamesThePriority) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", "/h"}, {"PATH", "/bin"}, {"VELQUARINE_LEASE_BIN", "/old"}, {"X", "1"}};
  targets::RunLeases leases{"/shims", "/state/leases", std::nullopt};
  test_support::EnvGuard guard;
  guard.unset("VELQUARINE_LEASE_PRIORITY").set("VELQUARINE_BUILD_LEASES", "2");
  EXPECT_EQ(targets::task_priority(), quorb_lease::table::Priority::owner);
  guard.set("VELQUARINE_LEASE_PRIORITY", "bogus");
  // An unknown word is treated like an unset variable and gives owner.
  EXPECT_EQ(targets::task_priority(), quorb_lease::table::Priority::owner);
  targets::apply_run_leases(env, leases.environment("/bin", targets::task_priority()));
  using Pair = std::pair<std::string, std::string>;
  // Order counts in this comparison. The old PATH entry is taken out and the new one, with the
  // shim folder in front, is appended with the other lease variables. VELQUARINE_LEASE_BIN keeps
  // "/old" because no new value is supplied for it.
  EXPECT_EQ(env, (std::vector<Pair>{{"HOME", "/h"},
                                    {"VELQUARINE_LEASE_BIN", "/old"},
                                    {"X", "1"},
                                    {"PATH", "/shims:/bin"},
                                    {"VELQUARINE_LEASE_ROOT", "/state/leases"},
                                    {"VELQUARINE_BUILD_LEASES", "2"},
                                    {"VELQUARINE_LEASE_PRIORITY", "owner"}}));
  // Has to run before enable_lease_shims() below, which switches the shims on for the whole
  // process.
  EXPECT_FALSE(targets::RunLeases::for_store("/state/store").has_value());
  test_support::TempDir dir;
  guard.set("VELQUARINE_LEASE_SHIMS", (dir / "shims").string()).unset("VELQUARINE_LEASE_ROOT");
  guard.set("VELQUARINE_SCRATCH", (dir / "scratch").string());
  targets::enable_lease_shims();
  auto run = targets::RunLeases::for_store(dir / "state" / "store");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->shims, dir / "shims");
  // With VELQUARINE_LEASE_ROOT unset, the root falls back to "leases" beside the store.
  EXPECT_EQ(run->root, dir / "state" / "leases");
  // The folder is there only when a script went into it.
  EXPECT_EQ(fs::is_directory(dir / "shims"), quorb_lease::shim::screencapture_guarded);
  EXPECT_EQ(fs::exists(dir / "shims" / "screencapture"), quorb_lease::shim::screencapture_guarded);
}

}  // namespace
}  // namespace quorb_targets_test
