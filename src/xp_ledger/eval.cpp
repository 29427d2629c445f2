// Evaluation candidates of the defaults package and the parts of an admission that
// a cited result gives.
#include "xp_ledger/eval.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "nostr/xp/eval_check.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"

namespace xp_ledger::eval {
namespace {

namespace eval_ext = nostr::eval_ext;

// The kinds that validations looks up as a suite or a subject; events of other kinds do not enter
// its table.
bool eval_head_kind(std::uint16_t kind) {
  return kind == eval_ext::release_kind || kind == eval_ext::service_head_kind || kind == eval_ext::program_head_kind;
}

// The person behind a key: its trainer, or the key itself when it has none.
std::string eval_person(const trainers::Trainers& map, std::string_view key) {
  // An unlinked key stands for itself, so persons can be compared directly whether or not either
  // key has a trainer.
  return map.trainer_of(key).value_or(std::string(key));
}

Json eval_strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const std::string& text : list) out.push_back(text);
  return out;
}

}  // namespace

PublicationIndex publications(std::span<const Event> events) {
  PublicationIndex out;
  for (const Event& event : events) {
    if (event.kind != eval_ext::publication_kind) continue;
    auto read = eval_ext::parse_publication(event);
    // An event that does not read as a publication is skipped without an error, so one bad event
    // does not stop the rest.
    if (read) out.insert_or_assign(event.id, nostr::eval_ext::Indexed{event, std::move(*read)});
  }
  return out;
}

std::vector<Event> requests(std::span<const Event> events) {
  std::vector<Event> out;
  std::set<std::string_view> seen;
  for (const Event& event : events) {
    // The kind is tested first so that only requests enter `seen`. Its views point into the
    // caller's events, which stay in place, and not into `out`, whose strings may move as it
    // grows.
    if (event.kind == eval_ext::request_kind && seen.insert(event.id).second) out.push_back(event);
  }
  return out;
}

std::map<std::string, std::vector<std::string>, std::less<>> validations(std::span<const Event> events,
                                                                         const PublicationIndex& index) {
  std::map<std::string_view, const Event*> heads;
  for (const Event& event : events) {
    // Pointers into the caller's span avoid copying events; emplace keeps the first of two events
    // with one id.
    if (eval_head_kind(event.kind)) heads.emplace(event.id, &event);
  }
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  // Walking the index in id order puts each list in id order. A result that nothing validates gets
  // no key at all, so a list found in the map has at least one id, and candidates relies on that.
  for (const auto& [id, entry] : index) {
    const Publication& v = entry.publication;
    if (!v.validates) continue;
    const auto original = index.find(*v.validates);
    if (original == index.end()) continue;
    const Publication& r = original->second.publication;
    // The suite and subject events must both be among the given events, since the comparison of
    // their release order needs them; if either is absent, the publication does not count.
    const auto suite = heads.find(v.suite.id);
    if (suite == heads.end() || !r.subject) continue;
    const auto subject = heads.find(r.subject->id);
    if (subject == heads.end() || v.report.verdict != eval_ext::Verdict::Pass) continue;
    const auto answer = eval_ext::validation(r, v, *suite->second, *subject->second);
    if (!answer || !*answer || (*answer)->citation != eval_ext::Citation::SameIdentity ||
        (*answer)->order != eval_ext::ReleaseOrder::SuiteLater) {
      continue;
    }
    out[r.id].push_back(id);
  }
  return out;
}

Result<void> distinct_trainers(const trainers::Trainers& map, std::string_view checker, std::string_view evaluator,
                               std::string_view suite_author) {
  // The key comparisons come before the person comparisons so that the plainer message wins; equal
  // keys would also give equal persons further down.
  if (checker == evaluator) {
    return std::unexpected(
        Error::refused("the checker is the result's evaluator: checking your own result earns nothing"));
  }
  if (checker == suite_author) {
    return std::unexpected(
        Error::refused("the checker wrote the suite: checking results on your own tests earns nothing"));
  }
  // Comparing persons catches a second key: if the checker's key is linked to trainer T and the
  // evaluator's key is T itself with no trainer of its own, both resolve to T and the check is
  // refused.
  const std::string person = eval_person(map, checker);
  if (eval_person(map, evaluator) == person) {
    return std::unexpected(Error::refused(
        "the checker's key is linked to the evaluator's trainer: checking your own result earns nothing"));
  }
  if (eval_person(map, suite_author) == person) {
    return std::unexpected(Error::refused(
        "the checker's key is linked to the suite author's trainer: checking results on your own tests earns nothing"));
  }
  return {};
}

// Works in two passes over one index. The first groups confirming checks by the result they cite
// and gathers the validations; the second filters the results and groups those that pass every
// test by subject.
std::vector<Candidate> candidates(std::span<const Event> events, const trainers::Trainers& map, const IdSet& adopted) {
  const PublicationIndex index = publications(events);
  const std::vector<Event> request_list = requests(events);

  // The confirming checks of each result, found through the id each check cites.
  std::map<std::string_view, std::vector<std::pair<std::string_view, std::string>>> confirming;
  for (const auto& [id, entry] : index) {
    const Publication& p = entry.publication;
    if (!p.check) continue;
    const auto result = index.find(*p.check);
    if (result == index.end()) continue;
    auto confirmed = nostr::xp::eval_check::confirmed_check(result->second.publication, p, request_list);
    if (confirmed) confirming[result->first].emplace_back(id, std::move(confirmed->checker));
  }
  const auto validated = validations(events, index);

  std::map<std::string, Candidate, std::less<>> found;
  for (const auto& [id, entry] : index) {
    const Publication& r = entry.publication;
    // A publication that cites a check target is itself a check and cannot qualify as a result.
    if (r.check || r.report.verdict != eval_ext::Verdict::Pass || !r.subject || adopted.contains(r.subject->id)) {
      continue;
    }
    const auto trainer = eval_ext::verified_trainer(r, request_list);
    if (!trainer) continue;
    CandidateResult row;
    std::set<std::string> people;
    if (const auto pairs = confirming.find(id); pairs != confirming.end()) {
      for (const auto& [check_id, checker] : pairs->second) {
        if (!distinct_trainers(map, checker, *trainer, r.suite.pubkey)) continue;
        // Counts persons, not checks. With c1 and c2 by two keys of trainer A, c3 by B and c4 by
        // C, `people` reaches 3 and `checks` holds c1, c3 and c4. Without c4 it stays at 2 and the
        // result is dropped.
        if (people.insert(eval_person(map, checker)).second) row.checks.emplace_back(check_id);
      }
    }
    if (people.size() < confirming_checks) continue;
    const auto validating = validated.find(id);
    if (validating == validated.end()) continue;
    // The slot is made only after all tests have passed, so no candidate ends up with an empty
    // result list. Author and definition come from the qualifying result with the lowest id.
    auto [slot, fresh] = found.try_emplace(r.subject->id);
    if (fresh) {
      slot->second.subject = r.subject->id;
      slot->second.author = r.subject->pubkey;
      slot->second.definition = r.report.subject.definition.id;
    }
    row.result = id;
    row.trainer = std::string(*trainer);
    row.report = r.report_ref.digest;
    // The set is already sorted, which gives the list its byte order.
    row.confirmed_by.assign(people.begin(), people.end());
    row.validations = validating->second;
    slot->second.results.push_back(std::move(row));
  }
  std::vector<Candidate> out;
  out.reserve(found.size());
  // Map order makes the output sorted by subject, whatever the input order.
  for (auto& [subject, candidate] : found) out.push_back(std::move(candidate));
  return out;
}

// The JSON type keeps insertion order, so the order of these assignments is the order in the text;
// moving a line changes the written document.
Json to_json(std::span<const Candidate> list) {
  Json out = Json::array();
  for (const Candidate& candidate : list) {
    Json results = Json::array();
    for (const CandidateResult& r : candidate.results) {
      Json row = Json::object();
      row["result"] = r.result;
      row["trainer"] = r.trainer;
      row["report"] = r.report;
      row["confirmed_by"] = eval_strings(r.confirmed_by);
      row["checks"] = eval_strings(r.checks);
      row["validations"] = eval_strings(r.validations);
      results.push_back(std::move(row));
    }
    Json item = Json::object();
    item["subject"] = candidate.subject;
    item["author"] = candidate.author;
    item["definition"] = candidate.definition;
    item["results"] = std::move(results);
    out.push_back(std::move(item));
  }
  return out;
}

std::string candidates_text(std::span<const Candidate> list) { return platform::json::pretty(to_json(list)); }

std::optional<std::uint64_t> expiry_days_for(std::span<const Publication> results) {
  if (results.empty()) return std::nullopt;
  // Starts at the longest life, so each result can only shorten it: one with content identity
  // keeps 365, and a second with endpoint identity brings it to 14.
  std::uint64_t days = 365;
  for (const Publication& result : results) {
    const auto& identity = result.report.profile.identity;
    // One result without a resolved identity voids the whole answer, even when the others would
    // give a number.
    if (!identity || *identity == eval_ext::IdentityStrength::Unresolved) return std::nullopt;
    const std::uint64_t lives = *identity == eval_ext::IdentityStrength::Content   ? 365
                                : *identity == eval_ext::IdentityStrength::Version ? 90
                                                                                   : 14;
    days = std::min(days, lives);
  }
  return days;
}

Result<std::pair<Json, Json>> cited(const Event& result) {
  // The reading serves only as a gate and is then dropped; the content is read again as plain JSON
  // so that the members are handed on as the event wrote them.
  if (auto read = eval_ext::parse_publication(result); !read) {
    return std::unexpected(Error::malformed(read.error().display()));
  }
  auto content = platform::json::read_text(result.content, platform::json::general_options());
  if (!content) return std::unexpected(Error::malformed(std::move(content.error().message)));
  const auto member = [&](std::string_view key) {
    const auto found = content->find(key);
    return found == content->end() ? Json() : *found;
  };
  return std::pair(member("report"), member("subject"));
}

}  // namespace xp_ledger::eval
