/*
 * Decides whether a journal event may follow a task's present state, changes the task if it may,
 * and turns events and records into JSON and back. `transition` looks for a clash of workspaces,
 * finds the task and hands it to `apply_event`, which tests and applies one kind of event at a
 * time; the longer rules sit in `admitted_fits`, `result_fits` and `checked_fits`. The usual path
 * is admitted, effect intent, spawned, result, check intent, checked. The run's epoch ties events
 * to one owner: losing an owner raises it by one, so later events carrying the former number are
 * refused.
 */
#include "quorb/task/owner/event.h"
#include "platform/variant_members.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "nostr/contracts/json.h"
#include "platform/digest.h"
#include "platform/json_text.h"
#include "platform/record.h"

namespace quorb::task::owner {

namespace record = platform::record;

bool workspaces_overlap(const PathText& a, const PathText& b) { return a.starts_with(b) || b.starts_with(a); }

namespace {

// The order must match both the alternatives of `Event::Value` and the enumerators of
// `Event::Kind`, because `type()` indexes this table by the variant's index and `from_json` casts
// a position found here to a `Kind`. Position 3, for example, is "spawned" and `Kind::Spawned`. A
// name moved here alone would write one event under the tag of another.
constexpr std::array<std::string_view, 8> event_types = {"admitted",   "effect_intent", "result",  "spawned",
                                                         "owner_lost", "check_intent",  "checked", "check_owner_lost"};
// `from_json` has already read this key; it is passed along as taken so that refusing unknown keys
// does not refuse the tag itself.
constexpr std::string_view event_tag_taken[] = {"type"};

// A kind with one field: the field is required and other keys are refused.
template <class T, class MakeField>
Read<Event> read_event_kind(const Json& value, std::string_view variant, MakeField make_field) {
  T out;
  const std::string name = "Event::" + std::string(variant);
  // The field is bound to `out`, which the read fills through it, so `out` has to be declared
  // first and may be moved from only after the read.
  const record::Field fields[] = {make_field(out)};
  auto r = record::read(value, {.name = name, .positional = false, .deny_unknown = true, .kind = "struct variant"},
                        std::span<const record::Field>(fields), record::Rest{.taken = event_tag_taken});
  if (!r) return std::unexpected(std::move(r.error()));
  return Event{std::move(out)};
}

// --- the state machine ---

bool holds_workspace(const Task& task) {
  // `workspace_taken` follows `task.run` without a test of its own and relies on this one.
  if (!task.run) return false;
  // An unknown run keeps its workspace, since nothing has yet shown that its processes are gone.
  // Running checks keep it too, although the status is already finished by then.
  return task.status == Status::running || task.status == Status::cancel_requested || task.status == Status::unknown ||
         task.checks == Checks::running;
}

// Another task of the map holds a workspace that overlaps `workspace`.
bool workspace_taken(const TaskMap& tasks, std::string_view own_id, const PathText& workspace) {
  for (const auto& entry : tasks) {
    const Task& task = entry.second;
    // A task never stands in its own way, whatever state its run is in.
    if (task.task_id == own_id) continue;
    if (holds_workspace(task) && workspaces_overlap(task.run->admission.workspace, workspace)) return true;
  }
  return false;
}

// With no earlier runs this is 1, with two it is 3. Both the expected trace file and the effect id
// are built from it, so they always speak of the same run.
std::uint64_t run_number(const Task& task) { return task.earlier.size() + 1; }

// The last correction came after the revision the run's checks were frozen at.
bool checks_stale(const Task& task) {
  // Callers must have made sure that `task.run` is set. With checks frozen at revision 4, a last
  // correction at revision 6 makes them stale, while one at 4 does not. Only the last correction
  // is compared.
  return !task.corrections.empty() && task.corrections.back().revision > task.run->admission.context.task_revision;
}

Error refused() { return Error::invalid_transition(); }

// The grant's own validation comes first and its error passes unchanged; a mismatch with the task
// gives the plain invalid transition. Admission needs a queued task without a run, and its epoch
// is 1.
task::Result<void> admitted_fits(const Task& task, const Admission& a, std::uint64_t epoch) {
  const Grant& g = a.grant;
  if (auto r = g.validate(); !r) return r;
  if (task.run || task.status != Status::queued || epoch != 1) return std::unexpected(refused());
  // The grant is bound to one revision. As each accepted event raises the revision, a grant made
  // for revision 3 no longer fits once the task stands at 4.
  if (g.task_id != task.task_id || g.intent_digest != task.intent_digest || g.expected_revision != task.revision) {
    return std::unexpected(refused());
  }
  // The two helpers answer in opposite senses: the first is true when the admission fits, the
  // second when it does not, hence the negation.
  const bool adapter_fits = a.adapter == "scripted" ? scripted_admission(task, a) : !real_admission_refused(task, a);
  if (!adapter_fits || a.authority != "local_os_user") return std::unexpected(refused());
  const checks::Requirements* requirements = g.requirements ? &*g.requirements : nullptr;
  if (!a.context.valid(task, requirements)) return std::unexpected(refused());
  if (a.trace_file != task.trace_file(run_number(task))) return std::unexpected(refused());
  if (!hex_digest(a.source_snapshot) || !hex_digest(a.program_digest)) return std::unexpected(refused());
  // The admission carries the grant twice, as the bytes that were read and as the parsed value.
  // Parsing the bytes again and comparing keeps the two from disagreeing, and the digest below
  // then covers the same grant that the rest of the code acts on.
  auto reread = Grant::parse(a.grant_request);
  if (!reread) return std::unexpected(std::move(reread.error()));
  if (*reread != g) return std::unexpected(refused());
  if (nostr::contracts::json::digest_bytes(a.grant_request) != a.grant_digest || !hex_digest(a.grant_digest)) {
    return std::unexpected(refused());
  }
  return {};
}

// A run takes at most one result, and only from its current epoch.
bool result_fits(const Task& task, const ResultRecord& r, std::uint64_t epoch) {
  if (!task.run || epoch != task.run->epoch || task.run->result) return false;
  // This ending is treated apart from the others. A run still held by its owner may end with its
  // group not clear, but not under this ending; an unknown run accepts this ending alone, and only
  // with a clear group. So after "owner_lost" moves epoch 1 to 2, a result of epoch 2 with this
  // ending and a clear group finishes the run.
  const bool settled_by_store = r.ending == "owner_process_ended";
  switch (task.status) {
    case Status::running:
    case Status::cancel_requested:
      if (settled_by_store && !r.group_clear) return false;
      break;
    case Status::unknown:
      if (!settled_by_store || !r.group_clear) return false;
      break;
    default: return false;
  }
  return hex_digest(r.trace_digest) && r.cost_consistent();
}

void apply_result(Task& task, const ResultRecord& r) {
  // While the process group is not clear the exit code is not consulted: even a 0 leaves the run
  // unknown, and its workspace stays held.
  if (!r.group_clear) {
    task.status = Status::unknown;
    task.execution = Execution::unknown;
  } else {
    // Read before the status is overwritten on the next line, or the requested cancel would be
    // lost. A stop wins over the exit code: a cancelled run that exits with 0 is stopped, not
    // finished.
    const bool stopped = task.status == Status::cancel_requested || r.stop_requested;
    task.status = Status::finished;
    if (stopped) {
      task.execution = Execution::stopped;
    } else {
      task.execution = r.exit_code == 0 ? Execution::finished : Execution::failed;
    }
  }
  task.run->result = r;
}

task::Result<void> checked_fits(const Task& task, const checks::Report& report, std::uint64_t epoch) {
  if (!task.run) return std::unexpected(refused());
  const Run& run = *task.run;
  const auto& requirements = run.admission.grant.requirements;
  if (!requirements) return std::unexpected(refused());
  // A view into the run's result, valid because the task is not changed during these tests. It
  // stays empty when there is no result or the result has no candidate snapshot.
  std::optional<std::string_view> candidate;
  if (run.result && run.result->candidate_snapshot) candidate = *run.result->candidate_snapshot;
  // The report's schema, requirements and context digests and candidate are checked
  // by `validate`; the digest of the requirements is the costly part of replaying a
  // journal of many reports, so it is taken once.
  if (auto r = report.validate(*requirements, run.admission.context, candidate); !r) return r;
  // A disputed outcome may be replaced by a further report without a new check intent; other
  // settled outcomes may not.
  if (epoch != run.epoch || (task.checks != Checks::running && task.checks != Checks::disputed)) {
    return std::unexpected(refused());
  }
  // A report has to bring an outcome. Storing `not_run` would admit another check intent, and
  // storing `running` would keep the workspace held.
  if (report.verdict == Checks::not_run || report.verdict == Checks::running) return std::unexpected(refused());
  return {};
}

// Applies an event of the map's task `task`; every test comes before any change.
task::Result<void> apply_event(const Record& record, Task& task) {
  const std::uint64_t epoch = record.epoch;
  switch (record.event.kind()) {
    case Event::Kind::Admitted: {
      const Admission& admission = std::get<Event::Admitted>(record.event.value).admission;
      if (auto r = admitted_fits(task, admission, epoch); !r) return r;
      // The run is built aside and moved in whole, so the task does not hold a run without its
      // admission.
      Run run;
      run.epoch = 1;
      run.admission = admission;
      task.run = std::move(run);
      task.status = Status::running;
      task.execution = Execution::running;
      return {};
    }
    case Event::Kind::EffectIntent: {
      const std::string& id = std::get<Event::EffectIntent>(record.event.value).effect_id;
      // The effect is declared once, and only while the status is running: after a cancel request
      // no new effect may be declared. The id must equal the one derived from the task, so an
      // intent written for another task or run is refused.
      if (!task.run || epoch != task.run->epoch || task.run->effect_id || task.status != Status::running ||
          id != effect_id_for(task)) {
        return std::unexpected(refused());
      }
      task.run->effect_id = id;
      return {};
    }
    case Event::Kind::Spawned: {
      const std::uint32_t pid = std::get<Event::Spawned>(record.event.value).process_id;
      // The process id needs a declared effect before it and is set once. A cancel request may
      // fall between intent and spawn, so that status is accepted here, and the process that was
      // started is still recorded.
      if (!task.run || epoch != task.run->epoch || !task.run->effect_id || task.run->process_id || pid == 0 ||
          (task.status != Status::running && task.status != Status::cancel_requested)) {
        return std::unexpected(refused());
      }
      task.run->process_id = pid;
      return {};
    }
    case Event::Kind::Result: {
      const ResultRecord& result = std::get<Event::Result>(record.event.value).result;
      if (!result_fits(task, result, epoch)) return std::unexpected(refused());
      apply_result(task, result);
      return {};
    }
    case Event::Kind::OwnerLost: {
      // The test against the maximum keeps `epoch + 1` from wrapping round to 0. An owner loss
      // must name exactly the next epoch: 2 for a run at 1.
      if (!task.run || task.run->epoch == std::numeric_limits<std::uint64_t>::max() || epoch != task.run->epoch + 1 ||
          (task.status != Status::running && task.status != Status::cancel_requested)) {
        return std::unexpected(refused());
      }
      // From here on, events of the former owner fail the epoch comparison, and the unknown status
      // leaves only a settling result open to the run.
      task.run->epoch = epoch;
      task.run->recovery_reason = "owner_lost_effects_not_replayed";
      task.status = Status::unknown;
      task.execution = Execution::unknown;
      return {};
    }
    case Event::Kind::CheckIntent: {
      // Checks start only from `not_run`, so an outcome, even an unavailable one, does not let
      // this event start them again. The order of the tests matters: `checks_stale` follows
      // `task.run`, which the first test has shown to be set.
      if (!task.run || epoch != task.run->epoch || task.status != Status::finished || task.checks != Checks::not_run ||
          checks_stale(task) || !task.run->admission.grant.requirements || !task.run->result) {
        return std::unexpected(refused());
      }
      task.checks = Checks::running;
      return {};
    }
    case Event::Kind::Checked: {
      const checks::Report& report = std::get<Event::Checked>(record.event.value).report;
      if (auto r = checked_fits(task, report, epoch); !r) return r;
      // A correction can arrive while the checks run. The report was then made against an older
      // context, so its verdict is replaced by disputed; the report itself is kept in either case.
      task.checks = checks_stale(task) ? Checks::disputed : report.verdict;
      task.run->check_report = report;
      return {};
    }
    case Event::Kind::CheckOwnerLost: {
      if (!task.run || task.checks != Checks::running || task.run->epoch == std::numeric_limits<std::uint64_t>::max() ||
          epoch != task.run->epoch + 1) {
        return std::unexpected(refused());
      }
      // Leaving `running` releases the workspace and makes `checked_fits` refuse a late report.
      // The run's status and execution stay as they were, since only the checks were lost.
      task.checks = Checks::unavailable;
      task.run->epoch = epoch;
      task.run->recovery_reason = "checker_owner_lost";
      return {};
    }
  }
  return std::unexpected(refused());
}

}  // namespace

std::string_view Event::type() const { return event_types[value.index()]; }

Json Event::to_json() const {
  // `Json` is nlohmann's ordered type, so keys are written in the order in which they are
  // assigned.
  Json out = Json::object();
  out["type"] = type();
  std::visit(
      [&out](const auto& event) {
        using T = std::decay_t<decltype(event)>;
        // Kinds without a field match no branch and are written as their tag alone, such as
        // {"type":"owner_lost"}. A new kind with a field needs a branch here; without one the code
        // still compiles and the field is silently left out.
        if constexpr (std::is_same_v<T, Admitted>) {
          out["admission"] = event.admission.to_json();
        } else if constexpr (std::is_same_v<T, EffectIntent>) {
          out["effect_id"] = event.effect_id;
        } else if constexpr (std::is_same_v<T, Result>) {
          out["result"] = event.result.to_json();
        } else if constexpr (std::is_same_v<T, Spawned>) {
          out["process_id"] = event.process_id;
        } else if constexpr (std::is_same_v<T, Checked>) {
          out["report"] = event.report.to_json();
        }
      },
      value);
  return out;
}

Read<Event> Event::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(record::invalid_type(value, "internally tagged enum Event"));
  auto tag = record::tag(value, "type", "Event");
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto kind = record::variant_identifier(**tag, event_types);
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (static_cast<Kind>(*kind)) {
    case Kind::Admitted:
      return read_event_kind<Admitted>(value, "Admitted", [](Admitted& e) {
        return record::required("admission", e.admission, Admission::from_json);
      });
    case Kind::EffectIntent:
      return read_event_kind<EffectIntent>(value, "EffectIntent",
                                           [](EffectIntent& e) { return record::required("effect_id", e.effect_id); });
    case Kind::Result:
      return read_event_kind<Result>(
          value, "Result", [](Result& e) { return record::required("result", e.result, ResultRecord::from_json); });
    case Kind::Spawned:
      return read_event_kind<Spawned>(value, "Spawned",
                                      [](Spawned& e) { return record::required("process_id", e.process_id); });
    case Kind::OwnerLost: return Event{OwnerLost{}};
    case Kind::CheckIntent: return Event{CheckIntent{}};
    case Kind::Checked:
      return read_event_kind<Checked>(
          value, "Checked", [](Checked& e) { return record::required("report", e.report, checks::Report::from_json); });
    case Kind::CheckOwnerLost: return Event{CheckOwnerLost{}};
  }
  return std::unexpected(std::string("unknown event"));
}

Json Record::to_json() const {
  Json out = Json::object();
  out["sequence"] = sequence;
  out["task_id"] = task_id;
  out["epoch"] = epoch;
  out["event"] = event.to_json();
  return out;
}

std::string Record::compact() const { return platform::json::compact(to_json()); }

Read<Record> Record::from_json(const Json& value) {
  Record out;
  auto r = record::read(value, {.name = "Record", .positional = false, .deny_unknown = true},
                        {record::required("sequence", out.sequence), record::required("task_id", out.task_id),
                         record::required("epoch", out.epoch), record::required("event", out.event, Event::from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The record's `sequence` plays no part in the decision; keeping records in order is up to the
// caller.
task::Result<void> transition(const Record& record, TaskMap& tasks) {
  const Event& event = record.event;
  // The workspace is tested before the task is looked up, so an admission for an unknown task
  // whose workspace is taken is answered as busy, not as not found.
  if (event.kind() == Event::Kind::Admitted) {
    const auto& workspace = std::get<Event::Admitted>(event.value).admission.workspace;
    if (workspace_taken(tasks, record.task_id, workspace)) return std::unexpected(Error::workspace_busy());
  } else if (event.kind() == Event::Kind::CheckIntent) {
    // A finished run no longer holds its workspace, so another task may have taken it since;
    // starting the checks has to claim it again. A missing task or run falls through to the
    // refusals below.
    const auto found = tasks.find(record.task_id);
    if (found != tasks.end() && found->second.run &&
        workspace_taken(tasks, record.task_id, found->second.run->admission.workspace)) {
      return std::unexpected(Error::workspace_busy());
    }
  }
  const auto found = tasks.find(record.task_id);
  if (found == tasks.end()) return std::unexpected(Error::not_found());
  // `apply_event` changes nothing until every rule of the event holds.
  if (auto r = apply_event(record, found->second); !r) return r;
  // Raised only after the event was applied, so a refused event leaves a grant for the present
  // revision usable.
  found->second.revision += 1;
  return {};
}

// Tests the form only; whether a digest belongs to some content is compared by the caller.
bool hex_digest(std::string_view text) {
  namespace pd = platform::digest;
  return pd::Sha256::parse(text, pd::Case::either, pd::Prefix::optional).has_value();
}

bool scripted_admission(const Task& task, const Admission& admission) {
  // The intent still names the repository adapter and a model, although the admission itself says
  // "scripted". As the grant may hold no requirements, a run admitted this way can never pass the
  // check intent, which demands them.
  const Grant& g = admission.grant;
  return admission.adapter == "scripted" && !g.adapter_configuration && !g.requirements && g.arguments.empty() &&
         g.program.file_name() == "scripted-engine.json" &&
         task.intent.configuration.adapter == "pellumbrix-repository" && task.intent.configuration.model &&
         admission.network == "none_scripted" && admission.read_scope == "workspace_scripted";
}

bool real_admission_refused(const Task& task, const Admission& admission) {
  const Grant& g = admission.grant;
  const auto& requested = task.intent.configuration;
  if (admission.adapter != requested.adapter) return true;
  // One read scope goes with either of two network values. The other cases below use `row_fits`,
  // which accepts a single exact pair.
  const auto boundary_fits = [&admission] {
    return (admission.network == "network_namespace_isolated" ||
            admission.network == "external_ip_denied_localhost_allowed") &&
           admission.read_scope == "workspace_and_system";
  };
  const auto row_fits = [&admission](std::string_view network, std::string_view read_scope) {
    return admission.network == network && admission.read_scope == read_scope;
  };
  if (const auto& configuration = g.adapter_configuration) {
    if (admission.adapter != "pellumbrix-repository" || !requested.model ||
        !configuration->admits_model(*requested.model)) {
      return true;
    }
    // Tested before the access level, so a container configuration must show the container pair
    // whatever its access says.
    if (configuration->container) {
      return !row_fits("container_network_none", "workspace_host_reads_and_pinned_container_image");
    }
    switch (configuration->access) {
      case adapter::Access::toolchains: return !row_fits("host_network", "workspace_system_and_toolchains");
      case adapter::Access::full: return !row_fits("host_network", "host_user");
      // Boundary access leaves the switch for the shared test below it.
      case adapter::Access::boundary: break;
    }
    return !boundary_fits();
  }
  // Without an adapter configuration only the bounded command is left, and its intent may not name
  // a model.
  if (admission.adapter != "bounded-command" || requested.model) return true;
  return !boundary_fits();
}

std::string effect_id_for(const Task& task) {
  // Task "t1" with one earlier run gives "t1:2:command". The effect intent compares whole strings,
  // so a changed format would make journals already written fail on replay.
  return task.task_id + ":" + std::to_string(run_number(task)) + ":command";
}

}  // namespace quorb::task::owner

// The event union's copies, moves, destruction and comparison, compiled here once.
template class platform::Variant<quorb::task::owner::Event::Admitted, quorb::task::owner::Event::EffectIntent,
                                 quorb::task::owner::Event::Result, quorb::task::owner::Event::Spawned,
                                 quorb::task::owner::Event::OwnerLost, quorb::task::owner::Event::CheckIntent,
                                 quorb::task::owner::Event::Checked, quorb::task::owner::Event::CheckOwnerLost>;
