/*
 * Makes and checks digest texts, and hashes JSON values over their canonical text. Hashing runs
 * from `digest_of` through `canonical` and `write` to `of_bytes`; reading runs from `from_json`
 * through `try_from` to `digest_refusal`. Both end in the private constructor, which checks
 * nothing, so its callers must hand it a well-formed text.
 */
#include "route_contract/digest.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/digest.h"
#include "platform/json_text.h"
#include "platform/record.h"

namespace route_contract::digest {
namespace {

// Why `text` is no digest text, or nothing. Out of line: inlined into `try_from`,
// the message formatting trips a false -Warray-bounds of GCC 12 at -O2.
[[gnu::noinline]] std::optional<std::string> digest_refusal(std::string_view text) {
  namespace pd = platform::digest;
  const auto read = pd::Sha256::parse(text, pd::Case::lower, pd::Prefix::required);
  if (read) return std::nullopt;
  if (read.error() == pd::Refusal::prefix) return fmt::format("digest without sha256: prefix: {}", text);
  return fmt::format("digest is not 64 lowercase hex digits: {}", text);
}

const std::string& empty_value_text() {
  // Hashed at the first use and copied from then on; C++ makes this initialisation thread-safe. It
  // must go through `of_bytes`, because the default constructor calls this function and would
  // re-enter the initialisation.
  static const std::string text = Digest::of_bytes("null").text();
  return text;
}

}  // namespace

Digest::Digest() : text_(empty_value_text()) {}

Digest Digest::of_bytes(std::string_view bytes) { return Digest(platform::digest::Sha256::of(bytes).prefixed()); }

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

// Equal to the digest of a JSON null, whose canonical text is the same four bytes.
Digest digest_of(std::nullptr_t) { return Digest(); }

}  // namespace route_contract::digest
