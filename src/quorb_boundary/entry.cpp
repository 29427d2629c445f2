#include "quorb_boundary/entry.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/landlock.h"
#include "quorb_boundary/plan.h"

namespace quorb_boundary::entry {

namespace {

constexpr int entry_setup_failed = 125;
constexpr int entry_cannot_run = 127;
constexpr long keyctl_join_session_keyring = 1;

void entry_say(const std::string& line) {
  (void)platform::files::write_all(STDERR_FILENO, "pellumbrix: " + line + "\n");
}

std::string entry_error(int error) { return std::strerror(error); }

// The device nodes bubblewrap's fresh /dev binds from this computer: each is the
// computer's own node, whose mode an owner could change (root's `chmod 600
// /dev/null` reaches every program outside). Bound read-only they still read and
// write as devices, but their mode, owner and times cannot change.
constexpr const char* entry_shared_devices[] = {"/dev/null",   "/dev/zero",    "/dev/full",
                                                "/dev/random", "/dev/urandom", "/dev/tty"};

// The kernel's mount_setattr(2) and the one attribute it is asked for here.
constexpr long entry_mount_setattr_call = 442;
constexpr std::uint64_t entry_mount_attr_rdonly = 0x00000001;
struct EntryMountAttributes {
  std::uint64_t attr_set = 0;
  std::uint64_t attr_clr = 0;
  std::uint64_t propagation = 0;
  std::uint64_t userns_fd = 0;
};

// Makes the shared device nodes read-only where each is a mount of its own (inside
// bubblewrap; run by itself the entry finds the computer's /dev and leaves it). A
// node this process could not make read-only fails the entry when it runs as root,
// who owns the nodes.
bool entry_seal_devices(std::string& problem) {
  for (const char* node : entry_shared_devices) {
    EntryMountAttributes attributes;
    attributes.attr_set = entry_mount_attr_rdonly;
    if (::syscall(entry_mount_setattr_call, AT_FDCWD, node, 0, &attributes, sizeof attributes) == 0) continue;
    if (errno == ENOENT || errno == EINVAL) continue;
    if (::geteuid() != 0) continue;
    problem = std::string("cannot make ") + node + " read-only: " + entry_error(errno);
    return false;
  }
  return true;
}

// Gives up every capability, in the bounding and ambient sets as well, so that
// nothing the program runs can have one again. Fails when one is left.
bool entry_drop_capabilities(std::string& problem) {
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  for (unsigned long cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) {
    problem = "cannot give up its capabilities: " + entry_error(errno);
    return false;
  }
  __user_cap_data_struct left[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, left) != 0) {
    problem = "cannot read its capabilities: " + entry_error(errno);
    return false;
  }
  for (const auto& word : left) {
    if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) {
      problem = "kept a capability it gave up";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> beneath;
  std::vector<const char*> files;
  int at = 0;
  for (; at < argc && std::string_view(argv[at]) != "--"; at += 2) {
    const std::string_view word = argv[at];
    const bool rule = word == plan::write_beneath_word || word == plan::write_file_word;
    if (!rule || at + 1 >= argc || argv[at + 1][0] != '/') {
      entry_say("the run's sandbox entry cannot read its words at " + std::string(word));
      return entry_setup_failed;
    }
    (word == plan::write_beneath_word ? beneath : files).push_back(argv[at + 1]);
  }
  if (at + 1 >= argc) {
    entry_say("the run's sandbox entry was given no program");
    return entry_setup_failed;
  }
  char** program = argv + at + 1;

  std::string problem;
  if (!entry_seal_devices(problem) || !entry_drop_capabilities(problem)) {
    entry_say("the run's sandbox " + problem);
    return entry_setup_failed;
  }
  // A kernel without keyrings, or a filter that refuses the call, leaves the
  // program without them as well.
  if (::syscall(SYS_keyctl, keyctl_join_session_keyring, nullptr) < 0 && errno != ENOSYS && errno != EPERM) {
    entry_say("the run's sandbox cannot give the agent a session keyring of its own: " + entry_error(errno));
    return entry_setup_failed;
  }
  landlock::Failure failed{};
  if (!landlock::restrict_self(beneath, files, failed)) {
    entry_say(std::string("the run's sandbox cannot confine the agent's writes: ") + failed.step +
              (failed.path != nullptr ? std::string(" ") + failed.path : std::string()) + ": " +
              entry_error(failed.error));
    return entry_setup_failed;
  }
  const char notice = '.';
  (void)!::write(boundary::start_notice_descriptor, &notice, 1);
  ::close(boundary::start_notice_descriptor);
  const auto found = platform::process::locate_program(platform::process::Command(program[0]));
  const std::error_code cannot = found ? platform::process::replace_with(*found, program) : found.error();
  entry_say(std::string(program[0]) + ": " + cannot.message());
  return entry_cannot_run;
}

}  // namespace quorb_boundary::entry
