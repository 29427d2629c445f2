// Reading a 100 KB model reply into a next action, and the model layer's own work
// in one step with the model's time taken out: building the Responses request,
// dispatching it, the exchange's accounting over a transport that answers at once,
// reading the reply and writing the generation record.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter='ModelReply|ModelStep'
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codex_transport/transport.h"
#include "pellumbrix_loop/models.h"
#include "platform/json_text.h"

namespace {

namespace models = pellumbrix_loop::models;
using models::Json;

// A next action of about `bytes` bytes as a model writes it: a fenced record with
// a long rationale, a dozen commands (heredocs of code) and a Markdown reply.
std::string reply_of(std::size_t bytes) {
  models::NextAction action;
  action.rationale = "Rewrite the parser so that escaped quotes inside strings are kept, then run the tests.";
  const std::string line = "    if (c == '\\\\') { escaped = !escaped; continue; }  // caf\xC3\xA9 \xE2\x82\xAC\n";
  for (int i = 0; i < 12; ++i) {
    std::string command = fmt::format("cat > src/part_{}.py <<'EOF'\n", i);
    while (command.size() < bytes / 14) command += line;
    action.commands.push_back(command + "EOF");
  }
  action.view = {"src/parser.py", "tests/test_parser.py"};
  action.reply = std::string(bytes / 14, 'r');
  return "```json\n" + platform::json::pretty(models::to_json(action)) + "\n```";
}

void BM_ModelReplyToNextAction(benchmark::State& state) {
  const std::string reply = reply_of(100 * 1024);
  for (auto _ : state) {
    auto action = models::parse_action(reply);
    if (!action) state.SkipWithError(action.error().c_str());
    benchmark::DoNotOptimize(action);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_ModelReplyToNextAction)->Unit(benchmark::kMicrosecond);

// A transport that answers every request at once with the same finished reply.
class Instant final : public codex_transport::transport::Transport {
 public:
  explicit Instant(codex_transport::transport::Reply reply) : reply_(std::move(reply)) {}
  codex_transport::transport::Result<codex_transport::transport::Reply> respond_streaming(
      const codex_transport::transport::Request&, const codex_transport::transport::OnDelta&,
      std::stop_token) const override {
    return reply_;
  }

 private:
  codex_transport::transport::Reply reply_;
};

void BM_ModelStepOverhead(benchmark::State& state) {
  ::unsetenv("PELLUMBRIX_DUMP_REQUESTS");
  const std::size_t reply_bytes = static_cast<std::size_t>(state.range(0));
  codex_transport::transport::Reply reply;
  reply.model = "gpt-6-sol";
  reply.output = {Json{{"type", "message"}, {"content", Json::array({Json{{"type", "output_text"}}})}}};
  reply.output[0]["content"][0]["text"] = reply_of(reply_bytes);
  reply.usage = {30'000, 20'000, 2'000, 500};
  models::CodexGenerator generator;
  generator.transport = std::make_shared<Instant>(std::move(reply));
  generator.model = "gpt-6-sol";
  generator.cache_key = "run-1";
  models::AnyGenerator any(std::move(generator));
  // A step's prompt: the task, the state and the files in view, about 60 KB.
  const std::string system(8 * 1024, 's');
  const std::string prompt(60 * 1024, 'p');
  for (auto _ : state) {
    const models::Generated generated = any.generate(system, prompt);
    if (!generated.action) state.SkipWithError(generated.action.error().c_str());
    benchmark::DoNotOptimize(models::to_json(generated));
  }
}
BENCHMARK(BM_ModelStepOverhead)->Arg(4 * 1024)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
