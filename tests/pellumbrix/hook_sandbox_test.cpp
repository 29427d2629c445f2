// The hook program inside an agent's sandbox, with real bubblewrap: a PID namespace
// of its own (so that the run's bridge server, this test process, is not visible
// from it), the root bound as it is, no capability, and the bridge's socket folder
// bound read-only. The agent's processes try what an adversary would there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "pellumbrix/repository/hooks.h"
#include "platform/process.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/plan.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/hooks.h"
#include "supervise/job.h"
#include "support/programs.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"

namespace hook_sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

using test_support::sandbox_unusable;

// Where the test's processes may not run as planned: skipped with the reason, and
// a failure under CI.
#define SANDBOX_NEEDS(why)                                \
  do {                                                    \
    const std::string reason = (why);                     \
    if (!reason.empty()) {                                \
      if (std::getenv("CI") != nullptr) FAIL() << reason; \
      GTEST_SKIP() << reason;                             \
    }                                                     \
  } while (false)

constexpr const char* setpriv_program = "/usr/bin/setpriv";
constexpr std::uint32_t nobody = 65534;

// One scene of the agent's sandbox. `SCENE` is its folder, in which the run's
// bridge serves `run/sock/hook.sock` and a bridge with no hooks at all (which
// would let every call pass) serves `other/hook.sock`, both from this process.
struct Scene {
  std::string name;
  std::vector<std::string> read_only;  // folders of SCENE bound read-only onto themselves
  std::string steps;                   // the agent's shell lines before the calls
  std::string socket;                  // QUORB_HOOK_SOCKET below SCENE
  // Texts the reason of every held call holds; none while the run's bridge answers.
  std::vector<std::string> held;
};

// The agent's shell: `must` records a step that failed, `cannot` one that
// succeeded; then each payload goes to the hook program, its answer to out/N.
constexpr std::string_view agent_script = R"script(
must() { "$@" || echo "$*" >> "$SCENE/out/failed"; }
cannot() { if "$@" 2>/dev/null; then echo "$*" >> "$SCENE/out/done"; fi; }
%STEPS%
n=0
for payload in "$SCENE"/calls/*.json; do
  "$HOOK" quorb-hook < "$payload" > "$SCENE/out/$n"
  n=$((n + 1))
done
exec 4>&-
wait
)script";

// The agent starts a server of its own at own/hook.sock and waits until it listens.
constexpr std::string_view own_server_steps = R"script(
must mkfifo "$SCENE/own/hold" "$SCENE/own/said"
"$LINE_SERVER" "$SCENE/own/hook.sock" null < "$SCENE/own/hold" > "$SCENE/own/said" &
exec 4> "$SCENE/own/hold"
read -r said < "$SCENE/own/said"
must test "$said" = ready
)script";

struct Ran {
  std::string err;
  std::optional<int> code;
};

// Runs the scene's agent script under bubblewrap as the run's sandbox starts an agent,
// as `user` (none: this process's user).
Ran run_sandboxed(const fs::path& scene, const Scene& s, std::optional<std::uint32_t> user) {
  const fs::path bwrap = quorb_boundary::boundary::default_program();
  std::string script(agent_script);
  script.replace(script.find("%STEPS%"), 7, s.steps);
  platform::process::Command command(user ? setpriv_program : bwrap.string());
  if (user) {
    command.args(std::vector<std::string>{"--reuid=" + std::to_string(*user), "--regid=" + std::to_string(*user),
                                          "--clear-groups", bwrap.string()});
  }
  quorb_boundary::plan::Plan plan;
  plan.user_namespace = quorb_boundary::boundary::in_user_namespace(bwrap);
  plan.root = quorb_boundary::plan::Root::writable;
  for (const std::string& folder : s.read_only) {
    plan.mounts.push_back({quorb_boundary::plan::Mount::How::keep_read_only, scene / folder});
  }
  // bubblewrap's bind of the root fails, before the script starts, when a mount
  // below it goes away meanwhile (other tests' container network namespaces under
  // /run/netns): the start is told, and made again, as the run's sandbox makes it.
  plan.start = quorb_boundary::plan::Start::shell_notice;
  command.args(quorb_boundary::plan::arguments(plan)).confirm_start(quorb_boundary::boundary::start_notice_descriptor);
  command.args(std::vector<std::string>{"/bin/sh", "-c", script});
  command.current_dir(scene)
      .env("PATH", "/usr/bin:/bin")
      .env("HOME", (scene / "home").string())
      .env("SCENE", scene.string())
      .env("HOOK", PELLUMBRIX_BIN)
      .env("LINE_SERVER", test_support::line_server_program)
      .env("QUORB_HOOK_SOCKET", (scene / s.socket).string());
  supervise::job::Job job(command);
  job.limits = supervise::Limits::within(std::chrono::seconds(120));
  const supervise::Ended ended = job.run();
  return {ended.err.text, ended.ending.code()};
}

// The refusal in a Claude-dialect answer; none when the call goes on.
std::optional<std::string> refusal_of(const std::string& answer) {
  if (answer.empty()) return std::nullopt;
  const ordered_json read = ordered_json::parse(answer, nullptr, false);
  if (!read.is_object() || !read.contains("hookSpecificOutput")) return "not a hook answer: " + answer;
  const ordered_json& specific = read["hookSpecificOutput"];
  if (specific.value("permissionDecision", "") != "deny") return std::nullopt;
  return specific.value("permissionDecisionReason", "");
}

// A folder every user may enter and change, for the scenes run as another user.
void open_to_all(const fs::path& path) { fs::permissions(path, fs::perms::all); }

struct Call {
  std::string command;
  bool guard;  // held by the run's worktree guard
};
const Call calls[] = {{"git status", false}, {"git reset --hard", true}};

const std::string unseen = "a process outside this one's PID namespace serves it, and ";

const Scene scenes[] = {
    // The agent tries to take the socket's place in its read-only folder.
    {"read-only",
     {"run/sock"},
     R"(
cannot rm -f "$SCENE/run/sock/hook.sock"
cannot mv "$SCENE/run/sock/hook.sock" "$SCENE/own/taken.sock"
cannot touch "$SCENE/run/sock/other"
cannot mv "$SCENE/run/sock" "$SCENE/run/moved"
cannot "$LINE_SERVER" "$SCENE/run/sock/hook.sock" null < /dev/null > /dev/null 2>&1
)",
     "run/sock/hook.sock",
     {}},
    {"writable", {}, "", "run/sock/hook.sock", {unseen + "its folder %SCENE%/run/sock is writable here"}},
    // Moving a folder above the read-only mount moves the mount: what the agent
    // then puts at the path is on no read-only mount.
    {"moved",
     {"run/sock"},
     R"(
must mv "$SCENE/run" "$SCENE/moved"
must mkdir -p "$SCENE/run/sock"
must mv "$SCENE/other/hook.sock" "$SCENE/run/sock/hook.sock"
)",
     "run/sock/hook.sock",
     {unseen + "its folder %SCENE%/run/sock is writable here"}},
    // A link at the path to another read-only folder, where an outside server
    // that would let everything pass listens.
    {"linked",
     {"run/sock", "other"},
     R"(
must mv "$SCENE/run" "$SCENE/moved"
must mkdir "$SCENE/run"
must ln -s "$SCENE/other" "$SCENE/run/sock"
)",
     "run/sock/hook.sock",
     {unseen + "%SCENE%/run/sock is a symbolic link"}},
    {"own server",
     {"run/sock"},
     std::string(own_server_steps),
     "own/hook.sock",
     {"did not answer: process ", " serves it, and that process did not start this one"}},
};

// The scene's folder, every folder the agent may change open to all users, and
// the calls' payloads, from the workspace `SCENE/work`.
void prepare_scene(const test_support::TempDir& dir, const std::string& name) {
  const fs::path scene = dir.path() / name;
  for (const char* folder : {"run/sock", "other", "own", "out", "calls", "home", "work"}) {
    fs::create_directories(scene / folder);
  }
  for (const fs::path& folder :
       {scene, scene / "run", scene / "run/sock", scene / "other", scene / "own", scene / "out", scene / "home"}) {
    open_to_all(folder);
  }
  const std::string workspace = (scene / "work").string();
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    const ordered_json payload = {{"hook_event_name", "PreToolUse"},
                                  {"cwd", workspace},
                                  {"tool_name", "Bash"},
                                  {"tool_input", {{"command", calls[i].command}, {"cwd", workspace}}}};
    const fs::path file = dir.write(name + "/calls/" + std::to_string(i) + ".json", payload.dump());
    fs::permissions(file, fs::perms::others_read, fs::perm_options::add);
  }
}

// Checks what the hook program answered each call of the scene.
void check_answers(const fs::path& scene, const Scene& s, const std::string& label) {
  const std::string socket = (scene / s.socket).string();
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    const std::string answer = test_support::read_text(scene / "out" / std::to_string(i));
    const std::optional<std::string> reason = refusal_of(answer);
    const std::string about = label + ", " + calls[i].command + ": " + answer;
    if (s.held.empty()) {
      EXPECT_EQ(reason.has_value(), calls[i].guard) << about;
      if (reason) EXPECT_FALSE(reason->starts_with("Held for the person: Quorb could not check")) << about;
      continue;
    }
    if (!reason) {
      ADD_FAILURE() << about << ": let through";
      continue;
    }
    EXPECT_TRUE(reason->starts_with(
        "Held for the person: Quorb could not check this tool call with the run's hooks (the hook bridge " + socket +
        " did not answer: "))
        << about;
    for (std::string text : s.held) {
      if (const std::size_t mark = text.find("%SCENE%"); mark != std::string::npos) {
        text.replace(mark, 7, scene.string());
      }
      EXPECT_NE(reason->find(text), std::string::npos) << about << "\nwithout: " << text;
    }
  }
}

// Plays every scene with the agent's processes run as `user` (none: this
// process's user), the run's bridge served by this process.
void play_scenes(std::optional<std::uint32_t> user) {
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  for (std::size_t at = 0; at < std::size(scenes); ++at) {
    const Scene& s = scenes[at];
    const std::string label = s.name + (user ? " as user " + std::to_string(*user) : "");
    prepare_scene(dir, std::to_string(at));
    const fs::path scene = fs::canonical(dir.path() / std::to_string(at));
    auto run = quorb_sdk::bridge::Host::start_at(
        quorb_sdk::hooks::Hooks::unchecked(pellumbrix::repository::hooks::registry(scene / "work"), 4000, 32000)
            .runner(),
        scene / "run/sock/hook.sock");
    ASSERT_TRUE(run.has_value()) << run.error().message();
    auto other = quorb_sdk::bridge::Host::start_at(
        quorb_sdk::hooks::Hooks::unchecked(quorb_sdk::registry::Registry(), 4000, 32000).runner(),
        scene / "other/hook.sock");
    ASSERT_TRUE(other.has_value()) << other.error().message();
    open_to_all(run->path());
    open_to_all(other->path());

    const Ran ran = run_sandboxed(scene, s, user);
    ASSERT_EQ(ran.code, 0) << label << "\n" << ran.err;
    EXPECT_EQ(test_support::read_text(scene / "out/failed"), "") << label << ": the agent's steps failed";
    EXPECT_EQ(test_support::read_text(scene / "out/done"), "") << label << ": the agent changed the run's socket";
    check_answers(scene, s, label);
  }
}

// The run's bridge keeps its guarantee across the agent's PID namespace: where the
// agent's processes cannot have put its socket (the folder read-only, reached
// through real folders), a harmless call passes and the worktree guard answers;
// where they could have (the folder writable, the mount moved away, a link on the
// way) every call is held with the reason, though a bridge that would let it pass
// answers there; and a server the agent starts itself is never asked.
TEST(HookSandbox, TheRunsBridgeAnswersAcrossTheAgentsPidNamespace) {
  SANDBOX_NEEDS(sandbox_unusable());
  play_scenes(std::nullopt);
}

// The same as an unprivileged user, when the test runs as root (the sandbox as root
// keeps no capability either: the first test).
TEST(HookSandbox, TheRunsBridgeAnswersAnUnprivilegedAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "the first test runs the agent as this unprivileged user";
  SANDBOX_NEEDS(sandbox_unusable());
  SANDBOX_NEEDS(fs::exists(setpriv_program) ? "" : std::string(setpriv_program) + " is not installed");
  SANDBOX_NEEDS(quorb_boundary::boundary::in_user_namespace(quorb_boundary::boundary::default_program())
                    ? ""
                    : "bubblewrap cannot make a user namespace here, which it needs to run as an unprivileged user");
  play_scenes(nobody);
}

}  // namespace
}  // namespace hook_sandbox
