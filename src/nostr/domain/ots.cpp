/*
 * Reduces a kind 1040 event to the Bitcoin block height its proof attests to. open_attestation
 * checks the tags, decodes the content and gives the bytes and the attested id to bitcoin_height,
 * which checks a fixed header and then starts the tree. There walk reads the branch markers, step
 * carries out one operation and calls walk again with the new message, and attest ends a branch.
 * One Cursor advances through the bytes for the whole tree, so each branch must be consumed
 * completely before the next begins. Any refusal stops the parse.
 */
#include "nostr/domain/ots.h"

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "platform/base64.h"
#include "platform/sha256.h"

namespace nostr::domain::ots {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Verdict = std::expected<void, error::DomainError>;

constexpr std::size_t max_proof = 65'536;
constexpr std::size_t max_message = 4'096;
constexpr std::size_t max_argument = 4'096;
constexpr std::size_t max_payload = 8'192;
// Each SHA-256, append or prepend hands walk a budget one smaller, and walk refuses 0. Starting at
// 256, the 255th operation leaves 1, which is still enough to read an attestation; the 256th
// leaves 0.
constexpr unsigned depth_budget = 256;

// The length of 31 fixes the offsets used in bitcoin_height: version at 31, hash operation at 32,
// digest from 33.
constexpr std::array<std::uint8_t, 31> magic = {0x00, 'O',  'p',  'e',  'n',  'T',  'i',  'm',  'e', 's', 't',
                                                'a',  'm',  'p',  's',  0x00, 0x00, 'P',  'r',  'o', 'o', 'f',
                                                0x00, 0xBF, 0x89, 0xE2, 0xE8, 0x84, 0xE8, 0x92, 0x94};
constexpr std::array<std::uint8_t, 8> bitcoin_tag = {0x05, 0x88, 0x96, 0x0D, 0x73, 0xD7, 0x19, 0x01};
constexpr std::array<std::uint8_t, 8> pending_tag = {0x83, 0xDF, 0xE3, 0x0D, 0x2E, 0xF9, 0x0C, 0x8E};

// op_fork is a marker that walk handles. If it reaches step, as when two markers stand side by
// side, the default case refuses it.
constexpr std::uint8_t op_attestation = 0x00, op_sha256 = 0x08, op_append = 0xF0, op_prepend = 0xF1, op_fork = 0xFF;

error::DomainError truncated() { return invalid("NIP-03 proof is truncated"); }

// A reading position in proof bytes; no read goes past the end.
struct Cursor {
  // A view only: the proof bytes must outlive the cursor and every span it returns.
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;

  // The position never passes the end, which keeps this subtraction from wrapping. Code that
  // builds a Cursor must start it within the bytes, as bitcoin_height does by checking the size
  // before it starts at 33.
  std::size_t remaining() const { return bytes.size() - position; }

  std::expected<std::span<const std::uint8_t>, error::DomainError> exact(std::size_t n) {
    // Comparing n with what is left, instead of adding it to the position, cannot overflow.
    if (n > remaining()) return std::unexpected(truncated());
    const auto out = bytes.subspan(position, n);
    position += n;
    return out;
  }

  std::expected<std::uint8_t, error::DomainError> byte() {
    if (remaining() == 0) return std::unexpected(truncated());
    return bytes[position++];
  }

  // Unsigned LEB128 of at most ten bytes, the tenth 00 or 01.
  std::expected<std::uint64_t, error::DomainError> varuint() {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
      auto b = byte();
      if (!b) return std::unexpected(std::move(b.error()));
      // Nine bytes supply 63 bits, so the tenth can add only the top one. The test also refuses a
      // continuation bit in the tenth byte, so the loop cannot end with more bytes announced.
      if (i == 9 && *b > 1) return std::unexpected(invalid("NIP-03 integer is out of range"));
      // Low groups come first: E5 8E 26 gives 101 + (14 << 7) + (38 << 14) = 624485.
      value |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
      if ((*b & 0x80) == 0) break;
    }
    return value;
  }

  std::expected<std::span<const std::uint8_t>, error::DomainError> varbytes(std::size_t bound) {
    auto n = varuint();
    if (!n) return std::unexpected(std::move(n.error()));
    // The bound is tested before the cast and the read. A length within the bound but beyond the
    // remaining bytes is reported by exact as a truncated proof.
    if (*n > bound) return std::unexpected(invalid("NIP-03 length is out of bounds"));
    return exact(static_cast<std::size_t>(*n));
  }
};

// The Bitcoin attestation found so far; all branches of the tree share it.
struct Found {
  std::optional<std::uint64_t> height;
};

// Declared ahead because step and walk call each other.
Verdict walk(Cursor& cursor, std::span<const std::uint8_t> message, unsigned budget, Found& found);

Verdict attest(Cursor& cursor, Found& found) {
  auto tag = cursor.exact(8);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The payload is read before the tag is judged, so a cut or oversized payload is reported as
  // such whatever kind of attestation it belongs to.
  auto payload = cursor.varbytes(max_payload);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (std::equal(tag->begin(), tag->end(), bitcoin_tag.begin())) {
    if (found.height) return std::unexpected(invalid("NIP-03 proof must contain a single Bitcoin attestation"));
    // A cursor of its own keeps the integer inside the payload and lets leftover payload bytes
    // show up as remaining.
    Cursor inner{*payload, 0};
    auto height = inner.varuint();
    if (!height) return std::unexpected(std::move(height.error()));
    if (*height == 0 || inner.remaining() != 0)
      return std::unexpected(invalid("NIP-03 Bitcoin attestation height is invalid"));
    found.height = *height;
    return {};
  }
  if (std::equal(tag->begin(), tag->end(), pending_tag.begin())) {
    return std::unexpected(invalid("NIP-03 proof must not carry a pending attestation"));
  }
  return std::unexpected(invalid("NIP-03 proof must attest with Bitcoin, not another chain"));
}

// One branch with tag `op` on `message`.
Verdict step(Cursor& cursor, std::span<const std::uint8_t> message, std::uint8_t op, unsigned budget, Found& found) {
  switch (op) {
    case op_attestation: return attest(cursor, found);
    case op_sha256: {
      // The digest lives in this stack frame, and walk only views it. That holds because the
      // nested call finishes before this frame ends.
      const platform::Digest32 digest = platform::sha256(message);
      return walk(cursor, digest, budget - 1, found);
    }
    case op_append:
    case op_prepend: {
      auto argument = cursor.varbytes(max_argument);
      if (!argument) return std::unexpected(std::move(argument.error()));
      if (argument->empty()) {
        return std::unexpected(
            invalid(op == op_append ? "NIP-03 append argument is empty" : "NIP-03 prepend argument is empty"));
      }
      // Up to 4,096 + 4,096 bytes can be joined here; walk then refuses a result above 4,096, so
      // no buffer grows past 8,192.
      Bytes next;
      next.reserve(message.size() + argument->size());
      // With message AA and argument BB, append yields AA BB and prepend yields BB AA.
      const auto first = op == op_append ? message : *argument;
      const auto second = op == op_append ? *argument : message;
      next.insert(next.end(), first.begin(), first.end());
      next.insert(next.end(), second.begin(), second.end());
      return walk(cursor, next, budget - 1, found);
    }
    default: return std::unexpected(invalid("NIP-03 proof uses an operation this host does not accept"));
  }
}

// One timestamp on `message`: a branch, or a fork of branches on the same message.
Verdict walk(Cursor& cursor, std::span<const std::uint8_t> message, unsigned budget, Found& found) {
  if (budget == 0) return std::unexpected(invalid("NIP-03 proof is too deep"));
  if (message.empty() || message.size() > max_message) {
    return std::unexpected(invalid("NIP-03 proof message length is out of bounds"));
  }
  auto first = cursor.byte();
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first != op_fork) return step(cursor, message, *first, budget, found);
  // The marker stands before every branch except the last. For FF A FF B, the first FF enters the
  // loop, A is consumed, the second FF repeats the loop, B is consumed, and the next byte, if it
  // is not FF, opens the final branch. All branches get the same message and budget.
  for (;;) {
    auto op = cursor.byte();
    if (!op) return std::unexpected(std::move(op.error()));
    if (auto ok = step(cursor, message, *op, budget, found); !ok) return ok;
    auto next = cursor.byte();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != op_fork) return step(cursor, message, *next, budget, found);
  }
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::optional<std::vector<std::uint8_t>> decode_content(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    std::uint8_t d[4];
    for (std::size_t i = 0; i < 4; ++i) d[i] = platform::base64::digit(static_cast<unsigned char>(text[at + i]));
    constexpr std::uint8_t pad = 64;
    // Values 0 to 63 are digits, 64 stands for padding and anything higher is refused. Padding is
    // not allowed in the first two places, since one digit cannot fill a byte.
    if (d[0] >= pad || d[1] >= pad || d[2] > pad || d[3] > pad) return std::nullopt;
    if (d[2] == pad && d[3] != pad) return std::nullopt;
    // "TWFu" has digits 19, 22, 5, 46 and gives 77, 97, 110, which is "Man".
    out.push_back(static_cast<std::uint8_t>((d[0] << 2) | (d[1] >> 4)));
    if (d[2] == pad) continue;
    out.push_back(static_cast<std::uint8_t>(((d[1] & 0x0F) << 4) | (d[2] >> 2)));
    if (d[3] == pad) continue;
    out.push_back(static_cast<std::uint8_t>(((d[2] & 0x03) << 6) | d[3]));
  }
  return out;
}

std::expected<std::uint64_t, error::DomainError> bitcoin_height(std::span<const std::uint8_t> proof,
                                                                const std::array<std::uint8_t, 32>& digest) {
  // The comparison with the magic reads 31 bytes, so the length has to be settled first. The size
  // tests below guard bytes 31 and 32 in the same way.
  if (proof.size() <= 30) return std::unexpected(truncated());
  if (!std::equal(magic.begin(), magic.end(), proof.begin())) {
    return std::unexpected(invalid("NIP-03 proof magic is not an OpenTimestamps file"));
  }
  if (proof.size() == 31) return std::unexpected(truncated());
  if (proof[31] != 0x01) return std::unexpected(invalid("NIP-03 proof major version must be 1"));
  if (proof.size() == 32) return std::unexpected(truncated());
  if (proof[32] != op_sha256) return std::unexpected(invalid("NIP-03 proof must hash the event id with SHA-256"));
  Cursor cursor{proof, 33};
  auto file_digest = cursor.exact(32);
  if (!file_digest) return std::unexpected(std::move(file_digest.error()));
  // This ties the proof to the event: the tree starts from this digest, so everything after it is
  // computed from the attested id.
  if (!std::equal(digest.begin(), digest.end(), file_digest->begin())) {
    return std::unexpected(invalid("NIP-03 proof digest is not the referenced event id"));
  }
  Found found;
  if (auto ok = walk(cursor, *file_digest, depth_budget, found); !ok) return std::unexpected(std::move(ok.error()));
  if (cursor.remaining() != 0) return std::unexpected(invalid("NIP-03 proof has trailing bytes"));
  if (!found.height) return std::unexpected(invalid("NIP-03 proof has no Bitcoin attestation"));
  return *found.height;
}

std::expected<Attestation, error::DomainError> open_attestation(const event::Event& event) {
  if (event.kind != 1040) return std::unexpected(invalid("NIP-03 attestation must have kind 1040"));
  const tags::Single e = tags::single(event.tags, "e");
  if (e.tag == nullptr || e.repeated) return std::unexpected(invalid("NIP-03 attestation requires exactly one e tag"));
  if (e.tag->size() > 3 || !tags::has_value(*e.tag)) {
    return std::unexpected(invalid("NIP-03 e tag must name an event id and an optional relay"));
  }
  // An empty third element gets no exemption here, unlike in the e tag of a nutzap.
  if (e.tag->size() == 3 && !rule::matches((*e.tag)[2], rule::relay_with_host)) {
    return std::unexpected(invalid("NIP-03 relay hint must be a ws:// or wss:// URL"));
  }
  const tags::Single k = tags::single(event.tags, "k");
  if (k.tag == nullptr || k.repeated) return std::unexpected(invalid("NIP-03 attestation requires exactly one k tag"));
  if (k.tag->size() != 2) return std::unexpected(invalid("NIP-03 k tag must name one target kind"));
  const auto kind = rule::number((*k.tag)[1], rule::lenient_u16);
  if (!kind) return std::unexpected(invalid("NIP-03 k tag must be a kind number"));
  const auto proof = decode_content(event.content);
  if (!proof) return std::unexpected(invalid("NIP-03 content must be base64"));
  // The limit counts decoded bytes, not base64 characters.
  if (proof->size() > max_proof) return std::unexpected(invalid("NIP-03 proof is larger than 65536 bytes"));
  std::array<std::uint8_t, 32> digest{};
  // Checked after the content, so undecodable base64 is reported ahead of a malformed id. The hex
  // reader's own error is replaced by a fixed sentence.
  if (auto id = hex::decode_lower_hex<32>((*e.tag)[1], "attested event id")) {
    digest = *id;
  } else {
    return std::unexpected(invalid("NIP-03 e tag must be a 32-byte hex event id"));
  }
  auto height = bitcoin_height(*proof, digest);
  if (!height) return std::unexpected(std::move(height.error()));
  return Attestation{(*e.tag)[1], static_cast<std::uint16_t>(*kind), *height};
}

}  // namespace nostr::domain::ots
