/*
 * Decides whether an agent's file tool call stays inside the allowed folders, and wraps that
 * decision as a hook run before tool use. A `Guard` is put together by value and then moved into
 * the hook, where `refusal` turns a call's tool name and input into a refusal text or nothing. Two
 * kinds of path test serve it: `resolve_text` and `within` work on text alone, while `resolved`
 * and `contains` ask the file system and follow links. A path that does not exist yet is judged
 * from its nearest existing ancestor.
 */
#include "quorb_sdk/worktree.h"

#include <nlohmann/json.hpp>

#include <array>
#include <system_error>

namespace quorb_sdk::worktree {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> writing_tools = {"Edit", "Write", "MultiEdit", "NotebookEdit"};
constexpr std::array<std::string_view, 3> reading_tools = {"Read", "Glob", "Grep"};

template <std::size_t N>
bool guard_tool_in(const std::array<std::string_view, N>& names, std::string_view tool) {
  for (std::string_view name : names) {
    if (name == tool) return true;
  }
  return false;
}

// Appends the components of `path` to the resolved text `out`: "." and empty
// components skipped, ".." removing the last component (nothing at the root or
// on an empty text).
void push_path_components(std::string& out, bool root, std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      const std::size_t cut = out.rfind('/');
      if (root) {
        // Removing the last component keeps the root's slash: "/a/b" becomes "/a", and "/a"
        // becomes "/".
        if (out.size() > 1) out.resize(cut == 0 ? 1 : cut);
      } else if (!out.empty()) {
        out.resize(cut == std::string::npos ? 0 : cut);
      }
      continue;
    }
    if (!out.empty() && !(root && out.size() == 1)) out += '/';
    out += name;
  }
}

// Follows every link; null for a path that does not exist or cannot be resolved.
std::optional<fs::path> canonical_path(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code error;
  fs::path real = fs::canonical(path, error);
  if (error) return std::nullopt;
  return real;
}

// False for an empty path and for the root, which ends the climbs in `resolved` and `contains`.
bool has_parent(const fs::path& path) { return !path.empty() && path.has_relative_path(); }

// The written paths an ACP agent's tool call declares: "written_paths", strings only.
std::vector<std::string_view> declared_written_paths(const nlohmann::ordered_json& input) {
  std::vector<std::string_view> paths;
  if (!input.is_object()) return paths;
  auto found = input.find("written_paths");
  if (found == input.end() || !found->is_array()) return paths;
  for (const auto& element : *found) {
    if (element.is_string()) paths.push_back(element.get_ref<const std::string&>());
  }
  return paths;
}

// The paths a file tool names: the first string of "file_path", "path",
// "notebook_path", and for "Glob" a pattern that leaves the current folder.
std::vector<std::string_view> checked_paths(std::string_view tool, const nlohmann::ordered_json& input) {
  std::vector<std::string_view> paths;
  if (!input.is_object()) return paths;
  for (const char* key : {"file_path", "path", "notebook_path"}) {
    auto found = input.find(key);
    if (found != input.end() && found->is_string()) {
      paths.push_back(found->get_ref<const std::string&>());
      break;
    }
  }
  if (tool == "Glob") {
    auto pattern = input.find("pattern");
    if (pattern != input.end() && pattern->is_string()) {
      const std::string& text = pattern->get_ref<const std::string&>();
      if (text.starts_with('~') || text.starts_with('/') || text.find("..") != std::string::npos) {
        paths.push_back(text);
      }
    }
  }
  return paths;
}

}  // namespace

// Works without the file system: "/a/b" with "../c" gives "/a/c". An absolute `path` ignores the
// base.
std::string resolve_text(std::string_view base, std::string_view path) {
  const bool absolute = path.starts_with('/');
  const bool root = absolute || base.starts_with('/');
  std::string out = root ? "/" : "";
  out.reserve((absolute ? 0 : base.size() + 1) + path.size());
  if (!absolute) push_path_components(out, root, base);
  push_path_components(out, root, path);
  return out;
}

// Both texts must already be resolved. The prefix has to end at a component border, so "/a/bc" is
// not within "/a/b". The root needs its own case because its slash is already that border.
bool within(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return path.starts_with('/');
  if (prefix.empty()) return !path.starts_with('/');
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

fs::path resolve(const fs::path& base, std::string_view path) { return fs::path(resolve_text(base.native(), path)); }

// Climbs to the deepest ancestor that exists, resolves its links and puts the missing names back
// in reverse order of collection. If "/w" links to "/data/w", then "/w/new/a.txt" becomes
// "/data/w/new/a.txt" even before "new" exists.
fs::path resolved(const fs::path& base, std::string_view path) {
  const fs::path lexical = resolve(base, path);
  fs::path current = lexical;
  std::vector<fs::path> missing;
  while (true) {
    if (auto real = canonical_path(current)) {
      fs::path answer = std::move(*real);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) answer /= *it;
      return answer;
    }
    if (!has_parent(current)) return lexical;
    missing.push_back(current.filename());
    current = current.parent_path();
  }
}

bool starts_with(const fs::path& path, const fs::path& prefix) {
  return within(resolve_text({}, path.native()), resolve_text({}, prefix.native()));
}

bool contains(const fs::path& root, std::string_view path) {
  // "~" is not expanded here, so it would otherwise pass as an ordinary folder name below the
  // root.
  if (path.starts_with('~')) return false;
  fs::path current = resolve(root, path);
  // The root is resolved too; if it were reached through a link, no resolved path would start with
  // it.
  const fs::path real_root = canonical_path(root).value_or(root);
  while (true) {
    std::error_code error;
    // The status is taken without following links, so a dangling link counts as existing and is
    // refused when `canonical_path` fails. Following it would climb on to the parent and accept
    // the path.
    const fs::file_status status = fs::symlink_status(current, error);
    if (!current.empty() && !error && fs::exists(status)) {
      auto real = canonical_path(current);
      return real && starts_with(*real, real_root);
    }
    if (!has_parent(current)) return false;
    current = current.parent_path();
  }
}

Guard Guard::make(fs::path root) {
  Guard guard;
  guard.root = std::move(root);
  return guard;
}

Guard Guard::writes(fs::path root) {
  Guard guard = make(std::move(root));
  guard.reads_anywhere = true;
  return guard;
}

Guard Guard::writing(const fs::path& folder) && {
  // Resolved at once, because `may_write` compares it with a target whose links are already
  // followed.
  writable.push_back(resolved(folder, "."));
  return std::move(*this);
}

Guard Guard::reading(fs::path folder) && {
  readable.push_back(std::move(folder));
  return std::move(*this);
}

Guard Guard::only_tools(std::vector<std::string> names) && {
  tools = std::move(names);
  return std::move(*this);
}

bool Guard::may_write(std::string_view path) const {
  if (contains(root, path)) return true;
  if (path.starts_with('~')) return false;
  const fs::path target = resolved(root, path);
  for (const fs::path& folder : writable) {
    if (starts_with(target, folder)) return true;
  }
  return false;
}

// The checks run in order: the tool list, the permission to change files, the declared written
// paths of any tool, then the paths of the known file tools. Null lets the call pass, also when it
// names no path.
std::optional<std::string_view> Guard::refusal(std::string_view tool, const nlohmann::ordered_json& input) const {
  if (tools) {
    bool listed = false;
    for (const std::string& entry : *tools) {
      // An entry also covers the names below it: "mcp__quorb" lists "mcp__quorb__Run" but not
      // "mcp__quorbs__Run".
      listed = listed || tool == entry ||
               (tool.size() >= entry.size() + 2 && tool.starts_with(entry) && tool.substr(entry.size(), 2) == "__");
    }
    if (!listed) return tool_text;
  }
  const std::vector<std::string_view> written = declared_written_paths(input);
  const bool writing = guard_tool_in(writing_tools, tool);
  if (!may_change_files && (writing || !written.empty())) return no_change_text;
  for (std::string_view path : written) {
    if (!may_write(path)) return outside_text;
  }
  const bool reading = guard_tool_in(reading_tools, tool);
  if (!writing && !reading) return std::nullopt;
  for (std::string_view path : checked_paths(tool, input)) {
    if (writing) {
      if (!may_write(path)) return outside_text;
      continue;
    }
    if (reads_anywhere || contains(root, path)) continue;
    bool readable_here = false;
    // The extra readable folders count for "Read" alone; "Glob" and "Grep" stay within the root
    // unless reads are allowed anywhere.
    if (tool == "Read") {
      for (const fs::path& folder : readable) {
        readable_here = readable_here || starts_with(resolve(folder, path), resolve({}, folder.native())) ||
                        contains(folder, path);
      }
    }
    if (!readable_here) return outside_text;
  }
  return std::nullopt;
}

// Uses up the guard, which then lives in the hook's closure. A call without a tool name is checked
// under an empty name.
registry::Hook Guard::hook() && {
  return registry::Hook::floor_hook(
      "worktree", events::Event::PreToolUse, outcome::Permission::deny(std::string(outside_text)),
      [guard = std::move(*this)](const events::Call& call) -> decide::Decision {
        const std::string_view tool = call.tool ? std::string_view(*call.tool) : std::string_view();
        if (auto refused = guard.refusal(tool, *call.input)) return outcome::HookOutcome::deny(std::string(*refused));
        return outcome::HookOutcome{};
      });
}

}  // namespace quorb_sdk::worktree
