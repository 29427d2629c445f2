/*
 * Checks Nostr events from text to signature: JSON reading and writing, canonical bytes, id and
 * signature checks, tag lookups, the wording of domain errors, and hex decoding. Reading tests
 * feed Event::from_text and compare the outcome either with a literal message or with
 * Event::from_json run over a separate nlohmann parse, which acts as the reference reader. Crypto
 * tests start from an event signed with one fixed key and alter copies of it, so a failure can be
 * traced to that change. Tag tests need no signature and build bare events instead. The only state
 * shared between tests is constant, so they can run in any order or alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "platform/json_text.h"

namespace {

using nostr::domain::error::DomainError;
using nostr::domain::event::Event;
using nostr::domain::event::Tag;
using nostr::domain::expanded::RelaySigner;
using Kind = DomainError::Kind;

// Thirty-two bytes of lower-case hex holding the number 3. A fixed key gives the same pubkey on
// each run, and therefore the same event id for the same input.
const std::string kSecret = "0000000000000000000000000000000000000000000000000000000000000003";

// Builds an event that passes validate_crypto, with fixed time and kind, so only tags and content
// vary between callers. GoogleTest's ASSERT macros need a function returning void, which is why
// EXPECT is used here.
Event signed_event(std::vector<Tag> tags = {{"p", "a"}}, std::string content = "hello") {
  auto signer = RelaySigner::from_secret_hex(kSecret);
  EXPECT_TRUE(signer.has_value());
  auto e = signer->sign(1700000000, 1, std::move(tags), std::move(content));
  EXPECT_TRUE(e.has_value());
  return *e;
}

// Upper-cases ASCII text by value, leaving the caller's string alone. The cast to unsigned char
// matters because std::toupper is undefined for negative values other than EOF, and plain char may
// be signed.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- reading and writing ----

TEST(EventJson, ReadsMembersInAnyOrderAndWritesDeclarationOrder) {
  // Puts the members in reverse order with both integers at their type's maximum: 65535 for the
  // 16-bit kind and 2^64-1 for created_at. The unknown member "relay" must be skipped whole, and
  // the repeated key "a" inside it must not count as a duplicate field of the event.
  const std::string reversed =
      R"({"sig":"s","content":"c","tags":[["e","x","y"],[]],"kind":65535,"created_at":18446744073709551615,)"
      R"("relay":{"nested":[1,{"a":1,"a":2}]},"pubkey":"p","id":"i"})";
  auto e = Event::from_text(reversed);
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->kind, 65535);
  EXPECT_EQ(e->created_at, 18446744073709551615ull);
  ASSERT_EQ(e->tags.size(), 2u);
  EXPECT_EQ(e->tags[0], (Tag{"e", "x", "y"}));
  EXPECT_TRUE(e->tags[1].empty());
  EXPECT_EQ(e->to_compact(), R"({"id":"i","pubkey":"p","created_at":18446744073709551615,"kind":65535,)"
                             R"("tags":[["e","x","y"],[]],"content":"c","sig":"s"})");

  // The same text taken through a parsed value must give an equal event, and the value writer must
  // agree with the direct text writer. The pretty form is then read back, so the layout may add
  // blanks but not change data.
  auto from_value = Event::from_json(nlohmann::ordered_json::parse(reversed));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(*from_value, *e);
  EXPECT_EQ(platform::json::compact(e->to_json()), e->to_compact());
  auto again = Event::from_text(e->to_pretty());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *e);
}

// The array form has no names, so position decides the meaning: the elements follow the same order
// that to_compact writes.
TEST(EventJson, ReadsTheSevenElementArray) {
  auto e = Event::from_text(R"(["i","p",1,2,[["t"]],"c","s"])");
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->to_compact(),
            R"({"id":"i","pubkey":"p","created_at":1,"kind":2,"tags":[["t"]],"content":"c","sig":"s"})");
}

TEST(EventJson, RefusesWrongShapes) {
  // Six of the seven members, without braces and without sig, so a case can close it as it stands
  // or append what it wants to test.
  const std::string base = R"("id":"i","pubkey":"p","created_at":1,"kind":1,"tags":[],"content":"c")";
  struct Case {
    std::string text;
    std::string message;
  };
  // Each message is compared in full. The order of detection shows in the short texts: a repeated
  // id is reported although five other fields are absent, so missing fields are only looked for
  // once the members have been read. A length of 6 and a length of 8 give differently worded
  // messages.
  const std::vector<Case> cases = {
      {"{" + base + "}", "missing field `sig`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      // A fault met before the repeated member is reported first.
      {R"({"kind":-1,"id":"a","id":"b"})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","kind":"1","id":"b"})", R"(invalid type: string "1", expected u16)"},
      {"{" + base + R"(,"sig":"s","kind":2})", "duplicate field `kind`"},
      {R"({"id":"i","pubkey":"p","created_at":1,"kind":65536,"tags":[],"content":"c","sig":"s"})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"id":"i","pubkey":"p","created_at":1.0,"kind":1,"tags":[],"content":"c","sig":"s"})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":"i","pubkey":"p","created_at":1,"kind":1,"tags":[["a",1]],"content":"c","sig":"s"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":"i","pubkey":"p","created_at":1,"kind":1,"tags":{},"content":"c","sig":"s"})",
       "invalid type: map, expected a sequence"},
      {R"({"id":"i","pubkey":"p","created_at":1,"kind":1,"tags":["a"],"content":"c","sig":"s"})",
       R"(invalid type: string "a", expected a sequence)"},
      {R"({"id":7,"pubkey":"p","created_at":1,"kind":1,"tags":[],"content":"c","sig":"s"})",
       "invalid type: integer `7`, expected a string"},
      {R"(["i","p",1,2,[],"c"])", "invalid length 6, expected struct Event with 7 elements"},
      {R"(["i","p",1,2,[],"c","s","x"])", "invalid length 8, expected fewer elements in array"},
      {R"("event")", R"(invalid type: string "event", expected struct Event)"},
  };
  // ASSERT stops at a text that was wrongly accepted, because error() may only be read when there
  // is no value. A wrong message uses EXPECT, so the remaining cases still run.
  for (const auto& c : cases) {
    auto e = Event::from_text(c.text);
    ASSERT_FALSE(e.has_value()) << c.text;
    EXPECT_EQ(e.error(), c.message) << c.text;
  }
}

// Event texts read through the fast strict path against the record reader over a
// plain parse (the same for any JSON text without a repeated key): the same event
// or the same message, for members in any order, missing, extra or of every kind,
// tags of every shape, and the array form.
TEST(EventJson, EveryTextReadsAsTheRecordReaderReadsItsValue) {
  // The fixed seed makes a failure repeatable. The generator's sequence is set by the C++
  // standard, but how std::shuffle consumes it is not, so the texts can differ between standard
  // libraries.
  std::mt19937 random(7517);
  // Gives an index from 0 to n-1. The remainder is undefined for n equal to 0, so callers pass a
  // positive count.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // These are JSON literals with their quotes and escapes already in place. They are spliced into
  // the text as they are and must stay well formed.
  const std::vector<std::string> strings = {R"("")",
                                            R"("abc")",
                                            R"("caf\u00e9 \ud83d\ude00")",
                                            "\"\xE2\x82\xAC\"",
                                            R"("line\nbreak \"q\" \\ \/")",
                                            R"("0123456789abcdef0123456789abcdef")"};
  // The order matters: field() draws created_at and kind from the first five entries only, so
  // moving an entry across that boundary changes how many rounds produce a readable event.
  const std::vector<std::string> numbers = {"0",
                                            "1",
                                            "-0",
                                            "65535",
                                            "65536",
                                            "-1",
                                            "1.0",
                                            "1e3",
                                            "9007199254740993",
                                            "18446744073709551615",
                                            "18446744073709551616"};
  // Held in a std::function because the lambda calls itself, and it needs a name it can capture by
  // reference.
  std::function<std::string(int)> any_value = [&](int depth) -> std::string {
    // Beyond depth 2 only the four scalar cases can be drawn, which ends the recursion. Started at
    // depth 1, containers can appear at depths 1 and 2, and whatever lies at depth 3 is a scalar.
    switch (pick(depth > 2 ? 4 : 6)) {
      case 0: return strings[pick(strings.size())];
      case 1: return numbers[pick(numbers.size())];
      case 2: return pick(2) == 0 ? "null" : "true";
      case 3: return "false";
      case 4: {
        std::string out = "[";
        // The count n is drawn once in the initialiser. Drawing it in the loop condition would
        // pick a new length on each pass.
        for (std::size_t i = 0, n = pick(4); i < n; ++i) out += (i > 0 ? "," : "") + any_value(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (std::size_t i = 0, n = pick(3); i < n; ++i) {
          // The index in the key keeps names distinct within one object (k0, k1), since the
          // comparison holds only for texts without a repeated key.
          out += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + any_value(depth + 1);
        }
        return out + "}";
      }
    }
  };
  // One time in eight the whole value is arbitrary. Otherwise it is a list of zero to four tags
  // with zero to three items each, where about one item in twelve may be something other than a
  // string.
  const auto tags = [&]() -> std::string {
    if (pick(8) == 0) return any_value(1);
    std::string out = "[";
    for (std::size_t i = 0, n = pick(5); i < n; ++i) {
      out += i > 0 ? ",[" : "[";
      for (std::size_t j = 0, m = pick(4); j < m; ++j) {
        out += (j > 0 ? "," : "") + (pick(12) == 0 ? any_value(2) : strings[pick(strings.size())]);
      }
      out += "]";
    }
    return out + "]";
  };
  const std::vector<std::string> names = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};
  // Makes a value for the member at index i of names: numbers for 2 and 3, tags for 4, strings for
  // the rest. One in ten of the non-tag values is of arbitrary kind, to provoke type errors.
  // Reordering names would break these index tests.
  const auto field = [&](std::size_t i) -> std::string {
    const bool odd = pick(10) == 0;
    if (i == 2 || i == 3) return odd ? any_value(1) : numbers[pick(5)];
    if (i == 4) return tags();
    return odd ? any_value(1) : strings[pick(strings.size())];
  };
  std::size_t read = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    if (pick(10) == 0) {
      text = "[";
      // Draws 6, 7 or 8 elements: one short, exact, or one too many. The clamp gives an eighth
      // element the form of a sig, as names ends at index 6.
      for (std::size_t i = 0, n = 6 + pick(3); i < n; ++i) {
        text += (i > 0 ? "," : "") + field(std::min<std::size_t>(i, 6));
      }
      text += "]";
    } else {
      std::vector<std::string> members;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // Each member is left out one time in fifteen, which produces the missing-field cases.
        if (pick(15) != 0) members.push_back("\"" + names[i] + "\":" + field(i));
      }
      // A third of the objects get one or two unknown members. Their names differ from each other
      // and from the seven real ones, so no key is repeated.
      for (std::size_t i = 0, n = pick(3) == 0 ? 1 + pick(2) : 0; i < n; ++i) {
        members.push_back("\"extra" + std::to_string(i) + "\":" + any_value(1));
      }
      std::shuffle(members.begin(), members.end(), random);
      text = "{";
      for (std::size_t i = 0; i < members.size(); ++i) text += (i > 0 ? "," : "") + members[i];
      text += "}";
    }
    // The reference result. The parse throws on malformed JSON, so the generator has to produce
    // well-formed text, however wrong its shape is for an event.
    const auto expected = Event::from_json(nlohmann::ordered_json::parse(text));
    const auto got = Event::from_text(text);
    // When the two sides disagree exactly one of them holds an error, and the conditional prints
    // that one. The streamed part is evaluated only on failure, so error() is not touched when
    // both succeeded.
    ASSERT_EQ(got.has_value(), expected.has_value()) << text << "\n" << (got ? expected.error() : got.error());
    if (got) {
      EXPECT_EQ(*got, *expected) << text;
      ++read;
    } else {
      EXPECT_EQ(got.error(), expected.error()) << text;
    }
  }
  // Guards against an empty success: if nearly all rounds produced faults, the comparison of
  // events would hardly be exercised. More than a tenth of the 3000 texts must be read.
  EXPECT_GT(read, 300u);
}

// Texts at the edges of the common event form (blanks everywhere, every escape,
// texts of many bytes) and just past it (a rarer but valid form, or a fault): each
// reads as the record reader reads its value, each fault with its message.
TEST(EventJson, EdgesOfTheCommonFormReadAsTheirValues) {
  const std::string id = "\"" + std::string(64, 'a') + "\"";
  // Arguments are raw JSON fragments, not plain values, so a case can inject a malformed number or
  // string. The extra fragment follows sig and must bring its own leading comma.
  const auto text = [&](std::string created_at, std::string tags, std::string content, std::string extra = "",
                        std::string kind = "1") {
    return "{\"id\":" + id + ",\"pubkey\":" + id + ",\"created_at\":" + created_at + ",\"kind\":" + kind +
           ",\"tags\":" + tags + ",\"content\":" + content + ",\"sig\":" + id + extra + "}";
  };
  const std::vector<std::string> valid = {
      " \n{ \"sig\" :" + id +
          " ,\t\"kind\": 7 ,\"tags\" : [ [ \"e\" , \"x\" ] , [ ] ] ,\"content\":\"\",\"created_at\":0,"
          "\"pubkey\":" +
          id + ",\"id\":" + id + " } \r\n",
      text("9007199254740991", R"([["t","caf\u00e9"],["p"]])",
           R"("\"\\\/\b\f\n\r\t\u0000 \ud83d\ude00 )"
           "\xF0\x9F\x98\x80\xE2\x82\xAC \x7F\""),
      text("1", "[]", "\"" + std::string(300, 'x') + "\xC3\xA9" + std::string(9, 'y') + "\""),
      text("-0", "[]", R"("")"),
      text("1", "[]", R"("")", R"(,"extra":{"a":[1,2]})"),
      R"({"\u0069d":"x","pubkey":"","created_at":1,"kind":1,"tags":[],"content":"","sig":""})",
      text("1", "[]", R"("")", "", "65536"),
      text("1.0", "[]", R"("")"),
      text("9007199254740992", "[]", R"("")"),
      text("1", R"([["a",1]])", R"("")"),
      text("1", R"([["a"],"b"])", R"("")"),
  };
  for (const auto& t : valid) {
    const auto expected = Event::from_json(nlohmann::ordered_json::parse(t));
    const auto got = Event::from_text(t);
    ASSERT_EQ(got.has_value(), expected.has_value()) << t << "\n" << (got ? expected.error() : got.error());
    if (got) {
      EXPECT_EQ(*got, *expected) << t;
    } else {
      EXPECT_EQ(got.error(), expected.error()) << t;
    }
  }
  // Tested apart from the list above because the nlohmann parse accepts a repeated key without
  // complaint and so cannot supply the expected message.
  const auto repeated = Event::from_text(text("1", "[]", R"("")", ",\"id\":" + id));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(), "duplicate field `id`");
  struct Fault {
    std::string text;
    std::string error;
  };
  // These are not JSON, so no reference value exists and only a part of the message is given. In
  // the last one the tags array is never closed: the reader takes "content" as its next element
  // and then meets a colon where a comma or bracket must follow.
  const std::vector<Fault> faults = {
      {text("1", "[]", "\"a\tb\""), "invalid string: control character"},
      {text("1", "[]", "\"\xC3\x28\""), "invalid string: ill-formed UTF-8 byte"},
      {text("1", R"([["\ud800"]])", R"("")"), "surrogate"},
      {text("1", "[]", R"("\x")"), "invalid string"},
      {text("01", "[]", R"("")"), "expected"},
      {text("1", "[]", R"("")") + "x", "expected end of input"},
      {text("1", "[[]", R"("")"), "expected"},
  };
  for (const auto& f : faults) {
    const auto got = Event::from_text(f.text);
    ASSERT_FALSE(got.has_value()) << f.text;
    EXPECT_NE(got.error().find(f.error), std::string::npos) << f.text << "\n" << got.error();
    EXPECT_NE(got.error().find(" at line 1 column "), std::string::npos) << got.error();
  }
}

TEST(EventJson, SyntaxErrorsNameTheirPlace) {
  // The input ends early, holds a byte that never occurs in UTF-8, or has text after the value. In
  // the last one most fields are missing too, yet the syntax error is the one reported, as shape
  // errors carry no position.
  for (std::string_view text : {R"({"id":)", "{\"id\":\"\xff\"}", R"({"id":"a"} x)"}) {
    auto e = Event::from_text(text);
    ASSERT_FALSE(e.has_value()) << text;
    EXPECT_NE(e.error().find(" at line 1 column "), std::string::npos) << e.error();
  }
}

// An event text is one JSON value and nothing around it but white space, as the
// strict reader has it: no byte-order mark before it, no NUL byte after it.
TEST(EventJson, NothingButBlanksAroundTheValue) {
  // This text is 77 bytes long, so a byte straight after it stands at column 78, the number
  // expected below. Changing the text means changing that column.
  const std::string event = R"({"id":"","pubkey":"","created_at":1,"kind":1,"tags":[],"content":"","sig":""})";
  ASSERT_TRUE(Event::from_text(" \n" + event + "\r\n").has_value());
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" + event, "leading byte order mark at line 1 column 1"},
      {event + std::string("\0junk", 5), "unexpected NUL byte; expected end of input at line 1 column 78"},
      {event + "\n" + std::string("\0", 1), "unexpected NUL byte; expected end of input at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto e = Event::from_text(c.text);
    ASSERT_FALSE(e.has_value()) << c.error;
    EXPECT_EQ(e.error(), c.error);
  }
}

TEST(EventJson, EscapesOnlyWhatJsonRequires) {
  Event e;
  e.created_at = 1;
  e.kind = 1;
  EXPECT_EQ(e.to_compact(), R"({"id":"","pubkey":"","created_at":1,"kind":1,"tags":[],"content":"","sig":""})");
  e.content = "a\n\x01/\x7f\xc3\xa9\"\\";
  EXPECT_EQ(e.to_compact(), "{\"id\":\"\",\"pubkey\":\"\",\"created_at\":1,\"kind\":1,\"tags\":[],"
                            "\"content\":\"a\\n\\u0001/\x7f\xc3\xa9\\\"\\\\\",\"sig\":\"\"}");
  // One tag with no items, which is different from no tags: it must be written as an inner empty
  // array, kept on one line in the pretty form.
  e.tags = {Tag{}};
  EXPECT_NE(e.to_compact().find(R"("tags":[[]])"), std::string::npos);
  EXPECT_NE(e.to_pretty().find("\"tags\": [\n    []\n  ]"), std::string::npos) << e.to_pretty();
}

// ---- canonical form and checks ----

TEST(EventChecks, CanonicalArrayIsExact) {
  // The canonical form is an array starting with 0, followed by pubkey, time, kind, tags and
  // content; id and sig are left out. The event id is a hash of these bytes, so a single extra
  // blank or a different escape would give another id.
  Event e;
  e.pubkey = "pk";
  e.created_at = 18446744073709551615ull;
  e.kind = 7;
  e.tags = {{"e", "x"}, {}};
  e.content = "\x07/\xc3\xa9";
  auto bytes = e.canonical_bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "[0,\"pk\",18446744073709551615,7,[[\"e\",\"x\"],[]],\"\\u0007/\xc3\xa9\"]");
}

TEST(EventChecks, IllFormedUtf8IsASerializationError) {
  Event e = signed_event();
  e.content = "bad \xff byte";
  // Both validators need the canonical bytes first, so text that is not UTF-8 surfaces as a
  // Serialization error rather than as an id mismatch, even though the stored id no longer fits
  // the content.
  auto id = e.computed_id_bytes();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().kind(), Kind::Serialization);
  EXPECT_EQ(e.validate_id().error().kind(), Kind::Serialization);
  EXPECT_EQ(e.validate_crypto().error().kind(), Kind::Serialization);
  e.content = "ok";
  // A lead byte with no continuation byte after it. The text inside tags is held to the same rule
  // as the content.
  e.tags = {{"p", "\xc3"}};
  EXPECT_EQ(e.validate_id().error().kind(), Kind::Serialization);
  // Writing still works: the writer shows the bytes it cannot keep as U+FFFD.
  EXPECT_NE(e.to_compact().find("\xef\xbf\xbd"), std::string::npos);
}

TEST(EventChecks, SignedEventPassesAndTamperingIsCaught) {
  const Event good = signed_event();
  EXPECT_TRUE(good.validate_nip01_structure().has_value());
  EXPECT_TRUE(good.validate_id().has_value());
  EXPECT_TRUE(good.validate_crypto().has_value());

  Event content = good;
  content.content = "hellp";
  auto mismatch = content.validate_crypto();
  ASSERT_FALSE(mismatch.has_value());
  // as<> gives a typed pointer to the fault's data, tested for null before use. In it, actual is
  // the id the event carries and expected is the one recomputed from its fields.
  const auto* m = mismatch.error().as<nostr::domain::error::EventIdMismatch>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->actual, good.id);
  EXPECT_EQ(m->expected, nostr::domain::hex::encode_lower_hex(*content.computed_id_bytes()));

  Event sig = good;
  // Swaps one digit for another that is sure to differ and is still lower-case hex, so decoding
  // succeeds. The id does not cover sig, so the failure comes from signature verification.
  sig.sig[10] = sig.sig[10] == '0' ? '1' : '0';
  EXPECT_EQ(sig.validate_crypto().error().message(), "invalid Schnorr signature");

  Event upper_id = good;
  // The digest is the same but its spelling is not, and ids are compared as lower-case text. This
  // relies on the id containing at least one letter.
  upper_id.id = upper(good.id);
  EXPECT_EQ(upper_id.validate_nip01_structure().error().message(), "id must be 64 lowercase hexadecimal characters");
  auto upper_mismatch = upper_id.validate_id();
  ASSERT_FALSE(upper_mismatch.has_value());
  EXPECT_EQ(upper_mismatch.error().as<nostr::domain::error::EventIdMismatch>()->expected, good.id);

  // A key that is not on the curve passes the structure check but not the crypto one.
  Event off_curve = good;
  // Sixty-four f digits make a number above the secp256k1 field prime, so it cannot be an x
  // coordinate, although it is well-formed hex.
  off_curve.pubkey = std::string(64, 'f');
  EXPECT_TRUE(off_curve.validate_nip01_structure().has_value());
  // The id covers the pubkey, so it is recomputed here; otherwise validate_crypto would report a
  // mismatched id before reaching the key.
  off_curve.id = nostr::domain::hex::encode_lower_hex(*off_curve.computed_id_bytes());
  EXPECT_EQ(off_curve.validate_crypto().error().message(), "pubkey is not a valid x-only secp256k1 key");
}

TEST(EventChecks, StructureReportsTheFirstFault) {
  const Event good = signed_event({{"p", "a"}, {}});
  // The empty tag is covered by the signature: crypto passes, structure does not.
  EXPECT_TRUE(good.validate_crypto().has_value());
  EXPECT_EQ(good.validate_nip01_structure().error().message(), "tags must contain at least a name");

  struct Case {
    std::string id, pubkey, sig, message;
  };
  const std::string h64(64, 'a'), h128(128, 'b');
  // The cases show the order of checks: id, pubkey, sig, then tags. The first has three bad
  // strings and reports the id; the last has three good ones and so reaches the empty tag
  // inherited from good. The case with \xc3\xa9 is 64 bytes long, so length alone does not reveal
  // it. The id is not recomputed here, or the last case would fail earlier.
  const std::vector<Case> cases = {
      {h64.substr(1), "x", "x", "id must be 64 lowercase hexadecimal characters"},
      {h64, h64.substr(1), h128, "pubkey must be 64 lowercase hexadecimal characters"},
      {h64, h64 + "a", h128, "pubkey must be 64 lowercase hexadecimal characters"},
      {h64, "g" + h64.substr(1), h128, "pubkey must be 64 lowercase hexadecimal characters"},
      {h64, "\xc3\xa9" + h64.substr(2), h128, "pubkey must be 64 lowercase hexadecimal characters"},
      {h64, h64, h128.substr(2), "sig must be 128 lowercase hexadecimal characters"},
      {h64, h64, h128, "tags must contain at least a name"},
  };
  for (const auto& c : cases) {
    Event e = good;
    e.id = c.id;
    e.pubkey = c.pubkey;
    e.sig = c.sig;
    auto r = e.validate_nip01_structure();
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// ---- tags ----

Event with_tags(std::uint16_t kind, std::vector<Tag> tags) {
  Event e;
  e.kind = kind;
  e.tags = std::move(tags);
  return e;
}

TEST(EventTags, Expiration) {
  struct Case {
    std::vector<Tag> tags;
    std::optional<std::uint64_t> expected;
  };
  // The first tag named "expiration" decides, even when it has no value: a later valid one is not
  // consulted. One leading plus is accepted, so "+17" gives 17, but a lone plus, a minus, a
  // trailing blank or a number past 2^64-1 gives no value. The name is case-sensitive.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"expiration", "+17"}}, 17},
      {{{"expiration", "18446744073709551615"}}, 18446744073709551615ull},
      {{{"expiration", "18446744073709551616"}}, std::nullopt},
      {{{"expiration"}, {"expiration", "5"}}, std::nullopt},
      {{{"x", "1"}, {"expiration", "5"}, {"expiration", "6"}}, 5},
      {{{"expiration", "17 "}}, std::nullopt},
      {{{"expiration", "-1"}}, std::nullopt},
      {{{"expiration", "+"}}, std::nullopt},
      {{{"expiration", ""}}, std::nullopt},
      {{{"Expiration", "5"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(with_tags(1, c.tags).expiration(), c.expected);
}

TEST(EventTags, ProtectionDistinctParameterAndValues) {
  // Protection needs a tag that is exactly one item, "-", at any position; an extra item cancels
  // it.
  EXPECT_TRUE(with_tags(1, {{"a", "b"}, {"-"}}).is_protected());
  EXPECT_FALSE(with_tags(1, {{"-", "x"}}).is_protected());
  EXPECT_FALSE(with_tags(1, {{"--"}}).is_protected());

  // Kinds 30000 to 39999 are addressable in NIP-01 and have a parameter, taken from the first "d"
  // tag. A missing tag or missing value gives an empty string, while other kinds give nullopt, so
  // callers must keep the two apart.
  EXPECT_EQ(with_tags(30023, {{"d", "post"}, {"d", "other"}}).distinct_parameter(), "post");
  EXPECT_EQ(with_tags(30023, {{"d"}, {"d", "post"}}).distinct_parameter(), "");
  EXPECT_EQ(with_tags(39999, {}).distinct_parameter(), "");
  EXPECT_EQ(with_tags(10002, {{"d", "x"}}).distinct_parameter(), std::nullopt);
  EXPECT_EQ(with_tags(1, {{"d", "x"}}).distinct_parameter(), std::nullopt);

  // Kept as a named object because string_view does not own its text. Tags without a second item
  // are skipped here rather than ending the search, "P" is not "p", and items after the second are
  // ignored.
  const Event e = with_tags(1, {{"p", "a"}, {"p"}, {}, {"q", "b"}, {"p", "c", "x"}, {"P", "d"}});
  std::vector<std::string_view> values;
  for (auto v : e.tag_values("p")) values.push_back(v);
  EXPECT_EQ(values, (std::vector<std::string_view>{"a", "c"}));
  EXPECT_EQ(Tag({"p", "c", "x"}).value(), "c");
  EXPECT_EQ(Tag({"p"}).value(), std::nullopt);
}

// ---- errors and hex ----

TEST(DomainErrors, MessagesAndDebugForms) {
  using namespace nostr::domain::error;
  struct Case {
    DomainError error;
    std::string message;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {EmptyTag{}, "tags must contain at least a name", "EmptyTag"},
      {InvalidHex{"relay secret key", 32}, "relay secret key must be 64 lowercase hexadecimal characters",
       R"(InvalidHex { field: "relay secret key", expected_bytes: 32 })"},
      {EventIdMismatch{"ab", "cd"}, "event id mismatch: expected ab, received cd",
       R"(EventIdMismatch { expected: "ab", actual: "cd" })"},
      {ExpiredEvent{5, 9}, "event expired at 5; current time is 9", "ExpiredEvent { expiration: 5, now: 9 }"},
      {FutureTimestamp{9, 5}, "event timestamp 9 is later than allowed maximum 5",
       "FutureTimestamp { created_at: 9, latest_allowed: 5 }"},
      {InvalidEvent{"x"}, "invalid event: x", R"(InvalidEvent("x"))"},
      {InvalidFilter{"y"}, "invalid NIP-01 filter: y", R"(InvalidFilter("y"))"},
      {InvalidReplacementAddress{std::string("a\"b\\\t\r\n\0\x01\xc3\xa9", 11)},
       "invalid replacement address: \"a\\\"b\\\\\\t\\r\\n\\0\\u{1}\xc3\xa9\"",
       "InvalidReplacementAddress(\"a\\\"b\\\\\\t\\r\\n\\0\\u{1}\xc3\xa9\")"},
      {ReplacementAddressMismatch{}, "events do not have the same replacement address", "ReplacementAddressMismatch"},
      {NotReplaceable{}, "event is not replaceable or addressable", "NotReplaceable"},
      {NotDeletionRequest{}, "event is not a kind 5 deletion request", "NotDeletionRequest"},
      {Serialization{"z"}, "canonical serialization failed: z", R"(Serialization("z"))"},
      {InvalidPublicKey{}, "pubkey is not a valid x-only secp256k1 key", "InvalidPublicKey"},
      {InvalidSignature{}, "invalid Schnorr signature", "InvalidSignature"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DomainHex, DecodesOnlyExactLowerCaseHex) {
  // The template argument counts bytes, so 20 asks for exactly 40 digits. The second pair, "ff",
  // must land in element 1, and encoding must return the original text.
  auto ok = nostr::domain::hex::decode_lower_hex<20>("00ff10a0b1c2d3e4f5968778695a4b3c2d1e0f09", "h");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[1], 0xff);
  EXPECT_EQ(nostr::domain::hex::encode_lower_hex(*ok), "00ff10a0b1c2d3e4f5968778695a4b3c2d1e0f09");
  EXPECT_TRUE((nostr::domain::hex::decode_lower_hex<33>(std::string(66, '0'), "k").has_value()));
  // Apart from the 39- and 41-character strings, each of these is exactly 40 bytes long, so only a
  // check of the characters can refuse them: upper case, an "0x" prefix, a blank, a "g" and a
  // non-ASCII letter.
  for (const std::string& bad :
       {std::string(40, 'A'), std::string(39, 'a'), std::string(41, 'a'), "0x" + std::string(38, 'a'),
        " " + std::string(39, 'a'), std::string(38, 'a') + "g0", std::string(38, 'a') + "\xc3\xa9"}) {
    auto r = nostr::domain::hex::decode_lower_hex<20>(bad, "label");
    ASSERT_FALSE(r.has_value()) << bad;
    // The error must carry the caller's label and the size in bytes, 20, not the 40 characters.
    EXPECT_EQ(r.error(), DomainError(nostr::domain::error::InvalidHex{"label", 20}));
  }
}

}  // namespace
