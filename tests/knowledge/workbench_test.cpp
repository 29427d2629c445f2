// The curation workbench: the session file (layout, strict reading, bounds, the
// create-new save under faults), the selection and session operations, and the
// harvest through a fake proposer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codex_backend.h"
#include "knowledge/cli.h"
#include "knowledge/workbench/session.h"
#include "platform/files.h"
#include "study_fixtures.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"

namespace workbench_tests {

namespace fs = std::filesystem;
namespace wb = knowledge::workbench;
namespace harvest = knowledge::harvest;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

wb::Source source(int n) {
  // Every name carries `n`, so sources can be told apart in sorted lists; source(1) has the
  // citation `run-1 log`, which the default document and the default proposal cite.
  return {fmt::format("task-{}", n),        fmt::format("run-{}", n),     fmt::format("group-{}", n),
          "sha256:" + std::string(64, 'a'), fmt::format("run-{} log", n), fmt::format("Disclosed text {}.", n)};
}

wb::Selection selection(int sources = 1) {
  // Valid as it stands: the disclosed text holds no forbidden string, and `checks_usd` is present,
  // without which the check refuses the costs.
  wb::Selection s;
  for (int i = 1; i <= sources; ++i) s.sources.push_back(source(i));
  s.forbidden = {"SECRET"};
  s.costs = {{"acquisition_usd", std::nullopt}, {"setup_usd", 0.0}, {"checks_usd", 1.5}};
  return s;
}

// The parts of a document that tests vary. The defaults form a candidate that an edit accepts when
// source 1 is selected, so a test that sets one field knows what caused a refusal.
struct Doc {
  std::string id = "tool.curated";
  std::string status = "candidate";
  // A ready piece of YAML and not a value: a replacement needs the four spaces, the dash and the
  // final line break. The same goes for written_from; `evidence` is an inline list.
  std::string cites = "    - run-1 log\n";
  std::string written_from = "    - anything\n";
  std::string evidence = "[]";
  std::string body = "Check the exit code before trusting the output.";
};

// The pieces are pasted in without escaping. `cites:` follows the written_from placeholder
// directly, relying on the line break that ends that piece.
std::string document(const Doc& d) {
  return fmt::format(
      "---\nid: {}\nversion: 1\nkind: tool\ntitle: Curated\nsummary: >-\n  A summary.\ntags: [shell]\n"
      "applies_when: >-\n  Always.\nstatus: {}\nauthor: curator\nprovenance:\n  written_from:\n{}  cites:\n{}"
      "evidence: {}\n---\n\n{}\n",
      d.id, d.status, d.written_from, d.cites, d.evidence, d.body);
}

// Dereferences the result of start() unchecked, so it suits source counts from 1 to 16, the range
// a selection may have.
wb::Session started(int sources = 1) { return *wb::Session::start(selection(sources)); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before tests compare them
  // with a list. Hidden files are included.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- the session file ----

TEST(WorkbenchSessionFile, RendersTheFixedLayoutAndReadsItBack) {
  wb::Session s = started();
  // The numbers cover each way a cost is written: 1e16 becomes `1e+16`, 1.5e-7 keeps its exponent,
  // 0.00001 is written out, and a whole number keeps its `.0`. The two added keys also show that
  // costs come out in key order and not in the order of insertion.
  s.selection.costs["zeta_usd"] = 1e16;
  s.selection.costs["alpha_usd"] = 1.5e-7;
  s.attempts.push_back({"unknown", std::nullopt, std::nullopt, 0.0, 0.00001, {"line \"one\"\t\x01"}});
  const std::string expected = R"({
  "v": "velquarine.knowledge-workbench.v1",
  "selection": {
    "sources": [
      {
        "task": "task-1",
        "run": "run-1",
        "group": "group-1",
        "artifact": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "citation": "run-1 log",
        "disclosed": "Disclosed text 1."
      }
    ],
    "forbidden": [
      "SECRET"
    ],
    "costs": {
      "acquisition_usd": null,
      "alpha_usd": 1.5e-7,
      "checks_usd": 1.5,
      "setup_usd": 0.0,
      "zeta_usd": 1e+16
    }
  },
  "candidates": [],
  "attempts": [
    {
      "model_basis": "unknown",
      "unknown_cost_reason": null,
      "model_usd": null,
      "embedding_usd": 0.0,
      "known_lower_bound_usd": 0.00001,
      "outcomes": [
        "line \"one\"\t\u0001"
      ]
    }
  ]
})";
  // Compared byte for byte: two-space indentation, members in a fixed order, empty lists as `[]`,
  // and no line break at the end.
  EXPECT_EQ(s.render(), expected);
  TempDir dir;
  ASSERT_TRUE(s.save(dir / "s.json"));
  EXPECT_EQ(test_support::read_text(dir / "s.json"), expected);
  EXPECT_EQ(fs::status(dir / "s.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto back = wb::Session::read(dir / "s.json");
  ASSERT_TRUE(back) << back.error();
  // Equality of the whole session shows that rendering loses nothing, including the difference
  // between null and 0.0.
  EXPECT_EQ(*back, s);
}

TEST(WorkbenchSessionFile, DecodesStrictly) {
  const Json valid = Json::parse(started().render());
  // Changes a copy of the valid session, so the rows don't affect one another, and dumps it as
  // text for the decoder.
  const auto with = [&](const std::function<void(Json&)>& change) {
    Json v = valid;
    change(v);
    return v.dump();
  };
  // The three nullable members are missing too, but those may be left out; the error therefore has
  // to name `outcomes`.
  const std::string attempt_without_outcomes = R"({"model_basis": "unknown", "known_lower_bound_usd": 0})";
  struct Case {
    std::string name, text, message;
  };
  for (
      const Case& c : std::vector<Case>{
          {"upper-case V", with([](Json& v) { v["V"] = 1; }),
           "unknown field `V`, expected one of `v`, `selection`, `candidates`, `attempts`"},
          {"missing outcomes", with([&](Json& v) { v["attempts"].push_back(Json::parse(attempt_without_outcomes)); }),
           "missing field `outcomes`"},
          {"session as a string", "\"session\"", "invalid type: string \"session\", expected struct Session"},
          {"source as null", with([](Json& v) { v["selection"]["sources"][0] = nullptr; }),
           "invalid type: null, expected struct Source"},
          {"fractional revision", with([](Json& v) {
             // The other members have the right types, so the revision is the first thing the
             // decoder can object to. The negative revision below works alike, but is called an
             // invalid value and not an invalid type.
             v["candidates"].push_back({{"revision", 1.5}, {"bytes", ""}, {"digest", ""}, {"problems", Json::array()}});
           }),
           "invalid type: floating point `1.5`, expected u64"},
          {"negative revision", with([](Json& v) {
             v["candidates"].push_back({{"revision", -1}, {"bytes", ""}, {"digest", ""}, {"problems", Json::array()}});
           }),
           "invalid value: integer `-1`, expected u64"},
          {"another schema", with([](Json& v) { v["v"] = "velquarine.knowledge-workbench.v2"; }),
           "Unsupported knowledge workbench session"},
      }) {
    auto read = wb::Session::decode(c.text);
    ASSERT_FALSE(read) << c.name;
    // Only the start is compared, because a line and column follow that depend on the dumped text.
    EXPECT_TRUE(read.error().starts_with(c.message)) << c.name << ": " << read.error();
    // An unsupported schema name is well-formed JSON of the right type, so its message carries no
    // position in the text. The other errors have to say where they occurred.
    if (c.message != "Unsupported knowledge workbench session") {
      EXPECT_NE(read.error().find(" at line "), std::string::npos) << c.name << ": " << read.error();
    }
  }
  const std::string text = started().render();
  EXPECT_TRUE(wb::Session::decode(text + "\n"));
  // White space after the object is accepted, as the line above shows; anything else there is an
  // error.
  EXPECT_TRUE(wb::Session::decode(text + "x").error().starts_with("trailing characters at line"));
  // substr(1) drops the opening brace, so the new text starts with its own `v` and then continues
  // with the original one. Unlike the cost keys below, a repeated member of the session is
  // refused.
  const std::string twice = "{\"v\": \"a\", " + text.substr(1);
  EXPECT_TRUE(wb::Session::decode(twice).error().starts_with("duplicate field `v`"));
  // An attempt without its three nullable members reads them as null, and writes them back.
  Json bare = valid;
  bare["attempts"].push_back(Json::parse(R"({"model_basis": "billed", "known_lower_bound_usd": 2, "outcomes": []})"));
  auto read = wb::Session::decode(bare.dump());
  ASSERT_TRUE(read) << read.error();
  // The cost given as the integer 2 is read as 2.0, and the three members left out become empty
  // optionals.
  EXPECT_EQ(read->attempts.at(0), (wb::Attempt{"billed", std::nullopt, std::nullopt, std::nullopt, 2.0, {}}));
  EXPECT_NE(
      read->render().find("\"unknown_cost_reason\": null,\n      \"model_usd\": null,\n      \"embedding_usd\": null"),
      std::string::npos);
  // Cost keys in any order, the last of a repeated key kept, written in key order.
  Json costs = valid;
  const std::string reordered = R"({"setup_usd": 1, "checks_usd": 0, "acquisition_usd": null, "setup_usd": 1})";
  // A Json object can't hold the same key twice, so a marker string is stored first and its three
  // characters, quotes included, are replaced in the dumped text.
  costs["selection"]["costs"] = "@";
  std::string costs_text = costs.dump();
  costs_text.replace(costs_text.find("\"@\""), 3, reordered);
  auto costs_read = wb::Session::decode(costs_text);
  ASSERT_TRUE(costs_read) << costs_read.error();
  // The integers come back with `.0`, and the keys are sorted whatever order the input had.
  EXPECT_NE(
      costs_read->render().find("\"acquisition_usd\": null,\n      \"checks_usd\": 0.0,\n      \"setup_usd\": 1.0\n"),
      std::string::npos);
}

TEST(WorkbenchSessionFile, FourMiBBoundsReadingAndSaving) {
  TempDir dir;
  const std::string text = started().render();
  // Padded with spaces to exactly session_limit bytes, which leaves the JSON valid; one more space
  // in the next read crosses the limit.
  const std::string exact = text + std::string(wb::session_limit - text.size(), ' ');
  EXPECT_TRUE(wb::Session::read(dir.write("exact.json", exact)));
  EXPECT_EQ(wb::Session::read(dir.write("over.json", exact + " ")).error(), "Retained knowledge session exceeds 4 MiB");

  wb::Session big = started();
  // An empty outcome is already in place when the base size is measured, so its quotes and line
  // are counted. Each `x` then adds exactly one byte, as it needs no escaping.
  big.attempts.push_back({"unknown", std::nullopt, std::nullopt, 0.0, 0.0, {""}});
  const std::size_t base = big.render().size();
  big.attempts[0].outcomes[0] = std::string(wb::session_limit - base, 'x');
  // Guards the arithmetic: if the layout changed so that the size was off, the two saves below
  // would no longer sit on either side of the limit.
  ASSERT_EQ(big.render().size(), wb::session_limit);
  EXPECT_TRUE(big.save(dir / "fits.json"));
  big.attempts[0].outcomes[0] += "x";
  EXPECT_EQ(big.save(dir / "too-big.json").error(), "Retained knowledge session exceeds 4 MiB");
  // A refusal for size leaves no file behind, so the name stays free for a later save.
  EXPECT_FALSE(fs::exists(dir / "too-big.json"));
}

// A disk that fails the n-th write or the n-th sync.
class WorkbenchFailingDisk final : public platform::files::Writer {
 public:
  // Both numbers count from 1. The counters are raised before the comparison, so 0 never matches
  // and turns that failure off.
  WorkbenchFailingDisk(int fail_write, int fail_sync) : fail_write_(fail_write), fail_sync_(fail_sync) {}
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    // Fails without passing anything to the descriptor, as a full disk would.
    if (++writes_ == fail_write_) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    // Takes at most 4096 bytes per call and returns the count really written. Callers therefore
    // have to loop over short writes, and a larger session needs several calls, which lets a
    // failure fall in the middle of the file.
    return platform::files::system_writer().write(fd, bytes.substr(0, std::min<std::size_t>(bytes.size(), 4096)));
  }
  platform::files::Result sync(int fd) override {
    if (++syncs_ == fail_sync_) return std::unexpected(std::error_code(EIO, std::system_category()));
    return platform::files::system_writer().sync(fd);
  }

 private:
  // The counters run over the life of the object, so each case builds its own disk.
  int writes_ = 0, syncs_ = 0;
  int fail_write_, fail_sync_;
};

TEST(WorkbenchSessionFile, SaveCreatesOnceAndAFailedWriteLeavesNothing) {
  TempDir dir;
  wb::Session s = started();
  // At 4096 bytes a call, 20,000 bytes need at least five writes, so the third one exists and
  // comes when 8,192 bytes are already on disk.
  s.attempts.push_back({"unknown", std::nullopt, std::nullopt, 0.0, 0.0, {std::string(20'000, 'o')}});
  // The rows fail the first write, a write in mid-file, and the sync after all writes succeeded.
  // The last matters because data that was written but not synced doesn't count as saved.
  for (const auto& [fail_write, fail_sync, message] :
       std::vector<std::tuple<int, int, std::string>>{{1, 0, "No space left on device (os error 28)"},
                                                      {3, 0, "No space left on device (os error 28)"},
                                                      {0, 1, "Input/output error (os error 5)"}}) {
    WorkbenchFailingDisk disk(fail_write, fail_sync);
    EXPECT_EQ(s.save(dir / "out.json", disk).error(), message);
    // The folder has to be empty and not merely lack `out.json`, so a partial file under another
    // name would be caught too. It also leaves the path free for the next row.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{}) << message;
  }
  // An existing file, or a dangling link, at the path stays as it was.
  dir.write("taken.json", "mine");
  EXPECT_EQ(s.save(dir / "taken.json").error(), "File exists (os error 17)");
  EXPECT_EQ(test_support::read_text(dir / "taken.json"), "mine");
  // The link points to a path that doesn't exist. Following it would create a file at the target,
  // so the link itself has to count as an existing file.
  fs::create_symlink(dir / "nowhere", dir / "link.json");
  EXPECT_EQ(s.save(dir / "link.json").error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // Reading never waits on a FIFO.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A plain open for reading would block here until some writer opened the FIFO, and the test
  // would hang; the file is refused by its type instead.
  EXPECT_EQ(wb::Session::read(dir / "fifo").error(), "not a regular file");
  EXPECT_EQ(wb::Session::read(dir / "missing").error(), "No such file or directory (os error 2)");
}

// ---- selection and session operations ----

TEST(WorkbenchSelection, CheckHoldsEachLimit) {
  using Change = std::function<void(wb::Selection&)>;
  // One message covers every fault in a source, and the one below covers costs, so the case name
  // printed on failure is what tells the rows apart.
  constexpr std::string_view bad_source = "Invalid retained source reference or disclosure bound";
  constexpr std::string_view bad_policy = "Invalid disclosure policy or cost";
  struct Case {
    std::string name;
    Change change;
    std::string_view message;  // empty: passes
  };
  // Has the right length and prefix, so the capital digits are the sole reason for its refusal.
  const std::string upper = "sha256:" + std::string(64, 'A');
  // Limits are tested on both sides: 16 and 17 sources, 1024 and 1025 bytes of task, 60,000 and
  // 60,001 bytes of disclosed text. The blank run includes U+3000, a space outside ASCII, so
  // blankness is not judged by ASCII spaces alone. Forbidden strings are sought in the disclosed
  // text but not in the task, and a cost of negative zero is not negative.
  for (const Case& c : std::vector<Case>{
           {"sixteen sources", [](wb::Selection& s) { s.sources.assign(16, source(1)); }, ""},
           {"seventeen", [](wb::Selection& s) { s.sources.assign(17, source(1)); }, "Select 1 to 16 retained sources"},
           {"none", [](wb::Selection& s) { s.sources.clear(); }, "Select 1 to 16 retained sources"},
           {"task of 1024 bytes", [](wb::Selection& s) { s.sources[0].task = std::string(1024, 't'); }, ""},
           {"task of 1025 bytes", [](wb::Selection& s) { s.sources[0].task = std::string(1025, 't'); }, bad_source},
           {"blank run", [](wb::Selection& s) { s.sources[0].run = " \t\u3000"; }, bad_source},
           {"upper-case artifact", [&](wb::Selection& s) { s.sources[0].artifact = upper; }, bad_source},
           {"63 digits", [](wb::Selection& s) { s.sources[0].artifact.pop_back(); }, bad_source},
           {"65 digits", [](wb::Selection& s) { s.sources[0].artifact += "a"; }, bad_source},
           {"disclosed 60000", [](wb::Selection& s) { s.sources[0].disclosed = std::string(60'000, 'd'); }, ""},
           {"disclosed 60001", [](wb::Selection& s) { s.sources[0].disclosed = std::string(60'001, 'd'); }, bad_source},
           {"forbidden disclosed", [](wb::Selection& s) { s.sources[0].disclosed = "a SECRET"; },
            wb::forbidden_message},
           {"empty forbidden string",
            [](wb::Selection& s) {
              // The costs are cleared as well, which by itself gives the cost message. Getting the
              // forbidden message shows that the disclosure is judged before the costs.
              s.forbidden.push_back("");
              s.costs.clear();
            },
            wb::forbidden_message},
           {"forbidden in a task passes", [](wb::Selection& s) { s.sources[0].task = "SECRET task"; }, ""},
           {"negative cost", [](wb::Selection& s) { s.costs["setup_usd"] = -0.01; }, bad_policy},
           {"negative zero", [](wb::Selection& s) { s.costs["setup_usd"] = -0.0; }, ""},
           {"infinite cost", [](wb::Selection& s) { s.costs["extra_usd"] = INFINITY; }, bad_policy},
           {"missing checks_usd", [](wb::Selection& s) { s.costs.erase("checks_usd"); }, bad_policy},
           {"extra key", [](wb::Selection& s) { s.costs["travel_usd"] = 3.0; }, ""},
       }) {
    // Each case starts from a fresh valid selection, so its one change decides the result.
    wb::Selection s = selection();
    c.change(s);
    const auto checked = s.check();
    // A pass is turned into an empty string, so that accepted and refused cases share one
    // comparison.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.message) << c.name;
  }
}

// Follows the session through a clean edit, an edit with a lint problem, and a row of refused
// ones. An edit rewrites provenance before storing, so the candidate's bytes differ from the text
// passed in.
TEST(WorkbenchSession, EditAppendsTheNormalisedCandidate) {
  wb::Session s = started(2);
  Doc d;
  // One name that belongs to no source and one that does: the first has to disappear, and the
  // second must not appear twice.
  d.written_from = "    - whatever\n    - run-2\n";
  auto first = s.edit(document(d), {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->revision, 1u);
  auto entry = xp_ledger::entry::Entry::parse(first->bytes);
  ASSERT_TRUE(entry) << entry.error().message();
  // The list is replaced by group, run and task of every selected source, sorted. With two sources
  // that makes six names, whatever the document claimed.
  EXPECT_EQ(entry->provenance.written_from,
            (std::vector<std::string>{"group-1", "group-2", "run-1", "run-2", "task-1", "task-2"}));
  // The digest covers the stored bytes and not the text given to edit(), which is why plans have
  // to take it from the candidate.
  EXPECT_EQ(first->digest, xp_ledger::entry::digest(first->bytes));
  EXPECT_EQ(first->problems, std::vector<knowledge::Problem>{});
  // Naming a selected source's task is a lint problem, stored with the candidate.
  d.body = "Seen in task-2 first.";
  auto second = s.edit(document(d), {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->revision, 2u);
  // A lint problem doesn't refuse the edit: the candidate is appended with its problem, so a
  // curator can correct it in a later revision.
  ASSERT_EQ(second->problems.size(), 1u);
  EXPECT_EQ(second->problems[0].at, "tool.curated");
  EXPECT_EQ(s.candidates.size(), 2u);
  EXPECT_EQ(s.lint({})->size(), 1u);
  // The plan pins the right digest, so the stored lint problem is the remaining obstacle. Drafting
  // a study is where problems start to block.
  EXPECT_EQ(s.draft_study(study_fixtures::valid_plan(2, second->digest)).error(),
            "Fix candidate lint problems before drafting a study");

  // Refusals leave the session as it was.
  struct Case {
    std::string name, text, message;
  };
  // Applies one change to a default Doc and renders it, so a row shows just what makes its
  // document unacceptable.
  const auto doc = [](auto change) {
    Doc x;
    change(x);
    return document(x);
  };
  // The first body alone is 131,072 bytes, exactly 128 KiB, so the front matter pushes the
  // document over. The foreign cite stands beside a valid one, which shows that every cite has to
  // be selected. The last row leaves its message empty because the parser's wording is not held
  // here, only the refusal.
  for (const Case& c : std::vector<Case>{
           {"too long", doc([](Doc& x) { x.body = std::string(131'072, 'b'); }), "Candidate exceeds 128 KiB"},
           {"forbidden", doc([](Doc& x) { x.body = "SECRET"; }), std::string(wb::forbidden_message)},
           {"admitted", doc([](Doc& x) { x.status = "admitted"; }),
            "Workbench edits require a candidate without admission evidence"},
           {"with evidence", doc([](Doc& x) { x.evidence = "[\"paired 3/3\"]"; }),
            "Workbench edits require a candidate without admission evidence"},
           {"foreign cite", doc([](Doc& x) { x.cites = "    - run-1 log\n    - https://example.com\n"; }),
            "Candidate citation is not an explicitly selected source"},
           {"not an entry", "no front matter", ""},
       }) {
    // A full copy, compared after the call: a refused edit may not append a candidate, use up a
    // revision number or alter the selection.
    const auto before = s;
    auto edited = s.edit(c.text, {});
    ASSERT_FALSE(edited) << c.name;
    if (!c.message.empty()) EXPECT_EQ(edited.error(), c.message) << c.name;
    EXPECT_EQ(s, before) << c.name;
  }
}

TEST(WorkbenchSession, ReadRechecksEveryStoredCandidate) {
  TempDir dir;
  wb::Session s = started();
  ASSERT_TRUE(s.edit(document({}), {}));
  Doc other;
  other.body = "A second revision.";
  ASSERT_TRUE(s.edit(document(other), {}));
  ASSERT_TRUE(s.save(dir / "good.json"));
  // Shows that the untouched session is readable, so the refusals below come from the changes made
  // to it.
  EXPECT_TRUE(wb::Session::read(dir / "good.json"));

  constexpr std::string_view changed = "Retained candidate identity or source provenance changed";
  wb::Session swapped = s;
  // Each candidate keeps its own bytes and digest and just changes place, so revision 2 now stands
  // first. Revisions have to match their position in the list.
  std::swap(swapped.candidates[0], swapped.candidates[1]);
  // The save succeeds: it doesn't recheck the candidates. That check belongs to read(), so a
  // session changed in memory is found out when it is next loaded.
  ASSERT_TRUE(swapped.save(dir / "swapped.json"));
  EXPECT_EQ(wb::Session::read(dir / "swapped.json").error(), changed);
  wb::Session edited = s;
  // The stored digest is left alone, so it no longer fits the bytes.
  edited.candidates[1].bytes += "More.\n";
  ASSERT_TRUE(edited.save(dir / "edited.json"));
  EXPECT_EQ(wb::Session::read(dir / "edited.json").error(), changed);

  // A task holding a forbidden string passes the selection check, but the
  // candidate's written-from list then holds it.
  wb::Session leaky = *wb::Session::start([] {
    wb::Selection sel = selection();
    // start() accepts this because the task is not searched for forbidden strings. The edit then
    // copies the task into written_from, and so into the candidate's bytes.
    sel.sources[0].task = "SECRET-task";
    return sel;
  }());
  ASSERT_TRUE(leaky.edit(document({}), {}));
  ASSERT_TRUE(leaky.save(dir / "leaky.json"));
  // The edit and the save both went through; reading is the step that searches the stored bytes
  // and refuses them.
  EXPECT_EQ(wb::Session::read(dir / "leaky.json").error(), wb::forbidden_message);
}

TEST(WorkbenchSession, DraftStudyPinsTheLastCandidate) {
  wb::Session s = started();
  // Drafting and lint both need a candidate, and both name the command that adds one.
  EXPECT_EQ(s.draft_study(study_fixtures::valid_plan()).error(),
            "The session has no candidate entry yet: kb workbench edit SESSION DOCUMENT OUTPUT adds one");
  EXPECT_EQ(s.lint({}).error(),
            "The session has no candidate entry yet: kb workbench edit SESSION DOCUMENT OUTPUT adds one");
  auto first = *s.edit(document({}), {});
  Doc next;
  next.body = "Second revision.";
  auto second = *s.edit(document(next), {});
  // The digest belongs to revision 1 of this same session. An older revision is refused like a
  // foreign one, because a study is about the last candidate.
  EXPECT_EQ(s.draft_study(study_fixtures::valid_plan(2, first.digest)).error(),
            "Study draft must pin the exact candidate bytes");
  auto plan = study_fixtures::valid_plan(2, second.digest);
  // The digest is right this time; the fault is a case whose group is that of the selected source.
  // A candidate can't be confirmed by the material it was written from.
  plan.cases[1].group = "group-1";
  EXPECT_EQ(s.draft_study(plan).error(), "Source group cannot count as confirmation");
  auto drafted = s.draft_study(study_fixtures::valid_plan(2, second.digest));
  ASSERT_TRUE(drafted) << drafted.error();
  // The task already in the plan stays first, and the source's group, run and task are added after
  // it.
  EXPECT_EQ(drafted->source_tasks, (std::vector<std::string>{"origin-task-7", "group-1", "run-1", "task-1"}));
}

// ---- the harvest ----

class FakeProposer final : public harvest::Propose {
 public:
  // What propose() returns, set by the test before the harvest. It may hold an error, which stands
  // for a failed model call.
  std::expected<harvest::Proposed, std::string> reply;
  // `calls` and `user` are mutable because propose() is const. They let a test see whether the
  // model was asked and with what text.
  mutable int calls = 0;
  mutable std::string user;

  // The first argument is ignored; the message is copied, as a view might not outlive the call.
  std::expected<harvest::Proposed, std::string> propose(std::string_view, std::string_view message) const override {
    ++calls;
    user = std::string(message);
    return reply;
  }
  std::string model() const override { return "fake-model"; }
};

// An acceptable proposal in which tests vary the id and the citation. The body has both the `##
// Details` and the `## How to check` section, and the last field, left empty, is `updates`.
harvest::Proposal proposal(std::string id, std::string cite = "run-1 log") {
  return {std::move(id),
          "tool",
          "A title",
          "A general summary.",
          {"shell"},
          "When scripts run.",
          "## Details\nCheck the exit status.\n\n## How to check\nRun it.",
          {std::move(cite)},
          ""};
}

// The amount is given twice, as the cost and as its lower bound, so an attempt recorded from it
// shows the same figure for model_usd and known_lower_bound_usd, with the basis `list_price`.
harvest::Cost list_price(double usd) { return {usd, std::nullopt, usd, codex_transport::price::Basis::ListPrice}; }

// A proposer that succeeds with these entries; the price is part of the reply because the harvest
// records it even when it refuses the entries.
FakeProposer replying(std::vector<harvest::Proposal> entries, double usd = 0.25) {
  FakeProposer p;
  p.reply = harvest::Proposed{{std::move(entries)}, list_price(usd)};
  return p;
}

TEST(WorkbenchHarvest, StagingMustBeAnEmptyPrivateFolder) {
  TempDir dir;
  FakeProposer p = replying({proposal("tool.one")});
  wb::Session s = started();
  fs::create_directory(dir / "empty");
  // The link leads to a folder that would itself be accepted, so the refusal is about the link and
  // not its target.
  fs::create_directory_symlink(dir / "empty", dir / "link");
  EXPECT_EQ(s.harvest(dir / "link", p, {}), "Harvest staging must be a regular private directory");
  // A missing folder is an error with the system's text; the harvest doesn't create staging
  // itself.
  EXPECT_EQ(s.harvest(dir / "missing", p, {}), "No such file or directory (os error 2)");
  EXPECT_EQ(s.harvest(dir.write("file", "x"), p, {}), "Harvest staging must be a regular private directory");
  fs::create_directory(dir / "used");
  fs::permissions(dir / "used", fs::perms::all);
  // A hidden file counts as content too.
  dir.write("used/.hidden", "");
  EXPECT_EQ(s.harvest(dir / "used", p, {}), "Harvest staging directory must be empty");
  // The folder was open to everyone before the call and is 0700 after it, although the harvest was
  // refused. The permissions are narrowed before the folder is checked for content.
  EXPECT_EQ(fs::status(dir / "used").permissions() & fs::perms::all, fs::perms::owner_all);

  wb::Session wide = *wb::Session::start([] {
    wb::Selection sel;
    sel = selection(16);
    // Each text is at its own limit and 16 sources are allowed, so the selection is valid.
    // Together they hold 960,000 bytes, which is more than one harvest takes.
    for (auto& src : sel.sources) src.disclosed = std::string(60'000, 'd');
    return sel;
  }());
  EXPECT_EQ(wide.harvest(dir / "empty", p, {}), "Selected disclosures exceed the harvest record bound");
  // All five refusals come before the model is asked. They cost nothing, so no attempt is recorded
  // either.
  EXPECT_EQ(p.calls, 0);
  EXPECT_TRUE(s.attempts.empty());
  EXPECT_TRUE(wide.attempts.empty());
}

TEST(WorkbenchHarvest, RetainsEachAcceptableEntryThenRecordsTheAttempt) {
  TempDir dir;
  fs::create_directory(dir / "staging");
  harvest::Proposal big = proposal("tool.big");
  // 140,000 bytes exceed the 128 KiB a candidate may have, so this entry is refused when the
  // session edits it in, after the reply as a whole was accepted.
  big.body = "## Details\n" + std::string(140'000, 'x') + "\n\n## How to check\nRun it.";
  FakeProposer p = replying({proposal("tool.one"), big, proposal("tool.two")}, 0.5);
  wb::Session s = started();
  // No error, although one entry was refused: a refusal of a single entry is noted in the
  // attempt's outcomes and the others go on.
  EXPECT_EQ(s.harvest(dir / "staging", p, {}), std::nullopt);
  // The model sees the citation right above the text it belongs to, which is how it can cite the
  // exact string that the harvest later demands.
  EXPECT_NE(p.user.find("Source citation: run-1 log\nDisclosed text 1.\n"), std::string::npos);
  ASSERT_EQ(s.candidates.size(), 2u);
  EXPECT_EQ(s.candidates[0].revision, 1u);
  // The refused entry between the two takes no revision number, so revisions stay consecutive.
  EXPECT_EQ(s.candidates[1].revision, 2u);
  EXPECT_EQ(xp_ledger::entry::Entry::parse(s.candidates[1].bytes)->id, "tool.two");
  ASSERT_EQ(s.attempts.size(), 1u);
  // One attempt for the whole harvest, with the price of the call and an outcome per entry in the
  // order proposed.
  EXPECT_EQ(s.attempts[0], (wb::Attempt{"list_price",
                                        std::nullopt,
                                        0.5,
                                        0.0,
                                        0.5,
                                        {"tool.one: candidate retained", "tool.big: refused: Candidate exceeds 128 KiB",
                                         "tool.two: candidate retained"}}));
  // Written files stay in staging; a second harvest there is refused.
  EXPECT_EQ(names_in(dir / "staging"), (std::vector<std::string>{"tool.big.md", "tool.one.md", "tool.two.md"}));
  EXPECT_EQ(s.harvest(dir / "staging", p, {}), "Harvest staging directory must be empty");
  // The second harvest stopped at the staging check, so it added no attempt.
  EXPECT_EQ(s.attempts.size(), 1u);
}

TEST(WorkbenchHarvest, TheGateRefusesForbiddenTextAndForeignCitations) {
  constexpr std::string_view outside = "Proposer returned a citation outside the selected sources";
  harvest::Proposal leaking = proposal("tool.leak");
  // In the first case this proposal comes after a good one, to show that one leak refuses the
  // reply as a whole.
  leaking.body = "## Details\nthe SECRET value";
  harvest::Proposal uncited = proposal("tool.uncited");
  uncited.cites.clear();
  struct Case {
    std::string name;
    std::vector<harvest::Proposal> reply;
    std::string_view message;
  };
  // The fifth entry cites a source that wasn't selected, so four good ones before it don't help. A
  // trailing space is enough to make a citation foreign, as it has to match exactly.
  for (const Case& c : std::vector<Case>{
           {"second entry leaks", {proposal("tool.one"), leaking}, wb::forbidden_message},
           {"no cites", {uncited}, outside},
           {"fifth cites elsewhere",
            {proposal("tool.a"), proposal("tool.b"), proposal("tool.c"), proposal("tool.d"),
             proposal("tool.e", "run-9 log")},
            outside},
           {"trailing space", {proposal("tool.a", "run-1 log ")}, outside},
       }) {
    TempDir dir;
    fs::create_directory(dir / "staging");
    FakeProposer p = replying(c.reply, 0.125);
    wb::Session s = started();
    EXPECT_EQ(s.harvest(dir / "staging", p, {}), std::string(c.message)) << c.name;
    EXPECT_TRUE(s.candidates.empty()) << c.name;
    // The gate runs before files are written, so refused text doesn't reach the disk and good
    // entries of the same reply are dropped with it.
    EXPECT_EQ(names_in(dir / "staging"), std::vector<std::string>{}) << c.name;
    ASSERT_EQ(s.attempts.size(), 1u) << c.name;
    // The call was made and paid for, so its price of 0.125 is recorded although nothing was kept.
    // The message is stored both as the reason and as the single outcome.
    EXPECT_EQ(s.attempts[0],
              (wb::Attempt{"list_price", std::string(c.message), 0.125, 0.0, 0.125, {std::string(c.message)}}))
        << c.name;
  }

  // A forbidden citation reaches the prompt: the model is never asked.
  TempDir dir;
  fs::create_directory(dir / "staging");
  FakeProposer p = replying({proposal("tool.one")});
  wb::Session s = *wb::Session::start([] {
    wb::Selection sel = selection();
    // Citations, like tasks, aren't searched when a selection is checked, so the session starts;
    // the forbidden string is found once the prompt is put together.
    sel.sources[0].citation = "SECRET log";
    return sel;
  }());
  EXPECT_EQ(s.harvest(dir / "staging", p, {}), std::string(wb::forbidden_message));
  EXPECT_EQ(p.calls, 0);
  // Unlike the staging refusals, this one is recorded as an attempt, with an unknown model cost
  // and a lower bound of zero.
  ASSERT_EQ(s.attempts.size(), 1u);
  EXPECT_EQ(s.attempts[0], (wb::Attempt{"unknown",
                                        std::string(wb::forbidden_message),
                                        std::nullopt,
                                        0.0,
                                        0.0,
                                        {std::string(wb::forbidden_message)}}));

  // A failed model call records its text as reason and outcome.
  const std::string failed =
      "the reply called no knowledge_entries tool; it said: no (the call cost $0.00100 (list_price))";
  FakeProposer broken;
  broken.reply = std::unexpected(failed);
  wb::Session t = started();
  fs::create_directory(dir / "other");
  EXPECT_EQ(t.harvest(dir / "other", broken, {}), failed);
  // The error text mentions a price, but the harvest doesn't read numbers out of it: model_usd
  // stays null and the lower bound 0.0, while the text itself is kept in full.
  EXPECT_EQ(t.attempts.at(0), (wb::Attempt{"unknown", failed, std::nullopt, 0.0, 0.0, {failed}}));
}

TEST(WorkbenchHarvest, TheCommandSavesWhatTheHarvestRetained) {
  TempDir dir;
  fs::create_directory(dir / "staging");
  const std::string sel = dir.write("selection.json", selection().to_json().dump()).string();
  const FakeProposer fake = replying({proposal("tool.one")}, 0.5);
  std::string asked;
  // Takes the place of the code that would log in and build a real proposer. It notes the model
  // name it is asked for, then hands over a copy of the fake, so the copy and not `fake` counts
  // the calls.
  const knowledge::cli::MakeProposer make = [&](std::string_view model) {
    asked = std::string(model);
    return std::expected<std::unique_ptr<harvest::Propose>, std::string>(std::make_unique<FakeProposer>(fake));
  };
  // workbench() gets the words after `workbench`, while the dispatcher in the next test gets that
  // word too.
  const std::vector<std::string> words = {"harvest", sel, (dir / "staging").string(), (dir / "out.json").string()};
  auto printed = knowledge::cli::workbench(words, make);
  ASSERT_TRUE(printed) << printed.error();
  // The command line names no model, so this is the default the harvest asks for.
  EXPECT_EQ(asked, "openai/gpt-6-luna");
  // A harvest without an error still prints the harvest_error member, as null, so the output has
  // the same members in either case.
  EXPECT_EQ(*printed, (Json{{"session", (dir / "out.json").string()}, {"harvest_error", nullptr}, {"candidates", 1}}));
  auto saved = wb::Session::read(dir / "out.json");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->candidates.size(), 1u);
  EXPECT_EQ(saved->attempts.at(0).outcomes, std::vector<std::string>{"tool.one: candidate retained"});
}

TEST(WorkbenchHarvest, TheDispatcherReachesTheCodexBackendOfItsSettings) {
  TempDir dir;
  fs::create_directory(dir / "staging");
  const std::string sel = dir.write("selection.json", selection().to_json().dump()).string();
  // The same content as proposal("tool.one"), but in the JSON form a model sends, so the decoding
  // of the reply is covered as well.
  Json entry = {{"id", "tool.one"},
                {"kind", "tool"},
                {"title", "A title"},
                {"summary", "A general summary."},
                {"tags", {"shell"}},
                {"applies_when", "When scripts run."},
                {"body", "## Details\nCheck the exit status.\n\n## How to check\nRun it."},
                {"cites", {"run-1 log"}},
                {"updates", ""}};
  // The backend serves one prepared stream: a call of the `knowledge_entries` tool whose arguments
  // are JSON packed into a string, hence the dump().
  codex_backend::CodexBackend backend({codex_backend::stream_of(
      {codex_backend::function_item("knowledge_entries", Json{{"entries", {entry}}}.dump())})});
  const harvest::Endpoints endpoints = backend.endpoints();
  knowledge::cli::Settings settings;
  // The settings hold a pointer, so `endpoints` and the backend behind it have to live until run()
  // has returned.
  settings.harvest = &endpoints;
  // run() prints to C streams, so a temporary file stands in for stdout; stderr is left as it is.
  std::FILE* out = std::tmpfile();
  const std::string output = (dir / "out.json").string();
  const auto ran = knowledge::cli::run(
      std::vector<std::string>{"workbench", "harvest", sel, (dir / "staging").string(), output}, {out, stderr},
      settings);
  // The same stream was written and is now read, which needs a reposition in between; it also goes
  // back to the start of the output.
  std::rewind(out);
  std::string printed(1 << 12, '\0');
  // The string starts at 4096 bytes, room enough for one short line, and is cut to the number of
  // bytes read.
  printed.resize(std::fread(printed.data(), 1, printed.size(), out));
  std::fclose(out);
  // Checked after the stream is closed, because a failed ASSERT leaves the test at once.
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0);
  // The path is pasted in as it stands, which fits as long as the temporary folder's name needs no
  // JSON escaping.
  EXPECT_EQ(printed, "{\"session\":\"" + output + "\",\"harvest_error\":null,\"candidates\":1}\n");
  auto saved = wb::Session::read(output);
  ASSERT_TRUE(saved) << saved.error();
  // The price here is worked out from the backend's reply instead of being handed in by a fake,
  // and it arrives in both cost members.
  EXPECT_EQ(saved->attempts.at(0), (wb::Attempt{"list_price",
                                                std::nullopt,
                                                codex_backend::kReplyUsd,
                                                0.0,
                                                codex_backend::kReplyUsd,
                                                {"tool.one: candidate retained"}}));
  // The author line names the harvest and the model, without the `openai/` prefix that the
  // previous test saw in the model's name.
  EXPECT_EQ(xp_ledger::entry::Entry::parse(saved->candidates.at(0).bytes)->author,
            "pellumbrix kb harvest (gpt-6-luna)");
}

}  // namespace workbench_tests
