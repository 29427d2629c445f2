#pragma once
// The Claude Code stage's live permission handler: answers each of Claude Code's
// "can_use_tool" requests from the turn's gate. File tools inside the worktree and
// the ask-user tool run at once; a call the person already answered is honoured
// or refused; anything else opens an approval request in the task's pending book
// and waits for the person. When nobody answers, the gate keeps the request and
// every later call of the turn is refused with the interrupt flag, so Claude Code
// stops and the turn ends asking.
//
// The pending book is reached through `PendingBook`: `service_book` gives it
// over the task's pending-request service; tests give a scripted one. The handler keeps no state of its own: its
// closures share the gate and the book. The agent client calls it on a thread per
// request, several at once; the gate's lock orders them, and no lock is held while
// the person is awaited.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "claude_agent_sdk/mcp.h"
#include "claude_agent_sdk/permissions.h"
#include "pellumbrix/repository/claude_sdk.h"
#include "quorb/task/pending.h"
#include "route_contract/pending.h"

namespace pellumbrix::repository::claude_sdk::live {

inline constexpr std::string_view no_check_text = "Quorb could not check this step. Try again.";
inline constexpr std::string_view ask_text = "May Quorb run this step?";
inline constexpr std::string_view denied_text =
    "The person denied this step. Don't run it or ask for it again; go on with the task another way, or end the "
    "turn and say what you need.";
inline constexpr std::string_view turn_ending_text =
    "This step is outside the task's worktree, so Velquarine asks the person to approve it. Your turn ends here; "
    "the next message tells you their answer.";
inline constexpr std::string_view changed_text = "This request has changed or ended.";
inline constexpr std::string_view cancelled_text = "The person cancelled this request.";

// The task's pending book as the stage uses it. Shared by the handler's threads.
class PendingBook {
 public:
  virtual ~PendingBook() = default;
  // Opens a pending request (approval without `questions`) for the task's active
  // run; it expires 120 s after `now`. The sealed request, or why not.
  virtual std::expected<route_contract::pending::Request, std::string> open(
      std::string_view native_call, const std::optional<std::string>& child, std::string_view tool,
      const nlohmann::ordered_json& input, const route_contract::pending::Prompt& prompt,
      const std::optional<route_contract::pending::Questionnaire>& questions, std::uint64_t now) = 0;
  // The person's answer, or none when none can come now.
  virtual std::optional<route_contract::pending::Answer> wait(const route_contract::pending::Request& request) = 0;
  // Whether the task's active run still has an open request.
  virtual bool active() = 0;
  // Runs `work` with the scope's generation under the book's lock, when the
  // task's run is still active; an error otherwise.
  virtual std::expected<void, std::string> with_active(const std::function<void(std::uint64_t generation)>& work) = 0;
  // Closes the run's pending book.
  virtual std::expected<void, std::string> close() = 0;
};

// The task's pending-request service as the stage's book. Closing the book also
// ends every wait still in progress (each then gives no answer), so nothing
// outlives the attempt that opened it.
std::shared_ptr<PendingBook> service_book(quorb::task::pending::Service service);

// The handler for one attempt.
std::shared_ptr<claude_agent_sdk::permissions::PermissionHandler> handler(
    std::shared_ptr<Gate> gate, std::shared_ptr<PendingBook> book,
    std::function<std::uint64_t()> now = &claude_sdk::unix_now);

// The stage's ask-user tool: the in-process MCP server "velquarine" with its one
// tool "ask_user", which puts one to eight questions to the person through the
// pending book and gives back their answers; questions nobody answered in time
// stay in the gate, which ends the turn. It approves nothing.
claude_agent_sdk::mcp::SdkMcpServer questions(std::shared_ptr<Gate> gate, std::shared_ptr<PendingBook> book,
                                              std::function<std::uint64_t()> now = &claude_sdk::unix_now);

// The ask-user tool's input schema.
nlohmann::ordered_json ask_user_schema();

}  // namespace pellumbrix::repository::claude_sdk::live
