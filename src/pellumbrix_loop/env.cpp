/*
 * Runs commands and reads files inside a container through the docker program, and prepares what a
 * step sees of them. Each docker call becomes a supervised job whose ending is mapped to a small
 * result, so start failures, deadlines and exits reach the caller as data. The rest builds the
 * hooks that guard a checkout, passes steering messages through those hooks into the state, and
 * gathers requested files into a view of bounded size.
 */
#include "pellumbrix_loop/env.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorb_delegate/session.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/events.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/worktree.h"
#include "secret_screen/secret_screen.h"
#include "supervise/job.h"

namespace pellumbrix_loop::env {
namespace {

// The shell a command runs under: bash when the container has it, else sh.
constexpr std::string_view kShellChoice = "if command -v bash >/dev/null 2>&1; then exec bash -s; else exec sh -s; fi";
// The host's margin past the container's own time-out.
constexpr std::chrono::seconds kHostMargin{10};
// A file read keeps what 40,000 characters can need and counts the rest.
constexpr std::size_t kReadChars = 40'000;
// A UTF-8 character takes at most 4 bytes, so 160,000 bytes hold any 40,000 characters.
constexpr std::size_t kReadBytes = 4 * kReadChars;
// What one view call may show.
constexpr std::size_t kViewChars = 120'000;
constexpr std::size_t kViewFiles = 12;

// `docker` with this process's environment less the variables that hold credentials.
platform::process::Command docker_command(const std::string& program, const std::vector<std::string>& args) {
  platform::process::Command command(program);
  command.args(args);
  command.inherit_env();
  secret_screen::screen_inherited(command);
  return command;
}

// `span` plus `extra`, or no time-out when the sum cannot be counted.
std::chrono::nanoseconds later_by(std::chrono::seconds span, std::chrono::seconds extra) {
  using std::chrono::nanoseconds;
  // Nanoseconds in 64 bits reach about 9.2 billion seconds, so a larger span would overflow in the
  // cast. Comparing against the reduced maximum avoids adding first. A negative span counts as
  // zero: -5 with 10 extra gives 10 seconds.
  const auto most = std::chrono::duration_cast<std::chrono::seconds>(nanoseconds::max()) - extra - extra;
  if (span >= most) return supervise::no_timeout;
  return std::chrono::duration_cast<nanoseconds>(std::max(span, std::chrono::seconds::zero()) + extra);
}

double seconds_of(std::chrono::nanoseconds span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

// Clamps a count too large for the signed type, which would otherwise turn negative.
std::chrono::seconds whole_seconds(std::uint64_t count) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(count, most)));
}

// Runs the command to its end under the given limits. No memory limit is set, and with a tail of 0
// only the head of the output is kept.
Executed execute(platform::process::Command command, const Execution& how) {
  supervise::job::Job job(std::move(command));
  job.clock = how.clock;
  job.input = how.input;
  job.limits.memory = std::nullopt;
  job.limits.output = how.keep;
  job.limits.output_tail = 0;
  job.limits.count_chars = how.count_chars;
  job.limits.timeout = how.deadline;
  supervise::Ended ended = job.run(how.stop);
  Executed out;
  out.out = std::move(ended.out);
  out.err = std::move(ended.err);
  out.elapsed = ended.elapsed;
  switch (ended.ending.kind()) {
    case supervise::Ending::Kind::Exited:
      out.end = Executed::End::Exited;
      out.exit = ended.ending.code();
      break;
    case supervise::Ending::Kind::TimedOut: out.end = Executed::End::Deadline; break;
    case supervise::Ending::Kind::Failed:
      // Separates a process that never started from one that started but whose ending couldn't be
      // learned; the latter may have had effects and may have left output.
      out.end = ended.spawned ? Executed::End::Unwaited : Executed::End::Unstarted;
      out.why = ended.ending.text();
      break;
  }
  return out;
}

std::vector<std::string> Docker::run_arguments(std::chrono::seconds timeout) const {
  // At least 1, because timeout takes a duration of 0 as no limit.
  const auto inside = std::max<std::chrono::seconds::rep>(timeout.count(), 1);
  // Runs the shell under timeout where the container has it, sending TERM at the limit and KILL 5
  // seconds later. Without it, only the host's deadline applies. The shell choice sits inside
  // single quotes, so it must not contain one itself.
  std::string script = fmt::format(
      "{}; if command -v timeout >/dev/null 2>&1; then exec timeout -k 5 {} sh -c '{}'; else {}; fi", "umask 022",
      inside, kShellChoice, kShellChoice);
  std::vector<std::string> args = {"exec"};
  if (user) args.insert(args.end(), {"-u", *user});
  // The -i keeps standard input open, since the shell started with -s reads the command from
  // there.
  args.insert(args.end(), {"-i", "-w", workdir, container, "sh", "-c", std::move(script)});
  return args;
}

std::vector<std::string> Docker::read_arguments(std::string_view path) const {
  std::vector<std::string> args = {"exec"};
  if (user) args.insert(args.end(), {"-u", *user});
  // No shell is involved, so the path needs no quoting, and "--" keeps one that begins with a dash
  // from being read as an option.
  args.insert(args.end(), {"-w", workdir, container, "cat", "--", std::string(path)});
  return args;
}

// Reports every outcome in the result. A command that couldn't start or hit the host's deadline
// gets a fixed message in place of its output.
state::CommandResult Docker::run(std::string_view command, std::chrono::seconds timeout) {
  state::CommandResult result;
  result.command = std::string(command);
  Execution how;
  // Sent on standard input, so the command needs no quoting for the script in run_arguments.
  how.input = std::string(command) + "\n";
  // With a time-out of 30 seconds, the container's TERM comes at 30 and its KILL at 35, while the
  // host waits until 40. The inner limit thus normally acts first and the output is kept.
  how.deadline = later_by(timeout, kHostMargin);
  how.clock = clock;
  how.stop = stop;
  const Executed ran = execute(docker_command(program, run_arguments(timeout)), how);
  switch (ran.end) {
    case Executed::End::Unstarted: result.output = "couldn't start: " + ran.why; return result;
    case Executed::End::Deadline:
      result.output = "[the host stopped the command at its deadline]";
      result.timed_out = true;
      result.seconds = seconds_of(ran.elapsed);
      return result;
    case Executed::End::Exited:
    case Executed::End::Unwaited: break;
  }
  std::string output = ran.out.text;
  if (!ran.err.text.empty()) {
    // Keeps the first line of the error output from running into an unfinished last line of
    // standard output.
    if (!output.empty() && !output.ends_with('\n')) output += '\n';
    output += ran.err.text;
  }
  result.output = state::cut(output, 6000, 6000);
  result.exit = ran.exit;
  // 124 is the status timeout exits with when the limit was reached.
  result.timed_out = ran.exit == 124;
  result.seconds = seconds_of(ran.elapsed);
  return result;
}

// Null when cat didn't exit with 0, whatever the cause: an absent file, a deadline or a failed
// start.
std::optional<std::string> Docker::read(std::string_view path) {
  platform::process::Command command = docker_command(program, read_arguments(path));
  command.standard_input(platform::process::Stdio::Null);
  Execution how;
  how.deadline = later_by(read_timeout, std::chrono::seconds::zero());
  how.keep = kReadBytes;
  // The count covers the whole stream, which the last return needs to tell how much was left out.
  how.count_chars = true;
  how.clock = clock;
  how.stop = stop;
  const Executed read = execute(std::move(command), how);
  if (read.end != Executed::End::Exited || read.exit != 0) return std::nullopt;
  const supervise::Captured& out = read.out;
  if (!out.truncated) return state::cut(out.text, kReadChars, 0);
  // The kept head holds every character the cut keeps; the rest was only counted.
  // A stream within the kept bytes lost only a character cut off at its end.
  if (out.chars <= kReadChars) return out.text + "\xEF\xBF\xBD";
  // For a file of 50,000 characters this keeps the first 40,000 and passes 10,000 as the number
  // dropped.
  return state::cut_joined(platform::text::first_chars(out.text, kReadChars), out.chars - kReadChars, "");
}

// Builds the hooks for a checkout rooted at root; with writes false, the guard is told that files
// may not change.
quorb_sdk::hooks::Hooks held_hooks(const std::filesystem::path& root, bool writes) {
  quorb_sdk::worktree::Guard guard = quorb_sdk::worktree::Guard::writes(root);
  if (!writes) guard.may_change_files = false;
  quorb_sdk::registry::Registry registry = quorb_sdk::floors::held_registry(std::move(guard));
  (void)registry.add(quorb_sdk::checkout_guard::hook(root));  // refused as a second hook of its name
  auto made = quorb_sdk::hooks::Hooks::make(std::move(registry), 4000, 32000,
                                            quorb_delegate::session::HookBackend::QuorbLoop);
  // Without hooks nothing would hold the checkout's rules, so the process ends here and the caller
  // needs no failure path.
  if (!made) {
    std::fprintf(stderr, "%s\n", std::string(quorb_sdk::hooks::loop_refused_text).c_str());
    std::abort();
  }
  return std::move(*made);
}

// Moves waiting messages into the state, each after the prompt hooks have seen it. True means at
// least one was accepted.
bool steered(const Hooked& env, state::State& state) {
  bool took = false;
  for (std::string& message : env.inner().steering()) {
    quorb_sdk::events::Call call;
    call.event = quorb_sdk::events::Event::UserPromptSubmit;
    call.input = nlohmann::ordered_json{{"prompt", message}};
    const quorb_sdk::compose::Applied applied = env.hooks().fire(std::move(call));
    // Added before the permission check, so a denied message still leaves the hooks' context in
    // the notes.
    for (std::string& line : applied.context_lines()) state.notes.push_back(std::move(line));
    if (applied.permission && applied.permission->kind == quorb_sdk::outcome::Permission::Kind::Deny) continue;
    // The step about to be taken: 1 at the start, 8 after an action of step 7. Messages taken in
    // one call share it.
    const std::uint64_t step = state.actions.empty() ? 1 : state.actions.back().step + 1;
    state.steering.push_back({step, std::string(platform::text::trim_white_space(message))});
    took = true;
  }
  return took;
}

// Reads the requested files in order, within limits on their number and on the characters shown in
// total.
std::vector<state::File> read_view(Env& env, const std::vector<std::string>& paths) {
  std::vector<state::File> view;
  std::vector<std::string> taken;
  std::size_t used = 0;
  for (const std::string& requested : paths) {
    const std::string path(platform::text::trim_white_space(requested));
    // Compared after trimming, so "a.txt" and " a.txt " are read once.
    if (path.empty() || std::find(taken.begin(), taken.end(), path) != taken.end()) continue;
    if (taken.size() >= kViewFiles) continue;
    // Recorded before the read, so a file that can't be read also uses one of the 12 places.
    taken.push_back(path);
    std::optional<std::string> text = env.read(path);
    if (text) {
      // Once 100,000 characters are used, the next file may show 20,000. The min keeps the
      // unsigned subtraction from wrapping if used has passed the limit.
      text = state::cut(*text, kViewChars - std::min(used, kViewChars), 0);
      used += platform::text::char_count(*text);
    }
    // An unreadable file stays in the view with no text, so the failure is visible.
    view.push_back({path, std::move(text)});
  }
  return view;
}

}  // namespace pellumbrix_loop::env
