#pragma once
// A task's publish ledger, `local/<task>.publish.json` in the task store: the times
// the issue flow published the task's work. This system only reads it; worktree
// retirement asks for the latest entry.
//
// A ledger is an object with `schema` ("velquarine.quorb.publish.v1"), `task` and
// `publications` (a list of `quorb_access::review::Publication`), all three
// required; other top-level keys are ignored. `load` never fails: a missing or
// unreadable file, text that is not one JSON value, a missing key, a publication
// that does not read, another schema or another task all give the empty ledger of
// the task asked for. The file is read without a lock, so a ledger being rewritten
// may read as empty. Any thread may call these.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_access/review.h"

namespace quorb::task::publish {

inline constexpr std::string_view ledger_schema = "velquarine.quorb.publish.v1";

struct Ledger {
  std::string schema = std::string(ledger_schema);
  std::string task;
  std::vector<quorb_access::review::Publication> publications;
};

// `<store>/local/<task>.publish.json`.
std::filesystem::path ledger_path(const std::filesystem::path& store, std::string_view task);
Ledger load(const std::filesystem::path& store, std::string_view task);
// The ledger's final publication, the latest; none when it has none.
std::optional<quorb_access::review::Publication> last(const std::filesystem::path& store, std::string_view task);

}  // namespace quorb::task::publish
