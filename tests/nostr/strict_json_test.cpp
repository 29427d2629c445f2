/*
 * Tests the strict JSON reader through `parse_strict`, `parse_strict_bounded` and
 * `parse_strict_with`. Fixed tables pin the wording and code of refusals, and further tests pin
 * number kinds, unescaping, member order and the effect of the options. Three tests hold the
 * reader against the reference reader: two cut fixed documents at every byte, and one feeds both
 * readers random texts from `DocumentMaker`. Before reading an error or a value, most loops first
 * assert which of the two the result holds, as the other is not there to read.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nostr/contracts/error.h"
#include "nostr/contracts/json.h"
#include "strict_json_reference.h"

namespace {

using nostr::contracts::error::ContractError;
using nostr::contracts::error::RefusalCode;
using nostr::contracts::json::parse_strict;
using nostr::contracts::json::parse_strict_bounded;
using nostr::contracts::json::Value;

// `nested(3, '[', ']')` gives "[[[]]]".
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// An object's text up to its `n` members "k0" .. and the comma after them, not closed.
std::string open_object(int n) {
  std::string out = "{";
  // `open_object(2)` gives {"k0":0,"k1":1, with the last comma in place, so a caller can append
  // one more member, whole or faulty, and close the object or not.
  for (int i = 0; i < n; ++i) out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return out;
}

// One row of the table below. The code defaults to Malformed, so only rows about limits have to
// name theirs.
struct Refusal {
  std::string name;
  std::string input;
  std::string message;
  RefusalCode code = RefusalCode::Malformed;
};

// Many rows hold more than one fault and pin which is told. Inputs with a NUL are built with an
// explicit length, since a plain literal would end at it. The byte order mark is split from the
// digit after it because a hex escape in C++ would take that digit in as well.
TEST(StrictJson, RefusesWithTheFirstFaultInReadingOrder) {
  const std::vector<Refusal> cases = {
      {"empty", "", "empty body"},
      {"blanks", " \n\t\r ", "empty body"},
      {"bom",
       "\xEF\xBB\xBF"
       "1",
       "leading byte order mark"},
      {"short bom", "\xEF\xBB", "unexpected byte"},
      {"bom after blank",
       " \xEF\xBB\xBF"
       "1",
       "unexpected byte"},
      {"trailing value", "1 2", "trailing data"},
      {"trailing after object", "{}x", "trailing data"},
      {"leading zero", "01", "trailing data"},
      {"true then junk", "true x", "trailing data"},
      {"NUL after the value", std::string("{\"a\":1}\0junk", 12), "trailing data"},
      {"NUL after blanks", std::string("[] \0", 4), "trailing data"},
      {"65 arrays", nested(65, '[', ']'), "json nesting exceeds 64", RefusalCode::LimitExceeded},
      {"65 mixed",
       [] {
         std::string s;
         // Each round opens an object and an array, so 32 rounds give 64 levels and the last brace
         // is the 65th. Nothing is closed, as the refusal must come at that brace.
         for (int i = 0; i < 32; ++i) s += "{\"k\":[";
         return s + "{";
       }(),
       "json nesting exceeds 64", RefusalCode::LimitExceeded},
      {"minus alone", "-", "truncated json"},
      {"minus letter", "-a", "invalid number"},
      {"dot end", "1.", "invalid fraction"},
      {"dot letter", "1.e5", "invalid fraction"},
      {"e end", "1e", "invalid exponent"},
      {"e plus end", "1e+", "invalid exponent"},
      {"leading dot", ".5", "unexpected byte"},
      {"leading plus", "+1", "unexpected byte"},
      {"above safe", "9007199254740992", "integer outside the safe range"},
      {"above safe odd", "9007199254740993", "integer outside the safe range"},
      {"below safe", "-9007199254740992", "integer outside the safe range"},
      {"forty digits", "1234567890123456789012345678901234567890", "integer outside the safe range"},
      {"overflow", "1e400", "non-finite number"},
      {"negative overflow", "-1e999", "non-finite number"},
      {"trailing comma", "[1,]", "unexpected byte"},
      {"leading comma", "[,1]", "unexpected byte"},
      {"no comma", "[1 2]", "array element was not comma-separated"},
      {"array cut after comma", "[1,", "truncated json"},
      {"array cut", "[1", "truncated json"},
      {"array open", "[", "truncated json"},
      // Text cut off where a key is due is told as truncated, as an array's is.
      {"object open", "{", "truncated json"},
      {"object cut after comma", "{\"a\":1,", "truncated json"},
      {"object cut after value", "{\"a\":1", "truncated json"},
      {"object trailing comma", "{\"a\":1,}", "object key is not a string"},
      {"object comma only", "{,}", "object key is not a string"},
      {"number key", "{1:2}", "object key is not a string"},
      {"missing colon", "{\"a\" 1}", "object entry is missing a colon"},
      {"key cut", "{\"a\"", "truncated json"},
      {"no member comma", "{\"a\":1 \"b\":2}", "object entry was not comma-separated"},
      {"duplicate", "{\"a\":1,\"a\":2}", "duplicate object key"},
      {"duplicate escaped", "{\"a\":1,\"\\u0061\":2}", "duplicate object key"},
      {"duplicate before colon", "{\"a\":1,\"a\" 2}", "duplicate object key"},
      {"duplicate nested", "[{\"x\":{\"k\":1,\"k\":1}}]", "duplicate object key"},
      // A repeat among the keys of a large object comes before any later fault.
      {"duplicate among many", open_object(40) + "\"k39\":1}", "duplicate object key"},
      {"duplicate among many, then cut", open_object(40) + "\"k3\":1", "duplicate object key"},
      {"duplicate among many, then no colon", open_object(40) + "\"k3\" 1}", "duplicate object key"},
      {"duplicate among many, then too deep", open_object(20) + "\"k3\":" + nested(65, '[', ']') + "}",
       "duplicate object key"},
      {"duplicate among many outside, fault inside", "[" + open_object(30) + "\"k29\":{\"a\":tru}}]",
       "duplicate object key"},
      {"fault inside before a repeat", open_object(30) + "\"x\":{\"a\":tru},\"k2\":1}", "invalid literal"},
      {"lone low surrogate", "\"\\ude00\"", "unpaired surrogate"},
      {"high then blank", "\"\\ud83d \"", "unpaired surrogate"},
      {"high then other escape", "\"\\ud83d\\n\"", "unpaired surrogate"},
      {"high then high", "\"\\ud83d\\ud83d\"", "unpaired surrogate"},
      {"high at end", "\"\\ud83d", "truncated json"},
      {"high then backslash at end", "\"\\ud83d\\", "truncated json"},
      {"bad hex", "\"\\u12G4\"", "invalid unicode escape"},
      {"hex cut", "\"\\u12", "truncated json"},
      {"bad escape", "\"\\x\"", "invalid string escape"},
      {"escape at end", "\"\\", "truncated json"},
      {"raw tab", "\"a\tb\"", "raw control character in string"},
      {"raw nul", std::string("\"a\0b\"", 5), "raw control character in string"},
      {"overlong", "\"\xC0\x80\"", "invalid utf-8"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid utf-8"},
      {"above max", "\"\xF4\x90\x80\x80\"", "invalid utf-8"},
      {"lone continuation", "\"\x80\"", "invalid utf-8"},
      {"bad lead", "\"\xF8\x80\x80\x80\x80\"", "invalid utf-8"},
      {"bad continuation", "\"\xC3\x28\"", "invalid utf-8"},
      {"cut sequence", "\"\xE2\x82", "truncated json"},
      {"string cut", "\"abc", "truncated json"},
      {"tru", "tru", "truncated json"},
      {"trUe", "trUe", "invalid literal"},
      {"nul", "nul", "truncated json"},
      {"fals", "fals", "truncated json"},
      {"nulL", "nulL", "invalid literal"},
      {"close bracket", "]", "unexpected byte"},
      {"high byte", "\xC3\xA9", "unexpected byte"},
  };
  // A row that is wrongly accepted stops the test, because it has no error to look at; a wrong
  // message or code is noted and the remaining rows still run.
  for (const auto& c : cases) {
    auto r = parse_strict(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
  }
}

// Strings of every length with a quote, a backslash escape, a control character or
// a multi-byte character at every place (the wide scans meet each at every offset
// of their blocks), and readings that fail half-way before a good one on the same
// thread: each value is nlohmann's, each refusal the table's.
TEST(StrictJson, StringsReadAlikeAtEveryOffsetAndReadingsShareNothing) {
  // Each entry is valid inside a string: four escapes, two raw multi-byte characters and the byte
  // 0x7F, which is not among the control characters JSON forbids.
  const std::vector<std::string> specials = {"\\\"", "\\\\", "\\n", "\\u00e9", "\xC3\xA9", "\xF0\x9F\x98\x80", "\x7F"};
  for (std::size_t length = 0; length < 40; ++length) {
    // `at` runs up to `length` itself, so the special text also comes last, right before the
    // closing quote. Over all lengths this makes 820 places for each of the seven entries.
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& special : specials) {
        // With length 3, place 1 and the escape \n the text is ["a\nbb",1]. The element after the
        // string shows that reading goes on at the right byte.
        const std::string text = "[\"" + std::string(at, 'a') + special + std::string(length - at, 'b') + "\",1]";
        auto v = parse_strict(text);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_EQ(*v, Value::parse(text)) << text;
        // Cutting four bytes takes off the closing quote, the comma, the 1 and the bracket. A raw
        // tab then follows the string's last byte, so it too is met at every offset.
        auto raw = parse_strict(text.substr(0, text.size() - 4) + "\t\"]");
        ASSERT_FALSE(raw.has_value());
        EXPECT_EQ(raw.error().message, "raw control character in string");
      }
    }
  }
  // The first key is written with an escaped e and reads as "key".
  const std::string good = R"({"k\u0065y":["a",{"b":[1,2,{"c":"d\n"}]}],"z":-3})";
  // The three bad texts stop the reader in different states: with many arrays open, inside a
  // nested object that has already taken keys, and in the middle of a string. Anything left over
  // from them would show in the good reading that follows each.
  for (const std::string& bad :
       {std::string(100, '['), std::string(R"({"a":[1,2,{"b":"x","b":"y"}]})"), std::string(R"(["\ud800"])")}) {
    EXPECT_FALSE(parse_strict(bad).has_value());
    auto v = parse_strict(good);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, Value::parse(good));
  }
}

// Every prefix of a document, each in a block of exactly its size, so that the
// sanitizer sees a read past the end of the text (a std::string keeps its
// terminator and spare room there): the wide scans of strings, digits and literals
// stop at the end, and each cut is refused as the reference reader refuses it.
TEST(StrictJson, ReadsNoByteBeyondTheTextWhereverItIsCut) {
  // The runs of 40, 33 and 17 letters put long plain stretches next to escapes, multi-byte
  // characters and closing quotes. The last number has too many digits for the integer range but
  // is accepted, because its fraction makes it a float.
  const std::string document = "{\"plain\":\"" + std::string(40, 'p') + "\",\"escaped\":\"\\n" + std::string(33, 'e') +
                               "\\u00e9\\ud83d\\ude00\",\"utf8\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" +
                               std::string(17, 'u') +
                               "\",\"numbers\":[0,-0,12345678,1234567890123,1.5,-2.25e-3,12345678901234567890.5],"
                               "\"literals\":[true,false,null]}";
  // Both ends are included: the empty text and the whole document.
  for (std::size_t size = 0; size <= document.size(); ++size) {
    // With size 0 this is still a valid block of no bytes, so the empty cut needs no special case.
    const auto block = std::make_unique<char[]>(size);
    std::memcpy(block.get(), document.data(), size);
    const std::string_view text(block.get(), size);
    const auto got = parse_strict(text);
    const auto expected = strict_json_reference::read(text, {});
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (got) {
      EXPECT_TRUE(strict_json_reference::equal_exactly(*got, *expected)) << text;
    } else {
      EXPECT_EQ(got.error(), expected.error()) << text;
    }
  }
  // Without this the loop could pass with both readers refusing the whole document, and the cuts
  // would prove little.
  EXPECT_TRUE(parse_strict(document).has_value());
}

// Small documents of the kinds the reader meets most (records, chat-like events of
// many small objects, arrays of numbers, long strings with escapes and non-ASCII
// text, and objects of dozens of keys of every length, escaped ones among
// them, once with a repeat far down), each cut at every byte in a block of
// exactly its size: each cut reads as the reference reads it, value or refusal,
// also when repeats are kept.
TEST(StrictJson, DocumentKindsReadAsTheReferenceDoesWhereverTheyAreCut) {
  std::string record;
  for (int i = 0; i < 3; ++i) {
    record += std::string(i == 0 ? "[" : ",") + R"({"schema":"velquarine.quorb.task-file.v1","id":"task-)" +
              std::to_string(i) + R"(","attempt":)" + std::to_string(i * 7) +
              R"(,"score":12.5e-1,"labels":["alpha","beta"],"owner":{"pid":)" + std::to_string(4000 + i) +
              R"(,"host":"builder.local"},"note":"line one\nline two \"quoted\" caf\u00e9","done":true,"parent":null})";
  }
  record += "]";
  std::string events;
  // Three records in one array, each with arrays and objects nested inside it, so cuts fall at
  // many depths and between many short members.
  for (int i = 0; i < 3; ++i) {
    events += std::string(i == 0 ? "[" : ",") + R"({"type":"message","seq":)" + std::to_string(i) +
              R"(,"role":"assistant","content":[{"type":"text","text":"read the file caf\u00e9 then run tests"},)"
              R"({"type":"tool_use","id":"call_)" +
              std::to_string(i * 31) +
              R"(","input":{"command":"ls -la","timeout":30}}],)"
              R"("usage":{"input_tokens":120,"output_tokens":)" +
              std::to_string(i * 13) + R"(,"cached":false},"stop":null})";
  }
  events += "]";
  std::string numbers = "[";
  for (int i = 0; i < 36; ++i) {
    // Twelve spellings, each used three times in 36 elements: both zeros, the two ends of the
    // accepted integer range, and floats with a fraction, an exponent or both. The 24-digit one is
    // accepted only because of its ".5".
    static const char* shapes[] = {"0",
                                   "-0",
                                   "7",
                                   "-12",
                                   "9007199254740991",
                                   "-9007199254740991",
                                   "1.5",
                                   "-0.000125",
                                   "6.02214076e23",
                                   "1E-7",
                                   "123456789012345678901234.5",
                                   "2e+2"};
    numbers += (i > 0 ? "," : "") + std::string(shapes[i % 12]);
  }
  numbers += "]";
  std::string text = "[\"";
  for (int line = 0; line < 12; ++line) {
    // The doubled backslashes are JSON escapes, while the \x bytes are raw UTF-8 in the text, so
    // each line mixes both forms.
    text += "return value; // caf\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5 \xF0\x9F\x98\x80 \\\"quoted\\\" path\\\\to\\t";
    // The run of x grows from 0 to 11, which shifts the escapes after it to a new offset on every
    // line.
    text += std::string(static_cast<std::size_t>(line), 'x') + "na\\u00efve \\ud83d\\ude00\\n";
  }
  text += "\"]";
  std::string keys = "{";
  for (int i = 0; i < 70; ++i) {  // past the linear range, keys of 2 to 31 bytes
    std::string key = "k" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 29), 'x');
    // Every eleventh key, from the first on, spells its k as an escape: the text differs but the
    // key read is the same as without it.
    if (i % 11 == 0) key = "\\u006b" + key.substr(1);  // \u006b is k
    keys += (i > 0 ? ",\"" : "\"") + key + "\":" + std::to_string(i);
  }
  // Repeats key 40, which has 40 % 29 = 11 letters x after its number, with a new value. This must
  // be built before the closing brace is added to `keys` below.
  const std::string repeated = keys + R"(,"k40)" + std::string(40 % 29, 'x') + "\":1}";
  keys += "}";

  using nostr::contracts::json::StrictOptions;
  // Repeats are kept in this mode, without which the `repeated` document could not be read whole.
  StrictOptions keep;
  keep.keep_duplicates = true;
  for (const std::string& document : {record, events, numbers, text, keys, repeated}) {
    // Makes sure that each document is valid under the laxer mode, so that its last cut compares
    // two values and not two refusals.
    ASSERT_TRUE(strict_json_reference::read(document, keep).has_value()) << document;
    for (std::size_t size = 0; size <= document.size(); ++size) {
      const auto block = std::make_unique<char[]>(size);
      std::memcpy(block.get(), document.data(), size);
      const std::string_view cut(block.get(), size);
      // The same cut is read under the default rules and with repeats kept. For `repeated` the two
      // part ways once the second key 40 is complete: the first refuses it, the second reads on.
      for (const StrictOptions& mode : {StrictOptions{}, keep}) {
        bool duplicates = false;
        bool reference_duplicates = false;
        const auto got = nostr::contracts::json::parse_strict_with(cut, mode, &duplicates);
        const auto expected = strict_json_reference::read(cut, mode, &reference_duplicates);
        ASSERT_EQ(got.has_value(), expected.has_value()) << cut;
        if (got) {
          ASSERT_TRUE(strict_json_reference::equal_exactly(*got, *expected)) << cut;
          // The flags are compared for accepted texts only; for a refused one the reference gives
          // false in any case.
          ASSERT_EQ(duplicates, reference_duplicates) << cut;
        } else {
          ASSERT_EQ(got.error(), expected.error()) << cut;
        }
      }
    }
  }
  // Both readers could agree on a wrong answer, so the expected refusal is also stated outright.
  const auto refused = parse_strict(repeated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "duplicate object key");
}

TEST(StrictJson, CeilingIsCheckedBeforeAnythingElse) {
  const std::string body = "[1,2,3]";
  // The ceiling is inclusive: seven bytes pass under a ceiling of 7 and are refused under 6.
  EXPECT_TRUE(parse_strict_bounded(body, body.size()).has_value());
  auto over = parse_strict_bounded(body, body.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "limit_exceeded: body exceeds the configured byte ceiling");
  // Even a byte-order mark is not looked at once the body is too long.
  auto bom = parse_strict_bounded("\xEF\xBB\xBF"
                                  "1",
                                  3);
  // The text has four bytes under a ceiling of 3, so the size must be told before the mark is.
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().code, RefusalCode::LimitExceeded);

  // A zero followed by blanks is a valid document of whatever size is wanted, here exactly the
  // default ceiling. One more blank changes nothing in the value but is refused for size.
  std::string mib(nostr::contracts::json::default_ceiling, ' ');
  mib[0] = '0';
  EXPECT_TRUE(parse_strict(mib).has_value());
  mib.push_back(' ');
  EXPECT_EQ(parse_strict(mib).error().code, RefusalCode::LimitExceeded);
}

TEST(StrictJson, SixtyFourLevelsPass) {
  EXPECT_TRUE(parse_strict(nested(64, '[', ']')).has_value());
  std::string mixed;
  // 32 rounds of an object and an array make exactly 64 levels, with a number at the bottom that
  // adds none.
  for (int i = 0; i < 32; ++i) mixed += "{\"k\":[";
  mixed += "1";
  for (int i = 0; i < 32; ++i) mixed += "]}";
  EXPECT_TRUE(parse_strict(mixed).has_value());
  // A deep body far beyond the limit is refused without exhausting the stack.
  EXPECT_EQ(parse_strict(std::string(100000, '[')).error().message, "json nesting exceeds 64");
}

TEST(StrictJson, NumbersKeepTheirKinds) {
  auto zero = parse_strict("-0");
  ASSERT_TRUE(zero);
  // An integer zero has no sign to keep, so "-0" counts as unsigned.
  EXPECT_TRUE(zero->is_number_unsigned());
  EXPECT_EQ(zero->get<std::uint64_t>(), 0u);

  auto neg_zero = parse_strict("-0.0");
  ASSERT_TRUE(neg_zero);
  ASSERT_TRUE(neg_zero->is_number_float());
  // A sign test is needed because -0.0 == 0.0 holds and would hide a lost sign.
  EXPECT_TRUE(std::signbit(neg_zero->get<double>()));

  // A fraction or an exponent makes a float even where the value is whole, as in 1.0 and 1e2.
  for (const char* text : {"1.0", "1e2", "1E+2", "0.5e-1"}) {
    auto v = parse_strict(text);
    ASSERT_TRUE(v) << text;
    EXPECT_TRUE(v->is_number_float()) << text;
  }
  EXPECT_DOUBLE_EQ(parse_strict("1e2")->get<double>(), 100.0);

  // This is 2^53 - 1, the largest integer accepted under the default rules; its negative is the
  // smallest.
  auto max = parse_strict("9007199254740991");
  ASSERT_TRUE(max);
  EXPECT_TRUE(max->is_number_unsigned());
  EXPECT_EQ(max->get<std::uint64_t>(), 9007199254740991ULL);

  auto min = parse_strict("-9007199254740991");
  ASSERT_TRUE(min);
  EXPECT_TRUE(min->is_number_integer());
  // `is_number_integer` is true for both integer kinds in nlohmann, so this second test is what
  // shows that the number is held as signed.
  EXPECT_FALSE(min->is_number_unsigned());
  EXPECT_EQ(min->get<std::int64_t>(), -9007199254740991LL);

  // Underflow is not a refusal, unlike overflow: the value becomes zero, and a minus sign is kept.
  auto tiny = parse_strict("1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->get<double>(), 0.0);
  auto neg_tiny = parse_strict("-1e-400");
  ASSERT_TRUE(neg_tiny);
  EXPECT_TRUE(std::signbit(neg_tiny->get<double>()));

  // Nearest float, ties to even.
  EXPECT_EQ(parse_strict("0.1")->get<double>(), 0.1);
  // The text is 2^53 + 1, halfway between two doubles, and the tie goes to the even one, 2^53. Its
  // ".0" is what keeps it from being refused as an integer outside the range.
  EXPECT_EQ(parse_strict("9007199254740993.0")->get<double>(), 9007199254740992.0);
  // Lies just below the smallest normal double, where careless rounding easily goes wrong. The
  // compiler's own reading of the same digits is the measure.
  EXPECT_EQ(parse_strict("2.2250738585072011e-308")->get<double>(), 2.2250738585072011e-308);
}

TEST(StrictJson, StringsAreUnescapedToUtf8) {
  // A surrogate pair must come out as a single four-byte character, not as two three-byte ones.
  auto emoji = parse_strict("\"\\ud83d\\ude00\"");
  ASSERT_TRUE(emoji);
  EXPECT_EQ(emoji->get<std::string>(), "\xF0\x9F\x98\x80");

  auto escapes = parse_strict(R"("\"\\\/\b\f\n\r\t\u00e9\u0000x")");
  ASSERT_TRUE(escapes);
  EXPECT_EQ(escapes->get<std::string>(), std::string("\"\\/\b\f\n\r\t\xC3\xA9\0x", 12));

  // 0x7F is allowed raw, as only bytes below 0x20 are refused in a string.
  auto del = parse_strict("\"a\x7F\"");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->get<std::string>(), "a\x7F");

  auto raw = parse_strict("\"\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9 long enough to take the fast path\"");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->get<std::string>(), "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9 long enough to take the fast path");
}

TEST(StrictJson, ObjectsKeepDocumentOrder) {
  auto v = parse_strict(R"({"b":1,"a":{"z":[],"y":{}},"c":[true,false,null]})");
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  // The order is read by walking the members; looking each key up would succeed in any order.
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  // Nested objects keep their order too: "z" stays ahead of "y".
  EXPECT_EQ((*v)["a"].begin().key(), "z");
  // Equal keys in different objects are fine.
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2},{"a":{"a":3}}])").has_value());
  EXPECT_TRUE(parse_strict("[ ]")->is_array());
  EXPECT_TRUE(parse_strict(" { } ")->is_object());
}

TEST(StrictJson, ManyKeysStayLinearAndFindLateDuplicates) {
  // Left without its closing brace, so the same text serves for the good object and for each
  // repeat appended further down.
  std::string body = "{";
  for (int i = 0; i < 50000; ++i) {
    if (i > 0) body += ",";
    body += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  std::string good = body + "}";
  auto v = parse_strict(good);
  ASSERT_TRUE(v);
  // The size, the first key and the last value together show that no member was lost or moved.
  EXPECT_EQ(v->size(), 50000u);
  EXPECT_EQ(v->begin().key(), "key0");
  EXPECT_EQ((*v)["key49999"].get<int>(), 49999);

  // A duplicate far down the object, of a key from the start and of one in the
  // middle, is found in the hashed range as well as the linear one.
  for (const char* dup : {"key0", "key15", "key16", "key31000"}) {
    // The repeat becomes member 50001, so every key of the object must still be known at its end.
    // No time is measured here; a slow search would only show as a slow test.
    auto r = parse_strict(body + ",\"" + dup + "\":1}");
    ASSERT_FALSE(r) << dup;
    EXPECT_EQ(r.error().message, "duplicate object key") << dup;
  }
}

TEST(StrictJson, WideIntegersKeepTheSixtyFourBitRanges) {
  // Only the integer ranges change in this mode; depth, ceiling and repeats keep their defaults.
  nostr::contracts::json::StrictOptions wide;
  wide.wide_integers = true;
  auto read = [&](const char* text) { return nostr::contracts::json::parse_strict_with(text, wide); };

  // This is 2^64 - 1, the top of the unsigned range. The next call reads -2^63, the bottom of the
  // signed one.
  auto max = read("18446744073709551615");
  ASSERT_TRUE(max);
  ASSERT_TRUE(max->is_number_unsigned());
  EXPECT_EQ(max->get<std::uint64_t>(), 18446744073709551615ULL);
  auto min = read("-9223372036854775808");
  ASSERT_TRUE(min);
  ASSERT_TRUE(min->is_number_integer());
  EXPECT_EQ(min->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(read("-0")->is_number_unsigned());
  // Beyond both ranges the text is read as the nearest float.
  for (const char* text :
       {"18446744073709551616", "-9223372036854775809", "1234567890123456789012345678901234567890"}) {
    // The first two texts lie just one past an end of the ranges, and the third is longer than any
    // 64-bit integer.
    auto v = read(text);
    ASSERT_TRUE(v) << text;
    EXPECT_TRUE(v->is_number_float()) << text;
  }
  // 2^64 is a power of two, so a double holds it exactly and the comparison may be exact.
  EXPECT_EQ(read("18446744073709551616")->get<double>(), 18446744073709551616.0);
  // The other refusals stay.
  EXPECT_EQ(read("01").error().message, "trailing data");
  EXPECT_EQ(read("{\"a\":1,\"a\":2}").error().message, "duplicate object key");
}

TEST(StrictJson, KeptDuplicatesStayInDocumentOrder) {
  nostr::contracts::json::StrictOptions keep;
  keep.keep_duplicates = true;
  // Starts as true so that the first call has to clear it; starting from false, a reader that
  // never wrote the flag would pass.
  bool duplicates = true;
  auto plain = nostr::contracts::json::parse_strict_with(R"({"a":1,"b":[{"a":2}]})", keep, &duplicates);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(duplicates);

  std::string many = "{";
  // Leaves 40 members and a trailing comma, ready for the repeated "k3" appended in the loop
  // below.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (const std::string& text : {std::string(R"({"a":1,"b":2,"a":3})"), many + "\"k3\":99}"}) {
    auto v = nostr::contracts::json::parse_strict_with(text, keep, &duplicates);
    ASSERT_TRUE(v) << text;
    EXPECT_TRUE(duplicates);
    // Copies the members out by walking them, because a lookup by key would not show both members
    // of a repeated pair.
    std::vector<std::pair<std::string, Value>> members(v->get_ref<const Value::object_t&>().begin(),
                                                       v->get_ref<const Value::object_t&>().end());
    // The length tells the two texts apart: the first has 19 bytes and ends with the value 3, the
    // other is far longer and ends with 99.
    EXPECT_EQ(members.back().second, text.size() < 30 ? Value(3) : Value(99));
    // Both of the repeated members stay: three in the first text, and 40 + 1 = 41 in the second.
    EXPECT_EQ(members.size(), text.size() < 30 ? 3u : 41u);
  }
  // Keeping repeats does not lift the other limits: "[1,2]" has five bytes and is refused under a
  // ceiling of 4.
  keep.ceiling = 4;
  EXPECT_EQ(nostr::contracts::json::parse_strict_with("[1,2]", keep).error().code, RefusalCode::LimitExceeded);
}

// Each refusal also says its kind, which a caller that words a refusal its own way
// tests: the wording stays the reader's.
TEST(StrictJson, RefusalsSayTheirKind) {
  using nostr::contracts::json::Refusal;
  // The using declaration above hides this file's own `Refusal` struct, so within this test the
  // name means the reader's kind of refusal.
  nostr::contracts::json::StrictOptions bounded;
  bounded.ceiling = 32;
  bounded.max_depth = 3;
  struct Case {
    std::string text;
    Refusal refusal;
    const char* message;
  };
  // Some rows hold two faults to show which kind wins: 33 blanks are too long before they are
  // empty, and the nested repeat is told although its text is also cut off. With a depth limit
  // other than 64 the nesting message takes its general wording.
  const std::vector<Case> cases = {
      {std::string(33, ' '), Refusal::ceiling, "body exceeds the configured byte ceiling"},
      {"[[[[0]]]]", Refusal::nesting, "json nesting too deep"},
      {"[] []", Refusal::trailing_data, "trailing data"},
      {std::string("1\0", 2), Refusal::trailing_data, "trailing data"},
      {R"({"a":1,"a":2})", Refusal::duplicate_key, "duplicate object key"},
      {R"({"a":{"b":1,"b":2)", Refusal::duplicate_key, "duplicate object key"},
      {"", Refusal::syntax, "empty body"},
      {"\xEF\xBB\xBF"
       "1",
       Refusal::syntax, "leading byte order mark"},
      {"[1,]", Refusal::syntax, "unexpected byte"},
      {"9007199254740993", Refusal::syntax, "integer outside the safe range"},
  };
  for (const auto& c : cases) {
    auto refused = nostr::contracts::json::parse_strict_with(c.text, bounded);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().refusal, c.refusal) << c.text;
    EXPECT_EQ(refused.error().message, c.message) << c.text;
  }
}

TEST(StrictJson, ContainersBelowTheKeptDepthAreCheckedAndReadAsNull) {
  nostr::contracts::json::StrictOptions outer;
  // Only the outermost container is kept. Strings, numbers and literals directly inside it stay as
  // they are, while arrays and objects there become null.
  outer.keep_depth = 1;
  auto v = nostr::contracts::json::parse_strict_with(R"({"a":[1,{"b":2}],"c":"x","d":{"e":[]}})", outer);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"a":null,"c":"x","d":null})");
  // What is not kept is refused as strictly as what is.
  struct Case {
    // Null means that the row only asks for a refusal and leaves its wording open.
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"a":[{"k":1,"k":2}]})", "duplicate object key"},
      {R"({"a":[1 2]})", "array element was not comma-separated"},
      {R"({"a":{"k":9007199254740993}})", "integer outside the safe range"},
      {"{\"a\":[\"\xff\"]}", nullptr},
  };
  for (const auto& c : cases) {
    auto refused = nostr::contracts::json::parse_strict_with(c.text, outer);
    ASSERT_FALSE(refused) << c.text;
    if (c.message != nullptr) {
      EXPECT_EQ(refused.error().message, c.message) << c.text;
    }
  }
  // Depth is counted in the parts that are not kept as well: the object is level 1 and the three
  // arrays are levels 2 to 4, one more than allowed.
  outer.max_depth = 3;
  EXPECT_EQ(nostr::contracts::json::parse_strict_with(R"({"a":[[[0]]]})", outer).error().code,
            RefusalCode::LimitExceeded);
}

TEST(ContractError, DisplayAndNames) {
  EXPECT_EQ(ContractError(RefusalCode::Stale, "x").display(), "stale: x");
  EXPECT_EQ(nostr::contracts::json::malformed("duplicate object key").display(), "malformed: duplicate object key");
  // Row i must describe the code whose numeric value is i, so the rows follow the order of the
  // enumeration. Reordering its members, or adding one in the middle, means changing this table as
  // well.
  const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"malformed", "Malformed"},
      {"unsupported_version", "UnsupportedVersion"},
      {"unsupported_feature", "UnsupportedFeature"},
      {"not_admitted", "NotAdmitted"},
      {"unavailable", "Unavailable"},
      {"content_unavailable", "ContentUnavailable"},
      {"identity_mismatch", "IdentityMismatch"},
      {"incompatible", "Incompatible"},
      {"revoked", "Revoked"},
      {"stale", "Stale"},
      {"cannot_enforce", "CannotEnforce"},
      {"limit_exceeded", "LimitExceeded"},
      {"idempotency_conflict", "IdempotencyConflict"},
      {"conflict", "Conflict"},
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index is cast straight to a code, which is why the table needs no column for it.
    const auto code = static_cast<RefusalCode>(i);
    EXPECT_EQ(nostr::contracts::error::to_string(code), names[i].first);
    EXPECT_EQ(nostr::contracts::error::debug_text(code), names[i].second);
  }
}

// Random documents for holding the reader against the plain reference reader:
// numbers of every shape, strings with escapes, raw UTF-8 (some of it ill-formed)
// and runs long enough to cross the wide scans, keys that repeat (also through an
// escape), objects past the size where repeats are found by hashing, blanks.
class DocumentMaker {
 public:
  // The same seed gives the same run of documents with the same standard library; the
  // distributions are free to differ between libraries.
  explicit DocumentMaker(std::uint64_t seed) : random_(seed) {}

  std::string value(int depth = 0) {
    // Cases 0 to 3 are scalars, so past depth 5 no container is started and the recursion ends.
    // Containers can therefore be six levels deep, enough to break a depth limit of 4 but not the
    // default one.
    switch (pick(depth > 5 ? 4 : 7)) {
      case 0:
      case 1: return number();
      case 2: return string();
      case 3: return literals[pick(3)];
      case 4:
      case 5: {
        std::string out = "[" + blank();
        // Up to five elements, so empty arrays occur too.
        for (std::size_t i = 0, n = pick(6); i < n; ++i) {
          out += (i > 0 ? "," + blank() : "") + value(depth + 1) + blank();
        }
        return out + "]";
      }
      default: {
        std::string out = "{" + blank();
        // One object in eight gets 17 to 40 members, the others none to five.
        const std::size_t n = pick(8) == 0 ? 17 + pick(24) : pick(6);
        for (std::size_t i = 0; i < n; ++i) {
          out += (i > 0 ? "," + blank() : "") + key(n) + blank() + ":" + blank() + value(depth + 1) + blank();
        }
        return out + "}";
      }
    }
  }

  // `text` with a few bytes changed, added or taken away, or cut short.
  std::string mutate(std::string text) {
    // The length is given by hand and must match the literal, whose bytes are punctuation, digits,
    // letters of the literals, control characters and bytes from 0x80 up.
    static const std::string bytes("{}[],:\"\\ \t0123456789.eE+-tfnul\x01\x7F\x80\xBF\xC3\xE2\xED\xF0\xF4\xFF", 40);
    // Makes one to three changes, but stops once the text is empty, since `pick` needs at least
    // one choice.
    for (std::size_t i = 0, n = 1 + pick(3); i < n && !text.empty(); ++i) {
      const std::size_t at = pick(text.size());
      switch (pick(4)) {
        case 0: text[at] = bytes[pick(bytes.size())]; break;
        case 1: text.erase(at, 1 + pick(3)); break;
        case 2: text.insert(at, 1, bytes[pick(bytes.size())]); break;
        // Cuts the text at that place, which may leave nothing.
        default: text.resize(at); break;
      }
    }
    return text;
  }

 private:
  static constexpr const char* literals[] = {"true", "false", "null"};

  // Gives a number from 0 to n - 1, each equally likely. With n = 0 the upper bound would wrap
  // around to the largest size, so callers must pass at least 1.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  std::string digits(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + pick(10));
    return out;
  }

  std::string number() {
    std::string out = pick(3) == 0 ? "-" : "";
    // Shape 0 is a plain integer, 1 has a fraction, 2 has an exponent, and 3 to 5 have both.
    const std::size_t shape = pick(6);
    // Up to 22 digits, so integers fall inside the default range, between it and the 64-bit
    // ranges, and beyond both. The first digit is never a zero with more digits after it, which
    // keeps the number well formed.
    if (shape == 0) return out + (pick(4) == 0 ? "0" : std::to_string(1 + pick(9)) + digits(pick(22)));
    out += pick(4) == 0 ? "0" : std::to_string(1 + pick(9)) + digits(pick(18));
    if (shape != 2) out += "." + digits(1 + pick(22));
    if (shape >= 2) {
      out += pick(2) == 0 ? "e" : "E";
      out += pick(3) == 0 ? "-" : pick(2) == 0 ? "+" : "";
      // One exponent in four has three digits, up to 999, which reaches both overflow and
      // underflow.
      out += digits(pick(4) == 0 ? 3 : 1 + pick(2));
    }
    return out;
  }

  std::string string() {
    // The last six are faults, put in now and then.
    static const char* pieces[] = {"a",
                                   "key",
                                   "0123456789abcdef",
                                   "\\n",
                                   "\\\"",
                                   "\\\\",
                                   "\\/",
                                   "\\b\\f\\r\\t",
                                   "\\u00e9",
                                   "\\u0000",
                                   "\\ud83d\\ude00",
                                   "\xC3\xA9",
                                   "\xE2\x82\xAC",
                                   "\xF0\x9F\x98\x80",
                                   "\x7F",
                                   " ",
                                   "\\uD800",
                                   "\\u12G4",
                                   "\\x",
                                   "\xC0\x80",
                                   "\xED\xA0\x80",
                                   "\t"};
    std::string out = "\"";
    // Joins up to nine pieces. Each is drawn from the whole list one time in eight, and otherwise
    // from the list without its last six entries, so most strings are valid but some carry a
    // fault. Moving or adding faulty pieces means adjusting the 6.
    for (std::size_t i = 0, n = pick(10); i < n; ++i) out += pieces[pick(std::size(pieces) - (pick(8) == 0 ? 0 : 6))];
    return out + "\"";
  }

  // Names are drawn from k0 up to k followed by members + 1, so repeats are frequent but not
  // certain: an object of five members draws from seven names.
  std::string key(std::size_t members) {
    if (pick(6) == 0) return string();
    // Reads as the same key as the plain spelling, so a repeat can hide behind different bytes.
    if (pick(10) == 0) return "\"\\u006b" + std::to_string(pick(members + 2)) + "\"";  // \u006b is k
    return "\"k" + std::to_string(pick(members + 2)) + "\"";
  }

  std::string blank() {
    // Half of the entries are empty, so tokens often stand side by side with no blank between
    // them.
    static const char* blanks[] = {"", "", "", "", " ", "\n", "\t ", "\r\n"};
    return blanks[pick(std::size(blanks))];
  }

  std::mt19937_64 random_;
};

// The reader and the reference agree on every text: the same value (number kinds,
// float bits and member order included) and the same repeat flag, or the same
// refusal; a text read under the default rules is the value nlohmann's parser
// reads too.
TEST(StrictJson, ReadsEveryTextAsThePlainReferenceDoes) {
  using nostr::contracts::json::StrictOptions;
  // The first mode keeps the default rules, and the others each depart from them in one or two
  // options.
  std::vector<StrictOptions> modes(5);
  modes[1].wide_integers = true;
  modes[2].keep_duplicates = true;
  modes[3].keep_depth = 2;
  // Shallow enough for the generated documents to break it. Repeats are kept here too, so a
  // repeated key does not end the reading before the depth does.
  modes[4].max_depth = 4;
  modes[4].keep_duplicates = true;
  DocumentMaker maker(20240601);
  std::size_t read = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string valid = maker.value();
    // `valid` follows the document grammar in outline only: a faulty string piece, a repeated key,
    // a large integer or an overflowing float can still make either reader refuse it.
    for (const std::string& text : {valid, maker.mutate(valid)}) {
      for (StrictOptions mode : modes) {
        // The ceiling is exactly the text's size, so it never refuses, yet a reader that counts
        // one byte too many would show. `mode` is a copy, so the list above stays unchanged.
        mode.ceiling = text.size();
        bool duplicates = false;
        bool reference_duplicates = false;
        const auto got = nostr::contracts::json::parse_strict_with(text, mode, &duplicates);
        const auto expected = strict_json_reference::read(text, mode, &reference_duplicates);
        ASSERT_EQ(got.has_value(), expected.has_value()) << text;
        if (!got) {
          ASSERT_EQ(got.error(), expected.error()) << text;
          continue;
        }
        // Counts accepted readings, one per text and mode, out of 40000 in all.
        ++read;
        ASSERT_TRUE(strict_json_reference::equal_exactly(*got, *expected)) << text << "\n" << got->dump();
        ASSERT_EQ(duplicates, reference_duplicates) << text;
      }
      auto plain = parse_strict(text);
      if (plain) {
        // Comparing the dumps also compares member order. Only texts accepted under the default
        // rules come here, so none has a repeated key that nlohmann's parser would treat in its
        // own way.
        EXPECT_EQ(plain->dump(), Value::parse(text).dump()) << text;
      }
    }
  }
  // Guards against a hollow pass in which both readers agree merely by refusing nearly everything.
  EXPECT_GT(read, 8000u);  // the valid documents mostly read
}

}  // namespace
