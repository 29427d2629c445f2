/*
 * Checks which home folder is chosen from the environment, how paths in it are shortened to "~",
 * and how the login shell's Sight treats PATH and its cache folders. Tests that depend on the
 * environment set it for this process through an EnvGuard before they call the code under test.
 * What the user database says is read at run time by account_home, so the expected values fit
 * whichever account runs the tests.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "platform/process.h"
#include "platform/program_search.h"
#include "support/env.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"
#include "user_home/login_shell.h"
#include "user_home/user_home.h"

namespace {

using test_support::EnvGuard;

// The home that the user database gives for the real user id, or nothing when there is no entry or
// its folder is empty.
std::optional<std::string> account_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') return std::nullopt;
  return std::string(pw->pw_dir);
}

TEST(UserHome, HomeSetIsUsedEverywhere) {
  EnvGuard env;
  env.set("HOME", "/tmp/somebody");
  EXPECT_EQ(user_home::home_dir(), std::filesystem::path("/tmp/somebody"));
  EXPECT_EQ(user_home::home_string(), "/tmp/somebody");
  EXPECT_EQ(user_home::home_in(user_home::env_lookup), "/tmp/somebody");
}

TEST(UserHome, EmptyOrMissingHomeFallsBack) {
  EnvGuard env;
  // An empty HOME counts as none. The two functions then part: home_dir goes to the account's
  // home, while home_in asks its lookup for USERPROFILE.
  env.set("HOME", "");
  env.set("USERPROFILE", "C:\\Users\\you");
  const auto account = account_home();
  EXPECT_EQ(user_home::home_dir(), account ? std::optional<std::filesystem::path>(*account) : std::nullopt);
  EXPECT_EQ(user_home::home_in(user_home::env_lookup), "C:\\Users\\you");

  env.set("HOME", nullptr);
  env.set("USERPROFILE", "");
  EXPECT_EQ(user_home::home_in(user_home::env_lookup), std::nullopt);  // never the user database
}

TEST(UserHome, NonUtf8Home) {
  EnvGuard env;
  // The byte 0xFF never occurs in UTF-8. As a path the home still works; as a string it is
  // refused, and the error carries the raw bytes.
  env.set("HOME", "/tmp/\xFF");
  EXPECT_EQ(user_home::home_dir(), std::filesystem::path("/tmp/\xFF"));
  auto s = user_home::home_string();
  ASSERT_FALSE(s);
  ASSERT_TRUE(std::holds_alternative<user_home::NotUtf8>(s.error()));
  EXPECT_EQ(std::get<user_home::NotUtf8>(s.error()).raw, "/tmp/\xFF");
}

TEST(UserHome, ExplicitAndCustomLookups) {
  EXPECT_EQ(user_home::explicit_value(std::optional<std::string>("")), std::nullopt);
  EXPECT_EQ(user_home::explicit_value(std::optional<std::string>("x")), "x");
  EXPECT_EQ(user_home::explicit_value(std::optional<std::string>()), std::nullopt);
  // std::less<> lets find take the string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> session = {{"HOME", "/session/home"}};
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = session.find(name);
    if (it == session.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(user_home::home_in(lookup), "/session/home");
}

// A text others read names the home's paths from "~", whether by HOME, by the folder
// HOME leads to through a link, or by the account's own; other paths stay.
TEST(UserHome, PathsInTheHomeAreWrittenFromTheTilde) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "pat");
  std::filesystem::create_symlink(dir / "pat", dir / "link");
  EnvGuard env;
  // HOME names the link while `real` names the folder behind it, so both spellings of one place
  // are tried.
  env.set("HOME", (dir / "link").string());
  const std::string home = (dir / "link").string();
  const std::string real = std::filesystem::canonical(dir / "pat").string();
  struct Case {
    std::string given;
    std::string written;
  };
  // A home is replaced where a path starts with it and the name ends there. "rick/x" and ".bak"
  // make the last name longer, and "/srv" before it makes it the middle of another path, so that
  // case stays whole; a full stop that ends the sentence does not count as part of the name.
  std::vector<Case> cases = {
      {"hook (" + home + "/.githooks/pre-commit) refused", "hook (~/.githooks/pre-commit) refused"},
      {"It could not read " + real + "/.config/up/conf, which is", "It could not read ~/.config/up/conf, which is"},
      {"worktree `" + home + "` on", "worktree `~` on"},
      {"in " + home + ".", "in ~."},
      {"file:" + home + "/.gitconfig", "file:~/.gitconfig"},
      {home + "rick/x and " + home + ".bak and /srv" + home, home + "rick/x and " + home + ".bak and /srv" + home},
      {"/usr/bin/git and relative/path", "/usr/bin/git and relative/path"},
  };
  // A home of "/" is left out, as the text built here would then hold "//.ssh/id_rsa".
  if (const auto account = account_home(); account && *account != "/") {
    cases.push_back({"as " + *account + "/.ssh/id_rsa", "as ~/.ssh/id_rsa"});
  }
  for (const Case& c : cases) EXPECT_EQ(user_home::home_written(c.given), c.written) << c.given;
}

// Nor does the login shell search a folder a wall of the run lets anyone write: a
// prompt's git in the worktree's activated environment is not the one it runs.
TEST(LoginShellSight, TheShellSearchesNoPlaceAnAgentMayWrite) {
  test_support::TempDir dir;
  // Links are resolved first, so the marked folder and the PATH entry below share one spelling.
  // The worktree itself is never created.
  const std::filesystem::path worktree = std::filesystem::canonical(dir.path()) / "wt";
  const std::filesystem::path marked[] = {worktree};
  platform::program_search::mark_written(marked);
  auto sight = user_home::login_shell::Sight::make();
  ASSERT_TRUE(sight);
  platform::process::Command command("/bin/sh");
  // The entry lies two levels below the marked folder, so the mark has to cover what is inside it
  // too.
  command.env("PATH", (worktree / ".venv/bin").string() + ":/usr/bin:/bin");
  sight->apply(command, dir.path());
  EXPECT_EQ(command.env_value("PATH"), std::optional<std::string>("/usr/bin:/bin"));
}

}  // namespace

namespace {

// The login shell's cache folder that a run killed with SIGKILL left goes with the
// next one made beside it; a live one stays, and each is empty when made.
TEST(LoginShellSight, AKilledRunsCacheFolderGoesWithTheNext) {
  test_support::TempDir dir;
  // Sights make their folders under TMPDIR, so the counts below see those of this test alone.
  const EnvGuard env("TMPDIR", dir.path().c_str());
  ASSERT_TRUE(test_support::killed_after([] {
    // Being static, the Sight outlives the lambda, so its folder is still there when the child is
    // killed.
    static std::optional<user_home::login_shell::Sight> kept;
    kept = user_home::login_shell::Sight::make();
    return kept.has_value();
  }));
  ASSERT_EQ(test_support::entries_named(dir.path(), "login-shell-").size(), 1u);
  auto live = user_home::login_shell::Sight::make();
  ASSERT_TRUE(live);
  EXPECT_TRUE(std::filesystem::is_empty(live->cache()));
  const std::vector<std::filesystem::path> made = test_support::entries_named(dir.path(), "login-shell-");
  // The cache sits inside its "login-shell-" folder, hence the parent. One entry, the live one,
  // means the killed child's folder is gone.
  EXPECT_EQ(made, std::vector<std::filesystem::path>{live->cache().parent_path()});
  auto next = user_home::login_shell::Sight::make();
  ASSERT_TRUE(next);
  // `live` is still held, so making another Sight must leave its folder alone.
  EXPECT_EQ(test_support::entries_named(dir.path(), "login-shell-").size(), 2u);
  const std::filesystem::path folder = next->cache().parent_path();
  next.reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
