/*
 * Checks that start causes survive the trip to text and back, and that a failed start is reported
 * as one JSON object.
 */
#include <gtest/gtest.h>

#include "quorb_host/tasks.h"

namespace quorb_host_tasks_test {

using quorb_host::tasks::StartCause;

TEST(StartCause, NamesRoundTripAndTheDiagnosticLine) {
  const StartCause all[] = {
      StartCause::codex,         StartCause::claude,    StartCause::devin, StartCause::open_code, StartCause::grok,
      StartCause::configuration, StartCause::admission, StartCause::busy,  StartCause::stopped,   StartCause::timeout};
  // The list is kept by hand, so a new cause is covered only once added there.
  for (StartCause cause : all)
    EXPECT_EQ(quorb_host::tasks::parse_start_cause(quorb_host::tasks::to_string(cause)), cause);
  EXPECT_EQ(quorb_host::tasks::to_string(StartCause::open_code), "open_code");
  EXPECT_FALSE(quorb_host::tasks::parse_start_cause("opencode"));
  EXPECT_EQ(quorb_host::tasks::failure_diagnostic("no \"grant\"", StartCause::busy),
            R"({"error":"no \"grant\"","cause":"busy"})");
  // Without a cause the key is left out, not written as null.
  EXPECT_EQ(quorb_host::tasks::failure_diagnostic("x", std::nullopt), R"({"error":"x"})");
}

}  // namespace quorb_host_tasks_test
