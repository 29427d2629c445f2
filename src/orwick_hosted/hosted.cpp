/*
 * Keeps a secret key in a file, making it when the file is missing, and runs calls through a relay
 * exchange built with that key. `decision_key` alternates between `read_key` and writing a key
 * from `new_secret` until one of them settles the matter. `LazyHosted` puts all this off until its
 * first `exchange`, then keeps either the built exchange or the error message in `cell_` for later
 * calls. Buffers that held the key as text are wiped once they have served.
 */
#include "orwick_hosted/hosted.h"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "nostr/domain/expanded.h"
#include "orwick_hosted/relay.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/wipe.h"

namespace orwick_hosted {
namespace {

// `decision_key` writes 65 bytes, 64 digits and a line break. The bound leaves room for extra
// white space and keeps a wrong path from loading a huge file.
constexpr std::size_t kKeyFileBound = 4096;
// A key file that vanishes between a lost race and the reading of the winner's
// key is looked for again a few times, never for ever.
constexpr int kKeyFileRounds = 8;

// The key written as 64 lower-case hex digits, when it is a valid secret key.
bool valid_secret(const SecretKey& key) {
  std::string hex = platform::hex::encode_lower(key);
  const bool valid = nostr::domain::expanded::RelaySigner::from_secret_hex(hex).has_value();
  platform::wipe(hex);
  return valid;
}

std::optional<SecretKey> parse_secret(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  SecretKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    int value = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      const char c = text[2 * i + j];
      // Stays -1 for a character outside the three ranges, which refuses the text. The pair "a3"
      // gives 10, then 10 * 16 + 3 = 163.
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    key[i] = static_cast<std::uint8_t>(value);
  }
  if (!valid_secret(key)) {
    platform::wipe_bytes(key.data(), key.size());
    return std::nullopt;
  }
  return key;
}

std::string not_a_key(const std::filesystem::path& path) {
  return fmt::format("{} is not a decision key", path.string());
}

// The key in the file; none when the file does not exist.
std::expected<std::optional<SecretKey>, Error> read_key(const std::filesystem::path& path) {
  auto text = platform::files::read_file(path, kKeyFileBound, platform::files::Links::follow);
  if (!text) {
    // A missing file is an empty result and not an error, since `decision_key` takes it as the
    // sign to make a key.
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<SecretKey>();
    if (text.error() == std::errc::file_too_large) return std::unexpected(Error::malformed(not_a_key(path)));
    return std::unexpected(
        Error::io(fmt::format("cannot read {}: {}", path.string(), platform::files::io_error_text(text.error()))));
  }
  const std::optional<SecretKey> key = parse_secret(platform::text::trim_white_space(*text));
  // Wiped after parsing, because the trimmed view points into this text, and before the check, so
  // that a refused file's text is cleared as well.
  platform::wipe(*text);
  if (!key) return std::unexpected(Error::malformed(not_a_key(path)));
  return key;
}

std::expected<SecretKey, Error> new_secret(const std::filesystem::path& path) {
  SecretKey key{};
  // Draws again until a key is valid. A failing generator ends the loop with an error; the
  // fallback in `random_id` is not used for keys.
  for (;;) {
    if (!platform::random::secure_bytes(key)) {
      return std::unexpected(Error::io(fmt::format("cannot write {}: the random generator failed", path.string())));
    }
    if (valid_secret(key)) return key;
  }
}

}  // namespace

std::string random_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::random::secure_bytes(bytes)) {
    // The generator of last resort: still unique enough for an id, never a key.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(platform::random::index(256));
  }
  return platform::hex::encode_lower(bytes);
}

std::expected<SecretKey, Error> decision_key(const std::filesystem::path& path) {
  for (int round = 0; round < kKeyFileRounds; ++round) {
    auto existing = read_key(path);
    // A file that exists but can't be read or holds no valid key stops here and is not overwritten
    // with a new key.
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return **existing;

    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
      if (auto made = platform::files::ensure_dir(parent, 0777, platform::files::Links::follow); !made) {
        return std::unexpected(Error::io(
            fmt::format("cannot create {}: {}", parent.string(), platform::files::io_error_text(made.error()))));
      }
    }
    auto key = new_secret(path);
    if (!key) return std::unexpected(key.error());
    std::string text = platform::hex::encode_lower(*key) + "\n";
    // Two processes may both find no file. The one that writes second gets `file_exists`, wipes
    // its own key and reads the other's on the next round, so both end with the same key.
    const auto written = platform::files::write_new(path, text, 0600);
    platform::wipe(text);
    if (written) return *key;
    platform::wipe_bytes(key->data(), key->size());
    // Another process made the key first: read its key.
    if (written.error() == std::errc::file_exists) continue;
    return std::unexpected(
        Error::io(fmt::format("cannot write {}: {}", path.string(), platform::files::io_error_text(written.error()))));
  }
  // Reached when the file was missing at each read yet present at each write. No failed call's
  // error is at hand here, so the code is made afresh.
  return std::unexpected(Error::io(
      fmt::format("cannot read {}: {}", path.string(),
                  platform::files::io_error_text(std::make_error_code(std::errc::no_such_file_or_directory)))));
}

LazyHosted::LazyHosted(std::string relay, std::string worker, std::filesystem::path key_path)
    : relay_(std::move(relay)),
      worker_(std::move(worker)),
      key_path_(std::move(key_path)),
      clock_(platform::clock::system()) {}

// Defined where `relay.h` is included, because destroying the `unique_ptr` in `cell_` needs the
// complete `RelayExchange` type.
LazyHosted::~LazyHosted() = default;

std::string LazyHosted::debug() const {
  return fmt::format("LazyHosted {{ relay: {}, worker: {}, .. }}", platform::text::debug_quoted(relay_),
                     platform::text::debug_quoted(worker_));
}

std::string LazyHosted::service() const { return fmt::format("hosted decision service {} on {}", worker_, relay_); }

std::expected<orwick::exchange::Reply, orwick::exchange::Failure> LazyHosted::exchange(orwick::exchange::Call call,
                                                                                       std::stop_token stop) const {
  // The first caller builds while concurrent ones wait. A failure is kept like a success: after an
  // unreadable key file, later calls on this object repeat the same message even if the file has
  // been mended. An exception is different, as `std::call_once` then lets the next call try again.
  std::call_once(once_, [this] {
    auto key = decision_key(key_path_);
    if (!key) {
      cell_ = key.error().message();
      return;
    }
    auto built = RelayExchange::make(relay_, worker_, *key, clock_);
    platform::wipe_bytes(key->data(), key->size());
    if (!built) {
      cell_ = built.error().message();
      return;
    }
    cell_ = std::move(*built);
  });
  // Reading `cell_` without a lock works because `call_once` returns after the write is complete,
  // and nothing here changes it later.
  if (const auto* message = std::get_if<std::string>(&cell_)) {
    return std::unexpected(
        orwick::exchange::Failure::service_unreachable(fmt::format("{}: {}", kOrwickUnreachable, *message)));
  }
  return std::get<std::unique_ptr<RelayExchange>>(cell_)->exchange(std::move(call), std::move(stop));
}

}  // namespace orwick_hosted
