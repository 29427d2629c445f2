#pragma once
// The session monitor's account of one delegated agent session.
//
// The monitor watches an outside agent's session and judges, now and then, whether
// the agent is getting anywhere. What it judges comes from here: a `Context` of the
// task (its open requirements, and the paths and commands the briefing already
// shows the agent), and a `Tracker` fed with every observation of the session. The
// tracker derives four mechanical `Flags` (stalled, repeating, rereading,
// claims_done) without asking anyone, renders the compact JSON state that Orwick is
// shown, and lists the latest failures as short error lines for a steering message.
//
// Counts and clips are by Unicode characters; the words of a text are the pieces
// between runs of Unicode white space. The text functions are pure; a Context is
// read-only after it is built, and a Tracker belongs to the one monitor, and so to
// the one thread, that drives the session. Nothing here fails: odd commands are
// still compared as texts, and a completion without an exit code never counts as a
// failure.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atif/document.h"
#include "quorb_delegate/component/orwick.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/session/controller.h"

namespace quorb_delegate::monitor {

using Json = nlohmann::ordered_json;

// The four mechanical or Orwick flags of a judgment.
struct Flags {
  bool stalled = false;
  bool repeating = false;
  bool rereading = false;
  bool claims_done = false;

  // "stalled", "repeating", "rereading", "claims_done" read that flag; "intervene"
  // is any of the first three; any other name is false.
  bool get(std::string_view name) const;
  bool any() const { return stalled || repeating || rereading || claims_done; }
  // The names of the set flags in the order above, joined by ", ".
  std::string names() const;
  // {"stalled", "repeating", "rereading", "claims_done"}, booleans.
  Json to_json() const;
  bool operator==(const Flags&) const = default;
};

// The flag names in their order.
inline constexpr std::string_view flag_names[] = {"stalled", "repeating", "rereading", "claims_done"};

// One open requirement as the monitor shows it: its text on one line.
struct Open {
  std::string id;
  std::string text;
  bool operator==(const Open&) const = default;
};

// What the monitor knows of the task, built once per session.
struct Context {
  std::string task;
  std::vector<Open> open;            // the task's requirements read by fixed rules
  std::vector<std::string> briefed;  // `briefed_items` of the briefing

  static Context make(std::string_view task, std::string_view briefing);
};

// The text's words joined by single spaces, cut to `max_chars` characters with "…".
std::string clip(std::string_view text, std::size_t max_chars);
// The first three words of the command, shell wrapper removed, joined by spaces.
std::string command_key(std::string_view command);
// A path argument in comparable form: quotes around it, a leading "/app/" then
// "./", and trailing "/" removed ("/app/" gives the empty text).
std::string bare(std::string_view text);
// Whether the text claims the work is done: "done", "tests pass", "fixed" and the
// like, as whole words (case ignored).
bool claims_done(std::string_view text);
// The paths and commands that the briefing's "### " headings name, distinct, in
// first-seen order.
std::vector<std::string> briefed_items(std::string_view briefing);
// Whether the command prints or lists something the briefing already holds.
bool reads_briefed(std::string_view command, const std::vector<std::string>& briefed);

// The running account of one session. Grows only; the failure counts restart at
// every file change.
class Tracker {
 public:
  // Records one observation; a completion is matched to the command it completes.
  void push(const session::Observation& observation);
  // The mechanical flags over the events since the last look.
  Flags rules(const Context& context, std::uint64_t stall_commands) const;
  // The state shown to Orwick: task, open requirements, what the briefing holds,
  // the recent events, the counts since the last look, and the trigger.
  Json state(const Context& context, std::string_view trigger, std::size_t recent_shown, std::size_t event_chars,
             std::size_t open_shown) const;
  // Up to `n` lines for the latest failed commands, newest first.
  std::vector<std::string> last_errors(std::size_t n) const;

  // Marks every event so far as looked at.
  void looked() { last_look_ = events_.size(); }
  std::size_t last_look() const { return last_look_; }
  const std::vector<session::Observation>& events() const { return events_; }

 private:
  // The command that the event at `index` started or completed, shell wrapper removed.
  std::string command_at(std::size_t index) const;
  std::string describe(std::size_t index, std::size_t event_chars) const;

  std::vector<session::Observation> events_;
  std::deque<std::string> started_;
  std::map<std::size_t, std::string> resolved_;
  std::map<std::string, std::uint64_t> failure_counts_;
  std::optional<std::string> last_failure_;
  std::uint64_t since_artifact_ = 0;
  std::size_t last_look_ = 0;
};

// ---- the monitor ----
//
// A `Monitor` judges one delegated session for the driving loop, as its `Watch`.
// After a completed command, a changed file or a claim of the agent (whichever
// its setup enables; at most one judgment per batch, for the last such event), or
// once per quiet period when the session stays silent for `silence_ms`, it takes
// the tracker's mechanical flags and, when asking is on, puts four yes/no
// questions about the tracker's state to Orwick. Orwick's answer counts as
// arriving on the session's own clock some time after the question (the ask's
// reported duration, else `latency_ms`); a judgment is delivered by the first
// `look` at or after that time, or by `finish`, and is stale when the session
// restarted, its workspace changed or it ended meanwhile.
//
// A delivered judgment becomes a system step of the run record carrying its
// "monitor_judgment" record. With an `Acting` setup the monitor proposes its one
// intervention after `after` consecutive judgments that show one of its flags;
// without one it proposes what the flags suggest, marked as shadow, for the loop
// to note. The Orwick ask never fails its caller: how it ended shows in the
// judgment. A monitor belongs to the thread that drives its session; `look`
// blocks while Orwick is asked.

// What the monitor does once it is sure: propose `intent` as `by` after `after`
// consecutive judgments show one of `flags` (`Flags::get` names).
struct Acting {
  std::vector<std::string> flags;
  std::string by;
  std::uint64_t after = 1;
  session::Intent intent = session::Intent::Steer;
};

class Monitor;

struct Setup {
  std::optional<std::uint64_t> silence_ms;  // judge a session quiet this long; none: never
  std::size_t recent_shown = 12;            // recent events in the state
  std::size_t event_chars = 240;            // characters per event description
  std::size_t open_shown = 6;               // open requirements in the state and the steer
  double threshold = 0.5;                   // for Orwick's probabilities
  std::uint64_t stall_commands = 8;         // commands without a file change that stall
  std::uint64_t latency_ms = 5000;          // an answer's delay when the ask reports none
  bool on_operation = true;                 // judge after a completed command
  bool on_artifact = true;                  // ... a changed file
  bool on_claim = true;                     // ... a claim of the agent
  bool ask = true;                          // ask Orwick; else the mechanical flags alone
  std::string task;
  std::optional<Acting> acting;  // none: shadow mode
  component::orwick::OrwickMode orwick_mode;

  // A monitor for the session of a turn with this briefing.
  Monitor start(std::string_view briefing) const;
};

// Orwick's yes-probabilities.
struct Answers {
  std::optional<double> progress;
  std::optional<double> repeating;
  std::optional<double> rereading;
  std::optional<double> claims_done;
  // {"progress", "repeating", "rereading", "claims_done"}, numbers or null.
  Json to_json() const;
  bool operator==(const Answers&) const = default;
};

inline constexpr std::string_view judgment_schema = "velquarine.quorb-one.monitor-judgment.v1";
inline constexpr std::string_view component_name = "control.monitor";
inline constexpr std::string_view question_set_name = "monitor-v1";

// One judgment of the session.
struct Judgment {
  std::uint64_t n = 0;  // from 1 within the session
  std::string trigger;  // "operation", "artifact", "claim" or "silence"
  session::Version basis;
  std::uint64_t basis_ms = 0;
  std::uint64_t arrived_ms = 0;
  Flags rules;
  std::string orwick_how = "not_asked";  // "not_asked", "off", or how the ask ended
  std::optional<Answers> orwick;
  std::optional<Flags> orwick_flags;
  std::uint64_t state_chars = 0;
  std::optional<std::uint64_t> input_tokens;
  std::string tokens_basis = "estimated";  // or "reported"
  std::optional<double> cost_usd;
  double spent_usd = 0;
  bool stale = false;
  std::optional<std::string> stale_why;
  std::optional<session::Intent> proposal;
  std::optional<bool> admissible;
  bool shadow = false;
  std::optional<Flags> labels;

  // Orwick's flags when there are any, else the rules.
  const Flags& effective() const { return orwick_flags ? *orwick_flags : rules; }
  // The "monitor_judgment" record, schema last; null when a number in it has no
  // JSON form.
  Json record() const;
  // The system step that carries the record.
  atif::document::Step step() const;
};

// The four questions, without criteria.
::orwick::questions::Questions questions();

// The judgments of a session summed up for the turn's record.
Json summary(const std::vector<Judgment>& judgments);

class Monitor final : public session::Watch {
 public:
  // The same as `setup.start(briefing)`.
  Monitor(const Setup& setup, std::string_view briefing);

  std::vector<session::Submission> look(std::uint64_t now_ms, std::span<const session::Observation> observations,
                                        const session::Controller& controller,
                                        const record::Recorder& recorder) override;
  std::vector<session::Submission> finish(std::uint64_t now_ms, const session::Controller& controller,
                                          const record::Recorder& recorder) override;

  // The steering message: what the monitor sees, the last errors, the open
  // requirements.
  std::string steer_text() const;

  const std::vector<Judgment>& judgments() const { return judgments_; }
  const std::vector<Judgment>& pending() const { return pending_; }
  const Tracker& tracker() const { return tracker_; }
  const Context& context() const { return context_; }

 private:
  void judge(std::string_view trigger, const session::Version& basis, std::uint64_t basis_ms,
             const record::Recorder& recorder);
  std::vector<session::Submission> deliver(std::uint64_t now_ms, bool finishing, const session::Controller& controller,
                                           const record::Recorder& recorder);
  // What a ready judgment proposes, if anything.
  std::optional<session::Intent> proposes(const Judgment& judgment);

  Setup settings_;  // everything but the task and the mode is read from here
  Context context_;
  Tracker tracker_;
  std::vector<Judgment> pending_;
  std::vector<Judgment> judgments_;
  std::function<std::string(const Monitor&)> steer_;  // set exactly when acting
  std::uint64_t last_event_ms_ = 0;
  std::uint64_t streak_ = 0;
  bool silence_judged_ = false;
  bool acted_ = false;
};

}  // namespace quorb_delegate::monitor
