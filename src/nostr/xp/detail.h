#pragma once
// The tag prefixes a quest's markers share between the envelope reader and the
// quest version. Not for use outside nostr::xp.
#include <string_view>

namespace nostr::xp::detail {

inline constexpr std::string_view rule_prefix = "vq:xp:rule:";
inline constexpr std::string_view season_prefix = "vq:xp:season:";

}  // namespace nostr::xp::detail
