/*
 * Runs Claude Code as a child process and exchanges lines with it. spawn_with finds the program,
 * builds its command and environment, starts it and hands the pipes to a ProcessTransport. A
 * single reader thread owns the child until it is reaped: it parses standard output into a
 * channel, passes standard error through, and records the child's end in a ChildEnding that the
 * transport shares. Writing stays with the transport, under a lock. Teardown sends SIGTERM to the
 * process group, wakes the reader through a pipe and joins it, and the reader kills whatever is
 * left after a grace period.
 */
#include "claude_agent_sdk/transport/process.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/found_program.h"
#include "platform/line_tail.h"
#include "platform/log.h"
#include "platform/program_search.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "program_launch/program_launch.h"
#include "secret_screen/secret_screen.h"
#include "supervise/spawn.h"
#include "user_home/user_home.h"

namespace claude_agent_sdk::transport::process {

// The child's end as the reader learns it: the last lines of its standard error as
// they come, then its status. Shared by the reader and the transport.
struct detail::ChildEnding {
  // Guards tail, status and ended, which the reader thread writes while child_end reads them on
  // other threads.
  mutable std::mutex mutex;
  platform::LineTail tail{ProcessTransport::kTailLines, ProcessTransport::kTailLineBytes};
  std::optional<platform::process::Status> status;
  bool ended = false;
  std::stop_source told;  // requested once the end is kept

  void stderr_bytes(std::string_view chunk) {
    std::lock_guard lock(mutex);
    // Bytes that come after the end was kept are ignored, so the tail stays the one that goes with
    // the recorded status.
    if (!ended) tail.feed(chunk);
  }

  // The first call keeps the end; later ones change nothing.
  void record(std::optional<platform::process::Status> end) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      tail.finish();
      status = end;
      ended = true;
    }
    // Requested once ended is set and the lock is free, so a waiter woken by it finds the end in
    // place.
    told.request_stop();
  }
};

// Carries what spawn_with set up into the constructor, which splits it: the child and the read end
// of the wake pipe go to the reader thread, the write end stays with the transport.
struct ProcessTransport::Started {
  platform::process::Child child;
  platform::Fd wake_read;
  platform::Fd wake_write;
  Settings settings;
};

namespace {

constexpr std::string_view kTransportTarget = "claude_agent_sdk";
constexpr std::string_view kTransportModule = "claude_agent_sdk::transport::process";
// Claude Code's own variables pass the credential screen.
constexpr std::array<std::string_view, 2> kClaudeOwnVariables = {"ANTHROPIC_*", "CLAUDE_*"};

void transport_log(platform::log::Level level, std::string message, std::vector<platform::log::Field> fields = {}) {
  platform::log::emit(platform::log::Event{std::string(kTransportTarget), std::string(kTransportModule), level,
                                           std::move(message), std::move(fields)});
}

// Asked before log fields are built, so that lines are not copied for a level that is switched
// off.
bool transport_logs(platform::log::Level level) { return platform::log::enabled(kTransportTarget, level); }

// A list of texts as debug output shows one: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += platform::text::debug_quoted(items[i]);
  }
  out += "]";
  return out;
}

// Turns the child's standard output into results on the channel: lines cut at line
// feeds (a carriage return before one dropped, empty lines skipped), each parsed
// once. Stops for good at a line over the limit, a line that is not UTF-8, a read
// failure, or a channel nobody reads; bytes after that are drained and dropped.
class StdoutLines {
 public:
  StdoutLines(std::shared_ptr<ProcessTransport::StdoutChannel> channel, std::stop_token stop, std::size_t limit)
      : channel_(std::move(channel)), stop_(std::move(stop)), limit_(limit) {}

  void feed(std::string_view chunk) {
    if (!reading_) return;
    framer_.feed(chunk, [&](std::string_view line) {
      // Checked again for each line, because take_line can end reading in mid-chunk. With three
      // lines in a chunk and the second not UTF-8, the first is queued, the second fails and the
      // third is skipped.
      if (reading_) take_line(line);
    });
    // Bounds a line that has not ended yet: with a limit of 100, 150 bytes without a line feed
    // fail here instead of piling up in the framer.
    if (reading_ && framer_.pending_size() > limit_) fail(too_long());
  }

  // The end of the output: the unfinished last line, then the notice.
  void finish() {
    if (!reading_) return;
    framer_.finish([&](std::string_view line) {
      if (reading_) take_line(line);
    });
    // The last line may itself have failed or found the channel closed; only an output that ended
    // normally is logged as closed.
    if (reading_) transport_log(platform::log::Level::Debug, "CLI stdout closed");
    reading_ = false;
  }

  // Nothing more is read; no item.
  void stop() { reading_ = false; }

  void fail(std::string io_text) {
    // Only the first failure is reported. Clearing reading_ before the push makes later calls of
    // feed, finish and fail do nothing.
    if (!reading_) return;
    reading_ = false;
    transport_log(platform::log::Level::Error, "Error reading from CLI stdout", {{"error", io_text}});
    (void)channel_->push(std::unexpected(error::Error::stdout_read(std::move(io_text))), stop_);
    channel_->close_sender();  // the stream ends here; the rest of the output is drained unread
  }

 private:
  std::string too_long() const { return fmt::format("a line of Claude Code's output exceeds {} bytes", limit_); }

  void take_line(std::string_view line) {
    // A long line can arrive whole within one chunk, so its size is checked here too. A line of
    // exactly limit_ bytes passes.
    if (line.size() > limit_) return fail(too_long());
    if (!platform::text::is_utf8(line)) return fail("stream did not contain valid UTF-8");
    if (transport_logs(platform::log::Level::Trace)) {
      transport_log(platform::log::Level::Trace, "Received line from CLI", {{"line", std::string(line)}});
    }
    auto parsed = protocol::parse_stdout_line(line);
    // A line that does not parse is not fatal here: its error is queued like a message and reading
    // goes on.
    if (!parsed) {
      transport_log(platform::log::Level::Warn, "Unrecognized JSONL message",
                    {{"error", parsed.error().message()}, {"line", std::string(line)}});
    }
    // When the item is not queued, parsing ends, but feed still accepts chunks and drops them, so
    // the child can go on writing.
    if (channel_->push(std::move(parsed), stop_) != platform::queue::Pushed::Queued) reading_ = false;
  }

  std::shared_ptr<ProcessTransport::StdoutChannel> channel_;
  std::stop_token stop_;
  std::size_t limit_;
  protocol::LineFramer framer_;
  bool reading_ = true;
};

// The reader thread: owns the child from its start to its reap, and keeps its end.
void run_stdout_reader(std::stop_token stop, platform::process::Child child, platform::Fd wake,
                       std::shared_ptr<ProcessTransport::StdoutChannel> channel,
                       std::shared_ptr<platform::clock::Clock> clock, std::size_t line_limit,
                       std::shared_ptr<detail::ChildEnding> ending) {
  using platform::process::Waited;
  const auto forward_child_stderr = [&ending](std::string_view chunk) {
    (void)platform::stream::write(stderr, chunk);
    ending->stderr_bytes(chunk);
  };
  StdoutLines lines(channel, stop, line_limit);
  platform::process::Wait reading;
  // Waits for the end of the output and not for the exit, since a child can exit with output still
  // in the pipe, or close its output and run on.
  reading.exit = false;
  reading.stdout_end = true;
  reading.on_stdout = [&](std::string_view chunk) { lines.feed(chunk); };
  reading.on_stderr = forward_child_stderr;
  reading.wake_fd = wake.get();
  const auto read = child.wait(reading);
  // A failed wait and a wake-up both lead to the stopping path at the end.
  bool stopping = !read || read->wake != Waited::Wake::None;
  // A failed wait is reported as a read failure. Otherwise a pipe that is gone means the output
  // failed or ended, while a pipe still open means the wait was interrupted, and the channel then
  // closes without a further item.
  if (!read) {
    lines.fail(platform::files::io_error_text(read.error()));
  } else if (!child.stdout_pipe) {
    if (read->read_error) {
      lines.fail(platform::files::io_error_text(*read->read_error));
    } else {
      lines.finish();
    }
  }
  lines.stop();
  // Closed now and not at the exit, so the consumer sees the end of the stream even while the
  // child runs on.
  channel->close_sender();

  if (!stopping) {
    // The output is over; the child runs until it ends or is stopped.
    platform::process::Wait running;
    running.on_stderr = forward_child_stderr;
    running.wake_fd = wake.get();
    const auto ran = child.wait(running);
    stopping = !ran || ran->wake != Waited::Wake::None;
    if (!stopping && ran->status) {
      // What it wrote last to standard error, then its end.
      platform::process::Wait rest;
      // The child has already exited, so this wait is for the end of its standard error alone.
      rest.exit = false;
      rest.stderr_end = true;
      rest.on_stderr = forward_child_stderr;
      rest.wake_fd = wake.get();
      // The wait needs a bound, because a process started by the child can hold standard error
      // open long after the child has gone.
      rest.deadline = clock->now() + ProcessTransport::kStderrSettle;
      rest.clock = clock.get();
      const auto drained = child.wait(rest);
      stopping = !drained || drained->wake != Waited::Wake::None;
      // Recorded ahead of the kill and the reap, so a caller waiting in child_end is let go
      // without waiting for those.
      ending->record(ran->status);
    }
  }
  if (stopping) {
    // SIGTERM went to the group already; the grace period runs on the clock.
    platform::process::Wait grace;
    // The channel is closed by now, so output written during the grace period is thrown away.
    grace.on_stdout = [](std::string_view) {};
    grace.on_stderr = forward_child_stderr;
    grace.deadline = clock->now() + ProcessTransport::kStopGrace;
    grace.clock = clock.get();
    (void)child.wait(grace);
  }
  // Whatever the child left in its group goes with it.
  (void)child.group().signal(SIGKILL);
  // Comes after SIGKILL, so a child that outlasted the grace period does not hold up the reap.
  auto reaped = child.reap();
  // Changes nothing if the end was recorded above. On the other paths this is the call that
  // releases child_end, with an empty status if the reap failed.
  ending->record(reaped ? std::optional<platform::process::Status>(*reaped) : std::nullopt);
}

// The program the search found first in this process, for which PATH and home
// folder, and the file it was.
struct SearchedProgram {
  // Held through the whole of searched_program, so concurrent callers share one search.
  std::mutex mutex;
  std::optional<std::pair<std::optional<std::string>, std::string>> asked;
  std::optional<std::expected<ProgramCommand, error::Error>> found;
  // Empty when the search failed or the file could not be pinned; the check for a changed file is
  // then skipped.
  std::optional<platform::found_program::Found> pinned;
};

// The static is built on first use, which the language makes thread-safe, and is shared by all
// transports in the process.
SearchedProgram& searched_program_cell() {
  static SearchedProgram cell;
  return cell;
}

}  // namespace

// Searches once and reuses the outcome, a failure included, for as long as PATH and the home
// folder stay the same. A change to either starts a new search and pins the new file.
std::expected<ProgramCommand, error::Error> ProcessTransport::searched_program() {
  ProgramSearch search = ProgramSearch::from_system();
  SearchedProgram& cell = searched_program_cell();
  std::lock_guard lock(cell.mutex);
  auto asked = std::make_pair(search.path, search.home);
  if (!cell.found || cell.asked != asked) {
    cell.found = build_command({}, search);
    cell.asked = std::move(asked);
    cell.pinned = cell.found->has_value() ? platform::found_program::pin((*cell.found)->program) : std::nullopt;
  }
  // Checked on each call, not just after a search: if the file found earlier has changed since,
  // the caller gets a spawn error instead of the remembered command.
  if (cell.pinned && !cell.pinned->unchanged())
    return std::unexpected(error::Error::spawn(cell.pinned->changed_text()));
  return *cell.found;
}

ProgramSearch ProgramSearch::from_system() {
  ProgramSearch search;
  // An unset PATH leaves path empty, which the cache key tells apart from a PATH set to an empty
  // string.
  if (const char* path = std::getenv("PATH")) search.path = path;
  if (auto home = user_home::home_string()) search.home = std::move(*home);
  search.fixed = {"/usr/local/bin/claude", "/opt/homebrew/bin/claude"};
  return search;
}

std::expected<ProgramCommand, error::Error> ProcessTransport::build_command(const ExecutableConfig& executable) {
  return build_command(executable, ProgramSearch::from_system());
}

// An explicit program path wins and is not checked for existence here. Without one, PATH is
// searched first, then the home folder's place, then the fixed places in their order.
std::expected<ProgramCommand, error::Error> ProcessTransport::build_command(const ExecutableConfig& executable,
                                                                            const ProgramSearch& search) {
  if (executable.program_path) {
    std::string text = platform::text::path_text(*executable.program_path);
    // A path not ending in ".js" is run directly: runtime_args become its leading arguments and
    // the configured runtime is not used.
    if (!text.ends_with(".js")) return ProgramCommand{std::move(text), executable.runtime_args};
    std::string runtime;
    if (executable.runtime) {
      runtime = *executable.runtime;
    } else {
      // With no runtime configured, bun is taken if PATH has it, else node. So "/x/cli.js" with
      // runtime_args {"--a"} and bun on PATH gives the program bun with the arguments --a
      // /x/cli.js.
      runtime = platform::program_search::find("bun", search.path.value_or("")) ? "bun" : "node";
    }
    std::vector<std::string> leading = executable.runtime_args;
    // The script goes after the runtime's own arguments; options placed behind it would go to the
    // script instead.
    leading.push_back(std::move(text));
    return ProgramCommand{std::move(runtime), std::move(leading)};
  }
  if (auto found = platform::program_search::find("claude", search.path.value_or("")))
    return ProgramCommand{platform::text::path_text(*found), {}};
  // The home and system places count where anything is there, and are held to the
  // one rule of a search as PATH's folders are.
  std::vector<std::filesystem::path> candidates = {search.home + "/.claude/local/claude"};
  candidates.insert(candidates.end(), search.fixed.begin(), search.fixed.end());
  const auto there = [](const std::filesystem::path& candidate) {
    // The error_code overload does not throw, so a place that cannot be examined counts as absent
    // and the search moves on.
    std::error_code error;
    return std::filesystem::exists(candidate, error);
  };
  if (auto found = platform::program_search::find("claude", {.fixed = candidates, .fits = there}))
    return ProgramCommand{found->string(), {}};
  return std::unexpected(error::Error::executable_not_found(std::string(kNotFound)));
}

// The order of the steps decides who wins: inherited variables are screened first, then the two
// browser settings are applied, then the caller's removals, then the caller's values.
platform::process::Command ProcessTransport::command_for(const ProgramCommand& found,
                                                         const std::vector<std::string>& args,
                                                         const std::optional<std::string>& cwd,
                                                         const std::vector<std::string>& env_remove,
                                                         const std::optional<EnvPairs>& env) {
  platform::process::Command command = program_launch::launch(found.program).command();
  // The leading arguments, which may include the script a runtime is to run, have to come before
  // those meant for Claude Code.
  command.args(found.leading);
  command.args(args);
  command.inherit_env();
  secret_screen::screen_inherited(command, kClaudeOwnVariables);
  command.env("BROWSER", "true");
  command.env("NO_OPEN_BROWSER", "1");
  if (cwd) command.current_dir(*cwd);
  // Removals come before additions, so a name in both env_remove and env ends up set to the value
  // from env.
  for (const auto& name : env_remove) command.env_remove(name);
  if (env) {
    for (const auto& [name, value] : *env) command.env(name, value);
  }
  return command;
}

std::expected<std::unique_ptr<ProcessTransport>, error::Error> ProcessTransport::spawn_with(
    const ExecutableConfig& executable, const std::vector<std::string>& args, const std::optional<std::string>& cwd,
    const std::vector<std::string>& env_remove, const std::optional<EnvPairs>& env, Settings settings) {
  // Only a searched program goes through the remembered search; an explicit path is resolved
  // afresh on each call.
  auto found = executable.program_path ? build_command(executable) : searched_program();
  if (!found) return std::unexpected(std::move(found.error()));
  if (transport_logs(platform::log::Level::Debug)) {
    transport_log(
        platform::log::Level::Debug, "Spawning Claude Code CLI",
        {{"command", found->program}, {"args", debug_list(found->leading)}, {"extra_args", debug_list(args)}});
  }
  platform::process::Command command = command_for(*found, args, cwd, env_remove, env);
  if (executable.new_session) command.new_session();
  if (executable.start_notice) command.confirm_start(*executable.start_notice);
  auto spawned = supervise::spawn::spawn(std::move(command), std::nullopt, platform::process::Stdio::Pipe);
  if (!spawned) return std::unexpected(error::Error::spawn(spawned.error().failure.message()));
  platform::process::Child child = std::move(spawned->child);
  if (child.start_untold()) {
    // The sandbox program could not set up the sandbox: the executable never ran.
    (void)child.reap();
    return std::unexpected(error::Error::spawn(
        fmt::format("the run's sandbox could not start {} (its sandbox program ended before it ran)", found->program)));
  }
  // Both pipes are required: the transport writes to one and its reader thread takes its items
  // from the other.
  if (!child.stdin_pipe) return std::unexpected(error::Error::spawn("Failed to capture stdin"));
  if (!child.stdout_pipe) return std::unexpected(error::Error::spawn("Failed to capture stdout"));
  // A byte on this pipe interrupts the reader while it waits on the child's descriptors, which a
  // stop token alone would not do.
  auto wake = platform::process::make_pipe();
  if (!wake) return std::unexpected(error::Error::spawn(platform::files::io_error_text(wake.error())));
  Started started{std::move(child), std::move(wake->first), std::move(wake->second), std::move(settings)};
  return std::unique_ptr<ProcessTransport>(new ProcessTransport(std::move(started)));
}

ProcessTransport::ProcessTransport(Started started)
    : group_(started.child.group()),
      stdin_(std::move(started.child.stdin_pipe)),
      stdout_rx_(std::make_shared<StdoutChannel>(kChannelCapacity)),
      wake_(std::move(started.wake_write)),
      ending_(std::make_shared<detail::ChildEnding>()),
      clock_(started.settings.clock) {
  // Read before the child is moved into the reader thread below. The field is set only for a
  // positive id.
  if (started.child.id() > 0) process_group_ = static_cast<std::int32_t>(started.child.id());
  // jthread passes its own stop token as the first argument. The thread gets shared pointers and
  // moved values, not this, so it does not touch the transport's members.
  reader_ = std::jthread(run_stdout_reader, std::move(started.child), std::move(started.wake_read), stdout_rx_,
                         std::move(started.settings.clock), started.settings.line_limit, ending_);
}

// Returns at once when the end is known, else waits for it up to bound. If the time runs out
// first, the status is empty and the tail holds what has come so far.
ChildEnd ProcessTransport::child_end(platform::clock::Duration bound) const {
  {
    std::lock_guard lock(ending_->mutex);
    // The lock is released before the sleep, or the reader could not record the end. An end
    // recorded in between is not missed, since a stop request once made stays in force.
    if (ending_->ended) return ChildEnd{ending_->status, ending_->tail.lines()};
  }
  (void)clock_->sleep_until(clock_->now() + bound, ending_->told.get_token());
  std::lock_guard lock(ending_->mutex);
  return ChildEnd{ending_->status, ending_->tail.lines()};
}

error::Error ProcessTransport::exit_error(platform::clock::Duration bound) const {
  ChildEnd end = child_end(bound);
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  // With no status known in time, code and signal both stay empty and the error carries just the
  // standard error lines.
  if (end.status) {
    code = end.status->code;
    signal = end.status->signal;
  }
  return error::Error::process_exited(code, std::move(end.stderr_tail), signal);
}

// Blocks until the reader thread has finished, which can take the grace period if the child is
// slow to end.
ProcessTransport::~ProcessTransport() { kill_group(); }

std::expected<void, error::Error> ProcessTransport::send(const protocol::StdinMessage& message) {
  std::string line;
  message.append_compact(line);
  if (transport_logs(platform::log::Level::Trace)) {
    transport_log(platform::log::Level::Trace, "Sending message to CLI", {{"json", line}});
  }
  // Added after the trace log, so the logged text has no line feed, while the write below sends
  // the line and its end together.
  line.push_back('\n');
  // One lock around the whole write keeps lines from concurrent senders from mixing.
  std::lock_guard lock(write_lock_);
  if (auto written = platform::process::write_all(stdin_.get(), line); !written) {
    return std::unexpected(error::Error::stdin_write(platform::files::io_error_text(written.error())));
  }
  return {};
}

std::shared_ptr<ProcessTransport::StdoutChannel> ProcessTransport::take_stdout_rx() {
  std::lock_guard lock(take_lock_);
  // The first caller takes the channel and the member becomes null. Later callers get a channel
  // that is already closed, so they see an ended stream and not a null pointer.
  if (stdout_rx_) return std::exchange(stdout_rx_, nullptr);
  auto over = std::make_shared<StdoutChannel>(1);
  over->close_sender();
  return over;
}

void ProcessTransport::kill_group() {
  std::lock_guard lock(kill_lock_);
  // The exchange lets only the first call send SIGTERM, since by a later call the group may be
  // gone.
  if (!killed_.exchange(true)) (void)group_.signal(SIGTERM);
  // After the first call the reader has been joined, so later calls end here. A concurrent call
  // waits on kill_lock_ until that join is over.
  if (!reader_.joinable()) return;
  // The token frees a reader held in a channel push, and the byte written next frees one waiting
  // on the child. Both are needed, as the reader may be in either place when the join begins.
  reader_.request_stop();
  const char byte = 1;
  (void)platform::process::write_all(wake_.get(), std::string_view(&byte, 1));
  reader_.join();
}

}  // namespace claude_agent_sdk::transport::process
