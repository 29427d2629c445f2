#pragma once
// The Claude Code command-line generator: one run of the outside `claude` program
// per step, in print mode with stream-JSON input and output and the next-action
// schema, read into an `Invocation`.
//
// Finding the program: `locate` searches PATH, the usual install folders, npm's
// prefix, nvm's node versions and, as a last resort, the PATH of the user's login
// shell, which `ask_login_shell` asks for at most once per process (five seconds,
// 1 MiB of output), out of sight of the places an agent may write
// (`user_home::login_shell`). `program` is the one find of a process that the
// product starts, held to the file found.
//
// One run: the child starts through the supervisor in its own process group, with
// the inherited environment screened of other providers' credentials, in the
// system's temporary folder. The step's prompt goes to its standard input as one
// stream-JSON user message, split into blocks that keep the previous step's
// boundaries so that claude's prompt cache can reuse them; it is written as the
// pipe takes it while the output is read. Standard output is read line by line
// (each line bounded) under a time-out of 1,800 seconds; stream events feed the
// caller's callback with the structured answer as it arrives, every other line is
// captured, and the reading stops at the result line. The captured lines are
// bounded in total (the newest kept, the dropped ones counted), and so is standard
// error (its last 64 KiB kept, the rest counted), so a child that floods its
// streams cannot grow memory without bound. A time-out or the generator's stop
// ends the whole process group. `Report::parse` reads the captured text; a failed
// run, a usage or rate limit and an unreadable answer all come back inside the
// `Invocation`, never as an exception. The request dump copies the run only when
// dumps are on.
//
// A `ClaudeGenerator` is shared between the step loop and the tasks it starts:
// `warm`, `invoke` and `blocks` may be called from any thread; each run uses the
// calling thread, and a run that stopped at its result line leaves one background
// thread that reaps the child.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/error.h"
#include "pellumbrix_loop/images.h"
#include "pellumbrix_loop/models.h"
#include "platform/clock.h"
#include "platform/found_program.h"
#include "platform/process.h"

namespace pellumbrix_loop::claude {

using Json = nlohmann::ordered_json;

// ---- finding the program ----

// The login shell's PATH, asked once per process and remembered, found or not.
class LoginPath {
 public:
  const std::optional<std::string>& get(const std::function<std::optional<std::string>()>& ask);

 private:
  std::once_flag once_;
  std::optional<std::string> value_;
};

// The process-wide cell.
LoginPath& login_path();

// The path of the `claude` program, or none.
std::optional<std::filesystem::path> locate();
// The same search with another login-path cell and way of asking (tests).
std::optional<std::filesystem::path> locate_with(LoginPath& cell,
                                                 const std::function<std::optional<std::string>()>& ask);
// The folders searched before the login shell is asked, in order.
std::vector<std::filesystem::path> search_folders();
// The first absolute folder of the list that holds a regular file "claude".
std::optional<std::filesystem::path> search(std::span<const std::filesystem::path> folders);
// The "bin" folders of nvm's node versions under the home folder, newest first.
std::vector<std::filesystem::path> nvm_bins(const std::filesystem::path& home);
// npm's prefix: NPM_CONFIG_PREFIX, else the last absolute "prefix" line of ~/.npmrc.
std::optional<std::filesystem::path> npm_prefix(const std::filesystem::path& home);

// The claude program this process runs, found once and held by the file found
// (`platform::found_program`): CLAUDE_BIN when set (it must name a regular file),
// else `locate`. The first call for one set of the variables the search reads
// (CLAUDE_BIN, PATH, HOME, NPM_CONFIG_PREFIX, SHELL) searches, so the product calls
// it before it starts any agent; later calls give what it found, a search that
// found nothing included, so a program an agent put in a searched folder later is
// never taken up. An identity carried from the process that started this one holds
// the program to the file that process found. `NotSetUp`: no program ("no claude
// binary: set CLAUDE_BIN, or install Claude Code and run `claude` to log in"),
// CLAUDE_BIN naming what is not a file, or the program found changed since
// ("{path} changed since it was found; it was not started").
Result<platform::found_program::Found> program();
// The program as it was found, changed since or not (to carry it, pin and all, to
// a process this one starts); none when the search found nothing.
std::optional<platform::found_program::Found> found_program();

// The login shell's PATH (SHELL run with -l -i -c in the home folder, its cache
// folder a fresh, empty one), or none.
std::optional<std::string> ask_login_shell();
std::optional<std::string> ask_login_shell_with(std::shared_ptr<platform::clock::Clock> clock);

// ---- stream lines and the result report ----

enum class LimitStatus { allowed, allowed_warning, rejected, other };
enum class LimitWindow {
  five_hour,
  seven_day,
  seven_day_opus,
  seven_day_sonnet,
  seven_day_overage_included,
  overage,
  other
};

// The "rate_limit_info" of a rate-limit event.
struct RateLimit {
  LimitStatus status = LimitStatus::other;
  std::optional<std::uint64_t> resets_at;
  std::optional<LimitWindow> rate_limit_type;
  bool operator==(const RateLimit&) const = default;
};

// Token counts of a run.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const Usage&) const = default;
};

// The final result line of a run.
struct Report {
  bool is_error = false;
  std::optional<std::uint16_t> api_error_status;
  std::string result;
  std::optional<std::string> subtype;
  std::vector<std::string> errors;                // the string items of "errors"
  std::shared_ptr<const Json> structured_output;  // none when absent or null
  std::optional<double> total_cost_usd;
  Usage usage;
  std::vector<std::string> model_usage;  // the keys of "modelUsage", in order
  std::optional<RateLimit> rate_limit;   // the run's last rate-limit event

  // The report of a run's captured standard output, or (`Malformed`) "claude
  // printed no JSON result: {}" / "claude's result isn't the expected JSON: {}".
  static Result<Report> parse(std::string_view output);
  // The best description of a failed run.
  std::string error() const;
  // The first key of "modelUsage", or none.
  std::optional<std::string> served_model() const;
};

// The result of one run.
struct Invocation {
  models::Generated generated;
  std::optional<RateLimit> rate_limit;
  std::string stdout_text;  // the captured standard output (its newest lines within the bound)
  std::string stderr_text;  // the error output (its last bytes within the bound)
  std::optional<std::int32_t> exit_code;
  std::uint64_t stream_events = 0;
  std::uint64_t stdout_dropped_lines = 0;  // captured lines left out to keep the bound
  std::uint64_t stderr_dropped_bytes = 0;  // error-output bytes left out to keep the bound
  std::optional<std::uint16_t> api_error_status;
  bool is_error = false;

  // The invocation of a readable report, for a generator configured with `model`.
  static Invocation from_report(const Report& report, std::string_view model, std::uint64_t milliseconds);
  // A run that failed before or instead of a readable report.
  static Invocation failed(std::string message, std::string_view model, std::uint64_t milliseconds, bool nothing_sent);

  // claude refused the prompt-cache marks.
  bool refused_mark() const;
  // The usage or rate-limit refusal of a run that claude ended on a limit.
  std::optional<capacity::Refusal> refusal(std::uint64_t now) const;
};

// What reading a run's standard output gave.
struct StreamRead {
  std::string captured;  // every line but stream events, each with a line feed
  std::uint64_t stream_events = 0;
  bool at_result = false;            // stopped at the result line
  bool stopped = false;              // stopped at the result line or at a line that is not UTF-8
  std::uint64_t overlong_lines = 0;  // lines longer than the bound, skipped
  std::uint64_t dropped_lines = 0;   // the oldest captured lines, left out to keep the capture bound
};

// Reads standard output line by line as it arrives: stream events feed `on_fragment`
// with the structured answer's JSON fragments; the reading stops at the result line.
// The captured text keeps its newest whole lines within the capture bound (never
// less than one line of the line bound, so the result line always fits); it may
// hold up to twice the bound until it is taken.
class StreamReader {
 public:
  using Fragment = std::function<void(std::string_view)>;
  static constexpr std::size_t kDefaultLineLimit = 32 * 1024 * 1024;
  static constexpr std::size_t kDefaultCaptureLimit = 64 * 1024 * 1024;

  explicit StreamReader(Fragment on_fragment, std::size_t line_limit = kDefaultLineLimit,
                        std::size_t capture_limit = kDefaultCaptureLimit);

  // Takes the next bytes of the output; false once the reading has stopped.
  bool feed(std::string_view chunk);
  // The output ended: a last line without a line feed is handled too.
  void finish();
  const StreamRead& read() const { return read_; }
  // The reading, its captured text within the capture bound.
  StreamRead take();

 private:
  void line(std::string_view text);
  void stream_event(const Json& line);
  void trim_captured();

  Fragment on_fragment_;
  std::size_t line_limit_;
  std::size_t capture_limit_;
  std::string partial_;
  bool skipping_ = false;  // inside a line past the bound
  std::optional<std::uint64_t> tracked_index_;
  StreamRead read_;
};

// Reads a whole output as `StreamReader` does.
StreamRead read_stream(std::string_view output, const StreamReader::Fragment& on_fragment = {});

// ---- the generator ----

// The name to give claude for a configured model ("gpt-6-sol" and "gpt-6.1-sol"
// give "opus"; anything else is unchanged).
std::string alias(std::string_view model);

// The longest single argument the system lets a program start with (Linux counts
// each argument on its own); none where no such bound applies.
std::optional<std::size_t> argument_limit();

class ClaudeGenerator final : public models::Generate {
 public:
  using Fragment = StreamReader::Fragment;
  static constexpr std::uint64_t kTimeoutSeconds = 1'800;
  static constexpr std::size_t kErrorTailBytes = 64 * 1024;

  // The generator of the process's claude `program` (its `NotSetUp` errors).
  static Result<std::unique_ptr<ClaudeGenerator>> from_env(std::string_view model, std::optional<std::string> effort);
  // A generator of `binary`, held to the file there now (when there is one).
  ClaudeGenerator(std::string model, std::filesystem::path binary, std::optional<std::string> effort);
  // A generator of a program found earlier: it starts the program only while the
  // file is the one found, and a run that would start another fails with
  // "{path} changed since it was found; it was not started".
  ClaudeGenerator(std::string model, platform::found_program::Found program, std::optional<std::string> effort);
  ~ClaudeGenerator() override;
  ClaudeGenerator(const ClaudeGenerator&) = delete;
  ClaudeGenerator& operator=(const ClaudeGenerator&) = delete;

  const std::string& model() const { return model_; }
  const std::filesystem::path& binary() const { return binary_; }
  const std::optional<std::string>& effort() const { return effort_; }
  const std::vector<images::InputImage>& images() const { return images_; }
  bool bypass_permissions() const { return bypass_permissions_; }

  // Replaces the images added to every prompt.
  ClaudeGenerator& with_images(std::vector<images::InputImage> images);
  ClaudeGenerator& set_bypass_permissions(bool on);
  // The clock of the time-out and of the waits between start attempts.
  ClaudeGenerator& set_clock(std::shared_ptr<platform::clock::Clock> clock);
  // The longest line of output read; longer lines are skipped.
  ClaudeGenerator& set_line_limit(std::size_t bytes);
  // The most captured output kept (see `StreamReader`).
  ClaudeGenerator& set_capture_limit(std::size_t bytes);
  // Once `stop` is requested, a run in progress stops claude's whole process group
  // and ends with "claude was stopped before it answered"; later runs end so
  // without starting anything, and `warm` starts nothing. Set it, like the clock and
  // the line limit, before the generator is shared.
  ClaudeGenerator& set_stop(std::stop_token stop);

  std::vector<std::string> args(std::string_view system) const;
  std::vector<std::string> blocks(std::string_view system, std::string_view prompt) const;
  Json message(std::span<const std::string> blocks, bool mark) const;

  Invocation invoke(std::string_view system, std::string_view prompt);
  // `stop` ends this call as the generator's own stop does (either one suffices):
  // for a caller that races one generation against its own cancellation.
  Invocation invoke_streaming(std::string_view system, std::string_view prompt, const Fragment& on_fragment,
                              std::stop_token stop = {});
  Invocation invoke_once(std::string_view system, std::span<const std::string> blocks, const Fragment& on_fragment,
                         bool mark, std::stop_token stop = {});
  bool cache_marks() const { return cache_marks_.load(); }

  // models::Generate
  models::Generated generate(std::string_view system, std::string_view prompt) override;
  void warm(std::string_view system) override;

  struct Child;  // a started claude process; its group is killed when dropped
  struct Warm;
  // Starts a claude process for the system prompt (after retries for a busy
  // program file), or the reason it could not start.
  std::expected<std::unique_ptr<Child>, std::string> spawn(std::string_view system) const;
  // The warm process if it was started for exactly this system prompt and still runs.
  std::unique_ptr<Child> take_warm(std::string_view system);

 private:
  platform::process::Command command(std::string_view system) const;
  // Gives one run's request and reply records to the request dump.
  void dump(std::string_view system, std::span<const std::string> blocks, bool mark,
            std::optional<std::int32_t> exit_code, const std::string& captured, const std::string& stderr_text,
            const Result<Report>& report) const;

  std::string model_;
  std::filesystem::path binary_;
  std::optional<platform::found_program::Found> pinned_;
  std::vector<images::InputImage> images_;
  std::optional<std::string> effort_;
  bool bypass_permissions_ = false;
  std::atomic<bool> cache_marks_{true};
  std::shared_ptr<platform::clock::Clock> clock_;
  std::size_t line_limit_ = StreamReader::kDefaultLineLimit;
  std::size_t capture_limit_ = StreamReader::kDefaultCaptureLimit;
  std::stop_token stop_;

  std::mutex warm_lock_;
  std::unique_ptr<Warm> warm_;
  mutable std::mutex last_lock_;
  std::optional<std::pair<std::string, std::vector<std::string>>> last_;
};

// Retries a start that failed because the program file is busy (still open for
// writing): waits of 10, 20, ... 80 ms on `clock`, at most eight retries. `start`
// gives the started value or the error code and message of the failure.
template <class T>
using StartResult = std::expected<T, std::pair<std::error_code, std::string>>;
template <class T>
StartResult<T> start_retrying_busy(const std::function<StartResult<T>()>& start, platform::clock::Clock& clock) {
  for (int retry = 0;; ++retry) {
    StartResult<T> started = start();
    if (started || started.error().first != std::errc::text_file_busy || retry == 8) return started;
    clock.sleep_for(std::chrono::milliseconds(10 * (retry + 1)));
  }
}

}  // namespace pellumbrix_loop::claude
