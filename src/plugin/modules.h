#pragma once
// plugin::modules: the one WebAssembly runtime engine of the process and its map of
// compiled modules, keyed by the module bytes' digest, so that the guests that run
// on every delegated turn are read, validated and lowered once per process.
//
// The runtime keeps no compiled-module disk cache (lowering is cheap, and a cached
// lowered module would skip validation): the folder that such a cache would use is
// still chosen, once per process, and kept as `cache_folder` for display.
//
// `shared` sets the value up once, thread-safely; later calls get the same value.
// The map has one lock, held for look-ups and inserts, never while compiling, so two
// runs may compile the same module at once and the later insert wins. It holds at
// most 64 modules and starts over empty when a 65th is compiled.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "plugin/engine.h"
#include "plugin/wasm.h"

namespace plugin::modules {

inline constexpr std::size_t max_compiled = 64;

class Modules {
 public:
  explicit Modules(std::optional<std::filesystem::path> cache_folder = std::nullopt)
      : cache_folder_(std::move(cache_folder)) {}

  wasm::Engine& engine() { return engine_; }
  // The compiled module for the bytes, from the map or compiled now; a compile
  // failure is `Invalid` with the runtime's text and is not kept.
  std::expected<std::shared_ptr<const wasm::Module>, engine::HostError> module(std::span<const std::uint8_t> bytes);
  const std::optional<std::filesystem::path>& cache_folder() const { return cache_folder_; }
  std::size_t size() const;

 private:
  wasm::Engine engine_;
  std::optional<std::filesystem::path> cache_folder_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<const wasm::Module>> compiled_;
};

// The process-wide value, set up on the first call: a `Modules`, or why it could
// not be set up.
std::expected<Modules*, std::string> shared();

// The cache folder for a value of VELQUARINE_PLUGIN_MODULE_CACHE (none when unset)
// and the user's folder: none for "" or "off", the value unchanged otherwise, and
// without the variable "Library/Caches/velquarine/plugin-modules" in an absolute
// user folder.
std::optional<std::filesystem::path> cache_folder(const std::optional<std::string>& variable,
                                                  const std::optional<std::filesystem::path>& home);

}  // namespace plugin::modules
