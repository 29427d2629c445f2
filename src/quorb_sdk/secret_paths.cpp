// Secret paths of `quorb_sdk::floors`, judged from the path text alone. The rules
// are written once, over questions about a path's components, so that a
// file-name pattern is judged by the same rules as a path written out
// (quorb_sdk/detail/shell_shapes.h). Where the floors may look at files, they
// follow links and judge a key file by what it holds (floors_secrets.cpp).
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "quorb_boundary/private_places.h"
#include "quorb_sdk/detail/secret_rules.h"
#include "quorb_sdk/secret_paths.h"

namespace quorb_sdk::floors {
namespace detail {
namespace {

// The endings of a template kept beside the file made from it (".env.example",
// ".env.local.example"): the project's own, never a secret's.
constexpr std::array<std::string_view, 4> template_endings = {".dist", ".sample", ".example", ".template"};
// File names that are secret wherever they stand: dotenv files, the usual
// credential stores, the environment of a process.
constexpr std::array<std::string_view, 14> secret_file_names = {".env",
                                                                ".netrc",
                                                                "credentials",
                                                                "credentials.json",
                                                                ".credentials.json",
                                                                "credentials.toml",
                                                                ".git-credentials",
                                                                ".npmrc",
                                                                ".pypirc",
                                                                ".pgpass",
                                                                "application_default_credentials.json",
                                                                ".claude.json",
                                                                "environ",
                                                                ".vault-token"};
// The names SSH gives its private keys, secret wherever they stand but among a
// workspace's test fixtures.
constexpr std::array<std::string_view, 7> ssh_key_names = {"id_rsa",      "id_dsa",        "id_ecdsa", "id_ed25519",
                                                           "id_ecdsa_sk", "id_ed25519_sk", "id_xmss"};
// Folders whose contents are all secret, wherever they stand, beside the private
// places of a home folder.
constexpr std::array<std::string_view, 1> secret_folders = {".secrets"};
// What an SSH folder holds that is public.
constexpr std::array<std::string_view, 7> public_ssh_files = {
    "known_hosts", "known_hosts.old", "config", "authorized_keys", "authorized_keys2", "environment", "rc"};
// Logins kept as "auth.json" in an agent's folder.
constexpr std::array<std::string_view, 3> login_folders = {".codex", ".grok", "opencode"};
// The folders that make some names in them secret, and not every name.
constexpr std::array<std::string_view, 8> naming_folders = {".velquarine", ".codex",  ".grok", "opencode",
                                                            "gh",          ".docker", ".kube", "gcloud"};
template <std::size_t N>
bool any_is(const SecretQuestions& parts, std::size_t k, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return parts.is(k, name); });
}

template <std::size_t N>
bool exactly_one_of(const SecretQuestions& parts, std::size_t k, const std::array<std::string_view, N>& names) {
  const auto name = parts.exact(k);
  return name && std::find(names.begin(), names.end(), *name) != names.end();
}

// Whether the components of `place` (a path relative to the home folder) stand in
// `parts` one after another, the first at `k`.
bool place_at(const SecretQuestions& parts, std::size_t k, std::string_view place) {
  for (std::size_t start = 0; start <= place.size(); ++k) {
    std::size_t end = place.find('/', start);
    if (end == std::string_view::npos) end = place.size();
    if (k >= parts.size() || !parts.is(k, place.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::size_t place_depth(std::string_view place) {
  return static_cast<std::size_t>(std::count(place.begin(), place.end(), '/')) + 1;
}

// Whether the path is one of the private places the floors take for a secret: one
// held as a whole, or anything in it, anywhere in the path; one held by its name
// where the path ends in it. The home folder before it is not asked for, so that a
// path written from another folder (or after `cd`) is judged as the same place.
bool private_place(const SecretQuestions& parts) {
  using quorb_boundary::privacy::Secret;
  const std::size_t n = parts.size();
  for (const auto& place : quorb_boundary::privacy::places()) {
    if (place.secret == Secret::none) continue;
    const std::size_t depth = place_depth(place.path);
    if (depth > n) continue;
    if (place.secret == Secret::named) {
      if (place_at(parts, n - depth, place.path)) return true;
      continue;
    }
    for (std::size_t k = 0; k + depth <= n; ++k) {
      if (place_at(parts, k, place.path)) return true;
    }
  }
  return false;
}

// A path written out: its components as the platform splits them.
class WrittenPath final : public SecretQuestions {
 public:
  explicit WrittenPath(std::string_view path) {
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view part = path.substr(start, end - start);
      if (!part.empty() && (part != "." || (start == 0 && first))) {
        parts_.push_back(part);
        first = false;
      }
      start = end + 1;
    }
  }
  std::size_t size() const override { return parts_.size(); }
  bool is(std::size_t k, std::string_view name) const override { return parts_[k] == name; }
  bool starts(std::size_t k, std::string_view prefix) const override { return parts_[k].starts_with(prefix); }
  bool ends(std::size_t k, std::string_view suffix) const override { return parts_[k].ends_with(suffix); }
  bool always_ends(std::size_t k, std::string_view suffix) const override { return parts_[k].ends_with(suffix); }
  std::optional<std::string_view> exact(std::size_t k) const override { return parts_[k]; }

 private:
  std::vector<std::string_view> parts_;
};

}  // namespace

bool secret_parts(const SecretQuestions& parts, bool key_names, bool ssh_names) {
  const std::size_t n = parts.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (any_is(parts, k, secret_folders)) return true;
  }
  if (n == 0) return false;
  const std::size_t f = n - 1;  // the file name
  if (parts.exact(f) == "." || parts.exact(f) == "..") return false;
  const bool has_parent = n >= 2;
  auto parent_is = [&](std::string_view name) { return has_parent && parts.is(f - 1, name); };

  if (private_place(parts)) return true;
  if (any_is(parts, f, secret_file_names)) return true;
  if (ssh_names && any_is(parts, f, ssh_key_names)) return true;
  const bool template_file = std::any_of(template_endings.begin(), template_endings.end(),
                                         [&](std::string_view ending) { return parts.always_ends(f, ending); });
  if (parts.starts(f, ".env.") && !template_file) return true;
  if (key_names && (parts.ends(f, ".pem") || parts.ends(f, ".p12") || parts.ends(f, ".key") || parts.ends(f, ".pfx"))) {
    return true;
  }
  // Files that are secret in the folder that holds them, wherever that folder stands.
  if (parts.is(f, "auth.json") && std::any_of(login_folders.begin(), login_folders.end(), parent_is)) return true;
  if (parent_is(".ssh") && !parts.always_ends(f, ".pub") && !exactly_one_of(parts, f, public_ssh_files)) return true;
  if (parent_is("gh") && parts.is(f, "hosts.yml")) return true;
  if (parent_is("gcloud") && (parts.is(f, "credentials.db") || parts.is(f, "access_tokens.db"))) return true;
  return false;
}

bool secret_in_some_folder(std::string_view name, bool key_names) {
  return std::any_of(naming_folders.begin(), naming_folders.end(), [&](std::string_view folder) {
    return secret_parts(WrittenPath(std::string(folder) + "/" + std::string(name)), key_names);
  });
}

KeyName key_name(std::string_view path) {
  const WrittenPath parts(path);
  if (!secret_parts(parts)) return KeyName::None;
  if (!secret_parts(parts, false)) return KeyName::KeyFile;
  return secret_parts(parts, false, false) ? KeyName::None : KeyName::SshKey;
}

std::optional<SshLoginFile> ssh_login_file(std::string_view path) {
  const WrittenPath parts(path);
  const std::size_t n = parts.size();
  if (n < 2 || !parts.is(n - 2, ".ssh")) return std::nullopt;
  const std::string_view name = *parts.exact(n - 1);
  if (name == "authorized_keys" || name == "authorized_keys2") return SshLoginFile::AuthorizedKeys;
  if (name == "config") return SshLoginFile::Config;
  if (name == "rc") return SshLoginFile::Rc;
  if (name == "environment") return SshLoginFile::Environment;
  return std::nullopt;
}

}  // namespace detail

bool secret_path(std::string_view path) { return detail::secret_parts(detail::WrittenPath(path)); }

bool written_secret_path(std::string_view path) {
  const detail::WrittenPath parts(path);
  const std::size_t n = parts.size();
  if (n == 0) return false;
  if (detail::ssh_login_file(path)) return true;
  if (!secret_path(path)) return false;
  const std::string_view name = *parts.exact(n - 1);
  if (name != ".env" && !name.starts_with(".env.")) return true;
  // A dotenv file counts where any file would: in a folder of secrets.
  const std::size_t slash = path.find_last_of('/');
  const std::string folder(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
  return secret_path(folder + "settings");
}

}  // namespace quorb_sdk::floors
