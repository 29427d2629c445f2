#pragma once
// The contract between the step loop and any coding model.
//
// `NextAction` is the record a model returns at each step, with its JSON form, the
// JSON Schema models are given (`next_action_schema`) and `parse_action`, which
// reads a record out of a model's reply text. `Generated` is one generation: the
// next action or why there is none, the model that answered, the token counts, the
// cost (known, bounded or unknown, never guessed) and the time taken. `Generate` is
// the interface through which the loop reaches a model: `generate` never fails,
// every failure travels in the record's `action`.
//
// `dump_request` writes one model exchange into the folder that
// PELLUMBRIX_DUMP_REQUESTS names, for debugging; it never fails its caller.
//
// Records are plain values that copy deeply. The free functions hold no state
// except the dump counter (atomic); any thread may call them. A generator is
// shared between the loop and the tasks it starts; each implementation says which
// of its calls may overlap.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_transport/price.h"

namespace pellumbrix_loop::models {

using Json = nlohmann::ordered_json;

// What a reply asks of the person: "none", "question" or "approval".
enum class Ask { None, Question, Approval };
std::string_view to_string(Ask ask);

struct NextAction {
  std::string rationale;
  std::vector<std::string> commands;
  std::vector<std::string> view;
  bool freeze_tests = false;
  std::vector<std::string> expand;
  bool finished = false;
  std::string reply;
  Ask ask = Ask::None;

  bool operator==(const NextAction&) const = default;
};

// The record as a JSON object with all eight keys in declaration order.
Json to_json(const NextAction& action);
// Reads a record from a JSON value (an object by key, or a positional array); the
// error is the record reader's message.
std::expected<NextAction, std::string> next_action_from_json(const Json& value);
// Reads a record from a text that holds exactly one (white space around it only).
std::expected<NextAction, std::string> next_action_from_text(std::string_view text);

// The JSON Schema document of the record, a new value at each call.
Json next_action_schema();

// Reads the first JSON value of a model's reply (an enclosing code fence is
// allowed) as a record. Fails with "the reply holds no JSON value: {}" or "the
// reply doesn't match the requested shape: {}: {}" (the reader's error, then the
// first 300 characters of the trimmed reply).
std::expected<NextAction, std::string> parse_action(std::string_view reply);

// One generation.
struct Generated {
  std::expected<NextAction, std::string> action = std::unexpected(std::string());
  std::string model;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<double> usd;
  double known_usd = 0.0;
  std::optional<std::string> cost_unknown;
  std::optional<double> usd_upper;
  codex_transport::price::Basis cost_basis = codex_transport::price::Basis::ListPrice;
  std::uint64_t milliseconds = 0;

  bool operator==(const Generated&) const = default;
};

// {"action": {"Ok": record} or {"Err": text}, "model", "prompt_tokens",
// "completion_tokens", "usd", "known_usd", "cost_unknown", "usd_upper",
// "cost_basis", "milliseconds"}: every key on every record, absent values as null.
Json to_json(const Generated& generated);

// That a generator has run out of admitted capacity, with the earliest known time
// (Unix seconds) at which some capacity returns.
struct Exhausted {
  std::optional<std::uint64_t> reset;
  bool operator==(const Exhausted&) const = default;
};

// The interface through which the loop reaches a model.
class Generate {
 public:
  virtual ~Generate() = default;
  // One step: never fails; a failure is the record's action.
  virtual Generated generate(std::string_view system, std::string_view prompt) = 0;
  // Prepares the generator for a step with this system text; returns at once.
  virtual void warm(std::string_view system) { (void)system; }
  // None while the generator can still generate.
  virtual std::optional<Exhausted> exhausted() const { return std::nullopt; }
};

// Writes {"provider": label, "request", "reply"} as pretty JSON to
// "{label}-{pid}-{n}.json" in the folder that PELLUMBRIX_DUMP_REQUESTS names, when it
// is set and not empty; otherwise does nothing. The folder is made private (0700)
// and the file is written with mode 0600, since dumps hold prompts. A failure is one
// line on standard error.
void dump_request(std::string_view label, const Json& request, Json reply);

}  // namespace pellumbrix_loop::models
