// The XP ledger's derivation and the verification of knowledge, reproduction and
// playtest awards.
#include "xp_ledger/ledger.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "nostr/eval_ext.h"
#include "nostr/kb.h"
#include "nostr/xp.h"
#include "nostr/xp/eval_check.h"
#include "nostr/xp/playtest.h"
#include "nostr/xp/reproduce.h"
#include "platform/json_edit.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "xp_ledger/entry.h"
#include "xp_ledger/trainers.h"

namespace xp_ledger {
namespace ledger_detail {

using Json = nlohmann::ordered_json;

// An award that passed its checks, with what its credits need.
struct LiveAward {
  // The quest and award are the readings moved out of verification, so the limit and credit steps
  // need no second parse.
  nostr::xp::Quest quest;
  nostr::xp::Award award;
  std::string id;
};

// Everything one derivation holds while it walks the awards.
struct Derivation {
  // Keys and pointers borrow from the caller's events, which must outlive the derivation. Walking
  // this map visits events in id order, whatever order they arrived in.
  std::map<std::string_view, const Event*> by_id;  // the first event of each id
  // Lets the evaluation checks reuse a reading instead of parsing the same publication for each
  // award that cites it.
  nostr::eval_ext::PublicationIndex publications;
  std::vector<Event> publication_events;  // the index's events, in id order
  std::vector<Event> requests;
  trainers::Trainers trainers;
  // Both pointers are set by `derive_with` before any helper runs, and the helpers dereference
  // them without a test.
  const Documents* documents = nullptr;
  const XpTrust* trust = nullptr;
};

// The event of `id`, or the sentence "the {label} {short id} isn't available".
Result<const Event*> look_up(const Derivation& d, std::string_view id, std::string_view label) {
  const auto found = d.by_id.find(id);
  if (found == d.by_id.end()) {
    return std::unexpected(Error::unavailable(fmt::format("the {} {} isn't available", label, short_form(id))));
  }
  return found->second;
}

// An award may cite less evidence than its rule needs. The empty id stands in for the missing
// item, so the caller's `look_up` handles it and nothing reads past the end.
std::string_view evidence_id(const nostr::xp::Award& award, std::size_t i) {
  return i < award.evidence.size() ? std::string_view(award.evidence[i].id) : std::string_view();
}

// The awardee of `role` must be a trusted runner, when the trust names runners.
Result<void> runner_check(const Derivation& d, const nostr::xp::Award& award, std::string_view role) {
  // The role must be present even when the trust names no runners.
  const nostr::xp::Awardee* runner = award.role(role);
  if (runner == nullptr) return std::unexpected(Error::refused("no runner"));
  // An empty set of runners means no restriction, not that all are refused.
  if (!d.trust->runners.empty() && !d.trust->runners.contains(runner->pubkey)) {
    return std::unexpected(Error::refused(fmt::format("the runner {} isn't trusted", short_form(runner->pubkey))));
  }
  return {};
}

// A publication as the derivation read it, or read now into `own` when the index
// lacks it.
Result<const nostr::eval_ext::Publication*> publication_of(const Derivation& d, const Event& event,
                                                           std::optional<nostr::eval_ext::Publication>& own) {
  // The result points either into the index or into `own`, so the caller's optional must live as
  // long as the pointer is used.
  if (const auto* held = nostr::eval_ext::indexed_reading(&d.publications, event)) return held;
  auto read = nostr::eval_ext::parse_publication(event);
  if (!read) return std::unexpected(Error::malformed(read.error().display()));
  own = std::move(*read);
  return &*own;
}

// The rule's evidence is positional: the result comes first, then the check. After the rule's own
// checks this adds one that needs the whole event set, that the parties have distinct trainers.
Result<VerifiedAward> check_eval_check(const Derivation& d, const Event& award_event, const nostr::xp::Award& award,
                                       const Event& quest) {
  auto result = look_up(d, evidence_id(award, 0), "result");
  if (!result) return std::unexpected(std::move(result.error()));
  auto check = look_up(d, evidence_id(award, 1), "check");
  if (!check) return std::unexpected(std::move(check.error()));
  auto verified = eval::verify_eval_check(award_event, quest, **result, **check, d.requests, &d.publications);
  if (!verified) return verified;
  // Declared in this scope because `result_pub` and `check_pub` may point into them until the end
  // of the function.
  std::optional<nostr::eval_ext::Publication> own_result, own_check;
  auto result_pub = publication_of(d, **result, own_result);
  if (!result_pub) return std::unexpected(std::move(result_pub.error()));
  auto check_pub = publication_of(d, **check, own_check);
  if (!check_pub) return std::unexpected(std::move(check_pub.error()));
  // Yields the checker and evaluator that the trainer comparison below needs.
  auto confirmed = nostr::xp::eval_check::confirmed_check(**result_pub, **check_pub, d.requests);
  if (!confirmed) return std::unexpected(Error::refused(confirmed.error().display()));
  // Three keys are compared: the checker, the evaluator and the publisher named by the result's
  // suite.
  auto distinct = eval::distinct_trainers(d.trainers, confirmed->checker, confirmed->evaluator,
                                          (*result_pub)->suite.pubkey);
  if (!distinct) return std::unexpected(std::move(distinct.error()));
  return verified;
}

// The award's rule checks over the evidence it cites; the verified award or the reason.
Result<VerifiedAward> check_rule(const Derivation& d, const Event& award_event, const nostr::xp::Award& award,
                                 const Event& quest) {
  // Four rules are matched by name, each with its own evidence layout; any other rule falls
  // through to the knowledge path at the end, which needs an entry.
  if (award.rule == "eval-check") return check_eval_check(d, award_event, award, quest);
  if (award.rule == "eval-adopt") {
    auto release = look_up(d, evidence_id(award, 0), "defaults release");
    if (!release) return std::unexpected(std::move(release.error()));
    // Gets the indexed publications as events as well as the index, since binding an adoption
    // takes both.
    return eval::verify_eval_adopt(award_event, quest, **release, d.publication_events, d.requests, *d.documents,
                                   &d.publications);
  }
  if (award.rule == "reproduce") {
    auto claim = look_up(d, evidence_id(award, 0), "claim");
    if (!claim) return std::unexpected(std::move(claim.error()));
    auto reproduction = look_up(d, evidence_id(award, 1), "reproduction");
    if (!reproduction) return std::unexpected(std::move(reproduction.error()));
    auto verified = verify_reproduction(award_event, quest, **claim, **reproduction);
    if (!verified) return verified;
    // Runs after verification because it takes the reproducer from the verified award.
    // `verify_reproduction` itself doesn't know the trust settings.
    if (auto runner = runner_check(d, verified->award, "reproducer"); !runner) {
      return std::unexpected(std::move(runner.error()));
    }
    return verified;
  }
  if (award.rule == "playtest") {
    auto report = look_up(d, evidence_id(award, 0), "report");
    if (!report) return std::unexpected(std::move(report.error()));
    // The session record is optional. If the award cites one it has to be found: a missing record
    // fails the award instead of being treated as not cited.
    const Event* session = nullptr;
    if (award.evidence.size() >= 2) {
      auto found = look_up(d, evidence_id(award, 1), "session record");
      if (!found) return std::unexpected(std::move(found.error()));
      session = *found;
    }
    return verify_playtest(award_event, quest, **report, session);
  }
  // The entry comes from the award's own field, so here evidence 0 is the evidence itself.
  if (!award.entry) return std::unexpected(Error::refused("no entry"));
  auto entry = look_up(d, award.entry->id, "entry");
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto evidence = look_up(d, evidence_id(award, 0), "evidence");
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  auto verified = verify(award_event, quest, **entry, **evidence);
  if (!verified) return verified;
  if (auto runner = runner_check(d, verified->award, "runner"); !runner) {
    return std::unexpected(std::move(runner.error()));
  }
  return verified;
}

std::string refusal(std::string_view id, std::string_view reason) {
  return fmt::format("award {}: {}", short_form(id), reason);
}

// Side inputs: every publication read once, the hosted requests, the trainer map.
void read_side_inputs(Derivation& d, std::span<const Event> events) {
  // Walks the index rather than `events`, so a publication delivered twice is read once and the
  // list comes out in id order.
  for (const auto& [id, event] : d.by_id) {
    if (event->kind != nostr::eval_ext::publication_kind) continue;
    auto read = nostr::eval_ext::parse_publication(*event);
    // Left out without a message. If an award cites the event, `publication_of` parses it again
    // and reports the reason.
    if (!read) continue;
    d.publication_events.push_back(*event);
    d.publications.emplace(event->id, nostr::eval_ext::Indexed{*event, std::move(*read)});
  }
  // Requests and trainers are read from the full span, repeats included, not from the index by id.
  d.requests = eval::requests(events);
  d.trainers = trainers::Trainers::read(events);
}

// Quest versions of trusted referees, each quest's title kept in the ledger; the
// coordinates of addresses published under two ids, which are rewritten (and said).
std::set<std::string, std::less<>> rewritten_quests(const Derivation& d, Ledger& out) {
  // Groups quest event ids by referee and address. Since `by_id` holds one event per id, a
  // repeated delivery of one quest isn't a rewrite.
  std::map<std::pair<std::string_view, std::string>, std::set<std::string_view>> versions;
  for (const auto& [id, event] : d.by_id) {
    if (event->kind != nostr::xp::quest_kind || !d.trust->referees.contains(event->pubkey)) continue;
    auto quest = nostr::xp::parse_quest(*event);
    if (!quest) continue;
    versions[{event->pubkey, quest->address}].insert(id);
    // When two events share an address, the title of the one later in id order stays.
    out.quests.insert_or_assign(quest->address, quest->title);
  }
  std::set<std::string, std::less<>> rewritten;
  for (const auto& [where, ids] : versions) {
    // One id for an address is normal; two or more make the version ambiguous, and `live_awards`
    // then refuses awards under that coordinate.
    if (ids.size() > 1) rewritten.insert(nostr::xp::coordinate(where.first, where.second));
  }
  // The set is sorted, so these conflicts come out in a stable order.
  for (const std::string& coordinate : rewritten) {
    out.conflicts.push_back(
        fmt::format("{}: the quest version was published twice with different content", coordinate));
  }
  return rewritten;
}

// The revoked awards with their revoker: revocations count only for awards of the
// revoker's own signing.
std::set<std::pair<std::string, std::string_view>> revoked_awards(const Derivation& d) {
  std::set<std::pair<std::string, std::string_view>> revocations;
  for (const auto& [id, event] : d.by_id) {
    if (event->kind != nostr::xp::revocation_kind || !d.trust->referees.contains(event->pubkey)) continue;
    // Stores the award id with the revoker's key. The award may be unknown at this point, so the
    // comparison with its signer is left to `live_awards`.
    if (auto revocation = nostr::xp::parse_revocation(*event)) revocations.emplace(revocation->award.id, event->pubkey);
  }
  return revocations;
}

// The live awards by referee and uniqueness key.
using LiveAwards = std::map<std::pair<std::string_view, std::string>, std::vector<LiveAward>>;

// Awards: untrusted, revoked and refused ones counted in the ledger; the live ones.
LiveAwards live_awards(const Derivation& d, const std::set<std::string, std::less<>>& rewritten,
                       const std::set<std::pair<std::string, std::string_view>>& revocations, Ledger& out) {
  // The order of the tests decides where an award is reported: it lands in one place, the first
  // that applies. A list is created only together with its first award, so no list in the result
  // is empty.
  LiveAwards live;
  for (const auto& [id, event] : d.by_id) {
    if (event->kind != nostr::xp::award_kind) continue;
    // Untrusted awards are counted but not listed, and nothing in them is parsed.
    if (!d.trust->referees.contains(event->pubkey)) {
      ++out.untrusted;
      continue;
    }
    // Matches only if the revoker's key equals the award's signer. Standing before the parse, it
    // lists a revoked award as revoked even if its content is malformed.
    if (revocations.contains({event->id, event->pubkey})) {
      out.revoked.push_back(event->id);
      continue;
    }
    auto award = nostr::xp::parse_award(*event);
    if (!award) {
      out.refused.push_back(refusal(id, award.error().display()));
      continue;
    }
    // Tested before the quest is looked up, since with two contents for one version neither can be
    // relied on.
    if (rewritten.contains(award->coordinate)) {
      out.refused.push_back(refusal(id, "its quest version was rewritten"));
      continue;
    }
    auto quest = look_up(d, award->quest.id, "quest");
    if (!quest) {
      out.refused.push_back(refusal(id, quest.error().message()));
      continue;
    }
    auto verified = check_rule(d, *event, *award, **quest);
    if (!verified) {
      out.refused.push_back(refusal(id, verified.error().message()));
      continue;
    }
    // A copy, because the award that holds the key is moved into the LiveAward in the next
    // statement.
    std::string key = verified->award.key;
    live[{event->pubkey, std::move(key)}].push_back(
        LiveAward{std::move(verified->quest), std::move(verified->award), event->id});
  }
  return live;
}

// Award limits: every live award of a limited quest counts toward it. The referee
// and quest coordinates over their limit, each said.
std::set<std::pair<std::string_view, std::string_view>> over_award_limits(const LiveAwards& live, Ledger& out) {
  // Maps referee and coordinate to the limit and the count. The views point into `live`, so the
  // returned set must not outlive it.
  std::map<std::pair<std::string_view, std::string_view>, std::pair<std::uint64_t, std::uint64_t>> counts;
  for (const auto& [where, list] : live) {
    for (const LiveAward& a : list) {
      const auto limit = a.quest.award_limit();
      if (!limit) continue;
      // The first award met fixes the limit; for later ones try_emplace changes nothing and only
      // the count below grows.
      auto [entry, fresh] = counts.try_emplace({where.first, a.award.coordinate}, *limit, 0);
      ++entry->second.second;
    }
  }
  std::set<std::pair<std::string_view, std::string_view>> over_limit;
  for (const auto& [where, count] : counts) {
    // Reaching the limit is allowed: with a limit of 2, two live awards pass and a third puts the
    // whole quest over.
    if (count.second <= count.first) continue;
    out.conflicts.push_back(fmt::format(
        "{}: {} live awards over its max_awards of {}; none counts until the referee revokes the extra ones",
        where.second, count.second, count.first));
    over_limit.insert(where);
  }
  return over_limit;
}

// Credits: a uniqueness key pays once.
void credit_awards(const LiveAwards& live, const std::set<std::pair<std::string_view, std::string_view>>& over_limit,
                   Ledger& out) {
  for (const auto& [where, list] : live) {
    // Comes before the duplicate test, so a quest already reported as over its limit doesn't add a
    // second conflict for the same awards. Taking the front is valid because no list is empty.
    if (over_limit.contains({where.first, list.front().award.coordinate})) continue;
    // No winner is picked among awards that share a key: all are named in the conflict and none
    // pays.
    if (list.size() > 1) {
      std::vector<std::string> ids;
      for (const LiveAward& a : list) ids.push_back(short_form(a.id));
      out.conflicts.push_back(fmt::format(
          "{}: {} live awards ({}); a uniqueness key pays once, so none counts until the referee revokes the extra ones",
          where.second, list.size(), fmt::join(ids, ", ")));
      continue;
    }
    const LiveAward& a = list.front();
    std::vector<std::string> evidence;
    for (const auto& pointer : a.award.evidence) evidence.push_back(pointer.id);
    for (const nostr::xp::Awardee& awardee : a.award.awardees) {
      // A zero share leaves no trace, neither a credit nor an entry of 0 in the totals.
      if (awardee.xp == 0) continue;
      // A new key starts at 0, so shares of 30 and 20 from two awards give 50. Total and credit
      // are added together, which keeps the totals equal to the sum of the credits.
      out.totals[awardee.pubkey] += awardee.xp;
      out.credits.push_back(Credit{a.id, std::string(where.first), a.quest.address, a.quest.title, a.quest.season.id,
                                   a.award.rule, awardee.role, awardee.pubkey, awardee.xp, evidence});
    }
  }
}

}  // namespace ledger_detail

// The steps depend on each other: the index comes first, the side inputs before any rule check,
// rewrites and revocations before the awards are judged, and limits before credits. Conflicts are
// therefore listed as rewrites, then exceeded limits, then shared keys.
Ledger derive_with(std::span<const Event> events, const Documents& documents, const XpTrust& trust) {
  Ledger out;
  ledger_detail::Derivation d;
  d.documents = &documents;
  d.trust = &trust;
  // try_emplace keeps the first event of an id and ignores later ones.
  for (const Event& event : events) d.by_id.try_emplace(event.id, &event);
  ledger_detail::read_side_inputs(d, events);
  const auto rewritten = ledger_detail::rewritten_quests(d, out);
  const auto revocations = ledger_detail::revoked_awards(d);
  const auto live = ledger_detail::live_awards(d, rewritten, revocations, out);
  const auto over_limit = ledger_detail::over_award_limits(live, out);
  ledger_detail::credit_awards(live, over_limit, out);
  return out;
}

nlohmann::ordered_json to_json(const Credit& credit) {
  // The library reads a brace list whose items are all pairs starting with a string as an object.
  // The member order here is also the order `ledger_credit` writes, so change both together.
  return {{"award", credit.award},   {"referee", credit.referee},  {"quest", credit.quest}, {"title", credit.title},
          {"season", credit.season}, {"rule", credit.rule},        {"role", credit.role},   {"pubkey", credit.pubkey},
          {"xp", credit.xp},         {"evidence", credit.evidence}};
}

nlohmann::ordered_json to_json(const Ledger& ledger) {
  // The maps' keys are distinct already: appending them skips the search per key
  // that makes a large object quadratic to build.
  ledger_detail::Json totals = ledger_detail::Json::object();
  for (const auto& [key, xp] : ledger.totals) platform::json::append_member(totals, key, xp);
  ledger_detail::Json credits = ledger_detail::Json::array();
  // Reserving avoids moving the credits already built each time the array grows.
  credits.get_ref<ledger_detail::Json::array_t&>().reserve(ledger.credits.size());
  for (const Credit& credit : ledger.credits) credits.push_back(to_json(credit));
  ledger_detail::Json quests = ledger_detail::Json::object();
  for (const auto& [address, title] : ledger.quests) platform::json::append_member(quests, address, title);
  // `ledger_text` writes the same seven members in the same order by hand; a new field has to go
  // into both.
  return {{"totals", std::move(totals)},  {"credits", std::move(credits)}, {"quests", std::move(quests)},
          {"revoked", ledger.revoked},    {"refused", ledger.refused},     {"conflicts", ledger.conflicts},
          {"untrusted", ledger.untrusted}};
}

namespace ledger_detail {

// The ledger's pretty text is written straight from its fields: a ledger of many
// credits would otherwise first become a tree of as many JSON values. The text is
// the one `to_json(ledger).dump(2)` gives.

// One string. Texts come from events that were read as UTF-8; a text with stray
// bytes is written by the value writer, which replaces them.
void ledger_string(std::string& out, std::string_view text) {
  if (platform::text::is_utf8(text)) {
    platform::json::append_string(out, text);
  } else {
    // dump's default handler throws on invalid UTF-8; `replace` puts the replacement character in
    // its place. The indent of -1 selects the compact form.
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Two blanks per level, as in dump(2).
void ledger_indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

// An array of strings at `depth`.
void ledger_strings(std::string& out, const std::vector<std::string>& list, std::size_t depth) {
  // An empty array stays on one line, as the library prints it.
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Items sit one level deeper than the brackets: at depth 1 they get four blanks and the
    // closing bracket two. The opening bracket isn't indented, since it follows a key on the same
    // line.
    ledger_indent(out, depth + 1);
    ledger_string(out, list[i]);
    out += i + 1 < list.size() ? ",\n" : "\n";
  }
  ledger_indent(out, depth);
  out += ']';
}

// An object of the map's members at `depth`, each value written by `value`.
template <class Map, class Write>
void ledger_map(std::string& out, const Map& map, std::size_t depth, Write value) {
  if (map.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  // Map iterators carry no index, so a countdown finds the last member: with two members it falls
  // to 1 and writes a comma, then to 0 and writes none.
  std::size_t left = map.size();
  for (const auto& [key, member] : map) {
    ledger_indent(out, depth + 1);
    ledger_string(out, key);
    out += ": ";
    // The callback writes just the value; key, indentation and separators are handled here.
    value(member);
    out += --left > 0 ? ",\n" : "\n";
  }
  ledger_indent(out, depth);
  out += '}';
}

// One member `"key": ` at `depth`.
void ledger_key(std::string& out, std::string_view key, std::size_t depth) {
  ledger_indent(out, depth);
  ledger_string(out, key);
  out += ": ";
}

void ledger_credit(std::string& out, const Credit& credit) {
  // Pairs of key and pointer let one loop write the eight text members without copying the
  // strings. Their order must match `to_json(credit)`.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"award", &credit.award},   {"referee", &credit.referee}, {"quest", &credit.quest}, {"title", &credit.title},
      {"season", &credit.season}, {"rule", &credit.rule},       {"role", &credit.role},   {"pubkey", &credit.pubkey}};
  out += "{\n";
  for (const auto& [key, text] : texts) {
    // The credit object stands at depth 2 inside the credits array, so its members are at depth 3.
    // The caller has already indented the opening brace.
    ledger_key(out, key, 3);
    ledger_string(out, *text);
    out += ",\n";
  }
  ledger_key(out, "xp", 3);
  // A bare number, not a string.
  out += std::to_string(credit.xp);
  out += ",\n";
  ledger_key(out, "evidence", 3);
  ledger_strings(out, credit.evidence, 3);
  // Evidence is the last member, so a line feed without a comma follows it.
  out += '\n';
  ledger_indent(out, 2);
  out += '}';
}

}  // namespace ledger_detail

std::string ledger_text(const Ledger& ledger) {
  using namespace ledger_detail;
  // From here on each member but the last is followed by ",\n", which has to be kept when members
  // are added or moved.
  std::string out = "{\n";
  ledger_key(out, "totals", 1);
  // The callbacks decide how values look: totals are bare numbers, while the quest titles below go
  // through `ledger_string`.
  ledger_map(out, ledger.totals, 1, [&](std::uint64_t xp) { out += std::to_string(xp); });
  out += ",\n";
  ledger_key(out, "credits", 1);
  // Credits are objects, so `ledger_strings` can't write them; the loop repeats its layout,
  // including the short form for an empty list.
  if (ledger.credits.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < ledger.credits.size(); ++i) {
      ledger_indent(out, 2);
      ledger_credit(out, ledger.credits[i]);
      out += i + 1 < ledger.credits.size() ? ",\n" : "\n";
    }
    ledger_indent(out, 1);
    out += ']';
  }
  out += ",\n";
  ledger_key(out, "quests", 1);
  ledger_map(out, ledger.quests, 1, [&](const std::string& title) { ledger_string(out, title); });
  out += ",\n";
  ledger_key(out, "revoked", 1);
  ledger_strings(out, ledger.revoked, 1);
  out += ",\n";
  ledger_key(out, "refused", 1);
  ledger_strings(out, ledger.refused, 1);
  out += ",\n";
  ledger_key(out, "conflicts", 1);
  ledger_strings(out, ledger.conflicts, 1);
  out += ",\n";
  ledger_key(out, "untrusted", 1);
  out += std::to_string(ledger.untrusted);
  // The text ends at the closing brace without a line feed, as dump leaves it.
  out += "\n}";
  return out;
}

// The evidence check needs the tasks the entry was written from, so the entry is parsed before
// binding. An entry that can't be read ends the check with its own error.
Result<VerifiedAward> verify(const Event& award, const Event& quest, const Event& entry, const Event& evidence) {
  auto verified = eval::verify_award_and_quest(award, quest);
  if (!verified) return verified;
  auto excluded = excluded_tasks(entry);
  if (!excluded) return std::unexpected(std::move(excluded.error()));
  if (auto bound = nostr::xp::bind_evidence(verified->award, verified->quest, entry, evidence, *excluded); !bound) {
    return std::unexpected(Error::refused(bound.error().display()));
  }
  return verified;
}

// Checks the award against its claim and reproduction alone; whether the reproducer is trusted is
// tested in `check_rule`.
Result<VerifiedAward> verify_reproduction(const Event& award, const Event& quest, const Event& claim,
                                          const Event& reproduction) {
  auto verified = eval::verify_award_and_quest(award, quest);
  if (!verified) return verified;
  if (auto bound = nostr::xp::reproduce::bind_reproduction(verified->award, verified->quest, claim, reproduction);
      !bound) {
    return std::unexpected(Error::refused(bound.error().display()));
  }
  return verified;
}

// `session` may be null, which means that the award cites no session record; the pointer is passed
// on as it is.
Result<VerifiedAward> verify_playtest(const Event& award, const Event& quest, const Event& report,
                                      const Event* session) {
  auto verified = eval::verify_award_and_quest(award, quest);
  if (!verified) return verified;
  if (auto bound = nostr::xp::playtest::bind_playtest(verified->award, verified->quest, report, session); !bound) {
    return std::unexpected(Error::refused(bound.error().display()));
  }
  return verified;
}

Result<std::vector<std::string>> excluded_tasks(const Event& entry) {
  auto version = nostr::kb::parse_entry(entry);
  // The event and the document inside it are parsed separately, and a failure of either is an
  // error rather than an empty list of exclusions.
  if (!version) return std::unexpected(Error::malformed(version.error().display()));
  auto document = entry::Entry::parse(version->document);
  if (!document) return std::unexpected(std::move(document.error()));
  std::set<std::string> tasks;
  for (const std::string& name : document->provenance.written_from) {
    // "reference" names no task and is skipped. The set merges names that lead to the same task
    // and gives the result in sorted order.
    if (name != "reference") tasks.insert(entry::task_of(name));
  }
  return std::vector<std::string>(tasks.begin(), tasks.end());
}

}  // namespace xp_ledger
