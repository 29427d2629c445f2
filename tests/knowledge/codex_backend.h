#pragma once
// A loopback server that plays the Codex backend for the harvest's tests: replies
// from a script (the last one repeats), a login under a temporary CODEX_HOME whose
// token runs out an hour after the manual clock's time, and that clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/harvest_proposers.h"
#include "platform/base64.h"
#include "platform/clock.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace codex_backend {

using Json = nlohmann::ordered_json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;

inline std::string sse_event(const Json& event) { return "data: " + event.dump() + "\n\n"; }

inline Json function_item(std::string_view name, std::string_view arguments) {
  Json item = {{"type", "function_call"}, {"call_id", "c1"}, {"name", name}, {"arguments", arguments}};
  return item;
}
inline Json message_item(std::string_view text) {
  return Json{{"type", "message"}, {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}};
}

inline HttpReply stream_of(const std::vector<Json>& items, bool complete = true) {
  HttpReply r;
  r.content_type = "text/event-stream";
  std::string body;
  for (const Json& item : items) body += sse_event({{"type", "response.output_item.done"}, {"item", item}});
  if (complete) {
    body += sse_event(
        {{"type", "response.completed"},
         {"response",
          {{"id", "r1"}, {"model", "gpt-6-luna"}, {"usage", {{"input_tokens", 1000}, {"output_tokens", 200}}}}}});
  }
  r.chunks = {body};
  return r;
}

inline HttpReply failed_stream() {
  HttpReply r;
  r.content_type = "text/event-stream";
  r.chunks = {sse_event({{"type", "response.failed"}, {"response", {{"error", {{"message", "overloaded"}}}}}})};
  return r;
}

inline HttpReply status_of(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The priced reply of `stream_of`: 1,000 input and 200 output tokens of gpt-6-luna.
inline const double kReplyUsd = (1000 * 0.1 + 200 * 0.5) / 1e6;

// A Codex backend answering from a script (its last reply repeats), a login under
// a temporary CODEX_HOME, and a manual clock.
struct CodexBackend {
  explicit CodexBackend(std::vector<HttpReply> replies)
      : script(replies.begin(), replies.end()), server([this](const HttpRequest&) {
          std::lock_guard lock(mutex);
          HttpReply next = script.front();
          if (script.size() > 1) script.pop_front();
          return next;
        }) {
    const std::string jwt = fmt::format(
        "h.{}.sig", platform::base64::encode_url(fmt::format(R"({{"exp":{}}})", 1'700'000'000 + 3600)));
    home.write("auth.json",
               fmt::format(R"({{"auth_mode":"chatgpt","tokens":{{"access_token":"{}","account_id":"acct-9"}}}})", jwt));
    env.set("CODEX_HOME", home.path().string());
  }

  knowledge::harvest::Endpoints endpoints() const {
    knowledge::harvest::Endpoints e;
    e.codex.origin = server.base();
    e.codex.timeout = std::chrono::seconds(30);
    e.codex.clock = &clock;
    e.clock = &clock;
    return e;
  }
  knowledge::harvest::CodexProposer proposer(std::string_view model = "openai/gpt-6-luna") const {
    auto made = knowledge::harvest::CodexProposer::from_login(model, endpoints());
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }

  std::mutex mutex;
  std::deque<HttpReply> script;
  test_support::TempDir home;
  test_support::EnvGuard env;
  platform::clock::ManualClock clock;
  HttpServer server;
};

}  // namespace codex_backend
