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
// The runtime places are absolute and belong to the account's runtime folder
// (/run/user/UID): the sockets of the agents that hold keys for the person.
//
// Pure data; any thread may read it.
#include <array>
#include <span>
#include <string_view>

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

inline constexpr std::array<Place, 54> private_places = {{
    // The product's own keys and tokens.
    {".velquarine", Shape::holder, Secret::named},
    {".velquarine/orwick.json", Shape::file, Secret::whole},
    {".velquarine/openai.json", Shape::file, Secret::whole},
    {".velquarine/openrouter.json", Shape::file, Secret::whole},
    {".velquarine/bearer", Shape::file, Secret::whole},
    {".velquarine/vertex-token", Shape::file, Secret::whole},
    {".velquarine/nostr-secret", Shape::file, Secret::whole},
    {".velquarine/nostr", Shape::folder, Secret::whole},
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
    {".config/gh", Shape::folder, Secret::named},
    {".config/gh/hosts.yml", Shape::file, Secret::whole},
    {".docker", Shape::holder, Secret::named},
    {".docker/config.json", Shape::file, Secret::whole},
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
}};

// Below the account's runtime folder: the session bus (through which the keyring and
// the user's service manager are reached), the keyring's and gpg-agent's sockets, and
// the service manager's own socket.
inline constexpr std::array<std::string_view, 4> private_runtime_places = {"bus", "keyring", "gnupg", "systemd"};

// The variables an agent's environment never carries: GitHub's tokens, the folder of
// gh's login, and the SSH agent that holds the person's keys.
inline constexpr std::array<std::string_view, 6> private_variables = {
    "GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GH_CONFIG_DIR", "SSH_AUTH_SOCK"};

inline std::span<const Place> places() { return private_places; }

}  // namespace quorb_boundary::privacy
