// The JSON form of the chat events and the records stored beside them.
#include "velquarine_chat/quorb_events.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "nostr/contracts/json.h"
#include "platform/json_text.h"
#include "platform/record_table.h"
#include "platform/text.h"

namespace velquarine_chat::quorb_events {
namespace {

namespace record = platform::record;

// The position of each name must be the number of its enumerator, because `to_string` indexes the
// list with the cast kind. A new kind needs its name at the matching place.
constexpr std::string_view step_kind_names[] = {"message",     "thinking", "command", "tool_call",
                                                "observation", "reply",    "note"};
constexpr std::string_view verb_names[] = {"read", "search", "list", "fetch", "edit", "delete", "move", "run", "other"};
// Used in both directions: `to_string` goes from `Kind` to name, and `QuorbEvent::from_json` casts
// the position of the name found back to `Kind`. If the two orders differed, an event would be
// written under one tag and read as another.
constexpr std::string_view event_names[] = {"observation", "quorb_started", "step",     "output", "provider_switched",
                                            "question",    "approval",      "progress", "status", "result",
                                            "failure",     "stopped"};
// Indexed by the position of the alternative held in the `Runner` variant, not by an enumeration.
// The order must also match `runner_alternatives`, since one index picks both the name and the
// table.
constexpr std::string_view runner_state_names[] = {"runs", "not_signed_in", "no_capacity"};
// Follows the order of the alternatives in `PassedOver::value` and in `passed_over_alternatives`.
constexpr std::string_view passed_why_names[] = {"not_signed_in", "refused", "near_limit", "not_allowed"};

// The value of a tag member ("event", "state", "why"), which must be one of `names`.
template <std::size_t N>
Result<std::size_t> tag_index(const Json& tag, const std::string_view (&names)[N]) {
  // A tag that is no string is reported as a wrong type, and a string outside the list as an
  // unknown variant, so the two mistakes can be told apart in the message.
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
  // The position of the tag in the name list given to `read_tagged`; callers use it to choose the
  // alternative or the event kind.
  std::size_t index = 0;
  bool array_form = false;
  // Stays null for the object form, where the fields are read from the original value without a
  // copy.
  Json rest;  // the array form's fields

  // Returns a reference either into this object or into `value`, so both must outlive its use.
  // Callers keep the `Tagged` in a local variable until the fields are read.
  const Json& fields(const Json& value) const { return array_form ? rest : value; }
};

// Accepts a tagged record as an object or as an array led by its tag. With the event names,
// ["stopped", 7, "x"] gives index 11 and the fields [7, "x"]; the object form gives the same index
// and leaves the fields in place. Any other JSON type is refused with the description in `shape`.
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
    // An empty array has no tag, so it gets the same missing-field error, under the tag's name.
    // The check must come before `front()`, which needs an element.
    if (items.empty()) return std::unexpected(record::missing_field(key));
    auto index = tag_index(items.front(), names);
    if (!index) return std::unexpected(std::move(index.error()));
    tagged.index = *index;
    tagged.array_form = true;
    tagged.rest = Json::array();
    // Starts at 1 to leave out the tag. The elements are copied because `value` is const, and they
    // keep their order, the only thing that tells them apart in an array without member names.
    for (std::size_t i = 1; i < items.size(); ++i) tagged.rest.push_back(items[i]);
    return tagged;
  }
  return std::unexpected(record::invalid_type(value, shape));
}

// Both readers are bound to the lists that `to_string` uses, so a verb or a step kind has one set
// of texts for writing and reading.
constexpr auto read_verb = &record::named<Verb, verb_names>;
constexpr auto read_step_kind = &record::named<StepKind, step_kind_names>;

// The reasons an agent was passed over, in the order of their tags; read from
// the object that also holds "provider" and "why".
constexpr record::Member refused_members[] = {
    record::required<&PassedOver::Refused::kind>("kind"),
    record::required<&PassedOver::Refused::until>("until"),
};
constexpr record::Member near_limit_members[] = {
    record::required<&PassedOver::NearLimit::used_percent>("used_percent"),
};
// A reason without members still needs a table, since the list of alternatives must have an entry
// at each position of the variant.
constexpr record::Table<PassedOver::NotSignedIn> not_signed_in_reason_table{{"variant PassedOver::NotSignedIn", false},
                                                                            {}};
constexpr record::Table<PassedOver::Refused> refused_table{{"variant PassedOver::Refused", false}, refused_members};
constexpr record::Table<PassedOver::NearLimit> near_limit_table{{"variant PassedOver::NearLimit", false},
                                                                near_limit_members};
constexpr record::Table<PassedOver::NotAllowed> not_allowed_table{{"variant PassedOver::NotAllowed", false}, {}};
// The order here must be that of `passed_why_names`: "near_limit" is found at position 2, and the
// table at position 2 then reads "used_percent".
constexpr auto passed_over_alternatives = record::alternatives<decltype(PassedOver::value)>(
    not_signed_in_reason_table, refused_table, near_limit_table, not_allowed_table);

// The reason is absent from this table on purpose of form: it is flattened beside the provider,
// which `Passed::to_json` and `Passed::from_json` do themselves. Using this table alone would lose
// it.
constexpr record::Member passed_members[] = {
    record::required<&Passed::provider>("provider"),
};
constexpr record::Table<Passed> passed_table{{"Passed", false}, passed_members};

// No nested table is named for `passed`, because `passed_table` covers the provider only and the
// reason would be lost through it.
constexpr record::Member runs_members[] = {
    record::required<&Runner::Runs::provider>("provider"),
    record::required<&Runner::Runs::model>("model"),
    record::defaulted<&Runner::Runs::passed>("passed").unless_empty(),
    record::optional<&Runner::Runs::requested>("requested"),
};
constexpr record::Member not_signed_in_members[] = {
    record::defaulted<&Runner::NotSignedIn::providers>("providers").unless_empty(),
};
constexpr record::Member no_capacity_members[] = {
    record::optional<&Runner::NoCapacity::until>("until").always(),
};
constexpr record::Table<Runner::Runs> runs_table{{"variant Runner::Runs"}, runs_members};
constexpr record::Table<Runner::NotSignedIn> not_signed_in_table{{"variant Runner::NotSignedIn"},
                                                                 not_signed_in_members};
constexpr record::Table<Runner::NoCapacity> no_capacity_table{{"variant Runner::NoCapacity"}, no_capacity_members};
// Position by position the same order as `runner_state_names`; a new state needs an entry in both,
// at the same place.
constexpr auto runner_alternatives = record::alternatives<decltype(Runner::value)>(runs_table, not_signed_in_table,
                                                                                   no_capacity_table);

constexpr record::Member call_members[] = {
    record::required<&Call::verb, read_verb>("verb"),
    record::required<&Call::target>("target"),
    record::optional<&Call::about>("about"),
    record::defaulted<&Call::failed>("failed").unless_empty(),
};
// Also nested in `step_table`, so a change to these members changes the JSON of steps as well as
// that of a single call.
constexpr record::Table<Call> call_table{{"Call"}, call_members};

// The plan is read with the strict `plan::list_from_json`, not with the lenient `plan::items`. A
// status "done" is therefore an error here, although `items` would take it as completed; stored
// plans hold only the texts or case numbers of the plan's own form.
constexpr record::Member step_members[] = {
    record::required<&Step::turn>("turn"),
    record::required<&Step::step_id>("step_id"),
    record::required<&Step::kind, read_step_kind>("kind"),
    record::required<&Step::source>("source"),
    record::required<&Step::text>("text"),
    record::optional<&Step::call, record::Nested<call_table>{}>("call"),
    record::optional<&Step::plan, &plan::list_from_json>("plan"),
};
constexpr record::Table<Step> step_table{{"Step"}, step_members};

constexpr record::Member output_members[] = {
    record::required<&Output::turn>("turn"),           record::required<&Output::step_id>("step_id"),
    record::required<&Output::command>("command"),     record::optional<&Output::exit>("exit").always(),
    record::required<&Output::timed_out>("timed_out"), record::required<&Output::seconds>("seconds"),
    record::required<&Output::text>("text"),           record::required<&Output::truncated>("truncated"),
};
constexpr record::Table<Output> output_table{{"Output"}, output_members};

constexpr record::Member switched_members[] = {
    record::required<&Switched::turn>("turn"),     record::required<&Switched::step_id>("step_id"),
    record::required<&Switched::from>("from"),     record::optional<&Switched::to>("to").always(),
    record::required<&Switched::reason>("reason"), record::optional<&Switched::resets_at>("resets_at").always(),
};
constexpr record::Table<Switched> switched_table{{"Switched"}, switched_members};

// Serves both questions and approvals. Their payloads look the same in JSON, so only the event tag
// tells them apart.
constexpr record::Member asked_members[] = {
    record::required<&Asked::turn>("turn"),
    record::required<&Asked::text>("text"),
    record::optional<&Asked::answer>("answer").always(),
};
constexpr record::Table<Asked> asked_table{{"Asked"}, asked_members};

constexpr record::Member progress_members[] = {
    record::required<&Progress::turn>("turn"),         record::required<&Progress::step>("step"),
    record::required<&Progress::seconds>("seconds"),   record::optional<&Progress::done>("done").always(),
    record::optional<&Progress::complete>("complete"),
};
constexpr record::Table<Progress> progress_table{{"Progress"}, progress_members};

// This is the chat's status event, a type of its own; the step status in the plan namespace is
// unrelated.
constexpr record::Member status_members[] = {
    record::required<&Status::turn>("turn"),
    record::required<&Status::step_id>("step_id"),
    record::required<&Status::text>("text"),
};
constexpr record::Table<Status> status_table{{"Status"}, status_members};

constexpr record::Member file_change_members[] = {
    record::required<&FileChange::path>("path"),
    record::required<&FileChange::status>("status"),
    record::optional<&FileChange::added>("added").always(),
    record::optional<&FileChange::removed>("removed").always(),
    record::optional<&FileChange::patch>("patch"),
    record::defaulted<&FileChange::patch_cut>("patch_cut").unless_empty(),
};
// Nested in `finished_table`, one record for each element of "files_changed".
constexpr record::Table<FileChange> file_change_table{{"FileChange"}, file_change_members};

constexpr record::Member issue_link_members[] = {
    record::required<&IssueLink::repository>("repository"),
    record::required<&IssueLink::number>("number"),
    record::required<&IssueLink::url>("url"),
    record::required<&IssueLink::title>("title"),
    record::required<&IssueLink::outcome>("outcome"),
    record::defaulted<&IssueLink::commits>("commits").unless_empty(),
    record::optional<&IssueLink::pull_request>("pull_request"),
    record::required<&IssueLink::closed>("closed"),
    record::optional<&IssueLink::not_landed>("not_landed"),
};
// Shared by `Finished` and `Failure`, so a member added here appears in the results and in the
// failures that carry an issue.
constexpr record::Table<IssueLink> issue_link_table{{"IssueLink"}, issue_link_members};

constexpr record::Member finished_members[] = {
    record::required<&Finished::turn>("turn"),
    record::required<&Finished::summary>("summary"),
    record::required<&Finished::files_changed, record::Nested<file_change_table>{}>("files_changed"),
    record::required<&Finished::insertions>("insertions"),
    record::required<&Finished::deletions>("deletions"),
    record::required<&Finished::worktree>("worktree"),
    record::optional<&Finished::pushed_to>("pushed_to"),
    record::required<&Finished::trajectory>("trajectory"),
    record::optional<&Finished::issue, record::Nested<issue_link_table>{}>("issue"),
    record::optional<&Finished::cost_microusd>("cost_microusd"),
};
constexpr record::Table<Finished> finished_table{{"Finished"}, finished_members};

constexpr record::Member failure_members[] = {
    record::required<&Failure::turn>("turn"),
    record::required<&Failure::message>("message"),
    record::optional<&Failure::ending>("ending").always(),
    record::optional<&Failure::resets_at>("resets_at").always(),
    record::optional<&Failure::issue, record::Nested<issue_link_table>{}>("issue"),
};
constexpr record::Table<Failure> failure_table{{"Failure"}, failure_members};

constexpr record::Member stopped_members[] = {
    record::required<&Stopped::turn>("turn"),
    record::required<&Stopped::message>("message"),
};
constexpr record::Table<Stopped> stopped_table{{"Stopped"}, stopped_members};

// The runner has no table named here: it is one of several alternatives, which a single member
// list cannot describe, and it has its own `to_json` and `from_json`.
constexpr record::Member started_members[] = {
    record::optional<&Started::session>("session"),   record::required<&Started::turn>("turn"),
    record::required<&Started::project>("project"),   record::required<&Started::checkout>("checkout"),
    record::required<&Started::worktree>("worktree"), record::required<&Started::base>("base"),
    record::required<&Started::provider>("provider"), record::required<&Started::model>("model"),
    record::required<&Started::reason>("reason"),     record::required<&Started::fallbacks>("fallbacks"),
    record::required<&Started::via>("via"),           record::optional<&Started::runner>("runner"),
};
constexpr record::Table<Started> started_table{{"Started"}, started_members};

}  // namespace

// The view points into a constant list and stays valid for the whole run. The kind must be one of
// the enumerators, since the index is not checked; the same holds for the two functions below.
std::string_view to_string(StepKind kind) { return step_kind_names[static_cast<std::size_t>(kind)]; }
std::string_view to_string(Verb verb) { return verb_names[static_cast<std::size_t>(verb)]; }
std::string_view to_string(QuorbEvent::Kind kind) { return event_names[static_cast<std::size_t>(kind)]; }

// ---- Passed ----

Json Passed::to_json() const {
  Json out = record::to_json(passed_table, *this);
  // The index of the held alternative picks the tag, and the next line adds that alternative's own
  // members to the same object. A near limit gives "provider", "why": "near_limit" and
  // "used_percent" side by side, with no inner object.
  out["why"] = passed_why_names[why.value.index()];
  record::put_alternative(passed_over_alternatives, why.value, out);
  return out;
}

// Reads the same object in three passes: the provider by the table, the tag "why", and then the
// members of the reason that the tag names. The first error ends the reading and is returned.
Result<Passed> Passed::from_json(const Json& value) {
  auto passed = record::read(value, passed_table);
  if (!passed) return passed;
  // The reason is flattened into the same object: its tag "why" and its members sit
  // beside "provider", which its own reading skips.
  auto why = record::tag(value, "why", "PassedOver");
  if (!why) return std::unexpected(std::move(why.error()));
  auto index = tag_index(**why, passed_why_names);
  if (!index) return std::unexpected(std::move(index.error()));
  auto reason = record::read_alternative<decltype(PassedOver::value)>(value, passed_over_alternatives, *index);
  if (!reason) return std::unexpected(std::move(reason.error()));
  // The reason is filled in last, after its own reading succeeded, so no caller sees a record with
  // a provider and a default reason.
  passed->why.value = std::move(*reason);
  return passed;
}

// ---- Runner ----

Json Runner::to_json() const {
  Json out = Json::object();
  // The tag comes from the held alternative, so it cannot disagree with the members written after
  // it.
  out["state"] = runner_state_names[value.index()];
  record::put_alternative(runner_alternatives, value, out);
  return out;
}

Result<Runner> Runner::from_json(const Json& value) {
  // Takes both tagged forms. The local `tagged` must live until the alternative is read, because
  // in the array form the fields are stored inside it.
  auto tagged = read_tagged(value, "state", "internally tagged enum Runner", runner_state_names);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  auto read = record::read_alternative<decltype(Runner::value)>(tagged->fields(value), runner_alternatives,
                                                                tagged->index);
  if (!read) return std::unexpected(std::move(read.error()));
  return Runner{std::move(*read)};
}

// ---- the payloads ----

Json Call::to_json() const { return record::to_json(call_table, *this); }
// Each payload from here to `Started` is written and read through one table, so a new member needs
// a single row to join both directions. A struct member without a row would be lost when a record
// is written and read back.
Result<Call> Call::from_json(const Json& value) { return record::read(value, call_table); }
Json Step::to_json() const { return record::to_json(step_table, *this); }
Result<Step> Step::from_json(const Json& value) { return record::read(value, step_table); }
Json Output::to_json() const { return record::to_json(output_table, *this); }
Result<Output> Output::from_json(const Json& value) { return record::read(value, output_table); }
Json Switched::to_json() const { return record::to_json(switched_table, *this); }
Result<Switched> Switched::from_json(const Json& value) { return record::read(value, switched_table); }
Json Asked::to_json() const { return record::to_json(asked_table, *this); }
Result<Asked> Asked::from_json(const Json& value) { return record::read(value, asked_table); }
Json Progress::to_json() const { return record::to_json(progress_table, *this); }
Result<Progress> Progress::from_json(const Json& value) { return record::read(value, progress_table); }
Json Status::to_json() const { return record::to_json(status_table, *this); }
Result<Status> Status::from_json(const Json& value) { return record::read(value, status_table); }
Json FileChange::to_json() const { return record::to_json(file_change_table, *this); }
Result<FileChange> FileChange::from_json(const Json& value) { return record::read(value, file_change_table); }
Json IssueLink::to_json() const { return record::to_json(issue_link_table, *this); }
Result<IssueLink> IssueLink::from_json(const Json& value) { return record::read(value, issue_link_table); }
Json Finished::to_json() const { return record::to_json(finished_table, *this); }
Result<Finished> Finished::from_json(const Json& value) { return record::read(value, finished_table); }
Json Failure::to_json() const { return record::to_json(failure_table, *this); }
Result<Failure> Failure::from_json(const Json& value) { return record::read(value, failure_table); }
Json Stopped::to_json() const { return record::to_json(stopped_table, *this); }
Result<Stopped> Stopped::from_json(const Json& value) { return record::read(value, stopped_table); }
Json Started::to_json() const { return record::to_json(started_table, *this); }
Result<Started> Started::from_json(const Json& value) { return record::read(value, started_table); }

// ---- QuorbEvent ----

// Moving an event never throws, so vectors and maps of events move them.
static_assert(std::is_nothrow_move_constructible_v<QuorbEvent::Payload> &&
              std::is_nothrow_move_assignable_v<QuorbEvent::Payload>);

// The kind is kept beside the payload because the payload's type does not always determine it: a
// question and an approval both hold an `Asked`. The factories below pair each kind with its
// payload type, and `to_json` and the comparison rely on that pairing.
QuorbEvent::QuorbEvent(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
QuorbEvent::QuorbEvent(const QuorbEvent& other) = default;
// The promise not to throw rests on the assertion above. Standard vectors copy their elements when
// they grow if a move could throw, and an exception leaving this constructor would end the
// program.
QuorbEvent::QuorbEvent(QuorbEvent&& other) noexcept = default;
QuorbEvent& QuorbEvent::operator=(const QuorbEvent& other) = default;
QuorbEvent& QuorbEvent::operator=(QuorbEvent&& other) noexcept = default;
QuorbEvent::~QuorbEvent() = default;

// The factories take the payload by value, so a caller can move a large one in and it is moved
// again into the event without a copy.
QuorbEvent QuorbEvent::observation(Observation value) { return {Kind::Observation, std::move(value)}; }
QuorbEvent QuorbEvent::quorb_started(Started value) { return {Kind::QuorbStarted, std::move(value)}; }
QuorbEvent QuorbEvent::step(Step value) { return {Kind::Step, std::move(value)}; }
QuorbEvent QuorbEvent::output(Output value) { return {Kind::Output, std::move(value)}; }
QuorbEvent QuorbEvent::provider_switched(Switched value) { return {Kind::ProviderSwitched, std::move(value)}; }
QuorbEvent QuorbEvent::question(Asked value) { return {Kind::Question, std::move(value)}; }
// Differs from `question` only in the kind; the compiler cannot notice if the two are swapped.
QuorbEvent QuorbEvent::approval(Asked value) { return {Kind::Approval, std::move(value)}; }
QuorbEvent QuorbEvent::progress(Progress value) { return {Kind::Progress, std::move(value)}; }
QuorbEvent QuorbEvent::status(Status value) { return {Kind::Status, std::move(value)}; }
QuorbEvent QuorbEvent::result(Finished value) { return {Kind::Result, std::move(value)}; }
QuorbEvent QuorbEvent::failure(Failure value) { return {Kind::Failure, std::move(value)}; }
QuorbEvent QuorbEvent::stopped(Stopped value) { return {Kind::Stopped, std::move(value)}; }

Json QuorbEvent::to_json() const {
  Json out = Json::object();
  out["event"] = quorb_events::to_string(kind_);
  // An observation stays whole under one member, while the other payloads are spread into the
  // event object. `read_observation_payload` expects exactly this nesting.
  if (const auto* observed = std::get_if<Observation>(&payload_)) {
    out["observation"] = observed->to_json();
    return out;
  }
  Json members = std::visit([](const auto& payload) { return payload.to_json(); }, payload_);
  // Merges the payload's members beside the tag, so a stopped event becomes {"event": "stopped",
  // "turn": 7, "message": "x"}. The assignment replaces a member of the same name, so no payload
  // may have a member called "event": it would overwrite the tag. Moving is fine because `members`
  // is a local temporary.
  for (auto& [key, member] : members.get_ref<Json::object_t&>()) out[key] = std::move(member);
  return out;
}

std::string QuorbEvent::pretty() const { return platform::json::pretty(to_json()); }

namespace {

// The observation payload: the member "observation" of the event object, or the one
// element after the tag in the array form.
Result<Observation> read_observation_payload(const Json& fields, bool array_form) {
  // By now the tag has been removed, so ["observation", {...}] arrives with exactly one element.
  // None and more than one are both errors, with messages of their own; surplus elements are not
  // ignored.
  if (array_form) {
    const std::size_t n = fields.size();
    if (n == 0) {
      return std::unexpected(record::invalid_length(0, "struct variant QuorbEvent::Observation with 1 element"));
    }
    if (n > 1) return std::unexpected(record::invalid_length(n, "fewer elements in array"));
    return Observation::from_json(fields.front());
  }
  // Filled by the reader through the reference passed below, and returned only when the whole read
  // succeeded.
  Observation observation;
  auto r = record::read(fields, {"variant QuorbEvent::Observation", false},
                        {record::required("observation", observation, &Observation::from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return observation;
}

// Joins a payload reader to a factory: an error passes through unchanged, a value is moved into
// the event. `Record` is deduced from both arguments, so pairing `Started::from_json` with the
// factory for steps does not compile. Question and approval share a type and escape that check.
template <class Record>
Result<QuorbEvent> event_of(Result<Record> payload, QuorbEvent (*make)(Record)) {
  if (!payload) return std::unexpected(std::move(payload.error()));
  return make(std::move(*payload));
}

}  // namespace

// The tag is resolved first, and its kind then selects the one reader that sees the fields. An
// error from any stage is returned as it is, without a partial event.
Result<QuorbEvent> QuorbEvent::from_json(const Json& value) {
  auto tagged = read_tagged(value, "event", "internally tagged enum QuorbEvent", event_names);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // Refers into `tagged` or into `value`, depending on the form, so `tagged` has to stay in scope
  // through the switch.
  const Json& fields = tagged->fields(value);
  // The index is always a position in `event_names`, so the cast is sound as long as that list and
  // `Kind` agree in order and length. A new event needs a name there, a case here and a factory.
  switch (static_cast<Kind>(tagged->index)) {
    case Kind::Observation:
      // This reader needs to know the form, because an observation is a named member in an object
      // but a bare element in an array.
      return event_of(read_observation_payload(fields, value.is_array()), &QuorbEvent::observation);
    case Kind::QuorbStarted: return event_of(Started::from_json(fields), &QuorbEvent::quorb_started);
    case Kind::Step: return event_of(Step::from_json(fields), &QuorbEvent::step);
    case Kind::Output: return event_of(Output::from_json(fields), &QuorbEvent::output);
    case Kind::ProviderSwitched: return event_of(Switched::from_json(fields), &QuorbEvent::provider_switched);
    case Kind::Question: return event_of(Asked::from_json(fields), &QuorbEvent::question);
    case Kind::Approval: return event_of(Asked::from_json(fields), &QuorbEvent::approval);
    case Kind::Progress: return event_of(Progress::from_json(fields), &QuorbEvent::progress);
    case Kind::Status: return event_of(Status::from_json(fields), &QuorbEvent::status);
    case Kind::Result: return event_of(Finished::from_json(fields), &QuorbEvent::result);
    case Kind::Failure: return event_of(Failure::from_json(fields), &QuorbEvent::failure);
    case Kind::Stopped: return event_of(Stopped::from_json(fields), &QuorbEvent::stopped);
  }
  // Reached only when the index matches none of the cases above; it also gives the function a
  // result on every path.
  return std::unexpected(record::invalid_type(value, "internally tagged enum QuorbEvent"));
}

Result<QuorbEvent> QuorbEvent::parse(std::string_view text) {
  nostr::contracts::json::StrictOptions options;
  options.wide_integers = true;
  options.keep_duplicates = true;
  auto value = nostr::contracts::json::parse_strict_with(text, options);
  // A syntax error is turned into its message text here, so the caller gets the same error type
  // whether the text is not acceptable JSON or the JSON is not an event.
  if (!value) return std::unexpected(value.error().display());
  return from_json(*value);
}

bool operator==(const QuorbEvent& a, const QuorbEvent& b) {
  // Comparing the kinds keeps a question and an approval with equal contents apart. Comparing the
  // indexes ensures that `std::get` below finds the same alternative in `b`; otherwise it would
  // throw.
  if (a.kind_ != b.kind_ || a.payload_.index() != b.payload_.index()) return false;
  return std::visit(
      [&b](const auto& left) {
        using T = std::decay_t<decltype(left)>;
        const T& right = std::get<T>(b.payload_);
        if constexpr (std::is_same_v<T, Observation>) {
          // Observations are compared by their `compact()` forms, the other payloads by their own
          // equality operator.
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
  // JSON member names are strings, so turn 12 is written under "12". Decimal formatting adds no
  // leading zeros, which is the spelling that `turn_key` accepts on the way back.
  for (const auto& [turn, event] : ends) out[fmt::format("{}", turn)] = event.to_json();
  return out;
}

namespace {

// A member name that is a turn number: digits only, no leading zero, within 64 bits.
std::optional<std::uint64_t> turn_key(std::string_view name) {
  // "0" is a turn, but "" and "07" are not. Refusing leading zeros leaves each turn one spelling,
  // so "7" and "07" cannot both stand for turn 7.
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  return platform::text::ascii_digits(name);
}

}  // namespace

Result<Ends> ends_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(record::invalid_type(value, "a map"));
  Ends ends;
  // The first bad name or bad event refuses the whole map; the entries already read are discarded
  // with the local `ends`.
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    auto turn = turn_key(name);
    if (!turn) {
      // The message quotes the offending name and gives the accepted range, whose upper end is
      // 18446744073709551615.
      return std::unexpected(fmt::format("invalid turn number {}, expected a decimal integer from 0 to {}",
                                         platform::text::debug_quoted(name),
                                         std::numeric_limits<std::uint64_t>::max()));
    }
    auto event = QuorbEvent::from_json(member);
    if (!event) return std::unexpected(std::move(event.error()));
    // If a turn comes up again in the walk, the later event replaces the earlier one.
    ends.insert_or_assign(*turn, std::move(*event));
  }
  return ends;
}

}  // namespace velquarine_chat::quorb_events
