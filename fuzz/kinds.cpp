// Fuzz target for the standard kind readers and the kind dispatcher: the first
// byte picks a route, the rest is its input. No reader may crash, hang or let an
// exception escape, and the dispatcher must refuse every event that a wired row's
// reader, run alone, refuses.
//
// The event route reads its bytes as: two bytes of kind (with the top bit of the
// first set, the second byte picks one of the kinds the dispatcher knows), then
// segments cut at 0x1E, the last of which is the content and every other a tag
// whose elements are cut at 0x1F. The text routes feed external ids, the NIP-44 v2
// content check, kind 0 contents, bookmark identifiers, wiki identifiers and links,
// article Markdown and "nostr:" references, torrent catalog ids, and the payment
// and service readers' texts: bech32 words, LNURLs and BOLT-11 invoices,
// OpenTimestamps proof bytes and attestation base64, relay URL normalisation, the
// marketplace, nutzap proof and order rating JSON, and scaled decimals.
//
// Seeds: with PELLUMBRIX_FUZZ_SEEDS naming a folder, the target writes its seed
// events there (in the event route's encoding) and exits:
//   PELLUMBRIX_FUZZ_SEEDS=fuzz/corpus-kinds build-fuzz/fuzz/fuzz_kinds
//   build-fuzz/fuzz/fuzz_kinds -max_total_time=600 fuzz/corpus-kinds
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dispatch.h"
#include "nostr/domain/agent.h"
#include "nostr/domain/article.h"
#include "nostr/domain/badge.h"
#include "nostr/domain/bookmark.h"
#include "nostr/domain/comment.h"
#include "nostr/domain/deletion.h"
#include "nostr/domain/ecash.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/external_id.h"
#include "nostr/domain/extras.h"
#include "nostr/domain/follow.h"
#include "nostr/domain/geocache.h"
#include "nostr/domain/goal.h"
#include "nostr/domain/handler.h"
#include "nostr/domain/imeta.h"
#include "nostr/domain/label.h"
#include "nostr/domain/lists.h"
#include "nostr/domain/market.h"
#include "nostr/domain/monitor.h"
#include "nostr/domain/nsite.h"
#include "nostr/domain/nutzap.h"
#include "nostr/domain/ots.h"
#include "nostr/domain/peer_order.h"
#include "nostr/domain/torrent.h"
#include "nostr/domain/vending.h"
#include "nostr/domain/wallet.h"
#include "nostr/domain/wiki.h"
#include "nostr/domain/zap.h"
#include "nostr/nip19.h"

namespace {

using fuzz::trap;
using nostr::domain::event::Event;
using nostr::domain::event::Tag;
namespace nd = nostr::domain;
namespace ex = nostr::domain::expanded;

// Both separators are written and read raw, with no escaping, so a tag element that holds 0x1E or
// 0x1F comes back cut in two. Content may hold 0x1F, but a 0x1E in it turns the text before that
// byte into a tag.
constexpr char tag_separator = '\x1e';
constexpr char element_separator = '\x1f';

// Every kind the dispatcher treats apart: the table's kinds and the kinds of the
// checks on every kind.
const std::vector<std::uint16_t>& known_kinds() {
  // The list is built once, on the first call, and the returned reference stays valid for the
  // whole run. Going through a set sorts the kinds and drops duplicates, since many of those named
  // here may also be in the table.
  static const std::vector<std::uint16_t> kinds = [] {
    // These fixed entries also keep the list non-empty whatever the table holds, which
    // decode_event relies on when it takes a remainder by the list's size.
    std::set<std::uint16_t> all = {1985, 30000, 30007, 30008, 30015, 39092, 9000,  9001, 9002,
                                   9005, 9009,  9010,  9021,  9003,  9023,  30078, 3187, 10000};
    for (const auto& row : ex::kind_table()) {
      // Only the two ends of a row's range go in. A kind strictly inside a range is met through
      // the plain two-byte form, and only if it lies below 0x8000, unless another entry names it.
      all.insert(row.first);
      all.insert(row.last);
    }
    // The order is ascending and positions depend on the contents: a new kind shifts those after
    // it, so a saved input that picks by index can then decode to another kind.
    return std::vector<std::uint16_t>(all.begin(), all.end());
  }();
  return kinds;
}

// Turns any byte string into an event and refuses nothing. For example 00 01 't' 1F 'x' 1E 'h' 'i'
// gives kind 1, one tag of "t" and "x", and the content "hi". With fewer than two bytes the kind
// keeps its default and the bytes, if any, become the content.
Event decode_event(std::string_view bytes) {
  Event event;
  if (bytes.size() >= 2) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise become a
    // negative int and spoil both the shift and the index.
    const auto high = static_cast<std::uint8_t>(bytes[0]);
    const auto low = static_cast<std::uint8_t>(bytes[1]);
    // The plain form is big-endian, so 04 57 is 4 * 256 + 87 = 1111. With the top bit set the
    // other seven bits of the first byte are ignored and the second wraps round the list: 80 00 is
    // the smallest known kind.
    event.kind = (high & 0x80) != 0 ? known_kinds()[low % known_kinds().size()]
                                    : static_cast<std::uint16_t>((high << 8) | low);
    bytes.remove_prefix(2);
  }
  // The segments are views into the caller's bytes and own nothing, so whatever the event keeps of
  // them has to be copied out.
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const auto cut = bytes.find(tag_separator, start);
    // A count of npos takes everything up to the end. The loop pushes a segment before it tests
    // for the end, so there is at least one even for empty input, and a trailing 0x1E leaves an
    // empty last one.
    segments.push_back(bytes.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  // The content has to be copied before the pop, or the last segment would be read as one more
  // tag. Both calls are valid because the loop above never leaves the list empty.
  event.content = std::string(segments.back());
  segments.pop_back();
  for (std::string_view segment : segments) {
    Tag tag;
    // An empty segment becomes a tag with no elements at all. Without this test the inner loop
    // would add one empty element, and the readers would never be shown a tag of size zero.
    if (!segment.empty()) {
      for (std::size_t start = 0;;) {
        const auto cut = segment.find(element_separator, start);
        // Empty elements are kept: "a" followed by 0x1F gives "a" and "", because the search then
        // starts at the end of the segment and the last substr is empty.
        tag.items.emplace_back(segment.substr(start, cut == std::string_view::npos ? cut : cut - start));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
      }
    }
    event.tags.push_back(std::move(tag));
  }
  // The author and id are fixed texts of 64 hex digits, not input. They differ from each other and
  // from the 'a' and '2' keys used in the seeds, so a tag names this author only if the input
  // spells out 64 'b's.
  event.pubkey = std::string(64, 'b');
  event.id = std::string(64, 'c');
  return event;
}

// Writes a seed in the layout that the event route reads. Kind 1 with the tag "t", "x" and the
// content "hi" becomes 00 00 01 't' 1F 'x' 1E 'h' 'i', where the first 00 is the route and the
// next two bytes are the kind.
std::string encode_event(std::uint16_t kind, const std::vector<Tag>& tags, std::string_view content) {
  std::string out;
  out.push_back('\0');  // the event route
  out.push_back(static_cast<char>(kind >> 8));
  out.push_back(static_cast<char>(kind & 0xff));
  for (const Tag& tag : tags) {
    for (std::size_t i = 0; i < tag.size(); ++i) {
      // The separator goes between elements and not after the last, which would otherwise decode
      // as an extra empty element. A tag without elements therefore writes its 0x1E alone and
      // reads back as an empty tag.
      if (i > 0) out.push_back(element_separator);
      out += tag[i];
    }
    // Each tag is closed, the last one included, so what follows the final 0x1E is the content
    // even when that is empty.
    out.push_back(tag_separator);
  }
  out += content;
  return out;
}

// The dispatcher and every reader that can meet the event; the dispatcher refuses
// whenever a wired row's reader or an every-kind check refuses.
void kind_event(std::string_view bytes) {
  const Event event = decode_event(bytes);
  // The dispatcher's verdict is taken once and every check below is held against it. The rule runs
  // one way: trap takes a condition that must hold, so a refusing reader demands a refusing
  // dispatcher, while a dispatcher that refuses more than a given reader is no contradiction.
  const bool accepted = ex::validate_expanded_event(event).has_value();
  for (const auto& row : ex::rows_of(event.kind)) {
    // A row without a reader has nothing to compare. A row with a condition counts only for events
    // that meet it, since its reader may well refuse others that the dispatcher rightly accepts. A
    // null condition means the row applies to every event of its kind.
    if (row.reader == nullptr || (row.when != nullptr && !row.when(event))) continue;
    if (!row.reader(event)) trap(!accepted);
  }
  // From here on the checks do not depend on the table. They run on each event whatever its kind,
  // so a change that makes one of them refuse an event of an unrelated kind must be matched in the
  // dispatcher, or this target stops.
  if (!nd::extras::lowercase_hashtags(event)) trap(!accepted);
  if (!nd::imeta::open_imetas(event)) trap(!accepted);
  // This also runs on events that are no group action, so it has to succeed on those whenever the
  // dispatcher accepts them.
  if (!ex::GroupAction::from_event(event)) trap(!accepted);
  // A refused list contradicts the dispatcher only for set kinds. The call after it runs the same
  // reader on all kinds and drops the result, to look only for crashes, hangs and escaping
  // exceptions, as do the calls that follow.
  if (nd::lists::is_set_kind(event.kind) && !nd::lists::open_list(event)) trap(!accepted);
  (void)nd::lists::open_list(event);
  (void)nd::label::open_labeling(event);
  (void)nd::goal::open_goal_references(event);
  (void)nd::zap::zap_split(event, 0xFFFFFFFFFFFFFFFFull);
  (void)nd::handler::open_client_tag(event);
  (void)nd::comment::comment_scopes(event);
  (void)nd::external_id::open_external_ids(event);
  (void)nd::follow::parse_follow_list(event.tags);
  (void)nd::deletion::DeletionRequest::from_event(event);
  (void)ex::validate_http_auth_event(event);
  (void)ex::GroupMetadata::from_tags(event.tags);
  // The payment and service readers that other kinds' tags can reach.
  (void)nd::market::validate_marketplace(event);
  (void)nd::nsite::open(event, event.kind == 5128);
  (void)nd::wallet::open_token_deletion(event);
  (void)nd::vending::open_job_request(event);
}

// The bech32 reading and what rests on it: an LNURL decodes to a URL of at most
// 2,048 bytes, an invoice's amount and hashes come from whole words.
void bech32_text(std::string_view bytes) {
  auto words = nd::zap::bech32_words(bytes);
  if (words) {
    // The prefix is strictly shorter than the text because a bech32 text also holds the separator
    // "1" and its checksum.
    trap(words->prefix.size() < bytes.size());
    // A word is one bech32 character and carries five bits, hence a value from 0 to 31. Code that
    // packs words into bytes relies on that range.
    for (auto w : words->words) trap(w < 32);
  }
  // The second half ties the two readers together: a text that decodes as an LNURL must also have
  // been readable as plain bech32 words above.
  if (auto url = nd::zap::decode_lnurl(bytes)) trap(url->size() <= 2048 && words.has_value());
  // An invoice needs 7 words for its 35-bit timestamp and 104 words for its 65-byte signature (520
  // / 5), so 111 is the least it can have, even with no tagged fields between them.
  if (auto bill = nd::zap::invoice(bytes)) trap(words.has_value() && words->words.size() >= 111);
}

// OpenTimestamps proofs: raw bytes checked against the digest they carry (so the
// header passes and the tree is explored), then the same bytes as attestation
// content.
void ots_proof(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::array<std::uint8_t, 32> digest{};
  // The digest starts after 31 bytes of magic, one version byte and one hash operation byte, so it
  // fills offsets 33 to 64. A shorter input leaves the digest at zero and nothing is read past its
  // end.
  if (bytes.size() >= 65) std::copy(data + 33, data + 65, digest.begin());
  auto height = nd::ots::bitcoin_height(std::span<const std::uint8_t>(data, bytes.size()), digest);
  // Beyond the 65 bytes of header and digest, a Bitcoin attestation takes at least 11 more: its
  // marker byte, an 8-byte type, a length and one byte of height. A height of 0 must not be
  // returned.
  if (height) trap(*height >= 1 && bytes.size() >= 65 + 11);
  // Four base64 characters give at most three bytes. The division comes first and rounds down, so
  // 44 characters allow 33 bytes and a text of 10 characters allows 6.
  if (auto decoded = nd::ots::decode_content(bytes)) trap(decoded->size() <= bytes.size() / 4 * 3);
}

// Normalisation is idempotent, and a normalised URL always has a path.
void relay_url_text(std::string_view bytes) {
  auto normalized = nd::monitor::normalize_relay_url(bytes);
  // A refused URL promises nothing, so the rules below are asked only of accepted ones.
  if (!normalized) return;
  auto again = nd::monitor::normalize_relay_url(*normalized);
  // The second pass has to accept its own output as well as leave it unchanged. Otherwise one
  // relay could be held under two spellings, depending on how often its URL had been normalised.
  trap(again.has_value() && *again == *normalized);
  trap(normalized->find("://") != std::string::npos &&
       normalized->find('/', normalized->find("://") + 3) != std::string::npos);
}

// The JSON contents and values of markets, nutzap proofs, ratings, mint metadata.
void payment_json(std::string_view bytes) {
  // One event is reused for all the kinds below, and its content is the only part taken from the
  // input. The fixed tags give the "d" and the two "e" tags that the market seeds use, so the
  // fuzzer can spend its changes on the JSON alone.
  Event event;
  event.content = std::string(bytes);
  event.tags = {{"d", "x"}, {"e", std::string(64, 'a')}, {"e", std::string(64, 'b')}};
  for (std::uint16_t kind : {30017, 30018, 30019, 30020, 1022}) {
    event.kind = kind;
    (void)nd::market::validate_marketplace(event);
  }
  // An accepted proof is worth at least 1, and its lock key is handed back in the form that begins
  // with "02".
  if (auto proof = nd::nutzap::proof_json(bytes)) trap(proof->amount >= 1 && proof->lock_key.starts_with("02"));
  (void)nd::nutzap::lock_key(bytes);
  (void)nd::peer_order::rating(bytes);
  // The announcement reader gets the same content, but the tags are replaced as a whole so that
  // the market tags above do not reach it.
  event.kind = 38172;
  event.tags = {{"d", std::string(64, 'a')}, {"u", "https://m"}, {"n", "mainnet"}, {"nuts", "1"}};
  (void)nd::ecash::open_announcement(event, nd::ecash::EcashKind::Cashu);
}

// Scaled decimals: a value is negative exactly when a sign was allowed and written.
void scaled_decimal(std::string_view bytes) {
  // The same text is tried with the sign forbidden and then allowed, and a refusal in one mode
  // does not skip the other.
  for (bool sign : {false, true}) {
    auto value = nd::peer_order::scaled(bytes, sign);
    if (!value) continue;
    // The equality works in both directions: "-1.5" read with a sign allowed must come out below
    // zero, while a negative result is wrong when signs are forbidden or none was written.
    trap((*value < 0) == (sign && bytes.starts_with('-')));
    // Zero has a single spelling as far as the sign goes: "-0" has to be refused in either mode,
    // not read as 0.
    trap(*value != 0 || !bytes.starts_with('-'));
  }
}

void external_id_text(std::string_view bytes) {
  auto kind = nd::external_id::external_id_kind(bytes);
  // Refusing an id is fine, but an accepted one must name its kind, so callers need no case for an
  // empty answer.
  if (kind) trap(!kind->empty());
}

void nip44_v2_text(std::string_view bytes) {
  const bool ok = nd::agent::validate_nip44_v2_content(bytes, "fuzz").has_value();
  // The smallest NIP-44 v2 payload is 1 version byte, 32 of nonce, 34 of ciphertext and 32 of MAC.
  // That is 99 bytes, or 132 characters of padded base64, which comes in groups of four.
  if (ok) trap(bytes.size() >= 132 && bytes.size() % 4 == 0);
}

void profile_json(std::string_view bytes) {
  // Unlike the event route, this one does not cut the input at separators, so each byte, 0x1E
  // included, reaches the JSON reader as content of kind 0.
  Event event;
  event.kind = 0;
  event.content = std::string(bytes);
  (void)nd::extras::open_profile_extras(event);
  (void)ex::validate_expanded_event(event);
}

void bookmark_text(std::string_view bytes) {
  auto identifier = nd::bookmark::bookmark_identifier(bytes);
  // The identifier may lose parts of the input but may not grow beyond it.
  if (identifier) trap(identifier->size() <= bytes.size());
}

// A normalized identifier never begins or ends with a dash and never holds two in
// a row.
bool wiki_shaped(std::string_view identifier) {
  // An empty identifier passes all three tests, so callers that need a non-empty one have to ask
  // for that separately.
  return !identifier.starts_with('-') && !identifier.ends_with('-') && identifier.find("--") == std::string_view::npos;
}

void wiki_identifier_text(std::string_view bytes) {
  // Normalising returns a text for any input and has no way to refuse. The result may be empty,
  // and then only the shape is checked, because the strict reader is asked to accept non-empty
  // results alone.
  const std::string normal = nd::wiki::normalize_wiki_identifier(bytes);
  trap(wiki_shaped(normal));
  // Normalizing twice changes nothing.
  if (!normal.empty()) trap(nd::wiki::normalized_identifier(normal).has_value());
}

void wiki_links_text(std::string_view bytes) {
  auto links = nd::wiki::wiki_links(bytes);
  // The reader may refuse the text as a whole, and then there are no links to check.
  if (!links) return;
  for (const auto& link : *links) {
    if (const auto* internal = std::get_if<nd::wiki::WikiLink::Internal>(&link.value)) {
      // The emptiness test is needed beside the shape test, which an empty identifier would pass.
      // The shown text must not be empty either, so a link always has something to display.
      trap(!internal->identifier.empty() && wiki_shaped(internal->identifier) && !internal->text.empty());
    } else {
      // Whatever is not internal is taken to be external. If the variant gains another
      // alternative, std::get throws here and the fuzzer stops, so this branch has to be extended
      // along with it.
      trap(!std::get<nd::wiki::WikiLink::External>(link.value).target.empty());
    }
  }
}

void article_text(std::string_view bytes) {
  (void)nd::article::check_markdown(bytes);
  auto references = nd::article::nostr_references(bytes);
  if (!references) return;
  // The bound stops a long run of characters after "nostr:" from being handed back whole as one
  // reference.
  for (const auto& reference : *references) trap(!reference.empty() && reference.size() <= 90);
}

void torrent_catalog_text(std::string_view bytes) {
  auto id = nd::torrent::catalog_id(bytes);
  if (!id) return;
  // Only the tcat form carries a list of segments, so an id of another form just has to be read
  // without harm. For "tcat:a,,b" the reader may not return the empty middle part as a segment.
  if (const auto* tcat = std::get_if<nd::torrent::CatalogId::Tcat>(&id->value)) {
    for (const auto& segment : tcat->segments) trap(!segment.empty());
  }
}

using fuzz::Target;

// New routes go at the end, so that saved inputs keep their route.
constexpr Target targets[] = {
    kind_event,      external_id_text, nip44_v2_text,        profile_json, bookmark_text, wiki_identifier_text,
    wiki_links_text, article_text,     torrent_catalog_text, bech32_text,  ots_proof,     relay_url_text,
    payment_json,    scaled_decimal,
};

// A bech32 text of `prefix` and the bytes of `text`.
std::string seed_bech32(std::string_view prefix, std::string_view text) {
  // Regroups 8-bit bytes into 5-bit words, highest bits first. The letter "a" is 01100001: its
  // first five bits give 12, and the remaining 001 waits for the next byte or for the padding.
  std::vector<std::uint8_t> values;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // The accumulator is never cleared. At most 12 of its low bits are still wanted, and older
    // ones fall off the top of the unsigned value or are masked away below.
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  // Leftover bits are moved to the top of a last word and filled up with zeros, so the 001 left
  // from "a" becomes 00100, which is 4.
  if (bits > 0) values.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  const std::size_t data = values.size();
  // The checksum is computed over the data followed by six zero words, so the room for it is made
  // first. The old size is kept to know where the checksum goes.
  values.resize(data + 6, 0);
  // The final 1 is the constant of plain bech32. The prefix is part of the sum, so the same words
  // under another prefix need another checksum.
  const std::uint32_t checksum = nostr::nip19::polymod(nostr::nip19::expand_prefix(prefix), values) ^ 1;
  // The 30-bit checksum is split into six words from the top down, with shifts of 25, 20, 15, 10,
  // 5 and 0.
  for (int i = 0; i < 6; ++i) values[data + i] = static_cast<std::uint8_t>((checksum >> (25 - 5 * i)) & 31);
  std::string out(prefix);
  out.push_back('1');
  // The table is the 32-character bech32 alphabet and each value was masked to five bits, so the
  // index stays within it. The digit "1" is not in it, which leaves that character free as the
  // separator.
  for (auto v : values) out.push_back("qpzry9x8gf2tvdw0s3jn54khce6mua7l"[v]);
  return out;
}

// An OpenTimestamps file on 32 zero bytes: SHA-256, an append and a Bitcoin
// attestation of height 7.
std::string seed_proof() {
  // The length is passed because the text starts with a zero byte, where a plain C string would
  // end at once. It is 31 bytes of magic, the version and the SHA-256 operation.
  std::string out("\x00OpenTimestamps\x00\x00Proof\x00\xbf\x89\xe2\xe8\x84\xe8\x92\x94\x01\x08", 33);
  // This is the digest that ots_proof copies from offset 33 and passes back in, so the two agree.
  out.append(32, '\0');
  out += "\x08\xf0\x02"
         "ab"
         "\x00\x05\x88\x96\x0d\x73\xd7\x19\x01\x01\x07";
  return out;
}

// Events from the readers' test tables, accepted and refused ones.
std::vector<std::string> seed_inputs() {
  const std::string k(64, 'a'), k2(64, '2');
  // Exactly 132 characters, the shortest length that nip44_v2_text lets through, and "Ag" decodes
  // to a first byte of 2, the version.
  const std::string sealed = "Ag" + std::string(130, 'A');
  // Addresses have the form kind, author and "d" value with colons between them. The same two are
  // shared by many seeds below.
  const std::string article = "30023:" + k + ":slug";
  const std::string def = "30009:" + k + ":bravery";
  // These all come from encode_event, so they start with route byte 0 and go to kind_event.
  std::vector<std::string> seeds = {
      encode_event(1, {{"t", "bitcoin"}, {"imeta", "url https://a/b.png", "m image/png"}}, "hello"),
      encode_event(1, {{"goal", k, "wss://r"}, {"zap", k, "wss://r", "2"}, {"zap", k2, "ws://", "1"}}, ""),
      encode_event(1, {{"client", "app", "31990:" + k + ":id", "wss://r"}, {"l", "spam"}, {"L", "#t"}}, ""),
      encode_event(0, {}, R"({"display_name":"x","website":"https://a","bot":true,"birthday":{"year":1990}})"),
      encode_event(3, {{"p", k, "wss://r", "bob"}, {"p", k2}}, ""),
      encode_event(4, {{"p", k}}, "AAAAAAAAAAAAAAAAAAAAAA==?iv=AAAAAAAAAAAAAAAAAAAAAA=="),
      encode_event(8, {{"a", def, "ws://"}, {"p", k, "wss://r"}}, ""),
      encode_event(11, {{"title", "Hi"}}, "body"),
      encode_event(13, {{"expiration", "+5"}}, sealed),
      encode_event(1059, {{"p", k}}, sealed),
      encode_event(21059, {{"p", k}, {"p", k}}, sealed),
      encode_event(1063, {{"url", "https://f/a.png"}, {"m", "image/png"}, {"x", k}, {"dim", "1x1"}, {"size", "0"}}, ""),
      encode_event(1111,
                   {{"K", "30023"},
                    {"A", article},
                    {"P", k},
                    {"k", "1111"},
                    {"e", k2, "wss://e", k2},
                    {"p", k2},
                    {"q", article}},
                   "c"),
      encode_event(1111, {{"K", "web"}, {"I", "https://a"}, {"k", "#"}, {"i", "#nostr", "https://h"}}, ""),
      encode_event(1222, {{"imeta", "url https://a/v.m4a", "waveform 0 50 100", "duration 7"}}, "https://a/v.m4a"),
      encode_event(1234, {{"a", "31234:" + k + ":draft"}}, sealed),
      encode_event(1984, {{"p", k, "spam"}, {"x", k2}, {"e", k}, {"server", "https://s"}}, ""),
      encode_event(1985, {{"L", "#t"}, {"l", "x", "#t"}, {"e", k, "wss://r"}, {"a", article}, {"r", "ws://"}}, ""),
      encode_event(9000, {{"h", "group"}, {"p", k, "admin"}, {"previous", "0123abcd"}}, ""),
      encode_event(9002, {{"h", "g"}, {"supported_kinds", "+1", "0009"}, {"parent", "p"}, {"child", "c"}, {"closed"}},
                   ""),
      encode_event(9009, {{"h", "g"}, {"code", "x"}}, ""),
      encode_event(10008, {{"a", def}, {"e", k, "wss://r"}}, ""),
      encode_event(10011, {{"i", "github:me", "abc"}, {"i", "mastodon:a.org/@me", "1"}, {"i", "telegram:1", "c/2"}},
                   ""),
      encode_event(10013, {}, sealed),
      encode_event(24133, {{"p", "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"}}, sealed),
      encode_event(27235, {{"u", "https://a/x"}, {"method", "POST"}, {"payload", k}}, ""),
      encode_event(30007, {{"d", "0007"}, {"p", k}}, ""),
      encode_event(30008, {{"d", "set"}, {"a", def}, {"e", k}}, ""),
      encode_event(30009, {{"d", "bravery"}, {"image", "https://a/i.png", "1024x1024"}, {"thumb", "https://t"}}, ""),
      encode_event(31234, {{"d", "x"}, {"k", "1"}, {"expiration", "1700000000"}}, ""),
      encode_event(39701, {{"d", "example.com/a"}, {"published_at", "0"}, {"t", "x"}}, ""),
      // the social, content and media readers
      encode_event(1, {{"e", k, "wss://r", "root"}, {"e", k2, "", "reply", k}, {"q", article}, {"p", k, "ws://"}},
                   "hi"),
      encode_event(6, {{"e", k, "wss://r"}, {"p", k}, {"a", "34550:" + k + ":c"}}, ""),
      encode_event(16, {{"e", k, "wss://r"}, {"k", "30023"}, {"a", article}}, ""),
      encode_event(7, {{"e", k}, {"p", k}, {"a", "+1:" + k + ":d"}, {"k", "1"}, {"emoji", "fire", "https://e"}},
                   ":fire:"),
      encode_event(9, {{"q", k, "https://w", k2}}, "chat"),
      encode_event(17, {{"k", "web"}, {"i", "https://a"}}, "+"),
      encode_event(
          20, {{"title", "T"}, {"imeta", "url https://a/p.png", "m image/png", "annotate-user " + k + ":1:-2"}}, ""),
      encode_event(
          21, {{"title", "T"}, {"imeta", "url https://a/v.mp4", "m video/mp4", "duration 1.5", "waveform 1 2"}}, ""),
      encode_event(24, {{"p", k, "wss://r"}, {"q", article}, {"expiration", "5"}}, "hey"),
      encode_event(40, {}, R"({"name":"c","relays":["wss://r"]})"),
      encode_event(42, {{"e", k, "", "root"}, {"e", k2, "", "reply"}}, "m"),
      encode_event(43, {{"e", k}}, R"({"reason":"spam"})"),
      encode_event(54, {{"title", "Ep"}, {"audio", "https://a/1.mp3", "audio/mpeg"}}, "notes"),
      encode_event(818, {{"a", "30818:" + k + ":x"}, {"e", k, "", "source"}, {"e", k2}, {"p", k}}, ""),
      encode_event(1018, {{"e", k, "wss://r"}, {"response", "a"}}, ""),
      encode_event(1068, {{"option", "a", "Yes"}, {"relay", "wss://r"}, {"polltype", "singlechoice"}, {"endsAt", "9"}},
                   "?"),
      encode_event(1111,
                   {{"K", "34550"},
                    {"A", "34550:" + k + ":c"},
                    {"P", k},
                    {"k", "34550"},
                    {"a", "34550:" + k + ":c"},
                    {"e", k2, "wss://r", k},
                    {"p", k}},
                   "post"),
      encode_event(1311, {{"a", "30311:" + k + ":s", "wss://rr", "root"}, {"e", k}, {"q", article}}, "chat"),
      encode_event(1337,
                   {{"l", "rust"}, {"extension", "rs"}, {"license", "MIT"}, {"repo", "30617:" + k + ":t", "wss://r"}},
                   "fn"),
      encode_event(1617, {{"a", "30617:" + k + ":tool"}}, ""),
      encode_event(1618, {{"a", "30617:" + k + ":tool"}, {"c", std::string(40, 'c')}, {"clone", "https://c"}}, ""),
      encode_event(1630, {{"e", k, "", "root"}}, ""),
      encode_event(2003,
                   {{"x", std::string(40, 'a')},
                    {"file", "a/b", "1"},
                    {"tracker", "udp://t"},
                    {"i", "tcat:a,b"},
                    {"i", "mal:anime:1"}},
                   ""),
      encode_event(2004, {{"e", k, "", "root"}, {"e", k2}, {"p", k}}, ""),
      encode_event(4550, {{"a", "34550:" + k + ":c"}, {"a", article}, {"p", k}, {"k", "30023"}}, ""),
      encode_event(9802,
                   {{"a", article, "wss://r"}, {"r", "https://x", "source"}, {"p", k, "", "author"}, {"comment", "c"}},
                   "q"),
      encode_event(10002, {{"r", "wss://r", "read"}}, ""),
      encode_event(10063, {{"server", "https://b"}}, ""),
      encode_event(10064, {{"p", k}}, ""),
      encode_event(10096, {{"server", "https://f"}}, ""),
      encode_event(10154, {{"title", "Show"}, {"p", k, "host"}, {"website", "https://w"}}, ""),
      encode_event(10312, {{"a", "30312:" + k + ":r"}, {"hand", "1"}}, ""),
      encode_event(30023, {{"d", "slug"}, {"t", "x"}, {"e", k, ""}}, "# T\npara <https://x> nostr:npub1"),
      encode_event(30078, {{"d", "app"}, {"x", "y"}}, "{}"),
      encode_event(30311,
                   {{"d", "s"},
                    {"starts", "1"},
                    {"ends", "2"},
                    {"p", k, "", "Host"},
                    {"relays", "wss://rr"},
                    {"pinned", k},
                    {"t", "music"}},
                   ""),
      encode_event(30312,
                   {{"d", "r"}, {"room", "R"}, {"status", "open"}, {"service", "https://s"}, {"p", k, "", "Host"}}, ""),
      encode_event(30313, {{"d", "m"}, {"a", "30312:" + k + ":r"}, {"starts", "1"}, {"title", "M"}, {"status", "live"}},
                   ""),
      encode_event(30315, {{"d", "music"}, {"r", "https://x"}}, "song"),
      encode_event(30617, {{"d", "tool"}, {"maintainers", k}, {"r", std::string(40, 'c'), "euc"}}, ""),
      encode_event(30618, {{"d", "tool"}, {"refs/heads/main", std::string(40, 'c')}, {"HEAD", "ref: refs/heads/main"}},
                   ""),
      encode_event(30818, {{"d", "page"}, {"a", "30818:" + k + ":x", "", "fork"}, {"e", k, "", "fork"}},
                   "[a][b]\n[b]: https://b"),
      encode_event(30819, {{"d", "page"}, {"a", "30818:" + k + ":other"}}, ""),
      encode_event(31922, {{"d", "d"}, {"title", "T"}, {"start", "2024-02-29"}, {"g", "u4pr"}}, ""),
      encode_event(31923, {{"d", "d"}, {"title", "T"}, {"start", "86400"}, {"D", "1"}, {"start_tzid", "Europe/Paris"}},
                   ""),
      encode_event(31924, {{"d", "cal"}, {"title", "C"}, {"a", "31922:" + k + ":d"}}, ""),
      encode_event(31925, {{"d", "r"}, {"a", "31922:" + k + ":d"}, {"status", "accepted"}, {"fb", "free"}}, ""),
      encode_event(34235, {{"title", "T"}, {"d", "v"}, {"imeta", "url https://a/v.mp4", "m video/mp4"}}, ""),
      encode_event(34550, {{"d", "c"}, {"image", "https://i", "1x1"}, {"p", k, "", "moderator"}, {"relay", "wss://rr"}},
                   ""),
  };
  // From here the seeds are raw texts behind a route byte, which is the position in the targets
  // table, 1 for external_id_text. Reordering that table would send these to the wrong reader
  // without any error.
  for (std::string_view text : {"bitcoin:tx:ab", "ethereum:1:tx:0xab", "isbn:123456789X", "iso3166:US-CA",
                                "podcast:item:guid:x", "geo:u4pr", "#nostr", "doi:10.1/x"}) {
    seeds.push_back('\x01' + std::string(text));
  }
  seeds.push_back('\x02' + sealed);
  // The std::string around the literal is needed: a char added to a plain literal would move the
  // pointer and not join the two.
  seeds.push_back('\x03' + std::string(R"({"banner":"http://b","birthday":{"day":-0}})"));
  seeds.push_back('\x04' + std::string("https://user@example.com/a"));
  // The literals are split because a hex escape takes in every hex digit that follows. Without the
  // break, the "c" of "code" and the final "e" would be read as part of the escape before them.
  for (std::string_view text : {"Hello, World!",
                                "  \xc3\x9cn\xc3\xaf"
                                "code  Stra\xc3\x9f"
                                "e",
                                "\xc2\xbd Cup", "__--__"}) {
    seeds.push_back('\x05' + std::string(text));
  }
  // Reference links with and without a definition, an inline link and unbalanced brackets, to take
  // the link reader through its less tidy paths.
  for (std::string_view text : {"See [the intro][].\n[the intro]: https://x", "[a](b) [c][d] [[[[x]y", "[a][!!!]"}) {
    seeds.push_back('\x06' + std::string(text));
  }
  // The first text leaves its code fence open, since a row of tildes does not close a fence of
  // backticks, so the tag inside it stays in the code block.
  for (std::string_view text : {"# H\npara <https://x> a < b\n\n```\n<div>\n~~~", "see nostr:npub1 and <!-- x -->"}) {
    seeds.push_back('\x07' + std::string(text));
  }
  for (std::string_view text :
       {"tcat:video, movie ,4k", "newznab:2045", "imdb:tt1", "tmdb:movie:693134", "mal:manga:+1"}) {
    seeds.push_back('\x08' + std::string(text));
  }

  // The payment, market and service kinds.
  const std::string lnurl = seed_bech32("lnurl", "https://service.example/lnurlp/alice");
  // The secret is itself JSON kept inside a JSON string, which is why its quotes carry
  // backslashes. Raw literals keep those backslashes as they are.
  const std::string proof = R"({"amount":8,"id":"009a1f293253e41e","secret":"[\"P2PK\",{\"nonce\":\")" + k +
                            R"(\",\"data\":\"02)" + k + R"(\"}]","C":"02)" + k + R"("})";
  // The amount "210n" is 210 billionths of a bitcoin, which is 21 satoshis or 21000 millisatoshis,
  // the same figure as in the zap request seed below.
  const std::string invoice =
      "lnbc210n1pj48ugqpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqhp5zyg3zyg3zyg3zyg3zyg3"
      "zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygsxqrrsscqpfy7sjh9tj48lacn7c8jhvznqkkl6dmeg3seu0atvg0h9v2ptrha"
      "4ntvn9hackpf29r2h7ly3ej2gg9w6tj8030l08t0khqzfkxn7vk8sqzrxy9v";
  // Used twice: as the rating tag of the order event below and by itself on the payment JSON
  // route. It mixes a decimal with whole numbers on purpose of shape, 3.0 beside 3.
  const std::string rating = R"({"total_reviews":1,"total_rating":3.0,"last_rating":3,"max_rate":5,"min_rate":1})";
  // Each "event" here is an already encoded text, again with route byte 0. The elements of a
  // braced list are const, so they are copied into the seeds.
  for (
      auto& event : {
          encode_event(9734,
                       {{"p", k},
                        {"relays", "wss://r"},
                        {"amount", "21000"},
                        {"lnurl", lnurl},
                        {"e", k2, ""},
                        {"k", "1"},
                        {"P", k2}},
                       "zap"),
          encode_event(9735, {{"bolt11", invoice}, {"description", "{}"}, {"p", k}, {"preimage", k}}, ""),
          encode_event(9041,
                       {{"amount", "1000"}, {"relays", "wss://a"}, {"zap", k, "wss://r", "1"}, {"r", "https://x"}},
                       "goal"),
          encode_event(9321, {{"proof", proof}, {"u", "https://mint"}, {"p", k}, {"unit", "sat"}}, "thanks"),
          encode_event(10019, {{"relay", "wss://r"}, {"mint", "https://m", "sat"}, {"pubkey", "02" + k2}}, ""),
          encode_event(17375, {{"mint", "https://m"}}, sealed),
          encode_event(7374, {{"mint", "https://m"}, {"expiration", "100"}}, sealed),
          encode_event(7376, {{"e", k, "", "redeemed"}}, sealed),
          encode_event(5, {{"k", "7375"}, {"e", k}}, ""),
          encode_event(13194, {{"encryption", "nip44_v2 nip04"}, {"extensions", "x"}}, "pay_invoice get_info"),
          encode_event(23194, {{"p", k}, {"expiration", "1"}}, "YWJj?iv=ZGVm"),
          encode_event(23195, {{"e", k}, {"p", k2}}, sealed),
          encode_event(38172, {{"d", k}, {"u", "https://m"}, {"n", "mainnet"}, {"nuts", "1,2"}}, "{}"),
          encode_event(38173, {{"d", "fed"}, {"u", "fed11"}, {"n", "signet"}, {"modules", "ln,mint"}}, ""),
          encode_event(
              38000, {{"k", "38172"}, {"d", k}, {"u", "https://m", "cashu"}, {"a", "38172:" + k + ":" + k, "wss://r"}},
              ""),
          encode_event(10133, {{"payto", "bitcoin", "bc1q"}}, ""),
          encode_event(1040, {{"e", k}, {"k", "1"}}, "AE9wZW5UaW1lc3RhbXBzAABQcm9vZgC/ieLohOiSlAEI"),
          encode_event(30017, {{"d", "s"}},
                       R"({"id":"s","name":"n","currency":"EUR","shipping":[{"id":"z","cost":1}]})"),
          encode_event(
              30018, {{"d", "p"}, {"t", "x"}},
              R"({"id":"p","stall_id":"s","name":"n","currency":"EUR","price":1.5,"quantity":null,"specs":[["a","b"]]})"),
          encode_event(30020, {{"d", "a"}}, R"({"id":"a","stall_id":"s","name":"n","starting_bid":1,"duration":5})"),
          encode_event(1021, {{"e", k}}, "5"),
          encode_event(1022, {{"e", k}, {"e", k2}}, R"({"status":"winner"})"),
          encode_event(30402, {{"d", "x"}, {"price", "10.5", "EUR", "month"}, {"image", "https://i/a.png", "1x1"}},
                       "ad"),
          encode_event(38383,
                       {{"d", "o"},
                        {"k", "buy"},
                        {"f", "USD"},
                        {"s", "pending"},
                        {"amt", "0"},
                        {"fa", "1", "2"},
                        {"pm", "a, b"},
                        {"premium", "-1"},
                        {"network", "mainnet"},
                        {"layer", "ln"},
                        {"expires_at", "1"},
                        {"expiration", "2"},
                        {"y", "p"},
                        {"z", "order"},
                        {"rating", rating}},
                       ""),
          encode_event(5001, {{"i", "x", "text", "", "m"}, {"param", "k", "v"}, {"output", "text/plain"}, {"bid", "1"}},
                       ""),
          encode_event(6001, {{"request", "{}"}, {"e", k}, {"p", k}, {"amount", "1", invoice}}, ""),
          encode_event(7000, {{"status", "error", "x"}, {"e", k}, {"p", k}}, ""),
          encode_event(31990,
                       {{"d", "a"}, {"k", "1"}, {"web", "https://a/bech32", "nevent"}, {"latest", "30063:" + k + ":v"}},
                       "{}"),
          encode_event(31989, {{"d", "1"}, {"a", "31990:" + k + ":a", "wss://r", "web"}}, ""),
          encode_event(30166, {{"d", "wss://r/"}, {"N", "11"}, {"R", "!auth"}, {"k", "!1"}, {"rtt-open", "5"}}, "{}"),
          encode_event(10166, {{"frequency", "60"}, {"c", "open"}, {"timeout", "open", "5"}}, ""),
          encode_event(35128, {{"d", "blog"}, {"path", "/index.html", k}, {"server", "https://b"}}, ""),
          encode_event(5128, {{"path", "/a.txt", k}, {"x", k, "aggregate"}, {"a", "15128:" + k + ":"}}, ""),
          encode_event(37516, {{"d", "g"}, {"name", "n"}, {"g", "u4pr"}, {"D", "1"}, {"T", "2"}, {"S", "small"}}, ""),
          encode_event(37517, {{"d", "l"}, {"title", "t"}, {"a", "37516:" + k + ":g"}}, ""),
          encode_event(7517, {{"a", k + ":37516:" + k + ":g"}}, "Geocache verification for npub1"),
          encode_event(30382, {{"d", k}, {"rank", "5"}, {"t", "x"}, {"p", k}}, ""),
          encode_event(30385, {{"d", "#nostr"}, {"k", "#"}, {"rank", "1"}}, ""),
          encode_event(10040, {{"30382:rank", k, "wss://r"}}, ""),
          encode_event(443, {{"mls_protocol_version", "1.0"}, {"ciphersuite", "0x1"}, {"relays", "wss://a,ws://b"}},
                       "00"),
          encode_event(445, {{"h", k}}, sealed),
          encode_event(10051, {{"relay", "wss://a"}}, ""),
      }) {
    seeds.push_back(event);
  }
  // The views give the two strings and the literal one common type. The last text has just six
  // characters after its separator, room for a checksum and no data at all.
  for (std::string_view text : {std::string_view(lnurl), std::string_view(invoice), std::string_view("lnbc1qqqqqq")}) {
    seeds.push_back('\x09' + std::string(text));
  }
  seeds.push_back('\x0a' + seed_proof());
  // Upper case in scheme and host, the default ports 443 and 80, dot segments and a percent escape
  // are the spellings where a second normalising pass could most easily differ from the first.
  for (std::string_view text : {"WSS://Relay.Example:443/a/./b/../c", "ws://a:80", "wss://a/%20"}) {
    seeds.push_back('\x0b' + std::string(text));
  }
  for (const std::string& text : {proof, rating, std::string(R"({"id":"p","quantity":1,"price":-0})")}) {
    seeds.push_back('\x0c' + text);
  }
  // A sign, a whole number, eight decimals and a point with nothing after it. Each is tried by
  // scaled_decimal in both sign modes.
  for (std::string_view text : {"-1.5", "100", "0.00000001", "5."}) seeds.push_back('\x0d' + std::string(text));
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this once before the first input. The builder is passed as a function and not
  // called here, which leaves it to the helper to build the seeds only when they are wanted.
  fuzz::write_seeds_if_asked(seed_inputs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // All inputs of a run share one process, so a result must depend on the bytes alone for a
  // finding to be repeatable. The list in known_kinds is kept between calls, but no input changes
  // it.
  return fuzz::dispatch(targets, data, size);
}
