#pragma once
// Task commands, their receipts, and the command transition.
//
// A `Command` creates, cancels, corrects or continues a task. `parse_command` is
// its one gate: at most 65,536 bytes, strict JSON, the closed shape, the schema,
// the identities, then the action's own test; the first failure is the answer.
// The command writer gives the compact bytes that a caller sends and, to retry,
// sends again: the same command always gives the same bytes.
//
// `transition` is the one place where a command changes a task: it applies the
// action to the task map and answers with the `Receipt`, or refuses and leaves
// the map exactly as it was. An `Accepted` entry keeps the command's bytes beside
// its receipt in the task file's journal.
//
// Every record is written as compact JSON with its keys in declaration order
// (strings escape only the double quote, the backslash and control characters,
// lower-case "\u00xx"; "/" and non-ASCII stay raw) and read closed, at every
// level. Pure; any thread may call these.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorb/task/error.h"
#include "quorb/task/intent.h"
#include "quorb/task/record.h"
#include "quorb/task/states.h"

namespace quorb::task {

inline constexpr std::string_view command_schema = "velquarine.quorb.task-command.v1";
inline constexpr std::string_view receipt_schema = "velquarine.quorb.task-receipt.v1";
inline constexpr std::size_t command_ceiling = 65'536;
// A submit is refused once the map holds this many tasks.
inline constexpr std::size_t max_tasks = 1024;

struct Action {
  struct Submit {
    TaskIntent intent;
    bool operator==(const Submit&) const = default;
  };
  struct Cancel {
    std::string reason;
    bool operator==(const Cancel&) const = default;
  };
  struct Correct {
    std::string prompt;
    std::string reason;
    bool operator==(const Correct&) const = default;
  };
  struct Continue {
    std::string prompt;
    bool operator==(const Continue&) const = default;
  };

  std::variant<Submit, Cancel, Correct, Continue> value;

  // "submit", "cancel", "correct", "continue".
  std::string_view type() const;
  bool operator==(const Action&) const = default;
};

struct Command {
  std::string schema{command_schema};
  std::string command_id;
  std::string task_id;
  std::optional<std::uint64_t> expected_revision;
  Action action;

  bool operator==(const Command&) const = default;
  // `expected_revision` always written, as null when absent.
  Json to_json() const;
  // The bytes to send; `InvalidCommand` "the command must be strict JSON without
  // duplicate keys" when a text of the command is not UTF-8.
  Result<std::string> compact() const;
};

// The gate every command passes: `LimitExceeded`, `UnsupportedSchema`, or
// `InvalidCommand` with the sentence of the failing step.
Result<Command> parse_command(std::string_view bytes);

struct Receipt {
  std::string schema{receipt_schema};
  std::string command_id;
  std::string task_id;
  std::string request_digest;  // "sha256:" digest of the command's bytes as received
  std::uint64_t sequence = 0;
  std::uint64_t revision = 0;
  Status status = Status::queued;
  Execution execution = Execution::not_started;
  Checks checks = Checks::not_run;

  bool operator==(const Receipt&) const = default;
  Json to_json() const;
  std::string compact() const;
  static Read<Receipt> from_json(const Json& value);
};

struct Accepted {
  std::string request;  // the command's bytes as received
  Receipt receipt;

  bool operator==(const Accepted&) const = default;
  Json to_json() const;
  std::string compact() const;
  static Read<Accepted> from_json(const Json& value);
};

// Applies the command's action to `tasks` and gives the receipt, with the given
// digest and sequence and the task's state after the action.
Result<Receipt> transition(const Command& command, std::string_view request_digest, std::uint64_t sequence,
                           TaskMap& tasks);

}  // namespace quorb::task
