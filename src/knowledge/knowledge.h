#pragma once
// The knowledge base: a directory of entry files (xp_ledger/entry.h), one per entry,
// named after the entry's id with ".md" appended.
//
// `default_dir` says where the user's entries live (VELQUARINE_KNOWLEDGE, else
// ~/.velquarine/knowledge/entries); `seed_bundled` writes the 154 seed entries the
// program carries into a directory, each only where no file of its name exists, so
// an edited or withdrawn seed is never replaced and a deleted one comes back.
// `Base::read` reads a directory into its entries and the problems found, never
// stopping at a bad file; `Base::load` refuses a directory with any problem and
// keeps the entries fit for use (admitted, and candidates when asked).
//
// A `Base` is a snapshot taken when it was read; nothing refreshes it. Only seeding
// takes a lock, and only when a seed is missing: the writers' lock of the folder
// (knowledge/write.h), so that a writer never finds a seed being written.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "knowledge/error.h"
#include "xp_ledger/entry.h"

namespace knowledge {

// A finding about one file or entry: where (a file name, the directory, or an
// entry id) and one sentence. Displayed as "{at}: {message}".
struct Problem {
  std::string at;
  std::string message;

  std::string display() const;
  bool operator==(const Problem&) const = default;
};

// {"at": ..., "message": ...}, in that order.
nlohmann::ordered_json to_json(const Problem& problem);
// Both members required, a member given twice refused, others ignored; also the
// array form [at, message].
std::expected<Problem, std::string> problem_from_json(const nlohmann::ordered_json& value);

// One seed entry: its file name (the id and ".md") and its whole file text.
struct Seed {
  std::string_view name;
  std::string_view text;
};

// The seed entries the program carries, in file-name order.
std::span<const Seed> seeds();

// VELQUARINE_KNOWLEDGE when set and not empty, else the home folder joined with
// ".velquarine/knowledge/entries", else that path relative to the working folder.
std::filesystem::path default_dir();

// Whether the commands that use the default folder seed it first: true unless a
// non-empty VELQUARINE_KNOWLEDGE names the folder.
bool seeds_default_dir();

// The home folder joined with ".velquarine/knowledge/embeddings.json"; none without
// a home folder. It does not follow VELQUARINE_KNOWLEDGE.
std::optional<std::filesystem::path> default_cache();

// Creates `dir` (and its parents) when missing and writes every seed whose file is
// missing, holding the folder for writing (`write::hold`) while it does. Each seed
// file appears whole or not at all: it is written to a temporary file beside it and
// linked into place only when no file of that name exists. Errors: "can't create
// {dir}: {why}", "can't write {file}: {why}", the lock's; seeds written before a
// failure stay. A folder that refused the write for want of permission (a read-only
// file system, a folder of another user) is `Error::Kind::ReadOnly`, which a command
// that only reads may pass over on a base that was there; the lock's errors keep
// their kinds, the other failures of the file system are `Io`.
std::expected<void, Error> seed_bundled(const std::filesystem::path& dir);

// The largest entry file read; anything larger is a problem, never read.
inline constexpr std::size_t entry_file_limit = 4 * 1024 * 1024;

// Reads a whole entry file as UTF-8 text, following a symbolic link. It never
// blocks on a FIFO, refuses folders and other non-regular files, and refuses files
// over `entry_file_limit` or that are not UTF-8. The error's message is a short
// reason ("No such file or directory (os error 2)", "not a regular file", ...): `Io`
// with the system's code, `Refused` for a text that is not UTF-8.
std::expected<std::string, Error> read_text(const std::filesystem::path& path);

// The entry that an entry file holding exactly `bytes` gives `Base::read`, which
// reads every file through this: at most `entry_file_limit` bytes of UTF-8 text
// that the entry parser takes. The error is the problem `Base::read` reports for
// such a file ("can't read the file: it is not valid UTF-8", "`author` is missing
// or empty", ...), `Refused`. Whatever writes an entry file checks its text with
// this first.
std::expected<xp_ledger::entry::Entry, Error> entry_of(std::string_view bytes);

// Calls `work(i)` once for every i below `count`: on the calling thread, and for
// large counts (hundreds of files to read and parse, each on its own) also on up to
// seven more threads, which `work` must allow. Returns when every call returned.
void for_each_shared(std::size_t count, const std::function<void(std::size_t)>& work);

// The paths of the items of `dir`, sorted (by name, byte for byte); items that
// cannot be listed are left out. The error when the folder cannot be listed.
std::expected<std::vector<std::filesystem::path>, std::error_code> sorted_listing(const std::filesystem::path& dir);

// The path of an entry's file: `dir` joined with the id and ".md". Refuses an id
// that is not a valid entry id (so no id can name a path outside `dir`):
// "the id `{}` must be lowercase letters, digits, dots, and hyphens, starting with a
// letter", `Refused`.
std::expected<std::filesystem::path, Error> entry_path(const std::filesystem::path& dir, std::string_view id);

class Base {
 public:
  // The entries in the order of their file names.
  std::vector<xp_ledger::entry::Entry> entries;

  struct Read;
  // Every entry file of `dir` and the problems found. Never fails: a directory that
  // cannot be listed gives no entries and one problem.
  static Read read(const std::filesystem::path& dir);

  // The entries of `dir` fit for use: admitted ones, and candidates when
  // `with_candidates`; withdrawn ones never. Any problem of `read` refuses the
  // whole directory: "the knowledge base in {} has {} problems; the first is {}",
  // followed, when that problem is a file's, by ". Fix or remove {path}; kb lint
  // lists every problem", the path as the file system spells it: a path that is not
  // UTF-8 in the shell's $'...' form, each byte that is no part of a character as
  // \xNN, so that the file can be found and named. The kind is `Invalid`.
  static std::expected<Base, Error> load(const std::filesystem::path& dir, bool with_candidates);
  // The same on what `read` gave for `dir`.
  static std::expected<Base, Error> load(Read read, const std::filesystem::path& dir, bool with_candidates);

  // The first entry whose id is exactly `id`, or none.
  const xp_ledger::entry::Entry* get(std::string_view id) const;
};

struct Base::Read {
  Base base;
  std::vector<Problem> problems;
  // For each problem, in order: the name of its file as the file system spells it
  // (its `at` is that name as UTF-8, or in the shell's $'...' form with each byte
  // that is no part of a character as \xNN), empty for the directory's own.
  std::vector<std::string> files;
};

}  // namespace knowledge
