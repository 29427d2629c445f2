// The fence's reading of shell scripts: assignments, expansion, segments, folder
// changes, redirections, programs started in the shared checkout and interpreter
// runs that name shared files.
#include <array>
#include <map>

#include <fmt/format.h>

#include "platform/text.h"
#include "platform/unicode.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/fence_words.h"
#include "quorb_sdk/floors.h"

namespace quorb_sdk::checkout_guard {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> segment_keywords = {"!",    "do",   "if",    "then",
                                                              "else", "elif", "while", "until"};
constexpr std::array<std::string_view, 5> folder_change_words = {"cd", "sl", "chdir", "pushd", "set-location"};
constexpr std::array<std::string_view, 7> program_skipped_words = {"&",    "env",   "sudo",   "time",
                                                                   "exec", "nohup", "command"};
constexpr std::array<std::string_view, 9> find_writing_actions = {"-delete", "-exec",   "-execdir", "-ok",     "-okdir",
                                                                  "-fls",    "-fprint", "-fprint0", "-fprintf"};
constexpr std::array<std::string_view, 86> reading_programs = {
    "[", "cd", "ls", "wc", "rg", "fd", "du", "df", "tr", "jq", "od", "nl", "gh", "gc", "gi", "gl", "git", "cat",
    "bat", "cmp", "pwd", "cut", "xxd", "sed", "awk", "md5", "dir", "gci", "sls", "find", "popd", "head", "tail",
    "grep", "file", "stat", "tree", "less", "more", "diff", "echo", "true", "test", "type", "sort", "uniq", "date",
    "exit", "cargo", "pushd", "egrep", "fgrep", "false", "which", "sleep", "where", "chdir", "printf", "column",
    "shasum", "md5sum", "dirname", "findstr", "basename", "realpath", "readlink", "get-item", "out-host", "sha256sum",
    "test-path", "write-host", "out-string", "get-content", "sort-object", "format-list", "resolve-path",
    "get-location", "write-output", "get-filehash", "set-location", "where-object", "format-table", "get-childitem",
    "select-string", "select-object", "measure-object"};
constexpr std::array<std::string_view, 20> interpreter_programs = {
    "sh",   "php",  "zsh",  "bun",  "lua",  "cmd",    "node",    "perl",    "ruby",      "bash",
    "dash", "fish", "deno", "eval", "pwsh", "nodejs", "cscript", "wscript", "osascript", "powershell"};

template <std::size_t N>
bool shell_name_in(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::string_view name : names) {
    if (name == word) return true;
  }
  return false;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Variables assigned in the script: a known value, or none when undetermined.
using VariableTable = std::map<std::string, std::optional<std::string>, std::less<>>;

bool assignment_start(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char before = text[at - 1];
  return before == '\t' || before == '\n' || before == ' ' || before == '&' || before == '(' || before == ';' ||
         before == '{' || before == '|';
}

VariableTable script_assignments(std::string_view text) {
  VariableTable table;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    if (assignment_start(text, i)) {
      while (end < text.size() && name_char(text[end])) ++end;
    }
    const bool named = end > i && !(text[i] >= '0' && text[i] <= '9') && end < text.size() && text[end] == '=';
    if (!named) {
      ++i;
      continue;
    }
    std::string value;
    bool undetermined = false;
    char quote = 0;
    std::size_t k = end + 1;
    for (; k < text.size(); ++k) {
      const char c = text[k];
      if (quote != 0) {
        if (c == quote) {
          quote = 0;
        } else {
          value += c;
        }
        continue;
      }
      if (c == '\t' || c == '\n' || c == ' ' || c == '&' || c == ')' || c == ';' || c == '|') break;
      if (c == '\'' || c == '"') {
        quote = c;
      } else {
        if (c == '(') undetermined = true;
        value += c;
      }
    }
    std::optional<std::string> known;
    if (!undetermined && !detail::unresolved(value)) known = std::move(value);
    const std::string name(text.substr(i, end - i));
    auto found = table.find(name);
    if (found == table.end()) {
      table.emplace(name, std::move(known));
    } else if (!(known && found->second && *found->second == *known)) {
      found->second.reset();
    }
    i = k;
  }
  return table;
}

std::size_t name_run(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && name_char(text[end])) ++end;
  return end;
}

// The value of a variable reference: the table's known value, the reference
// itself when undetermined there, else the process folder, else the reference.
std::string variable_value(const VariableTable& table, std::string_view name, std::string_view reference,
                           const Lookup& env) {
  auto found = table.find(name);
  if (found != table.end()) return found->second ? *found->second : std::string(reference);
  if (auto folder = process_folder(name, env)) return std::move(*folder);
  return std::string(reference);
}

std::string expand_script(std::string_view text, const VariableTable& table, const Lookup& env) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '$') {
      if (platform::text::ascii_iequals(text.substr(i + 1, 4), "env:")) {
        const std::size_t end = name_run(text, i + 5);
        if (auto folder = process_folder(text.substr(i + 5, end - i - 5), env)) {
          out += *folder;
          i = end;
        } else {
          out += '$';
          ++i;
        }
        continue;
      }
      if (i + 1 < text.size() && text[i + 1] == '{') {
        const std::size_t end = name_run(text, i + 2);
        if (end > i + 2 && end < text.size() && text[end] == '}') {
          out += variable_value(table, text.substr(i + 2, end - i - 2), text.substr(i, end + 1 - i), env);
          i = end + 1;
          continue;
        }
      } else {
        const std::size_t end = name_run(text, i + 1);
        if (end > i + 1) {
          out += variable_value(table, text.substr(i + 1, end - i - 1), text.substr(i, end - i), env);
          i = end;
          continue;
        }
      }
      out += '$';
      ++i;
      continue;
    }
    if (c == '%') {
      const std::size_t end = name_run(text, i + 1);
      if (end < text.size() && text[end] == '%') {
        if (auto folder = process_folder(text.substr(i + 1, end - i - 1), env)) {
          out += *folder;
          i = end + 1;
          continue;
        }
      }
      out += '%';
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// One segment as written (`raw`, for the redirections, whose targets are shown as
// written) and with the quotes around its words trimmed (`words`).
struct CutSegment {
  std::vector<std::string_view> raw;
  std::vector<std::string_view> words;
};

// The length of the white-space character at the start of `text` (0 for none),
// without decoding plain ASCII.
std::size_t fence_space_length(std::string_view text) {
  const unsigned char c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
  return platform::text::white_space_length(text);
}

void cut_piece_words(std::string_view piece, std::vector<CutSegment>& out) {
  CutSegment segment;
  while (true) {
    while (!piece.empty()) {
      const std::size_t space = fence_space_length(piece);
      if (space == 0) break;
      piece.remove_prefix(space);
    }
    if (piece.empty()) break;
    std::size_t end = 0;
    while (end < piece.size() && fence_space_length(piece.substr(end)) == 0) ++end;
    const std::string_view word = piece.substr(0, end);
    if (word.starts_with('#')) break;
    segment.raw.push_back(word);
    segment.words.push_back(floors::trim_quote_marks(word));
    piece.remove_prefix(end);
  }
  std::size_t keywords = 0;
  while (keywords < segment.words.size() && shell_name_in(segment_keywords, segment.words[keywords])) ++keywords;
  if (keywords == segment.words.size()) return;
  segment.raw.erase(segment.raw.begin(), segment.raw.begin() + static_cast<std::ptrdiff_t>(keywords));
  segment.words.erase(segment.words.begin(), segment.words.begin() + static_cast<std::ptrdiff_t>(keywords));
  out.push_back(std::move(segment));
}

void split_at(std::string_view text, std::string_view separator, std::vector<std::string_view>& out) {
  while (true) {
    const std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + separator.size());
  }
}

std::vector<CutSegment> cut_segments(std::string_view text) {
  std::vector<CutSegment> segments;
  std::vector<std::string_view> pieces;
  std::vector<std::string_view> and_pieces;
  std::vector<std::string_view> background_pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    if (!end) {
      const char c = text[i];
      if (c != '\n' && c != '(' && c != ')' && c != ';' && c != '{' && c != '|' && c != '}') continue;
    }
    pieces.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  for (std::string_view piece : pieces) {
    and_pieces.clear();
    split_at(piece, "&&", and_pieces);
    for (std::string_view part : and_pieces) {
      background_pieces.clear();
      split_at(part, " & ", background_pieces);
      for (std::string_view words : background_pieces) cut_piece_words(words, segments);
    }
  }
  return segments;
}

bool reading_program(std::string_view name, detail::WordViews words) {
  if (name == "find") {
    for (std::string_view word : words) {
      if (shell_name_in(find_writing_actions, word)) return false;
    }
    return true;
  }
  return shell_name_in(reading_programs, name);
}

// The folder a `cd`-like word moves to, when the segment has one.
bool folder_change_word(std::string_view word) {
  for (std::string_view name : folder_change_words) {
    if (platform::text::ascii_iequals(word, name)) return true;
  }
  return false;
}

void follow_folder_change(const Boundary& boundary, detail::WordViews words, fs::path& current) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!folder_change_word(words[i])) continue;
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      if (words[j].starts_with('-')) continue;
      current = detail::unresolved(words[j]) ? boundary.checkout : detail::join_folder(current, words[j]);
      return;
    }
    return;
  }
}

bool ignored_redirection_target(std::string_view target) {
  const std::string_view trimmed = floors::trim_quote_marks(target);
  return platform::text::ascii_iequals(trimmed, "nul") || platform::text::ascii_iequals(trimmed, "$null") ||
         trimmed == "/dev/null";
}

std::string writes_text(std::string_view path, const Boundary& boundary) {
  return fmt::format(
      "Refused: this command writes to {}, which is in the shared checkout that other sessions and the user may be "
      "editing. Run it in your own worktree ({}) instead.",
      path, boundary.worktree.string());
}

std::string cannot_tell_text(std::string_view path, const Boundary& boundary) {
  return fmt::format(
      "Refused: this command writes to {}, and Quorb can't tell where that is before it runs. The shared checkout "
      "({}) is read-only for this session, so write to a plain path in your own worktree ({}) instead.",
      path, boundary.checkout.string(), boundary.worktree.string());
}

std::optional<std::string> redirection_refusal(const detail::Fence& fence, detail::WordViews raw,
                                               const fs::path& current) {
  const Boundary& boundary = fence.boundary;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string_view rest = raw[i];
    while (!rest.empty() && ((rest[0] >= '0' && rest[0] <= '9') || rest[0] == '&' || rest[0] == '*')) {
      rest.remove_prefix(1);
    }
    std::optional<std::string_view> target;
    if (rest == ">" || rest == ">>") {
      if (i + 1 < raw.size()) target = raw[i + 1];
    } else if (rest.starts_with(">>")) {
      target = rest.substr(2);
    } else if (rest.starts_with('>')) {
      target = rest.substr(1);
    }
    if (!target || target->empty() || target->starts_with('&') || ignored_redirection_target(*target)) continue;
    if (detail::unresolved(*target)) return cannot_tell_text(*target, boundary);
    if (fence.protects(current, *target)) return writes_text(*target, boundary);
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

std::optional<std::string> program_of(WordViews words) {
  for (std::string_view word : words) {
    if (floors::assignment_word(word) || shell_name_in(program_skipped_words, word)) continue;
    return floors::program_name(word);
  }
  return std::nullopt;
}

}  // namespace detail

std::vector<Segment> segments(std::string_view text) {
  const std::string joined = floors::join_continued_lines(text);
  std::vector<Segment> found;
  for (const CutSegment& segment : cut_segments(joined)) found.emplace_back(segment.words.begin(), segment.words.end());
  return found;
}

std::optional<std::string> program(const std::vector<std::string>& words) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  return detail::program_of(views);
}

bool interpreter(std::string_view name) {
  return (name.size() > 5 && name.starts_with("python")) || shell_name_in(interpreter_programs, name);
}

std::vector<std::string_view> named_paths(std::string_view text) {
  std::vector<std::string_view> found;
  auto keep = [&](std::string_view piece) {
    const bool kept =
        piece.starts_with('/') ||
        (piece.size() >= 2 && (piece.starts_with("~/") || piece.starts_with("./") || piece.starts_with("../") ||
                               piece.starts_with(".\\") || piece.starts_with("..\\") || piece.starts_with("~\\"))) ||
        (piece.size() >= 3 && ascii_letter(piece[0]) && piece[1] == ':' && (piece[2] == '\\' || piece[2] == '/'));
    if (kept) found.push_back(piece);
  };
  auto token_char = [](char32_t c) {
    return platform::unicode::is_alphanumeric(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '/' ||
           c == ':' || c == '@' || c == '\\' || c == '_' || c == '~';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, length] = platform::text::decode(text.substr(i));
    if (!token_char(c)) {
      i += length;
      continue;
    }
    std::size_t end = i;
    while (end < text.size()) {
      auto [next, next_length] = platform::text::decode(text.substr(end));
      if (!token_char(next)) break;
      end += next_length;
    }
    const std::string_view token = text.substr(i, end - i);
    std::vector<std::string_view> pieces;
    split_at(token, ":", pieces);
    for (std::string_view piece : pieces) keep(piece);
    for (std::size_t p = 0; p + 2 < token.size(); ++p) {
      const bool starts = p == 0 || !(ascii_letter(token[p - 1]) || (token[p - 1] >= '0' && token[p - 1] <= '9'));
      if (ascii_letter(token[p]) && starts && token[p + 1] == ':' && (token[p + 2] == '\\' || token[p + 2] == '/')) {
        keep(token.substr(p));
        break;
      }
    }
    i = end;
  }
  return found;
}

std::optional<std::string> Boundary::run_refusal(std::string_view script, const fs::path& folder) const {
  if (floors::unreadable(script)) return std::string(floors::unreadable_refusal_text);
  const std::string joined = floors::join_continued_lines(script);
  const std::string expanded = expand_script(joined, script_assignments(joined), env);
  const std::vector<CutSegment> cut = cut_segments(expanded);
  const detail::Fence fence(*this);

  fs::path current = folder;
  for (const CutSegment& segment : cut) {
    follow_folder_change(*this, segment.words, current);
    if (auto refused = redirection_refusal(fence, segment.raw, current)) return refused;
    if (auto written = detail::written_path(fence, segment.words, current)) {
      return detail::unresolved(*written) ? cannot_tell_text(*written, *this) : writes_text(*written, *this);
    }
    if (fence.protects(current, ".")) {
      auto name = detail::program_of(segment.words);
      if (name && !reading_program(*name, segment.words)) {
        return fmt::format(
            "Refused: `{}` would run in the shared checkout ({}), which other sessions and the user may be editing, "
            "and it may write there. Run it in your own worktree ({}) instead; reading there with ls, cat, rg, or "
            "git status and log is fine.",
            *name, current.string(), worktree.string());
      }
    }
  }

  bool runs_interpreter = false;
  for (const CutSegment& segment : cut) {
    if (floors::detail::wrapped_script_of(segment.words)) continue;
    auto name = detail::program_of(segment.words);
    runs_interpreter = runs_interpreter || (name && interpreter(*name));
  }
  if (!runs_interpreter) return std::nullopt;
  for (std::string_view path : named_paths(expanded)) {
    if (!fence.protects(folder, path)) continue;
    return fmt::format(
        "Refused: this runs a script that names {}, which is in the shared checkout that other sessions and the "
        "user may be editing. Write in your own worktree ({}) instead; read the shared file with Read or cat if you "
        "need its contents.",
        path, worktree.string());
  }
  return std::nullopt;
}

}  // namespace quorb_sdk::checkout_guard
