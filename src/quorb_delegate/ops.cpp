// The records of typed operations, the plain-argument rules and the scope.
#include "quorb_delegate/ops.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/hex.h"
#include "platform/text.h"
#include "quorb_boundary/private_places.h"
#include "quorb_delegate/environment.h"
#include "user_home/user_home.h"

namespace quorb_delegate::ops {
namespace {

namespace fs = std::filesystem;

// A root or denied place as the comparisons read it: absolute, lexically normal,
// without a trailing "/" (but "/" itself).
fs::path normal_root(const fs::path& path) {
  std::error_code error;
  // A relative path is taken from the process's working folder. "/a/./b/../c/" becomes "/a/c/"
  // here and loses its last slash below.
  std::string text = (path.is_absolute() ? path : fs::absolute(path, error)).lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

// Whether `path` lies under `root`, whole component by whole component: both are
// normal absolute paths, so a root of /a/b holds /a/b and /a/b/c, not /a/bc.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Reads whole characters, not bytes: "À" is C3 80 in UTF-8, and its second byte alone would look
// like the control character U+0080.
bool holds_control(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = platform::text::decode(text);
    if (is_control(c)) return true;
    text.remove_prefix(length);
  }
  return false;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Follows links. False covers a missing path as well as one that may not be looked up, and `st`
// then tells nothing, so callers test the result before the mode.
bool status_of(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool is_folder_at(const fs::path& path) {
  struct stat st {};
  return status_of(path, st) && S_ISDIR(st.st_mode);
}

bool is_regular_at(const fs::path& path) {
  struct stat st {};
  return status_of(path, st) && S_ISREG(st.st_mode);
}

// A folder that cannot be resolved, for instance because it does not exist yet, keeps its given
// spelling; callers pass the result through normal_root.
fs::path canonical_or_given(const fs::path& path) {
  auto real = platform::files::real_path(path);
  return real ? std::move(*real) : path;
}

}  // namespace

// ---- the operation records ----

std::string_view to_string(ListFilter filter) { return filter == ListFilter::tests ? "tests" : "all"; }

std::string_view to_string(EffectClass effect) {
  switch (effect) {
    case EffectClass::observe: return "observe";
    case EffectClass::write: return "write";
    case EffectClass::install: return "install";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new class is not handled.
  return "observe";
}

// These texts are also pip's own option names: the install check puts "--" in front and passes
// them on, so changing one changes the command that runs.
std::string_view to_string(PipFlag flag) {
  switch (flag) {
    case PipFlag::no_build_isolation: return "no-build-isolation";
    case PipFlag::no_deps: return "no-deps";
    case PipFlag::upgrade: return "upgrade";
    case PipFlag::quiet: return "quiet";
  }
  return "quiet";
}

// The text for labels. git_argv builds the words that really run from the same kinds, so a change
// to a query belongs in both places.
std::string GitQuery::text() const {
  switch (kind) {
    case Kind::status: return "status";
    case Kind::branches: return "branch -a -vv";
    case Kind::log: return fmt::format("log --oneline --graph --all -n {}", count);
    case Kind::reflog: return fmt::format("reflog -n {}", count);
    case Kind::stashes: return "stash list";
  }
  return "status";
}

Json GitQuery::to_json() const {
  // Indexed by the value of `kind`, so the names must stand in the order in which Kind declares
  // its values.
  static constexpr std::string_view names[] = {"status", "branches", "log", "reflog", "stashes"};
  Json value = Json::object();
  value["query"] = names[static_cast<std::size_t>(kind)];
  // The count is written just for the two queries that use it, so a record does not show a number
  // without effect.
  if (kind == Kind::log || kind == Kind::reflog) value["count"] = count;
  return value;
}

Json ToolQuery::to_json() const {
  Json value = Json::object();
  value["query"] = kind == Kind::python ? "python" : "pip_list";
  if (kind == Kind::pip_list) value["max_lines"] = max_lines;
  return value;
}

Json Effects::to_json() const {
  Json value = Json::object();
  value["class"] = to_string(effect);
  value["network"] = network;
  if (!writes.empty()) value["writes"] = writes;
  return value;
}

Operation Operation::list(std::string path, std::uint64_t depth, std::uint64_t max_entries, ListFilter filter) {
  return Operation{op::List{std::move(path), depth, max_entries, filter}};
}

Operation Operation::read(std::string path, std::uint64_t max_lines, std::uint64_t max_bytes) {
  return Operation{op::Read{std::move(path), max_lines, max_bytes}};
}

Operation Operation::git(std::string repo, GitQuery query) { return Operation{op::Git{std::move(repo), query}}; }

Operation Operation::tool(ToolQuery query) { return Operation{op::Tool{query}}; }

Operation Operation::presence(std::string program) { return Operation{op::Presence{std::move(program)}}; }

std::string Operation::label() const {
  // One overload per operation form; std::visit does not compile when a form lacks one, so a new
  // operation cannot go without a label.
  struct Labeler {
    std::string operator()(const op::List& o) const {
      if (o.filter == ListFilter::tests) return fmt::format("list test files under {} (depth {})", o.path, o.depth);
      // Depth 1 is an ordinary listing and goes unmentioned; so does 0, which the check refuses
      // later, because a label may be made before the check.
      if (o.depth <= 1) return fmt::format("list {}", o.path);
      return fmt::format("list {} (depth {})", o.path, o.depth);
    }
    std::string operator()(const op::Read& o) const {
      return fmt::format("read {} (first {} lines)", o.path, o.max_lines);
    }
    std::string operator()(const op::Git& o) const {
      if (o.repo == ".") return fmt::format("git {}", o.query.text());
      return fmt::format("git -C {} {}", o.repo, o.query.text());
    }
    std::string operator()(const op::Tool& o) const {
      return o.query.kind == ToolQuery::Kind::python ? "python3 --version" : "pip list";
    }
    std::string operator()(const op::Presence& o) const { return fmt::format("presence of {}", o.program); }
    std::string operator()(const op::Clone& o) const {
      if (o.branch) return fmt::format("clone {} at {} into {}", o.url, *o.branch, o.dest);
      return fmt::format("clone {} into {}", o.url, o.dest);
    }
    std::string operator()(const op::Install& o) const {
      // Works on a copy of the packages, to which the editable path and the requirements file are
      // added in pip's short spelling. The flags are left out of the label.
      std::vector<std::string> parts = o.packages;
      if (o.editable) parts.push_back("-e " + *o.editable);
      if (o.requirements) parts.push_back("-r " + *o.requirements);
      return fmt::format("pip install {}", fmt::join(parts, " "));
    }
  };
  return std::visit(Labeler{}, form);
}

Effects Operation::effects() const {
  // The destination is recorded as it was asked for, not resolved; for the rest, a clone and an
  // install are the two forms that declare the network and a write.
  if (const auto* clone = get_if<op::Clone>()) return Effects{EffectClass::write, true, {clone->dest}};
  if (get_if<op::Install>() != nullptr) return Effects{EffectClass::install, true, {"python-environment"}};
  return Effects{};
}

Json Operation::to_json() const {
  // Indexed by the position of the form in the variant, so this list must follow the order of the
  // variant's alternatives; inserting one in the middle shifts the names after it.
  static constexpr std::string_view names[] = {"list", "read", "git", "tool", "presence", "clone", "install"};
  Json value = Json::object();
  value["op"] = names[form.index()];
  struct Writer {
    Json& value;
    void operator()(const op::List& o) const {
      value["path"] = o.path;
      value["depth"] = o.depth;
      value["max_entries"] = o.max_entries;
      value["filter"] = to_string(o.filter);
    }
    void operator()(const op::Read& o) const {
      value["path"] = o.path;
      value["max_lines"] = o.max_lines;
      value["max_bytes"] = o.max_bytes;
    }
    void operator()(const op::Git& o) const {
      value["repo"] = o.repo;
      value["query"] = o.query.to_json();
    }
    void operator()(const op::Tool& o) const { value["query"] = o.query.to_json(); }
    void operator()(const op::Presence& o) const { value["program"] = o.program; }
    void operator()(const op::Clone& o) const {
      value["url"] = o.url;
      // Optional parts are left out when unset, not written as null, so a missing "branch" means
      // that none was asked for.
      if (o.branch) value["branch"] = *o.branch;
      if (o.depth) value["depth"] = *o.depth;
      value["dest"] = o.dest;
    }
    void operator()(const op::Install& o) const {
      if (!o.packages.empty()) value["packages"] = o.packages;
      if (o.editable) value["editable"] = *o.editable;
      if (o.requirements) value["requirements"] = *o.requirements;
      if (!o.flags.empty()) {
        Json flags = Json::array();
        for (const PipFlag flag : o.flags) flags.push_back(to_string(flag));
        value["flags"] = std::move(flags);
      }
    }
  };
  std::visit(Writer{value}, form);
  return value;
}

Refusal Refusal::make(std::string_view argument, std::string_view reason) {
  // Keeps the first 200 characters, so an overlong argument that is refused does not fill the
  // record or the message.
  return Refusal{std::string(platform::text::first_chars(argument, 200)), std::string(reason)};
}

std::string Refusal::text() const { return fmt::format("{}: {}", argument, reason); }

Json Refusal::to_json() const {
  Json value = Json::object();
  value["argument"] = argument;
  value["reason"] = reason;
  return value;
}

// Label and effects are derived from the operation here, so the three agree. The results of a run,
// such as argv, exit and output, keep their defaults until they are set.
Capture Capture::of(std::string id, const Operation& operation) {
  Capture capture;
  capture.id = std::move(id);
  capture.label = operation.label();
  capture.operation = operation;
  capture.effects = operation.effects();
  return capture;
}

Json Capture::record() const {
  Json value = Json::object();
  value["id"] = id;
  value["label"] = label;
  value["operation"] = operation.to_json();
  value["effects"] = effects.to_json();
  // argv, exit and refused are written as null when unset, so the record has the same keys whether
  // the operation ran or was refused.
  value["argv"] = argv ? Json(*argv) : Json();
  value["exit"] = exit ? Json(*exit) : Json();
  value["bytes"] = bytes;
  // Counted from the output held here, while "bytes" is a number stored on its own. The output
  // text itself does not go into the record.
  value["chars"] = platform::text::char_count(output);
  value["truncated"] = truncated;
  value["sha256"] = sha256;
  value["milliseconds"] = milliseconds;
  value["refused"] = refused ? refused->to_json() : Json();
  return value;
}

std::string hex(std::string_view bytes) { return platform::hex::encode_lower(bytes); }

// ---- arguments ----

std::expected<void, Refusal> plain(std::string_view argument) {
  // The first rule broken gives the reason. The limit counts bytes: 1,024 pass and 1,025 do not. A
  // leading "-" is refused because programs would read the argument as an option, which matters
  // where no "--" stands before it, as with pip's packages.
  if (argument.empty()) return std::unexpected(Refusal::make(argument, "empty"));
  if (argument.size() > 1024) return std::unexpected(Refusal::make(argument, "longer than 1,024 bytes"));
  if (argument.starts_with('-')) return std::unexpected(Refusal::make(argument, "reads as an option"));
  if (holds_control(argument)) return std::unexpected(Refusal::make(argument, "holds a control character"));
  return {};
}

std::expected<void, Refusal> reference(std::string_view text) {
  // Runs first because "-" is an allowed character below; without it a name such as "--force"
  // would pass.
  if (auto ok = plain(text); !ok) return ok;
  const bool allowed = std::all_of(
      text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '/'; });
  // ".." is refused although "." is allowed: "release/1.2" passes, while "v1..v2", which git reads
  // as a range, does not.
  if (!allowed || text.find("..") != std::string_view::npos) {
    return std::unexpected(Refusal::make(text, "not a plain branch or tag name"));
  }
  return {};
}

std::vector<std::string> named_paths(std::string_view text, std::size_t max) {
  std::vector<std::string> found;
  // The limit below is tested after a path is added, so a limit of 0 has to be handled here.
  if (max == 0) return found;
  for (std::string_view token : platform::text::split_words(text, "`'\"(),")) {
    // Removes the punctuation of a sentence before the tests: "see /app/a.py." gives "/app/a.py",
    // and naming it again with a colon after it is seen as a duplicate.
    while (!token.empty() && (token.back() == '.' || token.back() == ':' || token.back() == ';')) {
      token.remove_suffix(1);
    }
    // Keeps absolute paths and drops a lone "/".
    if (token.size() < 2 || token.front() != '/') continue;
    if (std::find(found.begin(), found.end(), token) != found.end()) continue;
    found.emplace_back(token);
    if (found.size() >= max) break;
  }
  return found;
}

// ---- the scope ----

Scope Scope::make(const fs::path& workspace) { return make(workspace, user_home::home_dir()); }

Scope Scope::make(const fs::path& workspace, const std::optional<fs::path>& home) {
  Scope scope;
  // The root is stored resolved because arguments are compared resolved: with a workspace /w that
  // links to /data/w, a file in it resolves to /data/w/a and would not lie under /w.
  scope.root_ = normal_root(canonical_or_given(workspace));
  scope.read_roots_ = {scope.root_};
  scope.write_roots_ = {scope.root_};
  scope.denied_ = {"/proc", "/sys", "/dev"};
  if (home) {
    // The eight places first, then every other private place of a home folder that
    // holds keys or logins (the run's sandbox hides the same list), treated alike.
    std::vector<std::string_view> places = {".ssh",    ".gnupg",      ".aws",       ".codex",
                                            ".claude", ".velquarine", ".config/gh", ".netrc"};
    for (const quorb_boundary::privacy::Place& place : quorb_boundary::privacy::places()) {
      const bool keys = place.secret != quorb_boundary::privacy::Secret::none ||
                        place.owner != quorb_boundary::privacy::Agent::none;
      // Adds a listed place that has a secret or an owning agent and is not yet named, so the list
      // holds no place twice.
      if (keys && std::find(places.begin(), places.end(), place.path) == places.end()) places.push_back(place.path);
    }
    for (const std::string_view place : places) {
      const fs::path joined = normal_root(*home / place);
      if (auto real = platform::files::real_path(joined)) {
        // For a place that exists the resolved form is enough, since an argument that reaches it
        // through a link resolves to the same path.
        scope.denied_.push_back(normal_root(*real));
        continue;
      }
      scope.denied_.push_back(joined);
      // A place that does not exist yet, under a home reached through a link: its
      // resolved form is denied too, since arguments are compared resolved.
      if (auto resolved = resolve("/", joined.native()); resolved && *resolved != joined) {
        scope.denied_.push_back(std::move(*resolved));
      }
    }
  }
  return scope;
}

void Scope::allow_read(const fs::path& path) {
  // Widens reading alone; write_roots_ stays as it is. inside tests the denied places before the
  // roots, so a folder allowed here does not open a denied place within it.
  fs::path root = normal_root(canonical_or_given(path));
  if (std::find(read_roots_.begin(), read_roots_.end(), root) == read_roots_.end()) {
    read_roots_.push_back(std::move(root));
  }
}

// Turns an argument into the absolute path that the scope compares and the plans use. It fails for
// an argument plain refuses or one that climbs above "/"; a path that does not exist is no
// failure, since a clone's destination must be nameable.
std::expected<fs::path, Refusal> Scope::resolve(const fs::path& root, std::string_view argument) {
  if (auto ok = plain(argument); !ok) return std::unexpected(ok.error());
  std::string joined;
  if (!argument.starts_with('/')) {
    joined = root.is_absolute() ? root.native() : normal_root(root).native();  // a root that never resolved
    joined.push_back('/');
  }
  joined.append(argument);

  // Lexically normal, below "/".
  std::vector<std::string_view> parts;
  // Folds "." and ".." by text, before links are followed. With root /w, "a/../b" gives /w/b, even
  // when `a` is a link. The plan has to use the returned path, because the argument itself could
  // lead elsewhere.
  for (std::size_t start = 0; start <= joined.size();) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string_view part = std::string_view(joined).substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With root /w, "../../x" takes away "w" and then has nothing left to remove. It is refused,
      // where the file system would just stay at "/".
      if (parts.empty()) return std::unexpected(Refusal::make(argument, "climbs above the root"));
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // The first `count` parts as an absolute path, and "/" for none, so the search below ends at a
  // path that can be tested.
  auto prefix = [&](std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
      path.push_back('/');
      path.append(parts[i]);
    }
    return path.empty() ? std::string("/") : path;
  };
  // The deepest part that exists (links followed), with its links resolved; the
  // rest stays literal.
  std::size_t existing = parts.size();
  std::string resolved;
  // Tries the whole path, then drops one part at a time. For /w/link/new/file, where link leads to
  // /data/d and `new` does not exist, the first two tries fail, the third gives /data/d, and the
  // literal rest makes /data/d/new/file.
  for (;; --existing) {
    const std::string head = prefix(existing);
    if (auto real = platform::files::real_path(head)) {
      resolved = std::move(*real).native();
      break;
    }
    struct stat st {};
    // The test for 0 comes first and ends the loop at "/", so `existing` cannot wrap below zero.
    if (existing == 0 || ::stat(head.c_str(), &st) == 0) {  // there, but cannot be opened: as written
      resolved = head;
      break;
    }
  }
  for (std::size_t i = existing; i < parts.size(); ++i) {
    // `resolved` ends in a slash when it is "/" itself; the test avoids "//name".
    if (resolved.back() != '/') resolved.push_back('/');
    resolved.append(parts[i]);
  }
  return fs::path(std::move(resolved));
}

std::expected<void, Refusal> Scope::inside(const std::vector<fs::path>& denied, std::string_view argument,
                                           const fs::path& resolved, const std::vector<fs::path>& roots,
                                           std::string_view scope_name) {
  // Denied places are tested before the roots, so they win: with a home folder as workspace, its
  // .ssh is refused although it lies under the root.
  for (const fs::path& place : denied) {
    if (platform::files::lies_under(resolved, place))
      return std::unexpected(Refusal::make(argument, "a denied location"));
  }
  for (const fs::path& root : roots) {
    if (platform::files::lies_under(resolved, root)) return {};
  }
  // Names the allowed roots in the reason, so whoever asked can choose another path.
  return std::unexpected(Refusal::make(
      argument, fmt::format("outside the {} scope ({})", scope_name, fmt::join(Scope::roots(roots), ", "))));
}

std::vector<std::string> Scope::roots(const std::vector<fs::path>& list) {
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const fs::path& root : list) texts.push_back(platform::text::path_text(root));
  return texts;
}

std::expected<fs::path, Refusal> Scope::readable(std::string_view argument) const {
  // Relative arguments start at the workspace, also when further read roots were allowed; a file
  // in one of those has to be named by its absolute path.
  auto resolved = resolve(root_, argument);
  if (!resolved) return resolved;
  if (auto ok = inside(denied_, argument, *resolved, read_roots_, "read"); !ok) return std::unexpected(ok.error());
  return resolved;
}

std::expected<fs::path, Refusal> Scope::writable(std::string_view argument) const {
  auto resolved = resolve(root_, argument);
  if (!resolved) return resolved;
  // The same steps as readable but against the write roots, so a folder opened by allow_read is
  // still refused here.
  if (auto ok = inside(denied_, argument, *resolved, write_roots_, "write"); !ok) return std::unexpected(ok.error());
  return resolved;
}

// ---- checks ----

namespace {

// Where the questions of this computer's tools start: no folder the workspace holds.
const std::filesystem::path ops_neutral_folder = "/";

using Checked = std::expected<Plan, Refusal>;

Refusal number_refusal(std::uint64_t value, std::string_view reason) {
  return Refusal::make(std::to_string(value), reason);
}

std::vector<std::string> git_argv(const fs::path& repo, const GitQuery& query) {
  std::vector<std::string> argv = {"git"};
  // Git takes these options and -C before the subcommand. The git check below counts on this
  // order, the program, the options, -C and the folder, when it cuts the front off again.
  for (const std::string_view option : read_only_git) argv.emplace_back(option);
  argv.emplace_back("-C");
  argv.push_back(platform::text::path_text(repo));
  switch (query.kind) {
    case GitQuery::Kind::status: argv.emplace_back("status"); break;
    case GitQuery::Kind::branches: argv.insert(argv.end(), {"branch", "-a", "-vv"}); break;
    case GitQuery::Kind::log:
      argv.insert(argv.end(), {"log", "--oneline", "--graph", "--all", "-n", std::to_string(query.count)});
      break;
    case GitQuery::Kind::reflog: argv.insert(argv.end(), {"reflog", "-n", std::to_string(query.count)}); break;
    case GitQuery::Kind::stashes: argv.insert(argv.end(), {"stash", "list"}); break;
  }
  return argv;
}

// Turns each operation into a plan or a refusal. It starts no program; for paths it looks at the
// file system as it is now, so a plan describes the moment of the check.
struct Checker {
  const Scope& scope;

  Checked operator()(const op::List& o) const {
    auto dir = scope.readable(o.path);
    if (!dir) return std::unexpected(dir.error());
    if (!is_folder_at(*dir)) return std::unexpected(Refusal::make(o.path, "not a directory"));
    // A depth out of range is refused, while the number of entries is quietly brought into range:
    // 0 becomes 1, and too many becomes the maximum. The 8 in the reason is typed by hand and has
    // to follow max_list_depth.
    if (o.depth < 1 || o.depth > max_list_depth)
      return std::unexpected(number_refusal(o.depth, "depth must be 1 to 8"));
    return plan::List{*dir, o.path, o.depth, std::clamp<std::uint64_t>(o.max_entries, 1, max_list_entries), o.filter};
  }

  Checked operator()(const op::Read& o) const {
    auto file = scope.readable(o.path);
    if (!file) return std::unexpected(file.error());
    if (!is_regular_at(*file)) return std::unexpected(Refusal::make(o.path, "not a regular file"));
    // The number of lines has just a lower bound; the clamp on the bytes is what limits the size
    // of a read.
    return plan::Read{*file, std::max<std::uint64_t>(o.max_lines, 1),
                      std::clamp<std::uint64_t>(o.max_bytes, 1, max_read_bytes)};
  }

  Checked operator()(const op::Git& o) const {
    auto repo = scope.readable(o.repo);
    if (!repo) return std::unexpected(repo.error());
    if (!is_folder_at(*repo)) return std::unexpected(Refusal::make(o.repo, "not a directory"));
    // The other queries ignore their count, so an odd number there is no reason to refuse them.
    const bool counted = o.query.kind == GitQuery::Kind::log || o.query.kind == GitQuery::Kind::reflog;
    if (counted && (o.query.count < 1 || o.query.count > max_git_count)) {
      return std::unexpected(number_refusal(o.query.count, fmt::format("count must be 1 to {}", max_git_count)));
    }
    std::vector<std::string> argv = git_argv(*repo, o.query);
    // The 3 stands for "git", "-C" and the folder. With two read-only options argv has five words
    // before the subcommand, so `words` starts at index 5; the options are then put back in front,
    // which leaves a command without its folder.
    std::vector<std::string> words(argv.begin() + static_cast<std::ptrdiff_t>(std::size(read_only_git)) + 3,
                                   argv.end());
    words.insert(words.begin(), std::begin(read_only_git), std::end(read_only_git));
    return plan::Program{std::nullopt, std::move(argv), scope.root(), observe_bound, *repo, std::move(words)};
  }

  // The questions of this computer's tools run from the file system's root, not the
  // workspace: Python puts its working folder first on its module path (a `pip.py`
  // there would run in place of pip), and rustup, Maven, npm and the like read their
  // settings from the folder they start in (a `rust-toolchain.toml` there names a
  // program of the workspace's own).
  Checked operator()(const op::Tool& o) const {
    if (o.query.kind == ToolQuery::Kind::python) {
      return plan::Program{std::nullopt, {"python3", "--version"}, ops_neutral_folder, observe_bound, std::nullopt, {}};
    }
    return plan::Program{o.query.max_lines,  {"python3", "-m", "pip", "list", "--disable-pip-version-check"},
                         ops_neutral_folder, observe_bound,
                         std::nullopt,       {}};
  }

  Checked operator()(const op::Presence& o) const {
    // The name is looked up among the known programs rather than checked by its characters, so
    // another name, or a path to a program, gets no further unless that list holds it.
    if (!environment::known(o.program)) {
      return std::unexpected(Refusal::make(o.program, "not a program the presence probe asks about"));
    }
    return plan::Presence{o.program, environment::version_args(o.program), ops_neutral_folder, presence_bound};
  }

  Checked operator()(const op::Clone& o) const {
    if (auto ok = plain(o.url); !ok) return std::unexpected(ok.error());
    constexpr std::string_view scheme = "https://";
    if (!o.url.starts_with(scheme)) return std::unexpected(Refusal::make(o.url, "only https:// URLs are cloned"));
    const std::string_view rest = std::string_view(o.url).substr(scheme.size());
    // Without a "/" find gives npos and the whole rest is the host. Looking at the host alone lets
    // "user@host" be refused with a reason that speaks of credentials.
    const std::string_view host = rest.substr(0, rest.find('/'));
    if (host.empty() || host.find('@') != std::string_view::npos) {
      return std::unexpected(Refusal::make(o.url, "needs a host and no credentials"));
    }
    constexpr std::string_view url_marks = "-._~:/%+";
    // "?", "#" and "@" are not among the marks, so a URL with a query, a fragment or an "@" in its
    // path is refused too.
    if (!std::all_of(o.url.begin(), o.url.end(),
                     [&](char c) { return ascii_alnum(c) || url_marks.find(c) != std::string_view::npos; })) {
      return std::unexpected(Refusal::make(o.url, "holds a character a URL here may not"));
    }
    auto dest = scope.writable(o.dest);
    if (!dest) return std::unexpected(dest.error());
    struct stat st {};
    // Stricter than git, which clones into an existing empty folder: whatever is found at the
    // destination refuses the clone.
    if (::stat(dest->c_str(), &st) == 0) return std::unexpected(Refusal::make(o.dest, "already exists"));
    if (o.depth && (*o.depth < 1 || *o.depth > max_clone_depth)) {
      return std::unexpected(number_refusal(*o.depth, "depth must be 1 to 1000"));
    }
    if (o.branch) {
      if (auto ok = reference(*o.branch); !ok) return std::unexpected(ok.error());
    }
    std::vector<std::string> argv = {"git", "clone"};
    if (o.depth) argv.insert(argv.end(), {"--depth", std::to_string(*o.depth)});
    if (o.branch) argv.insert(argv.end(), {"--branch", *o.branch});
    // "--" ends git's options, so the URL and the folder are read as positional words. The
    // destination is the resolved path that passed the scope, not the text that was given.
    argv.insert(argv.end(), {"--", o.url, platform::text::path_text(*dest)});
    return plan::Program{std::nullopt, std::move(argv), scope.root(), setup_bound, std::nullopt, {}};
  }

  Checked operator()(const op::Install& o) const {
    // Flags alone do not count: an install with just --upgrade names nothing and is refused.
    if (o.packages.empty() && !o.editable && !o.requirements) {
      return std::unexpected(Refusal::make("pip install", "names nothing to install"));
    }
    std::vector<std::string> argv = {"python3", "-m", "pip", "install", "--disable-pip-version-check"};
    for (const PipFlag flag : o.flags) argv.push_back(fmt::format("--{}", to_string(flag)));
    if (o.editable) {
      // Both paths are checked for reading and go to pip resolved; being absolute, they cannot
      // start with "-".
      auto path = scope.readable(*o.editable);
      if (!path) return std::unexpected(path.error());
      argv.insert(argv.end(), {"--editable", platform::text::path_text(*path)});
    }
    if (o.requirements) {
      auto path = scope.readable(*o.requirements);
      if (!path) return std::unexpected(path.error());
      argv.insert(argv.end(), {"--requirement", platform::text::path_text(*path)});
    }
    constexpr std::string_view package_marks = "-._[],=<>!~+";
    for (const std::string& package : o.packages) {
      if (auto ok = plain(package); !ok) return std::unexpected(ok.error());
      // plain has refused an empty package, so front() is valid here. Starting with a letter or
      // digit rules out "." and "./x", and "/" is not among the marks: "tool[extra]>=1.2" passes,
      // "dir/tool" does not.
      const bool allowed = ascii_alnum(package.front()) && std::all_of(package.begin(), package.end(), [&](char c) {
                             return ascii_alnum(c) || package_marks.find(c) != std::string_view::npos;
                           });
      if (!allowed) return std::unexpected(Refusal::make(package, "not a plain package requirement"));
      argv.push_back(package);
    }
    return plan::Program{std::nullopt, std::move(argv), scope.root(), setup_bound, std::nullopt, {}};
  }
};

}  // namespace

std::expected<Plan, Refusal> Scope::check(const Operation& op) const { return std::visit(Checker{*this}, op.form); }

// ---- setup lines ----

namespace {

// Includes quotes, globs and ">", since a line is split at white space without a shell. So `pip
// install tool>=1.2` is refused as a line, although the install check accepts that package when
// the operation is built directly.
constexpr std::string_view shell_marks = "|&;<>$`\\\"'(){}*?";

bool uses_shell_syntax(std::string_view line) {
  if (line.find_first_of(shell_marks) != std::string_view::npos) return true;
  // A tab is a control character, so a line with a tab between its words is refused as well.
  return holds_control(line);
}

std::optional<std::uint32_t> clone_depth(std::string_view text) {
  const auto value = platform::text::unsigned_decimal(text);
  // Refuses what does not fit 32 bits before the cast: 4294967297 would otherwise become a depth
  // of 1. A depth of 0 passes here and is refused by the check.
  if (!value || *value > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::string passed_through(std::string_view word) {
  return fmt::format("passes {}, which the host does not pass through", word);
}

// The folder a clone of `url` makes when it names none.
std::string derived_name(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Trailing slashes are gone by now, so "team/tool.git/" has become "team/tool.git"; this leaves
  // "tool.git", and the next step leaves "tool". Without a slash the whole text is used.
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  while (url.ends_with(".git")) url.remove_suffix(4);
  return std::string(url);
}

}  // namespace

// Gives the operation or, as a text, the reason why there is none. `words` starts after "git
// clone". The URL, branch and destination are taken as written here; Scope::check judges them.
std::variant<Operation, std::string> parse_clone(const std::vector<std::string>& words, const fs::path& workspace) {
  op::Clone clone;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--branch" || word == "-b") {
      if (i + 1 >= words.size()) return std::string("--branch needs a value");
      // Takes the next word whatever it is: "-b --depth" makes "--depth" the branch, which the
      // check then refuses as an option.
      clone.branch = words[++i];
    } else if (word.starts_with("--branch=")) {
      clone.branch = word.substr(9);
    } else if (word == "--depth" || word.starts_with("--depth=")) {
      std::string_view value;
      if (word == "--depth") {
        if (i + 1 >= words.size()) return std::string("--depth needs a value");
        value = words[++i];
      } else {
        value = std::string_view(word).substr(8);
      }
      const auto depth = clone_depth(value);
      if (!depth) return std::string("--depth is not a number");
      clone.depth = *depth;
    } else if (word == "--single-branch") {
      continue;
    } else if (word.starts_with('-')) {
      // An unknown option refuses the whole line; leaving it out would run something other than
      // what the line says.
      return passed_through(word);
    } else {
      positional.push_back(word);
    }
  }
  if (positional.empty() || positional.size() > 2) return std::string("needs a URL and at most one destination");
  clone.url = positional[0];
  if (positional.size() == 2) {
    clone.dest = positional[1];
  } else {
    const std::string name = derived_name(clone.url);
    // A URL whose last part is just ".git" leaves no name, and joining an empty name would make
    // the workspace itself the destination.
    if (name.empty()) return std::string("names no destination");
    // Written out in full, while a destination named in the line stays as written and is resolved
    // against the scope's root by the check.
    clone.dest = platform::text::path_text(workspace / name);
  }
  return Operation{std::move(clone)};
}

// `words` starts after "install". An option's value must be a word of its own: "--editable=x" and
// "-rfile" match neither spelling and are refused as options that are not passed on.
std::variant<Operation, std::string> parse_pip(const std::vector<std::string>& words) {
  op::Install install;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "-e" || word == "--editable") {
      if (i + 1 >= words.size()) return std::string("-e needs a path");
      install.editable = words[++i];
    } else if (word == "-r" || word == "--requirement") {
      if (i + 1 >= words.size()) return std::string("-r needs a path");
      install.requirements = words[++i];
    } else if (word == "--no-build-isolation") {
      install.flags.push_back(PipFlag::no_build_isolation);
    } else if (word == "--no-deps") {
      install.flags.push_back(PipFlag::no_deps);
    } else if (word == "--upgrade" || word == "-U") {
      install.flags.push_back(PipFlag::upgrade);
    } else if (word == "--quiet" || word == "-q") {
      install.flags.push_back(PipFlag::quiet);
    } else if (word.starts_with('-')) {
      return passed_through(word);
    } else {
      install.packages.push_back(word);
    }
  }
  if (install.packages.empty() && !install.editable && !install.requirements) {
    return std::string("names nothing to install");
  }
  return Operation{std::move(install)};
}

SetupLine parse_setup(std::string_view line, const fs::path& workspace) {
  SetupLine parsed{std::string(line), std::string()};
  // Has to come first: the split below knows white space alone, so a quoted argument with a space
  // would fall apart into two words.
  if (uses_shell_syntax(line)) {
    parsed.result = std::string("uses shell syntax");
    return parsed;
  }
  std::vector<std::string> words;
  for (const std::string_view word : platform::text::split_words(line)) words.emplace_back(word);
  // The words from `from` on. Callers test the number of words before using it, so `from` is at
  // most words.size() and an empty list is possible; the parsers answer that with a reason.
  auto rest = [&](std::size_t from) {
    return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
  };
  // Each size test stands before the words it guards, so a short or empty line reaches the last
  // branch without reading past the end.
  if (words.size() >= 2 && words[0] == "git" && words[1] == "clone") {
    parsed.result = parse_clone(rest(2), workspace);
  } else if (words.size() >= 2 && words[1] == "install" && (words[0] == "pip" || words[0] == "pip3")) {
    // Which pip the line names is not kept: `pip`, `pip3` and `python -m pip` give the same
    // operation, and its plan runs `python3 -m pip`.
    parsed.result = parse_pip(rest(2));
  } else if (words.size() >= 4 && words[1] == "-m" && words[2] == "pip" && words[3] == "install" &&
             (words[0] == "python" || words[0] == "python3")) {
    parsed.result = parse_pip(rest(4));
  } else {
    parsed.result = std::string("is not a git clone or a pip install");
  }
  return parsed;
}

}  // namespace quorb_delegate::ops
