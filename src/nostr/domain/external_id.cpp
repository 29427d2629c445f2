/*
 * Classifies external identifiers by their text and matches an event's i tags against the kinds
 * its k tags declare. The classifier tries the fixed prefixes first and hands whatever is left to
 * the blockchain parser, which has no fixed prefix to go by. Opening an event collects the
 * declared kinds, then classifies each i tag and looks its kind up in that set. A refusal carries
 * one fixed sentence, and nothing is kept between calls.
 */
#include "nostr/domain/external_id.h"

#include <algorithm>
#include <unordered_set>

#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::external_id {
namespace {

// True for an empty text, so callers that need at least one character must test the length
// themselves.
bool all_bytes(std::string_view text, bool (*accept)(char)) {
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_upper_or_digit(char c) { return ascii_upper(c) || ascii_digit(c); }
bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || ascii_digit(c); }
bool lower_hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f'); }
// The geohash alphabet leaves out a, i, l and o, so a plain letter-or-digit test would be too
// wide.
bool geohash_char(char c) {
  return std::string_view("0123456789bcdefghjkmnpqrstuvwxyz").find(c) != std::string_view::npos;
}

// Judges length and characters but does not compute the check digit. An X is accepted in the last
// place of the ten-character form alone: "080442957X" passes, "08044X9573" does not.
bool isbn_ok(std::string_view rest) {
  if (rest.size() == 13) return all_bytes(rest, ascii_digit);
  if (rest.size() != 10) return false;
  return all_bytes(rest.substr(0, 9), ascii_digit) && (ascii_digit(rest[9]) || rest[9] == 'X');
}

bool iso3166_ok(std::string_view rest) {
  const auto dash = rest.find('-');
  // Without a dash, find gives npos and substr takes the whole text as the country. "US" and
  // "US-CA" pass; "US-" fails on its empty subdivision and "us" on its case.
  const std::string_view country = rest.substr(0, dash);
  if (country.size() < 2 || country.size() > 3 || !all_bytes(country, ascii_upper)) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view subdivision = rest.substr(dash + 1);
  if (subdivision.find('-') != std::string_view::npos) return false;
  return !subdivision.empty() && subdivision.size() <= 3 && all_bytes(subdivision, ascii_upper_or_digit);
}

// Non-empty, no ASCII upper-case letter, no white space.
bool lower_token(std::string_view rest) {
  // The case test looks at A to Z alone, so an upper-case letter outside ASCII, such as É, passes.
  return !rest.empty() && std::ranges::none_of(rest, ascii_upper) && !rule::has_white_space(rest);
}

std::expected<std::string, error::DomainError> known_kind(std::string_view kind, bool ok, std::string_view message) {
  if (!ok) return std::unexpected(invalid(message));
  return std::string(kind);
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool is_http(std::string_view text) { return rule::matches(text, rule::web_hint); }

std::expected<void, error::DomainError> guid(std::string_view text) {
  if (!rule::fits(text, rule::token)) return std::unexpected(invalid("a podcast guid is empty"));
  return {};
}

// Splits at each colon, finds the marker, then checks the pieces around it. "ethereum:1:tx:0xab"
// splits into four pieces with the marker at index 2 and gives "ethereum:tx": the chain id is
// checked but does not appear in the kind.
std::expected<std::string, error::DomainError> blockchain(std::string_view text) {
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so "a::tx:ab" still has its marker at index 2 and is refused for its
  // empty chain id. An empty text gives one empty piece, so parts is never empty.
  for (std::size_t start = 0;;) {
    const auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Starts one past the last index, which means no marker was found. The first match wins.
  std::size_t marker = parts.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "tx" || parts[i] == "address") {
      marker = i;
      break;
    }
  }
  // The marker must have one or two pieces before it and exactly one after it, so a value that
  // itself holds a colon is refused. The indexing below relies on this check.
  if (marker == parts.size() || (marker != 1 && marker != 2) || marker + 2 != parts.size()) {
    return std::unexpected(invalid("an external identifier is not one of the NIP-73 types"));
  }
  const std::string_view chain = parts[0];
  if (chain.empty() || !all_bytes(chain, lower_alnum))
    return std::unexpected(invalid("a blockchain name is lowercase"));
  if (marker == 2 && parts[1].empty()) return std::unexpected(invalid("a chain id is empty"));
  std::string_view value = parts.back();
  if (parts[marker] == "tx") {
    // The 0x is dropped for the hex test alone, and for ethereum alone. On another chain the x is
    // not a hex digit, so the id is refused.
    if (chain == "ethereum" && value.starts_with("0x")) value.remove_prefix(2);
    // An even length means whole bytes; no particular length is demanded.
    if (value.empty() || value.size() % 2 != 0 || !all_bytes(value, lower_hex_digit)) {
      return std::unexpected(invalid("a transaction id is lowercase hex"));
    }
  } else if (!rule::fits(value, rule::token)) {
    return std::unexpected(invalid("a blockchain address is empty"));
  }
  return std::string(chain) + ":" + std::string(parts[marker]);
}

// Once a prefix matches, its verdict is final. "geo:tx:ab" is refused as a geohash because of the
// colon and is not retried as a chain named geo.
std::expected<std::string, error::DomainError> external_id_kind(std::string_view text) {
  auto after = [text](std::string_view prefix) { return text.substr(prefix.size()); };
  if (text.empty()) return blockchain(text);
  if (text.starts_with("http://") || text.starts_with("https://")) {
    return known_kind("web", is_http(text), "a web identifier is an http URL without a fragment");
  }
  if (text.starts_with("isbn:")) {
    return known_kind("isbn", isbn_ok(after("isbn:")), "an isbn identifier has 10 or 13 digits and no hyphens");
  }
  if (text.starts_with("geo:")) {
    const auto rest = after("geo:");
    return known_kind("geo", !rest.empty() && all_bytes(rest, geohash_char),
                      "a geohash uses the lowercase geohash alphabet");
  }
  if (text.starts_with("iso3166:")) {
    return known_kind("iso3166", iso3166_ok(after("iso3166:")), "an iso3166 code is uppercase letters and digits");
  }
  if (text.starts_with("isan:")) {
    return known_kind("isan", rule::fits(after("isan:"), rule::token), "an isan identifier is empty");
  }
  if (text.starts_with("doi:")) return known_kind("doi", lower_token(after("doi:")), "a doi identifier is lowercase");
  if (text.starts_with("#")) return known_kind("#", lower_token(after("#")), "a hashtag is lowercase");
  for (std::string_view prefix : {"podcast:item:guid:", "podcast:publisher:guid:", "podcast:guid:"}) {
    if (text.starts_with(prefix)) {
      if (auto ok = guid(text.substr(prefix.size())); !ok) return std::unexpected(std::move(ok.error()));
      // Dropping the final colon turns the prefix into the kind: "podcast:guid:" gives
      // "podcast:guid".
      return std::string(prefix.substr(0, prefix.size() - 1));
    }
  }
  return blockchain(text);
}

std::expected<std::vector<ExternalId>, error::DomainError> open_external_ids(const event::Event& event) {
  // The set holds views, not copies, so the event must stay unchanged while the set is in use.
  // Repeated k tags collapse into one entry, and a k tag that no i tag uses is not refused.
  std::unordered_set<std::string_view> declared;
  for (std::string_view kind : tags::values(event.tags, "k")) declared.insert(kind);
  return tags::read_each(event.tags, "i", [&](const event::Tag& tag) -> std::expected<ExternalId, error::DomainError> {
    if (tag.size() < 2) return std::unexpected(invalid("an i tag names an external identifier"));
    auto kind = external_id_kind(tag[1]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (!declared.contains(*kind)) {
      return std::unexpected(invalid("an i tag needs a k tag declaring its kind"));
    }
    ExternalId id{tag[1], std::move(*kind), std::nullopt};
    // A third element that is present must be a URL, even when it is empty; leaving the element
    // out is the way to give no hint.
    if (tag.size() >= 3) {
      if (!is_http(tag[2])) return std::unexpected(invalid("an i tag hint is an http URL"));
      id.hint = tag[2];
    }
    return id;
  });
}

}  // namespace nostr::domain::external_id
