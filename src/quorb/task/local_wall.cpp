// The walls of a pinned worktree's configured programs: each filter, text conversion
// and diff or merge driver git starts on the agent's files runs inside the run's
// sandbox, through the small front (`quorb_boundary/git_wall.h`), as the words of a
// wall made once per folder (`GitPin::walled_programs`), whose plans go to the record
// the pin's owner names (`GitPin::record_walls`). Here too: the LFS stores those walls
// keep (`GitPin::lfs_stores`), the worktrees the product adds through a pin, whose git
// calls get the walls as well (`GitPin::made_worktree`, `made_by`), and the walls as
// another git's environment (`walled_environment`). The person's hooks run as steps of
// their own (`local_hooks.cpp`).
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "quorb/task/local.h"
#include "quorb/task/local_walls_given.h"
#include "quorb_boundary/git_programs.h"
#include "quorb_boundary/git_wall.h"
#include "quorb_boundary/privacy.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_git_config.h"
#include "secret_screen/secret_screen.h"
#include "user_home/user_home.h"

namespace quorb::task::local {

namespace {

namespace fs = std::filesystem;
namespace git_wall = quorb_boundary::git_wall;
namespace git_programs = quorb_boundary::git_programs;

// The shell every walled program runs under, as git runs it.
constexpr std::string_view kWallShell = "/bin/sh";

// A path by its real path where it has one, else as it is, made normal.
fs::path wall_real_or_plain(const fs::path& path) {
  auto real = platform::files::real_path(path);
  return real ? *real : path.lexically_normal();
}

// The folder of the program a command starts by its absolute path (its first word,
// unquoted); none for one found on PATH.
std::optional<fs::path> wall_program_folder(std::string_view command) {
  command = platform::text::trim_white_space(command);
  std::string first;
  if (!command.empty() && (command.front() == '\'' || command.front() == '"')) {
    const std::size_t end = command.find(command.front(), 1);
    if (end == std::string_view::npos) return std::nullopt;
    first = command.substr(1, end - 1);
  } else {
    first = command.substr(0, command.find_first_of(" \t\n;&|<>()"));
  }
  const fs::path program(first);
  if (!program.is_absolute() || !program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

// Why the wall's programs may not be given `folder` as their checkout: it is not
// there, or it is a home or holds one (the wall never gives a home whole); none
// when they may. A worktree that lies in a private place (the product's folder
// holds task worktrees) is the agent's already, and the wall hides every private
// place inside what it gives.
std::optional<std::string> wall_unfit_folder(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error))
    return fmt::format("the folder {} git starts it in is not there", folder.string());
  for (const std::optional<fs::path>& home : {user_home::home_dir(), quorb_boundary::privacy::home()}) {
    if (!home) continue;
    if (platform::files::lies_under(wall_real_or_plain(*home), folder)) {
      return fmt::format("the folder {} git starts it in is a home folder or holds one", folder.string());
    }
  }
  return std::nullopt;
}

// The names of this process's variables that its children never see: those that
// carry a credential, and the temporary folder's, which is the wall's own.
std::vector<std::string> wall_unset_names() {
  platform::process::Command probe{std::string(kWallShell)};
  probe.inherit_env();
  const std::vector<std::string> before = probe.environment();
  secret_screen::screen_inherited(probe);
  const std::vector<std::string> after = probe.environment();
  std::vector<std::string> out = {"TMPDIR", "TMP", "TEMP"};
  for (const std::string& entry : before) {
    if (std::ranges::find(after, entry) != after.end()) continue;
    out.emplace_back(entry.substr(0, entry.find('=')));
  }
  return out;
}

// Whether the repository whose common Git folder is `common` has an LFS store.
bool wall_lfs_store_there(const fs::path& common) {
  std::error_code absent;
  return fs::is_directory(common / "lfs" / "objects", absent);
}

// The Git folder the walled programs see in `folder`: the repository's configuration
// (a copy without credentials, as every wall gives it), its objects through an
// alternate, no refs, no index, and an LFS store of its own, which the product takes
// objects back from (`lfs_take`).
std::expected<void, std::error_code> wall_own_git(const fs::path& folder, const fs::path& common) {
  for (const fs::path& made :
       {folder, folder / "objects", folder / "objects" / "info", folder / "refs", folder / "refs" / "heads",
        folder / "hooks", folder / "lfs", folder / "lfs" / "objects", folder / "lfs" / "tmp"}) {
    if (auto ok = platform::files::ensure_dir(made, 0700, platform::files::Links::refuse); !ok) {
      return std::unexpected(ok.error());
    }
  }
  std::vector<fs::path> homes;
  if (auto home = user_home::home_dir()) homes.push_back(std::move(*home));
  const std::string bytes = quorb_boundary::wall::filter_git_config(common / "config", homes).text;
  for (const auto& [name, text] :
       {std::pair<const char*, std::string>{"HEAD", "ref: refs/heads/walled\n"},
        std::pair<const char*, std::string>{"config", bytes},
        std::pair<const char*, std::string>{"objects/info/alternates", (common / "objects").string() + "\n"}}) {
    if (auto written = platform::files::write_new(folder / name, text, 0600); !written) {
      return std::unexpected(written.error());
    }
  }
  return {};
}

}  // namespace

// The programs of one pin's configuration that git starts on a worktree's files, and
// for each folder they start in, its wall and the sheet the front reads.
class GitWall {
 public:
  // The programs of `configured`, started on the files of a repository whose common
  // Git folder is `common`.
  GitWall(const std::vector<ConfiguredSetting>& configured, fs::path common) : common_(std::move(common)) {
    // The last value of each key is the one git uses; an empty one runs nothing.
    std::vector<ConfiguredSetting> last;
    for (const ConfiguredSetting& setting : configured) {
      const git_programs::Key* row = git_programs::find(setting.key);
      if (row == nullptr || row->product != git_programs::Product::walled) continue;
      auto found = std::ranges::find_if(last, [&](const auto& held) { return held.key == setting.key; });
      if (found == last.end()) {
        last.push_back(setting);
      } else {
        *found = setting;
      }
    }
    struct Halves {
      bool clean = false;
      bool smudge = false;
      bool process = false;
    };
    std::vector<std::pair<std::string, Halves>> filters;
    for (const auto& [key, value, where] : last) {
      if (key.find('=') != std::string::npos && !unusable_) {
        unusable_ = GitError{
            GitError::Kind::failed,
            fmt::format("the repository's configuration {} names a program git starts on the worktree's files, and "
                        "git cannot be handed the one that runs it inside the run's sandbox for a name with \"=\" in "
                        "it, so Quorb ran no git there",
                        platform::text::utf8_lossy(key))};
      }
      if (value.empty()) continue;
      const git_programs::Key* row = git_programs::find(key);
      programs_.push_back(git_wall::Program{key, row->use, value, where});
      if (!key.starts_with("filter.")) continue;
      const std::size_t last_dot = key.rfind('.');
      const std::string name = key.substr(7, last_dot - 7);
      auto held = std::ranges::find_if(filters, [&](const auto& filter) { return filter.first == name; });
      if (held == filters.end()) held = filters.insert(filters.end(), {name, Halves{}});
      const std::string_view half = std::string_view(key).substr(last_dot + 1);
      (half == "clean" ? held->second.clean : half == "smudge" ? held->second.smudge : held->second.process) = true;
    }
    // Each filter is required, so that one that fails inside fails the call; a
    // missing half then passes its input through, as git does without one.
    for (const auto& [name, halves] : filters) {
      required_.push_back(fmt::format("filter.{}.required=true", name));
      if (halves.process) continue;
      for (const auto& [half, there] : {std::pair<const char*, bool>{"clean", halves.clean},
                                        std::pair<const char*, bool>{"smudge", halves.smudge}}) {
        if (!there)
          programs_.push_back(git_wall::Program{fmt::format("filter.{}.{}", name, half), git_programs::Use::filter,
                                                std::string(), std::string()});
      }
    }
  }

  ~GitWall() {
    made_.clear();
    std::error_code ignored;
    if (!sheets_.empty()) fs::remove_all(sheets_, ignored);
  }
  GitWall(const GitWall&) = delete;
  GitWall& operator=(const GitWall&) = delete;

  // The words for `folder`, its wall made, where it is new, as `given` says.
  std::expected<std::vector<std::string>, GitError> words(const fs::path& folder, const GitWallsGiven& given) {
    if (programs_.empty()) return std::vector<std::string>();
    if (unusable_) return std::unexpected(*unusable_);
    const fs::path real = wall_real_or_plain(folder);
    auto found = made_.find(real);
    // A wall made while the repository had no LFS store (its first LFS object came
    // with a fetch since) is made again, so that its programs read the store.
    if (found != made_.end() && !found->second.store_seen && wall_lfs_store_there(common_)) {
      made_.erase(found);
      found = made_.end();
    }
    if (found == made_.end()) {
      auto made = make(real, given);
      if (!made) return std::unexpected(std::move(made.error()));
      found = made_.emplace(real, std::move(*made)).first;
    }
    return found->second.words;
  }

  // The LFS object store of the walls' own Git folder, once one was made.
  std::optional<fs::path> lfs_store() const {
    if (own_git_.empty()) return std::nullopt;
    return own_git_ / "lfs" / "objects";
  }

 private:
  struct Made {
    std::vector<std::string> words;
    // Whether the repository's LFS store was there to give its programs.
    bool store_seen = false;
    // The wall's own folder, which stays while its programs may run.
    std::shared_ptr<const quorb_boundary::wall::Folder> folder;
  };

  // The wall and sheet of one folder, and the words that name its programs.
  std::expected<Made, GitError> make(const fs::path& folder, const GitWallsGiven& given) {
    if (sheets_.empty()) {
      // Held while the pin lives, so that a killed run's sheets go with the next one's.
      auto made = platform::files::make_held_temporary_dir(platform::files::temporary_folder(), "quorb-git-wall-");
      if (!made) {
        return std::unexpected(GitError{GitError::Kind::failed,
                                        fmt::format("cannot make a private folder for the wall of git's programs: {}",
                                                    platform::files::io_error_text(made.error()))});
      }
      sheets_ = std::move(made->path);
      sheets_held_ = std::move(made->held);
    }
    if (own_git_.empty()) {
      auto own = wall_own_git(sheets_ / "git", common_);
      if (!own) {
        return std::unexpected(
            GitError{GitError::Kind::failed, fmt::format("cannot make the Git folder of the wall of git's programs: {}",
                                                         platform::files::io_error_text(own.error()))});
      }
      own_git_ = sheets_ / "git";
    }
    git_wall::Sheet sheet;
    sheet.folder = folder;
    sheet.programs = programs_;
    Made made;
    made.store_seen = wall_lfs_store_there(common_);
    if (auto unfit = wall_unfit_folder(folder)) {
      sheet.refused = std::move(*unfit);
    } else if (auto walled = wall(folder, given); !walled) {
      sheet.refused = std::move(walled.error());
    } else {
      sheet.sandbox = walled->command.program();
      sheet.leading = walled->command.arguments();
      sheet.notice = walled->command.start_notice();
      sheet.outside = walled->folder->temporary();
      sheet.inside = wall_real_or_plain("/tmp");
      sheet.unset = wall_unset_names();
      // The repository as the programs see it: the wall's own Git folder, whose
      // configuration is the repository's and whose objects are the repository's,
      // read-only, with an LFS store of its own (git-lfs's clean filter writes there).
      for (const char* name :
           {"GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"})
        sheet.unset.emplace_back(name);
      sheet.set = {{"GIT_DIR", own_git_.string()}, {"GIT_WORK_TREE", folder.string()}};
      made.folder = std::move(walled->folder);
    }
    const fs::path path = sheets_ / fmt::format("{}.sheet", sheets_written_++);
    if (auto written = platform::files::write_new(path, git_wall::to_text(sheet), 0600); !written) {
      return std::unexpected(
          GitError{GitError::Kind::failed, fmt::format("cannot write the wall of git's programs {}: {}", path.string(),
                                                       platform::files::io_error_text(written.error()))});
    }
    const fs::path front = quorb_boundary::source::this_computer().entry;
    for (std::size_t index = 0; index < programs_.size(); ++index) {
      const git_wall::Program& program = programs_[index];
      made.words.emplace_back("-c");
      made.words.push_back(
          fmt::format("{}={}", program.key, git_wall::value(front, path, index, program.use, program.command)));
    }
    for (const std::string& required : required_) {
      made.words.emplace_back("-c");
      made.words.push_back(required);
    }
    return made;
  }

  // The wall of a step on `folder`: read-only, no network, the programs' own folders
  // readable, what the settings give every agent; or why it cannot be made. Its plan
  // goes to the record `given` names.
  std::expected<quorb_boundary::step::Walled, std::string> wall(const fs::path& folder,
                                                                const GitWallsGiven& given) const {
    quorb_boundary::step::Step step(given.record, given.settings,
                                    quorb_boundary::wall::environment_of(user_home::env_lookup));
    step.checkout = folder;
    step.network = false;
    // The wall's own Git folder is the programs' to write (git-lfs's objects and hooks),
    // its configuration read-only; the repository's objects and LFS store are read.
    step.output.push_back(own_git_);
    step.sealed.push_back(own_git_ / "config");
    // (What the repository's configuration includes is given as the run's copies.)
    step.git_configs.push_back(own_git_ / "config");
    step.sealed.push_back(own_git_ / "objects" / "info" / "alternates");
    std::error_code absent;
    for (const fs::path& read : {common_ / "objects", common_ / "lfs" / "objects"}) {
      if (fs::is_directory(read, absent)) step.readable.push_back(read);
    }
    for (const git_wall::Program& program : programs_) {
      const auto named = wall_program_folder(program.command);
      if (named && !platform::files::lies_under(named->lexically_normal(), folder) &&
          std::ranges::find(step.readable, *named) == step.readable.end()) {
        step.readable.push_back(*named);
      }
    }
    auto walled = quorb_boundary::step::command(step, fs::path(std::string(kWallShell)), {});
    if (!walled) return std::unexpected(quorb_boundary::wall::reason(walled.error()));
    return std::move(*walled);
  }

  std::vector<git_wall::Program> programs_;
  std::vector<std::string> required_;
  std::optional<GitError> unusable_;
  fs::path common_;
  fs::path sheets_;
  fs::path own_git_;
  platform::Fd sheets_held_;  // the sheets' folder's lock, let go once it is gone
  std::size_t sheets_written_ = 0;
  std::map<fs::path, Made> made_;
};

namespace {

// The worktrees the product made through a pin, with the pin.
struct MadeWorktrees {
  std::mutex mutex;
  std::vector<std::pair<std::weak_ptr<GitPin>, fs::path>> entries;
};

MadeWorktrees& made_worktrees() {
  static MadeWorktrees made;
  return made;
}

}  // namespace

std::expected<std::vector<std::string>, GitError> GitPin::walled_programs(const fs::path& folder,
                                                                          bool repository_only) {
  std::lock_guard lock(wall_mutex_);
  std::shared_ptr<GitWall>& wall = repository_only ? repository_wall_ : wall_;
  if (!wall) wall = std::make_shared<GitWall>(configured(repository_only), common_dir_);
  static const GitWallsGiven nothing;
  return wall->words(folder, walls_given_ ? *walls_given_ : nothing);
}

std::vector<fs::path> GitPin::lfs_stores() {
  std::vector<fs::path> out;
  {
    std::lock_guard lock(wall_mutex_);
    for (const std::shared_ptr<GitWall>& wall : {wall_, repository_wall_}) {
      if (!wall) continue;
      if (auto store = wall->lfs_store()) out.push_back(std::move(*store));
    }
  }
  std::lock_guard lock(agent_mutex_);
  if (agent_git_) out.push_back(*agent_git_ / "lfs" / "objects");
  return out;
}

void GitPin::record_walls(const quorb_boundary::step::Record& record,
                          const std::vector<quorb_boundary::privacy::Allowed>& settings) {
  auto given = std::make_shared<GitWallsGiven>();
  given->record = record;
  given->settings = settings;
  std::lock_guard lock(wall_mutex_);
  walls_given_ = std::move(given);
}

void GitPin::made_worktree(const fs::path& folder) {
  MadeWorktrees& made = made_worktrees();
  const fs::path real = wall_real_or_plain(folder);
  std::lock_guard lock(made.mutex);
  std::erase_if(made.entries, [](const auto& entry) { return entry.first.expired(); });
  made.entries.emplace_back(weak_from_this(), real);
}

std::optional<std::pair<std::shared_ptr<GitPin>, fs::path>> made_by(const fs::path& folder) {
  MadeWorktrees& made = made_worktrees();
  std::error_code error;
  const fs::path absolute = fs::absolute(folder, error);
  const fs::path real = wall_real_or_plain(error ? folder : absolute);
  std::lock_guard lock(made.mutex);
  for (auto entry = made.entries.rbegin(); entry != made.entries.rend(); ++entry) {
    std::shared_ptr<GitPin> pin = entry->first.lock();
    if (pin && platform::files::lies_under(real, entry->second)) return std::pair(std::move(pin), entry->second);
  }
  return std::nullopt;
}

std::expected<std::vector<std::pair<std::string, std::string>>, GitError> walled_environment(const fs::path& folder) {
  std::expected<std::vector<std::string>, GitError> words = std::vector<std::string>();
  if (const std::shared_ptr<GitPin> pin = pinned(folder)) {
    if (auto why = pin->changed()) return std::unexpected(GitError{GitError::Kind::changed, std::move(*why)});
    words = pin->walled_programs(pin->worktree());
  } else if (auto made = made_by(folder)) {
    words = made->first->walled_programs(made->second);
  }
  if (!words) return std::unexpected(std::move(words.error()));
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t count = 0;
  for (std::size_t at = 1; at < words->size(); at += 2) {
    const std::string& setting = (*words)[at];
    const std::size_t equals = setting.find('=');
    out.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", count), setting.substr(0, equals));
    out.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", count), setting.substr(equals + 1));
    ++count;
  }
  if (count > 0) out.insert(out.begin(), {"GIT_CONFIG_COUNT", std::to_string(count)});
  return out;
}

}  // namespace quorb::task::local
