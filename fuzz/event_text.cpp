// Fuzz target for reading event texts: `Event::from_text` must agree with the
// strict reader followed by the record reader on every text the strict reader
// reads without a repeated key (the same event, or the same refusal), and never
// accept a text that is not JSON.
//
//   build-fuzz/fuzz/fuzz_event_text -max_total_time=600 fuzz/corpus-event-text
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"

namespace {

[[noreturn]] void event_text_differs(const char* what) {
  std::fprintf(stderr, "event text: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nostr::domain::event::Event;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = Event::from_text(text);
  nostr::contracts::json::StrictOptions options;
  options.ceiling = size;
  options.keep_duplicates = true;
  bool repeated = false;
  const auto value = nostr::contracts::json::parse_strict_with(text, options, &repeated);
  if (value && !repeated) {
    const auto expected = Event::from_json(*value);
    if (got.has_value() != expected.has_value()) event_text_differs("accepted by one reader only");
    if (got && !(*got == *expected)) event_text_differs("read as another event");
    if (!got && got.error() != expected.error()) event_text_differs("refused with another message");
  }
  if (got && !nlohmann::ordered_json::accept(text)) event_text_differs("accepted a text that is not JSON");
  return 0;
}
