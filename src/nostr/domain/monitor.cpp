/*
 * Reads relay discovery events (kind 30166) and monitor announcements (kind 10166) from their tags
 * in a single pass. A pass object carries the record being built and what has been seen, so a tag
 * function can refuse repeats while it fills the record. Tags with unknown names are ignored, and
 * required tags are checked after the loop. Relay URLs are reduced to one normal form, and a
 * discovery subject given as a URL must already be in that form.
 */
#include "nostr/domain/monitor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bitset>
#include <utility>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "platform/json_reader.h"
#include "platform/text.h"

namespace nostr::domain::monitor {
namespace {

using Verdict = std::expected<void, error::DomainError>;

// Shared by the path and URL functions, so most URL refusals read alike.
constexpr std::string_view not_normalized = "a relay url is a normalized ws:// or wss:// address";

// 1 to 16 characters starting with a letter: "dns2" passes, "2dns" does not. Because of that first
// letter, a text cannot be both a word and all digits, which timeout_tag depends on.
bool lower_word(std::string_view text) {
  return !text.empty() && text.size() <= 16 && text.front() >= 'a' && text.front() <= 'z' &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// True for empty text as well; both callers go on to pass the text to whole, which has the last
// word.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The alphabet is that of geohash, without a, i, l and o. Upper case is refused rather than
// folded.
bool monitor_geohash(std::string_view text) {
  constexpr std::string_view alphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
  return !text.empty() && text.size() <= 12 &&
         std::all_of(text.begin(), text.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

// Checks characters and dots only: no empty label, so "a..b", ".a" and "a." fail. A colon is not
// allowed, which also catches a host left with one after the port is cut off.
bool host_text(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// What one pass over a discovery event's tags has read so far.
struct DiscoveryPass {
  RelayDiscovery discovery;
  // Lets a second d tag be refused and a missing one be noticed after the loop.
  bool seen_d = false;
  tags::Seen nips, requirements, topics;
  // One set for both lists, so "1" and "!1" together count as a repeat. It has one bit for each
  // 16-bit kind.
  std::bitset<65536> kinds;  // listed kinds, plain or excluded
};

// The tag must not be empty, since its name is read at once; the caller skips empty tags. Extra
// items are refused for the names handled here, and other names fall through and are accepted.
Verdict discovery_tag(const event::Tag& tag, DiscoveryPass& pass) {
  const std::string_view name = tag[0];
  const bool pair = tag.size() == 2;
  const auto refuse = [](std::string_view message) -> Verdict { return std::unexpected(invalid(message)); };
  RelayDiscovery& out = pass.discovery;
  if (name == "N") {
    if (!pair) return refuse("a supported nip is one value");
    const std::string& v = tag[1];
    // Up to four digits or capitals with no leading zero: "11" and "7D" pass, "01" does not.
    const bool ok = !v.empty() && v.size() <= 4 && v.front() != '0' && std::all_of(v.begin(), v.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    });
    if (!ok) return refuse("a supported nip is a short identifier");
    if (!pass.nips.fresh(v)) return refuse("a supported nip is listed once");
    out.nips.push_back(v);
  } else if (name == "R") {
    if (!pair) return refuse("a relay requirement is one value");
    std::string_view v = tag[1];
    // "!auth" becomes the name "auth" with required false. The mark is cut off before the repeat
    // check, so "auth" and "!auth" cannot both be listed.
    const bool required = !v.starts_with('!');
    if (!required) v.remove_prefix(1);
    if (!lower_word(v)) return refuse("a relay requirement is a lowercase name");
    if (!pass.requirements.fresh(v)) return refuse("a relay requirement is listed once");
    out.requirements.push_back(RelayRequirement{std::string(v), required});
  } else if (name == "T") {
    // The optional field doubles as the seen mark, so no separate flag is needed; geohash, network
    // and the round trips do the same.
    if (out.relay_type || !pair) return refuse("a relay type is listed once");
    const std::string& v = tag[1];
    const bool ok = v.size() >= 2 && v.size() <= 64 && v.front() >= 'A' && v.front() <= 'Z' &&
                    std::all_of(v.begin(), v.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                    });
    if (!ok) return refuse("a relay type is PascalCase");
    out.relay_type = v;
  } else if (name == "d") {
    if (pass.seen_d || !pair) return refuse("a relay discovery event has one subject");
    pass.seen_d = true;
    const std::string& v = tag[1];
    // A subject is either lower-case hex, taken as it stands, or a relay URL.
    if (!hex::is_lower_hex(v, 32)) {
      auto normalized = normalize_relay_url(v);
      if (!normalized) return std::unexpected(std::move(normalized.error()));
      if (*normalized != v) return refuse("a relay discovery d tag is a normalized url");
    }
    out.subject = v;
  } else if (name == "g") {
    if (out.geohash || !pair) return refuse("a relay geohash is listed once");
    if (!monitor_geohash(tag[1])) return refuse("a relay geohash is 1 to 12 characters");
    out.geohash = tag[1];
  } else if (name == "k") {
    if (!pair) return refuse("a relay kind is one value");
    std::string_view v = tag[1];
    const bool excluded = v.starts_with('!');
    if (excluded) v.remove_prefix(1);
    auto kind = whole(v, "a relay kind is a number");
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Must come before the bitset lookup and the 16-bit cast: 65535 is the last valid index, and a
    // larger number would be out of range or cut short.
    if (*kind > 65535) return refuse("a relay kind is a number");
    if (pass.kinds[*kind]) return refuse("a relay kind is listed once");
    pass.kinds[*kind] = true;
    (excluded ? out.excluded_kinds : out.kinds).push_back(static_cast<std::uint16_t>(*kind));
  } else if (name == "n") {
    if (out.network || !pair) return refuse("a relay network is listed once");
    // Matches the exact words of to_string. With no match the field stays empty, which the test
    // after the loop turns into a refusal.
    for (auto n : {RelayNetwork::Clearnet, RelayNetwork::Tor, RelayNetwork::I2p, RelayNetwork::Loki}) {
      if (tag[1] == to_string(n)) out.network = n;
    }
    if (!out.network) return refuse("a relay network is clearnet, tor, i2p, or loki");
  } else if (name == "t") {
    if (!pair) return refuse("a relay topic is one value");
    const std::string& v = tag[1];
    const bool ok = !v.empty() && v.size() <= 32 && std::all_of(v.begin(), v.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!ok) return refuse("a relay topic is a short lowercase name");
    if (!pass.topics.fresh(v)) return refuse("a relay topic is listed once");
    out.topics.push_back(v);
  } else if (name == "rtt-open" || name == "rtt-read" || name == "rtt-write") {
    // Picks the field the name stands for, so the three round trips share the checks below while
    // each may appear once.
    std::optional<std::uint64_t>& field = name == "rtt-open"   ? out.rtt_open_ms
                                          : name == "rtt-read" ? out.rtt_read_ms
                                                               : out.rtt_write_ms;
    if (field) return refuse("a relay round trip is listed once");
    if (!pair) return refuse("a relay round trip is milliseconds");
    auto ms = whole(tag[1], "a relay round trip is milliseconds");
    if (!ms) return std::unexpected(std::move(ms.error()));
    field = *ms;
  }
  return {};
}

// What one pass over a monitor announcement's tags has read so far.
struct MonitorPass {
  MonitorAnnouncement announcement;
  // general_timeout marks a timeout that names no check; those that name one are tracked in
  // timed_checks.
  bool seen_frequency = false, general_timeout = false;
  tags::Seen checks, timed_checks;
};

// Accepts the number alone or with a check name on either side: ["timeout", "5000"], ["timeout",
// "5000", "open"] and ["timeout", "open", "5000"] all work. ms_at and check_at record where each
// part was found.
Verdict timeout_tag(const event::Tag& tag, MonitorPass& pass) {
  constexpr std::string_view bad = "a monitor timeout is milliseconds and an optional check";
  std::size_t ms_at = 1;
  std::optional<std::size_t> check_at;
  if (tag.size() == 2) {
    ms_at = 1;
  } else if (tag.size() == 3 && all_digits(tag[1]) && lower_word(tag[2])) {
    ms_at = 1;
    check_at = 2;
  } else if (tag.size() == 3 && lower_word(tag[1]) && all_digits(tag[2])) {
    ms_at = 2;
    check_at = 1;
  } else {
    return std::unexpected(invalid(bad));
  }
  auto value = whole(tag[ms_at], bad);
  if (!value) return std::unexpected(std::move(value.error()));
  MonitorTimeout timeout{check_at ? std::optional<std::string>(tag[*check_at]) : std::nullopt, *value};
  // exchange sets the flag and returns its old value, so the first general timeout passes and a
  // second is refused. One general timeout may stand beside one for each named check.
  const bool repeated = check_at ? !pass.timed_checks.fresh(tag[*check_at]) : std::exchange(pass.general_timeout, true);
  if (repeated) return std::unexpected(invalid("a monitor timeout is listed once"));
  pass.announcement.timeouts.push_back(std::move(timeout));
  return {};
}

// Like discovery_tag, needs a non-empty tag and ignores unknown names. A timeout may name a check
// that no c tag lists, as the two sets are not compared.
Verdict monitor_tag(const event::Tag& tag, MonitorPass& pass) {
  const std::string_view name = tag[0];
  MonitorAnnouncement& out = pass.announcement;
  if (name == "g") {
    if (out.geohash || tag.size() != 2) return std::unexpected(invalid("a monitor geohash is listed once"));
    if (!monitor_geohash(tag[1])) return std::unexpected(invalid("a monitor geohash is 1 to 12 characters"));
    out.geohash = tag[1];
  } else if (name == "c") {
    if (tag.size() != 2 || !lower_word(tag[1]))
      return std::unexpected(invalid("a monitor check is one lowercase name"));
    if (!pass.checks.fresh(tag[1])) return std::unexpected(invalid("a monitor check is listed once"));
    out.checks.push_back(tag[1]);
  } else if (name == "timeout") {
    return timeout_tag(tag, pass);
  } else if (name == "frequency") {
    if (pass.seen_frequency) return std::unexpected(invalid("a monitor frequency is listed once"));
    pass.seen_frequency = true;
    if (tag.size() != 2) return std::unexpected(invalid("a monitor frequency is seconds"));
    auto seconds = whole(tag[1], "a monitor frequency is seconds");
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    out.frequency_s = *seconds;
  }
  return {};
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// discovery_tag matches tag values against these words, so they define what is accepted as well as
// what is printed.
std::string_view to_string(RelayNetwork network) {
  switch (network) {
    case RelayNetwork::Clearnet: return "clearnet";
    case RelayNetwork::Tor: return "tor";
    case RelayNetwork::I2p: return "i2p";
    case RelayNetwork::Loki: return "loki";
  }
  return "clearnet";
}

// Parses an unsigned number under the canonical rule and puts the caller's sentence in place of
// any parse failure.
std::expected<std::uint64_t, error::DomainError> whole(std::string_view text, std::string_view message) {
  if (auto n = rule::number(text, rule::canonical_u64)) return *n;
  return std::unexpected(invalid(message));
}

// Resolves "." and "..", and drops empty segments: "a/./b//../c/" keeps a, adds b, removes b again
// at "..", adds c and gives "/a/c". A trailing slash is lost, and letter case is kept.
std::expected<std::string, error::DomainError> normalize_path(std::string_view path) {
  // Refused outright, because an encoded character would give one path several spellings.
  if (path.find('%') != std::string_view::npos)
    return std::unexpected(invalid("a relay url does not use percent-encoding"));
  std::vector<std::string_view> kept;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "..") {
      // A ".." with nothing left to remove is an error; it is not held at the root.
      if (kept.empty()) return std::unexpected(invalid(not_normalized));
      kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  // An empty path, or one whose segments all cancel out, becomes the root.
  if (out.empty()) out = "/";
  return out;
}

std::expected<std::string, error::DomainError> normalize_relay_url(std::string_view text) {
  const auto refuse = [] { return std::unexpected(invalid(not_normalized)); };
  if (!rule::fits(text, rule::TextRule{.min_bytes = 1, .max_bytes = 2048, .white_space = false, .controls = false})) {
    return refuse();
  }
  const std::size_t marker = text.find("://");
  if (marker == std::string_view::npos || marker == 0) return refuse();
  const std::string scheme = platform::text::ascii_lower(text.substr(0, marker));
  if (scheme != "ws" && scheme != "wss") return refuse();
  const std::string_view rest = text.substr(marker + 3);
  // Refuses user info, query and fragment marks and the backslash anywhere after the scheme.
  if (rest.find_first_of("@?#\\") != std::string_view::npos) return refuse();
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // The slash itself is left out; normalize_path puts one before each segment.
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // A leading bracket would open an IPv6 literal, which is not supported.
  if (authority.empty() || authority.front() == '[') return refuse();
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  // Cuts at the last colon; an earlier one stays in the host and makes host_text refuse it.
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    if (!all_digits(*port_text) || host.empty()) return refuse();
  }
  if (!host_text(host)) return refuse();
  std::optional<std::uint64_t> port;
  if (port_text) {
    auto n = whole(*port_text, not_normalized);
    if (!n || *n > 65535) return refuse();
    port = *n;
  }
  auto normalized_path = normalize_path(path);
  // Passes the path's own error on, so a percent sign keeps its specific message.
  if (!normalized_path) return std::unexpected(std::move(normalized_path.error()));
  std::string out = scheme + "://" + platform::text::ascii_lower(host);
  if (port && *port != (scheme == "ws" ? 80u : 443u)) out += ":" + std::to_string(*port);
  out += *normalized_path;
  return out;
}

std::expected<RelayDiscovery, error::DomainError> open_relay_discovery(const event::Event& event) {
  if (event.kind != 30166) return std::unexpected(invalid("a relay discovery event has kind 30166"));
  DiscoveryPass pass;
  // Empty content is allowed and leaves the field untouched. Otherwise it must parse as a JSON
  // object, but the original text is stored, not the parsed tree.
  if (!event.content.empty()) {
    auto document = platform::json::read_text(event.content, platform::json::general_options());
    if (!document || !document->is_object())
      return std::unexpected(invalid("relay discovery content is a NIP-11 object"));
    pass.discovery.content = event.content;
  }
  for (const event::Tag& tag : event.tags) {
    if (tag.empty()) continue;
    if (auto ok = discovery_tag(tag, pass); !ok) return std::unexpected(std::move(ok.error()));
  }
  // d is the one required tag; everything else in the record may stay empty.
  if (!pass.seen_d) return std::unexpected(invalid("a relay discovery event has one subject"));
  // The move is explicit because a member of a local is not moved on return by itself.
  return std::move(pass.discovery);
}

std::expected<MonitorAnnouncement, error::DomainError> open_monitor_announcement(const event::Event& event) {
  if (event.kind != 10166) return std::unexpected(invalid("a monitor announcement has kind 10166"));
  MonitorPass pass;
  for (const event::Tag& tag : event.tags) {
    if (tag.empty()) continue;
    if (auto ok = monitor_tag(tag, pass); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Both a missing frequency and an explicit 0 are refused, with the same sentence.
  if (!pass.seen_frequency || pass.announcement.frequency_s == 0) {
    return std::unexpected(invalid("a monitor frequency is seconds"));
  }
  // At least one c tag is needed; timeouts and the geohash stay optional.
  if (pass.announcement.checks.empty()) return std::unexpected(invalid("a monitor lists one check"));
  return std::move(pass.announcement);
}

}  // namespace nostr::domain::monitor
