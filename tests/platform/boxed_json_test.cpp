/*
 * Checks that a boxed JSON value copies deeply, compares by content and reads as null while it
 * holds nothing, whether it is new, moved from or assigned an empty box.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "platform/boxed_json.h"

namespace {

using platform::BoxedJson;
using Json = nlohmann::ordered_json;

TEST(BoxedJson, BehavesAsAValueThatReadsNullWhenEmpty) {
  const BoxedJson empty;
  EXPECT_TRUE(empty->is_null());
  EXPECT_TRUE(BoxedJson::object()->is_object());
  EXPECT_EQ(empty, BoxedJson(Json(nullptr)));

  BoxedJson original(Json{{"a", 1}});
  BoxedJson copy = original;
  (*copy)["b"] = 2;
  EXPECT_EQ(*original, (Json{{"a", 1}}));
  EXPECT_EQ(copy->size(), 2u);
  EXPECT_NE(copy, original);

  BoxedJson moved = std::move(copy);
  EXPECT_EQ(moved->size(), 2u);
  // std::as_const picks the const access, so this looks at the emptied box without writing; the
  // next line goes through the non-const one.
  EXPECT_TRUE(std::as_const(copy)->is_null());  // a moved-from box reads null
  (*copy)["c"] = 3;  // and writing makes a value again
  EXPECT_EQ(*copy, (Json{{"c", 3}}));

  copy = original;
  EXPECT_EQ(copy, original);
  copy = BoxedJson();
  EXPECT_TRUE(std::as_const(copy)->is_null());
}

}  // namespace
