// git-lfs under a pin: the objects git-lfs stored inside the walls come into the
// repository's LFS store checked by their hash, and the product's own pushes send
// the LFS objects of what they push, with nothing of the agent's tree steering
// where they go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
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

// Copies the object `name` from the folder `from` into the folder `into` (both held
// open), hashing it on the way: it goes in under its name only where its SHA-256 is
// that name. False for an object that is not what its name says.
std::expected<bool, std::error_code> lfs_take_one(int from, int into, const std::string& name) {
  const platform::Fd source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source) return std::unexpected(lfs_errno());
  struct ::stat info {};
  if (::fstat(source.get(), &info) != 0) return std::unexpected(lfs_errno());
  if (!S_ISREG(info.st_mode)) return false;
  const std::string partial = name + ".taking";
  (void)::unlinkat(into, partial.c_str(), 0);
  const platform::Fd target(::openat(into, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     platform::files::creation_mode(0644)));
  if (!target) return std::unexpected(lfs_errno());
  platform::Sha256 hash;
  std::string buffer(std::size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code error = lfs_errno();
      (void)::unlinkat(into, partial.c_str(), 0);
      return std::unexpected(error);
    }
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    hash.update(piece);
    if (!platform::files::write_all(target.get(), piece)) {
      const std::error_code error = lfs_errno();
      (void)::unlinkat(into, partial.c_str(), 0);
      return std::unexpected(error);
    }
  }
  const platform::Digest32 digest = hash.finish();
  if (platform::hex::encode_lower(digest) != name || ::fsync(target.get()) != 0 ||
      ::renameat(into, partial.c_str(), into, name.c_str()) != 0) {
    (void)::unlinkat(into, partial.c_str(), 0);
    return false;
  }
  return true;
}

// Takes every object of the LFS store `from` ("ab/cd/abcd…") that `into` lacks,
// each checked by its hash; no link is followed. The objects refused for their hash.
std::expected<std::size_t, std::error_code> lfs_take(const fs::path& from, const fs::path& into) {
  std::size_t refused = 0;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(from, error))) return refused;
  for (const fs::directory_entry& first : fs::directory_iterator(from, error)) {
    if (!first.is_directory() || first.is_symlink() || first.path().filename().string().size() != 2) continue;
    std::error_code inner;
    for (const fs::directory_entry& second : fs::directory_iterator(first.path(), inner)) {
      if (!second.is_directory() || second.is_symlink() || second.path().filename().string().size() != 2) continue;
      const fs::path folder = into / first.path().filename() / second.path().filename();
      std::vector<std::string> names;
      std::error_code listed;
      for (const fs::directory_entry& object : fs::directory_iterator(second.path(), listed)) {
        const std::string name = object.path().filename().string();
        const std::string prefix = first.path().filename().string() + second.path().filename().string();
        if (lfs_object_name(name) && name.starts_with(prefix) && !fs::exists(fs::symlink_status(folder / name, inner)))
          names.push_back(name);
      }
      if (names.empty()) continue;
      if (auto made = platform::files::ensure_dir(folder, 0777, platform::files::Links::refuse); !made) {
        return std::unexpected(made.error());
      }
      const platform::Fd source(::open(second.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const platform::Fd target(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!source || !target) return std::unexpected(lfs_errno());
      for (const std::string& name : names) {
        auto taken = lfs_take_one(source.get(), target.get(), name);
        if (!taken) return std::unexpected(taken.error());
        if (!*taken) ++refused;
      }
    }
  }
  return refused;
}

}  // namespace

std::optional<Pushed> pushed(const std::vector<std::string>& arguments) {
  auto at = std::ranges::find(arguments, "push");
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

std::expected<void, GitError> GitPin::push_lfs(const std::vector<std::string>& arguments) {
  const std::vector<ConfiguredSetting> settings = configured(false);
  const auto is = [](const ConfiguredSetting& setting, std::string_view key) {
    return platform::text::ascii_iequals(setting.key, key);
  };
  const bool lfs = std::ranges::any_of(settings, [&](const ConfiguredSetting& setting) {
    return (is(setting, "filter.lfs.process") || is(setting, "filter.lfs.clean")) &&
           setting.value.find("git-lfs") != std::string::npos;
  });
  if (!lfs) return {};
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
  // What git-lfs stored inside the walls (and in the agent's copy) is the repository's
  // only once its hash says it is the object it names.
  for (const fs::path& store : lfs_stores()) {
    auto taken = lfs_take(store, common_dir_ / "lfs" / "objects");
    if (!taken) {
      return failed(fmt::format("Quorb could not take the LFS objects git-lfs stored in {}: {}", store.string(),
                                platform::files::io_error_text(taken.error())));
    }
  }
  const std::string& remote = what->remote;
  // git-lfs reads no `.lfsconfig` in these calls (the agent's file): one that names an
  // LFS address would be left unheeded, so the push waits for the person's own.
  const bool named = std::ranges::any_of(
      settings, [&](const ConfiguredSetting& setting) { return is(setting, "lfs.url") || is(setting, "lfs.pushurl"); });
  if (!named) {
    for (const std::string& source : sources) {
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
  if (auto sent = git_run(worktree_, words); !sent) {
    if (sent.error().kind != GitError::Kind::failed) return std::unexpected(std::move(sent.error()));
    return failed(fmt::format(
        "git-lfs could not send the LFS objects of what Quorb pushes, so Quorb pushed nothing: {}", sent.error().text));
  }
  return {};
}

}  // namespace quorb::task::local
