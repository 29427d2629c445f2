// The loop's environment: `docker exec` through a fake docker that records its
// arguments and input, the capped child run, the files in view, steering, and the
// loop's hook events with their answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loop_fakes.h"
#include "pellumbrix_loop/env.h"
#include "pellumbrix_loop/hooks.h"
#include "support/blocking_clock.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace pellumbrix_loop_test {
namespace loop_env_tests {

namespace fs = std::filesystem;
using loop_fakes::FakeEnv;
using loop_fakes::Json;
using loop_fakes::test_hook;
namespace env = pellumbrix_loop::env;
namespace hooks = pellumbrix_loop::hooks;
namespace state = pellumbrix_loop::state;
using quorb_sdk::events::Event;
using quorb_sdk::outcome::HookOutcome;

// Builds the text expected where output was cut; n counts the characters missing at that spot, and
// a newline on each side sets the note on a line of its own.
std::string marker(std::size_t n) { return "\n[\u2026 " + std::to_string(n) + " characters left out \u2026]\n"; }

// A docker that records its arguments (NUL-separated) and standard input, then does
// what the file "mode" in its folder says.
constexpr std::string_view kFakeDocker = R"(
dir=$(dirname "$0")
printf '%s\0' "$@" > "$dir/args"
case $(cat "$dir/mode") in
  streams) cat > "$dir/stdin"; printf a; printf b >&2 ;;
  stderr-only) printf 'only' >&2 ;;
  newline) printf 'a\n'; printf b >&2 ;;
  exit124) printf 'slow'; exit 124 ;;
  signal) kill -9 $$ ;;
  outlive) exec /bin/sleep 1000 ;;
  flood) head -c 5000000 /dev/zero | tr '\000' x; head -c 3000000 /dev/zero >&2 ;;
  invalid) printf '\377\376ok' ;;
  cat) for last; do :; done; exec cat -- "$last" ;;
  accents) awk 'BEGIN { for (i = 0; i < 200000; i++) printf "\303\251" }' ;;
  zero) exec cat /dev/zero ;;
esac
)";

// Each instance has its own folder, through which test and script talk: docker() writes "mode"
// there, and the script reads it on each call and leaves "args" and, in the streams mode, "stdin"
// behind. "args" is overwritten by each call, so it shows the latest one.
class FakeDocker {
 public:
  test_support::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path program = test_support::fake_program(dir.path(), "docker", kFakeDocker);
  std::shared_ptr<test_support::BlockingClock> clock = std::make_shared<test_support::BlockingClock>();

  // The mode belongs to the folder, not to the returned object, so a later call also changes what
  // earlier returned dockers do. The 30 seconds are the limit for read(); run() gets its own with
  // each call.
  env::Docker docker(std::string_view mode, std::optional<std::string> user = std::nullopt) {
    (void)dir.write("mode", mode);
    env::Docker out("box", "/app", std::move(user), std::chrono::seconds(30));
    out.program = program.string();
    out.clock = clock;
    return out;
  }
  std::vector<std::string> args() const {
    const std::string text = test_support::read_text(dir / "args");
    std::vector<std::string> out;
    std::size_t start = 0;
    // A NUL ends each argument, so spaces, quotes and newlines inside one survive, and an empty
    // argument comes back as an empty string. Text after the last NUL would be dropped.
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', start)) {
      out.push_back(text.substr(start, at - start));
      start = at + 1;
    }
    return out;
  }
};

// Pins the exact command line. The user's command is not in it: it travels on standard input with
// a newline added, so it needs no quoting for the nested shells.
TEST(LoopEnvTest, DockerRunArgumentsAndInput) {
  FakeDocker fake;
  env::Docker docker = fake.docker("streams", "agent");
  // A limit of zero seconds is raised to one, which is the 1 after "-k 5" in the script below. GNU
  // timeout takes 0 as no limit at all.
  const state::CommandResult result = docker.run("echo 'hi'", std::chrono::seconds(0));
  // Two choices are nested here: with timeout present, an inner sh picks bash or sh under it;
  // without it, the same pick is made with no limit inside the container. The -s makes the chosen
  // shell read its commands from standard input.
  const std::string script =
      "umask 022; if command -v timeout >/dev/null 2>&1; then exec timeout -k 5 1 sh -c 'if command -v bash "
      ">/dev/null 2>&1; then exec bash -s; else exec sh -s; fi'; else if command -v bash >/dev/null 2>&1; then exec "
      "bash -s; else exec sh -s; fi; fi";
  EXPECT_EQ(fake.args(),
            (std::vector<std::string>{"exec", "-u", "agent", "-i", "-w", "/app", "box", "sh", "-c", script}));
  EXPECT_EQ(test_support::read_text(fake.dir / "stdin"), "echo 'hi'\n");
  EXPECT_EQ(result.command, "echo 'hi'");
  // The fake printed "a" and "b" on separate streams with no newline; one is put between them,
  // standard output first.
  EXPECT_EQ(result.output, "a\nb");
  EXPECT_EQ(result.exit, 0);
  EXPECT_FALSE(result.timed_out);
  // With a user set, the list is exec, -u, agent, -i, -w, /app, box, sh, so index 7 is the shell
  // right after the container name.
  EXPECT_EQ(docker.run_arguments(std::chrono::seconds(42))[7], "sh");
  EXPECT_NE(docker.run_arguments(std::chrono::seconds(42)).back().find("timeout -k 5 42 sh -c"), std::string::npos);
  // Without a user there is no -u pair. The path stays one argument despite its space, and "--"
  // keeps a path with a leading dash from being taken as an option of cat.
  EXPECT_EQ(fake.docker("x").read_arguments("a b"),
            (std::vector<std::string>{"exec", "-w", "/app", "box", "cat", "--", "a b"}));
}

TEST(LoopEnvTest, DockerRunOutputs) {
  struct Case {
    std::string mode;
    std::string output;
    std::optional<std::int32_t> exit;
    bool timed_out;
  };
  // An output already ending in a newline gets no second one before standard error. Exit 124 is
  // reported as a time-out with its code kept, while death by signal leaves no code and is no
  // time-out. In the flood case each pipe first keeps pipe_bytes, and one newline joins them; of
  // that joined text the first and last 6,000 characters stay, so the marker counts pipe_bytes * 2
  // + 1 - 12000 and not the bytes the pipes had already dropped.
  const std::vector<Case> cases = {
      {"stderr-only", "only", 0, false},
      {"newline", "a\nb", 0, false},
      {"exit124", "slow", 124, true},
      {"signal", "", std::nullopt, false},
      {"invalid", "\uFFFD\uFFFDok", 0, false},
      {"flood",
       std::string(6000, 'x') + marker(pellumbrix_loop::env::pipe_bytes * 2 + 1 - 12000) + std::string(6000, '\0'), 0,
       false},
  };
  for (const auto& c : cases) {
    FakeDocker fake;
    const state::CommandResult result = fake.docker(c.mode).run("cmd", std::chrono::seconds(30));
    EXPECT_EQ(result.output, c.output) << c.mode;
    EXPECT_EQ(result.exit, c.exit) << c.mode;
    EXPECT_EQ(result.timed_out, c.timed_out) << c.mode;
  }
}

TEST(LoopEnvTest, DockerCommandPastTheHostDeadline) {
  FakeDocker fake;
  env::Docker docker = fake.docker("outlive");
  // The host waits ten seconds longer than the command's own limit, 2 + 10 = 12, which leaves room
  // for the time-out inside the container and its five-second kill delay to act first.
  const auto deadline = fake.clock->now() + std::chrono::seconds(12);
  // Declared before the thread that writes it: the jthread is destroyed first and joins, so an
  // early return from a failed assertion can't leave the thread writing to a dead variable.
  std::optional<state::CommandResult> result;
  std::jthread worker([&] { result = docker.run("sleep", std::chrono::seconds(2)); });
  // The clock may move only once run() waits on this deadline. Advanced earlier, run() would count
  // its 12 seconds from the later time and the wait would not end.
  ASSERT_TRUE(fake.clock->await_deadline(deadline));
  fake.clock->advance(std::chrono::seconds(12));
  worker.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "[the host stopped the command at its deadline]");
  EXPECT_EQ(result->exit, std::nullopt);
  EXPECT_TRUE(result->timed_out);
  EXPECT_GE(result->seconds, 12.0);
}

// A failed start is reported as a result with no exit code and zero seconds, and the reason goes
// into the output; read() turns the same failure into no content.
TEST(LoopEnvTest, DockerThatCannotStart) {
  env::Docker docker("box", "/app", std::nullopt, std::chrono::seconds(5));
  docker.program = "/nonexistent/docker";
  const state::CommandResult result = docker.run("ls", std::chrono::seconds(5));
  EXPECT_TRUE(result.output.starts_with("couldn't start: ")) << result.output;
  EXPECT_EQ(result.exit, std::nullopt);
  EXPECT_EQ(result.seconds, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(docker.read("x"), std::nullopt);
}

TEST(LoopEnvTest, DockerReadsFiles) {
  FakeDocker fake;
  const fs::path small = fake.dir.write("small.txt", "hello\n");
  EXPECT_EQ(fake.docker("cat").read(small.string()), "hello\n");
  // A failing cat gives no content, which differs from the empty string an empty file would give.
  EXPECT_EQ(fake.docker("cat").read((fake.dir / "missing").string()), std::nullopt);
  EXPECT_EQ(fake.docker("cat").read(fake.dir.path().string()), std::nullopt);  // a directory
  // 200,000 two-byte characters: 160,000 bytes kept, the rest counted exactly.
  const std::optional<std::string> big = fake.docker("accents").read("big");
  ASSERT_TRUE(big);
  // Lengths count characters, not bytes: 40,000 kept plus 160,000 in the marker make the 200,000
  // printed, and no two-byte character is split at the cut.
  std::string want;
  for (int i = 0; i < 40'000; ++i) want += "\u00e9";
  EXPECT_EQ(*big, want + marker(160'000));
}

TEST(LoopEnvTest, DockerReadOfAnEndlessFileStopsAtItsDeadline) {
  FakeDocker fake;
  env::Docker docker = fake.docker("zero");
  // A read gets exactly the 30 seconds given at construction, without the extra ten that run()
  // adds.
  const auto deadline = fake.clock->now() + std::chrono::seconds(30);
  // The outer optional tells whether read() returned at all, the inner one whether it found
  // content; a single level could not tell a read that never finished from one that gave nothing.
  std::optional<std::optional<std::string>> read;
  std::jthread worker([&] { read = docker.read("/dev/zero"); });
  ASSERT_TRUE(fake.clock->await_deadline(deadline));
  fake.clock->advance(std::chrono::seconds(30));
  worker.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
}

TEST(LoopEnvTest, ExecuteFeedsInputWhileBothPipesDrain) {
  // Far more than a pipe holds. If all input were written before any output was read, cat would
  // block on its full output pipe and both sides would wait forever.
  const std::string input(3'000'000, 'i');
  env::Execution how;
  how.input = input;
  const env::Executed ran = env::execute(platform::process::Command("/bin/cat"), how);
  EXPECT_EQ(ran.end, env::Executed::End::Exited);
  EXPECT_EQ(ran.exit, 0);
  // The total goes on counting after the kept text has reached pipe_bytes, so the size of the cut
  // stays known.
  EXPECT_EQ(ran.out.total, input.size());
  EXPECT_EQ(ran.out.text.size(), env::pipe_bytes);
  EXPECT_TRUE(ran.out.truncated);

  // An abandoned child is stopped.
  std::stop_source abandon;
  // Stop is requested before the child starts, so the run must notice a token that is already set.
  // Such a run ends as Deadline, the same as one that ran out of time.
  abandon.request_stop();
  env::Execution stopped;
  stopped.stop = abandon.get_token();
  EXPECT_EQ(env::execute(platform::process::Command("/bin/sleep").arg("1000"), stopped).end,
            env::Executed::End::Deadline);

  // A program that never reads its input ends; the unwritten rest is dropped.
  how.input = std::string(4'000'000, 'i');
  // The child exits with the pipe still full; the broken write must neither kill the test process
  // nor turn the clean exit into a failure.
  const env::Executed ignored = env::execute(platform::process::Command("/bin/true"), how);
  EXPECT_EQ(ignored.end, env::Executed::End::Exited);
  EXPECT_EQ(ignored.exit, 0);
}

TEST(LoopEnvTest, ViewReadsWithinItsBudget) {
  FakeEnv fake;
  // Each file repeats its own letter, so a mix-up of contents shows in the comparison.
  for (int i = 0; i < 14; ++i) fake.files["f" + std::to_string(i)] = std::string(50'000, 'a' + i % 26);
  std::vector<std::string> paths = {" f0 ", "f0", "", "missing"};
  for (int i = 1; i < 14; ++i) paths.push_back("f" + std::to_string(i));
  const std::vector<state::File> view = env::read_view(fake, paths);
  // Paths are trimmed, and blanks and repeats dropped, before the limit of twelve applies. A
  // missing file still takes one of the twelve places.
  ASSERT_EQ(view.size(), 12u);  // f0, missing, f1 .. f10
  EXPECT_EQ(view[0].path, "f0");
  EXPECT_EQ(view[1].path, "missing");
  EXPECT_EQ(view[1].content, std::nullopt);
  EXPECT_EQ(view[2].content, std::string(50'000, 'b'));
  // The files share 120,000 characters: f0 and f1 take 50,000 each, which leaves 20,000 for f2 and
  // 30,000 for its marker. Later files are still read, since their markers give their full length.
  EXPECT_EQ(view[3].content, std::string(20'000, 'c') + marker(30'000));
  EXPECT_EQ(view[4].content, marker(50'000));  // the budget is spent
  EXPECT_EQ(view.back().path, "f10");
  EXPECT_EQ(view.back().content, marker(50'000));
  EXPECT_EQ(std::count(fake.reads.begin(), fake.reads.end(), "f0"), 1);
  // Files beyond the twelfth are not read at all, not merely left out of the view.
  EXPECT_EQ(std::count(fake.reads.begin(), fake.reads.end(), "f11"), 0);
}

TEST(LoopEnvTest, SteeringThroughTheHooks) {
  auto fake = std::make_shared<FakeEnv>();
  fake->steering_batches = {{"  keep me  ", "secret plan"}};
  env::Hooked hooked(fake, loop_fakes::hooks_of({test_hook("screen", Event::UserPromptSubmit, [](const auto& call) {
                       // Both messages pass through this hook one by one. The denied one is
                       // dropped, yet its context still becomes a note, hence two equal notes for
                       // one accepted message.
                       HookOutcome answer = (*call.input)["prompt"] == "secret plan" ? HookOutcome::deny("no")
                                                                                     : HookOutcome::allow();
                       answer.context = quorb_sdk::outcome::Context{"screen", "seen", 0};
                       return answer;
                     })}));
  state::State s;
  s.actions = {state::Action{4, "", {}, {}}};
  EXPECT_TRUE(env::steered(hooked, s));
  // The message is filed under the step after the last action, 4 + 1 = 5, with its outer spaces
  // trimmed.
  EXPECT_EQ(s.steering, (std::vector<state::Steering>{{5, "keep me"}}));
  EXPECT_EQ(s.notes, (std::vector<std::string>{"[screen] seen", "[screen] seen"}));
  EXPECT_FALSE(env::steered(hooked, s));
}

TEST(LoopEnvTest, CommandHookAnswers) {
  using Decide = std::function<HookOutcome(const quorb_sdk::events::Call&)>;
  struct Case {
    std::string name;
    Decide pre;
    Decide post;
    std::string ran;  // empty: the command never reached the environment
    std::string output;
    std::optional<std::int32_t> exit;
    bool halt;
    bool post_fired;
  };
  const Decide allow = [](const auto&) { return HookOutcome::allow(); };
  // Deny and ask both keep the command from running, and the hook's reason becomes the output. A
  // halt from the first hook does not: the command still runs, but the second hook is skipped. A
  // halt from the second hook comes after both.
  const std::vector<Case> cases = {
      {"deny", [](const auto&) { return HookOutcome::deny("not that"); }, allow, "", "not that", std::nullopt, false,
       false},
      {"ask", [](const auto&) { return HookOutcome::ask("sure?"); }, allow, "", "sure?", std::nullopt, false, false},
      {"rewrite",
       [](const auto&) {
         HookOutcome answer;
         answer.updated_input = Json{{"command", "ls -la"}};
         return answer;
       },
       allow, "ls -la", "", 0, false, true},
      {"halt before",
       [](const auto&) {
         HookOutcome answer;
         answer.stop = quorb_sdk::outcome::StopRequest::halt();
         return answer;
       },
       allow, "ls", "", 0, true, false},
      {"halt after", allow,
       [](const auto&) {
         HookOutcome answer;
         answer.stop = quorb_sdk::outcome::StopRequest::halt();
         return answer;
       },
       "ls", "", 0, true, true},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeEnv>();
    std::vector<Json> post_inputs;
    std::vector<quorb_sdk::registry::Hook> registered = {test_hook("pre", Event::PreToolUse, c.pre)};
    registered.push_back(test_hook("post", Event::PostToolUse, [&](const quorb_sdk::events::Call& call) {
      post_inputs.push_back(*call.input);
      return c.post(call);
    }));
    env::Hooked hooked(fake, loop_fakes::hooks_of(std::move(registered)));
    const hooks::Ran ran = hooks::run(hooked, "ls", std::chrono::seconds(7), true);
    EXPECT_EQ(fake->ran, c.ran.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ran}) << c.name;
    // A refused command is still recorded as it was asked for, a rewritten one as it really ran.
    EXPECT_EQ(ran.result.command, c.ran.empty() ? "ls" : c.ran) << c.name;
    EXPECT_EQ(ran.result.output, c.output) << c.name;
    EXPECT_EQ(ran.result.exit, c.exit) << c.name;
    EXPECT_EQ(ran.halt, c.halt) << c.name;
    // Must stop the test on a mismatch, because the first element is read next.
    ASSERT_EQ(post_inputs.size(), c.post_fired ? 1u : 0u) << c.name;
    if (c.post_fired) {
      EXPECT_EQ(post_inputs[0].dump(), Json({{"tool_input", {{"command", c.ran}}},
                                             {"tool_response", {{"exit", 0}, {"timed_out", false}, {"output", ""}}},
                                             {"failed", false}})
                                           .dump());
    }
  }
}

TEST(LoopEnvTest, FailedFlagAndResponse) {
  struct Case {
    state::CommandResult result;
    bool failed;
  };
  // Success needs both exit code 0 and no time-out; a missing code counts as failed, and so does a
  // 0 that comes with a time-out.
  const std::vector<Case> cases = {{{"", 0, false, 0, ""}, false},
                                   {{"", 1, false, 0, ""}, true},
                                   {{"", std::nullopt, false, 0, ""}, true},
                                   {{"", 0, true, 0, ""}, true}};
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeEnv>();
    fake->on_run = [&](std::string_view) { return c.result; };
    // Left empty if the hook never fires, and an empty optional equals neither true nor false, so
    // a silent hook fails the check too.
    std::optional<bool> failed;
    env::Hooked hooked(fake, loop_fakes::hooks_of({test_hook("post", Event::PostToolUse, [&](const auto& call) {
                         failed = (*call.input)["failed"].template get<bool>();
                         return HookOutcome::allow();
                       })}));
    (void)hooks::run(hooked, "x", std::chrono::seconds(1), true);
    EXPECT_EQ(failed, c.failed);
  }
  // 9,000 characters are cut to the first and last 4,000, with 1,000 in the marker. A missing exit
  // code appears as an explicit null, not as an absent key.
  const Json response = hooks::response(state::CommandResult{"c", std::nullopt, true, 1, std::string(9000, 'o')});
  EXPECT_EQ(response.at("exit"), nullptr);
  EXPECT_EQ(response.at("output"), std::string(4000, 'o') + marker(1000) + std::string(4000, 'o'));
}

TEST(LoopEnvTest, StopHookAnswers) {
  std::vector<Json> inputs;
  int calls = 0;
  auto fake = std::make_shared<FakeEnv>();
  env::Hooked hooked(fake, loop_fakes::hooks_of({test_hook("stop", Event::Stop, [&](const auto& call) {
                       inputs.push_back(*call.input);
                       HookOutcome answer;
                       // Blocks on the first two calls and halts on the third. A block keeps the
                       // loop going and adds its reason to the notes; the halt adds none, so two
                       // notes remain.
                       answer.stop = ++calls < 3 ? quorb_sdk::outcome::StopRequest::block("keep at it")
                                                 : quorb_sdk::outcome::StopRequest::halt();
                       return answer;
                     })}));
  state::State s;
  EXPECT_EQ(hooks::stop(hooked, s, 3, false), hooks::Stop::KeepGoing);
  EXPECT_EQ(hooks::stop(hooked, s, 4, true), hooks::Stop::KeepGoing);
  EXPECT_EQ(hooks::stop(hooked, s, 5, true), hooks::Stop::Halt);
  EXPECT_EQ(s.notes, (std::vector<std::string>{"keep at it", "keep at it"}));
  // The hook sees the step and the flag just as the caller passed them to stop().
  EXPECT_EQ(inputs[1].dump(), R"({"step":4,"stop_hook_active":true})");
  // With no hook registered nothing objects, and the loop may stop.
  env::Hooked quiet(fake, loop_fakes::hooks_of({}));
  EXPECT_EQ(hooks::stop(quiet, s, 6, false), hooks::Stop::MayStop);
}

TEST(LoopEnvTest, HeldHooksKeepTheFloors) {
  auto fake = std::make_shared<FakeEnv>();
  test_support::TempDir root;
  env::Hooked hooked(fake, env::held_hooks(root.path(), true));
  // The held command never reaches the environment and has no exit code. The output must say
  // something, but its wording is not pinned.
  const hooks::Ran held = hooks::run(hooked, "gh pr merge 12", std::chrono::seconds(5), true);
  EXPECT_TRUE(fake->ran.empty());
  EXPECT_EQ(held.result.exit, std::nullopt);
  EXPECT_FALSE(held.result.output.empty());
  EXPECT_EQ(hooks::run(hooked, "ls", std::chrono::seconds(5), true).result.exit, 0);
  EXPECT_EQ(fake->ran, std::vector<std::string>{"ls"});
  // An ordinary command must pass under either value of the second argument.
  env::Hooked read_only(fake, env::held_hooks(root.path(), false));
  EXPECT_EQ(hooks::run(read_only, "ls", std::chrono::seconds(5), true).result.exit, 0);
}

}  // namespace loop_env_tests
}  // namespace pellumbrix_loop_test
