#pragma once
// The shell reader's parser (shell_reader.cpp: commands, compound commands,
// redirections and scopes; shell_reader_words.cpp: words, quotes, expansions
// and substitutions): a recursive-descent reading of bash's grammar that keeps
// every command it meets, in the order bash would start them, into a
// `Reading`. One parser reads one text of the reading, on one thread. Internal
// to the reader (quorb_sdk/detail/shell_reader.h).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_sdk/detail/shell_reader.h"

namespace quorb_sdk::floors::detail {

inline bool reader_blank(char c) { return c == ' ' || c == '\t'; }

// The characters that end an unquoted word.
inline bool reader_meta(char c) {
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
inline constexpr ReaderPlainBytes reader_plain_bytes;
inline bool reader_plain(char c) { return reader_plain_bytes.plain[static_cast<unsigned char>(c)]; }

inline bool reader_digit(char c) { return c >= '0' && c <= '9'; }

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
inline constexpr std::uint32_t reserved_closers = reserved_rbrace | reserved_do | reserved_done | reserved_elif |
                                                  reserved_else | reserved_esac | reserved_fi | reserved_then;

inline constexpr std::array<std::pair<std::string_view, std::uint32_t>, 20> reserved_words = {{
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

class ShellParser {
 public:
  ShellParser(Reading& out, std::size_t text, int depth) : out_(out), s_(out.texts_[text]), depth_(depth) {}

  void read_script();

  // The text is a here-document's body whose delimiter was unquoted: only its
  // expansions are read.
  void read_here_body();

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
  std::size_t skip_joins(std::size_t j) const;

  // Blanks, line continuations and comments before a token.
  void skip_blanks();

  ReaderToken peek();

  // The reserved word at the current token, if it is one; `reserved_end_` is set
  // past it.
  std::uint32_t reserved_here();

  std::uint32_t reserved_next() { return peek() == ReaderToken::Word ? reserved_here() : reserved_none; }

  bool take_reserved(std::uint32_t bit);

  // The plain word at the current token (no quotes or expansions), or empty.
  std::string_view plain_word_here();

  void consume_newline();

  // Whether a line ends in a backslash that is not itself escaped.
  static bool continued_line(std::string_view line);

  // A here-document's body from the current character, past the line that ends
  // it, as bash reads it: with an unquoted delimiter a line that ends in a
  // backslash goes on with the next one, joined, before it is compared with the
  // delimiter. Dash joins them too, but compares the first line as written; where
  // it ends the body elsewhere, the text after its end is kept as another reading.
  void here_document_body(const Pending& pending, std::string& body);

  void skip_newlines();

  // ---- commands ----

  std::size_t new_id() { return next_id_++; }

  // ---- scopes ----

  struct ScopeSaved {
    std::optional<std::size_t> scope;
    std::size_t member;
  };
  ScopeSaved enter(std::optional<std::size_t> scope, std::size_t member);
  void leave(const ScopeSaved& saved);
  // A new scope inside the current one, entered.
  ScopeSaved open_scope(Scope::Kind kind);

  std::size_t emit(Command&& command, std::size_t id);

  void deliver(const Pending& pending, std::string body, bool expands);

  void finish();

  void list(const ReaderStop& stop);

  void and_or();

  void pipeline();

  std::optional<std::size_t> command(std::optional<std::size_t> input);

  void nested_list(const ReaderStop& stop);

  // The redirections after a compound command, and its entry.
  std::size_t compound(std::string_view keyword, std::size_t start, std::optional<std::size_t> input);

  void header(std::string_view keyword, std::size_t start, std::vector<Word> words);

  // A word made of one reserved word or operator as written at [from, to).
  Word keyword_word(std::size_t from, std::size_t to) const;

  std::size_t if_command(std::size_t start, std::optional<std::size_t> input);

  // "NAME in" of "for" and "select", "WORD in" of "case": the word, then "in"
  // when it follows (on this line or a later one); whether it did.
  bool word_then_in(std::vector<Word>& words, std::string& mask);

  std::size_t for_command(std::string_view keyword, std::size_t start, std::optional<std::size_t> input);

  std::size_t case_command(std::size_t start, std::optional<std::size_t> input);

  // "[[ ... ]]": its words are not commands, but their substitutions are.
  std::size_t condition_command(std::size_t start, std::optional<std::size_t> input);

  std::size_t arithmetic_command(std::size_t start, std::optional<std::size_t> input);

  // After a function's name: "(" and ")", if written.
  bool function_parens();

  // The body of the function `name` (empty where the text names none).
  void function_body(std::string name);

  // "coproc NAME { ...; }": the name before a compound command.
  void coproc_name();

  std::optional<std::size_t> simple(std::optional<std::size_t> input);

  void redirect(Command& command, std::size_t id);

  // ---- words ----

  static void append(Word& word, std::string& mask, char c, char kind);

  Word read_word(std::string& mask);

  // Whether unquoted characters of a word make a file-name pattern: "*", "?", or
  // a "[" that a later "]" closes.
  static bool file_pattern(std::string_view text, std::string_view mask);

  // A "$" or "`" at the current character: an expansion, or a plain "$".
  bool expansion_here(Word& word, std::string& mask, std::size_t start, bool quoted);

  void double_quoted(Word& word, std::string& mask, std::size_t start);

  void ansi_c_quoted(Word& word, std::string& mask);

  void record(Word& word, std::string& mask, std::size_t word_start, std::size_t begin, Expansion::Kind kind,
              bool quoted, std::string_view name);

  // A "$" expansion at the current character; false when the "$" is a plain one.
  bool dollar(Word& word, std::string& mask, std::size_t word_start, bool quoted);

  // Past the ")" that closes the "(" before `from`, quotes and escapes skipped;
  // the text's end when there is none.
  std::size_t balanced_end(std::size_t from) const;

  // Whether "((" before `from` opens arithmetic: its first ")" at depth 0 is
  // directly followed by another ")". Otherwise bash reads two parentheses.
  bool arithmetic_at(std::size_t from) const;

  // The commands of "$(...)" or "<(...)", from after the parenthesis.
  void substitution_body();

  // One character of the text inside "${...}" or arithmetic: quotes and escapes
  // are passed over, substitutions read (their commands kept), anything else
  // passed.
  void pass_inner_character(Word& scratch, std::string& mask);

  // The text of "${...}" from after the brace, its substitutions read; the name
  // when it is a plain parameter.
  std::string_view parameter_body();

  // Arithmetic from after "((" to past its "))", its substitutions read.
  void read_arithmetic(Word& scratch);

  void backquote(Word& word, std::string& mask, std::size_t word_start, bool in_double_quotes);

  // Whether the word so far is "NAME=" or "NAME+=", unquoted: "(" opens an array.
  static bool array_start(const Word& word, const std::string& mask);

  void array_elements(Word& word, std::string& mask, std::size_t start);

  // The word, or the words its braces expand to, appended to `words`.
  static void push_words(Word&& word, const std::string& mask, std::vector<Word>& words);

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

}  // namespace quorb_sdk::floors::detail
