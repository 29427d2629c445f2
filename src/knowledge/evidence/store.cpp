// The evidence store: a report written with its artifacts and the replaced report
// kept in its history, and the verdict a stored report recorded.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <system_error>

#include "knowledge/evidence.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "xp_ledger/entry.h"

namespace knowledge::evidence {

namespace {

std::string evidence_error_text(const std::error_code& code) { return platform::files::io_error_text(code); }

}  // namespace

// Artifacts go first, then the history copy, and the report last. If a step fails, the earlier
// report is still in place, and a new report never appears before the artifacts it refers to.
// Returns the exact text written.
std::expected<std::string, Error> write(const std::filesystem::path& path, const Json& report,
                                        const Artifacts& artifacts, platform::files::Writer* writer) {
  namespace files = platform::files;
  const std::filesystem::path store = path.parent_path();
  // A bare name such as "report.json" has an empty parent and is refused, because the artifacts
  // and history directories are placed beside the report.
  if (store.empty() || !path.has_filename()) return std::unexpected(Error::refused("the report path has no directory"));
  const mode_t mode = files::creation_mode(0666);
  const std::filesystem::path artifact_dir = store / "artifacts";
  if (auto made = files::ensure_dir(artifact_dir, 0777, files::Links::follow); !made) {
    return std::unexpected(Error::io(
        fmt::format("can't make {}: {}", artifact_dir.string(), evidence_error_text(made.error())), made.error()));
  }
  // The read limit is one byte past the expected size, which leaves room to notice that a file
  // already there is longer than the artifact.
  for (const auto& [key, bytes] : artifacts) {
    const std::string_view name = platform::digest::strip(key, platform::digest::Prefix::repeated);
    const std::filesystem::path file = artifact_dir / (std::string(name) + ".json");
    // An artifact is named by its digest: one already holding exactly these bytes
    // stays as it is; anything else there (a torn or foreign file) is replaced whole.
    if (auto held = files::read_file(file, bytes.size() + 1, files::Links::refuse, files::Wipe::never);
        held && *held == bytes) {
      continue;
    }
    if (auto written = files::write_atomic(file, bytes, mode, {}, writer); !written) {
      return std::unexpected(
          Error::io(fmt::format("can't write: {}", evidence_error_text(written.error())), written.error()));
    }
  }
  std::string text = platform::json::pretty(report);
  // A missing file just means a first report. Any other read error stops the write, since going on
  // would replace a report that had not been kept.
  auto previous = files::read_file(path, SIZE_MAX, files::Links::refuse, files::Wipe::never);
  if (!previous && previous.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        Error::io(fmt::format("can't read previous report for retention: {}", evidence_error_text(previous.error())),
                  previous.error()));
  }
  if (previous) {
    const std::filesystem::path history = store / "history";
    if (auto made = files::ensure_dir(history, 0777, files::Links::follow); !made) {
      return std::unexpected(
          Error::io(fmt::format("can't create report history: {}", evidence_error_text(made.error())), made.error()));
    }
    // The name depends on content alone, so replacing the same report text again finds its copy
    // already there, and that counts as success.
    const std::filesystem::path kept = history / (platform::digest::Sha256::of(*previous).hex() + ".json");
    // write_new takes a reference while write_atomic accepts a pointer, so a null writer is turned
    // into the system one here.
    files::Writer& history_writer = writer != nullptr ? *writer : files::system_writer();
    // Named by the digest of its bytes: a file already there holds these bytes, and
    // the create-new writer never leaves a partial one.
    if (auto retained = files::write_new(kept, *previous, mode, history_writer);
        !retained && retained.error() != std::errc::file_exists) {
      return std::unexpected(Error::io(
          fmt::format("can't retain previous report: {}", evidence_error_text(retained.error())), retained.error()));
    }
  }
  if (auto written = files::write_atomic(path, text, mode, {}, writer); !written) {
    return std::unexpected(Error::io(
        fmt::format("can't write {}: {}", path.string(), evidence_error_text(written.error())), written.error()));
  }
  return text;
}

// The digest is taken over the file's bytes as read, not over the parsed JSON, so a change in
// spacing alone gives another digest. Failures come back as text ready to show.
std::expected<std::pair<Verdict, std::string>, std::string> recorded(const std::filesystem::path& path) {
  auto text = platform::files::read_file(path, SIZE_MAX, platform::files::Links::follow, platform::files::Wipe::never);
  if (!text) return std::unexpected(fmt::format("no evidence recorded at {}; run kb evidence first", path.string()));
  auto value = platform::json::read_text(*text);
  if (!value) return std::unexpected(fmt::format("{}: {}", path.string(), value.error().message));
  std::optional<Verdict> verdict;
  if (value->is_object()) {
    // A verdict that is absent, not a string or not recognized leaves the optional empty, and all
    // three end in the same error below.
    if (const auto it = value->find("verdict"); it != value->end() && it->is_string()) {
      verdict = parse_verdict(it->get_ref<const std::string&>());
    }
  }
  if (!verdict) return std::unexpected(fmt::format("{} has no verdict", path.string()));
  return std::pair{*verdict, xp_ledger::entry::digest(*text)};
}

}  // namespace knowledge::evidence
