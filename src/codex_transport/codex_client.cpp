// The Codex Responses transport: one POST per request, answered by an event stream.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "codex_transport/codex.h"
#include "platform/json_text.h"
#include "platform/wipe.h"

namespace codex_transport::codex {

using transport::Result;
using transport::TransportError;

namespace {

constexpr std::string_view kUserAgent = "dravenhal/1.0.0";
constexpr std::string_view kOriginator = "velquarine_dravenhal";
// An error body is only ever shown as a 400-character excerpt; beyond this much
// of it the rest is not read.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
constexpr std::size_t kStatusExcerptChars = 400;

bool is_success(int status) { return status >= 200 && status <= 299; }

// What the sink saw of one response.
struct Received {
  int status = 0;
  std::optional<std::string> content_type;
  std::string error_body;
  bool error_body_cut = false;
  std::optional<TransportError> stream_failure;
};

}  // namespace

std::expected<CodexTransport, LoginError> CodexTransport::make(std::filesystem::path source,
                                                               std::string_view session_id, CodexSettings settings) {
  if (auto checked = Login::load(source, *settings.clock); !checked) return std::unexpected(std::move(checked.error()));
  platform::http::Options options;
  options.user_agent = std::string(kUserAgent);
  std::string url = settings.base_url() + "/responses";
  return CodexTransport(std::move(source), std::move(url), std::string(session_id), std::move(settings),
                        platform::http::Client(std::move(options)));
}

std::expected<Login, LoginError> CodexTransport::login() const { return Login::load(source_, *settings_.clock); }

Result<transport::Reply> CodexTransport::respond_streaming(const transport::Request& request,
                                                           const transport::OnDelta& on_delta,
                                                           std::stop_token stop) const {
  auto login = this->login();
  if (!login) return std::unexpected(TransportError::login(std::move(login.error())));

  platform::http::Request post;
  post.method = "POST";
  post.url = url_;
  post.total_timeout = settings_.timeout;
  post.stop = std::move(stop);
  post.headers = {
      {"originator", std::string(kOriginator)},
      {"session-id", session_id_},
      {"Accept", "text/event-stream"},
      {"Content-Type", "application/json"},
      {"Authorization", fmt::format("Bearer {}", login->access_token.expose())},
      {"ChatGPT-Account-ID", login->account_id},
  };
  post.body = platform::json::compact(body(request));

  Events events;
  Received received;
  const platform::http::Client::Sink sink = [&](const platform::http::Response& head, std::string_view piece) {
    received.status = head.status;
    if (is_success(head.status)) {
      if (auto pushed = events.push_streaming(piece, on_delta); !pushed) {
        received.stream_failure = std::move(pushed.error());
        return false;
      }
      return true;
    }
    if (!received.content_type) {
      if (auto type = head.header("content-type")) received.content_type = std::string(*type);
    }
    received.error_body.append(piece.substr(0, kErrorBodyLimit - received.error_body.size()));
    if (received.error_body.size() >= kErrorBodyLimit) {
      received.error_body_cut = true;
      return false;
    }
    return true;
  };
  auto head = client_.stream(post, sink);
  platform::wipe(post.headers[4].value);

  if (received.stream_failure) return std::unexpected(std::move(*received.stream_failure));
  if (head) {
    received.status = head->status;
    if (auto type = head->header("content-type")) received.content_type = std::string(*type);
  } else if (!received.error_body_cut) {
    const platform::http::Error& error = head.error();
    if (error.status() == 0) return std::unexpected(sent_error(error));
    if (is_success(error.status())) return std::unexpected(TransportError::Stream{error.message()});
    // An error body that cannot be read counts as empty.
    received.status = error.status();
    received.error_body.clear();
  }
  if (is_success(received.status)) return std::move(events).finish();
  const std::string text = platform::http::body_text(received.error_body, received.content_type);
  return std::unexpected(
      TransportError::Status{static_cast<std::uint16_t>(received.status), excerpt(text, kStatusExcerptChars)});
}

}  // namespace codex_transport::codex
