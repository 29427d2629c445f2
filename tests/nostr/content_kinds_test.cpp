// Readers of long texts: long-form articles with their Markdown rules and
// references, and wiki articles, redirects and merge requests with identifier
// normalization and links.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/article.h"
#include "nostr/domain/wiki.h"
#include "nostr/nip19.h"

namespace {

namespace nd = nostr::domain;
using kind_test::Event;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::verdict_of;

// The key stands for another author in these tests, since make_event uses hex64('b'). The redirect
// and merge cases depend on that difference.
const std::string kTextKey = hex64('1');
const std::string kTextId = hex64('a');

// The npub is encoded at run time so that its bech32 checksum is right. The reader refuses text
// that merely starts like an npub, as the "npub1notbech32" case shows.
std::string npub_text() {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x11);
  return nostr::nip19::encode_npub(key);
}

TEST(Articles, MetadataAndReferences) {
  const std::string npub = npub_text();
  // The accepted article carries some loose but valid values: "+17" reads as 17, and an empty
  // relay in the e tag counts as no hint. The heading may be followed directly by a text line, and
  // the two list lines may be adjacent.
  auto article = nd::article::open_article(
      make_event(30023,
                 {{"d", "slug"},
                  {"title", "Title"},
                  {"image", "https://i/x.png"},
                  {"published_at", "+17"},
                  {"t", "nostr"},
                  {"e", kTextId, ""},
                  {"a", "30023:" + kTextKey + ":other", "wss://r"}},
                 "# Heading\nSee nostr:" + npub + ", and again nostr:" + npub + ".\n\n- a\n- b"));
  ASSERT_TRUE(article) << verdict_of(article);
  EXPECT_EQ(article->identifier, "slug");
  EXPECT_EQ(article->title, "Title");
  EXPECT_FALSE(article->summary.has_value());
  EXPECT_EQ(article->published_at, 17u);
  EXPECT_EQ(article->topics, (std::vector<std::string>{"nostr"}));
  // References come from the content and not from the e and a tags. The comma and the full stop
  // end each identifier without becoming part of it, and a repeated identifier is listed twice, in
  // text order.
  EXPECT_EQ(article->references, (std::vector<std::string>{npub, npub}));

  // The default content is one plain line, so tag cases do not trip a Markdown rule. Content cases
  // pass no extra tags for the same reason.
  const auto with = [](std::vector<Tag> more, std::string content = "text") {
    std::vector<Tag> tags = {{"d", "slug"}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(30023, std::move(tags), std::move(content));
  };
  const std::string relay = "an article relay hint must be ws:// or wss://";
  const std::string reference = "an article reference must be a nostr: identifier";
  // Valid bech32 either way; only the length differs (60 and 108 characters).
  const std::vector<std::uint8_t> short_data(30, 7), long_data(60, 7);
  // The text length is the prefix, one separator, the data in groups of five bits, and a checksum
  // of six characters. For 30 bytes that is 5 + 1 + 48 + 6 = 60, and for 60 bytes it is 5 + 1 + 96
  // + 6 = 108. The limit of 200 passed to the encoder lets the longer one be built.
  const std::string short_naddr = *nostr::nip19::encode_within("naddr", short_data, 200);
  const std::string long_naddr = *nostr::nip19::encode_within("naddr", long_data, 200);
  // Bech32 text is limited to 90 characters. This guard keeps the long case meaningful: if the
  // data shrank, the refusal below would no longer test the length.
  ASSERT_GT(long_naddr.size(), 90u);
  // The payload is one repeated byte and the reference is still accepted. That leaves length as
  // the reason why the long identifier is refused.
  auto short_reference = nd::article::open_article(with({}, "see nostr:" + short_naddr));
  ASSERT_TRUE(short_reference) << verdict_of(short_reference);
  EXPECT_EQ(short_reference->references, (std::vector<std::string>{short_naddr}));
  struct Case {
    Event e;
    std::string message;
  };
  // Several rows pin down which rule speaks first or which message is shared. A second title is
  // reported as a repeat even though it is also empty. A topic with a space gets the same message
  // as a missing topic. Drafts of kind 30024 get their own message, while kind 30022 gets the
  // general one. An nsec after "nostr:" is refused as a reference just like text that is not
  // bech32.
  const std::vector<Case> cases = {
      {make_event(30024, {{"d", "x"}}), "kind 30024 drafts moved to NIP-37"},
      {make_event(30022), "an article has kind 30023"},
      {make_event(30023), "an article requires one d tag"},
      {with({{"title", "a"}, {"title", ""}}), "an article repeats a metadata tag"},
      {with({{"summary"}}), "an article metadata tag is empty"},
      {with({{"image", "ftp://x"}}), "an article image is an http or https URL"},
      {with({{"published_at", "-1"}}), "published_at must be unix seconds"},
      {with({{"published_at", "1.5"}}), "published_at must be unix seconds"},
      {with({{"t", "two words"}}), "an article topic is empty"},
      {with({{"t"}}), "an article topic is empty"},
      {with({{"e", hex64('A')}}), "an article event reference must be an event id"},
      {with({{"e", kTextId, "http://relay"}}), relay},
      {with({{"a"}, {"e", kTextId, "http://relay"}}), relay},  // every e tag before any a tag
      {with({{"a"}}), "an article address reference is empty"},
      {with({}, "one line\nanother line"), "a paragraph must not contain a hard line break"},
      {with({}, "use <div> here"), "an article must not contain HTML"},
      {with({}, "a <!-- note --> b"), "an article must not contain HTML"},
      {with({}, "a </p> b"), "an article must not contain HTML"},
      {with({}, "```rust\nfn x() {}"), "an article code fence is not closed"},
      {with({}, "nostr:"), reference},
      {with({}, "nostr:!"), reference},
      {with({}, "nostr:nsec1qqqqqq"), reference},
      {with({}, "nostr:npub1notbech32"), reference},
      {with({}, "nostr:" + long_naddr), reference},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::article::open_article(c.e)), refusal(c.message)) << c.message;
  }
  // A bad address passes on the address parser's refusal.
  EXPECT_EQ(verdict_of(nd::article::open_article(with({{"a", "30023:x"}}))),
            "invalid replacement address: \"30023:x\"");
}

TEST(Articles, MarkdownRules) {
  struct Case {
    std::string content;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"one\n\ntwo", true},
      {"- a\n- b", true},
      {"para\n# Heading", true},
      {"para\r\n\r\nnext", true},
      {"a < b, see <https://x> and 1 <2 and <", true},
      {"<http://x> </ 3", true},
      {"```\n<div>\n<div>\n~~~", true},
      {"~~~ info\nline\nline\n```", true},
      {"# <div> heading\n> <b>quote</b>\n- <i>item</i>", true},
      {"12. Step\n. x\n* star\n+ plus\n---\n> quote\n| table |", true},
      {"12.Step\nnext", false},
      {"`<span>`", false},
      {"<B>", false},
      {"  padded  \n\t\n  again", true},
  };
  for (const auto& c : cases) {
    // This table checks acceptance alone. The refusal texts for the same rules are compared in the
    // test above.
    EXPECT_EQ(nd::article::check_markdown(c.content).has_value(), c.accepted) << c.content;
  }
}

TEST(Wiki, IdentifiersNormalize) {
  struct Case {
    std::string text, normal;
  };
  // Letters are lower-cased, runs of white space become one hyphen, and other signs are dropped.
  // "Fish & Chips!" loses the ampersand, and the spaces on both sides of it merge, giving
  // "fish-chips". An underscore is dropped without leaving a hyphen, so "a_b" becomes "ab".
  // Hyphens at the ends are trimmed, so "__--__" becomes empty. The split literals matter: a hex
  // escape takes in all hex digits that follow, so "\xaf" directly before "code" would swallow the
  // "c".
  const std::vector<Case> cases = {
      {"Hello, World!", "hello-world"},
      {"Fish & Chips!", "fish-chips"},
      {"  \xc3\x9cn\xc3\xaf"
       "code \t Stra\xc3\x9f"
       "e  ",
       "\xc3\xbcn\xc3\xaf"
       "code-stra\xc3\x9f"
       "e"},
      {"\xc2\xbd Cup", "\xc2\xbd-cup"},
      {"__--__", ""},
      {"a_b", "ab"},
      {"\xe2\x85\xab", "\xe2\x85\xbb"},      // Roman numeral twelve lower-cased
      {"x\xe2\x80\x83y\xc2\xa0z", "x-y-z"},  // Unicode spaces
      {std::string("a\xff"
                   "b"),
       "ab"},  // ill-formed bytes are dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nd::wiki::normalize_wiki_identifier(c.text), c.normal) << c.text;
  }
  // This function judges and does not repair: it accepts text that is already in normal form.
  for (std::string_view good : {"hello-world", "\xc3\xbcn\xc3\xaf"
                                               "code-stra\xc3\x9f"
                                               "e"}) {
    EXPECT_TRUE(nd::wiki::normalized_identifier(good)) << good;
  }
  // Each text breaks the normal form in one way: capitals, a hyphen at either end, a double
  // hyphen, no text at all, or a space. The empty text matters because normalizing can produce it,
  // as "__--__" does above.
  for (std::string_view bad : {"Hello-World", "-hello", "hello-", "a--b", "", "Hello World"}) {
    EXPECT_EQ(verdict_of(nd::wiki::normalized_identifier(bad)), refusal("a wiki identifier is already normalized"))
        << bad;
  }
}

TEST(Wiki, LinksInOnePass) {
  using L = nd::wiki::WikiLink;
  struct Case {
    std::string content;
    std::vector<L> links;
  };
  // "[text][]" is internal unless the content defines that label. A definition may come after its
  // use, which is why the second row gives an external link. Internal targets are normalized, so
  // "Other Page!" becomes "other-page" while the shown text stays as written. The two bracket
  // pairs must touch: "[a] [b]" gives no link. In "[[x](y)" the text runs from the first bracket,
  // giving "[x", while "[[x]](y)" gives none. Backticks do not hide a link.
  const std::vector<Case> cases = {
      {"See [the intro][].", {{L::Internal{"the intro", "the-intro"}}}},
      {"See [the intro][].\n[the intro]: https://x", {{L::External{"the intro", "https://x"}}}},
      {"[a](b) and [c][d]\r\n  [d]:  https://d  ", {{L::External{"a", "b"}}, {L::External{"c", "https://d"}}}},
      {"[a] [b]", {}},
      {"[a]", {}},
      {"[[[[x]y", {}},
      {"[[x](y)", {{L::External{"[x", "y"}}}},
      {"[[x]](y)", {}},
      {"[A Page][Other Page!]", {{L::Internal{"A Page", "other-page"}}}},
      {"`[code](x)`", {{L::External{"code", "x"}}}},
  };
  for (const auto& c : cases) {
    auto links = nd::wiki::wiki_links(c.content);
    // The list is dereferenced on the next line, so a refusal has to end the test here.
    ASSERT_TRUE(links) << c.content << ": " << verdict_of(links);
    EXPECT_EQ(*links, c.links) << c.content;
  }
  struct Refused {
    std::string content, message;
  };
  // A lone "[a]" is plain text, but an opened target must be closed and filled in, otherwise the
  // whole content is refused. "[a][!!!]" has a target, yet normalizing leaves nothing of it, so
  // the message is about the name. A label defined twice is refused even when no link uses it.
  const std::vector<Refused> refused = {
      {"[a](b c)", "a wiki link has text and a target"},
      {"[](b)", "a wiki link has text and a target"},
      {"[a]()", "a wiki link has text and a target"},
      {"[a](b", "a wiki link has a target"},
      {"[a](", "a wiki link has a target"},
      {"[a][b", "a wiki link has a target"},
      {"[][x]", "a wiki link has text"},
      {"[a][!!!]", "a wikilink has a name"},
      {"[x]: https://a\n[x]: https://b", "a wiki reference is defined once"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(verdict_of(nd::wiki::wiki_links(r.content)), refusal(r.message)) << r.content;
  }
  // White space around the line and before the target is dropped, so neither part of the result
  // carries any.
  EXPECT_EQ(nd::wiki::reference_definition(" [x]:  https://a "),
            (std::pair<std::string_view, std::string_view>{"x", "https://a"}));
  // These lines are not definitions: the first has no label, the second has a space in its target
  // and the third has no target. The function gives no value for them.
  EXPECT_FALSE(nd::wiki::reference_definition("[]: https://a"));
  EXPECT_FALSE(nd::wiki::reference_definition("[x]: a b"));
  EXPECT_FALSE(nd::wiki::reference_definition("[x]:"));
}

TEST(Wiki, ArticlesRedirectsAndMerges) {
  const std::string pk = kTextKey;
  const std::string target = "30818:" + pk + ":x";
  // A fork or defer reference is made of two tags with the same marker in the fourth place: an a
  // tag for the article and an e tag for the version. The tags of both markers are mixed on
  // purpose, so the reader must pair them by marker and not by position.
  auto article = nd::wiki::open_wiki_article(make_event(30818,
                                                        {{"d", "hello-world"},
                                                         {"title", "Hello"},
                                                         {"a", target, "", "fork"},
                                                         {"e", kTextId, "wss://e", "fork"},
                                                         {"a", target, "wss://a", "defer"},
                                                         {"e", kTextId, "", "defer"}},
                                                        "Read [more][].\n[more]: https://m"));
  ASSERT_TRUE(article) << verdict_of(article);
  EXPECT_EQ(article->identifier, "hello-world");
  // Both must be present before the lines below read through them.
  ASSERT_TRUE(article->fork && article->defer);
  // The fork has its relay on the e tag and an empty one on the a tag, and the defer has it the
  // other way round. Either tag can therefore supply the relay.
  EXPECT_EQ(article->fork->relay, "wss://e");
  EXPECT_EQ(article->defer->relay, "wss://a");
  EXPECT_EQ(article->fork->address.d, "x");
  EXPECT_EQ(article->links.size(), 1u);

  // The helper supplies a normalized identifier and some text, so a case fails because of its
  // added tags. Cases about the kind, identifier or missing text use make_event instead.
  const auto wiki = [](std::vector<Tag> more) {
    std::vector<Tag> tags = {{"d", "page"}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(30818, std::move(tags), "text");
  };
  const std::string relay = "a wiki relay is ws:// or wss://";
  struct Case {
    Event e;
    std::string message;
  };
  // An a tag without its matching e tag is refused as incomplete, and a fifth value in a tag is
  // refused too. The identifier inside a referenced address must also be normalized, as the row
  // with "Hello" shows. Relay and event id checks apply to both tags of a pair, so one bad half
  // refuses the article.
  const std::vector<Case> articles = {
      {make_event(30817), "a wiki article has kind 30818"},
      {make_event(30818, {{"d", "x"}}), "a wiki article has text"},
      {wiki({{"e", kTextId}}), "a wiki reference is fork or defer"},
      {make_event(30818, {}, "t"), "a wiki article has one identifier"},
      {make_event(30818, {{"d", "Hello-World"}}, "t"), "a wiki identifier is already normalized"},
      {wiki({{"title", std::string(4097, 't')}}), "a wiki title is text"},
      {wiki({{"summary", "a\nb"}}), "a wiki summary is text"},
      {wiki({{"a", target, "", "fork"}}), "a wiki reference names the article and the version"},
      {wiki({{"a", target, "wss://r", "fork", "extra"}}), "a wiki reference is an address or an event id"},
      {wiki({{"a", target, "", "fork"}, {"a", target, "", "fork"}, {"e", kTextId, "", "fork"}}),
       "a wiki reference names one article"},
      {wiki({{"e", kTextId, "", "defer"}, {"e", kTextId, "", "defer"}}), "a wiki reference names one version"},
      {wiki({{"a", "30818:" + pk + ":Hello", "", "fork"}}), "a wiki identifier is already normalized"},
      {wiki({{"a", "30023:" + pk + ":x", "", "fork"}}), "a wiki address names an article"},
      {wiki({{"a", target, "ws://a", "fork"}, {"e", kTextId, "", "fork"}}), relay},
      {wiki({{"a", target, "wss://a", "fork"}, {"e", "bad", "", "fork"}}), "a wiki event id is 32 lowercase hex bytes"},
  };
  for (const auto& c : articles) {
    EXPECT_EQ(verdict_of(nd::wiki::open_wiki_article(c.e)), refusal(c.message)) << c.message;
  }

  const std::string own = "30818:" + hex64('b') + ":page";  // make_event's author is hex64('b')
  // This redirect keeps the identifier "page" and changes just the pubkey. It passes because the
  // whole address is compared, whereas the case with the redirect's own pubkey and identifier is
  // refused below.
  auto redirect =
      nd::wiki::open_wiki_redirect(make_event(30819, {{"d", "page"}, {"a", "30818:" + pk + ":page", "wss://r"}}));
  ASSERT_TRUE(redirect) << verdict_of(redirect);
  EXPECT_EQ(redirect->target.pubkey, pk);
  EXPECT_EQ(redirect->relay, "wss://r");
  // The d tag is checked before the a tag, so a redirect with a valid target but no identifier is
  // refused for the identifier. A marker in the fourth place is refused, unlike in an article's
  // references.
  const std::vector<Case> redirects = {
      {make_event(30818), "a wiki redirect has kind 30819"},
      {make_event(30819, {{"a", target}}), "a wiki redirect has one identifier"},
      {make_event(30819, {{"d", "page"}}), "a wiki redirect names one article"},
      {make_event(30819, {{"d", "page"}, {"a", target, "", "x"}}), "a wiki redirect names one article"},
      {make_event(30819, {{"d", "page"}, {"a", own}}), "a wiki redirect names another article"},
      {make_event(30819, {{"d", "page"}, {"a", target, "ws://a"}}), relay},
  };
  for (const auto& c : redirects) {
    EXPECT_EQ(verdict_of(nd::wiki::open_wiki_redirect(c.e)), refusal(c.message)) << c.message;
  }

  // The helper supplies the target and the marked source, so a case adds the base version and the
  // destination author. The target is captured by reference, and the helper does not outlive this
  // test.
  const auto merge = [&](std::vector<Tag> more) {
    std::vector<Tag> tags = {{"a", target}, {"e", kTextId, "", "source"}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(818, std::move(tags), "please merge");
  };
  // The source is the e tag marked "source", and an e tag with just an id is the base version. The
  // p tag must equal the pubkey inside the a tag's address, which here is pk.
  auto accepted = nd::wiki::open_wiki_merge(merge({{"e", hex64('d')}, {"p", pk}}));
  ASSERT_TRUE(accepted) << verdict_of(accepted);
  EXPECT_EQ(accepted->source, kTextId);
  EXPECT_EQ(accepted->base, hex64('d'));
  EXPECT_EQ(accepted->author, pk);
  const std::string author = "a wiki merge names the destination author";
  // A missing p tag, a wrong one and a repeated one share a single message. Marking the base
  // version as "base" is refused, because the base carries no marker. The last row uses make_event
  // because the helper adds a source that the row must lack.
  const std::vector<Case> merges = {
      {make_event(817), "a wiki merge has kind 818"},
      {make_event(818), "a wiki merge names one article"},
      {merge({}), author},
      {merge({{"p", hex64('2')}}), author},
      {merge({{"p", pk}, {"p", pk}}), author},
      {merge({{"e", kTextId, "", "base"}, {"p", pk}}), "a wiki merge source is marked source"},
      {merge({{"e"}, {"p", pk}}), "a wiki merge source is marked source"},
      {merge({{"e", kTextId, "", "source"}, {"p", pk}}), "a wiki merge names one source"},
      {merge({{"e", kTextId}, {"e", kTextId}, {"p", pk}}), "a wiki merge names one base version"},
      {make_event(818, {{"a", target}, {"p", pk}}), "a wiki merge names one source"},
  };
  for (const auto& c : merges) {
    EXPECT_EQ(verdict_of(nd::wiki::open_wiki_merge(c.e)), refusal(c.message)) << c.message;
  }
}

}  // namespace
