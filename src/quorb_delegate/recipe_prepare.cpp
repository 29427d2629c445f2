// The knowledge selection of a turn, its groundwork and the whole preparation.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "knowledge/knowledge.h"
#include "knowledge/search.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/json_edit.h"
#include "platform/text.h"
#include "quorb_delegate/briefing_orwick.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/recipe.h"
#include "quorb_delegate/say.h"
#include "quorb_delegate/terminal.h"
#include "quorb_delegate/usage.h"

namespace quorb_delegate::recipe {

namespace {

namespace ow = component::orwick;

// The most hits one search asks for, and so the most entries Orwick is given to choose from.
constexpr std::size_t knowledge_hits = 12;
// An entry file is a short Markdown text; a larger one is not read.
constexpr std::size_t knowledge_file_limit = 4U << 20;
// Criteria past the twelfth are left out of the knowledge selection.
constexpr std::size_t requirement_texts_most = 12;
constexpr std::string_view no_orwick = "no Orwick for this run";
// Stored as the "why" of an ahead record that was supplied but not used.
constexpr std::string_view ahead_unfit = "it was prepared for another request or knowledge base";
constexpr std::string_view directions_gathered =
    "The files and command outputs in this briefing were gathered just before you started and are current: use "
    "them instead of reading or running them again. Work in few, large steps.";
constexpr std::string_view directions_plain = "Work in few, large steps.";
// Of the three conclusions this one takes precedence: a question is not surveyed even when the
// turn asks for a survey.
constexpr std::string_view conclusion_question =
    "Orwick read this request as a question, so the host gathered no evidence for it: find the answer by reading "
    "files and running read-only commands.";
constexpr std::string_view conclusion_surveyed =
    "No explorer ran for this request. The evidence below comes from the host's read-only probes and Orwick's file "
    "survey.";
constexpr std::string_view conclusion_plain =
    "The host gathered no evidence for this request: read the files and run the commands you need.";

// The request's first non-blank line, trimmed and clipped to 120 characters, or
// "Request".
std::string prepare_title(std::string_view request) {
  // A request of "\n\n  Fix the parser \nand the tests" gives "Fix the parser".
  for (std::string_view line : platform::text::split_lines(request)) {
    const std::string_view trimmed = platform::text::trim_white_space(line);
    if (!trimmed.empty()) return judge::clip(trimmed, 120);
  }
  // Reached when the request is empty or has nothing but blank lines.
  return "Request";
}

// Runs of white space as single spaces.
std::string prepare_collapsed(std::string_view text) {
  // A space is only noted when seen and written before the next other character, and not at the
  // start, so white space at both ends vanishes: "  a \n b  " becomes "a b". Bytes of multi-byte
  // UTF-8 characters match none of the tested ones and pass through unchanged.
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The embedding cost is a number only when embeddings were used and their cost is known. Otherwise
// it is null rather than 0, so an unknown cost does not read as free.
Json knowledge_search_record(const knowledge::search::Search& found, const Json& skipped) {
  Json hits = Json::array();
  for (const auto& hit : found.hits) hits.push_back(knowledge::search::to_json(hit));
  Json out = Json::object();
  out["hits"] = std::move(hits);
  out["embedding_usd"] = !found.lexical_reason && found.cost_known ? Json(found.embedding_usd) : Json();
  out["lexical_only"] = found.lexical_reason ? Json(*found.lexical_reason) : Json();
  out["skipped_dirs"] = skipped;
  return out;
}

Json candidates_json(const std::vector<Candidate>& candidates) {
  Json out = Json::array();
  for (const Candidate& candidate : candidates) out.push_back(candidate.to_json());
  return out;
}

}  // namespace

// ---- knowledge selection ----

std::pair<briefing_knowledge::Knowledge, Json> select_knowledge(std::string_view task,
                                                                const std::vector<std::string>& requirements,
                                                                const std::vector<std::filesystem::path>& dirs,
                                                                const ow::OrwickMode& mode,
                                                                const record::Recorder& recorder) {
  // Merges the folders into one base, with the entry texts kept beside it by id. A folder that
  // does not load is noted with its reason and the rest go on.
  knowledge::Base loaded;
  std::vector<std::pair<std::string, std::string>> texts;
  Json skipped = Json::array();
  for (const auto& dir : dirs) {
    auto base = knowledge::Base::load(dir, false);
    if (!base) {
      skipped.push_back(Json{{"dir", platform::text::path_text(dir)}, {"why", base.error().message()}});
      continue;
    }
    for (auto& entry : base->entries) {
      // The first folder holding an id wins. In the order knowledge_dirs gives, an entry of the
      // default folder hides a workspace entry of the same id.
      if (loaded.get(entry.id) != nullptr) continue;
      auto text = platform::files::read_file(dir / (entry.id + ".md"), knowledge_file_limit,
                                             platform::files::Links::follow);
      // An entry enters the base only once its text is in hand, so after an unreadable or
      // non-UTF-8 file a later folder can still supply the same id.
      if (!text || !platform::text::is_utf8(*text)) continue;
      // The id is copied here before the entry is moved into the base on the next line.
      texts.emplace_back(entry.id, std::move(*text));
      loaded.entries.push_back(std::move(entry));
    }
  }
  if (loaded.entries.empty()) {
    return {briefing_knowledge::Knowledge{}, Json{{"skipped", "no knowledge base entries here"}, {"dirs", skipped}}};
  }

  // A missing embedder does not stop the search: the retriever then works on words alone and
  // carries the embedder's error as the reason, which ends up under "lexical_only". Either way the
  // base is moved into the retriever, so later lookups go through retriever.base().
  auto embedder = knowledge::search::Embedder::house();
  auto retriever = embedder
                       ? knowledge::search::Retriever::create(
                             std::move(loaded), std::make_shared<knowledge::search::Embedder>(std::move(*embedder)),
                             knowledge::default_cache())
                       : knowledge::search::Retriever::lexical(std::move(loaded), embedder.error().message());
  const knowledge::search::Search found = retriever.search(task, knowledge_hits);
  Json search = knowledge_search_record(found, skipped);

  briefing_knowledge::Knowledge candidates;
  for (const auto& hit : found.hits) {
    // Written as a negation so that a score that is not a number is dropped along with zero and
    // negative ones.
    if (!(hit.score > 0)) continue;
    const auto* entry = retriever.base().get(hit.id);
    const auto text = std::find_if(texts.begin(), texts.end(), [&](const auto& pair) { return pair.first == hit.id; });
    if (entry == nullptr || text == texts.end()) continue;
    const std::string_view digest = platform::digest::strip(entry->digest, platform::digest::Prefix::optional);
    candidates.entries.push_back(briefing_knowledge::Entry{entry->id, entry->version, text->second, std::string(digest),
                                                           hit.score, std::nullopt});
  }
  // Both lists must be empty to stop here, since requirements are put to the selection even when
  // the search found nothing usable. groundwork passes no requirements, so on that path an empty
  // search ends without asking Orwick.
  if (candidates.entries.empty() && requirements.empty()) {
    return {briefing_knowledge::Knowledge{}, Json{{"search", std::move(search)}, {"kept", Json::array()}}};
  }

  // The outcome holds either a selection or an error text, while the selection's own record comes
  // back separately and is kept in both cases.
  auto [outcome, selection] = briefing_orwick::select(briefing_orwick::BriefingSettings{}, task, candidates,
                                                      requirements, mode, recorder);
  Json out = Json::object();
  out["search"] = std::move(search);
  out["selection"] = std::move(selection);
  if (auto* chosen = std::get_if<briefing_orwick::Selection>(&outcome)) {
    briefing_knowledge::Knowledge knowledge;
    knowledge.entries = std::move(chosen->kept);
    knowledge.flagged = std::move(chosen->flagged);
    knowledge.kept_note = std::move(chosen->kept_note);
    knowledge.note = std::move(chosen->note);
    return {std::move(knowledge), std::move(out)};
  }
  // A failed selection gives no knowledge at all, not the unjudged candidates; what the search
  // found remains in the record.
  out["error"] = std::get<std::string>(outcome);
  return {briefing_knowledge::Knowledge{}, std::move(out)};
}

// ---- groundwork ----

Groundwork groundwork(const ow::OrwickMode& mode, const record::Recorder& recorder, std::string_view request,
                      std::string_view earlier, const std::filesystem::path& workspace,
                      const std::vector<std::filesystem::path>& knowledge_dirs,
                      const std::function<void(std::string_view)>& sink) {
  // The knowledge search works from the instruction built out of the request and the earlier text,
  // while the check question sees the request alone.
  const std::string instruction = terminal::instruction(request, earlier);
  // No survey has run on this path, so the list of surveyed paths is empty and candidates can come
  // only from the request's backtick spans.
  std::vector<Candidate> candidates = check_candidates(request, {}, workspace);

  // The three decisions run side by side; each thread hands its progress lines to
  // the caller's sink, never to standard output.
  auto captured = [&sink]() -> std::optional<say::Captured> {
    // Calling an empty std::function throws, so without a sink no capture is installed.
    if (!sink) return std::nullopt;
    return say::capture(sink);
  };
  // Declared outside the block so that they outlive the threads. Each thread writes one of the
  // three, and they are read only after the block has closed.
  std::pair<std::optional<Class>, Json> classed;
  std::pair<briefing_knowledge::Knowledge, Json> selected;
  std::pair<std::vector<Candidate>, std::optional<std::string>> checked;
  {
    // The mode and the recorder are shared by the three threads. The guard needs a name: it has to
    // live until the end of the thread's body for the lines of the ask to reach the sink.
    std::jthread class_thread([&] {
      auto guard = captured();
      classed = ask_class(mode, recorder, request, earlier);
    });
    std::jthread knowledge_thread([&] {
      auto guard = captured();
      selected = select_knowledge(instruction, {}, knowledge_dirs, mode, recorder);
    });
    // The candidates are moved inside this thread, so nothing else may touch that list once the
    // thread has started. The block's closing brace destroys the three jthreads, which joins them.
    std::jthread checks_thread([&] {
      auto guard = captured();
      checked = ask_checks(std::move(candidates), mode, recorder, request);
    });
  }

  Groundwork out;
  out.request_class = classed.first;
  out.class_record = std::move(classed.second);
  out.checks_error = std::move(checked.second);
  // By the time the class is known, the other two decisions have been asked too. Their results go
  // into the record only, so the turn gets no knowledge and no check commands, while an error from
  // the checks stays set.
  if (out.request_class == Class::Question) {
    Json concurrently = Json::object();
    concurrently["knowledge"] = std::move(selected.second);
    concurrently["checks"] = candidates_json(checked.first);
    out.knowledge_record = Json{{"skipped", "a question"}, {"asked_concurrently", std::move(concurrently)}};
    return out;
  }
  out.knowledge = std::move(selected.first);
  out.knowledge_record = std::move(selected.second);
  out.candidates = std::move(checked.first);
  return out;
}

// ---- the preparation ----

namespace {

// Groundwork with Orwick and no survey: the evidence judge, then the groundwork
// prepared ahead when it fits this turn, else the three first decisions at once.
Groundwork prepare_orwick_groundwork(const Input& input, const ow::OrwickMode& mode, const record::Recorder& recorder,
                                     const policy::TurnPolicy& turn_policy, const state::State& state,
                                     std::optional<judge::OrwickJudge>& evidence_judge, Json& ahead_record,
                                     const std::function<void(std::string_view)>& sink) {
  // Created before the ahead record is looked at, because prepare dereferences it for the briefing
  // whichever way the groundwork is obtained.
  evidence_judge.emplace(turn_policy.judge(input.orwick, input.workspace, state.issue, recorder));
  if (input.ahead) {
    if (input.ahead->fits(input.request, input.earlier, input.knowledge_dirs)) {
      // The steps answered ahead join this run's recorder, so they appear in the prepared steps
      // and in the usage computed from them.
      for (const auto& step : input.ahead->steps) recorder.push(step);
      // These are the seconds stored in the ahead record, kept apart from the time this
      // preparation takes.
      ahead_record = Json{{"used", true}, {"seconds", input.ahead->seconds}};
      return input.ahead->groundwork();
    }
    // An unfit record is noted and the code falls through to the live decisions. When no record
    // was supplied, ahead_record stays null.
    ahead_record = Json{{"used", false}, {"why", ahead_unfit}};
  }
  return groundwork(mode, recorder, input.request, input.earlier, input.workspace, input.knowledge_dirs, sink);
}

// Groundwork one decision after another (under a survey, or without Orwick): the
// request's class, the evidence judge (surveying the workspace under a survey),
// then, unless the request is a question or there is no Orwick, the knowledge and
// the checks.
Groundwork prepare_stepwise_groundwork(const Input& input, const ow::OrwickMode& mode, const record::Recorder& recorder,
                                       const policy::TurnPolicy& turn_policy, const std::string& instruction,
                                       state::State& state, std::optional<judge::OrwickJudge>& evidence_judge,
                                       bool has_orwick) {
  Groundwork ground;
  // The order matters here: the class decides whether to survey, and the surveyed paths become
  // test commands. That dependency is why this path does not ask its decisions side by side.
  auto [request_class, class_record] = ask_class(mode, recorder, input.request, input.earlier);
  ground.request_class = request_class;
  ground.class_record = std::move(class_record);
  const bool question = ground.request_class == Class::Question;
  evidence_judge.emplace(turn_policy.judge(input.orwick, input.workspace, state.issue, recorder));
  // Without Orwick the class is unset, so the request does not count as a question and a wanted
  // survey still goes ahead.
  if (input.survey && !question) evidence_judge->survey(state);
  std::vector<std::string> surveyed;
  for (const auto& file : state.surveyed) surveyed.push_back(file.path);
  if (!question && has_orwick) {
    std::vector<std::string> first;
    // Criteria are read after the survey step and have their white space collapsed, so each
    // becomes a single line.
    for (std::size_t i = 0; i < evidence_judge->criteria.size() && i < requirement_texts_most; ++i) {
      first.push_back(prepare_collapsed(evidence_judge->criteria[i]));
    }
    auto [knowledge, knowledge_record] = select_knowledge(instruction, first, input.knowledge_dirs, mode, recorder);
    ground.knowledge = std::move(knowledge);
    ground.knowledge_record = std::move(knowledge_record);
  } else {
    // When the request is a question that reason is given; the missing Orwick is named otherwise.
    ground.knowledge_record = Json{{"skipped", question ? "a question" : no_orwick}};
  }
  // Without Orwick no candidates are collected, so the ask below is skipped and the turn has no
  // check commands.
  if (!question && has_orwick) ground.candidates = check_candidates(input.request, surveyed, input.workspace);
  if (!ground.candidates.empty()) {
    // The list is moved into the ask and replaced by the judged one, in the same order, now with
    // the probabilities Orwick gave.
    auto [judged, error] = ask_checks(std::move(ground.candidates), mode, recorder, input.request);
    ground.candidates = std::move(judged);
    ground.checks_error = std::move(error);
  }
  return ground;
}

// The briefing and what it was built from, said in one progress line.
struct PrepareBriefing {
  delegate::BriefingInputs inputs;
  delegate::Briefing briefing;
};

// The kept count serves only the progress line. The evidence judge must have finished any survey,
// since its evidence and the state are gathered here as they stand.
PrepareBriefing prepare_briefing(const Input& input, const state::State& state,
                                 const judge::OrwickJudge& evidence_judge, const std::string& instruction,
                                 const Groundwork& ground, const policy::TurnPolicy& turn_policy, std::size_t kept) {
  const bool question = ground.request_class == Class::Question;
  PrepareBriefing out;
  out.inputs = delegate::BriefingInputs::gather(
      state, evidence_judge.evidence, delegate::ExplorerOutcome{delegate::ExplorerOutcome::Exhausted{0}}, instruction,
      question || input.survey ? directions_gathered : directions_plain);
  // Set after gather, whose result replaces the whole inputs object; set earlier, the conclusion
  // would be lost.
  out.inputs.conclusion = std::string(question       ? conclusion_question
                                      : input.survey ? conclusion_surveyed
                                                     : conclusion_plain);

  const std::string lead = std::string(input.follow_up ? follow_up_lead : first_lead) + "\n\n";
  // The briefing is built to fit the policy's cap, and what does not fit is listed as omitted,
  // which the progress line counts.
  out.briefing = delegate::Briefing::build_under_knowing(lead, out.inputs, ground.knowledge, turn_policy.brief.cap);

  // Goes to the capture that prepare has installed, so it must be said before that capture ends to
  // appear among the prepared lines.
  say::line(fmt::format("recipe {} {} briefing, {} characters: {} items in, {} left out to fit; {} knowledge "
                        "entries; {} checks kept",
                        say::mark, display(ground.request_class), say::count(out.briefing.chars()),
                        out.briefing.included.size(), out.briefing.omitted.size(), ground.knowledge.entries.size(),
                        kept));
  return out;
}

// What Orwick cost the preparation: its component's cost, else nothing without Orwick.
std::optional<double> prepare_orwick_usd(const Json& orwick_component, bool has_orwick) {
  // A numeric cost is taken as it is. Failing that, 0.0 means nothing was spent because there was
  // no Orwick, and none means the cost is unknown.
  if (const Json* cost = platform::json::member_at(orwick_component, {"cost_usd"});
      cost != nullptr && cost->is_number()) {
    return cost->get<double>();
  }
  if (!has_orwick) return 0.0;
  return std::nullopt;
}

// The preparation's record.
Json prepare_record(const Input& input, const Groundwork& ground, const std::vector<std::string>& kept, bool has_orwick,
                    Json ahead_record, const delegate::Briefing& briefing, const Json& orwick_component,
                    std::chrono::nanoseconds elapsed) {
  // "candidates" lists all commands with their probabilities and "kept" only the chosen ones, so a
  // reader can compare both against the threshold stored as "keep".
  Json checks = Json::object();
  checks["set"] = check_question;
  checks["keep"] = decision::recipe_check_keep.threshold();
  checks["candidates"] = candidates_json(ground.candidates);
  checks["kept"] = kept;
  checks["error"] = ground.checks_error ? Json(*ground.checks_error) : Json();

  Json record = Json::object();
  record["schema"] = recipe_schema;
  record["version"] = recipe_version;
  // The class record is dereferenced only with Orwick; otherwise the skip reason is written
  // directly.
  record["class"] = has_orwick ? *ground.class_record : Json{{"skipped", no_orwick}};
  record["survey"] = input.survey;
  record["ahead"] = std::move(ahead_record);
  record["briefing"] = briefing.record();
  record["knowledge"] = *ground.knowledge_record;
  record["checks"] = std::move(checks);
  record["orwick"] = orwick_component;
  // NOLINTNEXTLINE(bugprone-integer-division): the whole seconds; the remainder adds the fraction
  record["seconds"] = static_cast<double>(elapsed.count() / 1'000'000'000) +
                      static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
  return record;
}

}  // namespace

Prepared prepare(Input input, const platform::clock::Clock& clock) {
  // Taken before any other work, so the recorded seconds cover the policy, the asks and the
  // briefing.
  const auto started = clock.now();
  // The lines and their lock are shared pointers because the sink is copied around; each copy
  // keeps both alive by itself.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto lines_lock = std::make_shared<std::mutex>();
  const std::function<void(std::string_view)> sink = [lines, lines_lock](std::string_view line) {
    // Groundwork threads can report at the same moment, and a vector must not be appended to by
    // two threads at once.
    const std::lock_guard guard(*lines_lock);
    lines->emplace_back(platform::text::trim_white_space(line));
  };
  // Held in an optional so that the capture can be ended by hand before the result is put
  // together.
  std::optional<say::Captured> capturing(say::capture(sink));

  const record::Recorder recorder;
  const policy::TurnPolicy turn_policy = terminal::policy();
  const std::string instruction = terminal::instruction(input.request, input.earlier);
  const bool has_orwick = input.orwick.has_value();
  const ow::OrwickMode mode = has_orwick ? ow::OrwickMode::live(*input.orwick) : ow::OrwickMode::off();
  Json ahead_record = Json();

  state::State state = state::State::of(input.workspace, state::Issue{prepare_title(input.request), instruction});
  std::optional<judge::OrwickJudge> evidence_judge;
  // The concurrent path needs Orwick and no survey. The other cases go step by step, where survey
  // results can feed later decisions.
  Groundwork ground = !input.survey && has_orwick
                          ? prepare_orwick_groundwork(input, mode, recorder, turn_policy, state, evidence_judge,
                                                      ahead_record, sink)
                          : prepare_stepwise_groundwork(input, mode, recorder, turn_policy, instruction, state,
                                                        evidence_judge, has_orwick);
  const std::vector<std::string> kept = keep_checks(ground.candidates);
  // Dereferencing the judge relies on both groundwork paths having filled it.
  PrepareBriefing briefed = prepare_briefing(input, state, *evidence_judge, instruction, ground, turn_policy,
                                             kept.size());

  // Read once the last ask is done, so the steps are complete for both the usage and the result.
  std::vector<atif::document::Step> steps = recorder.steps();
  const usage::Block used = usage::usage(steps, false);
  // A reference into `used`, which therefore has to stay alive until the record is built.
  const Json& orwick_component = used.orwick();
  const std::optional<double> orwick_usd = prepare_orwick_usd(orwick_component, has_orwick);
  // Counted in whole nanoseconds, which prepare_record splits: 2,500,000,000 becomes 2 seconds
  // plus 500,000,000 / 1e9, or 2.5.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - started);
  // Built before the moves below, because it still reads the briefing, the groundwork and the
  // input.
  Json record = prepare_record(input, ground, kept, has_orwick, std::move(ahead_record), briefed.briefing,
                               orwick_component, elapsed);

  // From here on this thread's progress lines no longer reach the sink, so the copy taken below
  // holds what was said during the preparation.
  capturing.reset();
  Prepared out;
  out.orwick_usd = orwick_usd;
  out.briefing = std::move(briefed.briefing);
  out.inputs = std::move(briefed.inputs);
  out.knowledge = std::move(ground.knowledge);
  // The request is moved out only now, after its last use in the groundwork and the record.
  out.request = std::move(input.request);
  out.checks = kept;
  out.steps = std::move(steps);
  {
    // The sink's lock is taken for reading as well, so the copy cannot overlap a write through
    // another copy of the sink.
    const std::lock_guard guard(*lines_lock);
    out.lines = *lines;
  }
  out.record = std::move(record);
  out.request_class = ground.request_class;
  return out;
}

}  // namespace quorb_delegate::recipe
