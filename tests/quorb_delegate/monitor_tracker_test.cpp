// The monitor's account of a session: matching completions to their commands,
// the mechanical flags, the state shown to Orwick, the error lines, and the text
// rules behind them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quorb_delegate/monitor.h"
#include "quorb_delegate/session/controller.h"
#include "quorb_delegate/stream.h"

namespace monitor_tracker_test {

namespace mon = quorb_delegate::monitor;
namespace sk = quorb_delegate::stream::kind;
using Json = nlohmann::ordered_json;

// A tracker fed one event at a time, numbered from 1.
struct Feed {
  // Events go in through operator<< and never straight into the tracker. That keeps the tracker's
  // numbers and those in the recent_events output in step with the order of the chain.
  mon::Tracker tracker;
  std::uint64_t seq = 0;
  // Returning the feed lets a whole session be written as one chain, read left to right in the
  // order the tracker sees it.
  Feed& operator<<(quorb_delegate::stream::Kind kind) {
    quorb_delegate::session::Observation observation;
    // The counter goes up before use, so the first event is 1 at 10 ms. Tests that compare "seq"
    // values, such as 4 and 6 in the state test, rest on this. The observation and its inner event
    // carry the same number.
    observation.seq = ++seq;
    observation.at_ms = seq * 10;
    observation.event.seq = seq;
    observation.event.kind = std::move(kind);
    tracker.push(observation);
    return *this;
  }
  // The 20 is the bound on events shown, so a test with more events than that would lose its
  // oldest and shift the indexes it checks.
  Json recent(std::size_t chars = 200) const {
    return tracker.state(mon::Context{}, "operation", 20, chars, 5)["recent_events"];
  }
  std::vector<std::string> whats() const {
    std::vector<std::string> out;
    for (const Json& event : recent()) out.push_back(event["what"]);
    return out;
  }
};

// The command is either the text of a command or a tool-call id such as "toolu_01". An empty code
// means the completion reported no exit status.
sk::CommandCompleted done(std::string command, std::optional<std::int64_t> code, std::string output = "") {
  return sk::CommandCompleted{std::move(command), code, std::move(output)};
}

TEST(MonitorTracker, CompletionsFindTheCommandsTheyComplete) {
  Feed feed;
  // Ids are resolved against the queue of started commands, oldest first: toolu_01 takes `ls src`,
  // call_02 takes `make test`, and toolu_03 finds the queue empty, so its line has no command. The
  // shell wrapper is already gone from the text shown.
  feed << sk::CommandStarted{"bash -lc 'ls src'"} << sk::CommandStarted{"make test"} << done("toolu_01", 0, "a b")
       << done("call_02", 2, "boom") << done("toolu_03", 0);
  EXPECT_EQ(feed.whats(),
            (std::vector<std::string>{
                "started: ls src", "started: make test", "completed with exit 0: ls src \xE2\x86\x92 a b",
                "completed with exit 2: make test \xE2\x86\x92 boom", "completed with exit 0: \xE2\x86\x92"}));

  // A completion naming its own command takes one equal entry off the queue; the
  // next tool-call id completes the other.
  Feed same;
  same << sk::CommandStarted{"pytest"} << sk::CommandStarted{"pytest"} << sk::CommandStarted{"make"}
       << done("pytest", 1) << done("toolu_x", 0) << done("toolu_y", 0) << done("toolu_z", std::nullopt);
  // Entries 0 to 2 are the three starts, so the completions begin at index 3.
  const std::vector<std::string> whats = same.whats();
  EXPECT_EQ(whats[3], "completed with exit 1: pytest \xE2\x86\x92");
  EXPECT_EQ(whats[4], "completed with exit 0: pytest \xE2\x86\x92");
  EXPECT_EQ(whats[5], "completed with exit 0: make \xE2\x86\x92");
  EXPECT_EQ(whats[6], "completed with exit ?: \xE2\x86\x92");  // no exit code: "?", never a failure
  // Of four completions one counts as failed, the pytest that exited 1. The one without an exit
  // code does not.
  EXPECT_EQ(same.tracker.state(mon::Context{}, "claim", 20, 200, 5)["since_last_look"]["failed_commands"], 1);
}

TEST(MonitorTracker, RepeatingNeedsTheSameFailureTwiceSinceTheLastChange) {
  const mon::Context context;
  Feed feed;
  // The wrapper is taken off before the key is made, so this failure is filed under "cargo test
  // -p", the same key as the unwrapped commands below. One failure is not yet a repeat.
  feed << done("bash -lc 'cargo test -p core'", 101);
  EXPECT_FALSE(feed.tracker.rules(context, 100).repeating);
  feed << done("cargo test -p core --all", 101);  // same first three words
  EXPECT_TRUE(feed.tracker.rules(context, 100).repeating);
  feed << done("cargo build", 0);  // a success clears the last failure
  EXPECT_FALSE(feed.tracker.rules(context, 100).repeating);
  feed << done("cargo test -p core", 1);  // the count survived: now three
  EXPECT_TRUE(feed.tracker.rules(context, 100).repeating);
  feed << done("cargo test -p core", std::nullopt);  // no exit code is no failure
  EXPECT_FALSE(feed.tracker.rules(context, 100).repeating);
  // The new failure alone would raise the flag again, as the count for its key is well over two.
  // The artifact change after it wipes the counts, so the flag is down.
  feed << done("cargo test -p core", 1) << sk::ArtifactChanged{"src/lib.rs", "update"};
  EXPECT_FALSE(feed.tracker.rules(context, 100).repeating);
  // The first failure after the change starts from one, which shows that the counts themselves
  // were reset and not just the last failure.
  feed << done("cargo test -p core", 1);
  EXPECT_FALSE(feed.tracker.rules(context, 100).repeating);
}

TEST(MonitorTracker, StalledCountsCommandsSinceTheLastChange) {
  const mon::Context context;
  Feed feed;
  // Successes and failures weigh the same here: two commands against a threshold of 3 is not
  // stalled, and the third reaches it.
  feed << done("a", 0) << done("b", 1);
  EXPECT_FALSE(feed.tracker.rules(context, 3).stalled);
  feed << done("c", 0);
  EXPECT_TRUE(feed.tracker.rules(context, 3).stalled);
  feed.tracker.looked();  // stalled does not look at the window: it counts on
  EXPECT_TRUE(feed.tracker.rules(context, 3).stalled);
  feed << sk::ArtifactChanged{"a.txt", "write"};
  EXPECT_FALSE(feed.tracker.rules(context, 3).stalled);
}

TEST(MonitorTracker, RereadingAndClaimsLookOnlySinceTheLastLook) {
  // The heading yields the briefed item src/lib.rs, with the relevance note dropped, and that is
  // what the `cat` below is matched against.
  const mon::Context context = mon::Context::make("Fix the parser.", "### src/lib.rs (relevance 0.8)\n");
  Feed feed;
  // A start is enough to count as rereading, with no completion yet. The threshold of 10 passed to
  // rules() keeps the stalled flag out of this test.
  feed << sk::CommandStarted{"cat src/lib.rs"} << sk::AssistantClaim{"All tests pass now."}
       << sk::AssistantClaim{"Still working."};
  mon::Flags flags = feed.tracker.rules(context, 10);
  EXPECT_TRUE(flags.rereading);
  EXPECT_FALSE(flags.claims_done);  // the newest claim counts
  // looked() empties the window but keeps the queue of started commands, otherwise toolu_1 below
  // could not be traced to a `cat` started before the look.
  feed.tracker.looked();
  feed << done("toolu_1", 0) << sk::AssistantClaim{"Done."};
  flags = feed.tracker.rules(context, 10);
  EXPECT_TRUE(flags.rereading);  // the completion resolves to the cat
  EXPECT_TRUE(flags.claims_done);
  feed.tracker.looked();
  // A usage update is neither a command nor a claim, so with a fresh window all four flags are
  // down.
  feed << sk::UsageUpdate{};
  EXPECT_EQ(feed.tracker.rules(context, 10), mon::Flags{});
}

TEST(MonitorTracker, StateIsBoundedAndCountsSinceTheLastLook) {
  Feed empty;
  // An untouched tracker still gives the full set of keys. The JSON type keeps insertion order, so
  // comparing the dumped text fixes the order of the keys too.
  const Json none = empty.tracker.state(mon::Context{}, "silence", 5, 100, 5);
  EXPECT_EQ(none.dump(), R"({"task":"","open_requirements":[],"briefing_holds":[],"recent_events":[],)"
                         R"("since_last_look":{"events":0,"artifact_changes":0,"failed_commands":0,)"
                         R"("commands_since_last_artifact_change":0},"trigger":"silence"})");

  // The long run of x takes the task past its 1500-character bound, and the extra spaces and
  // newlines show that whitespace is collapsed before the cut.
  const mon::Context context = mon::Context::make(
      "Add   a --json flag to `tool`.\nWrite the output to `out/report.json`.\n" + std::string(2000, 'x'),
      "### $ ls -la (exit 0)\n### Step 2: `cat a`\n");
  Feed feed;
  // These are events 1 to 3, before the look. The failed make must stay out of the counts taken
  // afterwards.
  feed << quorb_delegate::stream::kind::SessionStarted{"s-1"} << done("make", 2, std::string(300, 'e') + "TAIL")
       << sk::UsageUpdate{};
  feed.tracker.looked();
  feed << sk::ArtifactChanged{"out/report.json", "write"} << done("make", 0)
       << sk::SessionEnded{true, std::string("gave up")};
  // The numbers are the bounds: three events, 40 characters for an event, one open requirement.
  const Json state = feed.tracker.state(context, "artifact", 3, 40, 1);
  EXPECT_EQ(state["task"], mon::clip(context.task, 1500));
  EXPECT_EQ(state["task"].get<std::string>().substr(0, 30), "Add a --json flag to `tool`. W");
  ASSERT_EQ(state["open_requirements"].size(), 1u);
  EXPECT_EQ(state["open_requirements"][0]["id"], context.open.at(0).id);
  EXPECT_EQ(state["briefing_holds"], Json::parse(R"(["ls -la","cat a"])"));
  ASSERT_EQ(state["recent_events"].size(), 3u);
  // The newest three events are kept but listed oldest first, so the list begins with number 4.
  EXPECT_EQ(state["recent_events"][0].dump(), R"({"seq":4,"kind":"artifact_changed","what":"write out/report.json"})");
  EXPECT_EQ(state["recent_events"][2].dump(),
            R"({"seq":6,"kind":"session_ended","what":"ended with an error: gave up"})");
  // The counts cover events 4 to 6. The failure was number 2, hence zero, and one command, the
  // second make, followed the artifact change.
  EXPECT_EQ(state["since_last_look"].dump(),
            R"({"events":3,"artifact_changes":1,"failed_commands":0,"commands_since_last_artifact_change":1})");
  // The output of a completion is cut from its end to half the event's characters.
  const Json older = feed.tracker.state(context, "artifact", 5, 80, 1)["recent_events"];
  // With 80 characters the output gets 40: the last 36 of the e's and TAIL. The end is kept
  // because that is where a failing command tends to say why.
  EXPECT_EQ(older[0]["what"], "completed with exit 2: make \xE2\x86\x92 \xE2\x80\xA6" + std::string(36, 'e') + "TAIL");
}

TEST(MonitorTracker, LastErrorsAreNewestFirstAndTrimmed) {
  Feed feed;
  feed << done("bash -lc 'pytest -x'", 1, "  \n  E   assert 1 == 2\n\n") << done("ok", 0)
       << done("make lint", 2, std::string(500, 'w')) << done("third", 3);
  // The successful command is skipped. Of the 500 w's the last 400 stay behind the cut mark, and a
  // failure without output still gets its line.
  EXPECT_EQ(
      feed.tracker.last_errors(2),
      (std::vector<std::string>{"`third` exited 3: ", "`make lint` exited 2: \xE2\x80\xA6" + std::string(400, 'w')}));
  // Asking for more than there are is allowed, and back() is then the oldest failure, with its
  // output trimmed of blank space at both ends.
  EXPECT_EQ(feed.tracker.last_errors(9).back(), "`pytest -x` exited 1: E   assert 1 == 2");
  EXPECT_TRUE(mon::Tracker{}.last_errors(2).empty());
}

TEST(MonitorText, ClaimsDone) {
  const std::pair<const char*, bool> cases[] = {
      {"All tests pass now.", true},
      {"Done.", true},
      {"undone", false},
      {"completeness", false},
      {"re-done", true},
      {"IS READY", true},
      {"the fix is ready2", false},
      {"", false},
      {"doneness done", true},
      {"éfixed", false},
      {"Ünfixed", false},
      {"I'm finished", true},
  };
  // The words match whole and in any case. A hyphen ends a word, while a digit or an accented
  // letter belongs to it, so "re-done" counts and "éfixed" does not. A failed match must not end
  // the search, as "doneness done" shows.
  for (const auto& [text, want] : cases) EXPECT_EQ(mon::claims_done(text), want) << text;
}

TEST(MonitorText, BareFormsAndKeys) {
  const std::pair<const char*, const char*> bares[] = {
      {"'./src/main.rs'", "src/main.rs"},
      {"/app/src/", "src"},
      {"/app/", ""},
      {"/app", "/app"},
      {"\"'a'\"", "a"},
      {".//", ""},
      {"", ""},
  };
  // Quotes, a leading "./" or "/app/" and trailing slashes come off. "/app" without its slash is
  // not the prefix and stays whole, while "/app/" leaves nothing.
  for (const auto& [text, want] : bares) EXPECT_EQ(mon::bare(text), want) << text;
  // The key is the first three words once the wrapper is off and the spaces are collapsed, so HEAD
  // drops out.
  EXPECT_EQ(mon::command_key("bash -lc 'git   diff --stat HEAD'"), "git diff --stat");
  EXPECT_EQ(mon::command_key("ls"), "ls");
  EXPECT_EQ(mon::command_key(""), "");
  // The text becomes "a b c" first, and the cut then keeps three characters. The mark comes on top
  // of the limit.
  EXPECT_EQ(mon::clip(" a\n\tb  c ", 3), "a b\xE2\x80\xA6");
}

TEST(MonitorText, BriefedItemsFromHeadings) {
  const std::string briefing = "# Briefing\n"
                               "### Step 2: `ls -la` (exit 0)\r\n"
                               "### src/lib.rs (relevance 0.8)\n"
                               "### Step 3: no command\n"
                               "### src/lib.rs (relevance 0.5)\n"
                               "### Step 4: `$ $ git log (x) (y)\n"
                               "#### not this\n"
                               "###    \n"
                               "### a (b) (c)\n";
  // Just one trailing parenthesis is removed, so "(x)" survives where "(y)" goes. A step without a
  // backticked command gives no item, a repeated heading gives one, and headings of another level
  // or with no text are passed over.
  EXPECT_EQ(mon::briefed_items(briefing), (std::vector<std::string>{"ls -la", "src/lib.rs", "git log (x)", "a (b)"}));
}

TEST(MonitorText, ReadsBriefed) {
  const std::vector<std::string> items = {"ls -la", "src/lib.rs"};
  const std::pair<const char*, bool> cases[] = {
      {"ls -la", true},
      {"bash -lc 'cat src/lib.rs'", true},
      {"cat ./src/lib.rs | head", true},
      {"ls", true},
      {"ls -R /app/ .", true},
      {"ls tests", false},
      {"ls tests src/lib.rs", true},
      {"make; cat /app/src/lib.rs", true},
      {"/usr/bin/head -n 5 'src/lib.rs'", true},
      {"grep foo src/lib.rs", false},
      {"cat src/main.rs", false},
      {"", false},
      {";;", false},
  };
  // Having `ls -la` among the items makes a listing of the root count as known, whatever its
  // options, but not one of `tests`. Commands are split at `;` and `|`, and a program is known by
  // its last path part. Naming a briefed file is not enough: grep is not taken as a reader.
  for (const auto& [command, want] : cases) EXPECT_EQ(mon::reads_briefed(command, items), want) << command;
  // Without a listing among the items a bare `ls` proves nothing.
  EXPECT_FALSE(mon::reads_briefed("ls", {"src/lib.rs"}));
  // Two listings of the root match although their options differ.
  EXPECT_TRUE(mon::reads_briefed("find -L . -print", {"find . -type f"}));
}

TEST(MonitorText, FlagNames) {
  // The values are positional: stalled, repeating, rereading, claims_done.
  const mon::Flags flags{true, false, true, true};
  EXPECT_TRUE(flags.get("intervene"));
  // A claim of being done does not by itself call for intervening.
  EXPECT_FALSE((mon::Flags{false, false, false, true}.get("intervene")));
  // Names are case-sensitive, and an unknown one reads as false.
  EXPECT_FALSE(flags.get("Stalled"));
  EXPECT_EQ(flags.names(), "stalled, rereading, claims_done");
  EXPECT_EQ(flags.to_json().dump(), R"({"stalled":true,"repeating":false,"rereading":true,"claims_done":true})");
}

}  // namespace monitor_tracker_test
