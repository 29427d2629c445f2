// The command reading's Tcl: the code tclsh and wish run (a script file, or
// their input) read as Tcl reads its commands, for the command lines it runs
// ("exec PROGRAM ARGS...", "open |COMMAND"), the files it opens to read
// ("open FILE") and the script files it sources ("source FILE"). Braces
// quote, "[...]" runs a command and "$" reads a variable; a command line with
// either in it is one the code builds while it runs.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/program_readers.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {
namespace {

// One word of a Tcl command: its text where it is literal.
struct TclWord {
  std::string text;
  bool literal = true;
};

// The command lines Tcl code runs, and the first it builds while it runs.
struct TclRuns {
  std::vector<std::string> commands;
  std::optional<std::string> built;
  std::vector<std::string> sources;  // "source [-encoding NAME] FILE"
  std::vector<std::string> reads;    // "open FILE" to read it
};

// How deep "[...]" and braces nest before the reader stops looking inside.
constexpr int tcl_depth_limit = 16;

// The words of exec's command line that are Tcl's own redirections and pipes,
// written as the shell writes them.
bool tcl_exec_operator(std::string_view word) {
  for (std::string_view op : {"|", "|&", "<", "<@", ">", ">&", ">>", ">>&", "2>", "2>>", "2>@", ">@", ">&@", "&"}) {
    if (word == op) return true;
  }
  return false;
}

class TclScan {
 public:
  TclScan(std::string_view code, int depth, TclRuns& runs) : code_(code), depth_(depth), runs_(runs) {}

  void script() {
    if (depth_ > tcl_depth_limit) return;
    std::size_t k = 0;
    while (k < code_.size()) {
      while (k < code_.size() && std::string_view(" \t\r\n;").find(code_[k]) != std::string_view::npos) ++k;
      if (k >= code_.size()) break;
      if (code_[k] == '#') {
        k = line_end(k);
        continue;
      }
      const std::size_t start = k;
      std::vector<TclWord> words;
      while (k < code_.size()) {
        k = blanks_end(k);
        if (k >= code_.size() || code_[k] == '\n' || code_[k] == ';') break;
        TclWord word;
        k = read_word(k, word);
        words.push_back(std::move(word));
      }
      command(words, code_.substr(start, k - start));
    }
  }

 private:
  std::size_t line_end(std::size_t k) const {
    while (k < code_.size() && code_[k] != '\n') k += code_[k] == '\\' ? 2 : 1;
    return std::min(k, code_.size());
  }

  // Past blanks and escaped line ends.
  std::size_t blanks_end(std::size_t k) const {
    while (k < code_.size()) {
      if (code_[k] == ' ' || code_[k] == '\t' || code_[k] == '\r') {
        ++k;
      } else if (code_[k] == '\\' && k + 1 < code_.size() && code_[k + 1] == '\n') {
        k += 2;
      } else {
        break;
      }
    }
    return k;
  }

  // Where the bracket opened at `open` closes (its index), nested ones and
  // escapes apart; the text's end where it does not.
  std::size_t closing(std::size_t open, char opening, char closes) const {
    int depth = 0;
    for (std::size_t k = open; k < code_.size(); ++k) {
      if (code_[k] == '\\') {
        ++k;
      } else if (code_[k] == opening) {
        ++depth;
      } else if (code_[k] == closes && --depth == 0) {
        return k;
      }
    }
    return code_.size();
  }

  // A "[...]" at `open`: the command it runs is read, and the word is built.
  std::size_t substitution(std::size_t open, TclWord& word) {
    const std::size_t close = closing(open, '[', ']');
    TclScan(code_.substr(open + 1, close - open - 1), depth_ + 1, runs_).script();
    word.literal = false;
    return std::min(close + 1, code_.size());
  }

  std::size_t read_word(std::size_t k, TclWord& word) {
    if (code_.substr(k, 3) == "{*}") {
      // The word's list expanded into words: what they are is not known here.
      k = read_word(k + 3, word);
      word.literal = false;
      return k;
    }
    if (code_[k] == '{') {
      const std::size_t close = closing(k, '{', '}');
      word.text = std::string(code_.substr(k + 1, close - k - 1));
      // A braced word is often a script ("catch {exec ...}", a body).
      TclScan(word.text, depth_ + 1, runs_).script();
      return std::min(close + 1, code_.size());
    }
    const bool quoted = code_[k] == '"';
    if (quoted) ++k;
    while (k < code_.size()) {
      const char c = code_[k];
      if (quoted ? c == '"' : std::string_view(" \t\r\n;").find(c) != std::string_view::npos) break;
      if (c == '\\' && k + 1 < code_.size()) {
        word.text += code_[k + 1];
        k += 2;
      } else if (c == '[') {
        k = substitution(k, word);
      } else {
        if (c == '$') word.literal = false;
        word.text += c;
        ++k;
      }
    }
    return quoted ? std::min(k + 1, code_.size()) : k;
  }

  void built(std::string_view shown) {
    if (!runs_.built) runs_.built = std::string(platform::text::trim_white_space(shown));
  }

  void command(const std::vector<TclWord>& words, std::string_view shown) {
    if (words.empty() || !words[0].literal) return;
    std::string_view name = words[0].text;
    while (name.starts_with("::")) name.remove_prefix(2);
    if (name == "exec") {
      std::size_t k = 1;
      while (k < words.size() && words[k].literal && words[k].text.starts_with('-')) {
        if (words[k++].text == "--") break;
      }
      std::string line;
      for (; k < words.size(); ++k) {
        if (!words[k].literal) return built(shown);
        if (!line.empty()) line += ' ';
        line += tcl_exec_operator(words[k].text) ? words[k].text : quote_word(words[k].text);
      }
      if (!line.empty()) runs_.commands.push_back(std::move(line));
    } else if (name == "open" && words.size() > 1 && words[1].text.starts_with('|')) {
      // A pipe to a command line, written as a list of its words.
      if (!words[1].literal) return built(shown);
      runs_.commands.push_back(words[1].text.substr(1));
    } else if (name == "open" && words.size() > 1 && words[1].literal) {
      // A file it opens to read: no access written, or one that reads.
      const bool writes = words.size() > 2 &&
                          (!words[2].literal || words[2].text.find_first_of("wa") != std::string::npos ||
                           words[2].text.find("WR") != std::string::npos);
      if (!writes) runs_.reads.push_back(words[1].text);
    } else if (name == "source" && words.size() > 1) {
      const TclWord& file = words.back();
      if (!file.literal) return built(shown);
      runs_.sources.push_back(file.text);
    } else if (name == "eval" || name == "uplevel") {
      std::string code;
      for (std::size_t k = 1; k < words.size(); ++k) {
        if (!words[k].literal) return built(shown);
        code += words[k].text + ' ';
      }
      TclScan(code, depth_ + 1, runs_).script();
    }
  }

  std::string_view code_;
  int depth_;
  TclRuns& runs_;
};

}  // namespace

// tclsh's and wish's code: the script file they are given (after
// "-encoding NAME"), else their input. A file or an input the reader cannot
// read, and a command line the code builds, are unread.
void tcl_scripts(const Handing& at, Handed& handed) {
  const std::string shown(platform::text::trim_white_space(at.script.command_of(at.command).text));
  std::optional<std::string_view> file;
  for (std::size_t k = 0; k < at.args.size(); ++k) {
    if (at.args[k] == "-encoding") {
      ++k;
      continue;
    }
    if (!at.args[k].starts_with('-')) {
      file = at.args[k];
      break;
    }
  }
  std::string code;
  if (file) {
    if (handed.place == nullptr) return;
    auto text = script_file_text(*handed.place, *file);
    if (!text) {
      text.error().text = shown;
      handed.unread.push_back(std::move(text.error()));
      return;
    }
    code = std::move(*text);
    handed.known_files.push_back({std::string(*file), std::nullopt});
  } else {
    std::string unknown;
    std::vector<std::string> files;
    std::optional<std::string> input = standard_input(at.script, at.script.command_of(at.command), unknown, &files);
    if (!input && !files.empty()) {
      auto fed = fed_files_text(handed.place, files);
      if (fed) input = std::move(*fed);
    }
    if (!input) {
      if (!unknown.empty()) handed.unread.push_back(Unread{shown, Unread::Why::Input, "tclsh", {}});
      return;
    }
    code = std::move(*input);
  }
  TclRuns runs;
  TclScan(code, 0, runs).script();
  // The files it sources, read in turn, each once; one the reader cannot
  // read is unread.
  constexpr std::size_t tcl_source_limit = 16;
  std::vector<std::string> sourced;
  for (std::size_t k = 0; k < runs.sources.size() && handed.place != nullptr; ++k) {
    const std::string file = runs.sources[k];
    if (std::find(sourced.begin(), sourced.end(), file) != sourced.end()) continue;
    if (sourced.size() == tcl_source_limit) {
      handed.unread.push_back(Unread::depth(shown));
      break;
    }
    sourced.push_back(file);
    auto text = script_file_text(*handed.place, file);
    if (!text) {
      text.error().text = shown;
      handed.unread.push_back(std::move(text.error()));
      continue;
    }
    handed.known_files.push_back({file, std::nullopt});
    TclScan(*text, 0, runs).script();
  }
  // A message shows the command that runs the code, never a line of a file.
  for (std::string& command : runs.commands) {
    if (file || !sourced.empty()) handed.inside.push_back(handed.scripts.size());
    handed.scripts.push_back(std::move(command));
  }
  // The files it opens to read, each read as a command of its own.
  for (const std::string& read : runs.reads) {
    handed.inside.push_back(handed.scripts.size());
    handed.scripts.push_back("cat -- " + quote_word(read));
  }
  if (runs.built) handed.unread.push_back(Unread{shown, Unread::Why::Code, "tclsh", *runs.built});
}

}  // namespace quorb_sdk::floors::detail
