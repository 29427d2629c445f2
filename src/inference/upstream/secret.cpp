#include "inference/upstream/secret.h"

#include <openssl/crypto.h>

#include "platform/text.h"

namespace inference::upstream::secret {

std::optional<Secret> Secret::make(std::string_view text) {
  const std::string_view trimmed = platform::text::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return Secret(std::string(trimmed));
}

Secret::Secret(const Secret& other) : text_(other.text_) {}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe();  // assignment may free the old buffer: clear it first
    text_ = other.text_;
  }
  return *this;
}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() noexcept {
  // The whole buffer: a moved-from string may keep bytes past its length.
  if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace inference::upstream::secret
