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
// No function takes a lock; any thread may call them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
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
// the refusal is the error; otherwise the error is a short reason.
std::expected<void, std::string> write_entry(const std::filesystem::path& path, std::string_view text);

// Creates an entry file that must not exist yet; the same guarantees and the same
// refusal, and an existing file (or link) at the path is left untouched: the error
// is then `exists`.
struct CreateError {
  bool exists = false;
  std::string reason;
};
std::expected<void, CreateError> create_entry(const std::filesystem::path& path, std::string_view text);

}  // namespace knowledge::write
