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

std::expected<void, GitError> GitPin::push_lfs(const std::vector<std::string>& arguments) {
  const std::vector<ConfiguredSetting> settings = configured(false);
  const auto is = [](const ConfiguredSetting& setting, std::string_view key) {
    return platform::text::ascii_iequals(setting.key, key);
  };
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
  // git-lfs reads no `.lfsconfig` of the worktree in these calls (the agent's file):
  // one that a pushed commit changed and that names an LFS address would be left
  // unheeded, so the push waits for the person's own, for every remote or for this one.
  const bool named = std::ranges::any_of(settings, [&](const ConfiguredSetting& setting) {
    return is(setting, "lfs.url") || is(setting, "lfs.pushurl") ||
           is(setting, fmt::format("remote.{}.lfsurl", remote)) ||
           is(setting, fmt::format("remote.{}.lfspushurl", remote));
  });
  // The `.lfsconfig` the remote already holds, which no pushed commit changed, is the
  // repository's, not the agent's: git-lfs reads it as it does on the person's push.
  std::string lfsconfig;
  if (!named) {
    for (const std::string& source : sources) {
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
      auto addresses = git_run(worktree_, {"config", "--blob", source + ":.lfsconfig", "--name-only", "--get-regexp",
                                           "^(lfs\\.(push)?url|remote\\..*\\.lfs(push)?url)$"});
      if (!addresses || platform::text::trim_white_space(*addresses).empty()) continue;
      std::string keys;
      for (std::string_view line : platform::text::split_lines(*addresses)) {
        if (!line.empty()) keys += (keys.empty() ? "" : ", ") + std::string(line);
      }
      return failed(fmt::format(
          "git-lfs would send the LFS objects where the change's .lfsconfig says ({}), a file the agent may have "
          "written, so Quorb pushed nothing. Name the LFS address in the repository's git configuration instead (git "
          "config lfs.url URL), and git-lfs sends them there.",
          keys));
    }
  }
  // The first word is the command, so that a remote on a relative path is reached as
  // the product's other remote commands reach it.
  std::vector<std::string> words = {"lfs", "push", remote};
  words.insert(words.end(), sources.begin(), sources.end());
  if (auto sent = lfs_run_reading(worktree_, lfs_outside(), lfsconfig, words); !sent) {
    if (sent.error().kind != GitError::Kind::failed) return std::unexpected(std::move(sent.error()));
    return failed(fmt::format(
        "git-lfs could not send the LFS objects of what Quorb pushes, so Quorb pushed nothing: {}", sent.error().text));
  }
  return {};
}

}  // namespace quorb::task::local
