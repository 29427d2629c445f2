/*
 * Turns snapshots into digest text, change lists and JSON, with no file access of its own except
 * through the observe calls. A walk fills the entries and faults, which `digest` then serialises
 * in map order and hashes. `compare` matches two entry maps by path first, then by identity to
 * find renames, and sorts what it found by `sort_key`. The entry order from `ComponentLess`
 * therefore feeds the digest, while change lists use plain byte order instead.
 */
#include "quorb_boundary/snapshot.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/hex.h"
#include "platform/text.h"
#include "quorb_boundary/snapshot/observe.h"

namespace quorb_boundary::snapshot {

namespace {

// The slash ranks below every other byte, NUL included (which ranks 1), so a folder's contents
// sort directly after it. The cast keeps bytes above 0x7F from ranking as negative numbers.
int component_rank(char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; }

void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// These bytes feed the snapshot digest, so a changed label, width or order here changes the digest
// text of every tree. A missing mode is written as 0 and so hashes like a mode of 0.
void append_entry_bytes(std::string& out, const Entry& entry) {
  switch (entry.kind) {
    case Entry::Kind::Directory: out += "directory"; break;
    case Entry::Kind::File:
      out += "file";
      append_le(out, entry.size, 8);
      out.append(reinterpret_cast<const char*>(entry.digest.data()), entry.digest.size());
      break;
    case Entry::Kind::Symlink:
      out += "symlink";
      out += entry.target;
      break;
    case Entry::Kind::Other: out += entry.other_kind; break;
  }
  append_le(out, entry.mode.value_or(0), 4);
}

}  // namespace

// With "/" ranked 0 and "-" ranked 46, "a/b" comes before "a-b". When one path is a prefix of the
// other the shorter goes first, which puts "a" before "a/b".
bool ComponentLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const int left = component_rank(a[i]);
    const int right = component_rank(b[i]);
    if (left != right) return left < right;
  }
  return a.size() < b.size();
}

std::string_view Entry::kind_name() const {
  switch (kind) {
    case Kind::Directory: return "directory";
    case Kind::File: return "file";
    case Kind::Symlink: return "symlink";
    case Kind::Other: break;
  }
  // The view points into this entry's own string, so it must not outlive the entry.
  return other_kind;
}

bool Entry::same(const Entry& a, const Entry& b) {
  if (a.identity != b.identity || a.kind != b.kind || a.mode != b.mode) return false;
  switch (a.kind) {
    case Kind::Directory: return true;
    // The time counts here, so a file rewritten with the same bytes at a later moment is not the
    // same, although the snapshot digest would not tell the two apart.
    case Kind::File: return a.size == b.size && a.digest == b.digest && a.modified == b.modified;
    case Kind::Symlink: return a.target == b.target;
    case Kind::Other: break;
  }
  return a.other_kind == b.other_kind;
}

Fault Fault::root(std::filesystem::path path, std::string message) {
  return {Kind::Root, std::move(path), std::move(message), 0};
}
Fault Fault::read(std::filesystem::path path, std::string message) {
  return {Kind::Read, std::move(path), std::move(message), 0};
}
Fault Fault::entries(std::uint64_t limit) { return {Kind::Entries, {}, {}, limit}; }
Fault Fault::bytes(std::uint64_t limit) { return {Kind::Bytes, {}, {}, limit}; }

// `digest` hashes this text for each fault, so rewording a message changes the digest of an
// incomplete snapshot.
std::string Fault::display() const {
  switch (kind) {
    case Kind::Root: return fmt::format("can't read the snapshot root {}: {}", path.string(), message);
    case Kind::Read: return fmt::format("can't read {}: {}", path.string(), message);
    case Kind::Entries: return fmt::format("the snapshot stopped at its limit of {} files and directories", limit);
    case Kind::Bytes: break;
  }
  return fmt::format("the snapshot stopped at its limit of {} bytes of file content to hash", limit);
}

// The view refers to this change's own strings and holds only while the change stays in place. A
// rename sorts by its old path, not its new one.
std::pair<std::string_view, int> Change::sort_key() const {
  switch (kind) {
    case Kind::Created: return {path, 0};
    case Kind::Removed: return {path, 1};
    case Kind::Modified: return {path, 2};
    case Kind::Retyped: return {path, 3};
    case Kind::Renamed: break;
  }
  return {from, 4};
}

std::expected<nlohmann::ordered_json, std::string> Change::to_json() const {
  constexpr std::string_view invalid = "path contains invalid UTF-8 characters";
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto text = [&](const std::string& value) { return platform::text::is_utf8(value); };
  switch (kind) {
    case Kind::Created: out["change"] = "created"; break;
    case Kind::Removed: out["change"] = "removed"; break;
    case Kind::Modified: out["change"] = "modified"; break;
    case Kind::Retyped: out["change"] = "retyped"; break;
    case Kind::Renamed:
      if (!text(from) || !text(to)) return std::unexpected(std::string(invalid));
      out["change"] = "renamed";
      out["from"] = from;
      out["to"] = to;
      out["altered"] = altered;
      return out;
  }
  // JSON strings must be UTF-8 while paths are raw file-system bytes, so the check comes before
  // the value is stored.
  if (!text(path)) return std::unexpected(std::string(invalid));
  out["path"] = path;
  return out;
}

std::expected<nlohmann::ordered_json, std::string> to_json(const std::vector<Change>& changes) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Change& change : changes) {
    auto one = change.to_json();
    // One path that is not UTF-8 fails the whole list; no partial array is returned.
    if (!one) return std::unexpected(one.error());
    list.push_back(std::move(*one));
  }
  return list;
}

Snapshot Snapshot::observe(const std::filesystem::path& root) { return observe::walk(root, entry_limit, byte_limit); }

std::size_t Snapshot::recall_digests(const std::filesystem::path& store) { return observe::recall(store); }

std::expected<void, std::string> Snapshot::remember_digests(const std::filesystem::path& store) {
  return observe::remember(store);
}

std::string Snapshot::digest() const {
  platform::Sha256 hash;
  std::string piece;
  // The map order makes the result independent of the order in which entries were found. NUL
  // cannot occur in a path, so it marks where the path ends.
  for (const auto& [path, entry] : entries) {
    piece.clear();
    piece += path;
    piece.push_back('\0');
    append_entry_bytes(piece, entry);
    piece.push_back('\xFF');
    hash.update(piece);
  }
  // Faults are hashed in list order, which is why the walk sorts the failures its threads report.
  for (const Fault& fault : faults) {
    piece = fault.display();
    piece.push_back('\xFF');
    hash.update(piece);
  }
  const platform::Digest32 sum = hash.finish();
  return platform::hex::encode_lower(sum);
}

bool Snapshot::matches_file(std::string_view path, std::string_view bytes) const {
  auto found = entries.find(path);
  if (found == entries.end() || found->second.kind != Entry::Kind::File) return false;
  // The cheap size comparison runs first, so bytes of another length are never hashed.
  return found->second.size == bytes.size() && found->second.digest == platform::sha256(bytes);
}

bool Snapshot::matches_link(std::string_view path, std::string_view bytes) const {
  auto found = entries.find(path);
  return found != entries.end() && found->second.kind == Entry::Kind::Symlink && found->second.target == bytes;
}

Verdict compare(const Snapshot& before, const Snapshot& after) {
  if (before.root != after.root) {
    return {Verdict::Kind::Incomparable, {}, "the two snapshots are of different directories"};
  }
  // An entry missing because of a fault would look like a removal or a creation, so one fault on
  // either side rules out a comparison. Only the first fault is quoted.
  for (const auto& [side, snapshot] : {std::pair<const char*, const Snapshot*>{"before", &before}, {"after", &after}}) {
    if (!snapshot->faults.empty()) {
      return {Verdict::Kind::Incomparable,
              {},
              fmt::format("the {} snapshot is incomplete: {}", side, snapshot->faults.front().display())};
    }
  }
  // New paths wait as candidates until the renames have claimed theirs. The pointers refer to keys
  // of `after.entries`, which stay put because that map isn't modified.
  std::vector<Change> changes;
  std::vector<const std::string*> candidates;
  for (const auto& [path, entry] : after.entries) {
    if (!before.entries.contains(path)) candidates.push_back(&path);
  }
  for (const auto& [path, entry] : before.entries) {
    auto now = after.entries.find(path);
    if (now == after.entries.end()) continue;
    // Comparing names rather than `kind` makes a fifo that became a socket retyped, although both
    // are `Other`.
    if (entry.kind_name() != now->second.kind_name()) {
      changes.push_back(Change::retyped(path));
    } else if (!Entry::same(entry, now->second)) {
      changes.push_back(Change::modified(path));
    }
  }
  // A vanished path takes the first candidate with its device and inode, whatever its content;
  // edits along the way only set `altered`. Renaming folder d holding d/x to e gives two renames,
  // d to e and d/x to e/x.
  for (const auto& [path, entry] : before.entries) {
    if (after.entries.contains(path)) continue;
    bool matched = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Entry& candidate = after.entries.find(*candidates[i])->second;
      const bool match = entry.identity && candidate.identity
                             ? *entry.identity == *candidate.identity
                             : entry.kind_name() == candidate.kind_name() && Entry::same(entry, candidate);
      if (!match) continue;
      changes.push_back(Change::renamed(path, *candidates[i], !Entry::same(entry, candidate)));
      // The last candidate fills the gap, so a new path serves at most one rename. This disturbs
      // the candidates' order, which the final sort makes harmless.
      candidates[i] = candidates.back();
      candidates.pop_back();
      matched = true;
      break;
    }
    if (!matched) changes.push_back(Change::removed(path));
  }
  for (const std::string* path : candidates) changes.push_back(Change::created(*path));
  if (changes.empty()) return {};
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.sort_key() < b.sort_key(); });
  return {Verdict::Kind::Changed, std::move(changes), {}};
}

}  // namespace quorb_boundary::snapshot
