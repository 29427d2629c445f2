/*
 * Checks that a Box behaves as a value: copying duplicates the JSON inside, moving leaves null
 * behind, and equality compares contents.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_box.h"

namespace {

TEST(JsonBox, HoldsAValueWithValueSemantics) {
  platform::json::Box empty;
  EXPECT_TRUE(empty->is_null());
  platform::json::Box box(nlohmann::ordered_json::parse(R"({"a":[1,2]})"));
  platform::json::Box copy = box;
  (*copy)["a"].push_back(3);
  EXPECT_EQ(box->at("a").size(), 2u);
  EXPECT_EQ(copy->at("a").size(), 3u);
  platform::json::Box moved = std::move(copy);
  EXPECT_EQ(moved->at("a").size(), 3u);
  EXPECT_TRUE(copy->is_null());  // NOLINT: a moved-from box holds null
  // Assigning to the moved-from box gives it a value again, independent of where it came from.
  copy = box;
  EXPECT_EQ(*copy, *box);
  EXPECT_EQ(copy, box);
  EXPECT_TRUE(platform::json::Box::object()->is_object());
  EXPECT_EQ(platform::json::Box(), platform::json::Box(nlohmann::ordered_json(nullptr)));
}

}  // namespace
