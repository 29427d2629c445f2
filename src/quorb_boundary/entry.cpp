#include "quorb_boundary/entry.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/process.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/landlock.h"
#include "quorb_boundary/plan.h"
#include "quorb_boundary/seccomp.h"
#include "quorb_boundary/unix_sockets.h"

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

// The words before "--": the entry's rules.
struct EntryWords {
  std::vector<const char*> beneath;
  std::vector<const char*> files;
  std::vector<const char*> connect;
  std::optional<int> version;
  bool own_network = false;
  const char* home = nullptr;
  char** program = nullptr;
};

// Reads the words; a word it does not know, a path that is not absolute, a version
// that is not a number or no program is a failure, said in `problem`.
bool entry_read_words(int argc, char** argv, EntryWords& words, std::string& problem) {
  int at = 0;
  for (; at < argc && std::string_view(argv[at]) != "--"; at += 2) {
    const std::string_view word = argv[at];
    if (word == plan::own_network_word) {
      words.own_network = true;
      --at;  // a word without a value
      continue;
    }
    const std::string_view value = at + 1 < argc ? std::string_view(argv[at + 1]) : std::string_view();
    if (word == plan::landlock_word && at + 1 < argc) {
      int version = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), version);
      if (error == std::errc() && end == value.data() + value.size() && version >= 0) {
        words.version = version;
        continue;
      }
    }
    if (word == plan::home_word && value.starts_with('/')) {
      words.home = argv[at + 1];
      continue;
    }
    std::vector<const char*>* list = word == plan::write_beneath_word ? &words.beneath
                                     : word == plan::write_file_word  ? &words.files
                                     : word == plan::connect_word     ? &words.connect
                                                                      : nullptr;
    if (list == nullptr || at + 1 >= argc || !value.starts_with('/')) {
      problem = "entry cannot read its words at " + std::string(word);
      return false;
    }
    list->push_back(argv[at + 1]);
  }
  if (at + 1 >= argc) {
    problem = "entry was given no program";
    return false;
  }
  words.program = argv + at + 1;
  return true;
}

// The Landlock version whose rights the entry uses: the one the wall was made for,
// which this kernel must have, or else the kernel's own.
bool entry_version(const EntryWords& words, int& version, std::string& problem) {
  const int kernel = landlock::abi();
  version = words.version.value_or(kernel);
  if (version > kernel) {
    problem = "was made for Landlock version " + std::to_string(version) + ", and this kernel has version " +
              std::to_string(kernel);
    return false;
  }
  return true;
}

// At most this many host sockets are hidden one by one: beyond it the entry would
// take seconds, and the wall is refused instead.
constexpr std::size_t entry_most_hidden_sockets = 4096;

bool entry_beneath_any(const std::string& path, const std::vector<const char*>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const char* folder) { return platform::files::lies_under(path, folder); });
}

// At most this many entries of the places the program writes are looked through
// for sockets bound at a relative path.
constexpr std::size_t entry_most_walked = 1'000'000;

// Adds the socket at `path` (by its real path) unless the program may reach it;
// false, with the problem said, once there are too many to hide.
bool entry_add_host_socket(const std::string& path, const EntryWords& words, std::set<std::string>& out,
                           std::string& problem) {
  auto real = platform::files::real_path(path);
  if (!real) return true;
  const std::string seen = real->string();
  if (entry_beneath_any(seen, words.connect)) return true;
  struct stat st {};
  if (::lstat(seen.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return true;
  out.insert(seen);
  if (out.size() > entry_most_hidden_sockets) {
    problem = "cannot hide this computer's path-named Unix sockets: there are more than " +
              std::to_string(entry_most_hidden_sockets) + " (Landlock version " +
              std::to_string(landlock::resolve_unix_abi) + ", Linux 7.1, keeps any number from the agent)";
    return false;
  }
  return true;
}

// The sockets in the places the program writes, each found where it lies, no link
// followed: a server outside made them there (none of the program's own is there
// yet).
bool entry_sockets_written(const EntryWords& words, std::set<std::string>& out, std::string& problem) {
  namespace fs = std::filesystem;
  std::size_t walked = 0;
  for (const char* place : words.beneath) {
    // (The sandbox's own /dev and /proc hold no socket of a server outside.)
    if (std::string_view(place) == "/dev" || std::string_view(place) == "/proc") continue;
    std::error_code error;
    for (fs::recursive_directory_iterator it(place, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      if (++walked > entry_most_walked) {
        problem = "cannot look for this computer's Unix sockets in the places the agent writes: they hold more than " +
                  std::to_string(entry_most_walked) + " entries (Landlock version " +
                  std::to_string(landlock::resolve_unix_abi) + ", Linux 7.1, keeps every socket from the agent)";
        return false;
      }
      std::error_code kind;
      if (it->symlink_status(kind).type() != fs::file_type::socket) continue;
      if (!entry_add_host_socket(it->path().string(), words, out, problem)) return false;
    }
  }
  return true;
}

// The host's path-named Unix sockets the program would see outside the folders
// whose sockets it may reach, by their real paths: those in the places it writes
// as well, which a server outside made there (none of the program's own is there
// yet). A socket bound at a relative path is listed without its folder: where the
// listing holds one, the places the program writes are looked through for theirs.
bool entry_host_sockets(const EntryWords& words, std::set<std::string>& out, std::string& problem) {
  auto listed = unix_sockets::of_this_namespace();
  if (!listed) {
    problem = "cannot list this computer's Unix sockets: " + platform::files::io_error_text(listed.error());
    return false;
  }
  for (const std::string& path : listed->paths) {
    if (!entry_add_host_socket(path, words, out, problem)) return false;
  }
  return !listed->relative || entry_sockets_written(words, out, problem);
}

// On a kernel whose Landlock cannot keep the program from a socket made outside,
// covers each of the host's sockets with the null device, read-only: a connection
// there finds no socket. The mounts are made in a mount namespace of the entry's
// own, so that they never reach the one it was started in. A socket gone since the
// listing is left out. In a place the program writes the cover stays as well: a
// mount point cannot be removed or renamed over (EBUSY), and the program, without
// a capability and under Landlock, can unmount nothing (nor in a namespace of its
// own, where the mounts it was given are locked together).
bool entry_hide_host_sockets(const EntryWords& words, std::string& problem) {
  std::set<std::string> sockets;
  if (!entry_host_sockets(words, sockets, problem)) return false;
  if (sockets.empty()) return true;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    problem = "cannot hide this computer's Unix sockets: " + entry_error(errno);
    return false;
  }
  for (const std::string& socket : sockets) {
    if (::mount("/dev/null", socket.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      if (errno == ENOENT) continue;
      problem = "cannot hide the Unix socket " + socket + ": " + entry_error(errno);
      return false;
    }
    EntryMountAttributes attributes;
    attributes.attr_set = entry_mount_attr_rdonly;
    if (::syscall(entry_mount_setattr_call, AT_FDCWD, socket.c_str(), 0, &attributes, sizeof attributes) != 0) {
      problem = "cannot make the cover of " + socket + " read-only: " + entry_error(errno);
      return false;
    }
  }
  return true;
}

// A network namespace of the program's own, with loopback up: made after the
// host's socket listing was read, which a namespace of its own would not show.
bool entry_own_network(std::string& problem) {
  if (::unshare(CLONE_NEWNET) != 0) {
    problem = "cannot give the program a network of its own: " + entry_error(errno);
    return false;
  }
  const platform::Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", 3);
  if (control.get() < 0 || ::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) {
    problem = "cannot find the loopback of its own network: " + entry_error(errno);
    return false;
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) {
    problem = "cannot bring up the loopback of its own network: " + entry_error(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  EntryWords words;
  std::string problem;
  if (!entry_read_words(argc, argv, words, problem)) {
    entry_say("the run's sandbox " + problem);
    return entry_setup_failed;
  }
  int version = 0;
  const bool set_up = entry_version(words, version, problem) && entry_seal_devices(problem) &&
                      (version >= landlock::resolve_unix_abi || entry_hide_host_sockets(words, problem)) &&
                      (!words.own_network || entry_own_network(problem)) && entry_drop_capabilities(problem);
  if (!set_up) {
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
  if (!landlock::restrict_self({words.beneath, words.files, words.connect, version}, failed)) {
    entry_say(std::string("the run's sandbox cannot confine the agent's writes: ") + failed.step +
              (failed.path != nullptr ? std::string(" ") + failed.path : std::string()) + ": " +
              entry_error(failed.error));
    return entry_setup_failed;
  }
  if (int error = 0; !seccomp::load(error)) {
    entry_say("the run's sandbox cannot keep set-id bits from the agent's files: " + entry_error(error));
    return entry_setup_failed;
  }
  // A home that is not there (a service account's) is the run's own folder.
  if (words.home != nullptr) {
    const char* named = ::getenv("HOME");
    struct stat st {};
    if (named == nullptr || ::stat(named, &st) != 0 || !S_ISDIR(st.st_mode)) ::setenv("HOME", words.home, 1);
  }
  const char notice = '.';
  (void)!::write(boundary::start_notice_descriptor, &notice, 1);
  ::close(boundary::start_notice_descriptor);
  char** program = words.program;
  const auto found = platform::process::locate_program(platform::process::Command(program[0]));
  const std::error_code cannot = found ? platform::process::replace_with(*found, program) : found.error();
  entry_say(std::string(program[0]) + ": " + cannot.message());
  return entry_cannot_run;
}

}  // namespace quorb_boundary::entry
