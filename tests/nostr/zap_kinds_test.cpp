// Zaps: the bech32 and LNURL readings, BOLT-11 invoice amounts and hashes, zap
// requests, zap receipts bound to their invoice and signed request, and zap goals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/goal.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/zap.h"
#include "payment_builders.h"
#include "platform/sha256.h"

namespace {

namespace zap = nostr::domain::zap;
namespace goal = nostr::domain::goal;
using kind_test::Event;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::check_reader;
using kind_test::verdict_for;
using kind_test::verdict_of;
using payment_test::bech32_text;
using payment_test::invoice_text;
using payment_test::lnurl_of;
using payment_test::Words;

// The two signing keys differ, so the requester and the service have different pubkeys and a check
// that compared a P tag with the wrong one of them would fail in these tests.
const std::string kRequestSecret = "5b9e83e2def50518922d117baf295802e795c8175c4c56c7c465674e3996081a";
const std::string kServiceSecret = "6b973e7ec6eda20c41ac26d75d4245117c89a10650b9f20f18b09fced3c50637";

// Each text breaks one rule of the form prefix, "1", data words, six checksum characters. The
// later checks on from_words cover the step from 5-bit words to bytes, which reports its own
// refusals.
TEST(ZapBech32, WordsPrefixAndChecksum) {
  const std::string good = bech32_text("lnurl", {0, 1, 2, 31});
  std::string upper = good;
  // toupper is undefined for a negative char, so each character goes through unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One capital in an otherwise lowercase text is enough for a refusal, while the same text wholly
  // in capitals is read.
  std::string mixed = good;
  mixed[0] = 'L';
  struct Case {
    std::string text;
    std::string message;  // "" when read
  };
  // The separator is the last "1", which is why "a1b" can be a prefix. An empty prefix, or fewer
  // than six characters after the separator, counts as having no prefix. The last row swaps the
  // final character for another one of the alphabet, choosing "p" when it already is "q", so the
  // text really changes and nothing but the checksum can refuse it.
  const std::vector<Case> cases = {
      {good, ""},
      {upper, ""},
      {bech32_text("a1b", {}), ""},  // the prefix may hold "1"; six checksum characters only
      {"", "a bech32 value is lowercase"},
      {"lnurl1\xc3\xa9qqqqqq", "a bech32 value is lowercase"},
      {mixed, "a bech32 value is lowercase"},
      {"lnurlqqqqqqqq", "a bech32 value has a prefix"},
      {"1qqqqqq", "a bech32 value has a prefix"},
      {"lnurl1qqqqq", "a bech32 value has a prefix"},  // five after the separator
      {"ln\x7f"
       "1qqqqqq",
       "a bech32 value has a prefix"},
      {"lnurl1qqqqqb", "a bech32 value uses its alphabet"},
      {bech32_text("lnurl", {0, 1, 2, 31}, 0x2bc830a3), "a bech32 checksum does not verify"},
      {good.substr(0, good.size() - 1) + (good.back() == 'q' ? "p" : "q"), "a bech32 checksum does not verify"},
  };
  // The text is printed on failure because several rows share one message.
  for (const auto& c : cases) EXPECT_EQ(verdict_of(zap::bech32_words(c.text)), verdict_for(c.message)) << c.text;
  // The prefix comes back in lowercase even from capitals, so callers can compare it with a
  // lowercase literal.
  EXPECT_EQ(zap::bech32_words(upper)->prefix, "lnurl");
  EXPECT_EQ(zap::bech32_words(good)->words, (Words{0, 1, 2, 31}));
  EXPECT_TRUE(zap::bech32_words(bech32_text("a1b", {}))->words.empty());
  // No length limit: a 2,000-word value reads.
  EXPECT_EQ(zap::bech32_words(bech32_text("x", Words(2000, 7)))->words.size(), 2000u);

  // The expansion lists the high three bits of each character, a zero, then the low five bits. "l"
  // is 108 = 3*32 + 12 and "n" is 110 = 3*32 + 14, which gives 3, 3, 0, 12, 14.
  EXPECT_EQ(zap::expand_prefix("ln"), (Words{3, 3, 0, 12, 14}));
  // A word holds five bits, so 31 is the largest and 32 is refused before any conversion.
  EXPECT_EQ(verdict_of(zap::from_words(Words{32})), refusal("a bech32 value uses its alphabet"));
  // Two words are 10 bits: one byte and two bits left over. Here those two bits are 01, and
  // leftover bits must be zero.
  EXPECT_EQ(verdict_of(zap::from_words(Words{0, 1})), refusal("a bech32 value does not convert to whole bytes"));
  // Three words are 15 bits, which leaves seven after the first byte. All are zero, but five or
  // more leftover bits mean a whole word too many, so this is refused as well.
  EXPECT_EQ(verdict_of(zap::from_words(Words{0, 0, 0})), refusal("a bech32 value does not convert to whole bytes"));
  // 11111 and 11100 join to 11111111 and 00: one full byte and two zero padding bits, the accepted
  // form.
  EXPECT_EQ(*zap::from_words(Words{31, 28}), (std::vector<std::uint8_t>{0xff}));
}

TEST(ZapBech32, LnurlDecodesToAnHttpUrl) {
  const std::string url_2048 = "https://a/" + std::string(2038, 'p');
  std::string upper = lnurl_of("https://service.example/lnurlp/alice");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::string message;
  };
  // The URL rows carry a valid checksum, so their refusal comes from the decoded URL: no host,
  // another scheme, a space, or a byte outside ASCII. The last two rows fail earlier, on the
  // prefix and on a single word whose five bits cannot make a byte.
  const std::vector<Case> cases = {
      {lnurl_of("https://service.example/lnurlp/alice"), ""},
      {upper, ""},
      {lnurl_of(url_2048), ""},
      {lnurl_of(url_2048 + "p"), "an lnurl value is an HTTP URL"},
      {lnurl_of("https://"), "an lnurl value is an HTTP URL"},
      {lnurl_of("ftp://a"), "an lnurl value is an HTTP URL"},
      {lnurl_of("https://a/b c"), "an lnurl value is an HTTP URL"},
      {lnurl_of("https://a/\xff"), "an lnurl value is an HTTP URL"},
      {bech32_text("lnurx", payment_test::words_of("https://a")), "an lnurl value uses the lnurl prefix"},
      {bech32_text("lnurl", Words{1}), "a bech32 value does not convert to whole bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict_of(zap::decode_lnurl(c.text)), verdict_for(c.message)) << c.text;
  // Capitals in the bech32 text do not reach the URL: the letters only stand for 5-bit words, and
  // the URL's own case is held in the decoded bytes.
  EXPECT_EQ(*zap::decode_lnurl(upper), "https://service.example/lnurlp/alice");
}

TEST(Bolt11, AmountsAndHashes) {
  // The two hashes get different fill bytes, so a reader that swapped the fields would not pass.
  std::array<std::uint8_t, 32> payment{}, description{};
  payment.fill(0x11);
  description.fill(0x22);
  const Words both = [&] {
    // Tagged field type 1 carries the payment hash and type 23 the description hash. Type 13 is
    // added last to show that a field of another type is stepped over by its length and does not
    // disturb the rest.
    Words w = payment_test::hash_field(1, payment);
    const Words d = payment_test::hash_field(23, description);
    w.insert(w.end(), d.begin(), d.end());
    const Words other = payment_test::field(13, payment_test::words_of("a note"));  // skipped unread
    w.insert(w.end(), other.begin(), other.end());
    return w;
  }();
  // "u" is a millionth of a bitcoin, or 100,000 millisatoshis, so 2500u is 2500 * 100,000 =
  // 250,000,000.
  const auto read = zap::invoice(invoice_text("lnbc2500u", both));
  // A fatal assertion is needed here because the lines below dereference the result.
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->amount_msat, 250'000'000u);
  EXPECT_EQ(read->payment_hash, payment);
  EXPECT_EQ(read->description_hash, description);
  // A later field of the same type wins.
  Words twice = payment_test::hash_field(1, description);
  // The first type 1 field holds the 0x22 bytes and the second the 0x11 bytes, so keeping the
  // first one would return the wrong hash.
  twice.insert(twice.end(), both.begin(), both.end());
  EXPECT_EQ(zap::invoice(invoice_text("lnbc", twice))->payment_hash, payment);
  // Upper case reads like lower case.
  std::string upper = invoice_text("lnbc2500u", both);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(zap::invoice(upper), read);

  struct Case {
    std::string prefix;
    // Empty both for a refused invoice and for one that is read but states no amount, such as
    // plain "lnbc". The message tells the two apart, and the loop compares the amount only when
    // the invoice was read.
    std::optional<std::uint64_t> msat;  // when read
    std::string message;
  };
  const std::string amount_message = "a bolt11 amount is a number and a multiplier";
  const std::string whole_message = "a bolt11 amount is a whole number of millisatoshis";
  // One unit is 100,000,000 msat for m, 100,000 for u, 100 for n and a tenth for p; with no
  // multiplier it is a whole bitcoin, 100,000,000,000. So 20p is 2, while 15p would be 1.5 and is
  // refused. The largest p amount is ten times the 64-bit maximum, 18446744073709551615; ten p
  // more no longer fits. A leading zero is refused, yet a lone 0 is an amount. 40 nines exceed
  // even 128 bits and are refused as a number, not as a total.
  const std::vector<Case> cases = {
      {"lnbc", std::nullopt, ""},
      {"lnbc2500u", 250'000'000u, ""},
      {"lnbc25m", 2'500'000'000u, ""},
      {"lnbc10n", 1'000u, ""},
      {"lnbc20p", 2u, ""},
      {"lnbc1", 100'000'000'000u, ""},
      {"lnbc0u", 0u, ""},
      {"lnbcrt5u", 500'000u, ""},
      {"lntb5u", 500'000u, ""},
      {"lnxyzzy5u", 500'000u, ""},  // networks are not compared with a list
      {"lnbc184467440737095516150p", 18'446'744'073'709'551'615u, ""},
      {"lnbc184467440737095516160p", std::nullopt, whole_message},
      {"lnbc184467440737095517m", std::nullopt, whole_message},
      {"lnbc" + std::string(38, '9') + "p", std::nullopt, whole_message},  // fits 128 bits, not 64
      {"lnbc" + std::string(40, '9') + "p", std::nullopt, amount_message},
      {"lnbc15p", std::nullopt, whole_message},
      {"lnbc025u", std::nullopt, amount_message},
      {"lnbc2x", std::nullopt, amount_message},
      {"lnbc2-5u", std::nullopt, amount_message},
      {"lnb5u", std::nullopt, "a bolt11 invoice names its network"},
      {"ln", std::nullopt, "a bolt11 invoice names its network"},
      {"lb5u", std::nullopt, "a bolt11 invoice starts with ln"},
  };
  for (const auto& c : cases) {
    const auto got = zap::invoice(invoice_text(c.prefix));
    EXPECT_EQ(verdict_of(got), verdict_for(c.message)) << c.prefix;
    if (got) EXPECT_EQ(got->amount_msat, c.msat) << c.prefix;
    // The amount-only reader must accept and refuse the same invoices as the full reader, with the
    // same messages.
    EXPECT_EQ(verdict_of(zap::bolt11_amount_msat(invoice_text(c.prefix))), verdict_for(c.message)) << c.prefix;
  }

  // The word layout: 111 words at least, fields within the region before the signature.
  const auto words_invoice = [](std::size_t region_words, const Words& fields) {
    Words words(7, 0);
    words.insert(words.end(), fields.begin(), fields.end());
    words.resize(7 + region_words, 0);
    words.resize(words.size() + 104, 0);
    return bech32_text("lnbc", words);
  };
  Words bad_padding = payment_test::hash_field(1, payment);
  // 32 bytes are 256 bits and take 52 words, or 260 bits. Setting a spare bit leaves the hash
  // itself intact, yet the field must be refused because padding has to be zero.
  bad_padding.back() |= 1;  // one of the four padding bits
  // 53 words is one more than a 32-byte hash takes, so the field is refused for its length.
  Words long_hash = payment_test::field(1, Words(53, 0));
  // A field is a type word, two length words, then its data. {5, 0, 2} announces 0*32 + 2 data
  // words and needs a region of 5: with 4 it is cut short, and with 6 the word left over cannot
  // hold another three-word header. The 110-word text with prefix "x" shows that the length is
  // checked before the prefix, as it is called too short and not blamed for lacking "ln".
  const std::vector<std::pair<std::string, std::string>> layouts = {
      {bech32_text("lnbc", Words(111, 0)), ""},
      {bech32_text("lnbc", Words(110, 0)), "a bolt11 invoice is too short"},
      {bech32_text("x", Words(110, 0)), "a bolt11 invoice is too short"},
      {words_invoice(2, {}), "a bolt11 tagged field is truncated"},
      {words_invoice(4, {5, 0, 2}), "a bolt11 tagged field is truncated"},
      {words_invoice(5, {5, 0, 2}), ""},
      {words_invoice(6, {5, 0, 2}), "a bolt11 tagged field is truncated"},  // one stray word
      {invoice_text("lnbc", long_hash), "a bolt11 hash is 32 bytes"},
      {invoice_text("lnbc", bad_padding), "a bech32 value does not convert to whole bytes"},
  };
  for (const auto& [text, message] : layouts) EXPECT_EQ(verdict_of(zap::invoice(text)), verdict_for(message)) << text;
  // 7 + 104 = 111 words leave no room for fields, so an invoice without either hash is still read.
  // Callers have to test both before use.
  const auto bare = zap::invoice(bech32_text("lnbc", Words(111, 0)));
  EXPECT_FALSE(bare->payment_hash || bare->description_hash);
}

// Builds a kind 9734 event from exactly the given tags, so a case can leave out the required p or
// relays tag.
Event request_event(std::vector<Tag> tags, std::string content = "zap!") {
  return make_event(9734, std::move(tags), std::move(content));
}

// The first half reads one request with every optional tag and one with none; the table then gives
// the refusal for each broken tag.
TEST(ZapRequests, ReadInOrder) {
  const std::string p = hex64('1'), e = hex64('2');
  const std::string lnurl = lnurl_of("https://service.example/lnurlp/alice");
  const std::vector<Tag> base = {{"p", p, "wss://hint"}, {"relays", "wss://a", "ws://", "wss://a"}};
  // Appends to a copy of the required tags. Adding a second p or relays through this helper
  // therefore makes a duplicate, and a case that needs one missing or malformed calls
  // request_event directly.
  const auto with = [&](std::vector<Tag> more) {
    std::vector<Tag> tags = base;
    tags.insert(tags.end(), more.begin(), more.end());
    return request_event(tags);
  };
  const std::string address = "30023:" + hex64('3') + ":post";
  // An empty relay hint on e is accepted, and so is a third element on the a tag that is no relay
  // URL at all. Only a non-empty e hint with a wrong scheme is refused further down.
  const auto full = zap::open_zap_request(with({{"amount", "21000"},
                                                {"lnurl", lnurl},
                                                {"e", e, ""},
                                                {"a", address, "not checked"},
                                                {"k", "0"},
                                                {"P", hex64('4')}}));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->sender, hex64('b'));
  EXPECT_EQ(full->recipient, p);
  EXPECT_EQ(full->amount_msat, 21000u);
  EXPECT_EQ(full->lnurl, lnurl);
  EXPECT_EQ(full->relays, (std::vector<std::string>{"wss://a", "ws://", "wss://a"}));
  EXPECT_EQ(full->content, "zap!");
  EXPECT_EQ(full->event_id, e);
  EXPECT_EQ(full->address->d, "post");
  // Kind 0 is a real target kind, so its presence must be tested on the optional and not by
  // comparing the number with zero.
  EXPECT_EQ(full->target_kind, 0);
  EXPECT_EQ(full->receipt_pubkey, hex64('4'));
  // A k tag without a value reads as no target kind. The bare amount, e and P tags in the table
  // below are refused instead.
  const auto bare = zap::open_zap_request(with({{"k"}}));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->amount_msat || bare->lnurl || bare->event_id || bare->address || bare->target_kind ||
               bare->receipt_pubkey);

  struct Case {
    Event event;
    std::string message;
  };
  // Numbers must be plain decimals: "01", "+1" and "-1" are refused. 18446744073709551616 is one
  // past the 64-bit maximum, and kinds stop at 65535. Ids and pubkeys must be lowercase hex, so
  // hex64('A') fails. An optional tag given twice is refused even when both copies agree. The
  // address beginning "1:" fails because kind 1 is not addressable.
  const std::vector<Case> cases = {
      {make_event(9735, base), "a zap request has kind 9734"},
      {request_event({}), "a zap request has tags"},
      {with({{"lnurl", lnurl}, {"lnurl", lnurl}}), "a zap request has one lnurl"},
      {with({{"lnurl"}}), "an lnurl value uses the lnurl prefix"},
      {with({{"lnurl", lnurl_of("https://")}}), "an lnurl value is an HTTP URL"},
      {request_event({{"relays", "wss://a"}}), "a zap request has one recipient"},
      {with({{"p", p}}), "a zap request has one recipient"},
      {request_event({{"p", hex64('A')}, {"relays", "wss://a"}}), "a zap request has one recipient"},
      {request_event({{"p"}, {"relays", "wss://a"}}), "a zap request has one recipient"},
      {with({{"amount", "1"}, {"amount", "1"}}), "a zap request has one amount"},
      {with({{"amount"}}), "a zap amount is millisatoshis"},
      {with({{"amount", "01"}}), "a zap amount is millisatoshis"},
      {with({{"amount", "+1"}}), "a zap amount is millisatoshis"},
      {with({{"amount", "18446744073709551616"}}), "a zap amount is millisatoshis"},
      {with({{"amount", std::string(21, '1')}}), "a zap amount is millisatoshis"},
      {request_event({{"p", p}}), "a zap request lists relays"},
      {with({{"relays", "wss://a"}}), "a zap request lists relays"},
      {request_event({{"p", p}, {"relays"}}), "a zap request lists ws:// or wss:// relays"},
      {request_event({{"p", p}, {"relays", "https://a"}}), "a zap request lists ws:// or wss:// relays"},
      {with({{"e", e}, {"e", e}}), "a zap request has one event id"},
      {with({{"e"}}), "a zap request has one event id"},
      {with({{"e", hex64('A')}}), "a zap request has one event id"},
      {with({{"e", e, "https://r"}}), "a zap relay hint is ws:// or wss://"},
      {with({{"a", address}, {"a", address}}), "a zap request has one event address"},
      {with({{"a", "1:" + hex64('3') + ":x"}}), "a zap request has one event address"},
      {with({{"k", "1"}, {"k", "1"}}), "a zap target kind is an event kind"},
      {with({{"k", "65536"}}), "a zap target kind is an event kind"},
      {with({{"k", "01"}}), "a zap target kind is an event kind"},
      {with({{"k", "-1"}}), "a zap target kind is an event kind"},
      {with({{"P"}}), "a zap request has one receipt pubkey"},
      {with({{"P", p}, {"P", p}}), "a zap request has one receipt pubkey"},
      {with({{"k", "65535"}}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(zap::open_zap_request(c.event)), verdict_for(c.message)) << c.message;
  }
}

// A zap receipt built around a request signed by a real key.
struct ReceiptFixture {
  // The requester signs the zap request inside the receipt. Its pubkey is what the receipt must
  // report as the sender.
  nostr::domain::expanded::RelaySigner requester =
      *nostr::domain::expanded::RelaySigner::from_secret_hex(kRequestSecret);
  nostr::domain::expanded::RelaySigner service = *nostr::domain::expanded::RelaySigner::from_secret_hex(kServiceSecret);
  std::array<std::uint8_t, 32> preimage{};
  std::string recipient = hex64('1');

  // The preimage must be filled before bolt11 or standard runs, since both derive their values
  // from it.
  ReceiptFixture() { preimage.fill(7); }

  // Returns the signed request as JSON text. That exact text goes into the description tag and
  // into the invoice's description hash, so a test must keep one string and pass it to both.
  // `kind` lets a test sign an event that is not a zap request.
  std::string request_json(std::vector<Tag> extra = {}, std::uint16_t kind = 9734) const {
    std::vector<Tag> tags = {{"p", recipient}, {"relays", "wss://relay.example"}};
    tags.insert(tags.end(), extra.begin(), extra.end());
    return requester.sign(1'700'000'000, kind, tags, "great post")->to_compact();
  }

  // An invoice of `prefix` for `description`, with the preimage's payment hash.
  std::string bolt11(std::string_view prefix, std::string_view description, bool with_hash = true) const {
    // The payment hash is taken over the 32 raw bytes of the preimage; the receipt's preimage tag
    // carries the same bytes as hex.
    Words fields = payment_test::hash_field(1, platform::sha256(std::span<const std::uint8_t>(preimage)));
    // Without this field the invoice says nothing about the description, and `description` goes
    // unused.
    if (with_hash) {
      const Words d = payment_test::hash_field(23, platform::sha256(description));
      fields.insert(fields.end(), d.begin(), d.end());
    }
    return invoice_text(prefix, fields);
  }

  Event receipt(std::vector<Tag> tags) const {
    Event e = make_event(9735, std::move(tags));
    // The service's pubkey is the author of the receipt, and a request's P tag is compared with
    // it.
    e.pubkey = service.pubkey();
    return e;
  }

  // The usual receipt of `description` (the request text), plus `extra` tags.
  Event standard(const std::string& description, std::vector<Tag> extra = {},
                 std::string_view prefix = "lnbc21u") const {
    // The invoice hashes whatever description it is given, so even a damaged request passes the
    // hash check and reaches the check a case is after. "lnbc21u" is 21 * 100,000 = 2,100,000
    // msat. `extra` is appended, so a p or preimage in it is a second one; cases that need a tag
    // missing or changed use receipt instead.
    std::vector<Tag> tags = {{"bolt11", bolt11(prefix, description)},
                             {"description", description},
                             {"p", recipient},
                             {"preimage", nostr::domain::hex::encode_lower_hex(preimage)}};
    tags.insert(tags.end(), extra.begin(), extra.end());
    return receipt(tags);
  }
};

TEST(ZapReceipts, BindInvoiceRequestAndTags) {
  const ReceiptFixture f;
  // The two P tags point in opposite directions: the request's names the service that will issue
  // the receipt, the receipt's names the requester who sent the zap. The amount equals the default
  // 21u invoice, and the e tag has to appear on both sides.
  const std::string request = f.request_json({{"amount", "2100000"}, {"e", hex64('5')}, {"P", f.service.pubkey()}});
  const auto read = zap::open_zap_receipt(f.standard(request, {{"e", hex64('5')}, {"P", f.requester.pubkey()}}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->amount_msat, 2'100'000u);
  EXPECT_EQ(read->sender, f.requester.pubkey());
  EXPECT_EQ(read->request.sender, f.requester.pubkey());
  EXPECT_EQ(read->recipient, f.recipient);
  EXPECT_EQ(read->preimage, nostr::domain::hex::encode_lower_hex(f.preimage));
  EXPECT_EQ(read->request.amount_msat, 2'100'000u);

  // Without amounts anywhere the receipt has none; without a description hash the
  // description is not bound to the invoice.
  const std::string plain = f.request_json();
  // "lnbc" states no amount, and neither does this request, so there is nothing to compare or
  // report.
  const auto no_amount = zap::open_zap_receipt(f.standard(plain, {}, "lnbc"));
  ASSERT_TRUE(no_amount) << no_amount.error().message();
  EXPECT_FALSE(no_amount->amount_msat);
  // This receipt has no preimage tag either, which is allowed: the preimage then reads as empty.
  const auto unbound = zap::open_zap_receipt(
      f.receipt({{"bolt11", f.bolt11("lnbc", "", false)}, {"description", plain}, {"p", f.recipient}}));
  ASSERT_TRUE(unbound) << unbound.error().message();
  EXPECT_FALSE(unbound->preimage);
  // The invoice's amount wins over none in the request.
  EXPECT_EQ(zap::open_zap_receipt(f.standard(plain))->amount_msat, 2'100'000u);

  std::string forged = plain;
  // Only the "g" of the content changes, so the JSON still parses and the invoice hash, taken over
  // the forged text, still matches. The refusal can then come only from the signature.
  forged[forged.find("great")] = 'G';  // the signature no longer holds
  // This request is properly signed like the others; it is wrong in its kind alone.
  const std::string unsigned_kind1 = f.request_json({}, 1);
  // Each of these three requests is valid by itself and names something that the plain receipt
  // contradicts or lacks: another service pubkey, an event, an address.
  const std::string with_p = f.request_json({{"P", hex64('9')}});
  const std::string with_e = f.request_json({{"e", hex64('5')}});
  const std::string with_a = f.request_json({{"a", "30023:" + hex64('3') + ":x"}});
  struct Case {
    Event event;
    std::string message;
  };
  // Most rows are correct up to the check they name, as the first failing check decides the
  // message. One trailing space is enough to break the description hash. A request for 2,100,000
  // msat is refused with an invoice of 2,200,000 (22u) and also with one that has no amount. An e
  // tag must be on both request and receipt or on neither. The last row's invoice has no payment
  // hash, so a preimage has nothing to match and is refused.
  const std::vector<Case> cases = {
      {make_event(9734), "a zap receipt has kind 9735"},
      {f.receipt({{"description", plain}}), "a zap receipt has one bolt11 invoice"},
      {f.receipt({{"bolt11"}}), "a zap receipt has one bolt11 invoice"},
      {f.receipt({{"bolt11", bech32_text("lnbc", Words(10, 0))}}), "a bolt11 invoice is too short"},
      {f.receipt({{"bolt11", f.bolt11("lnbc", plain)}}), "a zap receipt has one description"},
      {f.receipt({{"bolt11", f.bolt11("lnbc", plain)}, {"description", plain}, {"description", plain}}),
       "a zap receipt has one description"},
      {f.receipt({{"bolt11", f.bolt11("lnbc", plain)}, {"description", plain + " "}}),
       "a zap receipt description matches the bolt11 hash"},
      {f.standard("{\"kind\":9734}"), "a zap receipt description is a zap request"},
      {f.standard(forged), "a zap receipt description is a signed zap request"},
      {f.standard(unsigned_kind1), "a zap request has kind 9734"},
      {f.standard(with_p), "a zap request P tag matches the receipt pubkey"},
      {f.standard(request, {{"e", hex64('5')}}, "lnbc"), "a zap receipt amount matches the request"},
      {f.standard(request, {{"e", hex64('5')}}, "lnbc22u"), "a zap receipt amount matches the request"},
      {f.receipt({{"bolt11", f.bolt11("lnbc", plain)}, {"description", plain}}), "a zap receipt names the recipient"},
      {f.receipt({{"bolt11", f.bolt11("lnbc", plain)}, {"description", plain}, {"p", hex64('2')}}),
       "a zap receipt names the request recipient"},
      {f.standard(with_e), "a zap receipt names the request event"},
      {f.standard(plain, {{"e", hex64('5')}}), "a zap receipt names the request event"},
      {f.standard(plain, {{"e", "x"}}), "a zap request has one event id"},
      {f.standard(with_a), "a zap receipt names the request address"},
      {f.standard(plain, {{"P"}}), "a zap receipt names the sender"},
      {f.standard(plain, {{"P", hex64('8')}}), "a zap receipt P tag names the request sender"},
      {f.standard(plain, {{"preimage", hex64('0')}}), "a zap receipt has one preimage"},
      {f.receipt({{"bolt11", f.bolt11("lnbc", plain)}, {"description", plain}, {"p", f.recipient}, {"preimage"}}),
       "a zap preimage is 32 lowercase hex bytes"},
      {f.receipt(
           {{"bolt11", f.bolt11("lnbc", plain)}, {"description", plain}, {"p", f.recipient}, {"preimage", hex64('0')}}),
       "a zap preimage matches the bolt11 payment hash"},
      {f.receipt({{"bolt11", invoice_text("lnbc")},
                  {"description", plain},
                  {"p", f.recipient},
                  {"preimage", nostr::domain::hex::encode_lower_hex(f.preimage)}}),
       "a zap preimage matches the bolt11 payment hash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(zap::open_zap_receipt(c.event)), verdict_for(c.message)) << c.message;
  }
}

TEST(ZapGoals, ReadWithTheirSplit) {
  const std::string a = "30023:" + hex64('3') + ":post";
  const std::vector<Tag> base = {{"amount", "1000"}, {"relays", "wss://a", "ws://ab"}};
  // Appends to a copy of the required tags, so passing another amount or relays tag here tests the
  // duplicate. Cases that need one of them missing or malformed build the event themselves.
  const auto goal_of = [&](std::vector<Tag> more, std::string content = "a new roof") {
    std::vector<Tag> tags = base;
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(9041, tags, std::move(content));
  };
  const auto read = goal::open_zap_goal(goal_of({{"closed_at", "1"},
                                                 {"image", "https://img.example/a.png"},
                                                 {"summary", "roof"},
                                                 {"r", "https://example.com"},
                                                 {"a", a, "wss://h"},
                                                 {"r", "https://example.com"},
                                                 {"zap", hex64('1'), "wss://r", "1"},
                                                 {"zap", hex64('2'), "wss://r", "2"}}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->amount_msat, 1000u);
  EXPECT_EQ(read->closed_at, 1u);
  EXPECT_EQ(read->description, "a new roof");
  EXPECT_EQ(read->relays, (std::vector<std::string>{"wss://a", "ws://ab"}));
  // The r and a tags share one list in tag order, and the repeated r is kept, giving r, a, r. Each
  // entry holds either a URL string or an address, so get must name the type that matches its
  // position.
  ASSERT_EQ(read->subjects.size(), 3u);
  EXPECT_EQ(std::get<std::string>(read->subjects[0].value), "https://example.com");
  EXPECT_EQ(std::get<nostr::domain::replacement::ReplacementAddress>(read->subjects[1].value).d, "post");
  ASSERT_EQ(read->splits.size(), 2u);
  // Weights 1 and 2 split 1000 msat. Two thirds is 666.67, cut down to 666, and the first receiver
  // gets 334 instead of 333, so the shares still add up to the whole amount.
  EXPECT_EQ(read->splits[0].amount_msat + read->splits[1].amount_msat, 1000u);
  EXPECT_EQ(read->splits[1].amount_msat, 666u);
  EXPECT_TRUE(goal::open_zap_goal(goal_of({}))->splits.empty());

  struct Case {
    Event event;
    std::string message;
  };
  // The description is checked first: the row with empty content also repeats its amount, yet only
  // the text is reported. An amount of 0 is read. Goals are stricter than zap requests about
  // relays: a repeated relay is refused, and so is an empty hint on an address, though leaving the
  // hint out is fine.
  const std::vector<Case> cases = {
      {make_event(9040, base, "x"), "a zap goal has kind 9041"},
      {goal_of({{"amount", "x"}}, ""), "a zap goal describes itself"},
      {goal_of({{"amount", "1"}}), "a goal repeats an optional tag"},
      {make_event(9041, {{"relays", "wss://a"}}, "x"), "a goal amount is a number of millisats"},
      {make_event(9041, {{"amount"}, {"relays", "wss://a"}}, "x"), "a goal amount is a number of millisats"},
      {make_event(9041, {{"amount", "01"}, {"relays", "wss://a"}}, "x"), "a goal amount is a number of millisats"},
      {make_event(9041, {{"amount", "18446744073709551616"}, {"relays", "wss://a"}}, "x"),
       "a goal amount is a number of millisats"},
      {make_event(9041, {{"amount", "0"}, {"relays", "wss://a"}}, "x"), ""},
      {goal_of({{"closed_at", "1"}, {"closed_at", "2"}}), "a goal repeats an optional tag"},
      {goal_of({{"closed_at"}}), "a goal closed_at is a unix timestamp"},
      {goal_of({{"closed_at", "-1"}}), "a goal closed_at is a unix timestamp"},
      {goal_of({{"image", "https://"}}), "a goal image is an http:// or https:// URL"},
      {goal_of({{"image", "https://a b"}}), "a goal image is an http:// or https:// URL"},
      {goal_of({{"image", "https://a"}, {"image", "https://a"}}), "a goal repeats an optional tag"},
      {goal_of({{"summary", ""}}), "a goal summary is non-empty"},
      {goal_of({{"summary", "a"}, {"summary", "b"}}), "a goal repeats an optional tag"},
      {goal_of({{"relays", "wss://a"}}), "a goal lists relays"},
      {make_event(9041, {{"amount", "1"}, {"relays"}}, "x"), "a goal lists relays"},
      {make_event(9041, {{"amount", "1"}}, "x"), "a goal lists relays"},
      {make_event(9041, {{"amount", "1"}, {"relays", "ws://a"}}, "x"), "a goal relay is ws:// or wss://"},
      {make_event(9041, {{"amount", "1"}, {"relays", "wss://a", "wss://a"}}, "x"), "a goal relay is ws:// or wss://"},
      {goal_of({{"a"}}), "a goal link is an addressable event"},
      {goal_of({{"a", "1:" + hex64('3') + ":x"}}), "a goal link is an addressable event"},
      {goal_of({{"a", a, ""}}), "a goal address hint is ws:// or wss://"},
      {goal_of({{"a", a}}), ""},
      {goal_of({{"r", "wss://a"}}), "a goal link is an http:// or https:// URL"},
      {goal_of({{"r"}}), "a goal link is an http:// or https:// URL"},
      {goal_of({{"zap", hex64('1')}}), "a zap receiver lists a ws:// or wss:// relay"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict_of(goal::open_zap_goal(c.event)), verdict_for(c.message)) << c.message;
}

}  // namespace
