// The briefing: knowledge entries and notes, the inputs gathered from the judge's
// state and evidence, and the document assembled under its cap.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "platform/text.h"
#include "quorb_delegate/briefing_knowledge.h"
#include "quorb_delegate/delegate/briefing.h"

namespace briefing_test {

namespace bk = quorb_delegate::briefing_knowledge;
namespace dg = quorb_delegate::delegate;
using Json = nlohmann::ordered_json;

// The lead-in starts from a default text. kept_note and note replace it once one of them holds
// more than whitespace, and each section shows only the scores that are present.
TEST(BriefingKnowledge, NotesAndSections) {
  bk::Knowledge knowledge;
  EXPECT_EQ(knowledge.lead_in(), bk::default_lead_in);
  knowledge.kept_note = "   ";
  EXPECT_EQ(knowledge.lead_in(), bk::default_lead_in);
  // Surrounding newlines are trimmed and the two notes are joined by one space, kept_note first,
  // so "\n\nKept.\n" and "Second." give "Kept. Second."
  knowledge.kept_note = "\n\nKept.\n";
  knowledge.note = "Second.";
  EXPECT_EQ(knowledge.lead_in(), "Kept. Second.");

  // The sixteen-character hash is cut to its first twelve, the body's trailing blanks shrink to
  // one newline, and 0.857 is rounded to 0.86.
  bk::Entry entry{"git.reflog", 3, "body text \n\n  ", "0123456789abcdef", std::nullopt, 0.857};
  EXPECT_EQ(entry.section(), "### git.reflog (version 3, sha256 0123456789ab, Orwick p=0.86)\n\nbody text\n");
  entry.p = std::nullopt;
  // A hash shorter than twelve characters is shown whole, and without p the Orwick part of the
  // heading goes, comma included.
  entry.sha256 = "abc";
  EXPECT_EQ(entry.section(), "### git.reflog (version 3, sha256 abc)\n\nbody text\n");
  EXPECT_EQ(bk::two_decimals(0.5), "0.50");
  EXPECT_EQ(bk::two_decimals(1), "1.00");

  EXPECT_TRUE(bk::Entry::from_json(Json::parse(R"({"id":"a","version":1,"text":"t","sha256":"s","p":0.5})")));
  // A "p" in the JSON object is accepted but not read into the entry, so p stays unset after
  // parsing.
  EXPECT_FALSE(bk::Entry::from_json(Json::parse(R"({"id":"a","version":1,"text":"t","sha256":"s","p":0.5})"))->p);
  // The version must be a whole number that is not negative: -1 and 1.5 both make from_json return
  // an error.
  EXPECT_FALSE(bk::Entry::from_json(Json::parse(R"({"id":"a","version":-1,"text":"t","sha256":"s"})")));
  EXPECT_FALSE(bk::Entry::from_json(Json::parse(R"({"id":"a","version":1.5,"text":"t","sha256":"s"})")));
  // The array form is read by position (id, version, text, sha256, score), so 0.25 lands in score
  // and not in p.
  EXPECT_EQ(bk::Entry::from_json(Json::parse(R"(["a",2,"t","s",0.25])"))->score, 0.25);
  EXPECT_EQ(bk::Entry::from_json(Json::parse(R"({"version":1,"text":"t","sha256":"s"})")).error(),
            "missing field `id`");
}

dg::BriefingInputs plain_inputs(std::string task) {
  dg::BriefingInputs inputs;
  inputs.task = std::move(task);
  inputs.conclusion = "Nothing ran.";
  inputs.directions = "Go.";
  return inputs;
}

// The cap that leaves `budget` characters for the body with this lead and tail.
std::uint64_t cap_for(std::uint64_t budget, std::string_view lead, std::string_view directions) {
  // This tail has to match the closing section of the document character for character, or the
  // cuts tested below move. With "Go." it is 20 characters, so a budget of 1,000 and the lead "L"
  // give a cap of 1,053.
  const std::string tail = "\n## What to do\n\n" + std::string(directions) + "\n";
  // Characters are counted, not bytes, because an ellipsis is one character but three bytes in
  // UTF-8.
  return budget + platform::text::char_count(lead) + platform::text::char_count(tail) + 32;
}

TEST(BriefingDocument, TheTaskIsCutToTheBudget) {
  // A cap of 10 is smaller than the lead and the tail together. Both are still written in full and
  // the task shrinks to a bare ellipsis, so the text may be longer than its cap.
  const dg::Briefing tiny = dg::Briefing::build_under_knowing("Lead.\n\n", plain_inputs("Fix it."), {}, 10);
  EXPECT_EQ(tiny.text, "Lead.\n\n## The task\n\n\xE2\x80\xA6\n\n## What to do\n\nGo.\n");
  EXPECT_EQ(tiny.omitted.front(), "instruction tail (27 characters)");
  EXPECT_EQ(tiny.included, std::vector<std::string>{"instruction"});

  // Of the 1,000 characters, 20 go to what surrounds the task, which leaves room for 980 of the
  // 990 and names 10 as left out.
  const dg::Briefing cut = dg::Briefing::build_under_knowing("L", plain_inputs(std::string(990, 'x')), {},
                                                             cap_for(1'000, "L", "Go."));
  EXPECT_EQ(cut.omitted.front(), "instruction tail (10 characters)");
  EXPECT_NE(cut.text.find(std::string(980, 'x') + "\xE2\x80\xA6\n"), std::string::npos);
  // Together with the search above, this pins the cut exactly: 980 in a row are there and 981 are
  // not.
  EXPECT_EQ(cut.text.find(std::string(981, 'x')), std::string::npos);
}

TEST(BriefingDocument, ItemsFitOrAreNamedWithTheirSize) {
  dg::BriefingInputs inputs = plain_inputs("Task.");
  // The first requirement alone is longer than the budget of 330 set below. It is skipped and
  // named with its size, while the short one after it still gets in.
  inputs.requirements = {{std::string(400, 'r'), std::nullopt}, {"short", 0.875}};
  inputs.commands = {{std::string(250, 'c'), 2}, {"ls", std::nullopt}};
  inputs.last_output = "out";
  inputs.conclusion = "See ## Files by relevance below.";
  inputs.files = {{"a.txt", std::nullopt, "A"}, {"b.txt", 0.5, "b"}};
  const std::uint64_t cap = cap_for(330, "", "Go.");
  const dg::Briefing briefing = dg::Briefing::build_under_knowing("", inputs, {}, cap);
  const std::string& text = briefing.text;
  // rfind with position 0 works as a prefix test, so the size in the brackets is left open.
  EXPECT_EQ(briefing.omitted.front().rfind("requirement 1 (", 0), 0u);
  EXPECT_NE(text.find("\n## Requirements and whether Orwick judged them met\n\n- short (p=0.88)\n"), std::string::npos);
  // The heading inside the conclusion suppresses the files' own heading.
  EXPECT_NE(text.find("See ## Files by relevance below.\n### a.txt (not judged)\n\n```\nA\n```\n"), std::string::npos);
  // Under a generous cap the remaining limits are those on single items: the 250-character command
  // is still cut to 200 and an ellipsis, without counting as omitted.
  const dg::Briefing roomy = dg::Briefing::build_under_knowing("", inputs, {}, 100'000);
  EXPECT_NE(roomy.text.find("1. `" + std::string(200, 'c') + "\xE2\x80\xA6` \xE2\x86\x92 exit 2\n"), std::string::npos);
  EXPECT_NE(roomy.text.find("2. `ls` \xE2\x86\x92 no exit code\n"), std::string::npos);
  EXPECT_NE(roomy.text.find("\n## The last command's output\n\n```\nout\n```\n"), std::string::npos);
  EXPECT_TRUE(roomy.omitted.empty());
}

TEST(BriefingDocument, RoomIsKeptForThePresenceFile) {
  dg::BriefingInputs inputs = plain_inputs("Task.");
  inputs.conclusion = std::string(100, 'k');
  inputs.files = {{std::string(dg::presence_file), 1.0, std::string(200, 'p')}, {"later.txt", 0.5, "x"}};
  // A conclusion of 100 characters would fit a budget of 400 by itself. It is dropped because the
  // presence file's 200 characters and their heading are set aside first, and the small later.txt
  // fits in what is left.
  const dg::Briefing briefing = dg::Briefing::build_under_knowing("", inputs, {}, cap_for(400, "", "Go."));
  // front() on an empty vector is undefined, so the test has to stop here if nothing was omitted.
  ASSERT_FALSE(briefing.omitted.empty());
  EXPECT_EQ(briefing.omitted.front().rfind("explorer conclusion (", 0), 0u);
  EXPECT_NE(std::find(briefing.included.begin(), briefing.included.end(), "file later.txt"), briefing.included.end());
  EXPECT_NE(std::find(briefing.included.begin(), briefing.included.end(), "file environment (presence probes)"),
            briefing.included.end());

  bk::Knowledge knowledge;
  knowledge.note = "Noted.";
  // A note without entries or flagged statements brings no knowledge section into the document.
  const dg::Briefing bare = dg::Briefing::build_under_knowing("", plain_inputs("Task."), knowledge, 100'000);
  EXPECT_EQ(bare.text.find("knowledge base says"), std::string::npos);
  // The first entry is larger than the whole cap of 2,000, so it is named by id and version in the
  // "Left out" line, and the second still follows the lead-in directly.
  knowledge.entries = {bk::Entry{"big", 1, std::string(5'000, 'b'), "s", std::nullopt, std::nullopt},
                       bk::Entry{"small", 2, "tiny", "s", std::nullopt, std::nullopt}};
  knowledge.flagged = {{"the output is sorted", 0.7}};
  const dg::Briefing some = dg::Briefing::build_under_knowing("", plain_inputs("Task."), knowledge, 2'000);
  EXPECT_NE(some.text.find("## What Quorb's knowledge base says\n\n" + knowledge.lead_in() + "\n\n### small"),
            std::string::npos);
  EXPECT_NE(some.text.find("Left out for length: big v1.\n"), std::string::npos);
  EXPECT_NE(some.text.find("- the output is sorted (Orwick p=0.70)\n"), std::string::npos);
}

TEST(BriefingInputs, GatheredFromTheStateAndTheEvidence) {
  quorb_delegate::state::State state;
  // Each turn holds a command, its output, its exit code and a note. The first has no command and
  // so is not counted among the commands, which leaves four.
  state.turns = {{std::nullopt, "no command", std::nullopt, "ignored"},
                 {"ls", "a\nb", 0, "n1"},
                 {"make", "", 2, "n2"},
                 {"cat", "out", 1, "n3"},
                 {"pwd", "", std::nullopt, std::string(301, 'n')}};
  state.surveyed = {{"edit.py", std::string(5'000, 'e'), 0.9, 0.8}, {"read.py", std::string(5'000, 'r'), 0.4, 0.1}};
  dg::Evidence evidence;
  evidence.requirements = {{"req", std::nullopt}};
  // The ranking goes by score, highest first, then by the larger third number (w7 with 7 before
  // the ones with 3), then by path. A missing score sorts below even a negative one.
  evidence.files = {{"a/b", {0.5, "ab", 3}},   {"a/b/c", {0.5, "abc", 3}},  {"b", {0.5, "b", 3}},
                    {"w7", {0.5, "w", 7}},     {"hi", {0.9, "hi", 0}},      {"none", {std::nullopt, "n", 0}},
                    {"neg", {-0.5, "neg", 0}}, {"edit.py", {1.0, "dup", 0}}};
  // Seven spans go in and the six latest are kept, so the first one left is that of step 1.
  for (int i = 0; i < 7; ++i) evidence.spans.push_back({"c", "o", static_cast<std::uint64_t>(i), 0.5});

  std::vector<std::string> order;
  for (const auto& [path, file] : dg::ranked(evidence)) order.push_back(*path);
  EXPECT_EQ(order, (std::vector<std::string>{"edit.py", "hi", "w7", "a/b", "a/b/c", "b", "neg", "none"}));

  // Only the last three notes are quoted, so n1 is gone, and the 301-character note is cut to 300
  // and an ellipsis.
  const auto inputs = dg::BriefingInputs::gather(state, evidence,
                                                 dg::ExplorerOutcome{dg::ExplorerOutcome::Exhausted{3}}, "task", "dir");
  EXPECT_EQ(inputs.commands.size(), 4u);
  EXPECT_EQ(inputs.last_output, "");
  EXPECT_EQ(inputs.conclusion,
            "The explorer reached its 3-step bound without a conclusion. Its last notes:\n- n2\n- n3\n- " +
                std::string(300, 'n') + "\xE2\x80\xA6");
  // The two surveyed files come first, followed by the evidence in ranked order. Counting edit.py
  // once there are nine candidates, of which eight are kept.
  ASSERT_EQ(inputs.files.size(), 8u);
  EXPECT_EQ(std::get<2>(inputs.files[0]).size(), 5'000u);
  // The surveyed edit.py, with the higher scores, keeps its 5,000 characters, while read.py is cut
  // to 4,000.
  EXPECT_EQ(std::get<2>(inputs.files[1]), std::string(4'000, 'r') + "\xE2\x80\xA6");
  EXPECT_EQ(std::get<0>(inputs.files[2]), "hi");  // the surveyed edit.py is not listed twice
  EXPECT_EQ(inputs.spans.size(), 6u);
  EXPECT_EQ(inputs.spans.front().step, 1u);

  struct Case {
    std::optional<dg::ExplorerOutcome> outcome;
    std::string conclusion;
  };
  // A bound of zero steps gives its own sentence and no notes, although the state holds some. With
  // no outcome at all the notes stand without an opening sentence.
  const std::vector<Case> cases{
      {dg::ExplorerOutcome{dg::ExplorerOutcome::Exhausted{0}},
       "No explorer ran: the policy gives it no steps. The evidence below is what the host gathered before you "
       "started."},
      {dg::ExplorerOutcome{dg::ExplorerOutcome::Concluded{"Done.", "Details."}}, "Done.\n\nDetails."},
      {std::nullopt, " Its last notes:\n- n2\n- n3\n- " + std::string(300, 'n') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dg::BriefingInputs::gather(state, evidence, c.outcome, "t", "d").conclusion, c.conclusion);
  }
  // A state without turns has no notes to quote, so the conclusion ends with the error itself.
  quorb_delegate::state::State quiet;
  EXPECT_EQ(dg::BriefingInputs::gather(quiet, {}, dg::ExplorerOutcome{dg::ExplorerOutcome::GenerationFailed{2, "boom"}},
                                       "t", "d")
                .conclusion,
            "The explorer's generation failed after 2 steps: boom");
}

}  // namespace briefing_test
