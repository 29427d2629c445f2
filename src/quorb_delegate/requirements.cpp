/*
 * Turns a task text into a list of requirements. split cuts the text into spans with byte offsets,
 * request builds a question batch about some of them, and decide combines the answers with the
 * paths, commands, formats and literals that extract finds in each span. A span without a usable
 * answer is classified by wording through rule_kind, which is how mechanical works on the text
 * alone. The spans given to decide must come from the same text, because their offsets drive the
 * coverage count, and their ids tie each answer to its question.
 */
#include "quorb_delegate/requirements.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <compare>
#include <fmt/format.h>

#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "quorb_delegate/component/evidence.h"
#include "quorb_delegate/delegate.h"
#include "quorb_delegate/judge.h"

namespace quorb_delegate::requirements {

namespace {

using Json = nlohmann::ordered_json;

// A line of the task text: [start, end) without its "\n".
struct RequirementLine {
  // Both offsets count bytes from the start of the text given to requirement_lines, so they fit
  // the caller's string only if that whole string was passed. The two views below borrow from it
  // and must not outlive it.
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view text;
  std::string_view trimmed;
  std::size_t indent = 0;  // bytes of leading white space
};

// Empty text gives no lines, and a final "\n" adds no empty line after it: "a\n" gives one line,
// while "a\n\nb" gives three, the middle one blank.
std::vector<RequirementLine> requirement_lines(std::string_view text) {
  std::vector<RequirementLine> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t stop = text.find('\n', at);
    const bool last = stop == std::string_view::npos;
    if (last) stop = text.size();
    RequirementLine line;
    line.start = at;
    line.end = stop;
    line.text = text.substr(at, stop - at);
    line.trimmed = platform::text::trim_white_space(line.text);
    // A blank line has nothing to measure up to, so its whole length counts as indent. Otherwise
    // the indent is the distance between the two views, which works because trimmed points into
    // text.
    line.indent = line.trimmed.empty() ? line.text.size()
                                       : static_cast<std::size_t>(line.trimmed.data() - line.text.data());
    lines.push_back(line);
    if (last) break;
    at = stop + 1;
  }
  return lines;
}

// Matches an opening fence with a language name as well as a bare closing one, so callers have to
// track which of the two they are at.
bool requirement_fence(std::string_view trimmed) { return trimmed.starts_with("```"); }

// Code points below 0xC0 count only if they are A to Z; the Unicode lookup decides from there
// upwards. Digits, quotes and empty text give false, so sentences tests those openers itself.
bool requirement_upper_start(std::string_view text) {
  if (text.empty()) return false;
  const auto [cp, len] = platform::text::decode(text);
  if (cp >= U'A' && cp <= U'Z') return true;
  return cp >= 0xC0 && platform::unicode::is_uppercase(cp);
}

bool requirement_alnum(char32_t cp) {
  if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
  return platform::unicode::is_alphabetic(cp) || platform::unicode::is_numeric(cp);
}

bool ends_with_any(std::string_view text, std::string_view marks) {
  return !text.empty() && marks.find(text.back()) != std::string_view::npos;
}

// A raw piece found by split, before trimming and numbering. The offsets are bytes in the whole
// task text, end exclusive.
struct Triple {
  std::size_t start;
  std::size_t end;
  Form form;
};

// Adds `value` trimmed to `list` unless it is empty or already there.
void add_unique(std::vector<std::string>& list, std::string_view value) {
  const std::string_view trimmed = platform::text::trim_white_space(value);
  if (trimmed.empty()) return;
  if (std::find(list.begin(), list.end(), trimmed) != list.end()) return;
  list.emplace_back(trimmed);
}

// Plain case-sensitive substring search. Callers looking for words pass lower-cased text, while
// extract passes the raw word because it looks for the capitals of "YYYY".
bool requirement_contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

// Compared with the first word of a backtick piece that contains a space: `git status` becomes a
// command, while `git` alone has no space and is kept as a literal.
constexpr std::string_view requirement_programs[] = {
    "git", "pip",   "pip3",    "python", "python3", "pytest", "bash",    "sh",  "make", "cargo",
    "npm", "node",  "sqlite3", "curl",   "wget",    "apt",    "apt-get", "cd",  "ls",   "cat",
    "gcc", "cmake", "go",      "uv",     "docker",  "rustc",  "javac",   "java"};

// Compared exactly and without the dot, so an upper-case extension does not match.
constexpr std::string_view path_extensions[] = {"py",  "db",   "md",   "sh",   "rs",   "js",    "ts",  "so",  "csv",
                                                "txt", "log",  "yml",  "cpp",  "pyx",  "ini",   "cfg", "sql", "xml",
                                                "bib", "json", "toml", "yaml", "html", "jsonl", "c",   "h"};

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the shape only, four, two and two digits joined by "-", not the calendar: "0000-99-99"
// passes. The size test comes first and keeps the fixed indexes in range.
bool requirement_date(std::string_view word) {
  return word.size() == 10 && all_ascii_digits(word.substr(0, 4)) && word[4] == '-' &&
         all_ascii_digits(word.substr(5, 2)) && word[7] == '-' && all_ascii_digits(word.substr(8, 2));
}

bool requirement_version(std::string_view word) {
  std::size_t parts = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = word.find('.', at);
    const std::string_view part = word.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (!all_ascii_digits(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts >= 2 && parts <= 4;
}

// Needs at least three characters, two of them capitals, and nothing beyond capitals, digits, "_"
// and "-". "HTTP_2" passes with four capitals, "A-1" fails with one, and "---" fails with none.
bool requirement_constant(std::string_view word) {
  if (word.size() <= 2) return false;
  int upper = 0;
  for (char c : word) {
    if (c >= 'A' && c <= 'Z') {
      ++upper;
    } else if (!((c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return upper >= 2;
}

// The last of the pieces of `text` between Unicode white space and the ASCII
// `mark`, or, when that piece is empty and there are others, the one before it:
// the word that ends the text.
std::string_view requirement_last_word(std::string_view text, char mark) {
  std::size_t piece_start = 0;
  std::optional<std::string_view> before;  // the piece before the current one
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t len = 1;
    bool is_break = false;
    if (byte < 0x80) {
      is_break = (byte >= 0x09 && byte <= 0x0D) || byte == ' ' || byte == static_cast<unsigned char>(mark);
    } else {
      len = platform::text::white_space_length(text.substr(at));
      is_break = len > 0;
      if (len == 0) len = platform::text::utf8_sequence_length(text.substr(at));
      // A byte that starts no valid UTF-8 sequence is stepped over alone; with a length of 0 the
      // loop would never advance.
      if (len == 0) len = 1;
    }
    if (is_break) {
      // Each break closes a piece, so two breaks in a row leave an empty one. For "see (e.g" with
      // the mark "(" the pieces are "see", "" and "e.g", and the last is returned.
      before = text.substr(piece_start, at - piece_start);
      piece_start = at + len;
    }
    at += len;
  }
  const std::string_view last = text.substr(std::min(piece_start, text.size()));
  return last.empty() && before ? *before : last;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (std::string_view word : platform::text::split_words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// True for a single line with one to six "#", a space and some text. "# Setup" passes; "#Setup"
// and a line with seven "#" do not. decide uses it to force a span to context.
bool requirement_heading(std::string_view text) {
  const std::string_view t = platform::text::trim_white_space(text);
  if (t.find('\n') != std::string_view::npos) return false;
  std::size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6 || hashes >= t.size() || t[hashes] != ' ') return false;
  return !platform::text::trim_white_space(t.substr(hashes + 1)).empty();
}

// An absent value becomes JSON null rather than 0, so "not asked or not answered" stays distinct
// from a real zero.
Json requirement_optional(const std::optional<double>& value) { return value ? Json(*value) : Json(); }

// A name outside the four falls back to behavior. "context" does not reach this point from decide,
// which sets that entry aside before picking the best name.
Kind kind_of_name(std::string_view name) {
  if (name == "deliverable") return Kind::deliverable;
  if (name == "behavior") return Kind::behavior;
  if (name == "constraint") return Kind::constraint;
  if (name == "check") return Kind::check;
  return Kind::behavior;
}

// Plain "<" is false both ways for NaN. strong_order ranks every double, so the choice of the best
// answer in decide stays well defined whatever number arrives.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

}  // namespace

std::string_view to_string(Form form) {
  switch (form) {
    case Form::Sentence: return "sentence";
    case Form::ShortLine: return "short_line";
    case Form::ListItem: return "list_item";
    case Form::Checkbox: return "checkbox";
    case Form::CodeBlock: return "code_block";
    case Form::FormatRows: return "format_rows";
  }
  return "sentence";
}

// Uses the enum value as an index, so kind_names must list its names in the order of Kind and have
// one for each value.
std::string_view to_string(Kind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

// Pieces at odd indexes lie after an opening tick: "run `ls` now" gives "run ", "ls" and " now".
// There is always at least one piece, and after an unclosed tick the rest of the text is the last,
// odd piece.
std::vector<std::string_view> backtick_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (true) {
    const std::size_t tick = text.find('`', at);
    pieces.push_back(text.substr(at, tick == std::string_view::npos ? std::string_view::npos : tick - at));
    if (tick == std::string_view::npos) return pieces;
    at = tick + 1;
  }
}

// ---- spans ----

std::optional<Form> item(std::string_view line) {
  // Checkboxes are tested first because "- [ ]" also starts with "- " and would otherwise be taken
  // for a plain list item.
  if (line.size() > 4) {
    const std::string_view head = line.substr(0, 5);
    if (head == "- [ ]" || head == "- [x]" || head == "- [X]" || head == "* [ ]" || head == "* [x]")
      return Form::Checkbox;
  }
  if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")) return Form::ListItem;
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // One to three digits, then "." or ")", then a space. "12. Build" is an item; a four-digit
  // number such as "1000. x" is not, and neither is "1.2", which has no space after the dot. The
  // size test protects the two lookups.
  if (digits >= 1 && digits <= 3 && line.size() >= digits + 2 && (line[digits] == '.' || line[digits] == ')') &&
      line[digits + 1] == ' ')
    return Form::ListItem;
  return std::nullopt;
}

// Recognises data such as "id,name" or "a|b": a separator and no space. A final "." rules the line
// out, since that points to prose.
bool format_row(std::string_view line) {
  if (line.empty() || line.find(' ') != std::string_view::npos) return false;
  if (line.find_first_of(",|\t") == std::string_view::npos) return false;
  return line.back() != '.';
}

// Returns byte ranges in text for the sentences of [chunk_start, chunk_end). A range after the
// first still begins with the white space that followed the previous mark; split trims it.
std::vector<std::pair<std::size_t, std::size_t>> sentences(std::string_view text, std::size_t chunk_start,
                                                           std::size_t chunk_end) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t sentence_start = chunk_start;
  // The last byte of the chunk is not tested as a mark, because the tail is added after the loop
  // anyway.
  for (std::size_t at = chunk_start; at + 1 < chunk_end; ++at) {
    const char mark = text[at];
    if (mark != '.' && mark != '!' && mark != '?') continue;
    std::size_t after = at + 1;
    std::size_t ws = platform::text::white_space_length(text.substr(after, chunk_end - after));
    // A mark with no white space after it is inside a word, as in "main.py" or "1.2", and does not
    // end a sentence.
    if (ws == 0) continue;
    while (after < chunk_end && ws > 0) {
      after += ws;
      ws = platform::text::white_space_length(text.substr(after, chunk_end - after));
    }
    if (after >= chunk_end) continue;
    const char next = text[after];
    const bool opens = requirement_upper_start(text.substr(after, chunk_end - after)) || (next >= '0' && next <= '9') ||
                       next == '"' || next == '\'' || next == '(' || next == '`';
    if (!opens) continue;
    // Only the current sentence up to the mark is searched. "(" also breaks words, so "(e.g. Foo"
    // yields "e.g" and not "(e.g".
    const std::string word =
        platform::unicode::to_lower(requirement_last_word(text.substr(sentence_start, at - sentence_start), '('));
    // Abbreviations and one-byte words do not end a sentence: "Ask Dr. Smith" and "Plan B. Next"
    // both stay whole. The mark itself is not part of the word, hence "e.g" without its final dot.
    if (word.size() == 1 || word == "vs" || word == "cf" || word == "dr" || word == "mr" || word == "ms" ||
        word == "no" || word == "e.g" || word == "i.e" || word == "etc")
      continue;
    out.emplace_back(sentence_start, at + 1);
    sentence_start = at + 1;
  }
  if (!platform::text::trim_white_space(text.substr(sentence_start, chunk_end - sentence_start)).empty())
    out.emplace_back(sentence_start, chunk_end);
  return out;
}

// Walks the lines once and tries fence, list item, format rows and then prose. The order matters,
// since the first match consumes its lines. The resulting spans are trimmed, do not include blank
// text, and are numbered s1, s2 and so on in text order.
std::vector<Span> split(std::string_view text) {
  const std::vector<RequirementLine> lines = requirement_lines(text);
  std::vector<Triple> triples;
  // Tells where prose stops. It must cover all the block kinds tested in the loop below, or a list
  // or fence right after a paragraph would be swallowed by it.
  const auto ends_block = [&](const RequirementLine& line) {
    return line.trimmed.empty() || requirement_fence(line.trimmed) || item(line.trimmed) || format_row(line.trimmed);
  };
  std::size_t a = 0;
  while (a < lines.size()) {
    const RequirementLine& line = lines[a];
    if (line.trimmed.empty()) {
      ++a;
      continue;
    }
    if (requirement_fence(line.trimmed)) {
      std::size_t close = a + 1;
      while (close < lines.size() && !requirement_fence(lines[close].trimmed)) ++close;
      // A fence that is never closed runs to the last line of the text.
      if (close >= lines.size()) close = lines.size() - 1;
      triples.push_back({line.start, lines[close].end, Form::CodeBlock});
      a = close + 1;
      continue;
    }
    if (const std::optional<Form> form = item(line.trimmed)) {
      std::size_t last = a;
      while (last + 1 < lines.size()) {
        const RequirementLine& next = lines[last + 1];
        // Lines indented deeper than the marker belong to the item. A blank line, another item or
        // a line at the same or smaller indent ends it, so nested items become spans of their own.
        if (next.trimmed.empty() || item(next.trimmed) || next.indent <= line.indent) break;
        ++last;
      }
      triples.push_back({line.start, lines[last].end, *form});
      a = last + 1;
      continue;
    }
    if (format_row(line.trimmed)) {
      std::size_t last = a;
      while (last + 1 < lines.size() && format_row(lines[last + 1].trimmed)) ++last;
      triples.push_back({line.start, lines[last].end, Form::FormatRows});
      a = last + 1;
      continue;
    }
    std::size_t stop = a + 1;
    while (stop < lines.size() && !ends_block(lines[stop])) ++stop;
    std::size_t chunk_start = line.start;
    for (std::size_t k = a; k < stop; ++k) {
      const std::string_view t = lines[k].trimmed;
      const bool last = k + 1 == stop;
      // A chunk closes at the end of the prose, after ":", or where a line without closing
      // punctuation is followed by a capital. "Fix the parser" then "Add tests." gives two chunks;
      // "The tool reads" then "the file." is one wrapped sentence. Testing last first keeps
      // lines[k + 1] in range.
      const bool ends = last || t.ends_with(':') ||
                        (!ends_with_any(t, ".!?,;") && requirement_upper_start(lines[k + 1].trimmed));
      if (!ends) continue;
      const auto cut = sentences(text, chunk_start, lines[k].end);
      const bool alone = chunk_start == lines[k].start;
      for (const auto& [s, e] : cut) {
        Form form = Form::Sentence;
        // Only a chunk of one line holding a single sentence with no final ".", "!" or "?" is a
        // short line. A wrapped chunk or one with several sentences yields sentences.
        if (alone && cut.size() == 1 && !ends_with_any(t, ".!?")) form = Form::ShortLine;
        triples.push_back({s, e, form});
      }
      if (k + 1 < lines.size()) chunk_start = lines[k + 1].start;
    }
    a = stop;
  }
  std::stable_sort(triples.begin(), triples.end(), [](const Triple& l, const Triple& r) { return l.start < r.start; });
  std::vector<Span> spans;
  std::optional<std::size_t> previous_start;
  for (const Triple& triple : triples) {
    // Only the first triple for a given start is kept; the stable sort makes that the one found
    // first.
    if (previous_start && *previous_start == triple.start) continue;
    previous_start = triple.start;
    const std::string_view raw = text.substr(triple.start, triple.end - triple.start);
    const std::string_view trimmed = platform::text::trim_white_space(raw);
    if (trimmed.empty()) continue;
    // The offset moves past the trimmed white space, so text[start, end) equals the stored span
    // text exactly. decide relies on this to measure coverage.
    const std::size_t start = triple.start + static_cast<std::size_t>(trimmed.data() - raw.data());
    spans.push_back(
        Span{fmt::format("s{}", spans.size() + 1), std::string(trimmed), start, start + trimmed.size(), triple.form});
  }
  return spans;
}

// Accepts a word in two ways: a leading "/", "~/" or "./" with some letter or digit after the
// first character, or a last component with a known extension. Words under three bytes, with a
// space, or with "://" are refused.
bool looks_like_path(std::string_view word) {
  if (word.size() < 3 || word.find(' ') != std::string_view::npos || word.find("://") != std::string_view::npos)
    return false;
  if (word.starts_with('/') || word.starts_with("~/") || word.starts_with("./")) {
    std::size_t at = platform::text::utf8_sequence_length(word);
    if (at == 0) at = 1;
    while (at < word.size()) {
      const auto [cp, len] = platform::text::decode(word.substr(at));
      if (requirement_alnum(cp)) return true;
      at += len == 0 ? 1 : len;
    }
  }
  // For "src/main.cpp" the part is "main.cpp", the extension "cpp" and the stem "main". A dot at
  // position 0 is refused, so ".json" is not a path by this route.
  const std::size_t slash = word.rfind('/');
  const std::string_view part = slash == std::string_view::npos ? word : word.substr(slash + 1);
  const std::size_t dot = part.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = part.substr(dot + 1);
  if (std::find(std::begin(path_extensions), std::end(path_extensions), extension) == std::end(path_extensions))
    return false;
  const std::string_view stem = part.substr(0, dot);
  std::size_t at = 0;
  while (at < stem.size()) {
    const auto [cp, len] = platform::text::decode(stem.substr(at));
    // "<" and ">" are allowed so that placeholder names such as "log_<id>.txt" count as paths.
    if (!(requirement_alnum(cp) || cp == U'_' || cp == U'-' || cp == U'.' || cp == U'<' || cp == U'>')) return false;
    at += len == 0 ? 1 : len;
  }
  return true;
}

// Decides whether request adds the second question, the one on matching an example completely.
bool example_like(const Span& span) {
  if (span.form == Form::CodeBlock || span.form == Form::FormatRows) return true;
  const std::string lc = platform::unicode::to_lower(span.text);
  return requirement_contains_any(lc, {"e.g.", "for example", "such as", "format", "structure", "example", "sample"});
}

// Collects from three sources: backtick pieces or shell lines, single words, and the shape of the
// whole text. Each list keeps first-seen order without duplicates, but one value may end up in
// more than one list.
Extracted extract(std::string_view text) {
  Extracted out;
  const std::string_view both_trimmed = platform::text::trim_white_space(text);
  const std::string_view lead_trimmed = both_trimmed.empty()
                                            ? std::string_view()
                                            : text.substr(static_cast<std::size_t>(both_trimmed.data() - text.data()));
  const bool fenced = lead_trimmed.starts_with("```");
  if (!fenced) {
    // Skipped for a fenced block, where the backticks are fence marks and not quotes around a
    // value.
    const std::vector<std::string_view> pieces = backtick_pieces(text);
    for (std::size_t index = 1; index < pieces.size(); index += 2) {
      const std::string_view piece = pieces[index];
      if (piece.find(' ') != std::string_view::npos) {
        const std::vector<std::string_view> words = platform::text::split_words(piece);
        const std::string_view first = words.empty() ? std::string_view() : words.front();
        const bool program = std::find(std::begin(requirement_programs), std::end(requirement_programs), first) !=
                             std::end(requirement_programs);
        add_unique(program || first.starts_with("./") ? out.commands : out.literals, piece);
      } else {
        add_unique(looks_like_path(piece) ? out.paths : out.literals, piece);
      }
    }
  } else {
    const std::vector<RequirementLine> lines = requirement_lines(lead_trimmed);
    // The text starts with a fence here, so there is a first line and it has at least three bytes
    // to drop.
    const std::string_view opening = lines.front().trimmed.substr(3);
    const std::vector<std::string_view> words = platform::text::split_words(opening);
    const std::string_view language = words.empty() ? std::string_view() : words.front();
    if (language == "sh" || language == "bash" || language == "shell" || language == "console") {
      for (std::size_t i = 1; i < lines.size(); ++i) {
        if (requirement_fence(lines[i].trimmed)) continue;
        // Removes shell prompts, so "$ make" is stored as "make". Blank lines vanish in
        // add_unique.
        std::string_view command = lines[i].trimmed;
        while (command.starts_with("$ ")) command.remove_prefix(2);
        add_unique(out.commands, command);
      }
    }
  }
  for (std::string_view word : platform::text::split_words(text, "`'\"(),;[]{}")) {
    // Drops sentence punctuation before classifying, so "main.py." is seen as "main.py".
    while (!word.empty() && std::string_view("!.:;?").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (word.empty()) continue;
    // The order of these tests decides the list. "log_<id>.txt" goes to paths because the path
    // test precedes the "<" test, while "<id>" and "YYYY-MM-DD" reach formats. An ordinary word is
    // dropped.
    if (word.find("://") != std::string_view::npos) {
      add_unique(out.literals, word);
    } else if (looks_like_path(word)) {
      add_unique(out.paths, word);
    } else if (requirement_contains_any(word, {"YYYY", "MM-DD", "<"})) {
      add_unique(out.formats, word);
    } else if (requirement_date(word) || requirement_version(word) || requirement_constant(word)) {
      add_unique(out.literals, word);
    }
  }
  const std::string_view trimmed = platform::text::trim_white_space(text);
  const std::vector<RequirementLine> rows = requirement_lines(trimmed);
  // For a block of at least two format rows the first row stands for the layout, such as a header
  // "id,name".
  if (rows.size() > 1 &&
      std::all_of(rows.begin(), rows.end(), [](const RequirementLine& l) { return format_row(l.trimmed); }))
    add_unique(out.formats, rows.front().trimmed);
  // Keeps the start of inline JSON, cut by first_chars at 120. For `[{"a":1}]` both this test and
  // the next match, which adds one entry from "[{" and another from "{".
  if (const std::size_t at = trimmed.find("[{"); at != std::string_view::npos)
    add_unique(out.formats, platform::text::first_chars(trimmed.substr(at), 120));
  if (const std::size_t at = trimmed.find("{\""); at != std::string_view::npos)
    add_unique(out.formats, platform::text::first_chars(trimmed.substr(at), 120));
  return out;
}

// The first matching rule wins, so the order is part of the result. "Verify that a.py exists" is a
// check before any other wording is looked at. Context is what remains when nothing matches.
Kind rule_kind(const Span& span, const std::vector<std::string>& paths) {
  if (span.form == Form::FormatRows) return Kind::constraint;
  if (span.form == Form::CodeBlock) return Kind::check;
  const std::string lc = platform::unicode::to_lower(span.text);
  if (span.form == Form::Checkbox)
    return requirement_contains_any(lc, {"test", "pass", "verify"}) ? Kind::check : Kind::deliverable;
  if (requirement_contains_any(lc, {"test", "should pass", "verify", "pytest", "must run", "should run"}))
    return Kind::check;
  if (requirement_contains_any(lc, {"must not", "do not", "don't", "should not", "exactly", "only ", "without", "never",
                                    "remain", "untouched", "no need to change", "format", "structure"}))
    return Kind::constraint;
  // Producing words count as a deliverable only when extract found a path. "Create a table" names
  // none and falls through to the verb list, which makes it behavior.
  if (requirement_contains_any(lc,
                               {"write ", "create ", "save ", "output", "generate", "produce", "put it", "put the"}) &&
      !paths.empty())
    return Kind::deliverable;
  const std::vector<std::string_view> words = platform::text::split_words(lc);
  if (!words.empty()) {
    std::string_view first = words.front();
    // Removes whole code points that are neither letter nor digit from one edge, so "(fix" and a
    // word in multi-byte quotes both reduce to the bare verb.
    const auto strip_edge = [](std::string_view w, bool front) {
      while (!w.empty()) {
        std::size_t at = 0;
        std::size_t len = 0;
        if (front) {
          len = platform::text::utf8_sequence_length(w);
          if (len == 0) len = 1;
        } else {
          at = w.size() - 1;
          while (at > 0 && (static_cast<unsigned char>(w[at]) & 0xC0) == 0x80) --at;
          len = w.size() - at;
        }
        const auto [cp, used] = platform::text::decode(w.substr(at, len));
        (void)used;
        if (requirement_alnum(cp)) break;
        if (front) w.remove_prefix(len);
        else w.remove_suffix(len);
      }
      return w;
    };
    first = strip_edge(strip_edge(first, true), false);
    constexpr std::string_view verbs[] = {"create",   "fix",     "add",    "implement", "write",    "make",
                                          "recover",  "update",  "ensure", "install",   "put",      "call",
                                          "build",    "compile", "merge",  "clean",     "identify", "count",
                                          "generate", "produce", "save",   "report",    "find",     "use"};
    if (std::find(std::begin(verbs), std::end(verbs), first) != std::end(verbs)) return Kind::behavior;
  }
  if (requirement_contains_any(lc, {" should ", " must ", " needs to ", "make sure", "please", "i want", "can you"}))
    return Kind::behavior;
  return Kind::context;
}

// ---- decisions ----

double round4(double value) { return std::round(value * 10000.0) / 10000.0; }

// These overloads use ordered_json, which keeps insertion order, so the order of the assignments
// is the order of the keys in the output.
Json to_json(const Params& params) {
  Json out = Json::object();
  out["yes"] = params.yes;
  out["keep"] = params.keep;
  out["batch"] = params.batch;
  return out;
}

Json to_json(const Extracted& extracted) {
  Json out = Json::object();
  out["paths"] = extracted.paths;
  out["commands"] = extracted.commands;
  out["formats"] = extracted.formats;
  out["literals"] = extracted.literals;
  return out;
}

Json to_json(const Requirement& requirement) {
  Json out = Json::object();
  out["id"] = requirement.id;
  out["spans"] = requirement.spans;
  out["text"] = requirement.text;
  out["extracted"] = to_json(requirement.extracted);
  out["p"] = requirement_optional(requirement.p);
  out["exhaustive"] = requirement_optional(requirement.exhaustive);
  out["certainty"] = requirement.certainty;
  out["kind"] = to_string(requirement.kind);
  return out;
}

Json to_json(const Placed& placed) {
  Json out = Json::object();
  out["span"] = placed.span;
  out["text"] = placed.text;
  out["start"] = placed.start;
  out["end"] = placed.end;
  out["form"] = to_string(placed.form);
  out["requirement"] = placed.requirement ? Json(*placed.requirement) : Json();
  Json probabilities = Json::object();
  for (const auto& [name, value] : placed.probabilities) probabilities[name] = value;
  out["probabilities"] = std::move(probabilities);
  out["answered"] = placed.answered;
  out["kind"] = to_string(placed.kind);
  return out;
}

Json to_json(const Coverage& coverage) {
  Json out = Json::object();
  out["chars"] = coverage.chars;
  out["covered"] = coverage.covered;
  out["fraction"] = coverage.fraction;
  out["spans"] = coverage.spans;
  out["requirement_spans"] = coverage.requirement_spans;
  out["context_spans"] = coverage.context_spans;
  out["unanswered_spans"] = coverage.unanswered_spans;
  return out;
}

// Returns at most n texts in requirement order, each with its white space collapsed to single
// spaces and then clipped at 300.
std::vector<std::string> RequirementMap::criteria(std::size_t n) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < requirements.size() && i < n; ++i)
    out.push_back(judge::clip(collapse_white_space(requirements[i].text), 300));
  return out;
}

// Anything but an object gives an empty list and entries that are not numbers are skipped, so
// decide can treat a malformed answer like a missing one.
std::vector<std::pair<std::string, double>> probabilities(const Json& value) {
  std::vector<std::pair<std::string, double>> out;
  if (!value.is_object()) return out;
  for (const auto& [name, number] : value.items())
    if (number.is_number()) out.emplace_back(name, number.get<double>());
  return out;
}

namespace {

// "{i}" is replaced with the position in the batch. Both question texts also go into the
// parameters of implementation, so a change of wording changes what is recorded there.
constexpr std::string_view kind_question =
    "Read the span `spans[{i}].text` as part of the whole task in `issue.body`. What does this span state about the "
    "finished work?";
constexpr std::string_view exhaustive_question =
    "The span `spans[{i}].text` gives an example, a sample, or a format. Must the finished work match it completely, "
    "every row, key, or value it shows, rather than treat it as one illustration of a pattern?";
constexpr std::pair<std::string_view, std::string_view> kind_options[] = {
    {"deliverable",
     "An artifact the finished work must produce or change: a file, a function, an installed package, a merge, or a "
     "recovered value."},
    {"behavior", "How the delivered work must behave or what result it must compute."},
    {"constraint",
     "A limit on how the work is done or what the result looks like: an exact name, path, format, value, version, or "
     "something to leave unchanged."},
    {"check", "A test, command, or snippet the finished work must pass or run."},
    {"context",
     "Background, a fact about the environment, a hint, a permission, or advice that the finished work is not checked "
     "against."},
};

// The returned pointer refers into answers and is valid only as long as that object. A null
// answers value, as passed by mechanical, gives nullptr for every key.
const Json* requirement_answer(const Json& answers, std::string_view key) {
  if (!answers.is_object()) return nullptr;
  const auto found = answers.find(key);
  if (found == answers.end() || !found->is_object()) return nullptr;
  return &*found;
}

}  // namespace

// The wording refers to a span by its position in the batch, the question key by its id. If s21 is
// first in a batch, its text says `spans[0]` and its key is "kind_s21". The spans array must
// therefore keep the batch order, and decide must look up the same key prefixes.
Request request(std::string_view title, std::string_view body, std::span<const Span> batch) {
  Json state = Json::object();
  state["issue"] = component::evidence::issue_state(title, body);
  Json spans = Json::array();
  orwick::questions::Questions questions;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Span& span = batch[i];
    Json shown = Json::object();
    shown["id"] = span.id;
    shown["text"] = span.text;
    spans.push_back(std::move(shown));
    orwick::questions::Choice choice;
    choice.instructions =
        orwick::questions::Entry(platform::text::replace_all(std::string(kind_question), "{i}", std::to_string(i)));
    for (const auto& [name, description] : kind_options) choice.option(std::string(name), std::string(description));
    questions.with("kind_" + span.id, std::move(choice));
    if (example_like(span)) {
      orwick::questions::Noul noul;
      noul.instructions = orwick::questions::Entry(
          platform::text::replace_all(std::string(exhaustive_question), "{i}", std::to_string(i)));
      questions.with("exhaustive_" + span.id, std::move(noul));
    }
  }
  state["spans"] = std::move(spans);
  return Request{platform::json::Box(std::move(state)), std::move(questions)};
}

RequirementMap decide(std::string_view text, const std::vector<Span>& spans, const Json& answers,
                      const Params& params) {
  RequirementMap map;
  bool intro = false;
  for (const Span& span : spans) {
    Extracted extracted = extract(span.text);
    std::vector<std::pair<std::string, double>> probs;
    if (const Json* answer = requirement_answer(answers, "kind_" + span.id)) {
      if (const auto found = answer->find("probabilities"); found != answer->end()) probs = probabilities(*found);
      // Without usable probabilities a bare choice counts as certain: the chosen name gets 1.0.
      if (probs.empty()) {
        if (const auto choice = answer->find("choice"); choice != answer->end() && choice->is_string())
          probs.emplace_back(choice->get<std::string>(), 1.0);
      }
    }
    // Sorting by name makes the output and the tie-break below independent of the order in the
    // answer.
    std::sort(probs.begin(), probs.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    std::optional<double> exhaustive;
    if (const Json* answer = requirement_answer(answers, "exhaustive_" + span.id)) {
      if (const auto noul = answer->find("noul"); noul != answer->end() && noul->is_number())
        exhaustive = round4(noul->get<double>());
    }
    std::optional<Kind> kind;  // none: context
    std::optional<double> p;
    std::uint8_t certainty = 2;
    if (requirement_heading(span.text)) {
      // A heading is context whatever Orwick said.
    } else if (!probs.empty()) {
      std::optional<std::pair<std::string, double>> best;
      double context = 0.0;
      bool has_context = false;
      for (const auto& entry : probs) {
        if (entry.first == "context") {
          context = entry.second;
          has_context = true;
          continue;
        }
        // Not less means that on a tie the later name wins: behavior 0.4 and check 0.4 give check.
        if (!best || !total_less(entry.second, best->second)) best = entry;
      }
      // Everything not given to context speaks for a requirement. With context 0.3, behavior 0.5
      // and check 0.2 this is 0.7, and behavior is the kind if 0.7 reaches keep. Without a context
      // entry it is 1.0.
      const double requirement_p = has_context ? 1.0 - context : 1.0;
      // With yes at 0.8 and keep at 0.4, for example, 0.9 gives certainty 0 and 0.5 gives 1, while
      // 0.3 leaves the span as context. A requirement found by rule keeps the initial 2 and has no
      // p.
      if (requirement_p >= params.yes) {
        certainty = 0;
      } else if (requirement_p >= params.keep) {
        certainty = 1;
      }
      if (requirement_p >= params.keep) {
        kind = best ? kind_of_name(best->first) : Kind::behavior;
        p = round4(requirement_p);
      }
    } else {
      ++map.coverage.unanswered_spans;
      const Kind rule = rule_kind(span, extracted.paths);
      if (rule != Kind::context) {
        kind = rule;
      } else if (intro &&
                 (span.form == Form::ShortLine || span.form == Form::ListItem || span.form == Form::Checkbox)) {
        kind = Kind::constraint;
      }
    }
    Placed placed;
    placed.span = span.id;
    placed.text = span.text;
    placed.start = span.start;
    placed.end = span.end;
    placed.form = span.form;
    for (const auto& [name, value] : probs) placed.probabilities.emplace_back(name, round4(value));
    // Also true for a heading that got an answer, since its probabilities are recorded even though
    // they do not affect its kind.
    placed.answered = !placed.probabilities.empty();
    if (kind) {
      Requirement requirement;
      requirement.id = fmt::format("R{}", map.requirements.size() + 1);
      requirement.spans = {span.id};
      requirement.text = span.text;
      // Moved from here, so rule_kind has to read extracted.paths before this point.
      requirement.extracted = std::move(extracted);
      requirement.p = p;
      requirement.exhaustive = exhaustive;
      requirement.certainty = certainty;
      requirement.kind = *kind;
      placed.requirement = requirement.id;
      placed.kind = *kind;
      map.requirements.push_back(std::move(requirement));
    }
    map.placed.push_back(std::move(placed));
    // Short lines, list items and checkboxes leave intro as it was, so one introduction applies to
    // the whole list after it, until the next sentence, code block or format rows.
    if (span.form == Form::Sentence || span.form == Form::CodeBlock || span.form == Form::FormatRows) {
      const std::string lc = platform::unicode::to_lower(span.text);
      intro = platform::text::trim_end_white_space(span.text).ends_with(':') ||
              requirement_contains_any(lc, {"the following", "as follows"});
    }
  }
  // One flag per byte of text, so overlapping spans are not counted twice. The offsets are clamped
  // to the text size to keep the fill in range.
  std::vector<char> inside(text.size(), 0);
  for (const Span& span : spans)
    std::fill(inside.begin() + static_cast<std::ptrdiff_t>(std::min(span.start, text.size())),
              inside.begin() + static_cast<std::ptrdiff_t>(std::min(span.end, text.size())), 1);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t len = 1;
    bool white = false;
    if (byte < 0x80) {
      white = (byte >= 0x09 && byte <= 0x0D) || byte == ' ';
    } else {
      len = platform::text::white_space_length(text.substr(at));
      white = len > 0;
      if (len == 0) len = platform::text::utf8_sequence_length(text.substr(at));
      if (len == 0) len = 1;
    }
    // Counts characters, not bytes: a two-byte letter adds one, and the flag of its first byte
    // tells whether it is covered. White space is left out, so the gaps between spans do not lower
    // the fraction.
    if (!white) {
      ++map.coverage.chars;
      if (inside[at]) ++map.coverage.covered;
    }
    at += len;
  }
  // Text with no visible characters counts as fully covered, which also avoids dividing by zero.
  map.coverage.fraction = map.coverage.chars == 0 ? 1.0
                                                  : round4(static_cast<double>(map.coverage.covered) /
                                                           static_cast<double>(map.coverage.chars));
  map.coverage.spans = spans.size();
  map.coverage.requirement_spans = map.requirements.size();
  // Cannot underflow, because each span adds at most one requirement.
  map.coverage.context_spans = spans.size() - map.requirements.size();
  map.digest = delegate::hex(platform::sha256(text));
  map.method = map.coverage.unanswered_spans == spans.size() ? "rule" : "orwick";
  return map;
}

// The null answers send each span that is not a heading through rule_kind, so the thresholds in
// Params have no effect here.
RequirementMap mechanical(std::string_view text) { return decide(text, split(text), Json(), Params{}); }

// asked only selects the description; the parameters are the same either way.
record::Implementation implementation(const Params& params, bool asked) {
  Json parameters = Json::object();
  parameters["params"] = to_json(params);
  parameters["kind_question"] = kind_question;
  parameters["exhaustive_question"] = exhaustive_question;
  // Repeats the names of kind_options in the same order; a kind added there has to be added here
  // too, or the record no longer matches the question asked.
  parameters["kinds"] = Json::array({"deliverable", "behavior", "constraint", "check", "context"});
  parameters["splitter"] = "sentences, list items, checkboxes, short lines, code blocks, format-row blocks";
  return record::Implementation::make("task.requirements", asked ? "span kinds by Orwick" : "span kinds by rule",
                                      parameters);
}

}  // namespace quorb_delegate::requirements
