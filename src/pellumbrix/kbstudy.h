#pragma once
// The `kb study` commands: draft a plan from a candidate snapshot and tasks, freeze
// it into a study directory, run the frozen assignments as supervised child runs of
// this program, and report the arms' totals.
//
// `main` takes the words after "kb study" and gives the exit status: 0, or 2 with
// "knowledge study: {text}" on the error stream (for a wrong form, the usage text,
// then "knowledge study: " and what is wrong as the last line: the unknown command,
// or the words a command takes and how many were given). `help` as the one word
// after a command prints the usage on the output stream and gives 0.
// Drafting, freezing and reporting call no model. Failures to read or write a file
// name it ("can't read {path}: ..."). `run` first makes sure the trials can start
// and count (`docker` on PATH, the frozen provider's login, the decision route the
// plan pins, the container engine starting the first task's environment with the
// plan's network) and refuses before it reserves anything when they cannot; it
// then starts one child at a time (the plan's binary, in its own process group),
// saying every 15 seconds on `err` that it is still running, removes its container
// through `docker` and confirms it is gone. Container names are the study's own
// (`container_name`): a name that another container holds is neither taken over
// nor removed (nothing is reserved, and the message names the command that frees
// it), and a trial whose run never began started no container, so none is removed
// under its name. A trial that measured nothing (it could not start, or no model
// call in it was answered) is set aside with what it left (`Store::set_aside`) and
// runs again on the next `run`; one that could not start after it reached a model
// (exit status 2) or that the audit refused for what every trial shares (the
// frozen configuration, model or task) is finished; each stops the cohort with its
// reason. A study none of whose trials counted keeps no result and fails, run after
// run. Ctrl-C, SIGTERM or SIGHUP interrupts the
// running child as Ctrl-C interrupts a benchmark run (which stops its own children
// and removes its container) and waits for it to end; a second one ends it at once.
// The command then ends with its assignment "unknown"; a later `run` refuses it,
// naming its start receipt, its environment when that is still there with the
// command that removes it, and a new freeze as the way to measure again. The study
// directory's owner lock is held by `run` and `report` for their whole duration;
// neither writes into a folder that holds no study.
//
// One call per command, on the caller's thread; nothing is kept between calls.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/cli.h"
#include "knowledge/study.h"
#include "platform/clock.h"

namespace pellumbrix::kbstudy {

using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, std::string>;

// The exit status of `pellumbrix kb study ...`.
int main(std::span<const std::string> words, const knowledge::cli::Io& io = {});

// The five usage lines, joined by line feeds, without a final one.
std::string_view usage();

// Writes a new plan at `plan` for the tasks and prints the drafted line.
Result<void> draft(const std::filesystem::path& snapshot, const std::filesystem::path& tasks_dir,
                   const std::filesystem::path& plan, std::span<const std::string> tasks, std::FILE* out = stdout);

// Checks the plan's executable and sources, freezes the study at `study_dir` and
// prints "Frozen {} assignments under {plan digest}".
Result<void> freeze(const std::filesystem::path& plan, const std::filesystem::path& snapshot,
                    const std::filesystem::path& study_dir, std::FILE* out = stdout);

// Each case's task and environment trees still have their recorded digests:
// "task or environment sources changed: {task}" at the first that differs.
Result<void> check_tasks(const knowledge::study::Plan& plan);

// ---- report ----

// The totals of both arms ({"baseline": ..., "subject": ...}) over the rows.
Json arm_totals(std::span<const knowledge::study::Row* const> rows);
// The study result record.
Result<Json> report(const knowledge::study::Store& store);

// ---- run ----

// Milliseconds since the Unix epoch; 0 before it, saturating.
std::uint64_t now();
// What sets one freeze of a plan apart from another: the first 12 hex digits of
// the SHA-256 of the frozen record's digest (which holds the time of the freeze),
// a line feed and the study root. Two studies frozen from one plan, or a copy of a
// study folder, differ here; nothing stored changes.
std::string freeze_mark(const knowledge::study::Store& store);
// "kb-{study}-{freeze mark}-{assignment}", ASCII upper case lowered: no two study
// folders share a container name.
std::string container_name(const knowledge::study::Store& store, const knowledge::study::Assignment& assignment);
// The child's argument list (after the program).
std::vector<std::string> argv(const knowledge::study::Store& store, const knowledge::study::Assignment& assignment);
// Removes the container through `docker` and confirms it is gone: the clean-up record.
Json cleanup(std::string_view container);
// The partial finished record of a child's run record (`run_dir`): identity, reward,
// attributable costs and served models, every shortfall a problem label. Never fails.
knowledge::study::Finished audit(const knowledge::study::Store& store, const std::filesystem::path& run_dir,
                                 const knowledge::study::Assignment& assignment);
// Why `run` stopped: its sentence, and whether an interrupt (Ctrl-C, SIGTERM, SIGHUP,
// a write to a closed standard stream) had arrived, which the command answers with
// exit status 1 rather than 2.
struct RunFailure {
  std::string message;
  bool interrupted = false;
};
// Runs the frozen assignments not yet started, in order, then keeps the result.
// `clock` times the still-running lines on `err`.
std::expected<void, RunFailure> run(const std::filesystem::path& dir, std::FILE* out = stdout, std::FILE* err = stderr,
                                    const platform::clock::Clock& clock = platform::clock::real());

}  // namespace pellumbrix::kbstudy
