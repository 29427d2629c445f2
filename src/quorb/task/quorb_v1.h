#pragma once
// The first-generation engine: the `velquarine` program's `quorb chat` command run
// for one turn of a task. A turn starts the program in its own process group,
// reads its standard output as JSON event lines and its standard error as a
// bounded tail in the same poll loop (no reader threads), hands each event to the
// observer, answers tool approvals on the program's standard input between lines,
// honours a stop request (SIGINT to the group, standard input closed, SIGKILL to
// the group 10 seconds later, also after the output has ended) and turns the last
// final line into the turn's result. A line longer than 16 MiB is drained and
// skipped, so the program never blocks on a full pipe.
//
// `turn` blocks the calling thread for the whole turn; the observer runs on that
// thread. The stop flag may be set from any thread and is looked at least every
// 100 ms.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/clock.h"
#include "quorb/task/failure.h"

namespace quorb::task::quorb_v1 {

using Json = nlohmann::ordered_json;

struct Turn {
  std::filesystem::path folder;
  std::filesystem::path store;
  std::string session;
  std::string prompt;
  std::optional<std::string> instructions;
  bool stdin_approvals = false;
  bool codex_writes = false;
  bool tool_free = false;
};

namespace event {
struct Delta {
  std::string text;
};
struct Tool {
  std::string name;
  std::optional<std::string> delegation;
  std::shared_ptr<const Json> input;   // null when missing
  std::shared_ptr<const Json> output;  // null when missing
  bool running = false;
};
struct Model {
  std::string model;
};
struct Approval {
  std::uint64_t id = 0;
  std::string command;
  std::string why;
};
struct ApprovalAnswered {
  std::uint64_t id = 0;
  bool confirmed = false;
};
struct Delegation {
  std::string id;
  std::string name;
  bool running = false;
  std::shared_ptr<const Json> output;  // null when missing
};
}  // namespace event
using Event =
    std::variant<event::Delta, event::Tool, event::Model, event::Approval, event::ApprovalAnswered, event::Delegation>;

// One event line read into its event; none for lines that are no event.
std::optional<Event> read_event(const Json& line);

namespace ended {
struct Replied {
  std::string reply;
  std::uint64_t tokens = 0;
};
struct Failed {
  std::string error;
};
struct Stopped {};
}  // namespace ended
using Ended = std::variant<ended::Replied, ended::Failed, ended::Stopped>;

using Observer = std::function<bool(const Event&)>;

class Engine {
 public:
  virtual ~Engine() = default;
  virtual Ended turn(const Turn& turn, const std::atomic<bool>& stop, const Observer& observer) = 0;
};

class Cli final : public Engine {
 public:
  explicit Cli(std::filesystem::path program, std::vector<std::pair<std::string, std::string>> environment = {},
               std::shared_ptr<platform::clock::Clock> clock = platform::clock::system());
  Ended turn(const Turn& turn, const std::atomic<bool>& stop, const Observer& observer) override;

  // The program's arguments for a turn (without the program itself).
  static std::vector<std::string> arguments(const Turn& turn);

  std::filesystem::path program;
  std::vector<std::pair<std::string, std::string>> environment;

 private:
  std::shared_ptr<platform::clock::Clock> clock_;
};

inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Where the maker's installer is downloaded from: the shell and the PowerShell
// install commands of the "not installed" message both fetch it from here.
inline constexpr std::string_view installer_address = "https://velquarine.com/install";
// The variable that names the program outright.
inline constexpr std::string_view cli_variable = "VELQUARINE_QUORB_CLI";

// The message of `cli_binary` when no program is found, with the two install
// commands reading from `installer`.
std::string not_installed(std::string_view installer = installer_address);
// The program `cli_variable` names (`Invalid` "{variable} names {}, which isn't a
// program" when it names none), this program when it is "velquarine", else the one
// beside it or on PATH (`Unavailable` `not_installed` when there is none).
std::expected<std::filesystem::path, Failure> cli_binary();
std::optional<std::filesystem::path> beside_this(std::string_view name);
std::optional<std::filesystem::path> on_path(std::string_view name);
std::string session_for(std::string_view task_id);
// At most the last `bytes` bytes, from a character boundary, trimmed.
std::string tail(std::string_view text, std::size_t bytes);

}  // namespace quorb::task::quorb_v1
