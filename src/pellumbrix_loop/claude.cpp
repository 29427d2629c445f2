// The Claude generator: starting `claude`, writing the step's message, reading its
// output under the time-out, and the warm process.
#include "pellumbrix_loop/claude.h"

#include <nlohmann/json.hpp>


#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <stop_token>
#include <thread>
#include <utility>

#include "acp_client/process.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/program_search.h"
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

Result<std::unique_ptr<ClaudeGenerator>> ClaudeGenerator::from_env(std::string_view model,
                                                                   std::optional<std::string> effort) {
  auto found = program();
  if (!found) return std::unexpected(std::move(found.error()));
  return std::make_unique<ClaudeGenerator>(alias(model), std::move(*found), std::move(effort));
}

ClaudeGenerator::ClaudeGenerator(std::string model, std::filesystem::path binary, std::optional<std::string> effort)
    : model_(std::move(model)),
      binary_(std::move(binary)),
      pinned_(platform::found_program::pin(binary_)),
      effort_(std::move(effort)),
      clock_(platform::clock::system()) {}

ClaudeGenerator::ClaudeGenerator(std::string model, platform::found_program::Found program,
                                 std::optional<std::string> effort)
    : model_(std::move(model)),
      binary_(program.path),
      pinned_(std::move(program)),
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

ClaudeGenerator& ClaudeGenerator::set_capture_limit(std::size_t bytes) {
  capture_limit_ = bytes;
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
  command.current_dir(platform::files::temporary_folder());
  command.inherit_env();
  secret_screen::screen_inherited(command, run_detail::kClaudeOwnVariables);
  // It runs outside the run's sandbox: what it finds by name (the `node` an npm
  // install's script starts) is never an agent's either.
  platform::program_search::keep_outside(command);
  command.env("ENABLE_CLAUDEAI_MCP_SERVERS", "false");
  command.env("CLAUDE_CODE_PROMPT_CACHE_TTL", "5m");
  // A run killed outright leaves no model call running on, whichever thread started
  // it (a warm process outlives the step that started it).
  command.dies_with_this_process();
  return command;
}

std::expected<std::unique_ptr<ClaudeGenerator::Child>, std::string> ClaudeGenerator::spawn(
    std::string_view system) const {
  if (pinned_ && !pinned_->unchanged()) return std::unexpected(pinned_->changed_text());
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
      return std::unexpected(std::make_pair(refused.error, refused.failure.message()));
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
                                             const Fragment& on_fragment, std::stop_token stop) {
  const std::vector<std::string> list = blocks(system, prompt);
  const bool marks = cache_marks_.load();
  Invocation invocation = invoke_once(system, list, on_fragment, marks, stop);
  if (marks && invocation.is_error && invocation.refused_mark()) {
    cache_marks_.store(false);
    invocation = invoke_once(system, list, on_fragment, false, stop);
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

namespace run_detail {

// The last bytes of standard error: at most `limit` are kept (up to twice that
// between trims), the rest counted.
struct ErrorTail {
  std::size_t limit = 0;
  std::string bytes;
  std::uint64_t dropped = 0;

  void take(std::string_view chunk) {
    bytes.append(chunk);
    if (bytes.size() / 2 > limit) trim();
  }
  // The kept bytes as text, starting at a character (invalid UTF-8 replaced).
  std::string text() {
    trim();
    std::size_t start = 0;
    while (start < bytes.size() && start < 3 && dropped > 0 &&
           (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) {
      ++start;
    }
    return platform::text::utf8_lossy(std::string_view(bytes).substr(start));
  }

 private:
  void trim() {
    if (bytes.size() <= limit) return;
    const std::size_t cut = bytes.size() - limit;
    bytes.erase(0, cut);
    dropped += cut;
  }
};

// What one run read of its child.
struct RunOutput {
  StreamRead read;
  ErrorTail errors;
  std::optional<std::int32_t> exit_code;
  std::optional<std::error_code> write_error;  // the prompt could not be written
};

// Why a run ended before its output was read to an end: the failure's message.
struct RunCut {
  std::string message;
};

// Writes the message line while reading the output as it comes, until the result
// line, the output's end, the time-out or the generator's stop. A stop or the
// time-out ends the child's whole group and cuts the run.
std::expected<void, RunCut> read_output(ClaudeGenerator::Child& child, std::string_view message_line,
                                        StreamReader& reader, RunOutput& output, platform::clock::Clock& clock,
                                        std::stop_token stop, platform::clock::Time deadline) {
  auto& process = child.spawned.child;
  if (!process.stdout_pipe) return std::unexpected(RunCut{"claude's output was not captured"});
  auto wake = platform::process::make_pipe();
  if (!wake) return std::unexpected(RunCut{"claude's output was not captured"});
  bool woken = false;
  std::string_view input = message_line;
  platform::process::Wait how;
  how.exit = false;
  how.stdout_end = true;
  how.input = &input;
  how.on_stdout = [&](std::string_view chunk) {
    if (!reader.feed(chunk) && !woken) {
      woken = true;
      (void)platform::process::write_all(wake->second.get(), "x");
    }
  };
  how.on_stderr = [&](std::string_view chunk) { output.errors.take(chunk); };
  how.wake_fd = wake->first.get();
  how.deadline = deadline;
  how.clock = &clock;
  const auto waited = [&] {
    // A stop wakes the wait as the end of reading does; it is gone before the pipe.
    const std::stop_callback on_stop(stop, [&wake] { (void)platform::process::write_all(wake->second.get(), "s"); });
    return process.wait(how);
  }();
  if (waited && waited->input_error) output.write_error = waited->input_error;
  if (reader.read().stopped) return {};
  if (stop.stop_requested()) {
    supervise::session::Session(child.spawned, {}, {}, -1, clock).stop();
    return std::unexpected(RunCut{std::string(kStoppedMessage)});
  }
  if (waited && waited->timed_out) {
    supervise::session::Session(child.spawned, {}, {}, -1, clock).stop();
    return std::unexpected(
        RunCut{fmt::format("claude ran past {} seconds and was killed", ClaudeGenerator::kTimeoutSeconds)});
  }
  return {};
}

// The exit status: after a result line, a child that has already exited gives its
// code and a background task reaps it; otherwise the child gets up to five seconds
// (its error output still read) and is then ended with its group.
void settle_exit(std::unique_ptr<ClaudeGenerator::Child> child, StreamReader& reader, RunOutput& output,
                 const std::shared_ptr<platform::clock::Clock>& clock, platform::clock::Time deadline) {
  if (reader.read().at_result) {
    if (auto polled = child->spawned.child.try_wait(); polled && *polled && (*polled)->code) {
      output.exit_code = *(*polled)->code;
    }
    reap_in_background(std::move(child), clock, deadline);
    return;
  }
  if (!reader.read().stopped) reader.finish();
  platform::process::Wait settle;
  settle.exit = true;
  settle.on_stderr = [&](std::string_view chunk) { output.errors.take(chunk); };
  settle.deadline = clock->now() + std::chrono::seconds(5);
  settle.clock = clock.get();
  if (auto ended = child->spawned.child.wait(settle); ended && ended->status && ended->status->code) {
    output.exit_code = *ended->status->code;
  }
  child.reset();  // ends the group, whether or not the leader ended
}

}  // namespace run_detail

Invocation ClaudeGenerator::invoke_once(std::string_view system, std::span<const std::string> list,
                                        const Fragment& on_fragment, bool mark, std::stop_token stop) {
  platform::clock::Clock& clock = *clock_;
  const auto started = clock.now();
  const auto failed = [&](std::string message, bool nothing_sent) {
    return Invocation::failed(std::move(message), model_, platform::clock::whole_ms_since(clock, started),
                              nothing_sent);
  };
  // The generator's stop or this call's, whichever comes first.
  std::stop_source either;
  const std::stop_callback from_generator(stop_, [&either] { either.request_stop(); });
  const std::stop_callback from_call(stop, [&either] { either.request_stop(); });
  const std::stop_token halt = either.get_token();

  // Start: the warm child for this system prompt, or a new one.
  if (halt.stop_requested()) {
    (void)take_warm(system);
    return failed(std::string(run_detail::kStoppedMessage), true);
  }
  std::unique_ptr<Child> child = take_warm(system);
  if (!child) {
    // A program put in the place of the one found is never started.
    if (pinned_ && !pinned_->unchanged()) return failed(pinned_->changed_text(), true);
    auto spawned = spawn(system);
    if (!spawned) return failed(fmt::format("can't start {}: {}", binary_.string(), spawned.error()), true);
    child = std::move(*spawned);
  }

  // Talk: the message goes in while the output comes out.
  std::string line = platform::json::compact(message(list, mark));
  line.push_back('\n');
  StreamReader reader(on_fragment, line_limit_, capture_limit_);
  run_detail::RunOutput output;
  output.errors.limit = kErrorTailBytes;
  const auto deadline = clock.now() + std::chrono::seconds(kTimeoutSeconds);
  if (auto read = run_detail::read_output(*child, line, reader, output, clock, halt, deadline); !read) {
    return failed(std::move(read.error().message), false);
  }
  run_detail::settle_exit(std::move(child), reader, output, clock_, deadline);
  if (output.write_error) {
    return failed(
        fmt::format("can't write the prompt to claude: {}", platform::files::io_error_text(*output.write_error)),
        false);
  }

  // Read: the report, the dump and the invocation.
  output.read = reader.take();
  const std::string stderr_text = output.errors.text();
  auto report = Report::parse(output.read.captured);
  if (models::dumps_enabled()) dump(system, list, mark, output.exit_code, output.read.captured, stderr_text, report);

  const std::uint64_t milliseconds = platform::clock::whole_ms_since(clock, started);
  Invocation invocation =
      report ? Invocation::from_report(*report, model_, milliseconds)
             : failed(fmt::format("{} (exit {}; stderr: {})", report.error().message(),
                                  run_detail::debug_exit(output.exit_code),
                                  platform::text::first_chars(platform::text::trim_white_space(stderr_text), 300)),
                      false);
  invocation.stdout_text = std::move(output.read.captured);
  invocation.stderr_text = stderr_text;
  invocation.exit_code = output.exit_code;
  invocation.stream_events = output.read.stream_events;
  invocation.stdout_dropped_lines = output.read.dropped_lines;
  invocation.stderr_dropped_bytes = output.errors.dropped;
  return invocation;
}

void ClaudeGenerator::dump(std::string_view system, std::span<const std::string> list, bool mark,
                           std::optional<std::int32_t> exit_code, const std::string& captured,
                           const std::string& stderr_text, const Result<Report>& report) const {
  Json request = Json::object();
  request["binary"] = platform::text::path_text(binary_);
  Json argument_json = Json::array();
  for (const auto& argument : args(system)) argument_json.push_back(argument);
  request["args"] = std::move(argument_json);
  std::string prompt;
  for (const auto& block : list) prompt += block;
  request["prompt"] = std::move(prompt);
  request["blocks"] = list.size();
  request["cache_mark"] = mark;
  Json reply = Json::object();
  reply["status"] = exit_code ? Json(*exit_code) : Json(nullptr);
  reply["stdout"] = captured;
  reply["stderr"] = stderr_text;
  reply["error"] = report ? Json(nullptr) : Json(report.error().message());
  models::dump_request("claude", request, std::move(reply));
}

}  // namespace pellumbrix_loop::claude
