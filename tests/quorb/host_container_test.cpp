// Container commands of a repository run, against a fake Docker client that logs
// its arguments and answers from files the test writes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "host_support.h"
#include "nostr/contracts/json.h"
#include "platform/files.h"
#include "platform/text.h"
#include "quorb/task/adapter/container_run.h"
#include "support/engine.h"

namespace {

namespace qt = quorb::task;
namespace qa = quorb::task::adapter;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using qt::host_support::noted;
using Kind = qt::Error::Kind;

// The client reports this one identity as the image's Id and as a container's Image, and SetUp
// puts it in the profile, so the three agree.
const std::string fake_image = "sha256:" + std::string(64, 'f');

// The fake client: "--config C --host H" then the Docker arguments. Each call
// appends its arguments (one per line, then "--") to calls.log.
std::string fake_docker_body(const fs::path& control) {
  // The script keeps its state in files of the control folder, so a test steers it by writing
  // them. `create` saves the label's key and value, `kill` turns `running` to false, and
  // `container inspect` reads all three back. A file `foreign` stops `create` from saving the
  // value, and a file `hang` makes `start` wait.
  const std::string c = control.string();
  // `shift 4` drops the two options and their values, so $1 and $2 are the Docker command. For an
  // argument k=a=b, `%%=*` keeps k and `#*=` keeps a=b: both cut at the first equals sign. The
  // hanging `start` uses exec, so that the sleep takes over the client's own process and leaves no
  // child of a shell.
  return "#!/bin/bash\n"
         "shift 4\n"
         "printf '%s\\n' \"$@\" -- >> " +
         c +
         "/calls.log\n"
         "case \"$1 $2\" in\n"
         "  'image inspect') printf '{\"Id\":\"" +
         fake_image +
         "\",\"Config\":{\"Volumes\":null}}' ;;\n"
         "  'container inspect')\n"
         "    printf '{\"Image\":\"" +
         fake_image +
         "\",\"Config\":{\"Labels\":{\"%s\":\"%s\"}},\"State\":{\"Running\":%s}}' "
         "\"$(cat " +
         c + "/label_key)\" \"$(cat " + c + "/label)\" \"$(cat " + c +
         "/running)\" ;;\n"
         "  *)\n"
         "    case \"$1\" in\n"
         "      create)\n"
         "        for a in \"$@\"; do case \"$a\" in io.velquarine.*=*) printf '%s' \"${a%%=*}\" > " +
         c +
         "/label_key;"
         " [ -e " +
         c + "/foreign ] || printf '%s' \"${a#*=}\" > " + c +
         "/label ;; esac; done\n"
         "        cat " +
         c +
         "/create_out ;;\n"
         "      kill) printf false > " +
         c +
         "/running ;;\n"
         "      rm) : ;;\n"
         "      start) printf out; printf err >&2; [ -e " +
         c +
         "/hang ] && exec /bin/sleep 30; exit 7 ;;\n"
         "    esac ;;\n"
         "esac\n";
}

// A test sets the control files first and then runs a command. It checks the outcome from two
// sides: calls() reads what the client was given, phases() what the host noted in its trace.
class ContainerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    control = fs::canonical(run.dir().path()) / "docker";
    fs::create_directories(control);
    client = control / "docker";
    {
      // The temporary stream closes at the end of this statement, so the script is complete on
      // disk before its digest is taken below.
      std::ofstream(client) << fake_docker_body(control);
      fs::permissions(client, fs::perms::owner_all);
    }
    // The defaults describe a container that is still running once `start` returns, which makes
    // the host kill it before removing it. `running` goes into the JSON unquoted, so its text must
    // be true or false.
    write("running", "true");
    write("label", "");
    write("label_key", "");
    // 64 characters and a newline, as a client prints a new container's identity.
    write("create_out", std::string(64, 'a') + "\n");
    socket_path = control / "docker.sock";
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the array, so the path keeps
    // its terminating zero.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    // bind makes the socket file that the profile names. Nothing listens on it, as the fake client
    // never connects.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    auto grant = run.grant();
    qa::container::Profile profile;
    profile.schema = std::string(qa::container::profile_schema);
    profile.docker_program = *qt::PathText::from(client);
    // The digest is of the script's bytes as they now stand. Tests must change its answers through
    // the control files, since an edited script would no longer match the profile.
    profile.docker_digest = nostr::contracts::json::digest_bytes(*platform::files::read_file(client));
    profile.socket = *qt::PathText::from(socket_path);
    profile.image = fake_image;
    profile.uid = 1000;
    profile.gid = 1000;
    grant.adapter_configuration->container = profile;
    auto admitted = run.admit(grant);
    ASSERT_TRUE(admitted) << admitted.error().debug();
    host.emplace(std::move(*admitted));
    std::error_code ignored;
    // Drops whatever admission made the client log, so that the first entry of calls() is the
    // test's own `create`. The error code keeps a failed removal from throwing.
    fs::remove(control / "calls.log", ignored);
  }
  void TearDown() override {
    // The listener is still -1 if SetUp stopped before opening it.
    if (listener >= 0) ::close(listener);
  }
  // Replaces the file's whole text and closes it at once, so the client's next call reads the new
  // one. An empty text still makes the file, which is enough for `foreign` and `hang`.
  void write(const std::string& name, const std::string& text) const { std::ofstream(control / name) << text; }
  // Each call's Docker arguments.
  std::vector<std::vector<std::string>> calls() const {
    // One list is always open for the call being read. The lines start, --attach, X, -- give
    // {start, --attach, X} and a new empty list, which the last step drops. With no log, the
    // single empty list is dropped and the result is empty.
    std::vector<std::vector<std::string>> out(1);
    std::ifstream in(control / "calls.log");
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& step : noted(run.trace(), "container_control")) out.push_back(step["phase"]);
    return out;
  }

  // Declared first and so destroyed last, after the host that was admitted from it.
  qt::host_support::Run run;
  fs::path control;
  fs::path client;
  fs::path socket_path;
  int listener = -1;
  std::optional<qa::Host> host;
};

TEST_F(ContainerRun, RunsACommandInAFreshContainerAndRemovesIt) {
  EXPECT_EQ(host->execution_workspace(), "/workspace");
  auto seen = host->command("make test", std::chrono::seconds(30));
  ASSERT_TRUE(seen) << seen.error().message();
  // The fake `start` writes "out" to its standard output and "err" to its standard error.
  EXPECT_EQ(seen->output, "outerr") << "no separator between the streams";
  EXPECT_EQ(seen->exit_code, 7);
  EXPECT_FALSE(seen->timed_out);

  const auto all = calls();
  // The five phases checked below and the `start`, which is not noted as a phase: 5 + 1 = 6.
  ASSERT_EQ(all.size(), 6u);
  // The host works inside this process, so the test can form the same name from its own process
  // number.
  const std::string name = qa::container::container_name(host->admission().grant_digest, ::getpid(), 1);
  const std::string identity = qa::container::identity("t1", host->admission().grant_digest, 1);
  EXPECT_EQ(all[0], qa::container::create_arguments(*host->configuration().container, name, identity, 1ULL << 30,
                                                    run.workspace().string(), true, "make test"));
  EXPECT_EQ(std::count(all[0].begin(), all[0].end(), "--mount"), 2);
  // 32 and 34 are positions in the whole `create` argument list: an argument added before the
  // mounts moves them. The second mount lays a read-only .git over the writable workspace.
  EXPECT_EQ(all[0][32], "type=bind,source=" + run.workspace().string() + ",target=/workspace");
  EXPECT_EQ(all[0][34], "type=bind,source=" + run.workspace().string() + "/.git,target=/workspace/.git,readonly");
  EXPECT_EQ(all[1], (std::vector<std::string>{"start", "--attach", std::string(64, 'a')}));
  // The first inspect finds the container running. The kill sets `running` to false, so the second
  // one finds it stopped and it can be removed.
  EXPECT_EQ(phases(), (std::vector<std::string>{"create", "inspect", "kill", "inspect", "remove"}));
  const auto results = noted(run.trace(), "effect_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["container_removed"], true);
  EXPECT_EQ(results[0]["result"]["output"], "outerr");
  EXPECT_TRUE(host->marks().group_clear);
  EXPECT_FALSE(host->fault());
}

TEST_F(ContainerRun, AStoppedContainerIsRemovedWithoutAKill) {
  write("running", "false");
  // 64 capitals without a newline are also taken as an identity.
  write("create_out", std::string(64, 'A'));
  auto seen = host->command("true", std::chrono::seconds(30));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(phases(), (std::vector<std::string>{"create", "inspect", "remove"}));
}

TEST_F(ContainerRun, AnUnclearIdentityIsRefusedAndTheContainerRemovedByName) {
  // One character short of an identity. The container may exist all the same, so it is cleaned up
  // by the name given to `create`.
  write("create_out", std::string(63, 'a'));
  auto seen = host->command("true", std::chrono::seconds(30));
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().kind(), Kind::InvalidTransition);
  EXPECT_EQ(host->fault(), "container identity was unavailable");
  EXPECT_EQ(phases(), (std::vector<std::string>{"create", "inspect", "kill", "inspect", "remove"}));
  // The fault stays with the host: a later command is refused too.
  EXPECT_EQ(host->command("true", std::chrono::seconds(30)).error().kind(), Kind::InvalidTransition)
      << "no further effect";
}

TEST_F(ContainerRun, AContainerOfAnotherIdentityIsLeftAlone) {
  // `create` still saves the label's key, so inspect answers with the expected key but the other
  // owner's value. The host then neither kills nor removes the container.
  write("foreign", "");
  write("label", "someone:else:1");
  auto seen = host->command("true", std::chrono::seconds(30));
  // The command itself ran, so its result is returned. The failed cleanup shows in the fault and
  // the marks instead.
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(phases(), (std::vector<std::string>{"create", "inspect"}));
  EXPECT_EQ(host->fault(), "container cleanup is unknown; no further effect is admitted");
  EXPECT_FALSE(host->marks().group_clear);
}

TEST_F(ContainerRun, ACommandPastItsTimeOutIsStoppedAndTheContainerRemoved) {
  write("hang", "");
  // The client would sleep for 30 seconds, far past this limit of half a second.
  auto seen = host->command("sleep", std::chrono::milliseconds(500));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_TRUE(seen->timed_out);
  EXPECT_FALSE(seen->exit_code);
  const auto results = noted(run.trace(), "effect_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["container_removed"], true);
}

// ---- on the real container engine ----

// The podman set-up that scripts/setup makes; why it is unusable, if it is.
std::optional<std::string> engine_unusable(const std::string& image) {
  // Ordered from the program, to the image, to a container that really starts. The first failure
  // is the one reported, and no value means the engine is usable.
  for (const std::string& line :
       std::vector<std::string>{"/usr/bin/podman --version", "/usr/bin/podman image exists " + image,
                                "/usr/bin/podman run --rm " + image + " true"}) {
    if (std::system((line + " >/dev/null 2>&1").c_str()) != 0)
      return line + " failed (scripts/setup prepares the engine)";
  }
  return std::nullopt;
}

// A client shim over podman: drops "--config" and "--host" (the test's socket
// stands for the daemon's), unwraps one-element inspect arrays and gives Id and
// Image the "sha256:" podman leaves off.
constexpr std::string_view podman_shim = R"(#!/usr/bin/python3
import json, os, subprocess, sys
args, i = [], 1
while i < len(sys.argv):
    if sys.argv[i] in ("--config", "--host"):
        i += 2
        continue
    args.append(sys.argv[i])
    i += 1
if args[:2] in (["image", "inspect"], ["container", "inspect"]):
    done = subprocess.run(["/usr/bin/podman", *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        sys.exit(done.returncode)
    value = json.loads(done.stdout)
    if isinstance(value, list) and len(value) == 1:
        value = value[0]
    for key in ("Id", "Image"):
        if isinstance(value.get(key), str) and not value[key].startswith("sha256:"):
            value[key] = "sha256:" + value[key]
    print(json.dumps(value))
    sys.exit(0)
if args[:1] in (["run"], ["create"]):
    args[1:1] = ["--label", RUN_LABEL]
os.execv("/usr/bin/podman", ["podman", *args])
)";

TEST(ContainerEngine, RunsCommandsInRealContainersAndLeavesNoneBehind) {
  const std::string image_name = "localhost/pellumbrix-base:latest";
  if (auto why = engine_unusable(image_name)) {
    // With CI set, a missing engine fails the test, so that it cannot go unnoticed as a skip
    // there.
    if (std::getenv("CI") != nullptr) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  test_support::engine::Slot slot;
  qt::host_support::Run run;
  // The container's user must reach the workspace.
  for (fs::path at = run.workspace(); at != at.root_path(); at = at.parent_path()) {
    // Stops below the shared temporary folder, whose own permissions stay as they are.
    if (at == fs::temp_directory_path()) break;
    fs::permissions(at, fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  const fs::path control = fs::canonical(run.dir().path());
  const fs::path shim = control / "docker-shim";
  // What the shim starts carries the run's label, so that a later test removes it
  // should this run be killed first.
  std::ofstream(shim) << platform::text::replace_all(std::string(podman_shim), "RUN_LABEL",
                                                     "\"" + test_support::engine::run_label() + "\"");
  // The shim is started as a program, so it needs the execute bit.
  fs::permissions(shim, fs::perms::owner_all);
  const fs::path socket_path = control / "daemon.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  std::string id;
  {
    FILE* pipe = ::popen(("/usr/bin/podman image inspect --format '{{.Id}}' " + image_name).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[128] = {};
    if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) id = buffer;
    ::pclose(pipe);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  }
  // Podman prints the bare 64 digits. Anything else, such as no output, ends the test before a
  // profile is built on it.
  ASSERT_EQ(id.size(), 64u);

  auto grant = run.grant();
  // This is what makes the write to written.txt fail below.
  grant.write_workspace = false;
  qa::container::Profile profile;
  profile.schema = std::string(qa::container::profile_schema);
  profile.docker_program = *qt::PathText::from(shim);
  // Taken after the label was put into the shim, as the digest must match the file that runs.
  profile.docker_digest = nostr::contracts::json::digest_bytes(*platform::files::read_file(shim));
  profile.socket = *qt::PathText::from(socket_path);
  profile.image = "sha256:" + id;
  profile.uid = 1000;
  profile.gid = 1000;
  grant.adapter_configuration->container = profile;
  // Other tests run containers at the same time: look only for this run's own.
  std::string own_label;
  {
    // The host lives only in this block, so it is gone before the containers are listed.
    auto host = run.admit(grant);
    ASSERT_TRUE(host) << host.error().debug();
    // Ends before the part that changes from command to command, so one search covers the
    // containers of all four.
    own_label = "t1:" + host->admission().grant_digest + ":";
    auto hello = host->command("cat notes.md; echo to-err >&2", std::chrono::seconds(120));
    ASSERT_TRUE(hello) << hello.error().message() << " " << host->fault().value_or("");
    EXPECT_EQ(hello->output, "hello notes\nto-err\n");
    EXPECT_EQ(hello->exit_code, 0);
    auto failing = host->command("exit 3", std::chrono::seconds(120));
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->exit_code, 3);
    auto readonly = host->command("echo x > written.txt", std::chrono::seconds(120));
    ASSERT_TRUE(readonly);
    EXPECT_NE(readonly->exit_code, 0);
    // Checked on the host's side too, since a failing exit code alone would not show that nothing
    // was written.
    EXPECT_FALSE(fs::exists(run.workspace() / "written.txt"));
    auto slow = host->command("sleep 30", std::chrono::seconds(3));
    ASSERT_TRUE(slow);
    EXPECT_TRUE(slow->timed_out);
    // The message is evaluated only when the check fails, and so only when there is a fault to
    // read.
    EXPECT_FALSE(host->fault()) << *host->fault();
    EXPECT_TRUE(host->marks().group_clear);
  }
  ::close(listener);
  // With -a the list includes stopped containers, so one that was killed but not removed is found
  // as well.
  FILE* pipe = ::popen("/usr/bin/podman ps -a --format '{{.Labels}}'", "r");
  ASSERT_NE(pipe, nullptr);
  std::string listed;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) listed += buffer;
  ::pclose(pipe);
  // The search runs over the joined text, because a long line may arrive in several reads and
  // split the label.
  EXPECT_EQ(listed.find(own_label), std::string::npos) << "no container carries the run's label: " << listed;
}

}  // namespace
