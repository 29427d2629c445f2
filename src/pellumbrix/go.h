#pragma once
// The benchmark run: `go` runs one task from its parsed options to an exit code.
// It finds the task, refuses a container name that containers already hold (an
// environment kept with --keep, or another run's), builds the model generators
// (none for a grading check, which calls no model) and the decision-service client, sets up the knowledge base
// (seeding the default folder as the kb commands do), announces the run, makes the
// run directory with its record, starts the task's containers, then either runs the
// task's reference solution (`--check-grading`) or probes the workspace and runs the
// step loop raced against Ctrl-C, grades the work, prints the reward beside the
// reference agent's, writes `summary.json` and removes the containers.
//
// Ctrl-C, SIGTERM and SIGHUP are one interrupt, and so is a write to a closed
// standard output or error (`| head`, a `| tee` that Ctrl-C ended); its handler is
// installed before the first child starts. Until the grading's verdict is in, an
// interrupt ends the run at once with exit code 1: every process the run started is
// stopped (a build step in a session of its own too), nothing more is printed or
// recorded, the step in flight is abandoned, and, once the environment is being
// started, the line "Interrupted; removing the container." (before the start has
// brought the containers up: "Interrupted; stopping the environment's start and
// removing what it made.") is printed (on standard error when standard output is
// closed) and the environment removed (also under --keep); no `summary.json` is
// written. Afterwards it is ignored.
//
// The pieces are public so that tests reach them one by one: the decision client,
// the knowledge set-up and its printed lines, the probe's texts and the run's three
// records. `go` runs on the caller's thread (the loop on one thread of its own) and
// prints to the standard streams.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/search.h"
#include "orwick/client.h"
#include "pellumbrix/error.h"
#include "pellumbrix/options.h"
#include "pellumbrix/tbench.h"
#include "pellumbrix_loop/run.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/json_box.h"

namespace pellumbrix {

using Json = nlohmann::ordered_json;

// The shared decision-service client of a benchmark run, through the route the
// resolver chooses; "no Orwick: ..." (`Unavailable`) when there is none.
Result<orwick::client::Client> orwick_client();
// Where a benchmark run's decisions would go, resolved as `orwick_client` resolves
// them but for the environment `lookup` reads (a variable's value, none when
// unset): the client's base URL and model, as the run's records name them, and
// the route for people. What a study asks before its trials, which inherit it.
struct DecisionTarget {
  std::string base_url;
  std::string model;
  std::string via;
};
Result<DecisionTarget> decision_target(const std::function<std::optional<std::string>(std::string_view)>& lookup);

// The verdict's reward in its shortest decimal form, or "unknown" / "unknown ({})".
std::string reward_text(const tbench::Verdict& verdict);

// ---- knowledge ----

struct KnowledgeState {
  std::vector<std::string> recipients;        // sorted by bytes, no duplicates
  std::optional<platform::json::Box> source;  // the pinned input's source record
  std::optional<platform::json::Box> input;   // what the pinned input loaded: knowledge-input.json
  bool private_input = false;
  std::optional<knowledge::search::Retriever> retriever;
  std::string retrieval_mode = "off";  // "off", "lexical" or "hybrid-with-lexical-fallback"
  platform::json::Box decision;        // {"base_url", "model"}
  // What the local load reported: synced entries that did not verify, and the
  // synced entries taken per other author.
  std::vector<std::string> skipped;
  std::size_t synced = 0;
  std::size_t authors = 0;
};

// The run's recipients: the model's labels, the decision service, and the strong
// model's labels unless the route is never.
std::vector<std::string> recipients(const std::vector<std::string>& model, const std::vector<std::string>& strong,
                                    pellumbrix_loop::run::Route route, std::string_view decision_base_url,
                                    std::string_view decision_model);

// The knowledge base of the run as the options ask for it: the pinned input's
// error as `kbinput::load` gives it, or `Io` when the default folder cannot be
// seeded or the local base read.
Result<KnowledgeState> set_up_knowledge(const Options& options, std::vector<std::string> recipients,
                                        std::string_view decision_base_url, std::string_view decision_model);

// The knowledge lines printed under the banner.
std::string knowledge_lines(const Options& options, const KnowledgeState& state);

// ---- the probe ----

// The one shell command run in the main container before the loop starts.
extern const std::string_view probe_command;
// "The task runs in a Linux container {}. Commands run in {}.\n\n{}".
std::string environment_text(std::string_view network, std::string_view workdir, std::string_view output);

// ---- records ----

// Everything the started event and the summary name besides the options.
struct RunFacts {
  std::string network;
  const KnowledgeState* knowledge = nullptr;
};
// The started event: 27 keys. It and the summary name the models the provider runs
// (`run_model`), not the slugs as given.
Json started_event(const Options& options, const RunFacts& facts);
// "list_price" for codex, vertex and claude; "billed" for every other provider.
std::string_view cost_basis(std::string_view provider);
// The summary's facts of the finished run.
struct Finish {
  const tbench::Task* task = nullptr;
  std::string container;
  std::string image;
  const pellumbrix_loop::state::State* state = nullptr;
  const pellumbrix_loop::run::Outcome* outcome = nullptr;
  const tbench::Verdict* verdict = nullptr;
  std::optional<std::string> local_provider;  // the lane that served last, for the local chain
};
// `summary.json`: 29 keys.
Json summary(const Options& options, const RunFacts& facts, const Finish& finish);
// {"event": "verified", "reward", "reward_unknown_because"}.
Json verified_event(const tbench::Verdict& verdict);

// ---- model calls ----

// Whether a model answered the call that one "generated" record describes (its
// JSON form, as `events.jsonl` holds it): an action it gave, or tokens or a charge
// it reported. A call that was never answered (no connection, a name that does not
// resolve, a refused login) holds only its error, with nothing counted.
bool model_answered(const Json& generated);

// The model calls of one run, counted one "generated" record at a time (a missing
// record counts as a call left unanswered): what a run that no model answered has
// to say, and what a study's audit reads from a trial's events.
struct ModelCalls {
  std::uint64_t made = 0;
  std::uint64_t answered = 0;
  std::optional<std::string> first_error;  // of the first call left unanswered, as it was recorded

  // Counts the call; whether it was answered.
  bool count(const Json& generated);
  // Nothing once a call was answered; else why the run measured nothing: "it made no
  // model call", "no model call was answered; the first failed: {}" (the first
  // error's start, terminal-safe), or "no model call was answered".
  std::optional<std::string> unanswered() const;
};

// ---- the run ----

// The exit code (0 when the run or the reference solution passes, else 1), or the
// error text that kept the run from starting. A run whose record (`events.jsonl`,
// `summary.json`) could not be written in full says which file and why on standard
// error and never exits 0; one that cannot write its first line starts nothing.
// A run in which no model call was answered (a refused endpoint, a login the
// provider refuses) is not graded: its summary gives the reward as unknown and
// why, standard error says that the model could not be reached with the first
// call's error, and the exit code is 2, as for a run that could not run at all.
// A run that never ran (a grading check, a run whose environment did not start,
// one interrupted or whose output closed before its loop's first event) leaves no
// run folder, except a grading
// check whose environment --keep leaves running with its folders in it.
// `writer` makes the record's writes (tests give one that fails).
std::expected<int, std::string> go(const Options& options,
                                   const platform::clock::Clock& clock = platform::clock::real(),
                                   platform::files::Writer& writer = platform::files::system_writer());

}  // namespace pellumbrix
