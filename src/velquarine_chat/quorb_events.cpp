// The JSON form of the chat events and the records stored beside them.
#include "velquarine_chat/quorb_events.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "nostr/contracts/json.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"

namespace velquarine_chat::quorb_events {
namespace {

namespace record = platform::record;

constexpr std::string_view step_kind_names[] = {"message", "thinking", "command", "tool_call",
                                                "observation", "reply", "note"};
constexpr std::string_view verb_names[] = {"read", "search", "list", "fetch", "edit",
                                           "delete", "move", "run", "other"};
constexpr std::string_view event_names[] = {"observation", "quorb_started", "step",     "output",
                                            "provider_switched", "question", "approval", "progress",
                                            "status",      "result",        "failure",  "stopped"};
constexpr std::string_view runner_state_names[] = {"runs", "not_signed_in", "no_capacity"};
constexpr std::string_view passed_why_names[] = {"not_signed_in", "refused", "near_limit", "not_allowed"};

template <class Enum, std::size_t N>
auto named_enum_reader(const std::string_view (&names)[N]) {
  return [&names](const Json& v) -> Result<Enum> {
    auto index = record::variant(v, names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<Enum>(*index);
  };
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json count_or_null(const std::optional<std::uint64_t>& count) { return count ? Json(*count) : Json(nullptr); }

template <class Record>
Result<Record> finish_record(Record value, Result<void> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return value;
}

// The value of a tag member ("event", "state", "why"), which must be one of `names`.
template <std::size_t N>
Result<std::size_t> tag_index(const Json& tag, const std::string_view (&names)[N]) {
  if (!tag.is_string()) return std::unexpected(record::invalid_type(tag, "variant identifier"));
  const auto& name = tag.get_ref<const Json::string_t&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(record::unknown_variant(name, names));
}

// A tagged record's tag and the value its fields are read from: the object itself
// (the tag member is skipped as unknown), or the array's elements after the tag.
struct Tagged {
  std::size_t index = 0;
  bool array_form = false;
  Json rest;  // the array form's fields

  const Json& fields(const Json& value) const { return array_form ? rest : value; }
};

template <std::size_t N>
Result<Tagged> read_tagged(const Json& value, std::string_view key, std::string_view shape,
                           const std::string_view (&names)[N]) {
  Tagged tagged;
  if (value.is_object()) {
    auto tag = record::tag(value, key, shape);
    if (!tag) return std::unexpected(std::move(tag.error()));
    auto index = tag_index(**tag, names);
    if (!index) return std::unexpected(std::move(index.error()));
    tagged.index = *index;
    return tagged;
  }
  if (value.is_array()) {
    const auto& items = value.get_ref<const Json::array_t&>();
    if (items.empty()) return std::unexpected(record::missing_field(key));
    auto index = tag_index(items.front(), names);
    if (!index) return std::unexpected(std::move(index.error()));
    tagged.index = *index;
    tagged.array_form = true;
    tagged.rest = Json::array();
    for (std::size_t i = 1; i < items.size(); ++i) tagged.rest.push_back(items[i]);
    return tagged;
  }
  return std::unexpected(record::invalid_type(value, shape));
}

Result<std::vector<Passed>> read_passed_list(const Json& v) { return record::list<Passed>(v, &Passed::from_json); }
Result<std::vector<FileChange>> read_file_changes(const Json& v) {
  return record::list<FileChange>(v, &FileChange::from_json);
}

}  // namespace

std::string_view to_string(StepKind kind) { return step_kind_names[static_cast<std::size_t>(kind)]; }
std::string_view to_string(Verb verb) { return verb_names[static_cast<std::size_t>(verb)]; }
std::string_view to_string(QuorbEvent::Kind kind) { return event_names[static_cast<std::size_t>(kind)]; }

// ---- Passed ----

Json Passed::to_json() const {
  Json out = Json::object();
  out["provider"] = provider;
  out["why"] = passed_why_names[why.value.index()];
  if (const auto* refused = std::get_if<PassedOver::Refused>(&why.value)) {
    out["kind"] = refused->kind;
    out["until"] = refused->until;
  } else if (const auto* near = std::get_if<PassedOver::NearLimit>(&why.value)) {
    out["used_percent"] = near->used_percent;
  }
  return out;
}

Result<Passed> Passed::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(record::invalid_type(value, "struct Passed"));
  Passed passed;
  bool has_provider = false;
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (key != "provider") continue;
    if (has_provider) return std::unexpected(record::duplicate_field("provider"));
    auto text = record::string(member);
    if (!text) return std::unexpected(std::move(text.error()));
    passed.provider = std::move(*text);
    has_provider = true;
  }
  if (!has_provider) return std::unexpected(record::missing_field("provider"));

  // The reason is flattened into the same object: its tag "why" and its members sit
  // beside "provider", which its own reading skips.
  auto why = record::tag(value, "why", "PassedOver");
  if (!why) return std::unexpected(std::move(why.error()));
  auto index = tag_index(**why, passed_why_names);
  if (!index) return std::unexpected(std::move(index.error()));
  switch (static_cast<PassedOver::Kind>(*index)) {
    case PassedOver::Kind::NotSignedIn:
      passed.why.value = PassedOver::NotSignedIn{};
      break;
    case PassedOver::Kind::Refused: {
      PassedOver::Refused refused;
      auto r = record::read(value, {"variant PassedOver::Refused", false},
                            {record::required("kind", refused.kind), record::required("until", refused.until)});
      if (!r) return std::unexpected(std::move(r.error()));
      passed.why.value = std::move(refused);
      break;
    }
    case PassedOver::Kind::NearLimit: {
      PassedOver::NearLimit near;
      auto r = record::read(value, {"variant PassedOver::NearLimit", false},
                            {record::required("used_percent", near.used_percent)});
      if (!r) return std::unexpected(std::move(r.error()));
      passed.why.value = near;
      break;
    }
    case PassedOver::Kind::NotAllowed:
      passed.why.value = PassedOver::NotAllowed{};
      break;
  }
  return passed;
}

// ---- Runner ----

Json Runner::to_json() const {
  Json out = Json::object();
  out["state"] = runner_state_names[value.index()];
  if (const auto* runs = std::get_if<Runs>(&value)) {
    out["provider"] = runs->provider;
    out["model"] = runs->model;
    if (!runs->passed.empty()) {
      Json passed = Json::array();
      for (const auto& p : runs->passed) passed.push_back(p.to_json());
      out["passed"] = std::move(passed);
    }
    if (runs->requested) out["requested"] = *runs->requested;
  } else if (const auto* not_signed_in = std::get_if<NotSignedIn>(&value)) {
    if (!not_signed_in->providers.empty()) out["providers"] = not_signed_in->providers;
  } else if (const auto* no_capacity = std::get_if<NoCapacity>(&value)) {
    out["until"] = count_or_null(no_capacity->until);
  }
  return out;
}

Result<Runner> Runner::from_json(const Json& value) {
  auto tagged = read_tagged(value, "state", "internally tagged enum Runner", runner_state_names);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const Json& fields = tagged->fields(value);
  switch (static_cast<Kind>(tagged->index)) {
    case Kind::Runs: {
      Runs runs;
      auto r = record::read(fields, {"variant Runner::Runs"},
                            {
                                record::required("provider", runs.provider),
                                record::required("model", runs.model),
                                record::defaulted("passed", runs.passed, read_passed_list),
                                record::optional("requested", runs.requested),
                            });
      if (!r) return std::unexpected(std::move(r.error()));
      return Runner{std::move(runs)};
    }
    case Kind::NotSignedIn: {
      NotSignedIn not_signed_in;
      auto r = record::read(fields, {"variant Runner::NotSignedIn"},
                            {record::defaulted("providers", not_signed_in.providers)});
      if (!r) return std::unexpected(std::move(r.error()));
      return Runner{std::move(not_signed_in)};
    }
    case Kind::NoCapacity: {
      NoCapacity no_capacity;
      auto r = record::read(fields, {"variant Runner::NoCapacity"}, {record::optional("until", no_capacity.until)});
      if (!r) return std::unexpected(std::move(r.error()));
      return Runner{no_capacity};
    }
  }
  return std::unexpected(record::invalid_type(value, "internally tagged enum Runner"));
}

// ---- step-level payloads ----

Json Call::to_json() const {
  Json out = Json::object();
  out["verb"] = quorb_events::to_string(verb);
  out["target"] = target;
  if (about) out["about"] = *about;
  if (failed) out["failed"] = true;
  return out;
}

Result<Call> Call::from_json(const Json& value) {
  Call call;
  auto r = record::read(value, {"Call"},
                        {
                            record::required("verb", call.verb, named_enum_reader<Verb>(verb_names)),
                            record::required("target", call.target),
                            record::optional("about", call.about),
                            record::defaulted("failed", call.failed),
                        });
  return finish_record(std::move(call), std::move(r));
}

Json Step::to_json() const {
  Json out = Json::object();
  out["turn"] = turn;
  out["step_id"] = step_id;
  out["kind"] = quorb_events::to_string(kind);
  out["source"] = source;
  out["text"] = text;
  if (call) out["call"] = call->to_json();
  if (plan) out["plan"] = plan::to_json(*plan);
  return out;
}

Result<Step> Step::from_json(const Json& value) {
  Step step;
  auto r = record::read(value, {"Step"},
                        {
                            record::required("turn", step.turn),
                            record::required("step_id", step.step_id),
                            record::required("kind", step.kind, named_enum_reader<StepKind>(step_kind_names)),
                            record::required("source", step.source),
                            record::required("text", step.text),
                            record::optional("call", step.call, &Call::from_json),
                            record::optional("plan", step.plan, &plan::list_from_json),
                        });
  return finish_record(std::move(step), std::move(r));
}

Json Output::to_json() const {
  Json out = Json::object();
  out["turn"] = turn;
  out["step_id"] = step_id;
  out["command"] = command;
  out["exit"] = exit ? Json(*exit) : Json(nullptr);
  out["timed_out"] = timed_out;
  out["seconds"] = seconds;
  out["text"] = text;
  out["truncated"] = truncated;
  return out;
}

Result<Output> Output::from_json(const Json& value) {
  Output output;
  auto r = record::read(value, {"Output"},
                        {
                            record::required("turn", output.turn),
                            record::required("step_id", output.step_id),
                            record::required("command", output.command),
                            record::optional("exit", output.exit),
                            record::required("timed_out", output.timed_out),
                            record::required("seconds", output.seconds),
                            record::required("text", output.text),
                            record::required("truncated", output.truncated),
                        });
  return finish_record(std::move(output), std::move(r));
}

Json Switched::to_json() const {
  Json out = Json::object();
  out["turn"] = turn;
  out["step_id"] = step_id;
  out["from"] = from;
  out["to"] = text_or_null(to);
  out["reason"] = reason;
  out["resets_at"] = count_or_null(resets_at);
  return out;
}

Result<Switched> Switched::from_json(const Json& value) {
  Switched switched;
  auto r = record::read(value, {"Switched"},
                        {
                            record::required("turn", switched.turn),
                            record::required("step_id", switched.step_id),
                            record::required("from", switched.from),
                            record::optional("to", switched.to),
                            record::required("reason", switched.reason),
                            record::optional("resets_at", switched.resets_at),
                        });
  return finish_record(std::move(switched), std::move(r));
}

Json Asked::to_json() const {
  Json out = Json::object();
  out["turn"] = turn;
  out["text"] = text;
  out["answer"] = text_or_null(answer);
  return out;
}

Result<Asked> Asked::from_json(const Json& value) {
  Asked asked;
  auto r = record::read(value, {"Asked"},
                        {
                            record::required("turn", asked.turn),
                            record::required("text", asked.text),
                            record::optional("answer", asked.answer),
                        });
  return finish_record(std::move(asked), std::move(r));
}

Json Progress::to_json() const {
  Json out = Json::object();
  out["turn"] = turn;
  out["step"] = step;
  out["seconds"] = seconds;
  out["done"] = done ? Json(*done) : Json(nullptr);
  if (complete) out["complete"] = *complete;
  return out;
}

Result<Progress> Progress::from_json(const Json& value) {
  Progress progress;
  auto r = record::read(value, {"Progress"},
                        {
                            record::required("turn", progress.turn),
                            record::required("step", progress.step),
                            record::required("seconds", progress.seconds),
                            record::optional("done", progress.done),
                            record::optional("complete", progress.complete),
                        });
  return finish_record(std::move(progress), std::move(r));
}

Json Status::to_json() const {
  Json out = Json::object();
  out["turn"] = turn;
  out["step_id"] = step_id;
  out["text"] = text;
  return out;
}

Result<Status> Status::from_json(const Json& value) {
  Status status;
  auto r = record::read(value, {"Status"},
                        {
                            record::required("turn", status.turn),
                            record::required("step_id", status.step_id),
                            record::required("text", status.text),
                        });
  return finish_record(std::move(status), std::move(r));
}

// ---- file changes, issue links and end-of-run payloads ----

Json FileChange::to_json() const {
  Json out = Json::object();
  out["path"] = path;
  out["status"] = status;
  out["added"] = count_or_null(added);
  out["removed"] = count_or_null(removed);
  if (patch) out["patch"] = *patch;
  if (patch_cut != 0) out["patch_cut"] = patch_cut;
  return out;
}

Result<FileChange> FileChange::from_json(const Json& value) {
  FileChange change;
  auto r = record::read(value, {"FileChange"},
                        {
                            record::required("path", change.path),
                            record::required("status", change.status),
                            record::optional("added", change.added),
                            record::optional("removed", change.removed),
                            record::optional("patch", change.patch),
                            record::defaulted("patch_cut", change.patch_cut),
                        });
  return finish_record(std::move(change), std::move(r));
}

Json IssueLink::to_json() const {
  Json out = Json::object();
  out["repository"] = repository;
  out["number"] = number;
  out["url"] = url;
  out["title"] = title;
  out["outcome"] = outcome;
  if (!commits.empty()) out["commits"] = commits;
  if (pull_request) out["pull_request"] = *pull_request;
  out["closed"] = closed;
  if (not_landed) out["not_landed"] = *not_landed;
  return out;
}

Result<IssueLink> IssueLink::from_json(const Json& value) {
  IssueLink link;
  auto r = record::read(value, {"IssueLink"},
                        {
                            record::required("repository", link.repository),
                            record::required("number", link.number),
                            record::required("url", link.url),
                            record::required("title", link.title),
                            record::required("outcome", link.outcome),
                            record::defaulted("commits", link.commits),
                            record::optional("pull_request", link.pull_request),
                            record::required("closed", link.closed),
                            record::optional("not_landed", link.not_landed),
                        });
  return finish_record(std::move(link), std::move(r));
}

Json Finished::to_json() const {
  Json out = Json::object();
  out["turn"] = turn;
  out["summary"] = summary;
  Json files = Json::array();
  for (const auto& f : files_changed) files.push_back(f.to_json());
  out["files_changed"] = std::move(files);
  out["insertions"] = insertions;
  out["deletions"] = deletions;
  out["worktree"] = worktree;
  if (pushed_to) out["pushed_to"] = *pushed_to;
  out["trajectory"] = trajectory;
  if (issue) out["issue"] = issue->to_json();
  if (cost_microusd) out["cost_microusd"] = *cost_microusd;
  return out;
}

Result<Finished> Finished::from_json(const Json& value) {
  Finished finished;
  auto r = record::read(value, {"Finished"},
                        {
                            record::required("turn", finished.turn),
                            record::required("summary", finished.summary),
                            record::required("files_changed", finished.files_changed, read_file_changes),
                            record::required("insertions", finished.insertions),
                            record::required("deletions", finished.deletions),
                            record::required("worktree", finished.worktree),
                            record::optional("pushed_to", finished.pushed_to),
                            record::required("trajectory", finished.trajectory),
                            record::optional("issue", finished.issue, &IssueLink::from_json),
                            record::optional("cost_microusd", finished.cost_microusd),
                        });
  return finish_record(std::move(finished), std::move(r));
}

Json Failure::to_json() const {
  Json out = Json::object();
  out["turn"] = turn;
  out["message"] = message;
  out["ending"] = text_or_null(ending);
  out["resets_at"] = count_or_null(resets_at);
  if (issue) out["issue"] = issue->to_json();
  return out;
}

Result<Failure> Failure::from_json(const Json& value) {
  Failure failure;
  auto r = record::read(value, {"Failure"},
                        {
                            record::required("turn", failure.turn),
                            record::required("message", failure.message),
                            record::optional("ending", failure.ending),
                            record::optional("resets_at", failure.resets_at),
                            record::optional("issue", failure.issue, &IssueLink::from_json),
                        });
  return finish_record(std::move(failure), std::move(r));
}

Json Stopped::to_json() const {
  Json out = Json::object();
  out["turn"] = turn;
  out["message"] = message;
  return out;
}

Result<Stopped> Stopped::from_json(const Json& value) {
  Stopped stopped;
  auto r = record::read(value, {"Stopped"},
                        {record::required("turn", stopped.turn), record::required("message", stopped.message)});
  return finish_record(std::move(stopped), std::move(r));
}

// ---- Started ----

Json Started::to_json() const {
  Json out = Json::object();
  if (session) out["session"] = session->to_json();
  out["turn"] = turn;
  out["project"] = project;
  out["checkout"] = checkout;
  out["worktree"] = worktree;
  out["base"] = base;
  out["provider"] = provider;
  out["model"] = model;
  out["reason"] = reason;
  out["fallbacks"] = fallbacks;
  out["via"] = via;
  if (runner) out["runner"] = runner->to_json();
  return out;
}

Result<Started> Started::from_json(const Json& value) {
  Started started;
  auto r = record::read(value, {"Started"},
                        {
                            record::optional("session", started.session, &route_contract::session::Descriptor::from_json),
                            record::required("turn", started.turn),
                            record::required("project", started.project),
                            record::required("checkout", started.checkout),
                            record::required("worktree", started.worktree),
                            record::required("base", started.base),
                            record::required("provider", started.provider),
                            record::required("model", started.model),
                            record::required("reason", started.reason),
                            record::required("fallbacks", started.fallbacks),
                            record::required("via", started.via),
                            record::optional("runner", started.runner, &Runner::from_json),
                        });
  return finish_record(std::move(started), std::move(r));
}

// ---- QuorbEvent ----

// Moving an event never throws, so vectors and maps of events move them.
static_assert(std::is_nothrow_move_constructible_v<QuorbEvent::Payload> &&
              std::is_nothrow_move_assignable_v<QuorbEvent::Payload>);

QuorbEvent::QuorbEvent(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
QuorbEvent::QuorbEvent(const QuorbEvent& other) = default;
QuorbEvent::QuorbEvent(QuorbEvent&& other) noexcept = default;
QuorbEvent& QuorbEvent::operator=(const QuorbEvent& other) = default;
QuorbEvent& QuorbEvent::operator=(QuorbEvent&& other) noexcept = default;
QuorbEvent::~QuorbEvent() = default;

QuorbEvent QuorbEvent::observation(Observation value) { return {Kind::Observation, std::move(value)}; }
QuorbEvent QuorbEvent::quorb_started(Started value) { return {Kind::QuorbStarted, std::move(value)}; }
QuorbEvent QuorbEvent::step(Step value) { return {Kind::Step, std::move(value)}; }
QuorbEvent QuorbEvent::output(Output value) { return {Kind::Output, std::move(value)}; }
QuorbEvent QuorbEvent::provider_switched(Switched value) { return {Kind::ProviderSwitched, std::move(value)}; }
QuorbEvent QuorbEvent::question(Asked value) { return {Kind::Question, std::move(value)}; }
QuorbEvent QuorbEvent::approval(Asked value) { return {Kind::Approval, std::move(value)}; }
QuorbEvent QuorbEvent::progress(Progress value) { return {Kind::Progress, std::move(value)}; }
QuorbEvent QuorbEvent::status(Status value) { return {Kind::Status, std::move(value)}; }
QuorbEvent QuorbEvent::result(Finished value) { return {Kind::Result, std::move(value)}; }
QuorbEvent QuorbEvent::failure(Failure value) { return {Kind::Failure, std::move(value)}; }
QuorbEvent QuorbEvent::stopped(Stopped value) { return {Kind::Stopped, std::move(value)}; }

Json QuorbEvent::to_json() const {
  Json out = Json::object();
  out["event"] = quorb_events::to_string(kind_);
  if (const auto* observed = std::get_if<Observation>(&payload_)) {
    out["observation"] = observed->to_json();
    return out;
  }
  Json members = std::visit([](const auto& payload) { return payload.to_json(); }, payload_);
  for (auto& [key, member] : members.get_ref<Json::object_t&>()) out[key] = std::move(member);
  return out;
}

std::string QuorbEvent::pretty() const { return platform::json::pretty(to_json()); }

namespace {

// The observation payload: the member "observation" of the event object, or the one
// element after the tag in the array form.
Result<Observation> read_observation_payload(const Json& fields, bool array_form) {
  if (array_form) {
    const std::size_t n = fields.size();
    if (n == 0) {
      return std::unexpected(record::invalid_length(0, "struct variant QuorbEvent::Observation with 1 element"));
    }
    if (n > 1) return std::unexpected(record::invalid_length(n, "fewer elements in array"));
    return Observation::from_json(fields.front());
  }
  Observation observation;
  auto r = record::read(fields, {"variant QuorbEvent::Observation", false},
                        {record::required("observation", observation, &Observation::from_json)});
  return finish_record(std::move(observation), std::move(r));
}

template <class Record>
Result<QuorbEvent> event_of(Result<Record> payload, QuorbEvent (*make)(Record)) {
  if (!payload) return std::unexpected(std::move(payload.error()));
  return make(std::move(*payload));
}

}  // namespace

Result<QuorbEvent> QuorbEvent::from_json(const Json& value) {
  auto tagged = read_tagged(value, "event", "internally tagged enum QuorbEvent", event_names);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const Json& fields = tagged->fields(value);
  switch (static_cast<Kind>(tagged->index)) {
    case Kind::Observation:
      return event_of(read_observation_payload(fields, value.is_array()), &QuorbEvent::observation);
    case Kind::QuorbStarted:
      return event_of(Started::from_json(fields), &QuorbEvent::quorb_started);
    case Kind::Step:
      return event_of(Step::from_json(fields), &QuorbEvent::step);
    case Kind::Output:
      return event_of(Output::from_json(fields), &QuorbEvent::output);
    case Kind::ProviderSwitched:
      return event_of(Switched::from_json(fields), &QuorbEvent::provider_switched);
    case Kind::Question:
      return event_of(Asked::from_json(fields), &QuorbEvent::question);
    case Kind::Approval:
      return event_of(Asked::from_json(fields), &QuorbEvent::approval);
    case Kind::Progress:
      return event_of(Progress::from_json(fields), &QuorbEvent::progress);
    case Kind::Status:
      return event_of(Status::from_json(fields), &QuorbEvent::status);
    case Kind::Result:
      return event_of(Finished::from_json(fields), &QuorbEvent::result);
    case Kind::Failure:
      return event_of(Failure::from_json(fields), &QuorbEvent::failure);
    case Kind::Stopped:
      return event_of(Stopped::from_json(fields), &QuorbEvent::stopped);
  }
  return std::unexpected(record::invalid_type(value, "internally tagged enum QuorbEvent"));
}

Result<QuorbEvent> QuorbEvent::parse(std::string_view text) {
  nostr::contracts::json::StrictOptions options;
  options.wide_integers = true;
  options.keep_duplicates = true;
  auto value = nostr::contracts::json::parse_strict_with(text, options);
  if (!value) return std::unexpected(value.error().display());
  return from_json(*value);
}

bool operator==(const QuorbEvent& a, const QuorbEvent& b) {
  if (a.kind_ != b.kind_ || a.payload_.index() != b.payload_.index()) return false;
  return std::visit(
      [&b](const auto& left) {
        using T = std::decay_t<decltype(left)>;
        const T& right = std::get<T>(b.payload_);
        if constexpr (std::is_same_v<T, Observation>) {
          return left.compact() == right.compact();
        } else {
          return left == right;
        }
      },
      a.payload_);
}

// ---- the turn-to-event map ----

Json ends_to_json(const Ends& ends) {
  Json out = Json::object();
  for (const auto& [turn, event] : ends) out[fmt::format("{}", turn)] = event.to_json();
  return out;
}

namespace {

// A member name that is a turn number: digits only, no leading zero, within 64 bits.
std::optional<std::uint64_t> turn_key(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  return platform::text::ascii_digits(name);
}

}  // namespace

Result<Ends> ends_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(record::invalid_type(value, "a map"));
  Ends ends;
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    auto turn = turn_key(name);
    if (!turn) {
      return std::unexpected(fmt::format("invalid turn number {}, expected a decimal integer from 0 to {}",
                                         platform::text::debug_quoted(name),
                                         std::numeric_limits<std::uint64_t>::max()));
    }
    auto event = QuorbEvent::from_json(member);
    if (!event) return std::unexpected(std::move(event.error()));
    ends.insert_or_assign(*turn, std::move(*event));
  }
  return ends;
}

}  // namespace velquarine_chat::quorb_events
