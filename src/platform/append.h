#pragma once
// Durable append-only files: the building blocks of every log that grows line by
// line (trajectory logs, identity logs).
//
// `create_new` makes a new private file for appending (never through a symbolic
// link, never over an existing entry, mode exact from the first moment) and syncs
// its folder; `append_durable` adds bytes at the end of the file and makes them
// durable before it returns, or, when a write or the sync fails, cuts the file back
// to its old length so that the bytes are wholly present or wholly absent and the
// caller may retry. When the cut itself fails, the file keeps bytes of a torn
// append that a later append would follow; the `File` is then poisoned and every
// later append fails with Errc::poisoned. Whole files are read back with
// platform::files::read_file.
//
// Errors keep the operating system's error code, so callers can tell a full disk
// (ENOSPC) or an exhausted quota (EDQUOT) from other failures; the failures without
// a system number are platform::files::Errc. The system calls that write, sync and
// set permission bits go through a platform::files::Writer, so tests can produce a
// full disk or a failing sync.
//
// A `File` owns its descriptor and belongs to one thread at a time; the free
// functions hold no state of their own and any thread may call them.
#include <expected>
#include <filesystem>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <utility>

#include "platform/fd.h"
#include "platform/files.h"

namespace platform::append {

using Result = std::expected<void, std::error_code>;

// An open file for appending: its descriptor, closed when the value goes away, and
// whether a failed append left bytes that could not be cut off.
class File {
 public:
  File() = default;
  explicit File(Fd fd) : fd_(std::move(fd)) {}

  int get() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // True once an append failed and its partial bytes could not be cut off again.
  bool poisoned() const { return poisoned_; }

 private:
  friend Result append_durable(File& file, std::string_view bytes, files::Writer& writer);
  Fd fd_;
  bool poisoned_ = false;
};

// Creates a new file, write-only in append mode, close-on-exec, refusing an existing
// entry of any kind (EEXIST) and a symbolic link; its permission bits are `mode`
// from creation on (set again after creation, so a strict umask cannot leave the
// owner without write access; when that fails the new file is removed and the error
// returned). The folder is synced so that the new name survives a crash.
std::expected<File, std::error_code> create_new(const std::filesystem::path& path, mode_t mode = 0600,
                                                files::Writer& writer = files::system_writer());

// Opens an existing regular file for appending; a symbolic link (ELOOP) or anything
// but a regular file (files::Errc::not_regular_file) is refused without blocking.
std::expected<File, std::error_code> open_existing(const std::filesystem::path& path);

// Appends `bytes` at the current end of the file and syncs it. On failure the file
// is cut back to the length it had before and the write or sync error is returned.
// When the file cannot be cut back, the file is poisoned and the call fails with
// files::Errc::poisoned, as does every later call on that file.
Result append_durable(File& file, std::string_view bytes, files::Writer& writer = files::system_writer());

}  // namespace platform::append
