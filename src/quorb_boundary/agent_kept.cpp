#include "quorb_boundary/agent_kept.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base64.h"
#include "platform/digest.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/locked_file.h"
#include "platform/record.h"
#include "platform/wipe.h"
#include "quorb_boundary/agent_login.h"
#include "quorb_boundary/wall.h"

namespace quorb_boundary::agent_kept {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The largest copy the run makes (as the wall's copies), and so the largest kept
// file: the copy and, for a configuration file, the person's file it was taken
// from, each in base64.
constexpr std::size_t agent_kept_copy_limit = 64ULL << 20;
constexpr std::size_t agent_kept_file_limit = 2 * (agent_kept_copy_limit / 3 * 4 + 4) + 4096;

// Whether `folder` is this account's private folder itself (not a link to one).
bool agent_kept_private_store(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// What a kept file holds: the digest of the person's file its copy was taken from,
// that file's bytes (for a configuration file), and the copy.
struct AgentKeptCopy {
  std::string person;
  std::string base;
  std::string copy;

  AgentKeptCopy() = default;
  AgentKeptCopy(const AgentKeptCopy&) = delete;
  AgentKeptCopy& operator=(const AgentKeptCopy&) = delete;
  ~AgentKeptCopy() {
    platform::wipe(base);
    platform::wipe(copy);
  }
};

// The kept file's bytes where it is a regular file in a private store of this
// account's; none otherwise (a link is never followed).
std::optional<std::string> agent_kept_bytes(const fs::path& file) {
  if (!agent_kept_private_store(file.parent_path())) return std::nullopt;
  auto bytes = platform::files::read_file(file, agent_kept_file_limit, platform::files::Links::refuse,
                                          platform::files::Wipe::on_failure);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string agent_kept_state(const std::optional<std::string>& bytes) {
  return bytes ? platform::digest::Sha256::of(*bytes).prefixed() : std::string();
}

std::optional<std::string> agent_kept_decoded(const std::string& text) {
  auto bytes = platform::base64::decode(text);
  if (!bytes) return std::nullopt;
  std::string out(bytes->begin(), bytes->end());
  platform::wipe(*bytes);
  return out;
}

// Reads the kept file's bytes as a kept copy of `what`; false where they are not one.
bool agent_kept_read(std::string_view bytes, What what, AgentKeptCopy& out) {
  auto value = platform::json::read_text(bytes, {.keep_duplicates = true});
  if (!value) return false;
  std::string person;
  std::string base;
  std::string copy;
  namespace record = platform::record;
  const bool read = record::read(*value, {.name = "KeptCopy", .positional = false, .deny_unknown = true},
                                 {record::required("person", person), record::defaulted("base", base),
                                  record::required("copy", copy)})
                        .has_value();
  value->clear();
  auto decoded_base = agent_kept_decoded(base);
  auto decoded_copy = agent_kept_decoded(copy);
  platform::wipe(base);
  platform::wipe(copy);
  if (!read || !decoded_base || !decoded_copy || (what == What::saves && decoded_base->empty()) ||
      !platform::digest::Sha256::parse(person, platform::digest::Case::lower, platform::digest::Prefix::required)) {
    return false;
  }
  out.person = std::move(person);
  out.base = std::move(*decoded_base);
  out.copy = std::move(*decoded_copy);
  return true;
}

// Replaces the kept file with `bytes` (none: removes it) where it is still as
// `state` says, under the store's lock. The new state, or none where it changed
// meanwhile or cannot be written.
std::optional<std::string> agent_kept_replace(const fs::path& file, std::string_view state,
                                              const std::optional<std::string>& bytes) {
  const fs::path folder = file.parent_path();
  if (bytes && !platform::files::ensure_private_dir(folder)) return std::nullopt;
  if (!agent_kept_private_store(folder)) return std::nullopt;
  auto opened = platform::locked_file::open_folder(folder);
  if (!opened || !platform::locked_file::lock(opened->get(), platform::locked_file::Lock::exclusive)) {
    return std::nullopt;
  }
  std::optional<std::string> now = agent_kept_bytes(file);
  const bool same = agent_kept_state(now) == state;
  if (now) platform::wipe(*now);
  if (!same) return std::nullopt;
  // (A link in its place is removed, never followed; so is a file going.)
  struct stat st {};
  if ((!bytes || (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) && ::unlink(file.c_str()) != 0 &&
      errno != ENOENT) {
    return std::nullopt;
  }
  if (!bytes) {
    (void)platform::files::sync_dir(folder);
    return std::string();
  }
  if (!platform::files::write_atomic(file, *bytes, 0600)) return std::nullopt;
  return agent_kept_state(bytes);
}

// Keeps `copy` as taken from the person's file `person` (its bytes then), or drops
// the kept file (`copy` none), where it is still as `state` says.
std::optional<std::string> agent_kept_keep(const fs::path& file, std::string_view state, What what,
                                           std::string_view person, const std::optional<std::string>& copy) {
  if (!copy) return agent_kept_replace(file, state, std::nullopt);
  Json record = Json::object();
  record["person"] = platform::digest::Sha256::of(person).prefixed();
  if (what == What::saves) record["base"] = platform::base64::encode(person);
  record["copy"] = platform::base64::encode(*copy);
  std::optional<std::string> bytes = platform::json::pretty(record);
  record.clear();
  auto out = agent_kept_replace(file, state, bytes);
  platform::wipe(*bytes);
  return out;
}

std::optional<std::string> agent_kept_read_own(const fs::path& path) {
  auto bytes = platform::files::read_file(path, agent_kept_copy_limit, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void agent_kept_write_own(const fs::path& path, std::string_view bytes) {
  (void)platform::files::write_atomic(path, bytes, 0600, {}, &platform::files::unsynced_writer());
}

// Keeps the agent's copy as it is now (`after`) once it was taken back where it may
// be: `person` is the person's file as the copy was made from it, `current` as it
// was when taken back, `taken` what was written into it.
void agent_kept_after(const Copied& copied, const std::string& person, const std::string& current,
                      const std::optional<std::string>& taken, const std::string& after) {
  const std::string state = agent_kept_read_own(state_of(copied.started)).value_or(std::string());
  const bool unchanged = current == person;
  std::optional<std::string> now;
  if (copied.what == What::saves) {
    // (Against the person's file as it is now where the person did not change it
    // meanwhile; otherwise against the one the copy was made from, so that the
    // person's changes win at the next start.)
    const std::string& base = !unchanged ? person : taken ? *taken : current;
    now = agent_kept_keep(copied.kept, state, copied.what, base, after);
  } else if (taken || !unchanged) {
    now = agent_kept_keep(copied.kept, state, copied.what, person, std::nullopt);
  } else if (agent_login::kept_as_own(copied.agent, person, after)) {
    now = agent_kept_keep(copied.kept, state, copied.what, person, after);
  }
  if (now) agent_kept_write_own(state_of(copied.started), *now);
}

}  // namespace

fs::path file_of(const fs::path& folder, privacy::Agent agent, What what, const fs::path& from) {
  const std::string key = fmt::format("{}\n{}\n{}\n{}", ::geteuid(), wall::agent_name(agent),
                                      what == What::login ? "login" : "configuration", from.native());
  return folder / (platform::digest::Sha256::of(key).hex() + ".json");
}

Start start(const fs::path& kept, What what, std::string_view person) {
  Start out{std::string(person), {}};
  if (kept.empty()) return out;
  std::optional<std::string> bytes = agent_kept_bytes(kept);
  out.state = agent_kept_state(bytes);
  AgentKeptCopy found;
  const bool usable = bytes && agent_kept_read(*bytes, what, found);
  if (bytes) platform::wipe(*bytes);
  if (!usable) return out;
  if (found.person == platform::digest::Sha256::of(person).prefixed()) {
    out.bytes = found.copy;
  } else if (what == What::login) {
    // The person logged in again, or their own agent refreshed their login: theirs
    // is the one to start with.
    if (auto dropped = agent_kept_replace(kept, out.state, std::nullopt)) out.state = std::move(*dropped);
  } else if (auto merged = agent_login::merged(found.base, found.copy, person)) {
    out.bytes = std::move(*merged);
  }
  return out;
}

fs::path person_of(const fs::path& started) { return fs::path(started.native() + ".person"); }
fs::path state_of(const fs::path& started) { return fs::path(started.native() + ".kept"); }

void take_back(const Copied& copied) {
  // A copy older than what it is compared with, and of its size, is as it was (one
  // of the same time may have been written in the clock's same tick after it).
  struct stat copy_stat {};
  struct stat started_stat {};
  if (::lstat(copied.copy.c_str(), &copy_stat) == 0 && ::lstat(copied.started.c_str(), &started_stat) == 0 &&
      copy_stat.st_size == started_stat.st_size &&
      std::pair(copy_stat.st_mtim.tv_sec, copy_stat.st_mtim.tv_nsec) <
          std::pair(started_stat.st_mtim.tv_sec, started_stat.st_mtim.tv_nsec)) {
    return;
  }
  const auto before = agent_kept_read_own(copied.started);
  const auto after = agent_kept_read_own(copied.copy);
  const auto person = agent_kept_read_own(person_of(copied.started));
  const auto real = platform::files::real_path(copied.from);
  if (!before || !after || !person || !real || *before == *after) return;
  const auto current = agent_kept_read_own(*real);
  if (!current) return;
  std::optional<std::string> taken;
  if (copied.what == What::login) {
    if (*current == *person && agent_login::same_account(copied.agent, *person, *after)) taken = *after;
  } else {
    taken = agent_login::kept_saves(*before, *after, *current, copied.workspace);
  }
  if (taken) {
    // Only over the file as it was read.
    struct stat st {};
    const auto again = agent_kept_read_own(*real);
    if (!again || *again != *current || ::stat(real->c_str(), &st) != 0) return;
    if (!platform::files::write_atomic(*real, *taken, static_cast<mode_t>(st.st_mode & 0600))) return;
    agent_kept_write_own(person_of(copied.started), *taken);
  }
  if (!copied.kept.empty()) agent_kept_after(copied, *person, *current, taken, *after);
  agent_kept_write_own(copied.started, *after);
}

}  // namespace quorb_boundary::agent_kept
