// Study plans and their records: reading, writing, validation, the schedule, the
// child run's command line, and the digests that pin files and trees.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "knowledge/study.h"
#include "nostr/contracts/json.h"
#include "platform/json_text.h"
#include "study_fixtures.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"

namespace study_tests {

namespace fs = std::filesystem;
namespace study = knowledge::study;
using Json = nlohmann::ordered_json;
using study_fixtures::digest_of;
using study_fixtures::valid_plan;
using test_support::TempDir;

// These three texts are the fixed openings of the refusals that validate() gives for whole groups
// of rules. A refusal continues with ": " and the detail, so the tests can check the group here
// and leave the exact wording to the refusal test further down.
constexpr std::string_view identity = "invalid study identity, pins, or assignment bounds";
constexpr std::string_view configuration = "invalid study configuration or insufficient aggregate reservation";
constexpr std::string_view task_identity = "invalid or repeated study task identity";

// Builds an entry that carries nothing but its list of contributing tasks; the other members keep
// their defaults. The tests use it to feed contributed names through the entries instead of
// through the plan's source_tasks.
xp_ledger::entry::Entry written_from(std::vector<std::string> names) {
  xp_ledger::entry::Entry entry;
  entry.provenance.written_from = std::move(names);
  return entry;
}

// Folds success and refusal into one string, so a single EXPECT_EQ covers both outcomes and prints
// the refusal when a plan expected to be "ok" is turned down. Entries default to none, which
// leaves source_tasks as the one source of contributed names.
std::string validation(const study::Plan& plan, std::vector<xp_ledger::entry::Entry> entries = {}) {
  auto r = plan.validate(entries);
  return r ? std::string("ok") : r.error().message();
}

// The kind of rule broken: the message before the field it names.
std::string broken_kind(const study::Plan& plan) {
  // For example, "invalid study identity, pins, or assignment bounds: repetitions is 21, wanted 1
  // to 20" comes back as the identity constant alone.
  const std::string message = validation(plan);
  for (std::string_view kind : {identity, configuration, task_identity}) {
    // The ": " is part of the match, so a longer message that merely starts with the same words is
    // not counted as this kind.
    if (message.starts_with(fmt::format("{}: ", kind))) return std::string(kind);
  }
  // Whatever has none of the three openings is returned whole: "ok" for a valid plan, or a message
  // of another form, such as the one about a source group that crosses partitions. A table row can
  // therefore expect "ok" directly.
  return message;
}

// ---- validation ----

TEST(StudyPlanValidate, FirstBrokenRuleDecides) {
  using Edit = std::function<void(study::Plan&)>;
  // One row of the table: an edit that is applied to a valid plan, and the kind of refusal it must
  // lead to, or "ok". The view refers to string literals and the constants above, so it stays
  // valid for as long as the table does.
  struct Case {
    const char* name;
    Edit edit;
    std::string_view expected;
  };
  // Limits are tested from both sides where it matters: 128 and 129 bytes, 20 and 21 repetitions,
  // 100 and 101 cases. The valid plan's total of 2.0 is exactly its reservation, so a row that
  // raises the repetitions must raise the total as well: 20 repetitions need 2 x 20 x 2 x 0.25 =
  // 20 and would otherwise be refused for the money.
  const std::vector<Case> cases = {
      {"valid", [](study::Plan&) {}, "ok"},
      {"schema", [](study::Plan& p) { p.schema = "velquarine.kb-study.v2"; }, identity},
      {"schema and provider: step 1 first",
       [](study::Plan& p) {
         // Two rules of different groups are broken at once. Expecting the identity kind fixes the
         // order: identity is checked before configuration, and the first failure is the one
         // reported.
         p.schema = "x";
         p.configuration.provider = "openrouter";
       },
       identity},
      {"study of 128 bytes", [](study::Plan& p) { p.study = std::string(128, 'A'); }, "ok"},
      {"study of 129 bytes", [](study::Plan& p) { p.study = std::string(129, 'a'); }, identity},
      {"study with a dot", [](study::Plan& p) { p.study = "a.b"; }, identity},
      {"study mixes case, digits, - and _", [](study::Plan& p) { p.study = "_Ab-9_"; }, "ok"},
      {"blank owner", [](study::Plan& p) { p.owner = " \t\u3000"; }, identity},
      {"relative binary", [](study::Plan& p) { p.binary = "bin/pellumbrix"; }, identity},
      {"relative tasks root", [](study::Plan& p) { p.tasks_root = "tasks"; }, identity},
      {"upper-case digest", [](study::Plan& p) { p.binary_digest = "sha256:" + std::string(63, 'a') + "A"; }, identity},
      {"63 digits", [](study::Plan& p) { p.candidate_digest = "sha256:" + std::string(63, 'a'); }, identity},
      {"65 digits", [](study::Plan& p) { p.candidate_digest = "sha256:" + std::string(65, 'a'); }, identity},
      {"repetitions 20", [](study::Plan& p) { p.repetitions = 20, p.max_total_usd = 1e9; }, "ok"},
      {"repetitions 21", [](study::Plan& p) { p.repetitions = 21, p.max_total_usd = 1e9; }, identity},
      {"repetitions 0", [](study::Plan& p) { p.repetitions = 0; }, identity},
      {"no cases", [](study::Plan& p) { p.cases.clear(); }, identity},
      {"101 cases", [](study::Plan& p) { p = valid_plan(101); }, identity},
      {"100 cases", [](study::Plan& p) { p = valid_plan(100); }, "ok"},
      {"provider", [](study::Plan& p) { p.configuration.provider = "Codex"; }, configuration},
      {"cost basis", [](study::Plan& p) { p.configuration.cost_basis = "estimate"; }, configuration},
      {"retrieval", [](study::Plan& p) { p.configuration.retrieval_mode = "hybrid"; }, configuration},
      {"decision URL with a slash",
       [](study::Plan& p) { p.configuration.decision_base_url = "https://api.vantelby.com/"; }, configuration},
      {"blank decision model", [](study::Plan& p) { p.configuration.decision_model = "   "; }, configuration},
      {"padded decision model", [](study::Plan& p) { p.configuration.decision_model = " m "; }, "ok"},
      {"empty network", [](study::Plan& p) { p.configuration.network = ""; }, configuration},
      {"blank prompt passes", [](study::Plan& p) { p.configuration.prompt = " "; }, "ok"},
      {"max_steps 0", [](study::Plan& p) { p.configuration.max_steps = 0; }, configuration},
      {"max_steps 1000", [](study::Plan& p) { p.configuration.max_steps = 1000; }, "ok"},
      {"max_steps 1001", [](study::Plan& p) { p.configuration.max_steps = 1001; }, configuration},
      {"max_seconds 86400", [](study::Plan& p) { p.configuration.max_seconds = 86'400; }, "ok"},
      {"max_seconds 86401", [](study::Plan& p) { p.configuration.max_seconds = 86'401; }, configuration},
      {"command_seconds 0", [](study::Plan& p) { p.configuration.command_seconds = 0; }, configuration},
      {"test_seconds 0", [](study::Plan& p) { p.configuration.test_seconds = 0; }, configuration},
      {"max_usd 0 with a large total",
       [](study::Plan& p) {
         // A zero price makes the reservation zero, which any total covers. With the total set
         // high as well, the refusal can come only from the rule that max_usd itself must be above
         // zero.
         p.configuration.max_usd = 0;
         p.max_total_usd = 1e9;
       },
       configuration},
      {"max_usd negative", [](study::Plan& p) { p.configuration.max_usd = -1; }, configuration},
      {"max_usd NaN", [](study::Plan& p) { p.configuration.max_usd = std::nan(""); }, configuration},
      {"total below the reservation", [](study::Plan& p) { p.max_total_usd = 1.99; }, configuration},
      {"negative total", [](study::Plan& p) { p.max_total_usd = -1; }, configuration},
      {"infinite total", [](study::Plan& p) { p.max_total_usd = INFINITY; }, configuration},
      {"task with a slash", [](study::Plan& p) { p.cases[1].task = "a/b"; }, task_identity},
      {"group empty", [](study::Plan& p) { p.cases[1].group = ""; }, task_identity},
      {"workload digest", [](study::Plan& p) { p.cases[1].workload_digest = "sha256:x"; }, task_identity},
      {"same task in both partitions", [](study::Plan& p) { p.cases[1].task = "task-1"; }, task_identity},
  };
  // Every row starts from a fresh valid plan, so edits do not pile up, and EXPECT lets the
  // remaining rows run after a mismatch. The row's name is printed because the plan itself would
  // not show which edit was at work.
  for (const auto& c : cases) {
    study::Plan plan = valid_plan();
    c.edit(plan);
    EXPECT_EQ(broken_kind(plan), c.expected) << c.name;
  }
}

// An edited plan that breaks a rule is refused with the field, its value and what
// the rule wants, so that the operator knows which edit to undo.
TEST(StudyPlanValidate, ARefusalNamesTheFieldItsValueAndWhatItWanted) {
  using Edit = std::function<void(study::Plan&)>;
  // Shared opening for the configuration rows; the identity and task rows spell out their own
  // prefix with fmt::format.
  const std::string c = fmt::format("{}: ", configuration);
  // Here the whole message is compared, so a change of wording, quoting or number format in
  // validate() shows up in this table. The money row works out as 2 arms x 2 repetitions x 2 cases
  // x 0.25 = 2, which 1.99 misses by one cent.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](study::Plan& p) { p.configuration.provider = "openai"; },
       c + "only the codex provider is supported (configuration.provider is \"openai\", wanted \"codex\")"},
      {[](study::Plan& p) { p.configuration.decision_base_url = "https://decisions.example"; },
       c + "a study's decisions go to the vendor's API (configuration.decision_base_url is "
           "\"https://decisions.example\", wanted \"https://api.vantelby.com\")"},
      {[](study::Plan& p) { p.configuration.network = ""; },
       c + "configuration.network is \"\", wanted a text that is not empty"},
      // The trials' runs take only the networks the harness sets up itself.
      {[](study::Plan& p) { p.configuration.network = "default"; },
       c + "configuration.network is \"default\", wanted bridge, none or host"},
      {[](study::Plan& p) { p.configuration.max_steps = 1001; },
       c + "configuration.max_steps is 1001, wanted 1 to 1000"},
      {[](study::Plan& p) { p.max_total_usd = 1.99; },
       c + "the reservation does not cover 2 arms x 2 repetitions x 2 cases at max_usd 0.25 (max_total_usd is "
           "1.99, wanted at least 2)"},
      {[](study::Plan& p) { p.repetitions = 21; }, fmt::format("{}: repetitions is 21, wanted 1 to 20", identity)},
      {[](study::Plan& p) { p.binary = "bin/pellumbrix"; },
       fmt::format("{}: binary is \"bin/pellumbrix\", wanted an absolute path", identity)},
      // A trial's task leads its run's arguments, where "--help" would be an option.
      {[](study::Plan& p) { p.cases[1].task = "--help"; },
       fmt::format("{}: task \"--help\" is not a task name (it starts with \"-\")", task_identity)},
      {[](study::Plan& p) { p.cases[1].task = "../task-1"; },
       fmt::format("{}: task \"../task-1\" is not a task name (it holds a \"/\")", task_identity)},
  };
  // Each edit breaks one rule in an otherwise valid plan, so the order of the checks has no
  // influence on which message appears.
  for (const auto& [edit, expected] : cases) {
    study::Plan plan = valid_plan();
    edit(plan);
    EXPECT_EQ(validation(plan), expected);
  }
}

// The reservation is the most that the whole schedule may spend, and the plan's total must be at
// least that much. Equality is enough.
TEST(StudyPlanValidate, ReservationIsTwoArmsTimesRepetitionsTimesCases) {
  study::Plan plan = valid_plan(3);
  // Price and repetitions are set here so that the arithmetic can be read in place: 2 arms x 2
  // repetitions x 3 cases x 0.25 = 3.0. All of these values are exact in binary, so the equal case
  // is not at the mercy of rounding.
  plan.configuration.max_usd = 0.25;
  plan.repetitions = 2;
  plan.max_total_usd = 3.0;
  EXPECT_EQ(validation(plan), "ok");
  plan.max_total_usd = 2.99;
  EXPECT_EQ(broken_kind(plan), configuration);
}

// A task that helped to write the candidate must not be used to confirm it. The second case of the
// valid plan is the confirmation case, which is why the edits go to cases[1].
TEST(StudyPlanValidate, ContributedTasksStayOutOfConfirmation) {
  study::Plan plan = valid_plan();
  // A contributed name with a number at its end bars two confirmation tasks: the name as written,
  // "fix-git-3", and the name without its number, "fix-git". The next two checks take one each.
  plan.source_tasks = {"fix-git-3"};
  plan.cases[1].task = "fix-git-3";
  EXPECT_EQ(validation(plan), "confirmation task fix-git-3 contributed to the candidate");
  plan.cases[1].task = "fix-git";
  EXPECT_EQ(validation(plan), "confirmation task fix-git contributed to the candidate");
  // The task moves to development, where contributed tasks are allowed. Its group may now be
  // group-1 too, since both cases lie in the same partition and the rule on groups has nothing to
  // object to.
  plan.cases[1].partition = study::Partition::Development;
  plan.cases[1].group = "group-1";
  EXPECT_EQ(validation(plan), "ok") << "development may use contributed tasks";

  // A plain task name does not make its numbered runs contributed.
  plan = valid_plan();
  // The number is taken off the contributed name, not off the case's task. "fix-git" therefore
  // bars "fix-git" but leaves "fix-git-3" free.
  plan.source_tasks = {"fix-git"};
  plan.cases[1].task = "fix-git-3";
  EXPECT_EQ(validation(plan), "ok");

  // The entries' lists count too, except "reference", which counts from source_tasks.
  plan = valid_plan();
  // With source_tasks empty, a refusal can come only from the entries. "solver-17" loses its
  // number and bars "solver"; the "reference" before it does not end the reading of the list.
  plan.source_tasks = {};
  plan.cases[1].task = "solver";
  EXPECT_EQ(validation(plan, {written_from({"reference", "solver-17"})}),
            "confirmation task solver contributed to the candidate");
  // The word "reference" inside an entry is passed over, so a task of that name may still confirm.
  // Once the plan's own source_tasks lists it, it counts like any other name.
  plan.cases[1].task = "reference";
  EXPECT_EQ(validation(plan, {written_from({"reference"})}), "ok");
  plan.source_tasks = {"reference"};
  EXPECT_EQ(validation(plan), "confirmation task reference contributed to the candidate");
}

// Cases of one group must share a partition, so that confirmation does not run on relatives of the
// tasks used in development. Three cases with one group are enough: two in development and one in
// confirmation are refused, and moving the last one over mends the plan.
TEST(StudyPlanValidate, AGroupStaysInOnePartition) {
  study::Plan plan = valid_plan(3);
  plan.cases[0].partition = study::Partition::Development;
  plan.cases[1].partition = study::Partition::Development;
  plan.cases[2].partition = study::Partition::Confirmation;
  for (auto& c : plan.cases) c.group = "family";
  EXPECT_EQ(validation(plan), "source group family crosses study partitions");
  // This also shows that a plan may consist of development cases alone.
  plan.cases[2].partition = study::Partition::Development;
  EXPECT_EQ(validation(plan), "ok");
}

// ---- reading and writing ----

TEST(StudyPlanJson, WritesEveryKeyInOrderAndReadsBack) {
  study::Plan plan = valid_plan();
  // Cleared so that the check below can tell an empty list written as [] from a key that is left
  // out. The reader needs the key to be there.
  plan.source_tasks.clear();
  auto value = plan.to_json();
  ASSERT_TRUE(value);
  // The order is meaningful only because Json is ordered_json, which keeps the order of insertion.
  // Plain nlohmann::json sorts its keys and would hide a change in the writer.
  std::vector<std::string> keys;
  for (const auto& [key, member] : value->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "study", "owner", "binary", "binary_digest", "tasks_root",
                                            "candidate_digest", "configuration", "cases", "repetitions",
                                            "first_subject", "source_tasks", "max_total_usd"}));
  EXPECT_EQ((*value)["source_tasks"], Json::array());
  EXPECT_EQ(study::Plan::from_json(*value), plan);

  auto text = plan.pretty();
  ASSERT_TRUE(text);
  // Searching for a key together with its line breaks and spaces checks the two-space indentation
  // and that provider comes first inside configuration, without repeating the whole document.
  EXPECT_NE(text->find("\n  \"configuration\": {\n    \"provider\": \"codex\","), std::string::npos) << *text;
  // A whole amount keeps its fraction in the text, 2.0 and not 2, even though the reader would
  // take an integer here as well.
  EXPECT_NE(text->find("\"max_total_usd\": 2.0"), std::string::npos) << *text;
  EXPECT_EQ(study::Plan::from_text(*text), plan);

  // Keys in any order, and the positional form.
  Json reversed = Json::object();
  // Walking backwards and inserting into an ordered object gives a document whose keys really
  // stand in reverse, so reading it back shows that the reader goes by name.
  for (auto it = value->rbegin(); it != value->rend(); ++it) reversed[it.key()] = it.value();
  EXPECT_EQ(study::Plan::from_json(reversed), plan);
  // The array form carries the same values without keys, and position decides which field a value
  // belongs to. Changing the order of the fields would therefore change the meaning of such
  // arrays.
  Json positional = Json::array();
  for (const auto& [key, member] : value->items()) positional.push_back(member);
  EXPECT_EQ(study::Plan::from_json(positional), plan);

  // The byte 0xff cannot occur in UTF-8, though Linux allows it in a file name. JSON text has to
  // be UTF-8, so both writers return an error instead of replacing the byte.
  plan.binary = fs::path(std::string("/bin/\xff"));
  EXPECT_EQ(plan.to_json().error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(plan.pretty().error().message(), "path contains invalid UTF-8 characters");
}

// These are the messages of the step that turns a JSON value into a record, before any rule of
// validate() applies. They are compared whole, including the list of known fields, so adding or
// renaming a field means updating this table too.
TEST(StudyRecordsJson, ReaderMessagesNameTheFault) {
  auto plan_value = *valid_plan().to_json();
  // Gives back an edited copy; plan_value stays intact for the rows that follow.
  auto with = [&](const std::function<void(Json&)>& edit) {
    Json v = plan_value;
    edit(v);
    return v;
  };
  auto configuration_value = plan_value["configuration"];
  struct Case {
    const char* name;
    // The reading is put off until the loop runs it, and the closures hold references to the
    // locals above. Those locals must stay in scope until the loop has finished.
    std::function<std::string()> read;
    std::string expected;
  };
  auto plan_error = [](const Json& v) {
    auto r = study::Plan::from_json(v);
    return r ? std::string("ok") : r.error();
  };
  // The same idea for the configuration object on its own, so its errors are seen without a plan
  // around it.
  auto configuration_error = [&](const std::function<void(Json&)>& edit) {
    Json v = configuration_value;
    edit(v);
    auto r = study::Configuration::from_json(v);
    return r ? std::string("ok") : r.error();
  };
  // All 16 keys in the order in which they are written, as the message for an unknown field lists
  // them.
  const std::string configuration_keys =
      "one of `provider`, `cost_basis`, `retrieval_mode`, `decision_base_url`, `decision_model`, `model`, `effort`, "
      "`strong_model`, `max_steps`, `max_seconds`, `max_usd`, `command_seconds`, `test_seconds`, `prompt`, "
      "`network`, `acceptance`";
  // Types are strict in one direction: 1.0 is refused for an integer field, but the integer 3 is
  // accepted for max_total_usd. Ranges are a matter for validate(), which is why max_steps 0 reads
  // without error here although the plan check refuses it.
  const std::vector<Case> cases = {
      {"plan without first_subject", [&] { return plan_error(with([](Json& v) { v.erase("first_subject"); })); },
       "missing field `first_subject`"},
      {"plan with a note", [&] { return plan_error(with([](Json& v) { v["note"] = 1; })); },
       "unknown field `note`, expected one of `schema`, `study`, `owner`, `binary`, `binary_digest`, `tasks_root`, "
       "`candidate_digest`, `configuration`, `cases`, `repetitions`, `first_subject`, `source_tasks`, "
       "`max_total_usd`"},
      {"plan of 12 values",
       [&] {
         // The plan has 13 fields; dropping the last value leaves 12. An array that is too short
         // is answered with the length the record needs.
         Json a = Json::array();
         for (const auto& [k, m] : plan_value.items()) a.push_back(m);
         a.erase(a.end() - 1);
         return plan_error(a);
       },
       "invalid length 12, expected struct Plan with 13 elements"},
      {"plan of 14 values",
       [&] {
         // One value more than the 13 fields. The wording differs from the short array's because
         // all fields were filled and something was left over.
         Json a = Json::array();
         for (const auto& [k, m] : plan_value.items()) a.push_back(m);
         a.push_back(1);
         return plan_error(a);
       },
       "invalid length 14, expected fewer elements in array"},
      {"plan as a string", [&] { return plan_error(Json("plan")); },
       "invalid type: string \"plan\", expected struct Plan"},
      {"repetitions 1.0", [&] { return plan_error(with([](Json& v) { v["repetitions"] = 1.0; })); },
       "invalid type: floating point `1.0`, expected u32"},
      {"repetitions -1", [&] { return plan_error(with([](Json& v) { v["repetitions"] = -1; })); },
       "invalid value: integer `-1`, expected u32"},
      {"null owner", [&] { return plan_error(with([](Json& v) { v["owner"] = nullptr; })); },
       "invalid type: null, expected a string"},
      {"integer total", [&] { return plan_error(with([](Json& v) { v["max_total_usd"] = 3; })); }, "ok"},
      {"configuration without acceptance", [&] { return configuration_error([](Json& v) { v.erase("acceptance"); }); },
       "missing field `acceptance`"},
      {"configuration without model and prompt",
       [&] {
         // Two fields are gone, and the message names the first in the order of the fields: model
         // comes before prompt, whatever order they were erased in.
         return configuration_error([](Json& v) {
           v.erase("prompt");
           v.erase("model");
         });
       },
       "missing field `model`"},
      {"configuration with a 17th key", [&] { return configuration_error([](Json& v) { v["extra"] = ""; }); },
       "unknown field `extra`, expected " + configuration_keys},
      {"max_steps 30.0", [&] { return configuration_error([](Json& v) { v["max_steps"] = 30.0; }); },
       "invalid type: floating point `30.0`, expected u32"},
      {"max_steps \"30\"", [&] { return configuration_error([](Json& v) { v["max_steps"] = "30"; }); },
       "invalid type: string \"30\", expected u32"},
      {"max_steps 4294967296", [&] { return configuration_error([](Json& v) { v["max_steps"] = 4294967296ULL; }); },
       "invalid value: integer `4294967296`, expected u32"},
      {"max_steps 0 reads", [&] { return configuration_error([](Json& v) { v["max_steps"] = 0; }); }, "ok"},
      {"configuration of 15 values",
       [&] {
         // Removes the last of 16 values, which leaves 15.
         Json a = Json::array();
         for (const auto& [k, m] : configuration_value.items()) a.push_back(m);
         a.erase(a.end() - 1);
         auto r = study::Configuration::from_json(a);
         return r ? std::string("ok") : r.error();
       },
       "invalid length 15, expected struct Configuration with 16 elements"},
      {"configuration as null",
       [&] {
         auto r = study::Configuration::from_json(Json(nullptr));
         return r.error();
       },
       "invalid type: null, expected struct Configuration"},
      {"case with notes",
       [&] {
         Json c = plan_value["cases"][0];
         c["notes"] = "x";
         return study::Case::from_json(c).error();
       },
       "unknown field `notes`, expected one of `task`, `group`, `partition`, `workload_digest`, "
       "`environment_digest`"},
      {"arm Subject", [&] { return study::arm_from_json(Json("Subject")).error(); },
       "unknown variant `Subject`, expected `subject` or `baseline`"},
      {"arm {subject: 1}",
       [&] {
         // An arm may also be written as an object with one key, but the value under that key has
         // to be null. A number there is refused.
         return study::arm_from_json(Json{{"subject", 1}}).error();
       },
       "invalid type: integer `1`, expected unit variant"},
      {"arm with both keys",
       [&] {
         // The object form names exactly one arm. Two keys would leave the choice open, so both
         // being valid names does not help.
         return study::arm_from_json(Json{{"subject", nullptr}, {"baseline", nullptr}}).error();
       },
       "invalid value: map, expected map with a single key"},
      {"assignment of 4 values",
       [&] {
         return study::Assignment::from_json(Json::array({"trial-0001", "a", 1, "subject"})).error();
       },
       "invalid length 4, expected struct Assignment with 5 elements"},
      {"repetition 4294967296",
       [&] {
         // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold. It is refused
         // instead of wrapping round to 0.
         return study::Assignment::from_json(Json::array({"trial-0001", "a", 4294967296ULL, "subject", "development"}))
             .error();
       },
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected) << c.name;

  // The accepted counterpart of the two object rows above: one known key with null under it.
  EXPECT_EQ(study::arm_from_json(Json{{"subject", nullptr}}), study::Arm::Subject);
  // Repetition 0 reads without complaint although the schedule counts from 1, since the reader
  // checks the type and not the meaning.
  EXPECT_EQ(study::Assignment::from_json(Json::array({"trial-0001", "a", 0, "baseline", "confirmation"})),
            (study::Assignment{"trial-0001", "a", 0, study::Arm::Baseline, study::Partition::Confirmation}));
}

// Reading from text adds what a finished JSON value can no longer show: repeated keys, characters
// after the end, and the place of the fault. Its messages end in a line and a column, unlike those
// of from_json.
TEST(StudyPlanJson, TextReaderRefusesRepeatedKeysAndTrailingCharacters) {
  const std::string text = *valid_plan().pretty();
  // Counting from 1, the second key ends at column 22, its value at column 27 and the closing
  // brace stands at 28, the column reported. The repetition is named even though schema and the
  // other fields are missing too.
  auto duplicate = study::Plan::from_text("{\"study\": \"a\", \"study\": \"b\"}");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "duplicate field `study` at line 1 column 28");
  // The pretty text ends in a closing brace alone on its last line, without a line break after it.
  // Adding " x" puts the x in column 3 of that line, whose number is the count of line breaks plus
  // one.
  auto trailing = study::Plan::from_text(text + " x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(),
            fmt::format("trailing characters at line {} column 3", std::count(text.begin(), text.end(), '\n') + 1));
  // White space after the document, line breaks included, is not a trailing character.
  EXPECT_TRUE(study::Plan::from_text(text + " \n\t"));
  auto missing = study::Plan::from_text("{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `schema` at line 1 column 2");
}

TEST(StudyFinishedJson, OptionalKeysReadAsNullAndAreWrittenAsNull) {
  // Twelve of the sixteen keys are given. The four left out are the optional ones: exit_code,
  // summary_digest, events_digest and reward. The null cost stands for an amount that is not
  // known; the lower bound in this record is 0.5 + 0 + 1 = 1.5, without it.
  Json value = {{"schema", "velquarine.kb-study-finish.v1"},
                {"plan_digest", digest_of('a')},
                {"assignment", "trial-0001"},
                {"started_digest", digest_of('b')},
                {"finished_at_ms", 2},
                {"ending", "exit status 0"},
                {"wall_seconds", 12},
                {"costs", {{"model_usd", 0.5}, {"orwick_usd", nullptr}, {"embedding_usd", 0}, {"other_usd", 1}}},
                {"known_cost_lower_bound_usd", 1.5},
                {"evidence", Json::object()},
                {"served_models", Json::array()},
                {"problems", Json::array()}};
  auto read = study::Finished::from_json(value);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->exit_code || read->summary_digest || read->events_digest || read->reward);
  // The integer 12 in the document is read as a floating-point number of seconds.
  EXPECT_EQ(read->wall_seconds, 12.0);
  // The null amount stays in the map as an entry of its own, so an unknown cost can still be told
  // from one that was not listed.
  EXPECT_EQ(read->costs.size(), 4u);
  Json written = read->to_json();
  EXPECT_TRUE(written["exit_code"].is_null() && written["reward"].is_null());
  // Sixteen keys come out of the twelve that went in, because the writer puts null for an unset
  // optional field instead of dropping its key.
  EXPECT_EQ(written.size(), 16u);
  // In the array form the nulls hold the places of the unset fields. Leaving a value out would
  // shift or shorten the list, so here a length of 15 is an error and not a missing optional.
  Json positional = Json::array();
  for (const auto& [k, m] : written.items()) positional.push_back(m);
  EXPECT_EQ(study::Finished::from_json(positional), *read);
  positional.erase(positional.end() - 1);
  EXPECT_EQ(study::Finished::from_json(positional).error(),
            "invalid length 15, expected struct Finished with 16 elements");

  // Copies the record and changes one key. A discarded JSON value stands for "erase this key",
  // because null is itself one of the values to be tested.
  auto edited = [&](const char* key, const Json& v) {
    Json copy = value;
    if (v.is_discarded()) {
      copy.erase(key);
    } else {
      copy[key] = v;
    }
    auto r = study::Finished::from_json(copy);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(edited("problems", Json(Json::value_t::discarded)), "missing field `problems`");
  EXPECT_EQ(edited("problems", nullptr), "invalid type: null, expected a sequence");
  EXPECT_EQ(edited("finished_at_ms", 2.5), "invalid type: floating point `2.5`, expected u64");
  EXPECT_EQ(edited("finished_at_ms", -1), "invalid value: integer `-1`, expected u64");
  // 2147483648 is 2^31, one past the largest signed 32-bit integer. The field may be absent, but a
  // number that is present must still fit.
  EXPECT_EQ(edited("exit_code", 2147483648LL), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(edited("reward", 1), "ok");
  // The first 24 characters end just after the "ex" of "expected", so this check does not depend
  // on the list of field names.
  EXPECT_EQ(edited("note", "x").substr(0, 24), "unknown field `note`, ex");
}

// ---- the schedule ----

TEST(StudySchedule, ExpandsPairsWithAlternatingLeadingArm) {
  study::Plan plan = valid_plan();
  plan.cases[0].task = "A";
  plan.cases[1].task = "B";
  const auto S = study::Arm::Subject;
  const auto Bl = study::Arm::Baseline;
  const auto D = study::Partition::Development;
  const auto C = study::Partition::Confirmation;
  // Both arms of a repetition stand next to each other, and the arm that goes first changes with
  // each repetition and with each case. Counting both from zero, the subject leads when case plus
  // repetition is even: A has 0+0 and then 0+1, B has 1+0 and then 1+1, which gives S, Bl, Bl, S
  // as the leading arms.
  const std::vector<study::Assignment> expected = {{"trial-0001", "A", 1, S, D},  {"trial-0002", "A", 1, Bl, D},
                                                   {"trial-0003", "A", 2, Bl, D}, {"trial-0004", "A", 2, S, D},
                                                   {"trial-0005", "B", 1, Bl, C}, {"trial-0006", "B", 1, S, C},
                                                   {"trial-0007", "B", 2, S, C},  {"trial-0008", "B", 2, Bl, C}};
  EXPECT_EQ(plan.assignments(), expected);
  plan.first_subject = false;
  auto swapped = expected;
  // Turning first_subject off exchanges the arms throughout; ids, tasks, repetitions and order
  // remain as they were.
  for (auto& a : swapped) a.arm = a.arm == S ? Bl : S;
  EXPECT_EQ(plan.assignments(), swapped);

  // Picks the leading arm of each pair. Stepping by two relies on the two trials of a pair being
  // neighbours.
  auto firsts = [](const study::Plan& p) {
    std::vector<study::Arm> out;
    const auto list = p.assignments();
    for (std::size_t i = 0; i < list.size(); i += 2) out.push_back(list[i].arm);
    return out;
  };
  // One repetition of three cases shows the change from case to case; the next plan, with one case
  // and three repetitions, shows it from repetition to repetition.
  study::Plan three = valid_plan(3);
  three.repetitions = 1;
  EXPECT_EQ(firsts(three), (std::vector<study::Arm>{S, Bl, S}));
  study::Plan one = valid_plan(1);
  one.repetitions = 3;
  EXPECT_EQ(firsts(one), (std::vector<study::Arm>{S, Bl, S}));
  study::Plan two = valid_plan(2);
  two.repetitions = 3;
  // Two cases with three repetitions give 2 x 3 = 6 trials per case, so index 6 is the first trial
  // of the second case. The numbering runs on across cases and does not start again.
  EXPECT_EQ(two.assignments()[6].id, "trial-0007");
  EXPECT_EQ(two.assignments()[6].task, "task-2");

  // No repetitions or no cases gives an empty schedule. validate() refuses both plans, but
  // assignments() does not call for a validated plan and must cope with them.
  study::Plan empty = valid_plan();
  empty.repetitions = 0;
  EXPECT_TRUE(empty.assignments().empty());
  empty = valid_plan();
  empty.cases.clear();
  EXPECT_TRUE(empty.assignments().empty());

  // Four digits is a minimum width.
  study::Plan large = valid_plan(100);
  // 100 cases x 51 repetitions x 2 arms = 10200 trials, enough to reach a fifth digit. A valid
  // plan stops at 20 repetitions, or 4000 trials, so this size is there just to test the id.
  large.repetitions = 51;
  EXPECT_EQ(large.assignments()[9999].id, "trial-10000");

  const auto list = valid_plan(3).assignments();
  EXPECT_EQ(study::assignments_from_json(study::to_json(list)), list);
  // A list that lacks its last trial must not compare equal to the full one, though all the trials
  // it still has agree.
  auto shorter = list;
  shorter.pop_back();
  EXPECT_NE(shorter, list);
}

// ---- the child run ----

TEST(StudyChildRun, ConfigurationBecomesOptionsAndEnvironment) {
  study::Plan plan = valid_plan();
  // 90 seconds was chosen because the option counts in minutes: 90 / 60 = 1.5 shows that the
  // fraction is kept.
  plan.configuration.max_seconds = 90;
  // The spaces have to arrive in the child's environment unchanged; validation accepts a padded
  // name too, and nothing on the way trims it.
  plan.configuration.decision_model = " padded ";
  const study::Assignment subject{"trial-0001", "task-1", 1, study::Arm::Subject, study::Partition::Development};
  auto run = study::child_run(plan, "/studies/s", subject, "kb-study-1-trial-0001");
  EXPECT_EQ(run.program, fs::path("/usr/bin/pellumbrix"));
  // The full list in order. The task comes first, as the positional argument. The run directory
  // and the cache take their names from the trial's id, so trials of one study do not share them,
  // while the snapshot is one file for the whole study. With acceptance on, no option for it
  // appears.
  const std::vector<std::string> expected = {"task-1",
                                             "--provider",
                                             "codex",
                                             "--kb-lexical",
                                             "--model",
                                             "gpt-6.1-sol",
                                             "--effort",
                                             "medium",
                                             "--strong-model",
                                             "gpt-6-sol",
                                             "--route",
                                             "never",
                                             "--max-steps",
                                             "30",
                                             "--max-minutes",
                                             "1.5",
                                             "--max-usd",
                                             "0.25",
                                             "--command-seconds",
                                             "60",
                                             "--test-seconds",
                                             "30",
                                             "--network",
                                             "none",
                                             "--prompt",
                                             "Solve this task.",
                                             "--run-dir",
                                             "/studies/s/trial-0001.run",
                                             "--container-name",
                                             "kb-study-1-trial-0001",
                                             "--kb",
                                             "candidates",
                                             "--kb-snapshot",
                                             "/studies/s/candidate.json",
                                             "--kb-cache",
                                             "/studies/s/trial-0001.embeddings.json"};
  EXPECT_EQ(run.arguments, expected);
  // The tasks root, the decision URL and the decision model travel as environment variables and do
  // not appear among the arguments.
  EXPECT_EQ(run.environment,
            (std::vector<std::pair<std::string, std::string>>{{"PELLUMBRIX_TASKS", "/srv/tasks"},
                                                              {"VANTELBY_BASE_URL", "https://api.vantelby.com"},
                                                              {"VANTELBY_DEFAULT_MODEL", " padded "}}));

  // Switching acceptance off adds a flag at the very end, after the options for the knowledge
  // base. The round amount checks the number format: 1.0 becomes "1".
  plan.configuration.acceptance = false;
  plan.configuration.max_usd = 1.0;
  const study::Assignment baseline{"trial-0002", "task-1", 1, study::Arm::Baseline, study::Partition::Development};
  struct Minutes {
    std::uint64_t seconds;
    const char* text;
  };
  // Whole minutes are written without a fraction: 600 / 60 = 10, and the largest valid limit gives
  // 86400 / 60 = 1440. 100 seconds do not divide evenly, and the 17 digits are what a double needs
  // to read back as the same value.
  for (const Minutes m : {Minutes{600, "10"}, Minutes{86'400, "1440"}, Minutes{100, "1.6666666666666667"}}) {
    plan.configuration.max_seconds = m.seconds;
    auto args = study::child_run(plan, "/studies/s", baseline, "c").arguments;
    // Index 15 is the value after --max-minutes and 17 the one after --max-usd, as in the list
    // above. An option inserted before them would move these positions.
    EXPECT_EQ(args[15], m.text);
    EXPECT_EQ(args[17], "1");
    EXPECT_EQ(args.back(), "--no-acceptance");
    // The baseline's knowledge base mode is "off", and the acceptance flag follows it directly,
    // where the subject's arguments go on with a snapshot and a cache.
    EXPECT_EQ(args[args.size() - 2], "off");
  }
}

// The argument is the value of an environment variable, with a null pointer for one that is not
// set. Null, blank and non-UTF-8 text all lead to the default model, while a usable name is taken
// as it stands, spaces included.
TEST(StudyConfiguration, DraftedDecisionModelComesFromTheEnvironment) {
  EXPECT_EQ(study::Configuration::drafted_with(nullptr).decision_model, "orwick-latest");
  EXPECT_EQ(study::Configuration::drafted_with(" \t").decision_model, "orwick-latest");
  EXPECT_EQ(study::Configuration::drafted_with("\xff").decision_model, "orwick-latest");
  EXPECT_EQ(study::Configuration::drafted_with(" m1 ").decision_model, " m1 ");
  const auto drafted = study::Configuration::drafted_with(nullptr);
  // The same address that validation demands, so a drafted configuration does not fail on that
  // rule.
  EXPECT_EQ(drafted.decision_base_url, "https://api.vantelby.com");
  EXPECT_EQ(study::Configuration::from_json(drafted.to_json()), drafted);
}

// ---- digests ----

TEST(StudyDigests, FileAndTreeDigestsMatchTheirDefinitions) {
  TempDir dir;
  const fs::path file = dir.write("abc", "abc");
  // A file's digest is the SHA-256 of its bytes in lower-case hexadecimal, after the prefix
  // "sha256:". An empty file has a digest like any other and is not refused.
  EXPECT_EQ(study::file_digest(file), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(study::file_digest(dir.write("empty", "")),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const fs::path tree = dir / "tree";
  // The tree has directories but no files at this point, and it still gets a digest instead of an
  // error.
  fs::create_directories(tree / "deep/er");
  EXPECT_EQ(study::tree_digest(tree), "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  test_support::TempDir unused;
  dir.write("tree/a.txt", "abc");
  const std::string one = "sha256:86947fe0d28840ac03b9a983b4495a1fb0ff279b61d08ce2d14fe1aeecb0e129";
  EXPECT_EQ(study::tree_digest(tree), one);
  ::chmod((tree / "a.txt").c_str(), 0400);
  EXPECT_EQ(study::tree_digest(tree), one) << "permissions do not count";
  dir.write("tree/sub/e", "");
  auto with_sub = study::tree_digest(tree);
  ASSERT_TRUE(with_sub);
  EXPECT_NE(*with_sub, one);
  // Rebuilds the definition by hand: a JSON object without spaces that maps each file's path,
  // relative to the root, to that file's digest, and then the digest of this text. The empty
  // directories under deep leave no trace in it.
  const std::string manifest = "{\"a.txt\":\"" + *study::file_digest(tree / "a.txt") + "\",\"sub/e\":\"" +
                               *study::file_digest(tree / "sub/e") + "\"}";
  EXPECT_EQ(*with_sub, xp_ledger::entry::digest(manifest));
  // The content is the same as before, but the path is a key of the manifest, so "sub/e" turning
  // into "deep/e" gives another text and another digest.
  fs::rename(tree / "sub/e", tree / "deep/e");
  EXPECT_NE(study::tree_digest(tree), with_sub) << "moving a file changes the digest";
  dir.write("tree/.hidden", "");
  EXPECT_NE(study::tree_digest(tree), with_sub);
}

TEST(StudyDigests, RefusalsOfFileAndTreePins) {
  TempDir dir;
  dir.write("tree/a", "a");
  fs::create_symlink(dir / "tree", dir / "tree-link");
  // A link is refused even when it leads to a regular file, since its target could be exchanged
  // without the pinned path changing.
  fs::create_symlink(dir / "tree/a", dir / "file-link");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  EXPECT_EQ(study::file_digest(dir / "tree").error().message(), "pin is not a regular file");
  EXPECT_EQ(study::file_digest(dir / "file-link").error().message(), "pin is not a regular file");
  // An ordinary open of a FIFO for reading waits for a writer. None exists here, so a reader that
  // opened the path that way before settling its type would hang instead of returning this error.
  EXPECT_EQ(study::file_digest(dir / "fifo").error().message(), "pin is not a regular file");
  // A path that does not exist reports the system's own error, so a missing pin can be told from
  // one of the wrong type.
  EXPECT_EQ(study::file_digest(dir / "missing").error().message(), "No such file or directory (os error 2)");
  // The root itself may not be a link, even one that leads to a proper directory.
  EXPECT_EQ(study::tree_digest(dir / "tree-link").error().message(), "tree pin is not a directory");
  EXPECT_EQ(study::tree_digest(dir / "tree/a").error().message(), "tree pin is not a directory");
  EXPECT_EQ(study::tree_digest(dir / "missing").error().message(), "No such file or directory (os error 2)");

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string expected;
  };
  // One entry that is not a file or directory is enough to refuse the whole tree; it is not
  // skipped. The first link points to the regular file beside it and is refused all the same.
  const std::vector<Case> cases = {
      {"link to a file", [](const fs::path& t) { fs::create_symlink("a", t / "l"); },
       "tree pin contains a nonregular path"},
      {"deep link",
       [](const fs::path& t) {
         fs::create_directories(t / "d");
         // The link sits below the root, which shows that subdirectories are checked too. It
         // points to "/", so a walk that followed links would leave the tree and wander through
         // the file system.
         fs::create_symlink("/", t / "d/l");
       },
       "tree pin contains a nonregular path"},
      {"FIFO", [](const fs::path& t) { ::mkfifo((t / "p").c_str(), 0600); }, "tree pin contains a nonregular path"},
      {"non-UTF-8 name", [](const fs::path& t) { std::ofstream(t / std::string("\xff\xfe")) << "x"; },
       "non-UTF-8 tree path"},
  };
  for (const auto& c : cases) {
    // A new directory per row keeps the faults apart. The regular file "a" is there so that the
    // tree would be accepted but for what make() adds.
    TempDir each;
    const fs::path tree = each / "tree";
    fs::create_directories(tree);
    each.write("tree/a", "a");
    c.make(tree);
    EXPECT_EQ(study::tree_digest(tree).error().message(), c.expected) << c.name;
  }
}

TEST(StudyDigests, TreeOfTenThousandFilesIsTheLimit) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  for (int i = 0; i < 10'000; ++i) {
    // Even numbers go to sub and odd ones to the root, 5000 each. Neither directory reaches the
    // limit alone, so the check below shows that files are counted over the whole tree.
    const fs::path path = tree / (i % 2 == 0 ? "sub" : "") / std::to_string(i);
    // O_EXCL makes a repeated name an error instead of reopening the file, so the loop cannot end
    // with fewer files than it counted.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_TRUE(study::tree_digest(tree));
  // The file with number 10001 is empty; the limit counts files and not bytes.
  dir.write("tree/one-more", "");
  EXPECT_EQ(study::tree_digest(tree).error().message(), "tree pin exceeds 10000 files");
}

TEST(StudyDigests, DigestFormTest) {
  EXPECT_TRUE(study::valid_digest("sha256:" + std::string(64, '0')));
  // A valid digest has 7 characters of prefix and 64 lower-case hexadecimal digits, 71 in all. The
  // last string has that length but no prefix, so checking the length alone would let it through;
  // the others miss by a digit, by letter case or by the algorithm's name.
  for (const std::string& bad :
       {"sha256:" + std::string(63, '0'), "sha256:" + std::string(65, '0'), "sha256:" + std::string(63, '0') + "A",
        "SHA256:" + std::string(64, '0'), "sha512:" + std::string(64, '0'), std::string(71, '0')}) {
    EXPECT_FALSE(study::valid_digest(bad)) << bad;
  }
}

}  // namespace study_tests
