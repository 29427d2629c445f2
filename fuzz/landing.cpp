// Fuzz target for what landing reads from outside programs: gh's JSON answers (the
// reply reader, the issue and pull-request listings, a board's items and an issue's
// project items), GitHub's time stamps, and Cargo lock files with their
// resolution. The first byte picks the reader, the rest is its input. Every reader
// must answer or refuse for any bytes, never crash.
//
//   build-fuzz/fuzz/fuzz_landing -max_total_time=300 fuzz/corpus-landing
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "quorb/claim.h"
#include "quorb/land/lock_resolution.h"
#include "quorb/task/issue_pick.h"

namespace {

using fuzz::trap;
namespace claim = quorb::claim;
namespace lock = quorb::task::landing::lock_resolution;

// Checks that a refusal explains itself: an empty error text is accepted only if the input
// contains "errors" somewhere.
void landing_json(std::string_view bytes) {
  auto value = claim::json(bytes);
  if (!value) trap(!value.error().empty() || bytes.find("errors") != std::string_view::npos);
}

void landing_issues(std::string_view bytes) {
  auto issues = quorb::task::issue_pick::parse_issues(bytes);
  // Each listed issue needs at least one byte of input, so a longer list would mean issues were
  // made up or repeated.
  if (issues) trap(issues->size() <= bytes.size());
}

void landing_pulls(std::string_view bytes) { (void)quorb::task::issue_pick::parse_pulls(bytes); }

void landing_items(std::string_view bytes) {
  auto value = claim::json_document(bytes);
  if (!value) return;
  const auto items = claim::items_of(*value);
  // Walks data, repository, issue, projectItems and nodes, innermost call first. The input may be
  // any JSON, even a number, so every step has to cope with a member that isn't there. This list
  // has no size check because its items are nested, and the top-level size says nothing about
  // them.
  const auto from_path = claim::items_of(claim::member(
      claim::member(claim::member(claim::member(claim::member(*value, "data"), "repository"), "issue"), "projectItems"),
      "nodes"));
  // An array gives at most one item per element, and any other JSON value gives none.
  trap(items.size() <= (value->is_array() ? value->size() : 0));
  (void)from_path;
}

void landing_board(std::string_view bytes) {
  auto value = claim::json_document(bytes);
  if (!value) return;
  // The board seed names its repository "acme/web" too, so it matches this filter. The rest_item
  // call below passes the name in another letter case.
  const auto queued = claim::board_of(*value, "acme/web");
  trap(queued.size() <= (value->is_array() ? value->size() : 0));
  (void)claim::rest_item(*value, "Acme/Web", 7, "Status");
  (void)claim::rest_field(*value, "Status");
}

void landing_time(std::string_view bytes) {
  auto seconds = claim::iso_seconds(bytes);
  // 19 is the length of "2026-03-01T12:34:56", the shortest text that may be accepted; the seed's
  // closing Z makes it 20.
  if (seconds) trap(bytes.size() >= 19);
}

void landing_lock(std::string_view bytes) {
  // Both names are packages in the lock seed, where "a" also depends on "c", so resolving has a
  // dependency to follow.
  const std::vector<std::string> packages = {"a", "b"};
  auto read = lock::read(bytes);
  auto resolved = lock::resolve(bytes, packages);
  // Resolving can't succeed on a text that read() refuses or that has no package list.
  if (resolved) trap(read.has_value() && read->package.has_value());
  // The plain reader answers only what toml++ reads alike.
  if (auto plain = lock::read_plain(bytes)) {
    // The check runs one way only: what the plain reader accepts, the full one must accept with an
    // equal result, but the plain reader may decline a text that the full one takes.
    auto full = lock::read_toml(bytes);
    trap(full.has_value() && *full == *plain);
  }
  // Dependency texts such as "c 1.0.0 (registry+x)" come straight from the input, so reference()
  // must cope with any string.
  if (read && read->package)
    for (const auto& package : *read->package)
      for (const auto& entry : package.dependencies) (void)lock::reference(entry);
}

// Positions 0 to 6 match the leading bytes in landing_seeds(), so the two lists must change
// together.
constexpr fuzz::Target kLandingTargets[] = {landing_json,  landing_issues, landing_pulls, landing_items,
                                            landing_board, landing_time,   landing_lock};

std::vector<std::string> landing_seeds() {
  // The selector byte is built as std::string(1, ...) because a zero byte inside a plain literal
  // would end the text there and leave the first seed empty.
  return {
      std::string(1, '\0') + R"({"data":{},"errors":[{"message":"a"},{"message":"b"}]})",
      std::string(1, '\1') +
          R"([{"number":3,"title":"T","labels":[{"name":"bug"}],"comments":[{"body":"c","createdAt":"2026-03-01T12:34:56Z"}]}])",
      std::string(1, '\2') + R"([{"title":"P","headRefName":"h","closingIssuesReferences":[{"number":3}]}])",
      std::string(1, '\3') +
          R"([{"id":"I","project":{"id":"P","title":"B","field":{"id":"F","options":[{"id":"o","name":"Todo"}]}},"fieldValueByName":{"name":"Todo","updatedAt":"2026-03-01T12:34:56Z"}}])",
      std::string(1, '\4') +
          R"([{"content":{"__typename":"Issue","number":1,"state":"OPEN","repository":{"nameWithOwner":"acme/web"},"blockedBy":{"nodes":[{"state":"OPEN"}]}}}])",
      std::string(1, '\5') + "2026-03-01T12:34:56Z",
      std::string(1, '\6') +
          "version = 3\n[[package]]\nname = \"a\"\nversion = \"0.1.0\"\ndependencies = [\"c 1.0.0 (registry+x)\"]\n"
          "[[package]]\nname = \"b\"\nversion = \"0.1.0\"\n[[package]]\nname = \"c\"\nversion = \"1.0.0\"\n"
          "source = \"registry+x\"\nchecksum = \"00\"\n",
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_seeds_if_asked(landing_seeds);
  return fuzz::dispatch(kLandingTargets, data, size);
}
