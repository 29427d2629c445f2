// The Cargo packages a diff touches, read from the checkout's manifests.
#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 0
#endif
#ifndef TOML_SHARED_LIB
#define TOML_SHARED_LIB 1
#endif
#include "quorb_delegate/issue.h"

#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace quorb_delegate::issue {

namespace fs = std::filesystem;

namespace {

// What one Cargo.toml says about packages: its own name, and the folders (relative
// to it, lexically normal) its workspace leaves out.
struct CargoManifest {
  bool has_package = false;  // a [package] table, named or not
  bool workspace = false;    // a [workspace] table: a workspace root, where the walk ends
  std::optional<std::string> package;
  std::vector<fs::path> excluded;
};

constexpr std::size_t cargo_manifest_limit = 1'048'576;

std::optional<CargoManifest> cargo_manifest_read(const fs::path& file) {
  auto text = platform::files::read_file(file, cargo_manifest_limit, platform::files::Links::refuse,
                                         platform::files::Wipe::never);
  if (!text) return std::nullopt;
  toml::table table;
  try {
    table = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  CargoManifest out;
  out.has_package = table["package"].is_table();
  out.workspace = table["workspace"].is_table();
  if (auto name = table["package"]["name"].value<std::string>()) out.package = std::move(*name);
  if (const toml::array* excluded = table["workspace"]["exclude"].as_array()) {
    for (const auto& entry : *excluded) {
      if (auto path = entry.value<std::string>()) out.excluded.push_back(fs::path(*path).lexically_normal());
    }
  }
  return out;
}

// `path` is `folder` or lies below it (both relative and lexically normal).
bool cargo_within(const fs::path& path, const fs::path& folder) {
  auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  if (end == folder.end()) return true;
  // "crates/skip/" normalises with an empty last element.
  return std::next(end) == folder.end() && end->empty();
}

class CargoTree {
 public:
  explicit CargoTree(fs::path checkout) : checkout_(std::move(checkout)) {}

  // The package of a file, decided once per folder.
  std::optional<std::string> package_of(const fs::path& file) {
    const std::string folder = file.parent_path().native();
    auto known = by_folder_.find(folder);
    if (known == by_folder_.end()) known = by_folder_.emplace(folder, walk_up(file)).first;
    return known->second;
  }

 private:
  std::optional<std::string> walk_up(const fs::path& file) {
    std::optional<std::string> found;
    fs::path owner;
    for (fs::path folder = file.parent_path();; folder = folder.parent_path()) {
      const CargoManifest* manifest = at(folder);
      if (manifest != nullptr) {
        if (!found && manifest->has_package) {
          // The nearest package manifest decides; one without a name names nothing.
          if (!manifest->package) return std::nullopt;
          found = manifest->package;
          owner = folder;
        }
        if (found) {
          for (const fs::path& excluded : manifest->excluded) {
            if (cargo_within(owner, (folder / excluded).lexically_normal())) return std::nullopt;
          }
          // The nearest workspace root above the package is the only one Cargo reads.
          if (manifest->workspace) break;
        }
      }
      if (folder.empty()) break;
    }
    return found;
  }

  const CargoManifest* at(const fs::path& folder) {
    auto known = manifests_.find(folder.native());
    if (known == manifests_.end()) {
      known = manifests_.emplace(folder.native(), cargo_manifest_read(checkout_ / folder / "Cargo.toml")).first;
    }
    return known->second ? &*known->second : nullptr;
  }

  fs::path checkout_;
  std::unordered_map<std::string, std::optional<CargoManifest>> manifests_;
  std::unordered_map<std::string, std::optional<std::string>> by_folder_;
};

}  // namespace

std::vector<std::string> changed_packages(const fs::path& checkout, std::string_view diff) {
  constexpr std::string_view marker = "+++ b/";
  CargoTree tree(checkout);
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  while (!diff.empty()) {
    const auto end = diff.find('\n');
    std::string_view line = diff.substr(0, end);
    diff = end == std::string_view::npos ? std::string_view() : diff.substr(end + 1);
    if (!line.starts_with(marker)) continue;
    line.remove_prefix(marker.size());
    if (line.ends_with('\r')) line.remove_suffix(1);
    const fs::path file = fs::path(line).lexically_normal();
    if (line.empty() || file.is_absolute() || file.empty() || *file.begin() == "..") continue;
    auto package = tree.package_of(file);
    if (package && seen.insert(*package).second) out.push_back(std::move(*package));
  }
  return out;
}

// ---- running a program ----

std::expected<std::string, std::string> command(const fs::path& folder, std::string_view program,
                                                const std::vector<std::string>& arguments) {
  platform::process::Command child{std::string(program)};
  child.args(arguments)
      .inherit_env()
      .current_dir(folder)
      .standard_input(platform::process::Stdio::Null)
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Pipe);
  auto started = platform::process::spawn(child);
  if (!started) return std::unexpected(fmt::format("cannot run {}: {}", program, started.error().message()));
  std::string out;
  std::string err;
  platform::process::Wait how;
  how.exit = true;
  how.stdout_end = true;
  how.stderr_end = true;
  how.on_stdout = [&out](std::string_view chunk) { out.append(chunk); };
  how.on_stderr = [&err](std::string_view chunk) { err.append(chunk); };
  auto waited = started->wait(how);
  auto status = started->reap();
  if (!waited) return std::unexpected(fmt::format("cannot run {}: {}", program, waited.error().message()));
  if (!status) return std::unexpected(fmt::format("cannot run {}: {}", program, status.error().message()));
  if (!status->success()) {
    const std::string first = arguments.empty() ? std::string() : arguments.front();
    const std::string said = platform::text::utf8_lossy(err);
    return std::unexpected(fmt::format("{} {} failed: {}", program, first, platform::text::trim_white_space(said)));
  }
  return platform::text::utf8_lossy(out);
}

// ---- reading a diff ----

namespace {

// "+S" or "+S,C" from the first word of a hunk header that begins with "+".
void diff_hunk_range(std::string_view header, DiffLine& line) {
  for (std::size_t at = 0; at < header.size();) {
    const std::size_t space = platform::text::white_space_length(header.substr(at));
    if (space > 0) {
      at += space;
      continue;
    }
    std::size_t end = at;
    while (end < header.size() && platform::text::white_space_length(header.substr(end)) == 0) {
      end += std::max<std::size_t>(1, platform::text::utf8_sequence_length(header.substr(end)));
    }
    std::string_view word = header.substr(at, end - at);
    at = end;
    if (!word.starts_with('+')) continue;
    word.remove_prefix(1);
    const auto comma = word.find(',');
    line.start = platform::text::unsigned_decimal(word.substr(0, comma));
    if (comma != std::string_view::npos) line.count = platform::text::unsigned_decimal(word.substr(comma + 1));
    return;
  }
}

}  // namespace

std::optional<DiffLine> DiffWalk::next() {
  if (done_) return std::nullopt;
  const auto end = rest_.find('\n');
  std::string_view text = rest_.substr(0, end);
  if (end == std::string_view::npos) {
    done_ = true;
    if (text.empty()) return std::nullopt;  // nothing after the last line break
    rest_ = {};
  } else {
    if (text.ends_with('\r')) text.remove_suffix(1);
    rest_.remove_prefix(end + 1);
    if (rest_.empty()) done_ = true;
  }
  DiffLine line;
  line.text = text;
  if (text.size() >= 6 && text.starts_with("+++ b/")) {
    line.kind = DiffLine::Kind::file;
    line.text = text.substr(6);
    file_ = line.text;
  } else if (text.starts_with("@@ ")) {
    line.kind = DiffLine::Kind::hunk;
    diff_hunk_range(text, line);
  } else if (text.starts_with('+')) {
    line.kind = DiffLine::Kind::added;
    line.text = text.substr(1);
  }
  return line;
}

FileKind file_kind(std::string_view path) {
  if (path.size() < 3) return FileKind::none;
  if (path.ends_with(".md")) return FileKind::markdown;
  if (path.ends_with(".rs")) return FileKind::rust;
  return FileKind::none;
}

bool is_identifier_char(char32_t code_point) {
  return code_point == U'_' || platform::unicode::is_alphanumeric(code_point);
}

// ---- text readers ----

namespace {

struct DecodedChar {
  char32_t code;
  std::size_t at;  // byte offset
  std::size_t size;
};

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
    std::size_t kept = end;
    while (kept > d && chars[kept - 1].code == U'.') --kept;
    // The run is ASCII, so its characters are its bytes.
    const std::string_view run = text.substr(chars[d].at, kept - d);
    if (dollar) {
      out.push_back(fmt::format("${}", run));
    } else if (run.find('.') != std::string_view::npos) {
      out.emplace_back(run);
    }
    i = std::max(end, i + 1);
  }
}

bool issue_is_dir_prefix(const fs::path& folder, const fs::path& path) {
  auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  (void)rest;
  return end == folder.end();
}

// Enough for any Markdown file a link names; a bigger one is not searched.
constexpr std::size_t issue_markdown_limit = 64u << 20;
// Enough for any Rust source; a bigger one counts as unreadable.
constexpr std::size_t issue_source_limit = 64u << 20;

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

std::string strip_code(std::string_view line) {
  std::string prose;
  std::size_t piece = 0;
  for (std::size_t from = 0;; ++piece) {
    const auto tick = line.find('`', from);
    if (piece % 2 == 0) {
      prose.append(line.substr(from, tick == std::string_view::npos ? std::string_view::npos : tick - from));
      prose.push_back(' ');
    }
    if (tick == std::string_view::npos) break;
    from = tick + 1;
  }
  std::string out;
  for (std::string_view word : platform::text::split_words(prose)) {
    if (word.find("://") != std::string_view::npos || word.find("](") != std::string_view::npos) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::vector<std::string> string_literals(std::string_view line) {
  std::vector<std::string> out;
  std::optional<std::string> open;
  bool escaped = false;
  for (const char c : line) {
    if (!open) {
      if (c == '"') open.emplace();
    } else if (escaped) {
      open->push_back(c);
      escaped = false;
    } else if (c == '"') {
      out.push_back(std::move(*open));
      open.reset();
    } else if (c == '\\') {
      escaped = true;
    } else {
      open->push_back(c);
    }
  }
  return out;
}

std::string slug(std::string_view heading) {
  std::string out;
  out.reserve(heading.size());
  for (std::size_t at = 0; at < heading.size();) {
    const auto [code, size] = platform::text::decode(heading.substr(at));
    if (code == U' ') {
      out.push_back('-');
    } else if (code == U'-' || is_identifier_char(code)) {
      out.append(heading.substr(at, size));
    }
    at += size;
  }
  return out;
}

std::optional<std::string> defined_name(std::string_view line) {
  if (platform::text::trim_white_space(line).starts_with("//")) return std::nullopt;
  // Words: runs of identifier characters.
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  for (std::size_t at = 0; at <= line.size();) {
    bool inside = false;
    std::size_t size = 1;
    if (at < line.size()) {
      const auto decoded = platform::text::decode(line.substr(at));
      inside = is_identifier_char(decoded.first);
      size = decoded.second;
    }
    if (inside && word_start == std::string_view::npos) word_start = at;
    if (!inside && word_start != std::string_view::npos) {
      words.push_back(line.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    }
    at += size;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "fn" && words[i] != "const" && words[i] != "static") continue;
    std::size_t name = i + 1;
    if (name < words.size() && words[name] == "fn") ++name;
    if (name >= words.size()) return std::nullopt;
    return std::string(words[name]);
  }
  return std::nullopt;
}

namespace {

// "(2", "[10" or "3" before a lone "+": a literal offset.
bool issue_literal_offset_word(std::string_view word) {
  const auto digit = word.find_first_of("0123456789");
  if (digit == std::string_view::npos) return false;
  const std::string_view run = word.substr(digit);
  if (run.find_first_not_of("0123456789") != std::string_view::npos || run == "0") return false;
  const char32_t first = platform::text::decode(word).first;
  return first != U'_' && !platform::unicode::is_alphabetic(first);
}

// ".skip(N)" or ".nth(N)" with N digits other than "0", anywhere on the line.
bool issue_call_offset(std::string_view line, std::string_view call) {
  for (auto at = line.find(call); at != std::string_view::npos; at = line.find(call, at + 1)) {
    const std::string_view after = line.substr(at + call.size());
    const auto digits = after.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) continue;
    if (after[digits] == ')' && after.substr(0, digits) != "0") return true;
  }
  return false;
}

}  // namespace

bool fixed_offset(std::string_view excerpt) {
  for (std::string_view line : platform::text::split_lines(excerpt)) {
    if (line.size() >= 6 && platform::text::prefix_within(line, 6).size() == 6) line.remove_prefix(6);
    const std::vector<std::string_view> words = platform::text::split_words(line);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i + 1] == "+" && issue_literal_offset_word(words[i])) return true;
    }
    if (issue_call_offset(line, ".skip(") || issue_call_offset(line, ".nth(")) return true;
  }
  return false;
}

// ---- the checks ----

std::vector<std::string> unsourced_figures(const fs::path& worktree, std::string_view diff) {
  std::vector<std::string> problems;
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
      for (const std::string& literal : string_literals(line->text)) issue_figures_in(literal, figures);
    } else {
      continue;
    }
    for (std::string& figure : figures) {
      if (!seen.insert(figure).second) continue;
      const std::string pattern(figure.substr(std::min(figure.find_first_not_of('$'), figure.size())));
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
      from = close + 1;
      const std::string_view target = text.substr(open + 2, close - open - 2);
      if (target.empty() || target.find("://") != std::string_view::npos || target.starts_with("mailto:")) continue;
      const auto hash = target.find('#');
      const std::string_view path_part = target.substr(0, hash);
      const std::string_view anchor = hash == std::string_view::npos ? std::string_view() : target.substr(hash + 1);
      const fs::path markdown = worktree / fs::path(walk.file());
      const fs::path meant = path_part.empty() ? markdown : markdown.parent_path() / fs::path(path_part);
      std::error_code error;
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
      if (!content || !platform::text::is_utf8(*content)) continue;
      if (!issue_has_heading(*content, anchor)) {
        problems.push_back(
            fmt::format("{}: the link `{}` names a heading the file doesn't have", walk.file(), target));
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
      hunks.push_back({walk.file(), line->start.value_or(0), count == 0 ? 1 : count});
      in_body = true;
    } else if (line->kind == DiffLine::Kind::file) {
      in_body = false;
    } else if (in_body) {
      ++hunks.back().body;
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const Hunk& hunk : hunks) {
    const std::uint64_t count = std::max<std::uint64_t>(1, std::min(hunk.count, hunk.body));
    for (std::uint64_t k = 0; k < count && hunk.start + k >= hunk.start; ++k) out.emplace_back(hunk.file, hunk.start + k);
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
    return known->second.text ? &known->second.lines : nullptr;
  }

 private:
  struct Entry {
    std::unique_ptr<std::string> text;
    std::vector<std::string_view> lines;
  };
  fs::path worktree_;
  std::unordered_map<std::string, Entry> files_;
};

// The nearest name defined at or above line `start` (1-based).
std::optional<std::string> issue_definition_above(const std::vector<std::string_view>& lines, std::uint64_t start) {
  for (std::uint64_t at = std::min<std::uint64_t>(start, lines.size()); at >= 1; --at) {
    if (auto name = defined_name(lines[at - 1])) return name;
  }
  return std::nullopt;
}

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
      case DiffLine::Kind::file:
        current.reset();
        break;
      case DiffLine::Kind::hunk:
        current.reset();
        if (file_kind(walk.file()) == FileKind::rust && line->start) {
          if (const auto* lines = sources.lines(walk.file())) current = issue_definition_above(*lines, *line->start);
        }
        break;
      case DiffLine::Kind::added:
        if (current && issue_new_list_item(line->text) && std::find(out.begin(), out.end(), *current) == out.end()) {
          out.push_back(*current);
        }
        break;
      case DiffLine::Kind::other:
        break;
    }
  }
  return out;
}

}  // namespace quorb_delegate::issue
