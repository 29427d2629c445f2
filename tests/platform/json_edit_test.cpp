/*
 * Edits ordered JSON objects in place and mostly compares their compact text, because member order
 * is part of what is checked. The edits cover removal by swapping in the last member, appending,
 * and building a value in place; a separate lookup walks a path of names. An array passes through
 * the edits unchanged and ends the walk with a null pointer.
 */
#include "platform/json_edit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace {

using Json = nlohmann::ordered_json;

TEST(JsonEdit, SwapRemovePutsTheLastMemberInThePlaceOfTheRemovedOne) {
  struct Case {
    std::string object;
    std::string key;
    std::string expected;
  };
  // Removing b from a, b, c, d moves d into the second slot and gives a, d, c, while removing d
  // itself only shortens the object. An absent key, an empty object and an array stay as they
  // were.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2,"c":3,"d":4})", "b", R"({"a":1,"d":4,"c":3})"},
      {R"({"a":1,"b":2,"c":3,"d":4})", "a", R"({"d":4,"b":2,"c":3})"},
      {R"({"a":1,"b":2,"c":3,"d":4})", "d", R"({"a":1,"b":2,"c":3})"},
      {R"({"a":1})", "a", R"({})"},
      {R"({"a":1,"b":2})", "x", R"({"a":1,"b":2})"},
      {R"({})", "a", R"({})"},
      {R"([1,2])", "a", R"([1,2])"},
  };
  for (const auto& c : cases) {
    Json value = Json::parse(c.object);
    const bool removed = platform::json::swap_remove_member(value, c.key);
    EXPECT_EQ(platform::json::compact(value), c.expected) << c.object << " without " << c.key;
    // The result must be true exactly when the text changed. Comparing the two strings works
    // because the inputs are already written in compact form.
    EXPECT_EQ(removed, c.object != c.expected) << c.object << " without " << c.key;
  }
}

TEST(JsonEdit, SwapRemoveKeepsLookupsWorking) {
  Json value = Json::parse(R"({"a":{"x":1},"b":2,"c":[3]})");
  // The last member, c, takes the first slot, and the lookups below would fail if its key had not
  // moved along with its value.
  platform::json::swap_remove_member(value, "a");
  ASSERT_TRUE(value.contains("c"));
  EXPECT_EQ(value["c"], Json::parse("[3]"));
  value["e"] = 5;
  EXPECT_EQ(platform::json::compact(value), R"({"c":[3],"b":2,"e":5})");
}

TEST(JsonEdit, AppendMemberAddsAtTheEndWithoutSearching) {
  // The value starts as null and becomes an object with the first append.
  Json value;
  platform::json::append_member(value, "b", 1);
  platform::json::append_member(value, "a", Json::array({2}));
  platform::json::append_member(value, "a long key of more than fifteen bytes", "x");
  EXPECT_EQ(platform::json::compact(value), R"({"b":1,"a":[2],"a long key of more than fifteen bytes":"x"})");
  EXPECT_EQ(value["a"], Json::array({2})) << "lookups find appended members";
  value["c"] = 3;
  // Eight characters reach just past the first member, which shows that b is still in front after
  // the insertion.
  EXPECT_EQ(platform::json::compact(value).substr(0, 8), R"({"b":1,")");
  EXPECT_TRUE(value.contains("c"));
  Json list = Json::array({1});
  platform::json::append_member(list, "a", 1);
  EXPECT_EQ(list, Json::array({1})) << "an array is left alone";
}

TEST(JsonEdit, EmplaceMemberMakesTheValueInItsPlace) {
  const Json shared = Json::array({1, 2});
  Json value;
  platform::json::emplace_member(value, "text", "t");
  platform::json::emplace_member(value, "count", std::uint64_t{7});
  platform::json::emplace_member(value, "copy", shared);
  platform::json::emplace_member(value, "view", std::string_view("v"));
  EXPECT_EQ(platform::json::compact(value), R"({"text":"t","count":7,"copy":[1,2],"view":"v"})");
  EXPECT_EQ(shared, Json::array({1, 2})) << "a value given by reference is copied, not moved from";
  EXPECT_TRUE(value["count"].is_number_unsigned());
  Json list = Json::array({1});
  platform::json::emplace_member(list, "a", 1);
  EXPECT_EQ(list, Json::array({1})) << "an array is left alone";
}

TEST(JsonEdit, MemberAtWalksAPathOfNames) {
  const Json value = Json::parse(R"({"a":{"b":{"c":1},"n":null,"l":[{"c":2}]},"s":"t"})");
  using platform::json::member_at;
  // An empty path gives the address of the value itself, so the result points into the document
  // and is no copy.
  EXPECT_EQ(member_at(value, {}), &value);
  ASSERT_NE(member_at(value, {"a", "b", "c"}), nullptr);
  EXPECT_EQ(*member_at(value, {"a", "b", "c"}), 1);
  // A null pointer means that the path leads nowhere; a member holding JSON null still has an
  // address.
  ASSERT_NE(member_at(value, {"a", "n"}), nullptr);
  EXPECT_TRUE(member_at(value, {"a", "n"})->is_null()) << "a null member is there";
  EXPECT_EQ(member_at(value, {"a", "x"}), nullptr);
  EXPECT_EQ(member_at(value, {"a", "n", "c"}), nullptr) << "null is not an object";
  EXPECT_EQ(member_at(value, {"a", "l", "c"}), nullptr) << "an array is not an object";
  EXPECT_EQ(member_at(value, {"s", "t"}), nullptr);
}

}  // namespace
