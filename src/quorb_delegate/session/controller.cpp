// The session controller, its records and the firing of trigger rules.
#include "quorb_delegate/session/controller.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace quorb_delegate::session {

namespace {

// An unknown text is written as null, so the member is present in the record either way.
Json controller_optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string_view to_string(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Running: return "running";
    case Phase::Stopped: return "stopped";
    case Phase::Ended: return "ended";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new phase lacks a name.
  return "idle";
}

std::string_view display_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "Idle";
    case Phase::Running: return "Running";
    case Phase::Stopped: return "Stopped";
    case Phase::Ended: return "Ended";
  }
  return "Idle";
}

std::string_view to_string(Intent intent) {
  switch (intent) {
    case Intent::Steer: return "steer";
    case Intent::Stop: return "stop";
    case Intent::Certify: return "certify";
  }
  return "steer";
}

std::string_view to_string(Capability capability) {
  switch (capability) {
    case Capability::Start: return "start";
    case Capability::Observe: return "observe";
    case Capability::Stop: return "stop";
    case Capability::Resume: return "resume";
    case Capability::Steer: return "steer";
  }
  return "start";
}

Json to_json(Phase phase) { return Json(to_string(phase)); }
Json to_json(Intent intent) { return Json(to_string(intent)); }
Json to_json(const std::optional<Intent>& intent) { return intent ? to_json(*intent) : Json(nullptr); }
Json to_json(Capability capability) { return Json(to_string(capability)); }

Json Version::to_json() const {
  Json out = Json::object();
  out["session_id"] = controller_optional_text(session_id);
  out["generation"] = generation;
  out["seq"] = seq;
  out["revision"] = revision;
  return out;
}

Json Observation::record(std::string_view adapter) const {
  Json out = Json::object();
  out["schema"] = executor_event_schema;
  out["adapter"] = adapter;
  out["session_id"] = controller_optional_text(session_id);
  out["generation"] = generation;
  out["seq"] = seq;
  out["revision"] = revision;
  out["at_ms"] = at_ms;
  out["event"] = stream::to_json(event);
  return out;
}

Json Proposal::to_json() const {
  Json out = Json::object();
  // The qualification is needed: inside a member function the member `to_json` hides the free
  // overloads of the same name.
  out["intent"] = session::to_json(intent);
  out["basis"] = basis.to_json();
  out["by"] = by;
  return out;
}

Json Refusal::to_json() const {
  Json out = Json::object();
  out["proposal"] = proposal.to_json();
  out["why"] = why;
  return out;
}

Json Transition::to_json() const {
  Json out = Json::object();
  out["at_ms"] = at_ms;
  out["from"] = session::to_json(from);
  out["to"] = session::to_json(to);
  out["generation"] = generation;
  out["why"] = why;
  return out;
}

Json Action::to_json() const {
  Json out = Json::object();
  out["at_ms"] = at_ms;
  out["capability"] = session::to_json(capability);
  out["outcome"] = outcome;
  out["detail"] = detail;
  return out;
}

Json StopAck::to_json() const {
  Json out = Json::object();
  out["at_ms"] = at_ms;
  out["reason"] = reason;
  out["pending"] = pending;
  out["cleanup"] = cleanup;
  return out;
}

// The generation rises before the move, so the transition already carries the new number, and
// proposals based on an earlier run fail `check`. The current phase is not tested, so a begin is
// recorded from whichever phase the session is in.
void Controller::begin(std::uint64_t at_ms, std::string_view why) {
  ++generation_;
  move_to(at_ms, Phase::Running, why);
}

// Outside Running this does nothing. `ended` has the same guard, so the first of the two to arrive
// decides the final phase and a later one leaves no transition.
void Controller::stopped(std::uint64_t at_ms, std::string_view why) {
  if (phase_ == Phase::Running) move_to(at_ms, Phase::Stopped, why);
}

void Controller::ended(std::uint64_t at_ms, std::string_view why) {
  if (phase_ == Phase::Running) move_to(at_ms, Phase::Ended, why);
}

void Controller::move_to(std::uint64_t at_ms, Phase target, std::string_view why) {
  // The entry is made before `phase_` changes, since it needs the old phase as its `from`.
  transitions_.push_back(Transition{at_ms, phase_, target, generation_, std::string(why)});
  phase_ = target;
}

// The counters move first, so the observation shows the state including its own event: at seq 4
// and revision 2, an artifact change returns seq 5 and revision 3, while other events leave the
// revision at 2. A start event without an id keeps the id already known. `event` is moved from
// last, after the checks that look into it.
Observation Controller::observe(std::uint64_t at_ms, stream::Event event) {
  if (const auto* started = std::get_if<stream::kind::SessionStarted>(&event.kind)) {
    if (started->session_id) session_id_ = started->session_id;
  }
  if (std::holds_alternative<stream::kind::ArtifactChanged>(event.kind)) ++revision_;
  ++seq_;
  return Observation{std::move(event), session_id_, seq_, revision_, generation_, at_ms};
}

void Controller::identify(const std::optional<std::string>& session_id) {
  if (session_id) session_id_ = session_id;
}

// Gives the reason for refusing, or none when the proposal may go ahead. The generation is tested
// first, then the session, then what the intent itself depends on. The basis's `seq` takes no
// part, so events arriving after the proposal was made do not by themselves refuse it.
std::optional<std::string> Controller::check(const Proposal& proposal) const {
  const Version& basis = proposal.basis;
  if (basis.generation != generation_) {
    return fmt::format("it was made from generation {} and the session is at generation {}", basis.generation,
                       generation_);
  }
  // Ids are compared only when both are known; a proposal made before the session had an id still
  // passes here.
  if (basis.session_id && session_id_ && *basis.session_id != *session_id_) return "it was made from another session";
  // Certifying depends on the workspace revision and not on the phase, so it can pass after the
  // session stopped or ended. With the basis at revision 3 and the workspace at 4 it is refused.
  if (proposal.intent == Intent::Certify) {
    if (basis.revision == revision_) return std::nullopt;
    return fmt::format("it saw workspace revision {} and the workspace is at revision {}", basis.revision, revision_);
  }
  if (phase_ == Phase::Running) return std::nullopt;
  return fmt::format("the session is {}, not running", to_string(phase_));
}

std::expected<void, std::string> Controller::admit(const Proposal& proposal) {
  if (auto why = check(proposal)) {
    // The refusal copies the reason before the return below moves it out.
    refusals_.push_back(Refusal{proposal, *why});
    return std::unexpected(std::move(*why));
  }
  return {};
}

// Runs the same check as `admit`, but keeps a note whether it passes or not and leaves `refusals_`
// alone.
ShadowNote Controller::note(std::uint64_t at_ms, const Proposal& proposal) {
  auto why = check(proposal);
  // Taken before `why` is moved into the note.
  const bool admitted = !why.has_value();
  ShadowNote made{proposal, std::move(why), at_ms, admitted};
  notes_.push_back(made);
  return made;
}

bool Trigger::fires(const stream::Event* event, std::uint64_t now_ms, std::uint64_t last_ms) const {
  if (event) {
    if (const auto* claim = std::get_if<Claim>(&form)) {
      const auto* said = std::get_if<stream::kind::AssistantClaim>(&event->kind);
      // An empty `contains` is found in any text, so such a rule fires on every claim.
      return said && said->text.find(claim->contains) != std::string::npos;
    }
    if (std::holds_alternative<CommandFailed>(form)) {
      const auto* done = std::get_if<stream::kind::CommandCompleted>(&event->kind);
      // A completed command without an exit code does not count as failed.
      return done && done->exit_code && *done->exit_code != 0;
    }
    if (const auto* artifact = std::get_if<Artifact>(&form)) {
      const auto* changed = std::get_if<stream::kind::ArtifactChanged>(&event->kind);
      return changed && std::string_view(changed->path).ends_with(artifact->path);
    }
    return false;
  }
  // Stays true on later ticks too, so firing once is up to the caller.
  if (const auto* after = std::get_if<After>(&form)) return now_ms >= after->ms;
  if (const auto* quiet = std::get_if<Quiet>(&form)) {
    // The times are unsigned, so a last event later than `now_ms` is taken as 0 quiet time instead
    // of wrapping to a huge number. With `last_ms` 200 and `now_ms` 1200 the result is 1000, which
    // fires a rule of 1000 ms.
    const std::uint64_t quiet_for = now_ms < last_ms ? 0 : now_ms - last_ms;
    return quiet_for >= quiet->ms;
  }
  return false;
}

}  // namespace quorb_delegate::session
