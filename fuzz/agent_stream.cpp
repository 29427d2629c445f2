// Fuzz target for the lean agent session's readers of an agent's output: the
// bytes cut into deliveries anywhere, with losses between them, go through the
// tail reader, each dialect's normaliser, the summary reader, the transport watch
// and the session monitor; the shell readers take the bytes as a command, and the
// monitor's text rules take them as a briefing, a command and a claim. The first
// byte picks the reader. None may crash, and each keeps its promises for any bytes.
//
//   build-fuzz/fuzz/fuzz_agent_stream -max_total_time=300 fuzz/corpus-agent-stream
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "quorb_delegate/component/orwick.h"
#include "quorb_delegate/delegate/executor.h"
#include "quorb_delegate/delegate/summary.h"
#include "quorb_delegate/monitor.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/session/controller.h"
#include "quorb_delegate/stream.h"
#include "quorb_delegate/tail.h"
#include "quorb_delegate/transport.h"
#include "supervise/live.h"

namespace {

using fuzz::trap;
namespace stream = quorb_delegate::stream;
namespace tail = quorb_delegate::tail;
namespace delegate = quorb_delegate::delegate;
namespace monitor = quorb_delegate::monitor;
namespace session = quorb_delegate::session;

// The events through a controller into a monitor that judges on every trigger and
// on silence, in batches of `step`; Orwick off, so every judgment is delivered at once.
void watch_events(std::vector<stream::Event> events, std::size_t step) {
  monitor::Setup setup;
  setup.silence_ms = 50;
  setup.stall_commands = 2;
  setup.recent_shown = 4;
  setup.event_chars = 20;
  setup.task = "- Fix the parser\n- Write `out/report.json`";
  setup.acting = monitor::Acting{{"intervene"}, "fuzz", 2, session::Intent::Steer};
  monitor::Monitor watcher = setup.start("### Step 1: `ls -la`\n### src/lib.rs (0.5)\n");
  session::Controller controller;
  const quorb_delegate::record::Recorder recorder;
  controller.begin(0, "fuzz");
  std::uint64_t now = 0;
  std::size_t looks = 0;
  for (std::size_t at = 0; at < events.size(); at += step) {
    std::vector<session::Observation> batch;
    now += 10;
    for (std::size_t k = at; k < events.size() && k < at + step; ++k)
      batch.push_back(controller.observe(now, std::move(events[k])));
    (void)watcher.look(now, batch, controller, recorder);
    now += 60;
    (void)watcher.look(now, {}, controller, recorder);
    looks += 2;
  }
  controller.ended(now, "fuzz");
  (void)watcher.finish(now, controller, recorder);
  trap(watcher.pending().empty());
  trap(watcher.judgments().size() <= looks);
  for (std::size_t k = 0; k < watcher.judgments().size(); ++k) {
    trap(watcher.judgments()[k].n == k + 1);
    (void)watcher.judgments()[k].record().dump();
  }
  (void)monitor::summary(watcher.judgments()).dump();
  (void)watcher.tracker().state(watcher.context(), "fuzz", 8, 40, 3).dump();
  (void)watcher.steer_text();
}

// The first byte picks the dialect and cut points; a byte of 0xFF in the text
// marks a loss of the next byte's value in bytes.
void deliveries(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto pick = static_cast<std::uint8_t>(bytes[0]);
  bytes.remove_prefix(1);
  const std::optional<stream::Format> formats[] = {std::nullopt, stream::Format::Claude, stream::Format::Codex,
                                                   stream::Format::OpenCode};
  const delegate::Agent agents[] = {delegate::Agent::Claude, delegate::Agent::Claude, delegate::Agent::Codex,
                                    delegate::Agent::OpenCode};
  auto normalizer = tail::Normalizer::of(formats[pick % 4]);
  auto summary = delegate::SummaryReader::of(agents[pick % 4], "m");
  quorb_delegate::transport::Watch watch;
  std::uint64_t lines = 0;
  const auto observe = [&](std::string_view line) {
    ++lines;
    summary.line(line);
    watch.line(line, lines * 1000);
  };
  std::vector<stream::Event> events;
  const std::size_t step = 1 + pick / 4 % 17;
  std::uint64_t offset = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    supervise::live::Delivery delivery;
    delivery.from = offset;
    while (i < bytes.size() && delivery.bytes.size() < step) {
      if (static_cast<std::uint8_t>(bytes[i]) == 0xFF && i + 1 < bytes.size()) {
        delivery.gaps.push_back({offset + delivery.bytes.size(), static_cast<std::uint8_t>(bytes[i + 1]) + 1u});
        i += 2;
        break;
      }
      delivery.bytes.push_back(bytes[i++]);
    }
    offset += delivery.bytes.size();
    for (const auto& gap : delivery.gaps) offset += gap.len;
    for (auto& event : normalizer.take(delivery, observe)) events.push_back(std::move(event));
  }
  if (auto last = normalizer.reader().finish()) {
    std::vector<tail::Record> records;
    records.push_back(std::move(*last));
    for (auto& event : normalizer.events(std::move(records), observe)) events.push_back(std::move(event));
  }
  trap(!normalizer.reader().finish());
  // Events are numbered 1, 2, 3 ... with lines that never go back.
  std::uint64_t line = 0;
  for (std::size_t k = 0; k < events.size(); ++k) {
    trap(events[k].seq == k + 1);
    trap(events[k].line >= line);
    line = events[k].line;
    trap(events[k].offset.has_value());
    (void)stream::to_json(events[k]).dump();
  }
  (void)stream::tally(events).dump();
  watch_events(events, step);
  const auto finished = std::move(summary).finish(1'700'000'000);
  (void)delegate::classify(supervise::Ending::exited(0), finished, "").display();
  (void)watch.expired(lines * 1000 + 180'000);
}

void shell(std::string_view bytes) {
  const auto words = stream::shell_words(bytes);
  (void)stream::unwrap_shell(bytes);
  std::size_t previous = 0;
  for (const auto& doc : stream::heredocs(bytes)) {
    trap(!doc.delimiter.empty());
    trap(!doc.body.empty() && doc.body.back() == '\n');
    const auto at = bytes.find(doc.command_line, previous);
    trap(at != std::string_view::npos);
    previous = at + doc.command_line.size();
  }
  for (const auto& write : stream::shell_writes(bytes)) trap(write.means == "heredoc");
  (void)words;
}

void lines(std::string_view bytes) {
  std::uint64_t counter = 0;
  for (const auto format : {stream::Format::Claude, stream::Format::Codex, stream::Format::OpenCode}) {
    counter = 0;
    const auto events = stream::normalize_line(format, bytes, 1, counter);
    trap(counter == events.size());
  }
  (void)stream::detect(bytes);
}

// The monitor's text rules on any text: a briefing, a command, a claim.
void monitor_text(std::string_view bytes) {
  const std::vector<std::string> items = monitor::briefed_items(bytes);
  for (const std::string& item : items) trap(!item.empty());
  (void)monitor::reads_briefed(bytes, items);
  (void)monitor::reads_briefed(bytes, {"ls -la", "src/lib.rs", "find ."});
  (void)monitor::claims_done(bytes);
  (void)monitor::command_key(bytes);
  const std::string bare = monitor::bare(bytes);
  trap(bare.size() <= bytes.size());
  (void)monitor::clip(bytes, 7);
  (void)monitor::Context::make(bytes, bytes);
}

const fuzz::Target targets[] = {deliveries, shell, lines, monitor_text};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
