// Task intents: the worked example's exact text and digest, the validation rules,
// closed reading, and a digest that ignores how the JSON was spelled.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "quorb/fixtures.h"
#include "quorb/task/intent.h"

namespace {

namespace fx = quorb::task::fixtures;
using quorb::task::TaskIntent;

// Valid as it stands, with source_revision, model and images left unset, so a test can spoil one
// field and know the cause. Changing a value here also changes the expected text, size and digest
// below.
TaskIntent worked_example() {
  TaskIntent intent;
  intent.title = "Fix the login form";
  // The line feed is one byte here but is written as a backslash and an n in the compact JSON, so
  // it counts twice towards the 205 bytes.
  intent.prompt = "The submit button does nothing.\nMake it send the form.";
  intent.workspace.path = "/srv/repo";
  intent.configuration.adapter = "scripted";
  return intent;
}

// Pins the encoding to the byte: keys come in a fixed order without spaces, an unset
// source_revision and model are written as null, and an empty image list is left out.
TEST(QuorbTaskIntent, TheWorkedExampleIsTwoHundredFiveBytesWithItsDigest) {
  const std::string expected =
      R"({"title":"Fix the login form","prompt":"The submit button does nothing.\nMake it send the form.",)"
      R"("workspace":{"path":"/srv/repo","source_revision":null},"configuration":{"adapter":"scripted","model":null}})";
  auto text = quorb::task::intent_compact(worked_example());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 205u);
  EXPECT_EQ(*text, expected);
  EXPECT_EQ(quorb::task::intent_digest(worked_example()),
            "sha256:669bb487b1cb225b362fba2fcc70139f78a000e7025baa1f8f1675d13cd03651");
}

TEST(QuorbTaskIntent, ValidationRules) {
  // One character of four bytes in UTF-8, which shows that the title limit counts bytes: 64 of
  // them make 256 and pass, while 65 make 260 and are refused although 65 characters would be far
  // below 256.
  const std::string four_byte = "\xF0\x9F\x98\x80";
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(TaskIntent&)> change;
    bool accepted;
  };
  // Limits are tested on both sides of the edge, such as 40 against 39 and 41 digits for a
  // revision. Blank titles are refused even when the blank is U+3000, and a prompt may hold the
  // tabs and line breaks that a title may not. In a path, .. is refused as a whole component, so
  // /srv/.. fails while /srv/... passes. An unset revision or model is valid, but an empty string
  // in its place is not.
  const Case cases[] = {
      {"title of 256 bytes", [](TaskIntent& i) { i.title = std::string(256, 't'); }, true},
      {"title of 257 bytes", [](TaskIntent& i) { i.title = std::string(257, 't'); }, false},
      {"title of 64 four-byte characters", [&](TaskIntent& i) { i.title = repeat(four_byte, 64); }, true},
      {"title of 65 four-byte characters", [&](TaskIntent& i) { i.title = repeat(four_byte, 65); }, false},
      {"title of spaces", [](TaskIntent& i) { i.title = "   "; }, false},
      {"title of U+3000", [](TaskIntent& i) { i.title = "\u3000"; }, false},
      {"title with a leading space", [](TaskIntent& i) { i.title = " Fix"; }, true},
      {"title with a tab", [](TaskIntent& i) { i.title = "Fix\tit"; }, false},
      {"title with a line feed", [](TaskIntent& i) { i.title = "Fix\nit"; }, false},
      {"prompt with tabs and line breaks", [](TaskIntent& i) { i.prompt = "a\tb\r\nc"; }, true},
      {"prompt with U+0085", [](TaskIntent& i) { i.prompt = "a\u0085b"; }, false},
      {"prompt with U+007F", [](TaskIntent& i) { i.prompt = "a\u007fb"; }, false},
      {"prompt of line feeds", [](TaskIntent& i) { i.prompt = "\n\n\n"; }, false},
      {"prompt of 32,768 bytes", [](TaskIntent& i) { i.prompt = std::string(32'768, 'p'); }, true},
      {"prompt of 32,769 bytes", [](TaskIntent& i) { i.prompt = std::string(32'769, 'p'); }, false},
      {"path of 4,096 bytes", [](TaskIntent& i) { i.workspace.path = "/" + std::string(4095, 'w'); }, true},
      {"path of 4,097 bytes", [](TaskIntent& i) { i.workspace.path = "/" + std::string(4096, 'w'); }, false},
      {"path of the root alone", [](TaskIntent& i) { i.workspace.path = "/"; }, true},
      {"relative path", [](TaskIntent& i) { i.workspace.path = "srv/repo"; }, false},
      {"path beginning with a space", [](TaskIntent& i) { i.workspace.path = " /srv"; }, false},
      {"path with . and doubled separators", [](TaskIntent& i) { i.workspace.path = "/srv/./repo//x/"; }, true},
      {"path with ..", [](TaskIntent& i) { i.workspace.path = "/srv/../etc"; }, false},
      {"path ending in ..", [](TaskIntent& i) { i.workspace.path = "/srv/.."; }, false},
      {"path with three dots", [](TaskIntent& i) { i.workspace.path = "/srv/..."; }, true},
      {"revision of 40 digits", [](TaskIntent& i) { i.workspace.source_revision = std::string(40, 'a'); }, true},
      {"revision of 64 digits", [](TaskIntent& i) { i.workspace.source_revision = std::string(64, '0'); }, true},
      {"revision of 39 digits", [](TaskIntent& i) { i.workspace.source_revision = std::string(39, 'a'); }, false},
      {"revision of 41 digits", [](TaskIntent& i) { i.workspace.source_revision = std::string(41, 'a'); }, false},
      {"upper-case revision", [](TaskIntent& i) { i.workspace.source_revision = std::string(40, 'A'); }, false},
      {"empty revision", [](TaskIntent& i) { i.workspace.source_revision = ""; }, false},
      {"adapter of one letter", [](TaskIntent& i) { i.configuration.adapter = "x"; }, true},
      {"adapter of 128 bytes", [](TaskIntent& i) { i.configuration.adapter = std::string(128, 'a'); }, true},
      {"adapter of 129 bytes", [](TaskIntent& i) { i.configuration.adapter = std::string(129, 'a'); }, false},
      {"adapter beginning with -", [](TaskIntent& i) { i.configuration.adapter = "-a"; }, false},
      {"adapter beginning with _", [](TaskIntent& i) { i.configuration.adapter = "_a"; }, false},
      {"adapter beginning with .", [](TaskIntent& i) { i.configuration.adapter = ".a"; }, false},
      {"adapter with a slash", [](TaskIntent& i) { i.configuration.adapter = "a/b"; }, false},
      {"empty adapter", [](TaskIntent& i) { i.configuration.adapter = ""; }, false},
      {"mixed adapter", [](TaskIntent& i) { i.configuration.adapter = "a1.b_c-d"; }, true},
      {"empty model", [](TaskIntent& i) { i.configuration.model = ""; }, false},
      {"model with slashes", [](TaskIntent& i) { i.configuration.model = "vendor/model/"; }, true},
      {"model beginning with a slash", [](TaskIntent& i) { i.configuration.model = "/m"; }, false},
      {"any images",
       [](TaskIntent& i) {
         // The digest x, the zero size and the 500-byte name all pass, so success from
         // validate_intent is no proof that the images are well formed.
         i.images.push_back({"x", "text/plain", 0, std::string(500, 'n')});
       },
       true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    TaskIntent intent = worked_example();
    c.change(intent);
    auto result = quorb::task::validate_intent(intent);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!result) {
      // Refusals share one message that does not name the field at fault, so the case name is what
      // tells a failing case apart.
      EXPECT_EQ(result.error().message(),
                "task intent has an invalid title, prompt, workspace, revision, or requested configuration");
    }
  }
}

TEST(QuorbTaskIntent, DigestIgnoresSpellingButCoversImages) {
  // Leaves out source_revision and model and gives an empty image list; the second text writes
  // both as null and omits images, and the two must still read as equal.
  const auto plain =
      fx::parse(R"({"title":"T","prompt":"P","workspace":{"path":"/w"},"configuration":{"adapter":"a"},"images":[]})");
  const auto respelled = fx::parse(
      R"({"configuration":{"model":null,"adapter":"\u0061"},)"
      R"("workspace":{"source_revision":null,"path":"\/w"},"prompt":"P","title":"\u0054"})");
  auto a = quorb::task::intent_from_json(plain);
  auto b = quorb::task::intent_from_json(respelled);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(quorb::task::intent_digest(*a), quorb::task::intent_digest(*b));

  TaskIntent with_image = *a;
  with_image.images.push_back({fx::prefixed_digest('a'), "image/png", 10, "shot.png"});
  // A list that holds an image is written after configuration, its members in the order digest,
  // media_type, size, name.
  EXPECT_EQ(quorb::task::intent_compact(with_image),
            R"({"title":"T","prompt":"P","workspace":{"path":"/w","source_revision":null},)"
            R"("configuration":{"adapter":"a","model":null},"images":[{"digest":")" +
                fx::prefixed_digest('a') + R"(","media_type":"image/png","size":10,"name":"shot.png"}]})");
  // Differs from with_image in the image's name alone, so unequal digests show that even the name
  // is covered.
  TaskIntent renamed = with_image;
  renamed.images[0].name = "other.png";
  EXPECT_NE(quorb::task::intent_digest(with_image), quorb::task::intent_digest(renamed));
}

TEST(QuorbTaskIntent, ReadingIsClosed) {
  // Each text is well-formed JSON, so the refusal has to come from intent_from_json. An unknown
  // member is refused at the top, in workspace, in configuration and in an image. Images may be
  // absent or an empty list, as the test above shows, but not null.
  const char* refused[] = {
      R"({"title":"T","prompt":"P","workspace":{"path":"/w"},"configuration":{"adapter":"a"},"images":null})",
      R"({"title":"T","prompt":"P","workspace":{"path":"/w"},"configuration":{"adapter":"a"},"extra":1})",
      R"({"title":"T","prompt":"P","workspace":{"path":"/w","x":1},"configuration":{"adapter":"a"}})",
      R"({"title":"T","prompt":"P","workspace":{"path":"/w"},"configuration":{"adapter":"a","x":1}})",
      R"({"title":"T","prompt":"P","workspace":{"path":"/w"}})",
      R"({"title":1,"prompt":"P","workspace":{"path":"/w"},"configuration":{"adapter":"a"}})",
      R"({"title":"T","prompt":"P","workspace":"/w","configuration":{"adapter":"a"}})",
      R"({"title":"T","prompt":"P","workspace":{"path":"/w"},"configuration":{"adapter":"a"},)"
      R"("images":[{"digest":"d","media_type":"m","size":-1,"name":"n"}]})",
      R"({"title":"T","prompt":"P","workspace":{"path":"/w"},"configuration":{"adapter":"a"},)"
      R"("images":[{"digest":"d","media_type":"m","size":1,"name":"n","x":0}]})",
  };
  for (const char* text : refused) EXPECT_FALSE(quorb::task::intent_from_json(fx::parse(text)).has_value()) << text;
}

TEST(QuorbTaskIntent, AnIntentThatIsNotUtf8CannotBeEncoded) {
  TaskIntent intent = worked_example();
  // The byte 0xff occurs nowhere in UTF-8. Both calls must fail rather than replace it, since
  // different prompts could otherwise end up with the same text and digest.
  intent.prompt = "bad \xff byte";
  EXPECT_FALSE(quorb::task::intent_compact(intent).has_value());
  EXPECT_FALSE(quorb::task::intent_digest(intent).has_value());
}

}  // namespace
