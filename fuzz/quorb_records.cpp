// Fuzz target for the Quorb task records, which are read back from task files and
// grant files that may be damaged: the first byte picks the reader, the rest is its
// input text. Every reader must give a record or an error for any bytes, and what
// it reads must write back to text that reads as the same record.
//
//   build-fuzz/fuzz/fuzz_quorb_records -max_total_time=300 fuzz/corpus-quorb-records
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "nostr/contracts/json.h"
#include "quorb/task/command.h"
#include "quorb/task/owner/event.h"
#include "quorb/task/record.h"

namespace {

using fuzz::trap;
namespace qt = quorb::task;
namespace qo = quorb::task::owner;

constexpr std::size_t task_file_ceiling = 16'777'216;

void command(std::string_view bytes) {
  auto parsed = qt::parse_command(bytes);
  if (!parsed) return;
  auto written = parsed->compact();
  trap(written.has_value());
  auto again = qt::parse_command(*written);
  trap(again.has_value() && *again == *parsed);
  qt::TaskMap tasks;
  auto receipt = qt::transition(*parsed, nostr::contracts::json::digest_bytes(bytes), 1, tasks);
  if (!receipt) {
    trap(tasks.empty());
    return;
  }
  auto read = qt::Receipt::from_json(*nostr::contracts::json::parse_strict(receipt->compact()));
  trap(read.has_value() && *read == *receipt);
}

// A record read from strict JSON writes compact text that reads as the same record.
template <class Record>
void round_trip(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict_bounded(bytes, task_file_ceiling);
  if (!value) return;
  auto record = Record::from_json(*value);
  if (!record) return;
  const std::string text = record->compact();
  auto again = nostr::contracts::json::parse_strict_bounded(text, task_file_ceiling);
  trap(again.has_value());
  auto reread = Record::from_json(*again);
  trap(reread.has_value() && *reread == *record && reread->compact() == text);
}

void task(std::string_view bytes) { round_trip<qt::Task>(bytes); }
void owner_record(std::string_view bytes) { round_trip<qo::Record>(bytes); }
void accepted(std::string_view bytes) { round_trip<qt::Accepted>(bytes); }

void grant(std::string_view bytes) {
  auto parsed = qo::Grant::parse(bytes);
  if (!parsed) return;
  auto again = qo::Grant::parse(parsed->pretty());
  trap(again.has_value() && *again == *parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr fuzz::Target targets[] = {command, task, owner_record, accepted, grant};
  return fuzz::dispatch(targets, data, size);
}
