// The login shell's run out of sight of the places an agent may write.
#include "user_home/login_shell.h"

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/program_search.h"

namespace user_home::login_shell {

namespace {

constexpr std::string_view kCacheVariable = "XDG_CACHE_HOME";
// What names the folder the product runs in (a workspace) or an agent's own folder.
constexpr std::array<std::string_view, 5> kOutOfSight = {"PWD", "OLDPWD", "CLAUDE_CONFIG_DIR", "CODEX_HOME",
                                                         "GROK_HOME"};

}  // namespace

std::optional<Sight> Sight::make() {
  auto made = platform::files::make_held_temporary_dir(platform::files::temporary_folder(), "login-shell-");
  if (!made) return std::nullopt;
  Sight sight(std::move(made->path), std::move(made->held));
  if (!platform::files::make_private_dir(sight.cache_)) return std::nullopt;
  return sight;
}

Sight::Sight(Sight&& other) noexcept
    : cache_(std::exchange(other.cache_, {})),
      folder_(std::exchange(other.folder_, {})),
      held_(std::move(other.held_)) {}

Sight& Sight::operator=(Sight&& other) noexcept {
  if (this != &other) {
    Sight dropped(std::move(*this));
    cache_ = std::exchange(other.cache_, {});
    folder_ = std::exchange(other.folder_, {});
    held_ = std::move(other.held_);
  }
  return *this;
}

Sight::~Sight() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void Sight::apply(platform::process::Command& command, const std::optional<std::filesystem::path>& home) const {
  command.env(std::string(kCacheVariable), cache_.string());
  for (std::string_view name : kOutOfSight) command.env_remove(std::string(name));
  // Nor what its start-up files run by name (a prompt's git) from a folder an agent
  // may write.
  platform::program_search::keep_outside(command);
  std::error_code error;
  const bool usable = home && home->is_absolute() && std::filesystem::is_directory(*home, error);
  command.current_dir(usable ? *home : cache_);
}

bool Sight::set_here(std::string_view name, std::string_view value) const {
  return name == kCacheVariable && value == cache_.native();
}

}  // namespace user_home::login_shell
