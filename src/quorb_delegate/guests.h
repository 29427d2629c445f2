#pragma once
// quorb_delegate::guests: the three read-only WebAssembly evidence guests of a
// delegated turn (a repository map, a code search for the task's terms and a
// test-report reader) and everything around running them.
//
//   - `program` reads the "evidence-guests v1" program text built into the
//     executable (the modules as base64, their digests and sizes, each step's
//     operation, read scope, input and bounds) and checks it against this host's
//     ceilings.
//   - `grant` copies a bounded, ranked part of the workspace into a snapshot that a
//     guest reads: at most 20,000 files, 64 KiB of each, 64 MiB in all; links are
//     never followed and a file is opened without following links or blocking.
//   - `choose` builds a step's input, `render` turns a guest's answer into evidence
//     text, and `command` labels it.
//   - `run` is the step loop: the steps in their fixed order, one at a time, within
//     one shared time budget; `invoke` is one bounded call of the plugin engine on a
//     worker thread, cancelled when its time runs out and always waited for.
//
// Time comes from a `platform::clock::Clock` so that tests move it by hand. Every
// function here blocks its calling thread; none throws or fails outward: failures
// are message texts or runs with a status and a reason.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/json_box.h"
#include "plugin/engine.h"
#include "plugin/snapshot.h"
#include "quorb_delegate/component/evidence.h"
#include "quorb_delegate/record.h"

namespace quorb_delegate::guests {

// The program text built into the executable (a generated source).
std::string_view program_text();

struct Step {
  std::string name;
  std::string operation;
  std::vector<std::string> read;
  platform::json::Box input;
  std::vector<std::uint8_t> module;
  std::string digest;
  std::uint64_t fuel = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t module_bytes = 0;
};

// This host's ceilings, also the bounds of a step that names none.
inline constexpr std::uint64_t fuel_ceiling = 2'000'000'000;
inline constexpr std::uint64_t memory_ceiling = 134'217'728;
inline constexpr std::uint64_t output_ceiling = 33'554'432;
inline constexpr std::uint64_t read_ceiling = 16'777'216;
inline constexpr std::uint64_t module_ceiling = 2'097'152;

// The steps of the built-in program, or why it cannot be used.
std::expected<std::vector<Step>, std::string> program();
// The steps of a program text (the built-in one or a test's).
std::expected<std::vector<Step>, std::string> program_from(std::string_view text);
std::vector<std::string> all_steps();
// Whether a text is a plain relative path of the workspace ("." for all of it).
bool plain(std::string_view path);

// The turn policy's guest budget: which steps run and their shared time.
struct Policy {
  std::vector<std::string> steps = all_steps();
  std::uint64_t seconds = 10;
  bool operator==(const Policy&) const = default;
};
nlohmann::ordered_json to_json(const Policy& policy);

// The parameters of the "evidence-guests v1" implementation record: the policy,
// the program's steps with their digests, the grant's constants and the term limit.
nlohmann::ordered_json implementation_parameters(const Policy& policy);
// The implementation record of the guests under a policy: component
// "evidence.guests", name "evidence-guests v1" and the parameters above, so that a
// change of the policy, of a module or of the grant changes its digest.
record::Implementation implementation(const Policy& policy);

// ---- the workspace grant ----

inline constexpr std::uint64_t walk_limit = 100'000;
inline constexpr std::uint64_t file_limit = 20'000;
inline constexpr std::uint64_t file_bytes = 65'536;
inline constexpr std::uint64_t byte_budget = 67'108'864;
inline constexpr std::size_t shallow_segments = 6;

struct Grant {
  std::vector<std::pair<std::string, std::uint64_t>> files;  // relative path, bytes taken
  plugin::snapshot::Snapshot snapshot;
  std::uint64_t left_out = 0;
  std::uint64_t cut = 0;
};

// Relative path to absolute path and size on disk.
using Found = std::map<std::string, std::pair<std::filesystem::path, std::uint64_t>>;

Grant grant(const std::filesystem::path& root, const std::vector<std::string>& read,
            const std::vector<std::string>& terms);
// Adds the regular files at and below `path` (a path under `root`) to `found`.
void walk(const std::filesystem::path& root, const std::filesystem::path& path, Found& found);

struct Rank {
  bool deep = false;
  bool unmatched = false;
  bool foreign = false;
  auto operator<=>(const Rank&) const = default;
};
// `terms` as `grant` prepares them: trimmed, ASCII lower-cased, more than 2 characters.
std::vector<std::string> prepared_terms(const std::vector<std::string>& terms);
Rank rank(std::string_view path, const std::vector<std::string>& prepared);
// Up to 20 test-report files of the grant, in grant order.
std::vector<std::string> reports(const Grant& grant);

// ---- inputs, labels and evidence text ----

std::expected<nlohmann::ordered_json, std::string> choose(const Step& step, const std::vector<std::string>& terms,
                                                          const Grant& grant);
std::string command(std::string_view step, const nlohmann::ordered_json& input);
std::optional<std::string> render(std::string_view step, const nlohmann::ordered_json& value, const Grant& grant);

// The plugin engine's request that runs a step over a snapshot: the step's module,
// operation and bounds, "evidence-guests/" and the step's name, host calls allowed
// and refusals strict.
plugin::engine::GuestRequest request_for(const Step& step, const nlohmann::ordered_json& input,
                                         const plugin::snapshot::Snapshot& snapshot,
                                         std::shared_ptr<std::atomic<bool>> cancel);

// ---- the step loop ----

struct Run {
  std::string step;
  std::string status;  // "ok", "skipped" or "refused"
  std::optional<std::string> reason;
  std::uint64_t elapsed_ms = 0;
  std::optional<platform::json::Box> input;
  std::optional<platform::json::Box> value;
  std::optional<component::evidence::Probe> probe;

  static Run skipped(std::string step, std::string reason);
  static Run refused(std::string step, std::string reason);
};
nlohmann::ordered_json to_json(const Run& run);

// What a guest call runs: the plugin engine by default; tests put a stand-in here.
using GuestCall = std::function<std::expected<plugin::engine::GuestValue, plugin::engine::HostError>(
    const plugin::engine::GuestRequest&)>;

// What the loop uses; tests replace the clock, the guest call or the program.
struct Loop {
  const platform::clock::Clock* clock = &platform::clock::real();
  GuestCall call = plugin::engine::invoke;
  std::function<std::expected<std::vector<Step>, std::string>()> load = program;
};

std::vector<Run> run(const std::filesystem::path& workdir, const std::vector<std::string>& keywords,
                     const Policy& policy, std::chrono::milliseconds budget, const Loop& loop = {});
Run invoke(const Step& step, const nlohmann::ordered_json& input, std::shared_ptr<const Grant> grant,
           std::chrono::milliseconds timeout, const Loop& loop = {});

}  // namespace quorb_delegate::guests
