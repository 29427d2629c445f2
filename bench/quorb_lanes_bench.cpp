// The generation lanes' own work.
//   - A relay job answered by 1,000 partial answers and a result, over a WebSocket
//     relay on 127.0.0.1 (goal: under 150 ms of the door's own work: reading,
//     verifying, decrypting and dispatching the events). The relay here is a small
//     plain WebSocket server of the benchmark's own, on a thread, that asks for no
//     authentication; it signs and seals the worker's events before it starts the
//     clock and sends them all at once, so the figure is the time from the first
//     byte sent to the door's return. The deltas forwarded stay within the door's
//     262,144-byte bound (counter `delta_bytes`).
//   - A Quorb V1 turn streaming 100,000 event lines of 1 KiB to the observer (goal:
//     at least 100 MB/s, memory flat): a fake `velquarine` prints them with `yes`;
//     counter `rss_growth_kb` is the peak resident set's growth over the run.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter='RelayJob|V1Turn'
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_websocket.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/remote_sign.h"
#include "nostr/nip44.h"
#include "platform/json_text.h"
#include "quorb/generate.h"
#include "quorb/relay.h"
#include "quorb/task/quorb_v1.h"

namespace quorb_lanes_bench {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const std::string kUserSecret(64, '1');
const std::string kWorkerSecret(64, '2');

// ---- a plain WebSocket relay on 127.0.0.1, one connection ----

using bench_websocket::read_text;
using bench_websocket::text_frame;
using bench_websocket::upgrade;
using bench_websocket::write_all;

// The worker's answer to one request: `partials` pieces of `piece_bytes` and a
// result, each an ["EVENT", ...] message already framed.
std::string worker_answer(const std::string& subscription, const nostr::domain::event::Event& request,
                          std::size_t partials, std::size_t piece_bytes) {
  const auto worker_secret = *nostr::domain::hex::decode_lower_hex<32>(kWorkerSecret, "key");
  const auto conversation = *nostr::nip44::conversation_key(worker_secret,
                                                            *nostr::domain::remote_sign::hex_pubkey(request.pubkey));
  const auto signer = nostr::domain::expanded::RelaySigner::from_secret_hex(kWorkerSecret);
  std::string frames;
  const auto add = [&](std::uint16_t kind, const Json& payload) {
    const auto content = *nostr::nip44::encrypt(platform::json::compact(payload), conversation);
    const auto event = signer->sign(1'700'000'000, kind, {{"e", request.id}, {"p", request.pubkey}}, content);
    frames += text_frame(platform::json::compact(Json::array({"EVENT", subscription, event->to_json()})));
  };
  const std::string piece(piece_bytes, 'd');
  for (std::size_t seq = 0; seq < partials; ++seq) {
    add(27000, Json{{"v", 2}, {"type", "partial"}, {"seq", seq}, {"delta", piece}});
  }
  add(26900, Json{{"v", 2}, {"type", "result"}, {"text", "done"}, {"usage", {{"input", 1}, {"output", 2}}}});
  return frames;
}

class BenchRelay {
 public:
  BenchRelay(std::size_t partials, std::size_t piece_bytes) : partials_(partials), piece_bytes_(piece_bytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BenchRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}", port_); }
  // When the last job's answer started going out.
  Clock::time_point sending_since() const { return Clock::time_point(Clock::duration(sent_at_.load())); }

 private:
  void serve() {
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0 || !upgrade(client_)) return;
    const int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!write_all(client_, text_frame(R"(["NOTICE","no authentication here"])"))) return;
    for (;;) {
      auto req = read_text(client_);
      auto event = read_text(client_);
      if (!req || !event) return;
      const Json subscription = Json::parse(*req);
      const Json published = Json::parse(*event);
      const auto request = nostr::domain::event::Event::from_json(published[1]);
      if (!request) return;
      const std::string frames = worker_answer(subscription[1].get<std::string>(), *request, partials_, piece_bytes_);
      sent_at_.store(Clock::now().time_since_epoch().count());
      if (!write_all(client_, frames)) return;
      if (!read_text(client_)) return;  // CLOSE
    }
  }

  std::size_t partials_;
  std::size_t piece_bytes_;
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<Clock::rep> sent_at_{0};
  std::thread thread_;
};

long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void QuorbLanesRelayJob1000Partials(benchmark::State& state) {
  BenchRelay relay(1000, 256);
  const auto worker = *nostr::domain::hex::decode_lower_hex<32>(
      nostr::domain::expanded::RelaySigner::from_secret_hex(kWorkerSecret)->pubkey(), "key");
  quorb::relay::RelayDoor door(relay.url(), worker, *quorb::relay::Identity::from_text(kUserSecret, "bench key"));
  const std::vector<quorb::generate::Message> messages = {{"do the thing", quorb::generate::Role::User}};
  std::size_t delta_bytes = 0;
  const quorb::generate::OnDelta on_delta = [&](std::string_view piece) { delta_bytes += piece.size(); };
  const quorb::generate::OnMeta on_meta = [](quorb::generate::Meta) {};
  const long rss_before = peak_rss_kb();
  for (auto _ : state) {
    delta_bytes = 0;
    auto reply = door.generate("instructions", messages, on_delta, on_meta);
    const auto returned = Clock::now();
    if (!reply) {
      state.SkipWithError(reply.error().message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - relay.sending_since()).count());
  }
  state.counters["delta_bytes"] = static_cast<double>(delta_bytes);
  state.counters["rss_growth_kb"] = static_cast<double>(peak_rss_kb() - rss_before);
}
BENCHMARK(QuorbLanesRelayJob1000Partials)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void QuorbLanesV1TurnStreams100kLines(benchmark::State& state) {
  constexpr std::size_t kLines = 100'000;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       fmt::format("pbx-v1-bench-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(folder / "work");
  const std::filesystem::path program = folder / "velquarine";
  {
    // {"event":"delta","text":"..."} padded to 1,024 bytes with its line feed.
    const std::string prefix = R"({"event":"delta","text":")";
    const std::string line = prefix + std::string(1023 - prefix.size() - 2, 'x') + "\"}";
    std::ofstream out(program);
    out << "#!/bin/sh\n/usr/bin/yes '" << line << "' | /usr/bin/head -n " << kLines
        << "\nprintf '%s\\n' '{\"reply\":\"done\",\"tokens\":1}'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  quorb::task::quorb_v1::Cli cli(program);
  quorb::task::quorb_v1::Turn turn{
      folder / "work", folder / "store", "agent-bench", "go", std::nullopt, false, false, false};
  std::atomic<bool> stop{false};
  std::size_t bytes = 0;
  const quorb::task::quorb_v1::Observer observer = [&](const quorb::task::quorb_v1::Event& event) {
    if (const auto* delta = std::get_if<quorb::task::quorb_v1::event::Delta>(&event)) bytes += delta->text.size();
    return true;
  };
  const long rss_before = peak_rss_kb();
  for (auto _ : state) {
    bytes = 0;
    const auto ended = cli.turn(turn, stop, observer);
    if (!std::holds_alternative<quorb::task::quorb_v1::ended::Replied>(ended) || bytes == 0) {
      state.SkipWithError("the turn did not stream its lines");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLines * 1024));
  state.counters["rss_growth_kb"] = static_cast<double>(peak_rss_kb() - rss_before);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(QuorbLanesV1TurnStreams100kLines)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace quorb_lanes_bench
