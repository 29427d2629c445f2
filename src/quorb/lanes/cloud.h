#pragma once
// The cloud lane: a step of the step loop run on the maker's hosted model worker
// through a generation door (the relay door in this program). It asks for one
// next-action record as bare JSON, reads the reply, reports usage and time, and
// turns the worker's refusals into capacity refusals (noted in the lane until the
// chain takes them) and into sentences for the run record.
//
// This build has no built-in relay or worker: `door` fails unless both
// QUORB_CLOUD_RELAY and QUORB_CLOUD_WORKER are set, so no task leaves the computer
// for a worker the user did not name.
//
// A lane is used by one step at a time; its door serialises its own jobs.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/models.h"
#include "platform/clock.h"
#include "quorb/generate.h"
#include "quorb/relay.h"

namespace quorb::cloud {

// The relay door named by QUORB_CLOUD_RELAY and QUORB_CLOUD_WORKER, with the
// user's identity; `clock` times the door's deadlines.
std::expected<std::shared_ptr<relay::RelayDoor>, std::string> door(
    std::shared_ptr<platform::clock::Clock> clock = platform::clock::system());

// The system text, then the demand for one bare JSON object of the next-action schema.
std::string instructions(std::string_view system);
// The run record's sentence for a failed job.
std::string failure(const generate::GenerateError& error);

class CloudLane final : public pellumbrix_loop::models::Generate {
 public:
  using UnixClock = std::function<std::uint64_t()>;
  CloudLane(std::shared_ptr<generate::Generate> door, UnixClock clock,
            std::shared_ptr<platform::clock::Clock> timer = platform::clock::system());

  pellumbrix_loop::models::Generated generate(std::string_view system, std::string_view prompt) override;

  // The refusal noted by the last failed job, leaving the cell empty.
  std::optional<pellumbrix_loop::capacity::Refusal> take_refusal();

 private:
  std::shared_ptr<generate::Generate> door_;
  UnixClock clock_;
  std::shared_ptr<platform::clock::Clock> timer_;
  std::optional<pellumbrix_loop::capacity::Refusal> refusal_;
};

}  // namespace quorb::cloud
