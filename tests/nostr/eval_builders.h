/*
 * Builds signed events from the bottom up: small JSON helpers feed a report, the report is
 * serialized and hashed into the tags and content of a publication, and sign turns those into an
 * event. Events refer to earlier ones by id, so a release has to exist before a report on it, and
 * a result before its check. ReportSpec and Publishing hold plain pointers to such events, which
 * the caller keeps alive while building. World supplies the releases and default times in a
 * workable order. The report builders don't validate their input, so they can also make events
 * that should be refused.
 */
#pragma once
// Builders of extension-evaluation events for the tests and the benchmarks: keys
// for every part a person plays, trainer profiles and links, extension releases
// with their manifests, report bodies, signed evaluation publications (self-run
// and hosted, with the request inline or apart), admission documents, and a small
// world in which a result on a tool can be checked and validated on a second suite.
// No test framework here: the benchmarks and fuzz seeds use it too.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "nostr/eval_ext.h"
#include "nostr/xp.h"
#include "nostr/xp/trainer.h"
#include "own_contracts.h"
#include "platform/json_text.h"

namespace eval_test {

using own_test::Event;
using own_test::Json;
using own_test::Tag;

// A valid secret key for each small number.
inline std::string secret(unsigned n) {
  // Room for 64 hex digits and the terminating zero. The number is padded on the left, so
  // secret(1) is 61 zeros followed by 101. Adding 0x100 keeps the key from being zero, which is no
  // valid secret key, as long as n is small enough for the sum not to wrap.
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n + 0x100);
  return text;
}

// One key for each part, so that by default nobody plays two. A test of self-checking or of one
// person in two roles reuses a key on purpose.
inline const std::string kToolAuthor = secret(1);
inline const std::string kSuiteAuthor = secret(2);
inline const std::string kSuiteAuthor2 = secret(3);
inline const std::string kEvaluator = secret(4);
inline const std::string kValidator = secret(5);
inline const std::string kRequester = secret(6);
inline const std::string kRunner = secret(7);
inline const std::string kRoot = secret(8);
// Numbered from 11, clear of the keys above: a checker sharing a key with the evaluator or suite
// author would be refused for that.
inline const std::vector<std::string> kCheckers{secret(11), secret(12), secret(13), secret(14)};

// Mind which kind of key a function wants: World's methods and the event builders sign with
// secrets, while ReportSpec::evaluator, the keys of a profile and the issuer of an admission are
// public keys.
inline std::string pub(const std::string& secret_hex) { return own_test::pubkey_of(secret_hex); }

// The content is serialized once, here, and that text is what gets signed. A test that alters tags
// or content must do so before this call, or the id and signature no longer fit.
inline Event sign(const std::string& secret_hex, std::uint16_t kind, std::vector<Tag> tags, const Json& content,
                  std::uint64_t at) {
  return own_test::sign(secret_hex, kind, std::move(tags), platform::json::compact(content), at);
}

// Describes bytes by digest and length without carrying them, so whoever checks the artifact needs
// the bytes from elsewhere. Without a schema the member is left out, not set to null.
inline Json artifact(std::string_view bytes, std::string_view media_type = "application/json",
                     std::optional<std::string_view> schema = {}) {
  Json out = {
      {"digest", nostr::contracts::json::digest_bytes(bytes)}, {"size", bytes.size()}, {"media_type", media_type}};
  if (schema) out["schema"] = *schema;
  return out;
}

// The same three members as pointer below, listed with the kind first. Releases are referred to in
// this form, the request of a hosted run in the other.
inline Json event_ref(const Event& event) { return {{"kind", event.kind}, {"id", event.id}, {"pubkey", event.pubkey}}; }
inline Json pointer(const Event& event) { return {{"id", event.id}, {"pubkey", event.pubkey}, {"kind", event.kind}}; }

// ---- trainers ----

// A trainer's profile listing `keys`.
inline Event profile_event(const std::string& trainer_secret, const std::vector<std::string>& keys,
                           std::uint64_t at = 900) {
  // The keys appear both as tags and in the content. Both come from the same list, so they agree,
  // and a duplicate in it shows up in both.
  std::vector<Tag> tags{Tag{"t", "vq:xp:profile:v1"}};
  for (const std::string& key : keys) tags.push_back(Tag{"p", key});
  const Json content = {{"v", 1}, {"requires", Json::array()}, {"type", "profile"}, {"keys", keys}, {"shown", true}};
  return sign(trainer_secret, 13193, std::move(tags), content, at);
}

// A key's link to `trainer` (a public key), or its withdrawal.
inline Event link_event(const std::string& key_secret, const std::optional<std::string>& trainer,
                        std::uint64_t at = 900) {
  // The linked key is derived from the secret that signs, so a link speaks for its own signer.
  // With no trainer given, the same call makes the withdrawal.
  return own_test::sign(key_secret, *nostr::xp::trainer::link(pub(key_secret), trainer), at);
}

// ---- releases ----

struct Released {
  // The event pins the manifest only by digest and size, so the bytes are kept beside it for tests
  // that need to show what was pinned.
  Event event;
  std::string manifest;  // its canonical bytes
};

// The receipts go under provenance as given, for instance a list of receipt_json values.
// Components and files stay empty, so a manifest differs by its package, version, dependencies and
// receipts alone.
inline Json manifest_json(const std::string& package, const std::string& version,
                          const std::vector<std::string>& dependencies, const Json& receipts) {
  return {{"v", "velquarine.package.v1"},
          {"requires", Json::array()},
          {"package", package},
          {"version", version},
          {"license", "CC0-1.0"},
          {"provenance", {{"source", "local"}, {"receipts", receipts}, {"unknowns", Json::array()}}},
          {"components", Json::array()},
          {"files", Json::array()},
          {"dependencies", dependencies}};
}

// A release of `secret`'s package `slug` pinning `manifest` bytes.
inline Event release_event(const std::string& secret_hex, const std::string& package, const std::string& manifest,
                           std::uint64_t at, const std::string& version = "1") {
  // Package, version and manifest are taken as given and not compared with each other or with the
  // signing key. A test can thus pin bytes that don't match the release, or name another person's
  // package.
  const Json content = {{"v", 1},
                        {"requires", Json::array()},
                        {"type", "release"},
                        {"package", package},
                        {"version", version},
                        {"manifest", artifact(manifest, "application/json", "velquarine.package.v1")}};
  return sign(secret_hex, 3184, {Tag{"t", "vq:ext:release:v1"}}, content, at);
}

inline Released release(const std::string& secret_hex, const std::string& slug, std::uint64_t at,
                        const std::vector<std::string>& dependencies = {}, const Json& receipts = Json::array(),
                        const std::string& version = "1") {
  const std::string package = pub(secret_hex) + ":" + slug;
  // The canonical form gives equal manifests equal bytes, and so equal digests. The same package
  // and version go into the manifest and the event, which keeps the two in agreement.
  const std::string manifest = *nostr::contracts::json::jcs(manifest_json(package, version, dependencies, receipts));
  return {release_event(secret_hex, package, manifest, at, version), manifest};
}

// ---- reports ----

struct ReportSpec {
  // Must be set before report_json, which dereferences it. Unlike the subject, a report has no
  // form without a suite release.
  const Event* suite = nullptr;    // the suite's release
  const Event* subject = nullptr;  // the tool's release; null: a definition without an event
  std::string evaluator;           // public key
  std::string verdict = "pass";
  std::string lock = "lock-1";
  // JSON null marks a self-run report. A hosted one holds the pointer of its request, and the
  // publication must then be given the same request for its tags.
  Json requester = nullptr;  // a pointer to the request of a hosted run
  // An empty optional leaves the member out of the profile, while any text is written as it
  // stands, so both absent and unusual values can be made.
  std::optional<std::string> identity = "content";
  std::optional<std::string> distribution;
  std::string definition = "finder";  // the subject definition's name
};

// Document and lock are hashed as plain text, so changing "lock-1" to "lock-2" gives another lock
// digest and leaves the definition as it was. A null event drops the reference from the
// definition.
inline Json arm_json(const std::string& id, const std::string& document, const Event* event, const std::string& lock) {
  Json definition = {{"id", id}, {"artifact", artifact(document, "text/markdown")}};
  if (event != nullptr) definition["event"] = event_ref(*event);
  return {{"definition", definition}, {"lock", artifact(lock)}, {"configuration", artifact("config")}};
}

// The outcomes add up to the plan: 2 completed and none in the other groups make the 2 planned.
// Both arms of a report use these counts.
inline Json coverage_json() {
  return {{"planned", 2}, {"attempted", 2}, {"completed", 2}, {"refused", 0},
          {"failed", 0},  {"cancelled", 0}, {"unknown", 0},   {"excluded", 0}};
}

// The numbers agree across the report: two cases, a headline total of 2, and 2 passed by the
// subject, which is the pass_rate of 1.0 over a denominator of 2. They are fixed and don't follow
// spec.verdict, so a "fail" report carries them too.
inline Json profile_json(const ReportSpec& spec) {
  Json profile = {
      {"v", "velquarine.ext-eval.v1"},
      {"gate", nostr::contracts::json::digest_bytes("gate")},
      {"cases", Json::array({{{"id", "c1"}, {"kind", "should-fire"}}, {{"id", "c2"}, {"kind", "should-not-fire"}}})},
      {"headline", {{"total", 2}, {"subject_passed", 2}, {"baseline_passed", 1}}},
      {"requester", spec.requester}};
  if (spec.identity) profile["identity"] = *spec.identity;
  if (spec.distribution) profile["distribution"] = *spec.distribution;
  return profile;
}

inline Json report_json(const ReportSpec& spec) {
  // The release's id is part of the hashed text, so reports on one suite share a suite digest and
  // reports on two suites differ.
  Json suite = artifact("suite of " + spec.suite->id, "application/json", "velquarine.eval-suite.v1");
  suite["event"] = event_ref(*spec.suite);
  // Without a release the tool author's key stands in, so the definition's id still reads as that
  // key followed by ":tools/finder". Such a report differs from one on the world's tool only by
  // the missing event.
  const std::string author = spec.subject != nullptr ? spec.subject->pubkey : pub(kToolAuthor);
  return {{"v", "velquarine.eval-report.v1"},
          {"requires", Json::array()},
          {"suite", suite},
          {"partition", artifact("partition")},
          {"runs", artifact("runs")},
          {"limitations", artifact("limitations")},
          {"subject", arm_json(author + ":tools/" + spec.definition, "# " + spec.definition, spec.subject, spec.lock)},
          {"baseline", arm_json(author + ":tools/none", "# none", nullptr, "lock-0")},
          {"evaluator", spec.evaluator},
          {"started_at", 100},
          {"ended_at", 200},
          {"coverage", {{"subject", coverage_json()}, {"baseline", coverage_json()}}},
          {"measurements", Json::array({{{"arm", "subject"},
                                         {"metric", "pass_rate"},
                                         {"value", 1.0},
                                         {"denominator", 2},
                                         {"unknown_count", 0},
                                         {"uncertainty", nullptr},
                                         {"evidence", Json::array()}}})},
          {"verdict", spec.verdict},
          {"meta", {{"ext_eval", profile_json(spec)}}}};
}

// ---- publications ----

// What a publication carries; the tags and content follow from it unless changed.
struct Publishing {
  Json report;
  std::string citation_marker;  // "check", "validates", "transfer" or empty
  std::string cited;
  // Not owned, and read only while the publication is being built. Setting inline_request without
  // it has no effect.
  const Event* request = nullptr;  // a hosted run's request
  bool inline_request = false;

  // Not explicit, so publish can be called with a braced list such as {report, "check", id}. With
  // the report alone the publication cites nothing and is self-run.
  Publishing(Json report_body, std::string marker = {}, std::string cited_id = {},
             const Event* hosted_request = nullptr, bool carried_inline = false)
      : report(std::move(report_body)),
        citation_marker(std::move(marker)),
        cited(std::move(cited_id)),
        request(hosted_request),
        inline_request(carried_inline) {}
};

// Tags and content before signing, so a test can change either one and sign the outcome itself.
struct Parts {
  std::vector<Tag> tags;
  Json content;
};

inline Parts publication_parts(const Publishing& p) {
  // Serialized once and used for the digest tag, the report artifact and the embedded text.
  // Serializing again after a change would leave those three in disagreement.
  const std::string text = platform::json::compact(p.report);
  // Reports broken on purpose may lack the parts the tags follow.
  const Json suite_event = p.report.value(Json::json_pointer("/suite/event/id"), Json());
  // A missing definition becomes null: no subject tag is made, and the content's subject is null
  // as well.
  const Json definition = p.report.value(Json::json_pointer("/subject/definition"), Json());
  Parts out;
  // The digest tag drops the first seven characters of the digest text, its prefix, while the
  // report artifact in the content keeps the full form.
  out.tags = {Tag{"t", "vq:eval:v1"}, Tag{"t", "vq:ext-eval:v1"},
              Tag{"x", nostr::contracts::json::digest_bytes(text).substr(7)}};
  // In these tags the fourth element is the marker that tells the citations apart. The third, the
  // place for a relay address, stays empty so that the marker keeps its position.
  if (suite_event.is_string()) out.tags.push_back(Tag{"e", suite_event.get<std::string>(), "", "suite"});
  if (definition.is_object() && definition.contains("event"))
    out.tags.push_back(Tag{"e", definition["event"]["id"].get<std::string>(), "", "subject"});
  if (!p.citation_marker.empty()) out.tags.push_back(Tag{"e", p.cited, "", p.citation_marker});
  if (p.request != nullptr) {
    out.tags.push_back(Tag{"e", p.request->id, "", "request"});
    out.tags.push_back(Tag{"p", p.request->pubkey});
  }
  // The report travels as a string, not as nested JSON, so parsing and rewriting the content can't
  // disturb the bytes the digest was taken over.
  Json meta = {{"ext_eval_report", text}};
  // Inline, the whole signed request rides in the content. Otherwise only the tags name it, and a
  // reader has to be handed the event separately.
  if (p.request != nullptr && p.inline_request) meta["ext_eval_request"] = p.request->to_json();
  out.content = {{"v", "velquarine.eval-publication.v1"},
                 {"requires", Json::array()},
                 {"report", artifact(text, "application/json", "velquarine.eval-report.v1")},
                 {"subject", definition},
                 {"supersedes", Json::array()},
                 {"meta", meta}};
  return out;
}

inline Event publish(const std::string& secret_hex, const Publishing& p, std::uint64_t at) {
  Parts parts = publication_parts(p);
  return sign(secret_hex, 3189, parts.tags, parts.content, at);
}

// A request of a hosted run sent to `runner`.
inline Event request_event(const std::string& requester_secret, const std::string& runner_pub,
                           std::uint64_t at = 1050) {
  // The tag names the runner asked to do the work. The default time of 1050 comes before the 1100
  // at which results are published by default.
  return sign(requester_secret, 25920, {Tag{"p", runner_pub}}, Json{{"ask", "run the suite"}}, at);
}

// ---- the world of one tool under evaluation ----

struct World {
  // The releases come at 800, 850 and 950, ahead of the default times of 1100 for a result, 1200
  // for a check and 1300 for a validation. A test that moves one event has to keep this order
  // unless the order is what it tests.
  Released tool = release(kToolAuthor, "finder", 800);
  Released suite = release(kSuiteAuthor, "suite-a", 850);
  Released suite2 = release(kSuiteAuthor2, "suite-b", 950);

  ReportSpec spec(const std::string& evaluator_secret, const std::string& verdict = "pass") const {
    ReportSpec s;
    // Points into this World, so the spec is good only while the World lives and stays in place.
    s.suite = &suite.event;
    s.subject = &tool.event;
    s.evaluator = pub(evaluator_secret);
    s.verdict = verdict;
    return s;
  }
  // A self-run result of `evaluator` on the first suite.
  Event result(const std::string& evaluator_secret = kEvaluator, std::uint64_t at = 1100,
               const std::string& verdict = "pass") const {
    // The same secret signs the event and gives the report's evaluator, as a self-run result
    // needs.
    return publish(evaluator_secret, {report_json(spec(evaluator_secret, verdict))}, at);
  }
  // A check of `cited` by `checker`.
  Event check(const Event& cited, const std::string& checker, std::uint64_t at = 1200,
              const std::string& verdict = "pass") const {
    // The check is a full report of its own on the first suite, whatever suite the cited result
    // ran. Citing a result on the second suite therefore gives a pair that disagrees.
    return publish(checker, {report_json(spec(checker, verdict)), "check", cited.id}, at);
  }
  // A validation of `cited` on the second suite.
  Event validation(const Event& cited, const std::string& validator = kValidator, std::uint64_t at = 1300,
                   const std::string& verdict = "pass") const {
    ReportSpec s = spec(validator, verdict);
    // The suite is swapped before the report is built, since both its suite digest and its event
    // reference come from this pointer. The subject stays the world's tool.
    s.suite = &suite2.event;
    return publish(validator, {report_json(s), "validates", cited.id}, at);
  }
};

// ---- admissions ----

// The "report" member of a publication's content.
inline Json report_member(const Event& publication) { return own_test::parse(publication.content)["report"]; }

// Reports and validations are listed by their artifact descriptions, not as whole events. The two
// lists can't both be empty, because the subject is copied from the first report or, failing that,
// the first validation.
inline Json admission_json(const Event& subject_release, const std::vector<Event>& reports,
                           const std::vector<Event>& validation, const std::string& decision = "admit",
                           std::uint64_t expires_at = 5000, const std::string& issuer = pub(kRoot)) {
  Json definition = own_test::parse(reports.empty() ? validation.front().content : reports.front().content)["subject"];
  // Replaces whatever release the reports tested, so an admission can be made for one release on
  // the strength of reports about another.
  definition["event"] = event_ref(subject_release);
  Json report_list = Json::array();
  for (const Event& e : reports) report_list.push_back(report_member(e));
  Json validation_list = Json::array();
  for (const Event& e : validation) validation_list.push_back(report_member(e));
  return {{"v", "velquarine.eval-admission.v1"},
          {"requires", Json::array()},
          {"subject", definition},
          {"reports", report_list},
          {"validation", validation_list},
          {"policy", {{"id", issuer + ":quorb-defaults/policy"}, {"artifact", artifact("policy", "text/markdown")}}},
          {"scope", artifact("scope")},
          {"decision", decision},
          {"issuer", issuer},
          {"expires_at", expires_at}};
}

// The bytes to hash and hand around for an admission: equal values give equal text. The value must
// be one that has a canonical form, as the outcome is dereferenced unchecked.
inline std::string canonical(const Json& value) { return *nostr::contracts::json::jcs(value); }

// Expects the admission's text exactly as it will be presented, normally the output of canonical,
// since the digest covers those bytes. The receipt goes into the receipts list of release.
inline Json receipt_json(const std::string& admission) {
  return artifact(admission, "application/json", "velquarine.eval-admission.v1");
}

}  // namespace eval_test
