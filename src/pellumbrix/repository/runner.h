#pragma once
// The stage runner of a repository run: the stages of the engine stage list, one
// after the other, until one gives the run its result. A stage whose provider has
// a recorded refusal that still blocks it is passed over; a stage refused for a
// usage or rate limit hands over to the next; every such decision is a note in
// the run's trace and every refusal met is written into the capacity book. The
// run ends exactly once through `Host::finish`.
//
// The runner blocks its thread while a loop or turn runs. Cancellation is read
// from the host after each turn and each native loop; a watcher (every 25 ms)
// requests the stop of the turn in flight once the host says the run must stop.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pellumbrix/repository/failure.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix/repository/recipe.h"
#include "pellumbrix/repository/stages.h"
#include "pellumbrix_loop/capacity.h"

namespace pellumbrix::repository {

using Finished = std::expected<quorb::task::Task, std::string>;

struct RunInput {
  Host& host;
  recipe::Recipe* recipe = nullptr;       // none: the recipe is off
  std::filesystem::path capacity_folder;  // the folder of the capacity book
  std::vector<Stage> stages;
  const Engines& engines;
  std::function<std::uint64_t()> unix_now;  // Unix seconds
  Decision decision = std::string("no decision client was given");
  std::string session_label = {};
  std::vector<pellumbrix_loop::images::InputImage> images = {};
};

Finished run_stages_with(RunInput input);

// The native stages, in order; every agent stage is dropped with an unavailable
// entry "{label} can't take images.".
std::vector<Stage> image_stages(std::vector<Stage> stages, std::vector<Json>& unavailable);

// Ends a run whose images cannot be used: a note, the host fault, and the finish
// "cancelled_or_host_refusal".
std::expected<quorb::task::Task, Failure> refuse_images(Host& host, std::string_view message);
// The same for a run admitted only to record why it cannot start (its note's key is
// "start_refused"): the task ends failed, the message as its host fault.
std::expected<quorb::task::Task, Failure> refuse_start(Host& host, std::string_view message);

// Ends the run for lack of capacity, with the earliest reset of the refused
// providers when every one of them is still blocked.
Finished no_capacity(Host& host, const std::filesystem::path& capacity_folder,
                     const std::vector<pellumbrix_loop::capacity::Refusal>& refusals, std::uint64_t now);

quorb::task::owner::Cost loop_cost(const NativeOutcome& outcome);
quorb::task::owner::Cost agent_cost(const Ended& ended);

}  // namespace pellumbrix::repository
