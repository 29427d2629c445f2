#include "quorb/task/worktree_hooks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/process.h"
#include "platform/record.h"
#include "platform/saturating.h"
#include "platform/text.h"
#include "quorb/task/local.h"
#include "supervise/job.h"

namespace quorb::task::worktree_hooks {

namespace {

namespace fs = std::filesystem;
namespace record = platform::record;

std::string hooks_errno_text() { return platform::files::io_error_text({errno, std::system_category()}); }

// The failures that name the system's error of the moment (errno).
Failure no_free_port() {
  return Failure::io(fmt::format("Quorb could not find a free port for the worktree: {}", hooks_errno_text()));
}
Failure log_unwritable(const fs::path& log) {
  return Failure::io(fmt::format("Quorb could not write {}: {}", log.string(), hooks_errno_text()));
}

record::Result<Commands> read_hook_commands(const record::Json& value) {
  constexpr std::string_view untagged = "data did not match any variant of untagged enum Commands";
  if (value.is_string()) return Commands{{value.get<std::string>()}};
  if (!value.is_array()) return std::unexpected(std::string(untagged));
  Commands out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(std::string(untagged));
    out.given.push_back(item.get<std::string>());
  }
  return out;
}

// The descriptors the hook shell writes its output to, set up in the child.
struct HookStreams {
  int out = -1;
  int err = -1;
};

// Runs in the child before its program: system calls only.
__attribute__((no_sanitize("address", "undefined"))) int hook_streams_to_log(const void* context) {
  const auto* streams = static_cast<const HookStreams*>(context);
  if (::syscall(SYS_dup3, static_cast<long>(streams->out), 1L, 0L) < 0) return errno;
  if (::syscall(SYS_dup3, static_cast<long>(streams->err), 2L, 0L) < 0) return errno;
  return 0;
}

std::string hook_status_text(const platform::process::Status& status) {
  if (status.code) return fmt::format("exited {}", *status.code);
  return "was stopped";
}

std::uint64_t hooks_elapsed_ms(const platform::clock::Clock& clock, platform::clock::Time start) {
  return platform::clock::whole_ms_since(clock, start);
}

// Checks UTF-8 across pieces: the bytes of a sequence cut at a piece's end wait
// for the next piece.
class HookUtf8Stream {
 public:
  void feed(std::string_view piece) {
    if (!valid_) return;
    std::string joined;
    if (!carry_.empty()) {
      joined = carry_ + std::string(piece);
      piece = joined;
    }
    std::size_t cut = piece.size();
    for (std::size_t back = 1; back <= 4 && back <= piece.size(); ++back) {
      const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
      if ((byte & 0xC0) == 0x80) continue;
      const std::size_t length = byte < 0x80           ? 1
                                 : (byte >> 5) == 0x6  ? 2
                                 : (byte >> 4) == 0xE  ? 3
                                 : (byte >> 3) == 0x1E ? 4
                                                       : 1;
      if (length > back) cut = piece.size() - back;
      break;
    }
    if (!platform::text::is_utf8(piece.substr(0, cut))) valid_ = false;
    carry_ = std::string(piece.substr(cut));
  }
  bool valid_at_end() const { return valid_ && carry_.empty(); }

 private:
  std::string carry_;
  bool valid_ = true;
};

}  // namespace

std::vector<std::string> Commands::list() const {
  std::vector<std::string> out;
  for (const auto& command : given) {
    const std::string_view trimmed = platform::text::trim_white_space(command);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::expected<Hooks, std::string> Hooks::parse(std::string_view text) {
  auto value = platform::json::read_text(text, {.keep_duplicates = true});
  if (!value) return std::unexpected(std::move(value.error().message));
  Hooks out;
  auto read = record::read(*value, {.name = "Hooks", .positional = false, .deny_unknown = true},
                           {record::optional("setup", out.setup, read_hook_commands),
                            record::optional("teardown", out.teardown, read_hook_commands),
                            record::optional("timeout_seconds", out.timeout_seconds)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

nlohmann::ordered_json Ran::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["commands"] = commands;
  out["port"] = port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json(nullptr);
  if (skipped) out["skipped"] = *skipped;
  out["ms"] = ms;
  return out;
}

std::expected<Ran, std::string> Ran::from_json(const nlohmann::ordered_json& value) {
  Ran out;
  auto read = record::read(value, {.name = "Ran", .positional = false},
                           {record::required("commands", out.commands), record::optional("port", out.port),
                            record::optional("skipped", out.skipped), record::required("ms", out.ms)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<std::string, Failure> default_git_out(const fs::path& folder, const std::vector<std::string>& args) {
  return quorb::task::local::git_out(folder, args);
}

Trust trusted(const fs::path& checkout, std::string_view commit, const Seams& seams) {
  auto blob_at = [&](std::string_view revision) -> std::optional<std::string> {
    auto out = seams.git_out(checkout, {"rev-parse", "--verify", "-q", fmt::format("{}:{}", revision, hooks_file)});
    if (!out) return std::nullopt;
    const std::string id(platform::text::trim_white_space(*out));
    if (id.empty()) return std::nullopt;
    return id;
  };
  const auto branch = blob_at("HEAD");
  const auto task = blob_at(commit);
  if (!branch && !task) return NoHooks{};
  if (!branch) {
    return Skip{fmt::format("This task's commit adds {}, which the checked-out branch doesn't have, so its worktree "
                            "hooks didn't run.",
                            hooks_file)};
  }
  if (!task || *task != *branch) {
    return Skip{fmt::format(
        "This task's commit has a different {} from the checked-out branch, so its worktree hooks didn't run.",
        hooks_file)};
  }
  auto text = seams.git_out(checkout, {"cat-file", "blob", *branch});
  if (!text) return Skip{fmt::format("Quorb could not read {}: {}", hooks_file, text.error().message())};
  auto hooks = Hooks::parse(*text);
  if (!hooks) return Skip{fmt::format("{} is not worktree hooks: {}", hooks_file, hooks.error())};
  const bool any = (hooks->setup && !hooks->setup->list().empty()) ||
                   (hooks->teardown && !hooks->teardown->list().empty());
  if (!any) return NoHooks{};
  return std::move(*hooks);
}

std::expected<quorb_boundary::source::Guard, Failure> guard(const fs::path& worktree) {
  auto found = quorb_boundary::source::Guard::for_worktree(worktree);
  std::string why;
  if (!found) {
    why = found.error().message();
  } else if (!*found) {
    why = "it is not a linked worktree";
  } else {
    return std::move(**found);
  }
  return std::unexpected(Failure::unavailable(fmt::format(
      "The repository's worktree hooks ({}) didn't run: Quorb can't keep them from writing the source checkout here "
      "({}).",
      hooks_file, why)));
}

std::optional<fs::path> state_path(const fs::path& worktree, const Seams& seams) {
  auto dir = seams.git_out(worktree, {"rev-parse", "--path-format=absolute", "--git-dir"});
  if (!dir) return std::nullopt;
  return fs::path(std::string(platform::text::trim_white_space(*dir))) / "velquarine-worktree.json";
}

std::optional<std::uint16_t> kept_port(const fs::path& worktree, const Seams& seams) {
  auto path = state_path(worktree, seams);
  if (!path) return std::nullopt;
  auto bytes = platform::files::read_file(*path, 4096, platform::files::Links::follow, platform::files::Wipe::never);
  if (!bytes) return std::nullopt;
  auto value = platform::json::read_text(*bytes, {.keep_duplicates = true});
  if (!value) return std::nullopt;
  std::uint16_t port = 0;
  auto read = record::read(*value, {.name = "State", .positional = false}, {record::required("port", port)});
  if (!read) return std::nullopt;
  return port;
}

std::expected<std::uint16_t, Failure> port(const fs::path& worktree, const Seams& seams) {
  if (auto kept = kept_port(worktree, seams)) return *kept;
  std::uint16_t chosen = 0;
  {
    const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (raw < 0) return std::unexpected(no_free_port());
    platform::Fd listener(raw);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return std::unexpected(no_free_port());
    }
    chosen = ntohs(address.sin_port);
  }
  auto path = state_path(worktree, seams);
  if (!path) return chosen;
  if (auto written = platform::files::write_atomic(*path, fmt::format("{{\"port\":{}}}", chosen), 0644); !written) {
    return std::unexpected(Failure::io(
        fmt::format("Quorb could not keep the worktree's port: {}", platform::files::io_error_text(written.error()))));
  }
  return chosen;
}

std::optional<std::string> tail(const fs::path& log) {
  HookUtf8Stream check;
  if (!platform::files::read_pieces(
          log, [&](std::string_view piece) { check.feed(piece); }, platform::files::Links::follow)) {
    return std::nullopt;
  }
  if (!check.valid_at_end()) return std::nullopt;
  const int raw = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return std::nullopt;
  platform::Fd file(raw);
  struct ::stat info {};
  if (::fstat(file.get(), &info) != 0) return std::nullopt;
  // Read back from the end in blocks that start on a character boundary, dropping
  // trailing white space, until 2000 bytes of text (and a character more) are in.
  constexpr std::size_t keep = 2000;
  constexpr std::size_t block = 64 * 1024;
  auto offset = static_cast<std::uint64_t>(info.st_size);
  std::string buffer;
  std::string_view text;
  while (true) {
    if (offset == 0) break;
    std::uint64_t start = offset > block ? offset - block : 0;
    std::string chunk(static_cast<std::size_t>(offset - start), '\0');
    if (::pread(file.get(), chunk.data(), chunk.size(), static_cast<off_t>(start)) !=
        static_cast<ssize_t>(chunk.size())) {
      return std::nullopt;
    }
    while (start > 0 && !chunk.empty() && (static_cast<unsigned char>(chunk.front()) & 0xC0) == 0x80) {
      char before = 0;
      if (::pread(file.get(), &before, 1, static_cast<off_t>(start - 1)) != 1) return std::nullopt;
      chunk.insert(chunk.begin(), before);
      --start;
    }
    offset = start;
    buffer = chunk + buffer;
    text = platform::text::trim_end_white_space(buffer);
    if (text.empty()) {
      buffer.clear();
      continue;
    }
    buffer.resize(text.size());
    text = buffer;
    if (text.size() >= keep + 4) break;
  }
  if (text.empty()) return std::nullopt;
  std::size_t from = text.size() > keep ? text.size() - keep : 0;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return std::string(text.substr(from));
}

std::expected<void, Failure> run(const quorb_boundary::source::Guard& guard, std::string_view phase,
                                 const std::vector<std::string>& commands, std::optional<std::uint64_t> timeout_seconds,
                                 const fs::path& checkout, const fs::path& worktree, std::uint16_t port,
                                 const fs::path& log) {
  (void)platform::files::ensure_private_dir(log.parent_path());
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& text : commands) {
    const int out_raw = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (out_raw < 0) return std::unexpected(log_unwritable(log));
    platform::Fd out(out_raw);
    platform::Fd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
    if (!err) return std::unexpected(log_unwritable(log));
    auto command = guard.command("/bin/sh", {});
    if (!command) {
      return std::unexpected(Failure::unavailable(
          fmt::format("The worktree {} `{}` could not start: {}", phase, text, command.error().message())));
    }
    command->arg("-c").arg(text);
    command->current_dir(worktree);
    command->inherit_env();
    command->env("VELQUARINE_SOURCE_CHECKOUT", checkout.string());
    command->env("VELQUARINE_WORKTREE", worktree.string());
    command->env("VELQUARINE_WORKTREE_PORT", std::to_string(port));
    for (const auto& [name, value] : guard.environment()) command->env(name, value);
    command->standard_input(platform::process::Stdio::Null);
    command->standard_output(platform::process::Stdio::Inherit);
    command->standard_error(platform::process::Stdio::Inherit);
    auto streams = std::make_shared<HookStreams>(HookStreams{out.get(), err.get()});
    command->before_exec({hook_streams_to_log, streams});
    {
      const int header = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (header >= 0) {
        platform::Fd header_file(header);
        (void)platform::files::write_all(header_file.get(), fmt::format("$ {}\n", text));
      }
    }
    auto child = platform::process::spawn(*command);
    if (!child) {
      return std::unexpected(Failure::io(fmt::format("The worktree {} `{}` could not start: {}", phase, text,
                                                     platform::files::io_error_text(child.error()))));
    }
    out.reset();
    err.reset();
    std::optional<platform::clock::Time> deadline;
    if (timeout_seconds) {
      const auto limit = std::chrono::seconds(std::min<std::uint64_t>(*timeout_seconds, 1ull << 40));
      deadline = start + limit;
    }
    auto status = child->wait_until(deadline);
    if (!status) return std::unexpected(Failure::io(platform::files::io_error_text(status.error())));
    if (!*status) {
      // The limit came: stop the whole group, so nothing the command started lives on.
      (void)platform::process::stop_group(*child, std::chrono::milliseconds(250), std::chrono::seconds(5),
                                          platform::clock::real());
      (void)child->reap();
      return std::unexpected(Failure::timed_out(
          fmt::format("The worktree {} `{}` ran past the repository's {} s limit ({}). Its output is in {}.", phase,
                      text, *timeout_seconds, hooks_file, log.string())));
    }
    auto reaped = child->reap();
    if (!reaped) return std::unexpected(Failure::io(platform::files::io_error_text(reaped.error())));
    if (reaped->success()) continue;
    const auto end = tail(log);
    return std::unexpected(Failure::failed(fmt::format("The worktree {} `{}` {} ({}).{}\nIts output is in {}.", phase,
                                                       text, hook_status_text(*reaped), hooks_file,
                                                       end ? "\n" + *end : std::string(), log.string())));
  }
  return {};
}

std::expected<Ran, Failure> setup(const fs::path& checkout, const fs::path& worktree, std::string_view commit,
                                  const fs::path& log, const Seams& seams) {
  const platform::clock::Clock& clock = seams.clock ? *seams.clock : platform::clock::real();
  const auto start = clock.now();
  Trust trust = trusted(checkout, commit, seams);
  if (std::holds_alternative<NoHooks>(trust)) return Ran{};
  if (auto* skip = std::get_if<Skip>(&trust)) return Ran{0, std::nullopt, skip->reason, hooks_elapsed_ms(clock, start)};
  const Hooks& hooks = std::get<Hooks>(trust);
  const auto list = hooks.setup ? hooks.setup->list() : std::vector<std::string>();
  if (list.empty()) return Ran{};
  auto confined = guard(worktree);
  if (!confined) return Ran{0, std::nullopt, confined.error().message(), hooks_elapsed_ms(clock, start)};
  auto chosen = port(worktree, seams);
  if (!chosen) return std::unexpected(chosen.error());
  if (auto ran = run(*confined, "setup", list, hooks.timeout_seconds, checkout, worktree, *chosen, log); !ran) {
    return std::unexpected(ran.error());
  }
  return Ran{list.size(), *chosen, std::nullopt, hooks_elapsed_ms(clock, start)};
}

std::expected<void, Failure> teardown(const fs::path& checkout, const fs::path& worktree, const fs::path& log,
                                      const Seams& seams) {
  auto head = seams.git_out(worktree, {"rev-parse", "HEAD"});
  if (!head) return {};
  Trust trust = trusted(checkout, platform::text::trim_white_space(*head), seams);
  const auto* hooks = std::get_if<Hooks>(&trust);
  if (!hooks) return {};
  const auto list = hooks->teardown ? hooks->teardown->list() : std::vector<std::string>();
  if (list.empty()) return {};
  auto confined = guard(worktree);
  if (!confined) return {};
  auto chosen = port(worktree, seams);
  if (!chosen) return std::unexpected(chosen.error());
  return run(*confined, "teardown", list, hooks->timeout_seconds, checkout, worktree, *chosen, log);
}

}  // namespace quorb::task::worktree_hooks
