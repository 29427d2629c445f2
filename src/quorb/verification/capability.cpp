// The check runner's adapters over the capability registry and trust store.
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "capability/registry.h"
#include "capability/trust.h"
#include "quorb/verification.h"

namespace quorb::verification {

namespace fs = std::filesystem;

namespace {

// The registry entries the adapters loaded, by the digest of their bytes: trust
// decides on the entry itself, and equal bytes are the same manifest.
struct CapabilityLoaded {
  // Held for each access to entries, because the load and program closures share one
  // CapabilityLoaded.
  std::mutex lock;
  std::map<std::string, capability::registry::Entry, std::less<>> entries;
};

}  // namespace

// Both closures co-own the loaded entries, so these outlive this call and any copy of the returned
// Adapters. A digest must pass through load before program can answer for it.
Adapters capability_adapters(capability::trust::Trust trust) {
  auto loaded = std::make_shared<CapabilityLoaded>();
  auto shared_trust = std::make_shared<const capability::trust::Trust>(std::move(trust));
  Adapters out;
  out.load = [loaded](const fs::path& path) -> std::expected<Manifest, std::string> {
    auto entry = capability::registry::Entry::load(path, false);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Built before the entry is moved into the map below, since a moved-from entry may have lost
    // its strings.
    Manifest manifest{entry->digest, entry->manifest.transport, fs::path(entry->manifest.detect.binary)};
    const std::scoped_lock held(loaded->lock);
    loaded->entries.insert_or_assign(entry->digest, std::move(*entry));
    return manifest;
  };
  out.program = [loaded, shared_trust](
                    const Manifest& manifest,
                    const fs::path& workspace) -> std::expected<std::optional<fs::path>, std::string> {
    // Copied out under the lock, so the trust decision and the path search run without holding it
    // and a concurrent load of the same digest cannot change the entry midway.
    std::optional<capability::registry::Entry> entry;
    {
      const std::scoped_lock held(loaded->lock);
      auto found = loaded->entries.find(manifest.digest);
      if (found != loaded->entries.end()) entry = found->second;
    }
    if (!entry)
      return std::unexpected(std::string("the capability manifest was not loaded before its program was asked"));
    const auto decision = shared_trust->decide_verified(*entry, workspace);
    if (const auto* refused = std::get_if<capability::trust::Refused>(&decision)) {
      return std::unexpected(refused->message);
    }
    const auto& approved = std::get<capability::trust::Approved>(decision);
    // An approval with a record uses the adapter path of that record; without one, the binary
    // named in the manifest is looked up in the search folders.
    if (approved.record) return std::optional<fs::path>(approved.record->adapter);
    return capability::registry::resolve(entry->manifest.detect.binary, capability::registry::search_dirs());
  };
  return out;
}

}  // namespace quorb::verification
