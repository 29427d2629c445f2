/*
 * Copying and moving clear the target's old text before replacing it, and moves also clear the
 * source.
 */
#include "platform/secret_text.h"

#include "platform/wipe.h"

namespace platform {

SecretText& SecretText::operator=(const SecretText& other) {
  // Self-assignment would otherwise wipe the text about to be copied.
  if (this != &other) {
    wipe();  // assignment may free the old buffer: clear it first
    text_ = other.text_;
  }
  return *this;
}

// Moving a short string may copy its characters and leave them in the source.
SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretText::wipe() noexcept { platform::wipe(text_); }

}  // namespace platform
