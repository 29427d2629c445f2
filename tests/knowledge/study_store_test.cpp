// The study directory: freezing, opening under the owner lock, start receipts in
// schedule order, results checked against their receipts and retained evidence,
// and records written whole or not at all on a failing disk.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bundle_fixtures.h"
#include "knowledge/snapshot.h"
#include "knowledge/study.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "study_fixtures.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"

namespace study_store_tests {

namespace fs = std::filesystem;
namespace study = knowledge::study;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

// The bytes of a verified candidate snapshot of one admitted entry.
std::string candidate_bytes() {
  // The signer, version, licence and time are fixed, so only the snapshot code decides whether
  // this succeeds. The bundle holds one entry.
  auto bundle = knowledge::snapshot::create(std::vector<std::string>{bundle_fixtures::entry_text("tool.studied")},
                                            bundle_fixtures::signer(1), "guides", "1", "MIT", 1'700'000'000);
  EXPECT_TRUE(bundle) << bundle.error().message();
  // dump() without an indent gives compact text. The plan's candidate digest is taken over exactly
  // this string, so whatever gets frozen must be these bytes and not a reformatted copy.
  return knowledge::snapshot::to_json(*bundle).dump();
}

// Lists one level only. directory_iterator gives no fixed order, so the names are sorted to let
// tests compare against a literal list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads in binary so that digests and byte comparisons see the file unchanged. A file that can't
// be opened reads as an empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content, creating the file if needed. An existing file keeps its mode, since
// truncating does not recreate it.
void put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// lstat looks at the path itself, so a link would report its own mode and not its target's. The
// mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Inputs for one study in its own temporary directory. Members initialise in declaration order and
// the order matters: plan hashes candidate, and root is built from dir, so neither may move above
// what it reads. root is only a path here; creating it is left to freeze.
struct Frozen {
  TempDir dir;
  std::string candidate = candidate_bytes();
  study::Plan plan = study_fixtures::valid_plan(2, xp_ledger::entry::digest(candidate));
  fs::path root = dir / "study";
};

// A result of `started` whose run retained the given files; costs sum to 0.75.
study::Finished result_of(const study::Started& started, const fs::path& root) {
  study::Finished f;
  f.schema = "velquarine.kb-study-finish.v1";
  f.plan_digest = started.plan_digest;
  f.assignment = started.assignment.id;
  // Binds the result to the exact receipt bytes, so a later edit of the receipt breaks the chain
  // even if its assignment stays the same.
  f.started_digest = *study::started_digest(started);
  // Equal to the start time, which is the earliest value accepted: the case that subtracts 1 ms
  // from it is refused.
  f.finished_at_ms = started.started_at_ms;
  f.exit_code = 0;
  f.ending = "finished";
  f.wall_seconds = 12.5;
  f.reward = 1;
  // All three keys are needed, even at zero cost; a case below erases one and is refused. With
  // each amount known, the lower bound has to match their sum, 0.5 + 0.25 + 0.0 = 0.75.
  f.costs = {{"model_usd", 0.5}, {"orwick_usd", 0.25}, {"embedding_usd", 0.0}};
  f.known_cost_lower_bound_usd = 0.75;
  fs::create_directories(started.output);
  // The summary and events files live in the run's output directory, while the three files below
  // lie beside the receipts in the study root.
  put(started.output / "summary.json", "{\"reward\":1}");
  put(started.output / "events.jsonl", "{}\n");
  f.summary_digest = *study::file_digest(started.output / "summary.json");
  f.events_digest = *study::file_digest(started.output / "events.jsonl");
  for (const char* name : {"stdout.txt", "stderr.txt", "cleanup.json"}) {
    // The file name carries the assignment id, as in "<id>.stdout.txt", but the evidence key is
    // the bare "stdout.txt". Both forms have to stay in step for the evidence check to find the
    // file.
    const fs::path path = root / (f.assignment + "." + name);
    put(path, std::string("retained ") + name);
    f.evidence[name] = *study::file_digest(path);
  }
  return f;
}

TEST(StudyStore, FreezeWritesFourRecordsAndTheStoreOwnsTheDirectory) {
  Frozen s;
  // The odd 123 ms shows that the frozen time keeps milliseconds; a value rounded to seconds would
  // fail the frozen_at_ms check below.
  platform::clock::ManualClock clock(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
  auto store = study::Store::freeze(s.root, s.plan, s.candidate, {.clock = &clock});
  ASSERT_TRUE(store) << store.error().message();
  // The four records and the owner lock, with no temporary file left behind by the writes.
  EXPECT_EQ(names_in(s.root),
            (std::vector<std::string>{"assignments.json", "candidate.json", "frozen.json", "owner.lock", "plan.json"}));
  EXPECT_EQ(mode_of(s.root), 0700u);
  for (const auto& name : names_in(s.root)) EXPECT_EQ(mode_of(s.root / name), 0600u) << name;
  EXPECT_EQ(file_text(s.root / "candidate.json"), s.candidate);
  EXPECT_EQ(file_text(s.root / "plan.json"), *study::bytes(s.plan));
  EXPECT_EQ(store->plan_digest(), xp_ledger::entry::digest(*study::bytes(s.plan)));
  EXPECT_EQ(store->assignments(), s.plan.assignments());
  // The store reports the resolved path, which can differ from s.root when the temporary directory
  // is reached through a link. That is why later tests build expected messages from store->root().
  EXPECT_EQ(store->root(), fs::canonical(s.root));
  const Json frozen = Json::parse(file_text(s.root / "frozen.json"));
  EXPECT_EQ(frozen["frozen_at_ms"], 1'700'000'000'123u);
  EXPECT_EQ(frozen["profile"], "NIP-OPT fixed candidate; no search, no automatic promotion");

  // One owner at a time, in this process or another.
  EXPECT_EQ(study::Store::open(s.root).error().message(), "study already has an execution owner");
  // The child exits 0 when its open is refused. It leaves through _exit so that it runs neither
  // the destructors of this test's objects, such as the temporary directory's, nor the exit
  // handlers copied from the parent.
  const pid_t child = ::fork();
  if (child == 0) _exit(study::Store::open(s.root) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED tells a refusal apart from a child killed by a signal, whose status holds no exit
  // code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Overwriting the expected with an error destroys the store inside it, which gives up the lock.
  // The child has already been waited for, so no inherited descriptor is still open when the next
  // line opens the study again.
  store = std::unexpected(knowledge::Error::invalid("closed"));
  EXPECT_TRUE(study::Store::open(s.root));
}

TEST(StudyStore, FreezeRefusesBeforeCreatingAnything) {
  Frozen s;
  auto wrong = s.plan;
  // Well formed but not the digest of the candidate, so the plan itself stays valid and the
  // refusal comes from comparing it with the bytes.
  wrong.candidate_digest = study_fixtures::digest_of('d');
  EXPECT_EQ(study::Store::freeze(s.root, wrong, s.candidate).error().message(),
            "candidate bytes do not match the frozen digest");
  EXPECT_FALSE(fs::exists(s.root));
  auto invalid = s.plan;
  invalid.repetitions = 0;
  EXPECT_EQ(study::Store::freeze(s.root, invalid, s.candidate).error().message(),
            "invalid study identity, pins, or assignment bounds: repetitions is 0, wanted 1 to 20");
  EXPECT_FALSE(fs::exists(s.root));
  // A candidate the snapshot reader would refuse at open is refused here already.
  EXPECT_FALSE(study::Store::freeze(s.root, s.plan, "{}"));
  EXPECT_FALSE(fs::exists(s.root));
  // Even an empty directory at the root is refused, and it must be left empty: freeze makes the
  // directory itself and does not adopt one.
  fs::create_directory(s.root);
  EXPECT_EQ(study::Store::freeze(s.root, s.plan, s.candidate).error().message(),
            "can't make " + s.root.string() + ": File exists (os error 17)");
  EXPECT_TRUE(fs::is_empty(s.root));
}

// Each row edits one thing in a fresh frozen study and gives a part of the expected message.
TEST(StudyStore, OpenRefusesEveryChangeToTheFrozenRecords) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    std::string expected;  // empty: opens
  };
  // Plan identity ignores layout: an indented plan.json with the same values still opens. The
  // candidate is held to its bytes, so one changed character is refused. The size rows use 16 *
  // 1024 * 1024 + 1 = 16'777'217, one byte past the limit.
  const std::vector<Case> cases = {
      {"plan reformatted",
       [](const fs::path& r) { put(r / "plan.json", Json::parse(file_text(r / "plan.json")).dump(2)); }, ""},
      {"plan value changed",
       [](const fs::path& r) {
         Json plan = Json::parse(file_text(r / "plan.json"));
         // Still a well-formed plan with a plausible owner, so what catches it is the digest kept
         // in frozen.json.
         plan["owner"] = "someone else";
         put(r / "plan.json", plan.dump());
       },
       "frozen study identity changed"},
      {"plan a link",
       [](const fs::path& r) {
         // The content is unchanged and still reachable through the link, so the refusal rests on
         // the kind of file alone.
         fs::rename(r / "plan.json", r / "plan.real");
         fs::create_symlink("plan.real", r / "plan.json");
       },
       "study record must be a bounded regular file"},
      {"plan over 16 MiB", [](const fs::path& r) { fs::resize_file(r / "plan.json", 16'777'217); },
       "study record must be a bounded regular file"},
      {"frozen without plan digest",
       [](const fs::path& r) {
         Json frozen = Json::parse(file_text(r / "frozen.json"));
         // A missing digest must count as a mismatch and not as nothing to compare.
         frozen.erase("plan_digest");
         put(r / "frozen.json", frozen.dump());
       },
       "frozen study identity changed"},
      {"frozen candidate digest a number",
       [](const fs::path& r) {
         Json frozen = Json::parse(file_text(r / "frozen.json"));
         // A value of the wrong JSON type has to end in the ordinary refusal, not in an exception
         // from the JSON library.
         frozen["candidate_digest"] = 7;
         put(r / "frozen.json", frozen.dump());
       },
       "frozen study identity changed"},
      {"frozen profile changed",
       [](const fs::path& r) {
         Json frozen = Json::parse(file_text(r / "frozen.json"));
         // Neither the profile text nor the freezing time is compared on open, so changing both at
         // once still opens.
         frozen["profile"] = "other";
         frozen["frozen_at_ms"] = 1;
         put(r / "frozen.json", frozen.dump());
       },
       ""},
      {"candidate byte changed",
       [](const fs::path& r) {
         std::string c = file_text(r / "candidate.json");
         // Swaps the last character for a different one and keeps the length: text ending in '}'
         // now ends in a space. A size check alone would miss it.
         c.back() = c.back() == '}' ? ' ' : '}';
         put(r / "candidate.json", c);
       },
       "frozen study identity changed"},
      {"candidate a FIFO",
       [](const fs::path& r) {
         // A plain blocking open of a FIFO for reading waits for a writer, and none exists here.
         // The test therefore also shows that opening the study returns instead of hanging.
         fs::remove(r / "candidate.json");
         ::mkfifo((r / "candidate.json").c_str(), 0600);
       },
       "not a regular file"},
      {"candidate over 16 MiB", [](const fs::path& r) { fs::resize_file(r / "candidate.json", 16'777'217); },
       "frozen study identity changed"},
      {"assignment removed",
       [](const fs::path& r) {
         Json list = Json::parse(file_text(r / "assignments.json"));
         // Drops the last of the eight assignments. What remains is a correct prefix of the
         // schedule, so the comparison has to cover the length too.
         list.erase(list.size() - 1);
         put(r / "assignments.json", list.dump());
       },
       "frozen assignments changed"},
      {"assignment arm changed",
       [](const fs::path& r) {
         Json list = Json::parse(file_text(r / "assignments.json"));
         // Flips the arm to the other value, so the list keeps its length and every arm name in it
         // is still a known one.
         list[0]["arm"] = list[0]["arm"] == "subject" ? "baseline" : "subject";
         put(r / "assignments.json", list.dump());
       },
       "frozen assignments changed"},
      {"owner lock a folder",
       [](const fs::path& r) {
         fs::remove(r / "owner.lock");
         fs::create_directory(r / "owner.lock");
       },
       "study owner lock is not a regular file"},
      {"owner lock a link",
       [](const fs::path& r) {
         fs::remove(r / "owner.lock");
         // The link leads to an existing regular file. A check that followed links would accept
         // it, so the lock path itself must be examined.
         fs::create_symlink("plan.json", r / "owner.lock");
       },
       "study owner lock is not a regular file"},
      {"missing frozen record", [](const fs::path& r) { fs::remove(r / "frozen.json"); },
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Frozen s;
    // The returned store is a temporary that dies at the end of this statement and releases the
    // lock. Holding it in a variable would make the open below fail for having an owner already.
    ASSERT_TRUE(study::Store::freeze(s.root, s.plan, s.candidate)) << c.name;
    c.edit(s.root);
    auto opened = study::Store::open(s.root);
    if (c.expected.empty()) {
      EXPECT_TRUE(opened) << c.name << ": " << opened.error().message();
    } else {
      ASSERT_FALSE(opened) << c.name;
      // A substring match, because some errors put the path of the record in front of the expected
      // text.
      EXPECT_NE(opened.error().message().find(c.expected), std::string::npos)
          << c.name << ": " << opened.error().message();
    }
  }
  Frozen s;
  ASSERT_TRUE(study::Store::freeze(s.root, s.plan, s.candidate));
  // The target is a valid study; only reaching it through a link is refused.
  fs::create_symlink(s.root, s.dir / "link");
  EXPECT_EQ(study::Store::open(s.dir / "link").error().message(), "study root is not a directory");
}

TEST(StudyStore, AssignmentsBeginInScheduleOrderAndFinishWithCheckedResults) {
  Frozen s;
  auto store = study::Store::freeze(s.root, s.plan, s.candidate);
  ASSERT_TRUE(store) << store.error().message();
  const auto& schedule = store->assignments();
  // 2 cases x 2 repetitions x 2 arms = 8 assignments.
  ASSERT_EQ(schedule.size(), 8u);

  auto rows = store->results();
  ASSERT_TRUE(rows) << rows.error().message();
  for (const auto& row : *rows) EXPECT_EQ(row.state, study::State::NotStarted);

  auto other = schedule[0];
  // The id stays that of schedule[0], so a match on the id alone would wrongly accept this
  // assignment.
  other.repetition += 1;
  EXPECT_EQ(store->begin(other, {}).error().message(), "assignment is not in the frozen schedule");
  auto first = store->begin(schedule[0], {"pellumbrix", "task-1"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->output, store->root() / (schedule[0].id + ".run"));
  // The receipt on disk is byte for byte the encoding of the returned value, which is what lets
  // started_digest equal a digest of the file.
  EXPECT_EQ(file_text(s.root / (schedule[0].id + ".start.json")), *study::bytes(*first));
  EXPECT_EQ(*study::started_digest(*first),
            xp_ledger::entry::digest(file_text(s.root / (schedule[0].id + ".start.json"))));
  const std::string unfinished = "an earlier assignment is unfinished; retain and resolve it before continuing";
  // Both the next assignment and one further on get the same refusal: nothing may start while an
  // earlier one lacks a result.
  EXPECT_EQ(store->begin(schedule[1], {}).error().message(), unfinished);
  EXPECT_EQ(store->begin(schedule[2], {}).error().message(), unfinished);
  const std::string exists = ": File exists (os error 17)";
  // Beginning the same assignment twice runs into the existing receipt, which is never
  // overwritten, not even with another argv.
  EXPECT_EQ(store->begin(schedule[0], {"again"}).error().message(),
            "can't write " + (store->root() / (schedule[0].id + ".start.json")).string() + exists);
  rows = store->results();
  ASSERT_TRUE(rows);
  // A receipt without a result reads as Unknown: the records can't tell a run in progress from one
  // that died.
  EXPECT_EQ((*rows)[0].state, study::State::Unknown);

  study::Finished result = result_of(*first, store->root());
  auto never = result;
  never.assignment = "trial-9999";
  EXPECT_EQ(store->finish(never).error().message(), "result assignment is not in the frozen study");
  ASSERT_TRUE(store->finish(result));
  // A result can be written once. Even an identical second one is refused.
  EXPECT_EQ(store->finish(result).error().message(),
            "can't write " + (store->root() / (schedule[0].id + ".finish.json")).string() + exists);
  rows = store->results();
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ((*rows)[0].state, study::State::Finished);
  EXPECT_EQ((*rows)[0].finished, result);
  EXPECT_EQ((*rows)[1].state, study::State::NotStarted);
  auto row_json = (*rows)[0].to_json();
  ASSERT_TRUE(row_json);
  EXPECT_EQ((*row_json)["state"], "finished");
  ASSERT_TRUE(store->begin(schedule[1], {}));

  // A retained file changed afterwards stops every later read.
  put(s.root / (schedule[0].id + ".stdout.txt"), "edited");
  EXPECT_EQ(store->results().error().message(), "retained stdout.txt does not match the result");
  // schedule[1] is still unfinished at this point, yet the evidence mismatch of schedule[0] is
  // what gets reported, because begin checks the retained results as well.
  EXPECT_EQ(store->begin(schedule[2], {}).error().message(), "retained stdout.txt does not match the result");
}

// An attempt that measured nothing is moved aside whole, the receipt last, and its
// assignment can begin again; a finished or never-started assignment is never set
// aside, so a counted trial can't be run twice.
TEST(StudyStore, AnAttemptSetAsideLeavesItsAssignmentToBeginAgain) {
  Frozen s;
  auto store = study::Store::freeze(s.root, s.plan, s.candidate);
  ASSERT_TRUE(store) << store.error().message();
  const auto& schedule = store->assignments();
  const std::string refused = "only a started, unfinished assignment can be set aside";
  EXPECT_EQ(store->set_aside(schedule[0]).error().message(), refused);
  auto other = schedule[0];
  // As in begin, a changed repetition under a known id is no match for the schedule.
  other.repetition += 1;
  EXPECT_EQ(store->set_aside(other).error().message(), "assignment is not in the frozen schedule");

  const std::string id = schedule[0].id;
  // Two rounds on the same assignment show that the folder number counts up, from could-not-run-1
  // to could-not-run-2, so an earlier attempt is not overwritten.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto started = store->begin(schedule[0], {"attempt", std::to_string(attempt)});
    ASSERT_TRUE(started) << started.error().message();
    fs::create_directories(started->output);
    put(started->output / "events.jsonl", "{}\n");
    // Only stderr is left in the root, as from a run that stopped early. Setting aside must cope
    // with the absent stdout and cleanup files.
    put(s.root / (id + ".stderr.txt"), "no connection");
    auto aside = store->set_aside(schedule[0]);
    ASSERT_TRUE(aside) << aside.error().message();
    EXPECT_EQ(*aside, store->root() / fmt::format("{}.could-not-run-{}", id, attempt));
    EXPECT_EQ(names_in(*aside), (std::vector<std::string>{id + ".run", id + ".start.json", id + ".stderr.txt"}));
    EXPECT_EQ(file_text(*aside / (id + ".start.json")), *study::bytes(*started));
    EXPECT_EQ(mode_of(*aside), 0700u);
    auto rows = store->results();
    ASSERT_TRUE(rows) << rows.error().message();
    // With the receipt gone from the root, the assignment reads as never started, and the next
    // round can begin it again.
    EXPECT_EQ((*rows)[0].state, study::State::NotStarted);
  }

  auto started = store->begin(schedule[0], {"counted"});
  ASSERT_TRUE(started);
  ASSERT_TRUE(store->finish(result_of(*started, store->root())));
  EXPECT_EQ(store->set_aside(schedule[0]).error().message(), refused);
}

// Each row edits a copy of one good result and passes it through both checks; an empty expected
// text means accepted.
TEST(StudyStore, ResultChecksJudgeMetricsCostsAndEvidence) {
  Frozen s;
  auto store = study::Store::freeze(s.root, s.plan, s.candidate);
  ASSERT_TRUE(store) << store.error().message();
  auto started = store->begin(store->assignments()[0], {});
  ASSERT_TRUE(started);
  const study::Finished good = result_of(*started, store->root());
  const std::string metrics = "result does not bind the started assignment or has invalid metrics";
  const std::string bound = "cost lower bound contradicts the recorded components";
  struct Case {
    const char* name;
    std::function<void(study::Finished&)> edit;
    std::string expected;
  };
  // The cost rows work from a known sum of 0.75. With all costs known, 0.7500000005 is within
  // tolerance and 0.76 is not. With the embedding cost unknown the sum is only a floor, so 5
  // passes and 0.7 fails. Negative zero passes because -0.0 is not less than zero.
  const std::vector<Case> cases = {
      {"as run", [](study::Finished&) {}, ""},
      {"bound within tolerance", [](study::Finished& f) { f.known_cost_lower_bound_usd = 0.7500000005; }, ""},
      {"bound too high", [](study::Finished& f) { f.known_cost_lower_bound_usd = 0.76; }, bound},
      {"unknown component allows more",
       [](study::Finished& f) { f.costs["embedding_usd"] = std::nullopt, f.known_cost_lower_bound_usd = 5; }, ""},
      {"unknown component, bound below the known sum",
       [](study::Finished& f) { f.costs["embedding_usd"] = std::nullopt, f.known_cost_lower_bound_usd = 0.7; }, bound},
      {"negative cost", [](study::Finished& f) { f.costs["embedding_usd"] = -0.01; }, metrics},
      {"negative zero cost", [](study::Finished& f) { f.costs["embedding_usd"] = -0.0; }, ""},
      {"missing cost key", [](study::Finished& f) { f.costs.erase("orwick_usd"); }, metrics},
      {"reward 1.0000001", [](study::Finished& f) { f.reward = 1.0000001; }, metrics},
      {"reward null", [](study::Finished& f) { f.reward = std::nullopt; }, ""},
      {"negative zero wall time", [](study::Finished& f) { f.wall_seconds = -0.0; }, ""},
      {"finished before started", [](study::Finished& f) { f.finished_at_ms -= 1; }, metrics},
      {"other schema", [](study::Finished& f) { f.schema += "x"; }, metrics},
      {"other receipt digest", [](study::Finished& f) { f.started_digest = study_fixtures::digest_of('0'); }, metrics},
      {"evidence key in other case", [](study::Finished& f) { f.evidence["STDOUT.txt"] = f.evidence["stdout.txt"]; },
       "unknown result evidence path"},
      {"summary changed", [](study::Finished& f) { f.summary_digest = study_fixtures::digest_of('0'); },
       "retained summary.json does not match the result"},
      {"cleanup changed first in key order",
       [](study::Finished& f) {
         // All three digests are wrong at once. "cleanup.json" sorts before "stderr.txt" and
         // "stdout.txt", so it is the one the message names.
         for (auto& [k, v] : f.evidence) v = study_fixtures::digest_of('0');
       },
       "retained cleanup.json does not match the result"},
      {"no evidence reads no file",
       [](study::Finished& f) { f.summary_digest = f.events_digest = std::nullopt, f.evidence.clear(); }, ""},
  };
  for (const auto& c : cases) {
    study::Finished f = good;
    c.edit(f);
    auto checked = store->check_finished(*started, f);
    // Evidence is read only after the result itself is accepted, so a row that fails the first
    // check reports that error whatever the files hold.
    if (checked) checked = study::Store::check_evidence(store->root(), started->output, f);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.expected) << c.name;
  }
  // A missing file gives a read error with its path, distinct from the mismatch reported for
  // changed content.
  fs::remove(started->output / "summary.json");
  EXPECT_EQ(study::Store::check_evidence(store->root(), started->output, good).error().message(),
            "can't read " + (started->output / "summary.json").string() + ": No such file or directory (os error 2)");
}

// Each tampering is undone before the next, so that every message has a single cause.
TEST(StudyStore, ResultsRefuseRecordsThatDoNotChain) {
  Frozen s;
  auto store = study::Store::freeze(s.root, s.plan, s.candidate);
  ASSERT_TRUE(store) << store.error().message();
  const auto& schedule = store->assignments();
  auto started = store->begin(schedule[0], {});
  ASSERT_TRUE(started);
  ASSERT_TRUE(store->finish(result_of(*started, store->root())));
  const fs::path r = s.root;
  const std::string id0 = schedule[0].id, id1 = schedule[1].id;

  // A result without its receipt.
  fs::copy_file(r / (id0 + ".finish.json"), r / (id1 + ".finish.json"));
  EXPECT_EQ(store->results().error().message(), "result without start receipt");
  fs::remove(r / (id1 + ".finish.json"));
  // A receipt under another assignment's name.
  fs::copy_file(r / (id0 + ".start.json"), r / (id1 + ".start.json"));
  EXPECT_EQ(store->results().error().message(), "start receipt assignment differs from its path");
  fs::remove(r / (id1 + ".start.json"));
  // A result that is a link.
  fs::rename(r / (id0 + ".finish.json"), r / "kept.json");
  // The link leads to the very same bytes, so only the kind of file can be the reason for refusal.
  fs::create_symlink("kept.json", r / (id0 + ".finish.json"));
  EXPECT_EQ(store->results().error().message(), "can't read " + (store->root() / (id0 + ".finish.json")).string() +
                                                    ": study record must be a bounded regular file");
  fs::remove(r / (id0 + ".finish.json"));
  fs::rename(r / "kept.json", r / (id0 + ".finish.json"));
  // Confirms the study reads cleanly again; otherwise the next failure might come from an
  // incomplete restore.
  ASSERT_TRUE(store->results());
  // A receipt whose argv was edited still matches its assignment but no longer its result.
  Json receipt = Json::parse(file_text(r / (id0 + ".start.json")));
  // The edit changes the receipt's digest, so the started_digest stored in the result no longer
  // matches it.
  receipt["argv"] = Json::array({"edited"});
  put(r / (id0 + ".start.json"), receipt.dump());
  EXPECT_EQ(store->results().error().message(), "result chain does not match the frozen study");
}

// A disk that fails the n-th write or the n-th sync.
class StudyFailingDisk final : public platform::files::Writer {
 public:
  // Pass 0 for a kind of call that should not fail: the counters are raised before the comparison,
  // so they start at 1 and never equal 0.
  StudyFailingDisk(int fail_write, int fail_sync) : fail_write_(fail_write), fail_sync_(fail_sync) {}
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    if (++writes_ == fail_write_) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    // Writes about half of what is asked, for example 5 of 10 bytes and then 2 of the remaining 5,
    // so callers must loop over short writes. The minimum of 1 keeps a one-byte write from being
    // cut to nothing, which would never make progress.
    return platform::files::system_writer().write(fd, bytes.substr(0, std::max<std::size_t>(1, bytes.size() / 2)));
  }
  platform::files::Result sync(int fd) override {
    if (++syncs_ == fail_sync_) return std::unexpected(std::error_code(EIO, std::system_category()));
    return platform::files::system_writer().sync(fd);
  }

 private:
  int writes_ = 0, syncs_ = 0;
  int fail_write_, fail_sync_;
};

TEST(StudyStore, AFailedWriteLeavesNoPartialReceiptAndTheStudyGoesOn) {
  // On the full disk the first write stores half the receipt and the second fails, so a partial
  // file has to be cleared away. In the other row all bytes are written and only the sync fails,
  // which must count as not written too.
  for (const auto& [name, fail_write, fail_sync] :
       std::vector<std::tuple<const char*, int, int>>{{"full disk", 2, 0}, {"failed sync", 0, 1}}) {
    Frozen s;
    // Freezing uses the default writer, so its own writes and syncs don't use up the failing
    // disk's counters.
    ASSERT_TRUE(study::Store::freeze(s.root, s.plan, s.candidate)) << name;
    StudyFailingDisk disk(fail_write, fail_sync);
    auto store = study::Store::open(s.root, {.writer = &disk});
    ASSERT_TRUE(store) << name << ": " << store.error().message();
    const auto first = store->assignments()[0];
    auto refused = store->begin(first, {"argv"});
    ASSERT_FALSE(refused) << name;
    // The failure names the file it could not write.
    const std::string named = "can't write " + (store->root() / (first.id + ".start.json")).string() + ": ";
    EXPECT_TRUE(refused.error().message().starts_with(named)) << name << ": " << refused.error().message();
    EXPECT_FALSE(fs::exists(s.root / (first.id + ".start.json"))) << name;
    auto rows = store->results();
    ASSERT_TRUE(rows) << name << ": " << rows.error().message();
    EXPECT_EQ((*rows)[0].state, study::State::NotStarted) << name;
    // The counters have moved past the chosen call, so the same disk now works. The retry succeeds
    // only if the failed attempt left no receipt in the way.
    EXPECT_TRUE(store->begin(first, {"argv"})) << name;
  }
}

// A time before 1970 is clamped to 0, where a plain conversion of a negative count to unsigned
// would give a huge value. Later times come out in whole milliseconds.
TEST(StudyStore, NowIsZeroBeforeTheEpoch) {
  platform::clock::ManualClock before(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(study::now(before), 0u);
  platform::clock::ManualClock after(std::chrono::system_clock::time_point(std::chrono::milliseconds(1234)));
  EXPECT_EQ(study::now(after), 1234u);
}

}  // namespace study_store_tests
