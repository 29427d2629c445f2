/*
 * Changes entry files on disk and builds the texts that go into them. The writers first put a text
 * through the same parser that readers use, then hand it to the platform's file layer. Moving a
 * version aside and finding a waiting one both trust the version inside a file, not the one in its
 * name. Taking the folder comes in two steps, the lock and then a sweep of leftovers, and the
 * value handed back keeps the lock's descriptor.
 */
#include "knowledge/write.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "knowledge/knowledge.h"
#include "platform/append.h"
#include "platform/civil_date.h"
#include "platform/files.h"
#include "platform/locked_file.h"
#include "platform/text.h"
#include "xp_ledger/front.h"

namespace knowledge::write {
namespace write_detail {

// The owner may write and everyone may read. Both writers pass this mode, so created and replaced
// entries ask for the same permissions.
constexpr mode_t entry_mode = 0644;

bool is_blank_line(std::string_view line) { return platform::text::trim_white_space(line).empty(); }

std::string write_error_text(const std::filesystem::path& path, const std::error_code& error) {
  // The general text for this code would speak of link levels and not say that the path itself is
  // the trouble, so this case gets its own wording.
  if (error == std::errc::too_many_symbolic_link_levels) {
    return fmt::format("{} is a symbolic link; entry files are never written through one", path.string());
  }
  return platform::files::io_error_text(error);
}

// The empty check matters because `all_of` is true of an empty range; without it "1..3" would pass
// as three numbers.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ascii_alphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ".{file}.md.tmp.{pid}.{n}.{stamp}": the staging name of the atomic and create-new writers.
bool is_staged_entry_name(std::string_view name) {
  // The last marker is taken, so a file whose own name holds ".md.tmp." still splits before its
  // numbers. At least one character must stand between the leading dot and the marker:
  // ".a.md.tmp.1.2.3" has it at index 2 and passes, ".md.tmp.1.2.3" has it at 0 and fails.
  const std::size_t tmp = name.rfind(".md.tmp.");
  if (name.size() < 2 || name[0] != '.' || tmp == std::string_view::npos || tmp < 2) return false;
  std::string_view numbers = name.substr(tmp + 8);
  for (int part = 0; part < 3; ++part) {
    const std::size_t dot = numbers.find('.');
    if ((dot == std::string_view::npos) != (part == 2)) return false;
    if (!all_digits(numbers.substr(0, dot))) return false;
    numbers = part == 2 ? std::string_view() : numbers.substr(dot + 1);
  }
  return true;
}

// ".{id}.harvest-XXXXXX": a harvest's new current version, staged before its rename.
bool is_staged_harvest_name(std::string_view name) {
  constexpr std::string_view marker = ".harvest-";
  // This length check keeps the unsigned subtraction below from wrapping. The least is 1 + 9 + 6 =
  // 16 characters, which leaves an empty id for `valid_id` to judge.
  if (name.size() < 1 + marker.size() + 6 || name[0] != '.') return false;
  // The id is measured from the end, since the marker and the random part have fixed lengths and
  // an id may hold dots itself. ".ab.harvest-x1Y2z3" has 18 characters, so the id is 18 - 1 - 9 -
  // 6 = 2 long: "ab".
  const std::string_view id = name.substr(1, name.size() - 1 - marker.size() - 6);
  if (!name.substr(1 + id.size()).starts_with(marker) || !xp_ledger::entry::valid_id(id)) return false;
  const std::string_view random = name.substr(name.size() - 6);
  return std::all_of(random.begin(), random.end(), ascii_alphanumeric);
}

// Removes the entry writers' leftover temporary files in `folder`: regular files
// only, never what a link points at. A folder that cannot be listed has none.
void remove_leftovers(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  if (error) return;
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (!is_temporary_name(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A leftover that cannot be removed stays; the write it belongs to failed long ago.
    (void)::unlink(it->path().c_str());
  }
}

}  // namespace write_detail

// Works on views of the header lines: it collects them, copies them to `out` with the matched one
// swapped, and joins them between new fences. The views borrow from `parts` and `replacement`, so
// both must live until the join is done.
std::expected<std::string, std::string> replace_key(std::string_view text, std::string_view key,
                                                    std::string_view replacement) {
  auto parts = xp_ledger::front::split(text);
  if (!parts) return std::unexpected(std::move(parts.error()));
  std::vector<std::string_view> lines;
  std::string_view header = parts->header;
  while (!header.empty()) {
    const std::size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    // Only a carriage return before a line feed is part of a line end; one that closes an
    // unterminated last line stays.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  // With the colon in the prefix, "evidence" does not match a line such as "evidence_old: x".
  // Matching starts at column 0, so an indented key of the same name is not taken either.
  const std::string prefix = std::string(key) + ":";
  std::vector<std::string_view> out;
  bool replaced = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (replaced || !lines[i].starts_with(prefix)) {
      out.push_back(lines[i]);
      continue;
    }
    // The loop below also drops the old value's lines. With "evidence:", "  - a", "" and "status:
    // x", the first three give way to the replacement and "status: x" is copied next.
    replaced = true;
    // The join adds one line feed per element, so a replacement that kept its own would leave an
    // empty line behind it. Line feeds inside the replacement stay.
    out.push_back(platform::text::trim_end_white_space(replacement));
    while (i + 1 < lines.size() && (lines[i + 1].starts_with(' ') || write_detail::is_blank_line(lines[i + 1]))) ++i;
  }
  // A missing key is an error and is not appended, so this function can't add a key to an entry.
  if (!replaced) return std::unexpected(fmt::format("the front matter has no `{}`", key));
  std::string result = "---\n";
  for (const std::string_view line : out) {
    result.append(line);
    result.push_back('\n');
  }
  result += "---\n";
  result.append(parts->body);
  return result;
}

// No space follows the colon here because `block` supplies all that comes after it, including the
// space in "evidence: []".
std::expected<std::string, std::string> set_evidence(std::string_view text, const std::vector<std::string>& lines) {
  return replace_key(text, "evidence", "evidence:" + xp_ledger::entry::block(lines, 2));
}

std::filesystem::path version_path(const std::filesystem::path& dir, std::string_view id, std::uint32_t version) {
  return dir / "versions" / fmt::format("{}.v{}.md", id, version);
}

std::string today(const platform::clock::Clock& clock) {
  return platform::civil_date::utc_date(platform::clock::unix_seconds(clock));
}

// Parses the current file before moving it, because the target name needs its version: version 3
// of "ab" goes to versions/ab.v3.md. A file that doesn't parse stays where it is. After success
// the id has no current file until the caller writes one.
std::expected<std::filesystem::path, std::string> archive(const std::filesystem::path& dir, std::string_view id) {
  auto current = entry_path(dir, id);
  if (!current) return std::unexpected(current.error().message());
  auto text = read_text(*current);
  if (!text) return std::unexpected(fmt::format("can't read {}: {}", current->string(), text.error().message()));
  auto entry = xp_ledger::entry::Entry::parse(*text);
  if (!entry) return std::unexpected(fmt::format("{}: {}", current->string(), entry.error().message()));
  const std::filesystem::path target = version_path(dir, id, entry->version);
  // Comes before the rename, which fails when the target's folder is missing.
  if (auto made = platform::files::ensure_dir(target.parent_path(), 0777, platform::files::Links::follow); !made) {
    return std::unexpected(
        fmt::format("can't make {}: {}", target.parent_path().string(), platform::files::io_error_text(made.error())));
  }
  std::error_code error;
  // A rename can't cross file systems, so `versions/` has to be on the same one as the entry. When
  // it fails, the current file is still in place.
  std::filesystem::rename(*current, target, error);
  if (error) {
    return std::unexpected(fmt::format("can't move {}: {}", current->string(), platform::files::io_error_text(error)));
  }
  return target;
}

std::optional<std::pair<std::filesystem::path, xp_ledger::entry::Entry>> pending(const std::filesystem::path& dir,
                                                                                 std::string_view id,
                                                                                 std::uint32_t current) {
  std::error_code error;
  std::filesystem::directory_iterator listing(dir / "versions", error);
  // A missing `versions/` folder simply means that nothing is waiting; other listing failures get
  // the same answer.
  if (error) return std::nullopt;
  const std::string prefix = std::string(id) + ".v";
  std::optional<std::pair<std::filesystem::path, xp_ledger::entry::Entry>> best;
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(error)) {
    // A listing that breaks off midway still gives the best version found so far.
    if (error) break;
    const std::string name = it->path().filename().string();
    if (!platform::text::is_utf8(name) || !name.starts_with(prefix) || !name.ends_with(".md")) continue;
    auto text = read_text(it->path());
    if (!text) continue;
    auto entry = xp_ledger::entry::Entry::parse(*text);
    // The name prefix only narrows the search. For id "a", the file "a.v2.v1.md" of an entry
    // "a.v2" also begins with "a.v", and the id inside it rules it out.
    if (!entry || entry->id != id || entry->version <= current) continue;
    // With `current` at 3 and files of versions 2, 4 and 6, 2 is passed over and 6 replaces 4. On
    // equal versions the file listed later wins, and listing order is unspecified.
    if (!best || entry->version >= best->second.version) best.emplace(it->path(), std::move(*entry));
  }
  return best;
}

std::expected<std::string, std::string> template_text(std::string_view id, xp_ledger::entry::Kind kind,
                                                      std::string_view title, std::string_view author) {
  if (!xp_ledger::entry::valid_id(id)) {
    return std::unexpected(
        fmt::format("the id `{}` must be lowercase letters, digits, dots, and hyphens, starting with a letter", id));
  }
  // Trimmed before the test, so a title of spaces alone counts as empty. The author is taken as
  // given.
  const std::string_view trimmed_title = platform::text::trim_white_space(title);
  if (trimmed_title.empty()) return std::unexpected(std::string("the title is empty"));
  constexpr std::string_view marker = "TODO:";
  xp_ledger::entry::Entry entry;
  entry.id = std::string(id);
  entry.version = 1;
  entry.kind = kind;
  entry.title = std::string(trimmed_title);
  entry.author = std::string(author);
  entry.status = xp_ledger::entry::Status::Candidate;
  entry.summary = fmt::format("{} one or two sentences: what the entry is about and when it applies.", marker);
  entry.applies_when = fmt::format("{} the code or state this entry bears on.", marker);
  entry.provenance.written_from = {"reference"};
  entry.body = fmt::format("## Details\n\n{} the definitions, formulas, and a worked example.\n\n## How to check\n\n"
                           "{} a property that tells the right form from the wrong one, with a runnable snippet.",
                           marker, marker);
  return entry.render();
}

// Runs the readers' own `entry_of` on the text, so writing and reading can't disagree on what is
// valid. The path only serves the message.
std::optional<std::string> refusal(const std::filesystem::path& path, std::string_view text) {
  auto read = entry_of(text);
  if (read) return std::nullopt;
  return fmt::format("the knowledge base would refuse {} ({}), so nothing was written", path.string(),
                     read.error().message());
}

std::expected<void, Error> write_entry(const std::filesystem::path& path, std::string_view text) {
  if (auto refused = refusal(path, text)) return std::unexpected(Error::refused(std::move(*refused)));
  auto written = platform::files::write_atomic(path, text, write_detail::entry_mode);
  if (!written) {
    return std::unexpected(Error::io(write_detail::write_error_text(path, written.error()), written.error()));
  }
  return {};
}

// Decides what `remove_leftovers` deletes, so a looser match here could cost real entry files.
// Both tests cover the whole name, from the leading dot to the last character.
bool is_temporary_name(std::string_view name) {
  return write_detail::is_staged_entry_name(name) || write_detail::is_staged_harvest_name(name);
}

std::expected<platform::Fd, Error> lock_folder(const std::filesystem::path& dir, platform::clock::Duration wait,
                                               const platform::clock::Clock& clock) {
  namespace locked = platform::locked_file;
  const auto failed = [&dir](const std::error_code& error) {
    return std::unexpected(
        Error::io(fmt::format("can't lock {}: {}", dir.string(), platform::files::io_error_text(error)), error));
  };
  auto folder = locked::open_folder(dir);
  if (!folder) return failed(folder.error());
  // The answer has two layers: an error when locking itself failed, and false when `wait` ran out.
  // Only the second becomes `Busy`.
  auto taken = locked::try_lock_within(folder->get(), wait, clock);
  if (!taken) return failed(taken.error());
  if (!*taken) return std::unexpected(Error::busy(fmt::format("{} stayed locked by another writer", dir.string())));
  // The lock lasts as long as this descriptor is open, so it must go to the caller and not close
  // here.
  return std::move(*folder);
}

std::expected<Held, Error> hold(const std::filesystem::path& dir, platform::clock::Duration wait,
                                const platform::clock::Clock& clock) {
  auto locked = lock_folder(dir, wait, clock);
  if (!locked) {
    // Only `Busy` is reworded for kb commands; other errors already name the folder and the cause.
    if (locked.error().kind() != Error::Kind::Busy) return std::unexpected(std::move(locked.error()));
    return std::unexpected(Error::busy(fmt::format(
        "another kb command is changing the entries in {}; nothing was changed. Try again once it has finished",
        dir.string())));
  }
  // Must stay after the lock. Before it, a matching name could be the staged file of a writer
  // still at work, and removing it would make that writer's rename fail.
  write_detail::remove_leftovers(dir);
  write_detail::remove_leftovers(dir / "versions");
  return Held(dir, std::move(*locked));
}

std::expected<void, Error> create_entry(const std::filesystem::path& path, std::string_view text) {
  if (auto refused = refusal(path, text)) return std::unexpected(Error::refused(std::move(*refused)));
  // Whether the file exists is learned from the write itself. A separate look beforehand would
  // leave a gap in which another process could create it.
  auto written = platform::files::write_new(path, text, write_detail::entry_mode);
  if (!written) {
    const std::error_code& error = written.error();
    std::string reason = platform::files::io_error_text(error);
    if (error == std::errc::file_exists) return std::unexpected(Error::exists(std::move(reason), error));
    return std::unexpected(Error::io(std::move(reason), error));
  }
  return {};
}

}  // namespace knowledge::write
