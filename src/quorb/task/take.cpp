// The take of the task's branch from the agent's own Git: its tip, its commit's
// objects through the take's own folder, what the agent changed of the files that
// steer git, the origin the agent is given, and the record of an index left behind.
#include "quorb/task/take.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/url.h"
#include "quorb_boundary/wall_git.h"

namespace quorb::task::take {

namespace {

namespace fs = std::filesystem;
namespace wall = quorb_boundary::wall;
using local::GitError;

// The most bytes read of a ref file, a HEAD or the alternates in the copy.
constexpr std::size_t kTakeRefBytes = 64 * 1024;
// The most bytes of the copy's packed refs read to find the branch.
constexpr std::size_t kTakePackedRefsBytes = std::size_t{64} << 20;
// The most bytes of the copy's configuration looked through for its ref storage.
constexpr std::size_t kTakeConfigBytes = std::size_t{16} << 20;
// The most bytes of a run's record of its sandboxes read for its takes.
constexpr std::size_t kTakeRecordBytes = std::size_t{256} << 20;

std::unexpected<GitError> take_failure(std::string text) {
  return std::unexpected(GitError{GitError::Kind::failed, std::move(text)});
}

// Whether `text` is one object id: 40 or 64 lower-case hex digits.
bool take_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A text of the copy as a sentence shows it: trimmed, quoted, at most 200 bytes.
std::string take_shown(std::string_view text) {
  return fmt::format(
      "\"{}\"", platform::text::utf8_lossy(platform::text::prefix_within(platform::text::trim_white_space(text), 200)));
}

// The bytes of a small file of the copy; none when there is no such entry, the
// read's error when it is there but no regular file this can read (a link, a
// folder, a FIFO, one too large).
std::expected<std::optional<std::string>, std::error_code> take_read_small(const fs::path& path) {
  auto bytes = platform::files::read_file(path, kTakeRefBytes, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error() == std::errc::no_such_file_or_directory || bytes.error() == std::errc::not_a_directory) {
    return std::optional<std::string>();
  }
  return std::unexpected(bytes.error());
}

// Whether the copy keeps its refs otherwise than in files: its format's name
// ("reftable", or what its configuration names), or none.
std::expected<std::optional<std::string>, GitError> take_ref_storage(const fs::path& copy, const Into& into) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(copy / "reftable", error))) return std::optional<std::string>("reftable");
  // Only a configuration that names the setting at all is read, by git's own reader
  // of the file, which runs nothing and follows no include: the take looks before
  // every git call of the run.
  const fs::path config = copy / "config";
  auto bytes = platform::files::read_file(config, kTakeConfigBytes, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  // One it cannot read as a small regular file (a link, a FIFO, a folder) is refused:
  // git would follow the link, or wait on the FIFO for ever.
  if (!bytes) {
    return take_failure(fmt::format("cannot read the agent's configuration {}: {}", config.string(),
                                    platform::files::io_error_text(bytes.error())));
  }
  if (platform::text::ascii_lower(*bytes).find("refstorage") == std::string::npos) {
    return std::optional<std::string>();
  }
  // Git reads the bytes read here, from a file of the run's own: the copy's may have
  // been made a link or a FIFO since.
  const auto unlooked = [&config](std::error_code failed) {
    return take_failure(fmt::format("cannot look through the agent's configuration {}: {}", config.string(),
                                    platform::files::io_error_text(failed)));
  };
  auto own = platform::files::make_temporary_file(into.scratch, "take-config-");
  if (!own) return unlooked(own.error());
  const auto written = platform::files::write_all(own->first.get(), *bytes);
  own->first.reset();
  if (!written) {
    fs::remove(own->second, error);
    return unlooked(written.error());
  }
  auto set = into.git({"config", "--file", own->second.string(), "--get", "extensions.refStorage"}, {});
  fs::remove(own->second, error);
  if (!set) {
    if (set.error().kind == GitError::Kind::not_runnable) return std::unexpected(std::move(set.error()));
    return std::optional<std::string>();
  }
  const std::string format(platform::text::trim_white_space(*set));
  if (format.empty() || platform::text::ascii_lower(format) == "files") return std::optional<std::string>();
  return std::optional<std::string>(format);
}

// The object id a ref's text names, or the sentence that refuses it.
std::expected<std::string, GitError> take_ref_id(std::string_view text, const std::string& branch) {
  const std::string_view trimmed = platform::text::trim_white_space(text);
  if (trimmed.starts_with("ref:")) {
    return take_failure(fmt::format(
        "the agent's branch {} in its copy is a symbolic ref to {}, which Quorb does not follow, so it was not taken",
        branch, take_shown(trimmed.substr(4))));
  }
  if (!take_object_id(trimmed)) {
    return take_failure(
        fmt::format("the agent's branch {} names no commit: its copy holds {}", branch, take_shown(text)));
  }
  return std::string(trimmed);
}

// The branch's line in the copy's packed refs ("{id} {ref}" lines after a "#"
// header, a "^" line after a tag): its object id, or none.
std::expected<std::optional<std::string>, GitError> take_packed_tip(const fs::path& copy, const std::string& branch) {
  const fs::path file = copy / "packed-refs";
  auto packed = platform::files::read_file(file, kTakePackedRefsBytes, platform::files::Links::refuse,
                                           platform::files::Wipe::never);
  if (!packed) {
    if (packed.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return take_failure(fmt::format("cannot read the agent's packed refs {}: {}", file.string(),
                                    platform::files::io_error_text(packed.error())));
  }
  for (std::string_view line : platform::text::split_lines(*packed)) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.starts_with('#') || line.starts_with('^')) continue;
    if (platform::text::trim_white_space(line.substr(space + 1)) != branch) continue;
    auto id = take_ref_id(line.substr(0, space), branch);
    if (!id) return std::unexpected(std::move(id.error()));
    return std::optional<std::string>(std::move(*id));
  }
  return std::optional<std::string>();
}

// The sentence of a branch that moved while the worktree's index could not follow.
std::string take_index_sentence(const std::string& branch, const std::string& commit, std::string_view said) {
  return fmt::format("the agent's branch {} moved to {}, but the worktree's index did not follow it: {}", branch,
                     commit, platform::text::trim_white_space(said));
}

}  // namespace

std::expected<std::optional<std::string>, GitError> agent_tip(const fs::path& copy, const Into& into) {
  const std::string& branch = into.branch;
  auto storage = take_ref_storage(copy, into);
  if (!storage) return std::unexpected(std::move(storage.error()));
  if (*storage) {
    return take_failure(fmt::format(
        "the agent's copy {} of the repository's Git folder keeps its refs in {} format, which Quorb does not read, "
        "so the agent's branch {} was not taken",
        copy.string(), take_shown(**storage), branch));
  }
  const fs::path file = copy / branch;
  const auto cannot_read = [&](std::error_code error) {
    return take_failure(fmt::format("cannot read the agent's branch {} in its copy {}: {}", branch, file.string(),
                                    platform::files::io_error_text(error)));
  };
  const auto real = platform::files::real_path(file);
  if (!real) {
    if (real.error() != std::errc::no_such_file_or_directory && real.error() != std::errc::not_a_directory) {
      return cannot_read(real.error());
    }
    return take_packed_tip(copy, branch);
  }
  const auto root = platform::files::real_path(copy);
  if (!root || !platform::files::lies_under(*real, *root)) {
    return take_failure(
        fmt::format("the agent's branch {} in its copy {} lies outside the copy", branch, file.string()));
  }
  auto bytes = take_read_small(file);
  if (!bytes) return cannot_read(bytes.error());
  if (!*bytes) return take_packed_tip(copy, branch);
  auto id = take_ref_id(**bytes, branch);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

std::expected<Taken, GitError> take_branch(const fs::path& copy, std::string& seen, const Into& into) {
  auto tip = agent_tip(copy, into);
  if (!tip) return std::unexpected(std::move(tip.error()));
  // None: the agent moved it nowhere.
  if (!*tip) return Taken{};
  const std::string agent = std::move(**tip);
  if (agent == seen) return Taken{};
  auto ours = into.git({"rev-parse", "-q", "--verify", into.branch}, {});
  if (!ours && ours.error().kind == GitError::Kind::not_runnable) return std::unexpected(std::move(ours.error()));
  const std::string old(ours ? platform::text::trim_white_space(*ours) : std::string_view());
  if (old == agent) {
    seen = agent;
    return Taken{};
  }
  if (auto why = into.changed()) return std::unexpected(GitError{GitError::Kind::changed, std::move(*why)});
  const auto is_commit = [&] {
    auto type = into.git({"cat-file", "-t", agent}, {});
    return type && platform::text::trim_white_space(*type) == "commit";
  };
  if (!is_commit()) {
    if (auto imported = import_objects(copy, agent, into); !imported) {
      return std::unexpected(std::move(imported.error()));
    }
    if (!is_commit()) {
      return take_failure(
          fmt::format("the agent's branch {} names {}, which is no commit, so it was not taken", into.branch, agent));
    }
  }
  auto moved = into.git({"update-ref", "-m", "pellumbrix: the agent's commits on its branch", into.branch, agent, old},
                        {});
  if (!moved) {
    return take_failure(fmt::format("git could not take the agent's branch {} into the repository: {}", into.branch,
                                    moved.error().text));
  }
  seen = agent;
  Taken out{.moved = true, .index = std::nullopt};
  // The worktree's index follows its branch (the agent's own index stays in its
  // copy); the files are the agent's as they are, and git looks at none of them
  // (`-i`): a check of a file the branch stops tracking would run the person's
  // filters on it here, outside the run's sandbox. Where it cannot, the branch moved
  // all the same, and that is said.
  if (!into.git({"read-tree", "-m", "-i", agent}, {})) {
    if (auto plain = into.git({"read-tree", agent}, {}); !plain) {
      out.index = take_index_sentence(into.branch, agent, plain.error().text);
    }
  }
  return out;
}

std::vector<std::string> findings(const fs::path& copy, const Pinned& pinned) {
  std::vector<std::string> out;
  const auto bytes = [](const fs::path& path) {
    auto read = take_read_small(path);
    return read && *read ? std::move(**read) : std::string();
  };
  const auto changed = [&out](std::string_view relative) {
    out.push_back(fmt::format("the agent changed {} in its own copy of the repository's Git folder", relative));
  };
  for (std::size_t at = 0; at < std::size(wall::steering_files); ++at) {
    const wall::SteeringFile& file = wall::steering_files[at];
    // The copy's own alternates name the repository's objects where the wall binds them.
    if (&file == &wall::alternates_file) {
      const std::string own = (pinned.common / "objects" / std::string(wall::base_objects)).string() + "\n";
      if (bytes(copy / file.path) != own) changed(file.path);
      continue;
    }
    const auto now = wall::steering_digest(copy / file.path);
    if (!now || at >= pinned.digests.size() || *now != pinned.digests[at]) changed(file.path);
  }
  const fs::path head = pinned.git_dir == pinned.common ? copy / "HEAD"
                                                        : copy / "worktrees" / pinned.git_dir.filename() / "HEAD";
  const std::string now = bytes(head);
  if (platform::text::trim_white_space(now) != platform::text::trim_white_space(pinned.head)) {
    out.push_back(fmt::format("the agent pointed the worktree's HEAD elsewhere in its own copy: {}", take_shown(now)));
  }
  return out;
}

std::optional<fs::path> agent_origin(const fs::path& worktree, const fs::path& common) {
  if (!local::git_out(worktree, {"config", "--get", "remote.origin.url"})) return std::nullopt;
  auto url = local::git_out(worktree, {"ls-remote", "--get-url", "origin"});
  if (!url) return std::nullopt;
  std::string text(platform::text::trim_white_space(*url));
  if (text.empty()) return std::nullopt;
  // "file://{host}/{path}": git leaves the host out and decodes the path's escapes.
  constexpr std::string_view file_scheme = "file://";
  if (text.starts_with(file_scheme)) {
    const std::size_t slash = text.find('/', file_scheme.size());
    if (slash == std::string::npos) return std::nullopt;
    return fs::path(platform::url::percent_decoded(std::string_view(text).substr(slash))).lexically_normal();
  }
  // Another computer's: a URL with a scheme, "host:path" (a ":" before any "/").
  if (text.find("://") != std::string::npos) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos && text.find('/') > colon) return std::nullopt;
  const fs::path path(text);
  if (path.is_absolute()) return path.lexically_normal();
  // As the overrides resolve a relative URL: from the main checkout.
  const fs::path main = common.filename() == ".git" ? common.parent_path() : common;
  return (main / path).lexically_normal();
}

std::string notice_line(std::string_view sentence) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["take"] = platform::text::utf8_lossy(sentence);
  return platform::json::compact(line) + "\n";
}

std::vector<std::string> notices(const fs::path& store, std::string_view task) {
  // The records by run, "{task}.{k}.wall.jsonl".
  std::vector<std::pair<std::uint64_t, fs::path>> records;
  std::error_code error;
  const std::string head = std::string(task) + ".";
  constexpr std::string_view tail = ".wall.jsonl";
  for (fs::directory_iterator entry(store, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(head) || !name.ends_with(tail) || name.size() <= head.size() + tail.size()) continue;
    const auto run = platform::text::ascii_digits(
        std::string_view(name).substr(head.size(), name.size() - head.size() - tail.size()));
    if (run) records.emplace_back(*run, entry->path());
  }
  std::ranges::sort(records);
  std::vector<std::string> out;
  for (const auto& [run, path] : records) {
    auto bytes = platform::files::read_file(path, kTakeRecordBytes, platform::files::Links::refuse,
                                            platform::files::Wipe::never);
    if (!bytes) continue;
    for (std::string_view line : platform::text::split_lines(*bytes)) {
      if (line.find("\"take\"") == std::string_view::npos) continue;
      const auto value = nlohmann::ordered_json::parse(line, nullptr, false);
      if (!value.is_object() || value.size() != 1 || !value.contains("take") || !value["take"].is_string()) continue;
      out.push_back(value["take"].get<std::string>());
    }
  }
  return out;
}

}  // namespace quorb::task::take
