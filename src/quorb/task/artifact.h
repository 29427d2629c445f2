#pragma once
// A run's retained artifact and the one safe way to open a file below a folder.
//
// `confined_file` opens a regular, singly linked file below a root one path
// component at a time, never following a symbolic link, so nothing outside the
// root can be reached. `retain` compares the snapshot taken at a run's admission
// with the one taken at its end, copies each changed regular file (within bounds)
// into a content-addressed blob "artifact-<hex>.blob", writes a compact manifest
// "manifest-<hex>.json" listing the changes and the state of every changed path,
// and gives the manifest's name and "sha256:" digest. Blob and manifest files are
// private, created new and never rewritten; a name already taken must hold exactly
// the bytes that would be written.
//
// Both run on the caller's thread; any thread may call them.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/fd.h"
#include "platform/files.h"
#include "quorb/task/error.h"
#include "quorb_boundary/snapshot.h"

namespace quorb::task::artifact {

inline constexpr std::string_view manifest_schema = "velquarine.quorb.task-artifacts.v1";
inline constexpr std::size_t max_listed_changes = 4'096;
inline constexpr std::size_t max_file_bytes = 1'048'576;
inline constexpr std::size_t max_total_bytes = 8'388'608;
inline constexpr std::size_t max_manifest_bytes = 16'777'216;

// An I/O failure of `confined_file`: the operating-system error, or a refusal of
// its own ("empty artifact path", "artifact path is not relative", "artifact is
// not a singly linked regular file") with no error code.
struct OpenError {
  std::error_code code;
  std::string refusal;

  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
  std::string message() const;
};

std::expected<platform::Fd, OpenError> confined_file(const std::filesystem::path& root,
                                                     const std::filesystem::path& relative);

struct Retained {
  std::string file;    // "manifest-<hex>.json"
  std::string digest;  // "sha256:<hex>"
};

Result<Retained> retain(const std::filesystem::path& folder, const quorb_boundary::snapshot::Snapshot& source,
                        const quorb_boundary::snapshot::Snapshot& candidate);
// The same, putting bytes on disk through `writer`. Each blob and the manifest are
// written whole under a temporary name, flushed, and only then linked to their
// digest name (the temporary is removed either way), so a write cut short (a full
// disk) leaves no name holding torn bytes and a later retry gives the same
// manifest.
Result<Retained> retain(const std::filesystem::path& folder, const quorb_boundary::snapshot::Snapshot& source,
                        const quorb_boundary::snapshot::Snapshot& candidate, platform::files::Writer& writer);

}  // namespace quorb::task::artifact
