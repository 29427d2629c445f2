// Performing checked operations: file heads and listings in-process, programs as
// supervised children inside the run's sandbox, and the capture of every run.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/program_search.h"
#include "platform/text.h"
#include "quorb_boundary/step.h"
#include "quorb_delegate/environment.h"
#include "quorb_delegate/host_git.h"
#include "quorb_delegate/host_step.h"
#include "quorb_delegate/ops.h"
#include "secret_screen/secret_screen.h"
#include "supervise/job.h"

extern char** environ;

namespace quorb_delegate::ops {
namespace {

namespace fs = std::filesystem;
using Time = platform::clock::Time;

std::string joined_lines(const std::vector<std::string_view>& lines, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(lines[i]);
  }
  return text;
}

std::uint64_t saturating_ms(platform::clock::Duration span) {
  if (span <= platform::clock::Duration::zero()) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return static_cast<std::uint64_t>(ms);
}

Duration capped(Duration bound, std::optional<Duration> cap) { return cap && *cap < bound ? *cap : bound; }

void seal(Capture& capture, Time started, const platform::clock::Clock& clock) {
  capture.sha256 = platform::digest::Sha256::of(capture.output).hex();
  capture.milliseconds = saturating_ms(clock.now() - started);
}

void run_step_program(std::optional<std::uint64_t> max_lines, const std::vector<std::string>& argv,
                      host_step::Purpose purpose, Duration bound, Capture& capture, const fs::path& cwd,
                      const ClockHandle& clock);

// Leaves the run out: the capture says why, as a refusal, and holds nothing of a run.
void ops_left_out(Capture& capture, std::string_view program, std::string_view why) {
  capture.refused = Refusal::make(program, why);
  capture.argv.reset();
  capture.exit.reset();
  capture.output.clear();
  capture.bytes = 0;
  capture.truncated = false;
}

// Leaves the run of `program` (a name) out where PATH names first one that a wall of
// the run lets anyone write: the search would take another than the one PATH names,
// whose answer would not be about the program the agent is given. True when left out.
bool ops_left_out_for_shadow(Capture& capture, std::string_view program) {
  const auto shadowed = environment::passed_over(program);
  if (!shadowed) return false;
  ops_left_out(capture, program,
               fmt::format("PATH names {} first, which a program of the run's sandbox may have written: the host runs "
                           "no other in its place",
                           platform::text::path_text(*shadowed)));
  return true;
}

// What a presence plan does once the program is looked for.
void probe_presence(const plan::Presence& plan, std::optional<Duration> cap, Capture& capture,
                    const ClockHandle& clock) {
  if (ops_left_out_for_shadow(capture, plan.program)) return;
  const auto found = environment::find(plan.program);
  if (!found) {
    capture.exit = 127;
    capture.output = environment::absent_output(plan.program);
    return;
  }
  const std::string path = platform::text::path_text(*found);
  if (plan.version_args.empty()) {
    capture.argv = std::vector<std::string>{path};
    capture.exit = 0;
    capture.output = path;
    return;
  }
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), plan.version_args.begin(), plan.version_args.end());
  run_step_program(3, argv, host_step::Purpose::probe, capped(plan.bound, cap), capture, plan.cwd, clock);
}

// What a step of an operation does to the worktree.
host_step::Purpose ops_purpose_of(const Operation& op) {
  switch (op.kind()) {
    case Operation::Kind::clone: return host_step::Purpose::clone;
    case Operation::Kind::install: return host_step::Purpose::install;
    default: return host_step::Purpose::probe;
  }
}

// A question to git through the installed git runner, within the question's bound:
// false where none is installed.
bool run_installed_git(const plan::Program& program, Duration bound, Capture& capture) {
  auto ran = host_git::run(*program.git_repository, program.git_words,
                           std::chrono::duration_cast<std::chrono::milliseconds>(bound));
  if (!ran) return false;
  capture.argv = program.argv;
  capture.exit = *ran ? 0 : 1;
  std::string text = *ran ? std::move(**ran) : std::move(ran->error().text);
  capture.bytes = text.size();
  capture.truncated = text.size() > stream_bytes;
  if (capture.truncated) text.resize(platform::text::prefix_within(text, stream_bytes).size());
  capture.output = std::string(platform::text::trim_end_white_space(text));
  return true;
}

void perform(const Operation& op, const Plan& plan, std::optional<Duration> cap, Capture& capture,
             const ClockHandle& clock) {
  if (const auto* read = std::get_if<plan::Read>(&plan)) {
    auto text = head(read->file, read->max_lines, read->max_bytes);
    if (!text) {
      capture.exit = 1;
      capture.output = std::move(text.error());
      return;
    }
    capture.exit = 0;
    capture.output = std::move(text->text);
    capture.bytes = text->size;
    capture.truncated = text->truncated;
  } else if (const auto* listing = std::get_if<plan::List>(&plan)) {
    Listing shown = list(listing->dir, listing->display, listing->depth, listing->max_entries, listing->filter);
    capture.exit = 0;
    capture.output = std::move(shown.text);
    capture.bytes = shown.count;
    capture.truncated = shown.truncated;
  } else if (const auto* program = std::get_if<plan::Program>(&plan)) {
    if (program->git_repository && run_installed_git(*program, capped(program->bound, cap), capture)) return;
    run_step_program(program->max_lines, program->argv, ops_purpose_of(op), capped(program->bound, cap), capture,
                     program->cwd, clock);
  } else {
    probe_presence(std::get<plan::Presence>(plan), cap, capture, clock);
  }
}

bool runs_inline(const Operation& op) {
  return op.kind() == Operation::Kind::read || op.kind() == Operation::Kind::list;
}

// ---- listings ----

struct ListedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// A folder open for listing: its entries sorted by the bytes of their names (none
// when it cannot be read), and its descriptor, which its entries are looked up by
// name against, so that no lookup walks the folder's whole path again.
class ListedFolder {
 public:
  explicit ListedFolder(const fs::path& dir) : stream_(::opendir(dir.c_str())) {
    if (stream_ == nullptr) return;
    while (const dirent* entry = ::readdir(stream_)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      entries_.push_back(ListedEntry{entry->d_name, entry->d_type});
    }
    std::sort(entries_.begin(), entries_.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  }
  ~ListedFolder() {
    if (stream_ != nullptr) ::closedir(stream_);
  }
  ListedFolder(const ListedFolder&) = delete;
  ListedFolder& operator=(const ListedFolder&) = delete;

  std::vector<ListedEntry>& entries() { return entries_; }
  // The entry's own status (a link not followed), or false.
  bool status(const std::string& name, struct stat& st) const {
    return ::fstatat(::dirfd(stream_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  // A link's target, or the empty text when it cannot be read.
  std::string target(const std::string& name) const {
    std::string out(256, '\0');
    while (true) {
      const ssize_t n = ::readlinkat(::dirfd(stream_), name.c_str(), out.data(), out.size());
      if (n < 0) return {};
      if (static_cast<std::size_t>(n) < out.size()) {
        out.resize(static_cast<std::size_t>(n));
        return out;
      }
      out.resize(out.size() * 2);
    }
  }

 private:
  DIR* stream_;
  std::vector<ListedEntry> entries_;
};

bool is_test_file(std::string_view name) {
  return (name.starts_with("test_") && name.ends_with(".py")) || name.ends_with("_test.py") ||
         name.find(".test.") != std::string_view::npos;
}

bool skipped_folder(std::string_view name) { return name == ".git" || name == "node_modules" || name == "__pycache__"; }

}  // namespace

Listing list(const fs::path& dir, std::string_view display, std::uint64_t depth, std::uint64_t max_entries,
             ListFilter filter) {
  struct Pending {
    fs::path path;
    std::string prefix;
    std::uint64_t level = 1;
  };
  std::vector<Pending> pending = {{dir, {}, 1}};
  std::vector<std::string> shown;
  std::uint64_t passed = 0;
  while (!pending.empty()) {
    Pending current = std::move(pending.back());
    pending.pop_back();
    std::vector<Pending> below;
    ListedFolder folder_listed(current.path);
    for (ListedEntry& entry : folder_listed.entries()) {
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (!folder_listed.status(entry.name, st)) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      const bool folder = type == DT_DIR;
      bool passes = filter == ListFilter::all;
      if (filter == ListFilter::tests) {
        passes = folder ? entry.name == "test" || entry.name == "tests" : is_test_file(entry.name);
      }
      if (passes) {
        ++passed;
        if (shown.size() < max_entries) {
          const std::string relative = current.prefix + platform::text::utf8_lossy(entry.name);
          if (folder) {
            shown.push_back(relative + "/");
          } else if (type == DT_LNK) {
            shown.push_back(
                fmt::format("{} -> {}", relative, platform::text::utf8_lossy(folder_listed.target(entry.name))));
          } else {
            struct stat st {};
            const std::uint64_t size = folder_listed.status(entry.name, st) ? static_cast<std::uint64_t>(st.st_size)
                                                                            : 0;
            shown.push_back(fmt::format("{}  {} B", relative, size));
          }
        }
      }
      if (folder && current.level < depth && !skipped_folder(entry.name)) {
        below.push_back(Pending{current.path / entry.name,
                                current.prefix + platform::text::utf8_lossy(entry.name) + "/", current.level + 1});
      }
    }
    // The first subfolder by name is taken next.
    for (auto it = below.rbegin(); it != below.rend(); ++it) pending.push_back(std::move(*it));
  }
  Listing listing;
  listing.count = passed;
  listing.truncated = shown.size() < passed;
  if (shown.empty()) {
    listing.text = fmt::format("{}: no entries", display);
  } else {
    listing.text = fmt::format("{}:\n{}", display, fmt::join(shown, "\n"));
  }
  if (passed > shown.size()) listing.text += fmt::format("\n…{} more entries", passed - shown.size());
  return listing;
}

std::expected<Head, std::string> head(const fs::path& file, std::uint64_t max_lines, std::uint64_t max_bytes) {
  const auto limit =
      static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::size_t>::max()));
  auto read = platform::files::read_head(file, limit, platform::files::Links::follow);
  if (!read) return std::unexpected(platform::files::io_error_text(read.error()));
  Head result;
  result.size = read->size;
  const std::string_view bytes = read->bytes;
  if (bytes.substr(0, 8'192).find('\0') != std::string_view::npos) {
    result.text = fmt::format("[binary file, {} bytes]", result.size);
    return result;
  }
  const std::string text = platform::text::utf8_lossy(bytes);
  const std::vector<std::string_view> lines = platform::text::split_lines(text);
  const std::size_t kept = std::min<std::uint64_t>(lines.size(), max_lines);
  result.text = joined_lines(lines, kept);
  result.truncated = lines.size() > max_lines || bytes.size() < result.size;
  if (result.truncated) result.text += fmt::format("\n…[first {} lines of a {}-byte file]", kept, result.size);
  return result;
}

void quiet_environment(platform::process::Command& command) {
  command.inherit_env();
  secret_screen::screen_inherited(command);
  // Configuration entries a parent hands Git through the environment are dropped,
  // so the one entry set below is the only one there.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "GIT_CONFIG_COUNT" || name == "GIT_CONFIG_PARAMETERS" || name.starts_with("GIT_CONFIG_KEY_") ||
        name.starts_with("GIT_CONFIG_VALUE_")) {
      command.env_remove(std::string(name));
    }
  }
  command.env("GIT_OPTIONAL_LOCKS", "0");
  command.env("GIT_TERMINAL_PROMPT", "0");
  command.env("GIT_PAGER", "cat");
  command.env("PAGER", "cat");
  command.env("PYTHONDONTWRITEBYTECODE", "1");
  // Python 3.11 and later put no working folder first on `python3 -m pip`'s module
  // path, where a `pip.py` of the workspace would run in place of pip.
  command.env("PYTHONSAFEPATH", "1");
  command.env("GIT_CONFIG_COUNT", "1");
  command.env("GIT_CONFIG_KEY_0", "core.fsmonitor");
  command.env("GIT_CONFIG_VALUE_0", "false");
  command.standard_input(platform::process::Stdio::Null);
}

namespace {

// The output a run of a program assembles: standard output, standard error after a
// line break, the notes of a passed bound or a failed start, cut to `max_lines`.
void ops_program_output(std::optional<std::uint64_t> max_lines, const supervise::Ended& ended, Duration bound,
                        Capture& capture) {
  std::string text = ended.out.marked();
  if (ended.err.total > 0) {
    if (!text.empty()) text.push_back('\n');
    text += ended.err.marked();
  }
  if (ended.ending.kind() == supervise::Ending::Kind::TimedOut) {
    text += fmt::format("\n[ended: the {}s bound passed]",
                        std::chrono::duration_cast<std::chrono::seconds>(bound).count());
  } else if (ended.ending.kind() == supervise::Ending::Kind::Failed) {
    text += fmt::format("[could not run: {}]", ended.ending.text());
  }
  bool truncated = ended.out.truncated || ended.err.truncated;
  if (max_lines) {
    const std::vector<std::string_view> lines = platform::text::split_lines(text);
    if (lines.size() > *max_lines) {
      text = joined_lines(lines, *max_lines) + fmt::format("\n…{} more lines", lines.size() - *max_lines);
      truncated = true;
    }
  }
  capture.exit.reset();
  if (ended.ending.kind() == supervise::Ending::Kind::Exited) capture.exit = ended.ending.code();
  capture.bytes = static_cast<std::uint64_t>(ended.out.total) + static_cast<std::uint64_t>(ended.err.total);
  capture.truncated = truncated;
  capture.output = std::string(platform::text::trim_end_white_space(text));
}

// Runs `argv` (its program as planned, or the absolute path found for it) as a step
// inside the run's sandbox: the program found by the product's search, wrapped by the
// installed runner, or left out where none can wrap it.
void run_step_program(std::optional<std::uint64_t> max_lines, const std::vector<std::string>& argv,
                      host_step::Purpose purpose, Duration bound, Capture& capture, const fs::path& cwd,
                      const ClockHandle& clock) {
  const std::string& name = argv.front();
  std::optional<fs::path> program;
  if (name.find('/') == std::string::npos) {
    if (ops_left_out_for_shadow(capture, name)) return;
    program = environment::find(name);
  } else {
    // (A path given is held to the rule of a search as a found one is; whether a
    // program is there, the step finds out.)
    const fs::path given[] = {fs::path(name)};
    program = platform::program_search::find(name, {.fixed = given, .fits = [](const fs::path&) { return true; }});
  }
  capture.argv = argv;
  if (!program) {
    capture.exit.reset();
    capture.output = fmt::format("[could not run: {}]", environment::absent_output(name));
    return;
  }
  host_step::Request request{*program, std::vector<std::string>(argv.begin() + 1, argv.end()), purpose};
  auto walled = host_step::wrap(request);
  if (!walled) return ops_left_out(capture, name, host_step::no_sandbox);
  if (!*walled) return ops_left_out(capture, name, walled->error());
  platform::process::Command command = std::move((*walled)->command);
  command.current_dir(cwd);
  quiet_environment(command);
  for (const auto& [variable, value] : (*walled)->environment) command.env(variable, value);
  supervise::job::Job job = supervise::job::Job::from_command(std::move(command));
  job.limits = supervise::Limits::within(bound);
  job.limits.output = stream_bytes;
  job.clock = clock;
  const supervise::Ended ended = job.run_holding(std::move((*walled)->keep));
  // A sandbox whose set-up failed ran nothing.
  if (auto why = quorb_boundary::step::unstarted(name, ended)) return ops_left_out(capture, name, *why);
  ops_program_output(max_lines, ended, bound, capture);
}

}  // namespace

void run_program(std::optional<std::uint64_t> max_lines, const std::vector<std::string>& argv, Duration bound,
                 Capture& capture, const fs::path& cwd, const ClockHandle& clock) {
  run_step_program(max_lines, argv, host_step::Purpose::probe, bound, capture, cwd, clock);
}

Capture run_within(std::optional<Duration> cap, std::string id, const Operation& op, const Scope& scope,
                   const ClockHandle& clock) {
  const Time started = clock->now();
  Capture capture = Capture::of(std::move(id), op);
  auto plan = scope.check(op);
  if (!plan) {
    capture.refused = std::move(plan.error());
  } else {
    perform(op, *plan, cap, capture, clock);
  }
  seal(capture, started, *clock);
  return capture;
}

std::vector<Capture> run_all(const std::vector<std::pair<std::string, Operation>>& items, const Scope& scope,
                             std::optional<Duration> cap, const ClockHandle& clock) {
  std::vector<Capture> captures(items.size());
  {
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& [id, op] = items[i];
      if (!runs_inline(op)) {
        try {
          runs.emplace_back(
              [&captures, &scope, &id, &op, &clock, cap, i] { captures[i] = run_within(cap, id, op, scope, clock); });
          continue;
        } catch (const std::system_error&) {
          // No thread to be had: this one runs here.
        }
      }
      captures[i] = run_within(cap, id, op, scope, clock);
    }
  }
  return captures;
}

record::Implementation implementation() {
  Json read_only = Json::array();
  for (const std::string_view option : read_only_git) read_only.push_back(option);
  Json parameters = Json::object();
  parameters["read_only_git"] = std::move(read_only);
  parameters["skip_dirs"] = Json::array({".git", "node_modules", "__pycache__"});
  parameters["max_git_count"] = max_git_count;
  parameters["max_read_bytes"] = max_read_bytes;
  parameters["max_list_entries"] = max_list_entries;
  parameters["stream_bytes"] = stream_bytes;
  parameters["observe_deadline_sec"] = observe_bound.count();
  parameters["setup_deadline_sec"] = setup_bound.count();
  return record::Implementation::make("host.operation", "typed operations v1", parameters);
}

}  // namespace quorb_delegate::ops
