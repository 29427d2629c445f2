/*
 * Reads zap requests and receipts into checked structs, decodes the lnurl and invoice texts they
 * carry, and divides an amount among receivers. A receipt is read from the outside in: its invoice
 * first, then the description bound to that invoice, then the signed request inside the
 * description, and at last the receipt's own tags, which are compared with that request. Requests
 * and receipts go through the same tag readers, so a tag is held to one form in both. The bech32
 * decoder serves lnurl values and invoices alike. Nothing is kept between calls, and views
 * returned by the tag readers point into the event.
 */
#include "nostr/domain/zap.h"

#include <algorithm>
#include <limits>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "nostr/nip19.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace nostr::domain::zap {
namespace {

using Tags = std::span<const event::Tag>;
using u128 = unsigned __int128;

// A character's position is its five-bit value: "q" is 0, "p" is 1 and "l" is 31.
constexpr std::string_view bech32_alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The value of a bech32 character (lower case), or 32 for one outside the alphabet.
std::uint8_t bech32_value(char c) {
  // Built at compile time by inverting the alphabet. Slots without a letter hold 32, one more than
  // the largest value, so callers can test for > 31.
  static constexpr auto table = [] {
    std::array<std::uint8_t, 128> values{};
    values.fill(32);
    for (std::size_t i = 0; i < bech32_alphabet.size(); ++i) {
      values[static_cast<unsigned char>(bech32_alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return values;
  }();
  // Where char is signed, a byte above 127 would otherwise become a negative index.
  const auto b = static_cast<unsigned char>(c);
  return b < 128 ? table[b] : 32;
}

// ---- BOLT-11 ----

// The amount part of an invoice prefix ("2500u", "1", "") in millisatoshis.
std::expected<std::optional<std::uint64_t>, error::DomainError> prefix_amount(std::string_view amount) {
  // An invoice without an amount is valid and differs from one that asks for 0.
  if (amount.empty()) return std::nullopt;
  const auto not_a_number = [] { return std::unexpected(invalid("a bolt11 amount is a number and a multiplier")); };
  const auto not_whole = [] { return std::unexpected(invalid("a bolt11 amount is a whole number of millisatoshis")); };
  // Millisatoshis per unit; 0 marks the pico unit, a tenth of a millisatoshi.
  u128 unit = 0;
  std::string_view digits = amount;
  // One bitcoin is 100,000,000,000 millisatoshis, and the letters scale that down by thousands.
  // "2500u" is 2500 times 100,000, or 250,000,000 millisatoshis; "1" without a letter is a whole
  // bitcoin.
  switch (amount.back()) {
    case 'm': unit = 100'000'000; break;
    case 'u': unit = 100'000; break;
    case 'n': unit = 100; break;
    case 'p': unit = 0; break;
    default:
      if (amount.back() < '0' || amount.back() > '9') return not_a_number();
      unit = 100'000'000'000;
      break;
  }
  if (amount.back() < '0' || amount.back() > '9') digits.remove_suffix(1);
  // Refuses a multiplier without digits ("m") and leading zeros ("01u"), while a lone "0" passes.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return not_a_number();
  u128 number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return not_a_number();
    const auto digit = static_cast<u128>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently: number * 10 +
    // digit fits exactly when number is at most (max - digit) / 10.
    if (number > (~u128{0} - digit) / 10) return not_a_number();
    number = number * 10 + digit;
  }
  constexpr u128 most = std::numeric_limits<std::uint64_t>::max();
  if (unit == 0) {
    // Ten pico units make one millisatoshi, so "2500p" is 250 and "15p" is refused rather than
    // rounded.
    if (number % 10 != 0 || number / 10 > most) return not_whole();
    return static_cast<std::uint64_t>(number / 10);
  }
  // Dividing the limit keeps the test itself from overflowing. For whole bitcoins the limit is
  // 184,467,440; one more would not fit in 64 bits.
  if (number > most / unit) return not_whole();
  return static_cast<std::uint64_t>(number * unit);
}

// ---- the receipt's steps ----

// The one tag named `name` with a value, or null.
const event::Tag* one_valued(Tags tags, std::string_view name) {
  const tags::Single one = tags::single(tags, name);
  // Missing, repeated and valueless tags all come back as null, so the caller has one sentence for
  // the three cases.
  if (one.tag == nullptr || one.repeated || one.tag->size() < 2) return nullptr;
  return one.tag;
}

std::expected<ZapRequest, error::DomainError> embedded_request(std::string_view description) {
  auto embedded = event::Event::from_text(description);
  if (!embedded) return std::unexpected(invalid("a zap receipt description is a zap request"));
  // The signature is checked before the request is read, because open_zap_request takes the sender
  // straight from this event's pubkey.
  if (!embedded->validate_crypto())
    return std::unexpected(invalid("a zap receipt description is a signed zap request"));
  return open_zap_request(*embedded);
}

// The preimage is optional, but one that is present must prove itself against the invoice.
std::expected<std::optional<std::string>, error::DomainError> receipt_preimage(
    Tags tags, const std::optional<std::array<std::uint8_t, 32>>& payment_hash) {
  const tags::Single one = tags::single(tags, "preimage");
  if (one.tag == nullptr) return std::nullopt;
  if (one.repeated) return std::unexpected(invalid("a zap receipt has one preimage"));
  std::array<std::uint8_t, 32> preimage{};
  // Decoding fills all 32 bytes or fails, so a preimage of another length is refused as well.
  if (one.tag->size() < 2 || !hex::decode_into((*one.tag)[1], preimage)) {
    return std::unexpected(invalid("a zap preimage is 32 lowercase hex bytes"));
  }
  // The hash is taken over the decoded bytes, not over the hex text. A preimage beside an invoice
  // without a payment hash is refused too, since nothing could confirm it.
  if (!payment_hash || platform::sha256(std::span<const std::uint8_t>(preimage)) != *payment_hash) {
    return std::unexpected(invalid("a zap preimage matches the bolt11 payment hash"));
  }
  return (*one.tag)[1];
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// ---- the tag value tests ----

bool is_relay(std::string_view text) { return rule::matches(text, rule::relay); }

std::expected<std::string_view, error::DomainError> pubkey(std::string_view text, std::string_view message) {
  // Only the spelling is checked: 64 lowercase hex characters. The view returned is the caller's
  // own text.
  if (!hex::is_lower_hex(text, 32)) return std::unexpected(invalid(message));
  return text;
}

std::expected<std::uint64_t, error::DomainError> millisats(std::string_view text) {
  // Also reads the weights in zap_split, which replaces the error with a sentence of its own.
  if (auto n = rule::number(text, rule::canonical_u64)) return *n;
  return std::unexpected(invalid("a zap amount is millisatoshis"));
}

// ---- the zap split ----

std::expected<std::vector<ZapShare>, error::DomainError> zap_split(const event::Event& event,
                                                                   std::uint64_t amount_msat) {
  constexpr std::string_view bad_receiver = "a zap receiver is 32 lowercase hex bytes";
  constexpr std::string_view bad_relay = "a zap receiver lists a ws:// or wss:// relay";
  std::vector<ZapShare> shares;
  bool any_weight = false;
  // Shares keep the order of the tags, which later decides who receives the remainder. One bad tag
  // refuses the whole split.
  for (const auto& tag : tags::with_name(event.tags, "zap")) {
    if (tag.size() == 1) return std::unexpected(invalid(bad_receiver));
    if (tag.size() == 2 || !is_relay(tag[2])) return std::unexpected(invalid(bad_relay));
    std::uint64_t weight = 0;
    // The weight is the fourth element. A tag without one keeps weight 0, which matters only if
    // another tag states a weight.
    if (tag.size() >= 4) {
      auto w = millisats(tag[3]);
      if (!w) return std::unexpected(invalid("a zap weight is a non-negative integer"));
      weight = *w;
      any_weight = true;
    }
    auto receiver = pubkey(tag[1], bad_receiver);
    if (!receiver) return std::unexpected(std::move(receiver.error()));
    shares.push_back(ZapShare{tag[1], tag[2], weight, 0});
  }
  // With no weight stated anywhere the receivers share equally. If just one tag has a weight,
  // those without get nothing.
  if (!any_weight) {
    for (auto& share : shares) share.weight = 1;
  }
  // Added up in 128 bits, as two 64-bit weights can already exceed 64 bits.
  u128 sum = 0;
  for (const auto& share : shares) sum += share.weight;
  // Covers an event without zap tags and one whose weights are all 0. It also keeps the division
  // below from dividing by zero; the shares go back with amount 0.
  if (sum == 0) return shares;
  std::uint64_t given = 0;
  for (auto& share : shares) {
    // The product of two 64-bit numbers fits in 128 bits. Rounding down keeps the total at or
    // below amount_msat, so the subtraction below cannot wrap.
    share.amount_msat = static_cast<std::uint64_t>(static_cast<u128>(amount_msat) * share.weight / sum);
    given += share.amount_msat;
  }
  // What rounding left over goes to the first receiver with a weight, so the shares add up to the
  // full amount. 1000 among three equal receivers gives 333 each, and the first ends with 334.
  for (auto& share : shares) {
    if (share.weight != 0) {
      share.amount_msat += amount_msat - given;
      break;
    }
  }
  return shares;
}

// ---- bech32 ----

std::vector<std::uint8_t> expand_prefix(std::string_view prefix) { return nip19::expand_prefix(prefix); }

// Lower-cases the text, splits it at the separator, maps the characters to five-bit values and
// verifies the checksum before cutting it off. No upper length is set here, so long invoices and
// lnurl values are accepted.
std::expected<Bech32Words, error::DomainError> bech32_words(std::string_view text) {
  constexpr std::string_view not_lower = "a bech32 value is lowercase";
  constexpr std::string_view no_prefix = "a bech32 value has a prefix";
  if (text.empty()) return std::unexpected(invalid(not_lower));
  bool lower = false, upper = false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 128) return std::unexpected(invalid(not_lower));
    lower = lower || (b >= 'a' && b <= 'z');
    upper = upper || (b >= 'A' && b <= 'Z');
  }
  // All upper case is allowed and lowered below; only a mixture is refused. Callers therefore see
  // a lowercase prefix.
  if (lower && upper) return std::unexpected(invalid(not_lower));
  const std::string lowered = platform::text::ascii_lower(text);
  // The data alphabet has no "1", so the last one is the separator and a prefix may contain
  // others. The six characters demanded after it are the checksum.
  const std::size_t separator = lowered.rfind('1');
  if (separator == std::string::npos || separator == 0 || lowered.size() - separator - 1 < 6) {
    return std::unexpected(invalid(no_prefix));
  }
  const std::string_view prefix = std::string_view(lowered).substr(0, separator);
  for (char c : prefix) {
    // Printable ASCII without the space.
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126) return std::unexpected(invalid(no_prefix));
  }
  std::vector<std::uint8_t> values;
  values.reserve(lowered.size() - separator - 1);
  for (char c : std::string_view(lowered).substr(separator + 1)) {
    const std::uint8_t v = bech32_value(c);
    if (v > 31) return std::unexpected(invalid("a bech32 value uses its alphabet"));
    values.push_back(v);
  }
  // The checksum covers the prefix and all the values, its own six included, so it has to be
  // verified before they are removed.
  if (nip19::polymod(expand_prefix(prefix), values) != nip19::bech32_constant) {
    return std::unexpected(invalid("a bech32 checksum does not verify"));
  }
  values.resize(values.size() - 6);
  return Bech32Words{std::string(prefix), std::move(values)};
}

std::expected<std::vector<std::uint8_t>, error::DomainError> from_words(std::span<const std::uint8_t> words) {
  // Words from bech32_words already pass this test; it guards callers who bring their own.
  if (std::any_of(words.begin(), words.end(), [](std::uint8_t w) { return w > 31; })) {
    return std::unexpected(invalid("a bech32 value uses its alphabet"));
  }
  // Regroups five-bit words into bytes. 52 words carry 260 bits, which is 32 bytes with 4 bits of
  // padding.
  auto bytes = nip19::from_words(words);
  if (!bytes) return std::unexpected(invalid("a bech32 value does not convert to whole bytes"));
  return std::move(*bytes);
}

std::expected<std::string, error::DomainError> decode_lnurl(std::string_view text) {
  auto decoded = bech32_words(text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // An upper-case value passes as well, because the prefix was lowered during decoding.
  if (decoded->prefix != "lnurl") return std::unexpected(invalid("an lnurl value uses the lnurl prefix"));
  auto bytes = from_words(decoded->words);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string url(bytes->begin(), bytes->end());
  // The checksum only shows that the text was copied correctly, so the decoded bytes still have to
  // be UTF-8 and a web URL.
  if (!platform::text::is_utf8(url) || !rule::matches(url, rule::web_url)) {
    return std::unexpected(invalid("an lnurl value is an HTTP URL"));
  }
  return url;
}

// ---- the shared tag readers ----

std::expected<std::string_view, error::DomainError> one_pubkey(Tags tags, std::string_view message) {
  // The p tag is required, so a missing tag is refused in the same words as a repeated or
  // malformed one.
  const tags::Single one = tags::single(tags, "p");
  if (one.tag == nullptr || one.repeated || one.tag->size() < 2) return std::unexpected(invalid(message));
  return pubkey((*one.tag)[1], message);
}

std::expected<std::optional<std::string_view>, error::DomainError> optional_pubkey(Tags tags,
                                                                                   std::string_view message) {
  // Capital "P" is a different tag from the "p" above. In a request it names the key expected to
  // issue the receipt, in a receipt the sender, hence the message from the caller.
  const tags::Single one = tags::single(tags, "P");
  if (one.tag == nullptr) return std::nullopt;
  if (one.repeated || one.tag->size() < 2) return std::unexpected(invalid(message));
  auto key = pubkey((*one.tag)[1], message);
  if (!key) return std::unexpected(std::move(key.error()));
  return *key;
}

std::expected<std::optional<std::string_view>, error::DomainError> optional_event_id(Tags tags) {
  const tags::Single one = tags::single(tags, "e");
  if (one.tag == nullptr) return std::nullopt;
  const event::Tag& tag = *one.tag;
  if (one.repeated || tag.size() < 2 || !hex::is_lower_hex(tag[1], 32)) {
    return std::unexpected(invalid("a zap request has one event id"));
  }
  // An empty hint counts as none. A filled one must be a relay, although only the id is returned.
  if (tag.size() >= 3 && !tag[2].empty() && !is_relay(tag[2])) {
    return std::unexpected(invalid("a zap relay hint is ws:// or wss://"));
  }
  return std::string_view(tag[1]);
}

std::expected<std::optional<replacement::ReplacementAddress>, error::DomainError> optional_address(Tags tags) {
  // A repeated, valueless or unparsable a tag gets one sentence; the parser's own error is not
  // passed on.
  const tags::Single one = tags::single(tags, "a");
  if (one.tag == nullptr) return std::nullopt;
  if (one.repeated || one.tag->size() < 2) return std::unexpected(invalid("a zap request has one event address"));
  auto address = replacement::ReplacementAddress::from_str((*one.tag)[1]);
  if (!address) return std::unexpected(invalid("a zap request has one event address"));
  return std::move(*address);
}

std::expected<std::optional<std::uint16_t>, error::DomainError> optional_kind(Tags tags) {
  const tags::Single one = tags::single(tags, "k");
  if (one.repeated) return std::unexpected(invalid("a zap target kind is an event kind"));
  // Unlike the readers above, a k tag without a value counts as absent and is not refused.
  if (one.tag == nullptr || one.tag->size() < 2) return std::nullopt;
  auto kind = rule::number((*one.tag)[1], rule::canonical_u16);
  if (!kind) return std::unexpected(invalid("a zap target kind is an event kind"));
  // The narrowing relies on canonical_u16 having kept the number within 16 bits.
  return static_cast<std::uint16_t>(*kind);
}

std::expected<std::vector<std::string>, error::DomainError> relays_of(Tags tags) {
  const tags::Single one = tags::single(tags, "relays");
  if (one.tag == nullptr || one.repeated) return std::unexpected(invalid("a zap request lists relays"));
  const event::Tag& tag = *one.tag;
  // All relays sit in one tag, after its name. At least one is needed, and a single bad entry
  // refuses the list.
  if (tag.size() < 2 || !std::all_of(tag.begin() + 1, tag.end(), [](const std::string& r) { return is_relay(r); })) {
    return std::unexpected(invalid("a zap request lists ws:// or wss:// relays"));
  }
  return std::vector<std::string>(tag.begin() + 1, tag.end());
}

// ---- zap requests ----

std::expected<ZapRequest, error::DomainError> open_zap_request(const event::Event& event) {
  if (event.kind != 9734) return std::unexpected(invalid("a zap request has kind 9734"));
  if (event.tags.empty()) return std::unexpected(invalid("a zap request has tags"));
  ZapRequest request;
  // The lnurl is decoded only to prove that it can be. The request keeps the original text, not
  // the URL.
  if (const tags::Single lnurl = tags::single(event.tags, "lnurl"); lnurl.tag != nullptr) {
    if (lnurl.repeated) return std::unexpected(invalid("a zap request has one lnurl"));
    if (lnurl.tag->size() < 2) return std::unexpected(invalid("an lnurl value uses the lnurl prefix"));
    if (auto url = decode_lnurl((*lnurl.tag)[1]); !url) return std::unexpected(std::move(url.error()));
    request.lnurl = (*lnurl.tag)[1];
  }
  // No signature is checked here; embedded_request does that before it calls this function.
  request.sender = event.pubkey;
  auto recipient = one_pubkey(event.tags, "a zap request has one recipient");
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  request.recipient = *recipient;
  request.content = event.content;
  // Without an amount tag the field stays empty, and open_zap_receipt then has no requested amount
  // to hold the invoice to.
  if (const tags::Single amount = tags::single(event.tags, "amount"); amount.tag != nullptr) {
    if (amount.repeated) return std::unexpected(invalid("a zap request has one amount"));
    if (amount.tag->size() < 2) return std::unexpected(invalid("a zap amount is millisatoshis"));
    auto msat = millisats((*amount.tag)[1]);
    if (!msat) return std::unexpected(std::move(msat.error()));
    request.amount_msat = *msat;
  }
  auto relays = relays_of(event.tags);
  if (!relays) return std::unexpected(std::move(relays.error()));
  request.relays = std::move(*relays);
  // Event id and address are independent: a request may name both, one or neither.
  auto event_id = optional_event_id(event.tags);
  if (!event_id) return std::unexpected(std::move(event_id.error()));
  if (*event_id) request.event_id = std::string(**event_id);
  auto address = optional_address(event.tags);
  if (!address) return std::unexpected(std::move(address.error()));
  request.address = std::move(*address);
  auto kind = optional_kind(event.tags);
  if (!kind) return std::unexpected(std::move(kind.error()));
  request.target_kind = *kind;
  auto receipt_key = optional_pubkey(event.tags, "a zap request has one receipt pubkey");
  if (!receipt_key) return std::unexpected(std::move(receipt_key.error()));
  // Copied into a string because the reader's view points into the event, which the request may
  // outlive.
  if (*receipt_key) request.receipt_pubkey = std::string(**receipt_key);
  return request;
}

// ---- BOLT-11 invoices ----

std::expected<std::array<std::uint8_t, 32>, error::DomainError> hash_words(std::span<const std::uint8_t> words) {
  auto bytes = from_words(words);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A 256-bit hash takes 52 words; data that converts to another number of bytes is refused.
  if (bytes->size() != 32) return std::unexpected(invalid("a bolt11 hash is 32 bytes"));
  std::array<std::uint8_t, 32> hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

// Walks the data words first for the two hashes, then takes the amount from the human-readable
// prefix. Both parts come out of one checksum-verified decode.
std::expected<Bolt11Invoice, error::DomainError> invoice(std::string_view text) {
  auto decoded = bech32_words(text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::vector<std::uint8_t>& words = decoded->words;
  // In words of five bits: a 35-bit timestamp at the front and a 520-bit signature with its
  // recovery byte at the back. Both are stepped over, and the tagged fields lie between them.
  constexpr std::size_t timestamp_words = 7, signature_words = 104;
  if (words.size() < timestamp_words + signature_words)
    return std::unexpected(invalid("a bolt11 invoice is too short"));
  Bolt11Invoice result;
  // Cannot wrap, as the length test above guarantees room for both fixed parts.
  const std::size_t end = words.size() - signature_words;
  for (std::size_t at = timestamp_words; at < end;) {
    // A field opens with three words: its type and a length of two base-32 digits.
    if (end - at < 3) return std::unexpected(invalid("a bolt11 tagged field is truncated"));
    const std::uint8_t type = words[at];
    // The high digit comes first: 1 and 20 give 1 * 32 + 20 = 52 words, the size of a hash field.
    const std::size_t length = std::size_t{words[at + 1]} * 32 + words[at + 2];
    at += 3;
    // Compared with the words that remain, so a field cannot reach into the signature.
    if (length > end - at) return std::unexpected(invalid("a bolt11 tagged field is truncated"));
    const auto data = std::span<const std::uint8_t>(words).subspan(at, length);
    at += length;
    // Type 1 ("p") is the payment hash and type 23 ("h") the description hash. Other fields are
    // skipped by their length. If a hash field is repeated, the last one stays.
    if (type != 1 && type != 23) continue;
    auto hash = hash_words(data);
    if (!hash) return std::unexpected(std::move(hash.error()));
    (type == 1 ? result.payment_hash : result.description_hash) = *hash;
  }
  const std::string_view prefix = decoded->prefix;
  if (!prefix.starts_with("ln")) return std::unexpected(invalid("a bolt11 invoice starts with ln"));
  const std::string_view rest = prefix.substr(2);
  // The network name is the run of letters after "ln", and the rest is the amount. "lnbc2500u" has
  // 2 letters, "bc", which leaves "2500u"; "lnbc" leaves an empty amount. The name is not compared
  // with known networks.
  const std::size_t letters = static_cast<std::size_t>(
      std::find_if(rest.begin(), rest.end(),
                   [](char c) { return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')); }) -
      rest.begin());
  if (letters < 2) return std::unexpected(invalid("a bolt11 invoice names its network"));
  auto amount = prefix_amount(rest.substr(letters));
  if (!amount) return std::unexpected(std::move(amount.error()));
  result.amount_msat = *amount;
  return result;
}

std::expected<std::optional<std::uint64_t>, error::DomainError> bolt11_amount_msat(std::string_view text) {
  // The whole invoice is read, so a malformed hash field refuses it even though only the amount is
  // wanted. Success with an empty optional means that no amount is stated.
  auto read = invoice(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return read->amount_msat;
}

// ---- zap receipts ----

std::expected<ZapReceipt, error::DomainError> open_zap_receipt(const event::Event& event) {
  if (event.kind != 9735) return std::unexpected(invalid("a zap receipt has kind 9735"));
  const event::Tag* bolt11 = one_valued(event.tags, "bolt11");
  if (bolt11 == nullptr) return std::unexpected(invalid("a zap receipt has one bolt11 invoice"));
  auto bill = invoice((*bolt11)[1]);
  if (!bill) return std::unexpected(std::move(bill.error()));
  const event::Tag* description = one_valued(event.tags, "description");
  if (description == nullptr) return std::unexpected(invalid("a zap receipt has one description"));
  // The hash is taken over the tag's text exactly as it stands; parsing the event and writing it
  // out again could change bytes. An invoice without a description hash skips this check.
  if (bill->description_hash && platform::sha256((*description)[1]) != *bill->description_hash) {
    return std::unexpected(invalid("a zap receipt description matches the bolt11 hash"));
  }
  auto request = embedded_request((*description)[1]);
  if (!request) return std::unexpected(std::move(request.error()));
  // When the request names a receipt key, the receipt has to come from that key.
  if (request->receipt_pubkey && *request->receipt_pubkey != event.pubkey) {
    return std::unexpected(invalid("a zap request P tag matches the receipt pubkey"));
  }
  // Binding only if the request states an amount. An invoice without one then differs as well, so
  // it is refused.
  if (request->amount_msat && bill->amount_msat != request->amount_msat) {
    return std::unexpected(invalid("a zap receipt amount matches the request"));
  }
  auto recipient = one_pubkey(event.tags, "a zap receipt names the recipient");
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  if (*recipient != request->recipient) return std::unexpected(invalid("a zap receipt names the request recipient"));
  auto event_id = optional_event_id(event.tags);
  if (!event_id) return std::unexpected(std::move(event_id.error()));
  // Compares the optionals themselves: both absent or both equal. A receipt can neither add an
  // event id nor leave out the one requested; the address below follows the same rule.
  if (*event_id != request->event_id) return std::unexpected(invalid("a zap receipt names the request event"));
  auto address = optional_address(event.tags);
  if (!address) return std::unexpected(std::move(address.error()));
  if (*address != request->address) return std::unexpected(invalid("a zap receipt names the request address"));
  auto sender = optional_pubkey(event.tags, "a zap receipt names the sender");
  if (!sender) return std::unexpected(std::move(sender.error()));
  // The receipt may omit its P tag, as the sender is known from the signed request; a tag that is
  // present must agree.
  if (*sender && **sender != request->sender) {
    return std::unexpected(invalid("a zap receipt P tag names the request sender"));
  }
  auto preimage = receipt_preimage(event.tags, bill->payment_hash);
  if (!preimage) return std::unexpected(std::move(preimage.error()));
  ZapReceipt receipt;
  // Stays empty when neither the invoice nor the request states an amount.
  receipt.amount_msat = bill->amount_msat ? bill->amount_msat : request->amount_msat;
  // Has to be copied before the request is moved into the receipt below. The recipient comes from
  // the event's own tag and does not depend on that order.
  receipt.sender = request->sender;
  receipt.recipient = std::string(*recipient);
  receipt.request = std::move(*request);
  receipt.bolt11 = (*bolt11)[1];
  receipt.preimage = std::move(*preimage);
  return receipt;
}

}  // namespace nostr::domain::zap
