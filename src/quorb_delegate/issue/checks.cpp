// The mechanical checks of a diff: figures without a source, links that lead
// nowhere, the lines it edits and the lists it grows.
#include "quorb_delegate/issue.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace quorb_delegate::issue {

namespace fs = std::filesystem;

namespace {

// One decoded character with its place in the source text, so that a run found by character index
// can be cut out of the original bytes.
struct DecodedChar {
  char32_t code;
  std::size_t at;  // byte offset
  std::size_t size;
};

// Steps by the size each decode reports, so the offsets add up to the whole text. The reserve is
// an upper bound, since a character takes at least one byte.
std::vector<DecodedChar> issue_decode_chars(std::string_view text) {
  std::vector<DecodedChar> out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [code, size] = platform::text::decode(text.substr(at));
    out.push_back({code, at, size});
    at += size;
  }
  return out;
}

bool issue_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Figures in one text: "$" amounts, and numbers with a decimal point.
void issue_figures_in(std::string_view text, std::vector<std::string>& out) {
  const std::vector<DecodedChar> chars = issue_decode_chars(text);
  const std::size_t n = chars.size();
  // A figure starts at a digit, or at a dollar sign with a digit right after it, and not straight
  // after a letter or digit. In "v2.0" the 2 is therefore passed over, and the 0 that follows the
  // point makes a run without a point, which is dropped.
  for (std::size_t i = 0; i < n;) {
    const bool dollar = chars[i].code == U'$';
    const std::size_t d = dollar ? i + 1 : i;
    const bool starts = d < n && issue_ascii_digit(chars[d].code) &&
                        (i == 0 || !platform::unicode::is_alphanumeric(chars[i - 1].code));
    if (!starts) {
      ++i;
      continue;
    }
    std::size_t end = d;
    while (end < n && (issue_ascii_digit(chars[end].code) || chars[end].code == U'.')) ++end;
    // Points at the end of the run belong to the sentence, not the number: "$1.50." gives the run
    // "1.50." and is kept as "$1.50".
    std::size_t kept = end;
    while (kept > d && chars[kept - 1].code == U'.') --kept;
    // The run is ASCII, so its characters are its bytes.
    const std::string_view run = text.substr(chars[d].at, kept - d);
    if (dollar) {
      out.push_back(fmt::format("${}", run));
    } else if (run.find('.') != std::string_view::npos) {
      out.emplace_back(run);
    }
    // Scanning resumes after the whole run, so the digits behind the point are not taken for a
    // second figure.
    i = std::max(end, i + 1);
  }
}

// Compares whole path components rather than characters, so /work/app is a prefix of
// /work/app/docs but not of /work/apple.
bool issue_is_dir_prefix(const fs::path& folder, const fs::path& path) {
  auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  (void)rest;
  return end == folder.end();
}

// Enough for any Markdown file a link names; a bigger one is not searched.
constexpr std::size_t issue_markdown_limit = 64u << 20;
// Enough for any Rust source; a bigger one counts as unreadable.
constexpr std::size_t issue_source_limit = 64u << 20;

// Each line that begins with a number sign is reduced to its title, lowered and put through slug,
// then compared with the anchor as written in the link. A line of nothing but number signs becomes
// an empty title.
bool issue_has_heading(std::string_view text, std::string_view anchor) {
  for (std::string_view line : platform::text::split_lines(text)) {
    if (!line.starts_with('#')) continue;
    line.remove_prefix(line.find_first_not_of('#') == std::string_view::npos ? line.size()
                                                                             : line.find_first_not_of('#'));
    if (slug(platform::unicode::to_lower(platform::text::trim_white_space(line))) == anchor) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> unsourced_figures(const fs::path& worktree, std::string_view diff) {
  std::vector<std::string> problems;
  // Holds each figure met so far in the whole diff, so a repeated one is searched and reported
  // once, under the first file that adds it.
  std::unordered_set<std::string> seen;
  DiffWalk walk(diff);
  std::vector<std::string> figures;
  while (auto line = walk.next()) {
    if (line->kind != DiffLine::Kind::added) continue;
    // Every figure holds an ASCII digit.
    if (line->text.find_first_of("0123456789") == std::string_view::npos) continue;
    const FileKind kind = file_kind(walk.file());
    figures.clear();
    if (kind == FileKind::markdown) {
      issue_figures_in(strip_code(line->text), figures);
    } else if (kind == FileKind::rust) {
      // In Rust sources just the string literals count; numbers in the code itself are not claims
      // that need a source.
      for (const std::string& literal : string_literals(line->text)) issue_figures_in(literal, figures);
    } else {
      continue;
    }
    for (std::string& figure : figures) {
      if (!seen.insert(figure).second) continue;
      // The dollar sign is left out of the search, so "$1.50" is sourced by a file that says
      // "1.50". The min keeps the substr in range if nothing but dollar signs were there.
      const std::string pattern(figure.substr(std::min(figure.find_first_not_of('$'), figure.size())));
      // The search runs over HEAD, not the working files, so a figure that stands just in
      // uncommitted edits does not vouch for itself. With -F the point matches literally, and -e
      // keeps the pattern from being read as an option.
      if (command(worktree, "git", {"grep", "-q", "-F", "-e", pattern, "HEAD", "--", "."})) continue;
      problems.push_back(fmt::format(
          "{}: the figure \"{}\" appears nowhere else in the repository; cite the file it comes from and quote it exactly, or remove it",
          walk.file(), figure));
    }
  }
  return problems;
}

std::vector<std::string> broken_links(const fs::path& worktree, std::string_view diff) {
  std::vector<std::string> problems;
  DiffWalk walk(diff);
  while (auto line = walk.next()) {
    if (line->kind != DiffLine::Kind::added || file_kind(walk.file()) != FileKind::markdown) continue;
    const std::string_view text = line->text;
    for (std::size_t from = 0;;) {
      const auto open = text.find("](", from);
      if (open == std::string_view::npos) break;
      const auto close = text.find(')', open + 2);
      if (close == std::string_view::npos) break;
      // Moved on before any of the checks below, because each of them may continue the loop and
      // would otherwise find the same link again.
      from = close + 1;
      const std::string_view target = text.substr(open + 2, close - open - 2);
      // Web and mail targets are not files of the repository, so they are left unchecked.
      if (target.empty() || target.find("://") != std::string_view::npos || target.starts_with("mailto:")) continue;
      const auto hash = target.find('#');
      // For "guide.md#setup" the path is "guide.md" and the anchor "setup"; without a number sign
      // the whole target is the path. A bare "#setup" has an empty path and means the Markdown
      // file itself.
      const std::string_view path_part = target.substr(0, hash);
      const std::string_view anchor = hash == std::string_view::npos ? std::string_view() : target.substr(hash + 1);
      const fs::path markdown = worktree / fs::path(walk.file());
      const fs::path meant = path_part.empty() ? markdown : markdown.parent_path() / fs::path(path_part);
      std::error_code error;
      // Resolves symbolic links and ".." and fails when the target does not exist, so the test
      // against the root below sees the real place and not the spelling of the link.
      const fs::path resolved = fs::canonical(meant, error);
      if (error) {
        problems.push_back(fmt::format("{}: the link `{}` points at a file that doesn't exist", walk.file(), target));
        continue;
      }
      fs::path root = fs::canonical(worktree, error);
      if (error) root.clear();
      if (!issue_is_dir_prefix(root, resolved)) {
        problems.push_back(fmt::format("{}: the link `{}` points outside the repository", walk.file(), target));
        continue;
      }
      if (anchor.empty()) continue;
      auto content = platform::files::read_file(resolved, issue_markdown_limit, platform::files::Links::follow,
                                                platform::files::Wipe::never);
      // A target that cannot be read as text, such as an image or a file over the limit, gives no
      // verdict on its headings.
      if (!content || !platform::text::is_utf8(*content)) continue;
      if (!issue_has_heading(*content, anchor)) {
        problems.push_back(fmt::format("{}: the link `{}` names a heading the file doesn't have", walk.file(), target));
      }
    }
  }
  return problems;
}

std::vector<std::pair<std::string, std::uint64_t>> edited_lines(std::string_view diff) {
  // First the hunks with the number of lines in each one's body (up to the next
  // header): a genuine hunk's new side never spans more, so a forged count is cut
  // to it and the pairs stay within the diff's own size.
  struct Hunk {
    std::string_view file;
    std::uint64_t start;
    std::uint64_t count;
    std::uint64_t body = 0;
  };
  std::vector<Hunk> hunks;
  bool in_body = false;
  DiffWalk walk(diff);
  while (auto line = walk.next()) {
    if (line->kind == DiffLine::Kind::hunk) {
      const std::uint64_t count = line->count.value_or(1);
      // A hunk that only deletes has a new side of zero lines; it is counted as one so that the
      // place of the deletion is still named.
      hunks.push_back({walk.file(), line->start.value_or(0), count == 0 ? 1 : count});
      in_body = true;
    } else if (line->kind == DiffLine::Kind::file) {
      // Header lines between a file line and its first hunk are not body. This also means that
      // hunks has an element whenever in_body is true.
      in_body = false;
    } else if (in_body) {
      ++hunks.back().body;
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const Hunk& hunk : hunks) {
    const std::uint64_t count = std::max<std::uint64_t>(1, std::min(hunk.count, hunk.body));
    // The second condition ends the loop when start + k wraps past the largest number, which a
    // forged start could bring about.
    for (std::uint64_t k = 0; k < count && hunk.start + k >= hunk.start; ++k)
      out.emplace_back(hunk.file, hunk.start + k);
  }
  return out;
}

namespace {

// A worktree's source files split into lines, each read at most once.
class IssueSourceCache {
 public:
  explicit IssueSourceCache(const fs::path& worktree) : worktree_(worktree) {}

  // The file's lines, or none when it cannot be read as text.
  const std::vector<std::string_view>* lines(std::string_view file) {
    // A file that could not be read is stored too, as an entry without text, so it is not tried
    // again for each hunk.
    auto known = files_.find(std::string(file));
    if (known == files_.end()) {
      Entry entry;
      auto text = platform::files::read_file(worktree_ / fs::path(file), issue_source_limit,
                                             platform::files::Links::follow, platform::files::Wipe::never);
      if (text && platform::text::is_utf8(*text)) {
        entry.text = std::make_unique<std::string>(std::move(*text));
        entry.lines = platform::text::split_lines(*entry.text);
      }
      known = files_.emplace(std::string(file), std::move(entry)).first;
    }
    // The pointer stays good for the life of the cache, since an unordered_map does not move its
    // elements when it grows.
    return known->second.text ? &known->second.lines : nullptr;
  }

 private:
  struct Entry {
    // The text sits on the heap because the lines are views into it: moving a short std::string
    // would move its characters and leave the views dangling.
    std::unique_ptr<std::string> text;
    std::vector<std::string_view> lines;
  };
  fs::path worktree_;
  std::unordered_map<std::string, Entry> files_;
};

// The nearest name defined at or above line `start` (1-based).
std::optional<std::string> issue_definition_above(const std::vector<std::string_view>& lines, std::uint64_t start) {
  // A start past the end is clamped to the last line. A start of 0 or an empty file never enters
  // the loop, which also keeps the unsigned counter from passing below 1.
  for (std::uint64_t at = std::min<std::uint64_t>(start, lines.size()); at >= 1; --at) {
    if (auto name = defined_name(lines[at - 1])) return name;
  }
  return std::nullopt;
}

// An item is a line that ends in a comma and either opens with a string literal or builds a
// string, such as name.to_string(), in it.
bool issue_new_list_item(std::string_view text) {
  if (!platform::text::trim_end_white_space(text).ends_with(',')) return false;
  if (platform::text::trim_white_space(text).starts_with('"')) return true;
  return text.find(".to_owned()") != std::string_view::npos || text.find(".to_string()") != std::string_view::npos ||
         text.find("format!(") != std::string_view::npos;
}

}  // namespace

std::vector<std::string> grown_lists(const fs::path& worktree, std::string_view diff) {
  std::vector<std::string> out;
  IssueSourceCache sources(worktree);
  std::optional<std::string> current;
  DiffWalk walk(diff);
  while (auto line = walk.next()) {
    switch (line->kind) {
      case DiffLine::Kind::file: current.reset(); break;
      case DiffLine::Kind::hunk:
        // Cleared before the lookup, so a hunk with no definition above it does not inherit the
        // name from the hunk before.
        current.reset();
        if (file_kind(walk.file()) == FileKind::rust && line->start) {
          // The name is looked up once per hunk, at its start, in the file as it stands in the
          // worktree; the worktree must therefore hold the change the diff describes.
          if (const auto* lines = sources.lines(walk.file())) current = issue_definition_above(*lines, *line->start);
        }
        break;
      case DiffLine::Kind::added:
        // Each name is reported once, in the order of its first new item, however many items were
        // added.
        if (current && issue_new_list_item(line->text) && std::find(out.begin(), out.end(), *current) == out.end()) {
          out.push_back(*current);
        }
        break;
      case DiffLine::Kind::other: break;
    }
  }
  return out;
}

}  // namespace quorb_delegate::issue
