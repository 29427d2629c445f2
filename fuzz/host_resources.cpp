// Fuzz target for the host-resource records that other programs write or a
// repository supplies: the lease table, an issue claim, worktree hooks, the
// placement policy, a capability file, and the issue flow's record and publications
// that worktree retirement reads. The first byte picks the reader, the rest is its
// input. Every reader must give a record or an error for any bytes; a lease table,
// an issue flow and a publication that read write back to JSON that reads as the
// same record, and a capability file that reads passes its own validation.
//
//   build-fuzz/fuzz/fuzz_host_resources -max_total_time=300 fuzz/corpus-host-resources
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability/manifest.h"
#include "dispatch.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "quorb/task/issue_run.h"
#include "quorb/task/worktree_hooks.h"
#include "quorb_access/review.h"
#include "quorb_lease/claims.h"
#include "quorb_lease/placement.h"
#include "quorb_lease/table.h"

namespace {

using fuzz::trap;

void lease_table(std::string_view bytes) {
  auto value = platform::json::read_text(bytes, {.keep_duplicates = true});
  if (!value) return;
  auto table = quorb_lease::table::Table::from_json(*value);
  if (!table) return;
  const std::string text = platform::json::pretty(table->to_json());
  auto again = platform::json::read_text(text, {.keep_duplicates = true});
  trap(again.has_value());
  auto reread = quorb_lease::table::Table::from_json(*again);
  trap(reread.has_value() && reread->leases == table->leases && reread->next_seq == table->next_seq);
}

void issue_claim(std::string_view bytes) {
  auto value = platform::json::read_text(bytes, {.keep_duplicates = true});
  if (value) (void)quorb_lease::claims::IssueClaim::from_json(*value);
}

void hooks(std::string_view bytes) {
  auto parsed = quorb::task::worktree_hooks::Hooks::parse(bytes);
  if (!parsed) return;
  if (parsed->setup) {
    for (const auto& command : parsed->setup->list()) trap(!command.empty());
  }
}

void placement(std::string_view bytes) {
  auto value = platform::json::read_text(bytes, {.keep_duplicates = true});
  if (value) (void)quorb_lease::placement::Policy::from_json(*value);
}

void capability_file(std::string_view bytes) {
  auto manifest = capability::manifest::Manifest::parse(bytes);
  if (manifest) trap(manifest->validate().has_value());
}

void issue_flow(std::string_view bytes) {
  auto value = platform::json::read_text(bytes, {.keep_duplicates = true});
  if (!value) return;
  auto flow = quorb::task::issue_run::Flow::from_json(*value);
  if (!flow) return;
  auto again = quorb::task::issue_run::Flow::from_json(flow->to_json());
  trap(again.has_value() && *again == *flow);
}

void publications(std::string_view bytes) {
  auto value = platform::json::read_text(bytes, {.keep_duplicates = true});
  if (!value) return;
  auto list = quorb_access::review::Publication::list_from_json(*value);
  if (!list) return;
  for (const auto& entry : *list) {
    auto again = quorb_access::review::Publication::from_json(entry.to_json());
    trap(again.has_value() && *again == entry);
  }
}

std::vector<std::string> host_resources_seeds() {
  return {
      std::string("\0", 1) + R"({"schema":"velquarine.lease.table.v1","next_seq":1,"leases":[]})",
      "\x01{\"schema\":\"velquarine.lease.issue-claim.v1\",\"repository\":\"a/b\",\"issue\":1,\"session\":\"claude:2\","
      "\"agent\":\"claude\",\"claimed_at_ms\":1}",
      "\x02{\"setup\":[\"echo a\",\" \"],\"timeout_seconds\":3}",
      "\x03{\"classes\":{\"build\":\"remote:mini\"},\"computers\":[\"mini\"]}",
      "\x04" + capability::manifest::executor_document("lint", "/opt/tool", {"tool", "--version"},
                                                       nlohmann::ordered_json::object())
                   .dump(),
      "\x05{\"schema\":\"velquarine.quorb.issue-run.v1\",\"task\":\"t1\",\"link\":{\"repository\":\"o/r\","
      "\"number\":7,\"url\":\"u\",\"title\":\"t\",\"outcome\":\"working\",\"closed\":false},\"notes\":[{\"after_turn\":1,"
      "\"text\":\"n\"}],\"finished\":false,\"files\":[{\"path\":\"a\",\"status\":\"added\",\"added\":1,\"removed\":null}],"
      "\"stage\":{\"at\":\"landing\",\"step\":\"push\"}}",
      "\x06[{\"operation\":\"push\",\"task\":\"t1\",\"base\":\"b\",\"head_commit\":\"c\",\"head\":\"h\",\"landing\":"
      "{\"branch\":null},\"state\":\"pushed\",\"commit\":\"c\",\"note\":\"\"}]",
  };
}

constexpr fuzz::Target host_resources_targets[] = {lease_table,     issue_claim, hooks,       placement,
                                                   capability_file, issue_flow,  publications};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_if_asked(host_resources_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(host_resources_targets, data, size);
}
