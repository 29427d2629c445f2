// The one walk of a searched folder, as each search program walks it, with
// the .gitignore rules rg honours read as far as they can be read exactly.
#include "quorb_sdk/detail/folder_walk.h"

#include <fnmatch.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace quorb_sdk::floors::detail {
namespace {

namespace fs = std::filesystem;

// The most bytes of a .gitignore the walk reads; a larger one is left unread
// (it would only ignore more).
constexpr std::size_t ignore_file_limit = 64 * 1024;

// One pattern of a .gitignore, relative to the work tree's top: the folder of
// its file, and how it matches.
struct IgnoreRule {
  std::string base;  // "" for the top, else "a/b"
  std::string pattern;
  bool anchored = false;      // matched against the path from its folder, not the name
  bool any_depth = false;     // "**/" before an anchored pattern: at any depth below its folder
  bool folders_only = false;  // "dir/": folders only
};

// The rules of one .gitignore; none where it has a line that may take back
// what another ignores ("!"), which leaves the folder below unignored.
std::optional<std::vector<IgnoreRule>> read_ignore_file(const fs::path& file, const std::string& base) {
  std::vector<IgnoreRule> rules;
  auto text = platform::files::read_file(file, ignore_file_limit, platform::files::Links::follow);
  if (!text) return rules;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.ends_with(' ') || line.ends_with('\t')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('!')) return std::nullopt;
    // Escapes and "**" inside a pattern are not read: such a pattern ignores nothing here.
    if (line.find('\\') != std::string_view::npos) continue;
    IgnoreRule rule{base, {}, false, false, false};
    if (line.ends_with('/')) {
      rule.folders_only = true;
      line.remove_suffix(1);
    }
    if (line.starts_with("**/")) {
      rule.any_depth = true;
      line.remove_prefix(3);
    }
    if (line.ends_with("/**")) {
      rule.folders_only = false;
      line.remove_suffix(3);
      rule.anchored = true;
    }
    if (line.starts_with('/')) {
      line.remove_prefix(1);
      rule.anchored = true;
    }
    if (line.find('/') != std::string_view::npos) rule.anchored = true;
    if (line.empty() || line.find("**") != std::string_view::npos) continue;
    if (rule.any_depth && !rule.anchored) rule.any_depth = false;  // "**/name" is "name"
    rule.pattern = std::string(line);
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool rule_matches(const IgnoreRule& rule, std::string_view path, bool folder) {
  if (rule.folders_only && !folder) return false;
  std::string_view inside = path;
  if (!rule.base.empty()) {
    if (!path.starts_with(rule.base) || path.size() <= rule.base.size() || path[rule.base.size()] != '/') return false;
    inside = path.substr(rule.base.size() + 1);
  }
  const char* pattern = rule.pattern.c_str();
  if (!rule.anchored) {
    const std::string name(inside.substr(inside.rfind('/') + 1));
    return ::fnmatch(pattern, name.c_str(), 0) == 0;
  }
  for (std::size_t from = 0;;) {
    const std::string tail(inside.substr(from));
    if (::fnmatch(pattern, tail.c_str(), FNM_PATHNAME) == 0) return true;
    if (!rule.any_depth) return false;
    const std::size_t slash = inside.find('/', from);
    if (slash == std::string_view::npos) return false;
    from = slash + 1;
  }
}

// The .gitignore rules in force while the walk is inside a work tree.
class IgnoreRules {
 public:
  // The rules of the work tree `root` lies in, from its top down to `root`;
  // none outside a work tree.
  IgnoreRules(const fs::path& root, bool wanted) {
    if (!wanted) return;
    const auto real = platform::files::real_path(root);
    if (!real) return;
    std::vector<fs::path> folders;
    for (fs::path at = *real;; at = at.parent_path()) {
      folders.push_back(at);
      std::error_code error;
      if (fs::exists(at / ".git", error)) break;
      if (at == at.parent_path()) return;  // no work tree
    }
    const fs::path top = folders.back();
    root_from_top_ = real->lexically_relative(top).generic_string();
    if (root_from_top_ == ".") root_from_top_.clear();
    active_ = true;
    for (auto it = folders.rbegin(); it != folders.rend() && active_; ++it) {
      std::string base = it->lexically_relative(top).generic_string();
      if (base == ".") base.clear();
      enter(*it, base);
    }
  }

  bool active() const { return active_; }

  // The path of an entry from the work tree's top, given its path from the root.
  std::string from_top(std::string_view relative) const {
    if (root_from_top_.empty()) return std::string(relative);
    return relative.empty() ? root_from_top_ : root_from_top_ + "/" + std::string(relative);
  }

  // Reads the rules of a folder the walk enters; false where the folder below
  // is left unignored.
  bool enter(const fs::path& folder, const std::string& base) {
    std::error_code error;
    if (fs::exists(folder / ".ignore", error) || fs::exists(folder / ".rgignore", error)) return disable();
    const fs::path file = folder / ".gitignore";
    if (!fs::is_regular_file(file, error)) return true;
    auto rules = read_ignore_file(file, base);
    if (!rules) return disable();
    rules_.insert(rules_.end(), std::make_move_iterator(rules->begin()), std::make_move_iterator(rules->end()));
    return true;
  }

  bool ignored(std::string_view from_top, bool folder) const {
    return std::any_of(rules_.begin(), rules_.end(),
                       [&](const IgnoreRule& rule) { return rule_matches(rule, from_top, folder); });
  }

 private:
  bool disable() {
    active_ = false;
    rules_.clear();
    return false;
  }

  bool active_ = false;
  std::string root_from_top_;
  std::vector<IgnoreRule> rules_;
};

struct Frame {
  fs::path path;
  fs::path real;         // the folder's real path, or empty where it has none
  std::string relative;  // from the root, "/" between names
  std::size_t depth = 0;
  bool ignoring = false;
};

bool hidden_name(std::string_view name) { return name.size() > 1 && name.starts_with('.') && name != ".."; }

}  // namespace

WalkEnd walk_folder(const fs::path& root, const WalkRules& rules,
                    const std::function<bool(const fs::path& file)>& visit) {
  return walk_folder(root, rules, [&](const WalkedFile& file) { return visit(file.path); });
}

WalkEnd walk_folder(const fs::path& root, const WalkRules& rules,
                    const std::function<bool(const WalkedFile& file)>& visit) {
  std::error_code error;
  const fs::file_status own = fs::symlink_status(root, error);
  if (own.type() == fs::file_type::not_found) return WalkEnd::Done;
  if (!fs::is_directory(root, error)) return visit(WalkedFile{root}) ? WalkEnd::Done : WalkEnd::Stopped;
  IgnoreRules ignore(root, rules.ignore_files);
  std::vector<fs::path> entered;
  if (auto real = platform::files::real_path(root)) entered.push_back(std::move(*real));
  std::vector<Frame> stack = {Frame{root, entered.empty() ? fs::path() : entered.front(), {}, 0, ignore.active()}};
  std::size_t entries = 0;
  bool too_deep = false;  // a folder past the depth is not entered; the rest is walked
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    if (frame.depth > rules.depth_limit) {
      too_deep = true;
      continue;
    }
    fs::directory_iterator walk(frame.path, fs::directory_options::skip_permission_denied, error);
    for (const fs::directory_iterator end; !error && walk != end; walk.increment(error)) {
      if (++entries > rules.entry_limit) return WalkEnd::TooLarge;
      const fs::directory_entry& entry = *walk;
      const std::string name = entry.path().filename().string();
      const std::string relative = frame.relative.empty() ? name : frame.relative + "/" + name;
      std::error_code kind_error;
      const bool link = entry.is_symlink(kind_error);
      const bool folder = entry.is_directory(kind_error);
      const bool chosen = rules.chosen && rules.chosen(relative, name);
      const bool hidden_out = !rules.hidden && hidden_name(name) && !chosen;
      const bool ignored_out = frame.ignoring && !chosen && ignore.ignored(ignore.from_top(relative), folder);
      if (folder) {
        if (hidden_out || ignored_out || (link && !rules.follow)) continue;
        if (rules.skipped_folder && rules.skipped_folder(name)) continue;
        auto real = platform::files::real_path(entry.path());
        if (!real || std::find(entered.begin(), entered.end(), *real) != entered.end()) continue;
        entered.push_back(*real);
        bool ignoring = frame.ignoring;
        if (ignoring) ignoring = ignore.enter(entry.path(), ignore.from_top(relative));
        stack.push_back(Frame{entry.path(), *real, relative, frame.depth + 1, ignoring && ignore.active()});
        if (rules.folders && (!rules.files || rules.files(relative, name)) &&
            !visit(WalkedFile{entry.path(), &*real})) {
          return WalkEnd::Stopped;
        }
        continue;
      }
      if (hidden_out || ignored_out || (link && !rules.file_links)) continue;
      if (rules.files && !rules.files(relative, name)) continue;
      const fs::path real = link || frame.real.empty() ? fs::path() : frame.real / entry.path().filename();
      if (!visit(WalkedFile{entry.path(), real.empty() ? nullptr : &real})) return WalkEnd::Stopped;
    }
  }
  return too_deep ? WalkEnd::TooLarge : WalkEnd::Done;
}

}  // namespace quorb_sdk::floors::detail
