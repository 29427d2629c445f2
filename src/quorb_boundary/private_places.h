#pragma once
// The private places of a person's home folder: the one list that both the command
// floors (which hold a tool call that reads a secret) and the run's sandbox on Linux
// read, so that a place added here is held by the one and hidden by the other. The
// sandbox gives an agent only what it needs of a home (`wall_policy.h`); where a
// place it gives holds one of these, this one stays hidden there.
//
// Each place is a path relative to the account's home folder, with
//   - its shape: a folder (covered by an empty folder where a given place holds
//     it), a file (covered by an empty file), or a holder, a folder that keeps
//     private files beside the product's or a program's ordinary ones (hidden as a
//     folder; a program folder inside it, such as the product's own, may still be
//     given, where a private folder's never is);
//   - what the floors take for a secret: the place and everything in it (`whole`), only
//     the place named as a whole, a recursive read or copy of it (`named`; what lies
//     inside is judged by the entries below it and the floors' own name rules), or
//     nothing (`none`: a personal folder that only the sandbox keeps out of reach);
//   - the agent whose own login or configuration it is, which stays within that
//     agent's reach and is hidden from every other agent.
// The product's own key files come from its list (`user_home/key_files.h`), which
// the files' writers take their names from. Beside the places of a home folder the
// file names the sockets and variables of outside services; what an agent is given
// of a home is in `wall_policy.h`.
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

// How a variable of an outside service names its place: a path, a `unix://` URL,
// tmux's socket (then its process and session), the folder of tmux's servers, a
// bus address (its `path=`, `dir=` and `tmpdir=` keys), a Wayland display (a name
// in the runtime folder, or a path), or nothing the file system has.
enum class Names { path, url, tmux, tmux_folder, bus, display, nothing };

struct ServiceVariable {
  std::string_view name;
  Names names;
};

// The variables that name a socket of an outside service (the SSH agent, tmux and
// screen, the session and system buses, the display, the container engines, the
// runtime folder), and how each names it: the run's sandbox hides what they name and
// takes them out of the agent's environment, and a detached run carries them from
// the environment it was started with, so that it hides what a run started in place
// hides. Without TMUX_TMPDIR tmux's servers are in /tmp, and without SCREENDIR
// screen's in "/run/screen/S-NAME".
inline constexpr auto service_table = std::to_array<ServiceVariable>({
    {"SSH_AUTH_SOCK", Names::path},
    {"TMUX", Names::tmux},
    {"TMUX_TMPDIR", Names::tmux_folder},
    {"SCREENDIR", Names::path},
    {"XDG_RUNTIME_DIR", Names::path},
    {"DBUS_SESSION_BUS_ADDRESS", Names::bus},
    {"DBUS_SYSTEM_BUS_ADDRESS", Names::bus},
    {"WAYLAND_DISPLAY", Names::display},
    {"DISPLAY", Names::nothing},
    {"DOCKER_HOST", Names::url},
    {"CONTAINER_HOST", Names::url},
});

// Their names alone.
inline constexpr auto service_variables = [] {
  std::array<std::string_view, service_table.size()> out{};
  for (std::size_t at = 0; at < service_table.size(); ++at) out[at] = service_table[at].name;
  return out;
}();

// The other variables an agent's environment never carries: GitHub's tokens, the
// folder of gh's login, and what tells of the services above.
inline constexpr auto private_variables =
    std::to_array<std::string_view>({"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN",
                                     "GH_CONFIG_DIR", "SSH_AGENT_PID", "TMUX_PANE", "STY", "XAUTHORITY"});

inline std::span<const Place> places() { return private_places; }

}  // namespace quorb_boundary::privacy
