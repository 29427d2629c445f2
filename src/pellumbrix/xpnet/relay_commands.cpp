// The xp commands that talk to a relay, over one authenticated connection each.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "nostr/xp.h"
#include "pellumbrix/kbnet.h"
#include "pellumbrix/xpnet/eval/documents.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "xp_ledger/ledger.h"

namespace pellumbrix::xpnet {
namespace commands_detail {

using Json = nlohmann::ordered_json;

// The lambda holds the relay by reference, so the returned query must not outlive it. In ledger
// both are locals of one call, which keeps that true.
eval::Query query_of(kbnet::Relay& relay) {
  return [&relay](const Json& filter) { return relay.query(filter); };
}

}  // namespace commands_detail

Outcome ledger(const XpOptions& options, const Io& io) {
  const auto key = xp_ledger::key_file();
  if (!key) return std::unexpected(std::string("Quorb couldn't find your user folder, so there's no key file"));
  auto trust = trust_for(options);
  if (!trust) return std::unexpected(std::move(trust.error()));
  // Trust and the relay URL are settled before the key is loaded, so a missing --relay or an empty
  // referee set ends the command with no key file made and no connection opened.
  auto url = relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  if (trust->referees.empty()) {
    return std::unexpected(std::string(
        "you trust no referee: name one with --referee KEY or list them in ~/.velquarine/knowledge/xp-trust.json"));
  }
  // load_key prints a line naming the key to io.out, which would spoil the JSON text there, so
  // --json loads the identity without it.
  auto identity = options.json ? quorb::relay::Identity::load_from(*key)
                               : load_key(*key, "authenticating to the relay as", io);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto relay = kbnet::Relay::open(*url, *identity, io.err);
  if (!relay) return std::unexpected(relay.error().message());
  const auto documents = options.documents ? std::optional(*options.documents) : eval::documents_dir();
  auto input = read_ledger(commands_detail::query_of(*relay), documents, *trust);
  if (!input) return std::unexpected(std::move(input.error()));
  const xp_ledger::Ledger derived = xp_ledger::derive_with(input->events, input->documents, *trust);
  if (options.json) {
    const std::string text = xp_ledger::ledger_text(derived) + "\n";
    std::fwrite(text.data(), 1, text.size(), io.out);
  } else {
    print_ledger(*url, *trust, derived, io);
  }
  // A refused award or a conflict gives status 1 even though the report was written. Revoked and
  // untrusted awards leave it at 0.
  return static_cast<std::uint8_t>(derived.refused.empty() && derived.conflicts.empty() ? 0 : 1);
}

}  // namespace pellumbrix::xpnet
