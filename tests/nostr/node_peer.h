// Runs one of the JavaScript reference peers under tests/nostr/node (installed by
// scripts/setup) on a request and reads its answer.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace node_peer {

// Runs `node <script> request.json answer.json` in tests/nostr/node and returns the
// answer; on a failure the test fails with the peer's output and an empty value comes back.
// `who` names the peer in that failure ("the nostr-tools peer").
nlohmann::ordered_json run(std::string_view script, std::string_view who, const nlohmann::ordered_json& request);

}  // namespace node_peer
