#pragma once
// What stands between a run whose frozen tests pass and its end, and the checks
// written before the run starts.
//
// The gates (`check`): the requirements gate asks the decision service, statement
// by statement, whether the task sets a requirement no test checks; the target gate
// whether the task states a numeric target no test measures; the credible gate
// whether the model's own recent reasoning doubts its solution; the adversarial
// gate sends the run back while budget is left. The first gate that refuses ends
// the check with its note. `GateState` is their memory over one run.
//
// `statements` splits a task into the statements the requirements gate asks
// about; `tests_for_orwick` turns the frozen tests into compact excerpts.
//
// The oracle session (`write_oracle`) lets the coding model write independent
// checks under "/tmp/oracle" before the run, without solving the task; the checks
// that already pass are dropped, the others join the first freeze.
//
// Records are plain values. The operations run on the loop's thread; the pure
// ones may run on any thread.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellumbrix_loop/env.h"
#include "pellumbrix_loop/models.h"
#include "pellumbrix_loop/state.h"
#include "platform/clock.h"

namespace pellumbrix_loop::run {
class Spend;
}  // namespace pellumbrix_loop::run

namespace pellumbrix_loop::gate {

using Json = nlohmann::ordered_json;

// The folder in which the model writes its acceptance tests.
inline constexpr std::string_view acceptance_folder = "/tmp/acceptance";

// The settings of the gates and of the oracle session.
struct Gates {
  bool requirements = false;
  bool target = false;
  bool credible = false;
  double doubt = 0.9;             // the least "doubt" that makes the credible gate refuse
  std::uint64_t adversarial = 0;  // adversarial rounds a run may take
  double budget_fraction = 0.5;   // share of the time and spend limits below which they may run
  bool oracle = false;
  std::uint64_t oracle_steps = 8;
  bool operator==(const Gates&) const = default;
};
// The 8 fields in declaration order.
Json to_json(const Gates& gates);

// The gates' memory of one run; it only grows.
struct GateState {
  std::vector<std::string> named;  // statements already named in a note
  std::uint64_t requirements_rounds = 0;
  std::uint64_t credible_rounds = 0;
  std::uint64_t adversarial_rounds = 0;
  bool target_asked = false;
};

// One gate's check.
struct Checked {
  std::string check;  // "requirements", "target", "credible" or "adversarial"
  std::vector<models::Judgment> judgments;
  bool refused = false;
  std::vector<std::string> detail;
  bool operator==(const Checked&) const = default;
};
// {"check", "judgments", "refused", "detail"}.
Json to_json(const Checked& checked);

struct CheckResult {
  std::vector<Checked> checked;     // in the order the gates were tried
  std::optional<std::string> note;  // present when a gate sends the run back
};

// Tries the gates in order (requirements, target, credible, adversarial) and stops
// at the first that refuses. `time_fraction` and `spend_fraction` are the shares of
// the limits already used.
CheckResult check(double time_fraction, double spend_fraction, std::string_view folder, const Gates& gates,
                  GateState& memory, models::Judge& judge, const state::State& state);

// The requirements gate alone: appends its record to `checked` and returns its note
// when it refuses.
std::optional<std::string> requirements(std::string_view folder, GateState& memory, models::Judge& judge,
                                        const state::State& state, std::vector<Checked>& checked);

// The task's statements: its sentences and list items of 4 words or more and its
// fenced blocks, each cut to 600 characters, neighbours that repeat dropped, the
// first 60.
std::vector<std::string> statements(std::string_view task);

// One {"name", "script"} excerpt per frozen test: each script cut to at most 2,500
// characters and to what is left of `budget`, which each excerpt lowers by its bytes.
std::vector<Json> tests_for_orwick(const state::State& state, std::size_t budget);
// The same rule with another bound per script.
std::vector<Json> test_excerpts(const state::State& state, std::size_t per_test, std::size_t budget);

// ---- the oracle session ----

inline constexpr std::string_view oracle_folder = "/tmp/oracle";

// One step of the session.
struct OracleStep {
  std::uint64_t step = 0;
  models::Generated generated;
  std::vector<state::CommandResult> results;
  bool operator==(const OracleStep&) const = default;
};
// {"step", "generated", "results"}.
Json to_json(const OracleStep& step);

// How the session went.
struct OracleReport {
  std::uint64_t steps = 0;
  std::vector<std::string> written;
  std::vector<std::string> trivial;  // passed on the untouched workspace: dropped
  std::vector<std::string> kept;
  std::optional<std::string> stopped;  // why it stopped early
  bool operator==(const OracleReport&) const = default;
};
// {"steps", "written", "trivial", "kept", "stopped"}.
Json to_json(const OracleReport& report);

struct OracleSettings {
  std::uint64_t steps = 8;
  platform::clock::Time deadline;
  double budget = 0;  // dollars
  std::chrono::seconds command{0};
  std::chrono::seconds test{0};
};

struct Oracle {
  OracleReport report;
  std::vector<state::Test> kept;  // in the order of `report.written`
};

// Runs the session with the main generator, books its generations on `model_spend`
// ("oracle step {} model"), reports each step through `emit`, then loads the checks
// from "/tmp/oracle" and runs each once on the untouched workspace. Never fails.
Oracle write_oracle(const env::Hooked& env, models::Generate& generator, const state::State& run_state,
                    const OracleSettings& settings, run::Spend& model_spend,
                    const std::function<void(const OracleStep&)>& emit, const platform::clock::Clock& clock);

// The ".sh" files that "ls -1 {folder}/*.sh" lists (lines trimmed, shorter than 3
// bytes or of another suffix skipped), each read with `read` and named `prefix`
// followed by the file name; unreadable ones are left out.
std::vector<state::Test> load_scripts(env::Env& env, std::string_view folder, std::string_view prefix,
                                      std::chrono::seconds limit);

}  // namespace pellumbrix_loop::gate
