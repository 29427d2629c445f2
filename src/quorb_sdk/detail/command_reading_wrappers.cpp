// The command reading's wrappers: the programs that run their arguments as a
// command ("sudo", "env", "timeout", "npm exec"), read past their options by
// their rows' syntax (quorb_sdk/detail/programs.h), and what "xargs" and
// "watch" hand on: the command with the words xargs reads from its input, cut
// as xargs cuts them.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/secret_paths.h"

namespace quorb_sdk::floors::detail {
namespace {

// Past the options and operands of a wrapper whose word stands before `from`;
// the folder its option moves the command to is added to `folders`.
std::size_t past_wrapper_options(const WrapperSyntax& syntax, WordSpan words, std::size_t from,
                                 std::vector<std::string_view>* scripts, std::vector<std::string_view>& folders) {
  std::size_t j = from;
  auto add_script = [&](std::string_view script) {
    if (scripts != nullptr) scripts->push_back(script);
  };
  if (syntax.operands_first) {
    for (std::size_t n = 0; n < syntax.operands && j < words.size() && !words[j].starts_with('-'); ++n) ++j;
  }
  while (j < words.size()) {
    const std::string_view arg = words[j];
    if (arg == "--") {
      ++j;
      break;
    }
    if (arg.starts_with("--") && arg.size() > 2) {
      const std::size_t equals = arg.find('=');
      const std::string_view option = arg.substr(0, equals);
      const bool takes_next = equals == std::string_view::npos && named_in(syntax.long_valued, option);
      std::optional<std::string_view> value;
      if (equals != std::string_view::npos) {
        value = arg.substr(equals + 1);
      } else if (takes_next && j + 1 < words.size()) {
        value = words[j + 1];
      }
      if (value && named_in(syntax.script_long, option)) add_script(*value);
      if (value && !syntax.folder_long.empty() && option == syntax.folder_long) folders.push_back(*value);
      if (equals == std::string_view::npos && named_in(syntax.long_two, option)) {
        j += 3;
      } else if (equals == std::string_view::npos && named_in(syntax.long_three, option)) {
        j += 4;
      } else {
        j += takes_next ? 2 : 1;
      }
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      bool took_next = false;
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const char letter = arg[k];
        const bool valued = syntax.valued.find(letter) != std::string_view::npos;
        if (!valued && syntax.attached.find(letter) == std::string_view::npos) continue;
        std::optional<std::string_view> value;
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (valued && j + 1 < words.size()) {
          value = words[j + 1];
          took_next = true;
        }
        if (valued && syntax.script_short.find(letter) != std::string_view::npos) add_script(value.value_or(""));
        if (value && letter == syntax.folder_short) folders.push_back(*value);
        break;
      }
      j += took_next ? 2 : 1;
      continue;
    }
    if (arg == "-" && syntax.dash_option) {
      ++j;
      continue;
    }
    break;
  }
  if (!syntax.operands_first) j = std::min(words.size(), j + syntax.operands);
  j = std::min(words.size(), j);
  // "flock FILE -c COMMAND": a script option may follow the operand.
  if (syntax.operands > 0 && !syntax.script_short.empty() && j + 1 < words.size() && words[j].size() == 2 &&
      words[j][0] == '-' && syntax.script_short.find(words[j][1]) != std::string_view::npos) {
    add_script(words[j + 1]);
    return words.size();
  }
  return j;
}

}  // namespace

// "command" runs its arguments as a command, but "command -v" and "command -V"
// only tell what a name is.
bool command_runs_command(WordSpan words, std::size_t from) {
  for (std::size_t j = from; j < words.size(); ++j) {
    const std::string_view arg = words[j];
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') return true;
    if (arg.find_first_of("vV") != std::string_view::npos) return false;
  }
  return true;
}

// "runuser -u USER COMMAND" runs the command; without "-u" runuser runs a shell
// as su does, whose "-c" script is read apart.
bool runuser_runs_command(WordSpan words, std::size_t from) {
  constexpr std::array<std::string_view, 6> valued = {"--group", "--supp-group", "--whitelist-environment",
                                                      "--shell", "--command",    "--session-command"};
  for (std::size_t j = from; j < words.size(); ++j) {
    const std::string_view arg = words[j];
    if (arg == "--user" || arg.starts_with("--user=")) return true;
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') return false;
    if (arg.starts_with("--")) {
      if (named_in(valued, arg)) ++j;
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      if (arg[k] == 'u') return true;
      if (std::string_view("gGwsc").find(arg[k]) == std::string_view::npos) continue;
      if (k + 1 == arg.size()) ++j;  // the value is the next word
      break;
    }
  }
  return false;
}

std::optional<ProgramAt> find_program(WordSpan words, std::vector<std::string_view>* option_scripts) {
  std::size_t i = 0;
  std::vector<std::string_view> folders;
  while (i < words.size()) {
    const std::string_view word = words[i];
    // A project runner's subcommand that runs a program ("npm exec", "uv run").
    if (const ProgramRow* runner = i + 1 < words.size() ? program_row(word) : nullptr;
        runner != nullptr && runner->name == word && named_in(runner->runs, words[i + 1])) {
      i = past_wrapper_options(*runner->runs_options, words, i + 2, option_scripts, folders);
      continue;
    }
    if (assignment_word(word)) {
      ++i;
      continue;
    }
    std::string name = program_name(word);
    const ProgramRow* row = program_row(name);
    const WrapperSyntax* syntax = row != nullptr ? row->wrapper : nullptr;
    if (syntax == nullptr || (syntax->runs_command != nullptr && !syntax->runs_command(words, i + 1))) {
      std::string versioned = versioned_name(name);
      if (versioned != name) row = program_row(versioned);
      return ProgramAt{std::move(versioned), i, std::move(folders), row};
    }
    i = past_wrapper_options(*syntax, words, i + 1, option_scripts, folders);
  }
  return std::nullopt;
}

namespace {

// The text of a file of words a command reads ("xargs -a FILE", "xargs <
// FILE"), where the place lets the reader read it: in the call's folder, no
// secret, and written by no redirection of the script.
std::optional<std::string> word_file_text(const ReadScript& script, const Place* place, const Expanded& file) {
  if (place == nullptr || !certain(file) || secret_path(file.text)) return std::nullopt;
  for (const Command& command : script.reading.commands()) {
    for (const Redirection& redirection : command.redirections) {
      if (redirection.kind != Redirection::Kind::Output) continue;
      const Expanded target = script.expanded(redirection.target);
      if (!certain(target) || plain_place(target.text) == plain_place(file.text)) return std::nullopt;
    }
  }
  auto text = script_file_text(*place, file.text);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// How xargs cuts its input into items: at blanks and line breaks with quotes
// and backslashes taken as a shell would (its default), one line each with
// leading blanks dropped ("-I"), or at one byte with nothing special ("-d",
// "-0").
struct XargsCut {
  std::string replace;             // "-I R", "-i", "--replace": each item makes a command of its own
  std::optional<char> delimiter;   // "-d X", "-0"
  bool unknown_delimiter = false;  // a "-d" value the reader does not know
};

// A "-d" value as xargs reads it: one byte, or a C escape of one.
std::optional<char> xargs_delimiter(std::string_view value) {
  if (value.size() == 1) return value[0];
  if (value.size() < 2 || value[0] != '\\') return std::nullopt;
  constexpr std::string_view escapes = "n\nt\tr\rf\fv\va\ab\b\\\\";
  if (value.size() == 2) {
    for (std::size_t k = 0; k + 1 < escapes.size(); k += 2) {
      if (escapes[k] == value[1]) return escapes[k + 1];
    }
  }
  const bool hex = value[1] == 'x';
  const std::string_view digits = value.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > (hex ? 2U : 3U)) return std::nullopt;
  unsigned code = 0;
  for (char c : digits) {
    const std::size_t digit = std::string_view("0123456789abcdef").find(platform::text::ascii_lower(std::string(1, c)));
    if (digit >= (hex ? 16U : 8U)) return std::nullopt;
    code = code * (hex ? 16U : 8U) + digit;
  }
  if (code > 255) return std::nullopt;
  return static_cast<char>(code);
}

// The options of "xargs" before its command that change what it makes of its
// input; `syntax` is its options' syntax.
XargsCut xargs_cut(const WrapperSyntax& syntax, WordSpan options) {
  XargsCut cut;
  auto delimiter = [&](std::string_view value) {
    cut.delimiter = xargs_delimiter(value);
    cut.unknown_delimiter = !cut.delimiter;
  };
  for (std::size_t k = 0; k < options.size(); ++k) {
    const std::string_view option = options[k];
    const std::optional<std::string_view> next =
        k + 1 < options.size() ? std::optional<std::string_view>(options[k + 1]) : std::nullopt;
    if (option == "--null") {
      cut.delimiter = '\0';
    } else if (option.starts_with("--replace")) {
      cut.replace = option.size() > 10 ? std::string(option.substr(10)) : "{}";
    } else if (option == "--delimiter" && next) {
      delimiter(*next);
      ++k;
    } else if (option.starts_with("--delimiter=")) {
      delimiter(option.substr(12));
    } else if (option.starts_with("--")) {
      k += named_in(syntax.long_valued, option) ? 1 : 0;
    } else if (option.size() > 1 && option[0] == '-') {
      for (std::size_t at = 1; at < option.size(); ++at) {
        const char letter = option[at];
        const std::string_view rest = option.substr(at + 1);
        if (letter == '0') {
          cut.delimiter = '\0';
          continue;
        }
        if (syntax.valued.find(letter) != std::string_view::npos) {
          const std::optional<std::string_view> value = !rest.empty() ? std::optional(rest) : next;
          if (rest.empty() && next) ++k;
          if (value && letter == 'I') cut.replace = std::string(*value);
          if (value && letter == 'd') delimiter(*value);
          break;
        }
        if (letter == 'i') cut.replace = rest.empty() ? "{}" : std::string(rest);
        if (letter == 'e' || letter == 'i' || letter == 'l') break;  // an optional value joined to the letter
      }
    }
  }
  return cut;
}

// The items of a text as xargs reads them; none when xargs would stop at an
// unmatched quote.
std::optional<std::vector<std::string>> xargs_items(std::string_view input, const XargsCut& cut) {
  std::vector<std::string> items;
  if (cut.delimiter) {
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t end = std::min(input.find(*cut.delimiter, at), input.size());
      items.emplace_back(input.substr(at, end - at));
      at = end + 1;
    }
    return items;
  }
  const bool lines = !cut.replace.empty();
  std::string item;
  bool open = false;  // an item has begun
  for (std::size_t at = 0; at < input.size(); ++at) {
    const char c = input[at];
    if (c == '\n' || (!lines && (c == ' ' || c == '\t'))) {
      if (open) items.push_back(std::move(item));
      item.clear();
      open = false;
    } else if (lines && !open && (c == ' ' || c == '\t')) {
      continue;  // a line's leading blanks
    } else if (c == '\'' || c == '"') {
      const std::size_t close = input.find_first_of(std::string{c, '\n'}, at + 1);
      if (close == std::string_view::npos || input[close] != c) return std::nullopt;
      item += input.substr(at + 1, close - at - 1);
      open = true;
      at = close;
    } else if (c == '\\' && at + 1 < input.size()) {
      item += input[++at];
      open = true;
    } else {
      item += c;
      open = true;
    }
  }
  if (open) items.push_back(std::move(item));
  return items;
}

// Whether the command xargs runs is one it builds from its input: the program
// word is the replace string, or a shell's "-c" script or an interpreter's code
// holds it or is left for the input to give. Paths a command that finds files
// prints (`paths`) begin with the path it starts from, never with "-": they are
// an interpreter's code only after an option that takes code.
bool xargs_builds_command(const ScriptCommand& command, const XargsCut& cut, bool paths) {
  const std::size_t program_at = command.program->index;
  const auto holds_replace = [&](std::string_view word) {
    return !cut.replace.empty() && word.find(cut.replace) != std::string_view::npos;
  };
  if (holds_replace(command.views[program_at])) return true;
  const std::string& name = command.program->name;
  const WordSpan args = WordSpan(command.views).subspan(program_at + 1);
  if (posix_shell(name)) {
    const ShellCall call = shell_call(args);
    return call.command && (call.operand >= args.size() || holds_replace(args[call.operand]));
  }
  if (!code_interpreter(name)) return false;
  const std::vector<std::size_t> code = inline_code_at(name, args);
  // The words after a module it runs are the module's: no item is its code.
  const Code* runs = program_code(name);
  const bool module =
      runs != nullptr && code.empty() && std::any_of(args.begin(), args.end(), [&](std::string_view arg) {
        return arg.size() >= 2 && arg[0] == '-' && runs->module_letters.find(arg[1]) != std::string_view::npos &&
               !runs->module_letters.empty();
      });
  if (module) return false;
  if (code.empty() && paths) {
    std::vector<std::string_view> given(args.begin(), args.end());
    given.emplace_back("./found");
    const std::vector<std::size_t> later = inline_code_at(name, given);
    return std::find(later.begin(), later.end(), given.size() - 1) != later.end();
  }
  if (code.empty()) return args.empty() || args.back().starts_with('-');
  return std::any_of(code.begin(), code.end(), [&](std::size_t k) { return holds_replace(args[k]); });
}

// The command xargs runs for one item with "-I": every replace string in its
// words turned into the item; none when a word it replaces is not literal.
std::optional<std::string> xargs_replaced(const ScriptCommand& command, const std::string& replace,
                                          std::string_view item) {
  std::string text;
  for (std::size_t k = command.program->index; k < command.words.size(); ++k) {
    if (!text.empty()) text += ' ';
    const Expanded& word = command.words[k];
    if (word.text.find(replace) == std::string::npos) {
      text += script_word(word);
      continue;
    }
    if (!word.literal) return std::nullopt;
    std::string replaced = word.text;
    for (std::size_t at = replaced.find(replace); at != std::string::npos;
         at = replaced.find(replace, at + item.size())) {
      replaced.replace(at, replace.size(), item);
    }
    text += quote_word(replaced);
  }
  return text;
}

// The command xargs runs with `items` in place of its replace string, or after
// its words.
std::string xargs_built_text(const ScriptCommand& command, const XargsCut& cut, const std::string& items) {
  std::string text;
  bool replaced = false;
  for (std::size_t k = command.program->index; k < command.words.size(); ++k) {
    if (!text.empty()) text += ' ';
    if (!cut.replace.empty() && command.words[k].text.find(cut.replace) != std::string::npos) {
      text += items;
      replaced = true;
    } else {
      text += script_word(command.words[k]);
    }
  }
  if (!replaced && !items.empty()) text += " " + items;
  return text;
}

// The variants of the command on xargs's input (its text `producer`) where it
// is no Git listing as written but each of them is one.
std::vector<std::string> listing_variants(const ReadScript& script, const Command& reading_command,
                                          const std::string& producer) {
  if (producer.empty() || !reading_command.input || listing_pathspecs(producer)) return {};
  const ScriptCommand* listing = script_command_at(script, *reading_command.input);
  if (listing == nullptr || !listing->program) return {};
  std::vector<std::string> variants;
  command_variants(script, *listing, variants, true);
  if (!std::all_of(variants.begin(), variants.end(), [](const std::string& one) { return listing_pathspecs(one); }))
    return {};
  return variants;
}

// Whether a command is xargs running a search that prints the names of the
// files it is given that it matches in ("... | xargs grep -l foo"), which are
// among those its own input gives.
bool names_filter(const ScriptCommand& command) {
  if (!command.program || command.program->row == nullptr || !command.program->row->searches ||
      command.program->index == 0) {
    return false;
  }
  const ProgramRow* first = program_row(program_name(command.views[0]));
  if (first == nullptr || first->hands_on != xargs_script) return false;
  const WordSpan args = WordSpan(command.views).subspan(command.program->index + 1);
  return std::any_of(args.begin(), args.end(), [](std::string_view arg) {
    if (arg == "--files-with-matches" || arg == "--files-without-match" || arg == "--files") return true;
    return arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find_first_of("lL") != std::string_view::npos &&
           arg.find_first_of("efmABC") == std::string_view::npos;
  });
}

// The command whose input gives the names xargs's command is given: xargs's
// own, or, past the searches that only print the names of those they match
// in ("find ... | xargs grep -l foo | xargs sed -i ..."), the first that gives
// them.
const Command& names_source(const ReadScript& script, std::size_t index) {
  for (int hops = 0; hops < 8; ++hops) {
    const Command& at = script.reading.commands()[index];
    if (!at.input) break;
    const ScriptCommand* producer = script_command_at(script, *at.input);
    if (producer == nullptr || !names_filter(*producer)) break;
    index = *at.input;
  }
  return script.reading.commands()[index];
}

// echo's and printf's file-name patterns, where they give a command its input,
// as the listing of the names the shell makes of them ("echo deploy/* | xargs
// cat"); none for any other input.
std::optional<std::string> printed_patterns(const ReadScript& script, const Command& reading_command) {
  if (!reading_command.input) return std::nullopt;
  const ScriptCommand* producer = script_command_at(script, *reading_command.input);
  const std::string_view produced = script.reading.commands()[*reading_command.input].text;
  if (producer == nullptr || !producer->program || producer->program->row == nullptr) return std::nullopt;
  const Output output = producer->program->row->output;
  if ((output != Output::Echo && output != Output::Printf) || !listing_pathspecs(produced)) return std::nullopt;
  return std::string(produced);
}

// The command that finds files whose paths xargs reads through a pipe, and the
// words of the files a walk of find's folders finds, where it tells them and
// nothing the reading runs before find may make one. None where find prints
// more than its paths ("-printf .env", "-exec echo .env ;"), or walks to a name
// that holds one of `splitting`, which xargs cuts into others ("notes .env"):
// what it gives then is input no path stands for.
struct PipedPaths {
  const ScriptCommand* finder = nullptr;
  std::optional<std::string> walked;
};

PipedPaths piped_paths(const ReadScript& script, const Command& reading_command, const Place* place,
                       std::string_view splitting) {
  PipedPaths piped{.finder = piped_finder(script, reading_command)};
  if (piped.finder == nullptr || piped.finder->program->row->output != Output::Find) return piped;
  if (!find_prints_paths(*piped.finder)) return {};
  if (place == nullptr || !nothing_made_before(script, *piped.finder)) return piped;
  const std::optional<std::vector<std::string>> paths = walked_find_paths(*piped.finder, *place);
  if (!paths) return piped;
  if (names_split(*paths, splitting)) return {};
  piped.walked = quoted_words(*paths);
  return piped;
}

}  // namespace

// "xargs COMMAND": the command with the items xargs reads from its input (or
// from "-a FILE"), cut as xargs cuts them. A command xargs builds from input the
// reader cannot read item by item is unread.
void xargs_script(const ReadScript& script, const ScriptCommand& command, std::size_t xargs_at, Handed& handed) {
  constexpr std::size_t items_limit = 16 * 1024;
  // Commands built from items, each read on its own with the script it hands on.
  constexpr std::size_t built_limit = (script_limit - 1) / 2;
  const ProgramRow& xargs = *program_row(program_name(command.views[xargs_at]));
  const XargsCut cut = xargs_cut(*xargs.wrapper,
                                 WordSpan(command.views).subspan(xargs_at + 1, command.program->index - xargs_at - 1));
  const Expanded* list = nullptr;  // "-a FILE"
  for (std::size_t k = xargs_at + 1; k < command.program->index; ++k) {
    const std::string_view option = command.views[k];
    if ((option == "-a" || option == "--arg-file") && k + 1 < command.program->index) list = &command.words[k + 1];
  }
  const Command& own_command = script.command_of(command);
  // What gives the names: xargs's input, or the names a search it is fed
  // filters, which stand for those it prints.
  const Command& reading_command = names_source(script, command.command);
  std::string unknown;
  std::optional<std::string> input;
  if (list == nullptr) input = standard_input(script, reading_command, unknown);
  if (auto listing = input ? printed_patterns(script, reading_command) : std::nullopt) {
    input.reset();
    unknown = std::move(*listing);
  }
  // A file on xargs's input, or its "-a" file.
  const Expanded* file = list;
  std::optional<Expanded> redirected;
  for (const Redirection& redirection : own_command.redirections) {
    if (list == nullptr && redirection.kind == Redirection::Kind::Input && redirection.op == "<") {
      redirected = script.expanded(redirection.target);
    }
  }
  if (redirected && !input) file = &*redirected;
  if (!input && file != nullptr) {
    if (auto text = word_file_text(script, handed.place, *file); text && text->size() <= items_limit) input = text;
  }
  std::optional<std::vector<std::string>> read;
  if (input && !cut.unknown_delimiter) read = xargs_items(*input, cut);
  // xargs cuts a name at its delimiter, else at quotes, backslashes, line
  // breaks and (but for "-I") blanks.
  const std::string splitting = cut.delimiter ? std::string(1, *cut.delimiter)
                                              : std::string(cut.replace.empty() ? " \t" : "") + "\n'\"\\";
  const PipedPaths piped = !input && file == nullptr ? piped_paths(script, reading_command, handed.place, splitting)
                                                     : PipedPaths{};
  const ScriptCommand* finder = piped.finder;
  const bool built = xargs_builds_command(command, cut, finder != nullptr);
  if (built) {
    const std::size_t count = read ? read->size() : 0;
    std::vector<std::string> scripts;
    for (std::size_t k = 0; read && k < count && count <= built_limit; ++k) {
      if (!cut.replace.empty()) {
        std::optional<std::string> one = xargs_replaced(command, cut.replace, (*read)[k]);
        if (!one) break;
        scripts.push_back(std::move(*one));
      } else {
        // Each item may begin a command of its own ("-n", a full command line).
        std::string one;
        for (std::size_t w = command.program->index; w < command.words.size(); ++w) {
          one += script_word(command.words[w]) + ' ';
        }
        scripts.push_back(one + quoted_words(std::span<const std::string>(*read).subspan(k)));
      }
    }
    if (!read || count > built_limit || scripts.size() != count) {
      handed.unread.push_back(Unread{std::string(platform::text::trim_white_space(own_command.text)),
                                     Unread::Why::Input,
                                     std::string(xargs.name),
                                     {}});
      return;
    }
    for (std::string& one : scripts) {
      handed.inside.push_back(handed.scripts.size());
      handed.scripts.push_back(std::move(one));
    }
    return;
  }
  std::string items;
  if (finder != nullptr) {
    // What find prints lies below the paths it starts from.
    items = piped.walked ? *piped.walked
                         : find_listing_word(*finder, WordSpan(command.views).subspan(command.program->index))
                               .value_or(found_words(*finder));
  } else if (read) {
    items = quoted_words(*read);
  } else if (input) {
    // Quotes xargs stops at: the words it may read before.
    XargsCut blanks;
    blanks.delimiter = ' ';
    std::string words(*input);
    std::replace_if(
        words.begin(), words.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
    auto cut_words = xargs_items(words, blanks);
    std::erase(*cut_words, std::string());
    items = quoted_words(*cut_words);
  } else if (file != nullptr) {
    items = "\"$(cat " + script_word(*file) + ")\"";
  } else {
    // Git given the names a Git listing prints through filters of its lines
    // ("git ls-tree HEAD .env | awk '{print $3}' | xargs git cat-file -p") is
    // given what the listing names.
    const Command* source = unknown.empty() ? nullptr : lines_source(script, reading_command);
    if (source != nullptr && command.program->row != nullptr && command.program->row->files == Files::Git &&
        listing_pathspecs(source->text)) {
      unknown = std::string(source->text);
    }
    // A Git listing whose pathspecs take one of a few values ("git ls-files
    // \"*.$ext\"" of "for ext in c h") is each of its variants.
    const std::vector<std::string> listings = listing_variants(script, reading_command, unknown);
    if (!listings.empty()) {
      for (const std::string& listing : listings) {
        handed.inside.push_back(handed.scripts.size());
        handed.scripts.push_back(xargs_built_text(command, cut, "\"$(" + listing + ")\""));
      }
      return;
    }
    items = "\"$(" + (unknown.empty() ? std::string("cat") : unknown) + ")\"";
  }
  // A message shows the command as the agent wrote it, not the words the reader
  // puts for what xargs reads.
  handed.inside.push_back(handed.scripts.size());
  handed.scripts.push_back(xargs_built_text(command, cut, items));
}

// "watch COMMAND": the command, its words joined as watch joins them.
void watch_scripts(const ReadScript&, const ScriptCommand& command, std::size_t, Handed& handed) {
  handed.scripts.push_back(join_words(command.views, command.program->index));
}

}  // namespace quorb_sdk::floors::detail
