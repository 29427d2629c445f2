// The credential-name screen over a typical environment, and the limit-message
// reader over agent output lines.
//
//   build-bench/bench/pellumbrix_bench --benchmark_filter='CredentialName|Limit'
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quorb_engine_status/limit.h"
#include "secret_screen/secret_screen.h"

namespace {

// The list is a function-local static, built on the first call, so the returned reference stays
// valid for the whole run. Its 40 entries mix plain names, credential names, near misses such as
// COMPAT_MODE and BYPASS, and the mixed-case Db_Password.
const std::vector<std::string>& environment_names() {
  static const std::vector<std::string> names = {
      "PATH",
      "HOME",
      "USER",
      "SHELL",
      "LANG",
      "TERM",
      "PWD",
      "OLDPWD",
      "EDITOR",
      "PAGER",
      "SSH_AUTH_SOCK",
      "XDG_RUNTIME_DIR",
      "GITHUB_TOKEN",
      "OPENAI_API_KEY",
      "NPM_CONFIG_PREFIX",
      "AWS_ACCESS_KEY_ID",
      "AWS_SECRET_ACCESS_KEY",
      "AWS_REGION",
      "GOOGLE_APPLICATION_CREDENTIALS",
      "CARGO_HOME",
      "RUSTUP_HOME",
      "GOPATH",
      "JAVA_HOME",
      "PGPASSWORD",
      "DATABASE_URL",
      "DB_PASSWORD",
      "SENTRY_DSN",
      "NODE_OPTIONS",
      "COLORTERM",
      "LC_ALL",
      "TMPDIR",
      "MY_PAT",
      "COMPAT_MODE",
      "BYPASS",
      "TOKEN_FILE",
      "Db_Password",
      "ANTHROPIC_API_KEY",
      "CI",
      "DISPLAY",
      "VERY_LONG_VARIABLE_NAME_THAT_MIGHT_APPEAR_IN_SOME_CI_SYSTEMS_AND_IS_NOT_A_SECRET",
  };
  return names;
}

void BM_CredentialNameScreen(benchmark::State& state) {
  const auto& names = environment_names();
  for (auto _ : state) {
    // Summing the answers and handing the total to DoNotOptimize keeps the compiler from dropping
    // the calls.
    std::size_t hits = 0;
    for (const auto& name : names) hits += secret_screen::is_credential_name(name) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  // One iteration counts as 40 items, so the reported rate is names per second rather than passes
  // over the list.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_CredentialNameScreen);

// An ordinary line of agent output, about 2 KB, that reports no limit.
std::string ordinary_line() {
  // The prefix is 65 bytes and each sentence 58, so the loop stops after 34 sentences at 2,037
  // bytes; the closing brackets bring the line to 2,042.
  std::string line = R"({"type":"assistant","message":{"content":[{"type":"text","text":")";
  while (line.size() < 2000) line += "Running the test suite again after the fix to the parser. ";
  return line + R"("}]}})";
}

void BM_LimitSaysLimited(benchmark::State& state) {
  // Built before the loop so that only the reader is timed.
  const std::string line = ordinary_line();
  for (auto _ : state) benchmark::DoNotOptimize(quorb_engine_status::limit::says_limited(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_LimitSaysLimited);

void BM_LimitResetFromMessage(benchmark::State& state) {
  const std::string message = "You've hit your usage limit · resets at Jan 5th, 2026 3:45 PM (UTC)";
  for (auto _ : state) {
    // The second argument is a constant rather than a clock reading, so every iteration and every
    // run reads the same input.
    benchmark::DoNotOptimize(quorb_engine_status::limit::reset_from_message(message, 1'767'225'600));
  }
}
BENCHMARK(BM_LimitResetFromMessage);

}  // namespace
