#pragma once
// Scratch folders of delegated agent sessions: a private folder per session under
// the scratch root ("scratch" beside the lease root, so ~/.velquarine/scratch),
// marked with the session's name in ".session", that survives a reboot. The folder
// chosen for this process is recorded process-wide (`enable`, `enable_from_env`)
// so that delegated agents get it as VELQUARINE_SCRATCH. Also names this process's
// agent session, tells which process a session name stands for, and lists the
// sessions that hold a lease.
//
// The program chooses its folder at start (`enable_from_env_when_asked`) and makes
// it the first time a delegated session asks for it (`delegate_dir`), so that a
// start that delegates nothing writes nothing. The record is written once and read
// by any thread after; readers copy the path out.
//
// Folders are removed in two places only, so that starts of the program leave no
// folder behind: when the folder is chosen (`enable_from_env`,
// `enable_from_env_when_asked`), the marked folders under the root whose marker
// names a process that no longer runs (`remove_stale`), and at exit, this process's
// own folder when it holds nothing but its marker (`release_own`). A folder whose
// marker cannot be read, names no process or names a live one is kept, and no link
// is followed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quorb_lease/error.h"

namespace quorb_lease::scratch {

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// VELQUARINE_SCRATCH_ROOT, else "scratch" beside the lease root; else (`Unavailable`)
// "Quorb couldn't find your user folder; set VELQUARINE_SCRATCH_ROOT or
// VELQUARINE_LEASE_ROOT to choose the scratch root".
std::expected<std::filesystem::path, Error> root_from(const Lookup& env);
// The folder name for a session: [A-Za-z0-9.-] kept, ":" as "-", anything else
// "_", leading dots dropped, at most 96 characters, "session" when nothing is left.
std::string dir_name(std::string_view session);
// Makes the folder (and parents) owner-only, forcing an existing folder to 0700;
// (`Invalid`) "{} is not a directory" for a link or a file at the path, else `Io`.
std::expected<void, Error> make_private(const std::filesystem::path& path);
// The session's folder under the root, made private and marked (the marker is
// written only when missing).
std::expected<std::filesystem::path, Error> ensure(const std::filesystem::path& root, std::string_view session);
// `ensure` for this process's session, recorded on success.
std::expected<std::filesystem::path, Error> enable(const std::filesystem::path& root);
// VELQUARINE_SCRATCH when it can be made private, else `enable` under `root_from`
// after `remove_stale` of that root, with `release_own` at this process's exit; a
// failure of `ensure` there reads "the scratch directory could not be made under
// {root}: " before its sentence.
std::expected<std::filesystem::path, Error> enable_from_env();
// `enable_from_env` as chosen now (the environment is read and, without
// VELQUARINE_SCRATCH, the stale folders go now), its folder made and recorded only
// when `delegate_dir` is first asked. A failure then leaves nothing recorded, as
// it would have at start. A later `enable` or `enable_from_env` replaces the choice.
void enable_from_env_when_asked();
// Removes each folder directly under `root` (never a link, nor under a root that
// is one) whose name is `dir_name` of its marker and whose marker (a regular file,
// never a link) names a process (`session_pid`) other than this one that no longer
// runs; gives how many it removed. Unreadable entries and failed removals are
// passed over.
std::size_t remove_stale(const std::filesystem::path& root);
// Removes the recorded folder when its marker names this process and nothing but
// the marker is in it; true when it did.
bool release_own();
// The recorded folder, if any; the folder chosen by `enable_from_env_when_asked`
// is made at the first call.
std::optional<std::filesystem::path> delegate_dir();
// VELQUARINE_SESSION when set to valid UTF-8, else "quorb:{pid}".
std::string delegate_session();
// The process a session name "agent:pid" stands for, for the known agent words and
// ids above 1.
std::optional<std::uint32_t> session_pid(std::string_view session);
// The sessions holding an entry of the lease table, after a prune (saved when it
// dropped anything); empty when there is no table yet.
std::expected<std::set<std::string>, Error> live_sessions(const std::filesystem::path& lease_root);

}  // namespace quorb_lease::scratch
