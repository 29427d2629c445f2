// The commands a trainer's key signs for people: its link to the trainer (or the
// link's withdrawal) and, as a moderator, the record of a playtest session.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "nostr/xp/playtest.h"
#include "nostr/xp/trainer.h"
#include "pellumbrix/kbnet.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix::xpnet {
namespace link_detail {

using Json = nlohmann::ordered_json;

// A Nostr filter takes lists for `kinds` and `authors` even when there is one value. Json::array
// makes that explicit, where a bare braced value could be read as something other than a list.
Json authored(std::uint16_t kind, const std::string& author) {
  Json filter = Json::object();
  filter["kinds"] = Json::array({kind});
  filter["authors"] = Json::array({author});
  filter["limit"] = 1000;
  return filter;
}

// Whether the trainer's newest profile lists `own`.
std::expected<bool, std::string> listed(kbnet::Relay& relay, const std::string& trainer, const std::string& own) {
  auto events = relay.query(authored(nostr::xp::trainer::profile_kind, trainer));
  if (!events) return std::unexpected(events.error().message());
  std::vector<nostr::domain::event::Event> profiles;
  for (auto& event : *events) {
    // The relay's answer is checked again for kind and author. Profiles that don't parse are
    // dropped before the newest is chosen, so a broken newer one doesn't hide an older readable
    // one, and the parse further down can be dereferenced without a test.
    if (event.kind == nostr::xp::trainer::profile_kind && event.pubkey == trainer &&
        nostr::xp::trainer::parse_profile(event)) {
      profiles.push_back(std::move(event));
    }
  }
  const auto* newest = nostr::xp::trainer::newest(profiles);
  // A trainer with no readable profile hasn't listed the key. That is an ordinary answer, not an
  // error.
  if (newest == nullptr) return false;
  const auto profile = nostr::xp::trainer::parse_profile(*newest);
  return std::ranges::find(profile->keys, own) != profile->keys.end();
}

}  // namespace link_detail

// Publishes the link first and then looks at the trainer's profile, because the link needs both
// sides: this key names the trainer, and the trainer's profile lists this key. The message at the
// end tells the user whether the second half is still open.
Outcome link(const XpOptions& options, const std::filesystem::path& key, const Io& io) {
  auto url = relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  if (!options.trainer && !options.unlink) {
    return std::unexpected(std::string(
        "name your trainer key with --trainer KEY (an npub or hex key), or withdraw the link with --unlink"));
  }
  // Together with the test above this leaves exactly one of the two options set, so from here on
  // an empty `trainer` means withdrawal.
  if (options.trainer && options.unlink)
    return std::unexpected(std::string("pass --trainer KEY or --unlink, not both"));
  std::optional<std::string> trainer;
  if (options.trainer) {
    trainer = xp_ledger::parse_key(*options.trainer);
    if (!trainer) return std::unexpected(fmt::format("--trainer {} isn't an npub or a hex key", *options.trainer));
  }
  auto identity = load_key(key, "signing as", io);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const std::string own = identity->pubkey();
  // A link and its withdrawal go through the same builder; passing no trainer is what makes it a
  // withdrawal.
  auto built = nostr::xp::trainer::link(own, trainer);
  if (!built) return std::unexpected(built.error().display());
  auto relay = connect(*url, *identity, io);
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto stored = relay->query(link_detail::authored(nostr::xp::trainer::link_kind, own));
  if (!stored) return std::unexpected(stored.error().message());
  // A replaceable event counts only when it is newer than every stored one.
  std::uint64_t created_at = now(*io.clock);
  // With the clock at 100, a stored event at 90 changes nothing, one at 100 moves the new time to
  // 101, and one at 120 moves it to 121. Each step only raises the time, so the order of the
  // events doesn't matter.
  for (const auto& event : *stored) {
    if (event.created_at >= created_at) created_at = event.created_at + 1;
  }
  // Signs through the signer directly, since the time was worked out above; the shared sign helper
  // is given the clock instead.
  auto event = identity->signer().sign(created_at, built->kind, std::move(built->tags), std::move(built->content));
  if (!event) return std::unexpected(event.error().message());
  if (auto published = relay->publish(*event); !published) return std::unexpected(published.error().message());
  if (!trainer) {
    fmt::print(io.out, "link withdrawn ({}); this key's XP counts only as its own\n", short_id(event->id));
    return std::uint8_t{0};
  }
  // The link is already on the relay, so an error from this query concerns only the report and not
  // the link.
  auto counted = link_detail::listed(*relay, *trainer, own);
  if (!counted) return std::unexpected(std::move(counted.error()));
  fmt::print(io.out, "link to {} published ({}); {}\n", xp_ledger::npub(*trainer), short_id(event->id),
             *counted ? "the trainer's profile lists this key, so readers now sum its XP into the trainer's"
                      : "waiting for the trainer's profile to list this key: in the Velquarine app, open Account > "
                        "Trainer > Link a key and enter this key's npub");
  return std::uint8_t{0};
}

Outcome playtest_session(const XpOptions& options, const std::filesystem::path& key, const Io& io) {
  auto url = relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  const auto tester = options.tester ? xp_ledger::parse_key(*options.tester) : std::nullopt;
  if (!tester) return std::unexpected(std::string("name the tester with --tester KEY"));
  // Pairs each option with its flag so that the message can name the one left out. The loop
  // returns on the first empty option, which is what allows all three to be dereferenced below.
  const std::pair<const std::optional<std::string>*, std::string_view> required[] = {
      {&options.script, "--script"}, {&options.format, "--format"}, {&options.build, "--build"}};
  for (const auto& [value, name] : required) {
    if (!*value) return std::unexpected(fmt::format("name the session's {}", name));
  }
  auto built = nostr::xp::playtest::playtest_session(*options.script, *options.format, *options.build, *tester,
                                                     now(*io.clock));
  if (!built) return std::unexpected(built.error().display());
  auto identity = load_key(key, "moderating as", io);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // The signer's key is known only once it is loaded, so this test can't join the option checks
  // above. It comes before signing, so no record of one's own session is ever signed.
  if (identity->pubkey() == *tester) return std::unexpected(std::string("a moderator can't record their own session"));
  auto event = sign(*identity, std::move(*built), *io.clock);
  if (!event) return std::unexpected(std::move(event.error()));
  auto relay = connect(*url, *identity, io);
  if (!relay) return std::unexpected(std::move(relay.error()));
  if (auto published = relay->publish(*event); !published) return std::unexpected(published.error().message());
  fmt::print(io.out, "session record {} published\n", event->id);
  return std::uint8_t{0};
}

}  // namespace pellumbrix::xpnet
