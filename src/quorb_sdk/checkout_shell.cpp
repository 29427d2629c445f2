// The fence's judgement of shell scripts as the shell reader reads them:
// assignments, expansion, folder changes, redirections, written paths, programs
// started in the shared checkout and interpreter runs that name shared files.
#include <map>

#include <fmt/format.h>

#include "platform/text.h"
#include "platform/unicode.h"
#include "quorb_sdk/checkout_fence.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/shell_reader.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/floors_judge.h"

namespace quorb_sdk::checkout_guard {
namespace {

namespace fs = std::filesystem;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Variables assigned in the script: a known value, or none when undetermined.
using VariableTable = std::map<std::string, std::optional<std::string>, std::less<>>;

// Every word of the script of the form NAME=VALUE, wherever it stands: a value
// with an expansion, an array or a character that stands for something unknown
// is undetermined, and so is a name assigned two different values.
VariableTable script_assignments(const floors::detail::Reading& reading) {
  VariableTable table;
  for (const floors::detail::Command& command : reading.commands()) {
    for (const floors::detail::Word& word : command.words) {
      const std::string& text = word.text;
      std::size_t end = 0;
      while (end < text.size() && name_char(text[end])) ++end;
      if (end == 0 || (text[0] >= '0' && text[0] <= '9') || end == text.size() || text[end] != '=') continue;
      std::optional<std::string> known;
      std::string value = text.substr(end + 1);
      if (word.literal() && !floors::detail::unresolved_text(value)) known = std::move(value);
      auto [found, added] = table.try_emplace(text.substr(0, end), known);
      if (!added && !(known && found->second && *found->second == *known)) found->second.reset();
    }
  }
  return table;
}

// The fence's knowledge of variables: the script's own assignments (an
// undetermined one stays as written), else what the script that handed this one
// on assigned, else the process folders; the Windows forms from the process
// folders alone.
floors::detail::Lookups fence_lookups(const VariableTable& table, const floors::detail::Variables& handed,
                                      const Lookup& env) {
  return floors::detail::Lookups{[&table, &handed, &env](std::string_view name) -> std::optional<std::string> {
                                   if (auto found = table.find(name); found != table.end()) return found->second;
                                   if (auto found = handed.find(name); found != handed.end())
                                     return found->second.single();
                                   if (auto value = floors::detail::unassigned_value(name)) return value;
                                   return process_folder(name, env);
                                 },
                                 [&env](std::string_view name) { return process_folder(name, env); },
                                 {},
                                 {},
                                 {}};
}

// Whether a program runs code of its own: a shell's, an interpreter's (its
// row's code, or that of the row whose code its name runs: "pythonw",
// "python3.11"), or a script file it is given ("source", "cscript"). A stream
// editor's script is read as the editing it is.
bool runs_code(const floors::detail::ProgramRow* row, std::string_view name) {
  if (row != nullptr && (row->shell != floors::detail::Shell::None || row->runs_file)) return true;
  const floors::detail::ProgramRow* code = floors::detail::code_row(floors::detail::versioned_name(std::string(name)));
  return code != nullptr && code->code.language != floors::detail::CodeLanguage::Sed;
}

// Whether the program writes nothing where it runs but what the fence's rules
// find: a row that keeps the files it is given and runs no code ("ls", "cat",
// "grep"), or whose own rule says so for these words ("git status", "sed -n",
// "find" without "-exec").
bool reading_program(const floors::detail::ProgramRow* row, std::string_view name, detail::WordViews words) {
  if (row == nullptr) return false;
  if (row->written != nullptr) {
    floors::detail::WrittenPaths written;
    row->written(words, written);
    return written.keeps;
  }
  return row->keeps_files && !runs_code(row, name);
}

// The folder a program that changes folder ("cd", "pushd", "Set-Location")
// moves to: its first argument that is no option.
void follow_folder_change(const Boundary& boundary, const floors::detail::ProgramRow* row, detail::WordViews args,
                          fs::path& current) {
  if (row == nullptr || row->builtin != floors::detail::Builtin::ChangesFolder) return;
  for (std::string_view word : args) {
    if (word.starts_with('-')) continue;
    current = floors::detail::unresolved_text(word) ? boundary.checkout : detail::join_folder(current, word);
    return;
  }
}

// A word that begins with "~" after the script assigned HOME: bash takes the
// home folder from that assignment, not from the process.
void follow_home_assignment(const VariableTable& table, floors::detail::Expanded& expanded) {
  const auto home = table.find("HOME");
  if (home == table.end() || !expanded.raw.starts_with('~')) return;
  if (expanded.text != "~" && !expanded.text.starts_with("~/")) return;
  expanded.text.replace(0, 1, home->second ? *home->second : std::string("$HOME"));
}

bool ignored_redirection_target(std::string_view target) {
  const std::string_view trimmed = floors::trim_quote_marks(target);
  return platform::text::ascii_iequals(trimmed, "nul") || platform::text::ascii_iequals(trimmed, "$null") ||
         trimmed == "/dev/null";
}

std::string writes_text(std::string_view path, const Boundary& boundary) {
  return fmt::format(
      "Refused: this command writes to {}, which is in the shared checkout that other sessions and the user may be "
      "editing. Run it in your own worktree ({}) instead.",
      path, boundary.worktree.string());
}

std::string cannot_tell_text(std::string_view path, const Boundary& boundary) {
  return fmt::format(
      "Refused: this command writes to {}, and Quorb can't tell where that is before it runs. The shared checkout "
      "({}) is read-only for this session, so write to a plain path in your own worktree ({}) instead.",
      path, boundary.checkout.string(), boundary.worktree.string());
}

std::optional<std::string> redirection_refusal(const detail::Fence& fence, const floors::detail::Command& command,
                                               const floors::detail::Lookups& lookups, const fs::path& current) {
  const Boundary& boundary = fence.boundary;
  for (const floors::detail::Redirection& redirection : command.redirections) {
    if (redirection.kind != floors::detail::Redirection::Kind::Output) continue;
    const floors::detail::Expanded target = floors::detail::expand_word(redirection.target, lookups);
    if (target.text.empty() || ignored_redirection_target(target.text)) continue;
    if (floors::detail::unresolved_text(target.text)) return cannot_tell_text(target.shown(), boundary);
    if (fence.protects(current, target.text)) return writes_text(target.shown(), boundary);
  }
  return std::nullopt;
}

std::string runs_in_shared_text(std::string_view program, const fs::path& current, const Boundary& boundary) {
  return fmt::format(
      "Refused: `{}` would run in the shared checkout ({}), which other sessions and the user may be editing, "
      "and it may write there. Run it in your own worktree ({}) instead; reading there with ls, cat, rg, or "
      "git status and log is fine.",
      program, current.string(), boundary.worktree.string());
}

// The path one command writes, through its program or, when the program's word
// cannot be read, a program whose writes the table says that may stand behind it.
std::optional<std::string> command_written(const detail::Fence& fence,
                                           const std::vector<floors::detail::Expanded>& words, detail::WordViews views,
                                           std::size_t program, const fs::path& current, bool powershell) {
  if (auto written = detail::written_path(fence, views.subspan(program), current, powershell)) return written;
  const floors::detail::Expanded& word = words[program];
  if (word.literal && !word.pattern) return std::nullopt;
  for (const floors::detail::StandIn& stand_in :
       floors::detail::stand_ins(words, program, floors::detail::writing_programs())) {
    std::vector<std::string_view> stand_in_words{stand_in.name};
    stand_in_words.insert(stand_in_words.end(), stand_in.arguments.begin(), stand_in.arguments.end());
    if (auto written = detail::written_path(fence, stand_in_words, current, powershell)) return written;
  }
  return std::nullopt;
}

}  // namespace


std::vector<Segment> segments(std::string_view text) {
  const floors::detail::Reading reading(text);
  std::vector<Segment> found;
  for (const floors::detail::Command& command : reading.commands()) {
    if (command.kind == floors::detail::Command::Kind::Compound || command.words.empty()) continue;
    Segment& segment = found.emplace_back();
    for (const floors::detail::Word& word : command.words) segment.push_back(word.text);
  }
  return found;
}

std::optional<std::string> program(const std::vector<std::string>& words) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  auto found = floors::detail::find_program(views);
  if (!found) return std::nullopt;
  return std::move(found->name);
}

bool interpreter(std::string_view name) { return runs_code(floors::detail::program_row(name), name); }

std::vector<std::string_view> named_paths(std::string_view text) {
  std::vector<std::string_view> found;
  auto keep = [&](std::string_view piece) {
    const bool kept =
        piece.starts_with('/') ||
        (piece.size() >= 2 && (piece.starts_with("~/") || piece.starts_with("./") || piece.starts_with("../") ||
                               piece.starts_with(".\\") || piece.starts_with("..\\") || piece.starts_with("~\\"))) ||
        (piece.size() >= 3 && ascii_letter(piece[0]) && piece[1] == ':' && (piece[2] == '\\' || piece[2] == '/'));
    if (kept) found.push_back(piece);
  };
  auto token_char = [](char32_t c) {
    return platform::unicode::is_alphanumeric(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '/' ||
           c == ':' || c == '@' || c == '\\' || c == '_' || c == '~';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, length] = platform::text::decode(text.substr(i));
    if (!token_char(c)) {
      i += length;
      continue;
    }
    std::size_t end = i;
    while (end < text.size()) {
      auto [next, next_length] = platform::text::decode(text.substr(end));
      if (!token_char(next)) break;
      end += next_length;
    }
    const std::string_view token = text.substr(i, end - i);
    for (std::size_t from = 0;;) {
      const std::size_t colon = std::min(token.find(':', from), token.size());
      keep(token.substr(from, colon - from));
      if (colon == token.size()) break;
      from = colon + 1;
    }
    for (std::size_t p = 0; p + 2 < token.size(); ++p) {
      const bool starts = p == 0 || !(ascii_letter(token[p - 1]) || (token[p - 1] >= '0' && token[p - 1] <= '9'));
      if (ascii_letter(token[p]) && starts && token[p + 1] == ':' && (token[p + 2] == '\\' || token[p + 2] == '/')) {
        keep(token.substr(p));
        break;
      }
    }
    i = end;
  }
  return found;
}

namespace detail {

std::optional<std::string> run_refusal(const Boundary& boundary, const floors::detail::ReadScript& script,
                                       const fs::path& folder) {
  const floors::detail::Reading& reading = script.reading;
  const VariableTable table = script_assignments(reading);
  const floors::detail::Lookups lookups = fence_lookups(table, script.variables, boundary.env);
  const Fence fence(boundary);

  fs::path current = folder;
  bool runs_interpreter = false;
  for (const floors::detail::Command& command : reading.commands()) {
    if (command.kind == floors::detail::Command::Kind::Compound) {
      if (auto refused = redirection_refusal(fence, command, lookups, current)) return refused;
      continue;
    }
    std::vector<floors::detail::Expanded> words = floors::detail::expand_words(command.words, lookups);
    for (floors::detail::Expanded& word : words) follow_home_assignment(table, word);
    std::vector<std::string_view> views;
    views.reserve(words.size());
    for (const floors::detail::Expanded& word : words) views.push_back(word.text);
    // A header ("for NAME in ...", "case WORD in", "[[ ... ]]") is judged as a
    // command whose program is its keyword.
    std::optional<floors::detail::ProgramAt> found;
    if (command.kind == floors::detail::Command::Kind::Header) {
      if (!views.empty()) {
        std::string name = floors::program_name(views[0]);
        const floors::detail::ProgramRow* row = floors::detail::program_row(name);
        found = floors::detail::ProgramAt{std::move(name), 0, {}, row};
      }
    } else {
      found = floors::detail::find_program(views);
      if (found) found->row = fence_row(found->name, script.powershell);
      runs_interpreter = runs_interpreter || (found && runs_code(found->row, found->name) &&
                                              !floors::detail::wrapped_script_of(views, found));
    }
    if (found) follow_folder_change(boundary, found->row, WordViews(views).subspan(found->index + 1), current);
    if (auto refused = redirection_refusal(fence, command, lookups, current)) return refused;
    if (!found) continue;
    // The program runs where its wrappers move it; the script stays where it was.
    fs::path runs_in = current;
    for (std::string_view moved : found->folders) {
      runs_in = floors::detail::unresolved_text(moved) ? boundary.checkout : detail::join_folder(runs_in, moved);
    }
    if (auto written = command_written(fence, words, views, found->index, runs_in, script.powershell)) {
      return floors::detail::unresolved_text(*written) ? cannot_tell_text(*written, boundary)
                                                       : writes_text(*written, boundary);
    }
    if (fence.protects(runs_in, ".") &&
        !reading_program(found->row, found->name, WordViews(views).subspan(found->index))) {
      return runs_in_shared_text(found->name, runs_in, boundary);
    }
  }

  if (!runs_interpreter) return std::nullopt;
  const std::string expanded = floors::detail::expand_text(reading.text(), lookups);
  for (std::string_view path : named_paths(expanded)) {
    if (!fence.protects(folder, path)) continue;
    return fmt::format(
        "Refused: this runs a script that names {}, which is in the shared checkout that other sessions and the "
        "user may be editing. Write in your own worktree ({}) instead; read the shared file with Read or cat if you "
        "need its contents.",
        path, boundary.worktree.string());
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string> Boundary::run_refusal(std::string_view script, const fs::path& folder) const {
  const floors::detail::ReadScripts read = floors::detail::read_scripts(script, floors::Place::at(folder));
  if (auto refusal = floors::detail::reading_refusal(read)) return refusal;
  return detail::run_refusal(*this, read.scripts.front(), folder);
}

}  // namespace quorb_sdk::checkout_guard
