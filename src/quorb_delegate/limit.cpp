#include "quorb_delegate/limit.h"

#include "platform/text.h"
#include "quorb_engine_status/limit.h"

namespace quorb_delegate::limit {

Limit Limit::from_message(std::string_view agent, std::string_view message, std::uint64_t now) {
  Limit out;
  out.provider = std::string(agent);
  out.message = std::string(platform::text::trim_white_space(message));
  out.resets_at = quorb_engine_status::limit::reset_from_message(out.message, now);
  if (out.resets_at) out.reset_source = ResetSource::message;
  return out;
}

}  // namespace quorb_delegate::limit
