/*
 * Makes SHA-256 values from bytes or from hex text, and writes them back as lowercase hex with or
 * without the prefix. Parsing settles the prefix rule first, then strips the prefix, then checks
 * the digits, so a text wrong in both ways is reported as a prefix fault.
 */
#include "platform/digest.h"

#include "platform/hex.h"

namespace platform::digest {
namespace {

// The value of one hex digit under `letters`, or -1.
int digest_nibble(char c, Case letters) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (letters == Case::either && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Sha256 Sha256::of(std::span<const std::uint8_t> bytes) { return Sha256(platform::sha256(bytes)); }

Sha256 Sha256::of(std::string_view bytes) { return Sha256(platform::sha256(bytes)); }

std::expected<Sha256, Refusal> Sha256::parse(std::string_view text, Case letters, Prefix rule) {
  const bool prefixed = text.starts_with(prefix);
  // Only these two rules can refuse here; under `optional` and `repeated` a text passes with or
  // without the prefix.
  if ((rule == Prefix::required && !prefixed) || (rule == Prefix::absent && prefixed)) {
    return std::unexpected(Refusal::prefix);
  }
  const std::string_view digits = strip(text, rule);
  // Checked before the loop, which indexes two digits for each byte.
  if (digits.size() != hex_length) return std::unexpected(Refusal::digits);
  Digest32 bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = digest_nibble(digits[2 * i], letters);
    const int low = digest_nibble(digits[2 * i + 1], letters);
    if (high < 0 || low < 0) return std::unexpected(Refusal::digits);
    // The first digit is the high half: "3f" gives 3 << 4 | 15, which is 0x3f.
    bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return Sha256(bytes);
}

std::string Sha256::prefixed() const {
  std::string out;
  out.reserve(prefixed_length);
  out += prefix;
  platform::hex::append_lower(out, bytes_);
  return out;
}

std::string Sha256::hex() const { return platform::hex::encode_lower(bytes_); }

// Removes what the rule allows and reports nothing: a missing required prefix passes unchanged,
// and under `absent` a prefix stays in the text.
std::string_view strip(std::string_view text, Prefix rule) {
  switch (rule) {
    case Prefix::required:
    case Prefix::optional:
      if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
      break;
    case Prefix::repeated:
      while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
      break;
    case Prefix::absent: break;
  }
  return text;
}

}  // namespace platform::digest
