#include <gtest/gtest.h>

#include "platform/unicode.h"

namespace {

// The Uppercase property is wider than the capital letters: it takes the Roman
// numerals and circled capitals too, and leaves title case and digits out.
TEST(Unicode, UppercaseProperty) {
  struct Case {
    char32_t c;
    bool upper;
  };
  const Case cases[] = {
      {U'A', true},       {U'Z', true},          {U'a', false},     {U'@', false},
      {U'[', false},      {U'0', false},         {U'\u00C9', true}, {U'\u00E9', false},  // É, é
      {U'\u00DF', false},                                                                // ß has no single capital
      {U'\u0391', true},  {U'\u03B1', false},                                            // Greek alpha
      {U'\u01C5', false},                                                                // Dž is title case
      {U'\u216B', true},  {U'\u24B6', true},                                             // Ⅻ, Ⓐ (Other_Uppercase)
      {U'\u4E2D', false}, {U'\U0001D400', true},                                         // CJK, mathematical bold A
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::unicode::is_uppercase(c.c), c.upper) << std::hex << static_cast<unsigned>(c.c);
  }
}

}  // namespace
