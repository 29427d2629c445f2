#pragma once
// The briefing: the Markdown document an outside agent receives with its task when
// a delegated turn starts. It is assembled item by item under a character cap;
// each item either fits and is included, or is left out and named with its size.
// Sizes are characters (Unicode scalar values), never bytes, except the record's
// "bytes".
//
// Plain values; `build_under_knowing` borrows its inputs and never fails. Any
// thread may use its own copies.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "quorb_delegate/delegate.h"
#include "quorb_delegate/state.h"

namespace quorb_delegate::briefing_knowledge {
struct Knowledge;
}  // namespace quorb_delegate::briefing_knowledge

namespace quorb_delegate::delegate {

// How the explorer ended.
struct ExplorerOutcome {
  struct Concluded {
    std::string summary;
    std::string detail;
  };
  struct Exhausted {
    std::uint64_t steps = 0;
  };
  struct GenerationFailed {
    std::uint64_t steps = 0;
    std::string error;
  };
  struct Stopped {
    std::uint64_t steps = 0;
    std::string reason;  // why the host stopped it, as the reason's display text
  };
  std::variant<Concluded, Exhausted, GenerationFailed, Stopped> form;
};

// The material of a briefing.
struct BriefingInputs {
  std::string task;
  std::vector<std::pair<std::string, std::optional<double>>> requirements;
  // (path, relevance, excerpt)
  std::vector<std::tuple<std::string, std::optional<double>, std::string>> files;
  std::vector<Span> spans;
  std::vector<std::pair<std::string, std::optional<std::int32_t>>> commands;
  std::string conclusion;
  std::string directions;
  std::optional<std::string> last_output;

  // The inputs of a briefing from the judge's state and evidence and the
  // explorer's outcome (none when it is unknown); `task` and `directions` copied.
  static BriefingInputs gather(const state::State& state, const Evidence& evidence,
                               const std::optional<ExplorerOutcome>& outcome, std::string_view task,
                               std::string_view directions);
  bool operator==(const BriefingInputs&) const = default;
};

// The evidence's files, best first: relevance (none as -1.0) highest first by
// total order, then weight largest first, then path in byte order.
std::vector<std::pair<const std::string*, const FileEvidence*>> ranked(const Evidence& evidence);

// The file under which the evidence judge lists its presence probes.
inline constexpr std::string_view presence_file = "environment (presence probes)";

struct Briefing {
  std::string text;
  std::vector<std::string> included;  // the items that made it in, in order
  std::vector<std::string> omitted;   // "{name} ({n} characters)" per item left out
  std::uint64_t cap = 0;              // the character cap it was built under

  // The text's length in characters (Unicode scalar values).
  std::size_t chars() const;
  // The text's SHA-256 as 64 lower-case hexadecimal digits.
  std::string sha256() const;
  // {"sha256", "chars", "bytes", "cap", "included", "omitted"}.
  nlohmann::ordered_json record() const;

  // The briefing of `inputs` and `knowledge` under `cap` characters: `lead`, then
  // "## The task" and the task (cut to fit), then each item that fits (flagged
  // requirements, knowledge entries, requirements, the explorer's conclusion,
  // files, output spans, commands, the last output), then "## What to do" with the
  // directions and the capture and scratch notes when their folders are enabled.
  // Room is kept for the presence-probe file until it is in.
  static Briefing build_under_knowing(std::string_view lead, const BriefingInputs& inputs,
                                      const briefing_knowledge::Knowledge& knowledge, std::uint64_t cap);
};

}  // namespace quorb_delegate::delegate
