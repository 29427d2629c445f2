#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/record.h"

namespace {

namespace record = platform::record;
using Json = nlohmann::ordered_json;

// A small record with one member of each presence.
struct Sample {
  std::string name;
  std::uint32_t count = 7;
  std::optional<std::string> note;
  std::vector<std::uint64_t> sizes;
};

record::Result<Sample> read_sample(const Json& v, bool deny_unknown = false) {
  Sample s;
  auto r = record::read(v, {"Sample", true, deny_unknown},
                        {
                            record::required("name", s.name),
                            record::defaulted("count", s.count),
                            record::optional("note", s.note),
                            record::defaulted("sizes", s.sizes),
                        });
  if (!r) return std::unexpected(r.error());
  return s;
}

std::string error_of(const Json& v, bool deny_unknown = false) {
  auto r = read_sample(v, deny_unknown);
  return r ? "ok" : r.error();
}

TEST(RecordReader, ReadsObjectsAndArrays) {
  auto full = read_sample(Json::parse(R"({"sizes":[1,2],"note":null,"name":"n","count":3,"extra":{}})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->count, 3u);
  EXPECT_FALSE(full->note);
  EXPECT_EQ(full->sizes, (std::vector<std::uint64_t>{1, 2}));

  auto defaults = read_sample(Json::parse(R"({"name":"n"})"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->count, 7u);

  auto positional = read_sample(Json::parse(R"(["n", 4, "x"])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->count, 4u);
  EXPECT_EQ(positional->note, "x");
}

TEST(RecordReader, Messages) {
  struct Case {
    const char* json;
    std::string message;
    bool deny_unknown = false;
  };
  const std::vector<Case> cases = {
      {R"({})", "missing field `name`"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"n","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"n","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","count":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"name":"n","count":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"name":"n","sizes":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"n","sizes":[true]})", "invalid type: boolean `true`, expected u64"},
      {R"({"name":"n","note":[]})", "invalid type: sequence, expected a string"},
      {R"({"name":"n","other":1})", "unknown field `other`, expected one of `name`, `count`, `note`, `sizes`", true},
      // Members are met in document order: the bad type comes before the unknown member.
      {R"({"name":2,"other":1})", "invalid type: integer `2`, expected a string", true},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"(1.5e300)", "invalid type: floating point `1.5e300`, expected struct Sample"},
      {R"(false)", "invalid type: boolean `false`, expected struct Sample"},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements"},
      {R"(["n", 1])", "invalid length 2, expected struct Sample with 4 elements"},
      {R"(["n", 1, null, [], 5])", "invalid length 5, expected fewer elements in array"},
      {R"(["n", 1, null, [1], 5, 6])", "invalid length 6, expected fewer elements in array"},
      {R"({"name":"a\"b\\c\nd"})", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(Json::parse(c.json), c.deny_unknown), c.message) << c.json;
  }
}

TEST(RecordReader, DuplicateMembersHeldInTheObject) {
  // Text readers that keep repeated members hand them over in the object's storage.
  Json v = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(v.get_ref<Json::object_t&>());
  members.emplace_back("name", "a");
  members.emplace_back("name", "b");
  EXPECT_EQ(error_of(v), "duplicate field `name`");
}

// A record tagged by its member "kind": the tag is found anywhere, and in the
// array form it comes first, before the fields.
std::string read_tagged(const Json& v) {
  std::string name;
  bool flag = false;
  const record::Shape shape{"Tagged", true, false, 1};
  if (v.is_object()) {
    auto kind = record::tag(v, "kind", "Tagged");
    if (!kind) return kind.error();
  }
  auto r = record::read(v, shape, {record::required("name", name), record::defaulted("flag", flag)});
  if (!r) return r.error();
  return name + (flag ? "+" : "-");
}

TEST(RecordReader, TaggedRecords) {
  EXPECT_EQ(read_tagged(Json::parse(R"({"name":"n","kind":"x"})")), "n-");
  EXPECT_EQ(read_tagged(Json::parse(R"({"name":"n"})")), "missing field `kind`");
  EXPECT_EQ(read_tagged(Json::parse(R"(["x","n",true])")), "n+");
  EXPECT_EQ(read_tagged(Json::parse(R"(["x","n"])")), "n-");
  EXPECT_EQ(read_tagged(Json::parse(R"(["x"])")), "invalid length 1, expected struct Tagged with 3 elements");
  EXPECT_EQ(read_tagged(Json::parse(R"(["x","n",true,1])")), "invalid length 4, expected fewer elements in array");

  Json twice = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(twice.get_ref<Json::object_t&>());
  members.emplace_back("kind", "x");
  members.emplace_back("name", "n");
  members.emplace_back("kind", "y");
  EXPECT_EQ(read_tagged(twice), "duplicate field `kind`");
}

TEST(RecordReader, DistinctKeysThroughAFreeValue) {
  EXPECT_TRUE(record::distinct_keys(Json::parse(R"({"a":[{"a":1},{"a":2}],"b":{"a":{}}})")));
  Json inner = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(inner.get_ref<Json::object_t&>());
  members.emplace_back("z", 1);
  members.emplace_back("y", 2);
  members.emplace_back("z", 3);
  Json outer = Json::array({1, Json::object({{"k", inner}})});
  EXPECT_EQ(record::distinct_keys(outer).error(), "duplicate field `z`");
}

TEST(RecordReader, ValueTexts) {
  EXPECT_EQ(record::found_text(Json("a\"\\\t\x01")), "string \"a\\\"\\\\\\t\\u{1}\"");
  EXPECT_EQ(record::found_text(Json(-3)), "integer `-3`");
  EXPECT_EQ(record::found_text(Json(1e21)), "floating point `1e21`");
  EXPECT_EQ(record::found_text(Json(0.25)), "floating point `0.25`");
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  EXPECT_EQ(record::one_of(one), "`a`");
  EXPECT_EQ(record::one_of(two), "`a` or `b`");
  EXPECT_EQ(record::unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(record::at_position("missing field `brief`", 3, 1), "missing field `brief` at line 3 column 1");
}

TEST(RecordReader, Variants) {
  const std::string_view names[] = {"none", "question", "approval"};
  EXPECT_EQ(*record::variant(Json("question"), names), 1u);
  EXPECT_EQ(*record::variant(Json::parse(R"({"approval":null})"), names), 2u);
  EXPECT_EQ(record::variant(Json("Question"), names).error(),
            "unknown variant `Question`, expected one of `none`, `question`, `approval`");
  EXPECT_EQ(record::variant(Json(3), names).error(), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(record::variant(Json::parse(R"({"none":null,"question":null})"), names).error(),
            "invalid value: map, expected map with a single key");
}

TEST(RecordReader, IntegerWidths) {
  EXPECT_EQ(*record::i64(Json(-5)), -5);
  EXPECT_EQ(record::i64(Json(std::uint64_t{1} << 63)).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(record::i32(Json(std::int64_t{-2147483649LL})).error(),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(record::u64(Json(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(*record::f64(Json(3)), 3.0);
  EXPECT_EQ(record::f64(Json("3")).error(), "invalid type: string \"3\", expected f64");
  EXPECT_EQ(record::boolean(Json(nullptr)).error(), "invalid type: null, expected a boolean");
}

TEST(RecordReader, AliasesAndWhatATaggedUnionTakes) {
  struct Flagged {
    std::optional<bool> flag;
    std::string name;
  } f;
  auto fields = [&f] {
    record::Field flag = record::optional("isFlag", f.flag);
    flag.alias = "is_flag";
    return std::vector<record::Field>{flag, record::required("name", f.name)};
  };
  auto read = [&](const char* json, const record::Rest& rest = {}) {
    f = {};
    auto r = record::read(Json::parse(json), {.name = "Flagged", .kind = "struct variant"}, fields(), rest);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(read(R"({"is_flag":true,"name":"n"})"), "ok");
  EXPECT_EQ(f.flag, true);
  EXPECT_EQ(read(R"({"isFlag":true,"is_flag":false,"name":"n"})"), "duplicate field `is_flag`");
  EXPECT_EQ(read(R"(7)"), "invalid type: integer `7`, expected struct variant Flagged");

  // The tag member is passed over even where the record declares it, and the array
  // form starts after the taken elements.
  const std::string_view taken[] = {"name"};
  EXPECT_EQ(read(R"({"name":"tag","isFlag":null})", {taken, 0}), "missing field `name`");
  EXPECT_EQ(read(R"(["Kind", true, "n"])", {{}, 1}), "ok");
  EXPECT_EQ(f.name, "n");
  EXPECT_EQ(read(R"(["Kind", true])", {{}, 1}), "invalid length 1, expected struct variant Flagged with 2 elements");
  EXPECT_EQ(read(R"(["Kind", true, "n", 4])", {{}, 1}), "invalid length 3, expected fewer elements in array");
}

TEST(RecordReader, TagsAndVariantIdentifiers) {
  EXPECT_EQ(**record::tag(Json::parse(R"({"a":1,"kind":"x"})"), "kind", "Union"), "x");
  EXPECT_EQ(**record::tag(Json::parse(R"(["t","x"])"), "kind", "Union", 1), "x");
  EXPECT_EQ(record::tag(Json::parse(R"({"a":1})"), "kind", "Union").error(), "missing field `kind`");
  EXPECT_EQ(record::tag(Json::parse(R"(["t"])"), "kind", "Union", 1).error(), "missing field `kind`");
  EXPECT_EQ(record::tag(Json(nullptr), "kind", "Union").error(),
            "invalid type: null, expected internally tagged enum Union");

  const std::string_view names[] = {"one", "two", "three"};
  EXPECT_EQ(*record::variant_identifier(Json("two"), names), 1u);
  EXPECT_EQ(record::variant_identifier(Json(1), names).error(), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(*record::variant_identifier(Json(2), names, {.indices = true}), 2u);
  EXPECT_EQ(*record::variant_identifier(Json::parse("2"), names, {.indices = true}), 2u);
  EXPECT_EQ(record::variant_identifier(Json::parse("3"), names, {.indices = true}).error(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(record::variant_identifier(Json(-1), names, {.indices = true}).error(),
            "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(*record::variant_identifier(Json::parse("9"), names, {.indices = true, .other = 2}), 2u);
  EXPECT_EQ(*record::variant_identifier(Json("four"), names, {.other = 2}), 2u);
  EXPECT_EQ(record::variant_identifier(Json("four"), names).error(),
            "unknown variant `four`, expected one of `one`, `two`, `three`");

  EXPECT_EQ(*record::variant(Json::parse(R"({"three":{}})"), names, {.unit_as_empty_map = true}), 2u);
  EXPECT_EQ(record::variant(Json::parse(R"({"three":{}})"), names, {}).error(),
            "invalid type: map, expected unit variant");
  EXPECT_EQ(*record::variant(Json("zero"), names, {.other = 0}), 0u);
  EXPECT_EQ(*record::variant(Json::parse(R"({"zero":null})"), names, {.other = 0}), 0u);
}

}  // namespace
