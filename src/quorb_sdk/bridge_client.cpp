// The hook bridge's client and its dialect reductions: what the hook program needs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "quorb_sdk/acp.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/claude.h"
#include "quorb_sdk/detail/bridge_socket.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/opencode.h"

namespace quorb_sdk::bridge {

using Json = nlohmann::ordered_json;

namespace detail {

// Reads errno, so it must be called straight after the call that failed, before another library
// call can overwrite it. A code that arrives another way has to be put into errno first, as
// connect_within does.
std::string last_error_text() {
  return platform::files::io_error_text(std::error_code(errno, std::generic_category()));
}

// Writing to a peer that has closed raises SIGPIPE, which by default ends the process. With the
// flag the send fails with EPIPE instead, and send_all can report it as text.
ssize_t send_some(int fd, std::string_view bytes) {
#ifdef MSG_NOSIGNAL
  constexpr int flags = MSG_NOSIGNAL;
#else
  constexpr int flags = 0;  // the socket carries SO_NOSIGPIPE instead
#endif
  return ::send(fd, bytes.data(), bytes.size(), flags);
}

// Returns once the kernel has taken every byte; after an error part of the line may already be
// out, so the connection is of no further use for a request.
std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send_some(fd, bytes);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // On a blocking socket with SO_SNDTIMEO set, an expired time-out shows up as EAGAIN, hence
      // the text.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::string("timed out"));
      return std::unexpected(last_error_text());
    }
    // A stream socket may take fewer bytes than offered; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Gives the line with its line feed. If the peer closes first, whatever came so far is returned
// without one, possibly empty, so the missing line feed is how a caller can tell a cut line. The
// cap counts the line feed too: with a cap of 10, nine characters and a line feed pass, and an
// eleventh byte is an error. With no deadline, the waiting is bounded only by a time-out set on
// the socket.
std::expected<std::string, std::string> read_line(int fd, std::size_t cap,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string line;
  char buffer[8192];
  for (;;) {
    if (deadline) {
      // Rounded up, so that a last 0.4 ms becomes a 1 ms wait and not a time-out before the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("timed out"));
      pollfd one{fd, POLLIN, 0};
      // poll takes an int of milliseconds, so a far deadline is clamped. A wait that ends with
      // nothing ready goes round again, and the check above decides whether time is really up.
      const int ready = ::poll(&one, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(last_error_text());
      if (ready == 0) continue;
    }
    // One byte more than the cap may be read, enough to notice an overlong line without storing
    // more of it. The line is never over the cap at this point, so the room is at least 1 and a
    // recv of 0 can only mean that the peer closed.
    const std::size_t room = std::min(sizeof buffer, cap + 1 - line.size());
    const ssize_t got = ::recv(fd, buffer, room, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::string("timed out"));
      return std::unexpected(last_error_text());
    }
    if (got == 0) return line;
    const std::string_view piece(buffer, static_cast<std::size_t>(got));
    const std::size_t end = piece.find('\n');
    // Bytes after the line feed are dropped, as a connection carries one line each way.
    line.append(piece.substr(0, end == std::string_view::npos ? piece.size() : end + 1));
    if (line.size() > cap) return std::unexpected(fmt::format("the line is longer than {} bytes", cap));
    if (end != std::string_view::npos) return line;
  }
}

// The path is refused when too long, never cut, since a cut path would name another socket. The
// second test covers systems whose sun_path is smaller than the limit. The structure starts zeroed
// and the text stays shorter than the array, so a terminating zero always follows the copied
// bytes.
std::expected<sockaddr_un, std::string> unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() > socket_path_limit || text.size() >= sizeof address.sun_path) {
    return std::unexpected(
        fmt::format("the socket path {} is longer than the {} bytes a socket address holds", text, socket_path_limit));
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

}  // namespace detail

namespace {

// Lets callers test a member's type in one step: a missing key, or an object that is no object,
// gives a shared null, which fails is_string and is_object alike. The result refers into `object`,
// which must outlive it.
const Json& bridge_member(const Json& object, const char* key) {
  static const Json missing;
  if (!object.is_object()) return missing;
  auto found = object.find(key);
  return found == object.end() ? missing : *found;
}

// Room for an IPv4 or an IPv6 address; `length` is the size of the one stored, and connect_within
// takes the socket's family from the address itself.
struct LoopbackTarget {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string token;
};

std::optional<std::uint16_t> bridge_port(std::string_view text) {
  const std::optional<std::uint64_t> port = platform::text::ascii_digits(text);
  // Checked before narrowing to 16 bits, where 65536 would turn into port 0.
  if (!port || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// "127.x.y.z:port" or "[::1]:port", one space, a token.
std::optional<LoopbackTarget> loopback_target(std::string_view text) {
  text = platform::text::trim_white_space(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view where = text.substr(0, space);
  LoopbackTarget target;
  target.token = std::string(text.substr(space + 1));
  if (target.token.empty()) return std::nullopt;
  if (where.starts_with('[')) {
    const std::size_t close = where.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:80" the "]:" is found at 4, so the host is the three characters from 1, "::1", and
    // the port text starts at 6.
    const std::string host(where.substr(1, close - 1));
    const auto port = bridge_port(where.substr(close + 2));
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    // inet_pton takes numeric addresses only, so a host name is refused here and no name lookup
    // ever happens.
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &six.sin6_addr) != 1) return std::nullopt;
    if (std::memcmp(&six.sin6_addr, &in6addr_loopback, sizeof six.sin6_addr) != 0) return std::nullopt;
    six.sin6_port = htons(*port);
    std::memcpy(&target.address, &six, sizeof six);
    target.length = sizeof six;
    return target;
  }
  const std::size_t colon = where.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(where.substr(0, colon));
  const auto port = bridge_port(where.substr(colon + 1));
  sockaddr_in four{};
  four.sin_family = AF_INET;
  if (!port || ::inet_pton(AF_INET, host.c_str(), &four.sin_addr) != 1) return std::nullopt;
  if ((ntohl(four.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
  four.sin_port = htons(*port);
  std::memcpy(&target.address, &four, sizeof four);
  target.length = sizeof four;
  return target;
}

// Sets the time-outs on which send_all and a read_line without deadline rely. Each bounds a single
// send or recv, not the whole exchange. 1500 ms becomes 1 s and 500,000 µs.
std::expected<void, std::string> bridge_set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // An all-zero timeval means no time-out at all, so a zero request would wait for ever; one
  // microsecond is the nearest thing to none.
  if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(detail::last_error_text());
  }
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return {};
}

// Close-on-exec keeps the connection from being inherited by a program this process starts.
platform::Fd bridge_socket(int family) {
#ifdef SOCK_CLOEXEC
  return platform::Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  platform::Fd fd(::socket(family, SOCK_STREAM, 0));
  if (fd) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// Connects without blocking past the time-out.
std::expected<platform::Fd, std::string> connect_within(const LoopbackTarget& target,
                                                        std::chrono::milliseconds timeout) {
  platform::Fd fd = bridge_socket(target.address.ss_family);
  if (!fd) return std::unexpected(detail::last_error_text());
  // Kept to put the socket back into blocking mode at the end. Left non-blocking, the first recv
  // of the answer would fail with EAGAIN at once and be reported as a time-out.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
    // EINPROGRESS only says that the connection is still being made; any other code is a real
    // refusal.
    if (errno != EINPROGRESS) return std::unexpected(detail::last_error_text());
    pollfd one{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&one, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return std::unexpected(std::string("timed out"));
    if (ready < 0) return std::unexpected(detail::last_error_text());
    // poll also reports a socket whose connect failed as ready, so the outcome has to be fetched
    // from SO_ERROR. It is copied to errno because last_error_text reads it there.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      errno = error;
      return std::unexpected(detail::last_error_text());
    }
  }
  ::fcntl(fd.get(), F_SETFL, flags);
  return fd;
}

// The descriptor is in blocking mode and carries no time-outs yet; exchange sets them before the
// first byte is sent.
std::expected<platform::Fd, std::string> connect_unix(std::string_view path) {
  auto address = detail::unix_address(std::filesystem::path(path));
  if (!address) return std::unexpected(address.error());
  platform::Fd fd = bridge_socket(AF_UNIX);
  if (!fd) return std::unexpected(detail::last_error_text());
  int done;
  do {
    done = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (done != 0 && errno == EINTR);
  if (done != 0) return std::unexpected(detail::last_error_text());
  return fd;
}

// A connection to the Unix socket at `path` whose server may answer for this
// process's session: one that started this process, or one outside this process's
// PID namespace (the run's own server seen from inside the agent's sandbox) at a
// socket no process in here can have put in its place, connected to again through
// its checked folder. The extra checks run only for a server this process cannot
// see.
std::expected<platform::Fd, std::string> connect_to_session(std::string_view path) {
  auto fd = connect_unix(path);
  if (!fd) return std::unexpected(fd.error());
  // A server that is visible from here but did not start this process comes back as an error, so
  // past the next line only Ancestor and Unseen remain.
  auto standing = detail::server_standing(fd->get());
  if (!standing) return std::unexpected(std::move(standing.error()));
  if (*standing == detail::Server::Ancestor) return fd;
  fd->reset();  // the host may take its end meanwhile: only the connection made through the checked folder is asked
  constexpr std::string_view unseen = "a process outside this one's PID namespace serves it";
  auto sealed = detail::sealed_socket(std::filesystem::path(path));
  if (!sealed) return std::unexpected(fmt::format("{}, and {}", unseen, sealed.error()));
  // `through` leads by way of the folder descriptor that `sealed` owns, so `sealed` has to stay
  // alive until this connect is done.
  auto again = connect_unix(sealed->through);
  if (!again) {
    return std::unexpected(fmt::format("{}, and its checked folder could not be reached: {}", unseen, again.error()));
  }
  // The second connection may have reached another server than the first, so it is judged afresh.
  standing = detail::server_standing(again->get());
  if (!standing) return std::unexpected(std::move(standing.error()));
  return again;
}

// One request line out, one answer line back.
std::expected<std::string, std::string> exchange(int fd, const Json& request, std::chrono::milliseconds timeout,
                                                 std::size_t line_cap) {
  if (auto set = bridge_set_timeouts(fd, timeout); !set) return std::unexpected(set.error());
  std::string line = platform::json::compact(request);
  // The line feed ends the request for a host that reads by lines, so the JSON before it must stay
  // on one line.
  line += '\n';
  if (auto sent = detail::send_all(fd, line); !sent) return std::unexpected(sent.error());
  return detail::read_line(fd, line_cap, std::nullopt);
}

}  // namespace

// The single place where the wire names are spelled. A new dialect needs a case here, or it would
// go out as "opencode", and a place in the list of format_from_name, or its name would not be
// recognised.
std::string_view name(HookFormat format) {
  switch (format) {
    case HookFormat::Claude: return "claude";
    case HookFormat::Codex: return "codex";
    case HookFormat::Acp: return "acp";
    case HookFormat::OpenCode: break;
  }
  return "opencode";
}

std::optional<HookFormat> format_from_name(std::string_view text) {
  for (HookFormat format : {HookFormat::Claude, HookFormat::Codex, HookFormat::Acp, HookFormat::OpenCode}) {
    if (name(format) == text) return format;
  }
  return std::nullopt;
}

std::string held(std::string_view reason) {
  // Makes the function repeatable: a reason that is already held is not wrapped a second time.
  if (floors::held_verdict(reason)) return std::string(reason);
  return fmt::format("{}: {} Nobody can answer from here, so hand this step back to them.", floors::held_opening,
                     reason);
}

std::optional<std::string_view> unreadable(HookFormat format, const Json& input) {
  if (!input.is_object()) return "its hook input is not a JSON object";
  auto named_text = [&input](const char* key) {
    const Json& value = bridge_member(input, key);
    return value.is_string() && !value.get_ref<const std::string&>().empty();
  };
  const char* tool = "tool_name";
  const char* arguments = "tool_input";
  if (format == HookFormat::OpenCode) {
    tool = "tool";
    arguments = "args";
  } else {
    const Json& event = bridge_member(input, "hook_event_name");
    if (!event.is_string()) return "its hook input names no hook event";
    // Other events need no more than their name; the tool checks below apply to PreToolUse and to
    // OpenCode events, which carry no event name.
    if (event.get_ref<const std::string&>() != events::name(events::Event::PreToolUse)) return std::nullopt;
  }
  // Must come before the tool's name is fetched as a string below, which would throw on another
  // type.
  if (!named_text(tool)) return "its hook input names no tool";
  const Json& tool_input = bridge_member(input, arguments);
  if (!tool_input.is_object()) return "its tool input is not a JSON object";
  // A shell command the floors cannot read as text (a number, an object) would pass
  // them unchecked. The tool is named as the floors will see it: an ACP or OpenCode
  // shell tool under Claude Code's name.
  std::string shell = bridge_member(input, tool).get<std::string>();
  if (format == HookFormat::OpenCode) shell = opencode::tool_name(shell);
  // Only the mapped name is wanted, so an empty input is passed.
  if (format == HookFormat::Acp) shell = acp::claude_tool(shell, Json::object()).tool;
  if (floors::shell_tool(shell)) {
    // {"command": 5} is refused, while {"cmd": ["ls"]} passes, since a list of arguments counts as
    // readable. A shell call with neither key passes as well.
    const char* key = tool_input.contains("command") ? "command" : "cmd";
    if (tool_input.contains(key) && !tool_input[key].is_string() && !tool_input[key].is_array()) {
      return "its shell command is not text";
    }
  }
  return std::nullopt;
}

// Works on a copy, so the references taken from `input` below stay valid while the copy's members
// are replaced. An ACP input whose tool name is not a string comes back unchanged.
Json normalized(HookFormat format, const Json& input) {
  Json copy = input;
  if (format != HookFormat::Acp) return copy;
  const Json& tool = bridge_member(input, "tool_name");
  if (!tool.is_string()) return copy;
  acp::Mapped mapped = acp::claude_tool(tool.get_ref<const std::string&>(), bridge_member(input, "tool_input"));
  const Json& cwd = bridge_member(input, "cwd");
  if (mapped.tool == "Bash" && cwd.is_string() && mapped.input->is_object()) {
    auto own = mapped.input->find("cwd");
    // The payload's folder only fills a gap: a "cwd" string in the tool's own input wins, and one
    // of another type is replaced.
    if (own == mapped.input->end() || !own->is_string()) (*mapped.input)["cwd"] = cwd;
  }
  copy["tool_name"] = std::move(mapped.tool);
  copy["tool_input"] = std::move(*mapped.input);
  return copy;
}

std::optional<platform::json::Box> codex(events::Event event, const Json& answer, const Json& full_input) {
  if (!answer.is_object()) return std::nullopt;
  Json out = answer;
  // Answers to other events go through as they are; only an empty object turns into none.
  if (event != events::Event::PreToolUse) {
    if (out.empty()) return std::nullopt;
    return platform::json::Box(std::move(out));
  }
  bool stopped = false;
  if (auto found = out.find("continue"); found != out.end()) {
    // Only an explicit false stops; true, or a value of another type, is dropped without effect.
    stopped = found->is_boolean() && !found->get<bool>();
    out.erase(found);
  }
  std::optional<Json> stop_reason;
  if (auto found = out.find("stopReason"); found != out.end()) {
    // Moved out before the erase, which would destroy it. It is used further down only if the
    // answer stops and does not already deny.
    stop_reason = std::move(*found);
    out.erase(found);
  }
  Json specific = Json::object();
  if (auto found = out.find("hookSpecificOutput"); found != out.end()) {
    if (found->is_object()) specific = std::move(*found);
    out.erase(found);
  } else {
    specific["hookEventName"] = "PreToolUse";
  }
  auto decision = specific.find("permissionDecision");
  const bool has_update = specific.contains("updatedInput");
  if (decision != specific.end() && decision->is_string()) {
    const std::string kind = decision->get<std::string>();
    if (kind == "ask") {
      auto reason = specific.find("permissionDecisionReason");
      // Copied to a string before the writes below, since ordered_json keeps its members in a
      // vector and a change there can leave `reason` dangling.
      const std::string text = reason != specific.end() && reason->is_string() ? reason->get<std::string>()
                                                                               : std::string(ask_default_text);
      specific["permissionDecision"] = "deny";
      specific["permissionDecisionReason"] = held(text);
      // A denied call does not run, so a changed input has no place in the answer.
      specific.erase("updatedInput");
    } else if (kind == "allow" && !has_update) {
      // Without a decision the object may shrink to its event name alone, which the size test near
      // the end drops. An allow with an updated input keeps both.
      specific.erase("permissionDecision");
    }
  } else if (has_update) {
    // A change without a decision of its own is sent as an allow, with the caller's `full_input`
    // in place of the answer's updatedInput.
    specific["permissionDecision"] = "allow";
    specific["updatedInput"] = full_input;
  }
  if (stopped) {
    // Looked up again because the branches above may have added or erased members, which
    // invalidates `decision`.
    auto now = specific.find("permissionDecision");
    const bool denied = now != specific.end() && now->is_string() && now->get_ref<const std::string&>() == "deny";
    // A deny that is already there keeps its own, more specific reason; the stop only turns other
    // outcomes into a deny.
    if (!denied) {
      specific["permissionDecision"] = "deny";
      specific["permissionDecisionReason"] = stop_reason ? *stop_reason : Json(claude::ended_text);
      specific.erase("updatedInput");
    }
  }
  // A size of 1 stands for an object left with just its event name. {"hookSpecificOutput":
  // {"hookEventName": "PreToolUse", "permissionDecision": "allow"}} loses the allow, ends at size
  // 1 and is left out, so `out` is empty and the result is none.
  if (specific.size() != 1) out["hookSpecificOutput"] = std::move(specific);
  if (out.empty()) return std::nullopt;
  return platform::json::Box(std::move(out));
}

Asked ask(std::string_view socket, HookFormat format, const Json& input, std::chrono::milliseconds timeout,
          std::size_t line_cap, std::optional<std::uint32_t> agent_user) {
  Json request = Json::object();
  request["format"] = std::string(name(format));
  request["input"] = input;
  std::expected<std::string, std::string> answer_line = std::unexpected(std::string());
  std::optional<LoopbackTarget> target;
  // A regular file of at most 4 KiB may name a loopback listener; a socket, a FIFO
  // or anything larger is never read.
  if (auto text = platform::files::read_file(std::filesystem::path(socket), 4096, platform::files::Links::follow)) {
    // Text that is not a loopback address with a token leaves `target` empty, and the path is then
    // tried as a Unix socket.
    target = loopback_target(*text);
  }
  if (target) {
    // Anyone who can rewrite the file can name a listener of their own: the agent
    // itself, when it runs as the user that could.
    const std::uint32_t user = agent_user.value_or(static_cast<std::uint32_t>(::geteuid()));
    // Comes before the connect, so that neither the token nor the hook input goes to a listener
    // from a file that fails the check.
    if (auto reach = detail::changeable_by(std::filesystem::path(socket), user)) {
      return std::unexpected(
          fmt::format("the file that names its loopback listener could be rewritten from here ({})", *reach));
    }
    request["token"] = target->token;
    auto fd = connect_within(*target, timeout);
    if (!fd) return std::unexpected(fd.error());
    answer_line = exchange(fd->get(), request, timeout, line_cap);
  } else {
    auto fd = connect_to_session(socket);
    if (!fd) return std::unexpected(std::move(fd.error()));
    answer_line = exchange(fd->get(), request, timeout, line_cap);
  }
  if (!answer_line) return std::unexpected(answer_line.error());
  // A connection closed without an answer gives an empty line, which is not JSON, so it ends as an
  // error and is not mistaken for the host's `null`.
  auto value = platform::json::read_text(platform::text::trim_white_space(*answer_line));
  if (!value) return std::unexpected("invalid data: " + value.error().message);
  // Success without a value: the host was reached and has nothing to say, which callers must keep
  // apart from the error case.
  if (value->is_null()) return std::optional<platform::json::Box>();
  return std::optional<platform::json::Box>(platform::json::Box(std::move(*value)));
}

}  // namespace quorb_sdk::bridge
