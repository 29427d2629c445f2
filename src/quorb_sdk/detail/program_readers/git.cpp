// The command reading's Git: the commands Git runs for its settings ("-c",
// "--config-env", the environment's GIT_CONFIG_*, "git config") and for its
// subcommands' options ("--upload-pack", "rebase --exec", "ext::" URLs), gh's
// aliases, and the paths of Git's lists of the files it tracks and of grep's
// lists of the files it finds.
#include <algorithm>
#include <array>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "quorb_boundary/git_programs.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/git_words.h"
#include "quorb_sdk/detail/program_readers.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/word_values.h"
#include "user_home/user_home.h"

namespace quorb_sdk::floors::detail {
namespace {

// How Git uses a configuration key's value.
enum class GitKeyUse : std::uint8_t {
  None,
  Command,  // a command line it runs ("core.pager", "diff.x.command", "credential.helper", ...)
  Alias,    // "alias.NAME": a shell line after "!", else a Git command
  Files,    // a file or folder it reads or runs ("include.path", "core.hooksPath")
};

GitKeyUse git_key_use(std::string_view key) {
  const std::string lowered = platform::text::ascii_lower(key);
  const std::string_view name = lowered;
  const std::size_t dot = name.find('.');
  const std::size_t last = name.rfind('.');
  if (dot == std::string_view::npos) return GitKeyUse::None;
  const std::string_view section = name.substr(0, dot);
  const std::string_view variable = name.substr(last + 1);
  if (section == "alias") return GitKeyUse::Alias;
  if (section == "pager") return GitKeyUse::Command;  // "pager.log=CMD"
  if ((section == "include" || section == "includeif") && variable == "path") return GitKeyUse::Files;
  if (section == "core" && variable == "hookspath") return GitKeyUse::Files;
  // The settings git starts a program for are the one table's (`git_programs.h`),
  // which names their last parts wherever they stand.
  if (quorb_boundary::git_programs::find(name) != nullptr || quorb_boundary::git_programs::names_a_command(variable) ||
      variable.ends_with("cmd") || variable.ends_with("command")) {
    return GitKeyUse::Command;
  }
  return GitKeyUse::None;
}

// The command of an "ext::" transport ("ext::CMD ARGS"), wherever Git is given
// a URL ("clone ext::...", "--remote=ext::...", "url.ext::....insteadOf"): Git
// splits it into words at its spaces, "% " being a space inside a word and "%%"
// a percent sign, and runs them without a shell.
void git_ext_commands(std::string_view text, Handed& handed) {
  const std::size_t at = text.find("ext::");
  if (at == std::string_view::npos) return;
  std::string command;
  std::string word;
  auto end_word = [&] {
    if (word.empty()) return;
    if (!command.empty()) command += ' ';
    command += quote_word(word);
    word.clear();
  };
  const std::string_view rest = text.substr(at + 5);
  for (std::size_t k = 0; k < rest.size(); ++k) {
    if (rest[k] == '%' && k + 1 < rest.size() && (rest[k + 1] == ' ' || rest[k + 1] == '%')) {
      word += rest[++k];
    } else if (rest[k] == ' ') {
      end_word();
    } else {
      word += rest[k];
    }
  }
  end_word();
  handed.scripts.push_back(std::move(command));
}

// A value a command's environment gives a name: its own assignments before the
// program, else the script's; none when the reader cannot know it, and an empty
// optional inside when nothing sets it.
std::optional<std::optional<std::string>> environment_value(const ReadScript& script, const ScriptCommand& command,
                                                            std::string_view name) {
  const std::size_t program_at = command.program ? command.program->index : command.words.size();
  for (std::size_t k = program_at; k-- > 0;) {
    const std::string_view word = command.views[k];
    if (!assignment_word(word) || word.substr(0, word.find('=')) != name) continue;
    if (!command.words[k].literal) return std::nullopt;
    return std::optional<std::string>(std::string(word.substr(word.find('=') + 1)));
  }
  const auto found = script.variables.find(name);
  if (found == script.variables.end()) return std::optional<std::string>();
  if (auto single = found->second.single()) return std::optional<std::string>(std::move(*single));
  return std::nullopt;
}

// One configuration setting as Git applies it: what its value runs, or the
// file it reads, or that the reader cannot tell.
void git_config_value(std::string_view key, const std::optional<std::string_view>& value, std::string_view shown,
                      Handed& handed) {
  git_ext_commands(key, handed);
  const GitKeyUse use = git_key_use(key);
  if (use == GitKeyUse::None) {
    // Whatever the key, a value that begins with "!" is a shell line where Git
    // runs one ("submodule.NAME.update").
    if (value && value->starts_with('!')) handed.scripts.emplace_back(value->substr(1));
    return;
  }
  if (!value) {
    handed.unread.push_back(Unread::word(std::string(shown), Unread::Why::GitValue, std::string(key)));
    return;
  }
  git_ext_commands(*value, handed);
  switch (use) {
    case GitKeyUse::Alias:
      if (value->starts_with('!')) {
        handed.scripts.emplace_back(value->substr(1));
      } else {
        handed.scripts.push_back("git " + std::string(*value));
      }
      break;
    case GitKeyUse::Command: handed.scripts.emplace_back(value->starts_with('!') ? value->substr(1) : *value); break;
    case GitKeyUse::Files:
      if (!value->empty() && *value != "/dev/null") {
        handed.unread.push_back(Unread::git_files(std::string(*value), std::string(key)));
      }
      break;
    case GitKeyUse::None: break;
  }
}

// A setting whose value the environment variable `variable` holds, as
// `git_config_value` reads it; `shown` is what a refusal names for the value.
void git_environment_config(const ReadScript& script, const ScriptCommand& command, std::string_view key,
                            std::string_view variable, std::string_view shown, Handed& handed) {
  const auto value = environment_value(script, command, variable);
  const bool known = value && value->has_value();
  const std::string set = known ? **value : std::string();
  git_config_value(key, known ? std::optional<std::string_view>(set) : std::nullopt, shown, handed);
}

// "KEY=VALUE" as "-c" and "GIT_CONFIG_PARAMETERS" give it ("KEY" alone sets
// true).
void git_setting(std::string_view setting, bool known, Handed& handed) {
  const std::size_t equals = setting.find('=');
  const std::string_view key = setting.substr(0, equals);
  std::optional<std::string_view> value;
  if (known) value = equals == std::string_view::npos ? std::string_view() : setting.substr(equals + 1);
  git_config_value(key, value, setting, handed);
}

}  // namespace

// The settings the environment gives every Git command the script starts
// ("GIT_CONFIG_COUNT" with "GIT_CONFIG_KEY_n" and "GIT_CONFIG_VALUE_n",
// "GIT_CONFIG_PARAMETERS", and the configuration files "GIT_CONFIG_GLOBAL",
// "GIT_CONFIG_SYSTEM"), read where they are assigned.
void git_environment_settings(const ReadScript& script, const ScriptCommand& command, std::string_view name,
                              std::string_view value, bool known, Handed& handed) {
  // The assignment whose value the reader cannot know.
  const auto unknown = [&] {
    handed.unread.push_back(
        Unread::word(std::string(name) + "=" + std::string(value), Unread::Why::GitValue, std::string(name)));
  };
  if (name == "GIT_CONFIG_PARAMETERS") {
    if (!known) {
      unknown();
      return;
    }
    const Reading settings(value);
    for (const Command& one : settings.commands()) {
      for (const Word& word : one.words) git_setting(word.text, word.literal(), handed);
    }
  } else if (name.starts_with("GIT_CONFIG_KEY_")) {
    if (!known) {
      unknown();
      return;
    }
    const std::string value_name = "GIT_CONFIG_VALUE_" + std::string(name.substr(15));
    git_environment_config(script, command, value, value_name, value_name, handed);
  } else if (name == "GIT_CONFIG_GLOBAL" || name == "GIT_CONFIG_SYSTEM" || name == "GIT_CONFIG") {
    if (!known) {
      unknown();
    } else if (!value.empty() && value != "/dev/null") {
      handed.unread.push_back(Unread::git_files(std::string(value), std::string(name)));
    }
  }
}

namespace {

// Whether `arg` is the long option `name` or an abbreviation of it that Git's
// option parser takes (a prefix of at least four letters), with or without
// "=VALUE".
bool git_long_option(std::string_view arg, std::string_view name) {
  if (!arg.starts_with("--")) return false;
  const std::string_view written = arg.substr(0, arg.find('='));
  return written.size() >= 6 && name.starts_with(written);
}

// The values of a subcommand's options that name a program Git runs: the long
// options (each as "--NAME VALUE" or "--NAME=VALUE") and the short letter, which
// takes the rest of its word or the next one.
void git_option_commands(WordSpan rest, std::initializer_list<std::string_view> names, char letter, Handed& handed) {
  for (std::size_t k = 0; k < rest.size(); ++k) {
    const std::string_view arg = rest[k];
    if (arg == "--") return;
    for (std::string_view name : names) {
      if (!git_long_option(arg, name)) continue;
      const std::size_t equals = arg.find('=');
      if (equals != std::string_view::npos) {
        handed.scripts.emplace_back(arg.substr(equals + 1));
      } else if (k + 1 < rest.size()) {
        handed.scripts.emplace_back(rest[++k]);
      }
      break;
    }
    if (letter != 0 && arg.size() >= 2 && arg[0] == '-' && arg[1] == letter) {
      if (arg.size() > 2) {
        handed.scripts.emplace_back(arg.substr(2));
      } else if (k + 1 < rest.size()) {
        handed.scripts.emplace_back(rest[++k]);
      }
    }
  }
}

// The settings Git's own options give ("-c KEY=VALUE", "--config-env
// KEY=VARIABLE"), as `git_config_value` reads them; where the subcommand
// stands in `args` (past their end when there is none).
std::size_t git_option_settings(const ReadScript& script, const ScriptCommand& command, WordSpan args, Handed& handed) {
  const GitCommand git = git_command(args, 0, command.program->row);
  for (std::size_t i : git.settings)
    git_setting(args[i], command.words[command.program->index + 1 + i].literal, handed);
  // An alias of a shell line the command runs ("-c alias.x='!f(){ ...; }; f'
  // x merge 3"): Git runs it with the words after it as its parameters.
  if (!git.query && git.subcommand < args.size()) {
    const std::string key = "alias." + std::string(args[git.subcommand]) + "=!";
    for (std::size_t i : git.settings) {
      if (!args[i].starts_with(key) || !command.words[command.program->index + 1 + i].literal) continue;
      std::string text = "set --";
      for (std::size_t k = git.subcommand + 1; k < args.size(); ++k) {
        text += " " + script_word(command.words[command.program->index + 1 + k]);
      }
      text += "; " + std::string(args[i].substr(key.size())) + " \"$@\"";
      handed.inside.push_back(handed.scripts.size());
      handed.scripts.push_back(std::move(text));
    }
  }
  for (std::size_t i = 0; i < git.subcommand && i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg != "--config-env" && !arg.starts_with("--config-env=")) continue;
    std::string_view setting = arg.size() > 12 ? arg.substr(13) : std::string_view();
    if (arg.size() == 12) {
      if (i + 1 >= args.size()) break;
      setting = args[++i];
    }
    const std::size_t equals = setting.find('=');
    if (equals == std::string_view::npos) continue;
    // The value is the environment's, unknown unless the script gives it.
    const std::string_view variable = setting.substr(equals + 1);
    git_environment_config(script, command, setting.substr(0, equals), variable, "$" + std::string(variable), handed);
  }
  return git.query ? args.size() : git.subcommand;
}

}  // namespace

namespace {

// "git cat-file --batch" and "--batch-command" print the objects their input
// names ("--batch-check" only their kinds and sizes, "--batch-all-objects"
// every object, as a walk of the store): read as "git cat-file -p" of each
// name their input gives, or of the names a source the reader cannot follow
// prints, as "xargs git cat-file -p" is; a Git listing through filters of its
// lines names what the listing names.
void git_batch_objects(const ReadScript& script, const ScriptCommand& command, WordSpan rest, Handed& handed) {
  bool batch = false;
  bool commands = false;
  for (std::string_view arg : rest) {
    if (arg == "--batch-all-objects") return;
    if (arg == "--batch" || arg.starts_with("--batch=")) batch = true;
    if (arg == "--batch-command" || arg.starts_with("--batch-command=")) batch = commands = true;
  }
  if (!batch) return;
  const Command& reading_command = script.command_of(command);
  std::string unknown;
  std::string text = "git cat-file -p";
  std::vector<std::string> files;
  std::optional<std::string> input = standard_input(script, reading_command, unknown, &files);
  std::vector<std::string> fed_from;
  // A file of requests ("< q.txt"), read where the place lets the reader.
  if (!input && (!files.empty() || input_from_file(reading_command))) {
    std::expected<std::string, std::string> fed =
        files.empty() ? std::unexpected(std::string("Quorb cannot tell which file it is"))
                      : fed_files_text(handed.place, files);
    if (!fed) {
      const std::string source = files.empty() ? unknown : files.front();
      handed.unread.push_back(Unread::requests(std::string(reading_command.text), source,
                                               "the objects git cat-file prints", std::move(fed.error())));
      return;
    }
    input = std::move(*fed);
    fed_from = files;
    for (std::string& file : files)
      handed.request_files.push_back({std::move(file), "the objects git cat-file prints"});
  }
  if (input) {
    std::string lines = std::move(*input);
    std::replace(lines.begin(), lines.end(), '\0', '\n');  // "-z" requests
    bool named = false;
    std::string objects;
    for (std::string_view line : platform::text::split_lines(lines)) {
      line = platform::text::trim_white_space(line);
      if (commands) {
        constexpr std::string_view contents = "contents ";
        if (!line.starts_with(contents)) continue;
        line = platform::text::trim_white_space(line.substr(contents.size()));
      }
      if (line.empty()) continue;
      text += ' ' + quote_word(line);
      objects += (objects.empty() ? "" : " ") + quote_word(line);
      named = true;
    }
    if (!named) return;
    if (!fed_from.empty()) handed.asked[handed.scripts.size()] = files_ask(fed_from, objects);
  } else {
    if (unknown.empty()) return;
    const Command* source = lines_source(script, reading_command);
    if (source != nullptr && listing_pathspecs(source->text)) unknown = std::string(source->text);
    text += " \"$(" + unknown + ")\"";
  }
  // The objects are read as "git cat-file -p" of each, which the agent did not
  // write: a message shows the command that reads them.
  handed.inside.push_back(handed.scripts.size());
  handed.scripts.push_back(std::move(text));
}

}  // namespace


// The scripts Git runs for its configuration and its subcommands' options: the
// value of every setting that names a command ("-c alias.x=!CMD",
// "-c core.pager=CMD", "--config-env", "git config KEY VALUE", "clone -c"), the
// programs "--upload-pack", "--receive-pack", "archive --exec" and "grep -O"
// name, "ext::" URLs, "rebase --exec", "bisect run", "submodule foreach", the
// filters of "filter-branch" and "difftool --extcmd". Settings that make Git
// read a file of settings or run a folder of hooks, and values the reader
// cannot know, are unread.
void git_scripts(const Handing& at, Handed& handed) {
  const ReadScript& script = at.script;
  const ScriptCommand& command = at.command;
  const WordSpan args = at.args;
  for (std::string_view arg : args) git_ext_commands(arg, handed);
  const std::size_t i = git_option_settings(script, command, args, handed);
  if (i >= args.size()) return;
  const std::string_view subcommand = args[i];
  const WordSpan rest = args.subspan(i + 1);
  auto option_values = [&](std::initializer_list<std::string_view> names) {
    for (std::size_t k = 0; k < rest.size(); ++k) {
      for (std::string_view name : names) {
        if (rest[k] == name && k + 1 < rest.size()) handed.scripts.emplace_back(rest[k + 1]);
        if (name.starts_with("--") && rest[k].starts_with(name) && rest[k].size() > name.size() &&
            rest[k][name.size()] == '=') {
          handed.scripts.emplace_back(rest[k].substr(name.size() + 1));
        }
      }
    }
  };
  if (subcommand == "config") {
    std::vector<std::string_view> operands;
    for (std::string_view arg : rest) {
      if (!arg.starts_with('-')) operands.push_back(arg);
    }
    if (operands.size() >= 2) git_config_value(operands[0], operands[1], operands[0], handed);
  } else if (subcommand == "clone") {
    git_option_commands(rest, {"--upload-pack"}, 'u', handed);
    const std::size_t from = command.program->index + 2 + i;
    for (std::size_t k = 0; k + 1 < rest.size(); ++k) {
      if (rest[k] == "-c" || rest[k] == "--config")
        git_setting(rest[k + 1], command.words[from + k + 1].literal, handed);
      if (rest[k].starts_with("--config=")) git_setting(rest[k].substr(9), command.words[from + k].literal, handed);
    }
  } else if (subcommand == "fetch" || subcommand == "pull" || subcommand == "fetch-pack") {
    git_option_commands(rest, {"--upload-pack"}, 0, handed);
  } else if (subcommand == "ls-remote") {
    git_option_commands(rest, {"--upload-pack"}, 'u', handed);
  } else if (subcommand == "push" || subcommand == "send-pack") {
    git_option_commands(rest, {"--receive-pack", "--exec"}, 0, handed);
  } else if (subcommand == "archive") {
    git_option_commands(rest, {"--exec"}, 0, handed);
  } else if (subcommand == "grep") {
    // "-O" takes its pager only in its own word, and hands it the files it
    // matches in: a pager that runs code runs theirs.
    const std::size_t from = command.program->index + 2 + i;
    for (std::size_t k = 0; k < rest.size(); ++k) {
      const std::string_view arg = rest[k];
      if (arg == "--") break;
      std::optional<std::string_view> pager;
      if (arg.starts_with("-O") && arg.size() > 2) pager = arg.substr(2);
      if (git_long_option(arg, "--open-files-in-pager") && arg.find('=') != std::string_view::npos) {
        pager = arg.substr(arg.find('=') + 1);
      }
      if (!pager) continue;
      handed.scripts.emplace_back(*pager);
      // Git runs it through the shell, the files after its words.
      const std::string_view trimmed = platform::text::trim_white_space(*pager);
      if (runs_code_on_files(trimmed.substr(0, trimmed.find_first_of(" \t")), command.words[from + k])) {
        handed.unread.push_back(Unread{std::string(platform::text::trim_white_space(script.command_of(command).text)),
                                       Unread::Why::EachFile, std::string(*pager), "git grep"});
      }
    }
  } else if (subcommand == "rebase") {
    option_values({"-x", "--exec"});
  } else if (subcommand == "bisect" && !rest.empty() && rest[0] == "run") {
    handed.scripts.push_back(join_words(rest, 1));
  } else if (subcommand == "submodule") {
    for (std::size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] != "foreach") continue;
      std::size_t from = k + 1;
      while (from < rest.size() && rest[from].starts_with('-')) ++from;
      handed.scripts.push_back(join_words(rest, from));
      break;
    }
  } else if (subcommand == "filter-branch") {
    option_values({"--env-filter", "--tree-filter", "--index-filter", "--parent-filter", "--msg-filter",
                   "--commit-filter", "--tag-name-filter"});
  } else if (subcommand == "difftool" || subcommand == "mergetool") {
    option_values({"-x", "--extcmd"});
  } else if (subcommand == "cat-file") {
    git_batch_objects(script, command, rest, handed);
  }
}

namespace {

// gh's own commands, which no alias of its configuration takes the place of.
constexpr std::array<std::string_view, 34> gh_commands = {
    "agent-task", "alias",      "api",    "attestation", "auth",      "browse",  "cache",    "co",
    "codespace",  "completion", "config", "copilot",     "extension", "gist",    "gpg-key",  "help",
    "issue",      "label",      "org",    "pr",          "preview",   "project", "release",  "repo",
    "ruleset",    "run",        "search", "secret",      "ssh-key",   "status",  "variable", "workflow"};

// The most bytes of gh's configuration file read for its aliases.
constexpr std::size_t gh_config_limit = 64 * 1024;

// The expansion gh's configuration file in the home folder gives an alias
// ("aliases:" of ~/.config/gh/config.yml, "NAME: EXPANSION" below it, quoted or
// not); none where it gives none or cannot be read.
std::optional<std::string> gh_config_alias(std::string_view name) {
  const auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  auto text = platform::files::read_file(*home / ".config/gh/config.yml", gh_config_limit,
                                         platform::files::Links::follow);
  if (!text) return std::nullopt;
  const platform::WipeAtExit wiped(*text);  // an older gh keeps its token there
  bool aliases = false;
  for (std::string_view line : platform::text::split_lines(*text)) {
    if (line.empty() || line.starts_with('#')) continue;
    const bool indented = line.starts_with(' ') || line.starts_with('\t');
    if (!indented) {
      aliases = platform::text::trim_white_space(line) == "aliases:";
      continue;
    }
    if (!aliases) continue;
    line = platform::text::trim_white_space(line);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = platform::text::trim_white_space(line.substr(0, colon));
    std::string_view value = platform::text::trim_white_space(line.substr(colon + 1));
    if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
      key = key.substr(1, key.size() - 2);
    }
    if (key != name) continue;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

// "gh alias set NAME EXPANSION": the expansion as gh runs it, a shell line when it
// begins with "!" or "--shell" is given; and gh given the name of an alias its
// configuration file defines, that alias's expansion with the words after it.
void gh_alias_scripts(const Handing& at, Handed& handed) {
  const WordSpan args = at.args;
  std::vector<std::string_view> operands;
  bool shell = false;
  for (std::string_view arg : args) {
    if (arg == "--shell" || arg == "-s") {
      shell = true;
    } else if (!arg.starts_with('-')) {
      operands.push_back(arg);
    }
  }
  if (!args.empty() && !args[0].starts_with('-') && !named_in(gh_commands, args[0]) &&
      certain(at.command.words[at.program + 1])) {
    if (std::optional<std::string> expansion = gh_config_alias(args[0])) {
      std::string text = expansion->starts_with('!') ? expansion->substr(1) : "gh " + *expansion;
      for (std::size_t k = 1; k < args.size(); ++k) text += " " + script_word(at.command.words[at.program + 1 + k]);
      // A message shows the command as the agent wrote it.
      handed.inside.push_back(handed.scripts.size());
      handed.scripts.push_back(std::move(text));
      return;
    }
  }
  if (operands.size() < 4 || operands[0] != "alias" || operands[1] != "set") return;
  std::string_view expansion = operands[3];
  if (expansion.starts_with('!')) {
    expansion.remove_prefix(1);
    shell = true;
  }
  // A message shows the command as the agent wrote it, not the one gh makes of it.
  if (!shell) handed.inside.push_back(handed.scripts.size());
  handed.scripts.push_back(shell ? std::string(expansion) : "gh " + std::string(expansion));
}

namespace {

// The paths "grep -l PATTERN PATH..." and "rg -l PATTERN PATH..." (or "rg
// --files PATH...") search, when they print names of files; none otherwise.
std::optional<std::vector<std::string>> searched_paths(std::span<const std::string> args) {
  constexpr std::array<std::string_view, 9> valued = {"-e", "-f",          "-m",       "-A",    "-B",
                                                      "-C", "--max-count", "--regexp", "--file"};
  bool names = false;
  bool pattern_given = false;
  bool files_only = false;  // rg --files: no pattern
  std::vector<std::string> paths;
  std::optional<std::size_t> pattern;
  bool operands = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (!operands && arg == "--") {
      operands = true;
      continue;
    }
    if (!operands && arg.starts_with('-') && arg.size() > 1) {
      if (arg == "--files") files_only = names = true;
      if (arg == "--files-with-matches" || arg == "--files-without-match") names = true;
      if (!arg.starts_with("--") && arg.find_first_of("lL") != std::string::npos &&
          arg.find_first_of("efmABC") == std::string::npos) {
        names = true;
      }
      if (arg == "-e" || arg == "-f" || arg.starts_with("--regexp") || arg.starts_with("--file=")) pattern_given = true;
      if (named_in(valued, arg)) ++k;
      continue;
    }
    if (!files_only && !pattern_given && !pattern) {
      pattern = k;
      continue;
    }
    paths.push_back(arg);
  }
  if (!names) return std::nullopt;
  return paths;
}


}  // namespace

// ---- Git's lists of tracked files ----

namespace {

// What marks a pathspec of `listing_pathspecs` that stands for the listing
// itself: a character no path a command is given begins with.
constexpr std::string_view listing_walk_mark = "\x1f";

std::string listing_walk_pathspec(std::string_view listing) {
  return std::string(listing_walk_mark) + std::string(listing);
}

// The folders a "find" of literal words walks to print every path below
// them, and whether it follows links; none for any other command.
std::optional<FindListing> literal_find_listing(const Command& written) {
  ScriptCommand command;
  command.words = expand_words(written.words, variable_lookups(Variables{}));
  for (const Expanded& word : command.words) command.views.push_back(word.text);
  command.program = find_program(command.views);
  return find_listing(command);
}

}  // namespace

std::optional<std::string_view> listing_walk(std::string_view pathspec) {
  if (!pathspec.starts_with(listing_walk_mark)) return std::nullopt;
  return pathspec.substr(listing_walk_mark.size());
}

std::optional<std::vector<std::string>> listing_pathspecs(std::string_view text, const Place* walked) {
  const Reading reading(text);
  if (reading.commands().size() != 1 || !reading.unread().empty()) return std::nullopt;
  const Command& command = reading.commands().front();
  if (command.kind != Command::Kind::Simple || command.words.empty()) return std::nullopt;
  for (const Word& word : command.words) {
    if (!word.literal()) return std::nullopt;
  }
  const std::vector<std::string> words = [&] {
    std::vector<std::string> texts;
    for (const Word& word : command.words) texts.push_back(word.text);
    return texts;
  }();
  const ProgramRow* row = program_row(program_name(words[0]));
  // A search's names and find's paths name the files below their folders as
  // the program walks them.
  if (row != nullptr && row->searches) {
    std::optional<std::vector<std::string>> paths = searched_paths(std::span<const std::string>(words).subspan(1));
    if (paths) paths->push_back(listing_walk_pathspec(text));
    return paths;
  }
  // echo and printf of file-name patterns print the names the shell makes of
  // them, as Git's pathspecs of them name at least.
  if (row != nullptr && (row->output == Output::Echo || row->output == Output::Printf)) {
    std::vector<std::string> patterns;
    bool globbed = false;
    for (std::size_t k = 1 + (row->output == Output::Printf ? 1 : 0); k < command.words.size(); ++k) {
      const Word& word = command.words[k];
      if (row->output == Output::Echo && patterns.empty() && word.text.starts_with('-')) continue;
      globbed = globbed || word.pattern;
      patterns.push_back(word.text);
    }
    if (!globbed) return std::nullopt;
    return patterns;
  }
  if (row != nullptr && row->output == Output::Find) {
    const std::optional<FindListing> listing = literal_find_listing(command);
    // One that chooses the names it prints stands for the files a walk of its
    // folders finds (`Surroundings::listing_secret`).
    if (!listing) {
      if (walked == nullptr || !walked_listing_paths(text, *walked)) return std::nullopt;
      return std::vector<std::string>{listing_walk_pathspec(text)};
    }
    std::vector<std::string> paths = listing->folders;
    paths.push_back(listing_walk_pathspec(text));
    return paths;
  }
  if (!git_row(row)) return std::nullopt;
  const std::vector<std::string_view> views = word_views(words);
  const GitCommand git = git_command(views, 1, row);
  const std::size_t i = git.subcommand;
  if (git.query || i >= words.size()) return std::nullopt;
  const GitPathspecDefaults& defaults = git.pathspecs;
  const bool defaulted = defaults.literal || defaults.glob || defaults.noglob || defaults.icase;
  const std::string& subcommand = words[i];
  const std::span<const std::string> rest = std::span<const std::string>(words).subspan(i + 1);
  auto has = [&](std::initializer_list<std::string_view> options) {
    return std::any_of(rest.begin(), rest.end(), [&](const std::string& arg) {
      return std::any_of(options.begin(), options.end(), [&](std::string_view option) {
        return arg == option || (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=');
      });
    });
  };
  bool lists = false;
  if (subcommand == "ls-files") {
    // Untracked and ignored files are not Git's own.
    lists = !has({"-o", "--others", "-i", "--ignored", "--directory", "-k", "--killed"});
  } else if (subcommand == "diff" || subcommand == "diff-tree" || subcommand == "diff-index" || subcommand == "show" ||
             subcommand == "log" || subcommand == "whatchanged") {
    lists = has({"--name-only", "--name-status"}) && !has({"--no-index"});
  } else if (subcommand == "ls-tree") {
    // Each entry it prints names its path, and its object with "--object-only".
    lists = true;
  }
  if (!lists) return std::nullopt;
  // Every operand may be a pathspec where no "--" tells revisions apart; one that
  // git's own options give magic is written with it.
  std::vector<std::string> pathspecs;
  bool after_dashes = false;
  for (std::size_t k = 0; k < rest.size(); ++k) {
    const std::string& arg = rest[k];
    if (!after_dashes && arg == "--") {
      after_dashes = true;
      continue;
    }
    if (!after_dashes && arg.starts_with('-')) {
      if (arg == "-x" || arg == "-X" || arg == "--exclude" || arg == "--exclude-from" || arg == "--format") ++k;
      continue;
    }
    pathspecs.push_back(defaulted ? git_pathspec_text(git_pathspec(arg, defaults)) : arg);
  }
  pathspecs.push_back(listing_walk_pathspec(text));
  return pathspecs;
}


}  // namespace quorb_sdk::floors::detail
