#pragma once
// The strict reader compiled from its source without the precompiled header
// (json_plain_reader.cpp): whether it reads `text` whole. The value it builds is
// freed before it returns, as a value the benchmark drops each round is.
#include <string_view>

namespace json_bench {

bool read_with_plain_source(std::string_view text);

}  // namespace json_bench
