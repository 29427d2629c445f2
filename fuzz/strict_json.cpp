// Fuzz target for the strict JSON reader: it must read every text as the plain
// reference reader of the tests does (the same value, number kinds, float bits,
// member order and repeat flag, or the same refusal), under the options the
// first byte picks, and never accept a text that is not JSON.
//
//   build-fuzz/fuzz/fuzz_strict_json -max_total_time=600 fuzz/corpus-strict-json
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "../tests/nostr/strict_json_reference.h"
#include "nostr/contracts/json.h"

namespace {

[[noreturn]] void strict_json_differs(const char* what) {
  std::fprintf(stderr, "strict json: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  nostr::contracts::json::StrictOptions options;
  options.wide_integers = (pick & 1) != 0;
  options.keep_duplicates = (pick & 2) != 0;
  if ((pick & 4) != 0) options.keep_depth = (pick >> 4) & 3;
  if ((pick & 8) != 0) options.max_depth = 1 + (pick >> 6);
  // Now and then a ceiling just below the text's length.
  options.ceiling = (pick & 0x30) == 0x30 && !text.empty() ? text.size() - 1 : text.size();

  bool duplicates = false;
  bool reference_duplicates = false;
  const auto got = nostr::contracts::json::parse_strict_with(text, options, &duplicates);
  const auto expected = strict_json_reference::read(text, options, &reference_duplicates);
  if (got.has_value() != expected.has_value()) strict_json_differs("accepted by one reader only");
  if (!got) {
    if (got.error() != expected.error()) strict_json_differs("refused with another message");
    return 0;
  }
  if (!strict_json_reference::equal_exactly(*got, *expected)) strict_json_differs("read as another value");
  if (duplicates != reference_duplicates) strict_json_differs("repeated keys seen by one reader only");
  if (!nlohmann::ordered_json::accept(text)) strict_json_differs("accepted a text that is not JSON");
  return 0;
}
