// Media: imeta tags, file metadata (kind 1063) and voice messages (kinds 1222, 1244).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/file.h"
#include "nostr/domain/imeta.h"
#include "nostr/domain/voice.h"

namespace {

namespace nd = nostr::domain;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::verdict_of;

// Covers parse_imeta, which reads one tag, and open_imetas, which gathers the imeta tags of an
// event. For a repeated key the test expects get to give the first value, so the later "url x"
// does not displace the PNG address, while all gives the values in tag order.
TEST(MediaTags, ImetaFields) {
  auto media = nd::imeta::parse_imeta(
      Tag{"imeta", "url https://a/b.png#f", "alt a cat on a mat", "fallback https://c", "fallback https://d", "url x"});
  // ASSERT_TRUE leaves the test when parsing was refused, so the dereferences below never touch an
  // error result. The streamed verdict puts the refusal in the failure output.
  ASSERT_TRUE(media) << verdict_of(media);
  EXPECT_EQ(media->get("alt"), "a cat on a mat");
  EXPECT_EQ(media->get("url"), "https://a/b.png#f");
  // Keys are matched by exact case, so a tag that carries "alt" has nothing under "ALT".
  EXPECT_FALSE(media->get("ALT").has_value());
  EXPECT_EQ(media->all("fallback"), (std::vector<std::string_view>{"https://c", "https://d"}));

  struct Case {
    Tag tag;
    std::string message;
  };
  // Each field splits at its first space into key and value, and neither half may be missing:
  // "novalue" has no space, and " m x" starts with one, which leaves no key. A tag that holds
  // nothing but its url is refused too. The tag name must match exactly, so "imeta " with a
  // trailing space is not an imeta tag, and a tag with no elements gets that same refusal.
  const std::vector<Case> cases = {
      {{"imeta"}, "an imeta tag requires a url"},
      {{"imeta", "m image/png"}, "an imeta tag requires a url"},
      {{"imeta", "url https://a", "novalue"}, "an imeta field is a key and a value"},
      {{"imeta", "url https://a", "m "}, "an imeta field is a key and a value"},
      {{"imeta", " m x", "url https://a"}, "an imeta field is a key and a value"},
      {{"imeta", "url https://a"}, "an imeta tag requires a field beside url"},
      {{"imeta", "url ftp://a", "m x"}, "an imeta url is an http URL"},
      {{"imeta", "url https://a b", "m x"}, "an imeta url is an http URL"},
      {{"imeta ", "url https://a", "m x"}, "not an imeta tag"},
      {{}, "not an imeta tag"},
  };
  // The expected message is streamed as well, because one assertion serves every row and the line
  // number alone would not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(verdict_of(nd::imeta::parse_imeta(c.tag)), refusal(c.message)) << c.message;

  // "Imeta" with a capital is passed over rather than refused, so three tags give two results.
  auto all = nd::imeta::open_imetas(
      make_event(1, {{"imeta", "url https://a", "x 1"}, {"Imeta"}, {"imeta", "url https://b", "y 2"}}));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // A malformed imeta fails the whole event; the good tag before it is not returned on its own.
  EXPECT_EQ(verdict_of(nd::imeta::open_imetas(make_event(1, {{"imeta", "url https://a", "x 1"}, {"imeta"}}))),
            refusal("an imeta tag requires a url"));
}

// The base that the file cases start from. It opens as it stands, so a row built on it is refused
// for what that row adds or drops.
std::vector<Tag> file_tags() { return {{"url", "https://files.example/a.png"}, {"m", "image/png"}, {"x", hex64('1')}}; }

// Builds a tag list from the base: first the tags named by drop are removed, then more is
// appended. With drop set to "x", a new x tag replaces the old one; without it the event carries
// two, which is how the duplicate cases are made. The order matters, since dropping after the
// insert would remove the replacement too.
std::vector<Tag> file_with(const std::vector<Tag>& more, std::string_view drop = "") {
  std::vector<Tag> tags = file_tags();
  // Reading t[0] relies on every base tag having a name. The tags in more have not been added yet,
  // so they are not held to that.
  if (!drop.empty()) std::erase_if(tags, [&](const Tag& t) { return t[0] == drop; });
  tags.insert(tags.end(), more.begin(), more.end());
  return tags;
}

// Checks one event with the optional tags filled in, then one with the base tags alone, then the
// refusals and the largest accepted values.
TEST(FileMetadata, ReadsEveryKnownTag) {
  auto file = nd::file::open_file_metadata(make_event(1063,
                                                      file_with({{"ox", hex64('2')},
                                                                 {"size", "0"},
                                                                 {"dim", "1920x1080"},
                                                                 {"magnet", "magnet:?"},
                                                                 {"i", hex64('3')},
                                                                 {"blurhash", "LKO2?U%2Tw=w"},
                                                                 {"fallback", "http://b/c"},
                                                                 {"service", "blossom"},
                                                                 {"thumb", "https://t", ""},
                                                                 {"image", "https://i", hex64('4')},
                                                                 {"summary", "s"},
                                                                 {"alt", "a"},
                                                                 {"unknown"}}),
                                                      "about"));
  ASSERT_TRUE(file) << verdict_of(file);
  // A size of 0 is a real value and must stay distinct from a missing size tag, which the plain
  // event below expects to be unset.
  EXPECT_EQ(file->size, 0u);
  EXPECT_EQ(file->width, 1920u);
  EXPECT_EQ(file->height, 1080u);
  EXPECT_EQ(file->thumb, (nd::file::FileImage{"https://t", std::nullopt}));
  EXPECT_EQ(file->image, (nd::file::FileImage{"https://i", hex64('4')}));
  EXPECT_EQ(file->fallbacks, (std::vector<std::string>{"http://b/c"}));
  EXPECT_EQ(file->content, "about");
  auto plain = nd::file::open_file_metadata(make_event(1063, file_tags()));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->fallbacks.empty());
  EXPECT_FALSE(plain->size.has_value());

  const std::string url = "a file URL is http:// or https://";
  const std::string type = "a file type is one lowercase MIME type";
  const std::string hash = "a file hash is 32 lowercase hex bytes";
  const std::string size = "a file size is one unsigned integer";
  const std::string dim = "a file dimension is <width>x<height>";
  const std::string image = "a file image URL is http:// or https://";
  struct Case {
    std::vector<Tag> tags;
    std::string message;
  };
  const std::vector<Case> cases = {
      {file_with({}, "url"), url},
      {file_with({{"url", "https:///a"}}, "url"), url},
      {file_with({{"url", "https://a/" + std::string(2039, 'x')}}, "url"), url},
      {file_with({{"url", "https://a"}}), url},
      {file_with({{"m", "Image/PNG"}}, "m"), type},
      {file_with({{"m", "image/"}}, "m"), type},
      {file_with({{"m", "image"}}, "m"), type},
      {file_with({{"m", "image/png/x"}}, "m"), type},
      {file_with({{"m", "image/" + std::string(122, 'p')}}, "m"), type},
      {file_with({}, "x"), hash},
      {file_with({{"x", hex64('2')}}), hash},
      {file_with({{"x", hex64('A')}}, "x"), hash},
      {file_with({{"ox", ""}}), hash},
      {file_with({{"size", "00"}}), size},
      {file_with({{"size", "+1"}}), size},
      {file_with({{"size", "18446744073709551616"}}), size},
      {file_with({{"size", "1"}, {"size", "1"}}), size},
      {file_with({{"dim", "1920X1080"}}), dim},
      {file_with({{"dim", "0x10"}}), dim},
      {file_with({{"dim", "010x10"}}), dim},
      {file_with({{"dim", "10x"}}), dim},
      {file_with({{"dim", "x10"}}), dim},
      {file_with({{"magnet", "magnet:? x"}}), "a file magnet URI starts with magnet:?"},
      {file_with({{"magnet", "magnet:x"}}), "a file magnet URI starts with magnet:?"},
      {file_with({{"i", std::string(40, 'A')}}), "a torrent infohash is 40 or 64 lowercase hex characters"},
      {file_with({{"i", std::string(41, 'a')}}), "a torrent infohash is 40 or 64 lowercase hex characters"},
      {file_with({{"blurhash", "LKO2?"}}), "a blurhash uses the blurhash alphabet"},
      {file_with({{"blurhash", std::string(101, 'L')}}), "a blurhash uses the blurhash alphabet"},
      {file_with({{"blurhash", "LKO2?U%2Tw w"}}), "a blurhash uses the blurhash alphabet"},
      {file_with({{"fallback"}}), "a file fallback URL is http:// or https://"},
      {file_with({{"service", std::string(129, 's')}}), "a file service name is non-empty"},
      {file_with({{"service", ""}}), "a file service name is non-empty"},
      {file_with({{"thumb", "https://t"}, {"thumb", "https://t"}}), image},
      {file_with({{"thumb"}}), image},
      {file_with({{"image", "ftp://i"}}), image},
      {file_with({{"image", "https://i", "bad"}}), hash},
      {file_with({{"summary", ""}}), "a file summary is non-empty"},
      {file_with({{"summary", "a"}, {"summary", "b"}}), "a file summary is non-empty"},
      {file_with({{"alt"}}), "a file alt text is non-empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::file::open_file_metadata(make_event(1063, c.tags))), refusal(c.message)) << c.message;
  }
  EXPECT_EQ(verdict_of(nd::file::open_file_metadata(make_event(1064, file_tags()))),
            refusal("a file description has kind 1063"));
  // The accepting side of two limits from the table: 18446744073709551615 is the largest 64-bit
  // unsigned value, and the URL below is 10 + 2038 = 2048 characters.
  EXPECT_TRUE(nd::file::open_file_metadata(make_event(1063, file_with({{"size", "18446744073709551615"}}))));
  EXPECT_TRUE(nd::file::open_file_metadata(
      make_event(1063, file_with({{"url", "https://a/" + std::string(2038, 'x')}}, "url"))));
}

// Covers plain voice messages first, then replies, which also carry comment scopes. The event
// content is the audio address, and an imeta tag may describe the same audio.
TEST(VoiceMessages, AudioUrlAndImeta) {
  const std::string audio = "https://cdn.example/v.m4a";
  // The imeta url repeats the content exactly, as the reader demands; a row below adds just a
  // trailing slash and is refused. The waveform is split at single spaces into 0, 50 and 100.
  auto voice = nd::voice::open_voice_message(
      make_event(1222, {{"imeta", "url " + audio, "waveform 0 50 100", "duration 0", "m audio/mp4"}}, audio));
  ASSERT_TRUE(voice) << verdict_of(voice);
  EXPECT_EQ(voice->waveform, (std::vector<std::uint32_t>{0, 50, 100}));
  EXPECT_EQ(voice->duration, 0u);
  EXPECT_FALSE(voice->comment.has_value());
  // The imeta tag is optional. Without one the waveform is unset rather than an empty list.
  auto bare = nd::voice::open_voice_message(make_event(1222, {}, audio));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->waveform.has_value());
  EXPECT_TRUE(nd::voice::open_voice_message(make_event(1222, {{"imeta", "url " + audio, "m audio/mp4"}}, audio)));

  const std::string im = "url " + audio;
  struct Case {
    std::uint16_t kind;
    std::vector<Tag> tags;
    std::string content;
    std::string message;
  };
  // Some rows hold two faults and so pin the order of checks: the 2049-character content comes
  // with a bare imeta tag, and the content refusal wins. Numbers are strict: "1  2" has a gap
  // between two spaces, "007" has leading zeros, and 4294967296 is 2^32, one more than 32 bits
  // hold. Two imeta tags are refused even when they are identical.
  const std::vector<Case> cases = {
      {1221, {}, audio, "a voice message has kind 1222"},
      {1222, {}, "ftp://a", "voice message content is an http:// or https:// audio URL"},
      {1222,
       {{"imeta"}},
       "https://a/" + std::string(2039, 'x'),
       "voice message content is an http:// or https:// audio URL"},
      {1222, {}, "https://a/b c", "voice message content is an http:// or https:// audio URL"},
      {1222, {{"imeta", im, "m x"}, {"imeta", im, "m x"}}, audio, "a voice message has one imeta tag"},
      {1222, {{"imeta"}}, audio, "an imeta tag requires a url"},
      {1222, {{"imeta", im, "waveform"}}, audio, "an imeta field is a key and a value"},
      {1222, {{"imeta", im, im}}, audio, "an imeta tag repeats url"},
      {1222, {{"imeta", im, "waveform 1", "waveform 1"}}, audio, "an imeta tag repeats waveform"},
      {1222, {{"imeta", im, "duration 7", "duration 7"}}, audio, "an imeta tag repeats duration"},
      {1222, {{"imeta", im, "waveform 1  2"}}, audio, "a waveform value is a whole number"},
      {1222, {{"imeta", im, "waveform 1 2 "}}, audio, "a waveform value is a whole number"},
      {1222, {{"imeta", im, "waveform 4294967296"}}, audio, "a waveform value is a whole number"},
      {1222, {{"imeta", im, "duration 007"}}, audio, "a duration is a whole number of seconds"},
      {1222, {{"imeta", im, "duration +7"}}, audio, "a duration is a whole number of seconds"},
      {1222, {{"imeta", im, "duration 7.5"}}, audio, "a duration is a whole number of seconds"},
      {1222, {{"imeta", im, "duration 4294967296"}}, audio, "a duration is a whole number of seconds"},
      {1222, {{"imeta", "m x"}}, audio, "an imeta tag requires a url"},
      {1222, {{"imeta", "url " + audio + "/", "m x"}}, audio, "an imeta url matches the voice message"},
      {1222, {{"imeta", im}}, audio, "an imeta tag requires another field"},
      {1243, {}, audio, "a voice reply has kind 1244"},
      {1244, {}, "not a url", "a comment is missing K or k"},  // the scopes come before the content
  };
  for (const auto& c : cases) {
    const auto e = make_event(c.kind, c.tags, c.content);
    // Kind 1243 goes to the reply reader on purpose, so that its own kind check is what refuses
    // it. Both calls give the same result type, which lets one variable hold either.
    const auto got = c.kind == 1243 || c.kind == 1244 ? nd::voice::open_voice_reply(e)
                                                      : nd::voice::open_voice_message(e);
    EXPECT_EQ(verdict_of(got), refusal(c.message)) << c.message;
  }

  const std::string root = hex64('5');
  auto reply = nd::voice::open_voice_reply(make_event(1244,
                                                      {{"K", "1222"},
                                                       {"E", root, "", hex64('6')},
                                                       {"P", hex64('6')},
                                                       {"k", "1222"},
                                                       {"e", root, "ws://", hex64('6')},
                                                       {"p", hex64('6')}},
                                                      audio));
  // an empty hint on the E tag is refused by the comment scopes
  EXPECT_EQ(verdict_of(reply), refusal("a comment hint is empty"));
  reply = nd::voice::open_voice_reply(make_event(1244,
                                                 {{"K", "1222"},
                                                  {"E", root},
                                                  {"P", hex64('6')},
                                                  {"k", "1222"},
                                                  {"e", root, "ws://", hex64('6')},
                                                  {"p", hex64('6')}},
                                                 audio));
  ASSERT_TRUE(reply) << verdict_of(reply);
  ASSERT_TRUE(reply->comment.has_value());
  // The upper-case and lower-case tags name the same event and kind, so the reply answers the root
  // itself and counts as top level.
  EXPECT_TRUE(nd::comment::is_top_level(*reply->comment));
}

}  // namespace
