#include "support.h"

#include <gtest/gtest.h>

#include "quorb_boundary/boundary.h"
#include "supervise/job.h"

namespace boundary_tests {

supervise::Ended run(platform::process::Command command) {
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(60));
  return job.run();
}

std::string git(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
  platform::process::Command command("/usr/bin/git");
  command.env("GIT_CONFIG_NOSYSTEM", "1").env("GIT_CONFIG_GLOBAL", "/dev/null").env("HOME", folder.string());
  command.env("PATH", "/usr/bin:/bin");
  command.args(std::vector<std::string>{"-c", "user.name=Test", "-c", "user.email=test@example.com", "-c",
                                        "init.defaultBranch=main", "-C", folder.string()});
  command.args(arguments);
  const supervise::Ended ended = run(std::move(command));
  EXPECT_TRUE(ended.ending.success()) << "git " << arguments.front() << ": " << ended.err.text;
  return ended.out.text;
}

std::string bwrap_unusable() {
  const std::filesystem::path program = quorb_boundary::boundary::default_program();
  std::error_code error;
  if (!std::filesystem::is_regular_file(program, error)) return program.string() + " is not installed";
  auto probed = quorb_boundary::boundary::probe(program);
  return probed ? std::string() : probed.error();
}

}  // namespace boundary_tests
