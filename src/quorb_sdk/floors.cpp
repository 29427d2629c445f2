#include "quorb_sdk/floors.h"

#include <nlohmann/json.hpp>

#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/detail/command_reading.h"

namespace quorb_sdk::floors {
namespace {

using Args = detail::WordSpan;

constexpr std::string_view payments = "payments";
constexpr std::string_view secrets = "secrets";
constexpr std::string_view production = "deploy.production";
constexpr std::string_view dns = "dns";
constexpr std::string_view merge = "pr.merge";

constexpr std::string_view send_payment = "send a payment";
constexpr std::string_view read_secret = "read a secret";
constexpr std::string_view change_secret = "change a secret";
constexpr std::string_view deploy_production = "deploy to production";
constexpr std::string_view change_dns = "change DNS";
constexpr std::string_view merge_pull_request = "merge a pull request";

constexpr std::array<std::string_view, 5> floor_shell_tools = {"Run", "Bash", "shell", "local_shell", "exec_command"};
constexpr std::array<std::string_view, 3> floor_read_tools = {"Read", "View", "read_file"};
constexpr std::array<std::string_view, 19> secret_reading_programs = {
    "od",  "rg",   "jq",   "cp",   "cat",  "bat",  "xxd",    "sed",     "awk",    "cut",
    "scp", "less", "more", "head", "tail", "grep", "base64", "hexdump", "strings"};

bool word_in(std::string_view word, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (name == word) return true;
  }
  return false;
}

template <std::size_t N>
bool listed_name(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::string_view name : names) {
    if (name == word) return true;
  }
  return false;
}

// Whether two adjacent arguments are one of `flags` followed by a value that
// `value_matches` accepts.
template <class Match>
bool adjacent_pair(Args args, std::initializer_list<std::string_view> flags, Match value_matches) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (word_in(args[i], flags) && value_matches(args[i + 1])) return true;
  }
  return false;
}

// The floor of one program's arguments: the category and action, or none.
struct Floor {
  std::string_view category;
  std::string_view action;
};

bool has_flag(Args arguments, std::string_view flag) {
  for (std::string_view arg : arguments) {
    if (arg == flag || (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=')) return true;
  }
  return false;
}

std::optional<Floor> program_floor(std::string_view program, Args args) {
  std::array<std::string_view, 3> first{};  // the first three positional arguments
  std::size_t count = 0;
  for (std::string_view arg : args) {
    if (count == first.size()) break;
    if (!arg.starts_with('-')) first[count++] = arg;
  }
  const bool a1 = count > 0, a2 = count > 1, a3 = count > 2;
  const std::string_view p1 = first[0], p2 = first[1], p3 = first[2];
  auto has = [&](std::string_view flag) { return has_flag(args, flag); };

  if (program == "gh") {
    if (a1 && a2 && p1 == "pr" && p2 == "merge") return Floor{merge, merge_pull_request};
    if (a1 && p1 == "secret") return Floor{secrets, change_secret};
    if (a1 && p1 == "api") {
      bool merge_path = false;
      for (std::string_view arg : args) merge_path = merge_path || arg.ends_with("/merge");
      const bool put = adjacent_pair(args, {"-X", "--method"},
                                     [](std::string_view v) { return platform::text::ascii_iequals(v, "PUT"); });
      if (merge_path && put) return Floor{merge, merge_pull_request};
    }
    return std::nullopt;
  }
  if (program == "op") {
    if ((a1 && p1 == "read") || (a2 && p1 == "item" && p2 == "get")) return Floor{secrets, read_secret};
    return std::nullopt;
  }
  if (listed_name(secret_reading_programs, program)) {
    for (std::string_view arg : args) {
      if (!arg.starts_with('-') && secret_path(arg)) return Floor{secrets, read_secret};
    }
    return std::nullopt;
  }
  if (program == "gcloud") {
    if (a3 && p1 == "secrets" && p2 == "versions" && p3 == "access") return Floor{secrets, read_secret};
    if (a2 && p1 == "secrets" && word_in(p2, {"create", "delete", "update"})) return Floor{secrets, change_secret};
    if (a3 && p1 == "secrets" && p2 == "versions" && word_in(p3, {"destroy", "disable", "add"})) {
      return Floor{secrets, change_secret};
    }
    if (a2 && p2 == "deploy" && word_in(p1, {"functions", "run", "app"})) return Floor{production, deploy_production};
    if (a3 && p1 == "dns" && p2 == "record-sets" && word_in(p3, {"transaction", "create", "update", "delete"})) {
      return Floor{dns, change_dns};
    }
    return std::nullopt;
  }
  if (program == "wrangler") {
    if (a1 && p1 == "secret") return Floor{secrets, change_secret};
    if (a1 && word_in(p1, {"deploy", "publish"}) && !has("--dry-run") &&
        !adjacent_pair(args, {"--env", "-e"}, [](std::string_view v) {
          return word_in(v, {"dev", "staging", "preview", "development"});
        })) {
      return Floor{production, deploy_production};
    }
    return std::nullopt;
  }
  if (program == "security") {
    if (a1 && word_in(p1, {"find-generic-password", "find-internet-password"}) && (has("-w") || has("-g"))) {
      return Floor{secrets, read_secret};
    }
    return std::nullopt;
  }
  if (program == "velquarine") {
    if (a2 && p1 == "deploy" && p2 == "production" && !has("--approval")) {
      return Floor{production, deploy_production};
    }
    if (a2 && p1 == "wallet" && word_in(p2, {"pay", "send"})) return Floor{payments, send_payment};
    return std::nullopt;
  }
  if (program == "fly" || program == "flyctl") {
    if (a1 && p1 == "deploy") return Floor{production, deploy_production};
    return std::nullopt;
  }
  if (program == "vercel") {
    if (has("--prod")) return Floor{production, deploy_production};
    return std::nullopt;
  }
  if (program == "lncli") {
    if (a1 && word_in(p1, {"sendcoins", "sendmany", "sendpayment", "payinvoice"})) return Floor{payments, send_payment};
    return std::nullopt;
  }
  if (program == "bitcoin-cli") {
    if (a1 && word_in(p1, {"sendtoaddress", "sendmany", "sendrawtransaction"})) return Floor{payments, send_payment};
    return std::nullopt;
  }
  if (program == "stripe") {
    if (a2 && p2 == "create" && word_in(p1, {"payment_intents", "transfers", "payouts", "charges", "refunds"})) {
      return Floor{payments, send_payment};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<HeldStep> held_step(const std::optional<Floor>& floor, std::string_view text) {
  if (!floor) return std::nullopt;
  return HeldStep{std::string(text), floor->category, floor->action};
}

std::optional<HeldStep> words_floor(Args words, std::string_view text) {
  const auto program = detail::find_program(words);
  if (!program) return std::nullopt;
  return held_step(program_floor(program->name, words.subspan(program->index + 1)), text);
}

// The programs the floors name, and the floor of a program that stands behind a
// word the reader cannot read when its arguments cannot be read either: the
// first row of its table.
constexpr std::array<std::string_view, 31> floor_programs = {
    "gh",     "op",    "gcloud",      "wrangler", "security", "velquarine", "fly",    "flyctl",
    "vercel", "lncli", "bitcoin-cli", "stripe",   "od",       "rg",         "jq",     "cp",
    "cat",    "bat",   "xxd",         "sed",      "awk",      "cut",        "scp",    "less",
    "more",   "head",  "tail",        "grep",     "base64",   "hexdump",    "strings"};

std::optional<Floor> first_floor(std::string_view program) {
  if (program == "gh") return Floor{merge, merge_pull_request};
  if (program == "op" || program == "gcloud" || program == "security") return Floor{secrets, read_secret};
  if (program == "wrangler") return Floor{secrets, change_secret};
  if (program == "velquarine" || program == "fly" || program == "flyctl" || program == "vercel") {
    return Floor{production, deploy_production};
  }
  if (program == "lncli" || program == "bitcoin-cli" || program == "stripe") return Floor{payments, send_payment};
  return std::nullopt;
}

// The floor of the programs that may stand behind a word the reader cannot read.
std::optional<Floor> stand_in_floor(const std::vector<detail::StandIn>& stand_ins) {
  for (const detail::StandIn& stand_in : stand_ins) {
    const std::vector<std::string_view> arguments(stand_in.arguments.begin(), stand_in.arguments.end());
    if (auto floor = program_floor(stand_in.name, arguments)) return floor;
    if (stand_in.opaque) {
      if (auto floor = first_floor(stand_in.name)) return floor;
    }
  }
  return std::nullopt;
}

// The floor of one simple command of a script.
std::optional<Floor> simple_command_floor(const detail::ReadScript& script, const detail::ScriptCommand& command) {
  if (!command.program) return std::nullopt;
  const std::size_t at = command.program->index;
  const Args arguments = Args(command.views).subspan(at + 1);
  if (auto floor = program_floor(command.program->name, arguments)) return floor;
  if (listed_name(secret_reading_programs, command.program->name)) {
    // A file on the standard input is read as surely as one named.
    for (const detail::Redirection& redirection : script.command_of(command).redirections) {
      const bool input = redirection.kind == detail::Redirection::Kind::Input ||
                         (redirection.kind == detail::Redirection::Kind::Output && redirection.op == "<>");
      if (input && secret_path(redirection.target.text)) return Floor{secrets, read_secret};
    }
  }
  const detail::Expanded& word = command.words[at];
  if (word.literal && !word.pattern) return std::nullopt;
  return stand_in_floor(detail::stand_ins(command.words, at, floor_programs));
}

const nlohmann::ordered_json* input_member(const nlohmann::ordered_json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto found = input.find(key);
  return found == input.end() ? nullptr : &*found;
}

}  // namespace

FloorPolicy hold_everything() {
  return std::make_shared<const std::function<FloorVerdict(std::string_view)>>(
      [](std::string_view) { return FloorVerdict::Hold; });
}

std::string held_text(const HeldStep& step) {
  return fmt::format(
      "Held for the person: this would {} ({}). Do not do it another way. Finish what you can, and in your reply ask "
      "the person to do this step themselves or to approve it.",
      step.action, step.command);
}

std::string forbidden_text(const HeldStep& step) {
  return fmt::format(
      "Not allowed here: this would {} ({}), which this project's approval policy never allows from a chat. Do not "
      "do it another way.",
      step.action, step.command);
}

std::vector<std::string> positional(const std::vector<std::string>& arguments) {
  std::vector<std::string> found;
  for (const std::string& arg : arguments) {
    if (!arg.starts_with('-')) found.push_back(arg);
  }
  return found;
}

bool has(const std::vector<std::string>& arguments, std::string_view flag) {
  return has_flag(detail::word_views(arguments), flag);
}

std::optional<HeldStep> command_floor(const std::vector<std::string>& words, std::string_view text) {
  return words_floor(detail::word_views(words), text);
}

std::optional<HeldStep> command(std::string_view text) {
  const detail::ReadScripts read = detail::read_scripts(text);
  for (const detail::ReadScript& script : read.scripts) {
    const std::string_view trimmed = platform::text::trim_white_space(script.text());
    for (const detail::ScriptCommand& command : script.commands) {
      if (auto held = held_step(simple_command_floor(script, command), trimmed)) return held;
    }
  }
  // Text handed to a shell that cannot be read as commands: a floor's program
  // word standing in it holds it.
  for (const std::string& unread : read.unread) {
    if (auto held = held_step(stand_in_floor(detail::stand_ins_in_text(unread, floor_programs)),
                              platform::text::trim_white_space(unread))) {
      return held;
    }
  }
  return std::nullopt;
}

bool shell_tool(std::string_view tool) { return listed_name(floor_shell_tools, own_tool_name(tool)); }

std::optional<HeldStep> classify(std::string_view tool, const nlohmann::ordered_json& input) {
  const std::string_view name = own_tool_name(tool);
  if (listed_name(floor_shell_tools, name)) {
    auto text = command_text(input);
    if (!text) return std::nullopt;
    return command(*text);
  }
  if (listed_name(floor_read_tools, name)) {
    const nlohmann::ordered_json* path = input_member(input, "file_path");
    if (path == nullptr) path = input_member(input, "path");
    if (path == nullptr || !path->is_string() || !secret_path(path->get_ref<const std::string&>())) return std::nullopt;
    return HeldStep{path->get<std::string>(), secrets, read_secret};
  }
  if (name == "velquarine_cli") {
    if (!input.is_object()) return std::nullopt;
    auto arguments = input.find("arguments");
    if (arguments == input.end() || !arguments->is_array()) return std::nullopt;
    std::vector<std::string> words{"velquarine"};
    for (const auto& element : *arguments) {
      if (element.is_string()) words.push_back(element.get<std::string>());
    }
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) text += ' ';
      text += words[i];
    }
    return command_floor(words, text);
  }
  return std::nullopt;
}

std::optional<platform::json::Box> held_decision(const nlohmann::ordered_json& input) {
  if (!input.is_object()) return std::nullopt;
  auto tool = input.find("tool_name");
  if (tool == input.end() || !tool->is_string()) return std::nullopt;
  const std::string& tool_name = tool->get_ref<const std::string&>();
  auto tool_input_member = input.find("tool_input");
  const nlohmann::ordered_json tool_input = tool_input_member == input.end() ? nlohmann::ordered_json()
                                                                             : *tool_input_member;
  std::string reason;
  if (auto refusal = unreadable_refusal(tool_name, tool_input)) {
    reason = std::string(*refusal);
  } else if (auto held = classify(tool_name, tool_input)) {
    reason = held_text(*held);
  } else {
    return std::nullopt;
  }
  return denial(std::move(reason));
}

platform::json::Box denial(std::string reason) {
  nlohmann::ordered_json specific = nlohmann::ordered_json::object();
  specific["hookEventName"] = "PreToolUse";
  specific["permissionDecision"] = "deny";
  specific["permissionDecisionReason"] = std::move(reason);
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["hookSpecificOutput"] = std::move(specific);
  return platform::json::Box(std::move(answer));
}

}  // namespace quorb_sdk::floors
