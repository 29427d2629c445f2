#pragma once
// The requirement map of a task text: what the task asks for, span by span.
//
// The fixed rules over text come first: `split` cuts a task text into spans
// (sentences, short lines, list items, checkboxes, code blocks and blocks of
// format rows), `extract` pulls the paths, commands, formats and exact values out
// of a span, and `rule_kind` gives a span its requirement kind. None of them asks
// anyone: the same text always gives the same spans and kinds.
//
// `request` builds the Orwick questions for one batch of spans (a choice among the
// five kinds, and for spans that show an example whether it must be matched
// completely); `decide` turns the answers, or where there are none the fixed
// rules, into a `RequirementMap`. `mechanical` is the rule-only map.
//
// Everything here is a pure function of its arguments; any thread may call it.
// Offsets are bytes of the task text; character counts are Unicode scalar values.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orwick/questions.h"
#include "platform/json_box.h"
#include "quorb_delegate/record.h"

namespace quorb_delegate::requirements {

// How a span was cut. The order matters: later steps test ranges of it.
enum class Form : std::uint8_t { Sentence, ShortLine, ListItem, Checkbox, CodeBlock, FormatRows };
std::string_view to_string(Form form);

// One piece of the task text: `text` is the text between `start` and `end`.
struct Span {
  std::string id;  // "s1", "s2", ... in text order
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  Form form = Form::Sentence;
  bool operator==(const Span&) const = default;
};

// What one span names; each list in order of discovery, without repeats.
struct Extracted {
  std::vector<std::string> paths;
  std::vector<std::string> commands;
  std::vector<std::string> formats;
  std::vector<std::string> literals;
  bool operator==(const Extracted&) const = default;
};
nlohmann::ordered_json to_json(const Extracted& extracted);

// The five requirement kinds, the names Orwick chooses from.
enum class Kind : std::uint8_t { deliverable, behavior, constraint, check, context };
std::string_view to_string(Kind kind);
inline constexpr std::string_view kind_names[] = {"deliverable", "behavior", "constraint", "check", "context"};

// ---- spans ----

// The text cut at every backtick: the pieces at odd positions (1, 3, ...) are the
// quoted ones. Views into `text`; an unclosed quote's piece runs to the end.
std::vector<std::string_view> backtick_pieces(std::string_view text);

// The spans of a task text, ordered by start; none for an empty or blank text.
std::vector<Span> split(std::string_view text);
// The sentences of one chunk of a paragraph as (start, end) byte offsets into
// `text`, `chunk_start` being where the chunk starts in it; each a `Sentence`.
std::vector<std::pair<std::size_t, std::size_t>> sentences(std::string_view text, std::size_t chunk_start,
                                                           std::size_t chunk_end);
// A trimmed line as a list item or a checkbox; none otherwise.
std::optional<Form> item(std::string_view line);
// A trimmed line of a table or format sample: no blank, a comma, bar or tab, no
// final ".".
bool format_row(std::string_view line);
// Whether a word names a file path.
bool looks_like_path(std::string_view word);
// Whether a span shows an example or a format.
bool example_like(const Span& span);
// The paths, commands, formats and exact values a span's text names.
Extracted extract(std::string_view text);
// A span's kind by the fixed rules, given its extracted paths.
Kind rule_kind(const Span& span, const std::vector<std::string>& paths);

// ---- decisions ----

struct Params {
  double yes = 0.5;          // a span whose requirement probability reaches it is a clear requirement
  double keep = 0.2;         // ... reaches it but not `yes`: an unclear requirement
  std::uint64_t batch = 20;  // spans per Orwick ask
  bool operator==(const Params&) const = default;
};
// {"yes", "keep", "batch"}.
nlohmann::ordered_json to_json(const Params& params);

struct Requirement {
  std::string id;  // "R1", "R2", ...
  std::vector<std::string> spans;
  std::string text;
  Extracted extracted;
  std::optional<double> p;           // 1 - the "context" probability; none: by rule
  std::optional<double> exhaustive;  // none: not asked or not answered
  std::uint8_t certainty = 2;        // 0 clear, 1 unclear, 2 by rule
  Kind kind = Kind::behavior;        // never context
  bool operator==(const Requirement&) const = default;
};
nlohmann::ordered_json to_json(const Requirement& requirement);

struct Placed {
  std::string span;
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  Form form = Form::Sentence;
  std::optional<std::string> requirement;
  std::vector<std::pair<std::string, double>> probabilities;  // by name
  bool answered = false;
  Kind kind = Kind::context;
  bool operator==(const Placed&) const = default;
};
nlohmann::ordered_json to_json(const Placed& placed);

struct Coverage {
  std::uint64_t chars = 0;    // characters of the text that are not white space
  std::uint64_t covered = 0;  // of those, the ones inside some span
  double fraction = 1.0;
  std::uint64_t spans = 0;
  std::uint64_t requirement_spans = 0;
  std::uint64_t context_spans = 0;
  std::uint64_t unanswered_spans = 0;
  bool operator==(const Coverage&) const = default;
};
nlohmann::ordered_json to_json(const Coverage& coverage);

inline constexpr std::string_view map_schema = "velquarine.quorb-one.requirements.v1";

struct RequirementMap {
  std::string schema = std::string(map_schema);
  std::string digest;  // SHA-256 of the task text, lower-case hex
  std::string method;  // "rule" or "orwick"
  std::vector<Placed> placed;
  std::vector<Requirement> requirements;
  Coverage coverage;

  // The first `n` requirements' texts on one line (white space runs as one blank,
  // ends trimmed), each cut to 300 characters with "…".
  std::vector<std::string> criteria(std::size_t n) const;
  bool operator==(const RequirementMap&) const = default;
};

// A number to 4 decimals, halves away from zero.
double round4(double value);

// The questions about one batch of spans and the state they are about.
struct Request {
  platform::json::Box state;
  orwick::questions::Questions questions;
};
Request request(std::string_view title, std::string_view body, std::span<const Span> batch);

// The map of `text` from its spans and the answers of every batch (one object keyed
// by question name; null or missing keys leave the spans to the rules).
RequirementMap decide(std::string_view text, const std::vector<Span>& spans, const nlohmann::ordered_json& answers,
                      const Params& params);
// The rule-only map of a text.
RequirementMap mechanical(std::string_view text);
// The implementation identity of the map's invocation.
record::Implementation implementation(const Params& params, bool asked);
// The entries of an answer's "probabilities" object whose values are numbers, in
// the object's order; none when it is no object.
std::vector<std::pair<std::string, double>> probabilities(const nlohmann::ordered_json& value);

}  // namespace quorb_delegate::requirements
