/*
 * Checks how JSON values are read into C++ structs and written back, down to the exact wording of
 * the errors. Members are declared in two ways: as a list of fields bound to variables at run
 * time, or as a constexpr table of member pointers. The first half runs the same inputs through
 * both and expects the same messages, then covers tags, variants, aliases and integer ranges. The
 * second half uses tables that also write, and compares three paths with each other: building a
 * JSON value, writing text directly, and reading the result back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <map>

#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/record_table.h"

namespace {

namespace record = platform::record;
using Json = nlohmann::ordered_json;

// A small record with one member of each presence.
struct Sample {
  std::string name;
  // The 7 is what a defaulted member keeps when the input leaves it out, so a test can tell
  // "absent" from a count that was read.
  std::uint32_t count = 7;
  std::optional<std::string> note;
  std::vector<std::uint64_t> sizes;
};

// The fields refer to the members of the local s, so the reader fills s in place. A failed read
// may leave it half filled, which is why s is handed out only on success.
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

// Folds success and failure into one string, so that a case table can hold "ok" beside the error
// messages.
std::string error_of(const Json& v, bool deny_unknown = false) {
  auto r = read_sample(v, deny_unknown);
  return r ? "ok" : r.error();
}

// The same record declared once in a table.
constexpr record::Member sample_members[] = {
    record::required<&Sample::name>("name"),
    record::defaulted<&Sample::count>("count"),
    record::optional<&Sample::note>("note"),
    record::defaulted<&Sample::sizes>("sizes"),
};
constexpr record::Table<Sample> sample_table{{"Sample"}, sample_members};
// Strictness is part of a constexpr table, so refusing unknown members takes a second table over
// the same member array. The helper below picks one of the two for each call.
constexpr record::Table<Sample> strict_sample_table{{"Sample", true, true}, sample_members};

std::string table_error_of(const Json& v, bool deny_unknown = false) {
  Sample s;
  auto r = record::read(v, deny_unknown ? strict_sample_table : sample_table, s);
  return r ? "ok" : r.error();
}

TEST(RecordReader, ReadsObjectsAndArrays) {
  // The members stand out of declaration order, because an object is matched by name. The null
  // leaves note empty, and "extra" is ignored since unknown members are not denied here.
  auto full = read_sample(Json::parse(R"({"sizes":[1,2],"note":null,"name":"n","count":3,"extra":{}})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->count, 3u);
  EXPECT_FALSE(full->note);
  EXPECT_EQ(full->sizes, (std::vector<std::uint64_t>{1, 2}));

  auto defaults = read_sample(Json::parse(R"({"name":"n"})"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->count, 7u);

  // The array form is matched by position and may stop early only where the members left over are
  // defaulted. Here just sizes is left. With ["n", 1] the optional note is left as well, and that
  // is an error of length 2 in the cases below.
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
  // The numbers sit on the edges: 4294967296 is 2^32, one more than a u32 holds. An integer out of
  // range is an "invalid value", while 1.0 is an "invalid type" although it is whole. Array
  // lengths fail in two ways: too short names the 4 elements expected, too long asks for fewer and
  // reports the full length, 5 or 6.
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
  // Each text is parsed and read twice, once through the field list and once through the table, so
  // a message changed in one reader alone fails here. The "table: " prefix tells which one it was.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(Json::parse(c.json), c.deny_unknown), c.message) << c.json;
    EXPECT_EQ(table_error_of(Json::parse(c.json), c.deny_unknown), c.message) << "table: " << c.json;
  }
}

TEST(RecordReader, DuplicateMembersHeldInTheObject) {
  // Text readers that keep repeated members hand them over in the object's storage.
  Json v = Json::object();
  // ordered_json keeps an object as a vector of pairs, and its own insertion looks for the key
  // first and so never stores it twice. Going to the underlying container skips that lookup and
  // lets "name" be appended two times.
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
  // The last value, 1, counts the leading array elements that belong to the tag. They are included
  // in the lengths reported: ["x"] has length 1 of an expected 3, one tag and two fields.
  const record::Shape shape{"Tagged", true, false, 1};
  // Only the object form needs the tag looked up by name. This runs before the read, so a missing
  // or repeated "kind" is reported ahead of trouble in the fields.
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

  // The two tags have another member between them, so the search must go on to the end of the
  // object and not stop at the first match.
  Json twice = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(twice.get_ref<Json::object_t&>());
  members.emplace_back("kind", "x");
  members.emplace_back("name", "n");
  members.emplace_back("kind", "y");
  EXPECT_EQ(read_tagged(twice), "duplicate field `kind`");
}

TEST(RecordReader, DistinctKeysThroughAFreeValue) {
  // The key "a" occurs at several depths and in sibling objects, which is allowed: a key counts as
  // repeated only within one object.
  EXPECT_TRUE(record::distinct_keys(Json::parse(R"({"a":[{"a":1},{"a":2}],"b":{"a":{}}})")));
  Json inner = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(inner.get_ref<Json::object_t&>());
  members.emplace_back("z", 1);
  members.emplace_back("y", 2);
  members.emplace_back("z", 3);
  // The object with the repeated "z" lies inside an object inside an array, so finding it takes a
  // descent through both kinds of container.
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
  // The wording depends on the number of names: one stands alone, two are joined by "or", and
  // three or more become "one of" with a comma list, as in the variant messages below.
  EXPECT_EQ(record::one_of(one), "`a`");
  EXPECT_EQ(record::one_of(two), "`a` or `b`");
  EXPECT_EQ(record::unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(record::at_position("missing field `brief`", 3, 1), "missing field `brief` at line 3 column 1");
}

TEST(RecordReader, Variants) {
  const std::string_view names[] = {"none", "question", "approval"};
  // The result is the index into names, not the name, so the order of that array is part of the
  // contract. A variant is either a bare string or a map with one key, and names are compared with
  // case.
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
  // 2^63 fits the unsigned storage of the JSON value but is one more than the largest i64. The i32
  // case below is likewise one less than the smallest i32, -2147483648.
  EXPECT_EQ(record::i64(Json(std::uint64_t{1} << 63)).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(record::i32(Json(std::int64_t{-2147483649LL})).error(),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(record::u64(Json(-1)).error(), "invalid value: integer `-1`, expected u64");
  // A float may be read from an integer, but not the other way round: the 1.0 given for a u32
  // above is refused.
  EXPECT_EQ(*record::f64(Json(3)), 3.0);
  EXPECT_EQ(record::f64(Json("3")).error(), "invalid type: string \"3\", expected f64");
  EXPECT_EQ(record::boolean(Json(nullptr)).error(), "invalid type: null, expected a boolean");
}

TEST(RecordReader, AliasesAndWhatATaggedUnionTakes) {
  struct Flagged {
    std::optional<bool> flag;
    std::string name;
  } f;
  // The fields are bound to the shared f, and the list is built anew for each read. The alias is
  // set on the finished Field, before it is copied into the list.
  auto fields = [&f] {
    record::Field flag = record::optional("isFlag", f.flag);
    flag.alias = "is_flag";
    return std::vector<record::Field>{flag, record::required("name", f.name)};
  };
  auto read = [&](const char* json, const record::Rest& rest = {}) {
    // Clears what the previous call left, so that the checks on f after a read see that read
    // alone.
    f = {};
    auto r = record::read(Json::parse(json), {.name = "Flagged", .kind = "struct variant"}, fields(), rest);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(read(R"({"is_flag":true,"name":"n"})"), "ok");
  EXPECT_EQ(f.flag, true);
  // Both spellings stand for one member, so giving both is a duplicate even though the keys
  // differ.
  EXPECT_EQ(read(R"({"isFlag":true,"is_flag":false,"name":"n"})"), "duplicate field `is_flag`");
  EXPECT_EQ(read(R"(7)"), "invalid type: integer `7`, expected struct variant Flagged");

  // The tag member is passed over even where the record declares it, and the array
  // form starts after the taken elements.
  const std::string_view taken[] = {"name"};
  // "name" counts as taken, so the value "tag" does not fill the required field of that name and
  // the field is reported missing.
  EXPECT_EQ(read(R"({"name":"tag","isFlag":null})", {taken, 0}), "missing field `name`");
  EXPECT_EQ(read(R"(["Kind", true, "n"])", {{}, 1}), "ok");
  EXPECT_EQ(f.name, "n");
  // Elements taken through Rest are left out of the count: two elements less one taken give length
  // 1, and 2 are expected. This differs from the count in the Shape of the tagged records above,
  // which includes the tag.
  EXPECT_EQ(read(R"(["Kind", true])", {{}, 1}), "invalid length 1, expected struct variant Flagged with 2 elements");
  EXPECT_EQ(read(R"(["Kind", true, "n", 4])", {{}, 1}), "invalid length 3, expected fewer elements in array");
}

TEST(RecordReader, TagsAndVariantIdentifiers) {
  EXPECT_EQ(**record::tag(Json::parse(R"({"a":1,"kind":"x"})"), "kind", "Union"), "x");
  // The last argument is the position of the tag in the array form. At 1 the tag is "x", and an
  // array with just one element has no tag.
  EXPECT_EQ(**record::tag(Json::parse(R"(["t","x"])"), "kind", "Union", 1), "x");
  EXPECT_EQ(record::tag(Json::parse(R"({"a":1})"), "kind", "Union").error(), "missing field `kind`");
  EXPECT_EQ(record::tag(Json::parse(R"(["t"])"), "kind", "Union", 1).error(), "missing field `kind`");
  EXPECT_EQ(record::tag(Json(nullptr), "kind", "Union").error(),
            "invalid type: null, expected internally tagged enum Union");

  const std::string_view names[] = {"one", "two", "three"};
  EXPECT_EQ(*record::variant_identifier(Json("two"), names), 1u);
  EXPECT_EQ(record::variant_identifier(Json(1), names).error(),
            "invalid type: integer `1`, expected variant identifier");
  // The literal 2 is stored as a signed integer, while parsing the text "2" gives an unsigned one.
  // Both must work as an index.
  EXPECT_EQ(*record::variant_identifier(Json(2), names, {.indices = true}), 2u);
  EXPECT_EQ(*record::variant_identifier(Json::parse("2"), names, {.indices = true}), 2u);
  EXPECT_EQ(record::variant_identifier(Json::parse("3"), names, {.indices = true}).error(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // A negative number is refused for its type, not for its range as 3 is.
  EXPECT_EQ(record::variant_identifier(Json(-1), names, {.indices = true}).error(),
            "invalid type: integer `-1`, expected variant identifier");
  // With a fallback set, an index out of range or an unknown name yields the fallback instead of
  // an error.
  EXPECT_EQ(*record::variant_identifier(Json::parse("9"), names, {.indices = true, .other = 2}), 2u);
  EXPECT_EQ(*record::variant_identifier(Json("four"), names, {.other = 2}), 2u);
  EXPECT_EQ(record::variant_identifier(Json("four"), names).error(),
            "unknown variant `four`, expected one of `one`, `two`, `three`");

  // An empty map as the content of a unit variant is accepted only with this option. Otherwise the
  // content must be null, as in the approval case above.
  EXPECT_EQ(*record::variant(Json::parse(R"({"three":{}})"), names, {.unit_as_empty_map = true}), 2u);
  EXPECT_EQ(record::variant(Json::parse(R"({"three":{}})"), names, {}).error(),
            "invalid type: map, expected unit variant");
  EXPECT_EQ(*record::variant(Json("zero"), names, {.other = 0}), 0u);
  EXPECT_EQ(*record::variant(Json::parse(R"({"zero":null})"), names, {.other = 0}), 0u);
}

// ---- tables that read and write ----

enum class Shade { Light, Dark };
// Indexed by the enumerator's value, so the names must stay in the order of Shade. Reading uses
// the same array to turn a name into an index.
constexpr std::string_view shade_names[] = {"light", "dark"};
std::string_view to_string(Shade shade) { return shade_names[static_cast<std::size_t>(shade)]; }

struct Part {
  std::optional<std::string> label;
  std::uint64_t weight = 0;
  // The round-trip test compares whole records, and the equality of Written relies on this one for
  // both parts and part.
  bool operator==(const Part&) const = default;
};

struct Written {
  std::string text;
  Shade shade = Shade::Light;
  std::optional<std::uint64_t> count;
  std::optional<std::string> note;
  bool flag = false;
  std::vector<Part> parts;
  std::map<std::string, double> scores;
  double ratio = 0;
  std::int32_t delta = 0;
  Part part;
  bool operator==(const Written&) const = default;
};

// A name too long to be kept ready for writing is written all the same.
constexpr record::Member part_members[] = {
    record::optional<&Part::label>("label").always(),
    record::defaulted<&Part::weight>("weight_in_grams_as_the_kitchen_scale_showed_it"),
};
constexpr record::Table<Part> part_table{{"Part"}, part_members};

// Part is used in two ways. In "parts" each element is written as a nested object through
// part_table, while within() places the members of the single part directly among those of
// Written, after its own. The name given to also() is accepted when reading, but only "flag" is
// written.
constexpr auto written_members = record::join(
    std::to_array<record::Member>({
        record::required<&Written::text>("text"),
        record::defaulted<&Written::shade, &record::named<Shade, shade_names>>("shade"),
        record::optional<&Written::count>("count"),
        record::optional<&Written::note>("note").always(),
        record::defaulted<&Written::flag>("flag").unless_empty().also("is_flag"),
        record::defaulted<&Written::parts, record::Nested<part_table>{}>("parts"),
        record::defaulted<&Written::scores>("scores"),
        record::defaulted<&Written::ratio>("ratio"),
        record::defaulted<&Written::delta>("delta"),
    }),
    record::within<&Written::part>(std::to_array(part_members)));
constexpr record::Table<Written> written_table{{"Written"}, written_members};

// The values are picked for what is hard to write: bytes beyond ASCII, quotes, a newline, an empty
// label, a large and a negative float. The scores are given with "z" first, but the map orders
// them, so "b" comes out first.
Written full_written() {
  Written w;
  w.text = "caf\xc3\xa9 \"quoted\"\n";
  w.shade = Shade::Dark;
  w.count = 3;
  w.flag = true;
  w.parts = {{"a", 1}, {std::nullopt, 2}};
  w.scores = {{"z", 1e16}, {"b", -0.5}};
  w.ratio = 0.1;
  w.delta = -4;
  w.part = {"p", 9};
  return w;
}

TEST(RecordTable, WritesMembersInDeclarationOrder) {
  EXPECT_EQ(platform::json::compact(record::to_json(written_table, full_written())),
            R"({"text":"café \"quoted\"\n","shade":"dark","count":3,"note":null,"flag":true,)"
            R"("parts":[{"label":"a","weight_in_grams_as_the_kitchen_scale_showed_it":1},)"
            R"({"label":null,"weight_in_grams_as_the_kitchen_scale_showed_it":2}],"scores":{"b":-0.5,"z":1e16},)"
            R"("ratio":0.1,"delta":-4,"label":"p","weight_in_grams_as_the_kitchen_scale_showed_it":9})");
  // None left out, unless written as null; false left out where it is empty.
  EXPECT_EQ(platform::json::compact(record::to_json(written_table, Written{})),
            R"({"text":"","shade":"light","note":null,"parts":[],"scores":{},"ratio":0.0,"delta":0,)"
            R"("label":null,"weight_in_grams_as_the_kitchen_scale_showed_it":0})");
  // The tag is written ahead of the declared members. The first 19 characters are just enough to
  // show it and the key after it.
  EXPECT_EQ(platform::json::compact(record::to_json(written_table, Written{}, {"kind", "w"})).substr(0, 19),
            R"({"kind":"w","text":)");
  // The tuple form drops the names and keeps the declaration order, so moving a member in the
  // table changes this output.
  EXPECT_EQ(platform::json::compact(record::tuple_json(part_table, Part{"x", 2})), R"(["x",2])");
}

TEST(RecordTable, TextIsTheCompactFormOfTheValue) {
  // Adds what a plain record lacks: a byte that is not valid UTF-8, an infinity, for which JSON
  // has no number, a non-ASCII key and a small exponent. Neither result is spelled out, as the
  // test asks only that both paths agree.
  Written odd = full_written();
  odd.text = "bad \xff byte";
  odd.ratio = std::numeric_limits<double>::infinity();
  odd.scores = {{"\xc3\xa9", 1e-7}, {"A", 2}};
  const platform::json::Form forms[] = {
      {},
      {.sort_keys = true, .explicit_exponent_sign = true, .keep_bytes = true},
  };
  const record::Tag tag{"kind", "w"};
  // Each value is written in both forms and in four ways: plain, with keys sorted on the fly,
  // tagged and as a tuple. The expected text comes from building the JSON value first and then
  // printing it, so the direct writer is held to the same bytes.
  for (const Written& w : {full_written(), Written{}, odd}) {
    for (const auto& form : forms) {
      std::string text;
      record::write_text(text, written_table, w, form);
      std::string expected;
      platform::json::append_compact(expected, record::to_json(written_table, w), form);
      EXPECT_EQ(text, expected);
      // Without the order worked out with the table (one too large for it), the keys
      // are sorted as they are written.
      std::string unordered;
      record::write_members_text(unordered, written_table.members, record::KeyOrder{}, &w, form, nullptr);
      EXPECT_EQ(unordered, expected);

      std::string tagged;
      record::write_text(tagged, written_table, w, tag, form);
      std::string tagged_expected;
      platform::json::append_compact(tagged_expected, record::to_json(written_table, w, tag), form);
      EXPECT_EQ(tagged, tagged_expected);

      std::string tuple;
      record::write_tuple_text(tuple, written_table, w, form);
      std::string tuple_expected;
      platform::json::append_compact(tuple_expected, record::tuple_json(written_table, w), form);
      EXPECT_EQ(tuple, tuple_expected);
    }
  }
}

TEST(RecordTable, ReadsWhatItWrites) {
  // Every member differs from its default, so a member lost in writing or reading shows up in the
  // comparison.
  const Written w = full_written();
  auto back = record::read(record::to_json(written_table, w), written_table);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, w);
  // By position, the two members of the flattened part follow the nine of Written as elements of
  // the same array.
  auto from_tuple = record::read(record::tuple_json(written_table, w), written_table);
  ASSERT_TRUE(from_tuple) << from_tuple.error();
  EXPECT_EQ(*from_tuple, w);

  struct Case {
    const char* json;
    std::string message;
  };
  // An error inside a nested part comes out with the same text as one at the top level, with no
  // path to the element. The last case is 2^31, one more than an i32 holds.
  const std::vector<Case> cases = {
      {R"({"text":"t","is_flag":true,"weight_in_grams_as_the_kitchen_scale_showed_it":4})", "ok"},
      {R"({"text":"t","flag":true,"is_flag":true})", "duplicate field `is_flag`"},
      {R"({"text":"t","shade":"grey"})", "unknown variant `grey`, expected `light` or `dark`"},
      {R"({"text":"t","parts":[{"weight_in_grams_as_the_kitchen_scale_showed_it":1}]})", "ok"},
      {R"({"text":"t","parts":[{"label":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"shade":"dark"})", "missing field `text`"},
      {R"({"text":"t","parts":[7]})", "invalid type: integer `7`, expected struct Part"},
      {R"({"text":"t","scores":{"a":"1"}})", "invalid type: string \"1\", expected f64"},
      {R"({"text":"t","label":5})", "invalid type: integer `5`, expected a string"},
      {R"({"text":"t","delta":2147483648})", "invalid value: integer `2147483648`, expected i32"},
  };
  for (const auto& c : cases) {
    auto r = record::read(Json::parse(c.json), written_table);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.message) << c.json;
  }
  // "label" and the weight stand at the top level here but must land in part, and the alias must
  // set flag.
  auto flat = record::read(
      Json::parse(R"({"text":"t","is_flag":true,"weight_in_grams_as_the_kitchen_scale_showed_it":4,"label":"l"})"),
      written_table);
  ASSERT_TRUE(flat);
  EXPECT_TRUE(flat->flag);
  EXPECT_EQ(flat->part, (Part{"l", 4}));
}

}  // namespace
