/*
 * Builds a secret from trimmed text, so blank input gives no object at all, not an empty secret.
 */
#include "inference/upstream/secret.h"


#include "platform/text.h"

namespace inference::upstream::secret {

std::optional<Secret> Secret::make(std::string_view text) {
  const std::string_view trimmed = platform::text::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return Secret(std::string(trimmed));
}

}  // namespace inference::upstream::secret
