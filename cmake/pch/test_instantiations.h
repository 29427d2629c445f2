/*
 * Makes the compiler instantiate GoogleTest and GoogleMock assertion templates for a fixed set of
 * argument types. Only the types matter: comparisons names the non-literal pairs itself and hands
 * string literals to literal_lengths, which expands into one literal_comparisons per array size.
 * The functions are inline and never run, so the expectations may contradict each other and need
 * no real values, but they must still compile.
 */
#pragma once
// The GoogleTest comparisons most test sources make (a JSON value against a string,
// a number, a flag or a string literal; strings, sizes, lists and paths), made once
// in the tests' precompiled header for the reason cmake/pch/instantiations.h gives.
// Never called; clang only.
#if defined(__clang__)

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pbx_pch_test_instantiations {

using Json = nlohmann::ordered_json;

template <std::size_t N>
inline void literal_comparisons(const Json& json, const std::string& text, const char (&literal)[N]) {
  EXPECT_EQ(json, literal);
  EXPECT_EQ(text, literal);
  EXPECT_NE(text, literal);
}

// A string literal's type, for the comparisons above; declared only.
template <std::size_t N>
const char (&literal_of_size())[N];

// The fold turns each index N into array size N + 1, since a literal's type counts its terminating
// null: index 0 is "" and index 3 is a literal of three characters. literal_of_size has no
// definition, so a real call to this function would fail to link.
template <std::size_t... N>
inline void literal_lengths(const Json& json, const std::string& text, std::index_sequence<N...>) {
  (literal_comparisons<N + 1>(json, text, literal_of_size<N + 1>()), ...);
}

inline void comparisons(const Json& json, const std::string& text, std::string_view view, int number, std::size_t size,
                        unsigned small, long wide, bool flag, double real, const std::vector<std::string>& list,
                        const std::filesystem::path& path, const std::optional<std::string>& maybe,
                        const std::optional<std::filesystem::path>& maybe_path) {
  // Indices 0 to 23 give array sizes 1 to 24, so literals of up to 23 characters are covered; a
  // longer one is a new type, instantiated where it is used.
  literal_lengths(json, text, std::make_index_sequence<24>());
  EXPECT_EQ(json, json);
  EXPECT_EQ(json, text);
  EXPECT_EQ(json, number);
  EXPECT_EQ(json, size);
  EXPECT_EQ(json, flag);
  EXPECT_EQ(json, real);
  EXPECT_EQ(json, nullptr);
  EXPECT_NE(json, json);
  EXPECT_EQ(text, text);
  EXPECT_EQ(text, view);
  EXPECT_NE(text, text);
  EXPECT_EQ(view, view);
  EXPECT_EQ(number, number);
  EXPECT_EQ(size, size);
  EXPECT_EQ(size, small);
  EXPECT_EQ(size, number);
  // Not a repeat of the line above: the helper is templated on both types in order, so swapped
  // arguments are a separate instantiation.
  EXPECT_EQ(number, size);
  EXPECT_NE(size, size);
  EXPECT_EQ(wide, wide);
  EXPECT_EQ(small, small);
  EXPECT_EQ(real, real);
  EXPECT_EQ(flag, flag);
  EXPECT_EQ(list, list);
  EXPECT_EQ(path, path);
  EXPECT_EQ(maybe, text);
  EXPECT_EQ(maybe, std::nullopt);
  EXPECT_EQ(maybe_path, path);
  EXPECT_LT(size, size);
  EXPECT_LE(size, size);
  EXPECT_GT(size, size);
  EXPECT_GE(size, size);
  EXPECT_LT(number, number);
  EXPECT_GT(number, number);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(flag);
  EXPECT_TRUE(maybe.has_value());
  EXPECT_THAT(text, ::testing::HasSubstr("x"));
  EXPECT_THAT(text, ::testing::HasSubstr(text));
  EXPECT_THAT(text, ::testing::StartsWith("x"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("x")));
  // The matcher's type depends on how many elements it is given, so this covers one-element lists
  // only.
  EXPECT_THAT(list, ::testing::ElementsAre("x"));
  EXPECT_THAT(list, ::testing::Contains("x"));
  EXPECT_THAT(list, ::testing::IsEmpty());
  EXPECT_THAT(list, ::testing::SizeIs(size));
  EXPECT_THAT(list, ::testing::UnorderedElementsAre("x"));
}

}  // namespace pbx_pch_test_instantiations

#endif
