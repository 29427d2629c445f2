// The data profiler's records, classification, number texts, columns, matrices and
// the profiles of tables, JSON and text, all on bytes in memory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/json_reader.h"
#include "quorb_delegate/data_profile.h"
#include "quorb_delegate/files.h"

namespace {

namespace dp = quorb_delegate::data_profile;
using Json = nlohmann::ordered_json;

// Keeps duplicate keys, since the refusal of `chars` given twice can only be tested if both copies
// reach from_json. A text that doesn't parse records a non-fatal failure and yields a null Json,
// so the caller goes on without reading an absent result.
Json profile_test_json(std::string_view text) {
  auto value = platform::json::read_text(text, {.keep_duplicates = true});
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Ends every line with a break, the last one too, so expected texts end in "\n" and an empty list
// gives an empty string. A Head block is one element with breaks inside it, and joining hides
// that; tests that care about element positions index `lines` directly.
std::string profile_test_joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// ---- parameters and records ----

TEST(DataProfileParams, DefaultsObjectsArraysAndRefusals) {
  // The dump is compared character by character, so the order of the fields is pinned along with
  // their values. That order has a meaning of its own: the array form below fills the fields by
  // position. The byte limits are 32 × 1024 × 1024 and 256 × 1024 × 1024.
  EXPECT_EQ(dp::Params{}.to_json().dump(),
            R"({"max_files":24,"read_bytes":33554432,"total_bytes":268435456,"chars":1600,"head_rows":3,)"
            R"("columns":8,"relevance":0.8,"wall_ms":10000})");
  // A field left out of the object keeps its default, so the result equals a default Params with
  // one member changed.
  auto some = dp::Params::from_json(profile_test_json(R"({"max_files": 5})"));
  ASSERT_TRUE(some);
  dp::Params expected;
  expected.max_files = 5;
  EXPECT_EQ(*some, expected);

  // An array may be shorter than the field list: 7 goes to the first field, 1000 to the second,
  // and the other six stay at their defaults, as `wall_ms` shows.
  auto positional = dp::Params::from_json(profile_test_json("[7, 1000]"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->max_files, 7u);
  EXPECT_EQ(positional->read_bytes, 1000u);
  EXPECT_EQ(positional->wall_ms, 10000u);

  auto round = dp::Params::from_json(expected.to_json());
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, expected);

  struct Refused {
    std::string_view text;
    std::string_view message;
  };
  // Each text is valid JSON that from_json must refuse, and the message is compared whole, wording
  // and punctuation included. The array case has nine elements for eight fields, so it is the
  // first length that is too long. A new field in Params changes the list in the first message and
  // the length in the fourth.
  const Refused refused[] = {
      {R"({"max_file": 5})", "unknown field `max_file`, expected one of `max_files`, `read_bytes`, `total_bytes`, "
                             "`chars`, `head_rows`, `columns`, `relevance`, `wall_ms`"},
      {R"({"chars": 1, "chars": 2})", "duplicate field `chars`"},
      {R"({"chars": -1})", "invalid value: integer `-1`, expected u64"},
      {"[1,2,3,4,5,6,7,8,9]", "invalid length 9, expected fewer elements in array"},
      {R"("all")", "invalid type: string \"all\", expected struct Params"},
  };
  // The fatal assertion comes first because error() may only be read when there is no value; it
  // leaves the test at the first text that is wrongly accepted.
  for (const Refused& r : refused) {
    auto read = dp::Params::from_json(profile_test_json(r.text));
    ASSERT_FALSE(read) << r.text;
    EXPECT_EQ(read.error(), r.message) << r.text;
  }

  // The result has two layers: the outer one says whether the JSON was acceptable, the inner one
  // whether parameters were given. Null is acceptable but gives none, while an empty object gives
  // a Params made of defaults.
  auto absent = dp::Params::from_optional_json(Json(nullptr));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto present = dp::Params::from_optional_json(profile_test_json("{}"));
  ASSERT_TRUE(present && present->has_value());
}

TEST(DataProfileRecords, KindNamesSummaryAndImplementationParameters) {
  // The order of this table matters, because the loop appends each kind's short name and the
  // result is compared as one string. Labels are for readers; the short names are what summary()
  // writes as `kind`.
  const std::pair<dp::Kind, std::string_view> labels[] = {
      {dp::Kind::Npy, "NumPy array"},      {dp::Kind::Npz, "NumPy archive"},  {dp::Kind::Csv, "CSV table"},
      {dp::Kind::Tsv, "TSV table"},        {dp::Kind::Json, "JSON document"}, {dp::Kind::Jsonl, "JSON Lines file"},
      {dp::Kind::Parquet, "Parquet file"}, {dp::Kind::Text, "text file"}};
  std::string names;
  for (const auto& [kind, label] : labels) {
    EXPECT_EQ(dp::label(kind), label);
    names += std::string(dp::to_string(kind)) + " ";
  }
  EXPECT_EQ(names, "npy npz csv tsv json jsonl parquet text ");

  dp::Profile empty;
  // Nothing is left out of an empty profile's summary: the lists stay as empty arrays and the
  // unset shared text is written as null. The same profile gives no items.
  EXPECT_EQ(empty.summary().dump(), R"({"files":[],"skipped":[],"shared":null,"ms":0})");
  EXPECT_TRUE(empty.items(dp::Params{}).empty());

  dp::Profile one;
  // The members are filled by position: path, kind, bytes, whole, findings, ms, text. The summary
  // below carries all but the last; the text reaches the reader through items() instead.
  one.files.push_back({"a/t.csv", dp::Kind::Csv, 12, true, {"2 duplicate rows"}, 3, "text"});
  one.skipped.emplace_back("a/b.xlsx", "no reader for .xlsx in this build");
  one.shared = "shared text";
  one.ms = 9;
  EXPECT_EQ(one.summary().dump(),
            R"({"files":[{"path":"a/t.csv","kind":"csv","bytes":12,"whole":true,"findings":["2 duplicate rows"],)"
            R"("ms":3}],"skipped":[["a/b.xlsx","no reader for .xlsx in this build"]],"shared":"shared text","ms":9})");
  // One item comes from the file and one from the shared text, in that order. The skipped file
  // gives no item and is seen only in the summary.
  const auto items = one.items(dp::Params{});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, "Data profile of a/t.csv");
  EXPECT_EQ(items[1].label, "Values shared across data files");
  EXPECT_EQ(items[1].text, "shared text");

  // These parameters feed the record's digest, so a change to the extension lists, the row bound
  // or the two notes on formats changes the digest as well as this text.
  EXPECT_EQ(dp::implementation_parameters(dp::Params{}).dump(),
            R"({"params":{"max_files":24,"read_bytes":33554432,"total_bytes":268435456,"chars":1600,"head_rows":3,)"
            R"("columns":8,"relevance":0.8,"wall_ms":10000},"extensions":["npy","npz","csv","tsv","tab","json",)"
            R"("jsonl","ndjson","parquet","log","txt"],"sniffed":["dat","data","out","tbl",""],"max_rows":200000,)"
            R"("npz":"stored members only","parquet":"named, not read"})");
  // The record's digest covers the component, the name and those parameters.
  const auto record = dp::implementation(dp::Params{});
  EXPECT_EQ(record, quorb_delegate::record::Implementation::make("evidence.data_profile", record.name,
                                                                 dp::implementation_parameters(dp::Params{})));
  EXPECT_FALSE(record.name.empty());
  // One changed limit is enough to give another digest, so results made under different limits can
  // be told apart.
  dp::Params fewer;
  fewer.max_files = 5;
  EXPECT_NE(dp::implementation(fewer).digest, record.digest);
}

TEST(DataProfileRecords, ItemsCutLongTextsByCharacters) {
  // 1000 + 1 + 400 + 1 + 199 = 1601 characters, one over the limit. Cutting at 1600 would leave
  // 198 of the 199 c's, so the cut moves back to the last line break and the whole partial line
  // goes.
  const std::string lines_1601 = std::string(1000, 'a') + "\n" + std::string(400, 'b') + "\n" + std::string(199, 'c');
  // Each sign takes three bytes in UTF-8, so this text is 4800 bytes but exactly 1600 characters.
  // It must come through uncut, which fails if the limit is applied to bytes.
  std::string three_byte;
  for (int i = 0; i < 1600; ++i) three_byte += "€";
  struct Case {
    std::string text;
    std::uint64_t chars;
    std::string expected;
  };
  // A text of exactly the limit stays as it is. With no line break before the limit, as in the
  // 2000 y's, the cut falls on the limit itself. The notice comes on top of the limit, so a cut
  // item can be longer than `chars`, and with a limit of 0 only the notice is left, behind its
  // line break.
  const Case cases[] = {
      {std::string(1600, 'x'), 1600, std::string(1600, 'x')},
      {lines_1601, 1600,
       std::string(1000, 'a') + "\n" + std::string(400, 'b') +
           "\n[the rest of this profile is cut at 1600 characters]"},
      {std::string(2000, 'y'), 1600, std::string(1600, 'y') + "\n[the rest of this profile is cut at 1600 characters]"},
      {"abc", 0, "\n[the rest of this profile is cut at 0 characters]"},
      {three_byte, 1600, three_byte},
      {three_byte + "\n", 1600, three_byte + "\n[the rest of this profile is cut at 1600 characters]"},
  };
  for (const Case& c : cases) {
    dp::Profile profile;
    profile.files.push_back({"f.txt", dp::Kind::Text, 1, true, {}, 0, c.text});
    dp::Params params;
    params.chars = c.chars;
    const auto items = profile.items(params);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, c.expected) << c.text.size() << " " << c.chars;
  }
}

// ---- names and classification ----

TEST(DataProfileFiles, ExtensionsAndInputNames) {
  // The extension is what follows the last dot of the last path component, in lower case. A
  // leading dot starts no extension, and a dot in a directory name doesn't count, so "a.b/c" has
  // none.
  EXPECT_EQ(quorb_delegate::files::extension("data/train.CSV"), "csv");
  EXPECT_EQ(quorb_delegate::files::extension(".env"), std::nullopt);
  EXPECT_EQ(quorb_delegate::files::extension("Makefile"), std::nullopt);
  EXPECT_EQ(quorb_delegate::files::extension("a.b/c"), std::nullopt);
  EXPECT_EQ(quorb_delegate::files::extension("x.tar.GZ"), "gz");
  // Refusal doesn't go by extension alone: "package.json" and "requirements-dev.txt" are refused
  // while "results.json" below is accepted. A hidden file is refused even with a data extension,
  // and case makes no difference for "x.PY".
  for (const char* refused : {"README.txt", "requirements-dev.txt", "package.json", "poetry.lock", "main.py",
                              "notes.md", ".hidden.csv", "Makefile", "CMakeLists.txt", "LICENSE", "x.PY"}) {
    EXPECT_FALSE(quorb_delegate::files::is_input_name(refused)) << refused;
  }
  // An accepted name isn't a promise that the file can be read: "scores.xlsx" passes here although
  // xlsx is in neither extension list of implementation_parameters.
  for (const char* accepted : {"train.csv", "data", "results.json", "out.dat", "scores.xlsx", "Train.CSV"}) {
    EXPECT_TRUE(quorb_delegate::files::is_input_name(accepted)) << accepted;
  }
}

TEST(DataProfileClassify, SplitRowFollowsQuotes) {
  struct Case {
    std::string_view line;
    std::vector<std::string> fields;
  };
  // A quote opens a quoted field only at the field's start, so x"y keeps its quote. Inside quotes
  // the separator is plain text and a doubled quote stands for one. Text after the closing quote
  // is joined on, giving "bc", and a quote that never closes takes the rest of the line. White
  // space is kept, a rule that the duplicate check on rows relies on.
  const Case cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {R"("a,b",c)", {"a,b", "c"}},
      {R"("say ""hi""",x)", {R"(say "hi")", "x"}},
      {R"(a,"b"c,d)", {"a", "bc", "d"}},
      {R"(x"y,z)", {R"(x"y)", "z"}},
      {"a,b,", {"a", "b", ""}},
      {"", {""}},
      {R"("open,end)", {"open,end"}},
      {" a , b ", {" a ", " b "}},
  };
  for (const Case& c : cases) EXPECT_EQ(dp::split_row(c.line, ','), c.fields) << c.line;
  EXPECT_EQ(dp::split_row("a\tb,c", '\t'), (std::vector<std::string>{"a", "b,c"}));

  // At least two lines must agree on a field count above one, and blank lines are passed over. In
  // the second case the last line has no line break and only one field, yet it doesn't spoil the
  // result, as a file's head may stop in mid-line. In the last case the middle line has three
  // fields against two, and that does.
  EXPECT_FALSE(dp::delimited("a,b", ','));
  EXPECT_TRUE(dp::delimited("a,b\nc,d\ne", ','));
  EXPECT_FALSE(dp::delimited("a\nb", ','));
  EXPECT_TRUE(dp::delimited("a,b\n\n   \nc,d\n", ','));
  EXPECT_FALSE(dp::delimited("a,b\nc,d,e\nf,g", ','));
}

TEST(DataProfileClassify, SignaturesExtensionsAndContent) {
  // As a whole this is valid JSON, but its first 4096 bytes stop inside the string. Such a head
  // must stay unclassified and not be taken for a document or for JSON Lines.
  const std::string big_object = "{\"k\": \"" + std::string(5000, 'v') + "\"}";
  // The length is given because the eighth byte is zero; built from the bare literal, the string
  // would end before it.
  const std::string npy = std::string("\x93NUMPY\x01\x00", 8) + "rest";
  // The head is only the start of a file, so its last line may be incomplete: {"a":1} followed by
  // a broken second line is still JSON Lines. The complete lines must all be objects, though, and
  // a single [1] among them is enough to give no kind.
  struct Case {
    std::string_view path;
    std::string head;
    std::optional<dp::Kind> kind;
  };
  // The cases show the order of the rules. A name that isn't an input name ends the matter, even
  // with a NumPy signature, as for "main.py". Then a signature wins over the extension:
  // "weights.csv" starting with PAR1 is Parquet. A known extension decides without a look at the
  // content. Only the sniffed extensions are judged by content, and there plain prose is text for
  // .dat and .out but nothing for .tbl.
  const Case cases[] = {
      {"results", R"({"a": [1, 2]})", dp::Kind::Json},
      {"results", big_object.substr(0, 4096), std::nullopt},
      {"model.bin", npy, dp::Kind::Npy},
      {"main.py", npy, std::nullopt},
      {"weights.csv", "PAR1xxxx", dp::Kind::Parquet},
      {"x.dat", "a\tb\tc\nd\te\tf\n", dp::Kind::Tsv},
      {"x.dat", "some words here\nand more words\n", dp::Kind::Text},
      {"x.out", "plain\n", dp::Kind::Text},
      {"x.tbl", "some words here\nand more words\n", std::nullopt},
      {"x.tbl", "a,b\n1,2\n", dp::Kind::Csv},
      {"data", "{\"a\":1}\n{\"a\":", dp::Kind::Jsonl},
      {"data", "{\"a\":1}\n[1]\n{\"a\":2}\n", std::nullopt},
      {"data", "\n\n{\"a\":1}\n\n{\"b\":2}", dp::Kind::Jsonl},
      {"table.csv", "no commas at all", dp::Kind::Csv},
      {"t.TAB", "x", dp::Kind::Tsv},
      {"log.txt", "x", dp::Kind::Text},
      {"events.ndjson", "x", dp::Kind::Jsonl},
      {"a/b/arr.npz", "PK", dp::Kind::Npz},
      {"image.png", "a,b\n1,2\n", std::nullopt},
      {"x.data", std::string("\xff\xfe\x00", 3), std::nullopt},
      // A character cut at the end of the head is dropped with the last three bytes.
      {"x.data", "a,b\nc,d\ne,f\xe2\x82", dp::Kind::Csv},
  };
  for (const Case& c : cases) EXPECT_EQ(dp::classify(c.path, c.head), c.kind) << c.path << ": " << c.head.substr(0, 40);
}

// ---- numbers and columns ----

TEST(DataProfileNumbers, TheNumberTest) {
  struct Case {
    std::string_view text;
    std::optional<double> value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The whole text must be a decimal number once the white space around it is gone, and that
  // includes Unicode spaces such as U+00A0 and U+3000. Digits on one side of the point are enough,
  // but an exponent needs its own. Hexadecimal and "nan(1)" are refused, though strtod takes both.
  // A value too large for a double becomes infinity, so it is still counted as a number.
  const Case cases[] = {{"1.", 1.0},
                        {".5", 0.5},
                        {"-2e-3", -0.002},
                        {"+7", 7.0},
                        {" 42\t", 42.0},
                        {"-Infinity", -inf},
                        {"inf", inf},
                        {"1E5", 1e5},
                        {"1e400", inf},
                        {".", std::nullopt},
                        {"1e", std::nullopt},
                        {"1,000", std::nullopt},
                        {"0x10", std::nullopt},
                        {"", std::nullopt},
                        {"1_000", std::nullopt},
                        {"nan(1)", std::nullopt},
                        {"- 1", std::nullopt},
                        {"\u00a012\u3000", 12.0}};
  for (const Case& c : cases) EXPECT_EQ(dp::number(c.text), c.value) << c.text;
  // NaN is checked apart from the table because it compares unequal to itself, so EXPECT_EQ could
  // never pass for it.
  auto nan = dp::number("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(DataProfileNumbers, NumberTexts) {
  struct Case {
    double x;
    std::string_view text;
  };
  // Magnitudes from 1e6 up and nonzero ones below 0.001 use an exponent with three decimals,
  // without a plus sign or padding. Others are rounded to four significant digits with trailing
  // zeros dropped, but digits before the point are never lost: 12345.678 gives 12346, not 12350.
  // Negative zero is written as 0.
  const Case cases[] = {{1234567, "1.235e6"},
                        {1000000, "1.000e6"},
                        {0.000123, "1.230e-4"},
                        {-5e-7, "-5.000e-7"},
                        {0.00099, "9.900e-4"},
                        {0.001, "0.001"},
                        {42, "42"},
                        {999999, "999999"},
                        {0.5, "0.5"},
                        {0.87654321, "0.8765"},
                        {3.14159, "3.142"},
                        {123.456, "123.5"},
                        {999.96, "1000"},
                        {12345.678, "12346"},
                        {2.00001, "2"},
                        {-0.0, "0"},
                        {-42.25, "-42.25"},
                        {1e300, "1.000e300"},
                        {-1e-300, "-1.000e-300"},
                        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                        {std::numeric_limits<double>::infinity(), "inf"},
                        {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const Case& c : cases) EXPECT_EQ(dp::num(c.x), c.text) << c.x;

  // The limit counts characters, not bytes, and the ellipsis comes on top of it: 41 letters
  // clipped at 40 give 40 letters and the sign.
  EXPECT_EQ(dp::clip(std::string(40, 'n'), 40), std::string(40, 'n'));
  EXPECT_EQ(dp::clip(std::string(41, 'n'), 40), std::string(40, 'n') + "…");
  EXPECT_EQ(dp::clip("ééé", 2), "éé…");
  // The second argument is the true total, which may exceed the length of the list. Five indices
  // are shown at most, and the ellipsis appears when the total is larger than what is shown, so
  // five indices with a total of 7 still get one.
  EXPECT_EQ(dp::indices({4, 9, 17}, 3), "4, 9, 17");
  EXPECT_EQ(dp::indices({1, 2, 3, 4, 5}, 5), "1, 2, 3, 4, 5");
  EXPECT_EQ(dp::indices({1, 2, 3, 4, 5, 6}, 6), "1, 2, 3, 4, 5, …");
  EXPECT_EQ(dp::indices({1, 2, 3, 4, 5}, 7), "1, 2, 3, 4, 5, …");
  // One character over the 200 that head_lines keeps of a line; the two spaces of indent aren't
  // part of that count.
  const std::string long_line(201, 'z');
  EXPECT_EQ(dp::head_lines({"a", "b", "c", "d"}, 3), "  a\n  b\n  c");
  EXPECT_EQ(dp::head_lines({long_line}, 3), "  " + std::string(200, 'z') + "…");
  EXPECT_EQ(dp::head_lines({}, 3), "");
}

TEST(DataProfileColumns, StatsAndColumnTexts) {
  dp::Stats stats;
  EXPECT_EQ(stats.describe(), "no finite value");
  // The eight values sum to 40, and the negative zero added below makes nine, so the mean is 40 /
  // 9 = 4.444. The squares sum to 232, and the square root of 232 / 9 minus the squared mean is
  // 2.455: the deviation divides by n, not n - 1. NaN and infinity go to their own counters and
  // touch neither n nor the mean.
  for (double v : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) stats.add(v);
  stats.add(std::numeric_limits<double>::quiet_NaN());
  stats.add(-std::numeric_limits<double>::infinity());
  stats.add(-0.0);
  EXPECT_EQ(stats.n, 9u);
  EXPECT_EQ(stats.nan, 1u);
  EXPECT_EQ(stats.inf, 1u);
  EXPECT_EQ(stats.zeros, 1u);
  EXPECT_EQ(stats.describe(), "min 0, max 9, mean 4.444, standard deviation 2.455");

  dp::Column numeric = dp::Column::named("score");
  // The column's counter and its Stats are separate, so both must be updated for each number. With
  // 95 numbers and 5 texts the column still passes as numeric, and describe() reports the rest as
  // not numbers. The values 0 to 94 have mean 47.
  for (int i = 0; i < 95; ++i) {
    ++numeric.numbers;
    numeric.stats.add(i);
  }
  numeric.texts = 5;
  EXPECT_TRUE(numeric.numeric());
  EXPECT_EQ(numeric.describe(), "\"score\": numeric, min 0, max 94, mean 47, standard deviation 27.42 (5 not numbers)");

  dp::Column mixed = dp::Column::named("m");
  mixed.numbers = 50;
  mixed.texts = 50;
  // Both values are counted 25 times, and the tie is listed in text order.
  for (int i = 0; i < 50; ++i) mixed.count(i % 2 == 0 ? "x" : "y");
  EXPECT_FALSE(mixed.numeric());
  EXPECT_EQ(mixed.describe(), "\"m\": mixed, 50 numbers and 2 distinct (most common \"x\" ×25, \"y\" ×25)");

  dp::Column many = dp::Column::named(std::string(41, 'k'));
  // The 10,001st distinct value doesn't fit: the map stays at 10,000 entries and `overflow` is
  // set, which bounds the memory a column can take and makes describe() say "over" in place of an
  // exact count.
  for (int i = 0; i < 10001; ++i) {
    many.count(std::to_string(i));
    ++many.texts;
  }
  // A value already held is still counted after the overflow, so "0" reaches 2. The ties behind it
  // are in text order, which puts "10" ahead of "2".
  many.count("0");
  EXPECT_TRUE(many.overflow);
  EXPECT_EQ(many.values.size(), 10000u);
  EXPECT_EQ(many.describe(), "\"" + std::string(40, 'k') +
                                 "…\": text, over 10,000 distinct (most common \"0\" ×2, \"1\" ×1, \"10\" ×1)");

  dp::Column blank = dp::Column::named("b");
  blank.present = blank.empty = 3;
  blank.missing = 1;
  EXPECT_EQ(blank.describe(), "\"b\": text, 0 distinct (most common ) (missing in 1, 3 empty)");

  // The NaN is one of the two numbers but not a finite value, so the minimum, maximum and mean
  // come from the single 1. Once either special count is above zero, both are printed.
  dp::Column odd = dp::Column::named("n");
  odd.numbers = 2;
  odd.stats.add(1);
  odd.stats.add(std::numeric_limits<double>::quiet_NaN());
  odd.null = 1200;
  EXPECT_EQ(odd.describe(),
            "\"n\": numeric, min 1, max 1, mean 1, standard deviation 0; NaN 1; infinite 0 (1,200 null)");

  // With a limit of 2, the first two columns get a line each and the third line sums up the other
  // three, of which only "n" is numeric. The limit applies to the lines alone: the notables still
  // count the empty, null, missing and NaN values of the columns that aren't described.
  const auto report = dp::columns_report({numeric, mixed, many, blank, odd}, 2);
  EXPECT_EQ(report.notables,
            (std::vector<std::string>{"3 empty fields in 1 columns", "1,200 null values", "1 missing keys",
                                      "1 NaN values", "column \"m\" mixes 50 numbers with 50 other values"}));
  ASSERT_EQ(report.lines.size(), 3u);
  EXPECT_EQ(report.lines[0], "Column " + numeric.describe());
  EXPECT_EQ(report.lines[2], "(3 more columns: 1 numeric)");
}

TEST(DataProfileMatrix, RowsColumnsAndHead) {
  // Two equal rows, an all-zero row, a NaN row and an infinite row.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The numbers are stored row by row, two to a row. Ten of the twelve are finite and sum to 30,
  // hence the mean of 3. Row norms leave out the all-zero row and those with NaN or infinity, so
  // only 5, 5 and 10 remain, with mean 6.667. Columns drop single values instead: column 0 uses 3,
  // 3, 0 and 6. Row numbers start at 0, so the duplicate is row 1.
  const std::vector<double> numbers = {3, 4, 3, 4, 0, 0, nan, 1, inf, 1, 6, 8};
  const auto found = dp::matrix(numbers, 6, 2, 2, 8);
  EXPECT_EQ(profile_test_joined(found.lines),
            "Values: 12 (6 rows × 2 columns); NaN 1; infinite 1; min 0, max 8, mean 3, standard deviation 2.49\n"
            "Rows: 1 all zero (rows 2); 1 with NaN; 1 with an infinite value; 1 duplicate an earlier row (rows 1)\n"
            "Row L2 norms: min 5, median 5, mean 6.667, max 10\n"
            "Columns: means from 3 to 3; standard deviations from 2.121 to 2.708; 0 constant\n"
            "Column 0: min 0, max 6, mean 3, standard deviation 2.121\n"
            "Column 1: min 0, max 8, mean 3, standard deviation 2.708\n"
            "Head (first 2 rows):\n  [3, 4]\n  [3, 4]\n");
  EXPECT_EQ(found.notables, (std::vector<std::string>{"1 NaN values", "1 infinite values", "1 all-zero rows (rows 2)",
                                                      "1 duplicate rows"}));
}

TEST(DataProfileMatrix, EdgeShapes) {
  // One column: zeros counted, duplicates not looked for.
  auto single = dp::matrix({0, 1, 1, 0}, 4, 1, 0, 8);
  EXPECT_EQ(profile_test_joined(single.lines),
            "Values: 4 (4 rows × 1 columns); NaN 0; infinite 0; min 0, max 1, mean 0.5, standard deviation 0.5\n"
            "Zeros: 2\n");
  EXPECT_TRUE(single.notables.empty());
  // No rows, or no columns: the Values line alone.
  EXPECT_EQ(profile_test_joined(dp::matrix({}, 0, 5, 3, 8).lines),
            "Values: 0 (0 rows × 5 columns); NaN 0; infinite 0; no finite value\n");
  EXPECT_EQ(dp::matrix({}, 5, 0, 3, 8).lines.size(), 1u);
  // An even number of norms takes the upper middle one.
  auto even = dp::matrix({1, 0, 2, 0, 3, 0, 4, 0}, 4, 2, 0, 8);
  EXPECT_EQ(even.lines.at(2), "Row L2 norms: min 1, median 3, mean 2.5, max 4");
  // The second column is zero in all four rows, which makes it constant. No row is all zero,
  // because the first number of each is not.
  EXPECT_EQ(even.notables, (std::vector<std::string>{"1 constant columns"}));
  // Constant columns need more than one row to be notable, and two finite numbers.
  auto constant = dp::matrix({5, 1, 5, 2}, 2, 2, 0, 8);
  EXPECT_EQ(constant.notables, (std::vector<std::string>{"1 constant columns"}));
  // 20 columns: 8 described, the head cut at 8 values; names label the columns.
  std::vector<double> wide(40);
  // Column k holds k and k + 20, so its mean is k + 10 and its deviation is 10. Over the 20
  // columns the means therefore run from 10 to 29.
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<double>(i);
  // The names are used as labels only, so twenty equal ones are no problem here.
  std::vector<std::string> names(20, "c");
  auto found = dp::matrix(wide, 2, 20, 1, 8, &names);
  EXPECT_EQ(found.lines.at(3), "Columns: means from 10 to 29; standard deviations from 10 to 10; 0 constant");
  EXPECT_EQ(found.lines.at(4), "Column \"c\": min 0, max 20, mean 10, standard deviation 10");
  // Four lines of totals come first, then the eight described columns at positions 4 to 11, so the
  // count of the other 12 stands at position 12.
  EXPECT_EQ(found.lines.at(12), "(12 more columns, summarized above)");
  EXPECT_EQ(found.lines.at(13), "Head (first 1 rows, first 8 of 20 values):\n  [0, 1, 2, 3, 4, 5, 6, 7, …]");
  // Zero and negative zero differ bit for bit: no duplicate row, but equal values.
  EXPECT_EQ(dp::matrix({0, 1, -0.0, 1}, 2, 2, 0, 8).notables, (std::vector<std::string>{"2 constant columns"}));
}

// ---- tables ----

TEST(DataProfileTable, AWholeProfile) {
  // The row count leaves the header out, while the head shows it as the first of its three lines.
  // The missing score in row 2 is an empty field, but the NaN in row 3 is a number that isn't
  // finite, so 0.5 alone gives the minimum, maximum and mean.
  const auto out = dp::profile_table("id,name,score\n1,alpha,0.5\n2,beta,\n3,alpha,NaN\n", ',', 3, 8);
  EXPECT_EQ(out.summary, "3 rows × 3 columns, with a header row");
  EXPECT_EQ(profile_test_joined(out.lines),
            "Column \"id\": numeric, min 1, max 3, mean 2, standard deviation 0.8165\n"
            "Column \"name\": text, 2 distinct (most common \"alpha\" ×2, \"beta\" ×1)\n"
            "Column \"score\": numeric, min 0.5, max 0.5, mean 0.5, standard deviation 0; NaN 1; infinite 0 (1 empty)\n"
            "Head:\n  id,name,score\n  1,alpha,0.5\n  2,beta,\n");
  EXPECT_EQ(out.notables, (std::vector<std::string>{"1 empty fields in 1 columns", "1 NaN values"}));
}

TEST(DataProfileTable, HeaderRule) {
  struct Case {
    std::string_view text;
    std::string_view summary;
    std::string_view first_column;
  };
  // The first row is a header only if another row follows and its fields, once trimmed, are
  // non-empty, all different and not numbers. The rows below it don't have to be numeric: "x,y"
  // over "a,b" is a header, while "year,2024" is not. Without a header the row counts as data and
  // the columns are named by position, starting from 1.
  const Case cases[] = {
      {"a,b,c\n", "1 rows × 3 columns, no header row", "Column \"column 1\""},
      {"id,name\n1,x\n2,y\n", "2 rows × 2 columns, with a header row", "Column \"id\""},
      {"x,y\na,b\nc,d\n", "2 rows × 2 columns, with a header row", "Column \"x\""},
      {"x,x\na,b\n", "2 rows × 2 columns, no header row", "Column \"column 1\""},
      {"x,\n1,2\n", "2 rows × 2 columns, no header row", "Column \"column 1\""},
      {"year,2024\n1,2\n", "2 rows × 2 columns, no header row", "Column \"column 1\""},
      {" x , y \n1,b\n", "1 rows × 2 columns, with a header row", "Column \"x\""},
      {"\n \n\n", "empty", ""},
      {"", "empty", ""},
  };
  for (const Case& c : cases) {
    const auto out = dp::profile_table(c.text, ',', 3, 8);
    EXPECT_EQ(out.summary, c.summary) << c.text;
    if (!c.first_column.empty()) {
      ASSERT_FALSE(out.lines.empty());
      EXPECT_TRUE(out.lines[0].starts_with(c.first_column)) << out.lines[0];
    } else {
      EXPECT_TRUE(out.lines.empty() && out.notables.empty());
    }
  }
}

TEST(DataProfileTable, WidthsDuplicatesBlanksAndTheMatrixBranch) {
  // The short row "4,5" leaves column c missing once, and the extra 9 in the long row has no
  // column to go to. Column c thus holds 3, 8, 3 and 3, with mean 4.25. Only the second "1,2,3" is
  // a duplicate, as " 2" differs from "2" in text although both are the same number. The carriage
  // return doesn't keep the last 3 from being a number.
  const auto ragged = dp::profile_table("a,b,c\n1,2,3\n4,5\n\n6,7,8,9\n1,2,3\n1, 2,3\r\n", ',', 1, 8);
  EXPECT_EQ(ragged.summary, "5 rows × 3 columns, with a header row");
  EXPECT_EQ(ragged.notables, (std::vector<std::string>{"2 rows with a field count other than 3 (lines 3, 4)",
                                                       "1 duplicate rows", "1 missing keys"}));
  EXPECT_EQ(ragged.lines.front(), "Blank lines: 1");
  EXPECT_EQ(ragged.lines.back(), "Head:\n  a,b,c");
  EXPECT_EQ(ragged.lines.at(3),
            "Column \"c\": numeric, min 3, max 8, mean 4.25, standard deviation 2.165 (missing in 1)");

  // Wholly numeric: the matrix's row findings join the table's.
  const auto numeric = dp::profile_table("x\ty\n0\t0\n1\t2\n1\t2\nNaN\t5\n", '\t', 0, 8);
  EXPECT_EQ(numeric.lines.at(0),
            "Rows: 1 all zero (rows 0); 1 with NaN; 0 with an infinite value; 1 duplicate an earlier row (rows 2)");
  EXPECT_EQ(numeric.lines.at(1), "Row L2 norms: min 2.236, median 2.236, mean 2.236, max 2.236");
  // Both the table and the matrix look for duplicates and NaN, but each finding is listed once.
  EXPECT_EQ(numeric.notables,
            (std::vector<std::string>{"1 duplicate rows", "1 NaN values", "1 all-zero rows (rows 0)"}));

  // A short row turns the matrix branch off; so does a single column.
  EXPECT_FALSE(dp::profile_table("x,y\n1,2\n3\n", ',', 0, 8).lines.at(0).starts_with("Rows:"));
  EXPECT_FALSE(dp::profile_table("x\n1\n1\n", ',', 0, 8).lines.at(0).starts_with("Rows:"));
  // White space inside a field makes a different row.
  EXPECT_TRUE(dp::profile_table("k,v\na,b\na ,b\n", ',', 0, 8).notables.empty());
}

TEST(DataProfileTable, TheRowBound) {
  // There are 200,005 data rows under a header. The bound counts data rows only, so the summary
  // says 200,000 although the header was read too, and a line of its own tells the reader that the
  // table goes on.
  std::string text = "n\n";
  for (int i = 0; i < 200'005; ++i) text += "1\n";
  const auto out = dp::profile_table(text, ',', 0, 8);
  EXPECT_EQ(out.summary, "200,000 rows × 1 columns, with a header row");
  EXPECT_EQ(out.lines.at(0), "Read the first 200,000 rows (the row bound).");
}

// ---- JSON ----

TEST(DataProfileJson, Documents) {
  struct Case {
    std::string_view text;
    std::string_view summary;
    std::string lines;
    std::vector<std::string> notables;
  };
  // An array of numbers is treated as a matrix with one column, which is why two heads appear, the
  // matrix rows and the raw items. In an object with several arrays, the records in "cols" are
  // profiled although "rows" comes first and is just as long, and their findings carry the key so
  // they aren't read as totals for the document. Item types are listed by name. A text that fails
  // to parse still gives a profile, with the error as its finding.
  const Case cases[] = {
      {"[1, 2, 3]",
       "an array of 3 items",
       "Values: 3 (3 rows × 1 columns); NaN 0; infinite 0; min 1, max 3, mean 2, standard deviation 0.8165\n"
       "Head (first 3 rows):\n  [1]\n  [2]\n  [3]\nHead:\n  1\n  2\n  3\n",
       {}},
      {R"({"a": null})", "an object with 1 keys", "Top-level keys: a (null)\n", {"1 null values"}},
      {R"("hi")", "a single string", "", {}},
      {"[]", "an array of 0 items", "Items by type: \n", {}},
      {R"({"rows": [1,2,3,4,5], "cols": [{"k":""},{"k":"x"},{"k":null},{"k":"x"},{"k":[1]}], "meta": {"a": 1}, "s": ""})",
       "an object with 4 keys",
       "Top-level keys: rows (array of 5), cols (array of 5), meta (object of 1 keys), s (string)\n"
       "Under \"cols\" (5 items):\nKeys: 1\n"
       "Column \"k\": text, 2 distinct (most common \"x\" ×2, \"[1]\" ×1) (1 null, 1 empty)\n",
       {
           "1 empty fields in 1 columns under \"cols\"",
           "1 null values under \"cols\"",
           "1 duplicate records under \"cols\"",
       }},
      {"[1, \"a\", null, [2]]",
       "an array of 4 items",
       "Items by type: array 1, null 1, number 1, string 1\nHead:\n  1\n  \"a\"\n  null\n",
       {"1 null values"}},
      {"{\"a\": 1,",
       "doesn't parse as JSON",
       "",
       {"invalid JSON: syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 9"}},
  };
  for (const Case& c : cases) {
    const auto out = dp::profile_json(c.text, 3, 8);
    EXPECT_EQ(out.summary, c.summary) << c.text;
    EXPECT_EQ(profile_test_joined(out.lines), c.lines) << c.text;
    EXPECT_EQ(out.notables, c.notables) << c.text;
  }
}

TEST(DataProfileJson, MoreThanTwentyKeysAndEmptyStrings) {
  // Each value is a single space, and all 23 are reported as empty strings, so white space alone
  // counts as empty. Twenty keys are listed, which leaves the 3 in the line after them.
  std::string text = "{";
  for (int i = 0; i < 23; ++i) text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\": \" \"";
  text += "}";
  const auto out = dp::profile_json(text, 3, 8);
  EXPECT_EQ(out.lines.at(1), "(3 more keys)");
  EXPECT_EQ(out.notables, (std::vector<std::string>{"23 empty strings"}));
}

TEST(DataProfileJson, DeepNestingDoesNotParse) {
  // Deeper than the reader's bound: no walk or writer ever sees it.
  const std::string deep(256u << 10, '[');
  const auto out = dp::profile_json(deep, 3, 8);
  EXPECT_EQ(out.summary, "doesn't parse as JSON");
  ASSERT_EQ(out.notables.size(), 1u);
  EXPECT_TRUE(out.notables[0].starts_with("invalid JSON: nesting deeper than 512 levels")) << out.notables[0];
  // The first 4096 brackets are already deeper than 512 levels, so the head can't be read as JSON.
  // What is left is the usual difference between the two extensions: .dat falls back to text and
  // .tbl gets no kind.
  EXPECT_EQ(dp::classify("x.tbl", deep.substr(0, 4096)), std::nullopt);
  EXPECT_EQ(dp::classify("x.dat", deep.substr(0, 4096)), dp::Kind::Text);
  // Within the bound a deep value is walked without recursion.
  const std::string within = std::string(500, '[') + "null" + std::string(500, ']');
  EXPECT_EQ(dp::profile_json(within, 3, 8).notables, (std::vector<std::string>{"1 null values"}));
}

TEST(DataProfileJson, Records) {
  // The columns are the union of the keys over all records. "b" is missing from one record and "c"
  // from two, which gives 3 missing keys. A key that is present with null counts as null and not
  // as missing.
  const std::vector<Json> records = {profile_test_json(R"({"a": 1, "b": "x"})"),
                                     profile_test_json(R"({"a": 2, "b": "y"})"),
                                     profile_test_json(R"({"a": 3, "c": null})")};
  const auto out = dp::profile_array(records, records.size(), 3, 8);
  EXPECT_EQ(profile_test_joined(out.lines),
            "Keys: 3\n"
            "Column \"a\": numeric, min 1, max 3, mean 2, standard deviation 0.8165\n"
            "Column \"b\": text, 2 distinct (most common \"x\" ×1, \"y\" ×1) (missing in 1)\n"
            "Column \"c\": text, 0 distinct (most common ) (missing in 2, 1 null)\n");
  EXPECT_EQ(out.notables, (std::vector<std::string>{"1 null values", "3 missing keys"}));

  // Records are compared with their keys in order, so only the third repeats the first; the
  // second, with its keys swapped, counts as different. Json is the ordered type here, which is
  // what keeps that order.
  const std::vector<Json> ordered = {profile_test_json(R"({"a": 1, "b": 2})"), profile_test_json(R"({"b": 2, "a": 1})"),
                                     profile_test_json(R"({"a": 1, "b": 2})")};
  EXPECT_EQ(dp::profile_records(ordered, 3, 8).notables, (std::vector<std::string>{"1 duplicate records"}));

  // The JSON type decides, so the string "42" stays text, unlike a table field with the same
  // characters, and true and false are counted as text too. A nested object is counted by its
  // compact text, clipped at 40 characters: 9 up to the opening quote of the value, 26 letters and
  // 5 digits.
  const std::vector<Json> texts = {
      profile_test_json(R"({"v": "42", "t": true})"), profile_test_json(R"({"v": "42", "t": false})"),
      profile_test_json(R"({"v": {"deep": "abcdefghijklmnopqrstuvwxyz0123456789"}, "t": true})")};
  const auto typed = dp::profile_records(texts, 3, 8);
  EXPECT_EQ(
      typed.lines.at(1),
      "Column \"v\": text, 2 distinct (most common \"42\" ×2, \"{\"deep\":\"abcdefghijklmnopqrstuvwxyz01234…\" ×1)");
  EXPECT_EQ(typed.lines.at(2), "Column \"t\": text, 2 distinct (most common \"true\" ×2, \"false\" ×1)");
}

TEST(DataProfileJson, ArraysByType) {
  auto items = [](std::string_view text) { return profile_test_json(text).get<std::vector<Json>>(); };
  // A single null among nine numbers is enough to keep the array from being read as a matrix, and
  // then only the types are counted. The next two cases do the same for empty inner arrays and for
  // inner arrays of unequal length.
  EXPECT_EQ(dp::profile_array(items("[1,2,3,4,5,6,7,8,9,null]"), 10, 3, 8).lines,
            (std::vector<std::string>{"Items by type: null 1, number 9"}));
  EXPECT_EQ(dp::profile_array(items("[[],[]]"), 2, 3, 8).lines, (std::vector<std::string>{"Items by type: array 2"}));
  EXPECT_EQ(dp::profile_array(items("[[1,2,3],[1,2]]"), 2, 3, 8).lines,
            (std::vector<std::string>{"Items by type: array 2"}));
  // The count passed is 2, so the third item, whose `true` is no number, has no part in the
  // result: two rows with mean (1 + 2 + 3 + 4) / 4 = 2.5.
  const auto rows = dp::profile_array(items("[[1,2],[3,4],[true,1]]"), 2, 1, 8);
  EXPECT_EQ(rows.lines.at(0),
            "Values: 4 (2 rows × 2 columns); NaN 0; infinite 0; min 1, max 4, mean 2.5, standard deviation 1.118");
  EXPECT_EQ(rows.lines.back(), "Head (first 1 rows):\n  [1, 2]");
}

TEST(DataProfileJson, JsonLines) {
  // Ten lines hold two that don't parse and one blank, which leaves seven records; their sum is
  // 23, so the mean is 3.286. The last line counts although no line break ends it. The head
  // repeats the raw lines, so it can show one that didn't parse.
  const auto out = dp::profile_json_lines(
      "nope\n{\"a\":1}\n{bad\n{\"a\":2}\n\n{\"a\":2}\n{\"a\":3}\n{\"a\":4}\n{\"a\":5}\n{\"a\":6}", 2, 8);
  EXPECT_EQ(out.summary, "7 records");
  EXPECT_EQ(out.notables,
            (std::vector<std::string>{"2 lines that don't parse as JSON (lines 1, 3)", "1 duplicate records"}));
  EXPECT_EQ(profile_test_joined(out.lines),
            "Keys: 1\nColumn \"a\": numeric, min 1, max 6, mean 3.286, standard deviation 1.666\n"
            "Blank lines: 1\nHead:\n  nope\n  {\"a\":1}\n");

  // The bound is on lines, blank ones included: of 300,000 lines, the first 199,990
  // blank, only ten records are examined.
  std::string many(199'990, '\n');
  for (int i = 0; i < 100'010; ++i) many += "1\n";
  const auto bounded = dp::profile_json_lines(many, 3, 8);
  EXPECT_EQ(bounded.summary, "10 records");
  // The head is the last element, so the blank line count is the one before it.
  EXPECT_EQ(bounded.lines.at(bounded.lines.size() - 2), "Blank lines: 199,990");
}

// ---- text ----

TEST(DataProfileText, LinesLevelsAndDates) {
  // The line of counts and the head are present even for no input, so the later tests may index
  // them without checking for an empty list.
  const auto empty = dp::profile_text("", 3);
  EXPECT_EQ(empty.summary, "0 lines");
  EXPECT_EQ(empty.lines,
            (std::vector<std::string>{"Empty lines: 0; duplicate lines: 0; longest line: 0 characters", "Head:\n"}));
  EXPECT_TRUE(empty.notables.empty());

  const auto log = dp::profile_text("2024-01-02 INFO start\n2024-01-02 INFO again\n2024-01-02 WARNING careful\n", 3);
  EXPECT_EQ(log.summary, "3 lines");
  EXPECT_EQ(profile_test_joined(log.lines),
            "Empty lines: 0; duplicate lines: 0; longest line: 26 characters\n"
            "Level words: INFO 2, WARNING 1\n"
            "Lines that start with a date: 3\n"
            "Head:\n  2024-01-02 INFO start\n  2024-01-02 INFO again\n  2024-01-02 WARNING careful\n");

  // The line break at the end doesn't open an eighth line. The tab alone counts as empty, and "x"
  // with a carriage return repeats the earlier "x", while " x" does not. Level words are matched
  // in capitals only, so "info" adds no line and the head moves up to position 1. The invalid byte
  // at the end doesn't stop the profile.
  const auto mixed = dp::profile_text("info lower\nx\n\n x\nx\r\n\t\nÉÉ\xff\n", 2);
  EXPECT_EQ(mixed.summary, "7 lines");
  EXPECT_EQ(mixed.lines.at(0), "Empty lines: 2; duplicate lines: 1; longest line: 10 characters");
  EXPECT_EQ(mixed.lines.at(1), "Head:\n  info lower\n  x");
}

TEST(DataProfileText, UnicodeWordBoundariesAndDigits) {
  struct Case {
    std::string_view line;
    std::string_view levels;  // the "Level words" line, or "" for none
    bool dated;
  };
  // A level word counts only if no word character touches it, and that is judged by Unicode: an
  // accented letter, a combining mark or an Arabic-Indic digit blocks it, a dash or bracket
  // doesn't. Each line counts once, for its first whole match, so "FATALERROR ERROR FATAL" adds to
  // ERROR alone. A date may follow white space and a bracket and use digits of any script, but
  // nothing else may precede it, and the month needs two digits.
  const Case cases[] = {
      {"INFO", "Level words: INFO 1", false},
      {"[ERROR] x", "Level words: ERROR 1", false},
      {"xINFO INFO", "Level words: INFO 1", false},
      {"INFO_x", "", false},
      {"éINFO", "", false},       // a letter before it
      {"INFO\u0301", "", false},  // a combining mark after it
      {"٣INFO", "", false},       // an Arabic-Indic digit is a word character
      {"—INFO—", "Level words: INFO 1", false},
      {"WARNINGS WARN", "Level words: WARN 1", false},
      {"FATALERROR ERROR FATAL", "Level words: ERROR 1", false},
      {"\u3000[2024-01-02 x", "", true},
      {"٢٠٢٤-٠١-٠٢ x", "", true},
      {"x 2024-01-02", "", false},
      {"2024-1-02", "", false},
  };
  for (const Case& c : cases) {
    const auto out = dp::profile_text(c.line, 0);
    // The size is checked before position 1 is read, and the prefix is needed because that
    // position holds the date line or the head when there are no level words.
    const bool has_levels = out.lines.size() > 1 && out.lines[1].starts_with("Level words:");
    EXPECT_EQ(has_levels ? out.lines[1] : std::string(), c.levels) << c.line;
    // The head is last even with zero rows, so the date line, if there is one, is next to last.
    // Otherwise that position holds the level words or the counts, and the comparison is false.
    EXPECT_EQ(out.lines.end()[-2] == "Lines that start with a date: 1", c.dated) << c.line;
  }
}

TEST(DataProfileBytes, DispatchByKind) {
  // Parquet is recognised but has no reader, so its bytes give a profile whose summary states the
  // reason instead of an error.
  EXPECT_EQ(dp::profile_bytes(dp::Kind::Parquet, "PAR1", 3, 8).summary, "not read: this build has no Parquet reader");
  EXPECT_EQ(dp::profile_bytes(dp::Kind::Tsv, "a\tb\n1\t2\n", 3, 8).summary, "1 rows × 2 columns, with a header row");
  // The invalid byte is replaced by U+FFFD, so the lines of the profile stay valid UTF-8.
  EXPECT_EQ(dp::profile_bytes(dp::Kind::Csv, "a,b\xff\n", 3, 8).lines.back(), "Head:\n  a,b\uFFFD");
  EXPECT_EQ(dp::profile_bytes(dp::Kind::Jsonl, "{\"a\":1}\n", 3, 8).summary, "1 records");
  // Bytes that don't fit the kind aren't a failure of the call either: the reader's message
  // follows "not read: " in the summary, and the same holds for the array format below.
  EXPECT_EQ(dp::profile_bytes(dp::Kind::Npz, "junk", 3, 8).summary,
            "not read: not a ZIP archive: no end of central directory");
  EXPECT_EQ(dp::profile_bytes(dp::Kind::Npy, "junk", 3, 8).summary,
            "not read: not an .npy file: no NumPy magic string");
}

}  // namespace
