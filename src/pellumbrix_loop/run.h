#pragma once
// The step loop: one coding model works one task, step by step, to one of
// thirteen endings.
//
// `run` takes the starting `State`, the instruction, the hooked environment, the
// `Crew` (main generator, decision service, question sets, optional stronger
// generator and knowledge retriever), the `Limits` and an `Observer`. Each step it
// takes in steering, checks the limits, retrieves knowledge, asks the decision
// service about the state, asks the model for its next action, runs the commands
// through the hooks, reads the files in view, and then freezes, reruns and
// disputes the acceptance tests and decides whether a finish stands. It never
// fails: every trouble becomes an ending, a note for the model or a field of an
// event. Every event goes to the observer, in order, with the seconds since the
// start; the last is "ended".
//
// Besides the loop this module holds its records (`Limits`, `Ending`, `Spend`,
// `Outcome`, `Event`, `Retrieval`), its prompt texts (`system_prompt`, the one-shot
// `prompt`), and its phases as functions that tests and other callers reach:
// acceptance tests (`load_tests`, `run_tests`, `failing_tests`), disputes,
// knowledge retrieval and the conformance check.
//
// The loop runs on its caller's thread; only the first step's judgment may run on a
// second thread beside its generation, so the judge and the generator must accept
// calls from another thread. Time (limits, time fractions, the oracle's deadline)
// is read off the clock it is given. The records are plain values; the free
// functions other than `run` and the phases that call a model are pure.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "knowledge/search.h"
#include "pellumbrix_loop/env.h"
#include "pellumbrix_loop/gate.h"
#include "pellumbrix_loop/models.h"
#include "pellumbrix_loop/state.h"
#include "platform/clock.h"
#include "platform/variant.h"
#include "xp_ledger/entry.h"

namespace pellumbrix_loop::run {

using Json = nlohmann::ordered_json;

// ---- bounds and switches ----

// When the stronger model writes the acceptance tests.
enum class Route { Auto, Always, Never };
// "auto", "always", "never".
std::string_view to_string(Route route);

struct Limits {
  std::optional<std::uint64_t> max_steps;
  std::optional<std::uint64_t> max_seconds;
  double max_usd = 0;
  std::uint64_t command_seconds = 0;
  std::uint64_t test_seconds = 0;
  std::uint64_t max_bad_replies = 0;
  std::uint64_t max_idle_replies = 0;
  bool acceptance = false;
  std::uint64_t max_refused_finishes = 0;
  std::uint64_t green_nudge = 0;
  std::uint64_t green_stop = 0;
  Route route = Route::Never;
  std::uint64_t strong_steps = 0;
  pellumbrix_loop::gate::Gates gates;
  bool ask = false;
  bool first_judgment_beside = false;
  std::optional<std::uint64_t> stuck_steps;
  std::optional<std::uint64_t> checks_stop;
  bool operator==(const Limits&) const = default;
};
// The 18 fields in declaration order; absent values as null.
Json to_json(const Limits& limits);

// ---- how a run ended and what it cost ----

struct Ending {
  enum class Kind {
    Finished,
    StepLimit,
    TimeLimit,
    SpendLimit,
    BadReplies,
    Idle,
    Unaccepted,
    TestsHeld,
    ChecksPassed,
    NoCapacity,
    Asked,
    Stuck,
    Stopped,
  };
  Kind kind = Kind::Finished;
  std::string text;                        // BadReplies, Stuck
  std::optional<std::uint64_t> resets_at;  // NoCapacity
  models::Ask ask = models::Ask::None;     // Asked

  static Ending of(Kind kind) { return Ending{kind, {}, {}, models::Ask::None}; }
  static Ending bad_replies(std::string text) { return Ending{Kind::BadReplies, std::move(text), {}, {}}; }
  static Ending stuck(std::string text) { return Ending{Kind::Stuck, std::move(text), {}, {}}; }
  static Ending no_capacity(std::optional<std::uint64_t> resets_at) {
    return Ending{Kind::NoCapacity, {}, resets_at, {}};
  }
  static Ending asked(models::Ask ask) { return Ending{Kind::Asked, {}, {}, ask}; }

  // "finished", "step_limit", ...
  std::string_view reason() const;
  // The case name, with its data where it has some: "StepLimit",
  // "BadReplies(\"text\")", "NoCapacity { resets_at: Some(5) }",
  // "Asked { ask: Question }".
  std::string debug() const;
  bool operator==(const Ending&) const = default;
};
// {"reason": ...} and, for the four cases with data, "detail".
Json to_json(const Ending& ending);

// One call without an exact price.
struct UnknownCost {
  std::string at;
  std::string reason;
  double known_usd = 0;
  std::optional<double> usd_upper;
  bool operator==(const UnknownCost&) const = default;
};
Json to_json(const UnknownCost& cost);

// A run's costs of one kind: the known total and the calls without an exact price.
class Spend {
 public:
  double known = 0;
  std::vector<UnknownCost> unknown;

  void add_bounded(std::optional<double> usd, std::optional<double> upper, std::optional<std::string> reason,
                   std::string at, double known_part);
  void add(std::optional<double> usd, std::optional<std::string> reason, std::string at, double known_part);
  // The highest the spend can be; none when an unknown cost is unbounded.
  std::optional<double> upper() const;
  // A decision-service judgment, "step {} Orwick".
  void judged(const models::Judgment& judgment, std::uint64_t step);
  // A generation under `at`.
  void generated(const models::Generated& generated, std::string at);
};

// How a run used one knowledge entry.
struct Used {
  std::string id;
  std::string digest;  // as first recorded
  std::uint64_t kept_steps = 0;
  std::uint64_t expanded_steps = 0;
  bool operator==(const Used&) const = default;
};
Json to_json(const Used& used);
// Counts one step's use of an entry (found by id; the digest is kept as first seen).
void record_use(std::vector<Used>& uses, std::string_view id, std::string_view digest, bool expanded);

// The run's tally of knowledge searches.
struct Searches {
  std::vector<std::string> reasons;  // distinct, first seen first
  std::uint64_t embedding = 0;
  std::uint64_t lexical = 0;
  // Books one fresh search; `lexical_reason` present when it ranked by words alone.
  void count(const std::optional<std::string>& lexical_reason);
};

struct Outcome {
  Ending ending;
  std::uint64_t steps = 0;
  double seconds = 0;
  std::optional<double> model_usd;
  std::optional<double> orwick_usd;
  std::optional<double> embedding_usd;
  std::optional<double> usd;
  double known_usd = 0;
  std::optional<double> usd_upper;
  std::vector<UnknownCost> cost_unknown;
  std::uint64_t embedding_searches = 0;
  std::uint64_t lexical_searches = 0;
  std::vector<std::string> lexical_reasons;
  std::vector<Used> knowledge;
  bool knowledge_assisted = false;
  bool operator==(const Outcome&) const = default;
};
// The 15 fields in declaration order.
Json to_json(const Outcome& outcome);
// The outcome of a run from its three spends (model, decision service, embeddings).
Outcome outcome_of(Ending ending, std::uint64_t steps, double seconds, const Spend& model, const Spend& orwick,
                   const Spend& embeddings, const Searches& searches, std::vector<Used> knowledge);
// "$1.2345", or "cost unknown, between $a and $b (n calls unpriced)", or "cost
// unknown, at least $a (n calls unpriced)".
std::string total_text(const Outcome& outcome);

// ---- knowledge retrieval ----

struct Retrieval {
  std::string query_digest;
  bool cached = false;
  std::vector<knowledge::search::Hit> candidates;
  std::optional<std::string> lexical_only;
  std::vector<state::Kept> kept;
  std::vector<std::pair<std::string, std::string>> expanded;  // (id, digest)
  std::optional<double> orwick_usd;
  std::optional<std::string> orwick_cost_unknown;
  std::optional<double> orwick_usd_upper;
  std::optional<double> embedding_usd;
  std::optional<std::string> error;
  bool operator==(const Retrieval&) const = default;
};
// The 11 fields in declaration order; `expanded` as two-element arrays.
Json to_json(const Retrieval& retrieval);

// The query: the task (4,000 characters), the environment (1,500), the heads of
// the files in view and the failing tests' summaries, joined by blank lines.
std::string kb_query(const state::State& state);
// {"task", "environment", "files_in_view", "failing_acceptance_tests", "recent_actions"}.
Json relevance_state(const state::State& state);
// The Knowledge base section: one line per kept entry, then the bodies of `ids`
// within 20,000 characters.
std::string render_knowledge(const state::State& state, const knowledge::Base& base,
                             const std::vector<std::string>& ids);
// One fresh retrieval for `query` (whose digest is `digest`): the search, the
// relevance judgment of its candidates and the kept entries, at most 8.
Retrieval retrieve(const knowledge::search::Retriever& retriever, models::Judge& judge, const state::State& state,
                   std::string_view query, std::string digest);

// How an embedder is described in a run's summary.
struct EmbeddingDescription {
  std::string provider;
  std::string model;
  std::string cost_basis;  // "billed" for OpenRouter, else "list_price"
};
// The retriever's embedder, or none for a words-only retriever.
std::optional<EmbeddingDescription> embedding_description(const knowledge::search::Retriever& retriever);
// The summary's "retrieval" object.
Json retrieval_summary(bool has_retriever, const std::optional<EmbeddingDescription>& embedder,
                       const std::optional<std::string>& reason, const Outcome& outcome);

// ---- knowledge conformance ----

struct Conformance {
  models::Judgment judgment;
  std::vector<std::string> flagged;  // entry ids, in candidate order
};
// Asks whether the code in view contradicts the highly relevant method and
// edge-case entries not asked about before (each id joins `asked`); none when
// there is nothing to ask.
std::optional<Conformance> conform(models::Judge& judge, const knowledge::search::Retriever& retriever,
                                   const state::State& state, std::vector<std::string>& asked);
// The entry's search words: the pieces of its id's last part and its tags,
// lower-cased, longer than 2 bytes, sorted and distinct.
std::vector<std::string> entry_words(const xp_ledger::entry::Entry& entry);
// The lines of the files in view that hold a word, with 25 lines around each,
// numbered, within 10,000 characters.
std::string excerpts(const std::vector<state::File>& files, const std::vector<std::string>& words);

// ---- prompts ----

// The base paragraph of every system prompt.
std::string_view system_base();
// The system prompt of a run: the base, then the additions for knowledge, the
// credible gate and asking.
std::string system_prompt(bool knowledge, const Limits& limits);
// " You run on {model}. Asked which model runs you, say exactly that; never guess."
std::string runs_on(std::string_view model);
// The one-shot prompt: the whole state at once.
std::string prompt(const state::State& state, std::string_view instruction, std::string_view judgments,
                   std::optional<std::string_view> knowledge, bool acceptance);
// Empty, ":" or "true" once trimmed and stripped of trailing semicolons.
bool placeholder(std::string_view command);
// The entries whose full body the knowledge section shows: the expanded ones, then
// kept ones of relevance 0.8 or more, at most 6.
std::vector<std::string> shown_bodies(const state::State& state);
// Per file in view: its path and its first five non-blank lines (each cut to 200
// characters), or "(no such file)".
std::vector<std::string> file_heads(const std::vector<state::File>& files);
// The decision service's per-step state; `summaries` follows the state's actions
// from step to step.
Json orwick_state(const state::State& state, state::Summaries& summaries);
// The same with summary lines made afresh, for a state seen once.
Json orwick_state(const state::State& state);
// Whether the judgment and the history say the run repeats a failed approach.
bool stuck_step(const models::Judgment& judgment, const state::State& state);

// ---- acceptance tests and disputes ----

// The tests under "/tmp/acceptance", listed and read in the inner environment
// (no hooks).
std::vector<state::Test> load_tests(const env::Hooked& env, std::chrono::seconds limit);
// Each test's script run once through the before-run hooks; each result named by
// its test.
std::vector<state::CommandResult> run_tests(const env::Hooked& env, const std::vector<state::Test>& tests,
                                            std::chrono::seconds limit);
// "{name}\n{output}" per failing result, the output trimmed and cut to its first
// and last 600 characters.
std::vector<std::string> failing_tests(const std::vector<state::CommandResult>& results);

struct Dispute {
  models::Judgment judgment;
  std::vector<std::string> dropped;  // in the tests' order before the drop
};
// Asks whether each failing test (of `names`, when given) is wrong, in one request,
// and drops each one judged wrong at 0.7 or more into the state's `dropped`.
Dispute dispute(models::Judge& judge, state::State& state, std::string_view rationale, std::uint64_t step,
                const std::optional<std::vector<std::string>>& names);

// ---- events ----

struct Event {
  struct Judged {
    std::uint64_t step = 0;
    models::Judgment judgment;
  };
  struct Generated {
    std::uint64_t step = 0;
    std::uint64_t prompt_chars = 0;  // bytes of the prompt's UTF-8 form
    models::Generated generated;
  };
  struct Ran {
    std::uint64_t step = 0;
    state::CommandResult result;
  };
  struct Assessed {
    models::Judgment judgment;
    bool strong = false;
  };
  struct Retrieved {
    std::uint64_t step = 0;
    Retrieval retrieval;
  };
  struct Disputed {
    std::uint64_t step = 0;
    models::Judgment judgment;
    std::vector<std::string> dropped;
  };
  struct Covered {
    std::uint64_t step = 0;
    models::Judgment judgment;
    bool uncovered = false;
  };
  struct Conformed {
    std::uint64_t step = 0;
    models::Judgment judgment;
    std::vector<std::string> flagged;
  };
  struct Tested {
    std::uint64_t step = 0;
    bool froze = false;
    std::vector<state::CommandResult> results;
  };
  struct Gated {
    std::uint64_t step = 0;
    pellumbrix_loop::gate::Checked checked;
  };
  struct OracleStep {
    pellumbrix_loop::gate::OracleStep record;
  };
  struct Oracle {
    pellumbrix_loop::gate::OracleReport report;
  };
  struct Ended {
    Outcome outcome;
  };

  // Copied, moved and destroyed by code compiled once, in run_records.cpp.
  using Value = platform::Variant<Judged, Generated, Ran, Assessed, Retrieved, Disputed, Covered, Conformed, Tested,
                                  Gated, OracleStep, Oracle, Ended>;
  Value value;

  // "judged", "generated", "ran", "assessed", "retrieved", "disputed", "covered",
  // "conformed", "tested", "gated", "oracle_step", "oracle", "ended".
  std::string_view tag() const;
};
// {"event": tag, then the case's fields}.
Json to_json(const Event& event);

// Where a run's events go. Called on the loop's thread, in order; never awaited.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void event(const Event& event, double seconds) = 0;
};

// ---- the loop ----

// The models one run talks to; all held for the whole run.
struct Crew {
  models::Generate& generator;
  models::Judge& judge;
  const models::QuestionSet& questions;                     // "velquarine.pellumbrix.judge.v1"
  const models::QuestionSet& route;                         // "velquarine.pellumbrix.route.v1"
  models::Generate* strong = nullptr;                       // writes the acceptance tests on hard tasks
  const knowledge::search::Retriever* retriever = nullptr;  // none: knowledge off
};

// The gates before the end with their bookkeeping: each judgment booked on
// `orwick`, one "gated" event per check. The note when a gate sends the run back.
std::optional<std::string> gate(platform::clock::Time start, const Limits& limits,
                                pellumbrix_loop::gate::GateState& memory, models::Judge& judge,
                                const state::State& state, Spend& orwick, Observer& observer, std::uint64_t step,
                                double spent, const platform::clock::Clock& clock);

struct Finished {
  state::State state;
  Outcome outcome;
};

// Runs the loop to its ending.
Finished run(state::State state, std::string_view instruction, const env::Hooked& env, const Crew& crew,
             const Limits& limits, Observer& observer, const platform::clock::Clock& clock = platform::clock::real());

}  // namespace pellumbrix_loop::run
