// The oracle session: independent checks written before the run, from the task's
// statement alone, kept only when they fail on the untouched workspace.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "pellumbrix_loop/gate.h"
#include "pellumbrix_loop/hooks.h"
#include "pellumbrix_loop/run.h"
#include "platform/text.h"

namespace pellumbrix_loop::gate {
namespace {

// Appended directly to the base system text, which is why it opens with a space. Its demands match
// what write_oracle does afterwards: load_scripts lists only names ending in .sh directly in
// /tmp/oracle, so helper files with other endings are never run as checks, and a script that
// already succeeds is dropped. The folder is spelled out here instead of taken from oracle_folder,
// so a change to one needs the same change to the other.
constexpr std::string_view kOracleAddition =
    " In this session you don't solve the task: you write an independent acceptance check for it. Another session "
    "writes the solution after you, never sees how you worked, and can't change your check. Read the task's "
    "statement and the files it provides: inputs, data, examples, and any provided checker, tests, or reference "
    "program. Don't write or change the task's deliverables, and change nothing outside /tmp/oracle. Write bash "
    "scripts as /tmp/oracle/<name>.sh, one per requirement you can check with confidence, each exiting 0 only when "
    "its requirement is met and finishing within a minute; helper files may go in /tmp/oracle too. Compute every "
    "expected result by a route that doesn't depend on any solution: the task's own definitions and stated values, "
    "a brute-force or reference computation you write, the provided examples, or properties every correct output "
    "must have. Check substance, not only that files exist. Where the statement doesn't determine an exact value, "
    "check a property instead of guessing. Since the task isn't done yet, the scripts should fail now; run them "
    "once to be sure they run. Set finished to true once they are written.";

constexpr std::string_view kOracleInstruction =
    "Write the independent acceptance check the system text describes, under /tmp/oracle. Don't solve the task.";

// Counts unusable replies in a row: a usable one sets the count back to 0, so two bad replies, a
// good one and two more bad ones don't end the session.
constexpr std::uint64_t kMostUnusable = 3;

Json command_results_json(const std::vector<state::CommandResult>& results) {
  Json out = Json::array();
  for (const auto& result : results) out.push_back(state::to_json(result));
  return out;
}

// The tests run from the last step backwards, so in a short session the more urgent note wins:
// with 1 step, step 1 gets the last-step note, and with 2 steps it gets the one-step-left note.
// With 8 steps, step 1 gets the opening note, steps 2 to 6 none, and steps 7 and 8 the two
// warnings.
std::optional<std::string> oracle_step_note(std::uint64_t n, std::uint64_t total) {
  if (n == total) {
    return fmt::format(
        "This is the session's last step (step {} of {}): write the check scripts under {} in this step's commands "
        "and set finished to true. Checks that aren't written now are lost.",
        n, total, oracle_folder);
  }
  if (n + 1 == total) {
    return fmt::format(
        "Step {} of {}: one step is left after this one. Write the check scripts under {} now, and use the last "
        "step only to fix them.",
        n, total, oracle_folder);
  }
  if (n == 1) {
    return fmt::format(
        "The session has {} steps. Read what you need in the first few, then write the scripts; a check that isn't "
        "written by the last step is lost.",
        total);
  }
  return std::nullopt;
}

}  // namespace

Json to_json(const OracleStep& step) {
  Json out = Json::object();
  out["step"] = step.step;
  out["generated"] = models::to_json(step.generated);
  out["results"] = command_results_json(step.results);
  return out;
}

Json to_json(const OracleReport& report) {
  Json out = Json::object();
  out["steps"] = report.steps;
  out["written"] = report.written;
  out["trivial"] = report.trivial;
  out["kept"] = report.kept;
  out["stopped"] = report.stopped ? Json(*report.stopped) : Json(nullptr);
  return out;
}

std::vector<state::Test> load_scripts(env::Env& env, std::string_view folder, std::string_view prefix,
                                      std::chrono::seconds limit) {
  // The glob is left unquoted so that the shell expands it. When nothing matches, the error text
  // is discarded and the listing is empty, which yields no tests; the exit code isn't consulted.
  const state::CommandResult listing = env.run(fmt::format("ls -1 {}/*.sh 2>/dev/null", folder), limit);
  std::vector<state::Test> tests;
  for (std::string_view line : state::lines(listing.output)) {
    const std::string_view path = platform::text::trim_white_space(line);
    if (path.size() < 3 || !path.ends_with(".sh")) continue;
    std::optional<std::string> script = env.read(path);
    if (!script) continue;
    // Only the file name goes into the test's name: "/tmp/oracle/sum.sh" with the prefix "oracle-"
    // becomes "oracle-sum.sh".
    const std::size_t slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    tests.push_back(state::Test{fmt::format("{}{}", prefix, file), std::move(*script), std::nullopt});
  }
  return tests;
}

Oracle write_oracle(const env::Hooked& env, models::Generate& generator, const state::State& run_state,
                    const OracleSettings& settings, run::Spend& model_spend,
                    const std::function<void(const OracleStep&)>& emit, const platform::clock::Clock& clock) {
  const std::string system = std::string(run::system_base()) + std::string(kOracleAddition);
  (void)env.inner().run(fmt::format("mkdir -p {}", oracle_folder), settings.command);

  // A fresh state that takes over only the task and the environment, so the prompts built from it
  // carry none of the run's own notes, actions or files, and nothing done here changes run_state.
  state::State session;
  session.task = run_state.task;
  session.environment = run_state.environment;
  Oracle out;
  std::uint64_t unusable = 0;
  double spent = 0;
  for (std::uint64_t n = 1; n <= settings.steps; ++n) {
    // Both limits are tested only before a step starts, so a step under way is completed and may
    // overshoot. With a budget of 1.00 and 0.90 spent, a step costing 0.30 still runs, and the
    // next one stops at 1.20. A budget of 0 stops before the first generation.
    if (clock.now() >= settings.deadline) {
      out.report.stopped = "the run's time limit";
      break;
    }
    if (spent >= settings.budget) {
      out.report.stopped = "the run's spend limit";
      break;
    }
    // Set after the limit tests, so it counts steps begun, unusable replies included: a stop ahead
    // of step 4 leaves 3.
    out.report.steps = n;
    if (auto note = oracle_step_note(n, settings.steps)) session.notes.push_back(std::move(*note));
    const std::string text = run::prompt(session, kOracleInstruction, "None in this session.", std::nullopt, false);
    models::Generated generated = generator.generate(system, text);
    // Booked before the reply is examined, so a reply that can't be used still counts toward the
    // spending.
    model_spend.generated(generated, fmt::format("oracle step {} model", n));
    spent += generated.known_usd;
    if (!generated.action) {
      // Copied out first, because the next statement moves the generation, and the error text is
      // still needed for the report or the note.
      const std::string error = generated.action.error();
      emit(OracleStep{n, std::move(generated), {}});
      if (++unusable >= kMostUnusable) {
        out.report.stopped = fmt::format("replies didn't match the format: {}", error);
        break;
      }
      session.notes.push_back(
          fmt::format("Step {}'s reply couldn't be used ({}); reply with the JSON object the format asks for.", n,
                      state::cut(error, 300, 0)));
      continue;
    }
    unusable = 0;
    // Notes live until a usable reply arrives. After an unusable one, the next prompt therefore
    // carries the complaint as well as any step note.
    session.notes.clear();
    // A copy, since the generation is moved into the emitted step while the action's view and
    // finished flag are still read after that.
    const models::NextAction action = *generated.action;
    state::Action done{n, action.rationale, {}, {}};
    for (const std::string& command : action.commands) {
      // The first command that doesn't exit with 0 makes the rest of the step skipped. An absent
      // exit code also compares unequal to 0, so a command refused by a hook has the same effect.
      // Of three commands where the second exits with 1, two land in the results and the third in
      // the skipped list.
      if (!done.skipped.empty() || (!done.results.empty() && done.results.back().exit != 0)) {
        done.skipped.push_back(command);
        continue;
      }
      done.results.push_back(hooks::run(env, command, settings.command, false).result);
    }
    emit(OracleStep{n, std::move(generated), done.results});
    session.actions.push_back(std::move(done));
    // An empty view request keeps the files shown so far. They are read again after the commands
    // have run, so the next prompt shows their current contents.
    std::vector<std::string> paths = action.view;
    if (paths.empty()) {
      for (const state::File& file : session.files) paths.push_back(file.path);
    }
    session.files = env::read_view(env.inner(), paths);
    if (action.finished) break;
  }

  // Reached however the loop ended, so scripts written before a limit or a run of bad replies
  // still count. The loop variable is a mutable reference so that a kept check can be moved out.
  for (state::Test& check : load_scripts(env.inner(), oracle_folder, "oracle-", settings.command)) {
    // The script's text is itself the command, passed through the PreToolUse hooks like the
    // model's own commands. A check that passes before any solution exists can't tell a solved
    // task from an unsolved one, so it is set aside as trivial.
    const state::CommandResult result = hooks::run(env, check.script, settings.test, false).result;
    out.report.written.push_back(check.name);
    if (result.passed()) {
      out.report.trivial.push_back(check.name);
    } else {
      // The name is recorded before the check is moved, since the move may leave it empty.
      out.report.kept.push_back(check.name);
      out.kept.push_back(std::move(check));
    }
  }
  return out;
}

}  // namespace pellumbrix_loop::gate
