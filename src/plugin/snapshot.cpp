/*
 * Answers guest queries from an in-memory table of files, directories and symlinks. Each query has
 * two layers: `list_page`, `read_range` and `describe` find the entry, check the arguments and
 * return views into the table, while `list`, `read` and `metadata` copy those views into JSON or
 * pass the failure on. The `Snapshot` methods forward their own table to the second layer. The
 * views hold only while the table is neither changed nor destroyed, so a caller of the first layer
 * must keep it alive and unmodified.
 */
#include "plugin/snapshot.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/base64.h"
#include "platform/text.h"

namespace plugin::snapshot {
namespace {

// Caps the sum at UINT64_MAX, because offsets and limits come from the caller and a wrapped sum
// would land before the start. With `a` = UINT64_MAX - 1 and `b` = 5, `b` exceeds the remaining 1,
// so the result is UINT64_MAX.
std::uint64_t snapshot_saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The type and version a guest sees of an entry; a name without an entry of its own
// shows as a file with an empty version.
std::pair<std::string_view, std::string_view> snapshot_shown(const Entries& entries, const std::string& name) {
  const auto it = entries.find(name);
  if (it == entries.end()) return {"file", ""};
  if (const auto* f = std::get_if<File>(&it->second)) return {"file", f->version};
  if (std::holds_alternative<Directory>(it->second)) return {"directory", "dir"};
  // The listing tells that the name is a symlink but gives neither its target nor a version.
  return {"symlink", ""};
}

}  // namespace

std::string_view Failure::message() const {
  switch (kind) {
    case Kind::missing_entry: return "missing entry";
    case Kind::not_a_directory: return "not a directory";
    case Kind::cursor: return "cursor";
    case Kind::not_a_file: return "not a file";
    case Kind::stale_version: return "stale version";
    case Kind::offset: return "offset";
    case Kind::symlink: return "symlink";
    case Kind::name: return "snapshot name";
    // Leaves the switch for the return below it, which gives the function a result on every path.
    case Kind::base64: break;
  }
  return "base64";
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Catches leading, trailing and doubled slashes alike. For "a/" the second pass starts at 2,
    // the length of the name, where `substr` still is valid and yields an empty segment; "a//b"
    // yields one between its slashes.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<void, Failure> Snapshot::insert(std::string name, Entry entry) {
  if (!valid_name(name)) return std::unexpected(Failure{Failure::Kind::name});
  entries.insert_or_assign(std::move(name), std::move(entry));
  return {};
}

// The pointer refers to the map's own node: adding other names leaves it valid, while inserting
// the same name again changes the entry it points to.
const Entry* Snapshot::get(std::string_view name) const {
  const auto it = entries.find(name);
  return it == entries.end() ? nullptr : &it->second;
}

std::expected<nlohmann::ordered_json, Failure> Snapshot::list(std::string_view name,
                                                              const std::optional<std::string>& cursor,
                                                              std::uint64_t max_entries) const {
  // The namespace must be spelled out here and in the two methods below, since a bare name would
  // find the member itself, which takes different arguments.
  return snapshot::list(entries, name, cursor, max_entries);
}

std::expected<nlohmann::ordered_json, Failure> Snapshot::read(std::string_view name, std::uint64_t offset,
                                                              std::uint64_t max_bytes,
                                                              const std::optional<std::string>& version) const {
  return snapshot::read(entries, name, offset, max_bytes, version);
}

std::expected<nlohmann::ordered_json, Failure> Snapshot::metadata(std::string_view name) const {
  return snapshot::metadata(entries, name);
}

std::expected<ListPage, Failure> list_page(const Entries& entries, std::string_view name,
                                           const std::optional<std::string>& cursor, std::uint64_t max_entries) {
  const auto it = entries.find(name);
  if (it == entries.end()) return std::unexpected(Failure{Failure::Kind::missing_entry});
  const auto* dir = std::get_if<Directory>(&it->second);
  if (dir == nullptr) return std::unexpected(Failure{Failure::Kind::not_a_directory});
  const std::uint64_t count = dir->children.size();
  std::uint64_t start = 0;
  if (cursor) {
    const std::optional<std::uint64_t> at = platform::text::unsigned_decimal(*cursor);
    // A cursor equal to the count is accepted and gives an empty last page; one beyond it would
    // make `start` pass `end` and the subtraction below wrap.
    if (!at || *at > count) return std::unexpected(Failure{Failure::Kind::cursor});
    start = *at;
  }
  // With 5 children, cursor "2" and a limit of 2, the page covers indexes 2 and 3 and the next
  // cursor is 4; the call after that covers index 4 and has no cursor. A limit of 0 gives an empty
  // page whose next cursor equals `start`, unless `start` is already the count.
  const std::uint64_t end = std::min(count, snapshot_saturating_add(start, max_entries));
  ListPage page;
  page.children.reserve(static_cast<std::size_t>(end - start));
  for (std::uint64_t i = start; i < end; ++i) {
    const std::string& child = dir->children[i];
    const auto [type, version] = snapshot_shown(entries, child);
    page.children.push_back(ListedChild{child, type, version});
  }
  if (end < count) page.next_cursor = end;
  return page;
}

std::expected<nlohmann::ordered_json, Failure> list(const Entries& entries, std::string_view name,
                                                    const std::optional<std::string>& cursor,
                                                    std::uint64_t max_entries) {
  auto page = list_page(entries, name, cursor, max_entries);
  if (!page) return std::unexpected(page.error());
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const ListedChild& child : page->children) {
    listed.push_back({{"handle", std::string(child.name)},
                      {"name", std::string(child.name)},
                      {"type", std::string(child.type)},
                      {"version", std::string(child.version)}});
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["entries"] = std::move(listed);
  // Written as decimal text, the form in which `list_page` takes a cursor back, or as null on the
  // last page.
  out["next_cursor"] = page->next_cursor ? nlohmann::ordered_json(std::to_string(*page->next_cursor))
                                         : nlohmann::ordered_json(nullptr);
  out["complete"] = !page->next_cursor;
  return out;
}

std::expected<ReadRange, Failure> read_range(const Entries& entries, std::string_view name, std::uint64_t offset,
                                             std::uint64_t max_bytes, const std::optional<std::string>& version) {
  const auto it = entries.find(name);
  if (it == entries.end()) return std::unexpected(Failure{Failure::Kind::missing_entry});
  const auto* file = std::get_if<File>(&it->second);
  if (file == nullptr) return std::unexpected(Failure{Failure::Kind::not_a_file});
  // Tested before the offset, so a reader holding an old version learns that the file changed
  // rather than that its offset is too large. Without a version, the current bytes are served.
  if (version && *version != file->version) return std::unexpected(Failure{Failure::Kind::stale_version});
  const std::uint64_t length = file->bytes.size();
  // An offset equal to the length passes and gives no bytes with `eof` set; this check also keeps
  // `substr` from throwing and `end - offset` from wrapping.
  if (offset > length) return std::unexpected(Failure{Failure::Kind::offset});
  const std::uint64_t reach = snapshot_saturating_add(offset, max_bytes);
  const std::uint64_t end = std::min(length, reach);
  // `eof` depends on the requested reach, not on a short result. For 10 bytes and offset 4, a
  // limit of 6 reaches 10 and sets it, while a limit of 5 reaches 9 and does not.
  return ReadRange{offset, std::string_view(file->bytes).substr(offset, end - offset), reach >= length, file->version};
}

std::expected<nlohmann::ordered_json, Failure> read(const Entries& entries, std::string_view name, std::uint64_t offset,
                                                    std::uint64_t max_bytes,
                                                    const std::optional<std::string>& version) {
  auto range = read_range(entries, name, offset, max_bytes, version);
  if (!range) return std::unexpected(range.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["offset"] = range->offset;
  out["bytes_base64"] = encode_base64(range->bytes);
  out["eof"] = range->eof;
  out["version"] = std::string(range->version);
  return out;
}

// Size means the number of children for a directory and the number of bytes for a file. A
// directory's version is the constant "dir", so it does not change with the children. A symlink is
// a failure here, although a listing shows it as a type.
std::expected<Description, Failure> describe(const Entries& entries, std::string_view name) {
  const auto it = entries.find(name);
  if (it == entries.end()) return std::unexpected(Failure{Failure::Kind::missing_entry});
  if (const auto* dir = std::get_if<Directory>(&it->second))
    return Description{"directory", static_cast<std::uint64_t>(dir->children.size()), "dir"};
  if (const auto* file = std::get_if<File>(&it->second))
    return Description{"file", static_cast<std::uint64_t>(file->bytes.size()), file->version};
  return std::unexpected(Failure{Failure::Kind::symlink});
}

std::expected<nlohmann::ordered_json, Failure> metadata(const Entries& entries, std::string_view name) {
  auto described = describe(entries, name);
  if (!described) return std::unexpected(described.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = std::string(described->type);
  out["size"] = described->size;
  out["version"] = std::string(described->version);
  return out;
}

std::string encode_base64(std::string_view bytes) { return platform::base64::encode(bytes); }

std::expected<std::string, Failure> decode_base64(std::string_view text) {
  // Empty text fails before the decoder is asked, with the same kind as malformed text.
  if (text.empty()) return std::unexpected(Failure{Failure::Kind::base64});
  auto bytes = platform::base64::decode(text, platform::base64::Rule::groups);
  if (!bytes) return std::unexpected(Failure{Failure::Kind::base64});
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace plugin::snapshot
