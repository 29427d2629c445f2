#pragma once
// Wiping secret bytes (keys, tokens, decrypted text) before their memory is freed
// or reused. Every wipe goes through `wipe_bytes` (explicit_bzero), which the
// compiler may not remove as a dead store.
//
// `wipe` on a text or a vector overwrites its whole buffer (the capacity, not only
// the current length, since a shortened buffer may still hold secret bytes beyond
// it) and leaves it empty. `WipeAtExit` does that when its scope is left, however
// it is left. `WipedBytes<N>` is a fixed array wiped on destruction; it cannot be
// copied. None of them is shared between threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace platform {

void wipe_bytes(void* data, std::size_t size) noexcept;

inline void wipe(std::string& text) noexcept {
  if (text.capacity() > 0) wipe_bytes(text.data(), text.capacity());
  text.clear();
}

template <class T>
  requires std::is_trivially_copyable_v<T>
void wipe(std::vector<T>& values) noexcept {
  if (values.capacity() > 0) wipe_bytes(values.data(), values.capacity() * sizeof(T));
  values.clear();
}

template <class Buffer>
class WipeAtExit {
 public:
  explicit WipeAtExit(Buffer& buffer) : buffer_(buffer) {}
  WipeAtExit(const WipeAtExit&) = delete;
  WipeAtExit& operator=(const WipeAtExit&) = delete;
  ~WipeAtExit() { wipe(buffer_); }

 private:
  Buffer& buffer_;
};

template <std::size_t N>
struct WipedBytes {
  std::array<std::uint8_t, N> bytes{};
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { wipe_bytes(bytes.data(), bytes.size()); }
};

}  // namespace platform
