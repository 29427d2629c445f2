#pragma once
// The maker's own addresses for decisions: its decision API and the relay in front
// of its hosted decision worker, where no setting names others. One home for both,
// so that every place that writes or recognises the maker's route agrees on it (a
// route written with another spelling of the address is not the maker's route).
#include <string_view>

namespace orwick_hosted {

inline constexpr std::string_view maker_decisions_api = "https://decisions.velquarine.com";
inline constexpr std::string_view maker_relay = "wss://relay.velquarine.com";

}  // namespace orwick_hosted
