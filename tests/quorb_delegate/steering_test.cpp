// Steering descriptions: the four fixed values and their JSON form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorb_delegate/steering.h"

namespace {

namespace steering = quorb_delegate::steering;

TEST(QuorbDelegateSteering, TheFourDescriptions) {
  // Comparing the dumped text pins the key order and the wording as well as the values.
  EXPECT_EQ(steering::repository().to_json().dump(),
            R"({"adapter":"pellumbrix-repository","native":"turn_boundary","emulation":"cancel_and_continue",)"
            R"("acknowledgment":"next_turn_start","limitations":["A run reads its instructions once, at admission.",)"
            R"("Emulation stops the running turn and starts the next turn with the message."]})");
  // The checked access throws if the list is shorter, so the test fails cleanly where plain
  // indexing would be undefined.
  EXPECT_EQ(steering::opencode().limitations.at(1),
            "A new turn reattaches the same OpenCode session with session/load and prompts it.");
  EXPECT_EQ(steering::devin().limitations.at(1),
            "A new turn reattaches the same Devin session with session/load and prompts it.");
  EXPECT_EQ(steering::grok().limitations.size(), 3u);
  EXPECT_EQ(steering::for_agent("grok").adapter, "grok-acp");
  EXPECT_EQ(steering::for_agent("opencode").adapter, "opencode-acp");
  EXPECT_EQ(steering::for_agent("devin").adapter, "devin-acp");
  // An agent without a description of its own gets the repository one. The match is
  // case-sensitive, so "Grok" lands there too.
  EXPECT_EQ(steering::for_agent("codex").adapter, "pellumbrix-repository");
  EXPECT_EQ(steering::for_agent("Grok").adapter, "pellumbrix-repository");

  steering::Steering unemulated = steering::repository();
  // Emulation is optional, and a description without it reads as null in JSON.
  unemulated.emulation.reset();
  EXPECT_TRUE(unemulated.to_json()["emulation"].is_null());
}

TEST(QuorbDelegateSteering, AcknowledgmentsAsStrings) {
  const char* names[] = {"engine_replay", "turn_answer", "next_turn_start", "input_written", "none"};
  for (const char* name : names) {
    auto parsed = steering::parse_acknowledgment(name);
    // The parsed value is dereferenced next, so an unknown name must stop the test here.
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(steering::to_json(*parsed), name);
  }
  // Parsing is case-sensitive: "none" is a value and "None" is not.
  EXPECT_FALSE(steering::parse_acknowledgment("None"));
}

}  // namespace
