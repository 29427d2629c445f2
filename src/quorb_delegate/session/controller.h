#pragma once
// The control vocabulary of one delegated turn's agent session.
//
// A `Controller` keeps the session's phase (idle, running, stopped, ended) and its
// counters: the agent's own session id, how many times the agent was started or
// resumed (generation), how many events were observed (seq) and how many of them
// changed the workspace (revision). Each normalised event taken in becomes an
// `Observation` stamped with those counters. A `Proposal` to steer, stop or
// certify names the `Version` its proposer saw; `check` refuses it with a
// sentence when the session has moved past that version, and `admit` and `note`
// keep what was refused or only noted. Every phase move is kept as a
// `Transition`. Refusals are records, never errors.
//
// `Session` is what the driving loop needs of an agent session, and `Watch` what
// it needs of an observer (the monitor, the tee that copies events to a sink).
//
// The driving loop owns one controller per turn and is the only code that changes
// it; a watcher reads it during its `look`. Nothing here is locked: it all belongs
// to the thread that drives the turn.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_delegate/session.h"
#include "quorb_delegate/stream.h"

namespace quorb_delegate::record {
class Recorder;
}  // namespace quorb_delegate::record

namespace quorb_delegate::delegate {
struct Report;
}  // namespace quorb_delegate::delegate

namespace quorb_delegate::session {

using Json = nlohmann::ordered_json;

enum class Phase { Idle, Running, Stopped, Ended };
enum class Intent { Steer, Stop, Certify };
enum class Capability { Start, Observe, Stop, Resume, Steer };

// "idle", "running", "stopped", "ended" (also the refusal's wording).
std::string_view to_string(Phase phase);
// "Idle", "Running", "Stopped", "Ended".
std::string_view display_name(Phase phase);
// "steer", "stop", "certify".
std::string_view to_string(Intent intent);
// "start", "observe", "stop", "resume", "steer".
std::string_view to_string(Capability capability);

Json to_json(Phase phase);
Json to_json(Intent intent);
Json to_json(const std::optional<Intent>& intent);  // null when absent
Json to_json(Capability capability);

// The point of the session that somebody saw.
struct Version {
  std::optional<std::string> session_id;
  std::uint32_t generation = 0;
  std::uint64_t seq = 0;
  std::uint64_t revision = 0;

  // {"session_id" (string or null), "generation", "seq", "revision"}.
  Json to_json() const;
  bool operator==(const Version&) const = default;
};

// One event stamped with the controller's counters right after it was taken in.
struct Observation {
  stream::Event event;
  std::optional<std::string> session_id;
  std::uint64_t seq = 0;
  std::uint64_t revision = 0;
  std::uint32_t generation = 0;
  std::uint64_t at_ms = 0;  // the loop's clock when the event was taken in

  Version version() const { return {session_id, generation, seq, revision}; }
  // {"schema": "velquarine.quorb-one.executor-event.v1", "adapter", "session_id",
  // "generation", "seq", "revision", "at_ms", "event"}.
  Json record(std::string_view adapter) const;
};

inline constexpr std::string_view executor_event_schema = "velquarine.quorb-one.executor-event.v1";

struct Proposal {
  Intent intent = Intent::Steer;
  Version basis;
  std::string by;

  // {"intent", "basis", "by"}.
  Json to_json() const;
  bool operator==(const Proposal&) const = default;
};

struct Refusal {
  Proposal proposal;
  std::string why;

  // {"proposal", "why"}.
  Json to_json() const;
  bool operator==(const Refusal&) const = default;
};

// The check of a proposal that was only noted, never acted on.
struct ShadowNote {
  Proposal proposal;
  std::optional<std::string> why;  // the refusal text when the check failed
  std::uint64_t at_ms = 0;
  bool admitted = false;
  bool operator==(const ShadowNote&) const = default;
};

// What a watcher hands to the loop.
struct Submission {
  Proposal proposal;
  std::optional<std::string> text;  // the message of a steer
  bool shadow = false;              // only to be noted
  bool operator==(const Submission&) const = default;
};

struct Transition {
  std::uint64_t at_ms = 0;
  Phase from = Phase::Idle;
  Phase to = Phase::Idle;
  std::uint32_t generation = 0;  // current at the move (for a start, the new one)
  std::string why;

  // {"at_ms", "from", "to", "generation", "why"}.
  Json to_json() const;
  bool operator==(const Transition&) const = default;
};

// One control action the host performed.
struct Action {
  std::uint64_t at_ms = 0;
  Capability capability = Capability::Start;
  std::string outcome;  // "done", "failed" or "refused"
  std::string detail;

  // {"at_ms", "capability", "outcome", "detail"}.
  Json to_json() const;
  bool operator==(const Action&) const = default;
};

// The acknowledgement of one stop.
struct StopAck {
  std::uint64_t at_ms = 0;
  std::string reason;
  std::uint64_t pending = 0;  // pending requests the stop cancelled
  std::string cleanup;        // how the process group was stopped

  // {"at_ms", "reason", "pending", "cleanup"}.
  Json to_json() const;
  bool operator==(const StopAck&) const = default;
};

class Controller {
 public:
  // generation + 1, then Running.
  void begin(std::uint64_t at_ms, std::string_view why);
  // To Stopped, only from Running; nothing otherwise.
  void stopped(std::uint64_t at_ms, std::string_view why);
  // To Ended, only from Running; nothing otherwise.
  void ended(std::uint64_t at_ms, std::string_view why);
  // Records the move (any pair of phases, the same one included) and makes it.
  void move_to(std::uint64_t at_ms, Phase target, std::string_view why);

  // Takes the event in: a `session_started` with an id sets the session id, an
  // `artifact_changed` raises the revision, every event raises seq.
  Observation observe(std::uint64_t at_ms, stream::Event event);
  Version version() const { return {session_id_, generation_, seq_, revision_}; }
  // Replaces the session id when one is given.
  void identify(const std::optional<std::string>& session_id);

  // None when the proposal is admissible, else why not.
  std::optional<std::string> check(const Proposal& proposal) const;
  // `check`, keeping a `Refusal` when it fails.
  std::expected<void, std::string> admit(const Proposal& proposal);
  // `check`, kept as a note; nothing else changes.
  ShadowNote note(std::uint64_t at_ms, const Proposal& proposal);

  Phase phase() const { return phase_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  std::uint32_t generation() const { return generation_; }
  std::uint64_t seq() const { return seq_; }
  std::uint64_t revision() const { return revision_; }
  const std::vector<Transition>& transitions() const { return transitions_; }
  const std::vector<Refusal>& refusals() const { return refusals_; }
  const std::vector<ShadowNote>& notes() const { return notes_; }

 private:
  std::vector<Transition> transitions_;
  std::vector<Refusal> refusals_;
  std::vector<ShadowNote> notes_;
  std::optional<std::string> session_id_;
  std::uint64_t seq_ = 0;
  std::uint64_t revision_ = 0;
  std::uint32_t generation_ = 0;
  Phase phase_ = Phase::Idle;
};

// Why the host stops a session: what made the stop, which callers branch on (a
// deadline times the session out), and the text that the records keep.
struct StopReason {
  enum class Kind {
    Deadline,  // the host deadline passed
    Rule,      // the turn policy's stop rule fired
    Proposal,  // a watcher proposed the stop
  };
  Kind kind = Kind::Rule;
  std::string text;
};

// How a stop of the agent's process group went.
struct Cleanup {
  std::string text;
  bool empty = false;  // no process of the group was left
};

// What the driving loop needs of an agent session.
class Session {
 public:
  virtual ~Session() = default;
  // Lets the agent run until the session's elapsed time reaches `now_ms` or its
  // process ended, then takes in its output as events; whether it still runs.
  virtual bool advance(std::uint64_t now_ms) = 0;
  // Sends a message to the running agent, or says why it cannot take one.
  virtual std::expected<void, std::string> steer(std::string_view text) = 0;
  // Ends the agent's process group and keeps the reason.
  virtual std::expected<Cleanup, std::string> stop(const StopReason& reason, std::uint64_t now_ms) = 0;
  virtual delegate::Report report() = 0;
  virtual std::optional<std::string> session_id() const = 0;
};

// What the driving loop needs of an observer.
class Watch {
 public:
  virtual ~Watch() = default;
  // The observations taken in since the previous look (oldest first, possibly
  // none); the submissions to act on.
  virtual std::vector<Submission> look(std::uint64_t now_ms, std::span<const Observation> observations,
                                       const Controller& controller, const record::Recorder& recorder) = 0;
  // Once the session is over: the remaining submissions.
  virtual std::vector<Submission> finish(std::uint64_t now_ms, const Controller& controller,
                                         const record::Recorder& recorder) = 0;
};

}  // namespace quorb_delegate::session
