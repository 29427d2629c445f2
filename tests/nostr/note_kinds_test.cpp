// Readers of the everyday kinds: text notes and their threads, reposts with their
// embedded events, reactions, deletion requests, relay lists and user statuses.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/deletion.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/note.h"
#include "nostr/domain/reaction.h"
#include "nostr/domain/relay_list.h"
#include "nostr/domain/repost.h"
#include "nostr/domain/status.h"

namespace {

namespace nd = nostr::domain;
using kind_test::Event;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::verdict_of;

const std::string kNoteA = hex64('a'), kNoteB = hex64('b'), kNoteC = hex64('c');
const std::string kNoteKey = hex64('1');

// The two absences differ: a missing relay hint is an empty string, a missing key is nullopt.
// Expected values must follow this, since the refs are compared as a whole.
nd::note::NoteRef note_ref(const std::string& id, std::string relay = "", std::optional<std::string> key = {}) {
  return {id, std::move(relay), std::move(key)};
}

// With no markers, position decides: e tags A, B, C give root A, reply C and mention B. Once a tag
// carries a marker, the unmarked ones become mentions wherever they stand: B, A marked root, C
// give root A, reply A, mentions B and C.
TEST(TextNotes, ThreadsByMarkersAndByPosition) {
  using nd::note::NoteRef;
  struct Case {
    std::vector<Tag> tags;
    std::optional<NoteRef> root, reply;
    std::vector<NoteRef> mentions;
  };
  const NoteRef a = note_ref(kNoteA), b = note_ref(kNoteB), c = note_ref(kNoteC);
  // A root with no separate reply is also the reply parent, whether marked or alone by position,
  // but a lone reply marker leaves the root empty. An empty key string reads as no key, and tags
  // whose name is not exactly "e", including a tag with no elements, are passed over.
  const std::vector<Case> cases = {
      {{}, {}, {}, {}},
      {{{"e", kNoteA, "", "root"}, {"e", kNoteB, "", "reply"}}, a, b, {}},
      {{{"e", kNoteA, "", "root"}}, a, a, {}},
      {{{"e", kNoteB, "", "reply"}}, {}, b, {}},
      {{{"e", kNoteA}}, a, a, {}},
      {{{"e", kNoteA}, {"e", kNoteB}, {"e", kNoteC}}, a, c, {b}},
      {{{"e", kNoteB}, {"e", kNoteA, "", "root"}, {"e", kNoteC}}, a, a, {b, c}},
      {{{"e", kNoteA, "wss://r", "root", kNoteKey}},
       note_ref(kNoteA, "wss://r", kNoteKey),
       note_ref(kNoteA, "wss://r", kNoteKey),
       {}},
      {{{"e", kNoteA, "ws://", "reply", ""}}, {}, note_ref(kNoteA, "ws://"), {}},
      {{{"E", "x"}, {"ee", "x"}, {"", "x"}, {}}, {}, {}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto note = nd::note::open_note(make_event(1, cases[i].tags, "hi"));
    // The index is the sole label a case has in a failure. ASSERT stops here because the lines
    // below dereference the note.
    ASSERT_TRUE(note) << i << ": " << verdict_of(note);
    EXPECT_EQ(note->root, cases[i].root) << i;
    EXPECT_EQ(note->reply, cases[i].reply) << i;
    EXPECT_EQ(note->mentions, cases[i].mentions) << i;
    EXPECT_EQ(note->content, "hi");
  }
  const std::string address = "30023:" + kNoteKey + ":slug";
  // Quotes may be addresses as well as event ids, and they keep tag order with their relay and
  // key. A p tag may carry a relay hint too, but just its pubkey reaches the result.
  auto quoting = nd::note::open_note(
      make_event(1, {{"p", kNoteKey, "wss://r"}, {"q", address, "wss://q", kNoteKey}, {"q", kNoteA}, {"p", kNoteB}}));
  ASSERT_TRUE(quoting) << verdict_of(quoting);
  EXPECT_EQ(quoting->quotes, (std::vector<NoteRef>{note_ref(address, "wss://q", kNoteKey), note_ref(kNoteA)}));
  EXPECT_EQ(quoting->pubkeys, (std::vector<std::string>{kNoteKey, kNoteB}));
}

// Each case expects one exact message, so an event with several faults also pins the order of the
// checks. The kind 6 event has a bare e tag as well, and the kind is what gets reported.
TEST(TextNotes, Refusals) {
  const std::string hint = "a note relay hint is empty or ws:// or wss://";
  const std::string id = "a note event id is 32 lowercase hex bytes";
  const std::string key = "a note pubkey is 32 lowercase hex bytes";
  const std::string quote = "a note quote is an event id or an address";
  struct Case {
    Event e;
    std::string message;
  };
  // Schemes are matched in lowercase and a space spoils the hint. An empty marker that is written
  // out is refused, although a tag that ends before the marker is read by position.
  const std::vector<Case> cases = {
      {make_event(6, {{"e"}}), "a text note has kind 1"},
      {make_event(1, {{"e"}}), id},
      {make_event(1, {{"e", hex64('A')}}), id},
      {make_event(1, {{"e", "bad", "https://r"}}), hint},  // the hint goes first
      {make_event(1, {{"e", kNoteA, "WSS://r"}}), hint},
      {make_event(1, {{"e", kNoteA, "wss://r x"}}), hint},
      {make_event(1, {{"e", kNoteA, "wss://" + std::string(2043, 'r')}}), hint},
      {make_event(1, {{"e", kNoteA, "", "root", "nothex"}}), key},
      {make_event(1, {{"e", kNoteA, "", "mention"}}), "a note marker is root or reply"},
      {make_event(1, {{"e", kNoteA, "", ""}}), "a note marker is root or reply"},
      {make_event(1, {{"e", kNoteA, "", "root"}, {"e", kNoteB, "", "root"}}), "a note has one root"},
      {make_event(1, {{"e", kNoteA, "", "reply"}, {"e", kNoteB, "", "reply"}}), "a note has one reply parent"},
      {make_event(1, {{"q"}}), quote},
      {make_event(1, {{"q", "note1xyz"}}), quote},
      {make_event(1, {{"q", kNoteA, "http://r"}}), hint},
      {make_event(1, {{"p"}}), key},
      {make_event(1, {{"p", kNoteKey, "http://r"}}), hint},
      // e tags before q tags before p tags, whatever their order
      {make_event(1, {{"p"}, {"q"}, {"e"}}), id},
      {make_event(1, {{"p"}, {"q"}}), quote},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::note::open_note(c.e)), refusal(c.message)) << c.message;
  }
  EXPECT_TRUE(nd::note::open_note(make_event(1, {{"e", kNoteA, "wss://" + std::string(2042, 'r')}})));
}

// Holds a real signer because the repost reader refuses an embedded event that is not properly
// signed. GoogleTest builds a new fixture for each test, so nothing carries over between them.
class Reposts : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "0000000000000000000000000000000000000000000000000000000000000003";
  nd::expanded::RelaySigner signer = *nd::expanded::RelaySigner::from_secret_hex(kSecret);

  // Author and time are fixed, so the event id, a hash over author, time, kind, tags and content,
  // depends on the arguments alone. Signing the same arguments twice gives the same id.
  Event sign(std::uint16_t kind, std::vector<Tag> tags = {}, std::string content = "x") {
    return *signer.sign(1700000000, kind, std::move(tags), std::move(content));
  }
  // The e tag is taken from the inner event, so it agrees with the embedded content by
  // construction. Cases that need a mismatch or a different e tag call make_event directly. The
  // extra tags follow the e tag, and with embed false the content is empty while the tag still
  // names the inner event.
  static Event repost_of(std::uint16_t kind, const Event& inner, std::vector<Tag> more = {}, bool embed = true) {
    std::vector<Tag> tags = {{"e", inner.id, "wss://relay"}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(kind, std::move(tags), embed ? inner.to_compact() : "");
  }
};

TEST_F(Reposts, EmbeddedEventsAndTheirTags) {
  const Event note = sign(1, {{"e", kNoteA, "", "root"}});
  // The p tag agrees with the note's real author here, as it must when the event is embedded. The
  // reposted kind, 1, has no k tag behind it and comes from the embedded note.
  auto kind6 = nd::repost::open_repost(repost_of(6, note, {{"p", signer.pubkey()}, {"q", kNoteA, ""}}));
  ASSERT_TRUE(kind6) << verdict_of(kind6);
  EXPECT_EQ(kind6->event_id, note.id);
  EXPECT_EQ(kind6->relay, "wss://relay");
  EXPECT_EQ(kind6->author, signer.pubkey());
  EXPECT_EQ(kind6->reposted_kind, 1);
  EXPECT_EQ(kind6->quotes, (std::vector<std::string>{kNoteA}));
  EXPECT_EQ(kind6->kind, 6);

  // With nothing embedded, the author is taken from the first p tag, and the second is ignored.
  // The reposted kind stays empty even though a kind 6 repost is for kind 1 notes.
  auto bare = nd::repost::open_repost(repost_of(6, note, {{"p", kNoteKey}, {"p", kNoteB}}, false));
  ASSERT_TRUE(bare) << verdict_of(bare);
  EXPECT_EQ(bare->author, kNoteKey);
  EXPECT_FALSE(bare->reposted_kind.has_value());

  const Event article = sign(30023, {{"d", "slug"}});
  const std::string address = "30023:" + signer.pubkey() + ":slug";
  // Both the k and a tags are checked against the embedded article, so the address has to use the
  // signer's pubkey and the article's own d value.
  auto kind16 = nd::repost::open_repost(repost_of(16, article, {{"k", "30023"}, {"a", address}}));
  ASSERT_TRUE(kind16) << verdict_of(kind16);
  EXPECT_EQ(kind16->reposted_kind, 30023);
  EXPECT_EQ(kind16->address->d, "slug");
  // The k tag says 7 while the article is kind 30023. This passes because with empty content there
  // is nothing to compare it with, and the leading plus is accepted as part of the number. No p
  // tag means no author.
  auto unembedded = nd::repost::open_repost(repost_of(16, article, {{"k", "+7"}}, false));
  ASSERT_TRUE(unembedded) << verdict_of(unembedded);
  EXPECT_EQ(unembedded->reposted_kind, 7);
  EXPECT_FALSE(unembedded->author.has_value());
}

TEST_F(Reposts, Refusals) {
  const Event note = sign(1);
  const Event reaction = sign(7);
  const Event article = sign(30023, {{"d", "slug"}});
  const Event draft = sign(30024, {{"d", "slug"}});
  // Only the content changes; the id and signature stay those of the original. The e tag built
  // from that id therefore still matches, and the refusal comes from verifying the embedded event.
  Event forged = note;
  forged.content = "changed";
  // An uppercase id makes the embedded JSON unreadable as an event. Its case keeps the lowercase
  // id in the outer e tag, since repost_of would copy the uppercase one there and draw the refusal
  // for the tag instead.
  Event upper = note;
  upper.id = hex64('A');
  const std::string address = "30023:" + signer.pubkey() + ":slug";
  struct Case {
    Event e;
    // Empty when the repost is accepted.
    std::string message;
  };
  // A kind 16 repost of a note passes when it has neither content nor a k tag, because nothing in
  // it reveals kind 1; either one is enough for a refusal. Repeated e, k and a tags are refused
  // even when identical. An embedded kind 1 note must also satisfy the rules for text notes, hence
  // the marker message. A k value of 70000 is out of range for an event kind.
  const std::vector<Case> cases = {
      {make_event(1, {{"e", note.id, "wss://r"}}), "a repost has kind 6 or kind 16"},
      {make_event(6), "a repost has one e tag"},
      {make_event(6, {{"e", kNoteA, "wss://r"}, {"e", kNoteA, "wss://r"}}), "a repost has one e tag"},
      {make_event(6, {{"e", hex64('A'), "wss://r"}}), "a repost event id is 32 lowercase hex bytes"},
      {make_event(6, {{"e", kNoteA}}), "a repost e tag includes a ws:// or wss:// relay"},
      {make_event(6, {{"e", kNoteA, ""}}), "a repost e tag includes a ws:// or wss:// relay"},
      {make_event(6, {{"e", kNoteA, "wss://r"}, {"p"}}), "a repost pubkey is 32 lowercase hex bytes"},
      {make_event(6, {{"e", note.id, "wss://r"}}, "not json"), "a repost embeds the JSON of the event or is empty"},
      {make_event(6, {{"e", note.id, "wss://r"}}, upper.to_compact()),
       "a repost embeds the JSON of the event or is empty"},
      {repost_of(6, forged), "a repost embeds a signed event"},
      {make_event(6, {{"e", kNoteA, "wss://r"}}, note.to_compact()), "a repost e tag matches the embedded event id"},
      {repost_of(6, sign(1, {{"-"}})), "a repost of a protected event has empty content"},
      {repost_of(6, reaction), "a kind 6 repost embeds a kind 1 note"},
      {repost_of(6, sign(1, {{"e", kNoteA, "", "mention"}})), "a note marker is root or reply"},
      {repost_of(6, note, {{"p", kNoteKey}}), "a repost p tag names the embedded author"},
      {repost_of(16, note, {}, false), ""},
      {repost_of(16, note, {{"k", "1"}}, false), "a kind 16 repost is not a kind 1 note"},
      {repost_of(16, note), "a kind 16 repost is not a kind 1 note"},
      {repost_of(16, article, {{"k", "x"}}), "a kind 16 k tag is an event kind"},
      {repost_of(16, article, {{"k", "70000"}}), "a kind 16 k tag is an event kind"},
      {repost_of(16, article, {{"k", "7"}, {"k", "7"}}), "a kind 16 repost has one k tag"},
      {repost_of(16, draft, {{"k", "30023"}}), "a kind 16 k tag matches the embedded kind"},
      {repost_of(16, article, {{"a"}}), "a kind 16 a tag is an event address"},
      {repost_of(16, article, {{"a", address}, {"a", address}}), "a kind 16 repost has one a tag"},
      {repost_of(16, reaction, {{"a", address}}), "a kind 16 a tag matches the embedded address"},
      {repost_of(16, article, {{"p", kNoteKey}}), "a repost p tag names the embedded author"},
      {repost_of(16, article, {{"q"}}), "a repost quote is an event id or an address"},
      {repost_of(16, article, {{"q", kNoteA, "https://r"}}), "a repost relay hint is ws:// or wss://"},
      {repost_of(16, article, {{"q", kNoteA, "", "bad"}}), "a repost pubkey is 32 lowercase hex bytes"},
  };
  // An accepted event has the empty verdict, so the one passing case is compared with "" and not
  // with a wrapped refusal.
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::repost::open_repost(c.e)), c.message.empty() ? "" : refusal(c.message)) << c.message;
  }
  // A protected event reposted without its content passes.
  EXPECT_TRUE(nd::repost::open_repost(repost_of(6, sign(1, {{"-"}}), {}, false)));
}

// The last e tag names the target, so earlier ones may hold anything: "junk" followed by kNoteA
// gives kNoteA.
TEST(Reactions, LastTagsContentAndShortcodes) {
  using RC = nd::reaction::ReactionContent;
  // The plus sign is accepted in front of the kind, and the address comes back exactly as written,
  // sign included.
  const std::string address = "+30023:" + kNoteKey + ":slug";
  auto full = nd::reaction::open_reaction(make_event(7,
                                                     {{"e", "junk"},
                                                      {"e", kNoteA},
                                                      {"p", kNoteKey},
                                                      {"a", address},
                                                      {"k", "30023"},
                                                      {"emoji", "fire", "https://e/f.png"}},
                                                     ":fire:"));
  ASSERT_TRUE(full) << verdict_of(full);
  EXPECT_EQ(full->event_id, kNoteA);
  EXPECT_EQ(full->pubkey, kNoteKey);
  EXPECT_EQ(full->address, address);
  EXPECT_EQ(full->reacted_kind, 30023);
  EXPECT_EQ(full->emoji, "fire");
  EXPECT_EQ(full->content, RC::Other);

  struct Case {
    std::vector<Tag> extra;
    std::string content;
    std::string message;  // "" when accepted
  };
  const std::string last_e = "a reaction names the reacted event in its last e tag";
  const std::string shortcode = "a :shortcode: reaction names that code in one emoji tag with a URL";
  // These tags are appended to a valid e tag, so a bare e tag here becomes the last one and spoils
  // the reaction. A p tag without a value passes, but a value must be a whole pubkey. An address
  // needs a kind up to 65535, a nonempty d and no further colon in it. Shortcodes are compared by
  // case and need exactly one emoji tag with a URL; "::", ":a:b:" and ":a b:" are not shortcodes,
  // so they need no emoji tag.
  const std::vector<Case> cases = {
      {{{"e", kNoteA}, {"e"}}, "", last_e},
      {{{"p"}}, "", ""},
      {{{"p", std::string(63, 'a')}}, "", "the last p tag is the reacted author's pubkey"},
      {{{"a", "30023:" + kNoteKey + ":"}}, "", "an a tag is kind:pubkey:d"},
      {{{"a", "70000:" + kNoteKey + ":d"}}, "", "an a tag is kind:pubkey:d"},
      {{{"a", ":" + kNoteKey + ":d"}}, "", "an a tag is kind:pubkey:d"},
      {{{"a", "1:" + kNoteKey + ":d:e"}}, "", "an a tag is kind:pubkey:d"},
      {{{"k", "x"}}, "", "a k tag is the reacted kind as a string"},
      {{{"k", ""}}, "", "a k tag is the reacted kind as a string"},
      {{{"k", "65535"}}, "", ""},
      {{{"k", "65536"}}, "", "a k tag is the reacted kind as a string"},
      {{{"emoji", "fire", "u"}, {"emoji", "fire", "u"}}, ":fire:", shortcode},
      {{{"emoji", "fire"}}, ":fire:", shortcode},
      {{{"emoji", "Fire", "u"}}, ":fire:", shortcode},
      {{}, "::", ""},
      {{}, ":a:b:", ""},
      {{}, ":a b:", ""},
  };
  for (const auto& c : cases) {
    std::vector<Tag> tags = {{"e", kNoteA}};
    tags.insert(tags.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(verdict_of(nd::reaction::open_reaction(make_event(7, tags, c.content))),
              c.message.empty() ? "" : refusal(c.message))
        << c.message << " / " << c.content;
  }
  EXPECT_EQ(verdict_of(nd::reaction::open_reaction(make_event(7))), refusal(last_e));
  EXPECT_EQ(verdict_of(nd::reaction::open_reaction(make_event(17))), refusal("a reaction is kind 7"));
  // The whole string has to match: empty or "+" is a like, "-" a dislike, and "++" already falls
  // to Other. The first entry spells out std::pair to fix the element type that the braced entries
  // convert to.
  for (auto [content, kind] : {std::pair{"", RC::Like},
                               {"+", RC::Like},
                               {"-", RC::Dislike},
                               {"++", RC::Other},
                               {"\xf0\x9f\x94\xa5", RC::Other}}) {
    EXPECT_EQ(nd::reaction::classify(content), kind) << content;
  }

  // Kinds 7 and 17 have separate readers, and each refuses the other's kind. The external one
  // needs both an i and a k tag.
  EXPECT_EQ(verdict_of(nd::reaction::open_external_reaction(make_event(17))),
            refusal("kind 17 requires NIP-73 i and k tags"));
  EXPECT_EQ(verdict_of(nd::reaction::open_external_reaction(make_event(7))),
            refusal("an external reaction is kind 17"));
  auto external =
      nd::reaction::open_external_reaction(make_event(17, {{"k", "web"}, {"i", "https://example.com/a"}}, "-"));
  ASSERT_TRUE(external) << verdict_of(external);
  // This reader returns the content class itself, not a struct, and "-" means the same as in a
  // kind 7 reaction.
  EXPECT_EQ(*external, RC::Dislike);
}

// A bad reference is dropped and does not refuse the request, so one stray tag cannot block the
// rest. Of the seven tags, one id and one address remain: the uppercase id, the bare e tag and
// "junk" are malformed, the second kNoteA collapses in the set, and the other address belongs to a
// different pubkey than the request's author.
TEST(DeletionRequests, KeepWellFormedReferencesOnly) {
  const std::string own = "30023:" + hex64('b') + ":slug";  // make_event's author is hex64('b')
  const std::string other = "30023:" + kNoteKey + ":slug";
  auto request = nd::deletion::DeletionRequest::from_event(
      make_event(5, {{"e", hex64('A')}, {"e", kNoteA}, {"e", kNoteA}, {"e"}, {"a", own}, {"a", other}, {"a", "junk"}}));
  ASSERT_TRUE(request) << verdict_of(request);
  EXPECT_EQ(request->event_ids, (std::set<std::string>{kNoteA}));
  // ASSERT is needed here because the next line dereferences begin().
  ASSERT_EQ(request->addresses.size(), 1u);
  EXPECT_EQ(request->addresses.begin()->d, "slug");
  // A request with no references at all is still accepted and yields two empty sets.
  auto empty = nd::deletion::DeletionRequest::from_event(make_event(5));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->event_ids.empty() && empty->addresses.empty());
  // Compared with the plain text, without the refusal() wrapper that the other readers' messages
  // get.
  EXPECT_EQ(verdict_of(nd::deletion::DeletionRequest::from_event(make_event(1))),
            "event is not a kind 5 deletion request");
}

TEST(RelayLists, MarkersAndRefusals) {
  using M = nd::relay_list::RelayMarker;
  auto list = nd::relay_list::open_relay_list(
      make_event(10002, {{"r", "wss://a", "read"}, {"r", "ws://b", "write"}, {"r", "wss://a"}, {"x"}}));
  ASSERT_TRUE(list) << verdict_of(list);
  EXPECT_EQ(list->relays, (std::vector<nd::relay_list::ListedRelay>{
                              {"wss://a", M::Read}, {"ws://b", M::Write}, {"wss://a", M::Both}}));
  const std::string message = "kind 10002 requires valid r relay tags and read/write markers";
  // One bad r tag refuses the whole list, unlike a deletion request, and so does having no r tag.
  // Markers are matched by case, "both" may not be written out, and neither an element after the
  // marker nor a trailing space in the URL is allowed.
  for (const auto& tags : std::vector<std::vector<Tag>>{{},
                                                        {{"r", "wss://a", "READ"}},
                                                        {{"r", "wss://a", "both"}},
                                                        {{"r", "wss://a", "read", "x"}},
                                                        {{"r", "wss://a "}},
                                                        {{"r"}},
                                                        {{"r", "https://a"}}}) {
    EXPECT_EQ(verdict_of(nd::relay_list::open_relay_list(make_event(10002, tags))), refusal(message));
  }
  EXPECT_EQ(verdict_of(nd::relay_list::open_relay_list(make_event(3))), refusal("a relay list has kind 10002"));
}

// The first d tag sets the type: "music" followed by "general" is Music, and an unknown name is
// kept in Other.
TEST(UserStatuses, TypeLinkAndExpiry) {
  using ST = nd::status::StatusType;
  struct Case {
    std::vector<Tag> tags;
    ST type;
    std::optional<std::string> link;
  };
  const std::string address = "30023:" + kNoteKey + ":";
  // Malformed link candidates are skipped without refusing the status: "nocolon" gives way to
  // "urn:isbn:1", and an address whose kind is "x" gives way to the p tag. Unlike in a reaction,
  // an address may end in an empty d here.
  const std::vector<Case> cases = {
      {{{"d", "music"}, {"d", "general"}}, {ST::Music{}}, {}},
      {{{"d", "general"}}, {ST::General{}}, {}},
      {{{"d", "gaming"}}, {ST::Other{"gaming"}}, {}},
      {{{"d", "general"}, {"e", "bad"}, {"r", "https://x"}}, {ST::General{}}, "https://x"},
      {{{"d", "general"}, {"r", "nocolon"}, {"r", "urn:isbn:1"}}, {ST::General{}}, "urn:isbn:1"},
      {{{"d", "general"}, {"a", address}}, {ST::General{}}, address},
      {{{"d", "general"}, {"a", "x:" + kNoteKey + ":d"}, {"p", kNoteKey}}, {ST::General{}}, kNoteKey},
      {{{"d", "general"}, {"rr", "https://x"}, {"e"}}, {ST::General{}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Tag> tags = c.tags;
    // Added to every case, so the expiry is checked beside each type and link. "+100" reads as
    // 100.
    tags.push_back({"expiration", "+100"});
    auto status = nd::status::open_user_status(make_event(30315, tags, "listening"));
    ASSERT_TRUE(status) << verdict_of(status);
    EXPECT_EQ(status->status_type, c.type);
    EXPECT_EQ(status->link, c.link);
    EXPECT_EQ(status->expiration, 100u);
    EXPECT_EQ(status->content, "listening");
  }
  const std::string missing = "a user status needs a d tag naming the status type";
  EXPECT_EQ(verdict_of(nd::status::open_user_status(make_event(30315))), refusal(missing));
  // The empty first d tag decides the outcome, and the reader does not go on to "music".
  EXPECT_EQ(verdict_of(nd::status::open_user_status(make_event(30315, {{"d", ""}, {"d", "music"}}))), refusal(missing));
  EXPECT_EQ(verdict_of(nd::status::open_user_status(make_event(30316, {{"d", "music"}}))),
            refusal("a user status is kind 30315"));
}

}  // namespace
