#pragma once
// Evaluation candidates of the defaults package, and the re-verification of
// evaluation awards against the package's published releases.
//
// A tool release is a candidate when a published result on it passes ("pass" and
// not itself a check), names the tool's defining event and has a verified trainer,
// checks by at least three distinct trainers confirmed it (a trainer's linked keys
// count once; neither the result's trainer nor the suite's author, nor a key linked
// to either, counts), a passing result on a second suite, released after the tool
// by another author, names it with the validates marker, and no published defaults
// release depends on it yet. `candidates` lists them; `publications`, `requests`,
// `validations`, `distinct_trainers` and `expiry_days_for` are the pieces other
// parts reuse. Checks are found through the id they cite, never by a scan per
// result.
//
// `defaults_releases` and `adopted` read the defaults package's published releases
// whose manifests the caller holds; `verify_eval_check` and `verify_eval_adopt`
// re-derive evaluation awards from the events they name and the held documents.
// Refusals are `xp_ledger::Error`s, a contract refusal as its display text: an
// event or document that does not read is `Malformed`, one the caller does not
// hold `Unavailable`, an award or check the rules refuse `Refused`.
//
// Everything is pure over borrowed input: no files, connections, clock or state
// between calls. Any thread may call anything.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/contracts/body.h"
#include "nostr/domain/event.h"
#include "nostr/eval_ext.h"
#include "nostr/ext.h"
#include "nostr/xp.h"
#include "xp_ledger/error.h"
#include "xp_ledger/trainers.h"

namespace xp_ledger::eval {

using nostr::domain::event::Event;
using nostr::eval_ext::Publication;
using nostr::eval_ext::PublicationIndex;
using Json = nlohmann::ordered_json;
// A digest text ("sha256:" and 64 lower-case hex digits) to the document's bytes.
using Documents = nostr::ext::Documents;
using IdSet = std::set<std::string, std::less<>>;

// The confirming checks a result needs, counted after the self-check rule.
inline constexpr std::size_t confirming_checks = 3;

struct CandidateResult {
  std::string result;                     // the result publication's id
  std::string trainer;                    // its verified trainer
  std::string report;                     // the digest of its report
  std::vector<std::string> confirmed_by;  // distinct confirming trainers, in byte order
  std::vector<std::string> checks;        // one check id per trainer, the first in id order
  std::vector<std::string> validations;   // validating publications, in id order; never empty
  bool operator==(const CandidateResult&) const = default;
};

struct Candidate {
  std::string subject;                   // the tool release's event id
  std::string author;                    // its author, from the first qualifying result
  std::string definition;                // the subject arm's definition id in that result
  std::vector<CandidateResult> results;  // in result id order
  bool operator==(const Candidate&) const = default;
};

// Every publication the publication reader accepts, by id (of two events with one
// id the later one in input order stays).
PublicationIndex publications(std::span<const Event> events);
// The kind 25920 events, in input order, each id once (the first one).
std::vector<Event> requests(std::span<const Event> events);
// A result's id to the ids of the publications that externally validate it: a
// passing result on another suite of the same subject, citing it with validates
// under the same identity label, whose suite was released after the subject by
// another key.
std::map<std::string, std::vector<std::string>, std::less<>> validations(std::span<const Event> events,
                                                                         const PublicationIndex& index);
// Whether a check by `checker` may count toward a result of `evaluator` on a suite
// written by `suite_author`; else the sentence that says why not (`Refused`).
Result<void> distinct_trainers(const trainers::Trainers& map, std::string_view checker, std::string_view evaluator,
                               std::string_view suite_author);
// The candidates, ordered by subject; `adopted` are the tool releases the defaults
// already depend on.
std::vector<Candidate> candidates(std::span<const Event> events, const trainers::Trainers& map, const IdSet& adopted);
// The candidate list as a JSON array, members in field order.
Json to_json(std::span<const Candidate> list);
// The same written pretty with two-space indentation.
std::string candidates_text(std::span<const Candidate> list);
// The days an admission resting on `results` lives: the least of 365 (content),
// 90 (version) and 14 (endpoint); none for no results or when any result's
// identity is unresolved or not given.
std::optional<std::uint64_t> expiry_days_for(std::span<const Publication> results);

// The "report" and "subject" members of a result publication's content (JSON null
// when absent), for an admission that cites it.
Result<std::pair<Json, Json>> cited(const Event& result);

// ---- defaults releases and evaluation awards ----

// A published release of the defaults package with its reading.
struct ReleasePair {
  Event event;
  nostr::eval_ext::Release release;
  bool operator==(const ReleasePair&) const = default;
};

// An award that verified, with the quest version it was bound to.
struct VerifiedAward {
  nostr::xp::Award award;
  nostr::xp::Quest quest;
  bool operator==(const VerifiedAward&) const = default;
};

// The manifest reference a release event pins.
Result<nostr::contracts::body::ArtifactRef> manifest_ref(const Event& event);
// The releases of `package` whose manifests `store` holds, oldest first (equal
// times by id); each event once.
std::vector<ReleasePair> defaults_releases(std::span<const Event> events, std::string_view package,
                                           const Documents& store);
// Every dependency of every such release: the tool releases already adopted.
IdSet adopted(std::span<const Event> events, std::string_view package, const Documents& store);

struct AdoptionDocuments {
  std::string manifest;
  std::vector<std::string> admissions;  // the cited ones the store holds, in receipt order
  bool operator==(const AdoptionDocuments&) const = default;
};
Result<AdoptionDocuments> adoption_documents(const Event& release, const Documents& store);

// The award read again and bound to the quest version it names: the first two
// steps of every award verification.
Result<VerifiedAward> verify_award_and_quest(const Event& award, const Event& quest_event);
// `parsed`, when given, is the publication index, so that neither side is read again.
Result<VerifiedAward> verify_eval_check(const Event& award, const Event& quest_event, const Event& result,
                                        const Event& check, std::span<const Event> requests,
                                        const PublicationIndex* parsed = nullptr);
// `publications` are the publication events (the index's events in id order);
// `parsed`, when given, is their index, so that none is read again.
Result<VerifiedAward> verify_eval_adopt(const Event& award, const Event& quest_event, const Event& release,
                                        std::span<const Event> publications, std::span<const Event> requests,
                                        const Documents& store, const PublicationIndex* parsed = nullptr);
// The report and validation digests the held admissions cite, as bare hex, sorted.
std::vector<std::string> cited_report_hexes(const Documents& store);

}  // namespace xp_ledger::eval
