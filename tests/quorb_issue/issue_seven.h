#pragma once
// The chat side's start of one issue flow in a test's store: issue #7 of o/r, "Fix it",
// as task `task` (t1) in `worktree`, with the flow record working and GitHub's answers the flow
// asks for (comments and closing pass, a pull request opens as #9, the project board is
// out of reach).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quorb/issue/run.h"
#include "support/chat_side.h"
#include "support/fake_gh.h"

namespace quorb_issue_tests {

inline void start_issue_seven(const std::filesystem::path& store, const std::filesystem::path& worktree,
                              test_support::FakeGh& gh, const std::string& task = "t1") {
  gh.on_prefix({"issue", "comment"}, {})
      .on_prefix({"issue", "close"}, {})
      .on_prefix({"pr", "create"}, {"https://github.com/o/r/pull/9\n"})
      .on_prefix({"api"}, {"", "the board is out of reach", 1});
  test_support::ChatSide(store, task).create_record(worktree.string());
  quorb::task::issue_run::Flow flow;
  flow.task = task;
  flow.link = {.repository = "o/r",
               .number = 7,
               .url = "https://github.com/o/r/issues/7",
               .title = "Fix it",
               .outcome = "working"};
  flow.stage = quorb::task::issue_run::Stage{quorb::task::issue_run::Stage::FindingFiles{}};
  EXPECT_TRUE(quorb::task::issue_run::save(store, flow));
}

}  // namespace quorb_issue_tests
