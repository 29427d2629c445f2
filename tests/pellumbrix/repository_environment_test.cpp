// The native stage's environment, recorded events and reply collector over a
// recording host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellumbrix/repository/environment.h"
#include "repository_support.h"

namespace {

namespace repo = pellumbrix::repository;
using nlohmann::ordered_json;
using repository_support::RecordingHost;

// Members are initialised in declaration order, so host must stay above replies, which is built
// from it.
struct RepositoryEnvironment : ::testing::Test {
  RecordingHost host{repository_support::configuration({repository_support::route("devin", "swe", "local:devin-acp")})};
  repo::Replies replies{host};

  // Picks the reply steps out of everything the host recorded by their fixed message and returns
  // their texts in order. It covers the whole life of the fixture: beginning a new reply does not
  // clear earlier steps.
  std::vector<std::string> replying() const {
    std::vector<std::string> out;
    for (const auto& step : host.steps) {
      if (step.message == "Quorb's reply, as the model writes it.") {
        out.push_back((*step.extensions)["pellumbrix"]["event"]["text"]);
      }
    }
    return out;
  }

  // Sends one generated event through a fresh RecordedEvents that shares the fixture's replies, so
  // whatever a test fed beforehand is what the event is measured against. The result is taken from
  // the last step the host recorded, so the append must have succeeded.
  ordered_json generated_event(std::string reply) {
    pellumbrix_loop::run::Event::Generated generated;
    pellumbrix_loop::models::NextAction action;
    action.reply = std::move(reply);
    generated.generated.action = action;
    const pellumbrix_loop::run::Event event{generated};
    repo::RecordedEvents events(host, replies);
    events.event(event, 1.5);
    return (*host.steps.back().extensions)["pellumbrix"];
  }
};

TEST_F(RepositoryEnvironment, CommandsAreEffectsAndRefusalsAreFailedCommands) {
  repo::Repository env(host);
  // No command_run is set yet, so the host refuses. The refusal comes back as ordinary output with
  // an empty exit, which tells it apart from a command that ran and failed.
  auto refused = env.run("make", std::chrono::seconds(300));
  EXPECT_EQ(refused.output, "The repository host refused the command: commands are held for this run");
  EXPECT_EQ(refused.exit, std::nullopt);
  EXPECT_FALSE(refused.timed_out);

  host.command_run = repo::CommandRun{std::string(20'000, 'x'), 0, 2.5, false};
  auto ran = env.run("make", std::chrono::seconds(300));
  EXPECT_EQ(ran.exit, 0);
  EXPECT_EQ(ran.seconds, 2.5);
  // Long output keeps 6,000 characters at each end: 20,000 - 12,000 leaves the 8,000 that the
  // marker reports. On failure the 60 characters around the first cut are printed, not the whole
  // output.
  EXPECT_EQ(ran.output, pellumbrix_loop::state::cut(std::string(20'000, 'x'), 6'000, 6'000));
  EXPECT_NE(ran.output.find("8000 characters left out"), std::string::npos) << ran.output.substr(5'990, 60);
}

TEST_F(RepositoryEnvironment, ReadsAreBoundedAndContainerPathsRelative) {
  host.files["/workspace/README.md"] = "host";
  host.files["README.md"] = "container";
  host.files["big"] = std::string(50'000, 'y');
  repo::Repository env(host);
  EXPECT_EQ(env.read("/workspace/README.md"), "host");
  // The host is asked for at most 160,000, a wider bound than the 40,000 characters kept of a long
  // file below.
  EXPECT_EQ(host.reads.back(), (std::pair<std::string, std::size_t>{"/workspace/README.md", 160'000}));
  EXPECT_EQ(env.read("missing"), std::nullopt);
  // A file keeps only its beginning, as the tail allowance is 0, unlike command output, which
  // keeps both ends.
  EXPECT_EQ(env.read("big"), pellumbrix_loop::state::cut(std::string(50'000, 'y'), 40'000, 0));

  auto in_container = repository_support::configuration({repository_support::route("devin", "swe", "local:devin-acp")});
  // An engaged container, even an empty one, is enough to have the /workspace/ prefix dropped.
  // Both spellings exist in files with different contents, so the text returned shows which path
  // the host was asked for.
  in_container.container.emplace();
  RecordingHost container_host(in_container);
  container_host.files = host.files;
  repo::Repository container_env(container_host);
  EXPECT_EQ(container_env.read("/workspace/README.md"), "container");
}

TEST_F(RepositoryEnvironment, RepliesAreWrittenAsTheySettle) {
  replies.begin();
  // A closed paragraph, then an open code fence: only the paragraph is settled.
  const std::string record = R"({"rationale":"r","reply":"First part.\n\n```\ncode\n\n)";
  // In the raw string each \n is a backslash and a letter, so feeding single bytes splits the
  // escapes between calls and the decoder has to carry its state over.
  for (char c : record) replies.feed(std::string_view(&c, 1));
  EXPECT_EQ(replying(), std::vector<std::string>{"First part.\n\n"});
  // The closing fence settles the code block. The second step holds only the text after the first
  // one, not the reply from its start.
  replies.feed(R"(```\n"})");
  EXPECT_EQ(replying(), (std::vector<std::string>{"First part.\n\n", "```\ncode\n\n```\n"}));

  // A settled stretch of white space moves the position but writes no step.
  replies.begin();
  replies.feed(R"({"reply":"  \n"})");
  // The count is still the two steps from the first reply. The position reaches 3 for two spaces
  // and a newline, so later text would not be measured from the wrong place.
  EXPECT_EQ(replying().size(), 2u);
  EXPECT_EQ(replies.take().written, 3u);
}

TEST_F(RepositoryEnvironment, AGeneratedEventSaysHowMuchOfItsReplyStreamed) {
  replies.begin();
  replies.feed(R"({"reply":"Hello there.\n\nMore)");
  const auto first = generated_event("Hello there.\n\nMore words.");
  // "Hello there." is 12 characters and the blank line adds 2, giving 14. "More" was fed too, but
  // its paragraph is still open, so it does not count.
  EXPECT_EQ(first["event"].value("reply_streamed", 0), 14);
  EXPECT_EQ(first["seconds"], 1.5);
  EXPECT_EQ(host.steps.back().message, "Pellumbrix loop observation.");
  // The state was reset: the next event carries nothing.
  EXPECT_FALSE(generated_event("Hello there.\n\n")["event"].contains("reply_streamed"));
  replies.begin();
  replies.feed(R"({"reply":"Hello there.\n\n)");
  // Text was streamed, but the final reply does not begin with it, so no streamed length may be
  // claimed. The state is cleared all the same, as the next line shows.
  EXPECT_FALSE(generated_event("Something else")["event"].contains("reply_streamed"));
  EXPECT_EQ(replies.take().written, 0u);
  // A trace that refuses the event makes a host fault.
  host.refuse_appends = true;
  repo::RecordedEvents(host, replies).event(pellumbrix_loop::run::Event{pellumbrix_loop::run::Event::Generated{}}, 2.0);
  EXPECT_EQ(host.faults.size(), 1u);
}

// A generation's step carries the tokens its door reported; one that reported
// none, and every other event, carries no token pair.
TEST_F(RepositoryEnvironment, AGeneratedEventCarriesItsModelTurnsTokens) {
  // Returns the tokens by value, so a result stays valid when the next call appends another step.
  const auto record = [&](pellumbrix_loop::run::Event::Value value) {
    repo::RecordedEvents(host, replies).event(pellumbrix_loop::run::Event{std::move(value)}, 1.0);
    return host.steps.back().tokens;
  };
  pellumbrix_loop::run::Event::Generated generated;
  generated.generated.prompt_tokens = 1'200;
  generated.generated.completion_tokens = 80;
  EXPECT_EQ(record(generated), (atif::document::Tokens{1'200, 80}));
  // A zero on one side alone still gives a pair; it is left out when both counts are unreported.
  generated.generated.prompt_tokens = 0;
  EXPECT_EQ(record(generated), (atif::document::Tokens{0, 80}));
  EXPECT_FALSE(record(pellumbrix_loop::run::Event::Generated{})) << "a generation that reported nothing";
  EXPECT_FALSE(record(pellumbrix_loop::run::Event::Ran{}));
}

}  // namespace

namespace {

// Compares the settler, which keeps state between calls, with a scan that starts afresh on each
// prefix. The text mixes closed and open fences, a blank line inside a fence and a paragraph of
// white space.
TEST(RepositoryReplySettling, TheIncrementalSettlerAgreesWithTheWholeScan) {
  const std::string text =
      "Intro line\nmore\n\n```\ncode\n\nstill code\n```\n\nafter fence\n\n  \n\ntrailing words\n```\nopen\n\n";
  for (std::size_t piece : {1u, 3u, 7u}) {
    pellumbrix_loop::reply::Settler settler;
    std::size_t shown = 0;
    for (std::size_t end = 0; end <= text.size(); end = std::min(text.size() + 1, end + piece)) {
      const std::string_view prefix = std::string_view(text).substr(0, std::min(end, text.size()));
      // Both sides get the same shown position, and the agreed result becomes the next one. A
      // mismatch stops the test at once, since later positions would rest on it.
      const std::size_t expected = pellumbrix_loop::reply::settled(prefix, shown, false);
      ASSERT_EQ(settler.advance(prefix, shown, false), expected) << "piece " << piece << " at " << end;
      shown = expected;
      if (end == text.size()) break;
    }
  }
}

}  // namespace
