#pragma once
// Helpers of the tests of the program's own Nostr contracts: fixed keys, signing,
// JSON text in, and a refusal shown as its display text.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/contracts/error.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/kb.h"

namespace own_test {

using Json = nlohmann::ordered_json;
using nostr::contracts::error::ContractError;
using nostr::domain::event::Event;
using nostr::domain::event::Tag;
using nostr::domain::expanded::RelaySigner;
using Key = std::array<std::uint8_t, 32>;

inline const std::string kAliceSecret = "1111111111111111111111111111111111111111111111111111111111111111";
inline const std::string kBobSecret = "2222222222222222222222222222222222222222222222222222222222222222";
inline const std::string kCarolSecret = "3333333333333333333333333333333333333333333333333333333333333333";

inline RelaySigner signer(const std::string& secret_hex) { return *RelaySigner::from_secret_hex(secret_hex); }
inline std::string pubkey_of(const std::string& secret_hex) { return signer(secret_hex).pubkey(); }
inline Key key(const std::string& hex) { return *nostr::domain::hex::decode_lower_hex<32>(hex, "key"); }

inline std::string hex64(char digit) { return std::string(64, digit); }

// Strict JSON text to a value (the tests' literals are always valid).
inline Json parse(std::string_view text) { return *nostr::contracts::json::parse_strict(text); }

inline Event sign(const std::string& secret_hex, std::uint16_t kind, std::vector<Tag> tags, std::string content,
                  std::uint64_t created_at = 1'700'000'000) {
  return *signer(secret_hex).sign(created_at, kind, std::move(tags), std::move(content));
}
inline Event sign(const std::string& secret_hex, const nostr::kb::Unsigned& unsigned_event,
                  std::uint64_t created_at = 1'700'000'000) {
  return sign(secret_hex, unsigned_event.kind, unsigned_event.tags, unsigned_event.content, created_at);
}

// "" for success, else "{code}: {message}".
template <class T>
std::string verdict(const std::expected<T, ContractError>& result) {
  return result ? std::string() : result.error().display();
}

}  // namespace own_test
