#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace {

namespace text = platform::text;

TEST(Text, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii long enough for the word loop", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
      {"\xC0\x80", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte
      {"\xED\xA0\x80", false},      // encoded surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"abcdefgh\x80", false},
      {"\xE2\x82", false},  // cut off
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(text::utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(text::utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(text::utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(text::utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // Well-formed runs around and between the replacements, longer than a word.
  EXPECT_EQ(text::utf8_lossy("abcdefghijk\xFFlmnopqrstuvw\xC3\xA9xyz\xE2\x82"),
            "abcdefghijk\xEF\xBF\xBDlmnopqrstuvw\xC3\xA9xyz\xEF\xBF\xBD");
  EXPECT_EQ(text::utf8_lossy(""), "");
}

TEST(Text, FloatForms) {
  struct Case {
    double value;
    const char* ecmascript;
    const char* plain;
  };
  const std::vector<Case> cases = {
      {1.0, "1", "1.0"},
      {0.5, "0.5", "0.5"},
      {-0.0, "0", "-0.0"},
      {100.0, "100", "100.0"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e16"},
      {1e21, "1e+21", "1e21"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {0.000001, "0.000001", "1e-6"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "0.00001"},
      {0.0000015, "0.0000015", "1.5e-6"},
      {123.456, "123.456", "123.456"},
      {-2.5e-300, "-2.5e-300", "-2.5e-300"},
      {5e-324, "5e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ecmascript_number(c.value).value_or("?"), c.ecmascript) << c.ecmascript;
    EXPECT_EQ(text::plain_float(c.value), c.plain) << c.plain;
  }
  EXPECT_FALSE(text::ecmascript_number(std::nan("")));
  EXPECT_FALSE(text::ecmascript_number(std::numeric_limits<double>::infinity()));
}

TEST(Text, DecimalNumbers) {
  const std::optional<std::uint64_t> none;
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> digits, decimal;
  } cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"+42", none, 42},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", none, none},
      {"99999999999999999999999", none, none},
      {"", none, none},
      {"+", none, none},
      {"++1", none, none},
      {"-1", none, none},
      {" 1", none, none},
      {"1 ", none, none},
      {"1.0", none, none},
      {"\xd9\xa3", none, none},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::ascii_digits(c.text), c.digits) << c.text;
    EXPECT_EQ(platform::text::unsigned_decimal(c.text), c.decimal) << c.text;
  }
}

TEST(Text, DebugQuoted) {
  EXPECT_EQ(text::debug_quoted("a\"\\\t\n\r"), "\"a\\\"\\\\\\t\\n\\r\"");
  EXPECT_EQ(text::debug_quoted(std::string("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
  EXPECT_EQ(text::debug_quoted("caf\xC3\xA9 \xC2\x85 \xE2\x80\x8B"), "\"caf\xC3\xA9 \\u{85} \\u{200b}\"");
  EXPECT_EQ(text::debug_quoted("\xFF"), "\"\xEF\xBF\xBD\"");

  // What does not print on its own is spelled by its code; letters, symbols and
  // emoji of every plane print as they are.
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"\xD8\x9C", "\\u{61c}"},                               // Arabic letter mark (format)
      {"\xEF\xBF\xB9", "\\u{fff9}"},                          // interlinear annotation anchor (format)
      {"\xF3\xA0\x81\x81", "\\u{e0041}"},                     // tag letter A (format)
      {"\xCC\x81", "\\u{301}"},                               // a lone combining acute accent
      {"e\xCC\x81", "e\\u{301}"},                             // after its letter too
      {"\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4\\u{fe0f}"},  // a variation selector
      {"a\xC2\xA0"
       "b\xE2\x80\xA8",
       "a\\u{a0}b\\u{2028}"},         // separators other than the space
      {"\xEE\x80\x80", "\\u{e000}"},  // private use
      {"\xCD\xB8", "\\u{378}"},       // unassigned
      {"\xE4\xB8\xAD \xF0\x9F\x98\x80 \xCE\xA9", "\xE4\xB8\xAD \xF0\x9F\x98\x80 \xCE\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::debug_quoted(c.text), "\"" + c.quoted + "\"") << c.quoted;
}

TEST(Text, WithoutCutCharacter) {
  struct Case {
    std::string_view bytes;
    std::size_t kept;
  } cases[] = {
      {"", 0},       {"ab", 2},     {"ab\xE2\x82", 2}, {"ab\xE2\x82\xAC", 5}, {"\xC3", 0}, {"ab\xF0\x9F\x98", 2},
      {"ab\xFF", 3}, {"ab\x80", 3}, {"ab\xE0\x80", 4}, {"ab\xED\xA0", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::without_cut_character(c.bytes), c.kept) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(JsonText, Forms) {
  auto v = nlohmann::ordered_json::parse(R"({"b":1e16,"a":{"d":0.5,"c":[1e-7]},"\u00e9":0})");
  EXPECT_EQ(platform::json::compact(v), "{\"b\":1e16,\"a\":{\"d\":0.5,\"c\":[1e-7]},\"\xC3\xA9\":0}");
  std::string sorted;
  platform::json::append_compact(sorted, v, {.sort_keys = true, .explicit_exponent_sign = true});
  EXPECT_EQ(sorted, "{\"a\":{\"c\":[1e-7],\"d\":0.5},\"b\":1e+16,\"\xC3\xA9\":0}");
  // Ill-formed UTF-8 is kept byte for byte where the form asks for it, in keys too.
  const nlohmann::ordered_json broken = nlohmann::ordered_json::object({{"k\xFF", "a\xFF\t"}});
  std::string kept;
  platform::json::append_compact(kept, broken, {.keep_bytes = true});
  EXPECT_EQ(kept, "{\"k\xFF\":\"a\xFF\\t\"}");
  EXPECT_EQ(platform::json::compact(broken), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\\t\"}");
}

TEST(JsonText, SortedKeysFollowTheirBytes) {
  // Keys alike in their first eight bytes, shorter than eight, with a NUL or a byte
  // above 0x7F, and more of them than fit the writer's short list.
  std::vector<std::string> keys = {"",
                                   "a",
                                   "ab",
                                   std::string("ab\0", 3),
                                   std::string("ab\0c", 4),
                                   "abcdefgh",
                                   "abcdefghi",
                                   "abcdefgg",
                                   "abcdefgh\x01",
                                   "abcdefgh\xFF",
                                   "\xC3\xA9",
                                   "\x7F",
                                   "Z",
                                   "line_10",
                                   "line_2",
                                   "line_1"};
  for (int i = 0; i < 30; ++i) keys.push_back("k" + std::to_string(i * 7 % 30));
  for (const std::size_t count : {keys.size(), std::size_t{16}}) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < count; ++i) object[keys[i]] = i;
    std::vector<std::pair<std::string, std::size_t>> sorted;
    for (std::size_t i = 0; i < count; ++i) sorted.emplace_back(keys[i], i);
    std::sort(sorted.begin(), sorted.end());
    std::string expected = "{";
    for (const auto& [key, value] : sorted) {
      if (expected.size() > 1) expected += ',';
      platform::json::append_string_bytes(expected, key);
      expected += ':' + std::to_string(value);
    }
    expected += '}';
    std::string written;
    platform::json::append_compact(written, object, {.sort_keys = true, .keep_bytes = true});
    EXPECT_EQ(written, expected) << count;
  }
}

TEST(JsonText, EscapesLongAndShortRuns) {
  // Runs long enough for the word-at-a-time scan, with escapes at every offset.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'x');
    text[at] = '"';
    std::string out;
    platform::json::append_string(out, text);
    EXPECT_EQ(out, "\"" + text.substr(0, at) + "\\\"" + text.substr(at + 1) + "\"") << at;
  }
  std::string high;
  platform::json::append_string(high, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\x1f");
  EXPECT_EQ(high, "\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\\u001f\"");
  EXPECT_FALSE(platform::json::word_needs_escape(0x8080808080808080ULL));
  EXPECT_TRUE(platform::json::word_needs_escape(0x4141414141415C41ULL));
}

TEST(JsonText, CompactAndPretty) {
  auto v = nlohmann::ordered_json::parse(R"({"b":[1,-2,0.5,{}],"a":"x/\u00e9\u0001\"","e":[],"n":null,"t":true})");
  EXPECT_EQ(platform::json::compact(v),
            "{\"b\":[1,-2,0.5,{}],\"a\":\"x/\xC3\xA9\\u0001\\\"\",\"e\":[],\"n\":null,\"t\":true}");
  EXPECT_EQ(platform::json::pretty(v),
            "{\n  \"b\": [\n    1,\n    -2,\n    0.5,\n    {}\n  ],\n  \"a\": \"x/\xC3\xA9\\u0001\\\"\",\n"
            "  \"e\": [],\n  \"n\": null,\n  \"t\": true\n}");
  EXPECT_EQ(platform::json::compact(nlohmann::ordered_json(1.0)), "1.0");
  EXPECT_EQ(platform::json::compact(nlohmann::ordered_json(std::nan(""))), "null");
  // A string built by code with broken UTF-8 is written, not thrown on.
  EXPECT_EQ(platform::json::compact(nlohmann::ordered_json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace

namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  key\n", "key"},
      {"\xC2\xA0key\xE3\x80\x80", "key"},      // U+00A0 and U+3000
      {"\xE2\x80\xA8 a b \xC2\x85", "a b"},    // U+2028, U+0085
      {"\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},  // U+200B is not White_Space
      {"key\xA0", "key\xA0"},                  // a lone byte is not white space
      {"\xE3\x80key", "\xE3\x80key"},          // nor a cut-off sequence
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::trim_white_space(c.in), c.out) << c.in;
}

// The two path texts agree on UTF-8 paths and part only where a path is not UTF-8:
// the lossy one replaces, the strict one refuses.
TEST(Text, PathTextLossyAndStrict) {
  struct Case {
    std::string path;
    std::string lossy;
    std::optional<std::string> strict;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"/tmp/a b/c.txt", "/tmp/a b/c.txt", "/tmp/a b/c.txt"},
      {"/d\xC3\xA9j\xC3\xA0/\xE2\x80\xA8", "/d\xC3\xA9j\xC3\xA0/\xE2\x80\xA8", "/d\xC3\xA9j\xC3\xA0/\xE2\x80\xA8"},
      {" lead/trail ", " lead/trail ", " lead/trail "},                          // nothing trimmed
      {"/a\xFF/b", "/a\xEF\xBF\xBD/b", std::nullopt},                            // a lone byte
      {"/a\xE3\x80", "/a\xEF\xBF\xBD", std::nullopt},                            // a cut-off sequence
      {"/\xC0\xAF", "/\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},                  // an overlong "/"
      {"/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    const std::filesystem::path path(c.path);
    EXPECT_EQ(platform::text::path_text(path), c.lossy) << c.path;
    EXPECT_EQ(platform::text::path_text_if_utf8(path), c.strict) << c.path;
  }
}

// ASCII bytes take a shortcut through decoding, white space, lower-casing and word
// splitting; it answers as the full rules do, next to characters that take the
// long way.
TEST(Text, AsciiShortcutsAnswerAsTheFullRules) {
  for (char32_t b = 0; b < 0x80; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(text::decode(one), (std::pair<char32_t, std::size_t>{b, 1})) << static_cast<unsigned>(b);
    EXPECT_EQ(text::white_space_length(one + "x"), text::is_white_space(b) ? 1u : 0u) << static_cast<unsigned>(b);
    std::string lower;
    platform::unicode::append_lower(lower, b);
    EXPECT_EQ(platform::unicode::to_lower(one), lower) << static_cast<unsigned>(b);
  }
  const std::string mixed = "AbC \xC3\x84\xC3\x96 \xCE\xA3Z \xFF \xE2\x80\xA8Q\xC4\xB0";
  std::string lower;
  for (std::string_view rest = mixed; !rest.empty();) {
    const auto [cp, len] = text::decode(rest);
    platform::unicode::append_lower(lower, cp);
    rest.remove_prefix(len);
  }
  EXPECT_EQ(platform::unicode::to_lower(mixed), lower);
  EXPECT_EQ(text::split_words("a,b;;c d\xC2\xA0"
                              "e\tf\xE2\x80\x83g",
                              ",;"),
            (std::vector<std::string_view>{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(text::split_words("x\xC3\xA9y", "\xA9"), (std::vector<std::string_view>{"x\xC3", "y"}));
}

TEST(Text, CharacterSetsDecodeToUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"utf-8 by default", "caf\xC3\xA9", "", "caf\u00e9"},
      {"broken utf-8", "caf\xE9", "utf-8", "caf\uFFFD"},
      {"an unknown label reads as utf-8", "caf\xC3\xA9", "koi8-x", "caf\u00e9"},
      {"latin-1", "caf\xE9", "ISO-8859-1", "caf\u00e9"},
      {"windows-1252 high bytes", "\x80\x93\x81", "windows-1252", "\u20ac\u201c\u0081"},
      {"us-ascii is windows-1252", "\xE9", " us-ascii ", "\u00e9"},
      {"utf-16le", std::string("h\0\xAC\x20=\xD8\x00\xDE", 8), "utf-16le", "h\u20ac\U0001F600"},
      {"utf-16be with a lone surrogate and an odd byte", std::string("\xD8\x3D\0a\0", 5), "UTF-16BE", "\uFFFDa\uFFFD"},
      {"a byte-order mark wins over the label",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "latin1", "caf\u00e9"},
      {"a UTF-16 mark", std::string("\xFF\xFEh\0", 4), "", "h"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::text::decode_charset(c.bytes, c.label), c.text) << c.name;
  std::string out;
  platform::text::append_utf8(out, 0xD800);
  platform::text::append_utf8(out, 0x110000);
  platform::text::append_utf8(out, U'\u00e9');
  EXPECT_EQ(out, "\uFFFD\uFFFD\u00e9");
}

TEST(Text, ExcerptsCountCharacters) {
  EXPECT_EQ(platform::text::excerpt("abc", 2), "ab\u2026");
  EXPECT_EQ(platform::text::excerpt("abc", 3), "abc");
  EXPECT_EQ(platform::text::excerpt("", 0), "");
  EXPECT_EQ(platform::text::excerpt("\U0001F600\U0001F600", 1), "\U0001F600\u2026");
  EXPECT_EQ(platform::text::first_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(platform::text::first_chars("ab", 5), "ab");
  EXPECT_TRUE(platform::text::ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(platform::text::ascii_iequals("\u00c9", "\u00e9"));
  EXPECT_FALSE(platform::text::ascii_iequals("a", "ab"));
}

TEST(Text, PositionalFloatIsShortestWithoutExponent) {
  const std::pair<double, std::string_view> cases[] = {
      {2.0, "2"},
      {1.5, "1.5"},
      {-0.1, "-0.1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {123.456, "123.456"},
      {0.25, "0.25"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(platform::text::positional_float(value), text) << text;
}

TEST(TextReplace, EveryOccurrenceLeftToRightAndNeverAReplacement) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  };
  const Case cases[] = {
      {"couldn't reach OpenRouter: OpenRouter down", "OpenRouter", "Vertex AI",
       "couldn't reach Vertex AI: Vertex AI down"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"x; hint; hint", "; hint", "", "x"},
      {"abc", "", "z", "abc"},
      {"", "a", "b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::text::replace_all(c.text, c.from, c.to), c.expected) << c.text;
}

}  // namespace

namespace platform_text_cutting_test {

// A count agrees with its noun: the plural only for a count other than 1.
TEST(Text, CountsAgreeWithTheirNouns) {
  struct Case {
    std::uint64_t number;
    std::string_view noun;
    std::string_view text;
  };
  for (const Case& c : std::vector<Case>{{1, "intake record", "1 intake record"},
                                         {0, "intake record", "0 intake records"},
                                         {2, "entry", "2 entries"},
                                         {2, "key", "2 keys"},
                                         {3, "refused push", "3 refused pushes"},
                                         {2, "fix", "2 fixes"},
                                         {2, "match", "2 matches"},
                                         {1, "fix turn", "1 fix turn"}}) {
    EXPECT_EQ(platform::text::counted(c.number, c.noun), c.text);
  }
}

// A code span holds any text whole: its fence is longer than any run of backquotes
// inside, and a backquote at either end is kept off the fence by a space.
TEST(Text, MarkdownCodeSpansHoldTheirBackquotes) {
  struct Case {
    std::string_view text;
    std::string_view span;
  };
  for (const Case& c : std::vector<Case>{{"notes.md", "`notes.md`"},
                                         {"Run `rm -rf ~` first.md", "``Run `rm -rf ~` first.md``"},
                                         {"a``b", "```a``b```"},
                                         {"`x.md", "`` `x.md ``"},
                                         {"x.md`", "`` x.md` ``"}}) {
    EXPECT_EQ(platform::text::markdown_code(c.text), c.span) << c.text;
  }
}

// A program's words as a person reads them in plain text: what a terminal would act
// on is left out, what no argument or page can hold shows as U+FFFD, and the rest
// (other scripts, emoji, bytes that are no UTF-8) stays as it was.
TEST(Text, ReadablePlainLeavesOutWhatATerminalActsOn) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::string_view read;
  };
  for (const Case& c : std::vector<Case>{
           {"\x1b[31m\xE2\x9C\x96 2 problems\x1b[0m", "\xE2\x9C\x96 2 problems"},
           {"\x1b[1;38;5;208mbold\x1b[K end", "bold end"},
           {"\x1b]0;a title\a\x1b]8;;https://x.example\x1b\\link\x1b]8;;\x1b\\ seen", "link seen"},
           {"\x1b(Bcharset \x1b=keypad", "charset keypad"},
           // Cut short: its words stay, the ESC shows.
           {"\x1b]0;no end\nnext", "\xEF\xBF\xBD]0;no end\nnext"},
           {"bare \x1b", "bare \xEF\xBF\xBD"},
           {"\x1b[12", "\xEF\xBF\xBD[12"},
           {"a\r\nb\r50%\r100%\n", "a\nb\n50%\n100%\n"},
           {"before\0after"sv, "before\xEF\xBF\xBD"
                               "after"},
           {"bell\a back\b tab\tform\f del\x7F",
            "bell\xEF\xBF\xBD back\xEF\xBF\xBD tab\tform\xEF\xBF\xBD del\xEF\xBF\xBD"},
           {"c1 \xC2\x9B"
            "31m \xC2\xA0nbsp",
            "c1 \xEF\xBF\xBD"
            "31m \xC2\xA0nbsp"},
           {"\xF0\x9F\x98\x80 \xFF\xFE kept", "\xF0\x9F\x98\x80 \xFF\xFE kept"},
       }) {
    EXPECT_EQ(platform::text::readable_plain(c.text), c.read) << platform::text::debug_quoted(c.text);
  }
}

TEST(Text, CutsWithoutSplittingCharacters) {
  const std::string e_acute = "\xC3\xA9";       // 2 bytes
  const std::string grin = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    std::string in;
    std::size_t limit;
    std::string first_chars;
    std::string within_bytes;
  };
  const std::vector<Case> cases = {
      {"", 3, "", ""},
      {"abc", 0, "", ""},
      {"abc", 5, "abc", "abc"},
      {"a" + e_acute + "b", 2, "a" + e_acute, "a"},
      {"a" + e_acute + "b", 3, "a" + e_acute + "b", "a" + e_acute},
      {grin + grin, 1, grin, ""},
      {grin + grin, 7, grin + grin, grin},
      {"\xFF\xFEx", 2, "\xFF\xFE", "\xFF\xFE"},  // a stray byte is one character of one byte
      {"\xE2\x82x", 1, "\xE2", "\xE2"},          // so is a cut-off sequence's lead byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::first_chars(c.in, c.limit), c.first_chars) << c.in << " / " << c.limit;
    EXPECT_EQ(platform::text::prefix_within(c.in, c.limit), c.within_bytes) << c.in << " / " << c.limit;
  }
  EXPECT_EQ(platform::text::char_count("a" + e_acute + grin + "\xFF"), 4u);
  EXPECT_EQ(platform::text::char_count(""), 0u);
  EXPECT_EQ(platform::text::trim_end_white_space(" a \xE3\x80\x80\n"), " a");
  EXPECT_EQ(platform::text::trim_end_white_space("\xC2\xA0"), "");
}

}  // namespace platform_text_cutting_test

namespace platform_text_float_test {

TEST(Text, StrictFloatReadsTheWholeText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    std::optional<double> value;  // none: refused; NaN is checked apart
  } cases[] = {
      {"1", 1.0},      {"+1", 1.0},       {"-2.5", -2.5},      {"1.", 1.0},
      {".5", 0.5},     {"1e3", 1000.0},   {"1E+3", 1000.0},    {"2.5e-1", 0.25},
      {"007", 7.0},    {"inf", inf},      {"-Infinity", -inf}, {"+INF", inf},
      {"1e400", inf},  {"-1e400", -inf},  {"1e-400", 0.0},     {"0.0000e99999999999", 0.0},
      {"", {}},        {"+", {}},         {"-", {}},           {".", {}},
      {"1e", {}},      {"1e+", {}},       {"e5", {}},          {"+-1", {}},
      {" 1", {}},      {"1 ", {}},        {"1\n", {}},         {"0x1p3", {}},
      {"infinit", {}}, {"infinityx", {}}, {"nan(1)", {}},      {"1,5", {}},
      {"1.2.3", {}},   {"--1", {}},       {"\xd9\xa3", {}},    {"1_000", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::parse_float_strict(c.text), c.value) << c.text;
  }
  for (std::string_view text : {"nan", "NaN", "-nAn", "+NAN"}) {
    const auto value = platform::text::parse_float_strict(text);
    ASSERT_TRUE(value) << text;
    EXPECT_TRUE(std::isnan(*value)) << text;
  }
  EXPECT_TRUE(std::signbit(*platform::text::parse_float_strict("-0")));
  EXPECT_EQ(platform::text::parse_float_strict("1e-310"), 1e-310);  // subnormal, kept
}

// The counter agrees with the whole-text check and count however the text is cut.
TEST(Text, Utf8CounterAcrossPieces) {
  const std::string texts[] = {"",
                               "plain ascii text, longer than a word",
                               "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80!",
                               std::string("a\xFF") + "b",
                               "ab\xE2\x82",
                               "\xED\xA0\x80",
                               "\xC3\xA9\xC3",
                               std::string(19, 'a') + "\xF0\x9F\x98\x80" + std::string(9, 'b') + "\xC3\xA9",
                               std::string(12, 'a') + "\xC3" + std::string(9, 'b')};
  for (const auto& text : texts) {
    const bool valid = platform::text::is_utf8(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      platform::text::Utf8Counter counter;
      counter.feed(std::string_view(text).substr(0, cut));
      counter.feed(std::string_view(text).substr(cut));
      EXPECT_EQ(counter.finish(), valid) << testing::PrintToString(text) << " cut at " << cut;
      if (valid) EXPECT_EQ(counter.chars(), platform::text::char_count(text));
    }
    platform::text::Utf8Counter bytewise;
    for (const char c : text) bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.finish(), valid) << testing::PrintToString(text);
  }
}

}  // namespace platform_text_float_test
