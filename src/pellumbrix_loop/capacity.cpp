// Refusals: the providers, the two kinds, the refusal record with its JSON form and
// the ways a refusal is made from a provider's own words.
#include "pellumbrix_loop/capacity.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "codex_transport/codex.h"
#include "platform/json_reader.h"
#include "platform/record.h"
#include "platform/saturating.h"
#include "platform/text.h"

namespace pellumbrix_loop::capacity {
namespace {

namespace record = platform::record;

constexpr std::string_view kProviderNames[] = {"codex", "claude", "vertex", "devin", "opencode", "grok"};
constexpr std::string_view kKindNames[] = {"usage_limit", "rate_limit"};

std::uint64_t until_rule(Provider provider, std::uint64_t observed_at, std::optional<std::uint64_t> resets_at) {
  const std::uint64_t fallback = provider == Provider::vertex ? 300 : 1'800;
  const std::uint64_t candidate =
      resets_at && *resets_at > observed_at ? *resets_at : platform::saturating::add(observed_at, fallback);
  return std::min(candidate, platform::saturating::add(observed_at, kMaxBlock));
}

record::Result<Kind> read_kind(const Json& v) {
  auto index = record::variant(v, kKindNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Kind>(*index);
}

// The refusal that follows "refusal: " on one trimmed line, if it reads.
std::optional<Refusal> refusal_on_line(std::string_view line) {
  constexpr std::string_view marker = "refusal: ";
  line = platform::text::trim_white_space(line);
  if (line.size() <= 8 || !line.starts_with(marker)) return std::nullopt;
  platform::json::TextOptions options;
  options.keep_duplicates = true;
  auto value = platform::json::read_text(line.substr(marker.size()), options);
  if (!value) return std::nullopt;
  auto refusal = refusal_from_json(*value);
  if (!refusal) return std::nullopt;
  return std::move(*refusal);
}

}  // namespace

std::string_view Provider::name() const { return kProviderNames[value_]; }

std::optional<Provider> Provider::from_config(std::string_view name) {
  for (const auto value : all()) {
    if (kProviderNames[value] == name) return Provider(value);
  }
  return std::nullopt;
}

std::expected<Provider, std::string> provider_from_json(const Json& value) {
  auto index = record::variant(value, kProviderNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return Provider(static_cast<Provider::Value>(*index));
}

std::string_view to_string(Kind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

Refusal::Refusal(Provider provider_, Kind kind_, std::uint64_t observed_at_, std::optional<std::uint64_t> resets_at_)
    : provider(provider_),
      kind(kind_),
      observed_at(observed_at_),
      resets_at(resets_at_),
      until(until_rule(provider_, observed_at_, resets_at_)) {}

std::optional<Refusal> Refusal::codex(std::uint16_t status, std::string_view body, std::uint64_t now) {
  auto limit = codex_transport::codex::UsageLimit::parse(status, body);
  if (!limit) return std::nullopt;
  std::optional<std::uint64_t> resets_at = limit->resets_at;
  if (!resets_at && limit->resets_in_seconds) resets_at = platform::saturating::add(now, *limit->resets_in_seconds);
  Refusal refusal(Provider::codex, Kind::usage_limit, now, resets_at);
  refusal.plan = std::move(limit->plan_type);
  refusal.window_minutes = limit->limit_window_minutes;
  return refusal;
}

std::optional<Refusal> Refusal::cloud(std::string_view code, std::optional<std::uint64_t> retry_ms, std::uint64_t now) {
  Kind kind;
  std::uint64_t reset;
  if (code == "busy" || code == "rate_limited") {
    kind = Kind::rate_limit;
    reset = platform::saturating::add(now, 60);
  } else if (code == "quota_exhausted") {
    kind = Kind::usage_limit;
    reset = platform::saturating::mul(now / 86'400 + 1, 86'400);
  } else {
    return std::nullopt;
  }
  if (retry_ms) {
    const std::uint64_t seconds = *retry_ms / 1'000 + (*retry_ms % 1'000 != 0 ? 1 : 0);
    reset = platform::saturating::add(now, std::max<std::uint64_t>(seconds, 1));
  }
  return Refusal(Provider::vertex, kind, now, reset);
}

std::optional<Refusal> Refusal::carried(std::string_view output) {
  while (true) {
    const auto feed = output.find('\n');
    std::string_view line = output.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto refusal = refusal_on_line(line)) return refusal;
    if (feed == std::string_view::npos) return std::nullopt;
    output.remove_prefix(feed + 1);
  }
}

Json to_json(const Refusal& refusal) {
  Json out = Json::object();
  out["provider"] = refusal.provider.name();
  out["kind"] = to_string(refusal.kind);
  out["observed_at"] = refusal.observed_at;
  if (refusal.resets_at) out["resets_at"] = *refusal.resets_at;
  out["until"] = refusal.until;
  if (refusal.plan) out["plan"] = *refusal.plan;
  if (refusal.window_minutes) out["window_minutes"] = *refusal.window_minutes;
  if (refusal.account) out["account"] = *refusal.account;
  return out;
}

std::expected<Refusal, std::string> refusal_from_json(const Json& value) {
  Refusal refusal;
  auto read = record::read(
      value, {"Refusal", false, true},
      {record::required("provider", refusal.provider, provider_from_json),
       record::required("kind", refusal.kind, read_kind), record::required("observed_at", refusal.observed_at),
       record::optional("resets_at", refusal.resets_at), record::required("until", refusal.until),
       record::optional("plan", refusal.plan), record::optional("window_minutes", refusal.window_minutes),
       record::optional("account", refusal.account)});
  if (!read) return std::unexpected(std::move(read.error()));
  return refusal;
}

Kind kind_of_message(std::string_view message) {
  // The phrases are ASCII, so a lower case that keeps every other character is enough.
  const std::string lower = platform::text::lower_for_ascii_search(message);
  for (const std::string_view phrase : {"usage limit", "session limit", "weekly limit", "hit your limit"}) {
    if (lower.find(phrase) != std::string::npos) return Kind::usage_limit;
  }
  return Kind::rate_limit;
}

}  // namespace pellumbrix_loop::capacity
