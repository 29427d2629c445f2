/*
 * Turns command bytes into checked commands and applies them to the task map, answering each
 * success with a receipt of the task's new state. Bytes pass through parse_command, which reads
 * the closed shape and then runs the action's own test; transition afterwards tests the command
 * against the stored task and changes it. Each applied command sets or raises the task's revision,
 * and the next command other than a submit must name that revision. The refusals inside the
 * transition come before the first write, so a refused command leaves the map alone.
 */
#include "quorb/task/command.h"

#include <nlohmann/json.hpp>

#include <array>

#include "nostr/contracts/json.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "quorb/task/fields.h"

namespace quorb::task {

namespace record = platform::record;

namespace {

// The order is shared by three places: the alternatives of Action::value, the index that
// Action::type looks up, and the case numbers in action_from_json. A new action must take the same
// position in each.
constexpr std::array<std::string_view, 4> action_types = {"submit", "cancel", "correct", "continue"};
// The tag has already been read when the fields are, so it is named as taken; otherwise
// deny_unknown would refuse "type" as an unknown key.
constexpr std::string_view action_tag_taken[] = {"type"};

constexpr std::size_t reason_limit = 2048;
constexpr std::size_t prompt_limit = 32'768;

// Reads one alternative of the action. The field list refers to members of the local value, so it
// is built after that value exists and the value is moved out only once the read has succeeded.
template <class T, class MakeFields>
Read<Action> read_action_kind(const Json& value, std::string_view variant, MakeFields make_fields) {
  T out;
  const std::string name = "Action::" + std::string(variant);
  const auto fields = make_fields(out);
  auto r = record::read(value, {.name = name, .positional = false, .deny_unknown = true, .kind = "struct variant"},
                        std::span<const record::Field>(fields), record::Rest{.taken = action_tag_taken});
  if (!r) return std::unexpected(std::move(r.error()));
  return Action{std::move(out)};
}

// The tag is resolved before any other key is read, because it decides which keys are allowed. A
// "prompt" is therefore accepted beside "correct" but refused beside "cancel".
Read<Action> action_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(record::invalid_type(value, "internally tagged enum Action"));
  auto tag = record::tag(value, "type", "Action");
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto kind = record::variant_identifier(**tag, action_types);
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case 0:
      return read_action_kind<Action::Submit>(value, "Submit", [](Action::Submit& a) {
        return std::array{record::required("intent", a.intent, intent_from_json)};
      });
    case 1:
      return read_action_kind<Action::Cancel>(
          value, "Cancel", [](Action::Cancel& a) { return std::array{record::required("reason", a.reason)}; });
    case 2:
      return read_action_kind<Action::Correct>(value, "Correct", [](Action::Correct& a) {
        return std::array{record::required("prompt", a.prompt), record::required("reason", a.reason)};
      });
    // Only index 3, "continue", can arrive here, since variant_identifier has already refused
    // names outside the table.
    default:
      return read_action_kind<Action::Continue>(
          value, "Continue", [](Action::Continue& a) { return std::array{record::required("prompt", a.prompt)}; });
  }
}

// A missing expected revision is not an error at this stage. Whether it may be absent depends on
// the action, which action_holds decides.
Read<Command> command_from_json(const Json& value) {
  Command out;
  auto r = record::read(
      value, {.name = "Command", .positional = false, .deny_unknown = true},
      {record::required("schema", out.schema), record::required("command_id", out.command_id),
       record::required("task_id", out.task_id), record::optional("expected_revision", out.expected_revision),
       record::required("action", out.action, action_from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The action's own test, after the schema and identities have passed.
Result<void> action_holds(const Command& command) {
  // Only presence is tested here: a submit creates its task and so has no revision to expect,
  // while the other actions must name one. Revision 0 counts as present and is compared with the
  // task later, in addressed_task.
  const bool has_revision = command.expected_revision.has_value();
  return std::visit(
      [has_revision](const auto& action) -> Result<void> {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, Action::Submit>) {
          if (has_revision)
            return std::unexpected(Error::invalid_command("submission requires a null expected revision"));
          return validate_intent(action.intent);
        } else if constexpr (std::is_same_v<T, Action::Cancel>) {
          if (!has_revision || !text(action.reason, reason_limit, true)) {
            return std::unexpected(
                Error::invalid_command("cancellation requires a revision and a nonempty bounded reason"));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Action::Correct>) {
          if (!has_revision || !text(action.prompt, prompt_limit, true) || !text(action.reason, reason_limit, true)) {
            return std::unexpected(Error::invalid_command("correction requires a revision, prompt, and reason"));
          }
          return {};
        } else {
          if (!has_revision || !text(action.prompt, prompt_limit, true)) {
            return std::unexpected(Error::invalid_command("a follow-up requires a revision and a bounded prompt"));
          }
          return {};
        }
      },
      command.action.value);
}

// A submit has its texts inside the intent, so encoding the intent serves as the test and any
// failure to encode counts as a failed test. The other actions test their strings directly.
bool action_texts_are_utf8(const Action& action) {
  using platform::text::is_utf8;
  return std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Action::Submit>) {
          return intent_compact(a.intent).has_value();
        } else if constexpr (std::is_same_v<T, Action::Cancel>) {
          return is_utf8(a.reason);
        } else if constexpr (std::is_same_v<T, Action::Correct>) {
          return is_utf8(a.prompt) && is_utf8(a.reason);
        } else {
          return is_utf8(a.prompt);
        }
      },
      action.value);
}

// The id must be in the map, as the result of find is dereferenced without a test. transition
// calls this only after apply_action has succeeded, which means the task was just inserted or
// found.
Task& task_for(TaskMap& tasks, const std::string& id) { return tasks.find(id)->second; }

// The existing task a cancel, correct or continue acts on, at the expected revision.
Result<Task*> addressed_task(const Command& command, TaskMap& tasks) {
  const auto found = tasks.find(command.task_id);
  if (found == tasks.end()) return std::unexpected(Error::not_found());
  // An absent expected revision compares unequal to every number, so it is refused as a mismatch
  // too. With the task at revision 4, a command that expects 3 is stale and changes nothing.
  if (command.expected_revision != found->second.revision) return std::unexpected(Error::revision_mismatch());
  return &found->second;
}

// Each branch finishes its refusals before it writes to a task or to the map. Keep that order when
// adding a step, because nothing here rolls back a partial change.
Result<void> apply_action(const Command& command, TaskMap& tasks) {
  return std::visit(
      [&command, &tasks](const auto& action) -> Result<void> {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, Action::Submit>) {
          // The duplicate test comes before the capacity test, so submitting an existing id gives
          // InvalidTransition even when the map is full.
          if (tasks.contains(command.task_id)) return std::unexpected(Error::invalid_transition());
          if (tasks.size() >= max_tasks) return std::unexpected(Error::limit_exceeded());
          // The intent is encoded before the task is built, since the digest is taken over these
          // compact bytes and a failure must leave the map unchanged.
          auto encoded = intent_compact(action.intent);
          if (!encoded) return std::unexpected(Error::invalid_command("the task intent could not be encoded"));
          Task task;
          task.task_id = command.task_id;
          // A new task starts at revision 1, so the first cancel, correct or continue must expect
          // 1.
          task.revision = 1;
          task.intent = action.intent;
          task.intent_digest = nostr::contracts::json::digest_bytes(*encoded);
          tasks.emplace(command.task_id, std::move(task));
          return {};
        } else {
          auto addressed = addressed_task(command, tasks);
          if (!addressed) return std::unexpected(std::move(addressed.error()));
          Task& task = **addressed;
          if constexpr (std::is_same_v<T, Action::Cancel>) {
            // A queued task has nothing to stop and is cancelled at once, whereas a running one is
            // only marked as asked to stop. In any other status, including a cancel already
            // requested, the command is refused before the revision moves.
            if (task.status == Status::queued) {
              task.status = Status::cancelled;
            } else if (task.status == Status::running) {
              task.status = Status::cancel_requested;
            } else {
              return std::unexpected(Error::invalid_transition());
            }
            task.revision += 1;
            task.cancellation_reason = action.reason;
          } else if constexpr (std::is_same_v<T, Action::Correct>) {
            // A correction is accepted in every status. The revision rises first so that the
            // stored entry carries the new number: a correction expecting revision 1 is recorded
            // under revision 2.
            task.revision += 1;
            task.corrections.push_back(Correction{task.revision, action.prompt, action.reason});
            // A run that exists was made under the older instructions, so its check result becomes
            // disputed and a running task is asked to stop. Checks still in progress keep their
            // running state, and a task without a run gets only the new revision and entry.
            if (task.run) {
              if (task.checks != Checks::running) task.checks = Checks::disputed;
              if (task.status == Status::running) {
                task.status = Status::cancel_requested;
                task.cancellation_reason = "instructions corrected; current context superseded";
              }
            }
          } else {
            // A follow-up needs a task that has come to rest. Running checks block it even when
            // the task itself has finished, because the reset below would overwrite their state.
            if ((task.status != Status::finished && task.status != Status::cancelled) ||
                task.checks == Checks::running) {
              return std::unexpected(Error::invalid_transition());
            }
            if (task.earlier.size() >= max_earlier_runs) return std::unexpected(Error::limit_exceeded());
            // Moving from the optional's value leaves the optional engaged, so the reset is needed
            // to show that the next round has no run yet.
            if (task.run) {
              task.earlier.push_back(std::move(*task.run));
              task.run.reset();
            }
            // The task goes back to the states of a fresh submission, but keeps its intent,
            // corrections and earlier runs. The old cancellation reason is dropped because it
            // belongs to the round that ended.
            task.revision += 1;
            task.status = Status::queued;
            task.execution = Execution::not_started;
            task.checks = Checks::not_run;
            task.cancellation_reason.reset();
            task.follow_ups.push_back(FollowUp{task.revision, action.prompt});
          }
          return {};
        }
      },
      command.action.value);
}

}  // namespace

std::string_view Action::type() const { return action_types[value.index()]; }

Json Command::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["command_id"] = command_id;
  out["task_id"] = task_id;
  out["expected_revision"] = expected_revision ? Json(*expected_revision) : Json(nullptr);
  Json act = Json::object();
  act["type"] = action.type();
  std::visit(
      [&act](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Action::Submit>) {
          // The call is qualified because Command::to_json would otherwise hide the free function
          // of the same name.
          act["intent"] = task::to_json(a.intent);
        } else if constexpr (std::is_same_v<T, Action::Cancel>) {
          act["reason"] = a.reason;
        } else if constexpr (std::is_same_v<T, Action::Correct>) {
          act["prompt"] = a.prompt;
          act["reason"] = a.reason;
        } else {
          act["prompt"] = a.prompt;
        }
      },
      action.value);
  out["action"] = std::move(act);
  return out;
}

Result<std::string> Command::compact() const {
  using platform::text::is_utf8;
  // The texts are tested before any JSON is built, so bad UTF-8 becomes an ordinary refusal
  // instead of reaching the writer, whose result is returned without a further test.
  if (!is_utf8(schema) || !is_utf8(command_id) || !is_utf8(task_id) || !action_texts_are_utf8(action)) {
    return std::unexpected(Error::invalid_command("the command must be strict JSON without duplicate keys"));
  }
  return platform::json::compact(to_json());
}

Result<Command> parse_command(std::string_view bytes) {
  // Size is tested before parsing, so oversized input answers LimitExceeded rather than
  // InvalidCommand: 65,536 bytes may go on, 65,537 may not.
  if (bytes.size() > command_ceiling) return std::unexpected(Error::limit_exceeded());
  auto value = nostr::contracts::json::parse_strict_bounded(bytes, command_ceiling);
  if (!value) {
    return std::unexpected(Error::invalid_command("the command must be strict JSON without duplicate keys"));
  }
  auto command = command_from_json(*value);
  // The reader's detailed error is replaced by one fixed sentence. The shape is tested before the
  // schema name, so a command with another schema gets UnsupportedSchema only if it also has this
  // shape.
  if (!command) return std::unexpected(Error::invalid_command("the command does not match the closed task schema"));
  if (command->schema != command_schema) return std::unexpected(Error::unsupported_schema());
  // The two identities must also differ from each other, so one id cannot name both the command
  // and its task.
  if (!identifier(command->command_id, false) || !identifier(command->task_id, false) ||
      command->command_id == command->task_id) {
    return std::unexpected(Error::invalid_command("command and task identities must be distinct bounded identifiers"));
  }
  if (auto r = action_holds(*command); !r) return std::unexpected(std::move(r.error()));
  return std::move(*command);
}

Json Receipt::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["command_id"] = command_id;
  out["task_id"] = task_id;
  out["request_digest"] = request_digest;
  out["sequence"] = sequence;
  out["revision"] = revision;
  out["status"] = to_string(status);
  out["execution"] = to_string(execution);
  out["checks"] = to_string(checks);
  return out;
}

std::string Receipt::compact() const { return platform::json::compact(to_json()); }

Read<Receipt> Receipt::from_json(const Json& value) {
  Receipt out;
  auto r = record::read(
      value, {.name = "Receipt", .positional = false, .deny_unknown = true},
      {record::required("schema", out.schema), record::required("command_id", out.command_id),
       record::required("task_id", out.task_id), record::required("request_digest", out.request_digest),
       record::required("sequence", out.sequence), record::required("revision", out.revision),
       record::required("status", out.status, status_from_json),
       record::required("execution", out.execution, execution_from_json),
       record::required("checks", out.checks, checks_from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Json Accepted::to_json() const {
  Json out = Json::object();
  // The request is stored as one JSON string, not as a nested object, so its original spacing and
  // key order survive along with the receipt.
  out["request"] = request;
  out["receipt"] = receipt.to_json();
  return out;
}

std::string Accepted::compact() const { return platform::json::compact(to_json()); }

Read<Accepted> Accepted::from_json(const Json& value) {
  Accepted out;
  auto r = record::read(
      value, {.name = "Accepted", .positional = false, .deny_unknown = true},
      {record::required("request", out.request), record::required("receipt", out.receipt, Receipt::from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The digest and sequence are copied into the receipt as given, without a test here. The rest is
// read from the task after the change: cancelling a queued task at revision 1 gives a receipt with
// revision 2 and status cancelled.
Result<Receipt> transition(const Command& command, std::string_view request_digest, std::uint64_t sequence,
                           TaskMap& tasks) {
  if (auto r = apply_action(command, tasks); !r) return std::unexpected(std::move(r.error()));
  const Task& task = task_for(tasks, command.task_id);
  return Receipt{.schema = std::string(receipt_schema),
                 .command_id = command.command_id,
                 .task_id = command.task_id,
                 .request_digest = std::string(request_digest),
                 .sequence = sequence,
                 .revision = task.revision,
                 .status = task.status,
                 .execution = task.execution,
                 .checks = task.checks};
}

}  // namespace quorb::task
