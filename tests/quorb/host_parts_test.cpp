// The adapter host's pure parts: login parsing and screening, the install prefix,
// earlier turns, the confined opener and the command policy.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <expected>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "quorb/task/adapter/host.h"
#include "quorb/task/adapter/installs.h"
#include "quorb/task/adapter/login.h"
#include "quorb/task/artifact.h"
#include "quorb/task/local_checks.h"
#include "support/env.h"
#include "support/killed_child.h"
#include "support/login_startup.h"
#include "support/temp_dir.h"

namespace {

namespace qa = quorb::task::adapter;
namespace fs = std::filesystem;
using test_support::TempDir;

std::string login_output(std::string_view before, std::initializer_list<std::string_view> entries) {
  std::string out(before);
  out += qa::login::marker;
  for (auto entry : entries) {
    out += entry;
    out += '\0';
  }
  return out;
}

TEST(LoginEnvironment, ParseKeepsWellFormedPairsAfterTheMarker) {
  const auto noisy = qa::login::parse(
      login_output("Welcome!\n", {"PATH=/usr/bin", "A=b=c", "NOEQUALS", "B C=x", "BASH_FUNC_f%%=() { :; }", "=empty"}));
  ASSERT_TRUE(noisy);
  EXPECT_EQ(*noisy, (qa::EnvList{{"PATH", "/usr/bin"}, {"A", "b=c"}}));
  EXPECT_EQ(noisy, qa::login::parse(login_output("", {"PATH=/usr/bin", "A=b=c"})));
  EXPECT_FALSE(qa::login::parse("PATH=/usr/bin")) << "no marker";
  EXPECT_FALSE(qa::login::parse(login_output("", {"A=b"}))) << "no PATH";
}

TEST(LoginEnvironment, FinishScreensSortsAndTakesTheAccountsOwnValues) {
  const qa::login::Account account{"owner", "/home/owner", "/bin/sh"};
  auto environment = qa::login::finish(qa::EnvList{{"PATH", "/x"},
                                                   {"ZED", "1"},
                                                   {"GITHUB_TOKEN", "t"},
                                                   {"OPENAI_API_KEY", "k"},
                                                   {"XAI_API_KEY", "xai"},
                                                   {"HOME", "/elsewhere"},
                                                   {"SHLVL", "2"},
                                                   {"ALPHA", "a"}},
                                       "login_shell", account);
  EXPECT_EQ(environment.xai_key, "xai");
  EXPECT_EQ(environment.variables, (qa::EnvList{{"ALPHA", "a"},
                                                {"HOME", "/home/owner"},
                                                {"LOGNAME", "owner"},
                                                {"PATH", "/x"},
                                                {"SHELL", "/bin/sh"},
                                                {"USER", "owner"},
                                                {"ZED", "1"}}));
  const auto record = environment.record();
  EXPECT_EQ(record["source"], "login_shell");
  EXPECT_EQ(record["path"], "/x");
  EXPECT_EQ(record["names"].size(), 7u);
  EXPECT_FALSE(record.dump().find("/home/owner") != std::string::npos) << "values never reach the record";
}

TEST(LoginEnvironment, CaptureFallsBackWhenTheShellFailsAndReadsItWhenItWorks) {
  TempDir dir;
  const std::string saved_shell = std::getenv("SHELL") ? std::getenv("SHELL") : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  fs::create_directories(dir / "home/.cargo/bin");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  struct Case {
    std::string body;
    std::string source;
    // A shell that ends is given the usual time (its end, not the time, ends the
    // wait); the one that never ends a short one, which must pass.
    std::chrono::nanoseconds timeout = qa::login::shell_timeout;
  };
  const std::vector<Case> cases = {
      {"#!/bin/sh\necho 'profile noise'\nprintf '%s' __VELQUARINE_LOGIN_ENVIRONMENT__\n"
       "printf 'PATH=/opt/bin\\0FOO=bar\\0'\n",
       "login_shell"},
      {"#!/bin/sh\nexit 1\n", "fallback"},
      {"#!/bin/sh\nprintf '%s' __VELQUARINE_LOGIN_ENVIRONMENT__\nprintf 'FOO=bar\\0'\n", "fallback"},
      {"#!/bin/sh\nexec /bin/sleep 30\n", "fallback", std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    const fs::path shell = dir.write("shell.sh", c.body);
    fs::permissions(shell, fs::perms::owner_all);
    ::setenv("SHELL", shell.c_str(), 1);
    const auto environment = qa::login::capture(c.timeout);
    EXPECT_EQ(environment.source, c.source) << c.body;
    if (c.source == "fallback") {
      EXPECT_EQ(qa::env_value(environment.variables, "PATH").value_or(""),
                (dir / "home/.cargo/bin").string() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    } else {
      EXPECT_EQ(qa::env_value(environment.variables, "FOO"), "bar");
    }
  }
  ::setenv("SHELL", saved_shell.c_str(), 1);
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(LoginEnvironment, TheCaptureRunsNothingAnAgentCouldHaveWritten) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path workspace = dir / "workspace";
  const fs::path temporary = dir / "tmp";
  fs::create_directories(temporary);
  const fs::path marker = dir / "ran";
  for (const auto& shell : test_support::plant_login_startup(home, workspace, marker)) {
    if (!shell.installed()) continue;
    SCOPED_TRACE(shell.name);
    fs::remove(marker);
    // Run plainly, the shell does run what was planted: the fixture has teeth.
    EXPECT_EQ(shell.run_plainly(home, workspace), shell.plain_runs());
    fs::remove(marker);
    test_support::EnvGuard env;
    env.set("HOME", home.string()).set("SHELL", shell.shell.string()).set("TMPDIR", temporary.string());
    const fs::path started_in = fs::current_path();
    fs::current_path(workspace);
    // One capture per task's admission, two tasks in a row.
    for (int task = 0; task < 2; ++task) {
      const auto environment = qa::login::capture(std::chrono::seconds(20));
      EXPECT_EQ(environment.source, "login_shell");
      EXPECT_TRUE(qa::env_value(environment.variables, "PATH").value_or("").starts_with("/opt/person/bin:"))
          << "the person's own start-up still counts";
      EXPECT_EQ(qa::env_value(environment.variables, "XDG_CACHE_HOME"), std::nullopt);
    }
    fs::current_path(started_in);
    EXPECT_EQ(test_support::marker_names(marker), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(temporary)) << "the capture's own cache folder is removed";
  }
}

TEST(InstallPrefix, AppliesItsFoldersAndIsRemovedWhenDropped) {
  TempDir dir;
  fs::path root;
  {
    auto first = qa::installs::Prefix::create(dir.path());
    auto second = qa::installs::Prefix::create(dir.path());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->root(), second->root());
    root = first->root();
    EXPECT_TRUE(fs::is_directory(root / "go/bin"));
    qa::EnvList list{{"PATH", "/usr/bin"}, {"NPM_CONFIG_PREFIX", "/old"}, {"GEM_HOME", "/old/gem"}};
    first->apply(list);
    const std::string r = root.string();
    EXPECT_EQ(list, (qa::EnvList{{"PATH", r + "/py/bin:" + r + "/npm/bin:" + r + "/cargo/bin:" + r + "/gem/bin:" + r +
                                              "/go/bin:/usr/bin"},
                                 {"PYTHONUSERBASE", r + "/py"},
                                 {"npm_config_prefix", r + "/npm"},
                                 {"CARGO_INSTALL_ROOT", r + "/cargo"},
                                 {"GEM_HOME", r + "/gem"},
                                 {"GOBIN", r + "/go/bin"}}));
  }
  EXPECT_FALSE(fs::exists(root));
}

// The prefix a run killed with SIGKILL left goes with the next one made beside it;
// a live one stays.
TEST(InstallPrefix, AKilledRunsPrefixGoesWithTheNext) {
  TempDir dir;
  ASSERT_TRUE(test_support::killed_after([&dir] {
    static std::optional<std::expected<qa::installs::Prefix, std::error_code>> kept;
    kept.emplace(qa::installs::Prefix::create(dir.path()));
    return kept->has_value();
  }));
  ASSERT_EQ(test_support::entries_named(dir.path(), "quorb-installs-").size(), 1u);
  auto live = qa::installs::Prefix::create(dir.path());
  ASSERT_TRUE(live);
  EXPECT_EQ(test_support::entries_named(dir.path(), "quorb-installs-"), std::vector<fs::path>{live->root()});
  auto next = qa::installs::Prefix::create(dir.path());
  ASSERT_TRUE(next);
  EXPECT_EQ(test_support::entries_named(dir.path(), "quorb-installs-").size(), 2u);
}

// npm keeps the global configuration of the prefix it had: its own variable's, else
// that of the `node` the PATH finds; a list that names one keeps it, and a prefix
// without that file adds nothing.
TEST(InstallPrefix, NpmKeepsTheGlobalConfigurationOfItsOwnPrefix) {
  TempDir dir;
  const fs::path node = dir.write("node/bin/node", "#!/bin/sh\n");
  fs::permissions(node, fs::perms::owner_all);
  const fs::path npmrc = dir.write("node/etc/npmrc", "cafile=/etc/ssl/corp.pem\n");
  dir.write("other/etc/npmrc", "cafile=/etc/ssl/other.pem\n");
  auto prefix = qa::installs::Prefix::create(dir.path());
  ASSERT_TRUE(prefix);
  struct Case {
    qa::EnvList list;
    std::optional<std::string> kept;
  };
  const std::string bin = (dir.path() / "node/bin").string();
  const Case cases[] = {
      {{{"PATH", bin + ":/usr/bin"}}, npmrc.string()},
      {{{"PATH", bin}, {"NPM_CONFIG_PREFIX", (dir.path() / "other").string()}},
       (dir.path() / "other/etc/npmrc").string()},
      {{{"PATH", bin}, {"npm_config_globalconfig", "/etc/npmrc"}}, "/etc/npmrc"},
      {{{"PATH", bin}, {"npm_config_prefix", (dir.path() / "none").string()}}, std::nullopt},
  };
  for (const Case& c : cases) {
    qa::EnvList list = c.list;
    prefix->apply(list);
    EXPECT_EQ(qa::env_value(list, "npm_config_globalconfig"), c.kept) << c.list.back().first;
  }
}

TEST(EarlierTurns, CutLastReplyAndConversationPrompt) {
  EXPECT_EQ(qa::cut_turn_text(std::string(5000, 'a')), std::string(4096, 'a') + "\u2026");
  EXPECT_EQ(qa::cut_turn_text(std::string(4095, 'a') + "\u00e9"), std::string(4095, 'a') + "\u2026")
      << "a character across the bound is left out whole";
  EXPECT_EQ(qa::cut_turn_text("short"), "short");

  TempDir dir;
  const fs::path trace = dir.write(
      "t.atif.jsonl",
      "{\"record\":\"step\",\"step\":{\"source\":\"Agent\",\"message\":\"first\"}}\n"
      "not json\n"
      "{\"record\":\"step\",\"step\":{\"source\":\"Agent\",\"message\":\"  \"}}\n"
      "{\"record\":\"step\",\"step\":{\"source\":\"System\",\"message\":\"x\",\"extensions\":{\"pellumbrix\":"
      "{\"event\":{\"generated\":{\"action\":{\"Ok\":{\"reply\":\"generated\"}}}}}}}}");
  EXPECT_EQ(qa::last_reply(trace), "generated");
  EXPECT_EQ(qa::last_reply(dir / "missing"), std::nullopt);

  EXPECT_EQ(qa::conversation_prompt({}, "new"), "new");
  const std::vector<qa::EarlierTurn> turns{{"ask 1", "answer 1", 1}, {"ask 2", std::nullopt, 2}};
  EXPECT_EQ(qa::conversation_prompt(turns, "new"),
            "This continues an earlier conversation in this repository. Earlier turns, oldest first:\n"
            "\nUser (turn 1):\nask 1\n\nQuorb (turn 1):\nanswer 1\n"
            "\nUser (turn 2):\nask 2\n"
            "\nThe user's new message:\nnew");
  EXPECT_EQ(turns[0].steps().size(), 2u);
  EXPECT_EQ(turns[1].steps().size(), 1u);
  EXPECT_EQ((*turns[1].steps()[0].extensions)["carried_from"]["turn"], 2);
}

TEST(ConfinedFile, OpensPlainFilesOnlyOneComponentAtATime) {
  TempDir dir;
  dir.write("root/a/notes.md", "hi");
  dir.write("outside.md", "no");
  fs::create_symlink(dir / "root/a/notes.md", dir / "root/link.md");
  fs::create_hard_link(dir / "root/a/notes.md", dir / "root/a/second.md");
  fs::remove(dir / "root/a/second.md");
  dir.write("root/two.md", "x");
  fs::create_hard_link(dir / "root/two.md", dir / "root/two-again.md");
  const fs::path root = dir / "root";
  EXPECT_TRUE(quorb::task::artifact::confined_file(root, "a/notes.md"));
  struct Case {
    std::string path;
    std::string refusal;
    bool not_found = false;
  };
  for (const auto& c : std::vector<Case>{{"", "empty artifact path"},
                                         {"./a/notes.md", "artifact path is not relative"},
                                         {"../outside.md", "artifact path is not relative"},
                                         {"/etc/passwd", "artifact path is not relative"},
                                         {"a/../../outside.md", "artifact path is not relative"},
                                         {"two.md", "artifact is not a singly linked regular file"},
                                         {"a", "artifact is not a singly linked regular file"},
                                         {"link.md", ""},
                                         {"missing/notes.md", "", true}}) {
    auto opened = quorb::task::artifact::confined_file(root, c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().refusal, c.refusal) << c.path;
    EXPECT_EQ(opened.error().not_found(), c.not_found) << c.path;
  }
}

TEST(LocalChecks, QuotingIsOneShellWord) {
  EXPECT_EQ(quorb::task::local_checks::quoted(""), "''");
  EXPECT_EQ(quorb::task::local_checks::quoted("it's"), "'it'\\''s'");
}

TEST(CommandPolicy, LeaseGrantsNeedToolchainsAndNoOverlap) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  fs::create_directories(dir / "store");
  fs::create_directories(dir / "git");
  fs::create_directories(dir / "leases");
  qa::CommandPolicy policy;
  policy.workspace = dir / "ws";
  policy.program = "/bin/sh";
  policy.store = dir / "store";
  policy.git_common_dir = dir / "git";
  policy.leases = qa::LeaseSettings{dir / "shim", dir / "leases", std::nullopt};
  policy.access = qa::Access::toolchains;
  const qa::LeaseEnvironment variables = [](const qa::LeaseSettings& settings, const std::string& path,
                                            const std::string& priority) {
    return qa::EnvList{{"PATH", settings.shim.string() + ":" + path}, {"LEASE_PRIORITY", priority}};
  };
  EXPECT_TRUE(policy.lease_grants());
  EXPECT_EQ(policy.lease_environment("/usr/bin", variables).size(), 2u);
  EXPECT_FALSE(policy.spec(std::nullopt, {}).local_network_only) << "toolchains keep the network";

  policy.leases->root = dir / "ws";
  EXPECT_FALSE(policy.lease_grants()) << "a lease root in the workspace";
  EXPECT_TRUE(policy.lease_environment("/usr/bin", variables).empty());
  policy.access = qa::Access::full;
  EXPECT_EQ(policy.lease_environment("/usr/bin", variables).size(), 2u) << "full access checks no overlap";
  policy.access = qa::Access::boundary;
  EXPECT_TRUE(policy.lease_environment("/usr/bin", variables).empty());
  const auto spec = policy.spec(std::nullopt, {});
  EXPECT_TRUE(spec.local_network_only);
  EXPECT_FALSE(spec.workspace) << "a read-only run has no writable workspace";
  EXPECT_NE(std::find(spec.readable_paths.begin(), spec.readable_paths.end(), dir / "ws"), spec.readable_paths.end());
}

TEST(SystemServices, LeaseVariablesAndSeatConfinementComeFromTheirLayers) {
  const qa::Services services = qa::system_services();
  // The policy's settings reach the lease layer field by field, the priority read back.
  const qa::LeaseSettings settings{"/leases/shim", "/leases/root", std::nullopt};
  const auto leases = services.lease_environment(settings, "/usr/bin", "push");
  EXPECT_EQ(qa::env_value(leases, "PATH"), "/leases/shim:/usr/bin");
  EXPECT_EQ(qa::env_value(leases, "VELQUARINE_LEASE_ROOT"), "/leases/root");
  EXPECT_EQ(qa::env_value(leases, "VELQUARINE_LEASE_PRIORITY"), "push");
  EXPECT_FALSE(qa::env_value(leases, "VELQUARINE_LEASE_BIN"));
  EXPECT_EQ(qa::env_value(services.lease_environment(settings, "", "push"), "PATH"), "/leases/shim")
      << "a command without PATH gets the shim folder alone";

  // The seat's guard: its own identity, and Git configuration numbered after what is there.
  const auto additions = services.seat_additions("alpha-2", "/w/ws");
  EXPECT_EQ(qa::env_value(additions, "GIT_AUTHOR_EMAIL"), "alpha-2@zembrel.invalid");
  qa::EnvList list{{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "a.b"}, {"GIT_CONFIG_VALUE_0", "c"}};
  services.seat_confine(list, "alpha-2", "/w/ws");
  EXPECT_EQ(qa::env_value(list, "GIT_CONFIG_KEY_0"), "a.b");
  EXPECT_NE(qa::env_value(list, "GIT_CONFIG_COUNT"), "1");
}

}  // namespace
