// The Claude Code stage's gate, its carried records and texts, and its fixed
// choices: environment, query options, approval step and verdict.
#include "pellumbrix/repository/claude_sdk.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "nostr/contracts/json.h"
#include "pellumbrix/repository/claude_session.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix_loop/failover.h"
#include "platform/record.h"
#include "platform/text.h"
#include "quorb_sdk/agent_hooks.h"
#include "quorb_sdk/floors.h"
#include "secret_screen/secret_screen.h"
#include "user_home/user_home.h"

namespace pellumbrix::repository::claude_sdk {

namespace {

constexpr std::size_t kBriefCap = 1'024;
constexpr std::size_t kStepCommandCap = 2'048;
constexpr std::size_t kNoteCommandCap = 512;
constexpr std::size_t kReasonCap = 512;

// `max` counts the bytes of text kept, and the mark comes on top: a cap of 2,048 can give 2,051
// bytes, since "…" takes three in UTF-8. Text exactly at the cap is returned whole.
std::string gate_cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(platform::text::prefix_within(text, max));
  out += "…";
  return out;
}

// Names are matched exactly, including case. A tool missing from this list, such as Bash, is never
// `inside`, whatever its input.
bool gate_file_tool(std::string_view tool) {
  for (std::string_view name : {"Read", "Edit", "Glob", "Grep", "Write", "MultiEdit", "NotebookEdit"}) {
    if (tool == name) return true;
  }
  return false;
}

// A missing key, a value that isn't a string and an input that isn't an object all read as absent,
// so callers have one case to handle.
std::optional<std::string> gate_text(const Json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto found = input.find(std::string(key));
  if (found == input.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Strings that aren't valid UTF-8 make the strict dump throw, and the result is then empty.
// Callers must accept an empty text.
std::string gate_compact(const Json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception&) {
    return {};
  }
}

}  // namespace

// The digest stands in for the input, so a carried answer can be matched to a later call by
// comparing two short strings, without keeping the input. This never fails: an input without a
// canonical form falls back to other bytes.
Request Request::of(std::string_view tool, const Json& input) {
  Request out{std::string(tool), {}};
  if (auto canonical = nostr::contracts::json::digest_value(input)) {
    out.digest = std::move(*canonical);
  } else {
    out.digest = nostr::contracts::json::digest_bytes(gate_compact(input));
  }
  return out;
}

Json Request::to_json() const { return Json{{"tool", tool}, {"digest", digest}}; }

std::expected<Request, std::string> Request::from_json(const Json& value) {
  namespace record = platform::record;
  Request out;
  auto read = record::read(value, record::Shape{"Request", true, true},
                           {record::required("tool", out.tool), record::required("digest", out.digest)});
  // The fields are read straight into `out`, which may be partly filled on failure, so only the
  // error is returned then.
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

Json Pending::to_json() const { return Json{{"request", request.to_json()}, {"step", step.to_json()}}; }

std::expected<Pending, std::string> Pending::from_json(const Json& value) {
  namespace record = platform::record;
  Pending out;
  auto read = record::read(value, record::Shape{"Pending", true, true},
                           {record::required("request", out.request, &Request::from_json),
                            record::required("step", out.step, &quorb::task::interaction::Step::from_json)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// The switch has no default, so compilers that check enum switches can point out a new decision
// without a text. The last return serves only values outside the enum.
std::string_view to_string(Decision decision) {
  switch (decision) {
    case Decision::inside: return "inside";
    case Decision::allowed_once: return "allowed_once";
    case Decision::denied: return "denied";
    case Decision::asked: return "asked";
  }
  return "asked";
}

// The path is copied into `worktree_` first and moved into the guard second. Members are
// initialised in the order the class declares them, so putting `guard_` before `worktree_` there
// would leave `worktree_` built from a moved-from path.
Gate::Gate(std::filesystem::path worktree, std::optional<Request> allowed_once, std::optional<Request> denied)
    : worktree_(worktree), guard_(quorb_sdk::worktree::Guard::make(std::move(worktree))) {
  state_.allowed_once = std::move(allowed_once);
  state_.denied = std::move(denied);
}

// The tests narrow step by step: a listed file tool, no refusal from the worktree guard, and no
// floor that holds the call. A false result means only that the call may not run without asking.
// This reads nothing from `state_` and takes no lock, so it can be called while a `state` handle
// is held.
bool Gate::inside(std::string_view tool, const Json& input) const {
  if (tool == ask_user_tool) return true;
  if (!gate_file_tool(tool)) return false;
  if (guard_.refusal(tool, input)) return false;
  // Links are resolved from the worktree: a link there to a secret is a secret.
  return !quorb_sdk::floors::classify(tool, input, quorb_sdk::floors::Place::at(worktree_)).has_value();
}

// The mutex isn't recursive: a thread that holds a `state` handle must read `asked` through that
// handle instead of calling this.
std::optional<Pending> Gate::asked() const {
  std::lock_guard lock(mutex_);
  return state_.asked;
}

// Walks the value recursively and cuts string values only. Object keys stay whole, arrays keep
// their length, and numbers, booleans and null pass through unchanged, so the shape is the same as
// before.
Json brief(const Json& value) {
  if (value.is_string()) return gate_cut(value.get_ref<const std::string&>(), kBriefCap);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(brief(element));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = brief(it.value());
    return out;
  }
  return value;
}

// The question comes first and the step follows in a fenced block: JSON when the step is valid and
// can be written, otherwise just the command as plain text.
std::string approval_reply(const quorb::task::interaction::Step& step) {
  std::string out = step.tool == "Bash"
                        ? std::string("Claude Code asks to run a command. May it go ahead?")
                        : fmt::format("Claude Code asks to use {} outside this task's worktree. May it go ahead?",
                                      step.tool);
  if (step.valid()) {
    try {
      const std::string pretty = step.to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
      return out + "\n\n```json\n" + pretty + "\n```\n";
    } catch (const nlohmann::ordered_json::exception&) {
    }
  }
  return out + "\n\n```text\n" + step.command + "\n```\n";
}

// `words` is used only for an answer in the person's own words. The step is quoted with its
// command cut to the shorter note cap.
std::string answer_note(Answer answer, const quorb::task::interaction::Step& step, std::string_view words) {
  const std::string described = fmt::format("{} `{}`", step.tool, gate_cut(step.command, kNoteCommandCap));
  switch (answer) {
    case Answer::allowed_once:
      return fmt::format("The person allowed this step once: {}. Run it now, exactly as you asked for it, then go on "
                         "with the task.",
                         described);
    case Answer::denied:
      return fmt::format("The person denied this step: {}. {}", described,
                         "The person denied this step. Don't run it or ask for it again; go on with the task another "
                         "way, or end the turn and say what you need.");
    case Answer::own_words:
      return fmt::format("The person answered your request to run {} in their own words, which approves nothing:\n\n{}",
                         described, words);
  }
  return {};
}

// Picks the one text that best shows what the call touches. A Grep with a pattern and the path
// "src" gives "src"; without a path it gives the whole input as compact JSON.
quorb::task::interaction::Step step(std::string_view tool, const Json& input, const std::filesystem::path& worktree) {
  quorb::task::interaction::Step out;
  out.tool = std::string(tool);
  std::optional<std::string> command;
  if (tool == "Bash") {
    command = gate_text(input, "command");
  } else {
    for (std::string_view key : {"file_path", "path", "notebook_path"}) {
      command = gate_text(input, key);
      if (command) break;
    }
  }
  // This also covers a Bash call whose "command" is missing or isn't a string.
  if (!command) command = gate_compact(input);
  out.command = gate_cut(*command, kStepCommandCap);
  out.cwd = platform::text::path_text(worktree);
  // A description over the cap is left out whole, not cut; the step then has no reason from here.
  if (auto description = gate_text(input, "description"); description && description->size() <= kReasonCap) {
    out.reason = std::move(*description);
  }
  return out;
}

Verdict verdict(std::string_view message, const VerdictOf& of) {
  // The match is case-sensitive and looks only at the start. "  Approved by a standing rule:
  // tests" approves at once, while "approved by a standing rule" goes on to the ordinary reading,
  // which gets the message untrimmed.
  if (platform::text::trim_white_space(message).starts_with("Approved by a standing rule")) return Verdict::approve;
  return of ? of(message) : quorb::task::zembrel::approvals::of(message);
}

// With no login environment, the result holds only what the guard gives. The order matters: the
// guard's pairs are written after the login's, so a PATH in both ends up as the guard's.
std::map<std::string, std::string> environment(
    const std::optional<std::vector<std::pair<std::string, std::string>>>& login,
    const std::vector<std::pair<std::string, std::string>>& guard) {
  std::map<std::string, std::string> out;
  if (login) {
    for (const auto& [name, value] : *login) {
      if (!platform::text::is_utf8(name) || !platform::text::is_utf8(value)) continue;
      // Other services' keys stay out of every command the model writes; Claude
      // Code's own variables stay in.
      if (secret_screen::is_credential_name(name) && !name.starts_with("CLAUDE_")) continue;
      out[name] = value;
    }
  }
  for (const auto& [name, value] : guard) {
    if (platform::text::is_utf8(name) && platform::text::is_utf8(value)) out[name] = value;
  }
  // Erased after both sources are merged, so neither can bring these two names back.
  out.erase("ANTHROPIC_API_KEY");
  out.erase("ANTHROPIC_AUTH_TOKEN");
  return out;
}

// The list is built once, on first use, and callers share it by reference for the life of the
// program.
const std::vector<std::string>& tools() {
  static const std::vector<std::string> names{"Bash", "Read", "Edit", "Write", "Glob", "Grep"};
  return names;
}

// The `environment` parameter hides the function of that name in here. It is first read through
// the lambda while the reach is worked out and only later moved into the options, so `agent_reach`
// has to run before that move.
claude_agent_sdk::options::QueryOptions options(const Host& host, const std::filesystem::path& program,
                                                std::string_view model, std::string_view effort,
                                                const std::optional<std::string>& resume,
                                                std::map<std::string, std::string> environment) {
  using claude_agent_sdk::options::Effort;
  // The SDK's hooks come back over its own control channel: no socket to seal. Its
  // program runs with this process's environment beneath the options' own, and the
  // wall reads the same (the toolchains, caches and login folder it names).
  const auto reach = agent_reach(quorb_boundary::privacy::Agent::claude,
                                 [&environment](std::string_view name) -> std::optional<std::string> {
                                   if (name == quorb_sdk::agent_hooks::hook_socket_variable) return std::nullopt;
                                   auto found = environment.find(std::string(name));
                                   if (found == environment.end()) return user_home::env_lookup(name);
                                   return found->second;
                                 });
  // The host may put its own program in front: `wrapped` is what gets started, and `arguments` go
  // before Claude Code's own.
  auto [wrapped, arguments] = host.private_argv(platform::text::path_text(program), {}, reach);
  claude_agent_sdk::options::QueryOptions out;
  out.cwd = host.execution_workspace();
  out.model = std::string(model);
  // An effort that isn't one of the three names here, including "medium" and an empty text,
  // becomes Medium.
  out.effort = effort == "low"     ? Effort::Low
               : effort == "high"  ? Effort::High
               : effort == "xhigh" ? Effort::XHigh
                                   : Effort::Medium;
  out.permission_mode = claude_agent_sdk::protocol::control::PermissionMode::Default;
  out.tools = claude_agent_sdk::options::ToolsConfig{false, tools()};
  // The list is given but empty, so no settings source is named.
  out.setting_sources = std::vector<claude_agent_sdk::options::SettingSource>{};
  out.resume = resume;
  out.executable.program_path = std::filesystem::path(wrapped);
  out.executable.runtime_args = std::move(arguments);
  out.executable.new_session = true;  // away from this process's terminal, like every confined command
  // Reads the arguments from `out`, since `arguments` was moved from just above; this line must
  // stay after that move.
  out.executable.start_notice = quorb_boundary::wall::notice_of(out.executable.runtime_args);
  out.env = std::move(environment);
  // Erasing the names from the map isn't enough, because this process's own environment lies
  // beneath it and could still supply them to the child.
  out.env_remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
  return out;
}

std::uint64_t unix_now() { return pellumbrix_loop::failover::unix_now(); }

}  // namespace pellumbrix::repository::claude_sdk
