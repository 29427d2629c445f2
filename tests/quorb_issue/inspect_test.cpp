// Reading a change out of git and the formatter's report.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "quorb/issue/gate.h"
#include "quorb/issue/run.h"
#include "support/env.h"

namespace quorb_issue_inspect_test {
namespace {

namespace issue_run = quorb::task::issue_run;

// Checks how a change is read from git's output, how the formatter's report is split between that
// change and the rest of the tree, and what the gate says about both. The parsing tests feed fixed
// strings through the reading functions, so their odd input needs no repository. The commit,
// staging and gate tests build a real one through the shared `Repositories` fixture. Formatter
// runs are replaced by callbacks that return a prepared process result.
TEST(ChangedBy, ReadsCountsAndStatusesByPath) {
  const std::string name_status = "A\tnew.bin\r\nM\tsrc/lib.rs\nR100\told.rs\tmoved.rs\nD\tgone.rs\nM\ttab\there\n";
  // The counts cover the awkward forms: `-` for a binary file gives no count, `+3` reads as 3, and
  // the row with two fields is dropped. The 20-digit number does not fit in 64 bits, so only that
  // count is missing while the 1 beside it is kept. `unknown.rs` has no status row and falls back
  // to `modified`.
  const std::string numstat = "-\t-\tnew.bin\n+3\t1\tsrc/lib.rs\n0\t0\tmoved.rs\n0\t4\tgone.rs\n1\t1\ttab\there\n"
                              "2\tonly-two-fields\n99999999999999999999\t1\tunknown.rs\n";
  const auto changes = issue_run::read_changes(name_status, numstat);
  struct Expect {
    const char* path;
    const char* status;
    std::optional<std::uint64_t> added;
    std::optional<std::uint64_t> removed;
  };
  const Expect expected[] = {
      {"new.bin", "added", std::nullopt, std::nullopt},
      {"src/lib.rs", "modified", 3, 1},
      {"moved.rs", "renamed", 0, 0},
      {"gone.rs", "deleted", 0, 4},
      {"tab\there", "modified", 1, 1},
      {"unknown.rs", "modified", std::nullopt, 1},
  };
  // Stops here on a mismatch, because the loop indexes `expected` by the size of `changes`.
  ASSERT_EQ(changes.size(), std::size(expected));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].path, expected[i].path);
    EXPECT_EQ(changes[i].status, expected[i].status) << expected[i].path;
    EXPECT_EQ(changes[i].added, expected[i].added) << expected[i].path;
    EXPECT_EQ(changes[i].removed, expected[i].removed) << expected[i].path;
    EXPECT_FALSE(changes[i].patch);
  }
}

TEST(ChangedBy, ReadsARealCommitWithItsPatchAndTheStagedPaths) {
  quorb_land_tests::Repositories repos;
  repos.commit(repos.work, {{"README.md", "# fixture\nmore\n"}, {"notes.md", "new\n"}}, "Change");
  const auto changes = issue_run::changed_by(repos.work, "HEAD~1", "HEAD");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].path, "README.md");
  EXPECT_EQ(changes[0].status, "modified");
  EXPECT_EQ(changes[1].path, "notes.md");
  EXPECT_EQ(changes[1].status, "added");
  // Must be an assertion that ends the test, since the next line dereferences the optional patch.
  ASSERT_TRUE(changes[1].patch);
  EXPECT_NE(changes[1].patch->find("+new"), std::string::npos);
  // A revision git cannot resolve gives an empty list, so a caller cannot tell it from a range
  // without changes.
  EXPECT_TRUE(issue_run::changed_by(repos.work, "no-such", "HEAD").empty());

  EXPECT_TRUE(issue_run::staged_paths(repos.work).empty());
  // The temporary stream closes at the end of the statement, so the bytes are on disk before `git
  // add`. The space in the name checks that a path is not split or quoted.
  std::ofstream(repos.work / "a b.md") << "x\n";
  std::ofstream(repos.work / "c/src/lib.rs", std::ios::app) << "// more\n";
  repos.git(repos.work, {"add", "-A"});
  EXPECT_EQ(issue_run::staged_paths(repos.work), (std::vector<std::string>{"a b.md", "c/src/lib.rs"}));
  EXPECT_TRUE(issue_run::staged_paths(repos.dir / "nowhere").empty());
}

TEST(FmtDrift, KeepsTheChangesBlocksAndCountsTheOthers) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> paths;
    std::string text;
    std::uint64_t outside;
  };
  const std::string lib_block = "Diff in /home/u/r/src/lib.rs:3:\n- a\n+ b\n";
  // A block belongs to the change when its path ends in a changed path at a directory boundary:
  // `/home/u/r/src/lib.rs` matches `src/lib.rs`, but `/r/xsrc/lib.rs` does not. Kept text loses
  // its carriage returns but keeps its backslashes. `outside` counts files, not blocks, so the
  // same foreign block twice still gives 1.
  const Case cases[] = {
      {"an absolute path with a line number", "lead line\n" + lib_block, {"src/lib.rs"}, lib_block, 0},
      {"the same block outside the change", lib_block, {"src/main.rs"}, "", 1},
      {"two blocks of one outside file count once", lib_block + lib_block, {"src/main.rs"}, "", 1},
      {"a drive letter and backslashes",
       "Diff in C:\\r\\src\\lib.rs:12:\r\n- x\r\n",
       {"src/lib.rs"},
       "Diff in C:\\r\\src\\lib.rs:12:\n- x\n",
       0},
      {"a suffix that is not a path part", "Diff in /r/xsrc/lib.rs:1:\n- y\n", {"src/lib.rs"}, "", 1},
      {"lines before any block", "warning: something\n- stray\n", {"src/lib.rs"}, "", 0},
      {"a block, then another file's", lib_block + "Diff in /r/other.rs:1:\n- z\n", {"src/lib.rs"}, lib_block, 1},
  };
  for (const Case& c : cases) {
    const auto drift = issue_run::fmt_drift_in_change(c.output, c.paths);
    EXPECT_EQ(drift.text, c.text) << c.name;
    EXPECT_EQ(drift.outside, c.outside) << c.name;
  }
}

// Stands in for a formatter process that started and exited by itself with `code`, leaving `out`
// as its captured output.
supervise::Ended fmt_ended(int code, std::string out) {
  supervise::Ended ended;
  ended.spawned = true;
  ended.ending = supervise::Ending::exited(code);
  ended.out.text = std::move(out);
  return ended;
}

TEST(FmtReport, SaysWhatTheFormatterFoundForTheChange) {
  const std::vector<std::string> paths{"a/src/lib.rs"};
  // Only untouched files are unformatted: no problem, the clause counts them.
  auto report = issue_run::fmt_report({"a", "b"}, paths, [](const std::string& package) {
    // Exit code 1 alone is not a problem: both blocks from `a` name files outside `paths`, so they
    // only add 2 to the count.
    return package == "a" ? fmt_ended(1, "Diff in /r/x.rs:1:\n-\nDiff in /r/y.rs:2:\n-\n") : fmt_ended(0, "");
  });
  EXPECT_TRUE(report.problems.empty());
  EXPECT_EQ(report.sentence,
            "`cargo fmt --check` ran on `a`, `b`: formatted; 2 unformatted files the change does not touch were left "
            "as the base branch has them.");
  report = issue_run::fmt_report({"a"}, paths,
                                 [](const std::string&) { return fmt_ended(1, "Diff in /r/x.rs:1:\n-\n"); });
  EXPECT_EQ(report.sentence,
            "`cargo fmt --check` ran on `a`: formatted; 1 unformatted file the change does not touch was left as the "
            "base branch has it.");

  // A touched file with a long report: cut at 3,000 bytes.
  const std::string block = "Diff in /r/a/src/lib.rs:1:\n" + std::string(5000, 'x') + "\n";
  // The block is 5,028 bytes: a 27-byte header line, 5,000 `x` and a newline. The cut keeps the
  // header and 2,973 `x`, and the ellipsis comes on top of the 3,000 bytes.
  report = issue_run::fmt_report({"a"}, paths, [&](const std::string&) { return fmt_ended(1, block); });
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0], "`cargo fmt -p a -- --check` finds unformatted code: " + block.substr(0, 3000) + "…");
  EXPECT_EQ(report.sentence, "`cargo fmt --check` ran on `a`: unformatted code.");

  // A formatter that cannot be started is reported as a problem, with the callback's error text
  // passed on.
  report = issue_run::fmt_report({"a"}, paths, [](const std::string&) -> std::expected<supervise::Ended, std::string> {
    return std::unexpected(std::string("cargo is not on PATH"));
  });
  EXPECT_EQ(report.problems, std::vector<std::string>{"cargo fmt could not run: cargo is not on PATH"});
  EXPECT_EQ(report.sentence, "`cargo fmt --check` ran on `a`: unformatted code.");
}

TEST(Gate, AChangeWithoutRustPackagesRunsOnlyTheDiffChecks) {
  quorb_land_tests::Repositories repos;
  test_support::EnvGuard home("HOME", repos.dir.path().c_str());
  std::ofstream(repos.work / "notes.md") << "Plain notes.\n";
  issue_run::Gate gate(std::nullopt, nullptr);
  issue_run::Policy policy;
  // Both Rust checks are switched on, so a missing `cargo fmt` sentence below comes from the
  // change touching only `notes.md`, not from the policy.
  policy.fmt = true;
  policy.clippy = true;
  const auto checked = gate.check(repos.work, policy);
  // `front()` is evaluated only when the expectation fails, so it is never called on an empty
  // list.
  EXPECT_TRUE(checked.problems.empty()) << checked.problems.front();
  ASSERT_FALSE(checked.ran.empty());
  EXPECT_EQ(checked.ran.back(),
            "The diff checks ran: style, figures with no source, broken links, code that depends on what changed, "
            "and plain wording.");
  for (const auto& sentence : checked.ran) EXPECT_FALSE(sentence.starts_with("`cargo fmt")) << sentence;

  // A missing directory gives exactly one problem, so it cannot pass for a change that was
  // checked.
  EXPECT_EQ(gate.check(repos.dir / "nowhere", policy).problems,
            std::vector<std::string>{"cannot find the checks' Git directory"});
}

}  // namespace
}  // namespace quorb_issue_inspect_test
