#pragma once
// The per-user decision key and the hosted exchange built on first use.
//
// `decision_key` reads the secp256k1 secret key kept in `decision.key` (64
// lower-case hex digits and a line feed, mode 0600, in the maker's folder) or
// creates it once. Creation is safe against other processes doing the same: each
// writes a file of its own and links it to the key's name, only one link wins, and
// the others read the winner's key; a reader never sees a half-written file. A
// key file that exists but holds no valid key is reported and never rewritten.
//
// `LazyHosted` is the exchange behind the hosted backup door: it reads the key and
// builds the relay exchange only when a call first reaches it, so a route whose
// hosted door is never used never touches the key file. The outcome, an exchange
// or the message why none could be built, is kept for the value's life; calls that
// arrive together wait for the first to build it. Shared by the door that carries
// it and every copy of that door.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "orwick/exchange.h"
#include "orwick_hosted/error.h"
#include "platform/clock.h"

namespace orwick_hosted {

class RelayExchange;

using SecretKey = std::array<std::uint8_t, 32>;

// 16 random bytes as 32 lower-case hex digits.
std::string random_id();

// The key in the file at `path`, or the file made with a new key when there is
// none. Fails with "{} is not a decision key" (`Malformed`), "cannot read {}: {}",
// "cannot create {}: {}" (the folder) or "cannot write {}: {}" (`Io`).
std::expected<SecretKey, Error> decision_key(const std::filesystem::path& path);

class LazyHosted final : public orwick::exchange::Exchange {
 public:
  LazyHosted(std::string relay, std::string worker, std::filesystem::path key_path);
  ~LazyHosted() override;
  LazyHosted(const LazyHosted&) = delete;
  LazyHosted& operator=(const LazyHosted&) = delete;

  // The clock handed to the relay exchange; it must outlive this exchange.
  void set_clock(std::shared_ptr<platform::clock::Clock> clock) { clock_ = std::move(clock); }

  // `LazyHosted { relay: "...", worker: "...", .. }`
  std::string debug() const override;
  // The first call builds the relay exchange; a failure to build it fails every call
  // with "Orwick is unreachable: {}" and sends nothing.
  std::expected<orwick::exchange::Reply, orwick::exchange::Failure> exchange(orwick::exchange::Call call,
                                                                             std::stop_token stop) const override;
  // "hosted decision service {worker} on {relay}".
  std::string service() const override;
  bool relays() const override { return true; }

 private:
  std::string relay_;
  std::string worker_;
  std::filesystem::path key_path_;
  std::shared_ptr<platform::clock::Clock> clock_;
  mutable std::once_flag once_;
  mutable std::variant<std::monostate, std::unique_ptr<RelayExchange>, std::string> cell_;
};

}  // namespace orwick_hosted
