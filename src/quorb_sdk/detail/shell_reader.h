#pragma once
// The one shell reader of the built-in guards: the command floors, the Git guard
// and the shared-checkout fence read every command text through it, so that each
// judges the commands bash would start, not the words a split would find.
//
// `Reading` reads a script as bash does: words with their quotes removed;
// operators; reserved words, brace groups, subshells, "!", "if", "while",
// "until", "for", "select", "case", "[[" and arithmetic commands, whose inner
// commands are commands of their own; function bodies; command and process
// substitutions (both forms, also inside double quotes, parameter expansions,
// arithmetic, array assignments and here-documents); redirections and their
// here-documents, which are not words; brace expansion. It runs nothing and
// expands no variable: an expansion stays in its word as written and is marked,
// so that each guard decides what it knows of it.
//
// It never fails. Text that is not valid shell is still read: an unclosed quote
// or construct runs to the end of the text and a stray closing word is passed
// over, so the reading holds rather more commands than bash would run, never
// fewer. Nesting past `depth_limit` is not read; its text is kept in `unread()`.
//
// A `Reading` owns the texts it read; its commands, words and views stay valid
// for its life, also when it is moved. Read-only once built: any thread may read
// one. Internal to quorb_sdk.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_sdk::floors::detail {

// Something in a word whose text the reader does not know: a parameter
// expansion, a command or process substitution, an arithmetic expansion or the
// elements of an array assignment. It stands in the word's text as written.
struct Expansion {
  enum class Kind : std::uint8_t { Parameter, Command, Arithmetic, Array };
  Kind kind = Kind::Parameter;
  bool quoted = false;       // inside double quotes: its value stays one word
  std::uint32_t at = 0;      // where it stands in `Word::text`
  std::uint32_t raw_at = 0;  // and in `Word::raw`
  std::uint32_t size = 0;    // its length in both
  std::string_view name;     // a Parameter's name when it is $NAME or ${NAME}
};

struct Word {
  std::string text;                   // quotes removed; each expansion as written
  std::string_view raw;               // the word as written
  std::vector<Expansion> expansions;  // in order
  // One letter for each byte of `text`: 'u' written unquoted (a pattern character
  // there is one), 'q' quoted, 'x' part of an expansion.
  std::string mask;
  bool quoted = false;   // some part was quoted ("" is a word)
  bool pattern = false;  // an unquoted *, ? or [, or an extended pattern: bash matches it against file names
  bool literal() const { return expansions.empty(); }
};

struct Redirection {
  enum class Kind : std::uint8_t { Input, Output, Duplicate, HereDocument, HereString };
  Kind kind = Kind::Input;
  std::string_view op;        // "<", ">", ">>", ">|", "<>", "&>", "&>>", "<&", ">&", "<<", "<<-", "<<<"
  Word target;                // the file, the descriptor, the here-string or the here-document's delimiter
  std::string body;           // a here-document's text
  bool body_expands = false;  // its delimiter was unquoted: its expansions run
};

// What holds a command in the order bash runs the text: a pipeline, whose
// members run side by side; a loop, whose body runs again after its last
// command; a function body, which runs where the function is called; a
// subshell ("( ... )", a command or process substitution), whose commands run
// in order as a list's do, in a shell of their own. Within a list, pipelines
// run one after another in the order written, unless sent to the background.
struct Scope {
  enum class Kind : std::uint8_t { Pipeline, Loop, Function, Subshell };
  Kind kind = Kind::Pipeline;
  std::optional<std::size_t> parent;  // the scope that holds it; none at the top of the text
  std::size_t member = 0;             // the member of the parent pipeline that holds it
  bool background = false;            // a pipeline bash does not wait for ("&", "coproc")
  std::string function = {};          // a Function's name, where the text names it
};

struct Command {
  // Simple: a simple command. Header: the words of a "for", "select", "case",
  // "[[" or "((" command that are not commands themselves, the keyword first.
  // Compound: a compound command as a whole, with its own redirections; its
  // inner commands are commands of the reading, before it.
  enum class Kind : std::uint8_t { Simple, Header, Compound };
  Kind kind = Kind::Simple;
  std::string_view keyword;               // Header and Compound: "{", "(", "if", "for", ...
  std::vector<Word> words;                // Simple: in order, assignments and wrappers included
  std::vector<Redirection> redirections;  // in order
  std::string_view text;                  // as written (here-document bodies apart)
  std::optional<std::size_t> input;       // the command whose output this one reads through a pipe
  std::size_t scope = 0;                  // the innermost scope that holds it
  std::size_t member = 0;                 // where that scope is a pipeline: the member that is or holds it
};

// Nesting of compound commands and substitutions read before the rest is kept unread.
inline constexpr int depth_limit = 100;

class Reading {
 public:
  explicit Reading(std::string_view text);
  Reading(Reading&&) noexcept = default;
  Reading& operator=(Reading&&) noexcept = default;
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  std::string_view text() const { return texts_.front(); }
  // Every command, a command's substitutions before it and a compound command
  // after its inner commands.
  const std::vector<Command>& commands() const { return commands_; }
  // Texts nested past `depth_limit`, not read.
  const std::vector<std::string_view>& unread() const { return unread_; }
  // The scopes of the commands, each after the scopes that hold it, in the
  // order written.
  const std::vector<Scope>& scopes() const { return scopes_; }
  // Whether command `first` may run before command `second` has run, or while
  // it runs: it is written before it, or runs beside it (another member of its
  // pipeline, a substitution of it), or after it in a loop that runs both
  // again; or `second` runs in the background or in a function body.
  bool may_run_before(std::size_t first, std::size_t second) const;
  // Whether the command may go on running after its place in the text: some
  // pipeline that holds it runs in the background.
  bool in_background(std::size_t command) const;
  // Whether what command `mover` changes of its shell ("cd", a variable) holds
  // where command `command` runs: every subshell that holds `mover` holds
  // `command` too ("cd" inside "$(...)" or "( ... )" moves that subshell alone).
  bool shares_shell(std::size_t mover, std::size_t command) const;
  // The names of the functions the text defines.
  const std::vector<std::string>& functions() const { return functions_; }
  // The rest of the text from where a shell that compares each line of a
  // here-document as written (dash) ends it, where bash does not: that shell
  // reads it as commands.
  const std::vector<std::string_view>& alternatives() const { return alternatives_; }

 private:
  friend class ShellParser;
  std::deque<std::string> texts_;  // the text, then the bodies of backquotes and here-documents
  std::vector<Command> commands_;
  std::vector<Scope> scopes_;
  std::optional<std::size_t> scope_;  // while reading: the innermost scope, and the member of it
  std::size_t member_ = 0;
  std::vector<std::string_view> unread_;
  std::vector<std::string> functions_;
  std::vector<std::string_view> alternatives_;
};

// ---- Expansion ----

// The characters of a variable's name: a letter or "_" first, then letters,
// digits and "_".
inline bool reader_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool reader_name_char(char c) { return reader_name_start(c) || (c >= '0' && c <= '9'); }

// What a guard knows of variables. `variable` gives the value of $NAME and
// ${NAME}; `windows`, when set, the value of the Windows forms $env:NAME (the
// "env:" in any letter case) and %NAME%. A reference without a value stays as
// written.
struct Lookups {
  std::function<std::optional<std::string>(std::string_view)> variable;
  std::function<std::optional<std::string>(std::string_view)> windows;
  // Whether the value `variable` gives is a file-name pattern that stands for
  // the names it matches (a "for" list word such as *.c).
  std::function<bool(std::string_view)> globbed;
  // The output of a command substitution, given the text inside it, where the
  // guard knows it ("$(dirname "$0")"), without its trailing line breaks.
  std::function<std::optional<std::string>(std::string_view)> output;
  // Whether the script gives the name a value. When set, "${NAME:-WORD}" (and
  // "${NAME:=WORD}") of a name the script never assigns is WORD where WORD is a
  // plain word: the script's own default, which the reader takes for the value;
  // "${NAME:?MESSAGE}" of a name it assigns is the name's value.
  std::function<bool(std::string_view)> assigned;
};

// The value of a variable that no script assigned, where every shell knows it:
// IFS, which a shell sets afresh at its start whatever its environment holds.
inline std::optional<std::string> unassigned_value(std::string_view name) {
  if (name == "IFS") return std::string(" \t\n");
  return std::nullopt;
}

// One reference that expansion replaced: where it stood in the text, and where
// its value stands in the result and how long it is.
struct Replaced {
  std::size_t from;
  std::size_t length;  // of the reference in the text
  std::size_t at;
  std::size_t size;
};

// `text` with the references `lookups` knows replaced; the ranges in `kept`
// (offset and length in `text`, in order) are copied as they are, or, where
// `kept_values` gives one, replaced by that value. The references replaced are
// listed in `replaced` when it is given.
std::string expand_text(std::string_view text, const Lookups& lookups,
                        std::span<const std::pair<std::size_t, std::size_t>> kept = {},
                        std::vector<Replaced>* replaced = nullptr,
                        std::span<const std::optional<std::string>> kept_values = {});

// Decodes the backslash escape whose character after the backslash is
// `text[at]` (as $'...', echo -e and printf read them) onto `out`; returns how
// many characters it took.
std::size_t decode_escape(std::string_view text, std::size_t at, std::string& out);

// A word after expansion.
struct Expanded {
  std::string text;      // its value: quotes removed, known references replaced, the rest as written
  std::string_view raw;  // the word as written
  std::string replaced;  // as written with the known references replaced; empty when none was
  std::string mask;      // for each byte of `text`, as `Word::mask` (a known value unquoted is 'u')
  bool literal = true;
  bool pattern = false;
  // An expansion the reader does not know stands unquoted (or is "$@"): bash may
  // split its value into several words, or drop it.
  bool splits = false;

  // The word as written, with the known references replaced and its line
  // continuations left out: how a message shows it.
  std::string shown() const;
};

// The word expanded, as one word (a redirection's target).
Expanded expand_word(const Word& word, const Lookups& lookups);
// The words expanded, the values of unquoted references split as bash splits
// them (at the characters of IFS when `lookups` knows it, else at blanks), and an
// unquoted word left empty by its references dropped.
std::vector<Expanded> expand_words(std::span<const Word> words, const Lookups& lookups);

// Whether a text could stand for something the reader does not know: it holds
// "$", "`" or "%".
inline bool unresolved_text(std::string_view text) { return text.find_first_of("$`%") != std::string_view::npos; }

// ---- Stand-ins ----

// The programs that may stand behind a program word that cannot be read (an
// expansion the guard does not know, or a file-name pattern): each of `names`
// that matches the pattern or stands as a word of the command's text from the
// program word on, in order, with the arguments that follow it there (the words
// after it inside the word that holds it, then the later words). `opaque` tells
// that some of the later words cannot be read.
struct StandIn {
  std::string name;
  std::vector<std::string> arguments;
  bool opaque = false;
};
std::vector<StandIn> stand_ins(std::span<const Expanded> words, std::size_t program,
                               std::span<const std::string_view> names);

// The words of a text as far as a program name or an argument could stand in
// it: its pieces between blanks, quotes, parentheses, operators and the like.
std::vector<std::string_view> stand_in_tokens(std::string_view text);

// The same for a text that cannot be read as commands (a script fed to a shell
// from a source the reader cannot follow): every name standing as a word of it,
// with the words after it.
std::vector<StandIn> stand_ins_in_text(std::string_view text, std::span<const std::string_view> names);

}  // namespace quorb_sdk::floors::detail
