// The delegate recipe's prompts, checks, workspace fingerprint and watch.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "atif/document.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix/repository/recipe.h"
#include "platform/text.h"
#include "quorb/task/local.h"
#include "supervise/job.h"
#include "supervise/live.h"

namespace pellumbrix::repository::recipe {

namespace {

// Stands between the earlier conversation and the current request in the engine prompt.
// split_prompt compares it byte for byte, so a change of wording or newlines on one side alone
// makes the whole prompt count as the request.
constexpr std::string_view kContinuationMarker = "\nThe user's new message:\n";
// Used for both ends of a check's output: run keeps the first and the last 6,000 characters, so a
// long log loses its middle.
constexpr std::size_t kCheckOutputEnds = 6'000;
constexpr std::size_t kRecordOutputTail = 2'000;

// FNV-1a, 64 bits.
class Fingerprint64 {
 public:
  void bytes(std::string_view data) {
    // The unsigned type matters: where char is signed, a byte above 0x7f would widen to a negative
    // number and the XOR would flip the upper bits as well.
    for (const unsigned char c : data) {
      value_ ^= c;
      // Unsigned multiplication wraps modulo 2^64, which the hash relies on.
      value_ *= 0x100000001b3ULL;
    }
  }
  // Feeds the number lowest byte first and always as eight bytes, so the result doesn't depend on
  // the machine's byte order and neighbouring numbers can't run together: 258 goes in as 02 01 00
  // 00 00 00 00 00.
  void number(std::uint64_t n) {
    std::array<char, 8> le{};
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    bytes(std::string_view(le.data(), le.size()));
  }
  // The explicit length of 1 is needed: a string_view made from "\0" alone would be empty and
  // leave the hash unchanged.
  void flag(bool on) { bytes(on ? std::string_view("\1", 1) : std::string_view("\0", 1)); }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

// One git run, its standard output handed to `each` as it streams. False when git
// cannot start, fails, times out, drops output or `stop` is requested.
bool stream_git(const std::filesystem::path& workspace, std::vector<std::string> arguments,
                const std::function<void(std::string_view)>& each, std::stop_token stop) {
  // The shared runner's call: hooks, fsmonitor, outside diffs and textconv off, and
  // under the run's pin its git folders as admitted.
  auto command = quorb::task::local::git_command(
      workspace, arguments, {.deadline = std::nullopt, .env = {{"GIT_OPTIONAL_LOCKS", "0"}}, .isolated = true});
  if (!command) return false;
  supervise::job::Job job(std::move(*command));
  job.limits = supervise::Limits::within(std::chrono::seconds(60));
  // What git writes while this thread is not taking waits here; a byte dropped
  // would cost the fingerprint, so the buffer leaves room for a busy machine.
  job.limits.output = 8 << 20;
  auto live = job.start(false);
  if (!live) return false;
  // Once a gap shows, the answer is false whatever git's exit code, because a hash of partial
  // output could change between two equal states.
  bool whole = true;
  while (true) {
    auto delivery = live->take();
    if (!delivery.gaps.empty()) whole = false;
    if (!delivery.bytes.empty()) each(delivery.bytes);
    if (stop.stop_requested()) {
      (void)std::move(*live).stop();
      return false;
    }
    // Tested after the take above. What git writes between that take and its end arrives in
    // stopped.last, which is handed over below, so the tail isn't lost.
    if (live->finished()) break;
    live->await_output();
  }
  auto stopped = std::move(*live).wait();
  if (!stopped.last.gaps.empty()) whole = false;
  if (!stopped.last.bytes.empty()) each(stopped.last.bytes);
  // Needs all three: no gap, an ordinary exit and code 0. A git ended in another way gives false
  // even when its output looked complete.
  return whole && stopped.ending.kind() == supervise::Ending::Kind::Exited && stopped.ending.code() == 0;
}

// The untracked path of one status line, when it is one.
std::optional<std::string> untracked_path(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 3 || !line.starts_with("?? ")) return std::nullopt;
  std::string_view path = line.substr(3);
  while (!path.empty() && path.front() == '"') path.remove_prefix(1);
  while (!path.empty() && path.back() == '"') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

std::string agent_prompt(const Recipe* recipe, const Host& host, bool continued) {
  if (recipe != nullptr) return recipe->text(continued);
  if (continued) return host.prompt();
  return host.engine_prompt();
}

// Works from the end of the full prompt: the request must be its suffix and the marker must stand
// right before it. With the request "Add tests" and a full prompt of "Hi", a newline, the marker
// and "Add tests", the result is {"Add tests", "Hi"}.
std::pair<std::string, std::string> split_prompt(std::string_view prompt, std::string_view full) {
  if (full == prompt) return {std::string(prompt), {}};
  // ends_with comes first, so full is at least as long as prompt and the subtraction can't wrap
  // below zero.
  if (full.ends_with(prompt) && full.size() - prompt.size() >= kContinuationMarker.size()) {
    const std::string_view front = full.substr(0, full.size() - prompt.size());
    // Only the marker next to the request counts. An earlier conversation that contains the same
    // words is not cut at that place.
    if (front.ends_with(kContinuationMarker)) {
      const std::string_view earlier = front.substr(0, front.size() - kContinuationMarker.size());
      return {std::string(prompt), std::string(platform::text::trim_white_space(earlier))};
    }
  }
  // When the framing doesn't match, the whole text becomes the request, so nothing the person
  // wrote is dropped.
  return {std::string(full), {}};
}

pellumbrix_loop::state::CommandResult run(Host& host, std::string_view command) {
  pellumbrix_loop::state::CommandResult out;
  out.command = std::string(command);
  // A check runs the agent's code: as a step inside the run's sandbox.
  auto ran = host.check(std::chrono::seconds(300), command);
  // A refusal becomes a result instead of an error, so callers get one result per script and the
  // lists stay in step.
  if (!ran) {
    out.output = "The repository host refused the check: " + ran.error().message();
    return out;
  }
  out.exit = ran->exit;
  out.timed_out = ran->timed_out;
  out.seconds = ran->seconds;
  out.output = pellumbrix_loop::state::cut(ran->output, kCheckOutputEnds, kCheckOutputEnds);
  return out;
}

nlohmann::ordered_json record(const pellumbrix_loop::state::CommandResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["command"] = result.command;
  out["exit"] = result.exit ? nlohmann::ordered_json(*result.exit) : nlohmann::ordered_json();
  out["timed_out"] = result.timed_out;
  // JSON has no infinity or NaN, so such a time is stored as null, like a missing exit code.
  out["seconds"] = std::isfinite(result.seconds) ? nlohmann::ordered_json(result.seconds) : nlohmann::ordered_json();
  out["output"] = pellumbrix_loop::state::cut(result.output, 0, kRecordOutputTail);
  return out;
}

// A failed check doesn't end the loop: the later ones still run, so the trace shows the state of
// each. An empty list counts as passed and still leaves a trace step, which is why callers ask
// has_checks first. A trace step that can't be appended doesn't change the verdict.
bool check(Host& host, const std::vector<pellumbrix_loop::state::Test>& tests, std::string_view label,
           std::vector<pellumbrix_loop::state::CommandResult>& results) {
  std::vector<pellumbrix_loop::state::CommandResult> ran;
  bool all = true;
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const auto& test : tests) {
    ran.push_back(run(host, test.script));
    all = all && ran.back().passed();
    records.push_back(record(ran.back()));
  }
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["when"] = std::string(label);
  value["pass"] = all;
  value["results"] = std::move(records);
  (void)host.append(atif::document::Step::said(atif::document::Source::System,
                                               fmt::format("The host ran the frozen checks {}: {}.", label,
                                                           all ? "they all pass" : "not all pass"))
                        .noting("recipe_checks", std::move(value)));
  // Replaced in one move after the loop, so the caller's earlier results stay whole until the new
  // set is complete.
  results = std::move(ran);
  return all;
}

// Status text alone would miss a second edit to a file already listed as modified, so the diff
// goes in too. The diff leaves out untracked files, so their size and modification time stand in
// for their content.
std::optional<std::uint64_t> fingerprint(const std::filesystem::path& workspace, std::stop_token stop) {
  Fingerprint64 hash;
  Fingerprint64 status;
  std::uint64_t status_bytes = 0;
  std::string partial;
  std::vector<std::string> untracked;
  const auto each_status = [&](std::string_view piece) {
    status.bytes(piece);
    status_bytes += piece.size();
    partial += piece;
    std::size_t start = 0;
    for (std::size_t newline; (newline = partial.find('\n', start)) != std::string::npos; start = newline + 1) {
      if (auto path = untracked_path(std::string_view(partial).substr(start, newline - start))) {
        untracked.push_back(platform::text::utf8_lossy(*path));
      }
    }
    partial.erase(0, start);
  };
  // With -uall git lists each file inside an untracked folder; otherwise it would name the folder
  // alone and edits within it would go unseen.
  if (!stream_git(workspace, {"status", "--porcelain=v1", "-uall"}, each_status, stop)) return std::nullopt;
  if (auto path = untracked_path(partial)) untracked.push_back(platform::text::utf8_lossy(*path));
  // The status output as it streamed, then its length.
  hash.number(status.value());
  hash.number(status_bytes);
  for (const auto& path : untracked) {
    struct stat info {};
    const bool found = ::stat((workspace / path).c_str(), &info) == 0;
    // A file can vanish between git's listing and this stat. Its absence is hashed as a state of
    // its own rather than failing the fingerprint.
    hash.flag(found);
    if (!found) continue;
    hash.number(static_cast<std::uint64_t>(info.st_size));
    hash.flag(true);
    hash.number(static_cast<std::uint64_t>(info.st_mtim.tv_sec));
    hash.number(static_cast<std::uint64_t>(info.st_mtim.tv_nsec));
  }
  std::uint64_t diff_bytes = 0;
  const auto each_diff = [&](std::string_view piece) {
    hash.bytes(piece);
    diff_bytes += piece.size();
  };
  if (!stream_git(workspace, {"diff", "--no-ext-diff", "--no-textconv"}, each_diff, stop)) return std::nullopt;
  hash.number(diff_bytes);
  return hash.value();
}

// With a 15-second interval and files that stay as they are, the first pass at 15 s only stores
// the fingerprint, the one at 30 s finds it unchanged and runs the checks, and after a failure the
// one at 45 s skips that state.
bool watch(Host& host, const Watch& how, std::atomic<bool>& passed, std::stop_token stop) {
  if (!how.has_checks) {
    std::condition_variable_any never;
    std::mutex mutex;
    std::unique_lock lock(mutex);
    // The predicate is always false, so stray wake-ups go back to sleep and only the stop request
    // ends the wait.
    never.wait(lock, stop, [] { return false; });
    return false;
  }
  std::optional<std::uint64_t> previous;
  std::optional<std::uint64_t> checked;
  while (true) {
    if (!how.clock->sleep_for(how.interval, stop)) return false;
    if (host.cancelled()) return false;
    const auto now = how.fingerprint(stop);
    if (!now) return false;
    if (!previous || *previous != *now) {
      previous = now;
      continue;
    }
    if (checked == now) continue;
    // Set before the checks run, so a state that fails isn't tried again at the next interval.
    // Only the latest checked state is remembered: if another state is checked in between, a
    // return to this one is checked anew.
    checked = now;
    if (how.check()) {
      passed = true;
      return true;
    }
  }
}

Watched prompt_watched(platform::clock::Duration silence, platform::clock::Duration grace,
                       acp_client::session::Session& session, std::string_view text, Host& host,
                       acp_client::client::Handler& handler, Recipe* recipe, Watch how) {
  // Shared by this thread and the watch by reference, hence atomic. It lives in this frame, so the
  // watch thread has to end before the function returns.
  std::atomic<bool> passed = false;
  const acp_client::session::Stop stop = [&host, &passed] { return passed.load() || host.cancelled(); };
  if (recipe == nullptr) return Watched{session.prompt(text, handler, silence, grace, stop), false};
  if (!how.check) how.check = [recipe, &host] { return recipe->check(host, "while the agent worked"); };
  if (!how.fingerprint) {
    how.fingerprint = [&host](std::stop_token token) { return fingerprint(host.checkout(), token); };
  }
  // Taken from the recipe whatever the caller set, while check and fingerprint keep a caller's own
  // functions.
  how.has_checks = recipe->has_checks();
  // Declared after everything it refers to. Should the prompt throw, the jthread's destructor asks
  // for a stop and joins while those objects still exist.
  std::jthread watching([&host, &how, &passed](std::stop_token token) { (void)watch(host, how, passed, token); });
  auto outcome = session.prompt(text, handler, silence, grace, stop);
  watching.request_stop();
  // Joining before passed is read makes the answer final, and the recipe's results are no longer
  // written from the other thread. A check already under way is waited for, and its pass still
  // counts.
  watching.join();
  return Watched{std::move(outcome), passed.load()};
}

}  // namespace pellumbrix::repository::recipe
