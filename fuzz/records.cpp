// Fuzz target for the readers of outside input: the first byte picks the reader,
// the rest is its input. Every reader must return a value or an error for any
// bytes, never crash, hang or use memory beyond a small multiple of the input.
//
//   build-fuzz/fuzz/fuzz_records -max_total_time=300 fuzz/corpus-records
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nostr/contracts/json.h"
#include "platform/json_text.h"

namespace {

void trap(bool ok) {
  if (!ok) __builtin_trap();
}

// The strict reader agrees with the JSON grammar, its values survive the compact
// writer unchanged, and their canonical form is a fixed point. (A float of 2^53 or
// more with no fraction is canonically written as integer text, which the strict
// reader refuses as outside the safe range: that is the only refusal allowed.)
void strict_json(std::string_view bytes) {
  namespace cj = nostr::contracts::json;
  auto value = cj::parse_strict(bytes);
  if (!value) return;
  trap(nlohmann::ordered_json::accept(bytes));
  auto again = cj::parse_strict(platform::json::compact(*value));
  trap(again.has_value() && *again == *value);
  auto canonical = cj::jcs(*value);
  trap(canonical.has_value());
  auto reread = cj::parse_strict(*canonical);
  if (!reread) {
    trap(reread.error().message == "integer outside the safe range");
    return;
  }
  auto canonical2 = cj::jcs(*reread);
  trap(canonical2.has_value() && *canonical2 == *canonical);
}

using Target = void (*)(std::string_view);

// Add readers at the end so existing corpora keep their meaning.
constexpr Target targets[] = {
    strict_json,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t count = sizeof(targets) / sizeof(targets[0]);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  targets[data[0] % count](bytes);
  return 0;
}
