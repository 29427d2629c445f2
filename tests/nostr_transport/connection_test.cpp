// The relay connection against the tests' scripted relay (tests/support/
// relay_server.h) on 127.0.0.1: authentication, the frame budget, message bounds,
// deadlines, bad frames and TLS.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nostr/contracts/json.h"
#include "nostr/domain/expanded.h"
#include "nostr_transport/nostr_transport.h"
#include "nostr_transport/websocket.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/hex.h"
#include "platform/json_text.h"
#include "platform/tls.h"
#include "support/closed_port.h"
#include "support/relay_server.h"
#include "support/tls_identity.h"

namespace {

using namespace std::chrono_literals;
using nostr::domain::event::Event;
using nostr::domain::event::Tag;
using nostr_transport::Connection;
using test_support::TlsIdentity;
using test_support::make_tls_identity;
using test_support::relay::RelayServer;
using test_support::relay::Session;
using ::testing::HasSubstr;
using Value = nlohmann::ordered_json;

constexpr std::array<std::uint8_t, 32> kSecret = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

constexpr std::string_view kCredentialShape = "a NIP-AA credential is a four-element auth tag";
constexpr std::string_view kLifetimeBound = "relay connection lifetime must be within 120 seconds";
constexpr std::string_view kConnectDeadline = "relay connection deadline exceeded";
constexpr std::string_view kNoChallenge = "relay did not issue a bounded authentication challenge";
constexpr std::string_view kNotAcknowledged = "relay authentication was not acknowledged";
constexpr std::string_view kFrameBound = "relay exceeded its frame bound";
constexpr std::string_view kReadDeadline = "relay read deadline exceeded";
constexpr std::string_view kDisconnected = "relay disconnected before completing the operation";
constexpr std::string_view kMessageBound = "relay message exceeds its byte bound";

// A clock that the test moves. Its time stands still until `advance`, so waits for
// the relay are never cut short; once `jump_when_blocked` is set, a wait that has
// nothing left to do moves the time to its deadline at once, as if the relay had
// stayed silent that long.
class ManualClock final : public platform::clock::Clock {
 public:
  platform::clock::Time now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  platform::clock::System::time_point wall() const override { return platform::clock::System::time_point(); }
  bool sleep_until(platform::clock::Time deadline, std::stop_token) const override {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, deadline);
    return true;
  }
  std::unique_ptr<platform::clock::Timer> timer(std::optional<platform::clock::Time> deadline) const override {
    return std::make_unique<JumpingTimer>(*this, deadline);
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  void jump_when_blocked() {
    std::lock_guard lock(mutex_);
    jump_ = true;
  }

 private:
  // Asked how long to block: 1 ms of real time between looks while the clock
  // stands, or, when jumping, none after moving the time to the deadline.
  class JumpingTimer final : public platform::clock::Timer {
   public:
    JumpingTimer(const ManualClock& clock, std::optional<platform::clock::Time> deadline)
        : clock_(clock), deadline_(deadline) {}
    int fd() const override { return -1; }
    int poll_timeout() const override {
      std::lock_guard lock(clock_.mutex_);
      if (!clock_.jump_ || !deadline_) return 1;
      clock_.now_ = std::max(clock_.now_, *deadline_);
      return 0;
    }
    bool expired() const override { return deadline_ && clock_.now() >= *deadline_; }
    void clear() override {}

   private:
    const ManualClock& clock_;
    std::optional<platform::clock::Time> deadline_;
  };

  mutable std::mutex mutex_;
  mutable platform::clock::Time now_ = platform::clock::Time(1000h);
  bool jump_ = false;
};

std::expected<Connection, std::string> connect(const std::string& url, std::chrono::nanoseconds lifetime = 20s,
                                               const std::optional<Tag>& credential = std::nullopt,
                                               std::shared_ptr<ManualClock> clock = nullptr) {
  // The first TLS configuration of a process parses the built-in roots, which is
  // slow under the sanitizers; do it before any short lifetime starts.
  static const bool warm = nostr_transport::tls_connector().has_value();
  EXPECT_TRUE(warm);
  if (clock) return Connection::connect_as(url, kSecret, credential, lifetime, std::move(clock));
  return Connection::connect_as(url, kSecret, credential, lifetime);
}

// A relay that authenticates the client and then runs `then`.
test_support::relay::Script authenticated(std::function<void(Session&)> then = {}) {
  return [then = std::move(then)](Session& session) {
    session.authenticate();
    if (then) then(session);
  };
}

std::string compact(const Value& value) { return platform::json::compact(value); }

// A JSON string whose compact text is exactly `bytes` long.
Value string_of_length(std::size_t bytes) { return Value(std::string(bytes - 2, 'a')); }

std::string frame(std::uint8_t first, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(first));
  out.push_back(static_cast<char>(payload.size()));
  out.append(payload);
  return out;
}

TEST(ConnectAs, RefusesBadArgumentsBeforeConnecting) {
  RelayServer relay(authenticated());
  struct Case {
    std::optional<Tag> credential;
    std::chrono::nanoseconds lifetime;
    std::string_view error;
  };
  const Case cases[] = {
      {Tag{"auth", "a", "b"}, 5s, kCredentialShape},
      {Tag{"auth", "a", "b", "c", "d"}, 5s, kCredentialShape},
      {Tag{"Auth", "a", "b", "c"}, 0s, kCredentialShape},  // the credential is checked first
      {Tag{}, 5s, kCredentialShape},
      {std::nullopt, 0s, kLifetimeBound},
      {std::nullopt, -1s, kLifetimeBound},
      {std::nullopt, 120s + 1ns, kLifetimeBound},
      {Tag{"auth", "a", "b", "c"}, 121s, kLifetimeBound},
  };
  for (const auto& c : cases) {
    auto result = connect(relay.url(), c.lifetime, c.credential);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << c.lifetime.count();
  }
  EXPECT_EQ(relay.connections(), 0);
}

// A port on 127.0.0.1 whose connections the system completes and nobody answers.
class MuteListener {
 public:
  MuteListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(socket_.get(), 4), 0);
    EXPECT_EQ(::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}", port_); }

 private:
  platform::Fd socket_;
  std::uint16_t port_ = 0;
};

TEST(ConnectAs, AcceptsLifetimesAtTheBounds) {
  RelayServer relay(authenticated());
  auto clock = std::make_shared<ManualClock>();
  auto longest = connect(relay.url(), 120s, std::nullopt, clock);
  ASSERT_TRUE(longest.has_value()) << longest.error();
  EXPECT_EQ(longest->deadline(), clock->now() + 120s);

  // The upgrade's answer never comes, so the shortest lifetime runs out connecting.
  MuteListener mute;
  auto shortest = connect(mute.url(), 1ns);
  ASSERT_FALSE(shortest.has_value());
  EXPECT_EQ(shortest.error(), kConnectDeadline);
}

TEST(ConnectAs, SignsTheChallengeWithRelayChallengeAndCredentialTags) {
  RelayServer relay(authenticated());
  // Given as the caller wrote it: the tag keeps the URL unnormalised.
  std::string url = fmt::format("WS://127.0.0.1:{}/nostr?x=1#frag", relay.port());
  Tag credential{"auth", "kind-0-credential", "sig", "extra"};
  auto before = static_cast<std::uint64_t>(std::time(nullptr));
  {
    auto connection = connect(url, 20s, credential);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    EXPECT_EQ(connection->frame_budget(), 254u);
  }
  auto after = static_cast<std::uint64_t>(std::time(nullptr));

  auto record = relay.finish();
  EXPECT_EQ(record.failure, "");
  ASSERT_TRUE(record.auth_event.has_value());
  const Event& event = *record.auth_event;
  EXPECT_EQ(event.kind, 22242);
  EXPECT_EQ(event.content, "");
  EXPECT_GE(event.created_at, before);
  EXPECT_LE(event.created_at, after);
  std::vector<Tag> tags = {Tag{"relay", url}, Tag{"challenge", "challenge-7f3a"}, credential};
  EXPECT_EQ(event.tags, tags);
  auto signer = nostr::domain::expanded::RelaySigner::from_secret_hex(platform::hex::encode_lower(kSecret));
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(event.pubkey, signer->pubkey());
}

TEST(ConnectAs, RefusesChallengesThatAreNotBounded) {
  struct Case {
    std::string first;  // the relay's first message
    bool accepted;
  };
  const Case cases[] = {
      {compact(Value::array({"AUTH", std::string(4096, 'c')})), true},
      {compact(Value::array({"AUTH", "\u00e9" + std::string(4094, 'c')})), true},  // bytes, not characters
      {compact(Value::array({"AUTH", std::string(4097, 'c')})), false},
      {compact(Value::array({"AUTH", "\u00e9" + std::string(4095, 'c')})), false},
      {compact(Value::array({"AUTH", ""})), false},
      {compact(Value::array({"AUTH", "c", "extra"})), false},
      {compact(Value::array({"AUTH"})), false},
      {compact(Value::array({"AUTH", 7})), false},
      {compact(Value::array({"auth", "c"})), false},
      {R"({"AUTH":"c"})", false},
      {compact(Value::array({"NOTICE", "hello"})), false},  // another message first
  };
  for (const auto& c : cases) {
    RelayServer relay([&](Session& session) {
      session.text(c.first);
      if (c.accepted) {
        auto value = nostr::contracts::json::parse_strict(c.first);
        session.acknowledge((*value)[1].get<std::string>());
      }
    });
    auto connection = connect(relay.url());
    if (c.accepted) {
      EXPECT_TRUE(connection.has_value()) << connection.error();
    } else {
      ASSERT_FALSE(connection.has_value()) << c.first.substr(0, 60);
      EXPECT_EQ(connection.error(), kNoChallenge) << c.first.substr(0, 60);
    }
  }
}

TEST(ConnectAs, RefusesAnythingButAnAcknowledgementOfItsEvent) {
  auto upper = [](std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  };
  struct Case {
    std::string_view name;
    std::function<std::vector<Value>(const std::string& id)> answers;
    bool accepted;
  };
  const Case cases[] = {
      {"four elements",
       [](auto& id) {
         return std::vector{Value::array({"OK", id, true, ""})};
       },
       true},
      {"any fourth element",
       [](auto& id) {
         return std::vector{Value::array({"OK", id, true, Value::object()})};
       },
       true},
      {"three elements",
       [](auto& id) {
         return std::vector{Value::array({"OK", id, true})};
       },
       false},
      {"upper-case id",
       [&](auto& id) {
         return std::vector{Value::array({"OK", upper(id), true, ""})};
       },
       false},
      {"false",
       [](auto& id) {
         return std::vector{Value::array({"OK", id, false, "auth-required: no"})};
       },
       false},
      {"true as text",
       [](auto& id) {
         return std::vector{Value::array({"OK", id, "true", ""})};
       },
       false},
      {"another id",
       [](auto&) {
         return std::vector{Value::array({"OK", std::string(64, '0'), true, ""})};
       },
       false},
      {"notice first",
       [](auto& id) {
         return std::vector{Value::array({"NOTICE", "wait"}), Value::array({"OK", id, true, ""})};
       },
       false},
  };
  for (const auto& c : cases) {
    RelayServer relay([&](Session& session) {
      session.text(compact(Value::array({"AUTH", "challenge"})));
      Event event = session.read_auth();
      for (const auto& answer : c.answers(event.id)) session.text(compact(answer));
    });
    auto connection = connect(relay.url());
    if (c.accepted) {
      EXPECT_TRUE(connection.has_value()) << c.name << ": " << connection.error();
    } else {
      ASSERT_FALSE(connection.has_value()) << c.name;
      EXPECT_EQ(connection.error(), kNotAcknowledged) << c.name;
    }
  }
}

TEST(ConnectAs, ReportsTheClientsErrors) {
  // A port that nobody listens on.
  const std::uint16_t closed_port = test_support::closed_port();
  auto answering = [](std::string response) {
    return RelayServer::answering_upgrade_with([response](std::string_view) { return response; });
  };
  auto wrong_accept = answering("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: bm90IHRoZSByaWdodCBrZXk=\r\n\r\n");
  auto not_found = answering("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  auto garbage = answering("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  auto subprotocol = RelayServer::answering_upgrade_with([](std::string_view key) {
    return fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: {}\r\nSec-WebSocket-Protocol: chat\r\n\r\n",
                       test_support::relay::accept_key(key));
  });
  struct Case {
    std::string url;
    std::string error_part;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", "ws:// or wss://"},
      {"127.0.0.1:1", "ws:// or wss://"},
      {"ws://", "no host"},
      {"ws://127.0.0.1:99999/", "invalid port"},
      {"ws://127.0.0.1:0/", "invalid port"},
      {"ws://user:secret@127.0.0.1:1/", "user credentials"},
      {"ws://127.0.0.1:1/a\r\nX-Injected: 1", "printable ASCII"},
      {"ws://[::1/", "invalid IPv6 address"},
      {"ws://[::1:1/", "invalid IPv6 address"},
      {"ws://1.2.3.4.5/", "invalid IPv4 address"},
      {fmt::format("ws://127.0.0.1:{}/", closed_port), fmt::format("cannot reach 127.0.0.1:{}: ", closed_port)},
      {fmt::format("ws://127.0.0.1:{}/", not_found->port()), "HTTP status 404"},
      {fmt::format("ws://127.0.0.1:{}/", wrong_accept->port()), "Sec-WebSocket-Accept"},
      {fmt::format("ws://127.0.0.1:{}/", garbage->port()), "malformed upgrade response"},
      {fmt::format("ws://127.0.0.1:{}/", subprotocol->port()), "not offered"},
  };
  for (const auto& c : cases) {
    auto connection = connect(c.url);
    ASSERT_FALSE(connection.has_value()) << c.url;
    EXPECT_THAT(connection.error(), HasSubstr(c.error_part)) << c.url;
  }
}

// Relay URLs are read by the program's URL reader and used in its written form.
TEST(ConnectAs, RelayUrlsReadAsTheUrlReaderReadsThem) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string target;
  };
  const Case cases[] = {
      {"WS://Relay.Example", "relay.example", 80, "/"},
      {"wss://relay.example:443/a/../b?x=%7e#frag", "relay.example", 443, "/b?x=%7e"},
      {"ws:\\127.0.0.1:7000\\a", "127.0.0.1", 7000, "/a"},
      {"ws:0x7f.1:7000", "127.0.0.1", 7000, "/"},
      {"ws://[0:0::1]:7000/\"q\"", "::1", 7000, "/%22q%22"},
  };
  for (const auto& c : cases) {
    auto url = nostr_transport::websocket::parse_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
}

TEST(ConnectAs, KeepsFramesThatArriveWithTheUpgradeResponse) {
  // The challenge and the next message travel in the same write as the 101.
  auto relay = RelayServer::answering_upgrade_with([](std::string_view key) {
    return fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: {}\r\n\r\n",
                       test_support::relay::accept_key(key)) +
           frame(0x81, R"(["AUTH","early"])") + frame(0x81, R"(["NOTICE","not an OK"])");
  });
  auto connection = connect(fmt::format("ws://127.0.0.1:{}", relay->port()));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), kNotAcknowledged);  // both frames were read
}

TEST(FrameBudget, IsReplacedAndCappedAndSpentByPingsAndPongs) {
  RelayServer relay(authenticated([](Session& session) {
    session.ping("are you there");
    session.pong("unasked");
    session.text(R"(["EVENT","sub",{"n":1}])");
  }));
  auto connection = connect(relay.url());
  ASSERT_TRUE(connection.has_value()) << connection.error();
  EXPECT_EQ(connection->frame_budget(), 254u);
  auto value = connection->next();
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(compact(*value), R"(["EVENT","sub",{"n":1}])");
  EXPECT_EQ(connection->frame_budget(), 251u);  // ping, pong and text

  Connection raised = std::move(*connection).with_frame_budget(10'000);
  EXPECT_EQ(raised.frame_budget(), 4096u);
  Connection lowered = std::move(raised).with_frame_budget(300);
  EXPECT_EQ(lowered.frame_budget(), 300u);
  Connection spent = std::move(lowered).with_frame_budget(0);
  auto refused = spent.next();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kFrameBound);
  { Connection dropped = std::move(spent); }

  auto record = relay.finish();
  EXPECT_EQ(record.failure, "");
  EXPECT_EQ(record.pongs, std::vector<std::string>{"are you there"});
}

TEST(FrameBudget, EndlessPingsRunIntoIt) {
  RelayServer relay(authenticated([](Session& session) {
    // One write: the client drops the connection after three pings, and a write
    // after that would end the relay's side before it had read the pongs.
    std::string frames;
    for (int i = 0; i < 5; ++i) frames += frame(0x89, fmt::format("ping {}", i));
    session.raw(frames + frame(0x81, "[1]"));
  }));
  auto connection = connect(relay.url());
  ASSERT_TRUE(connection.has_value()) << connection.error();
  Connection limited = std::move(*connection).with_frame_budget(3);
  auto value = limited.next();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), kFrameBound);
  EXPECT_EQ(limited.frame_budget(), 0u);
  { Connection dropped = std::move(limited); }
  auto record = relay.finish();
  EXPECT_EQ(record.pongs, (std::vector<std::string>{"ping 0", "ping 1", "ping 2"}));
}

TEST(Next, MalformedTextIsAContractErrorAndTheConnectionGoesOn) {
  RelayServer relay(authenticated([](Session& session) {
    session.text("[1,]");
    session.text(R"({"a":1,"a":2})");
    session.text(R"(["NOTICE","still here"])");
  }));
  auto connection = connect(relay.url());
  ASSERT_TRUE(connection.has_value()) << connection.error();
  auto first = connection->next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "malformed: unexpected byte");
  auto second = connection->next();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "malformed: duplicate object key");
  auto third = connection->next();
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ((*third)[1], "still here");
}

TEST(Next, ReadsFullSizeAndFragmentedMessages) {
  std::string full = compact(string_of_length(nostr_transport::message_byte_limit));
  RelayServer relay(authenticated([&](Session& session) {
    session.text(full);
    // ["a","b"] in three fragments with a ping between them.
    session.raw(frame(0x01, R"(["a")"));
    session.raw(frame(0x89, "mid"));
    session.raw(frame(0x00, R"(,"b)"));
    session.raw(frame(0x80, R"("])"));
  }));
  auto connection = connect(relay.url());
  ASSERT_TRUE(connection.has_value()) << connection.error();
  auto big = connection->next();
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->get_ref<const std::string&>().size(), full.size() - 2);
  auto joined = connection->next();
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_EQ(compact(*joined), R"(["a","b"])");
  { Connection dropped = std::move(*connection); }
  EXPECT_EQ(relay.finish().pongs, std::vector<std::string>{"mid"});
}

TEST(Next, BadFramesAndEndsOfTheStreamAreDisconnections) {
  struct Case {
    std::string_view name;
    std::function<void(Session&)> relay;
  };
  const Case cases[] = {
      {"binary message", [](Session& s) { s.binary(R"(["EVENT"])"); }},
      {"close frame", [](Session& s) { s.close_frame(); }},
      {"connection ended", [](Session& s) { s.hang_up(); }},
      {"oversize message",
       [](Session& s) { s.text(compact(string_of_length(nostr_transport::message_byte_limit + 1))); }},
      {"oversize in fragments",
       [](Session& s) {
         std::string half(nostr_transport::message_byte_limit / 2 + 1, ' ');
         std::string head = std::string("\x01\x7F", 2);  // text, not final, 64-bit length
         for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((half.size() >> (8 * i)) & 0xFF));
         s.raw(head + half);
         head[0] = '\x80';  // final continuation
         s.raw(head + half);
       }},
      {"text that is not UTF-8", [](Session& s) { s.raw(frame(0x81, "[\"\xC3\x28\"]")); }},
      {"masked frame", [](Session& s) { s.raw(std::string("\x81\x83\x00\x00\x00\x00[1]", 9)); }},
      {"reserved bit", [](Session& s) { s.raw(frame(0xC1, "[1]")); }},
      {"unknown opcode", [](Session& s) { s.raw(frame(0x83, "[1]")); }},
      {"continuation outside a message", [](Session& s) { s.raw(frame(0x80, "[1]")); }},
      {"fragmented ping", [](Session& s) { s.raw(frame(0x09, "p")); }},
      {"new message inside a fragmented one", [](Session& s) { s.raw(frame(0x01, "[1") + frame(0x81, "]")); }},
  };
  for (const auto& c : cases) {
    RelayServer relay(authenticated(c.relay));
    auto connection = connect(relay.url());
    ASSERT_TRUE(connection.has_value()) << c.name << ": " << connection.error();
    auto value = connection->next();
    ASSERT_FALSE(value.has_value()) << c.name;
    EXPECT_EQ(value.error(), kDisconnected) << c.name;
  }
}

// A client may hold several connections to one relay: a request published on one
// is answered on the subscription the other holds.
TEST(Send, ConnectionsToOneRelayStandApart) {
  std::promise<std::string> published;
  auto request = published.get_future().share();
  RelayServer relay(authenticated([&published, request](Session& session) {
    if (session.index() == 0) {
      const auto subscription = session.read();  // ["REQ", "answers", ...]
      if (!subscription) return;
      session.text(compact(Value::array({"EVENT", "answers", Value::object({{"answer_to", request.get()}})})));
    } else if (const auto text = session.read()) {
      published.set_value(*text);
    }
  }));
  struct Unblock {  // frees the first script, should the test stop before the request came
    std::promise<std::string>& promise;
    ~Unblock() {
      try {
        promise.set_value("none");
      } catch (const std::future_error&) {
      }
    }
  } unblock{published};
  auto subscriber = connect(relay.url());
  ASSERT_TRUE(subscriber.has_value()) << subscriber.error();
  ASSERT_TRUE(subscriber->send(Value::array({"REQ", "answers", Value::object({{"kinds", Value::array({7})}})})));
  auto publisher = connect(relay.url());
  ASSERT_TRUE(publisher.has_value()) << publisher.error();
  ASSERT_TRUE(publisher->send(Value::array({"EVENT", Value::object({{"kind", 7}})})).has_value());

  auto answer = subscriber->next();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(compact(*answer), R"(["EVENT","answers",{"answer_to":"[\"EVENT\",{\"kind\":7}]"}])");
  EXPECT_TRUE(std::move(*subscriber).close().has_value());
  EXPECT_TRUE(std::move(*publisher).close().has_value());
  const auto records = relay.finish_all();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.failure, "");
    EXPECT_TRUE(record.close_frame);
  }
  EXPECT_EQ(records[1].texts.back(), R"(["EVENT",{"kind":7}])");
}

TEST(Send, WritesCompactTextUpToTheByteBound) {
  RelayServer relay(authenticated());
  auto connection = connect(relay.url());
  ASSERT_TRUE(connection.has_value()) << connection.error();
  Value request = Value::array({"REQ", "sub", Value::object({{"kinds", Value::array({1, 22242})}, {"limit", 2}})});
  ASSERT_TRUE(connection->send(request).has_value());
  auto full = connection->send(string_of_length(nostr_transport::message_byte_limit));
  EXPECT_TRUE(full.has_value()) << full.error();
  auto over = connection->send(string_of_length(nostr_transport::message_byte_limit + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), kMessageBound);
  EXPECT_EQ(connection->frame_budget(), 254u);  // sending costs no budget
  ASSERT_TRUE(connection->send(Value::array({"CLOSE", "sub"})).has_value());
  { Connection dropped = std::move(*connection); }

  auto record = relay.finish();
  ASSERT_EQ(record.texts.size(), 4u);  // the AUTH message first
  EXPECT_EQ(record.texts[1], R"(["REQ","sub",{"kinds":[1,22242],"limit":2}])");
  EXPECT_EQ(record.texts[2].size(), nostr_transport::message_byte_limit);
  EXPECT_EQ(record.texts[3], R"(["CLOSE","sub"])");
}

TEST(Close, SendsACloseFrameWithoutStatusAndEndsTheConnection) {
  RelayServer relay(authenticated());
  auto connection = connect(relay.url());
  ASSERT_TRUE(connection.has_value()) << connection.error();
  auto closed = std::move(*connection).close();
  EXPECT_TRUE(closed.has_value()) << closed.error();
  auto record = relay.finish();  // returns only once the TCP connection has ended
  EXPECT_TRUE(record.close_frame);
  EXPECT_FALSE(record.close_had_code);

  // The moved-from object can no longer be used.
  auto after = connection->next();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "relay connection is already closed");
}

TEST(Deadline, BoundsEveryWait) {
  // A relay that never sends its challenge: once the upgrade is answered, the
  // client's next wait runs into the deadline.
  {
    auto clock = std::make_shared<ManualClock>();
    RelayServer silent([clock](Session& session) {
      session.delivered();  // the upgrade's answer
      clock->jump_when_blocked();
    });
    const auto start = clock->now();
    auto connection = connect(silent.url(), 1s, std::nullopt, clock);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error(), kReadDeadline);
    EXPECT_EQ(clock->now(), start + 1s);
  }
  // A relay that goes quiet after authenticating.
  {
    auto clock = std::make_shared<ManualClock>();
    RelayServer quiet(authenticated());
    auto connection = connect(quiet.url(), 1s, std::nullopt, clock);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    clock->jump_when_blocked();
    auto value = connection->next();
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), kReadDeadline);
    EXPECT_EQ(clock->now(), connection->deadline());
  }
}

TEST(Deadline, AWaitEndsWhenTheClockPassesTheDeadline) {
  auto clock = std::make_shared<ManualClock>();
  RelayServer quiet(authenticated());
  auto connection = connect(quiet.url(), 5s, std::nullopt, clock);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  auto waiting = std::async(std::launch::async, [&] { return connection->next(); });
  // The clock stands, so the read waits; moving it short of the deadline changes nothing.
  clock->advance(4s);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  clock->advance(1s);
  auto value = waiting.get();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), kReadDeadline);
}

TEST(Deadline, WorkThatNeedsNoWaitingStillFinishesAfterIt) {
  std::promise<void> sent;
  auto eose_sent = sent.get_future();
  RelayServer relay(authenticated([&sent](Session& session) {
    session.text(R"(["EOSE","sub"])");
    session.delivered();
    sent.set_value();
  }));
  auto clock = std::make_shared<ManualClock>();
  auto connection = connect(relay.url(), 1s, std::nullopt, clock);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  eose_sent.wait();
  clock->advance(1s + 100ms);

  auto received = connection->next();  // already here
  ASSERT_TRUE(received.has_value()) << received.error();
  EXPECT_EQ((*received)[0], "EOSE");
  auto waiting = connection->next();  // would have to wait
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error(), kReadDeadline);
  EXPECT_TRUE(connection->send(Value::array({"CLOSE", "sub"})).has_value());  // fits the socket
  Connection spent = std::move(*connection).with_frame_budget(0);
  auto bound = spent.next();
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), kFrameBound);  // the budget comes before any wait
  EXPECT_TRUE(std::move(spent).close().has_value());

  auto record = relay.finish();
  ASSERT_EQ(record.texts.size(), 2u);
  EXPECT_EQ(record.texts[1], R"(["CLOSE","sub"])");
  EXPECT_TRUE(record.close_frame);
}

TEST(Deadline, BoundsWritesToARelayThatStopsReading) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> pinged;
  auto ping_sent = pinged.get_future();
  RelayServer relay(authenticated([released, &pinged](Session& session) {
    session.ping("after the flood");
    session.delivered();
    pinged.set_value();
    released.wait();  // reads nothing until the test is done
  }));
  auto clock = std::make_shared<ManualClock>();
  auto connection = connect(relay.url(), 1s, std::nullopt, clock);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  ping_sent.wait();
  clock->jump_when_blocked();

  // Loopback buffers hold a few MiB; past them a send has to wait for the relay.
  Value big = string_of_length(nostr_transport::message_byte_limit);
  std::expected<void, std::string> sent;
  for (int i = 0; i < 256 && sent.has_value(); ++i) sent = connection->send(big);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "relay send deadline exceeded");
  // The frame still in flight keeps later frames from going out, so nothing tears.
  auto again = connection->send(Value::array({"CLOSE", "sub"}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "relay send deadline exceeded");
  auto pong = connection->next();  // the ping is here; its pong cannot go out
  ASSERT_FALSE(pong.has_value());
  EXPECT_EQ(pong.error(), "relay pong deadline exceeded");
  auto closed = std::move(*connection).close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "relay close deadline exceeded");
  release.set_value();
}

// Makes every later epoll_create1 of this process fail with EMFILE, as it does when
// the descriptor table is full. False where the filter cannot be installed.
bool fail_event_loops_with_emfile() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_create1, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// With the descriptor table full, Asio cannot make its own event loop and throws;
// that is an error text like any other, never an exception that ends the program.
// A child process connects without descriptors and reports what it got.
//
// The undefined-behaviour sanitizer checks an object's dynamic type through a pipe
// the first time it meets the type, and dies when no descriptor is left for that
// pipe. So the child first makes the event loop fail alone (a filter refuses its
// epoll descriptor with EMFILE) while descriptors are free, and only then fills its
// table, with one descriptor left, to take the same path again.
//
// No other thread may run while the child is forked (one holding a lock of the
// allocator would leave it locked in the child), so the child connects to a port
// nobody listens on: it fails before it would get that far.
TEST(ConnectAs, ExhaustedDescriptorsAreAnErrorNotAnException) {
  static const bool warm = nostr_transport::tls_connector().has_value();
  ASSERT_TRUE(warm);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // An exception that escapes the client ends the child by std::terminate.
  if (child == 0)
    [&]() noexcept {
      ::close(report[0]);
      if (!fail_event_loops_with_emfile()) ::_exit(2);
      std::string said;
      auto connect_all = [&] {
        for (const char* target : {"ws://127.0.0.1:1/", "wss://127.0.0.1:1/"}) {
          auto connection = Connection::connect_as(target, kSecret, std::nullopt, 5s);
          if (connection.has_value()) ::_exit(1);
          said += connection.error() + "\n";
        }
      };
      connect_all();
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
      ::setrlimit(RLIMIT_NOFILE, &limit);
      int last = -1;
      for (int fd; (fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, 0)) >= 0;) last = fd;
      ::close(last);
      connect_all();
      [[maybe_unused]] auto n = ::write(report[1], said.data(), said.size());
      ::_exit(0);
    }();
  ::close(report[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += "relay connection failed: Too many open files\n";
  EXPECT_EQ(said, expected);
}

// TLS: the loopback relay's certificate is made here and trusted as a test root;
// the built-in roots know nothing of it.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trusted_ = new TlsIdentity(make_tls_identity({"localhost"}, {"127.0.0.1"}));
    other_host_ = new TlsIdentity(make_tls_identity({"relay.example"}, {"192.0.2.7"}));
    platform::tls::add_test_root(trusted_->certificate_pem);
    platform::tls::add_test_root(other_host_->certificate_pem);
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete other_host_;
  }
  static TlsIdentity* trusted_;
  static TlsIdentity* other_host_;
};
TlsIdentity* Tls::trusted_ = nullptr;
TlsIdentity* Tls::other_host_ = nullptr;

TEST_F(Tls, AuthenticatesOverATrustedCertificateAndSendsTheServerName) {
  for (std::string host : {"localhost", "127.0.0.1"}) {
    RelayServer relay(authenticated([](Session& session) { session.text(R"(["NOTICE","over tls"])"); }), *trusted_);
    auto connection = connect(fmt::format("wss://{}:{}", host, relay.port()));
    ASSERT_TRUE(connection.has_value()) << host << ": " << connection.error();
    auto value = connection->next();
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ((*value)[1], "over tls");
    EXPECT_TRUE(std::move(*connection).close().has_value());
    auto record = relay.finish();
    EXPECT_EQ(record.failure, "");
    // The name goes out for a host name; an address has no server name.
    EXPECT_EQ(record.server_name, host == "localhost" ? "localhost" : "");
  }
}

TEST_F(Tls, RefusesUntrustedCertificatesAndOtherHosts) {
  TlsIdentity untrusted = make_tls_identity({"localhost"}, {"127.0.0.1"});
  struct Case {
    const TlsIdentity* identity;
    std::string host;
    std::string_view error_part;
  };
  const Case cases[] = {
      {&untrusted, "localhost", "certificate verify failed"},
      {other_host_, "localhost", "hostname mismatch"},
      {other_host_, "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    RelayServer relay(authenticated(), *c.identity);
    auto connection = connect(fmt::format("wss://{}:{}", c.host, relay.port()));
    ASSERT_FALSE(connection.has_value()) << c.host;
    EXPECT_THAT(connection.error(), HasSubstr("relay TLS handshake failed")) << c.host;
    EXPECT_THAT(connection.error(), HasSubstr(c.error_part)) << c.host;
  }
}

TEST(TlsConnector, BuildsAConfigurationFromTheBuiltInRoots) {
  auto config = nostr_transport::tls_connector();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_NE(*config, nullptr);
}

}  // namespace
