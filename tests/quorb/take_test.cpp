// The take of the agent's branch from its own Git folder: object files copied with
// their holes and within the disk's free space, a quarantine left by a take that was
// killed during its fetch, an index that cannot follow the branch, what the agent
// changed of the files that steer git, and the origin the agent is given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pin_bench.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "quorb/task/local.h"
#include "quorb/task/take.h"
#include "quorb_boundary/wall_git.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace quorb_take_test {
namespace {

namespace fs = std::filesystem;
namespace local = quorb::task::local;
namespace take = quorb::task::take;

std::string take_git(const fs::path& folder, const std::vector<std::string>& arguments) {
  auto out = local::git_out(folder, arguments);
  EXPECT_TRUE(out) << out.error().message();
  std::string text = out.value_or("");
  return text.substr(0, text.find('\n'));
}

void take_write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A main checkout `app` with one commit, its linked worktree `task` on `work`, and
// the agent's copy of the repository's Git folder in the run's folder `own`
// (`make_copy`: its refs and an empty object store of its own).
struct TakeBench {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  fs::path app = dir / "app";
  fs::path task = dir / "task";
  fs::path own = dir / "own";
  fs::path copy = own / "git/repository";

  TakeBench() {
    quorb_pin_bench::plain_git_environment(env, dir.path());
    fs::create_directories(app);
    take_git(app, {"init", "-q", "-b", "main"});
    dir.write("app/a.txt", "a\n");
    take_git(app, {"add", "-A"});
    take_git(app, {"commit", "-q", "-m", "first"});
    take_git(app, {"worktree", "add", "-q", "-b", "work", task.string()});
  }

  void make_copy() const {
    fs::create_directories(copy / "objects");
    fs::copy(app / ".git/refs", copy / "refs", fs::copy_options::recursive);
  }

  // A commit on `work` changing a.txt whose new objects git writes into the copy's
  // object store alone, named by the copy's branch; its id.
  std::string agent_commit(const std::string& text) {
    test_support::EnvGuard agent;
    agent.set("GIT_OBJECT_DIRECTORY", (copy / "objects").string())
        .set("GIT_ALTERNATE_OBJECT_DIRECTORIES", (app / ".git/objects").string())
        .set("GIT_INDEX_FILE", (dir / "agent-index").string());
    dir.write("agent.txt", text);
    const auto git = [&](std::vector<std::string> words) {
      words.insert(words.begin(), {"--git-dir", (app / ".git").string()});
      return take_git(dir.path(), words);
    };
    const std::string blob = git({"hash-object", "-w", (dir / "agent.txt").string()});
    git({"read-tree", "work"});
    git({"update-index", "--cacheinfo", "100644," + blob + ",a.txt"});
    const std::string commit = git({"commit-tree", "-p", "work", "-m", "the agent's", git({"write-tree"})});
    take_write(copy / "refs/heads/work", commit + "\n");
    return commit;
  }

  std::shared_ptr<local::GitPin> pin(const fs::path& program = local::git_program()) const {
    auto taken = local::GitPin::take(task, program);
    EXPECT_TRUE(taken) << taken.error().text;
    if (!taken) return nullptr;
    (*taken)->keep_agent_git(copy);
    return *taken;
  }

  std::vector<fs::path> quarantines() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(app / ".git/objects")) {
      if (entry.path().filename().string().starts_with(take::quarantine_prefix)) out.push_back(entry.path());
    }
    return out;
  }
};

// The bytes a file takes of the disk.
std::uint64_t take_allocated(const fs::path& file) {
  struct ::stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// A loose object file of a GiB that is one hole costs the take no disk: its copy
// keeps the hole, and the agent's commit beside it is taken.
TEST(Take, ASparseObjectFileIsCopiedWithItsHole) {
  TakeBench f;
  f.make_copy();
  const std::string commit = f.agent_commit("the agent's\n");
  const fs::path sparse = f.copy / "objects/ab" / std::string(38, 'c');
  fs::create_directories(sparse.parent_path());
  std::ofstream(sparse).close();
  ASSERT_EQ(::truncate(sparse.c_str(), std::int64_t{1} << 30), 0);
  if (take_allocated(sparse) > (std::uint64_t{1} << 20)) GTEST_SKIP() << "this file system keeps no holes";
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  auto taken = pin->take_agent_branch();
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_TRUE(*taken);
  EXPECT_EQ(take_git(f.app, {"rev-parse", "work"}), commit);
  const fs::path copied = f.own / "git/take.git/objects/ab" / std::string(38, 'c');
  EXPECT_EQ(fs::file_size(copied), std::uint64_t{1} << 30);
  EXPECT_LT(take_allocated(copied), std::uint64_t{1} << 20);
}

// An object file whose data is more than the disk of the run's folder has free is
// refused by name with that limit, before any of it is copied, and nothing is taken.
TEST(Take, AnObjectFileLargerThanTheFreeDiskIsRefusedByNameAndLimit) {
  TakeBench f;
  const test_support::SmallTmpfs disk(f.own, std::size_t{8} << 20);
  REQUIRE_SMALL_TMPFS(disk);
  f.make_copy();
  const std::string before = take_git(f.app, {"rev-parse", "work"});
  (void)f.agent_commit("the agent's\n");
  const fs::path dense = f.copy / "objects/cd" / std::string(38, 'd');
  fs::create_directories(dense.parent_path());
  std::string bytes(std::size_t{6} << 20, '\0');
  for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>((at * 2654435761u) >> 13);
  std::ofstream(dense, std::ios::binary) << bytes;
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  auto taken = pin->take_agent_branch();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, local::GitError::Kind::failed);
  const std::string said = taken.error().text;
  EXPECT_TRUE(said.starts_with("cannot take the agent's objects: its object file " + dense.string() + " holds " +
                               std::to_string(bytes.size()) + " bytes of data, more than the "))
      << said;
  EXPECT_TRUE(said.ends_with(" bytes free on the disk the run copies it to")) << said;
  EXPECT_EQ(take_git(f.app, {"rev-parse", "work"}), before);
  EXPECT_FALSE(fs::exists(f.own / "git/take.git/objects/cd" / std::string(38, 'd')));
}

// Kills with SIGKILL a process that takes the agent's branch once its git runs
// `words` (which then waits), and that git with it: whether git got that far.
bool take_killed_while(TakeBench& f, std::string_view words) {
  const fs::path started = f.dir / "started";
  const fs::path blocking = test_support::fake_program(
      f.dir / "blocking", "git",
      fmt::format("case \" $* \" in *' {} '*) echo $$ > '{}.part' && mv '{}.part' '{}' && exec /bin/sleep 600 ;; "
                  "esac\nexec {} \"$@\"\n",
                  words, started.string(), started.string(), started.string(), local::git_program().string()));
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    auto taken = local::GitPin::take(f.task, blocking);
    if (taken) {
      (*taken)->keep_agent_git(f.copy);
      (void)(*taken)->take_agent_branch();
    }
    ::_exit(0);
  }
  const bool reached = test_support::wait_for_file(started);
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!reached) return false;
  const pid_t git = static_cast<pid_t>(std::stol(test_support::read_text(started)));
  ::kill(-git, SIGKILL);
  ::kill(git, SIGKILL);
  return true;
}

// A take killed while git fetches leaves its quarantine in the repository's object
// store; the next take removes it (no live take holds it), leaves the one a live
// take holds, and lands the agent's commit.
TEST(Take, AQuarantineLeftByATakeKilledDuringItsFetchGoesWithTheNextTake) {
  TakeBench f;
  f.make_copy();
  const std::string commit = f.agent_commit("the agent's\n");
  auto live = take::Quarantine::make(f.app / ".git/objects");
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_TRUE(take_killed_while(f, "fetch")) << "the take never fetched";
  ASSERT_EQ(f.quarantines().size(), 2u) << "the killed take's quarantine beside the live one";

  auto pin = f.pin();
  ASSERT_TRUE(pin);
  auto taken = pin->take_agent_branch();
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_TRUE(*taken);
  EXPECT_EQ(take_git(f.app, {"rev-parse", "work"}), commit);
  EXPECT_EQ(f.quarantines(), std::vector<fs::path>{live->path()});
  EXPECT_TRUE(local::git_out(f.app, {"fsck", "--no-dangling", "--no-progress"}));
}

// A take killed while git reads the agent's configuration (one that names a ref
// storage, which git itself is asked about) leaves what it gave git to read only in
// a folder the pin holds: the next run's pin takes it away with the rest of the killed
// run's, and nothing stays in the temporary folder.
TEST(Take, ATakeKilledWhileGitReadsTheCopysConfigurationLeavesNothingInTheTemporaryFolder) {
  TakeBench f;
  const fs::path temporary = f.dir / "tmp";
  fs::create_directories(temporary);
  f.env.set("TMPDIR", temporary.string());
  f.make_copy();
  f.agent_commit("the agent's\n");
  take_write(f.copy / "config", "[core]\n\tnote = refstorage\n");
  ASSERT_TRUE(take_killed_while(f, "config --file")) << "the take never had git read the configuration";

  auto pin = f.pin();
  ASSERT_TRUE(pin);
  auto taken = pin->take_agent_branch();
  ASSERT_TRUE(taken) << taken.error().text;
  pin.reset();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temporary)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A take killed while it copies one of the agent's object files (here by the file
// size limit, whose signal ends it mid-write as a kill would) leaves no cut copy
// under the object's name: the next take copies the object whole and lands the
// commit.
TEST(Take, ATakeKilledWhileItCopiesAnObjectLeavesNoCutCopy) {
  TakeBench f;
  f.make_copy();
  std::mt19937 random(7);
  std::string large(std::size_t{1} << 20, '\0');
  for (char& byte : large) byte = static_cast<char>(random());
  const std::string commit = f.agent_commit(large);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    const ::rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto taken = local::GitPin::take(f.task, local::git_program());
    if (taken) {
      (*taken)->keep_agent_git(f.copy);
      (void)(*taken)->take_agent_branch();
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the take was not cut short: " << status;

  auto pin = f.pin();
  ASSERT_TRUE(pin);
  auto taken = pin->take_agent_branch();
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_TRUE(*taken);
  EXPECT_EQ(take_git(f.app, {"rev-parse", "work"}), commit);
  EXPECT_EQ(take_git(f.app, {"cat-file", "-s", "work:a.txt"}), std::to_string(large.size()));
  EXPECT_TRUE(local::git_out(f.app, {"fsck", "--no-dangling", "--no-progress"}));
}

// A take's own folder that a killed take left half made (its folders there, its
// files not all written) is made again by the next take, which lands the commit.
TEST(Take, ATakesOwnFolderLeftHalfMadeIsMadeAgain) {
  TakeBench f;
  f.make_copy();
  (void)f.agent_commit("the agent's\n");
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  auto first = pin->take_agent_branch();
  ASSERT_TRUE(first) << first.error().text;
  const fs::path take = f.own / "git/take.git";
  for (const char* written : {"HEAD", "objects/info/alternates", "config"}) {
    SCOPED_TRACE(written);
    fs::remove(take / written);
    const std::string commit = f.agent_commit(std::string("again without ") + written + "\n");
    auto taken = pin->take_agent_branch();
    ASSERT_TRUE(taken) << taken.error().text;
    EXPECT_TRUE(*taken);
    EXPECT_EQ(take_git(f.app, {"rev-parse", "work"}), commit);
  }
  EXPECT_TRUE(local::git_out(f.app, {"fsck", "--no-dangling", "--no-progress"}));
}

// A worktree whose index git cannot write (another git holds its lock) keeps its
// index; the branch moved all the same, and the take says both, with git's words,
// once.
TEST(Take, ABranchWhoseIndexCannotFollowSaysItMovedAndTheIndexDidNot) {
  TakeBench f;
  f.make_copy();
  const std::string commit = f.agent_commit("the agent's\n");
  const fs::path lock = f.app / ".git/worktrees/task/index.lock";
  take_write(lock, "");
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  auto taken = pin->take_agent_branch();
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_TRUE(*taken);
  EXPECT_EQ(take_git(f.app, {"rev-parse", "work"}), commit);
  const std::vector<std::string> notices = pin->take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("the agent's branch refs/heads/work moved to " + commit +
                                     ", but the worktree's index did not follow it: "))
      << notices[0];
  EXPECT_NE(notices[0].find(lock.string() + "': File exists"), std::string::npos) << notices[0];
  EXPECT_TRUE(pin->take_notices().empty());
  // The record's line for it reads back as the sentence.
  take_write(f.dir / "store/t1.1.wall.jsonl",
             "{\"program\":\"/bin/sh\"}\n" + take::notice_line(notices[0]) + "{\"take\":3}\n");
  EXPECT_EQ(take::notices(f.dir / "store", "t1"), notices);
}

// The take's index follows the branch without looking at the worktree's files: the
// person's filter, which runs only inside the run's sandbox, does not run here on
// the agent's files, even where git would check a file the agent's commit stops
// tracking (its entry racily clean) before it leaves the index.
TEST(Take, TheIndexFollowsTheBranchWithoutRunningThePersonsFilter) {
  TakeBench f;
  const fs::path ran = f.dir / "filter-ran";
  const fs::path filter = test_support::fake_program(f.dir / "bin", "filter", ": > '" + ran.string() + "'\nexec cat\n");
  take_git(f.app, {"config", "filter.canary.clean", filter.string()});
  take_write(f.app / ".git/info/attributes", "* filter=canary\n");
  f.make_copy();
  // The agent's commit, in its copy, stops tracking a.txt and leaves the file.
  std::string commit;
  {
    test_support::EnvGuard agent;
    agent.set("GIT_OBJECT_DIRECTORY", (f.copy / "objects").string())
        .set("GIT_ALTERNATE_OBJECT_DIRECTORIES", (f.app / ".git/objects").string())
        .set("GIT_INDEX_FILE", (f.dir / "agent-index").string());
    const auto git = [&](std::vector<std::string> words) {
      words.insert(words.begin(), {"--git-dir", (f.app / ".git").string()});
      return take_git(f.dir.path(), words);
    };
    git({"read-tree", "work"});
    git({"update-index", "--force-remove", "a.txt"});
    commit = git({"commit-tree", "-p", "work", "-m", "untracked", git({"write-tree"})});
    take_write(f.copy / "refs/heads/work", commit + "\n");
  }
  // An index older than the files: git checks their contents before it drops them.
  const fs::path index = f.app / ".git/worktrees/task/index";
  fs::last_write_time(index, fs::last_write_time(index) - std::chrono::hours(1));
  fs::remove(ran);
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  auto taken = pin->take_agent_branch();
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_TRUE(*taken);
  EXPECT_FALSE(fs::exists(ran)) << "the person's filter ran outside the run's sandbox";
  EXPECT_EQ(take_git(f.app, {"rev-parse", "work"}), commit);
  EXPECT_TRUE(pin->take_notices().empty());
  EXPECT_TRUE(fs::exists(f.task / "a.txt"));
}

// What the agent changed in its copy of the files that make git read from elsewhere
// or of the worktree's HEAD is named, one sentence each; a copy as the wall made it
// gives none.
TEST(Take, WhatTheAgentChangedOfTheFilesThatSteerGitIsNamed) {
  TakeBench f;
  const fs::path common = f.app / ".git";
  const std::string head = test_support::read_text(common / "worktrees/task/HEAD");
  const auto made_copy = [&] {
    fs::remove_all(f.copy);
    take_write(f.copy / quorb_boundary::wall::alternates_file.path,
               (fs::canonical(common) / "objects" / std::string(quorb_boundary::wall::base_objects)).string() + "\n");
    take_write(f.copy / "worktrees/task/HEAD", head);
  };
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, {}},
      {"alternates",
       [&] { take_write(f.copy / "objects/info/alternates", "/elsewhere/objects\n"); },
       {"the agent changed objects/info/alternates in its own copy of the repository's Git folder"}},
      {"grafts and shallow",
       [&] {
         take_write(f.copy / "info/grafts", "x\n");
         take_write(f.copy / "shallow", "y\n");
       },
       {"the agent changed info/grafts in its own copy of the repository's Git folder",
        "the agent changed shallow in its own copy of the repository's Git folder"}},
      {"HEAD",
       [&] { take_write(f.copy / "worktrees/task/HEAD", "ref: refs/heads/main\n"); },
       {"the agent pointed the worktree's HEAD elsewhere in its own copy: \"ref: refs/heads/main\""}},
  };
  for (const Case& c : cases) {
    made_copy();
    c.plant();
    auto pin = f.pin();
    ASSERT_TRUE(pin) << c.name;
    EXPECT_EQ(pin->agent_findings(), c.named) << c.name;
  }
}

// The origin the agent is given is the path git fetches from: its URL as git
// rewrites it, a file URL's path, a relative path from the main checkout; none for
// one of another computer or without an origin.
TEST(Take, TheAgentsOriginIsThePathGitFetchesFrom) {
  struct Case {
    std::string name;
    std::optional<std::string> url;  // none: no origin
    std::function<std::optional<fs::path>(const TakeBench&)> wanted;
    std::vector<std::pair<std::string, std::string>> config = {};
  };
  const std::vector<Case> cases = {
      {"a sibling by a relative path", "../origin.git",
       [](const TakeBench& f) { return fs::canonical(f.dir.path()) / "origin.git"; }},
      {"an absolute path", "/srv/git/origin.git", [](const TakeBench&) { return fs::path("/srv/git/origin.git"); }},
      {"a file URL with an escape", "file:///srv/git/o%20r.git",
       [](const TakeBench&) { return fs::path("/srv/git/o r.git"); }},
      {"a file URL with a host", "file://localhost/srv/git/origin.git",
       [](const TakeBench&) { return fs::path("/srv/git/origin.git"); }},
      {"a URL the person rewrites to a path",
       "mirror:origin.git",
       [](const TakeBench&) { return fs::path("/srv/mirror/origin.git"); },
       {{"url./srv/mirror/.insteadOf", "mirror:"}}},
      {"HTTPS", "https://example.invalid/o/r.git", [](const TakeBench&) { return std::nullopt; }},
      {"scp-style", "git@example.invalid:o/r.git", [](const TakeBench&) { return std::nullopt; }},
      {"no origin", std::nullopt, [](const TakeBench&) { return std::nullopt; }},
  };
  for (const Case& c : cases) {
    TakeBench f;
    fs::create_directories(f.dir / "origin.git");
    take_git(f.dir / "origin.git", {"init", "-q", "--bare"});
    if (c.url) take_git(f.app, {"remote", "add", "origin", *c.url});
    for (const auto& [key, value] : c.config) take_git(f.app, {"config", key, value});
    auto pin = f.pin();
    ASSERT_TRUE(pin) << c.name;
    EXPECT_EQ(take::agent_origin(f.task, pin->common_dir()), c.wanted(f)) << c.name;
  }
}

// A configuration in the copy that the take cannot read as a small regular file (a
// FIFO no one writes, a link out of the copy) is refused by name: git is never set
// to read it, and the branch stays.
TEST(Take, ACopysConfigurationItCannotReadIsRefused) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link");
    TakeBench f;
    f.make_copy();
    const std::string before = take_git(f.app, {"rev-parse", "work"});
    f.agent_commit("the agent's\n");
    if (fifo) {
      ASSERT_EQ(::mkfifo((f.copy / "config").c_str(), 0600), 0);
    } else {
      f.dir.write("elsewhere", "[extensions]\n\trefStorage = files\n");
      fs::create_symlink(f.dir / "elsewhere", f.copy / "config");
    }
    auto pin = f.pin();
    ASSERT_TRUE(pin);
    auto taken = pin->take_agent_branch();
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().text.starts_with("cannot read the agent's configuration " + (f.copy / "config").string()))
        << taken.error().text;
    EXPECT_EQ(take_git(f.app, {"rev-parse", "work"}), before);
  }
}

// A repository that uses git-lfs (its filter in the repository's configuration), its
// origin a bare repository beside it, and on the task's branch a commit whose
// data.bin is an LFS pointer (`point_to`), with the agent's copy made after it; the
// agent's git-lfs stores its objects in its copy's LFS store (`agent_object`).
struct LfsTakeBench : TakeBench {
  fs::path origin = dir / "origin.git";

  LfsTakeBench() {
    take_git(dir.path(), {"init", "-q", "--bare", origin.string()});
    for (const auto& [key, value] :
         {std::pair<const char*, const char*>{"filter.lfs.process", "git-lfs filter-process"},
          {"filter.lfs.clean", "git-lfs clean -- %f"},
          {"filter.lfs.smudge", "git-lfs smudge -- %f"},
          {"filter.lfs.required", "true"}}) {
      take_git(app, {"config", key, value});
    }
    take_git(app, {"remote", "add", "origin", origin.string()});
    take_git(app, {"push", "-q", "origin", "main"});
  }

  static std::string oid(std::string_view bytes) { return platform::hex::encode_lower(platform::sha256(bytes)); }
  // Commits on the task's branch the pointer to an object `size` bytes long named `id`.
  void point_to(const std::string& id, std::uint64_t size) {
    dir.write("task/.gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    dir.write("task/data.bin",
              "version https://git-lfs.github.com/spec/v1\noid sha256:" + id + "\nsize " + std::to_string(size) + "\n");
    take_git(task, {"add", ".gitattributes", "data.bin"});
    take_git(task, {"commit", "-q", "-m", "data"});
    make_copy();
  }
  static fs::path object_in(const fs::path& store, const std::string& id) {
    return store / id.substr(0, 2) / id.substr(2, 2) / id;
  }
  fs::path agent_object(const std::string& id) const { return object_in(copy / "lfs/objects", id); }
  fs::path repository_object(const std::string& id) const { return object_in(app / ".git/lfs/objects", id); }
  // The product's own push of the task's branch, as the flows push.
  std::expected<std::string, local::GitError> push() const {
    return local::git_run(task, {"push", "-q", "--no-verify", "origin", "HEAD:refs/heads/landed"});
  }
  bool landed() const { return fs::exists(origin / "refs/heads/landed"); }
};

bool lfs_there() {
  if (fs::exists("/usr/bin/git-lfs")) return true;
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << "git-lfs is missing (scripts/setup installs it)";
  return false;
}

// The LFS objects git-lfs stored for the agent come into the repository's store, for
// the push to send, only where the push sends them and their hash is their name: an
// object that is what its name says reaches origin's LFS store; one that is not is
// not taken, and nothing is pushed, saying which.
TEST(TakeLfs, AnObjectThePushSendsComesInOnlyWhereItIsWhatItsNameSays) {
  if (!lfs_there()) GTEST_SKIP() << "git-lfs is missing";
  for (const bool true_to_name : {true, false}) {
    SCOPED_TRACE(true_to_name ? "what its name says" : "not what its name says");
    LfsTakeBench f;
    const std::string bytes = "the agent's data\n";
    const std::string id = LfsTakeBench::oid(bytes);
    f.point_to(id, bytes.size());
    f.dir.write(f.agent_object(id).lexically_relative(f.dir.path()).string(), true_to_name ? bytes : "planted\n");
    auto pin = f.pin();
    ASSERT_TRUE(pin);
    auto pushed = f.push();
    if (true_to_name) {
      ASSERT_TRUE(pushed) << pushed.error().text;
      EXPECT_EQ(test_support::read_text(LfsTakeBench::object_in(f.origin / "lfs/objects", id)), bytes);
      EXPECT_TRUE(f.landed());
      continue;
    }
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().text, "the LFS object " + id + " of data.bin that git-lfs stored in " +
                                       (f.copy / "lfs/objects").string() +
                                       " is not what its name says, so Quorb pushed nothing")
        << pushed.error().text;
    EXPECT_FALSE(fs::exists(f.repository_object(id)));
    EXPECT_FALSE(f.landed());
  }
}

// What the agent's store holds beside the objects a push sends is never read: a
// file of 64 MiB there, more than the disk of the repository's LFS store has free,
// keeps no push from landing; an object the push sends that is larger than that is
// refused by name and limit before any of it is copied.
TEST(TakeLfs, OnlyThePushsObjectsAreTakenEachWithinTheFreeDisk) {
  if (!lfs_there()) GTEST_SKIP() << "git-lfs is missing";
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "sent by the push" : "not sent");
    LfsTakeBench f;
    const test_support::SmallTmpfs disk(f.app / ".git/lfs", std::size_t{8} << 20);
    REQUIRE_SMALL_TMPFS(disk);
    const std::string bytes = "the agent's data\n";
    const std::string big(64, 'e');
    f.point_to(sent ? big : LfsTakeBench::oid(bytes), sent ? std::uint64_t{64} << 20 : bytes.size());
    if (!sent) f.dir.write(f.agent_object(LfsTakeBench::oid(bytes)).lexically_relative(f.dir.path()).string(), bytes);
    const fs::path planted = f.agent_object(big);
    fs::create_directories(planted.parent_path());
    std::ofstream(planted).close();
    ASSERT_EQ(::truncate(planted.c_str(), std::int64_t{64} << 20), 0);
    auto pin = f.pin();
    ASSERT_TRUE(pin);
    auto pushed = f.push();
    EXPECT_FALSE(fs::exists(f.repository_object(big)));
    if (!sent) {
      ASSERT_TRUE(pushed) << pushed.error().text;
      EXPECT_TRUE(f.landed());
      continue;
    }
    ASSERT_FALSE(pushed);
    const std::string& said = pushed.error().text;
    EXPECT_TRUE(said.starts_with("cannot take the LFS object " + big + " of data.bin from " +
                                 (f.copy / "lfs/objects").string() + ": it holds 67108864 bytes, more than the "))
        << said;
    EXPECT_TRUE(said.ends_with(" bytes free on the disk of the repository's LFS store, so Quorb pushed nothing"))
        << said;
    EXPECT_FALSE(f.landed());
  }
}

}  // namespace
}  // namespace quorb_take_test
