// The wall's part for git's configuration: what a wall gives of a git configuration
// file is the run's copy of it without credentials, and so is each file it includes.
#include "quorb_boundary/wall_git_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/hex.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_git.h"
#include "quorb_boundary/wall_parts.h"
#include "quorb_boundary/wall_policy.h"
#include "secret_screen/secret_screen.h"
#include "supervise/job.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// The largest configuration file read; a longer one is given empty.
constexpr std::size_t git_config_bytes = std::size_t{4} << 20;
// As deep as git itself follows includes.
constexpr int git_config_include_depth = 10;
// The most entries the walks for a Git folder's worktrees and submodules look at, and
// how deep the submodules' walk goes.
constexpr std::size_t git_config_module_entries = 2'000;
constexpr int git_config_module_depth = 8;
// The most bytes of git's listings this process keeps (`GitConfigListings`).
constexpr std::size_t git_config_listings_bytes = std::size_t{16} << 20;

// One setting as `git config --list -z` gives it: "section.subsection.name", its
// section and name lower-case, and its value, none for a name alone (true).
struct GitConfigEntry {
  std::string section;
  std::optional<std::string> subsection;
  std::string name;
  std::optional<std::string> value;

  std::string key() const {
    return subsection ? fmt::format("{}.{}.{}", section, *subsection, name) : fmt::format("{}.{}", section, name);
  }
};

// The entries of a listing ("key\nvalue" or "key" alone, each ended by NUL); none
// where one has no section or no name.
std::optional<std::vector<GitConfigEntry>> git_config_entries(std::string_view listing) {
  std::vector<GitConfigEntry> out;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\0');
    const std::string_view item = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    const std::size_t newline = item.find('\n');
    const std::string_view key = item.substr(0, newline);
    const std::size_t first = key.find('.');
    const std::size_t last = key.rfind('.');
    if (first == std::string_view::npos || first == 0 || last + 1 >= key.size()) return std::nullopt;
    GitConfigEntry entry;
    entry.section = std::string(key.substr(0, first));
    if (last != first) entry.subsection = std::string(key.substr(first + 1, last - first - 1));
    entry.name = std::string(key.substr(last + 1));
    if (newline != std::string_view::npos) entry.value = std::string(item.substr(newline + 1));
    out.push_back(std::move(entry));
  }
  return out;
}

bool git_config_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Takes the user and password out of each URL in `text` ("scheme://user:password@host"
// becomes "scheme://host", and so does scp's form of a whole value,
// "user:password@host:path"), but an ssh URL's login name where it has no password.
// Whether it took anything out.
bool git_config_strip_userinfo(std::string& text) {
  bool stripped = false;
  if (text.find("://") == std::string::npos && text.find_first_of(" \t\r\n") == std::string::npos) {
    const std::size_t at = text.find('@');
    const std::size_t colon = text.find(':');
    if (at != std::string::npos && colon < at && text.find('/') > at && text.find(':', at) != std::string::npos) {
      text.erase(0, at + 1);
      return true;
    }
  }
  std::size_t from = 0;
  while (true) {
    const std::size_t marker = text.find("://", from);
    if (marker == std::string::npos) return stripped;
    const std::size_t start = marker + 3;
    std::size_t scheme = marker;
    while (scheme > 0 && git_config_scheme_char(text[scheme - 1])) --scheme;
    const std::size_t end = std::min(text.find_first_of("/?#\\ \t\r\n\"'`", start), text.size());
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) {
      const std::string name = platform::text::ascii_lower(std::string_view(text).substr(scheme, marker - scheme));
      const bool login_only = std::string_view(text).substr(start, at - start).find(':') == std::string_view::npos;
      if (!(login_only && (name == "ssh" || name == "git+ssh" || name == "ssh+git"))) {
        text.erase(start, at + 1 - start);
        stripped = true;
      }
    }
    from = start;
  }
}

// Takes the user and password out of a proxy's address written without its scheme,
// as git and curl take it ("[user[:password]@]host[:port]"), as they read it with
// http's. Whether it took anything out.
bool git_config_strip_proxy_userinfo(std::string& value) {
  if (value.find("://") != std::string::npos) return false;
  constexpr std::string_view scheme = "http://";
  std::string address = std::string(scheme) + value;
  if (!git_config_strip_userinfo(address)) return false;
  value = address.substr(scheme.size());
  return true;
}

// Whether a setting's name (or a command line's option) ends in a secret's word.
bool git_config_secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 17> secret_words = {
      "token",      "password",   "passwd",      "pass",        "secret",      "apikey",
      "api-key",    "credential", "credentials", "privatekey",  "private-key", "accesskey",
      "access-key", "secretkey",  "secret-key",  "extraheader", "cookiefile",
  };
  return std::ranges::any_of(secret_words, [name](std::string_view word) { return name.ends_with(word); });
}

// Whether a command line (a filter's, a diff driver's, an alias's) gives a secret as
// the word after its option: "--token VALUE", "--password VALUE", openssl's
// "-pass pass:VALUE", curl's "-u user:password".
bool git_config_secret_words(std::string_view value) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t start = value.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(value.find_first_of(" \t\r\n", start), value.size());
    std::string word(value.substr(start, end - start));
    std::erase_if(word, [](char c) { return c == '"' || c == '\'' || c == '`'; });
    words.push_back(platform::text::ascii_lower(word));
    at = end;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].starts_with("pass:")) return true;
    if (!words[i].starts_with('-') || words[i].find('=') != std::string::npos || i + 1 == words.size() ||
        words[i + 1].empty() || words[i + 1].starts_with('-')) {
      continue;
    }
    const std::size_t name = words[i].find_first_not_of('-');
    if (name == std::string::npos) continue;
    const std::string_view option = std::string_view(words[i]).substr(name);
    if (git_config_secret_name(option)) return true;
    if ((option == "u" || option == "user") && words[i + 1].find(':') != std::string::npos) return true;
  }
  return false;
}

// Whether a setting is a credential, or has one's shape: git's credential settings,
// a name that ends in a secret's word, HTTP's ways to authenticate, a value that
// carries an `Authorization:` header or passes a secret on a command line.
bool git_config_secret(const GitConfigEntry& entry) {
  if (entry.section == "credential") return true;
  if (git_config_secret_name(entry.name)) return true;
  if (entry.section == "http") {
    for (std::string_view name : {"sslcert", "sslkey", "proxysslcert", "proxysslkey", "savecookies"}) {
      if (entry.name == name) return true;
    }
  }
  if (!entry.value) return false;
  if (platform::text::ascii_lower(*entry.value).find("authorization:") != std::string::npos) return true;
  if (git_config_secret_words(*entry.value)) return true;
  // A value that holds a secret of its own shape, whatever names it: a token, a key,
  // a credential-named setting's value (an alias that runs `GH_TOKEN=… gh`). Its URLs'
  // user information is looked at apart (`git_config_strip_userinfo`).
  std::string bare = *entry.value;
  git_config_strip_userinfo(bare);
  return secret_screen::screen_text(bare) != bare;
}

bool git_config_include(const GitConfigEntry& entry) {
  return entry.name == "path" && ((entry.section == "include" && !entry.subsection) ||
                                  (entry.section == "includeif" && entry.subsection.has_value()));
}

// Where an include's path leads, as git resolves it: from `home` for "~/", from the
// folder of the file that names it where it is relative; none for a form git resolves
// otherwise ("~user/", "%(prefix)/") or where there is no home.
std::optional<fs::path> git_config_include_path(std::string_view value, const fs::path& folder,
                                                const std::optional<fs::path>& home) {
  if (value.empty() || value.starts_with("%(")) return std::nullopt;
  if (value.starts_with('~')) {
    if (!value.starts_with("~/") || !home) return std::nullopt;
    return (*home / std::string(value.substr(2))).lexically_normal();
  }
  const fs::path named{std::string(value)};
  return (named.is_absolute() ? named : folder / named).lexically_normal();
}

// A value as the configuration's text holds it: quoted, with git's escapes.
std::string git_config_quoted(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// The entries as a configuration file: a section line wherever the section changes.
std::string git_config_text(const std::vector<GitConfigEntry>& entries) {
  std::string out;
  const GitConfigEntry* previous = nullptr;
  for (const GitConfigEntry& entry : entries) {
    if (previous == nullptr || previous->section != entry.section || previous->subsection != entry.subsection) {
      out += "[" + entry.section;
      if (entry.subsection) {
        out += " \"";
        for (const char c : *entry.subsection) {
          if (c == '\\' || c == '"') out.push_back('\\');
          out.push_back(c);
        }
        out += "\"";
      }
      out += "]\n";
    }
    out += "\t" + entry.name;
    if (entry.value) out += " = " + git_config_quoted(*entry.value);
    out += "\n";
    previous = &entry;
  }
  return out;
}

void git_config_said(std::vector<std::string>& list, std::string key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(std::move(key));
}

// The home `~/` stands for in an include of `file`: the home it lies in, else the
// last of the scene's (HOME's).
std::optional<fs::path> git_config_home_of(const fs::path& file, std::span<const fs::path> homes) {
  for (const fs::path& home : homes) {
    if (boundary::within(file, home)) return home;
  }
  if (homes.empty()) return std::nullopt;
  return homes.back();
}

// What git listed of the configurations this process gave it, by the git that
// listed them and the digest of their bytes: a run gives each of its programs the
// same files, and git lists the same bytes alike, so git reads again only a file
// that changed. What git could not list is asked again (git may be started where it
// could not be). When what is kept grows past its bound, it starts again empty.
class GitConfigListings {
 public:
  static GitConfigListings& one() {
    static GitConfigListings listings;
    return listings;
  }

  std::optional<std::string> find(const std::string& git, const platform::Digest32& digest) {
    const std::lock_guard lock(mutex_);
    const auto found = listed_.find({git, digest});
    if (found == listed_.end()) return std::nullopt;
    return found->second;
  }

  void keep(const std::string& git, const platform::Digest32& digest, const std::string& listing) {
    const std::lock_guard lock(mutex_);
    if (bytes_ + listing.size() > git_config_listings_bytes) {
      listed_.clear();
      bytes_ = 0;
    }
    if (listed_.try_emplace({git, digest}, listing).second) bytes_ += listing.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, platform::Digest32>, std::string> listed_;
  std::size_t bytes_ = 0;
};

// What git lists of `bytes`, or why it listed nothing.
std::expected<std::string, std::string> git_config_listing(std::string bytes) {
  const std::string git = source::git_program().string();
  const platform::Digest32 digest = platform::sha256(bytes);
  if (std::optional<std::string> listed = GitConfigListings::one().find(git, digest)) return std::move(*listed);
  platform::process::Command command(git);
  command.env("PATH", "/usr/bin:/bin")
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_CONFIG_GLOBAL", "/dev/null")
      .env("GIT_TERMINAL_PROMPT", "0")
      .current_dir("/")
      .args(std::array<std::string_view, 6>{"config", "--file", "-", "--no-includes", "--list", "-z"});
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(30));
  job.limits.output = 2 * git_config_bytes;
  const bool utf8 = platform::text::is_utf8(bytes);
  job.input = std::move(bytes);
  const supervise::Ended ended = job.run();
  if (!ended.spawned) return std::unexpected(std::string("git could not be started to read it"));
  if (!ended.ending.success()) {
    std::string said(platform::text::trim_white_space(ended.err.text.substr(0, ended.err.text.find('\n'))));
    git_config_strip_userinfo(said);
    return std::unexpected(said.empty() ? fmt::format("git cannot read it ({})", ended.ending.display())
                                        : "git cannot read it: " + said);
  }
  if (ended.out.truncated) return std::unexpected(std::string("what git lists of it is too long"));
  // (The captured text stands U+FFFD for each part that is not UTF-8: longer than
  // what git wrote, but where a character is cut to three of its four bytes, as
  // long. So where the file is not UTF-8, a U+FFFD in what git lists stands for it.)
  constexpr std::string_view replaced = "\xEF\xBF\xBD";
  if (ended.out.text.size() != ended.out.total || (!utf8 && ended.out.text.find(replaced) != std::string::npos)) {
    return std::unexpected(std::string("it holds bytes that are not UTF-8"));
  }
  GitConfigListings::one().keep(git, digest, ended.out.text);
  return ended.out.text;
}

}  // namespace

GitConfigFiltered filter_git_config(const fs::path& file, std::span<const fs::path> homes) {
  GitConfigFiltered out;
  auto bytes = platform::files::read_file(file, git_config_bytes, platform::files::Links::follow);
  if (!bytes) {
    out.unread = fmt::format("it cannot be read: {}", platform::files::io_error_text(bytes.error()));
    return out;
  }
  auto listing = git_config_listing(std::move(*bytes));
  if (!listing) {
    out.unread = std::move(listing.error());
    return out;
  }
  auto entries = git_config_entries(*listing);
  if (!entries) {
    out.unread = "git listed a setting without a section or a name";
    return out;
  }
  std::vector<GitConfigEntry> kept;
  const fs::path folder = file.parent_path();
  const std::optional<fs::path> home = git_config_home_of(file, homes);
  for (GitConfigEntry& entry : *entries) {
    bool stripped = entry.subsection && git_config_strip_userinfo(*entry.subsection);
    if (git_config_secret(entry)) {
      git_config_said(out.left_out, entry.key());
      continue;
    }
    if (entry.value) stripped = git_config_strip_userinfo(*entry.value) || stripped;
    if (entry.value && entry.name == "proxy") stripped = git_config_strip_proxy_userinfo(*entry.value) || stripped;
    if (git_config_include(entry)) {
      const auto path = entry.value ? git_config_include_path(*entry.value, folder, home) : std::nullopt;
      std::error_code error;
      const fs::file_status status = path ? fs::status(*path, error) : fs::file_status();
      if (!path || (fs::exists(status) && !fs::is_regular_file(status))) {
        git_config_said(out.left_out, entry.key());
        continue;
      }
      entry.value = path->string();
      if (fs::is_regular_file(status)) out.includes.push_back(*path);
    }
    if (stripped) git_config_said(out.userinfo_removed, entry.key());
    kept.push_back(std::move(entry));
  }
  out.text = git_config_text(kept);
  return out;
}

namespace {

// Whether `folder` is a Git folder whose configuration git reads: a `HEAD` file
// beside a `config` or `commondir` file.
bool git_config_git_folder(const fs::path& folder) {
  std::error_code error;
  return fs::is_regular_file(folder / "HEAD", error) &&
         (fs::is_regular_file(folder / "config", error) || fs::is_regular_file(folder / "commondir", error));
}

// The configuration files of the Git folder `folder` (its own, its worktrees') and
// of the submodules' Git folders in it (`modules/NAME/`, nested), as git reads them.
void git_config_of_folder(const fs::path& folder, Why why, std::vector<WallGitConfigRoot>& roots) {
  roots.push_back({folder / "config", why});
  roots.push_back({folder / "config.worktree", why});
  std::size_t seen = 0;
  std::error_code absent;
  for (fs::directory_iterator entry(folder / "worktrees", absent), end; !absent && entry != end;
       entry.increment(absent)) {
    if (++seen > git_config_module_entries) break;
    roots.push_back({entry->path() / "config.worktree", why});
  }
  std::vector<std::pair<fs::path, int>> pending = {{folder / "modules", 0}};
  while (!pending.empty() && seen < git_config_module_entries) {
    const auto [at, depth] = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    for (fs::directory_iterator entry(at, error), end; !error && entry != end; entry.increment(error)) {
      if (++seen > git_config_module_entries) break;
      if (!entry->is_directory(error) || entry->is_symlink(error)) continue;
      if (git_config_git_folder(entry->path())) {
        roots.push_back({entry->path() / "config", why});
        pending.emplace_back(entry->path() / "modules", depth + 1);
      } else if (depth < git_config_module_depth) {
        // (A submodule's name may hold slashes: `modules/libs/one`.)
        pending.emplace_back(entry->path(), depth + 1);
      }
    }
  }
}

// The run's copy of the file at `path` in `own`, named by a digest of the path.
fs::path git_config_copy_of(const fs::path& own, const fs::path& path) {
  const platform::Digest32 digest = platform::sha256(path.native());
  return own / "git" / "configs" / platform::hex::encode_lower(std::span<const std::uint8_t>(digest).first(8));
}

// Writes the run's copy `copy` as `text`. One that holds the text already stays as it
// is (an earlier program of the run was given the same file); a new one is there
// whole or not at all, and a changed one is replaced whole, so that a program of the
// run that reads it meanwhile reads the old text or the new. A scratch file of the
// run's folder, which goes with it: no sync.
platform::files::Result git_config_write_copy(const fs::path& copy, std::string_view text) {
  auto held = platform::files::read_file(copy, text.size() + 1, platform::files::Links::refuse,
                                         platform::files::Wipe::never);
  if (held && *held == text) return {};
  if (!held && held.error() == std::errc::no_such_file_or_directory) {
    auto made = platform::files::write_new(copy, text, 0600, platform::files::unsynced_writer());
    if (made || made.error() != std::errc::file_exists) return made;
  }
  return platform::files::write_atomic(copy, text, 0600, {}, &platform::files::unsynced_writer());
}

// The private places of the homes, as named and where each really lies: a file an
// include or a link of the agent's leads into one of them is the person's, whichever
// configuration names it (one the agent wrote may name ~/.pypirc, or be a link to
// it), and is given as nothing.
std::vector<fs::path> git_config_private_places(const std::vector<fs::path>& homes) {
  std::vector<fs::path> out;
  for (const fs::path& home : homes) {
    for (const privacy::Place& place : privacy::places()) {
      if (place.shape == privacy::Shape::holder) continue;
      const fs::path path = (home / place.path).lexically_normal();
      out.push_back(path);
      if (auto real = wall_real(path); real && *real != path) out.push_back(std::move(*real));
    }
  }
  return out;
}

}  // namespace

WallGitConfigs wall_git_configs(const Scene& scene, const Reach& reach, const source::Guard* guard) {
  WallGitConfigs out;
  out.homes = scene.homes;
  for (const fs::path& home : scene.homes) {
    for (std::string_view file : wall_policy::git_identity_configs) out.roots.push_back({home / file, Why::identity});
  }
  // What git reads besides, wherever it lies: the system's file, and the files the
  // environment names in place of the system's and the home's, where each is a file
  // (never `GIT_CONFIG_GLOBAL=/dev/null`, a device every program writes to).
  std::vector<fs::path> named = {fs::path(wall_policy::git_system_config)};
  for (std::string_view name : wall_policy::git_config_files) {
    if (auto file = wall_absolute(wall_variable(reach.environment, name))) named.push_back(std::move(*file));
  }
  if (auto folder = wall_absolute(wall_variable(reach.environment, wall_policy::git_config_xdg))) {
    named.push_back(*folder / "git" / "config");
  }
  for (fs::path& file : named) {
    std::error_code error;
    if (fs::is_regular_file(file, error)) out.roots.push_back({std::move(file), Why::identity});
  }
  // The workspace's Git folders are the run's copy: its configuration is written
  // there as it is made, from the person's, whose includes are given.
  if (const std::optional<GitFolders> folders = git_folders(reach.workspace, guard)) {
    for (const fs::path& folder : {folders->common, folders->own}) {
      out.roots.push_back({folder / "config", Why::git, true});
      out.roots.push_back({folder / "config.worktree", Why::git, true});
      out.git_folders.push_back(folder);
    }
    // (Its submodules' Git folders are the repository's, read-only in the copy.)
    std::vector<WallGitConfigRoot> found;
    git_config_of_folder(folders->common, Why::git, found);
    for (WallGitConfigRoot& root : found) {
      if (boundary::within(root.path, folders->common / "modules")) out.roots.push_back(std::move(root));
    }
  }
  if (reach.checkout) {
    if (const std::optional<GitFolders> folders = checkout_git_folders(*reach.checkout)) {
      git_config_of_folder(folders->common, Why::git, out.roots);
      if (folders->linked()) git_config_of_folder(folders->own, Why::git, out.roots);
    }
  }
  for (const std::vector<privacy::Allowed>* places : {&reach.allowed, &reach.settings}) {
    for (const privacy::Allowed& place : *places) {
      if (git_config_git_folder(place.path)) git_config_of_folder(place.path, Why::git, out.roots);
    }
  }
  for (const fs::path& path : reach.sealed) {
    if (git_config_git_folder(path)) git_config_of_folder(path, Why::git, out.roots);
  }
  for (const fs::path& file : reach.git_configs) out.roots.push_back({file, Why::git});
  // What the agent writes is its own: nothing of it is covered (but the Git folders
  // of the workspace, which are the run's copy).
  if (reach.workspace) out.agents.push_back(*reach.workspace);
  for (const std::vector<privacy::Allowed>* places : {&reach.allowed, &reach.settings}) {
    for (const privacy::Allowed& place : *places) {
      if (place.write) out.agents.push_back(place.path);
    }
  }
  out.agents.insert(out.agents.end(), reach.output.begin(), reach.output.end());
  return out;
}

std::expected<WallKeptGitConfigs, boundary::Error> wall_keep_git_configs(const fs::path& own,
                                                                         const WallGitConfigs& configs) {
  WallKeptGitConfigs out;
  const auto agents = [&configs](const fs::path& path) {
    return wall_within_any(path, configs.agents) && !wall_within_any(path, configs.git_folders);
  };
  struct Pending {
    WallGitConfigRoot root;
    int depth;
  };
  std::vector<Pending> pending;
  for (auto root = configs.roots.rbegin(); root != configs.roots.rend(); ++root) pending.push_back({*root, 0});
  std::set<fs::path> seen;
  std::optional<std::vector<fs::path>> private_places;
  bool made = false;
  while (!pending.empty()) {
    const Pending next = std::move(pending.back());
    pending.pop_back();
    const fs::path path = next.root.path.lexically_normal();
    if (!seen.insert(path).second || !wall_entry_exists(path)) continue;
    // (A file an include names, or one in what the agent writes, which may be a link
    // the agent made: either may lead into a private place.)
    if (next.depth > 0 || agents(path)) {
      if (!private_places) private_places = git_config_private_places(configs.homes);
      const std::optional<fs::path> real = wall_real(path);
      if (wall_within_any(path, *private_places) || (real && wall_within_any(*real, *private_places))) {
        out.notes.push_back({path, {}, {}, std::string("it lies in a private place")});
        continue;
      }
    }
    GitConfigFiltered filtered = filter_git_config(path, configs.homes);
    if (!filtered.left_out.empty() || !filtered.userinfo_removed.empty() || filtered.unread) {
      out.notes.push_back({path, filtered.left_out, filtered.userinfo_removed, filtered.unread});
    }
    for (auto include = filtered.includes.rbegin(); include != filtered.includes.rend(); ++include) {
      if (next.depth < git_config_include_depth) pending.push_back({{*include, next.root.why}, next.depth + 1});
    }
    // (Its places: the path it is named by and the one it leads to; a folder takes
    // no file in its place.)
    std::vector<fs::path> places;
    const std::optional<fs::path> real = wall_real(path);
    for (const std::optional<fs::path>& place : {std::optional<fs::path>(path), real}) {
      if (place && !agents(*place) && std::find(places.begin(), places.end(), *place) == places.end()) {
        places.push_back(*place);
      }
    }
    // (A link that leads nowhere gives nothing to read, and takes no file in its place.)
    if (next.root.in_copy || places.empty() || !real || wall_is_folder(*real)) continue;
    if (!made) {
      for (const fs::path& folder : {own / "git", own / "git" / "configs"}) {
        if (auto ready = platform::files::ensure_dir(folder, 0700, platform::files::Links::refuse,
                                                     platform::files::unsynced_writer());
            !ready) {
          return std::unexpected(boundary::Error::io(ready.error()));
        }
      }
      made = true;
    }
    const fs::path copy = git_config_copy_of(own, path);
    if (auto written = git_config_write_copy(copy, filtered.text); !written) {
      return std::unexpected(boundary::Error::io(written.error()));
    }
    for (const fs::path& place : places) out.copies.push_back({place, copy, next.root.why});
  }
  return out;
}

}  // namespace quorb_boundary::wall
