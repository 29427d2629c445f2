#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/locked_file.h"
#include "quorb_lease/broker.h"
#include "quorb_lease/root.h"
#include "quorb_lease/table.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorb_lease::table::Entry;
using quorb_lease::table::Guard;

Entry lease_entry(std::string id, quorb_lease::table::State state = quorb_lease::table::State::held) {
  Entry entry;
  entry.id = std::move(id);
  entry.resource = "build";
  entry.amount = 1;
  entry.state = state;
  entry.holder = {"s1", "codex", 4242, "cargo build"};
  entry.priority = quorb_lease::table::Priority::normal;
  entry.seq = 7;
  entry.requested_at_ms = 1000;
  if (state == quorb_lease::table::State::held) entry.acquired_at_ms = 1500;
  return entry;
}

// Holds a liveness lock through an opening of its own, as another process would.
platform::Fd hold_lock(const fs::path& path) {
  auto file = platform::locked_file::open_shared_file(path, 0600);
  EXPECT_TRUE(file.has_value());
  auto taken = platform::locked_file::try_lock(file->get());
  EXPECT_TRUE(taken && *taken);
  return std::move(*file);
}

TEST(LeaseTable, NewRootMakesFoldersAndWritesNothingUntilSaved) {
  test_support::TempDir dir;
  const fs::path root = dir / "leases";
  {
    auto guard = Guard::open(root);
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(guard->table.next_seq, 1u);
    EXPECT_TRUE(guard->table.leases.empty());
    for (const char* name : {"held", "receipts", "grants"}) EXPECT_TRUE(fs::is_directory(root / name)) << name;
    EXPECT_FALSE(fs::exists(root / "claims"));
    EXPECT_TRUE(fs::is_regular_file(root / "table.lock"));
    EXPECT_FALSE(fs::exists(root / "table.json"));
    struct ::stat info {};
    ASSERT_EQ(::stat((root / "held").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    guard->table.leases.push_back(lease_entry("a", quorb_lease::table::State::waiting));
    ASSERT_TRUE(guard->save());
  }
  const std::string text = test_support::read_text(root / "table.json");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("acquired_at_ms"), std::string::npos);
  EXPECT_NE(text.find("  \"schema\": \"velquarine.lease.table.v1\",\n  \"next_seq\": 1,"), std::string::npos);
  auto again = Guard::open(root);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->table.leases.size(), 1u);
  EXPECT_EQ(again->table.leases[0], lease_entry("a", quorb_lease::table::State::waiting));
}

TEST(LeaseTable, UnknownKeysAreDroppedAndNumbersCarriedOver) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(quorb_lease::table::prepare(root));
  dir.write("table.json", R"({"extra":1,"schema":"velquarine.lease.table.v1","next_seq":18446744073709551615,"leases":[
    {"id":"x","resource":"screen","amount":0,"state":"held","holder":{"session":"s","agent":"a","pid":4294967295,
     "command":"c"},"priority":"owner","seq":3,"requested_at_ms":5,"acquired_at_ms":null,"note":"gone"}]})");
  {
    auto guard = Guard::open(root);
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(guard->table.next_seq, UINT64_MAX);
    EXPECT_FALSE(guard->table.leases[0].acquired_at_ms.has_value());
    ASSERT_TRUE(guard->save());
  }
  const std::string text = test_support::read_text(root / "table.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
}

TEST(LeaseTable, UnusableTablesFailWithTheirMessageAndReleaseTheLock) {
  struct Case {
    const char* text;
    const char* expected;  // after "{path}"
  };
  const Case cases[] = {
      {R"({"schema":"velquarine.lease.table.v2","next_seq":1,"leases":[]})",
       " has schema velquarine.lease.table.v2, not velquarine.lease.table.v1"},
      {R"({"schema":"velquarine.lease.table.v1","schema":"velquarine.lease.table.v1","next_seq":1,"leases":[]})",
       ": duplicate field `schema`"},
      {R"({"schema":"velquarine.lease.table.v1","leases":[]})", ": missing field `next_seq`"},
      {R"({"schema":"velquarine.lease.table.v1","next_seq":1,"leases":[{"id":"a","resource":"b","amount":1,
          "state":"gone","holder":{"session":"s","agent":"a","pid":1,"command":"c"},"priority":"normal","seq":1,
          "requested_at_ms":1}]})",
       ": unknown variant `gone`, expected `held` or `waiting`"},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    dir.write("table.json", c.text);
    auto guard = Guard::open(dir.path());
    ASSERT_FALSE(guard) << c.text;
    EXPECT_EQ(guard.error().kind(), quorb_lease::Error::Kind::Malformed);
    EXPECT_EQ(guard.error().message(), (dir / "table.json").string() + c.expected);
    auto lock = platform::locked_file::open_shared_file(dir / "table.lock");
    ASSERT_TRUE(lock);
    auto free = platform::locked_file::try_lock(lock->get());
    EXPECT_TRUE(free && *free) << "the lock stayed held after " << c.text;
  }
  test_support::TempDir dir;
  dir.write("table.json", "{\"schema\": 1} trailing");
  auto guard = Guard::open(dir.path());
  ASSERT_FALSE(guard);
  EXPECT_TRUE(guard.error().message().starts_with((dir / "table.json").string() + ": ")) << guard.error().message();
}

TEST(LeaseTable, PruneDropsDeadHoldersAndSweepsTheHeldFolder) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(quorb_lease::table::prepare(root));
  // "locked": held by a live opening; "unlocked": the file exists, nobody holds it;
  // "missing": no file; "odd": the lock path is a folder, which cannot be opened
  // for writing and so counts as alive.
  platform::Fd locked = hold_lock(quorb_lease::table::held_lock(root, "locked"));
  dir.write("held/unlocked.lock", "");
  fs::create_directory(root / "held" / "odd.lock");
  platform::Fd orphan_locked = hold_lock(quorb_lease::table::held_lock(root, "orphan-locked"));
  dir.write("held/orphan-free.lock", "");
  const auto wall = std::chrono::system_clock::now();
  platform::clock::ManualClock clock(wall);
  auto age = [&](const char* name, int seconds) {
    const fs::path path = dir.write(std::string("held/") + name, "");
    const auto when = wall - std::chrono::seconds(seconds);
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct ::timespec times[2] = {{since / 1'000'000'000, since % 1'000'000'000},
                                  {since / 1'000'000'000, since % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  age(".young.new", 59);
  age(".old.new", 60);
  age("plain.new", 600);
  age(".held.new", 600);
  platform::Fd held_new = hold_lock(root / "held" / ".held.new");
  {
    auto guard = Guard::open(root);
    ASSERT_TRUE(guard);
    guard->table.leases = {lease_entry("locked"), lease_entry("unlocked", quorb_lease::table::State::waiting),
                           lease_entry("missing"), lease_entry("odd")};
    EXPECT_EQ(guard->prune(clock), 2u);
    ASSERT_EQ(guard->table.leases.size(), 2u);
    EXPECT_EQ(guard->table.leases[0].id, "locked");
    EXPECT_EQ(guard->table.leases[1].id, "odd");
  }
  const std::map<std::string, bool> expected = {
      {"locked.lock", true},        {"unlocked.lock", false},    {"odd.lock", true},
      {"orphan-locked.lock", true}, {"orphan-free.lock", false}, {".young.new", true},
      {".old.new", false},          {"plain.new", true},         {".held.new", true}};
  for (const auto& [name, stays] : expected) EXPECT_EQ(fs::exists(root / "held" / name), stays) << name;
}

TEST(LeaseRoot, ComesFromTheVariableThenTheUserFolder) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  auto root_of = [](const Vars& vars) {
    return quorb_lease::root::root_from([&](std::string_view name) -> std::optional<std::string> {
      auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    });
  };
  EXPECT_EQ(*root_of({{"VELQUARINE_LEASE_ROOT", "/x/y"}, {"HOME", "/h"}}), fs::path("/x/y"));
  EXPECT_EQ(*root_of({{"HOME", "/h"}, {"USERPROFILE", "/u"}}), fs::path("/h/.velquarine/leases"));
  EXPECT_EQ(*root_of({{"HOME", ""}, {"USERPROFILE", "/u"}}), fs::path("/u/.velquarine/leases"));
  auto none = root_of({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), quorb_lease::ErrorKind::Unavailable);
  EXPECT_EQ(none.error().message(),
            "Quorb couldn't find your user folder. Set HOME to your user folder (on Windows, USERPROFILE, for example "
            "C:\\Users\\you) and try again. Or set VELQUARINE_LEASE_ROOT to choose the lease root.");
}

// ---- release and receipts ----

struct HeldLease {
  fs::path root;
  quorb_lease::broker::Lease lease;
};

HeldLease take_lease(const fs::path& root, Entry entry, const platform::clock::Clock& clock) {
  EXPECT_TRUE(quorb_lease::table::prepare(root));
  platform::Fd lock = hold_lock(quorb_lease::table::held_lock(root, entry.id));
  {
    auto guard = Guard::open(root);
    EXPECT_TRUE(guard);
    guard->table.leases.push_back(entry);
    guard->table.leases.push_back(lease_entry("other"));
    EXPECT_TRUE(guard->save());
  }
  return {root, quorb_lease::broker::Lease(std::move(entry), root, std::move(lock), clock)};
}

nlohmann::json receipt_of(const fs::path& root, const std::string& id) {
  return nlohmann::json::parse(test_support::read_text(root / "receipts" / (id + ".json")));
}

TEST(LeaseRelease, FinishRemovesTheEntryAndItsLockAndWritesAReceipt) {
  test_support::TempDir dir;
  platform::clock::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(4000)));
  auto held = take_lease(dir.path(), lease_entry("a"), clock);
  quorb_lease::usage::DiskUse disk;
  disk.slot = "/s/1";
  disk.allocated_bytes = 9;
  auto receipt = held.lease.finish(3, disk);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_TRUE(receipt->held_whole_run);
  EXPECT_FALSE(fs::exists(quorb_lease::table::held_lock(dir.path(), "a")));
  auto guard = Guard::open(dir.path());
  ASSERT_EQ(guard->table.leases.size(), 1u);
  EXPECT_EQ(guard->table.leases[0].id, "other");
  const std::string text = test_support::read_text(dir / "receipts" / "a.json");
  EXPECT_EQ(text.back(), '\n');
  const auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "id", "resource", "amount", "holder", "priority", "nested",
                                            "requested_at_ms", "acquired_at_ms", "released_at_ms", "wait_ms", "held_ms",
                                            "held_whole_run", "exit", "disk"}));
  EXPECT_EQ(json["wait_ms"], 500);
  EXPECT_EQ(json["held_ms"], 2500);
  EXPECT_EQ(json["disk"].dump(), R"({"slot":"/s/1","allocated_bytes":9})");
}

TEST(LeaseRelease, EdgeCasesOfTheRelease) {
  platform::clock::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(4000)));
  {  // the entry is gone from the table: saved unchanged, nothing removed, receipt written
    test_support::TempDir dir;
    auto held = take_lease(dir.path(), lease_entry("a"), clock);
    {
      auto guard = Guard::open(dir.path());
      guard->table.leases.erase(guard->table.leases.begin());
      ASSERT_TRUE(guard->save());
    }
    auto receipt = held.lease.finish();
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->held_whole_run);
    EXPECT_TRUE(fs::exists(quorb_lease::table::held_lock(dir.path(), "a")));
    EXPECT_EQ(receipt_of(dir.path(), "a")["held_whole_run"], false);
  }
  {  // the lock file was replaced by another of the same name: left alone
    test_support::TempDir dir;
    auto held = take_lease(dir.path(), lease_entry("a"), clock);
    const fs::path path = quorb_lease::table::held_lock(dir.path(), "a");
    fs::remove(path);
    dir.write("held/a.lock", "new");
    auto receipt = held.lease.finish();
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->held_whole_run);
    EXPECT_EQ(test_support::read_text(path), "new");
  }
  {  // nested: no table change, no receipt file
    test_support::TempDir dir;
    quorb_lease::broker::Lease lease(lease_entry("n"), dir.path(), platform::Fd(), clock);
    auto receipt = lease.finish();
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->nested);
    EXPECT_TRUE(receipt->held_whole_run);
    EXPECT_FALSE(fs::exists(dir / "receipts"));
  }
  {  // never granted: acquired at the release, held 0, waited the whole time
    test_support::TempDir dir;
    auto held = take_lease(dir.path(), lease_entry("w", quorb_lease::table::State::waiting), clock);
    auto receipt = held.lease.finish();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->acquired_at_ms, 4000u);
    EXPECT_EQ(receipt->held_ms, 0u);
    EXPECT_EQ(receipt->wait_ms, 3000u);
    EXPECT_FALSE(receipt->held_whole_run);
  }
  {  // dropped without finish: the receipt has neither exit nor disk
    test_support::TempDir dir;
    { auto held = take_lease(dir.path(), lease_entry("d"), clock); }
    const auto json = receipt_of(dir.path(), "d");
    EXPECT_FALSE(json.contains("exit"));
    EXPECT_FALSE(json.contains("disk"));
    EXPECT_FALSE(fs::exists(quorb_lease::table::held_lock(dir.path(), "d")));
  }
}

}  // namespace
