/*
 * Asks a `Guard` about tool calls against a real folder tree with symbolic links, and checks which
 * it refuses and with which text. A refusal is an optional: nullopt lets the call pass, and a text
 * gives the ground, be it a path outside, a change not permitted or a tool not listed.
 * `Guard::writes` confines writing alone, while `Guard::make` confines reading as well; further
 * builder calls add folders or limit the tools. The last tests cover the guard as a hook and the
 * path functions by themselves.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorb_sdk/worktree.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quorb_sdk::worktree::Guard;

const std::string outside(quorb_sdk::worktree::outside_text);
const std::string no_change(quorb_sdk::worktree::no_change_text);
const std::string no_tool(quorb_sdk::worktree::tool_text);

// A worktree with a link out of it, a link into it, a dangling link and an extra
// writable folder reached through a link.
class WorktreeGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. Both paths start from its
    // canonical form, so they can be compared exactly with folders the guard has resolved.
    root = fs::canonical(dir.path()) / "wt";
    elsewhere = fs::canonical(dir.path()) / "elsewhere";
    fs::create_directories(root / "src");
    fs::create_directories(elsewhere / "cache");
    fs::create_symlink(elsewhere, root / "out");
    fs::create_symlink(root / "src", elsewhere / "into");
    fs::create_symlink(root / "missing-target", root / "dangling");
    fs::create_symlink(elsewhere / "cache", dir.path() / "cache-link");
  }

  std::optional<std::string> refusal(const Guard& guard, const std::string& tool, const ordered_json& input) {
    auto found = guard.refusal(tool, input);
    if (!found) return std::nullopt;
    // Copied into a string so that the result compares directly with an optional string or one of
    // the texts above.
    return std::string(*found);
  }

  test_support::TempDir dir;
  fs::path root;
  fs::path elsewhere;
};

TEST_F(WorktreeGuard, WritesStayInside) {
  const Guard guard = Guard::writes(root);
  struct Case {
    std::string path;
    bool allowed;
  };
  // Relative paths start at the root. `src/../../wt/src/a` climbs to the root's parent and comes
  // back to `wt/src/a`, so it passes, while `out/x` looks inside by its text but lands in
  // `elsewhere`.
  const Case cases[] = {
      {"src/main.rs", true},
      {(root / "src/main.rs").string(), true},
      {"new/deeper/file.txt", true},  // not yet there, inside
      {"../other/x", false},
      {"~/notes.txt", false},
      {"out/x", false},                         // a link that leaves the worktree
      {(elsewhere / "into/x").string(), true},  // a link from outside that leads in
      {"dangling", false},                      // a dangling link cannot be canonicalised
      {"src/../../wt/src/a", true},
      {"/etc/passwd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(guard, "Write", {{"file_path", c.path}}),
              c.allowed ? std::nullopt : std::optional<std::string>(outside))
        << c.path;
  }
}

TEST_F(WorktreeGuard, HomeInsideTheWorktreeIsStillRefused) {
  const Guard guard = Guard::writes(root);
  // As a plain relative name `~` would lie below the root. It is refused for its meaning to a
  // shell, so the test needs no home folder set up.
  EXPECT_FALSE(guard.may_write("~/notes.txt"));
  EXPECT_FALSE(quorb_sdk::worktree::contains(root, "~"));
}

TEST_F(WorktreeGuard, ReadsByGuardKind) {
  struct Case {
    std::string tool;
    ordered_json input;
    bool confined_allows;
  };
  const Case cases[] = {
      {"Read", {{"file_path", "/etc/hosts"}}, false},
      {"Grep", {{"path", "/etc"}}, false},
      {"Read", {{"file_path", "src/x"}}, true},
      {"Glob", {{"pattern", "**/*.rs"}}, true},
      {"Glob", {{"pattern", "../../**"}}, false},
      {"Glob", {{"pattern", "/etc/*"}}, false},
      {"Read", {{"file_path", 7}, {"path", "/outside"}}, false},  // a non-string key is passed over
      {"Bash", {{"command", "cat /etc/hosts"}}, true},            // not a file tool
  };
  const Guard confined = Guard::make(root);
  const Guard writes = Guard::writes(root);
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(confined, c.tool, c.input),
              c.confined_allows ? std::nullopt : std::optional<std::string>(outside))
        << c.input.dump();
    // None of these calls declares a write, so the guard that confines only writing passes them
    // all, absolute paths included.
    EXPECT_EQ(refusal(writes, c.tool, c.input), std::nullopt) << c.input.dump();
  }
  const Guard with_docs = Guard::make(root).reading(elsewhere);
  EXPECT_EQ(refusal(with_docs, "Read", {{"file_path", (elsewhere / "cache/a").string()}}), std::nullopt);
  EXPECT_EQ(refusal(with_docs, "Read", {{"file_path", "relative/below"}}), std::nullopt);  // taken from the folder
  // The added folder opens to Read but not to Grep, which stays confined to the worktree.
  EXPECT_EQ(refusal(with_docs, "Grep", {{"path", (elsewhere / "cache").string()}}), outside);
}

TEST_F(WorktreeGuard, ChangePermissionAndDeclaredWrites) {
  Guard guard = Guard::writes(root);
  guard.may_change_files = false;
  // The path is inside the root, so the ground is the missing permission to change files, not the
  // place.
  EXPECT_EQ(refusal(guard, "Edit", {{"file_path", "src/a"}}), no_change);
  EXPECT_EQ(refusal(guard, "Read", {{"file_path", "src/a"}}), std::nullopt);
  // A tool that is no known file tool counts as writing once `written_paths` names a file; the
  // empty list below declares no write.
  EXPECT_EQ(refusal(guard, "acp_tool", {{"written_paths", {"src/a"}}}), no_change);
  EXPECT_EQ(refusal(guard, "acp_tool", {{"written_paths", ordered_json::array()}}), std::nullopt);

  const Guard writes = Guard::writes(root);
  // The number is passed over, and the check goes on to the last entry: one path outside refuses
  // the whole call, though `src/a` is fine.
  EXPECT_EQ(refusal(writes, "acp_tool", {{"written_paths", {"src/a", 3, "/etc/x"}}}), outside);
  EXPECT_EQ(refusal(writes, "acp_tool", {{"written_paths", "/etc/x"}}), std::nullopt);
}

TEST_F(WorktreeGuard, ToolListAndWritableFolders) {
  // A listed `mcp__quorb` also admits names that continue with `__`, such as `mcp__quorb__run`. A
  // bare prefix match would let `mcp__quorbx` in too.
  const Guard listed = Guard::writes(root).only_tools({"Read", "mcp__quorb"});
  for (const char* tool : {"Read", "mcp__quorb", "mcp__quorb__run"}) {
    EXPECT_EQ(refusal(listed, tool, {}), std::nullopt) << tool;
  }
  for (const char* tool : {"Edit", "mcp__quorbx"}) EXPECT_EQ(refusal(listed, tool, {}), no_tool) << tool;

  const Guard extra = Guard::writes(root).writing(dir.path() / "cache-link");
  // The folder is kept with its link resolved, so a file is accepted whether it is named through
  // `cache-link` or by its real path.
  EXPECT_EQ(extra.writable, std::vector<fs::path>{elsewhere / "cache"});
  EXPECT_TRUE(extra.may_write((elsewhere / "cache/new/file").string()));
  EXPECT_TRUE(extra.may_write((dir.path() / "cache-link/file").string()));  // through the link
  EXPECT_FALSE(extra.may_write((elsewhere / "other").string()));
  EXPECT_FALSE(extra.may_write("~/x"));
}

TEST_F(WorktreeGuard, HookDeniesWithTheRefusal) {
  quorb_sdk::registry::Hook hook = Guard::writes(root).hook();
  EXPECT_EQ(hook.name, "worktree");
  EXPECT_EQ(hook.failure_answer, quorb_sdk::outcome::Permission::deny(outside));
  auto call = [&](std::optional<std::string> tool, ordered_json input) {
    return (*hook.decide)(
        quorb_sdk::events::Call{std::move(tool), std::move(input), quorb_sdk::events::Event::PreToolUse, std::nullopt});
  };
  EXPECT_EQ(call("Write", {{"file_path", "/etc/x"}})->permission, quorb_sdk::outcome::Permission::deny(outside));
  // A write that passes leaves the permission unset: the hook only denies, and does not itself
  // grant the call.
  EXPECT_FALSE(call("Write", {{"file_path", "src/x"}})->permission);
  // Without a tool name there is no refusal to hand on, whatever the input holds.
  EXPECT_FALSE(call(std::nullopt, {{"file_path", "/etc/x"}})->permission);
}

TEST(WorktreePaths, LexicalAndLinkedResolution) {
  EXPECT_EQ(quorb_sdk::worktree::resolve("/w/t", "../x"), fs::path("/w/x"));
  EXPECT_EQ(quorb_sdk::worktree::resolve("/w/t", "/w/t/./a/../b"), fs::path("/w/t/b"));
  // Climbing above the top stops at `/`; the surplus `..` are dropped.
  EXPECT_EQ(quorb_sdk::worktree::resolve("/w", "../../.."), fs::path("/"));
  EXPECT_EQ(quorb_sdk::worktree::resolve("/w", "a//b/"), fs::path("/w/a/b"));
  EXPECT_TRUE(quorb_sdk::worktree::starts_with("/r/x", "/r/"));
  // The comparison goes by whole path components, so `/r2` is not below `/r` although its text
  // begins the same.
  EXPECT_FALSE(quorb_sdk::worktree::starts_with("/r2/x", "/r"));
  // Nothing here exists on disk, so no link can be followed and the joined path comes back as
  // written.
  EXPECT_EQ(quorb_sdk::worktree::resolved("/no/such/root", "a/b"), fs::path("/no/such/root/a/b"));
}

}  // namespace
