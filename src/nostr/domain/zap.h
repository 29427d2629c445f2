#pragma once
// NIP-57 zaps: zap requests (kind 9734) with their LNURL, zap receipts (kind 9735)
// bound to their BOLT-11 invoice and embedded request, the bech32 reading both
// rest on, the tag value tests of zap tags, and the zap split, which divides an
// amount among the receivers that an event's zap tags name, by weight. Any event
// may carry zap tags; the kind dispatcher checks them on every event.
//
// Numbers are read exactly: an invoice amount is a number of up to 128 bits times
// its unit, refused (never wrapped) past 2^64 - 1 millisatoshis.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; the hex, address,
// event and signature checks' own errors never surface. Records copy what they
// keep. Pure functions; any thread may call them.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"

namespace nostr::domain::zap {

// One zap tag: ["zap", receiver, relay, weight?].
struct ZapShare {
  std::string receiver;  // 64 lower-case hex characters, as written
  std::string relay;     // as written
  // The tag's weight; 0 for a tag without one while another tag has one; 1 for
  // every share when no tag has a weight.
  std::uint64_t weight = 0;
  // This receiver's part of the amount given to `zap_split`, in millisatoshis.
  std::uint64_t amount_msat = 0;

  bool operator==(const ZapShare&) const = default;
};

// The zap shares of `event` in tag order, with `amount_msat` divided by weight:
// floor(amount × weight / sum) each, computed exactly, and the remainder to the
// first share whose weight is not 0, so the parts add up to the amount. A sum of
// 0 leaves every part at 0. No zap tags: an empty list.
std::expected<std::vector<ZapShare>, error::DomainError> zap_split(const event::Event& event,
                                                                   std::uint64_t amount_msat);

// ---- zap requests (kind 9734) ----
struct ZapRequest {
  std::string sender;                                      // the event's pubkey
  std::string recipient;                                   // the one p tag
  std::optional<std::uint64_t> amount_msat;                // the amount tag
  std::optional<std::string> lnurl;                        // the lnurl tag as written (not decoded)
  std::vector<std::string> relays;                         // the one relays tag; never empty
  std::string content;                                     // the zap comment
  std::optional<std::string> event_id;                     // the e tag
  std::optional<replacement::ReplacementAddress> address;  // the a tag
  std::optional<std::uint16_t> target_kind;                // the k tag
  std::optional<std::string> receipt_pubkey;               // the P tag: who must sign the receipt

  bool operator==(const ZapRequest&) const = default;
};

std::expected<ZapRequest, error::DomainError> open_zap_request(const event::Event& event);

// A bech32 text: the prefix (lowered) and the data words (0 to 31), checksum
// removed. Any length; bech32 checksum (constant 1) only; all lower or all upper
// case.
struct Bech32Words {
  std::string prefix;
  std::vector<std::uint8_t> words;
  bool operator==(const Bech32Words&) const = default;
};
std::expected<Bech32Words, error::DomainError> bech32_words(std::string_view text);
// The BIP-173 expansion of a prefix: high three bits of each byte, 0, low five bits.
std::vector<std::uint8_t> expand_prefix(std::string_view prefix);
// 5-bit words regrouped into bytes without padding (5n/8 bytes, rounded down);
// fewer than 5 leftover bits, all zero.
std::expected<std::vector<std::uint8_t>, error::DomainError> from_words(std::span<const std::uint8_t> words);
// The http(s) URL that an LNURL (prefix "lnurl") encodes.
std::expected<std::string, error::DomainError> decode_lnurl(std::string_view text);

// The tag readers that requests and receipts share. Views borrow from `tags`.
// Exactly one p tag with a value of 64 lower-case hex; else InvalidEvent(`message`).
std::expected<std::string_view, error::DomainError> one_pubkey(std::span<const event::Tag> tags,
                                                               std::string_view message);
// At most one P tag, with such a value; else InvalidEvent(`message`).
std::expected<std::optional<std::string_view>, error::DomainError> optional_pubkey(std::span<const event::Tag> tags,
                                                                                   std::string_view message);
// At most one e tag: an event id and an optional ws(s) relay hint.
std::expected<std::optional<std::string_view>, error::DomainError> optional_event_id(std::span<const event::Tag> tags);
// At most one a tag holding a replacement address (its relay hint unread).
std::expected<std::optional<replacement::ReplacementAddress>, error::DomainError> optional_address(
    std::span<const event::Tag> tags);
// At most one k tag; one holding only its name counts as none.
std::expected<std::optional<std::uint16_t>, error::DomainError> optional_kind(std::span<const event::Tag> tags);
// The items of the one relays tag, each a ws(s) relay; duplicates stay.
std::expected<std::vector<std::string>, error::DomainError> relays_of(std::span<const event::Tag> tags);

// ---- zap receipts (kind 9735) and BOLT-11 invoices ----
struct Bolt11Invoice {
  std::optional<std::uint64_t> amount_msat;                      // none when the prefix states no amount
  std::optional<std::array<std::uint8_t, 32>> description_hash;  // field h (23)
  std::optional<std::array<std::uint8_t, 32>> payment_hash;      // field p (1)

  bool operator==(const Bolt11Invoice&) const = default;
};

// The amount and hashes of a BOLT-11 invoice. Neither its timestamp, signature,
// expiry nor network is checked, and nothing depends on the clock.
std::expected<Bolt11Invoice, error::DomainError> invoice(std::string_view text);
// `invoice(text)->amount_msat`; the invoice's refusal passes through.
std::expected<std::optional<std::uint64_t>, error::DomainError> bolt11_amount_msat(std::string_view text);
// The 32 bytes of a hash field's words; else "a bolt11 hash is 32 bytes".
std::expected<std::array<std::uint8_t, 32>, error::DomainError> hash_words(std::span<const std::uint8_t> words);

struct ZapReceipt {
  // The invoice's amount when it states one, else the request's; none when neither does.
  std::optional<std::uint64_t> amount_msat;
  ZapRequest request;                   // the embedded request as its reader gave it
  std::string sender;                   // the request's pubkey
  std::string recipient;                // the receipt's p tag (= the request's recipient)
  std::string bolt11;                   // as written
  std::optional<std::string> preimage;  // as written

  bool operator==(const ZapReceipt&) const = default;
};

// Reads and verifies (id and signature) the zap request in the description tag,
// binds it to the invoice's description hash and the preimage to its payment hash,
// and checks that the receipt's tags agree with the request.
std::expected<ZapReceipt, error::DomainError> open_zap_receipt(const event::Event& event);

// ---- the tag value tests ----
// `text` when it is 64 lower-case hex characters, else InvalidEvent(`message`).
std::expected<std::string_view, error::DomainError> pubkey(std::string_view text, std::string_view message);
// 1 to 20 ASCII digits, no leading zero but "0", within 64 bits; else "a zap
// amount is millisatoshis".
std::expected<std::uint64_t, error::DomainError> millisats(std::string_view text);
// "ws://" or "wss://", at most 2,048 bytes, no white space ("ws://" alone passes).
bool is_relay(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::zap
