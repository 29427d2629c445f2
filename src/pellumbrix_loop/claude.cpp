// The Claude generator: starting `claude`, writing the step's message, reading its
// output under the time-out, and the warm process.
#include "pellumbrix_loop/claude.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <stop_token>
#include <thread>
#include <utility>

#include "acp_client/process.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "secret_screen/secret_screen.h"
#include "supervise/memory.h"
#include "supervise/session.h"
#include "supervise/settle.h"
#include "supervise/spawn.h"
#include "user_home/user_home.h"

namespace pellumbrix_loop::claude {

struct ClaudeGenerator::Child {
  supervise::spawn::Spawned spawned;

  explicit Child(supervise::spawn::Spawned started) : spawned(std::move(started)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Kills the whole group of a process not yet reaped, reaps it and settles its
  // memory cap.
  ~Child() {
    if (!spawned.child.reaped()) {
      spawned.group.end();
      if (spawned.placed) spawned.placed->stop_watching();
      (void)spawned.child.reap();
    }
    (void)supervise::settle::settle(std::move(spawned.placed));
  }

  // Whether the process has ended; a failed poll counts as ended.
  bool exited() {
    auto status = spawned.child.try_wait();
    return !status || status->has_value();
  }
};

struct ClaudeGenerator::Warm {
  std::unique_ptr<Child> child;
  std::string system;
};

namespace run_detail {

// The prompt's line, written to the child's standard input on a thread of its own
// so that a child that writes before it reads cannot stall the run, and the
// time-out covers the writing too.
struct PromptWriter {
  std::mutex lock;
  bool done = false;
  std::error_code error;
};

constexpr std::string_view kStoppedMessage = "claude was stopped before it answered";

std::string debug_exit(std::optional<std::int32_t> code) { return code ? fmt::format("Some({})", *code) : "None"; }

// Other providers' credentials are not the child's business; Claude Code's own are.
constexpr std::array<std::string_view, 2> kClaudeOwnVariables = {"ANTHROPIC_*", "CLAUDE_*"};

const std::string& schema_text() {
  static const std::string text = platform::json::compact(models::next_action_schema());
  return text;
}

// Waits for the child of a run that stopped at its result line to end, then ends
// its group, so that it is reaped; stops the group at the run's deadline.
void reap_in_background(std::unique_ptr<ClaudeGenerator::Child> child, std::shared_ptr<platform::clock::Clock> clock,
                        platform::clock::Time deadline) {
  try {
    std::thread([child = std::move(child), clock = std::move(clock), deadline]() mutable {
      {
        // Whatever the child still writes is drained and dropped, so it cannot block.
        const auto drop = [](std::string_view) {};
        supervise::session::Session session(child->spawned, drop, drop, -1, *clock);
        const auto first = session.wait_first(deadline);
        if (first.event == supervise::session::Session::Event::Exited) {
          session.kill_group();
        } else {
          session.stop();
        }
        session.finish_streams();
      }
      child.reset();
    }).detach();
  } catch (const std::exception&) {
    // No thread to wait on: the child is ended where it stands.
  }
}

}  // namespace run_detail

std::string alias(std::string_view model) {
  if (model == "gpt-6-sol" || model == "gpt-6.1-sol") return "opus";
  return std::string(model);
}

std::optional<std::size_t> argument_limit() {
#if defined(__linux__)
  return 131'071;  // 32 pages, the terminating NUL included
#else
  return std::nullopt;
#endif
}

std::expected<std::unique_ptr<ClaudeGenerator>, std::string> ClaudeGenerator::from_env(
    std::string_view model, std::optional<std::string> effort) {
  std::filesystem::path binary;
  if (auto set = user_home::explicit_value(user_home::env_lookup("CLAUDE_BIN"))) {
    struct stat st{};
    if (::stat(set->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(fmt::format("{} names {}, which isn't a file", "CLAUDE_BIN", *set));
    }
    binary = *set;
  } else if (auto found = locate()) {
    binary = std::move(*found);
  } else {
    return std::unexpected(
        std::string("no claude binary: set CLAUDE_BIN, or install Claude Code and run `claude` to log in"));
  }
  return std::make_unique<ClaudeGenerator>(alias(model), std::move(binary), std::move(effort));
}

ClaudeGenerator::ClaudeGenerator(std::string model, std::filesystem::path binary, std::optional<std::string> effort)
    : model_(std::move(model)),
      binary_(std::move(binary)),
      effort_(std::move(effort)),
      clock_(platform::clock::system()) {}

ClaudeGenerator::~ClaudeGenerator() = default;

ClaudeGenerator& ClaudeGenerator::with_images(std::vector<images::InputImage> list) {
  images_ = std::move(list);
  return *this;
}

ClaudeGenerator& ClaudeGenerator::set_bypass_permissions(bool on) {
  bypass_permissions_ = on;
  return *this;
}

ClaudeGenerator& ClaudeGenerator::set_clock(std::shared_ptr<platform::clock::Clock> clock) {
  clock_ = std::move(clock);
  return *this;
}

ClaudeGenerator& ClaudeGenerator::set_line_limit(std::size_t bytes) {
  line_limit_ = bytes;
  return *this;
}

ClaudeGenerator& ClaudeGenerator::set_stop(std::stop_token stop) {
  stop_ = std::move(stop);
  return *this;
}

std::vector<std::string> ClaudeGenerator::args(std::string_view system) const {
  std::vector<std::string> list = {"-p",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--no-session-persistence",
                                   "--tools",
                                   "",
                                   "--max-turns",
                                   "1",
                                   "--setting-sources",
                                   "",
                                   "--model",
                                   model_,
                                   "--effort",
                                   effort_.value_or("low"),
                                   "--thinking",
                                   "adaptive",
                                   "--thinking-display",
                                   "summarized"};
  if (bypass_permissions_) {
    list.emplace_back("--permission-mode");
    list.emplace_back("bypassPermissions");
  }
  list.emplace_back("--system-prompt");
  list.emplace_back(system);
  list.emplace_back("--json-schema");
  list.push_back(run_detail::schema_text());
  return list;
}

std::vector<std::string> ClaudeGenerator::blocks(std::string_view system, std::string_view prompt) const {
  std::lock_guard lock(last_lock_);
  if (last_ && last_->first == system) {
    std::size_t at = 0;
    bool extends = true;
    for (const auto& block : last_->second) {
      if (prompt.substr(at, block.size()) != block || prompt.size() - at < block.size()) {
        extends = false;
        break;
      }
      at += block.size();
    }
    if (extends) {
      std::vector<std::string> result = last_->second;
      if (at < prompt.size()) result.emplace_back(prompt.substr(at));
      return result;
    }
  }
  return {std::string(prompt)};
}

Json ClaudeGenerator::message(std::span<const std::string> list, bool mark) const {
  Json content = Json::array();
  const auto text_block = [](std::string_view text) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = text;
    return block;
  };
  if (!list.empty()) {
    content.push_back(text_block(list.front()));
    for (const auto& image : images_) content.push_back(image.claude());
    for (std::size_t i = 1; i < list.size(); ++i) content.push_back(text_block(list[i]));
    if (mark) content.back()["cache_control"] = Json{{"type", "ephemeral"}};
  }
  Json inner = Json::object();
  inner["role"] = "user";
  inner["content"] = std::move(content);
  Json line = Json::object();
  line["type"] = "user";
  line["message"] = std::move(inner);
  return line;
}

platform::process::Command ClaudeGenerator::command(std::string_view system) const {
  platform::process::Command command = acp_client::process::command_async(binary_.native());
  command.args(args(system));
  std::error_code error;
  const auto temporary = std::filesystem::temp_directory_path(error);
  command.current_dir(error ? std::filesystem::path("/tmp") : temporary);
  command.inherit_env();
  secret_screen::screen_inherited(command, run_detail::kClaudeOwnVariables);
  command.env("ENABLE_CLAUDEAI_MCP_SERVERS", "false");
  command.env("CLAUDE_CODE_PROMPT_CACHE_TTL", "5m");
  return command;
}

std::expected<std::unique_ptr<ClaudeGenerator::Child>, std::string> ClaudeGenerator::spawn(
    std::string_view system) const {
  platform::process::Command prepared = command(system);
  if (const auto limit = argument_limit()) {
    for (const auto& argument : prepared.arguments()) {
      if (argument.size() > *limit) {
        return std::unexpected(fmt::format(
            "an argument of {} bytes (the system prompt or the schema) is longer than the {} bytes that one "
            "argument may hold",
            argument.size(), *limit));
      }
    }
  }
  using Started = std::unique_ptr<Child>;
  const std::function<StartResult<Started>()> attempt = [&]() -> StartResult<Started> {
    auto spawned = supervise::spawn::spawn(prepared, supervise::memory::default_max(), platform::process::Stdio::Pipe);
    if (!spawned) {
      auto refused = std::move(spawned.error());
      (void)supervise::settle::settle(std::move(refused.placed));
      return std::unexpected(std::make_pair(refused.error, std::move(refused.message)));
    }
    return std::make_unique<Child>(std::move(*spawned));
  };
  auto started = start_retrying_busy<Started>(attempt, *clock_);
  if (!started) return std::unexpected(std::move(started.error().second));
  return std::move(*started);
}

std::unique_ptr<ClaudeGenerator::Child> ClaudeGenerator::take_warm(std::string_view system) {
  std::unique_ptr<Warm> taken;
  {
    std::lock_guard lock(warm_lock_);
    taken = std::move(warm_);
  }
  if (!taken || taken->system != system || taken->child->exited()) return nullptr;
  return std::move(taken->child);
}

void ClaudeGenerator::warm(std::string_view system) {
  std::lock_guard lock(warm_lock_);
  if (warm_ && warm_->system == system && !warm_->child->exited()) return;
  if (stop_.stop_requested()) {
    warm_.reset();
    return;
  }
  auto started = spawn(system);
  std::unique_ptr<Warm> fresh;
  if (started) fresh.reset(new Warm{std::move(*started), std::string(system)});
  warm_ = std::move(fresh);
}

Invocation ClaudeGenerator::invoke(std::string_view system, std::string_view prompt) {
  return invoke_streaming(system, prompt, {});
}

Invocation ClaudeGenerator::invoke_streaming(std::string_view system, std::string_view prompt,
                                             const Fragment& on_fragment) {
  const std::vector<std::string> list = blocks(system, prompt);
  const bool marks = cache_marks_.load();
  Invocation invocation = invoke_once(system, list, on_fragment, marks);
  if (marks && invocation.is_error && invocation.refused_mark()) {
    cache_marks_.store(false);
    invocation = invoke_once(system, list, on_fragment, false);
  }
  {
    std::lock_guard lock(last_lock_);
    last_.emplace(std::string(system), list);
  }
  return invocation;
}

models::Generated ClaudeGenerator::generate(std::string_view system, std::string_view prompt) {
  return invoke(system, prompt).generated;
}

Invocation ClaudeGenerator::invoke_once(std::string_view system, std::span<const std::string> list,
                                        const Fragment& on_fragment, bool mark) {
  platform::clock::Clock& clock = *clock_;
  const auto started = clock.now();
  std::string prompt;
  for (const auto& block : list) prompt += block;
  const std::vector<std::string> argument_list = args(system);
  if (stop_.stop_requested()) {
    (void)take_warm(system);
    return Invocation::failed(std::string(run_detail::kStoppedMessage), model_,
                              platform::clock::whole_ms_since(clock, started), true);
  }

  std::unique_ptr<Child> child = take_warm(system);
  if (!child) {
    auto spawned = spawn(system);
    if (!spawned) {
      return Invocation::failed(fmt::format("can't start {}: {}", binary_.string(), spawned.error()), model_,
                                platform::clock::whole_ms_since(clock, started), true);
    }
    child = std::move(*spawned);
  }

  // The message goes in while the output comes out.
  auto writer = std::make_shared<run_detail::PromptWriter>();
  {
    std::string line = platform::json::compact(message(list, mark));
    line.push_back('\n');
    auto input = std::make_shared<platform::Fd>(std::move(child->spawned.child.stdin_pipe));
    try {
      std::thread([writer, input, line = std::move(line)] {
        auto written = platform::process::write_all(input->get(), line);
        input->reset();
        std::lock_guard lock(writer->lock);
        writer->done = true;
        if (!written) writer->error = written.error();
      }).detach();
    } catch (const std::exception& failure) {
      return Invocation::failed(fmt::format("can't write the prompt to claude: {}", failure.what()), model_,
                                platform::clock::whole_ms_since(clock, started), false);
    }
  }
  const auto write_failure = [&]() -> std::optional<std::string> {
    std::lock_guard lock(writer->lock);
    if (writer->done && writer->error) return platform::files::io_error_text(writer->error);
    return std::nullopt;
  };

  auto wake = platform::process::make_pipe();
  if (!wake) {
    return Invocation::failed("claude's output was not captured", model_, platform::clock::whole_ms_since(clock, started),
                              false);
  }
  StreamReader reader(on_fragment, line_limit_);
  std::string errors;
  bool woken = false;
  platform::process::Wait how;
  how.exit = false;
  how.stdout_end = true;
  how.on_stdout = [&](std::string_view chunk) {
    if (!reader.feed(chunk) && !woken) {
      woken = true;
      (void)platform::process::write_all(wake->second.get(), "x");
    }
  };
  how.on_stderr = [&](std::string_view chunk) { errors.append(chunk); };
  how.wake_fd = wake->first.get();
  // A stop wakes the wait as the end of reading does; declared after the pipe, so
  // that it is gone before the pipe closes.
  const std::stop_callback on_stop(stop_, [&wake] { (void)platform::process::write_all(wake->second.get(), "s"); });
  const auto deadline = clock.now() + std::chrono::seconds(kTimeoutSeconds);
  how.deadline = deadline;
  how.clock = &clock;
  if (!child->spawned.child.stdout_pipe) {
    return Invocation::failed("claude's output was not captured", model_, platform::clock::whole_ms_since(clock, started),
                              false);
  }
  auto waited = child->spawned.child.wait(how);

  if (!reader.read().stopped && stop_.stop_requested()) {
    supervise::session::Session(child->spawned, {}, {}, -1, clock).stop();
    return Invocation::failed(std::string(run_detail::kStoppedMessage), model_, platform::clock::whole_ms_since(clock, started),
                              false);
  }
  if (!reader.read().stopped && waited && waited->timed_out) {
    supervise::session::Session(child->spawned, {}, {}, -1, clock).stop();
    return Invocation::failed(fmt::format("claude ran past {} seconds and was killed", kTimeoutSeconds), model_,
                              platform::clock::whole_ms_since(clock, started), false);
  }
  std::optional<std::int32_t> exit_code;
  if (reader.read().at_result) {
    if (auto polled = child->spawned.child.try_wait(); polled && *polled && (*polled)->code) {
      exit_code = *(*polled)->code;
    }
    run_detail::reap_in_background(std::move(child), clock_, deadline);
  } else {
    if (!reader.read().stopped) reader.finish();
    platform::process::Wait settle;
    settle.exit = true;
    settle.on_stderr = how.on_stderr;
    settle.deadline = clock.now() + std::chrono::seconds(5);
    settle.clock = &clock;
    if (auto ended = child->spawned.child.wait(settle); ended && ended->status && ended->status->code) {
      exit_code = *ended->status->code;
    }
    child.reset();  // ends the group, whether or not the leader ended
  }
  if (auto failure = write_failure()) {
    return Invocation::failed(fmt::format("can't write the prompt to claude: {}", *failure), model_,
                              platform::clock::whole_ms_since(clock, started), false);
  }

  StreamRead read = reader.take();
  const std::string stderr_text = platform::text::utf8_lossy(errors);
  auto report = Report::parse(read.captured);

  Json request = Json::object();
  request["binary"] = platform::text::utf8_lossy(binary_.native());
  Json argument_json = Json::array();
  for (const auto& argument : argument_list) argument_json.push_back(argument);
  request["args"] = std::move(argument_json);
  request["prompt"] = prompt;
  request["blocks"] = list.size();
  request["cache_mark"] = mark;
  Json reply = Json::object();
  reply["status"] = exit_code ? Json(*exit_code) : Json(nullptr);
  reply["stdout"] = read.captured;
  reply["stderr"] = stderr_text;
  reply["error"] = report ? Json(nullptr) : Json(report.error());
  models::dump_request("claude", request, std::move(reply));

  const std::uint64_t milliseconds = platform::clock::whole_ms_since(clock, started);
  Invocation invocation;
  if (report) {
    invocation = Invocation::from_report(*report, model_, milliseconds);
  } else {
    invocation = Invocation::failed(
        fmt::format("{} (exit {}; stderr: {})", report.error(), run_detail::debug_exit(exit_code),
                    platform::text::first_chars(platform::text::trim_white_space(stderr_text), 300)),
        model_, milliseconds, false);
  }
  invocation.stdout_text = std::move(read.captured);
  invocation.stderr_text = stderr_text;
  invocation.exit_code = exit_code;
  invocation.stream_events = read.stream_events;
  return invocation;
}

}  // namespace pellumbrix_loop::claude
