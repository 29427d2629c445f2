// Local-run checks: ours, listed, touched packages, quoting and script writing.
#include "quorb/task/local_checks.h"

#include "fmt/format.h"
#include "platform/files.h"
#include "platform/text.h"
#include "quorb/task/files.h"
#include "quorb/task/local.h"
#include "quorb/task/record.h"
#include "quorb_delegate/issue.h"

namespace quorb::task::local_checks {

namespace fs = std::filesystem;

namespace {

// git in the agent's checkout through the shared runner, with an environment of
// its own (no global or system configuration): its output, empty on failure.
std::string local_checks_git(const fs::path& checkout, const std::vector<std::string>& arguments) {
  // The `env` pairs are applied after `isolated` has emptied the environment, so
  // GIT_OPTIONAL_LOCKS=0 does reach git and keeps it from taking locks it can do without, such as
  // for an index refresh.
  auto out = quorb::task::local::git_run(
      checkout, arguments,
      quorb::task::local::GitOptions{
          .deadline = std::chrono::seconds(60), .env = {{"GIT_OPTIONAL_LOCKS", "0"}}, .isolated = true});
  // A failure and an empty answer look the same to the caller; in touched_packages either one adds
  // no path.
  return out ? std::move(*out) : std::string();
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
      // and the word opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<fs::path> ours(const checks::Requirements& requirements) {
  auto plan = requirements.validate();
  if (!plan || plan->checks.size() != 1 || plan->checks.front().id != "local-run") return std::nullopt;
  // One lineage entry with a second or a different source disqualifies the whole set. The source
  // name has to stay equal to the one `requirements` puts into check_lineage.
  for (const auto& lineage : requirements.check_lineage) {
    if (lineage.sources.size() != 1 || lineage.sources.front() != "quorb-host-local-checks") return std::nullopt;
  }
  fs::path manifest = plan->checks.front().manifest.path();
  if (manifest.extension() != ".json") return std::nullopt;
  // Only the last extension changes: t1-2.suite.json ends as t1-2.suite.checks, the same name
  // requirements_suite derives from the script's path.
  manifest.replace_extension("sh");
  manifest.replace_extension("checks");
  return manifest;
}

std::optional<fs::path> listed(const Task& task) {
  if (!task.run || !task.run->admission.grant.requirements) return std::nullopt;
  auto folder = ours(*task.run->admission.grant.requirements);
  std::error_code error;
  if (!folder || !fs::is_directory(*folder, error)) return std::nullopt;
  return folder;
}

std::vector<std::string> touched_packages(const fs::path& checkout, std::string_view base) {
  // This compares `base` with the worktree, so committed and uncommitted edits both count; the
  // "--" makes git read `base` as a revision and not as a path. Untracked files come from the
  // listing below.
  const std::string changed = local_checks_git(checkout, {"diff", "--name-only", std::string(base), "--"});
  const std::string added = local_checks_git(checkout, {"ls-files", "--others", "--exclude-standard"});
  // The paths as the added side of a diff, for the package finder.
  std::string diff;
  for (std::string_view text : {std::string_view(changed), std::string_view(added)}) {
    while (!text.empty()) {
      const auto end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      diff += "+++ b/";
      diff += line;
      diff += '\n';
    }
  }
  return quorb_delegate::issue::changed_packages(checkout, diff);
}

bool write(const fs::path& folder, const std::vector<std::string>& commands,
           const std::vector<std::pair<std::string, std::string>>& environment) {
  std::string prelude;
  for (const auto& [name, value] : environment) {
    if (!platform::text::is_utf8(value)) continue;
    prelude += fmt::format("{}={}\nexport {}\n", name, local_checks::quoted(value), name);
  }
  fs::path staging = folder;
  staging.replace_extension("checks.partial");
  std::error_code ignored;
  // A write that failed earlier may have left its staging folder behind, and its scripts must not
  // mix with the new set.
  fs::remove_all(staging, ignored);
  // The scripts are run later: the staging folder is private to this user.
  if (auto made = platform::files::ensure_private_dir(staging); !made) return false;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // The zero padding makes the suite's name order the list order, through 999 scripts.
    const fs::path script = staging / fmt::format("{:03}.sh", i + 1);
    if (!write_new(script, prelude + commands[i] + "\n")) return false;
  }
  // A rename cannot replace a folder that has entries, so the old one goes first, and only once
  // each new script is written: a failure above leaves the old set in place.
  fs::remove_all(folder, ignored);
  std::error_code renamed;
  fs::rename(staging, folder, renamed);
  return !renamed;
}

}  // namespace quorb::task::local_checks
