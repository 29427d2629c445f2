// Fuzz target for the trajectory log reader: any bytes read as a log give a
// recording or the no-session error, never a crash, a hang or runaway memory.
// What was read must survive being written again: the steps of a recording, written
// as a log and read back, are the same steps, and their texts are fixed points.
//
//   build-fuzz/fuzz/fuzz_atif_log -max_total_time=300 -rss_limit_mb=2048 /tmp/corpus-atif
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dispatch.h"
#include "atif/document.h"
#include "atif/log.h"

namespace {

using fuzz::trap;

void read_log(std::string_view bytes) {
  namespace log = atif::log;
  auto rec = log::read_bytes("fuzz.atif.jsonl", bytes);
  if (!rec) {
    trap(rec.error().kind() == log::Error::Kind::InvalidData);
    return;
  }
  trap(rec->unreadable_lines == rec->faults.size());
  std::uint64_t previous = 0;
  for (const auto& f : rec->faults) {
    trap(f.line > previous);
    previous = f.line;
  }

  // Write the recording again as a log: it reads back without a fault, step for step.
  std::string again = R"({"record":"session","schema_version":"ATIF-v1.8","at":0,"session":)";
  atif::document::append_compact(again, rec->session.to_json());
  again += "}\n";
  for (const auto& step : rec->steps) {
    again += R"({"record":"step","step":)";
    step.append_compact(again);
    again += "}\n";
  }
  auto reread = log::read_bytes("fuzz.atif.jsonl", again);
  trap(reread.has_value() && reread->faults.empty() && reread->steps.size() == rec->steps.size());
  for (std::size_t i = 0; i < rec->steps.size(); ++i) {
    trap(reread->steps[i].compact() == rec->steps[i].compact());
    trap(rec->steps[i].compact() == atif::document::compact(rec->steps[i].to_json()));
  }
  (void)rec->document_at(0);
}

// One step read from text: its compact text reads back to the same text, and its
// canonical form is a fixed point of reading and writing.
void read_step(std::string_view bytes) {
  auto step = atif::document::Step::from_text(bytes);
  if (!step) return;
  const std::string text = step->compact();
  auto again = atif::document::Step::from_text(text);
  trap(again.has_value() && again->compact() == text);
  const auto value = step->to_json();
  const std::string canonical = atif::document::canonical(value);
  auto reread = atif::document::Step::from_text(canonical);
  trap(reread.has_value() && atif::document::canonical(reread->to_json()) == canonical);
  (void)step->value(1, "m");
}

using fuzz::Target;

constexpr Target targets[] = {
    read_log,
    read_step,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
