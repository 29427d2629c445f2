// The ledger command's reading of the relay: the trusted referees' records, every
// event their awards cite, the trainer map, the hosted requests the publications
// name and the adoption documents, gathered for the derivation.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "nostr/eval_ext.h"
#include "nostr/xp.h"
#include "pellumbrix/xpnet/eval/documents.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "xp_ledger/eval.h"

namespace pellumbrix::xpnet {
namespace ledger_read_detail {

using Event = nostr::domain::event::Event;
using Json = nlohmann::ordered_json;
// The most ids or values one filter names.
constexpr std::size_t slice_size = 1000;

// The events gathered so far, each id once.
struct Gathered {
  std::vector<Event> events;
  std::set<std::string, std::less<>> held;

  void add(Event event) {
    if (held.insert(event.id).second) events.push_back(std::move(event));
  }
};

// Fetches the ids not held yet, in ascending order, in slices.
std::expected<void, std::string> fetch_ids(const eval::Query& query, const std::set<std::string>& ids, Gathered& into) {
  std::vector<std::string> missing;
  for (const std::string& id : ids) {
    if (!into.held.contains(id)) missing.push_back(id);
  }
  auto fetched = eval::query_by_ids(query, missing, [&into](Event event) { into.add(std::move(event)); });
  if (!fetched) return std::unexpected(fetched.error().message());
  return {};
}

}  // namespace ledger_read_detail

std::expected<LedgerInput, std::string> read_ledger(const eval::Query& query,
                                                    const std::optional<std::filesystem::path>& documents_dir,
                                                    const xp_ledger::XpTrust& trust) {
  using ledger_read_detail::Event;
  using ledger_read_detail::Json;
  ledger_read_detail::Gathered set;
  // The trusted referees' quest versions, awards and revocations.
  auto first = query(Json{{"kinds", {nostr::xp::quest_kind, nostr::xp::award_kind, nostr::xp::revocation_kind}},
                          {"authors", std::vector<std::string>(trust.referees.begin(), trust.referees.end())},
                          {"limit", ledger_read_detail::slice_size}});
  if (!first) return std::unexpected(first.error().message());
  for (Event& event : *first) set.add(std::move(event));

  // Everything the awards cite: quest versions, evidence and knowledge entries.
  std::set<std::string> cited;
  for (const Event& event : set.events) {
    if (event.kind != nostr::xp::award_kind) continue;
    auto award = nostr::xp::parse_award(event);
    if (!award) continue;
    cited.insert(award->quest.id);
    for (const auto& pointer : award->evidence) cited.insert(pointer.id);
    if (award->entry) cited.insert(award->entry->id);
  }
  if (auto fetched = ledger_read_detail::fetch_ids(query, cited, set); !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }

  // The trainer map, read as the referee reads it.
  auto trainers = query(Json{{"kinds", {13193, 13195}}, {"limit", ledger_read_detail::slice_size}});
  if (!trainers) return std::unexpected(trainers.error().message());
  for (Event& event : *trainers) set.add(std::move(event));

  // The adoption documents the releases pin, and the reports their admissions cite.
  std::vector<Event> releases;
  for (const Event& event : set.events) {
    if (event.kind == nostr::xp::release_kind) releases.push_back(event);
  }
  LedgerInput out;
  out.documents = eval::documents_for(query, documents_dir, releases);
  const std::vector<std::string> reports = xp_ledger::eval::cited_report_hexes(out.documents);
  for (std::size_t at = 0; at < reports.size(); at += ledger_read_detail::slice_size) {
    const std::size_t count = std::min(ledger_read_detail::slice_size, reports.size() - at);
    const std::vector<std::string> slice(reports.begin() + static_cast<std::ptrdiff_t>(at),
                                         reports.begin() + static_cast<std::ptrdiff_t>(at + count));
    auto answer =
        query(Json{{"kinds", {nostr::xp::run_kind}}, {"#x", slice}, {"limit", ledger_read_detail::slice_size}});
    if (!answer) return std::unexpected(answer.error().message());
    for (Event& event : *answer) set.add(std::move(event));
  }

  // The signed requests of hosted results that do not carry theirs inline.
  std::set<std::string> requested;
  for (const auto& [id, indexed] : xp_ledger::eval::publications(set.events)) {
    const auto& publication = indexed.publication;
    if (!publication.request && publication.report.profile.requester) {
      requested.insert(publication.report.profile.requester->id);
    }
  }
  if (auto fetched = ledger_read_detail::fetch_ids(query, requested, set); !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }
  out.events = std::move(set.events);
  return out;
}

}  // namespace pellumbrix::xpnet
