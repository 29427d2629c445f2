/*
 * Builds a limit record out of an agent's message and gives the fixed name of each reset-time
 * origin.
 */
#include "quorb_delegate/limit.h"

#include "platform/text.h"
#include "quorb_engine_status/limit.h"

namespace quorb_delegate::limit {

std::string_view to_string(Source source) {
  switch (source) {
    case Source::message: return "message";
    case Source::rate_limit_event: return "rate_limit_event";
    case Source::retry_after: return "retry_after";
  }
  return "message";
}

Limit Limit::from_message(std::string_view agent, std::string_view message, std::uint64_t now) {
  Limit out;
  out.agent = std::string(agent);
  out.message = std::string(platform::text::trim_white_space(message));
  out.resets_at = quorb_engine_status::limit::reset_from_message(out.message, now);
  // Left empty when the message names no reset time, so here source is set exactly when resets_at
  // is.
  if (out.resets_at) out.source = Source::message;
  return out;
}

}  // namespace quorb_delegate::limit
