// The repository mode's reply collector: a long next-action reply streamed in
// small pieces, with the trace appends going nowhere. Settling must not rescan.
// And the recipe's workspace fingerprint of a large worktree, git's output hashed
// as it streams (the peak resident size is reported beside it). And the ACP
// stages' recorder: a reply of a million chunks, and ten thousand tool calls with
// 16 KiB outputs each.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <fstream>

#include <fmt/format.h>

#include "bench_folder.h"
#include "pellumbrix/repository/devin.h"
#include "pellumbrix/repository/environment.h"
#include "pellumbrix/repository/recipe.h"
#include "platform/process.h"
#include "quiet_host.h"

namespace {

using NowhereHost = bench_support::QuietHost;

void BM_RepliesFeed200KbIn16BytePieces(benchmark::State& state) {
  std::string reply;
  while (reply.size() < 200'000) reply += "A line of the reply, with words.\\n\\n```\\ncode line\\n```\\n";
  const std::string record = R"({"rationale":"r","reply":")" + reply + R"("})";
  NowhereHost host;
  for (auto _ : state) {
    pellumbrix::repository::Replies replies(host);
    replies.begin();
    for (std::size_t at = 0; at < record.size(); at += 16) replies.feed(std::string_view(record).substr(at, 16));
    benchmark::DoNotOptimize(replies.take().written);
  }
}
BENCHMARK(BM_RepliesFeed200KbIn16BytePieces)->Unit(benchmark::kMillisecond);


pellumbrix::repository::devin::Recorder bench_recorder(NowhereHost& host) {
  return pellumbrix::repository::devin::Recorder(
      host, "Devin", "devin", "m", quorb::task::adapter::Access::full, pellumbrix::repository::devin::Confined::open,
      quorb_sdk::hooks::Hooks::unchecked(quorb_sdk::registry::Registry{}, 4000, 32000));
}

void BM_RecorderMillionReplyChunksThenFlush(benchmark::State& state) {
  const std::string chunk(64, 'w');
  NowhereHost host;
  for (auto _ : state) {
    auto recorder = bench_recorder(host);
    for (int i = 0; i < 1'000'000; ++i) recorder.update(acp_client::wire::update::AgentMessage{chunk});
    recorder.flush();
    benchmark::DoNotOptimize(recorder.last_reply().size());
  }
}
BENCHMARK(BM_RecorderMillionReplyChunksThenFlush)->Unit(benchmark::kMillisecond);

void BM_RecorderTenThousandToolCalls(benchmark::State& state) {
  const std::string output(16 * 1024, 'o');
  NowhereHost host;
  for (auto _ : state) {
    auto recorder = bench_recorder(host);
    for (int i = 0; i < 10'000; ++i) {
      const std::string id = fmt::format("t{}", i);
      recorder.update(acp_client::wire::update::ToolCall{id, "run", "execute", "pending", {}, std::nullopt});
      acp_client::wire::update::ToolCallUpdate done;
      done.id = id;
      done.status = "completed";
      done.text = output;
      recorder.update(std::move(done));
    }
    benchmark::DoNotOptimize(recorder.tool_calls());
  }
}
BENCHMARK(BM_RecorderTenThousandToolCalls)->Unit(benchmark::kMillisecond);

// Runs git in `folder` without the user's or the system's configuration.
bool fingerprint_bench_git(const std::filesystem::path& folder, std::vector<std::string> arguments) {
  platform::process::Command command("/usr/bin/git");
  command.arg("-C").arg(folder.string()).args(arguments);
  command.env("GIT_CONFIG_NOSYSTEM", "1").env("GIT_CONFIG_GLOBAL", "/dev/null").env("PATH", "/usr/bin:/bin");
  auto child = platform::process::spawn(command);
  if (!child) return false;
  auto status = child->reap();
  return status && status->success();
}

long peak_resident_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 20,000 tracked files (2,000 of them changed since the commit, a line of the
// argument's length added to each) and 200 untracked.
void BM_FingerprintOf20000TrackedAnd200Untracked(benchmark::State& state) {
  bench_support::Folder folder("repository-fingerprint");
  const auto& root = folder.path();
  if (root.empty() || !fingerprint_bench_git(root, {"init", "-q"})) {
    state.SkipWithError("no worktree");
    return;
  }
  for (int d = 0; d < 200; ++d) {
    const auto dir = root / ("src" + std::to_string(d));
    std::filesystem::create_directory(dir);
    for (int f = 0; f < 100; ++f) {
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << "line " << d << ' ' << f << "\n";
    }
  }
  if (!fingerprint_bench_git(root, {"add", "-A"}) ||
      !fingerprint_bench_git(root, {"-c", "user.name=b", "-c", "user.email=b@e", "commit", "-qm", "all"})) {
    state.SkipWithError("git failed");
    return;
  }
  // A short line, or with the argument 1,000 about 2.5 MB of diff: more than the
  // fingerprint's output buffer holds at once.
  const std::string changed_line = std::string(static_cast<std::size_t>(state.range(0)), 'c') + "\n";
  for (int d = 0; d < 200; ++d) {
    for (int f = 0; f < 10; ++f) {
      std::ofstream(root / ("src" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt"), std::ios::app)
          << changed_line;
    }
    std::ofstream(root / ("new" + std::to_string(d) + ".txt")) << "untracked " << d << "\n";
  }
  const long before = peak_resident_kb();
  for (auto _ : state) {
    auto value = pellumbrix::repository::recipe::fingerprint(root);
    if (!value) {
      state.SkipWithError("no fingerprint");
      return;
    }
    benchmark::DoNotOptimize(*value);
  }
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_resident_kb() - before);
}
BENCHMARK(BM_FingerprintOf20000TrackedAnd200Untracked)
    ->Arg(7)
    ->Arg(1'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
