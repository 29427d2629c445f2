// The secret kinds of the floors: where a place lets them look at files, a path
// is judged as the system resolves it (links followed), and a key file by what
// it holds. The rules of the path text are secret_paths.cpp's.
#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/wipe.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/floor_names.h"
#include "quorb_sdk/detail/secret_kinds.h"
#include "quorb_sdk/detail/secret_rules.h"
#include "quorb_sdk/secret_paths.h"

namespace quorb_sdk::floors::detail {
namespace {

// The folders of a workspace that hold its tests' own files: a key file inside
// one is a fixture of the workspace.
constexpr std::array<std::string_view, 10> fixture_folders = {
    "test", "tests", "testdata", "test-data", "test_data", "fixtures", "__fixtures__", "__tests__", "spec", "testing"};
// The PEM blocks that hold no private key: certificates, requests, revocation
// lists, public keys and parameters.
constexpr std::array<std::string_view, 13> public_pem_labels = {"CERTIFICATE",
                                                                "TRUSTED CERTIFICATE",
                                                                "X509 CRL",
                                                                "CERTIFICATE REQUEST",
                                                                "NEW CERTIFICATE REQUEST",
                                                                "PUBLIC KEY",
                                                                "RSA PUBLIC KEY",
                                                                "PKCS7",
                                                                "CMS",
                                                                "DH PARAMETERS",
                                                                "EC PARAMETERS",
                                                                "X9.42 DH PARAMETERS",
                                                                "PGP PUBLIC KEY BLOCK"};
// The most bytes of a key file read to tell what it holds (a bundle of
// certificates included), and of any other file, whose first bytes tell
// whether it is a key.
constexpr std::size_t key_file_limit = 1024 * 1024;
constexpr std::size_t file_head_limit = 32 * 1024;
// The folders of the system's own files, whose reading may wait or take what
// it reads ("/proc/kmsg"): never looked into.
constexpr std::array<std::string_view, 3> system_file_folders = {"/proc/", "/sys/", "/dev/"};
// How far a search's folder is walked to find the files its pattern takes.
constexpr std::size_t search_entry_limit = 20000;
constexpr std::size_t search_file_limit = 256;

// Whether a key file lies among the fixtures of the place's workspace: inside
// its folder (as the system resolves both), under a folder of its tests.
bool fixture_key(const std::filesystem::path& real, const Place& place) {
  if (!place.folder) return false;
  const auto folder = platform::files::real_path(*place.folder);
  if (!folder || !platform::files::lies_under(real, *folder)) return false;
  const std::filesystem::path inside = real.parent_path().lexically_relative(*folder);
  return std::any_of(inside.begin(), inside.end(), [](const std::filesystem::path& part) {
    return std::find(fixture_folders.begin(), fixture_folders.end(), part.native()) != fixture_folders.end();
  });
}

// The labels of a text's PEM blocks ("-----BEGIN LABEL-----"), in order.
std::vector<std::string_view> pem_labels(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ";
  std::vector<std::string_view> labels;
  for (std::size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at + 1)) {
    const std::size_t from = at + begin.size();
    const std::size_t end = text.find("-----", from);
    if (end == std::string_view::npos) break;
    labels.push_back(text.substr(from, end - from));
  }
  return labels;
}

// What a key file holds, by its PEM blocks: a private key (a label with
// "PRIVATE" in it), only public material, or nothing that tells (no block, a
// label Quorb does not know, a file it cannot read).
SecretKind key_content(const std::filesystem::path& real) {
  auto text = platform::files::read_file(real, key_file_limit, platform::files::Links::follow);
  if (!text) return SecretKind::KeyName;
  const platform::WipeAtExit wiped(*text);
  const std::vector<std::string_view> labels = pem_labels(*text);
  bool unknown = false;
  for (std::string_view label : labels) {
    if (label.find("PRIVATE") != std::string_view::npos) return SecretKind::PrivateKey;
    unknown = unknown ||
              std::find(public_pem_labels.begin(), public_pem_labels.end(), label) == public_pem_labels.end();
  }
  return !labels.empty() && !unknown ? SecretKind::None : SecretKind::KeyName;
}

// Whether the first bytes of a file are a private key's: PEM blocks, of which one
// is a private key (PKCS #8, encrypted or not, RSA, EC, DSA, OpenSSH's, PGP's),
// before them only white space and the lines OpenSSL writes about them ("Bag
// Attributes", "subject=..."); or SSH's other forms of one.
bool private_key_head(std::string_view head) {
  std::string_view rest = head;
  for (;;) {
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n"), rest.size()));
    if (rest.starts_with("-----BEGIN ")) break;
    if (rest.starts_with("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----") || rest.starts_with("PuTTY-User-Key-File-")) {
      return true;
    }
    const bool about = rest.starts_with("Bag Attributes") || rest.starts_with("Key Attributes") ||
                       rest.starts_with("subject=") || rest.starts_with("issuer=") || rest.starts_with("localKeyID:") ||
                       rest.starts_with("friendlyName:");
    if (!about) return false;
    const std::size_t line = rest.find('\n');
    if (line == std::string_view::npos) return false;
    rest.remove_prefix(line + 1);
  }
  const std::vector<std::string_view> labels = pem_labels(rest);
  return std::any_of(labels.begin(), labels.end(),
                     [](std::string_view label) { return label.find("PRIVATE KEY") != std::string_view::npos; });
}

// A file of any name by its first bytes: a private key, unless it is one of the
// workspace's test fixtures. The system's own files are not read.
SecretKind file_content(const std::filesystem::path& real, const Place& place) {
  const std::string& native = real.native();
  if (std::any_of(system_file_folders.begin(), system_file_folders.end(),
                  [&](std::string_view folder) { return native.starts_with(folder); })) {
    return SecretKind::None;
  }
  auto head = platform::files::read_file(real, file_head_limit, platform::files::Links::follow,
                                         platform::files::Wipe::on_failure, platform::files::Beyond::cut);
  if (!head) return SecretKind::None;
  const platform::WipeAtExit wiped(*head);
  return private_key_head(*head) && !fixture_key(real, place) ? SecretKind::PrivateKey : SecretKind::None;
}

// A path that is a secret by its name alone, as it lies: a key file's by what it
// holds, an SSH key's name by whether it is a fixture of the workspace.
SecretKind key_named(KeyName name, const std::filesystem::path& real, const Place& place) {
  if (fixture_key(real, place)) return SecretKind::None;
  return name == KeyName::KeyFile ? key_content(real) : SecretKind::Named;
}

// The kind of a path a rule takes for a secret by its name or place: for a file
// written, what an SSH folder's login file says.
SecretKind named_kind(std::string_view path, bool written) {
  const std::optional<SshLoginFile> login = written ? ssh_login_file(path) : std::nullopt;
  if (!login) return SecretKind::Named;
  switch (*login) {
    case SshLoginFile::AuthorizedKeys: return SecretKind::SshKeys;
    case SshLoginFile::Config: return SecretKind::SshSettings;
    case SshLoginFile::Rc: return SecretKind::SshLoginCommands;
    case SshLoginFile::Environment: return SecretKind::SshEnvironment;
  }
  return SecretKind::Named;
}

// The kind of a path under the rule of a read (`secret_path`) or of a whole
// write (`written_secret_path`), links followed; a missing file is none, or for
// a write judged where the system would make it.
SecretKind path_kind(std::string_view path, const Place& place, bool written) {
  const auto rule = written ? &written_secret_path : &secret_path;
  const KeyName name = rule(path) ? key_name(path) : KeyName::None;
  if (rule(path) && name == KeyName::None) return named_kind(path, written);
  const std::optional<std::filesystem::path> full = place.files ? placed_file(place, path) : std::nullopt;
  if (!full) {
    if (name == KeyName::None) return SecretKind::None;
    return name == KeyName::KeyFile ? SecretKind::KeyName : SecretKind::Named;
  }
  if (auto real = platform::files::real_path(*full)) {
    const std::string& native = real->native();
    const bool real_named = rule(native);
    const KeyName real_name = real_named ? key_name(native) : KeyName::None;
    if (real_named && real_name == KeyName::None) return named_kind(native, written);
    if (name == KeyName::None && real_name == KeyName::None) return file_content(*real, place);
    const KeyName found = name == KeyName::SshKey || real_name == KeyName::SshKey ? KeyName::SshKey : KeyName::KeyFile;
    return key_named(found, *real, place);
  }
  // A missing file gives nothing to read; one still to be made is judged where
  // the system would make it.
  if (!written) return SecretKind::None;
  std::optional<std::filesystem::path> folder;
  if (auto real_folder = platform::files::real_path(full->parent_path())) folder = std::move(*real_folder);
  const std::filesystem::path made = folder ? *folder / full->filename() : *full;
  const bool made_named = folder && rule(made.native());
  const KeyName made_name = made_named ? key_name(made.native()) : KeyName::None;
  if (made_named && made_name == KeyName::None) return named_kind(made.native(), written);
  if (name == KeyName::None && made_name == KeyName::None) return SecretKind::None;
  if (fixture_key(made, place)) return SecretKind::None;
  return name == KeyName::SshKey || made_name == KeyName::SshKey ? SecretKind::Named : SecretKind::KeyName;
}

}  // namespace

SecretKind secret_kind(std::string_view path, const Place& place) { return path_kind(path, place, false); }

SecretKind written_secret_kind(std::string_view path, const Place& place) { return path_kind(path, place, true); }

std::string_view secret_action(std::string_view action, SecretKind kind) {
  const bool read = action == read_secret;
  switch (kind) {
    case SecretKind::PrivateKey: return read ? read_private_key : change_private_key;
    case SecretKind::KeyName: return read ? read_possible_key : change_possible_key;
    case SecretKind::SshKeys: return read ? action : change_ssh_keys;
    case SecretKind::SshSettings: return read ? action : change_ssh_settings;
    case SecretKind::SshLoginCommands: return read ? action : change_ssh_login_commands;
    case SecretKind::SshEnvironment: return read ? action : change_ssh_environment;
    case SecretKind::None:
    case SecretKind::Named: break;
  }
  return action;
}

bool search_may_read_secret(const std::filesystem::path& root, const std::function<bool(std::string_view)>& fits,
                            const Place& place) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(root, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) return true;
  auto secret_file = [&](const fs::path& file) {
    return fits(file.filename().native()) && secret_kind(file.native(), place) != SecretKind::None;
  };
  if (!fs::is_directory(root, error)) return secret_file(root);
  std::size_t entries = 0;
  std::size_t files = 0;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    if (++entries > search_entry_limit) return true;
    const fs::directory_entry& entry = *walk;
    const fs::file_status own = entry.symlink_status(error);
    if (error) return true;
    // A link to a folder is not walked: what lies behind it is not known.
    if (fs::is_symlink(own) && entry.is_directory(error)) return true;
    if (fs::is_directory(own) || !fits(entry.path().filename().native())) continue;
    if (++files > search_file_limit) return true;
    if (secret_kind(entry.path().native(), place) != SecretKind::None) return true;
  }
  return static_cast<bool>(error);
}

}  // namespace quorb_sdk::floors::detail
