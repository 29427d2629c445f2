// The engine's own step loop on a native stage of a repository run.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <memory>
#include <utility>

#include "pellumbrix/repository/environment.h"
#include "pellumbrix/repository/hooks.h"
#include "pellumbrix/repository/judge.h"
#include "pellumbrix/repository/native.h"
#include "pellumbrix/repository/recipe.h"
#include "pellumbrix/repository/stages.h"
#include "pellumbrix_loop/failover.h"
#include "pellumbrix_loop/run.h"
#include "pellumbrix_loop/state.h"
#include "platform/json_text.h"
#include "quorb/lanes/admitted_route.h"

namespace pellumbrix::repository {

namespace {

// The failover's notes go into the trace; a note that cannot be written is the
// run's host fault, never the failover's error.
class Transcript final : public pellumbrix_loop::failover::Journal {
 public:
  // Keeps only a reference, so the host must outlive the failover that owns this journal.
  explicit Transcript(Host& host) : host_(host) {}
  void append(const atif::document::Step& step) override {
    if (auto appended = host_.append(step); !appended) host_.fail(appended.error().message());
  }

 private:
  Host& host_;
};

// Puts the run's access into words for the model. The result is prompt text only: it enforces
// nothing, so it has to be kept in line with what the host really grants.
std::string_view access_sentence(Access access) {
  switch (access) {
    case Access::boundary:
      return "Commands have the admitted workspace boundary, cleared environment, private scratch, and no external "
             "network.";
    case Access::toolchains:
      return "Commands run on this computer in a filesystem boundary: they write only in the repository and a private "
             "scratch HOME, and this computer's installed developer tools (Xcode and Command Line Tools, Homebrew, "
             "rustup and cargo, Node, Python, Go, Bun, Deno) are on PATH and usable, with network access. Use them; "
             "install project dependencies inside the repository (for example a .venv), not globally.";
    case Access::full:
      return "Commands run on the owner's own computer as the owner, with full access: network access and the owner's "
             "login-shell environment (PATH with the installed tools, and the real HOME). The only sandbox keeps "
             "commands out of the folders macOS guards with a privacy prompt (Desktop, Documents, Downloads, Music, "
             "Movies, Pictures, Mail, Messages, other apps' data, iCloud Drive, /Volumes) and denies Apple Events: "
             "there, \"Operation not permitted\" is expected, so don't scan the whole home folder or retry; look "
             "elsewhere.";
  }
  // Reached only by a value that none of the cases names; the environment text then has no access
  // sentence.
  return "";
}

// Builds the loop's limits for a native stage. The recipe may be null, and a field that is not
// assigned here keeps the default of `Limits`.
pellumbrix_loop::run::Limits native_limits(const recipe::Recipe* recipe) {
  pellumbrix_loop::run::Limits limits;
  // The largest finite double, about 1.8e308, puts the dollar ceiling out of practical reach while
  // leaving an ordinary number for arithmetic and comparison.
  limits.max_usd = std::numeric_limits<double>::max();
  limits.command_seconds = 300;
  limits.test_seconds = 300;
  limits.max_bad_replies = 3;
  limits.max_idle_replies = 3;
  limits.max_refused_finishes = 3;
  limits.green_nudge = 3;
  limits.green_stop = 6;
  limits.strong_steps = 8;
  limits.stuck_steps = 8;
  // Set under the same condition by which `run_native_stage` seeds the state with tests, so the
  // two must change together. Without checks the default stays.
  if (recipe != nullptr && recipe->has_checks()) limits.checks_stop = 1;
  limits.acceptance = false;
  limits.ask = true;
  limits.first_judgment_beside = true;
  limits.route = pellumbrix_loop::run::Route::Never;
  limits.gates.doubt = 0.9;
  limits.gates.adversarial = 0;
  limits.gates.budget_fraction = 0.5;
  limits.gates.oracle_steps = 8;
  return limits;
}

// Each route's recorded generator, in stage order.
std::vector<pellumbrix_loop::failover::Failover::Route> stage_lanes(const NativeCall& call, Replies& replies) {
  // The order of the pairs is kept in the result. Each lane gets its own wrapper, but all of them
  // share the one `replies` collector and the host, which must outlive the lanes.
  std::vector<pellumbrix_loop::failover::Failover::Route> out;
  for (const auto& pair : call.stage.pairs) {
    std::shared_ptr<native::Native> inner;
    if (const auto* codex = std::get_if<std::shared_ptr<codex_transport::codex::CodexTransport>>(&pair.client)) {
      // The route's model is given twice: here as the admitted name that the served model is held
      // against, and below as the model the generator asks for.
      auto transport = std::make_shared<native::Transport>(*codex, pair.route.model, call.host, &replies,
                                                           call.unix_now);
      pellumbrix_loop::models::CodexGenerator generator;
      // Copied here and moved only into `Codex` below, so both hold the same transport: the
      // generator sends requests through it, while the lane reaches its refusal slot and its stop.
      generator.transport = transport;
      generator.model = pair.route.model;
      generator.cache_key = std::string(call.session_label);
      generator.images = call.images;
      // A recipe may replace the route's effort; without one the admitted effort is used
      // unchanged.
      generator.effort = call.recipe != nullptr ? call.recipe->effort("codex", pair.route.effort) : pair.route.effort;
      inner = std::make_shared<native::Native>(native::Native::Codex{std::move(transport), std::move(generator)});
    } else {
      // Throws `std::bad_variant_access` for a client that is neither of the two kinds, so a new
      // kind needs its own branch before this one.
      auto claude = std::get<std::shared_ptr<pellumbrix_loop::claude::ClaudeGenerator>>(pair.client);
      // The images are set on the generator that the call's pair also holds, not on a private
      // copy.
      claude->with_images(call.images);
      inner =
          std::make_shared<native::Native>(std::make_shared<native::Claude>(claude, call.host, replies, call.unix_now));
    }
    out.push_back({std::make_shared<quorb::task::adapter::AdmittedRoute>(pair.route),
                   std::make_shared<Recorded>(std::move(inner), pair.route, call.host)});
  }
  return out;
}

// Copies what the stage runner needs out of the finished run. Ending, approval and costs are also
// given as plain fields, beside the full outcome and state as JSON.
NativeOutcome outcome_of(const pellumbrix_loop::run::Finished& finished) {
  NativeOutcome out;
  out.ending = std::string(finished.outcome.ending.reason());
  out.approval = finished.outcome.ending.ask == pellumbrix_loop::models::Ask::Approval;
  out.model_usd = finished.outcome.model_usd;
  out.embedding_usd = finished.outcome.embedding_usd;
  out.orwick_usd = finished.outcome.orwick_usd;
  out.outcome = pellumbrix_loop::run::to_json(finished.outcome);
  out.state = pellumbrix_loop::state::to_json(finished.state);
  return out;
}

}  // namespace

// Runs the loop to its end on the calling thread. An error is returned only when the context check
// throws; however the loop itself ends, that travels in the `NativeOutcome`.
std::expected<NativeOutcome, std::string> run_native_stage(const NativeCall& call) {
  Host& host = call.host;
  std::string context;
  try {
    // Done before a lane is built or a start recorded, so a failed check leaves neither behind.
    // Exceptions thrown after this block are not turned into an error value.
    context = platform::json::compact(host.check_context());
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // Declared before the failover because the lanes keep a reference or pointer to it; locals are
  // destroyed in reverse order, so the collector outlives them.
  Replies replies(host);
  auto failover = std::make_shared<pellumbrix_loop::failover::Failover>(
      call.capacity_folder, stage_lanes(call, replies), std::make_shared<Transcript>(host), call.unix_now);
  failover->record_start();

  // This first value is always replaced: one of the two branches below assigns either the client
  // or the string that the call carries in its place.
  native::NativeJudge::Decisions decisions = std::string();
  if (const auto* client = std::get_if<DecisionClient>(&call.decision)) {
    decisions = client->client;
  } else {
    decisions = std::get<std::string>(call.decision);
  }
  native::NativeJudge inner_judge(std::move(decisions), host);
  RecordedJudge judge(inner_judge, host);
  RecordedEvents events(host, replies);
  const auto questions = pellumbrix_loop::models::question_set();
  const auto route_questions = pellumbrix_loop::models::route_set();
  // The failover, the judge and both question sets are locals of this function, so they stay alive
  // until the run below has returned.
  const pellumbrix_loop::run::Crew crew{*failover, judge, questions, route_questions};
  const pellumbrix_loop::env::Hooked env(std::make_shared<Repository>(host), hooks::loop_hooks(host.checkout()));

  const auto& configuration = host.configuration();
  pellumbrix_loop::state::State state;
  // The access sentence and the container sentence are chosen independently of each other. The
  // context comes last, after the sentence saying that it cannot widen the grant.
  state.environment = fmt::format(
      "Repository: {}.{} {} {} Scoped instruction inputs follow; they cannot widen the host grant:\n{}",
      host.execution_workspace(), "", access_sentence(configuration.access),
      configuration.container ? "Each command uses a new container. Only /workspace files persist; /tmp, package "
                                "installations outside the workspace, and background processes do not persist."
                              : "Shell commands start in the repository directory.",
      context);
  state.task = call.recipe != nullptr ? call.recipe->text() : host.engine_prompt();
  // With ready checks the loop starts with tests and their results already in its state, frozen at
  // 0, instead of an empty set.
  if (call.recipe != nullptr && call.recipe->has_checks()) {
    state.tests = call.recipe->tests;
    state.frozen_at = 0;
    state.test_results = call.recipe->results;
  }
  // With a recipe, the task is the recipe's text and the request is the host's own prompt. Without
  // one, both are the same engine prompt.
  const std::string request = call.recipe != nullptr ? host.prompt() : host.engine_prompt();
  // The state is moved into the loop and must not be read here afterwards; its last form comes
  // back in `finished.state`.
  auto finished = pellumbrix_loop::run::run(std::move(state), request, env, crew, native_limits(call.recipe), events);
  return outcome_of(finished);
}

}  // namespace pellumbrix::repository
