/*
 * Shortens a string and a vector, wipes them directly or through a guard, and reads each kept
 * buffer up to its capacity, so that old bytes past the length count too.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/wipe.h"

namespace {

bool all_zero(const char* data, std::size_t size) {
  return std::all_of(data, data + size, [](char c) { return c == 0; });
}

TEST(Wipe, ClearsTheWholeBufferBeyondTheLength) {
  std::string text(100, 'k');
  text.resize(10);  // the secret bytes past the length are still in the buffer
  const std::size_t capacity = text.capacity();
  platform::wipe(text);
  EXPECT_TRUE(text.empty());
  // An unchanged capacity keeps the read below within the buffer.
  ASSERT_EQ(text.capacity(), capacity);
  EXPECT_TRUE(all_zero(text.data(), capacity));

  std::vector<std::uint32_t> words(50, 0xffffffffu);
  words.resize(3);
  { const platform::WipeAtExit guard(words); }
  EXPECT_TRUE(words.empty());
  EXPECT_TRUE(all_zero(reinterpret_cast<const char*>(words.data()), words.capacity() * sizeof(std::uint32_t)));
}

}  // namespace
