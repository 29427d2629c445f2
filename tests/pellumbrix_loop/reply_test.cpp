// The reply tap over streamed next actions, paragraph settling, the shortening
// rule, and the forms of prompt images.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "pellumbrix_loop/images.h"
#include "pellumbrix_loop/reply.h"
#include "pellumbrix_loop/state.h"
#include "platform/json_text.h"

namespace pellumbrix_loop_test {
namespace reply_tests {

using pellumbrix_loop::reply::settled;
using pellumbrix_loop::reply::Tap;
using Json = nlohmann::ordered_json;

// Feeds the text in pieces of `size` bytes, never cutting a character.
Tap tapped(std::string_view text, std::size_t size) {
  Tap tap;
  while (!text.empty()) {
    // `size` must be at least 1, or nothing would be taken and the loop would not end. The step
    // below moves past UTF-8 continuation bytes (10xxxxxx), so with size 1 a two-byte character
    // still goes in whole.
    std::size_t take = std::min(size, text.size());
    while (take < text.size() && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) ++take;
    tap.feed(text.substr(0, take));
    text.remove_prefix(take);
  }
  return tap;
}

TEST(ReplyTap, CollectsTheTopLevelReplyInAnyPieces) {
  // The word "reply" also appears as a value, as a nested key and inside a list, and a second
  // top-level reply follows. The first top-level one alone may be collected, with the code fence
  // around the object ignored.
  const std::string stream = "```json\n{\"rationale\":\"reply\",\"nested\":{\"reply\":\"no\"},\"list\":[\"reply\"],"
                             "\"reply\":\"Line one\\nLine \\\"two\\\" \\u00e9\",\"reply\":\"again\"}\n```";
  // Size 1 splits keys and escapes over many calls, while 1000 delivers the whole stream at once;
  // the result must not depend on it.
  for (std::size_t size : {1u, 2u, 7u, 1000u}) {
    const Tap tap = tapped(stream, size);
    EXPECT_EQ(tap.text(), "Line one\nLine \"two\" \xc3\xa9") << size;
    EXPECT_TRUE(tap.closed());
  }
  Tap partial;
  EXPECT_FALSE(partial.feed(""));
  EXPECT_FALSE(partial.feed("{\"reply\""));
  EXPECT_FALSE(partial.feed(":"));
  // feed returns true once text of the reply arrives. The key and the colon before it give false.
  EXPECT_TRUE(partial.feed(" \"Hi"));
  EXPECT_FALSE(partial.closed());
  // The closing quote adds no text but still reports true, so a caller learns that the reply has
  // ended.
  EXPECT_TRUE(partial.feed("\""));
  EXPECT_TRUE(partial.closed());
  // Once closed, a later reply key changes nothing.
  EXPECT_FALSE(partial.feed(",\"reply\":\"more\"}"));
}

TEST(ReplyTap, DecodesEscapes) {
  struct Case {
    std::string escaped;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},  // a surrogate pair: U+1F600
      {"\\ud83dx", "x"},                       // a high surrogate before a plain character is dropped
      {"\\ude00", "\xef\xbf\xbd"},             // a lone low surrogate
      {"\\u0041\\u00e9", "A\xc3\xa9"},
      {"\\b\\f\\n\\r\\t\\/\\\\", "\b\f\n\r\t/\\"},
      {"\\u12g4z", "4z"},  // a non-hex digit ends the escape and is dropped
  };
  for (const Case& c : cases) {
    // Fed one character at a time, so a half-read escape, or the first half of a surrogate pair,
    // has to be kept between calls.
    const Tap tap = tapped("{\"reply\":\"" + c.escaped + "\"}", 1);
    EXPECT_EQ(tap.text(), c.decoded) << c.escaped;
  }
}

TEST(ReplyTap, SettlesWholeParagraphs) {
  const std::string text = "First paragraph.\n\nSecond";
  // The result is an offset just past the blank line: 16 characters plus two newlines make 18.
  // With the last argument true the unfinished paragraph counts too.
  EXPECT_EQ(settled(text, 0, false), 18u);
  EXPECT_EQ(settled(text, 0, true), text.size());
  EXPECT_EQ(settled("line one\nline two", 0, false), 0u);
  EXPECT_EQ(settled("Intro.\n```\ncode\n\nmore\n", 0, false), 0u) << "a blank line inside an open fence";
  // The paragraph before the fence settles at 8; the blank line within the open fence does not
  // move that on.
  EXPECT_EQ(settled("Intro.\n\n```\ncode\n\nmore\n", 0, false), 8u);
  // Once the fence is closed, blank lines count again: 8 + 13 for the fenced block + 7 for "after"
  // and its blank line = 28.
  EXPECT_EQ(settled("Intro.\n\n```\ncode\n```\nafter\n\n", 0, false), 28u);
  EXPECT_EQ(settled("\n\n\n", 0, false), 0u) << "blank lines alone";
  // The second argument is where settling got to earlier. The result doesn't fall below it, except
  // that an offset past the end is brought back to the text's length, 3.
  EXPECT_EQ(settled("abc", 2, false), 2u);
  EXPECT_EQ(settled("abc", 9, false), 3u);
  EXPECT_EQ(settled("A.\n\nB.\n\nC", 4, false), 8u);
}

TEST(StateCut, KeepsAHeadAndATailAroundAMarker) {
  using pellumbrix_loop::state::cut;
  // Six characters fit into 3 + 3 exactly, so nothing is cut; the seventh brings in the marker.
  EXPECT_EQ(cut("abcdef", 3, 3), "abcdef");
  EXPECT_EQ(cut("abcdefg", 3, 3), "abc\n[\u2026 1 characters left out \u2026]\nefg");
  // Counts characters, not bytes: six bytes here are three characters, of which two are left out.
  EXPECT_EQ(cut("\xc3\xa9\xc3\xa9\xc3\xa9", 1, 0), "\xc3\xa9\n[\u2026 2 characters left out \u2026]\n");
  EXPECT_EQ(cut("abc", 0, 1), "\n[\u2026 2 characters left out \u2026]\nc");
  // Characters that followed and were not kept count as left out, and cut always.
  EXPECT_EQ(cut("abcdefg", 3, 3, 5), "abc\n[\u2026 9 characters left out \u2026]\n");
  // The text would fit, but one character is known to have followed, so the marker appears. In the
  // check above, 4 cut here and 5 that followed give 9, and no tail is shown because it wouldn't
  // be the real end.
  EXPECT_EQ(cut("ab", 3, 0, 1), "ab\n[\u2026 1 characters left out \u2026]\n");
  EXPECT_EQ(cut("", 0, 0), "");
}

TEST(Images, FormsAndSummaries) {
  using pellumbrix_loop::images::InputImage;
  const InputImage empty("image/png", {});
  // No bytes still make a well-formed data URL, with nothing after the comma.
  EXPECT_EQ(platform::json::compact(empty.codex()), R"({"type":"input_image","image_url":"data:image/png;base64,"})");
  EXPECT_EQ(empty.record(),
            Json({{"media_type", "image/png"}, {"bytes", 0}, {"digest", nostr::contracts::json::digest_bytes("")}}));
  const InputImage jpeg("image/jpeg", {0xff, 0xd8, 0xff});
  EXPECT_EQ(platform::json::compact(jpeg.claude()),
            R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"}})");
  const InputImage copy = jpeg;
  // Compares the pointers, not the contents, so a copy that duplicated the bytes would fail.
  EXPECT_EQ(copy.data.get(), jpeg.data.get()) << "copies share the bytes";

  const Json request = Json::parse(R"([
    {"type": "input_image", "image_url": "data:image/jpeg;base64,/9j/", "detail": "auto"},
    {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "not base64"}},
    {"source": {"data": "AAAA", "type": "Base64"}},
    {"type": "base64", "data": {"data": "AAAA"}},
    {"image_url": "photo.png"},
    {"image_url": "xx;base64,AAAA"},
    {"image_url": "data:;base64,AAAA"},
    {"image_url": {"url": "data:image/png;base64,AAAA"}},
    {"type": "base64", "data": "AAA"},
    {"type": "base64", "data": "-_-_"}
  ])");
  // Image data in a known place is replaced by its type, size and digest, and everything around it
  // stays. Entries that don't have the exact form, such as "Base64" with a capital or data that is
  // an object, come back unchanged.
  const Json copy_of = pellumbrix_loop::images::redacted(request);
  EXPECT_EQ(copy_of[0],
            Json::parse(R"({"type":"input_image","image_url":{"media_type":"image/jpeg","bytes":3,)"
                        R"("digest":")" +
                        nostr::contracts::json::digest_bytes(std::string("\xff\xd8\xff")) + R"("},"detail":"auto"})"));
  // Data in the right place that doesn't decode is still taken out and marked unreadable, so the
  // raw text isn't carried along.
  EXPECT_EQ(copy_of[1]["source"]["data"], Json::parse(R"({"media_type":"image/png","unreadable":true})"));
  EXPECT_EQ(copy_of[2], request[2]);
  EXPECT_EQ(copy_of[3], request[3]);
  EXPECT_EQ(copy_of[4], request[4]);
  EXPECT_EQ(copy_of[5], request[5]);
  // A data URL without a media type still counts, with an empty type; "AAAA" decodes to 3 bytes.
  EXPECT_EQ(copy_of[6]["image_url"]["media_type"], "");
  EXPECT_EQ(copy_of[6]["image_url"]["bytes"], 3);
  EXPECT_EQ(copy_of[7], request[7]);
  // Decoding is strict: missing padding, and in the next entry the URL variant of the alphabet,
  // make the data unreadable.
  EXPECT_EQ(copy_of[8]["data"], Json::parse(R"({"media_type":"","unreadable":true})"));
  EXPECT_EQ(copy_of[9]["data"]["unreadable"], true);
}

TEST(Images, OnlyImagesOfAKnownTypeAndSizeComeIn) {
  using pellumbrix_loop::images::InputImage;
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  EXPECT_TRUE(InputImage::make("image/png", png));
  EXPECT_TRUE(InputImage::make("image/gif", {'G', 'I', 'F', '8', '9', 'a'}));
  // Four bytes sit between RIFF and WEBP; zeros there are accepted.
  EXPECT_TRUE(InputImage::make("image/webp", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}));
  EXPECT_EQ(InputImage::make("image/svg+xml", {'<'}).error().message(),
            "\"image/svg+xml\" isn't an image type models read (image/png, image/jpeg, image/gif or image/webp)");
  // The type is quoted with its own quote mark escaped. rfind with position 0 returning 0 means
  // the message starts with this text.
  EXPECT_EQ(InputImage::make("image/png;base64,AAAA\"", png)
                .error()
                .message()
                .rfind("\"image/png;base64,AAAA\\\"\" isn't", 0),
            0u);
  EXPECT_EQ(InputImage::make("image/jpeg", png).error(),
            pellumbrix_loop::Error::invalid_input("the bytes given as image/jpeg aren't that kind of image"));
  std::vector<std::uint8_t> huge(pellumbrix_loop::images::max_image_bytes + 1, 0);
  // A proper JPEG start makes the size the one thing wrong: one byte over 20 * 1024 * 1024 =
  // 20'971'520.
  huge[0] = 0xff, huge[1] = 0xd8, huge[2] = 0xff;
  EXPECT_EQ(InputImage::make("image/jpeg", std::move(huge)).error().message(),
            "the image/jpeg image has 20971521 bytes, more than the 20971520 a prompt image may have");
}

}  // namespace reply_tests
}  // namespace pellumbrix_loop_test
