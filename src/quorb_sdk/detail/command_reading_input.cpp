// What a command reads on its standard input, where the script tells: a
// here-string, a here-document, what echo, printf and cat print into the pipe
// it reads (the files cat is given), and the command a listing's lines come
// from through filters of them.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"

namespace quorb_sdk::floors::detail {

namespace {

// The output of "printf FORMAT ARGS..." as far as a script reads it.
std::string printf_output(std::span<const std::string_view> args) {
  constexpr std::size_t output_limit = 1u << 20;
  std::string out;
  if (args.empty()) return out;
  const std::string_view format = args[0];
  std::size_t next = 1;
  while (out.size() < output_limit) {
    bool took = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '\\') {
        i += decode_escape(format, i + 1, out);
        continue;
      }
      if (c != '%' || i + 1 >= format.size()) {
        out += c;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      std::size_t k = i + 1;
      while (k < format.size() && std::string_view("-+ #0123456789.*").find(format[k]) != std::string_view::npos) ++k;
      const std::string_view value = next < args.size() ? args[next++] : std::string_view();
      took = took || next <= args.size();
      if (k < format.size() && format[k] == 'b') {
        for (std::size_t v = 0; v < value.size(); ++v) {
          if (value[v] == '\\') {
            v += decode_escape(value, v + 1, out);
          } else {
            out += value[v];
          }
        }
      } else {
        out += value;
      }
      i = k;
    }
    if (!took || next >= args.size()) break;
  }
  return out;
}

// The output of "echo ARGS...".
std::string echo_output(std::span<const std::string_view> args) {
  std::size_t first = 0;
  bool newline = true;
  bool escapes = false;
  while (first < args.size() && args[first].size() > 1 && args[first][0] == '-' &&
         args[first].find_first_not_of("neE", 1) == std::string_view::npos) {
    newline = newline && args[first].find('n') == std::string_view::npos;
    if (args[first].find('e') != std::string_view::npos) escapes = true;
    ++first;
  }
  std::string out;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (i > first) out += ' ';
    if (!escapes) {
      out += args[i];
      continue;
    }
    for (std::size_t k = 0; k < args[i].size(); ++k) {
      if (args[i][k] == '\\') {
        k += decode_escape(args[i], k + 1, out);
      } else {
        out += args[i][k];
      }
    }
  }
  if (newline) out += '\n';
  return out;
}

}  // namespace

const Command* lines_source(const ReadScript& script, const Command& command) {
  constexpr int filters_limit = 8;
  const Command* at = &command;
  for (int depth = 0; at->input && depth < filters_limit; ++depth) {
    const Command& producer = script.reading.commands()[*at->input];
    const ScriptCommand* read = script_command_at(script, *at->input);
    const bool filter = read != nullptr && read->program && read->program->row != nullptr &&
                        read->program->row->output == Output::Lines;
    if (!filter || !producer.input) return &producer;
    at = &producer;
  }
  return nullptr;
}

// What a command reads on its standard input, when a script can tell: a here-
// string, a here-document, or the output of echo, printf or cat through a pipe.
// `unknown` gets the text of a source the reader cannot follow. None when the
// command reads the caller's own input.
std::optional<std::string> standard_input(const ReadScript& script, const Command& command, std::string& unknown,
                                          std::vector<std::string>* files, int depth) {
  for (auto r = command.redirections.rbegin(); r != command.redirections.rend(); ++r) {
    switch (r->kind) {
      case Redirection::Kind::HereString: return r->target.text + "\n";
      case Redirection::Kind::HereDocument: return r->body;
      case Redirection::Kind::Input:
        if (r->op == "<") {
          unknown = r->target.text;
          const Expanded target = script.expanded(r->target);
          if (files != nullptr && certain(target)) files->push_back(target.text);
          return std::nullopt;
        }
        break;
      default: break;
    }
  }
  if (!command.input) return std::nullopt;
  const Command& producer = script.reading.commands()[*command.input];
  unknown = std::string(producer.text);
  const ScriptCommand* read = script_command_at(script, *command.input);
  if (read == nullptr || !read->program || depth > 8) return std::nullopt;
  const WordSpan args = WordSpan(read->views).subspan(read->program->index + 1);
  const ProgramRow* row = read->program->row;
  const Output output = row != nullptr ? row->output : Output::None;
  if (output == Output::Echo) return echo_output(args);
  if (output == Output::Printf) {
    if (!args.empty() && args[0].starts_with("-v")) return std::string();
    return printf_output(!args.empty() && args[0] == "--" ? args.subspan(1) : args);
  }
  if (output == Output::Cat && std::all_of(args.begin(), args.end(), [](std::string_view a) { return a == "-"; })) {
    return standard_input(script, producer, unknown, files, depth + 1);
  }
  // "cat FILE... | sh": the files, in order.
  if (output == Output::Cat && files != nullptr && !args.empty() &&
      std::all_of(args.begin(), args.end(), [](std::string_view a) { return !a.empty() && !a.starts_with('-'); })) {
    const std::span<const Expanded> words = std::span<const Expanded>(read->words).subspan(read->program->index + 1);
    if (std::all_of(words.begin(), words.end(), [](const Expanded& word) { return certain(word); })) {
      files->insert(files->end(), args.begin(), args.end());
    }
  }
  return std::nullopt;
}

}  // namespace quorb_sdk::floors::detail
