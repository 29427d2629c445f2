#pragma once
// What the floors find a secret path holds where a place lets them look at files
// (floors_secrets.cpp). Internal to quorb_sdk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {

// What makes a path a secret where a place lets files be looked at. A key file's
// name alone makes none: a certificate or a public key is not a secret, and a
// key among a workspace's test fixtures ("tests/fixtures/keys/test.pem",
// "tests/fixtures/ssh/id_ed25519") is the workspace's own. Where the content
// cannot be read (no file may be looked at, it is missing, too large or in no
// form that tells) the name holds it. Any other file that holds a private key
// is one, whatever its name ("server.crt", "deploy_key").
enum class SecretKind : std::uint8_t {
  None,
  Named,       // by its name or place: a dotenv file, an SSH key, a private place, a folder of secrets
  PrivateKey,  // it holds a private key
  KeyName,     // a key file's name, and Quorb could not tell what it holds
  // The files of an SSH folder an agent may read but not write (`SshLoginFile`).
  SshKeys,           // "authorized_keys": who may log in
  SshSettings,       // "config": how SSH connects, which may run commands
  SshLoginCommands,  // "rc": what runs when one logs in
  SshEnvironment,    // "environment": the variables a login gets
};
// What a file's bytes hold, by themselves: a private key in any form the floors
// know (PEM, DER where `complete`, a wrapping of another file), a store that
// may hold keys, a cloud's credential in JSON; none for anything else.
SecretKind content_kind(std::string_view text, bool complete);
// What the bytes of a file named as a key file (".pem", ".key") hold: a private
// key, only public material (none), or nothing that tells (`KeyName`).
SecretKind key_text_kind(std::string_view text);
// Whether a file (its real path) is a fixture of the place's workspace: a key
// there is the workspace's own, not the person's secret.
bool workspace_fixture(const std::filesystem::path& real, const Place& place);

// The kind of a file read, links followed; a relative path starts from the
// place's folder.
SecretKind secret_kind(std::string_view path, const Place& place);
// The same for a file written whole (`written_secret_path`); a new file is
// judged in its folder as the system resolves it.
SecretKind written_secret_kind(std::string_view path, const Place& place);
// The action of a step held on a secret of the kind: a key file's says what
// Quorb found in it ("read a private key", "change what may be a private key"),
// an SSH folder's login file what a change of it changes, any other is `action`
// ("read a secret", "change a secret").
std::string_view secret_action(std::string_view action, SecretKind kind);

// Whether a search of the files below `root` (or of `root` itself) whose names
// `fits` takes may read a secret: one of them is a secret of any kind, or a
// link to a folder lies below it, or the folder holds more than Quorb looks
// through. A root that does not exist gives nothing to read.
bool search_may_read_secret(const std::filesystem::path& root, const std::function<bool(std::string_view)>& fits,
                            const Place& place);

// Whether a search of the files below `root` may reach a private place of the
// home folder (quorb_boundary/private_places.h): `root` is the home folder, a
// folder that holds it, or one inside it that holds such a place or lies in one
// ("~/.config" holds "~/.config/gh/hosts.yml"). Where it may, the search is
// judged by the files it would read.
bool holds_private_place(const std::filesystem::path& root);

// The key a search of a folder reads among the files that lie directly in it:
// the kind of the first that holds a private key (or may, as its name says), or
// bears an SSH key's name and is no fixture of the workspace. None for a folder
// that holds none, for what is no folder, for the call's folder and those that
// hold it (a search of the whole workspace is a walk of it, as a search of no
// path is), and past the first files Quorb looks at.
SecretKind folder_key(const std::filesystem::path& folder, const Place& place);

}  // namespace quorb_sdk::floors::detail
