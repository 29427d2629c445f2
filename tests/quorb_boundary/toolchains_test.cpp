#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "quorb_boundary/toolchains.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorb_boundary::toolchains::Builder;
using quorb_boundary::toolchains::Host;
using quorb_boundary::toolchains::Read;
using quorb_boundary::toolchains::Toolchains;

quorb_boundary::toolchains::Lookup lookup_of(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(ToolchainVariables, PrefixedVariablesWin) {
  test_support::EnvGuard env;
  env.set("QTC_PLAIN", "plain").set("VELQUARINE_TOOLCHAIN_QTC_BOTH", "prefixed").set("QTC_BOTH", "plain");
  env.set("VELQUARINE_TOOLCHAIN_QTC_OFF", "").set("QTC_OFF", "plain").set("QTC_EMPTY", "");
  EXPECT_EQ(quorb_boundary::toolchains::variable("QTC_PLAIN"), "plain");
  EXPECT_EQ(quorb_boundary::toolchains::variable("QTC_BOTH"), "prefixed");
  EXPECT_EQ(quorb_boundary::toolchains::variable("QTC_OFF"), std::nullopt);
  EXPECT_EQ(quorb_boundary::toolchains::variable("QTC_EMPTY"), std::nullopt);
  EXPECT_EQ(quorb_boundary::toolchains::carried(lookup_of({{"PATH", "/bin"}, {"DENO_DIR", "/d"}})),
            (std::vector<std::pair<std::string, std::string>>{{"VELQUARINE_TOOLCHAIN_PATH", "/bin"},
                                                              {"VELQUARINE_TOOLCHAIN_DENO_DIR", "/d"}}));
}

TEST(ToolchainVariables, DeveloperFolder) {
  test_support::TempDir dir;
  const auto none = lookup_of({});
  EXPECT_EQ(quorb_boundary::toolchains::developer_dir(lookup_of({{"DEVELOPER_DIR", "/X.app/Dev"}}), "/nonexistent"),
            fs::path("/X.app/Dev"));
  EXPECT_EQ(quorb_boundary::toolchains::developer_dir(none, dir.path() / "missing"), std::nullopt);
  struct Case {
    const char* body;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"echo '  /Applications/Xcode.app/Contents/Developer  '\n",
       fs::path("/Applications/Xcode.app/Contents/Developer")},
      {"echo relative/dev\n", std::nullopt},
      {"echo\n", std::nullopt},
      {"echo /Dev; exit 1\n", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto program = test_support::fake_program(dir.path(), "xcode-select-" + std::to_string(n++), c.body);
    EXPECT_EQ(quorb_boundary::toolchains::developer_dir(none, program), c.expected) << c.body;
  }
}

// A computer under `root` with a home folder `root/home`.
struct Machine {
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path home = root / "home";

  Machine() { fs::create_directories(home); }
  fs::path mkdir(const std::string& path) {
    fs::create_directories(root / path);
    return root / path;
  }
  Host host(std::map<std::string, std::string> variables = {}, std::string path = "") const {
    Host h;
    h.path = std::move(path);
    h.home = home;
    h.variable = lookup_of(std::move(variables));
    h.root = root;
    h.privacy_home = home;
    return h;
  }
  Builder builder() const { return Builder(home, std::nullopt, home); }
};

std::vector<std::pair<std::string, std::string>> grants(const std::vector<Read>& reads, const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Read& read : reads)
    out.emplace_back(read.path.lexically_relative(root).string(), std::string(read.source));
  return out;
}

TEST(ToolchainGrants, ReadRefusesTheRootAndHomes) {
  Machine m;
  m.mkdir("opt/tool");
  Builder b = m.builder();
  for (const fs::path& path :
       {fs::path("relative"), m.root / "missing", fs::path("/"), m.home, m.root, m.root / "opt/tool"}) {
    b.read(path, "go");
  }
  EXPECT_EQ(grants(b.reads, m.root), (std::vector<std::pair<std::string, std::string>>{{"opt/tool", "go"}}));
}

TEST(ToolchainGrants, SearchGrantsPrefixesFoldersAndLinkTargets) {
  Machine m;
  m.mkdir("opt/homebrew/bin");
  m.mkdir("opt/.tools/bin");
  m.mkdir("home/bin");
  m.mkdir("home/Documents/bin");
  m.mkdir("targets/a");
  m.mkdir("targets/b");
  std::ofstream(m.root / "targets/a/tool").put('x');
  std::ofstream(m.root / "targets/b/tool").put('x');
  std::ofstream(m.root / "plain-file").put('x');
  fs::create_symlink(m.root / "targets/a/tool", m.root / "home/bin/tool");
  fs::create_symlink(m.root / "targets/b/tool", m.root / "opt/.tools/bin/tool");
  fs::create_symlink(m.home / "x", m.root / "home/bin/dangling");
  Builder b = m.builder();
  for (const char* entry : {"opt/homebrew/bin", "home/bin", "opt/.tools/bin", "home/Documents/bin", "missing",
                            "plain-file", "opt/homebrew/bin"}) {
    b.search(m.root / entry);
  }
  b.search("relative/bin");
  EXPECT_EQ(b.path,
            (std::vector<fs::path>{m.root / "opt/homebrew/bin", m.root / "home/bin", m.root / "opt/.tools/bin"}));
  EXPECT_EQ(grants(b.reads, m.root), (std::vector<std::pair<std::string, std::string>>{{"opt/homebrew", "path"},
                                                                                       {"home/bin", "path"},
                                                                                       {"targets/a", "path"},
                                                                                       {"opt/.tools/bin", "path"},
                                                                                       {"targets/b", "path"}}));
}

TEST(ToolchainGrants, OnlyTheFirstLinksOfAFolderAreFollowed) {
  Machine m;
  m.mkdir("home/bin");
  const fs::path target = m.mkdir("t/0");
  for (int i = 0; i < 600; ++i) fs::create_directory_symlink(target, m.root / ("home/bin/l" + std::to_string(i)));
  Builder b = m.builder();
  b.search(m.root / "home/bin");
  EXPECT_EQ(b.reads.size(), 1u + 512u);
}

TEST(ToolchainGrants, FinishKeepsTheOutermostEarliestGrant) {
  Machine m;
  m.mkdir("opt/homebrew/Cellar/x");
  m.mkdir("usr/local");
  Builder b = m.builder();
  b.read(m.root / "opt/homebrew/Cellar/x", "path");
  b.read(m.root / "usr/local", "homebrew");
  b.read(m.root / "opt/homebrew", "homebrew");
  b.read(m.root / "usr/local", "path");
  EXPECT_EQ(grants(std::move(b).finish(), m.root), (std::vector<std::pair<std::string, std::string>>{
                                                       {"usr/local", "homebrew"}, {"opt/homebrew", "homebrew"}}));
}

TEST(ToolchainDiscovery, DerivesReadsPathAndEnvironment) {
  Machine m;
  m.mkdir("Applications/Xcode.app/Contents/Developer");
  m.mkdir("Applications/Xcode-beta.app");
  m.mkdir("Applications/Other.app");
  m.mkdir("Library/Developer/CommandLineTools");
  m.mkdir("opt/homebrew/bin");
  m.mkdir("usr/local/bin");
  m.mkdir("home/.rustup/toolchains");
  m.mkdir("home/.cargo/bin");
  m.mkdir("home/.nvm/versions/node/v18.19.0/bin");
  m.mkdir("home/.nvm/versions/node/v20.10.0/bin");
  m.mkdir("home/.nvm/versions/node/v20.11.1/bin");
  m.mkdir("home/.nvm/versions/node/latest/bin");
  m.mkdir("home/.local/share/uv/python");
  Host host = m.host({{"RUSTUP_HOME", "relative"}, {"PYENV_ROOT", m.home.string()}},
                     (m.root / "usr/local/bin").string() + "::" + (m.root / "nowhere").string());
  host.developer_dir = m.root / "Applications/Xcode.app/Contents/Developer";
  const Toolchains found = Toolchains::derive(host);
  EXPECT_EQ(grants(found.reads, m.root),
            (std::vector<std::pair<std::string, std::string>>{{"Applications/Xcode.app", "xcode"},
                                                              {"Applications/Xcode-beta.app", "xcode"},
                                                              {"Library/Developer/CommandLineTools", "xcode"},
                                                              {"opt/homebrew", "homebrew"},
                                                              {"usr/local", "homebrew"},
                                                              {"home/.rustup", "rustup"},
                                                              {"home/.cargo/bin", "cargo"},
                                                              {"home/.nvm/versions", "nvm"},
                                                              {"home/.local/share/uv", "uv"}}));
  EXPECT_EQ(found.path,
            (std::vector<fs::path>{m.root / "usr/local/bin", m.home / ".cargo/bin",
                                   m.home / ".nvm/versions/node/v20.11.1/bin", m.root / "opt/homebrew/bin"}));
  EXPECT_EQ(found.environment, (std::vector<std::pair<std::string, fs::path>>{
                                   {"RUSTUP_HOME", m.home / ".rustup"},
                                   {"PYENV_ROOT", m.home},
                                   {"UV_PYTHON_INSTALL_DIR", m.home / ".local/share/uv/python"}}));
  const auto json = found.to_json();
  EXPECT_EQ(json.begin().key(), "reads");
  EXPECT_EQ(json["reads"][0],
            (nlohmann::ordered_json{{"path", (m.root / "Applications/Xcode.app").string()}, {"source", "xcode"}}));
  EXPECT_EQ(json["environment"][0], (nlohmann::ordered_json{"RUSTUP_HOME", (m.home / ".rustup").string()}));

  const fs::path run[] = {m.root / "usr/local/src/project"};
  const Toolchains cleared = Toolchains(found).clear_of(run);
  EXPECT_EQ(cleared.reads.size(), found.reads.size() - 1);
  EXPECT_EQ(cleared.reads[4].path, m.home / ".rustup");
}

TEST(ToolchainDiscovery, NodeVersionFollowsTheDefaultAlias) {
  Machine m;
  for (const char* version : {"v18.19.0", "v20.10.0", "v20.11.1"})
    m.mkdir(std::string("home/.nvm/versions/node/") + version + "/bin");
  const std::pair<const char*, const char*> cases[] = {
      {"20\n", "v20.11.1"}, {"v18", "v18.19.0"}, {"lts/iron", "v20.11.1"}, {"20.10", "v20.10.0"}, {"22", "v20.11.1"}};
  for (const auto& [alias, chosen] : cases) {
    m.mkdir("home/.nvm/alias");
    std::ofstream(m.home / ".nvm/alias/default") << alias;
    const Toolchains found = Toolchains::derive(m.host());
    EXPECT_EQ(found.path, std::vector<fs::path>{m.home / ".nvm/versions/node" / chosen / "bin"}) << alias;
  }
}

TEST(ToolchainDiscovery, ABareMachineGivesOnlyExistingPathFolders) {
  Machine m;
  m.mkdir("bin-here");
  // (Missing in the test's own folder: "/nonexistent" may be made meanwhile.)
  const std::string missing = (m.root / "nonexistent").string();
  const Toolchains found =
      Toolchains::derive(m.host({{"CARGO_HOME", missing}}, (m.root / "bin-here").string() + ":" + missing));
  EXPECT_EQ(found.path, std::vector<fs::path>{m.root / "bin-here"});
  EXPECT_EQ(grants(found.reads, m.root), (std::vector<std::pair<std::string, std::string>>{{"bin-here", "path"}}));
  EXPECT_TRUE(found.environment.empty());
}

}  // namespace
