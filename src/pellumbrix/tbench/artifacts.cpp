/*
 * Fetches the output paths a task lists into a destination folder and returns those that were
 * saved. Each service name and container path is first turned into a target below that folder,
 * purely by name, without looking at the disk. An artifact with no valid target, or whose fetch
 * fails, is passed over without stopping the rest.
 */
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pellumbrix/tbench.h"
#include "platform/files.h"

namespace pellumbrix::tbench {

namespace {

// The artifact's target below `destination`, or none when the service name or the
// path would lead out of it.
std::optional<std::filesystem::path> artifact_target(const std::filesystem::path& destination, std::string_view service,
                                                     std::string_view path) {
  std::filesystem::path folder = destination;
  if (service != "main") {
    if (service.empty() || service == "." || service == ".." || service.find('/') != std::string_view::npos) {
      return std::nullopt;
    }
    folder /= std::string(service);
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  std::filesystem::path inside;
  std::size_t start = 0;
  // Walks the path piece by piece: "a//b/./c" gives a/b/c, as empty and "." pieces are dropped. A
  // ".." refuses the whole path, even where it would stay inside, as in "a/../b".
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string_view part = path.substr(start,
                                              slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") inside /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return folder / inside;
}

}  // namespace

std::vector<std::string> save_artifacts(const Task& task, std::string_view name,
                                        const std::filesystem::path& destination, const Progress& say,
                                        const Context& context) {
  (void)platform::files::ensure_dir(destination, 0777, platform::files::Links::follow);
  std::vector<std::string> saved;
  for (const auto& artifact : task.artifacts) {
    std::string_view path = artifact.source;
    while (path.ends_with('/')) path.remove_suffix(1);
    const auto target = artifact_target(destination, artifact.service, path);
    if (!target) continue;
    // A failed fetch only lowers the saved count in the closing message, which counts refused and
    // failed artifacts alike in its total.
    if (fetch(name, artifact, *target, context)) saved.emplace_back(path);
  }
  if (say) {
    say(fmt::format("saved {} of {} output paths to {}", saved.size(), task.artifacts.size(), destination.string()));
  }
  return saved;
}

}  // namespace pellumbrix::tbench
