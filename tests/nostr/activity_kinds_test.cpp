// Readers of live activities (streams, meeting rooms, meetings, live chat and
// presence, with participation proofs) and of calendars (date- and time-based
// events, calendars and RSVPs).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/calendar.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/live.h"
#include "platform/sha256.h"

namespace {

namespace nd = nostr::domain;
using kind_test::Event;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::verdict_of;

// Fills the places where the tests need a well-formed lowercase pubkey. It is a different value
// from hex64('b'), the author that make_event uses, so a reader that mixed up the two keys would
// fail the comparisons below.
const std::string kLiveKey = hex64('1');
// Plays the event id in pinned chats, parents, quotes and RSVP revisions.
const std::string kLiveId = hex64('a');

// Reads one full stream and checks its fields, then runs a table of single faults. In each table
// row an empty message means the event must read, and other text is the refusal expected.
TEST(LiveStreams, FieldsAndTagRules) {
  // Several values sit right on a limit: ends equals starts (10 and 10) and the current count
  // equals the total (3 and 3). The last hashtag starts with the UTF-8 bytes of a capital accented
  // E and still reads, while "Music" is refused below, so the lowercase rule does not reach that
  // non-ASCII letter.
  auto stream = nd::live::open_live_stream(make_event(30311,
                                                      {{"d", "show"},
                                                       {"title", "Live"},
                                                       {"starts", "10"},
                                                       {"ends", "10"},
                                                       {"status", "planned"},
                                                       {"image", "https://a"},
                                                       {"current_participants", "3"},
                                                       {"total_participants", "3"},
                                                       {"p", kLiveKey, "", "Host"},
                                                       {"p", hex64('2')},
                                                       {"relays", "wss://a", "ws://ab"},
                                                       {"pinned", kLiveId},
                                                       {"t", "music"},
                                                       {"t", "\xc3\x89t\xc3\xa9"}},
                                                      "about"));
  ASSERT_TRUE(stream) << verdict_of(stream);
  EXPECT_EQ(stream->identifier, "show");
  EXPECT_EQ(stream->starts, 10u);
  EXPECT_EQ(stream->status, nd::live::LiveStatus::Planned);
  // Participants keep tag order. The host's empty relay field reads the same as the missing one of
  // the second participant, and without a proof the last member stays false.
  EXPECT_EQ(stream->participants,
            (std::vector<nd::live::LiveParticipant>{{kLiveKey, {}, "Host", false}, {hex64('2'), {}, {}, false}}));
  EXPECT_EQ(stream->relays, (std::vector<std::string>{"wss://a", "ws://ab"}));
  EXPECT_EQ(stream->hashtags.size(), 2u);
  // Status is optional for a stream: a lone d tag reads and leaves it unset. A status that is
  // present but unknown, such as "Planned", is refused in the table instead of being treated as
  // unset.
  EXPECT_FALSE(nd::live::open_live_stream(make_event(30311, {{"d", "x"}}))->status.has_value());

  const std::vector<Tag> d = {{"d", "show"}};
  // Puts the tags under test next to a valid identifier, so the refusal a row gets comes from
  // those tags and not from a missing d.
  const auto stream_with = [&](std::vector<Tag> more) { return kind_test::with_tags(30311, d, more); };
  // The limit counts bytes: 1024 x's read and 1025 do not. Whitespace is refused beyond ASCII too,
  // as the rows with a no-break space (U+00A0) and a next-line control (U+0085) show.
  const std::string id = "an activity identifier is 1 to 1024 characters";
  // Times are plain decimal digits that fit 64 unsigned bits. A leading zero, a sign or an
  // exponent is refused; 18446744073709551615 reads and one more overflows into a refusal instead
  // of wrapping round to 0.
  const std::string time = "an activity time is unix seconds";
  const std::string url = "an activity URL is http:// or https://";
  const std::string relay = "an activity relay is ws:// or wss://";
  // The same message covers a repeated tag, an ASCII capital, a space, a missing value and a
  // length of 65, so a failing row does not tell by its text which of these rules was hit.
  const std::string hashtag = "a hashtag is lowercase";
  // A current count of 4 is refused only against a total of 3; without a total there is nothing to
  // compare and it reads. Pinned chats, like hashtags, may not repeat, and a second relays tag has
  // its own message, distinct from that for a bad entry.
  kind_test::check_reader(
      nd::live::open_live_stream,
      {
          {make_event(30312, {{"d", "x"}}), "a live stream has kind 30311"},
          {make_event(30311, {{"d", "a"}, {"d", "b"}}), "a live stream has one identifier"},
          {make_event(30311, {{"d"}}), "a live stream has one identifier"},
          {make_event(30311, {{"d", "a b"}}), id},
          {make_event(30311, {{"d", "a\u00a0b"}}), id},
          {make_event(30311, {{"d", "a\u0085b"}}), id},
          {make_event(30311, {{"d", std::string(1025, 'x')}}), id},
          {make_event(30311, {{"d", std::string(1024, 'x')}}), ""},
          {make_event(30311, {{"d",
                               [] {
                                 // Each euro sign takes three bytes in UTF-8, so 342 of them make
                                 // 1026 bytes: over the 1024 limit although the text has only 342
                                 // characters. A reader that counted characters would let this row
                                 // through.
                                 std::string s;
                                 for (int i = 0; i < 342; ++i) s += "\xe2\x82\xac";
                                 return s;
                               }()}}),
           id},
          {stream_with({{"starts", "11"}, {"ends", "10"}}), "an activity ends at or after it starts"},
          {stream_with({{"starts", "01"}}), time},
          {stream_with({{"starts", "+1"}}), time},
          {stream_with({{"starts", "1e3"}}), time},
          {stream_with({{"ends", "18446744073709551616"}}), time},
          {stream_with({{"starts", "0"}, {"ends", "18446744073709551615"}}), ""},
          {stream_with({{"current_participants", "4"}, {"total_participants", "3"}}),
           "current participants do not exceed the total"},
          {stream_with({{"current_participants", "4"}}), ""},
          {stream_with({{"total_participants", "x"}}), "a participant count is a whole number"},
          {stream_with({{"title", std::string(1025, 't')}}), "a live stream title is text"},
          {stream_with({{"summary", "a\tb"}}), "a live stream summary is text"},
          {stream_with({{"image", "https://a"}}), ""},
          {stream_with({{"image", "ftp://a"}}), url},
          {stream_with({{"streaming", "http://"}}), url},
          {stream_with({{"recording", "https:///a"}}), url},
          {stream_with({{"image", "HTTPS://a"}}), url},
          {stream_with({{"image", "https://a b"}}), url},
          {stream_with({{"image", "https://a/" + std::string(2039, 'p')}}), url},
          {stream_with({{"status", "Planned"}}), "a live status is planned, live, or ended"},
          {stream_with({{"relays", "wss://a", "wss://a"}}), relay},
          {stream_with({{"relays"}}), relay},
          {stream_with({{"relays", "ws://a"}}), relay},
          {stream_with({{"relays", "wss://a"}, {"relays", "wss://b"}}), "an activity lists its relays once"},
          {stream_with({{"pinned", kLiveId}, {"pinned", kLiveId}}), "a pinned chat is listed once"},
          {stream_with({{"pinned"}}), "a pinned chat is an event id"},
          {stream_with({{"t", "a"}, {"t", "a"}}), hashtag},
          {stream_with({{"t", "Music"}}), hashtag},
          {stream_with({{"t", "two words"}}), hashtag},
          {stream_with({{"t", std::string(65, 't')}}), hashtag},
          {stream_with({{"t"}}), hashtag},
      });
}

// A proof is a participant's own signature over the hash of the activity address. The test signs
// real proofs, reads them back, and then checks what happens when the proof, key, relay or role is
// wrong.
TEST(LiveStreams, ParticipantsAndProofs) {
  // A real key pair is needed here, since a made-up hex string such as kLiveKey gives the test
  // nothing to sign with. The secret is fixed, so the pubkey is the same on each run.
  auto signer =
      nd::expanded::RelaySigner::from_secret_hex("0000000000000000000000000000000000000000000000000000000000000005");
  ASSERT_TRUE(signer);
  const std::string guest = signer->pubkey();
  // make_event's author is hex64('b').
  const std::string address = nd::live::activity_address(30311, hex64('b'), "show");
  // The address is kind, event author and d value joined by colons. Pinning its exact text matters
  // because the proof signs these bytes: another separator or order would make existing proofs
  // stop verifying.
  EXPECT_EQ(address, "30311:" + hex64('b') + ":show");
  // sign_digest is given the SHA-256 of the address text, not the text itself, so signer and
  // reader must hash the very same string.
  const std::string proof = signer->sign_digest(platform::sha256(address));
  // A genuine signature by the same guest, but for the d value "other". Its refusal shows that the
  // reader ties a proof to this activity, so a proof cannot be carried from one stream to another.
  const std::string other_proof = signer->sign_digest(platform::sha256("30311:" + hex64('b') + ":other"));
  // Keeps the author and the d value "show" fixed, so that the address signed above matches each
  // stream built here.
  const auto stream = [](std::vector<Tag> people) { return kind_test::with_tags(30311, {{"d", "show"}}, people); };

  // The first tag uses all five fields: name, pubkey, relay, role and proof. The second has no
  // proof, which is allowed.
  auto proven = nd::live::open_live_stream(stream({{"p", guest, "wss://r", "Speaker", proof}, {"p", kLiveKey, ""}}));
  ASSERT_TRUE(proven) << verdict_of(proven);
  // The flag is true only for the guest whose signature verified. A missing proof gives false,
  // while a wrong one refuses the whole stream, as the next table shows.
  EXPECT_EQ(proven->participants,
            (std::vector<nd::live::LiveParticipant>{{guest, "wss://r", "Speaker", true}, {kLiveKey, {}, {}, false}}));
  const std::string proof_message = "a participation proof signs the activity address";
  // BIP-340's test key that is no point on the curve.
  const std::string off_curve = "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34";
  // Some rows hold two faults and so fix the order of checks. The off-curve key comes with a
  // shortened proof, yet the key is reported; the repeated pubkey comes with an http relay, yet
  // the repeat is reported. A sixth field is refused even after a good-looking proof. A role has 1
  // to 32 characters and no space, and unlike the relay it may not be present and empty.
  kind_test::check_reader(
      nd::live::open_live_stream,
      {
          {stream({{"p", guest, "", "Speaker", other_proof}}), proof_message},
          {stream({{"p", guest, "", "Speaker", proof.substr(1)}}), proof_message},
          {stream({{"p", off_curve, "", "Speaker", proof.substr(1)}}), "a participant is a pubkey"},
          {stream({{"p", kLiveKey, "", "r", proof, "x"}}), "a participant tag names a pubkey"},
          {stream({{"p"}}), "a participant tag names a pubkey"},
          {stream({{"p", hex64('A')}}), "a participant is a pubkey"},
          {stream({{"p", kLiveKey}, {"p", kLiveKey, "http://r"}}), "a participant is listed once"},
          {stream({{"p", kLiveKey, "http://r"}}), "a participant relay is ws:// or wss://"},
          {stream({{"p", kLiveKey, "ws://a"}}), "a participant relay is ws:// or wss://"},
          {stream({{"p", kLiveKey, "", std::string(32, 'r')}}), ""},
          {stream({{"p", kLiveKey, "", std::string(33, 'r')}}), "a participant role is a short name"},
          {stream({{"p", kLiveKey, "", ""}}), "a participant role is a short name"},
          {stream({{"p", kLiveKey, "", "a b"}}), "a participant role is a short name"},
      });
}

// A room shares the participant tags of a stream but needs more: at least one Host, and a name, a
// status and a service URL.
TEST(MeetingRooms, HostsServicesAndStatus) {
  // A complete room that reads as it stands. Rows that start from it add one thing to test, while
  // the rows that spell out their tags leave out or spoil a required one.
  const std::vector<Tag> room = {
      {"d", "room"}, {"room", "Main"}, {"status", "open"}, {"service", "https://meet"}, {"p", kLiveKey, "", "Host"}};
  // Adds a second Host, which is accepted, so the "one Host" message means at least one. The
  // malformed starts tag is also let through, because a room does not read activity times.
  auto read = nd::live::open_meeting_room(
      kind_test::with_tags(30312, room, {{"p", hex64('2'), "wss://r", "Host"}, {"starts", "x"}}));
  ASSERT_TRUE(read) << verdict_of(read);
  EXPECT_EQ(read->name, "Main");
  EXPECT_EQ(read->status, nd::live::RoomStatus::Open);
  EXPECT_EQ(read->participants.size(), 2u);
  // Only the identifier, so that the participant rows are refused before name, status or service
  // come into play.
  const std::vector<Tag> bare = {{"d", "room"}};
  // The rows that grow by one tag walk through the order of the checks: identifier, Host, name,
  // status, service. Moving a check changes which message an incomplete room gets. "Host" is
  // matched with its capital, so "host" does not count, and a participant without a role is
  // refused, unlike in a stream. The last row shows that malformed pinned and ends tags are
  // ignored, while a malformed endpoint is not.
  kind_test::check_reader(
      nd::live::open_meeting_room,
      {
          {make_event(30311, room), "a meeting room has kind 30312"},
          {make_event(30312), "a meeting room has one identifier"},
          {kind_test::with_tags(30312, bare, {{"p", kLiveKey, "", "Guest"}}), "a meeting room has one Host"},
          {kind_test::with_tags(30312, bare, {{"p", kLiveKey, "", "host"}}), "a meeting room has one Host"},
          {kind_test::with_tags(30312, bare, {{"p", kLiveKey, "wss://r"}}), "a room participant has a role"},
          {kind_test::with_tags(30312, {{"d", "room"}, {"p", kLiveKey, "", "Host"}}, {}), "a meeting room has a name"},
          {kind_test::with_tags(30312, {{"d", "room"}, {"p", kLiveKey, "", "Host"}, {"room", "Main"}}, {}),
           "a room status is open, private, or closed"},
          {kind_test::with_tags(30312,
                                {{"d", "room"}, {"p", kLiveKey, "", "Host"}, {"room", "Main"}, {"status", "open"}}, {}),
           "a meeting room has a service URL"},
          {make_event(30312, {{"d", "room"},
                              {"room", "Main"},
                              {"status", "Open"},
                              {"service", "https://m"},
                              {"p", kLiveKey, "", "Host"}}),
           "a room status is open, private, or closed"},
          {make_event(30312, {{"d", "room"},
                              {"room", "Main"},
                              {"status", "open"},
                              {"service", "wss://m"},
                              {"p", kLiveKey, "", "Host"}}),
           "a meeting room service is an http:// or https:// URL"},
          {kind_test::with_tags(30312, room, {{"endpoint", "x"}}), "an activity URL is http:// or https://"},
          {kind_test::with_tags(30312, room, {{"pinned", "x"}, {"ends", "x"}}), ""},
      });
}

// A meeting hangs on a room through its a tag. The test reads one that is complete and then
// follows the checks from the link through the times to title and status.
TEST(Meetings, RoomLinkTimesAndStatus) {
  // The address of the parent, in the same kind:pubkey:d form as the address that participation
  // proofs sign.
  const std::string room = "30312:" + kLiveKey + ":room";
  const std::vector<Tag> base = {
      {"d", "m1"}, {"a", room, "", "root"}, {"starts", "100"}, {"title", "Standup"}, {"status", "live"}};
  auto meeting = nd::live::open_meeting(kind_test::with_tags(30313, base, {{"ends", "200"}}));
  ASSERT_TRUE(meeting) << verdict_of(meeting);
  // The link is parsed into its parts, so the room's own d value can be compared, apart from the
  // meeting's d value "m1".
  EXPECT_EQ(meeting->room.d, "room");
  // The relay field is present but empty, as it must be to make room for the root marker behind
  // it. It reads as no relay, not as a malformed one.
  EXPECT_FALSE(meeting->room_relay.has_value());
  EXPECT_EQ(meeting->starts, 100u);
  EXPECT_EQ(meeting->ends, 200u);
  EXPECT_EQ(meeting->status, nd::live::LiveStatus::Live);
  // Without the rest of base, each row can add tags up to the point where the next missing one is
  // reported.
  const std::vector<Tag> d = {{"d", "m1"}};
  // The checks run in the order link, start, end, title, status. With starts 5 and ends 4 the time
  // order is reported although title and status are missing as well. The root marker may be left
  // out, since rows with a bare link get past that check, but "reply" is refused. A malformed
  // start gets the same message as a missing one, and status is required here although a stream
  // may omit it.
  kind_test::check_reader(
      nd::live::open_meeting,
      {
          {make_event(30313), "a meeting has one identifier"},
          {make_event(30312, base), "a meeting has kind 30313"},
          {kind_test::with_tags(30313, d, {{"a", "30311:" + kLiveKey + ":s"}}),
           "an activity link names the parent kind"},
          {kind_test::with_tags(30313, d, {{"a", room, "", "reply"}}), "an activity link marker is root"},
          {kind_test::with_tags(30313, d, {{"a", room}, {"a", room}}), "an activity link has one a tag"},
          {kind_test::with_tags(30313, d, {{"a", room, "", "root", "x"}}), "an activity link has one a tag"},
          {kind_test::with_tags(30313, d, {{"a", "junk"}}), "an activity link names an addressable event"},
          {kind_test::with_tags(30313, d, {{"a", room, "http://r"}}), "an activity relay is ws:// or wss://"},
          {kind_test::with_tags(30313, d, {{"a", room}}), "a meeting has a start time"},
          {kind_test::with_tags(30313, d, {{"a", room}, {"starts", "x"}}), "a meeting has a start time"},
          {kind_test::with_tags(30313, d, {{"a", room}, {"starts", "5"}, {"ends", "4"}}),
           "an activity ends at or after it starts"},
          {kind_test::with_tags(30313, d, {{"a", room}, {"starts", "5"}}), "a meeting has a title"},
          {kind_test::with_tags(30313, d, {{"a", room}, {"starts", "5"}, {"title", "t"}}),
           "a live status is planned, live, or ended"},
      });
}

// Chat messages and presences use the same kind of parent link, but with different parents: chat
// accepts a stream and refuses a room, presence the other way round.
TEST(LiveChat, MessagesAndPresence) {
  const std::string stream = "30311:" + kLiveKey + ":show";
  const std::string room = "30312:" + kLiveKey + ":room";
  const std::string article = "30023:" + kLiveKey + ":post";
  // A single space is enough to count as text. The relay field of the e tag holds a word that is
  // no URL and the message still reads, so that field is not checked, unlike the relay of the a
  // tag.
  auto chat = nd::live::open_live_chat(make_event(1311,
                                                  {{"a", stream, "wss://r", "root"},
                                                   {"e", kLiveId, "ignored", "reply"},
                                                   {"q", kLiveId},
                                                   {"q", article},
                                                   {"q", kLiveId}},
                                                  " "));
  ASSERT_TRUE(chat) << verdict_of(chat);
  EXPECT_TRUE(chat->root);
  EXPECT_EQ(chat->stream_relay, "wss://r");
  EXPECT_EQ(chat->parent, kLiveId);
  // Quotes keep their order and their repeats, and event ids and addresses share one list. This
  // differs from pinned chats, where a repeat is refused.
  EXPECT_EQ(chat->quotes, (std::vector<std::string>{kLiveId, article, kLiveId}));
  // The first row proves this lone link sufficient: marker, parent and quotes are optional.
  const std::vector<Tag> linked = {{"a", stream}};
  const std::string parent = "a live chat parent is an event id";
  const std::string quote = "a live chat quote is an event id or address";
  // Text is checked before the link, so an event with neither is told about the text. A second e
  // tag is refused even when it repeats the first, because a message has a single parent. Ids must
  // be lowercase hex; the "note1" form of an id is not decoded.
  kind_test::check_reader(nd::live::open_live_chat,
                          {
                              {make_event(1311, linked, "hi"), ""},
                              {make_event(1311), "a live chat message has text"},
                              {make_event(1311, {}, "hi"), "an activity link has one a tag"},
                              {make_event(1311, {{"a", room}}, "hi"), "an activity link names the parent kind"},
                              {make_event(1311, {{"a", stream, "", "reply"}}, "hi"), "an activity link marker is root"},
                              {kind_test::with_tags(1311, linked, {{"e", hex64('A')}}, "hi"), parent},
                              {kind_test::with_tags(1311, linked, {{"e", kLiveId}, {"e", kLiveId}}, "hi"), parent},
                              {kind_test::with_tags(1311, linked, {{"q", "note1abc"}}, "hi"), quote},
                              {kind_test::with_tags(1311, linked, {{"q"}}, "hi"), quote},
                              {make_event(1310, linked, "hi"), "a live chat message has kind 1311"},
                          });
  // Presence has no use for content, so the text here does no harm, and an empty relay field again
  // reads as no relay.
  auto presence = nd::live::open_presence(make_event(10312, {{"a", room, ""}, {"hand", "1"}}, "ignored"));
  ASSERT_TRUE(presence) << verdict_of(presence);
  EXPECT_TRUE(presence->hand_raised);
  EXPECT_FALSE(presence->room_relay.has_value());
  const std::string hand = "a raised hand is 0 or 1";
  // The hand tag may be missing, but when present it must be exactly "0" or "1". The value is
  // compared as text and not parsed as a number, so " 1", "01" and "true" fail, and so does a
  // second tag that agrees with the first.
  kind_test::check_reader(nd::live::open_presence,
                          {
                              {make_event(10312, {{"a", room}, {"hand", "0"}}), ""},
                              {make_event(10312, {{"a", room}}), ""},
                              {make_event(10312, {{"a", stream}}), "an activity link names the parent kind"},
                              {make_event(10312, {{"a", room}, {"hand", "true"}}), hand},
                              {make_event(10312, {{"a", room}, {"hand", " 1"}}), hand},
                              {make_event(10312, {{"a", room}, {"hand", "01"}}), hand},
                              {make_event(10312, {{"a", room}, {"hand", "1"}, {"hand", "1"}}), hand},
                              {make_event(10313, {{"a", room}}), "a room presence has kind 10312"},
                          });
}

// One reader serves both kinds, and the kind decides whether start and end are dates or unix
// seconds. Both forms are read once in full before the table of refusals.
TEST(Calendars, DateAndTimeEvents) {
  const std::string calendar = "31924:" + kLiveKey + ":cal";
  // There is no title tag, so the name tag supplies the title. The bad start_tzid and D values
  // would be refused in a time-based event; a date-based one ignores them, and the test would fail
  // if the reader checked them regardless of kind.
  auto dated = nd::calendar::open_calendar_event(make_event(31922,
                                                            {{"d", "trip"},
                                                             {"name", "Trip"},
                                                             {"start", "2024-02-29"},
                                                             {"end", "2024-03-01"},
                                                             {"g", "u4pruydqqvj"},
                                                             {"location", "Main hall, room 2"},
                                                             {"p", kLiveKey},
                                                             {"p", kLiveKey, "ws://", "guide"},
                                                             {"t", "travel"},
                                                             {"r", "https://trip"},
                                                             {"a", calendar, "wss://r"},
                                                             {"start_tzid", "bad zone"},
                                                             {"D", "x"}},
                                                            "notes"));
  ASSERT_TRUE(dated) << verdict_of(dated);
  EXPECT_EQ(dated->title, "Trip");
  // Comparing the whole variant checks in one step that the date form was chosen and that both
  // dates came through as text.
  EXPECT_EQ(dated->span.value,
            (decltype(dated->span.value){nd::calendar::CalendarSpan::Date{"2024-02-29", "2024-03-01"}}));
  EXPECT_EQ(dated->participants,
            (std::vector<nd::calendar::Participant>{{kLiveKey, "", {}}, {kLiveKey, "ws://", "guide"}}));
  EXPECT_EQ(dated->calendars.front().relay, "wss://r");

  // Start 86400 gives day 86400 / 86400 = 1, which the second D tag supplies. Day 7 lies outside
  // the event and is still accepted, so extra stamps do no harm as long as the start day is
  // listed.
  auto timed = nd::calendar::open_calendar_event(make_event(31923, {{"d", "call"},
                                                                    {"title", "Call"},
                                                                    {"start", "86400"},
                                                                    {"end", "90000"},
                                                                    {"start_tzid", "America/New_York"},
                                                                    {"D", "7"},
                                                                    {"D", "1"}}));
  ASSERT_TRUE(timed) << verdict_of(timed);
  const auto& time = std::get<nd::calendar::CalendarSpan::Time>(timed->span.value);
  // No end_tzid was given, so the end takes over the zone of the start.
  EXPECT_EQ(time.end_tzid, "America/New_York");
  // Day stamps stay in tag order and are not sorted.
  EXPECT_EQ(time.days, (std::vector<std::uint64_t>{7, 1}));

  const std::vector<Tag> date_base = {{"d", "x"}, {"title", "T"}};
  // Builds a date-based event around one start value, with further tags placed after it. It works
  // on a copy of date_base, so no row can leave tags behind for the next.
  const auto on = [&](std::string start, std::vector<Tag> more = {}) {
    std::vector<Tag> tags = date_base;
    tags.push_back({"start", std::move(start)});
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(31922, std::move(tags));
  };
  // Start 100 falls on day 0, since 100 / 86400 rounds down to 0, so the D tag is already right
  // and the time rows fail only for what they add.
  const std::vector<Tag> time_base = {{"d", "x"}, {"title", "T"}, {"start", "100"}, {"D", "0"}};
  // Dates are checked against the Gregorian calendar: 2000 is a leap year because 400 divides it,
  // 1900 is not, and year 0000 counts as one. The width is fixed, so "2024-1-01" fails, and
  // "+024-01-01" fails although it has ten characters.
  const std::string date = "a calendar date is YYYY-MM-DD";
  // Only the shape is checked here: parts split by slashes, none of them empty. "Etc/GMT+5" reads
  // but "Etc/5GMT" does not, as a part may not begin with a digit. A name of 65 characters is
  // refused.
  const std::string zone = "a calendar time zone has IANA form";
  // At least one D tag must match the start: 86400 needs "1", and "0" alone is refused. A D tag
  // without a value is refused even beside a correct one.
  const std::string day = "a calendar day stamp is floor(unix seconds / 86400)";
  // An end equal to the start is refused for dates and for times, whereas a live activity may end
  // as it starts. Rows built straight on date_base have no start tag, yet expect the message of
  // the tag they add, so those tags must be checked before the start. An empty title is refused
  // even with a name beside it: the name is not a fallback for a bad title. The geohash "a" fails
  // by its letter, which the geohash alphabet lacks.
  kind_test::check_reader(
      nd::calendar::open_calendar_event,
      {
          {on("2000-02-29"), ""},
          {on("2023-02-29"), date},
          {on("1900-02-29"), date},
          {on("0000-02-29"), ""},
          {on("2024-13-01"), date},
          {on("2024-00-01"), date},
          {on("2024-01-00"), date},
          {on("2024-04-31"), date},
          {on("2024-1-01"), date},
          {on("+024-01-01"), date},
          {on("2024/01/01"), date},
          {on("2024-01-01", {{"end", "2024-01-01"}}), "a calendar start date is before the end date"},
          {on("2024-01-01", {{"end", "2024-01-02"}}), ""},
          {kind_test::with_tags(31923, time_base, {{"end", "100"}}), "a calendar start time is before the end time"},
          {make_event(31923, {{"d", "x"}, {"title", "T"}, {"start", "0100"}}), "a calendar timestamp is unix seconds"},
          {make_event(31923, {{"d", "x"}, {"title", "T"}, {"start", "100"}}), day},
          {make_event(31923, {{"d", "x"}, {"title", "T"}, {"start", "86400"}, {"D", "0"}}), day},
          {make_event(31923, {{"d", "x"}, {"title", "T"}, {"start", "86400"}, {"D", "1"}}), ""},
          {kind_test::with_tags(31923, time_base, {{"D"}}), day},
          {kind_test::with_tags(31923, time_base,
                                {{"start_tzid", "Etc/GMT+5"}, {"end_tzid", "America/Argentina/Buenos_Aires"}}),
           ""},
          {kind_test::with_tags(31923, time_base, {{"start_tzid", "Europe Paris"}}), zone},
          {kind_test::with_tags(31923, time_base, {{"start_tzid", "/UTC"}}), zone},
          {kind_test::with_tags(31923, time_base, {{"start_tzid", "UTC/"}}), zone},
          {kind_test::with_tags(31923, time_base, {{"end_tzid", "Europe//Paris"}}), zone},
          {kind_test::with_tags(31923, time_base, {{"end_tzid", "Etc/5GMT"}}), zone},
          {kind_test::with_tags(31923, time_base, {{"end_tzid", std::string(65, 'Z')}}), zone},
          {kind_test::with_tags(31922, date_base, {{"g", "u4pruydqqvjzz"}}),
           "a calendar geohash is 1 to 12 characters"},
          {kind_test::with_tags(31922, date_base, {{"g", "a"}}), "a calendar geohash is 1 to 12 characters"},
          {kind_test::with_tags(31922, date_base, {{"g", "U"}}), "a calendar geohash is 1 to 12 characters"},
          {kind_test::with_tags(31922, date_base, {{"image", "ftp://i"}}),
           "a calendar image is an http:// or https:// URL"},
          {kind_test::with_tags(31922, date_base, {{"a", "31923:" + kLiveKey + ":e"}}),
           "a calendar event requests inclusion in a kind 31924 calendar"},
          {kind_test::with_tags(31922, date_base, {{"a", "31924:" + kLiveKey + ":"}}),
           "a calendar event requests inclusion in a kind 31924 calendar"},
          {kind_test::with_tags(31922, date_base, {{"location", ""}}), "a calendar location is 1 to 2048 characters"},
          {kind_test::with_tags(31922, date_base, {{"t", "a b"}}), "a calendar hashtag is non-empty"},
          {kind_test::with_tags(31922, date_base, {{"r", "a b"}}), "a calendar link is non-empty"},
          {kind_test::with_tags(31922, date_base, {{"summary", ""}}), "a calendar summary is non-empty"},
          {kind_test::with_tags(31922, date_base, {{"p", kLiveKey, "http://r"}}),
           "a calendar relay hint is empty or ws:// or wss://"},
          {kind_test::with_tags(31922, date_base, {{"p", kLiveKey, "", std::string(129, 'r')}}),
           "a calendar participant role is 1 to 128 characters"},
          {kind_test::with_tags(31922, date_base, {{"p"}}), "a calendar pubkey is 32 lowercase hex bytes"},
          {make_event(31922, {{"d", "x"}, {"name", "N"}, {"title", ""}}), "a calendar event has one title"},
          {make_event(31922, {{"d", "x"}}), "a calendar event has one title"},
          {make_event(31922, {{"d", std::string(257, 'd')}, {"title", "T"}}), "a calendar event has one d tag"},
          {make_event(31922, {{"d", "a\tb"}, {"title", "T"}}), "a calendar event has one d tag"},
          {make_event(31924), "a calendar event has kind 31922 or 31923"},
      });
  // The accepting side of the d limit: 256 characters read, 257 were refused above. Unlike that
  // row it needs a valid start, because the event has to pass all checks.
  EXPECT_TRUE(nd::calendar::open_calendar_event(
      make_event(31922, {{"d", std::string(256, 'd')}, {"title", "T"}, {"start", "2024-01-01"}})));
}

// Covers the two kinds that point at calendar events: a calendar that lists them and an RSVP that
// answers one.
TEST(Calendars, CalendarsAndRsvps) {
  const std::string event = "31922:" + kLiveKey + ":trip";
  // As with events, the name tag supplies the title when there is none.
  auto calendar = nd::calendar::open_calendar(make_event(31924, {{"d", "cal"}, {"name", "Mine"}, {"a", event}}));
  ASSERT_TRUE(calendar) << verdict_of(calendar);
  EXPECT_EQ(calendar->title, "Mine");
  EXPECT_EQ(calendar->events.front().address.d, "trip");
  // A calendar without events reads, but it may not list another calendar. The d check is shared
  // with events, which is why a calendar without one gets the message about a calendar event.
  kind_test::check_reader(nd::calendar::open_calendar,
                          {
                              {make_event(31924, {{"d", "cal"}, {"title", "T"}}), ""},
                              {make_event(31924, {{"d", "cal"}, {"title", "T"}, {"a", "31924:" + kLiveKey + ":c"}}),
                               "a calendar references a kind 31922 or 31923 event"},
                              {make_event(31924, {{"title", "T"}}), "a calendar event has one d tag"},
                              {make_event(31925), "a calendar has kind 31924"},
                          });

  // Fills the optional parts too: e pins one revision of the event, fb gives availability, and p
  // names an author with a relay hint.
  auto rsvp = nd::calendar::open_rsvp(make_event(31925, {{"d", "r1"},
                                                         {"a", event, "wss://r"},
                                                         {"e", kLiveId, "wss://e"},
                                                         {"status", "accepted"},
                                                         {"fb", "busy"},
                                                         {"p", kLiveKey, "ws://p"}}));
  ASSERT_TRUE(rsvp) << verdict_of(rsvp);
  EXPECT_EQ(rsvp->revision, kLiveId);
  EXPECT_EQ(rsvp->availability, nd::calendar::Availability::Busy);
  // This comes from the p tag and not from the signer of the RSVP, which make_event sets to
  // hex64('b').
  EXPECT_EQ(rsvp->author, kLiveKey);
  EXPECT_EQ(rsvp->author_relay, "ws://p");
  // Leaves out the status on purpose, so each row decides whether to supply one.
  const std::vector<Tag> base = {{"d", "r1"}, {"a", event}};
  const auto answer = [&](std::vector<Tag> more) { return kind_test::with_tags(31925, base, more); };
  const std::string status = "a calendar RSVP status is accepted, declined, or tentative";
  const std::string one_event = "a calendar RSVP references one calendar event";
  // Availability is not read for a declined answer, so even the badly cased "BUSY" is dropped. The
  // same value with "accepted" is refused in the table below.
  auto declined = nd::calendar::open_rsvp(answer({{"status", "declined"}, {"fb", "BUSY"}}));
  ASSERT_TRUE(declined) << verdict_of(declined);
  EXPECT_FALSE(declined->availability.has_value());
  // Without a p tag the author is unset, while its relay hint is an empty string, so callers
  // should test the author and not the hint for presence.
  EXPECT_FALSE(declined->author.has_value());
  EXPECT_EQ(declined->author_relay, "");
  // The rows with an e tag carry no status and still expect the message about the revision, so e
  // is checked before status. An RSVP answers exactly one event: no a tag, two equal ones, or a
  // link to a calendar all get the same message. Status and availability are matched in lowercase
  // only.
  kind_test::check_reader(
      nd::calendar::open_rsvp,
      {
          {answer({{"status", "tentative"}}), ""},
          {make_event(31925, {{"d", "r1"}, {"status", "accepted"}}), one_event},
          {make_event(31925, {{"d", "r1"}, {"a", event}, {"a", event}, {"status", "accepted"}}), one_event},
          {make_event(31925, {{"d", "r1"}, {"a", "31924:" + kLiveKey + ":c"}, {"status", "accepted"}}), one_event},
          {answer({{"status", "maybe"}}), status},
          {answer({{"status", "Accepted"}}), status},
          {answer({}), status},
          {answer({{"status", "accepted"}, {"fb", "BUSY"}}), "a calendar RSVP availability is free or busy"},
          {answer({{"e", kLiveId}, {"e", kLiveId}}), "a calendar RSVP has one event revision"},
          {answer({{"e", hex64('A')}}), "a calendar RSVP revision is 32 lowercase hex bytes"},
          {answer({{"e", kLiveId, "http://r"}}), "a calendar relay hint is empty or ws:// or wss://"},
          {answer({{"status", "accepted"}, {"p", kLiveKey}, {"p", kLiveKey}}), "a calendar RSVP has one author"},
          {make_event(31925, {{"a", event}, {"status", "accepted"}}), "a calendar event has one d tag"},
          {make_event(31924), "a calendar RSVP has kind 31925"},
      });
}

}  // namespace
