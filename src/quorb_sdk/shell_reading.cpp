// The shell command reader of `quorb_sdk::floors`, shared by every built-in guard.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/floors.h"

namespace quorb_sdk::floors {
namespace {

// Tool names are compared without this prefix, so a tool gets the same checks whether it is called
// by its bare or its prefixed name.
constexpr std::string_view own_tool_prefix = "mcp__quorb__";

// Entries are in the form `program_name` returns, lower case with no folder or ".exe", so
// "/bin/Bash" matches as "bash".
constexpr std::array<std::string_view, 6> posix_shells = {"sh", "bash", "dash", "zsh", "ksh", "fish"};
// `find_program` steps over these, since the program that matters comes after them: "nohup git
// push" is read as git.
constexpr std::array<std::string_view, 9> wrapper_programs = {"env",  "npx",  "sudo",  "time",   "exec",
                                                              "bunx", "pnpx", "nohup", "command"};
// PowerShell options that take the next word as their value, written without dashes. If one were
// missing, `powershell_reading` would take its value for the first plain word and end the search
// for the script there.
constexpr std::array<std::string_view, 16> powershell_value_options = {"v",
                                                                       "w",
                                                                       "ex",
                                                                       "ep",
                                                                       "if",
                                                                       "of",
                                                                       "wd",
                                                                       "version",
                                                                       "windowstyle",
                                                                       "inputformat",
                                                                       "outputformat",
                                                                       "settingsfile",
                                                                       "psconsolefile",
                                                                       "executionpolicy",
                                                                       "workingdirectory",
                                                                       "configurationname"};
constexpr std::array<std::string_view, 6> unreadable_checked_tools = {"Run",     "Bash",        "shell",
                                                                      "Monitor", "local_shell", "exec_command"};

// Which bytes end a run of plain word text, outside quotes and inside double quotes.
struct ByteClass {
  std::array<bool, 256> stops{};
  explicit constexpr ByteClass(std::string_view bytes) {
    for (char c : bytes) stops[static_cast<unsigned char>(c)] = true;
  }
  // Gives the position of the first stop byte at or after `from`, or the text's size when there is
  // none.
  std::size_t next(std::string_view text, std::size_t from) const {
    while (from < text.size() && !stops[static_cast<unsigned char>(text[from])]) ++from;
    return from;
  }
};
// Each byte here needs its own case in the switch of `CommandReading`. The default case would
// otherwise find a stop at its own position, append nothing and never advance.
constexpr ByteClass plain_word_stops(" \t\n;&|()\"'\\");
constexpr ByteClass double_quoted_stops("\"\\");

template <std::size_t N>
bool one_of_names(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::string_view name : names) {
    if (name == word) return true;
  }
  return false;
}

std::string join_words(std::span<const std::string_view> words, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) joined += ' ';
    joined += words[i];
  }
  return joined;
}

// The trimmed text only chooses the kind; a script keeps its outer white space. A lone "-" tells
// PowerShell to read its commands from standard input, which the words do not hold, so it is
// unreadable.
bool powershell_reading_text(std::string_view joined, PowerShellReading& reading) {
  const std::string_view trimmed = platform::text::trim_white_space(joined);
  if (trimmed.empty()) {
    reading = {PowerShellReading::Kind::Empty, {}};
  } else if (trimmed == "-") {
    reading = {PowerShellReading::Kind::Unreadable, {}};
  } else {
    reading = {PowerShellReading::Kind::Script, std::string(joined)};
  }
  return true;
}

}  // namespace

// The result is a view into the caller's bytes: "mcp__quorb__Run" gives "Run", and a name without
// the prefix comes back unchanged.
std::string_view own_tool_name(std::string_view tool) {
  if (tool.starts_with(own_tool_prefix)) tool.remove_prefix(own_tool_prefix.size());
  return tool;
}

// "command" wins over "cmd" whenever the key is present, even if its value has an unusable type.
// An array is turned into one line of quoted words, so an element with a space is still one word
// when the text is read again. Elements that are not strings are skipped, and an empty array gives
// an empty text, not null.
std::optional<std::string> command_text(const nlohmann::ordered_json& input) {
  if (!input.is_object()) return std::nullopt;
  auto found = input.find("command");
  if (found == input.end()) found = input.find("cmd");
  if (found == input.end()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (!found->is_array()) return std::nullopt;
  std::string text;
  bool first = true;
  for (const auto& element : *found) {
    if (!element.is_string()) continue;
    if (!first) text += ' ';
    first = false;
    text += quote_word(element.get_ref<const std::string&>());
  }
  return text;
}

std::string quote_word(std::string_view word) { return platform::text::shell_word(word); }

// Removes a line break together with the backslash that escapes it. Only an odd run of backslashes
// escapes the break, as the others pair up: "gi", one backslash, a break and "t" give "git", while
// two backslashes leave the text as it was.
std::string join_continued_lines(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  std::size_t backslashes = 0;  // the run of backslashes just copied
  for (char c : text) {
    if (c == '\n' && backslashes % 2 == 1) {
      joined.pop_back();
      backslashes = 0;
      continue;
    }
    joined += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return joined;
}

namespace detail {

// One pass copies the unquoted text into `bytes_`, records each word as a view into it, and each
// command as a half-open range of word positions. For example, git commit -m "a b"; ls gives the
// words git, commit, -m, a b and ls, and the ranges 0 to 4 and 4 to 5.
CommandReading::CommandReading(std::string_view text) {
  // The reserve is required for correctness: the words point into `bytes_`, so growth that moved
  // the buffer would leave earlier words dangling. Any new branch must append no more bytes than
  // it consumes.
  bytes_.reserve(text.size());  // the words never hold more bytes than the text
  auto append = [this](std::string_view part) { bytes_.insert(bytes_.end(), part.begin(), part.end()); };
  std::size_t word_start = 0;
  bool quoted = false;
  std::size_t command_start = 0;
  auto end_word = [&] {
    // The flag keeps an empty quoted word, which adds no bytes but still counts as an argument.
    if (bytes_.size() > word_start || quoted) {
      words_.emplace_back(bytes_.data() + word_start, bytes_.size() - word_start);
    }
    word_start = bytes_.size();
    quoted = false;
  };
  auto end_command = [&] {
    end_word();
    // An empty range is dropped, so the second "&" of "a && b" adds no command of its own.
    if (words_.size() > command_start) commands_.emplace_back(command_start, words_.size());
    command_start = words_.size();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
        end_word();
        ++i;
        break;
      // Each of these ends a command. Because the parentheses do too, the inside of "echo $(rm x)"
      // is read as the command "rm x", after the command "echo $".
      case '\n':
      case ';':
      case '&':
      case '|':
      case '(':
      case ')':
        end_command();
        ++i;
        break;
      case '"':
        quoted = true;
        ++i;
        while (i < text.size() && text[i] != '"') {
          if (text[i] == '\\') {
            // A backslash takes the next character; before a line break both go.
            if (i + 1 < text.size() && text[i + 1] != '\n') bytes_.push_back(text[i + 1]);
            // This can step past the end when the text stops after a backslash; the loop
            // conditions compare with "<", so that ends the reading.
            i += 2;
          } else {
            const std::size_t stop = double_quoted_stops.next(text, i);
            append(text.substr(i, stop - i));
            i = stop;
          }
        }
        ++i;  // the closing quote, or past the end
        break;
      // Nothing is escaped inside single quotes, so the next mark closes them. Without one the
      // rest of the text belongs to the word, and `i` lands past the end.
      case '\'': {
        quoted = true;
        const std::size_t close = text.find('\'', i + 1);
        const std::size_t end = close == std::string_view::npos ? text.size() : close;
        append(text.substr(i + 1, end - i - 1));
        i = end + 1;
        break;
      }
      // The next character loses its special meaning, so a backslash before a space keeps one word
      // together. Before a line break both vanish and the word goes on.
      case '\\':
        if (i + 1 < text.size() && text[i + 1] != '\n') bytes_.push_back(text[i + 1]);
        i += 2;
        break;
      default: {
        const std::size_t stop = plain_word_stops.next(text, i);
        append(text.substr(i, stop - i));
        i = stop;
      }
    }
  }
  // The last command has no separator after it, so it is closed here.
  end_command();
}

// The views borrow from `words`, which must outlive them and stay unchanged.
std::vector<std::string_view> word_views(const std::vector<std::string>& words) {
  return std::vector<std::string_view>(words.begin(), words.end());
}

// Skips wrappers, assignments and an option directly after env or sudo; the first other word is
// the program. "sudo -E FOO=1 /usr/bin/git push" gives git at index 3. Null means that nothing
// else was left, as with a bare "FOO=1".
std::optional<ProgramAt> find_program(WordSpan words) {
  std::string previous;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    std::string name = program_name(word);
    if (one_of_names(wrapper_programs, name)) {
      previous = std::move(name);
      continue;
    }
    // Both words are skipped only for these two subcommands: "pnpm dlx eslint" is read as eslint,
    // while "pnpm install" stays pnpm.
    if ((word == "pnpm" || word == "yarn") && i + 1 < words.size() &&
        (words[i + 1] == "dlx" || words[i + 1] == "exec")) {
      previous = program_name(words[++i]);
      continue;
    }
    if (assignment_word(word) || (i > 0 && word.starts_with('-') && (previous == "env" || previous == "sudo"))) {
      previous = std::move(name);
      continue;
    }
    return ProgramAt{std::move(name), i};
  }
  return std::nullopt;
}

std::optional<std::string> wrapped_script_of(WordSpan words) { return wrapped_script_of(words, find_program(words)); }

// Finds the script text that a command hands to another interpreter. `program` must come from the
// same `words`, since its index marks where the arguments start.
std::optional<std::string> wrapped_script_of(WordSpan words, const std::optional<ProgramAt>& program) {
  if (!program) return std::nullopt;
  const WordSpan args = words.subspan(program->index + 1);
  // This form is recognised by its first argument, whatever the program is called; the argument
  // after it is the script.
  if (!args.empty() && args[0] == "quorb-squeeze") {
    if (args.size() < 2) return std::nullopt;
    return std::string(args[1]);
  }
  if (one_of_names(posix_shells, program->name)) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string_view arg = args[i];
      // A word without a dash before any "-c" is a script file or an operand, so the command line
      // holds no script text.
      if (arg.empty() || !arg.starts_with('-')) return std::nullopt;
      if (arg == "-" || arg.starts_with("--")) continue;
      // Short options can be joined, so the letter is looked for anywhere after the dash: in "bash
      // -lc ls" the script is "ls".
      if (arg.find('c', 1) != std::string_view::npos) {
        if (i + 1 < args.size()) return std::string(args[i + 1]);
        return std::nullopt;
      }
      // An option group ending in "o" takes the next word as its value. In "bash -euo pipefail -c
      // ls" this steps over "pipefail", which would otherwise end the search as a plain word.
      if (arg.ends_with('o') || arg.ends_with('O')) ++i;
    }
    return std::nullopt;
  }
  if (program->name == "cmd") {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string lowered = platform::text::ascii_lower(args[i]);
      if (lowered == "/c" || lowered == "/k" || lowered == "/r") {
        // All words after the switch form the script, joined by single spaces: "cmd /C dir x"
        // gives "dir x".
        std::string script = join_words(args, i + 1);
        if (script.empty()) return std::nullopt;
        return script;
      }
    }
    return std::nullopt;
  }
  if (program->name == "pwsh" || program->name == "powershell") {
    PowerShellReading reading = powershell_reading(program->name, args);
    if (reading.kind == PowerShellReading::Kind::Script) return std::move(reading.script);
  }
  return std::nullopt;
}

// Walks the options until one of them, or the first plain word, settles where the script is.
// `program` must be in the form `program_name` returns, because it is compared with "pwsh"
// exactly.
PowerShellReading powershell_reading(std::string_view program, WordSpan arguments) {
  PowerShellReading reading;
  if (arguments.empty()) return reading;
  std::size_t i = 0;
  while (i < arguments.size()) {
    std::string option = platform::text::ascii_lower(arguments[i]);
    // A slash may introduce an option as well, so "/Command" is looked up as "-command". The name
    // then ends at a colon, which can attach a value.
    if (const std::size_t slash = option.find('/'); slash != std::string::npos) option[slash] = '-';
    const std::string_view name = std::string_view(option).substr(0, option.find(':'));
    if (name.empty() || !name.starts_with('-')) {
      // For pwsh a plain first word names a script file, whose content is not in the words.
      // Windows PowerShell takes it as the start of the command text instead.
      if (program == "pwsh") return {PowerShellReading::Kind::Unreadable, {}};
      powershell_reading_text(join_words(arguments, i), reading);
      return reading;
    }
    if (name != "-") {
      const std::string_view command_option = "-command";
      const std::string_view encoded_option = "-encodedcommand";
      const std::string_view file_option = "-file";
      // PowerShell accepts shortened option names, so each prefix from "-c" to "-command" counts,
      // and everything after it is the script.
      if (name.size() <= 8 && command_option.starts_with(name)) {
        powershell_reading_text(join_words(arguments, i + 1), reading);
        return reading;
      }
      // "-e" and "-enc" match as prefixes here, while "-ex" and "-ep" do not and go on to the
      // table of options with values.
      if (name == "-ec" || (name.size() <= 15 && encoded_option.starts_with(name))) {
        return {PowerShellReading::Kind::Unreadable, {}};
      }
      if (name.starts_with("-f") && name.size() < 6 && file_option.starts_with(name)) {
        return {PowerShellReading::Kind::Unreadable, {}};
      }
    }
    // A lone "-" has nothing after its dashes; the bound turns "not found" into the size, which
    // gives an empty name and a step of one word.
    const std::size_t dashes = std::min(name.find_first_not_of('-'), name.size());
    i += one_of_names(powershell_value_options, name.substr(dashes)) ? 2 : 1;
  }
  powershell_reading_text("", reading);
  return reading;
}

// The words view the reading's own bytes, not `text`, so the text can be moved out afterwards.
// `programs` runs parallel to the commands, with null where a command has no program.
ReadScript read_script(std::string text) {
  CommandReading commands(text);
  std::vector<std::optional<ProgramAt>> programs;
  programs.reserve(commands.size());
  for (std::size_t c = 0; c < commands.size(); ++c) programs.push_back(find_program(commands.command(c)));
  return ReadScript{std::move(text), std::move(commands), std::move(programs)};
}

// The list is also the work queue: scripts found inside an entry are appended and opened in turn.
// bash -c "sh -c 'ls'" gives three entries: the whole text, "sh -c 'ls'" and "ls". `script_limit`
// is tested before each entry is opened and bounds the nesting.
std::vector<ReadScript> read_scripts(std::string_view text) {
  std::vector<ReadScript> list;
  list.push_back(read_script(std::string(text)));
  for (std::size_t taken = 0; taken < list.size() && list.size() < script_limit; ++taken) {
    for (std::size_t c = 0; c < list[taken].commands.size(); ++c) {
      // The list is indexed afresh on each use because `push_back` may move its entries; a
      // reference held across it would dangle.
      if (auto inner = wrapped_script_of(list[taken].commands.command(c), list[taken].programs[c])) {
        list.push_back(read_script(std::move(*inner)));
      }
    }
  }
  return list;
}

// Only PowerShell commands can count as unreadable. Nested scripts need no descent here, as they
// are entries of their own.
bool any_unreadable(const std::vector<ReadScript>& scripts) {
  for (const ReadScript& script : scripts) {
    for (std::size_t c = 0; c < script.commands.size(); ++c) {
      const std::optional<ProgramAt>& program = script.programs[c];
      if (!program || (program->name != "pwsh" && program->name != "powershell")) continue;
      if (powershell_reading(program->name, script.commands.command(c).subspan(program->index + 1)).kind ==
          PowerShellReading::Kind::Unreadable) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace detail

// The words are copied into strings because the reading they point into ends with this call.
std::vector<std::vector<std::string>> simple_commands(std::string_view text) {
  const detail::CommandReading reading(text);
  std::vector<std::vector<std::string>> commands;
  commands.reserve(reading.size());
  for (std::size_t c = 0; c < reading.size(); ++c) {
    const detail::WordSpan words = reading.command(c);
    commands.emplace_back(words.begin(), words.end());
  }
  return commands;
}

// Removes both kinds of mark from the ends only, so the one inside "it's" stays; a text of nothing
// but marks gives an empty view.
std::string_view trim_quote_marks(std::string_view text) {
  const std::size_t first = text.find_first_not_of("'\"");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of("'\"") - first + 1);
}

// The part before the first "=" must be a non-empty run of ASCII letters, digits and underscores,
// so "FOO=1" passes while "=x" and "--a=b" do not.
bool assignment_word(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  for (char c : word.substr(0, equals)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Cuts the folder at the last slash of either kind, lowers the case and drops one Windows ending:
// "C:\Tools\Git.EXE" gives "git". The length test keeps a name that is nothing but the ending.
std::string program_name(std::string_view word) {
  const std::size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  std::string name = platform::text::ascii_lower(word);
  if (name.size() > 4) {
    const std::string_view tail = std::string_view(name).substr(name.size() - 4);
    if (tail == ".exe" || tail == ".cmd" || tail == ".bat" || tail == ".com") name.resize(name.size() - 4);
  }
  return name;
}

// Wrappers and assignments before the program are left out: "env A=1 git push" gives git with the
// one argument push.
std::optional<Program> argv(const std::vector<std::string>& words) {
  const std::vector<std::string_view> views = detail::word_views(words);
  auto program = detail::find_program(views);
  if (!program) return std::nullopt;
  return Program{
      std::move(program->name),
      std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(program->index) + 1, words.end())};
}

std::optional<std::string> wrapped_script(const std::vector<std::string>& words) {
  return detail::wrapped_script_of(detail::word_views(words));
}

PowerShellReading powershell_script(std::string_view program, const std::vector<std::string>& arguments) {
  return detail::powershell_reading(program, detail::word_views(arguments));
}

std::vector<std::string> scripts(std::string_view text) {
  std::vector<std::string> texts;
  for (detail::ReadScript& script : detail::read_scripts(text)) texts.push_back(std::move(script.text));
  return texts;
}

bool unreadable(std::string_view text) { return detail::any_unreadable(detail::read_scripts(text)); }

// Null means no objection: the tool is not one of those checked, its input holds no command text,
// or all of its scripts could be read.
std::optional<std::string_view> unreadable_refusal(std::string_view tool, const nlohmann::ordered_json& input) {
  if (!one_of_names(unreadable_checked_tools, own_tool_name(tool))) return std::nullopt;
  auto text = command_text(input);
  if (!text || !unreadable(*text)) return std::nullopt;
  return unreadable_refusal_text;
}

}  // namespace quorb_sdk::floors
