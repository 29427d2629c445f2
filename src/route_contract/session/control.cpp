#include "route_contract/session/control.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "route_contract/detail/reading.h"

namespace route_contract::session::control {
namespace {

namespace record = platform::record;

constexpr std::string_view mode_names[] = {"new", "continue", "native_resume", "context_transfer"};

// Bounds of the checks, in UTF-8 bytes.
constexpr std::size_t name_bytes = 128;  // providers and adapters
constexpr std::size_t id_bytes = 256;    // hosts, tasks, targets, sessions, models, accounts
constexpr std::size_t path_bytes = 4'096;
constexpr std::size_t effort_bytes = 64;
constexpr std::size_t reason_bytes = 1'024;
constexpr std::size_t context_text_bytes = 14'336;
constexpr std::size_t max_models = 32;
constexpr std::size_t max_efforts = 8;
constexpr std::size_t max_modes = 4;

// U+0000 to U+001F and U+007F to U+009F.
bool has_control_character(std::string_view text) {
  while (!text.empty()) {
    const auto [code_point, length] = platform::text::decode(text);
    if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return true;
    text.remove_prefix(length);
  }
  return false;
}

bool model_valid(const Model& m) {
  if (!m.selection.valid() || !detail::fits(m.adapter, name_bytes)) return false;
  if (m.efforts.size() > max_efforts || m.modes.size() > max_modes) return false;
  if (!std::all_of(m.efforts.begin(), m.efforts.end(),
                   [](const std::string& effort) { return detail::fits(effort, effort_bytes); })) {
    return false;
  }
  return !m.reason || m.reason->size() <= reason_bytes;
}

bool resume_valid(const Resume& r) {
  return r.turn != 0 && detail::fits(r.provider, name_bytes) && detail::fits(r.model, id_bytes);
}

// The request's effort against the choice: with a default effort the request
// names that one or one of the extras; without, it names none or one of the extras.
bool effort_allowed(const Model& choice, const std::optional<std::string>& wanted) {
  auto extra = [&choice](const std::string& effort) {
    return std::find(choice.efforts.begin(), choice.efforts.end(), effort) != choice.efforts.end();
  };
  if (choice.selection.effort) return wanted && (*wanted == *choice.selection.effort || extra(*wanted));
  return !wanted || extra(*wanted);
}

template <class T>
Json value_or_null(const std::optional<T>& value) {
  return value ? value->to_json() : Json(nullptr);
}

}  // namespace

std::string_view to_string(Mode mode) { return mode_names[static_cast<std::size_t>(mode)]; }
Json to_json(Mode mode) { return Json(to_string(mode)); }
Result<Mode> mode_from_json(const Json& value) { return detail::enumeration<Mode>(value, mode_names); }

// ---- Request ----

bool Request::valid() const {
  return schema == request_schema && selection.valid() && detail::fits(adapter, name_bytes) &&
         detail::fits(checkout, path_bytes) && detail::fits(target, id_bytes) &&
         resume.has_value() == (mode == Mode::NativeResume);
}

Json Request::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["offer"] = offer.to_json();
  out["adapter"] = adapter;
  out["checkout"] = checkout;
  out["target"] = target;
  out["selection"] = selection.to_json();
  out["mode"] = control::to_json(mode);
  out["resume"] = value_or_null(resume);
  return out;
}

std::string Request::compact() const { return platform::json::compact(to_json()); }

Result<Request> Request::from_json(const Json& value) {
  Request q;
  auto r = record::read(value, {"Request"},
                        {
                            record::required("schema", q.schema),
                            record::required("offer", q.offer, Digest::from_json),
                            record::required("adapter", q.adapter),
                            record::required("checkout", q.checkout),
                            record::required("target", q.target),
                            record::required("selection", q.selection, Selection::from_json),
                            record::required("mode", q.mode, mode_from_json),
                            record::optional("resume", q.resume, Digest::from_json),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return q;
}

Result<Request> Request::parse(std::string_view text) { return detail::parse_as<Request>(text); }

// ---- Model, Resume, Offer ----

Json Model::to_json() const {
  Json out = Json::object();
  out["selection"] = selection.to_json();
  out["adapter"] = adapter;
  out["efforts"] = Json::array();
  for (const auto& effort : efforts) out["efforts"].push_back(effort);
  out["available"] = available;
  out["modes"] = Json::array();
  for (const Mode mode : modes) out["modes"].push_back(to_string(mode));
  out["account"] = detail::text_or_null(account);
  out["reason"] = detail::text_or_null(reason);
  return out;
}

Json Resume::to_json() const {
  Json out = Json::object();
  out["id"] = id.to_json();
  out["turn"] = turn;
  out["provider"] = provider;
  out["model"] = model;
  return out;
}

Json Offer::sealed_tuple() const {
  Json tuple = Json::array();
  tuple.push_back(schema);
  tuple.push_back(detail::text_or_null(task));
  tuple.push_back(revision);
  tuple.push_back(turn);
  tuple.push_back(policy.to_json());
  tuple.push_back(checkout);
  tuple.push_back(target);
  tuple.push_back(base);
  Json choices = Json::array();
  for (const auto& model : models) choices.push_back(model.to_json());
  tuple.push_back(std::move(choices));
  tuple.push_back(value_or_null(resume));
  return tuple;
}

void Offer::seal() { digest = digest::digest_of(sealed_tuple()); }

bool Offer::valid() const {
  if (schema != request_schema) return false;
  if (digest != digest::digest_of(sealed_tuple())) return false;
  if (!detail::fits(checkout, path_bytes) || !detail::fits(target, id_bytes)) return false;
  if (task ? (turn == 0 || !detail::fits(*task, id_bytes)) : turn != 0) return false;
  if (models.size() > max_models) return false;
  if (!std::all_of(models.begin(), models.end(), model_valid)) return false;
  return !resume || resume_valid(*resume);
}

bool Offer::accepts(const Request& request) const {
  if (!valid() || !request.valid()) return false;
  if (request.offer != digest || request.checkout != checkout || request.target != target) return false;
  // Only the first available choice of the adapter, provider and model counts.
  auto choice = std::find_if(models.begin(), models.end(), [&request](const Model& m) {
    return m.available && m.adapter == request.adapter && m.selection.provider == request.selection.provider &&
           m.selection.model == request.selection.model;
  });
  if (choice == models.end()) return false;
  if (std::find(choice->modes.begin(), choice->modes.end(), request.mode) == choice->modes.end()) return false;
  if (!effort_allowed(*choice, request.selection.effort)) return false;
  const bool sdk = choice->adapter == sdk_adapter;
  switch (request.mode) {
    case Mode::New:
      return !task || sdk;
    case Mode::Continue:
      return task.has_value();
    case Mode::NativeResume:
      return task && sdk && resume && request.resume == resume->id &&
             request.selection.provider == resume->provider && request.selection.model == resume->model;
    case Mode::ContextTransfer:
      return task && sdk;
  }
  return false;
}

// ---- Native ----

bool Native::valid() const {
  return schema == native_schema && turn != 0 && detail::fits(host, id_bytes) && detail::fits(task, id_bytes) &&
         detail::fits(session, id_bytes) && !has_control_character(session) && detail::fits(provider, name_bytes) &&
         detail::fits(model, id_bytes) && detail::fits(adapter, name_bytes) && detail::fits(checkout, path_bytes) &&
         detail::fits(target, id_bytes) && (!account || detail::fits(*account, id_bytes));
}

Digest Native::id() const { return digest::digest_of(to_json()); }

Resume Native::reference() const { return Resume{id(), turn, provider, model}; }

Json Native::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["host"] = host;
  out["task"] = task;
  out["turn"] = turn;
  out["session"] = session;
  out["provider"] = provider;
  out["model"] = model;
  out["adapter"] = adapter;
  out["checkout"] = checkout;
  out["target"] = target;
  out["account"] = detail::text_or_null(account);
  return out;
}

std::string Native::compact() const { return platform::json::compact(to_json()); }

Result<Native> Native::from_json(const Json& value) {
  Native n;
  auto r = record::read(value, {"Native"},
                        {
                            record::required("schema", n.schema),
                            record::required("host", n.host),
                            record::required("task", n.task),
                            record::required("turn", n.turn),
                            record::required("session", n.session),
                            record::required("provider", n.provider),
                            record::required("model", n.model),
                            record::required("adapter", n.adapter),
                            record::required("checkout", n.checkout),
                            record::required("target", n.target),
                            record::optional("account", n.account),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return n;
}

Result<Native> Native::parse(std::string_view text) { return detail::parse_as<Native>(text); }

// ---- Context ----

bool Context::valid() const {
  return detail::fits(task, id_bytes) && turn != 0 && detail::fits(text, context_text_bytes);
}

Json Context::to_json() const {
  Json out = Json::object();
  out["task"] = task;
  out["turn"] = turn;
  out["text"] = text;
  return out;
}

Result<Context> Context::from_json(const Json& value) {
  Context c;
  auto r = record::read(value, {"Context"},
                        {
                            record::required("task", c.task),
                            record::required("turn", c.turn),
                            record::required("text", c.text),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

// ---- Start ----

Mode Start::mode() const { return request ? request->mode : Mode::Continue; }
bool Start::fresh() const { return request && (request->mode == Mode::New || request->mode == Mode::ContextTransfer); }
bool Start::strict_resume() const { return request && request->mode == Mode::NativeResume; }

bool Start::valid_for(std::string_view provider, std::string_view model, std::optional<std::string_view> effort) const {
  if (!selection.valid()) return false;
  if (task_model && (!request || !detail::fits(*task_model, id_bytes))) return false;
  const Mode start_mode = mode();
  if (start_mode == Mode::ContextTransfer ? !(context && context->valid()) : context.has_value()) return false;
  if (selection.provider != provider || selection.model != model) return false;
  if (selection.effort.has_value() != effort.has_value() || (effort && *selection.effort != *effort)) return false;
  if (request && (!request->valid() || request->selection != selection)) return false;
  if (start_mode != Mode::NativeResume) return !native;
  // Resuming: the record the request names, of the SDK adapter, for this provider,
  // model and account.
  return native && native->valid() && request->resume && native->id() == *request->resume &&
         native->adapter == sdk_adapter && native->provider == provider && native->model == model &&
         native->account && account && *native->account == *account;
}

Json Start::to_json() const {
  Json out = Json::object();
  out["request"] = value_or_null(request);
  out["selection"] = selection.to_json();
  out["account"] = detail::text_or_null(account);
  out["task_model"] = detail::text_or_null(task_model);
  out["context"] = value_or_null(context);
  out["native"] = value_or_null(native);
  return out;
}

std::string Start::compact() const { return platform::json::compact(to_json()); }
std::string Start::pretty() const { return platform::json::pretty(to_json()); }

Result<Start> Start::from_json(const Json& value) {
  Start s;
  auto r = record::read(value, {"Start"},
                        {
                            record::optional("request", s.request, Request::from_json),
                            record::required("selection", s.selection, Selection::from_json),
                            record::optional("account", s.account),
                            record::optional("task_model", s.task_model),
                            record::optional("context", s.context, Context::from_json),
                            record::optional("native", s.native, Native::from_json),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

Result<Start> Start::parse(std::string_view text) { return detail::parse_as<Start>(text); }

}  // namespace route_contract::session::control
