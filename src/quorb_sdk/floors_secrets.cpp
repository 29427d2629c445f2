// The secret kinds of the floors: where a place lets them look at files, a path
// is judged as the system resolves it (links followed), and a key file by what
// it holds. The rules of the path text are secret_paths.cpp's.
#include <algorithm>
#include <array>
#include <string>

#include "platform/files.h"
#include "platform/wipe.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/secret_rules.h"
#include "quorb_sdk/floors_names.h"
#include "quorb_sdk/floors_secret_kinds.h"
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
// certificates included).
constexpr std::size_t key_file_limit = 1024 * 1024;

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

// What a key file holds, by its PEM blocks: a private key (a label with
// "PRIVATE" in it), only public material, or nothing that tells (no block, a
// label Quorb does not know, a file it cannot read).
SecretKind key_content(const std::filesystem::path& real) {
  auto text = platform::files::read_file(real, key_file_limit, platform::files::Links::follow);
  if (!text) return SecretKind::KeyName;
  const platform::WipeAtExit wiped(*text);
  constexpr std::string_view begin = "-----BEGIN ";
  bool blocks = false;
  bool unknown = false;
  for (std::size_t at = text->find(begin); at != std::string::npos; at = text->find(begin, at + 1)) {
    const std::size_t from = at + begin.size();
    const std::size_t end = text->find("-----", from);
    if (end == std::string::npos) break;
    const std::string_view label = std::string_view(*text).substr(from, end - from);
    if (label.find("PRIVATE") != std::string_view::npos) return SecretKind::PrivateKey;
    blocks = true;
    unknown = unknown ||
              std::find(public_pem_labels.begin(), public_pem_labels.end(), label) == public_pem_labels.end();
  }
  return blocks && !unknown ? SecretKind::None : SecretKind::KeyName;
}

// A key file by its name, as it lies: a fixture of the workspace, or what it holds.
SecretKind key_file(const std::filesystem::path& real, const Place& place) {
  return fixture_key(real, place) ? SecretKind::None : key_content(real);
}

// The kind of a path under `rule` (the text's test, `secret_path` or
// `written_secret_path`), links followed; a missing file is none, or with
// `missing_in_folder` judged in its folder.
SecretKind path_kind(std::string_view path, const Place& place, bool (*rule)(std::string_view),
                     bool missing_in_folder) {
  const bool named = rule(path);
  if (named && !key_name_only(path)) return SecretKind::Named;
  const std::optional<std::filesystem::path> full = place.files ? placed_file(place, path) : std::nullopt;
  if (!full) return named ? SecretKind::KeyName : SecretKind::None;
  if (auto real = platform::files::real_path(*full)) {
    const std::string& native = real->native();
    if (rule(native) && !key_name_only(native)) return SecretKind::Named;
    if (!named && !rule(native)) return SecretKind::None;
    return key_file(*real, place);
  }
  // A missing file gives nothing to read; one still to be made is judged where
  // the system would make it.
  if (!missing_in_folder) return SecretKind::None;
  std::optional<std::filesystem::path> folder;
  if (auto real_folder = platform::files::real_path(full->parent_path())) folder = std::move(*real_folder);
  const std::filesystem::path made = folder ? *folder / full->filename() : *full;
  const bool made_named = folder && rule(made.native());
  if (made_named && !key_name_only(made.native())) return SecretKind::Named;
  if (!named && !made_named) return SecretKind::None;
  return fixture_key(made, place) ? SecretKind::None : SecretKind::KeyName;
}

}  // namespace

SecretKind secret_kind(std::string_view path, const Place& place) {
  return path_kind(path, place, &secret_path, false);
}

SecretKind written_secret_kind(std::string_view path, const Place& place) {
  return path_kind(path, place, &written_secret_path, true);
}

std::string_view secret_action(std::string_view action, SecretKind kind) {
  const bool read = action == read_secret;
  switch (kind) {
    case SecretKind::PrivateKey: return read ? read_private_key : change_private_key;
    case SecretKind::KeyName: return read ? read_possible_key : change_possible_key;
    case SecretKind::None:
    case SecretKind::Named: break;
  }
  return action;
}

}  // namespace quorb_sdk::floors::detail
