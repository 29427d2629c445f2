#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "quorb_sdk/agent_hooks.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/detail/bridge_socket.h"
#include "quorb_sdk/floors.h"
#include "support/env.h"
#include "support/line_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using quorb_sdk::bridge::HookFormat;
using quorb_sdk::events::Call;
using quorb_sdk::events::Event;
using quorb_sdk::outcome::HookOutcome;
using quorb_sdk::outcome::StopRequest;
using quorb_sdk::registry::Hook;
using quorb_sdk::registry::Registry;

ordered_json bridge_json(std::string_view text) { return ordered_json::parse(text); }

template <class F>
Hook bridge_hook(std::string name, Event event, F decide) {
  Hook hook;
  hook.name = std::move(name);
  hook.event = event;
  hook.decide = quorb_sdk::decide::make(std::move(decide));
  return hook;
}

quorb_sdk::hooks::RunnerHandle bridge_runner(Registry registry) {
  return quorb_sdk::hooks::Hooks::unchecked(std::move(registry), 4000, 32000).runner();
}

// The floors, an asking hook for "Ask", a rewriting hook for "Rewrite", a halting
// hook for "Halt", and a recorder of the calls it sees.
struct BridgeFixture {
  std::shared_ptr<std::vector<Call>> seen = std::make_shared<std::vector<Call>>();
  quorb_sdk::hooks::RunnerHandle runner;

  BridgeFixture() {
    Registry registry = quorb_sdk::floors::held_registry(std::nullopt);
    auto seen_calls = seen;
    EXPECT_TRUE(registry.add(bridge_hook("record", Event::PreToolUse, [seen_calls](const Call& call) {
      seen_calls->push_back(call);
      return quorb_sdk::decide::Decision(HookOutcome{});
    })));
    EXPECT_TRUE(
        registry.add(bridge_hook("tools", Event::PreToolUse, [](const Call& call) -> quorb_sdk::decide::Decision {
          if (call.tool == "Ask") return HookOutcome::ask(call.input->value("reason", std::string("R")));
          if (call.tool == "Halt") {
            HookOutcome halted;
            halted.stop = StopRequest::halt();
            return halted;
          }
          if (call.tool == "Rewrite") {
            HookOutcome changed = HookOutcome::allow();
            changed.updated_input = bridge_json(R"({"command":"ls -la"})");
            return changed;
          }
          if (call.tool == "Read") return HookOutcome::allow();
          return HookOutcome{};
        })));
    EXPECT_TRUE(registry.add(bridge_hook("moved", Event::FileChanged, [](const Call&) {
      HookOutcome halted;
      halted.stop = StopRequest::halt();
      return quorb_sdk::decide::Decision(halted);
    })));
    runner = bridge_runner(std::move(registry));
  }

  std::optional<ordered_json> answer(HookFormat format, std::string_view input) {
    std::lock_guard lock(runner->mutex);
    auto answered = quorb_sdk::bridge::answer(runner->runner, format, bridge_json(input));
    if (!answered) return std::nullopt;
    return **answered;
  }
};

std::string pre_tool_input(std::string_view tool, std::string_view input = "{}") {
  return R"({"hook_event_name":"PreToolUse","tool_name":")" + std::string(tool) + R"(","tool_input":)" +
         std::string(input) + "}";
}

TEST(HookDialects, PreToolUseAnswersByDialect) {
  BridgeFixture f;
  const std::string held_r = "Held for the person: R Nobody can answer from here, so hand this step back to them.";
  struct Case {
    HookFormat format;
    std::string input;
    std::optional<std::string> expected;
  };
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      {HookFormat::Claude, pre_tool_input("Other"), none},
      {HookFormat::Claude, pre_tool_input("Read"),
       R"({"hookSpecificOutput":{"permissionDecision":"allow","hookEventName":"PreToolUse"}})"},
      {HookFormat::Codex, pre_tool_input("Read"), none},
      {HookFormat::Codex, pre_tool_input("Rewrite", R"({"command":"ls"})"),
       R"({"hookSpecificOutput":{"permissionDecision":"allow","updatedInput":{"command":"ls -la"},)"
       R"("hookEventName":"PreToolUse"}})"},
      {HookFormat::Acp, pre_tool_input("Rewrite", R"({"command":"ls"})"), none},
      {HookFormat::Codex, pre_tool_input("Ask"),
       R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":")" + held_r +
           R"(","hookEventName":"PreToolUse"}})"},
      {HookFormat::Codex, pre_tool_input("Ask", R"({"reason":"Held for the person: already."})"),
       R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":)"
       R"("Held for the person: already.","hookEventName":"PreToolUse"}})"},
      {HookFormat::Acp, pre_tool_input("Ask"),
       R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":")" + held_r +
           R"(","hookEventName":"PreToolUse"}})"},
      {HookFormat::Codex, pre_tool_input("Halt"),
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"A Quorb hook ended the session."}})"},
      {HookFormat::Claude, pre_tool_input("Halt"),
       R"({"continue":false,"stopReason":"A Quorb hook ended the session."})"},
      {HookFormat::Claude, R"({"hook_event_name":"CwdChanged","cwd":"/w"})",
       R"({"continue":false,"stopReason":"A Quorb hook ended the session."})"},
      {HookFormat::Codex, R"({"hook_event_name":"CwdChanged"})",
       R"({"continue":false,"stopReason":"A Quorb hook ended the session."})"},
      {HookFormat::Claude, R"({"hook_event_name":"Nonsense"})", none},
      {HookFormat::Claude, R"({"hook_event_name":3})", none},
      {HookFormat::Claude, "null", none},
  };
  for (const Case& c : cases) {
    const auto answer = f.answer(c.format, c.input);
    if (!c.expected) {
      EXPECT_FALSE(answer.has_value()) << c.input << " -> " << answer.value_or(nullptr).dump();
    } else {
      ASSERT_TRUE(answer.has_value()) << c.input;
      EXPECT_EQ(*answer, bridge_json(*c.expected)) << c.input;
    }
  }
}

TEST(HookDialects, CodexReductionOfClaudeAnswers) {
  struct Case {
    Event event;
    const char* answer;
    const char* expected;  // nullptr: no answer
  };
  const Case cases[] = {
      {Event::PreToolUse, R"({"hookSpecificOutput":{"permissionDecision":"ask"}})",
       R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":)"
       R"("Held for the person: This step needs the person. Nobody can answer from here, so hand this step back to them."}})"},
      {Event::PreToolUse, R"({"continue":false,"stopReason":"S"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"S"}})"},
      {Event::PreToolUse,
       R"({"continue":false,"stopReason":"S","hookSpecificOutput":{"hookEventName":"PreToolUse",)"
       R"("permissionDecision":"deny","permissionDecisionReason":"D"}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"D"}})"},
      {Event::PreToolUse, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","updatedInput":{"a":1}}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","updatedInput":{"full":true},"permissionDecision":"allow"}})"},
      {Event::PreToolUse, R"({"continue":true})", nullptr},
      {Event::Stop, R"({"continue":false,"stopReason":"S"})", R"({"continue":false,"stopReason":"S"})"},
      {Event::Stop, "{}", nullptr},
      {Event::PreToolUse, "[1]", nullptr},
  };
  for (const Case& c : cases) {
    const auto reduced = quorb_sdk::bridge::codex(c.event, bridge_json(c.answer), bridge_json(R"({"full":true})"));
    if (c.expected == nullptr) {
      EXPECT_FALSE(reduced.has_value()) << c.answer;
    } else {
      ASSERT_TRUE(reduced.has_value()) << c.answer;
      EXPECT_EQ(**reduced, bridge_json(c.expected)) << c.answer;
    }
  }
}

TEST(HookDialects, AcpInputsReachTheHooksAsClaudeCalls) {
  BridgeFixture f;
  f.answer(
      HookFormat::Acp,
      R"({"hook_event_name":"PreToolUse","cwd":"/work","tool_name":"Run_Shell_Command","tool_input":{"command":["git","status"]}})");
  ASSERT_FALSE(f.seen->empty());
  EXPECT_EQ(f.seen->back().tool, "Bash");
  EXPECT_EQ(*f.seen->back().input, bridge_json(R"({"command":"git status","cwd":"/work"})"));
  EXPECT_EQ(quorb_sdk::bridge::normalized(HookFormat::Claude, bridge_json(R"({"tool_name":"run_shell_command"})")),
            bridge_json(R"({"tool_name":"run_shell_command"})"));
  EXPECT_EQ(quorb_sdk::bridge::normalized(HookFormat::Acp, bridge_json(R"({"tool_name":1})")),
            bridge_json(R"({"tool_name":1})"));
}

TEST(HookDialects, OpenCodeEventsAreHeldByTheFloors) {
  BridgeFixture f;
  const auto answer = f.answer(HookFormat::OpenCode, R"({"tool":"bash","args":{"command":"gh pr merge 3"}})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE((*answer)["deny"].get<std::string>().find("merge a pull request (gh pr merge 3)"), std::string::npos);
  EXPECT_FALSE(f.answer(HookFormat::OpenCode, R"({"tool":"read","args":{"filePath":"a"}})").has_value());
}

// ---- the host ----

std::string exchange_raw(const std::filesystem::path& path, std::string_view request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return answer;
}

TEST(HookBridgeHost, AnswersRequestsAndNullsBadOnes) {
  BridgeFixture f;
  auto host = quorb_sdk::bridge::Host::start(f.runner);
  ASSERT_TRUE(host.has_value()) << host.error().message();
  struct stat folder {};
  ASSERT_EQ(::stat(host->path().parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_TRUE(
      host->path().parent_path().filename().string().starts_with("quorb-hook-" + std::to_string(::getpid()) + "-"));
  const char* nulls[] = {"\n",
                         "not json\n",
                         R"({"format":"CLAUDE","input":{}})"
                         "\n",
                         R"({"input":{}})"
                         "\n",
                         R"({"format":"claude"})"
                         "\n",
                         R"({"format":"claude","input":{"hook_event_name":"PreToolUse","tool_name":"Other"}})"
                         "\n"};
  for (const char* request : nulls) EXPECT_EQ(exchange_raw(host->path(), request), "null\n") << request;
  const std::string merged = exchange_raw(
      host->path(),
      R"({"format":"claude","input":{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"gh pr merge 3"}}})"
      "\n");
  EXPECT_NE(merged.find(R"("permissionDecision":"deny")"), std::string::npos) << merged;
  EXPECT_TRUE(merged.ends_with("}\n"));

  auto asked = quorb_sdk::bridge::ask(host->path().string(), HookFormat::Claude, bridge_json(pre_tool_input("Read")),
                                      5s);
  ASSERT_TRUE(asked.has_value()) << asked.error();
  ASSERT_TRUE(asked->has_value());
  auto silent = quorb_sdk::bridge::ask(host->path().string(), HookFormat::Claude, bridge_json(pre_tool_input("Other")),
                                       5s);
  ASSERT_TRUE(silent.has_value());
  EXPECT_FALSE(silent->has_value());
}

TEST(HookBridgeHost, HostsOfOneProcessServeSideBySide) {
  BridgeFixture f;
  auto first = quorb_sdk::bridge::Host::start(f.runner);
  auto second = quorb_sdk::bridge::Host::start(f.runner);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
  std::vector<std::future<quorb_sdk::bridge::Asked>> calls;
  for (int i = 0; i < 8; ++i) {
    const std::string socket = (i % 2 == 0 ? first : second)->path().string();
    calls.push_back(std::async(std::launch::async, [socket] {
      return quorb_sdk::bridge::ask(socket, HookFormat::Claude, bridge_json(pre_tool_input("Read")), 10s);
    }));
  }
  for (auto& call : calls) {
    auto asked = call.get();
    ASSERT_TRUE(asked.has_value()) << asked.error();
    EXPECT_TRUE(asked->has_value());
  }
  EXPECT_EQ(f.seen->size(), 8u);
}

TEST(HookBridgeHost, ATemporaryFolderTooDeepForASocketFallsBackToAShortOne) {
  BridgeFixture f;
  test_support::TempDir dir;
  const auto deep = dir / std::string(120, 'd');
  std::filesystem::create_directories(deep);
  test_support::EnvGuard env("TMPDIR", deep.c_str());
  auto host = quorb_sdk::bridge::Host::start(f.runner);
  ASSERT_TRUE(host.has_value()) << host.error().message();
  EXPECT_EQ(host->path().parent_path().parent_path(), std::filesystem::path("/tmp"));
  EXPECT_LE(host->path().native().size(), quorb_sdk::bridge::socket_path_limit);
  struct stat info {};
  ASSERT_EQ(::stat(host->path().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto asked = quorb_sdk::bridge::ask(host->path().string(), HookFormat::Claude, bridge_json(pre_tool_input("Read")),
                                      10s);
  EXPECT_TRUE(asked.has_value());
}

// The hook program trusts a socket whose path has no link in it, so a temporary
// folder reached through a link gives the socket its real path.
TEST(HookBridgeHost, ATemporaryFolderThroughALinkGivesTheSocketItsRealPath) {
  BridgeFixture f;
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  test_support::EnvGuard env("TMPDIR", (dir / "link").c_str());
  auto host = quorb_sdk::bridge::Host::start(f.runner);
  ASSERT_TRUE(host.has_value()) << host.error().message();
  EXPECT_EQ(host->path(), std::filesystem::canonical(host->path()));
  EXPECT_EQ(host->path().parent_path().parent_path(), std::filesystem::canonical(dir / "real"));
}

TEST(HookBridgeHost, DestroyingRemovesTheSocketEvenWhenItsPathIsGone) {
  BridgeFixture f;
  std::filesystem::path path;
  std::filesystem::path folder;
  {
    auto host = quorb_sdk::bridge::Host::start(f.runner);
    ASSERT_TRUE(host.has_value());
    path = host->path();
    folder = path.parent_path();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(
      quorb_sdk::bridge::ask(path.string(), HookFormat::Claude, bridge_json(pre_tool_input("Read")), 5s).has_value());
  {
    auto host = quorb_sdk::bridge::Host::start(f.runner);
    ASSERT_TRUE(host.has_value());
    std::filesystem::remove(host->path());  // the owner must still stop it
  }
}

TEST(HookBridgeHost, StartAtReplacesAFileAndRefusesALongPathOrAMissingFolder) {
  BridgeFixture f;
  test_support::TempDir dir;
  const auto path = dir.write("hook.sock", "stale");
  {
    auto host = quorb_sdk::bridge::Host::start_at(f.runner, path);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    EXPECT_TRUE(std::filesystem::is_socket(path));
  }
  const auto long_path = dir.path() / std::string(120, 'x');
  auto refused = quorb_sdk::bridge::Host::start_at(f.runner, long_path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), quorb_sdk::bridge::Error::Kind::InvalidInput);
  EXPECT_EQ(refused.error().message(),
            fmt::format("the socket path {} is longer than the 107 bytes a socket address holds", long_path.string()));
  EXPECT_FALSE(std::filesystem::exists(long_path));

  // The system's refusal keeps its code and its text.
  auto unbound = quorb_sdk::bridge::Host::start_at(f.runner, dir.path() / "missing" / "hook.sock");
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().kind(), quorb_sdk::bridge::Error::Kind::Os);
  EXPECT_EQ(unbound.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(unbound.error().message(), "No such file or directory (os error 2)");
}

TEST(HookBridgeHost, SlowOrOversizedRequestsCloseUnanswered) {
  BridgeFixture f;
  auto capped = quorb_sdk::bridge::Host::start(f.runner, quorb_sdk::bridge::Limits{60s, 64});
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(exchange_raw(capped->path(), std::string(200, ' ') + "null\n"), "");
  auto asked = quorb_sdk::bridge::ask(capped->path().string(), HookFormat::Claude, bridge_json(pre_tool_input("Read")),
                                      5s);
  EXPECT_FALSE(asked.has_value());

  auto hasty = quorb_sdk::bridge::Host::start(f.runner, quorb_sdk::bridge::Limits{1ms, 1024});
  ASSERT_TRUE(hasty.has_value());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, hasty->path().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // the host gave up on the silent client
  ::close(fd);
}

// One thread serves every connection of a host: a client that has sent half its
// line (or nothing) holds up no other, and a connection still open when the host
// goes away is answered once its line is whole.
TEST(HookBridgeHost, AHalfSentRequestHoldsUpNoOtherAndOutlivesTheHost) {
  BridgeFixture f;
  const std::string request =
      R"({"format":"claude","input":{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"gh pr merge 3"}}})"
      "\n";
  const auto connect_to = [](const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  int silent = -1;
  int half = -1;
  {
    auto host = quorb_sdk::bridge::Host::start(f.runner);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    silent = connect_to(host->path());
    half = connect_to(host->path());
    ASSERT_EQ(::send(half, request.data(), 20, MSG_NOSIGNAL), 20);
    for (int i = 0; i < 3; ++i) {
      auto asked = quorb_sdk::bridge::ask(host->path().string(), HookFormat::Claude,
                                          bridge_json(pre_tool_input("Read")), 10s);
      ASSERT_TRUE(asked.has_value()) << asked.error();
      EXPECT_TRUE(asked->has_value());
    }
    EXPECT_EQ(exchange_raw(host->path(), request.substr(0, request.size() - 1)).find("deny") != std::string::npos, true)
        << "a line ended by the end of the stream is answered";
  }
  const std::string rest = request.substr(20);
  ASSERT_EQ(::send(half, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string answer;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(half, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  EXPECT_NE(answer.find(R"("permissionDecision":"deny")"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("}\n"));
  ::close(half);
  ::shutdown(silent, SHUT_WR);
  EXPECT_EQ(::recv(silent, buffer, sizeof buffer, 0), static_cast<ssize_t>(5));  // "null\n" for an empty request
  ::close(silent);
}

// A loopback listener that reads one request line and answers when its token matches.
class TokenListener {
 public:
  explicit TokenListener(std::string token) : token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      const int connection = ::accept(fd_, nullptr, nullptr);
      std::string line;
      char c;
      while (::recv(connection, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
      request_.set_value(bridge_json(line));
      const std::string answer = bridge_json(line).value("token", "") == token_ ? R"({"decision":"ok"})"
                                                                                  "\n"
                                                                                : "null\n";
      ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  ~TokenListener() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::future<ordered_json> request() { return request_.get_future(); }

 private:
  std::string token_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::promise<ordered_json> request_;
  std::thread thread_;
};

// A user other than the one running the tests, who therefore cannot change what
// they made (unless a folder above lets everyone).
std::uint32_t other_user() { return ::geteuid() == 65534 ? 65533 : 65534; }

// A loopback file is taken only where the agent's user could not rewrite it:
// here, for another user than the one who wrote it.
TEST(HookBridgeClient, ALoopbackFileSendsTheTokenOverTcpWhereTheAgentCannotRewriteIt) {
  test_support::TempDir dir;
  const auto file = dir.write("bridge", "placeholder");
  if (auto reach = quorb_sdk::bridge::detail::changeable_by(file, other_user())) {
    GTEST_SKIP() << "the temporary folder is open to every user here: " << *reach;
  }
  TokenListener listener("s3cret");
  auto request = listener.request();
  dir.write("bridge", "  127.0.0.1:" + std::to_string(listener.port()) + " s3cret \n");
  auto own = quorb_sdk::bridge::ask(file.string(), HookFormat::Codex, bridge_json(R"({"a":1})"), 10s);
  ASSERT_FALSE(own.has_value());
  EXPECT_TRUE(own.error().starts_with("the file that names its loopback listener could be rewritten from here ("))
      << own.error();
  auto asked = quorb_sdk::bridge::ask(file.string(), HookFormat::Codex, bridge_json(R"({"a":1})"), 10s, 1024,
                                      other_user());
  ASSERT_TRUE(asked.has_value()) << asked.error();
  ASSERT_TRUE(asked->has_value());
  EXPECT_EQ(***asked, bridge_json(R"({"decision":"ok"})"));
  EXPECT_EQ(request.get(), bridge_json(R"({"format":"codex","input":{"a":1},"token":"s3cret"})"));
}

// Who could change what a path names: its owner, the owner of a folder above it,
// anyone a folder above lets in (unless it is sticky), anyone when a link is on
// the way, and the superuser always.
TEST(HookBridgeTrust, WhoCouldChangeAPath) {
  test_support::TempDir dir;
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  const std::uint32_t me = ::geteuid();
  const std::uint32_t other = other_user();
  if (auto reach = quorb_sdk::bridge::detail::changeable_by(root, other)) {
    GTEST_SKIP() << "the temporary folder is open to every user here: " << *reach;
  }
  dir.write("plain/file", "x");
  dir.write("group/file", "x");
  dir.write("open/file", "x");
  dir.write("sticky/file", "x");
  dir.write("writable", "x");
  std::filesystem::create_symlink(root / "plain", root / "link");
  ::chmod((root / "group").c_str(), 0775);
  ::chmod((root / "open").c_str(), 0777);
  ::chmod((root / "sticky").c_str(), 01777);
  ::chmod((root / "writable").c_str(), 0646);
  struct Case {
    std::filesystem::path path;
    std::uint32_t uid;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {root / "plain/file", other, std::nullopt},
      {root / "plain/./file", other, std::nullopt},
      {root / "sticky/file", other, std::nullopt},
      {root / "plain/file", 0, "the superuser can change any file"},
      {root / "group/file", other, (root / "group").string() + " is writable by its group"},
      {root / "open/file", other, (root / "open").string() + " is writable by everyone"},
      {root / "writable", other, (root / "writable").string() + " is writable by others"},
      {root / "link/file", other, (root / "link").string() + " is a symbolic link"},
      {"plain/file", other, "plain/file is not an absolute path"},
      {root / "missing", other, (root / "missing").string() + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorb_sdk::bridge::detail::changeable_by(c.path, c.uid), c.why) << c.path << " for " << c.uid;
  }
  // The one who wrote it could: the first folder of theirs on the way says so.
  const auto own = quorb_sdk::bridge::detail::changeable_by(root / "plain/file", me);
  ASSERT_TRUE(own.has_value());
  if (me != 0) EXPECT_TRUE(own->ends_with(" belongs to this user")) << *own;
}

// A server that this process did not start is never asked: an agent that removed
// the session's socket and listened there itself gets no answer through it.
TEST(HookBridgeClient, AServerThatDidNotStartThisProcessIsNotAsked) {
  test_support::TempDir dir;
  const auto path = dir.path() / "hook.sock";
  std::string why;
  auto server = test_support::LineServer::start(path, "null", &why);
  ASSERT_TRUE(server.has_value()) << why;
  auto asked = quorb_sdk::bridge::ask(path.string(), HookFormat::Claude, bridge_json(pre_tool_input("Read")), 10s);
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error(),
            "process " + std::to_string(server->id()) + " serves it, and that process did not start this one");
}

TEST(HookBridgeClient, OtherFileContentsAreTakenAsASocketPath) {
  test_support::TempDir dir;
  for (const char* content : {"10.0.0.1:80 token", "127.0.0.1:80 ", "127.0.0.1 token", "[::2]:80 token"}) {
    const auto file = dir.write("bridge", content);
    EXPECT_FALSE(quorb_sdk::bridge::ask(file.string(), HookFormat::Claude, bridge_json("{}"), 5s).has_value())
        << content;
  }
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // never read: a FIFO is not a regular file
  EXPECT_FALSE(quorb_sdk::bridge::ask(fifo.string(), HookFormat::Claude, bridge_json("{}"), 5s).has_value());
}

TEST(HookBridgeClient, HeldTextIsWrappedOnce) {
  EXPECT_EQ(quorb_sdk::bridge::held("Ask first."),
            "Held for the person: Ask first. Nobody can answer from here, so hand this step back to them.");
  EXPECT_EQ(quorb_sdk::bridge::held("Held for the person: x"), "Held for the person: x");
  EXPECT_EQ(quorb_sdk::bridge::format_from_name("opencode"), HookFormat::OpenCode);
  EXPECT_EQ(quorb_sdk::bridge::format_from_name("Claude"), std::nullopt);
}

TEST(HookBridgeInstall, StoresTheHookBridgeInTheExecutor) {
  quorb_sdk::agent_hooks::CliHooks cli;
  auto host = quorb_sdk::bridge::install(cli, quorb_sdk::floors::held_registry(std::nullopt), "/opt/pellumbrix");
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE(cli.hook_bridge.has_value());
  EXPECT_EQ(cli.hook_bridge->program, "/opt/pellumbrix");
  EXPECT_EQ(cli.hook_bridge->args, std::vector<std::string>{"quorb-hook"});
  EXPECT_EQ(cli.hook_bridge->socket, host->path());
  EXPECT_EQ(cli.hook_bridge->command("claude"), "/opt/pellumbrix quorb-hook --format claude");
}

}  // namespace
