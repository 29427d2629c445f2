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
// The lines of a text's private keys' PEM blocks, from the line of each opening
// to that of its end, where it holds any; the whole text where a key is in another form (base64, a
// JSON Web Key, DER), which shows no block.
std::string_view private_key_blocks(std::string_view text, std::string& blocks);
// What the bytes of a file named as a key file (".pem", ".key") hold: a private
// key, only public material (none), or nothing that tells (`KeyName`).
SecretKind key_text_kind(std::string_view text);
// Whether a file (its real path) is a fixture of the place's workspace: a key
// there is the workspace's own, not the person's secret.
bool workspace_fixture(const std::filesystem::path& real, const Place& place);

// What a program undoes of a file before it shows it, beyond UTF-16, which
// every reader is taken to show as the text it is (rg converts it, iconv does
// what it is told): gzip, which rg's "-z", zcat, gunzip and zgrep unpack.
struct Undoing {
  bool gzip = false;
};

// The kind of a file read, links followed; a relative path starts from the
// place's folder. A file of no secret's name is judged by the text the program
// shows of it, unpacked where `undoing` says.
SecretKind secret_kind(std::string_view path, const Place& place, Undoing undoing = {});
// The first bytes of a file as a walk read them, and its size.
struct FileStart {
  std::string_view bytes;
  std::uint64_t size = 0;
};
// The same of a file a walk visits, the real path the walk knows not asked again;
// a file's content judged by `start` where it is given, never read again.
SecretKind walked_secret_kind(const WalkedFile& file, const Place& place, const FileStart* start = nullptr,
                              Undoing undoing = {});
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
SearchFinding search_finding(const std::filesystem::path& root, const WalkRules& rules, const Place& place,
                             Undoing undoing = {});

// ---- What a program shows of a file (floors_file_text.cpp) ----

// Looks for fixed texts in a text fed in pieces, across the joins of the pieces,
// in either ASCII letter case where `folded`: once the whole text is fed, each
// is found or not. What it keeps of the text is wiped when it ends.
class NeedleScan {
 public:
  NeedleScan(std::vector<std::string> needles, bool folded);
  ~NeedleScan();
  NeedleScan(const NeedleScan&) = delete;
  NeedleScan& operator=(const NeedleScan&) = delete;

  void feed(std::string_view piece);
  bool found(std::size_t k) const { return found_[k]; }
  bool any_found() const { return left_ < needles_.size(); }

 private:
  void look(std::string_view text);

  std::vector<std::string> needles_;
  std::vector<bool> found_;
  std::size_t left_ = 0;
  std::size_t longest_ = 0;
  bool folded_ = false;
  std::string carry_;    // the end of the text fed so far, a needle's length but one
  std::string joined_;   // `carry_` and the beginning of the next piece
  std::string lowered_;  // a piece lower-cased
};

// What a program shows of a file read for the floors: its text judged whole
// where `whole` (decoded from UTF-16, unpacked from gzip), else its first bytes
// (the rest read in pieces and found to hold no mark of a key, or not read where
// no match of the search may lie in it), the size `text` stands for, whether a
// search's pattern may match in it, and the name a gzip file keeps of the file
// it was made of. The text is wiped when it ends.
struct ShownText {
  std::string text;
  std::uint64_t size = 0;
  bool whole = false;
  bool may_match = true;
  std::optional<std::string> packed_name;

  ShownText() = default;
  ~ShownText();
  ShownText(ShownText&&) = default;
  ShownText& operator=(ShownText&&) = default;
};
class SearchMatch;
// Reads a file as a program that shows it does, at most `limit` bytes of it
// (and of what it unpacks to), its first bytes at the least; `read` grows by the
// bytes read. With `match`,
// a file in which no match may lie is read no further than it takes to tell.
// None for a file that cannot be read (no regular file, a fault).
std::optional<ShownText> shown_text(const std::filesystem::path& path, const SearchMatch* match, Undoing undoing,
                                    std::size_t limit, std::size_t& read);
// The most bytes of one file, and of all the files one search walks, that are
// read for the floors: past them the sandbox answers.
inline constexpr std::size_t shown_read_limit = 32 * 1024 * 1024;

// The bytes the floors read whole of the files one judgement's commands read
// ("cat logs/*.log"), `shown_read_limit` in all, for the thread's judgement while
// the object lives (the first of them where they nest); past it a file is judged
// by its first bytes. Without one, each file is bounded alone.
class ShownBudget {
 public:
  ShownBudget();
  ~ShownBudget();
  ShownBudget(const ShownBudget&) = delete;
  ShownBudget& operator=(const ShownBudget&) = delete;

  // What a file may still be read to, and the bytes read of it.
  static std::size_t left();
  static void spend(std::size_t bytes);

 private:
  bool owner_ = false;
};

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
  // Whether it may match anything, whatever a file holds.
  bool any() const { return any_; }
  // The search shows lines around those it matches too (rg's "-A", grep's "-C",
  // a match across lines): a secret anywhere in a file it matches in may be
  // among them. Without, it shows the lines it matches alone.
  void show_context() { context_ = true; }
  bool lines_only() const { return !any_ && !context_; }
  // The same, of a text fed in pieces (`Scan::feed`), in order.
  class Scan {
   public:
    explicit Scan(const SearchMatch& match);
    void feed(std::string_view piece) {
      if (!match_->any_) needles_.feed(piece);
    }
    bool may_match() const;

   private:
    const SearchMatch* match_;
    std::vector<std::string> runs_;
    NeedleScan needles_;
  };

 private:
  // Every run of its alternatives, one of each text.
  std::vector<std::string> runs() const;

  std::vector<std::vector<std::string>> alternatives_;
  bool nocase_ = false;
  bool any_ = false;
  bool context_ = false;
};

// What a search of the whole workspace shows (floors_search.cpp): the walk of
// `root` by `rules` (a repository's own ".git" store apart), each file read whole
// as the program shows it (`shown_secret`) within one bound for the whole walk
// (`shown_read_limit`), and the strongest secret among the files in which `match`
// may match. What lies past the walk's bounds is left to the sandbox: a search of
// the workspace is everyday work.
SearchFinding shown_finding(const std::filesystem::path& root, WalkRules rules, const Place& place,
                            const SearchMatch& match, Undoing undoing = {});
// What a search shows of one file it reads (`shown_text`, `budget` lessened by
// the bytes read): the secret the file is (`walked_secret_kind`, by its name, or
// by the text the program shows of it, or, for what a program unpacks, by the
// name the packed file keeps) where `match` may match in that text.
SecretKind shown_secret(const WalkedFile& file, const Place& place, const SearchMatch& match, Undoing undoing,
                        std::size_t& budget);

// The file patterns of a search type by rg's name of it ("py": "*.py,*.pyi"),
// comma-separated; none for a type not listed (floors_tools.cpp).
std::optional<std::string_view> search_type_patterns(std::string_view type);

// Whether a search of the files below `root` may reach a private place of the
// home folder (quorb_boundary/private_places.h): `root` is the home folder, a
// folder that holds it, or one inside it that holds such a place or lies in one
// ("~/.config" holds "~/.config/gh/hosts.yml"). Where it may, the search is
// judged by the files it would read.
bool holds_private_place(const std::filesystem::path& root);

// How the agents' search tools (Claude Code's Grep, OpenCode's grep) walk: they
// run rg, which passes over what a work tree's .gitignore ignores, into hidden
// files (OpenCode's asks rg for them), reading the files `files` takes (their
// file patterns and type), and those `chosen` takes (their file patterns, which
// rg's "--glob" gives) whatever .gitignore says.
WalkRules search_tool_rules(FileTest files, FileTest chosen = nullptr);

// Whether a search of this folder searches the workspace or a folder of it:
// the call's folder, one that holds it, or one inside it. Without a file
// pattern that names a secret, such a search is judged by what it shows
// (`shown_finding`).
bool workspace_search(const std::filesystem::path& folder, const Place& place);

}  // namespace quorb_sdk::floors::detail
