// OpenTimestamps attestations with proofs built op by op, static site manifests,
// geocaching, trusted assertions and MLS messaging events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/assertion.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/geocache.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/mls.h"
#include "nostr/domain/nsite.h"
#include "nostr/domain/ots.h"
#include "nostr/nip19.h"
#include "payment_builders.h"
#include "platform/base64.h"

namespace {

namespace nd = nostr::domain;
using kind_test::check_reader;
using kind_test::Event;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::Tag;
using kind_test::verdict_for;
using kind_test::verdict_of;
using payment_test::Proof;

// ---- OpenTimestamps ----

const std::string kAttested = hex64('e');

// Proofs are built on this digest and also checked against it, so a proof started by headed() gets
// past the digest check and fails, if at all, on what follows. The result is dereferenced
// unchecked because the input is a constant.
std::array<std::uint8_t, 32> attested_digest() { return *nd::hex::decode_lower_hex<32>(kAttested, "id"); }

// Returns a proof that holds the header alone. It is not yet valid: the caller has to add
// operations and an attestation, otherwise the reader runs out of bytes and reports truncation, as
// no_attestation below shows.
Proof headed() {
  Proof p;
  p.header(attested_digest());
  return p;
}

// Wraps raw proof bytes in a kind 1040 event, with the proof as base64 content. The default tags
// are a valid pair, so a test that passes only a proof is judged on that proof.
Event attestation(const Proof& proof, std::vector<Tag> tags = {{"e", kAttested}, {"k", "1"}}) {
  return make_event(1040, std::move(tags), platform::base64::encode(proof.bytes));
}

// Goes straight to the proof parser, without event, tags or base64, so the verdict depends on the
// bytes and the digest alone.
std::string height_verdict(const Proof& proof) {
  return verdict_of(nd::ots::bitcoin_height(proof.bytes, attested_digest()));
}

TEST(OpenTimestamps, ProofTrees) {
  const std::vector<std::uint8_t> nonce = {1, 2, 3};
  Proof one = headed();
  // The shortest ordinary path: one hash of the digest, then a Bitcoin attestation for height
  // 840000.
  one.sha256().bitcoin(840'000);
  EXPECT_EQ(*nd::ots::bitcoin_height(one.bytes, attested_digest()), 840'000u);
  const auto read = nd::ots::open_attestation(attestation(one));
  ASSERT_TRUE(read) << read.error().message();
  // The middle field is the 1 from the k tag, the kind of the event that was attested; the height
  // comes out of the proof.
  EXPECT_EQ(*read, (nd::ots::Attestation{kAttested, 1, 840'000}));

  // A fork whose first branch ends in a Bitcoin attestation, then appends and prepends.
  Proof forked = headed();
  // After fork the builder writes the first branch to its end, here the attestation for height 7,
  // and the next operation then starts the second branch. No marker closes a branch; its
  // attestation does.
  forked.append(nonce).fork().sha256().bitcoin(7);
  forked.prepend(nonce)
      .sha256()
      .raw({0x00})
      .append_bytes(payment_test::kPendingTag)
      .varbytes(std::vector<std::uint8_t>{1});
  // The first branch alone would be a good proof. The pending attestation at the end of the second
  // still sinks it, so the parser has to walk every branch and may not stop at the first Bitcoin
  // height.
  EXPECT_EQ(height_verdict(forked), verdict_for("NIP-03 proof must not carry a pending attestation"));

  // Builds a straight path of the given number of hashes before the attestation. It probes the
  // depth limit from both sides: 255 operations pass and 256 are too deep. With 0 the attestation
  // follows the header directly.
  const auto chain = [](int operations) {
    Proof p = headed();
    for (int i = 0; i < operations; ++i) p.sha256();
    return p.bitcoin(1);
  };
  // Each branch is fine by itself; the proof is refused because the two heights, 1 and 2, leave no
  // single answer.
  Proof two_bitcoin = headed();
  two_bitcoin.fork().bitcoin(1).bitcoin(2);
  Proof other_chain = headed();
  other_chain.attestation(payment_test::kLitecoinTag, std::vector<std::uint8_t>{1});
  // The payload is empty, yet the expected verdict speaks of the pending attestation and not of
  // truncation: the attestation's tag decides before its payload is read as a height.
  Proof pending = headed();
  pending.attestation(payment_test::kPendingTag, std::vector<std::uint8_t>{});
  Proof zero_height = headed();
  zero_height.attestation(payment_test::kBitcoinTag, std::vector<std::uint8_t>{0});
  // The payload has to be one integer and nothing more. Here 5 is complete after the first byte,
  // so the zero behind it is left over. Compare padded_height, where the extra bytes belong to the
  // integer.
  Proof extra_byte = headed();
  extra_byte.attestation(payment_test::kBitcoinTag, std::vector<std::uint8_t>{5, 0});
  // An integer needs at least one byte, so an empty Bitcoin payload counts as truncated and not as
  // height 0.
  Proof empty_payload = headed();
  empty_payload.attestation(payment_test::kBitcoinTag, std::vector<std::uint8_t>{});
  // Only the length 8193 is written, with no payload behind it. The verdict must be about the
  // length, which shows that the bound is checked before the parser looks for the bytes.
  Proof big_payload = headed();
  big_payload.raw({0x00}).append_bytes(payment_test::kBitcoinTag).varuint(8193);
  // Each byte carries seven bits, lowest first, and the high bit says that more follow. Nine bytes
  // of 0x80 add nothing, and the tenth puts its 1 at bit 63, giving 2^63, which still fits in 64
  // bits.
  Proof long_height = headed();
  long_height.attestation(payment_test::kBitcoinTag,
                          std::vector<std::uint8_t>{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  // Same layout, but the tenth byte holds 2, which would land on bit 64. That value does not fit
  // and must be refused, not wrapped to 0.
  Proof wide_height = headed();
  wide_height.attestation(payment_test::kBitcoinTag,
                          std::vector<std::uint8_t>{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02});
  // Reads as 5 + (0 << 7) + (0 << 14) = 5. Redundant zero groups are tolerated, so the same height
  // can have more than one encoding.
  Proof padded_height = headed();
  padded_height.attestation(payment_test::kBitcoinTag, std::vector<std::uint8_t>{0x85, 0x80, 0x00});
  // The message starts as the 32-byte digest, so appending 4064 bytes makes 4096, the largest size
  // accepted.
  Proof grown = headed();
  grown.append(std::vector<std::uint8_t>(4064, 7)).sha256().bitcoin(1);
  // One byte more makes the message 32 + 4065 = 4097. The argument itself is within bounds here;
  // it is the resulting message that is too long, and the error says so.
  Proof overgrown = headed();
  overgrown.append(std::vector<std::uint8_t>(4065, 7)).sha256().bitcoin(1);
  // Here the argument alone is 4097 bytes, so it is refused as a length before any message is
  // built, with a different error from overgrown.
  Proof long_argument = headed();
  long_argument.append(std::vector<std::uint8_t>(4097, 7));
  Proof empty_append = headed();
  empty_append.append(std::vector<std::uint8_t>{});
  Proof empty_prepend = headed();
  empty_prepend.prepend(std::vector<std::uint8_t>{});
  // A fork must be followed by an operation or an attestation; a second fork marker in that place
  // is treated as an unknown operation.
  Proof double_fork = headed();
  double_fork.fork().fork();
  Proof sha1 = headed();
  sha1.raw({0x02});
  // chain(0) is already a complete proof, so the byte added after it belongs to nothing.
  Proof trailing = chain(0);
  trailing.raw({0x00});
  // Only the first branch is written. The parser still owes the second one when the bytes end, so
  // the verdict is truncation.
  Proof unfinished_fork = headed();
  unfinished_fork.fork().sha256().bitcoin(3);
  Proof no_attestation = headed();
  no_attestation.sha256();
  // Starts without headed() because the header is the part under test: it is well formed but
  // commits to 32 zero bytes in place of the attested id.
  Proof wrong_digest;
  wrong_digest.header(std::vector<std::uint8_t>(32, 0));
  std::vector<std::uint8_t> magic(payment_test::kOtsMagic.begin(), payment_test::kOtsMagic.end());
  // Keeps the first n bytes of the good proof; n must not exceed its size. The header is 31 bytes
  // of magic, the version at index 31, the hash operation at index 32 and the digest up to index
  // 64. So the cuts at 30, 31, 32 and 65 stop inside the magic, before the version, before the
  // hash operation and right after the header.
  const auto cut = [&](std::size_t n) {
    Proof p;
    p.bytes.assign(one.bytes.begin(), one.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return p;
  };
  // These three copies differ from the good proof in one byte each, so the verdict can only come
  // from that byte: the magic, the major version or the hash operation.
  Proof bad_magic = one;
  bad_magic.bytes[1] = 'o';
  Proof version_two = one;
  version_two.bytes[31] = 2;
  Proof sha1_header = one;
  sha1_header.bytes[32] = 2;

  const std::string truncated = "NIP-03 proof is truncated";
  // Several entries come in pairs on either side of a limit; when a limit in the parser changes,
  // both have to move.
  const std::vector<std::pair<Proof, std::string>> cases = {
      {chain(255), ""},
      {chain(256), "NIP-03 proof is too deep"},
      {two_bitcoin, "NIP-03 proof must contain a single Bitcoin attestation"},
      {other_chain, "NIP-03 proof must attest with Bitcoin, not another chain"},
      {pending, "NIP-03 proof must not carry a pending attestation"},
      {zero_height, "NIP-03 Bitcoin attestation height is invalid"},
      {extra_byte, "NIP-03 Bitcoin attestation height is invalid"},
      {empty_payload, truncated},
      {big_payload, "NIP-03 length is out of bounds"},
      {long_height, ""},
      {wide_height, "NIP-03 integer is out of range"},
      {padded_height, ""},
      {grown, ""},
      {overgrown, "NIP-03 proof message length is out of bounds"},
      {long_argument, "NIP-03 length is out of bounds"},
      {empty_append, "NIP-03 append argument is empty"},
      {empty_prepend, "NIP-03 prepend argument is empty"},
      {double_fork, "NIP-03 proof uses an operation this host does not accept"},
      {sha1, "NIP-03 proof uses an operation this host does not accept"},
      {trailing, "NIP-03 proof has trailing bytes"},
      {unfinished_fork, truncated},
      {no_attestation, truncated},
      {wrong_digest, "NIP-03 proof digest is not the referenced event id"},
      {cut(30), truncated},
      {cut(31), truncated},
      {cut(32), truncated},
      {cut(65), truncated},
      {bad_magic, "NIP-03 proof magic is not an OpenTimestamps file"},
      {version_two, "NIP-03 proof major version must be 1"},
      {sha1_header, "NIP-03 proof must hash the event id with SHA-256"},
  };
  // The proofs are raw bytes, so the index is what identifies a failing case in the output.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(height_verdict(cases[i].first), verdict_for(cases[i].second)) << "case " << i;
  }
  // The table shows only that these two are accepted. Their values are checked here, since a
  // parser could accept the encoding and still compute the wrong height.
  EXPECT_EQ(*nd::ots::bitcoin_height(padded_height.bytes, attested_digest()), 5u);
  EXPECT_EQ(*nd::ots::bitcoin_height(long_height.bytes, attested_digest()), std::uint64_t{1} << 63);
}

TEST(OpenTimestamps, AttestationEvents) {
  Proof one = headed();
  one.sha256().bitcoin(840'000);
  // A valid proof of exactly the largest accepted size. The assertion after it matters: were the
  // builder to fall short, the boundary case below would still pass but no longer test the limit.
  const Proof sized = payment_test::longest_path_proof(attested_digest(), 65'536);
  ASSERT_EQ(sized.bytes.size(), 65'536u);
  const std::string one_base64 = platform::base64::encode(one.bytes);
  // Fixes the kind, so that the cases below vary only tags and content; the wrong-kind case calls
  // make_event itself.
  const auto event_of = [](std::vector<Tag> tags, std::string content) {
    return make_event(1040, std::move(tags), std::move(content));
  };
  const std::vector<Tag> tags = {{"e", kAttested}, {"k", "1"}};
  // The padded group decodes without error, so the failure appears later: the extra byte shifts
  // the proof by one and the magic no longer matches.
  const std::string mid_padding = "AA==" + one_base64;  // "=" inside the text: one zero byte before the proof
  // A bare e tag counts towards the number of e tags, while a lone one fails for naming no id. The
  // k value is read as a number, so "+001" is kind 1, but 65536 is beyond 16 bits. The 65537 zero
  // bytes fail on size and not on magic, so size is checked first. The last two cases share an
  // uppercase id: with bad content the base64 error wins, so content is decoded before the id is
  // checked.
  check_reader(
      nd::ots::open_attestation,
      {
          {event_of(tags, one_base64), ""},
          {event_of({{"e", kAttested, "ws://a"}, {"k", "+001"}}, one_base64), ""},
          {make_event(1041, tags, one_base64), "NIP-03 attestation must have kind 1040"},
          {event_of({{"k", "1"}}, one_base64), "NIP-03 attestation requires exactly one e tag"},
          {event_of({{"e"}, {"e", kAttested}, {"k", "1"}}, one_base64),
           "NIP-03 attestation requires exactly one e tag"},
          {event_of({{"e"}, {"k", "1"}}, one_base64), "NIP-03 e tag must name an event id and an optional relay"},
          {event_of({{"e", ""}, {"k", "1"}}, one_base64), "NIP-03 e tag must name an event id and an optional relay"},
          {event_of({{"e", kAttested, "wss://r", "x"}, {"k", "1"}}, one_base64),
           "NIP-03 e tag must name an event id and an optional relay"},
          {event_of({{"e", kAttested, ""}, {"k", "1"}}, one_base64), "NIP-03 relay hint must be a ws:// or wss:// URL"},
          {event_of({{"e", kAttested, "ws://"}, {"k", "1"}}, one_base64),
           "NIP-03 relay hint must be a ws:// or wss:// URL"},
          {event_of({{"e", kAttested}}, one_base64), "NIP-03 attestation requires exactly one k tag"},
          {event_of({{"e", kAttested}, {"k", "1"}, {"k", "1"}}, one_base64),
           "NIP-03 attestation requires exactly one k tag"},
          {event_of({{"e", kAttested}, {"k", "1", "x"}}, one_base64), "NIP-03 k tag must name one target kind"},
          {event_of({{"e", kAttested}, {"k", "65536"}}, one_base64), "NIP-03 k tag must be a kind number"},
          {event_of({{"e", kAttested}, {"k", "-1"}}, one_base64), "NIP-03 k tag must be a kind number"},
          {event_of({{"e", kAttested}, {"k", ""}}, one_base64), "NIP-03 k tag must be a kind number"},
          {event_of(tags, ""), "NIP-03 content must be base64"},
          {event_of(tags, one_base64 + "A"), "NIP-03 content must be base64"},
          {event_of(tags, "AA-_" + one_base64), "NIP-03 content must be base64"},
          {event_of(tags, "A\xc3\xa9"
                          "A" +
                              one_base64),
           "NIP-03 content must be base64"},
          {event_of(tags, "A=AA" + one_base64), "NIP-03 content must be base64"},
          {event_of(tags, mid_padding), "NIP-03 proof magic is not an OpenTimestamps file"},
          {event_of(tags, platform::base64::encode(std::vector<std::uint8_t>(65'537, 0))),
           "NIP-03 proof is larger than 65536 bytes"},
          {event_of(tags, platform::base64::encode(sized.bytes)), ""},
          {event_of({{"e", hex64('E')}, {"k", "1"}}, "!!!!"), "NIP-03 content must be base64"},
          {event_of({{"e", hex64('E')}, {"k", "1"}}, one_base64), "NIP-03 e tag must be a 32-byte hex event id"},
      });
}

// ---- static sites ----

TEST(StaticSites, Manifests) {
  // Two different hashes are needed: with equal ones a test could not tell a swapped pair of path
  // and hash from the right one.
  const std::string sha = hex64('a'), other = hex64('b');
  const std::vector<nd::nsite::SiteFile> files = {{"/index.html", sha}, {"/a/b.tar.gz", other}};
  const std::string aggregate = nd::nsite::site_aggregate(files);
  // The aggregate must not depend on the order of the path tags, because two manifests of the same
  // files have to agree on it.
  const std::vector<nd::nsite::SiteFile> reversed = {files[1], files[0]};
  EXPECT_EQ(nd::nsite::site_aggregate(reversed), aggregate);
  // Same path with another hash: file content, not just the names, has to enter the aggregate.
  EXPECT_NE(nd::nsite::site_aggregate(std::vector<nd::nsite::SiteFile>{{"/index.html", other}}),
            nd::nsite::site_aggregate(std::vector<nd::nsite::SiteFile>{{"/index.html", sha}}));

  const std::string key = hex64('1');
  // Must list the same paths and hashes as the files above, since the aggregate computed from
  // those is the one put in the x tag. Change one and the other has to follow.
  const std::vector<Tag> paths = {{"path", "/index.html", sha}, {"path", "/a/b.tar.gz", other}};
  // Puts the two path tags first and the given tags after them. Without further tags the result is
  // a valid root site of kind 15128, so each case adds just the tag it is about.
  const auto site = [&](std::uint16_t kind, std::vector<Tag> more) {
    std::vector<Tag> tags = paths;
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(kind, tags);
  };
  const Tag x = {"x", aggregate, "aggregate"};
  // A root site has no identifier, so its coordinate ends in a colon with nothing behind it. A
  // named site puts its identifier there.
  const std::string root = "15128:" + key + ":";
  const std::string named = "35128:" + key + ":blog";
  // A named site with every optional tag at once. The lowercase a tag gives the parent it was
  // copied from, the uppercase A tag the origin. The title has 256 characters, the longest
  // accepted, and the identifier may begin with a hyphen. The last argument selects between a live
  // site and a snapshot.
  const auto read = nd::nsite::open(site(35128, {{"d", "-my-site"},
                                                 x,
                                                 {"a", named},
                                                 {"A", root},
                                                 {"title", std::string(256, 't')},
                                                 {"description", "About"},
                                                 {"source", "nostr://x"},
                                                 {"server", "https://blossom.example"},
                                                 {"server", "https://blossom.example/"},
                                                 {"app", "31990:" + key + ":app", "wss://r"}}),
                                    false);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->identifier, "-my-site");
  EXPECT_EQ(read->aggregate, aggregate);
  EXPECT_EQ(read->files.size(), 2u);
  EXPECT_EQ(read->parent, named);
  EXPECT_EQ(read->origin, root);
  // The two addresses differ only by a final slash and are kept as two servers: no normalization
  // takes place before the duplicate check.
  EXPECT_EQ(read->servers.size(), 2u);
  // Only the address of an app is kept; its relay is required in the tag but does not appear in
  // this list.
  EXPECT_EQ(read->apps, (std::vector<std::string>{"31990:" + key + ":app"}));
  // A snapshot needs the aggregate and one a tag, while the A tag for the origin may be left out.
  const auto snapshot = nd::nsite::open(site(5128, {x, {"a", root}}), true);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->parent, root);
  EXPECT_FALSE(snapshot->origin);

  // The checker calls a reader with the event alone, so the flag has to be bound here, once for
  // each meaning.
  const auto as_site = [](const Event& e) { return nd::nsite::open(e, false); };
  const auto as_snapshot = [](const Event& e) { return nd::nsite::open(e, true); };
  const std::string path_message = "a site path maps an absolute file to a sha256";
  // Carries a single path and no x tag. A live site may omit the aggregate, so a verdict can come
  // only from the path itself.
  const auto one_path = [&](std::string path) { return make_event(15128, {{"path", std::move(path), sha}}); };
  // For a snapshot the aggregate is mandatory, and a missing x tag gives the same error as a wrong
  // one. The reference to the site must occur exactly once, and the origin at most once. The last
  // identifier, "fourteen-bytes", is one character over the limit of 13 for named sites, so
  // identifiers inside references obey the same rule.
  check_reader(
      as_snapshot,
      {
          {site(15128, {x, {"a", root}}), "a site snapshot has kind 5128"},
          {site(5128, {x, {"a", root}, {"d"}}), "a snapshot has no d tag"},
          {site(5128, {{"a", root}}), "a site aggregate matches the path tags"},
          {site(5128, {x}), "a snapshot names the site it captures"},
          {site(5128, {x, {"a", root}, {"a", root}}), "a snapshot names the site it captures"},
          {site(5128, {x, {"a", root}, {"A", root}, {"A", root}}), "a snapshot names the site it captures"},
          {site(5128, {x, {"a", "35128:" + key + ":fourteen-bytes"}}), "a site reference names a root or named site"},
      });
  // Limits are tested on both sides: identifiers of 13 and 14 characters, and paths of 1 + 1019 +
  // 4 = 1024 and 1025. A bare d tag already disqualifies a root site. A dot may begin a directory,
  // as in /.well-known/, but not the file name. One hash may serve two paths, though a path may
  // not occur twice. The a and A tags come together, one of each, or not at all. Two app tags with
  // one address are duplicates even when their relays differ.
  check_reader(
      as_site,
      {
          {site(15128, {}), ""},
          {site(5128, {}), "a site has kind 15128 or 35128"},
          {site(15128, {{"d"}}), "a root site has no d tag"},
          {site(15128, {{"d", ""}}), "a root site has no d tag"},
          {site(35128, {}), "a named site has one identifier"},
          {site(35128, {{"d", "a"}, {"d", "a"}}), "a named site has one identifier"},
          {site(35128, {{"d", "a", "x"}}), "a named site has one identifier"},
          {site(35128, {{"d", "-"}}), "a named site identifier is 1 to 13 lowercase characters"},
          {site(35128, {{"d", "a-b"}}), ""},
          {site(35128, {{"d", std::string(13, 'a')}}), ""},
          {site(35128, {{"d", std::string(14, 'a')}}), "a named site identifier is 1 to 13 lowercase characters"},
          {site(35128, {{"d", "Blog"}}), "a named site identifier is 1 to 13 lowercase characters"},
          {make_event(15128), "a site lists one path"},
          {one_path("/.well-known/nostr.json"), ""},
          {one_path("/"), path_message},
          {one_path("/README"), path_message},
          {one_path("/.htaccess"), path_message},
          {one_path("/dir/"), path_message},
          {one_path("/a//b.txt"), path_message},
          {one_path("/a/../b.txt"), path_message},
          {one_path("/x.h-1"), path_message},
          {one_path("/a b.txt"), path_message},
          {one_path("/a.txt?x"), path_message},
          {one_path("a/b.txt"), path_message},
          {one_path("/" + std::string(1019, 'p') + ".txt"), ""},
          {one_path("/" + std::string(1020, 'p') + ".txt"), path_message},
          {make_event(15128, {{"path", "/a.txt", hex64('A')}}), path_message},
          {make_event(15128, {{"path", "/a.txt", sha, "x"}}), path_message},
          {make_event(15128, {{"path", "/a.txt", sha}, {"path", "/a.txt", other}}), "a site path is listed once"},
          {make_event(15128, {{"path", "/a.txt", sha}, {"path", "/b.txt", sha}}), ""},
          {site(15128, {{"x", hex64('0'), "aggregate"}}), "a site aggregate matches the path tags"},
          {site(15128, {{"x", aggregate, "Aggregate"}}), "a site aggregate matches the path tags"},
          {site(15128, {x, x}), "a site aggregate matches the path tags"},
          {site(15128, {{"a", root}}), "a copied site names its parent and its origin"},
          {site(15128, {{"a", root}, {"A", root}, {"a", root}, {"A", root}}),
           "a copied site names its parent and its origin"},
          {site(15128, {{"a", root, "wss://r"}}), "a site reference is a coordinate"},
          {site(15128, {{"a", "35128:" + key + ":"}}), "a site reference names a root or named site"},
          {site(15128, {{"title", std::string(257, 't')}}), "a site title is one short line"},
          {site(15128, {{"title", "a\nb"}}), "a site title is one short line"},
          {site(15128, {{"title", "a"}, {"title", "b"}}), "a site title is one short line"},
          {site(15128, {{"description", std::string(1024, 'd')}}), ""},
          {site(15128, {{"description", "a\nb"}}), "a site description is one short paragraph"},
          {site(15128, {{"source", "https://"}}), "a site source is an https or nostr URL"},
          {site(15128, {{"source", "http://a"}}), "a site source is an https or nostr URL"},
          {site(15128, {{"server", "ftp://a"}}), "a blossom server is an http URL"},
          {site(15128, {{"server", "https://a"}, {"server", "https://a"}}), "a blossom server is listed once"},
          {site(15128, {{"app", "31990:" + key + ":a"}}), "an app tag names an address and a relay"},
          {site(15128, {{"app", "31990:" + key + ":a", "https://r"}}), "an app tag names an address and a relay"},
          {site(15128, {{"app", "31990:" + key + ":", "wss://r"}}), "an app tag names an addressable event"},
          {site(15128, {{"app", "10002:" + key + ":", "wss://r"}}), "an app tag names an addressable event"},
          {site(15128, {{"app", "31990:" + key + ":a", "wss://r"}, {"app", "31990:" + key + ":a", "wss://s"}}),
           "an app tag is listed once"},
      });
}

// ---- geocaching ----

TEST(Geocaching, CachesAndLists) {
  const std::string key = hex64('1');
  // The smallest set of tags that makes a valid listing. Each has a name in first position, which
  // the filter in the next lambda relies on.
  const std::vector<Tag> base = {{"d", "gc-1"}, {"name", "Old oak"}, {"g", "u4pruy"},
                                 {"D", "2"},    {"T", "5"},          {"S", "micro"}};
  // Takes the base tags, leaves out those named in the second argument and appends the new ones.
  // Replacing a tag needs both arguments: adding {"D", "6"} alone would leave two D tags, and the
  // case would fail for the duplicate and not for the value.
  const auto cache = [&](std::vector<Tag> more, std::vector<std::string> without = {}) {
    std::vector<Tag> tags;
    for (const auto& t : base) {
      if (std::find(without.begin(), without.end(), t[0]) == without.end()) tags.push_back(t);
    }
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(37516, tags, "Under the tree");
  };
  // Shows how repeated and special values are sorted. "archived" sets a flag and is not taken as
  // the type, so the type is the next t value, "mystery", and "multi" is passed over.
  // "first-to-find" and "art" become flags as well, while other modifiers stay in the list. Only
  // the first F tag counts as the winner, which is why the malformed second one does no harm.
  const auto read = nd::geocache::open_geocache(cache({{"t", "archived"},
                                                       {"t", "mystery"},
                                                       {"t", "multi"},
                                                       {"n", "first-to-find"},
                                                       {"n", "art"},
                                                       {"n", "night"},
                                                       {"n", "night"},
                                                       {"verification", key},
                                                       {"F", hex64('2')},
                                                       {"F", "not read"},
                                                       {"mission", "find it"},
                                                       {"image", "https://img/\x01.png"},
                                                       {"r", "ws://"},
                                                       {"hint", "look up"}}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->difficulty, 2);
  EXPECT_EQ(read->terrain, 5);
  EXPECT_EQ(read->size, nd::geocache::CacheSize::Micro);
  EXPECT_EQ(read->cache_type, "mystery");
  EXPECT_TRUE(read->archived && read->first_to_find && read->art);
  // Duplicates among the modifiers are kept, in tag order.
  EXPECT_EQ(read->modifiers, (std::vector<std::string>{"night", "night"}));
  EXPECT_EQ(read->winner, hex64('2'));
  EXPECT_EQ(read->description, "Under the tree");
  // With "archived" as the only t tag no type is left, so the default applies.
  const auto plain = nd::geocache::open_geocache(cache({{"t", "archived"}}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->cache_type, "traditional");
  EXPECT_TRUE(plain->archived);

  // One message covers a missing, repeated, malformed or out-of-range score, for difficulty and
  // terrain alike.
  const std::string score = "a geocache score is an integer from 1 to 5";
  // Scores are matched strictly, so "05" and " 5" fail though a number parser might take them.
  // Geohash tags may repeat, since the base already has one, but each is checked: "u4pa" fails
  // because the geohash alphabet has no a. A second, empty t tag is refused even though the first
  // already gives the type. The first-to-find modifier needs a verification key, and a winner
  // needs that modifier.
  check_reader(nd::geocache::open_geocache,
               {
                   {make_event(37517, base), "a geocache listing has kind 37516"},
                   {cache({}, {"d"}), "a geocache has one d tag"},
                   {cache({{"d", "x"}}), "a geocache has one d tag"},
                   {cache({{"d", "a b"}}, {"d"}), "a geocache has one d tag"},
                   {cache({{"d", std::string(257, 'd')}}, {"d"}), "a geocache has one d tag"},
                   {cache({{"d", std::string(256, 'd')}}, {"d"}), ""},
                   {cache({}, {"name"}), "a geocache has one name"},
                   {cache({}, {"g"}), "a geocache geohash is 3 to 9 characters"},
                   {cache({{"g", "U4pr"}}), "a geocache geohash is 3 to 9 characters"},
                   {cache({{"g", "u4pa"}}), "a geocache geohash is 3 to 9 characters"},
                   {cache({{"g", std::string(10, 'u')}}), "a geocache geohash is 3 to 9 characters"},
                   {cache({{"g", std::string(7, 'u')}}), ""},
                   {cache({{"D", "0"}}, {"D"}), score},
                   {cache({{"D", "6"}}, {"D"}), score},
                   {cache({{"D", "05"}}, {"D"}), score},
                   {cache({{"D", " 5"}}, {"D"}), score},
                   {cache({{"D", "5"}}), score},
                   {cache({}, {"T"}), score},
                   {cache({{"S", "Micro"}}, {"S"}), "a geocache size is micro, small, regular, large, or other"},
                   {cache({}, {"S"}), "a geocache size is micro, small, regular, large, or other"},
                   {cache({{"t", "x"}, {"t", ""}}), "a geocache type is non-empty"},
                   {cache({{"n"}}), "a geocache modifier is non-empty"},
                   {cache({{"verification", hex64('A')}}), "a geocache verification key is 32 lowercase hex bytes"},
                   {cache({{"verification", key}, {"verification", key}}),
                    "a geocache verification key is 32 lowercase hex bytes"},
                   {cache({{"n", "first-to-find"}}), "a first-to-find geocache has a verification key"},
                   {cache({{"n", "first-to-find"}, {"verification", key}, {"F"}}),
                    "a first-to-find winner is 32 lowercase hex bytes"},
                   {cache({{"F", key}}), "a first-to-find winner requires the first-to-find modifier"},
                   {cache({{"mission", ""}, {"mission", "later"}}), "a geocache mission is non-empty"},
                   {cache({{"image", "https:///x.png"}}), "a geocache image is an http:// or https:// URL"},
                   {cache({{"r", "http://r"}}), "a geocache relay is ws:// or wss://"},
                   {cache({{"hint", "a"}, {"hint", "b"}}), "a geocache hint is one non-empty value"},
               });

  // The coordinate a list uses to point at a cache: kind, author key and d value joined by colons.
  const std::string cache_a = "37516:" + key + ":gc-1";
  // Has the required d tag and title but no cache, so list({}) is itself invalid. A case that
  // should get past the reference check must add an a tag.
  const auto list = [&](std::vector<Tag> more) {
    std::vector<Tag> tags = {{"d", "best"}, {"title", "Best caches"}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(37517, tags, "my list");
  };
  const auto curation = nd::geocache::open_curation(list({{"a", cache_a},
                                                          {"a", "37515:" + key + ":old"},
                                                          {"a", cache_a},
                                                          {"theme", "mojave"},
                                                          {"map", "satellite"},
                                                          {"g", "u4p"}}));
  ASSERT_TRUE(curation) << curation.error().message();
  // All three references are kept, the repeated one included, and the older kind 37515 is accepted
  // next to 37516.
  EXPECT_EQ(curation->caches.size(), 3u);
  EXPECT_EQ(curation->theme, "mojave");
  const std::string refs = "a geocache list references a kind 37516 or 37515 cache";
  // The tables for lists are separate from those for caches: "dark" is a map style but not a
  // theme, and a geohash may have 6 characters here against 9 in a listing. A cache reference
  // needs a non-empty identifier after the last colon.
  check_reader(nd::geocache::open_curation,
               {
                   {make_event(37516, {{"d", "x"}}), "a geocache list has kind 37517"},
                   {make_event(37517, {{"title", "x"}}), "a geocache list has one d tag"},
                   {make_event(37517, {{"d", "x"}}), "a geocache list has one title"},
                   {list({{"theme", "dark"}}), "a geocache list theme is adventure or mojave"},
                   {list({{"map", "Dark"}}), "a geocache list map is original, dark, satellite, or adventure"},
                   {list({{"g", std::string(7, 'u')}}), "a geocache list geohash is 3 to 6 characters"},
                   {list({{"image", "ftp://i"}}), "a geocache image is an http:// or https:// URL"},
                   {list({}), refs},
                   {list({{"a"}}), refs},
                   {list({{"a", "37516:" + key + ":"}}), refs},
                   {list({{"a", "30023:" + key + ":x"}}), refs},
                   {list({{"a", cache_a}, {"description", ""}}), "a geocache list description is non-empty"},
               });
}

TEST(Geocaching, FoundLogsAndVerifications) {
  // The finder has to be a real curve point, not just any 32 bytes, because the reader refuses an
  // npub that is off the curve, as tested below.
  const auto finder = *nd::hex::decode_lower_hex<32>(kind_test::kPoint, "finder");
  const std::string npub = nostr::nip19::encode_npub(finder);
  // Builds an event without a valid signature. That is enough for open_verification, which looks
  // at kind, content and tag; the signature matters only once the event is embedded in a found
  // log.
  const auto verification = [&](std::string content, std::vector<Tag> tags) {
    return make_event(7517, std::move(tags), std::move(content));
  };
  const std::string cache_a = "37516:" + hex64('1') + ":gc-1";
  // The finder appears twice, as an npub in the content and as hex at the start of the a tag, and
  // the two must agree. The rest of the a value, after the first colon, is the cache coordinate,
  // which has colons of its own.
  const Event good = verification("Geocache verification for " + npub, {{"a", kind_test::kPoint + ":" + cache_a}});
  const auto read = nd::geocache::open_verification(good);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->finder, kind_test::kPoint);
  EXPECT_EQ(read->cache, cache_a);

  // Bech32 itself allows an all-uppercase form, so this is the same key spelled another way. The
  // reader still refuses it.
  std::string upper = npub;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string npub_message = "a geocache verification names the finder npub";
  const std::string a_message = "a geocache verification names the finder and the cache";
  const std::vector<Tag> a_tag = {{"a", kind_test::kPoint + ":" + cache_a}};
  // 32 bytes that are no point on the curve
  const std::string off_curve = nostr::nip19::encode_npub(*nd::hex::decode_lower_hex<32>(hex64('f'), "x"));
  // The content must match to the byte: a lowercase first letter or a final newline is enough to
  // fail. In the tag cases the content stays good, so the error comes from the a tag: missing,
  // repeated, without a finder, naming another finder than the npub, or with an empty or malformed
  // cache.
  check_reader(nd::geocache::open_verification,
               {
                   {make_event(7516, a_tag, good.content), "a geocache verification has kind 7517"},
                   {verification("Geocache verification for ", a_tag), npub_message},
                   {verification("geocache verification for " + npub, a_tag), npub_message},
                   {verification("Geocache verification for " + upper, a_tag), npub_message},
                   {verification("Geocache verification for " + npub + "\n", a_tag), npub_message},
                   {verification("Geocache verification for " + off_curve, a_tag), npub_message},
                   {verification(good.content, {}), a_message},
                   {verification(good.content, {{"a", cache_a}}), a_message},
                   {verification(good.content, {{"a", hex64('2') + ":" + cache_a}}), a_message},
                   {verification(good.content, {{"a", kind_test::kPoint + ":"}}), a_message},
                   {verification(good.content, {{"a", kind_test::kPoint + ":a b"}}), a_message},
                   {verification(good.content, {a_tag[0], a_tag[0]}), a_message},
               });

  // A found log is written by the finder, so the author has to be set to the key the verification
  // names. Otherwise each case would fail on the comparison of finders.
  const auto log = [&](std::vector<Tag> tags) {
    Event e = make_event(7516, std::move(tags), "found it");
    e.pubkey = kind_test::kPoint;  // the finder
    e.created_at = 42;
    return e;
  };
  // The owner signs the verification; a log carries it only with its id and signature intact.
  const auto owner = *nd::expanded::RelaySigner::from_secret_hex(std::string(63, '0') + "3");
  // Repeats the tags and content of the unsigned event under a real key, so the id, author and
  // signature are now consistent.
  const Event signed_good = *owner.sign(1700000000, 7517, good.tags, good.content);
  // The verification travels as JSON text inside a tag value. The reader parses it back, and the
  // comparison below requires the complete event to survive the round trip, signature included.
  const auto found = nd::geocache::open_found_log(log({{"a", cache_a}, {"verification", signed_good.to_compact()}}));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->geocache.d, "gc-1");
  EXPECT_EQ(found->verification, signed_good);
  // Content and tag are changed together so that they agree with each other; open_verification
  // would find no fault with them. The id and signature are still those of the old text, and they
  // are what gives the change away.
  Event forged = signed_good;  // another finder's key put in after signing
  // Uses the owner's own public key as the other finder, because it is known to be a valid curve
  // point.
  const std::string other = nostr::nip19::encode_npub(*nd::hex::decode_lower_hex<32>(signed_good.pubkey, "x"));
  forged.content = "Geocache verification for " + other;
  forged.tags = {{"a", signed_good.pubkey + ":" + cache_a}};
  // Here the id matches the changed text, so checking the id alone would let it through. Only the
  // signature check catches it.
  Event resigned_id = forged;  // the id recomputed, the old signature kept
  resigned_id.id = nd::hex::encode_lower_hex(*resigned_id.computed_id_bytes());
  EXPECT_EQ(found->created_at, 42u);
  // A log without a verification tag is valid; the field is then simply empty.
  EXPECT_FALSE(nd::geocache::open_found_log(log({{"a", cache_a}}))->verification);
  // Well signed, but about another cache or another finder than the log's.
  const std::string other_cache = "37516:" + hex64('1') + ":gc-2";
  const Event for_other_cache = *owner.sign(1700000000, 7517, {{"a", kind_test::kPoint + ":" + other_cache}},
                                            good.content);
  // Same text as the forged event but signed afresh, so id and signature hold. What is left to
  // refuse it is the comparison with the log's author.
  const Event for_other_finder = *owner.sign(1700000000, 7517, forged.tags, forged.content);
  // The reverse of the case before: the verification is genuine and fits the cache, but the log
  // has another author than the finder it names.
  Event by_other_finder = log({{"a", cache_a}, {"verification", signed_good.to_compact()}});
  by_other_finder.pubkey = hex64('b');
  // This one is unsigned too, yet the expected error is about the kind, so the kind is examined
  // before the signature.
  Event kind_7516 = good;
  kind_7516.kind = 7516;
  const std::string theirs = "a found log verification is for the log's finder and cache";
  // The cases follow the checks inward: the log's kind, its single cache reference, at most one
  // verification with a value, text that parses as an event, the right kind, a valid id and
  // signature, and last the match with the log's finder and cache.
  check_reader(
      nd::geocache::open_found_log,
      {
          {make_event(7517, {{"a", cache_a}}), "a found log has kind 7516"},
          {log({}), "a found log references a kind 37516 geocache"},
          {log({{"a", cache_a}, {"a", cache_a}}), "a found log references a kind 37516 geocache"},
          {log({{"a", "37517:" + hex64('1') + ":x"}}), "a found log references a kind 37516 geocache"},
          {log({{"a", cache_a}, {"verification", good.to_compact()}, {"verification", good.to_compact()}}),
           "a found log has one verification event"},
          {log({{"a", cache_a}, {"verification"}}), "a found log has one verification event"},
          {log({{"a", cache_a}, {"verification", "{}"}}), "a found log verification is a kind 7517 event"},
          {log({{"a", cache_a}, {"verification", kind_7516.to_compact()}}), "a geocache verification has kind 7517"},
          {log({{"a", cache_a}, {"verification", good.to_compact()}}), "a found log verification is a signed event"},
          {log({{"a", cache_a}, {"verification", forged.to_compact()}}), "a found log verification is a signed event"},
          {log({{"a", cache_a}, {"verification", resigned_id.to_compact()}}),
           "a found log verification is a signed event"},
          {log({{"a", cache_a}, {"verification", for_other_cache.to_compact()}}), theirs},
          {log({{"a", cache_a}, {"verification", for_other_finder.to_compact()}}), theirs},
          {by_other_finder, theirs},
      });
}

// ---- trusted assertions ----

TEST(TrustedAssertions, AssertionsAndProviderLists) {
  const std::string user = hex64('1');
  // Assertions about a user are kind 30382 with the user's key in the d tag. With no further tag
  // the event is invalid, since at least one metric is required.
  const auto about_user = [&](std::vector<Tag> more) {
    std::vector<Tag> tags = {{"d", user}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(30382, tags);
  };
  // Six tags follow the subject, but only four become metrics. The p tag is a hint that repeats
  // the subject, here with an empty relay, and comment_cnt is not a metric of this kind, so its
  // value "x" is not judged.
  const auto read = nd::assertion::open_trusted_assertion(about_user(
      {{"rank", "100"}, {"t", "nostr"}, {"t", "bitcoin"}, {"p", user, ""}, {"followers", "7"}, {"comment_cnt", "x"}}));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->metrics.size(), 4u);
  // Metrics keep the order of the tags, and the type depends on the name: a rank is stored as a
  // number, a topic as text.
  EXPECT_EQ(read->metrics[0], (nd::assertion::Metric{"rank", std::uint64_t{100}}));
  EXPECT_EQ(read->metrics[1], (nd::assertion::Metric{"t", std::string("nostr")}));

  // The general form of about_user, for the kinds whose subject is an event id, an address or an
  // external identifier.
  const auto about = [&](std::uint16_t kind, std::string subject, std::vector<Tag> more) {
    std::vector<Tag> tags = {{"d", std::move(subject)}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(kind, tags);
  };
  const std::string rank = "a rank is an integer from 0 to 100";
  const std::string hint = "a subject hint matches the d tag";
  const std::string external = "an external subject is a hashtag, web URL, isbn, or geohash";
  const std::string k_message = "an external assertion k tag matches the subject";
  // Most subject cases also carry a valid rank, because without a metric they could fail for that
  // reason. The kind decides what a subject looks like, and 30385 also needs one k tag that fits
  // it. A web subject may not have a fragment, and an ISBN has 13 digits, not 10. Numbers are
  // plain digits: "00", "+5" and "5.0" fail. A first post time may be up to 2^64 - 1, and one more
  // overflows. Topics may repeat with different values, other metrics may not.
  check_reader(nd::assertion::open_trusted_assertion,
               {
                   {make_event(30381, {{"d", user}}), "a trusted assertion has kind 30382, 30383, 30384, or 30385"},
                   {make_event(30382), "a trusted assertion has one subject"},
                   {about_user({{"d", user}}), "a trusted assertion has one subject"},
                   {about(30382, hex64('A'), {{"rank", "1"}}), "an assertion subject is 32 lowercase hex bytes"},
                   {about(30383, "x", {{"rank", "1"}}), "an assertion subject is 32 lowercase hex bytes"},
                   {about(30384, "30023:" + user + ":", {{"rank", "1"}}), ""},
                   {about(30384, "10002:" + user + ":", {{"rank", "1"}}), "an address subject is an addressable event"},
                   {about(30385, "#nostr", {{"k", "#"}, {"rank", "1"}}), ""},
                   {about(30385, "#Nostr", {{"k", "#"}, {"rank", "1"}}), external},
                   {about(30385, "#nostr", {{"k", "web"}, {"rank", "1"}}), k_message},
                   {about(30385, "#nostr", {{"k", "#"}, {"k", "#"}, {"rank", "1"}}), k_message},
                   {about(30385, "#nostr", {{"rank", "1"}}), k_message},
                   {about(30385, "http://", {{"k", "web"}, {"rank", "1"}}), ""},
                   {about(30385, "https://a#b", {{"k", "web"}, {"rank", "1"}}), external},
                   {about(30385, "isbn:9780141036144", {{"k", "isbn"}, {"rank", "1"}}), ""},
                   {about(30385, "isbn:123456789X", {{"k", "isbn"}, {"rank", "1"}}), external},
                   {about(30385, "geo:u4pr", {{"k", "geo"}, {"rank", "1"}}), ""},
                   {about(30385, "geo:", {{"k", "geo"}, {"rank", "1"}}), external},
                   {about_user({{"p", hex64('2')}, {"rank", "1"}}), hint},
                   {about_user({{"p"}, {"rank", "1"}}), hint},
                   {about_user({{"p", user, "ws://a"}, {"rank", "1"}}), "a subject hint relay is ws:// or wss://"},
                   {about_user({{"rank", "0"}}), ""},
                   {about_user({{"rank", "101"}}), rank},
                   {about_user({{"rank", "00"}}), rank},
                   {about_user({{"rank", "+5"}}), rank},
                   {about_user({{"rank", "-1"}}), rank},
                   {about_user({{"rank", "5.0"}}), rank},
                   {about_user({{"rank", "1"}, {"rank", "1"}}), "an assertion metric is listed once"},
                   {about_user({{"rank"}}), "an assertion metric has a value"},
                   {about_user({{"active_hours_end", "24"}}), ""},
                   {about_user({{"active_hours_end", "25"}}), "an active hour is an integer from 0 to 24"},
                   {about_user({{"first_created_at", "18446744073709551615"}}), ""},
                   {about_user({{"first_created_at", "18446744073709551616"}}), "a first post time is unix seconds"},
                   {about_user({{"zap_cnt_recd", "x"}}), "an assertion count is a non-negative integer"},
                   {about_user({{"t", "a"}, {"t", "a"}}), "a topic is listed once"},
                   {about_user({{"t", std::string(65, 't')}}), "a topic is 1 to 64 characters"},
                   {about_user({{"t", "a\nb"}}), "a topic is 1 to 64 characters"},
                   {about(30383, hex64('2'), {{"followers", "1"}}), "a trusted assertion has one metric"},
                   {about_user({}), "a trusted assertion has one metric"},
               });

  const std::string sealed = kind_test::nip44_text();
  // Each row is named by kind and metric, followed by the provider's key and relay. The second row
  // writes its kind with a plus sign, which is accepted and read as 30382.
  const auto providers = nd::assertion::open_trusted_providers(make_event(
      10040, {{"30382:rank", user, "wss://r"}, {"+30382:t", user, "wss://r"}, {"30383:rank", user, "wss://r"}}));
  ASSERT_TRUE(providers) << providers.error().message();
  ASSERT_EQ(providers->sources.size(), 3u);
  EXPECT_EQ(providers->sources[1], (nd::assertion::ProviderSource{30382, "t", user, "wss://r"}));
  EXPECT_FALSE(providers->encrypted);
  // An encrypted list needs no public rows: the content alone makes the event valid, and the flag
  // tells the caller that there is more to decrypt.
  EXPECT_TRUE(nd::assertion::open_trusted_providers(make_event(10040, {}, sealed))->encrypted);
  const std::string row = "a provider row names a kind and a metric";
  // A row must have exactly three elements, so an ordinary client tag with four is an error and is
  // not skipped. The metric has to belong to the kind: followers is refused for 30383. Duplicates
  // are compared after parsing, so "030382:rank" equals "30382:rank", while the same metric and
  // key at another relay is a separate row.
  check_reader(nd::assertion::open_trusted_providers,
               {
                   {make_event(10041), "a provider list has kind 10040"},
                   {make_event(10040), "a provider list names a source"},
                   {make_event(10040, {}, "plain"), "a private provider list is NIP-44 ciphertext"},
                   {make_event(10040, {{}}), row},
                   {make_event(10040, {{"client", "app", "31990:" + user + ":x", "wss://r"}}),
                    "a provider row has a kind, a key, and a relay"},
                   {make_event(10040, {{"30382:rank", user}}), "a provider row has a kind, a key, and a relay"},
                   {make_event(10040, {{"30382rank", user, "wss://r"}}), row},
                   {make_event(10040, {{"30383:followers", user, "wss://r"}}), row},
                   {make_event(10040, {{":rank", user, "wss://r"}}), row},
                   {make_event(10040, {{"+:rank", user, "wss://r"}}), row},
                   {make_event(10040, {{"30382:rank", hex64('A'), "wss://r"}}),
                    "an assertion subject is 32 lowercase hex bytes"},
                   {make_event(10040, {{"30382:rank", user, "https://r"}}), "a provider relay is ws:// or wss://"},
                   {make_event(10040, {{"30382:rank", user, "wss://r"}, {"030382:rank", user, "wss://r"}}),
                    "a provider row is listed once"},
                   {make_event(10040, {{"30382:rank", user, "wss://r"}, {"30382:rank", user, "wss://s"}}), ""},
               });
}

// ---- MLS ----

TEST(MlsEvents, KeyPackagesGroupMessagesAndRelayLists) {
  // Already holds a valid version and ciphersuite, so passing either again with a value tests a
  // duplicate. The default content mixes upper and lower case, both of which are accepted as hex.
  const auto package = [](std::vector<Tag> more, std::string content = "0aB1") {
    std::vector<Tag> tags = {{"mls_protocol_version", "1.0"}, {"ciphersuite", "0x0001"}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(443, tags, std::move(content));
  };
  const auto read = nd::mls::open_key_package(package({{"extensions", "0x0001, 0xF00D", "ignored"},
                                                       {"relays", "wss://a, ,word,ws://b", "wss://not-read"},
                                                       {"relays", "http://x,wss://c"},
                                                       {"client"},
                                                       {"client", "later"},
                                                       {"mls_protocol_version"}}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->ciphersuite, "0x0001");
  EXPECT_EQ(read->extensions, (std::vector<std::string>{"0x0001", "0xF00D"}));
  EXPECT_EQ(read->relays, (std::vector<std::string>{"wss://a", "ws://b", "wss://c"}));
  // The first client tag decides, and it has no value. The "later" in the second one is not used
  // as a substitute.
  EXPECT_FALSE(read->client);
  EXPECT_TRUE(nd::mls::open_key_package(package({}))->relays.empty());

  // Builds the event from nothing, as the package helper would add a second version tag and the
  // case would fail as a duplicate.
  const auto versioned = [](std::string version) {
    return make_event(443, {{"mls_protocol_version", std::move(version)}, {"ciphersuite", "0x1"}}, "00");
  };
  // For the same reason this bypasses the helper, which brings a ciphersuite of its own.
  const auto suite = [](std::string id) {
    return make_event(443, {{"mls_protocol_version", "1.0"}, {"ciphersuite", std::move(id)}}, "00");
  };
  const std::string version = "kind 443 requires one mls_protocol_version of 1.0";
  const std::string suite_message = "a ciphersuite id is 0x-prefixed hex";
  const std::string content = "kind 443 content is the hex-encoded KeyPackageBundle";
  // The version is compared as text, so "1.00" is not 1.0. An id has a lowercase 0x and one to
  // eight hex digits: 0xFFFFFFFF passes and nine digits fail. Unlike relays, an empty entry among
  // the extensions is an error, even after a final comma. Content needs an even, non-zero number
  // of hex digits and no prefix.
  check_reader(nd::mls::open_key_package,
               {
                   {make_event(444), "a KeyPackage event is kind 443"},
                   {versioned("1"), version},
                   {versioned("1.00"), version},
                   {versioned("v1.0"), version},
                   {package({{"mls_protocol_version", "1.0"}}), version},
                   {make_event(443, {{"mls_protocol_version", "1.0"}}, "00"), "kind 443 requires one ciphersuite tag"},
                   {package({{"ciphersuite", "0x1"}}), "kind 443 requires one ciphersuite tag"},
                   {suite("0x1"), ""},
                   {suite("0xFFFFFFFF"), ""},
                   {suite("0x"), suite_message},
                   {suite("0001"), suite_message},
                   {suite("0X01"), suite_message},
                   {suite("0x123456789"), suite_message},
                   {package({{"extensions", "0x1,"}}), "an extensions id is 0x-prefixed hex"},
                   {package({{"extensions", "0x1,,0x2"}}), "an extensions id is 0x-prefixed hex"},
                   {package({}, "abc"), content},
                   {package({}, ""), content},
                   {package({}, "0x00"), content},
               });

  const std::string sealed = kind_test::nip44_text();
  // The h tag without a value in the first case is not counted, so the event still has one group
  // id. Two h tags with values are refused even when they are equal. The id must be lowercase hex.
  check_reader(
      nd::mls::open_group_message,
      {
          {make_event(445, {{"h", hex64('1')}, {"h"}}, sealed), ""},
          {make_event(444, {{"h", hex64('1')}}, sealed), "a group message event is kind 445"},
          {make_event(445, {}, sealed), "kind 445 requires one h tag"},
          {make_event(445, {{"h", hex64('1')}, {"h", hex64('1')}}, sealed), "kind 445 requires one h tag"},
          {make_event(445, {{"h", hex64('A')}}, sealed), "the h tag is the 32-byte Nostr group id"},
          {make_event(445, {{"h", hex64('1')}}, "x"), "kind 445 content is a NIP-44 payload under the exporter key"},
      });

  // This kind reads tags named relay, one address in each. The plural relays, used by KeyPackage
  // events, is ignored here.
  EXPECT_EQ(*nd::mls::open_key_package_relays(make_event(10051, {{"relay", "wss://a"}, {"relays", "wss://b"}})),
            (std::vector<std::string>{"wss://a"}));
  // An https address is not reported as malformed; it just does not count, so the list ends up
  // empty and fails for having no relay.
  check_reader(nd::mls::open_key_package_relays,
               {
                   {make_event(10050, {{"relay", "wss://a"}}), "a KeyPackage relays list is kind 10051"},
                   {make_event(10051, {{"relay", "https://a"}}), "kind 10051 requires at least one relay URI"},
                   {make_event(10051, {{"relays", "wss://a"}}), "kind 10051 requires at least one relay URI"},
               });
}

}  // namespace
