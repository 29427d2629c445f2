/*
 * Finds the key and trust files under the home folder, reads them, and converts public keys
 * between typed text, hex and npub. Both parts of the trust file go through `parse_key`, so the
 * sets hold one spelling per key and can be searched by plain comparison. Reading is lenient about
 * a file it can't get and strict about a key it can't parse. The secret key stays inside
 * `own_pubkey`, which gives out only the derived public key.
 */
#include "xp_ledger/xp_ledger.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/nip19.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "user_home/key_files.h"
#include "user_home/user_home.h"

namespace xp_ledger {
namespace keys_detail {

// A key file is 64 hex digits and perhaps a line break; anything much larger is not one.
constexpr std::size_t key_file_limit = 4096;
// A trust file lists keys; a few megabytes hold tens of thousands of them.
constexpr std::size_t trust_file_limit = 8 * 1024 * 1024;

std::optional<std::filesystem::path> under_home(std::string_view folder, std::string_view name) {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / user_home::key_files::product_folder / folder / name;
}

// Takes both cases, unlike `parse_key`, so `npub` also converts upper-case hex. The -1 marks a
// character that is not a digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace keys_detail

std::optional<std::filesystem::path> key_file() {
  return keys_detail::under_home(user_home::key_files::nostr.name(), user_home::key_files::knowledge_key);
}
std::optional<std::filesystem::path> referee_key_file() {
  return keys_detail::under_home(user_home::key_files::nostr.name(), user_home::key_files::referee_key);
}
std::optional<std::filesystem::path> playtest_referee_key_file() {
  return keys_detail::under_home(user_home::key_files::nostr.name(), user_home::key_files::playtest_referee_key);
}
std::optional<std::filesystem::path> trust_file() { return keys_detail::under_home("knowledge", "xp-trust.json"); }

Result<XpTrust> XpTrust::read(const std::filesystem::path& path) {
  XpTrust trust;
  auto text = platform::files::read_file(path, keys_detail::trust_file_limit, platform::files::Links::follow,
                                         platform::files::Wipe::never);
  if (!text || !platform::text::is_utf8(*text)) return trust;
  auto value = platform::json::read_text(*text);
  if (!value) return std::unexpected(Error::malformed(fmt::format("{}: {}", path.string(), value.error().message)));
  if (!value->is_object()) return trust;
  // Inserts as it goes, so a failure can leave `trust` half filled; the callers below then return
  // the error and drop it. A key listed once as an npub and once as hex ends up as one entry.
  const auto take = [&](const char* member, KeySet& into) -> Result<void> {
    const auto found = value->find(member);
    if (found == value->end() || !found->is_array()) return {};
    for (const auto& element : *found) {
      const std::string written = element.is_string() ? element.get<std::string>() : std::string();
      auto key = parse_key(written);
      if (!key) {
        return std::unexpected(
            Error::malformed(fmt::format("{}: {} isn't an npub or a hex public key", path.string(), written)));
      }
      into.insert(std::move(*key));
    }
    return {};
  };
  // The order decides which bad key is reported when both lists have one.
  if (auto r = take("referees", trust.referees); !r) return std::unexpected(std::move(r.error()));
  if (auto r = take("runners", trust.runners); !r) return std::unexpected(std::move(r.error()));
  return trust;
}

std::optional<std::string> own_pubkey(const std::filesystem::path& path) {
  auto text = platform::files::read_file(path, keys_detail::key_file_limit, platform::files::Links::follow);
  if (!text) return std::nullopt;
  // Set up before the secret is parsed, so the buffer is wiped on the failing return as well as on
  // success.
  const platform::WipeAtExit wipe_key(*text);
  auto signer = nostr::domain::expanded::RelaySigner::from_secret_hex(platform::text::trim_white_space(*text));
  if (!signer) return std::nullopt;
  return signer->pubkey();
}

std::optional<std::string> parse_key(std::string_view text) {
  const std::string_view key = platform::text::trim_white_space(text);
  // The two forms can't be confused: an npub starts with "npub1", and "n" is no hex digit.
  // Upper-case hex matches neither branch and gives none.
  if (auto bytes = nostr::nip19::decode_npub(key)) return nostr::domain::hex::encode_lower_hex(*bytes);
  if (nostr::domain::hex::is_lower_hex(key, 32)) return std::string(key);
  return std::nullopt;
}

std::string short_form(std::string_view text) { return std::string(platform::text::first_chars(text, 12)); }

std::string npub(std::string_view hex) {
  std::array<std::uint8_t, 32> bytes{};
  // The bound asks for a full pair, so a trailing odd digit is dropped: "abc" sets the first byte
  // to 0xab and ignores "c". In "g1ff" the first byte stays 0 and the second is 15 * 16 + 15 =
  // 255.
  for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < hex.size(); ++i) {
    const int high = keys_detail::hex_digit(hex[2 * i]);
    const int low = keys_detail::hex_digit(hex[2 * i + 1]);
    if (high >= 0 && low >= 0) bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return nostr::nip19::encode_npub(bytes);
}

}  // namespace xp_ledger
