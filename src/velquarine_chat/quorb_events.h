#pragma once
// The chat side of a Quorb run: the events a person sees for one turn, the records
// stored beside them, the fixed texts that name agents, times and availability,
// and the event mapper that turns a turn's trajectory steps into events.
//
// Records. `QuorbEvent` is one chat event, a tagged union of twelve alternatives
// written as one JSON object whose first member "event" names the alternative and
// whose other members are the payload's (the observation alone nests under
// "observation"). Payloads (`Status`, `Started`, `Step`, `Output`, `Switched`,
// `Asked`, `Progress`, `Finished`, `Failure`, `Stopped`) and the records beside
// them (`Call`, `FileChange`, `IssueLink`, `Passed`, `Runner`) write their members
// in declaration order, leaving out or writing null what each record's comment
// says. Readers take a JSON value (the enclosing record's reader hands it over):
// members in any order, unknown members skipped, a member given twice refused
// ("duplicate field `x`"), the first missing required member named ("missing field
// `x`"), wrong kinds refused with the record reader's messages naming the expected
// shape ("struct Status", "internally tagged enum QuorbEvent", ...). A failure
// fails the whole record; nothing partly read is given back. `Ends` maps a turn's
// number to the event that ended it and is written with its keys in ascending order.
//
// Texts. `provider_name` / `display_name`, `utc` and `bounded` shape every text here;
// the runner, passed-over, availability and sign-in texts are pure functions of
// their inputs.
//
// Mapper. `Mapper` lives for one turn and belongs to one caller: `step` takes the
// turn's trajectory steps in order (lenient: a missing key, a null or a value of
// another type counts as absent; it never fails), returns the events of each step
// and gathers what `end` needs to build the closing event. No tasks, no locks:
// everything runs on the caller's thread.
//
// Every value here is a plain value that owns what it carries; copies share nothing.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "route_contract/observation.h"
#include "route_contract/session.h"
#include "velquarine_chat/plan.h"

namespace velquarine_chat::observations {
class Projection;
}  // namespace velquarine_chat::observations

namespace velquarine_chat::quorb_events {

using Json = nlohmann::ordered_json;
// A reading failure: the record reader's message.
template <class T>
using Result = std::expected<T, std::string>;
using Observation = route_contract::observation::Observation;
using PlanItems = std::vector<plan::Item>;

// ---- chat text helpers ----

// The display name of a provider name given as a JSON value: "Claude Code" for
// "claude", "Codex", "Devin", "Grok Build", "OpenCode"; any other string unchanged;
// "The provider" for a value that is not a string.
std::string provider_name(const Json& value);
// `provider_name` of a provider name held as text.
std::string display_name(std::string_view provider);
// A time in Unix seconds as "2023-11-14 22:13 UTC"; seconds beyond the millisecond
// range take the largest one.
std::string utc(std::uint64_t seconds);

struct Bounded {
  std::string text;
  bool cut = false;
};
// `text` when it has at most `limit` bytes; else its longest prefix of at most
// `limit` bytes that ends on a character boundary, followed by "…", and cut.
Bounded bounded(std::string_view text, std::size_t limit);

// ---- availability, sign-in and install texts ----

enum class InstallReach {
  Computer,  // on this computer, outside the worktree
  Run,       // just for this run, gone when it ends
};

// "No coding agent is available right now." with "; try again after {utc}" when a
// time is given.
std::string unavailable(std::optional<std::uint64_t> until);
// The step that logs an agent in, by its exact provider name; "log in to it" for others.
std::string_view sign_in_step(std::string_view provider);
// Which agents to log in to, and how.
std::string not_signed_in(std::span<const std::string> providers);
// "Starting {display name}…".
std::string starting(std::string_view provider);
// Whether a command line installs software outside the worktree, and where it ends up.
std::optional<InstallReach> install_reach(std::string_view line);

// ---- passed-over agents ----

// Why an agent was not chosen; written flattened into `Passed`, tagged by "why".
struct PassedOver {
  struct NotSignedIn {
    friend bool operator==(const NotSignedIn&, const NotSignedIn&) = default;
  };
  struct Refused {
    std::string kind;  // "rate_limit" or "usage_limit"
    std::uint64_t until = 0;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct NearLimit {
    std::uint8_t used_percent = 0;
    friend bool operator==(const NearLimit&, const NearLimit&) = default;
  };
  struct NotAllowed {
    friend bool operator==(const NotAllowed&, const NotAllowed&) = default;
  };
  enum class Kind { NotSignedIn, Refused, NearLimit, NotAllowed };

  std::variant<NotSignedIn, Refused, NearLimit, NotAllowed> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // "is not logged in here", "isn't available right now" (refused or near the
  // limit alike), "is turned off in your Quorb settings".
  std::string_view clause() const;
  friend bool operator==(const PassedOver&, const PassedOver&) = default;
};

// One agent the chooser passed over: "provider", "why", then the reason's members
// ("kind" and "until" for "refused", "used_percent" for "near_limit").
struct Passed {
  std::string provider;
  PassedOver why;

  std::string_view clause() const { return why.clause(); }
  // "{display name} {clause}".
  std::string text() const;

  friend bool operator==(const Passed&, const Passed&) = default;
  Json to_json() const;
  static Result<Passed> from_json(const Json& value);
};

// The sentences of the agents passed over because they are not logged in or are
// turned off, in list order, joined with "; ".
std::string shown_passed(std::span<const Passed> passed);

// ---- runner ----

// Who runs a turn, or why nobody can: one object tagged by "state".
struct Runner {
  // "runs": "provider", "model", then "passed" (left out when empty) and
  // "requested" (left out when absent).
  struct Runs {
    std::string provider;
    std::string model;
    std::vector<Passed> passed;
    std::optional<std::string> requested;
    friend bool operator==(const Runs&, const Runs&) = default;
  };
  // "not_signed_in": "providers", left out when empty.
  struct NotSignedIn {
    std::vector<std::string> providers;
    friend bool operator==(const NotSignedIn&, const NotSignedIn&) = default;
  };
  // "no_capacity": "until", always written (null when absent).
  struct NoCapacity {
    std::optional<std::uint64_t> until;
    friend bool operator==(const NoCapacity&, const NoCapacity&) = default;
  };
  enum class Kind { Runs, NotSignedIn, NoCapacity };

  std::variant<Runs, NotSignedIn, NoCapacity> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The sentence that says what will happen ("Codex will do this.").
  std::string text() const;
  // The line shown when the turn starts; `verb` ends the sentence about a running
  // agent ("is logged in and has capacity.").
  std::string started(std::string_view verb) const;

  friend bool operator==(const Runner&, const Runner&) = default;
  Json to_json() const;
  static Result<Runner> from_json(const Json& value);
};

// Why the person's requested agent runs or not; none when nothing was requested.
std::optional<std::string> requested_reason(std::string_view running, std::span<const Passed> passed,
                                            std::optional<std::string_view> requested, std::string_view verb,
                                            std::string_view closing);

// ---- step-level payloads ----

enum class StepKind { Message, Thinking, Command, ToolCall, Observation, Reply, Note };
enum class Verb { Read, Search, List, Fetch, Edit, Delete, Move, Run, Other };
// "message", "thinking", "command", "tool_call", "observation", "reply", "note".
std::string_view to_string(StepKind kind);
// "read", "search", "list", "fetch", "edit", "delete", "move", "run", "other".
std::string_view to_string(Verb verb);

// What one tool call did: "verb", "target", "about" (left out when absent),
// "failed" (left out when false).
struct Call {
  Verb verb = Verb::Other;
  std::string target;
  std::optional<std::string> about;
  bool failed = false;

  friend bool operator==(const Call&, const Call&) = default;
  Json to_json() const;
  static Result<Call> from_json(const Json& value);
};

// One step of the run: "turn", "step_id", "kind", "source", "text", then "call" and
// "plan", each left out when absent.
struct Step {
  std::uint64_t turn = 0;
  std::uint64_t step_id = 0;
  StepKind kind = StepKind::Note;
  std::string source;
  std::string text;
  std::optional<Call> call;
  std::optional<PlanItems> plan;

  friend bool operator==(const Step&, const Step&) = default;
  Json to_json() const;
  static Result<Step> from_json(const Json& value);
};

// A command's result; "exit" is written null when absent.
struct Output {
  std::uint64_t turn = 0;
  std::uint64_t step_id = 0;
  std::string command;
  std::optional<std::int32_t> exit;
  bool timed_out = false;
  double seconds = 0;
  std::string text;
  bool truncated = false;

  friend bool operator==(const Output&, const Output&) = default;
  Json to_json() const;
  static Result<Output> from_json(const Json& value);
};

// A change of route after a refusal; "to" and "resets_at" are written null when absent.
struct Switched {
  std::uint64_t turn = 0;
  std::uint64_t step_id = 0;
  std::string from;
  std::optional<std::string> to;
  std::string reason;
  std::optional<std::uint64_t> resets_at;

  friend bool operator==(const Switched&, const Switched&) = default;
  Json to_json() const;
  static Result<Switched> from_json(const Json& value);
};

// A question or an approval request; "answer" is written null when absent.
struct Asked {
  std::uint64_t turn = 0;
  std::string text;
  std::optional<std::string> answer;

  friend bool operator==(const Asked&, const Asked&) = default;
  Json to_json() const;
  static Result<Asked> from_json(const Json& value);
};

// How far the run has got: "done" is written null when absent, "complete" left out.
struct Progress {
  std::uint64_t turn = 0;
  std::uint64_t step = 0;
  double seconds = 0;
  std::optional<double> done;
  std::optional<double> complete;

  friend bool operator==(const Progress&, const Progress&) = default;
  Json to_json() const;
  static Result<Progress> from_json(const Json& value);
};

// A status line standing for a step while it runs.
struct Status {
  std::uint64_t turn = 0;
  std::uint64_t step_id = 0;
  std::string text;

  friend bool operator==(const Status&, const Status&) = default;
  Json to_json() const;
  static Result<Status> from_json(const Json& value);
};

// ---- file changes, issue links and end-of-run payloads ----

// One changed file: "added" and "removed" written null without a count; "patch"
// left out when absent, "patch_cut" when 0.
struct FileChange {
  std::string path;
  std::string status;  // "added", "deleted", "renamed" or "modified"
  std::optional<std::uint64_t> added;
  std::optional<std::uint64_t> removed;
  std::optional<std::string> patch;
  std::uint64_t patch_cut = 0;

  friend bool operator==(const FileChange&, const FileChange&) = default;
  Json to_json() const;
  static Result<FileChange> from_json(const Json& value);
};

// The issue an issue-flow run worked: "commits" left out when empty,
// "pull_request" and "not_landed" when absent.
struct IssueLink {
  std::string repository;
  std::uint64_t number = 0;
  std::string url;
  std::string title;
  std::string outcome;  // "working", "unchanged", "landed", "queued", "pull_request", "failed", "stopped"
  std::vector<std::string> commits;
  std::optional<std::string> pull_request;
  bool closed = false;
  std::optional<std::string> not_landed;  // "push_refused", "conflict", "checks_failed"

  friend bool operator==(const IssueLink&, const IssueLink&) = default;
  Json to_json() const;
  static Result<IssueLink> from_json(const Json& value);
};

// The "result" payload: "pushed_to", "issue" and "cost_microusd" left out when absent.
struct Finished {
  std::uint64_t turn = 0;
  std::string summary;
  std::vector<FileChange> files_changed;
  std::uint64_t insertions = 0;
  std::uint64_t deletions = 0;
  std::string worktree;
  std::optional<std::string> pushed_to;
  std::string trajectory;
  std::optional<IssueLink> issue;
  std::optional<std::uint64_t> cost_microusd;

  friend bool operator==(const Finished&, const Finished&) = default;
  Json to_json() const;
  static Result<Finished> from_json(const Json& value);
};

// The "failure" payload: "ending" and "resets_at" written null when absent, "issue"
// left out.
struct Failure {
  std::uint64_t turn = 0;
  std::string message;
  std::optional<std::string> ending;
  std::optional<std::uint64_t> resets_at;
  std::optional<IssueLink> issue;

  friend bool operator==(const Failure&, const Failure&) = default;
  Json to_json() const;
  static Result<Failure> from_json(const Json& value);
};

// The "stopped" payload.
struct Stopped {
  std::uint64_t turn = 0;
  std::string message;

  friend bool operator==(const Stopped&, const Stopped&) = default;
  Json to_json() const;
  static Result<Stopped> from_json(const Json& value);
};

// ---- start of a turn ----

// "session" (left out when absent), the required members, "runner" (left out when
// absent). A missing or null optional member reads as absent.
struct Started {
  std::optional<route_contract::session::Descriptor> session;
  std::uint64_t turn = 0;
  std::string project;
  std::string checkout;
  std::string worktree;
  std::string base;
  std::string provider;
  std::string model;
  std::string reason;
  std::vector<std::string> fallbacks;
  std::string via;
  std::optional<Runner> runner;

  friend bool operator==(const Started&, const Started&) = default;
  Json to_json() const;
  static Result<Started> from_json(const Json& value);
};

// ---- the event ----

class QuorbEvent {
 public:
  // In declaration order, which is also the order of the wire names in messages.
  enum class Kind {
    Observation,
    QuorbStarted,
    Step,
    Output,
    ProviderSwitched,
    Question,
    Approval,
    Progress,
    Status,
    Result,
    Failure,
    Stopped,
  };
  using Payload =
      std::variant<Observation, Started, Step, Output, Switched, Asked, Progress, Status, Finished, Failure, Stopped>;

  static QuorbEvent observation(Observation value);
  static QuorbEvent quorb_started(Started value);
  static QuorbEvent step(Step value);
  static QuorbEvent output(Output value);
  static QuorbEvent provider_switched(Switched value);
  static QuorbEvent question(Asked value);
  static QuorbEvent approval(Asked value);
  static QuorbEvent progress(Progress value);
  static QuorbEvent status(Status value);
  static QuorbEvent result(Finished value);
  static QuorbEvent failure(Failure value);
  static QuorbEvent stopped(Stopped value);

  // Defined in quorb_events.cpp, so that the payload's code is compiled there once.
  QuorbEvent(const QuorbEvent& other);
  QuorbEvent(QuorbEvent&& other) noexcept;
  QuorbEvent& operator=(const QuorbEvent& other);
  QuorbEvent& operator=(QuorbEvent&& other) noexcept;
  ~QuorbEvent();

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  Payload& payload() { return payload_; }
  // The payload when it is a `T`, else nullptr (`Asked` for questions and approvals).
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&payload_);
  }

  Json to_json() const;
  std::string pretty() const;
  static Result<QuorbEvent> from_json(const Json& value);
  // Reads one event from JSON text through the strict reader.
  static Result<QuorbEvent> parse(std::string_view text);

  // Equal when kind and payload are; observations compare by their written form.
  friend bool operator==(const QuorbEvent& a, const QuorbEvent& b);

 private:
  QuorbEvent(Kind kind, Payload payload);
  Kind kind_;
  Payload payload_;
};

// "observation", "quorb_started", "step", ... "stopped".
std::string_view to_string(QuorbEvent::Kind kind);

// A turn's number to the event that ended it, in ascending numeric order.
using Ends = std::map<std::uint64_t, QuorbEvent>;
// One object with a member per entry, named by the key in decimal.
Json ends_to_json(const Ends& ends);
// Member names must be decimal integers without sign, fraction, exponent or leading
// zeros that fit 64 bits; a key seen twice keeps the later event.
Result<Ends> ends_from_json(const Json& value);

// ---- tool-call lines ----

struct ToolLine {
  std::string text;  // the line shown ("Ran make test")
  Call call;         // `failed` is left false for the caller to set
};
// The line and the call record of one trajectory tool call, from its arguments and
// the extension map of its step.
ToolLine tool_call(const Json& call, const Json& step_extra);
// True when the call records a decision-service exchange ("/extra/schema" is
// "velquarine.decision-call.v1").
bool is_decision_call(const Json& call);
// The last component of an absolute path; any other path unchanged.
std::string shown(std::string_view path);

// ---- mapper helpers ----

// The status line of an adapter effect in a step's extension map: "Starting
// {agent}…", "Thinking…" or "{agent} connected"; none for anything else.
std::optional<std::string> status(const Json& extra);
// A route as the chat names it: "provider:model", the provider, the value itself
// when it is a text, else "unknown".
std::string route(const Json& value);
// Unix milliseconds of an ISO-8601 time read by byte positions; the zone is ignored.
std::optional<std::uint64_t> parse_iso(std::string_view text);

// ---- the event mapper ----

struct InstallNote {
  std::string line;
  InstallReach reach = InstallReach::Computer;
  friend bool operator==(const InstallNote&, const InstallNote&) = default;
};

struct EngineEnding {
  std::string reason;
  std::optional<std::string> detail;
  friend bool operator==(const EngineEnding&, const EngineEnding&) = default;
};

struct TimedOut {
  std::string command;
  double seconds = 0;
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};

class Mapper {
 public:
  // A mapper for turn `turn`; `answer` is the person's answer to a pending question
  // or approval when the caller knows it.
  Mapper(std::uint64_t turn, std::optional<std::string> answer);
  ~Mapper();
  Mapper(Mapper&&) noexcept;
  Mapper& operator=(Mapper&&) noexcept;

  // Folds observation steps of outside agents from now on (none is attached at first,
  // and observation steps then give no events).
  void attach(observations::Projection projection);

  // The events of one trajectory step, in order; never fails.
  std::vector<QuorbEvent> step(const Json& step);
  // Records the install lines of one command text.
  void note_installs(std::string_view command);

  // The closing event of the turn for the engine's ending word. `files` becomes the
  // result's changed files (dropped for any other event); `capacity_time` serves
  // the ending "no_capacity" only. Does not change the mapper.
  QuorbEvent end(std::string_view ending, std::vector<FileChange> files, std::string worktree, std::string trajectory,
                 std::optional<std::uint64_t> capacity_time) const;

  // What the mapper gathered.
  std::uint64_t turn() const { return turn_; }
  const std::optional<std::string>& answer() const { return answer_; }
  std::optional<std::uint64_t> started_at() const { return started_at_; }
  const std::string& last_reply() const { return last_reply_; }
  const std::vector<InstallNote>& installs() const { return installs_; }
  const std::optional<EngineEnding>& ending() const { return ending_; }
  const std::optional<std::string>& engine_stop() const { return engine_stop_; }
  const std::optional<std::string>& host_fault() const { return host_fault_; }
  // Why the host refused to start the turn, when it did (nothing of the turn ran).
  const std::optional<std::string>& refusal() const { return refusal_; }
  const std::optional<TimedOut>& timed_out() const { return timed_out_; }
  const std::optional<std::string>& checks_passed() const { return checks_passed_; }

 private:
  struct StepContext;
  void observation_step(const Json& value, std::vector<QuorbEvent>& out);
  void agent_step(const StepContext& context, const Json& step, std::vector<QuorbEvent>& out);
  void note_adapter_summary(const Json& summary, const Json& extra);
  // `calls` and `results` are arrays (`results` none when the step has none).
  void tool_call_steps(const StepContext& context, const Json& calls, const Json* results, const Json& step_extra,
                       std::vector<std::optional<PlanItems>>& plans, std::vector<QuorbEvent>& out);
  void result_steps(const StepContext& context, const Json& results, const std::vector<std::string_view>& hidden,
                    std::vector<QuorbEvent>& out);
  void native_step(const StepContext& context, const Json& engine, std::optional<std::uint64_t> time,
                   std::vector<QuorbEvent>& out);

  std::uint64_t turn_;
  std::optional<std::string> answer_;
  std::optional<std::uint64_t> started_at_;
  std::unique_ptr<observations::Projection> observations_;
  std::string last_reply_;
  std::vector<InstallNote> installs_;
  std::optional<EngineEnding> ending_;
  std::optional<std::string> engine_stop_;
  std::optional<std::string> host_fault_;
  std::optional<std::string> refusal_;  // why the host refused to start the turn
  std::optional<TimedOut> timed_out_;
  std::optional<std::string> checks_passed_;
};

// Cuts a unified diff into one part per file and attaches the parts to `files`
// within a budget of 2,000 lines for the call and 400 per file.
void attach_patches(std::vector<FileChange>& files, std::string_view diff);

}  // namespace velquarine_chat::quorb_events
