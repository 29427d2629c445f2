// Review snapshots and bounded diffs of a live worktree.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "fixture.h"
#include "platform/process.h"
#include "quorb/land/review.h"
#include "quorb/task/local.h"
#include "support/fake_program.h"

namespace quorb_review_test {

namespace review = quorb::task::review;
using quorb_land_tests::Repositories;

// Unwraps a diff that should have come back uncut. An error or a cut records a failure and gives
// "", because EXPECT, unlike ASSERT, lets a helper that returns a value carry on. The error
// message is streamed only when the check fails, so error() is not called on a diff that holds a
// value.
std::string whole_text(const std::expected<review::Diff, quorb::land::Error>& diff) {
  EXPECT_TRUE(diff) << diff.error().message();
  if (!diff) return "";
  const auto* whole = std::get_if<review::Whole>(&*diff);
  EXPECT_NE(whole, nullptr);
  return whole != nullptr ? whole->text : "";
}

TEST(Review, HeadSnapshotsTheWorktreeWithoutTouchingIt) {
  Repositories repos;
  const std::string base = repos.git(repos.work, {"rev-parse", "HEAD"});
  std::ofstream(repos.work / "new.txt") << "brand new\n";
  std::ofstream(repos.work / "README.md", std::ios::trunc) << "# changed\n";
  repos.git(repos.work, {"add", "README.md"});
  // Appended after the git add above, so the worktree holds an untracked, a staged and an unstaged
  // change at once.
  std::ofstream(repos.work / "c/src/lib.rs", std::ios::app) << "// unstaged\n";
  const std::string status_before = repos.git(repos.work, {"status", "--porcelain"});
  // Read after git status, which may itself refresh the file times stored in the index. Read
  // earlier, the bytes could differ without head() having written anything.
  const std::string index_before = test_support::read_text(repos.work / ".git/index");

  auto head = review::head(repos.work);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->commit, base);
  EXPECT_EQ(head->tree.size(), 40u);
  // new.txt was never added, so finding it in the tree shows that the snapshot takes in untracked
  // files too.
  EXPECT_EQ(repos.git(repos.work, {"show", head->tree + ":new.txt"}), "brand new");
  EXPECT_EQ(repos.git(repos.work, {"status", "--porcelain"}), status_before);
  EXPECT_EQ(test_support::read_text(repos.work / ".git/index"), index_before);
  // No temporary index is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(fmt::format("velquarine-review-{}-", ::getpid())));

  // With no second revision, patch compares base with the live worktree, untracked files included.
  const std::string patch = review::patch(repos.work, base);
  EXPECT_NE(patch.find("diff --git a/new.txt b/new.txt\nnew file mode 100644"), std::string::npos) << patch;
  EXPECT_NE(patch.find("+# changed"), std::string::npos);
  EXPECT_NE(patch.find("+// unstaged"), std::string::npos);
  EXPECT_EQ(review::patch(repos.work, base, base), "");
}

TEST(Review, AnEmptyRepositoryHasNoHead) {
  test_support::TempDir dir;
  test_support::EnvGuard env("GIT_CONFIG_GLOBAL", "/dev/null");
  ASSERT_TRUE(quorb::task::local::git_out(dir.path(), {"init", "-q"}));
  auto head = review::head(dir.path());
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().message().starts_with("Git cannot read the worktree's HEAD: ")) << head.error().message();
  EXPECT_EQ(head.error().kind(), quorb::land::ErrorKind::Refused);
  // patch has no error channel: a failure comes back as "", the same as two equal revisions.
  EXPECT_EQ(review::patch(dir.path(), "HEAD"), "");

  // A git that cannot start is told apart from one that refused.
  quorb::task::local::use_git_program(dir.path() / "no-git");
  auto unstarted = review::head(dir.path());
  // The chosen git program outlives this call, so it is reset before the assertions: a failing
  // ASSERT leaves the test at once, and later tests would still run without git.
  quorb::task::local::use_git_program(std::nullopt);
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().message(), "Git cannot read the worktree's HEAD: cannot run git");
  EXPECT_EQ(unstarted.error().kind(), quorb::land::ErrorKind::Unavailable);
}

TEST(Review, BoundsCutAtLineBoundaries) {
  Repositories repos;
  const std::string base = repos.git(repos.work, {"rev-parse", "HEAD"});
  repos.commit(repos.work, {{"README.md", "# one\ntwo\nthree\n"}}, "More");
  const std::string full = whole_text(review::bounded_diff(repos.work, base, "HEAD", 1 << 20));
  // The sizes worked out below rely on the diff ending with this line.
  ASSERT_TRUE(full.ends_with("+three\n")) << full;

  // Exactly the bound, ending with a line feed: whole.
  EXPECT_EQ(whole_text(review::bounded_diff(repos.work, base, "HEAD", full.size())), full);
  // One byte less: cut after the last line feed within the bound.
  auto cut = review::bounded_diff(repos.work, base, "HEAD", full.size() - 1);
  ASSERT_TRUE(cut);
  const auto* part = std::get_if<review::Cut>(&*cut);
  ASSERT_NE(part, nullptr);
  // The bound loses only the final line feed, but "+three" is then unfinished and goes too. All 7
  // bytes of "+three\n" drop out: a diff of 200 bytes with a bound of 199 keeps 193.
  const std::string expected = full.substr(0, full.size() - std::string("+three\n").size());
  EXPECT_EQ(part->text, expected);
  EXPECT_EQ(part->length, expected.size());
  EXPECT_TRUE(part->finished);
  // total counts the whole diff, while length counts only the text kept.
  EXPECT_EQ(part->total, full.size());
  // A first line longer than the bound leaves nothing.
  auto tiny = review::bounded_diff(repos.work, base, "HEAD", 5);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(std::get<review::Cut>(*tiny).text, "");

  auto bad = review::bounded_diff(repos.work, base, "no-such-revision", 100);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Git could not write the diff: fatal: ")) << bad.error().message();
  EXPECT_EQ(review::patch(repos.work, base, "no-such-revision"), "");
}

TEST(Review, AGitThatWritesTooMuchIsKilled) {
  test_support::TempDir dir;
  // A diff of 64 MiB of lines, and more than a screenful of complaints.
  const auto git = test_support::fake_program(
      dir / "bin", "git", "yes 'x' | head -c 100000 >&2 &\nyes '+a line of a long diff' | head -c 67108864\nwait\n");
  quorb::task::local::use_git_program(git);
  auto diff = review::bounded_diff(dir.path(), "a", "b", 1000);
  quorb::task::local::use_git_program(std::nullopt);
  ASSERT_TRUE(diff) << diff.error().message();
  const auto* cut = std::get_if<review::Cut>(&*diff);
  ASSERT_NE(cut, nullptr);
  EXPECT_FALSE(cut->finished);
  // Reading stops some way past the limit, not exactly on it, so total is checked against a range
  // well below the 64 MiB on offer.
  EXPECT_GT(cut->total, review::read_limit);
  EXPECT_LT(cut->total, review::read_limit + 4 * 1024 * 1024);
  // Each line is 23 bytes with its line feed, so 43 lines (989 bytes) fit within 1000 and a 44th
  // would not.
  EXPECT_LE(cut->text.size(), 1000u);
  EXPECT_TRUE(cut->text.ends_with("+a line of a long diff\n"));
}

TEST(Review, TheErrorCollectorKeepsTheHeadOfALongStream) {
  auto pipe = platform::process::make_pipe();
  ASSERT_TRUE(pipe);
  // The 100,000 bytes exceed a pipe's usual capacity, so writing them before anyone reads could
  // block for good. The thread's closure owns the write end, which closes when the thread finishes
  // and lets the reader see the end of the stream.
  std::jthread writer([fd = std::move(pipe->second)]() mutable {
    const std::string chunk(1000, 'e');
    for (int i = 0; i < 100; ++i) (void)platform::process::write_all(fd.get(), chunk);
  });
  const std::string kept = review::collect_errors(std::move(pipe->first));
  // Reads from a pipe vary in size, so the kept length is checked as a range.
  EXPECT_GE(kept.size(), 4096u);
  EXPECT_LE(kept.size(), 8191u);
  EXPECT_EQ(kept, std::string(kept.size(), 'e'));
}

}  // namespace quorb_review_test
