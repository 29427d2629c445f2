// Compose names, scratch folders, variables and overlay documents.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellumbrix/tbench.h"
#include "platform/json_text.h"
#include "support/env.h"

namespace tbench_compose_test {

namespace fs = std::filesystem;
namespace tb = pellumbrix::tbench;

TEST(TbenchCompose, ProjectNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Fix.Git", "fix-git"},
      {"_x", "0_x"},
      {"", "0"},
      {"\xC3\x89t\xC3\xA9", "0-t-"},  // Été
      {"pellumbrix-fix-git-4242", "pellumbrix-fix-git-4242"},
      {"-a", "0-a"},
      {"A B\xE2\x80\x94" "C", "a-b-c"},
      {"\xC4\xB0x", "i-x"},  // İ lowers to i and a combining dot
      {"x\xFF", "x-"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(tb::project(name), slug) << name;
}

// The scratch folders of one process lie in a folder of its own: a second process
// (a second run) never writes into the first one's, whatever the project's name.
TEST(TbenchCompose, ScratchFolders) {
  test_support::EnvGuard env("TMPDIR", "/var/scratch");
  const fs::path root = tb::scratch("Fix.Git").parent_path();
  EXPECT_EQ(root.parent_path(), "/var/scratch");
  const std::string own = root.filename().string();
  ASSERT_TRUE(own.starts_with("pellumbrix-compose-")) << own;
  const std::string token = own.substr(std::string_view("pellumbrix-compose-").size());
  EXPECT_EQ(token.size(), 16u) << own;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << own;
  EXPECT_EQ(tb::scratch("Fix.Git"), root / "Fix.Git");
  EXPECT_EQ(tb::scratch("p"), root / "p");
  for (const char* path : {"logs/x", "/logs/x", "//logs/x"}) {
    EXPECT_EQ(tb::host_path("p", path), root / "p/mounts/logs/x") << path;
  }

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string theirs = tb::scratch("Fix.Git").string();
    const bool written = ::write(pipe_ends[1], theirs.data(), theirs.size()) == static_cast<ssize_t>(theirs.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string theirs;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) theirs.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fs::path(theirs).parent_path().parent_path(), "/var/scratch");
  EXPECT_NE(fs::path(theirs), tb::scratch("Fix.Git"));

  env.unset("TMPDIR");
  EXPECT_EQ(tb::scratch("p"), fs::path("/tmp") / own / "p");
}

TEST(TbenchCompose, ComposeVariables) {
  tb::ComposeSpec spec;
  spec.dir = "/tasks/t/environment";
  spec.image = "pellumbrix-env/t:latest";
  spec.env = {{"A", "1"}, {"CONTEXT_DIR", "mine"}, {"HOST_AGENT_LOGS_PATH", "mine"}, {"Z", "2"}};
  const std::vector<tb::Mount> mounts = {{"/s/mounts/logs/verifier", "/logs/verifier"},
                                         {"/s/mounts/logs/agent", "/logs/agent"},
                                         {"/s/mounts/logs/artifacts/", "/logs/artifacts/"},
                                         {"/s/mounts/data", "/data"}};
  EXPECT_EQ(tb::compose_env(spec, mounts), (tb::Vars{{"A", "1"},
                                                     {"Z", "2"},
                                                     {"MAIN_IMAGE_NAME", "pellumbrix-env/t:latest"},
                                                     {"CONTEXT_DIR", "/tasks/t/environment"},
                                                     {"ENV_VERIFIER_LOGS_PATH", "/logs/verifier"},
                                                     {"HOST_VERIFIER_LOGS_PATH", "/s/mounts/logs/verifier"},
                                                     {"ENV_AGENT_LOGS_PATH", "/logs/agent"},
                                                     {"HOST_AGENT_LOGS_PATH", "/s/mounts/logs/agent"}}));
}

tb::ComposeSpec spec_for(std::string network, bool build = false) {
  tb::ComposeSpec spec;
  spec.dir = "/tasks/t/environment";
  spec.name = "Run-1";
  spec.image = "img:1";
  spec.network = std::move(network);
  spec.build = build;
  return spec;
}

std::string text(const platform::json::Box& box) { return platform::json::compact(*box); }

TEST(TbenchCompose, BaseEnvironmentAndMountDocuments) {
  tb::ComposeSpec spec = spec_for("bridge");
  auto documents = tb::overlays(spec, {}, {});
  EXPECT_EQ(text(documents.base),
            R"({"services":{"main":{"image":"img:1","container_name":"Run-1","command":["sh","-c","sleep infinity"]}}})");
  ASSERT_EQ(documents.overlays.size(), 2u);
  EXPECT_EQ(text(documents.overlays[0]), R"({"services":{"main":{"environment":{}}}})");
  EXPECT_EQ(text(documents.overlays[1]), R"({"services":{"main":{"volumes":[]}}})");

  spec = spec_for("default", true);
  spec.env = {{"B", "1"}, {"A", "2"}, {"B", "3"}};
  documents = tb::overlays(spec, {{"/h/v", "/logs/verifier"}, {"/h/a", "/logs/agent"}}, {});
  EXPECT_EQ(text(documents.base),
            R"({"services":{"main":{"image":"img:1","container_name":"Run-1","command":["sh","-c","sleep infinity"],)"
            R"("build":{"context":"/tasks/t/environment"},"pull_policy":"build"}}})");
  ASSERT_EQ(documents.overlays.size(), 2u);
  EXPECT_EQ(text(documents.overlays[0]), R"({"services":{"main":{"environment":{"B":"3","A":"2"}}}})");
  EXPECT_EQ(text(documents.overlays[1]),
            R"({"services":{"main":{"volumes":[{"type":"bind","source":"/h/v","target":"/logs/verifier"},)"
            R"({"type":"bind","source":"/h/a","target":"/logs/agent"}]}}})");
}

TEST(TbenchCompose, NetworkDocuments) {
  struct Case {
    std::string network;
    std::vector<tb::ServiceEntry> services;
    std::optional<std::string> overlay;
  };
  const std::string sealed_head = R"({"services":{"pellumbrix-net":{"image":"img:1","entrypoint":["sleep","infinity"],)"
                                  R"("networks":{"pellumbrix-sealed":{"aliases":)";
  const std::string joined = R"({"network_mode":"service:pellumbrix-net",)"
                             R"("depends_on":{"pellumbrix-net":{"condition":"service_started"}}})";
  const std::string sealed_tail = R"(},"networks":{"pellumbrix-sealed":{"internal":true}}})";
  const Case cases[] = {
      {"bridge", {{"main", false}, {"db", false}}, std::nullopt},
      {"default", {}, std::nullopt},
      {"host", {}, R"({"services":{"main":{"network_mode":"host"}}})"},
      {"none", {}, R"({"services":{"main":{"network_mode":"none"}}})"},
      // `main` alone keeps the plain mode even when it declares networks.
      {"none", {{"main", true}}, R"({"services":{"main":{"network_mode":"none"}}})"},
      {"none", {{"main", false}, {"db", false}, {"proxy", true}},
       sealed_head + R"(["main","db"]}}},"main":)" + joined + R"(,"db":)" + joined + sealed_tail},
      {"none", {{"main", true}, {"db", false}}, sealed_head + R"(["db"]}}},"db":)" + joined + sealed_tail},
      {"none", {{"db", false}, {"main", false}, {"db", false}},
       sealed_head + R"(["main","db"]}}},"main":)" + joined + R"(,"db":)" + joined + sealed_tail},
      {"outside", {}, R"({"services":{"main":{"networks":{"default":{},"outside":{}}}},"networks":{"outside":{"external":true}}})"},
  };
  for (const auto& c : cases) {
    const auto documents = tb::overlays(spec_for(c.network), {}, c.services);
    ASSERT_EQ(documents.overlays.size(), c.overlay ? 3u : 2u) << c.network;
    if (c.overlay) EXPECT_EQ(text(documents.overlays[2]), *c.overlay) << c.network << " " << c.services.size();
  }
}

}  // namespace tbench_compose_test
