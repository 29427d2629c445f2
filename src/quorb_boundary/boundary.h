#pragma once
// The command boundary: what one child command may touch, and the confinement that
// holds it there.
//
// A caller describes the command in a `Spec` (the workspace and the paths it may
// write, paths that stay unwritten, paths it may read when reads are confined,
// whether outbound traffic stays on this computer). `Spec::build` checks and
// canonicalises every path, makes a private temporary folder, writes the sandbox
// profile (the macOS sandbox's language; built and written on every system) and
// gives a `Boundary`, which turns into commands. The profile (`profile.sb`) and the
// private temporary folder (`tmp`) each lie in a held folder of their own
// (`quorb-profile-XXXXXX` in the system's temporary folder, `quorb-bounded-XXXXXX` in
// the one `Spec::temporary` names), so that what a killed run left of them goes with
// the next one built:
//   - on macOS the command runs under `/usr/bin/sandbox-exec -f <profile>`;
//   - on Linux it runs under bubblewrap (`/usr/bin/bwrap`) with a sandbox plan
//     (`plan.h`) whose ordered list of mounts keeps the profile's rule that a later
//     line carves an exception out of what stands before it: the root read-only (or,
//     with confined reads, only
//     the system folders and the allowed paths), a fresh `/dev`, the protected and
//     sealed paths read-only, then the workspace and the writable paths (the private
//     temporary folder last) writable; a PID namespace with its own `/proc`, so that
//     no outside process's root can be reached through `/proc`; its own network
//     namespace (loopback only) for `local_network_only`. The command holds no
//     capability, even when the caller runs as root (`--cap-drop ALL`, in a user
//     namespace of its own where this machine allows one), so it can never remount
//     what the list made read-only. The program dies with its parent. A death by
//     signal N is reported as exit 128+N.
// Every bounded command starts in a session of its own, away from the caller's
// terminal, so that it cannot type into it (TIOCSTI); it leads its own process
// group there, which a group stop reaches as before.
// `build` fails with `NotInstalled` when the sandbox program is missing and with
// `Unusable` when a once-per-process probe finds it cannot confine a command here.
//
// A program that must run exactly as it was measured is `pin`ned first: its bytes
// are read once into a sealed in-memory copy, digested, and the bounded command
// runs that copy at the program's own path, so that replacing the file after it
// was measured changes nothing.
//
// Profiles allow everything and then take away; the order of their lines is part
// of their format. Paths in them are canonical and quoted by one rule (`quoted`).
//
// A Spec and a Boundary belong to one caller. A Boundary owns its profile file and
// private temporary folder and removes both when dropped; `hold` moves them into a
// `Held` that the supervised job keeps until the child has ended. `build` and
// `search_path` do blocking file-system work on the caller's thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"

namespace quorb_boundary::boundary {

class Error {
 public:
  enum class Kind {
    Unsupported,
    NotInstalled,
    Unusable,
    KernelLacks,
    Setting,
    NotAbsolute,
    Missing,
    Unquotable,
    Overlap,
    Io
  };

  static Error unsupported(std::string system);
  static Error not_installed(std::filesystem::path program);
  static Error unusable(std::filesystem::path program, std::string reason);
  // The kernel lacks a feature the sandbox needs (`what`: the feature, and what it
  // is for).
  static Error kernel_lacks(std::string what);
  // A setting of the person's keeps the sandbox from standing (`why`: the setting
  // and what it does, the whole sentence).
  static Error setting(std::string why);
  static Error not_absolute(std::filesystem::path path);
  static Error missing(std::filesystem::path path, std::string reason);
  static Error unquotable(std::filesystem::path path);
  static Error overlap(std::filesystem::path writable, std::filesystem::path protecting);
  static Error io(std::error_code code);
  // Io with the system's text where no error code is at hand (a program that could
  // not start).
  static Error io_text(std::string text);

  Kind kind() const { return kind_; }
  // The path the error is about (the program for NotInstalled and Unusable, the
  // writable path for Overlap).
  const std::filesystem::path& path() const { return path_; }
  // Overlap: the protected or sealed path.
  const std::filesystem::path& other() const { return other_; }
  // Unusable and Missing: the reason; Unsupported: the system's name; KernelLacks:
  // the feature; Setting: the sentence.
  const std::string& reason() const { return reason_; }
  const std::error_code& code() const { return code_; }

  // "the sandbox program {} is not installed", ... (one sentence per kind).
  std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_ = Kind::Io;
  std::filesystem::path path_;
  std::filesystem::path other_;
  std::string reason_;
  std::error_code code_;
};

// A temporary file or folder that is removed (a folder with its contents) when its
// owner drops it. Move-only.
//
// One in a held folder (`platform::files::make_held_temporary_dir`) is that folder's
// entry `inside` (the folder itself when empty): the whole folder goes when it is
// dropped, and its lock, which keeps the next runs' sweeps from it meanwhile, is let
// go after.
class Temporary {
 public:
  Temporary() = default;
  explicit Temporary(std::filesystem::path path) : path_(std::move(path)) {}
  Temporary(const std::filesystem::path& held_folder, platform::Fd held, const std::filesystem::path& inside = {});
  Temporary(Temporary&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        folder_(std::exchange(other.folder_, {})),
        held_(std::move(other.held_)) {}
  Temporary& operator=(Temporary&& other) noexcept;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path folder_;  // the held folder that goes, when it is one's
  platform::Fd held_;             // its lock, let go once it is gone
};

// What a running bounded command still needs: the private temporary folder and the
// profile file. Dropping it removes both.
struct Held {
  std::optional<Temporary> private_temporary;
  Temporary profile_file;
};

// The system's sandbox program: "/usr/bin/sandbox-exec" on macOS,
// "/usr/bin/bwrap" on Linux.
std::filesystem::path default_program();

// Whether `path` starts with `base` component by component (equal paths included).
bool within(const std::filesystem::path& path, const std::filesystem::path& base);

class Boundary;

// A program's bytes as they were read once: a sealed in-memory copy that nothing can
// change, and the digest of exactly those bytes.
struct Pinned {
  std::filesystem::path path;                 // canonical
  std::shared_ptr<const platform::Fd> bytes;  // the sealed copy
  std::string digest;                         // "sha256:" and 64 lower-case hexadecimal digits
};

// Pins `program` (an absolute path to a regular file of at most `limit` bytes):
// `NotAbsolute`, `Missing` with the system's text when it cannot be resolved or
// read, `Io` when the copy cannot be made (over `limit`: "file too large").
std::expected<Pinned, Error> pin(const std::filesystem::path& program, std::uint64_t limit);

class Spec {
 public:
  // A spec with empty lists, the system's sandbox program, no temporary folder and
  // both flags off.
  static Spec make(std::optional<std::filesystem::path> workspace);

  Spec writable(std::filesystem::path path) &&;
  Spec protecting(std::filesystem::path path) &&;
  Spec sealed(std::filesystem::path path) &&;
  // Also confines reads.
  Spec readable(std::filesystem::path path) &&;

  // Checks and canonicalises the paths, makes the private temporary folder and
  // writes the profile. Everything made is removed again on failure.
  std::expected<Boundary, Error> build() &&;

  std::vector<std::filesystem::path> writable_paths;
  std::vector<std::filesystem::path> protecting_paths;  // stay unwritten; may hold the workspace
  std::vector<std::filesystem::path> sealed_paths;      // stay unwritten; may not overlap anything writable
  std::vector<std::filesystem::path> readable_paths;
  std::filesystem::path program = default_program();
  std::optional<std::filesystem::path> workspace;
  std::optional<std::filesystem::path> temporary;  // where the private temporary folder is made
  bool confine_reads = false;
  bool local_network_only = false;
};

class Boundary {
 public:
  // `Spec::make` without a workspace.
  static Spec readonly();

  // The command that runs `program` (an absolute path) with `arguments` inside the
  // boundary. No environment, folder or streams are set.
  std::expected<platform::process::Command, Error> command(const std::filesystem::path& program,
                                                           std::span<const std::string> arguments) const;
  // The command that runs the pinned bytes of `program`, seen inside the boundary
  // read-only at the program's own path, with `arguments`. Linux only (elsewhere
  // `Unsupported`).
  std::expected<platform::process::Command, Error> command(const Pinned& program,
                                                           std::span<const std::string> arguments) const;

  // The PATH value to give a bounded command: unchanged unless reads are confined;
  // then only the existing entries, canonical, that lie in a system folder or an
  // allowed path, each once.
  std::string search_path(std::string_view value) const;

  // Moves out what the command still needs.
  Held hold() &&;

  std::filesystem::path program;
  std::string profile;
  std::vector<std::filesystem::path> writable;  // canonical, the private temporary folder last
  std::vector<std::filesystem::path> protecting;
  std::vector<std::filesystem::path> sealed;
  std::vector<std::filesystem::path> readable;
  std::optional<std::filesystem::path> workspace;
  Temporary profile_file;
  std::optional<Temporary> private_temporary;
  bool confine_reads = false;
  bool local_network_only = false;
};

// The canonical form of an absolute path: `NotAbsolute` for a relative one,
// `Missing` with the system's text when it cannot be resolved.
std::expected<std::filesystem::path, Error> existing(const std::filesystem::path& path);

// The path as a profile string literal: UTF-8 without control characters, a
// backslash before each `"` and `\`, in double quotes; `Unquotable` otherwise.
std::expected<std::string, Error> quoted(const std::filesystem::path& path);

// "(deny file-write* (subpath P) (literal P))\n"
std::expected<std::string, Error> deny(const std::filesystem::path& path);
// "(allow file-write* (subpath P) (literal P))\n"
std::expected<std::string, Error> allow(const std::filesystem::path& path);
// "(allow file-read* (subpath P) (literal P))\n"
std::expected<std::string, Error> allow_read(const std::filesystem::path& path);

// The system folders a read-confined command sees on this system (the profile's on
// macOS; /usr, /bin, /sbin, /lib*, /etc and /nix/store on Linux).
std::span<const std::string_view> system_read_folders();

// Whether the sandbox program can confine a command here, without any capability;
// asked once per process for each program (later calls give the first answer). The
// error is the program's own message.
std::expected<void, std::string> probe(const std::filesystem::path& program);

// Whether a sandbox plan (`plan::Plan::user_namespace`) gets a user namespace of
// its own: where the probe found this machine makes one for the program. Probes the
// program when it was not yet probed.
bool in_user_namespace(const std::filesystem::path& program);
// The descriptor on which a program started inside bubblewrap tells that the
// sandbox is set up (the shell's start notice of `plan::Start::shell_notice`, or the
// run's sandbox entry): one byte is written to it and it is closed before the
// program runs, so that a start whose set-up failed (bubblewrap copies the mount
// table, and a mount that goes away meanwhile fails it) can be told from the
// program's own failure and made again (`platform::process::Command::confirm_start`).
// Without the descriptor nothing is told and the program runs all the same.
inline constexpr int start_notice_descriptor = 9;

}  // namespace quorb_boundary::boundary
