// Fuzz target for the readers of outside input: the first byte picks the reader,
// the rest is its input. Every reader must return a value or an error for any
// bytes, never crash, hang or use memory beyond a small multiple of the input.
//
//   build-fuzz/fuzz/fuzz_records -max_total_time=300 fuzz/corpus-records
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"
#include "nostr/nip04.h"
#include "nostr/nip17.h"
#include "nostr/nip19.h"
#include "nostr/nip44.h"
#include "nostr/nip44/primitives.h"
#include "platform/json_text.h"

namespace {

using fuzz::trap;

// The strict reader agrees with the JSON grammar, its values survive the compact
// writer unchanged, and their canonical form is a fixed point. (A float of 2^53 or
// more with no fraction is canonically written as integer text, which the strict
// reader refuses as outside the safe range: that is the only refusal allowed.)
void strict_json(std::string_view bytes) {
  namespace cj = nostr::contracts::json;
  auto value = cj::parse_strict(bytes);
  if (!value) return;
  trap(nlohmann::ordered_json::accept(bytes));
  auto again = cj::parse_strict(platform::json::compact(*value));
  trap(again.has_value() && *again == *value);
  auto canonical = cj::jcs(*value);
  trap(canonical.has_value());
  auto reread = cj::parse_strict(*canonical);
  if (!reread) {
    trap(reread.error().message == "integer outside the safe range");
    return;
  }
  auto canonical2 = cj::jcs(*reread);
  trap(canonical2.has_value() && *canonical2 == *canonical);
}

// An event text: reading, every check, and the compact form read back unchanged.
void nostr_event(std::string_view bytes) {
  using nostr::domain::event::Event;
  (void)nostr::domain::replacement::ReplacementAddress::from_str(bytes);
  auto event = Event::from_text(bytes);
  if (!event) return;
  (void)event->validate_nip01_structure();
  (void)event->validate_id();
  (void)event->validate_crypto();
  (void)event->expiration();
  (void)event->is_protected();
  (void)event->distinct_parameter();
  (void)nostr::domain::replacement::ReplacementAddress::from_event(*event);
  (void)nostr::nip04::direct_message(*event);
  (void)nostr::nip17::validate_gift_wrap(*event);
  (void)nostr::nip17::validate_inbox(*event);
  auto again = Event::from_text(event->to_compact());
  trap(again.has_value() && *again == *event);
  auto pretty = Event::from_text(event->to_pretty());
  trap(pretty.has_value() && *pretty == *event);
}

// Bech32 texts: whatever decodes as bech32 encodes back to its lower-case form.
void nip19_text(std::string_view bytes) {
  namespace nip19 = nostr::nip19;
  (void)nip19::decode_npub(bytes);
  (void)nip19::decode_nsec(bytes);
  (void)nip19::check_spark_payout(bytes);
  (void)nip19::decode_variant(bytes, nip19::length_limit, nip19::bech32m_constant);
  auto decoded = nip19::decode_variant(bytes, nip19::length_limit, nip19::bech32_constant);
  if (!decoded) return;
  auto encoded = nip19::encode_within(decoded->prefix, decoded->data, nip19::length_limit);
  trap(encoded.has_value());
  std::string lower(bytes);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  trap(*encoded == lower);
}

// NIP-44 payloads under one fixed key: a payload that decrypts is canonical, so
// encrypting its plaintext again with its own nonce gives the same text.
void nip44_payload(std::string_view bytes) {
  namespace nip44 = nostr::nip44;
  static const nip44::Key32 key = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  (void)nostr::nip04::split_content(bytes);
  const bool shaped = nip44::payload_shape(bytes).has_value();
  auto plaintext = nip44::decrypt(bytes, key);
  if (!plaintext) return;
  trap(shaped);
  auto decoded = nip44::primitives::base64_decode(bytes);
  trap(decoded.has_value() && decoded->size() >= 33);
  nip44::Key32 nonce;
  std::copy(decoded->begin() + 1, decoded->begin() + 33, nonce.begin());
  auto again = nip44::encrypt(*plaintext, key, nonce);
  trap(again.has_value() && *again == bytes);
}

using fuzz::Target;

constexpr Target targets[] = {
    strict_json,
    nostr_event,
    nip19_text,
    nip44_payload,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
