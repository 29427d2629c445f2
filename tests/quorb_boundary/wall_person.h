#pragma once
// A person's home for the tests of the run's sandbox that run a program in it more
// than once: below one folder open to every user (so that only the wall keeps an
// unprivileged program from what is in it), with its worktree, the folder of the
// agents' caches and what they keep between runs, and runs of a program in the
// wall, each a run of its own whose folder is dropped (and its copies taken back)
// when the program ends. One per test, on the test's thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorb_boundary/wall.h"
#include "supervise/supervise.h"
#include "support.h"
#include "support/temp_dir.h"

namespace boundary_tests {

struct WallPerson {
  WallPerson();

  // The scene of this computer with the person's home, its caches and kept logins.
  quorb_boundary::wall::Scene scene() const;
  // With `landlock_setting`, the value of the setting that lowers Landlock's version.
  quorb_boundary::privacy::System system(std::optional<std::string> landlock_setting = std::nullopt) const;
  // The agent's reach: its worktree, writable, and the run's own folder `own`.
  quorb_boundary::wall::Reach reach(quorb_boundary::privacy::Agent agent, const std::filesystem::path& own) const;

  // Runs `program` with `arguments` in the wall as `user` with `reach` (the run's own
  // folder filled in) and `guard`'s rules, in a run of its own, and drops that run's
  // folder afterwards; with `record`, the line of the run's record of its sandboxes
  // there.
  supervise::Ended run(const UserRun& user, quorb_boundary::wall::Reach reach, const std::filesystem::path& program,
                       const std::vector<std::string>& arguments, const quorb_boundary::privacy::System& system,
                       const quorb_boundary::source::Guard* guard = nullptr, std::string* record = nullptr) const;

  test_support::TempDir dir;
  std::filesystem::path root;
  std::filesystem::path home;
  std::filesystem::path workspace;
  std::filesystem::path caches;
  std::filesystem::path logins;
};

}  // namespace boundary_tests
