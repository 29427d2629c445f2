// The Claude Code stage's hot paths: the permission handler answering a large
// file write inside the worktree (floors, gate, call identity, decision record),
// the transcript writing a long session into a host that only counts, and the
// shortening of a large tool input for the approval step.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench_folder.h"
#include "pellumbrix/repository/claude_sdk/live.h"
#include "pellumbrix/repository/claude_sdk/transcript.h"
#include "pellumbrix/repository/host.h"
#include "quiet_host.h"

namespace {

namespace sdk = pellumbrix::repository::claude_sdk;
using Json = nlohmann::ordered_json;

// A host that keeps only how many steps and bytes it was given.
class CountingStageHost final : public bench_support::QuietHost {
 public:
  using QuietHost::QuietHost;
  quorb::task::Result<void> append(const atif::document::Step& step) override {
    ++steps;
    bytes += step.message.size();
    if (step.call) bytes += step.call->output.size();
    return {};
  }

  std::size_t steps = 0;
  std::size_t bytes = 0;
};

// A book nobody is asked through: every call here runs inside the worktree.
class SilentStageBook final : public sdk::live::PendingBook {
 public:
  std::expected<route_contract::pending::Request, std::string> open(
      std::string_view, const std::optional<std::string>&, std::string_view, const Json&,
      const route_contract::pending::Prompt&, const std::optional<route_contract::pending::Questionnaire>&,
      std::uint64_t) override {
    return std::unexpected(std::string("not asked"));
  }
  std::optional<route_contract::pending::Answer> wait(const route_contract::pending::Request&) override {
    return std::nullopt;
  }
  bool active() override { return true; }
  std::expected<void, std::string> with_active(const std::function<void(std::uint64_t)>& work) override {
    work(1);
    return {};
  }
  std::expected<void, std::string> close() override { return {}; }
};

void BM_ClaudeStagePermitsAOneMibWriteInside(benchmark::State& state) {
  bench_support::Folder folder("claude-stage-write");
  const auto worktree = folder.path();
  std::filesystem::create_directories(worktree / "src");
  Json input{{"file_path", (worktree / "src" / "big.txt").string()}, {"content", std::string(1 << 20, 'w')}};
  auto book = std::make_shared<SilentStageBook>();
  std::uint64_t call = 0;
  for (auto _ : state) {
    auto gate = std::make_shared<sdk::Gate>(worktree, std::nullopt, std::nullopt);
    auto handler = sdk::live::handler(gate, book);
    auto decided = handler->can_use_tool("Write", input, "tu" + std::to_string(++call), {}, {});
    if (!decided || gate->state()->decisions.empty()) state.SkipWithError("the write was not allowed");
    benchmark::DoNotOptimize(decided);
  }
}
BENCHMARK(BM_ClaudeStagePermitsAOneMibWriteInside)->Unit(benchmark::kMillisecond);

void BM_ClaudeStageTranscriptRecordsTenThousandObservations(benchmark::State& state) {
  const std::string output(16 << 10, 'o');
  // One round is three observations: the words, the tool's start, its result.
  constexpr int rounds = 3'333;
  std::vector<Json> assistants;
  std::vector<Json> users;
  for (int n = 0; n < rounds; ++n) {
    const std::string id = "tu" + std::to_string(n);
    assistants.push_back(Json{{"role", "assistant"},
                              {"content", Json::array({Json{{"type", "text"}, {"text", "Looking at the next file."}},
                                                       Json{{"type", "tool_use"},
                                                            {"id", id},
                                                            {"name", "Bash"},
                                                            {"input", Json{{"command", "cat src/file.txt"}}}}})}});
    users.push_back(
        Json{{"role", "user"},
             {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", output}}})}});
  }
  const Json closing{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", "Done."}}})}};
  for (auto _ : state) {
    CountingStageHost host("/work/checkout");
    sdk::Transcript transcript("opus", host);
    for (int n = 0; n < rounds; ++n) {
      transcript.assistant(assistants[n], std::nullopt);
      transcript.user(users[n], std::nullopt);
    }
    transcript.assistant(closing, std::nullopt);
    if (transcript.calls() != static_cast<std::uint64_t>(rounds)) state.SkipWithError("calls were not paired");
    benchmark::DoNotOptimize(host.bytes);
  }
}
BENCHMARK(BM_ClaudeStageTranscriptRecordsTenThousandObservations)->Unit(benchmark::kMillisecond);

void BM_ClaudeStageBriefOfFourMibInput(benchmark::State& state) {
  // 10,000 strings of about 420 bytes: 4 MiB.
  Json value = Json::array();
  for (int n = 0; n < 10'000; ++n) value.push_back(std::string(419, static_cast<char>('a' + n % 26)) + "é");
  for (auto _ : state) {
    Json shortened = sdk::brief(value);
    benchmark::DoNotOptimize(shortened);
  }
}
BENCHMARK(BM_ClaudeStageBriefOfFourMibInput)->Unit(benchmark::kMillisecond);

}  // namespace
