// The evidence judge's survey and its steps: the requirement map, the setup gate,
// the probe step (battery, presence line, data profile, guests, keep question) and
// the file survey. Every step runs on the caller's thread except the Orwick
// exchanges of the survey's batches and the data profile, which run on threads of
// their own and are joined before the step goes on.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/text.h"
#include "quorb_delegate/component/evidence.h"
#include "quorb_delegate/decision.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/probes.h"
#include "quorb_delegate/say.h"

namespace quorb_delegate::judge {

namespace {

using StepJson = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// The survey's line for a worktree whose git changed since the engine pinned it.
std::string judge_changed_line(std::string_view changed) {
  return fmt::format("read nothing of the workspace: {}", changed);
}

// The survey sends the pool in batches of this many files, so the largest pool, 100 files, makes
// five asks. `file_survey` uses the same number to turn a batch number and an answer number back
// into a file, so both places must keep using this constant.
constexpr std::size_t survey_batch = 20;
// Shared by the files `file_survey` puts in the briefing, counted in characters. With the small
// cap, three files cut at 8,000 characters use it up; with the large cap, one file cut at 16,000
// leaves room for about one more of 8,000.
constexpr std::size_t survey_budget_chars = 24'000;
constexpr std::size_t survey_small_cap = 8'000;
constexpr std::size_t survey_large_cap = 16'000;
// When less than this is left of the budget, the survey stops reading, so that no file enters the
// briefing as a scrap too short to help.
constexpr std::size_t survey_least_chars = 500;
constexpr std::size_t setup_most_commands = 3;
constexpr std::size_t setup_tail_chars = 2'000;
// What a step asks the deadline for, not what it is sure to get: when the grant comes back empty
// the work is skipped. This one is asked for anew for each setup command, while the probes ask
// once for their whole set.
constexpr auto setup_wanted = std::chrono::seconds(240);
constexpr auto probes_wanted = std::chrono::seconds(10);

// Reads the steady clock, so a change of the wall clock during a step can't make the time
// negative; fractions of a millisecond are dropped.
std::uint64_t steps_elapsed_ms(SteadyClock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count());
}

std::string no_answer_text(const component::orwick::Asked& asked) { return asked.error.value_or("no answers"); }

// Gives a JSON null when the ask ended without an error text, so the "error" key stays present in
// the record.
StepJson error_or_null(const component::orwick::Asked& asked) {
  return asked.error ? StepJson(*asked.error) : StepJson();
}

std::string exit_text(const ops::Capture& capture) {
  return capture.exit ? fmt::format("exit {}", *capture.exit) : std::string("no exit code");
}

}  // namespace

// ---- the survey ----

void OrwickJudge::survey(state::State& state) {
  // Tests `deep`, so a judge that still holds a client does nothing here in the other modes.
  if (!client || !deep) return;
  requirement_step(state);
  // The requirement map needs the issue's text alone, so it is built before this test; the steps
  // after it look into the workspace and must not start once the worktree's git is known to have
  // changed.
  if (changed) {
    say::line(say::step_line("survey", judge_changed_line(*changed)));
    return;
  }
  if (probes) {
    // The gate comes first so that the probes and the file survey see the workspace as the setup
    // commands left it, for example with a clone already in place.
    if (probes_v2) setup_gate(state);
    probe_step(state);
  }
  file_survey(state);
}

// Splits the issue body into spans, asks Orwick about them batch by batch, merges the answers into
// one object and lets `requirements::decide` build the map from spans and answers. The judge's own
// map and criteria change only when at least one batch was answered.
void OrwickJudge::requirement_step(const state::State& state) {
  if (!client) return;
  const requirements::Params params;
  StepJson reading = StepJson::object();
  reading["title"] = state.issue.title;
  reading["body"] = state.issue.body;
  const std::string id =
      recorder.enter(record::Start::make("task.requirements", requirements::implementation(params, true))
                         .named("requirement map")
                         .effect("observe")
                         .reading(reading));
  const std::vector<requirements::Span> spans = requirements::split(state.issue.body);
  StepJson merged = StepJson::object();
  bool any_answered = false;
  const component::orwick::OrwickMode mode = component::orwick::OrwickMode::live(*client);
  // With 23 spans and a batch of 10, `first` is 0, 10 and 20, the counts are 10, 10 and 3, and the
  // request ids end in 1, 2 and 3. A body without spans asks nothing and leaves `any_answered`
  // false. `params.batch` must be above zero, or `first` would never advance.
  for (std::size_t first = 0, batch = 1; first < spans.size(); first += params.batch, ++batch) {
    const std::size_t count = std::min<std::size_t>(params.batch, spans.size() - first);
    requirements::Request request = requirements::request(state.issue.title, state.issue.body,
                                                          std::span(spans).subspan(first, count));
    const component::orwick::Asked asked = component::orwick::ask(
        fmt::format("orwick_requirements-{}", batch), std::move(request.questions), std::nullopt,
        std::move(*request.state), "task.requirements", "orwick_requirements", deadline, mode, recorder);
    // These asks are numbered by batch and don't go through `ask_orwick`, so they are tallied
    // here. The later asks take their number from the tallies: after three batches the next one is
    // number 4.
    tally(asked);
    if (asked.answers && (*asked.answers)->is_object()) {
      any_answered = true;
      // The batches are merged into one flat object because `decide` takes the answers of the
      // whole body at once. An equal key from a later batch would replace the earlier value, so
      // keys have to differ between batches.
      for (const auto& [key, value] : (*asked.answers)->items()) merged[key] = value;
    }
  }
  // Runs even when no batch was answered and `merged` is empty; the map then serves just the
  // progress line below and is dropped.
  requirements::RequirementMap map = requirements::decide(state.issue.body, spans, merged, params);
  const auto unclear = std::count_if(map.requirements.begin(), map.requirements.end(),
                                     [](const requirements::Requirement& r) { return r.certainty == 1; });
  say::line(say::step_line(
      "requirements",
      fmt::format("found {} requirements ({} unclear) in {} parts of the request, covering {:.0f}% of it{}",
                  map.requirements.size(), unclear, map.coverage.spans, map.coverage.fraction * 100.0,
                  any_answered ? "" : "; Orwick didn't answer, so a fixed rule split the request")));
  // One answered batch is enough to replace the map. Otherwise the criteria, the briefing evidence
  // and the map the judge already holds stay as they are, so the turn is never left without them.
  if (any_answered) {
    // The criteria must be taken before `map` is moved from below. The evidence list is cleared
    // and refilled from them, so the two stay in step and a second run doesn't add the criteria
    // twice.
    criteria = map.criteria(12);
    evidence.requirements.clear();
    for (const std::string& criterion : criteria) evidence.requirements.emplace_back(criterion, std::nullopt);
    requirements = std::move(map);
  }
  StepJson output = StepJson::object();
  // Reads the member, not the local `map`, which may have been moved from. Without answers the
  // record therefore shows the map the judge goes on using, not the one counted in the progress
  // line.
  output["method"] = requirements.method;
  output["requirements"] = requirements.requirements.size();
  output["coverage"] = requirements::to_json(requirements.coverage);
  recorder.end(id, record::Finish::make(any_answered ? record::Outcome::completed : record::Outcome::failed)
                       .output(std::move(output)));
  recorder.revise();
}

// ---- the setup gate ----

std::vector<std::string> setup_commands(std::string_view body) {
  // The pieces alternate: even positions hold the text outside the quotes, odd ones the quoted
  // text. For "Run `git clone demo` into `/srv/x` first", piece 1 is the command, piece 2 is "
  // into " and piece 3 is the path, which gives "git clone demo /srv/x".
  const std::vector<std::string_view> pieces = requirements::backtick_pieces(body);
  constexpr std::string_view prefixes[] = {"git clone ", "pip install ", "pip3 install ", "python3 -m pip install ",
                                           "python -m pip install "};
  std::vector<std::string> out;
  for (std::size_t i = 1; i < pieces.size(); i += 2) {
    const std::string_view span = platform::text::trim_white_space(pieces[i]);
    // The prefixes end in a space and the span is already trimmed, so a bare "pip install" that
    // names no package doesn't match.
    if (std::none_of(std::begin(prefixes), std::end(prefixes), [&](std::string_view p) { return span.starts_with(p); }))
      continue;
    // A quoted span of several lines is passed over whole instead of being split into commands.
    // Once three commands are found, later matches are dropped, so the order in the text decides
    // which ones count.
    if (span.find('\n') != std::string_view::npos || out.size() >= setup_most_commands) continue;
    std::string command(span);
    if (span.starts_with("git clone ")) {
      const std::vector<std::string_view> words = platform::text::split_words(span);
      const bool absolute = !words.empty() && words.back().starts_with('/');
      // A clone whose last word is already an absolute path keeps it. Otherwise the next quoted
      // piece is taken as the destination when it starts with "/", the text between holds "into"
      // or "to" as a word of its own, and no period parts the two. In "`git clone demo`. Go to
      // `/srv/x`" the period keeps the path out.
      if (!absolute && i + 2 < pieces.size()) {
        const std::string_view next = pieces[i + 2];
        const std::string_view between = pieces[i + 1];
        const std::vector<std::string_view> between_words = platform::text::split_words(between);
        const bool joined = std::any_of(between_words.begin(), between_words.end(),
                                        [](std::string_view w) { return w == "into" || w == "to"; });
        if (!next.empty() && next.front() == '/' && between.find('.') == std::string_view::npos && joined)
          command += " " + std::string(platform::text::trim_white_space(next));
      }
    }
    out.push_back(std::move(command));
  }
  return out;
}

// Runs the setup commands the task names, after two separate decisions: Orwick must approve a
// command, and the host must be able to turn it into a typed operation that its scope accepts.
// Output of the commands that ran goes into the surveyed list. A task without such commands
// returns before a record is entered.
void OrwickJudge::setup_gate(state::State& state) {
  const std::vector<std::string> commands = setup_commands(state.issue.body);
  if (commands.empty() || !client) return;
  StepJson issue = component::evidence::issue_state(state.issue.title, state.issue.body);
  component::evidence::Request request = component::evidence::setup_request(issue, commands);
  const std::string gate_id =
      recorder.enter(record::Start::make("evidence.setup", component::evidence::setup_implementation())
                         .named("setup gate")
                         .effect("observe")
                         .reading(*request.state));
  const component::orwick::Asked asked = ask_orwick(*client, "evidence.setup", "orwick_setup",
                                                    std::move(request.questions), *request.state);
  // Without answers nothing has been approved, so nothing runs; the gate's record is still ended
  // here, as on the other way out below.
  if (!asked.answers) {
    say::line(say::step_line("orwick_setup",
                             fmt::format("Orwick didn't answer, so no setup commands run: {}", no_answer_text(asked))));
    recorder.end(gate_id, record::Finish::make(record::Outcome::failed).summary({{"error", error_or_null(asked)}}));
    return;
  }
  const std::vector<component::evidence::Gated> gated = component::evidence::setup_decide(asked, commands);
  const ops::Scope scope = ops::Scope::make(workdir);
  StepJson ran = StepJson::array();
  StepJson refused = StepJson::array();
  // Used for both kinds of refusal, a command that can't be parsed and an operation refused when
  // run, so each gets a progress line and an entry under "refused". A command Orwick didn't
  // approve is not added there; it shows up under "gated".
  const auto refuse = [&](const std::string& command, const std::string& reason) {
    say::line(say::step_line("setup", fmt::format("won't run `{}`: {}", command, reason)));
    refused.push_back({{"command", command}, {"reason", reason}});
  };
  for (const component::evidence::Gated& entry : gated) {
    // For display and for the surveyed entry only: a command without a rating shows 0.00. Whether
    // it runs depends on `approved`.
    const double rating = entry.p.value_or(0.0);
    if (!entry.approved) {
      say::line(say::step_line("setup", fmt::format("skipped `{}` (Orwick rated it {:.2f})", entry.command, rating)));
      continue;
    }
    // From here on the host works with the parsed operation; the text from the task is used only
    // in messages and is not what `run_within` receives.
    const ops::SetupLine parsed = ops::parse_setup(entry.command, workdir);
    if (!parsed.operation()) {
      refuse(entry.command, parsed.reason() ? *parsed.reason() : std::string());
      continue;
    }
    const ops::Operation& operation = *parsed.operation();
    // Asked anew before each command, because an earlier one may have used up the time. A command
    // that gets none is skipped with its own line, and the loop goes on so that the remaining ones
    // are reported too.
    const std::optional<deadline::Duration> granted = deadline.grant("setup", setup_wanted);
    if (!granted) {
      say::line(say::step_line("setup", fmt::format("skipped `{}`: no time left before the deadline", entry.command)));
      continue;
    }
    // The invocation has to begin before the run, which takes its id. `finish_operation` then ends
    // it, also for a refused capture, so it must be called before the `continue` below.
    const std::string op_id = recorder.begin(record::Start::make("evidence.setup", ops::implementation())
                                                 .named(operation.label())
                                                 .reading(operation.to_json())
                                                 .effect(std::string(ops::to_string(operation.effects().effect))));
    const ops::Capture capture = ops::run_within(granted, op_id, operation, scope);
    finish_operation(op_id, capture);
    if (capture.refused) {
      refuse(entry.command, capture.refused->text());
      continue;
    }
    say::line(
        say::step_line("setup", fmt::format("ran {} (Orwick rated it {:.2f}): {} in {:.1f} s", capture.label, rating,
                                            exit_text(capture), static_cast<double>(capture.milliseconds) / 1000.0)));
    ran.push_back(capture.label);
    // A command that ended with a failure is added as well, its exit shown in the label, so the
    // agent learns that setup was tried. The tail of the output is kept, since a command's result
    // or error usually stands at its end. The edit rating is 0.0 because this is no file.
    state.surveyed.push_back(
        state::Surveyed{fmt::format("$ {}   (setup the host already ran: {})", capture.label, exit_text(capture)),
                        clip_tail(platform::text::trim_white_space(capture.output), setup_tail_chars), rating, 0.0});
    recorder.revise();
  }
  StepJson gated_json = StepJson::array();
  for (const component::evidence::Gated& entry : gated) gated_json.push_back(component::evidence::to_json(entry));
  StepJson output = StepJson::object();
  output["gated"] = std::move(gated_json);
  output["ran"] = std::move(ran);
  output["refused"] = std::move(refused);
  recorder.end(gate_id, record::Finish::make(record::Outcome::completed).output(std::move(output)));
}

// ---- the probe step ----

namespace {

// The data profile on a worker thread; a worker that throws gives the empty profile.
data_profile::Profile profile_on_worker(const std::filesystem::path& workdir, const data_profile::Params& params) {
  data_profile::Profile result;
  {
    // The inner block ends the thread's life, and a `jthread` joins when destroyed, so `result` is
    // fully written before it is returned. The worker catches everything itself: an exception
    // leaving a thread's function would end the process.
    std::jthread worker([&] {
      try {
        result = data_profile::profile(workdir, params);
      } catch (...) {
        result = data_profile::Profile{};
      }
    });
  }
  return result;
}

}  // namespace

// Plans read-only facts into typed commands, runs them under one time grant, and then feeds three
// uses in turn: the presence line, the data profile and the question which outputs to keep. It
// needs no client until that last question.
void OrwickJudge::probe_step(state::State& state) {
  // Taken at the very start and handed to `select_outputs`, so the time in its closing line also
  // covers the data profile and the guests.
  const auto started = SteadyClock::now();
  const std::string task = state.issue.title + "\n" + state.issue.body;
  probes::Facts facts = probes::facts(workdir, task);
  // Must be filled before `probes::plan` and before the facts are recorded, since both read it.
  // Without environment parameters the field keeps what `probes::facts` gave it.
  if (environment) facts.implied = environment::implied(workdir, task);
  probes::PlanParams plan_params;
  plan_params.v2 = probes_v2;
  plan_params.shallow_listing = false;
  plan_params.environment = environment.has_value();
  const std::vector<probes::Planned> planned = probes::plan(facts, plan_params);
  const ops::Scope scope = probes::scope(facts, workdir);
  const std::string planner =
      recorder.enter(record::Start::make("evidence.probes.planner", probes::implementation(plan_params))
                         .named("probe plan")
                         .reading(facts.to_json())
                         .effect("observe"));
  const std::optional<deadline::Duration> granted = deadline.grant("probes", probes_wanted);
  // Entered before the grant is tested, the planner's record can tell why nothing ran. This return
  // leaves out the whole step, so the presence line, the data profile, the guests and the keep
  // question are passed over too.
  if (!granted) {
    say::line(say::step_line("probe", "skipped: no time left before the deadline"));
    recorder.end(planner, record::Finish::make(record::Outcome::skipped).summary({{"reason", "episode deadline"}}));
    return;
  }
  // Each operation's invocation begins before any of them runs, and its id travels with the
  // operation. The captures bring the ids back, which lets the loop below end each invocation,
  // refused ones included.
  std::vector<std::pair<std::string, ops::Operation>> items;
  for (const probes::Planned& plan : planned) {
    const ops::Operation& operation = plan.operation;
    items.emplace_back(recorder.begin(record::Start::make("host.operation", ops::implementation())
                                          .named(operation.label())
                                          .reading(operation.to_json())
                                          .effect(std::string(ops::to_string(operation.effects().effect)))),
                       operation);
  }
  const std::vector<ops::Capture> captures = ops::run_all(items, scope, granted);
  std::size_t refused = 0;
  for (const ops::Capture& capture : captures) {
    finish_operation(capture.id, capture);
    if (!capture.refused) continue;
    ++refused;
    // Said as well as recorded: a run that keeps the lines alone (the repository
    // mode's) still tells what was left out, and why.
    say::line(say::step_line("probe", fmt::format("left out {}: {}", capture.label, capture.refused->text())));
  }
  StepJson planned_json = StepJson::array();
  for (const probes::Planned& plan : planned)
    planned_json.push_back({{"operation", plan.operation.label()},
                            {"effect", ops::to_string(plan.operation.effects().effect)},
                            {"reason", plan.purpose}});
  recorder.end(planner, record::Finish::make(record::Outcome::completed)
                            .output({{"planned", std::move(planned_json)}, {"refused", refused}}));

  // The order matters: the presence line goes to the front of the surveyed list, and
  // `data_profile_items` looks for it there to place its own entries right behind it.
  if (environment) environment_line(*environment, environment::presence(captures), state);
  if (data_profile) data_profile_items(*data_profile, state);

  std::vector<component::evidence::Probe> found;
  for (const ops::Capture& capture : captures) {
    // Presence captures are already told by the presence line, and refused ones have no output
    // worth rating. Outputs of nothing but white space are dropped next, so Orwick isn't asked
    // about them.
    if (capture.refused || capture.operation.kind() == ops::Operation::Kind::presence) continue;
    if (platform::text::trim_white_space(capture.output).empty()) continue;
    found.push_back(component::evidence::Probe::of(capture.label, capture.output));
  }
  // Guest outputs join the same list, after those of the commands, and so go through the same keep
  // question.
  if (guests) {
    for (component::evidence::Probe& probe : run_guests(*guests)) found.push_back(std::move(probe));
  }
  select_outputs(found, captures.size(), started, state);
}

void OrwickJudge::data_profile_items(const data_profile::Params& params, state::State& state) {
  const std::string id =
      recorder.enter(record::Start::make("evidence.data_profile", data_profile::implementation(params))
                         .named("data profile")
                         .reading({{"workdir", platform::text::path_text(workdir)}})
                         .effect("observe"));
  const data_profile::Profile profile = profile_on_worker(workdir, params);
  const std::vector<data_profile::Item> items = profile.items(params);
  // Profile entries of an earlier run are erased first, so a repeated step replaces them. New ones
  // start at position 1 behind a presence line, else at 0: a list of presence line and setup
  // output becomes presence line, profile items, setup output.
  const bool presence_first = !state.surveyed.empty() && state.surveyed.front().path == state::presence_path;
  std::erase_if(state.surveyed,
                [](const state::Surveyed& s) { return s.path.starts_with(state::data_profile_prefix); });
  std::size_t at = std::min<std::size_t>(presence_first ? 1 : 0, state.surveyed.size());
  for (const data_profile::Item& item : items) {
    state.surveyed.insert(state.surveyed.begin() + static_cast<std::ptrdiff_t>(at),
                          state::Surveyed{item.label, item.text, params.relevance, 0.0});
    // Moving the position along keeps the items in their given order; inserting each at the same
    // place would reverse them.
    ++at;
  }
  say::line(say::step_line(
      "data profile",
      fmt::format("profiled {} data files in {}{}", profile.files.size(), say::seconds(profile.ms),
                  profile.skipped.empty() ? std::string() : fmt::format("; {} not read", profile.skipped.size()))));
  recorder.revise();
  recorder.end(id, record::Finish::make(profile.files.empty() ? record::Outcome::skipped : record::Outcome::completed)
                       .output(profile.summary())
                       .cost(record::Cost::none()));
}

// Runs the evidence guests within the time the deadline grants and returns their outputs as
// probes; it adds nothing to the surveyed list itself. Without a grant it returns an empty list,
// and the probe step goes on with the command outputs alone.
std::vector<component::evidence::Probe> OrwickJudge::run_guests(const guests::Policy& policy) {
  StepJson reading = StepJson::object();
  reading["policy"] = guests::to_json(policy);
  reading["keywords"] = keywords;
  const std::string id = recorder.begin(record::Start::make("evidence.guests", guests::implementation(policy))
                                            .named("evidence guests")
                                            .reading(reading)
                                            .effect("observe"));
  const std::optional<deadline::Duration> granted = deadline.grant("guests", std::chrono::seconds(policy.seconds));
  if (!granted) {
    say::line(say::step_line("guests", "skipped: no time left before the deadline"));
    recorder.end(id, record::Finish::make(record::Outcome::skipped).summary({{"reason", "episode deadline"}}));
    return {};
  }
  const std::vector<guests::Run> runs = guests::run(
      workdir, keywords, policy, std::chrono::duration_cast<std::chrono::milliseconds>(*granted), guest_loop);
  std::vector<component::evidence::Probe> out;
  StepJson runs_json = StepJson::array();
  bool any_ok = false;
  for (const guests::Run& run : runs) {
    say::line(say::step_line("guests", fmt::format("{} {} in {}{}", run.step, run.status, say::seconds(run.elapsed_ms),
                                                   run.reason ? ": " + *run.reason : std::string())));
    // Depends on whether the run brought a probe, not on its status, so output of a run that
    // didn't end "ok" is still offered to the keep question. The status decides only the outcome
    // recorded below, where one "ok" run is enough for completed.
    if (run.probe) out.push_back(component::evidence::Probe::of(run.probe->command, run.probe->output));
    any_ok = any_ok || run.status == "ok";
    runs_json.push_back(guests::to_json(run));
  }
  recorder.end(id, record::Finish::make(any_ok ? record::Outcome::completed : record::Outcome::skipped)
                       .output({{"runs", std::move(runs_json)}})
                       .cost(record::Cost::none()));
  return out;
}

// Asks Orwick which outputs belong in the briefing and appends the kept ones to the surveyed list.
// The record is entered first, and each early return ends it: skipped with nothing to rate, failed
// without a client or an answer.
void OrwickJudge::select_outputs(const std::vector<component::evidence::Probe>& found, std::size_t commands,
                                 std::chrono::steady_clock::time_point started, state::State& state) {
  const std::string id =
      recorder.enter(record::Start::make("evidence.probes.selector", component::evidence::probe_implementation())
                         .named("probe keep question")
                         .reading(component::evidence::to_json(found))
                         .effect("observe"));
  if (found.empty()) {
    recorder.end(id, record::Finish::make(record::Outcome::skipped).summary({{"probes", 0}}));
    return;
  }
  if (!client) {
    recorder.end(
        id,
        record::Finish::make(record::Outcome::failed).summary({{"error", std::string(component::orwick::off_text)}}));
    return;
  }
  component::evidence::Request request = component::evidence::probe_request(
      component::evidence::issue_state(state.issue.title, state.issue.body), found);
  const component::orwick::Asked asked = ask_orwick(*client, "evidence.probes.selector", "orwick_probe",
                                                    std::move(request.questions), *request.state);
  // Without ratings no output is kept, rather than all of them; the setup, presence and profile
  // entries already in the list stay.
  if (!asked.answers) {
    say::line(say::step_line(
        "probe", fmt::format("Orwick didn't answer, so no command output is kept: {}", no_answer_text(asked))));
    recorder.end(id, record::Finish::make(record::Outcome::failed).summary({{"error", error_or_null(asked)}}));
    return;
  }
  const std::vector<component::evidence::Selected> selection = component::evidence::probe_keep(found, asked);
  std::uint64_t kept_chars = 0;
  StepJson selected_json = StepJson::array();
  for (const component::evidence::Selected& entry : selection) {
    selected_json.push_back(component::evidence::to_json(entry));
    if (entry.decision != "kept") continue;
    // A selection entry names its command but doesn't carry the text, so the output is looked up
    // in `found`; an entry that matches no command is passed over.
    const auto probe = std::find_if(found.begin(), found.end(),
                                    [&](const component::evidence::Probe& p) { return p.command == entry.command; });
    if (probe == found.end()) continue;
    say::line(say::step_line(
        "probe", fmt::format("kept the output of {} (Orwick rated it {:.2f})", entry.command, entry.p.value_or(0.0))));
    state.surveyed.push_back(state::Surveyed{"$ " + entry.command, probe->output, entry.p.value_or(0.0), 0.0});
    kept_chars += entry.chars;
  }
  recorder.revise();
  say::line(say::step_line(
      "probe", fmt::format("ran {} commands and Orwick rated {} outputs in {}; kept {} characters", commands,
                           found.size(), say::seconds(steps_elapsed_ms(started)), say::count(kept_chars))));
  recorder.end(id, record::Finish::make(record::Outcome::completed).output({{"selected", std::move(selected_json)}}));
}

// ---- the file survey ----

void OrwickJudge::file_survey(state::State& state) {
  if (!client) return;
  const auto started = SteadyClock::now();
  const std::vector<Candidate> pool = survey_pool(state.issue);
  if (pool.empty()) {
    // Building the pool asks git too, so it can be what finds the change; `changed` is therefore
    // looked at again here to tell that case from a workspace without files to rate.
    say::line(say::step_line("survey", changed ? judge_changed_line(*changed) : std::string("found no files to rate")));
    return;
  }
  std::vector<component::evidence::Candidate> shown;
  shown.reserve(pool.size());
  for (const Candidate& c : pool) shown.push_back(component::evidence::Candidate{c.path, c.excerpt});
  const StepJson issue = component::evidence::issue_state(state.issue.title, state.issue.body);
  StepJson candidates_json = StepJson::array();
  for (const auto& c : shown) candidates_json.push_back(component::evidence::to_json(c));
  const std::string id =
      recorder.enter(record::Start::make("evidence.select", component::evidence::select_implementation())
                         .named("survey")
                         .effect("observe")
                         .reading({{"issue", issue}, {"candidates", std::move(candidates_json)}}));
  std::vector<component::orwick::Ask> asks;
  // Read once before the loop, because `ask_number` doesn't move until the answers are tallied.
  // With 45 files and 4 as the next number, the batches hold 20, 20 and 5 files and are named 4, 5
  // and 6.
  const std::uint32_t first_number = ask_number();
  for (std::size_t first = 0, k = 0; first < shown.size(); first += survey_batch, ++k) {
    const std::size_t count = std::min(survey_batch, shown.size() - first);
    std::vector<component::evidence::Candidate> batch(shown.begin() + static_cast<std::ptrdiff_t>(first),
                                                      shown.begin() + static_cast<std::ptrdiff_t>(first + count));
    component::evidence::Request request = component::evidence::survey_request(issue, batch);
    asks.push_back(component::orwick::Ask{fmt::format("orwick-survey-{}", first_number + k),
                                          std::move(request.questions), std::nullopt, std::move(request.state),
                                          "evidence.select", "orwick_survey", deadline});
  }
  const std::vector<component::orwick::Asked> answers = component::orwick::ask_all(
      std::move(asks), component::orwick::OrwickMode::live(*client), recorder);
  std::vector<std::tuple<std::string, std::optional<double>, std::optional<double>>> ratings;
  bool any_answered = false;
  // Relies on the answers standing in the order of the asks: answer `k` is taken to rate batch
  // `k`.
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const component::orwick::Asked& asked = answers[k];
    tally(asked);
    any_answered = any_answered || asked.answers.has_value();
    // Questions are numbered from 0 within each batch, so batch 2, question 3 is file 2 * 20 + 3 =
    // 43. The second condition stops at the end of a short last batch: with 45 files, batch 2 ends
    // after `j` = 4.
    for (std::size_t j = 0; j < survey_batch && k * survey_batch + j < shown.size(); ++j) {
      // A missing rating counts as 0.0, so the files of an unanswered batch still reach the
      // ranking and its record instead of vanishing from them.
      const double relevance =
          asked.gate(fmt::format("rel_{}", j), "evidence.relevance", decision::evidence_yes.threshold()).value_or(0.0);
      const double edit =
          asked.gate(fmt::format("edit_{}", j), "evidence.edit_target", decision::evidence_edit_target.threshold())
              .value_or(0.0);
      ratings.emplace_back(shown[k * survey_batch + j].path, relevance, edit);
    }
  }
  const std::vector<component::evidence::Scored> ranked = component::evidence::survey_rank(ratings);
  std::size_t used = 0;
  StepJson read_list = StepJson::array();
  for (const component::evidence::Scored& entry : ranked) {
    if (!entry.selected) continue;
    // Read from disk anew, so a file that has gone or no longer resolves inside the workdir since
    // the pool was built is passed over. Neither that nor text that isn't UTF-8 uses any of the
    // budget.
    const std::optional<WorkspaceText> read = read_workspace_text(workdir, entry.path);
    if (!read || !platform::text::is_utf8(read->bytes)) continue;
    const double edit = entry.edit.value_or(0.0);
    // The larger cap needs both `probes_v2` and an edit rating that passes the threshold: a file
    // likely to be changed is worth showing at greater length.
    const std::size_t cap = probes_v2 && decision::evidence_edit_target.yes(edit) ? survey_large_cap : survey_small_cap;
    // The cut marker is added on top of the limit, so `used` can end slightly above the budget,
    // for example after three cut files of about 8,000 characters. The test keeps the unsigned
    // subtraction from wrapping round to a huge number.
    const std::size_t remaining = used > survey_budget_chars ? 0 : survey_budget_chars - used;
    // Ends the loop, not just this file: lower-ranked files are left out even if a short one would
    // still fit.
    if (remaining < survey_least_chars) break;
    const std::size_t limit = std::min(remaining, cap);
    const std::size_t chars = platform::text::char_count(read->bytes);
    std::string text;
    if (chars > limit || read->cut) {
      // A file larger than the read bound is cut too; its marker counts the
      // characters that were read.
      text = fmt::format("{}\n…[cut at {} of {} characters; read the rest if needed]", clip(read->bytes, limit),
                         std::min(limit, chars), chars);
    } else {
      text = read->bytes;
    }
    read_list.push_back(entry.path);
    // Counts the text as it stands in the briefing, marker included, not the characters of the
    // file.
    used += platform::text::char_count(text);
    state.surveyed.push_back(state::Surveyed{entry.path, std::move(text), entry.relevance.value_or(0.0), edit});
  }
  recorder.revise();
  say::line(say::step_line(
      "survey", fmt::format("Orwick rated {} files in {} and put {} in the briefing ({} characters)", ranked.size(),
                            say::seconds(steps_elapsed_ms(started)), state.surveyed.size(), say::count(used))));
  for (const state::Surveyed& entry : state.surveyed)
    say::line(say::step_line(
        "survey", fmt::format("{}: relevant {:.2f}, needs an edit {:.2f}", entry.path, entry.relevance, entry.edit)));
  StepJson rank_json = StepJson::array();
  for (const component::evidence::Scored& entry : ranked) rank_json.push_back(component::evidence::to_json(entry));
  // One answered batch makes the survey completed; the zero ratings of the others remain visible
  // in the recorded rank.
  recorder.end(id, record::Finish::make(any_answered ? record::Outcome::completed : record::Outcome::failed)
                       .output({{"rank", std::move(rank_json)}, {"read", std::move(read_list)}}));
}

}  // namespace quorb_delegate::judge
