#pragma once
// The engine stage list of a repository run: the granted routes, in order, become
// native stages (the engine's own step loop on one or more model routes, between
// which its route failover switches) and agent stages (one outside agent or
// session program on one route). A primary route that cannot run refuses the run
// with its start cause; a fallback that cannot run on this host is left out with a
// record that says why.
//
// Which engines this build has is one table (`Engines`): a turn function per
// agent stage kind and the native step loop. A kind without an engine in the
// table is left out like a missing program ("{label} is not available in this
// build"); as the primary route it refuses the run with its provider's cause.
//
// The two endpoint addresses a route must name exactly sit in one settings
// record (`Endpoints`), so tests aim a Codex route at 127.0.0.1.
//
// Every function here runs on the caller's thread; a stage list is plain data
// with shared clients, built once per run.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codex_transport/codex.h"
#include "pellumbrix/error.h"
#include "pellumbrix/repository/decision.h"
#include "pellumbrix/repository/ended.h"
#include "pellumbrix/repository/failure.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/claude.h"
#include "pellumbrix_loop/images.h"
#include "platform/found_program.h"
#include "platform/json_box.h"
#include "quorb/runs/autostart.h"
#include "quorb/task/adapter.h"

namespace pellumbrix::repository {

namespace recipe {
class Recipe;
}  // namespace recipe

using Route = quorb::task::adapter::Route;
using Access = quorb::task::adapter::Access;

// The Anthropic API base a Claude Code model route names: the one the
// autostart policy writes into routes.
using quorb::task::autostart::anthropic_api_base;

// The exact endpoint addresses model routes must name.
struct Endpoints {
  codex_transport::codex::CodexSettings codex;
  std::string anthropic = std::string(anthropic_api_base);
};

enum class Kind { quorb_v1, devin, opencode, grok, claude_session, codex_session, claude_sdk };

// "Quorb", "Devin", "OpenCode", "Grok Build", "Claude Code", "Codex", "Claude Code".
std::string_view engine_label(Kind kind);
// "quorb_v1", "devin", "opencode", "grok", "claude_session", "codex_session", "claude_sdk".
std::string_view record_key(Kind kind);

// The model client of one native route.
using Client = std::variant<std::shared_ptr<codex_transport::codex::CodexTransport>,
                            std::shared_ptr<pellumbrix_loop::claude::ClaudeGenerator>>;

struct NativePair {
  Route route;
  Client client;
};

struct NativeStage {
  std::vector<NativePair> pairs;
};

struct AgentStage {
  Route route;
  std::filesystem::path program;
  Kind kind;
  // The program's file as the stage list found it, before any agent of the run; a
  // turn starts the program only while it is still that file. None: nothing to
  // hold it to (a lookup that names no file).
  std::optional<platform::found_program::Found> pinned = std::nullopt;
};

using Stage = std::variant<NativeStage, AgentStage>;

// The provider whose recorded refusals block an agent stage: the route's own for
// Quorb V1, the kind's otherwise.
std::optional<pellumbrix_loop::capacity::Provider> capacity_provider(const AgentStage& stage);

// The end of one agent turn: a usage-or-rate-limit refusal or the ended turn.
using TurnResult = std::variant<pellumbrix_loop::capacity::Refusal, Ended>;

// One agent turn: the stage's program, the host, the route and the recipe (none
// when off). A call stops early when `stop` is requested.
struct TurnCall {
  const std::filesystem::path& program;
  Host& host;
  const Route& route;
  const recipe::Recipe* recipe;
  std::stop_token stop;
};
using Turn = std::function<TurnResult(const TurnCall& call)>;

// What a native stage is run with.
struct NativeCall {
  Host& host;
  const NativeStage& stage;
  const recipe::Recipe* recipe;  // none: the recipe is off
  const Decision& decision;
  std::string_view session_label;
  const std::vector<pellumbrix_loop::images::InputImage>& images;
  const std::filesystem::path& capacity_folder;
  std::function<std::uint64_t()> unix_now;
};

// What the native step loop gives the stage runner.
struct NativeOutcome {
  std::string ending;     // the loop's ending: "finished", "no_capacity", "asked", ...
  bool approval = false;  // an asked ending asked for an approval
  std::optional<double> model_usd;
  std::optional<double> embedding_usd;
  std::optional<double> orwick_usd;
  platform::json::Box outcome;  // the loop outcome's record
  platform::json::Box state;    // the loop state's record
};
using Native = std::function<std::expected<NativeOutcome, std::string>(const NativeCall& call)>;

// The engine's own step loop on a native stage: the routes' recorded generators
// behind the route failover, the repository environment inside the loop's hooks,
// the recorded native judge and the recorded events. An error when the frozen
// check context cannot be written as JSON.
std::expected<NativeOutcome, std::string> run_native_stage(const NativeCall& call);

// The program lookup of an agent kind for a route: the path, or why not (no such
// program is `Unavailable`, a variable naming what is not a program `Refused`).
using ProgramLookup = std::function<Result<std::filesystem::path>(Kind kind, const Route& route)>;

// The engines of this build.
struct Engines {
  std::map<Kind, Turn> turns;
  Native native;         // empty: the step loop is not in this build
  ProgramLookup lookup;  // empty: `default_lookup`
  Endpoints endpoints;
};

// The program lookups: Quorb V1's command-line program, the claude and codex
// programs of the lean sessions and the SDK stage, and the ACP agents' programs.
Result<std::filesystem::path> default_lookup(Kind kind, const Route& route);

// A stage's start error: a start cause's wire value and a message.
struct StageError {
  StartCause cause;
  std::string message;
  bool operator==(const StageError&) const = default;
};

struct StageList {
  std::vector<Stage> stages;
  std::vector<Json> unavailable;  // {"route", "unavailable"} records
};

std::expected<StageList, StageError> stages(const std::vector<Route>& routes, Access access,
                                            std::string_view session_label, const Engines& engines);

// The client of a native route, or why it cannot run.
std::expected<Client, StageError> client(const Route& route, Access access, std::string_view session_label,
                                         const Endpoints& endpoints);

// "{base} On this step you are running as {engine} (model {model}), the coding
// engine Velquarine chose."
std::string engine_system(std::string_view base, const Route& route);

// A lean Claude Code or Codex session stage as a native stage when its route can
// be served natively; every other stage, or a failed try, unchanged.
Stage native_form(const Stage& stage, Access access, std::string_view session_label, const Engines& engines);

// {"route": route, "unavailable": message}.
Json unavailable_entry(const Route& route, std::string_view message);

}  // namespace pellumbrix::repository
