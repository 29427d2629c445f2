#pragma once
// Decision responses: the wire records of a successful response body (`Wire`,
// `Usage`, `Tag` and the three typed answers) with their readers, the decoding of a
// raw response into typed answers (`KelthorneResponse::decode`), the check of the
// answers against the questions that were asked (`check_against`), and the ways a
// decoded response is read (typed lookups, JSON, request id, service, cost).
//
// The readers follow the wire rules: exactly one JSON value with white space around
// it; members they do not know are skipped; a known member given twice, a value of
// the wrong kind, a missing required member, a token count that is not an unsigned
// 64-bit integer, a level key that is not an unsigned 32-bit integer without sign or
// leading zero, a number beyond a double's range, or nesting deeper than 127 fail
// the read. Decoding reports every fault as `Error::Decode` with the dotted path of
// the fault ("body", "model", "answers.{name}.{field}") and never crashes on any
// body; answers of a type this client does not read are skipped with a warning
// event (target "orwick").
//
// All values here are plain values; a decoded response is read, never changed, and
// may be read from any thread.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "orwick/error.h"
#include "orwick/ordered_map.h"
#include "orwick/questions.h"
#include "platform/http.h"
#include "platform/json_box.h"

namespace orwick::answers {

using HeaderMap = platform::http::HeaderMap;
using ordered_map::OrderedMap;

// An undecoded response, as the attempt loop read it.
struct RawResponse {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;

  // The first "x-vantelby-request-id" value when it reads as text.
  std::optional<std::string_view> request_id() const;
  // The body with invalid UTF-8 replaced by U+FFFD.
  std::string text() const;
};

struct Usage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> cost;  // US dollars

  // The cost, else an estimate from the input tokens at 0.042 dollars per million.
  std::optional<double> cost_usd() const;
  // {"input_tokens": n|null, "output_tokens": n|null} and "cost" when known.
  nlohmann::ordered_json to_value() const;
  bool operator==(const Usage&) const = default;
};

struct Tag {
  std::optional<std::string> type;
};

struct NoulAnswer {
  double noul = 0;                      // the probability of yes
  std::optional<std::string> selected;  // "yes" or "no"
  bool operator==(const NoulAnswer&) const = default;
};

struct ChoiceAnswer {
  std::string choice;
  double confidence = 0;
  OrderedMap<double> probabilities;  // option name -> probability, in response order
  bool operator==(const ChoiceAnswer&) const = default;
};

struct ScoreAnswer {
  double score = 0;
  double confidence = 0;
  std::optional<std::string> selected;            // a level in decimal
  questions::Legend legend;                       // level -> description
  std::map<std::uint32_t, double> probabilities;  // level -> probability
  bool operator==(const ScoreAnswer&) const = default;
};

struct Answer {
  std::variant<NoulAnswer, ChoiceAnswer, ScoreAnswer> form;

  // "noul", "choice" or "score".
  std::string_view type_name() const;
  // The record's fields in order, then "type".
  nlohmann::ordered_json to_value() const;
  bool operator==(const Answer&) const = default;
};

// The whole body: answers are kept as their JSON values, unread.
struct Wire {
  std::optional<std::string> model;
  std::optional<Usage> usage;
  OrderedMap<platform::json::Box> answers;
};

std::expected<Wire, std::string> read_wire(std::string_view body);
std::expected<Tag, std::string> read_tag(std::string_view answer_text);
std::expected<NoulAnswer, std::string> read_noul(std::string_view answer_text);
std::expected<ChoiceAnswer, std::string> read_choice(std::string_view answer_text);
std::expected<ScoreAnswer, std::string> read_score(std::string_view answer_text);
// The same readers over an answer already read as JSON (duplicate members kept, so
// that a field given twice is refused).
std::expected<Wire, std::string> wire_from_value(const nlohmann::ordered_json& body);
std::expected<Tag, std::string> tag_from_value(const nlohmann::ordered_json& answer);
std::expected<NoulAnswer, std::string> noul_from_value(const nlohmann::ordered_json& answer);
std::expected<ChoiceAnswer, std::string> choice_from_value(const nlohmann::ordered_json& answer);
std::expected<ScoreAnswer, std::string> score_from_value(const nlohmann::ordered_json& answer);

// A field of an answer record, for telling which one made a record unreadable.
enum class FieldKind { Number, String, Object };
struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  bool required;
  bool level_keys = false;  // an object keyed by level (a score's legend and probabilities)
};

inline constexpr std::array<FieldSpec, 2> noul_fields = {{
    {"noul", FieldKind::Number, true},
    {"selected", FieldKind::String, false},
}};
inline constexpr std::array<FieldSpec, 3> choice_fields = {{
    {"choice", FieldKind::String, true},
    {"confidence", FieldKind::Number, true},
    {"probabilities", FieldKind::Object, true},
}};
inline constexpr std::array<FieldSpec, 5> score_fields = {{
    {"score", FieldKind::Number, true},
    {"confidence", FieldKind::Number, true},
    {"legend", FieldKind::Object, true, true},
    {"selected", FieldKind::String, false},
    {"probabilities", FieldKind::Object, false, true},
}};

// The field to blame for an answer record that did not read: a missing required
// field or one of the wrong kind by name, a bad level key or a probability that is
// not a number as "field.key"; none when the text is not JSON or nothing is to blame.
std::optional<std::string> blame_field(std::string_view answer_text, std::span<const FieldSpec> fields);
std::optional<std::string> blame_field_value(const nlohmann::ordered_json& answer, std::span<const FieldSpec> fields);

// The missing-or-unreadable-field error at `path`, keeping the response's status,
// request id and body.
error::Error validation(const RawResponse& raw, std::string path);

// True when `selected` is `level` in decimal without sign or leading zeros and the
// probabilities have that level.
bool selected_level(std::string_view selected, const std::map<std::uint32_t, double>& probabilities,
                    std::uint32_t level);

class KelthorneResponse {
 public:
  std::string model;
  Usage usage;
  OrderedMap<Answer> answers;
  RawResponse raw;

  static std::expected<KelthorneResponse, error::Error> decode(RawResponse raw);

  // Every question has an answer of its kind; choices cover exactly the options,
  // scores exactly the levels.
  std::expected<void, error::Error> check_against(const questions::Questions& questions) const;

  std::expected<const NoulAnswer*, error::Error> noul(std::string_view name) const;
  std::expected<const ScoreAnswer*, error::Error> score(std::string_view name) const;
  // Each answer's `to_value` under its name, in order.
  nlohmann::ordered_json answers_value() const;
  std::optional<std::string_view> request_id() const { return raw.request_id(); }
  // The body's top-level "service" member when it is an object (the body is read
  // again on every call).
  std::optional<platform::json::Box> service() const;
};

}  // namespace orwick::answers
