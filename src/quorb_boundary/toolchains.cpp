/*
 * Gathers which places a confined command may read so that this computer's toolchains work, the
 * search path it gets and a few variables naming tool roots. The facts of the machine are
 * collected first in a `Host`; `derive` then feeds them to a `Builder`, which takes single places
 * through `read` and search path folders through `search`. Both resolve links and refuse
 * unsuitable paths, and `finish` reduces the collected reads at the end. The order of the calls
 * matters, since the search path and the reads keep the order in which they were added. `carried`
 * writes tool variables under a prefix, and `variable` looks for that prefixed name before the
 * plain one.
 */
#include "quorb_boundary/toolchains.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/privacy.h"
#include "quorb_boundary/toolchain_homes.h"
#include "supervise/job.h"
#include "user_home/user_home.h"

namespace quorb_boundary::toolchains {

namespace fs = std::filesystem;

namespace {

// Counts the entries examined, links or not, so a link that the listing yields after this many
// entries adds no read.
constexpr std::size_t link_scan_limit = 512;

// Canonicalising needs the whole path to exist, so a missing or unreachable place comes back as
// none and callers skip it.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

bool folder_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The root of a tool, by the variable that names it, and the name of its reads: the
// variable's value when it is absolute, else its place under the home folder, as the
// table of toolchain homes has them (`toolchain_homes::homes`); none without either.
struct ToolRoot {
  std::optional<fs::path> path;
  // A view into the constant table's text, or empty for a variable without a row, so it stays
  // valid however long the root is kept.
  std::string_view source;
};

ToolRoot tool_root(const Host& host, std::string_view variable) {
  const toolchain_homes::Home* row = toolchain_homes::named(variable);
  // The name comes from the row even when the path comes from the variable. With the home /home/a
  // and CARGO_HOME unset, the result is /home/a/.cargo named "cargo". GOROOT has no place in the
  // table, so without an absolute value it has a name but no path.
  ToolRoot out{std::nullopt, row ? row->tool : std::string_view()};
  if (host.variable) {
    if (auto value = host.variable(variable); value && fs::path(*value).is_absolute()) {
      out.path = fs::path(*value);
      return out;
    }
  }
  if (row && !row->place.empty() && host.home) out.path = *host.home / row->place;
  return out;
}

// Splits at the dots: "20.11.1" gives 20, 11, 1. One part that is no number fails the whole text,
// and the empty list returned then means nothing by itself, so callers must look at `ok`.
std::vector<std::uint64_t> version_numbers(std::string_view text, bool& ok) {
  std::vector<std::uint64_t> numbers;
  ok = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const auto number =
        platform::text::ascii_digits(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!number) {
      ok = false;
      return {};
    }
    numbers.push_back(*number);
    if (dot == std::string_view::npos) return numbers;
    start = dot + 1;
  }
}

// The Node version folder under the nvm root: the highest version, or the highest
// that the default alias names.
std::optional<fs::path> node_version(const fs::path& nvm_root) {
  // Versions are kept as numbers because they are compared as numbers: 9.11.0 sorts before 18.0.0,
  // while as text it would come after.
  std::vector<std::pair<std::vector<std::uint64_t>, fs::path>> versions;
  std::error_code error;
  for (fs::directory_iterator it(nvm_root / "versions" / "node", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!platform::text::is_utf8(name) || !name.starts_with('v')) continue;
    bool ok = false;
    auto numbers = version_numbers(std::string_view(name).substr(1), ok);
    if (ok) versions.emplace_back(std::move(numbers), it->path());
  }
  if (versions.empty()) return std::nullopt;
  std::sort(versions.begin(), versions.end());
  if (auto alias = platform::files::read_file(nvm_root / "alias" / "default", 4096, platform::files::Links::follow)) {
    std::string_view text = platform::text::trim_white_space(*alias);
    while (text.starts_with('v')) text.remove_prefix(1);
    bool ok = false;
    const auto wanted = version_numbers(text, ok);
    if (ok) {
      // Walks from the highest version down and compares only as many numbers as the alias has.
      // With 18.19.0, 20.9.0 and 20.11.1 installed, the alias "20" picks 20.11.1. An alias that is
      // a word, or that matches no installed version, falls through to the highest of all.
      for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
        if (it->first.size() >= wanted.size() && std::equal(wanted.begin(), wanted.end(), it->first.begin())) {
          return it->second;
        }
      }
    }
  }
  return versions.back().second;
}

// The nearest folder with the extension "app", the folder itself included.
std::optional<fs::path> enclosing_app(const fs::path& folder) {
  // The loop must end at the root, whose parent is itself.
  // /Applications/Xcode.app/Contents/Developer gives /Applications/Xcode.app.
  for (fs::path at = folder; at.has_relative_path(); at = at.parent_path()) {
    if (at.extension() == ".app") return at;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> variable(std::string_view name) {
  const std::string prefixed = std::string(variable_prefix) + std::string(name);
  if (const char* value = std::getenv(prefixed.c_str())) {
    // A prefixed variable that is set but empty ends the search here: it hides the plain variable
    // instead of falling back to it.
    if (*value == '\0') return std::nullopt;
    return std::string(value);
  }
  const std::string plain(name);
  const char* value = std::getenv(plain.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> account_home() { return user_home::account_home(); }

// The lookup's value wins and is returned as it is, without starting a program. Otherwise
// `xcode_select` is run with -p, and this call blocks until it ends or reaches its limit.
std::optional<fs::path> developer_dir(const Lookup& lookup, const fs::path& xcode_select) {
  if (lookup) {
    if (auto value = lookup("DEVELOPER_DIR")) return fs::path(*value);
  }
  std::error_code error;
  if (!fs::is_regular_file(xcode_select, error)) return std::nullopt;
  supervise::job::Job job(platform::process::Command(xcode_select.string()).arg("-p"));
  job.limits = supervise::Limits::within(std::chrono::seconds(15));
  const supervise::Ended ended = job.run();
  // The output is used only when it is complete and exact: cut-off text, or text holding the
  // Unicode replacement character, could name a different folder.
  if (!ended.ending.success() || ended.out.truncated || ended.out.text.find("\xEF\xBF\xBD") != std::string::npos) {
    return std::nullopt;
  }
  const std::string_view trimmed = platform::text::trim_white_space(ended.out.text);
  if (trimmed.empty() || !trimmed.starts_with('/')) return std::nullopt;
  return fs::path(std::string(trimmed));
}

Host Host::this_computer() {
  Host host;
  host.path = toolchains::variable("PATH").value_or(std::string());
  host.home = user_home::home_dir();
  // An empty home counts as none, since joining a place to it would give a relative path such as
  // ".cargo".
  if (host.home && host.home->empty()) host.home.reset();
  host.account_home = toolchains::account_home();
  host.developer_dir = toolchains::developer_dir();
  host.variable = [](std::string_view name) { return toolchains::variable(name); };
  host.privacy_home = privacy::home();
  return host;
}

// Homes are stored canonical because `read` and `search` compare them with canonical paths. A home
// that does not exist is left out, and the same folder given twice does no harm.
Builder::Builder(const std::optional<fs::path>& home, const std::optional<fs::path>& account_home,
                 std::optional<fs::path> privacy_home)
    : privacy_home_(std::move(privacy_home)) {
  for (const auto* folder : {&home, &account_home}) {
    if (!*folder) continue;
    if (auto canonical = canonical_or_none(**folder)) homes.push_back(std::move(*canonical));
  }
}

void Builder::read(const fs::path& path, std::string_view source) {
  if (!path.is_absolute()) return;
  auto canonical = canonical_or_none(path);
  // The file system's root is refused, as reading it would open everything.
  if (!canonical || !canonical->has_relative_path()) return;
  for (const fs::path& home : homes) {
    // A path that holds a home is dropped whole, not narrowed: BUN_INSTALL=/home with the home
    // /home/a adds no read, because it would open the home itself.
    if (boundary::within(home, *canonical)) return;
  }
  reads.push_back({std::move(*canonical), source});
}

// A program folder often holds links to programs kept elsewhere, which need their target's folder
// readable too. A link bin/tool to /srv/tool/1.2/tool asks for /srv/tool/1.2, subject to the
// refusals of `read`. Only the folder's direct entries are examined, and broken links are passed
// over.
void Builder::follow_links(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  std::size_t examined = 0;
  for (fs::directory_iterator end; !error && it != end && examined < link_scan_limit; it.increment(error)) {
    ++examined;
    std::error_code status_error;
    if (!it->is_symlink(status_error) || status_error) continue;
    if (auto target = canonical_or_none(it->path())) read(target->parent_path(), "path");
  }
}

void Builder::search(const fs::path& entry) {
  if (!entry.is_absolute()) return;
  // The first appearance keeps its place, so a folder offered again later does not change which
  // program is found first. The comparison is by spelling: a link to a folder already listed is a
  // second entry.
  if (std::find(path.begin(), path.end(), entry) != path.end()) return;
  auto canonical = canonical_or_none(entry);
  if (!canonical) return;
  if (privacy_home_ && privacy::is_protected(*canonical, *privacy_home_)) return;
  if (!folder_exists(*canonical)) return;
  // The entry goes on the search path as it was spelled, while the reads below use its canonical
  // form. The checks come before this line, so a refused entry adds neither.
  path.push_back(entry);

  std::optional<fs::path> parent;
  const fs::path name = canonical->filename();
  // Programs in a bin folder usually need the libraries beside it, so /opt/tool/bin asks for
  // /opt/tool. The folder above is not taken when it is the root, holds a home or has a name
  // starting with a dot.
  if (name == "bin" || name == "sbin") {
    fs::path candidate = canonical->parent_path();
    const bool has_parent = candidate.has_relative_path();
    const bool holds_home = std::any_of(homes.begin(), homes.end(),
                                        [&](const fs::path& home) { return boundary::within(home, candidate); });
    if (has_parent && !holds_home && !candidate.filename().string().starts_with('.')) parent = std::move(candidate);
  }
  const bool in_home = std::any_of(homes.begin(), homes.end(),
                                   [&](const fs::path& home) { return boundary::within(*canonical, home); });
  // Inside a home the folder above is never taken, even where one was found: ~/work/bin opens
  // itself and its links' targets, not ~/work.
  if (in_home) {
    read(*canonical, "path");
    follow_links(*canonical);
  } else if (parent) {
    read(*parent, "path");
  } else {
    const bool hidden = std::any_of(canonical->begin(), canonical->end(),
                                    [](const fs::path& part) { return part.string().starts_with('.'); });
    read(*canonical, "path");
    // Links are followed here only beneath a dotted folder: /srv/.tool/bin was denied its parent
    // above, so its links' targets are asked for one by one.
    if (hidden) follow_links(*canonical);
  }
}

std::vector<Read> Builder::finish() && {
  // The order of arrival is copied before the sorting and moving below, which would lose it.
  std::vector<fs::path> gathered;
  gathered.reserve(reads.size());
  for (const Read& one : reads) gathered.push_back(one.path);
  auto depth = [](const Read& one) { return std::distance(one.path.begin(), one.path.end()); };
  // Shallower paths come first so that a folder is already kept when the paths beneath it are
  // tested: /opt/homebrew/bin is dropped once /opt/homebrew is held, whichever was added first.
  std::stable_sort(reads.begin(), reads.end(), [&](const Read& a, const Read& b) { return depth(a) < depth(b); });
  std::vector<Read> kept;
  for (Read& one : reads) {
    const bool covered = std::any_of(kept.begin(), kept.end(),
                                     [&](const Read& held) { return boundary::within(one.path, held.path); });
    if (!covered) kept.push_back(std::move(one));
  }
  auto first_at = [&](const Read& one) {
    return std::distance(gathered.begin(), std::find(gathered.begin(), gathered.end(), one.path));
  };
  // Puts the survivors back in the order in which they were gathered, so the depth sort does not
  // show in the result.
  std::stable_sort(kept.begin(), kept.end(), [&](const Read& a, const Read& b) { return first_at(a) < first_at(b); });
  return kept;
}

Toolchains Toolchains::derive(const Host& host) {
  Builder builder(host.home, host.account_home, host.privacy_home);
  const fs::path& root = host.root;
  // The developer folder lies inside the application, so the whole enclosing application is asked
  // for where there is one.
  if (host.developer_dir) builder.read(enclosing_app(*host.developer_dir).value_or(*host.developer_dir), "xcode");
  {
    std::vector<fs::path> copies;
    std::error_code error;
    for (fs::directory_iterator it(root / "Applications", error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (platform::text::is_utf8(name) && name.starts_with("Xcode") && name.ends_with(".app")) {
        copies.push_back(it->path());
      }
    }
    // A directory listing has no fixed order; sorting makes the result the same from run to run.
    std::sort(copies.begin(), copies.end());
    for (const fs::path& copy : copies) builder.read(copy, "xcode");
  }
  for (std::string_view fixed : {"Library/Developer/CommandLineTools", "Library/Preferences/com.apple.dt.Xcode.plist",
                                 "private/var/db/xcode_select_link", "private/var/select"}) {
    builder.read(root / fixed, "xcode");
  }
  builder.read(root / "opt/homebrew", "homebrew");
  builder.read(root / "usr/local", "homebrew");
  builder.read(root / "nix/store", "nix");
  builder.read(root / "nix/var/nix/profiles", "nix");

  const ToolRoot rustup_root = tool_root(host, "RUSTUP_HOME");
  const ToolRoot cargo_root = tool_root(host, "CARGO_HOME");
  const ToolRoot nvm_root = tool_root(host, "NVM_DIR");
  const ToolRoot pyenv_root = tool_root(host, "PYENV_ROOT");
  const ToolRoot go_root = tool_root(host, "GOPATH");
  const ToolRoot bun_root = tool_root(host, "BUN_INSTALL");
  const ToolRoot deno_root = tool_root(host, "DENO_INSTALL");
  const ToolRoot goroot_root = tool_root(host, "GOROOT");
  const ToolRoot deno_dir_root = tool_root(host, "DENO_DIR");
  // These names refer to the roots above, which must therefore live until the end of the function.
  const auto& rustup = rustup_root.path;
  const auto& cargo = cargo_root.path;
  const auto& nvm = nvm_root.path;
  const auto& pyenv = pyenv_root.path;
  const auto& go = go_root.path;
  const auto& bun = bun_root.path;
  const auto& deno = deno_root.path;
  const auto& goroot = goroot_root.path;
  const std::optional<fs::path>& home = host.home;
  auto grant = [&builder](const std::optional<fs::path>& base, std::string_view below, std::string_view source) {
    if (base) builder.read(below.empty() ? *base : *base / below, source);
  };
  auto grant_root = [&grant](const ToolRoot& root, std::string_view below) { grant(root.path, below, root.source); };
  grant_root(rustup_root, "");
  // Of Cargo's home these grants name three folders, leaving out files that lie directly in it,
  // such as its credentials.
  grant_root(cargo_root, "bin");
  grant_root(cargo_root, "registry");
  grant_root(cargo_root, "git");
  grant_root(nvm_root, "versions");
  grant(home, ".npm/_cacache", "npm");
  grant_root(pyenv_root, "");
  grant(home, ".local/share/uv", "uv");
  grant(home, ".cache/uv", "uv");
  grant(home, ".cache/pip", "pip");
  grant(home, "Library/Caches/pip", "pip");
  grant_root(go_root, "bin");
  grant_root(go_root, "pkg/mod");
  grant_root(goroot_root, "");
  grant_root(bun_root, "");
  grant_root(deno_root, "");
  // The table gives DENO_DIR no place in a home, so this adds something only when the variable is
  // set to an absolute path; the usual cache places follow by hand.
  grant_root(deno_dir_root, "");
  grant(home, ".cache/deno", "deno");
  grant(home, "Library/Caches/deno", "deno");

  std::string_view entries = host.path;
  while (true) {
    const std::size_t colon = entries.find(':');
    // Empty entries, as in "/a::/b" or an empty PATH, reach `search` as relative paths and are
    // dropped there.
    builder.search(fs::path(std::string(entries.substr(0, colon))));
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  const std::optional<fs::path> node = nvm ? node_version(*nvm) : std::nullopt;
  auto offer = [&builder](const std::optional<fs::path>& base, std::string_view below) {
    if (base) builder.search(*base / below);
  };
  // These folders come after PATH's own entries, so they add programs without overruling the
  // caller's order.
  offer(cargo, "bin");
  offer(pyenv, "shims");
  offer(pyenv, "bin");
  offer(node, "bin");
  offer(bun, "bin");
  offer(deno, "bin");
  offer(go, "bin");
  offer(goroot, "bin");
  offer(home, toolchain_homes::user_programs);
  builder.search(root / "opt/homebrew/bin");
  builder.search(root / "opt/homebrew/sbin");
  builder.search(root / "usr/local/bin");

  Toolchains found;
  // A variable is passed on only when its folder exists, in the spelling of the root, not the
  // canonical one.
  if (rustup && folder_exists(*rustup / "toolchains")) found.environment.emplace_back("RUSTUP_HOME", *rustup);
  if (pyenv && folder_exists(*pyenv)) found.environment.emplace_back("PYENV_ROOT", *pyenv);
  if (home && folder_exists(*home / ".local/share/uv/python")) {
    found.environment.emplace_back("UV_PYTHON_INSTALL_DIR", *home / ".local/share/uv/python");
  }
  found.path = builder.path;
  // `finish` moves the reads out of the builder, so it comes last.
  found.reads = std::move(builder).finish();
  return found;
}

// Drops a read when one of `paths` lies within it; a read lying deeper than a given path stays.
// The search path and the variables are left as they are.
Toolchains Toolchains::clear_of(std::span<const fs::path> paths) && {
  std::erase_if(reads, [&](const Read& one) {
    return std::any_of(paths.begin(), paths.end(),
                       [&](const fs::path& path) { return boundary::within(path, one.path); });
  });
  return std::move(*this);
}

nlohmann::ordered_json Toolchains::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json read_list = nlohmann::ordered_json::array();
  for (const Read& one : reads) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["path"] = one.path.string();
    entry["source"] = std::string(one.source);
    read_list.push_back(std::move(entry));
  }
  out["reads"] = std::move(read_list);
  nlohmann::ordered_json path_list = nlohmann::ordered_json::array();
  for (const fs::path& folder : path) path_list.push_back(folder.string());
  out["path"] = std::move(path_list);
  nlohmann::ordered_json environment_list = nlohmann::ordered_json::array();
  // Because the list is already an array, the braces add a two-element array, name then value; on
  // an object they would insert a key.
  for (const auto& [name, value] : environment) environment_list.push_back({name, value.string()});
  out["environment"] = std::move(environment_list);
  return out;
}

std::vector<std::pair<std::string, std::string>> carried(const Lookup& lookup) {
  static constexpr std::array<std::string_view, 11> names = {
      "PATH",   "RUSTUP_HOME", "CARGO_HOME",   "NVM_DIR",  "PYENV_ROOT",   "GOPATH",
      "GOROOT", "BUN_INSTALL", "DENO_INSTALL", "DENO_DIR", "DEVELOPER_DIR"};
  // (The tool roots among them are rows of the table of toolchain homes.)
  static_assert([] {
    // Skips the first and last names, PATH and DEVELOPER_DIR, which have no row. Those two must
    // keep their positions, and a name added between them needs a row or the build fails.
    for (std::size_t at = 1; at + 1 < names.size(); ++at) {
      if (toolchain_homes::named(names[at]) == nullptr) return false;
    }
    return true;
  }());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view name : names) {
    // An empty lookup function gives no pairs at all, and a variable without a value is omitted.
    if (auto value = lookup ? lookup(name) : std::nullopt) {
      pairs.emplace_back(std::string(variable_prefix) + std::string(name), std::move(*value));
    }
  }
  return pairs;
}

}  // namespace quorb_boundary::toolchains
