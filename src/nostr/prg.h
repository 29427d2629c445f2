#pragma once
// Program documents (capability manifests and the like) are read with the strict
// JSON reader under its default ceiling of 1,048,576 bytes: a document of exactly
// that size is read, one byte more is refused with limit_exceeded. Pure; any
// thread may call it.
#include <expected>
#include <string_view>

#include "nostr/contracts/error.h"
#include "nostr/contracts/json.h"

namespace nostr::prg {

inline constexpr std::size_t document_ceiling = 1'048'576;

std::expected<contracts::json::Value, contracts::error::ContractError> parse_json(std::string_view bytes);

}  // namespace nostr::prg
