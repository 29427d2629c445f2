// Fuzz target for what the model layer reads from models: reply texts read as next
// actions, the strict reader of tool arguments, the streamed reply tap, the door's
// cost lines and request redaction. Nothing crashes or hangs, and:
//   - a parsed action written back and read again is the same action, and a failure
//     is one of the two reply errors;
//   - the tap gives the same reply however the stream is cut between characters,
//     and `settled` stays within the text and never goes back;
//   - the door finds the same cost in a body whole or cut in two.
//
//   build-fuzz/fuzz/fuzz_model_replies -max_total_time=300 -rss_limit_mb=2048 /tmp/corpus-replies
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dispatch.h"
#include "pellumbrix_loop/door.h"
#include "pellumbrix_loop/images.h"
#include "pellumbrix_loop/models.h"
#include "pellumbrix_loop/reply.h"
#include "platform/json_reader.h"
#include "platform/text.h"

namespace {

using fuzz::trap;
namespace models = pellumbrix_loop::models;

void reply_text(std::string_view bytes) {
  const auto parsed = models::parse_action(bytes);
  if (parsed) {
    const auto again = models::next_action_from_json(models::to_json(*parsed));
    trap(again.has_value() && *again == *parsed);
    return;
  }
  const std::string& error = parsed.error();
  trap(error.starts_with("the reply holds no JSON value: ") ||
       error.starts_with("the reply doesn't match the requested shape: "));
}

void tool_arguments(std::string_view bytes) {
  const auto strict = models::next_action_from_text(bytes);
  if (!strict) return;
  // What the strict reader takes, the reply reader takes too.
  const auto lenient = models::parse_action(bytes);
  trap(lenient.has_value() && *lenient == *strict);
}

// The byte offset of the cut, moved forward to a character boundary.
std::size_t char_boundary(std::string_view text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

void reply_tap(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t cut = char_boundary(bytes, static_cast<unsigned char>(bytes[0]) * bytes.size() / 256);
  pellumbrix_loop::reply::Tap whole;
  whole.feed(bytes);
  pellumbrix_loop::reply::Tap pieces;
  pieces.feed(bytes.substr(0, cut));
  const std::size_t shown = pellumbrix_loop::reply::settled(pieces.text(), 0, pieces.closed());
  trap(shown <= pieces.text().size());
  pieces.feed(bytes.substr(cut));
  trap(whole.text() == pieces.text() && whole.closed() == pieces.closed());
  trap(platform::text::is_utf8(whole.text()));
  const std::size_t later = pellumbrix_loop::reply::settled(whole.text(), shown, whole.closed());
  trap(later >= std::min(shown, whole.text().size()) && later <= whole.text().size());
}

void door_cost(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t cut = static_cast<unsigned char>(bytes[0]) * bytes.size() / 256;
  pellumbrix_loop::door::CostScanner scanner;
  scanner.feed(bytes.substr(0, cut));
  scanner.feed(bytes.substr(cut));
  trap(scanner.finish() == pellumbrix_loop::door::reported_cost(bytes));
}

void redaction(std::string_view bytes) {
  platform::json::TextOptions options;
  options.max_depth = 64;
  const auto value = platform::json::read_text(bytes, options);
  if (!value) return;
  const auto copy = pellumbrix_loop::images::redacted(*value);
  trap(copy.type() == value->type());
}

const fuzz::Target targets[] = {reply_text, tool_arguments, reply_tap, door_cost, redaction};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
