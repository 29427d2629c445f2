#pragma once
// The autostart policy: how Quorb may start engine runs on this computer by itself
// (which engine program, which model routes in which order, how much memory, what
// access), the text form of a route and its parser, the choice of the route to
// start with, and the repository adapter configuration a policy's routes become.
//
// The same module holds the detached launch of one turn (`Policy::launch_session`:
// grant built, checked as the owner checks it, written privately, the engine
// program started in repository mode with `--detach` and its one-line answer read
// back) and the small host functions the local runner relies on: the private file
// writer, the engine program's and `claude`'s locations, whether a provider is
// installed, and the Unix clock.
//
// Every failure is one line of text for the person, with its kind
// (`quorb::runs::Error`); nothing here stops the program. The policy
// and its routes are plain values (copying gives an independent equal policy);
// every function except the launch is pure or reads only the file system, and any
// thread may call it. The launch blocks its caller until the controller answers or
// its time-out runs out.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "orwick_hosted/addresses.h"
#include "pellumbrix_loop/capacity.h"
#include "platform/clock.h"
#include "quorb/runs/error.h"
#include "quorb/task/adapter.h"
#include "quorb/task/checks.h"
#include "quorb/task/failure.h"
#include "quorb_boundary/landlock.h"
#include "route_contract/session/control.h"

namespace pellumbrix_loop::usage {
class Book;
}  // namespace pellumbrix_loop::usage

namespace quorb::task::autostart {

using Json = nlohmann::ordered_json;
using Provider = pellumbrix_loop::capacity::Provider;
using Access = quorb::task::adapter::Access;

inline constexpr std::string_view policy_schema = "velquarine.quorb.host-autostart.v1";
inline constexpr std::string_view engine_adapter = "pellumbrix-repository";
inline constexpr std::size_t max_routes = 5;
inline constexpr std::uint32_t max_running_limit = 8;
inline constexpr std::uint64_t min_memory_bytes = 67'108'864;     // 64 MiB
inline constexpr std::uint64_t max_memory_bytes = 8'589'934'592;  // 8 GiB

// The base of the Anthropic API that claude routes on the step loop generate
// through. The Codex backend's address is `codex_transport::codex::default_base_url`.
inline constexpr std::string_view anthropic_api_base = "https://api.anthropic.com";

// The maker's decision service and relay, unless a setting names others: the
// addresses the decision routes recognise as the maker's own.
inline constexpr std::string_view maker_decision_service = orwick_hosted::maker_decisions_api;
inline constexpr std::string_view maker_relay = orwick_hosted::maker_relay;

// The addresses runs talk to: the decision service, and what routes without a
// local engine generate through. The decision service and the relay are settings;
// the other two are the fixed bases above.
struct Endpoints {
  std::string decision;
  std::string codex;
  std::string anthropic;
  std::string vertex_relay;
  // The maker's decision service, the Codex backend, the Anthropic API, and the
  // relay named by VELQUARINE_ORWICK_RELAY when set and not empty, else the maker's.
  static Endpoints defaults();
};

enum class RouteEngine { session, loop, sdk, quorb };
std::string_view to_string(RouteEngine engine);   // "session", "loop", "sdk", "quorb"
std::string_view debug_name(RouteEngine engine);  // "Session", "Loop", "Sdk", "Quorb"
std::optional<RouteEngine> route_engine_from(std::string_view name);

// How claude and codex routes that name no engine run.
enum class ClaudeRuns { session, loop };
enum class CodexRuns { session, loop };
std::string_view to_string(ClaudeRuns runs);
std::string_view to_string(CodexRuns runs);

struct Route {
  Provider provider;
  std::string model;
  std::optional<std::string> effort;
  std::optional<RouteEngine> engine;

  // "{provider}:{model}" or "{provider}/{engine}:{model}"; the effort is not shown.
  std::string display() const;
  // Nothing when the route may run under `access`, else why not.
  std::optional<std::string> refusal(Access access) const;

  bool operator==(const Route&) const = default;
};

// "PROVIDER[/ENGINE]:MODEL" into a route without effort, or the usage text.
std::expected<Route, std::string> parse_route(std::string_view text);

Json to_json(const Route& route);

struct UsageProbe {
  std::uint8_t threshold_percent = 90;
  bool operator==(const UsageProbe&) const = default;
};

struct Engine {
  std::string adapter = std::string(engine_adapter);
  std::filesystem::path controller;
  std::string model;
  std::optional<std::string> effort;
  std::optional<std::uint64_t> max_steps;
  std::optional<std::uint64_t> wall_seconds;
  std::uint64_t memory_bytes = 2'147'483'648;
  bool write_workspace = true;
  std::string decision_endpoint;
  std::string decision_model;
  std::vector<Route> routes;
  std::optional<UsageProbe> usage_probe;
  Access access = Access::boundary;
  ClaudeRuns claude = ClaudeRuns::session;
  CodexRuns codex = CodexRuns::loop;

  bool operator==(const Engine&) const = default;
};

// The result of choosing a route.
struct Routes {
  std::vector<Route> routes;  // the chosen route first
  bool operator==(const Routes&) const = default;
};
struct Wait {
  std::optional<std::uint64_t> until;  // when the earliest blocking refusal lifts
  bool operator==(const Wait&) const = default;
};
struct Unconnected {
  std::string text;
  bool operator==(const Unconnected&) const = default;
};
using Choice = std::variant<Routes, Wait, Unconnected>;

using ConnectionTest = std::function<pellumbrix_loop::capacity::Connection(Provider)>;

// The answer of the detached controller.
struct Detached {
  std::string grant_digest;         // empty when the controller named none
  std::uint32_t owner_process = 0;  // 0 when it named none or one that does not fit
  bool operator==(const Detached&) const = default;
};

struct Policy;

// Starts the engine program on a written grant.
class Launch {
 public:
  virtual ~Launch() = default;
  virtual std::expected<Detached, quorb::runs::Error> launch(const Policy& policy, const std::filesystem::path& grant,
                                                             const std::filesystem::path& store) const = 0;
};

// The requirements of a local run, built by the local checks from the grants
// folder, the task id and the expected revision; they write their check files under
// the grants folder. The failure's sentence is passed on unchanged.
using LocalRequirements = std::function<std::expected<quorb::task::checks::Requirements, quorb::task::Failure>(
    const std::filesystem::path& grants, std::string_view task_id, std::uint64_t revision)>;

struct Policy {
  std::string schema = std::string(policy_schema);
  bool enabled = true;
  std::vector<std::string> workspaces;
  std::uint32_t max_running = 1;
  Engine engine;
  std::uint64_t changed_at = 0;

  // The listed routes, or the single codex route on the engine's model.
  std::vector<Route> routes() const;
  std::expected<void, quorb::runs::Error> validate() const;
  std::optional<Policy> only(Provider provider) const;
  std::optional<Policy> preferring(Provider provider) const;
  Choice choose(const pellumbrix_loop::capacity::Book& capacity, const pellumbrix_loop::usage::Book& usage,
                const ConnectionTest& connected, std::uint64_t now) const;
  // The configuration whose primary route is routes[0] (which must exist) and whose
  // fallbacks are the others.
  quorb::task::adapter::Configuration configuration(const std::vector<Route>& routes,
                                                    const Endpoints& endpoints = Endpoints::defaults()) const;

  // Builds, checks and writes the turn's grant into `grants`, then launches it.
  std::expected<Detached, quorb::runs::Error> launch_session(
      const std::filesystem::path& grants, const std::filesystem::path& store, const std::vector<Route>& routes,
      std::string_view task_id, std::string_view intent_digest, std::uint64_t revision,
      const std::optional<route_contract::session::control::Start>& start, const Launch& launcher,
      const LocalRequirements& local_requirements) const;

  Json to_json() const;
  bool operator==(const Policy&) const = default;
};

// The file name of a turn's grant: "{task}-{revision}.grant.json".
std::string grant_file_name(std::string_view task_id, std::uint64_t revision);

// The production launcher: the controller run with a cleaned environment, waited
// for up to `timeout`, at most 1 MiB kept of each stream.
class Process : public Launch {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;

  Process();
  std::expected<Detached, quorb::runs::Error> launch(const Policy& policy, const std::filesystem::path& grant,
                                                     const std::filesystem::path& store) const override;

  // The caller's variables (the process environment unless a test names others).
  Lookup lookup;
  std::chrono::milliseconds timeout = std::chrono::seconds(180);
  // The clock the time-out is read off.
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();
};

// What a repository run's agents read of its environment besides the variables its
// detached starts name one by one: the lean routes' agent programs, the agents' own
// credentials, the Landlock version of the run's sandbox, and the temporary folder
// its own passing folders go in (a login capture's, a sandbox's). A run started in a
// process of its own (the controller, and the owner it starts) gets each of these
// that its starter has set, so it runs the agent as the same run started in place
// would, and leaves nothing in a temporary folder its starter does not use.
inline constexpr std::array<std::string_view, 10> run_settings{"QUORB_ONE_CLAUDE_BIN",
                                                               "QUORB_ONE_CODEX_BIN",
                                                               "QUORB_ONE_DRAVENHAL_BIN",
                                                               "QUORB_ONE_OPENCODE_BIN",
                                                               "OPENAI_API_KEY",
                                                               "ANTHROPIC_API_KEY",
                                                               "ANTHROPIC_AUTH_TOKEN",
                                                               "CLAUDE_CODE_OAUTH_TOKEN",
                                                               quorb_boundary::landlock::version_variable,
                                                               "TMPDIR"};

// The environment the controller starts with (name, value), in the order set; the
// run settings the caller has come last.
std::vector<std::pair<std::string, std::string>> controller_environment(const Policy& policy,
                                                                        const Process::Lookup& lookup);

// Reads the controller's end: exit status (none: a signal or a failed wait), its
// standard output and error, and the controller path for the older-engine text.
std::expected<Detached, quorb::runs::Error> read_answer(std::optional<int> status, std::string_view out,
                                                        std::string_view err, const std::filesystem::path& controller);

// Writes `bytes` to `path` whole or not at all: missing folders made 0700, the
// file 0600, a fresh temporary sibling synced and renamed over the target, the
// folder synced. "no parent directory", "cannot create {}", "cannot write {}",
// "cannot replace {}".
std::expected<void, quorb::runs::Error> write_private(const std::filesystem::path& path, std::string_view bytes);
// Why `write_private_file` failed: the text `write_private` gives and the system's
// error behind it (none for "no parent directory").
struct PrivateWriteError {
  std::string text;
  std::error_code cause;
  // "{text}: {the system's words}", or the text alone without a cause.
  std::string described() const;
};
std::expected<void, PrivateWriteError> write_private_file(const std::filesystem::path& path, std::string_view bytes);

std::expected<std::filesystem::path, quorb::runs::Error> default_controller();
// The same search from a given running program and home folder.
std::expected<std::filesystem::path, quorb::runs::Error> find_controller(
    const std::optional<std::filesystem::path>& running, const std::optional<std::filesystem::path>& home);
// The path without a trailing " (deleted)", canonical when it can be made so.
std::filesystem::path controller_executable_path(const std::filesystem::path& path);
std::expected<std::filesystem::path, std::error_code> running_program();
std::optional<std::filesystem::path> claude_binary();
bool installed(Provider provider);
// Whole Unix seconds; 0 before 1970.
std::uint64_t unix_now();

}  // namespace quorb::task::autostart
