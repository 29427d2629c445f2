/*
 * Holds the user's Nostr identity and opens authenticated relay connections with it.
 * `Identity::load` takes the secret from the environment or a key file, making the file when it is
 * missing, and the text forms end in `from_secret`, which builds the signer. `connect_within`
 * opens the WebSocket, waits for the relay's challenge, signs an answer and uses `send` and
 * `wait_for_ok` to see it accepted. Key buffers are wiped once they have served, so code that adds
 * a copy of a secret has to wipe it too.
 */
#include "quorb/relay.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "nostr/domain/hex.h"
#include "nostr/domain/remote_sign.h"
#include "nostr/nip19.h"
#include "nostr_transport/nostr_transport.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "user_home/key_files.h"
#include "user_home/user_home.h"

namespace quorb::relay {

namespace ws = nostr_transport::websocket;
using generate::GenerateError;
using Json = nlohmann::ordered_json;

namespace {

// 64 hex digits of the letters allowed as 32 bytes.
std::optional<Key32> relay_key_from_hex(std::string_view text, HexCase letters = HexCase::either) {
  if (text.size() != 64) return std::nullopt;
  // The letters are folded in a copy, as `text` is only a view: with `either`, "C" becomes "c".
  // The copy is wiped before the result is looked at, so both outcomes clear it.
  std::string lower(text);
  for (char& c : lower) {
    if (letters == HexCase::either && c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  Key32 bytes{};
  const bool ok = nostr::domain::hex::decode_into(lower, bytes);
  platform::wipe(lower);
  if (!ok) return std::nullopt;
  return bytes;
}

// An empty variable counts as set, so `load` stops on it with an error; one that is not UTF-8 is
// passed over.
std::optional<std::string> relay_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!platform::text::is_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::expected<Identity, std::string> relay_checked_secret(const Key32& bytes, std::string_view name) {
  // The probe signer is thrown away: it is there so that the error names the variable or file,
  // where `from_secret` alone would give the signer's own message.
  auto probe = nostr::domain::expanded::RelaySigner::from_secret(bytes);
  if (!probe) return std::unexpected(fmt::format("{} is not a valid secret key", name));
  return Identity::from_secret(bytes);
}

}  // namespace

Identity::Identity(nostr::domain::expanded::RelaySigner signer, std::span<const std::uint8_t, 32> secret)
    : signer_(std::move(signer)) {
  std::copy(secret.begin(), secret.end(), secret_.begin());
}
// Copying the array leaves the bytes in `other`, so they are wiped there; one object holds the key
// after the move.
Identity::Identity(Identity&& other) noexcept : signer_(std::move(other.signer_)), secret_(other.secret_) {
  platform::wipe_bytes(other.secret_.data(), other.secret_.size());
}
Identity& Identity::operator=(Identity&& other) noexcept {
  // Without this check a self-assignment would wipe the object's own key.
  if (this != &other) {
    signer_ = std::move(other.signer_);
    secret_ = other.secret_;
    platform::wipe_bytes(other.secret_.data(), other.secret_.size());
  }
  return *this;
}
Identity::~Identity() { platform::wipe_bytes(secret_.data(), secret_.size()); }

std::expected<Identity, std::string> Identity::from_secret(std::span<const std::uint8_t, 32> secret) {
  std::string hex = platform::hex::encode_lower(secret);
  auto signer = nostr::domain::expanded::RelaySigner::from_secret_hex(hex);
  platform::wipe(hex);
  if (!signer) return std::unexpected(signer.error().message());
  return Identity(std::move(*signer), secret);
}

std::expected<Identity, std::string> Identity::from_text(std::string_view text, std::string_view name) {
  const auto trimmed = platform::text::trim_white_space(text);
  // An nsec and plain hex differ from the first letter, since "n" is no hex digit. `name` goes
  // into the messages, so the user sees which setting to mend.
  if (trimmed.starts_with("nsec1")) {
    auto decoded = nostr::nip19::decode_nsec(trimmed);
    if (!decoded) return std::unexpected(fmt::format("{} does not decode: {}", name, decoded.error().message()));
    auto identity = relay_checked_secret(*decoded, name);
    platform::wipe_bytes(decoded->data(), decoded->size());
    return identity;
  }
  auto bytes = relay_key_from_hex(trimmed);
  if (!bytes) return std::unexpected(fmt::format("{} must be 64 lowercase hex or an nsec", name));
  auto identity = relay_checked_secret(*bytes, name);
  platform::wipe_bytes(bytes->data(), bytes->size());
  return identity;
}

std::expected<Identity, std::string> Identity::from_file_text(std::string_view text, const std::filesystem::path& path,
                                                              HexCase letters) {
  const auto trimmed = platform::text::trim_white_space(text);
  // No nsec here: a key file holds just hex, and the newline that `relay_install_new_key` writes
  // after the 64 digits is trimmed first.
  auto bytes = relay_key_from_hex(trimmed, letters);
  if (!bytes) return std::unexpected(fmt::format("{} is not 64 lowercase hex", path.string()));
  auto identity = relay_checked_secret(*bytes, path.string());
  platform::wipe_bytes(bytes->data(), bytes->size());
  return identity;
}

namespace {

std::expected<Identity, std::string> relay_read_key_file(const std::filesystem::path& path, HexCase letters,
                                                         bool* absent) {
  // Key files are often mounted through links.
  auto text = platform::files::read_file(path, 4096, platform::files::Links::follow);
  if (!text) {
    // Only a missing file with `absent` given leads to the empty error, which `load_from` takes as
    // the sign to make a key. A file that exists but cannot be read is reported, so no new key is
    // put in its place.
    if (absent != nullptr && text.error() == std::errc::no_such_file_or_directory) {
      *absent = true;
      return std::unexpected(std::string());
    }
    return std::unexpected(
        fmt::format("cannot read {}: {}", path.string(), platform::files::io_error_text(text.error())));
  }
  auto identity = Identity::from_file_text(*text, path, letters);
  platform::wipe(*text);
  return identity;
}

std::expected<void, std::string> relay_install_new_key(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return std::unexpected(fmt::format("{} has no parent directory", path.string()));
  std::error_code ec;
  if (!std::filesystem::is_directory(parent, ec)) {
    if (auto made = platform::files::ensure_private_dir(parent); !made) {
      return std::unexpected(
          fmt::format("cannot create {}: {}", parent.string(), platform::files::io_error_text(made.error())));
    }
  }
  const auto name = path.filename().string();
  if (name.empty() || !platform::text::is_utf8(name)) {
    return std::unexpected(fmt::format("{} has no file name", path.string()));
  }
  Key32 secret{};
  // Not all 32-byte values are valid keys, so draw again until the signer takes one; a rejected
  // draw is very rare.
  for (;;) {
    if (!platform::random::secure_bytes(secret)) {
      return std::unexpected(fmt::format("cannot install {}: the random generator failed", path.string()));
    }
    if (nostr::domain::expanded::RelaySigner::from_secret(secret)) break;
  }
  std::string line = platform::hex::encode_lower(secret) + "\n";
  platform::wipe_bytes(secret.data(), secret.size());
  // A temporary file beside the key, synced and then hard-linked to the key's name:
  // a reader never sees half a key, and when another process linked its key first,
  // that key stands.
  auto written = platform::files::write_new(path, line, 0600);
  platform::wipe(line);
  // Another process may have made the file in between; that counts as success because `load_from`
  // reads the file back.
  if (!written && written.error() != std::errc::file_exists) {
    return std::unexpected(
        fmt::format("cannot install {}: {}", path.string(), platform::files::io_error_text(written.error())));
  }
  return {};
}

}  // namespace

std::expected<Identity, std::string> Identity::load_from(const std::filesystem::path& path, HexCase letters) {
  bool absent = false;
  auto first = relay_read_key_file(path, letters, &absent);
  if (first || !absent) return first;
  if (auto installed = relay_install_new_key(path); !installed) return std::unexpected(installed.error());
  // The file is read back instead of keeping the new secret: if two processes start together, both
  // use the key that got the name first. With no `absent` flag, a file still missing is now an
  // error and not another try.
  return relay_read_key_file(path, letters, nullptr);
}

std::expected<Identity, std::string> Identity::load() {
  // The first variable set to UTF-8 text decides, even when that text is no key: a broken
  // QUORB_SECRET_KEY is an error and does not fall back to QUORB_NSEC or the file. Either variable
  // takes hex or an nsec.
  if (auto text = relay_env_text("QUORB_SECRET_KEY")) return from_text(*text, "QUORB_SECRET_KEY");
  if (auto text = relay_env_text("QUORB_NSEC")) return from_text(*text, "QUORB_NSEC");
  auto home = user_home::home_dir();
  if (!home) {
    return std::unexpected(std::string(
        "Quorb couldn't find your user folder. Set HOME to your user folder (on Windows, USERPROFILE, for example "
        "C:\\Users\\you) and try again."));
  }
  return load_from(*home / user_home::key_files::nostr_secret.path);
}

std::optional<Key32> parse_pubkey(std::string_view text) {
  const auto trimmed = platform::text::trim_white_space(text);
  // Text that is no npub is tried as hex. The bytes are encoded again in lower case, so
  // `hex_pubkey`, which has the last word, sees one form whatever the case typed.
  if (auto npub = nostr::nip19::decode_npub(trimmed)) return *npub;
  auto bytes = relay_key_from_hex(trimmed);
  if (!bytes) return std::nullopt;
  return nostr::domain::remote_sign::hex_pubkey(platform::hex::encode_lower(*bytes));
}

// ---- connection ----


bool ended(const ws::Failure& failure) { return failure.kind == ws::Failure::Kind::Closed; }

GenerateError as_relay(const GenerateError& error) {
  // The kind decides the sentence that `cloud::failure` gives, so errors met while connecting
  // leave as `Relay`. A stream error passes on its bare text, another kind its full message.
  if (error.kind() == GenerateError::Kind::Stream) return GenerateError::relay(error.text());
  return GenerateError::relay(error.message());
}

std::expected<void, GenerateError> send(Connection& connection, const Json& value, std::optional<Deadline> deadline) {
  // Without a deadline of the caller's, a day: a send never waits for ever.
  const auto until = deadline ? *deadline : connection.clock->now() + std::chrono::hours(24);
  auto written = connection.socket.write(ws::Opcode::Text, platform::json::compact(value), until);
  if (!written) {
    const std::string why = written.error().kind == ws::Failure::Kind::Deadline ? std::string("timed out")
                                                                                : written.error().text;
    return std::unexpected(GenerateError::stream(fmt::format("send: {}", why)));
  }
  return {};
}

namespace {

std::optional<Json> relay_frame_json(const ws::Message& message) {
  // A binary frame or broken JSON gives none, which both readers pass over and read on.
  if (message.kind != ws::Opcode::Text) return std::nullopt;
  auto value = platform::json::read_text(message.payload, platform::json::general_options());
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// There are three outcomes. ["OK", id, true] gives true; ["OK", id, false, "blocked"] gives the
// error "rejected: blocked"; ["OK", id] or a refusal without a reason text gives false. Callers
// have to check both the error and the value.
std::expected<bool, GenerateError> wait_for_ok(Connection& connection, std::string_view event_id, Deadline deadline) {
  for (;;) {
    auto message = connection.socket.read(deadline);
    if (!message) {
      if (message.error().kind == ws::Failure::Kind::Deadline) {
        return std::unexpected(GenerateError::stream(fmt::format("no OK for event {} in time", event_id)));
      }
      if (ended(message.error())) return std::unexpected(GenerateError::stream("socket closed waiting for OK"));
      return std::unexpected(GenerateError::stream(fmt::format("socket: {}", message.error().text)));
    }
    if (message->kind == ws::Opcode::Close) {
      return std::unexpected(GenerateError::stream("socket closed waiting for OK"));
    }
    auto value = relay_frame_json(*message);
    // Messages that are not the answer to this event are dropped, not kept for later. `deadline`
    // is a point in time, so a busy relay cannot stretch the wait.
    if (!value || !value->is_array() || value->size() < 2 || (*value)[0] != "OK" || (*value)[1] != event_id) {
      continue;
    }
    if (value->size() > 2 && (*value)[2].is_boolean() && (*value)[2].get<bool>()) return true;
    if (value->size() > 3 && (*value)[3].is_string()) {
      return std::unexpected(GenerateError::stream(fmt::format("rejected: {}", (*value)[3].get<std::string>())));
    }
    return false;
  }
}

std::expected<Connection, GenerateError> connect_within(std::string_view url, const Identity& identity,
                                                        std::chrono::seconds duration,
                                                        std::shared_ptr<platform::clock::Clock> clock) {
  // One point in time bounds the handshake, the challenge and the answer together: with 10 seconds
  // given and 7 spent on the handshake, 3 are left for the rest.
  const auto deadline = clock->now() + duration;
  // A wss:// relay is reached through TLS that trusts the program's built-in roots.
  std::shared_ptr<nostr_transport::TlsConfig> tls;
  if (auto parsed = ws::parse_url(url); parsed && parsed->tls) {
    auto config = nostr_transport::tls_connector();
    if (!config) return std::unexpected(GenerateError::relay(fmt::format("connect: {}", config.error())));
    tls = std::move(*config);
  }
  auto socket = ws::Client::open(url, std::move(tls), deadline, clock);
  if (!socket) {
    if (socket.error().kind == ws::Failure::Kind::Deadline) {
      return std::unexpected(
          GenerateError::relay(fmt::format("connect: no WebSocket handshake in {} seconds", duration.count())));
    }
    return std::unexpected(GenerateError::relay(fmt::format("connect: {}", socket.error().text)));
  }
  Connection connection{std::move(*socket), clock};
  Json challenge;
  for (;;) {
    auto message = connection.socket.read(deadline);
    if (!message) {
      if (message.error().kind == ws::Failure::Kind::Deadline) {
        return std::unexpected(GenerateError::relay("no AUTH challenge received"));
      }
      if (ended(message.error())) return std::unexpected(GenerateError::relay("socket closed during auth"));
      return std::unexpected(GenerateError::relay(fmt::format("socket: {}", message.error().text)));
    }
    if (message->kind == ws::Opcode::Close) return std::unexpected(GenerateError::relay("socket closed during auth"));
    auto value = relay_frame_json(*message);
    if (!value) continue;
    // The first JSON message decides: anything but a challenge means the relay
    // asks for no authentication.
    if (!value->is_array() || value->empty() || (*value)[0] != "AUTH") return connection;
    if (value->size() < 2 || !(*value)[1].is_string()) {
      return std::unexpected(GenerateError::relay("malformed AUTH challenge"));
    }
    challenge = std::move((*value)[1]);
    break;
  }
  // Kind 22242 is NIP-42's client authentication event. The relay's address and its challenge are
  // signed in as tags, so `url` has to be the address the relay knows itself by, and the answer
  // fits this challenge only.
  auto event = identity.signer().sign(platform::clock::unix_seconds(*clock), 22242,
                                      {nostr::domain::event::Tag{"relay", std::string(url)},
                                       nostr::domain::event::Tag{"challenge", challenge.get<std::string>()}},
                                      "");
  if (!event) return std::unexpected(GenerateError::relay(event.error().message()));
  if (auto sent = send(connection, Json::array({"AUTH", event->to_json()}), deadline); !sent) {
    return std::unexpected(as_relay(sent.error()));
  }
  auto ok = wait_for_ok(connection, event->id, deadline);
  if (!ok) return std::unexpected(as_relay(ok.error()));
  // Reached when the relay refused without a reason; a refusal with one has already left above as
  // an error.
  if (!*ok) return std::unexpected(GenerateError::relay("NIP-42 authentication refused"));
  return connection;
}

}  // namespace quorb::relay
