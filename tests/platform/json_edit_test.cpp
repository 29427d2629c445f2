#include "platform/json_edit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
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
    platform::json::swap_remove_member(value, c.key);
    EXPECT_EQ(platform::json::compact(value), c.expected) << c.object << " without " << c.key;
  }
}

TEST(JsonEdit, SwapRemoveKeepsLookupsWorking) {
  Json value = Json::parse(R"({"a":{"x":1},"b":2,"c":[3]})");
  platform::json::swap_remove_member(value, "a");
  ASSERT_TRUE(value.contains("c"));
  EXPECT_EQ(value["c"], Json::parse("[3]"));
  value["e"] = 5;
  EXPECT_EQ(platform::json::compact(value), R"({"c":[3],"b":2,"e":5})");
}

}  // namespace
