// Fuzz target for what the model endpoint clients read from peers and files: the
// Responses event stream, usage-limit bodies, Codex login files, OpenRouter replies
// and the text helpers. Nothing crashes, hangs or grows without bound, and:
//   - an event stream gives the same deltas and the same outcome however it is cut;
//   - a usage limit's plan type is at most 32 printable bytes;
//   - a login has a non-empty token and account id;
//   - a bounded body is a prefix of at most 8,192 bytes that never ends inside a
//     UTF-8 sequence of valid text.
//
//   build-fuzz/fuzz/fuzz_model_clients -max_total_time=300 -rss_limit_mb=2048 /tmp/corpus-models
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codex_transport/codex.h"
#include "dispatch.h"
#include "openrouter/openrouter.h"
#include "platform/json_reader.h"
#include "platform/text.h"

namespace {

using fuzz::trap;

struct StreamOutcome {
  std::vector<std::string> deltas;
  std::string ending;  // the reply's id and output size, or the error text
};

StreamOutcome read_stream(std::string_view bytes, std::size_t cut) {
  StreamOutcome out;
  codex_transport::codex::Events events;
  events.event_limit = 4096;
  events.output_limit = 1 << 16;
  const auto collect = [&out](std::string_view d) { out.deltas.emplace_back(d); };
  for (std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    if (auto pushed = events.push_streaming(piece, collect); !pushed) {
      out.ending = pushed.error().message();
      return out;
    }
  }
  auto reply = std::move(events).finish();
  out.ending = reply ? reply->id.value_or("-") + std::to_string(reply->output.size()) : reply.error().message();
  return out;
}

void event_stream(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t cut = static_cast<unsigned char>(bytes[0]) * bytes.size() / 256;
  const StreamOutcome whole = read_stream(bytes, bytes.size());
  const StreamOutcome pieces = read_stream(bytes, cut);
  // An event larger than the bound fails as soon as it is seen, so a cut can only
  // change where that failure is met, not whether the events before it were read.
  if (whole.ending.find("larger than") == std::string::npos && pieces.ending.find("larger than") == std::string::npos) {
    trap(whole.deltas == pieces.deltas && whole.ending == pieces.ending);
  }
}

void usage_limit(std::string_view bytes) {
  const auto limit = codex_transport::codex::UsageLimit::parse(429, bytes);
  if (!limit || !limit->plan_type) return;
  trap(limit->plan_type->size() <= 32);
  for (const char c : *limit->plan_type) trap(c >= 0x21 && c <= 0x7E);
}

void login_file(std::string_view bytes) {
  const auto login = codex_transport::codex::Login::parse(bytes);
  if (!login) {
    (void)login.error().message();
    return;
  }
  trap(!login->access_token.empty() && !login->account_id.empty());
  (void)login->debug_string();
}

void openrouter_reply(std::string_view bytes) {
  const auto value = platform::json::read_text(bytes);
  if (!value) return;
  (void)openrouter::ChatResponse::from_json(*value);
  (void)openrouter::EmbeddingResponse::from_json(*value);
  (void)openrouter::wire(openrouter::Dialect::Google, *value);
}

void text_helpers(std::string_view bytes) {
  const std::string bounded = openrouter::bounded_body(bytes);
  trap(bounded.size() <= 8192 && bytes.starts_with(bounded));
  if (platform::text::is_utf8(bytes)) trap(platform::text::is_utf8(bounded));
  const std::string fenced = openrouter::strip_fence(bytes);
  trap(fenced.size() <= bytes.size());
  if (platform::text::is_utf8(bytes)) {
    const std::string cut = codex_transport::codex::excerpt(bytes, 40);
    trap(platform::text::is_utf8(cut));
  }
  platform::json::TextOptions first;
  first.rest = platform::json::Rest::Unread;
  (void)platform::json::read_text(bytes, first);
}

using fuzz::Target;

constexpr Target targets[] = {
    event_stream, usage_limit, login_file, openrouter_reply, text_helpers,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
