#pragma once
// A task's local record, `local/<task>.json` in the task store: where the task's
// work lives on this computer (project, checkout, worktree, base), how its turns
// are shaped, and the coding turns started for it with the chat events that ended
// them. The chat side creates it; this system appends turn starts, sets
// `requested`, and (retirement) `archived` and `hooks`, in the retirement's own
// records: a value of either that does not read makes the file unreadable.
//
// Reading: keys in any order, unlisted keys ignored (and lost on the next save), a
// listed key twice or a missing required one makes the file unreadable; an
// unreadable file, a missing one, another schema or another task all read as no
// record. Writing: pretty JSON in declaration order, through the private writer.
// Plain values; any thread may call these, but two writers of one record race.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb/runs/error.h"
#include "quorb/task/retire.h"
#include "quorb/task/worktree_hooks.h"
#include "route_contract/session.h"
#include "velquarine_chat/quorb_events.h"

namespace quorb::task::local {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view record_schema = "velquarine.quorb.local-run.v1";

struct Timings {
  std::uint64_t project_ms = 0;
  std::uint64_t choose_ms = 0;
  std::uint64_t worktree_ms = 0;
  bool spare = false;
  std::uint64_t setup_ms = 0;
  std::uint64_t submit_ms = 0;
  std::uint64_t launch_ms = 0;
  std::uint64_t total_ms = 0;
  bool operator==(const Timings&) const = default;
};

struct Shape {
  bool only = false;
  bool read_only = false;
  bool operator==(const Shape&) const = default;
};

struct TurnStart {
  std::optional<route_contract::session::Descriptor> session;
  std::uint64_t turn = 0;
  std::uint64_t revision = 0;
  std::string provider;
  std::string model;
  std::string reason;
  std::vector<std::string> fallbacks;
  std::uint64_t at = 0;
  std::optional<velquarine_chat::quorb_events::Runner> runner;
  std::optional<Timings> timings;
};

struct Record {
  std::string schema = std::string(record_schema);
  std::string task;
  std::optional<std::string> thread;
  std::string project;
  std::string checkout;
  std::string worktree;
  std::string base;
  std::vector<TurnStart> turns;
  std::map<std::uint64_t, velquarine_chat::quorb_events::QuorbEvent> ends;
  std::optional<std::string> requested;
  Shape shape;
  std::optional<worktree_hooks::Ran> hooks;  // the worktree's setup hooks' result
  std::optional<retire::Archived> archived;  // set while the worktree is retired

  Json to_json() const;
  // Two-space indentation, no final line feed.
  std::string pretty() const;
  static std::expected<Record, std::string> from_json(const Json& value);
  static std::expected<Record, std::string> parse(std::string_view text);
};

// `<store>/local/<task>.json`.
std::filesystem::path record_path(const std::filesystem::path& store, std::string_view task);
// The task's record, or none (missing, unreadable, another schema or task).
std::optional<Record> record(const std::filesystem::path& store, std::string_view task);
// The worktree of each task's record in the store that names one (records that do
// not read are passed over), in no set order.
std::vector<std::filesystem::path> worktrees(const std::filesystem::path& store);
// Writes the record to its path privately; the private writer's failure (`Io`).
std::expected<void, quorb::runs::Error> save(const std::filesystem::path& store, const Record& record);

}  // namespace quorb::task::local
