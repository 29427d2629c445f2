// The outside programs of the landing side, run to their end.
#include "quorb/land/outside.h"

#include "supervise/job.h"

namespace quorb::task::outside {

supervise::Ended run(platform::process::Command command, std::optional<std::string> input) {
  supervise::job::Job job(std::move(command));
  job.limits.timeout = supervise::no_timeout;
  job.limits.output = output_cap;
  job.limits.memory = std::nullopt;
  job.input = std::move(input);
  return job.run();
}

}  // namespace quorb::task::outside
