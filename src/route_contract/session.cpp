#include "route_contract/session.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "platform/json_text.h"
#include "platform/record.h"
#include "route_contract/detail/reading.h"
#include "route_contract/session/control.h"

namespace route_contract::session {
namespace {

namespace record = platform::record;

constexpr std::string_view hook_support_names[] = {"native", "command", "emulated", "unsupported"};

constexpr std::size_t provider_bytes = 128;
constexpr std::size_t model_bytes = 256;
constexpr std::size_t effort_bytes = 64;

HookSupport hook_support_named(std::string_view name) {
  for (std::size_t i = 0; i + 1 < std::size(hook_support_names); ++i) {
    if (hook_support_names[i] == name) return static_cast<HookSupport>(i);
  }
  return HookSupport::Unsupported;
}

// A hook value: any string (unknown ones as unsupported), or a one-member object
// naming it with null; read from a JSON value, an empty object also stands for
// that null.
Result<HookSupport> read_hook_support(const Json& v, bool from_text) {
  if (v.is_string()) return hook_support_named(v.get_ref<const Json::string_t&>());
  if (v.is_object() && v.size() == 1) {
    const Json& inner = v.begin().value();
    if (inner.is_null() || (!from_text && inner.is_object() && inner.empty())) {
      return hook_support_named(v.begin().key());
    }
  }
  return std::unexpected(record::invalid_type(v, "enum HookSupport"));
}

// Hook event names to support; a name given twice keeps its last value.
Result<std::map<std::string, HookSupport>> read_hooks(const Json& v, bool from_text) {
  if (auto map = record::map(v); !map) return std::unexpected(std::move(map.error()));
  std::map<std::string, HookSupport> hooks;
  for (const auto& [name, value] : v.get_ref<const Json::object_t&>()) {
    auto support = read_hook_support(value, from_text);
    if (!support) return std::unexpected(std::move(support.error()));
    hooks.insert_or_assign(name, *support);
  }
  return hooks;
}

Result<Backend> read_backend(const Json& v, bool from_text) {
  Backend b;
  auto r = record::read(v, {"Backend"},
                        {
                            record::defaulted("selection", b.selection, Selection::from_json),
                            record::defaulted("adapter", b.adapter),
                            record::defaulted("version", b.version),
                            record::defaulted("native", b.native, NativeSupport::from_json),
                            record::defaulted("hooks", b.hooks, [from_text](const Json& h) { return read_hooks(h, from_text); }),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return b;
}

Result<Descriptor> read_descriptor(const Json& v, bool from_text) {
  Descriptor d;
  auto backend = [from_text](const Json& b) { return read_backend(b, from_text); };
  auto r = record::read(
      v, {"Descriptor"},
      {
          record::defaulted("schema", d.schema),
          record::defaulted("task", d.task),
          record::defaulted("turn", d.turn),
          record::defaulted("owner", d.owner),
          record::defaulted("checkout", d.checkout),
          record::defaulted("requested", d.requested,
                            [](const Json& s) -> Result<std::optional<Selection>> {
                              if (s.is_null()) return std::nullopt;
                              auto selection = Selection::from_json(s);
                              if (!selection) return std::unexpected(std::move(selection.error()));
                              return std::optional<Selection>(std::move(*selection));
                            }),
          record::defaulted("resolved", d.resolved, backend),
          record::defaulted("native_session", d.native_session),
          record::defaulted("start", d.start,
                            [](const Json& m) -> Result<std::optional<control::Mode>> {
                              if (m.is_null()) return std::nullopt;
                              auto mode = control::mode_from_json(m);
                              if (!mode) return std::unexpected(std::move(mode.error()));
                              return std::optional<control::Mode>(*mode);
                            }),
          record::defaulted("controls", d.controls, Controls::from_json),
          record::defaulted("alternatives", d.alternatives,
                            [backend](const Json& list) { return record::list<Backend>(list, backend); }),
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return d;
}

}  // namespace

std::string_view to_string(HookSupport support) { return hook_support_names[static_cast<std::size_t>(support)]; }

// ---- Selection ----

bool Selection::valid() const {
  return detail::fits(provider, provider_bytes) && detail::fits(model, model_bytes) &&
         (!effort || detail::fits(*effort, effort_bytes));
}

Json Selection::to_json() const {
  Json out = Json::object();
  out["provider"] = provider;
  out["model"] = model;
  out["effort"] = detail::text_or_null(effort);
  return out;
}

std::string Selection::compact() const { return platform::json::compact(to_json()); }

Result<Selection> Selection::from_json(const Json& value) {
  Selection s;
  auto r = record::read(value, {"Selection"},
                        {
                            record::defaulted("provider", s.provider),
                            record::defaulted("model", s.model),
                            record::defaulted("effort", s.effort),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

Result<Selection> Selection::parse(std::string_view text) { return detail::parse_as<Selection>(text); }

// ---- NativeSupport, Controls ----

Json NativeSupport::to_json() const {
  Json out = Json::object();
  out["start"] = start;
  out["observe"] = observe;
  out["stop"] = stop;
  out["resume"] = resume;
  out["steer"] = steer;
  out["fork"] = fork;
  out["images"] = images;
  out["questions"] = questions;
  out["approvals"] = approvals;
  out["plans"] = plans;
  out["children"] = children;
  out["context_usage"] = context_usage;
  return out;
}

Result<NativeSupport> NativeSupport::from_json(const Json& value) {
  NativeSupport n;
  auto r = record::read(value, {"NativeSupport"},
                        {
                            record::defaulted("start", n.start),
                            record::defaulted("observe", n.observe),
                            record::defaulted("stop", n.stop),
                            record::defaulted("resume", n.resume),
                            record::defaulted("steer", n.steer),
                            record::defaulted("fork", n.fork),
                            record::defaulted("images", n.images),
                            record::defaulted("questions", n.questions),
                            record::defaulted("approvals", n.approvals),
                            record::defaulted("plans", n.plans),
                            record::defaulted("children", n.children),
                            record::defaulted("context_usage", n.context_usage),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return n;
}

Json Controls::to_json() const {
  Json out = Json::object();
  out["stop"] = stop;
  out["continue_task"] = continue_task;
  out["queue"] = queue;
  out["stop_and_send"] = stop_and_send;
  out["answer"] = answer;
  return out;
}

Result<Controls> Controls::from_json(const Json& value) {
  Controls c;
  auto r = record::read(value, {"Controls"},
                        {
                            record::defaulted("stop", c.stop),
                            record::defaulted("continue_task", c.continue_task),
                            record::defaulted("queue", c.queue),
                            record::defaulted("stop_and_send", c.stop_and_send),
                            record::defaulted("answer", c.answer),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

// ---- Backend ----

Json Backend::to_json() const {
  Json out = Json::object();
  out["selection"] = selection.to_json();
  out["adapter"] = adapter;
  out["version"] = detail::text_or_null(version);
  out["native"] = native.to_json();
  Json hook_values = Json::object();
  for (const auto& [name, support] : hooks) hook_values[name] = to_string(support);
  out["hooks"] = std::move(hook_values);
  return out;
}

Result<Backend> Backend::from_json(const Json& value) { return read_backend(value, false); }

Result<Backend> Backend::parse(std::string_view text) {
  auto value = detail::read_text(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_backend(*value, true);
}

// ---- Descriptor ----

Json Descriptor::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["task"] = task;
  out["turn"] = turn;
  out["owner"] = owner;
  out["checkout"] = checkout;
  out["requested"] = requested ? requested->to_json() : Json(nullptr);
  out["resolved"] = resolved.to_json();
  out["native_session"] = detail::text_or_null(native_session);
  if (start) out["start"] = control::to_json(*start);
  out["controls"] = controls.to_json();
  Json list = Json::array();
  for (const auto& backend : alternatives) list.push_back(backend.to_json());
  out["alternatives"] = std::move(list);
  return out;
}

std::string Descriptor::pretty() const { return platform::json::pretty(to_json()); }

Result<Descriptor> Descriptor::from_json(const Json& value) { return read_descriptor(value, false); }

Result<Descriptor> Descriptor::parse(std::string_view text) {
  auto value = detail::read_text(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_descriptor(*value, true);
}

}  // namespace route_contract::session
