/*
 * Looks up compiled modules under a digest of their bytes, compiling outside the lock on a miss,
 * and builds the process-wide `Modules` from an environment variable and the home folder. No
 * look-up or compile here reads that folder.
 */
#include "plugin/modules.h"

#include <cstdlib>

#include "user_home/user_home.h"

namespace plugin::modules {

std::expected<std::shared_ptr<const wasm::Module>, engine::HostError> Modules::module(
    std::span<const std::uint8_t> bytes) {
  const std::string key = engine::digest(bytes);
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto it = compiled_.find(key);
    if (it != compiled_.end()) return it->second;
  }
  auto compiled = wasm::Module::compile(bytes);
  if (!compiled) return std::unexpected(engine::HostError::invalid(std::move(compiled.error())));
  const std::lock_guard<std::mutex> hold(lock_);
  // The check runs before the insert and ignores whether the key is present, so at 64 held even a
  // module another thread has just stored empties the map. Clearing drops only the map's shared
  // pointers; callers keep theirs.
  if (compiled_.size() >= max_compiled) compiled_.clear();
  compiled_.insert_or_assign(key, *compiled);
  return *compiled;
}

std::size_t Modules::size() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return compiled_.size();
}

std::optional<std::filesystem::path> cache_folder(const std::optional<std::string>& variable,
                                                  const std::optional<std::filesystem::path>& home) {
  if (variable) {
    if (variable->empty() || *variable == "off") return std::nullopt;
    return std::filesystem::path(*variable);
  }
  if (!home) return std::nullopt;
  const std::filesystem::path caches = *home / "Library" / "Caches";
  if (!caches.is_absolute()) return std::nullopt;
  return caches / "velquarine" / "plugin-modules";
}

std::expected<Modules*, std::string> shared() {
  static Modules* const value = [] {
    const char* variable = std::getenv("VELQUARINE_PLUGIN_MODULE_CACHE");
    std::optional<std::string> setting;
    if (variable != nullptr) setting = std::string(variable);
    // Never deleted, so the returned pointer stays valid during static destruction.
    return new Modules(cache_folder(setting, user_home::home_dir()));
  }();
  return value;
}

}  // namespace plugin::modules
