#include "nostr/domain/zap.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::zap {

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool is_relay(std::string_view text) { return rule::matches(text, rule::relay); }

std::expected<std::string_view, error::DomainError> pubkey(std::string_view text, std::string_view message) {
  if (!hex::is_lower_hex(text, 32)) return std::unexpected(invalid(message));
  return text;
}

std::expected<std::uint64_t, error::DomainError> millisats(std::string_view text) {
  if (auto n = rule::number(text, rule::canonical_u64)) return *n;
  return std::unexpected(invalid("a zap amount is millisatoshis"));
}

std::expected<std::vector<ZapShare>, error::DomainError> zap_split(const event::Event& event,
                                                                  std::uint64_t amount_msat) {
  constexpr std::string_view bad_receiver = "a zap receiver is 32 lowercase hex bytes";
  constexpr std::string_view bad_relay = "a zap receiver lists a ws:// or wss:// relay";
  std::vector<ZapShare> shares;
  bool any_weight = false;
  for (const auto& tag : tags::with_name(event.tags, "zap")) {
    if (tag.size() == 1) return std::unexpected(invalid(bad_receiver));
    if (tag.size() == 2 || !is_relay(tag[2])) return std::unexpected(invalid(bad_relay));
    std::uint64_t weight = 0;
    if (tag.size() >= 4) {
      auto w = millisats(tag[3]);
      if (!w) return std::unexpected(invalid("a zap weight is a non-negative integer"));
      weight = *w;
      any_weight = true;
    }
    auto receiver = pubkey(tag[1], bad_receiver);
    if (!receiver) return std::unexpected(std::move(receiver.error()));
    shares.push_back(ZapShare{tag[1], tag[2], weight, 0});
  }
  if (!any_weight) {
    for (auto& share : shares) share.weight = 1;
  }
  unsigned __int128 sum = 0;
  for (const auto& share : shares) sum += share.weight;
  if (sum == 0) return shares;
  std::uint64_t given = 0;
  for (auto& share : shares) {
    share.amount_msat = static_cast<std::uint64_t>(static_cast<unsigned __int128>(amount_msat) * share.weight / sum);
    given += share.amount_msat;
  }
  for (auto& share : shares) {
    if (share.weight != 0) {
      share.amount_msat += amount_msat - given;
      break;
    }
  }
  return shares;
}

}  // namespace nostr::domain::zap
