#pragma once
// The rules of `secret_path`, asked of a path's components through questions, so
// that one set of rules judges both a path written out and a file-name pattern
// that may match one (quorb_sdk/detail/shell_shapes.h). They read the path's
// text alone. Internal to quorb_sdk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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
// (".pem", ".key", ".p12", ".pfx") as one, `ssh_names` the names SSH gives its
// private keys ("id_rsa", "id_ed25519", ...).
bool secret_parts(const SecretQuestions& parts, bool key_names = true, bool ssh_names = true);

// What makes a path a secret when it is one by a key's name alone: a key file's
// name, which what the file holds decides, or the name SSH gives a private key,
// which only a workspace's test fixture may bear without being one.
enum class KeyName : std::uint8_t { None, KeyFile, SshKey };
KeyName key_name(std::string_view path);

// The files of an SSH folder that say who may log in and what runs when one
// does, or how SSH connects: public to read, never written by an agent.
enum class SshLoginFile : std::uint8_t { AuthorizedKeys, Config, Rc, Environment };
std::optional<SshLoginFile> ssh_login_file(std::string_view path);

// Whether a file name is secret in one of the folders that make some of the
// names they hold secret ("orwick.json" in ".velquarine", "config" in ".kube"):
// a pattern that names it at any depth may find one.
bool secret_in_some_folder(std::string_view name, bool key_names = true);

}  // namespace quorb_sdk::floors::detail
