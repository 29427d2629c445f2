// The shell reader's commands: lists, pipelines, simple and compound commands,
// function bodies, redirections and here-documents, and the scopes that say
// which commands may run before which (quorb_sdk/detail/shell_parser.h).
#include "quorb_sdk/detail/shell_reader.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/text.h"
#include "quorb_sdk/detail/shell_parser.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {

// With an empty stop, `list` returns at the end of the text alone: a stray "done", ")" or ";;" is
// passed over, so the commands after it are still read. `finish` must come last, because it
// settles the here-documents whose bodies no line break brought in.
void ShellParser::read_script() {
  list(ReaderStop{});
  finish();
}

void ShellParser::read_here_body() {
  // The word and mask are thrown away; what counts is what `dollar` and `backquote` add to the
  // reading while they pass the expansions. Both are told they stand in double quotes, since a
  // quote character in a here-document's body is plain text and must not hide a "$(...)" after it.
  Word scratch;
  std::string mask;
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == '\\') {
      // A backslash takes the next character with it, so "\$(x)" starts no substitution. At the
      // text's last character this steps one past the end, which the loop's "<" test allows for.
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

std::size_t ShellParser::skip_joins(std::size_t j) const {
  while (j + 1 < s_.size() && s_[j] == '\\' && s_[j + 1] == '\n') j += 2;
  return j;
}

// Called where a token may start, so a "#" found here opens a comment, while one inside a word is
// left to the word's reader. The comment's line break is not consumed: `peek` has to return it as
// a Newline for pending here-documents to get their bodies.
void ShellParser::skip_blanks() {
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

// Moves `i_` to the token's first character but not past it. For operators and line breaks it sets
// `token_end_`, which the caller assigns to `i_` to take the token. For Word and Redirect
// `token_end_` keeps an older value and must not be used: `read_word`, `reserved_end_` or
// `redirect` move on from those.
ReaderToken ShellParser::peek() {
  skip_blanks();
  if (i_ >= s_.size()) return ReaderToken::End;
  const char c = s_[i_];
  // The second character is looked up past line continuations, so "&", backslash, line break, "&"
  // is still one "&&".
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
    // "<(" and ">(" begin a process substitution, which is part of a word, not a redirection.
    case '>': return d == '(' ? ReaderToken::Word : ReaderToken::Redirect;
    default: break;
  }
  // A number or "{name}" directly before "<" or ">" belongs to the redirection. For "2>&1", `k`
  // stops after the "2", finds ">" with no "(" behind it, and the token is a Redirect. "{fd}>log"
  // goes the same way, while "{}>log" resets `k` to `i_` and stays a Word, as does "2a>log".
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

std::uint32_t ShellParser::reserved_here() {
  std::size_t j = i_;
  while (j < s_.size() && !reader_meta(s_[j]) && s_[j] != '\'' && s_[j] != '"' && s_[j] != '\\' && s_[j] != '$' &&
         s_[j] != '`') {
    ++j;
  }
  // The longest reserved word, "function", has 8 characters. A scan that stopped at a quote,
  // backslash, "$" or "`" means the word goes on in a form that bash doesn't take as reserved, so
  // "do" counts before ";" but not in "do'x'".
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

bool ShellParser::take_reserved(std::uint32_t bit) {
  if (reserved_next() != bit) return false;
  i_ = reserved_end_;
  return true;
}

std::string_view ShellParser::plain_word_here() {
  if (peek() != ReaderToken::Word) return {};
  std::size_t j = i_;
  while (j < s_.size() && !reader_meta(s_[j]) && s_[j] != '\'' && s_[j] != '"' && s_[j] != '\\' && s_[j] != '$' &&
         s_[j] != '`') {
    ++j;
  }
  if (j < s_.size() && !reader_meta(s_[j])) return {};
  return s_.substr(i_, j - i_);
}

// Needs `peek` to have just returned Newline, since it relies on `token_end_`. The bodies follow
// the line in the order of their operators, so each read starts where the previous one left `i_`.
// Every line break between tokens has to be taken through here, or a body would be read as
// commands.
void ShellParser::consume_newline() {
  i_ = token_end_;
  for (Pending& pending : pending_) {
    std::string body;
    here_document_body(pending, body);
    deliver(pending, std::move(body), pending.expands);
  }
  pending_.clear();
}

// Backslashes escape one another in pairs, so an odd count leaves one that joins the lines: one or
// three do, two don't.
bool ShellParser::continued_line(std::string_view line) {
  std::size_t backslashes = 0;
  while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

void ShellParser::here_document_body(const Pending& pending, std::string& body) {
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
      // For a line made of tabs alone the search finds nothing, and the minimum then removes the
      // whole line. The stripped form is used for the first line of a joined group; tabs that
      // begin a continuation line stay in the body.
      if (pending.strip_tabs) physical.remove_prefix(std::min(physical.find_first_not_of('\t'), physical.size()));
      if (first) {
        line = physical;
        if (other_end == std::string_view::npos && physical == pending.delimiter) other_end = at;
      }
      first = false;
      // With the unquoted delimiter "EOF", the lines "EO\" and "F" join to "EOF" and end the body.
      // A backslash on the text's last line has no line break to join over, so it is kept. If no
      // line matches, the body runs to the end of the text.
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

void ShellParser::skip_newlines() {
  while (peek() == ReaderToken::Newline) consume_newline();
}

// The current scope and member live in the `Reading`, not in the parser, so that a parser started
// for a here-document's body files its commands in the right place. Each `enter` must be undone by
// `leave` with what it returned, innermost first.
ShellParser::ScopeSaved ShellParser::enter(std::optional<std::size_t> scope, std::size_t member) {
  ScopeSaved saved{out_.scope_, out_.member_};
  out_.scope_ = scope;
  out_.member_ = member;
  return saved;
}

void ShellParser::leave(const ScopeSaved& saved) {
  out_.scope_ = saved.scope;
  out_.member_ = saved.member;
}

// The scope is added before anything inside it, so a scope's index is greater than its parent's,
// and indices grow in the order scopes are opened. `may_run_before` compares indices on that
// ground.
ShellParser::ScopeSaved ShellParser::open_scope(Scope::Kind kind) {
  out_.scopes_.push_back(Scope{kind, out_.scope_, out_.member_, false});
  return enter(out_.scopes_.size() - 1, 0);
}

// An id is handed out before its command is complete, and commands inside it may be emitted first,
// so ids and indices differ; `emitted_` links them, with `no_index` for ids not emitted yet.
// Bodies that arrived early, because a line break was read before the command ended, are moved in
// from `waiting_` here.
std::size_t ShellParser::emit(Command&& command, std::size_t id) {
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

void ShellParser::deliver(const Pending& pending, std::string body, bool expands) {
  const std::size_t id = pending.id;
  const std::size_t redirection = pending.redirection;
  if (expands && !body.empty()) {
    // Past the depth limit the body is listed as unread instead of being parsed, so deep nesting
    // can't exhaust the stack and the gap still shows in the reading.
    if (depth_ >= depth_limit) {
      out_.texts_.push_back(body);
      out_.unread_.push_back(out_.texts_.back());
    } else {
      out_.texts_.push_back(body);
      // By the time the line break comes, the command's pipeline has usually been left. In "cat
      // <<E | sh" a "$(...)" in the body must be filed under `cat`, member 0 of that pipeline, not
      // under whatever scope is current now.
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

void ShellParser::finish() {
  // The text ended before a line break, so these bodies are empty. Passing false for `expands`
  // keeps them from being read.
  for (Pending& pending : pending_) deliver(pending, {}, false);
  pending_.clear();
}

// Returns with the stopping token still unread; the caller takes it. Operators with no command
// before them are passed over.
void ShellParser::list(const ReaderStop& stop) {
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
        // This test must precede the one for closers: the words that lists stop at, such as "done"
        // or "fi", are closers themselves and would otherwise be skipped.
        if ((reserved & stop.words) != 0) return;
        if ((reserved & reserved_closers) != 0) {
          i_ = reserved_end_;
          continue;
        }
        break;
      }
      default: break;
    }
    // Taken just before the list, so that "&" reaches this list's own pipelines. In "a; b &" `b`
    // alone is marked; in "a && b &" both are. Scopes deeper inside are left unmarked, since
    // readers of the flag walk up the parents. The "&" itself is consumed on the next turn.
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

void ShellParser::and_or() {
  pipeline();
  while (true) {
    const ReaderToken token = peek();
    if (token != ReaderToken::AndIf && token != ReaderToken::OrIf) return;
    i_ = token_end_;
    skip_newlines();
    pipeline();
  }
}

void ShellParser::pipeline() {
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
  // One scope covers the whole pipeline, and `member_` numbers its parts: in "a | b | c" they are
  // 0, 1 and 2, and the `input` of `b` is the index of `a`. A part that emits nothing, such as a
  // function definition, leaves the next one without an input.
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

std::optional<std::size_t> ShellParser::command(std::optional<std::size_t> input) {
  const ReaderToken token = peek();
  const std::size_t start = i_;
  if (token == ReaderToken::Word) {
    const std::uint32_t reserved = reserved_here();
    // The closer is left unread, so the list that awaits it can stop there.
    if ((reserved & reserved_closers) != 0) return std::nullopt;
    // At the limit a compound command's opening word is read as the start of a simple command,
    // which ends the recursion while the text after it is still read.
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
        // The condition stands inside the loop's scope along with the body, since both run again
        // on every round. The scope is left before `compound`, so the redirections after "done"
        // are filed outside the loop.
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
      case reserved_function: {
        i_ = reserved_end_;
        std::string name;
        if (peek() == ReaderToken::Word) {
          std::string mask;
          name = read_word(mask).text;
          out_.functions_.push_back(name);
        }
        function_parens();
        function_body(std::move(name));
        return std::nullopt;
      }
      case reserved_coproc: {
        i_ = reserved_end_;
        coproc_name();
        // bash starts a coprocess and goes on without waiting for it.
        if (out_.scope_) out_.scopes_[*out_.scope_].background = true;
        // Without this, a long run of "coproc coproc coproc ..." would recurse without reaching
        // the depth limit.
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
    // "((x+1))" is arithmetic. In "((a); (b))" the first ")" that closes at this level is followed
    // by ";", so it is read as a subshell holding two more.
    if (char_at(j) == '(' && arithmetic_at(skip_joins(j + 1))) {
      i_ = skip_joins(j + 1);
      return arithmetic_command(start, input);
    }
    i_ = token_end_;
    const ScopeSaved saved = open_scope(Scope::Kind::Subshell);
    nested_list(ReaderStop{0, true});
    leave(saved);
    if (peek() == ReaderToken::RParen) i_ = token_end_;
    return compound("(", start, input);
  }
  if (token == ReaderToken::Redirect) return simple(input);
  return std::nullopt;
}

void ShellParser::nested_list(const ReaderStop& stop) {
  ++depth_;
  list(stop);
  --depth_;
}

// Called once the closing word is taken and the construct's own scope is left. The entry therefore
// comes after those of the commands it runs, and its redirections are filed in the enclosing
// scope. `start` is where the keyword stands, so the text covers the whole construct.
std::size_t ShellParser::compound(std::string_view keyword, std::size_t start, std::optional<std::size_t> input) {
  Command command;
  command.kind = Command::Kind::Compound;
  command.keyword = keyword;
  command.input = input;
  const std::size_t id = new_id();
  while (peek() == ReaderToken::Redirect) redirect(command, id);
  command.text = s_.substr(start, i_ - start);
  return emit(std::move(command), id);
}

// The words of "for", "case", "[[" and "((" get an entry of their own, emitted ahead of the body's
// commands and apart from the `Compound` entry that follows them.
void ShellParser::header(std::string_view keyword, std::size_t start, std::vector<Word> words) {
  Command command;
  command.kind = Command::Kind::Header;
  command.keyword = keyword;
  command.words = std::move(words);
  command.text = s_.substr(start, i_ - start);
  emit(std::move(command), new_id());
}

Word ShellParser::keyword_word(std::size_t from, std::size_t to) const {
  Word word;
  word.raw = s_.substr(from, to - from);
  word.text = std::string(word.raw);
  return word;
}

// Entered with "if" already taken. No scope is opened for the branches: their pipelines lie
// directly in the enclosing scope and so count as running in the order written, even where bash
// would run just one of them. A missing "then" or "fi" is tolerated, since `take_reserved` simply
// doesn't move.
std::size_t ShellParser::if_command(std::size_t start, std::optional<std::size_t> input) {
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

bool ShellParser::word_then_in(std::vector<Word>& words, std::string& mask) {
  if (peek() == ReaderToken::Word) words.push_back(read_word(mask));
  skip_newlines();
  if (plain_word_here() != "in") return false;
  words.push_back(keyword_word(i_, i_ + 2));
  i_ += 2;
  return true;
}

std::size_t ShellParser::for_command(std::string_view keyword, std::size_t start, std::optional<std::size_t> input) {
  // Relies on `command` having just recognised the keyword: `i_` is still at its start and
  // `reserved_end_` just past it.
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
  // The header is emitted before the loop's scope opens because the word list is expanded once,
  // not on every round.
  header(keyword, start, std::move(words));
  if (peek() == ReaderToken::Semi) i_ = token_end_;
  skip_newlines();
  const ScopeSaved saved = open_scope(Scope::Kind::Loop);
  // bash also takes a brace group in place of "do ... done" here.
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

std::size_t ShellParser::case_command(std::size_t start, std::optional<std::size_t> input) {
  std::vector<Word> words{keyword_word(i_, reserved_end_)};
  i_ = reserved_end_;
  std::string mask;
  word_then_in(words, mask);
  header("case", start, std::move(words));
  // Raised by hand instead of through `nested_list`, as the patterns between the lists belong to
  // the same level.
  ++depth_;
  while (true) {
    const std::size_t before = i_;
    skip_newlines();
    if (peek() == ReaderToken::End || take_reserved(reserved_esac)) break;
    if (peek() == ReaderToken::LParen) i_ = token_end_;
    while (true) {  // the patterns, which are words, not commands
      // The pattern word is dropped, but reading it keeps the commands of its substitutions. In
      // "a|b)" the loop takes "a", "|", "b" and then the ")".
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

std::size_t ShellParser::condition_command(std::size_t start, std::optional<std::size_t> input) {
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
    // A ";" or a single "&" ends the condition even without "]]"; the rest is left to the
    // enclosing list.
    break;
  }
  header("[[", start, std::move(words));
  return compound("[[", start, input);
}

std::size_t ShellParser::arithmetic_command(std::size_t start, std::optional<std::size_t> input) {
  Word scratch;
  read_arithmetic(scratch);
  header("((", start, {keyword_word(start, i_)});
  return compound("((", start, input);
}

// Looks past blanks but not line breaks, and moves `i_` only when both parentheses are there: "f (
// )" qualifies, "f (a)" doesn't.
bool ShellParser::function_parens() {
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

// The body is read once, where it is defined, and may be any single command. Its scope carries the
// function's name, and `may_run_before` treats what it holds as able to run at any later call.
void ShellParser::function_body(std::string name) {
  skip_newlines();
  const ScopeSaved saved = open_scope(Scope::Kind::Function);
  out_.scopes_.back().function = std::move(name);
  ++depth_;
  command(std::nullopt);
  --depth_;
  leave(saved);
}

// Looks one token ahead to tell a name from a command. In "coproc NAME {" the name is passed over;
// in "coproc cat file" the next token opens no compound command, so `i_` goes back and `cat` is
// read as the command.
void ShellParser::coproc_name() {
  const std::string_view name = plain_word_here();
  if (name.empty() || reserved_here() != reserved_none) return;
  const std::size_t saved = i_;
  i_ += name.size();
  const ReaderToken token = peek();
  const std::uint32_t reserved = token == ReaderToken::Word ? reserved_here() : reserved_none;
  if (token == ReaderToken::LParen || (reserved != reserved_none && (reserved & reserved_closers) == 0)) return;
  i_ = saved;
}

std::optional<std::size_t> ShellParser::simple(std::optional<std::size_t> input) {
  Command command;
  command.input = input;
  const std::size_t id = new_id();
  const std::size_t start = i_;
  // Kept apart from `i_` because `peek` moves `i_` over blanks and comments; the command's text is
  // to end with its last word or redirection.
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
    // A definition is recognised at the first word alone, and only when that is unquoted and
    // literal. It returns no index, since defining a function runs nothing that could feed a pipe.
    if (command.words.empty() && word.literal() && !word.quoted && function_parens()) {
      out_.functions_.push_back(word.text);
      function_body(std::move(word.text));
      return std::nullopt;
    }
    push_words(std::move(word), mask, command.words);
  }
  // Redirections without words, as in ">file", still make a command: bash opens, and so truncates,
  // the file.
  if (command.words.empty() && command.redirections.empty()) return std::nullopt;
  command.text = s_.substr(start, end - start);
  return emit(std::move(command), id);
}

void ShellParser::redirect(Command& command, std::size_t id) {
  if (reader_digit(s_[i_])) {
    while (reader_digit(char_at(i_))) ++i_;
  } else if (s_[i_] == '{') {
    // `peek` returned Redirect for this "{", so the closing brace is there. The descriptor's
    // number or name is passed over and not stored.
    i_ = s_.find('}', i_) + 1;
  }
  // Tried in order, so a longer operator must stand before any shorter one it begins with;
  // otherwise "<<-" would match as "<<" and leave "-" to the delimiter.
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
  // Tells ">&2" and ">&-", which copy or close a descriptor, from ">&log", which writes a file.
  // "<>" ends up as Output below, because it opens its file for writing too.
  const bool descriptor = !target.empty() && (target == "-" || std::all_of(target.begin(), target.end(), reader_digit));
  if (op == "<<" || op == "<<-") {
    redirection.kind = Redirection::Kind::HereDocument;
    redirection.body_expands = !redirection.target.quoted;
    // The current size is the index this redirection gets when it is added at the end of the
    // function, so this must happen first. Scope and member are saved now because the body is read
    // later.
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

Reading::Reading(std::string_view text) {
  // The parser views this stored copy, not the caller's text, so it must be in place before the
  // parser is made, and must stay put as texts are added.
  texts_.emplace_back(text);
  ShellParser parser(*this, 0, 0);
  parser.read_script();
}

namespace {

// The scopes that hold a command, the innermost first.
std::vector<std::size_t> holding_scopes(const std::vector<Scope>& scopes, const Command& command) {
  // The last element is the outermost scope. The bound on the chain's length ends the walk even if
  // the parents formed a circle.
  std::vector<std::size_t> chain;
  for (std::optional<std::size_t> scope = command.scope;
       scope && *scope < scopes.size() && chain.size() < scopes.size(); scope = scopes[*scope].parent) {
    chain.push_back(*scope);
  }
  return chain;
}

}  // namespace

// Answers true wherever the order can't be told, including for unknown indices and for a command
// against itself. A later command in a function or in the background may be reached after
// anything, so the order written says nothing about it.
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
  // From `i` outward every scope holds both commands. In "while x; do a; b; done", `b` may run
  // before `a`, on the round before.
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
  // In "{ a; b; }" the outer pipeline is scope 0, that of `a` is 1 and that of `b` is 2: `a` may
  // run before `b` (1 < 2), but not the other way round.
  return a.scope < b.scope;
}

bool Reading::shares_shell(std::size_t mover, std::size_t command) const {
  if (mover >= commands_.size() || command >= commands_.size()) return true;
  const std::vector<std::size_t> moving = holding_scopes(scopes_, commands_[mover]);
  const std::vector<std::size_t> running = holding_scopes(scopes_, commands_[command]);
  // Every subshell around `mover` must also hold `command`. For "(cd x; a)" it does, so the answer
  // is true; for "(cd x); a" the subshell is gone before `a` runs, so it is false. Unknown indices
  // give true.
  return std::all_of(moving.begin(), moving.end(), [&](std::size_t scope) {
    return scopes_[scope].kind != Scope::Kind::Subshell ||
           std::find(running.begin(), running.end(), scope) != running.end();
  });
}

bool Reading::in_background(std::size_t command) const {
  if (command >= commands_.size()) return true;
  const std::vector<std::size_t> chain = holding_scopes(scopes_, commands_[command]);
  // The flag is set on pipelines, so a command nested deeper is found through the scopes above it.
  return std::any_of(chain.begin(), chain.end(), [&](std::size_t scope) { return scopes_[scope].background; });
}

}  // namespace quorb_sdk::floors::detail
