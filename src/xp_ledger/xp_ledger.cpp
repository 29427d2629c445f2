#include "xp_ledger/xp_ledger.h"

#include <array>
#include <cstdint>

#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/nip19.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "user_home/user_home.h"

namespace xp_ledger {
namespace keys_detail {

// A key file is 64 hex digits and perhaps a line break; anything much larger is not one.
constexpr std::size_t key_file_limit = 4096;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace keys_detail

std::optional<std::filesystem::path> key_file() {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / ".velquarine" / "nostr" / "knowledge-key";
}

std::optional<std::string> own_pubkey(const std::filesystem::path& path) {
  auto text = platform::files::read_file(path, keys_detail::key_file_limit, platform::files::Links::follow);
  if (!text) return std::nullopt;
  const platform::WipeAtExit wipe_key(*text);
  auto signer = nostr::domain::expanded::RelaySigner::from_secret_hex(platform::text::trim_white_space(*text));
  if (!signer) return std::nullopt;
  return signer->pubkey();
}

std::optional<std::string> parse_key(std::string_view text) {
  const std::string_view key = platform::text::trim_white_space(text);
  if (auto bytes = nostr::nip19::decode_npub(key)) return nostr::domain::hex::encode_lower_hex(*bytes);
  if (nostr::domain::hex::is_lower_hex(key, 32)) return std::string(key);
  return std::nullopt;
}

std::string short_form(std::string_view text) { return std::string(platform::text::first_chars(text, 12)); }

std::string npub(std::string_view hex) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < hex.size(); ++i) {
    const int high = keys_detail::hex_digit(hex[2 * i]);
    const int low = keys_detail::hex_digit(hex[2 * i + 1]);
    if (high >= 0 && low >= 0) bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return nostr::nip19::encode_npub(bytes);
}

}  // namespace xp_ledger
