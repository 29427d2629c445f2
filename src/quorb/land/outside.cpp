// The outside programs of the landing side, run to their end or their deadline.
#include "quorb/land/outside.h"

#include <stop_token>

#include "platform/program_search.h"
#include "platform/signals.h"
#include "quorb/task/local.h"
#include "supervise/job.h"

namespace quorb::task::outside {

supervise::Ended run(platform::process::Command command, std::optional<std::string> input) {
  const std::stop_token interrupt = platform::signals::interrupt_token();
  if (interrupt.stop_requested()) {
    // Nothing starts once the program was interrupted: the call ends as one stopped
    // at once.
    supervise::Ended ended;
    ended.ending = supervise::Ending::timed_out();
    ended.spawned = true;
    return ended;
  }
  // What it finds by name itself (the git gh starts) is never an agent's either.
  platform::program_search::keep_outside(command);
  supervise::job::Job job(std::move(command));
  job.limits.timeout = quorb::task::local::network_deadline();
  job.limits.output = output_cap;
  job.limits.memory = std::nullopt;
  job.input = std::move(input);
  return job.run(interrupt);
}

bool interrupted() { return platform::signals::interrupt_token().stop_requested(); }

std::string cut_short_words(std::string_view command, bool by_interrupt) {
  if (by_interrupt) return quorb::task::local::interrupted(command);
  return quorb::task::local::network_timed_out(command, quorb::task::local::network_deadline());
}

}  // namespace quorb::task::outside
