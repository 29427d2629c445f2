#pragma once
// Where the person's login shell runs when the product asks it for its environment
// (the login capture of a repository run, the claude search's PATH): out of sight of
// the places an agent may write. The shell's start-up files are the person's and are
// run as they are; what they read from the cache folder (a prompt's instant-start
// script, a completion dump) is what an agent could have put there, so the shell
// runs with XDG_CACHE_HOME naming a fresh, empty folder of this call's own, in the
// person's home folder rather than the folder the product runs in (a repository's
// workspace), without the variables that name the product's own working folder
// (PWD, OLDPWD) or an agent's own folder (CLAUDE_CONFIG_DIR, CODEX_HOME, GROK_HOME),
// and with no folder of its search path that a wall of the run lets anyone write.
//
// A `Sight` owns its fresh folder and removes it, and whatever the shell left in
// it, when dropped. The folder ("cache" in a folder "login-shell-XXXXXX" of the
// system's temporary folder) holds its lock while it lives, so that one a killed
// run left goes with the next one made. Any thread may make one; each is used by
// one thread.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/fd.h"
#include "platform/process.h"

namespace user_home::login_shell {

class Sight {
 public:
  // A fresh, empty cache folder in the system's temporary folder; none when it
  // cannot be made (the caller then runs no shell).
  static std::optional<Sight> make();

  Sight(Sight&& other) noexcept;
  Sight& operator=(Sight&& other) noexcept;
  Sight(const Sight&) = delete;
  Sight& operator=(const Sight&) = delete;
  ~Sight();

  const std::filesystem::path& cache() const { return cache_; }

  // Runs the command in `home` (the fresh folder when there is none) with
  // XDG_CACHE_HOME set to the fresh folder, and the variables above taken out.
  void apply(platform::process::Command& command, const std::optional<std::filesystem::path>& home) const;

  // Whether a variable the shell reported is the one `apply` set, which is no
  // setting of the person's.
  bool set_here(std::string_view name, std::string_view value) const;

 private:
  Sight(std::filesystem::path folder, platform::Fd held)
      : cache_(folder / "cache"), folder_(std::move(folder)), held_(std::move(held)) {}

  std::filesystem::path cache_;
  std::filesystem::path folder_;  // the held folder it lies in; empty once moved from
  platform::Fd held_;             // its lock, let go once it is gone
};

}  // namespace user_home::login_shell
