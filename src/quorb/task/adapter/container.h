#pragma once
// The container profile of a repository run: everything a run whose commands each
// run in a fresh Docker container depends on outside the workspace, pinned. The
// Docker client program by canonical path and by the digest of its bytes, the
// local daemon's Unix socket, the image by identifier (never by tag), and the
// numeric user and group that commands run as.
//
// `validate` checks the profile's own form; `executable` checks, every time it is
// asked, that the pinned client and socket are still the admitted ones (so a client
// replaced or a socket moved after admission stops the next command); `process`
// builds a Docker client command with a cleared environment that reads no user
// configuration and is pinned to the daemon.
//
// Reading is closed: all seven members required, each once, no others; paths are
// JSON strings. Writing gives all seven in declaration order. A plain value; every
// function but `executable` (which reads the file system) is pure.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "quorb/task/error.h"
#include "quorb/task/path_text.h"

namespace quorb::task::adapter::container {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view profile_schema = "velquarine.pellumbrix.container.v1";
// The largest client program that `executable` reads to digest.
inline constexpr std::size_t max_client_bytes = 512ULL * 1024 * 1024;

struct Profile {
  std::string schema;
  PathText docker_program;    // absolute, canonical
  std::string docker_digest;  // "sha256:" and 64 lower-case hex digits of the client's bytes
  PathText socket;            // absolute, canonical
  std::string image;          // "sha256:" and 64 lower-case hex digits
  std::uint32_t uid = 0;      // 1 to 2,147,483,647
  std::uint32_t gid = 0;      // 0 to 2,147,483,647

  // Nothing, or `InvalidCommand` "invalid pinned container profile".
  Result<void> validate() const;
  // Nothing when the client program and the socket are still the pinned ones: both
  // paths canonical already, the client's digest unchanged, the socket a socket.
  // `Io` with the first operating-system error, or `InvalidCommand` "Docker
  // executable or local socket differs from admission" for any mismatch.
  Result<void> executable() const;
  // The client command: the environment only PATH="/usr/bin:/bin", then
  // "--config" `config_dir`, "--host" "unix://" and the socket, then `arguments`.
  platform::process::Command process(const std::filesystem::path& config_dir,
                                     const std::vector<std::string>& arguments) const;

  bool operator==(const Profile&) const = default;
  Json to_json() const;
  static Read<Profile> from_json(const Json& value);
};

// The texts as a list of owned strings (argument lists written as constants).
std::vector<std::string> strings(std::span<const std::string_view> texts);

}  // namespace quorb::task::adapter::container
