/*
 * Judges one tool call against the shared checkout and returns refusal text or nothing. A boundary
 * is worked out from the session folder's text, then each call is sent by tool name to the shell,
 * file or patch path. File and patch targets end in `Fence::protects`, which compares resolved
 * path texts; shell text is first split into scripts that the Git guard and the fence judge in
 * turn. The hook keeps the boundary and the optional shared readings for its lifetime and turns a
 * refusal into a denial.
 */
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/checkout_fence.h"

#include <nlohmann/json.hpp>

#include <array>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/floors_judge.h"
#include "quorb_sdk/git_guard.h"
#include "quorb_sdk/worktree.h"
#include "user_home/user_home.h"

namespace quorb_sdk::checkout_guard {
namespace {

namespace fs = std::filesystem;
using floors::detail::named_in;

constexpr std::array<std::string_view, 6> fence_shell_tools = {"Run",     "Bash",        "shell",
                                                               "Monitor", "local_shell", "exec_command"};
constexpr std::array<std::string_view, 4> fence_file_tools = {"Edit", "Write", "MultiEdit", "NotebookEdit"};

// The components of a folder as the platform reads them: the root, a leading ".",
// "..", and names; empty and other "." components dropped.
struct FolderParts {
  bool root = false;
  // Views into the text given to `folder_parts`, so that text must outlive them.
  std::vector<std::string_view> parts;
};

// "/r//a/./b" gives root and r, a, b; "./a" gives no root and ".", "a". ".." is kept as a part,
// not resolved.
FolderParts folder_parts(std::string_view path) {
  FolderParts found;
  found.root = path.starts_with('/');
  std::size_t start = 0;
  // The last part has no slash after it: `end` becomes the size, `start` passes it and the loop
  // ends. With "a/" the final pass sees an empty part and drops it.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    const bool leading_dot = part == "." && start == 0;
    if (!part.empty() && (part != "." || leading_dot)) found.parts.push_back(part);
    start = end + 1;
  }
  return found;
}

// Joins the first `count` parts, which must not exceed `parts.size()`. A count of 0 gives "/" with
// a root and an empty path without one.
fs::path folder_from_parts(bool root, const std::vector<std::string_view>& parts, std::size_t count) {
  std::string text = root ? "/" : "";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += '/';
    text += parts[i];
  }
  return fs::path(std::move(text));
}

// The first of `keys` that the input has, whatever its type.
const nlohmann::ordered_json* first_present(const nlohmann::ordered_json& input,
                                            std::initializer_list<const char*> keys) {
  if (!input.is_object()) return nullptr;
  for (const char* key : keys) {
    auto found = input.find(key);
    if (found != input.end()) return &*found;
  }
  return nullptr;
}

std::string shared_file_refusal(std::string_view path, const fs::path& worktree) {
  return fmt::format(
      "Refused: {} is in the shared checkout, which other sessions and the user may be editing. Work in your own "
      "worktree ({}); read the shared file if you need its contents.",
      path, worktree.string());
}

std::optional<std::string> patch_refusal(const Boundary& boundary, std::string_view patch, const fs::path& folder) {
  for (const floors::PatchPath& named : floors::patch_paths(patch)) {
    if (boundary.protects(folder, named.path)) return shared_file_refusal(named.path, boundary.worktree);
  }
  return std::nullopt;
}

std::optional<std::string> shell_refusal(const std::optional<Boundary>& boundary, const nlohmann::ordered_json& input,
                                         const fs::path& folder, floors::detail::SharedReadings* readings) {
  auto text = floors::command_text(input);
  if (!text) return std::nullopt;
  // The folder the command runs in, as every guard takes it (its "workdir" or
  // "cwd"). Every script the command runs, each read once (by the floors, where
  // the registry shares their reading), passes the Git guard and then, in a
  // worktree session, the fence; the first refusal is the answer.
  const fs::path command_folder = floors::call_folder(input, folder).value_or(folder);
  const floors::Place place = floors::call_place(input, folder);
  // `readings` is null when the call comes through `tool_refusal` or the two-argument `hook`.
  const auto judged = floors::detail::judged_through(readings, *text, place);
  if (judged->refusal) return judged->refusal;
  for (const floors::detail::ReadScript& script : judged->read.scripts) {
    // This stands before the boundary test so that a session without a worktree still gets the Git
    // guard's answer.
    if (auto refused = git_guard::detail::refusal(script)) return refused;
    if (!boundary) continue;
    if (auto refused = detail::run_refusal(*boundary, script, command_folder)) return refused;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_lookup(std::string_view name) { return user_home::env_lookup(name); }

std::optional<std::string> process_folder(std::string_view name, const Lookup& env) {
  // The name is tested before the lookup runs, so a script's other variables are never asked of
  // the environment.
  if (name != "HOME" && name != "TEMP" && name != "TMPDIR" && name != "USERPROFILE" && name != "TMP") {
    return std::nullopt;
  }
  // An empty `Lookup` counts as a variable that is unset; calling it would throw.
  auto value = env ? env(name) : std::nullopt;
  if (!value || !platform::text::is_utf8(*value)) return std::nullopt;
  return value;
}

namespace detail {

fs::path join_folder(const fs::path& folder, std::string_view word) {
  if (word.starts_with('/')) return fs::path(word);
  return folder / fs::path(word);
}

}  // namespace detail

fs::path normalize(const fs::path& path) { return fs::path(worktree::resolve_text({}, path.native())); }

// For "/r/.quorb/worktrees/t1/src" the match is at i = 3: the checkout is the first part, "/r",
// and the worktree the first four, "/r/.quorb/worktrees/t1". The scan runs from the left, so with
// one worktree nested in another the outer one is taken.
std::optional<Boundary> Boundary::around(const fs::path& folder, Lookup env) {
  const FolderParts found = folder_parts(folder.native());
  const auto& parts = found.parts;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (parts[i - 2] != ".quorb" || parts[i - 1] != "worktrees" || parts[i] == "." || parts[i] == "..") continue;
    // A relative ".quorb/worktrees/t1" has no part left to name its checkout, so there is no
    // boundary. "./.quorb/worktrees/t1" does have one, ".", which is why `folder_parts` keeps a
    // leading dot.
    if (!found.root && i == 2) return std::nullopt;
    Boundary boundary;
    boundary.checkout = folder_from_parts(found.root, parts, i - 2);
    boundary.worktree = folder_from_parts(found.root, parts, i + 1);
    boundary.env = std::move(env);
    return boundary;
  }
  return std::nullopt;
}

namespace detail {

// Keeps a reference to the boundary, which must outlive the fence. The resolved texts are copies,
// so a later change to the boundary's folders does not reach them.
Fence::Fence(const Boundary& guarded)
    : boundary(guarded),
      checkout(worktree::resolve_text({}, guarded.checkout.native())),
      worktree(worktree::resolve_text({}, guarded.worktree.native())) {}

bool Fence::protects(const fs::path& base, std::string_view path) const {
  std::string text(floors::trim_quote_marks(path));
  if (text.empty()) return false;
  if (text.starts_with("~/")) {
    std::optional<fs::path> home;
    // HOME comes from the boundary's own lookup, so a caller that supplies one decides what "~/"
    // means; the account's home is only the fallback.
    if (auto set = user_home::explicit_value(boundary.env ? boundary.env("HOME") : std::nullopt)) {
      home = fs::path(std::move(*set));
    } else {
      home = user_home::account_home();
    }
    // Dropping just the "~" keeps the slash: "~/x" with home "/home/u" becomes "/home/u/x". With
    // no home found, the text stays as written and is taken from `base`.
    if (home) text = home->native() + text.substr(1);
  }
  const std::string target = worktree::resolve_text(base.native(), text);
  // With the root as checkout, whatever is outside the worktree counts as shared.
  if (checkout == "/") return !worktree::within(target, worktree);
  // With checkout "/r" and worktree "/r/.quorb/worktrees/t1", "/r/a.txt" is protected, and so is a
  // file in the sibling "/r/.quorb/worktrees/t2"; only the session's own worktree is exempt.
  return worktree::within(target, checkout) && !worktree::within(target, worktree);
}

}  // namespace detail

// Resolves both folders anew on each call; code that tests many paths should hold one `Fence`.
bool Boundary::protects(const fs::path& base, std::string_view path) const {
  return detail::Fence(*this).protects(base, path);
}

std::optional<std::string> Boundary::file_refusal(std::string_view tool, std::string_view path,
                                                  const fs::path& folder) const {
  if (!named_in(fence_file_tools, tool) || !protects(folder, path)) return std::nullopt;
  return shared_file_refusal(path, worktree);
}

namespace {

std::optional<std::string> shared_tool_refusal(const std::optional<Boundary>& boundary, std::string_view tool,
                                               const nlohmann::ordered_json& input, const fs::path& folder,
                                               floors::detail::SharedReadings* readings) {
  // Shell tools are dispatched before the boundary test because they are judged even without a
  // boundary; the file and patch tools below need one.
  if (named_in(fence_shell_tools, tool)) return shell_refusal(boundary, input, folder, readings);
  if (!boundary) return std::nullopt;
  if (named_in(fence_file_tools, tool)) {
    // Key order matters: when several are present, "file_path" is the one judged.
    const auto* path = first_present(input, {"file_path", "notebook_path", "path"});
    if (path == nullptr || !path->is_string()) return std::nullopt;
    return boundary->file_refusal(tool, path->get_ref<const std::string&>(), folder);
  }
  if (tool == "apply_patch") {
    const auto* patch = first_present(input, {"input", "patch", "command"});
    if (patch == nullptr || !patch->is_string()) return std::nullopt;
    return patch_refusal(*boundary, patch->get_ref<const std::string&>(), folder);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tool_refusal(const std::optional<Boundary>& boundary, std::string_view tool,
                                        const nlohmann::ordered_json& input, const fs::path& folder) {
  return shared_tool_refusal(boundary, tool, input, folder, nullptr);
}

namespace detail {

registry::Hook hook(const fs::path& folder, Lookup env, std::shared_ptr<floors::detail::SharedReadings> readings) {
  // Found once, when the hook is made. A call's own folder later changes where relative paths
  // start, not which checkout is guarded.
  std::optional<Boundary> boundary = Boundary::around(folder, std::move(env));
  return registry::Hook::floor_hook(
      "worktree-fence", events::Event::PreToolUse, outcome::Permission::deny(std::string(failure_text)),
      [folder, boundary = std::move(boundary),
       readings = std::move(readings)](const events::Call& call) -> decide::Decision {
        const std::string_view tool = call.tool ? std::string_view(*call.tool) : std::string_view();
        // The folder the agent runs the tool in, else the session's.
        const fs::path from = call.folder ? fs::path(*call.folder) : folder;
        if (auto refused = shared_tool_refusal(boundary, tool, *call.input, from, readings.get())) {
          return outcome::HookOutcome::deny(std::move(*refused));
        }
        return outcome::HookOutcome::allow();
      });
}

}  // namespace detail

registry::Hook hook(const fs::path& folder, Lookup env) { return detail::hook(folder, std::move(env), nullptr); }

}  // namespace quorb_sdk::checkout_guard
