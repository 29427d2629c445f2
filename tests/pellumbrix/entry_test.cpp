#include <gtest/gtest.h>

#include <regex>

#include "pellumbrix/entry.h"

namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string> args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = pellumbrix::run(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return {status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

TEST(Entry, VersionPrintsTheProgramLine) {
  const auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(pellumbrix 1\.0\.0 \([A-Za-z0-9._-]+ ([0-9a-f]{10}|unknown) clean\)\n)")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Entry, UnbuiltModesExitTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--version", "x"}, {"xp", "status"}, {"repository", "--help"}, {"task-1"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("not available in this build"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  }
}

}  // namespace
