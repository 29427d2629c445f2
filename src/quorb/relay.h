#pragma once
// Generation jobs over a Nostr relay.
//
// `Identity` is the user's relay key: from QUORB_SECRET_KEY, QUORB_NSEC or the
// private key file `.velquarine/nostr-secret` in the user's folder, which is made
// on first use (two processes that race to make it end with one key: the first
// link wins and both read it back). A key file's hex digits may be of either case,
// unless the caller asks for lower case alone (`HexCase::lower`), as the knowledge
// commands do. It keeps the secret for NIP-44 conversation keys and wipes it when it
// goes away; it is never printed.
//
// The connection operations open a WebSocket within a deadline and answer the
// relay's NIP-42 challenge when it asks for one, wait for a relay's OK and send one
// relay message. Every deadline is read from the connection's clock.
//
// `RelayDoor` publishes one NIP-44 encrypted job request to a worker known by its
// public key, listens for the worker's signed answers on the same connection and
// turns them into the generation contract. It keeps one authenticated connection
// between jobs behind a mutex, so one door runs one job at a time; any number of
// threads may call it. Its callbacks run inline on the calling thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr_transport/websocket.h"
#include "platform/clock.h"
#include "quorb/generate.h"

namespace quorb::relay {

using Key32 = std::array<std::uint8_t, 32>;

// The letters a key file's 64 hex digits may use: "a" to "f" and "A" to "F", or the
// lower-case ones alone.
enum class HexCase { either, lower };

class Identity {
 public:
  static std::expected<Identity, std::string> load();
  static std::expected<Identity, std::string> load_from(const std::filesystem::path& path,
                                                        HexCase letters = HexCase::either);
  static std::expected<Identity, std::string> from_text(std::string_view text, std::string_view name);
  static std::expected<Identity, std::string> from_file_text(std::string_view text, const std::filesystem::path& path,
                                                             HexCase letters = HexCase::either);
  static std::expected<Identity, std::string> from_secret(std::span<const std::uint8_t, 32> secret);

  Identity(Identity&& other) noexcept;
  Identity& operator=(Identity&& other) noexcept;
  ~Identity();

  const nostr::domain::expanded::RelaySigner& signer() const { return signer_; }
  const std::string& pubkey() const { return signer_.pubkey(); }
  std::span<const std::uint8_t, 32> secret() const { return secret_; }

 private:
  Identity(nostr::domain::expanded::RelaySigner signer, std::span<const std::uint8_t, 32> secret);
  nostr::domain::expanded::RelaySigner signer_;
  Key32 secret_{};
};

// A valid x-only public key written as an npub or as 64 hex digits.
std::optional<Key32> parse_pubkey(std::string_view text);

// One WebSocket to one relay and the clock its deadlines are read from.
struct Connection {
  nostr_transport::websocket::Client socket;
  std::shared_ptr<platform::clock::Clock> clock;
};

using Deadline = platform::clock::Time;

std::expected<Connection, generate::GenerateError> connect_within(
    std::string_view url, const Identity& identity, std::chrono::seconds duration,
    std::shared_ptr<platform::clock::Clock> clock = platform::clock::system());
// Whether the relay accepted the event; `Stream` errors.
std::expected<bool, generate::GenerateError> wait_for_ok(Connection& connection, std::string_view event_id,
                                                         Deadline deadline);
// Sends the compact text as one text frame. The text gives a send no deadline; a
// caller that must not hang on a relay that stops reading hands one.
std::expected<void, generate::GenerateError> send(Connection& connection, const nlohmann::ordered_json& value,
                                                  std::optional<Deadline> deadline = std::nullopt);
// Whether a read failed because the relay ended the connection (end of stream),
// as opposed to a broken one.
bool ended(const nostr_transport::websocket::Failure& failure);
generate::GenerateError as_relay(const generate::GenerateError& error);

// The payload's "v" when it is the unsigned integer 1 or 2.
std::optional<std::uint64_t> payload_version(const nlohmann::ordered_json& payload);

inline constexpr std::size_t kMaxJobEvents = 1024;
inline constexpr std::size_t kMaxDeltaBytes = 262'144;

class RelayDoor final : public generate::Generate {
 public:
  RelayDoor(std::string relay, Key32 worker, Identity identity,
            std::shared_ptr<platform::clock::Clock> clock = platform::clock::system());
  ~RelayDoor() override;

  std::expected<generate::Reply, generate::GenerateError> generate(std::string_view instructions,
                                                                   std::span<const generate::Message> messages,
                                                                   const generate::OnDelta& on_delta,
                                                                   const generate::OnMeta& on_meta) override;

  struct Request {
    nostr::domain::event::Event event;
    Key32 conversation{};
  };
  std::expected<Request, generate::GenerateError> request(std::string_view instructions,
                                                          std::span<const generate::Message> messages) const;
  std::expected<Request, generate::GenerateError> request_payload(const nlohmann::ordered_json& payload) const;
  bool binds(const nostr::domain::event::Event& event, std::string_view request_id) const;
  generate::GenerateError ran_out(bool started, std::chrono::seconds answer) const;

  // {"v":2,"task":..,"transcript":[..],"instructions":..,"client":"quorb 1.0.0"}
  static nlohmann::ordered_json job_payload(std::string_view instructions, std::span<const generate::Message> messages);

  const std::string& relay() const { return relay_; }
  const std::string& worker_hex() const { return worker_hex_; }
  const Identity& identity() const { return identity_; }

  static constexpr std::chrono::seconds kQuiet{30};
  static constexpr std::chrono::seconds kAnswer{180};
  static constexpr std::chrono::seconds kConnect{15};

 private:
  std::expected<generate::Reply, generate::GenerateError> turn(Connection& connection, std::string_view instructions,
                                                               std::span<const generate::Message> messages,
                                                               const generate::OnDelta& on_delta,
                                                               const generate::OnMeta& on_meta);
  struct Exchange;

  std::string relay_;
  Key32 worker_{};
  std::string worker_hex_;
  Identity identity_;
  std::shared_ptr<platform::clock::Clock> clock_;
  std::mutex mutex_;
  std::optional<Connection> connection_;
};

}  // namespace quorb::relay
