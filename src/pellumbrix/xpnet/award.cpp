// The award command: finds one of the referee's own quest versions, checks a
// completion against its rule (knowledge transfer, reproduction or playtest),
// refuses a second award for the same contribution and one beyond the quest's
// limit, then publishes the award and its achievement labels.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nostr/kb.h"
#include "nostr/xp.h"
#include "nostr/xp/playtest.h"
#include "nostr/xp/reproduce.h"
#include "pellumbrix/kbnet.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "xp_ledger/ledger.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix::xpnet {
namespace award_detail {

using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;

// What the relay holds of the referee's own awards and revocations.
struct Standing {
  // Each event stays paired with its parsed award, because the duplicate refusals print the id of
  // the event while the matching uses the key and coordinate of the award.
  std::vector<std::pair<Event, nostr::xp::Award>> live;  // not revoked, in the relay's order
  // Revoked awards stay here so that acceptance_time can put a replacement after the award it
  // replaces.
  std::vector<nostr::xp::Award> all;                     // every award that reads, revoked ones too
};

// The referee's own awards and revocations, of one quest address or of all.
std::expected<Standing, std::string> standing(kbnet::Relay& relay, const std::string& own,
                                              const std::optional<std::string>& address) {
  Json filter = Json::object();
  // One query fetches both kinds, so the awards and the revocations that cancel them come from the
  // same answer.
  filter["kinds"] = Json::array({nostr::xp::award_kind, nostr::xp::revocation_kind});
  filter["authors"] = Json::array({own});
  if (address) filter["#a"] = Json::array({*address});
  filter["limit"] = 1000;
  auto events = relay.query(filter);
  // A failed query is an error and not an empty standing: an empty one would read as "nothing
  // awarded yet" and let the same contribution be paid twice.
  if (!events) return std::unexpected(events.error().message());
  // Only the referee's own records decide; a relay that answers with others' is not followed.
  std::erase_if(*events, [&](const Event& event) { return event.pubkey != own; });
  // All revocations are collected before any award is judged, so the result doesn't depend on
  // whether the relay lists a revocation before or after its award.
  std::set<std::string, std::less<>> revoked;
  for (const Event& event : *events) {
    if (auto revocation = nostr::xp::parse_revocation(event)) revoked.insert(revocation->award.id);
  }
  Standing out;
  for (Event& event : *events) {
    auto award = nostr::xp::parse_award(event);
    if (!award) continue;
    // The copy into `all` has to come before the move into `live`, which empties `award`. An event
    // that doesn't parse as an award enters neither list.
    out.all.push_back(*award);
    if (!revoked.contains(event.id)) out.live.emplace_back(std::move(event), std::move(*award));
  }
  return out;
}

// The larger of now and one more than the latest accepted_at of `awards` that `counts`.
template <class Counts>
std::uint64_t acceptance_time(std::uint64_t now_seconds, const std::vector<nostr::xp::Award>& awards, Counts counts) {
  // With now at 100 and accepted times 90, 100 and 105, `at` goes 100, 101, 106. The order of the
  // awards doesn't change the result, and with no counted award it stays at now.
  std::uint64_t at = now_seconds;
  for (const auto& award : awards) {
    if (counts(award) && award.accepted_at >= at) at = award.accepted_at + 1;
  }
  return at;
}

// Publishes one achievement label per value, in order: 1 when one of them failed.
Outcome labels(kbnet::Relay& relay, const quorb::relay::Identity& identity, const Event& award_event,
               const std::vector<std::string>& values, const Io& io) {
  // Only a failed publish is remembered here and the loop goes on to the next label. A label that
  // can't be built or signed returns an error at once and the ones after it aren't tried. Both
  // callers have published the award by then, so neither case undoes it.
  bool failed = false;
  for (const std::string& value : values) {
    auto built = nostr::xp::achievement(award_event, value);
    if (!built) return std::unexpected(fmt::format("label {}: {}", value, built.error().display()));
    auto event = sign(identity, std::move(*built), *io.clock);
    if (!event) return std::unexpected(fmt::format("label {}: {}", value, event.error()));
    if (auto published = relay.publish(*event); !published) {
      fmt::print(io.out, "label {}: {}\n", value, published.error().message());
      failed = true;
      continue;
    }
    fmt::print(io.out, "label {}: {} published\n", value, short_id(event->id));
  }
  return static_cast<std::uint8_t>(failed ? 1 : 0);
}

// Everything the course of one rule found: the award's builder inputs.
struct Checked {
  // Held by value, since the checks take the evidence over from the caller and the award is built
  // after they return.
  Event evidence;
  // Only transfer_checks fills this and only reproduce_checks fills `claim`; the caller must
  // dereference the one that belongs to the course it ran.
  std::optional<Event> entry;  // kb-transfer and its kin
  std::vector<std::string> excluded;
  std::optional<Event> claim;  // reproduce
};

using Verdict = std::expected<std::optional<Checked>, std::string>;  // none: refused and printed

// Has three outcomes: an error when an input can't be fetched or read, none when check_transfer
// refuses, and otherwise the inputs for the award. The entry isn't an option of the command but is
// followed from the subject that the evidence names.
Verdict transfer_checks(kbnet::Relay& relay, const std::string& wanted, const nostr::xp::Quest& quest, Event evidence,
                        const Io& io) {
  auto report = nostr::kb::parse_evidence(evidence);
  if (!report) return std::unexpected(fmt::format("the evidence: {}", report.error().display()));
  if (!report->subject.event) return std::unexpected(std::string("the evidence names no entry event"));
  auto entry = by_id(relay, report->subject.event->id, nostr::kb::entry_kind, "entry");
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto excluded = xp_ledger::excluded_tasks(*entry);
  if (!excluded) return std::unexpected(excluded.error().message());
  // The check only reads its inputs; they are moved into the result after it passes.
  if (auto r = nostr::xp::check_transfer(quest, *entry, evidence, *excluded); !r) {
    fmt::print(io.out, "{}: not accepted: {}\n", wanted, r.error().display());
    return std::nullopt;
  }
  return Checked{std::move(evidence), std::move(*entry), std::move(*excluded), std::nullopt};
}

// Takes the claim from the quest's own acceptance rule, so the caller can't choose which run is
// being reproduced. The record file is then compared with the evidence before the rule itself is
// applied. The outcomes are those of transfer_checks.
Verdict reproduce_checks(kbnet::Relay& relay, const XpOptions& options, const nostr::xp::Quest& quest, Event evidence,
                         const Io& io) {
  const std::string& wanted = *options.quest;
  if (!quest.acceptance.claim) return std::unexpected(std::string("no claim"));
  auto claim = by_id(relay, quest.acceptance.claim->id, nostr::xp::run_kind, "claim");
  if (!claim) return std::unexpected(std::move(claim.error()));
  // Without the record there is nothing to compare the evidence with, so this is a usage error and
  // not a refusal.
  if (!options.record) {
    return std::unexpected(std::string(
        "a reproduce award needs the reproducer's run record: pass --record with the summary.json they sent"));
  }
  auto bytes = record_bytes(*options.record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A value from check_record is the reason for refusing; an empty result means the record passed.
  if (auto refused = check_record(evidence, *bytes)) {
    fmt::print(io.out, "{}: not accepted: {}\n", wanted, *refused);
    return std::nullopt;
  }
  if (auto r = nostr::xp::reproduce::check_reproduce(quest, *claim, evidence); !r) {
    fmt::print(io.out, "{}: not accepted: {}\n", wanted, r.error().display());
    return std::nullopt;
  }
  return Checked{std::move(evidence), std::nullopt, {}, std::move(*claim)};
}

// "{role} {npub} {xp} XP" of every awardee, joined by ", ".
std::string awardees_text(const std::vector<nostr::xp::Awardee>& awardees) {
  std::string out;
  for (const auto& awardee : awardees) {
    // The separator goes in front of every awardee but the first, so one awardee gives no comma
    // and an empty list gives an empty string.
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {} {} XP", awardee.role, xp_ledger::npub(awardee.pubkey), awardee.xp);
  }
  return out;
}

// The whole course for a playtest quest, from fetching the report to publishing the labels.
// Missing or unreadable inputs are errors, while a refusal prints its reason and returns 1. The
// duplicate and limit checks come before anything is signed, so a refused award leaves nothing on
// the relay.
Outcome playtest_course(kbnet::Relay& relay, const quorb::relay::Identity& identity, const XpOptions& options,
                        const Event& quest_event, const nostr::xp::Quest& quest, const Io& io) {
  const std::string& wanted = *options.quest;
  // A missing --triager and one that parse_key rejects both become none, and so end in the same
  // message.
  const auto triager = options.triager ? xp_ledger::parse_key(*options.triager) : std::nullopt;
  if (!triager) return std::unexpected(std::string("name the key that accepted the report with --triager KEY"));
  auto report = by_id(relay, *options.evidence, nostr::xp::playtest::report_kind, "playtest report");
  if (!report) return std::unexpected(std::move(report.error()));
  // The session is optional: without --session it stays empty and the builder gets a null pointer.
  // A session that was named but can't be found is an error.
  std::optional<Event> session;
  if (options.session) {
    auto found = by_id(relay, *options.session, nostr::xp::playtest::session_kind, "session record");
    if (!found) return std::unexpected(std::move(found.error()));
    session = std::move(*found);
  }
  // The key joins the quest, the report's author and the issue, and it identifies the contribution
  // in the checks below.
  auto key = nostr::xp::playtest::key(quest, report->pubkey, options.issue);
  if (!key) {
    fmt::print(io.out, "{}: not accepted: {}\n", wanted, key.error().display());
    return std::uint8_t{1};
  }
  const std::string own = identity.pubkey();
  // No address is passed, so awards of every quest by this referee come back. That lets the
  // duplicate check find the same key under another quest, and it is why the count below has to
  // filter by coordinate.
  auto held = standing(relay, own, std::nullopt);
  if (!held) return std::unexpected(std::move(held.error()));
  // Searches live awards only, so revoking an award frees its key for a replacement.
  const auto same = std::ranges::find_if(held->live, [&](const auto& live) { return live.second.key == *key; });
  if (same != held->live.end()) {
    fmt::print(io.out,
               "{}: {} already has award {}; a contribution pays once. Revoke that award first to replace it.\n",
               wanted, *key, short_id(same->first.id));
    return std::uint8_t{1};
  }
  const std::string address = nostr::xp::coordinate(own, quest.address);
  const auto count = static_cast<std::uint64_t>(
      std::ranges::count_if(held->live, [&](const auto& live) { return live.second.coordinate == address; }));
  // A quest without a playtest section gets the limit 0, and since a count of 0 already reaches
  // it, every award is refused. With max_awards 3, two live awards let a third through and three
  // don't.
  const std::uint64_t limit = quest.acceptance.playtest ? quest.acceptance.playtest->max_awards : 0;
  if (count >= limit) {
    fmt::print(io.out, "{}: already has {} live awards, its max_awards of {}\n", wanted, count, limit);
    return std::uint8_t{1};
  }
  // Only awards with this key count, and as no live one is left here, they are revoked ones. If
  // one was accepted at 500 and the clock says 480, the replacement gets 501 and so sorts after
  // it.
  const std::uint64_t accepted_at = acceptance_time(now(*io.clock), held->all,
                                                    [&](const nostr::xp::Award& award) { return award.key == *key; });
  const nostr::xp::playtest::PlaytestAward fields{options.issue, options.severity, options.commit};
  auto built = nostr::xp::playtest::playtest_award(quest_event, *report, session ? &*session : nullptr, *triager,
                                                   fields, accepted_at);
  // The builder applies checks of its own, so its failure is printed as a refusal with 1, unlike
  // in the other courses, where it is an error.
  if (!built) {
    fmt::print(io.out, "{}: not accepted: {}\n", wanted, built.error().display());
    return std::uint8_t{1};
  }
  auto event = sign(identity, std::move(*built), *io.clock);
  if (!event) return std::unexpected(std::move(event.error()));
  if (auto published = relay.publish(*event); !published) return std::unexpected(published.error().message());
  // A quest that sets no XP for the tester role is reported as 0 XP.
  const auto tester_xp = quest.award.find("tester");
  fmt::print(io.out, "{}: award {} published for {}: tester {} {} XP\n", wanted, short_id(event->id), *key,
             xp_ledger::npub(report->pubkey), tester_xp == quest.award.end() ? 0 : tester_xp->second);
  return labels(relay, identity, *event, options.labels, io);
}

}  // namespace award_detail

// Runs from the options to the published labels. The options are checked before the key is loaded
// and the relay opened, so a missing flag costs no connection. The value 1 stands for a refusal
// that has been printed or for a label that failed to publish; everything else that stops the
// command is an error.
Outcome award(const XpOptions& options, const std::filesystem::path& key, const Io& io) {
  using award_detail::Checked;
  auto url = relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  if (!options.quest) return std::unexpected(std::string("name the quest version with --quest ID@VERSION"));
  if (!options.evidence) {
    return std::unexpected(std::string("name the evidence with --evidence EVENT-ID (a kind 3189 event)"));
  }
  const std::string& wanted = *options.quest;
  auto identity = load_key(key, "signing as", io);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const std::string own = identity->pubkey();
  auto relay = connect(*url, *identity, io);
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto versions = my_quests(*relay, own, wanted);
  if (!versions) return std::unexpected(std::move(versions.error()));
  if (versions->empty()) return std::unexpected(fmt::format("you have no quest {} on this relay", wanted));
  // Exactly one event may match the wanted version. With several, taking the first would let the
  // relay's order decide which terms are paid.
  if (versions->size() > 1) return std::unexpected(fmt::format("{} has conflicting versions on this relay", wanted));
  const award_detail::Event& quest_event = versions->front();
  auto quest = nostr::xp::parse_quest(quest_event);
  if (!quest) return std::unexpected(quest.error().display());
  // Playtest quests branch off before the evidence is fetched, because their --evidence names an
  // event of report_kind, which the lookup of a run_kind event below isn't meant for.
  if (quest->acceptance.rule == "playtest") {
    return award_detail::playtest_course(*relay, *identity, options, quest_event, *quest, io);
  }
  auto evidence = by_id(*relay, *options.evidence, nostr::xp::run_kind, "evidence");
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  // Any rule other than "playtest" and "reproduce" takes the transfer course. The same flag later
  // picks the builder, which keeps the two choices in step.
  const bool reproduction = quest->acceptance.rule == "reproduce";
  auto verdict = reproduction ? award_detail::reproduce_checks(*relay, options, *quest, std::move(*evidence), io)
                              : award_detail::transfer_checks(*relay, wanted, *quest, std::move(*evidence), io);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  // The course has already printed why it refused, so only the exit value is left to give.
  if (!*verdict) return std::uint8_t{1};
  // Refers into `verdict`, which must stay alive and unmoved until the award is built.
  const Checked& checked = **verdict;

  const std::string address = nostr::xp::coordinate(own, quest->address);
  // Limited to this quest's address, so the size of `live` can be compared with max_awards
  // directly, without the coordinate filter of the playtest course.
  auto held = award_detail::standing(*relay, own, address);
  if (!held) return std::unexpected(std::move(held.error()));
  // Built from the referee, the quest and the evidence's author, and compared with the keys of the
  // live awards only; a revoked award doesn't block a new one.
  const std::string unique = nostr::xp::uniqueness_key(own, *quest, checked.evidence.pubkey);
  const auto same = std::ranges::find_if(held->live, [&](const auto& live) { return live.second.key == unique; });
  if (same != held->live.end()) {
    fmt::print(io.out, "{}: already awarded as {}; {}. Revoke that award first to replace it.\n", wanted,
               short_id(same->first.id),
               quest->completions == "per-awardee" ? "a per-awardee quest pays each reproducer once"
                                                   : "a quest version pays once");
    return std::uint8_t{1};
  }
  // Here an unset max_awards means no limit, in contrast to the playtest course, where a missing
  // section means 0.
  if (quest->max_awards && held->live.size() >= *quest->max_awards) {
    fmt::print(io.out, "{}: {} live awards already, its max_awards; publish a new quest version to pay more\n", wanted,
               held->live.size());
    return std::uint8_t{1};
  }
  // Every award of this quest counts, revoked or not, so each new one is later than all those the
  // relay returned, even when the clock stands still or runs behind.
  const std::uint64_t accepted_at = award_detail::acceptance_time(now(*io.clock), held->all,
                                                                  [](const nostr::xp::Award&) { return true; });
  // `claim` and `entry` are each filled only by their own course, so the flag that chose the
  // course has to choose the builder too.
  auto built = reproduction
                   ? nostr::xp::reproduce::reproduce_award(quest_event, *checked.claim, checked.evidence, accepted_at)
                   : nostr::xp::award(quest_event, *checked.entry, checked.evidence, checked.excluded, accepted_at);
  if (!built) return std::unexpected(built.error().display());
  auto event = sign(*identity, std::move(*built), *io.clock);
  if (!event) return std::unexpected(std::move(event.error()));
  if (auto published = relay->publish(*event); !published) return std::unexpected(published.error().message());
  // The summary is read back from the signed event, so the printed roles and XP are those that
  // were published.
  auto read = nostr::xp::parse_award(*event);
  if (!read) return std::unexpected(read.error().display());
  fmt::print(io.out, "{}: award {} published: {}\n", wanted, short_id(event->id),
             award_detail::awardees_text(read->awardees));
  return award_detail::labels(*relay, *identity, *event, options.labels, io);
}

}  // namespace pellumbrix::xpnet
