/*
 * Checks the outer form of three MLS event kinds and collects their ids and relay URLs. The
 * readers check the kind first, then how often a required tag appears, then the form of its value,
 * and return the first refusal. Comma-separated values go through each_piece, which feeds both the
 * strict extension list and the lenient relay_list.
 */
#include "nostr/domain/mls.h"

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "nostr/nip44.h"
#include "platform/text.h"

namespace nostr::domain::mls {
namespace {

// Accepts upper case too, unlike the lower-case check used for the group id.
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "0x" and 1 to 8 hex digits of either case.
bool hex_id(std::string_view text) {
  return text.size() >= 3 && text.size() <= 10 && text.starts_with("0x") &&
         std::all_of(text.begin() + 2, text.end(), hex_digit);
}

// The cut pieces of `value` at every comma.
template <class Each>
void each_piece(std::string_view value, Each&& each) {
  // Empty pieces are passed on: "a,,b" gives "a", "" and "b", and an empty value gives one empty
  // piece. Callers decide what these mean.
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    // With no comma left, a length of npos makes substr take the rest.
    each(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// Drops unfit pieces silently, so the result may be empty; duplicates and order are kept.
std::vector<std::string> relay_list(std::string_view value) {
  std::vector<std::string> out;
  each_piece(value, [&](std::string_view piece) {
    piece = platform::text::trim_white_space(piece);
    if (rule::matches(piece, rule::relay)) out.emplace_back(piece);
  });
  return out;
}

std::expected<KeyPackage, error::DomainError> open_key_package(const event::Event& event) {
  if (event.kind != 443) return std::unexpected(invalid("a KeyPackage event is kind 443"));
  auto versions = event.tag_values("mls_protocol_version");
  const auto version = versions.begin();
  // The end test comes before the dereference, and the std::next test refuses a second tag.
  if (version == versions.end() || *version != "1.0" || std::next(version) != versions.end()) {
    return std::unexpected(invalid("kind 443 requires one mls_protocol_version of 1.0"));
  }
  auto suites = event.tag_values("ciphersuite");
  const auto suite = suites.begin();
  if (suite == suites.end() || std::next(suite) != suites.end()) {
    return std::unexpected(invalid("kind 443 requires one ciphersuite tag"));
  }
  if (!hex_id(*suite)) return std::unexpected(invalid("a ciphersuite id is 0x-prefixed hex"));
  KeyPackage package;
  package.ciphersuite = std::string(*suite);
  for (std::string_view value : event.tag_values("extensions")) {
    // each_piece cannot be stopped early, so this flag stays false after the first bad piece and
    // makes the rest do nothing. An empty piece is bad too: "0x0001," is refused.
    bool ok = true;
    each_piece(value, [&](std::string_view piece) {
      piece = platform::text::trim_white_space(piece);
      if (!ok || !hex_id(piece)) {
        ok = false;
        return;
      }
      package.extensions.emplace_back(piece);
    });
    if (!ok) return std::unexpected(invalid("an extensions id is 0x-prefixed hex"));
  }
  const std::string& content = event.content;
  // Two digits make a byte, so an odd length is refused. The bytes are not decoded.
  if (content.empty() || content.size() % 2 != 0 || !std::all_of(content.begin(), content.end(), hex_digit)) {
    return std::unexpected(invalid("kind 443 content is the hex-encoded KeyPackageBundle"));
  }
  // Only the first client tag is looked at; if it has no value, client stays unset.
  if (const event::Tag* client = tags::first(event.tags, "client"); client != nullptr && client->size() >= 2) {
    package.client = (*client)[1];
  }
  // No relay is required here, unlike in open_key_package_relays.
  for (std::string_view value : event.tag_values("relays")) {
    auto relays = relay_list(value);
    package.relays.insert(package.relays.end(), std::make_move_iterator(relays.begin()),
                          std::make_move_iterator(relays.end()));
  }
  return package;
}

// Yields only a verdict: one h tag holding 64 lower-case hex digits, and content shaped like a
// NIP-44 payload.
std::expected<void, error::DomainError> open_group_message(const event::Event& event) {
  if (event.kind != 445) return std::unexpected(invalid("a group message event is kind 445"));
  auto groups = event.tag_values("h");
  const auto group = groups.begin();
  if (group == groups.end() || std::next(group) != groups.end())
    return std::unexpected(invalid("kind 445 requires one h tag"));
  if (!hex::decode_lower_hex<32>(*group, "h"))
    return std::unexpected(invalid("the h tag is the 32-byte Nostr group id"));
  if (!nip44::payload_shape(event.content)) {
    return std::unexpected(invalid("kind 445 content is a NIP-44 payload under the exporter key"));
  }
  return {};
}

std::expected<std::vector<std::string>, error::DomainError> open_key_package_relays(const event::Event& event) {
  if (event.kind != 10051) return std::unexpected(invalid("a KeyPackage relays list is kind 10051"));
  std::vector<std::string> relays;
  for (std::string_view value : event.tag_values("relay")) {
    auto some = relay_list(value);
    relays.insert(relays.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  // Tested after filtering, so relay tags holding only malformed URLs are refused like no tags at
  // all.
  if (relays.empty()) return std::unexpected(invalid("kind 10051 requires at least one relay URI"));
  return relays;
}

}  // namespace nostr::domain::mls
