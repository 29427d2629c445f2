/*
 * Turns a Spec into a Boundary and starts commands inside it, through sandbox-exec on macOS and
 * bubblewrap on Linux. Spec::build resolves the paths, makes the private temporary folder, refuses
 * overlaps, writes the profile text and checks the sandbox program, in that order, since each step
 * relies on paths resolved before it. Boundary::command then puts the sandbox program and its
 * options in front of the program to run: the profile file on macOS, a mount plan on Linux.
 * Failures travel as Error values in std::expected. What the probe learns of a sandbox program is
 * kept for the whole process, and the temporary folders live as long as the Temporary objects that
 * own them.
 */
#include "quorb_boundary/boundary.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "quorb_boundary/plan.h"
#include "quorb_boundary/privacy.h"
#include "supervise/job.h"

namespace quorb_boundary::boundary {

namespace {

// Readable under a macOS profile that confines reads, and the answer of system_read_folders
// outside Linux. The `/private` forms are needed because `/etc` and `/var` are links there and the
// sandbox matches resolved paths.
constexpr std::array<std::string_view, 13> profile_folders = {"/usr",
                                                              "/bin",
                                                              "/sbin",
                                                              "/System",
                                                              "/Library/Apple",
                                                              "/Library/Developer",
                                                              "/Library/Frameworks",
                                                              "/private/etc",
                                                              "/private/var/db/dyld",
                                                              "/private/var/db/timezone",
                                                              "/dev",
                                                              "/opt/homebrew",
                                                              "/nix/store"};

// The C0 controls, then DEL and the C1 controls (0x7F to 0x9F).
bool control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// `subpath` covers the tree and `literal` the path itself. With the verb `deny file-write*`, `/w`
// gives `(deny file-write* (subpath "/w") (literal "/w"))`.
std::expected<std::string, Error> profile_line(const char* verb, const std::filesystem::path& path) {
  auto text = quoted(path);
  if (!text) return std::unexpected(text.error());
  return fmt::format("({} (subpath {}) (literal {}))\n", verb, *text, *text);
}

// Appends every path of `paths` as `line` gives it; the first quoting error stops.
template <class Line>
std::expected<void, Error> append_lines(std::string& profile, const std::vector<std::filesystem::path>& paths,
                                        Line line) {
  // On an error the lines already appended stay in `profile`, so a caller has to drop the text, as
  // profile_text does.
  for (const std::filesystem::path& path : paths) {
    auto text = line(path);
    if (!text) return std::unexpected(text.error());
    profile += *text;
  }
  return {};
}

// In a sandbox profile the last matching rule wins, so the order here carries the meaning: all
// writes are denied, then single places are allowed again. The denials of protected folders stand
// before the workspace's allowance, so with `/p` protected and the workspace at `/p/w`, `/p/w` can
// be written and the rest of `/p` cannot.
std::expected<std::string, Error> profile_text(const Boundary& b) {
  std::string profile = "(version 1)\n(allow default)\n(deny file-write*)\n";
  if (auto done = append_lines(profile, b.protecting, deny); !done) return std::unexpected(done.error());
  if (auto done = append_lines(profile, b.sealed, deny); !done) return std::unexpected(done.error());
  if (b.workspace) {
    auto line = allow(*b.workspace);
    if (!line) return std::unexpected(line.error());
    profile += *line;
  }
  if (auto done = append_lines(profile, b.writable, allow); !done) return std::unexpected(done.error());
  // Commands redirect output to `/dev/null` as a matter of course, and the blanket write denial
  // above covers it too.
  profile += "(allow file-write* (literal \"/dev/null\"))\n";
  if (b.local_network_only) {
    // The allowance for localhost must follow the denial of every remote address, or the denial
    // would win.
    profile += "(deny network-outbound (remote ip))\n(allow network-outbound (remote ip \"localhost:*\"))\n";
  }
  if (b.confine_reads) {
    // Metadata stays readable everywhere, so that paths can still be looked up on the way to an
    // allowed folder. For `/` the `literal` opens only the folder itself, not what lies below it.
    profile += "(deny file-read*)\n(allow file-read-metadata)\n(allow file-read* (literal \"/\"))\n";
    // The result is dereferenced unchecked because these constants are plain ASCII without control
    // characters, which `quoted` never refuses. A folder added to the list has to keep to that.
    for (std::string_view folder : profile_folders) profile += *allow_read(std::filesystem::path(folder));
    if (auto done = append_lines(profile, b.readable, allow_read); !done) return std::unexpected(done.error());
    if (b.workspace) {
      auto line = allow_read(*b.workspace);
      if (!line) return std::unexpected(line.error());
      profile += *line;
    }
    // Permission to write does not bring permission to read, so the writable places are listed
    // again for reading.
    if (auto done = append_lines(profile, b.writable, allow_read); !done) return std::unexpected(done.error());
  }
  // Added whether or not reads are confined, and last, so that these rules win over the allowances
  // above wherever both match. The flag is true for places the command may also write, false for
  // those it may only read. Without a home folder no such rules are added.
  if (const std::optional<std::filesystem::path> home = privacy::home()) {
    std::vector<privacy::Allowed> allowed;
    for (const auto& path : b.readable) allowed.push_back({path, false});
    if (b.workspace) allowed.push_back({*b.workspace, true});
    for (const auto& path : b.writable) allowed.push_back({path, true});
    profile += privacy::rules(*home, allowed);
  }
  return profile;
}

// Replaces each path by its resolved form in place. The first path that cannot be resolved stops
// the work and leaves the list partly converted.
std::expected<void, Error> canonical_list(std::vector<std::filesystem::path>& paths) {
  for (std::filesystem::path& path : paths) {
    auto found = existing(path);
    if (!found) return std::unexpected(found.error());
    path = std::move(*found);
  }
  return {};
}

// Expects canonical paths, since `within` compares names only. A writable path may neither contain
// a protected or sealed one nor lie in it: `/a/b` writable with `/a` protected is refused, and so
// is the reverse.
std::expected<void, Error> overlap_checks(const Boundary& b) {
  for (const auto& w : b.writable) {
    for (const auto* list : {&b.protecting, &b.sealed}) {
      for (const auto& p : *list) {
        if (within(w, p) || within(p, w)) return std::unexpected(Error::overlap(w, p));
      }
    }
  }
  if (b.workspace) {
    const std::filesystem::path& w = *b.workspace;
    // Checked one way only: a workspace inside a protected folder is allowed, while a protected
    // folder inside the workspace, or equal to it, is refused. Sealed paths below are checked both
    // ways.
    for (const auto& p : b.protecting) {
      if (within(p, w)) return std::unexpected(Error::overlap(w, p));
    }
    for (const auto& s : b.sealed) {
      if (within(w, s) || within(s, w)) return std::unexpected(Error::overlap(w, s));
    }
  }
  return {};
}

// Follows links, and answers false instead of throwing when the path cannot be examined.
bool regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// What the probe learnt of one sandbox program: whether it can confine a command
// without capabilities, and whether in a user namespace of its own.
struct ProbeAnswer {
  // Starts out as success, which is the answer kept where no probe runs, outside Linux.
  std::expected<void, std::string> usable;
  bool user_namespace = false;
};

// The lock is held while the probe runs, so callers that arrive together wait and each program
// path is tried once per process; a failure is remembered as well. The reference stays valid after
// the lock is released because map entries do not move and none is changed or erased.
const ProbeAnswer& probe_answer(const std::filesystem::path& program) {
  static std::mutex probe_mutex;
  static std::map<std::filesystem::path, ProbeAnswer> answers;
  std::lock_guard lock(probe_mutex);
  if (auto known = answers.find(program); known != answers.end()) return known->second;
  ProbeAnswer answer;
#if defined(__linux__)
  // Binding "/" read-only remounts every mount below it; a mount that goes away
  // meanwhile (a container being removed) fails that one try. Only an answer
  // that holds over three tries is kept for the rest of the process. A user
  // namespace is tried first; without one the command still holds no capability.
  auto confines = [&program](bool user_namespace) -> std::expected<void, std::string> {
    // A network of its own is always asked for here, so a success also covers boundaries with
    // `local_network_only`.
    plan::Plan tried;
    tried.user_namespace = user_namespace;
    tried.own_network = true;
    platform::process::Command command(program.string());
    command.args(plan::arguments(tried)).arg("/bin/true");
    supervise::job::Job job(std::move(command));
    job.limits = supervise::Limits::within(std::chrono::seconds(30));
    const supervise::Ended ended = job.run();
    if (ended.ending.success()) return {};
    // The sandbox program's own error output explains a failure best; how it ended is reported
    // only when it printed nothing.
    std::string reason(platform::text::trim_white_space(ended.err.text));
    return std::unexpected(reason.empty() ? fmt::format("{}", ended.ending) : std::move(reason));
  };
  // Each attempt starts the program up to twice, so a program that never works is run six times,
  // each run limited to 30 seconds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (confines(true)) {
      // Replaces the whole answer, and with it any failure an earlier attempt left in `usable`.
      answer = ProbeAnswer{{}, true};
      break;
    }
    answer.usable = confines(false);
    if (answer.usable) break;
  }
#else
  (void)program;
#endif
  return answers.emplace(program, std::move(answer)).first->second;
}

#if defined(__linux__)
// The plan of a boundary, in the order its lines must apply; a pinned program's
// bytes, when given, are laid over its path last.
plan::Plan boundary_plan(const Boundary& b, const std::filesystem::path* pinned = nullptr) {
  // Mounts apply in sequence and a later one covers an earlier one, so the read-only places come
  // before the workspace and the writable paths. That keeps a workspace inside a protected folder
  // writable.
  plan::Plan out;
  out.user_namespace = probe_answer(b.program).user_namespace;
  out.root = b.confine_reads ? plan::Root::system_folders : plan::Root::read_only;
  out.readable = b.readable;
  const auto mount = [&out](plan::Mount::How how, const std::filesystem::path& path) {
    out.mounts.push_back({how, path});
  };
  // With confined reads the root holds the system folders instead of the whole file system, and no
  // read-only mounts are listed for these paths.
  if (!b.confine_reads) {
    for (const auto& path : b.protecting) mount(plan::Mount::How::keep_read_only, path);
    for (const auto& path : b.sealed) mount(plan::Mount::How::keep_read_only, path);
  }
  if (b.workspace) mount(plan::Mount::How::keep, *b.workspace);
  for (const auto& path : b.writable) mount(plan::Mount::How::keep, path);
  out.own_network = b.local_network_only;
  if (pinned != nullptr) out.pinned = *pinned;
  return out;
}
#endif

// A held folder `prefix` and six random characters in `parent`, its entry `inside`
// the Temporary's path (made by the caller). What killed runs left of such folders
// there goes first.
std::expected<Temporary, Error> boundary_held(const std::filesystem::path& parent, std::string_view prefix,
                                              const std::filesystem::path& inside) {
  // The caller names `inside` but the entry is not created here; Spec::build makes a folder of it
  // for the private temporary and a file for the profile.
  auto held = platform::files::make_held_temporary_dir(parent, prefix);
  if (!held) return std::unexpected(Error::io(held.error()));
  return Temporary(held->path, std::move(held->held), inside);
}

}  // namespace

// Each of these factories fills only the fields that message() reads for its kind; the others keep
// their defaults. A new kind needs its case there too.
Error Error::unsupported(std::string system) {
  Error e;
  e.kind_ = Kind::Unsupported;
  e.reason_ = std::move(system);
  return e;
}
Error Error::not_installed(std::filesystem::path program) {
  Error e;
  e.kind_ = Kind::NotInstalled;
  e.path_ = std::move(program);
  return e;
}
Error Error::unusable(std::filesystem::path program, std::string reason) {
  Error e;
  e.kind_ = Kind::Unusable;
  e.path_ = std::move(program);
  e.reason_ = std::move(reason);
  return e;
}
Error Error::kernel_lacks(std::string what) {
  Error e;
  e.kind_ = Kind::KernelLacks;
  e.reason_ = std::move(what);
  return e;
}
Error Error::setting(std::string why) {
  Error e;
  e.kind_ = Kind::Setting;
  e.reason_ = std::move(why);
  return e;
}
Error Error::not_absolute(std::filesystem::path path) {
  Error e;
  e.kind_ = Kind::NotAbsolute;
  e.path_ = std::move(path);
  return e;
}
Error Error::missing(std::filesystem::path path, std::string reason) {
  Error e;
  e.kind_ = Kind::Missing;
  e.path_ = std::move(path);
  e.reason_ = std::move(reason);
  return e;
}
Error Error::unquotable(std::filesystem::path path) {
  Error e;
  e.kind_ = Kind::Unquotable;
  e.path_ = std::move(path);
  return e;
}
// The order of the arguments matters: the first is reported as the writable path, the second as
// the protected one.
Error Error::overlap(std::filesystem::path writable, std::filesystem::path protecting) {
  Error e;
  e.kind_ = Kind::Overlap;
  e.path_ = std::move(writable);
  e.other_ = std::move(protecting);
  return e;
}
Error Error::io(std::error_code code) {
  Error e;
  e.kind_ = Kind::Io;
  e.code_ = code;
  return e;
}
// Same kind as `io`, but message() prefers this text to the error code when it is not empty.
Error Error::io_text(std::string text) {
  Error e;
  e.kind_ = Kind::Io;
  e.reason_ = std::move(text);
  return e;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::Unsupported:
      return fmt::format("{} has no supported way to limit which files a command can write", reason_);
    case Kind::NotInstalled: return fmt::format("the sandbox program {} is not installed", path_.string());
    case Kind::Unusable:
      return fmt::format("the sandbox program {} can't restrict a command on this machine: {}", path_.string(),
                         reason_);
    case Kind::KernelLacks: return fmt::format("this kernel lacks {}", reason_);
    case Kind::Setting: return reason_;
    case Kind::NotAbsolute: return fmt::format("{} is not an absolute path", path_.string());
    case Kind::Missing: return fmt::format("can't find {}: {}", path_.string(), reason_);
    case Kind::Unquotable:
      return fmt::format("the path {} contains characters that a sandbox profile can't hold", path_.string());
    case Kind::Overlap:
      return fmt::format("writable path {} overlaps protected path {}", path_.string(), other_.string());
    case Kind::Io: break;
  }
  return fmt::format("can't set up the filesystem write boundary: {}",
                     reason_.empty() ? platform::files::io_error_text(code_) : reason_);
}

// Two paths are kept apart: `path_` is what users work with, `folder_` is what gets removed. With
// `/t/x` held and `tmp` inside, path_ is `/t/x/tmp` and the destructor removes `/t/x`.
Temporary::Temporary(const std::filesystem::path& held_folder, platform::Fd held, const std::filesystem::path& inside)
    : path_(inside.empty() ? held_folder : held_folder / inside), folder_(held_folder), held_(std::move(held)) {}

Temporary& Temporary::operator=(Temporary&& other) noexcept {
  if (this != &other) {
    // Takes over the old folder, which is removed when `gone` leaves this block, after the new
    // values are in place. The exchanges empty the other object's paths so that its destructor
    // does not remove the folder now owned here.
    Temporary gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
    folder_ = std::exchange(other.folder_, {});
    held_ = std::move(other.held_);
  }
  return *this;
}

Temporary::~Temporary() {
  // Both paths are empty in an object that was moved from by assignment, and nothing is removed
  // then. A failed removal is ignored, as a destructor has no way to report it. The held
  // descriptor is a member, so it is closed only after the removal.
  const std::filesystem::path& gone = folder_.empty() ? path_ : folder_;
  if (gone.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(gone, ignored);
}

// Fixed absolute paths, so the caller's PATH has no say in which sandbox program runs.
std::filesystem::path default_program() {
#if defined(__APPLE__)
  return "/usr/bin/sandbox-exec";
#else
  return "/usr/bin/bwrap";
#endif
}

// Compares whole components, so `/a/bc` is not within `/a/b`, while `/a/b` is within itself. Links
// and `..` are not resolved, so both paths should be canonical. An empty base contains every path.
bool within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) return true;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::span<const std::string_view> system_read_folders() {
#if defined(__linux__)
  return plan::system_folders();
#else
  return profile_folders;
#endif
}

// The check for an absolute path comes first because `canonical` would otherwise resolve a
// relative one against the process's current folder.
std::expected<std::filesystem::path, Error> existing(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(Error::not_absolute(path));
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return std::unexpected(Error::missing(path, platform::files::io_error_text(error)));
  return canonical;
}

// Escaping keeps a quote in a file name from ending the string and having the rest read as profile
// rules: `/a"b` becomes `"/a\"b"`. Text that is not UTF-8 or holds a control character is refused
// rather than altered, since an altered path would name another file.
std::expected<std::string, Error> quoted(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!platform::text::is_utf8(bytes)) return std::unexpected(Error::unquotable(path));
  std::string text = "\"";
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto [code_point, length] = platform::text::decode(rest);
    if (control_char(code_point)) return std::unexpected(Error::unquotable(path));
    if (code_point == U'"' || code_point == U'\\') text += '\\';
    text.append(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  text += '"';
  return text;
}

// Concerns writes only; this line does not stop the path from being read.
std::expected<std::string, Error> deny(const std::filesystem::path& path) {
  return profile_line("deny file-write*", path);
}
std::expected<std::string, Error> allow(const std::filesystem::path& path) {
  return profile_line("allow file-write*", path);
}
std::expected<std::string, Error> allow_read(const std::filesystem::path& path) {
  return profile_line("allow file-read*", path);
}

std::expected<void, std::string> probe(const std::filesystem::path& program) { return probe_answer(program).usable; }

// Also false when the program is not usable at all, so `probe` has to be asked to tell the two
// apart.
bool in_user_namespace(const std::filesystem::path& program) { return probe_answer(program).user_namespace; }

std::expected<Pinned, Error> pin(const std::filesystem::path& program, std::uint64_t limit) {
  auto canonical = existing(program);
  if (!canonical) return std::unexpected(canonical.error());
  platform::Sha256 hash;
  // The hash is fed through the copy's callback, so the digest comes from the same read as the
  // copy and not from a second read of a file that may have changed. The limit is clamped for
  // platforms where size_t is narrower than 64 bits.
  auto copy = platform::files::sealed_copy(*canonical,
                                           static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)),
                                           [&hash](std::string_view piece) { hash.update(piece); });
  if (!copy) {
    // These two concern the copying itself and keep their code; any other failure is reported as
    // the program not being found, with its path.
    if (copy.error() == std::errc::file_too_large || copy.error() == std::errc::function_not_supported) {
      return std::unexpected(Error::io(copy.error()));
    }
    return std::unexpected(Error::missing(*canonical, platform::files::io_error_text(copy.error())));
  }
  // The descriptor is shared, so copies of a Pinned refer to the same sealed bytes.
  return Pinned{std::move(*canonical), std::make_shared<const platform::Fd>(std::move(*copy)),
                platform::digest::Sha256(hash.finish()).prefixed()};
}

Spec Spec::make(std::optional<std::filesystem::path> workspace) {
  Spec spec;
  spec.workspace = std::move(workspace);
  return spec;
}

// The builders work on an rvalue and hand the Spec on, so calls are chained, and a named Spec must
// be moved in and assigned back.
Spec Spec::writable(std::filesystem::path path) && {
  writable_paths.push_back(std::move(path));
  return std::move(*this);
}
Spec Spec::protecting(std::filesystem::path path) && {
  protecting_paths.push_back(std::move(path));
  return std::move(*this);
}
Spec Spec::sealed(std::filesystem::path path) && {
  sealed_paths.push_back(std::move(path));
  return std::move(*this);
}
Spec Spec::readable(std::filesystem::path path) && {
  readable_paths.push_back(std::move(path));
  // A single readable path switches the whole boundary from reading everywhere to reading only
  // what is listed.
  confine_reads = true;
  return std::move(*this);
}

std::expected<Boundary, Error> Spec::build() && {
#if !defined(__APPLE__) && !defined(__linux__)
  return std::unexpected(Error::unsupported("this operating system"));
#endif
  Boundary b;
  if (workspace) {
    auto found = existing(*workspace);
    if (!found) return std::unexpected(found.error());
    b.workspace = std::move(*found);
  }
  b.protecting = std::move(protecting_paths);
  b.sealed = std::move(sealed_paths);
  b.readable = std::move(readable_paths);
  b.writable = std::move(writable_paths);
  // All given paths are resolved before any folder is made, so a wrong path fails without leaving
  // anything on disk.
  for (auto* list : {&b.protecting, &b.sealed, &b.readable, &b.writable}) {
    if (auto done = canonical_list(*list); !done) return std::unexpected(done.error());
  }
  if (temporary) {
    auto base = existing(*temporary);
    if (!base) return std::unexpected(base.error());
    // The command gets the `tmp` entry inside the held folder, not the held folder itself.
    auto made = boundary_held(*base, "quorb-bounded-", "tmp");
    if (!made) return std::unexpected(made.error());
    if (auto empty = platform::files::make_private_dir(made->path()); !empty) {
      return std::unexpected(Error::io(empty.error()));
    }
    b.private_temporary.emplace(std::move(*made));
    auto canonical = existing(b.private_temporary->path());
    if (!canonical) return std::unexpected(canonical.error());
    // Joins the writable list before the overlap check, so a temporary folder placed under a
    // protected or sealed path is refused like any other writable path.
    b.writable.push_back(std::move(*canonical));
  }
  if (auto checked = overlap_checks(b); !checked) return std::unexpected(checked.error());
  // Both switches must be copied before profile_text runs, because it reads them from `b`.
  b.confine_reads = confine_reads;
  b.local_network_only = local_network_only;
  auto profile = profile_text(b);
  if (!profile) return std::unexpected(profile.error());
  b.profile = std::move(*profile);

  if (!program.is_absolute()) return std::unexpected(Error::not_absolute(program));
  if (!regular_file(program)) return std::unexpected(Error::not_installed(program));
#if defined(__linux__)
  // The first call for a program starts real processes and can take a while; later ones use the
  // remembered answer.
  if (auto usable = probe(program); !usable) return std::unexpected(Error::unusable(program, usable.error()));
#endif
  b.program = std::move(program);

  std::error_code error;
  const std::filesystem::path system_temporary = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(Error::io(error));
  // Owned by the Boundary, so an early return from here on removes this folder and the private
  // temporary one.
  auto file = boundary_held(system_temporary, "quorb-profile-", "profile.sb");
  if (!file) return std::unexpected(file.error());
  b.profile_file = std::move(*file);
  // Read once by the sandbox program while the command starts, and gone with it: no sync.
  if (auto written = platform::files::write_new(b.profile_file.path(), b.profile, 0600,
                                                platform::files::unsynced_writer());
      !written) {
    return std::unexpected(Error::io(written.error()));
  }
  return b;
}

// Without a workspace, the profile allows writes to `/dev/null` and to whatever writable paths or
// temporary folder the Spec holds.
Spec Boundary::readonly() { return Spec::make(std::nullopt); }

std::expected<platform::process::Command, Error> Boundary::command(const std::filesystem::path& run,
                                                                   std::span<const std::string> arguments) const {
  if (!run.is_absolute()) return std::unexpected(Error::not_absolute(run));
  platform::process::Command command(program.string());
#if defined(__linux__)
  plan::Plan started = boundary_plan(*this);
  // The plan's start mode and confirm_start belong together: one has the notice sent, the other
  // names the descriptor it is expected on.
  started.start = plan::Start::shell_notice;
  command.args(plan::arguments(started)).confirm_start(start_notice_descriptor);
#else
  // Only the path is passed, so the profile file must still exist when the sandbox program starts;
  // keep the Boundary, or what `hold` returns, until then.
  command.args(std::vector<std::string>{"-f", profile_file.path().string()});
#endif
  command.arg(run.string());
  command.args(arguments);
  command.new_session();
  return command;
}

std::expected<platform::process::Command, Error> Boundary::command(const Pinned& run,
                                                                   std::span<const std::string> arguments) const {
#if defined(__linux__)
  if (!run.path.is_absolute()) return std::unexpected(Error::not_absolute(run.path));
  // Catches a Pinned without a descriptor, or with one that is not open, before anything is built
  // from it.
  if (!run.bytes || !*run.bytes)
    return std::unexpected(Error::io(std::make_error_code(std::errc::bad_file_descriptor)));
  // A descriptor of its own, read from the start, for the sandbox program to copy.
  auto fresh = platform::files::reopen_sealed(*run.bytes);
  if (!fresh) return std::unexpected(Error::io(fresh.error()));
  platform::process::Command command(program.string());
  plan::Plan started = boundary_plan(*this, &run.path);
  started.start = plan::Start::shell_notice;
  command.args(plan::arguments(started)).confirm_start(start_notice_descriptor);
  // The path is named as usual, but inside the sandbox the pinned bytes lie over it, so a later
  // change to the file on disk does not change what runs.
  command.arg(run.path.string());
  command.args(arguments);
  // The number must be the one the plan's arguments refer to. Shared ownership lets the Command
  // keep the descriptor open after this function returns.
  command.pass_descriptor(std::make_shared<const platform::Fd>(std::move(*fresh)), plan::pinned_descriptor);
  command.new_session();
  return command;
#else
  (void)run, (void)arguments;
  return std::unexpected(Error::unsupported("this operating system"));
#endif
}

// Reduces a PATH value to folders the command can read, each resolved and listed once in its first
// position. With `/usr/bin` readable and `/x` not, `/usr/bin::/x:/usr/bin` becomes `/usr/bin`.
// Without confined reads the value is returned unchanged.
std::string Boundary::search_path(std::string_view value) const {
  if (!confine_reads) return std::string(value);
  std::vector<std::filesystem::path> system;
  for (std::string_view folder : system_read_folders()) {
    std::error_code error;
    // Resolved because the entries below are too, and a system folder such as `/bin` can be a
    // link. Folders this machine lacks are skipped.
    auto canonical = std::filesystem::canonical(std::filesystem::path(folder), error);
    if (!error) system.push_back(std::move(canonical));
  }
  const std::vector<std::filesystem::path>& folders = system;
  auto allowed = [&](const std::filesystem::path& entry) {
    for (const auto* list : {&folders, &readable, &writable}) {
      for (const auto& base : *list) {
        if (within(entry, base)) return true;
      }
    }
    return workspace && within(entry, *workspace);
  };
  std::vector<std::filesystem::path> kept;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view entry = value.substr(start, end - start);
    start = end + 1;
    // An empty entry in PATH means the current folder, so it is dropped rather than carried over.
    if (entry.empty()) continue;
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(entry), error);
    if (error || !allowed(canonical)) continue;
    // Compared after resolving, so `/bin` and `/usr/bin` count as one where the first links to the
    // second.
    if (std::find(kept.begin(), kept.end(), canonical) == kept.end()) kept.push_back(std::move(canonical));
  }
  std::string joined;
  for (const auto& path : kept) {
    // The entry itself cannot hold a colon, but the target of a link can. Joined, it would read as
    // two other folders, so the whole result is empty instead.
    if (path.native().find(':') != std::string::npos) return {};
    if (!joined.empty()) joined += ':';
    joined += path.native();
  }
  return joined;
}

// Moves both temporary folders out of the Boundary, so they stay on disk for as long as the
// returned Held lives, even once the Boundary is gone.
Held Boundary::hold() && { return Held{std::move(private_temporary), std::move(profile_file)}; }

}  // namespace quorb_boundary::boundary
