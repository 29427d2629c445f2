#pragma once
// Durable private files.
//
// `write_atomic` is the one way records are written: the bytes go to a new
// temporary file beside the target (mode 0600 from its creation, never through a
// symbolic link), are synced, renamed over the target, and the folder is synced.
// Readers see either the old file or the new one, never a mix; a crash leaves at
// most a stray temporary file, never a torn record. A symbolic link at the target
// is refused (ELOOP) rather than replaced or followed.
//
// Errors keep the operating system's error code, so callers can tell a full disk
// (ENOSPC) from a missing folder; `io_error_text` gives the display form.
// The functions hold no state; any thread may call them, but two writers of one
// path race like any two renames (the last one wins, both files are whole).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace platform::files {

using Result = std::expected<void, std::error_code>;

// "No such file or directory (os error 2)": the description, then the number.
std::string io_error_text(const std::error_code& error);

Result write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Creates `path` holding `bytes`, whole or not at all, and never over an existing
// entry of any kind (EEXIST, a dangling symbolic link included): the bytes go to a
// temporary file beside the target and are synced, the temporary file is linked to
// the target name (which fails when the name exists), its own name is removed and
// the folder is synced. A crash leaves at most a stray temporary file.
Result write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// A record as pretty JSON (two-space indentation), with or without a final line break.
Result write_json_record(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                         bool final_newline = false);

// Creates the folder and its missing parents with mode 0700. An existing folder is
// kept as it is; a symbolic link or a non-folder in its place is refused.
Result ensure_private_dir(const std::filesystem::path& path);

enum class Links { refuse, follow };

// Reads a whole regular file, refusing anything that is not a regular file (EINVAL;
// a FIFO never blocks the call) and anything larger than `limit` bytes (EFBIG). A
// symbolic link at the path is refused (ELOOP) unless `links` is `follow` (key files
// are often mounted through links). On failure the bytes read so far are wiped,
// since the file may hold a secret.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t limit = SIZE_MAX,
                                                      Links links = Links::refuse);

}  // namespace platform::files
