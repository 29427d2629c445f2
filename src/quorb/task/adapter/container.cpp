/*
 * Checks a pinned Docker client and socket, and builds client commands from them. validate looks
 * only at the profile's own values, while executable goes to the file system and compares what it
 * finds with the pins. The two are separate calls and process makes neither, so a caller has to
 * check before it runs the command that process returns. Reading a profile from JSON does not
 * validate it either.
 */
#include "quorb/task/adapter/container.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>

#include "nostr/contracts/json.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/record.h"
#include "quorb/task/fields.h"

namespace quorb::task::adapter::container {

namespace record = platform::record;

namespace {

// This is 2^31 - 1, so an id of 2,147,483,648 fits the field's type but is refused by validate.
constexpr std::uint32_t largest_id = 2'147'483'647;

Error container_mismatch() {
  return Error::invalid_command("Docker executable or local socket differs from admission");
}

// The canonical form of `pinned` equals it, component by component.
Result<bool> already_canonical(const PathText& pinned) {
  // A path through a symbolic link resolves to a different text and gives false, a mismatch; a
  // path that does not exist gives the system's error instead.
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(pinned.path(), error);
  if (error) return std::unexpected(Error::io(error));
  auto text = PathText::from(resolved);
  return text && *text == pinned;
}

}  // namespace

Result<void> Profile::validate() const {
  // User 0 is refused but group 0 is accepted. Digests must be lower-case and carry their prefix
  // because later checks compare them as text.
  const bool valid = schema == profile_schema && docker_program.absolute() && socket.absolute() &&
                     platform::digest::Sha256::parse(docker_digest, platform::digest::Case::lower,
                                                     platform::digest::Prefix::required) &&
                     platform::digest::Sha256::parse(image, platform::digest::Case::lower,
                                                     platform::digest::Prefix::required) &&
                     uid >= 1 && uid <= largest_id && gid <= largest_id;
  if (!valid) return std::unexpected(Error::invalid_command("invalid pinned container profile"));
  return {};
}

Result<void> Profile::executable() const {
  auto program_canonical = already_canonical(docker_program);
  if (!program_canonical) return std::unexpected(std::move(program_canonical.error()));
  if (!*program_canonical) return std::unexpected(container_mismatch());
  auto socket_canonical = already_canonical(socket);
  if (!socket_canonical) return std::unexpected(std::move(socket_canonical.error()));
  if (!*socket_canonical) return std::unexpected(container_mismatch());
  // The whole client is read and digested on each call, so a program replaced under the same path
  // is noticed.
  auto bytes = platform::files::read_file(docker_program.path(), max_client_bytes, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) return std::unexpected(Error::io(bytes.error()));
  if (nostr::contracts::json::digest_bytes(*bytes) != docker_digest) return std::unexpected(container_mismatch());
  struct stat status {};
  if (::stat(socket.text().c_str(), &status) != 0) {
    return std::unexpected(Error::io(std::error_code(errno, std::system_category())));
  }
  // A canonical path can still name a plain file or directory, so the type is tested as well.
  if (!S_ISSOCK(status.st_mode)) return std::unexpected(container_mismatch());
  return {};
}

platform::process::Command Profile::process(const std::filesystem::path& config_dir,
                                            const std::vector<std::string>& arguments) const {
  platform::process::Command command(docker_program.text());
  command.env_clear().env("PATH", "/usr/bin:/bin");
  // --config and --host are options of the client itself and must come before the subcommand that
  // starts arguments.
  command.arg("--config").arg(config_dir.native()).arg("--host").arg("unix://" + socket.text());
  command.args(arguments);
  return command;
}

Json Profile::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["docker_program"] = docker_program.text();
  out["docker_digest"] = docker_digest;
  out["socket"] = socket.text();
  out["image"] = image;
  out["uid"] = uid;
  out["gid"] = gid;
  return out;
}

Read<Profile> Profile::from_json(const Json& value) {
  Profile out;
  auto r = record::read(
      value, {.name = "Profile", .positional = false, .deny_unknown = true},
      {record::required("schema", out.schema), record::required("docker_program", out.docker_program, PathText::read),
       record::required("docker_digest", out.docker_digest), record::required("socket", out.socket, PathText::read),
       record::required("image", out.image), record::required("uid", out.uid), record::required("gid", out.gid)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::vector<std::string> strings(std::span<const std::string_view> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

}  // namespace quorb::task::adapter::container
