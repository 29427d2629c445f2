#include "platform/variant_members.h"
#include "route_contract/observation.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "route_contract/detail/reading.h"

namespace route_contract::observation {
namespace {

namespace record = platform::record;

constexpr std::string_view ending_names[] = {"completed", "interrupted", "failed"};
constexpr std::string_view request_kind_names[] = {"question", "approval"};
constexpr std::string_view channel_names[] = {"text", "reasoning"};
constexpr std::string_view channel_debug_names[] = {"Text", "Reasoning"};
constexpr std::string_view text_mode_names[] = {"delta", "snapshot"};
constexpr std::string_view plan_status_names[] = {"pending", "in_progress", "completed"};
constexpr std::string_view body_kind_names[] = {"started", "session",  "text",    "tool_started", "tool_result",
                                                "plan",    "request",  "artifact", "context",     "usage",
                                                "rate_limit", "policy", "ended",   "gap",         "unknown"};
// The kinds a reader knows: every name but the catch-all's.
constexpr std::size_t known_kinds = std::size(body_kind_names) - 1;

// The shape of a body kind's fields: in the array form they follow the kind.
constexpr record::Shape kind_shape(std::string_view name) { return {name, true, false, 1}; }

template <class Enum, std::size_t N>
auto enum_reader(const std::string_view (&names)[N]) {
  return [&names](const Json& v) { return detail::enumeration<Enum>(v, names); };
}

Result<Usage> read_usage(const Json& v) {
  Usage usage;
  auto r = record::read(v, {"Usage"},
                        {
                            record::defaulted("input", usage.input),
                            record::defaulted("output", usage.output),
                            record::defaulted("cache_read", usage.cache_read),
                            record::defaulted("cache_write", usage.cache_write),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return usage;
}

Result<PlanItem> read_plan_item(const Json& v) {
  PlanItem item;
  auto r = record::read(v, {"PlanItem"},
                        {
                            record::required("text", item.text),
                            record::required("status", item.status, enum_reader<PlanStatus>(plan_status_names)),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return item;
}

// Reads the fields of `kind` from a body object (its "kind" member is skipped as
// unknown) or from a body array after its first element.
template <class Case>
Result<Body> finish(Case value, Result<void> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return Body{std::move(value)};
}

Result<Body> read_body_fields(Body::Kind kind, const Json& v) {
  switch (kind) {
    case Body::Kind::Started: {
      Body::Started b;
      auto r = record::read(v, kind_shape("Started"),
                                    {record::required("provider", b.provider), record::required("model", b.model)});
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::Session: {
      Body::Session b;
      auto r = record::read(v, kind_shape("Session"),
                                    {record::optional("model", b.model), record::optional("version", b.version)});
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::Text: {
      Body::Text b;
      auto r = record::read(v, kind_shape("Text"),
                            {
                                record::required("channel", b.channel, enum_reader<Channel>(channel_names)),
                                record::required("mode", b.mode, enum_reader<TextMode>(text_mode_names)),
                                record::required("text", b.text),
                                record::required("complete", b.complete),
                                record::defaulted("truncated", b.truncated),
                            });
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::ToolStarted: {
      Body::ToolStarted b;
      auto r = record::read(v, kind_shape("ToolStarted"),
                            {record::required("name", b.name), record::required("input", b.input)});
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::ToolResult: {
      Body::ToolResult b;
      auto r = record::read(v, kind_shape("ToolResult"),
                            {
                                record::required("text", b.text),
                                record::required("failed", b.failed),
                                record::defaulted("truncated", b.truncated),
                            });
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::Plan: {
      Body::Plan b;
      auto r = record::read(v, kind_shape("Plan"), {record::required("items", b.items, [](const Json& items) {
                                                      return record::list<PlanItem>(items, read_plan_item);
                                                    })});
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::Request: {
      Body::Request b;
      auto r = record::read(v, kind_shape("Request"),
                            {
                                record::required("id", b.id),
                                record::required("request", b.request, enum_reader<RequestKind>(request_kind_names)),
                                record::required("text", b.text),
                                record::required("choices", b.choices),
                            });
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::Artifact: {
      Body::Artifact b;
      auto r = record::read(v, kind_shape("Artifact"),
                            {record::required("path", b.path), record::required("change", b.change)});
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::Context: {
      Body::Context b;
      auto r = record::read(v, kind_shape("Context"),
                                    {record::optional("used", b.used), record::optional("capacity", b.capacity)});
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::Usage: {
      Body::Usage b;
      auto r = record::read(v, kind_shape("Usage"), {record::required("usage", b.usage, read_usage)});
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::RateLimit: {
      Body::RateLimit b;
      auto r = record::read(v, kind_shape("RateLimit"),
                            {record::required("status", b.status), record::optional("resets_at", b.resets_at)});
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::Policy: {
      Body::Policy b;
      auto r = record::read(v, kind_shape("Policy"),
                            {record::required("tool", b.tool), record::required("decision", b.decision)});
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::Ended: {
      Body::Ended b;
      auto r = record::read(v, kind_shape("Ended"),
                            {
                                record::required("ending", b.ending, enum_reader<Ending>(ending_names)),
                                record::optional("message", b.message),
                            });
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::Gap: {
      Body::Gap b;
      auto r = record::read(v, kind_shape("Gap"), {record::optional("after", b.after)});
      return finish(std::move(b), std::move(r));
    }
    case Body::Kind::Unknown:
      break;
  }
  return Body{Body::Unknown{}};
}

Body::Kind kind_named(std::string_view name) {
  for (std::size_t i = 0; i < known_kinds; ++i) {
    if (body_kind_names[i] == name) return static_cast<Body::Kind>(i);
  }
  return Body::Kind::Unknown;
}

// ---- writing ----

Json usage_value(const Usage& usage) {
  Json out = Json::object();
  out["input"] = detail::count_or_null(usage.input);
  out["output"] = detail::count_or_null(usage.output);
  out["cache_read"] = detail::count_or_null(usage.cache_read);
  out["cache_write"] = detail::count_or_null(usage.cache_write);
  return out;
}

// Puts the members of one body case after "kind".
struct BodyMembers {
  Json& out;

  void operator()(const Body::Started& b) const {
    out["provider"] = b.provider;
    out["model"] = b.model;
  }
  void operator()(const Body::Session& b) const {
    out["model"] = detail::text_or_null(b.model);
    out["version"] = detail::text_or_null(b.version);
  }
  void operator()(const Body::Text& b) const {
    out["channel"] = to_string(b.channel);
    out["mode"] = to_string(b.mode);
    out["text"] = b.text;
    out["complete"] = b.complete;
    out["truncated"] = b.truncated;
  }
  void operator()(const Body::ToolStarted& b) const {
    out["name"] = b.name;
    out["input"] = b.input;
  }
  void operator()(const Body::ToolResult& b) const {
    out["text"] = b.text;
    out["failed"] = b.failed;
    out["truncated"] = b.truncated;
  }
  void operator()(const Body::Plan& b) const {
    Json items = Json::array();
    for (const auto& item : b.items) {
      Json entry = Json::object();
      entry["text"] = item.text;
      entry["status"] = to_string(item.status);
      items.push_back(std::move(entry));
    }
    out["items"] = std::move(items);
  }
  void operator()(const Body::Request& b) const {
    out["id"] = b.id;
    out["request"] = to_string(b.request);
    out["text"] = b.text;
    out["choices"] = Json::array();
    for (const auto& choice : b.choices) out["choices"].push_back(choice);
  }
  void operator()(const Body::Artifact& b) const {
    out["path"] = b.path;
    out["change"] = b.change;
  }
  void operator()(const Body::Context& b) const {
    out["used"] = detail::count_or_null(b.used);
    out["capacity"] = detail::count_or_null(b.capacity);
  }
  void operator()(const Body::Usage& b) const { out["usage"] = usage_value(b.usage); }
  void operator()(const Body::RateLimit& b) const {
    out["status"] = b.status;
    out["resets_at"] = detail::count_or_null(b.resets_at);
  }
  void operator()(const Body::Policy& b) const {
    out["tool"] = b.tool;
    out["decision"] = b.decision;
  }
  void operator()(const Body::Ended& b) const {
    out["ending"] = to_string(b.ending);
    out["message"] = detail::text_or_null(b.message);
  }
  void operator()(const Body::Gap& b) const { out["after"] = detail::count_or_null(b.after); }
  void operator()(const Body::Unknown&) const {}
};

// ---- compact text, written straight from the records ----
// The same bytes as platform::json::compact(to_json()), without building the
// value tree: the task host and the chat side write observations by the thousand.

void put_text(std::string& out, std::string_view text) { platform::json::append_string(out, text); }

void put_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    put_text(out, *text);
  } else {
    out += "null";
  }
}

void put_optional_count(std::string& out, const std::optional<std::uint64_t>& count) {
  if (count) {
    detail::append_count(out, *count);
  } else {
    out += "null";
  }
}

// Writes the members of one body case after "kind", each starting with its comma.
struct CompactBodyMembers {
  std::string& out;

  void operator()(const Body::Started& b) const {
    out += ",\"provider\":";
    put_text(out, b.provider);
    out += ",\"model\":";
    put_text(out, b.model);
  }
  void operator()(const Body::Session& b) const {
    out += ",\"model\":";
    put_optional_text(out, b.model);
    out += ",\"version\":";
    put_optional_text(out, b.version);
  }
  void operator()(const Body::Text& b) const {
    out += ",\"channel\":";
    put_text(out, to_string(b.channel));
    out += ",\"mode\":";
    put_text(out, to_string(b.mode));
    out += ",\"text\":";
    put_text(out, b.text);
    out += ",\"complete\":";
    detail::append_flag(out, b.complete);
    out += ",\"truncated\":";
    detail::append_flag(out, b.truncated);
  }
  void operator()(const Body::ToolStarted& b) const {
    out += ",\"name\":";
    put_text(out, b.name);
    out += ",\"input\":";
    put_text(out, b.input);
  }
  void operator()(const Body::ToolResult& b) const {
    out += ",\"text\":";
    put_text(out, b.text);
    out += ",\"failed\":";
    detail::append_flag(out, b.failed);
    out += ",\"truncated\":";
    detail::append_flag(out, b.truncated);
  }
  void operator()(const Body::Plan& b) const {
    out += ",\"items\":[";
    for (std::size_t i = 0; i < b.items.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"text\":";
      put_text(out, b.items[i].text);
      out += ",\"status\":";
      put_text(out, to_string(b.items[i].status));
      out += '}';
    }
    out += ']';
  }
  void operator()(const Body::Request& b) const {
    out += ",\"id\":";
    put_text(out, b.id);
    out += ",\"request\":";
    put_text(out, to_string(b.request));
    out += ",\"text\":";
    put_text(out, b.text);
    out += ",\"choices\":[";
    for (std::size_t i = 0; i < b.choices.size(); ++i) {
      if (i > 0) out += ',';
      put_text(out, b.choices[i]);
    }
    out += ']';
  }
  void operator()(const Body::Artifact& b) const {
    out += ",\"path\":";
    put_text(out, b.path);
    out += ",\"change\":";
    put_text(out, b.change);
  }
  void operator()(const Body::Context& b) const {
    out += ",\"used\":";
    put_optional_count(out, b.used);
    out += ",\"capacity\":";
    put_optional_count(out, b.capacity);
  }
  void operator()(const Body::Usage& b) const {
    out += ",\"usage\":{\"input\":";
    put_optional_count(out, b.usage.input);
    out += ",\"output\":";
    put_optional_count(out, b.usage.output);
    out += ",\"cache_read\":";
    put_optional_count(out, b.usage.cache_read);
    out += ",\"cache_write\":";
    put_optional_count(out, b.usage.cache_write);
    out += '}';
  }
  void operator()(const Body::RateLimit& b) const {
    out += ",\"status\":";
    put_text(out, b.status);
    out += ",\"resets_at\":";
    put_optional_count(out, b.resets_at);
  }
  void operator()(const Body::Policy& b) const {
    out += ",\"tool\":";
    put_text(out, b.tool);
    out += ",\"decision\":";
    put_text(out, b.decision);
  }
  void operator()(const Body::Ended& b) const {
    out += ",\"ending\":";
    put_text(out, to_string(b.ending));
    out += ",\"message\":";
    put_optional_text(out, b.message);
  }
  void operator()(const Body::Gap& b) const {
    out += ",\"after\":";
    put_optional_count(out, b.after);
  }
  void operator()(const Body::Unknown&) const {}
};

void put_compact_scope(std::string& out, const Scope& s) {
  out += "{\"host\":";
  put_text(out, s.host);
  out += ",\"task\":";
  put_text(out, s.task);
  out += ",\"turn\":";
  detail::append_count(out, s.turn);
  out += ",\"generation\":";
  detail::append_count(out, s.generation);
  out += '}';
}

}  // namespace

std::string bounded(std::string_view text) { return std::string(platform::text::prefix_within(text, text_bound)); }

std::string_view to_string(Ending ending) { return ending_names[static_cast<std::size_t>(ending)]; }
std::string_view to_string(RequestKind kind) { return request_kind_names[static_cast<std::size_t>(kind)]; }
std::string_view to_string(Channel channel) { return channel_names[static_cast<std::size_t>(channel)]; }
std::string_view to_string(TextMode mode) { return text_mode_names[static_cast<std::size_t>(mode)]; }
std::string_view to_string(PlanStatus status) { return plan_status_names[static_cast<std::size_t>(status)]; }
std::string_view debug_name(Channel channel) { return channel_debug_names[static_cast<std::size_t>(channel)]; }
std::string_view to_string(Body::Kind kind) { return body_kind_names[static_cast<std::size_t>(kind)]; }

// ---- Scope ----

Json Scope::to_json() const {
  Json out = Json::object();
  out["host"] = host;
  out["task"] = task;
  out["turn"] = turn;
  out["generation"] = generation;
  return out;
}

std::string Scope::compact() const {
  std::string out;
  put_compact_scope(out, *this);
  return out;
}
std::string Scope::pretty() const { return platform::json::pretty(to_json()); }

Result<Scope> Scope::from_json(const Json& value) {
  Scope scope;
  auto r = record::read(value, {"Scope"},
                        {
                            record::required("host", scope.host),
                            record::required("task", scope.task),
                            record::required("turn", scope.turn),
                            record::required("generation", scope.generation),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return scope;
}

Result<Scope> Scope::parse(std::string_view text) { return detail::parse_as<Scope>(text); }

// ---- Body ----

Json Body::to_json() const {
  Json out = Json::object();
  out["kind"] = to_string(kind());
  std::visit(BodyMembers{out}, value);
  return out;
}

std::string Body::pretty() const { return platform::json::pretty(to_json()); }

Result<Body> Body::from_json(const Json& value) {
  if (value.is_object()) {
    auto tag = record::tag(value, "kind", "Body");
    if (!tag) return std::unexpected(std::move(tag.error()));
    auto name = detail::tag_text(**tag);
    if (!name) return std::unexpected(std::move(name.error()));
    return read_body_fields(kind_named(*name), value);
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(record::invalid_length(0, "a kind and its members"));
    auto name = detail::tag_text(value.front());
    if (!name) return std::unexpected(std::move(name.error()));
    const Body::Kind kind = kind_named(*name);
    if (kind == Body::Kind::Unknown && value.size() > 1) {
      return std::unexpected(record::invalid_length(value.size(), "fewer elements in array"));
    }
    return read_body_fields(kind, value);
  }
  return std::unexpected(record::invalid_type(value, "internally tagged enum Body"));
}

// ---- Observation ----

Json Observation::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["scope"] = scope.to_json();
  out["seq"] = seq;
  if (native_session) out["native_session"] = *native_session;
  if (item) out["item"] = *item;
  if (child) out["child"] = *child;
  out["body"] = body.to_json();
  return out;
}

std::string Observation::compact() const {
  std::string out;
  write_compact(out);
  return out;
}

void Observation::write_compact(std::string& out) const {
  out += "{\"schema\":";
  put_text(out, schema);
  out += ",\"scope\":";
  put_compact_scope(out, scope);
  out += ",\"seq\":";
  detail::append_count(out, seq);
  if (native_session) {
    out += ",\"native_session\":";
    put_text(out, *native_session);
  }
  if (item) {
    out += ",\"item\":";
    put_text(out, *item);
  }
  if (child) {
    out += ",\"child\":";
    put_text(out, *child);
  }
  out += ",\"body\":{\"kind\":";
  put_text(out, to_string(body.kind()));
  std::visit(CompactBodyMembers{out}, body.value);
  out += "}}";
}

std::string Observation::pretty() const { return platform::json::pretty(to_json()); }

Result<Observation> Observation::from_json(const Json& value) {
  Observation o;
  auto r = record::read(value, {"Observation"},
                        {
                            record::required("schema", o.schema),
                            record::required("scope", o.scope, Scope::from_json),
                            record::required("seq", o.seq),
                            record::optional("native_session", o.native_session),
                            record::optional("item", o.item),
                            record::optional("child", o.child),
                            record::required("body", o.body, Body::from_json),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return o;
}

Result<Observation> Observation::parse(std::string_view text) { return detail::parse_as<Observation>(text); }

}  // namespace route_contract::observation

// The body union's copies, moves and destruction, compiled here once.
template class platform::Variant<route_contract::observation::Body::Started, route_contract::observation::Body::Session,
    route_contract::observation::Body::Text, route_contract::observation::Body::ToolStarted,
    route_contract::observation::Body::ToolResult, route_contract::observation::Body::Plan,
    route_contract::observation::Body::Request, route_contract::observation::Body::Artifact,
    route_contract::observation::Body::Context, route_contract::observation::Body::Usage,
    route_contract::observation::Body::RateLimit, route_contract::observation::Body::Policy,
    route_contract::observation::Body::Ended, route_contract::observation::Body::Gap,
    route_contract::observation::Body::Unknown>;
