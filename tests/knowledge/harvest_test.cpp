// The harvest's reply schema, prompts and reply reader, and the evidence texts a
// model reads of a run, a trajectory, or both.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "knowledge/harvest.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace harvest_tests {

namespace fs = std::filesystem;
namespace harvest = knowledge::harvest;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

// The mark head and tail put where they cut: an ellipsis in square brackets, told apart from one
// that belongs to the text.
const std::string ellipsis_mark = "[\u2026]";

// The exact sizes are a guard against accidental edits: a changed word in a prompt fails here, and
// a deliberate change has to update the number too. Sizes count bytes, not characters.
TEST(HarvestPrompts, EachIsTwelveLinesOfItsLength) {
  struct Case {
    std::string_view text;
    std::size_t size;
  };
  for (const Case& c : std::vector<Case>{
           {harvest::run_prompt(), 1710}, {harvest::trace_prompt(), 1956}, {harvest::contrast_prompt(), 1637}}) {
    EXPECT_EQ(c.text.size(), c.size);
    // Twelve lines have eleven breaks between them, as long as the last line ends without one,
    // which the next check makes sure of.
    EXPECT_EQ(std::count(c.text.begin(), c.text.end(), '\n'), 11);
    EXPECT_FALSE(c.text.ends_with("\n"));
  }
  harvest::Record record;
  EXPECT_EQ(harvest::system_prompt(record), harvest::run_prompt());
  record.trajectory = true;
  EXPECT_EQ(harvest::system_prompt(record), harvest::trace_prompt());
  // Both flags are set now and the contrast prompt wins, so contrast must be tested before
  // trajectory.
  record.contrast = true;
  EXPECT_EQ(harvest::system_prompt(record), harvest::contrast_prompt());
}

// The order of the keys is part of what is sent, so the test compares text; comparing parsed
// objects with sorted keys would miss a change of order.
TEST(HarvestSchema, KeysInTheirOrder) {
  const std::string text = platform::json::compact(harvest::schema());
  EXPECT_TRUE(
      text.starts_with(R"({"type":"object","additionalProperties":false,"required":["entries"],)"
                       R"("properties":{"entries":{"type":"array","items":{"type":"object",)"
                       R"("additionalProperties":false,"required":["id","kind","title","summary","tags",)"
                       R"("applies_when","body","cites","updates"],"properties":{"id":{"type":"string"},)"
                       R"("kind":{"type":"string","enum":["method","edge-case","slip","environment","tool"]},)"))
      << text;
  // Searched for on its own because the prefix above ends before the tags.
  EXPECT_NE(text.find(R"("tags":{"type":"array","items":{"type":"string"}})"), std::string::npos);
}

// Gives an entry without `updates`; the argument is put in before the closing brace and so starts
// with its own comma. That lets a case leave a field out, set it to null or repeat it. The kind is
// not one the schema lists, which shows that the reader leaves that check to a later step.
std::string proposal(std::string_view changes = "") {
  return std::string(R"({"id":"a.b","kind":"product","title":"T","summary":"S","tags":[],"applies_when":"W",)"
                     R"("body":"B","cites":["c"])") +
         std::string(changes) + "}";
}

TEST(HarvestReply, ReadsFieldsAndRefusesWhatItMust) {
  struct Case {
    std::string text;
    harvest::ReplyText mode;
    bool ok;
    std::size_t entries = 0;
  };
  // Whole wants nothing but the JSON value in the text; First takes the leading value and ignores
  // what follows it.
  const auto W = harvest::ReplyText::Whole;
  const auto F = harvest::ReplyText::First;
  // Unknown members are passed over, but a known field that is missing, null or repeated refuses
  // the reply. An entry may also be an array if it gives all nine fields in order. A byte order
  // mark is refused, and First still needs a complete value.
  for (const Case& c : std::vector<Case>{
           {R"({"entries":[]})", W, true, 0},
           {R"({"entries":[)" + proposal(R"(,"updates":"")") + "," + proposal(R"(,"updates":"x","status":1)") +
                R"(],"extra":{"a":[1]}})",
            W, true, 2},
           {R"({"entries":[)" + proposal() + "]}", W, false},                      // updates missing
           {R"({"entries":[)" + proposal(R"(,"updates":null)") + "]}", W, false},  // updates null
           {R"({"entries":[)" + proposal(R"(,"updates":"","tags":null)") + "]}", W, false},
           {R"({"entries":[],"entries":[]})", W, false},                                 // repeated field
           {R"({"entries":[["a","method","T","S",["t"],"W","B",[],""]]})", W, true, 1},  // positional
           {R"({"entries":[["a","method"]]})", W, false},
           {R"({"entries":[]} and that is all)", W, false},
           {R"({"entries":[]} and that is all)", F, true, 0},
           {"\xEF\xBB\xBF{\"entries\":[]}", W, false},
           {R"({"entries":[)", F, false},
       }) {
    const auto read = harvest::read_reply(c.text, c.mode);
    // On a mismatch the output shows the text and, if reading failed, the reader's error, since
    // the cases have no names.
    EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : " -> " + read.error());
    if (read && c.ok) EXPECT_EQ(read->entries.size(), c.entries) << c.text;
  }
  const auto missing = harvest::read_reply(R"({"entries":[)" + proposal() + "]}", W);
  // The column is the end of the whole text, not of the entry: 12 characters open the list, the
  // proposal has 109 and two close it, which makes 123.
  EXPECT_EQ(missing.error(), "missing field `updates` at line 1 column 123") << missing.error();
}

// A text exactly as long as the limit comes back unchanged. A longer one keeps that many
// characters and gets the mark on top, so the result is longer than the limit; a limit of zero
// leaves the mark alone.
TEST(HarvestTexts, HeadTailAndTextOf) {
  EXPECT_EQ(harvest::head("abc", 3), "abc");
  EXPECT_EQ(harvest::head("abcd", 3), "abc" + ellipsis_mark);
  EXPECT_EQ(harvest::head("a", 0), ellipsis_mark);
  EXPECT_EQ(harvest::tail("abcd", 2), ellipsis_mark + "cd");
  EXPECT_EQ(harvest::head("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9" + ellipsis_mark);  // characters, not bytes
  EXPECT_EQ(harvest::tail("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
  EXPECT_EQ(harvest::text_of(Json(nullptr)), "");
  EXPECT_EQ(harvest::text_of(Json("s")), "s");
  // Parts of a list are joined by line breaks: an object with text gives that text, a string gives
  // itself, and anything else is written as JSON.
  EXPECT_EQ(harvest::text_of(Json::parse(R"([{"text":"a"},"b",{"type":"image"},3])")), "a\nb\n{\"type\":\"image\"}\n3");
  // The number must stay 1.0, so evidence shows a value the way the run recorded it.
  EXPECT_EQ(harvest::text_of(Json::parse(R"({"a":1.0})")), R"({"a":1.0})");
}

TEST(HarvestRecord, TheRunsOutcomeStepLogAndVerifier) {
  TempDir dir;
  // The middle knowledge item has no id and is left out of the list of entries shown.
  dir.write("run-1/summary.json",
            R"({"task":"fix","reward":1,"verifier_output":"ok\n","outcome":{"steps":3,"ending":"done",)"
            R"("knowledge":[{"id":"a"},{"x":1},{"id":"b"}]}})");
  // The log mixes good lines with ones that must be passed over: text that is not JSON, an event
  // of an unknown name, and a last line cut off in the middle, as a run that was stopped would
  // leave it. One line ends in CR LF and still has to be read.
  dir.write("run-1/events.jsonl",
            "{\"event\":\"ran\",\"result\":{\"command\":\"ls\",\"exit\":0,\"output\":\"  x\\n\"}}\n"
            "{\"event\":\"generated\",\"step\":1,\"generated\":{\"action\":{\"Ok\":{\"rationale\":\"look\","
            "\"finished\":true}}}}\r\n"
            "not json\n"
            "{\"event\":\"generated\",\"generated\":{\"action\":{\"Err\":\"bad\"}}}\n"
            "{\"event\":\"tested\",\"results\":[{\"exit\":0},{\"exit\":1},{\"exit\":0.0}]}\n"
            "{\"event\":\"tested\"}\n"
            "{\"event\":\"other\"}\n"
            "{\"event\":\"ran\",\"result\":{\"comm");
  const auto record = harvest::record(dir / "run-1");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->run, "run-1");
  EXPECT_EQ(record->task, "fix");
  // A missing step number shows as 0, and a tested event without results as 0 of 0. Of the exits
  // 0, 1 and 0.0 only the first counts as a pass, because 0.0 is not an integer; hence 1 of 3.
  EXPECT_EQ(record->text,
            "Outcome: reward 1 (the task's tests passed), 3 steps, ended by \"done\".\n"
            "Knowledge entries shown: a, b.\n\n"
            "$ ls\n\u2192 exit 0: x\n"
            "Step 1: look\n(said the task is finished)\n"
            "Step 0: the reply missed the format.\nacceptance tests: 1 of 3 pass\nacceptance tests: 0 of 0 pass\n"
            "\nThe task's verifier, last lines:\nok\n\n");

  struct Case {
    std::string summary;
    std::string outcome_line;
  };
  // A reward counts as passed when it is a number of at least 1: 2 passes, while 0.99 and the
  // string "1" do not. Missing values are printed as null, so a gap in the summary stays visible
  // to the model.
  for (const Case& c : std::vector<Case>{
           {R"({"reward":2})", "Outcome: reward 2 (the task's tests passed), null steps, ended by null.\n"},
           {R"({"reward":0.99})", "Outcome: reward 0.99 (the task's tests did not all pass), null steps"},
           {R"({"reward":"1"})", "Outcome: reward \"1\" (the task's tests did not all pass)"},
           {R"({})", "Outcome: reward null (the task's tests did not all pass), null steps, ended by null.\n"
                     "Knowledge entries shown: none.\n"},
       }) {
    dir.write("r-2/summary.json", c.summary);
    // The log may be empty, but the file has to exist; the next test shows that an unreadable one
    // is an error.
    dir.write("r-2/events.jsonl", "");
    const auto r = harvest::record(dir / "r-2");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->text.starts_with(c.outcome_line)) << r->text;
  }
}

// The files are read in a fixed order, summary first, so each step of the test repairs one file to
// reach the next failure.
TEST(HarvestRecord, ReadFailuresAndBounds) {
  TempDir dir;
  const std::string shown = (dir / "r").string();
  fs::create_directories(dir / "r");
  EXPECT_EQ(harvest::record(dir / "r").error(),
            "can't read " + shown + "/summary.json: No such file or directory (os error 2)");
  dir.write("r/summary.json", "{");
  // Just the path is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(harvest::record(dir / "r").error().starts_with(shown + "/summary.json: "))
      << harvest::record(dir / "r").error();
  dir.write("r/summary.json", "{}");
  // Opening a pipe that has no writer would block for good, so the reader has to check the kind of
  // file before it reads.
  ASSERT_EQ(::mkfifo((dir / "r/events.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(harvest::record(dir / "r").error(), "can't read " + shown + "/events.jsonl: not a regular file");
  // The run is named after the last part of the path, and the root has none.
  EXPECT_EQ(harvest::record("/").error(), "the run directory has no name");
  // A trailing slash does not leave the run without a name: the call gets as far as the log. The
  // message repeats the path as it was given, which is why two slashes stand in a row.
  EXPECT_EQ(harvest::record(dir / "r/").error(),
            "can't read " + (dir / "r/").string() + "/events.jsonl: not a regular file");

  // A long step log keeps its beginning and its end within the budget, counted in characters.
  fs::remove(dir / "r/events.jsonl");
  std::string events;
  // 400 outputs of 300 characters make at least 120,000, about twice the bound checked below, so
  // the middle must go. The doubled braces are how fmt writes a single one.
  for (int i = 0; i < 400; ++i) {
    events += fmt::format(R"({{"event":"ran","result":{{"command":"{}","exit":0,"output":"{}"}}}})", i,
                          std::string(300, 'x')) +
              "\n";
  }
  dir.write("r/events.jsonl", events);
  const auto record = harvest::record(dir / "r");
  ASSERT_TRUE(record) << record.error();
  EXPECT_NE(record->text.find("\n[\u2026 later steps omitted \u2026]\n"), std::string::npos);
  // The first and the last step must both survive, so the cut has to fall between them.
  EXPECT_NE(record->text.find("$ 0\n"), std::string::npos);
  EXPECT_NE(record->text.find("$ 399\n"), std::string::npos);
  // Counted in characters because the arrows and ellipses take several bytes each.
  EXPECT_LE(platform::text::char_count(record->text), 60'100u);
}

// The first user message that is not empty becomes the statement, and later ones are dropped. The
// step count in the heading still covers all five steps, including those that add no text.
TEST(HarvestTrace, UserStepsGiveTheStatementAndOthersChunks) {
  TempDir dir;
  // In these braces a list of name and value pairs becomes an object, and one more pair of braces
  // makes an array that holds it. The agent step has one complete tool call, one without a name
  // whose arguments are a bare string, and a blank result that must leave no arrow line.
  const Json trajectory = {
      {"agent", {{"model_name", "strong"}}},
      {"steps",
       {{{"source", "user"}, {"message", ""}},
        {{"source", "user"}, {"message", {{{"text", "Solve it."}}}}},
        {{"source", "user"}, {"message", "ignored"}},
        {{"source", "agent"},
         {"message", "  thinking  "},
         {"tool_calls", {{{"function_name", "bash"}, {"arguments", {{"command", "ls"}}}}, {{"arguments", "raw"}}}},
         {"observation", {{"results", {{{"content", {{{"text", "out"}}}}}, {{"content", "  "}}}}}}},
        {{"source", "system"}}}}};
  dir.write("t.json", trajectory.dump());
  const auto record = harvest::trace_record(dir / "t.json", "the-task");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->text,
            "A winning trajectory by strong, 5 steps. The task it solved:\n\nSolve it.\n\n# What it did\n\n"
            "thinking\n[bash] ls\n[tool] \"raw\"\n\u2192 out\n");
  // A trajectory has no run folder to take a name from, so the task given by the caller serves as
  // the run's name.
  EXPECT_EQ(record->run, "the-task");
  EXPECT_TRUE(record->trajectory);
  EXPECT_FALSE(record->contrast);

  dir.write("none.json", R"({"agent":{}})");
  // No steps member means that this is the wrong kind of file. An empty list, below, is accepted
  // and gives a record with an empty statement.
  EXPECT_EQ(harvest::trace_record(dir / "none.json", "x").error(),
            (dir / "none.json").string() + " has no steps; is it an ATIF trajectory?");
  dir.write("empty.json", R"({"steps":[]})");
  EXPECT_EQ(harvest::trace_record(dir / "empty.json", "x")->text,
            "A winning trajectory by an agent, 0 steps. The task it solved:\n\n\n\n# What it did\n\n");

  // A contrast whose run fails never opens the trajectory.
  const auto contrast = harvest::contrast_record(dir / "missing-run", dir / "nowhere.json", "x");
  // Both paths are missing, and the error names the run's summary, which shows that the run is
  // read first.
  EXPECT_TRUE(contrast.error().starts_with("can't read " + (dir / "missing-run").string() + "/summary.json"));
  dir.write("run-1/summary.json", R"({"task":"other"})");
  dir.write("run-1/events.jsonl", "");
  const auto both = harvest::contrast_record(dir / "run-1", dir / "t.json", "the-task");
  ASSERT_TRUE(both) << both.error();
  // The failed run comes first and the winning trajectory after it, each under its own heading.
  EXPECT_TRUE(both->text.starts_with("## The failed run\n\nOutcome: reward null"));
  EXPECT_NE(both->text.find("\n\n## The winning trajectory\n\nA winning trajectory by strong"), std::string::npos);
  EXPECT_EQ(both->run, "run-1");
  // The summary says `other`, but the task given by the caller wins. The run's name still comes
  // from its folder.
  EXPECT_EQ(both->task, "the-task");
  EXPECT_TRUE(both->contrast);
}

// With no entries the heading stays and its place is left blank, so the layout is the same for a
// new knowledge folder.
TEST(HarvestPrompt, ExistingEntriesThenTheEvidence) {
  harvest::Record record;
  record.text = "TEXT";
  EXPECT_EQ(harvest::prompt(record, {}), "# Existing entries\n\n\n\n# The run\n\nTEXT");
  xp_ledger::entry::Entry a;
  a.id = "a.b";
  a.kind = xp_ledger::entry::Kind::EdgeCase;
  a.title = "Title";
  // The same entry twice gives two lines: the list is printed as it comes, without removing
  // duplicates.
  std::vector<xp_ledger::entry::Entry> entries = {a, a};
  // The flag changes the heading over the evidence from one run to two records; the text itself is
  // passed through as it is.
  record.contrast = true;
  EXPECT_EQ(harvest::prompt(record, entries),
            "# Existing entries\n\n- a.b (edge-case): Title\n- a.b (edge-case): Title\n\n# The two records\n\nTEXT");
}

}  // namespace harvest_tests
