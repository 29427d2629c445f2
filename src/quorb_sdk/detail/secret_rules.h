#pragma once
// The rules of `secret_path`, asked of a path's components through questions, so
// that one set of rules judges both a path written out and a file-name pattern
// that may match one (quorb_sdk/detail/shell_shapes.h). They read the path's
// text alone. Internal to quorb_sdk.
#include <cstddef>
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
// (".pem", ".key", ".p12", ".pfx") as one.
bool secret_parts(const SecretQuestions& parts, bool key_names = true);

// Whether the path is a secret by a key file's name alone.
bool key_name_only(std::string_view path);

// Whether a file name is secret in one of the folders that make some of the
// names they hold secret ("orwick.json" in ".velquarine", "config" in ".kube"):
// a pattern that names it at any depth may find one.
bool secret_in_some_folder(std::string_view name);

}  // namespace quorb_sdk::floors::detail
