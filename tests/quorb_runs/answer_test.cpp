#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quorb/runs/runner.h"
#include "quorb/task/store.h"
#include "route_contract/digest.h"
#include "support/chat_side.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/task_submit.h"
#include "support/temp_dir.h"

namespace quorb_answer_test {

namespace local = quorb::task::local;
using Provider = pellumbrix_loop::capacity::Provider;

struct AnswerFixture : ::testing::Test {
  test_support::TempDir dir;
  std::filesystem::path store = dir / "store";
  test_support::EnvGuard env{"HOME", dir.path().c_str()};
  local::Local runner = [this] {
    env.set("VELQUARINE_SETTINGS", (dir / "none.json").c_str());
    auto r = local::Local::here(store);
    r.clock = [] { return std::uint64_t{1'800'000'000}; };
    r.identify = [](Provider) { return std::optional<std::string>{}; };
    r.probe = [](Provider) -> pellumbrix_loop::capacity::Connection { return pellumbrix_loop::capacity::Connected{}; };
    r.opencode_model = [] { return std::optional<std::string>{}; };
    r.codex_api_key_only = [] { return false; };
    r.controller = test_support::fake_program(dir.path(), "pellumbrix",
                                              "printf '%s\\n' \"$@\" > \"$0.args\"\necho '{\"grant_digest\":\"g\"}'\n");
    return r;
  }();

  void submit() {
    quorb::task::Command command = test_support::submit_command("t1", {.workspace = (dir / "work").string()});
    ASSERT_TRUE(local::Local::apply(store, command));
  }
  void read_only_record() {
    test_support::ChatSide(store, "t1").create_record((dir / "work").string());
    auto rec = *local::record(store, "t1");
    rec.shape.read_only = true;
    ASSERT_TRUE(local::save(store, rec));
  }
};

TEST_F(AnswerFixture, RefusesWhatCannotTakeATurn) {
  EXPECT_EQ(runner.answer_session("t1", " \n ", std::nullopt).error().message(),
            "Write a message of at most 32 KiB to continue.");
  EXPECT_EQ(runner.answer_session("t1", std::string(32'769, 'm'), std::nullopt).error().message(),
            "Write a message of at most 32 KiB to continue.");
  EXPECT_EQ(runner.answer_session("t1", std::string(32'768, 'm'), std::nullopt).error().message(),
            "This task was not started on this computer from a chat.");
  std::filesystem::create_directories(dir / "work");
  submit();
  read_only_record();
  EXPECT_EQ(runner.answer_session("t1", "go on", std::nullopt).error().message(),
            "Quorb is still working on this task; wait for it to finish.");
}

// What a chat or the issue flow tells apart when a turn cannot start or a stop
// has nothing to stop, step by step through one task's life.
TEST_F(AnswerFixture, FailuresHaveTheKindsCallersTellApart) {
  using Kind = quorb::runs::ErrorKind;
  EXPECT_EQ(runner.answer_session("t1", " ", std::nullopt).error().kind(), Kind::Invalid);
  EXPECT_EQ(runner.answer_session("t1", "go on", std::nullopt).error().kind(), Kind::NotFound);
  std::filesystem::create_directories(dir / "work");
  submit();
  read_only_record();
  EXPECT_EQ(local::Local::cancel(store, "t2", "why").error().kind(), Kind::NotFound);
  EXPECT_EQ(runner.answer_session("t1", "go on", std::nullopt).error().kind(), Kind::Busy);
  ASSERT_TRUE(runner.stop("t1"));
  EXPECT_EQ(runner.stop("t1").error().kind(), Kind::NotRunning);
  auto rec = *local::record(store, "t1");
  rec.archived = quorb::task::retire::Archived{"abc", "quorb/t1", 7};
  ASSERT_TRUE(local::save(store, rec));
  runner.retire_restore = nullptr;
  EXPECT_EQ(runner.answer_session("t1", "go on", std::nullopt).error().kind(), Kind::Unavailable);
}

TEST_F(AnswerFixture, AContinueOfAStoppedTaskLaunchesATurn) {
  std::filesystem::create_directories(dir / "work");
  submit();
  read_only_record();
  ASSERT_TRUE(runner.stop("t1"));
  // The worktree was retired: a runner without a restore refuses to go on.
  auto rec = *local::record(store, "t1");
  rec.archived = quorb::task::retire::Archived{"abc", "quorb/t1", 7};
  ASSERT_TRUE(local::save(store, rec));
  runner.retire_restore = nullptr;
  EXPECT_EQ(runner.answer_session("t1", "go on", std::nullopt).error().message(),
            "This task's worktree was retired, and this build cannot restore it.");
  int locked = 0;
  runner.retire_lock = [&](const std::filesystem::path&,
                           std::string_view) -> std::expected<local::Local::RetireHold, quorb::runs::Error> {
    ++locked;
    return local::Local::RetireHold();
  };
  std::vector<std::string> restored;
  runner.retire_restore = [&](const std::filesystem::path&,
                              local::Record& r) -> std::expected<void, quorb::runs::Error> {
    if (r.archived) restored.push_back(r.archived->commit);
    r.archived.reset();
    return {};
  };
  auto answered = runner.answer_session("t1", "  try the other button  ", std::nullopt);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(restored, std::vector<std::string>{"abc"});
  EXPECT_FALSE(local::record(store, "t1")->archived);
  ASSERT_EQ(answered->turns.size(), 1u);
  EXPECT_EQ(answered->turns[0].provider, "codex");
  auto task = quorb::task::Store::open(store)->show("t1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->effective_prompt(), "try the other button");
  EXPECT_TRUE(
      std::filesystem::exists(store / "local/grants" / quorb::task::autostart::grant_file_name("t1", task->revision)));
}

TEST_F(AnswerFixture, ARetiredWorktreeIsOfferedByItsRestoreText) {
  std::filesystem::create_directories(dir / "work");
  submit();
  read_only_record();
  ASSERT_TRUE(runner.stop("t1"));
  auto rec = *local::record(store, "t1");
  rec.archived = quorb::task::retire::Archived{"abc", "quorb/t1", 7};
  ASSERT_TRUE(local::save(store, rec));
  // The worktree still there: its folder identity is the target.
  auto kept = runner.session_options("t1");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(kept->target.starts_with("restore:"));
  EXPECT_FALSE(kept->resume);

  std::filesystem::remove(dir / "work");
  auto offer = runner.session_options("t1");
  ASSERT_TRUE(offer) << offer.error().message();
  const auto entry = nlohmann::ordered_json::parse(R"({"commit":"abc","branch":"quorb/t1","removed_at":7})");
  EXPECT_EQ(offer->target,
            "restore:" + route_contract::digest::Digest::of_bytes(route_contract::digest::canonical(entry)).text());
}

}  // namespace quorb_answer_test
