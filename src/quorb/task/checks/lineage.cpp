/*
 * Tests that the sources behind a task's checks and knowledge do not overlap the task's own
 * sources, and converts these records to and from JSON. validate judges the requirements against a
 * plan; capture then freezes a copy through Lineage::of, and matches later compares that copy with
 * the requirements. Source identities are compared both as written and in the form task_of gives,
 * so different spellings of one task still meet. Reading JSON restores fields without judging
 * them, so validate or matches has to follow.
 */
#include "quorb/task/checks/lineage.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/digest.h"
#include "platform/record.h"
#include "quorb/task/checks.h"
#include "quorb/task/fields.h"
#include "quorb/verification.h"
#include "xp_ledger/entry.h"

namespace quorb::task::checks::lineage {

namespace record = platform::record;

namespace {

using IdentitySet = std::set<std::string, std::less<>>;

// Bounds the list as given, not the set built from it, which can hold twice as many: 256
// identities may add 256 task forms.
constexpr std::size_t max_source_identities = 256;
constexpr std::size_t max_knowledge_inputs = 16;
// This and the entry limit equal the limits used at capture. Lowering them here alone would let a
// context be captured that matches then refuses.
constexpr std::size_t max_frozen_bytes = 262'144;
constexpr std::size_t max_entry_bytes = 65'536;

bool source_identity(std::string_view identity) { return task::text(identity, 1024, false); }

// An empty set on either side counts as disjoint, so a task without exclusions needs no special
// case.
bool disjoint(const IdentitySet& left, const IdentitySet& right) {
  return std::none_of(left.begin(), left.end(), [&right](const std::string& item) { return right.contains(item); });
}

// The identity and its task form are both outside `excluded`.
bool identity_excluded(std::string_view identity, const IdentitySet& excluded) {
  return excluded.contains(identity) || excluded.contains(xp_ledger::entry::task_of(identity));
}

Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

Json CheckLineage::to_json() const {
  Json out = Json::object();
  out["check"] = check;
  out["sources"] = string_list(sources);
  return out;
}

Read<CheckLineage> CheckLineage::from_json(const Json& value) {
  CheckLineage out;
  auto r = record::read(value, {.name = "CheckLineage", .positional = true, .deny_unknown = true},
                        {record::required("check", out.check), record::required("sources", out.sources)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Json KnowledgeInput::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["version"] = version;
  out["digest"] = digest;
  out["path"] = path.text();
  out["sources"] = string_list(sources);
  return out;
}

Read<KnowledgeInput> KnowledgeInput::from_json(const Json& value) {
  KnowledgeInput out;
  auto r = record::read(
      value, {.name = "KnowledgeInput", .positional = true, .deny_unknown = true},
      {record::required("id", out.id), record::required("version", out.version), record::required("digest", out.digest),
       record::required("path", out.path, PathText::read), record::required("sources", out.sources)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Parses the text afresh on each call and holds it against the grant, so it serves both at capture
// and when a stored context is checked.
bool FrozenKnowledge::valid() const {
  if (text.size() > max_entry_bytes) return false;
  auto entry = xp_ledger::entry::Entry::parse(text);
  if (!entry) return false;
  if (entry->id != input.id || entry->version != input.version || entry->digest != input.digest) return false;
  // A withdrawn entry is refused even when its id, version and digest fit the grant.
  if (entry->status == xp_ledger::entry::Status::Withdrawn) return false;
  // Compared as sets, so order and repeats do not matter: sources written as a, b, a equal a grant
  // of b, a. A source missing on either side fails. The views point into entry and input, which
  // outlive them.
  const std::set<std::string_view> written(entry->provenance.written_from.begin(),
                                           entry->provenance.written_from.end());
  const std::set<std::string_view> granted(input.sources.begin(), input.sources.end());
  return written == granted;
}

Json FrozenKnowledge::to_json() const {
  Json out = Json::object();
  out["input"] = input.to_json();
  out["text"] = text;
  return out;
}

Read<FrozenKnowledge> FrozenKnowledge::from_json(const Json& value) {
  FrozenKnowledge out;
  auto r = record::read(
      value, {.name = "FrozenKnowledge", .positional = true, .deny_unknown = true},
      {record::required("input", out.input, KnowledgeInput::from_json), record::required("text", out.text)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Copies the three lists in their order. matches compares the copy exactly, so reordering a list
// in the requirements is enough to make a frozen lineage differ.
Lineage Lineage::of(const Requirements* requirements) {
  if (requirements == nullptr) return {};
  return Lineage{requirements->task_sources, requirements->source_exclusions, requirements->check_lineage};
}

bool Lineage::excludes_current(const std::vector<FrozenKnowledge>& knowledge, std::string_view current) const {
  // Holds the current task in both forms, and each source is looked up in both forms too. A source
  // is thus caught when it merely shares the task form and is spelled differently.
  const IdentitySet current_set{std::string(current), xp_ledger::entry::task_of(current)};
  for (const auto& entry : checks) {
    for (const auto& source : entry.sources) {
      if (identity_excluded(source, current_set)) return false;
    }
  }
  // Uses the sources of the grant, not those in the text; FrozenKnowledge::valid is what proves
  // the two equal.
  for (const auto& frozen : knowledge) {
    for (const auto& source : frozen.input.sources) {
      if (identity_excluded(source, current_set)) return false;
    }
  }
  return true;
}

Json Lineage::to_json() const {
  Json out = Json::object();
  out["task_sources"] = string_list(task_sources);
  out["source_exclusions"] = string_list(source_exclusions);
  Json list = Json::array();
  for (const auto& entry : checks) list.push_back(entry.to_json());
  out["checks"] = std::move(list);
  return out;
}

Read<Lineage> Lineage::from_json(const Json& value) {
  Lineage out;
  auto r = record::read(
      value, {.name = "Lineage", .positional = true, .deny_unknown = true},
      {record::required("task_sources", out.task_sources), record::required("source_exclusions", out.source_exclusions),
       record::required("checks", out.checks,
                        [](const Json& v) { return record::list<CheckLineage>(v, CheckLineage::from_json); })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Returns the identities together with their task forms, ready for disjoint. Input order is lost,
// and an empty list is accepted when required is false.
Result<std::set<std::string, std::less<>>> sources(const std::vector<std::string>& list, bool required) {
  if ((required && list.empty()) || list.size() > max_source_identities) {
    return std::unexpected(Error::invalid_command("source identities are missing or exceed their bound"));
  }
  IdentitySet out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& identity = list[i];
    // Searches the items before this one, by exact spelling. Two identities that differ but share
    // a task form both pass and share one entry in the set. With the bound of 256 this takes at
    // most 32,640 comparisons.
    const bool repeated = std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), identity) !=
                          list.begin() + static_cast<std::ptrdiff_t>(i);
    if (!source_identity(identity) || repeated) {
      return std::unexpected(Error::invalid_command("source identities must be unique nonempty text"));
    }
    out.insert(identity);
    out.insert(xp_ledger::entry::task_of(identity));
  }
  return out;
}

Result<void> validate(const Requirements& requirements, const verification::Plan& plan) {
  auto task_set = sources(requirements.task_sources, true);
  if (!task_set) return std::unexpected(std::move(task_set.error()));
  auto exclusion_set = sources(requirements.source_exclusions, false);
  if (!exclusion_set) return std::unexpected(std::move(exclusion_set.error()));
  IdentitySet excluded = std::move(*task_set);
  // merge moves over the elements not yet present and leaves duplicates behind in exclusion_set,
  // which is not used again.
  excluded.merge(*exclusion_set);

  // Equal counts, together with the tests for repeats and for membership in the plan below, give
  // one lineage entry per check. For a plan of A and B, the entries A, A have the right count but
  // fail at the second A.
  if (requirements.knowledge.size() > max_knowledge_inputs || requirements.check_lineage.size() != plan.checks.size()) {
    return std::unexpected(Error::invalid_command("every independent check needs source lineage"));
  }
  std::set<std::string_view> named;
  for (const auto& entry : requirements.check_lineage) {
    const bool in_plan = std::any_of(plan.checks.begin(), plan.checks.end(),
                                     [&entry](const verification::Check& check) { return check.id == entry.check; });
    if (!named.insert(entry.check).second || !in_plan) {
      return std::unexpected(Error::invalid_command("check lineage is missing, repeated, or source-excluded"));
    }
    auto check_set = sources(entry.sources, true);
    if (!check_set) return std::unexpected(std::move(check_set.error()));
    // Both sets carry task forms, so a check drawn from an excluded task is refused even if it
    // names another identity of that task.
    if (!disjoint(*check_set, excluded)) {
      return std::unexpected(Error::invalid_command("check lineage is missing, repeated, or source-excluded"));
    }
  }
  std::set<std::string_view> ids;
  for (const auto& input : requirements.knowledge) {
    // Ids must be unique across the inputs, so two versions of one document cannot be granted
    // together; version 0 is refused. The set keeps views into the requirements, which stay
    // unchanged during the call.
    const bool well_formed = identifier(input.id, true) && ids.insert(input.id).second && input.version != 0 &&
                             platform::digest::Sha256::parse(input.digest, platform::digest::Case::lower,
                                                             platform::digest::Prefix::required) &&
                             input.path.plain_relative();
    if (!well_formed) {
      return std::unexpected(Error::invalid_command("knowledge identity or source provenance is invalid"));
    }
    auto input_set = sources(input.sources, true);
    if (!input_set) return std::unexpected(std::move(input_set.error()));
    if (!disjoint(*input_set, excluded)) {
      return std::unexpected(Error::invalid_command("knowledge identity or source provenance is invalid"));
    }
  }
  return {};
}

// Without requirements, just an empty lineage with no knowledge matches.
bool matches(const Lineage& lineage, const std::vector<FrozenKnowledge>& knowledge, const Requirements* requirements,
             std::optional<std::string_view> current) {
  if (lineage != Lineage::of(requirements)) return false;
  const std::vector<KnowledgeInput> none;
  // The named empty vector gives the reference something to bind to when there are no
  // requirements.
  const auto& granted = requirements != nullptr ? requirements->knowledge : none;
  if (knowledge.size() != granted.size()) return false;
  std::size_t total = 0;
  // Pairs by position, which works because capture freezes the documents in the order of their
  // grants. The size test above keeps the index within both lists.
  for (std::size_t i = 0; i < knowledge.size(); ++i) {
    if (knowledge[i].input != granted[i]) return false;
  }
  for (const auto& frozen : knowledge) {
    if (!frozen.valid()) return false;
    total += frozen.text.size();
  }
  // The total may equal the ceiling: four texts of 65,536 bytes make exactly 262,144 and pass, and
  // one further byte in a fifth text is refused.
  if (total > max_frozen_bytes) return false;
  // With no current task given, the comparisons above decide alone.
  return !current || lineage.excludes_current(knowledge, *current);
}

}  // namespace quorb::task::checks::lineage
