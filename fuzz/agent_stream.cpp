// Fuzz target for the lean agent session's readers of an agent's output: the
// bytes cut into deliveries anywhere, with losses between them, go through the
// tail reader, each dialect's normaliser, the summary reader and the transport
// watch; the shell readers take the bytes as a command. The first byte picks the
// reader. None may crash, and each keeps its promises for any bytes.
//
//   build-fuzz/fuzz/fuzz_agent_stream -max_total_time=300 fuzz/corpus-agent-stream
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "quorb_delegate/stream.h"
#include "quorb_delegate/executor.h"
#include "quorb_delegate/summary.h"
#include "quorb_delegate/tail.h"
#include "quorb_delegate/transport.h"
#include "supervise/live.h"

namespace {

using fuzz::trap;
namespace stream = quorb_delegate::stream;
namespace tail = quorb_delegate::tail;
namespace delegate = quorb_delegate::delegate;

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

const fuzz::Target targets[] = {deliveries, shell, lines};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
