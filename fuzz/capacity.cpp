// Fuzz target for what provider capacity reads from outside: the capacity and
// usage books, lines a child carries, claude's stream output and result report,
// provider error bodies and login files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "pellumbrix_loop/account.h"
#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/claude.h"
#include "pellumbrix_loop/usage.h"
#include "platform/json_reader.h"

namespace {

using fuzz::trap;
namespace capacity = pellumbrix_loop::capacity;
namespace usage = pellumbrix_loop::usage;

// A capacity book that reads is written back to the same book, and the queries
// and a merge hold on whatever it holds.
void capacity_book(std::string_view bytes) {
  auto book = capacity::Book::parse(bytes);
  if (!book) return;
  auto again = capacity::Book::parse(book->text());
  trap(again.has_value() && *again == *book);
  std::vector<capacity::Provider> all;
  for (const auto value : capacity::Provider::all()) all.emplace_back(value);
  for (const auto provider : all) {
    trap(book->has_capacity(provider, 1'000) == (book->blocking(provider, 1'000) == nullptr));
  }
  (void)book->earliest_reset(all, 1'000);
  book->merge(capacity::Refusal(capacity::Provider::claude, capacity::Kind::rate_limit, 1'000, std::nullopt));
  trap(!book->has_capacity(capacity::Provider::claude, 1'000));
}

// A usage book that reads is written back to the same book.
void usage_book(std::string_view bytes) {
  auto book = usage::Book::parse(bytes);
  if (!book) return;
  auto again = usage::Book::parse(book->text());
  trap(again.has_value() && *again == *book);
  for (const auto provider : capacity::Provider::all()) {
    (void)book->near_limit(provider, 95, 1'000);
    if (const auto* reading = book->reading(provider, 1'000)) {
      (void)reading->fullest();
      (void)reading->limiting_reset();
    }
  }
}

// Refusals carried in a child's output obey the until rule's bound and read back.
void carried(std::string_view bytes) {
  (void)capacity::kind_of_message(bytes);
  auto refusal = capacity::Refusal::carried(bytes);
  if (!refusal) return;
  auto again = capacity::refusal_from_json(capacity::to_json(*refusal));
  trap(again.has_value() && *again == *refusal);
}

// claude's output: the stream reader, the report and the invocation made of it.
void claude_output(std::string_view bytes) {
  std::string joined;
  auto read = pellumbrix_loop::claude::read_stream(bytes, [&](std::string_view fragment) { joined += fragment; });
  trap(read.captured.size() <= bytes.size() + 1 && (!read.at_result || read.stopped));
  auto report = pellumbrix_loop::claude::Report::parse(bytes);
  if (!report) return;
  auto invocation = pellumbrix_loop::claude::Invocation::from_report(*report, "model", 1);
  (void)invocation.refused_mark();
  if (auto refusal = invocation.refusal(1'000)) {
    trap(refusal->observed_at < refusal->until && refusal->until <= 1'000 + 2'678'400);
  }
}

// Provider error bodies: every refusal made is bounded by the until rule.
void provider_errors(std::string_view bytes) {
  const auto bounded = [](const std::optional<capacity::Refusal>& refusal) {
    if (refusal) trap(refusal->observed_at < refusal->until && refusal->until <= refusal->observed_at + 2'678'400);
  };
  const std::uint64_t now = 1'700'000'000;
  bounded(capacity::Refusal::codex(429, bytes, now));
  bounded(capacity::Refusal::vertex(429, std::nullopt, bytes, now));
  bounded(capacity::Refusal::vertex(503, 2, bytes, now));
  if (auto value = platform::json::read_text(bytes)) bounded(capacity::Refusal::opencode(*value, now));
  (void)usage::parse_claude(bytes, now);
  for (const auto provider : capacity::Provider::all()) (void)pellumbrix_loop::account::identity_from(provider, bytes);
}

const fuzz::Target kTargets[] = {capacity_book, usage_book, carried, claude_output, provider_errors};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(kTargets, data, size);
}
