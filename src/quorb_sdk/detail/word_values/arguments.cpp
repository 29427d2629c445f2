// The values a script takes from its arguments beyond its positional
// parameters: the arrays made of them ("files=(\"$@\")"), the values of the
// options "getopts" parses out of them for OPTARG, the words that hand them on
// whole and the caller's words behind them, and what "shift" makes of them.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/detail/word_values/parts.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {

bool arguments_array(const Word& word, std::size_t equals) {
  if (word.expansions.size() != 1 || word.expansions[0].kind != Expansion::Kind::Array ||
      word.expansions[0].at != equals + 1 || word.expansions[0].at + word.expansions[0].size != word.text.size()) {
    return false;
  }
  const std::string_view elements = std::string_view(word.text).substr(equals + 1);
  return platform::text::trim_white_space(elements.substr(1, elements.size() - 2)) == "\"$@\"";
}

namespace {

// Whether the text after an array's name in a reference reads it as a whole
// or one element ("[@]", "[*]", "[2]").
bool element_subscript(std::string_view after) {
  if (after.starts_with("[@]") || after.starts_with("[*]")) return true;
  if (!after.starts_with('[')) return false;
  const std::size_t close = after.find(']');
  return close > 1 && close != std::string_view::npos &&
         after.substr(1, close - 1).find_first_not_of("0123456789") == std::string_view::npos;
}

// The words of the simple command before `at`, back to the operator that
// begins it, last first (at most a few).
std::vector<std::string_view> words_before(std::string_view text, std::size_t at) {
  std::vector<std::string_view> words;
  std::string_view before = text.substr(0, at);
  for (int count = 0; count < 8; ++count) {
    const std::size_t last = before.find_last_not_of(" \t");
    if (last == std::string_view::npos || std::string_view(";&|(\n{").find(before[last]) != std::string_view::npos) {
      break;
    }
    before = before.substr(0, last + 1);
    const std::size_t start = before.find_last_of(" \t;&|(\n{") + 1;
    words.push_back(before.substr(start));
    before = before.substr(0, start);
  }
  return words;
}

// Whether "mapfile" or "readarray" makes the array named at `at`, after its
// options ("mapfile -t files", "readarray -d '' -t found").
bool mapfile_name(std::string_view text, std::size_t at) {
  for (std::string_view word : words_before(text, at)) {
    if (word == "mapfile" || word == "readarray") return true;
    if (!(word.starts_with('-') || word == "''" || word == "\"\"" ||
          word.find_first_not_of("0123456789") == std::string_view::npos)) {
      return false;
    }
  }
  return false;
}

// The builtins whose arguments name variables they may set: a name among
// their words may be the array.
constexpr std::array<std::string_view, 13> setting_builtins = {"read",     "unset",  "declare", "local",  "typeset",
                                                               "readonly", "export", "for",     "select", "getopts",
                                                               "printf",   "eval",   "let"};

// Whether the text at a whole-word mention of an array's name may change it:
// an assignment to it or to an element ("files=", "files+=", "files[1]=",
// "(( files[0] += 1 ))", "${files:=x}"), or a builtin that sets variables
// named among its words ("read -a files", "unset files", "declare -a
// files"). Its references ("${files[@]}", "${#files[@]}", "${files[0]}")
// and words that only say its name ("echo \"3 files\"") change nothing.
bool may_change_array(std::string_view text, std::size_t at, std::size_t end) {
  std::string_view after = text.substr(end);
  if (after.starts_with('[')) {
    const std::size_t close = after.find(']');
    if (close == std::string_view::npos) return true;
    after.remove_prefix(close + 1);
  }
  if (after.starts_with(":=") || after.starts_with("=")) return true;
  after.remove_prefix(std::min(after.find_first_not_of(" \t"), after.size()));
  for (std::string_view op : {"+=", "-=", "*=", "/=", "%=", "|=", "&=", "^=", "<<=", ">>=", "++", "--"}) {
    if (after.starts_with(op)) return true;
  }
  if (after.starts_with('=') && !after.starts_with("==")) return true;
  const std::string_view before = text.substr(0, at);
  if (before.ends_with("--") || before.ends_with("++")) return true;
  const bool referenced = before.ends_with("${") || before.ends_with("${#") || before.ends_with("${!") ||
                          before.ends_with('$');
  if (referenced) return false;
  const std::vector<std::string_view> words = words_before(text, at);
  return std::any_of(words.begin(), words.end(), [](std::string_view word) {
    return named_in(setting_builtins, word) || word == "mapfile" || word == "readarray";
  });
}

}  // namespace

void forget_changed_arrays(std::string_view text, Variables& variables) {
  // A name another names ("declare -n ref=files") may change it through that one.
  const bool references = text.find("-n ") != std::string_view::npos;
  for (auto& [key, values] : variables) {
    if (!key.ends_with("[@]") || values.unknown) continue;
    const std::string name = key.substr(0, key.size() - 3);
    const std::string made = name + "=(";
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      if ((at > 0 && reader_name_char(text[at - 1])) || (end < text.size() && reader_name_char(text[end]))) continue;
      const bool referenced = (text.substr(0, at).ends_with("${") || text.substr(0, at).ends_with("${#")) &&
                              element_subscript(text.substr(end));
      const bool making = text.substr(at).starts_with(made) || text.substr(at).starts_with(name + "+=(") ||
                          mapfile_name(text, at);
      if (referenced || making || (!references && !may_change_array(text, at, end))) continue;
      values.unknown = true;
      values.unlisted = true;
      values.unwritten = true;
      break;
    }
  }
}

bool forwarded_parameter(const Expanded& word) {
  std::string_view name = trim_quote_marks(word.raw);
  if (!name.starts_with('$')) return false;
  name.remove_prefix(1);
  if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
  return name == "@" || name == "*" || (name.size() == 1 && name[0] >= '1' && name[0] <= '9');
}

namespace {

// The values of the options "getopts OPTSTRING" parses out of `words`, as bash
// reads them: clusters of letters after "-" up to the first operand or "--",
// a letter followed by ":" in OPTSTRING taking the rest of its word or the
// next word. With OPTSTRING's leading ":" a letter it does not know, or one
// whose value is missing, is OPTARG's value too.
std::vector<std::string> parsed_option_values(std::string_view optstring, const std::vector<std::string>& words) {
  const bool silent = optstring.starts_with(':');
  std::vector<std::string> values;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string& word = words[k];
    if (word == "--" || word.size() < 2 || word[0] != '-') break;
    for (std::size_t i = 1; i < word.size(); ++i) {
      const std::size_t at = word[i] == ':' ? std::string_view::npos : optstring.find(word[i]);
      if (at == std::string_view::npos) {
        if (silent) values.push_back(word.substr(i, 1));
        continue;
      }
      if (at + 1 >= optstring.size() || optstring[at + 1] != ':') continue;
      if (i + 1 < word.size()) {
        values.push_back(word.substr(i + 1));
      } else if (k + 1 < words.size()) {
        values.push_back(words[++k]);
      } else if (silent) {
        values.push_back(word.substr(i, 1));
      }
      break;
    }
  }
  return values;
}

}  // namespace

Variables option_values(const Reading& reading, const Variables& given,
                        std::span<const std::pair<std::size_t, Variables>> changes,
                        std::span<const OptionParser> parsers) {
  Variables values;
  for (const auto& [c, args] : parsers) {
    const Command& command = reading.commands()[c];
    // Bash's own values before any option: OPTARG unset, NAME "?" once done.
    add_value(values, "OPTARG", std::string());
    if (args.size() >= 2 && args[1].literal()) add_value(values, args[1].text, std::nullopt);
    // The arguments it parses: those it is given, or the script's own where
    // no "set --" or "shift" may change them first.
    const auto all = given.find("@");
    const bool changed = std::any_of(changes.begin(), changes.end(), [&](const auto& change) {
      return !change.second.empty() && reading.may_run_before(change.first, c);
    });
    if (args.size() != 2 || !args[0].literal() || enclosing_function(reading, command) || changed ||
        all == given.end() || !all->second.single()) {
      add_value(values, "OPTARG", std::nullopt);
      // The value may be any of the script's arguments: the first the reader
      // cannot know stands for them.
      for (const char* name : {"1", "2", "3", "4", "5", "6", "7", "8", "9"}) {
        const auto one = given.find(name);
        if (one == given.end() || one->second.given.empty()) continue;
        values["OPTARG"].given = one->second.given;
        values["OPTARG"].given_shown = one->second.given_shown;
        break;
      }
      continue;
    }
    std::vector<std::string> words;
    const std::string joined = *all->second.single();
    for (std::size_t from = joined.find_first_not_of(' '); from != std::string::npos;) {
      const std::size_t stop = std::min(joined.find(' ', from), joined.size());
      words.push_back(joined.substr(from, stop - from));
      from = joined.find_first_not_of(' ', stop);
    }
    for (std::string& value : parsed_option_values(args[0].text, words)) add_value(values, "OPTARG", std::move(value));
    // The joined words lose where an argument holding a blank begins and ends
    // ("-c 'cat .env'"): each such argument may be an option's value as well.
    for (const char* name : {"1", "2", "3", "4", "5", "6", "7", "8", "9"}) {
      const auto one = given.find(name);
      if (one == given.end()) continue;
      const auto value = one->second.single();
      if (value && value->find_first_of(" \t\n") != std::string::npos) add_value(values, "OPTARG", *value);
    }
  }
  return values;
}

namespace {

// The key of the array all of whose elements a reference stands for
// ("${args[@]}", "${args[*]}"); empty for any other reference.
std::string array_name(std::string_view reference) {
  if (!reference.starts_with("${") || !reference.ends_with("]}") || reference.size() < 7) return {};
  const std::string_view inside = reference.substr(2, reference.size() - 3);
  if (!inside.ends_with("[@]") && !inside.ends_with("[*]")) return {};
  const std::string_view name = inside.substr(0, inside.size() - 3);
  if (name.empty() || !std::all_of(name.begin(), name.end(), reader_name_char)) return {};
  return std::string(name) + "[@]";
}

// The value a reference of `word` names where it is one the reader cannot know
// from a word of the caller, with the reference as written.
template <class Found>
void each_given_reference(const ReadScript& script, const ScriptCommand& command, const Expanded& word, Found&& found) {
  if (word.literal) return;
  const Command& written = script.command_of(command);
  const auto raw = std::find_if(written.words.begin(), written.words.end(),
                                [&](const Word& one) { return one.raw.data() == word.raw.data(); });
  if (raw == written.words.end()) return;
  const Variables seen = script.variables_at(command);
  for (const Expansion& expansion : raw->expansions) {
    if (expansion.kind != Expansion::Kind::Parameter) continue;
    const std::string_view reference = std::string_view(raw->text).substr(expansion.at, expansion.size);
    auto value = seen.find(expansion.name.empty() ? array_name(reference) : expansion.name);
    if (value == seen.end() || !value->second.unknown || value->second.given.empty()) continue;
    found(reference, value->second);
  }
}

}  // namespace

void note_given_words(Variables& parameters, std::span<const Expanded> args) {
  std::string all;
  std::string first;
  for (std::size_t k = 0; k < args.size(); ++k) {
    all += (k > 0 ? " " : "") + args[k].text;
    if (args[k].literal) continue;
    if (first.empty()) first = args[k].shown();
    if (k >= 9) continue;
    VariableValues& one = parameters[std::to_string(k + 1)];
    one.given = args[k].text;
    one.given_shown = args[k].shown();
  }
  if (first.empty()) return;
  for (const char* name : {"@", "*"}) {
    parameters[name].given = all;
    parameters[name].given_shown = first;
  }
}

std::optional<std::string> given_word(const ReadScript& script, const ScriptCommand& command, const Expanded& word) {
  std::optional<std::string> given;
  each_given_reference(script, command, word, [&](std::string_view, const VariableValues& caller) {
    if (!given) given = caller.given_shown;
  });
  return given;
}

std::string with_given_words(const ReadScript& script, const ScriptCommand& command, const Expanded& word) {
  std::string text = word.text;
  each_given_reference(script, command, word, [&](std::string_view reference, const VariableValues& caller) {
    if (const std::size_t at = text.find(reference); at != std::string::npos) {
      text.replace(at, reference.size(), caller.given);
    }
  });
  return text;
}

// What "shift" makes of the parameters: "$N" may hold any later one's word,
// or nothing, and "$@" any of its tails. Where the reader does not know each
// word the script is given, one by one, they are unknown.
void shifted_parameters(Variables& variables) {
  const bool shifts = std::any_of(variables.begin(), variables.end(), [](const auto& variable) {
    return positional_name(variable.first) && variable.second.shifted;
  });
  if (!shifts) return;
  auto single_value = [&variables](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end() || found->second.unknown || found->second.values.size() != 1) return std::nullopt;
    return found->second.values.front();
  };
  std::vector<std::string> words;
  for (int n = 1; n <= 9; ++n) {
    const std::optional<std::string> word = single_value(std::to_string(n));
    if (!word || word->empty()) break;
    words.push_back(*word);
  }
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  const std::optional<std::string> all = single_value("@");
  const bool known = all && *all == joined && words.size() < 9;
  // The words as the call writes them, each quoted: what "$@" runs as a program.
  std::string quoted;
  for (const std::string& word : words) quoted += (quoted.empty() ? "" : " ") + quote_word(word);
  const std::optional<std::string> call_words = single_value(call_words_key);
  const bool words_known = known && call_words && *call_words == quoted;
  for (auto& [name, values] : variables) {
    if (name == "0" || !positional_name(name)) continue;
    if (!known || (name == call_words_key && !words_known)) {
      values.unknown = values.unlisted = values.unwritten = true;
      continue;
    }
    auto add = [&values](const std::string& value) {
      if (std::find(values.values.begin(), values.values.end(), value) == values.values.end())
        values.values.push_back(value);
    };
    add(std::string());
    if (name == call_words_key) {
      std::string tail;
      for (std::size_t from = words.size(); from-- > 0;) {
        tail = quote_word(words[from]) + (tail.empty() ? "" : " ") + tail;
        add(tail);
      }
    } else if (name == "@" || name == "*") {
      std::string tail;
      for (std::size_t from = words.size(); from-- > 0;) {
        tail = words[from] + (tail.empty() ? "" : " ") + tail;
        add(tail);
      }
    } else if (const std::size_t n = static_cast<std::size_t>(name[0] - '0'); name.size() == 1 && n >= 1) {
      for (std::size_t later = n; later < words.size(); ++later) add(words[later]);
    }
  }
}

}  // namespace quorb_sdk::floors::detail
