// The confined file opener and artifact retention.
#include "quorb/task/artifact.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "fmt/format.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "quorb/task/files.h"

namespace quorb::task::artifact {

namespace fs = std::filesystem;
namespace snap = quorb_boundary::snapshot;
using Json = nlohmann::ordered_json;

// A refusal is set without an error code, so it must be tested first; otherwise the text would be
// that of an empty code.
std::string OpenError::message() const {
  if (!refusal.empty()) return refusal;
  return code.message();
}

namespace {

// Must be called straight after the failing call, before anything else can overwrite `errno`.
std::error_code artifact_errno() { return std::error_code(errno, std::generic_category()); }

// Reads from `fd` to its end, at most `limit` bytes.
std::expected<std::string, std::error_code> artifact_read_up_to(int fd, std::size_t limit) {
  std::string out;
  char buffer[65'536];
  while (out.size() < limit) {
    // Keeps the result from passing `limit`: with 1,048,577, sixteen full reads leave `want` at 1.
    // Callers pass one byte more than they accept, so an oversized file shows by its length.
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      // A signal can interrupt a read before any byte arrives; that is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      return std::unexpected(artifact_errno());
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Writes `bytes` whole under a temporary name in `folder`, flushes it and links it
// to `path`: a name never holds a torn file. False when `path` was taken meanwhile.
Result<bool> artifact_link_whole(platform::files::Writer& writer, const fs::path& folder, const fs::path& path,
                                 const std::string& bytes) {
  // Process id and counter together keep temporary names apart between threads and between
  // processes writing the same blob.
  static std::atomic<std::uint64_t> artifact_temporary_count{0};
  const fs::path temporary = folder / fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(),
                                                  artifact_temporary_count++);
  auto fd = private_open(temporary, true, true);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto written = platform::files::write_all(writer, fd->get(), bytes);
  // The flush comes before the link, so the final name only appears once the bytes have been
  // synced.
  if (written) written = writer.sync(fd->get());
  int linked = 0;
  // Unlike a rename, `link` fails when the target exists, so an existing file is never replaced.
  if (written) linked = ::link(temporary.c_str(), path.c_str());
  // Saved before `unlink`, which may change `errno`. The temporary name goes away on success and
  // on failure.
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  // A failed write skips the link and leaves `linked` at 0, so this test has to come before the
  // one on `linked`.
  if (!written) return std::unexpected(Error::io(written.error()));
  if (linked != 0) {
    if (link_errno == EEXIST) return false;
    return std::unexpected(Error::io(std::error_code(link_errno, std::generic_category())));
  }
  return true;
}

// Puts `bytes` under `name` in `folder`: created whole and flushed, or found equal.
Result<void> artifact_put(const fs::path& folder, const std::string& name, const std::string& bytes,
                          std::size_t read_limit, FixedText differs,
                          platform::files::Writer& writer = platform::files::system_writer()) {
  const fs::path path = folder / name;
  struct stat info {};
  // `lstat` looks at the name itself, so a symbolic link there counts as taken and is refused
  // below, not followed.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(Error::io(artifact_errno()));
    auto linked = artifact_link_whole(writer, folder, path, bytes);
    if (!linked) return std::unexpected(std::move(linked.error()));
    if (*linked) return {};
    // Another writer took the name between the first look and the link. Its file is now examined
    // like one that was there from the start.
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(Error::io(artifact_errno()));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(Error::unsafe_path());
  auto fd = private_open(path, false, false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto existing = artifact_read_up_to(fd->get(), read_limit);
  if (!existing) return std::unexpected(Error::io(existing.error()));
  // The existing file may come from another writer, so it is flushed here before this call reports
  // the bytes as stored.
  if (::fsync(fd->get()) != 0) return std::unexpected(Error::io(artifact_errno()));
  // The limit passed in is one above the largest allowed content, so a longer file cannot compare
  // equal through a cut-off read.
  if (*existing != bytes) return std::unexpected(Error::corrupt(differs));
  return {};
}

// Sets all five members up front, so every entry has the same shape and order. Callers then
// replace the nulls that apply.
Json artifact_entry(const std::string& path, std::string_view state) {
  Json entry = Json::object();
  entry["path"] = path;
  entry["state"] = state;
  entry["digest"] = nullptr;
  entry["bytes"] = nullptr;
  entry["link_target"] = nullptr;
  return entry;
}

}  // namespace

std::expected<platform::Fd, OpenError> confined_file(const fs::path& root, const fs::path& relative) {
  std::vector<std::string> parts;
  bool first = true;
  for (const auto& part : relative) {
    const std::string text = part.string();
    // A trailing slash gives an empty part and "a/./b" a harmless dot; both are dropped. A leading
    // "." is kept so that the test below refuses it.
    if (text.empty() || (text == "." && !first)) continue;
    parts.push_back(text);
    first = false;
  }
  if (relative.has_root_directory() && !parts.empty()) parts.front() = "/";
  if (parts.empty()) return std::unexpected(OpenError{{}, "empty artifact path"});
  if (parts.front() == "/" || parts.front() == "." || parts.front() == "..") {
    return std::unexpected(OpenError{{}, "artifact path is not relative"});
  }
  // The root itself must be a real directory: if its last component is a symbolic link, the open
  // fails.
  platform::Fd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) return std::unexpected(OpenError{artifact_errno(), {}});
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == "." || part == ".." || part.find('/') != std::string::npos) {
      return std::unexpected(OpenError{{}, "artifact path is not relative"});
    }
    const bool last = i + 1 == parts.size();
    // Each part is opened relative to the directory already held, so renaming a parent meanwhile
    // cannot redirect the walk. `O_NONBLOCK` keeps a named pipe from blocking the open before its
    // type is checked.
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (!last) flags |= O_DIRECTORY;
    platform::Fd next(::openat(current.get(), part.c_str(), flags));
    if (!next) return std::unexpected(OpenError{artifact_errno(), {}});
    current = std::move(next);
  }
  // Checks the open descriptor, not the path, so the answer is about the very file the caller will
  // read. A second hard link could be a name outside the root, hence the link count.
  struct stat info {};
  if (::fstat(current.get(), &info) != 0) return std::unexpected(OpenError{artifact_errno(), {}});
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
    return std::unexpected(OpenError{{}, "artifact is not a singly linked regular file"});
  }
  return current;
}

Result<Retained> retain(const fs::path& folder, const snap::Snapshot& source, const snap::Snapshot& candidate) {
  return retain(folder, source, candidate, platform::files::system_writer());
}

// Content that is missing, too large or changed is noted in its entry and clears `complete`.
// Failures to store bytes or encode the manifest end the call with an error instead.
Result<Retained> retain(const fs::path& folder, const snap::Snapshot& source, const snap::Snapshot& candidate,
                        platform::files::Writer& writer) {
  const snap::Verdict verdict = snap::compare(source, candidate);
  std::vector<snap::Change> listed;
  if (verdict.kind == snap::Verdict::Kind::Changed) listed = verdict.changes;
  // With 5,000 changes, 4,096 are listed and `omitted` is 904, which alone makes the manifest
  // incomplete.
  const std::size_t omitted = listed.size() > max_listed_changes ? listed.size() - max_listed_changes : 0;
  if (omitted > 0) listed.resize(max_listed_changes);
  bool complete = verdict.kind != snap::Verdict::Kind::Incomparable && omitted == 0;

  Json entries = Json::array();
  std::size_t total = 0;
  for (const auto& change : listed) {
    const std::string path = change.kind == snap::Change::Kind::Renamed ? change.to : change.path;
    if (change.kind == snap::Change::Kind::Removed) {
      entries.push_back(artifact_entry(path, "removed"));
      continue;
    }
    const fs::path full = candidate.root / path;
    struct stat info {};
    if (::lstat(full.c_str(), &info) != 0) {
      entries.push_back(artifact_entry(path, "unavailable_or_over_limit"));
      complete = false;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      entries.push_back(artifact_entry(path, "directory"));
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      std::error_code error;
      const fs::path target = fs::read_symlink(full, error);
      // The link is recorded, not followed, and only if its target is still the one in the
      // snapshot.
      if (error || !candidate.matches_link(path, target.string())) {
        entries.push_back(artifact_entry(path, "unavailable"));
        complete = false;
      } else {
        Json entry = artifact_entry(path, "symlink");
        entry["link_target"] = target.string();
        entries.push_back(std::move(entry));
      }
      continue;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // Tests the size before reading. With 8,000,000 bytes retained, a 500,000-byte file would pass
    // 8,388,608 and is left out, but a smaller later file can still fit.
    if (!S_ISREG(info.st_mode) || size > max_file_bytes || total + size > max_total_bytes) {
      entries.push_back(artifact_entry(path, "unavailable_or_over_limit"));
      complete = false;
      continue;
    }
    auto fd = confined_file(candidate.root, path);
    std::expected<std::string, std::error_code> bytes = fd ? artifact_read_up_to(fd->get(), max_file_bytes + 1)
                                                           : std::unexpected(std::error_code());
    // The file may have grown or changed since `lstat`, so both bounds are tested again on the
    // bytes read, which must also match the snapshot.
    if (!bytes || bytes->size() > max_file_bytes || total + bytes->size() > max_total_bytes ||
        !candidate.matches_file(path, *bytes)) {
      entries.push_back(artifact_entry(path, "unavailable"));
      complete = false;
      continue;
    }
    const auto digest = platform::digest::Sha256::of(*bytes);
    // Equal contents share one blob, as the name comes from the digest, yet each file counts in
    // `total`.
    auto put = artifact_put(folder, fmt::format("artifact-{}.blob", digest.hex()), *bytes, max_file_bytes + 1,
                            "retained artifact bytes differ from their digest", writer);
    if (!put) return std::unexpected(std::move(put.error()));
    total += bytes->size();
    Json entry = artifact_entry(path, "retained");
    entry["digest"] = digest.prefixed();
    entry["bytes"] = bytes->size();
    entries.push_back(std::move(entry));
  }

  // Observes the workspace again after copying, so a change made meanwhile, even to a path not
  // listed, clears `complete`.
  const snap::Snapshot fresh = snap::Snapshot::observe(candidate.root);
  if (!fresh.faults.empty() || fresh.digest() != candidate.digest()) complete = false;

  Json manifest = Json::object();
  manifest["schema"] = manifest_schema;
  manifest["source_snapshot"] = source.digest();
  if (candidate.faults.empty()) {
    manifest["candidate_snapshot"] = candidate.digest();
  } else {
    manifest["candidate_snapshot"] = nullptr;
  }
  manifest["complete"] = complete;
  manifest["omitted_changes"] = omitted;
  Json changes = Json::array();
  for (const auto& change : listed) {
    auto value = change.to_json();
    if (!value) return std::unexpected(Error::corrupt("the artifact manifest cannot be encoded"));
    changes.push_back(std::move(*value));
  }
  manifest["changes"] = std::move(changes);
  manifest["entries"] = std::move(entries);
  std::string text;
  try {
    // `dump` throws on strings that are not valid UTF-8, which a file name can be.
    text = manifest.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Error::corrupt("the artifact manifest cannot be encoded"));
  }
  if (text.size() > max_manifest_bytes) return std::unexpected(Error::limit_exceeded());
  const auto digest = platform::digest::Sha256::of(text);
  const std::string name = fmt::format("manifest-{}.json", digest.hex());
  // The manifest is stored after every blob, so a run that stops early leaves no manifest naming a
  // blob that was not stored.
  auto put = artifact_put(folder, name, text, max_manifest_bytes + 1, "retained manifest differs from its digest",
                          writer);
  if (!put) return std::unexpected(std::move(put.error()));
  // Syncing the files does not make their names durable; the folder needs its own sync before the
  // name is handed out.
  if (auto synced = sync_directory(folder); !synced) return std::unexpected(std::move(synced.error()));
  return Retained{name, digest.prefixed()};
}

}  // namespace quorb::task::artifact
