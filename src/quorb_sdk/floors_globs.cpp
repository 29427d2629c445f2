// The names a file-name pattern of the shell stands for where the call's place
// shows them: the floors judge "cat src/*" by the files bash would hand cat,
// each as the file it is, rather than by the pattern's shape. Bash expands a
// pattern one "/"-separated part at a time, each part with "*", "?" or "[...]"
// against the names in the folders the parts before it reached, a name that
// begins with "." only where the part begins with a written "." (or dotglob is
// on), and leaves a pattern that matches nothing as its own word.
//
// The expansion is trusted only where what the place shows now is what bash
// will find: the pattern lies in the workspace, every folder it reads is there
// too (no link leads it out), the folders it reads are within the walk's
// bounds, the command runs in a folder the reader knows, and no other command
// of the call may write, move or make anything where the pattern looks before
// the command runs. Elsewhere the floors judge the pattern by its shape.
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/folder_walk.h"
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/floors_args.h"
#include "user_home/user_home.h"

namespace quorb_sdk::floors::detail {
namespace {

// One "/"-separated part of a pattern: its text and mask, and whether bash
// matches it against names (an unquoted "*", "?" or "[...]" in it).
struct GlobPart {
  std::string text;
  std::string mask;
  bool pattern = false;
};

// The parts of a word, or none where one holds what the expansion does not read
// (an extended pattern, an unknown expansion, a bracket that "/" cuts open).
std::optional<std::vector<GlobPart>> glob_parts(const Expanded& word) {
  std::vector<GlobPart> parts(1);
  for (std::size_t k = 0; k < word.text.size(); ++k) {
    const char c = word.text[k];
    const char m = k < word.mask.size() ? word.mask[k] : 'u';
    if (m == 'x') return std::nullopt;
    if (c == '/') {
      parts.emplace_back();
      continue;
    }
    parts.back().text += c;
    parts.back().mask += m;
  }
  for (GlobPart& part : parts) {
    const Shape shape = word_shape(part.text, part.mask);
    for (const ShapeToken& token : shape) {
      if (token.kind == ShapeToken::Kind::Group || token.kind == ShapeToken::Kind::Any ||
          token.kind == ShapeToken::Kind::Digits) {
        return std::nullopt;
      }
      if (token.kind != ShapeToken::Kind::Literal) part.pattern = true;
    }
    // An unquoted "[" that no "]" of its part closes is one "/" cut open.
    for (std::size_t k = 0; k < part.text.size(); ++k) {
      if (part.text[k] == '[' && part.mask[k] == 'u' && part.text.find(']', k) == std::string::npos &&
          word.text.find(']') != std::string::npos) {
        return std::nullopt;
      }
    }
  }
  return parts;
}

// Whether a name fits a part's shape as bash matches a name.
bool glob_token_fits(const ShapeToken& token, unsigned char c, bool nocase) {
  switch (token.kind) {
    case ShapeToken::Kind::Literal:
      return nocase ? std::tolower(c) == std::tolower(static_cast<unsigned char>(token.c))
                    : c == static_cast<unsigned char>(token.c);
    case ShapeToken::Kind::One: return true;
    case ShapeToken::Kind::Class:
      if (token.set.test(c)) return true;
      return nocase && (token.set.test(static_cast<unsigned char>(std::tolower(c))) ||
                        token.set.test(static_cast<unsigned char>(std::toupper(c))));
    default: return false;
  }
}

bool glob_name_fits(const Shape& shape, std::string_view name, const GlobOptions& options) {
  if (name.starts_with('.') && !options.dotglob &&
      (shape.empty() || shape.front().kind != ShapeToken::Kind::Literal || shape.front().c != '.')) {
    return false;
  }
  // The classic walk with one place to go back to: the last "*".
  std::size_t s = 0, n = 0, star = std::string::npos, star_n = 0;
  while (n < name.size()) {
    if (s < shape.size() && shape[s].kind == ShapeToken::Kind::Star) {
      star = s++;
      star_n = n;
    } else if (s < shape.size() && glob_token_fits(shape[s], static_cast<unsigned char>(name[n]), options.nocase)) {
      ++s;
      ++n;
    } else if (star != std::string::npos) {
      s = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (s < shape.size() && shape[s].kind == ShapeToken::Kind::Star) ++s;
  return s == shape.size();
}

// A path as written, without "./" parts, lexically, or none for one that
// climbs out of where it starts.
std::optional<std::string> glob_plain_path(std::string_view path) {
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  std::string text = normal.generic_string();
  while (text.ends_with('/')) text.pop_back();
  if (text == "." || text.empty()) return std::string();
  if (text == ".." || text.starts_with("../")) return std::nullopt;
  return text;
}

// Whether a path a command writes, as the floors see it, may be `folder` (the
// fixed part of a pattern, relative to the workspace, empty for the workspace
// itself), lie inside it or hold it.
bool glob_written_near(std::string_view written, std::string_view folder, const std::vector<std::string>& bases,
                       const std::filesystem::path& workspace) {
  std::vector<std::string> candidates;
  std::string text(written);
  if (text.starts_with("~")) {
    const auto home = user_home::home_dir();
    if (!home) return true;
    text = home->string() + text.substr(1);
  }
  if (text.starts_with('/')) {
    const std::filesystem::path relative = std::filesystem::path(text).lexically_relative(workspace);
    if (relative.empty() || relative.native().starts_with("..")) {
      // Outside the workspace: only a folder that holds it.
      return platform::files::lies_under(workspace, std::filesystem::path(text).lexically_normal());
    }
    text = relative.generic_string();
    candidates.push_back(text);
  } else {
    candidates.push_back(text);
    for (const std::string& base : bases) candidates.push_back(base + "/" + text);
  }
  for (const std::string& one : candidates) {
    const std::optional<std::string> plain = glob_plain_path(one);
    if (!plain) return true;  // above the workspace: it may hold it
    if (plain->empty() || folder.empty()) return true;
    const std::string& p = *plain;
    const bool inside = p == folder || (p.size() > folder.size() && p.starts_with(folder) && p[folder.size()] == '/');
    const bool holds = folder.size() > p.size() && folder.starts_with(p) && folder[p.size()] == '/';
    if (inside || holds) return true;
  }
  return false;
}

// Whether a command of the read scripts may write, move or make something at
// `folder` (as `glob_written_near` reads it).
bool glob_command_writes(const ReadScript& script, std::size_t index, std::string_view folder,
                         const std::vector<std::string>& bases, const std::filesystem::path& workspace) {
  auto near = [&](std::string_view path) { return glob_written_near(path, folder, bases, workspace); };
  for (const Redirection& redirection : script.reading.commands()[index].redirections) {
    if (redirection.kind != Redirection::Kind::Output) continue;
    const Expanded target = script.expanded(redirection.target);
    if (!certain(target) || near(target.text)) return true;
  }
  const ScriptCommand* command = script_command_at(script, index);
  if (command == nullptr || !command->program) return false;
  const ProgramRow* row = command->program->row;
  if (row == nullptr) return true;  // a program nobody knows may write anything
  if (row->builtin == Builtin::ChangesFolder || row->builtin == Builtin::LeavesFolder) return false;
  if (posix_shell(row) || powershell_program(row)) return false;  // its script is read on its own
  const CodeWrites code = code_writes(*command);
  if (code.unknown || std::any_of(code.files.begin(), code.files.end(), near)) return true;
  if (row->keeps_files) return false;
  const WordSpan words = WordSpan(command->views).subspan(command->program->index);
  if (row->bulk_writes || (row->writes_by != nullptr && row->writes_by(words.subspan(1)))) return true;
  if (row->written != nullptr) {
    WrittenPaths written;
    if (row->written(words, written) &&
        (written.folder || std::any_of(written.paths.begin(), written.paths.end(), near))) {
      return true;
    }
  }
  // A block a command runs for each item it is given ("ForEach-Object {
  // ... }") is a script read on its own, not words of the command.
  int depth = 0;
  for (std::size_t k = command->program->index + 1; k < command->words.size(); ++k) {
    const Expanded& word = command->words[k];
    if (row->each_item && word.literal && (word.text == "{" || word.text == "}")) {
      depth += word.text == "{" ? 1 : -1;
      continue;
    }
    if (depth > 0) continue;
    if (!certain(word)) return true;
    if (!word.text.starts_with('-') && near(word.text)) return true;
  }
  return false;
}

// Whether a command of the read scripts moves to a folder the reader cannot
// know: a relative pattern may then be read anywhere.
bool glob_folder_unknown(const ReadScripts& read) {
  for (const ReadScript& script : read.scripts) {
    for (const ScriptCommand& command : script.commands) {
      if (!command.program) continue;
      for (std::string_view folder : command.program->folders) {
        if (unresolved_text(folder)) return true;
      }
      const ProgramRow* row = command.program->row;
      if (row == nullptr) continue;
      if (row->builtin == Builtin::LeavesFolder) return true;
      if (row->builtin != Builtin::ChangesFolder || moves_to_own_folder(script, command)) continue;
      for (std::size_t k = command.program->index + 1; k < command.words.size(); ++k) {
        if (command.words[k].text == "--") continue;
        // "cd -" goes back to a folder the reader does not follow, "pushd +1" turns its stack.
        const std::string& text = command.words[k].text;
        if (!certain(command.words[k]) || text == "-" || text.starts_with('+')) return true;
        if (text.starts_with('-')) continue;
        break;
      }
    }
  }
  return false;
}

// What one expansion found: the paths as written, or none where it cannot be
// trusted.
struct GlobWalk {
  const std::filesystem::path& real_workspace;
  GlobOptions options;
  std::size_t fixed_parts = 0;  // the parts before the first that matches names
  std::size_t entries = 0;
  bool trusted = true;

  // The folder's entries that fit a part; none past the bounds, or for a
  // folder outside the workspace.
  void expand(const std::vector<GlobPart>& parts, std::size_t at, const std::filesystem::path& folder,
              const std::string& written, std::vector<std::string>& found) {
    if (!trusted) return;
    if (at == parts.size()) {
      std::error_code error;
      if (std::filesystem::symlink_status(folder, error).type() != std::filesystem::file_type::not_found) {
        found.push_back(written);
      }
      return;
    }
    const GlobPart& part = parts[at];
    const std::string joined = at == 0 ? part.text : written + "/" + part.text;
    if (!part.pattern) {
      if (part.text.empty() && at + 1 == parts.size()) {
        // A trailing "/" takes folders alone.
        std::error_code error;
        if (std::filesystem::is_directory(folder, error)) found.push_back(joined);
        return;
      }
      expand(parts, at + 1, folder / part.text, joined, found);
      return;
    }
    const Shape shape = word_shape(part.text, part.mask);
    // "." and ".." are no entries a listing shows, but an older bash's ".*"
    // takes them.
    GlobOptions written_dot = options;
    written_dot.dotglob = false;  // dotglob takes neither
    if (glob_name_fits(shape, ".", written_dot) || glob_name_fits(shape, "..", written_dot)) {
      trusted = false;
      return;
    }
    // The folder the pattern's fixed part names lies in the workspace; the
    // names found below it, through links too, are judged as the files they
    // are.
    const auto real = platform::files::real_path(folder);
    if (!real) return;  // no folder there: nothing matches
    if (at == fixed_parts && !platform::files::lies_under(*real, real_workspace)) {
      trusted = false;
      return;
    }
    std::error_code error;
    std::filesystem::directory_iterator entry(folder, error);
    if (error) return;
    const WalkRules bounds;
    for (; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
      if (error || ++entries > bounds.entry_limit || at > bounds.depth_limit) {
        trusted = false;
        return;
      }
      const std::string name = entry->path().filename().string();
      if (!glob_name_fits(shape, name, options)) continue;
      const std::string path = at == 0 ? name : written + "/" + name;
      // The listing shows the entry is there: a last part takes it without asking again.
      if (at + 1 == parts.size()) {
        found.push_back(path);
        continue;
      }
      std::error_code kind_error;
      if (!entry->is_directory(kind_error)) continue;
      expand(parts, at + 1, entry->path(), path, found);
      if (!trusted) return;
    }
  }
};

// Whether a word of a PowerShell command is the value of its -LiteralPath
// (by any of its names), which takes no wildcard.
bool powershell_literal_path(const ReadScript& script, std::size_t index, const Expanded& word) {
  for (const ScriptCommand& command : script.commands) {
    if (command.command != index || !command.program) continue;
    for (std::size_t k = command.program->index + 2; k < command.words.size(); ++k) {
      if (&command.words[k] != &word) continue;
      const Expanded& before = command.words[k - 1];
      return certain(before) && powershell_parameter(command.program->row, before.text, "literalpath");
    }
  }
  return false;
}

// Whether each bracket expression of a pattern is a set of letters and digits
// ("*.[pP][eE][mM]", as a name's letters are matched in either case), which
// PowerShell's wildcards read as bash does.
bool letter_brackets_only(std::string_view text) {
  for (std::size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open)) {
    const std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos || close == open + 1) return false;
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    if (!std::all_of(inside.begin(), inside.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      return false;
    open = close + 1;
  }
  return true;
}

// The word of an absolute pattern whose fixed part lies in the workspace,
// written from the workspace ("/w/src/*" as "src/*"); none for any other.
std::optional<Expanded> glob_from_workspace(const Expanded& word, const std::filesystem::path& workspace) {
  std::string prefix = workspace.lexically_normal().generic_string();
  while (prefix.ends_with('/')) prefix.pop_back();
  prefix += '/';
  if (prefix == "/" || !word.text.starts_with(prefix)) return std::nullopt;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (k < word.mask.size() && word.mask[k] != 'q' &&
        std::string_view("*?[").find(word.text[k]) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  Expanded relative = word;
  relative.text = word.text.substr(prefix.size());
  relative.mask = word.mask.substr(std::min(prefix.size(), word.mask.size()));
  return relative;
}

// The paths a relative pattern of the judged command stands for, from the
// call's folder and, unless `written_once` (a pattern that was absolute), from
// each folder the command may run in; none where they cannot be trusted.
std::optional<std::vector<std::string>> glob_expansion(const Surroundings& around, const Expanded& word,
                                                       bool written_once) {
  const ReadScripts* read = around.read;
  const ReadScript& judged = *around.script;
  const std::size_t command = *around.command;
  const Place& place = around.place;
  const std::optional<std::vector<GlobPart>> parts = glob_parts(word);
  if (!parts) return std::nullopt;
  // "**" crosses folders where globstar is on.
  if (word.text.find("**") != std::string::npos &&
      std::any_of(read->scripts.begin(), read->scripts.end(),
                  [](const ReadScript& one) { return one.text().find("globstar") != std::string_view::npos; })) {
    return std::nullopt;
  }
  // Scripts the reader could not read may do anything.
  if (!read->unread.empty() || glob_folder_unknown(*read)) return std::nullopt;
  const auto real_workspace = platform::files::real_path(*place.folder);
  if (!real_workspace) return std::nullopt;
  // The folders the command may run in: the call's, and those the scripts move to.
  std::vector<std::string> bases = {std::string()};
  std::vector<std::string> moved = around.folders;
  moved.insert(moved.end(), judged.folders.begin(), judged.folders.end());
  for (const std::string& folder : moved) {
    if (folder.starts_with('/') || folder.starts_with('~')) return std::nullopt;
    const std::optional<std::string> plain = glob_plain_path(folder);
    if (!plain) return std::nullopt;
    if (std::find(bases.begin(), bases.end(), *plain) == bases.end()) bases.push_back(*plain);
  }
  // The fixed folder the pattern lies in, before its first part that matches
  // names: nothing there may change before the command runs.
  std::string fixed;
  std::size_t fixed_parts = 0;
  for (const GlobPart& part : *parts) {
    if (part.pattern) break;
    fixed += (fixed.empty() ? "" : "/") + part.text;
    ++fixed_parts;
  }
  for (const std::string& base : bases) {
    const std::optional<std::string> folder = glob_plain_path(base.empty() ? fixed : base + "/" + fixed);
    if (!folder) return std::nullopt;
    for (std::size_t s = 0; s < read->scripts.size(); ++s) {
      const ReadScript& one = read->scripts[s];
      for (std::size_t c = 0; c < one.reading.commands().size(); ++c) {
        if (&one == &judged && (c == command || !one.reading.may_run_before(c, command))) continue;
        if (glob_command_writes(one, c, *folder, bases, *place.folder)) return std::nullopt;
      }
    }
  }
  // PowerShell's wildcards take letters in either case, and a leading "."
  // where -Force shows hidden files; its brackets are read otherwise.
  GlobOptions options = read->glob;
  if (judged.powershell) {
    if (powershell_literal_path(judged, command, word)) return std::vector<std::string>{word.text};
    if (!letter_brackets_only(word.text)) return std::nullopt;
    options.nocase = options.dotglob = true;
  }
  GlobWalk walk{*real_workspace, options, fixed_parts};
  std::vector<std::string> paths;
  if (written_once) bases.resize(1);
  for (const std::string& base : bases) {
    std::vector<std::string> found;
    walk.expand(*parts, 0, base.empty() ? *place.folder : *place.folder / base, std::string(), found);
    if (!walk.trusted) return std::nullopt;
    // A pattern that matches nothing is handed on as it is written.
    if (found.empty()) found.push_back(word.text);
    for (std::string& path : found) paths.push_back(base.empty() ? std::move(path) : base + "/" + path);
  }
  return paths;
}

}  // namespace

std::optional<std::vector<std::string>> Surroundings::glob_paths(const Expanded& word) const {
  if (read == nullptr || script == nullptr || !command || !place.files || !place.folder) return std::nullopt;
  if (!word.literal || !word.pattern || word.text.starts_with('~')) return std::nullopt;
  if (word.text.starts_with('/')) {
    // An absolute pattern is read where it is written, whatever folder the command runs in.
    const std::optional<Expanded> relative = glob_from_workspace(word, *place.folder);
    if (!relative) return std::nullopt;
    std::optional<std::vector<std::string>> paths = glob_expansion(*this, *relative, true);
    if (paths) {
      for (std::string& path : *paths) path = (*place.folder / path).lexically_normal().string();
    }
    return paths;
  }
  return glob_expansion(*this, word, false);
}

std::optional<bool> Surroundings::listed_files_secret(const GitPathspec& spec) const {
  if (!place.files || !place.folder || !folders.empty() || spec.glob || spec.top || !spec.wildcards()) return {};
  if (script != nullptr && !script->folders.empty()) return {};
  // A pattern that leads out of the call's folder names files the walk does not see.
  if (spec.pattern.starts_with('/') || spec.pattern.find("..") != std::string::npos) return {};
  const int flags = spec.icase ? FNM_CASEFOLD : 0;
  // A path git matches: the pattern matches it whole, or a folder it lies in;
  // from any folder the listing may run in ("git -C sub"), so from each of
  // the path's folders too.
  auto matches = [&](std::string_view relative) {
    const std::string path(relative);
    for (std::size_t from = 0; from != std::string::npos;) {
      const std::string below = path.substr(from);
      if (::fnmatch(spec.pattern.c_str(), below.c_str(), flags) == 0) return true;
      for (std::size_t slash = below.find('/'); slash != std::string::npos; slash = below.find('/', slash + 1)) {
        if (::fnmatch(spec.pattern.c_str(), below.substr(0, slash).c_str(), flags) == 0) return true;
      }
      const std::size_t next = path.find('/', from);
      from = next == std::string::npos ? next : next + 1;
    }
    return false;
  };
  WalkRules rules;
  rules.skipped_folder = [](std::string_view name) { return name == ".git"; };
  rules.files = [&](std::string_view relative, std::string_view) { return matches(relative); };
  bool found = false;
  SecretKind strongest = SecretKind::None;
  const WalkEnd end = walk_folder(*place.folder, rules, [&](const WalkedFile& file) {
    const SecretKind kind = walked_secret_kind(file, place);
    if (kind == SecretKind::None) return true;
    if (!found || kind == SecretKind::PrivateKey) strongest = kind;
    found = true;
    return kind != SecretKind::PrivateKey;
  });
  if (end == WalkEnd::TooLarge) return {};
  if (found) noted(strongest);
  return found;
}

bool Surroundings::glob_secret(const std::vector<std::string>& paths) const {
  // A private key first, a key file's name whose content tells nothing last.
  auto strength = [](SecretKind kind) {
    return kind == SecretKind::PrivateKey ? 3 : kind == SecretKind::KeyName ? 1 : 2;
  };
  bool found = false;
  SecretKind strongest = SecretKind::None;
  for (const std::string& path : paths) {
    key = SecretKind::None;
    if (!secret_here(path)) continue;
    if (!found || strength(key) > strength(strongest)) strongest = key;
    found = true;
    if (strongest == SecretKind::PrivateKey) break;
  }
  key = strongest;
  return found;
}

}  // namespace quorb_sdk::floors::detail
