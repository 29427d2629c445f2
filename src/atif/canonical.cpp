// The trajectory text forms of a JSON value: compact (stored member order) and
// canonical (members sorted by the UTF-8 bytes of their keys), and the bare digest.
#include "atif/document.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "platform/digest.h"
#include "platform/json_text.h"

namespace atif::document {
namespace {

// Log lines keep stored member order; the canonical text sorts keys by their bytes.
// Both write positive exponents with a sign ("1e+16").
constexpr platform::json::Form line_form{.sort_keys = false, .explicit_exponent_sign = true};
constexpr platform::json::Form canonical_form{.sort_keys = true, .explicit_exponent_sign = true};

}  // namespace

void append_string(std::string& out, std::string_view text) { platform::json::append_string(out, text); }

void append_compact(std::string& out, const Json& value) { platform::json::append_compact(out, value, line_form); }

std::string compact(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string canonical(const Json& value) {
  std::string out;
  platform::json::append_compact(out, value, canonical_form);
  return out;
}

std::string digest(const Json& value) {
  // The canonical text is written into a buffer this thread keeps, so that hashing
  // a record does not grow a new text from nothing each time; a buffer grown past
  // a megabyte by a large value is let go afterwards.
  constexpr std::size_t kept_bytes = std::size_t{1} << 20;
  thread_local std::string text;
  text.clear();
  platform::json::append_compact(text, value, canonical_form);
  const auto digest = platform::digest::Sha256::of(text);
  if (text.capacity() > kept_bytes) std::string().swap(text);
  return digest.hex();
}

}  // namespace atif::document
