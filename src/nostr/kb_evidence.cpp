// Knowledge evidence report events (kind 3189): the report travels inside the event,
// pinned by its digest and bound to its evaluator and to an entry event.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "nostr/kb.h"
#include "platform/digest.h"
#include "platform/json_box.h"
#include "platform/json_text.h"

namespace nostr::kb {
namespace {

using contracts::error::RefusalCode;
namespace body = contracts::body;

// The report's "subject"."definition", when the report and its subject are objects.
const Value* report_definition(const Value& report) {
  // Each missing level gives null, which lets callers answer with a single refusal. The result
  // points into the report, which must outlive it.
  if (!report.is_object()) return nullptr;
  const auto subject = report.find("subject");
  if (subject == report.end() || !subject->is_object()) return nullptr;
  const auto definition = subject->find("definition");
  return definition == subject->end() ? nullptr : &*definition;
}

}  // namespace

// The caller must see to two things that parse_evidence demands and this does not test: the
// report's "evaluator" is the key that will sign, and the subject's event is of kind 3190 and
// listed in the entries.
Result<Unsigned> evidence(std::string_view report, std::span<const std::string> entries) {
  auto value = contracts::json::parse_strict_bounded(report, content_ceiling);
  if (!value) return std::unexpected(std::move(value.error()));
  // Points into value, which must stay unmoved until the definition is copied into "subject"
  // below.
  const Value* definition = report_definition(*value);
  if (definition == nullptr) return std::unexpected(malformed("report.subject.definition"));
  if (auto r = body::parse_definition(*definition); !r) return std::unexpected(std::move(r.error()));
  if (entries.empty()) return std::unexpected(malformed("entries"));

  // Taken over the exact text given, not over JSON written out again, since a change in spacing or
  // member order would give another digest.
  const auto digest = platform::digest::Sha256::of(report);
  Unsigned out;
  out.kind = evidence_kind;
  out.tags = {tag({"t", eval_marker}), tag({"x", digest.hex()})};
  for (const std::string& id : entries) out.tags.push_back(tag({"e", id}));

  Value artifact = Value::object();
  // The artifact carries the digest with its prefix and the x tag the bare hex digits;
  // parse_evidence strips the prefix before comparing the two.
  artifact["digest"] = digest.prefixed();
  artifact["size"] = static_cast<std::uint64_t>(report.size());
  artifact["media_type"] = "application/json";
  artifact["schema"] = "velquarine.eval-report.v1";
  Value content = Value::object();
  content["v"] = publication_version;
  content["requires"] = Value::array();
  content["report"] = std::move(artifact);
  content["subject"] = *definition;
  content["supersedes"] = Value::array();
  content["meta"] = Value::object();
  // Embedded as a string, not as a JSON object, so that the reader gets back the very bytes the
  // digest and size describe.
  content["meta"]["kb_report"] = report;
  out.content = platform::json::compact(content);
  return out;
}

Result<Evidence> parse_evidence(const Event& event) {
  // Does its own opening checks because open_family expects a "v" of 1 and a "type" member, while
  // a publication has a text version and no type.
  if (event.kind != evidence_kind) return std::unexpected(mismatch("kind"));
  if (!event.validate_crypto()) return std::unexpected(mismatch("event signature"));
  {
    std::size_t own = 0;
    bool marked = false;
    for (const std::string_view value : event.tag_values("t")) {
      if (value.size() < 3 || value.substr(0, 3) != "vq:") continue;
      ++own;
      // Overwritten by each "vq:" value, which is sound only together with the count: when own is
      // 1, marked speaks for that single value. Other t values are ignored.
      marked = value == eval_marker;
    }
    if (own != 1 || !marked) return std::unexpected(mismatch("eval tag"));
  }
  auto content = contracts::json::parse_strict_bounded(event.content, content_ceiling);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!content->is_object()) return std::unexpected(malformed("publication"));
  if (auto r = reject(*content, {"v", "requires", "report", "subject", "supersedes", "meta"}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  const auto v = content->find("v");
  if (v == content->end() || !v->is_string() || v->get_ref<const Value::string_t&>() != publication_version) {
    return std::unexpected(ContractError(RefusalCode::UnsupportedVersion, "v"));
  }
  if (auto r = requires_empty(*content); !r) return std::unexpected(std::move(r.error()));

  Evidence out;
  auto report_member = require(*content, "report");
  if (!report_member) return std::unexpected(std::move(report_member.error()));
  auto report = body::parse_artifact(**report_member);
  if (!report) return std::unexpected(std::move(report.error()));
  auto x = one_tag(event, "x");
  if (!x) return std::unexpected(std::move(x.error()));
  // Ties the x tag to the declared digest; check_artifact_bytes below ties the embedded text to
  // the same declaration.
  if (*x != platform::digest::strip(report->digest, platform::digest::Prefix::required)) {
    return std::unexpected(mismatch("x tag"));
  }

  auto subject_member = require(*content, "subject");
  if (!subject_member) return std::unexpected(std::move(subject_member.error()));
  auto subject = body::parse_definition(**subject_member);
  if (!subject) return std::unexpected(std::move(subject.error()));
  auto supersedes = require(*content, "supersedes");
  if (!supersedes) return std::unexpected(std::move(supersedes.error()));
  // Only the form is checked; the items are not read.
  if (!(*supersedes)->is_array()) return std::unexpected(malformed("supersedes"));

  const auto meta = content->find("meta");
  // Stays null when "meta" is absent or no object, or when "kb_report" is absent or no string, so
  // all four cases end as content_unavailable.
  const Value* embedded = nullptr;
  if (meta != content->end() && meta->is_object()) {
    const auto text = meta->find("kb_report");
    if (text != meta->end() && text->is_string()) embedded = &*text;
  }
  if (embedded == nullptr) return std::unexpected(ContractError(RefusalCode::ContentUnavailable, "meta.kb_report"));
  // Refers into content, which must not be moved or changed before the copy into report_bytes.
  const std::string& report_text = embedded->get_ref<const Value::string_t&>();
  // Comes before parsing, so that the evaluator and subject are read only from text that matches
  // the declared artifact.
  if (auto r = body::check_artifact_bytes(*report, report_text); !r) return std::unexpected(std::move(r.error()));
  auto report_value = contracts::json::parse_strict_bounded(report_text, content_ceiling);
  if (!report_value) return std::unexpected(std::move(report_value.error()));

  // A report that is not an object takes end() here and is refused below as an evaluator mismatch.
  const auto evaluator = report_value->is_object() ? report_value->find("evaluator") : report_value->end();
  if (evaluator == report_value->end() || !evaluator->is_string() ||
      evaluator->get_ref<const Value::string_t&>() != event.pubkey) {
    return std::unexpected(mismatch("evaluator"));
  }
  const Value* definition = report_definition(*report_value);
  // The subject stands both in the publication and inside the report. Without this comparison an
  // event could announce one subject and embed a report about another.
  if (definition == nullptr || !platform::json::same_value(*definition, **subject_member)) {
    return std::unexpected(mismatch("report subject"));
  }
  for (const std::string_view id : event.tag_values("e")) out.entries.emplace_back(id);
  // Must precede the next test, which reads through subject->event.
  if (!subject->event) return std::unexpected(malformed("subject.event"));
  // The subject's event has to be among the e tags, so a report about entry event A that lists
  // only B is refused; with A and B listed it passes.
  if (subject->event->kind != entry_kind ||
      std::find(out.entries.begin(), out.entries.end(), subject->event->id) == out.entries.end()) {
    return std::unexpected(mismatch("subject event"));
  }
  out.report = std::move(*report);
  out.report_bytes = report_text;
  out.subject = std::move(*subject);
  return out;
}

}  // namespace nostr::kb
