// The shell reader's words: quotes, escapes, parameter and arithmetic
// expansions, command and process substitutions (read as texts of their own),
// array assignments, file-name patterns and brace expansion
// (quorb_sdk/detail/shell_parser.h).
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/shell_parser.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {
namespace {

// Brace expansion of one literal word: `mask` marks each byte 'u' (unquoted) or
// 'q'; only unquoted braces and commas count.
struct BraceText {
  // Both strings keep one length, so an offset found in one cuts the other at the same byte.
  std::string text;
  std::string mask;
};

constexpr std::size_t brace_word_limit = 256;

// `open` must be the index of an unquoted "{", which brings the depth to 1. Only commas at that
// depth are collected: for "{a,{b,c}}" that is the one at index 2. When npos is returned, `commas`
// may still hold entries and means nothing.
std::size_t brace_close(const BraceText& word, std::size_t open, std::vector<std::size_t>& commas) {
  int depth = 0;
  for (std::size_t k = open; k < word.text.size(); ++k) {
    if (word.mask[k] != 'u') continue;
    const char c = word.text[k];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return k;
    } else if (c == ',' && depth == 1) {
      commas.push_back(k);
    }
  }
  return std::string::npos;
}

// The words of a sequence expression "{x..y}" or "{x..y..step}", or none.
std::optional<std::vector<std::string>> brace_sequence(std::string_view inner) {
  const std::size_t dots = inner.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  const std::string_view first = inner.substr(0, dots);
  std::string_view last = inner.substr(dots + 2);
  std::int64_t step = 1;
  auto number = [](std::string_view s) -> std::optional<std::int64_t> {
    const bool negative = s.starts_with('-');
    auto value = platform::text::ascii_digits(negative ? s.substr(1) : s);
    // The bound keeps the conversion to a signed number and the later additions of a step far from
    // overflow.
    if (!value || *value > 1000000) return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
  };
  if (const std::size_t more = last.find(".."); more != std::string_view::npos) {
    auto parsed = number(last.substr(more + 2));
    if (!parsed) return std::nullopt;
    // The sign of a step is dropped because the end points alone decide the direction, and a step
    // of zero becomes 1 since the loop below would otherwise not advance. "{1..9..3}" leaves "9"
    // in `last` and 3 in `step`.
    step = *parsed == 0 ? 1 : (*parsed < 0 ? -*parsed : *parsed);
    last = last.substr(0, more);
  }
  std::vector<std::string> words;
  if (auto a = number(first), b = number(last); a && b) {
    // "{5..1..2}" runs downwards with -2 and gives 5, 3, 1.
    const std::int64_t direction = *a <= *b ? step : -step;
    for (std::int64_t v = *a; direction > 0 ? v <= *b : v >= *b; v += direction) {
      // Exactly 256 words still pass; needing one more gives no sequence at all rather than a
      // shortened one, and the caller then leaves these braces as text.
      if (words.size() == brace_word_limit) return std::nullopt;
      words.push_back(std::to_string(v));
    }
    return words;
  }
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Letters step through their character codes, so "{a..e..2}" gives a, c, e. No word limit is
  // needed here, as "A" to "z" spans only 58 codes.
  if (first.size() == 1 && last.size() == 1 && letter(first[0]) && letter(last[0])) {
    const int a = static_cast<unsigned char>(first[0]), b = static_cast<unsigned char>(last[0]);
    const int direction = a <= b ? static_cast<int>(step) : -static_cast<int>(step);
    for (int v = a; direction > 0 ? v <= b : v >= b; v += direction) words.emplace_back(1, static_cast<char>(v));
    return words;
  }
  return std::nullopt;
}

// Expands the braces of `word` into `out`; false when it would make more than
// `brace_word_limit` words.
bool brace_expand(const BraceText& word, std::vector<BraceText>& out) {
  // Each call rewrites only the first brace pair that expands and recurses on the results, which
  // handles nested and later pairs in bash's order: "{a,b}{c,d}" becomes "a{c,d}" and "b{c,d}",
  // then ac, ad, bc, bd.
  for (std::size_t open = word.text.find('{'); open != std::string::npos; open = word.text.find('{', open + 1)) {
    if (word.mask[open] != 'u') continue;
    std::vector<std::size_t> commas;
    const std::size_t close = brace_close(word, open, commas);
    if (close == std::string::npos) return out.size() < brace_word_limit ? (out.push_back(word), true) : false;
    std::vector<BraceText> alternatives;
    if (commas.empty()) {
      auto sequence = brace_sequence(std::string_view(word.text).substr(open + 1, close - open - 1));
      // These braces stay as text, but the scan goes on behind the "{", so an inner pair still
      // expands: "{x{a,b}}" gives "{xa}" and "{xb}".
      if (!sequence) continue;
      for (std::string& item : *sequence) alternatives.push_back({item, std::string(item.size(), 'u')});
    } else {
      std::size_t from = open + 1;
      // Counting the closing brace as a last comma lets the loop cut the final alternative like
      // the others. Empty alternatives are kept: "{a,,b}" makes three.
      commas.push_back(close);
      for (std::size_t comma : commas) {
        alternatives.push_back({word.text.substr(from, comma - from), word.mask.substr(from, comma - from)});
        from = comma + 1;
      }
    }
    for (BraceText& alternative : alternatives) {
      BraceText next{word.text.substr(0, open) + alternative.text + word.text.substr(close + 1),
                     word.mask.substr(0, open) + alternative.mask + word.mask.substr(close + 1)};
      // A false result leaves the words made so far in `out`, so a caller has to discard them.
      if (!brace_expand(next, out)) return false;
    }
    return true;
  }
  if (out.size() >= brace_word_limit) return false;
  out.push_back(word);
  return true;
}

}  // namespace

// Text and mask grow together, one mask byte for each text byte: 'u' for unquoted, 'q' for quoted
// or escaped, and 'x' for the bytes of an expansion, which `record` adds.
void ShellParser::append(Word& word, std::string& mask, char c, char kind) {
  word.text += c;
  mask += kind;
}

// Reads from `i_` up to the first unquoted character that ends a word and leaves that character
// for the caller. Quotes and escapes are removed from `text` and remembered in the mask, while
// expansions stay in it as written.
Word ShellParser::read_word(std::string& mask) {
  Word word;
  mask.clear();
  const std::size_t start = i_;
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == '\\') {
      // An escaped line break joins two lines, so neither character reaches the word.
      if (char_at(i_ + 1) == '\n') {
        i_ += 2;
      } else if (i_ + 1 < s_.size()) {
        append(word, mask, s_[i_ + 1], 'q');
        word.quoted = true;
        i_ += 2;
      } else {
        ++i_;
      }
      continue;
    }
    if (c == '\'') {
      word.quoted = true;
      // An unclosed quote takes the rest of the text; the clamps keep `i_` from passing its end.
      const std::size_t close = std::min(s_.find('\'', i_ + 1), s_.size());
      word.text.append(s_.substr(i_ + 1, close - i_ - 1));
      mask.append(close - i_ - 1, 'q');
      i_ = std::min(close + 1, s_.size());
      continue;
    }
    if (c == '"') {
      double_quoted(word, mask, start);
      continue;
    }
    if (c == '$') {
      const char d = char_at(i_ + 1);
      // Both quoted forms have to be caught before `expansion_here`, which would take the "$" for
      // a plain character.
      if (d == '\'') {
        ansi_c_quoted(word, mask);
        continue;
      }
      if (d == '"') {
        ++i_;
        double_quoted(word, mask, start);
        continue;
      }
    }
    if (expansion_here(word, mask, start, false)) continue;
    // This comes before the test that ends a word, so that "<(" and ">(" are read as process
    // substitutions within the word and not as redirections.
    if ((c == '<' || c == '>') && char_at(skip_joins(i_ + 1)) == '(') {
      const std::size_t begin = i_;
      i_ = skip_joins(i_ + 1) + 1;
      substitution_body();
      record(word, mask, start, begin, Expansion::Kind::Command, false, {});
      continue;
    }
    if (c == '(' && array_start(word, mask)) {
      array_elements(word, mask, start);
      continue;
    }
    // The mask test keeps an escaped or quoted operator from opening a pattern: in "\@(" the "@"
    // is marked 'q'.
    if (c == '(' && !word.text.empty() && mask.back() == 'u' &&
        std::string_view("?*+@!").find(word.text.back()) != std::string_view::npos) {
      // An extended pattern ("@(a|b)", "+(x)"): part of the word, which bash
      // matches against file names once extglob is on (and refuses otherwise).
      const std::size_t close = std::min(balanced_end(i_ + 1), s_.size() - 1);
      // `close` is capped at the last character, so a pattern without its ")" takes the rest of
      // the text and no more.
      word.text.append(s_.substr(i_, close + 1 - i_));
      mask.append(close + 1 - i_, 'u');
      word.pattern = true;
      i_ = close + 1;
      continue;
    }
    if (reader_meta(c)) break;
    // A run of plain characters at once.
    std::size_t end = i_ + 1;
    while (end < s_.size() && reader_plain(s_[end])) ++end;
    // The first character is taken without asking `reader_plain`, which guarantees that the loop
    // advances.
    word.text.append(s_.substr(i_, end - i_));
    mask.append(end - i_, 'u');
    i_ = end;
  }
  // `raw` is a view of the source with its quotes and escapes, unlike `text`.
  word.raw = s_.substr(start, i_ - start);
  word.mask = mask;
  word.pattern = word.pattern || file_pattern(word.text, mask);
  return word;
}

// Quoted characters do not count, so '*' in quotes is no pattern. The search for "]" starts two
// places on because a bracket needs a member: "[a]" is a pattern and "[]" is not.
bool ShellParser::file_pattern(std::string_view text, std::string_view mask) {
  for (std::size_t k = 0; k < text.size() && k < mask.size(); ++k) {
    if (mask[k] != 'u') continue;
    if (text[k] == '*' || text[k] == '?') return true;
    if (text[k] == '[' && text.find(']', k + 2) != std::string_view::npos) return true;
  }
  return false;
}

// Returns true whenever it has moved `i_`, even for a "$" that starts no expansion and is added as
// a plain character; on false the caller must handle the character itself.
bool ShellParser::expansion_here(Word& word, std::string& mask, std::size_t start, bool quoted) {
  if (s_[i_] == '`') {
    backquote(word, mask, start, quoted);
    return true;
  }
  if (s_[i_] != '$') return false;
  if (!dollar(word, mask, start, quoted)) {
    append(word, mask, '$', quoted ? 'q' : 'u');
    ++i_;
  }
  return true;
}

// Expects `i_` on the opening quote and leaves it behind the closing one, or at the end of the
// text when there is none.
void ShellParser::double_quoted(Word& word, std::string& mask, std::size_t start) {
  word.quoted = true;
  ++i_;
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      return;
    }
    if (c == '\\') {
      const char d = char_at(i_ + 1);
      if (d == '\n') {
        i_ += 2;
      } else if (d == '$' || d == '`' || d == '"' || d == '\\') {
        append(word, mask, d, 'q');
        i_ += 2;
      } else {
        // Before any other character the backslash is kept, and the next round reads that
        // character itself: "\n" in double quotes gives two bytes.
        append(word, mask, '\\', 'q');
        ++i_;
      }
      continue;
    }
    if (expansion_here(word, mask, start, true)) continue;
    append(word, mask, c, 'q');
    ++i_;
  }
}

void ShellParser::ansi_c_quoted(Word& word, std::string& mask) {
  word.quoted = true;
  i_ += 2;
  std::string decoded;
  while (i_ < s_.size() && s_[i_] != '\'') {
    if (s_[i_] == '\\') {
      // `decode_escape` reports how much it read behind the backslash; the 1 covers the backslash
      // itself.
      i_ += 1 + decode_escape(s_, i_ + 1, decoded);
    } else {
      decoded += s_[i_++];
    }
  }
  i_ = std::min(i_ + 1, s_.size());
  // The decoded bytes go through `append` so that each gets its mask byte, however long its escape
  // was.
  for (char c : decoded) append(word, mask, c, 'q');
}

// `i_` must already stand behind the construct, and the text offset is taken before the raw text
// is added. In "'a'$B" the expansion has text offset 1, source offset 3 and length 2.
void ShellParser::record(Word& word, std::string& mask, std::size_t word_start, std::size_t begin, Expansion::Kind kind,
                         bool quoted, std::string_view name) {
  const std::string_view raw = s_.substr(begin, i_ - begin);
  word.expansions.push_back(Expansion{kind, quoted, static_cast<std::uint32_t>(word.text.size()),
                                      static_cast<std::uint32_t>(begin - word_start),
                                      static_cast<std::uint32_t>(raw.size()), name});
  word.text += raw;
  mask.append(raw.size(), 'x');
}

// Expects `i_` on the "$". On false `i_` has not moved, so the caller can treat the "$" as text.
bool ShellParser::dollar(Word& word, std::string& mask, std::size_t word_start, bool quoted) {
  const std::size_t begin = i_;
  const std::size_t j = skip_joins(i_ + 1);
  const char d = char_at(j);
  if (d == '(') {
    const std::size_t k = skip_joins(j + 1);
    // "$((" opens arithmetic only if its parentheses close as "))". "$((a); (b))" fails that test,
    // because a ";" follows the first group, and is read as a command holding two subshells.
    if (char_at(k) == '(' && arithmetic_at(skip_joins(k + 1))) {
      i_ = skip_joins(k + 1);
      // The scratch word is thrown away; reading into it serves to find the substitutions inside,
      // which are recorded in scopes of their own.
      Word scratch;
      read_arithmetic(scratch);
      record(word, mask, word_start, begin, Expansion::Kind::Arithmetic, quoted, {});
      return true;
    }
    i_ = j + 1;
    substitution_body();
    record(word, mask, word_start, begin, Expansion::Kind::Command, quoted, {});
    return true;
  }
  if (d == '{') {
    i_ = j + 1;
    const std::string_view name = parameter_body();
    record(word, mask, word_start, begin, Expansion::Kind::Parameter, quoted, name);
    return true;
  }
  if (reader_name_start(d)) {
    std::size_t k = j;
    while (reader_name_char(char_at(k))) ++k;
    i_ = k;
    record(word, mask, word_start, begin, Expansion::Kind::Parameter, quoted, s_.substr(j, k - j));
    return true;
  }
  // These parameters are one character long: "$12" is "$1" followed by a literal "2".
  if (reader_digit(d) || (d != '\0' && std::string_view("@*#?-$!").find(d) != std::string_view::npos)) {
    i_ = j + 1;
    record(word, mask, word_start, begin, Expansion::Kind::Parameter, quoted, s_.substr(j, 1));
    return true;
  }
  return false;
}

// `from` stands behind the opening parenthesis, so the first ")" met at depth zero is its partner.
// Quoted and escaped text is skipped, which keeps a ")" in quotes from counting. The size of the
// text means there was no partner.
std::size_t ShellParser::balanced_end(std::size_t from) const {
  int depth = 0;
  std::size_t k = from;
  while (k < s_.size()) {
    const char c = s_[k];
    if (c == '\\') {
      k += 2;
    } else if (c == '\'' || c == '`') {
      k = std::min(s_.find(c, k + 1), s_.size()) + 1;
    } else if (c == '"') {
      ++k;
      while (k < s_.size() && s_[k] != '"') k += s_[k] == '\\' ? 2 : 1;
      ++k;
    } else if (c == '(') {
      ++depth;
      ++k;
    } else if (c == ')') {
      if (depth-- == 0) return k;
      ++k;
    } else {
      ++k;
    }
  }
  return s_.size();
}

bool ShellParser::arithmetic_at(std::size_t from) const {
  const std::size_t close = balanced_end(from);
  return close < s_.size() && char_at(skip_joins(close + 1)) == ')';
}

// Expects `i_` behind the "(" and leaves it behind the ")". Past the depth limit the body is only
// kept as unread text, which bounds the recursion.
void ShellParser::substitution_body() {
  if (depth_ >= depth_limit) {
    const std::size_t close = balanced_end(i_);
    out_.unread_.push_back(s_.substr(i_, close - i_));
    i_ = std::min(close + 1, s_.size());
    return;
  }
  const ScopeSaved saved = open_scope(Scope::Kind::Subshell);
  nested_list(ReaderStop{0, true});
  leave(saved);
  // The nested list stops at the ")" without taking it; if the text ended first, there is nothing
  // to take.
  if (peek() == ReaderToken::RParen) i_ = token_end_;
}

// Moves `i_` by at least one character but may carry it past the end, as with a trailing
// backslash, so the callers clamp it afterwards. At the depth limit expansions and double quotes
// are stepped over one character at a time instead of being entered.
void ShellParser::pass_inner_character(Word& scratch, std::string& mask) {
  const char c = s_[i_];
  if (c == '\\') {
    i_ += 2;
  } else if (c == '\'') {
    i_ = std::min(s_.find('\'', i_ + 1), s_.size()) + 1;
  } else if (depth_ >= depth_limit) {
    ++i_;
  } else if (c == '"') {
    double_quoted(scratch, mask, i_);
  } else if (c == '$') {
    if (!dollar(scratch, mask, i_, true)) ++i_;
  } else if (c == '`') {
    backquote(scratch, mask, i_, true);
  } else {
    ++i_;
  }
}

// Returns the name only for a bare parameter: "X" for "${X}", but an empty view for "${X:-gh}".
// Substitutions inside the braces are read on the way in either case.
std::string_view ShellParser::parameter_body() {
  const std::size_t from = i_;
  Word scratch;
  std::string mask;
  ++depth_;
  std::size_t end = s_.size();
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == '}') {
      end = i_++;
      break;
    }
    pass_inner_character(scratch, mask);
  }
  --depth_;
  i_ = std::min(i_, s_.size());
  const std::string_view inner = s_.substr(from, end - from);
  const bool plain = !inner.empty() &&
                     (std::all_of(inner.begin(), inner.end(), reader_name_char) ||
                      (inner.size() == 1 && std::string_view("@*#?-$!").find(inner[0]) != std::string_view::npos));
  return plain ? inner : std::string_view();
}

// Expects `i_` behind "((" and relies on `arithmetic_at` having found the "))": the ")" at depth
// zero and the one after it are taken together.
void ShellParser::read_arithmetic(Word& scratch) {
  std::string mask;
  int depth = 0;
  ++depth_;
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == ')') {
      if (depth == 0) {
        i_ = std::min(skip_joins(i_ + 1) + 1, s_.size());
        break;
      }
      --depth;
      ++i_;
    } else if (c == '(') {
      ++depth;
      ++i_;
    } else {
      pass_inner_character(scratch, mask);
    }
  }
  --depth_;
  i_ = std::min(i_, s_.size());
}

void ShellParser::backquote(Word& word, std::string& mask, std::size_t word_start, bool in_double_quotes) {
  const std::size_t begin = i_;
  std::size_t j = i_ + 1;
  std::string inner;
  while (j < s_.size() && s_[j] != '`') {
    if (s_[j] == '\\' && j + 1 < s_.size()) {
      const char d = s_[j + 1];
      // One level of escaping is removed here, so "\`b\`" inside backquotes turns into "`b`" and
      // the nested parser finds a substitution of its own.
      if (d == '$' || d == '`' || d == '\\' || (in_double_quotes && d == '"')) {
        inner += d;
      } else if (d != '\n') {
        inner += '\\';
        inner += d;
      }
      j += 2;
      continue;
    }
    inner += s_[j++];
  }
  i_ = std::min(j + 1, s_.size());
  // Removing the escapes makes a new text that is no part of `s_`, so the result stores it and the
  // nested parser finds it by its index.
  out_.texts_.push_back(std::move(inner));
  if (depth_ >= depth_limit) {
    out_.unread_.push_back(out_.texts_.back());
  } else {
    const ScopeSaved saved = open_scope(Scope::Kind::Subshell);
    ShellParser nested(out_, out_.texts_.size() - 1, depth_ + 1);
    nested.read_script();
    leave(saved);
  }
  record(word, mask, word_start, begin, Expansion::Kind::Command, in_double_quotes, {});
}

// True only when the word so far is a plain unquoted "name=" or "name+=": "a+" loses its "+" and
// leaves "a", while an escaped "=" fails on the mask.
bool ShellParser::array_start(const Word& word, const std::string& mask) {
  std::string_view text = word.text;
  if (!word.literal() || mask.find_first_not_of('u') != std::string::npos || !text.ends_with('=')) return false;
  text.remove_suffix(1);
  if (text.ends_with('+')) text.remove_suffix(1);
  return !text.empty() && reader_name_start(text[0]) && std::all_of(text.begin(), text.end(), reader_name_char);
}

// The elements are read for the substitutions in them and then dropped; the whole "(...)" is
// recorded as one expansion of the word.
void ShellParser::array_elements(Word& word, std::string& mask, std::size_t start) {
  const std::size_t begin = i_++;
  std::string element_mask;
  ++depth_;
  while (true) {
    const ReaderToken token = peek();
    if (token == ReaderToken::End) break;
    if (token == ReaderToken::RParen) {
      i_ = token_end_;
      break;
    }
    if (token == ReaderToken::Newline) {
      consume_newline();
    } else if (token == ReaderToken::Word && depth_ < depth_limit) {
      read_word(element_mask);
    } else {
      // Any other token is skipped, by one character at least, so the loop cannot stand still.
      i_ = std::max(token_end_, i_ + 1);
    }
  }
  --depth_;
  i_ = std::min(i_, s_.size());
  record(word, mask, start, begin, Expansion::Kind::Array, false, {});
}

// Adds the word itself or the words its braces make. Assignments are left out because bash does
// not expand braces in them. When `brace_expand` gives up, its partial result is ignored and the
// word is kept as written.
void ShellParser::push_words(Word&& word, const std::string& mask, std::vector<Word>& words) {
  // A word of very many braces is left as it is: its expansion would pass the
  // word bound long before it was read.
  const bool braces = word.literal() && mask.size() == word.text.size() && word.text.find('{') != std::string::npos &&
                      word.text.find('}') != std::string::npos && !assignment_word(word.text) &&
                      std::count(word.text.begin(), word.text.end(), '{') <= 64;
  std::vector<BraceText> expanded;
  // One word that the braces leave as written ("{a}", "x{}") stays as it is;
  // one they change ("merg{e..e}") is the word they make.
  if (!braces || !brace_expand(BraceText{word.text, mask}, expanded) ||
      (expanded.size() == 1 && expanded.front().text == word.text)) {
    words.push_back(std::move(word));
    return;
  }
  for (BraceText& one : expanded) {
    // As in bash, an empty result vanishes unless the word had quotes: "{a,}" makes one word,
    // "\"\"{a,}" makes two.
    if (one.text.empty() && !word.quoted) continue;
    Word copy;
    copy.text = std::move(one.text);
    copy.mask = std::move(one.mask);
    // Every word made keeps the source text of the whole, not of its own alternative.
    copy.raw = word.raw;
    copy.quoted = word.quoted;
    copy.pattern = word.pattern;
    words.push_back(std::move(copy));
  }
}

}  // namespace quorb_sdk::floors::detail
