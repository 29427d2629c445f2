/*
 * Turns decision requests into JSON and back, and maps model names to OpenRouter ids. Reading
 * checks the shape of the model, state and questions before it moves any of them out of the value,
 * then leaves their contents to `State::from_value` and `Questions::from_map`. Writing has two
 * routes, a JSON tree and direct text, which must give the same members in the same order.
 */
#include "orwick/nip_dec.h"

#include <nlohmann/json.hpp>

#include "platform/json_text.h"

namespace orwick::nip_dec {
namespace {

using Json = nlohmann::ordered_json;

error::Error refused_request(const char* message) { return error::Error::invalid(message); }

}  // namespace

State State::from_value(Json value) {
  if (value.is_string()) return State{Text{std::move(value.get_ref<std::string&>())}};
  if (value.is_object()) return State{Object{platform::json::Box(std::move(value))}};
  // Null needs its own case: the fallback below would give the text "null" instead of an empty
  // one.
  if (value.is_null()) return State{Text{}};
  return State{Text{platform::json::compact(value)}};
}

State State::from_entry(const questions::Entry& entry) { return from_value(entry.to_value()); }

Json State::to_value() const {
  if (const auto* object = std::get_if<Object>(&form)) return *object->value;
  return Json(std::get<Text>(form).text);
}

bool State::append_compact(std::string& out) const {
  if (const auto* object = std::get_if<Object>(&form)) return questions::append_json_value(out, *object->value);
  platform::json::append_string(out, std::get<Text>(form).text);
  return true;
}

// A number that is not finite fails its part without stopping the rest, so on false `out` holds
// broken JSON such as `"state":,` and must be thrown away.
bool append_request(std::string& out, std::string_view model, const State& state,
                    const questions::Questions& questions) {
  out += "{\"model\":";
  platform::json::append_string(out, model);
  out += ",\"state\":";
  const bool state_ok = state.append_compact(out);
  out += ",\"questions\":";
  const bool questions_ok = questions.append_compact(out);
  out += '}';
  return state_ok && questions_ok;
}

std::expected<DecisionRequest, error::Error> DecisionRequest::from_value(Json value) {
  if (!value.is_object()) return std::unexpected(refused_request("a decision request is a JSON object"));
  const auto model = value.find("model");
  if (model == value.end() || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    return std::unexpected(refused_request("a decision request names a `model`"));
  }
  const auto state = value.find("state");
  // Stricter than `State::from_value`, which would also take null, numbers and lists.
  if (state == value.end() || !(state->is_string() || state->is_object())) {
    return std::unexpected(refused_request("a decision request's `state` is a string or a JSON object"));
  }
  const auto questions = value.find("questions");
  if (questions == value.end() || !questions->is_object()) {
    return std::unexpected(refused_request("a decision request's `questions` is an object"));
  }
  DecisionRequest request;
  request.model = std::move(model->get_ref<std::string&>());
  request.state = State::from_value(std::move(*state));
  request.questions = questions::Questions::from_map(std::move(*questions));
  return request;
}

Json DecisionRequest::to_value() const {
  Json out = Json::object();
  out["model"] = model;
  out["state"] = state.to_value();
  out["questions"] = questions.to_value();
  return out;
}

std::string openrouter_model(std::string_view model) {
  if (model.find('/') != std::string_view::npos) return std::string(model);
  // The general rule below would keep the final ".0" of "orwick-1.13.0", so these two names are
  // mapped explicitly.
  if (model == "orwick-latest" || model == "orwick-1.13.0") return "vantelby/orwick-1.13";
  return "vantelby/" + std::string(model);
}

}  // namespace orwick::nip_dec
