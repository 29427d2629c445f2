#pragma once
// The execution grant: the record that lets one process execute one Quorb task.
// Which task, at which revision and with which intent; which program with which
// fixed arguments; the limits of the run's commands; the task's typed requirements
// and the repository adapter's configuration. Data only; it carries no signature.
//
// `Grant::read` reads strict JSON of at most 65,536 bytes ("the execution grant
// must be bounded strict JSON") and maps it onto the thirteen members ("the
// execution grant has an invalid shape"); `Grant::parse` reads and then validates
// it (a caller with a refusal of its own to give first reads, refuses, then
// validates); `validate` checks identities and
// bounds ("the execution grant has invalid identities or bounds"), then the nested
// requirements and configuration, whose errors pass unchanged. All refusals are
// `InvalidCommand`.
//
// Writing gives the members in declaration order, `wall_seconds` left out when 0
// and absent optional members as null. A plain value; copies are deep; every
// function is pure and any thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb/task/adapter.h"
#include "quorb/task/checks.h"
#include "quorb/task/error.h"
#include "quorb/task/path_text.h"

namespace quorb::task::owner {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view grant_schema = "velquarine.quorb.task-execution-grant.v1";
inline constexpr std::size_t grant_ceiling = 65'536;

// Why `Grant::read` refuses bytes: they are not bounded strict JSON, or their
// members do not map onto a grant.
enum class Refusal : std::uint8_t { unbounded, invalid_shape };
// The refusal's sentence ("the execution grant must be bounded strict JSON", "the
// execution grant has an invalid shape"). It leaves the engine as the text of its
// launch diagnostic, so keep each word for word: an older engine's answer is read
// back by it.
constexpr const char* message(Refusal refusal) {
  return refusal == Refusal::unbounded ? "the execution grant must be bounded strict JSON"
                                       : "the execution grant has an invalid shape";
}
// The refusal whose sentence a launch diagnostic gives, if any. The diagnostic
// crosses a process (and an engine that may be older than its launcher), so the
// sentence is all it carries; a launcher tests the kind this gives back.
std::optional<Refusal> refusal_named(std::string_view text);

struct Grant {
  std::string schema;
  std::string task_id;
  std::string intent_digest;
  std::uint64_t expected_revision = 0;
  std::optional<std::string> expected_source_snapshot;
  PathText program;
  std::vector<std::string> arguments;
  bool write_workspace = false;
  std::uint64_t wall_seconds = 0;
  std::uint64_t stream_bytes = 0;
  std::uint64_t memory_bytes = 0;
  std::optional<checks::Requirements> requirements;
  std::optional<adapter::Configuration> adapter_configuration;

  static Result<Grant> read(std::string_view bytes);
  static Result<Grant> parse(std::string_view bytes);
  // Why `read` refuses the bytes, for a person: the strict JSON reader's refusal
  // ("malformed: trailing data") or the record reader's message ("missing field
  // `schema`"), which `read` itself drops, or the member that breaks the identities
  // or bounds `validate` checks; none when they read and hold.
  static std::optional<std::string> problem(std::string_view bytes);
  Result<void> validate() const;

  bool operator==(const Grant&) const = default;
  Json to_json() const;
  std::string compact() const;
  std::string pretty() const;
  static Read<Grant> from_json(const Json& value);
};

}  // namespace quorb::task::owner
