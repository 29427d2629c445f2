#pragma once
// One sandbox on Linux, as a plan that bubblewrap carries out, and the one function
// that writes bubblewrap's arguments from it. The command boundary, the source guard
// and the run's sandbox for an outside agent each fill a plan; none writes
// bubblewrap's words of its own.
//
// A plan is read in this order, which is the order of its words:
//   - powerless: no capability (`--cap-drop ALL`, in a user namespace of its own
//     where this machine makes one; with the wall's entry, the two the entry needs
//     to make the shared device nodes read-only, and the one it needs to make a
//     network of the program's own, which it gives up before the program starts)
//     and IPC, UTS and cgroup namespaces of its own;
//   - the root: read-only, writable, or only the system folders and the readable
//     paths (read-only);
//   - a fresh `/dev` and a PID namespace with its own `/proc`, whose kernel settings
//     stay read-only;
//   - the places: hidden places, what is put back or made writable, and what is
//     sealed read-only, one list in the order the mounts apply (a later mount carves
//     out of what an earlier one made);
//   - a network namespace of its own (loopback only) when asked;
//   - a pinned program's bytes laid over its path (descriptor 3);
//   - the variables taken out of the environment, `--die-with-parent`, and "--";
//   - the words that start the program inside: the wall's entry with its rules
//     (the front `pellumbrix` with its hidden first word, which confines the
//     program's writes and the sockets it reaches with Landlock, keeps set-id bits
//     off its files, joins a session keyring of its own, tells that the sandbox is
//     set up and becomes the program), or the shell's start notice.
// The caller appends the program and its arguments.
//
// Pure argument building; any thread may call it.
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_boundary::plan {

// One mount, in bubblewrap's terms, and why the plan has it (the run's record of its
// sandboxes names it; bubblewrap's words do not depend on it).
struct Mount {
  enum class How {
    empty_folder,    // an empty folder (a tmpfs) over the path, read-only once the mounts are made
    cover,           // `source` (the run's own empty file) bound read-only over the path
    replace,         // `source` (a folder of the run's own) bound writable at the path
    keep,            // the path bound onto itself
    keep_read_only,  // the path bound onto itself, read-only
    link,            // a symbolic link to `source` at the path
    borrow,          // `source` (a place of this computer) bound read-only at the path
  };
  enum class Why {
    other,           // a plan that names no reason (the command boundary's, the guard's alone)
    home,            // a home covered by the run's own folder or an empty one
    hidden,          // a private place, an outside service or the runtime folder hidden
    temporary,       // the run's own temporary folder in the shared one's place
    system,          // a folder of the root the program is given (before Landlock's socket rule)
    workspace,       // the agent's workspace
    given,           // a path the run gives (the task store, its scratch, a step's readable folder)
    settings,        // a place the person's settings give every agent
    login,           // the agent's own login and state
    configuration,   // a copy of the agent's own configuration, the run's
    program_folder,  // a program folder in the agent's own places, read-only
    cache,           // a folder of the agent's own caches
    toolchain,       // a toolchain: a folder of its PATH, a toolchain home, a tool's package
    identity,        // git's identity and ignore files
    program,         // a program the run found
    sealed,          // a sealed path of the run (the hook bridge's socket folder)
    checkout,        // a check's sealed checkout
    output,          // a step's own output
    git,             // the workspace's Git pointers, configuration, hooks and refs
    guard,           // a source guard's rule
  };
  How how;
  std::filesystem::path path;
  std::filesystem::path source = {};
  Why why = Why::other;

  friend bool operator==(const Mount&, const Mount&) = default;
};

// The name of a reason as the run's record writes it ("home", "login", "cache",
// "output", "checkout", ...).
std::string_view why_name(Mount::Why why);

// The root: this computer's, read-only or writable; only the system folders and the
// readable paths (read-only); or only what the mounts put in it, in an empty folder
// of the sandbox's own that is read-only once they are made (`given`).
enum class Root { read_only, writable, system_folders, given };

// The wall's entry program and the Landlock rules it applies before it becomes the
// program: every file-system write right the kernel has beneath each folder, the
// write rights of a file on each file, none anywhere else; connections to path-named
// Unix sockets made outside the wall only beneath each `connect` folder (the hook
// bridge's socket folder) where the kernel can, and where it cannot, every socket of
// the host outside those folders and the writable places hidden by a mount. The
// entry uses the rights of Landlock version `landlock` (none: the kernel's own),
// and refuses to start on a kernel with less. With `own_network` it gives the
// program a network namespace of its own, loopback only (after it has read this
// computer's socket listing: bubblewrap's would be made before it). With `home` it
// sets HOME to that folder where HOME is unset or names no folder that is there.
struct Entry {
  std::filesystem::path program;
  std::vector<std::filesystem::path> write_beneath;
  std::vector<std::filesystem::path> write_files;
  std::vector<std::filesystem::path> connect = {};
  std::optional<int> landlock = std::nullopt;
  bool own_network = false;
  std::optional<std::filesystem::path> home = std::nullopt;
};

enum class Start { plain, shell_notice };

// The descriptor on which bubblewrap reads a pinned program's bytes.
inline constexpr int pinned_descriptor = 3;

struct Plan {
  bool user_namespace = false;
  Root root = Root::read_only;
  std::vector<std::filesystem::path> readable;  // Root::system_folders: bound read-only beside the system folders
  bool devices = true;
  bool own_proc = true;
  std::vector<Mount> mounts;
  bool own_network = false;
  std::optional<std::filesystem::path> pinned;  // bytes at descriptor 3, laid over this path (mode 0555)
  std::vector<std::string> unset;               // variables taken out of the environment
  bool die_with_parent = true;
  // The entry starts the program when there is one (and tells the start notice);
  // otherwise `start` says whether the shell's words tell it.
  std::optional<Entry> entry;
  Start start = Start::plain;
};

// The first word after "--" that starts the wall's entry in the front `pellumbrix`
// (no task name can be it), and the words of its rules.
inline constexpr std::string_view entry_word = "--enter-wall";
inline constexpr std::string_view write_beneath_word = "--write";
inline constexpr std::string_view write_file_word = "--write-file";
inline constexpr std::string_view connect_word = "--connect";
inline constexpr std::string_view landlock_word = "--landlock";
inline constexpr std::string_view home_word = "--home";
// A word without a value: the entry gives the program a network namespace of its
// own with loopback alone, after it has read this computer's socket listing (the
// step that asks for it grants the entry CAP_NET_ADMIN for loopback).
inline constexpr std::string_view own_network_word = "--own-network";

// The system folders a read-confined command sees (/usr, /bin, /sbin, /lib*, /etc,
// /nix/store).
std::span<const std::string_view> system_folders();
// The powerless words alone, which begin every plan's arguments.
std::vector<std::string> powerless_words(bool user_namespace);

// bubblewrap's arguments for the plan, up to the program.
std::vector<std::string> arguments(const Plan& plan);

}  // namespace quorb_boundary::plan
