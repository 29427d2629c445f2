// What "read" gives the names it is given: the words of the first line of a
// here-string or here-document, or the paths a command that finds files prints
// into the pipe it reads.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/detail/word_values/parts.h"

namespace quorb_sdk::floors::detail {
// "read NAMES" from a here-string or here-document: each name takes a word of
// its first line, the last one the rest; from a command that finds files, the
// paths it prints (`found`).
void add_read_values(Variables& variables, const Command& command, std::span<const Word> args,
                     const std::optional<std::vector<std::string>>& found) {
  std::vector<std::string_view> names;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k].text;
    if (arg.starts_with('-')) {
      if (arg.size() == 2 && read_value_letters.find(arg[1]) != std::string_view::npos) ++k;
      continue;
    }
    names.push_back(arg);
  }
  if (names.empty()) names.push_back("REPLY");
  std::optional<std::string> input;
  bool redirected = false;
  for (const Redirection& redirection : command.redirections) {
    if (redirection.kind == Redirection::Kind::HereString && redirection.target.literal())
      input = redirection.target.text;
    if (redirection.kind == Redirection::Kind::HereDocument && !redirection.body_expands) input = redirection.body;
    // A process substitution is where `found` comes from ("read -r f < <(find ...)").
    const bool substituted = redirection.kind == Redirection::Kind::Input && redirection.target.text.starts_with("<(");
    redirected = redirected || redirection.kind == Redirection::Kind::HereString ||
                 redirection.kind == Redirection::Kind::HereDocument ||
                 (redirection.kind == Redirection::Kind::Input && !substituted);
  }
  if (found && !redirected) {
    for (std::string_view name : names) {
      for (const std::string& value : *found) add_value(variables, name, value, true);
    }
    return;
  }
  if (!input) {
    for (std::string_view name : names) add_value(variables, name, std::nullopt);
    return;
  }
  std::string_view rest = std::string_view(*input).substr(0, input->find('\n'));
  for (std::size_t n = 0; n < names.size(); ++n) {
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    const std::size_t end = n + 1 == names.size() ? rest.size() : std::min(rest.find_first_of(" \t"), rest.size());
    add_value(variables, names[n], std::string(rest.substr(0, end)));
    rest.remove_prefix(end);
  }
}

namespace {

// Whether `inner` lies within `outer`'s text.
bool text_inside(std::string_view outer, std::string_view inner) {
  const auto base = reinterpret_cast<std::uintptr_t>(outer.data());
  const auto at = reinterpret_cast<std::uintptr_t>(inner.data());
  return at >= base && at + inner.size() <= base + outer.size();
}

// Whether a command of a reading is a filter that prints some of the lines it
// is given as they are ("sort", "head -n 5", "grep -v test"), by its row.
bool keeps_lines(const Command& command) {
  if (command.kind != Command::Kind::Simple || command.words.empty()) return false;
  std::vector<std::string_view> views;
  for (const Word& word : command.words) {
    if (!word.literal()) return false;
    views.push_back(word.text);
  }
  const std::optional<ProgramAt> program = find_program(views);
  if (!program || program->row == nullptr || program->row->kept_lines == nullptr) return false;
  const KeptLines& kept = *program->row->kept_lines;
  for (std::size_t k = program->index + 1; k < views.size(); ++k) {
    const std::string_view arg = views[k];
    if (arg == "--") break;
    if (arg.starts_with("--")) {
      const std::string_view name = arg.substr(0, arg.find('='));
      if (named_in(kept.long_names, name)) return false;
    } else if (arg.starts_with('-') && arg.find_first_of(kept.letters, 1) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The command whose output a command reads, where it reads one: through a pipe
// into it or into the innermost compound command that holds it and is fed
// ("find ... | while read -r f; do ...; done"), or as the last command of a
// process substitution that one reads ("done < <(find ...)"); past the
// filters that print some of the lines they are given ("find ... | sort").
struct LinesProducer {
  std::shared_ptr<const Reading> inner;  // the process substitution's reading, where the lines come from one
  const Reading* reading = nullptr;
  std::size_t command = 0;
  bool written = false;  // the lines come through a file the producer writes ("> \"$tmp\"")
};

// Whether a command may change a file whose name one of its words gives as
// `target` writes: it names it and is no program that keeps the files it is
// given or only removes them ("cp list \"$tmp\"" may; "wc -l \"$tmp\"", "rm -f
// \"$tmp\"" do not).
bool may_write_named(const Command& command, std::string_view target) {
  if (command.kind != Command::Kind::Simple) return false;
  const bool named = std::any_of(command.words.begin(), command.words.end(),
                                 [&](const Word& word) { return word.text == target; });
  if (!named) return false;
  std::vector<std::string_view> views;
  for (const Word& word : command.words) views.push_back(word.text);
  const std::optional<ProgramAt> program = find_program(views);
  const ProgramRow* row = program ? program->row : nullptr;
  return row == nullptr || !(row->keeps_files || row->writes == Writes::Entries);
}

// The producer past the filters that print some of its lines as they are
// ("find ... | sort"); the first may write them to a file ("sort > FILE").
LinesProducer past_kept_lines(LinesProducer found) {
  constexpr int filters_limit = 8;
  for (int filters = 0; filters < filters_limit; ++filters) {
    const Command& producer = found.reading->commands()[found.command];
    const bool writes_only = std::all_of(producer.redirections.begin(), producer.redirections.end(),
                                         [&](const Redirection& r) { return filters == 0 && r.op == ">"; });
    if (!producer.input || !writes_only || !keeps_lines(producer)) break;
    found.command = *producer.input;
  }
  return found;
}

std::optional<LinesProducer> lines_producer(const Reading& reading, std::size_t index) {
  const auto& commands = reading.commands();
  const auto fed = [](const Command& command) {
    return command.input || std::any_of(command.redirections.begin(), command.redirections.end(),
                                        [](const Redirection& r) { return r.kind != Redirection::Kind::Duplicate; });
  };
  const Command* reader = &commands[index];
  for (std::size_t k = index + 1; !fed(*reader) && k < commands.size(); ++k) {
    if (commands[k].kind == Command::Kind::Compound && text_inside(commands[k].text, commands[index].text)) {
      reader = &commands[k];
    }
  }
  LinesProducer found{nullptr, &reading, 0};
  if (reader->input) {
    found.command = *reader->input;
  } else {
    if (reader->redirections.size() != 1 || reader->redirections[0].kind != Redirection::Kind::Input ||
        reader->redirections[0].op != "<") {
      return std::nullopt;
    }
    const std::string_view target = reader->redirections[0].target.text;
    if (!target.starts_with("<(") || !target.ends_with(')')) {
      // A file the script itself fills from one pipeline first ("find ... |
      // sort > \"$tmp\"", then "done < \"$tmp\""): that pipeline's lines.
      std::optional<std::size_t> writer;
      for (std::size_t k = 0; k < commands.size(); ++k) {
        if (may_write_named(commands[k], target)) return std::nullopt;
        for (const Redirection& redirection : commands[k].redirections) {
          if (redirection.kind != Redirection::Kind::Output || redirection.target.text != target) continue;
          if (writer || redirection.op != ">" || commands[k].kind != Command::Kind::Simple ||
              !reading.may_run_before(k, index)) {
            return std::nullopt;
          }
          writer = k;
        }
      }
      if (!writer) return std::nullopt;
      found.command = *writer;
      found.written = true;
      return past_kept_lines(found);
    }
    auto inner = std::make_shared<const Reading>(target.substr(2, target.size() - 3));
    const auto& own = inner->commands();
    // A pipeline of simple commands alone, whose last member prints the lines.
    if (own.empty() ||
        std::any_of(own.begin(), own.end(), [](const Command& c) { return c.kind != Command::Kind::Simple; })) {
      return std::nullopt;
    }
    for (std::size_t k = 0; k + 1 < own.size(); ++k) {
      if (!std::any_of(own.begin() + static_cast<std::ptrdiff_t>(k) + 1, own.end(),
                       [&](const Command& later) { return later.input == k; })) {
        return std::nullopt;
      }
    }
    found.command = own.size() - 1;
    found.reading = inner.get();
    found.inner = std::move(inner);
  }
  return past_kept_lines(found);
}

}  // namespace

std::optional<std::vector<std::string>> listed_input_pathspecs(const Reading& reading, std::size_t index) {
  const std::optional<LinesProducer> producer = lines_producer(reading, index);
  if (!producer) return std::nullopt;
  const Command& lister = producer->reading->commands()[producer->command];
  if (lister.kind != Command::Kind::Simple) return std::nullopt;
  // A listing that fills the file the reader reads prints to it alone.
  if (!producer->written && !lister.redirections.empty()) return std::nullopt;
  std::string_view text = lister.text;
  if (producer->written) {
    if (lister.redirections.size() != 1) return std::nullopt;
    text = text.substr(0, text.find('>'));
  }
  return listing_pathspecs(text);
}

void add_listed_values(Variables& variables, std::string_view name, const std::vector<std::string>& pathspecs) {
  VariableValues& values = variables[std::string(name)];
  values.unknown = true;
  values.unwritten = true;
  values.from_listings = true;
  values.listed.insert(values.listed.end(), pathspecs.begin(), pathspecs.end());
}

namespace {

// Whether no command of the reading but `producer` may write a file: each
// writes nothing to a file (but /dev/null) and is one whose row keeps the files
// it is given, or "read". What reads a finder's paths then reads those a walk of its folders
// finds now.
bool others_keep_files(const Reading& reading, std::size_t producer, const Lookups& lookups) {
  const auto& commands = reading.commands();
  for (std::size_t c = 0; c < commands.size(); ++c) {
    if (c == producer) continue;
    const Command& one = commands[c];
    for (const Redirection& redirection : one.redirections) {
      if (redirection.kind == Redirection::Kind::Output && redirection.target.text != "/dev/null") return false;
    }
    if (one.kind != Command::Kind::Simple) continue;
    const std::vector<Expanded> words = expand_words(one.words, lookups);
    std::vector<std::string_view> views;
    for (const Expanded& word : words) views.push_back(word.text);
    const std::optional<ProgramAt> program = find_program(views);
    if (!program) continue;
    if (!certain(words[program->index])) return false;
    const ProgramRow* row = program->row;
    if (row == nullptr || (!row->keeps_files && row->builtin != Builtin::Read)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> found_input_values(const Reading& reading, std::size_t index,
                                                           const Variables& variables) {
  const std::optional<LinesProducer> producer = lines_producer(reading, index);
  if (!producer) return std::nullopt;
  const Command& finder = producer->reading->commands()[producer->command];
  if (finder.kind != Command::Kind::Simple) return std::nullopt;
  ScriptCommand command;
  command.command = producer->command;
  const Lookups lookups = variable_lookups(variables);
  command.words = expand_words(finder.words, lookups);
  for (const Expanded& word : command.words) command.views.push_back(word.text);
  command.program = find_program(command.views);
  // The files find prints, where a walk of its folders tells them: each a
  // path, not a pattern. Where the reading may make a file while find walks,
  // its patterns stand for those besides.
  std::optional<std::vector<std::string>> walked;
  if (const Place* place = place_of_reading()) walked = walked_find_paths(command, *place);
  if (walked && std::any_of(walked->begin(), walked->end(),
                            [](const std::string& path) { return path.find_first_of("*?[\\") != std::string::npos; })) {
    walked.reset();
  }
  const bool kept = others_keep_files(*producer->reading, producer->command, lookups) &&
                    (!producer->inner || others_keep_files(reading, reading.commands().size(), lookups));
  // A walk that finds nothing gives "read" no line: its names stay empty.
  if (walked && walked->empty() && kept) return std::vector<std::string>{std::string()};
  if (walked && kept) return walked;
  std::vector<std::string> values = found_values(command);
  if (values.empty()) return std::nullopt;
  if (walked) values.insert(values.end(), walked->begin(), walked->end());
  return values;
}

}  // namespace quorb_sdk::floors::detail
