#include "knowledge/remote.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "knowledge/knowledge.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/text.h"
#include "user_home/user_home.h"
#include "xp_ledger/xp_ledger.h"

namespace knowledge::remote {
namespace remote_detail {

constexpr std::string_view trust_names[] = {"own", "listed", "all"};
// A trust file is a few lines; a larger one is read no further than this.
constexpr std::size_t trust_file_limit = 1 << 20;

// Whether an author's synced entries may be used under `trust`.
bool admitted(const std::string& author, const TrustConfig& trust, const std::optional<std::string>& own_key) {
  if (own_key && author == *own_key) return true;
  switch (trust.mode) {
    case Trust::Own: return false;
    case Trust::Listed: return std::find(trust.authors.begin(), trust.authors.end(), author) != trust.authors.end();
    case Trust::All: return true;
  }
  return false;
}

}  // namespace remote_detail

std::string_view to_string(Trust trust) { return remote_detail::trust_names[static_cast<std::size_t>(trust)]; }

std::optional<Trust> parse_trust(std::string_view text) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (remote_detail::trust_names[i] == text) return static_cast<Trust>(i);
  }
  return std::nullopt;
}

std::expected<TrustConfig, std::string> TrustConfig::read(const std::filesystem::path& path) {
  auto bytes = platform::files::read_file(path, remote_detail::trust_file_limit, platform::files::Links::follow);
  if (!bytes || !platform::text::is_utf8(*bytes)) return TrustConfig{};
  auto value = platform::json::read_text(*bytes);
  if (!value) return std::unexpected(fmt::format("{}: {}", path.string(), value.error().message));
  TrustConfig config;
  if (!value->is_object()) return config;
  if (auto mode = value->find("mode"); mode != value->end() && mode->is_string()) {
    const std::string& text = mode->get_ref<const std::string&>();
    auto parsed = parse_trust(text);
    if (!parsed) return std::unexpected(fmt::format("{}: mode must be own, listed, or all, not {}", path.string(), text));
    config.mode = *parsed;
  }
  if (auto authors = value->find("authors"); authors != value->end() && authors->is_array()) {
    for (const auto& element : *authors) {
      const std::string text = element.is_string() ? element.get<std::string>() : std::string();
      auto key = xp_ledger::parse_key(text);
      if (!key) return std::unexpected(fmt::format("{}: {} isn't an npub or a hex public key", path.string(), text));
      config.authors.push_back(std::move(*key));
    }
  }
  return config;
}

std::optional<std::filesystem::path> trust_file() {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / ".velquarine" / "knowledge" / "trust.json";
}

std::optional<std::filesystem::path> default_dir() {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / ".velquarine" / "knowledge" / "remote";
}

std::expected<Loaded, std::string> load(const std::filesystem::path& dir,
                                        const std::optional<std::filesystem::path>& cache, const TrustConfig& trust,
                                        const std::optional<std::string>& own_key, bool with_candidates) {
  auto base = Base::load(dir, with_candidates);
  if (!base) return std::unexpected(std::move(base.error()));
  Loaded loaded;
  loaded.entries = std::move(base->entries);
  loaded.local = loaded.entries.size();
  if (!cache) return loaded;
  for (const auto& folder : sorted_listing(*cache).value_or(std::vector<std::filesystem::path>{})) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) continue;
    const std::string author = platform::text::utf8_lossy(folder.filename().string());
    if (!xp_ledger::parse_key(author) || !remote_detail::admitted(author, trust, own_key)) continue;
    for (const auto& file : sorted_listing(folder).value_or(std::vector<std::filesystem::path>{})) {
      const std::string name = platform::text::utf8_lossy(file.string());
      if (!name.ends_with(".event.json")) continue;
      loaded.problems.push_back(fmt::format("{}: synced entries can't be read in this build", name));
    }
  }
  return loaded;
}

}  // namespace knowledge::remote
