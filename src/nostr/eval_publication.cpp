// Evaluation publications (kind 3189): the reader, the inline request check, the
// trainer of a publication and the relations between two publications.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "nostr/contracts/json.h"
#include "nostr/eval_ext.h"
#include "nostr/kb.h"
#include "platform/digest.h"
#include "platform/text.h"

namespace nostr::eval_ext {
namespace {

namespace body = contracts::body;
using contracts::error::RefusalCode;

// Each word's place is a number the code below uses directly: publication_markers_agree asks for 0
// (suite), 1 (subject), 2 to 4 (the three citations) and 5 (request). Moving or inserting a word
// here without changing those numbers would check a tag against the wrong pointer.
constexpr std::array<std::string_view, 6> publication_markers{"suite",     "subject",  "check",
                                                              "validates", "transfer", "request"};

// The e tag ids of each marker, by the marker's place in `publication_markers`.
using MarkerIds = std::array<std::vector<std::string_view>, publication_markers.size()>;

// Gathers the t values that start with "vq:" and compares that list with the two markers in either
// order. Other t values are passed over and don't affect the outcome.
Result<void> publication_type_markers(const Event& event) {
  std::vector<std::string_view> own;
  for (const std::string_view value : event.tag_values("t")) {
    if (value.starts_with("vq:")) own.push_back(value);
  }
  // The size alone isn't enough: one marker given twice also makes two entries, but it matches
  // neither order and is refused.
  const bool exact = own.size() == 2 && ((own[0] == eval_marker && own[1] == ext_eval_marker) ||
                                         (own[0] == ext_eval_marker && own[1] == eval_marker));
  if (!exact) {
    return refuse(RefusalCode::IdentityMismatch, "markers: a result carries exactly " + std::string(eval_marker) +
                                                     " and " + std::string(ext_eval_marker));
  }
  return {};
}

// Sorts the e tags into one list per marker. The views point into the event's tags, so the event
// must outlive the result.
Result<MarkerIds> publication_e_tags(const Event& event) {
  MarkerIds out;
  for (const auto& tag : event.tags) {
    if (tag.empty() || tag[0] != "e") continue;
    // A tag of fewer than four elements gets an empty marker, which isn't in the list and is
    // refused below. Past that lookup the tag has at least four elements, which is what makes
    // reading tag[1] valid.
    const std::string_view marker = tag.size() >= 4 ? std::string_view(tag[3]) : std::string_view();
    const auto found = std::find(publication_markers.begin(), publication_markers.end(), marker);
    if (found == publication_markers.end()) {
      return refuse(RefusalCode::UnsupportedFeature, "e tag marker " + platform::text::debug_quoted(marker));
    }
    if (!body::is_hex64(tag[1])) return refuse(RefusalCode::Malformed, "e tag");
    // Repeats are kept at this point; publication_marker_id refuses them when the marker is asked
    // for.
    out[static_cast<std::size_t>(found - publication_markers.begin())].push_back(tag[1]);
  }
  return out;
}

// The one id of a marker, none when it has no e tag.
Result<std::optional<std::string_view>> publication_marker_id(const MarkerIds& ids, std::size_t place) {
  // The result has two layers: an error for two or more ids, and inside a success an optional that
  // is empty when there is no tag. Callers test the error first, then the optional.
  const auto& list = ids[place];
  if (list.size() > 1) {
    return refuse(RefusalCode::Malformed, "more than one " + std::string(publication_markers[place]) + " e tag");
  }
  if (list.empty()) return std::optional<std::string_view>();
  return std::optional<std::string_view>(list.front());
}

// The citations, the request and the p tags against the pointers (steps of the
// marker lookup, in marker order).
Result<void> publication_markers_agree(const Event& event, const MarkerIds& ids, Publication& out) {
  // Needs out.suite, out.subject and out.report filled by parse_publication beforehand, because
  // the tags are compared with them. The three citation members of out are written here.
  auto suite = publication_marker_id(ids, 0);
  if (!suite) return std::unexpected(std::move(suite.error()));
  if (!*suite) return refuse(RefusalCode::Malformed, "a result has an e tag for the suite's release");
  if (**suite != out.suite.id) {
    return refuse(RefusalCode::IdentityMismatch, "the suite e tag isn't the report's suite release");
  }
  auto subject = publication_marker_id(ids, 1);
  if (!subject) return std::unexpected(std::move(subject.error()));
  // Tag and pointer must both be present or both be absent. Once the first test has passed, a set
  // out.subject implies a set tag, so the double dereference after it is valid.
  if (subject->has_value() != out.subject.has_value() || (out.subject && **subject != out.subject->id)) {
    return refuse(RefusalCode::IdentityMismatch, "the subject e tag follows the subject's release");
  }
  // Entry i belongs to marker place 2 + i: for i = 1 the loop reads the "validates" tag and writes
  // out.validates.
  std::optional<std::string>* citations[] = {&out.check, &out.validates, &out.transfer};
  std::size_t cited = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    auto id = publication_marker_id(ids, 2 + i);
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id) {
      *citations[i] = std::string(**id);
      ++cited;
    }
  }
  // Two ids under one marker were refused in the loop, so this count catches ids spread over
  // different markers, such as one check and one transfer.
  if (cited > 1) {
    return refuse(RefusalCode::Malformed, "a publication cites at most one of check, validates, and transfer");
  }
  for (const auto* citation : citations) {
    if (*citation && **citation == event.id) {
      return refuse(RefusalCode::Malformed, "a publication can't cite itself");
    }
  }
  auto request = publication_marker_id(ids, 5);
  if (!request) return std::unexpected(std::move(request.error()));
  std::vector<std::string_view> p_values;
  for (const std::string_view value : event.tag_values("p")) p_values.push_back(value);
  const auto& requester = out.report.profile.requester;
  // Without a requester, neither a request e tag nor a p tag may appear. With one, both are
  // needed, and the size test comes before p_values[0] is read, so an event with no p tag is
  // refused and not indexed.
  if (!requester) {
    if (*request || !p_values.empty()) {
      return refuse(RefusalCode::IdentityMismatch, "only a hosted result names a requester");
    }
  } else if (!*request || **request != requester->id || p_values.size() != 1 || p_values[0] != requester->pubkey) {
    return refuse(RefusalCode::IdentityMismatch,
                  "a hosted result carries the requester's p tag and the request's e tag");
  }
  return {};
}

// Steps up to the report reference: the content keys, the version and the reference.
Result<ArtifactRef> publication_report_ref(const Event& event, const Value& content) {
  if (auto r = kb::reject(content, {"v", "requires", "report", "subject", "supersedes", "meta"}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  const auto v = content.find("v");
  if (v == content.end() || !v->is_string() || v->get_ref<const std::string&>() != kb::publication_version) {
    return refuse(RefusalCode::UnsupportedVersion, "v");
  }
  if (auto r = kb::requires_empty(content); !r) return std::unexpected(std::move(r.error()));
  auto member = kb::require(content, "report");
  if (!member) return std::unexpected(std::move(member.error()));
  auto ref = body::parse_artifact(**member);
  if (!ref) return std::unexpected(std::move(ref.error()));
  // The comparison is between optionals, so a reference without a schema is refused in the same
  // way as one with another schema.
  if (ref->schema != std::optional<std::string>(report_schema)) {
    return refuse(RefusalCode::IdentityMismatch, "report: schema");
  }
  std::size_t x_count = 0;
  bool x_equal = false;
  for (const std::string_view value : event.tag_values("x")) {
    ++x_count;
    // Holds the outcome for the last x value seen. That is enough because the count must be one:
    // two x tags are refused even when both equal the digest.
    x_equal = value == platform::digest::strip(ref->digest, platform::digest::Prefix::required);
  }
  if (x_count != 1 || !x_equal) return refuse(RefusalCode::IdentityMismatch, "x tag");
  return ref;
}

// The subject and supersedes members: read, checked and dropped.
Result<void> publication_subject_and_supersedes(const Value& content) {
  // parse_publication later reads this member with at("subject") and compares it with the report's
  // definition, so its presence has to be settled here first.
  auto subject = kb::require(content, "subject");
  if (!subject) return std::unexpected(std::move(subject.error()));
  if (auto r = body::parse_definition(**subject); !r) return std::unexpected(std::move(r.error()));
  const auto supersedes = content.find("supersedes");
  // The member must be there even when nothing is superseded; an empty array passes, an absent
  // member or null doesn't.
  if (supersedes == content.end() || !supersedes->is_array()) {
    return refuse(RefusalCode::Malformed, "supersedes");
  }
  for (const Value& element : *supersedes) {
    if (auto r = event_pointer(element, publication_kind, "supersedes"); !r)
      return std::unexpected(std::move(r.error()));
  }
  return {};
}

// The trainer key of one side of a linkage: the requester when hosted, else the signer.
std::string_view publication_claimed_trainer(const Publication& publication) {
  // Takes the requester's key as the report states it, without looking for the signed request;
  // verified_trainer is the method that does that. The view points into the publication.
  const auto& requester = publication.report.profile.requester;
  return requester ? std::string_view(requester->pubkey) : std::string_view(publication.pubkey);
}

// Same subject definition id, definition artifact digest and size, and lock digest.
bool publication_same_subject(const Report& a, const Report& b) {
  // The suite is left out on purpose of use: linkage needs equal suite digests and validation
  // needs different ones, so each tests the suite itself.
  return a.subject.definition.id == b.subject.definition.id &&
         a.subject.definition.artifact.digest == b.subject.definition.artifact.digest &&
         a.subject.definition.artifact.size == b.subject.definition.artifact.size &&
         a.subject.lock.digest == b.subject.lock.digest;
}

// A report without a distribution is labelled by its definition id. The reference points into the
// report, which must stay alive while it is used.
const std::string& publication_identity_label(const Report& report) {
  return report.profile.distribution ? *report.profile.distribution : report.subject.definition.id;
}

}  // namespace

namespace {
// One counter per thread, so it needs no lock, and a thread doesn't see the reads made by another.
thread_local std::uint64_t publication_read_count = 0;
}  // namespace

// Counts calls of parse_publication on the calling thread, refused ones included. A hit through
// indexed_reading doesn't add to it.
std::uint64_t publication_reads() { return publication_read_count; }

// Gives a stored reading in place of a new parse. Null covers no index, an unknown id and a
// different event under a known id. The pointer refers to the index entry, so it is valid while
// that entry is.
const Publication* indexed_reading(const PublicationIndex* index, const Event& event) {
  if (index == nullptr) return nullptr;
  const auto found = index->find(event.id);
  if (found == index->end()) return nullptr;
  // An equal id isn't taken as proof of an equal event, so the whole events are compared. The
  // address test comes first and skips that comparison when the caller passes the very event held
  // in the index.
  if (&found->second.event != &event && found->second.event != event) return nullptr;
  return &found->second.publication;
}

// Works from the envelope inwards (kind, signature, markers, content, report), then goes back to
// the e and p tags once the report is known. The first refusal ends the reading, and no partly
// filled Publication is returned.
Result<Publication> parse_publication(const Event& event) {
  ++publication_read_count;
  if (event.kind != publication_kind) return refuse(RefusalCode::IdentityMismatch, "kind");
  if (!event.validate_crypto()) return refuse(RefusalCode::IdentityMismatch, "event signature");
  if (auto r = publication_type_markers(event); !r) return std::unexpected(std::move(r.error()));
  auto content = contracts::json::parse_strict_bounded(event.content, kb::content_ceiling);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!content->is_object()) return refuse(RefusalCode::Malformed, "publication");
  auto report_ref = publication_report_ref(event, *content);
  if (!report_ref) return std::unexpected(std::move(report_ref.error()));
  if (auto r = publication_subject_and_supersedes(*content); !r) return std::unexpected(std::move(r.error()));

  const auto meta = content->find("meta");
  if (meta == content->end() || !meta->is_object()) return refuse(RefusalCode::Malformed, "meta");
  if (auto r = kb::reject(*meta, {"ext_eval_report", "ext_eval_request"}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  const auto report_member = meta->find("ext_eval_report");
  if (report_member == meta->end() || !report_member->is_string()) {
    return refuse(RefusalCode::ContentUnavailable, "meta.ext_eval_report");
  }
  const std::string& report_text = report_member->get_ref<const std::string&>();
  // Tested before the bytes are checked against the reference and parsed, so an oversized report
  // costs neither step.
  if (report_text.size() > max_report_bytes) {
    return refuse(RefusalCode::LimitExceeded, "meta.ext_eval_report is over 64 KiB");
  }
  // Ties the inline text to the reference whose digest was already matched with the x tag; the
  // report is parsed after that.
  if (auto r = body::check_artifact_bytes(*report_ref, report_text); !r) return std::unexpected(std::move(r.error()));
  // The report is read once; its value serves both the report reader and the
  // subject comparison below.
  auto report_value = contracts::json::parse_strict_bounded(report_text, contracts::json::default_ceiling);
  if (!report_value) return std::unexpected(std::move(report_value.error()));
  auto report = read_report(*report_value);
  if (!report) return std::unexpected(std::move(report.error()));
  // This holds for hosted results too: the evaluator signs the publication, while the requester is
  // a separate key inside the report's profile.
  if (event.pubkey != report->evaluator) {
    return refuse(RefusalCode::IdentityMismatch, "the signer isn't the report's evaluator");
  }

  Publication out;
  // The member is optional. When it is absent out.request stays empty, and verified_trainer must
  // find the request among the events it is given.
  if (const auto request = meta->find("ext_eval_request"); request != meta->end()) {
    // The signed request as an event object (the array form of an event is not one).
    std::expected<Event, std::string> read = std::unexpected(std::string());
    // `read` starts out as an error, so a member that isn't an object gets the same refusal as an
    // object that from_json can't read.
    if (request->is_object()) read = Event::from_json(*request);
    if (!read) return refuse(RefusalCode::Malformed, "meta.ext_eval_request: a signed event");
    if (auto r = check_inline_request(*report, *read); !r) return std::unexpected(std::move(r.error()));
    out.request = std::move(*read);
  }
  // The definitions are compared as whole JSON values, not through the parsed structs. A null
  // pointer stands for a report without the member and leads to the same refusal as an unequal
  // one.
  const Value* definition = nullptr;
  if (const auto subject = report_value->find("subject"); subject != report_value->end() && subject->is_object()) {
    if (const auto found = subject->find("definition"); found != subject->end()) definition = &*found;
  }
  if (definition == nullptr || !contracts::json::equal(*definition, content->at("subject"))) {
    return refuse(RefusalCode::IdentityMismatch, "subject: not the report's");
  }
  if (!report->suite.event) {
    return refuse(RefusalCode::Malformed, "report.suite.event: a published result names the suite's release");
  }
  // Both pointers are taken before the report is moved into `out`; after that move, `report` must
  // not be read again.
  out.suite = pointer_from(*report->suite.event);
  if (report->subject.definition.event) out.subject = pointer_from(*report->subject.definition.event);
  out.report = std::move(*report);

  auto ids = publication_e_tags(event);
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (auto r = publication_markers_agree(event, *ids, out); !r) return std::unexpected(std::move(r.error()));
  out.id = event.id;
  out.pubkey = event.pubkey;
  out.created_at = event.created_at;
  out.report_ref = std::move(*report_ref);
  return out;
}

Result<void> check_inline_request(const Report& report, const Event& request) {
  // parse_publication and verified_trainer both call this, so an inline request and one supplied
  // separately meet the same conditions.
  const auto& requester = report.profile.requester;
  if (!requester) {
    return refuse(RefusalCode::IdentityMismatch, "meta.ext_eval_request: only a hosted result carries a request");
  }
  // The size is that of the event written out again in compact form, not of the text it was read
  // from.
  if (request.to_compact().size() > max_request_bytes) {
    return refuse(RefusalCode::LimitExceeded, "meta.ext_eval_request is over 96 KiB");
  }
  // These tests compare fields the request states about itself; the signature check after them is
  // what binds those fields to its content.
  if (request.id != requester->id || request.pubkey != requester->pubkey || request.kind != request_kind) {
    return refuse(RefusalCode::IdentityMismatch, "not the request the result names");
  }
  if (!request.validate_crypto()) return refuse(RefusalCode::IdentityMismatch, "request signature");
  std::size_t p_count = 0;
  bool to_runner = false;
  for (const std::string_view value : request.tag_values("p")) {
    ++p_count;
    // Reflects the last p value, which suffices because the count must be exactly one.
    to_runner = value == report.evaluator;
  }
  if (p_count != 1 || !to_runner) {
    return refuse(RefusalCode::IdentityMismatch, "the request wasn't sent to the result's runner");
  }
  return {};
}

Result<std::string_view> verified_trainer(const Publication& publication, std::span<const Event> requests) {
  // For a result without a requester the trainer is the signer, and no request is needed. In each
  // case the returned view points into the publication, not into `requests`.
  const auto& requester = publication.report.profile.requester;
  if (!requester) return std::string_view(publication.pubkey);
  // A request stored by parse_publication has already passed check_inline_request, so it isn't
  // checked a second time and `requests` isn't searched.
  if (!publication.request) {
    // Takes the first event with the wanted id. If that one fails the check the result is a
    // refusal, and later events with the same id aren't tried.
    const auto found = std::find_if(requests.begin(), requests.end(),
                                    [&](const Event& request) { return request.id == requester->id; });
    if (found == requests.end()) {
      return refuse(RefusalCode::ContentUnavailable, "the hosted result's signed request");
    }
    if (auto r = check_inline_request(publication.report, *found); !r) return std::unexpected(std::move(r.error()));
  }
  return std::string_view(requester->pubkey);
}

Linkage linkage(const Publication& result, const Publication& check) {
  // The direction matters: `check` must cite `result`, not the other way round. An empty citation
  // doesn't equal a filled optional, so a publication that cites nothing gives None.
  if (check.check != std::optional<std::string>(result.id) || result.report.suite.digest != check.report.suite.digest ||
      !publication_same_subject(result.report, check.report)) {
    return Linkage::None;
  }
  // A check under the same trainer key gives no linkage, whatever the verdicts are.
  if (publication_claimed_trainer(result) == publication_claimed_trainer(check)) return Linkage::None;
  return result.report.verdict == check.report.verdict ? Linkage::VerdictsEqual : Linkage::VerdictsDiffer;
}

Result<std::optional<Validation>> validation(const Publication& result, const Publication& validator,
                                             const Event& suite_release, const Event& subject_release) {
  // An empty optional means the two publications don't stand in this relation; a refusal means
  // they do, but the releases passed in aren't the ones they name.
  const std::optional<std::string> cited(result.id);
  if (validator.validates != cited && validator.transfer != cited) return std::optional<Validation>();
  // The suites must differ here, where linkage wants them equal: the same suite run again is a
  // check, not a validation.
  if (!publication_same_subject(result.report, validator.report) ||
      result.report.suite.digest == validator.report.suite.digest) {
    return std::optional<Validation>();
  }
  if (suite_release.kind != release_kind || suite_release.id != validator.suite.id ||
      suite_release.pubkey != validator.suite.pubkey) {
    return refuse(RefusalCode::IdentityMismatch, "suite_release: not the second suite's release");
  }
  // Needed before result.subject is dereferenced below, since a publication may have no subject
  // release.
  if (!result.subject) return refuse(RefusalCode::IdentityMismatch, "the original's subject isn't published");
  const bool head_kind = subject_release.kind == release_kind || subject_release.kind == service_head_kind ||
                         subject_release.kind == program_head_kind;
  if (!head_kind || subject_release.id != result.subject->id || subject_release.pubkey != result.subject->pubkey) {
    return refuse(RefusalCode::IdentityMismatch, "subject_release: not the subject's release");
  }
  Validation out;
  // The signer is compared before the times, so two releases by one key give SameSigner whichever
  // came first. Otherwise equal times count as not later: suite 1000 and subject 1000 give
  // SuiteNotLater, suite 1001 gives SuiteLater.
  if (suite_release.pubkey == subject_release.pubkey) {
    out.order = ReleaseOrder::SameSigner;
  } else if (suite_release.created_at > subject_release.created_at) {
    out.order = ReleaseOrder::SuiteLater;
  } else {
    out.order = ReleaseOrder::SuiteNotLater;
  }
  // The definition ids are already known to be equal, so the labels can differ only through the
  // distribution, for instance when one report has one and the other falls back to its id.
  const bool same_label = publication_identity_label(result.report) == publication_identity_label(validator.report);
  // SameIdentity needs both the "validates" citation and equal labels. A "validates" citation with
  // different labels is therefore reported as Transfer.
  out.citation = validator.validates == cited && same_label ? Citation::SameIdentity : Citation::Transfer;
  return std::optional<Validation>(out);
}

}  // namespace nostr::eval_ext
