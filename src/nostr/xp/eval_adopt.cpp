// The eval-adopt rule: an adoption into the defaults checked against its quest,
// its awards built and a signed award bound again.
#include "nostr/xp/eval_adopt.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "nostr/xp.h"

namespace nostr::xp::eval_adopt {
namespace {

using RC = contracts::error::RefusalCode;

// Reads the publications of one call, each distinct event at most once; an event
// that the caller's index holds is not read at all.
class AdoptPublications {
 public:
  explicit AdoptPublications(const eval_ext::PublicationIndex* index) : index_(index) {}

  // The reading of `event`, or null when the publication reader refuses it.
  const Publication* read(const Event& event) {
    // The index is asked first; on a hit nothing is parsed or stored here, and the pointer leads
    // into the caller's index.
    if (const Publication* held = eval_ext::indexed_reading(index_, event)) return held;
    // Entries are grouped by id, but the id alone doesn't count as identity: two events with one
    // id and different contents get separate entries and are each judged on their own.
    std::deque<Entry>& same_id = read_[event.id];
    for (Entry& entry : same_id) {
      // The address test spares the full comparison when the same object comes back. An entry
      // without a publication records an earlier refusal, so asking again gives null without a
      // second parse.
      if (entry.event == &event || *entry.event == event) return entry.publication ? &*entry.publication : nullptr;
    }
    Entry& entry = same_id.emplace_back();
    // Only the address is kept, so the events must outlive the reader; in this file they lie in
    // the adoption's borrowed spans.
    entry.event = &event;
    if (auto parsed = eval_ext::parse_publication(event)) entry.publication = std::move(*parsed);
    return entry.publication ? &*entry.publication : nullptr;
  }

 private:
  struct Entry {
    const Event* event = nullptr;
    std::optional<Publication> publication;
  };
  const eval_ext::PublicationIndex* index_;
  // Map nodes and deque elements stay where they are: the readings handed out
  // remain valid for the life of the reader.
  std::map<std::string, std::deque<Entry>, std::less<>> read_;
};

// Puts the list in id order, so what follows doesn't depend on the order in which the caller
// listed distinct events. Equal ids keep their incoming order.
std::vector<const Publication*> adopt_sorted_by_id(std::vector<const Publication*> list) {
  std::stable_sort(list.begin(), list.end(), [](const Publication* a, const Publication* b) { return a->id < b->id; });
  return list;
}

// Steps on the release, its manifest and the admission; gives the admission.
Result<eval_ext::Admission> adopt_release_and_admission(const Quest& quest, const Adoption& adoption) {
  // Neither `eval` here nor `defaults` below is tested before use: `check_eval_adopt` has refused
  // a quest without them before it calls this.
  const eval_check::EvalAcceptance& acceptance = *quest.acceptance.eval;
  auto release = eval_ext::parse_release(adoption.release, adoption.manifest);
  if (!release) return carry(std::move(release.error()));
  if (release->package != *acceptance.defaults) {
    return refuse(RC::IdentityMismatch, "the release isn't the quest's defaults package");
  }
  const std::uint64_t published = adoption.release.created_at;
  // Both ends of the season count. With a season from 100 to 200, releases at 100 and 200 pass,
  // those at 99 and 201 don't.
  if (published < quest.season.opens_at || published > quest.season.closes_at) {
    return refuse(RC::NotAdmitted, fmt::format("the release isn't inside season {}", quest.season.id));
  }
  const auto& dependencies = release->manifest.dependencies;
  if (std::find(dependencies.begin(), dependencies.end(), acceptance.subject.id) == dependencies.end()) {
    return refuse(RC::NotAdmitted, "the release doesn't depend on the adopted extension's release");
  }
  // The admission's bytes are tried against the receipts until one fits, before the document is
  // parsed. Its decision and its lists of digests are thus read only once the release's provenance
  // accounts for it.
  const bool cited = std::any_of(release->receipts.begin(), release->receipts.end(), [&](const auto& receipt) {
    return contracts::body::check_artifact_bytes(receipt, adoption.admission).has_value();
  });
  if (!cited) return refuse(RC::IdentityMismatch, "the release's provenance doesn't cite this admission");
  auto admission = eval_ext::parse_admission(adoption.admission);
  if (!admission) return carry(std::move(admission.error()));
  if (admission->decision != "admit") {
    return refuse(RC::NotAdmitted, fmt::format("the admission decided {}, not admit", admission->decision));
  }
  const auto& event = admission->subject.event;
  if (!event) return refuse(RC::Malformed, "admission.subject.event: an adoption names the extension's release");
  if (event->id != acceptance.subject.id || event->pubkey != acceptance.subject.pubkey) {
    return refuse(RC::IdentityMismatch, "the admission admits another extension release");
  }
  // The expiry is held against the release's own time, not the present, so a later check of the
  // same adoption gives the same answer. A release at the exact expiry time still passes.
  if (published > admission->expires_at) {
    return refuse(RC::NotAdmitted, "the admission had expired when the release was published");
  }
  return admission;
}

bool adopt_listed(const std::vector<std::string>& digests, const std::string& digest) {
  return std::find(digests.begin(), digests.end(), digest) != digests.end();
}

}  // namespace

// Searches `confirmed` from the front, which is in result id order, so the choice is the same on
// each run. Say pair 1 has suite author S and evaluator E, and pair 2 has suite author T and also
// E: T gets pair 2, E gets pair 1, and the extension's author gets pair 1. The pointer leads into
// `confirmed` and lasts only while that vector stays unchanged.
const Confirmed* AdoptCompletion::evidence_for(const Payee& payee) const {
  const auto first = [&](auto&& fits) -> const Confirmed* {
    const auto found = std::find_if(confirmed.begin(), confirmed.end(), fits);
    return found == confirmed.end() ? nullptr : &*found;
  };
  if (payee.role == "suite-author") {
    return first([&](const Confirmed& c) { return c.result.suite.pubkey == payee.pubkey; });
  }
  if (payee.role == "evaluator") return first([&](const Confirmed& c) { return c.evaluator == payee.pubkey; });
  return confirmed.empty() ? nullptr : &confirmed.front();
}

// Works from the documents down to the events: the release and admission settle which digests
// count, then results are matched to checks, then a validating result is sought, and the payees
// come last. Unfitting events are passed over, since the lists may hold unrelated ones; a refusal
// comes when a required piece is absent or a cited result's identity is unresolved.
Result<AdoptCompletion> check_eval_adopt(const Quest& quest, const Adoption& adoption) {
  if (quest.acceptance.rule != "eval-adopt" || !quest.acceptance.eval) {
    return refuse(RC::IdentityMismatch, "the quest's rule isn't eval-adopt");
  }
  const eval_check::EvalAcceptance& acceptance = *quest.acceptance.eval;
  if (!acceptance.defaults) return refuse(RC::Malformed, "defaults");
  auto admission = adopt_release_and_admission(quest, adoption);
  if (!admission) return carry(std::move(admission.error()));

  // Must live until the return: the lists and maps below hold pointers and views into its
  // readings.
  AdoptPublications publications(adoption.parsed);
  std::vector<const Publication*> cited;
  for (const Event& event : adoption.results) {
    const Publication* read = publications.read(event);
    if (read != nullptr && adopt_listed(admission->reports, read->report_ref.digest) && read->subject &&
        *read->subject == acceptance.subject) {
      cited.push_back(read);
    }
  }
  // These are all the cited results on the subject, whether or not a check confirms them. A single
  // one with an unresolved identity refuses the whole adoption, even beside others that would do.
  const std::vector<const Publication*> kept = adopt_sorted_by_id(std::move(cited));
  for (const Publication* result : kept) {
    if (result->report.profile.identity == eval_ext::IdentityStrength::Unresolved) {
      return refuse(RC::NotAdmitted,
                    "a cited result's subject identity is unresolved, which no shared default may rest on");
    }
  }

  // Only a check that cites a result with the check marker can confirm it, so the
  // checks are grouped by the id they cite, each group in id order.
  std::vector<const Publication*> check_list;
  for (const Event& event : adoption.checks) {
    if (const Publication* read = publications.read(event)) check_list.push_back(read);
  }
  // The keys are views of the checks' own strings, held by the reader or the caller's index, so
  // nothing is copied.
  std::map<std::string_view, std::vector<const Publication*>> checks_of;
  // Sorting before grouping gives each group its id order, which lets the loop below settle on the
  // confirming check with the lowest id.
  for (const Publication* check : adopt_sorted_by_id(std::move(check_list))) {
    if (check->check) checks_of[*check->check].push_back(check);
  }

  AdoptCompletion out;
  std::set<std::string_view> confirmed_ids;
  for (const Publication* result : kept) {
    const auto group = checks_of.find(result->id);
    if (group == checks_of.end()) continue;
    for (const Publication* check : group->second) {
      auto confirmed = eval_check::confirmed_check(*result, *check, adoption.requests);
      // A check that fails only hands over to the next in its group; its reason is dropped, and a
      // result with no confirming check is left out.
      if (!confirmed) continue;
      // The publications are copied because the completion outlives the reader that holds them.
      out.confirmed.push_back(Confirmed{*result, *check, std::move(confirmed->evaluator)});
      break;
    }
  }
  if (out.confirmed.empty()) {
    return refuse(RC::NotAdmitted, "the admission cites no result on the extension that a check confirmed");
  }
  // Filled only once `out.confirmed` has stopped growing: the set holds views of its strings, and
  // a reallocation during the loop above could leave them dangling.
  for (const Confirmed& pair : out.confirmed) confirmed_ids.insert(pair.result.id);

  bool validated = false;
  for (const Event& event : adoption.results) {
    const Publication* v = publications.read(event);
    // The digest is sought in the admission's `validation` list, not in `reports`, and the result
    // named by the marker must be among the confirmed ones. The validating result itself needs no
    // check.
    if (v != nullptr && adopt_listed(admission->validation, v->report_ref.digest) && v->subject &&
        *v->subject == acceptance.subject && v->validates && confirmed_ids.contains(*v->validates) &&
        v->suite.pubkey != acceptance.subject.pubkey && v->report.verdict == eval_ext::Verdict::Pass) {
      validated = true;
      break;
    }
  }
  if (!validated) {
    return refuse(RC::NotAdmitted,
                  "the admission cites no externally validating result: a Better result on a second suite by another "
                  "author, naming a confirmed result with the validates marker");
  }

  // One pubkey may be pushed many times, for example an evaluator of three confirmed results;
  // `collapse` reduces it to a single payee with a single role.
  std::vector<Payee> payees{{acceptance.subject.pubkey, "extension-author"}};
  for (const Confirmed& pair : out.confirmed) {
    payees.push_back({pair.result.suite.pubkey, "suite-author"});
    payees.push_back({pair.evaluator, "evaluator"});
  }
  out.payees = eval_check::collapse(quest, payees);
  return out;
}

Result<std::vector<kb::Unsigned>> eval_adopt_awards(const Event& quest_event, const Adoption& adoption,
                                                    std::uint64_t accepted_at) {
  auto quest = parse_quest(quest_event);
  if (!quest) return carry(std::move(quest.error()));
  // This tests the time of acceptance; the release's own time is tested against the season inside
  // `check_eval_adopt`.
  if (auto r = in_season(*quest, accepted_at); !r) return carry(std::move(r.error()));
  auto completion = check_eval_adopt(*quest, adoption);
  if (!completion) return carry(std::move(completion.error()));
  if (adoption.release.created_at > accepted_at) {
    return refuse(RC::IdentityMismatch, "the release is newer than its acceptance");
  }
  // The completion holds parsed publications, while the award's evidence needs the events, so they
  // are found again by id.
  const auto event_with_id = [](std::span<const Event> events, const std::string& id) -> const Event* {
    const auto found = std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.id == id; });
    return found == events.end() ? nullptr : &*found;
  };
  std::vector<kb::Unsigned> out;
  // A refusal for one payee drops the awards already built, so the caller gets the full list or
  // none.
  for (const Payee& payee : completion->payees) {
    const Confirmed* pair = completion->evidence_for(payee);
    if (pair == nullptr) return refuse(RC::Malformed, "no confirmed pair for the payee");
    const Event* result = event_with_id(adoption.results, pair->result.id);
    if (result == nullptr) return refuse(RC::Malformed, "result");
    const Event* check = event_with_id(adoption.checks, pair->check.id);
    if (check == nullptr) return refuse(RC::Malformed, "check");
    // The order is fixed: `bind_eval_adopt` expects the release at 0, the result at 1 and the
    // check at 2.
    const eval_check::EvidenceEntry evidence[] = {
        {adoption.release, release_kind}, {*result, run_kind}, {*check, run_kind}};
    auto built = eval_check::award_parts(quest_event, *quest, payee, evidence, accepted_at);
    if (!built) return carry(std::move(built.error()));
    out.push_back(std::move(*built));
  }
  return out;
}

Result<void> bind_eval_adopt(const Award& award, const Quest& quest, const Adoption& adoption) {
  // The count is tested first because the entries are indexed from 0 to 2 below.
  if (award.rule != "eval-adopt" || award.evidence.size() != 3) {
    return refuse(RC::IdentityMismatch, "the award isn't an eval-adopt award");
  }
  if (award.evidence[0].id != adoption.release.id || award.evidence[0].pubkey != adoption.release.pubkey) {
    return refuse(RC::IdentityMismatch, "the award names another release");
  }
  auto completion = check_eval_adopt(quest, adoption);
  if (!completion) return carry(std::move(completion.error()));
  // This also refuses unless there is exactly one awardee, which `front()` on the next line relies
  // on.
  if (auto r = eval_check::paid(award.awardees, completion->payees); !r) return r;
  const Awardee& awardee = award.awardees.front();
  // Any confirmed pair that fits the awardee's role will do, not just the one `evidence_for` would
  // pick. An evaluator with two confirmed results may cite either, but not a result by someone
  // else.
  const bool cites_pair = std::any_of(completion->confirmed.begin(), completion->confirmed.end(),
                                      [&](const Confirmed& c) {
                                        if (c.result.id != award.evidence[1].id || c.check.id != award.evidence[2].id)
                                          return false;
                                        if (awardee.role == "evaluator") return c.evaluator == awardee.pubkey;
                                        if (awardee.role == "suite-author")
                                          return c.result.suite.pubkey == awardee.pubkey;
                                        return true;
                                      });
  if (!cites_pair) {
    return refuse(RC::IdentityMismatch, "the award's result and check aren't a confirmed pair of this adoption");
  }
  // The counterpart of the test in `eval_adopt_awards`: an acceptance at the same second as the
  // release passes.
  if (award.accepted_at < adoption.release.created_at) {
    return refuse(RC::IdentityMismatch, "the release is newer than its acceptance");
  }
  return {};
}

}  // namespace nostr::xp::eval_adopt
