// Fuzz target for the issue flow's hand-over files, the job and the flow record,
// which another process writes: any bytes give a record or a refusal, never a
// crash, and what was read writes back to text that reads as the same record.
//
//   build-fuzz/fuzz/fuzz_issue_flow -max_total_time=300 /tmp/corpus-issue-flow
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "quorb/task/issue_run.h"

namespace {

using fuzz::trap;
namespace issue_run = quorb::task::issue_run;

void issue_flow_job(std::string_view bytes) {
  auto job = issue_run::parse_job(bytes, "t1");
  if (!job) {
    trap(job.error() == "This issue flow's job cannot be read.");
    return;
  }
  auto again = issue_run::parse_job(job->to_json().dump(), "t1");
  trap(again.has_value() && *again == *job);
}

void issue_flow_record(std::string_view bytes) {
  auto flow = issue_run::parse_flow(bytes, "t1");
  if (!flow) return;
  auto again = issue_run::parse_flow(flow->to_json().dump(2), "t1");
  trap(again.has_value() && *again == *flow);
}

std::vector<std::string> issue_flow_seeds() {
  return {
      std::string(1, '\0') +
          R"({"schema":"velquarine.quorb.issue-job.v1","task":"t1","repository":"o/r","issue":{"number":7,)"
          R"("title":"T","body":"B","url":"u","open":true,"comments":[{"body":"c","at":1}]},"policy":)"
          R"({"land":"queue","fix_rounds":0,"trailer":null,"queue":"file:///q"},"branch":"main","top":"/r"})",
      std::string(1, '\1') +
          R"({"schema":"velquarine.quorb.issue-run.v1","task":"t1","link":{"repository":"o/r","number":7,)"
          R"("url":"u","title":"T","outcome":"working","closed":false},"notes":[{"after_turn":1,"text":"n"}],)"
          R"("finished":false,"process_id":null,"closing":"","files":[],"stage":{"at":"fix","turn":2}})",
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_seeds_if_asked(issue_flow_seeds);
  static const fuzz::Target targets[] = {issue_flow_job, issue_flow_record};
  return fuzz::dispatch(targets, data, size);
}
