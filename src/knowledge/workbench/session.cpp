/*
 * Keeps a curation session in memory, converts it to and from strict JSON text, and decides which
 * candidate entries may join it. `Selection::check` and `Selection::disclosure` are the tests the
 * operations share. `edit` parses a document, replaces its origin list with the selection's,
 * renders it again and appends the result; `lint` and `draft_study` then work on the last
 * candidate. Decoding checks only the form, so `read` applies the selection and candidate rules
 * afterwards. A candidate's place in the list is its revision number, so the list must not be
 * reordered or thinned. Changes stay in memory until `save` creates a new file.
 */
#include "knowledge/workbench/session.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "knowledge/prospective.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "xp_ledger/entry.h"

namespace knowledge::workbench {

namespace {

namespace rec = platform::record;
using xp_ledger::entry::Entry;

constexpr std::string_view workbench_source_message = "Invalid retained source reference or disclosure bound";
constexpr std::string_view workbench_policy_message = "Invalid disclosure policy or cost";
constexpr std::string_view workbench_provenance_message = "Retained candidate identity or source provenance changed";
constexpr std::string_view workbench_lint_message = "Fix candidate lint problems before drafting a study";
// Each of these keys must be present in a selection's costs, though its amount may be null.
// Further keys are allowed.
constexpr std::array<std::string_view, 3> workbench_cost_keys = {"acquisition_usd", "setup_usd", "checks_usd"};

// The one shape for all records read here, so a selection file is held to the same strictness as a
// session file.
constexpr rec::Shape workbench_shape(std::string_view name) {
  return rec::Shape{.name = name, .positional = false, .deny_unknown = true};
}

// The reader of every session and selection text: duplicates kept, so that the
// record reader can refuse a member given twice.
platform::json::TextOptions workbench_text_options() {
  platform::json::TextOptions options;
  options.keep_duplicates = true;
  return options;
}

// The limit counts bytes before trimming, so 1,025 spaces fail on size and two spaces fail as
// blank. The text itself is kept untrimmed.
bool workbench_field_holds(std::string_view text) {
  return text.size() <= source_field_limit && !platform::text::trim_white_space(text).empty();
}

// Checks the members only; lengths, digest form and forbidden strings are left to
// `Selection::check`.
Result<Source> workbench_source_from_json(const Json& value) {
  Source s;
  auto read = rec::read(value, workbench_shape("Source"),
                        {rec::required("task", s.task), rec::required("run", s.run), rec::required("group", s.group),
                         rec::required("artifact", s.artifact), rec::required("citation", s.citation),
                         rec::required("disclosed", s.disclosed)});
  if (!read) return std::unexpected(std::move(read.error()));
  return s;
}

// Costs: any key, null or a number; a key given twice keeps its last value.
Result<std::map<std::string, std::optional<double>>> workbench_costs_from_json(const Json& value) {
  // Has to come before the loop, because items() would also walk an array, with its indexes as
  // keys.
  auto object = rec::map(value);
  if (!object) return std::unexpected(std::move(object.error()));
  std::map<std::string, std::optional<double>> costs;
  for (const auto& [key, amount] : value.items()) {
    auto read = rec::Reader<std::optional<double>>::read(amount);
    if (!read) return std::unexpected(std::move(read.error()));
    costs[key] = *read;
  }
  return costs;
}

// Takes revision and digest as they are written; `Session::read` compares them with the position
// and the bytes.
Result<Candidate> workbench_candidate_from_json(const Json& value) {
  Candidate c;
  auto read = rec::read(
      value, workbench_shape("Candidate"),
      {rec::required("revision", c.revision), rec::required("bytes", c.bytes), rec::required("digest", c.digest),
       rec::required("problems", c.problems, [](const Json& v) { return rec::list<Problem>(v, problem_from_json); })});
  if (!read) return std::unexpected(std::move(read.error()));
  return c;
}

// The three members that `Attempt::to_json` may write as null are the ones read as optional.
Result<Attempt> workbench_attempt_from_json(const Json& value) {
  Attempt a;
  auto read = rec::read(
      value, workbench_shape("Attempt"),
      {rec::required("model_basis", a.model_basis), rec::optional("unknown_cost_reason", a.unknown_cost_reason),
       rec::optional("model_usd", a.model_usd), rec::optional("embedding_usd", a.embedding_usd),
       rec::required("known_lower_bound_usd", a.known_lower_bound_usd), rec::required("outcomes", a.outcomes)});
  if (!read) return std::unexpected(std::move(read.error()));
  return a;
}

// An absent value is written as null, not dropped, so the key is still there and an unknown cost
// stays distinct from 0.
Json workbench_optional(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json workbench_optional(const std::optional<double>& amount) { return amount ? Json(*amount) : Json(nullptr); }

// The task, run and group of every source, sorted by bytes, each once.
std::vector<std::string> workbench_written_from(const Selection& selection) {
  std::vector<std::string> out;
  for (const Source& s : selection.sources) {
    out.push_back(s.task);
    out.push_back(s.run);
    out.push_back(s.group);
  }
  // unique drops only neighbouring repeats, so the sort must come first. Sources (t1, r1, g1) and
  // (t1, r2, g1) give g1, r1, r2, t1.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Works on a copy, so the caller's corpus stays as it was while lint also sees the selection's own
// tasks.
lint::Corpus workbench_corpus(const lint::Corpus& corpus, const Selection& selection) {
  lint::Corpus copy = corpus;
  for (const Source& s : selection.sources) copy.tasks.push_back(s.task);
  return copy;
}

// An entry without citations is refused first, since all_of would accept an empty list. Citations
// must match a source's byte for byte.
bool workbench_cites_selected(const std::vector<std::string>& cites, const Selection& selection) {
  if (cites.empty()) return false;
  return std::all_of(cites.begin(), cites.end(), [&](const std::string& cite) {
    return std::any_of(selection.sources.begin(), selection.sources.end(),
                       [&](const Source& s) { return s.citation == cite; });
  });
}

// Rules 1 and 3 to 6 of a stored candidate at `position` (from 1).
bool workbench_candidate_holds(const Candidate& c, std::size_t position, const Entry& entry,
                               const Selection& selection) {
  // The third stored candidate must carry revision 3, and its digest is computed afresh from the
  // stored bytes, so changed bytes or a removed earlier revision show up here.
  if (c.revision != position || xp_ledger::entry::digest(c.bytes) != c.digest) return false;
  // The same condition `edit` sets before it appends a candidate.
  if (entry.status != xp_ledger::entry::Status::Candidate || !entry.evidence.empty()) return false;
  if (!workbench_cites_selected(entry.provenance.cites, selection)) return false;
  const auto& from = entry.provenance.written_from;
  const auto listed = [&](const std::string& text) { return std::find(from.begin(), from.end(), text) != from.end(); };
  // Each source must have its task, run and group listed. Additional strings in the list do not
  // fail the test.
  return std::all_of(selection.sources.begin(), selection.sources.end(),
                     [&](const Source& s) { return listed(s.task) && listed(s.run) && listed(s.group); });
}

}  // namespace

// ---- the selection ----

Result<void> Selection::disclosure(std::string_view text) const {
  // A plain substring search: "key1" is found inside "monkey12" but not in "KEY1". The message
  // does not say which string matched, so the private text is not repeated in an error.
  for (const std::string& f : forbidden) {
    if (text.find(f) != std::string_view::npos) return std::unexpected(std::string(forbidden_message));
  }
  return {};
}

// `start`, `read`, `edit` and `harvest` all call this before they go on. The first rule broken
// decides the message.
Result<void> Selection::check() const {
  if (sources.empty() || sources.size() > max_sources) {
    return std::unexpected(std::string("Select 1 to 16 retained sources"));
  }
  for (const Source& s : sources) {
    // The disclosed text has only an upper bound and may be empty, unlike the four reference
    // fields.
    const bool holds = workbench_field_holds(s.task) && workbench_field_holds(s.run) &&
                       workbench_field_holds(s.group) && workbench_field_holds(s.citation) &&
                       prospective::valid_digest(s.artifact) && s.disclosed.size() <= disclosed_limit;
    if (!holds) return std::unexpected(std::string(workbench_source_message));
    if (auto passed = disclosure(s.disclosed); !passed) return passed;
  }
  for (std::string_view key : workbench_cost_keys) {
    if (costs.find(std::string(key)) == costs.end()) return std::unexpected(std::string(workbench_policy_message));
  }
  for (const auto& [key, amount] : costs) {
    // A null amount means unknown and passes, as does 0. The isfinite test is needed for NaN,
    // which is not less than 0 and would slip past the second test.
    if (amount && (!std::isfinite(*amount) || *amount < 0)) {
      return std::unexpected(std::string(workbench_policy_message));
    }
  }
  return {};
}

harvest::Record Selection::record() const {
  harvest::Record r;
  if (!sources.empty()) {
    r.run = sources.front().run;
    r.task = sources.front().task;
  }
  // Each text follows its own citation line, which ties the text to the citation an entry must
  // use. `Session::harvest` bounds the length of the joined text.
  for (const Source& s : sources) r.text += fmt::format("Source citation: {}\n{}\n", s.citation, s.disclosed);
  return r;
}

// The ordered JSON type keeps members in the order they are added, and the map yields costs sorted
// by key, so equal selections give equal text.
Json Selection::to_json() const {
  Json out = Json::object();
  Json list = Json::array();
  for (const Source& s : sources) {
    list.push_back(Json{{"task", s.task},
                        {"run", s.run},
                        {"group", s.group},
                        {"artifact", s.artifact},
                        {"citation", s.citation},
                        {"disclosed", s.disclosed}});
  }
  out["sources"] = std::move(list);
  out["forbidden"] = forbidden;
  Json cost_object = Json::object();
  for (const auto& [key, amount] : costs) cost_object[key] = workbench_optional(amount);
  out["costs"] = std::move(cost_object);
  return out;
}

// Applies no limits; a caller must run `check` or go through `Session::start` before relying on
// the result.
Result<Selection> Selection::from_json(const Json& value) {
  Selection s;
  auto read = rec::read(
      value, workbench_shape("Selection"),
      {rec::required("sources", s.sources,
                     [](const Json& v) { return rec::list<Source>(v, workbench_source_from_json); }),
       rec::required("forbidden", s.forbidden), rec::required("costs", s.costs, workbench_costs_from_json)});
  if (!read) return std::unexpected(std::move(read.error()));
  return s;
}

Result<Selection> Selection::from_text(std::string_view text) {
  auto value = platform::json::read_record_text(text, workbench_text_options());
  if (!value) return std::unexpected(std::move(value.error()));
  auto selection = from_json(*value);
  // Record errors carry no position of their own, so the end of the text is added here. Errors of
  // the JSON reader above are passed on as they come.
  if (!selection) return std::unexpected(platform::json::at_end_of(std::move(selection.error()), text, text.size()));
  return selection;
}

// ---- records ----

Json Candidate::to_json() const {
  Json problem_list = Json::array();
  // The namespace is spelled out because the member `to_json` would otherwise hide the free
  // function.
  for (const Problem& p : problems) problem_list.push_back(knowledge::to_json(p));
  return Json{{"revision", revision}, {"bytes", bytes}, {"digest", digest}, {"problems", std::move(problem_list)}};
}

Json Attempt::to_json() const {
  return Json{{"model_basis", model_basis},
              {"unknown_cost_reason", workbench_optional(unknown_cost_reason)},
              {"model_usd", workbench_optional(model_usd)},
              {"embedding_usd", workbench_optional(embedding_usd)},
              {"known_lower_bound_usd", known_lower_bound_usd},
              {"outcomes", outcomes}};
}

Json Session::to_json() const {
  Json candidate_list = Json::array();
  for (const Candidate& c : candidates) candidate_list.push_back(c.to_json());
  Json attempt_list = Json::array();
  for (const Attempt& a : attempts) attempt_list.push_back(a.to_json());
  Json out = Json::object();
  out["v"] = v;
  out["selection"] = selection.to_json();
  out["candidates"] = std::move(candidate_list);
  out["attempts"] = std::move(attempt_list);
  return out;
}

// `save` both measures and writes exactly this text, so a change of layout also shifts what fits
// under the session limit.
std::string Session::render() const {
  std::string out;
  platform::json::append_pretty(out, to_json(), platform::json::Form{.explicit_exponent_sign = true});
  return out;
}

Result<Session> Session::start(Selection selection) {
  if (auto checked = selection.check(); !checked) return std::unexpected(std::move(checked.error()));
  // Filled by position: the order must stay that of the fields in `Session`.
  return Session{std::string(session_schema), std::move(selection), {}, {}};
}

Result<Session> Session::decode(std::string_view text) {
  auto value = platform::json::read_record_text(text, workbench_text_options());
  if (!value) return std::unexpected(std::move(value.error()));
  Session s;
  auto read = rec::read(
      *value, workbench_shape("Session"),
      {rec::required("v", s.v), rec::required("selection", s.selection, Selection::from_json),
       rec::required("candidates", s.candidates,
                     [](const Json& v) { return rec::list<Candidate>(v, workbench_candidate_from_json); }),
       rec::required("attempts", s.attempts,
                     [](const Json& v) { return rec::list<Attempt>(v, workbench_attempt_from_json); })});
  if (!read) return std::unexpected(platform::json::at_end_of(std::move(read.error()), text, text.size()));
  // Tested after the members are read, so a text of another schema with different members fails
  // with a record message instead of this one.
  if (s.v != session_schema) return std::unexpected(std::string("Unsupported knowledge workbench session"));
  return s;
}

Result<Session> Session::read(const std::filesystem::path& path) {
  namespace files = platform::files;
  // Links are followed here, while harvested files in staging are read with links refused.
  auto bytes = files::read_file(path, session_limit, files::Links::follow, files::Wipe::never);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large) return std::unexpected(std::string(session_too_large));
    return std::unexpected(files::io_error_text(bytes.error()));
  }
  auto session = decode(*bytes);
  if (!session) return session;
  // The selection comes before the candidates because they are judged against its sources and
  // forbidden strings.
  if (auto checked = session->selection.check(); !checked) return std::unexpected(std::move(checked.error()));
  // One failing candidate refuses the whole session, including when a later revision would pass.
  // Stored problems are not computed again here.
  for (std::size_t i = 0; i < session->candidates.size(); ++i) {
    const Candidate& c = session->candidates[i];
    auto entry = Entry::parse(c.bytes);
    if (!entry) return std::unexpected(entry.error().message());
    if (auto passed = session->selection.disclosure(c.bytes); !passed)
      return std::unexpected(std::move(passed.error()));
    if (!workbench_candidate_holds(c, i + 1, *entry, session->selection)) {
      return std::unexpected(std::string(workbench_provenance_message));
    }
  }
  return session;
}

Result<void> Session::save(const std::filesystem::path& path, platform::files::Writer& writer) const {
  const std::string text = render();
  // Tested before anything is created, so `save` does not leave a file that `read` would refuse
  // for its size. Exactly 4,194,304 bytes still pass.
  if (text.size() > session_limit) return std::unexpected(std::string(session_too_large));
  if (auto written = platform::files::write_new(path, text, 0600, writer); !written) {
    return std::unexpected(platform::files::io_error_text(written.error()));
  }
  return {};
}

// ---- operations ----

Result<Candidate> Session::edit(std::string_view document, const lint::Corpus& corpus) {
  // Each refusal returns before the push at the end, so a failed edit leaves the candidate list as
  // it was.
  if (auto checked = selection.check(); !checked) return std::unexpected(std::move(checked.error()));
  // A document of 131,072 bytes passes and one of 131,073 does not. The size is tested before the
  // text is searched or parsed.
  if (document.size() > document_limit) return std::unexpected(std::string("Candidate exceeds 128 KiB"));
  if (auto passed = selection.disclosure(document); !passed) return std::unexpected(std::move(passed.error()));
  auto entry = Entry::parse(document);
  if (!entry) return std::unexpected(entry.error().message());
  if (entry->status != xp_ledger::entry::Status::Candidate || !entry->evidence.empty()) {
    return std::unexpected(std::string("Workbench edits require a candidate without admission evidence"));
  }
  if (!workbench_cites_selected(entry->provenance.cites, selection)) {
    return std::unexpected(std::string("Candidate citation is not an explicitly selected source"));
  }
  // Replaces whatever the document claimed, so the origins come from the selection. `read` later
  // requires these same strings to be listed.
  entry->provenance.written_from = workbench_written_from(selection);
  const lint::Corpus tasks = workbench_corpus(corpus, selection);
  std::string rendered = entry->render();
  // Lint judges the entry parsed back from the rendered text, the form that is stored, and not the
  // document as it was given.
  auto parsed = Entry::parse(rendered);
  if (!parsed) return std::unexpected(parsed.error().message());
  Candidate c;
  c.revision = candidates.size() + 1;
  // The digest covers the rendered bytes, so it can differ from a digest of the given document. It
  // must be taken before the next line moves the text away.
  c.digest = xp_ledger::entry::digest(rendered);
  c.bytes = std::move(rendered);
  // Problems do not refuse the edit; they are stored with the candidate, and `draft_study` refuses
  // while there are any.
  c.problems = lint::lint(std::span<const Entry>(&*parsed, 1), tasks);
  candidates.push_back(c);
  return c;
}

// Computes the problems afresh for the given corpus and leaves those stored with the candidate
// unchanged.
Result<std::vector<Problem>> Session::lint(const lint::Corpus& corpus) const {
  if (candidates.empty()) return std::unexpected(std::string(no_candidate));
  const std::string& bytes = candidates.back().bytes;
  // Needed because a session from `decode` has not had its candidates screened.
  if (auto passed = selection.disclosure(bytes); !passed) return std::unexpected(std::move(passed.error()));
  auto entry = Entry::parse(bytes);
  if (!entry) return std::unexpected(entry.error().message());
  return lint::lint(std::span<const Entry>(&*entry, 1), workbench_corpus(corpus, selection));
}

Result<study::Plan> Session::draft_study(study::Plan plan) const {
  if (candidates.empty()) return std::unexpected(std::string(no_candidate));
  const Candidate& last = candidates.back();
  // Both lists must be empty: the stored one, made with the corpus of that edit, and a fresh one
  // made with only the selection's tasks. A problem that only the edit's corpus revealed therefore
  // still blocks the draft.
  if (!last.problems.empty()) return std::unexpected(std::string(workbench_lint_message));
  auto problems = lint(lint::Corpus{});
  if (!problems) return std::unexpected(std::move(problems.error()));
  if (!problems->empty()) return std::unexpected(std::string(workbench_lint_message));
  // A plan made for revision 1 is refused once revision 2 with other bytes has been appended.
  if (plan.candidate_digest != last.digest) {
    return std::unexpected(std::string("Study draft must pin the exact candidate bytes"));
  }
  auto entry = Entry::parse(last.bytes);
  if (!entry) return std::unexpected(entry.error().message());
  const auto& from = entry->provenance.written_from;
  // Added behind the plan's own source tasks, without removing repeats. The list holds the runs
  // and groups as well as the tasks.
  plan.source_tasks.insert(plan.source_tasks.end(), from.begin(), from.end());
  for (const study::Case& c : plan.cases) {
    if (c.partition != study::Partition::Confirmation) continue;
    // The material an entry was written from cannot also confirm it: with group g1 selected, a
    // confirmation case of g1 refuses the plan, while a case of g1 in another partition passes
    // this loop.
    const bool selected = std::any_of(selection.sources.begin(), selection.sources.end(),
                                      [&](const Source& s) { return s.group == c.group; });
    if (selected) return std::unexpected(std::string("Source group cannot count as confirmation"));
  }
  // Runs last, so that the plan is validated with the added source tasks in it. The plan was
  // passed by value, so a refusal does not alter the caller's copy.
  if (auto valid = plan.validate(std::span<const Entry>(&*entry, 1)); !valid) {
    return std::unexpected(valid.error().message());
  }
  return plan;
}

}  // namespace knowledge::workbench
