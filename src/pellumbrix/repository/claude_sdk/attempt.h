#pragma once
// One run of Claude Code for a turn of the Claude Code stage: opens the run's
// pending book, starts `claude` through the agent client with the live
// permission handler and the ask-user tool, books the plan usage once, then reads
// the message stream into the transcript until a result arrives, the stream
// ends, an error occurs, an approval or a question has waited 10 s, or the task
// is cancelled (asked at most every 0.5 s). The child's process group never
// outlives the attempt. Runs on the turn's thread; every wait reads the options'
// clock.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "claude_agent_sdk/options.h"
#include "pellumbrix/repository/claude_sdk.h"
#include "pellumbrix/repository/claude_sdk/transcript.h"
#include "pellumbrix/repository/host.h"
#include "platform/process.h"

namespace pellumbrix::repository::claude_sdk {

struct Attempt {
  std::optional<Finished> finished;
  std::optional<std::string> session;
  std::optional<std::string> error;
  bool cancelled = false;
  // Claude Code ended before it answered or reported a result: how it ended (none
  // when it had not ended yet) and the last lines of its standard error.
  bool died = false;
  std::optional<platform::process::Status> exit_status;
  std::vector<std::string> stderr_tail;
};

// How long an attempt keeps reading once an approval or a question waits.
inline constexpr auto person_grace = std::chrono::seconds(10);

Attempt attempt(claude_agent_sdk::options::QueryOptions options, Host& host, std::shared_ptr<Gate> gate,
                const std::string& prompt, Transcript& transcript, bool strict,
                platform::clock::Duration grace = person_grace);

}  // namespace pellumbrix::repository::claude_sdk
