// One run of the data profiler: the walk, the bounds, the reads, each file's
// profile text, and the values shared across tables.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/saturating.h"
#include "quorb_delegate/data_profile.h"
#include "quorb_delegate/data_profile/detail.h"
#include "quorb_delegate/data_profile/shared.h"
#include "quorb_delegate/files.h"
#include "quorb_delegate/say.h"

namespace quorb_delegate::data_profile {

namespace {

// Formats that are data but that this build cannot read.
constexpr std::array<std::string_view, 13> run_no_reader = {
    "h5", "db", "xls", "pkl", "mat", "orc", "xlsx", "hdf5", "avro", "arrow", "pickle", "sqlite", "feather"};

// Classification needs only this much of a file, so a large one is not read in full just to find
// that it is no data file.
constexpr std::size_t run_head_bytes = 4096;

constexpr std::string_view run_first_line =
    "The host profiled this data file by code before the session; nothing ran and nothing changed.";
constexpr std::string_view run_no_notables =
    "none of all-zero rows, NaN or infinite values, duplicates, or empty fields";

// Looks at one path component per turn. `min` turns a missing slash into the path's length, so the
// last component is tested like the rest and `at` then passes the end. In "a/.git/x" the second
// turn starts at 2, sees '.', and returns true.
bool run_hidden(std::string_view path) {
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    // An empty component, as in "a//b" or at the end of "a/", has `slash == at`; testing that
    // first keeps `path[at]` within the text.
    if (slash > at && path[at] == '.') return true;
    at = slash + 1;
  }
  return false;
}

// The result is a view into `path`, so it must not outlive the caller's string.
std::string_view run_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `cut_at` is the read bound and is set only for a file that was read in part. The text is the
// fixed first line, the file's line, a notable line that is present even with nothing to report,
// then the outline's own lines.
std::string run_text(const std::string& path, Kind kind, std::uint64_t size, std::optional<std::uint64_t> cut_at,
                     const Outline& outline) {
  std::string text(run_first_line);
  text += fmt::format("\n{}: {}, {} bytes{}; {}", path, label(kind), say::count(size),
                      cut_at ? fmt::format(", first {} bytes read", say::count(*cut_at)) : std::string(),
                      outline.summary);
  if (outline.notables.empty()) {
    text += fmt::format("\nNotable: {}", run_no_notables);
  } else {
    text += fmt::format("\nNotable: {}", fmt::join(outline.notables, "; "));
  }
  for (const std::string& line : outline.lines) {
    text += '\n';
    text += line;
  }
  return text;
}

// What one run carries from file to file.
struct RunState {
  // The references are borrowed from the caller of `profile`, so a `RunState` must not outlive
  // that call.
  const std::filesystem::path& root;
  const Params& params;
  const platform::clock::Clock& clock;
  platform::clock::Time start;
  // Bytes that full reads may still use, over all files together. The head reads in `take` and the
  // rereads for shared values are not charged to it.
  std::uint64_t budget;
  Profile out;

  // Only profiled files count towards the file bound, not skipped ones. Both tests include
  // equality, so a bound of 0 stops the run before its first file.
  bool bounds_reached() const {
    return out.files.size() >= params.max_files || platform::clock::whole_ms_since(clock, start) >= params.wall_ms;
  }

  // Classifies, reads and profiles one candidate, or records why it was skipped.
  void take(const std::string& path) {
    auto head = detail::read_inside(root, path, run_head_bytes);
    // Up to here nothing shows that the path is a data file, so an unreadable or unclassified one
    // is passed over without a skip entry. Later failures are recorded.
    if (!head) return;
    const std::optional<Kind> kind = classify(path, head->bytes);
    if (!kind) return;
    const platform::clock::Time file_start = clock.now();
    const std::uint64_t size = head->size;
    // The smaller of the per-file bound and what the run has left: with 1000 bytes per file and
    // 300 left, this file gets 300.
    const std::uint64_t bound = std::min(params.read_bytes, budget);
    // A zip archive keeps its directory at the end, so a leading part of one cannot be opened.
    // Testing this before the zero bound gives a non-empty archive this reason even when the
    // budget is spent.
    if (size > bound && *kind == Kind::Npz) {
      out.skipped.emplace_back(path,
                               fmt::format("{} bytes, over the {}-byte read bound, and an archive must be read whole",
                                           say::count(size), say::count(bound)));
      return;
    }
    if (bound == 0) {
      out.skipped.emplace_back(path, "the total read bound is spent");
      return;
    }
    auto read = detail::read_inside(root, path, bound);
    if (!read) {
      out.skipped.emplace_back(path, platform::files::io_error_text(read.error()));
      return;
    }
    const std::uint64_t got = read->bytes.size();
    // The budget is unsigned; taking off no more than it holds keeps it from wrapping round to a
    // huge value.
    budget -= std::min(got, budget);
    const bool cut = got < size;
    std::string_view data = read->bytes;
    // A cut text file most likely ends inside a row, so the data stops after its last newline:
    // "a,b\n1,2\n3," becomes "a,b\n1,2\n". Without a newline it is kept as it is. In the binary
    // formats a newline byte marks no row, so they are left alone.
    if (cut && *kind != Kind::Npy && *kind != Kind::Npz && *kind != Kind::Parquet) {
      if (const std::size_t newline = data.rfind('\n'); newline != std::string_view::npos) {
        data = data.substr(0, newline + 1);
      }
    }
    const Outline outline = profile_bytes(*kind, data, params.head_rows, params.columns);
    FileProfile file;
    file.path = path;
    file.kind = *kind;
    file.bytes = size;
    // `shared::pairs` relies on this flag to drop the broken last row when it reads the table
    // again.
    file.whole = got >= size;
    file.findings = outline.notables;
    file.text = run_text(path, *kind, size, cut ? std::optional<std::uint64_t>(bound) : std::nullopt, outline);
    file.ms = platform::clock::whole_ms_since(clock, file_start);
    out.files.push_back(std::move(file));
  }
};

}  // namespace

namespace detail {

std::expected<platform::files::Head, std::error_code> read_inside(const std::filesystem::path& root,
                                                                  std::string_view relative, std::uint64_t n) {
  // A path that does not resolve inside the root is reported as permission denied, so callers
  // handle it like a failed read.
  const std::optional<std::filesystem::path> target = files::resolve_inside(root, relative);
  if (!target) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  // Every link is resolved: one that appears at the path since is refused.
  return platform::files::read_head(*target, static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)),
                                    platform::files::Links::refuse);
}

}  // namespace detail

// Unlike `detail::read_inside`, this takes the path as given, with no root to stay within, and
// follows links. The clamp to SIZE_MAX keeps the cast from truncating where `size_t` is narrower
// than 64 bits.
std::expected<std::string, std::error_code> read_head(const std::filesystem::path& path, std::uint64_t n) {
  auto head = platform::files::read_head(path, static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)),
                                         platform::files::Links::follow);
  if (!head) return std::unexpected(head.error());
  return std::move(head->bytes);
}

Profile profile(const std::filesystem::path& root, const Params& params) {
  return profile(root, params, platform::clock::real());
}

Profile profile(const std::filesystem::path& root, const Params& params, const platform::clock::Clock& clock) {
  // The values follow the field order of `RunState`. The clock is read before the workspace is
  // listed, so the listing counts towards the time bound.
  RunState run{root, params, clock, clock.now(), params.total_bytes, {}};
  for (const std::string& path : files::workspace_files(root)) {
    if (run_hidden(path)) continue;
    const std::optional<std::string> ext = files::extension(run_file_name(path));
    // This comes before the bounds check, so files without a reader are listed even after a bound
    // is reached.
    if (ext && std::find(run_no_reader.begin(), run_no_reader.end(), *ext) != run_no_reader.end()) {
      run.out.skipped.emplace_back(path, fmt::format("no reader for .{} in this build", *ext));
      continue;
    }
    // The walk goes on past a bound without reading anything, so that files whose names mark them
    // as data input are still reported as skipped.
    if (run.bounds_reached()) {
      if (ext && detail::kind_by_name(*ext) && files::is_input_name(run_file_name(path))) {
        // When both bounds are reached, the file bound is the one named.
        run.out.skipped.emplace_back(path, run.out.files.size() < params.max_files
                                               ? fmt::format("over the {} ms bound", params.wall_ms)
                                               : fmt::format("over the {}-file bound", params.max_files));
      }
      continue;
    }
    run.take(path);
  }
  // A pair needs two files. The time is checked once more here because `pairs` reads tables again
  // and does not look at the clock itself.
  if (run.out.files.size() >= 2 && platform::clock::whole_ms_since(clock, run.start) < params.wall_ms) {
    run.out.shared = shared::text(shared::pairs(root, run.out.files, params));
  }
  run.out.ms = platform::clock::whole_ms_since(clock, run.start);
  // `run.out` is a member, not a local variable, so without the explicit move the whole profile
  // would be copied.
  return std::move(run.out);
}

}  // namespace quorb_delegate::data_profile
