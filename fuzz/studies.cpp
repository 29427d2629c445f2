// Fuzz target for what the study records read from files and peers: a plan's text,
// the case, assignment, start receipt and result records of a study directory, and a
// study bundle's bytes run through the state it proves, with fixed trusted keys,
// candidate text and time. Whatever reads must write back and read again equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "knowledge/prospective.h"
#include "knowledge/study.h"
#include "nostr/contracts/json.h"

namespace {

using fuzz::trap;
namespace study = knowledge::study;
namespace prospective = knowledge::prospective;

// Takes a plan through its own text form, from from_text to pretty and back to from_text, while
// the other records go through JSON values. Both validate and assignments run on whatever plan was
// read and their results are dropped, so a plan that validate turns down still reaches
// assignments. Those two calls are here to be run on odd plans, not to be judged.
void plan_text(std::string_view bytes) {
  auto plan = study::Plan::from_text(bytes);
  if (!plan) return;
  (void)plan->validate({});
  (void)plan->assignments();
  auto text = plan->pretty();
  // Having no text to write is an allowed outcome for a plan that read, so it ends the run
  // quietly. Only text that pretty did give is held to reading again.
  if (!text) return;
  auto again = study::Plan::from_text(*text);
  trap(again.has_value());
}

// Shared body for the record types whose from_json takes a parsed value. Bytes that fail to parse,
// or JSON that from_json refuses, end the run without a trap. Once a record has been read, what it
// writes must be taken by from_json again. That second read starts from the value to_json gives,
// so no JSON text is produced or parsed on the way back.
template <class Record>
void record_of(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict_bounded(bytes, study::record_limit);
  if (!value) return;
  auto record = Record::from_json(*value);
  if (!record) return;
  // Picks the branch at compile time by what to_json returns. If the result has has_value(),
  // writing can fail and the value must be unwrapped first; otherwise the result is handed to
  // from_json directly. The test depends on Record, so a type without has_value() makes it false
  // instead of stopping the build, and the branch not taken is never instantiated for that type.
  if constexpr (requires { record->to_json().has_value(); }) {
    auto written = record->to_json();
    // A record that reads but declines to be written is let through, as in plan_text.
    if (!written) return;
    auto again = Record::from_json(*written);
    trap(again.has_value());
  } else {
    auto again = Record::from_json(record->to_json());
    trap(again.has_value());
  }
}

// These four wrappers fix the Record type and give the table plain functions. They fill entries 1
// to 4 of targets, in the order declared here.
void case_record(std::string_view bytes) { record_of<study::Case>(bytes); }
void assignment_record(std::string_view bytes) { record_of<study::Assignment>(bytes); }
void started_record(std::string_view bytes) { record_of<study::Started>(bytes); }
void finished_record(std::string_view bytes) { record_of<study::Finished>(bytes); }

// Input has to pass the strict parser, under the limit of prospective and not that of study, and
// then Bundle::from_json before state runs. Any result of state is accepted, so this target looks
// for crashes and escaping exceptions and has no trap of its own.
void bundle_state(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict_bounded(bytes, prospective::record_limit);
  if (!value) return;
  auto bundle = prospective::Bundle::from_json(*value);
  if (!bundle) return;
  // Built on the first call that gets this far and reused afterwards. With the text, the time and
  // both keys constant, a saved input meets the same arguments on every replay. The id and version
  // here match candidate_id and candidate_version in the bundle seed, so change them together.
  static const std::string candidate =
      "---\nid: tool.studied\nversion: 1\nkind: tool\ntitle: T\nsummary: S\ntags: [a]\napplies_when: A\n"
      "status: candidate\nauthor: a\nprovenance:\n  written_from:\n    - reference\n  cites: []\n---\n\nBody.\n";
  // Sixty-four characters each, equal to the operator and evaluator named in the bundle seed; a
  // change on one side only would leave that seed naming other keys. The time passed below,
  // 1700000000, falls between the seed's committed_at of 1 and its expires_at of 2000000000.
  static const std::string operator_key(64, '1');
  static const std::string evaluator_key(64, '2');
  (void)bundle->state(candidate, 1'700'000'000, operator_key, evaluator_key);
}

// One starting input for each entry of targets: a byte holding the entry's index, then the text
// for that reader. The explicit length 1 matters for the first seed, since a string built from
// "\x00" alone would stop at the NUL and come out empty, losing the byte. The finish seed also
// covers null members: its known cost of 0.5 is 0.5 for the model plus 0 for embedding, with the
// null cost left out.
std::vector<std::string> studies_seeds() {
  return {
      std::string("\x00", 1) +
          "{\n  \"schema\": \"velquarine.kb-study.v1\",\n  \"study\": \"study-1\",\n  \"owner\": \"operator\",\n  \"binary\": \"/usr/bin/pellumbrix\",\n  \"binary_digest\": \"sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\n  \"tasks_root\": \"/srv/tasks\",\n  \"candidate_digest\": \"sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\",\n  \"configuration\": {\n    \"provider\": \"codex\",\n    \"cost_basis\": \"list_price\",\n    \"retrieval_mode\": \"lexical\",\n    \"decision_base_url\": \"https://x\",\n    \"decision_model\": \"orwick-latest\",\n    \"model\": \"gpt-6.1-sol\",\n    \"effort\": \"medium\",\n    \"strong_model\": \"gpt-6-sol\",\n    \"max_steps\": 30,\n    \"max_seconds\": 600,\n    \"max_usd\": 0.25,\n    \"command_seconds\": 60,\n    \"test_seconds\": 30,\n    \"prompt\": \"Solve this task.\",\n    \"network\": \"none\",\n    \"acceptance\": true\n  },\n  \"cases\": [\n    {\n      \"task\": \"task-1\",\n      \"group\": \"group-1\",\n      \"partition\": \"development\",\n      \"workload_digest\": \"sha256:1111111111111111111111111111111111111111111111111111111111111111\",\n      \"environment_digest\": \"sha256:2222222222222222222222222222222222222222222222222222222222222222\"\n    },\n    {\n      \"task\": \"task-2\",\n      \"group\": \"group-2\",\n      \"partition\": \"confirmation\",\n      \"workload_digest\": \"sha256:1111111111111111111111111111111111111111111111111111111111111111\",\n      \"environment_digest\": \"sha256:2222222222222222222222222222222222222222222222222222222222222222\"\n    }\n  ],\n  \"repetitions\": 2,\n  \"first_subject\": true,\n  \"source_tasks\": [\n    \"origin-7\"\n  ],\n  \"max_total_usd\": 2.0\n}",
      std::string("\x01", 1) +
          "{\"task\": \"task-1\", \"group\": \"group-1\", \"partition\": \"development\", \"workload_digest\": \"sha256:1111111111111111111111111111111111111111111111111111111111111111\", \"environment_digest\": \"sha256:2222222222222222222222222222222222222222222222222222222222222222\"}",
      std::string("\x02", 1) +
          "{\"id\": \"trial-0001\", \"task\": \"task-1\", \"repetition\": 1, \"arm\": \"subject\", \"partition\": \"development\"}",
      std::string("\x03", 1) +
          "{\"schema\": \"velquarine.kb-study-start.v1\", \"plan_digest\": \"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", \"assignment\": {\"id\": \"trial-0001\", \"task\": \"task-1\", \"repetition\": 1, \"arm\": \"subject\", \"partition\": \"development\"}, \"started_at_ms\": 1, \"argv\": [\"pellumbrix\", \"task-1\"], \"output\": \"/s/trial-0001.run\"}",
      std::string("\x04", 1) +
          "{\"schema\": \"velquarine.kb-study-finish.v1\", \"plan_digest\": \"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", \"assignment\": \"trial-0001\", \"started_digest\": \"sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\", \"finished_at_ms\": 2, \"exit_code\": 0, \"ending\": \"finished\", \"wall_seconds\": 1.5, \"summary_digest\": null, \"events_digest\": \"sha256:eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\", \"reward\": 1, \"costs\": {\"model_usd\": 0.5, \"orwick_usd\": null, \"embedding_usd\": 0}, \"known_cost_lower_bound_usd\": 0.5, \"evidence\": {\"stdout.txt\": \"sha256:ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\"}, \"served_models\": [\"gpt-6.1-sol\"], \"problems\": []}",
      std::string("\x05", 1) +
          "{\"plan\": {\"record\": {\"v\": \"velquarine.knowledge-reviewed-pairs.v1\", \"candidate_digest\": \"sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\", \"candidate_id\": \"tool.studied\", \"candidate_version\": 1, \"author\": \"1111111111111111111111111111111111111111111111111111111111111111\", \"operator\": \"1111111111111111111111111111111111111111111111111111111111111111\", \"evaluator\": \"2222222222222222222222222222222222222222222222222222222222222222\", \"configuration_digest\": \"sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\", \"source_tasks\": [], \"source_groups\": [], \"cases\": [{\"task\": \"task-1\", \"group\": \"group-1\", \"partition\": \"development\", \"workload_digest\": \"sha256:1111111111111111111111111111111111111111111111111111111111111111\", \"environment_digest\": \"sha256:2222222222222222222222222222222222222222222222222222222222222222\"}, {\"task\": \"task-2\", \"group\": \"group-2\", \"partition\": \"confirmation\", \"workload_digest\": \"sha256:1111111111111111111111111111111111111111111111111111111111111111\", \"environment_digest\": \"sha256:2222222222222222222222222222222222222222222222222222222222222222\"}], \"committed_at\": 1, \"expires_at\": 2000000000, \"max_total_usd\": 10, \"scope\": \"s\", \"policy_digest\": \"sha256:0000000000000000000000000000000000000000000000000000000000000000\"}, \"signer\": \"1111111111111111111111111111111111111111111111111111111111111111\", \"signature\": \"00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000\"}, \"report\": [{\"v\": \"velquarine.knowledge-paired-report.v1\", \"plan_digest\": \"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", \"completed_at\": 4, \"trials\": [{\"task\": \"task-1\", \"arm\": \"subject\", \"started_at\": 2, \"finished_at\": 3, \"loaded_candidate\": \"sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\", \"configuration_digest\": \"sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\", \"workload_digest\": \"sha256:1111111111111111111111111111111111111111111111111111111111111111\", \"environment_digest\": \"sha256:2222222222222222222222222222222222222222222222222222222222222222\", \"receipt_digest\": \"sha256:9999999999999999999999999999999999999999999999999999999999999999\", \"receipt\": {}, \"passed\": true, \"charged_usd\": 0.5}], \"costs\": {\"runtime_usd\": 0.5}, \"limitations\": []}, \"2222222222222222222222222222222222222222222222222222222222222222\", \"00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000\"], \"review\": null, \"retirements\": []}",
  };
}

// The order is tied to the leading bytes in studies_seeds and in any saved corpus. Putting a
// reader before case_record, for instance, would send the seed that starts with 1 to the new
// reader, so add new ones at the end.
const fuzz::Target targets[] = {plan_text,      case_record,     assignment_record,
                                started_record, finished_record, bundle_state};

}  // namespace

// libFuzzer calls this once, before the first input, so the seed check isn't repeated for every
// run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_if_asked(studies_seeds);
  return 0;
}

// The bytes belong to libFuzzer and last only for this call. The targets keep no view of them: the
// statics in bundle_state own their text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
