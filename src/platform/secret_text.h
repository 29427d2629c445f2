#pragma once
// SecretText holds a secret (a key, a token) as text and wipes its whole buffer
// with `wipe_bytes` whenever the text is released: on destruction, on
// assignment (before the old buffer may be freed) and in a moved-from object.
// It has no printed form; `expose` hands out a view for the moment of use, valid
// until the object changes. A value type: copies are independent secrets, each
// wiped on its own. One thread at a time per object.
#include <iosfwd>
#include <string>
#include <string_view>

namespace platform {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText& operator=(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { wipe(); }

  std::string_view expose() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend std::ostream& operator<<(std::ostream&, const SecretText&) = delete;

 private:
  void wipe() noexcept;
  std::string text_;
};

}  // namespace platform
