// The install prefix of a full-access run.
#include "quorb/task/adapter/installs.h"
#include "platform/files.h"
#include "platform/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fmt/format.h"

namespace quorb::task::adapter::installs {

namespace fs = std::filesystem;

namespace {
constexpr std::array<std::string_view, 5> prefix_bin_folders = {"py/bin", "npm/bin", "cargo/bin", "gem/bin", "go/bin"};

// npm's global configuration file as it is before the prefix moves: it lies in npm's
// prefix ("etc/npmrc"), which the list's own prefix variable names, else the folder
// above the one that holds the `node` its PATH finds. None where the list names one
// already or there is none to keep (npm then keeps what its own built-in settings
// say).
std::optional<std::string> prefix_global_npmrc(const EnvList& list, const std::optional<std::string>& path) {
  for (const char* name : {"npm_config_globalconfig", "NPM_CONFIG_GLOBALCONFIG"}) {
    if (env_value(list, name)) return std::nullopt;
  }
  std::optional<fs::path> prefix;
  for (const char* name : {"npm_config_prefix", "NPM_CONFIG_PREFIX"}) {
    if (auto value = env_value(list, name); value && !value->empty() && value->front() == '/') prefix = *value;
  }
  std::error_code error;
  if (const auto node = prefix ? std::nullopt : platform::program_search::find("node", path.value_or(""))) {
    const fs::path real = fs::canonical(*node, error);
    if (!error) prefix = real.parent_path().parent_path();
  }
  if (!prefix) return std::nullopt;
  const fs::path npmrc = *prefix / "etc/npmrc";
  if (!fs::is_regular_file(npmrc, error)) return std::nullopt;
  return npmrc.string();
}
}  // namespace

std::expected<Prefix, std::error_code> Prefix::create(std::optional<fs::path> temporary) {
  std::error_code error;
  const fs::path parent = temporary ? *temporary : fs::temp_directory_path(error);
  if (error) return std::unexpected(error);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // What killed runs left of their prefixes goes first.
  platform::files::sweep_held_folders(parent, "quorb-installs-");
  fs::path root;
  for (unsigned attempt = 0;; ++attempt) {
    root = parent / fmt::format("quorb-installs-{}-{}-{}", ::getpid(), nanos, attempt);
    if (::mkdir(root.c_str(), 0700) == 0) break;
    if (errno == EEXIST && attempt < 64) continue;
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  Prefix prefix(root);
  auto held = platform::files::hold_private_dir(root);
  if (!held) return std::unexpected(held.error());
  prefix.held_ = std::move(*held);
  for (std::string_view folder : prefix_bin_folders) {
    // A failure drops `prefix`, which removes the root.
    if (auto made = platform::files::ensure_dir(root / folder, 0777, platform::files::Links::refuse); !made) {
      return std::unexpected(made.error());
    }
  }
  return prefix;
}

Prefix& Prefix::operator=(Prefix&& other) noexcept {
  if (this != &other) {
    Prefix gone(std::move(*this));
    root_ = std::exchange(other.root_, {});
    held_ = std::move(other.held_);
  }
  return *this;
}

Prefix::~Prefix() {
  if (root_.empty()) return;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void Prefix::apply(EnvList& list) const {
  std::optional<std::string> base = env_value(list, "PATH");
  if (!base) {
    if (const char* own = std::getenv("PATH")) base = std::string(own);
  }
  std::string joined;
  bool joinable = true;
  for (std::string_view folder : prefix_bin_folders) {
    const std::string entry = (root_ / folder).string();
    if (entry.find(':') != std::string::npos) joinable = false;
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  if (base && !base->empty()) joined += ":" + *base;
  const std::string path = joinable ? joined : base.value_or("");
  // npm keeps the system's settings (its certificate file, its registry) when its
  // prefix moves here.
  if (auto npmrc = prefix_global_npmrc(list, base)) replace_env(list, {{"npm_config_globalconfig", *npmrc}});
  std::erase_if(list, [](const auto& pair) { return pair.first == "NPM_CONFIG_PREFIX"; });
  replace_env(list, {{"PATH", path},
                     {"PYTHONUSERBASE", (root_ / "py").string()},
                     {"npm_config_prefix", (root_ / "npm").string()},
                     {"CARGO_INSTALL_ROOT", (root_ / "cargo").string()},
                     {"GEM_HOME", (root_ / "gem").string()},
                     {"GOBIN", (root_ / "go/bin").string()}});
}

}  // namespace quorb::task::adapter::installs
