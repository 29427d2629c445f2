// The fixed texts of the chat: display names, times, cut texts, availability and
// sign-in sentences, install classification, passed-over agents and runner lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "velquarine_chat/quorb_events.h"

namespace velquarine_chat_texts_test {

namespace qe = velquarine_chat::quorb_events;
using qe::Json;
using qe::Passed;
using qe::PassedOver;
using qe::Runner;

// Fixed inputs go through the functions that word the chat's messages, and the full sentences are
// compared, so any change of wording shows up here. The small builders at the top make passed-over
// records, one for each reason, and these feed the lists used by shown_passed, requested_reason
// and the runner cases. Names, times and sign-in steps are tested by themselves first, because the
// longer sentences are put together from them.
Passed not_signed_in(std::string provider) { return {std::move(provider), {PassedOver::NotSignedIn{}}}; }
Passed not_allowed(std::string provider) { return {std::move(provider), {PassedOver::NotAllowed{}}}; }
// The kind and the time are needed to fill the record, but neither appears in the sentences tested
// below.
Passed refused(std::string provider) { return {std::move(provider), {PassedOver::Refused{"rate_limit", 1}}}; }
Passed near_limit(std::string provider) { return {std::move(provider), {PassedOver::NearLimit{97}}}; }

TEST(ChatTextHelpers, NameAgentsAndTimesTheSameWayEverywhere) {
  // The function takes a JSON value, so it must cope with null, numbers and arrays, which all give
  // "The provider". Strings are matched exactly: "claude" gets its display name, while "Claude"
  // and the unknown "vertex" come back as they are.
  const std::vector<std::pair<Json, std::string>> names = {
      {"claude", "Claude Code"},
      {"codex", "Codex"},
      {"devin", "Devin"},
      {"grok", "Grok Build"},
      {"opencode", "OpenCode"},
      {"Claude", "Claude"},
      {"vertex", "vertex"},
      {"", ""},
      {nullptr, "The provider"},
      {7, "The provider"},
      {Json::array(), "The provider"},
  };
  for (const auto& [value, text] : names) EXPECT_EQ(qe::provider_name(value), text) << value.dump();
  // The same names, reached through the function that takes plain text.
  EXPECT_EQ(qe::display_name("grok"), "Grok Build");

  EXPECT_EQ(qe::utc(0), "1970-01-01 00:00 UTC");
  // Seconds are cut off, not rounded: this moment is 22:13:20.
  EXPECT_EQ(qe::utc(1'700'000'000), "2023-11-14 22:13 UTC");
  EXPECT_EQ(qe::utc(1'748'786'400), "2025-06-01 14:00 UTC");
  // Seconds whose milliseconds overflow take the largest count: year 584554049.
  EXPECT_EQ(qe::utc(std::numeric_limits<std::uint64_t>::max()),
            qe::utc(std::numeric_limits<std::uint64_t>::max() / 1000 + 1));
  // The other argument above, max / 1000 + 1, is the smallest number of seconds whose milliseconds
  // no longer fit in 64 bits. Both therefore end at the same largest count and must give the same
  // text.
  EXPECT_TRUE(qe::utc(std::numeric_limits<std::uint64_t>::max()).ends_with(" UTC"));
}

// The limit applies to the bytes kept from the text. The ellipsis comes on top, so a cut result
// can be longer than the limit.
TEST(ChatTextHelpers, BoundedCutsByBytesOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
    bool cut;
  };
  // Spelled as bytes so that the lengths which the limits below depend on are visible.
  const std::string e_acute = "\xC3\xA9";       // 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string grin = "\xF0\x9F\x98\x80";  // 4 bytes
  // A limit inside a character moves back to where that character starts. "ab" with the two-byte
  // letter is 4 bytes long, so limit 3 keeps just "ab", and limit 4 keeps everything without a
  // mark. Two euro signs take 6 bytes, so limit 5 keeps one of them. With limit 3 the four-byte
  // character doesn't fit at all, and the ellipsis stands alone.
  const std::vector<Case> cases = {
      {"abcd", 4, "abcd", false},
      {"abcde", 4, "abcd\u2026", true},
      {"", 0, "", false},
      {"a", 0, "\u2026", true},
      {"ab" + e_acute, 3, "ab\u2026", true},
      {"ab" + e_acute, 4, "ab" + e_acute, false},
      {euro + euro, 5, euro + "\u2026", true},
      {grin + "x", 4, grin + "\u2026", true},
      {grin + "x", 3, "\u2026", true},
  };
  for (const auto& c : cases) {
    const qe::Bounded b = qe::bounded(c.text, c.limit);
    EXPECT_EQ(b.text, c.expected) << c.text << " / " << c.limit;
    EXPECT_EQ(b.cut, c.cut) << c.text << " / " << c.limit;
  }
}

TEST(AvailabilityTexts, SayWhoToLogInToInSingularAndPluralForms) {
  // Without a time the sentence ends early; with one, it adds when to try again.
  EXPECT_EQ(qe::unavailable(std::nullopt), "No coding agent is available right now.");
  EXPECT_EQ(qe::unavailable(1'700'000'000),
            "No coding agent is available right now; try again after 2023-11-14 22:13 UTC.");

  struct Case {
    std::vector<std::string> providers;
    std::string expected;
  };
  // One provider gets a sentence of its own. Several are listed in the order given, and an empty
  // list falls back to suggesting Codex and Claude Code. Providers without a known step get "log
  // in to it".
  const std::vector<Case> cases = {
      {{"claude"}, "Claude Code is not logged in on this computer. Log in (run `claude` and log in), then ask again."},
      {{"vertex"}, "vertex is not logged in on this computer. Log in (log in to it), then ask again."},
      {{},
       "No coding agent is logged in on this computer. Log in to one, then ask again: Codex (run `codex login`); "
       "Claude Code (run `claude` and log in)."},
      {{"grok", "opencode"},
       "No coding agent Quorb can use is logged in on this computer. Log in to one, then ask again: Grok Build (run "
       "`grok` and log in, or set XAI_API_KEY); OpenCode (install `opencode` and run `opencode auth login`)."},
      {{"devin", "codex", "x"},
       "No coding agent Quorb can use is logged in on this computer. Log in to one, then ask again: Devin (run "
       "`devin auth login`); Codex (run `codex login`); x (log in to it)."},
  };
  for (const auto& c : cases) EXPECT_EQ(qe::not_signed_in(c.providers), c.expected);

  // The lookup is exact: a capital letter or a trailing space is enough to miss the known step.
  EXPECT_EQ(qe::sign_in_step("Claude"), "log in to it");
  EXPECT_EQ(qe::sign_in_step("claude "), "log in to it");
  EXPECT_EQ(qe::starting("devin"), "Starting Devin\u2026");
  EXPECT_EQ(qe::starting(""), "Starting \u2026");
}

// The command line is split into words, and the words found decide the answer, wherever they
// stand.
TEST(AvailabilityTexts, InstallReachTestsWordsNotPositions) {
  using R = qe::InstallReach;
  // Without the word "install" there is no answer, so "npm i -g" and "brew upgrade" give none. A
  // path counts by its last part, and ";" and "|" separate words like spaces do. Order doesn't
  // matter, which is why "echo install ~/brew" matches. For pip the options decide: --user gives
  // Run, --break-system-packages gives Computer, and neither gives nothing; sudo outweighs --user.
  const std::vector<std::pair<std::string, std::optional<R>>> cases = {
      {"brew install jq", R::Computer},
      {"cd tools && /opt/homebrew/bin/brew install jq", R::Computer},
      {"sudo apt-get install -y curl", R::Computer},
      {"dnf install gcc", R::Computer},
      {"sudo make install", R::Computer},
      {"python3 -m pip install --user requests", R::Run},
      {"pip3 install --break-system-packages requests", R::Computer},
      {"pip install requests", std::nullopt},
      {"sudo pip install --user x", R::Computer},
      {"npm install -g typescript", R::Run},
      {"npm install --global typescript", R::Run},
      {"npm install lodash", std::nullopt},
      {"npm i -g typescript", std::nullopt},
      {"cargo install ripgrep", R::Run},
      {"gem install bundler", R::Run},
      {"go install ./cmd/tool", R::Run},
      {"go build ./...", std::nullopt},
      {"brew upgrade jq", std::nullopt},
      {"echo install ~/brew", R::Computer},
      {"true;brew|install", R::Computer},
      {"brew\tinstall", R::Computer},
      {"brew\xC2\xA0install", R::Computer},  // a no-break space separates words too
      {"brewinstall", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, reach] : cases) EXPECT_EQ(qe::install_reach(line), reach) << line;
}

// Refused and near-limit agents share one vague sentence, and shown_passed leaves them out of its
// list.
TEST(PassedOverTexts, ShowOnlyAgentsThatAreNotLoggedInOrTurnedOff) {
  EXPECT_EQ(not_signed_in("claude").text(), "Claude Code is not logged in here");
  EXPECT_EQ(refused("codex").text(), "Codex isn't available right now");
  EXPECT_EQ(near_limit("grok").text(), "Grok Build isn't available right now");
  EXPECT_EQ(not_allowed("devin").text(), "Devin is turned off in your Quorb settings");
  EXPECT_EQ(not_allowed("vertex").text(), "vertex is turned off in your Quorb settings");

  const std::vector<Passed> list = {refused("claude"), not_signed_in("codex"), not_allowed("devin")};
  EXPECT_EQ(qe::shown_passed(list), "Codex is not logged in here; Devin is turned off in your Quorb settings");
  // The requested agent's own reason comes first, with "it" for its name, then the other agents
  // that may be shown. Claude was refused, so it isn't mentioned. The "v" would be used if the
  // requested agent were the one running, so it doesn't appear here.
  EXPECT_EQ(qe::requested_reason("opencode", list, "codex", "v", "is running."),
            "You asked for Codex; it is not logged in here; Devin is turned off in your Quorb settings, so OpenCode "
            "is running.");
  EXPECT_EQ(qe::requested_reason("opencode", list, std::nullopt, "v", "c"), std::nullopt);
}

// The two texts share their opening and differ in the ending: started says what is running now,
// and text says who will do the work.
TEST(RunnerTexts, StartedLineAndTextForEveryCase) {
  // Put after the agent's name when nobody passed over has to be explained, or after "it" when the
  // requested agent is the one that runs.
  const std::string verb = "is logged in and has capacity.";
  struct Case {
    Runner runner;
    std::string started;
    std::string text;
  };
  // A request changes the form of the sentence: without one, the passed-over agents are named and
  // "using Codex" follows; with one, it opens with "You asked for". A requested agent that isn't
  // in the passed list gets the general "it can't run here now". The two states in which nothing
  // runs give the same sentence for both texts, and it speaks of agents logged in on this
  // computer, unlike the one from unavailable.
  const std::vector<Case> cases = {
      {{Runner::Runs{"claude", "opus", {}, std::nullopt}},
       "Claude Code is logged in and has capacity.",
       "Claude Code will do this."},
      {{Runner::Runs{"codex", "gpt", {not_signed_in("claude")}, std::nullopt}},
       "Claude Code is not logged in here; using Codex.",
       "Claude Code is not logged in here; Codex will do this."},
      {{Runner::Runs{"codex", "gpt", {near_limit("claude")}, "claude"}},
       "You asked for Claude Code; it isn't available right now, so Codex is running.",
       "You asked for Claude Code; it isn't available right now, so Codex will do this."},
      {{Runner::Runs{"codex", "gpt", {not_allowed("devin")}, "claude"}},
       "You asked for Claude Code; it can't run here now; Devin is turned off in your Quorb settings, so Codex is "
       "running.",
       "You asked for Claude Code; it can't run here now; Devin is turned off in your Quorb settings, so Codex will "
       "do this."},
      // The requested agent runs: nobody passed over is mentioned.
      {{Runner::Runs{"claude", "opus", {not_signed_in("codex")}, "claude"}},
       "You asked for Claude Code; it is logged in and has capacity.",
       "You asked for Claude Code; it will do this."},
      // The requested agent twice in the list: its first record gives the clause, and
      // neither is among the other sentences.
      {{Runner::Runs{"codex", "gpt", {refused("claude"), not_signed_in("claude"), not_signed_in("devin")}, "claude"}},
       "You asked for Claude Code; it isn't available right now; Devin is not logged in here, so Codex is running.",
       "You asked for Claude Code; it isn't available right now; Devin is not logged in here, so Codex will do "
       "this."},
      // Refused and near-limit agents are not named unless requested.
      {{Runner::Runs{"claude", "opus", {refused("codex"), near_limit("grok")}, std::nullopt}},
       "Claude Code is logged in and has capacity.",
       "Claude Code will do this."},
      {{Runner::Runs{"vertex", "gemini", {}, std::nullopt}},
       "vertex is logged in and has capacity.",
       "vertex will do this."},
      {{Runner::NotSignedIn{}},
       "No coding agent is logged in on this computer. Log in to one, then ask again: Codex (run `codex login`); "
       "Claude Code (run `claude` and log in).",
       "No coding agent is logged in on this computer. Log in to one, then ask again: Codex (run `codex login`); "
       "Claude Code (run `claude` and log in)."},
      {{Runner::NoCapacity{1'700'000'000}},
       "No coding agent logged in on this computer is available right now; try again after 2023-11-14 22:13 UTC.",
       "No coding agent logged in on this computer is available right now; try again after 2023-11-14 22:13 UTC."},
      {{Runner::NoCapacity{}},
       "No coding agent logged in on this computer is available right now.",
       "No coding agent logged in on this computer is available right now."},
  };
  // Both texts are checked for the same runner, so a case that changes one form without the other
  // is noticed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.runner.started(verb), c.started);
    EXPECT_EQ(c.runner.text(), c.text);
  }
}

}  // namespace velquarine_chat_texts_test
