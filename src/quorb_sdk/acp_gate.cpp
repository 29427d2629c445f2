// The ACP gate: launch preparation, the agent's hook runner, permission requests.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>

#include "acp_client/devin.h"
#include "acp_client/grok.h"
#include "acp_client/opencode.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "quorb_sdk/acp.h"
#include "quorb_sdk/agent_hooks.h"

namespace quorb_sdk::acp {

using Json = nlohmann::ordered_json;
using agent_hooks::HookBackend;

namespace {

constexpr std::uint64_t gate_hook_timeout = agent_hooks::hook_timeout_seconds;

// Removes every entry of the name, then appends the pair.
void gate_set_variable(Environment& environment, std::string_view name, std::string value) {
  // The list can hold a name twice and gate_variable returns the first match, so an old entry left
  // in place would hide the pair appended below.
  std::erase_if(environment, [&](const auto& entry) { return entry.first == name; });
  environment.emplace_back(std::string(name), std::move(value));
}

// The first match wins; a variable set to an empty text comes back as a present, empty value, not
// as none.
std::optional<std::string> gate_variable(const Environment& environment, std::string_view name) {
  for (const auto& [key, value] : environment) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Removes a folder with its contents when dropped, unless released.
class GateFolder {
 public:
  GateFolder(std::filesystem::path path, platform::Fd held) : path_(std::move(path)), held_(std::move(held)) {}
  GateFolder(const GateFolder&) = delete;
  GateFolder& operator=(const GateFolder&) = delete;
  // An empty path_ marks a released folder. The members are destroyed after this body, so the lock
  // in held_ is let go only once the contents are gone. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~GateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // The exchange leaves path_ definitely empty, which is what the destructor tests; a plain move
  // would leave it in an unspecified state.
  std::filesystem::path release() { return std::exchange(path_, {}); }
  platform::Fd release_held() { return std::move(held_); }

 private:
  std::filesystem::path path_;
  platform::Fd held_;  // the folder's lock, let go once it is gone
};

// Writes the agent's hook configuration into the folder and names it in the
// arguments; an error text on failure.
std::expected<void, std::string> gate_write_configuration(std::string_view agent, const std::filesystem::path& dir,
                                                          const std::string& command,
                                                          std::vector<std::string>& arguments,
                                                          const Environment& environment) {
  if (agent == "grok-build") {
    if (std::error_code error = acp_client::grok::write_hook_plugin(dir, command, gate_hook_timeout)) {
      return std::unexpected(platform::files::io_error_text(error));
    }
    acp_client::grok::add_plugin_dir(arguments, dir);
    return {};
  }
  // Looks in the environment meant for the agent, not in this process's own, so that a setting
  // made only for the launch decides which configuration is found.
  const acp_client::process::Lookup lookup = [&environment](std::string_view name) {
    return gate_variable(environment, name);
  };
  // Stays empty when there is no configuration path or the read fails; neither stops the launch,
  // and hooked_config is then given no existing text.
  std::optional<std::string> existing;
  if (auto path = acp_client::devin::config_path(lookup)) {
    if (auto bytes = platform::files::read_file(*path, 16u << 20, platform::files::Links::follow)) {
      existing = std::move(*bytes);
    }
  }
  const Json config = acp_client::devin::hooked_config(existing, command, gate_hook_timeout);
  const std::filesystem::path file = dir / "config.json";
  // Mode 0600 keeps the file to its owner, since it is built from the user's own configuration.
  // The argument naming it is added only after the write has succeeded.
  if (auto written = platform::files::write_atomic(file, platform::json::compact(config), 0600); !written) {
    return std::unexpected(platform::files::io_error_text(written.error()));
  }
  acp_client::devin::add_config(arguments, file);
  return {};
}

}  // namespace

// Emptying other.dir_ keeps the moved-from gate's destructor from deleting the folder this one now
// owns.
Gate::Gate(Gate&& other) noexcept
    : host_(std::move(other.host_)), dir_(std::exchange(other.dir_, {})), held_(std::move(other.held_)) {}

Gate& Gate::operator=(Gate&& other) noexcept {
  if (this != &other) {
    // The inner exchange runs first: it empties other.dir_, then its value replaces dir_, and the
    // old folder goes to gone with its own lock. Since gone is dropped at the end of the block,
    // the old folder is deleted after held_ and host_ have been replaced.
    GateFolder gone(std::exchange(dir_, std::exchange(other.dir_, {})), std::move(held_));
    held_ = std::move(other.held_);
    host_ = std::move(other.host_);
  }
  return *this;
}

Gate::~Gate() { GateFolder gone(std::exchange(dir_, {}), std::move(held_)); }

// An empty optional means there is nothing to keep alive, either because the environment alone was
// enough or because the agent isn't handled here. A returned Gate must outlive the agent's run, as
// dropping it deletes the hook configuration. On each error return, arguments and environment are
// as the caller passed them.
std::expected<std::optional<Gate>, GateError> gate(std::string_view agent, std::string_view label,
                                                   const hooks::RunnerHandle& runner,
                                                   const std::expected<std::filesystem::path, std::string>& program,
                                                   std::vector<std::string>& arguments, Environment& environment,
                                                   const std::filesystem::path& temporary) {
  // Comes before the program check because this agent needs no hook program, host or folder; its
  // own configuration is rewritten through the environment variable.
  if (agent == "opencode") {
    const std::string config =
        acp_client::opencode::asking_config(gate_variable(environment, "OPENCODE_CONFIG_CONTENT"));
    gate_set_variable(environment, "OPENCODE_CONFIG_CONTENT", config);
    return std::optional<Gate>();
  }
  if (agent != "grok-build" && agent != "devin-cli") return std::optional<Gate>();
  auto fail = [&](GateError::Kind kind, std::string_view error) {
    return std::unexpected(GateError(kind, fmt::format("Quorb couldn't set up its checks for {}: {}", label, error)));
  };
  using Kind = GateError::Kind;
  if (!program) return fail(Kind::NoProgram, program.error());
  // Declared before the folder, so a later failure removes the folder first and then stops the
  // host.
  auto host = bridge::Host::start(runner);
  if (!host) return fail(Kind::Bridge, host.error().message());
  const std::optional<std::string> configured =
      bridge::hook_bridge(*host, *program).configured_command(bridge::name(bridge::HookFormat::Acp));
  if (!configured) return fail(Kind::ProgramPath, "the path of its hook program is not valid UTF-8");
  const std::string& command = *configured;

  std::filesystem::path base = temporary;
  if (base.empty()) {
    std::error_code error;
    base = std::filesystem::temp_directory_path(error);
    if (error) return fail(Kind::Files, platform::files::io_error_text(error));
  }
  // Held while the gate lives, so that one a killed run left goes with the next.
  auto made = platform::files::make_held_temporary_dir(base, "quorb-acp-");
  if (!made) return fail(Kind::Files, platform::files::io_error_text(made.error()));
  // From here each early return deletes the new folder through this guard.
  GateFolder folder(std::move(made->path), std::move(made->held));

  // The additions go to a copy, so the caller's list changes only once the configuration is in
  // place.
  std::vector<std::string> gated_arguments = arguments;
  if (auto written = gate_write_configuration(agent, folder.path(), command, gated_arguments, environment); !written) {
    return fail(Kind::Files, written.error());
  }
  arguments = std::move(gated_arguments);
  // The command line doesn't carry the socket's path, so the hook program has to find it through
  // this variable.
  gate_set_variable(environment, agent_hooks::hook_socket_variable, host->path().string());
  platform::Fd held = folder.release_held();
  // With its path released, the guard deletes nothing when it goes out of scope; the folder and
  // its lock now belong to the Gate.
  return std::optional<Gate>(Gate(std::move(*host), folder.release(), std::move(held)));
}

// Must agree with gate: AcpCommand is for the two agents it gives a hook command. The fallback,
// Acp, has only an Emulated tier for PreToolUse and so can't stop a step.
HookBackend backend(std::string_view agent) {
  if (agent == "grok-build" || agent == "devin-cli") return HookBackend::AcpCommand;
  if (agent == "opencode") return HookBackend::AcpNative;
  return HookBackend::Acp;
}

std::pair<hooks::Hooks, std::vector<compose::Refused>> hooks(registry::Registry registry, std::size_t event_limit,
                                                             std::size_t session_limit, std::string_view agent,
                                                             std::string_view label) {
  // Has to run before the return statement moves the registry away.
  std::vector<compose::Refused> refused =
      compose::check_backend(registry, backend(agent)).value_or(std::vector<compose::Refused>());
  for (compose::Refused& one : refused) {
    one.message = fmt::format("{} can't stop a step before it runs, so the {} check can't be kept there.", label,
                              one.hook);
  }
  return {hooks::Hooks::unchecked(std::move(registry), event_limit, session_limit), std::move(refused)};
}

events::Call call(const acp_client::wire::PermissionRequest& request, const std::optional<Json>& fallback,
                  const std::filesystem::path& working) {
  const acp_client::wire::PermissionTool& tool = request.tool_call;
  Json input = Json::object();
  // An absent, non-object or empty raw input gives way to the fallback; without one, the input
  // stays an empty object.
  if (tool.raw_input && (*tool.raw_input)->is_object() && !(*tool.raw_input)->empty()) {
    input = **tool.raw_input;
  } else if (fallback) {
    input = *fallback;
  }
  std::optional<std::string> path;
  // Only the first location counts; if its path is empty, the path is looked for in the input
  // instead.
  if (!tool.locations.empty() && !tool.locations.front().path.empty()) {
    path = tool.locations.front().path;
  } else {
    path = field(input);
  }
  const std::string title = tool.title.value_or(std::string());
  const std::string kind = tool.kind.value_or(std::string());

  std::string name;
  if (kind == "fetch") {
    name = "WebFetch";
  } else if (kind == "search") {
    name = "Grep";
  } else if (kind == "edit" || kind == "delete" || kind == "move") {
    name = "Edit";
    input = with(input, path);
  } else if (kind == "read") {
    name = "Read";
    input = with(input, path);
  } else if (kind == "execute") {
    name = "Bash";
    std::optional<std::string> command = command_text(input.is_object() && input.contains("command") ? input["command"]
                                                                                                     : Json());
    // The title stands in for a missing command. With the title "`ls -la`" and working folder /w,
    // the backticks are stripped and the input gets command "ls -la" and cwd "/w".
    if (!command) {
      std::string_view trimmed = platform::text::trim_white_space(title);
      while (!trimmed.empty() && trimmed.front() == '`') trimmed.remove_prefix(1);
      while (!trimmed.empty() && trimmed.back() == '`') trimmed.remove_suffix(1);
      command = std::string(trimmed);
    }
    // The fallback may be another JSON type, and a text key on an array or a string would throw.
    if (!input.is_object()) input = Json::object();
    input["command"] = *command;
    // Looked up after the command is set, because an insertion into an ordered_json object can
    // invalidate its iterators.
    auto cwd = input.find("cwd");
    if (cwd == input.end() || !cwd->is_string()) input["cwd"] = working.string();
  } else {
    // For the remaining kinds, a text "variant" in the input names the tool; otherwise the title
    // does.
    const bool variant = input.is_object() && input.contains("variant") && input["variant"].is_string();
    Mapped mapped = claude_tool(variant ? input["variant"].get<std::string>() : title, input);
    name = std::move(mapped.tool);
    input = std::move(*mapped.input);
  }
  const std::vector<std::string> written = tool.written_paths();
  if (!written.empty() && input.is_object()) input["written_paths"] = written;
  return events::Call::of_tool(events::Event::PreToolUse, name, std::move(input));
}

std::optional<std::string> answer(const compose::Applied& applied, const acp_client::wire::PermissionRequest& request) {
  // Each permission kind other than Allow is answered as a refusal; no permission at all counts as
  // consent.
  const bool refuse = applied.permission && applied.permission->kind != outcome::Permission::Kind::Allow;
  std::optional<std::string_view> chosen;
  if (refuse) {
    // A one-time refusal is preferred wherever it stands in the list; request.reject() is asked
    // only when there is none.
    for (const acp_client::wire::PermissionOption& option : request.options) {
      if (option.kind == "reject_once") {
        chosen = option.option_id;
        break;
      }
    }
    if (!chosen) chosen = request.reject();
  } else {
    chosen = request.allow_once();
  }
  // Without a fitting option there is no id to answer with. The view points into the request, so
  // the result is copied.
  if (!chosen) return std::nullopt;
  return std::string(*chosen);
}

}  // namespace quorb_sdk::acp
