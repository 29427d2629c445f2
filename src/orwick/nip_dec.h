#pragma once
// The decision request as a JSON record: the model, the state the questions are
// about (a text or a JSON object) and the question set. Every request body is
// written through `DecisionRequest::to_value`; the relay route reads a peer's body
// back with `DecisionRequest::from_value`, which refuses a malformed request.
// `openrouter_model` gives OpenRouter's id for a decision model.
// Plain values; any thread may use them.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "orwick/error.h"
#include "orwick/questions.h"
#include "platform/json_box.h"

namespace orwick::nip_dec {

struct State {
  struct Object {
    platform::json::Box value;  // a JSON object, members in order
    bool operator==(const Object&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  std::variant<Object, Text> form;

  // A string gives Text, an object Object, null the empty Text; true, false,
  // numbers and arrays give Text holding their compact JSON.
  static State from_value(nlohmann::ordered_json value);
  // The entry's JSON value, read as above: a list becomes its compact JSON text.
  static State from_entry(const questions::Entry& entry);
  nlohmann::ordered_json to_value() const;
  // The compact text of `to_value()`; false on a number that is not finite.
  bool append_compact(std::string& out) const;
  bool operator==(const State&) const = default;
};

struct DecisionRequest {
  std::string model;
  State state;
  questions::Questions questions;

  // `Error::Invalid` with the first fault: not an object, no nonempty "model", a
  // "state" that is neither a string nor an object, "questions" not an object.
  // Questions are read, not validated; other members are ignored.
  static std::expected<DecisionRequest, error::Error> from_value(nlohmann::ordered_json value);
  // {"model", "state", "questions"} in this order.
  nlohmann::ordered_json to_value() const;
};

// The compact JSON text of a decision request's `to_value()` from its parts, written
// without building the value (request bodies are written this way); false when a
// number inside is not finite.
bool append_request(std::string& out, std::string_view model, const State& state,
                    const questions::Questions& questions);

// A name with "/" unchanged; "orwick-latest" and "orwick-1.13.0" give
// "vantelby/orwick-1.13"; any other name gets "vantelby/" in front.
std::string openrouter_model(std::string_view model);

}  // namespace orwick::nip_dec
