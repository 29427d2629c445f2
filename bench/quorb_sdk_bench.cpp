// The hook layer's hot paths: the command floors over a long shell command, over an
// everyday allowed call and over `./gradlew test` in a workspace whose wrapper script
// the floors read, one PreToolUse call fired through the standard registry with a
// worktree guard (three floors, each on a thread of its own), and the fence's reading
// of a long script that passes, at two sizes to show that the time grows with the
// script.
//
// A search of the whole workspace reads every file it reaches whole, and costs
// about the same over a file of 1 KiB as over one of 2 MiB.
//
//   build-bench/bench/pellumbrix_bench --benchmark_filter='Floors|HeldHooks|FenceScript'
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_folder.h"
#include "quorb_sdk/agent_hooks.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/hooks.h"

namespace {

// About 4 KB: 50 simple commands, none of them held.
std::string long_command() {
  std::string text;
  for (int i = 0; i < 50; ++i) {
    if (i > 0) text += i % 3 == 0 ? " && " : "; ";
    text += "grep -rn \"needle_" + std::to_string(i) + "\" src/module_" + std::to_string(i) +
            "/some_file_name.cpp --include='*.cpp' --color=never";
  }
  return text;
}

void BM_FloorsClassifyLongCommand(benchmark::State& state) {
  const nlohmann::ordered_json input = {{"command", long_command()}};
  for (auto _ : state) {
    auto held = quorb_sdk::floors::classify("Bash", input);
    benchmark::DoNotOptimize(held);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input["command"].get<std::string>().size()));
}
BENCHMARK(BM_FloorsClassifyLongCommand);

// An allowed everyday call, judged where it runs: the floors read it and hold nothing.
void BM_FloorsAllowedCall(benchmark::State& state) {
  const nlohmann::ordered_json input = {{"command", "git status && ls -la src"}};
  const auto place = quorb_sdk::floors::Place::at(std::filesystem::temp_directory_path());
  for (auto _ : state) {
    auto held = quorb_sdk::floors::classify("Bash", input, place);
    benchmark::DoNotOptimize(held);
  }
}
BENCHMARK(BM_FloorsAllowedCall)->Unit(benchmark::kMicrosecond);

// A call the floors hold, judged where it runs: a merge sent behind an everyday step.
void BM_FloorsHeldCall(benchmark::State& state) {
  const nlohmann::ordered_json input = {{"command", "git status && gh pr merge 3 --squash"}};
  const auto place = quorb_sdk::floors::Place::at(std::filesystem::temp_directory_path());
  for (auto _ : state) {
    auto held = quorb_sdk::floors::classify("Bash", input, place);
    if (!held) state.SkipWithError("the merge was not held");
    benchmark::DoNotOptimize(held);
  }
}
BENCHMARK(BM_FloorsHeldCall)->Unit(benchmark::kMicrosecond);

// A workspace with a wrapper script as build tools ship it: it finds its own folder
// through links, picks the Java program from JAVA_HOME or PATH, and starts the build
// with what it was given. Removed at the end of the process.
class GradleWorkspace {
 public:
  GradleWorkspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellumbrix-bench-gradle-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    std::filesystem::create_directories(root_ / "gradle/wrapper");
    std::ofstream(root_ / "gradle/wrapper/gradle-wrapper.properties") << "distributionUrl=gradle-bin.zip\n";
    std::ofstream script(root_ / "gradlew");
    script << R"sh(#!/bin/sh
# Starts the build tool's wrapper from the folder this script lies in.
app_path=$0
while [ -h "$app_path" ]; do
  ls=$(ls -ld "$app_path")
  link=${ls#*' -> '}
  case $link in
    /*) app_path=$link ;;
    *) app_path=${app_path%"${app_path##*/}"}$link ;;
  esac
done
APP_HOME=$(cd "${app_path%"${app_path##*/}"}." > /dev/null && pwd -P) || exit
APP_NAME="Gradle"
DEFAULT_JVM_OPTS='"-Xmx64m" "-Xms64m"'
MAX_FD=maximum
warn() { echo "$*"; } >&2
die() { echo; echo "$*"; echo; exit 1; } >&2
cygwin=false
darwin=false
case "$(uname)" in
  CYGWIN*) cygwin=true ;;
  Darwin*) darwin=true ;;
esac
CLASSPATH=$APP_HOME/gradle/wrapper/gradle-wrapper.jar
if [ -n "$JAVA_HOME" ]; then
  if [ -x "$JAVA_HOME/jre/sh/java" ]; then
    JAVACMD=$JAVA_HOME/jre/sh/java
  else
    JAVACMD=$JAVA_HOME/bin/java
  fi
  if [ ! -x "$JAVACMD" ]; then
    die "ERROR: JAVA_HOME is set to an invalid directory: $JAVA_HOME"
  fi
else
  JAVACMD=java
  command -v java > /dev/null 2>&1 || die "ERROR: JAVA_HOME is not set and no 'java' command could be found."
fi
if ! "$cygwin" && ! "$darwin"; then
  case $MAX_FD in
    max*) MAX_FD=$(ulimit -H -n) || warn "Could not query maximum file descriptor limit" ;;
  esac
  case $MAX_FD in
    '' | soft) ;;
    *) ulimit -n "$MAX_FD" || warn "Could not set maximum file descriptor limit to $MAX_FD" ;;
  esac
fi
set -- -Dorg.gradle.appname="$APP_NAME" -classpath "$CLASSPATH" org.gradle.wrapper.GradleWrapperMain "$@"
eval "set -- $(printf '%s\n' "$DEFAULT_JVM_OPTS $JAVA_OPTS $GRADLE_OPTS" | xargs -n1 | sed ' s~[^-[:alnum:]+,./:=@_]~\\&~g; ' | tr '\n' ' ')" '"$@"'
exec "$JAVACMD" "$@"
)sh";
  }
  ~GradleWorkspace() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  GradleWorkspace(const GradleWorkspace&) = delete;
  GradleWorkspace& operator=(const GradleWorkspace&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// `./gradlew test` in that workspace: the floors read the wrapper script it runs.
void BM_FloorsGradlewTest(benchmark::State& state) {
  const GradleWorkspace workspace;
  if (workspace.root().empty()) {
    state.SkipWithError("no workspace");
    return;
  }
  const nlohmann::ordered_json input = {{"command", "./gradlew test"}};
  const auto place = quorb_sdk::floors::Place::at(workspace.root());
  if (quorb_sdk::floors::classify("Bash", input, place)) {
    state.SkipWithError("./gradlew test should pass");
    return;
  }
  for (auto _ : state) {
    auto held = quorb_sdk::floors::classify("Bash", input, place);
    benchmark::DoNotOptimize(held);
  }
}
BENCHMARK(BM_FloorsGradlewTest)->Unit(benchmark::kMicrosecond);

// `rg API_KEY` over a workspace as people keep one: a Git work tree with its
// sources, a hidden .env that its .gitignore names, and one file of ordinary text
// of `state.range(0)` bytes that the search reads whole. It passes.
void BM_FloorsSearchOverAFile(benchmark::State& state) {
  const bench_support::Folder folder("pellumbrix-bench-search");
  const std::filesystem::path& root = folder.path();
  if (root.empty()) {
    state.SkipWithError("no workspace");
    return;
  }
  std::filesystem::create_directories(root / ".git");
  std::filesystem::create_directories(root / "src");
  std::filesystem::create_directories(root / "docs");
  std::ofstream(root / ".gitignore") << ".env\n";
  std::ofstream(root / ".env") << "API_KEY=sk-bench\n";
  std::ofstream(root / "src/app.py") << "import os\n\nkey = os.environ.get('API_KEY')\n";
  const std::string line = "Every line of the notes says what was done and why, in plain words.\n";
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += line;
  text.resize(static_cast<std::size_t>(state.range(0)));
  std::ofstream(root / "docs/notes.txt") << text;
  const nlohmann::ordered_json input = {{"command", "rg API_KEY"}};
  const auto place = quorb_sdk::floors::Place::at(root);
  if (quorb_sdk::floors::classify("Bash", input, place)) {
    state.SkipWithError("rg API_KEY should pass");
    return;
  }
  for (auto _ : state) {
    auto held = quorb_sdk::floors::classify("Bash", input, place);
    benchmark::DoNotOptimize(held);
  }
}
BENCHMARK(BM_FloorsSearchOverAFile)->Arg(1 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

void BM_HeldHooksFirePreToolUse(benchmark::State& state) {
  auto hooks = quorb_sdk::hooks::Hooks::make(
      quorb_sdk::floors::held_registry(quorb_sdk::worktree::Guard::writes("/tmp/bench/.quorb/worktrees/w")), 4000,
      32000, quorb_sdk::agent_hooks::HookBackend::QuorbLoop);
  const auto call = quorb_sdk::events::Call::of_tool(quorb_sdk::events::Event::PreToolUse, "Run",
                                                     nlohmann::ordered_json{{"command", "cargo test --all && ls"}});
  for (auto _ : state) {
    auto applied = hooks->fire(call);
    benchmark::DoNotOptimize(applied);
  }
}
BENCHMARK(BM_HeldHooksFirePreToolUse)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

// `copies` times 64 KB: 1,000 segments and 100 assignments per copy, none refused.
std::string long_script(int copies) {
  std::string text;
  for (int copy = 0; copy < copies; ++copy) {
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(i);
      if (i % 10 == 0) text += "OUT_" + n + "=build/out_" + n + ".txt; ";
      text += "grep -rn 'needle_" + n + "' src/module_" + n + "/source_file.cpp > $OUT_" + std::to_string(i - i % 10) +
              "\n";
    }
  }
  return text;
}

void BM_FenceScriptThatPasses(benchmark::State& state) {
  const std::string script = long_script(static_cast<int>(state.range(0)));
  const auto boundary = quorb_sdk::checkout_guard::Boundary::around("/r/.quorb/worktrees/w");
  if (!boundary || boundary->run_refusal(script, "/r/.quorb/worktrees/w")) {
    state.SkipWithError("the script should pass");
    return;
  }
  for (auto _ : state) {
    auto refusal = boundary->run_refusal(script, "/r/.quorb/worktrees/w");
    benchmark::DoNotOptimize(refusal);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(script.size()));
}
BENCHMARK(BM_FenceScriptThatPasses)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
