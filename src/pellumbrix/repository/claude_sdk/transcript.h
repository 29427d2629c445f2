#pragma once
// The Claude Code stage's recorder: turns what the session says (as the hook
// layer's route-contract observations) into trace steps through the host, pairs
// tool starts with their results into call steps, writes the gate's permission
// decisions, and keeps the few facts the turn reads back (the last words, the
// paired calls, the first denial). Also here: how Claude Code's result message
// says the turn ended (`Finished`), and the booking of Claude's usage readings.
//
// A transcript belongs to the turn's thread; a step the host refuses becomes the
// run's host fault and recording goes on.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atif/document.h"
#include "claude_agent_sdk/protocol/messages.h"
#include "pellumbrix/repository/claude_sdk.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix_loop/capacity.h"
#include "quorb_sdk/observation.h"
#include "route_contract/observation.h"

namespace pellumbrix::repository::claude_sdk {

class Transcript {
 public:
  Transcript(std::string model, Host& host);

  // The observations of a user or assistant message (a sub-agent's when `parent`
  // names the tool use that started it).
  void user(const Json& message, const std::optional<std::string>& parent);
  void assistant(const Json& message, const std::optional<std::string>& parent);
  // The session id Claude Code reported.
  void session(std::string_view id);
  void observe(std::vector<route_contract::observation::Observation> observations);
  // Writes the gate's decisions so far, leaving its list empty.
  void decisions(Gate& gate);
  void append(const atif::document::Step& step);

  // A new attempt: no open tools, no last words, a fresh recorder.
  void restart();

  std::uint64_t calls() const { return calls_; }
  const std::string& last_text() const { return last_text_; }
  const std::optional<std::string>& denial() const { return denial_; }
  quorb_sdk::observation::Claude& recorder() { return recorder_; }

 private:
  void observe_one(route_contract::observation::Observation observation);

  std::string model_;
  Host& host_;
  std::uint64_t calls_ = 0;
  std::string last_text_;
  std::map<std::string, std::pair<std::string, platform::json::Box>> tools_;
  quorb_sdk::observation::Claude recorder_;
  std::optional<std::string> denial_;
};

struct Finished {
  bool success = false;
  std::string result;
  std::optional<double> total_cost;
  std::optional<platform::json::Box> usage;
  std::optional<std::uint32_t> turns;
  std::optional<std::int64_t> api_error_status;
  std::vector<std::string> errors;
  std::optional<std::string> session;

  static Finished of(const claude_agent_sdk::protocol::messages::SdkResultMessage& message);
  static Finished raw(const Json& value);
  // A usage or rate limit the finish names, or none.
  std::optional<pellumbrix_loop::capacity::Kind> limit() const;
};

// Books the windows of Claude Code's usage answer (the reply, its "usage" or its
// "response"); nothing when none reads.
void record_usage(const std::filesystem::path& folder, const Json& reply, std::uint64_t now);
// Books the window of a rate-limit event.
void record_window(const std::filesystem::path& folder, const Json& info, std::uint64_t now);

}  // namespace pellumbrix::repository::claude_sdk
