// The guards' shell reader: a recursive-descent reading of bash's grammar that
// keeps every command it meets, in the order bash would start them.
#include "quorb_sdk/detail/shell_reader.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/text.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {
namespace {

bool reader_blank(char c) { return c == ' ' || c == '\t'; }

// The characters that end an unquoted word.
bool reader_meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}

// The characters that go into a word as they are, outside quotes.
struct ReaderPlainBytes {
  std::array<bool, 256> plain{};
  constexpr ReaderPlainBytes() {
    for (int c = 0; c < 256; ++c) plain[static_cast<std::size_t>(c)] = true;
    for (char c : std::string_view(" \t\n;&|()<>\\'\"$`")) plain[static_cast<unsigned char>(c)] = false;
  }
};
constexpr ReaderPlainBytes reader_plain_bytes;
bool reader_plain(char c) { return reader_plain_bytes.plain[static_cast<unsigned char>(c)]; }

bool reader_digit(char c) { return c >= '0' && c <= '9'; }

enum class ReaderToken : std::uint8_t {
  End,
  Newline,
  Semi,
  CaseEnd,  // ";;", ";&", ";;&"
  Amp,
  AndIf,
  OrIf,
  Pipe,  // "|" and "|&"
  LParen,
  RParen,
  Redirect,
  Word,
};

// Reserved words, as bits so that a list can stop at any of several.
enum ReaderReserved : std::uint32_t {
  reserved_none = 0,
  reserved_bang = 1u << 0,
  reserved_lbrace = 1u << 1,
  reserved_rbrace = 1u << 2,
  reserved_case = 1u << 3,
  reserved_do = 1u << 4,
  reserved_done = 1u << 5,
  reserved_elif = 1u << 6,
  reserved_else = 1u << 7,
  reserved_esac = 1u << 8,
  reserved_fi = 1u << 9,
  reserved_for = 1u << 10,
  reserved_function = 1u << 11,
  reserved_if = 1u << 12,
  reserved_select = 1u << 13,
  reserved_then = 1u << 14,
  reserved_until = 1u << 15,
  reserved_while = 1u << 16,
  reserved_dbracket = 1u << 17,
  reserved_time = 1u << 18,
  reserved_coproc = 1u << 19,
};
// The words that close a construct: where none is awaited, they are passed over.
constexpr std::uint32_t reserved_closers = reserved_rbrace | reserved_do | reserved_done | reserved_elif |
                                           reserved_else | reserved_esac | reserved_fi | reserved_then;

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 20> reserved_words = {{
    {"!", reserved_bang},      {"{", reserved_lbrace},      {"}", reserved_rbrace},  {"case", reserved_case},
    {"do", reserved_do},       {"done", reserved_done},     {"elif", reserved_elif}, {"else", reserved_else},
    {"esac", reserved_esac},   {"fi", reserved_fi},         {"for", reserved_for},   {"function", reserved_function},
    {"if", reserved_if},       {"select", reserved_select}, {"then", reserved_then}, {"until", reserved_until},
    {"while", reserved_while}, {"[[", reserved_dbracket},   {"time", reserved_time}, {"coproc", reserved_coproc},
}};

// Where a list of commands ends.
struct ReaderStop {
  std::uint32_t words = 0;  // reserved words
  bool paren = false;       // ")"
  bool case_end = false;    // ";;", ";&", ";;&"
};

// Brace expansion of one literal word: `mask` marks each byte 'u' (unquoted) or
// 'q'; only unquoted braces and commas count.
struct BraceText {
  std::string text;
  std::string mask;
};

constexpr std::size_t brace_word_limit = 256;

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
    if (!value || *value > 1000000) return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
  };
  if (const std::size_t more = last.find(".."); more != std::string_view::npos) {
    auto parsed = number(last.substr(more + 2));
    if (!parsed) return std::nullopt;
    step = *parsed == 0 ? 1 : (*parsed < 0 ? -*parsed : *parsed);
    last = last.substr(0, more);
  }
  std::vector<std::string> words;
  if (auto a = number(first), b = number(last); a && b) {
    const std::int64_t direction = *a <= *b ? step : -step;
    for (std::int64_t v = *a; direction > 0 ? v <= *b : v >= *b; v += direction) {
      if (words.size() == brace_word_limit) return std::nullopt;
      words.push_back(std::to_string(v));
    }
    return words;
  }
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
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
  for (std::size_t open = word.text.find('{'); open != std::string::npos; open = word.text.find('{', open + 1)) {
    if (word.mask[open] != 'u') continue;
    std::vector<std::size_t> commas;
    const std::size_t close = brace_close(word, open, commas);
    if (close == std::string::npos) return out.size() < brace_word_limit ? (out.push_back(word), true) : false;
    std::vector<BraceText> alternatives;
    if (commas.empty()) {
      auto sequence = brace_sequence(std::string_view(word.text).substr(open + 1, close - open - 1));
      if (!sequence) continue;
      for (std::string& item : *sequence) alternatives.push_back({item, std::string(item.size(), 'u')});
    } else {
      std::size_t from = open + 1;
      commas.push_back(close);
      for (std::size_t comma : commas) {
        alternatives.push_back({word.text.substr(from, comma - from), word.mask.substr(from, comma - from)});
        from = comma + 1;
      }
    }
    for (BraceText& alternative : alternatives) {
      BraceText next{word.text.substr(0, open) + alternative.text + word.text.substr(close + 1),
                     word.mask.substr(0, open) + alternative.mask + word.mask.substr(close + 1)};
      if (!brace_expand(next, out)) return false;
    }
    return true;
  }
  if (out.size() >= brace_word_limit) return false;
  out.push_back(word);
  return true;
}

}  // namespace

class ShellParser {
 public:
  ShellParser(Reading& out, std::size_t text, int depth) : out_(out), s_(out.texts_[text]), depth_(depth) {}

  void read_script() {
    list(ReaderStop{});
    finish();
  }

  // The text is a here-document's body whose delimiter was unquoted: only its
  // expansions are read.
  void read_here_body() {
    Word scratch;
    std::string mask;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
      } else if (c == '$') {
        if (!dollar(scratch, mask, 0, true)) ++i_;
      } else if (c == '`') {
        backquote(scratch, mask, 0, true);
      } else {
        ++i_;
      }
    }
    finish();
  }

 private:
  struct Pending {
    std::size_t id;
    std::size_t redirection;
    std::string delimiter;
    bool strip_tabs;
    bool expands;
    std::optional<std::size_t> scope;  // where the command stands: its body's substitutions run there
    std::size_t member;
  };
  struct Waiting {
    std::size_t id;
    std::size_t redirection;
    std::string body;
  };

  // ---- characters and tokens ----

  char char_at(std::size_t j) const { return j < s_.size() ? s_[j] : '\0'; }

  // Past the line continuations (a backslash before a line break) at `j`.
  std::size_t skip_joins(std::size_t j) const {
    while (j + 1 < s_.size() && s_[j] == '\\' && s_[j + 1] == '\n') j += 2;
    return j;
  }

  // Blanks, line continuations and comments before a token.
  void skip_blanks() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (reader_blank(c)) {
        ++i_;
      } else if (c == '\\' && char_at(i_ + 1) == '\n') {
        i_ += 2;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        return;
      }
    }
  }

  ReaderToken peek() {
    skip_blanks();
    if (i_ >= s_.size()) return ReaderToken::End;
    const char c = s_[i_];
    const std::size_t j = skip_joins(i_ + 1);
    const char d = char_at(j);
    switch (c) {
      case '\n': token_end_ = i_ + 1; return ReaderToken::Newline;
      case ';':
        if (d == ';') {
          const std::size_t k = skip_joins(j + 1);
          token_end_ = char_at(k) == '&' ? k + 1 : j + 1;
          return ReaderToken::CaseEnd;
        }
        if (d == '&') {
          token_end_ = j + 1;
          return ReaderToken::CaseEnd;
        }
        token_end_ = i_ + 1;
        return ReaderToken::Semi;
      case '&':
        if (d == '&') {
          token_end_ = j + 1;
          return ReaderToken::AndIf;
        }
        if (d == '>') return ReaderToken::Redirect;
        token_end_ = i_ + 1;
        return ReaderToken::Amp;
      case '|':
        token_end_ = d == '|' || d == '&' ? j + 1 : i_ + 1;
        return d == '|' ? ReaderToken::OrIf : ReaderToken::Pipe;
      case '(': token_end_ = i_ + 1; return ReaderToken::LParen;
      case ')': token_end_ = i_ + 1; return ReaderToken::RParen;
      case '<':
      case '>': return d == '(' ? ReaderToken::Word : ReaderToken::Redirect;
      default: break;
    }
    std::size_t k = i_;
    if (reader_digit(c)) {
      while (reader_digit(char_at(k))) ++k;
    } else if (c == '{') {
      ++k;
      while (reader_name_char(char_at(k))) ++k;
      k = char_at(k) == '}' && k > i_ + 1 ? k + 1 : i_;
    }
    if (k > i_ && (char_at(k) == '<' || char_at(k) == '>') && char_at(skip_joins(k + 1)) != '(') {
      return ReaderToken::Redirect;
    }
    return ReaderToken::Word;
  }

  // The reserved word at the current token, if it is one; `reserved_end_` is set
  // past it.
  std::uint32_t reserved_here() {
    std::size_t j = i_;
    while (j < s_.size() && !reader_meta(s_[j]) && s_[j] != '\'' && s_[j] != '"' && s_[j] != '\\' && s_[j] != '$' &&
           s_[j] != '`') {
      ++j;
    }
    if (j == i_ || j - i_ > 8 || (j < s_.size() && !reader_meta(s_[j]))) return reserved_none;
    const std::string_view word = s_.substr(i_, j - i_);
    if (std::string_view("!{}cdefistuw[").find(word[0]) == std::string_view::npos) return reserved_none;
    for (const auto& [name, bit] : reserved_words) {
      if (name == word) {
        reserved_end_ = j;
        return bit;
      }
    }
    return reserved_none;
  }

  std::uint32_t reserved_next() { return peek() == ReaderToken::Word ? reserved_here() : reserved_none; }

  bool take_reserved(std::uint32_t bit) {
    if (reserved_next() != bit) return false;
    i_ = reserved_end_;
    return true;
  }

  // The plain word at the current token (no quotes or expansions), or empty.
  std::string_view plain_word_here() {
    if (peek() != ReaderToken::Word) return {};
    std::size_t j = i_;
    while (j < s_.size() && !reader_meta(s_[j]) && s_[j] != '\'' && s_[j] != '"' && s_[j] != '\\' && s_[j] != '$' &&
           s_[j] != '`') {
      ++j;
    }
    if (j < s_.size() && !reader_meta(s_[j])) return {};
    return s_.substr(i_, j - i_);
  }

  void consume_newline() {
    i_ = token_end_;
    for (Pending& pending : pending_) {
      std::string body;
      here_document_body(pending, body);
      deliver(pending, std::move(body), pending.expands);
    }
    pending_.clear();
  }

  // Whether a line ends in a backslash that is not itself escaped.
  static bool continued_line(std::string_view line) {
    std::size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 1;
  }

  // A here-document's body from the current character, past the line that ends
  // it, as bash reads it: with an unquoted delimiter a line that ends in a
  // backslash goes on with the next one, joined, before it is compared with the
  // delimiter. Dash joins them too, but compares the first line as written; where
  // it ends the body elsewhere, the text after its end is kept as another reading.
  void here_document_body(const Pending& pending, std::string& body) {
    std::size_t at = i_;
    std::size_t other_end = std::string_view::npos;
    while (at < s_.size()) {
      std::string logical;
      bool first = true;
      while (true) {
        const std::size_t line_end = std::min(s_.find('\n', at), s_.size());
        std::string_view line = s_.substr(at, line_end - at);
        at = std::min(line_end + 1, s_.size());
        std::string_view physical = line;
        if (pending.strip_tabs) physical.remove_prefix(std::min(physical.find_first_not_of('\t'), physical.size()));
        if (first) {
          line = physical;
          if (other_end == std::string_view::npos && physical == pending.delimiter) other_end = at;
        }
        first = false;
        if (pending.expands && line_end < s_.size() && continued_line(line)) {
          logical.append(line.substr(0, line.size() - 1));
          continue;
        }
        logical.append(line);
        break;
      }
      if (logical == pending.delimiter) break;
      body += logical;
      body += '\n';
    }
    i_ = at;
    if (other_end != std::string_view::npos && other_end != at) out_.alternatives_.push_back(s_.substr(other_end));
  }

  void skip_newlines() {
    while (peek() == ReaderToken::Newline) consume_newline();
  }

  // ---- commands ----

  std::size_t new_id() { return next_id_++; }

  // ---- scopes ----

  struct ScopeSaved {
    std::optional<std::size_t> scope;
    std::size_t member;
  };
  ScopeSaved enter(std::optional<std::size_t> scope, std::size_t member) {
    ScopeSaved saved{out_.scope_, out_.member_};
    out_.scope_ = scope;
    out_.member_ = member;
    return saved;
  }
  void leave(const ScopeSaved& saved) {
    out_.scope_ = saved.scope;
    out_.member_ = saved.member;
  }
  // A new scope inside the current one, entered.
  ScopeSaved open_scope(Scope::Kind kind) {
    out_.scopes_.push_back(Scope{kind, out_.scope_, out_.member_, false});
    return enter(out_.scopes_.size() - 1, 0);
  }

  std::size_t emit(Command&& command, std::size_t id) {
    const std::size_t index = out_.commands_.size();
    command.scope = out_.scope_.value_or(0);
    command.member = out_.member_;
    out_.commands_.push_back(std::move(command));
    emitted_.resize(std::max(emitted_.size(), id + 1), no_index);
    emitted_[id] = index;
    for (Waiting& waiting : waiting_) {
      if (waiting.id == id) out_.commands_[index].redirections[waiting.redirection].body = std::move(waiting.body);
    }
    std::erase_if(waiting_, [id](const Waiting& waiting) { return waiting.id == id; });
    return index;
  }

  void deliver(const Pending& pending, std::string body, bool expands) {
    const std::size_t id = pending.id;
    const std::size_t redirection = pending.redirection;
    if (expands && !body.empty()) {
      if (depth_ >= depth_limit) {
        out_.texts_.push_back(body);
        out_.unread_.push_back(out_.texts_.back());
      } else {
        out_.texts_.push_back(body);
        const ScopeSaved saved = enter(pending.scope, pending.member);
        ShellParser inner(out_, out_.texts_.size() - 1, depth_ + 1);
        inner.read_here_body();
        leave(saved);
      }
    }
    if (id < emitted_.size() && emitted_[id] != no_index) {
      out_.commands_[emitted_[id]].redirections[redirection].body = std::move(body);
    } else {
      waiting_.push_back({id, redirection, std::move(body)});
    }
  }

  void finish() {
    for (Pending& pending : pending_) deliver(pending, {}, false);
    pending_.clear();
  }

  void list(const ReaderStop& stop) {
    while (true) {
      const std::size_t before = i_;
      const ReaderToken token = peek();
      switch (token) {
        case ReaderToken::End: return;
        case ReaderToken::Newline: consume_newline(); continue;
        case ReaderToken::Semi:
        case ReaderToken::Amp:
        case ReaderToken::AndIf:
        case ReaderToken::OrIf:
        case ReaderToken::Pipe: i_ = token_end_; continue;
        case ReaderToken::CaseEnd:
          if (stop.case_end) return;
          i_ = token_end_;
          continue;
        case ReaderToken::RParen:
          if (stop.paren) return;
          i_ = token_end_;
          continue;
        case ReaderToken::Word: {
          const std::uint32_t reserved = reserved_here();
          if ((reserved & stop.words) != 0) return;
          if ((reserved & reserved_closers) != 0) {
            i_ = reserved_end_;
            continue;
          }
          break;
        }
        default: break;
      }
      const std::size_t first_scope = out_.scopes_.size();
      and_or();
      // "&" after the list: bash runs its pipelines without waiting for them.
      if (peek() == ReaderToken::Amp) {
        for (std::size_t k = first_scope; k < out_.scopes_.size(); ++k) {
          if (out_.scopes_[k].parent == out_.scope_) out_.scopes_[k].background = true;
        }
      }
      if (i_ == before) ++i_;  // never stall on text no rule reads
    }
  }

  void and_or() {
    pipeline();
    while (true) {
      const ReaderToken token = peek();
      if (token != ReaderToken::AndIf && token != ReaderToken::OrIf) return;
      i_ = token_end_;
      skip_newlines();
      pipeline();
    }
  }

  void pipeline() {
    while (true) {
      const std::uint32_t reserved = reserved_next();
      if (reserved == reserved_time) {
        i_ = reserved_end_;
        // "time [-p] [--] PIPELINE"
        if (plain_word_here() == "-p") i_ += 2;
        if (plain_word_here() == "--") i_ += 2;
        continue;
      }
      if (reserved == reserved_bang) {
        i_ = reserved_end_;
        continue;
      }
      break;
    }
    const ScopeSaved saved = open_scope(Scope::Kind::Pipeline);
    std::optional<std::size_t> input;
    while (true) {
      const std::optional<std::size_t> index = command(input);
      if (peek() != ReaderToken::Pipe) break;
      i_ = token_end_;
      skip_newlines();
      input = index;
      ++out_.member_;
    }
    leave(saved);
  }

  std::optional<std::size_t> command(std::optional<std::size_t> input) {
    const ReaderToken token = peek();
    const std::size_t start = i_;
    if (token == ReaderToken::Word) {
      const std::uint32_t reserved = reserved_here();
      if ((reserved & reserved_closers) != 0) return std::nullopt;
      if (depth_ >= depth_limit) return simple(input);
      switch (reserved) {
        case reserved_lbrace:
          i_ = reserved_end_;
          nested_list(ReaderStop{reserved_rbrace});
          take_reserved(reserved_rbrace);
          return compound("{", start, input);
        case reserved_if: i_ = reserved_end_; return if_command(start, input);
        case reserved_while:
        case reserved_until: {
          i_ = reserved_end_;
          const ScopeSaved saved = open_scope(Scope::Kind::Loop);
          nested_list(ReaderStop{reserved_do});
          take_reserved(reserved_do);
          nested_list(ReaderStop{reserved_done});
          take_reserved(reserved_done);
          leave(saved);
          return compound(reserved == reserved_while ? "while" : "until", start, input);
        }
        case reserved_for:
        case reserved_select: return for_command(reserved == reserved_for ? "for" : "select", start, input);
        case reserved_case: return case_command(start, input);
        case reserved_dbracket: return condition_command(start, input);
        case reserved_function:
          i_ = reserved_end_;
          if (peek() == ReaderToken::Word) {
            std::string mask;
            out_.functions_.push_back(read_word(mask).text);
          }
          function_parens();
          function_body();
          return std::nullopt;
        case reserved_coproc: {
          i_ = reserved_end_;
          coproc_name();
          // bash starts a coprocess and goes on without waiting for it.
          if (out_.scope_) out_.scopes_[*out_.scope_].background = true;
          ++depth_;
          const std::optional<std::size_t> index = command(input);
          --depth_;
          return index;
        }
        default: return simple(input);
      }
    }
    if (token == ReaderToken::LParen) {
      if (depth_ >= depth_limit) {
        i_ = token_end_;
        return std::nullopt;
      }
      const std::size_t j = skip_joins(i_ + 1);
      if (char_at(j) == '(' && arithmetic_at(skip_joins(j + 1))) {
        i_ = skip_joins(j + 1);
        return arithmetic_command(start, input);
      }
      i_ = token_end_;
      nested_list(ReaderStop{0, true});
      if (peek() == ReaderToken::RParen) i_ = token_end_;
      return compound("(", start, input);
    }
    if (token == ReaderToken::Redirect) return simple(input);
    return std::nullopt;
  }

  void nested_list(const ReaderStop& stop) {
    ++depth_;
    list(stop);
    --depth_;
  }

  // The redirections after a compound command, and its entry.
  std::size_t compound(std::string_view keyword, std::size_t start, std::optional<std::size_t> input) {
    Command command;
    command.kind = Command::Kind::Compound;
    command.keyword = keyword;
    command.input = input;
    const std::size_t id = new_id();
    while (peek() == ReaderToken::Redirect) redirect(command, id);
    command.text = s_.substr(start, i_ - start);
    return emit(std::move(command), id);
  }

  void header(std::string_view keyword, std::size_t start, std::vector<Word> words) {
    Command command;
    command.kind = Command::Kind::Header;
    command.keyword = keyword;
    command.words = std::move(words);
    command.text = s_.substr(start, i_ - start);
    emit(std::move(command), new_id());
  }

  // A word made of one reserved word or operator as written at [from, to).
  Word keyword_word(std::size_t from, std::size_t to) const {
    Word word;
    word.raw = s_.substr(from, to - from);
    word.text = std::string(word.raw);
    return word;
  }

  std::size_t if_command(std::size_t start, std::optional<std::size_t> input) {
    nested_list(ReaderStop{reserved_then});
    take_reserved(reserved_then);
    nested_list(ReaderStop{reserved_elif | reserved_else | reserved_fi});
    while (true) {
      if (take_reserved(reserved_elif)) {
        nested_list(ReaderStop{reserved_then});
        take_reserved(reserved_then);
        nested_list(ReaderStop{reserved_elif | reserved_else | reserved_fi});
        continue;
      }
      if (take_reserved(reserved_else)) nested_list(ReaderStop{reserved_fi});
      break;
    }
    take_reserved(reserved_fi);
    return compound("if", start, input);
  }

  // "NAME in" of "for" and "select", "WORD in" of "case": the word, then "in"
  // when it follows (on this line or a later one); whether it did.
  bool word_then_in(std::vector<Word>& words, std::string& mask) {
    if (peek() == ReaderToken::Word) words.push_back(read_word(mask));
    skip_newlines();
    if (plain_word_here() != "in") return false;
    words.push_back(keyword_word(i_, i_ + 2));
    i_ += 2;
    return true;
  }

  std::size_t for_command(std::string_view keyword, std::size_t start, std::optional<std::size_t> input) {
    std::vector<Word> words{keyword_word(i_, reserved_end_)};
    i_ = reserved_end_;
    skip_blanks();
    if (char_at(i_) == '(' && char_at(skip_joins(i_ + 1)) == '(') {
      const std::size_t from = i_;
      i_ = skip_joins(i_ + 1) + 1;
      Word scratch;
      read_arithmetic(scratch);
      words.push_back(keyword_word(from, i_));
    } else {
      std::string mask;
      if (word_then_in(words, mask)) {
        while (peek() == ReaderToken::Word) push_words(read_word(mask), mask, words);
      }
    }
    header(keyword, start, std::move(words));
    if (peek() == ReaderToken::Semi) i_ = token_end_;
    skip_newlines();
    const ScopeSaved saved = open_scope(Scope::Kind::Loop);
    if (take_reserved(reserved_lbrace)) {
      nested_list(ReaderStop{reserved_rbrace});
      take_reserved(reserved_rbrace);
    } else {
      take_reserved(reserved_do);
      nested_list(ReaderStop{reserved_done});
      take_reserved(reserved_done);
    }
    leave(saved);
    return compound(keyword, start, input);
  }

  std::size_t case_command(std::size_t start, std::optional<std::size_t> input) {
    std::vector<Word> words{keyword_word(i_, reserved_end_)};
    i_ = reserved_end_;
    std::string mask;
    word_then_in(words, mask);
    header("case", start, std::move(words));
    ++depth_;
    while (true) {
      const std::size_t before = i_;
      skip_newlines();
      if (peek() == ReaderToken::End || take_reserved(reserved_esac)) break;
      if (peek() == ReaderToken::LParen) i_ = token_end_;
      while (true) {  // the patterns, which are words, not commands
        if (peek() == ReaderToken::Word) read_word(mask);
        const ReaderToken token = peek();
        if (token == ReaderToken::Pipe) {
          i_ = token_end_;
          continue;
        }
        if (token == ReaderToken::RParen) i_ = token_end_;
        break;
      }
      list(ReaderStop{reserved_esac, false, true});
      if (peek() == ReaderToken::CaseEnd) i_ = token_end_;
      if (i_ == before) ++i_;
    }
    --depth_;
    return compound("case", start, input);
  }

  // "[[ ... ]]": its words are not commands, but their substitutions are.
  std::size_t condition_command(std::size_t start, std::optional<std::size_t> input) {
    std::vector<Word> words{keyword_word(i_, reserved_end_)};
    i_ = reserved_end_;
    std::string mask;
    while (true) {
      const ReaderToken token = peek();
      if (token == ReaderToken::End) break;
      if (token == ReaderToken::Newline) {
        consume_newline();
        continue;
      }
      if (token == ReaderToken::Word) {
        if (plain_word_here() == "]]") {
          words.push_back(keyword_word(i_, i_ + 2));
          i_ += 2;
          break;
        }
        words.push_back(read_word(mask));
        continue;
      }
      if (token == ReaderToken::Redirect && (s_[i_] == '<' || s_[i_] == '>')) {  // a comparison
        words.push_back(keyword_word(i_, i_ + 1));
        ++i_;
        continue;
      }
      if (token == ReaderToken::AndIf || token == ReaderToken::OrIf || token == ReaderToken::LParen ||
          token == ReaderToken::RParen || token == ReaderToken::Pipe) {  // "|" in a pattern or a regular expression
        i_ = token_end_;
        continue;
      }
      break;
    }
    header("[[", start, std::move(words));
    return compound("[[", start, input);
  }

  std::size_t arithmetic_command(std::size_t start, std::optional<std::size_t> input) {
    Word scratch;
    read_arithmetic(scratch);
    header("((", start, {keyword_word(start, i_)});
    return compound("((", start, input);
  }

  // After a function's name: "(" and ")", if written.
  bool function_parens() {
    const std::size_t saved = i_;
    std::size_t j = i_;
    while (reader_blank(char_at(j))) ++j;
    if (char_at(j) == '(') {
      ++j;
      while (reader_blank(char_at(j))) ++j;
      if (char_at(j) == ')') {
        i_ = j + 1;
        return true;
      }
    }
    i_ = saved;
    return false;
  }

  void function_body() {
    skip_newlines();
    const ScopeSaved saved = open_scope(Scope::Kind::Function);
    ++depth_;
    command(std::nullopt);
    --depth_;
    leave(saved);
  }

  // "coproc NAME { ...; }": the name before a compound command.
  void coproc_name() {
    const std::string_view name = plain_word_here();
    if (name.empty() || reserved_here() != reserved_none) return;
    const std::size_t saved = i_;
    i_ += name.size();
    const ReaderToken token = peek();
    const std::uint32_t reserved = token == ReaderToken::Word ? reserved_here() : reserved_none;
    if (token == ReaderToken::LParen || (reserved != reserved_none && (reserved & reserved_closers) == 0)) return;
    i_ = saved;
  }

  std::optional<std::size_t> simple(std::optional<std::size_t> input) {
    Command command;
    command.input = input;
    const std::size_t id = new_id();
    const std::size_t start = i_;
    std::size_t end = i_;
    std::string mask;
    while (true) {
      const ReaderToken token = peek();
      if (token == ReaderToken::Redirect) {
        redirect(command, id);
        end = i_;
        continue;
      }
      if (token != ReaderToken::Word) break;
      Word word = read_word(mask);
      end = i_;
      if (command.words.empty() && word.literal() && !word.quoted && function_parens()) {
        out_.functions_.push_back(std::move(word.text));
        function_body();
        return std::nullopt;
      }
      push_words(std::move(word), mask, command.words);
    }
    if (command.words.empty() && command.redirections.empty()) return std::nullopt;
    command.text = s_.substr(start, end - start);
    return emit(std::move(command), id);
  }

  void redirect(Command& command, std::size_t id) {
    if (reader_digit(s_[i_])) {
      while (reader_digit(char_at(i_))) ++i_;
    } else if (s_[i_] == '{') {
      i_ = s_.find('}', i_) + 1;
    }
    static constexpr std::array<std::string_view, 12> operators = {"<<<", "<<-", "&>>", "<<", "<>", "<&",
                                                                   ">>",  ">&",  ">|",  "&>", "<",  ">"};
    std::string_view op = ">";
    for (std::string_view candidate : operators) {
      std::size_t j = i_;
      bool matches = true;
      for (char c : candidate) {
        if (char_at(j) != c) {
          matches = false;
          break;
        }
        j = skip_joins(j + 1);
      }
      if (matches) {
        op = candidate;
        i_ = j;
        break;
      }
    }
    Redirection redirection;
    redirection.op = op;
    std::string mask;
    if (peek() == ReaderToken::Word) redirection.target = read_word(mask);
    const std::string& target = redirection.target.text;
    const bool descriptor = !target.empty() &&
                            (target == "-" || std::all_of(target.begin(), target.end(), reader_digit));
    if (op == "<<" || op == "<<-") {
      redirection.kind = Redirection::Kind::HereDocument;
      redirection.body_expands = !redirection.target.quoted;
      pending_.push_back(
          {id, command.redirections.size(), target, op == "<<-", redirection.body_expands, out_.scope_, out_.member_});
    } else if (op == "<<<") {
      redirection.kind = Redirection::Kind::HereString;
    } else if (op == "<") {
      redirection.kind = Redirection::Kind::Input;
    } else if (op == "<&" || (op == ">&" && descriptor)) {
      redirection.kind = Redirection::Kind::Duplicate;
    } else {
      redirection.kind = Redirection::Kind::Output;
    }
    command.redirections.push_back(std::move(redirection));
  }

  // ---- words ----

  static void append(Word& word, std::string& mask, char c, char kind) {
    word.text += c;
    mask += kind;
  }

  Word read_word(std::string& mask) {
    Word word;
    mask.clear();
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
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
      if (c == '(' && !word.text.empty() && mask.back() == 'u' &&
          std::string_view("?*+@!").find(word.text.back()) != std::string_view::npos) {
        // An extended pattern ("@(a|b)", "+(x)"): part of the word, which bash
        // matches against file names once extglob is on (and refuses otherwise).
        const std::size_t close = std::min(balanced_end(i_ + 1), s_.size() - 1);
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
      word.text.append(s_.substr(i_, end - i_));
      mask.append(end - i_, 'u');
      i_ = end;
    }
    word.raw = s_.substr(start, i_ - start);
    word.mask = mask;
    word.pattern = word.pattern || file_pattern(word.text, mask);
    return word;
  }

  // Whether unquoted characters of a word make a file-name pattern: "*", "?", or
  // a "[" that a later "]" closes.
  static bool file_pattern(std::string_view text, std::string_view mask) {
    for (std::size_t k = 0; k < text.size() && k < mask.size(); ++k) {
      if (mask[k] != 'u') continue;
      if (text[k] == '*' || text[k] == '?') return true;
      if (text[k] == '[' && text.find(']', k + 2) != std::string_view::npos) return true;
    }
    return false;
  }

  // A "$" or "`" at the current character: an expansion, or a plain "$".
  bool expansion_here(Word& word, std::string& mask, std::size_t start, bool quoted) {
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

  void double_quoted(Word& word, std::string& mask, std::size_t start) {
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

  void ansi_c_quoted(Word& word, std::string& mask) {
    word.quoted = true;
    i_ += 2;
    std::string decoded;
    while (i_ < s_.size() && s_[i_] != '\'') {
      if (s_[i_] == '\\') {
        i_ += 1 + decode_escape(s_, i_ + 1, decoded);
      } else {
        decoded += s_[i_++];
      }
    }
    i_ = std::min(i_ + 1, s_.size());
    for (char c : decoded) append(word, mask, c, 'q');
  }

  void record(Word& word, std::string& mask, std::size_t word_start, std::size_t begin, Expansion::Kind kind,
              bool quoted, std::string_view name) {
    const std::string_view raw = s_.substr(begin, i_ - begin);
    word.expansions.push_back(Expansion{kind, quoted, static_cast<std::uint32_t>(word.text.size()),
                                        static_cast<std::uint32_t>(begin - word_start),
                                        static_cast<std::uint32_t>(raw.size()), name});
    word.text += raw;
    mask.append(raw.size(), 'x');
  }

  // A "$" expansion at the current character; false when the "$" is a plain one.
  bool dollar(Word& word, std::string& mask, std::size_t word_start, bool quoted) {
    const std::size_t begin = i_;
    const std::size_t j = skip_joins(i_ + 1);
    const char d = char_at(j);
    if (d == '(') {
      const std::size_t k = skip_joins(j + 1);
      if (char_at(k) == '(' && arithmetic_at(skip_joins(k + 1))) {
        i_ = skip_joins(k + 1);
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
    if (reader_digit(d) || (d != '\0' && std::string_view("@*#?-$!").find(d) != std::string_view::npos)) {
      i_ = j + 1;
      record(word, mask, word_start, begin, Expansion::Kind::Parameter, quoted, s_.substr(j, 1));
      return true;
    }
    return false;
  }

  // Past the ")" that closes the "(" before `from`, quotes and escapes skipped;
  // the text's end when there is none.
  std::size_t balanced_end(std::size_t from) const {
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

  // Whether "((" before `from` opens arithmetic: its first ")" at depth 0 is
  // directly followed by another ")". Otherwise bash reads two parentheses.
  bool arithmetic_at(std::size_t from) const {
    const std::size_t close = balanced_end(from);
    return close < s_.size() && char_at(skip_joins(close + 1)) == ')';
  }

  // The commands of "$(...)" or "<(...)", from after the parenthesis.
  void substitution_body() {
    if (depth_ >= depth_limit) {
      const std::size_t close = balanced_end(i_);
      out_.unread_.push_back(s_.substr(i_, close - i_));
      i_ = std::min(close + 1, s_.size());
      return;
    }
    nested_list(ReaderStop{0, true});
    if (peek() == ReaderToken::RParen) i_ = token_end_;
  }

  // One character of the text inside "${...}" or arithmetic: quotes and escapes
  // are passed over, substitutions read (their commands kept), anything else
  // passed.
  void pass_inner_character(Word& scratch, std::string& mask) {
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

  // The text of "${...}" from after the brace, its substitutions read; the name
  // when it is a plain parameter.
  std::string_view parameter_body() {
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

  // Arithmetic from after "((" to past its "))", its substitutions read.
  void read_arithmetic(Word& scratch) {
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

  void backquote(Word& word, std::string& mask, std::size_t word_start, bool in_double_quotes) {
    const std::size_t begin = i_;
    std::size_t j = i_ + 1;
    std::string inner;
    while (j < s_.size() && s_[j] != '`') {
      if (s_[j] == '\\' && j + 1 < s_.size()) {
        const char d = s_[j + 1];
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
    out_.texts_.push_back(std::move(inner));
    if (depth_ >= depth_limit) {
      out_.unread_.push_back(out_.texts_.back());
    } else {
      ShellParser nested(out_, out_.texts_.size() - 1, depth_ + 1);
      nested.read_script();
    }
    record(word, mask, word_start, begin, Expansion::Kind::Command, in_double_quotes, {});
  }

  // Whether the word so far is "NAME=" or "NAME+=", unquoted: "(" opens an array.
  static bool array_start(const Word& word, const std::string& mask) {
    std::string_view text = word.text;
    if (!word.literal() || mask.find_first_not_of('u') != std::string::npos || !text.ends_with('=')) return false;
    text.remove_suffix(1);
    if (text.ends_with('+')) text.remove_suffix(1);
    return !text.empty() && reader_name_start(text[0]) && std::all_of(text.begin(), text.end(), reader_name_char);
  }

  void array_elements(Word& word, std::string& mask, std::size_t start) {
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
        i_ = std::max(token_end_, i_ + 1);
      }
    }
    --depth_;
    i_ = std::min(i_, s_.size());
    record(word, mask, start, begin, Expansion::Kind::Array, false, {});
  }

  // The word, or the words its braces expand to, appended to `words`.
  static void push_words(Word&& word, const std::string& mask, std::vector<Word>& words) {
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
      if (one.text.empty() && !word.quoted) continue;
      Word copy;
      copy.text = std::move(one.text);
      copy.mask = std::move(one.mask);
      copy.raw = word.raw;
      copy.quoted = word.quoted;
      copy.pattern = word.pattern;
      words.push_back(std::move(copy));
    }
  }

  static constexpr std::size_t no_index = static_cast<std::size_t>(-1);

  Reading& out_;
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_;
  std::size_t token_end_ = 0;
  std::size_t reserved_end_ = 0;
  std::size_t next_id_ = 0;
  std::vector<std::size_t> emitted_;  // command id -> index in the reading
  std::vector<Pending> pending_;      // here-documents whose bodies follow the next line break
  std::vector<Waiting> waiting_;      // bodies of commands not yet complete
};

Reading::Reading(std::string_view text) {
  texts_.emplace_back(text);
  ShellParser parser(*this, 0, 0);
  parser.read_script();
}

namespace {

// The scopes that hold a command, the innermost first.
std::vector<std::size_t> holding_scopes(const std::vector<Scope>& scopes, const Command& command) {
  std::vector<std::size_t> chain;
  for (std::optional<std::size_t> scope = command.scope;
       scope && *scope < scopes.size() && chain.size() < scopes.size(); scope = scopes[*scope].parent) {
    chain.push_back(*scope);
  }
  return chain;
}

}  // namespace

bool Reading::may_run_before(std::size_t first, std::size_t second) const {
  if (first >= commands_.size() || second >= commands_.size() || first == second) return true;
  const std::vector<std::size_t> earlier = holding_scopes(scopes_, commands_[first]);
  const std::vector<std::size_t> later = holding_scopes(scopes_, commands_[second]);
  for (std::size_t scope : later) {
    if (scopes_[scope].kind == Scope::Kind::Function || scopes_[scope].background) return true;
  }
  // The innermost scope that holds both (at `earlier[i]` and `later[j]`), and
  // what stands in it for each: the scope below it, or the command itself.
  std::size_t i = 0;
  std::size_t j = later.size();
  for (; i < earlier.size(); ++i) {
    j = static_cast<std::size_t>(std::find(later.begin(), later.end(), earlier[i]) - later.begin());
    if (j < later.size()) break;
  }
  if (j == later.size()) {
    // Two pipelines of the text's own list, one after the other.
    return earlier.empty() || later.empty() || earlier.back() < later.back();
  }
  for (std::size_t k = i; k < earlier.size(); ++k) {
    if (scopes_[earlier[k]].kind == Scope::Kind::Loop) return true;  // run again after the later one
  }
  struct Standing {
    bool command;
    std::size_t scope;
    std::size_t member;
  };
  const Standing a = i == 0 ? Standing{true, 0, commands_[first].member}
                            : Standing{false, earlier[i - 1], scopes_[earlier[i - 1]].member};
  const Standing b = j == 0 ? Standing{true, 0, commands_[second].member}
                            : Standing{false, later[j - 1], scopes_[later[j - 1]].member};
  if (scopes_[earlier[i]].kind == Scope::Kind::Pipeline && a.member != b.member) return true;  // side by side
  // One holds the other (a compound command and what it runs, a command and
  // its substitutions), or two lists of one compound command in the order written.
  if (a.command || b.command) return true;
  return a.scope < b.scope;
}

bool Reading::in_background(std::size_t command) const {
  if (command >= commands_.size()) return true;
  const std::vector<std::size_t> chain = holding_scopes(scopes_, commands_[command]);
  return std::any_of(chain.begin(), chain.end(), [&](std::size_t scope) { return scopes_[scope].background; });
}

}  // namespace quorb_sdk::floors::detail
