// Event pointers, the extension-evaluation profile and the evaluation report body.
#include "nostr/eval_ext.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "nostr/kb.h"
#include "platform/digest.h"

namespace nostr::eval_ext {
namespace {

namespace body = contracts::body;
using contracts::error::RefusalCode;

// The position of `text` in `names` becomes the enum value, so a table must list its names in the
// order the enumerators are declared. The match is exact and case-sensitive: "version" sits at
// index 1 of `identity_names` and gives IdentityStrength::Version, while "Version" gives none.
template <class Enum, std::size_t N>
std::optional<Enum> enum_of_name(const std::array<std::string_view, N>& names, std::string_view text) {
  const auto found = std::find(names.begin(), names.end(), text);
  if (found == names.end()) return std::nullopt;
  return static_cast<Enum>(found - names.begin());
}

// These three tables serve both directions: the parse functions search them and the `to_string`
// functions index them by enumerator with no bounds check. A new enumerator needs its name at the
// same position here, or `to_string` reads the wrong name or runs past the end.
constexpr std::array<std::string_view, 2> case_kind_names{"should-fire", "should-not-fire"};
constexpr std::array<std::string_view, 4> identity_names{"content", "version", "endpoint", "unresolved"};
constexpr std::array<std::string_view, 3> verdict_names{"pass", "fail", "inconclusive"};

// An optional text of 1 to 256 bytes: absent or null gives none, anything else
// that breaks the rule is malformed `message`.
Result<std::optional<std::string>> profile_short_text(const Value& object, std::string_view key,
                                                      std::string_view message) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return refuse(RefusalCode::Malformed, message);
  const std::string& text = it->get_ref<const std::string&>();
  // The size counts bytes, not characters: a text of 100 three-byte characters is 300 bytes and is
  // refused. An empty text is refused too, so "nothing to say" has to be written as null or left
  // out.
  if (text.empty() || text.size() > 256) return refuse(RefusalCode::Malformed, message);
  return std::optional<std::string>(text);
}

// Reads the cases in document order and stops at the first bad one, so a caller gets the whole
// list or a refusal, never part of a list.
Result<std::vector<Case>> profile_cases(const Value& profile) {
  const auto member = profile.find("cases");
  if (member == profile.end()) return refuse(RefusalCode::Malformed, "cases");
  // Because an empty list is refused here, the later rule that the headline total equals the case
  // count also rules out a total of 0.
  if (!member->is_array() || member->empty() || member->size() > 256) {
    return refuse(RefusalCode::Malformed, "meta.ext_eval.cases");
  }
  std::vector<Case> out;
  // The views point at the id strings inside `profile`, which stay put during the loop. Views of
  // the copies in `out` would not do, since the vector can move its elements as it grows.
  std::set<std::string_view> seen;
  for (const Value& element : *member) {
    if (!element.is_object()) return refuse(RefusalCode::Malformed, "case");
    // `r` carries no value, so its error is moved into this function's own result type. The
    // readers that return Result<void> pass `r` on as it is.
    if (auto r = kb::reject(element, {"id", "kind"}); !r) return std::unexpected(std::move(r.error()));
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string()) return refuse(RefusalCode::Malformed, "id");
    const std::string& id_text = id->get_ref<const std::string&>();
    // An id is inserted only after it passes the format test, and `second` is false when it was
    // already there, so one refusal covers both a bad id and a repeated one. Ids compare by exact
    // bytes: "a" and "A" are two cases.
    if (!valid_case_id(id_text) || !seen.insert(id_text).second) {
      return refuse(RefusalCode::Malformed, "meta.ext_eval.cases.id");
    }
    const auto kind = element.find("kind");
    if (kind == element.end() || !kind->is_string()) return refuse(RefusalCode::Malformed, "kind");
    const auto parsed = parse_case_kind(kind->get_ref<const std::string&>());
    // A kind that is text but not a known name is an unsupported feature, unlike a missing or
    // non-text kind, which is malformed.
    if (!parsed) return refuse(RefusalCode::UnsupportedFeature, "case kind");
    out.push_back(Case{id_text, *parsed});
  }
  return out;
}

// `out.cases` must already be filled, because the total is compared with its size. The counts go
// straight into `out`, so a refusal can leave it partly written; `parse_profile` then drops the
// whole profile.
Result<void> profile_headline(const Value& profile, Profile& out) {
  const auto member = profile.find("headline");
  if (member == profile.end() || !member->is_object()) return refuse(RefusalCode::Malformed, "headline");
  const Value& headline = *member;
  if (auto r = kb::reject(headline, {"total", "subject_passed", "baseline_passed"}); !r) return r;
  for (const std::string_view key : {"total", "subject_passed"}) {
    const auto it = headline.find(key);
    // A missing member and one that is not an unsigned integer both end as an empty `count`, so
    // they share one refusal.
    const auto count = it == headline.end() ? std::nullopt : body::unsigned_integer(*it);
    if (!count) return refuse(RefusalCode::Malformed, "headline." + std::string(key));
    (key == "total" ? out.total : out.subject_passed) = *count;
  }
  // The member has to be present even when there is no baseline: null says so, while leaving it
  // out is malformed. Null leaves `baseline_passed` empty, which is different from a baseline that
  // passed 0 cases.
  const auto baseline = headline.find("baseline_passed");
  if (baseline == headline.end()) return refuse(RefusalCode::Malformed, "baseline_passed");
  if (!baseline->is_null()) {
    const auto count = body::unsigned_integer(*baseline);
    if (!count) return refuse(RefusalCode::Malformed, "headline.baseline_passed");
    out.baseline_passed = *count;
  }
  // With 3 cases, a total of 3, 2 passed by the subject and 3 by the baseline is accepted. A total
  // of 4 is refused, and so is a total of 3 with 4 passed by either arm.
  if (out.total != out.cases.size() || out.subject_passed > out.total ||
      (out.baseline_passed && *out.baseline_passed > out.total)) {
    return refuse(RefusalCode::IdentityMismatch, "headline: total is the case count, and no arm passes more");
  }
  return {};
}

// An optional event pointer member: absent or null gives none.
Result<std::optional<EventPointer>> profile_pointer(const Value& object, std::string_view key, std::uint16_t kind) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<EventPointer>();
  // `key` also serves as the name in refusals, so a pointer of the wrong kind under "defaults" is
  // refused as "defaults.kind".
  auto read = event_pointer(*it, kind, key);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<EventPointer>(std::move(*read));
}

// A required artifact reference member: absent is malformed `key`.
Result<ArtifactRef> report_artifact(const Value& object, std::string_view key) {
  auto member = kb::require(object, key);
  if (!member) return std::unexpected(std::move(member.error()));
  // The first star opens the result and the second follows the pointer inside it to the member.
  return body::parse_artifact(**member);
}

// `has_baseline` says whether the report has a baseline arm, so `read_report` has to settle the
// arms before it calls this.
Result<void> report_coverage_block(const Value& report, bool has_baseline) {
  const auto member = report.find("coverage");
  if (member == report.end() || !member->is_object()) return refuse(RefusalCode::Malformed, "coverage");
  if (auto r = kb::reject(*member, {"subject", "baseline"}); !r) return r;
  const auto subject = member->find("subject");
  if (subject == member->end()) return refuse(RefusalCode::Malformed, "subject");
  if (auto r = coverage(*subject, "coverage.subject"); !r) return r;
  const auto baseline = member->find("baseline");
  if (baseline == member->end()) return refuse(RefusalCode::Malformed, "baseline");
  // Equality here means disagreement: null counts with a baseline arm (true == true) and real
  // counts without one (false == false) are both refused. The two remaining combinations go on.
  if (baseline->is_null() == has_baseline) {
    return refuse(RefusalCode::IdentityMismatch, "coverage.baseline follows the baseline arm");
  }
  if (!baseline->is_null()) return coverage(*baseline, "coverage.baseline");
  return {};
}

}  // namespace

// ---- event pointers ----

Value to_json(const EventPointer& pointer) {
  Value out = Value::object();
  out["id"] = pointer.id;
  out["pubkey"] = pointer.pubkey;
  out["kind"] = pointer.kind;
  return out;
}

Result<EventPointer> event_pointer(const Value& value, std::uint16_t kind, std::string_view name) {
  if (!value.is_object()) return std::unexpected(body::malformed(name));
  // Unknown keys are looked for before any member is read, so an object with a stray key and no id
  // is refused for the key.
  for (const auto& [key, member] : value.items()) {
    if (key != "id" && key != "pubkey" && key != "kind") return std::unexpected(body::unsupported(key));
  }
  const auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::unexpected(body::malformed("id"));
  const auto pubkey = value.find("pubkey");
  if (pubkey == value.end() || !pubkey->is_string()) return std::unexpected(body::malformed("pubkey"));
  const std::string kind_name = std::string(name) + ".kind";
  const auto found_kind = value.find("kind");
  const auto number = found_kind == value.end() ? std::nullopt : body::unsigned_integer(*found_kind);
  // The range test has to come before the cast to 16 bits, which would turn 65,536 into 0 and let
  // it pass for another kind. `number` is also empty when the member is missing.
  if (!number || *number > 65'535) return std::unexpected(body::malformed(kind_name));
  EventPointer out{id->get<std::string>(), pubkey->get<std::string>(), static_cast<std::uint16_t>(*number)};
  if (!body::is_hex64(out.id) || !body::is_hex64(out.pubkey)) return std::unexpected(body::malformed(name));
  // The kind is compared last, so a mismatch is reported only for a pointer that is otherwise well
  // formed.
  if (out.kind != kind) return std::unexpected(body::mismatch(kind_name));
  return out;
}

EventPointer pointer_from(const contracts::body::EventRef& ref) { return EventPointer{ref.id, ref.pubkey, ref.kind}; }

// ---- profile ----

std::string_view to_string(CaseKind kind) { return case_kind_names[static_cast<std::size_t>(kind)]; }
std::optional<CaseKind> parse_case_kind(std::string_view text) { return enum_of_name<CaseKind>(case_kind_names, text); }

std::string_view to_string(IdentityStrength strength) { return identity_names[static_cast<std::size_t>(strength)]; }
std::optional<IdentityStrength> parse_identity_strength(std::string_view text) {
  return enum_of_name<IdentityStrength>(identity_names, text);
}

// The empty test must stay ahead of `front()`, which has no defined result on an empty text. The
// leading-dot rule also excludes "." and "..", while "a..b" is accepted.
bool valid_case_id(std::string_view text) {
  if (text.empty() || text.size() > 128 || text.front() == '.' || text == "results" || text == "node_modules") {
    return false;
  }
  // Explicit ranges keep the answer independent of the locale. Bytes of multi-byte UTF-8
  // characters fall outside them, and so do slashes and spaces.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool digest_text(std::string_view text) {
  // Only the success of the parse matters here; the parsed digest is dropped and callers keep the
  // text.
  return platform::digest::Sha256::parse(text, platform::digest::Case::lower, platform::digest::Prefix::required)
      .has_value();
}

Result<Reliance> Reliance::parse(const Value& value) {
  if (!value.is_object()) return refuse(RefusalCode::Malformed, "meta.ext_eval.reliance");
  if (auto r = kb::reject(value, {"door", "host", "selector", "runner", "model", "agent", "graders"}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  Reliance out;
  // The table fixes the order of the checks and so which refusal wins: when both "door" and
  // "runner" are bad, "runner" is reported. A new member has to be added to the key list above as
  // well as to this table.
  const std::pair<std::string_view, std::optional<std::string> Reliance::*> order[] = {
      {"runner", &Reliance::runner},  {"host", &Reliance::host},   {"door", &Reliance::door},
      {"model", &Reliance::model},    {"agent", &Reliance::agent}, {"selector", &Reliance::selector},
      {"graders", &Reliance::graders}};
  for (const auto& [key, field] : order) {
    auto text = profile_short_text(value, key, "meta.ext_eval.reliance." + std::string(key));
    if (!text) return std::unexpected(std::move(text.error()));
    out.*field = std::move(*text);
  }
  return out;
}

// Checks run in a fixed order and the first failure decides. `out` is filled along the way but
// returned only when every check has passed.
Result<Profile> parse_profile(const Value& value) {
  if (!value.is_object()) return refuse(RefusalCode::Malformed, "meta.ext_eval");
  if (auto r = kb::reject(
          value, {"v", "gate", "cases", "headline", "requester", "reliance", "identity", "distribution", "defaults"});
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  const auto v = value.find("v");
  // The type test must come first, because `get_ref` throws when the value is not a string.
  if (v == value.end() || !v->is_string() || v->get_ref<const std::string&>() != "velquarine.ext-eval.v1") {
    return refuse(RefusalCode::UnsupportedVersion, "meta.ext_eval.v");
  }
  Profile out;
  auto gate = kb::text(value, "gate");
  if (!gate) return std::unexpected(std::move(gate.error()));
  if (!digest_text(*gate)) return refuse(RefusalCode::Malformed, "meta.ext_eval.gate");
  out.gate = std::move(*gate);
  auto cases = profile_cases(value);
  if (!cases) return std::unexpected(std::move(cases.error()));
  out.cases = std::move(*cases);
  // This has to follow the assignment of `out.cases`: with the list still empty, a correct total
  // would be refused as a mismatch.
  if (auto r = profile_headline(value, out); !r) return std::unexpected(std::move(r.error()));

  const auto requester = value.find("requester");
  // `profile_pointer` treats an absent member like null, so presence is tested separately here. A
  // profile has to write "requester": null when there is no request to name.
  if (requester == value.end()) return refuse(RefusalCode::Malformed, "requester");
  auto read_requester = profile_pointer(value, "requester", request_kind);
  if (!read_requester) return std::unexpected(std::move(read_requester.error()));
  out.requester = std::move(*read_requester);

  // Absent and null leave `reliance` empty, but an empty object gives a Reliance whose members are
  // all absent. The two compare as different profiles.
  if (const auto reliance = value.find("reliance"); reliance != value.end() && !reliance->is_null()) {
    auto read = Reliance::parse(*reliance);
    if (!read) return std::unexpected(std::move(read.error()));
    out.reliance = std::move(*read);
  }
  if (const auto identity = value.find("identity"); identity != value.end() && !identity->is_null()) {
    if (!identity->is_string()) return refuse(RefusalCode::Malformed, "meta.ext_eval.identity");
    out.identity = parse_identity_strength(identity->get_ref<const std::string&>());
    // An empty `identity` here can only mean an unknown name, since absent and null never enter
    // this block.
    if (!out.identity) return refuse(RefusalCode::UnsupportedFeature, "meta.ext_eval.identity");
  }
  auto distribution = profile_short_text(value, "distribution", "meta.ext_eval.distribution");
  if (!distribution) return std::unexpected(std::move(distribution.error()));
  out.distribution = std::move(*distribution);
  auto defaults = profile_pointer(value, "defaults", release_kind);
  if (!defaults) return std::unexpected(std::move(defaults.error()));
  out.defaults = std::move(*defaults);
  return out;
}

// ---- report ----

std::string_view to_string(Verdict verdict) { return verdict_names[static_cast<std::size_t>(verdict)]; }
std::optional<Verdict> parse_verdict(std::string_view text) { return enum_of_name<Verdict>(verdict_names, text); }

// `name` appears only in the refusal of a value that is not an object. Refusals of the three
// members come from their own readers and do not say which arm they belong to.
Result<Arm> arm(const Value& value, std::string_view name) {
  if (!value.is_object()) return refuse(RefusalCode::Malformed, name);
  if (auto r = kb::reject(value, {"definition", "lock", "configuration"}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  Arm out;
  auto definition = kb::require(value, "definition");
  if (!definition) return std::unexpected(std::move(definition.error()));
  auto read = body::parse_definition(**definition);
  if (!read) return std::unexpected(std::move(read.error()));
  out.definition = std::move(*read);
  auto lock = report_artifact(value, "lock");
  if (!lock) return std::unexpected(std::move(lock.error()));
  out.lock = std::move(*lock);
  auto configuration = report_artifact(value, "configuration");
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  out.configuration = std::move(*configuration);
  return out;
}

// Checks one measurement and keeps nothing of it. `baseline` says whether the report has a
// baseline arm.
Result<void> measurement(const Value& value, bool baseline) {
  if (!value.is_object()) return refuse(RefusalCode::Malformed, "measurement");
  if (auto r = kb::reject(value, {"arm", "metric", "value", "denominator", "unknown_count", "uncertainty", "evidence"});
      !r) {
    return r;
  }
  auto arm_name = kb::text(value, "arm");
  if (!arm_name) return std::unexpected(std::move(arm_name.error()));
  // A comparison needs both arms, so it is refused without a baseline just as "baseline" is. An
  // unknown arm name gets the other refusal below, whether or not there is a baseline.
  if (*arm_name == "baseline" || *arm_name == "comparison") {
    if (!baseline) return refuse(RefusalCode::IdentityMismatch, "measurement: no baseline to measure");
  } else if (*arm_name != "subject") {
    return refuse(RefusalCode::UnsupportedFeature, "measurement.arm");
  }
  auto metric = kb::text(value, "metric");
  if (!metric) return std::unexpected(std::move(metric.error()));
  if (metric->empty() || metric->size() > 128) return refuse(RefusalCode::Malformed, "measurement.metric");
  auto number = kb::require(value, "value");
  if (!number) return std::unexpected(std::move(number.error()));
  // The member is required but may be null. Negative and fractional numbers pass here, unlike the
  // two counts below, which must be unsigned integers.
  if (!(*number)->is_null() && !(*number)->is_number()) {
    return refuse(RefusalCode::Malformed, "measurement.value");
  }
  for (const std::string_view key : {"denominator", "unknown_count"}) {
    const auto it = value.find(key);
    // A missing count is refused under its bare key, a badly typed one under the longer
    // "measurement." name.
    if (it == value.end()) return refuse(RefusalCode::Malformed, key);
    if (!body::unsigned_integer(*it)) return refuse(RefusalCode::Malformed, "measurement." + std::string(key));
  }
  auto uncertainty = kb::require(value, "uncertainty");
  if (!uncertainty) return std::unexpected(std::move(uncertainty.error()));
  if (!(*uncertainty)->is_null()) {
    // The reference is parsed only to test its form, and the result is dropped.
    if (auto r = body::parse_artifact(**uncertainty); !r) return std::unexpected(std::move(r.error()));
  }
  auto evidence = kb::require(value, "evidence");
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  if (!(*evidence)->is_array()) return refuse(RefusalCode::Malformed, "measurement.evidence");
  return {};
}

// Both arms go through this check, and `path` is put in front of the member name so that a refusal
// tells them apart, as in "coverage.baseline.failed".
Result<void> coverage(const Value& value, std::string_view path) {
  if (!value.is_object()) return refuse(RefusalCode::Malformed, path);
  // The order matters: the sum below picks counts by index, with "attempted" at 1 and the five
  // outcomes "completed" to "unknown" at 2 to 6. Moving a name would change what is added up.
  constexpr std::array<std::string_view, 8> keys{"planned", "attempted", "completed", "refused",
                                                 "failed",  "cancelled", "unknown",   "excluded"};
  if (auto r = kb::reject(value, std::span<const std::string_view>(keys)); !r) return r;
  // For example, 10 attempted with 6 completed, 1 refused, 2 failed, 1 cancelled and 0 unknown
  // passes; with 3 failed the sum is 11 and it is refused. "planned" and "excluded" must be
  // unsigned integers but take no part in the sum.
  std::array<std::uint64_t, 8> counts{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto it = value.find(keys[i]);
    const auto count = it == value.end() ? std::nullopt : body::unsigned_integer(*it);
    if (!count) return refuse(RefusalCode::Malformed, std::string(path) + "." + std::string(keys[i]));
    counts[i] = *count;
  }
  // Each count is at most 2^53 - 1, so the sum of five cannot overflow.
  if (counts[2] + counts[3] + counts[4] + counts[5] + counts[6] != counts[1]) {
    return refuse(RefusalCode::IdentityMismatch, std::string(path) + ": the five outcome counts sum to attempted");
  }
  return {};
}

Result<Report> parse_report(std::string_view text) {
  // The size is tested before parsing, so an oversized text costs no parse. Exactly
  // `max_report_bytes` is still accepted.
  if (text.size() > max_report_bytes) return refuse(RefusalCode::LimitExceeded, "report");
  auto value = contracts::json::parse_strict_bounded(text, contracts::json::default_ceiling);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_report(*value);
}

// Members are read in an order the rules depend on: the baseline arm is settled before coverage,
// measurements, verdict and profile, which all have to agree with its presence.
Result<Report> read_report(const Value& value) {
  if (!value.is_object()) return refuse(RefusalCode::Malformed, "report");
  if (auto r = kb::reject(
          value, {"v", "requires", "suite", "partition", "runs", "limitations", "subject", "baseline", "evaluator",
                  "started_at", "ended_at", "coverage", "measurements", "verdict", "meta"});
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  const auto v = value.find("v");
  if (v == value.end() || !v->is_string() || v->get_ref<const std::string&>() != report_schema) {
    return refuse(RefusalCode::UnsupportedVersion, "report.v");
  }
  if (auto r = kb::requires_empty(value); !r) return std::unexpected(std::move(r.error()));

  Report out;
  auto suite = report_artifact(value, "suite");
  if (!suite) return std::unexpected(std::move(suite.error()));
  // Comparing with a filled optional also refuses a suite reference that has no schema at all, not
  // just one with another schema.
  if (suite->schema != std::optional<std::string>(suite_schema)) {
    return refuse(RefusalCode::IdentityMismatch, "report.suite: schema");
  }
  // The kind is tested only when the reference carries an event; a suite without one passes this
  // point.
  if (suite->event && suite->event->kind != release_kind) {
    return refuse(RefusalCode::IdentityMismatch, "report.suite.event: a NIP-EXT release");
  }
  out.suite = std::move(*suite);
  for (const std::string_view key : {"partition", "runs", "limitations"}) {
    if (auto r = report_artifact(value, key); !r) return std::unexpected(std::move(r.error()));
  }

  auto subject_member = kb::require(value, "subject");
  if (!subject_member) return std::unexpected(std::move(subject_member.error()));
  auto subject = arm(**subject_member, "subject");
  if (!subject) return std::unexpected(std::move(subject.error()));
  // A definition without an event is accepted. When there is one, its kind must be one of these
  // three.
  if (const auto& event = subject->definition.event;
      event && event->kind != release_kind && event->kind != service_head_kind && event->kind != program_head_kind) {
    return refuse(RefusalCode::IdentityMismatch,
                  "subject.definition.event: a NIP-EXT release, a NIP-CAP decision-service head, or a NIP-PRG "
                  "program head");
  }
  out.subject = std::move(*subject);
  auto baseline_member = kb::require(value, "baseline");
  if (!baseline_member) return std::unexpected(std::move(baseline_member.error()));
  // The member is required, and null states that there is no baseline. From here on
  // `out.baseline.has_value()` is what the later checks are measured against.
  if (!(*baseline_member)->is_null()) {
    auto baseline = arm(**baseline_member, "baseline");
    if (!baseline) return std::unexpected(std::move(baseline.error()));
    out.baseline = std::move(*baseline);
  }

  auto evaluator = kb::text(value, "evaluator");
  if (!evaluator) return std::unexpected(std::move(evaluator.error()));
  if (!body::is_hex64(*evaluator)) return refuse(RefusalCode::Malformed, "evaluator");
  out.evaluator = std::move(*evaluator);
  auto started = kb::number(value, "started_at");
  if (!started) return std::unexpected(std::move(started.error()));
  auto ended = kb::number(value, "ended_at");
  if (!ended) return std::unexpected(std::move(ended.error()));
  // Equal times pass, so a run may start and end at the same timestamp.
  if (*started > *ended) return refuse(RefusalCode::Malformed, "started_at is after ended_at");
  out.started_at = *started;
  out.ended_at = *ended;

  if (auto r = report_coverage_block(value, out.baseline.has_value()); !r) return std::unexpected(std::move(r.error()));
  const auto measurements = value.find("measurements");
  if (measurements == value.end() || !measurements->is_array()) {
    return refuse(RefusalCode::Malformed, "measurements");
  }
  // The bound is tested before the loop, so an oversized list is refused without reading its
  // elements. An empty list passes.
  if (measurements->size() > 1024) return refuse(RefusalCode::LimitExceeded, "measurements");
  for (const Value& element : *measurements) {
    if (auto r = measurement(element, out.baseline.has_value()); !r) return std::unexpected(std::move(r.error()));
  }

  auto verdict_text = kb::text(value, "verdict");
  if (!verdict_text) return std::unexpected(std::move(verdict_text.error()));
  const auto verdict = parse_verdict(*verdict_text);
  if (!verdict) return refuse(RefusalCode::UnsupportedFeature, "verdict");
  // An unknown verdict has already been refused as unsupported, so this sees only known ones.
  // Without a baseline, "pass" and "fail" are both refused.
  if (!out.baseline && *verdict != Verdict::Inconclusive) {
    return refuse(RefusalCode::IdentityMismatch,
                  "a report without a baseline can't claim a change: its verdict is inconclusive");
  }
  out.verdict = *verdict;

  const auto meta = value.find("meta");
  if (meta == value.end() || !meta->is_object()) return refuse(RefusalCode::Malformed, "meta");
  // Only "ext_eval" is looked up, and `meta` has no key check, so it may hold other members.
  const auto ext_eval = meta->find("ext_eval");
  if (ext_eval == meta->end()) return refuse(RefusalCode::Malformed, "meta.ext_eval");
  auto profile = parse_profile(*ext_eval);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // `parse_profile` sees the profile alone and can't know about the arms, so the two are compared
  // here. A count of 0 is still a value: it needs a baseline arm, and a report without one needs
  // null.
  if (profile->baseline_passed.has_value() != out.baseline.has_value()) {
    return refuse(RefusalCode::IdentityMismatch, "headline.baseline_passed follows the baseline arm");
  }
  out.profile = std::move(*profile);
  return out;
}

}  // namespace nostr::eval_ext
