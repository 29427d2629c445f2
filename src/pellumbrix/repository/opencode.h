#pragma once
// One repository turn on OpenCode over the Agent Client Protocol. OpenCode gets a
// run configuration (the admitted model, the tool permissions of the run's access)
// and a private session database of the engine's own, which the turn reads for
// OpenCode's last error and hands to the transcript mirror. The session, the
// recorder and the turn's endings are the ACP stages' shared ones (devin.h).
// Runs on the stage runner's thread.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

#include "acp_client/opencode.h"
#include "pellumbrix/repository/devin.h"

namespace pellumbrix::repository::opencode {

// The engine's private database, as OpenCode is told it in OPENCODE_DB.
inline constexpr std::string_view database_name = "velquarine-quorb-engine.db";

// The `opencode` program on this computer.
std::optional<std::filesystem::path> binary();

// The agent environment of the ACP stages without OPENCODE_DB and
// OPENCODE_CONFIG_CONTENT, then OpenCode's run configuration, its database name
// and OPENCODE_DISABLE_AUTOUPDATE.
devin::Pairs opencode_environment(Host& host, const acp_client::opencode::Model& model,
                                  acp_client::opencode::Permission mode);

// The private database in OpenCode's data folder as the list's variables name it.
std::optional<std::filesystem::path> engine_database(const devin::Pairs& environment);

// The error of the session's newest message in the database; none without one.
std::optional<nlohmann::ordered_json> last_error(const std::optional<std::filesystem::path>& database,
                                                 std::string_view session_id);

// One OpenCode turn: the ended record, or a provider refusal.
TurnResult turn(const std::filesystem::path& program, Host& host, const quorb::task::adapter::Route& route,
                const recipe::Recipe* recipe, const devin::Services& services = {});

}  // namespace pellumbrix::repository::opencode
