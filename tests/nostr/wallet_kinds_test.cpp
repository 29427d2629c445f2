// Nutzaps, Cashu wallets, wallet connect, ecash mint discovery and payment
// targets: each reader against a table of events, in its order of checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/ecash.h"
#include "nostr/domain/nutzap.h"
#include "nostr/domain/payment_target.h"
#include "nostr/domain/wallet.h"
#include "nostr/domain/wallet_connect.h"

namespace {

namespace nd = nostr::domain;
using Json = nlohmann::ordered_json;
using kind_test::Event;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::check_reader;
using kind_test::verdict_for;
using kind_test::verdict_of;

// ---- nutzaps ----

const std::string kLockKey = "02" + hex64('3');

// Json::array keeps this a two-element array, ["P2PK", body], whatever type the body has. Callers
// dump the result to text, because a proof carries its secret as a string holding JSON, not as a
// nested array.
Json p2pk(const Json& body) { return Json::array({"P2PK", body}); }
// The inner braces are key and value pairs, so this becomes a JSON object. The default key is "02"
// plus 64 digits, 66 characters in all. Passing another string lets a case change the lock key
// alone while the nonce stays valid.
Json lock_body(const std::string& data = kLockKey) { return {{"nonce", hex64('1')}, {"data", data}}; }

// Builds a proof that the reader accepts as it stands, so a test can break one member and know
// which check answered. The id is a parameter because two proofs with the same id, secret and
// commitment count as one proof listed twice.
Json proof_object(const std::string& id = "009a1f293253e41e") {
  return {{"amount", 8}, {"id", id}, {"secret", p2pk(lock_body()).dump()}, {"C", "03" + hex64('4')}};
}

// Fixes the kind at 9321 and takes the whole tag list, so a case can leave out a tag that the base
// list in the Events test would always supply. The default content is a comment the reader
// accepts.
Event nutzap_event(std::vector<Tag> tags, std::string content = "thanks") {
  return make_event(9321, std::move(tags), std::move(content));
}

// Each row holds the text of one proof and the message expected for it, with an empty message
// meaning the proof is accepted. Most rows start from a good proof and change one member, so a
// changed message points at one check.
TEST(Nutzaps, ProofsOfJson) {
  // Assigning through the key replaces a member that exists and adds one that does not. So
  // with("amount", 0) overwrites the 8, with("dleq", ...) adds an optional member, and with("c",
  // "x") puts an unknown fifth member next to "C", which the reader refuses.
  const auto with = [](const char* key, Json value) {
    Json p = proof_object();
    p[key] = std::move(value);
    return p.dump();
  };
  // Removes a member completely, which is a different case from giving it an empty or null value.
  // A proof without its id gets the id message, the same one an empty id gets.
  const auto without = [](const char* key) {
    Json p = proof_object();
    p.erase(key);
    return p.dump();
  };
  // This is the accepted DLEQ at its edges: a one-digit value, a 128-digit value and an extra
  // member. Unknown members are allowed here, though not in the proof itself. The table then
  // refuses 129 digits, uppercase hex, a missing r, and a null in place of the object.
  const Json dleq = {{"e", "ab"}, {"s", "0"}, {"r", std::string(128, 'f')}, {"extra", 1}};
  // Otherwise a good lock body, but with a "tags" member. Even an empty array there is enough for
  // the proof to be refused as not P2PK-locked.
  Json tagged = lock_body();
  tagged["tags"] = Json::array();
  // Some neighbouring rows mark a boundary. An id of 128 characters passes and 129 fails; trailing
  // whitespace after the JSON passes and a trailing letter fails. The number 1.0 is refused as an
  // amount because it is written as a float. A lock key of 64 digits is not P2PK-locked at all,
  // while 66 digits starting with 03 reach the later check on the 02 prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {proof_object().dump(), ""},
      {with("dleq", dleq), ""},
      {with("C", "02" + hex64('4')), ""},
      {with("id", std::string(128, 'i')), ""},
      {proof_object().dump() + " \n", ""},
      {proof_object().dump() + "x", "a nutzap proof is JSON"},
      {"[" + proof_object().dump() + "]", "a nutzap proof is JSON"},
      {"", "a nutzap proof is JSON"},
      {with("c", "x"), "a nutzap proof has an amount, an id, a secret, and a commitment"},
      {without("id"), "a nutzap proof has an id"},
      {with("id", std::string(129, 'i')), "a nutzap proof has an id"},
      {with("id", "a b"), "a nutzap proof has an id"},
      {with("id", ""), "a nutzap proof has an id"},
      {with("amount", 0), "a nutzap proof amount is a positive integer"},
      {with("amount", -1), "a nutzap proof amount is a positive integer"},
      {with("amount", 1.0), "a nutzap proof amount is a positive integer"},
      {with("amount", "8"), "a nutzap proof amount is a positive integer"},
      {without("secret"), "a nutzap proof is P2PK-locked"},
      {with("C", "03" + hex64('A')), "a nutzap proof commitment is 33 lowercase hex bytes"},
      {with("C", hex64('4')), "a nutzap proof commitment is 33 lowercase hex bytes"},
      {with("dleq", {{"e", "AB"}, {"s", "0"}, {"r", "0"}}), "a nutzap DLEQ field names e, s, and r"},
      {with("dleq", {{"e", "ab"}, {"s", "0"}}), "a nutzap DLEQ field names e, s, and r"},
      {with("dleq", {{"e", std::string(129, 'a')}, {"s", "0"}, {"r", "0"}}), "a nutzap DLEQ field names e, s, and r"},
      {with("dleq", nullptr), "a nutzap DLEQ field names e, s, and r"},
      {with("secret", p2pk(tagged).dump()), "a nutzap proof is P2PK-locked"},
      {with("secret", Json::array({"p2pk", lock_body()}).dump()), "a nutzap proof is P2PK-locked"},
      {with("secret", p2pk(lock_body("03" + hex64('3'))).dump()), "a nutzap lock key starts with 02"},
      {with("secret", p2pk(lock_body(hex64('3'))).dump()), "a nutzap proof is P2PK-locked"},
      {with("secret", "not json"), "a nutzap proof is P2PK-locked"},
      {with("secret", p2pk({{"nonce", "x"}, {"data", kLockKey}}).dump()), "a nutzap proof is P2PK-locked"},
  };
  // One test runs all rows, so the text is printed on failure to show which proof went wrong.
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(verdict_of(nd::nutzap::proof_json(text)), verdict_for(message)) << text;
  }
  // A member given twice counts with its later value.
  const std::string twice = R"({"amount":0,"amount":5,"id":"k","secret":)" + Json(p2pk(lock_body()).dump()).dump() +
                            R"(,"C":"02)" + hex64('4') + R"("})";
  // The text is written by hand because a Json object cannot hold the same key twice. The secret
  // is dumped once as JSON and once more as a string, which adds the quotes and escapes it needs
  // inside the raw text.
  const auto read = nd::nutzap::proof_json(twice);
  // The lines below dereference the result, so a refusal has to end the test here. The reader's
  // own message is printed to show why.
  ASSERT_TRUE(read) << read.error().message();
  // An amount of 0 is refused when it stands alone, so reading 5 shows that the first value was
  // dropped before the amount was checked.
  EXPECT_EQ(read->amount, 5u);
  EXPECT_EQ(read->lock_key, kLockKey);
  EXPECT_EQ(read->commitment, "02" + hex64('4'));
}

TEST(Nutzaps, Events) {
  // The two ids use different digits, so a reader that mixed up the recipient and the event id
  // would fail the comparisons below.
  const std::string p = hex64('1'), e = hex64('2');
  // The smallest accepted set of tags: one proof, one mint and one recipient. Unit, event and kind
  // tags are optional and get added by the cases that need them.
  const std::vector<Tag> base = {{"proof", proof_object().dump()}, {"u", "https://mint.example"}, {"p", p}};
  // Appends to a copy of the base tags, so the added tags are read after three good ones. Adding a
  // second p or u therefore tests repetition, not a bad first value.
  const auto with = [&](std::vector<Tag> more, std::string content = "thanks") {
    std::vector<Tag> tags = base;
    tags.insert(tags.end(), more.begin(), more.end());
    return nutzap_event(tags, std::move(content));
  };
  // The e tag has an empty relay, which counts as no relay and is accepted. The second proof
  // differs from the first in its id alone, yet both are kept.
  const auto read = nd::nutzap::open_nutzap(with({{"e", e, ""}, {"k", "1"}, {"proof", proof_object("second").dump()}}));
  ASSERT_TRUE(read) << read.error().message();
  // No unit tag was given, so "sat" is the reader's default. The "usd" case further down shows
  // that a tag replaces it.
  EXPECT_EQ(read->unit, "sat");
  EXPECT_EQ(read->recipient, p);
  EXPECT_EQ(read->mint, "https://mint.example");
  EXPECT_EQ(read->proofs.size(), 2u);
  EXPECT_EQ(read->event_id, e);
  EXPECT_EQ(read->nutzapped_kind, 1);
  EXPECT_EQ(read->comment, "thanks");
  EXPECT_EQ(nd::nutzap::open_nutzap(with({{"unit", "usd"}}))->unit, "usd");

  // Changes the amount alone and keeps the id, secret and commitment. The table expects this to be
  // refused as a repeat, so a proof cannot be listed again under another amount.
  Json other = proof_object();
  other["amount"] = 99;
  // Comment length passes at 2048 and fails at 2049. Newline, tab and U+0085 are refused as
  // control characters, while an emoji passes. A kind must fit 16 bits and have no leading zeros:
  // 65535 passes, 65536 and 007 do not. A missing mint or recipient gives the same message as a
  // repeated one. Rows that build their own tag list do so to drop or replace a base tag, which
  // appending could not do.
  check_reader(
      nd::nutzap::open_nutzap,
      {
          {make_event(9320, base), "a nutzap has kind 9321"},
          {with({}, std::string(2048, 'x')), ""},
          {with({}, "\xf0\x9f\xa4\x99 ok"), ""},
          {with({}, std::string(2049, 'x')), "a nutzap comment is plain text"},
          {with({}, "a\nb"), "a nutzap comment is plain text"},
          {with({}, "a\tb"), "a nutzap comment is plain text"},
          {with({}, "a\u0085b"), "a nutzap comment is plain text"},
          {with({{"e", e, "", "x"}}), "a nutzap names one event"},
          {with({{"e"}}), "a nutzap names one event"},
          {with({{"e", e}, {"e", e}}), "a nutzap names one event"},
          {with({{"e", e, "https://r"}}), "a nutzap event relay is ws:// or wss://"},
          {with({{"e", e, "wss://"}}), "a nutzap event relay is ws:// or wss://"},
          {with({{"e", hex64('A')}}), "a nutzap event id is 32 lowercase hex bytes"},
          {with({{"k", "65535"}}), ""},
          {with({{"k", "65536"}}), "a nutzapped kind is a number"},
          {with({{"k", "007"}}), "a nutzapped kind is a number"},
          {with({{"k", ""}}), "a nutzapped kind is a number"},
          {with({{"k", "1", "x"}}), "a nutzapped kind is a number"},
          {with({{"p", p}}), "a nutzap names one recipient"},
          {nutzap_event({{"proof", proof_object().dump()}, {"u", "https://m"}, {"p", p, "wss://relay"}}),
           "a nutzap names one recipient"},
          {nutzap_event({{"proof", proof_object().dump()}, {"u", "https://m"}, {"p", hex64('A')}}),
           "a nutzap names one recipient"},
          {with({{"u", "https://mint.example"}}), "a nutzap names one mint"},
          {nutzap_event({{"proof", proof_object().dump()}, {"u", "wss://m"}, {"p", p}}), "a nutzap names one mint"},
          {with({{"unit", "sat"}, {"unit", "sat"}}), "a nutzap has one unit"},
          {with({{"unit"}}), "a nutzap has one unit"},
          {with({{"unit", "satoshiss"}}), "a nutzap unit is a short lowercase name"},
          {with({{"unit", "Sat"}}), "a nutzap unit is a short lowercase name"},
          {with({{"proof"}}), "a nutzap proof is JSON"},
          {with({{"proof", other.dump()}}), "a nutzap proof is listed once"},
          {nutzap_event({{"u", "https://m"}, {"p", p}}), "a nutzap lists one proof"},
          {nutzap_event({{"proof", proof_object().dump()}, {"p", p}}), "a nutzap names one mint"},
          {nutzap_event({{"proof", proof_object().dump()}, {"u", "https://m"}}), "a nutzap names one recipient"},
          // the first wrong tag decides
          {nutzap_event({{"proof", "{"}, {"u", "https://m"}}), "a nutzap proof is JSON"},
      });
}

TEST(Nutzaps, Information) {
  // A complete policy: one relay, one mint with two units, and a receiving key in its 66-digit
  // form. Cases that must get past the checks for missing tags, or that test a repeated value, add
  // to this list.
  const std::vector<Tag> base = {{"relay", "wss://r1"}, {"mint", "https://m1", "sat", "usd"}, {"pubkey", kLockKey}};
  const auto with = [&](std::vector<Tag> more) {
    std::vector<Tag> tags = base;
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(10019, tags);
  };
  const auto read =
      nd::nutzap::open_nutzap_info(with({{"relay", "ws://r2"}, {"mint", "https://m2", "sat"}, {"mint", "https://m3"}}));
  ASSERT_TRUE(read) << read.error().message();
  // The tag held "02" plus 64 digits and the result holds the 64 digits alone, so the prefix is
  // removed. The 64-digit form tested below comes back unchanged, and both forms end up
  // comparable.
  EXPECT_EQ(read->receiving_key, hex64('3'));
  EXPECT_EQ(read->relays, (std::vector<std::string>{"wss://r1", "ws://r2"}));
  ASSERT_EQ(read->mints.size(), 3u);
  EXPECT_EQ(read->mints[0].units, (std::vector<std::string>{"sat", "usd"}));
  // A mint without units is accepted and gives an empty list. The reader does not fill in "sat"
  // here as it does for a nutzap.
  EXPECT_TRUE(read->mints[2].units.empty());
  EXPECT_EQ(nd::nutzap::open_nutzap_info(
                make_event(10019, {{"relay", "wss://r"}, {"mint", "https://m"}, {"pubkey", hex64('5')}}))
                ->receiving_key,
            hex64('5'));

  // Several failures share this one text: a 03 prefix, uppercase hex, and the event author's own
  // key in either length. It is named once so that the rows cannot drift apart.
  const std::string bad_key =
      "a nutzap receiving key is 32 bytes, or 33 bytes starting with 02, and it is not the nostr key";
  // Rows with a single bad tag show that a tag's value is judged before missing tags are reported:
  // a bad pubkey alone gets the key message, not the one for a missing relay. The last three rows
  // add one tag at a time, and so fix the order of the missing-tag checks as relay, mint, key.
  check_reader(
      nd::nutzap::open_nutzap_info,
      {
          {make_event(10018, base), "a nutzap policy has kind 10019"},
          {with({{"pubkey", kLockKey}}), "a nutzap policy has one receiving key"},
          {make_event(10019, {{"pubkey"}}), "a nutzap policy has one receiving key"},
          {make_event(10019, {{"pubkey", "03" + hex64('3')}}), bad_key},
          {make_event(10019, {{"pubkey", hex64('A')}}), bad_key},
          {make_event(10019, {{"pubkey", hex64('b')}}), bad_key},  // the event's own key
          {make_event(10019, {{"pubkey", "02" + hex64('b')}}), bad_key},
          {make_event(10019, {{"relay", "ws://"}}), "a nutzap relay is ws:// or wss://"},
          {make_event(10019, {{"relay", "wss://r", "x"}}), "a nutzap relay is ws:// or wss://"},
          {with({{"relay", "wss://r1"}}), "a nutzap relay is listed once"},
          {make_event(10019, {{"mint"}}), "a nutzap mint is an http:// or https:// URL"},
          {make_event(10019, {{"mint", "https://"}}), "a nutzap mint is an http:// or https:// URL"},
          {with({{"mint", "https://m1"}}), "a nutzap mint is listed once"},
          {with({{"mint", "https://m2", "sat", "sat"}}), "a nutzap unit is listed once"},
          {with({{"mint", "https://m2", "SAT"}}), "a nutzap unit is a short lowercase name"},
          {make_event(10019), "a nutzap policy lists a relay"},
          {make_event(10019, {{"relay", "wss://r"}}), "a nutzap policy lists a mint"},
          {make_event(10019, {{"relay", "wss://r"}, {"mint", "https://m"}}), "a nutzap policy has one receiving key"},
      });
}

// ---- Cashu wallets ----

TEST(CashuWallet, WalletQuoteTokenAndHistory) {
  // The same ciphertext serves every wallet event here. The readers receive an event and no key,
  // so they can judge the form of the content but not decrypt it.
  const std::string sealed = kind_test::nip44_text();
  // The two mints differ by a trailing slash and both are kept. URLs are compared as written, with
  // no normalizing, and an exact repeat is what the table below refuses.
  const auto wallet =
      nd::wallet::open_wallet(make_event(17375, {{"mint", "https://a/"}, {"mint", "https://a"}}, sealed));
  ASSERT_TRUE(wallet) << wallet.error().message();
  EXPECT_EQ(*wallet, (std::vector<std::string>{"https://a/", "https://a"}));
  const std::string long_mint = "https://a/" + std::string(2038, 'p');
  // The privkey row also has unsealed content, yet expects the private key message, so that check
  // comes before the one on the content. Among the URLs, an empty host, an uppercase scheme, a
  // space and a no-break space are all refused.
  check_reader(
      nd::wallet::open_wallet,
      {
          {make_event(17376, {{"mint", "https://a"}}, sealed), "a cashu wallet has kind 17375"},
          {make_event(17375, {{"privkey"}}, "not sealed"), "a wallet private key stays in the encrypted content"},
          {make_event(17375, {{"mint", "https://a"}}, "plain"), "wallet content is NIP-44 ciphertext"},
          {make_event(17375, {{"mint"}}, sealed), "a wallet mint is an http:// or https:// URL"},
          {make_event(17375, {{"mint", "https://"}}, sealed), "a wallet mint is an http:// or https:// URL"},
          {make_event(17375, {{"mint", "https:///x"}}, sealed), "a wallet mint is an http:// or https:// URL"},
          {make_event(17375, {{"mint", "HTTPS://a"}}, sealed), "a wallet mint is an http:// or https:// URL"},
          {make_event(17375, {{"mint", "https://a b"}}, sealed), "a wallet mint is an http:// or https:// URL"},
          {make_event(17375, {{"mint", "https://a\u00a0b"}}, sealed), "a wallet mint is an http:// or https:// URL"},
          {make_event(17375, {{"mint", long_mint}}, sealed), ""},
          {make_event(17375, {{"mint", long_mint + "p"}}, sealed), "a wallet mint is an http:// or https:// URL"},
          {make_event(17375, {{"mint", "https://a"}, {"mint", "https://a"}}, sealed), "a wallet mint is listed once"},
          {make_event(17375, {}, sealed), "a wallet lists one or more mints"},
      });

  // Sets the creation time by hand because an expiration is measured from the event's own
  // created_at. With 1000 as the base, the limits can be written as small fixed numbers and do not
  // depend on the clock.
  const auto quote_of = [&](std::vector<Tag> tags, std::uint64_t created_at = 1000) {
    Event e = make_event(7374, std::move(tags), sealed);
    e.created_at = created_at;
    return e;
  };
  // One second after creation is the earliest expiration accepted. A value of 1000, equal to
  // created_at, is refused in the table.
  const auto quote = nd::wallet::open_quote_event(quote_of({{"mint", "https://m"}, {"expiration", "1001"}}));
  ASSERT_TRUE(quote) << quote.error().message();
  EXPECT_EQ(quote->mint, "https://m");
  EXPECT_EQ(quote->expiration, 1001u);
  // Fourteen days are 14 * 86,400 = 1,209,600 seconds, so the latest accepted expiration is 1000 +
  // 1,209,600 = 1,210,600. The limit is inclusive: 1,210,601 is refused.
  const std::string days = std::to_string(1000 + 1'209'600);
  // Two kinds of bad expiration are kept apart. Text that is not a plain number, such as "01001",
  // "+1001" or 2^64, which overflows 64 bits, fails as unix seconds. "0" parses and then fails the
  // 14-day range. Two expiration tags fail on their count, even though the first one has no value.
  // A quote with no mint gets the wallet's message, not one of its own.
  check_reader(
      nd::wallet::open_quote_event,
      {
          {make_event(7375, {}, sealed), "a mint quote has kind 7374"},
          {make_event(7374, {}, ""), "wallet content is NIP-44 ciphertext"},
          {quote_of({}), "a wallet lists one or more mints"},
          {quote_of({{"mint", "https://m"}, {"mint", "https://n"}}), "a mint quote names one mint"},
          {quote_of({{"mint", "https://m"}}), "a mint quote has one expiration"},
          {quote_of({{"mint", "https://m"}, {"expiration"}, {"expiration", "1001"}}),
           "a mint quote has one expiration"},
          {quote_of({{"mint", "https://m"}, {"expiration"}}), "a mint quote expiration is unix seconds"},
          {quote_of({{"mint", "https://m"}, {"expiration", "01001"}}), "a mint quote expiration is unix seconds"},
          {quote_of({{"mint", "https://m"}, {"expiration", "+1001"}}), "a mint quote expiration is unix seconds"},
          {quote_of({{"mint", "https://m"}, {"expiration", ""}}), "a mint quote expiration is unix seconds"},
          {quote_of({{"mint", "https://m"}, {"expiration", "18446744073709551616"}}),
           "a mint quote expiration is unix seconds"},
          {quote_of({{"mint", "https://m"}, {"expiration", "0"}}), "a mint quote expires within 14 days"},
          {quote_of({{"mint", "https://m"}, {"expiration", "1000"}}), "a mint quote expires within 14 days"},
          {quote_of({{"mint", "https://m"}, {"expiration", days}}), ""},
          {quote_of({{"mint", "https://m"}, {"expiration", std::to_string(1001 + 1'209'600)}}),
           "a mint quote expires within 14 days"},
      });

  // An unknown tag with no value does not matter to the token reader. In the last row the
  // ciphertext keeps its length, but its first character becomes "#", which is enough to fail the
  // content check.
  check_reader(nd::wallet::open_token_event,
               {
                   {make_event(7375, {{"anything"}}, sealed), ""},
                   {make_event(7376, {}, sealed), "a cashu token has kind 7375"},
                   {make_event(7375, {}, "#" + sealed.substr(1)), "wallet content is NIP-44 ciphertext"},
               });

  const std::string id = hex64('1');
  // The first reference has an empty relay and the second a real one, so both forms of the third
  // tag value are read in one event.
  const auto history = nd::wallet::open_history_event(
      make_event(7376, {{"e", id, "", "redeemed"}, {"e", hex64('2'), "wss://r", "redeemed"}}, sealed));
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->size(), 2u);
  // An empty relay string comes back as an absent value, so callers need not test for an empty
  // string as well.
  EXPECT_FALSE((*history)[0].relay);
  EXPECT_EQ((*history)[1].relay, "wss://r");
  EXPECT_EQ((*history)[1].marker, nd::wallet::TokenMarker::Redeemed);
  // The marker must be the fourth value: with the relay left out, "redeemed" lands in the relay's
  // place and the tag is refused. "created" is refused as a public marker. The repeated reference
  // uses two different relays, so the event id alone decides what counts as a repeat. Tags other
  // than e are ignored.
  check_reader(
      nd::wallet::open_history_event,
      {
          {make_event(7376, {{"other"}}, sealed), ""},
          {make_event(7375, {}, sealed), "a cashu history event has kind 7376"},
          {make_event(7376, {{"e", id, "redeemed"}}, sealed), "a public history tag is a redeemed event"},
          {make_event(7376, {{"e", id, "", "created"}}, sealed), "a public history tag is a redeemed event"},
          {make_event(7376, {{"e", id, "", "redeemed", "x"}}, sealed), "a public history tag is a redeemed event"},
          {make_event(7376, {{"e", id, "ws://a", "redeemed"}}, sealed), "a history relay is ws:// or wss://"},
          {make_event(7376, {{"e", hex64('A'), "", "redeemed"}}, sealed), "a token event id is 32 lowercase hex bytes"},
          {make_event(7376, {{"e", id, "wss://a", "redeemed"}, {"e", id, "wss://b", "redeemed"}}, sealed),
           "a history reference is listed once"},
      });

  // The k tag without a value and the e tag holding "x" are passed over, not refused. The set
  // therefore holds the one well-formed id.
  const auto deletion = nd::wallet::open_token_deletion(make_event(5, {{"k", "7375"}, {"k"}, {"e", id}, {"e", "x"}}));
  ASSERT_TRUE(deletion) << deletion.error().message();
  EXPECT_EQ(deletion->event_ids, (std::set<std::string>{id}));
  // The deletion reader's own refusal passes through.
  EXPECT_EQ(verdict_of(nd::wallet::open_token_deletion(make_event(7375, {{"k", "7375"}, {"e", id}}))),
            "event is not a kind 5 deletion request");
  // A second k tag naming another kind spoils the deletion even when 7375 is also present. Since
  // malformed ids are dropped, an event whose only id is uppercase is left with no token to delete
  // and is refused for that.
  check_reader(nd::wallet::open_token_deletion,
               {
                   {make_event(5, {{"k", "7375"}, {"k", "7374"}, {"e", id}}), "a token deletion names kind 7375"},
                   {make_event(5, {{"k", "7374"}, {"e", id}}), "a token deletion names kind 7375"},
                   {make_event(5, {{"e", id}}), "a token deletion names kind 7375"},
                   {make_event(5, {{"k", "7375"}, {"e", hex64('A')}}), "a token deletion names the spent token"},
               });
}

// ---- wallet connect ----

TEST(WalletConnect, InfoRequestsAndResponses) {
  // Must differ from the events' own key, which is hex64('b') here, because requests and responses
  // that name their author as the other party are refused.
  const std::string peer = hex64('1');
  // The NIP-04 form: base64 text, the separator "?iv=", then more base64. The first part includes
  // "+", "/" and "=" so that the accepted case covers the special characters of that alphabet.
  const std::string framed = "YWJj+/==?iv=ZGVm";
  const std::string sealed = kind_test::nip44_text();
  // Method names are separated here by a newline and a tab, while the two tags use spaces inside a
  // single value. The order is kept in all three lists.
  const auto info = nd::wallet_connect::open_wallet_info(make_event(
      13194, {{"encryption", "nip44_v2 nip04"}, {"extensions", "notifications x2"}}, "pay_invoice\nget_balance\tx1"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->methods, (std::vector<std::string>{"pay_invoice", "get_balance", "x1"}));
  EXPECT_EQ(info->encryptions,
            (std::vector{nd::wallet_connect::WalletEncryption::Nip44V2, nd::wallet_connect::WalletEncryption::Nip04}));
  EXPECT_EQ(info->extensions, (std::vector<std::string>{"notifications", "x2"}));
  // Without an encryption tag the list stays empty. The info reader reports what was announced and
  // does not add a default, unlike the request reader below.
  EXPECT_TRUE(nd::wallet_connect::open_wallet_info(make_event(13194, {}, "pay"))->encryptions.empty());
  const std::string methods_message = "wallet info lists method names";
  // A method name may have 64 characters: "p" plus 63 passes, "p" plus 64 fails. U+3000 counts as
  // whitespace, so content made of spaces has no names. Underscores are allowed inside a method
  // name but not in an extension name. Repeating a scheme within one tag and repeating the tag
  // itself give different messages.
  check_reader(
      nd::wallet_connect::open_wallet_info,
      {
          {make_event(13195, {}, "pay"), "a wallet info event has kind 13194"},
          {make_event(13194, {}, ""), methods_message},
          {make_event(13194, {}, " \u3000 "), methods_message},
          {make_event(13194, {}, "1pay"), methods_message},
          {make_event(13194, {}, "_pay"), methods_message},
          {make_event(13194, {}, "Pay"), methods_message},
          {make_event(13194, {}, "pay-now"), methods_message},
          {make_event(13194, {}, "p" + std::string(64, 'a')), methods_message},
          {make_event(13194, {}, "p" + std::string(63, 'a')), ""},
          {make_event(13194, {}, "pay pay"), methods_message},
          {make_event(13194, {{"encryption"}}, "pay"), "wallet encryption is nip44_v2 or nip04"},
          {make_event(13194, {{"encryption", " "}}, "pay"), "wallet encryption is nip44_v2 or nip04"},
          {make_event(13194, {{"encryption", "nip44"}}, "pay"), "wallet encryption is nip44_v2 or nip04"},
          {make_event(13194, {{"encryption", "nip04 nip04"}}, "pay"), "wallet encryption is listed once"},
          {make_event(13194, {{"encryption", "nip04"}, {"encryption", "nip04"}}, "pay"),
           "a wallet event repeats a tag"},
          {make_event(13194, {{"extensions"}}, "pay"), "a wallet extension name is lowercase"},
          {make_event(13194, {{"extensions", ""}}, "pay"), "a wallet extension name is lowercase"},
          {make_event(13194, {{"extensions", "a_b"}}, "pay"), "a wallet extension name is lowercase"},
          {make_event(13194, {{"extensions", "a a"}}, "pay"), "a wallet extension name is lowercase"},
          {make_event(13194, {{"extensions", std::string(33, 'a')}}, "pay"), "a wallet extension name is lowercase"},
      });

  // There is no encryption tag, so the scheme defaults to NIP-04 and the framed content has to
  // match it. An expiration of 0 is accepted: the reader parses the number and leaves it to the
  // caller to decide whether the request is too old.
  const auto request =
      nd::wallet_connect::open_wallet_request(make_event(23194, {{"p", peer}, {"expiration", "0"}}, framed));
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->encryption, nd::wallet_connect::WalletEncryption::Nip04);
  EXPECT_EQ(request->expiration, 0u);
  EXPECT_EQ(request->peer, peer);
  // The scheme is settled first and the content is then held to it. Sealed content without a tag
  // fails because the default is NIP-04, and framed content fails under nip44_v2. The malformed
  // frames have an empty half, a second separator, a space, or characters from the URL-safe
  // alphabet. The tag value is compared whole, so a leading space in " nip04" is an error here.
  check_reader(
      nd::wallet_connect::open_wallet_request,
      {
          {make_event(23194, {{"p", peer}, {"encryption", "nip44_v2"}}, sealed), ""},
          {make_event(23194, {{"p", peer}, {"encryption", "nip04"}}, framed), ""},
          {make_event(23195, {{"p", peer}}, framed), "a wallet request has kind 23194"},
          {make_event(23194, {{"p", peer}, {"encryption"}}, framed), "wallet encryption is nip44_v2 or nip04"},
          {make_event(23194, {{"p", peer}, {"encryption", "nip44_v2 nip04"}}, framed),
           "a request names one encryption scheme"},
          {make_event(23194, {{"p", peer}, {"encryption", " nip04"}}, framed),
           "wallet encryption is nip44_v2 or nip04"},
          {make_event(23194, {{"p", peer}, {"encryption", "nip44_v2"}}, framed),
           "wallet content matches its encryption tag"},
          {make_event(23194, {{"p", peer}}, sealed), "wallet content matches its encryption tag"},
          {make_event(23194, {{"p", peer}}, "?iv=abc"), "wallet content matches its encryption tag"},
          {make_event(23194, {{"p", peer}}, "abc?iv="), "wallet content matches its encryption tag"},
          {make_event(23194, {{"p", peer}}, "abc?iv=d?iv=e"), "wallet content matches its encryption tag"},
          {make_event(23194, {{"p", peer}}, "ab c?iv=d"), "wallet content matches its encryption tag"},
          {make_event(23194, {{"p", peer}}, "ab-c?iv=d_"), "wallet content matches its encryption tag"},
          {make_event(23194, {{"p", peer}, {"expiration"}}, framed), "a request expiration is unix seconds"},
          {make_event(23194, {{"p", peer}, {"expiration", "01"}}, framed), "a request expiration is unix seconds"},
          {make_event(23194, {{"p", peer}, {"expiration", "1"}, {"expiration", "1"}}, framed),
           "a wallet event repeats a tag"},
          {make_event(23194, {}, framed), "a wallet request names one pubkey"},
          {make_event(23194, {{"p"}}, framed), "a wallet request names one pubkey"},
          {make_event(23194, {{"p", hex64('A')}}, framed), "a wallet request names one pubkey"},
          {make_event(23194, {{"p", peer}, {"p", peer}}, framed), "a wallet event repeats a tag"},
          {make_event(23194, {{"p", hex64('b')}}, framed), "a wallet request names the other party"},
      });

  const std::string request_id = hex64('7');
  // A response carries the id of the request it answers as well as the peer, so the caller can
  // pair the two.
  const auto response =
      nd::wallet_connect::open_wallet_response(make_event(23195, {{"e", request_id}, {"p", peer}}, sealed));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->request, request_id);
  // The first row has framed content next to a nip44_v2 tag and still passes. A response must be
  // in one of the two encrypted forms, but it is not compared with an encryption tag as a request
  // is. Errors about the p tag keep the request's wording.
  check_reader(
      nd::wallet_connect::open_wallet_response,
      {
          {make_event(23195, {{"e", request_id}, {"p", peer}, {"encryption", "nip44_v2"}}, framed), ""},
          {make_event(23194, {{"e", request_id}, {"p", peer}}, framed), "a wallet response has kind 23195"},
          {make_event(23195, {{"e", request_id}, {"p", peer}}, "plain text"), "a wallet response is encrypted"},
          {make_event(23195, {{"p", peer}}, framed), "a wallet response names the request"},
          {make_event(23195, {{"e", hex64('A')}, {"p", peer}}, framed), "a wallet response names the request"},
          {make_event(23195, {{"e", request_id}, {"e", request_id}, {"p", peer}}, framed),
           "a wallet event repeats a tag"},
          {make_event(23195, {{"e", request_id}}, framed), "a wallet request names one pubkey"},
          {make_event(23195, {{"e", request_id}, {"p", hex64('b')}}, framed), "a wallet request names the other party"},
      });
}

// ---- ecash mints ----

TEST(EcashMints, AnnouncementsAndRecommendations) {
  using nd::ecash::EcashKind;
  const std::string id = hex64('1');
  // The same endpoint is listed twice on purpose: mints may repeat a u tag and both copies are
  // kept. The nut 65535 is the largest value the 16-bit result can hold.
  const std::vector<Tag> cashu_tags = {
      {"d", id}, {"u", "https://mint.example"}, {"u", "https://mint.example"}, {"n", "mainnet"}, {"nuts", "1,2,65535"}};
  const auto cashu = [&](std::vector<Tag> more, std::string content = "") {
    std::vector<Tag> tags = cashu_tags;
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(38172, tags, std::move(content));
  };
  // The metadata has spaces around the object. It must parse as JSON, but it is returned as the
  // original text, so those spaces are still there in the comparison below.
  const auto read = nd::ecash::open_announcement(cashu({}, R"( {"name":"mint"} )"), EcashKind::Cashu);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->endpoints.size(), 2u);
  EXPECT_EQ(read->nuts, (std::vector<std::uint16_t>{1, 2, 65535}));
  EXPECT_EQ(read->metadata, R"( {"name":"mint"} )");
  EXPECT_EQ(nd::ecash::open_announcement(cashu({}, "{}"), EcashKind::Cashu)->metadata, "{}");
  // Empty content means no metadata and is not an error, while "{}" is kept as metadata.
  EXPECT_FALSE(nd::ecash::open_announcement(cashu({}), EcashKind::Cashu)->metadata);

  // The announcement reader also takes the expected kind, but the table helper calls a reader with
  // an event alone. This wrapper fixes the kind, and as_fedimint does the same for the other one.
  const auto as_cashu = [](const Event& e) { return nd::ecash::open_announcement(e, EcashKind::Cashu); };
  // Everything except the nuts list is valid here, so each nuts row below tests the list parser
  // and nothing before it.
  const auto nuts = [&](std::string list) {
    return make_event(38172, {{"d", id}, {"u", "https://m"}, {"n", "signet"}, {"nuts", list}});
  };
  const std::string nut_message = "a nut list is comma-separated positive integers";
  // Several rows stop after the last tag they need, which shows the order of checks: d, then u,
  // then n, then the list. An event with just a d tag is asked for an endpoint, and one with d and
  // u for a network. A nut list takes no spaces, empty items, leading zeros, zero or repeats. A
  // modules tag is refused on a cashu mint even when its nuts are good.
  check_reader(
      as_cashu,
      {
          {make_event(38173, cashu_tags), "a cashu mint has kind 38172"},
          {make_event(38172, {{"d", id}, {"d", id}}), "a mint has one d tag"},
          {make_event(38172, {{"d", ""}}), "a mint has one d tag"},
          {make_event(38172, {{"d", "federation"}}), "a cashu mint id is 32 lowercase hex bytes"},
          {make_event(38172, {{"d", id}, {"u", "https://m", "cashu"}}), "a mint endpoint is one value"},
          {make_event(38172, {{"d", id}, {"u", "fed11abc"}}), "a cashu endpoint is an http:// or https:// URL"},
          {make_event(38172, {{"d", id}}), "a mint lists a u endpoint"},
          {make_event(38172, {{"d", id}, {"u", "https://m"}}), "a mint has one network"},
          {make_event(38172, {{"d", id}, {"u", "https://m"}, {"n", "Mainnet"}}),
           "an ecash network is mainnet, testnet, signet, or regtest"},
          {cashu({{"modules", "lightning"}}), "a cashu mint lists nuts"},
          {make_event(38172, {{"d", id}, {"u", "https://m"}, {"n", "mainnet"}}), "a cashu mint has one nuts tag"},
          {nuts("1,2,"), nut_message},
          {nuts("1,,2"), nut_message},
          {nuts("1, 2"), nut_message},
          {nuts("01"), nut_message},
          {nuts("0"), nut_message},
          {nuts("65536"), nut_message},
          {nuts("4,5,4"), nut_message},
          {cashu({}, "[]"), "mint metadata is a JSON object"},
          {cashu({}, "\"x\""), "mint metadata is a JSON object"},
          {cashu({}, "5"), "mint metadata is a JSON object"},
          {cashu({}, "{} x"), "mint metadata is a JSON object"},
      });

  const auto as_fedimint = [](const Event& e) { return nd::ecash::open_announcement(e, EcashKind::Fedimint); };
  const auto fed = [&](std::vector<Tag> tags) { return make_event(38173, std::move(tags)); };
  // "fed11" is 5 characters, and with 2043 more the invite is 2048 long. The modules cases accept
  // it at that length, and the table refuses it with one more "q".
  const std::string invite = "fed11" + std::string(2043, 'q');
  const std::vector<Tag> fed_base = {{"d", "federation-1"}, {"u", invite}, {"n", "regtest"}};
  // Adds the modules tag to an otherwise complete federation, so the refusals that use this helper
  // come from the list itself.
  const auto modules = [&](std::string list) {
    std::vector<Tag> tags = fed_base;
    tags.push_back({"modules", std::move(list)});
    return fed(tags);
  };
  // Underscores and hyphens are allowed in a module name and the order is kept. The table refuses
  // uppercase letters, dots, repeats and a trailing comma.
  const auto fedimint = as_fedimint(modules("ln,mint_v2,wallet-x"));
  ASSERT_TRUE(fedimint) << fedimint.error().message();
  EXPECT_EQ(fedimint->modules, (std::vector<std::string>{"ln", "mint_v2", "wallet-x"}));
  const std::string module_message = "a module list is comma-separated lowercase names";
  // A federation id is free text without spaces, up to 1024 characters, not the 64 hex digits a
  // cashu mint needs. A nuts tag is refused here even though a good modules tag follows it.
  check_reader(as_fedimint,
               {
                   {make_event(38172, fed_base), "a fedimint has kind 38173"},
                   {fed({{"d", "a b"}}), "a federation id is 1 to 1024 characters"},
                   {fed({{"d", std::string(1025, 'f')}}), "a federation id is 1 to 1024 characters"},
                   {fed({{"d", "f"}, {"u", "fed1 1"}}), "a fedimint endpoint is an invite code without spaces"},
                   {fed({{"d", "f"}, {"u", "a\tb"}}), "a fedimint endpoint is an invite code without spaces"},
                   {fed({{"d", "f"}, {"u", invite + "q"}}), "a fedimint endpoint is an invite code without spaces"},
                   {modules("Ln"), module_message},
                   {modules("ln.x"), module_message},
                   {modules("ln,ln"), module_message},
                   {modules("ln,"), module_message},
                   {fed({{"d", "f"}, {"u", "x"}, {"n", "mainnet"}, {"nuts", "1"}, {"modules", "ln"}}),
                    "a fedimint lists modules"},
                   {fed({{"d", "f"}, {"u", "x"}, {"n", "mainnet"}}), "a fedimint has one modules tag"},
               });

  // An address has three parts joined by colons: kind, author key and d identifier. Two of them
  // are checked against the event's own tags: the kind must equal the k tag and the identifier the
  // d tag.
  const std::string cashu_address = "38172:" + hex64('9') + ":" + id;
  // The a tag comes before the k and d tags it is compared with, so the reader cannot depend on
  // their order in the event. The second endpoint has no marker, since markers are optional.
  const auto recommendation = nd::ecash::open_mint_recommendation(make_event(
      38000,
      {{"a", cashu_address, "wss://r", "cashu"}, {"k", "38172"}, {"d", id}, {"u", "https://m", "cashu"}, {"u", "x"}},
      "great mint"));
  ASSERT_TRUE(recommendation) << recommendation.error().message();
  EXPECT_EQ(recommendation->kind, EcashKind::Cashu);
  ASSERT_EQ(recommendation->endpoints.size(), 2u);
  EXPECT_EQ(recommendation->endpoints[0].marker, EcashKind::Cashu);
  ASSERT_EQ(recommendation->pointers.size(), 1u);
  EXPECT_EQ(recommendation->pointers[0].relay, "wss://r");
  EXPECT_EQ(recommendation->review, "great mint");
  // Supplies the k and d tags, which are enough for a valid recommendation by themselves. The
  // first row of the table confirms that no endpoint or address is needed.
  const auto rec = [&](std::vector<Tag> more) {
    std::vector<Tag> tags = {{"k", "38172"}, {"d", id}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(38000, tags);
  };
  // A marker can fail in two ways: "Cashu" and "fedi" are not known names, while "fedimint" is
  // known but disagrees with kind 38172. An empty relay in an a tag is refused, unlike in the e
  // tag of a nutzap or a history event, so a recommendation without a relay has to leave the value
  // out.
  check_reader(
      nd::ecash::open_mint_recommendation,
      {
          {rec({}), ""},
          {make_event(38001, {{"k", "38172"}}), "a mint recommendation has kind 38000"},
          {make_event(38000, {{"d", id}}), "a recommendation has one k tag"},
          {make_event(38000, {{"k", "38174"}}), "a recommendation kind is 38172 or 38173"},
          {make_event(38000, {{"k", "38172"}}), "a recommendation has one d tag"},
          {make_event(38000, {{"k", "38172"}, {"d", "f"}}), "a cashu mint id is 32 lowercase hex bytes"},
          {rec({{"u", "a b"}}), "a recommendation endpoint is a URL or invite code"},
          {rec({{"u", "x", "cashu", "more"}}), "a recommendation endpoint is a URL or invite code"},
          {rec({{"u", "x", "Cashu"}}), "an ecash marker is cashu or fedimint"},
          {rec({{"u", "x", "fedimint"}}), "a recommendation marker matches the mint kind"},
          // every u tag is read before any a tag
          {rec({{"a", "bad"}, {"u", "a b"}}), "a recommendation endpoint is a URL or invite code"},
          {rec({{"a"}}), "a recommendation address uses the k kind"},
          {rec({{"a", cashu_address, "wss://r", "cashu", "x"}}), "a recommendation address uses the k kind"},
          {rec({{"a", "bad"}}), "a recommendation address uses the k kind"},
          {rec({{"a", "38173:" + hex64('9') + ":" + id}}), "a recommendation address uses the k kind"},
          {rec({{"a", "38172:" + hex64('9') + ":other"}}), "a recommendation address uses the d identifier"},
          {rec({{"a", cashu_address, ""}}), "a recommendation relay is ws:// or wss://"},
          {rec({{"a", cashu_address, "ws://a"}}), "a recommendation relay is ws:// or wss://"},
          {rec({{"a", cashu_address, "wss://r", "fedi"}}), "an ecash marker is cashu or fedimint"},
          {rec({{"a", cashu_address, "wss://r", "fedimint"}}), "a recommendation marker matches the mint kind"},
      });
}

TEST(PaymentTargets, Read) {
  // The unknown x tag is skipped and the repeated payto tag is kept, which gives three targets in
  // event order. The second target shows that a type may contain digits, hyphens and dots, and
  // that an address may contain spaces.
  const auto targets = nd::payment_target::open_payment_targets(make_event(
      10133,
      {{"payto", "bitcoin", "bc1q..."}, {"x"}, {"payto", "iban-2.0", "DE 123"}, {"payto", "bitcoin", "bc1q..."}}));
  ASSERT_TRUE(targets) << targets.error().message();
  ASSERT_EQ(targets->size(), 3u);
  EXPECT_EQ((*targets)[1], (nd::payment_target::PaymentTarget{"iban-2.0", "DE 123"}));
  EXPECT_EQ((*targets)[0], (*targets)[2]);
  // An event with no payto tags is valid and gives an empty list, so callers must handle having no
  // targets.
  EXPECT_TRUE(nd::payment_target::open_payment_targets(make_event(10133))->empty());
  const std::string type_message = "a payto type is a nonempty lowercase identifier";
  const std::string address_message = "a payto address is nonempty and contains no control characters";
  const auto payto = [](std::string type, std::string address) {
    return make_event(10133, {{"payto", std::move(type), std::move(address)}});
  };
  // Lowercase is not limited to ASCII: a type with "é" passes, while one with a capital "É" fails.
  // Spaces, tabs and the no-break space are refused in a type. An address is looser and refuses
  // control characters, among them newline, U+0085 and DEL (0x7f).
  check_reader(nd::payment_target::open_payment_targets,
               {
                   {make_event(10132), "payment targets use kind 10133"},
                   {make_event(10133, {{"payto", "bitcoin"}}), "a payto tag has a type and address"},
                   {make_event(10133, {{"payto", "bitcoin", "a", "b"}}), "a payto tag has a type and address"},
                   {payto("Bitcoin", "a"), type_message},
                   {payto("caf\u00c9", "a"), type_message},
                   {payto("a b", "a"), type_message},
                   {payto("a\u00a0b", "a"), type_message},
                   {payto("a\tb", "a"), type_message},
                   {payto("", "a"), type_message},
                   {payto("\u00e9t\u00e9", "a"), ""},
                   {payto("x", ""), address_message},
                   {payto("x", "a\nb"), address_message},
                   {payto("x", "a\u0085b"), address_message},
                   {payto("x", "a\x7f"), address_message},
               });
}

}  // namespace
