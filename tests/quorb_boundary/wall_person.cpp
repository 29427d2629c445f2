/*
 * Builds one person's folders under a temporary root and runs programs in the wall against them.
 * The constructor lays out and opens the folders; scene(), system() and reach() each turn those
 * paths into an input for the wall, and run() combines them into a command. No method changes the
 * paths after construction, so one object serves several runs that share the caches and home but
 * get a fresh run folder each.
 */
#include "wall_person.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "platform/process.h"
#include "quorb_boundary/boundary.h"
#include "support.h"
#include "support/git_apart.h"

namespace boundary_tests {

namespace fs = std::filesystem;

WallPerson::WallPerson()
    : root(fs::canonical(dir.path())),
      home(root / "home"),
      workspace(home / "project"),
      caches(root / "caches"),
      logins(root / "logins") {
  fs::create_directories(workspace);
  // The iterator visits what is below root but not root itself, which is why root gets its own
  // chmod afterwards.
  for (const auto& entry : fs::recursive_directory_iterator(root)) ::chmod(entry.path().c_str(), 0777);
  ::chmod(root.c_str(), 0777);
}

quorb_boundary::wall::Scene WallPerson::scene() const {
  quorb_boundary::wall::Scene out;
  out.homes = {home};
  out.runtime = root / "run";
  out.caches = caches;
  out.logins = logins;
  return out;
}

quorb_boundary::privacy::System WallPerson::system(std::optional<std::string> landlock_setting) const {
  // The lambda captures this local copy rather than the object, so the returned System does not
  // depend on the WallPerson staying alive.
  const fs::path account = home;
  quorb_boundary::privacy::System out{nullptr, quorb_boundary::boundary::default_program(),
                                      [account] { return std::optional<fs::path>(account); }};
  out.entry = PELLUMBRIX_FRONT;
  if (landlock_setting) out.landlock_setting = [value = *landlock_setting] { return std::optional(value); };
  return out;
}

quorb_boundary::wall::Reach WallPerson::reach(quorb_boundary::privacy::Agent agent, const fs::path& own) const {
  quorb_boundary::wall::Reach out;
  out.agent = agent;
  out.allowed = {{workspace, true}};
  out.workspace = workspace;
  // (tmux's and screen's folders of this computer are not the test's to hide.)
  out.environment = {{"TMUX_TMPDIR", (root / "tmux-servers").string()},
                     {"SCREENDIR", (root / "screens").string()},
                     {"PATH", "/usr/bin:/bin"}};
  out.own = own;
  return out;
}

supervise::Ended WallPerson::run(const UserRun& user, quorb_boundary::wall::Reach reach, const fs::path& program,
                                 const std::vector<std::string>& arguments,
                                 const quorb_boundary::privacy::System& system,
                                 const quorb_boundary::source::Guard* guard, std::string* record) const {
  auto folder = quorb_boundary::wall::Folder::make(root);
  EXPECT_TRUE(folder.has_value()) << folder.error().message();
  // EXPECT_TRUE records a failure but carries on, so this return keeps the code below from using
  // an absent folder.
  if (!folder) return {};
  // Replaces whatever the caller put in own; reach is a by-value copy, so the caller's stays as it
  // was.
  reach.own = folder->path();
  auto wrapped = quorb_boundary::wall::wrap_in(scene(), program, reach, guard, system);
  EXPECT_TRUE(wrapped.has_value()) << wrapped.error().message();
  if (!wrapped) return {};
  if (record != nullptr) *record = wrapped->record;
  // What the wall made for the run, the user's, as a run of that user makes it.
  for (const fs::path& top : {folder->path(), caches, home / ".claude"}) {
    // A top that does not exist yet would make the iterator throw.
    if (!fs::exists(top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(top))
      (void)::lchown(entry.path().c_str(), user.uid, user.uid);
    (void)::lchown(top.c_str(), user.uid, user.uid);
  }
  // With before {a, b}, wrapped program w and leading {x}, the command is a b w x followed by
  // arguments; with before empty, w itself is started.
  std::vector<std::string> argv = user.before;
  argv.push_back(wrapped->program.string());
  argv.insert(argv.end(), wrapped->leading.begin(), wrapped->leading.end());
  platform::process::Command command(argv.front());
  command.args(std::span(argv).subspan(1)).args(arguments);
  command.env("PATH", "/usr/bin:/bin").env("HOME", home.string()).env("TMPDIR", "/nonexistent");
  // The run reads no git configuration of this computer's: the system's file a scene
  // names is its own, and the machine's is set aside otherwise.
  const auto system_config = std::ranges::find(reach.environment, std::string("GIT_CONFIG_SYSTEM"),
                                               &std::pair<std::string, std::string>::first);
  // The first matching entry in the reach wins, and git_apart is then skipped.
  if (system_config != reach.environment.end()) {
    command.env(system_config->first, system_config->second).env("GIT_ATTR_NOSYSTEM", "1");
  } else {
    test_support::git_apart(command);
  }
  if (wrapped->notice) command.confirm_start(*wrapped->notice);
  return boundary_tests::run(std::move(command));
}

}  // namespace boundary_tests
