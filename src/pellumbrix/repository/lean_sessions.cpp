// The lean sessions' programs, credentials and executor policies, and the
// private launch of an outside agent.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "pellumbrix/repository/claude_session.h"
#include "pellumbrix/repository/codex_session.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix_loop/claude.h"
#include "platform/text.h"

namespace pellumbrix::repository {

namespace {

using quorb_delegate::delegate::Credential;
using EnvLookup = quorb_delegate::delegate::Lookup;
using quorb_delegate::policy::ExecutorPolicy;

// In seconds, where the quiet limit below is in milliseconds: 2,592,000 s is 30 days (30 ×
// 86,400), and 1,800,000 ms is 30 minutes.
constexpr std::uint64_t kLeanDeadlineSeconds = 2'592'000;
constexpr std::uint64_t kLeanQuietMilliseconds = 1'800'000;

// The error-code overload makes a missing or unreadable path answer false instead of throwing.
// Symbolic links are followed, so a link to a file passes and a folder does not.
bool lean_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The lookup with `home` standing for the user's folder.
EnvLookup lookup_with_home(const std::optional<std::filesystem::path>& home, const EnvLookup& lookup) {
  // With no home given, the caller's lookup goes back unchanged, so HOME keeps whatever value that
  // lookup has.
  if (!home) return lookup;
  const std::string folder = platform::text::path_text(*home);
  // The folder and the lookup are captured by copy, so the result may outlive both arguments. HOME
  // is answered before the inner lookup is asked, so a HOME set there is hidden; other names pass
  // through.
  return [folder, lookup](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return folder;
    return lookup(name);
  };
}

// The common base of both agents' policies: the same deadline and quiet limit, with the agent,
// model, effort and system preset varying. An absent effort stays absent here; no default is
// filled in.
ExecutorPolicy lean_policy(quorb_delegate::policy::AgentName agent, std::string_view model,
                           const std::optional<std::string>& effort, std::string_view preset) {
  ExecutorPolicy out;
  out.agent = agent;
  out.model = std::string(model);
  out.effort = effort;
  out.deadline_sec = kLeanDeadlineSeconds;
  out.system = quorb_delegate::system::Policy::preset(preset);
  // Only the middle member is set, the trigger that counts quiet time; the optional members on
  // either side stay empty.
  out.session = quorb_delegate::policy::SessionPolicy{
      std::nullopt, quorb_delegate::session::Trigger{quorb_delegate::session::Trigger::Quiet{kLeanQuietMilliseconds}},
      std::nullopt};
  return out;
}

}  // namespace

namespace codex_session {

// Two failures are kept apart: nothing found is `unavailable`, with a message naming the variable
// to set, while a path that was found but is not a regular file is `refused`.
Result<std::filesystem::path> binary(const EnvLookup& lookup) {
  using quorb_delegate::delegate::Agent;
  auto found = quorb_delegate::delegate::binary(Agent::Codex, lookup);
  if (!found) {
    return std::unexpected(
        Error::unavailable(fmt::format("no codex binary: set {}, or install Codex and run `codex login`",
                                       quorb_delegate::delegate::binary_variable(Agent::Codex))));
  }
  if (!lean_regular_file(*found))
    return std::unexpected(Error::refused(fmt::format("{} isn't a file", found->string())));
  return *found;
}

// `home` only moves where the login file is looked for; the detection itself reads the caller's
// lookup as given. The file counts only when its path could be worked out and it is a regular
// file.
Credential credential(const std::optional<std::filesystem::path>& home, const EnvLookup& lookup) {
  const auto file = quorb_delegate::delegate::codex_auth_file(lookup_with_home(home, lookup));
  const auto detected = Credential::detect_codex(lookup, file && lean_regular_file(*file));
  // Finding nothing still yields the login-file kind, so callers never receive `none` from here.
  if (detected.kind == Credential::Kind::none) return Credential{Credential::Kind::codex_login_file};
  return detected;
}

ExecutorPolicy executor(std::string_view model, const std::optional<std::string>& effort) {
  return lean_policy(quorb_delegate::policy::AgentName::codex, model, effort, "core");
}

}  // namespace codex_session

namespace claude_session {

// A non-empty CLAUDE_BIN decides alone: if it names something other than a file, the call is
// refused and no other program is tried. An empty value counts as unset and goes on to the program
// found for the process.
Result<std::filesystem::path> binary(const EnvLookup& lookup) {
  if (auto named = lookup("CLAUDE_BIN"); named && !named->empty()) {
    if (lean_regular_file(*named)) return std::filesystem::path(*named);
    return std::unexpected(Error::refused(fmt::format("{} names {}, which isn't a file", "CLAUDE_BIN", *named)));
  }
  // The process's one find, held to the file found before any agent ran.
  auto found = pellumbrix_loop::claude::program();
  if (!found) return std::unexpected(Error::unavailable(found.error().message()));
  return std::move(found->path);
}

// Like the Codex one, this never answers `none`: when nothing is detected, the stored login is
// assumed. Here `home` goes straight to the stored-login check and HOME is not replaced in the
// lookup.
Credential credential(const std::optional<std::filesystem::path>& home, const EnvLookup& lookup) {
  const auto detected = Credential::detect(lookup, quorb_delegate::delegate::stored_login(home));
  if (detected.kind == Credential::Kind::none) return Credential{Credential::Kind::claude_stored_login};
  return detected;
}

// Starts from the shared policy and adds what only this agent sets: its tool list and the prompt
// cache lifetime.
ExecutorPolicy executor(std::string_view model, const std::optional<std::string>& effort) {
  ExecutorPolicy out = lean_policy(quorb_delegate::policy::AgentName::claude_code, model, effort, "lean-session");
  out.tools = "Bash,Read,Edit,Write,Glob,Grep";
  out.prompt_cache_ttl = "5m";
  return out;
}

}  // namespace claude_session

// Both launch paths below build their reach here, so they follow the same rules. `variable` must
// read the environment the agent will be started with, since the login folder and the socket
// folder are derived from it.
quorb_boundary::wall::Reach agent_reach(quorb_boundary::privacy::Agent agent,
                                        const std::function<std::optional<std::string>(std::string_view)>& variable) {
  quorb_boundary::wall::Reach reach;
  reach.agent = agent;
  // What the wall gives the agent of its environment (its login folder, PATH, the
  // toolchains and caches it names) is decided with the rest of what it is given.
  reach.environment = quorb_boundary::wall::environment_of(variable);
  // The hook bridge's socket folder: sealed, and the one whose sockets made outside
  // the agent may reach.
  if (auto socket = variable(quorb_delegate::delegate::hook_socket_variable);
      socket && !socket->empty() && socket->front() == '/') {
    // The folder is used, not the socket: a value of /run/a/hook.sock puts /run/a in both lists.
    // An unset, empty or relative value adds nothing.
    reach.sealed.push_back(std::filesystem::path(*socket).parent_path());
    reach.connect.push_back(std::filesystem::path(*socket).parent_path());
  }
  return reach;
}

// The returned function keeps a reference to `host`, so the host must outlive it. It owns its copy
// of `reads` and does not consume it, so it can be called for more than one command.
std::function<std::expected<platform::process::Command, std::string>(platform::process::Command)> private_launch(
    const Host& host, quorb_boundary::privacy::Agent agent, std::vector<std::filesystem::path> reads) {
  return [&host, agent, reads = std::move(reads)](
             platform::process::Command command) -> std::expected<platform::process::Command, std::string> {
    auto reach = agent_reach(agent, [&command](std::string_view name) { return command.env_value(name); });
    for (const std::filesystem::path& folder : reads) reach.allowed.push_back({folder, false});
    // The reach has to be complete by this point, because the wrapped program and arguments are
    // made from it. An empty program means that no launch is possible; the error then names the
    // command's original program, which has not been replaced yet.
    auto [program, arguments] = host.private_argv(command.program(), command.arguments(), reach);
    if (program.empty()) {
      return std::unexpected(fmt::format("the run's sandbox cannot start {} here", command.program()));
    }
    // Must be read before the next statement moves `arguments` away.
    const auto notice = quorb_boundary::wall::notice_of(arguments);
    command.run_as(std::move(program), std::move(arguments));
    command.new_session();  // away from this process's terminal, like every confined command
    if (notice) command.confirm_start(*notice);
    return command;
  };
}

// The same confinement for a launch described by a spec: the spec is taken by value, rewritten and
// returned.
acp_client::process::Spec private_spec(const Host& host, acp_client::process::Spec spec,
                                       quorb_boundary::privacy::Agent agent) {
  const auto reach = agent_reach(agent, [&spec](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> found;
    // The loop runs to the end, so the last of several entries with one name wins: X=1 followed by
    // X=2 reads as 2.
    for (const auto& [key, value] : spec.environment) {
      if (key == name) found = value;
    }
    return found;
  });
  auto [program, arguments] = host.private_argv(spec.program, spec.arguments, reach);
  // Taken from the wrapped arguments while they are still here; two lines below they are moved
  // into the spec.
  spec.start_notice = quorb_boundary::wall::notice_of(arguments);
  spec.program = std::move(program);
  spec.arguments = std::move(arguments);
  spec.new_session = true;  // away from this process's terminal, like every confined command
  // The guard's values win over the spec's own: every entry of the same name is erased before the
  // new one is appended, so no earlier duplicate remains. This comes after the reach was computed,
  // which therefore saw the spec's environment without these values.
  for (const auto& [name, value] : host.guard_environment()) {
    std::string key = platform::text::utf8_lossy(name);
    std::erase_if(spec.environment, [&key](const auto& pair) { return pair.first == key; });
    spec.environment.emplace_back(std::move(key), platform::text::utf8_lossy(value));
  }
  return spec;
}

}  // namespace pellumbrix::repository
