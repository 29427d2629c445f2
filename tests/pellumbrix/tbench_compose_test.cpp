// Compose names, scratch folders, variables and overlay documents.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellumbrix/tbench.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace tbench_compose_test {

namespace fs = std::filesystem;
namespace tb = pellumbrix::tbench;

TEST(TbenchCompose, ProjectNames) {
  // Names are lowered, and a character other than an ASCII letter, digit, "_" or "-" becomes one
  // "-", however many bytes it has. A result that is empty or does not begin with a letter or
  // digit gets a "0" in front: "Été" lowers to "été", becomes "-t-" and ends as "0-t-". A byte
  // that is not UTF-8 also gives one "-". The literal with the dash is split so that the "C" is
  // not read as a further hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"Fix.Git", "fix-git"},
      {"_x", "0_x"},
      {"", "0"},
      {"\xC3\x89t\xC3\xA9", "0-t-"},  // Été
      {"pellumbrix-fix-git-4242", "pellumbrix-fix-git-4242"},
      {"-a", "0-a"},
      {"A B\xE2\x80\x94"
       "C",
       "a-b-c"},
      {"\xC4\xB0x", "i-x"},  // İ lowers to i and a combining dot
      {"x\xFF", "x-"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(tb::project(name), slug) << name;
}

// The scratch folders of one process lie in a folder of its own: a second process
// (a second run) never writes into the first one's, whatever the project's name.
TEST(TbenchCompose, ScratchFolders) {
  test_support::EnvGuard env("TMPDIR", "/var/scratch");
  // Taken before the fork below, so this process has already settled on its own folder when the
  // child is made.
  const fs::path root = tb::scratch("Fix.Git").parent_path();
  EXPECT_EQ(root.parent_path(), "/var/scratch");
  const std::string own = root.filename().string();
  ASSERT_TRUE(own.starts_with("pellumbrix-compose-")) << own;
  const std::string token = own.substr(std::string_view("pellumbrix-compose-").size());
  // The part after the prefix is 16 lowercase hex digits. Its value differs from run to run, so
  // just its form can be checked.
  EXPECT_EQ(token.size(), 16u) << own;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << own;
  // The folder below the process's own keeps the project's name as given, "Fix.Git", and not the
  // lowered form that `project` makes.
  EXPECT_EQ(tb::scratch("Fix.Git"), root / "Fix.Git");
  EXPECT_EQ(tb::scratch("p"), root / "p");
  // Leading slashes must be removed before the path is joined: joining an absolute path with
  // std::filesystem drops everything to its left, and "/logs/x" would then name the host's own
  // folder.
  for (const char* path : {"logs/x", "/logs/x", "//logs/x"}) {
    EXPECT_EQ(tb::host_path("p", path), root / "p/mounts/logs/x") << path;
  }

  // Carries the child's answer back, as memory is not shared after the fork.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child starts with a copy of this process's memory, including whatever was settled for the
  // folder above. It must still arrive at a different folder, so a value merely remembered from
  // before the fork would fail the test. It leaves with `_exit`, which skips destructors and exit
  // handlers, so the test program's own clean-up does not run twice.
  if (child == 0) {
    const std::string theirs = tb::scratch("Fix.Git").string();
    const bool written = ::write(pipe_ends[1], theirs.data(), theirs.size()) == static_cast<ssize_t>(theirs.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string theirs;
  char buffer[256];
  // Reading goes on until the write end is closed everywhere. This process closed its copy above;
  // had it not, the loop would wait for ever after the child has gone.
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) theirs.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked before the text is compared, so a child that failed to write its whole answer is
  // reported as that and not as a wrong path.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Both folders share the grandparent from TMPDIR; the part that differs is the process's own
  // folder between it and the project.
  EXPECT_EQ(fs::path(theirs).parent_path().parent_path(), "/var/scratch");
  EXPECT_NE(fs::path(theirs), tb::scratch("Fix.Git"));

  env.unset("TMPDIR");
  // Without TMPDIR the root moves to /tmp, but the process's own part stays the same: TMPDIR is
  // read on each call, while the token is kept.
  EXPECT_EQ(tb::scratch("p"), fs::path("/tmp") / own / "p");
}

TEST(TbenchCompose, ComposeVariables) {
  tb::ComposeSpec spec;
  spec.dir = "/tasks/t/environment";
  spec.image = "pellumbrix-env/t:latest";
  // CONTEXT_DIR and HOST_AGENT_LOGS_PATH are names the harness sets itself. The task's "mine" must
  // give way to the harness's value, while A and Z pass through.
  spec.env = {{"A", "1"}, {"CONTEXT_DIR", "mine"}, {"HOST_AGENT_LOGS_PATH", "mine"}, {"Z", "2"}};
  // The verifier and agent log mounts give a pair of variables each, one for the path inside and
  // one for the path on the host. The artifacts and data mounts give none.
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

// A spec with fixed folder, name and image, so the cases differ in network and build alone. The
// build mark is made from the name "Run-1", which lets the tests work out the expected mark
// themselves.
tb::ComposeSpec spec_for(std::string network, bool build = false) {
  tb::ComposeSpec spec;
  spec.dir = "/tasks/t/environment";
  spec.name = "Run-1";
  spec.image = "img:1";
  spec.network = std::move(network);
  spec.build = build;
  return spec;
}

// Compact text compares a whole document at once, the order of its keys included.
std::string text(const platform::json::Box& box) { return platform::json::compact(*box); }

TEST(TbenchCompose, BaseEnvironmentAndMountDocuments) {
  tb::ComposeSpec spec = spec_for("bridge");
  auto documents = tb::overlays(spec, {}, {});
  EXPECT_EQ(
      text(documents.base),
      R"({"services":{"main":{"image":"img:1","container_name":"Run-1","command":["sh","-c","sleep infinity"]}}})");
  // Without variables or mounts the two overlays are still made, just empty, and their places are
  // fixed: environment at 0, volumes at 1. A network overlay, when there is one, comes after them.
  ASSERT_EQ(documents.overlays.size(), 2u);
  EXPECT_EQ(text(documents.overlays[0]), R"({"services":{"main":{"environment":{}}}})");
  EXPECT_EQ(text(documents.overlays[1]), R"({"services":{"main":{"volumes":[]}}})");

  spec = spec_for("default", true);
  // B is given twice. The later value wins but keeps the place of the first, so the overlay reads
  // B 3, then A 2.
  spec.env = {{"B", "1"}, {"A", "2"}, {"B", "3"}};
  documents = tb::overlays(spec, {{"/h/v", "/logs/verifier"}, {"/h/a", "/logs/agent"}}, {});
  // Every build of the run carries its mark, the task's own builds too.
  const std::string mark = tb::build_mark("Run-1");
  EXPECT_EQ(mark.size(), 32u);
  // A different run name must give a different mark, since the mark is what ties a build to its
  // run.
  EXPECT_NE(mark, tb::build_mark("Run-2"));
  EXPECT_EQ(text(documents.base),
            R"({"services":{"main":{"image":"img:1","container_name":"Run-1","command":["sh","-c","sleep infinity"],)"
            R"("build":{"context":"/tasks/t/environment","args":{"PELLUMBRIX_BUILD":")" +
                mark + R"("}},"pull_policy":"build"}}})");
  // The last flag of an entry says that the service builds its image. `db` does and gets the mark
  // as a build argument; `web` does not and is left out of the base document. `main` has no build
  // part this time because the spec does not build.
  EXPECT_EQ(text(tb::overlays(spec_for("bridge"), {}, {{"db", false, true}, {"web", false, false}}).base),
            R"({"services":{"main":{"image":"img:1","container_name":"Run-1","command":["sh","-c","sleep infinity"]},)"
            R"("db":{"build":{"args":{"PELLUMBRIX_BUILD":")" +
                mark + R"("}}}}})");
  // These still belong to the documents made before the previous check, which built its own set
  // and did not replace them.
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
    // Empty means that the network needs no document of its own, so there are two overlays and not
    // three.
    std::optional<std::string> overlay;
  };
  // The closed network for several services: a helper service holds the network, and the others
  // share its network namespace, so they reach one another but not the outside. The helper carries
  // their names as aliases, since a service that borrows another's namespace has no names of its
  // own on the network.
  const std::string sealed_head = R"({"services":{"pellumbrix-net":{"image":"img:1","entrypoint":["sleep","infinity"],)"
                                  R"("networks":{"pellumbrix-sealed":{"aliases":)";
  // A service can share the helper's namespace once the helper runs, hence the dependency on its
  // start.
  const std::string joined = R"({"network_mode":"service:pellumbrix-net",)"
                             R"("depends_on":{"pellumbrix-net":{"condition":"service_started"}}})";
  // An internal network has no route to the outside, which is what "none" asks for.
  const std::string sealed_tail = R"(},"networks":{"pellumbrix-sealed":{"internal":true}}})";
  // With "none" and more than `main`, services flagged as declaring networks of their own are not
  // joined: `proxy` is left out of the aliases, and so is `main` when it carries the flag. In the
  // case that lists `db` twice, it is joined once, and `main` comes first though it is listed
  // second. A name that is not one of the known modes, like "outside", is taken as an existing
  // network, which `main` joins beside its default one.
  const Case cases[] = {
      {"bridge", {{"main", false}, {"db", false}}, std::nullopt},
      {"default", {}, std::nullopt},
      {"host", {}, R"({"services":{"main":{"network_mode":"host"}}})"},
      {"none", {}, R"({"services":{"main":{"network_mode":"none"}}})"},
      // `main` alone keeps the plain mode even when it declares networks.
      {"none", {{"main", true}}, R"({"services":{"main":{"network_mode":"none"}}})"},
      {"none",
       {{"main", false}, {"db", false}, {"proxy", true}},
       sealed_head + R"(["main","db"]}}},"main":)" + joined + R"(,"db":)" + joined + sealed_tail},
      {"none", {{"main", true}, {"db", false}}, sealed_head + R"(["db"]}}},"db":)" + joined + sealed_tail},
      {"none",
       {{"db", false}, {"main", false}, {"db", false}},
       sealed_head + R"(["main","db"]}}},"main":)" + joined + R"(,"db":)" + joined + sealed_tail},
      {"outside",
       {},
       R"({"services":{"main":{"networks":{"default":{},"outside":{}}}},"networks":{"outside":{"external":true}}})"},
  };
  for (const auto& c : cases) {
    const auto documents = tb::overlays(spec_for(c.network), {}, c.services);
    // The size is asserted, not just expected, because the next line reads the third overlay.
    ASSERT_EQ(documents.overlays.size(), c.overlay ? 3u : 2u) << c.network;
    if (c.overlay) EXPECT_EQ(text(documents.overlays[2]), *c.overlay) << c.network << " " << c.services.size();
  }
}

// A task's Compose configuration, as the engine's Compose prints it, and what of it
// reaches the host. The task folder holds a link that leads out, one that stays in
// and a socket; the harness's own mount folder may be bound too.
TEST(TbenchCompose, WhatATasksComposeFileMayReach) {
  test_support::TempDir dir;
  // Resolved first, because the temporary folder may itself lie behind a link. The messages print
  // resolved paths, and the expected texts are filled in from this one.
  const fs::path task = fs::weakly_canonical(dir.path()) / "task";
  fs::create_directories(task / "environment/data");
  fs::create_directories(task / "tests");
  // A path is followed through its links before ".." is applied. "./out/../root" is therefore
  // /etc/../root, that is /root, and is refused. Working on the text alone would give
  // "environment/root", inside the task's folder.
  fs::create_symlink("/etc", task / "environment/out");
  // A link's relative target counts from the folder the link is in, so this leads to
  // "environment/data" and binding "./in" is allowed.
  fs::create_symlink("data", task / "environment/in");
  // The harness's folder may be bound, and what lies below it, but not what lies above. Three
  // steps up from "scratch/mounts/logs/agent" is "scratch", so the case that climbs to "base.json"
  // ends at "scratch/base.json" and is refused.
  const fs::path harness = fs::weakly_canonical(dir.path()) / "scratch/mounts/logs/agent";
  fs::create_directories(harness);
  // Binding a socket to a path creates a file for it that stays after the descriptor is closed,
  // which is all this test needs. It shows that a socket is refused by what it is, even inside the
  // task's folder and under a name of its own.
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (task / "environment/engine.sock").string();
  // A socket address has room for a short path only. The length must be less than that room, not
  // equal to it, because the copy below takes the closing NUL as well.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(socket_fd);
  // Relative paths in a configuration count from the environment folder, but the limit is the
  // whole task folder, so "../tests" is allowed and "../.." is not. The project is named "t",
  // which makes "t_data" and "t_lan" its own names. The network settings at the end are replaced
  // for each case.
  const tb::Confinement confinement{task, task / "environment", {harness}, false, "t", ""};

  struct Case {
    std::string config;  // @ENV@, @TASK@, @HARNESS@ and @DIR@ stand for the folders
    std::vector<std::string> problems;
    // Stands for a run with --network host. The same host network is then accepted for a service,
    // a build and a declared network, where without it each is a problem.
    bool host_network = false;
    // The one external network that `main` may join, because the operator named it for the run.
    std::string outside_network = {};
  };
  const std::string elsewhere = " is external: another project's or the engine's ";
  // The temporary folder above the task, which stands for "just outside". From the environment
  // folder "../.." leads here, so its message ends in this path, and "../../keys" gives "keys"
  // below it.
  const std::string outside = platform::text::path_text(fs::weakly_canonical(dir.path()));
  // A message gives the path as written, and adds "which is ..." where resolving changes it:
  // "/srv" stands alone, "../.." does not. A build checks its context and its Dockerfile
  // separately, and the Dockerfile is looked up from the context, so a context of "/" gives two
  // problems, the second for "/Dockerfile". A volume, network, secret or config is reported under
  // the service that uses it, and under its own name if none does, like "spare" and "unused". A
  // service that names no network is on "default", which is why `db` is reported for it.
  const std::vector<Case> cases = {
      // What the public tasks and the harness's own documents hold stays in.
      {R"({"services":{"main":{"image":"x","volumes":["./data:/data:ro","in:/named","/anonymous",
          {"type":"bind","source":"@ENV@/data","target":"/d","bind":{"create_host_path":true}},
          {"type":"volume","source":"cache","target":"/v"},{"type":"tmpfs","target":"/t"},
          {"type":"bind","source":"@HARNESS@","target":"/logs/agent"},"@HARNESS@/sub:/x",
          "../tests:/tests:ro","./in:/in","@TASK@:/task"],
          "build":{"context":"@ENV@","dockerfile":"Dockerfile"},"env_file":["./.env",{"path":"@ENV@/x.env"}],
          "network_mode":"service:pellumbrix-net","security_opt":["no-new-privileges:true"],"privileged":false,
          "cap_drop":["ALL"],"pid":"service:db","ipc":"shareable","depends_on":{"db":{"condition":"service_started"}}},
          "db":{"build":"https://example.com/repo.git","network_mode":"none","extends":{"service":"main"}}},
          "volumes":{"cache":{},"scratch":{"driver_opts":{"type":"tmpfs","device":"tmpfs"}}},
          "networks":{"default":{"name":"t_default"}},"secrets":{"key":{"file":"./key.txt"}}})",
       {}},
      {R"({"services":{"main":{"volumes":["/:/host:ro"]},"db":{"volumes":"/srv:/srv","volumes_from":"container:x"}}})",
       {R"(service "main", key "volumes": binds /, outside the task's folder)",
        R"(service "db", key "volumes": binds /srv, outside the task's folder)",
        R"(service "db", key "volumes_from": container:x is a container outside the project)"}},
      // podman-compose passes on keys of its own.
      {R"({"services":{"main":{"pod":"other_pod","init-path":"/usr/bin/tini","label_file":"./labels",
          "logging":{"driver":"k8s-file","options":{"path":"/root/.bashrc"}},"provider":{"type":"model"}}}})",
       {R"(service "main", key "pod": a task may not join a pod)",
        R"(service "main", key "init-path": reads /usr/bin/tini, outside the task's folder)",
        R"(service "main", key "logging": writes /root/.bashrc, outside the task's folder)",
        R"(service "main", key "provider": a provider runs a program of the host)"}},
      {R"({"services":{"main":{"volumes":["~/.ssh:/root/.ssh",{"type":"bind","source":"~","target":"/h"}]}}})",
       {R"(service "main", key "volumes": binds ~/.ssh, in the user's folder)",
        R"(service "main", key "volumes": binds ~, in the user's folder)"}},
      {R"({"services":{"main":{"volumes":["../..:/up",{"type":"bind","source":"@ENV@/../../x","target":"/x"}]}}})",
       {R"(service "main", key "volumes": binds ../.., which is @DIR@, outside the task's folder)",
        R"(service "main", key "volumes": binds @ENV@/../../x, which is @DIR@/x, outside the task's folder)"}},
      // A link inside that leads out, also when `..` follows it.
      {R"({"services":{"main":{"volumes":["./out:/x","./out/../root:/y"]}}})",
       {R"(service "main", key "volumes": binds ./out, which is /etc, outside the task's folder)",
        R"(service "main", key "volumes": binds ./out/../root, which is /root, outside the task's folder)"}},
      {R"({"services":{"main":{"volumes":[{"type":"bind","source":"/var/run/docker.sock","target":"/s"},
          "/run/podman/podman.sock:/p","./engine.sock:/e"]}}})",
       {R"(service "main", key "volumes": binds /var/run/docker.sock, the engine's socket)",
        R"(service "main", key "volumes": binds /run/podman/podman.sock, the engine's socket)",
        R"(service "main", key "volumes": binds ./engine.sock, a socket)"}},
      {R"({"services":{"main":{"volumes":["@HARNESS@/../../../base.json:/b"]}}})",
       {R"(service "main", key "volumes": binds @HARNESS@/../../../base.json, which is @DIR@/scratch/base.json, )"
        R"(outside the task's folder)"}},
      {R"({"services":{"main":{"privileged":true,"devices":["/dev/sda:/dev/sda"],"cap_add":["SYS_ADMIN"],
          "security_opt":["seccomp:unconfined"],"device_cgroup_rules":["b 8:* rmw"],"gpus":"all"}}})",
       {R"(service "main", key "privileged": a task may not run privileged)",
        R"(service "main", key "devices": a task may not set it)",
        R"(service "main", key "cap_add": a task may not set it)",
        R"(service "main", key "security_opt": seccomp:unconfined is not allowed)",
        R"(service "main", key "device_cgroup_rules": a task may not set it)",
        R"(service "main", key "gpus": a task may not set it)"}},
      {R"({"services":{"main":{"pid":"host","ipc":"host","network_mode":"host"},
          "db":{"network_mode":"container:other","userns_mode":"host","uts":"host","cgroup":"ns:/proc/1/ns/cgroup",
          "volumes_from":["main","container:other:ro"]}}})",
       {R"(service "main", key "pid": host leaves the project's own namespaces)",
        R"(service "main", key "ipc": host leaves the project's own namespaces)",
        R"(service "main", key "network_mode": host needs --network host)",
        R"(service "db", key "network_mode": container:other leaves the project's own networks)",
        R"(service "db", key "userns_mode": host leaves the project's own namespaces)",
        R"(service "db", key "uts": host leaves the project's own namespaces)",
        R"(service "db", key "cgroup": ns:/proc/1/ns/cgroup leaves the project's own namespaces)",
        R"(service "db", key "volumes_from": container:other:ro is a container outside the project)"}},
      // The engine's default network is every project's.
      {R"({"services":{"main":{"network_mode":"bridge"},"db":{"network_mode":"default"}}})",
       {R"(service "main", key "network_mode": bridge puts it on the engine's default network, outside the )"
        R"(project's own networks)",
        R"(service "db", key "network_mode": default puts it on the engine's default network, outside the )"
        R"(project's own networks)"}},
      // With --network host the host's network is the run's own.
      {R"({"services":{"main":{"network_mode":"host","build":{"context":".","network":"host"}}},
          "networks":{"outer":{"name":"host","external":true}}})",
       {},
       true},
      {R"({"services":{"main":{"build":{"context":".","network":"host"}}},"networks":{"outer":{"name":"host"}}})",
       {R"(service "main", key "build": network host needs --network host)",
        R"(network "outer", key "name": the host's network needs --network host)"}},
      {R"({"services":{"main":{"env_file":"/etc/environment","build":{"context":"/","dockerfile":"Dockerfile"}},
          "db":{"env_file":[{"path":"~/.env","required":false}],
          "build":{"context":".","dockerfile":"/etc/passwd","ssh":["default"],"privileged":true,
          "additional_contexts":{"home":"/root","image":"docker-image://alpine"}}},
          "cache":{"build":{"context":".","additional_contexts":["keys=../../keys"],"entitlements":["network.host"]},
          "extends":{"file":"../common.yaml","service":"base"}}}})",
       {R"(service "main", key "env_file": reads /etc/environment, outside the task's folder)",
        R"(service "main", key "build": builds from /, outside the task's folder)",
        R"(service "main", key "build": reads /Dockerfile, outside the task's folder)",
        R"(service "db", key "env_file": reads ~/.env, in the user's folder)",
        R"(service "db", key "build": reads /etc/passwd, outside the task's folder)",
        R"(service "db", key "build": builds from /root, outside the task's folder)",
        R"(service "db", key "build": ssh hands the build the host's SSH agent or keys)",
        R"(service "db", key "build": privileged is not allowed)",
        R"(service "cache", key "build": builds from ../../keys, which is @DIR@/keys, outside the task's folder)",
        R"(service "cache", key "build": entitlements is not allowed)",
        R"(service "cache", key "extends": another file's services are not checked)"}},
      // Another project's volumes and networks, or the engine's, as the engine's Compose
      // prints them: external, or named outside the project's own names.
      {R"({"services":{"main":{"volumes":[{"type":"volume","source":"shared","target":"/s"},"data:/d","cache:/c"]},
          "db":{"volumes":"other:/o"}},
          "volumes":{"shared":{"name":"shared","external":true},"data":{"name":"shared-data"},
          "cache":{"name":"t_cache"},"other":{"external":{"name":"x"}},"spare":{"external":true}}})",
       {R"(service "main", key "volumes": volume "shared")" + elsewhere + "volume",
        R"(service "main", key "volumes": volume "data" is named shared-data, outside the project (its own )"
        R"(name is t_data))",
        R"(service "db", key "volumes": volume "other")" + elsewhere + "volume",
        R"(volume "spare", key "external": it)" + elsewhere + "volume"}},
      {R"({"services":{"main":{"networks":{"default":null,"outer":null}},"db":{},"web":{"network_mode":"none"},
          "cache":{"networks":["lan"]}},
          "networks":{"default":{"name":"podman","external":true},"outer":{"name":"outer","external":true},
          "lan":{"name":"t_lan"},"loose":{"name":"elsewhere"},"off":{"name":"none","external":true}}})",
       {R"(service "main", key "networks": network "default")" + elsewhere + "network",
        R"(service "main", key "networks": network "outer")" + elsewhere + "network",
        R"(service "db", key "networks": network "default")" + elsewhere + "network",
        R"(network "loose", key "name": it is named elsewhere, outside the project (its own name is t_loose))"}},
      // The outside network the harness joins `main` to is the operator's.
      {R"({"services":{"main":{"networks":{"default":null,"lab":null}}},
          "networks":{"default":{"name":"t_default"},"lab":{"name":"lab","external":true}}})",
       {},
       false,
       "lab"},
      {R"({"services":{"main":{"ports":[{"target":80,"published":"8080","host_ip":"127.0.0.1"}],
          "cgroup_parent":"user.slice","sysctls":{"net.core.somaxconn":"1024"},"expose":["80"],
          "secrets":["token",{"source":"key"}],"configs":[{"source":"conf","target":"/c"}]},
          "db":{"ports":[],"sysctls":{}}},
          "secrets":{"token":{"environment":"API_TOKEN"},"key":{"file":"./key.txt"},"unused":{"environment":"HOME"}},
          "configs":{"conf":{"name":"t_conf","environment":"CONF"}}})",
       {R"(service "main", key "ports": a task may not publish ports on the host)",
        R"(service "main", key "cgroup_parent": a task may not set it)",
        R"(service "main", key "sysctls": a task may not set it)",
        R"(service "main", key "secrets": secret "token" takes the host's variable API_TOKEN)",
        R"(service "main", key "configs": config "conf" takes the host's variable CONF)",
        R"(secret "unused", key "environment": it takes the host's variable HOME)"}},
      {R"({"volumes":{"root":{"driver_opts":{"type":"none","o":"bind","device":"/"}},
          "inside":{"driver_opts":{"type":"none","o":"bind","device":"@ENV@/data"}},
          "share":{"driver":"local","driver_opts":{"type":"nfs","o":"addr=10.0.0.1","device":":/export"}}},
          "secrets":{"key":{"file":"/etc/shadow"}},"configs":{"conf":{"file":"../../conf"}},
          "include":["../other.yaml"]})",
       {R"(volume "root", key "driver_opts": binds /, outside the task's folder)",
        R"(volume "share", key "driver_opts": type nfs mounts a file system of the host)",
        R"(secret "key", key "file": reads /etc/shadow, outside the task's folder)",
        R"(config "conf", key "file": reads ../../conf, which is @DIR@/conf, outside the task's folder)",
        R"(key "include": included files are not checked; put their services in the task's file)"}},
  };
  // Puts the real folders into a configuration and into the messages expected for it, as both name
  // paths that are not known until the test runs.
  const auto fill = [&](std::string text) {
    text = platform::text::replace_all(text, "@ENV@", (task / "environment").string());
    text = platform::text::replace_all(text, "@TASK@", task.string());
    text = platform::text::replace_all(text, "@HARNESS@", harness.string());
    return platform::text::replace_all(text, "@DIR@", outside);
  };
  for (const auto& c : cases) {
    const auto config = platform::json::read_text(fill(c.config));
    ASSERT_TRUE(config) << c.config;
    // A fresh copy for each case, so the network settings of one do not carry over into the next.
    tb::Confinement given = confinement;
    given.host_network = c.host_network;
    given.outside_network = c.outside_network;
    std::vector<std::string> problems;
    for (const auto& problem : c.problems) problems.push_back(fill(problem));
    // The whole list is compared, so a problem too many, one missing or a changed order all fail.
    // An empty list is the expected answer where everything stays within bounds.
    EXPECT_EQ(tb::host_reach(*config, given), problems) << c.config;
  }
}

}  // namespace tbench_compose_test
