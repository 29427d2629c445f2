// The protected run of a prepared plan: each check once, sealed, judged in order.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <limits>

#include "atif/document.h"
#include "nostr/contracts/json.h"
#include "platform/clock.h"
#include "quorb/verification.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/snapshot.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "supervise/job.h"
#include "supervise/supervise.h"

namespace quorb::verification {

namespace fs = std::filesystem;
namespace qb = quorb_boundary::boundary;
namespace snap = quorb_boundary::snapshot;

namespace {

// An absolute folder that does not exist: the search path of a check whose owner
// gave none that is safe to search.
constexpr std::string_view run_missing_search_folder = "/nonexistent/quorb-check-path";

std::optional<std::string> run_owner_variable(const RunSettings& settings, std::string_view name) {
  if (settings.environment) return settings.environment(name);
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::uint64_t run_saturating_ms(platform::clock::Duration span) {
  if (span.count() <= 0) return 0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole);
  const auto seconds = static_cast<std::uint64_t>(whole.count());
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  if (seconds > top / 1000) return top;
  const std::uint64_t ms = seconds * 1000;
  const auto extra = static_cast<std::uint64_t>(rest.count() / 1'000'000);
  return ms > top - extra ? top : ms + extra;
}

std::string run_stream_digest(const supervise::Captured& captured) {
  return atif::document::digest(Json(captured.text));
}

// The suite evidence a check keeps: a suite acceptance, neither stream cut, and
// evidence naming the pinned suite and input. The exit status plays no part.
std::optional<SuiteEvidence> run_kept_evidence(const Check& check, const supervise::Ended& ended) {
  const auto* suite = check.acceptance.suite();
  if (suite == nullptr || ended.out.truncated || ended.err.truncated) return std::nullopt;
  auto evidence = read_suite_evidence(ended.out.text);
  if (!evidence || evidence->schema != schema || evidence->suite_digest != suite->suite_digest ||
      evidence->input_digest != suite->input_digest) {
    return std::nullopt;
  }
  return evidence;
}

// The check's scratch folder as it sees it: the run's sandbox's own /tmp.
const fs::path run_scratch_inside = "/tmp";

// The sandbox of the checks on this computer, or with the sandbox program a test
// names.
quorb_boundary::privacy::System run_system(const RunSettings& settings) {
  quorb_boundary::privacy::System system = quorb_boundary::source::this_computer();
  if (settings.sandbox) system.sandbox_program = *settings.sandbox;
  return system;
}

// The environment of one check: nothing of the owner's but these.
void run_check_environment(platform::process::Command& command, const fs::path& scratch, const RunSettings& settings) {
  command.env_clear();
  const auto path = run_owner_variable(settings, "PATH");
  command.env("PATH", check_search_path(path ? std::optional<std::string_view>(*path) : std::nullopt));
  for (const char* name : {"HOME", "TMPDIR", "TMP", "TEMP"}) command.env(name, scratch.string());
  command.env("CARGO_TARGET_DIR", (scratch / "target").string());
  command.env("CARGO_BUILD_JOBS", "1");
  command.env("RUST_TEST_THREADS", "1");
  for (const char* name : {"RUSTUP_HOME", "CARGO_HOME"}) {
    if (auto value = run_owner_variable(settings, name)) command.env(name, *value);
  }
}

Verdict run_plan_verdict(const snap::Snapshot& before, const snap::Snapshot& after, const std::vector<Checked>& checks,
                         std::size_t planned) {
  if (!before.faults.empty() || !after.faults.empty()) return Verdict::unverifiable;
  const snap::Verdict compared = snap::compare(before, after);
  if (compared.kind == snap::Verdict::Kind::Incomparable) return Verdict::unverifiable;
  if (compared.kind == snap::Verdict::Kind::Changed) return Verdict::failed;
  for (const auto& entry : checks) {
    if (entry.verdict == Verdict::failed) return Verdict::failed;
  }
  if (checks.size() != planned) return Verdict::unverifiable;
  for (const auto& entry : checks) {
    if (entry.verdict != Verdict::passed) return Verdict::unverifiable;
  }
  return Verdict::passed;
}

struct RunState {
  const Plan& plan;
  const Adapters& adapters;
  const RunSettings& settings;
  const platform::clock::Clock& clock;
  fs::path workspace;
  platform::clock::Time start;
  std::vector<Checked> checks;
};

// The program of one check, once its manifest is loaded, pinned and trusted.
std::expected<std::optional<fs::path>, std::string> run_check_program(RunState& state, const Check& check) {
  if (!state.adapters.load || !state.adapters.program)
    return std::unexpected(std::string("verification adapter is unavailable"));
  auto manifest = state.adapters.load(check.manifest.path());
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (manifest->digest != check.manifest_digest || manifest->transport != "subprocess") {
    return std::unexpected(std::string("verification adapter changed or is not a subprocess capability"));
  }
  auto program = state.adapters.program(*manifest, state.workspace);
  if (!program) return std::unexpected(std::move(program.error()));
  if (!*program) return std::unexpected(std::string("verification adapter is unavailable"));
  return program;
}

// The largest check program that is read and run.
constexpr std::uint64_t run_program_limit = 134'217'728;

// The program's bytes, read once into a sealed copy that is what runs: a program
// replaced after it was pinned runs as pinned or not at all. A suite's program must
// be the bytes its suite digest names.
std::expected<qb::Pinned, std::string> run_pinned_program(const Check& check, const fs::path& program) {
  auto pinned = qb::pin(program, run_program_limit);
  if (!pinned) return std::unexpected(pinned.error().message());
  if (const auto* suite = check.acceptance.suite(); suite != nullptr && suite->suite_digest != pinned->digest) {
    return std::unexpected(std::string("verification adapter changed or is not a subprocess capability"));
  }
  return std::move(*pinned);
}

// Runs one check. An error text ends the whole run; none means the plan's budget
// was spent before the check could start.
std::expected<std::optional<Checked>, std::string> run_one_check(RunState& state, const Check& check) {
  auto found = run_check_program(state, check);
  if (!found) return std::unexpected(std::move(found.error()));
  auto program = run_pinned_program(check, **found);
  if (!program) return std::unexpected(std::move(program.error()));

  // The check runs the candidate's code: inside the run's sandbox, the agent's wall,
  // with the workspace read-only, its manifest and program readable, and a scratch
  // folder of its own as its home and temporary folder (the sandbox's /tmp).
  quorb_boundary::step::Step step(quorb_boundary::step::Record::of(state.settings.record), state.settings.given,
                                  quorb_boundary::wall::environment_of([&state](std::string_view name) {
                                    return run_owner_variable(state.settings, name);
                                  }));
  step.checkout = state.workspace;
  step.readable = {check.manifest.path().parent_path(), program->path.parent_path()};
  // The folders of the owner's PATH, where the check finds its programs.
  if (const auto path = run_owner_variable(state.settings, "PATH")) {
    for (fs::path& folder : quorb_boundary::wall::path_folders(*path)) step.readable.push_back(std::move(folder));
  }
  step.pinned = *program;
  if (state.settings.temporary) step.own_parent = *state.settings.temporary;
  auto walled = quorb_boundary::step::command(step, program->path, check.arguments, run_system(state.settings));
  if (!walled) return std::unexpected(quorb_boundary::wall::refusal("the check", walled.error()));
  platform::process::Command command = std::move(walled->command);
  run_check_environment(command, run_scratch_inside, state.settings);
  command.current_dir(state.workspace);

  const auto budget = std::chrono::duration_cast<platform::clock::Duration>(std::chrono::seconds(state.plan.seconds));
  const auto remaining = budget - (state.clock.now() - state.start);
  if (remaining <= platform::clock::Duration::zero()) return std::optional<Checked>();

  const platform::clock::Time check_start = state.clock.now();
  auto job = supervise::job::Job::from_command(std::move(command));
  const auto own = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(check.seconds));
  job.limits =
      supervise::Limits::within(std::min(own, std::chrono::duration_cast<std::chrono::nanoseconds>(remaining)));
  job.limits.output = static_cast<std::size_t>(check.output_bytes);
  if (state.settings.clock) job.clock = state.settings.clock;
  supervise::Ended ended;
  try {
    ended = job.run_holding(std::move(walled->folder));
  } catch (const std::exception& failure) {
    ended = supervise::Ended{};
    ended.ending = supervise::Ending::failed(std::string("the supervisor stopped: ") + failure.what());
  }

  if (auto why = quorb_boundary::step::unstarted("the check", ended)) return std::unexpected(std::move(*why));
  const Judgement judged = judge(check, ended.ending, ended.out, ended.err);
  Checked out;
  out.suite_evidence = run_kept_evidence(check, ended);
  out.id = check.id;
  out.verdict = judged.verdict;
  out.reason = judged.reason;
  out.stdout_digest = run_stream_digest(ended.out);
  out.stderr_digest = run_stream_digest(ended.err);
  out.output_truncated = ended.out.truncated || ended.err.truncated;
  out.elapsed_ms = run_saturating_ms(state.clock.now() - check_start);
  return std::optional<Checked>(std::move(out));
}

}  // namespace

std::string check_search_path(std::optional<std::string_view> owner_path) {
  std::string out;
  std::string_view rest = owner_path.value_or("");
  while (owner_path) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (entry.starts_with('/')) {
      if (!out.empty()) out += ':';
      out += entry;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out.empty() ? std::string(run_missing_search_folder) : out;
}

std::expected<Report, std::string> run(const Plan& plan, const fs::path& workspace, const Adapters& adapters,
                                       const RunSettings& settings) {
  if (auto valid = plan.validate(); !valid) return std::unexpected(std::move(valid.error()));
  std::error_code error;
  fs::path canonical = fs::canonical(workspace, error);
  if (error) return std::unexpected(error.message());
  const std::shared_ptr<platform::clock::Clock> clock = settings.clock ? settings.clock : platform::clock::system();
  RunState state{plan, adapters, settings, *clock, std::move(canonical), clock->now(), {}};

  const snap::Snapshot before = snap::Snapshot::observe(state.workspace);
  if (!before.faults.empty())
    return std::unexpected(std::string("candidate snapshot is incomplete; checks did not run"));

  const auto budget = std::chrono::seconds(plan.seconds);
  for (const Check& check : plan.checks) {
    if (std::chrono::duration_cast<std::chrono::seconds>(state.clock.now() - state.start) >= budget) break;
    auto ran = run_one_check(state, check);
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!*ran) break;
    const bool passed = (*ran)->verdict == Verdict::passed;
    state.checks.push_back(std::move(**ran));
    if (!passed) break;
  }

  const snap::Snapshot after = snap::Snapshot::observe(state.workspace);
  Report report;
  report.schema = std::string(schema);
  report.plan_digest = plan.digest();
  report.input_digest = plan.input_digest;
  report.before_snapshot = before.digest();
  report.after_snapshot = after.digest();
  report.verdict = run_plan_verdict(before, after, state.checks, plan.checks.size());
  report.checks = std::move(state.checks);
  return report;
}

}  // namespace quorb::verification
