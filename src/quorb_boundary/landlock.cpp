/*
 * Confines the calling thread through the kernel's Landlock system calls. Data flows from a
 * version number: `abi` asks the kernel for it, `version_with` may lower it, and the rights
 * functions turn it into bit masks that `restrict_self` hands to the kernel. A right named when
 * the ruleset is created is denied everywhere except where a rule grants it back, so the masks of
 * the ruleset and of its rules must come from the same version. Nothing is confined until the last
 * system call, after all the rules have been added.
 */
#include "quorb_boundary/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/fd.h"

namespace quorb_boundary::landlock {

namespace {

// The kernel's system call numbers, the same on every architecture that has them.
constexpr long landlock_create_ruleset_call = 444;
constexpr long landlock_add_rule_call = 445;
constexpr long landlock_restrict_self_call = 446;

constexpr std::uint32_t create_ruleset_version = 1u << 0;
constexpr int rule_path_beneath = 1;

// The ruleset's attributes as the kernel reads them; a shorter kernel takes the
// fields it knows when the rest are zero.
struct RulesetAttributes {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;  // version 4
  std::uint64_t scoped = 0;              // version 6
};

struct [[gnu::packed]] PathBeneathAttributes {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

// File-system rights by bit.
constexpr std::uint64_t fs_write_file = 1ull << 1;
constexpr std::uint64_t fs_remove_dir = 1ull << 4;
constexpr std::uint64_t fs_remove_file = 1ull << 5;
constexpr std::uint64_t fs_make_char = 1ull << 6;
constexpr std::uint64_t fs_make_dir = 1ull << 7;
constexpr std::uint64_t fs_make_reg = 1ull << 8;
constexpr std::uint64_t fs_make_sock = 1ull << 9;
constexpr std::uint64_t fs_make_fifo = 1ull << 10;
constexpr std::uint64_t fs_make_block = 1ull << 11;
constexpr std::uint64_t fs_make_sym = 1ull << 12;
constexpr std::uint64_t fs_refer = 1ull << 13;         // version 2
constexpr std::uint64_t fs_truncate = 1ull << 14;      // version 3
constexpr std::uint64_t fs_ioctl_dev = 1ull << 15;     // version 5
constexpr std::uint64_t fs_resolve_unix = 1ull << 16;  // version 9

constexpr std::uint64_t scope_abstract_unix_socket = 1ull << 0;  // version 6
constexpr std::uint64_t scope_signal = 1ull << 1;                // version 6

// Adds a rule granting `rights` beneath (or on) `path`; a path that does not exist
// is left out.
bool landlock_rule(int ruleset, const char* path, std::uint64_t rights, Failure& failed) {
  // O_PATH needs no read permission on the file itself. Links are followed, so the rule lands on a
  // link's target, and a dangling link counts as not existing.
  const platform::Fd at(::open(path, O_PATH | O_CLOEXEC));
  if (at.get() < 0) {
    // Other errors, such as ENOTDIR or EACCES, stop the restriction. `failed` keeps the caller's
    // pointer to the path, not a copy of its text.
    if (errno == ENOENT) return true;
    failed = {"open", errno, path};
    return false;
  }
  const PathBeneathAttributes rule{rights, at.get()};
  if (::syscall(landlock_add_rule_call, ruleset, rule_path_beneath, &rule, 0) != 0) {
    failed = {"landlock_add_rule", errno, path};
    return false;
  }
  return true;
}

}  // namespace

int abi() {
  const long version = ::syscall(landlock_create_ruleset_call, nullptr, 0, create_ruleset_version);
  return version < 0 ? 0 : static_cast<int>(version);
}

// With a kernel at 7, "6" gives {6, 7, true} and "9" gives {7, 7, false}. "0" is accepted too, and
// `restrict_self` then fails with ENOSYS.
std::expected<Version, std::string> version_with(int kernel, const std::optional<std::string_view>& setting) {
  if (!setting || setting->empty()) return Version{kernel, kernel, false};
  int asked = 0;
  const auto [end, error] = std::from_chars(setting->data(), setting->data() + setting->size(), asked);
  // The end check refuses trailing text such as "6x"; `from_chars` itself refuses a leading space
  // or "+", and a number too large for an int.
  if (error != std::errc() || end != setting->data() + setting->size() || asked < 0) {
    std::string shown;
    // At most 40 bytes are shown, and each byte that is not plain printable ASCII, or would upset
    // the quoting, becomes "?".
    for (const char c : setting->substr(0, 40)) shown += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? c : '?';
    return std::unexpected(std::string(version_variable) + " is \"" + shown +
                           "\", not a whole number: set it to the Landlock version the run's sandbox is to use (such "
                           "as 6), or unset it to use the kernel's");
  }
  return Version{std::min(kernel, asked), kernel, asked < kernel};
}

// The kernel refuses a ruleset naming rights it does not know, so each right waits for its
// version. Version 4 adds no file-system right: it gets the same mask as 3.
std::uint64_t write_rights(int version) {
  if (version < 1) return 0;
  std::uint64_t rights = fs_write_file | fs_remove_dir | fs_remove_file | fs_make_char | fs_make_dir | fs_make_reg |
                         fs_make_sock | fs_make_fifo | fs_make_block | fs_make_sym;
  if (version >= 2) rights |= fs_refer;
  if (version >= 3) rights |= fs_truncate;
  if (version >= 5) rights |= fs_ioctl_dev;
  return rights;
}

std::uint64_t file_write_rights(int version) {
  // The kernel refuses folder rights in a rule on a file, so they are masked out; at version 2
  // only `fs_write_file` remains.
  return write_rights(version) & (fs_write_file | fs_truncate | fs_ioctl_dev);
}

std::uint64_t connect_rights(int version) { return version >= resolve_unix_abi ? fs_resolve_unix : 0; }

std::uint64_t scopes(int version) { return version >= scope_abi ? scope_abstract_unix_socket | scope_signal : 0; }

bool restrict_self(const Rules& rules, Failure& failed) {
  const int version = rules.version;
  if (version < 1) {
    failed = {"landlock_create_ruleset", ENOSYS};
    return false;
  }
  // Empty lists therefore deny every handled write. Network access is left unhandled, so this
  // ruleset does not limit it.
  const RulesetAttributes attributes{write_rights(version) | connect_rights(version), 0, scopes(version)};
  const platform::Fd ruleset(
      static_cast<int>(::syscall(landlock_create_ruleset_call, &attributes, sizeof attributes, std::uint32_t{0})));
  if (ruleset.get() < 0) {
    failed = {"landlock_create_ruleset", errno};
    return false;
  }
  for (const char* path : rules.beneath) {
    if (!landlock_rule(ruleset.get(), path, write_rights(version), failed)) return false;
  }
  for (const char* path : rules.files) {
    if (!landlock_rule(ruleset.get(), path, file_write_rights(version), failed)) return false;
  }
  // The kernel refuses a rule that grants nothing, so below version 9 the `connect` list is passed
  // over without an error.
  if (connect_rights(version) != 0) {
    for (const char* path : rules.connect) {
      if (!landlock_rule(ruleset.get(), path, connect_rights(version), failed)) return false;
    }
  }
  // This stays set even if the next call fails.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    failed = {"prctl", errno};
    return false;
  }
  if (::syscall(landlock_restrict_self_call, ruleset.get(), std::uint32_t{0}) != 0) {
    failed = {"landlock_restrict_self", errno};
    return false;
  }
  return true;
}

}  // namespace quorb_boundary::landlock
