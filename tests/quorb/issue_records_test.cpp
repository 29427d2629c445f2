// The issue flow's records as the engine reads them: the flow record and the
// publish ledger, both of which read as nothing whenever they are not whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "quorb/task/issue_run.h"
#include "quorb/task/publish.h"
#include "support/temp_dir.h"

namespace quorb_issue_records_test {
namespace {

namespace issue_run = quorb::task::issue_run;
namespace publish = quorb::task::publish;
using Json = nlohmann::ordered_json;
using quorb_access::review::PublishState;

// The smallest flow that still reads: process_id, closing, files and stage are left out. The cases
// below each change a copy of it, so it has to stay valid.
Json issue_records_flow() {
  return Json::parse(R"({"schema":"velquarine.quorb.issue-run.v1","task":"t1",
    "link":{"repository":"o/r","number":7,"url":"https://example.invalid/o/r/issues/7","title":"Fix it",
            "outcome":"working","closed":false},
    "notes":[{"after_turn":1,"text":"Found the files."}],"finished":false})");
}

TEST(IssueFlow, ReadsOnlyAWholeFlowOfTheTask) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool reads;
  };
  // One bad member spoils the whole flow: a note lacking after_turn makes load give nothing, not a
  // flow with fewer notes. The process id 4294967296 is 2^32, one above the largest unsigned
  // 32-bit value, so it must be refused and not wrapped to 0.
  const Case cases[] = {
      {"the least flow", [](Json&) {}, true},
      {"every member",
       [](Json& f) {
         f["process_id"] = 4242;
         f["closing"] = "Landed.";
         f["files"] = Json::parse(R"([{"path":"a.rs","status":"modified","added":1,"removed":null}])");
         // Here step stands before at, which selects the kind of stage, so the reader must not
         // depend on the order of members.
         f["stage"] = Json::parse(R"({"step":"recheck","at":"landing"})");
         f["later"] = "ignored";
       },
       true},
      {"null optional members",
       [](Json& f) {
         // Null has to be accepted for process_id because to_json writes an unset one that way.
         f["process_id"] = nullptr;
         f["files"] = nullptr;
         f["stage"] = nullptr;
       },
       true},
      {"a queued stage",
       [](Json& f) {
         f["stage"] = Json{{"at", "queued"}, {"entry", "q1"}};
       },
       true},
      {"another task", [](Json& f) { f["task"] = "t2"; }, false},
      {"another schema", [](Json& f) { f["schema"] = "velquarine.quorb.issue-run.v2"; }, false},
      {"no link", [](Json& f) { f.erase("link"); }, false},
      {"no notes", [](Json& f) { f.erase("notes"); }, false},
      {"finished as text", [](Json& f) { f["finished"] = "true"; }, false},
      {"a note without its turn", [](Json& f) { f["notes"][0].erase("after_turn"); }, false},
      {"a fix stage without its turn",
       [](Json& f) {
         f["stage"] = Json{{"at", "fix"}};
       },
       false},
      {"an unknown stage",
       [](Json& f) {
         f["stage"] = Json{{"at", "waiting"}};
       },
       false},
      {"an unknown landing step",
       [](Json& f) {
         f["stage"] = Json{{"at", "landing"}, {"step", "merge"}};
       },
       false},
      {"a process id above 32 bits", [](Json& f) { f["process_id"] = 4294967296ull; }, false},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    Json flow = issue_records_flow();
    c.change(flow);
    // The file is found by task id, and the task written inside must match as well: the case that
    // puts t2 into t1's file gives nothing.
    dir.write("local/t1.issue.json", flow.dump());
    EXPECT_EQ(issue_run::load(dir.path(), "t1").has_value(), c.reads) << c.name;
  }
  test_support::TempDir dir;
  EXPECT_FALSE(issue_run::load(dir.path(), "t1")) << "no file";
  // The record itself is valid, so a reader that stopped at its closing brace would wrongly accept
  // this file.
  dir.write("local/t1.issue.json", issue_records_flow().dump() + " x");
  EXPECT_FALSE(issue_run::load(dir.path(), "t1")) << "text after the value";
  dir.write("local/t1.issue.json", R"({"schema":"velquarine.quorb.issue-run.v1","task":"t1","task":"t1"})");
  EXPECT_FALSE(issue_run::load(dir.path(), "t1")) << "a member twice";
}

TEST(IssueFlow, WritesWhatItReads) {
  test_support::TempDir dir;
  Json given = issue_records_flow();
  given["finished"] = true;
  given["files"] = Json::parse(R"([{"path":"a.rs","status":"added","added":3,"removed":0}])");
  given["stage"] = Json{{"at", "fix"}, {"turn", 2}};
  dir.write("local/t1.issue.json", given.dump());
  auto flow = issue_run::load(dir.path(), "t1");
  ASSERT_TRUE(flow);
  EXPECT_TRUE(flow->finished);
  EXPECT_EQ(flow->stage, (issue_run::Stage{issue_run::Stage::Fix{2}}));
  const Json written = flow->to_json();
  // process_id was never given, yet it is written as null, while unset files and stage are dropped
  // altogether, as the end of this test shows.
  EXPECT_EQ(written["process_id"], nullptr) << "always written";
  EXPECT_EQ(written["stage"].dump(), R"({"at":"fix","turn":2})");
  EXPECT_EQ(issue_run::Flow::from_json(written).value(), *flow);
  flow->files.reset();
  flow->stage.reset();
  EXPECT_FALSE(flow->to_json().contains("files"));
  EXPECT_FALSE(flow->to_json().contains("stage"));
}

// Members other than state are fixed, so the entries of a ledger differ by state alone until a
// case changes more.
Json issue_records_publication(std::string_view state) {
  Json entry = Json::parse(R"({"operation":"push","task":"t1","base":"b","head_commit":"c1","head":"task",
    "landing":"branch","state":"pushed","branch":"task","commit":"c1","url":null,"note":""})");
  entry["state"] = state;
  return entry;
}

TEST(PublishLedger, GivesTheLastPublicationOfAWholeLedger) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool reads;
  };
  // An extra key passes at the top of the ledger but is refused within a publication. A fault in
  // publication 0 or 1 also hides the sound last one, so last gives nothing rather than answer
  // from a partly readable ledger.
  const Case cases[] = {
      {"a ledger", [](Json&) {}, true},
      {"an extra top-level key", [](Json& l) { l["later"] = 1; }, true},
      {"no branch, commit or url",
       [](Json& l) {
         for (Json& p : l["publications"]) {
           p.erase("branch");
           p.erase("commit");
           p.erase("url");
         }
       },
       true},
      {"a state in the map form",
       [](Json& l) {
         // A state may be plain text or, as here, an object whose one key is the state and whose
         // value is null.
         l["publications"][2]["state"] = Json{{"refused", nullptr}};
       },
       true},
      {"another task", [](Json& l) { l["task"] = "t2"; }, false},
      {"another schema", [](Json& l) { l["schema"] = "velquarine.quorb.publish.v2"; }, false},
      {"no publications key", [](Json& l) { l.erase("publications"); }, false},
      {"no publications", [](Json& l) { l["publications"] = Json::array(); }, false},
      {"a publication with an extra key", [](Json& l) { l["publications"][0]["extra"] = 1; }, false},
      {"a publication without its note", [](Json& l) { l["publications"][1].erase("note"); }, false},
      {"an unknown landing", [](Json& l) { l["publications"][0]["landing"] = "pull_request"; }, false},
      {"an unknown state", [](Json& l) { l["publications"][0]["state"] = "merged"; }, false},
      {"a publication that is text", [](Json& l) { l["publications"][0] = "push"; }, false},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    // nlohmann::json turns a braced list into an object when each element is a pair led by a
    // string; the three publications are objects, so their list becomes an array.
    Json ledger{{"schema", "velquarine.quorb.publish.v1"},
                {"task", "t1"},
                {"publications",
                 {issue_records_publication("uncertain"), issue_records_publication("published"),
                  issue_records_publication("pushed")}}};
    // The first two entries keep commit c1, so finding c3 below proves that the last one was
    // returned.
    ledger["publications"][2]["commit"] = "c3";
    c.change(ledger);
    dir.write("local/t1.publish.json", ledger.dump());
    const auto last = publish::last(dir.path(), "t1");
    EXPECT_EQ(last.has_value(), c.reads) << c.name;
    // Even for a file that last refuses, load gives a ledger with the task asked for: with t2
    // written inside, loaded.task is still t1.
    const auto loaded = publish::load(dir.path(), "t1");
    EXPECT_EQ(loaded.task, "t1") << c.name;
    EXPECT_EQ(loaded.schema, publish::ledger_schema) << c.name;
    // The string_view makes == compare text, where two char pointers would compare addresses. The
    // map-form case reads too, but its last state is refused, so the checks for pushed cannot
    // cover it.
    if (c.reads && std::string_view(c.name) == "a ledger") {
      EXPECT_EQ(last->state, PublishState::pushed);
      EXPECT_EQ(last->commit, std::optional<std::string>("c3"));
      EXPECT_EQ(quorb_access::review::Publication::from_json(last->to_json()), *last);
    }
  }
  test_support::TempDir dir;
  EXPECT_FALSE(publish::last(dir.path(), "t1")) << "no ledger";
  EXPECT_EQ(publish::ledger_path(dir.path(), "t1"), dir / "local" / "t1.publish.json");
}

}  // namespace
}  // namespace quorb_issue_records_test
