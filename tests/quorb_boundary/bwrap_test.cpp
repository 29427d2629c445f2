// The boundary under real bubblewrap: what a confined command can and cannot do.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "quorb_boundary/boundary.h"
#include "support.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorb_boundary::boundary::Spec;

// Runs a shell script inside the boundary; the exit code (none after a signal).
std::optional<int> confined(const quorb_boundary::boundary::Boundary& boundary, const std::string& script,
                            std::string* output = nullptr) {
  auto command = boundary.command("/bin/bash", std::vector<std::string>{"-c", script});
  EXPECT_TRUE(command.has_value());
  command->env("PATH", "/usr/bin:/bin");
  const supervise::Ended ended = boundary_tests::run(std::move(*command));
  if (output != nullptr) *output = ended.out.text + ended.err.text;
  return ended.ending.code();
}

TEST(BoundaryUnderBubblewrap, WritesStayInTheWorkspace) {
  REQUIRE_BWRAP();
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "work");
  fs::create_directories(root / "outside");
  fs::create_directories(root / "tmp");
  Spec spec = Spec::make(root / "work");
  spec.temporary = root / "tmp";
  auto boundary = std::move(spec).build();
  ASSERT_TRUE(boundary.has_value()) << boundary.error().message();
  const fs::path temporary = boundary->writable.back();
  EXPECT_EQ(confined(*boundary, "echo in > " + (root / "work/a").string()), 0);
  EXPECT_EQ(test_support::read_text(root / "work/a"), "in\n");
  EXPECT_NE(confined(*boundary, "echo out > " + (root / "outside/b").string()), 0);
  EXPECT_FALSE(fs::exists(root / "outside/b"));
  EXPECT_EQ(confined(*boundary, "echo x > /dev/null && echo t > " + (temporary / "t").string()), 0);
  // No process outside the boundary is reachable through /proc.
  EXPECT_NE(confined(*boundary, "for p in /proc/[0-9]*; do echo x > $p/root" + (root / "outside/c").string() +
                                    " && exit 0; done 2>/dev/null; exit 1"),
            0);
  EXPECT_FALSE(fs::exists(root / "outside/c"));
  // A death by signal N comes back as exit 128 + N.
  EXPECT_EQ(confined(*boundary, "kill -TERM $$"), 128 + 15);
}

// Run as root (as CI and containers run), a confined command keeps no capability:
// it can neither remount the read-only root or a protected folder writable nor
// write through them.
TEST(BoundaryUnderBubblewrap, RootKeepsNoPowerInside) {
  REQUIRE_BWRAP();
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "work");
  fs::create_directories(root / "kept");
  Spec spec = Spec::make(root / "work").protecting(root / "kept");
  spec.temporary = root;
  auto boundary = std::move(spec).build();
  ASSERT_TRUE(boundary.has_value()) << boundary.error().message();
  std::string output;
  EXPECT_EQ(confined(*boundary,
                     boundary_tests::powers_script({"/", root / "kept"}) + "; { echo x > " +
                         (root / "kept/written").string() + "; echo y > " + (root / "outside").string() +
                         "; } 2>/dev/null; true",
                     &output),
            0);
  EXPECT_EQ(output, "CapEff:0000000000000000\n") << (::geteuid() == 0 ? "as root" : "as an ordinary user");
  EXPECT_FALSE(fs::exists(root / "kept/written"));
  EXPECT_FALSE(fs::exists(root / "outside"));
}

// A confined command cannot type into the terminal of the session that started it.
TEST(BoundaryUnderBubblewrap, TheCallersTerminalTakesNoInput) {
  REQUIRE_BWRAP();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  auto boundary = Spec::make(root).build();
  ASSERT_TRUE(boundary.has_value()) << boundary.error().message();
  EXPECT_EXIT(boundary_tests::run_beside_a_terminal([&] {
                auto command = boundary->command(
                    "/bin/sh", std::vector<std::string>{"-c", boundary_tests::terminal_injection_script()});
                if (!command) std::_Exit(2);
                command->env("PATH", "/usr/bin:/bin");
                return std::move(*command);
              }),
              ::testing::ExitedWithCode(0), "");
}

// A pinned program runs as it was read, at its own path, whatever replaced it since;
// the descriptor that carried its bytes does not reach it.
TEST(BoundaryUnderBubblewrap, APinnedProgramRunsAsItWasRead) {
  REQUIRE_BWRAP();
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path program = root / "tools/check";
  dir.write("tools/check", "#!/bin/sh\necho pinned \"$0\" \"$1\"; ls /proc/self/fd | tr '\\n' ' '\n");
  fs::permissions(program, fs::perms::owner_all);
  auto pinned = quorb_boundary::boundary::pin(program, 1 << 20);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
  platform::Sha256 hash;
  hash.update(test_support::read_text(program));
  EXPECT_EQ(pinned->digest, "sha256:" + platform::hex::encode_lower(hash.finish()));
  dir.write("tools/check", "#!/bin/sh\necho replaced\n");
  auto boundary = Spec::make(std::nullopt).sealed(program).build();
  ASSERT_TRUE(boundary.has_value()) << boundary.error().message();
  auto command = boundary->command(*pinned, std::vector<std::string>{"an argument"});
  ASSERT_TRUE(command.has_value()) << command.error().message();
  command->env("PATH", "/usr/bin:/bin");
  const supervise::Ended ended = boundary_tests::run(std::move(*command));
  EXPECT_EQ(ended.out.text, "pinned " + program.string() + " an argument\n0 1 2 3 ") << ended.err.text;
  EXPECT_EQ(quorb_boundary::boundary::pin(program, 4).error().message(),
            "can't set up the filesystem write boundary: File too large (os error 27)");
  EXPECT_EQ(quorb_boundary::boundary::pin("tools/check", 1 << 20).error().kind(),
            quorb_boundary::boundary::Error::Kind::NotAbsolute);
}

TEST(BoundaryUnderBubblewrap, ConfinedReadsSeeOnlyAllowedPaths) {
  REQUIRE_BWRAP();
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  dir.write("tools/readable.txt", "open");
  dir.write("secret/hidden.txt", "closed");
  fs::create_directories(root / "work");
  auto boundary = Spec::make(root / "work").readable(root / "tools").build();
  ASSERT_TRUE(boundary.has_value()) << boundary.error().message();
  std::string output;
  EXPECT_EQ(confined(*boundary, "cat " + (root / "tools/readable.txt").string(), &output), 0);
  EXPECT_EQ(output, "open");
  EXPECT_NE(confined(*boundary, "cat " + (root / "secret/hidden.txt").string()), 0);
  EXPECT_EQ(confined(*boundary, "echo w > " + (root / "work/out").string()), 0);
  EXPECT_NE(confined(*boundary, "echo w > " + (root / "tools/out").string()), 0);
}

TEST(BoundaryUnderBubblewrap, LocalNetworkOnlyHasItsOwnLoopback) {
  REQUIRE_BWRAP();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string reach = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(address.sin_port));

  auto open = Spec::make(std::nullopt).build();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(confined(*open, reach), 0);
  Spec spec = Spec::make(std::nullopt);
  spec.local_network_only = true;
  auto local = std::move(spec).build();
  ASSERT_TRUE(local.has_value());
  EXPECT_NE(confined(*local, reach), 0);  // the host's localhost is out of reach
  EXPECT_EQ(
      confined(*local, "exec 3<>/dev/tcp/127.0.0.1/1 || true; ip=$(cat /proc/net/dev | grep -c lo:); test $ip = 1"), 0);
  ::close(listener);
}

// A System V key that names nothing on the host now.
key_t unused_ipc_key() {
  static std::mt19937 random(std::random_device{}());
  for (;;) {
    const auto key = static_cast<key_t>(random() & 0x7fffffff);
    if (key == IPC_PRIVATE) continue;
    if (::shmget(key, 0, 0) < 0 && errno == ENOENT && ::msgget(key, 0) < 0 && errno == ENOENT) return key;
  }
}

// A host process's private System V objects: a 0600 shared-memory segment that
// holds "host-secret" and a 0600 message queue that holds one message; removed
// when dropped.
struct HostIpc {
  key_t shm_key = unused_ipc_key();
  key_t msg_key = unused_ipc_key();
  int shm_id = ::shmget(shm_key, 4096, IPC_CREAT | IPC_EXCL | 0600);
  int msg_id = ::msgget(msg_key, IPC_CREAT | IPC_EXCL | 0600);

  HostIpc() {
    EXPECT_GE(shm_id, 0) << std::strerror(errno);
    EXPECT_GE(msg_id, 0) << std::strerror(errno);
    void* at = ::shmat(shm_id, nullptr, 0);
    EXPECT_NE(at, reinterpret_cast<void*>(-1));
    if (at != reinterpret_cast<void*>(-1)) {
      std::memcpy(at, "host-secret", 12);
      ::shmdt(at);
    }
    struct {
      long type = 1;
      char text[8] = "hello";
    } message;
    EXPECT_EQ(::msgsnd(msg_id, &message, sizeof message.text, IPC_NOWAIT), 0);
  }
  ~HostIpc() {
    ::shmctl(shm_id, IPC_RMID, nullptr);
    ::msgctl(msg_id, IPC_RMID, nullptr);
  }

  // Makes both the user's own (as root can), so that the user reaches them by
  // ownership alone.
  void give_to(uid_t uid, gid_t gid) {
    shmid_ds segment{};
    ASSERT_EQ(::shmctl(shm_id, IPC_STAT, &segment), 0);
    segment.shm_perm.uid = uid;
    segment.shm_perm.gid = gid;
    ASSERT_EQ(::shmctl(shm_id, IPC_SET, &segment), 0);
    msqid_ds queue{};
    ASSERT_EQ(::msgctl(msg_id, IPC_STAT, &queue), 0);
    queue.msg_perm.uid = uid;
    queue.msg_perm.gid = gid;
    ASSERT_EQ(::msgctl(msg_id, IPC_SET, &queue), 0);
  }

  std::string canary() const {
    void* at = ::shmat(shm_id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return "(gone)";
    std::string text(static_cast<const char*>(at));
    ::shmdt(at);
    return text;
  }

  std::size_t messages() const {
    msqid_ds queue{};
    return ::msgctl(msg_id, IPC_STAT, &queue) == 0 ? queue.msg_qnum : 0;
  }
};

// Whether the key names a host segment or queue; removes what it names.
bool left_on_the_host(key_t key) {
  bool left = false;
  if (const int id = ::shmget(key, 0, 0); id >= 0) {
    left = true;
    ::shmctl(id, IPC_RMID, nullptr);
  }
  if (const int id = ::msgget(key, 0); id >= 0) {
    left = true;
    ::msgctl(id, IPC_RMID, nullptr);
  }
  return left;
}

// The boundary's command, run as `user` (through setpriv) when one is given.
platform::process::Command as_user(platform::process::Command command, std::optional<uid_t> user) {
  if (!user) return command;
  platform::process::Command wrapped("/usr/bin/setpriv");
  wrapped.args(std::vector<std::string>{"--reuid=" + std::to_string(*user), "--regid=" + std::to_string(*user),
                                        "--clear-groups", "--", command.program()});
  wrapped.args(command.arguments());
  wrapped.env("PATH", "/usr/bin:/bin");
  wrapped.new_session();
  return wrapped;
}

// A confined command, run as `user` or as this process's user, sees none of a host
// process's System V objects, by key or by id, and what it makes there ends with it.
void expect_no_shared_ipc(std::optional<uid_t> user) {
  auto boundary = Spec::make(std::nullopt).build();
  ASSERT_TRUE(boundary.has_value()) << boundary.error().message();
  HostIpc host;
  if (user) host.give_to(*user, *user);
  const key_t own_shm = unused_ipc_key();
  const key_t own_msg = unused_ipc_key();
  auto command = boundary->command(
      test_support::ipc_probe_program,
      std::vector<std::string>{std::to_string(host.shm_key), std::to_string(host.shm_id), std::to_string(host.msg_key),
                               std::to_string(host.msg_id), std::to_string(own_shm), std::to_string(own_msg)});
  ASSERT_TRUE(command.has_value()) << command.error().message();
  const supervise::Ended ended = boundary_tests::run(as_user(std::move(*command), user));
  EXPECT_EQ(ended.out.text, "shm-key:unseen shm-id:unseen msg-key:unseen msg-id:unseen made:yes\n") << ended.err.text;
  EXPECT_EQ(host.canary(), "host-secret");
  EXPECT_EQ(host.messages(), 1u);
  EXPECT_FALSE(left_on_the_host(own_shm)) << "the confined command's segment outlived it";
  EXPECT_FALSE(left_on_the_host(own_msg)) << "the confined command's queue outlived it";
}

// As this process's user: root, as CI and containers run, or an ordinary user.
TEST(BoundaryUnderBubblewrap, AConfinedCommandSharesNoSystemVIpcWithTheHost) {
  REQUIRE_BWRAP();
  expect_no_shared_ipc(std::nullopt);
}

TEST(BoundaryUnderBubblewrap, AConfinedCommandOfAnUnprivilegedUserSharesNoSystemVIpcWithTheHost) {
  REQUIRE_BWRAP();
  if (::geteuid() != 0) GTEST_SKIP() << "this process's own user is unprivileged: the test above runs as it";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv here to run a command as another user";
  constexpr uid_t nobody = 65534;
  auto boundary = Spec::make(std::nullopt).build();
  ASSERT_TRUE(boundary.has_value()) << boundary.error().message();
  auto trial = boundary->command("/bin/true", std::vector<std::string>{});
  ASSERT_TRUE(trial.has_value());
  const supervise::Ended tried = boundary_tests::run(as_user(std::move(*trial), nobody));
  if (!tried.ending.success()) {
    GTEST_SKIP() << "bubblewrap cannot confine a command of an unprivileged user here: " << tried.err.text;
  }
  expect_no_shared_ipc(nobody);
}

}  // namespace
