/*
 * Reads and writes observations, their scope and their tagged bodies as JSON, driven by constant
 * member tables. Text passes the strict parser and then `from_json`, where the observation table
 * hands "body" to `BodyCodec` and `Body::from_json` picks a member table by the kind's name.
 * Writing uses the same tables along two routes: `to_json` builds a tree, while `compact` and
 * `write_compact` go straight to text. Enumerations, name arrays and the list of body tables are
 * tied together by position alone, so a new kind has to take the same place in all of them.
 */
#include "route_contract/observation.h"
#include "platform/variant_members.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "platform/json_text.h"
#include "platform/record_table.h"
#include "platform/text.h"
#include "route_contract/detail/reading.h"
#include "route_contract/detail/tables.h"

namespace route_contract::detail {
namespace {
constexpr platform::record::Member scope_table_members[] = {
    platform::record::required<&observation::Scope::host>("host"),
    platform::record::required<&observation::Scope::task>("task"),
    platform::record::required<&observation::Scope::turn>("turn"),
    platform::record::required<&observation::Scope::generation>("generation"),
};
}  // namespace
// A namespace-scope constant has internal linkage by default; `extern` gives this one external
// linkage, and the initialiser still makes it the definition that other sources link to.
extern const platform::record::Table<observation::Scope> scope_table{{"Scope"}, scope_table_members};
}  // namespace route_contract::detail

namespace route_contract::observation {
namespace {

namespace record = platform::record;

// The arrays from here to `body_kind_names` are indexed by the enumerator's value in the
// `to_string` functions. Their order must follow the enumerations: swapping two names here would
// still compile but change what is written.
constexpr std::string_view ending_names[] = {"completed", "interrupted", "failed"};
constexpr std::string_view request_kind_names[] = {"question", "approval"};
constexpr std::string_view channel_names[] = {"text", "reasoning"};
// Returned by `debug_name` alone; the reading of a channel uses `channel_names`, so "Text" is not
// accepted there.
constexpr std::string_view channel_debug_names[] = {"Text", "Reasoning"};
constexpr std::string_view text_mode_names[] = {"delta", "snapshot"};
constexpr std::string_view plan_status_names[] = {"pending", "in_progress", "completed"};
// "unknown" must stay last, since `known_kinds` is the array's size less one: 15 names give 14
// known kinds, positions 0 to 13.
constexpr std::string_view body_kind_names[] = {"started",    "session", "text",     "tool_started", "tool_result",
                                                "plan",       "request", "artifact", "context",      "usage",
                                                "rate_limit", "policy",  "ended",    "gap",          "unknown"};
// The kinds a reader knows: every name but the catch-all's.
constexpr std::size_t known_kinds = std::size(body_kind_names) - 1;

// The shape of a body kind's fields: in the array form they follow the kind.
constexpr record::Shape kind_shape(std::string_view name) { return {name, true, false, 1}; }

// These readers bind an enumeration to its name array, so that a member table can take them as
// template arguments.
constexpr auto read_ending = &record::named<Ending, ending_names>;
constexpr auto read_request_kind = &record::named<RequestKind, request_kind_names>;
constexpr auto read_channel = &record::named<Channel, channel_names>;
constexpr auto read_text_mode = &record::named<TextMode, text_mode_names>;
constexpr auto read_plan_status = &record::named<PlanStatus, plan_status_names>;

// The table of the counters themselves. `Body::Usage` is a different type that wraps them as a
// single member.
constexpr record::Member usage_members[] = {
    record::defaulted<&Usage::input>("input").always(),
    record::defaulted<&Usage::output>("output").always(),
    record::defaulted<&Usage::cache_read>("cache_read").always(),
    record::defaulted<&Usage::cache_write>("cache_write").always(),
};
constexpr record::Table<Usage> usage_table{{"Usage"}, usage_members};

constexpr record::Member plan_item_members[] = {
    record::required<&PlanItem::text>("text"),
    record::required<&PlanItem::status, read_plan_status>("status"),
};
constexpr record::Table<PlanItem> plan_item_table{{"PlanItem"}, plan_item_members};

// The members of each body kind, after "kind"; a body writes an absent optional
// member as null.
constexpr record::Member started_members[] = {
    record::required<&Body::Started::provider>("provider"),
    record::required<&Body::Started::model>("model"),
};
constexpr record::Member session_members[] = {
    record::optional<&Body::Session::model>("model").always(),
    record::optional<&Body::Session::version>("version").always(),
};
constexpr record::Member text_members[] = {
    record::required<&Body::Text::channel, read_channel>("channel"),
    record::required<&Body::Text::mode, read_text_mode>("mode"),
    record::required<&Body::Text::text>("text"),
    record::required<&Body::Text::complete>("complete"),
    record::defaulted<&Body::Text::truncated>("truncated"),
};
constexpr record::Member tool_started_members[] = {
    record::required<&Body::ToolStarted::name>("name"),
    record::required<&Body::ToolStarted::input>("input"),
};
constexpr record::Member tool_result_members[] = {
    record::required<&Body::ToolResult::text>("text"),
    record::required<&Body::ToolResult::failed>("failed"),
    record::defaulted<&Body::ToolResult::truncated>("truncated"),
};
constexpr record::Member plan_members[] = {
    record::required<&Body::Plan::items, record::Nested<plan_item_table>{}>("items"),
};
// The request's own kind goes under "request", because "kind" already holds the body's tag in the
// same object: {"kind":"request","request":"approval"} plus the other members.
constexpr record::Member request_members[] = {
    record::required<&Body::Request::id>("id"),
    record::required<&Body::Request::request, read_request_kind>("request"),
    record::required<&Body::Request::text>("text"),
    record::required<&Body::Request::choices>("choices"),
};
constexpr record::Member artifact_members[] = {
    record::required<&Body::Artifact::path>("path"),
    record::required<&Body::Artifact::change>("change"),
};
constexpr record::Member context_members[] = {
    record::optional<&Body::Context::used>("used").always(),
    record::optional<&Body::Context::capacity>("capacity").always(),
};
// The counters therefore sit one level down, below a second "usage" key:
// {"kind":"usage","usage":{"input":7}} with the other counters beside "input".
constexpr record::Member usage_body_members[] = {
    record::required<&Body::Usage::usage, record::Nested<usage_table>{}>("usage"),
};
constexpr record::Member rate_limit_members[] = {
    record::required<&Body::RateLimit::status>("status"),
    record::optional<&Body::RateLimit::resets_at>("resets_at").always(),
};
constexpr record::Member policy_members[] = {
    record::required<&Body::Policy::tool>("tool"),
    record::required<&Body::Policy::decision>("decision"),
};
constexpr record::Member ended_members[] = {
    record::required<&Body::Ended::ending, read_ending>("ending"),
    record::optional<&Body::Ended::message>("message").always(),
};
constexpr record::Member gap_members[] = {
    record::optional<&Body::Gap::after>("after").always(),
};

// A kind the reader does not know has no members: its object's other members are
// read past, and its array is the kind alone.
constexpr record::Table<Body::Started> started_table{kind_shape("Started"), started_members};
constexpr record::Table<Body::Session> session_table{kind_shape("Session"), session_members};
constexpr record::Table<Body::Text> text_table{kind_shape("Text"), text_members};
constexpr record::Table<Body::ToolStarted> tool_started_table{kind_shape("ToolStarted"), tool_started_members};
constexpr record::Table<Body::ToolResult> tool_result_table{kind_shape("ToolResult"), tool_result_members};
constexpr record::Table<Body::Plan> plan_table{kind_shape("Plan"), plan_members};
constexpr record::Table<Body::Request> request_table{kind_shape("Request"), request_members};
constexpr record::Table<Body::Artifact> artifact_table{kind_shape("Artifact"), artifact_members};
constexpr record::Table<Body::Context> context_table{kind_shape("Context"), context_members};
constexpr record::Table<Body::Usage> usage_body_table{kind_shape("Usage"), usage_body_members};
constexpr record::Table<Body::RateLimit> rate_limit_table{kind_shape("RateLimit"), rate_limit_members};
constexpr record::Table<Body::Policy> policy_table{kind_shape("Policy"), policy_members};
constexpr record::Table<Body::Ended> ended_table{kind_shape("Ended"), ended_members};
constexpr record::Table<Body::Gap> gap_table{kind_shape("Gap"), gap_members};
// With no members in the table, neither the original name nor the fields of an unfamiliar kind are
// kept. A body read from {"kind":"later","x":1} is written back as {"kind":"unknown"}.
constexpr record::Table<Body::Unknown> unknown_table{kind_shape("Unknown"), {}};
// `read_body_fields` uses the kind's number as an index into this list, so the order must match
// `body_kind_names` and the alternatives of `Body::Value`. For example, "rate_limit" is at
// position 10, and so is `rate_limit_table`.
constexpr auto body_alternatives = record::alternatives<Body::Value>(
    started_table, session_table, text_table, tool_started_table, tool_result_table, plan_table, request_table,
    artifact_table, context_table, usage_body_table, rate_limit_table, policy_table, ended_table, gap_table,
    unknown_table);

// The comparison is exact, so "gap" gives position 13 while "Gap" falls through to `Unknown`. An
// unfamiliar name is no error, which lets a reader accept an observation whose body kind it has
// never heard of.
Body::Kind kind_named(std::string_view name) {
  for (std::size_t i = 0; i < known_kinds; ++i) {
    if (body_kind_names[i] == name) return static_cast<Body::Kind>(i);
  }
  return Body::Kind::Unknown;
}

// Takes the whole value for both forms, tag included. In an array the shape's offset of 1 steps
// over the tag: in ["started","p","m"], "p" becomes the provider and "m" the model.
Result<Body> read_body_fields(Body::Kind kind, const Json& v) {
  auto value = record::read_alternative<Body::Value>(v, body_alternatives, static_cast<std::size_t>(kind));
  if (!value) return std::unexpected(std::move(value.error()));
  return Body{std::move(*value)};
}

// The body as a member of the envelope: written straight to text, "kind" first.
struct BodyCodec {
  using value_type = Body;
  // `out` is assigned after the body has been read in full, so a refused body leaves it as it was.
  static Result<void> read(const Json& v, Body& out) {
    auto body = Body::from_json(v);
    if (!body) return std::unexpected(std::move(body.error()));
    out = std::move(*body);
    return {};
  }
  static void write(const Body& body, Json& slot) { record::put_json(slot, body.to_json()); }
  // Must yield the same members as `Body::to_json`, because an observation can be written by
  // either route. Both take the tag from `to_string(kind())` and the rest from
  // `body_alternatives`; a change to one needs the same change in the other.
  static void text(const Body& body, std::string& out, const record::Form& form) {
    record::write_alternative_text(out, body_alternatives, body.value, {"kind", to_string(body.kind())}, form);
  }
};

// The optional members here lack the `always()` that those of the bodies carry, so an absent
// "child" leaves its key out instead of being written as null.
constexpr record::Member observation_members[] = {
    record::required<&Observation::schema>("schema"),
    record::required<&Observation::scope, record::Nested<detail::scope_table>{}>("scope"),
    record::required<&Observation::seq>("seq"),
    record::optional<&Observation::native_session>("native_session"),
    record::optional<&Observation::item>("item"),
    record::optional<&Observation::child>("child"),
    record::required<&Observation::body, BodyCodec{}>("body"),
};
constexpr record::Table<Observation> observation_table{{"Observation"}, observation_members};

}  // namespace

// Returns an owned copy that may outlive `text`. Nothing in the result tells that something was
// cut, so a caller that has to record truncation must compare the sizes itself.
std::string bounded(std::string_view text) { return std::string(platform::text::prefix_within(text, text_bound)); }

// Here and in the functions below, the argument must be a declared enumerator, as it is used as an
// index without a range check. The returned views point at constant text and stay valid for the
// whole run.
std::string_view to_string(Ending ending) { return ending_names[static_cast<std::size_t>(ending)]; }
std::string_view to_string(RequestKind kind) { return request_kind_names[static_cast<std::size_t>(kind)]; }
std::string_view to_string(Channel channel) { return channel_names[static_cast<std::size_t>(channel)]; }
std::string_view to_string(TextMode mode) { return text_mode_names[static_cast<std::size_t>(mode)]; }
std::string_view to_string(PlanStatus status) { return plan_status_names[static_cast<std::size_t>(status)]; }
std::string_view debug_name(Channel channel) { return channel_debug_names[static_cast<std::size_t>(channel)]; }
std::string_view to_string(Body::Kind kind) { return body_kind_names[static_cast<std::size_t>(kind)]; }

// ---- Scope ----

Json Scope::to_json() const { return record::to_json(detail::scope_table, *this); }

// Skips the tree that `to_json` would build; `pretty` needs that tree because its formatter works
// on a JSON value.
std::string Scope::compact() const {
  std::string out;
  record::write_text(out, detail::scope_table, *this);
  return out;
}
std::string Scope::pretty() const { return platform::json::pretty(to_json()); }

Result<Scope> Scope::from_json(const Json& value) { return record::read(value, detail::scope_table); }

// Two sorts of message can come back: the strict reader's for malformed text, and the record
// reader's for JSON that does not fit the table.
Result<Scope> Scope::parse(std::string_view text) { return detail::parse_as<Scope>(text); }

// ---- Body ----

Json Body::to_json() const {
  Json out = Json::object();
  // `Json` keeps insertion order, so setting the tag before the alternative's members makes "kind"
  // the first key.
  out["kind"] = to_string(kind());
  record::put_alternative(body_alternatives, value, out);
  return out;
}

std::string Body::pretty() const { return platform::json::pretty(to_json()); }

// Accepts an object with a "kind" member or an array that starts with the kind. The tag must be a
// string in both: {"kind":5} is refused, whereas {"kind":"later"} reads as `Unknown`.
Result<Body> Body::from_json(const Json& value) {
  if (value.is_object()) {
    auto tag = record::tag(value, "kind", "Body");
    if (!tag) return std::unexpected(std::move(tag.error()));
    auto name = detail::tag_text(**tag);
    if (!name) return std::unexpected(std::move(name.error()));
    return read_body_fields(kind_named(*name), value);
  }
  if (value.is_array()) {
    // Has to come before `front()`, which is undefined on an empty array.
    if (value.empty()) return std::unexpected(record::invalid_length(0, "a kind and its members"));
    auto name = detail::tag_text(value.front());
    if (!name) return std::unexpected(std::move(name.error()));
    return read_body_fields(kind_named(*name), value);
  }
  // Null, numbers, booleans and bare strings end here, so "gap" on its own is not a short form of
  // a body without fields.
  return std::unexpected(record::invalid_type(value, "internally tagged enum Body"));
}

// ---- Observation ----

Json Observation::to_json() const { return record::to_json(observation_table, *this); }

std::string Observation::compact() const {
  std::string out;
  write_compact(out);
  return out;
}

// Straight from the record, without building the value tree: the task host and
// the chat side write observations by the thousand.
void Observation::write_compact(std::string& out) const { record::write_text(out, observation_table, *this); }

std::string Observation::pretty() const { return platform::json::pretty(to_json()); }

Result<Observation> Observation::from_json(const Json& value) { return record::read(value, observation_table); }

// Uses the default `record_ceiling`, which bounds the text of the whole observation, body
// included.
Result<Observation> Observation::parse(std::string_view text) { return detail::parse_as<Observation>(text); }

}  // namespace route_contract::observation

// The body union's copies, moves and destruction, compiled here once.
template class platform::Variant<
    route_contract::observation::Body::Started, route_contract::observation::Body::Session,
    route_contract::observation::Body::Text, route_contract::observation::Body::ToolStarted,
    route_contract::observation::Body::ToolResult, route_contract::observation::Body::Plan,
    route_contract::observation::Body::Request, route_contract::observation::Body::Artifact,
    route_contract::observation::Body::Context, route_contract::observation::Body::Usage,
    route_contract::observation::Body::RateLimit, route_contract::observation::Body::Policy,
    route_contract::observation::Body::Ended, route_contract::observation::Body::Gap,
    route_contract::observation::Body::Unknown>;
