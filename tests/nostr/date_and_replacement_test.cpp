/*
 * Checks the conversion of seconds since 1970 into a UTC calendar date, and the address of a
 * replaceable event as a value made from text or from an event. Parsing text and from_event both
 * end in the same triple of kind, key and d, which the comparison operators then order for use in
 * a set. The tests share only kKey, a well-formed lowercase hex key.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "nostr/domain/replacement.h"
#include "nostr/git_sign.h"

namespace {

using nostr::domain::event::Event;
using nostr::domain::event::Tag;
using nostr::domain::replacement::ReplacementAddress;

const std::string kKey(64, 'a');

TEST(UtcDate, CalendarEdges) {
  // 2100 is not a leap year, so day 47541 is already March 1. The last row is the largest 64-bit
  // value, and its year needs twelve digits.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "1970-01-01"},
      {86'399, "1970-01-01"},
      {86'400, "1970-01-02"},
      {951'782'400, "2000-02-29"},
      {951'868'799, "2000-02-29"},
      {1'709'164'800, "2024-02-29"},
      {4'107'542'400, "2100-03-01"},
      {253'402'300'799, "9999-12-31"},
      {253'402'300'800, "10000-01-01"},
      {18'446'744'073'709'551'615ull, "584554051223-11-09"},
  };
  for (const auto& [seconds, date] : cases) EXPECT_EQ(nostr::git_sign::utc_date(seconds), date) << seconds;
}

TEST(ReplacementAddress, ParsesTheThreePieces) {
  struct Case {
    std::string text;
    std::uint16_t kind;
    std::string d;
  };
  // Only the first two colons separate, so `a:b` stays whole as d. A plus sign or leading zero in
  // the kind is accepted and lost in the parsed value.
  const std::vector<Case> cases = {
      {"0:" + kKey + ":", 0, ""},
      {"30023:" + kKey + ":", 30023, ""},
      {"30023:" + kKey + ":a:b", 30023, "a:b"},
      {"+30023:" + kKey + ":x", 30023, "x"},
      {"030023:" + kKey + ":x", 30023, "x"},
      {"10002:" + kKey + ":", 10002, ""},
  };
  for (const auto& c : cases) {
    auto a = ReplacementAddress::from_str(c.text);
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(*a, (ReplacementAddress{c.kind, kKey, c.d}));
  }
}

TEST(ReplacementAddress, RefusesWithTheWholeInput) {
  // Kind 10002 takes no d but still needs its second colon, and 65536 is one past the 16-bit
  // range.
  const std::vector<std::string> refused = {
      "0:" + kKey,
      "10002:" + kKey + ":x",
      "1:" + kKey + ":",
      "20000:" + kKey + ":",
      "65536:" + kKey + ":",
      "-3:" + kKey + ":",
      "+:" + kKey + ":",
      ":" + kKey + ":",
      "3:" + std::string(63, 'a') + "A:",
      "3:" + std::string(63, 'a') + ":",
      "3:" + std::string(65, 'a') + ":",
      "5:abc:",
  };
  for (const auto& text : refused) {
    auto a = ReplacementAddress::from_str(text);
    ASSERT_FALSE(a.has_value()) << text;
    EXPECT_EQ(a.error().message(), "invalid replacement address: \"" + text + "\"");
  }
}

TEST(ReplacementAddress, FromEventsAndOrdering) {
  Event e;
  e.pubkey = "whatever";
  e.kind = 30023;
  // The first d tag decides even without a value: it gives an empty d, and `later` is never used.
  e.tags = {Tag{"d"}, Tag{"d", "later"}};
  EXPECT_EQ(ReplacementAddress::from_event(e), (ReplacementAddress{30023, "whatever", ""}));
  e.tags = {Tag{"x", "y"}, Tag{"d", "first"}, Tag{"d", "later"}};
  EXPECT_EQ(ReplacementAddress::from_event(e)->d, "first");
  // The tags still hold a d value here, but kind 3 ignores it.
  e.kind = 3;
  EXPECT_EQ(ReplacementAddress::from_event(e), (ReplacementAddress{3, "whatever", ""}));
  e.kind = 1;
  EXPECT_EQ(ReplacementAddress::from_event(e), std::nullopt);

  const ReplacementAddress a{30023, kKey, "a"}, b{30023, kKey, "b"};
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  EXPECT_LT((ReplacementAddress{3, "z", ""}), (ReplacementAddress{10002, "a", ""}));
  EXPECT_LT((ReplacementAddress{30023, kKey, "a"}), (ReplacementAddress{30023, kKey, "ab"}));
  std::set<ReplacementAddress> set = {b, a, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
