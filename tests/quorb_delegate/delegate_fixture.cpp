/*
 * Runs git for the tests as a supervised job with a fixed environment, and gives the delegate's
 * steps a replacement that passes the program and its arguments on unwrapped for as long as a
 * DirectSteps object lives.
 */
#include "delegate_fixture.h"

#include <gtest/gtest.h>

#include <expected>
#include <utility>

#include "platform/process.h"
#include "supervise/job.h"
#include "support/git_apart.h"

namespace delegate_fixture {

std::string git(const std::filesystem::path& repo, const std::vector<std::string>& arguments) {
  platform::process::Command command("/usr/bin/git");
  test_support::git_apart(command).arg("-C").arg(repo.string()).args(arguments);
  // HOME is the repository itself, so git looks for per-user files there and not in the real home
  // folder.
  command.env("PATH", "/usr/bin:/bin").env("HOME", repo.string());
  command.env("GIT_AUTHOR_NAME", "T").env("GIT_AUTHOR_EMAIL", "t@e").env("GIT_COMMITTER_NAME", "T");
  command.env("GIT_COMMITTER_EMAIL", "t@e");
  const supervise::Ended ended = supervise::job::Job(std::move(command)).run();
  // A failed run is only recorded: the caller still gets whatever git printed and goes on.
  EXPECT_TRUE(ended.ending.success()) << "git " << arguments.front() << ": " << ended.err.text;
  return ended.out.text;
}

DirectSteps::DirectSteps()
    : use_([](const quorb_delegate::host_step::Request& request)
               -> std::expected<quorb_delegate::host_step::Walled, std::string> {
        platform::process::Command command(request.program.string());
        command.args(request.arguments);
        return quorb_delegate::host_step::Walled{std::move(command), {}, nullptr};
      }) {}

}  // namespace delegate_fixture
