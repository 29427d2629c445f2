/*
 * Checks a kind 4 event in order: kind, tags, then content. direct_message hands the content to
 * split_content, which cuts it at the separator and runs decode_base64 on both halves; the first
 * failure travels back up unchanged. direct_message drops the decoded bytes and keeps only the
 * verdict, while split_content returns them to its caller.
 */
#include "nostr/nip04.h"

#include <cstring>

#include "nostr/domain/hex.h"
#include "platform/base64.h"

namespace nostr::nip04 {
namespace {

using domain::error::DomainError;

constexpr std::string_view separator = "?iv=";


}  // namespace

DomainError invalid(std::string_view message) { return domain::error::InvalidEvent{std::string(message)}; }

std::expected<std::vector<std::uint8_t>, DomainError> decode_base64(std::string_view text) {
  auto refuse = [] { return std::unexpected(invalid("NIP-04 content must be base64")); };
  // Whole groups of four keep s[g + 3] inside the text; unpadded input is refused here.
  if (text.empty() || text.size() % 4 != 0) return refuse();
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const std::uint8_t a = platform::base64::digit(s[g]), b = platform::base64::digit(s[g + 1]);
    const std::uint8_t c = platform::base64::digit(s[g + 2]), d = platform::base64::digit(s[g + 3]);
    // Digit 64 stands for "=". It may not fill the first two places, and in the third it needs
    // another in the fourth.
    if (a >= 64 || b >= 64 || c == 0xff || d == 0xff) return refuse();
    if (c == 64 && d != 64) return refuse();
    // The casts drop bits shifted past the byte. "QUI=" has digits 16, 20, 8, 64, which give 65
    // and 66, "AB".
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    // Padding ends this group, not the loop: "QQ==QUI=" decodes to "AAB".
    if (c == 64) continue;
    out.push_back(static_cast<std::uint8_t>((b << 4) | (c >> 2)));
    if (d == 64) continue;
    out.push_back(static_cast<std::uint8_t>((c << 6) | d));
  }
  return out;
}

std::expected<Content, DomainError> split_content(std::string_view content) {
  const auto at = content.find(separator);
  if (at == std::string_view::npos) return std::unexpected(invalid("NIP-04 content must carry ?iv="));
  const std::string_view after = content.substr(at + separator.size());
  // A second separator gets its own message here, before decode_base64 could refuse its "?".
  if (after.find(separator) != std::string_view::npos) {
    return std::unexpected(invalid("NIP-04 content must carry one ?iv="));
  }
  auto ciphertext = decode_base64(content.substr(0, at));
  if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
  auto iv = decode_base64(after);
  if (!iv) return std::unexpected(std::move(iv.error()));
  if (ciphertext->size() < 16 || ciphertext->size() % 16 != 0 || iv->size() != 16) {
    return std::unexpected(invalid("NIP-04 ciphertext must be whole blocks and the IV must be 16 bytes"));
  }
  Content out;
  out.ciphertext = std::move(*ciphertext);
  // The size test above guarantees the 16 bytes read here.
  std::memcpy(out.iv.data(), iv->data(), 16);
  return out;
}

std::expected<void, DomainError> direct_message(const domain::event::Event& event) {
  if (event.kind != 4) return std::unexpected(invalid("NIP-04 direct message must have kind 4"));
  const domain::event::Tag* p = nullptr;
  const domain::event::Tag* e = nullptr;
  std::size_t p_count = 0, e_count = 0;
  for (const auto& tag : event.tags) {
    if (tag.empty()) continue;
    if (tag[0] == "p") {
      ++p_count;
      p = &tag;
    } else if (tag[0] == "e") {
      ++e_count;
      e = &tag;
    }
  }
  if (p_count != 1) return std::unexpected(invalid("NIP-04 direct message requires exactly one p tag"));
  // A count of one means p is set. A tag without a value becomes "" and fails the hex test.
  if (!domain::hex::is_lower_hex(p->value().value_or(""), 32)) {
    return std::unexpected(invalid("NIP-04 recipient must be a 32-byte hex public key"));
  }
  if (e_count > 1) return std::unexpected(invalid("NIP-04 direct message has at most one e tag"));
  if (e != nullptr && !domain::hex::is_lower_hex(e->value().value_or(""), 32)) {
    return std::unexpected(invalid("NIP-04 reply must be a 32-byte hex event id"));
  }
  auto split = split_content(event.content);
  if (!split) return std::unexpected(std::move(split.error()));
  return {};
}

}  // namespace nostr::nip04
