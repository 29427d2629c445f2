/*
 * Spells out common operations on JSON values, optionals, expecteds, containers, durations, paths
 * and fmt so that clang instantiates the templates behind them while it builds the precompiled
 * header. Two inline functions hold the uses, one for JSON and one for the standard library; their
 * parameters supply an lvalue of each wanted type without making any value. The JSON one also
 * expands a helper over a range of string literal lengths. Only overload choice and argument types
 * matter here, so statements need to compile but need not make sense as a sequence run on real
 * data.
 */
#pragma once
// Uses of the templates that most sources instantiate: the JSON value's
// constructors, readers, lookups and writers (one constructor per length of string
// literal among them), the standard optionals, expecteds, vectors and maps of
// strings, and the commonest fmt calls. clang builds the precompiled header with
// -fpch-instantiate-templates, so these instantiations are made once, in the header,
// and no unity batch makes them again; that is a fifth of a batch's front end. The
// function is never called, so nothing of it is emitted: a batch still emits only
// the code it uses. g++ would instantiate them again in every source, so it skips
// them, and a plain build has no precompiled header at all.
#if defined(__clang__)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pbx_pch_instantiations {

using Json = nlohmann::ordered_json;

// A string literal of N-1 characters made into a JSON value and a member.
template <std::size_t N>
inline void json_literal_uses(Json& json, const char (&text)[N]) {
  // The assignment takes a Json by value, so the array reference first goes through the converting
  // constructor deduced for const char(&)[N]. A literal of another length is another type and
  // needs its own instantiation.
  json = text;
  // Each inner list has two elements and starts with a string, which is how nlohmann decides to
  // build an object rather than an array of arrays.
  json = Json{{text, 1}, {text, text}};
}

// A string literal's type, for the uses above; declared only.
template <std::size_t N>
const char (&literal_of_size())[N];

// Adds one to each index because an array cannot have size zero: index 0 gives const char[1], the
// empty literal, and index 23 gives const char[24], 23 characters. literal_of_size has no
// definition, so a real call of this chain would not link.
template <std::size_t... N>
inline void json_literal_lengths(Json& json, std::index_sequence<N...>) {
  (json_literal_uses<N + 1>(json, literal_of_size<N + 1>()), ...);
}

// Const and non-const parameters of one type are both needed: the JSON constructor takes a
// forwarding reference, so text deduces std::string& and fixed deduces const std::string&, two
// separate instantiations. Merging them would drop one.
inline void json_uses(Json& json, const Json& constant, std::string& text, const std::string& fixed,
                      std::string_view view, const char* pointer, int i, long l, long long ll, unsigned u,
                      unsigned long ul, unsigned long long ull, double d, float f, bool b,
                      std::vector<std::string>& list, const std::vector<std::string>& fixed_list,
                      std::optional<std::string>& maybe) {
  // The sequence runs from 0 to 23, so literals of up to 23 characters are covered. A longer one
  // is instantiated by whichever source uses it; raising 24 moves that work here at the price of a
  // larger header.
  json_literal_lengths(json, std::make_index_sequence<24>());
  json = Json::object();
  json = Json::array();
  json = Json::object({{"a", 1}, {"b", "x"}});
  json = Json::array({1, "x", true});
  // Every member pairs a literal key with a value of a different type, so the initializer-list
  // element wrapper is instantiated for each of them as well as the Json constructor.
  json = Json{{"a", text}, {"b", fixed}, {"c", view}, {"d", i},        {"e", b},      {"f", d},
              {"g", ul},   {"h", ull},   {"i", l},    {"j", nullptr},  {"k", list},   {"l", fixed_list},
              {"m", ll},   {"n", u},     {"o", f},    {"p", constant}, {"q", pointer}};
  // The right-hand side is turned into a Json before it is assigned, so each line below stands for
  // one source type. The key stays the same because only the value's type varies.
  json["a"] = text;
  json["a"] = fixed;
  // An rvalue string deduces plain std::string, a third form beside the two lvalue ones above.
  json["a"] = std::move(text);
  json["a"] = view;
  json["a"] = pointer;
  json["a"] = i;
  json["a"] = l;
  json["a"] = ll;
  json["a"] = u;
  json["a"] = ul;
  json["a"] = ull;
  json["a"] = d;
  json["a"] = f;
  json["a"] = b;
  json["a"] = nullptr;
  json["a"] = constant;
  json["a"] = Json::object();
  json["a"] = list;
  json["a"] = fixed_list;
  json["a"] = Json(json);
  // Lookup by each kind of key. String keys need an object or null and a numeric index needs an
  // array or null; nlohmann throws a type error otherwise, so these lines show overloads, not a
  // usable sequence on one value.
  json[text] = 1;
  json[fixed] = 1;
  json[std::string(view)] = 1;
  json[ul] = 1;
  (void)constant[text];
  (void)constant[fixed];
  (void)constant["a"];
  (void)constant[ul];
  // push_back has separate overloads for a const reference and an rvalue, while emplace_back
  // forwards its arguments to a Json constructor inside the array.
  json.push_back(constant);
  json.push_back(Json(text));
  json.emplace_back(text);
  json.emplace_back(i);
  // Erasing by key applies to objects and erasing by index to arrays; literal, string and index
  // each select a different overload.
  json.erase("a");
  json.erase(text);
  json.erase(ul);
  json.update(constant);
  json.clear();
  (void)constant.dump();
  (void)constant.dump(2);
  (void)constant.dump(-1, ' ', false, Json::error_handler_t::replace);
  (void)Json::parse(text);
  (void)Json::parse(fixed);
  (void)Json::parse(std::string(view));
  (void)Json::parse(view);
  (void)Json::parse(pointer);
  (void)Json::parse(text, nullptr, false);
  (void)Json::parse(fixed, nullptr, false);
  (void)Json::parse(view, nullptr, false);
  (void)Json::accept(view);
  (void)constant.contains(text);
  (void)constant.contains(fixed);
  (void)constant.contains(view);
  (void)constant.find(text);
  (void)constant.find(fixed);
  (void)constant.at(text);
  (void)constant.at(fixed);
  (void)constant.at(ul);
  (void)json.at(fixed);
  (void)json.at(ul);
  (void)constant.value("a", text);
  (void)constant.value("a", fixed);
  (void)constant.value("a", i);
  (void)constant.value("a", b);
  (void)constant.value("a", d);
  (void)constant.value("a", ul);
  (void)constant.value("a", ull);
  (void)constant.value("a", ll);
  (void)constant.value("a", std::string());
  (void)constant.value("a", Json());
  (void)constant.value("a", Json::object());
  (void)constant.value(fixed, fixed);
  (void)constant.get<std::string>();
  (void)constant.get<int>();
  (void)constant.get<bool>();
  (void)constant.get<double>();
  (void)constant.get<float>();
  (void)constant.get<long>();
  (void)constant.get<long long>();
  (void)constant.get<unsigned>();
  (void)constant.get<unsigned long>();
  (void)constant.get<unsigned long long>();
  (void)constant.get<std::int64_t>();
  (void)constant.get<std::uint64_t>();
  (void)constant.get<std::vector<std::string>>();
  (void)constant.get<Json>();
  (void)constant.get_ref<const std::string&>();
  (void)constant.get_ptr<const std::string*>();
  (void)constant.get_ptr<const Json::object_t*>();
  (void)constant.get_ptr<const Json::array_t*>();
  (void)constant.get_ptr<const Json::boolean_t*>();
  (void)constant.get_ptr<const Json::number_integer_t*>();
  (void)constant.get_ptr<const Json::number_unsigned_t*>();
  (void)constant.get_ptr<const Json::number_float_t*>();
  (void)json.get_ptr<std::string*>();
  (void)json.get_ptr<Json::object_t*>();
  (void)json.get_ptr<Json::array_t*>();
  (void)json.get_ref<std::string&>();
  (void)constant.get<Json::number_integer_t>();
  (void)constant.get<Json::number_unsigned_t>();
  (void)constant.get<Json::number_float_t>();
  // get_to deduces the target type from its argument and writes into it, unlike get, where the
  // caller names the type.
  constant.get_to(text);
  constant.get_to(i);
  constant.get_to(b);
  // items() on a const value wraps const iterators and on a mutable value wraps mutable ones.
  // These are different proxy types, hence the second loop over json.
  for (const auto& item : constant.items()) {
    (void)item.key();
    (void)item.value();
  }
  for (auto& item : json.items()) {
    (void)item.key();
    (void)item.value();
  }
  // Plain iteration has the same const and mutable split, here with the value's own iterators.
  for (const auto& element : constant) (void)element;
  for (auto& element : json) (void)element;
  (void)(constant == json);
  (void)(constant != json);
  (void)(constant == text);
  (void)(constant == fixed);
  (void)(constant == view);
  (void)(constant == pointer);
  (void)(constant == i);
  (void)(constant == ul);
  (void)(constant == b);
  (void)(constant == d);
  (void)(constant == nullptr);
  (void)(constant != text);
  (void)(constant != fixed);
  (void)(constant != i);
  (void)(constant != nullptr);
  (void)(constant < json);
  (void)constant.is_object();
  (void)constant.size();
  (void)constant.empty();
  (void)constant.type_name();
  (void)constant.begin();
  (void)constant.end();
  (void)constant.cbegin();
  (void)constant.cend();
  (void)json.begin();
  (void)json.end();
  (void)constant.front();
  (void)constant.back();
  (void)json.front();
  (void)json.back();
  Json copy(constant);
  // Moving from a Json leaves it null but valid, which is why copy can be assigned again further
  // down.
  Json moved(std::move(copy));
  Json from_text(text);
  Json from_fixed(fixed);
  Json from_view(view);
  Json from_pointer(pointer);
  Json from_int(i);
  Json from_bool(b);
  Json from_double(d);
  Json from_size(ul);
  Json from_list(list);
  Json from_fixed_list(fixed_list);
  Json from_long(l);
  Json from_long_long(ll);
  Json from_unsigned(u);
  Json from_unsigned_long_long(ull);
  Json from_null(nullptr);
  Json from_type(Json::value_t::object);
  // The braces keep this a variable: with Json::array_t() in parentheses the line would declare a
  // function and instantiate nothing.
  Json from_array(Json::array_t{});
  Json from_object(Json::object_t{});
  copy = moved;
  moved = std::move(copy);
  std::swap(copy, moved);
  if (maybe) json["o"] = *maybe;
  // ordered_json stores its arrays in this same vector type, so these uses also serve the code
  // inside Json that grows and copies arrays.
  std::vector<Json> values{constant};
  values.push_back(constant);
  values.push_back(std::move(copy));
  values.emplace_back(text);
  values.emplace_back();
  (void)Json(values);
  std::map<std::string, Json> by_name{{"a", constant}};
  // operator[] first default-constructs a null Json for a new key and then assigns to it, so it
  // needs both operations, unlike the list construction above.
  by_name["b"] = constant;
  (void)by_name.find("a");
  std::optional<Json> maybe_json = constant;
  (void)maybe_json;
  std::unique_ptr<Json> owned = std::make_unique<Json>(constant);
  (void)owned;
  std::expected<Json, std::string> read = constant;
  (void)read;
  // An expected cannot hold a reference, so a pointer is the form that reports a found value
  // without copying it; the pointee must outlive the result.
  std::expected<const Json*, std::string> pointed = &constant;
  (void)pointed;
}

// text is a mutable reference because it is assigned, moved from or exchanged below; at is taken
// by value so that the arithmetic can write back to it.
inline void standard_uses(std::string& text, std::string_view view, const std::filesystem::path& path,
                          std::vector<std::string>& list, std::chrono::steady_clock::time_point at,
                          std::error_code code) {
  std::optional<std::string> maybe_text = text;
  maybe_text = std::nullopt;
  maybe_text = "x";
  maybe_text.emplace(text);
  (void)maybe_text.value_or("x");
  (void)(maybe_text == std::nullopt);
  (void)(maybe_text == text);
  // Moving from an optional leaves it engaged, holding a moved-from string; it does not become
  // nullopt.
  std::optional<std::string> maybe_other(std::move(maybe_text));
  std::optional<std::string_view> maybe_view = view;
  std::optional<std::filesystem::path> maybe_path = path;
  (void)(maybe_path == path);
  std::optional<std::size_t> maybe_size = 1;
  std::optional<int> maybe_int = 1;
  std::optional<unsigned> maybe_unsigned = 1U;
  // The cast makes the optional's converting constructor deduce unsigned short. A bare 1 would
  // instantiate the one for int instead, as it does for maybe_size above.
  std::optional<unsigned short> maybe_short = static_cast<unsigned short>(1);
  std::optional<long> maybe_long = 1L;
  std::optional<double> maybe_double = 1.0;
  std::optional<bool> maybe_bool = true;
  std::optional<std::chrono::steady_clock::time_point> maybe_at = at;
  std::optional<std::chrono::milliseconds> maybe_ms = std::chrono::milliseconds(1);
  std::optional<std::error_code> maybe_code = code;
  std::optional<std::vector<std::string>> maybe_list = list;
  std::optional<std::pair<std::string, std::string>> maybe_pair;
  std::optional<std::array<unsigned char, 32>> maybe_digest;
  (void)maybe_other;
  (void)maybe_view;
  (void)maybe_size.value_or(0);
  (void)maybe_int.value_or(0);
  (void)maybe_unsigned;
  (void)maybe_short;
  (void)maybe_long;
  (void)maybe_double;
  (void)maybe_bool;
  (void)maybe_at;
  (void)maybe_ms;
  (void)maybe_code;
  (void)maybe_pair;
  (void)maybe_digest;
  (void)maybe_list;
  // Each duration unit is a separate operator+ template. The sum has the finer of the two units,
  // so it assigns back without a cast only while the clock's own tick is at least that fine.
  at = at + std::chrono::milliseconds(1);
  at = at + std::chrono::seconds(1);
  at = at + std::chrono::nanoseconds(1);
  (void)(at - std::chrono::steady_clock::now());
  (void)std::chrono::duration_cast<std::chrono::milliseconds>(at - at);
  std::vector<std::chrono::nanoseconds> durations{std::chrono::nanoseconds(1)};
  (void)durations;
  // A default-constructed expected<void> means success. Each pair of value and error type below is
  // a class of its own, so sharing an error type saves nothing.
  std::expected<void, std::string> done;
  std::expected<std::string, std::string> text_or = text;
  std::expected<std::string, std::error_code> text_or_code = text;
  std::expected<void, std::error_code> done_or_code;
  std::expected<bool, std::string> bool_or = true;
  std::expected<int, std::string> int_or = 1;
  std::expected<long, std::string> long_or = 1L;
  std::expected<unsigned, std::string> unsigned_or = 1U;
  std::expected<unsigned long, std::string> size_or = 1UL;
  std::expected<unsigned long, std::error_code> size_or_code = 1UL;
  std::expected<unsigned short, std::string> short_or = static_cast<unsigned short>(1);
  std::expected<unsigned char, std::string> byte_or = static_cast<unsigned char>(1);
  std::expected<float, std::string> float_or = 1.0F;
  std::expected<double, std::string> double_or = 1.0;
  std::expected<std::vector<std::string>, std::string> list_or = list;
  std::expected<std::filesystem::path, std::string> path_or = path;
  // std::unexpected deduces std::string from text and copies it; the assignment switches done from
  // success to error, which instantiates the change of state as well as the construction.
  done = std::unexpected(text);
  text_or = std::unexpected(text);
  (void)done.has_value();
  (void)text_or.value();
  (void)text_or.error();
  (void)text_or_code;
  (void)done_or_code;
  (void)bool_or;
  (void)int_or;
  (void)long_or;
  (void)unsigned_or;
  (void)size_or;
  (void)size_or_code;
  (void)short_or;
  (void)byte_or;
  (void)float_or;
  (void)double_or;
  (void)list_or;
  (void)path_or;
  std::vector<std::string> copy = list;
  copy = list;
  copy.push_back(text);
  // The conversion from string_view to string is explicit, so push_back needs the temporary, while
  // emplace_back on the next line builds the string in place from the view.
  copy.push_back(std::string(view));
  copy.emplace_back(view);
  copy.emplace_back("x");
  copy.insert(copy.end(), list.begin(), list.end());
  (void)copy.empty();
  std::sort(copy.begin(), copy.end());
  std::vector<std::string> from_list{"a", "b"};
  std::vector<std::string_view> views;
  views.push_back(view);
  std::vector<std::filesystem::path> paths;
  paths.push_back(path);
  std::vector<std::pair<std::string, std::string>> pairs{{"a", "b"}};
  pairs = pairs;
  std::vector<std::pair<std::string, std::optional<std::string>>> optional_pairs{{"a", std::nullopt}};
  // Spans only point at the vectors' elements, so they stay valid only while those vectors live
  // and do not reallocate.
  std::span<const std::string> spanned = list;
  std::span<const std::string_view> view_span = views;
  (void)spanned;
  (void)view_span;
  std::map<std::string, std::string> names{{"a", "b"}};
  names[text] = text;
  (void)names.find(text);
  std::map<std::string, std::optional<std::string>> optional_names{{"a", std::nullopt}};
  std::set<std::string> unique{"a"};
  unique.insert(text);
  // std::less<> makes the comparison transparent, so find accepts a string_view without building a
  // std::string. The plain set above has no such lookup.
  std::set<std::string, std::less<>> ordered{"a"};
  ordered.insert(text);
  (void)ordered.find(view);
  std::unordered_map<std::string, std::size_t> counts;
  counts[text] = 1;
  // The set stores views, not text, so the characters behind each key must outlive it.
  std::unordered_set<std::string_view> seen;
  seen.insert(view);
  std::unordered_set<int> numbers;
  numbers.insert(1);
  // shared_ptr<const void> can keep an object of any type alive, because the deleter is fixed when
  // the owner is first created.
  std::shared_ptr<const void> kept;
  std::function<void()> callback = [] {};
  callback();
  (void)std::exchange(text, std::string());
  int number = 0;
  (void)std::exchange(number, 1);
  (void)text.starts_with("x");
  (void)text.ends_with("x");
  (void)view.starts_with("x");
  (void)view.substr(1);
  (void)(text + "x");
  (void)(text + text);
  (void)("x" + text);
  // The right operand becomes a path before the join, and string, string_view and literal each use
  // a different instantiation of the path constructor.
  std::filesystem::path joined = path / text;
  joined = path / view;
  joined = path / "x";
  std::filesystem::path from_view(view);
  (void)fmt::format("{}", text);
  (void)fmt::format("{}", view);
  (void)fmt::format("{}", std::string(view));
  (void)fmt::format("{}", number);
  (void)fmt::format("{}", list.size());
  (void)fmt::format("{} {}", text, text);
  (void)fmt::format("{}: {}", text, view);
  (void)fmt::format("{}", fmt::join(list, ", "));
}

}  // namespace pbx_pch_instantiations

#endif
