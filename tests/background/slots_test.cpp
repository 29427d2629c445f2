/*
 * Checks where task folders lie, which folders count as slots, how many bytes a slot holds and how
 * a group of lock files is taken together. The path test compares names alone, while the others
 * create real files, links and locks in a temporary folder. Something missing is tested as well:
 * listing gives an empty result, measuring gives no value and locking skips the file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "background/inuse.h"
#include "background/task_paths.h"
#include "background/view.h"
#include "background/volume.h"
#include "platform/locked_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(TaskPaths, LieBesideTheStore) {
  EXPECT_EQ(background::task_paths::task_targets("/a/b/store"), fs::path("/a/b/targets"));
  EXPECT_EQ(background::task_paths::task_worktrees("/a/b/store"), fs::path("/a/b/worktrees"));
  // A bare name has no parent folder to use, so the result goes below the name itself.
  EXPECT_EQ(background::task_paths::task_targets("store"), fs::path("store/targets"));
}

TEST(SlotView, ListsRealSlotFoldersByName) {
  test_support::TempDir dir;
  // The part after "-slot-" must read as a number: "+7" does, while nothing, a letter, -1 and a
  // value beyond 64 bits do not.
  for (const char* folder : {"p-1a2b3c4d5e6f-slot-1", "p-1a2b3c4d5e6f-slot-0", "notes", "x-slot-+7", "x-slot-",
                             "x-slot-a", "x-slot--1", "x-slot-99999999999999999999"}) {
    fs::create_directories(dir / folder);
  }
  dir.write("p-1a2b3c4d5e6f-slot-1.lock", "");
  // A plain file and a link to a folder both carry valid slot names, yet only real folders are
  // listed.
  dir.write("y-slot-7", "");
  fs::create_directory_symlink(dir / "notes", dir / "q-slot-2");
  std::vector<std::string> names;
  for (const auto& slot : background::view::slots(dir.path())) names.push_back(slot.name);
  EXPECT_EQ(names, (std::vector<std::string>{"p-1a2b3c4d5e6f-slot-0", "p-1a2b3c4d5e6f-slot-1", "x-slot-+7"}));
  EXPECT_TRUE(background::view::slots(dir / "missing").empty());
}

TEST(SlotView, CountsEachFileOnceAndFollowsNoLink) {
  test_support::TempDir dir;
  dir.write("slot/a/file", std::string(1000, 'x'));
  fs::create_directories(dir / "slot" / "b");
  fs::create_hard_link(dir / "slot/a/file", dir / "slot/b/again");
  dir.write("big", std::string(5000, 'y'));
  fs::create_symlink(dir / "big", dir / "slot" / "link");
  // The hard link is a second name for the same 1000 bytes, and the symbolic link's 5000-byte
  // target adds nothing.
  EXPECT_EQ(*background::view::slot_bytes(dir / "slot"), 1000u);
  EXPECT_FALSE(background::view::slot_bytes(dir / "missing"));
  // Sparse files count by their length.
  std::FILE* sparse = std::fopen((dir / "slot" / "sparse").c_str(), "w");
  std::fclose(sparse);
  // The size is far above what 32 bits can hold, so a narrow counter would show up here.
  fs::resize_file(dir / "slot" / "sparse", 70'000'000'000ull);
  EXPECT_EQ(*background::view::slot_bytes(dir / "slot"), 70'000'001'000ull);
  EXPECT_TRUE(background::volume::Statvfs().space(dir.path()).has_value());
  EXPECT_FALSE(background::volume::Statvfs().space(dir / "missing").has_value());
}

TEST(InUse, HoldsAllOrNone) {
  test_support::TempDir dir;
  EXPECT_EQ(background::inuse::Held::take({})->size(), 0u);
  // Lock files that do not exist are passed over, giving an empty hold and not an error.
  EXPECT_EQ(background::inuse::Held::take({dir / "none", dir / "gone"})->size(), 0u);
  const fs::path first = dir.write("one/.cargo-lock", "");
  const fs::path second = dir.write("two/.cargo-lock", "");
  auto other = platform::locked_file::open_shared_file(second);
  ASSERT_TRUE(other && *platform::locked_file::try_lock(other->get()));
  // The first lock is free and the second is taken, so a refusal has to give the first one back;
  // the probe below checks that.
  auto refused = background::inuse::Held::take({first, second});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ".cargo-lock is held");
  auto probe = platform::locked_file::open_shared_file(first);
  EXPECT_TRUE(*platform::locked_file::try_lock(probe->get())) << "the first lock stayed held";
  probe->reset();
  fs::create_directories(dir / "folder");
  EXPECT_EQ(background::inuse::Held::take({dir / "folder"}).error(), (dir / "folder").string() + " is not a lock file");
  // Both the probe and this handle must be let go before the final take, or it would be refused
  // again.
  other->reset();
  EXPECT_EQ(background::inuse::Held::take({first, second})->size(), 2u);
}

}  // namespace
