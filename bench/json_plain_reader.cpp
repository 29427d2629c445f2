// The strict reader's own source compiled a second time, in this translation unit
// alone and without the precompiled header, under a namespace of its own so that
// both readers are in one program: BM_JsonStrictPlainSource (json_bench.cpp) reads
// the same documents with it, beside BM_JsonStrict, which runs the library's reader
// as the program has it. The two must take the same time.
#define nostr pellumbrix_bench_plain_source
// NOLINTBEGIN(bugprone-suspicious-include): the reader's own sources, compiled again here
#include "../src/nostr/contracts/error.cpp"
#include "../src/nostr/contracts/json.cpp"
// NOLINTEND(bugprone-suspicious-include)
#undef nostr

#include "json_plain_reader.h"

namespace json_bench {

bool read_with_plain_source(std::string_view text) {
  auto value = pellumbrix_bench_plain_source::contracts::json::parse_strict_bounded(text, text.size());
  return value.has_value();
}

}  // namespace json_bench
