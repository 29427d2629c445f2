// The outside programs of the landing side, run to their end or their deadline.
#include "quorb/land/outside.h"

#include "quorb/task/local.h"
#include "supervise/job.h"

namespace quorb::task::outside {

supervise::Ended run(platform::process::Command command, std::optional<std::string> input) {
  supervise::job::Job job(std::move(command));
  job.limits.timeout = quorb::task::local::network_deadline();
  job.limits.output = output_cap;
  job.limits.memory = std::nullopt;
  job.input = std::move(input);
  return job.run();
}

std::string timed_out(std::string_view command) {
  return quorb::task::local::network_timed_out(command, quorb::task::local::network_deadline());
}

}  // namespace quorb::task::outside
