/*
 * Decides from the text alone whether a string can be a NIP-44 version 2 payload, checking length
 * first, then alphabet and padding, and last the version bits of the first two characters.
 */
#include "nostr/domain/agent.h"

#include <cstdint>

namespace nostr::domain::agent {
namespace {

// The 6-bit value of a base64 character, or -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<std::string> refusal(std::string_view label, std::string_view sentence) {
  return std::unexpected(std::string(label) + std::string(sentence));
}

}  // namespace

std::expected<void, std::string> validate_nip44_v2_content(std::string_view content, std::string_view label) {
  if (content.size() < 132 || content.size() > 87472 || content.size() % 4 != 0) {
    return refusal(label, " content is not a bounded NIP-44 v2 ciphertext");
  }
  std::size_t padding = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c == '=') {
      // "=" may stand only in the last two places; the test below refuses a letter that follows
      // one.
      if (i + 2 < content.size() || ++padding > 2) return refusal(label, " content is not canonical base64");
      continue;
    }
    if (padding > 0 || base64_value(c) < 0) return refusal(label, " content is not canonical base64");
  }
  // 132 characters decode to 99 bytes without padding and pass; with one "=" they give 98 and
  // fail.
  if (content.size() / 4 * 3 - padding < 99) return refusal(label, " content is too short for NIP-44 v2");
  // The first byte is six bits of one character and two of the next: "Ag" gives 0 and 32, hence 2.
  const int version = (base64_value(content[0]) << 2) | (base64_value(content[1]) >> 4);
  if (version != 2) return refusal(label, " content does not carry NIP-44 version 2");
  return {};
}

}  // namespace nostr::domain::agent
