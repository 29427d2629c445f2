/*
 * Locates, reads and judges claim files, and deletes one on release. `path` turns a repository and
 * issue number into a file name, `read` loads that file through `IssueClaim::from_json`, and
 * `live` gives a reason while the claim still counts or none once it is stale. `release` joins
 * them under the lock from `lock`, so among programs that take the same lock the claim it judged
 * is the one it deletes. Neither `read` nor `live` takes the claims lock, so a caller that acts on
 * their answer must already hold it.
 */
#include "quorb_lease/claims.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/locked_file.h"
#include "platform/process.h"
#include "platform/record.h"
#include "platform/text.h"
#include "quorb_lease/scratch.h"
#include "supervise/job.h"

extern char** environ;

namespace quorb_lease::claims {

namespace {

// Owner and name each become a folder under the claims root, hence the narrow ASCII set and the
// refusal of "." and "..", which would move the path elsewhere. A slash is refused too: "a/b/c"
// fails because its second part is "b/c".
bool claim_name_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// The largest process id the system hands out; ids above it name no process.
std::uint64_t claim_pid_limit() {
  auto text = platform::files::read_file("/proc/sys/kernel/pid_max", 64, platform::files::Links::follow,
                                         platform::files::Wipe::never);
  // If the file cannot be read or holds no plain number, the fallback is 2^22, the highest limit
  // 64-bit Linux accepts.
  if (text) {
    if (auto value = platform::text::ascii_digits(platform::text::trim_white_space(*text))) return *value;
  }
  return 4194304;
}

bool claim_process_gone(std::uint32_t pid) {
  // An id above INT32_MAX would turn negative in the cast to pid_t, and signal calls take negative
  // ids for process groups, so it counts as gone before the probe.
  if (pid > claim_pid_limit() || pid > static_cast<std::uint32_t>(INT32_MAX)) return true;
  const std::error_code probe = platform::process::signal_probe(static_cast<pid_t>(pid));
  // Being denied permission still proves that the process exists, under another user, so that
  // error alone does not mean gone.
  return probe && probe != std::errc::operation_not_permitted;
}

}  // namespace

std::expected<IssueClaim, std::string> IssueClaim::from_json(const nlohmann::ordered_json& value) {
  namespace record = platform::record;
  IssueClaim out;
  auto read = record::read(
      value, {.name = "IssueClaim", .positional = false},
      {record::required("schema", out.schema), record::required("repository", out.repository),
       record::required("issue", out.issue), record::required("session", out.session),
       record::required("agent", out.agent), record::optional("pid", out.pid),
       record::optional("pid_started", out.pid_started), record::required("claimed_at_ms", out.claimed_at_ms)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<std::filesystem::path, Error> path(const std::filesystem::path& root, std::string_view repository,
                                                 std::uint64_t issue) {
  const std::size_t slash = repository.find('/');
  const bool valid = slash != std::string_view::npos && claim_name_part(repository.substr(0, slash)) &&
                     claim_name_part(repository.substr(slash + 1));
  if (!valid)
    return std::unexpected(Error::invalid(fmt::format("`{}` is not a repository; name it owner/name", repository)));
  // Lower case makes "Acme/Tool" and "acme/tool" share one claim: issue 7 of either is
  // claims/acme/tool/issue-7.json.
  return root / "claims" / platform::text::ascii_lower(repository.substr(0, slash)) /
         platform::text::ascii_lower(repository.substr(slash + 1)) / fmt::format("issue-{}.json", issue);
}

std::expected<platform::Fd, Error> lock(const std::filesystem::path& root) {
  if (auto made = platform::files::ensure_private_dir(root / "claims"); !made)
    return std::unexpected(Error::io(made.error()));
  auto file = platform::locked_file::open_shared_file(root / "claims" / ".lock", 0600);
  if (!file) return std::unexpected(Error::io(file.error()));
  if (auto locked = platform::locked_file::lock(file->get(), platform::locked_file::Lock::exclusive); !locked) {
    return std::unexpected(Error::io(locked.error()));
  }
  return std::move(*file);
}

std::expected<std::optional<IssueClaim>, Error> read(const std::filesystem::path& root, std::string_view repository,
                                                     std::uint64_t issue) {
  auto file = path(root, repository, issue);
  if (!file) return std::unexpected(file.error());
  auto bytes = platform::files::read_file(*file, std::size_t{1} << 20, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes) {
    // A missing file means the issue is unclaimed; other read failures stay errors, so an
    // unreadable claim is not mistaken for a free issue.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<IssueClaim>();
    return std::unexpected(Error::io(bytes.error()));
  }
  auto value = platform::json::read_text(*bytes, {.keep_duplicates = true});
  if (!value) return std::unexpected(Error::malformed(fmt::format("{}: {}", file->string(), value.error().message)));
  auto claim = IssueClaim::from_json(*value);
  if (!claim) return std::unexpected(Error::malformed(fmt::format("{}: {}", file->string(), claim.error())));
  // A well-formed claim with another schema reads as none, so `release` leaves its file in place
  // even when forced.
  if (claim->schema != claim_schema) return std::optional<IssueClaim>();
  return std::optional<IssueClaim>(std::move(*claim));
}

std::optional<std::string> started(std::uint32_t pid) {
  platform::process::Command command("ps");
  command.arg("-o").arg("lstart=").arg("-p").arg(std::to_string(pid));
  // `ps` prints the start time in its environment's zone and language: give it
  // this process's, so the text matches one written from the person's session.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, equals);
    if (name == "TZ" || name == "LANG" || name.starts_with("LC_")) {
      command.env(std::string(name), std::string(item.substr(equals + 1)));
    }
  }
  supervise::job::Job job(std::move(command));
  const supervise::Ended ended = job.run();
  // A failed `ps` gives none, which `live` treats like a process that has ended.
  if (!ended.ending.success()) return std::nullopt;
  const std::string text(platform::text::trim_white_space(ended.out.text));
  if (text.empty()) return std::nullopt;
  return text;
}

std::expected<std::optional<std::string>, Error> live(const std::filesystem::path& root, const IssueClaim& claim,
                                                      std::uint64_t now_ms, std::chrono::nanoseconds max_age) {
  const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count();
  // A claim stamped in the future gets age 0 instead of wrapping round to a huge number. Reaching
  // the limit is enough to be stale: claimed at 1000 with now at 5000 gives 4000, which a limit of
  // 4 s already ends.
  const std::uint64_t age = now_ms > claim.claimed_at_ms ? now_ms - claim.claimed_at_ms : 0;
  if (max_ms >= 0 && age >= static_cast<std::uint64_t>(max_ms)) return std::optional<std::string>();
  auto sessions = scratch::live_sessions(root);
  if (!sessions) return std::unexpected(sessions.error());
  if (sessions->contains(claim.session)) {
    return std::optional<std::string>(fmt::format("session {} holds a lease", claim.session));
  }
  // With no lease held by the session, a process decides: the claim's own pid if it has one, else
  // the pid found for the session. Without either the claim is stale.
  const std::optional<std::uint32_t> pid = claim.pid ? claim.pid : scratch::session_pid(claim.session);
  if (!pid) return std::optional<std::string>();
  if (*pid > 1 && claim_process_gone(*pid)) return std::optional<std::string>();
  // Process ids are reused, so a running pid counts only if its start time equals the recorded
  // text exactly; an unreadable start time makes the claim stale. A claim without `pid_started`
  // rests on the pid alone.
  if (claim.pid_started) {
    const auto now_started = started(*pid);
    if (!now_started || *now_started != *claim.pid_started) return std::optional<std::string>();
  }
  return std::optional<std::string>(fmt::format("its agent process {} is still running", *pid));
}

std::expected<std::optional<IssueClaim>, Refused> release(const std::filesystem::path& root,
                                                          std::string_view repository, std::uint64_t issue,
                                                          std::string_view session, std::uint64_t now_ms,
                                                          std::chrono::nanoseconds max_age, bool force) {
  // The name is checked before `lock` creates the claims folder, so a bad repository name leaves
  // nothing on disk.
  auto file = path(root, repository, issue);
  if (!file) return std::unexpected(Refused(file.error()));
  // `held` is not used again but must live until the function returns: closing it earlier would
  // let another program replace the claim between the check and the unlink.
  auto held = lock(root);
  if (!held) return std::unexpected(Refused(held.error()));
  auto claim = read(root, repository, issue);
  if (!claim) return std::unexpected(Refused(claim.error()));
  if (!*claim) return std::optional<IssueClaim>();
  if (!force && (*claim)->session != session) {
    auto reason = live(root, **claim, now_ms, max_age);
    if (!reason) return std::unexpected(Refused(reason.error()));
    if (*reason) {
      const std::uint64_t age = now_ms > (*claim)->claimed_at_ms ? now_ms - (*claim)->claimed_at_ms : 0;
      return std::unexpected(Refused(Held{**claim, **reason, age}));
    }
  }
  if (::unlink(file->c_str()) != 0) {
    // The file vanished after it was read, so the answer is the same as for an issue nobody
    // claimed.
    if (errno == ENOENT) return std::optional<IssueClaim>();
    return std::unexpected(Refused(Error::io({errno, std::system_category()})));
  }
  return claim;
}

}  // namespace quorb_lease::claims
