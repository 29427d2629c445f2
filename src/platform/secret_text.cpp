#include "platform/secret_text.h"

#include <openssl/crypto.h>

namespace platform {

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe();  // assignment may free the old buffer: clear it first
    text_ = other.text_;
  }
  return *this;
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretText::wipe() noexcept {
  // The whole buffer, not only the current length: a moved-from or shortened
  // string may still hold secret bytes beyond it.
  if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace platform
