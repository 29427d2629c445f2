/*
 * Hands the bytes to the bounded strict reader and returns its result unchanged.
 */
#include "nostr/prg.h"

#include <nlohmann/json.hpp>

namespace nostr::prg {

std::expected<contracts::json::Value, contracts::error::ContractError> parse_json(std::string_view bytes) {
  return contracts::json::parse_strict_bounded(bytes, document_ceiling);
}

}  // namespace nostr::prg
