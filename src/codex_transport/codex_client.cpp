// The Codex Responses transport: one POST per request, answered by an event stream.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "codex_transport/codex.h"
#include "platform/json_text.h"
#include "platform/wipe.h"

namespace codex_transport::codex {

using transport::Result;
using transport::TransportError;

namespace {

constexpr std::string_view kUserAgent = "dravenhal/1.0.0";
constexpr std::string_view kOriginator = "velquarine_dravenhal";
constexpr std::size_t kStatusExcerptChars = 400;

bool is_success(int status) { return status >= 200 && status <= 299; }

std::uint64_t character_starts(std::string_view bytes) {
  return static_cast<std::uint64_t>(
      std::count_if(bytes.begin(), bytes.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

StreamEnd stream_events(const platform::http::Client& client, const platform::http::Request& post,
                        const transport::OnDelta& on_delta, const StreamOptions& options) {
  Events events;
  ErrorBody error_body;
  int status = 0;
  bool kept_whole = false;  // the kept bytes of an error body are all in
  std::optional<TransportError> stream_failure;
  const platform::http::Client::Sink sink = [&](const platform::http::Response& head, std::string_view piece) {
    status = head.status;
    if (is_success(head.status)) {
      if (options.on_chunk) options.on_chunk(piece);
      if (auto pushed = events.push_streaming(piece, on_delta); !pushed) {
        stream_failure = std::move(pushed.error());
        return false;
      }
      return true;
    }
    if (!error_body.content_type) {
      if (auto type = head.header("content-type")) error_body.content_type = std::string(*type);
    }
    const std::size_t room = max_error_body_bytes - error_body.kept.size();
    error_body.kept.append(piece.substr(0, room));
    if (piece.size() >= room) kept_whole = true;
    if (piece.size() > room) error_body.unkept_chars += character_starts(piece.substr(room));
    return options.count_error_body || !kept_whole;
  };
  auto head = client.stream(post, sink);

  if (stream_failure) return std::move(*stream_failure);
  if (head) {
    status = head->status;
    if (auto type = head->header("content-type")) error_body.content_type = std::string(*type);
  } else if (head.error().status() == 0 || is_success(head.error().status())) {
    return std::move(head.error());
  } else {
    status = head.error().status();
    if (!kept_whole) error_body.kept.clear();  // a body that broke off counts as empty
  }
  if (is_success(status)) {
    auto reply = std::move(events).finish();
    if (!reply) return std::move(reply.error());
    return std::move(*reply);
  }
  error_body.status = static_cast<std::uint16_t>(status);
  return error_body;
}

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

  StreamEnd end = stream_events(client_, post, on_delta);
  platform::wipe(post.headers[4].value);

  if (auto* reply = std::get_if<transport::Reply>(&end)) return std::move(*reply);
  if (auto* failure = std::get_if<TransportError>(&end)) return std::unexpected(std::move(*failure));
  if (auto* error = std::get_if<platform::http::Error>(&end)) {
    if (error->status() == 0) return std::unexpected(sent_error(*error));
    return std::unexpected(TransportError::Stream{error->message()});
  }
  const auto& error_body = std::get<ErrorBody>(end);
  const std::string text = platform::http::body_text(error_body.kept, error_body.content_type);
  return std::unexpected(TransportError::Status{error_body.status, excerpt(text, kStatusExcerptChars)});
}

}  // namespace codex_transport::codex
