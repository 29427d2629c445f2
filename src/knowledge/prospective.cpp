// The signed wrapper and its verification, the frozen study, the paired report with
// its trials, the review and the retirement.
#include "knowledge/prospective.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"
#include "nostr/domain/remote_sign.h"
#include "platform/entry_name.h"
#include "platform/hex.h"
#include "platform/record.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "xp_ledger/entry.h"

namespace knowledge::prospective {

namespace record = platform::record;

namespace {

// Used by each record reader below, so all of them refuse unknown members. Because reading is also
// positional, the order of a reader's field list is part of the format: append or move a field
// with that in mind.
constexpr record::Shape prospective_shape(std::string_view name) {
  return {.name = name, .positional = true, .deny_unknown = true};
}

// Cannot fail: any JSON value is kept as it came, null included. Nothing is learned about its
// meaning here; a trial's receipt, for one, is first judged in trial_identity_holds.
Result<platform::json::Box> read_any_value(const Json& value) { return platform::json::Box(value); }

// `text` as exactly `bytes` bytes of hex in either case, lower-cased; none otherwise.
std::optional<std::string> either_case_hex(std::string_view text, std::size_t bytes) {
  // Two digits per byte, so 32 bytes need 64 characters. A prefix, a space or an odd digit fails
  // here.
  if (text.size() != bytes * 2) return std::nullopt;
  std::string out(text);
  for (char& c : out) {
    // Lower-casing comes before the range test, so 'B' becomes 'b' and passes, while 'G' is left
    // alone and is refused by the next line.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

// Stricter than either_case_hex: the lowered copy must equal the input, so "AB" for one byte
// becomes "ab", differs and fails.
bool lower_hex_text(std::string_view text, std::size_t bytes) {
  auto lowered = either_case_hex(text, bytes);
  return lowered && *lowered == text;
}

// An absent text is written as null and not left out, so the member is part of the bytes that get
// signed and digested.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The common source of bytes for signatures and digests. RFC 8785 sorts members by name, so the
// order in which the to_json functions insert them does not affect a digest; names and values do.
Result<std::string> canonical_bytes(const Json& value) {
  auto text = nostr::contracts::json::jcs(value);
  if (!text) return std::unexpected(text.error().display());
  return std::move(*text);
}

}  // namespace

bool valid_digest(std::string_view text) { return study::valid_digest(text); }

// Upper case is refused so that two spellings of one key cannot both pass; frozen_bounds_hold
// relies on this when it compares roles as plain text. The hex test runs first, then the point
// lookup.
bool key(std::string_view text) {
  return lower_hex_text(text, 32) && nostr::domain::remote_sign::hex_pubkey(text).has_value();
}

// 128 bytes pass, 129 do not. Spaces, slashes, colons and non-ASCII bytes match none of the ranges
// and are refused.
bool token(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- canonical form, digests and signatures ----

Result<std::string> canonical(const Json& value) { return canonical_bytes(value); }

// The text becomes a JSON string value and is not parsed as JSON: abc comes out as five bytes,
// with its quotes.
Result<std::string> canonical_string(std::string_view text) { return canonical_bytes(Json(std::string(text))); }

// Covers record, signer and signature, so these are the same bytes that Signed::digest hashes for
// this report.
Result<std::string> canonical(const Signed<Report>& report) { return canonical_bytes(report.to_json()); }

// Written once for all record kinds; a kind needs its own to_json and from_json to be wrapped.
template <class T>
Json Signed<T>::to_json() const {
  Json out = Json::object();
  out["record"] = record.to_json();
  out["signer"] = signer;
  out["signature"] = signature;
  return out;
}

// Checks structure alone. A wrapper that reads well may still carry a bad signature, so verify
// must be called before its record is relied on.
template <class T>
Result<Signed<T>> Signed<T>::from_json(const Json& value) {
  Signed out;
  auto r = record::read(value, prospective_shape("Signed"),
                        {record::required("record", out.record, T::from_json), record::required("signer", out.signer),
                         record::required("signature", out.signature)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Checks the form of signature and signer before building any content, so malformed hex is
// reported ahead of size or signature errors. It says who signed, not whether that signer has the
// right role; the caller must compare the signer with the expected key.
template <class T>
Result<void> Signed<T>::verify() const {
  // Either case is accepted here and lowered for the check. Signed::digest uses the text as
  // written, so the same signature in another case gives another wrapper digest.
  const auto signature_hex = either_case_hex(signature, 64);
  if (!signature_hex) return std::unexpected(std::string("malformed signature"));
  const auto signer_hex = either_case_hex(signer, 32);
  if (!signer_hex || !nostr::domain::remote_sign::hex_pubkey(*signer_hex)) {
    return std::unexpected(std::string("malformed public key"));
  }
  auto content = canonical_bytes(record.to_json());
  if (!content) return std::unexpected(std::move(content.error()));
  // The limit applies to the canonical record without signer and signature; exactly 4,194,304
  // bytes still pass.
  if (content->size() > record_limit) return std::unexpected(std::string("Prospective record exceeds 4 MiB"));
  platform::Sha256 hash;
  // Signers must hash the same three parts in this order: tag, zero byte, canonical record. One
  // tag serves all record kinds, so changing it would invalidate every existing signature.
  hash.update(signing_tag);
  // The explicit length 1 is needed: built from the literal alone, the view would stop at the
  // terminator and be empty, and no separator would be hashed.
  hash.update(std::string_view("\0", 1));
  hash.update(*content);
  const platform::Digest32 message = hash.finish();
  if (!nostr::domain::event::verify_signature(*signer_hex, platform::hex::encode_lower(message), *signature_hex)) {
    return std::unexpected(std::string("Prospective record signature does not verify"));
  }
  return {};
}

// The signature is part of what is hashed, so signing an unchanged record again with a different
// signature changes this digest, and records citing the old one no longer match. The signature is
// not checked here.
template <class T>
Result<std::string> Signed<T>::digest() const {
  auto content = canonical_bytes(to_json());
  if (!content) return std::unexpected(std::move(content.error()));
  return xp_ledger::entry::digest(*content);
}

// The member definitions live in this source file and the header declares these instances extern,
// so a new record kind needs a line in both places or it will not link.
template struct Signed<Frozen>;
template struct Signed<Report>;
template struct Signed<Review>;
template struct Signed<Retirement>;

// ---- the frozen study ----

Json Frozen::to_json() const {
  // Every member written here is under the operator's signature and in the plan digest. Adding,
  // renaming or dropping one changes those bytes, and frozen studies signed earlier stop
  // verifying.
  Json out = Json::object();
  out["v"] = v;
  out["candidate_digest"] = candidate_digest;
  out["candidate_id"] = candidate_id;
  out["candidate_version"] = candidate_version;
  out["author"] = author;
  // The member name is "operator"; the field has a trailing underscore because the bare word is a
  // C++ keyword.
  out["operator"] = operator_;
  out["evaluator"] = evaluator;
  out["configuration_digest"] = configuration_digest;
  out["source_tasks"] = source_tasks;
  out["source_groups"] = source_groups;
  Json list = Json::array();
  for (const auto& c : cases) list.push_back(c.to_json());
  out["cases"] = std::move(list);
  out["committed_at"] = committed_at;
  out["expires_at"] = expires_at;
  out["max_total_usd"] = max_total_usd;
  out["scope"] = scope;
  out["policy_digest"] = policy_digest;
  return out;
}

// All members are required, but their values are not judged: a study with no cases or a wrong
// schema reads without error and is refused later by validate.
Result<Frozen> Frozen::from_json(const Json& value) {
  Frozen out;
  auto r = record::read(
      value, prospective_shape("Frozen"),
      {record::required("v", out.v), record::required("candidate_digest", out.candidate_digest),
       record::required("candidate_id", out.candidate_id), record::required("candidate_version", out.candidate_version),
       record::required("author", out.author), record::required("operator", out.operator_),
       record::required("evaluator", out.evaluator), record::required("configuration_digest", out.configuration_digest),
       record::required("source_tasks", out.source_tasks), record::required("source_groups", out.source_groups),
       record::required("cases", out.cases,
                        [](const Json& v) { return record::list<study::Case>(v, study::Case::from_json); }),
       record::required("committed_at", out.committed_at), record::required("expires_at", out.expires_at),
       record::required("max_total_usd", out.max_total_usd), record::required("scope", out.scope),
       record::required("policy_digest", out.policy_digest)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace {

// Returns a plain bool because the caller reports all of these conditions in one sentence. The
// evaluator must differ from both author and operator, while author and operator may be the same
// key.
bool frozen_bounds_hold(const Frozen& f, const xp_ledger::entry::Entry& entry, std::string_view candidate_text) {
  auto all_tokens = [](const std::vector<std::string>& items) {
    return std::all_of(items.begin(), items.end(), [](const std::string& s) { return token(s); });
  };
  // The digest is taken over the candidate's exact text, so one changed byte fails. Version 0 is
  // refused even if the entry agrees. The finite test keeps an infinite budget out, and the source
  // lists may be empty, though cases must number 2 to 32.
  return f.v == frozen_schema && f.candidate_digest == xp_ledger::entry::digest(candidate_text) &&
         f.candidate_id == entry.id && f.candidate_version != 0 && f.candidate_version == entry.version &&
         entry.status == xp_ledger::entry::Status::Candidate && key(f.author) && key(f.operator_) && key(f.evaluator) &&
         f.evaluator != f.author && f.evaluator != f.operator_ && valid_digest(f.configuration_digest) &&
         f.policy_digest == xp_ledger::entry::digest(policy_text) && f.committed_at < f.expires_at &&
         std::isfinite(f.max_total_usd) && f.max_total_usd > 0 && token(f.scope) && f.cases.size() >= 2 &&
         f.cases.size() <= 32 && f.source_tasks.size() <= 64 && f.source_groups.size() <= 64 &&
         all_tokens(f.source_tasks) && all_tokens(f.source_groups);
}

}  // namespace

// Works in order: parse the entry, check the bounds, check that its sources are declared, then
// check each case against those sources. The operator's signature is not checked here; that is
// Signed::verify.
Result<xp_ledger::entry::Entry> Frozen::validate(std::string_view candidate_text) const {
  auto entry = xp_ledger::entry::Entry::parse(candidate_text);
  if (!entry) return std::unexpected(entry.error().message());
  if (!frozen_bounds_hold(*this, *entry, candidate_text)) {
    return std::unexpected(std::string("Unsupported prospective identity, policy, authority, or bounds"));
  }
  const auto& written_from = entry->provenance.written_from;
  // Names the candidate was built from, each stored both as written and as task_of gives it, so a
  // case that reuses the underlying task is caught under either form.
  std::set<std::string, std::less<>> material;
  for (const auto& s : source_tasks) {
    material.insert(s);
    material.insert(xp_ledger::entry::task_of(s));
  }
  for (const auto& w : written_from) {
    // "reference" marks a kind of source and names no task, so it neither blocks a case nor has to
    // be listed.
    if (w == "reference") continue;
    material.insert(w);
    material.insert(xp_ledger::entry::task_of(w));
  }
  const std::set<std::string, std::less<>> tasks_listed(source_tasks.begin(), source_tasks.end());
  const std::set<std::string, std::less<>> groups_listed(source_groups.begin(), source_groups.end());
  // The entry's own record of its sources is held against the operator's lists by exact name. An
  // entry written from "a" and "reference" needs "a" in source_tasks or source_groups.
  for (const auto& w : written_from) {
    if (w != "reference" && !tasks_listed.contains(w) && !groups_listed.contains(w)) {
      return std::unexpected(std::string("Frozen source lineage omits candidate construction material"));
    }
  }
  std::set<std::string, std::less<>> seen_tasks;
  std::map<std::string, study::Partition, std::less<>> groups;
  bool development = false;
  bool confirmation = false;
  for (const auto& c : cases) {
    // Task and group are each tested against both the material and the source groups, so a source
    // cannot return in the other role. The insert into seen_tasks doubles as the duplicate test: a
    // second case with the same task returns false.
    if (!token(c.task) || platform::entry_name::problem(c.task) || !token(c.group) ||
        !valid_digest(c.workload_digest) || !valid_digest(c.environment_digest) || !seen_tasks.insert(c.task).second ||
        material.contains(c.task) || material.contains(c.group) || groups_listed.contains(c.task) ||
        groups_listed.contains(c.group)) {
      return std::unexpected(std::string("Source leakage, duplicate task, or invalid case pin"));
    }
    // The first case of a group fixes its partition. If g1 first appears under development, more
    // development cases may use it, but a confirmation case in g1 is refused, which keeps the
    // partitions independent.
    auto [known, added] = groups.try_emplace(c.group, c.partition);
    if (!added && known->second != c.partition) {
      return std::unexpected(std::string("Development and confirmation groups overlap"));
    }
    (c.partition == study::Partition::Development ? development : confirmation) = true;
  }
  // The minimum of two cases does not ensure this: two development cases pass the bounds and fail
  // here.
  if (!development || !confirmation) {
    return std::unexpected(std::string("Independent development and confirmation partitions are required"));
  }
  // written_from refers into this entry, so moving it out has to stay the last step.
  return std::move(*entry);
}

// ---- the paired report ----

Json Trial::observation() const {
  // Built from the trial's fields plus the receipt schema. The receipt and receipt_digest are left
  // out, since a receipt cannot contain itself or its own digest.
  Json out = Json::object();
  out["v"] = std::string(receipt_schema);
  out["task"] = task;
  out["arm"] = std::string(study::to_string(arm));
  out["started_at"] = started_at;
  out["finished_at"] = finished_at;
  out["loaded_candidate"] = optional_text(loaded_candidate);
  out["configuration_digest"] = configuration_digest;
  out["workload_digest"] = workload_digest;
  out["environment_digest"] = environment_digest;
  out["passed"] = passed ? Json(*passed) : Json(nullptr);
  out["charged_usd"] = charged_usd ? Json(*charged_usd) : Json(nullptr);
  return out;
}

Json Trial::to_json() const {
  Json out = Json::object();
  out["task"] = task;
  out["arm"] = std::string(study::to_string(arm));
  out["started_at"] = started_at;
  out["finished_at"] = finished_at;
  out["loaded_candidate"] = optional_text(loaded_candidate);
  out["configuration_digest"] = configuration_digest;
  out["workload_digest"] = workload_digest;
  out["environment_digest"] = environment_digest;
  out["receipt_digest"] = receipt_digest;
  // The receipt is written as the evaluator gave it, not rebuilt from observation, so a mismatch
  // survives a round trip and is still found in validation.
  out["receipt"] = receipt.get();
  out["passed"] = passed ? Json(*passed) : Json(nullptr);
  out["charged_usd"] = charged_usd ? Json(*charged_usd) : Json(nullptr);
  return out;
}

// loaded_candidate, passed and charged_usd may be absent. to_json writes them as null, so an
// absent member and a null one lead to the same canonical bytes.
Result<Trial> Trial::from_json(const Json& value) {
  Trial out;
  auto r = record::read(
      value, prospective_shape("Trial"),
      {record::required("task", out.task), record::required("arm", out.arm, study::arm_from_json),
       record::required("started_at", out.started_at), record::required("finished_at", out.finished_at),
       record::optional("loaded_candidate", out.loaded_candidate),
       record::required("configuration_digest", out.configuration_digest),
       record::required("workload_digest", out.workload_digest),
       record::required("environment_digest", out.environment_digest),
       record::required("receipt_digest", out.receipt_digest), record::required("receipt", out.receipt, read_any_value),
       record::optional("passed", out.passed), record::optional("charged_usd", out.charged_usd)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Json Report::to_json() const {
  Json out = Json::object();
  out["v"] = v;
  out["plan_digest"] = plan_digest;
  out["completed_at"] = completed_at;
  Json list = Json::array();
  for (const auto& t : trials) list.push_back(t.to_json());
  out["trials"] = std::move(list);
  Json cost_map = Json::object();
  // An unknown cost stays visible as null, distinct from a cost of zero and from a category that
  // is not listed; validate treats the three differently.
  for (const auto& [name, cost] : costs) cost_map[name] = cost ? Json(*cost) : Json(nullptr);
  out["costs"] = std::move(cost_map);
  out["limitations"] = limitations;
  return out;
}

namespace {

Result<std::map<std::string, std::optional<double>>> read_report_costs(const Json& value) {
  // Called for its error alone; the loop then walks the original value.
  auto object = record::map(value);
  if (!object) return std::unexpected(std::move(object.error()));
  std::map<std::string, std::optional<double>> out;
  for (const auto& [name, item] : value.items()) {
    auto cost = record::Reader<std::optional<double>>::read(item);
    if (!cost) return std::unexpected(std::move(cost.error()));
    // A repeated category is an error, so neither of its two amounts is silently chosen.
    if (!out.emplace(name, *cost).second) return std::unexpected(record::duplicate_field(name));
  }
  return out;
}

}  // namespace

// Reads the shape only. The decision rule is in validate, which needs the signed frozen study to
// compare with.
Result<Report> Report::from_json(const Json& value) {
  Report out;
  auto r = record::read(
      value, prospective_shape("Report"),
      {record::required("v", out.v), record::required("plan_digest", out.plan_digest),
       record::required("completed_at", out.completed_at),
       record::required("trials", out.trials, [](const Json& v) { return record::list<Trial>(v, Trial::from_json); }),
       record::required("costs", out.costs, read_report_costs), record::required("limitations", out.limitations)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace {

constexpr std::string_view changed_identity = "Changed loaded candidate, assignment, receipt, timing, or cost identity";
constexpr std::string_view improvement_failed = "Declared paired improvement rule did not pass in both partitions";

// The identity checks of one trial against its case and the frozen study; the
// digest of the canonical receipt may fail in its own words.
Result<bool> trial_identity_holds(const Trial& t, const study::Case& c, const Frozen& f, std::uint64_t completed_at) {
  // Requires charged_usd to be set, as it is dereferenced below; Report::validate tests that
  // first. False means a mismatch, an error means the receipt has no canonical form. Comparing
  // with observation ties the receipt to the trial's own fields.
  if (!valid_digest(t.receipt_digest) || !nostr::contracts::json::equal(*t.receipt, t.observation())) return false;
  auto receipt_text = canonical_bytes(*t.receipt);
  if (!receipt_text) return std::unexpected(std::move(receipt_text.error()));
  // A subject run must have loaded exactly the frozen candidate. A baseline run must have loaded
  // none, so naming even a different candidate there fails.
  const bool loaded_right = t.arm == study::Arm::Subject ? t.loaded_candidate == f.candidate_digest
                                                         : !t.loaded_candidate.has_value();
  // The digest is over the canonical receipt, so the file's spacing and member order do not
  // matter. Times must follow the commitment: with committed_at 100, a start at 100 fails and 101
  // passes, and a run may finish in the same second it started.
  return xp_ledger::entry::digest(*receipt_text) == t.receipt_digest &&
         t.configuration_digest == f.configuration_digest && t.workload_digest == c.workload_digest &&
         t.environment_digest == c.environment_digest && t.started_at > f.committed_at &&
         t.finished_at >= t.started_at && t.finished_at <= completed_at && loaded_right &&
         std::isfinite(*t.charged_usd) && *t.charged_usd >= 0;
}

}  // namespace

// Expects a frozen study that has already been verified and validated; neither is repeated here,
// and the report's own signature is not checked either. The first failing rule decides the
// message.
Result<void> Report::validate(const Signed<Frozen>& signed_frozen) const {
  const Frozen& frozen = signed_frozen.record;
  auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
  if (v != report_schema) return fail("Changed commitment or incomplete assignment denominator");
  auto frozen_digest = signed_frozen.digest();
  if (!frozen_digest) return std::unexpected(std::move(frozen_digest.error()));
  // The count completes the assignment. Three cases need 6 trials; since each trial must name a
  // frozen case and no task and arm pair may repeat, 6 trials mean every case ran once in each
  // arm. This relies on Frozen::validate having refused duplicate tasks.
  if (plan_digest != *frozen_digest || trials.size() != 2 * frozen.cases.size() || completed_at >= frozen.expires_at) {
    return fail("Changed commitment or incomplete assignment denominator");
  }
  // Reached only for a frozen study without cases, because the sizes matched above.
  if (trials.empty()) return fail(improvement_failed);

  std::set<std::pair<std::string, study::Arm>> pairs;
  std::set<std::string, std::less<>> receipts;
  // Passes per partition (development, confirmation) and arm (subject, baseline).
  std::size_t passes[2][2] = {{0, 0}, {0, 0}};
  double trial_total = 0;
  for (const Trial& t : trials) {
    auto c = std::find_if(frozen.cases.begin(), frozen.cases.end(),
                          [&](const study::Case& item) { return item.task == t.task; });
    if (c == frozen.cases.end()) return fail("Trial is outside the frozen assignment set");
    // These two tests must stay ahead of trial_identity_holds and the sums below, which
    // dereference both values.
    if (!t.charged_usd) return fail("Unknown required trial cost");
    if (!t.passed) return fail("Unknown assigned outcome");
    // A receipt names its task and arm, so distinct trials have distinct receipts; a digest seen
    // twice means one receipt was used for two runs.
    if (!pairs.emplace(t.task, t.arm).second || !receipts.insert(t.receipt_digest).second) {
      return fail(changed_identity);
    }
    auto identity = trial_identity_holds(t, *c, frozen, completed_at);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (!*identity) return fail(changed_identity);
    // One failed subject run ends the validation, whatever the baseline did. After the loop the
    // subject's passes therefore equal the number of cases in each partition.
    if (t.arm == study::Arm::Subject && !*t.passed) {
      return fail("Subject failed an assigned check; report remains inconclusive");
    }
    // The casts need both enums numbered in the order given at passes. Reordering the arms would
    // turn the improvement test below around.
    if (*t.passed) ++passes[static_cast<std::size_t>(c->partition)][static_cast<std::size_t>(t.arm)];
    trial_total += *t.charged_usd;
  }
  // Improvement must be strict in each partition on its own. With two cases, 2 subject passes
  // against 1 baseline pass succeed, while 2 against 2 fail, even if the other partition improved.
  for (const auto& partition : passes) {
    if (partition[0] <= partition[1]) return fail(improvement_failed);
  }
  // These four must be present, with 0 for a category that cost nothing. Other categories are
  // allowed and count toward the total below.
  for (const std::string_view name : {"acquisition_usd", "setup_usd", "checks_usd", "runtime_usd"}) {
    if (!costs.contains(std::string(name))) return fail("Required study cost category is missing");
  }
  double study_total = 0;
  for (const auto& [name, cost] : costs) {
    if (!cost) return fail("Unknown required study cost");
    if (!std::isfinite(*cost) || *cost < 0) return fail("Invalid study cost");
    study_total += *cost;
  }
  // runtime_usd already stands for the trial charges, so trial_total is compared and not added
  // again: costs of 1, 2, 0 and 3.5 total 6.5, and a commitment of 6.5 just passes. The comparison
  // is exact, on doubles summed in trial order. The finite test catches a sum that overflowed.
  if (!std::isfinite(study_total) || study_total > frozen.max_total_usd || *costs.at("runtime_usd") != trial_total) {
    return fail("Complete study charges exceed the commitment or omit trial charges");
  }
  return {};
}

// ---- review and retirement ----

Json Review::to_json() const {
  Json out = Json::object();
  out["v"] = v;
  out["plan_digest"] = plan_digest;
  out["report_digest"] = report_digest;
  out["reviewed_at"] = reviewed_at;
  // The admission is embedded unchanged, so the operator's signature on the review covers it too.
  out["admission"] = admission.get();
  return out;
}

// The admission is accepted as any JSON value, and v is not compared with review_schema here.
Result<Review> Review::from_json(const Json& value) {
  Review out;
  auto r = record::read(
      value, prospective_shape("Review"),
      {record::required("v", out.v), record::required("plan_digest", out.plan_digest),
       record::required("report_digest", out.report_digest), record::required("reviewed_at", out.reviewed_at),
       record::required("admission", out.admission, read_any_value)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Json Retirement::to_json() const {
  Json out = Json::object();
  out["v"] = v;
  // Names the admission by digest and carries no copy of it, so a retirement means nothing without
  // the review it belongs to.
  out["admission_digest"] = admission_digest;
  out["retired_at"] = retired_at;
  out["reason"] = reason;
  return out;
}

// The digest and reason are taken as plain text: an empty reason or a malformed digest is not
// refused at this step.
Result<Retirement> Retirement::from_json(const Json& value) {
  Retirement out;
  auto r = record::read(value, prospective_shape("Retirement"),
                        {record::required("v", out.v), record::required("admission_digest", out.admission_digest),
                         record::required("retired_at", out.retired_at), record::required("reason", out.reason)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace knowledge::prospective
