#pragma once
// NIP-88 polls. The kind's reader comes later; for now the module holds the relay
// test that other readers share. Pure functions; any thread may call them.
#include <string_view>

namespace nostr::domain::poll {

// "ws://" or "wss://", 5 to 2,048 bytes, no white space ("ws://" alone passes).
bool is_relay(std::string_view text);

}  // namespace nostr::domain::poll
