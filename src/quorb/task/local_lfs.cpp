// git-lfs under a pin: the product's own pushes send the LFS objects of what they
// push, those git-lfs stored inside the walls coming into the repository's LFS store
// checked by their hash and by the free disk, with nothing of the agent's tree
// steering where they go; its fetches bring the LFS objects of what they fetch.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "quorb/task/local.h"
#include "user_home/user_home.h"

namespace quorb::task::local {

namespace {

namespace fs = std::filesystem;

// An object's name as git-lfs stores it: 64 lower-case hexadecimal digits.
bool lfs_object_name(std::string_view name) {
  return name.size() == 64 &&
         std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::error_code lfs_errno() { return {errno, std::generic_category()}; }

// The bytes free to this process on the disk of `folder`; none when it cannot say.
std::optional<std::uint64_t> lfs_free_bytes(const fs::path& folder) {
  struct ::statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(disk.f_bavail) * static_cast<std::uint64_t>(disk.f_frsize);
}

// An LFS object a push sends: its name and the path whose pointer names it.
struct LfsSent {
  std::string oid;
  std::string path;
};

// What `git lfs push --dry-run` says it would send ("push {oid} => {path}").
std::vector<LfsSent> lfs_sent(std::string_view said) {
  std::vector<LfsSent> out;
  constexpr std::string_view head = "push ";
  constexpr std::string_view arrow = " => ";
  for (std::string_view line : platform::text::split_lines(said)) {
    if (!line.starts_with(head)) continue;
    line.remove_prefix(head.size());
    const std::size_t at = line.find(arrow);
    if (at == std::string_view::npos || !lfs_object_name(line.substr(0, at))) continue;
    out.push_back(LfsSent{std::string(line.substr(0, at)), std::string(line.substr(at + arrow.size()))});
  }
  return out;
}

// Where an object lies in an LFS store ("ab/cd/abcd…").
fs::path lfs_object_in(const fs::path& store, const std::string& oid) {
  return store / oid.substr(0, 2) / oid.substr(2, 2) / oid;
}

// The name a copy of an LFS object has in the repository's store until it is whole.
constexpr std::string_view lfs_copying = "tmp-take-";

// Removes from the store's folder `folder` the copies a push killed while it copied
// left there: those no push holds any more (another run's push, copying the same
// object at once, holds its own).
void lfs_remove_cut_copies(const fs::path& folder) {
  const platform::Fd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at) return;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(lfs_copying)) continue;
    const platform::Fd copy(::openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct ::stat info {};
    if (!copy || ::fstat(copy.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::flock(copy.get(), LOCK_EX | LOCK_NB) == 0) (void)::unlinkat(at.get(), name.c_str(), 0);
  }
}

// Copies the object `sent` from the store `from` into the store `into`, hashing it
// on the way: it goes in under its name only where its SHA-256 is that name, and
// only where the disk of `into` has room for all of its bytes (a hole is written
// out; a copy a killed push left beside it goes first). Whether it came in; the
// words of why not, for an object that is there but cannot come in; nothing for
// one `from` does not hold.
std::expected<bool, std::string> lfs_take_one(const fs::path& from, const fs::path& into, const LfsSent& sent) {
  const fs::path source_path = lfs_object_in(from, sent.oid);
  const platform::Fd source(::open(source_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct ::stat info {};
  if (!source || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const fs::path target_path = lfs_object_in(into, sent.oid);
  const auto refused = [&](const std::string& why) {
    return std::unexpected(
        fmt::format("cannot take the LFS object {} of {} from {}: {}", sent.oid, sent.path, from.string(), why));
  };
  if (auto made = platform::files::ensure_dir(target_path.parent_path(), 0777, platform::files::Links::refuse); !made) {
    return refused(platform::files::io_error_text(made.error()));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (const auto free = lfs_free_bytes(target_path.parent_path()); free && size > *free) {
    return refused(fmt::format(
        "it holds {} bytes, more than the {} bytes free on the disk of the repository's LFS store", size, *free));
  }
  lfs_remove_cut_copies(target_path.parent_path());
  auto temporary = platform::files::make_temporary_file(target_path.parent_path(), lfs_copying);
  if (!temporary) return refused(platform::files::io_error_text(temporary.error()));
  const auto& [target, partial] = *temporary;
  // Held while it is written: a copy no one holds is one a killed push left.
  (void)::flock(target.get(), LOCK_EX | LOCK_NB);
  std::error_code ignored;
  platform::Sha256 hash;
  std::string buffer(std::size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    const std::string_view piece(buffer.data(), n < 0 ? 0 : static_cast<std::size_t>(n));
    if (n < 0 || !platform::files::write_all(target.get(), piece)) {
      const std::error_code error = lfs_errno();
      fs::remove(partial, ignored);
      return refused(platform::files::io_error_text(error));
    }
    hash.update(piece);
  }
  if (platform::hex::encode_lower(hash.finish()) != sent.oid) {
    fs::remove(partial, ignored);
    return std::unexpected(fmt::format("the LFS object {} of {} that git-lfs stored in {} is not what its name says",
                                       sent.oid, sent.path, from.string()));
  }
  if (::fsync(target.get()) != 0 || (::link(partial.c_str(), target_path.c_str()) != 0 && errno != EEXIST)) {
    const std::error_code error = lfs_errno();
    fs::remove(partial, ignored);
    return refused(platform::files::io_error_text(error));
  }
  fs::remove(partial, ignored);
  return true;
}

// Takes into the store `into` each object of `sent` that it lacks, from the first
// of `stores` that holds it as what its name says. The words of the first that
// cannot come in; an object no store holds is left for git-lfs to name.
std::expected<void, std::string> lfs_take(const std::vector<fs::path>& stores, const fs::path& into,
                                          const std::vector<LfsSent>& sent) {
  for (const LfsSent& object : sent) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(lfs_object_in(into, object.oid), error))) continue;
    std::optional<std::string> why;
    for (const fs::path& store : stores) {
      auto taken = lfs_take_one(store, into, object);
      if (taken && *taken) {
        why.reset();
        break;
      }
      if (!taken && !why) why = std::move(taken.error());
    }
    if (why) return std::unexpected(std::move(*why));
  }
  return {};
}

// Whether the configuration has git-lfs's filter.
bool lfs_in_force(const std::vector<ConfiguredSetting>& settings) {
  return std::ranges::any_of(settings, [&](const ConfiguredSetting& setting) {
    return (platform::text::ascii_iequals(setting.key, "filter.lfs.process") ||
            platform::text::ascii_iequals(setting.key, "filter.lfs.clean")) &&
           setting.value.find("git-lfs") != std::string::npos;
  });
}

// The attributes files outside the trees that git reads for the repository whose
// common folder is `common`: its own, the person's (core.attributesFile, else git's
// place for it in the home) and the system's.
std::vector<fs::path> lfs_attribute_files(const std::vector<ConfiguredSetting>& settings, const fs::path& common) {
  std::vector<fs::path> out = {common / "info" / "attributes"};
  std::optional<std::string> named;
  for (const ConfiguredSetting& setting : settings) {
    if (platform::text::ascii_iequals(setting.key, "core.attributesfile")) named = setting.value;
  }
  const std::optional<fs::path> home = user_home::home_dir();
  if (named && named->starts_with("~/") && home) {
    out.push_back(*home / named->substr(2));
  } else if (named && !named->empty()) {
    out.emplace_back(*named);
  } else if (const auto xdg = user_home::text_setting("XDG_CONFIG_HOME")) {
    out.push_back(fs::path(*xdg) / "git" / "attributes");
  } else if (home) {
    out.push_back(*home / ".config" / "git" / "attributes");
  }
  const auto skipped = user_home::text_setting("GIT_ATTR_NOSYSTEM");
  if (!skipped ||
      !std::ranges::any_of(std::array<std::string_view, 4>{"1", "true", "yes", "on"},
                           [&](std::string_view word) { return platform::text::ascii_iequals(*skipped, word); }))
    out.emplace_back("/etc/gitattributes");
  return out;
}

// Where a tree entry's mode says it is no file git-lfs reads as it is, what it is.
std::optional<std::string_view> lfsconfig_not_a_file(std::string_view mode) {
  if (mode == "100644" || mode == "100755") return std::nullopt;
  if (mode == "120000") return "a symbolic link";
  if (mode == "040000") return "a folder";
  if (mode == "160000") return "a submodule";
  return "no file";
}

// The settings git-lfs takes from a `.lfsconfig` (all others it takes only from a git
// configuration), as git names them: section and name in lower case.
bool lfsconfig_safe(std::string_view key) {
  constexpr std::array<std::string_view, 8> plain = {"lfs.allowincompletepush", "lfs.fetchexclude", "lfs.fetchinclude",
                                                     "lfs.gitprotocol",         "lfs.locksverify",  "lfs.pushurl",
                                                     "lfs.skipdownloaderrors",  "lfs.url"};
  if (std::ranges::find(plain, key) != plain.end()) return true;
  const auto under = [&](std::string_view section, std::string_view name) {
    return key.starts_with(section) && key.ends_with(name) && key.size() > section.size() + name.size();
  };
  return under("lfs.", ".access") || under("remote.", ".lfsurl");
}

// Whether a setting of a `.lfsconfig` names where git-lfs sends or fetches (an
// address, or the scheme of the one it derives from the remote's) and the person's
// git configuration, which git-lfs reads first, does not outweigh it for both.
bool lfsconfig_steers_address(std::string_view key, const std::vector<ConfiguredSetting>& settings) {
  const auto named = [&](std::string_view name) {
    return std::ranges::any_of(
        settings, [&](const ConfiguredSetting& setting) { return platform::text::ascii_iequals(setting.key, name); });
  };
  if (key == "lfs.url" || key == "lfs.pushurl") return !named(key);
  if (key == "lfs.gitprotocol") return !named("lfs.url") && !named(key);
  if (key.starts_with("remote.") && key.ends_with(".lfsurl")) return !named("lfs.url") && !named(key);
  return false;
}

// The keys of a `.lfsconfig` that `keep` keeps, each once, joined for a sentence.
template <class Keep>
std::string lfsconfig_keys(const std::vector<std::string>& keys, const Keep& keep) {
  std::vector<std::string> kept;
  for (const std::string& key : keys) {
    if (keep(key) && std::ranges::find(kept, key) == kept.end()) kept.push_back(key);
  }
  std::string out;
  for (const std::string& key : kept) out += (out.empty() ? "" : ", ") + platform::text::utf8_lossy(key);
  return out;
}

// The remote and refspecs that follow the command word `word` ("push", "fetch").
std::optional<Pushed> refspecs_after(const std::vector<std::string>& arguments, std::string_view command_word) {
  auto at = std::ranges::find(arguments, command_word);
  if (at == arguments.end()) return std::nullopt;
  Pushed out;
  bool named = false;
  for (++at; at != arguments.end(); ++at) {
    const std::string& word = *at;
    if (word.starts_with('-')) continue;
    if (!named) {
      out.remote = word;
      named = true;
      continue;
    }
    const std::size_t colon = word.find(':');
    std::string source = word.substr(0, colon);
    if (source.starts_with('+')) source.erase(0, 1);
    out.refs.emplace_back(source, colon == std::string::npos ? source : word.substr(colon + 1));
  }
  if (!named || out.refs.empty()) return std::nullopt;
  return out;
}

// Runs git-lfs's `words` from the pin's folder `outside` with `lfsconfig` as the
// `.lfsconfig` it reads there, which is empty again after.
std::expected<std::string, GitError> lfs_run_reading(const fs::path& worktree, const fs::path& outside,
                                                     const std::string& lfsconfig,
                                                     const std::vector<std::string>& words) {
  const fs::path file = outside / ".lfsconfig";
  if (!lfsconfig.empty()) {
    if (auto written = platform::files::write_atomic(file, lfsconfig); !written) {
      return std::unexpected(
          GitError{GitError::Kind::failed,
                   fmt::format("cannot write {}: {}", file.string(), platform::files::io_error_text(written.error()))});
    }
  }
  auto out = git_run(worktree, words);
  if (!lfsconfig.empty()) (void)platform::files::write_atomic(file, "");
  return out;
}

}  // namespace

std::optional<std::string> GitPin::remote_lfsconfig(const std::string& remote, const std::string& revision) {
  auto changed =
      own_git({"log", "-1", "--format=%H", revision, "--not", fmt::format("--remotes={}", remote), "--", ".lfsconfig"});
  if (!changed || !platform::text::trim_white_space(*changed).empty()) return std::nullopt;
  auto text = own_git({"cat-file", "blob", revision + ":.lfsconfig"});
  return text ? std::move(*text) : std::string();
}

bool GitPin::lfs_attributed(const std::vector<std::string>& revisions, const std::optional<std::string>& remote) {
  for (const fs::path& file : lfs_attribute_files(configured(false), common_dir_)) {
    auto text = platform::files::read_file(file, std::size_t{16} << 20, platform::files::Links::follow,
                                           platform::files::Wipe::never);
    if (text && text->find("lfs") != std::string::npos) return true;
  }
  // The person's GIT_LITERAL_PATHSPECS would read the patterns as names.
  const std::vector<std::pair<std::string, std::string>> patterns = {{"GIT_LITERAL_PATHSPECS", "0"}};
  const std::vector<std::string> files = {"--", ".gitattributes", ":(glob)**/.gitattributes"};
  for (const std::string& revision : revisions) {
    std::vector<std::string> words = {"grep", "-l", "-F", "-e", "lfs", revision};
    words.insert(words.end(), files.begin(), files.end());
    if (auto found = own_search(words, patterns); !found || !platform::text::trim_white_space(*found).empty()) {
      return true;
    }
    if (!remote) continue;
    words = {"log",
             "-1",
             "--format=%H",
             "--no-show-signature",
             "-G",
             "lfs",
             revision,
             "--not",
             fmt::format("--remotes={}", *remote)};
    words.insert(words.end(), files.begin(), files.end());
    if (auto changed = own_git(words, patterns); !changed || !platform::text::trim_white_space(*changed).empty()) {
      return true;
    }
  }
  return false;
}

namespace {

// Why the `.lfsconfig` of the pushed revision `source`, which a pushed commit changed
// and the agent may have written, would steer the person's own git-lfs, where it
// does; `git` runs the pin's own git.
template <class Git>
std::optional<std::string> lfsconfig_steering(const Git& git, const std::string& source,
                                              const std::vector<ConfiguredSetting>& settings) {
  const auto said = [](std::string_view what) {
    return fmt::format(
        "The change's .lfsconfig {}, a file the agent may have written that git-lfs reads on your own pushes, so Quorb "
        "pushed nothing. Leave .lfsconfig as origin has it, and set what it should say in the repository's git "
        "configuration instead (git config lfs.url URL).",
        what);
  };
  auto entry = git({"ls-tree", "-z", "--full-tree", source, "--", ".lfsconfig"});
  if (!entry) return said(fmt::format("cannot be read: {}", entry.error().text));
  // "{mode} {type} {id}\t{path}"; nothing where the change removed it.
  const std::vector<std::string_view> fields =
      platform::text::split_words(std::string_view(*entry).substr(0, entry->find('\t')));
  if (fields.empty()) return std::nullopt;
  if (fields.size() < 3) return said("cannot be read");
  if (const auto what = lfsconfig_not_a_file(fields[0])) return said(fmt::format("is {}, not a file", *what));
  // Its includes as they are written: git resolves no relative one in a blob.
  auto listed = git({"config", "--blob", std::string(fields[2]), "--no-includes", "--list", "--name-only", "-z"});
  if (!listed) return said(fmt::format("cannot be read as git reads a configuration: {}", listed.error().text));
  std::vector<std::string> keys;
  for (std::string_view rest = *listed; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    if (end > 0) keys.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  const auto including = [](const std::string& key) {
    return key.starts_with("include.") || key.starts_with("includeif.");
  };
  if (const std::string named = lfsconfig_keys(keys, including); !named.empty()) {
    return said(fmt::format("includes another file ({})", named));
  }
  const auto unsafe = [](const std::string& key) { return !lfsconfig_safe(key); };
  if (const std::string named = lfsconfig_keys(keys, unsafe); !named.empty()) {
    return said(fmt::format("holds settings git-lfs takes only from a git configuration ({})", named));
  }
  const auto steering = [&](const std::string& key) { return lfsconfig_steers_address(key, settings); };
  if (const std::string named = lfsconfig_keys(keys, steering); !named.empty()) {
    return fmt::format(
        "git-lfs would send the LFS objects where the change's .lfsconfig says ({}), a file the agent may have "
        "written, so Quorb pushed nothing. Name the LFS address in the repository's git configuration instead (git "
        "config lfs.url URL), and git-lfs sends them there.",
        named);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, GitError> GitPin::lfsconfig_of_push(const std::string& remote,
                                                               const std::vector<std::string>& sources,
                                                               const std::vector<ConfiguredSetting>& settings) {
  const auto failed = [](std::string text) {
    return std::unexpected(GitError{GitError::Kind::failed, std::move(text)});
  };
  const auto git = [this](const std::vector<std::string>& arguments) { return own_git(arguments); };
  std::string lfsconfig;
  for (const std::string& source : sources) {
    // The `.lfsconfig` the remote already holds, which no pushed commit changed, is the
    // repository's, not the agent's: git-lfs reads it as it does on the person's push.
    if (auto held = remote_lfsconfig(remote, source)) {
      if (!lfsconfig.empty() && *held != lfsconfig) {
        return failed(
            "git-lfs would read another .lfsconfig for each branch Quorb pushes, so Quorb pushed nothing. Name the "
            "LFS address in the repository's git configuration (git config lfs.url URL), and git-lfs sends them "
            "there.");
      }
      if (!held->empty()) lfsconfig = std::move(*held);
      continue;
    }
    // One a pushed commit changed is read by no call of Quorb's, but by the person's
    // own git-lfs once the change is theirs.
    if (auto steers = lfsconfig_steering(git, source, settings)) return failed(std::move(*steers));
  }
  return lfsconfig;
}

std::optional<Pushed> pushed(const std::vector<std::string>& arguments) { return refspecs_after(arguments, "push"); }

std::expected<void, GitError> GitPin::fetch_lfs(const std::vector<std::string>& arguments) {
  const std::vector<ConfiguredSetting> settings = configured(false);
  if (!lfs_in_force(settings)) return {};
  // Where the person's checkouts leave LFS files as their pointers (`git lfs install
  // --skip-smudge`, GIT_LFS_SKIP_SMUDGE), a checkout needs no object: none is fetched.
  const bool skips = std::ranges::any_of(settings, [](const ConfiguredSetting& setting) {
    return (platform::text::ascii_iequals(setting.key, "filter.lfs.process") ||
            platform::text::ascii_iequals(setting.key, "filter.lfs.smudge")) &&
           setting.value.find("--skip") != std::string::npos;
  });
  const char* skip_smudge = std::getenv("GIT_LFS_SKIP_SMUDGE");
  const bool skipped = skip_smudge != nullptr &&
                       std::ranges::any_of(
                           std::array<std::string_view, 4>{"1", "true", "yes", "on"},
                           [&](std::string_view word) { return platform::text::ascii_iequals(skip_smudge, word); });
  if (skips || skipped) return {};
  const auto what = refspecs_after(arguments, "fetch");
  if (!what) return {};
  std::vector<std::string> words = {"lfs", "fetch", what->remote};
  for (const auto& [source, target] : what->refs) {
    // What the fetch updated: the refspec's target, else the remote's tracking ref.
    const std::string branch = source.starts_with("refs/heads/") ? source.substr(11) : source;
    const std::string ref = target != source && target.starts_with("refs/")
                                ? target
                                : fmt::format("refs/remotes/{}/{}", what->remote, branch);
    if (own_git({"rev-parse", "-q", "--verify", ref + "^{commit}"})) words.push_back(ref);
  }
  if (words.size() == 3) return {};
  // git-lfs writes into the repository on its first run there: it runs only where a
  // checkout of what was fetched (or of the worktree's own commits) can meet an LFS
  // file, so a repository that never used git-lfs stays as the person left it.
  std::vector<std::string> revisions(words.begin() + 3, words.end());
  revisions.emplace_back("HEAD");
  if (!lfs_attributed(revisions, std::nullopt)) return {};
  // The remote's `.lfsconfig` names where its LFS objects are, as git-lfs reads it on
  // the person's own fetch. An object the remote does not have is left for the
  // checkout that needs it to name.
  const std::string lfsconfig = remote_lfsconfig(what->remote, words[3]).value_or(std::string());
  if (auto fetched = lfs_run_reading(worktree_, lfs_outside(), lfsconfig, words);
      !fetched && fetched.error().kind == GitError::Kind::interrupted) {
    return std::unexpected(std::move(fetched.error()));
  }
  return {};
}

std::expected<std::vector<std::string>, GitError> GitPin::push_lfs(const std::vector<std::string>& arguments) {
  const std::vector<ConfiguredSetting> settings = configured(false);
  if (!lfs_in_force(settings)) return {};
  const auto what = pushed(arguments);
  if (!what) return {};
  std::vector<std::string> sources;
  for (const auto& [source, target] : what->refs) {
    if (!source.empty()) sources.push_back(source);
  }
  if (sources.empty()) return {};
  const auto failed = [](std::string text) {
    return std::unexpected(GitError{GitError::Kind::failed, std::move(text)});
  };
  const std::string& remote = what->remote;
  // git-lfs reads no `.lfsconfig` of the worktree in these calls (the agent's file):
  // the remote's own, or none; a pushed one that would steer the person's own pushes
  // stops the push, whether or not it sends an LFS object.
  auto lfsconfig = lfsconfig_of_push(remote, sources, settings);
  if (!lfsconfig) return std::unexpected(std::move(lfsconfig.error()));
  // Nothing of git-lfs's runs for a push whose commits can hold no LFS file.
  if (!lfs_attributed(sources, remote)) return {};
  // What the push sends: the objects the pushed commits name that the remote's
  // tracking refs do not reach. The dry run reads this repository alone (no lock
  // check on the server); where it sends nothing, there is nothing to check or send.
  std::vector<std::string> dry = {"lfs", "push", "--dry-run", remote};
  dry.insert(dry.end(), sources.begin(), sources.end());
  auto listed = git_run(worktree_, dry,
                        GitOptions{.deadline = std::nullopt,
                                   .env = {{"GIT_CONFIG_PARAMETERS", "'lfs.locksverify'='false'"}},
                                   .isolated = false,
                                   .screened = false});
  if (!listed) {
    if (listed.error().kind != GitError::Kind::failed) return std::unexpected(std::move(listed.error()));
    return failed(
        fmt::format("git-lfs could not list the LFS objects of what Quorb pushes, so Quorb pushed nothing: {}",
                    listed.error().text));
  }
  const std::vector<LfsSent> sent = lfs_sent(*listed);
  if (sent.empty()) return {};
  // What git-lfs stored inside the walls (and in the agent's copy) is the repository's
  // only once its hash says it is the object it names.
  if (auto taken = lfs_take(lfs_stores(), common_dir_ / "lfs" / "objects", sent); !taken) {
    return failed(fmt::format("{}, so Quorb pushed nothing", taken.error()));
  }
  // The first word is the command, so that a remote on a relative path is reached as
  // the product's other remote commands reach it.
  std::vector<std::string> words = {"lfs", "push", remote};
  words.insert(words.end(), sources.begin(), sources.end());
  if (auto uploaded = lfs_run_reading(worktree_, lfs_outside(), *lfsconfig, words); !uploaded) {
    if (uploaded.error().kind != GitError::Kind::failed) return std::unexpected(std::move(uploaded.error()));
    return failed(
        fmt::format("git-lfs could not send the LFS objects of what Quorb pushes, so Quorb pushed nothing: {}",
                    uploaded.error().text));
  }
  std::vector<std::string> ids;
  for (const LfsSent& object : sent) ids.push_back(object.oid);
  return ids;
}

std::size_t GitPin::lfs_unpushed() {
  std::lock_guard lock(wall_mutex_);
  return lfs_unpushed_.size();
}

void GitPin::lfs_push_ended(bool through, const std::vector<std::string>& sent) {
  std::lock_guard lock(wall_mutex_);
  if (through) {
    lfs_unpushed_.clear();
    return;
  }
  for (const std::string& oid : sent) {
    if (std::ranges::find(lfs_unpushed_, oid) == lfs_unpushed_.end()) lfs_unpushed_.push_back(oid);
  }
}

}  // namespace quorb::task::local
