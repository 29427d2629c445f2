#pragma once
// Synced entries of other authors and the trust setting that says whose of them a
// run or a kb command may use.
//
// `TrustConfig::read` reads ~/.velquarine/knowledge/trust.json (mode own, listed or
// all, and a list of author keys); a missing or unreadable file is the default
// setting. `load` loads the local knowledge base and merges the cached synced
// entries the setting admits.
//
// This build reads no synced entry: checking an author's signed entry events
// comes with the sharing commands. `load` therefore gives the local entries, and
// each event file found in the cache of an admitted author is handed back as a
// problem saying so; the kb commands then rank the local entries alone.
//
// No state; any thread may call these.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xp_ledger/entry.h"

namespace knowledge::remote {

enum class Trust { Own, Listed, All };
// "own", "listed", "all".
std::string_view to_string(Trust trust);
std::optional<Trust> parse_trust(std::string_view text);

struct TrustConfig {
  Trust mode = Trust::Own;
  std::vector<std::string> authors;  // 64 lower-case hex digits each, in file order

  // A file that cannot be read gives the default. Errors: "{path}: {JSON message}",
  // "{path}: mode must be own, listed, or all, not {mode}",
  // "{path}: {key} isn't an npub or a hex public key".
  static std::expected<TrustConfig, std::string> read(const std::filesystem::path& path);
  bool operator==(const TrustConfig&) const = default;
};

// ~/.velquarine/knowledge/trust.json; none without a home folder.
std::optional<std::filesystem::path> trust_file();
// ~/.velquarine/knowledge/remote; none without a home folder.
std::optional<std::filesystem::path> default_dir();

struct Loaded {
  std::vector<xp_ledger::entry::Entry> entries;  // the local entries first, then the synced ones taken
  std::vector<std::string> problems;             // what the cache reader could not take
  std::size_t local = 0;                         // the local entries at the head of `entries`
  std::map<std::string, std::size_t> by_author;  // synced entries taken per author key
  std::size_t shadowed = 0;                      // synced entries left out for an id already present
};

// The local base of `dir` (`Base::load` with `with_candidates`; its error is the
// result) merged with the synced entries of `cache` that `trust` admits.
std::expected<Loaded, std::string> load(const std::filesystem::path& dir,
                                        const std::optional<std::filesystem::path>& cache, const TrustConfig& trust,
                                        const std::optional<std::string>& own_key, bool with_candidates);

}  // namespace knowledge::remote
