/*
 * Takes a run through its stages in order until one of them ends it, and turns that ending into
 * the finished task. Runner::run visits each stage: a native loop or an agent turn either fills in
 * the result or, when its provider has no capacity, hands over to the next stage. The running cost
 * and the refusals gathered on the way are shared between stages, while the capacity book in its
 * folder carries refusals beyond the run. The host is given the cost before it is asked to finish.
 * Runs refused before they start take a shorter path with a summary of their own.
 */
#include "pellumbrix/repository/runner.h"

#include "pellumbrix/repository/watch.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <stop_token>
#include <utility>

namespace pellumbrix::repository {

namespace {

using pellumbrix_loop::capacity::Book;
using pellumbrix_loop::capacity::Provider;
using pellumbrix_loop::capacity::Refusal;
using quorb::task::owner::Cost;

Json summary_head(Host& host) {
  Json out = Json::object();
  out["configuration"] = host.configuration().to_json();
  return out;
}

void summary_tail(Json& out, std::string_view billing) {
  out["billing"] = std::string(billing);
  out["automatic_crash_resume"] = false;
}

Finished finished_or_text(quorb::task::Result<quorb::task::Task> finished) {
  if (finished) return std::move(*finished);
  return std::unexpected(finished.error().message());
}

// The ending text of a native loop's ending.
std::pair<std::string, bool> native_ending(const NativeOutcome& outcome) {
  // An ending of "asked" counts as completed, since the loop stopped on purpose for the person;
  // approval only decides which text is used. An ending not listed here falls through to
  // "loop_incomplete".
  if (outcome.ending == "asked") return {outcome.approval ? "asked_approval" : "asked_question", true};
  if (outcome.ending == "checks_passed") return {"checks_passed", true};
  if (outcome.ending == "finished") return {"model_finished", true};
  if (outcome.ending == "no_capacity") return {"no_capacity", false};
  return {"loop_incomplete", false};
}

Finished finish_native(Host& host, const NativeOutcome& outcome, const Cost& running) {
  // The cost has to reach the host before finish closes the task. This adds the loop's own spend,
  // so running must hold only what came before it.
  host.set_cost(add(running, loop_cost(outcome)));
  auto [ending, completed] = native_ending(outcome);
  // Read after the loop has ended, so a cancellation that arrived while it ran wins over the
  // loop's own ending text.
  if (host.cancelled()) ending = "cancelled_or_host_refusal";
  Json summary = summary_head(host);
  summary["outcome"] = *outcome.outcome;
  summary["state"] = *outcome.state;
  summary["independent_checks"] = "not_run";
  summary_tail(summary, "unknown");
  return finished_or_text(host.finish(ending, completed, std::move(summary)));
}

Json refusal_note_value(const Route& route, const Refusal& refusal, const Json& capacity) {
  Json out = Json::object();
  out["from"] = quorb::task::adapter::to_json(route);
  out["refusal"] = pellumbrix_loop::capacity::to_json(refusal);
  out["capacity"] = capacity;
  return out;
}

// The state of one walk through the stages. It refers to the input without owning it, so the input
// must outlive it.
struct Runner {
  RunInput& input;
  Cost running;
  // Refusals met by agent stages, whether found in the book or fresh from a turn. Their providers
  // decide which reset time the final summary gives.
  std::vector<Refusal> refusals;

  enum class Next { go_on, done };

  Finished run() {
    // Starts from what the recipe's preparation spent, so that money is counted even when no stage
    // gets to work.
    running = input.recipe != nullptr ? input.recipe->cost() : Cost{0, 0};
    for (std::size_t at = 0; at < input.stages.size(); ++at) {
      const bool last = at + 1 == input.stages.size();
      Finished result;
      // The overload of run_stage is chosen by the stage's type. It sets result before it returns
      // done; after go_on the result is unused.
      const Next next = std::visit([&](const auto& stage) { return run_stage(stage, last, result); }, input.stages[at]);
      if (next == Next::done) return result;
    }
    // Reached only with an empty stage list, because the last stage returns done on each of its
    // paths.
    return finish_without_capacity();
  }

  Finished finish_without_capacity() {
    // The running cost goes with the finish: earlier stages may have spent money.
    input.host.set_cost(running);
    return no_capacity(input.host, input.capacity_folder, refusals, input.unix_now());
  }

  Next run_stage(const NativeStage& stage, bool last, Finished& result) {
    auto outcome = input.engines.native(NativeCall{input.host, stage, input.recipe, input.decision, input.session_label,
                                                   input.images, input.capacity_folder, input.unix_now});
    if (!outcome) {
      // The error is handed on as it is, without a call to the host's finish.
      result = std::unexpected(std::move(outcome.error()));
      return Next::done;
    }
    // Only a loop that ran out of capacity with a stage still to come hands over. On the last
    // stage or after a cancellation, finish_native closes the task instead.
    if (outcome->ending == "no_capacity" && !last && !input.host.cancelled()) {
      // Keeps the spend of a stage that gave up: $0.02 before it and $0.05 in it start the next
      // stage at $0.07.
      running = add(running, loop_cost(*outcome));
      return Next::go_on;
    }
    result = finish_native(input.host, *outcome, running);
    return Next::done;
  }

  Next run_stage(const AgentStage& stage, bool last, Finished& result) {
    const std::string_view label = engine_label(stage.kind);
    if (const auto provider = capacity_provider(stage)) {
      // Loaded anew for each stage, so a refusal recorded by an earlier stage of this same run
      // already blocks a later one with the same provider.
      const Book book = Book::load(input.capacity_folder);
      if (const Refusal* blocking = book.blocking(*provider, input.unix_now())) {
        refusals.push_back(*blocking);
        Json value = Json::object();
        value["route"] = quorb::task::adapter::to_json(stage.route);
        value["refusal"] = pellumbrix_loop::capacity::to_json(*blocking);
        note(input.host, fmt::format("{} has no recorded capacity; the run passes over its route.", label),
             "route_capacity", value);
        if (!last) return Next::go_on;
        result = finish_without_capacity();
        return Next::done;
      }
    }
    // Tested just before the start. A changed program ends the run as a failed turn through ended;
    // it doesn't fall through to the next stage, as a lack of capacity would.
    if (stage.pinned && !stage.pinned->unchanged()) {
      // Another file stands where the program was found: it is not started.
      Ended refused;
      refused.error = stage.pinned->changed_text();
      input.host.fail(*refused.error);
      result = ended(stage, refused);
      return Next::done;
    }
    const Turn& turn = input.engines.turns.at(stage.kind);
    std::stop_source stop;
    // The lambda limits the cancellation watch to the turn itself, while the stop source outlives
    // both because it is declared outside.
    TurnResult outcome = [&] {
      CancellationWatch watch(input.host, stop);
      return turn(TurnCall{stage.program, input.host, stage.route, input.recipe, stop.get_token()});
    }();
    if (auto* refusal = std::get_if<Refusal>(&outcome)) return refused(stage, *refusal, last, result);
    result = ended(stage, std::get<Ended>(outcome));
    return Next::done;
  }

  Next refused(const AgentStage& stage, const Refusal& refusal, bool last, Finished& result) {
    Json capacity = "recorded";
    // Failing to write the book doesn't hold up the run: the note carries the error under
    // "unrecorded", and the refusal still counts in memory.
    if (auto recorded = pellumbrix_loop::capacity::record(input.capacity_folder, refusal); !recorded) {
      capacity = Json::object();
      capacity["unrecorded"] = recorded.error().message();
    }
    refusals.push_back(refusal);
    const Json value = refusal_note_value(stage.route, refusal, capacity);
    if (last) {
      // No route follows, so the note says what the step loop's failover says.
      note(input.host, "The provider refused for a usage or rate limit, and no admitted route has capacity.",
           "route_exhausted", value);
      result = finish_without_capacity();
      return Next::done;
    }
    note(input.host,
         fmt::format("{} refused for a usage or rate limit; the run switches to the next admitted route.",
                     engine_label(stage.kind)),
         "route_switch", value);
    return Next::go_on;
  }

  // The pass value has three states: true, false, or null for not judged. Without a recipe or
  // frozen checks the whole record is null.
  Json recipe_checks(const Ended& turn, bool completed, bool cancelled) {
    if (input.recipe == nullptr || !input.recipe->has_checks()) return nullptr;
    Json pass = nullptr;
    // A turn marked ended_turn counts as a pass without another run. Otherwise the checks stay
    // unjudged when a completed turn has the host's own checks to follow, when the run was
    // cancelled, or when the agent asked something. In the remaining cases, a failed turn among
    // them, they run now.
    if (turn.ended_turn) {
      pass = true;
    } else if ((completed && input.host.has_own_checks()) || cancelled || turn.asked != Ended::Asked::none) {
      pass = nullptr;
    } else {
      pass = input.recipe->check(input.host, "after the turn");
    }
    Json out = Json::object();
    out["pass"] = pass;
    // Names who judges instead: a completed turn on a host with its own checks gives pass null and
    // left_to "independent_checks". If the recipe's checks ran here, left_to is null.
    out["left_to"] = pass.is_null() && completed && input.host.has_own_checks() ? Json("independent_checks") : Json();
    out["ended_turn"] = turn.ended_turn;
    return out;
  }

  Finished ended(const AgentStage& stage, const Ended& turn) {
    // Read once, so the ending, the checks and the stop message agree even if a cancellation
    // arrives halfway through.
    const bool cancelled = input.host.cancelled();
    auto [ending, completed] = turn.ending(cancelled);
    // Must come before finish, since it may still run checks and add their step to the trace.
    Json checks = recipe_checks(turn, completed, cancelled);
    if (turn.error) {
      Json value = Json::object();
      value["error"] = *turn.error;
      note(input.host, fmt::format("{} could not finish the turn: {}", engine_label(stage.kind), *turn.error),
           fmt::format("{}_error", record_key(stage.kind)), value);
    }
    input.host.set_cost(add(running, agent_cost(turn)));
    Json summary = summary_head(input.host);
    summary["route"] = quorb::task::adapter::to_json(stage.route);
    Json turn_summary = turn.summary();
    if (auto stopped = turn.stop_message(cancelled)) turn_summary["stopped"] = *stopped;
    summary[std::string(record_key(stage.kind))] = std::move(turn_summary);
    summary["independent_checks"] = "not_run";
    summary["recipe_checks"] = std::move(checks);
    summary_tail(summary, "unknown");
    return finished_or_text(input.host.finish(ending, completed, std::move(summary)));
  }
};

}  // namespace

Cost loop_cost(const NativeOutcome& outcome) {
  std::optional<double> engine;
  // The engine's cost is known only when both parts are: $0.10 and $0.01 give $0.11, but $0.10
  // with an unknown embedding cost gives unknown rather than a sum that is too low.
  if (outcome.model_usd && outcome.embedding_usd) engine = *outcome.model_usd + *outcome.embedding_usd;
  return Cost::from_usd(engine, outcome.orwick_usd);
}

Cost agent_cost(const Ended& ended) {
  // The second share is a plain 0, not unknown, so an agent turn leaves the decision service's
  // total as it was.
  Cost out = Cost::from_usd(ended.usd, 0.0);
  return out;
}

Finished run_stages_with(RunInput input) {
  // The runner keeps a reference to the parameter, which lives until run has returned.
  Runner runner{input, {}, {}};
  return runner.run();
}

// Keeps the native stages in their order and appends one entry per agent stage to unavailable,
// leaving entries already there. The returned list is empty if the run had agent stages only.
std::vector<Stage> image_stages(std::vector<Stage> stages, std::vector<Json>& unavailable) {
  std::vector<Stage> out;
  for (auto& stage : stages) {
    if (const auto* agent = std::get_if<AgentStage>(&stage)) {
      unavailable.push_back(
          unavailable_entry(agent->route, fmt::format("{} can't take images.", engine_label(agent->kind))));
      continue;
    }
    out.push_back(std::move(stage));
  }
  return out;
}

namespace {

// Leaves a full ending for a run that never started: the reason goes into the trace under key, the
// host is told of the failure, and only then is the task finished. Billing is "none" here, where
// the other endings say "unknown".
std::expected<quorb::task::Task, Failure> refuse_run(Host& host, std::string_view message, std::string_view key) {
  Json value = Json::object();
  value["reason"] = std::string(message);
  note(host, message, key, value);
  host.fail(message);
  Json summary = summary_head(host);
  summary["refusal"] = std::string(message);
  summary["independent_checks"] = "not_run";
  summary_tail(summary, "none");
  auto finished = host.finish("cancelled_or_host_refusal", false, std::move(summary));
  if (!finished) return std::unexpected(Failure::of(finished.error().message()));
  return std::move(*finished);
}

}  // namespace

std::expected<quorb::task::Task, Failure> refuse_images(Host& host, std::string_view message) {
  return refuse_run(host, message, "images_refused");
}

std::expected<quorb::task::Task, Failure> refuse_start(Host& host, std::string_view message) {
  return refuse_run(host, message, "start_refused");
}

Finished no_capacity(Host& host, const std::filesystem::path& capacity_folder, const std::vector<Refusal>& refusals,
                     std::uint64_t now) {
  // Stays null when no refusal was met or the book gives no reset time for those providers, so a
  // reader must allow for both.
  Json resets_at = nullptr;
  if (!refusals.empty()) {
    std::vector<Provider> providers;
    for (const auto& refusal : refusals) providers.push_back(refusal.provider);
    if (auto reset = Book::load(capacity_folder).earliest_reset(providers, now)) resets_at = *reset;
  }
  Json summary = summary_head(host);
  Json detail = Json::object();
  detail["resets_at"] = resets_at;
  // Built from the inside out, so the reset time ends up at outcome, ending, detail, resets_at.
  Json ending = Json::object();
  ending["reason"] = "no_capacity";
  ending["detail"] = std::move(detail);
  Json outcome = Json::object();
  outcome["ending"] = std::move(ending);
  summary["outcome"] = std::move(outcome);
  summary["independent_checks"] = "not_run";
  summary_tail(summary, "unknown");
  return finished_or_text(host.finish("no_capacity", false, std::move(summary)));
}

}  // namespace pellumbrix::repository
