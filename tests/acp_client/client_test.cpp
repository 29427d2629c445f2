// The client over plain pipes, with the test playing the agent: writes the agent
// does not take never hold a request past its silence limit or its stop, an agent
// that writes while it is written to is served, and the stop probe is asked however
// fast lines arrive.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "acp_client/client.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/blocking_clock.h"

namespace acp_client_test {
namespace client_tests {

using namespace std::chrono_literals;
using acp_client::client::Client;
using acp_client::client::ClientError;
using acp_client::client::Wait;
using Json = nlohmann::ordered_json;
using Outcome = std::expected<Json, ClientError>;

// The two pipes between a client and the test: the test writes the agent's lines
// into `agent_out` and reads what the client wrote from `agent_in`.
struct Pipes {
  platform::Fd agent_out;
  platform::Fd agent_in;
  std::optional<Client> client;

  explicit Pipes(const platform::clock::Clock& clock) {
    auto out = platform::process::make_pipe();
    auto in = platform::process::make_pipe();
    if (!out || !in) throw std::runtime_error("no pipes");
    client.emplace(std::move(out->first), std::move(in->second), clock);
    agent_out = std::move(out->second);
    agent_in = std::move(in->first);
  }

  void say(std::string_view line) const {
    ASSERT_TRUE(platform::process::write_all(agent_out.get(), fmt::format("{}\n", line)));
  }

  // What the client has written so far, as lines (the pipe's end need not come).
  std::vector<std::string> written_lines() const {
    std::string text;
    (void)platform::process::set_nonblocking(agent_in.get());
    char chunk[65536];
    for (ssize_t n; (n = ::read(agent_in.get(), chunk, sizeof chunk)) > 0;)
      text.append(chunk, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  }
};

// A prompt larger than any pipe holds.
Json big_params() {
  Json params = Json::object();
  params["text"] = std::string(1 << 20, 'p');
  return params;
}

TEST(ClientTest, AnAgentThatDoesNotReadCannotHoldARequest) {
  enum class Then { Stop, Silence, StopAndCancel };
  struct Case {
    Then then;
    std::string failure;
  };
  const Case cases[] = {
      {Then::Stop, "stopped before the agent answered"},
      {Then::Silence, "the agent wrote nothing on `big` for 60 s"},
      {Then::StopAndCancel, "stopped before the agent answered"},
  };
  for (const auto& c : cases) {
    test_support::BlockingClock clock;
    Pipes pipes(clock);
    std::atomic<bool> stop = false;
    Wait wait{60s, [&] { return stop.load(); }, std::nullopt};
    if (c.then == Then::StopAndCancel) wait.cancel = Wait::Cancel{"s1", 10s};
    const auto start = clock.now();
    std::optional<Outcome> outcome;
    std::jthread requester([&] {
      acp_client::client::Ignore ignore;
      outcome.emplace(pipes.client->request("big", big_params(), ignore, wait));
    });
    // The request waits on its clock although the agent reads nothing.
    const bool waiting = clock.await_deadline(start + 100ms);
    if (!waiting) {
      pipes.agent_in.reset();  // frees a write that blocks
    } else if (c.then == Then::Silence) {
      clock.advance(60s);
    } else {
      stop = true;
      clock.advance(100ms);
      if (c.then == Then::StopAndCancel) {
        // The cancel waits behind the prompt; the grace bounds it all the same.
        ASSERT_TRUE(clock.await_deadline(start + 200ms));
        clock.advance(10s);
      }
    }
    requester.join();
    ASSERT_TRUE(waiting) << "the request blocked on its write";
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().to_string(), c.failure);
  }
}

TEST(ClientTest, AnAgentThatWritesWhileItIsWrittenToIsServed) {
  test_support::BlockingClock clock;
  Pipes pipes(clock);
  const auto start = clock.now();
  const std::string update =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"some words of the answer"}}}})";
  constexpr int updates = 2'000;  // far more than a pipe holds

  // The agent writes before it reads: all its updates and a permission request,
  // then the client's lines.
  std::string read_back;
  std::jthread agent([&] {
    std::string burst;
    for (int i = 0; i < updates; ++i) burst += update + "\n";
    burst +=
        R"({"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{"options":[{"optionId":"yes","kind":"allow_once"}]}})";
    burst += "\n";
    if (!platform::process::write_all(pipes.agent_out.get(), burst)) return;
    char chunk[65536];
    for (std::ptrdiff_t lines = 0; lines < 2;) {
      const ssize_t n = ::read(pipes.agent_in.get(), chunk, sizeof chunk);
      if (n <= 0) return;
      lines += std::count(chunk, chunk + n, '\n');
      read_back.append(chunk, static_cast<std::size_t>(n));
    }
  });

  struct Counter final : acp_client::client::Handler {
    int updates = 0;
    void update(acp_client::wire::Update) override { ++updates; }
    acp_client::wire::PermissionAnswer permission(const acp_client::wire::PermissionRequest& request) override {
      return acp_client::wire::PermissionAnswer::select(std::string(request.allow_once().value_or("none")));
    }
    std::optional<acp_client::client::Deferred> permission_later(const acp_client::wire::PermissionRequest&) override {
      return std::nullopt;
    }
    void notification(std::string_view, const Json&) override {}
    std::variant<Json, acp_client::wire::RpcError> reverse(std::string_view method, const Json&) override {
      return acp_client::wire::RpcError::method_not_found(method);
    }
  } counter;
  std::optional<Outcome> outcome;
  std::jthread requester([&] {
    outcome.emplace(pipes.client->request("big", big_params(), counter, Wait{60s, {}, {}}));
  });

  // The request waits for its reply on the clock once both sides are through.
  const bool waiting = clock.await_deadline(start + 100ms);
  if (!waiting) {
    pipes.agent_in.reset();  // frees a write that blocks, so the request ends
    requester.join();
    pipes.client.reset();  // and so does the agent's
    agent.join();
    FAIL() << "the client and the agent blocked each other";
  }
  agent.join();
  pipes.say(R"({"jsonrpc":"2.0","id":1,"result":{"done":true}})");
  requester.join();
  ASSERT_TRUE(*outcome) << outcome->error().to_string();
  EXPECT_EQ((**outcome)["done"], true);
  EXPECT_EQ(counter.updates, updates);
  // Whole lines, in order: the prompt first, then the reply written while it went out.
  const auto end = read_back.find('\n');
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(read_back.starts_with(R"({"jsonrpc":"2.0","id":1,"method":"big","params":{"text":"ppp)"));
  EXPECT_EQ(end, std::string(R"({"jsonrpc":"2.0","id":1,"method":"big","params":{"text":""}})").size() + (1 << 20));
  EXPECT_EQ(read_back.substr(end + 1),
            std::string(R"({"jsonrpc":"2.0","id":"p1","result":{"outcome":{"outcome":"selected","optionId":"yes"}}})") +
                "\n");
}

// A clock on which every reading of the time is 50 ms after the one before: an
// agent whose lines come 50 ms apart, whatever the machine's speed.
class StreamingClock final : public platform::clock::Clock {
 public:
  platform::clock::Time now() const override {
    base_.advance(50ms);
    return base_.now();
  }
  platform::clock::System::time_point wall() const override { return base_.wall(); }
  bool sleep_until(platform::clock::Time deadline, std::stop_token stop) const override {
    return base_.sleep_until(deadline, std::move(stop));
  }
  std::unique_ptr<platform::clock::Timer> timer(std::optional<platform::clock::Time> deadline) const override {
    return base_.timer(deadline);
  }

 private:
  mutable platform::clock::ManualClock base_;
};

TEST(ClientTest, TheStopProbeIsAskedWhileLinesStream) {
  StreamingClock clock;
  Pipes pipes(clock);
  for (int i = 0; i < 20; ++i) {
    pipes.say(
        R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"."}}}})");
  }
  pipes.say(R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})");
  int asked = 0;
  acp_client::client::Ignore ignore;
  const Wait wait{1200s, [&] { return ++asked > 0; }, Wait::Cancel{"s1", 10s}};
  auto outcome = pipes.client->request("session/prompt", Json::object(), ignore, wait);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(asked, 1) << "asked within 100 ms of streaming, and not again once the cancel went out";
  const auto lines = pipes.written_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
}

}  // namespace client_tests
}  // namespace acp_client_test
