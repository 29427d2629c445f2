#pragma once
// What the floors find a secret path holds where a place lets them look at files
// (floors_secrets.cpp). Internal to quorb_sdk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/detail/folder_walk.h"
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
  // A word Quorb cannot read that may name a secret ("$F", "$(cat list)"):
  // the held step says Quorb cannot tell which file it names.
  Uncertain,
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
// The first bytes of a file as a walk read them, and its size.
struct FileStart {
  std::string_view bytes;
  std::uint64_t size = 0;
};
// The same of a file a walk visits, the real path the walk knows not asked again;
// a file's content judged by `start` where it is given, never read again.
SecretKind walked_secret_kind(const WalkedFile& file, const Place& place, const FileStart* start = nullptr);
// The same for a file written whole (`written_secret_path`); a new file is
// judged in its folder as the system resolves it.
SecretKind written_secret_kind(std::string_view path, const Place& place);
// The action of a step held on a secret of the kind: a key file's says what
// Quorb found in it ("read a private key", "change what may be a private key"),
// an SSH folder's login file what a change of it changes, any other is `action`
// ("read a secret", "change a secret").
std::string_view secret_action(std::string_view action, SecretKind kind);

// What a search reads below `root` (or of `root` itself), walked by `rules`
// (quorb_sdk/detail/folder_walk.h): the strongest secret among the files it
// reads (a private key before any other, what may be one last) and its path,
// or that the folder is past the walk's bounds (floors_search.cpp). A root that
// does not exist gives nothing to read.
struct SearchFinding {
  enum class Kind : std::uint8_t { None, Secret, TooLarge };
  Kind kind = Kind::None;
  SecretKind secret = SecretKind::None;
  std::string path;
};
SearchFinding search_finding(const std::filesystem::path& root, const WalkRules& rules, const Place& place);

// How a search program reads its pattern: as a regular expression (rg's, grep
// -E's and -P's, the Grep tool's), as grep's basic one, or as a fixed string.
enum class SearchSyntax : std::uint8_t { Regex, Basic, Fixed };

// What a search's own patterns may match in a file, as far as their text shows
// (floors_search_matches.cpp): the runs of literal text every match of each
// alternative holds ("fn main" of "fn main\(", "KEY" of "PRIVATE KEY|KEY="), in
// either letter case where the search takes any; anything where no run is sure
// (".", "\w+", a pattern from a file, an inverted search). Read-only once made.
class SearchMatch {
 public:
  static SearchMatch anything();
  static SearchMatch of(std::span<const std::string> patterns, SearchSyntax syntax, bool nocase);

  // Whether some match may lie in these bytes of a file.
  bool may_match(std::string_view bytes) const;

 private:
  std::vector<std::vector<std::string>> alternatives_;
  bool nocase_ = false;
  bool any_ = false;
};

// What a search of the whole workspace shows (floors_search.cpp): the walk of
// `root` by `rules` (a repository's own ".git" store apart), each file's first
// bytes read within one bound for the whole walk, and the strongest secret among
// the files in which `match` may match. What lies past the walk's bounds is
// left to the sandbox: a search of the workspace is everyday work.
SearchFinding shown_finding(const std::filesystem::path& root, WalkRules rules, const Place& place,
                            const SearchMatch& match);

// The file patterns of a search type by rg's name of it ("py": "*.py,*.pyi"),
// comma-separated; none for a type not listed (floors_tools.cpp).
std::optional<std::string_view> search_type_patterns(std::string_view type);

// Whether a search of the files below `root` may reach a private place of the
// home folder (quorb_boundary/private_places.h): `root` is the home folder, a
// folder that holds it, or one inside it that holds such a place or lies in one
// ("~/.config" holds "~/.config/gh/hosts.yml"). Where it may, the search is
// judged by the files it would read.
bool holds_private_place(const std::filesystem::path& root);

// How the agents' search tools (Claude Code's Grep, OpenCode's grep) walk: as
// rg does, but into hidden files and past what .gitignore ignores, the files
// `files` takes.
WalkRules search_tool_rules(FileTest files);

// Whether a search of this folder searches the whole workspace: the call's
// folder, or one that holds it. Without a file pattern that names a secret,
// such a search is judged by what it shows (`shown_finding`).
bool workspace_search(const std::filesystem::path& folder, const Place& place);

}  // namespace quorb_sdk::floors::detail
