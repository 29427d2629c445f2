// Program lookups, sign-in tests and login paths of the outside agents.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>

#include "acp_client/devin.h"
#include "acp_client/grok.h"
#include "acp_client/opencode.h"
#include "acp_client/process.h"
#include "env_lookup.h"
#include "platform/program_search.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace acp_client_test {
namespace lookup_tests {

// The cases compare paths and the fake programs have nothing to do but exit 0. What a case finds
// is set by its table and by the files made here: one program in `bin`, one in the home's
// `.local/bin`, and one file that cannot be executed.
TEST(ProcessLookupTest, ProgramSearchesHonourTheirVariables) {
  test_support::TempDir dir;
  const auto home = (dir / "home").string();
  const auto on_path = test_support::fake_program(dir / "bin", "devin", "exit 0");
  const auto local = test_support::fake_program(dir / "home/.local/bin", "devin", "exit 0");
  const auto not_executable = dir.write("noexec/devin", "data");
  ::chmod(not_executable.c_str(), 0644);
  using acp_client::devin::binary;
  EXPECT_EQ(binary(lookup_of({{"PATH", (dir / "bin").string()}, {"HOME", home}})), on_path);
  // Both places hold the program, and the case above took the PATH's. Here the PATH leads nowhere,
  // so the home's `.local/bin` is next.
  EXPECT_EQ(binary(lookup_of({{"PATH", "/nowhere"}, {"HOME", home}})), local);
  // An empty HOME counts as unset, and USERPROFILE then gives the home.
  EXPECT_EQ(binary(lookup_of({{"PATH", "/nowhere"}, {"HOME", ""}, {"USERPROFILE", home}})), local);
  // The PATH holds a program that would do, so no result here means the search did not go on to
  // it.
  EXPECT_EQ(binary(lookup_of({{"DEVIN_BIN", not_executable.string()}, {"PATH", (dir / "bin").string()}})), std::nullopt)
      << "a set variable is never passed over";
  // An empty override is taken as not set, unlike a path that cannot be run, and the PATH search
  // goes ahead.
  EXPECT_EQ(binary(lookup_of({{"DEVIN_BIN", ""}, {"PATH", (dir / "bin").string()}})), on_path);
  EXPECT_EQ(binary(lookup_of({})), std::nullopt);

  // Two home places hold this program and its own directory wins. For `grok` below the order is
  // the other way round: `.local/bin` comes before `.grok/bin`.
  const auto opencode_home = test_support::fake_program(dir / "home/.opencode/bin", "opencode", "exit 0");
  test_support::fake_program(dir / "home/.local/bin", "opencode", "exit 0");
  EXPECT_EQ(acp_client::opencode::binary(lookup_of({{"HOME", home}})), opencode_home);
  const auto grok_local = test_support::fake_program(dir / "home/.local/bin", "grok", "exit 0");
  test_support::fake_program(dir / "home/.grok/bin", "grok", "exit 0");
  EXPECT_EQ(acp_client::grok::binary(lookup_of({{"HOME", home}})), grok_local);
  EXPECT_EQ(acp_client::grok::binary(lookup_of({{"GROK_BIN", (dir / "none").string()}, {"HOME", home}})), std::nullopt);
}

// A home place is a candidate of the search like the PATH's: none a wall of the
// run lets anyone write is taken.
TEST(ProcessLookupTest, AHomePlaceIsHeldToTheSearchRule) {
  test_support::TempDir dir;
  // `canonical` fails on a path that does not exist, so the temp directory is resolved first and
  // `home` is added after.
  const auto home = std::filesystem::canonical(dir.path()) / "home";
  test_support::fake_program(home / ".local/bin", "devin", "exit 0");
  const auto on_path = test_support::fake_program(dir / "bin", "devin", "exit 0");
  // The mark is on `.local`, not on `bin` or the program, so the refusal has to come from a parent
  // directory.
  const std::filesystem::path marked[] = {home / ".local"};
  platform::program_search::mark_written(marked);
  using acp_client::devin::binary;
  EXPECT_EQ(binary(lookup_of({{"PATH", "/nowhere"}, {"HOME", home.string()}})), std::nullopt);
  // The mark is still in place, but a program outside the marked tree is found as before.
  EXPECT_EQ(binary(lookup_of({{"PATH", (dir / "bin").string()}, {"HOME", home.string()}})), on_path);
}

TEST(ProcessLookupTest, SignInsAndLoginPaths) {
  test_support::TempDir dir;
  const auto home = (dir / "home").string();
  using acp_client::devin::credentials_path;
  // XDG_DATA_HOME wins over HOME and is used as it stands: a relative value stays relative.
  EXPECT_EQ(credentials_path(lookup_of({{"XDG_DATA_HOME", "data"}, {"HOME", home}})),
            std::filesystem::path("data/devin/credentials.toml"));
  EXPECT_EQ(credentials_path(lookup_of({{"HOME", home}})), dir / "home/.local/share/devin/credentials.toml");
  EXPECT_EQ(credentials_path(lookup_of({})), std::nullopt);
  EXPECT_FALSE(acp_client::devin::signed_in(lookup_of({{"HOME", home}})));
  dir.write("home/.local/share/devin/credentials.toml", "");
  EXPECT_FALSE(acp_client::devin::signed_in(lookup_of({{"HOME", home}}))) << "an empty file";
  // One byte is enough: the test is whether the file has content, not whether it parses as TOML.
  dir.write("home/.local/share/devin/credentials.toml", "x");
  EXPECT_TRUE(acp_client::devin::signed_in(lookup_of({{"HOME", home}})));

  using acp_client::grok::auth_path;
  // GROK_HOME takes the place of the `.grok` directory itself, so the file lies directly under it.
  EXPECT_EQ(auth_path(lookup_of({{"GROK_HOME", "/g"}, {"HOME", home}})), std::filesystem::path("/g/auth.json"));
  EXPECT_EQ(auth_path(lookup_of({{"GROK_HOME", ""}, {"HOME", home}})), dir / "home/.grok/auth.json");
  EXPECT_EQ(auth_path(lookup_of({{"USERPROFILE", home}})), dir / "home/.grok/auth.json");
  EXPECT_EQ(auth_path(lookup_of({})), std::nullopt);
  EXPECT_FALSE(acp_client::grok::signed_in(lookup_of({{"HOME", home}})));
  dir.write("home/.grok/auth.json", "");
  EXPECT_FALSE(acp_client::grok::signed_in(lookup_of({{"HOME", home}})));
  // The file is still empty, so the key alone signs in. The key cases must come before the file is
  // filled, which would sign in whatever the key is.
  EXPECT_TRUE(acp_client::grok::signed_in(lookup_of({{"HOME", home}, {"XAI_API_KEY", "k"}})));
  EXPECT_FALSE(acp_client::grok::signed_in(lookup_of({{"HOME", home}, {"XAI_API_KEY", ""}})));
  dir.write("home/.grok/auth.json", "{}");
  EXPECT_TRUE(acp_client::grok::signed_in(lookup_of({{"HOME", home}})));
}

TEST(ProcessLookupTest, CommandsComeFromTheLauncher) {
  const auto command = acp_client::process::command_async("/usr/bin/env");
  EXPECT_EQ(command.program(), "/usr/bin/env");
  EXPECT_TRUE(command.arguments().empty());
  // The command starts with nothing inherited and no changes, so a caller has to add each variable
  // the program needs.
  EXPECT_FALSE(command.inherits_env());
  EXPECT_TRUE(command.env_changes().empty());
}

}  // namespace lookup_tests
}  // namespace acp_client_test
