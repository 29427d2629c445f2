#pragma once
// A sensitive text, such as an access token: never empty, never with white space
// at either end, and never printed. Nothing formats a `Secret` into logs, messages
// or debug output (it has no stream or fmt form); `expose` hands the text to the
// one place that must send it. Its bytes are overwritten with zeros when it is
// released, copies and moved-from objects included.
//
// A value type: copies are independent; any thread may use its own objects.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_text.h"

namespace inference::upstream::secret {

class Secret {
 public:
  // The text without the Unicode white space at its ends; none when nothing is left.
  static std::optional<Secret> make(std::string_view text);

  std::string_view expose() const { return text_.expose(); }

  friend std::ostream& operator<<(std::ostream&, const Secret&) = delete;

 private:
  explicit Secret(std::string text) : text_(std::move(text)) {}
  platform::SecretText text_;
};

}  // namespace inference::upstream::secret
