// The step loop: start-up, one step from the limits to the files in view, and the
// end. The test and finish phase is in run_finish.cpp.
#include "pellumbrix_loop/run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "knowledge/knowledge.h"
#include "pellumbrix_loop/hooks.h"
#include "pellumbrix_loop/run_loop.h"
#include "platform/text.h"
#include "quorb_sdk/events.h"
#include "xp_ledger/entry.h"

namespace pellumbrix_loop::run {

// The state moves in and comes back in `Finished`, as the last step left it. A fresh `Loop` is
// built per call, so counters, spends and the retrieval cache don't carry over from one run to the
// next.
Finished run(state::State state, std::string_view instruction, const env::Hooked& env, const Crew& crew,
             const Limits& limits, Observer& observer, const platform::clock::Clock& clock) {
  detail::Loop loop(std::move(state), instruction, env, crew, limits, observer, clock);
  return loop.go();
}

namespace detail {
namespace {

using HookEvent = quorb_sdk::events::Event;

// The oracle's deadline when the run has no time limit, and when the limit lies
// beyond what the clock can count.
constexpr std::chrono::seconds kNoDeadline{31'536'000};

// Compares the limit with the seconds left on the clock before adding, because adding a huge limit
// straight to `start` would overflow the time type. With a start at 1,000 s and a limit of 600 the
// deadline is 1,600 s.
platform::clock::Time oracle_deadline(platform::clock::Time start, std::optional<std::uint64_t> max_seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(platform::clock::Time::max() - start).count();
  // `room > 0` must be tested before the cast: a negative count turned unsigned would become huge
  // and let every limit pass.
  if (max_seconds && room > 0 && *max_seconds <= static_cast<std::uint64_t>(room)) {
    return start + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*max_seconds));
  }
  return start + kNoDeadline;
}

}  // namespace

Loop::Loop(state::State state, std::string_view instruction, const env::Hooked& env, const Crew& crew,
           const Limits& limits, Observer& observer, const platform::clock::Clock& clock)
    : env_(env),
      crew_(crew),
      limits_(limits),
      observer_(observer),
      clock_(clock),
      instruction_(instruction),
      state_(std::move(state)) {}

double Loop::seconds() const { return std::chrono::duration<double>(clock_.now() - start_).count(); }

void Loop::emit(Event::Value value) { observer_.event(run::Event{std::move(value)}, seconds()); }

Finished Loop::go() {
  // Set before `start_up`, whose events already carry `seconds()`. The time taken by routing, the
  // oracle and the start hook therefore counts towards `max_seconds`.
  start_ = clock_.now();
  start_up();
  std::optional<Ending> ending;
  while (!ending) {
    // Catches a halt raised outside a step's own return value, such as by the session-start hook;
    // in that case the run ends as Stopped with no step taken.
    if (halt_ || env_.inner().stopped()) {
      ending = Ending::of(Ending::Kind::Stopped);
      break;
    }
    ending = one_step();
  }
  return end(std::move(*ending));
}

void Loop::start_up() {
  if (crew_.strong != nullptr && limits_.acceptance) {
    switch (limits_.route) {
      case Route::Never: break;
      case Route::Always: strong_ = true; break;
      case Route::Auto: {
        Json asked = Json::object();
        asked["task"] = state::cut(state_.task, 6000, 0);
        asked["environment"] = state::cut(state_.environment, 1500, 0);
        // Booked under step 0, as no step has begun. A missing "hard" answer counts as not hard,
        // while exactly 0.5 counts as hard. The judgment is moved into the event last, after it
        // has been booked and read.
        models::Judgment judgment = crew_.judge.judge(crew_.route, asked);
        orwick_.judged(judgment, 0);
        const std::optional<double> hard = judgment.noul("hard");
        strong_ = hard && *hard >= 0.5;
        emit(Event::Assessed{std::move(judgment), strong_});
        break;
      }
    }
  }
  system_ = system_prompt(crew_.retriever != nullptr, limits_);
  crew_.generator.warm(system_);
  if (limits_.acceptance && limits_.gates.oracle) {
    pellumbrix_loop::gate::OracleSettings settings;
    settings.steps = limits_.gates.oracle_steps;
    settings.deadline = oracle_deadline(start_, limits_.max_seconds);
    // The oracle gets what routing left over: with a limit of 5.00 and 0.02 known to be spent on
    // the route judgment, its budget is 4.98.
    settings.budget = limits_.max_usd - orwick_.known;
    settings.command = env::whole_seconds(limits_.command_seconds);
    settings.test = env::whole_seconds(limits_.test_seconds);
    pellumbrix_loop::gate::Oracle oracle = pellumbrix_loop::gate::write_oracle(
        env_, crew_.generator, state_, settings, model_,
        [&](const pellumbrix_loop::gate::OracleStep& step) { emit(Event::OracleStep{step}); }, clock_);
    emit(Event::Oracle{oracle.report});
    state_.oracle = std::move(oracle.kept);
  }
  Json notice = Json::object();
  notice["task"] = state::cut(state_.task, 6000, 0);
  notice["environment"] = state::cut(state_.environment, 1500, 0);
  // The hook runs after the oracle is done. A halt here only raises the flag; `go` acts on it
  // before the first step.
  if (hooks::notes(env_, state_, HookEvent::SessionStart, std::move(notice))) halt_ = true;
}

// Returns an ending to close the run, or nothing to go on to the next step. Limits are tested
// before `step_` is raised, so `step_` counts the steps begun: with `max_steps` 3, the fourth call
// finds 3 >= 3, and the outcome reports 3 steps.
Loop::Step Loop::one_step() {
  (void)env::steered(env_, state_);
  if (limits_.max_steps && step_ >= *limits_.max_steps) return Ending::of(Ending::Kind::StepLimit);
  if (limits_.max_seconds) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start_).count();
    // Elapsed time is cut to whole seconds, so 59.9 s doesn't reach a limit of 60. The floor at 0
    // matters if the clock reads earlier than the start, as a negative count cast to unsigned
    // would end the run at once.
    if (static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)) >= *limits_.max_seconds) {
      return Ending::of(Ending::Kind::TimeLimit);
    }
  }
  if (spent() >= limits_.max_usd) return Ending::of(Ending::Kind::SpendLimit);
  ++step_;
  // These belong to one step. A `failed_` left over from the step before would make `commands`
  // skip everything.
  failed_ = false;
  progress_.reset();
  knowledge_text_.reset();
  if (crew_.retriever != nullptr) retrieve_step();

  // Running both calls at once means the prompt can't hold the real judgment, so it carries the
  // fixed `first_judgment` text. That is limited to a first step with no history, and to runs not
  // routed to the stronger model, since this branch doesn't go through `generator_for_step`.
  const bool beside = limits_.first_judgment_beside && step_ == 1 && state_.actions.empty() && !strong_;
  transcript::StepInputs inputs{instruction_, transcript::first_judgment, std::nullopt, step_, limits_.acceptance};
  if (knowledge_text_) inputs.knowledge = *knowledge_text_;
  models::Generated generated;
  std::string_view prompt;  // the transcript's text, unchanged until its next call
  models::Generate* used = &crew_.generator;
  if (beside) {
    prompt = transcript_.next(state_, inputs);
    // Built before the thread starts, so the state and the summaries are touched on the loop's
    // thread alone.
    const Json asked = orwick_state(state_, summaries_);
    models::Judgment judgment;
    {
      // The `jthread` joins when the inner scope closes. `judgment` is declared outside that scope
      // and read after it, so the read can't race with the write.
      std::jthread judging([&] { judgment = crew_.judge.judge(crew_.questions, asked); });
      generated = crew_.generator.generate(system_, prompt);
    }
    if (Step ending = judged(judgment)) return ending;
  } else {
    const models::Judgment judgment = crew_.judge.judge(crew_.questions, orwick_state(state_, summaries_));
    // An ending here comes before the prompt is built and before a generation is paid for.
    if (Step ending = judged(judgment)) return ending;
    inputs.judgments = rendered_;
    prompt = transcript_.next(state_, inputs);
    // Call this just when a generation follows, because handing out the stronger model uses up one
    // of its steps.
    used = &generator_for_step();
    generated = used->generate(system_, prompt);
  }
  return generated_reply(generated, *used, prompt.size());
}

// The stronger model serves until the tests are frozen or its allowance is gone. With
// `strong_steps` 2, the first two qualifying calls get it and the third gets the main generator. A
// use counts even if the reply turns out unusable.
models::Generate& Loop::generator_for_step() {
  if (crew_.strong != nullptr && strong_ && !state_.frozen_at && strong_used_ < limits_.strong_steps) {
    ++strong_used_;
    return *crew_.strong;
  }
  return crew_.generator;
}

Loop::Step Loop::judged(const models::Judgment& judgment) {
  orwick_.judged(judgment, step_);
  progress_ = judgment.noul("progress");
  rendered_ = judgment.render(crew_.questions);
  // Counts stuck steps in a row: one step that isn't stuck sets it back to 0. Without any recorded
  // action there is nothing to repeat, so the count stays as it is.
  if (!state_.actions.empty()) stuck_ = stuck_step(judgment, state_) ? stuck_ + 1 : 0;
  emit(Event::Judged{step_, judgment});
  if (limits_.stuck_steps) {
    // The limit has a floor of 4: a setting of 2 acts as 4, and 6 stays 6.
    const std::uint64_t threshold = std::max<std::uint64_t>(*limits_.stuck_steps, 4);
    if (stuck_ >= threshold) {
      return Ending::stuck(fmt::format(
          "it repeated an approach that already failed, without progress, for {} steps in a row", threshold));
    }
  }
  return std::nullopt;
}

Loop::Step Loop::generated_reply(models::Generated& generated, models::Generate& used, std::uint64_t prompt_bytes) {
  // Booked before any return below, so a reply that is stopped or unusable still counts towards
  // the spend.
  model_.generated(generated, fmt::format("step {} model", step_));
  if (generated.action) {
    auto& commands = generated.action->commands;
    // Dropped before the event and before `reply`, so a reply holding nothing but "true" or ":" is
    // treated as one without commands and can count as idle.
    commands.erase(
        std::remove_if(commands.begin(), commands.end(), [](const std::string& c) { return placeholder(c); }),
        commands.end());
  }
  if (env_.inner().stopped()) return Ending::of(Ending::Kind::Stopped);
  emit(Event::Generated{step_, prompt_bytes, generated});
  // Asked of the generator that served this step, and ahead of the bad-reply count, so running out
  // of capacity ends the run under its own reason.
  if (const auto exhausted = used.exhausted()) return Ending::no_capacity(exhausted->reset);
  if (!generated.action) {
    const std::string& error = generated.action.error();
    // Counts unusable replies in a row, as `reply` sets it back to 0. With a maximum of 3, the
    // first two leave a note and the third ends the run.
    if (++bad_ >= limits_.max_bad_replies) return Ending::bad_replies(error);
    note(fmt::format("Step {}'s reply couldn't be used ({}); reply with the JSON object the format asks for.", step_,
                     state::cut(error, 300, 0)));
    return std::nullopt;
  }
  return reply(*generated.action);
}

void Loop::record(const models::NextAction& action, std::vector<state::CommandResult> results,
                  std::vector<std::string> skipped) {
  state_.actions.push_back(state::Action{step_, action.rationale, std::move(results), std::move(skipped)});
}

Loop::Step Loop::reply(const models::NextAction& action) {
  bad_ = 0;
  // Notes stay until a usable reply arrives, so those written before an unusable one are still
  // there for the next prompt. Clearing must come before the code below, which adds this step's
  // notes.
  state_.notes.clear();
  // The first start of the transcript isn't a compaction: 3 starts mean 2 compactions. The hook
  // fires once per rise in that number.
  if (transcript_.starts > 0 && transcript_.starts - 1 > compactions_) {
    compactions_ = transcript_.starts - 1;
    Json compacted = Json::object();
    compacted["step"] = step_;
    compacted["compactions"] = compactions_;
    if (hooks::notes(env_, state_, HookEvent::PostCompact, std::move(compacted))) halt_ = true;
  }

  bool new_expansion = false;
  if (crew_.retriever != nullptr && !action.expand.empty()) {
    std::vector<std::string> found;
    for (const std::string& requested : action.expand) {
      const std::string id(platform::text::trim_white_space(requested));
      if (crew_.retriever->base().get(id) == nullptr) {
        note(fmt::format("Step {} asked to expand {}, but the knowledge base has no entry with that ID.", step_, id));
        continue;
      }
      if (std::find(found.begin(), found.end(), id) != found.end()) continue;
      // Asking again for entries already expanded isn't new and doesn't protect the reply from
      // counting as idle.
      if (std::find(state_.expanded.begin(), state_.expanded.end(), id) == state_.expanded.end()) new_expansion = true;
      found.push_back(id);
    }
    // The found IDs replace the old set: with a and b expanded, a request for b and c leaves b and
    // c. If no ID was found, the old set stays.
    if (!found.empty()) state_.expanded = std::move(found);
  }

  if (action.ask == models::Ask::Approval && !action.finished) {
    note(fmt::format("Step {} asked for approval, but every step is already approved; take it without asking and "
                     "carry on.",
                     step_));
  }
  if (action.ask == models::Ask::Question && !action.finished) {
    if (!limits_.ask) {
      note(fmt::format("Step {} asked the user, but nobody answers questions in this run; decide yourself and carry "
                       "on.",
                       step_));
    } else if (action.commands.empty() && !platform::text::trim_white_space(action.reply).empty()) {
      // Recorded before the ending, so the returned state includes the question. The other
      // branches just leave a note and fall through, and the reply's commands still run.
      record(action, {}, {});
      return Ending::asked(models::Ask::Question);
    } else {
      note(fmt::format("Step {} asked the user, but a question needs no commands and its text in reply; ask again "
                       "that way, or carry on.",
                       step_));
    }
  }

  // With acceptance on, a finish without commands goes on through `commands` to `finish_phase`
  // instead.
  if (action.finished && action.commands.empty() && !limits_.acceptance) {
    record(action, {}, {});
    return finish_without_tests();
  }

  // An empty `view` makes this true, so a reply that asks for nothing at all falls into the idle
  // case below.
  const bool all_in_view = std::all_of(action.view.begin(), action.view.end(), [&](const std::string& path) {
    const std::string_view wanted = platform::text::trim_white_space(path);
    return std::any_of(state_.files.begin(), state_.files.end(),
                       [&](const state::File& file) { return file.path == wanted; });
  });
  if (action.commands.empty() && !action.finished && !new_expansion && all_in_view) {
    ++idle_;
    record(action, {}, {});
    if (idle_ >= limits_.max_idle_replies) return Ending::of(Ending::Kind::Idle);
    note(fmt::format(
        "Step {} ran no commands and asked for no file that wasn't already in view. The latest Files in view already "
        "holds the current contents of those files, read after the last command ran; asking for them again shows "
        "nothing new. Run a command that moves the task forward, or set finished to true if the task is complete.",
        step_));
    return std::nullopt;
  }
  idle_ = 0;
  return commands(action);
}

Loop::Step Loop::finish_without_tests() {
  // Steering that arrived meanwhile keeps the run going, so the model sees it before the run can
  // end.
  if (env::steered(env_, state_)) return std::nullopt;
  return stop_hook();
}

Loop::Step Loop::stop_hook() {
  // Halt ends the run just as MayStop does, with the reason Finished. After KeepGoing, the flag
  // tells the hook on its next call that it has already held the run back.
  switch (hooks::stop(env_, state_, step_, stop_hook_active_)) {
    case hooks::Stop::KeepGoing: stop_hook_active_ = true; return std::nullopt;
    case hooks::Stop::MayStop:
    case hooks::Stop::Halt: break;
  }
  return Ending::of(Ending::Kind::Finished);
}

Loop::Step Loop::commands(const models::NextAction& action) {
  crew_.generator.warm(system_);
  const std::chrono::seconds limit = env::whole_seconds(limits_.command_seconds);
  std::vector<state::CommandResult> results;
  std::vector<std::string> skipped;
  bool halted = false;     // a hook answered halt during these commands
  bool told_stop = false;  // the environment was stopped after a command
  bool skip_rest = false;  // the halt flag was up after a command
  for (const std::string& command : action.commands) {
    // The first failure skips the rest of the batch. If the second of three commands fails, two
    // results and one skipped command are recorded.
    if (failed_ || halted || told_stop || skip_rest) {
      skipped.push_back(command);
      continue;
    }
    hooks::Ran ran = hooks::run(env_, command, limit, true);
    for (std::string& line : ran.context) note(std::move(line));
    if (ran.halt) {
      halt_ = true;
      halted = true;
    }
    // Reads the flag rather than this command's answer, so a halt raised earlier in the step, for
    // example by the compaction hook, also skips the rest.
    skip_rest = halt_;
    if (!ran.result.passed()) failed_ = true;
    emit(Event::Ran{step_, ran.result});
    results.push_back(std::move(ran.result));
    if (env_.inner().stopped()) told_stop = true;
  }
  // `results` is copied because the batch hook below still reads it. Recording comes before the
  // stop checks, so commands that ran are in the state even when the run ends here.
  record(action, results, std::move(skipped));
  if (halted || told_stop) return Ending::of(Ending::Kind::Stopped);
  if (!results.empty()) {
    Json batch = Json::object();
    batch["step"] = step_;
    Json listed = Json::array();
    for (const state::CommandResult& result : results) {
      Json one = Json::object();
      one["command"] = result.command;
      one["response"] = hooks::response(result);
      listed.push_back(std::move(one));
    }
    batch["results"] = std::move(listed);
    if (hooks::notes(env_, state_, HookEvent::PostToolBatch, std::move(batch))) halt_ = true;
  }
  if (halt_) return Ending::of(Ending::Kind::Stopped);

  // An empty request keeps the current files. Either way they are read again after the commands,
  // so the state doesn't show contents from before them.
  std::vector<std::string> paths = action.view;
  if (paths.empty()) {
    for (const state::File& file : state_.files) paths.push_back(file.path);
  }
  state_.files = env::read_view(env_.inner(), paths);
  return finish_phase(action);
}

void Loop::retrieve_step() {
  const knowledge::search::Retriever& retriever = *crew_.retriever;
  const std::string query = kb_query(state_);
  std::string digest = xp_ledger::entry::digest(query);
  Retrieval record;
  if (const auto found = cache_.find(digest); found != cache_.end()) {
    // Works on a copy with its costs set to zero, since the search was booked on the step that
    // made it. The stored record keeps its real costs.
    record = found->second;
    record.cached = true;
    record.orwick_usd = 0.0;
    record.orwick_usd_upper = 0.0;
    record.embedding_usd = 0.0;
  } else {
    record = retrieve(retriever, crew_.judge, state_, query, digest);
    cache_.emplace(std::move(digest), record);
  }
  orwick_.add_bounded(record.orwick_usd, record.orwick_usd_upper, record.orwick_cost_unknown,
                      fmt::format("step {} knowledge relevance", step_), 0.0);
  embeddings_.add(record.embedding_usd, record.lexical_only, fmt::format("step {} embeddings", step_), 0.0);
  if (!record.cached) searches_.count(record.lexical_only);
  // Must come before `shown_bodies`, which chooses from the state's kept and expanded entries.
  state_.knowledge = record.kept;
  const std::vector<std::string> ids = shown_bodies(state_);
  // The expanded entries depend on the state as well as the query, so a cached record's list is
  // rebuilt on each step.
  record.expanded.clear();
  for (const std::string& id : ids) {
    if (const auto* entry = retriever.base().get(id)) record.expanded.emplace_back(id, entry->digest);
  }
  // Uses are counted on cached steps too: an entry kept over three steps with the same query has
  // three kept steps but one search.
  for (const state::Kept& kept : record.kept) record_use(used_, kept.id, kept.digest, false);
  for (const auto& [id, digest_of] : record.expanded) record_use(used_, id, digest_of, true);
  knowledge_text_ = render_knowledge(state_, retriever.base(), ids);
  emit(Event::Retrieved{step_, std::move(record)});
}

// The hook's answer is discarded, so it can't change the ending. Its input is built before
// `ending` is moved into the outcome, and `seconds()` is read after it, so the run's time includes
// the hook's.
Finished Loop::end(Ending ending) {
  quorb_sdk::events::Call call;
  call.event = HookEvent::SessionEnd;
  Json input = Json::object();
  input["ending"] = to_json(ending);
  input["steps"] = step_;
  call.input = std::move(input);
  (void)env_.hooks().fire(std::move(call));
  Outcome outcome = outcome_of(std::move(ending), step_, seconds(), model_, orwick_, embeddings_, searches_, used_);
  emit(Event::Ended{outcome});
  return Finished{std::move(state_), std::move(outcome)};
}

}  // namespace detail
}  // namespace pellumbrix_loop::run
