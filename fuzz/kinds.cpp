// Fuzz target for the standard kind readers and the kind dispatcher: the first
// byte picks a route, the rest is its input. No reader may crash, hang or let an
// exception escape, and the dispatcher must refuse every event that a wired row's
// reader, run alone, refuses.
//
// The event route reads its bytes as: two bytes of kind (with the top bit of the
// first set, the second byte picks one of the kinds the dispatcher knows), then
// segments cut at 0x1E, the last of which is the content and every other a tag
// whose elements are cut at 0x1F. The text routes feed external ids, the NIP-44 v2
// content check, kind 0 contents and bookmark identifiers.
//
// Seeds: with PELLUMBRIX_FUZZ_SEEDS naming a folder, the target writes its seed
// events there (in the event route's encoding) and exits:
//   PELLUMBRIX_FUZZ_SEEDS=fuzz/corpus-kinds build-fuzz/fuzz/fuzz_kinds
//   build-fuzz/fuzz/fuzz_kinds -max_total_time=600 fuzz/corpus-kinds
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.h"
#include "nostr/domain/agent.h"
#include "nostr/domain/badge.h"
#include "nostr/domain/bookmark.h"
#include "nostr/domain/comment.h"
#include "nostr/domain/deletion.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/external_id.h"
#include "nostr/domain/extras.h"
#include "nostr/domain/follow.h"
#include "nostr/domain/goal.h"
#include "nostr/domain/handler.h"
#include "nostr/domain/imeta.h"
#include "nostr/domain/label.h"
#include "nostr/domain/lists.h"
#include "nostr/domain/zap.h"

namespace {

using fuzz::trap;
using nostr::domain::event::Event;
using nostr::domain::event::Tag;
namespace nd = nostr::domain;
namespace ex = nostr::domain::expanded;

constexpr char tag_separator = '\x1e';
constexpr char element_separator = '\x1f';

// Every kind the dispatcher treats apart: the table's kinds and the kinds of the
// checks on every kind.
const std::vector<std::uint16_t>& known_kinds() {
  static const std::vector<std::uint16_t> kinds = [] {
    std::set<std::uint16_t> all = {1985, 30000, 30007, 30008, 30015, 39092, 9000, 9001, 9002, 9005, 9009, 9010,
                                   9021, 9003, 9023, 30078, 3187, 10000};
    for (const auto& row : ex::kind_table()) {
      all.insert(row.first);
      all.insert(row.last);
    }
    return std::vector<std::uint16_t>(all.begin(), all.end());
  }();
  return kinds;
}

Event decode_event(std::string_view bytes) {
  Event event;
  if (bytes.size() >= 2) {
    const auto high = static_cast<std::uint8_t>(bytes[0]);
    const auto low = static_cast<std::uint8_t>(bytes[1]);
    event.kind = (high & 0x80) != 0 ? known_kinds()[low % known_kinds().size()]
                                    : static_cast<std::uint16_t>((high << 8) | low);
    bytes.remove_prefix(2);
  }
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const auto cut = bytes.find(tag_separator, start);
    segments.push_back(bytes.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  event.content = std::string(segments.back());
  segments.pop_back();
  for (std::string_view segment : segments) {
    Tag tag;
    if (!segment.empty()) {
      for (std::size_t start = 0;;) {
        const auto cut = segment.find(element_separator, start);
        tag.items.emplace_back(segment.substr(start, cut == std::string_view::npos ? cut : cut - start));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
      }
    }
    event.tags.push_back(std::move(tag));
  }
  event.pubkey = std::string(64, 'b');
  event.id = std::string(64, 'c');
  return event;
}

std::string encode_event(std::uint16_t kind, const std::vector<Tag>& tags, std::string_view content) {
  std::string out;
  out.push_back('\0');  // the event route
  out.push_back(static_cast<char>(kind >> 8));
  out.push_back(static_cast<char>(kind & 0xff));
  for (const Tag& tag : tags) {
    for (std::size_t i = 0; i < tag.size(); ++i) {
      if (i > 0) out.push_back(element_separator);
      out += tag[i];
    }
    out.push_back(tag_separator);
  }
  out += content;
  return out;
}

// The dispatcher and every reader that can meet the event; the dispatcher refuses
// whenever a wired row's reader or an every-kind check refuses.
void kind_event(std::string_view bytes) {
  const Event event = decode_event(bytes);
  const bool accepted = ex::validate_expanded_event(event).has_value();
  for (const auto& row : ex::rows_of(event.kind)) {
    if (row.reader == nullptr || (row.when != nullptr && !row.when(event))) continue;
    if (!row.reader(event)) trap(!accepted);
  }
  if (!nd::extras::lowercase_hashtags(event)) trap(!accepted);
  if (!nd::imeta::open_imetas(event)) trap(!accepted);
  if (!ex::GroupAction::from_event(event)) trap(!accepted);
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
}

void external_id_text(std::string_view bytes) {
  auto kind = nd::external_id::external_id_kind(bytes);
  if (kind) trap(!kind->empty());
}

void nip44_v2_text(std::string_view bytes) {
  const bool ok = nd::agent::validate_nip44_v2_content(bytes, "fuzz").has_value();
  if (ok) trap(bytes.size() >= 132 && bytes.size() % 4 == 0);
}

void profile_json(std::string_view bytes) {
  Event event;
  event.kind = 0;
  event.content = std::string(bytes);
  (void)nd::extras::open_profile_extras(event);
  (void)ex::validate_expanded_event(event);
}

void bookmark_text(std::string_view bytes) {
  auto identifier = nd::bookmark::bookmark_identifier(bytes);
  if (identifier) trap(identifier->size() <= bytes.size());
}

using fuzz::Target;

constexpr Target targets[] = {
    kind_event,
    external_id_text,
    nip44_v2_text,
    profile_json,
    bookmark_text,
};

// Events from the readers' test tables, accepted and refused ones.
std::vector<std::string> seed_inputs() {
  const std::string k(64, 'a'), k2(64, '2');
  const std::string sealed = "Ag" + std::string(130, 'A');
  const std::string article = "30023:" + k + ":slug";
  const std::string def = "30009:" + k + ":bravery";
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
      encode_event(1111, {{"K", "30023"}, {"A", article}, {"P", k}, {"k", "1111"}, {"e", k2, "wss://e", k2}, {"p", k2},
                          {"q", article}},
                   "c"),
      encode_event(1111, {{"K", "web"}, {"I", "https://a"}, {"k", "#"}, {"i", "#nostr", "https://h"}}, ""),
      encode_event(1222, {{"imeta", "url https://a/v.m4a", "waveform 0 50 100", "duration 7"}}, "https://a/v.m4a"),
      encode_event(1234, {{"a", "31234:" + k + ":draft"}}, sealed),
      encode_event(1984, {{"p", k, "spam"}, {"x", k2}, {"e", k}, {"server", "https://s"}}, ""),
      encode_event(1985, {{"L", "#t"}, {"l", "x", "#t"}, {"e", k, "wss://r"}, {"a", article}, {"r", "ws://"}}, ""),
      encode_event(9000, {{"h", "group"}, {"p", k, "admin"}, {"previous", "0123abcd"}}, ""),
      encode_event(9002, {{"h", "g"}, {"supported_kinds", "+1", "0009"}, {"parent", "p"}, {"child", "c"}, {"closed"}}, ""),
      encode_event(9009, {{"h", "g"}, {"code", "x"}}, ""),
      encode_event(10008, {{"a", def}, {"e", k, "wss://r"}}, ""),
      encode_event(10011, {{"i", "github:me", "abc"}, {"i", "mastodon:a.org/@me", "1"}, {"i", "telegram:1", "c/2"}}, ""),
      encode_event(10013, {}, sealed),
      encode_event(24133, {{"p", "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"}}, sealed),
      encode_event(27235, {{"u", "https://a/x"}, {"method", "POST"}, {"payload", k}}, ""),
      encode_event(30007, {{"d", "0007"}, {"p", k}}, ""),
      encode_event(30008, {{"d", "set"}, {"a", def}, {"e", k}}, ""),
      encode_event(30009, {{"d", "bravery"}, {"image", "https://a/i.png", "1024x1024"}, {"thumb", "https://t"}}, ""),
      encode_event(31234, {{"d", "x"}, {"k", "1"}, {"expiration", "1700000000"}}, ""),
      encode_event(39701, {{"d", "example.com/a"}, {"published_at", "0"}, {"t", "x"}}, ""),
  };
  for (std::string_view text : {"bitcoin:tx:ab", "ethereum:1:tx:0xab", "isbn:123456789X", "iso3166:US-CA",
                                "podcast:item:guid:x", "geo:u4pr", "#nostr", "doi:10.1/x"}) {
    seeds.push_back('\x01' + std::string(text));
  }
  seeds.push_back('\x02' + sealed);
  seeds.push_back('\x03' + std::string(R"({"banner":"http://b","birthday":{"day":-0}})"));
  seeds.push_back('\x04' + std::string("https://user@example.com/a"));
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("PELLUMBRIX_FUZZ_SEEDS")) {
    std::size_t n = 0;
    for (const auto& seed : seed_inputs()) {
      std::ofstream(std::string(folder) + "/seed-" + std::to_string(n++), std::ios::binary) << seed;
    }
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
