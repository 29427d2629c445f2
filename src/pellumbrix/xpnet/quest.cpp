// The quest and revoke commands, and the relay lookups every xp command shares:
// opening the relay, one event by id and kind, and the versions of one quest.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "nostr/contracts/error.h"
#include "nostr/xp.h"
#include "pellumbrix/kbnet.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix::xpnet {
namespace quest_detail {

using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;

// "claimant 20, reproducer 10": the award table in role-name order.
std::string table_text(const nostr::xp::AwardTable& table) {
  std::string out;
  for (const auto& [role, xp] : table) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", role, xp);
  }
  return out;
}

// A malformed refusal names the member at fault by its bare name or path ("id",
// "acceptance.max_awards"): say so in words. Nothing for a refusal worded as a phrase.
std::string member_hint(const nostr::contracts::error::ContractError& refusal) {
  using nostr::contracts::error::RefusalCode;
  // Tells a member path from a phrase by its characters: "acceptance.max_awards" passes, while "id
  // is missing" fails at the first space. The test for an empty message is needed because all_of
  // is true for an empty range.
  const bool bare_name = !refusal.message.empty() &&
                         std::all_of(refusal.message.begin(), refusal.message.end(), [](char c) {
                           // isalnum is undefined for negative values, which a plain char can hold
                           // for bytes above 127, hence the cast.
                           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.';
                         });
  if (refusal.code != RefusalCode::Malformed || !bare_name) return {};
  return fmt::format(" (the member `{}` is missing or not of the form a quest needs)", refusal.message);
}

// The quest file's body, or the message that ends the command.
std::expected<nostr::kb::Unsigned, std::string> quest_template(const std::string& path) {
  // Reading, parsing and building can each fail, and each message starts from the path so the user
  // knows which file is meant. The hint about a member is added only to a refusal by the quest
  // builder.
  auto text = platform::files::read_file(path, quest_file_limit, platform::files::Links::follow,
                                         platform::files::Wipe::never);
  if (!text) return std::unexpected(fmt::format("can't read {}: {}", path, text.error().message()));
  auto value = platform::json::read_text(*text);
  if (!value) return std::unexpected(fmt::format("{}: {}", path, value.error().message));
  auto built = nostr::xp::quest(*value);
  if (!built)
    return std::unexpected(fmt::format("{}: {}{}", path, built.error().display(), member_hint(built.error())));
  return std::move(*built);
}

}  // namespace quest_detail

// Opening the relay takes the identity, so every command has to load its key before it calls this.
// The line about the connection is printed only after the opening succeeds.
std::expected<kbnet::Relay, std::string> connect(std::string_view url, const quorb::relay::Identity& identity,
                                                 const Io& io) {
  auto relay = kbnet::Relay::open(url, identity, io.err);
  if (!relay) return std::unexpected(relay.error().message());
  fmt::print(io.out, "connected to {}\n", url);
  return std::move(*relay);
}

// The filter asks by id alone and the kind is tested on the answer. An event that exists but has
// another kind is therefore reported in the same words as one the relay doesn't hold.
std::expected<nostr::domain::event::Event, std::string> by_id(kbnet::Relay& relay, std::string_view id,
                                                              std::uint16_t kind, std::string_view what) {
  quest_detail::Json filter = quest_detail::Json::object();
  filter["ids"] = quest_detail::Json::array({std::string(id)});
  filter["limit"] = 1;
  auto events = relay.query(filter);
  if (!events) return std::unexpected(events.error().message());
  for (auto& event : *events) {
    // The id is compared again as well, so an event the filter didn't ask for is passed over
    // rather than returned.
    if (event.id == id && event.kind == kind) return std::move(event);
  }
  return std::unexpected(fmt::format("the relay has no {} {}", what, short_id(id)));
}

// `d` is the full address of one version, in the ID@VERSION form. Finding none is a success with
// an empty list, and the caller decides what that means: quest goes on to publish, reproduce
// stops.
std::expected<std::vector<nostr::domain::event::Event>, std::string> my_quests(kbnet::Relay& relay,
                                                                               std::string_view author,
                                                                               std::string_view d) {
  quest_detail::Json filter = quest_detail::Json::object();
  filter["kinds"] = quest_detail::Json::array({nostr::xp::quest_kind});
  filter["authors"] = quest_detail::Json::array({std::string(author)});
  filter["#d"] = quest_detail::Json::array({std::string(d)});
  filter["limit"] = 1000;
  auto events = relay.query(filter);
  if (!events) return std::unexpected(events.error().message());
  std::vector<nostr::domain::event::Event> out;
  for (auto& event : *events) {
    // The filter asked for this author and address; a relay that answers otherwise is not trusted on it.
    if (event.kind != nostr::xp::quest_kind || event.pubkey != author) continue;
    const auto read = nostr::xp::parse_quest(event);
    // An event that doesn't parse as a quest is dropped without notice, so callers can expect what
    // they get to parse again.
    if (read && read->address == d) out.push_back(std::move(event));
  }
  return out;
}

// The file is built and signed before the relay is opened, because the address to look up comes
// from reading the signed event. Publishing waits for that lookup, as a version already on the
// relay must not gain a second text.
Outcome quest(const XpOptions& options, const std::filesystem::path& key, const Io& io) {
  auto url = relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  if (options.args.size() != 1) {
    return std::unexpected(std::string("name one quest file: pellumbrix xp quest <file.json> --relay URL"));
  }
  auto built = quest_detail::quest_template(options.args.front());
  if (!built) return std::unexpected(std::move(built.error()));
  auto identity = load_key(key, "signing as", io);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto event = sign(*identity, std::move(*built), *io.clock);
  if (!event) return std::unexpected(std::move(event.error()));
  // Reading the new event with the parser used for stored ones puts both in the same form for the
  // comparison below.
  auto fresh = nostr::xp::parse_quest(*event);
  if (!fresh) return std::unexpected(fresh.error().display());
  auto relay = connect(*url, *identity, io);
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto stored = my_quests(*relay, identity->pubkey(), fresh->address);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->empty()) {
    const auto first = nostr::xp::parse_quest(stored->front());
    // Compares the parsed quests and not the event ids: a Nostr id also covers the signing time,
    // so the same file signed twice normally has two ids. Publishing an unchanged file again is
    // thus harmless and ends with 0.
    if (first && *first == *fresh) {
      fmt::print(io.out, "{}: already published as {}\n", fresh->address, short_id(stored->front().id));
      return std::uint8_t{0};
    }
    fmt::print(io.out,
               "{}: this version is already published with other content ({}); a quest version is frozen, so raise "
               "its version and publish again\n",
               fresh->address, short_id(stored->front().id));
    // Nothing has been sent at this point. The status is 1 because the relay still holds the other
    // content, not the file's.
    return std::uint8_t{1};
  }
  if (auto published = relay->publish(*event); !published) return std::unexpected(published.error().message());
  fmt::print(io.out, "{}: quest {} published; {} XP ({}), season {}\n", fresh->address, short_id(event->id),
             fresh->total(), quest_detail::table_text(fresh->award), fresh->season.id);
  return std::uint8_t{0};
}

// Fetches the award before building anything, since the revocation is made from the award event
// and not just from its id. by_id has already made sure that the event is an award.
Outcome revoke(const XpOptions& options, const std::filesystem::path& key, const Io& io) {
  auto url = relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  if (options.args.size() != 1) {
    return std::unexpected(std::string("name one award: pellumbrix xp revoke <award-event-id> --reason TEXT"));
  }
  if (!options.reason) return std::unexpected(std::string("say why with --reason TEXT; readers see it"));
  const std::string& id = options.args.front();
  auto identity = load_key(key, "signing as", io);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto relay = connect(*url, *identity, io);
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto award_event = by_id(*relay, id, nostr::xp::award_kind, "award");
  if (!award_event) return std::unexpected(std::move(award_event.error()));
  // Only the key that signed an award may revoke it, so any other key is stopped before a
  // revocation is built or signed. The message names the signer, which tells the user whose key is
  // needed.
  if (award_event->pubkey != identity->pubkey()) {
    return std::unexpected(fmt::format("award {} was signed by {}; only its referee revokes it", short_id(id),
                                       xp_ledger::npub(award_event->pubkey)));
  }
  auto built = nostr::xp::revocation(*award_event, *options.reason);
  if (!built) return std::unexpected(built.error().display());
  auto event = sign(*identity, std::move(*built), *io.clock);
  if (!event) return std::unexpected(std::move(event.error()));
  if (auto published = relay->publish(*event); !published) return std::unexpected(published.error().message());
  fmt::print(io.out, "award {}: revocation {} published\n", short_id(id), short_id(event->id));
  return std::uint8_t{0};
}

}  // namespace pellumbrix::xpnet
