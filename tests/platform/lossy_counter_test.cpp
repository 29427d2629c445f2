// Counting the characters of lossy UTF-8 decoding over a text that arrives in
// pieces: the count equals that of decoding the whole, wherever the cuts fall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"

namespace platform_test {
namespace lossy_counter_tests {

TEST(LossyCounterTest, MatchesWholeDecodingAtEveryCut) {
  const std::vector<std::string> texts = {
      "",
      "plain ascii",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",  // two-, three- and four-byte characters
      "\xFF\xFE ok",                                // bytes that start nothing
      "\xE2\x82 cut then space",                    // a three-byte character missing its last byte
      "\xF0\x9F\x98",                               // a four-byte character cut off at the end
      "\xED\xA0\x80 surrogate",                     // an encoded surrogate
      "\xC3",                                       // a lone lead byte at the end
      "x\xE2\x82\xE2\x82\xACy",                     // a cut character right before a whole one
  };
  for (const std::string& text : texts) {
    const std::uint64_t whole = platform::text::char_count(platform::text::utf8_lossy(text));
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      for (std::size_t second = cut; second <= text.size(); ++second) {
        platform::text::LossyCounter counter;
        counter.feed(std::string_view(text).substr(0, cut));
        counter.feed(std::string_view(text).substr(cut, second - cut));
        counter.feed(std::string_view(text).substr(second));
        EXPECT_EQ(counter.chars(), whole) << "cuts at " << cut << " and " << second << " of " << text.size();
      }
    }
  }
}

}  // namespace lossy_counter_tests
}  // namespace platform_test
