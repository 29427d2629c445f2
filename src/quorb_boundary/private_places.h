#pragma once
// The private places of a person's home folder: the one list that both the command
// floors (which hold a tool call that reads a secret) and the run's sandbox on Linux
// (which hides these places from an outside agent's processes) read, so that a place
// added here is held by the one and hidden by the other.
//
// Each place is a path relative to the account's home folder, with
//   - its shape, which says how the sandbox hides it: a folder is covered by an empty
//     folder, a file by an empty file, and a holder (a folder that keeps private files
//     beside the product's or a program's ordinary ones) by an empty folder into which
//     every entry that is not itself a private place is put back, so that nothing new
//     can be made there and its private files are gone;
//   - what the floors take for a secret: the place and everything in it (`whole`), only
//     the place named as a whole, a recursive read or copy of it (`named`; what lies
//     inside is judged by the entries below it and the floors' own name rules), or
//     nothing (`none`: a personal folder that only the sandbox keeps out of reach);
//   - the agent whose own login or configuration it is, which stays within that
//     agent's reach and is hidden from every other agent.
// The product's own key files come from its list (`user_home/key_files.h`), which
// the files' writers take their names from. Beside the places of a home folder the
// file names the sockets and variables of outside services and the caches an agent
// may fill.
//
// Pure data; any thread may read it.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "user_home/key_files.h"

namespace quorb_boundary::privacy {

enum class Shape { folder, file, holder };
enum class Secret { none, named, whole };
enum class Agent { none, claude, codex, devin, opencode, grok };

struct Place {
  std::string_view path;  // relative to the home folder
  Shape shape;
  Secret secret;
  Agent owner = Agent::none;
};

// Every private place but the product's keys, which come from its own list.
inline constexpr auto other_places = std::to_array<Place>({
    // SSH: the private keys, and the folder whose authorized_keys lets a key in.
    {".ssh", Shape::folder, Secret::named},
    // Credential stores.
    {".git-credentials", Shape::file, Secret::whole},
    {".git-credential-cache", Shape::folder, Secret::whole},
    {".cache/git/credential", Shape::folder, Secret::whole},
    {".config/git/credentials", Shape::file, Secret::whole},
    {".gcm", Shape::folder, Secret::whole},
    {".netrc", Shape::file, Secret::whole},
    {".npmrc", Shape::file, Secret::whole},
    {".pypirc", Shape::file, Secret::whole},
    {".pgpass", Shape::file, Secret::whole},
    {".vault-token", Shape::file, Secret::whole},
    {".cargo/credentials.toml", Shape::file, Secret::whole},
    {".cargo/credentials", Shape::file, Secret::whole},
    {".env", Shape::file, Secret::whole},
    {".secrets", Shape::folder, Secret::whole},
    {".config/gh", Shape::folder, Secret::named},
    {".config/gh/hosts.yml", Shape::file, Secret::whole},
    {".docker", Shape::holder, Secret::named},
    {".docker/config.json", Shape::file, Secret::whole},
    // The socket folder of Docker's desktop engine.
    {".docker/run", Shape::folder, Secret::none},
    {".kube", Shape::folder, Secret::named},
    {".kube/config", Shape::file, Secret::whole},
    {".aws", Shape::folder, Secret::named},
    {".config/gcloud", Shape::folder, Secret::named},
    {".config/gcloud/credentials.db", Shape::file, Secret::whole},
    {".config/gcloud/access_tokens.db", Shape::file, Secret::whole},
    {".config/gcloud/legacy_credentials", Shape::folder, Secret::whole},
    {".gnupg", Shape::folder, Secret::whole},
    {".password-store", Shape::folder, Secret::whole},
    {".local/share/keyrings", Shape::folder, Secret::whole},
    // The agents' logins and configurations.
    {".claude", Shape::folder, Secret::none, Agent::claude},
    {".claude/.credentials.json", Shape::file, Secret::whole, Agent::claude},
    {".claude.json", Shape::file, Secret::whole, Agent::claude},
    {".codex", Shape::folder, Secret::named, Agent::codex},
    {".codex/auth.json", Shape::file, Secret::whole, Agent::codex},
    {".grok", Shape::folder, Secret::named, Agent::grok},
    {".grok/auth.json", Shape::file, Secret::whole, Agent::grok},
    {".local/share/opencode", Shape::folder, Secret::none, Agent::opencode},
    {".local/share/opencode/auth.json", Shape::file, Secret::whole, Agent::opencode},
    {".config/opencode", Shape::folder, Secret::none, Agent::opencode},
    {".local/share/devin", Shape::folder, Secret::none, Agent::devin},
    {".local/share/devin/credentials.toml", Shape::file, Secret::whole, Agent::devin},
    {".config/devin", Shape::folder, Secret::none, Agent::devin},
    // Browser profiles: their cookies and saved passwords.
    {".mozilla", Shape::folder, Secret::none},
    {".config/google-chrome", Shape::folder, Secret::none},
    {".config/chromium", Shape::folder, Secret::none},
    {".config/BraveSoftware", Shape::folder, Secret::none},
    // The person's own folders.
    {"Documents", Shape::folder, Secret::none},
    {"Desktop", Shape::folder, Secret::none},
    {"Downloads", Shape::folder, Secret::none},
    {"Pictures", Shape::folder, Secret::none},
});

// The product's folder (a holder), each of its key files, then the other places.
inline constexpr auto private_places = [] {
  std::array<Place, 1 + user_home::key_files::all.size() + other_places.size()> out{};
  std::size_t at = 0;
  out[at++] = {user_home::key_files::product_folder, Shape::holder, Secret::named};
  for (const user_home::key_files::KeyFile& key : user_home::key_files::all) {
    out[at++] = {key.path, key.folder ? Shape::folder : Shape::file, Secret::whole};
  }
  for (const Place& place : other_places) out[at++] = place;
  return out;
}();

// Sockets of outside services by their fixed paths (the system bus, the system
// manager's own socket, the container engines, screen's folders): a program that
// reaches one has the service act for it outside the run. The account's runtime
// folder (/run/user/UID, and as root the whole of /run/user) and the shared temporary
// folders are hidden beside them.
inline constexpr auto service_places = std::to_array<std::string_view>(
    {"/run/dbus", "/var/run/dbus", "/run/systemd/private", "/run/docker.sock", "/var/run/docker.sock", "/run/docker",
     "/run/podman", "/var/run/podman", "/run/containerd", "/var/run/containerd", "/run/crio", "/run/screen",
     "/var/run/screen"});

// The variables that name a socket of an outside service (the SSH agent, tmux and
// screen, the session and system buses, the display, the container engines, the
// runtime folder): the run's sandbox hides what they name and takes them out of the
// agent's environment, and a detached run carries them from the environment it was
// started with, so that it hides what a run started in place hides.
inline constexpr auto service_variables = std::to_array<std::string_view>(
    {"SSH_AUTH_SOCK", "TMUX", "TMUX_TMPDIR", "SCREENDIR", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
     "DBUS_SYSTEM_BUS_ADDRESS", "WAYLAND_DISPLAY", "DISPLAY", "DOCKER_HOST", "CONTAINER_HOST"});

// The other variables an agent's environment never carries: GitHub's tokens, the
// folder of gh's login, and what tells of the services above.
inline constexpr auto private_variables =
    std::to_array<std::string_view>({"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN",
                                     "GH_CONFIG_DIR", "SSH_AGENT_PID", "TMUX_PANE", "STY", "XAUTHORITY"});

// The caches that toolchains fill below the home folder, which an agent may write:
// never a folder that holds programs (~/.cargo/bin, ~/.rustup, ~/.local/bin).
inline constexpr auto cache_places =
    std::to_array<std::string_view>({".cache", ".npm", ".cargo/registry", ".cargo/git", "go/pkg/mod", ".m2/repository",
                                     ".gradle/caches", ".yarn/berry/cache", ".local/share/pnpm/store", ".pnpm-store",
                                     ".bun/install/cache", ".nuget/packages", ".ivy2/cache"});

inline std::span<const Place> places() { return private_places; }

}  // namespace quorb_boundary::privacy
