// The value tests of the standard kind readers. Every named relay, URL and number
// test is a one-line use of one shared rule; these tables pin how they differ.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/article.h"
#include "nostr/domain/assertion.h"
#include "nostr/domain/blossom.h"
#include "nostr/domain/calendar.h"
#include "nostr/domain/channel.h"
#include "nostr/domain/chat.h"
#include "nostr/domain/comment.h"
#include "nostr/domain/ecash.h"
#include "nostr/domain/external_id.h"
#include "nostr/domain/file.h"
#include "nostr/domain/geocache.h"
#include "nostr/domain/goal.h"
#include "nostr/domain/handler.h"
#include "nostr/domain/highlight.h"
#include "nostr/domain/listing.h"
#include "nostr/domain/live.h"
#include "nostr/domain/note.h"
#include "nostr/domain/nutzap.h"
#include "nostr/domain/podcast.h"
#include "nostr/domain/poll.h"
#include "nostr/domain/repost.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/snippet.h"
#include "nostr/domain/storage.h"
#include "nostr/domain/tags.h"
#include "nostr/domain/torrent.h"
#include "nostr/domain/wallet.h"
#include "nostr/domain/wiki.h"
#include "nostr/domain/zap.h"
#include "nostr/nip17.h"

namespace {

namespace nd = nostr::domain;
namespace rule = nostr::domain::rule;
using kind_test::Tag;

// One column of a table: a label that appears in the failure message and the predicate it names.
// std::function lets plain functions such as nd::zap::is_relay sit in the same vector as lambdas
// that wrap a rule preset or a whole reader. The predicate gets a view into the row's text, so it
// may use that view only during the call.
struct Named {
  const char* name;
  std::function<bool(std::string_view)> test;
};

// One row: a text and, per named test in column order, '1' (passes) or '0'.
struct Row {
  // Owned rather than a view, because many rows build their text by concatenation at run time, and
  // one holds a NUL byte that must count towards its length.
  std::string text;
  // Read by position, so adding, removing or moving a column means editing this string in every
  // row. The split literals in the tables are joined into one string by the compiler: "11111"
  // followed by seven single digits is a twelve-character string for twelve columns, and the
  // splits are layout only.
  std::string expected;
};

void check_table(const std::vector<Named>& tests, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // The length check comes before the indexing below, so a row with a missing digit fails here
    // and is never read past its end. ASSERT_EQ returns from this function only: the remaining
    // rows are skipped, but the calling test carries on with whatever follows its check_table
    // call. It also needs this function to return void.
    ASSERT_EQ(row.expected.size(), tests.size()) << row.text;
    for (std::size_t i = 0; i < tests.size(); ++i) {
      // EXPECT rather than ASSERT, so one run reports every mismatch in the table. The message
      // gives both column and text, since the line number is the same for all of them. A digit
      // other than '1' counts as '0'.
      EXPECT_EQ(tests[i].test(row.text), row.expected[i] == '1') << tests[i].name << " on \"" << row.text << "\"";
    }
  }
}

TEST(ValueRules, RelayAndWebAddressTestsDifferOnlyWhereTheirKindsDo) {
  const std::vector<Named> tests = {
      {"zap::is_relay", nd::zap::is_relay},
      {"poll::is_relay", nd::poll::is_relay},
      {"article::is_relay", nd::article::is_relay},
      {"handler::is_relay", nd::handler::is_relay},
      {"nip17::is_relay", nostr::nip17::is_relay},
      {"goal::relay_url", nd::goal::relay_url},
      {"follow relay", [](std::string_view t) { return rule::matches(t, rule::relay_with_host); }},
      {"live::http_url", nd::live::http_url},
      {"file::http_url", nd::file::http_url},
      {"external_id::is_http", nd::external_id::is_http},
      {"imeta url", [](std::string_view t) { return rule::matches(t, rule::media_url); }},
      {"profile website", [](std::string_view t) { return rule::matches(t, rule::web_scheme); }},
  };
  const std::string long_tail(2048 - 6, 'r');
  const std::string long_web(2048 - 8, 'w');
  //                                       relays goal follow live file http imeta site
  const std::vector<Row> rows = {
      {"ws://", "11111"
                "0"
                "0"
                "0"
                "0"
                "0"
                "0"
                "0"},
      {"wss://", "11111"
                 "0"
                 "0"
                 "0"
                 "0"
                 "0"
                 "0"
                 "0"},
      {"ws://a", "11111"
                 "0"
                 "1"
                 "0"
                 "0"
                 "0"
                 "0"
                 "0"},
      {"wss://a", "11111"
                  "1"
                  "1"
                  "0"
                  "0"
                  "0"
                  "0"
                  "0"},
      {"ws://ab", "11111"
                  "1"
                  "1"
                  "0"
                  "0"
                  "0"
                  "0"
                  "0"},
      {"wss://" + long_tail, "11111"
                             "1"
                             "1"
                             "0"
                             "0"
                             "0"
                             "0"
                             "0"},
      {"wss://" + long_tail + "r", "00000"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"},
      {"WSS://relay.example", "00000"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"},
      {"wss://relay example", "00000"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"},
      {"wss://relay\u00a0example", "00000"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"},
      {"wss://relay\u3000example", "00000"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"},
      {"wss://relay.example/#x", "11111"
                                 "1"
                                 "1"
                                 "0"
                                 "0"
                                 "0"
                                 "0"
                                 "0"},
      {"https://example.com", "00000"
                              "0"
                              "0"
                              "1"
                              "1"
                              "1"
                              "1"
                              "1"},
      {"http://a", "00000"
                   "0"
                   "0"
                   "1"
                   "1"
                   "1"
                   "1"
                   "1"},
      {"https://", "00000"
                   "0"
                   "0"
                   "0"
                   "0"
                   "1"
                   "1"
                   "1"},
      {"https:///path", "00000"
                        "0"
                        "0"
                        "0"
                        "0"
                        "1"
                        "1"
                        "1"},
      {"https://?q", "00000"
                     "0"
                     "0"
                     "0"
                     "0"
                     "1"
                     "1"
                     "1"},
      {"https://a#frag", "00000"
                         "0"
                         "0"
                         "1"
                         "1"
                         "0"
                         "1"
                         "1"},
      {"https://a b", "00000"
                      "0"
                      "0"
                      "0"
                      "0"
                      "0"
                      "0"
                      "1"},
      {"https://" + long_web, "00000"
                              "0"
                              "0"
                              "1"
                              "1"
                              "1"
                              "1"
                              "1"},
      {"https://" + long_web + "w", "00000"
                                    "0"
                                    "0"
                                    "0"
                                    "0"
                                    "1"
                                    "1"
                                    "1"},
      {"HTTPS://a", "00000"
                    "0"
                    "0"
                    "0"
                    "0"
                    "0"
                    "0"
                    "0"},
      {"ftp://a", "00000"
                  "0"
                  "0"
                  "0"
                  "0"
                  "0"
                  "0"
                  "0"},
      {"", "00000"
           "0"
           "0"
           "0"
           "0"
           "0"
           "0"
           "0"},
  };
  check_table(tests, rows);
}

// The payment, market and service readers' own address tests, on the same texts.
TEST(ValueRules, PaymentAndServiceAddressTests) {
  const std::vector<Named> tests = {
      {"nutzap::relay_url", nd::nutzap::relay_url},
      {"ecash::relay_url", nd::ecash::relay_url},
      {"assertion::relay_url", nd::assertion::relay_url},
      {"geocache::relay_url", nd::geocache::relay_url},
      {"listing relay hint", [](std::string_view t) { return nd::listing::optional_relay(t).has_value(); }},
      {"goal::http_url", nd::goal::http_url},
      {"wallet::https_url", nd::wallet::https_url},
      {"listing::valid_http_url", nd::listing::valid_http_url},
      {"geocache::valid_http_url", nd::geocache::valid_http_url},
      {"ecash::endpoint_token", nd::ecash::endpoint_token},
  };
  // Same arithmetic as in the test above, 6 + 2042 = 2048 bytes.
  const std::string long_tail(2048 - 6, 'r');
  // 8 + 2040 = 2048 bytes. Unlike in the first table, no web column here lets the 2049-byte text
  // through, so the bound applies to all ten columns.
  const std::string long_web(2048 - 8, 'w');
  //                                       relays: nutzap ecash assertion geocache listing; web: goal wallet listing
  //                                       geocache; token
  const std::vector<Row> rows = {
      {"ws://", "0"
                "0"
                "0"
                "1"
                "1"
                "0"
                "0"
                "0"
                "0"
                "1"},
      {"wss://", "0"
                 "0"
                 "0"
                 "1"
                 "1"
                 "0"
                 "0"
                 "0"
                 "0"
                 "1"},
      {"ws://a", "1"
                 "0"
                 "0"
                 "1"
                 "1"
                 "0"
                 "0"
                 "0"
                 "0"
                 "1"},
      {"wss://a", "1"
                  "1"
                  "1"
                  "1"
                  "1"
                  "0"
                  "0"
                  "0"
                  "0"
                  "1"},
      {"wss://" + long_tail, "1"
                             "1"
                             "1"
                             "1"
                             "1"
                             "0"
                             "0"
                             "0"
                             "0"
                             "1"},
      {"wss://" + long_tail + "r", "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"
                                   "0"},
      {"WSS://relay.example", "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "1"},
      {"wss://relay example", "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "0"},
      {"wss://relay\u00a0x", "0"
                             "0"
                             "0"
                             "0"
                             "0"
                             "0"
                             "0"
                             "0"
                             "0"
                             "0"},
      {"https://a", "0"
                    "0"
                    "0"
                    "0"
                    "0"
                    "1"
                    "1"
                    "1"
                    "1"
                    "1"},
      {"https://", "0"
                   "0"
                   "0"
                   "0"
                   "0"
                   "0"
                   "0"
                   "0"
                   "0"
                   "1"},
      {"https:///p", "0"
                     "0"
                     "0"
                     "0"
                     "0"
                     "0"
                     "0"
                     "0"
                     "0"
                     "1"},
      {"https://a#f", "0"
                      "0"
                      "0"
                      "0"
                      "0"
                      "1"
                      "1"
                      "1"
                      "1"
                      "1"},
      {"https://" + long_web, "0"
                              "0"
                              "0"
                              "0"
                              "0"
                              "1"
                              "1"
                              "1"
                              "1"
                              "1"},
      {"https://" + long_web + "w", "0"
                                    "0"
                                    "0"
                                    "0"
                                    "0"
                                    "0"
                                    "0"
                                    "0"
                                    "0"
                                    "0"},
      {"fed11qqq", "0"
                   "0"
                   "0"
                   "0"
                   "0"
                   "0"
                   "0"
                   "0"
                   "0"
                   "1"},
      {"", "0"
           "0"
           "0"
           "0"
           "1"
           "0"
           "0"
           "0"
           "0"
           "0"},
  };
  check_table(tests, rows);
}

// The relay and web address tests of the social, content and media readers.
TEST(ValueRules, SocialAndMediaReadersRelayAndWebTests) {
  // Turns any result type that has has_value() into a plain bool. The lambdas below capture it by
  // reference, so it has to be declared before the table and live as long as the table does.
  const auto ok = [](const auto& result) { return result.has_value(); };
  const std::vector<Named> tests = {
      {"note::relay_hint", [&](std::string_view t) { return ok(nd::note::relay_hint(t)); }},
      {"repost::is_relay", nd::repost::is_relay},
      {"highlight::optional_relay", [&](std::string_view t) { return ok(nd::highlight::optional_relay(t)); }},
      {"calendar::relay_hint", [&](std::string_view t) { return ok(nd::calendar::relay_hint(t)); }},
      {"live::relay_url", nd::live::relay_url},
      {"wiki::relay", [&](std::string_view t) { return ok(nd::wiki::relay(t)); }},
      {"community relay", [](std::string_view t) { return rule::matches(t, rule::relay_of_seven); }},
      {"chat quote hint",
       [&](std::string_view t) {
         // This hint has no test function of its own here, so the column opens a whole event and
         // asks whether it was accepted. The text is the third element of the "q" tag. Everything
         // else is the same in each row, so a changed answer can only come from the text; the
         // fixed parts must stay acceptable to open_chat, or the whole column would turn to '0'.
         return ok(nd::chat::open_chat(kind_test::make_event(9, {{"q", std::string(64, 'a'), std::string(t)}})));
       }},
      {"channel relay",
       [&](std::string_view t) {
         // The text is pasted into the JSON without escaping. That works because no row's text
         // contains a quote, a backslash or an ASCII control character; a new row with one of
         // these would test the JSON parsing instead of the relay rule.
         return ok(nd::channel::channel_metadata("{\"relays\":[\"" + std::string(t) + "\"]}"));
       }},
      {"snippet::valid_http_url", nd::snippet::valid_http_url},
      {"podcast::http_url", nd::podcast::http_url},
      {"blossom server",
       [&](std::string_view t) {
         // The list holds just this one server tag, so the column shows whether a single bad
         // address makes the whole list fail.
         return ok(nd::blossom::open_server_list(kind_test::make_event(10063, {{"server", std::string(t)}})));
       }},
      {"storage::https_url", nd::storage::https_url},
      {"article::is_http", nd::article::is_http},
      {"torrent tracker",
       [&](std::string_view t) {
         return ok(nd::torrent::open_torrent(kind_test::make_event(
             2003, {{"x", std::string(40, 'a')}, {"file", "a", "1"}, {"tracker", std::string(t)}})));
       }},
  };
  // 6 + 2042 = 2048 bytes. The row that appends one 'r' is refused by every relay column except
  // the channel relay.
  const std::string wss_2048 = "wss://" + std::string(2042, 'r');
  // 8 + 2040 = 2048 bytes. With one more 'w' only article::is_http and the torrent tracker still
  // accept it.
  const std::string https_2048 = "https://" + std::string(2040, 'w');
  //             relays: note repost highlight calendar live wiki community chat channel
  //             web:    snippet podcast blossom storage article tracker
  const std::vector<Row> rows = {
      {"", "1011110"
           "00"
           "000000"},
      {"ws://", "1111000"
                "11"
                "000000"},
      {"ws://a", "1111000"
                 "11"
                 "000000"},
      {"wss://a", "1111111"
                  "11"
                  "000000"},
      {"wss://a b", "0000000"
                    "01"
                    "000000"},
      {"wss://a\u3000b", "0000000"
                         "01"
                         "000000"},
      {wss_2048, "1111111"
                 "11"
                 "000000"},
      {wss_2048 + "r", "0000000"
                       "01"
                       "000000"},
      {"WSS://a", "0000000"
                  "00"
                  "000000"},
      {"wss:/", "0000000"
                "00"
                "000000"},
      {"https://", "0000000"
                   "10"
                   "000011"},
      {"https://a", "0000000"
                    "10"
                    "111111"},
      {"http://a", "0000000"
                   "10"
                   "111011"},
      {"http://a#f", "0000000"
                     "10"
                     "111011"},
      {"https:///x", "0000000"
                     "10"
                     "000011"},
      {"https://a b", "0000000"
                      "00"
                      "000000"},
      {https_2048, "0000000"
                   "10"
                   "111111"},
      {https_2048 + "w", "0000000"
                         "00"
                         "000011"},
      {"udp://", "0000000"
                 "00"
                 "000000"},
      {"udp://t", "0000000"
                  "00"
                  "000001"},
      {"ftp://a", "0000000"
                  "00"
                  "000000"},
  };
  // The preset checks after this call run even if the table fails, because check_table reports
  // failures without ending the test.
  check_table(tests, rows);

  // The number and text presets these readers add.
  EXPECT_EQ(rule::number("+0004294967295", rule::lenient_u32), 4294967295u);
  // 4294967296 is 2^32, one above the largest 32-bit value. It must give no value rather than wrap
  // round to 0. The line before shows that a plus sign and leading zeros do not count against the
  // bound.
  EXPECT_FALSE(rule::number("4294967296", rule::lenient_u32));
  EXPECT_TRUE(rule::fits("a b", rule::printable_1024));
  // Printable here means that a space is fine but a tab, being a control character, is not.
  EXPECT_FALSE(rule::fits("a\tb", rule::printable_1024));
  EXPECT_FALSE(rule::fits(std::string(1025, 'x'), rule::printable_1024));
  EXPECT_TRUE(rule::fits(std::string(4096, 'x'), rule::printable_4096));
  // The pair of 4096 and 4097 bytes fixes the upper bound as inclusive; the next check fixes the
  // lower one, since empty text is refused.
  EXPECT_FALSE(rule::fits(std::string(4097, 'x'), rule::printable_4096));
  EXPECT_FALSE(rule::fits("", rule::printable_4096));
  // The space is what separates name_1024 from printable_1024: the same "a b" passes above. Both
  // presets accept no more than their limit, and the next line shows that 1024 itself is still
  // allowed.
  EXPECT_FALSE(rule::fits("a b", rule::name_1024));
  EXPECT_TRUE(rule::fits(std::string(1024, 'x'), rule::name_1024));
}

// Two things vary between the columns: the spelling they accept and the range. "007" and "+7" pass
// only the lenient readers, comment::nostr_kind and lenient u64. "0" fails only the positive rule.
// None accepts a minus sign, surrounding spaces, trailing letters or empty text.
TEST(ValueRules, NumberTestsDifferInSignsZerosAndBounds) {
  const std::vector<Named> tests = {
      {"zap::millisats", [](std::string_view t) { return nd::zap::millisats(t).has_value(); }},
      {"comment::nostr_kind", [](std::string_view t) { return nd::comment::nostr_kind(t).has_value(); }},
      {"canonical u32", [](std::string_view t) { return rule::number(t, rule::canonical_u32).has_value(); }},
      {"positive u32", [](std::string_view t) { return rule::number(t, rule::positive_u32).has_value(); }},
      {"lenient u64", [](std::string_view t) { return rule::number(t, rule::lenient_u64).has_value(); }},
  };
  // The large rows sit on each side of a type's limit. 65535 passes everywhere and 65536 drops
  // nostr_kind; 4294967295 passes the u32 rules and 4294967296 does not; 18446744073709551615 is
  // 2^64 - 1 and one more fails everywhere. The zero-padded row shows that lenient u64 limits the
  // value and not the number of digits, while millisats refuses the same value because of its
  // leading zeros.
  const std::vector<Row> rows = {
      {"0", "11101"},
      {"1", "11111"},
      {"00", "01001"},
      {"007", "01001"},
      {"+7", "01001"},
      {"+", "00000"},
      {"-1", "00000"},
      {"-0", "00000"},
      {"", "00000"},
      {" 1", "00000"},
      {"1 ", "00000"},
      {"1a", "00000"},
      {"65535", "11111"},
      {"65536", "10111"},
      {"4294967295", "10111"},
      {"4294967296", "10001"},
      {"18446744073709551615", "10001"},
      {"18446744073709551616", "00000"},
      {"000000000000000000000018446744073709551615", "00001"},
      {"123456789012345678901", "00000"},
  };
  check_table(tests, rows);
  // The table only checks whether a number is accepted; this one checks the value, which must be
  // read as decimal 42 despite the leading zeros, not as octal.
  EXPECT_EQ(*rule::number("+0042", rule::lenient_u16), 42u);
  // The refusal text is compared whole, so rewording it in the reader breaks this test.
  EXPECT_EQ(nd::zap::millisats("01").error().message(), "invalid event: a zap amount is millisatoshis");
}

// White space and control characters are separate rules here, and some characters fall under both.
// U+2028 is white space only, so "no controls" accepts it. A NUL, 0x7f and U+009F are controls
// only, so the other three columns accept them. A tab and U+0085 are both, and only the group id
// lets them through.
TEST(ValueRules, TextsBoundsWhiteSpaceAndControls) {
  // The last column sets a single field of the rule and leaves the others at their defaults. Its
  // rows show what those defaults allow: empty text, spaces and 257 bytes all pass.
  const std::vector<Named> tests = {
      {"handler identifier", [](std::string_view t) { return nd::handler::check_identifier(t).has_value(); }},
      {"group id", [](std::string_view t) { return rule::fits(t, rule::group_id); }},
      {"token", [](std::string_view t) { return rule::fits(t, rule::token); }},
      {"no controls", [](std::string_view t) { return rule::fits(t, {.controls = false}); }},
  };
  // Lengths come in pairs round a limit: 128 and 129 for the group id, 256 and 257 for the handler
  // identifier. The row with a NUL passes the length 3 explicitly, because building the string
  // from the bare literal would stop at the NUL and leave just "a".
  const std::vector<Row> rows = {
      {"", "0001"},
      {"a", "1111"},
      {std::string(128, 'x'), "1111"},
      {std::string(129, 'x'), "1011"},
      {std::string(256, 'x'), "1011"},
      {std::string(257, 'x'), "0011"},
      {std::string(85, '\xe2'), "1111"},  // bytes count, not characters (not UTF-8 at all here)
      {"a b", "0101"},
      {"a\tb", "0100"},
      {"a\u2028b", "0101"},
      {"a\u0085b", "0100"},
      {std::string("a\0b", 3), "1110"},
      {"a\x7f", "1110"},
      {"a\u009f", "1110"},
      {"a\u00a1", "1111"},
  };
  check_table(tests, rows);
  // Pins the message for empty input as well as the refusal, including the range it promises,
  // which the 256 and 257 rows above confirm.
  EXPECT_EQ(nd::handler::check_identifier("").error().message(),
            "invalid event: a handler identifier contains 1 to 256 characters and no whitespace");
}

TEST(TagScans, SelectByExactNameAndValue) {
  namespace tags = nostr::domain::tags;
  // Built so that each near miss is present: a name differing only in case, a tag with a name but
  // no value, a tag with no elements at all, a value that exists but is empty, a name with a
  // trailing space, and a repeated name. The checks below depend on the positions, index 1 for "E"
  // and index 6 for the first "d", so new entries belong at the end.
  const std::vector<Tag> list = {{"e", "1"}, {"E", "2"}, {"e"}, {}, {"e", ""}, {"imeta "}, {"d", "x"}, {"d", "y"}};
  // These are views into the strings held by list, so list must stay alive and unchanged while
  // they are compared.
  std::vector<std::string_view> values;
  for (auto v : tags::values(list, "e")) values.push_back(v);
  // Of the three "e" tags, the one without a second element is skipped, while the one with an
  // empty second element gives an empty view. Missing and empty are therefore different things to
  // this scan.
  EXPECT_EQ(values, (std::vector<std::string_view>{"1", ""}));
  // Counting goes by name alone, so the "e" tag without a value is included: 3 here against the
  // two values above.
  EXPECT_EQ(tags::count(list, "e"), 3u);
  // The stored name is "imeta " with a trailing space. Names are compared exactly, without
  // trimming or prefix matching.
  EXPECT_EQ(tags::count(list, "imeta"), 0u);
  EXPECT_EQ(tags::count_values(list, "e", 1), 1u);
  // Comparing addresses shows that the result points at the tag inside list and is not a copy, so
  // it is only good for as long as the list is.
  EXPECT_EQ(tags::first(list, "E"), &list[1]);
  EXPECT_EQ(tags::first_with_value(list, "d"), &list[6]);
  // An empty value can be searched for and is found in {"e", ""}.
  EXPECT_TRUE(tags::any_value(list, "e", ""));
  // The value "1" does exist, but under "e". Name and value have to match in the same tag, and
  // case matters.
  EXPECT_FALSE(tags::any_value(list, "E", "1"));

  // A repeat is not an error at this level: the first "d" is returned and the flag tells the
  // caller that another one follows at index 7.
  const auto single = tags::single(list, "d");
  EXPECT_EQ(single.tag, &list[6]);
  EXPECT_TRUE(single.repeated);
  EXPECT_FALSE(tags::single(list, "E").repeated);

  // The readers below take their error from the caller, so one value serves the whole table. The
  // read lambda captures it by reference and returns it as well.
  const nd::error::DomainError refusal = nd::error::InvalidEvent{"bad"};
  // Each case runs the same tags through both readers and writes their outcomes as short strings.
  // The markers "!" and "-" work because no tag value in the table is spelled that way.
  struct Case {
    std::vector<Tag> tags;
    std::string optional, required;  // the value, or "!" for the refusal, or "-" for none
  };
  // The two columns differ only when the tag is absent: optional gives no value and required
  // refuses. A tag that is present but has a missing or empty value is refused by both, and so is
  // a repeated one. {"X", "v"} counts as absent, because the name is compared with its case.
  const std::vector<Case> cases = {
      {{}, "-", "!"},
      {{{"x", "v"}}, "v", "v"},
      {{{"x"}}, "!", "!"},
      {{{"x", ""}}, "!", "!"},
      {{{"x", "v"}, {"x", "w"}}, "!", "!"},
      {{{"X", "v"}}, "-", "!"},
  };
  for (const auto& c : cases) {
    auto optional = tags::optional_value(c.tags, "x", refusal);
    // The result has two layers: the outer one says whether the tags were acceptable, the inner
    // one whether there was a value. The outer test has to come first, since the inner layer may
    // be read only after success, and the value itself takes two dereferences.
    EXPECT_EQ(!optional ? "!" : !*optional ? "-" : std::string(**optional), c.optional);
    auto required = tags::required_value(c.tags, "x", refusal);
    // Only one layer here, because absence is already a refusal.
    EXPECT_EQ(!required ? "!" : std::string(*required), c.required);
  }

  // read_each stops at the first refusal; later tags are never read.
  int reads = 0;
  // The return type is written out because the two return statements have different types, an
  // unexpected error and a string, and a lambda cannot deduce one type from both. The counter goes
  // up before the size check, so a refused tag counts as read too.
  auto read = [&](const Tag& t) -> std::expected<std::string, nd::error::DomainError> {
    ++reads;
    if (t.size() < 2) return std::unexpected(refusal);
    return t[1];
  };
  // The faulty tag is in the middle: the first read succeeds, the second refuses because {"p"} has
  // one element, and {"p", "3"} would succeed if it were reached.
  const std::vector<Tag> scanned = {{"p", "1"}, {"p"}, {"p", "3"}};
  // One refusal fails the whole scan, so the "1" that was already read is not handed back as a
  // partial result.
  EXPECT_FALSE(tags::read_each(scanned, "p", read).has_value());
  // A count of 3 would mean that the scan went on past the refusal, and 1 that the faulty tag was
  // skipped without being offered to the reader.
  EXPECT_EQ(reads, 2);
}

}  // namespace
