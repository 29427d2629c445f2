#include "route_contract/digest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/hex.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/sha256.h"

namespace route_contract::digest {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Members sorted by the bytes of their keys, "1e+16", every byte of a string kept.
constexpr platform::json::Form canonical_form{.sort_keys = true, .explicit_exponent_sign = true, .keep_bytes = true};

// Why `text` is no digest text, or nothing. Out of line: inlined into `try_from`,
// the message formatting trips a false -Warray-bounds of GCC 12 at -O2.
[[gnu::noinline]] std::optional<std::string> digest_refusal(std::string_view text) {
  if (text.size() < prefix.size() || text.substr(0, prefix.size()) != prefix) {
    return fmt::format("digest without sha256: prefix: {}", text);
  }
  if (text.size() != text_length || !std::all_of(text.begin() + prefix.size(), text.end(), is_lower_hex)) {
    return fmt::format("digest is not 64 lowercase hex digits: {}", text);
  }
  return std::nullopt;
}

const std::string& empty_value_text() {
  static const std::string text = Digest::of_bytes("null").text();
  return text;
}

}  // namespace

Digest::Digest() : text_(empty_value_text()) {}

Digest Digest::of_bytes(std::string_view bytes) {
  const auto hash = platform::sha256(bytes);
  std::string text;
  text.reserve(text_length);
  text += prefix;
  platform::hex::append_lower(text, hash);
  return Digest(std::move(text));
}

Result<Digest> Digest::try_from(std::string text) {
  if (auto refusal = digest_refusal(text)) return std::unexpected(std::move(*refusal));
  return Digest(std::move(text));
}

Json Digest::to_json() const { return Json(text_); }

Result<Digest> Digest::from_json(const Json& value) {
  auto text = platform::record::string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return try_from(std::move(*text));
}

void write(const Json& value, std::string& buffer) { platform::json::append_compact(buffer, value, canonical_form); }

std::string canonical(const Json& value) {
  std::string out;
  write(value, out);
  return out;
}

Digest digest_of(const Json& value) { return Digest::of_bytes(canonical(value)); }

Digest digest_of(std::nullptr_t) { return Digest(); }

}  // namespace route_contract::digest
