// The lean sessions' program lookups, credentials and executor policies, and the
// private launch spec of an outside agent.
#include <gtest/gtest.h>

#include <map>

#include "pellumbrix/repository/claude_session.h"
#include "pellumbrix/repository/codex_session.h"
#include "repository_support.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace repo = pellumbrix::repository;
using quorb_delegate::delegate::Credential;
using Kind = Credential::Kind;
using SessionVariables = std::map<std::string, std::string, std::less<>>;

// The map moves into the returned function, so the lookup stays valid after the caller's variables
// are gone, and a test sees just the names it lists. An absent name gives nullopt while a blank
// value comes back as it is, which lets the tests tell unset from blank.
quorb_delegate::delegate::Lookup lookup_of(SessionVariables variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    // The map's `std::less<>` comparator accepts a string_view key directly; with the default
    // comparator this call would not compile.
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// Walks the lookup from the variable to PATH to the home folder. The order of the steps matters:
// the program under `.local/bin` is created last.
TEST(RepositorySessions, TheCodexProgramIsFoundByVariablePathOrHome) {
  test_support::TempDir dir;
  const fs::path on_path = dir / "bin";
  fs::create_directories(on_path);
  fs::create_directories(dir / "dirs" / "codex");  // a folder named codex is skipped
  const fs::path program = test_support::fake_program(on_path, "codex", "exit 0\n");
  // The folder that holds a directory named codex comes first, so a search that tested only for
  // existence would stop there and return the directory.
  const std::string path = (dir / "dirs").string() + ":" + on_path.string();
  // A variable of two spaces counts as unset, and the search goes on to PATH.
  EXPECT_EQ(repo::codex_session::binary(lookup_of({{"QUORB_ONE_CODEX_BIN", "  "}, {"PATH", path}})), program);
  // A variable that does name something is binding: pointing it at a folder is refused with that
  // path in the message, not reported as a missing program.
  const auto folder = repo::codex_session::binary(lookup_of({{"QUORB_ONE_CODEX_BIN", dir.path().string()}}));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), pellumbrix::Error::refused(dir.path().string() + " isn't a file"));
  // With the directory as the one match on PATH and no HOME given, nothing is left to try, so the
  // error kind is Unavailable and the message says how to get a program.
  const auto none = repo::codex_session::binary(lookup_of({{"PATH", (dir / "dirs").string()}}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), pellumbrix::Error::Kind::Unavailable);
  EXPECT_EQ(none.error().message(), "no codex binary: set QUORB_ONE_CODEX_BIN, or install Codex and run `codex login`");
  fs::create_directories(dir / "home/.local/bin");
  const fs::path local = test_support::fake_program(dir / "home/.local/bin", "codex", "exit 0\n");
  EXPECT_EQ(repo::codex_session::binary(lookup_of({{"HOME", (dir / "home").string()}})), local);

  // Claude's variable is just as binding, but a path that doesn't exist gets its own wording, with
  // the variable's name in it.
  const auto missing = repo::claude_session::binary(lookup_of({{"CLAUDE_BIN", (dir / "nothing").string()}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "CLAUDE_BIN names " + (dir / "nothing").string() + ", which isn't a file");
}

// The checks build on each other: the same key and home give one answer before `auth.json` is
// written and another after it.
TEST(RepositorySessions, CredentialsFollowTheirOrder) {
  test_support::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path codex_home = dir / "codex";
  fs::create_directories(home / ".codex");
  fs::create_directories(codex_home);
  // `given` stands for a home folder handed in by the caller; left out, the home has to come from
  // HOME in the lookup.
  const auto codex = [&](SessionVariables variables, std::optional<fs::path> given = std::nullopt) {
    return repo::codex_session::credential(given, lookup_of(std::move(variables))).kind;
  };
  // The `.codex` folder exists but holds no login file yet, so the key is used.
  EXPECT_EQ(codex({{"OPENAI_API_KEY", "k"}}, home), Kind::openai_key);
  // With neither key nor file, the answer is still the login file kind, so a caller can't take
  // that kind as proof that the file exists.
  EXPECT_EQ(codex({}, home), Kind::codex_login_file);
  dir.write("home/.codex/auth.json", "{}");
  EXPECT_EQ(codex({{"OPENAI_API_KEY", "k"}}, home), Kind::codex_login_file);
  // CODEX_HOME, when not blank, is the only place looked at.
  EXPECT_EQ(codex({{"OPENAI_API_KEY", "k"}, {"CODEX_HOME", codex_home.string()}}, home), Kind::openai_key);
  EXPECT_EQ(codex({{"OPENAI_API_KEY", "k"}, {"CODEX_HOME", " "}}, home), Kind::codex_login_file);
  // No home is handed in here, so finding the login proves that HOME was read.
  EXPECT_EQ(codex({{"OPENAI_API_KEY", "k"}, {"HOME", home.string()}}), Kind::codex_login_file);

  const auto claude = [&](SessionVariables variables) {
    return repo::claude_session::credential(home, lookup_of(std::move(variables))).kind;
  };
  EXPECT_EQ(claude({{"CLAUDE_CODE_OAUTH_TOKEN", "t"}, {"ANTHROPIC_API_KEY", "k"}}), Kind::claude_oauth_token);
  // A token of just whitespace is passed over, and ANTHROPIC_AUTH_TOKEN is reported under the same
  // kind as an API key.
  EXPECT_EQ(claude({{"CLAUDE_CODE_OAUTH_TOKEN", " \n"}, {"ANTHROPIC_AUTH_TOKEN", "a"}}), Kind::anthropic_key);
  EXPECT_EQ(claude({}), Kind::claude_stored_login);
}

// Pins the policy values each lean session hands to its agent. The section lists are compared as
// vectors, so a changed order fails as surely as a missing name.
TEST(RepositorySessions, ExecutorPolicies) {
  const auto codex = repo::codex_session::executor("gpt-5", "high");
  EXPECT_EQ(codex.agent, quorb_delegate::policy::AgentName::codex);
  EXPECT_EQ(codex.effort, "high");
  EXPECT_EQ(codex.tools, std::nullopt);
  // 2,592,000 seconds is 30 days of 86,400 seconds.
  EXPECT_EQ(codex.deadline_sec, 2'592'000u);
  EXPECT_EQ(codex.system->sections,
            (std::vector<std::string>{"role", "security", "authority", "verify", "report", "code-style"}));
  EXPECT_EQ(codex.session->stop_when,
            quorb_delegate::session::Trigger{quorb_delegate::session::Trigger::Quiet{1'800'000}});
  const auto claude = repo::claude_session::executor("opus", std::nullopt);
  EXPECT_EQ(claude.agent, quorb_delegate::policy::AgentName::claude_code);
  EXPECT_EQ(claude.tools, "Bash,Read,Edit,Write,Glob,Grep");
  EXPECT_EQ(claude.prompt_cache_ttl, "5m");
  EXPECT_EQ(claude.system->sections,
            (std::vector<std::string>{"role", "security", "authority", "finish", "pace", "report", "code-style"}));
}

// The spec's environment is a list of pairs, so one name can appear twice. The guard's value must
// replace every earlier entry of that name, or the program could be given two values for it.
TEST(RepositorySessions, APrivateSpecRunsSandboxedWithTheGuardEnvironmentLast) {
  repository_support::RecordingHost host(
      repository_support::configuration({repository_support::route("devin", "swe", "local:devin-acp")}));
  host.guard = {{"GIT_DIR", "/guarded"}};
  // GIT_DIR is listed twice on purpose: dropping just the first or just the last entry would leave
  // "/a" or "/b" beside the guard's value.
  acp_client::process::Spec spec{"devin",
                                 {"acp"},
                                 "/work",
                                 {{"GIT_DIR", "/a"},
                                  {"A", "1"},
                                  {"GIT_DIR", "/b"},
                                  {"B", "2"},
                                  {"QUORB_HOOK_SOCKET", "/tmp/quorb-hook-1/hook.sock"}}};
  const auto out = repo::private_spec(host, spec, quorb_boundary::privacy::Agent::devin);
  EXPECT_EQ(out.program, "/usr/bin/sandbox");
  // The wrapper takes the program's place, so the original program moves into the arguments, ahead
  // of its own "acp".
  EXPECT_EQ(out.arguments, (std::vector<std::string>{"--profile", "private", "devin", "acp"}));
  EXPECT_EQ(out.cwd, "/work");
  EXPECT_EQ(
      out.environment,
      (std::vector<std::pair<std::string, std::string>>{
          {"A", "1"}, {"B", "2"}, {"QUORB_HOOK_SOCKET", "/tmp/quorb-hook-1/hook.sock"}, {"GIT_DIR", "/guarded"}}));
  // Devin keeps its own login, and the bridge's socket folder is sealed, not hidden.
  ASSERT_EQ(host.reaches.size(), 1u);
  EXPECT_EQ(host.reaches[0].agent, quorb_boundary::privacy::Agent::devin);
  // The sealed path is the parent folder of the socket named in QUORB_HOOK_SOCKET:
  // "/tmp/quorb-hook-1/hook.sock" gives "/tmp/quorb-hook-1".
  EXPECT_EQ(host.reaches[0].sealed, (std::vector<std::filesystem::path>{"/tmp/quorb-hook-1"}));
}

}  // namespace
