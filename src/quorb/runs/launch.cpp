// The detached launch of the engine program and the host functions around it.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "acp_client/devin.h"
#include "acp_client/grok.h"
#include "acp_client/opencode.h"
#include "acp_client/process.h"
#include "codex_transport/codex.h"
#include "pellumbrix_loop/claude.h"
#include "platform/files.h"
#include "platform/found_program.h"
#include "platform/json_reader.h"
#include "platform/process.h"
#include "platform/text.h"
#include "quorb/runs/autostart.h"
#include "quorb/runs/runner.h"
#include "quorb/task/owner/grant.h"
#include "quorb_boundary/private_places.h"
#include "quorb_boundary/toolchains.h"
#include "supervise/job.h"
#include "user_home/user_home.h"

namespace quorb::task::autostart {

namespace {

// 1,048,576 bytes is 1 MiB, the output limit `launch` gives the job.
constexpr std::size_t kLaunchStreamBytes = 1'048'576;
// Stands in when a failed launch leaves an empty error stream, or JSON without a text "error".
constexpr std::string_view kLaunchSilent = "the controller refused the launch without saying why";

// Lines of `text` without their "\n" or "\r\n".
std::vector<std::string_view> launch_lines(std::string_view text) {
  // The views point into `text`, so its owner must outlive them. "a\r\nb\n" gives "a" and "b": a
  // final newline adds no empty line, but blank lines in between are kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Text that is not JSON is an ordinary result here, since callers try lines that may be plain
// words.
std::optional<Json> launch_json_line(std::string_view line) {
  auto value = platform::json::read_text(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

Process::Process() : lookup(acp_client::process::environment()) {}

// Builds the engine's whole environment, because `launch` clears the inherited one first. What is
// not set here does not reach the engine, so a variable it newly needs must be added to one of
// these steps.
std::vector<std::pair<std::string, std::string>> controller_environment(const Policy& policy,
                                                                        const Process::Lookup& lookup) {
  std::vector<std::pair<std::string, std::string>> env;
  auto set = [&env](std::string name, std::string value) {
    // Dropping the earlier pair keeps each name single and lets the later value win, which makes
    // the order of the steps below their precedence.
    std::erase_if(env, [&](const auto& pair) { return pair.first == name; });
    env.emplace_back(std::move(name), std::move(value));
  };
  set("PATH", "/usr/bin:/bin:/run/current-system/sw/bin");
  if (auto home = user_home::home_dir()) set("HOME", home->string());
  if (auto codex_home = codex_transport::codex::Login::home_override()) set("CODEX_HOME", codex_home->string());
  // Toolchain variables go along only when the policy grants that access.
  if (policy.engine.access == Access::toolchains)
    for (auto& [name, value] : quorb_boundary::toolchains::carried()) set(name, value);
  // The agent programs as this process found them, and which files they were, so
  // that the run starts them only while they are those files.
  std::vector<platform::found_program::Found> found;
  if (auto claude = pellumbrix_loop::claude::found_program()) {
    set("CLAUDE_BIN", claude->path.string());
    // The move comes after the path has been read for CLAUDE_BIN; the other way round would read a
    // moved-from value.
    found.push_back(std::move(*claude));
  }
  if (auto grok = acp_client::grok::binary(lookup)) {
    set("GROK_BIN", grok->string());
    if (auto pinned = platform::found_program::pin(*grok)) found.push_back(std::move(*pinned));
  }
  // Both programs share one variable, which stays unset when there is nothing to record.
  if (!found.empty())
    set(std::string(platform::found_program::carried_variable), platform::found_program::carried(found));
  // An empty GROK_HOME counts as unset, unlike the names in the loops below, which are carried
  // even when empty.
  if (auto grok_home = lookup("GROK_HOME"); grok_home && !grok_home->empty()) set("GROK_HOME", *grok_home);
  for (std::string_view name : {"VANTELBY_API_KEY", "VANTELBY_BASE_URL", "VELQUARINE_ORWICK_RELAY",
                                "VELQUARINE_ORWICK_WORKER", "VELQUARINE_ORWICK_HOSTED", "VELQUARINE_DELEGATE_RECIPE"})
    if (auto value = lookup(name)) set(std::string(name), *value);
  if (policy.engine.decision_model != "orwick-latest") set("VANTELBY_DEFAULT_MODEL", policy.engine.decision_model);
  // Runs after the policy's values, so a name set by both takes the value from `lookup`.
  for (std::string_view name : run_settings)
    if (auto value = lookup(name)) set(std::string(name), *value);
  // What names the person's outside services (their SSH agent, terminal servers,
  // buses, display and container engines): the run's sandbox hides what they name,
  // as it does for a run started in place, and keeps them from the agent.
  for (std::string_view name : quorb_boundary::privacy::service_variables)
    if (auto value = lookup(name)) set(std::string(name), *value);
  return env;
}

// Reads a finished launch. Status 0 is success whatever was printed, and the answer on `out` only
// adds details; every other ending is an error whose reason is sought on `err`. `controller` is
// used only to name the program in a message.
std::expected<Detached, runs::Error> read_answer(std::optional<int> status, std::string_view out, std::string_view err,
                                                 const std::filesystem::path& controller) {
  // An empty status compares unequal to 0, so a process that did not exit by itself takes the
  // failure path.
  if (status == 0) {
    // `lines` holds views into this copy, so it must stay a named local for as long as they are
    // read.
    const std::string text = platform::text::utf8_lossy(out);
    const auto lines = launch_lines(text);
    Json answer = nullptr;
    // Searches from the end, so the last JSON line is the answer and other output around it is
    // skipped: in "starting", {"owner_process":42}, "done", the last line does not parse and the
    // middle one is taken. The search stops at the first value that parses, object or not.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (auto value = launch_json_line(*line)) {
        answer = std::move(*value);
        break;
      }
    }
    // A missing or wrongly typed field leaves its member unset; the launch itself has already
    // succeeded.
    Detached detached;
    if (answer.is_object()) {
      if (auto digest = answer.find("grant_digest"); digest != answer.end() && digest->is_string())
        detached.grant_digest = digest->get<std::string>();
      if (auto owner = answer.find("owner_process"); owner != answer.end() && owner->is_number_unsigned()) {
        const auto pid = owner->get<std::uint64_t>();
        // The range test comes before the narrowing cast: 4294967295 is kept, while 4294967296 is
        // left out instead of wrapping to 0.
        if (pid < (std::uint64_t{1} << 32)) detached.owner_process = static_cast<std::uint32_t>(pid);
      } else if (owner != answer.end() && owner->is_number_integer() && owner->get<std::int64_t>() >= 0) {
        // Covers a number the JSON value stores as signed; the non-negative test above keeps -1
        // from becoming a huge id.
        const auto pid = owner->get<std::int64_t>();
        if (pid < (std::int64_t{1} << 32)) detached.owner_process = static_cast<std::uint32_t>(pid);
      }
    }
    return detached;
  }
  const std::string text = platform::text::utf8_lossy(err);
  std::optional<std::string> reason;
  // Only the first line that is not blank counts. {"error":"busy"} gives the reason busy,
  // {"code":3} gives the silent message, and plain words are the reason themselves.
  for (std::string_view line : launch_lines(text)) {
    std::string_view trimmed = platform::text::trim_white_space(line);
    if (trimmed.empty()) continue;
    if (auto value = launch_json_line(trimmed)) {
      if (value->is_object()) {
        if (auto error = value->find("error"); error != value->end() && error->is_string())
          reason = error->get<std::string>();
      }
      // Raw JSON is not shown to the person, so an answer without a text "error" ends here.
      if (!reason) return std::unexpected(runs::Error::refused(std::string(kLaunchSilent)));
    } else {
      reason = std::string(trimmed);
    }
    break;
  }
  if (!reason) return std::unexpected(runs::Error::refused(std::string(kLaunchSilent)));
  // An engine that rejects the grant's shape is taken to be out of date, so the person is told how
  // to renew it instead of seeing the bare reason.
  if (owner::refusal_named(*reason) == owner::Refusal::invalid_shape)
    return std::unexpected(runs::Error::refused(fmt::format(
        "the Quorb engine at {} is older than this program; reinstall the Velquarine app or rebuild pellumbrix",
        controller.string())));
  return std::unexpected(
      runs::Error::refused(fmt::format("the controller refused the launch: {}", local::one_line(*reason))));
}

// Starts the engine with `--detach` and waits for its short answer, not for the run. The failures
// stay distinct: unavailable when it could not start, timed out when it gave no answer, refused
// when it ended otherwise than with status 0.
std::expected<Detached, runs::Error> Process::launch(const Policy& policy, const std::filesystem::path& grant,
                                                     const std::filesystem::path& store) const {
  platform::process::Command command(policy.engine.controller.string());
  command.arg("repository").arg("--grant").arg(grant.string()).arg("--store").arg(store.string()).arg("--detach");
  // Must come before the loop, or it would wipe the variables set there.
  command.env_clear();
  for (auto& [name, value] : controller_environment(policy, lookup)) command.env(name, value);
  supervise::job::Job job(std::move(command));
  job.limits.timeout = timeout;
  job.limits.output = kLaunchStreamBytes;
  job.limits.memory = std::nullopt;
  job.clock = clock;
  supervise::Ended ended = job.run();
  if (!ended.spawned) return std::unexpected(runs::Error::unavailable("the controller could not start"));
  if (ended.ending.kind() == supervise::Ending::Kind::TimedOut) {
    // Rounded up, so a timeout of 1500 ms reads as 2 seconds and one below a second does not read
    // as 0.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();
    return std::unexpected(
        runs::Error::timed_out(fmt::format("the controller did not answer within {} seconds", seconds)));
  }
  std::optional<int> status;
  // Other endings, such as a signal, leave the status empty, which `read_answer` treats as a
  // failure.
  if (ended.ending.kind() == supervise::Ending::Kind::Exited) status = ended.ending.code();
  return read_answer(status, ended.out.text, ended.err.text, policy.engine.controller);
}

// Makes the folder private before the file is written, then replaces the file in one step with
// mode 0600, readable and writable by its owner only.
std::expected<void, PrivateWriteError> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  // Refuses a bare name such as "grant.json", which has no parent, and a path ending in a slash,
  // which names no file.
  if (parent.empty() || !path.has_filename()) return std::unexpected(PrivateWriteError{"no parent directory", {}});
  if (auto made = platform::files::ensure_private_dir(parent); !made)
    return std::unexpected(PrivateWriteError{fmt::format("cannot create {}", parent.string()), made.error()});
  auto written = platform::files::write_atomic(path, bytes, 0600);
  if (!written) {
    const std::error_code error = written.error();
    // What a rename refuses: a folder or a link where the file should be.
    const bool replace = error == std::errc::is_a_directory || error == std::errc::directory_not_empty ||
                         error == std::errc::too_many_symbolic_link_levels ||
                         error == std::errc::device_or_resource_busy;
    return std::unexpected(
        PrivateWriteError{fmt::format("cannot {} {}", replace ? "replace" : "write", path.string()), error});
  }
  return {};
}

// Keeps only the sentence and drops the system's cause; a caller that needs the cause uses
// `write_private_file` and `described`.
std::expected<void, runs::Error> write_private(const std::filesystem::path& path, std::string_view bytes) {
  auto written = write_private_file(path, bytes);
  if (!written) return std::unexpected(runs::Error::io(std::move(written.error().text)));
  return {};
}

// A zero code means no system call failed, as with "no parent directory", and the sentence then
// stands alone.
std::string PrivateWriteError::described() const {
  if (!cause) return text;
  return fmt::format("{}: {}", text, platform::files::io_error_text(cause));
}

// Linux adds " (deleted)" to a running program's path once its file is removed or replaced, as an
// update does. Cutting it turns "velquarine (deleted)" back into "velquarine", so the lookup
// reaches the file now in that place.
std::filesystem::path controller_executable_path(const std::filesystem::path& path) {
  std::filesystem::path cleaned = path;
  const std::string name = path.filename().string();
  constexpr std::string_view deleted = " (deleted)";
  if (platform::text::is_utf8(name) && name.size() >= deleted.size() && name.ends_with(deleted))
    cleaned.replace_filename(name.substr(0, name.size() - deleted.size()));
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(cleaned, ec);
  // Resolving fails when no file is there; the cleaned path is still useful for its folder.
  return ec ? cleaned : canonical;
}

std::expected<std::filesystem::path, std::error_code> running_program() {
  auto own = platform::process::own_program();
  if (!own) return std::unexpected(own.error());
  return controller_executable_path(*own);
}

// The first regular file wins, so the order is the preference: beside the running program, then
// the app bundle's main folder, then the home folder. From X.app/Contents/Helpers the second is
// X.app/Contents/MacOS/pellumbrix.
std::expected<std::filesystem::path, runs::Error> find_controller(const std::optional<std::filesystem::path>& running,
                                                                  const std::optional<std::filesystem::path>& home) {
  std::vector<std::filesystem::path> candidates;
  if (running) {
    const std::filesystem::path folder = running->parent_path();
    candidates.push_back(folder / "pellumbrix");
    if (folder.filename() == "Helpers" && folder.parent_path().filename() == "Contents")
      candidates.push_back(folder.parent_path() / "MacOS" / "pellumbrix");
  }
  if (home) candidates.push_back(*home / ".velquarine/bin" / "pellumbrix");
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With the error code, a missing or unreachable candidate counts as false instead of throwing,
    // and the search goes on.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::unexpected(runs::Error::unavailable(
      "Quorb's engine, pellumbrix, is missing: it ships beside velquarine (or in ~/.velquarine/bin). Reinstall "
      "Velquarine to put it back."));
}

std::expected<std::filesystem::path, runs::Error> default_controller() {
  std::optional<std::filesystem::path> running;
  // Unlike `running_program`, a failure here is not reported; the home folder can still supply the
  // engine.
  if (auto own = platform::process::own_program()) running = controller_executable_path(*own);
  return find_controller(running, user_home::home_dir());
}

std::optional<std::filesystem::path> claude_binary() {
  auto found = pellumbrix_loop::claude::found_program();
  if (!found) return std::nullopt;
  return std::move(found->path);
}

// Most answers rest on finding the agent's program, but codex is judged by its home folder being a
// directory, and vertex is reported as not installed without a lookup.
bool installed(Provider provider) {
  const auto lookup = acp_client::process::environment();
  std::error_code ec;
  switch (provider.value()) {
    case Provider::codex: {
      auto home = codex_transport::codex::Login::home();
      return home && std::filesystem::is_directory(*home, ec);
    }
    case Provider::claude: return claude_binary().has_value();
    case Provider::vertex: return false;
    case Provider::devin: return acp_client::devin::binary(lookup).has_value();
    case Provider::opencode: return acp_client::opencode::binary(lookup).has_value();
    case Provider::grok: return acp_client::grok::binary(lookup).has_value();
  }
  return false;
}

}  // namespace quorb::task::autostart
