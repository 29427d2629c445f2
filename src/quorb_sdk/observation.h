#pragma once
// The recorder that numbers and bounds the route-contract observations of a Claude
// Code turn, and reads Claude Code's stream messages (assistant messages, tool
// results, usage, the session id) into them.
//
// Every body is bounded before it is recorded (texts to 32,768 bytes on a
// character boundary, names to 256 characters, plans to 64 items of 300
// characters); an item name longer than 256 bytes turns the observation into a gap.
// Sequence numbers only grow. A recorder belongs to one turn and takes no lock: its
// owner uses it from one thread at a time.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "route_contract/observation.h"

namespace quorb_sdk::observation {

namespace rc = route_contract::observation;

struct Recorder {
  std::string host;
  std::string task;
  std::uint64_t turn = 0;
  std::uint64_t generation = 0;
  std::optional<std::string> native_session;
  std::uint64_t count = 0;  // the sequence number of the last observation made

  // The next observation for the item and body, bounded.
  rc::Observation next(std::optional<std::string> item, rc::Body body);
};

struct Claude {
  Recorder recorder;
  std::uint64_t messages = 0;  // assistant messages read

  rc::Observation next(std::optional<std::string> item, rc::Body body) {
    return recorder.next(std::move(item), std::move(body));
  }
  // The observations of one assistant message (the stream record's "message").
  std::vector<rc::Observation> assistant(const nlohmann::ordered_json& message);
  // The tool results of one user message.
  std::vector<rc::Observation> user(const nlohmann::ordered_json& message);
  // One usage observation.
  rc::Observation usage(const nlohmann::ordered_json& usage);
  // Keeps the session id (cut to 256 characters) and records a session observation.
  rc::Observation session(std::string_view id);
};

}  // namespace quorb_sdk::observation
