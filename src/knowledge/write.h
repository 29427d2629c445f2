#pragma once
// The fixed ways the kb commands change entry files, and where versions live.
//
// `replace_key` and `set_evidence` rewrite one top-level key of an entry file's
// text while every other header line and the whole body stay as they were;
// `template_text` is the text of a new entry with placeholders marked "TODO:".
// These three work on texts and write nothing: the caller writes the result with
// `write_entry`, which replaces the file atomically and never writes through a
// symbolic link.
//
// Versions other than the current one live in `versions/` in the entries
// directory as `{id}.v{version}.md`: older ones moved there by `archive`, newer
// ones waiting there for review (`pending`).
//
// Every command that changes the files of an entries directory (its entries and
// `versions/`) holds the directory with `hold` from before it reads what it changes
// until it has written: an exclusive advisory lock on the folder itself, so that
// two such commands, in any processes, run one after the other and neither loses
// the other's change. The lock needs no file of its own. Readers take no lock:
// every file they read is whole at every moment. While the directory is held no
// other writer is writing there, so every temporary file of the entry writers
// found in it is a crashed writer's leftover, and `hold` removes them.
//
// Apart from `hold`, no function takes a lock; any thread may call them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/error.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "xp_ledger/entry.h"

namespace knowledge::write {

// The text with the first header line that begins with "{key}:" and the indented
// or blank lines after it replaced by `replacement` (its trailing white space
// removed). Header line ends become line feeds; the body keeps every byte.
// "the front matter has no `{}`" when no line matches.
std::expected<std::string, std::string> replace_key(std::string_view text, std::string_view key,
                                                    std::string_view replacement);

// `replace_key` of "evidence" with the lines as a block list ("evidence: []" when empty).
std::expected<std::string, std::string> set_evidence(std::string_view text, const std::vector<std::string>& lines);

// dir/versions/{id}.v{version}.md
std::filesystem::path version_path(const std::filesystem::path& dir, std::string_view id, std::uint32_t version);

// Today's date in UTC, "YYYY-MM-DD", from the clock's wall time (0 before 1970).
std::string today(const platform::clock::Clock& clock = platform::clock::real());

// Moves the entry's current file to its `version_path` (replacing a file there)
// and returns the new path. "can't read {}: {}", "{}: {}" (path, parser message),
// "can't make {}: {}", "can't move {}: {}".
std::expected<std::filesystem::path, std::string> archive(const std::filesystem::path& dir, std::string_view id);

// The newest version of the entry waiting in `versions/` above `current`, with its
// path; none when there is none (unreadable and broken files are passed over).
std::optional<std::pair<std::filesystem::path, xp_ledger::entry::Entry>> pending(const std::filesystem::path& dir,
                                                                                 std::string_view id,
                                                                                 std::uint32_t current);

// The text of a new candidate entry with "TODO:" placeholders. "the id `{}` must be
// lowercase letters, digits, dots, and hyphens, starting with a letter", "the title is empty".
std::expected<std::string, std::string> template_text(std::string_view id, xp_ledger::entry::Kind kind,
                                                      std::string_view title, std::string_view author);

// Why `text` must not be written as the entry file `path`: the knowledge base would
// refuse to read it (`knowledge::entry_of`). "the knowledge base would refuse
// {path} ({why}), so nothing was written"; none for a text it reads.
std::optional<std::string> refusal(const std::filesystem::path& path, std::string_view text);

// Writes an entry file's new text over `path`: through a temporary file in the same
// folder and a rename, so the file is whole at every moment; a symbolic link at the
// path is refused, never followed. A text with a `refusal` is never written, and
// the refusal is the error (`Refused`); otherwise the error is a short reason with
// the system's code (`Io`).
std::expected<void, Error> write_entry(const std::filesystem::path& path, std::string_view text);

// Creates an entry file that must not exist yet; the same guarantees and the same
// refusal, and an existing file (or link) at the path is left untouched: the error
// is then `Exists`. Its message is a short reason.
std::expected<void, Error> create_entry(const std::filesystem::path& path, std::string_view text);

// The exclusive advisory lock on the folder `dir` itself (platform::locked_file),
// taken within `wait` on `clock`: the open folder that holds it. `Busy` when another
// holder kept it all that time, which each caller words for its own writers; else
// `Io`, "can't lock {dir}: {why}".
std::expected<platform::Fd, Error> lock_folder(const std::filesystem::path& dir, platform::clock::Duration wait,
                                               const platform::clock::Clock& clock = platform::clock::real());

// How long `hold` waits for another writer of the directory to finish.
inline constexpr std::chrono::seconds hold_wait{30};

class Held;

// Takes the existing directory `dir` for writing, waiting up to `wait` on `clock`
// while another writer holds it, then removes the leftover temporary files of the
// entry writers in it and in its `versions/`. "can't lock {dir}: {why}" (`Io`),
// "another kb command is changing the entries in {dir}; nothing was changed. Try
// again once it has finished" (`Busy`).
std::expected<Held, Error> hold(const std::filesystem::path& dir, platform::clock::Duration wait = hold_wait,
                                const platform::clock::Clock& clock = platform::clock::real());

// An entries directory held for writing by this process; let go when destroyed.
class Held {
 public:
  Held(Held&&) noexcept = default;
  Held& operator=(Held&&) noexcept = default;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  friend std::expected<Held, Error> hold(const std::filesystem::path&, platform::clock::Duration,
                                         const platform::clock::Clock&);
  Held(std::filesystem::path dir, platform::Fd lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  std::filesystem::path dir_;
  platform::Fd lock_;
};

// Whether `name` is the name of a temporary file an entry writer makes beside an
// entry or version file: ".{file}.md.tmp.{pid}.{n}.{stamp}" (the atomic and
// create-new writers) or ".{id}.harvest-{six letters or digits}" (a harvest's new
// current version).
bool is_temporary_name(std::string_view name);

}  // namespace knowledge::write
