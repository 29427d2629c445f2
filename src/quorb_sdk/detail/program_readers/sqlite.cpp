// The command reading's sqlite3: the shell's dot-commands and SQL a command
// line gives it, as its own reader takes them: the files they write
// (".output FILE", ".once FILE", ".save FILE", ".backup ?DB? FILE", ".log FILE",
// SQL's "writefile('FILE', ...)") and the commands they run (".shell CMD",
// ".system CMD", output piped to one: ".output |CMD"), the scripts it reads
// (".read FILE", "-init FILE", its input fed from a file) and the files it
// reads as data (SQL's "readfile('FILE')", ".import FILE TABLE").
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/program_readers.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {
namespace {

// sqlite3's options that take a value, and those that take two.
constexpr std::array<std::string_view, 8> sqlite_valued = {"-cmd",       "-init", "-separator", "-newline",
                                                           "-nullvalue", "-vfs",  "-maxsize",   "-mmap"};
constexpr std::array<std::string_view, 3> sqlite_two_valued = {"-pagecache", "-lookaside", "-heap"};

// What sqlite3's command line gives it: its database, the texts of
// commands it runs (its "-cmd" values, then the arguments after the
// database), and whether it also reads commands it is not given as words (its
// input, an "-init" file, or the archive mode's own).
struct SqliteLine {
  std::vector<std::string_view> texts;
  bool more = false;
  std::optional<std::string_view> init;
};

SqliteLine sqlite_line(std::span<const std::string_view> args) {
  SqliteLine line;
  std::vector<std::string_view> operands;
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view arg = args[k];
    if (!operands.empty() || !arg.starts_with('-')) {
      operands.push_back(arg);
      continue;
    }
    if (arg.starts_with("--")) arg.remove_prefix(1);  // "--cmd" is "-cmd"
    if (arg == "-cmd" && k + 1 < args.size()) line.texts.push_back(args[k + 1]);
    if (arg == "-init" || arg == "-A" || arg == "-archive") line.more = true;
    if (arg == "-init" && k + 1 < args.size()) line.init = args[k + 1];
    if (named_in(sqlite_valued, arg)) ++k;
    if (named_in(sqlite_two_valued, arg)) k += 2;
  }
  // The first operand is the database; the rest are commands, and without
  // any it reads them from its input.
  if (operands.size() < 2) line.more = true;
  for (std::size_t k = 1; k < operands.size(); ++k) line.texts.push_back(operands[k]);
  return line;
}

// The arguments of a dot-command line (".output 's s.sh'"), as sqlite3 splits
// them: at blanks, a quoted argument whole.
std::vector<std::string> dot_arguments(std::string_view line) {
  std::vector<std::string> words;
  std::size_t k = 0;
  while (k < line.size()) {
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    if (k == line.size()) break;
    std::string word;
    if (line[k] == '\'' || line[k] == '"') {
      const char quote = line[k++];
      while (k < line.size() && line[k] != quote) word += line[k++];
      ++k;
    } else {
      while (k < line.size() && line[k] != ' ' && line[k] != '\t') word += line[k++];
    }
    words.push_back(std::move(word));
  }
  return words;
}

// What one text of commands writes and runs: each line that is a
// dot-command, and SQL's calls of "writefile" with a literal name.
struct SqliteDoes {
  std::vector<std::string> writes;
  std::vector<std::string> runs;
  std::vector<std::string> scripts;  // ".read FILE"
  std::vector<std::string> data;     // "readfile('FILE')", ".import FILE TABLE"
};

// The names SQL's calls of the function `call` give as literal strings, as
// SQLite reads them: the name in any case, blanks before "(", and a string in
// single quotes or, where no column has that name, double ones
// ("WRITEFILE ('s.sh', ...)", "readfile(\".env\")").
std::vector<std::string> sqlite_called_names(std::string_view text, std::string_view call) {
  std::vector<std::string> names;
  const std::string lower = platform::text::ascii_lower(text);
  for (std::size_t at = lower.find(call); at != std::string::npos; at = lower.find(call, at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(lower[at - 1])) != 0 || lower[at - 1] == '_')) continue;
    std::size_t k = at + call.size();
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n')) ++k;
    if (k >= text.size() || text[k] != '(') continue;
    ++k;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n')) ++k;
    if (k >= text.size() || (text[k] != '\'' && text[k] != '"')) continue;
    const std::size_t close = text.find(text[k], k + 1);
    if (close != std::string_view::npos) names.emplace_back(text.substr(k + 1, close - k - 1));
  }
  return names;
}

void sqlite_text(std::string_view text, SqliteDoes& does) {
  for (std::string_view line : platform::text::split_lines(text)) {
    line = platform::text::trim_white_space(line);
    if (!line.starts_with('.')) continue;
    std::vector<std::string> words = dot_arguments(line.substr(1));
    if (words.empty()) continue;
    const std::string command = words.front();
    words.erase(words.begin());
    // Options of ".once" and ".output" ("--bom", "-x", "-e") come before the file.
    std::erase_if(words, [&](const std::string& word) {
      return (command == "once" || command == "output") && word.starts_with('-');
    });
    auto joined = [&] {
      std::string run;
      for (const std::string& word : words) run += (run.empty() ? "" : " ") + word;
      return run;
    };
    if (command == "shell" || command == "system") {
      if (!words.empty()) does.runs.push_back(joined());
    } else if (command == "output" || command == "once" || command == "log") {
      if (words.empty()) continue;
      if (words.front().starts_with('|')) {
        // Its output piped to a command: the rest of the line.
        does.runs.push_back(joined().substr(1));
      } else if (words.front() != "stdout" && words.front() != "stderr" && words.front() != "off") {
        does.writes.push_back(words.front());
      }
    } else if (command == "save" || command == "backup" || command == "clone") {
      if (!words.empty()) does.writes.push_back(words.back());
    } else if (command == "read" || command == "import") {
      // A file, or the output of a command ("|CMD"); ".import"'s options come first.
      std::erase_if(words, [](const std::string& word) { return word.starts_with('-'); });
      if (words.empty()) continue;
      if (words.front().starts_with('|')) {
        does.runs.push_back(joined().substr(1));
      } else {
        (command == "read" ? does.scripts : does.data).push_back(words.front());
      }
    }
  }
  // SQL's "writefile('FILE', ...)" writes FILE, "readfile('FILE')" reads it.
  for (std::string& name : sqlite_called_names(text, "writefile")) does.writes.push_back(std::move(name));
  for (std::string& name : sqlite_called_names(text, "readfile")) does.data.push_back(std::move(name));
}

// The scripts ".read" and "-init" name, read in turn as sqlite3 reads them,
// to a bounded depth; one the reader cannot read is left to what it runs.
void sqlite_read_scripts(std::vector<std::string> files, SqliteDoes& does, Handed& handed) {
  constexpr std::size_t sqlite_script_limit = 16;
  for (std::size_t k = 0; k < files.size() && k < sqlite_script_limit && handed.place != nullptr; ++k) {
    const auto text = script_file_text(*handed.place, files[k]);
    if (!text) continue;
    // The command may not change it before sqlite3 reads it.
    handed.request_files.push_back({files[k], "the commands sqlite3 reads"});
    SqliteDoes inner;
    sqlite_text(*text, inner);
    does.runs.insert(does.runs.end(), inner.runs.begin(), inner.runs.end());
    does.data.insert(does.data.end(), inner.data.begin(), inner.data.end());
    files.insert(files.end(), inner.scripts.begin(), inner.scripts.end());
  }
}

}  // namespace

bool sqlite_written(std::span<const std::string_view> words, WrittenPaths& written) {
  SqliteDoes does;
  for (std::string_view text : sqlite_line(words.subspan(1)).texts) sqlite_text(text, does);
  for (const std::string& file : does.writes) {
    // The paths point into the words: each is one of them, or part of one.
    for (std::string_view word : words) {
      const std::size_t at = word.find(file);
      if (at != std::string_view::npos) {
        written.paths.push_back(word.substr(at, file.size()));
        break;
      }
    }
  }
  written.keeps = does.runs.empty();
  return true;
}

bool sqlite_writes_by(std::span<const std::string_view> args) {
  const SqliteLine line = sqlite_line(args);
  return line.more || std::any_of(line.texts.begin(), line.texts.end(),
                                  [](std::string_view text) { return text.find(".read") != std::string_view::npos; });
}

void sqlite_scripts(const Handing& at, Handed& handed) {
  SqliteDoes does;
  const SqliteLine line = sqlite_line(at.args);
  for (std::string_view text : line.texts) sqlite_text(text, does);
  std::vector<std::string> fed;
  if (line.more) {
    std::string unknown;
    if (const std::optional<std::string> input = standard_input(at.script, at.script.command_of(at.command), unknown,
                                                                &fed)) {
      sqlite_text(*input, does);
    }
  }
  // What the command's own text shows stands as written; what files give is
  // shown as the command that reads them.
  const std::size_t written = does.runs.size();
  if (!fed.empty()) {
    if (auto text = fed_files_text(handed.place, fed)) {
      sqlite_text(*text, does);
      for (const std::string& file : fed) handed.request_files.push_back({file, "the commands sqlite3 reads"});
    }
  }
  std::vector<std::string> scripts = std::move(does.scripts);
  if (line.init) scripts.insert(scripts.begin(), std::string(*line.init));
  sqlite_read_scripts(std::move(scripts), does, handed);
  for (std::size_t k = 0; k < does.runs.size(); ++k) {
    if (k >= written) handed.inside.push_back(handed.scripts.size());
    handed.scripts.push_back(std::move(does.runs[k]));
  }
  // What it reads as data is judged as a read of the file, shown as the
  // command that reads it.
  for (const std::string& file : does.data) {
    handed.inside.push_back(handed.scripts.size());
    handed.scripts.push_back("cat -- " + quote_word(file));
  }
}

}  // namespace quorb_sdk::floors::detail
