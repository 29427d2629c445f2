#pragma once
// The relay exchange: the keyless route to the maker's hosted decision worker over
// one Nostr relay. A decision call becomes a sealed decision request event (kind
// 25910, NIP-44 to the worker's key, signed with the user's decision key); the
// exchange publishes it, waits on the same connection for the worker's signed
// answer (a result of kind 26910 or a status of kind 27010 that binds to this
// request) and turns it into a reply that reads like the vendor API's: 200 with
// the answers, or the maker's API error format for a refusal. Every failure is
// `Failure::Unreachable` whose service is down, with a text that begins "Orwick is
// unreachable"; the exchange never answers `Failure::Timeout`.
//
// One call, one connection: connect and authenticate (NIP-42), subscribe to
// answers addressed to this key, wait for the end of stored events, publish, wait
// for the answer, close. The call's time-out less 250 ms (at least 1 second) bounds
// it all; the connection's own limit is that plus 2 seconds, at most 120 seconds.
// A stop request ends every wait of the connection within a tenth of a second; the
// call then fails with "the call to the hosted decision service on {relay} was
// stopped".
//
// The exchange holds the user's secret key (wiped when it goes away) and never
// shows it. Its fields are only read once built: any number of calls may run at
// once from any thread, each with its own connection, seal and expectation.
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "orwick/exchange.h"
#include "orwick_hosted/hosted.h"
#include "platform/clock.h"

namespace orwick_hosted {

// The first words of every failure text of the relay route.
inline constexpr std::string_view kOrwickUnreachable = "Orwick is unreachable";

class RelayExchange final : public orwick::exchange::Exchange {
 public:
  // Fails (`Invalid`) with "the decision worker's key {} is not a public key" or
  // the signer's refusal of the secret key. The clock times the calls and the
  // connections.
  static std::expected<std::unique_ptr<RelayExchange>, Error> make(
      std::string relay, std::string worker, const SecretKey& secret,
      std::shared_ptr<platform::clock::Clock> clock = platform::clock::system());
  ~RelayExchange() override;
  RelayExchange(const RelayExchange&) = delete;
  RelayExchange& operator=(const RelayExchange&) = delete;

  const std::string& relay() const;
  const std::string& worker() const;
  // The user's x-only public key, 64 lower-case hex digits.
  const std::string& me() const;

  // `RelayExchange { relay: "...", worker: "...", me: "...", .. }`
  std::string debug() const override;
  std::expected<orwick::exchange::Reply, orwick::exchange::Failure> exchange(orwick::exchange::Call call,
                                                                             std::stop_token stop) const override;
  // "hosted decision service {worker} on {relay}".
  std::string service() const override;
  bool relays() const override { return true; }

  struct Impl;

 private:
  explicit RelayExchange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orwick_hosted
