/*
 * Converts task records to and from JSON and derives a run's prompt and file names from them.
 * Reading hands a list of fields to the shared record reader, with small converters for the nested
 * records, and passes the first error up without giving back a partial task. Writing builds the
 * object by hand. The reader refuses unknown members, so a member added to the writer must be
 * added to the reader as well, or the written record will not read back.
 */
#include "quorb/task/record.h"

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "platform/record.h"

namespace quorb::task {

namespace record = platform::record;

namespace {

// Members are matched by name only, and an unknown one is refused, so both texts and numbers must
// sit under exactly these names.
Read<FollowUp> follow_up_from_json(const Json& value) {
  FollowUp out;
  auto r = record::read(value, {.name = "FollowUp", .positional = false, .deny_unknown = true},
                        {record::required("revision", out.revision), record::required("prompt", out.prompt)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<Correction> correction_from_json(const Json& value) {
  Correction out;
  auto r = record::read(value, {.name = "Correction", .positional = false, .deny_unknown = true},
                        {record::required("revision", out.revision), record::required("prompt", out.prompt),
                         record::required("reason", out.reason)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<owner::Run> run_from_json(const Json& value) { return owner::Run::from_json(value); }

}  // namespace

// Revisions decide which prompt is newer. With a last correction at revision 5, a last follow-up
// at 7 wins and one at 3 loses. Only the last element of each list is looked at, so both lists
// must stay in the order in which they were given.
std::string_view Task::effective_prompt() const {
  if (!corrections.empty()) {
    const Correction& last_correction = corrections.back();
    if (!follow_ups.empty() && follow_ups.back().revision > last_correction.revision) return follow_ups.back().prompt;
    return last_correction.prompt;
  }
  if (!follow_ups.empty()) return follow_ups.back().prompt;
  return intent.prompt;
}

// For task "t1" and run 2 this gives "t1.2.atif.jsonl".
std::string Task::trace_file(std::uint64_t k) const { return task_id + "." + std::to_string(k) + ".atif.jsonl"; }
std::string Task::wall_file(std::uint64_t k) const { return task_id + "." + std::to_string(k) + ".wall.jsonl"; }

// The members are set in the order in which they are written, and compact uses the result as it
// stands, so moving a line here changes the text of the record.
Json Task::to_json() const {
  Json out = Json::object();
  out["task_id"] = task_id;
  out["revision"] = revision;
  out["intent"] = task::to_json(intent);
  out["intent_digest"] = intent_digest;
  out["status"] = to_string(status);
  out["execution"] = to_string(execution);
  out["checks"] = to_string(checks);
  out["cancellation_reason"] = cancellation_reason ? Json(*cancellation_reason) : Json(nullptr);
  // An empty list is left out and reads back as empty, so the round trip still gives an equal
  // task.
  if (!corrections.empty()) {
    Json list = Json::array();
    for (const auto& correction : corrections) {
      Json item = Json::object();
      item["revision"] = correction.revision;
      item["prompt"] = correction.prompt;
      item["reason"] = correction.reason;
      list.push_back(std::move(item));
    }
    out["corrections"] = std::move(list);
  }
  if (run) out["run"] = run->to_json();
  if (!follow_ups.empty()) {
    Json list = Json::array();
    for (const auto& follow_up : follow_ups) {
      Json item = Json::object();
      item["revision"] = follow_up.revision;
      item["prompt"] = follow_up.prompt;
      list.push_back(std::move(item));
    }
    out["follow_ups"] = std::move(list);
  }
  if (!earlier.empty()) {
    Json list = Json::array();
    for (const auto& old : earlier) list.push_back(old.to_json());
    out["earlier"] = std::move(list);
  }
  return out;
}

std::string Task::compact() const { return platform::json::compact(to_json()); }

// The fields are filled straight into out, which is dropped when any of them fails.
Read<Task> Task::from_json(const Json& value) {
  Task out;
  auto r = record::read(
      value, {.name = "Task", .positional = false, .deny_unknown = true},
      {record::required("task_id", out.task_id), record::required("revision", out.revision),
       record::required("intent", out.intent, intent_from_json), record::required("intent_digest", out.intent_digest),
       record::required("status", out.status, status_from_json),
       record::required("execution", out.execution, execution_from_json),
       record::required("checks", out.checks, checks_from_json),
       record::optional("cancellation_reason", out.cancellation_reason),
       record::defaulted("corrections", out.corrections,
                         [](const Json& v) { return record::list<Correction>(v, correction_from_json); }),
       record::optional("run", out.run, run_from_json),
       record::defaulted("follow_ups", out.follow_ups,
                         [](const Json& v) { return record::list<FollowUp>(v, follow_up_from_json); }),
       record::defaulted("earlier", out.earlier,
                         [](const Json& v) { return record::list<owner::Run>(v, run_from_json); })});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<TaskMap> tasks_from_json(const Json& value) {
  // This check must come first: get_ref throws when the value is not an object.
  auto object = record::map(value);
  if (!object) return std::unexpected(std::move(object.error()));
  TaskMap out;
  for (const auto& [id, item] : value.get_ref<const Json::object_t&>()) {
    auto task = Task::from_json(item);
    if (!task) return std::unexpected(std::move(task.error()));
    // The key is the member's name, not the task_id inside the record.
    out.insert_or_assign(id, std::move(*task));
  }
  return out;
}

}  // namespace quorb::task
