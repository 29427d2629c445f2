/*
 * Checks the private scratch folders that sessions get: how they are named, created, marked, found
 * stale and removed. A folder's name is derived from its session, and a `.session` file inside
 * records that session; cleanup needs the two to agree and the process in the marker to have
 * ended. The choice of folder is kept in the process between calls: an enable call sets it,
 * delegate_dir() returns it, and release_own() gives it up. The tests use real processes, links
 * and locks, since those decide what may be deleted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "platform/locked_file.h"

#include "quorb_lease/scratch.h"
#include "quorb_lease/table.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

TEST(LeaseScratch, DirNames) {
  using quorb_lease::scratch::dir_name;
  // A colon becomes "-", leading dots are dropped so that no name is hidden or climbs, and other
  // characters become "_". The replacement is per character, not per byte: the two-byte "é" gives
  // one underscore. What ends up empty is named "session", and the length stops at 96.
  EXPECT_EQ(dir_name("claude:1234"), "claude-1234");
  EXPECT_EQ(dir_name("..hidden"), "hidden");
  EXPECT_EQ(dir_name("a/b c"), "a_b_c");
  EXPECT_EQ(dir_name(".."), "session");
  EXPECT_EQ(dir_name(""), "session");
  EXPECT_EQ(dir_name("\xc3\xa9t\xc3\xa9"), "_t_");
  EXPECT_EQ(dir_name(std::string(200, 'x')), std::string(96, 'x'));
}

TEST(LeaseScratch, SessionPids) {
  using quorb_lease::scratch::session_pid;
  EXPECT_EQ(session_pid("claude:1234"), 1234u);
  EXPECT_EQ(session_pid("quorb:+77"), 77u);
  EXPECT_EQ(session_pid("cursor-agent:5"), 5u);
  // The name before the colon must be a known agent in exact case, and the rest a number above 1
  // that fits 32 bits: 99999999999 does not. A plus sign is accepted, but not a space or a second
  // colon.
  for (const char* none : {"claude:1", "claude:0", "claude:-5", "claude:", "bash:123", "Claude:12",
                           "claude:99999999999", "x:claude:5", "claude", "claude: 5"}) {
    EXPECT_FALSE(session_pid(none).has_value()) << none;
  }
}

TEST(LeaseScratch, RootsAndSessions) {
  auto root_of = [](const Vars& vars) {
    return quorb_lease::scratch::root_from([&](std::string_view name) -> std::optional<std::string> {
      auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    });
  };
  // The scratch root sits beside the lease root, so /data/leases gives /data/scratch. An explicit
  // scratch root wins over it, and an empty variable counts as unset.
  EXPECT_EQ(*root_of({{"VELQUARINE_LEASE_ROOT", "/data/leases"}}), fs::path("/data/scratch"));
  EXPECT_EQ(*root_of({{"VELQUARINE_SCRATCH_ROOT", "/s"}, {"VELQUARINE_LEASE_ROOT", "/data/leases"}}), fs::path("/s"));
  EXPECT_EQ(*root_of({{"VELQUARINE_SCRATCH_ROOT", ""}, {"HOME", "/h"}}), fs::path("/h/.velquarine/scratch"));
  // A bare relative name has no parent folder, so here the scratch root lands inside the lease
  // root.
  EXPECT_EQ(*root_of({{"VELQUARINE_LEASE_ROOT", "leases"}}), fs::path("leases/scratch"));
  EXPECT_EQ(root_of({{"VELQUARINE_LEASE_ROOT", ""}}).error().kind(), quorb_lease::ErrorKind::Unavailable);
  EXPECT_EQ(root_of({{"VELQUARINE_LEASE_ROOT", ""}}).error().message(),
            "Quorb couldn't find your user folder; set VELQUARINE_SCRATCH_ROOT or VELQUARINE_LEASE_ROOT to choose "
            "the scratch root");
  test_support::EnvGuard env;
  env.unset("VELQUARINE_SESSION");
  EXPECT_EQ(quorb_lease::scratch::delegate_session(), "quorb:" + std::to_string(::getpid()));
  // An empty session variable is treated like a missing one, and the process names itself by its
  // id.
  env.set("VELQUARINE_SESSION", "");
  EXPECT_EQ(quorb_lease::scratch::delegate_session(), "quorb:" + std::to_string(::getpid()));
  env.set("VELQUARINE_SESSION", "claude:42");
  EXPECT_EQ(quorb_lease::scratch::delegate_session(), "claude:42");
}

TEST(LeaseScratch, EnsureMakesPrivateMarkedFolders) {
  test_support::TempDir dir;
  const fs::path root = dir / "scratch";
  fs::create_directories(root / "claude-9");
  // The folder already exists and is open to others, so the test shows that ensure() tightens old
  // folders to 0700 as well as new ones.
  fs::permissions(root / "claude-9", fs::perms(0755));
  auto folder = quorb_lease::scratch::ensure(root, "claude:9");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, root / "claude-9");
  struct ::stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(test_support::read_text(*folder / ".session"), "claude:9");
  // An existing marker is not rewritten by a second ensure().
  dir.write("scratch/claude-9/.session", "kept");
  ASSERT_TRUE(quorb_lease::scratch::ensure(root, "claude:9"));
  EXPECT_EQ(test_support::read_text(*folder / ".session"), "kept");
  // A link is refused as the root even though it leads to a real folder, so folders are not
  // created through it.
  fs::create_directory_symlink(root, dir / "link");
  EXPECT_EQ(quorb_lease::scratch::ensure(dir / "link", "claude:9").error().message(),
            (dir / "link").string() + " is not a directory");
  dir.write("file", "");
  const auto file = quorb_lease::scratch::make_private(dir / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), quorb_lease::ErrorKind::Invalid);
  EXPECT_EQ(file.error().message(), (dir / "file").string() + " is not a directory");
}

TEST(LeaseScratch, LiveSessionsPruneAndCollapse) {
  test_support::TempDir dir;
  auto none = quorb_lease::scratch::live_sessions(dir / "leases");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Asking for live sessions must not create the lease root.
  EXPECT_FALSE(fs::exists(dir / "leases"));
  const fs::path root = dir / "leases";
  // Lives outside the block so that the locks are still held after the table guard is gone.
  std::vector<platform::Fd> held;
  {
    auto guard = quorb_lease::table::Guard::open(root);
    ASSERT_TRUE(guard);
    int n = 0;
    // Four entries, e0 to e3, of which three get a lock. "codex:9" holds two leases but appears
    // once in the resulting set, and "dead:1" is left without a lock on purpose.
    for (const char* session : {"codex:9", "claude:3", "codex:9", "dead:1"}) {
      quorb_lease::table::Entry entry;
      entry.id = "e" + std::to_string(n++);
      entry.holder.session = session;
      guard->table.leases.push_back(entry);
      if (std::string_view(session) != "dead:1") {
        auto file = platform::locked_file::open_shared_file(quorb_lease::table::held_lock(root, entry.id));
        ASSERT_TRUE(file && *platform::locked_file::try_lock(file->get()));
        held.push_back(std::move(*file));
      }
    }
    ASSERT_TRUE(guard->save());
  }
  auto sessions = quorb_lease::scratch::live_sessions(root);
  ASSERT_TRUE(sessions);
  EXPECT_EQ(*sessions, (std::set<std::string>{"claude:3", "codex:9"}));
  auto guard = quorb_lease::table::Guard::open(root);
  // The entry without a lock has been pruned from the table; both entries of "codex:9" remain.
  EXPECT_EQ(guard->table.leases.size(), 3u);
}

// The id of a process that has ended and been reaped.
std::uint32_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  EXPECT_GT(child, 0);
  int status = 0;
  // Reaping is what frees the id; before that the ended child would still exist as a zombie.
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return static_cast<std::uint32_t>(child);
}

TEST(LeaseScratch, AStartRemovesTheMarkedFoldersOfEndedProcessesOnly) {
  test_support::TempDir dir;
  const fs::path root = dir / "scratch";
  const std::string dead = std::to_string(ended_pid());
  // The parent process is alive for the whole test, which makes its id a dependable live one that
  // is not our own.
  const std::string alive = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  // Makes a properly marked folder; value() throws if that fails, so a broken setup does not pass
  // as a kept folder.
  const auto marked = [&](const std::string& session) { return quorb_lease::scratch::ensure(root, session).value(); };
  // Removed: the marker names a process that has ended; what the folder holds goes with it.
  const fs::path ended = marked("quorb:" + dead);
  dir.write("scratch/quorb-" + dead + "/notes/capture.png", "x");
  const fs::path ended_agent = marked("claude:" + dead);
  // Kept: a live process, this one, a name that is no process.
  const std::vector<fs::path> kept = {marked("claude:" + alive), marked("quorb:" + own), marked("my-session")};
  // Kept: a marker that cannot be read (a folder, a link), a folder named otherwise
  // than its marker, a link to a marked folder of an ended process.
  fs::create_directories(root / ("codex-" + dead) / ".session");
  // The linked file holds the right text for its folder, so the link is the one thing that saves
  // this folder.
  dir.write("amp-marker", "amp:" + dead);
  fs::create_directories(root / ("amp-" + dead));
  fs::create_symlink(dir / "amp-marker", root / ("amp-" + dead) / ".session");
  // The marker would belong to a folder named "goose-<id>", so the names disagree.
  dir.write("scratch/renamed/.session", "goose:" + dead);
  dir.write("elsewhere/.session", "grok:" + dead);
  fs::create_directory_symlink(dir / "elsewhere", root / ("grok-" + dead));
  dir.write("scratch/a-file", "quorb:" + dead);

  // The two marked folders of the ended process, "quorb-<id>" and "claude-<id>".
  EXPECT_EQ(quorb_lease::scratch::remove_stale(root), 2u);
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_FALSE(fs::exists(ended_agent));
  for (const auto& folder : kept) EXPECT_TRUE(fs::exists(folder / ".session")) << folder;
  for (const std::string& name :
       std::vector<std::string>{"codex-" + dead, "amp-" + dead, "renamed", "grok-" + dead, "a-file"}) {
    // symlink_status looks at the entry itself. A plain exists() would follow the "grok" link and
    // test its target instead.
    EXPECT_TRUE(fs::exists(fs::symlink_status(root / name))) << name;
  }
  EXPECT_EQ(test_support::read_text(dir / "elsewhere" / ".session"), "grok:" + dead);
  EXPECT_EQ(quorb_lease::scratch::remove_stale(dir / "missing"), 0u);

  // A root that is a link is not followed: the marked folder it leads to stays.
  const fs::path target = marked("quorb:" + dead);
  fs::create_directory_symlink(root, dir / "linked-root");
  EXPECT_EQ(quorb_lease::scratch::remove_stale(dir / "linked-root"), 0u);
  EXPECT_TRUE(fs::exists(target / ".session"));
}

// The program chooses its folder at start and makes it when a delegated session
// first asks: a start that delegates nothing writes nothing of its own, while the
// stale folders still go at start.
TEST(LeaseScratch, TheChosenFolderIsMadeWhenFirstAskedFor) {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  env.unset("VELQUARINE_SESSION").set("VELQUARINE_SCRATCH_ROOT", (dir / "scratch").string());
  const std::string dead = std::to_string(ended_pid());
  // A leftover of an ended process, there to show that cleanup happens at start even though
  // nothing new is created.
  dir.write("scratch/quorb-" + dead + "/.session", "quorb:" + dead);
  env.unset("VELQUARINE_SCRATCH");
  quorb_lease::scratch::enable_from_env_when_asked();
  // is_empty() throws when the folder is missing, so this also shows that the root itself was
  // kept.
  EXPECT_TRUE(fs::is_empty(dir / "scratch"));
  const fs::path own = dir / "scratch" / ("quorb-" + std::to_string(::getpid()));
  EXPECT_EQ(quorb_lease::scratch::delegate_dir(), own);
  EXPECT_EQ(test_support::read_text(own / ".session"), "quorb:" + std::to_string(::getpid()));
  // Asking again returns the same folder.
  EXPECT_EQ(quorb_lease::scratch::delegate_dir(), own);

  // A given folder is made private only when asked for too; the choice is read at
  // start, not when asked.
  env.set("VELQUARINE_SCRATCH", (dir / "given").string());
  quorb_lease::scratch::enable_from_env_when_asked();
  // Unset before the folder is asked for, to prove that the path was already stored at the
  // previous line.
  env.unset("VELQUARINE_SCRATCH");
  EXPECT_FALSE(fs::exists(dir / "given"));
  EXPECT_EQ(quorb_lease::scratch::delegate_dir(), dir / "given");
  struct ::stat info {};
  ASSERT_EQ(::stat((dir / "given").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A folder that cannot be made leaves the record as it was.
  test_support::TempDir other;
  other.write("file", "");
  // The root would lie below a regular file, so it cannot be created. delegate_dir() then still
  // returns the folder recorded before.
  env.set("VELQUARINE_SCRATCH_ROOT", (other / "file" / "scratch").string());
  quorb_lease::scratch::enable_from_env_when_asked();
  EXPECT_EQ(quorb_lease::scratch::delegate_dir(), dir / "given");
}

TEST(LeaseScratch, AtExitTheOwnFolderGoesWhenItHoldsOnlyItsMarker) {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  env.unset("VELQUARINE_SESSION");
  const fs::path root = dir / "scratch";
  // Unlike the variant that waits until asked, this one makes the folder at once.
  auto folder = quorb_lease::scratch::enable(root);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->filename(), "quorb-" + std::to_string(::getpid()));
  dir.write("scratch/" + folder->filename().string() + "/notes", "kept");
  // Anything besides the marker blocks the removal, and then the marker must stay too; without it
  // the folder could not be recognised as stale later.
  EXPECT_FALSE(quorb_lease::scratch::release_own());
  EXPECT_EQ(test_support::read_text(*folder / ".session"), "quorb:" + std::to_string(::getpid()));
  fs::remove(*folder / "notes");
  EXPECT_TRUE(quorb_lease::scratch::release_own());
  EXPECT_FALSE(fs::exists(*folder));
  // Just the session's folder goes; the root may hold folders of others.
  EXPECT_TRUE(fs::exists(root));

  // A session named for another process (the agent that runs this one) is its own.
  env.set("VELQUARINE_SESSION", "claude:" + std::to_string(::getppid()));
  folder = quorb_lease::scratch::enable(root);
  ASSERT_TRUE(folder) << folder.error().message();
  // The folder holds nothing but its marker, yet it is kept, because the session it names is the
  // parent process and may still be using it.
  EXPECT_FALSE(quorb_lease::scratch::release_own());
  EXPECT_TRUE(fs::exists(*folder / ".session"));
}

}  // namespace
