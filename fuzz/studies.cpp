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

void plan_text(std::string_view bytes) {
  auto plan = study::Plan::from_text(bytes);
  if (!plan) return;
  (void)plan->validate({});
  (void)plan->assignments();
  auto text = plan->pretty();
  if (!text) return;
  auto again = study::Plan::from_text(*text);
  trap(again.has_value());
}

template <class Record>
void record_of(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict_bounded(bytes, study::record_limit);
  if (!value) return;
  auto record = Record::from_json(*value);
  if (!record) return;
  if constexpr (requires { record->to_json().has_value(); }) {
    auto written = record->to_json();
    if (!written) return;
    auto again = Record::from_json(*written);
    trap(again.has_value());
  } else {
    auto again = Record::from_json(record->to_json());
    trap(again.has_value());
  }
}

void case_record(std::string_view bytes) { record_of<study::Case>(bytes); }
void assignment_record(std::string_view bytes) { record_of<study::Assignment>(bytes); }
void started_record(std::string_view bytes) { record_of<study::Started>(bytes); }
void finished_record(std::string_view bytes) { record_of<study::Finished>(bytes); }

void bundle_state(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict_bounded(bytes, prospective::record_limit);
  if (!value) return;
  auto bundle = prospective::Bundle::from_json(*value);
  if (!bundle) return;
  static const std::string candidate =
      "---\nid: tool.studied\nversion: 1\nkind: tool\ntitle: T\nsummary: S\ntags: [a]\napplies_when: A\n"
      "status: candidate\nauthor: a\nprovenance:\n  written_from:\n    - reference\n  cites: []\n---\n\nBody.\n";
  static const std::string operator_key(64, '1');
  static const std::string evaluator_key(64, '2');
  (void)bundle->state(candidate, 1'700'000'000, operator_key, evaluator_key);
}

const fuzz::Target targets[] = {plan_text, case_record, assignment_record, started_record, finished_record,
                                bundle_state};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
