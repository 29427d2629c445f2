#pragma once
// The rules of `secret_path`, asked of a path's components through questions, so
// that one set of rules judges both a path written out and a file-name pattern
// that may match one (quorb_sdk/detail/shell_shapes.h); and where files may be
// looked at, what a key file holds. Internal to quorb_sdk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorb_sdk::floors {
struct Place;
}  // namespace quorb_sdk::floors

namespace quorb_sdk::floors::detail {

// A path's components ("." and empty ones dropped, ".." kept), each a name the
// path may hold there.
class SecretQuestions {
 public:
  virtual ~SecretQuestions() = default;
  virtual std::size_t size() const = 0;
  // Whether component `k` may be exactly `name`.
  virtual bool is(std::size_t k, std::string_view name) const = 0;
  // Whether it may begin, or end, with the text (or be exactly it).
  virtual bool starts(std::size_t k, std::string_view prefix) const = 0;
  virtual bool ends(std::size_t k, std::string_view suffix) const = 0;
  // Whether every name it may be ends with the text.
  virtual bool always_ends(std::size_t k, std::string_view suffix) const = 0;
  // The name, when only one is possible.
  virtual std::optional<std::string_view> exact(std::size_t k) const = 0;
};

// Whether the components make a secret; `key_names` counts a key file's name
// (".pem", ".key", ".p12", ".pfx") as one.
bool secret_parts(const SecretQuestions& parts, bool key_names = true);

// What makes a path a secret where a place lets files be looked at. A key file's
// name alone makes none: a certificate or a public key is not a secret, and a
// key among a workspace's test fixtures ("tests/fixtures/keys/test.pem") is the
// workspace's own. Where the content cannot be read (no file may be looked at,
// it is missing, too large or in no form that tells) the name holds it.
enum class SecretKind : std::uint8_t {
  None,
  Named,       // by its name or place: a dotenv file, an SSH key, a private place, a folder of secrets
  PrivateKey,  // a key file's name, and it holds a private key
  KeyName,     // a key file's name, and Quorb could not tell what it holds
};
// The kind of a file read, links followed; a relative path starts from the
// place's folder.
SecretKind secret_kind(std::string_view path, const Place& place);
// The same for a file written whole (`written_secret_path`); a new file is
// judged in its folder as the system resolves it.
SecretKind written_secret_kind(std::string_view path, const Place& place);
// The action of a step held on a secret of the kind: a key file's says what
// Quorb found in it ("read a private key", "change what may be a private key"),
// any other is `action` ("read a secret", "change a secret").
std::string_view secret_action(std::string_view action, SecretKind kind);

// Whether a file name is secret in one of the folders that make some of the
// names they hold secret ("orwick.json" in ".velquarine", "config" in ".kube"):
// a pattern that names it at any depth may find one.
bool secret_in_some_folder(std::string_view name);

}  // namespace quorb_sdk::floors::detail
