// Two processes on one store: locks that really belong to another process, and
// commands applied by two processes at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quorb/fixtures.h"
#include "quorb/store_support.h"
#include "quorb/task/files.h"
#include "quorb/task/layout.h"
#include "quorb/task/owner/owner.h"
#include "quorb/task/store.h"
#include "support/temp_dir.h"

namespace quorb_store_processes_test {
namespace {

namespace fs = std::filesystem;
namespace qt = quorb::task;
namespace qo = quorb::task::owner;
namespace fx = quorb::task::fixtures;
namespace ss = quorb::task::store_support;
using qt::Error;
using qt::Store;
using test_support::TempDir;

TEST(StoreProcesses, LocksHeldByAnotherProcess) {
  TempDir dir;
  auto clock = std::make_shared<platform::clock::ManualClock>();
  auto store = Store::open(dir.path(), ss::seams_with(nullptr, clock)).value();
  ASSERT_TRUE(store.apply(ss::submit_bytes("t1", "submit-1")));

  {
    ss::Peer holder({"hold", (dir / "tasks.lock").string()});
    ASSERT_EQ(holder.line(), "held");
    auto busy = Store::open(dir.path(), ss::seams_with(nullptr, clock));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), Error::Kind::Busy);
    // An open handle keeps the store lock file open but not locked: reading goes on.
    EXPECT_TRUE(store.show("t1"));
    EXPECT_EQ(holder.finish(), 0);
  }
  {
    ss::Peer holder({"hold", (dir / "task" / "t1.lock").string()});
    ASSERT_EQ(holder.line(), "held");
    EXPECT_EQ(store.apply(ss::cancel_bytes("t1", "cancel-1", 1)).error().kind(), Error::Kind::Busy);
    EXPECT_EQ(holder.finish(), 0);
  }
  {
    ss::Peer owner({"owner", dir.path().string(), "t1"});
    ASSERT_EQ(owner.line(), "held");
    EXPECT_EQ(qo::Owner::acquire(store, "t1").error().kind(), Error::Kind::Busy);
    EXPECT_EQ(owner.finish(), 0);
  }
  EXPECT_TRUE(qo::Owner::acquire(store, "t1")) << "free once the holder has exited";
}

TEST(StoreProcesses, ALockIsTakenAsSoonAsItsHolderExits) {
  TempDir dir;
  ss::Peer holder({"hold", (dir / "tasks.lock").string()});
  ASSERT_EQ(holder.line(), "held");
  auto fd = qt::open_lock(dir / "tasks.lock").value();
  ss::ActingClock clock;
  clock.on_sleep = [&](std::size_t n) {
    if (n == 5) EXPECT_EQ(holder.finish(), 0);
  };
  ASSERT_TRUE(qt::take_lock(fd.get(), std::chrono::seconds(1), clock));
  EXPECT_EQ(clock.sleeps(), 5u);
}

// Writes each command to a file of its own; the paths.
std::vector<std::string> command_files(const TempDir& dir, const std::string& prefix,
                                       const std::vector<std::string>& commands) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    paths.push_back(dir.write(prefix + "-" + std::to_string(i) + ".json", commands[i]).string());
  }
  return paths;
}

std::vector<qt::Receipt> receipts_of(const std::vector<std::string>& lines) {
  std::vector<qt::Receipt> out;
  for (const auto& line : lines) {
    auto receipt = qt::Receipt::from_json(fx::parse(line));
    EXPECT_TRUE(receipt) << line;
    if (receipt) out.push_back(*receipt);
  }
  return out;
}

// Two processes apply commands at once: to tasks of their own, and corrections of
// one shared task. Every receipt is returned once, the sequences of each task rise
// without repeats, and the identity log holds each accepted command exactly once.
TEST(StoreProcesses, TwoProcessesApplyingAtOnce) {
  TempDir dir;
  const fs::path root = dir / "store";
  auto store = Store::open(root).value();
  ASSERT_TRUE(store.apply(ss::submit_bytes("shared", "submit-shared")));

  constexpr int per_peer = 12;
  std::vector<std::unique_ptr<ss::Peer>> peers;
  for (const std::string name : {"a", "b"}) {
    std::vector<std::string> commands = {ss::submit_bytes("own-" + name, "submit-" + name)};
    for (int i = 0; i < per_peer; ++i) {
      commands.push_back(
          ss::correct_bytes("own-" + name, "fix-" + name + "-" + std::to_string(i), static_cast<std::uint64_t>(i) + 1));
    }
    std::vector<std::string> args = {"apply", root.string()};
    for (auto& path : command_files(dir, name, commands)) args.push_back(std::move(path));
    peers.push_back(std::make_unique<ss::Peer>(args));
    peers.push_back(std::make_unique<ss::Peer>(
        std::vector<std::string>{"correct", root.string(), "shared", "shared-" + name, std::to_string(per_peer)}));
  }
  std::vector<qt::Receipt> receipts;
  for (auto& peer : peers) {
    int code = -1;
    const auto lines = peer->lines_until_end(code);
    EXPECT_EQ(code, 0);
    for (auto& receipt : receipts_of(lines)) receipts.push_back(std::move(receipt));
  }
  ASSERT_EQ(receipts.size(), 4u * per_peer + 2);

  std::set<std::string> ids;
  std::map<std::string, std::vector<std::uint64_t>> sequences;
  for (const auto& receipt : receipts) {
    EXPECT_TRUE(ids.insert(receipt.command_id).second) << receipt.command_id;
    sequences[receipt.task_id].push_back(receipt.sequence);
  }
  for (auto& [task, numbers] : sequences) {
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << task;
  }

  auto identities = qt::read_identities(store.root()).value();
  EXPECT_EQ(identities.complete_length, fs::file_size(store.root() / "identities.log")) << "whole lines only";
  std::set<std::string> logged;
  for (const auto& identity : identities.identities) {
    EXPECT_TRUE(logged.insert(identity.command_id).second) << identity.command_id;
  }
  ids.insert("submit-shared");
  // A correction refused for a stale revision never reached the log.
  EXPECT_EQ(logged, ids);

  auto tasks = store.list().value();
  ASSERT_EQ(tasks.size(), 3u);
  for (const auto& task : tasks) {
    const std::size_t expected = task.task_id == "shared" ? 2 * per_peer : per_peer;
    EXPECT_EQ(task.corrections.size(), expected) << task.task_id;
    EXPECT_EQ(task.revision, expected + 1) << task.task_id;
  }
}

// The correction the peer's "correct" mode sends as its attempt `attempt`.
std::string peer_correction(const std::string& task_id, const std::string& prefix, int attempt,
                            std::uint64_t revision) {
  qt::Command command;
  command.command_id = prefix + "-" + std::to_string(attempt);
  command.task_id = task_id;
  command.expected_revision = revision;
  command.action.value = qt::Action::Correct{"Try again from " + prefix + ".", "another view"};
  return command.compact().value();
}

// A writer killed wherever its work has reached (between commands, inside one,
// halfway through a line of the identity log or a task file): the store opens,
// the task reads whole with every correction the writer reported, and the command
// it was sending is finished by sending the same bytes again.
TEST(StoreProcesses, AWriterKilledMidWorkLeavesAStoreThatReadsWhole) {
  TempDir dir;
  const fs::path root = dir / "store";
  ASSERT_TRUE(Store::open(root).value().apply(ss::submit_bytes("shared", "submit-shared")));
  std::uint64_t revision = 1;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string prefix = "killed-" + std::to_string(round);
    ss::Peer writer({"correct", root.string(), "shared", prefix, "40"});
    // Once it has reported `round + 1` corrections, kill it at once, once its next
    // identity line is in the log, or while its next task file is being written
    // (the looks are bounded: a missed moment only moves the kill).
    std::vector<std::string> lines;
    for (int i = 0; i <= round; ++i) lines.push_back(writer.line());
    const fs::path log = root / "identities.log";
    const auto logged = fs::file_size(log);
    std::error_code error;
    for (int look = 0; look < 1'000'000; ++look) {
      if (round % 3 == 0) break;
      if (round % 3 == 1 && fs::file_size(log, error) > logged) break;
      if (round % 3 == 2 && fs::exists(root / "task" / ".shared.json.tmp", error)) break;
    }
    for (auto& line : writer.kill()) lines.push_back(std::move(line));
    const auto receipts = receipts_of(lines);
    ASSERT_EQ(receipts.size(), lines.size());
    const int seen = static_cast<int>(receipts.size());

    auto store = Store::open(root);
    ASSERT_TRUE(store) << store.error().message();
    auto task = store->show("shared");
    ASSERT_TRUE(task) << task.error().message();
    const std::uint64_t reported = revision + static_cast<std::uint64_t>(seen);
    EXPECT_TRUE(task->revision == reported || task->revision == reported + 1) << task->revision;
    EXPECT_TRUE(qt::read_identities(store->root())) << "whole lines, and at most a cut one at the end";

    auto finished = store->apply(peer_correction("shared", prefix, seen, reported));
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(finished->command_id, prefix + "-" + std::to_string(seen));
    revision = reported + 1;
    EXPECT_EQ(store->show("shared")->revision, revision);
  }
  auto identities = qt::read_identities(dir / "store").value();
  EXPECT_EQ(identities.identities.size(), revision) << "one line per accepted command, the submit among them";
  EXPECT_EQ(identities.complete_length, fs::file_size(dir / "store" / "identities.log"));
}

}  // namespace
}  // namespace quorb_store_processes_test
