// Award keys of the evaluation-family rules and their binding to a quest, and the
// eval-check rule: checks of published results, their payees, awards and binding.
#include "nostr/xp/eval_check.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "nostr/xp.h"
#include "platform/json_text.h"

namespace nostr::xp::eval_check {
namespace {

using RC = contracts::error::RefusalCode;

// Splits at each colon and keeps empty pieces, so there is one piece more than there are colons:
// "a::b" gives "a", "" and "b", and an empty text gives one empty piece. A stray colon therefore
// changes the count that `check_key_shape` tests. The pieces are views into `key_text`.
std::vector<std::string_view> eval_key_pieces(std::string_view key_text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto colon = key_text.find(':', start);
    out.push_back(key_text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

bool eval_role_of(std::string_view rule, std::string_view role) {
  const auto known = roles(rule);
  return std::find(known.begin(), known.end(), role) != known.end();
}

bool eval_starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Derives the key from the quest's own fields, so a caller supplies only the role and pubkey. An
// eval-check key carries the season and suite, as in "eval-check:s1:<suite
// id>:evaluator:<pubkey>". An eval-adopt key carries the subject's id and no season, so two quests
// on the same subject derive the same key for the same role and pubkey.
Result<std::string> key(const Quest& quest, std::string_view role, std::string_view pubkey) {
  // Handled ahead of the `eval` test below, as this rule's key is built elsewhere and doesn't use
  // those fields.
  if (quest.acceptance.rule == "sorvane-check") {
    if (role != "provider") return refuse(RC::Malformed, "role or pubkey");
    return sorvane_check::key(quest, pubkey);
  }
  if (!quest.acceptance.eval) return refuse(RC::IdentityMismatch, "the quest's rule isn't eval-check or eval-adopt");
  if (!eval_role_of(quest.acceptance.rule, role) || !contracts::body::is_hex64(pubkey)) {
    return refuse(RC::Malformed, "role or pubkey");
  }
  const EvalAcceptance& eval = *quest.acceptance.eval;
  if (quest.acceptance.rule == "eval-check") {
    if (!eval.suite) return refuse(RC::Malformed, "suite");
    return fmt::format("eval-check:{}:{}:{}:{}", quest.season.id, eval.suite->id, role, pubkey);
  }
  return fmt::format("eval-adopt:{}:{}:{}", eval.subject.id, role, pubkey);
}

// Tests the form alone, with no quest at hand; whether the key belongs to a quest is settled by
// `bind_fields`. The returned parts are views into `key_text` and must not outlive it.
Result<KeyParts> check_key_shape(std::string_view key_text) {
  const auto pieces = eval_key_pieces(key_text);
  const auto bad = [] { return refuse(RC::Malformed, "key"); };
  using contracts::body::is_hex64;
  if (eval_starts_with(key_text, "sorvane-check:")) {
    // The count comes first, so the indexes after it are in range.
    if (pieces.size() != 5 || !valid_slug(pieces[1]) || !is_hex64(pieces[2]) || pieces[3] != "provider" ||
        !is_hex64(pieces[4])) {
      return bad();
    }
    return KeyParts{pieces[3], pieces[4]};
  }
  KeyParts out;
  std::string_view rule;
  // The two rules differ in length: an eval-adopt key has four pieces and an eval-check key five,
  // because only the latter names a season. An eval-adopt text with a fifth piece fits neither
  // branch and is refused.
  if (pieces.size() == 4 && pieces[0] == "eval-adopt" && is_hex64(pieces[1])) {
    rule = "eval-adopt";
    out = KeyParts{pieces[2], pieces[3]};
  } else if (pieces.size() == 5 && pieces[0] == "eval-check" && valid_slug(pieces[1]) && is_hex64(pieces[2])) {
    rule = "eval-check";
    out = KeyParts{pieces[3], pieces[4]};
  } else {
    return bad();
  }
  // Left until the rule is known, since the roles allowed depend on it.
  if (!eval_role_of(rule, out.role) || !is_hex64(out.pubkey)) return bad();
  return out;
}

// Looks at the prefix only, so a result doesn't mean the rest is well formed; `check_key_shape`
// tests that. The colon belongs to the prefix, so "eval-checks:x" gives none.
std::optional<std::string_view> rule_of_key(std::string_view key_text) {
  if (eval_starts_with(key_text, "eval-check:")) return "eval-check";
  if (eval_starts_with(key_text, "eval-adopt:")) return "eval-adopt";
  if (eval_starts_with(key_text, "sorvane-check:")) return "sorvane-check";
  return std::nullopt;
}

// Derives the key afresh and compares it whole, which ties every part of it to the quest and the
// awardee in one step. For an eval-check award that covers season, suite, role and pubkey.
Result<void> bind_fields(const Award& award, const Quest& quest) {
  if (award.awardees.size() != 1) return refuse(RC::Malformed, "awardees");
  auto derived = key(quest, award.awardees[0].role, award.awardees[0].pubkey);
  if (!derived) return carry(std::move(derived.error()));
  if (*derived != award.key) {
    return refuse(RC::IdentityMismatch, "the award's key isn't the one its quest derives for the awardee");
  }
  return {};
}

}  // namespace nostr::xp::eval_check

// ---- checks of published results ----

namespace nostr::xp::eval_check {
namespace {

using RC = contracts::error::RefusalCode;

constexpr std::string_view eval_award_marker = "vq:xp:award:v1";

// The XP a quest pays a role, none when its award table lacks the role.
std::optional<std::uint64_t> eval_role_xp(const Quest& quest, std::string_view role) {
  // An absent role and a role worth 0 stay distinct here: `collapse` treats both as unpaid, while
  // `award_parts` refuses only the absent one.
  const auto found = quest.award.find(role);
  if (found == quest.award.end()) return std::nullopt;
  return found->second;
}

// A role missing from `order` gets the place after the last, for example 3 among three roles, and
// so ranks behind the known ones.
std::size_t eval_role_place(std::span<const std::string_view> order, std::string_view role) {
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), role) - order.begin());
}

// The suite and subject of one side of a completion against the quest's.
Result<void> eval_check_side(const EvalAcceptance& acceptance, const Publication& side, std::string_view label) {
  // `acceptance.suite` is used untested; `eval_check_payees` has refused a quest without it by
  // then.
  if (side.suite != *acceptance.suite) {
    return refuse(RC::IdentityMismatch, fmt::format("{} ran another suite than the quest's", label));
  }
  if (!side.subject || *side.subject != acceptance.subject) {
    return refuse(RC::IdentityMismatch, fmt::format("{} tested another subject than the quest's", label));
  }
  return {};
}

// The two publications a completion rests on: borrowed from the caller's index, or
// read here and kept in `own_*`. Filled in place, so the pointers stay valid.
struct EvalCheckReadings {
  std::optional<Publication> own_result;
  std::optional<Publication> own_check;
  // May point at `own_result` in this same object, so a filled object must not be copied or moved:
  // the copy's pointers would still lead to the first one.
  const Publication* result = nullptr;
  const Publication* check = nullptr;
};

// The reading of `event` from the index, or read now with refusals under `label`.
Result<const Publication*> eval_labelled_publication(const Event& event, std::string_view label,
                                                     const eval_ext::PublicationIndex* parsed,
                                                     std::optional<Publication>& own) {
  // On a hit `own` stays empty, and `check_eval_check` uses that to tell a borrowed reading from
  // one read here.
  if (const Publication* held = eval_ext::indexed_reading(parsed, event)) return held;
  auto read = eval_ext::parse_publication(event);
  if (!read) return std::unexpected(context(label, std::move(read.error())));
  own = std::move(*read);
  return &*own;
}

bool eval_in_window(const Quest& quest, std::uint64_t time) {
  return time >= quest.season.opens_at && time <= quest.season.closes_at;
}

}  // namespace

// Keeps the refusal code and only extends the message: "suite" under the label "the check" becomes
// "the check: suite".
ContractError context(std::string_view label, ContractError error) {
  return ContractError(error.code, fmt::format("{}: {}", label, error.message));
}

// Judges the pair by itself, with no quest: suite, subject and season of the quest are the
// callers' business. Both the eval-check rule and, through `confirmed_check`, the eval-adopt rule
// build on it, so a change here alters who is paid under both.
Result<Credited> credited_check(const Publication& result, const Publication& check, std::span<const Event> requests) {
  // A check without the marker is an empty optional and so differs from the result's id as well.
  if (check.check != std::optional<std::string>(result.id)) {
    return refuse(RC::IdentityMismatch, "the check doesn't cite the result with the check marker");
  }
  auto evaluator = eval_ext::verified_trainer(result, requests);
  if (!evaluator) return std::unexpected(context("the result", std::move(evaluator.error())));
  auto checker = eval_ext::verified_trainer(check, requests);
  if (!checker) return std::unexpected(context("the check", std::move(checker.error())));
  // Compares the verified trainers instead of the pubkeys on the events.
  if (*checker == *evaluator) {
    return refuse(RC::NotAdmitted, "the checker is the result's evaluator: checking your own result earns nothing");
  }
  // Only the checker is barred from having written the suite. An evaluator who wrote it passes,
  // and `collapse` then pays that pubkey for one role.
  if (*checker == result.suite.pubkey) {
    return refuse(RC::NotAdmitted, "the checker wrote the suite: checking results on your own tests earns nothing");
  }
  const eval_ext::Linkage linked = eval_ext::linkage(result, check);
  // Only a missing link refuses. Differing verdicts go through with the linkage recorded, because
  // a check that disputes the result still earns credit.
  if (linked == eval_ext::Linkage::None) {
    return refuse(RC::NotAdmitted, "not a check of this result: another suite, subject, or subject lock");
  }
  if (result.report.verdict == eval_ext::Verdict::Inconclusive) {
    return refuse(RC::NotAdmitted, "an inconclusive result has no verdict to verify");
  }
  if (check.report.verdict == eval_ext::Verdict::Inconclusive) {
    return refuse(RC::NotAdmitted, "an inconclusive check verifies nothing");
  }
  // The check must be strictly newer: for a result at 500, a check at 500 is refused and one at
  // 501 passes.
  if (check.created_at <= result.created_at) {
    return refuse(RC::NotAdmitted, "the check isn't newer than the result it checks");
  }
  return Credited{std::string(*checker), std::string(*evaluator), linked};
}

// The stricter form of `credited_check`: agreement is required too. The eval-adopt rule uses it,
// as a disputed result must not support an adoption.
Result<Confirmation> confirmed_check(const Publication& result, const Publication& check,
                                     std::span<const Event> requests) {
  auto credited = credited_check(result, check, requests);
  if (!credited) return carry(std::move(credited.error()));
  if (credited->linkage == eval_ext::Linkage::VerdictsDiffer) {
    return refuse(RC::NotAdmitted, "the check disputes the result: it earns credit but confirms nothing");
  }
  return Confirmation{std::move(credited->checker), std::move(credited->evaluator)};
}

namespace {

// The payees of one completion, the readings left in `readings`.
Result<std::vector<Payee>> eval_check_payees(const Quest& quest, const Event& result, const Event& check,
                                             std::span<const Event> requests, const eval_ext::PublicationIndex* parsed,
                                             EvalCheckReadings& readings) {
  // `check_eval_check` and `bind_eval_check` share these steps, so an award is bound by the same
  // tests that built it. The tests of rule and suite come before any event is read, because the
  // later steps use those fields untested.
  if (quest.acceptance.rule != "eval-check") return refuse(RC::IdentityMismatch, "the quest's rule isn't eval-check");
  if (!quest.acceptance.eval) return refuse(RC::IdentityMismatch, "the quest's rule isn't eval-check or eval-adopt");
  const EvalAcceptance& acceptance = *quest.acceptance.eval;
  if (!acceptance.suite) return refuse(RC::Malformed, "suite");
  auto read_result = eval_labelled_publication(result, "the result", parsed, readings.own_result);
  if (!read_result) return carry(std::move(read_result.error()));
  readings.result = *read_result;
  auto read_check = eval_labelled_publication(check, "the check", parsed, readings.own_check);
  if (!read_check) return carry(std::move(read_check.error()));
  readings.check = *read_check;
  if (auto r = eval_check_side(acceptance, *readings.result, "the result"); !r) return carry(std::move(r.error()));
  if (auto r = eval_check_side(acceptance, *readings.check, "the check"); !r) return carry(std::move(r.error()));
  auto credited = credited_check(*readings.result, *readings.check, requests);
  if (!credited) return carry(std::move(credited.error()));
  // Result and check must each lie inside the season, ends included. In a season from 100 to 200,
  // a result at 190 with a check at 205 earns nothing for either side.
  if (!eval_in_window(quest, result.created_at)) {
    return refuse(RC::NotAdmitted, fmt::format("the result isn't inside season {}", quest.season.id));
  }
  if (!eval_in_window(quest, check.created_at)) {
    return refuse(RC::NotAdmitted, fmt::format("the check isn't inside season {}", quest.season.id));
  }
  // The strings are moved out of `credited`, which isn't used again. The order here doesn't
  // matter, since `collapse` sorts.
  const Payee payees[] = {{std::move(credited->checker), "checker"},
                          {std::move(credited->evaluator), "evaluator"},
                          {acceptance.suite->pubkey, "suite-author"}};
  return collapse(quest, payees);
}

}  // namespace

Result<CheckCompletion> check_eval_check(const Quest& quest, const Event& result, const Event& check,
                                         std::span<const Event> requests, const eval_ext::PublicationIndex* parsed) {
  EvalCheckReadings readings;
  auto payees = eval_check_payees(quest, result, check, requests, parsed, readings);
  if (!payees) return carry(std::move(payees.error()));
  // A reading made here is moved out, as `readings` ends with this call; one from the index
  // belongs to the caller and is copied so that the index stays intact.
  return CheckCompletion{readings.own_result ? std::move(*readings.own_result) : *readings.result,
                         readings.own_check ? std::move(*readings.own_check) : *readings.check, std::move(*payees)};
}

// Leaves each pubkey one role, the best paid. If K is evaluator for 30 and suite author for 50, K
// is first kept as evaluator, then changed to suite author, and earns 50, not 80. Both rules use
// it, with the roles of the quest's own rule as the order.
std::vector<Payee> collapse(const Quest& quest, std::span<const Payee> payees) {
  const auto order = roles(quest.acceptance.rule);
  std::vector<Payee> kept;
  for (const Payee& payee : payees) {
    const auto found = std::find_if(kept.begin(), kept.end(), [&](const Payee& k) { return k.pubkey == payee.pubkey; });
    if (found == kept.end()) {
      kept.push_back(payee);
      continue;
    }
    const std::uint64_t offered = eval_role_xp(quest, payee.role).value_or(0);
    const std::uint64_t held = eval_role_xp(quest, found->role).value_or(0);
    // On equal XP the role earlier in the rule's order wins, so the outcome doesn't hang on the
    // order of the input.
    if (offered > held ||
        (offered == held && eval_role_place(order, payee.role) < eval_role_place(order, found->role))) {
      found->role = payee.role;
    }
  }
  // Roles that are absent from the award table or worth 0 drop out. This may empty the list, in
  // which case the functions that build awards return an empty list and no refusal.
  std::erase_if(kept, [&](const Payee& p) { return eval_role_xp(quest, p.role).value_or(0) == 0; });
  // Role order first, then pubkey. Each pubkey occurs once by now, so no two entries tie and the
  // order is the same on each run.
  std::sort(kept.begin(), kept.end(), [&](const Payee& a, const Payee& b) {
    const std::size_t pa = eval_role_place(order, a.role);
    const std::size_t pb = eval_role_place(order, b.role);
    return pa != pb ? pa < pb : a.pubkey < b.pubkey;
  });
  return kept;
}

// Builds the award for one payee under either rule. The evidence order is kept in the content and
// in the tags, and the binding functions read it by position, so callers must pass it in the order
// their rule expects.
Result<kb::Unsigned> award_parts(const Event& quest_event, const Quest& quest, const Payee& payee,
                                 std::span<const EvidenceEntry> evidence, std::uint64_t accepted_at) {
  // Also refuses a role or pubkey that doesn't suit the quest's rule, before anything is built.
  auto award_key = key(quest, payee.role, payee.pubkey);
  if (!award_key) return carry(std::move(award_key.error()));
  const auto xp = eval_role_xp(quest, payee.role);
  if (!xp) return refuse(RC::Malformed, "role or pubkey");
  // The same text goes into the content and the "a" tag, so the two agree.
  const std::string coordinate_text = coordinate(quest_event.pubkey, quest.address);
  Value content = award_content(quest_event, coordinate_text, *award_key, accepted_at);
  Value cited = Value::array();
  for (const EvidenceEntry& entry : evidence)
    cited.push_back(pointer_json(entry.event.id, entry.event.pubkey, entry.kind));
  content["evidence"] = std::move(cited);
  content["awardees"] = Value::array({awardee_json(payee.role, payee.pubkey, *xp)});
  kb::Unsigned out;
  out.kind = award_kind;
  // The first "e" tag is the quest and the evidence follows: for eval-check the ids are quest,
  // result, check; for eval-adopt they are quest, release, result, check. Readers of the tags must
  // tell them apart by position.
  out.tags = {kb::tag({"t", eval_award_marker}), kb::tag({"a", coordinate_text}), kb::tag({"e", quest_event.id})};
  for (const EvidenceEntry& entry : evidence) out.tags.push_back(kb::tag({"e", entry.event.id}));
  out.tags.push_back(kb::tag({"p", payee.pubkey}));
  out.content = platform::json::compact(content);
  return out;
}

Result<std::vector<kb::Unsigned>> eval_check_awards(const Event& quest_event, const Event& result, const Event& check,
                                                    std::span<const Event> requests, std::uint64_t accepted_at) {
  auto quest = parse_quest(quest_event);
  if (!quest) return carry(std::move(quest.error()));
  if (auto r = in_season(*quest, accepted_at); !r) return carry(std::move(r.error()));
  // No index is passed, so both events are read here.
  auto completion = check_eval_check(*quest, result, check, requests);
  if (!completion) return carry(std::move(completion.error()));
  // The result needs no such test: `credited_check` has established that it is older than the
  // check.
  if (check.created_at > accepted_at) return refuse(RC::IdentityMismatch, "the check is newer than its acceptance");
  // `bind_eval_check` expects the result at 0 and the check at 1.
  const EvidenceEntry evidence[] = {{result, run_kind}, {check, run_kind}};
  std::vector<kb::Unsigned> out;
  for (const Payee& payee : completion->payees) {
    auto built = award_parts(quest_event, *quest, payee, evidence, accepted_at);
    if (!built) return carry(std::move(built.error()));
    out.push_back(std::move(*built));
  }
  return out;
}

// Role and pubkey must match in the same payee. As `payees` has been through `collapse`, someone
// who is evaluator and suite author but paid as suite author can't bind an award made out to the
// evaluator.
Result<void> paid(std::span<const Awardee> awardees, std::span<const Payee> payees) {
  if (awardees.size() != 1) return refuse(RC::Malformed, "awardees");
  const Awardee& awardee = awardees.front();
  const bool found = std::any_of(payees.begin(), payees.end(),
                                 [&](const Payee& p) { return p.role == awardee.role && p.pubkey == awardee.pubkey; });
  if (!found) {
    return refuse(RC::IdentityMismatch, fmt::format("the rule doesn't pay {} as {}", awardee.pubkey, awardee.role));
  }
  return {};
}

Result<void> bind_eval_check(const Award& award, const Quest& quest, const Event& result, const Event& check,
                             std::span<const Event> requests, const eval_ext::PublicationIndex* parsed) {
  // The count is tested first because entries 0 and 1 are read below.
  if (award.rule != "eval-check" || award.evidence.size() != 2) {
    return refuse(RC::IdentityMismatch, "the award isn't an eval-check award");
  }
  if (award.evidence[0].id != result.id || award.evidence[0].pubkey != result.pubkey ||
      award.evidence[1].id != check.id || award.evidence[1].pubkey != check.pubkey) {
    return refuse(RC::IdentityMismatch, "the award names other events");
  }
  EvalCheckReadings readings;
  // Derives the payees anew from the events instead of taking the award's word; `readings` is
  // needed only as storage for this call.
  auto payees = eval_check_payees(quest, result, check, requests, parsed, readings);
  if (!payees) return carry(std::move(payees.error()));
  if (auto r = paid(award.awardees, *payees); !r) return r;
  if (award.accepted_at < check.created_at)
    return refuse(RC::IdentityMismatch, "the check is newer than its acceptance");
  return {};
}

}  // namespace nostr::xp::eval_check
