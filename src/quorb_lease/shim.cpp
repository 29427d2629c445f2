#include "quorb_lease/shim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_lease/scratch.h"
#include "quorb_lease/table.h"
#include "user_home/user_home.h"

namespace quorb_lease::shim {

namespace {

// The part every shim shares: it finds its own folder, then the first real
// program on PATH (`@PROGRAM@`) that is not the shim itself, and stops with 127 when
// there is none.
constexpr std::string_view lease_shim_real_program_search = R"SHIM(case $0 in
  */*) self_dir=${0%/*} ;;
  *) self_dir=. ;;
esac
shims=$(CDPATH= cd -- "${self_dir:-/}" 2>/dev/null && pwd -P)
[ -n "$shims" ] || { echo "@PROGRAM@: the lease shim could not find its own folder" >&2; exit 127; }
real=
saved_ifs=$IFS
IFS=:
for dir in $PATH; do
  [ -n "$dir" ] || dir=.
  here=$(CDPATH= cd -- "$dir" 2>/dev/null && pwd -P) || continue
  [ "$here" = "$shims" ] && continue
  if [ -f "$dir/@PROGRAM@" ] && [ -x "$dir/@PROGRAM@" ]; then
    real=$dir/@PROGRAM@
    break
  fi
done
IFS=$saved_ifs
if [ -z "$real" ]; then
  echo "@PROGRAM@: no @PROGRAM@ on PATH besides the lease shim in $shims" >&2
  exit 127
fi
)SHIM";

constexpr std::string_view lease_shim_cargo_head = R"SHIM(#!/bin/sh
# Velquarine lease shim for cargo, written by the lease module of this program.
# Heavy subcommands run under `velquarine lease build`; others pass through.
# See docs/quorb/runtime/leases.md. Do not edit: this file is rewritten at every start.
set -f
)SHIM";

constexpr std::string_view lease_shim_cargo_tail = R"SHIM(case ",${VELQUARINE_LEASES:-}," in
  *,build,*) exec "$real" "$@" ;;
esac
sub=
skip=
for arg in "$@"; do
  if [ -n "$skip" ]; then
    skip=
    continue
  fi
  case $arg in
    -Z|-C|--config|--color) skip=1 ;;
    +*|-*) ;;
    *) sub=$arg; break ;;
  esac
done
case $sub in
  build|b|test|t|check|c|clippy|run|r|bench|nextest) ;;
  *) exec "$real" "$@" ;;
esac
lease=${VELQUARINE_LEASE_BIN:-}
[ -n "$lease" ] || lease=$(command -v velquarine 2>/dev/null)
[ -n "$lease" ] || lease=${HOME:-/nonexistent}/.velquarine/bin/velquarine
if [ ! -x "$lease" ]; then
  echo "cargo: velquarine was not found, so cargo $sub runs without a build lease" >&2
  exec "$real" "$@"
fi
VELQUARINE_LEASE_SHIM=1
export VELQUARINE_LEASE_SHIM
exec "$lease" lease build --keep-target-dir -- "$real" "$@"
)SHIM";

constexpr std::string_view lease_shim_screencapture_head = R"SHIM(#!/bin/sh
# Velquarine lease shim for screencapture, written by the lease module of this program.
# It runs the real screencapture only under a screen lease.
# See docs/quorb/runtime/leases.md. Do not edit: this file is rewritten at every start.
set -f
case ",${VELQUARINE_LEASES:-}," in
  *,screen,*) ;;
  *)
    echo "screencapture: an agent captures the real screen only under a screen lease, which needs the owner's grant. Render offscreen instead, such as \`quelk --capture FILE.png\`, or run \`velquarine lease screen -- screencapture ...\` once the owner has run \`velquarine lease grant screen\`" >&2
    exit 1
    ;;
esac
)SHIM";

constexpr std::string_view lease_shim_screencapture_tail = R"SHIM(exec "$real" "$@"
)SHIM";

// A shim's script: its own head, the shared search for the real `program`, its tail.
std::string lease_shim_script(std::string_view program, std::string_view head, std::string_view tail) {
  std::string text(head);
  text += platform::text::replace_all(std::string(lease_shim_real_program_search), "@PROGRAM@", program);
  text += tail;
  return text;
}

struct EnabledShims {
  std::filesystem::path dir;
  std::optional<std::filesystem::path> bin;
};

std::shared_mutex enabled_shims_mutex;
std::optional<EnabledShims> enabled_shims;

// The lease program that `enable_from_env_when_asked` chose, until a read of the
// record enables the shims with it. Held while they are enabled, so that a reader
// on another thread waits for them rather than finding none; `enable` takes it too
// (on the same thread, within that enabling).
std::recursive_mutex pending_shims_mutex;
std::optional<std::optional<std::filesystem::path>> pending_shims_bin;

constexpr std::string_view lease_shim_user_folder_message =
    "Quorb couldn't find your user folder. Set HOME to your user folder (on Windows, USERPROFILE, for example "
    "C:\\Users\\you) and try again.";

std::expected<void, std::error_code> install_lease_script(const std::filesystem::path& dir, std::string_view name,
                                                          std::string_view text) {
  auto current = platform::files::read_file(dir / name, text.size() + 1, platform::files::Links::follow,
                                            platform::files::Wipe::never);
  if (current && *current == text) return {};
  return platform::files::write_atomic(dir / name, text, 0755, fmt::format(".{}.{}.new", name, ::getpid()));
}

bool regular_file(const std::filesystem::path& path) {
  struct ::stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string_view cargo_script() {
  static const std::string text = lease_shim_script("cargo", lease_shim_cargo_head, lease_shim_cargo_tail);
  return text;
}

std::string_view screencapture_script() {
  static const std::string text = lease_shim_script("screencapture", lease_shim_screencapture_head,
                                                    lease_shim_screencapture_tail);
  return text;
}

std::expected<std::filesystem::path, Error> dir_from(const Lookup& env) {
  if (auto dir = user_home::explicit_value(env("VELQUARINE_LEASE_SHIMS"))) return std::filesystem::path(*dir);
  if (auto home = user_home::home_in(env)) return std::filesystem::path(*home) / ".velquarine/bin/lease-shims";
  return std::unexpected(
      Error::unavailable(fmt::format("{} Or set {}.", lease_shim_user_folder_message, "VELQUARINE_LEASE_SHIMS")));
}

std::expected<void, std::error_code> install(const std::filesystem::path& dir, bool cargo) {
  // The folder is made only for a script to go in: with none wanted, nothing is left
  // behind, and a folder that an earlier version left empty goes.
  const bool any = screencapture_guarded || cargo;
  if (any) {
    if (auto made = platform::files::ensure_dir(dir, 0777, platform::files::Links::follow); !made) return made;
  }
  for (const auto& [name, wanted, text] : {std::tuple{"screencapture", screencapture_guarded, &screencapture_script},
                                           std::tuple{"cargo", cargo, &cargo_script}}) {
    if (wanted) {
      if (auto written = install_lease_script(dir, name, text()); !written) return written;
      continue;
    }
    struct ::stat info {};
    if (::lstat((dir / name).c_str(), &info) == 0 && ::unlink((dir / name).c_str()) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  if (!any) (void)::rmdir(dir.c_str());  // only when empty; anything else in it stays
  return {};
}

std::expected<void, std::error_code> enable(const std::filesystem::path& dir,
                                            const std::optional<std::filesystem::path>& bin) {
  // A folder enabled here replaces one still to be enabled.
  const std::lock_guard pending(pending_shims_mutex);
  pending_shims_bin.reset();
  const auto cargo_value = user_home::env_lookup("VELQUARINE_LEASE_CARGO");
  const bool cargo = cargo_value && !cargo_value->empty() && *cargo_value != "0";
  if (auto installed = install(dir, cargo); !installed) return installed;
  std::unique_lock lock(enabled_shims_mutex);
  enabled_shims = EnabledShims{dir, bin && regular_file(*bin) ? bin : std::nullopt};
  return {};
}

namespace {

// Enables the shims of `enable_from_env_when_asked`, once; a failure leaves them off.
void enable_pending_shims() {
  const std::lock_guard pending(pending_shims_mutex);
  if (!pending_shims_bin) return;
  const std::optional<std::filesystem::path> bin = std::move(*pending_shims_bin);
  pending_shims_bin.reset();
  (void)enable_from_env(bin);
}

}  // namespace

std::expected<void, Error> enable_from_env(const std::optional<std::filesystem::path>& bin) {
  auto dir = dir_from([](std::string_view name) { return user_home::env_lookup(name); });
  if (!dir) return std::unexpected(dir.error());
  if (auto enabled_now = enable(*dir, bin); !enabled_now) {
    return std::unexpected(
        Error::io(enabled_now.error(), fmt::format("the lease shims could not be written to {}: {}", dir->string(),
                                                   platform::files::io_error_text(enabled_now.error()))));
  }
  return {};
}

void enable_from_env_when_asked(const std::optional<std::filesystem::path>& bin) {
  const std::lock_guard pending(pending_shims_mutex);
  pending_shims_bin = bin;
}

std::optional<std::filesystem::path> enabled() {
  enable_pending_shims();
  std::shared_lock lock(enabled_shims_mutex);
  if (!enabled_shims) return std::nullopt;
  return enabled_shims->dir;
}

std::optional<std::filesystem::path> enabled_bin() {
  enable_pending_shims();
  std::shared_lock lock(enabled_shims_mutex);
  if (!enabled_shims) return std::nullopt;
  return enabled_shims->bin;
}

std::optional<std::filesystem::path> cli_dir_beside(const std::filesystem::path& exe) {
  std::error_code error;
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path canonical = std::filesystem::canonical(exe, error);
  if (!error) candidates.push_back(canonical.parent_path());
  candidates.push_back(exe.parent_path());
  for (const auto& folder : candidates) {
    for (const char* name : {"velquarine", "pellumbrix"}) {
      if (regular_file(folder / name)) return folder;
    }
  }
  return std::nullopt;
}

std::string path_with(const std::filesystem::path& dir, std::optional<std::string_view> path) {
  const std::string dir_text = dir.string();
  if (dir_text.find(':') != std::string::npos) return path ? std::string(*path) : std::string();
  const std::filesystem::path normal = dir.lexically_normal();
  auto same_folder = [&](std::string_view entry) {
    if (entry.empty()) return false;
    std::filesystem::path a = std::filesystem::path(entry).lexically_normal();
    std::filesystem::path b = normal;
    // "/a/b/" and "/a/b" name one folder: compare without a trailing separator.
    if (!a.has_filename()) a = a.parent_path();
    if (!b.has_filename()) b = b.parent_path();
    return a == b;
  };
  std::string out = dir_text;
  if (!path) return out;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!same_folder(entry)) {
      out.push_back(':');
      out.append(entry);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> delegate_vars(std::optional<std::string_view> path) {
  std::vector<std::pair<std::string, std::string>> vars;
  std::optional<std::string> base;
  bool found_cli = false;
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    if (auto cli = cli_dir_beside(exe)) {
      base = path_with(*cli, path);
      found_cli = true;
    }
  }
  if (!found_cli && path) base = std::string(*path);
  enable_pending_shims();
  {
    std::shared_lock lock(enabled_shims_mutex);
    if (enabled_shims) {
      vars.emplace_back("PATH",
                        path_with(enabled_shims->dir, base ? std::optional<std::string_view>(*base) : std::nullopt));
      if (enabled_shims->bin) vars.emplace_back("VELQUARINE_LEASE_BIN", enabled_shims->bin->string());
      if (auto priority = table::priority_from_env(); priority && *priority) {
        vars.emplace_back("VELQUARINE_LEASE_PRIORITY", std::string(table::to_string(**priority)));
      }
    } else if (found_cli) {
      vars.emplace_back("PATH", *base);
    }
  }
  if (auto scratch_dir = scratch::delegate_dir()) vars.emplace_back("VELQUARINE_SCRATCH", scratch_dir->string());
  return vars;
}

std::vector<std::pair<std::string, std::string>> delegate_vars_here() {
  const auto path = user_home::env_lookup("PATH");
  return delegate_vars(path ? std::optional<std::string_view>(*path) : std::nullopt);
}

}  // namespace quorb_lease::shim
