// A Grok Build launch inside the engine boundary, with a private Grok home and a
// sign-in of its own.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "acp_client/grok.h"
#include "acp_client/process.h"
#include "pellumbrix/repository/grok.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"

namespace pellumbrix::repository {

// An empty result means either that the host gives no login environment or that the environment
// has no such name; a caller that must tell the two apart asks login_environment itself, as
// grok_full_environment does. A value that is set but empty comes back as an empty string.
std::optional<std::string> Host::login_xai_key() {
  auto login = login_environment();
  if (!login) return std::nullopt;
  for (const auto& [name, value] : *login) {
    if (name == "XAI_API_KEY") return value;
  }
  return std::nullopt;
}

// The default for a host that sets up no boundary: it fails rather than giving an empty one, and
// `contain` hands the message on as the reason the launch did not happen.
quorb::task::Result<quorb_boundary::boundary::Boundary> Host::engine_boundary(
    std::span<const std::filesystem::path>) const {
  return std::unexpected(quorb::task::Error::invalid_command("this host gives no engine boundary"));
}

quorb::task::Result<std::vector<std::pair<std::string, std::string>>> Host::bounded_environment(
    const quorb_boundary::boundary::Boundary&) const {
  return std::unexpected(quorb::task::Error::invalid_command("this host gives no engine boundary"));
}

}  // namespace pellumbrix::repository

namespace pellumbrix::repository::grok {

namespace {

// The largest login file read.
constexpr std::size_t login_read_limit = 1 << 20;

std::string contain_errno_text(int error) { return std::generic_category().message(error); }

// The note beside the task that names the Grok home holding a login copy, so that
// a later turn removes a copy an engine that died left behind.
std::filesystem::path contain_marker(const Host& host) {
  const std::string task = host.task_id();
  // Tasks with an id each get a note of their own. Hosts without an id share the one name
  // "grok-home" in their store directory.
  return host.store_directory() / (task.empty() ? std::string("grok-home") : fmt::format("{}.grok-home", task));
}

// Removes the login copy of a Grok home a dead engine noted: only "auth.json" in
// a folder named ".grok", never the user's own login file (`own`); a link is
// removed, never followed.
void contain_remove_left_copy(const std::filesystem::path& marker, const std::optional<std::filesystem::path>& own) {
  // The note holds the bare path that `contain` wrote, with no framing. A missing or unreadable
  // note means there is nothing to remove.
  auto noted = platform::files::read_file(marker, 4096);
  if (!noted) return;
  const std::filesystem::path home(*noted);
  // The path comes from a file on disk, so its shape is checked before anything is deleted:
  // "/tmp/x/.grok" passes, while ".grok" (relative) and "/tmp/x" (another last name) do not.
  if (!home.is_absolute() || home.filename() != ".grok") return;
  const std::filesystem::path copy = home / "auth.json";
  std::error_code error;
  // Comparing text alone would miss the user's file reached under another spelling, so the files
  // themselves are compared too. If the copy is already gone, `equivalent` gives false and the
  // unlink below finds nothing.
  if (own && (copy == *own || std::filesystem::equivalent(copy, *own, error))) return;
  (void)::unlink(copy.c_str());
}

}  // namespace

Contained::Contained(quorb_boundary::boundary::Boundary boundary_, std::filesystem::path program_,
                     std::vector<std::string> arguments_, devin::Pairs environment_, nlohmann::ordered_json evidence_,
                     std::optional<std::filesystem::path> login_copy, std::optional<std::filesystem::path> marker)
    : boundary(std::move(boundary_)),
      program(std::move(program_)),
      arguments(std::move(arguments_)),
      environment(std::move(environment_)),
      evidence(std::move(evidence_)),
      login_copy_(std::move(login_copy)),
      marker_(std::move(marker)) {}

// A moved-from std::optional still holds a value, so a plain move would leave the source engaged
// and its destructor would still try to unlink. The exchange empties both paths, so just one
// object has the files to remove.
Contained::Contained(Contained&& other) noexcept
    : boundary(std::move(other.boundary)),
      program(std::move(other.program)),
      arguments(std::move(other.arguments)),
      environment(std::move(other.environment)),
      evidence(std::move(other.evidence)),
      login_copy_(std::exchange(other.login_copy_, std::nullopt)),
      marker_(std::exchange(other.marker_, std::nullopt)) {}

// The files this object holds are removed before their paths are overwritten, since afterwards
// nothing here would name them. Without the self check, assigning an object to itself would delete
// its own login copy.
Contained& Contained::operator=(Contained&& other) noexcept {
  if (this != &other) {
    release();
    boundary = std::move(other.boundary);
    program = std::move(other.program);
    arguments = std::move(other.arguments);
    environment = std::move(other.environment);
    evidence = std::move(other.evidence);
    login_copy_ = std::exchange(other.login_copy_, std::nullopt);
    marker_ = std::exchange(other.marker_, std::nullopt);
  }
  return *this;
}

Contained::~Contained() { release(); }

// Can be called repeatedly: each path is reset once handled, so the destructor does nothing after
// `turn` has released early. The copy goes before the note, so a crash between the two leaves a
// note that still names the folder.
void Contained::release() {
  if (login_copy_) {
    (void)::unlink(login_copy_->c_str());
    login_copy_.reset();
  }
  if (marker_) {
    (void)::unlink(marker_->c_str());
    marker_.reset();
  }
}

std::error_code write_private(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes an existing name an error, a link included, so nothing already there is
  // overwritten or written through. The mode is given at creation, so the file is at no moment
  // open to other users.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  platform::Fd owned(fd);
  auto written = platform::files::write_all(owned.get(), bytes);
  if (!written) return written.error();
  return {};
}

std::optional<std::string> login_variable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
  // Unset gives nullopt and set but empty gives "", so callers test for emptiness themselves.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> binary() { return acp_client::grok::binary(acp_client::process::environment()); }

std::expected<Contained, std::string> contain(Host& host, const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const devin::Services& services) {
  using quorb::task::adapter::Access;
  // Refused before any folder, note or login copy is made, so this return has nothing to undo.
  if (host.configuration().access == Access::boundary) {
    return std::unexpected(std::string(
        "Grok Build reaches xAI from its own process, and this run's access (boundary) allows no network; run it "
        "with this computer's toolchains or full access"));
  }
  std::error_code error;
  // Resolves links and fails if the program does not exist. The same resolved path goes to the
  // boundary, the command and the evidence, so all three speak of one file.
  const auto canonical = std::filesystem::canonical(program, error);
  if (error) return std::unexpected(fmt::format("cannot resolve {}: {}", program.string(), error.message()));
  const std::filesystem::path extra[] = {canonical};
  auto boundary = host.engine_boundary(extra);
  if (!boundary) return std::unexpected(boundary.error().message());
  if (!boundary->private_temporary) return std::unexpected(std::string("the engine boundary has no scratch"));
  const std::filesystem::path home = boundary->private_temporary->path() / ".grok";
  // A folder that already exists is a failure too, so the launch starts from a home it has just
  // made.
  if (::mkdir(home.c_str(), 0777) != 0) {
    return std::unexpected(fmt::format("cannot make the Grok home: {}", contain_errno_text(errno)));
  }

  std::optional<std::string> key = login_variable("XAI_API_KEY");
  // An empty or non-UTF-8 key counts as no key, and the launch falls back to the login file.
  if (key && (key->empty() || !platform::text::is_utf8(*key))) key.reset();
  std::optional<std::filesystem::path> copy;
  std::optional<std::filesystem::path> marker;
  // With a key, no login file is read and both paths stay empty, so there is nothing to clean up
  // later.
  if (!key) {
    const acp_client::process::Lookup lookup = [](std::string_view name) { return login_variable(name); };
    const auto login = acp_client::grok::auth_path(lookup);
    if (!login || !acp_client::process::non_empty_file(*login)) {
      return std::unexpected(std::string("Grok Build is not signed in on this computer (run grok and log in)"));
    }
    auto bytes = platform::files::read_file(*login, login_read_limit, platform::files::Links::follow);
    if (!bytes) {
      return std::unexpected(
          fmt::format("cannot read the Grok Build login: {}", platform::files::io_error_text(bytes.error())));
    }
    const std::uint64_t now = devin::unix_seconds(services);
    // A clock value above the signed maximum would turn negative in the cast and make the sign-in
    // look far from expiry; it is held at the maximum instead.
    const auto capped = static_cast<std::int64_t>(
        std::min<std::uint64_t>(now, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    // A login whose remaining time cannot be told gives no value here and is let through.
    if (auto left = acp_client::grok::login_seconds_left(*bytes, capped); left && *left < login_threshold) {
      // Whole minutes, rounded down, and an expired login shows as 0: 119 seconds left gives 1,
      // and -5 gives 0.
      const std::int64_t minutes = (*left < 0 ? 0 : *left) / 60;
      return std::unexpected(fmt::format(
          "Grok Build's sign-in expires in {} minutes, within the half hour a turn may take, and a sandboxed turn "
          "uses a copy it must not refresh; run grok once to refresh the sign-in, then try again",
          minutes));
    }
    // A copy an engine that died left behind goes first; this one is noted before
    // it is written, so a crash during the turn cannot leave it for good.
    marker = contain_marker(host);
    contain_remove_left_copy(*marker, login);
    if (auto noted = platform::files::write_atomic(*marker, home.native()); !noted) marker.reset();
    copy = home / "auth.json";
    if (auto written = write_private(*copy, *bytes); written) {
      if (marker) (void)::unlink(marker->c_str());
      return std::unexpected(fmt::format("cannot copy the Grok Build login: {}", written.message()));
    }
  }
  // From here on, a failure drops the login copy with the value below.
  auto cleanup = [&copy, &marker] {
    // Until a Contained holds these paths no destructor removes the files, so each failing return
    // below has to call this first.
    if (copy) (void)::unlink(copy->c_str());
    if (marker) (void)::unlink(marker->c_str());
  };

  auto bounded = host.bounded_environment(*boundary);
  if (!bounded) {
    cleanup();
    return std::unexpected(bounded.error().message());
  }
  devin::Pairs environment;
  for (auto& [name, value] : *bounded) {
    // A variable that is not UTF-8 is left out and the launch goes on. An argument that is not
    // UTF-8 stops the launch further down, since leaving it out would change the command.
    if (!platform::text::is_utf8(name) || !platform::text::is_utf8(value)) continue;
    environment.emplace_back(std::move(name), std::move(value));
  }
  environment.emplace_back("GROK_HOME", platform::text::path_text(home));
  if (key) environment.emplace_back("XAI_API_KEY", *key);

  // What runs is the boundary's own program, with Grok Build's path and arguments handed to the
  // boundary to wrap. The evidence keeps the Grok Build path, while Contained::program is the
  // wrapper.
  auto command = boundary->command(canonical, arguments);
  if (!command) {
    cleanup();
    return std::unexpected(command.error().message());
  }
  std::vector<std::string> wrapped;
  for (const auto& argument : command->arguments()) {
    if (!platform::text::is_utf8(argument)) {
      cleanup();
      return std::unexpected(std::string("a boundary argument is not UTF-8"));
    }
    wrapped.push_back(argument);
  }

  nlohmann::ordered_json evidence = nlohmann::ordered_json::object();
  evidence["backend"] = platform::text::path_text(boundary->program);
  // Null when the boundary has no workspace, so the key is present either way.
  evidence["checkout"] = boundary->workspace ? nlohmann::ordered_json(platform::text::path_text(*boundary->workspace))
                                             : nlohmann::ordered_json();
  nlohmann::ordered_json writable = nlohmann::ordered_json::array();
  for (const auto& folder : boundary->writable) writable.push_back(platform::text::path_text(folder));
  evidence["writable"] = std::move(writable);
  // Just the number of readable paths is recorded, unlike the writable ones, which are listed.
  evidence["reads"] = boundary->readable.size();
  evidence["offline"] = boundary->local_network_only;
  evidence["grok_home"] = platform::text::path_text(home);
  // Names the kind of login used, without the key's value.
  evidence["login"] = key ? "XAI_API_KEY" : "copy";
  evidence["program"] = platform::text::path_text(canonical);

  std::filesystem::path runner(command->program());
  // The evidence above reads the boundary, so it must be built before this move. From here the
  // Contained removes the copy and the note, and `cleanup` must not run.
  return Contained(std::move(*boundary), std::move(runner), std::move(wrapped), std::move(environment),
                   std::move(evidence), std::move(copy), std::move(marker));
}

}  // namespace pellumbrix::repository::grok
