// make's language as the reader of a make command reads it: makefiles line by
// line (assignments, rules, conditionals, "define", "include"), and make's
// expansion with its functions, a value the reader cannot know kept as a hole.
#include "quorb_sdk/detail/program_readers/make_text.h"

#include <glob.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/shell_reader.h"
#include "quorb_sdk/secret_paths.h"

namespace quorb_sdk::floors::detail {
namespace {

// The most nested expansions of one reference, includes and "$(eval ...)"
// texts read within one another, words one function goes over, and bytes one
// expansion gives, past which its value is one the reader cannot know.
constexpr int make_expansion_depth = 32;
// Compared with files.depth, which included makefiles and "$(eval ...)" texts raise alike, so a
// makefile that includes itself stops here instead of recursing on.
constexpr int makefile_depth = 16;
// Compared with files.read.size() before a file is read from disk. A secret that is passed over
// still adds its name to files.read, so it uses up a place too.
constexpr std::size_t makefile_limit = 32;
// Checked against the list of a "foreach" and the last argument of a text function. Past it the
// whole call becomes a hole, not a shortened list.
constexpr std::size_t make_function_words = 4096;
constexpr std::size_t make_expansion_bytes = 256u * 1024;
// The matches one glob pattern may give; a "wildcard" of several patterns is counted pattern by
// pattern, not in sum.
constexpr std::size_t make_wildcard_limit = 4096;
// The most references one make command's makefiles expand, however they nest.
constexpr std::size_t make_expansion_work = 200000;
// Once this many holes are held, make_hole adds none and gives out the number of the last one, so
// later unknown values share that entry's text.
constexpr std::size_t make_hole_limit = 1024;

// The variables make knows before it reads a makefile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> make_builtins = {{
    {"MAKE", "make"},
    {"CC", "cc"},
    {"CXX", "g++"},
    {"CPP", "$(CC) -E"},
    {"AR", "ar"},
    {"AS", "as"},
    {"LD", "ld"},
    {"RM", "rm -f"},
    {"SHELL", "/bin/sh"},
    {".SHELLFLAGS", "-c"},
    {"LEX", "lex"},
    {"YACC", "yacc"},
    {"FC", "f77"},
    {"ARFLAGS", "rv"},
    {"MAKELEVEL", "0"},
    {"MAKEFLAGS", ""},
    {"MFLAGS", ""},
    {"OUTPUT_OPTION", "-o $@"},
    {"COMPILE.c", "$(CC) $(CFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c"},
    {"COMPILE.cc", "$(CXX) $(CXXFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c"},
    {"LINK.c", "$(CC) $(CFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_ARCH)"},
    {"LINK.o", "$(CC) $(LDFLAGS) $(TARGET_ARCH)"},
    {"LINK.cc", "$(CXX) $(CXXFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_ARCH)"},
}};

// The variables every shell's environment holds, which no project's settings give.
constexpr std::array<std::string_view, 9> environment_names = {"HOME",   "PATH",  "USER", "LOGNAME", "PWD",
                                                               "TMPDIR", "SHELL", "TERM", "LANG"};

// Newlines count as blanks, so a value of several lines, as "define" makes, splits into words like
// one of a single line.
bool make_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the argument's text. Callers that trim a fresh expansion copy the result
// into a std::string within the same expression, before the temporary is gone.
std::string_view make_trimmed(std::string_view text) {
  while (!text.empty() && make_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && make_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The blank depends on whether anything has been written yet, not on the word's position: {"",
// "a"} gives "a", while {"a", "", "b"} gives two blanks between "a" and "b".
std::string joined_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// A line without its comment ("#" not escaped).
std::string_view without_comment(std::string_view line) {
  for (std::size_t k = 0; k < line.size(); ++k) {
    if (line[k] == '\\') {
      // Steps over the escaped character, so "a\#b # c" is cut at the second "#". The backslash
      // itself stays in the text returned.
      ++k;
    } else if (line[k] == '#') {
      return line.substr(0, k);
    }
  }
  return line;
}

// The end of the reference that opens at `open` ("(" or "{"): past the
// delimiter that closes it, counting nested ones of its kind; the text's size
// where none does.
std::size_t reference_end(std::string_view text, std::size_t open) {
  // text[open] must be the opening delimiter, as it decides which pair is counted; the other kind
  // is passed over. In "$(a $(b))" with `open` at 1, nesting goes to 2 at position 5, back to 1 at
  // 7 and to 0 at 8, so the result is 9.
  const char opening = text[open];
  const char closing = opening == '(' ? ')' : '}';
  int nesting = 0;
  for (std::size_t k = open; k < text.size(); ++k) {
    if (text[k] == opening) ++nesting;
    if (text[k] == closing && --nesting == 0) return k + 1;
  }
  return text.size();
}

// A function's arguments: split at the commas outside nested references, the
// last taking the rest when the function takes at most `most`.
std::vector<std::string_view> function_arguments(std::string_view text, std::size_t most) {
  // Both kinds of bracket share one nesting count here, unlike in reference_end. The views
  // returned point into `text`, unexpanded, so a caller can choose which arguments to expand.
  std::vector<std::string_view> arguments;
  int nesting = 0;
  std::size_t from = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '(' || c == '{') ++nesting;
    if ((c == ')' || c == '}') && nesting > 0) --nesting;
    // A `most` of 0 sets no limit. With `most` 2, "a,$(b,c),d" is split at its first comma; the
    // second is nested, and at the third 1 + 1 < 2 fails, so the arguments are "a" and "$(b,c),d".
    if (c == ',' && nesting == 0 && (most == 0 || arguments.size() + 1 < most)) {
      arguments.push_back(text.substr(from, k - from));
      from = k + 1;
    }
  }
  // Runs for empty text as well, so the result holds at least one argument and callers may read
  // arguments[0] without a test.
  arguments.push_back(text.substr(from));
  return arguments;
}

// make's "%" pattern against a word: the stem, where it matches ("\%" is a
// plain "%"; a pattern without one matches only itself, with an empty stem).
std::optional<std::string> make_pattern_stem(std::string_view pattern, std::string_view word) {
  const std::size_t percent = pattern.find('%');
  if (percent == std::string_view::npos) return pattern == word ? std::optional<std::string>("") : std::nullopt;
  const std::string_view before = pattern.substr(0, percent);
  const std::string_view after = pattern.substr(percent + 1);
  // The length test keeps the two fixed parts from sharing characters: "ab%ba" against "aba" has a
  // fitting start and end, but 3 is less than 2 + 2, so there is no match.
  if (word.size() < before.size() + after.size() || !word.starts_with(before) || !word.ends_with(after)) {
    return std::nullopt;
  }
  // "%.c" against "main.c" leaves "main"; against ".c" it leaves an empty stem, which is still a
  // match and differs from nullopt.
  return std::string(word.substr(before.size(), word.size() - before.size() - after.size()));
}

std::string with_stem(std::string_view replacement, std::string_view stem) {
  // The first "%" takes the stem and later ones stay as they are. A replacement without one stands
  // whole for the word it replaces.
  const std::size_t percent = replacement.find('%');
  if (percent == std::string_view::npos) return std::string(replacement);
  return std::string(replacement.substr(0, percent)) + std::string(stem) + std::string(replacement.substr(percent + 1));
}

// Words that do not match pass through unchanged: "%.c" to "%.o" over "a.c b.h" gives "a.o b.h".
// Since the text is split and joined again, runs of blanks become single ones.
std::string patsubst(std::string_view pattern, std::string_view replacement, std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& word : make_words(text)) {
    const std::optional<std::string> stem = make_pattern_stem(pattern, word);
    out.push_back(stem ? with_stem(replacement, *stem) : word);
  }
  return joined_words(out);
}

// The part of a file name before its last "/" (with it), and after.
std::pair<std::string_view, std::string_view> split_name(std::string_view word) {
  // "src/a.c" gives "src/" and "a.c"; "src/" gives "src/" and an empty file. Both views point into
  // `word`.
  const std::size_t slash = word.rfind('/');
  if (slash == std::string_view::npos) return {{}, word};
  return {word.substr(0, slash + 1), word.substr(slash + 1)};
}

// A path made plain without looking at the file system, as "abspath" makes it.
std::string lexical_path(std::string_view path) {
  // The result starts with "/" whatever the input, so a relative path has to be joined to its
  // folder first. "/a/./b//../c" keeps a, then b, drops b at "..", then adds c, giving "/a/c".
  std::vector<std::string_view> parts;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    const std::string_view part = rest.substr(0, slash);
    // The last part has no "/" after it, so `slash` is then the size of `rest`; without the
    // smaller of the two, remove_prefix would be asked for one character too many.
    rest.remove_prefix(std::min(slash + 1, rest.size()));
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing before it is dropped, so "/../a" is "/a": the root is its own parent.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) out += "/" + std::string(part);
  return out.empty() ? "/" : out;
}

// Whether a makefile's text makes `name` an ordinary variable of make's own:
// one the shell's environment may hold too.
bool environment_name(std::string_view name) {
  // The answer decides what an unset name means: `variable` gives an empty value for a name that
  // fails here and a hole or the environment's value for one that passes, and `condition` takes
  // the first as undefined and the second as in doubt.
  return !name.empty() && reader_name_start(name[0]) &&
         std::all_of(name.begin(), name.end(), [](char c) { return reader_name_char(c); });
}

// The shown words of a text: each hole as make's words for it.
std::string shown_text(const MakeFiles& files, std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    // A hole whose number is past the list falls through and its characters are copied like other
    // text, so files.holes is not read out of range.
    if (const auto hole = make_hole_at(text, k); hole && hole->first < files.holes.size()) {
      out += files.holes[hole->first].shown;
      // One before the end of the hole, because the loop's own ++k makes the last step.
      k = hole->second - 1;
      continue;
    }
    out += text[k];
  }
  return out;
}

// "cat FILE..." as "$(shell ...)" runs it: the files, where the command is only that.
std::optional<std::vector<std::string>> cat_files(std::string_view command) {
  const std::vector<std::vector<std::string>> commands = simple_commands(command);
  if (commands.size() != 1 || commands[0].size() < 2 || commands[0][0] != "cat") return std::nullopt;
  // Quotes, globs, redirections and expansions mean that the words are not plain file names. The
  // "$" also turns down a command with a hole in it, since make_shell_text has written that hole
  // as "${...}" or "$(...)" by now.
  if (command.find_first_of("|&;<>$`(){}*?[\\\"'\n") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> files(commands[0].begin() + 1, commands[0].end());
  // An option such as "-n" would make cat print something other than the files' bare text.
  if (std::any_of(files.begin(), files.end(), [](const std::string& file) { return file.starts_with('-'); })) {
    return std::nullopt;
  }
  return files;
}

// The text of a file a makefile's function reads, as make reads it: none
// where the reader does not read it (a secret, or a file it cannot read).
std::optional<std::string> function_file_text(MakeFiles& files, std::string_view name) {
  // The secret test comes before the read, so a secret's text does not enter the expansion. A file
  // that is read is noted in files_read and counted in bytes; for nullopt the callers put a hole
  // in its place.
  const std::string path = make_path(files, name);
  if (secret_path(path) || files.place == nullptr) return std::nullopt;
  auto text = script_file_text(*files.place, path);
  if (!text) return std::nullopt;
  files.files_read.push_back(path);
  files.bytes += text->size();
  return std::move(*text);
}

// Carries one expansion over a shared MakeFiles. Holes, recorded commands and the work count go
// into files_ and outlast the object, while depth_ and scopes_ are its own, so a makefile read
// through "$(eval ...)" expands with a depth of zero and without the call's arguments.
class MakeExpansion {
 public:
  // Keeps a reference and two pointers and owns none of them, so what they point to must outlive
  // the object. `automatic` and `own` may be null, and the lookups in them are then passed over.
  MakeExpansion(MakeFiles& files, const MakeAutomatic* automatic,
                const std::map<std::string, MakeVariable, std::less<>>* own)
      : files_(files), automatic_(automatic), own_(own) {}

  std::string expand(std::string_view text);

 private:
  // `inner` is the text between the delimiters; `written` is the whole reference, "$" included,
  // kept so that a hole can show what it stands for.
  std::string reference(std::string_view inner, std::string_view written);
  // nullopt means that the name is no function of make's and the caller should try a variable. A
  // function whose value is empty gives an empty string instead.
  std::optional<std::string> function(std::string_view name, std::string_view rest, std::string_view written);
  std::string text_function(std::string_view name, const std::vector<std::string>& values, std::string_view written);
  std::string variable(std::string_view name);
  std::optional<std::string> automatic(std::string_view name);
  std::string unknown(std::string_view written) {
    return make_hole(files_, {MakeHole::Kind::Unknown, shown_text(files_, written), {}});
  }
  std::string shell_function(std::string_view command, std::string_view written, bool newlines_kept = false);
  std::string wildcard(std::string_view patterns);
  std::string call(std::span<const std::string_view> arguments, std::string_view written);
  std::string each_word(std::span<const std::string_view> arguments, std::string_view written);
  std::string file_function(std::span<const std::string_view> arguments, std::string_view written);

  MakeFiles& files_;
  const MakeAutomatic* automatic_;
  const std::map<std::string, MakeVariable, std::less<>>* own_;
  // The values "$(call ...)" gives $(0), $(1), ... and "$(foreach ...)" its name, innermost last.
  std::vector<std::map<std::string, std::string, std::less<>>> scopes_;
  // Raised on entry to `expand` and lowered on both ways out, so it measures nesting; references
  // that stand side by side do not add up.
  int depth_ = 0;
};

// The functions of make: those whose every argument is expanded first, and
// the most arguments each takes (0: any number).
struct MakeFunction {
  std::string_view name;
  // Used twice: as the limit for splitting the call at its commas, and as the count up to which
  // missing arguments are filled with empty ones.
  std::size_t arguments;
};
constexpr std::array<MakeFunction, 38> make_functions = {{
    {"subst", 3},  {"patsubst", 3}, {"strip", 1},    {"findstring", 2}, {"filter", 2},    {"filter-out", 2},
    {"sort", 1},   {"word", 2},     {"words", 1},    {"wordlist", 3},   {"firstword", 1}, {"lastword", 1},
    {"dir", 1},    {"notdir", 1},   {"suffix", 1},   {"basename", 1},   {"addsuffix", 2}, {"addprefix", 2},
    {"join", 2},   {"wildcard", 1}, {"realpath", 1}, {"abspath", 1},    {"if", 3},        {"or", 0},
    {"and", 0},    {"foreach", 3},  {"call", 0},     {"value", 1},      {"eval", 1},      {"origin", 1},
    {"flavor", 1}, {"shell", 1},    {"info", 1},     {"warning", 1},    {"error", 1},     {"file", 2},
    {"let", 3},    {"guile", 1},
}};

// Walks the text once, copying plain characters and replacing references; the other methods come
// back here for names, arguments and recursive values. A value the reader cannot know comes back
// as a hole within the text, so callers that look inside a value must test it with make_has_hole
// first.
std::string MakeExpansion::expand(std::string_view text) {
  // This is what ends "A = $(A)": the value is expanded again at a greater depth until the limit
  // turns it into a hole. The work count stops a different shape, variables that name several
  // others and multiply without nesting deeply.
  if (++depth_ > make_expansion_depth || ++files_.work > make_expansion_work) {
    --depth_;
    return unknown(text);
  }
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    // A "$" that ends the text has nothing to refer to and is kept as it is.
    if (c != '$' || k + 1 >= text.size()) {
      out += c;
      continue;
    }
    const char next = text[++k];
    if (next == '$') {
      // One of the two is dropped, which is how "$$HOME" in a recipe reaches the shell as "$HOME".
      out += '$';
    } else if (next == '(' || next == '{') {
      const std::size_t end = reference_end(text, k);
      // k is at the opening delimiter, so the reference starts at k - 1. In "x$(A)y" k is 2 and
      // `end` 5: `written` takes 4 characters from 1, "$(A)", and the inner text 1 character from
      // 3, "A". k then becomes 4 and the loop goes on at "y".
      const std::string_view written = text.substr(k - 1, end - k + 1);
      out += reference(text.substr(k + 1, end - k - 2), written);
      k = end - 1;
    } else {
      out += variable(std::string_view(&text[k], 1));
    }
    // The whole value is given up rather than cut, since a shortened text would pass for a
    // complete one. The break still goes through the lowering of depth_.
    if (out.size() > make_expansion_bytes) {
      out = unknown(text);
      break;
    }
  }
  --depth_;
  return out;
}

// A reference's value: a function's, a substitution reference's ("$(X:a=b)",
// "$(X:%.c=%.o)"), or a variable's.
std::string MakeExpansion::reference(std::string_view inner, std::string_view written) {
  const std::size_t blank = inner.find_first_of(" \t");
  // A function needs a blank after its name, so "$(info)" is looked up as a variable. If the word
  // before the blank is no function, the text is treated as a variable reference, blank included.
  if (blank != std::string_view::npos) {
    if (auto value = function(inner.substr(0, blank), inner.substr(blank + 1), written)) return std::move(*value);
  }
  // A substitution reference: the name before its first ":" outside nested
  // references, then "FROM=TO".
  int nesting = 0;
  for (std::size_t k = 0; k < inner.size(); ++k) {
    if (inner[k] == '(' || inner[k] == '{') ++nesting;
    if ((inner[k] == ')' || inner[k] == '}') && nesting > 0) --nesting;
    if (inner[k] != ':' || nesting > 0) continue;
    const std::string_view change = inner.substr(k + 1);
    const std::size_t equals = change.find('=');
    // A ":" with no "=" after it makes no substitution; the whole inner text is then taken as a
    // name.
    if (equals == std::string_view::npos) break;
    const std::string value = variable(expand(inner.substr(0, k)));
    const std::string from = expand(change.substr(0, equals));
    const std::string to = expand(change.substr(equals + 1));
    // A hole may stand for several words or for part of one, so neither matching nor replacing
    // could be trusted to hit what make would.
    if (make_has_hole(value) || make_has_hole(from) || make_has_hole(to)) return unknown(written);
    if (from.find('%') != std::string::npos) return patsubst(from, to, value);
    // The short form is the pattern form with "%" put in front: for "$(SRC:.c=.o)" the call is
    // patsubst("%.c", "%.o", value), and "a.c b.h" becomes "a.o b.h".
    return patsubst("%" + from, "%" + to, value);
  }
  // The name may itself be computed: with Y set to 1, "$(X_$(Y))" looks up "X_1".
  const std::string name = expand(inner);
  if (make_has_hole(name)) return unknown(written);
  return variable(name);
}

std::optional<std::string> MakeExpansion::automatic(std::string_view name) {
  // Automatic names have one character, or two with "D" or "F" second. nullopt sends `variable` on
  // to its next source.
  if (automatic_ == nullptr || name.empty() || name.size() > 2) return std::nullopt;
  const char letter = name[0];
  std::string value;
  switch (letter) {
    case '@': value = automatic_->target; break;
    // A rule without prerequisites gives an empty value; the test also keeps front() off an empty
    // list.
    case '<': value = automatic_->prerequisites.empty() ? std::string() : automatic_->prerequisites.front(); break;
    case '+': value = joined_words(automatic_->prerequisites); break;
    case '^':
    case '?': {
      std::vector<std::string> unique;
      for (const std::string& word : automatic_->prerequisites) {
        // "^" drops repeats but keeps the order of first mention, while "+" above keeps the
        // repeats. "?" gets the same list as "^", since which prerequisites are newer is not
        // worked out here.
        if (std::find(unique.begin(), unique.end(), word) == unique.end()) unique.push_back(word);
      }
      value = joined_words(unique);
      break;
    }
    case '*': value = automatic_->stem; break;
    // Left empty: read_rule drops the "|" mark and keeps the prerequisites after it with the
    // others, so no separate list exists.
    case '|': break;
    default: return std::nullopt;
  }
  if (name.size() == 1) return value;
  if (name[1] != 'D' && name[1] != 'F') return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& word : make_words(value)) {
    const auto [folder, file] = split_name(word);
    if (name[1] == 'F') {
      out.emplace_back(file);
    } else {
      // The "D" form drops the folder's closing "/": "src/a.o" gives "src". A bare "/" is kept, as
      // nothing would be left without it, and a word without a folder gives ".".
      out.push_back(folder.empty() ? "." : std::string(folder.substr(0, folder.size() > 1 ? folder.size() - 1 : 1)));
    }
  }
  return joined_words(out);
}

// The value of the variable `name`: a function's own ($(1), a foreach name),
// an automatic one, the target's own, the command line's, the makefiles',
// make's own, else the environment's, which the shell knows as much of.
std::string MakeExpansion::variable(std::string_view name) {
  // Searched from the innermost scope outwards. What a scope holds was expanded when the scope was
  // made, so it is returned as it is; expanding it again would turn a "$" left by "$$" into a
  // reference.
  for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
    if (const auto found = scope->find(name); found != scope->end()) return found->second;
  }
  if (auto value = automatic(name)) return std::move(*value);
  auto value_of = [&](const MakeVariable& variable) {
    // A simple variable was expanded when it was set. A recursive one is expanded now, so it sees
    // the present values of the variables it names and the arguments of a surrounding "call".
    return variable.simple ? variable.value : expand(variable.value);
  };
  if (own_ != nullptr) {
    if (const auto found = own_->find(name); found != own_->end()) return value_of(found->second);
  }
  if (const auto found = files_.variables.find(name); found != files_.variables.end()) return value_of(found->second);
  // Comes after the makefiles' variables, so a makefile that sets this name itself has its own
  // value used.
  if (name == "MAKEFILE_LIST") return joined_words(files_.read);
  if (name == "CURDIR") {
    if (files_.place == nullptr || !files_.place->folder) return unknown("$(CURDIR)");
    std::filesystem::path folder = *files_.place->folder;
    // std::filesystem's "/" replaces the left side when the right one is absolute, so an absolute
    // files_.folder stands by itself.
    if (!files_.folder.empty()) folder /= files_.folder;
    return lexical_path(folder.string());
  }
  for (const auto& [builtin, value] : make_builtins) {
    // The builtin texts name other variables, so they are expanded too: "CPP" gives "cc -E", or
    // another compiler where a makefile sets "CC". Being ahead of the environment, this also makes
    // "$(SHELL)" "/bin/sh" when no makefile sets it.
    if (builtin == name) return expand(value);
  }
  // A name no shell variable may have holds nothing where no makefile sets it.
  if (!environment_name(name)) return {};
  if (const auto given = files_.environment.find(name); given != files_.environment.end()) {
    // A name listed without a value is known to be set but not to what, so it becomes a hole
    // instead of an empty text.
    return given->second ? expand(*given->second) : unknown("$(" + std::string(name) + ")");
  }
  // What a secret read as a makefile may set: any name but those every
  // shell's environment gives ("HOME", "PATH").
  if (!files_.secret_makefiles.empty() && !named_in(environment_names, name)) {
    // With several such files the hole names the first, as nothing tells which of them sets the
    // variable.
    return make_hole(files_, {MakeHole::Kind::File, "$(" + std::string(name) + ")", files_.secret_makefiles.front()});
  }
  return make_hole(files_, {MakeHole::Kind::Environment, "$(" + std::string(name) + ")", std::string(name)});
}

std::string MakeExpansion::shell_function(std::string_view command, std::string_view written, bool newlines_kept) {
  const std::string expanded = expand(command);
  // Holes are written as shell references before the command is looked at, so what is recorded is
  // a command a shell can read.
  std::string shell = make_shell_text(expanded, files_);
  // "cat FILE" gives the files' text, each read as it is now.
  if (auto names = cat_files(shell)) {
    std::string out;
    for (const std::string& name : *names) {
      const std::string path = make_path(files_, name);
      // Recorded before the file is opened, so the read is listed even when it then fails or is
      // refused.
      files_.commands.push_back("cat " + platform::text::shell_word(path));
      std::optional<std::string> text = function_file_text(files_, name);
      if (!text) {
        // The hole's kind keeps the reason: a secret file is named as a file, and any other that
        // could not be read is left as the "cat" that would print it.
        out += secret_path(path) ? make_hole(files_, {MakeHole::Kind::File, shown_text(files_, written), path})
                                 : make_hole(files_, {MakeHole::Kind::Command, shown_text(files_, written),
                                                      "cat " + platform::text::shell_word(path)});
        continue;
      }
      out += *text;
    }
    while (out.ends_with('\n')) out.pop_back();
    // make folds the lines of a command's output into one. The trailing newlines are taken off
    // first, or they would end up as blanks.
    if (!newlines_kept) std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
  }
  // Recorded by copy first, because the hole on the next line takes the string itself.
  files_.commands.push_back(shell);
  return make_hole(files_, {MakeHole::Kind::Command, shown_text(files_, written), std::move(shell)});
}

// The files the patterns match, as make's "wildcard" finds them (glob(3), in
// make's folder); a hole where the place lets no folder be looked at.
std::string MakeExpansion::wildcard(std::string_view patterns) {
  // Needs both leave to look at files and a known folder. Answering with an empty list would say
  // that nothing matches, which the reader has not found out.
  if (files_.place == nullptr || !files_.place->files || !files_.place->folder) {
    return unknown("$(wildcard " + std::string(patterns) + ")");
  }
  std::filesystem::path folder = *files_.place->folder;
  if (!files_.folder.empty()) folder /= files_.folder;
  const std::string prefix = folder.string() + "/";
  std::string escaped;
  for (char c : prefix) {
    // The folder is put in front of the pattern for glob(3), so special characters in its own name
    // are escaped; a folder named "a[b]" would otherwise be read as a character set.
    if (c == '*' || c == '?' || c == '[' || c == '\\') escaped += '\\';
    escaped += c;
  }
  std::vector<std::string> found;
  for (const std::string& pattern : make_words(patterns)) {
    if (pattern.find_first_of("*?[") == std::string::npos) {
      // A name without wildcards is kept as written when its file is not missing, so "wildcard"
      // can serve as a test for a file's existence.
      if (files_.place != nullptr && !file_missing(*files_.place, make_path(files_, pattern))) found.push_back(pattern);
      continue;
    }
    if (pattern.starts_with('/') || pattern.starts_with('~'))
      return unknown("$(wildcard " + std::string(patterns) + ")");
    glob_t matched{};
    const int status = ::glob((escaped + pattern).c_str(), 0, nullptr, &matched);
    if (status == 0) {
      if (matched.gl_pathc > make_wildcard_limit) {
        ::globfree(&matched);
        return unknown("$(wildcard " + std::string(patterns) + ")");
      }
      for (std::size_t k = 0; k < matched.gl_pathc; ++k) {
        std::string_view path = matched.gl_pathv[k];
        if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
        found.emplace_back(path);
      }
    }
    ::globfree(&matched);
    // No match adds nothing and is a proper answer. Another status means that the search failed,
    // and the files found so far may not be the full list.
    if (status != 0 && status != GLOB_NOMATCH) return unknown("$(wildcard " + std::string(patterns) + ")");
  }
  return joined_words(found);
}

std::string MakeExpansion::call(std::span<const std::string_view> arguments, std::string_view written) {
  const std::string name(make_trimmed(expand(arguments[0])));
  if (make_has_hole(name)) return unknown(written);
  std::map<std::string, std::string, std::less<>> scope;
  scope["0"] = name;
  // Expanded before the new scope is pushed, so a "$(1)" in an argument means the caller's own.
  // Blanks around an argument are kept, unlike those around the name.
  for (std::size_t k = 1; k < arguments.size(); ++k) scope[std::to_string(k)] = expand(arguments[k]);
  // The numbers past the arguments given are empty, as make has them.
  for (std::size_t k = arguments.size(); k < 10; ++k) scope[std::to_string(k)] = {};
  std::string text;
  bool simple = false;
  // The same order as in `variable`: a target's own value hides the makefiles' one of the same
  // name.
  if (own_ != nullptr && own_->contains(name)) {
    text = own_->find(name)->second.value;
    simple = own_->find(name)->second.simple;
  } else if (const auto found = files_.variables.find(name); found != files_.variables.end()) {
    text = found->second.value;
    simple = found->second.simple;
  } else {
    return variable(name);  // a builtin, or the environment's
  }
  // A simple variable has no references left to put the arguments into, so its text is the result.
  if (simple) return text;
  scopes_.push_back(std::move(scope));
  std::string out = expand(text);
  scopes_.pop_back();
  return out;
}

std::string MakeExpansion::each_word(std::span<const std::string_view> arguments, std::string_view written) {
  const std::string name(make_trimmed(expand(arguments[0])));
  const std::string list = expand(arguments[1]);
  // The list has to be known whole, since it decides how many rounds there are. Holes in the body
  // are no obstacle and pass into the result.
  if (make_has_hole(name) || make_has_hole(list)) return unknown(written);
  const std::vector<std::string> words = make_words(list);
  if (words.size() > make_function_words) return unknown(written);
  std::vector<std::string> out;
  for (const std::string& word : words) {
    // A scope of one name for this round: "$(foreach x,a b,$(x).o)" expands its body with x as
    // "a", then as "b", and gives "a.o b.o".
    scopes_.push_back({{name, word}});
    std::string one = expand(arguments.size() > 2 ? arguments[2] : std::string_view());
    scopes_.pop_back();
    // A round that gives nothing is left out, so bodies used for their effects, such as "$(eval
    // ...)", leave no stray blanks.
    if (!make_trimmed(one).empty()) out.push_back(std::move(one));
  }
  return joined_words(out);
}

// "$(file < F)" reads F; "$(file > F,TEXT)" and "$(file >> F,TEXT)" write it,
// as a shell's "printf" would.
std::string MakeExpansion::file_function(std::span<const std::string_view> arguments, std::string_view written) {
  // The operator and the name are expanded as one text, so either may come from a variable.
  const std::string target(make_trimmed(expand(arguments[0])));
  if (target.starts_with('<')) {
    const std::string name(make_trimmed(std::string_view(target).substr(1)));
    if (make_has_hole(name)) return unknown(written);
    const std::string path = make_path(files_, name);
    files_.commands.push_back("cat " + platform::text::shell_word(path));
    std::optional<std::string> text = function_file_text(files_, name);
    if (!text) {
      return secret_path(path) ? make_hole(files_, {MakeHole::Kind::File, shown_text(files_, written), path})
                               : make_hole(files_, {MakeHole::Kind::Command, shown_text(files_, written),
                                                    "cat " + platform::text::shell_word(path)});
    }
    // One closing newline is dropped here and inner ones stay; shell_function drops the whole run
    // at the end and folds the rest into blanks.
    if (text->ends_with('\n')) text->pop_back();
    return std::move(*text);
  }
  const bool appends = target.starts_with(">>");
  if (!target.starts_with('>')) return unknown(written);
  // ">>" also starts with ">", so the longer operator is told apart first and decides whether two
  // characters or one are cut off.
  const std::string name(make_trimmed(std::string_view(target).substr(appends ? 2 : 1)));
  const std::string text = arguments.size() > 1 ? expand(arguments[1]) : std::string();
  const std::string shown_name = make_has_hole(name) ? make_shell_text(name, files_)
                                                     : platform::text::shell_word(make_path(files_, name));
  // The write is recorded, not carried out, and the call itself gives an empty value. A hole in
  // the text stands inside the double quotes as a reference.
  files_.commands.push_back("printf '%s\\n' " + make_shell_word(text, files_) + (appends ? " >> " : " > ") +
                            shown_name);
  return {};
}

std::optional<std::string> MakeExpansion::function(std::string_view name, std::string_view rest,
                                                   std::string_view written) {
  const auto known = std::find_if(make_functions.begin(), make_functions.end(),
                                  [&](const MakeFunction& function) { return function.name == name; });
  if (known == make_functions.end()) return std::nullopt;
  const std::vector<std::string_view> arguments = function_arguments(rest, known->arguments);
  // Expands at the moment of the call, and expanding can record commands and read makefiles, so
  // calling it twice for one argument would repeat those effects. An argument that was not given
  // is empty.
  auto argument = [&](std::size_t k) { return k < arguments.size() ? expand(arguments[k]) : std::string(); };
  // The functions whose arguments are expanded only as far as they need.
  if (name == "if") {
    const std::string condition(make_trimmed(argument(0)));
    if (make_has_hole(condition)) {
      // With the condition unknown, both branches are expanded, so the commands of either are
      // recorded. If both give the same text, the condition does not matter and the value is known
      // after all.
      const std::string then = argument(1);
      const std::string otherwise = argument(2);
      return then == otherwise ? then : unknown(written);
    }
    // The other branch is left unexpanded, so commands in it are not recorded. An empty condition
    // is false: "$(if ,a,b)" gives "b".
    return argument(condition.empty() ? 2 : 1);
  }
  if (name == "or" || name == "and") {
    std::string last;
    for (std::size_t k = 0; k < arguments.size(); ++k) {
      last = std::string(make_trimmed(argument(k)));
      // Given up at the first hole, because whether the arguments after it are reached depends on
      // it.
      if (make_has_hole(last)) return unknown(written);
      if (name == "or" && !last.empty()) return last;
      if (name == "and" && last.empty()) return std::string();
    }
    return name == "or" ? std::string() : last;
  }
  if (name == "foreach") return arguments.size() < 2 ? std::string() : each_word(arguments, written);
  if (name == "call") return call(arguments, written);
  if (name == "value") {
    const std::string variable_name(make_trimmed(argument(0)));
    const auto found = files_.variables.find(variable_name);
    // For a makefile's variable the text is given as written, with its references unexpanded.
    // Other names go through `variable`.
    return found != files_.variables.end() ? found->second.value : variable(variable_name);
  }
  if (name == "eval") {
    const std::string text = argument(0);
    if (make_has_hole(text)) {
      files_.unknown_makefiles.push_back(shown_text(files_, written));
      return std::string();
    }
    // The text was expanded once above and is expanded again as it is read, which is why makefiles
    // write "$$" for a reference meant for the second round. The empty name keeps it out of
    // files.read, and its rules and variables go into the same files_.
    read_makefile(text, {}, files_);
    return std::string();
  }
  if (name == "shell") return shell_function(rest, written);
  if (name == "file") return file_function(arguments, written);
  if (name == "info" || name == "warning" || name == "error") {
    // Recorded as an argument of the shell's ":", which does nothing with it, so commands behind a
    // hole in the message still show.
    files_.commands.push_back(": " + make_shell_word(argument(0), files_));
    return std::string();
  }
  if (name == "origin" || name == "flavor") {
    const std::string variable_name(make_trimmed(argument(0)));
    const auto found = files_.variables.find(variable_name);
    if (found != files_.variables.end()) {
      if (name == "flavor") return found->second.simple ? "simple" : "recursive";
      // An override is reported as such even for a variable that came from the command line.
      return found->second.from_command_line ? (found->second.overrides ? "override" : "command line")
                                             : (found->second.overrides ? "override" : "file");
    }
    const bool builtin = std::any_of(make_builtins.begin(), make_builtins.end(),
                                     [&](const auto& pair) { return pair.first == variable_name; });
    if (builtin) return name == "flavor" ? "recursive" : "default";
    return unknown(written);  // the environment's, or none
  }
  if (name == "let" || name == "guile") return unknown(written);
  // Every other function's arguments are expanded first, and a hole in one it
  // looks inside leaves its value unknown.
  std::vector<std::string> values;
  // Filled up to the function's argument count below, so text_function can read values[2] or
  // values.back() of a short call without going out of range.
  values.reserve(arguments.size());
  for (std::size_t k = 0; k < arguments.size(); ++k) values.push_back(argument(k));
  while (values.size() < known->arguments) values.emplace_back();
  if (name == "wildcard") return make_has_hole(values[0]) ? unknown(written) : wildcard(values[0]);
  if (std::any_of(values.begin(), values.end(), [](const std::string& value) { return make_has_hole(value); })) {
    // Words joined to each other keep their holes apart.
    if (name == "strip") return joined_words(make_words(values[0]));
    return unknown(written);
  }
  return text_function(name, values, written);
}

// A function of texts the reader knows whole: "subst", "patsubst", the word
// and file-name functions.
std::string MakeExpansion::text_function(std::string_view name, const std::vector<std::string>& values,
                                         std::string_view written) {
  // Relies on the arguments having been filled up: the last one is the list for the functions that
  // work on words, and the second list for "join".
  const std::vector<std::string> words = make_words(values.back());
  if (words.size() > make_function_words) return unknown(written);
  std::vector<std::string> out;
  // Works on the text itself, not on words, so its blanks and newlines stay as they were.
  if (name == "subst") return platform::text::replace_all(values[2], values[0], values[1]);
  if (name == "patsubst") return patsubst(make_trimmed(values[0]), make_trimmed(values[1]), values[2]);
  if (name == "strip") return joined_words(words);
  if (name == "findstring") return values[1].find(values[0]) != std::string::npos ? values[0] : std::string();
  if (name == "filter" || name == "filter-out") {
    const std::vector<std::string> patterns = make_words(values[0]);
    for (const std::string& word : words) {
      const bool matches = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        return make_pattern_stem(pattern, word).has_value();
      });
      // One comparison serves both: "filter" keeps words where `matches` is true and "filter-out"
      // those where it is false. With "%.c" over "a.c b.h" the first gives "a.c", the second
      // "b.h".
      if (matches == (name == "filter")) out.push_back(word);
    }
    return joined_words(out);
  }
  if (name == "sort") {
    out = words;
    std::sort(out.begin(), out.end());
    // std::unique drops neighbours that are equal, so this depends on the sort before it.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return joined_words(out);
  }
  if (name == "words") return std::to_string(words.size());
  if (name == "firstword") return words.empty() ? std::string() : words.front();
  if (name == "lastword") return words.empty() ? std::string() : words.back();
  if (name == "word" || name == "wordlist") {
    const auto first = platform::text::ascii_digits(make_trimmed(values[0]));
    const auto last = name == "wordlist" ? platform::text::ascii_digits(make_trimmed(values[1])) : first;
    // Positions count from 1. A zero or a text that is no number has no word to give, and a zero
    // would make words[k - 1] below read before the list.
    if (!first || !last || *first == 0) return unknown(written);
    // Stops at the end of the list, so a position past it gives an empty value: "$(word 2,a b c)"
    // gives "b" and "$(word 5,a b c)" nothing.
    for (std::size_t k = *first; k <= *last && k <= words.size(); ++k) out.push_back(words[k - 1]);
    return joined_words(out);
  }
  if (name == "addsuffix" || name == "addprefix") {
    for (const std::string& word : words) out.push_back(name == "addsuffix" ? word + values[0] : values[0] + word);
    return joined_words(out);
  }
  if (name == "join") {
    const std::vector<std::string> first = make_words(values[0]);
    // Runs to the longer list, with the shorter giving empty parts: "a b" joined with ".c" gives
    // "a.c b".
    for (std::size_t k = 0; k < std::max(first.size(), words.size()); ++k) {
      out.push_back((k < first.size() ? first[k] : std::string()) + (k < words.size() ? words[k] : std::string()));
    }
    return joined_words(out);
  }
  for (const std::string& word : words) {
    const auto [folder, file] = split_name(word);
    const std::size_t dot = file.rfind('.');
    if (name == "dir") {
      out.push_back(folder.empty() ? "./" : std::string(folder));
    } else if (name == "notdir") {
      out.emplace_back(file);
    } else if (name == "suffix") {
      // A word without a dot adds nothing, so the result may have fewer words than the list.
      if (dot != std::string_view::npos) out.emplace_back(file.substr(dot));
    } else if (name == "basename") {
      // The dot is looked for after the last "/", so "src.d/a" stays whole and "src.d/a.c" becomes
      // "src.d/a".
      out.push_back(dot == std::string_view::npos ? word : std::string(folder) + std::string(file.substr(0, dot)));
    } else if (name == "abspath" || name == "realpath") {
      if (files_.place == nullptr || !files_.place->folder) return unknown(written);
      std::filesystem::path folder_path = *files_.place->folder;
      if (!files_.folder.empty()) folder_path /= files_.folder;
      const std::string path = word.starts_with('/') ? lexical_path(word) : lexical_path((folder_path / word).string());
      // This is where the two differ: "realpath" leaves out a file that is missing, while
      // "abspath" gives the path without asking.
      if (name == "realpath" && file_missing(*files_.place, path)) continue;
      out.push_back(path);
    }
  }
  return joined_words(out);
}

// ---- Reading a makefile ----

// A conditional's state: its lines are read, left out, or read though the
// reader cannot tell whether make reads them.
enum class Taken : std::uint8_t { Yes, No, Maybe };

// One for each conditional still open, pushed at its "if" line and taken off at its "endif". A
// line is read when none of the open ones is No, so the lines of a Maybe branch count as read.
struct Conditional {
  Taken taken = Taken::Yes;
  bool settled = false;  // a branch of it was taken: those after are not
  bool maybe = false;    // a branch of it may have been taken
};

// Whether the condition of an "ifeq"/"ifneq"/"ifdef"/"ifndef" line holds.
Taken condition(std::string_view keyword, std::string_view rest, MakeFiles& files) {
  rest = make_trimmed(rest);
  if (keyword == "ifdef" || keyword == "ifndef") {
    const std::string name(make_trimmed(make_expand(rest, files)));
    if (make_has_hole(name)) return Taken::Maybe;
    const auto found = files.variables.find(name);
    bool defined = false;
    if (found != files.variables.end()) {
      // Looks at the text as stored, not at its expansion: a recursive variable set to "$(EMPTY)"
      // counts as defined even if that gives nothing.
      defined = !found->second.value.empty();
    } else if (environment_name(name)) {
      return Taken::Maybe;  // the environment's
    }
    // Compares two truths, so one line serves both keywords: a name that is not defined gives No
    // for "ifdef" and Yes for "ifndef".
    return defined == (keyword == "ifdef") ? Taken::Yes : Taken::No;
  }
  std::string first;
  std::string second;
  if (rest.starts_with('(') && rest.ends_with(')')) {
    // The outer parentheses are taken off and the rest split once, at a comma outside references,
    // so "($(subst a,b,$(X)),c)" has two sides.
    const std::vector<std::string_view> both = function_arguments(rest.substr(1, rest.size() - 2), 2);
    if (both.size() != 2) return Taken::Maybe;
    first = make_expand(make_trimmed(both[0]), files);
    second = make_expand(make_trimmed(both[1]), files);
  } else if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
    const std::size_t close = rest.find(rest[0], 1);
    if (close == std::string_view::npos) return Taken::Maybe;
    std::string_view after = make_trimmed(rest.substr(close + 1));
    // The second side may use the other kind of quote. The size test keeps a single quote mark
    // from counting as both its start and its end.
    if (after.size() < 2 || (after[0] != '"' && after[0] != '\'') || after.back() != after[0]) return Taken::Maybe;
    first = make_expand(rest.substr(1, close - 1), files);
    second = make_expand(after.substr(1, after.size() - 2), files);
  } else {
    return Taken::Maybe;
  }
  if (make_has_hole(first) || make_has_hole(second)) return Taken::Maybe;
  // With both sides "gcc" the first comparison is true, which gives Yes for "ifeq" and No for
  // "ifneq".
  return (first == second) == (keyword == "ifeq") ? Taken::Yes : Taken::No;
}

// The assignment a line makes, where it is one: the variable's name, its
// operator and the text after it.
struct Assignment {
  // As written in the line; `assign` expands it, so a computed name such as "$(P)_FLAGS" can be
  // set.
  std::string name;
  std::string op;
  std::string value;
  bool overrides = false;
};

std::optional<Assignment> assignment(std::string_view line) {
  Assignment made;
  // Its modifiers, in any order.
  for (bool more = true; more;) {
    more = false;
    // Tried again until a pass finds none, so "override export X = 1" loses both words. The blank
    // that ends each one keeps a name such as "exports" whole.
    for (std::string_view prefix : {"override ", "export ", "private ", "unexport "}) {
      if (line.starts_with(prefix)) {
        made.overrides = made.overrides || prefix == "override ";
        line = make_trimmed(line.substr(prefix.size()));
        more = true;
      }
    }
  }
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  std::size_t name_end = equals;
  // Steps back over at most three operator characters. In "X ?= 1" the "=" is at 3 and name_end
  // stops at 2, leaving "?=" as the operator and "X " as the name.
  while (name_end > 0 && std::string_view("?+!:").find(line[name_end - 1]) != std::string_view::npos &&
         equals - name_end < 3) {
    --name_end;
  }
  made.op = std::string(line.substr(name_end, equals + 1 - name_end));
  if (made.op != "=" && made.op != ":=" && made.op != "::=" && made.op != ":::=" && made.op != "?=" &&
      made.op != "+=" && made.op != "!=") {
    return std::nullopt;
  }
  // A ":" before the operator that is no part of it makes a rule's line, and a
  // reference's text may hold either.
  const std::string_view name = make_trimmed(line.substr(0, name_end));
  int nesting = 0;
  for (char c : name) {
    if (c == '(' || c == '{') ++nesting;
    if ((c == ')' || c == '}') && nesting > 0) --nesting;
    // "all: X = 1" is turned down here, as its name would be "all: X"; read_rule then takes it as
    // a target's own variable. The ":" in "$(A:b=c)" is nested and does not count.
    if (nesting == 0 && (c == ':' || c == ' ' || c == '\t' || c == ';')) return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  made.name = std::string(name);
  made.value = std::string(make_trimmed(line.substr(equals + 1)));
  return made;
}

// `into` is the makefiles' variables or one target's own. The name is expanded, the rules on who
// may replace a value are applied, and the operator then decides whether the text is expanded now
// or kept for later.
void assign(const Assignment& made, MakeFiles& files, std::map<std::string, MakeVariable, std::less<>>& into) {
  const std::string name = make_expand(made.name, files);
  if (make_has_hole(name)) return;
  const auto found = into.find(name);
  // A value from the command line stands against the makefile's assignments, "+=" among them,
  // unless the line says "override".
  if (found != into.end() && found->second.from_command_line && !made.overrides) return;
  MakeVariable variable;
  variable.overrides = made.overrides;
  if (made.op == "?=") {
    if (found != into.end()) return;
    variable.value = made.value;
  } else if (made.op == "+=" && found != into.end()) {
    // Starts from a copy, so the variable stays simple or recursive as it was and keeps its other
    // marks.
    variable = found->second;
    // Text added to a simple variable is expanded now, since nothing will expand it later: "A :=
    // x" and then "A += $(B)", with B as "y", stores "x y". A recursive one takes the text
    // unexpanded.
    const std::string more = variable.simple ? make_expand(made.value, files) : made.value;
    variable.value += (variable.value.empty() ? "" : " ") + more;
  } else if (made.op == "!=") {
    variable.simple = true;
    // Passes through the "shell" function, so the command is recorded, and its output becomes a
    // hole unless it is a plain "cat".
    variable.value = make_expand("$(shell " + made.value + ")", files);
  } else if (made.op == ":=" || made.op == "::=") {
    variable.simple = true;
    variable.value = make_expand(made.value, files);
  } else if (made.op == ":::=") {
    // Expanded now, and kept as make text: "$" doubled.
    variable.value = platform::text::replace_all(make_expand(made.value, files), "$", "$$");
  } else {
    // Reached for "=", and for "+=" on a name not set yet, which thereby becomes a recursive
    // variable.
    variable.value = made.value;
  }
  // Stored after the value is worked out, so "X := $(X) y" reads the old X.
  into[name] = std::move(variable);
}

// The words a rule's line names, expanded as make expands them when it reads it.
std::vector<std::string> expanded_words(std::string_view text, MakeFiles& files) {
  return make_words(make_expand(text, files));
}

// The position of a rule line's ":" outside references.
std::optional<std::size_t> rule_colon(std::string_view line) {
  // The target in "$(SRC:.c=.o): dep" holds a ":" of its own; counting the nesting makes the one
  // after the ")" the rule's.
  int nesting = 0;
  for (std::size_t k = 0; k < line.size(); ++k) {
    if (line[k] == '(' || line[k] == '{') ++nesting;
    if ((line[k] == ')' || line[k] == '}') && nesting > 0) --nesting;
    if (line[k] == ':' && nesting == 0) return k;
  }
  return std::nullopt;
}

// Reads a rule's line ("TARGETS: PREREQUISITES ; RECIPE"), a static pattern
// rule's ("TARGETS: PATTERN: PREREQUISITES") and a target's own variable
// ("TARGET: NAME = VALUE"); none for a line that is no rule.
MakeRule* read_rule(std::string_view line, MakeFiles& files) {
  // The caller uses the result as a sign that recipe lines may follow; it reaches the rules
  // themselves through files.static_rules, the number of rules at the end of the list that this
  // line made.
  const std::optional<std::size_t> colon = rule_colon(line);
  if (!colon) return nullptr;
  std::string_view rest = line.substr(*colon + 1);
  if (rest.starts_with(':')) rest.remove_prefix(1);
  std::string_view target_text = line.substr(0, *colon);
  if (target_text.ends_with('&')) target_text.remove_suffix(1);  // grouped targets
  const std::vector<std::string> targets = expanded_words(target_text, files);
  // A variable of the target's own.
  if (auto own = assignment(make_trimmed(rest))) {
    // No rule is made, so null is returned and lines after this one are not taken for a recipe.
    for (const std::string& target : targets) assign(*own, files, files.target_variables[target]);
    return nullptr;
  }
  const std::size_t semicolon = rest.find(';');
  // Without a ";" the position is npos, and substr then gives the whole text.
  const std::string_view prerequisites = rest.substr(0, semicolon);
  std::vector<std::string> recipe;
  if (semicolon != std::string_view::npos) recipe.emplace_back(make_trimmed(rest.substr(semicolon + 1)));
  // A static pattern rule: a rule of each target, its prerequisites by its
  // stem; the recipe lines after it are each one's.
  if (const std::optional<std::size_t> second = rule_colon(prerequisites)) {
    const std::string pattern(make_trimmed(make_expand(prerequisites.substr(0, *second), files)));
    const std::vector<std::string> wanted = expanded_words(prerequisites.substr(*second + 1), files);
    const std::size_t first = files.rules.size();
    for (const std::string& target : targets) {
      MakeRule& made = files.rules.emplace_back();
      made.default_goal = !files.reading_makefiles_variable;
      made.targets = {target};
      made.recipe = recipe;
      const std::optional<std::string> stem = make_pattern_stem(pattern, target);
      // "a.o b.o: %.o: %.c" makes two rules: stem "a" with the prerequisite "a.c", and stem "b"
      // with "b.c".
      for (const std::string& word : wanted) made.prerequisites.push_back(stem ? with_stem(word, *stem) : word);
    }
    // The targets may expand to nothing. back() would then have no new rule to give, and recipe
    // lines after the line belong to none.
    if (files.rules.size() == first) return nullptr;
    files.static_rules = files.rules.size() - first;
    return &files.rules.back();
  }
  MakeRule& made = files.rules.emplace_back();
  made.default_goal = !files.reading_makefiles_variable;
  made.targets = targets;
  made.recipe = std::move(recipe);
  {
    for (std::string& word : expanded_words(prerequisites, files)) {
      // The mark is dropped and the names after it join the others, so those prerequisites are
      // followed as well.
      if (word != "|") made.prerequisites.push_back(std::move(word));
    }
  }
  made.pattern = std::any_of(made.targets.begin(), made.targets.end(),
                             [](const std::string& target) { return target.find('%') != std::string::npos; });
  files.static_rules = 1;
  return &made;
}

// Reads the makefiles an include line names, where it stands.
void read_included(std::string_view rest, MakeFiles& files) {
  for (const std::string& name : expanded_words(rest, files)) {
    // An include whose name is unknown is noted, so the caller can tell that some makefile text
    // was not read.
    if (make_has_hole(name)) {
      files.unknown_makefiles.push_back(shown_text(files, name));
      continue;
    }
    if (name.find_first_of("*?[") != std::string::npos) {
      for (const std::string& found : make_words(make_expand("$(wildcard " + name + ")", files))) {
        if (!make_has_hole(found)) read_makefile_file(found, files);
      }
      continue;
    }
    read_makefile_file(name, files);
  }
}

}  // namespace

std::vector<std::string> make_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    while (at < text.size() && make_blank(text[at])) ++at;
    if (at >= text.size()) break;
    std::size_t end = at;
    while (end < text.size() && !make_blank(text[end])) ++end;
    words.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

std::string make_hole(MakeFiles& files, MakeHole hole) {
  if (files.holes.size() < make_hole_limit) files.holes.push_back(std::move(hole));
  // A hole stands in the text as its mark, its number and its end, counted from 0. The text means
  // nothing without the MakeFiles whose list holds the entry.
  return std::string(1, make_hole_mark) + std::to_string(files.holes.size() - 1) + std::string(1, make_hole_end);
}

// Gives the hole's number and the position just past it; scanning callers go on from one before
// that. The number is not checked against a list here, so callers that index with it do so
// themselves.
std::optional<std::pair<std::size_t, std::size_t>> make_hole_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != make_hole_mark) return std::nullopt;
  const std::size_t end = text.find(make_hole_end, at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  const auto number = platform::text::ascii_digits(text.substr(at + 1, end - at - 1));
  if (!number) return std::nullopt;
  return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(*number), end + 1};
}

std::string make_expand(std::string_view text, MakeFiles& files, const MakeAutomatic* automatic,
                        const std::map<std::string, MakeVariable, std::less<>>* own) {
  // A new object for each call, so its depth starts at zero; the limit across calls is the work
  // count kept in `files`.
  return MakeExpansion(files, automatic, own).expand(text);
}

// Names in a makefile are relative to make's folder, not to the makefile's own, so an included
// file's paths are built the same way.
std::string make_path(const MakeFiles& files, std::string_view name) {
  if (files.folder.empty() || name.starts_with('/') || name.starts_with('~')) return std::string(name);
  return files.folder + "/" + std::string(name);
}

void read_makefile_file(std::string_view name, MakeFiles& files) {
  const std::string path = make_path(files, name);
  // Text held for this path in files.written goes before the disk, and also before the secret test
  // and the limit below.
  if (const auto written = files.written.find(path); written != files.written.end()) {
    // A copy, because read_makefile goes through the text by views while it changes `files`.
    const std::string text = written->second;
    files.written_read.emplace_back(path, files.written_bodies[path]);
    read_makefile(text, name, files);
    return;
  }
  if (files.place == nullptr) return;
  // A secret read as a makefile ("include .env") is not read: any variable
  // no makefile sets may hold what it holds.
  if (secret_path(path)) {
    // Still listed, so MAKEFILE_LIST names it. The entry in secret_makefiles is what makes
    // `variable` answer a name nobody set with a hole for that file.
    files.read.emplace_back(name);
    files.secret_makefiles.push_back(path);
    return;
  }
  if (files.read.size() >= makefile_limit) {
    files.unknown_makefiles.emplace_back(name);
    return;
  }
  auto text = script_file_text(*files.place, path);
  if (!text) {
    // One it cannot read otherwise is left to the sandbox, as a program's own files are.
    if (text.error().why == Unread::Why::Missing && !files.missing) files.missing = path;
    return;
  }
  files.files_read.push_back(path);
  files.bytes += text->size();
  read_makefile(*text, name, files);
}

namespace {

// A "define NAME [OP]" line's variable and operator; none for any other line.
std::optional<Assignment> define_line(std::string_view trimmed) {
  Assignment made;
  for (bool more = true; more;) {
    more = false;
    for (std::string_view prefix : {"override ", "export ", "private "}) {
      if (trimmed.starts_with(prefix)) {
        made.overrides = made.overrides || prefix == "override ";
        trimmed = make_trimmed(trimmed.substr(prefix.size()));
        more = true;
      }
    }
  }
  // The blank after the word is required, so a variable such as "defined = 1" is not taken for the
  // start of a definition.
  if (!trimmed.starts_with("define") || (trimmed.size() > 6 && !make_blank(trimmed[6]))) return std::nullopt;
  const std::string_view rest = make_trimmed(trimmed.substr(6));
  // "define X :=" gives the name "X" and the operator ":="; "define X" has no operator and counts
  // as "=".
  const std::size_t op = rest.find_first_of(" \t?+!:=");
  made.name = std::string(rest.substr(0, op));
  made.op = op == std::string_view::npos ? "=" : std::string(make_trimmed(rest.substr(op)));
  if (made.op.empty()) made.op = "=";
  if (made.name.empty()) return std::nullopt;
  return made;
}

// A conditional line's keyword and condition; `else` may chain one.
void read_conditional(std::string_view keyword, std::string_view rest, MakeFiles& files,
                      std::vector<Conditional>& conditionals) {
  // For an "else" the innermost entry is left out, since that is the one about to change; what
  // counts is whether the conditionals around it are read.
  const bool outer = std::none_of(conditionals.begin(), conditionals.end() - (keyword == "else" ? 1 : 0),
                                  [](const Conditional& one) { return one.taken == Taken::No; });
  if (keyword != "else") {
    // Inside a part that is left out the condition is not expanded, so commands in it are not
    // recorded. The entry is pushed all the same, to be matched with its "endif".
    const Taken taken = outer ? condition(keyword, rest, files) : Taken::No;
    conditionals.push_back({taken, taken == Taken::Yes, taken == Taken::Maybe});
    return;
  }
  if (conditionals.empty()) return;
  Conditional& last = conditionals.back();
  // In "else ifeq (a,b)" this is "ifeq", whose condition is then judged like an opening line's;
  // for a bare "else" it is empty.
  const std::string_view chained = rest.substr(0, rest.find_first_of(" \t("));
  if (last.settled || !outer) {
    last.taken = Taken::No;
    return;
  }
  const Taken own = chained.empty() ? Taken::Yes : condition(chained, make_trimmed(rest.substr(chained.size())), files);
  // A branch before that may have been taken leaves this one in doubt.
  last.taken = own == Taken::Yes && last.maybe ? Taken::Maybe : own;
  // With an "ifdef" in doubt, its "else" is Maybe too: both branches are read and neither settles
  // the conditional, so the branches of a longer chain stay open as well.
  last.settled = last.taken == Taken::Yes;
  last.maybe = last.maybe || last.taken == Taken::Maybe;
}

}  // namespace

// Takes the text line by line, and the order of the tests matters: the body of a "define" first,
// then recipe lines, conditionals, new definitions, and after these the lines that count when they
// are being read. Results go into `files`, so a makefile sees what those before it set.
void read_makefile(std::string_view text, std::string_view name, MakeFiles& files) {
  if (files.depth >= makefile_depth) {
    files.unknown_makefiles.push_back(name.empty() ? std::string("$(eval ...)") : std::string(name));
    return;
  }
  ++files.depth;
  if (!name.empty()) files.read.emplace_back(name);
  // Not null while lines with the recipe prefix belong to a rule. Conditionals leave it set, so a
  // recipe may have "ifeq" lines in its midst.
  MakeRule* rule = nullptr;
  std::vector<Conditional> conditionals;
  auto reading = [&] {
    return std::none_of(conditionals.begin(), conditionals.end(),
                        [](const Conditional& one) { return one.taken == Taken::No; });
  };
  std::optional<Assignment> defining;  // "define NAME" ... "endef"
  int define_depth = 0;
  std::string defined;
  const std::vector<std::string_view> lines = platform::text::split_lines(text);
  // n also moves on inside the loop, where a continued line takes in the ones after it.
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string line(lines[n]);
    if (defining) {
      const std::string_view trimmed = make_trimmed(line);
      if (define_line(trimmed)) ++define_depth;
      // Nested definitions raise the count, so their "endef" finds 1, lowers it to 0 and stays
      // part of the body; the next one finds 0 and ends the definition.
      if (trimmed.substr(0, trimmed.find_first_of(" \t#")) == "endef" && define_depth-- == 0) {
        // The body is consumed in a left-out branch too, without setting the variable; its lines
        // would otherwise be read as makefile lines.
        if (reading()) {
          defining->value = defined;
          assign(*defining, files, files.variables);
        }
        defining.reset();
      } else {
        defined += (defined.empty() ? "" : "\n") + line;
      }
      continue;
    }
    // Without an open rule, a line that starts with the prefix is read like an ordinary one.
    const bool recipe_line = !line.empty() && line[0] == files.recipe_prefix && rule != nullptr;
    // A line a backslash continues goes on: in a recipe as the shell reads it.
    while (line.ends_with('\\') && n + 1 < lines.size()) {
      line.pop_back();
      std::string_view next = lines[++n];
      if (recipe_line && !next.empty() && next[0] == files.recipe_prefix) next.remove_prefix(1);
      // In a recipe the backslash and newline stay for the shell, with one prefix taken off the
      // next line. Elsewhere the two lines are joined by one blank, and the next line's outer
      // blanks go.
      line += recipe_line ? "\\\n" + std::string(next) : " " + std::string(make_trimmed(next));
    }
    if (recipe_line) {
      if (reading()) {
        // The rules one line made (a static pattern rule's, one per target) share its recipe.
        for (std::size_t k = files.rules.size() - files.static_rules; k < files.rules.size(); ++k) {
          files.rules[k].recipe.push_back(line.substr(1));
        }
      }
      continue;
    }
    // Comments are cut after recipe lines have been dealt with, since a "#" in a recipe is for the
    // shell to read.
    const std::string_view trimmed = make_trimmed(without_comment(line));
    if (trimmed.empty()) continue;
    const std::string_view first = trimmed.substr(0, trimmed.find_first_of(" \t("));
    const std::string_view after_first = make_trimmed(trimmed.substr(first.size()));
    // Handled before the test for left-out parts, so nested conditionals there are still counted
    // and each "endif" closes the right one.
    if (first == "ifeq" || first == "ifneq" || first == "ifdef" || first == "ifndef" || first == "else") {
      read_conditional(first, after_first, files, conditionals);
      continue;
    }
    if (first == "endif") {
      if (!conditionals.empty()) conditionals.pop_back();
      continue;
    }
    if (auto made = define_line(trimmed)) {
      defining = std::move(made);
      define_depth = 0;
      defined.clear();
      rule = nullptr;
      continue;
    }
    if (!reading()) continue;
    if (first == "include" || first == "-include" || first == "sinclude") {
      read_included(after_first, files);
      rule = nullptr;
      continue;
    }
    if (first == "undefine" || (first == "override" && after_first.starts_with("undefine"))) {
      const std::string_view rest = first == "undefine" ? after_first : make_trimmed(after_first.substr(8));
      // The name is expanded first, so a computed one is removed too; erasing a name that is not
      // set does nothing.
      files.variables.erase(make_expand(rest, files));
      continue;
    }
    // "vpath", and "export" or "unexport" of names alone, make no recipe.
    if (first == "vpath" ||
        ((first == "export" || first == "unexport") && after_first.find('=') == std::string_view::npos)) {
      // The value is dropped. Expanding is done for its effects, such as commands that "$(shell
      // ...)" records.
      if (first != "vpath") make_expand(after_first, files);
      continue;
    }
    // Tried before the search for a rule's ":", which would otherwise find the one in "X := a" or
    // in a value such as "a:b".
    if (auto made = assignment(trimmed)) {
      assign(*made, files, files.variables);
      if (made->name == ".RECIPEPREFIX") {
        const std::string prefix = make_expand(made->value, files);
        // One character serves as the prefix, and it applies from the next line on. An empty or
        // unknown value goes back to the tab.
        files.recipe_prefix = prefix.empty() || make_has_hole(prefix) ? '\t' : prefix[0];
      }
      rule = nullptr;
      continue;
    }
    // A line of references alone ("$(eval ...)", "$(info ...)") is expanded where it stands.
    if (!rule_colon(trimmed)) {
      make_expand(trimmed, files);
      rule = nullptr;
      continue;
    }
    // A rule's recipe: the lines after it with the prefix, and what follows its ";" (a "#" there is the shell's).
    std::string rule_line(trimmed);
    if (const std::size_t semicolon = trimmed.find(';'); semicolon != std::string_view::npos) {
      // The part after the ";" is taken from the line before its comment was cut. The first ";" is
      // the same one in both, as the cut text is the start of that line without its outer blanks.
      rule_line = std::string(trimmed.substr(0, semicolon)) + line.substr(line.find(';'));
    }
    rule = read_rule(rule_line, files);
  }
  --files.depth;
}

std::string make_hole_reference(const MakeFiles& files, std::size_t hole) {
  if (hole >= files.holes.size()) return "${MAKE_VALUE}";
  // Noted even though `files` is const here, so that the caller can tell which holes appear in the
  // text it shows.
  files.shown_holes.insert(hole);
  const MakeHole& one = files.holes[hole];
  switch (one.kind) {
    case MakeHole::Kind::Unknown: break;
    case MakeHole::Kind::Environment: return "${" + one.text + "}";
    case MakeHole::Kind::Command: return "$(" + one.text + ")";
    case MakeHole::Kind::File: return "$(cat " + platform::text::shell_word(one.text) + ")";
  }
  // Numbered from 1 for the reader: hole 0 shows as "${MAKE_VALUE_1}". Unknown values thus stay
  // apart from one another in a command.
  return "${MAKE_VALUE_" + std::to_string(hole + 1) + "}";
}

std::string make_shell_text(std::string_view text, const MakeFiles& files) {
  // Where the shell is in its quotes: 'u' unquoted, 'p' inside "$(...)", 'b'
  // inside backquotes (both unquoted within), 's' single quotes, 'd' double.
  std::string contexts = "u";
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    const char in = contexts.back();
    if (const auto hole = make_hole_at(text, k)) {
      const std::string reference = make_hole_reference(files, hole->first);
      // Single quotes would keep the shell from expanding the reference, so they are closed, the
      // reference is put in double quotes, and they are opened again: 'a' with a hole after the
      // "a" becomes 'a'"${X}"''.
      out += in == 's' ? "'\"" + reference + "\"'" : reference;
      k = hole->second - 1;
      continue;
    }
    out += c;
    // Within single quotes a backslash, "$" or backquote has no meaning to the shell, so the
    // closing quote is the one thing looked for.
    if (in == 's') {
      if (c == '\'') contexts.pop_back();
      continue;
    }
    if (c == '\\' && k + 1 < text.size()) {
      // A backslash before a hole would escape the first of what it holds,
      // which the reader cannot know: left out, the hole stays one.
      if (text[k + 1] == make_hole_mark) {
        out.pop_back();
      } else {
        // Copied without being looked at, so an escaped quote does not open or close a context.
        out += text[++k];
      }
      continue;
    }
    // Tested before the double-quote case, because "$(" opens a command inside double quotes too.
    // In "$(echo "a")" within quotes the stack grows to u, d, p, d and shrinks again, so the inner
    // quotes do not end the outer ones.
    if (c == '$' && k + 1 < text.size() && text[k + 1] == '(') {
      out += text[++k];
      contexts += 'p';
    } else if (c == '`') {
      if (in == 'b') {
        contexts.pop_back();
      } else {
        contexts += 'b';
      }
    } else if (in == 'd') {
      // A single quote in here is an ordinary character, which is why this case comes before the
      // one that opens single quotes.
      if (c == '"') contexts.pop_back();
    } else if (c == '\'') {
      contexts += 's';
    } else if (c == '"') {
      contexts += 'd';
    } else if (c == ')' && in == 'p') {
      contexts.pop_back();
    }
    if (contexts.empty()) contexts = "u";
  }
  return out;
}

std::string make_shell_word(std::string_view text, const MakeFiles& files) {
  // The text becomes one double-quoted word. The four characters the shell still reads there are
  // escaped, while a hole's reference is left bare so that it expands: a"b becomes "a\"b", and a
  // hole stays "${X}".
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (const auto hole = make_hole_at(text, k)) {
      out += make_hole_reference(files, hole->first);
      k = hole->second - 1;
      continue;
    }
    if (text[k] == '"' || text[k] == '\\' || text[k] == '$' || text[k] == '`') out += '\\';
    out += text[k];
  }
  return out + "\"";
}

}  // namespace quorb_sdk::floors::detail
