// The requirement map: spans of a task text, what each span names, the rule
// kinds, and the decisions from Orwick's answers or the rules alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "quorb_delegate/requirements.h"

namespace requirements_test {

namespace rq = quorb_delegate::requirements;
using Json = nlohmann::ordered_json;
using Form = rq::Form;
using Strings = std::vector<std::string>;

// Reduces the spans to text and form, so a whole split compares with one expected list. It also
// checks on the way that the offsets of a span match its text.
std::vector<std::pair<std::string, Form>> spans_of(std::string_view text) {
  std::vector<std::pair<std::string, Form>> out;
  for (const rq::Span& span : rq::split(text)) {
    // The end offset is exclusive and both offsets count bytes, so multi-byte text such as
    // "Ünïcode" must still slice exactly. A span keeps its inner line breaks and indentation
    // unchanged.
    EXPECT_EQ(text.substr(span.start, span.end - span.start), span.text);
    out.emplace_back(span.text, span.form);
  }
  return out;
}

TEST(RequirementSpans, SplitCutsSentencesLinesItemsBlocksAndRows) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, Form>> spans;
  };
  // Near pairs mark where the rules turn. "30. 40" ends a sentence but "3. 4" does not; an
  // indented line joins the item above it and a flush one starts a new span; "12." would open an
  // item but "1234." does not; a final period turns "id,name" from a row into a sentence. An
  // unclosed fence runs to the end of the text. The no-break space literal is cut in two because
  // the D of "Dr." would otherwise be read as one more hex digit of the escape.
  const std::vector<Case> cases = {
      {"", {}},
      {"  \n \n\t", {}},
      {"Install numpy. Then run the tests.",
       {{"Install numpy.", Form::Sentence}, {"Then run the tests.", Form::Sentence}}},
      {"Use e.g. Pandas for this.", {{"Use e.g. Pandas for this.", Form::Sentence}}},
      {"Ask Dr. Smith.", {{"Ask Dr. Smith.", Form::Sentence}}},
      {"See (e.g. Pandas) now. Next.", {{"See (e.g. Pandas) now.", Form::Sentence}, {"Next.", Form::Sentence}}},
      {"Ask\xC2\xA0"
       "Dr. Smith.",
       {{"Ask\xC2\xA0"
         "Dr. Smith.",
         Form::Sentence}}},
      {"Stop . Go on.", {{"Stop .", Form::Sentence}, {"Go on.", Form::Sentence}}},
      {"It costs 30. 40 is too much.", {{"It costs 30.", Form::Sentence}, {"40 is too much.", Form::Sentence}}},
      {"Take 3. 4 more follow.", {{"Take 3. 4 more follow.", Form::Sentence}}},
      {"The value is 3.14 here.", {{"The value is 3.14 here.", Form::Sentence}}},
      {"Requirements:\nRead the file.", {{"Requirements:", Form::ShortLine}, {"Read the file.", Form::Sentence}}},
      {"# Title\nRead it.", {{"# Title", Form::ShortLine}, {"Read it.", Form::Sentence}}},
      {"The script must read input\nand print totals.",
       {{"The script must read input\nand print totals.", Form::Sentence}}},
      {"- one\n- two", {{"- one", Form::ListItem}, {"- two", Form::ListItem}}},
      {"- item\n  more of it\nnext para", {{"- item\n  more of it", Form::ListItem}, {"next para", Form::ShortLine}}},
      {"- item\nsame level", {{"- item", Form::ListItem}, {"same level", Form::ShortLine}}},
      {"```sh\nmake\nstill code", {{"```sh\nmake\nstill code", Form::CodeBlock}}},
      {"id,name\n1,alice", {{"id,name\n1,alice", Form::FormatRows}}},
      {"id,name.", {{"id,name.", Form::Sentence}}},
      {"- [X] done", {{"- [X] done", Form::Checkbox}}},
      {"* [X] done", {{"* [X] done", Form::ListItem}}},
      {"1. first\n2) second\n1234. no",
       {{"1. first", Form::ListItem}, {"2) second", Form::ListItem}, {"1234. no", Form::ShortLine}}},
      {"Ünïcode starts. Éclair follows.", {{"Ünïcode starts.", Form::Sentence}, {"Éclair follows.", Form::Sentence}}},
  };
  for (const Case& c : cases) EXPECT_EQ(spans_of(c.text), c.spans) << c.text;
  const std::vector<rq::Span> spans = rq::split("One. Two.");
  // Stops the test here if the count is off, because indexing a shorter vector is undefined.
  ASSERT_EQ(spans.size(), 2U);
  // Numbering starts at 1 in text order, one ahead of the vector index.
  EXPECT_EQ(spans[0].id, "s1");
  EXPECT_EQ(spans[1].id, "s2");
}

TEST(RequirementSpans, LineFormsAndPaths) {
  EXPECT_EQ(rq::item("- [ ] a"), Form::Checkbox);
  EXPECT_EQ(rq::item("12. x"), Form::ListItem);
  // A marker needs a space and content after it: a bare "1." and "-x" give no form, not some
  // default one.
  EXPECT_EQ(rq::item("1."), std::nullopt);
  EXPECT_EQ(rq::item("-x"), std::nullopt);
  EXPECT_TRUE(rq::format_row("a|b|c"));
  EXPECT_TRUE(rq::format_row("a\tb"));
  // A comma followed by a space reads as prose, while the bare separators above make a row.
  EXPECT_FALSE(rq::format_row("a, b"));
  // A dot alone is not enough: the version, the abbreviation, the URL, the bare extension and the
  // name with a space are refused. A leading "/", "~/" or a placeholder stem is accepted, and so
  // are non-ASCII letters.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"report.csv", true}, {"src/main.rs", true}, {"<name>.json", true}, {"/etc", true},         {"~/x", true},
      {"1.2.3", false},     {"e.g.", false},       {"README", false},     {"http://a.py", false}, {"a b.py", false},
      {".py", false},       {"ab", false},         {"./-", false},        {"données.csv", true},
  };
  for (const auto& [word, expected] : paths) EXPECT_EQ(rq::looks_like_path(word), expected) << word;
}

TEST(RequirementSpans, ExtractFilesEachWordInOneList) {
  rq::Extracted e = rq::extract("Run `pytest -q` on `config.yaml` in `debug mode`; dates 2024-05-01, YYYY-MM-DD, "
                                "1.2.3, MAX_SIZE, Id and https://x.org/a.py.");
  EXPECT_EQ(e.commands, Strings({"pytest -q"}));
  // The backticked file name goes to the paths and is not repeated among the literals.
  EXPECT_EQ(e.paths, Strings({"config.yaml"}));
  EXPECT_EQ(e.formats, Strings({"YYYY-MM-DD"}));
  // The URL ends in .py yet stays a literal, without the sentence's final period. "Id" lands in no
  // list.
  EXPECT_EQ(e.literals, Strings({"debug mode", "2024-05-01", "1.2.3", "MAX_SIZE", "https://x.org/a.py"}));

  e = rq::extract("```bash\n$ make test\n$ $ ./run.sh\n```");
  // Lines of a shell fence are commands even without backticks, and repeated "$ " prompts are
  // stripped until the command itself starts.
  EXPECT_EQ(e.commands, Strings({"make test", "./run.sh"}));
  e = rq::extract("id,name\n1,alice");
  // Just the header row describes the format; the data row "1,alice" is left out.
  EXPECT_EQ(e.formats, Strings({"id,name"}));
  e = rq::extract("Output like [{\"a\": 1}] please");
  // The "[" and the "{" inside it each open an entry, and both run on to the end of the text, not
  // to the matching bracket.
  EXPECT_EQ(e.formats, Strings({"[{\"a\": 1}] please", "{\"a\": 1}] please"}));
}

TEST(RequirementSpans, RuleKinds) {
  struct Case {
    std::string text;
    std::string kind;
  };
  // Rows that hold several cues show which one wins. "You must not test it." is a check despite
  // its prohibition, and "Do not change main.py." is a constraint despite its path. A creating
  // verb without a file gives behavior, and a sentence without a cue for action falls to context.
  const std::vector<Case> cases = {
      {"Write the totals to out.csv.", "deliverable"},
      {"Create a function that sums.", "behavior"},
      {"The data is in a CSV file.", "context"},
      {"You must not test it.", "check"},
      {"Do not change main.py.", "constraint"},
      {"The attestation is here.", "check"},
      {"Please be quick.", "behavior"},
      {"\"Fix\" the loop.", "behavior"},
      {"id,name\n1,a", "constraint"},
      {"```\nx\n```", "check"},
      {"- [ ] verify output", "check"},
      {"- [ ] a file", "deliverable"},
  };
  for (const Case& c : cases) {
    const std::vector<rq::Span> spans = rq::split(c.text);
    // Each text must stay one span, since only the first is classified below.
    ASSERT_EQ(spans.size(), 1U) << c.text;
    EXPECT_EQ(rq::to_string(rq::rule_kind(spans[0], rq::extract(spans[0].text).paths)), c.kind) << c.text;
  }
}

TEST(RequirementMap, DecidesFromAnswersOrRules) {
  const std::string text = "## Setup\nWrite out.csv. The data is here. Add tests.";
  const std::vector<rq::Span> spans = rq::split(text);
  ASSERT_EQ(spans.size(), 4U);
  // Lists the kinds in span order, context spans included, so positions match s1 to s4.
  const auto kinds = [](const rq::RequirementMap& map) {
    Strings out;
    for (const rq::Placed& p : map.placed) out.push_back(std::string(rq::to_string(p.kind)));
    return out;
  };

  // Null answers leave the decision to the rules alone.
  const rq::RequirementMap rules = rq::decide(text, spans, Json(), rq::Params{});
  EXPECT_EQ(kinds(rules), Strings({"context", "deliverable", "context", "check"}));
  // Three of the four spans count, because the heading is left out.
  EXPECT_EQ(rules.coverage.unanswered_spans, 3U);
  EXPECT_EQ(rules.method, "orwick");  // the heading is never unanswered
  for (const rq::Requirement& r : rules.requirements) {
    // Certainty 2 with no probability marks a requirement decided by rule.
    EXPECT_EQ(r.certainty, 2);
    EXPECT_FALSE(r.p);
  }
  EXPECT_EQ(rules.requirements[0].id, "R1");
  // The heading is context and takes no requirement number, so the second span gets R1.
  EXPECT_EQ(rules.placed[1].requirement, "R1");
  EXPECT_EQ(rules.digest.size(), 64U);
  // Null answers, an empty object and the purely mechanical path must give equal maps.
  EXPECT_EQ(rules, rq::decide(text, spans, Json::object(), rq::Params{}));
  EXPECT_EQ(rules, rq::mechanical(text));

  // The heading ignores its 0.9 for deliverable. Context needs more than a plain majority: 0.7 is
  // not enough for s2, which falls to check at 0.3, while 0.85 is enough for s3.
  Json answers = {
      {"kind_s1", {{"probabilities", {{"deliverable", 0.9}, {"context", 0.1}}}}},
      {"kind_s2", {{"probabilities", {{"context", 0.7}, {"check", 0.3}}}}},
      {"kind_s3", {{"probabilities", {{"context", 0.85}, {"deliverable", 0.15}}}}},
      {"kind_s4", {{"choice", "constraint"}}},
      {"exhaustive_s2", {{"noul", 0.123456}}},
  };
  const rq::RequirementMap asked = rq::decide(text, spans, answers, rq::Params{});
  EXPECT_EQ(kinds(asked), Strings({"context", "check", "context", "constraint"}));
  EXPECT_TRUE(asked.placed[0].answered);
  EXPECT_TRUE(asked.placed[2].answered);
  EXPECT_EQ(asked.coverage.unanswered_spans, 0U);
  ASSERT_EQ(asked.requirements.size(), 2U);
  // The probability kept is that of the kind chosen, 0.3, not the highest one offered, 0.7.
  EXPECT_EQ(asked.requirements[0].p, 0.3);
  EXPECT_EQ(asked.requirements[0].certainty, 1);
  // Rounded to four places: 0.123456 becomes 0.1235.
  EXPECT_EQ(asked.requirements[0].exhaustive, 0.1235);
  // A bare choice counts as full probability, which gives certainty 0.
  EXPECT_EQ(asked.requirements[1].p, 1.0);
  EXPECT_EQ(asked.requirements[1].certainty, 0);
  EXPECT_EQ(asked.method, "orwick");

  // Equal highest probabilities: the name that sorts last; unknown names are behavior.
  answers = {{"kind_s2", {{"probabilities", {{"behavior", 0.4}, {"deliverable", 0.4}, {"context", 0.2}}}}},
             {"kind_s3", {{"choice", "mystery"}}},
             {"kind_s4", {{"probabilities", "not an object"}, {"choice", 7}}}};
  const rq::RequirementMap mixed = rq::decide(text, spans, answers, rq::Params{});
  EXPECT_EQ(kinds(mixed), Strings({"context", "deliverable", "behavior", "check"}));
  // The malformed answer for s4 counts as none, so the rules decide it; the unknown name for s3
  // still counts as an answer.
  EXPECT_EQ(mixed.coverage.unanswered_spans, 1U);
  // A half rounds up: 0.00005 is 0.5 units of the fourth place and becomes 1.
  EXPECT_DOUBLE_EQ(rq::round4(0.00005), 0.0001);
}

TEST(RequirementMap, IntroducedListsBecomeConstraintsAndCoverageCountsCharacters) {
  const std::string text = "Read the data. The output is as follows:\n- alpha\n- beta\n- gamma\nThat is all.\n- delta";
  const rq::RequirementMap map = rq::mechanical(text);
  Strings kinds;
  for (const rq::Placed& p : map.placed) kinds.push_back(std::string(rq::to_string(p.kind)));
  // The line ending in "as follows:" turns the three items after it into constraints. "That is
  // all." ends that reach, so "- delta" is plain context again.
  EXPECT_EQ(kinds, Strings({"context", "context", "constraint", "constraint", "constraint", "context", "context"}));
  EXPECT_EQ(map.coverage.chars, map.coverage.covered);
  EXPECT_DOUBLE_EQ(map.coverage.fraction, 1.0);

  const rq::RequirementMap blank = rq::mechanical(" \n ");
  // White space is not counted, so this text has zero characters, and the fraction is set to 1
  // where a division would have no divisor.
  EXPECT_EQ(blank.coverage.chars, 0U);
  EXPECT_DOUBLE_EQ(blank.coverage.fraction, 1.0);
  EXPECT_TRUE(blank.requirements.empty());
  EXPECT_EQ(blank.method, "rule");

  const rq::RequirementMap spaced = rq::mechanical("- Fix   the\n    loop   now, please");
  // Runs of white space, the line break included, shrink to one space; the list marker stays.
  EXPECT_EQ(spaced.criteria(12), Strings({"- Fix the loop now, please"}));
  const rq::RequirementMap long_one = rq::mechanical("Fix " + std::string(400, 'x'));
  // The cut comes at 300 characters, "Fix " plus 296, with the ellipsis added on top.
  EXPECT_EQ(long_one.criteria(12)[0], "Fix " + std::string(296, 'x') + "…");
}

TEST(RequirementMap, RequestAsksAKindForEverySpanAndExhaustiveForExamples) {
  const std::vector<rq::Span> spans = rq::split("Fix it. For example id,name.");
  const rq::Request request = rq::request("Title", std::string(8001, 'b'), spans);
  const Json questions = request.questions.to_value();
  Strings names;
  for (const auto& [name, value] : questions.items()) names.push_back(name);
  // The ordered JSON type keeps insertion order, so this checks the order of the questions too;
  // sorted keys would put exhaustive_s2 first.
  EXPECT_EQ(names, Strings({"kind_s1", "kind_s2", "exhaustive_s2"}));
  // A question points at its span by zero-based index, so s2 is spans[1].
  EXPECT_NE(questions["kind_s2"].dump().find("spans[1].text"), std::string::npos);
  EXPECT_EQ((*request.state)["spans"][0], Json({{"id", "s1"}, {"text", "Fix it."}}));
  // One character over the limit of 8000 is enough to cut the body and add the ellipsis.
  EXPECT_EQ((*request.state)["issue"]["body"].get<std::string>(), std::string(8000, 'b') + "…");
  EXPECT_NE(rq::implementation(rq::Params{}, true).digest, rq::implementation(rq::Params{}, false).digest);
  EXPECT_EQ(rq::implementation(rq::Params{}, true).name, "span kinds by Orwick");
}

}  // namespace requirements_test
