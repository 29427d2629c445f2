// The floors of what programs do with the files they are given: a secret among
// the paths a reader prints or copies, a folder read whole that holds the home
// folder, a secret written whole or moved, a script file a shell runs, what Git
// prints of one it keeps (floors_git.cpp), and what an interpreter's inline code runs or names
// (what a search reads is floors_search.cpp's, what is sent or handed to a
// container floors_sends.cpp's). Which of these a program does is its row of
// the program table (quorb_sdk/detail/programs.h).
#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/patterns.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/secret_rules.h"
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/floors_args.h"
#include "quorb_sdk/floors_names.h"
#include "quorb_sdk/floors_secret_kinds.h"
#include "user_home/user_home.h"

namespace quorb_sdk::floors::detail {
namespace {

// Options of the reading programs whose values are counts, separators,
// patterns or texts (openssl's subject, days and extensions), never files: a
// value the reader cannot resolve there is no path.
constexpr std::array<ValueOption, 34> count_options = {
    {{"-n"},           {"-c"},       {"--lines"}, {"--bytes"},     {"-d"},    {"-f"},       {"-b"},
     {"--delimiter"},  {"--fields"}, {"-k"},      {"-t"},          {"-S"},    {"--key"},    {"--field-separator"},
     {"-s"},           {"-w"},       {"-l"},      {"-g"},          {"-N"},    {"-j"},       {"-A"},
     {"-B"},           {"-C"},       {"-m"},      {"--max-count"}, {"-e"},    {"--regexp"}, {"--arg", 2},
     {"--argjson", 2}, {"--indent"}, {"-o"},      {"-subj"},       {"-days"}, {"-addext"}}};


// The argument that is a pattern searcher's pattern, when no -e or -f names it: an
// unknown pattern is no path.
std::optional<std::size_t> pattern_operand(const ProgramRow& row, const FloorArgs& a) {
  if (!row.searches) return std::nullopt;
  const auto& words = a.words();
  if (powershell_command(&row)) {
    // PowerShell binds its parameters by name: "-Pattern X" names the pattern,
    // and what "-Path" or "-LiteralPath" is given is a path, never it.
    std::vector<bool> path_value(words.size(), false);
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (!words[k].known()) continue;
      const std::optional<std::string> bound = bound_parameter(&row, words[k].text);
      const bool joined = words[k].text.find(':') != std::string_view::npos;
      if (bound == "pattern") return joined ? k : k + 1;
      if ((bound == "path" || bound == "literalpath") && !joined && k + 1 < words.size()) path_value[k + 1] = true;
    }
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (!path_value[k] && !words[k].option()) return k;
    }
    return std::nullopt;
  }
  for (const FloorWord& arg : words) {
    if (!arg.known()) continue;
    if (arg.text == "-e" || arg.text == "-f" || arg.text.starts_with("--regexp") || arg.text.starts_with("--file")) {
      return std::nullopt;
    }
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (!words[k].option()) return k;
  }
  return std::nullopt;
}

// The parameter of PowerShell's copy, move or rename that a word binds, as
// PowerShell binds it (`bound_parameter`); none for a word the reader cannot
// read.
std::optional<std::string> powershell_item_parameter(const ProgramRow& row, const FloorWord& word) {
  if (!word.known()) return std::nullopt;
  return bound_parameter(&row, word.text);
}

// Whether the word names the parameter of PowerShell's copy or move that names
// its source ("-Path", "-LiteralPath" and its aliases).
bool powershell_source_parameter(const ProgramRow& row, const FloorWord& word) {
  const std::optional<std::string> bound = powershell_item_parameter(row, word);
  return bound == "path" || bound == "literalpath";
}

// Whether the word binds one of the row's parameters that take a value.
bool powershell_valued_parameter(const ProgramRow& row, const FloorWord& word) {
  const std::optional<std::string> bound = powershell_item_parameter(row, word);
  return bound && std::any_of(row.valued.begin(), row.valued.end(),
                              [&](const ValueOption& option) { return option.name.substr(1) == *bound; });
}

// Whether the word at `k` is the value of a parameter of PowerShell's copy or
// move that names no source: its "-Exclude" patterns, its sessions (its
// "-Filter" and "-Include" are judged as patterns).
bool powershell_other_value(const ProgramRow& row, const FloorArgs& a, std::size_t k) {
  if (row.destination_parameter.empty() || k == 0) return false;
  const FloorWord& before = a.words()[k - 1];
  if (before.text.find(':') != std::string_view::npos) return false;
  if (powershell_source_parameter(row, before)) return false;
  return powershell_valued_parameter(row, before);
}

// The argument PowerShell's copy or move writes: its "-Destination" value, else
// the plain word after its source (the first plain word where "-Path" names the
// source); none where the destination is joined to its parameter
// ("-Destination:DIR") or not given.
std::optional<std::size_t> powershell_destination(const ProgramRow& row, const FloorArgs& a) {
  const auto& words = a.words();
  std::vector<std::size_t> plain;
  bool source_named = false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (powershell_item_parameter(row, words[k]) == row.destination_parameter.substr(1)) {
      if (words[k].text.find(':') != std::string_view::npos || k + 1 == words.size()) return std::nullopt;
      return k + 1;
    }
    if (!words[k].option()) {
      plain.push_back(k);
      continue;
    }
    source_named = source_named || powershell_source_parameter(row, words[k]);
    if (powershell_valued_parameter(row, words[k]) && words[k].text.find(':') == std::string_view::npos) ++k;
  }
  const std::size_t place = source_named ? 0 : 1;
  if (plain.size() <= place) return std::nullopt;
  return plain[place];
}

// The argument a copying program writes ("cp SRC DEST", "ln TARGET NAME", "mv
// SRC DEST"), not a file it reads: its "-t" folder, or its last operand when it
// has two or more.
std::optional<std::size_t> copy_destination(const ProgramRow& row, const FloorArgs& a) {
  if (!row.destination_parameter.empty()) return powershell_destination(row, a);
  if (row.writes != Writes::Destination) return std::nullopt;
  const auto& words = a.words();
  std::vector<std::size_t> operands;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& arg = words[k];
    if (arg.known() && (arg.text == "-t" || arg.text == "--target-directory")) return k + 1;
    if (arg.known() && arg.text.starts_with("--target-directory=")) return std::nullopt;
    if (!arg.option()) operands.push_back(k);
  }
  if (operands.size() < 2) return std::nullopt;
  return operands.back();
}

// A word as a path a program writes (`written_path`): its text, or one written
// from "$HOME" under "~" ("$HOME/.ssh/authorized_keys"); none for any other
// word the reader cannot read.
std::optional<std::string> written_text(const FloorWord& word) {
  if (word.known()) return std::string(word.text);
  return written_path(*word.word);
}

// What a program writes by its row's own rule (`ProgramRow::written`), given
// these arguments: the files, and the folders it unpacks into.
struct RuleWrites {
  std::vector<std::string> paths;
  std::vector<std::string> folders;
};
std::optional<RuleWrites> rule_writes(const ProgramRow& row, const FloorArgs& a) {
  if (row.written == nullptr) return std::nullopt;
  std::vector<std::string> texts = {std::string(row.name)};
  for (const FloorWord& word : a.words()) texts.push_back(written_text(word).value_or(std::string(word.text)));
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  WrittenPaths written;
  if (!row.written(views, written)) return std::nullopt;
  RuleWrites out;
  out.paths.assign(written.paths.begin(), written.paths.end());
  if (written.folder) out.folders = written.folder_words;
  return out;
}

// The modules of Python's own that print what the files they are given hold,
// whole or in their messages ("python3 -m json.tool FILE", a syntax error's
// line of "py_compile").
constexpr std::array<std::string_view, 14> file_printing_modules = {
    "json.tool", "base64", "py_compile", "compileall",  "tokenize", "zipfile", "tarfile",
    "gzip",      "ast",    "dis",        "pickletools", "quopri",   "uu",      "http.server"};

// Where the arguments of a module Python runs by "-m" begin, when the module
// is one installed outside the workspace that only reads code or runs tests
// ("python3 -m pytest", "python3 -m ruff"): a program of its own, which reads
// no secret it is not given by name.
std::optional<std::size_t> installed_module_words(const ProgramRow& row, const FloorArgs& a,
                                                  const Surroundings& around) {
  if (row.code.module_letters.empty() || around.script == nullptr || !around.command) return std::nullopt;
  const ScriptCommand* command = script_command_at(*around.script, *around.command);
  if (command == nullptr || !command->program || command->program->row != &row ||
      !runs_installed_module(*command, around.place)) {
    return std::nullopt;
  }
  const auto& words = a.words();
  for (std::size_t k = 0; k < words.size(); ++k) {
    const bool apart = words[k].text == "-m";
    if (!apart && !words[k].text.starts_with("-m")) continue;
    const std::string_view module = apart ? (k + 1 < words.size() ? words[k + 1].text : std::string_view())
                                          : words[k].text.substr(2);
    if (named_in(file_printing_modules, module)) return std::nullopt;
    return apart ? k + 2 : k + 1;
  }
  return std::nullopt;
}

// The argument that names the archive a program makes, where it makes one
// (below).
std::optional<std::size_t> archive_made(const ProgramRow& row, const FloorArgs& a);

// Whether a reading program's arguments may name a secret.
bool reads_secret(const ProgramRow& row, const FloorArgs& a, const Surroundings& around) {
  const std::optional<std::size_t> pattern = pattern_operand(row, a);
  const std::optional<std::size_t> destination = copy_destination(row, a);
  // An archive it makes under a name the reader cannot know is written, not
  // read ("tar -czf \"dist/app-$v.tar.gz\" src").
  const std::optional<std::size_t> made = archive_made(row, a);
  // The folders it unpacks into ("tar -x -C DIR") are written, not read; an
  // interpreter's inline code is judged as code.
  const std::optional<RuleWrites> rule = row.whole != nullptr ? rule_writes(row, a) : std::nullopt;
  const std::vector<std::size_t> code = row.code.inline_code != InlineCode::None ? inline_code_at(row.name, a.views())
                                                                                 : std::vector<std::size_t>();
  // A module installed outside the workspace ("python3 -m py_compile", "-m
  // pytest") is a program of its own that reads code or runs tests: a word
  // the reader cannot know that it is given is no secret it reads, as it is
  // none of pytest's.
  const ScriptCommand* command =
      around.script != nullptr && around.command ? script_command_at(*around.script, *around.command) : nullptr;
  const bool installed_module = row.code.module_letters.size() > 0 && command != nullptr &&
                                runs_installed_module(*command, around.place);
  const auto& words = a.words();
  std::optional<std::size_t> module_words;  // worked out at the first word the reader cannot resolve
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (destination == k || std::find(code.begin(), code.end(), k) != code.end()) continue;
    if (made == k && !words[k].known()) continue;
    if (powershell_other_value(row, a, k)) continue;
    // The files it writes ("openssl -out FILE").
    if (k > 0 && words[k - 1].known() && named_in(row.written_options, words[k - 1].text)) continue;
    if (rule && words[k].known() &&
        std::find(rule->folders.begin(), rule->folders.end(), words[k].text) != rule->folders.end()) {
      continue;
    }
    const FloorWord& arg = words[k];
    if (arg.known()) {
      if (!arg.text.starts_with('-') && around.secret(arg.text)) return true;
      if (!row.file_prefix.empty() && arg.text.starts_with(row.file_prefix) &&
          around.secret(arg.text.substr(row.file_prefix.size()))) {
        return true;
      }
      continue;
    }
    // A word the reader cannot resolve: the value of a count option, grep's
    // pattern and an option without a value it cannot see are no paths. A glob
    // is the files it matches whatever stands before it: the letter may be a
    // flag of this program ("cat -A", "hexdump -C"), and the files its operands.
    if (pattern == k) continue;
    if (!module_words) module_words = installed_module_words(row, a, around).value_or(words.size());
    if (k >= *module_words) continue;
    const bool glob = arg.word != nullptr && arg.word->pattern;
    if (installed_module && !glob) continue;
    if (!glob && k > 0 && words[k - 1].known() && option_values(count_options, words[k - 1].text) > 0) continue;
    if (!glob && k > 1 && words[k - 2].known() && option_values(count_options, words[k - 2].text) > 1) continue;
    if (arg.option() && arg.text.find('=') == std::string_view::npos) continue;
    if (around.secret(*arg.word)) return true;
  }
  return false;
}

// Whether a program reads folders whole (hidden files included) as its arguments
// give it (`WholeFolders`): grep's "-r", a copy's "-r" or "-a", tar making an
// archive, 7z adding to one, rg with its hidden files shown.
bool reads_folders_whole(const ProgramRow& row, const FloorArgs& a) {
  if (row.whole == nullptr) return false;
  const WholeFolders& whole = *row.whole;
  const bool options =
      std::any_of(a.words().begin(), a.words().end(),
                  [&](const FloorWord& word) { return short_letter_given(word, whole.letters, whole.valued); }) ||
      std::any_of(whole.long_names.begin(), whole.long_names.end(),
                  [&](std::string_view name) { return a.surely_flag(name); });
  switch (whole.form) {
    case WholeFolders::Form::Options: return options;
    case WholeFolders::Form::Tar: {
      // Only an archive it makes reads the folders; one it unpacks writes them.
      const auto& words = a.words();
      const bool old_style = !words.empty() && words[0].known() && !words[0].text.starts_with('-') &&
                             words[0].text.find('c') != std::string_view::npos;
      return (old_style || options) && !a.surely_flag("--no-recursion");
    }
    case WholeFolders::Form::SevenZip: return a.at(0, "a") || a.at(0, "u");
    case WholeFolders::Form::Grep: return options || a.surely_pair({"-d", "--directories"}, {"recurse"});
  }
  return false;
}

// The argument that names the archive a program makes, where it makes one
// ("tar -czf dist/app.tar.gz src", "zip -r dist/app.zip src"): a file it
// writes, not one it shows; none for any other command.
std::optional<std::size_t> archive_made(const ProgramRow& row, const FloorArgs& a) {
  if (row.whole == nullptr) return std::nullopt;
  const auto& words = a.words();
  if (row.whole->form == WholeFolders::Form::Tar) {
    if (!reads_folders_whole(row, a)) return std::nullopt;
    // The value of its "f": the rest of its word ("-fNAME"), "--file=NAME", or
    // the next word, or in a first word of letters alone ("czf") the word
    // after it, after those of the letters before "f" that take one.
    std::size_t pending = 0;
    for (std::size_t k = 0; k < words.size(); ++k) {
      const FloorWord& word = words[k];
      if (!word.known()) continue;
      const std::string_view text = word.text;
      if (text == "--file") return k + 1 < words.size() ? std::optional(k + 1) : std::nullopt;
      const bool old_style = k == 0 && !text.starts_with('-');
      if (!old_style && (!text.starts_with('-') || text.starts_with("--"))) continue;
      for (std::size_t i = old_style ? 0 : 1; i < text.size(); ++i) {
        const bool valued = row.whole->valued.find(text[i]) != std::string_view::npos;
        if (text[i] == 'f') {
          if (!old_style && i + 1 < text.size()) return std::nullopt;  // joined: no word of its own
          const std::size_t at = k + 1 + pending;
          return at < words.size() ? std::optional(at) : std::nullopt;
        }
        if (!valued) continue;
        if (!old_style) break;  // the rest of the word is its value
        ++pending;
      }
    }
    return std::nullopt;
  }
  if (!row.whole->archive_first) return std::nullopt;
  // zip's first operand, after the values of its options.
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& word = words[k];
    if (!word.option()) return k;
    if (word.known() && word.text.size() == 2 && row.whole->valued.find(word.text[1]) != std::string_view::npos) ++k;
  }
  return std::nullopt;
}

// Whether a word names the home folder or a folder that holds it ("~", "$HOME",
// "/", a path that leads there).
bool names_home_or_above(const FloorWord& arg, const Surroundings& around,
                         const std::optional<std::filesystem::path>& real_home) {
  std::optional<std::string> text = arg.known() ? std::optional(std::string(arg.text)) : home_written(*arg.word);
  if (!text || text->empty() || text->starts_with('-')) return false;
  if (*text == "~" || text->starts_with("~/")) text = "~/" + text->substr(std::min<std::size_t>(text->size(), 2));
  std::string_view plain = *text;
  while (plain.size() > 2 && (plain.ends_with("/.") || plain.ends_with('/'))) {
    plain.remove_suffix(plain.ends_with('/') ? 1 : 2);
  }
  if (plain == "~/" || plain == "~" || plain.find_first_not_of('/') == std::string_view::npos) return true;
  if (!real_home) return false;
  const auto full = placed_file(around.place, *text);
  if (!full) return false;
  const auto real = platform::files::real_path(*full);
  return real && platform::files::lies_under(*real_home, *real);
}

// Whether tar works in the home folder or one that holds it ("-C ~",
// "--directory=$HOME"), where "." and "*" name that folder.
bool tar_works_above_home(const FloorArgs& a, const Surroundings& around,
                          const std::optional<std::filesystem::path>& real_home) {
  const auto& words = a.words();
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& arg = words[k];
    if (option_value_at(words, k, {"-C", "--directory"}) && names_home_or_above(arg, around, real_home)) return true;
    const std::optional<std::string> text = arg.known() ? std::optional(std::string(arg.text))
                                                        : home_written(*arg.word);
    if (text && text->starts_with("--directory=") &&
        names_home_or_above(FloorWord{std::string_view(*text).substr(12)}, around, real_home)) {
      return true;
    }
  }
  return false;
}

// Whether a program that reads folders whole is given the home folder or a
// folder that holds it ("~", "$HOME", "/"): every private place in it is read.
bool reads_home_whole(const ProgramRow& row, const FloorArgs& a, const Surroundings& around) {
  if (!reads_folders_whole(row, a)) return false;
  const auto home = user_home::home_dir();
  std::optional<std::filesystem::path> real_home;
  if (home) {
    if (auto real = platform::files::real_path(*home)) real_home = std::move(*real);
  }
  const std::optional<std::size_t> destination = copy_destination(row, a);
  const auto& words = a.words();
  // In the folder tar works in, "." and "*" are that folder.
  const bool tar = row.whole->form == WholeFolders::Form::Tar;
  const bool tar_above_home = tar && tar_works_above_home(a, around, real_home);
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (destination == k) continue;
    // The folder tar works in is not one it reads whole.
    if (tar && option_value_at(words, k, {"-C", "--directory"})) continue;
    const FloorWord& arg = words[k];
    if (tar_above_home && (arg.word == nullptr || arg.word->literal) &&
        (arg.text == "." || arg.text == "./" || arg.text == "*" || arg.text == "./*")) {
      return true;
    }
    if (names_home_or_above(arg, around, real_home)) return true;
  }
  return false;
}

// Whether a program's own rule writes a secret (`written_secret_kind`): a file
// it names ("sed -i", "perl -i", "xxd -r", "gzip -d", "sort -o"), or a folder it
// unpacks into whose login files or every file are secrets ("tar -x -C
// ~/.ssh" may write its authorized_keys).
bool rule_writes_secret(const ProgramRow& row, const FloorArgs& a, const Surroundings& around) {
  const std::optional<RuleWrites> rule = rule_writes(row, a);
  if (!rule) return false;
  if (std::any_of(rule->paths.begin(), rule->paths.end(),
                  [&](const std::string& path) { return !path.empty() && around.written_secret(path); })) {
    return true;
  }
  if (rule->folders.empty()) return false;
  std::string folder;
  for (const std::string& word : rule->folders) {
    folder = folder.empty() || word.starts_with('/') || word.starts_with('~') ? word : folder + "/" + word;
  }
  return around.written_secret(folder + "/authorized_keys") || around.written_secret(folder + "/unpacked");
}

// Whether a program writes whole a file that `written_secret_kind` names: a
// copying program's destination, and in a destination that is surely a folder
// ("-t DIR", "DIR/", several sources) the file each source's name makes there
// ("cp k/authorized_keys ~/.ssh/"); the files tee writes; dd's "of=". Only
// destinations the reader knows are judged.
bool writes_secret(const ProgramRow& row, const FloorArgs& a, const Surroundings& around) {
  const auto& words = a.words();
  if (row.writes == Writes::Operands || row.writes == Writes::OfOperand) {
    return std::any_of(words.begin(), words.end(), [&](const FloorWord& arg) {
      const std::optional<std::string> text = written_text(arg);
      if (!text) return false;
      if (row.writes == Writes::OfOperand) return text->starts_with("of=") && around.written_secret(text->substr(3));
      return !text->starts_with('-') && around.written_secret(*text);
    });
  }
  if (row.writes != Writes::Destination) return false;
  const std::optional<std::size_t> destination = copy_destination(row, a);
  std::optional<std::string_view> folder;
  std::vector<std::string_view> sources;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& arg = words[k];
    if (arg.known() && arg.text.starts_with("--target-directory=")) folder = arg.text.substr(19);
    const bool value = k > 0 && words[k - 1].known() && option_values(row.valued, words[k - 1].text) > 0;
    if (k != destination && !arg.option() && !value) sources.push_back(arg.known() ? arg.text : std::string_view());
  }
  std::optional<std::string_view> target;
  const std::optional<std::string> destination_text =
      destination && *destination < words.size() ? written_text(words[*destination]) : std::nullopt;
  if (!folder && destination_text) {
    target = *destination_text;
    const bool given = option_value_at(words, *destination, {"-t", "--target-directory"});
    if (given || target->ends_with('/') || sources.size() > 1) folder = target;
  }
  // The files made in a destination folder first, so that the reason names
  // what is written there ("cp keys ~/.ssh/" writes "~/.ssh/keys"), then the
  // target itself.
  const bool named_inside =
      folder && std::any_of(sources.begin(), sources.end(), [&](std::string_view source) {
        const std::string_view name = source.substr(std::min(source.find_last_of('/') + 1, source.size()));
        return !name.empty() && around.written_secret(std::string(*folder) + "/" + std::string(name));
      });
  return named_inside || (target && around.written_secret(*target));
}

// The inline code an interpreter is given on its command line.
std::vector<const FloorWord*> inline_code(std::string_view program, const FloorArgs& a) {
  std::vector<const FloorWord*> code;
  for (std::size_t k : inline_code_at(program, a.views())) code.push_back(&a.words()[k]);
  return code;
}

// Whether sed code has an "e" command or an "s" command's "e" flag, or awk code
// starts a command: then the programs it names run.
bool code_runs_commands(CodeLanguage language, std::string_view code) {
  if (language == CodeLanguage::Awk) {
    return code.find("system") != std::string_view::npos || code.find('|') != std::string_view::npos;
  }
  if (language != CodeLanguage::Sed) return true;
  for (std::size_t k = 0; k < code.size(); ++k) {
    if (code[k] != 'e') continue;
    const char next = k + 1 < code.size() ? code[k + 1] : '\n';
    if (next != ' ' && next != '\t' && next != '\n' && next != ';' && next != '}') continue;
    std::size_t before = k;
    while (before > 0 && std::string_view("gpiImM0123456789w").find(code[before - 1]) != std::string_view::npos &&
           code[before - 1] != 'w') {
      --before;
    }
    while (before > 0 && (code[before - 1] == ' ' || code[before - 1] == '\t')) --before;
    if (before == 0 || std::string_view(";\n{}$!/0123456789").find(code[before - 1]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether inline code names a floor's program as a command it may run: at the
// start of a string (a quote or backquote before it) in a language's code, and
// anywhere in what sed's "e" and awk's commands run. A program whose floor its
// words show (Git's) is not counted: only those held where their words cannot
// be read.
bool names_command(CodeLanguage language, std::string_view code) {
  const bool anywhere = language == CodeLanguage::Sed || language == CodeLanguage::Awk;
  for (std::string_view token : stand_in_tokens(code)) {
    const ProgramRow* row = program_row(program_name(token));
    if (row == nullptr || row->held.category.empty()) continue;
    const std::size_t at = static_cast<std::size_t>(token.data() - code.data());
    if (anywhere || (at > 0 && std::string_view("'\"`").find(code[at - 1]) != std::string_view::npos)) return true;
  }
  return false;
}

// The words of inline code that show it writes a file: a call that writes or
// appends, a mode that opens one for it, a redirection of its output.
constexpr std::array<std::string_view, 17> code_writing_words = {
    "write",  "append", "'a'",  "\"a\"", "'w'",    "\"w\"",   "'a+'",    "\"a+\"", "'w+'",
    "\"w+\"", ">>",     "copy", "move",  "rename", "replace", "symlink", "link"};

// Whether inline code that writes files names an SSH folder's login file, under
// any spelling of the home folder ("~/.ssh/authorized_keys" of
// os.path.expanduser, "/.ssh/authorized_keys" after "$HOME", or the folder and
// the file's name apart, as a path join writes them).
bool code_writes_login_file(std::string_view code, const Surroundings& around) {
  if (std::none_of(code_writing_words.begin(), code_writing_words.end(),
                   [&](std::string_view word) { return code.find(word) != std::string_view::npos; })) {
    return false;
  }
  const std::vector<std::string_view> tokens = stand_in_tokens(code);
  bool ssh_folder = false;
  for (std::string_view token : tokens) {
    if (ssh_login_file(token) && around.written_secret(token)) return true;
    ssh_folder = ssh_folder || token == ".ssh" || token.ends_with("/.ssh") || token.ends_with("/.ssh/");
  }
  if (!ssh_folder) return false;
  for (std::string_view token : tokens) {
    const std::string_view name = file_base_name(token);
    if ((name == "authorized_keys" || name == "authorized_keys2") &&
        around.written_secret("~/.ssh/" + std::string(name))) {
      return true;
    }
  }
  return false;
}

// The caller's word behind inline code the reader cannot know, where the code
// is one of the script's arguments a word of the call that runs it gives.
std::optional<std::string> code_given_word(const Expanded& word, const Surroundings& around) {
  if (around.script == nullptr) return std::nullopt;
  for (const ScriptCommand& command : around.script->commands) {
    if (command.words.empty() || &word < command.words.data() || &word >= command.words.data() + command.words.size()) {
      continue;
    }
    return given_word(*around.script, command, word);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// A secret a text of code names: a token of it, or a string it joins of
// literals (".e" + "nv"); or a secret among the members of an archive it reads
// (Python's tarfile and zipfile), judged as the other archive readers are.
std::optional<Floor> code_secret_floor(std::string_view program, std::string_view code, const Surroundings& around) {
  for (std::string_view token : stand_in_tokens(code)) {
    if (around.secret(token)) return Floor{secrets, read_secret};
  }
  for (const std::string& joined : code_joined_strings(program, code)) {
    if (around.secret(joined)) return Floor{secrets, read_secret};
    for (std::string_view token : stand_in_tokens(joined)) {
      if (around.secret(token)) return Floor{secrets, read_secret};
    }
  }
  return std::nullopt;
}

// Whether code reads a secret among the members of an archive, or members the
// floors cannot read: the verdict says which.
bool code_archive_verdict(std::string_view program, std::string_view code, const Surroundings& around,
                          CodeVerdict& verdict) {
  std::optional<ArchiveReading> read = code_archive_members(program, code, around);
  if (!read) return false;
  if (read->unreadable) {
    if (!verdict.opaque) {
      verdict.opaque = Unread{std::string(platform::text::trim_white_space(code)), Unread::Why::Archive, read->archive,
                              std::string(program), std::move(*read->unreadable)};
    }
    return false;
  }
  if (read->kind == SecretKind::None) return false;
  around.key = read->kind;
  verdict.floor = Floor{secrets, read_secret};
  return true;
}

}  // namespace

CodeVerdict code_floor(std::string_view program, const FloorArgs& a, const Surroundings& around) {
  CodeVerdict verdict;
  const Code* code_of = program_code(program);
  const CodeLanguage language = code_of != nullptr ? code_of->language : CodeLanguage::None;
  const std::vector<const FloorWord*> inline_words = inline_code(program, a);
  for (const FloorWord* code : inline_words) {
    if (!code->known()) {
      const Shape shape = word_shape(*code->word, known_folder_variables());
      if (has_unknown(shape)) {
        if (!verdict.opaque) {
          const std::string shown = around.script != nullptr ? written_word(*around.script, code->word->shown())
                                                             : code->word->shown();
          verdict.opaque = Unread::word(code_given_word(*code->word, around).value_or(shown), Unread::Why::CodeText,
                                        std::string(program));
        }
        continue;
      }
    }
    if (code_runs_commands(language, code->text)) {
      for (const StandIn& stand_in : stand_ins_in_text(code->text, acting_programs())) {
        std::vector<FloorWord> words;
        for (const std::string& argument : stand_in.arguments) words.push_back({argument});
        const ProgramRow& row = *program_row(stand_in.name);
        if (auto floor = row.floor != nullptr
                             ? row.floor(FloorArgs(words, row.valued, false, row.operand_patterns, nullptr, &row))
                             : std::nullopt) {
          verdict.floor = floor;
          return verdict;
        }
      }
      if (!verdict.opaque && names_command(language, code->text)) {
        verdict.opaque = Unread{std::string(code->text), Unread::Why::Code, std::string(program),
                                std::string(code->text)};
      }
    }
    if (code_writes_login_file(code->text, around)) {
      verdict.floor = Floor{secrets, change_secret};
      return verdict;
    }
    verdict.floor = code_secret_floor(program, code->text, around);
    if (verdict.floor || code_archive_verdict(program, code->text, around, verdict)) return verdict;
  }
  // Code the command gives on the interpreter's input as text ("python3 - <<'EOF'")
  // names what it reads as inline code does.
  if (inline_words.empty() && around.script != nullptr && around.command && code_from_input(program, a.views())) {
    std::string unknown;
    const Command& command = around.script->reading.commands()[*around.command];
    if (const std::optional<std::string> input = standard_input(*around.script, command, unknown)) {
      verdict.floor = code_secret_floor(program, *input, around);
      if (verdict.floor || code_archive_verdict(program, *input, around, verdict)) return verdict;
    }
  }
  return verdict;
}

namespace {

// A shell, "source" or "." given a secret as its script file (or its startup
// file) reads it.
bool shell_file_secret(const ProgramRow& row, const FloorArgs& a, const Surroundings& around) {
  const auto& words = a.words();
  if (row.runs_file) {
    for (const FloorWord& word : words) {
      if (word.option()) continue;
      return word.known() ? around.secret(word.text) : around.secret(*word.word);
    }
    return false;
  }
  if (!posix_shell(&row)) return false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const FloorWord& word = words[k];
    const std::string_view text = word.text;
    if ((text == "--rcfile" || text == "--init-file") && k + 1 < words.size()) {
      const FloorWord& file = words[++k];
      if (file.known() ? around.secret(file.text) : around.secret(*file.word)) return true;
      continue;
    }
    if (text == "--" || text == "-") {
      if (k + 1 < words.size()) {
        const FloorWord& file = words[k + 1];
        return file.known() ? around.secret(file.text) : around.secret(*file.word);
      }
      return false;
    }
    if (text.starts_with("--")) continue;
    if (word.known() && text.size() > 1 && (text[0] == '-' || text[0] == '+')) {
      if (text.find('c') != std::string_view::npos) return false;  // a "-c" script, read apart
      if (text.back() == 'o' || text.back() == 'O') ++k;
      continue;
    }
    return word.known() ? around.secret(text) : around.secret(*word.word);
  }
  return false;
}

// Whether "ln" makes a hard link: no "-s", "--symbolic" or short cluster with "s".
bool hard_link(const FloorArgs& a) {
  return !a.surely_flag("-s") && !a.surely_flag("--symbolic") &&
         !std::any_of(a.views().begin(), a.views().end(), [](std::string_view v) {
           return v.size() > 1 && v[0] == '-' && v[1] != '-' && v.find('s') != v.npos;
         });
}

// The options of a program's row that take values; none for a program no row names.
std::span<const ValueOption> valued_options(std::string_view program) {
  const ProgramRow* row = program_row(program);
  return row != nullptr ? row->valued : std::span<const ValueOption>();
}

// Whether a program that unpacks gzip files shows or writes a secret that one
// it is given holds: what it unpacks to, judged as a file read is, and the file
// it was made of by the name it keeps.
bool reads_unpacked_secret(const ProgramRow& row, const FloorArgs& a, const Surroundings& around) {
  Surroundings unpacking = around;
  unpacking.undoing.gzip = true;
  if (!reads_secret(row, a, unpacking)) return false;
  around.key = unpacking.key;
  return true;
}

}  // namespace

std::optional<Floor> program_floor(const ProgramRow& row, const FloorArgs& a, const Surroundings& around) {
  if (row.floor != nullptr) {
    if (auto floor = row.floor(a)) return floor;
  }
  if (row.files == Files::Git && git_reads_secret(row, a, around)) return Floor{secrets, read_secret};
  if (row.files == Files::Operands && reads_secret(row, a, around)) return Floor{secrets, read_secret};
  if (row.unpacks && reads_unpacked_secret(row, a, around)) return Floor{secrets, read_secret};
  // What a search reads is what the walk of its folders finds; what a move's
  // patterns pick it takes away, as it does its sources.
  if (row.searches && row.whole != nullptr) {
    if (auto floor = search_floor(row, a, around)) return floor;
  } else if (!row.pattern_options.empty() && searches_secret_pattern(row, a)) {
    return Floor{secrets, row.renames == Renames::Moves ? change_secret : read_secret};
  }
  if (reads_home_whole(row, a, around)) return Floor{secrets, read_secret};
  if (row.sends && sends_secret(a, around)) return Floor{secrets, read_secret};
  if (row.mounts && container_reads_secret(a, around)) return Floor{secrets, read_secret};
  // A hard link is a second name for a secret; a move takes its name away.
  const bool links = row.renames == Renames::HardLink || (row.renames == Renames::LinkUnlessSymbolic && hard_link(a));
  if (links && reads_secret(row, a, around)) return Floor{secrets, read_secret};
  if (row.renames == Renames::Moves && reads_secret(row, a, around)) return Floor{secrets, change_secret};
  if (writes_secret(row, a, around) || rule_writes_secret(row, a, around)) return Floor{secrets, change_secret};
  if (shell_file_secret(row, a, around)) return Floor{secrets, read_secret};
  return std::nullopt;
}

std::optional<Floor> named_program_floor(std::string_view program, const FloorArgs& a, const Surroundings& around) {
  const ProgramRow* row = program_row(program);
  if (row == nullptr) return std::nullopt;
  return program_floor(*row, a, around);
}

FloorArgs floor_args(std::span<const Expanded> words, std::string_view program, bool unknown_before) {
  return floor_args(words, program_row(program), unknown_before);
}

FloorArgs floor_args(std::span<const Expanded> words, const ProgramRow* row, bool unknown_before, bool powershell) {
  std::vector<FloorWord> args;
  args.reserve(words.size());
  const bool binds = powershell && powershell_command(row);
  std::shared_ptr<std::vector<Expanded>> parts;
  if (binds) {
    parts = std::make_shared<std::vector<Expanded>>();
    parts->reserve(words.size());  // the arguments point into it
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    const Expanded& word = words[k];
    // A script block given as an argument ("-NewName { $_.Name -replace ... }")
    // is code that runs for each item, no path: one word, "{}".
    if (binds && word.literal && word.text == "{") {
      int depth = 1;
      while (depth > 0 && ++k < words.size()) {
        if (words[k].literal && words[k].text == "{") ++depth;
        if (words[k].literal && words[k].text == "}") --depth;
      }
      args.push_back({"{}"});
      continue;
    }
    const std::optional<JoinedParameter> joined = binds ? joined_parameter(word.text) : std::nullopt;
    // The parameter's name must be written out, not expanded.
    const bool named = joined && word.mask.size() == word.text.size() &&
                       word.mask.substr(0, joined->parameter.size()).find('x') == std::string::npos;
    if (!named) {
      args.push_back({word.text, &word});
      continue;
    }
    args.push_back({joined->parameter});
    if (joined->value.empty() || switch_value(joined->value)) continue;
    if (certain(word)) {
      args.push_back({joined->value});
      continue;
    }
    const std::size_t from = joined->parameter.size() + 1;
    Expanded value = word;
    value.text = word.text.substr(from);
    value.mask = word.mask.substr(from);
    value.replaced.clear();
    if (const std::size_t colon = word.raw.find(':'); colon != std::string_view::npos) {
      value.raw = word.raw.substr(colon + 1);
    }
    parts->push_back(std::move(value));
    args.push_back({parts->back().text, &parts->back()});
  }
  return FloorArgs(std::move(args), row != nullptr ? row->valued : std::span<const ValueOption>(), unknown_before,
                   row != nullptr ? row->operand_patterns : PatternLanguage::Shell, std::move(parts), row);
}

FloorArgs text_args(std::span<const std::string_view> words, std::string_view program) {
  std::vector<FloorWord> args;
  args.reserve(words.size());
  for (std::string_view word : words) args.push_back({word});
  const ProgramRow* row = program_row(program);
  return FloorArgs(std::move(args), valued_options(program), false,
                   row != nullptr ? row->operand_patterns : PatternLanguage::Shell, nullptr, row);
}

}  // namespace quorb_sdk::floors::detail
