// The router: every line Claude Code writes, passed on as a message, handed to the
// control handlers or settling a waiting request.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "claude_agent_sdk/query.h"
#include "platform/log.h"

namespace claude_agent_sdk::query {

namespace control = protocol::control;
namespace messages = protocol::messages;
using transport::process::ProcessTransport;

namespace {

constexpr std::string_view kQueryTarget = "claude_agent_sdk";
constexpr std::string_view kQueryModule = "claude_agent_sdk::query";
// Unsupported requests with these subtypes are logged and left unanswered; other unsupported
// subtypes get an error response.
constexpr std::array<std::string_view, 4> kRemoteToolSubtypes = {"remote_tool_call", "remote_tools_probe",
                                                                 "remote_plumbing_call", "remote_tools_reannounce"};

void query_log(platform::log::Level level, std::string message, std::vector<platform::log::Field> fields = {}) {
  platform::log::emit(platform::log::Event{std::string(kQueryTarget), std::string(kQueryModule), level,
                                           std::move(message), std::move(fields)});
}

// The router's hand-over of one request found in an answer's pending lists.
void replay_pending(handlers::ControlHandlers& handlers,
                    std::optional<std::vector<control::SdkControlRequest>>& requests) {
  // Only permission prompts and user dialogs are taken up from the list; other subtypes are
  // skipped. A request already being answered is not started twice, since spawn drops an id in
  // flight.
  if (!requests) return;
  for (auto& request : *requests) {
    const auto subtype = request.request.subtype();
    if (subtype == "can_use_tool" || subtype == "request_user_dialog") handlers.spawn(std::move(request));
  }
}

}  // namespace

// ---- the router ----

std::optional<error::Error> Query::process_messages(std::stop_token stop, handlers::ControlHandlers& handlers,
                                                    ProcessTransport::StdoutChannel& stdout_rx, Pending& pending,
                                                    MessageChannel& messages) {
  // Closes both channels on each way out of the function. The transport's pushes then fail, so it
  // stops parsing, and whoever reads the messages sees the stream end.
  struct EndsTheStream {
    ProcessTransport::StdoutChannel& in;
    MessageChannel& out;
    ~EndsTheStream() {
      in.close_receiver();
      out.close_sender();
    }
  } ends{stdout_rx, messages};
  // False means the item was not queued; the router then returns without an error, as nobody is
  // left to take one.
  const auto pass_on = [&](Item item) {
    return messages.push(std::move(item), stop) == platform::queue::Pushed::Queued;
  };

  // Control traffic is handled inside the loop, so the message channel carries only SdkMessage
  // items and errors.
  while (auto next = stdout_rx.pop(stop)) {
    if (!next->has_value()) {
      // An unrecognised line costs only itself: its error is passed on and the loop reads the next
      // line. Other errors are passed on too, but then end the router.
      const bool keeps_reading = next->error().kind() == error::Error::Kind::UnrecognizedMessage;
      std::optional<error::Error> ending;
      // Copied before the error is moved into the channel, because the caller of this function
      // gets it as well.
      if (!keeps_reading) ending = next->error();
      if (!pass_on(std::unexpected(std::move(next->error())))) return std::nullopt;
      if (ending) return ending;
      continue;
    }
    auto& line = (*next)->message;
    if (auto* message = std::get_if<messages::SdkMessage>(&line)) {
      if (!pass_on(std::move(*message))) return std::nullopt;
    } else if (auto* request = std::get_if<control::SdkControlRequest>(&line)) {
      handlers.spawn(std::move(*request));
    } else if (auto* response = std::get_if<control::SdkControlResponse>(&line)) {
      handle_control_response(handlers, pending, std::move(*response));
    } else if (auto* cancel = std::get_if<control::SdkControlCancelRequest>(&line)) {
      handlers.cancel(cancel->request_id);
    } else if (auto* unknown = std::get_if<protocol::UnsupportedControlRequest>(&line)) {
      if (std::find(kRemoteToolSubtypes.begin(), kRemoteToolSubtypes.end(), unknown->subtype) !=
          kRemoteToolSubtypes.end()) {
        query_log(platform::log::Level::Debug, "leaving a remote tool request unanswered",
                  {{"subtype", unknown->subtype}});
      } else {
        handlers.send(control::SdkControlResponse::error(
            unknown->request_id, fmt::format("unsupported control request subtype: {}", unknown->subtype)));
      }
    } else {
      query_log(platform::log::Level::Trace, "received keep-alive");
    }
  }
  return std::nullopt;
}

// Settles the waiting request first, then starts the requests that came along with the answer;
// success and failure both do this. The result of settle is ignored, so an answer to an id nobody
// waits for is dropped while its lists are still replayed.
void Query::handle_control_response(handlers::ControlHandlers& handlers, Pending& pending,
                                    control::SdkControlResponse response) {
  auto& answer = response.response.answer;
  if (auto* success = std::get_if<control::ControlResponseData::Success>(&answer)) {
    // A success without a body settles as a default JsonValue, so the waiter gets a value and not
    // an error.
    Answer body = success->response ? std::move(*success->response) : JsonValue();
    pending.settle(success->request_id, std::move(body));
    replay_pending(handlers, success->pending_permission_requests);
    replay_pending(handlers, success->pending_user_dialog_requests);
    return;
  }
  auto& failure = std::get<control::ControlResponseData::Error>(answer);
  // The error text sent by the other side reaches the waiter as a protocol error in its Answer.
  pending.settle(failure.request_id, std::unexpected(error::Error::protocol(failure.error)));
  replay_pending(handlers, failure.pending_permission_requests);
  replay_pending(handlers, failure.pending_user_dialog_requests);
}

}  // namespace claude_agent_sdk::query
