#pragma once
// What an agent keeps as its own between its runs of the copies a run gives it of
// the person's files (`wall::Copy`), and the take-back of one such copy when the
// run's own folder goes.
//
// A run takes a copy back into the person's file only as `agent_login.h` allows (a
// refreshed login of the same account, Claude Code's harmless saves). The rest of
// what the agent wrote there would be lost with the run, so that its next run
// started from the person's old login (a refresh token it may already have spent)
// and without its own state. Instead the copy is kept, in a store of the product's
// own that no sandbox shows (`~/.velquarine/agent-logins`, 0700, each file 0600 and
// written atomically), one file per account, agent, kind of copy and person's file,
// so that nothing of another person's, agent's or file's mixes in. Each kept copy
// names the person's file it was taken from, as that file was then:
//   - a login is kept where it names no other account than the person's
//     (`agent_login::kept_as_own`) and the person's file did not change during the
//     run; the next run starts with it only while the person's file is still as it
//     was, and once that changed (the person logged in again, or their own agent
//     refreshed it) the person's wins and the kept copy is dropped; a login that
//     is taken back into the person's file is kept no more;
//   - Claude Code's configuration file is kept whole; the next run starts with it
//     where the person's file is as it was, and otherwise with the person's file
//     merged with it (`agent_login::merged`: the person's file is the base, the
//     agent's only where the person's did not change).
// Runs of one account write a kept file one at a time (a lock on the store) and
// only over the file as each found it when its copy started: where another run
// changed it meanwhile, this run's copy is not kept, and the other's stays. A kept
// file that is a link, not a regular file, unreadable or not of this store's form
// is ignored and never followed, and so is a store that is not this account's
// private folder.
//
// Any thread may call these; the store's lock serialises processes and threads.
#include <filesystem>
#include <string>
#include <string_view>

#include "quorb_boundary/private_places.h"

namespace quorb_boundary::agent_kept {

// What a copy is: an agent's login file, or Claude Code's configuration file.
enum class What { login, saves };

// The kept file for the person's file `from`, copied for `agent` as `what`, in the
// store `folder`: named by a digest of this account's id, the agent, `what` and the
// path.
std::filesystem::path file_of(const std::filesystem::path& folder, privacy::Agent agent, What what,
                              const std::filesystem::path& from);

// What a copy starts as, and the kept file's state as the run found it (a digest of
// its bytes; empty where there was none to use), which its take-back compares.
struct Start {
  std::string bytes;
  std::string state;
};

// The bytes of a copy of the person's file, which holds `person` now, with the kept
// file `kept` (none where empty): as the header says. A kept login of the person's
// file as it was before is dropped here.
Start start(const std::filesystem::path& kept, What what, std::string_view person);

// A copy the run made and listed in its own folder: what it is, for which agent,
// the person's file, the copy, the file of what the copy started as (which becomes
// the copy as it was taken back, so that nothing is taken twice), the workspace
// (whose entry of Claude Code's `projects` may be taken back) and the kept file
// (none where empty). Beside `started` lie the person's file as it was when copied
// (`person_of`) and the kept file's state (`state_of`).
struct Copied {
  What what = What::login;
  privacy::Agent agent = privacy::Agent::none;
  std::filesystem::path from;
  std::filesystem::path copy;
  std::filesystem::path started;
  std::filesystem::path workspace;
  std::filesystem::path kept;
};
std::filesystem::path person_of(const std::filesystem::path& started);
std::filesystem::path state_of(const std::filesystem::path& started);

// Takes one copy back, when it changed since `started`: into the person's file as
// `agent_login.h` allows, only over that file as it was read (one that the person's
// own agent rewrote meanwhile is taken back into at the next chance), then keeps
// the copy as the header says. A copy or file that cannot be read is left as it is.
void take_back(const Copied& copied);

}  // namespace quorb_boundary::agent_kept
