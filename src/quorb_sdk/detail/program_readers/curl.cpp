// The command reading's curl: the options a config file gives it ("-K FILE",
// "--config FILE", "-K -" from its input), read as curl reads them and put in
// the place of the option that names the file, so that the command is judged
// as the one curl runs.
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/program_readers.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {
namespace {

// curl's short options that take a value: in a cluster ("-sK FILE") the one
// that does takes the rest of the word, or the next word.
constexpr std::string_view curl_valued_letters = "AbcCdDeEFHKmoPQrtTuUwxXyYz";

// What curl takes from one config file: each line an option (its long name
// with or without "--", or a short one), and its value after blanks, "=" or
// ":", in double quotes with "\\", "\"", "\t", "\n", "\r" and "\v" where it
// holds blanks; "#" begins a comment line.
std::vector<std::string> curl_config_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view line : platform::text::split_lines(text)) {
    line = platform::text::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    std::size_t k = 0;
    while (k < line.size() && line[k] != ' ' && line[k] != '\t' && line[k] != '=' && line[k] != ':') ++k;
    const std::string_view name = line.substr(0, k);
    if (name.empty()) continue;
    words.push_back(name.starts_with('-') ? std::string(name) : "--" + std::string(name));
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    if (k < line.size() && (line[k] == '=' || line[k] == ':')) ++k;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    if (k == line.size()) continue;  // a switch ("silent")
    std::string value;
    if (line[k] == '"') {
      for (++k; k < line.size() && line[k] != '"'; ++k) {
        if (line[k] != '\\' || k + 1 == line.size()) {
          value += line[k];
          continue;
        }
        const char next = line[++k];
        value += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next == 'v' ? '\v' : next;
      }
    } else {
      while (k < line.size() && line[k] != ' ' && line[k] != '\t') value += line[k++];
    }
    words.push_back(std::move(value));
  }
  return words;
}

// The file a word gives curl's "-K"/"--config", and whether it is the next
// word: "-K FILE", "-sK FILE", "-KFILE", "--config FILE" (curl's long options
// take no "=VALUE").
struct ConfigOption {
  std::string_view file;
  bool next = false;
};

std::optional<ConfigOption> config_option(std::string_view arg) {
  if (arg == "--config") return ConfigOption{{}, true};
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return std::nullopt;
  for (std::size_t k = 1; k < arg.size(); ++k) {
    if (curl_valued_letters.find(arg[k]) == std::string_view::npos) continue;
    if (arg[k] != 'K') return std::nullopt;  // another option's value is the rest
    if (k + 1 == arg.size()) return ConfigOption{{}, true};
    return ConfigOption{arg.substr(k + 1)};
  }
  return std::nullopt;
}

}  // namespace

// curl given a config file: the command with the file's options in the place of
// the option that names it, as a script of its own. A file it cannot read, a
// name the reader cannot know, and an input it cannot see are unread.
void curl_config_scripts(const Handing& at, Handed& handed) {
  constexpr std::string_view taken = "the options curl takes";
  const std::string shown(platform::text::trim_white_space(at.script.command_of(at.command).text));
  std::string line = "curl";
  bool configured = false;
  std::string asked;  // what the config files ask for
  for (std::size_t k = 0; k < at.args.size(); ++k) {
    const Expanded& word = at.command.words[at.program + 1 + k];
    const std::optional<ConfigOption> option = word.literal ? config_option(at.args[k]) : std::nullopt;
    if (!option) {
      line += ' ' + script_word(word);
      continue;
    }
    const Expanded* file_word = &word;
    std::string_view file = option->file;
    if (option->next) {
      if (k + 1 >= at.args.size()) break;
      file_word = &at.command.words[at.program + 2 + k];
      file = at.args[++k];
    }
    configured = true;
    std::expected<std::string, std::string> text = std::unexpected(std::string("Quorb cannot tell which file it is"));
    std::string source(file);
    std::vector<std::string> fed_from;
    if (file == "-") {
      // "-K -": its options from its input.
      std::string unknown;
      std::vector<std::string> files;
      std::optional<std::string> input = standard_input(at.script, at.script.command_of(at.command), unknown, &files);
      source = files.empty() ? (unknown.empty() ? "its input" : unknown) : files.front();
      if (input) {
        text = std::move(*input);
      } else if (!files.empty()) {
        text = fed_files_text(handed.place, files);
        fed_from = files;
        for (const std::string& fed : files) handed.request_files.push_back({fed, std::string(taken)});
      } else {
        text = std::unexpected(std::string("Quorb cannot see what it reads there"));
      }
    } else if (certain(*file_word) || option->file.size() > 0) {
      text = fed_files_text(handed.place, std::vector<std::string>{source});
      if (text) handed.request_files.push_back({source, std::string(taken)});
      fed_from.push_back(source);
    }
    if (!text) {
      handed.unread.push_back(Unread::requests(shown, source, std::string(taken), std::move(text.error())));
      return;
    }
    std::string options;
    for (const std::string& option_word : curl_config_words(*text)) options += ' ' + quote_word(option_word);
    line += options;
    if (!fed_from.empty() && !options.empty()) {
      asked += (asked.empty() ? "" : "; ") + files_ask(fed_from, std::string_view(options).substr(1));
    }
  }
  if (!configured) return;
  // The config's options stand in the command where it names the file, which
  // the agent did not write so: a message shows the command as written.
  if (!asked.empty()) handed.asked[handed.scripts.size()] = std::move(asked);
  handed.inside.push_back(handed.scripts.size());
  handed.scripts.push_back(std::move(line));
}

}  // namespace quorb_sdk::floors::detail
