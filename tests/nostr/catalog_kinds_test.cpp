// Readers of catalogued media: torrents and torrent comments, podcasts, picture
// and video posts, media server lists and application data.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/app_data.h"
#include "nostr/domain/blossom.h"
#include "nostr/domain/picture.h"
#include "nostr/domain/podcast.h"
#include "nostr/domain/storage.h"
#include "nostr/domain/torrent.h"
#include "nostr/domain/video.h"

namespace {

namespace nd = nostr::domain;
using kind_test::Event;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::verdict_of;

// Serves as the pubkey in p tags, in annotate-user fields and as the author in an e tag.
const std::string kMediaKey = hex64('1');
const std::string kMediaId = hex64('a');

TEST(Torrents, FilesTrackersAndCatalogIds) {
  using C = nd::torrent::CatalogId;
  // Several values are spelled in unusual ways that the reader must accept: an upper-case hash, a
  // size and an id with a plus sign, a tracker with no host, and blanks around a tcat segment.
  auto torrent = nd::torrent::open_torrent(make_event(2003,
                                                      {{"x", std::string(40, 'A')},
                                                       {"file", "./a/b.mkv", "+10"},
                                                       {"tracker", "http://"},
                                                       {"tracker", "udp://t:80"},
                                                       {"i", "tcat:video, movie ,4k"},
                                                       {"i", "newznab:2045"},
                                                       {"i", "imdb:tt15239678"},
                                                       {"i", "tmdb:movie:693134"},
                                                       {"i", "mal:anime:9253"},
                                                       {"i", "anilist:anime:1"},
                                                       {"i", "ttvdb:series:+5"},
                                                       {"t", "Movie"},
                                                       {"title", "Dune"}},
                                                      "description"));
  // Stops on a refusal, since the lines below read through the result, and prints the refusal's
  // text.
  ASSERT_TRUE(torrent) << verdict_of(torrent);
  // The hash went in as forty capital letters. Hex is folded to lower case, so two spellings of
  // one hash compare equal.
  EXPECT_EQ(torrent->info_hash, std::string(40, 'a'));
  EXPECT_EQ(torrent->files, (std::vector<nd::torrent::TorrentFile>{{"./a/b.mkv", 10}}));
  EXPECT_EQ(torrent->trackers, (std::vector<std::string>{"http://", "udp://t:80"}));
  // ASSERT and not EXPECT, because the lines below index as far as 6.
  ASSERT_EQ(torrent->catalog_ids.size(), 7u);
  // Compares whole variants, so both the alternative and its segments must match. The middle
  // segment has lost the blanks around it.
  EXPECT_EQ(torrent->catalog_ids[0].value, (decltype(C::value){C::Tcat{{"video", "movie", "4k"}}}));
  // std::get throws if the id was read as another alternative, so these lines check the type along
  // with the field.
  EXPECT_EQ(std::get<C::Newznab>(torrent->catalog_ids[1].value).category, 2045u);
  EXPECT_EQ(std::get<C::Imdb>(torrent->catalog_ids[2].value).id, "tt15239678");
  EXPECT_EQ(std::get<C::Tmdb>(torrent->catalog_ids[3].value).id, 693134u);
  EXPECT_EQ(std::get<C::Mal>(torrent->catalog_ids[4].value).media, "anime");
  // Index 6 is the last of the seven i tags, and its "+5" reads as 5.
  EXPECT_EQ(std::get<C::Ttvdb>(torrent->catalog_ids[6].value).id, 5u);
  // Topics keep their case, unlike the info hash.
  EXPECT_EQ(torrent->topics, (std::vector<std::string>{"Movie"}));
  EXPECT_EQ(torrent->title, "Dune");
  // These 32 characters are the whole base32 alphabet, a to z and 2 to 7. Base32 is folded to
  // upper case, the opposite of hex.
  const std::string base32 = "abcdefghijklmnopqrstuvwxyz234567";
  EXPECT_EQ(nd::torrent::info_hash(base32), "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");

  // A hash and a file that are valid by themselves, so a row made by `with` is refused for the
  // tags it adds.
  const std::vector<Tag> base = {{"x", std::string(40, 'a')}, {"file", "a", "1"}};
  const auto with = [&](std::vector<Tag> more) { return kind_test::with_tags(2003, base, more); };
  // Length and alphabet both count: 41 hex digits fail on length, while 31 letters A and a 1 have
  // the right length for base32 but hold a character outside its alphabet.
  const std::string hash = "a torrent info hash is 40 hex characters or 32 base32 characters";
  // Relative means no leading slash, no ".." segment, no empty segment, including one after a
  // final slash, and no zero byte. A leading "./" is accepted above. The zero-byte row states its
  // length of 3, because the literal would otherwise end after the first letter.
  const std::string path = "a torrent file path is a relative path";
  // The size is read before the path is judged: "/etc" with size "x" gets this message. A tag with
  // no path at all still gets the path message. 18446744073709551616 is 2^64, one past the largest
  // 64-bit value, and is refused instead of wrapping to 0.
  const std::string size = "a torrent file size is a number of bytes";
  const std::string tracker = "a tracker is a udp, http, or https URL";
  // Given for an unknown prefix, a value without a colon, or an absent value. Once the prefix is
  // known, messages about its own form apply. A newznab category must fit 32 bits: 4294967295
  // passes and 4294967296 does not.
  const std::string catalog = "a torrent catalog id uses tcat, newznab, imdb, tmdb, ttvdb, mal, or anilist";
  // Rows with two faults fix the order of the checks. The hash "bad" beside the path "/etc"
  // reports the path, so the form of the hash is judged after the files. A repeated or empty x is
  // reported ahead of the absent file, and the repeat counts even when both values are equal.
  kind_test::check_reader(nd::torrent::open_torrent,
                          {
                              {make_event(2004), "a torrent has kind 2003"},
                              {make_event(2003), "a torrent requires one info hash"},
                              {make_event(2003, {{"x", "a"}, {"x", "a"}}), "a torrent repeats a single-value tag"},
                              {make_event(2003, {{"x", ""}}), "a torrent tag is empty"},
                              {make_event(2003, {{"x", std::string(41, 'a')}, {"file", "a", "1"}}), hash},
                              {make_event(2003, {{"x", std::string(31, 'A') + "1"}, {"file", "a", "1"}}), hash},
                              {make_event(2003, {{"x", "bad"}, {"file", "/etc", "1"}}), path},
                              {make_event(2003, {{"x", std::string(40, 'a')}, {"tracker", "http://t"}}),
                               "a torrent lists at least one file"},
                              {with({{"file", "a/../b", "10"}}), path},
                              {with({{"file", "a/", "10"}}), path},
                              {with({{"file", "a//b", "10"}}), path},
                              {with({{"file", std::string("a\0b", 3), "10"}}), path},
                              {with({{"file"}}), path},
                              {with({{"file", "a"}}), size},
                              {with({{"file", "/etc", "x"}}), size},
                              {with({{"file", "a", "-5"}}), size},
                              {with({{"file", "a", "+"}}), size},
                              {with({{"file", "a", "18446744073709551616"}}), size},
                              {with({{"tracker", "udp://"}}), tracker},
                              {with({{"tracker", "HTTP://tracker"}}), tracker},
                              {with({{"tracker", "udp://tracker:80 x"}}), tracker},
                              {with({{"tracker"}}), tracker},
                              {with({{"i", "tcat:video,,4k"}}), "a tcat path has no empty segments"},
                              {with({{"i", "tcat:"}}), "a tcat path has no empty segments"},
                              {with({{"i", "newznab:4294967296"}}), "a newznab category is a number"},
                              {with({{"i", "newznab:4294967295"}}), ""},
                              {with({{"i", "imdb:tt"}}), "an imdb id is tt followed by digits"},
                              {with({{"i", "imdb:123"}}), "an imdb id is tt followed by digits"},
                              {with({{"i", "tmdb:Movie:1"}}), "a tmdb id names a media type and a number"},
                              {with({{"i", "anilist:anime"}}), "a anilist id names a media type and a number"},
                              {with({{"i", "mal:film:1"}}), "a mal id is anime or manga"},
                              {with({{"i", "mal:"}}), "a catalog id names a media type and a number"},
                              {with({{"i", "isbn:123"}}), catalog},
                              {with({{"i", "imdb"}}), catalog},
                              {with({{"i"}}), catalog},
                              {with({{"t", ""}}), "a torrent topic is empty"},
                              {with({{"title", "a"}, {"title", "b"}}), "a torrent repeats a single-value tag"},
                          });
}

TEST(Torrents, CommentThreads) {
  const std::string a = hex64('a'), b = hex64('b'), c = hex64('c');
  struct Case {
    std::vector<Tag> tags;
    // Stays empty when the comment gives a single reference that is not marked root.
    std::optional<std::string> root;
    std::string parent;
    std::vector<std::string> mentions;
  };
  // Without markers the position decides: of a, b and c the first is the root, the last the parent
  // and the middle one a mention. With markers the marks decide, and an unmarked tag becomes a
  // mention, as c does in the third row. A root with no reply is also the parent. The last row
  // accepts an author's pubkey as the fifth element.
  const std::vector<Case> cases = {
      {{{"e", a}}, {}, a, {}},
      {{{"e", a, "", "root"}, {"e", b, "", "reply"}}, a, b, {}},
      {{{"e", a, "wss://r", "root"}, {"e", c, ""}}, a, a, {c}},
      {{{"e", b, "", "reply"}}, {}, b, {}},
      {{{"e", a}, {"e", b}, {"e", c}}, a, c, {b}},
      {{{"e", a, "ws://", "root", kMediaKey}}, a, a, {}},
  };
  for (const auto& k : cases) {
    auto comment = nd::torrent::open_torrent_comment(make_event(2004, k.tags, "nice"));
    ASSERT_TRUE(comment) << verdict_of(comment);
    EXPECT_EQ(comment->root, k.root);
    EXPECT_EQ(comment->parent, k.parent);
    EXPECT_EQ(comment->mentions, k.mentions);
  }
  const std::string id = "a torrent comment event id is 32 lowercase hex bytes";
  kind_test::check_reader(
      nd::torrent::open_torrent_comment,
      {
          {make_event(2003, {{"e", a}}), "a torrent comment has kind 2004"},
          {make_event(2004), "a torrent comment names the torrent"},
          {make_event(2004, {{"e"}}), id},
          {make_event(2004, {{"e", hex64('A')}}), id},
          {make_event(2004, {{"e", a, "", "root", ""}}), "a referenced author must be a pubkey"},
          {make_event(2004, {{"e", a, "wss://" + std::string(2043, 'r')}}),
           "a torrent comment relay hint must be ws:// or wss://"},
          {make_event(2004, {{"e", a, "", "mention"}}), "a torrent comment marker is root or reply"},
          {make_event(2004, {{"e", a, "", "root"}, {"e", b, "", "root"}}), "a torrent comment has one root"},
          {make_event(2004, {{"e", a, "", "reply"}, {"e", b, "", "reply"}}), "a torrent comment has one reply parent"},
          {make_event(2004, {{"e", a}, {"p", hex64('A')}}), "a torrent comment participant must be a pubkey"},
      });
}

TEST(Podcasts, ShowsEpisodesAndAuthoredLists) {
  using Role = nd::podcast::PodcastRole;
  // Several fields sit at an edge that must be accepted: a title of exactly 256 characters, a
  // newline and a tab in the description, a host followed directly by ? or #, and a credit with no
  // role.
  auto show = nd::podcast::open_podcast_show(make_event(10154,
                                                        {{"title", std::string(256, 't')},
                                                         {"image", "https://i"},
                                                         {"description", "line\n\twith tab"},
                                                         {"website", "http://host?x"},
                                                         {"website", "https://host#a"},
                                                         {"p", kMediaKey, "host"},
                                                         {"p", hex64('2')}},
                                                        "a comment"));
  ASSERT_TRUE(show) << verdict_of(show);
  EXPECT_EQ(show->websites.size(), 2u);
  // Credits keep the order of the p tags. The second one came without a role and is kept all the
  // same.
  EXPECT_EQ(show->credits, (std::vector<nd::podcast::PodcastCredit>{{kMediaKey, Role::Host}, {hex64('2'), {}}}));
  // The show belongs to the author of the event; neither p tag holds this key.
  EXPECT_EQ(show->pubkey, hex64('b'));

  // The title is already present, so a row that adds another one tests the "has one title" rule.
  const std::vector<Tag> titled = {{"title", "Show"}};
  const auto show_with = [&](std::vector<Tag> more, std::string content = "") {
    return kind_test::with_tags(10154, titled, more, std::move(content));
  };
  // The comment must be a single line, unlike the description, and 2049 characters are too many.
  const std::string comment = "a podcast show comment is plain text";
  // 257 characters are one too many, and a tab is refused here though a description may hold one.
  // The row of 300 E2 bytes is not valid UTF-8: each byte opens a sequence that is not completed.
  const std::string title = "a podcast title is 1 to 256 characters";
  // Repeats are refused even when the entries differ in part. Two different images are one too
  // many, and a pubkey can't be credited twice under another role. Two different websites passed
  // above, so there it is the identical address that is refused.
  kind_test::check_reader(
      nd::podcast::open_podcast_show,
      {
          {make_event(54), "a podcast show has kind 10154"},
          {show_with({}, "a\nb"), comment},
          {show_with({}, std::string(2049, 'c')), comment},
          {make_event(10154, {{"title", std::string(257, 't')}}), title},
          {make_event(10154, {{"title", std::string(300, '\xe2')}}), title},
          {make_event(10154, {{"title", "a\tb"}}), title},
          {show_with({{"description", "a\rb"}}), "a podcast description is 1 to 4096 characters"},
          {show_with({{"image", "https://a"}, {"image", "https://b"}}), "a podcast image is an http URL"},
          {show_with({{"website", "https://a"}, {"website", "https://a"}}), "a podcast website is an http URL"},
          {show_with({{"p", kMediaKey, "guest"}}), "a podcast role is host, cohost, or editor"},
          {show_with({{"p", kMediaKey, "host", "x"}}), "a podcast credit names a pubkey"},
          {show_with({{"p", kMediaKey, "host"}, {"p", kMediaKey, "editor"}}), "a podcast credit is listed once"},
          {show_with({{"p", "bad"}}), "a podcast pubkey is 32 lowercase hex bytes"},
          {show_with({{"title", "again"}}), "a podcast show has one title"},
          {make_event(10154, {{"image", "https://i"}}), "a podcast show has one title"},
          {show_with({{"description", "a"}, {"description", "b"}}), "a podcast show has one description"},
      });
  for (std::string_view url : {"https://", "http:///path", "ftp://host"})
    EXPECT_FALSE(nd::podcast::http_url(url)) << url;

  // Notes are markdown, so newlines and tabs pass, while a carriage return is refused below. An
  // episode may offer several audio files as long as their URLs differ.
  auto episode = nd::podcast::open_podcast_episode(make_event(
      54, {{"title", "Ep 1"}, {"audio", "https://a/1.mp3", "audio/mpeg"}, {"audio", "https://a/1.m4a", "audio/x-m4a"}},
      "# Notes\n\tindented"));
  ASSERT_TRUE(episode) << verdict_of(episode);
  EXPECT_EQ(episode->audio.size(), 2u);
  EXPECT_EQ(episode->audio[0].media_type, "audio/mpeg");
  // This audio tag has no media type and the base is still accepted, so the type may be left out.
  // One that is given has to be in lower case with text on both sides of a slash.
  const std::vector<Tag> episode_base = {{"title", "Ep"}, {"audio", "https://a/1.mp3"}};
  const auto episode_with = [&](std::vector<Tag> more, std::string content = "") {
    return kind_test::with_tags(54, episode_base, more, std::move(content));
  };
  const std::string media = "episode audio names a media type";
  // The content limit is tested on both sides: 65536 characters pass and 65537 do not. An episode
  // with neither title nor audio is reported for its title. Repeated audio is found by its URL, so
  // naming another media type for the same address does not make it a new entry.
  kind_test::check_reader(
      nd::podcast::open_podcast_episode,
      {
          {make_event(54, {{"title", "Ep"}}), "a podcast episode has one audio URL"},
          {make_event(54), "a podcast episode has one title"},
          {episode_with({}, std::string(65536, 'x')), ""},
          {episode_with({}, std::string(65537, 'x')), "episode content is markdown"},
          {episode_with({}, "a\rb"), "episode content is markdown"},
          {episode_with({{"audio", "https://b", "Audio/mpeg"}}), media},
          {episode_with({{"audio", "https://b", "audio/"}}), media},
          {episode_with({{"audio", "https://b", "/mpeg"}}), media},
          {episode_with({{"audio", "https://b", "audiompeg"}}), media},
          {episode_with({{"audio", "https://b", "/audio/mpeg"}}), ""},
          {episode_with({{"audio", "https://a/1.mp3", "audio/ogg"}}), "episode audio is listed once"},
          {episode_with({{"audio", "ftp://x"}}), "episode audio is an http URL"},
          {episode_with({{"description", "a"}, {"description", "a"}}), "a podcast episode has one description"},
      });

  auto authored = nd::podcast::open_authored_podcasts(make_event(10064, {{"p", kMediaKey}, {"p", hex64('2')}}));
  ASSERT_TRUE(authored) << verdict_of(authored);
  EXPECT_EQ(authored->shows.size(), 2u);
  // Content is checked before the tags: the first row also has a bad pubkey, but the message is
  // about the content. A p tag here holds the key and nothing more, so a relay hint is refused.
  kind_test::check_reader(
      nd::podcast::open_authored_podcasts,
      {
          {make_event(10064, {{"p", "bad", "x"}}, "x"), "an authored podcast list has empty content"},
          {make_event(10064, {{"p", kMediaKey, "wss://r"}}), "an authored podcast is a pubkey"},
          {make_event(10064, {{"p", kMediaKey}, {"p", kMediaKey}}), "an authored podcast is listed once"},
          {make_event(10064), "an authored podcast list names a show"},
          {make_event(10063), "an authored podcast list has kind 10064"},
      });
}

TEST(PicturesAndVideos, ImetaTypesAndFields) {
  const std::string png = "url https://a/p.png";
  // Two imeta tags are left out because their type is not accepted, which is no error while one
  // accepted image remains. The broken annotate-user on the heic tag goes unreported, so an image
  // that is left out may hold junk in its fields. The title tag with no value is passed over in
  // favour of the next one.
  auto picture =
      nd::picture::open_picture(make_event(20,
                                           {{"title"},
                                            {"title", "Sunset"},
                                            {"imeta", png, "m image/png"},
                                            {"imeta", "url https://a/t.txt", "m text/plain"},
                                            {"imeta", "url https://a/h.heic", "m image/heic", "annotate-user junk"}},
                                           "evening"));
  ASSERT_TRUE(picture) << verdict_of(picture);
  EXPECT_EQ(picture->title, "Sunset");
  EXPECT_EQ(picture->imetas.size(), 1u);
  // Types are matched in lower case: image/png is accepted and IMAGE/PNG is not. This refusal
  // appears when no image is left after the unaccepted ones are dropped.
  const std::string accepted_type = "a picture post needs an imeta image of an accepted type";
  const auto picture_with = [&](std::vector<Tag> more) { return kind_test::with_tags(20, {{"title", "T"}}, more); };
  // An empty title is refused even with a good one after it, unlike the tag with no value above.
  // Positions are checked for being numbers and not for range: 0.5, -3 and even nan pass, while
  // the hexadecimal 0x1p3 does not. An annotation with just one position is refused for its shape
  // before any number is read.
  kind_test::check_reader(
      nd::picture::open_picture,
      {
          {make_event(21), "a picture post is kind 20"},
          {make_event(20, {{"title", ""}, {"title", "Sunset"}}), "a picture post requires a title tag"},
          {picture_with({{"imeta", png, "m image/heic"}}), accepted_type},
          {picture_with({{"imeta", png, "m IMAGE/PNG"}}), accepted_type},
          {picture_with({{"imeta", png}}), "an imeta tag requires a field beside url"},
          {picture_with({{"imeta", png, "m image/png", "annotate-user " + kMediaKey + ":0.5:0.25"}}), ""},
          {picture_with({{"imeta", png, "m image/png", "annotate-user " + kMediaKey + ":-3:nan"}}), ""},
          {picture_with({{"imeta", png, "m image/png", "annotate-user " + kMediaKey + ":0.5"}}),
           "annotate-user is pubkey:posX:posY"},
          {picture_with({{"imeta", png, "m image/png", "annotate-user " + kMediaKey + ":x:1"}}),
           "annotate-user posX is a number"},
          {picture_with({{"imeta", png, "m image/png", "annotate-user " + kMediaKey + ":1:0x1p3"}}),
           "annotate-user posY is a number"},
          {picture_with({{"imeta", png, "m image/png", "annotate-user " + hex64('A') + ":1:1"}}),
           "annotate-user names a pubkey"},
      });

  const std::string mp4 = "url https://a/v.mp4";
  // Three imeta tags go in and two are kept. The duration "junk" on application/x-mpegurl causes
  // no refusal here, whereas "1:30" on application/vnd.apple.mpegurl does in the table below.
  auto video =
      nd::video::open_video(make_event(34235, {{"title", "Clip"},
                                               {"d", "clip-1"},
                                               {"imeta", mp4, "m video/mp4", "duration 12.5", "waveform 0 7 35 8 100"},
                                               {"imeta", mp4, "m application/x-mpegurl", "duration junk"},
                                               {"imeta", mp4, "m audio/ogg"}}));
  ASSERT_TRUE(video) << verdict_of(video);
  EXPECT_EQ(video->identifier, "clip-1");
  EXPECT_EQ(video->imetas.size(), 2u);
  // The identifier is for the addressable kinds, 34235 and 34236. Kind 21 is not one of them, so
  // its d tag is left unread and the field stays empty.
  EXPECT_FALSE(
      nd::video::open_video(kind_test::with_tags(21, {{"title", "T"}, {"d", "x"}}, {{"imeta", mp4, "m video/mp4"}}))
          ->identifier.has_value());
  const auto video_with = [&](std::vector<Tag> more) { return kind_test::with_tags(21, {{"title", "T"}}, more); };
  // An exponent is fine, so a bitrate of 1e6 passes. Clock notation such as 1:30 and the spelling
  // nan(1) are refused.
  const std::string numbers = "imeta duration and bitrate are numbers";
  // Samples are whole numbers of zero or more, and a leading plus is allowed. The "+1" row puts
  // U+2003 between its numbers, so blanks beyond ASCII separate them too. Its literal is split in
  // two because the digit 2 would otherwise be read as part of the hex escape before it.
  const std::string waveform = "an imeta waveform is space-separated integers";
  kind_test::check_reader(
      nd::video::open_video,
      {
          {make_event(20), "a video event is kind 21, 22, 34235, or 34236"},
          {make_event(22), "a video event requires a title tag"},
          {make_event(34236, {{"title", "T"}, {"d", ""}}), "an addressable video requires a d tag"},
          {video_with({{"imeta", mp4, "m text/plain"}}), "a video event needs an imeta stream"},
          {video_with({{"imeta", mp4, "m application/vnd.apple.mpegurl", "duration 1:30"}}), numbers},
          {video_with({{"imeta", mp4, "m video/mp4", "bitrate 1e6"}}), ""},
          {video_with({{"imeta", mp4, "m video/mp4", "bitrate nan(1)"}}), numbers},
          {video_with({{"imeta", mp4, "m video/mp4", "waveform 0 -7 35"}}), waveform},
          {video_with({{"imeta", mp4, "m video/mp4", "waveform 1.5 2"}}), waveform},
          {video_with({{"imeta", mp4, "m video/mp4",
                        "waveform +1\xe2\x80\x83"
                        "2"}}),
           ""},
      });
}

TEST(MediaServerLists, BlossomAndFileServers) {
  // The server tag with no value is skipped and duplicates are kept, whereas the file server list
  // further down refuses a repeated address.
  auto blossom = nd::blossom::open_server_list(
      make_event(10063, {{"server"}, {"server", "http://cdn"}, {"server", "http://cdn"}}));
  ASSERT_TRUE(blossom) << verdict_of(blossom);
  EXPECT_EQ(*blossom, (std::vector<std::string>{"http://cdn", "http://cdn"}));
  // One message covers both a bad address and a list with no usable tag, such as the row whose
  // only tag holds no value.
  const std::string blossom_message = "kind 10063 requires valid http:// or https:// server tags";
  kind_test::check_reader(nd::blossom::open_server_list,
                          {
                              {make_event(10063, {{"server", "https://" + std::string(2040, 's')}}), ""},
                              {make_event(10063, {{"server", "https://"}}), blossom_message},
                              {make_event(10063, {{"server", "ftp://cdn"}}), blossom_message},
                              {make_event(10063, {{"server", "https://c dn"}}), blossom_message},
                              {make_event(10063, {{"server"}}), blossom_message},
                              {make_event(10096), "a Blossom server list is kind 10063"},
                          });
  auto files =
      nd::storage::open_file_servers(make_event(10096, {{"server", "https://a"}, {"server", "https://b"}}, "c"));
  ASSERT_TRUE(files) << verdict_of(files);
  EXPECT_EQ(files->servers, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(files->content, "c");
  // Stricter than the Blossom reader: plain http is refused and an address may appear once. The
  // long row comes to 2049 characters, one more than the length accepted there.
  kind_test::check_reader(
      nd::storage::open_file_servers,
      {
          {make_event(10096, {{"server", "http://files"}}), "a file server is an https:// URL"},
          {make_event(10096, {{"server", "https://files"}, {"server", "https://files"}}),
           "a file server list names each server once"},
          {make_event(10096), "a file server list names an https:// URL"},
          {make_event(10096, {{"server", "https://" + std::string(2041, 's')}}), "a file server is an https:// URL"},
          {make_event(10063), "a file server list has kind 10096"},
      });
}

TEST(ApplicationData, IdentifiersAndCarriedTags) {
  // The content is not parsed, so broken JSON passes and the caller must be ready for it.
  auto data = nd::app_data::open_app_data(
      make_event(30078, {{"d", "settings"}, {"t", "x"}, {"client", "app", "extra"}}, "{not json"));
  ASSERT_TRUE(data) << verdict_of(data);
  EXPECT_EQ(data->identifier, "settings");
  // The d tag has become the identifier and is left out of this list. The others keep their order
  // and all their values, with the tag's name held apart.
  EXPECT_EQ(data->tags, (std::vector<nd::app_data::AppTag>{{"t", {"x"}}, {"client", {"app", "extra"}}}));
  EXPECT_EQ(data->kind, 30078);
  // Kind 78 may go without a d tag, whereas kind 30078 must have one.
  EXPECT_FALSE(nd::app_data::open_app_data(make_event(78))->identifier.has_value());
  const std::string identifier = "an application identifier is 1 to 1024 characters";
  // A d tag with no value is judged by kind: 30078 answers that a record has one d tag, as if
  // there were none, while 78 reports a bad identifier. Two d tags are refused for both. The
  // length is tested on both sides, at 1024 and 1025, and a newline is refused at any length.
  kind_test::check_reader(nd::app_data::open_app_data,
                          {
                              {make_event(30078), "an application record has one d tag"},
                              {make_event(30078, {{"d"}}), "an application record has one d tag"},
                              {make_event(30078, {{"d", "a"}, {"d", "b"}}), "an application record has one d tag"},
                              {make_event(30078, {{"d", ""}}), identifier},
                              {make_event(30078, {{"d", std::string(1024, 'i')}}), ""},
                              {make_event(30078, {{"d", std::string(1025, 'i')}}), identifier},
                              {make_event(30078, {{"d", "a\nb"}}), identifier},
                              {make_event(78, {{"d", "a"}, {"d", "b"}}), "an application event has one d tag"},
                              {make_event(78, {{"d"}}), identifier},
                              {make_event(30079, {{"d", "a"}}), "application data has kind 30078 or 78"},
                          });
}

}  // namespace
