// Award events: the reader of every rule's award, the knowledge-transfer award
// builder, the binding of an award to its quest version and evidence, revocations
// and achievement labels.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "nostr/xp.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace nostr::xp {
namespace {

namespace body = contracts::body;
using RC = RefusalCode;

constexpr std::string_view award_marker = "vq:xp:award:v1";
constexpr std::string_view revocation_marker = "vq:xp:revocation:v1";
// Goes into an achievement twice: as the value of the L tag and as the last item of the l tag.
constexpr std::string_view label_namespace = "velquarine.xp";
constexpr std::uint16_t entry_pointer_kind = kb::entry_kind;
constexpr std::uint16_t sorvane_result_kind = 3201;

// A text equal to the prefix also passes, so callers that need something after it must check the
// remainder themselves.
bool award_starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The kinds of an award's evidence pointers by position, and how many it may have.
struct EvidenceShape {
  // Position i gives the kind required of evidence pointer i, and the length of the list is the
  // largest count accepted.
  std::vector<std::uint16_t> kinds;
  // When this is below kinds.size(), the trailing positions are optional.
  std::size_t fewest = 0;
};

// Playtest is the one rule here with an optional pointer: it accepts a report alone or a report
// and a session. The other rules want exactly as many pointers as they list. A rule without its
// own branch falls through to the last line, so adding a rule means adding a branch here.
EvidenceShape evidence_shape(std::string_view rule) {
  if (rule == "kb-transfer") return {{run_kind}, 1};
  if (rule == "reproduce") return {{run_kind, run_kind}, 2};
  if (rule == "playtest") return {{playtest::report_kind, playtest::session_kind}, 1};
  if (rule == "eval-check") return {{run_kind, run_kind}, 2};
  if (rule == "eval-adopt") return {{release_kind, run_kind, run_kind}, 3};
  return {{sorvane_result_kind, label_kind}, 2};  // sorvane-check
}

// Pointers are matched by position, not searched for by kind. For eval-adopt the release must come
// first and the two runs after it; the same three in another order are refused.
Result<std::vector<Pointer>> award_evidence(const Value& content, std::string_view rule) {
  const auto member = content.find("evidence");
  if (member == content.end() || !member->is_array()) return refuse(RC::Malformed, "evidence");
  const EvidenceShape shape = evidence_shape(rule);
  // The upper bound also keeps shape.kinds[i] in range in the loop below.
  if (member->size() < shape.fewest || member->size() > shape.kinds.size()) {
    return refuse(RC::UnsupportedFeature, "evidence count");
  }
  std::vector<Pointer> out;
  for (std::size_t i = 0; i < member->size(); ++i) {
    const Value& element = (*member)[i];
    if (!element.is_object()) return refuse(RC::Malformed, "evidence");
    if (auto r = kb::reject(element, {"id", "pubkey", "kind"}); !r) return carry(std::move(r.error()));
    auto read = pointer(element, shape.kinds[i], "evidence");
    if (!read) return carry(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

// A2 to A4: the quest pointer, the signer and the coordinate.
Result<void> award_quest(const Event& event, const Value& content, Award& out) {
  const auto member = content.find("quest");
  if (member == content.end() || !member->is_object()) return refuse(RC::Malformed, "quest");
  if (auto r = kb::reject(*member, {"id", "pubkey", "kind", "coordinate"}); !r) return carry(std::move(r.error()));
  auto quest_pointer = pointer(*member, quest_kind, "quest");
  if (!quest_pointer) return carry(std::move(quest_pointer.error()));
  // The referee is whoever signed the quest, so an award counts only when the same key signed it.
  // The prefix below can then be built from the quest pointer's key.
  if (event.pubkey != quest_pointer->pubkey) {
    return refuse(RC::IdentityMismatch, "the award's signer isn't the quest's referee");
  }
  auto coordinate_text = kb::text(*member, "coordinate");
  if (!coordinate_text) return carry(std::move(coordinate_text.error()));
  // An empty address gives the part of the coordinate that comes before the address. Comparing
  // against it ties the coordinate to the referee's key, and what follows it is checked as an
  // address.
  const std::string prefix = coordinate(quest_pointer->pubkey, "");
  if (!award_starts_with(*coordinate_text, prefix)) return refuse(RC::IdentityMismatch, "quest.coordinate");
  if (auto r = valid_address(std::string_view(*coordinate_text).substr(prefix.size())); !r) {
    return carry(std::move(r.error()));
  }
  out.quest = std::move(*quest_pointer);
  out.coordinate = std::move(*coordinate_text);
  return {};
}

// The coordinate appears both in the content and in the a tag; this check keeps the two from
// naming different quests.
Result<void> award_a_tag(const Event& event, std::string_view coordinate_text) {
  auto a = kb::one_tag(event, "a");
  if (!a) return carry(std::move(a.error()));
  if (*a != coordinate_text) return refuse(RC::IdentityMismatch, "a tag");
  return {};
}

// The e tags name exactly the quest, the entry (when given) and every evidence
// event, each once.
Result<void> award_e_tags(const Event& event, const Award& award) {
  // A set, so an id that the award names twice is wanted once.
  std::set<std::string_view> wanted{award.quest.id};
  if (award.entry) wanted.insert(award.entry->id);
  for (const Pointer& p : award.evidence) wanted.insert(p.id);
  std::set<std::string_view> seen;
  std::size_t count = 0;
  for (const std::string_view value : event.tag_values("e")) {
    seen.insert(value);
    ++count;
  }
  // The set comparison finds missing and foreign ids, the count finds repeats. With quest q, entry
  // n and run r, the tags q, n, r, r give equal sets, but a count of 4 against 3 wanted, and are
  // refused.
  if (seen != wanted || count != wanted.size()) return refuse(RC::IdentityMismatch, "e tags");
  return {};
}

// Checks that the credited keys are the ones that signed the underlying events. It indexes two
// awardees and the evidence directly and dereferences entry for kb-transfer, so read_awardee_path
// has to fill and size-check those first. Awardees are matched by position, which holds because
// awardees() enforces the role order.
Result<void> award_signatures(const Event& event, const Value& content, Award& out) {
  const Awardee& first = out.awardees[0];
  const Awardee& second = out.awardees[1];
  if (out.rule == "kb-transfer") {
    if (first.pubkey != out.entry->pubkey)
      return refuse(RC::IdentityMismatch, "the author awardee didn't sign the entry");
    if (second.pubkey != out.evidence[0].pubkey) {
      return refuse(RC::IdentityMismatch, "the runner awardee didn't sign the evidence");
    }
    // Tested after the signatures, so that a wrong key is reported as IdentityMismatch and a
    // genuine but self-made pair as NotAdmitted.
    if (first.pubkey == second.pubkey) {
      return refuse(RC::NotAdmitted, "the runner is the entry's author: self-evidence earns nothing");
    }
  } else if (out.rule == "reproduce") {
    // For reproduce the evidence order carries meaning: pointer 0 is the claim and pointer 1 the
    // reproduction. Swapping them makes these checks fail unless both have the same signer, which
    // is refused below.
    if (first.pubkey != out.evidence[0].pubkey) {
      return refuse(RC::IdentityMismatch, "the claimant awardee didn't sign the claim");
    }
    if (second.pubkey != out.evidence[1].pubkey) {
      return refuse(RC::IdentityMismatch, "the reproducer awardee didn't sign the reproduction");
    }
    if (first.pubkey == second.pubkey) {
      return refuse(RC::NotAdmitted, "the reproducer is the claimant: reproducing your own attempt earns nothing");
    }
  } else {
    // Playtest is the remaining rule on this path. Its check also takes the award's own signer,
    // and its extra content members are read here, not in read_awardee_path.
    if (auto r = playtest::check_awardees(event.pubkey, first, second, out.evidence); !r) {
      return carry(std::move(r.error()));
    }
    auto fields = playtest::award_fields(content);
    if (!fields) return carry(std::move(fields.error()));
    out.playtest = std::move(*fields);
  }
  return {};
}

// The limits apply to the total, not to one awardee: 0 and 5 XP pass, 0 and 0 are malformed. A
// total equal to max_xp still passes.
Result<void> award_xp_sum(const std::vector<Awardee>& list) {
  std::uint64_t sum = 0;
  for (const Awardee& a : list) sum += a.xp;  // each below 2^53: no overflow
  if (sum == 0) return refuse(RC::Malformed, "awardees");
  if (sum > max_xp) return refuse(RC::LimitExceeded, "awardees");
  return {};
}

// Reads the awards that credit a fixed list of roles. The steps depend on each other: award_quest
// supplies the coordinate that the key and the a tag are compared with, and the entry, evidence
// and awardees must be stored before the signature and e tag checks use them. The rule passed in
// was inferred by parse_award from the first role.
Result<Award> read_awardee_path(const Event& event, const Value& content, std::string rule) {
  std::vector<std::string_view> allowed{"v", "requires", "type", "quest", "key", "accepted_at", "evidence", "awardees"};
  // The extra members are allowed for their own rule alone, so a reproduce award with an entry is
  // refused. Both tests must come before rule is moved.
  if (rule == "kb-transfer") allowed.insert(allowed.end(), {"entry", "entry_version"});
  if (rule == "playtest") allowed.insert(allowed.end(), {"issue", "severity", "commit"});
  if (auto r = kb::reject(content, allowed); !r) return carry(std::move(r.error()));
  Award out;
  out.rule = std::move(rule);
  if (auto r = award_quest(event, content, out); !r) return carry(std::move(r.error()));
  auto key = kb::text(content, "key");
  if (!key) return carry(std::move(key.error()));
  // The awardees aren't read yet, so this is a first pass. A kb-transfer key must equal the
  // coordinate; a reproduce key may also have a colon and a suffix, which is compared with the
  // reproducer's key further down.
  if (out.rule == "playtest") {
    if (auto r = playtest::check_key_shape(*key); !r) return carry(std::move(r.error()));
  } else if (*key != out.coordinate && !(out.rule == "reproduce" && award_starts_with(*key, out.coordinate + ":"))) {
    return refuse(RC::IdentityMismatch, "key");
  }
  out.key = std::move(*key);
  if (auto r = award_a_tag(event, out.coordinate); !r) return carry(std::move(r.error()));
  auto accepted_at = kb::number(content, "accepted_at");
  if (!accepted_at) return carry(std::move(accepted_at.error()));
  out.accepted_at = *accepted_at;
  if (out.rule == "kb-transfer") {
    auto fields = entry_fields(content);
    if (!fields) return carry(std::move(fields.error()));
    out.entry = std::move(fields->entry);
    out.entry_version = std::move(fields->version);
  }
  auto evidence = award_evidence(content, out.rule);
  if (!evidence) return carry(std::move(evidence.error()));
  out.evidence = std::move(*evidence);
  const auto listed = content.find("awardees");
  // A missing member becomes a null value, which awardees() refuses because it isn't an array.
  auto list = awardees(listed == content.end() ? Value() : *listed, roles(out.rule));
  if (!list) return carry(std::move(list.error()));
  out.awardees = std::move(*list);
  if (auto r = award_signatures(event, content, out); !r) return carry(std::move(r.error()));
  // Completes the key check. With coordinate C, claimant A and reproducer B, the keys C and C:B
  // pass, while C:A is refused. A kb-transfer key was already required to equal the coordinate, so
  // it doesn't enter here.
  if (out.rule != "playtest" && out.key != out.coordinate) {
    const Awardee* keyed = out.rule == "reproduce" ? out.role("reproducer") : nullptr;
    if (keyed == nullptr || out.key != out.coordinate + ":" + keyed->pubkey) {
      return refuse(RC::IdentityMismatch, "key: a per-awardee key names the keyed awardee");
    }
  }
  if (auto r = award_xp_sum(out.awardees); !r) return carry(std::move(r.error()));
  if (auto r = award_e_tags(event, out); !r) return carry(std::move(r.error()));
  // Compared as sets, so the order of the p tags doesn't matter.
  std::set<std::string, std::less<>> keys;
  for (const Awardee& a : out.awardees) keys.insert(a.pubkey);
  if (tag_set(event, "p") != keys) return refuse(RC::IdentityMismatch, "p tags");
  return out;
}

// One member of "awardees" as written: an object of exactly role, pubkey and xp. The
// caller checks the role and the key against its rule.
Result<Awardee> awardee_fields(const Value& element) {
  if (!element.is_object()) return refuse(RC::Malformed, "awardees");
  if (auto r = kb::reject(element, {"role", "pubkey", "xp"}); !r) return carry(std::move(r.error()));
  auto role = kb::text(element, "role");
  if (!role) return carry(std::move(role.error()));
  auto pubkey = kb::text(element, "pubkey");
  if (!pubkey) return carry(std::move(pubkey.error()));
  auto xp = kb::number(element, "xp");
  if (!xp) return carry(std::move(xp.error()));
  return Awardee{std::move(*role), std::move(*pubkey), *xp};
}

// Here roles(rule) is a list to choose from, whereas awardees() reads it as a sequence that must
// be matched in full. An eval award credits one of those roles.
Result<Awardee> eval_awardee(const Value& content, std::string_view rule) {
  const auto member = content.find("awardees");
  if (member == content.end() || !member->is_array()) return refuse(RC::Malformed, "awardees");
  if (member->size() != 1) return refuse(RC::Malformed, "awardees: an eval award credits exactly one role");
  auto awardee = awardee_fields((*member)[0]);
  if (!awardee) return awardee;
  const auto known = roles(rule);
  if (std::find(known.begin(), known.end(), awardee->role) == known.end() || !body::is_hex64(awardee->pubkey)) {
    return refuse(RC::Malformed, "awardee");
  }
  return awardee;
}

// Reads an award whose key belongs to an eval rule. Such a key names a role and a pubkey instead
// of repeating the quest's coordinate, so it is checked against the single awardee, and the a tag
// is checked against the coordinate separately.
Result<Award> read_eval_path(const Event& event, const Value& content, std::string rule) {
  if (auto r = kb::reject(content, {"v", "key", "type", "quest", "requires", "evidence", "awardees", "accepted_at"});
      !r) {
    return carry(std::move(r.error()));
  }
  Award out;
  out.rule = std::move(rule);
  if (auto r = award_quest(event, content, out); !r) return carry(std::move(r.error()));
  if (auto r = award_a_tag(event, out.coordinate); !r) return carry(std::move(r.error()));
  auto key = kb::text(content, "key");
  if (!key) return carry(std::move(key.error()));
  auto parts = eval_check::check_key_shape(*key);
  if (!parts) return carry(std::move(parts.error()));
  auto accepted_at = kb::number(content, "accepted_at");
  if (!accepted_at) return carry(std::move(accepted_at.error()));
  auto evidence = award_evidence(content, out.rule);
  if (!evidence) return carry(std::move(evidence.error()));
  auto awardee = eval_awardee(content, out.rule);
  if (!awardee) return carry(std::move(awardee.error()));
  // Without this comparison the key could be used up in one awardee's name while the XP went to
  // another.
  if (parts->role != awardee->role || parts->pubkey != awardee->pubkey) {
    return refuse(RC::IdentityMismatch, "key: it names the awardee's role and key");
  }
  // There is a single awardee, so its own XP must be within 1 to max_xp; award_xp_sum applies the
  // same range to a total.
  if (awardee->xp == 0) return refuse(RC::Malformed, "awardees");
  if (awardee->xp > max_xp) return refuse(RC::LimitExceeded, "awardees");
  out.key = std::move(*key);
  out.accepted_at = *accepted_at;
  out.evidence = std::move(*evidence);
  out.awardees.push_back(std::move(*awardee));
  // Has to follow the assignments above, because it collects the wanted ids from out.evidence.
  if (auto r = award_e_tags(event, out); !r) return carry(std::move(r.error()));
  // A set hides repeats, so the p tags are counted separately: the same key tagged twice gives a
  // count of 2 and is refused.
  std::size_t p_count = 0;
  for ([[maybe_unused]] const std::string_view value : event.tag_values("p")) ++p_count;
  if (p_count != 1 || tag_set(event, "p") != std::set<std::string, std::less<>>{out.awardees[0].pubkey}) {
    return refuse(RC::IdentityMismatch, "p tags");
  }
  return out;
}

}  // namespace

// Writes exactly the three members that the pointer readers accept. A further member would be
// refused by their kb::reject calls, apart from the coordinate that award_content adds to the
// quest.
Value pointer_json(std::string_view id, std::string_view pubkey, std::uint16_t kind) {
  Value out = Value::object();
  out["id"] = id;
  out["pubkey"] = pubkey;
  out["kind"] = kind;
  return out;
}

// Must keep to the members that awardee_fields accepts: role, pubkey and xp.
Value awardee_json(std::string_view role, std::string_view pubkey, std::uint64_t xp) {
  Value out = Value::object();
  out["role"] = role;
  out["pubkey"] = pubkey;
  out["xp"] = xp;
  return out;
}

// Builds the six members that don't depend on the rule; the caller adds the rest. For kb-transfer,
// award() adds entry, entry_version, evidence and awardees, which makes the ten members
// read_awardee_path allows for that rule.
Value award_content(const Event& quest_event, std::string_view coordinate_text, std::string_view key,
                    std::uint64_t accepted_at) {
  Value content = Value::object();
  content["v"] = 1;
  content["requires"] = Value::array();
  content["type"] = "award";
  Value quest_member = pointer_json(quest_event.id, quest_event.pubkey, quest_kind);
  quest_member["coordinate"] = coordinate_text;
  content["quest"] = std::move(quest_member);
  content["key"] = key;
  content["accepted_at"] = accepted_at;
  return content;
}

// Gives the first awardee with that role, or null when there is none. The pointer refers into
// awardees and becomes invalid if that vector is changed.
const Awardee* Award::role(std::string_view name) const {
  const auto found = std::find_if(awardees.begin(), awardees.end(), [&](const Awardee& a) { return a.role == name; });
  return found == awardees.end() ? nullptr : &*found;
}

// An award doesn't state its rule, so it is inferred: first from the form of the key, which marks
// the eval rules, then from the role of the first awardee. The chosen reader checks everything
// else against that rule, and bind_quest later confirms that the quest really names it.
Result<Award> parse_award(const Event& event) {
  auto content = open(event, award_kind, "award");
  if (!content) return carry(std::move(content.error()));
  const auto key = content->find("key");
  // get_ref throws on another type, hence the is_string test. A missing or non-string key isn't
  // refused at this point; the awardee path reads the key again and reports it.
  if (key != content->end() && key->is_string()) {
    if (const auto rule = eval_check::rule_of_key(key->get_ref<const std::string&>())) {
      return read_eval_path(event, *content, std::string(*rule));
    }
  }
  const auto list = content->find("awardees");
  if (list == content->end() || !list->is_array() || list->empty() || !(*list)[0].is_object()) {
    return refuse(RC::Malformed, "awardees");
  }
  const auto first_role = (*list)[0].find("role");
  if (first_role == (*list)[0].end() || !first_role->is_string()) return refuse(RC::Malformed, "awardees");
  const std::string& role = first_role->get_ref<const std::string&>();
  // The first role is enough to choose a reader, since awardees() then requires the whole list in
  // order. An unknown role counts as unsupported, not malformed.
  if (role == "author") return read_awardee_path(event, *content, "kb-transfer");
  if (role == "tester") return read_awardee_path(event, *content, "playtest");
  if (role == "claimant") return read_awardee_path(event, *content, "reproduce");
  return refuse(RC::UnsupportedFeature, "awardee roles");
}

// The list must have the length and the order of role_list. award_signatures relies on this when
// it takes awardee 0 and awardee 1 by index.
Result<std::vector<Awardee>> awardees(const Value& value, std::span<const std::string_view> role_list) {
  if (!value.is_array() || value.size() != role_list.size()) return refuse(RC::Malformed, "awardees");
  std::vector<Awardee> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto awardee = awardee_fields(value[i]);
    if (!awardee) return carry(std::move(awardee.error()));
    if (awardee->role != role_list[i]) {
      // Spells out the expected order for the message: a role list of author and runner becomes
      // "author, then runner".
      std::string joined;
      for (const std::string_view name : role_list) {
        if (!joined.empty()) joined += ", then ";
        joined += name;
      }
      return refuse(RC::Malformed, "awardee roles are " + joined + ", in that order");
    }
    if (!body::is_hex64(awardee->pubkey)) return refuse(RC::Malformed, "awardee pubkey");
    out.push_back(std::move(*awardee));
  }
  return out;
}

// Reads two members that belong together: the pointer to the entry event and the version of the
// entry being credited. Both are required, and either one failing refuses the whole.
Result<EntryFields> entry_fields(const Value& content) {
  const auto entry = content.find("entry");
  if (entry == content.end() || !entry->is_object()) return refuse(RC::Malformed, "entry");
  if (auto r = kb::reject(*entry, {"id", "pubkey", "kind"}); !r) return carry(std::move(r.error()));
  auto entry_pointer = pointer(*entry, entry_pointer_kind, "entry");
  if (!entry_pointer) return carry(std::move(entry_pointer.error()));
  const auto version = content.find("entry_version");
  if (version == content.end() || !version->is_object()) return refuse(RC::Malformed, "entry_version");
  if (auto r = kb::reject(*version, {"id", "version", "digest"}); !r) return carry(std::move(r.error()));
  auto id = kb::text(*version, "id");
  if (!id) return carry(std::move(id.error()));
  auto number = kb::number(*version, "version");
  if (!number) return carry(std::move(number.error()));
  auto digest = kb::text(*version, "digest");
  if (!digest) return carry(std::move(digest.error()));
  // Versions start at 1, so 0 is refused along with an unusable id or digest.
  if (*number < 1 || !kb::valid_entry_id(*id) || !body::is_hex64(*digest)) {
    return refuse(RC::Malformed, "entry_version");
  }
  return EntryFields{std::move(*entry_pointer), EntryVersionRef{std::move(*id), *number, std::move(*digest)}};
}

// Builds the event without signing it. It has to be signed with the key that signed the quest, or
// award_quest will refuse it on reading. The quest, its rule, the season and the transfer itself
// are checked before any content is built.
Result<Unsigned> award(const Event& quest_event, const Event& entry, const Event& evidence,
                       std::span<const std::string> excluded, std::uint64_t accepted_at) {
  auto read = parse_quest(quest_event);
  if (!read) return carry(std::move(read.error()));
  if (read->acceptance.rule != "kb-transfer") return refuse(RC::IdentityMismatch, "the quest's rule isn't kb-transfer");
  // The season is judged at accepted_at, the moment the award records, and bind_quest repeats the
  // test with the same value.
  if (auto r = in_season(*read, accepted_at); !r) return carry(std::move(r.error()));
  auto measured = check_transfer(*read, entry, evidence, excluded);
  if (!measured) return carry(std::move(measured.error()));
  const std::string coordinate_text = coordinate(quest_event.pubkey, read->address);
  // The coordinate is passed twice because a kb-transfer award uses it as its key too, which is
  // what read_awardee_path demands.
  Value content = award_content(quest_event, coordinate_text, coordinate_text, accepted_at);
  content["entry"] = pointer_json(entry.id, entry.pubkey, entry_pointer_kind);
  // These values come from check_transfer, not from the caller. bind_evidence measures again and
  // refuses the award if one of the three differs.
  Value version = Value::object();
  version["id"] = measured->id;
  version["version"] = measured->version;
  version["digest"] = measured->digest;
  content["entry_version"] = std::move(version);
  // Value::array makes the list explicit, since a plain braced list can be taken for something
  // else by the JSON library. One run pointer is what evidence_shape expects for this rule.
  content["evidence"] = Value::array({pointer_json(evidence.id, evidence.pubkey, run_kind)});
  // Author first, then runner, the order in which award_signatures compares them with the entry's
  // and the run's signers. The quest's award must hold both roles, as at() has no fallback value.
  content["awardees"] = Value::array({awardee_json("author", entry.pubkey, read->award.at("author")),
                                      awardee_json("runner", evidence.pubkey, read->award.at("runner"))});
  Unsigned out;
  out.kind = award_kind;
  // The three e tags are the ids award_e_tags wants for this rule: quest, entry and run. The two p
  // tags are the awardees' keys.
  out.tags = {kb::tag({"t", award_marker}),   kb::tag({"a", coordinate_text}), kb::tag({"e", quest_event.id}),
              kb::tag({"e", entry.id}),       kb::tag({"e", evidence.id}),     kb::tag({"p", entry.pubkey}),
              kb::tag({"p", evidence.pubkey})};
  out.content = platform::json::compact(content);
  return out;
}

// ---- binding ----

std::string uniqueness_key(std::string_view referee, const Quest& quest, std::string_view awardee) {
  std::string out = coordinate(referee, quest.address);
  // With coordinate C and awardee W, the per-awardee policy gives C:W, so different awardees get
  // different keys. Under another policy the key is C for everyone and the awardee argument is
  // ignored.
  if (quest.completions == "per-awardee") {
    out += ':';
    out += awardee;
  }
  return out;
}

// parse_award checks an award against itself; this compares it with the quest event it points to.
// It returns the parsed quest, which bind_evidence needs next.
Result<Quest> bind_quest(const Award& award_record, const Event& quest_event) {
  auto read = parse_quest(quest_event);
  if (!read) return read;
  // The id fixes the exact version of the quest, so an award doesn't bind to another event at the
  // same coordinate.
  if (award_record.quest.id != quest_event.id || award_record.quest.pubkey != quest_event.pubkey) {
    return refuse(RC::IdentityMismatch, "quest");
  }
  if (coordinate(quest_event.pubkey, read->address) != award_record.coordinate) {
    return refuse(RC::IdentityMismatch, "quest");
  }
  if (award_record.rule != read->acceptance.rule) {
    return refuse(RC::IdentityMismatch, "the award's roles aren't its quest's rule");
  }
  // Applies when the quest pins a claim, as reproduce quests do. The whole pointer is compared,
  // and the empty test must come first because front() needs an element.
  if (read->acceptance.claim &&
      (award_record.evidence.empty() || award_record.evidence.front() != *read->acceptance.claim)) {
    return refuse(RC::IdentityMismatch, "the award's claim isn't the one its quest pins");
  }
  if (auto r = in_season(*read, award_record.accepted_at); !r) return carry(std::move(r.error()));
  const std::string& rule = award_record.rule;
  // These rules have their key and other fields checked by their own module; the branch at the end
  // compares the key with uniqueness_key.
  if (rule == "eval-check" || rule == "eval-adopt" || rule == "sorvane-check") {
    if (auto r = eval_check::bind_fields(award_record, *read); !r) return carry(std::move(r.error()));
  } else if (rule == "playtest") {
    if (auto r = playtest::bind_fields(award_record, *read); !r) return carry(std::move(r.error()));
  } else {
    // Reproduce is keyed by the reproducer. A kb-transfer award has no keyed role and passes an
    // empty text, so it can match only under a policy that leaves the awardee out of the key.
    const Awardee* keyed = read->acceptance.rule == "reproduce" ? award_record.role("reproducer") : nullptr;
    if (award_record.key != uniqueness_key(quest_event.pubkey, *read, keyed ? keyed->pubkey : "")) {
      return refuse(RC::IdentityMismatch,
                    "the award's key isn't the one the quest's " + read->completions + " policy gives");
    }
  }
  // The XP must be exactly what the quest offers for the role: an award of 40 for a role worth 30
  // is a Conflict. The loop runs over the award's own list, so a quest may offer roles that this
  // award doesn't credit.
  for (const Awardee& a : award_record.awardees) {
    const auto found = read->award.find(a.role);
    if (found == read->award.end() || found->second != a.xp) {
      return refuse(RC::Conflict, a.role + " XP differs from the quest's award");
    }
  }
  return read;
}

// Repeats the measurement behind a kb-transfer award using the actual events. The quest should be
// the one bind_quest returned for the same award, since this function doesn't compare the two.
Result<void> bind_evidence(const Award& award_record, const Quest& quest_record, const Event& entry,
                           const Event& evidence, std::span<const std::string> excluded) {
  // Also guards the dereferences of both optional members below.
  if (!award_record.entry || !award_record.entry_version) {
    return refuse(RC::IdentityMismatch, "the award isn't a kb-transfer award");
  }
  if (award_record.entry->id != entry.id || award_record.entry->pubkey != entry.pubkey) {
    return refuse(RC::IdentityMismatch, "entry");
  }
  if (award_record.evidence.empty() || award_record.evidence.front().id != evidence.id ||
      award_record.evidence.front().pubkey != evidence.pubkey) {
    return refuse(RC::IdentityMismatch, "evidence");
  }
  // The same check the builder ran, so an award made from these events with the same excluded list
  // should measure alike here.
  auto measured = check_transfer(quest_record, entry, evidence, excluded);
  if (!measured) return carry(std::move(measured.error()));
  const EntryVersionRef& claimed = *award_record.entry_version;
  if (measured->id != claimed.id || measured->version != claimed.version || measured->digest != claimed.digest) {
    return refuse(RC::IdentityMismatch, "entry_version");
  }
  // Equal times pass: a run created at 100 can be accepted at 100, but not at 99.
  if (evidence.created_at > award_record.accepted_at) {
    return refuse(RC::IdentityMismatch, "the evidence is newer than its acceptance");
  }
  return {};
}

// ---- revocations and achievements ----

Result<void> check_reason(std::string_view reason) {
  // Trimming serves the emptiness test alone, so a reason of nothing but spaces is refused. The
  // length limit below applies to the reason as given, surrounding white space included.
  if (platform::text::trim_white_space(reason).empty()) return refuse(RC::Malformed, "reason");
  if (platform::text::char_count(reason) > kb::max_reason_chars) return refuse(RC::LimitExceeded, "reason");
  return {};
}

// The award must parse before it can be revoked, because its key and coordinate are copied from
// the parsed record. The result is unsigned, and parse_revocation accepts it only from the key
// that signed the award.
Result<Unsigned> revocation(const Event& award_event, std::string_view reason) {
  auto read = parse_award(award_event);
  if (!read) return carry(std::move(read.error()));
  if (auto r = check_reason(reason); !r) return carry(std::move(r.error()));
  Value content = Value::object();
  content["v"] = 1;
  content["requires"] = Value::array();
  content["type"] = "revocation";
  content["award"] = pointer_json(award_event.id, award_event.pubkey, award_kind);
  content["key"] = read->key;
  content["reason"] = reason;
  Unsigned out;
  out.kind = revocation_kind;
  // The coordinate gets its own a tag, as the key of an eval or playtest award has a form of its
  // own.
  out.tags = {kb::tag({"t", revocation_marker}), kb::tag({"e", award_event.id}), kb::tag({"a", read->coordinate})};
  out.content = platform::json::compact(content);
  return out;
}

// The award event isn't available here, so the revocation is checked for agreement within itself:
// signer against award pointer, key against a tag, and e tag against award id. Whether the award
// really has this key is left to the caller.
Result<Revocation> parse_revocation(const Event& event) {
  auto content = open(event, revocation_kind, "revocation");
  if (!content) return carry(std::move(content.error()));
  if (auto r = kb::reject(*content, {"v", "key", "type", "award", "reason", "requires"}); !r) {
    return carry(std::move(r.error()));
  }
  const auto award_member = content->find("award");
  if (award_member == content->end() || !award_member->is_object()) return refuse(RC::Malformed, "award");
  if (auto r = kb::reject(*award_member, {"id", "pubkey", "kind"}); !r) return carry(std::move(r.error()));
  auto award_pointer = pointer(*award_member, award_kind, "award");
  if (!award_pointer) return carry(std::move(award_pointer.error()));
  // After this check event.pubkey is also the referee's key, which is why the coordinate prefix
  // below can be built from it.
  if (award_pointer->pubkey != event.pubkey) return refuse(RC::IdentityMismatch, "only the award's referee revokes it");
  auto key = kb::text(*content, "key");
  if (!key) return carry(std::move(key.error()));
  const std::string prefix = coordinate(event.pubkey, "");
  auto a = kb::one_tag(event, "a");
  if (!a) return carry(std::move(a.error()));
  const bool eval_key = eval_check::rule_of_key(*key).has_value();
  // Eval and playtest keys have their own shapes, so the key can't be used to derive the
  // coordinate. The a tag is then checked by itself for the referee's prefix and a valid address.
  if (eval_key || award_starts_with(*key, "playtest:")) {
    if (eval_key) {
      if (auto r = eval_check::check_key_shape(*key); !r) return carry(std::move(r.error()));
    } else if (auto r = playtest::check_key_shape(*key); !r) {
      return carry(std::move(r.error()));
    }
    if (!award_starts_with(*a, prefix)) return refuse(RC::IdentityMismatch, "a tag");
    if (auto r = valid_address(a->substr(prefix.size())); !r) return carry(std::move(r.error()));
  } else {
    if (!award_starts_with(*key, prefix)) return refuse(RC::IdentityMismatch, "key");
    std::string_view rest = std::string_view(*key).substr(prefix.size());
    // The first colon after the prefix ends the address. With prefix P, address q and a
    // 64-character hex key W, the key Pq:W leaves q in rest, and the a tag must be Pq. A key
    // without a colon is the coordinate itself.
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos) {
      if (!body::is_hex64(rest.substr(colon + 1))) return refuse(RC::Malformed, "key");
      rest = rest.substr(0, colon);
    }
    if (auto r = valid_address(rest); !r) return carry(std::move(r.error()));
    if (*a != prefix + std::string(rest)) return refuse(RC::IdentityMismatch, "a tag");
  }
  auto reason = kb::text(*content, "reason");
  if (!reason) return carry(std::move(reason.error()));
  if (auto r = check_reason(*reason); !r) return carry(std::move(r.error()));
  auto e = kb::one_tag(event, "e");
  if (!e) return carry(std::move(e.error()));
  if (*e != award_pointer->id) return refuse(RC::IdentityMismatch, "e tag");
  // The key is moved here and not earlier because rest is a view into its text.
  return Revocation{std::move(*award_pointer), std::move(*key), std::move(*reason)};
}

// Makes one label event for all awardees of an award that parses. The content is left as Unsigned
// sets it up, since the tags carry the label, the award and the keys.
Result<Unsigned> achievement(const Event& award_event, std::string_view label) {
  auto read = parse_award(award_event);
  if (!read) return carry(std::move(read.error()));
  if (!valid_slug(label)) return refuse(RC::Malformed, "label value");
  // The set drops repeated keys, so an awardee gets one p tag, and it puts the tags in sorted
  // order.
  std::set<std::string, std::less<>> keys;
  for (const Awardee& a : read->awardees) keys.insert(a.pubkey);
  Unsigned out;
  out.kind = label_kind;
  // The l tag repeats the namespace after the label to show which L tag it belongs to.
  out.tags = {kb::tag({"L", label_namespace}), kb::tag({"l", label, label_namespace}), kb::tag({"e", award_event.id})};
  for (const std::string& k : keys) out.tags.push_back(kb::tag({"p", k}));
  return out;
}

}  // namespace nostr::xp
