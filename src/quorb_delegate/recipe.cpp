// The prepared turn's agent text and the wait for an ahead file.
#include "quorb_delegate/recipe.h"

#include <sys/stat.h>

#include <system_error>

#include "platform/files.h"

namespace quorb_delegate::recipe {

namespace {

constexpr std::string_view kFrozenChecksIntro =
    "The host froze these checks; each fails now. It runs them as you work and ends the turn as soon as they all "
    "pass, so make them pass with the change the request asks for, and don't edit them.";
constexpr auto kAheadPoll = std::chrono::milliseconds(25);
constexpr std::int64_t kMarkerOldestSeconds = 59;
// An ahead file is a small record; anything larger is not one.
constexpr std::size_t kAheadFileLimit = 16U << 20;

// Whether the marker still says a preparation is under way: it exists, its
// modification time reads, is not ahead of the clock and is at most 59 whole
// seconds old.
bool ahead_marker_is_fresh(const std::filesystem::path& marker, const platform::clock::Clock& clock) {
  struct stat info {};
  if (::stat(marker.c_str(), &info) != 0) return false;
  const auto modified = platform::clock::System::time_point(
      std::chrono::duration_cast<platform::clock::System::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  const auto now = clock.wall();
  if (modified > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() <= kMarkerOldestSeconds;
}

}  // namespace

std::string Prepared::text(bool continued, const std::vector<std::string>& frozen) const {
  std::string out;
  if (continued) {
    out.append(follow_up_opening).append("\n\n").append(follow_up.text);
  } else {
    out = briefing.text;
  }
  if (frozen.empty()) return out;
  out.append("\n## Frozen checks\n\n").append(kFrozenChecksIntro).append("\n\n");
  for (std::size_t i = 0; i < frozen.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append("- `").append(frozen[i]).append("`");
  }
  out.push_back('\n');
  return out;
}

std::filesystem::path Ahead::pending(const std::filesystem::path& path) {
  std::filesystem::path marker = path;
  marker.replace_extension("pending");
  return marker;
}

std::optional<AheadRecord> Ahead::take(const std::filesystem::path& path, const std::filesystem::path& marker,
                                       platform::clock::Duration limit, const Parse& parse,
                                       const platform::clock::Clock& clock, std::stop_token stop) {
  const auto start = clock.now();
  while (true) {
    if (auto bytes = platform::files::read_file(path, kAheadFileLimit)) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return parse ? parse(*bytes) : std::nullopt;
    }
    if (!ahead_marker_is_fresh(marker, clock)) return std::nullopt;
    if (clock.now() - start >= limit) return std::nullopt;
    if (!clock.sleep_for(kAheadPoll, stop)) return std::nullopt;
  }
}

}  // namespace quorb_delegate::recipe
