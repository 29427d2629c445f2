#pragma once
// plugin::snapshot: the read-only store of files that a plugin guest may see. The
// host fills a `Snapshot` (entries by name, and the handles a guest starts with)
// before a run; during the run a guest can only list directories, read byte ranges of
// files and ask for metadata, through the engine's host call, which calls `list`,
// `read` and `metadata` here. The store holds copies of bytes, so a guest never
// touches the file system, and every answer carries a version.
//
// A failure has a kind, which callers test, and a static text, its `message()`:
// "missing entry", "not a directory", "cursor", "not a file", "stale version",
// "offset", "symlink", "snapshot name" and "base64"; no operation changes the
// snapshot when it fails. A filled snapshot is only read and
// may be read from several threads at once; filling it is one thread's job.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plugin::snapshot {

struct File {
  std::string bytes;
  std::string version;
  bool complete = true;
};

struct Directory {
  std::vector<std::string> children;  // full entry names, in the order given
};

struct Symlink {
  std::string target;  // kept, never shown to a guest
};

using Entry = std::variant<File, Directory, Symlink>;
using Entries = std::map<std::string, Entry, std::less<>>;

// Why an operation failed.
struct Failure {
  enum class Kind : std::uint8_t {
    missing_entry,
    not_a_directory,
    cursor,  // a listing cursor that is no number or lies past the end
    not_a_file,
    stale_version,
    offset,  // a read offset past the end of the file
    symlink,
    name,  // an entry name that `valid_name` refuses
    base64,
  };
  Kind kind;

  // The failure's static text ("missing entry", ...).
  std::string_view message() const;
  friend bool operator==(const Failure&, const Failure&) = default;
};

class Snapshot {
 public:
  // Adds the entry, replacing one of the same name; an invalid name is refused with
  // "snapshot name" and the entry dropped.
  std::expected<void, Failure> insert(std::string name, Entry entry);
  const Entry* get(std::string_view name) const;

  std::expected<nlohmann::ordered_json, Failure> list(std::string_view name, const std::optional<std::string>& cursor,
                                                      std::uint64_t max_entries) const;
  std::expected<nlohmann::ordered_json, Failure> read(std::string_view name, std::uint64_t offset,
                                                      std::uint64_t max_bytes,
                                                      const std::optional<std::string>& version) const;
  std::expected<nlohmann::ordered_json, Failure> metadata(std::string_view name) const;

  Entries entries;
  std::map<std::string, std::string, std::less<>> handles;  // entry name to the handle a guest starts with
};

// `list`, `read` and `metadata` over an entries table alone (the engine runs a guest
// over its own copy of the table).
std::expected<nlohmann::ordered_json, Failure> list(const Entries& entries, std::string_view name,
                                                    const std::optional<std::string>& cursor,
                                                    std::uint64_t max_entries);
std::expected<nlohmann::ordered_json, Failure> read(const Entries& entries, std::string_view name, std::uint64_t offset,
                                                    std::uint64_t max_bytes, const std::optional<std::string>& version);
std::expected<nlohmann::ordered_json, Failure> metadata(const Entries& entries, std::string_view name);

// What a `list` answers, before it is made JSON: the children's names on the page
// (views into the table), each with the type and version it shows (a name without
// an entry of its own shows as a file with an empty version), and the next page's
// cursor when there is one: a page without one reaches the end.
struct ListedChild {
  std::string_view name;
  std::string_view type;
  std::string_view version;
};
struct ListPage {
  std::vector<ListedChild> children;
  std::optional<std::uint64_t> next_cursor;
};
std::expected<ListPage, Failure> list_page(const Entries& entries, std::string_view name,
                                           const std::optional<std::string>& cursor, std::uint64_t max_entries);

// What a `read` answers, before it is made JSON: the bytes from `offset` (a view into
// the table), whether `offset` + `max_bytes` reaches the end, and the version text.
struct ReadRange {
  std::uint64_t offset = 0;
  std::string_view bytes;
  bool eof = false;
  std::string_view version;
};
std::expected<ReadRange, Failure> read_range(const Entries& entries, std::string_view name, std::uint64_t offset,
                                             std::uint64_t max_bytes, const std::optional<std::string>& version);

// What a `metadata` answers, before it is made JSON: its type, size and version
// (views into the table, or static texts).
struct Description {
  std::string_view type;
  std::uint64_t size = 0;
  std::string_view version;
};
std::expected<Description, Failure> describe(const Entries& entries, std::string_view name);

// Whether a name is valid: not empty, no backslash or NUL, and no segment between
// "/" that is empty, "." or "..".
bool valid_name(std::string_view name);

// Standard base64 with padding, no line breaks.
std::string encode_base64(std::string_view bytes);
// Groups of four, the first two characters from the alphabet, the last two from the
// alphabet or "="; "base64" otherwise.
std::expected<std::string, Failure> decode_base64(std::string_view text);

}  // namespace plugin::snapshot
