/*
 * Turns kind 9321 and kind 10019 events into checked values. Each event reader walks the tags once
 * and hands every non-empty tag to a per-tag function, which validates it and writes into a pass
 * object that also remembers what has been seen. Rules about the event as a whole, such as a
 * missing mint or an empty proof list, run after the loop. A proof tag is parsed as one JSON text
 * by proof_json, and the secret string inside it as a second JSON text by lock_key. The first
 * refusal ends the read and the partial result is dropped.
 */
#include "nostr/domain/nutzap.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "nostr/domain/hex.h"
#include "nostr/domain/live.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "platform/json_reader.h"

namespace nostr::domain::nutzap {
namespace {

using Json = nlohmann::ordered_json;
using Verdict = std::expected<void, error::DomainError>;

// A string member of `object` that is lower-case hex of `bytes` bytes.
bool hex_member(const Json& object, const char* key, std::size_t bytes) {
  // The type test has to come before get_ref, which throws when the stored value is not a string.
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && hex::is_lower_hex(it->get_ref<const std::string&>(), bytes);
}

// 1 to 128 characters, each 0-9 or a-f (any length, odd ones included).
bool dleq_value(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// proof_json refuses an object with any member not named here, so a new proof field must be added
// to this list before it can be accepted.
bool is_known_proof_member(const std::string& key) {
  return key == "amount" || key == "id" || key == "secret" || key == "C" || key == "dleq";
}

// What one pass over a nutzap's tags has read so far.
struct NutzapPass {
  // Filled tag by tag and moved out by open_nutzap only after the closing checks have passed.
  Nutzap nutzap;
  // Ids of the proofs accepted so far. Two proofs with the same id are refused even when their
  // amounts or secrets differ.
  std::unordered_set<std::string> proof_ids;
  // Besides catching repeats, seen_u and seen_p prove after the loop that the required tags were
  // there, and seen_unit decides whether the default unit applies.
  bool seen_e = false, seen_k = false, seen_p = false, seen_u = false, seen_unit = false;
};

// Reads tag[0] at once, so the tag must not be empty; open_nutzap skips empty ones. In each branch
// the arity test comes before tag[1] is touched.
Verdict nutzap_tag(const event::Tag& tag, NutzapPass& pass) {
  const std::string_view name = tag[0];
  const std::size_t arity = tag.size();
  if (name == "e") {
    // The arity counts the tag name, so 2 (id) and 3 (id and relay) pass.
    if (pass.seen_e || arity == 1 || arity >= 4) return std::unexpected(invalid("a nutzap names one event"));
    pass.seen_e = true;
    // An empty third element counts as no relay. The relay is checked but not kept in the result.
    if (arity == 3 && !tag[2].empty() && !relay_url(tag[2])) {
      return std::unexpected(invalid("a nutzap event relay is ws:// or wss://"));
    }
    auto id = hex32(tag[1]);
    if (!id) return std::unexpected(std::move(id.error()));
    pass.nutzap.event_id = tag[1];
  } else if (name == "k") {
    if (pass.seen_k || arity != 2) return std::unexpected(invalid("a nutzapped kind is a number"));
    pass.seen_k = true;
    auto kind = rule::number(tag[1], rule::canonical_u16);
    if (!kind) return std::unexpected(invalid("a nutzapped kind is a number"));
    pass.nutzap.nutzapped_kind = static_cast<std::uint16_t>(*kind);
  } else if (name == "p") {
    if (pass.seen_p || arity != 2 || !hex::is_lower_hex(tag[1], 32)) {
      return std::unexpected(invalid("a nutzap names one recipient"));
    }
    pass.seen_p = true;
    pass.nutzap.recipient = tag[1];
  } else if (name == "u") {
    if (pass.seen_u || arity != 2 || !live::http_url(tag[1]))
      return std::unexpected(invalid("a nutzap names one mint"));
    pass.seen_u = true;
    pass.nutzap.mint = tag[1];
  } else if (name == "unit") {
    if (pass.seen_unit || arity != 2) return std::unexpected(invalid("a nutzap has one unit"));
    pass.seen_unit = true;
    auto unit = unit_name(tag[1]);
    if (!unit) return std::unexpected(std::move(unit.error()));
    pass.nutzap.unit = tag[1];
  } else if (name == "proof") {
    if (arity != 2) return std::unexpected(invalid("a nutzap proof is JSON"));
    auto proof = proof_json(tag[1]);
    if (!proof) return std::unexpected(std::move(proof.error()));
    // The set takes its copy of the id here, before the next line moves the proof away, so these
    // two lines cannot be swapped.
    if (!pass.proof_ids.insert(proof->id).second) return std::unexpected(invalid("a nutzap proof is listed once"));
    pass.nutzap.proofs.push_back(std::move(*proof));
  }
  // Tags with other names also end here, so they are ignored rather than refused.
  return {};
}

// What one pass over a nutzap information event's tags has read so far.
struct InfoPass {
  NutzapInfo info;
  bool seen_key = false;
  // Relays and mints are tracked apart, each across the whole event; units get their own set for
  // each mint.
  tags::Seen relays, mints;
};

// Needs the event as well as the tag because the receiving key is compared with the event's
// pubkey.
Verdict info_tag(const event::Tag& tag, const event::Event& event, InfoPass& pass) {
  const std::string_view name = tag[0];
  const std::size_t arity = tag.size();
  if (name == "pubkey") {
    if (pass.seen_key || arity != 2) return std::unexpected(invalid("a nutzap policy has one receiving key"));
    pass.seen_key = true;
    constexpr std::string_view bad_key =
        "a nutzap receiving key is 32 bytes, or 33 bytes starting with 02, and it is not the nostr key";
    const std::string_view value = tag[1];
    std::string_view key;
    // Cutting "02" leaves 64 characters, so "02" followed by X and X alone yield the same
    // receiving key. A 66-character key starting with "03" fits neither branch and is refused.
    if (value.size() == 66 && value.starts_with("02") && hex::is_lower_hex(value, 33)) {
      key = value.substr(2);
    } else if (hex::is_lower_hex(value, 32)) {
      key = value;
    } else {
      return std::unexpected(invalid(bad_key));
    }
    // Compared after the prefix is cut, so the nostr key is also recognised when it is written in
    // its 66-character form.
    if (event.pubkey.size() == 64 && event.pubkey == key) return std::unexpected(invalid(bad_key));
    pass.info.receiving_key = std::string(key);
  } else if (name == "relay") {
    if (arity != 2 || !relay_url(tag[1])) return std::unexpected(invalid("a nutzap relay is ws:// or wss://"));
    if (!pass.relays.fresh(tag[1])) return std::unexpected(invalid("a nutzap relay is listed once"));
    pass.info.relays.push_back(tag[1]);
  } else if (name == "mint") {
    // Only a bare name is too short. There is no upper limit, because every element after the URL
    // is a unit.
    if (arity == 1 || !live::http_url(tag[1]))
      return std::unexpected(invalid("a nutzap mint is an http:// or https:// URL"));
    if (!pass.mints.fresh(tag[1])) return std::unexpected(invalid("a nutzap mint is listed once"));
    NutzapMint mint{tag[1], {}};
    // A new set for each mint: two mints may both list "sat", but one mint may not list it twice.
    tags::Seen units;
    // Units start at index 2. {"mint", url, "sat", "usd"} has arity 4 and gives two units;
    // {"mint", url} skips the loop and leaves the list empty.
    for (std::size_t i = 2; i < arity; ++i) {
      auto unit = unit_name(tag[i]);
      if (!unit) return std::unexpected(std::move(unit.error()));
      if (!units.fresh(tag[i])) return std::unexpected(invalid("a nutzap unit is listed once"));
      mint.units.push_back(tag[i]);
    }
    pass.info.mints.push_back(std::move(mint));
  }
  return {};
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool relay_url(std::string_view text) { return rule::matches(text, rule::relay_with_host); }

// The result is a view of the caller's text, so it must not outlive that text.
std::expected<std::string_view, error::DomainError> hex32(std::string_view text) {
  if (!hex::is_lower_hex(text, 32)) return std::unexpected(invalid("a nutzap event id is 32 lowercase hex bytes"));
  return text;
}

std::expected<std::string_view, error::DomainError> unit_name(std::string_view text) {
  const bool ok = !text.empty() && text.size() <= 8 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!ok) return std::unexpected(invalid("a nutzap unit is a short lowercase name"));
  return text;
}

// Faults in the shape of the secret share one message; only a well-formed key with the wrong
// prefix gets its own.
std::expected<std::string, error::DomainError> lock_key(std::string_view secret) {
  const auto locked = [] { return std::unexpected(invalid("a nutzap proof is P2PK-locked")); };
  auto value = platform::json::read_text(secret, platform::json::general_options());
  if (!value || !value->is_array() || value->size() != 2) return locked();
  const Json& kind = (*value)[0];
  const Json& body = (*value)[1];
  // The size of 2, together with the two member checks that follow, means the body holds nonce and
  // data and nothing else. A secret with a further member is refused.
  if (!kind.is_string() || kind.get_ref<const std::string&>() != "P2PK" || !body.is_object() || body.size() != 2) {
    return locked();
  }
  if (!hex_member(body, "nonce", 32) || !hex_member(body, "data", 33)) return locked();
  // On a const JSON object, operator[] requires the key to exist; hex_member has just shown that
  // it does.
  const auto& data = body["data"].get_ref<const std::string&>();
  if (!data.starts_with("02")) return std::unexpected(invalid("a nutzap lock key starts with 02"));
  // Copies the key, since the parsed JSON it refers to is destroyed on return.
  return data;
}

// Checks run in a fixed order (member names, id, amount, secret type, commitment, DLEQ, lock key),
// so a proof with several faults reports the earliest of these.
std::expected<NutzapProof, error::DomainError> proof_json(std::string_view text) {
  auto value = platform::json::read_text(text, platform::json::general_options());
  if (!value || !value->is_object()) return std::unexpected(invalid("a nutzap proof is JSON"));
  const Json& proof = *value;
  for (const auto& member : proof.items()) {
    if (!is_known_proof_member(member.key())) {
      return std::unexpected(invalid("a nutzap proof has an amount, an id, a secret, and a commitment"));
    }
  }
  const auto id = proof.find("id");
  if (id == proof.end() || !id->is_string() ||
      !rule::fits(id->get_ref<const std::string&>(),
                  rule::TextRule{.min_bytes = 1, .max_bytes = 128, .white_space = false})) {
    return std::unexpected(invalid("a nutzap proof has an id"));
  }
  const auto amount = proof.find("amount");
  // Negative and floating-point numbers are not unsigned values to the JSON library, so -5 and 2.0
  // fail here. Zero is unsigned and needs its own test.
  if (amount == proof.end() || !amount->is_number_unsigned() || amount->get<std::uint64_t>() == 0) {
    return std::unexpected(invalid("a nutzap proof amount is a positive integer"));
  }
  const auto secret = proof.find("secret");
  if (secret == proof.end() || !secret->is_string()) return std::unexpected(invalid("a nutzap proof is P2PK-locked"));
  if (!hex_member(proof, "C", 33))
    return std::unexpected(invalid("a nutzap proof commitment is 33 lowercase hex bytes"));
  // The field is optional, but once present it must be an object with all three values, so a null
  // is refused. Further members inside it are tolerated, and nothing from it is kept.
  if (const auto dleq = proof.find("dleq"); dleq != proof.end()) {
    if (!dleq->is_object() || !dleq_value(*dleq, "e") || !dleq_value(*dleq, "s") || !dleq_value(*dleq, "r")) {
      return std::unexpected(invalid("a nutzap DLEQ field names e, s, and r"));
    }
  }
  auto key = lock_key(secret->get_ref<const std::string&>());
  if (!key) return std::unexpected(std::move(key.error()));
  return NutzapProof{id->get<std::string>(), amount->get<std::uint64_t>(), proof["C"].get<std::string>(),
                     std::move(*key)};
}

std::expected<Nutzap, error::DomainError> open_nutzap(const event::Event& event) {
  if (event.kind != 9321) return std::unexpected(invalid("a nutzap has kind 9321"));
  if (!rule::fits(event.content, rule::TextRule{.max_bytes = 2048, .controls = false})) {
    return std::unexpected(invalid("a nutzap comment is plain text"));
  }
  NutzapPass pass;
  for (const event::Tag& tag : event.tags) {
    if (tag.empty()) continue;
    if (auto ok = nutzap_tag(tag, pass); !ok) return std::unexpected(std::move(ok.error()));
  }
  // If several parts are missing, the order of these three tests decides the message: proofs, then
  // mint, then recipient.
  if (pass.nutzap.proofs.empty()) return std::unexpected(invalid("a nutzap lists one proof"));
  if (!pass.seen_u) return std::unexpected(invalid("a nutzap names one mint"));
  if (!pass.seen_p) return std::unexpected(invalid("a nutzap names one recipient"));
  if (!pass.seen_unit) pass.nutzap.unit = "sat";
  pass.nutzap.sender = event.pubkey;
  pass.nutzap.comment = event.content;
  // A member of a local object is not moved implicitly on return, so without std::move the proofs
  // and strings would be copied.
  return std::move(pass.nutzap);
}

std::expected<NutzapInfo, error::DomainError> open_nutzap_info(const event::Event& event) {
  if (event.kind != 10019) return std::unexpected(invalid("a nutzap policy has kind 10019"));
  InfoPass pass;
  for (const event::Tag& tag : event.tags) {
    if (tag.empty()) continue;
    if (auto ok = info_tag(tag, event, pass); !ok) return std::unexpected(std::move(ok.error()));
  }
  // The closing checks report a missing relay first, then a missing mint, then a missing key.
  if (pass.info.relays.empty()) return std::unexpected(invalid("a nutzap policy lists a relay"));
  if (pass.info.mints.empty()) return std::unexpected(invalid("a nutzap policy lists a mint"));
  if (!pass.seen_key) return std::unexpected(invalid("a nutzap policy has one receiving key"));
  pass.info.pubkey = event.pubkey;
  return std::move(pass.info);
}

}  // namespace nostr::domain::nutzap
