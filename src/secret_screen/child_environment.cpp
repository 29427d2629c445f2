#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "secret_screen/secret_screen.h"

namespace secret_screen {
namespace {

bool kept_by(std::string_view name, std::span<const std::string_view> keep) {
  for (const std::string_view entry : keep) {
    if (entry.ends_with('*') ? name.starts_with(entry.substr(0, entry.size() - 1)) : name == entry) return true;
  }
  return false;
}

}  // namespace

bool screens(std::string_view name, std::span<const std::string_view> keep) {
  return is_credential_name(name) && !kept_by(name, keep);
}

void screen_inherited(platform::process::Command& command, std::span<const std::string_view> keep) {
  std::vector<std::string> screened;
  for (const std::string& entry : command.environment()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (screens(name, keep)) screened.emplace_back(name);
  }
  for (std::string& name : screened) command.env_remove(std::move(name));
}

}  // namespace secret_screen
