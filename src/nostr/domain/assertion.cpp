/*
 * Parses two event shapes into plain structs: metric assertions about one subject, and a user's
 * list of metric providers. For an assertion the d tag is read first, because its value decides
 * what the k, p, e or a tags must agree with; then one walk over the tags converts those named
 * after a metric of the kind. For a provider list each tag is a row and has to parse as one. Both
 * readers return at the first failure, so a caller gets a complete struct or an error, and no
 * state outlives a call.
 */
#include "nostr/domain/assertion.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "nostr/domain/hex.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "nostr/nip44.h"

namespace nostr::domain::assertion {
namespace {

using Tags = std::span<const event::Tag>;
using Verdict = std::expected<void, error::DomainError>;

// Only membership counts, not the order. "t" stands here so that topic tags pass known_metric; it
// is the one name that may repeat and that holds text.
constexpr std::array<std::string_view, 17> user_metrics = {"t",
                                                           "rank",
                                                           "followers",
                                                           "first_created_at",
                                                           "post_cnt",
                                                           "reply_cnt",
                                                           "reactions_cnt",
                                                           "zap_amt_recd",
                                                           "zap_amt_sent",
                                                           "zap_cnt_recd",
                                                           "zap_cnt_sent",
                                                           "zap_avg_amt_day_recd",
                                                           "zap_avg_amt_day_sent",
                                                           "reports_cnt_recd",
                                                           "reports_cnt_sent",
                                                           "active_hours_start",
                                                           "active_hours_end"};
// Shared by kinds 30383 and 30384.
constexpr std::array<std::string_view, 7> event_metrics = {"rank",         "comment_cnt", "quote_cnt", "repost_cnt",
                                                           "reaction_cnt", "zap_cnt",     "zap_amount"};
constexpr std::array<std::string_view, 3> external_metrics = {"rank", "comment_cnt", "reaction_cnt"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A canonical decimal up to `max`; else InvalidEvent(`message`).
std::expected<std::uint64_t, error::DomainError> whole(std::string_view text, bool bounded, std::uint64_t max,
                                                       std::string_view message) {
  // `max` is read only when `bounded` is set; callers without a limit pass false and 0, and that 0
  // is no ceiling. With a max of 100, "100" passes and "101" is refused.
  const auto n = rule::number(text, rule::canonical_u64);
  if (!n || (bounded && *n > max)) return std::unexpected(invalid(message));
  return *n;
}

std::expected<std::string_view, error::DomainError> pubkey(std::string_view text) {
  // The decoded bytes are dropped, since the check alone is wanted. The result is a view of the
  // caller's text and lives no longer than it. Event ids and provider keys pass through here too.
  if (!hex::decode_lower_hex<32>(text, "assertion subject")) {
    return std::unexpected(invalid("an assertion subject is 32 lowercase hex bytes"));
  }
  return text;
}

// Expects a name that known_metric has accepted, because the last branch takes any other name for
// a count. So "101" is refused as a rank but stored as the number 101 for "followers".
std::expected<Metric, error::DomainError> metric_value(const std::string& name, const std::string& value) {
  if (name == "t") {
    if (!rule::fits(value, rule::TextRule{.min_bytes = 1, .max_bytes = 64, .controls = false})) {
      return std::unexpected(invalid("a topic is 1 to 64 characters"));
    }
    return Metric{name, value};
  }
  std::expected<std::uint64_t, error::DomainError> n;
  if (name == "rank") {
    n = whole(value, true, 100, "a rank is an integer from 0 to 100");
  } else if (name == "first_created_at") {
    n = whole(value, false, 0, "a first post time is unix seconds");
  } else if (name == "active_hours_start" || name == "active_hours_end") {
    // Both ends are allowed, so a span can run from 0 to 24. Start and end are checked apart and
    // never compared: 22 to 6 passes.
    n = whole(value, true, 24, "an active hour is an integer from 0 to 24");
  } else {
    n = whole(value, false, 0, "an assertion count is a non-negative integer");
  }
  if (!n) return std::unexpected(std::move(n.error()));
  return Metric{name, *n};
}

// Checks the subject's form by kind. The default branch stands for 30385 alone, which holds
// because open_trusted_assertion refuses kinds outside 30382 to 30385 before calling.
Verdict subject_of(const event::Event& event, std::string_view subject) {
  switch (event.kind) {
    case 30382:
    case 30383:
      if (auto ok = pubkey(subject); !ok) return std::unexpected(std::move(ok.error()));
      return {};
    case 30384: {
      // Parsing is not enough: the kind inside the address must also be addressable. A parse error
      // is replaced by the fixed sentence.
      auto address = replacement::ReplacementAddress::from_str(subject);
      if (!address || !replacement::is_addressable(address->kind)) {
        return std::unexpected(invalid("an address subject is an addressable event"));
      }
      return {};
    }
    default: {
      auto word = external_kind(subject);
      if (!word) return std::unexpected(std::move(word.error()));
      // The k value has to equal the word derived from the subject, so "#cats" needs "#" and
      // "geo:u4pr" needs "geo". The count refuses a second k value even when one of the two
      // matches.
      if (tags::count_values(event.tags, "k", 2) != 1 || !tags::any_value(event.tags, "k", *word)) {
        return std::unexpected(invalid("an external assertion k tag matches the subject"));
      }
      return {};
    }
  }
}

Verdict subject_hints(const event::Event& event, std::string_view subject) {
  // Kind 30385 gets an empty name and leaves early, as its k tag was already compared in
  // subject_of. For the other kinds hints are optional, but each one present must repeat the
  // subject.
  const std::string_view hint = event.kind == 30382 ? "p" : event.kind == 30383 ? "e" : event.kind == 30384 ? "a" : "";
  if (hint.empty()) return {};
  for (const auto& tag : tags::with_name(event.tags, hint)) {
    if (tag.size() < 2 || tag[1] != subject) return std::unexpected(invalid("a subject hint matches the d tag"));
    // An empty third entry counts as no relay, so it is not held to the URL rule.
    if (tag.size() >= 3 && !tag[2].empty() && !relay_url(tag[2])) {
      return std::unexpected(invalid("a subject hint relay is ws:// or wss://"));
    }
  }
  return {};
}

// Needs a tag of at least three entries, which open_trusted_providers ensures; the entries are
// indexed without a check here.
std::expected<ProviderSource, error::DomainError> provider_source(const event::Tag& tag) {
  const auto bad = [] { return std::unexpected(invalid("a provider row names a kind and a metric")); };
  const std::string_view name = tag[0];
  // The first colon splits the name: "30382:rank" gives kind 30382 and metric "rank".
  // "30382:rank:x" gives the metric "rank:x", which no list holds, so it is refused.
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return bad();
  const auto kind = rule::number(name.substr(0, colon), rule::lenient_u16);
  const std::string_view metric = name.substr(colon + 1);
  if (!kind || !known_metric(static_cast<std::uint16_t>(*kind), metric)) return bad();
  auto key = pubkey(tag[1]);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!relay_url(tag[2])) return std::unexpected(invalid("a provider relay is ws:// or wss://"));
  return ProviderSource{static_cast<std::uint16_t>(*kind), std::string(metric), tag[1], tag[2]};
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool relay_url(std::string_view text) { return rule::matches(text, rule::relay_of_seven); }

bool known_metric(std::uint16_t kind, std::string_view name) {
  // Kinds without a list have no metrics, which is also how a provider row for some other kind
  // gets refused.
  switch (kind) {
    case 30382: return listed(user_metrics, name);
    case 30383:
    case 30384: return listed(event_metrics, name);
    case 30385: return listed(external_metrics, name);
    default: return false;
  }
}

// Tries each form in turn; a subject that fails one falls through to the final refusal, since the
// prefixes exclude each other. The result views a string literal, so it may outlive `subject`.
std::expected<std::string_view, error::DomainError> external_kind(std::string_view subject) {
  // A lone "#" is too short. Only ASCII capitals are looked for: "#Cats" is refused, while a
  // capital outside ASCII passes this test.
  if (subject.size() >= 2 && subject.front() == '#') {
    const std::string_view tag = subject.substr(1);
    if (std::none_of(tag.begin(), tag.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
        !rule::has_white_space(tag)) {
      return "#";
    }
  }
  if ((subject.starts_with("http://") || subject.starts_with("https://")) &&
      subject.find('#') == std::string_view::npos && !rule::has_white_space(subject)) {
    return "web";
  }
  // The prefix takes 5 bytes, so sizes 15 and 18 leave 10 or 13 digits. Hyphens are refused, and
  // no check digit is computed.
  if (subject.starts_with("isbn:") && (subject.size() == 15 || subject.size() == 18) &&
      std::all_of(subject.begin() + 5, subject.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "isbn";
  }
  // The geohash base 32 alphabet, which lacks a, i, l and o. Capitals are not folded, so they are
  // refused.
  constexpr std::string_view geohash = "0123456789bcdefghjkmnpqrstuvwxyz";
  if (subject.starts_with("geo:") && subject.size() > 4 && std::all_of(subject.begin() + 4, subject.end(), [&](char c) {
        return geohash.find(c) != std::string_view::npos;
      })) {
    return "geo";
  }
  return std::unexpected(invalid("an external subject is a hashtag, web URL, isbn, or geohash"));
}

std::expected<TrustedAssertion, error::DomainError> open_trusted_assertion(const event::Event& event) {
  if (event.kind < 30382 || event.kind > 30385) {
    return std::unexpected(invalid("a trusted assertion has kind 30382, 30383, 30384, or 30385"));
  }
  const tags::Single d = tags::single(event.tags, "d");
  if (d.tag == nullptr || d.repeated || d.tag->size() < 2) {
    return std::unexpected(invalid("a trusted assertion has one subject"));
  }
  // A reference into the event's own tag, valid for the whole call; the result gets a copy.
  const std::string& subject = (*d.tag)[1];
  if (auto ok = subject_of(event, subject); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = subject_hints(event, subject); !ok) return std::unexpected(std::move(ok.error()));
  TrustedAssertion assertion{event.kind, subject, {}};
  // Two sets because the keys differ: `names` holds metric names, `topics` holds topic values. Two
  // t tags "art" and "music" pass, a second "art" does not.
  tags::Seen names, topics;
  for (const event::Tag& tag : event.tags) {
    // Tags that are no metric of this kind are skipped, not refused. That lets d, p and k tags
    // through, and also a "followers" tag on kind 30383.
    if (tag.empty() || !known_metric(event.kind, tag[0])) continue;
    const bool topic = tag[0] == "t";
    // Runs before the value is read, so a second "rank" is refused even if it repeats the same
    // number.
    if (!topic && !names.fresh(tag[0])) return std::unexpected(invalid("an assertion metric is listed once"));
    if (tag.size() < 2) return std::unexpected(invalid("an assertion metric has a value"));
    auto metric = metric_value(tag[0], tag[1]);
    if (!metric) return std::unexpected(std::move(metric.error()));
    if (topic && !topics.fresh(tag[1])) return std::unexpected(invalid("a topic is listed once"));
    assertion.metrics.push_back(std::move(*metric));
  }
  if (assertion.metrics.empty()) return std::unexpected(invalid("a trusted assertion has one metric"));
  return assertion;
}

std::expected<TrustedProviders, error::DomainError> open_trusted_providers(const event::Event& event) {
  if (event.kind != 10040) return std::unexpected(invalid("a provider list has kind 10040"));
  TrustedProviders providers;
  if (!event.content.empty()) {
    // Only the shape of the ciphertext is tested; nothing is decrypted, and the caller learns of
    // the private part through `encrypted`.
    if (!nip44::payload_shape(event.content))
      return std::unexpected(invalid("a private provider list is NIP-44 ciphertext"));
    providers.encrypted = true;
  }
  // The views point into the event's tags, which stay put while the set lives.
  std::set<std::tuple<std::uint16_t, std::string_view, std::string_view, std::string_view>> rows;
  for (const event::Tag& tag : event.tags) {
    if (tag.empty()) return std::unexpected(invalid("a provider row names a kind and a metric"));
    if (tag.size() != 3) return std::unexpected(invalid("a provider row has a kind, a key, and a relay"));
    auto source = provider_source(tag);
    if (!source) return std::unexpected(std::move(source.error()));
    // Taken from the tag and not from source->metric, because `source` is moved from below and a
    // view of its string could dangle. The colon is sure to exist once provider_source has
    // succeeded.
    const std::string_view metric = std::string_view(tag[0]).substr(tag[0].find(':') + 1);
    // The key is the whole row, so one metric may name several providers, or one provider at
    // several relays.
    if (!rows.emplace(source->kind, metric, tag[1], tag[2]).second) {
      return std::unexpected(invalid("a provider row is listed once"));
    }
    providers.sources.push_back(std::move(*source));
  }
  // A list with no public rows is still accepted when its content is encrypted.
  if (providers.sources.empty() && !providers.encrypted)
    return std::unexpected(invalid("a provider list names a source"));
  return providers;
}

}  // namespace nostr::domain::assertion
