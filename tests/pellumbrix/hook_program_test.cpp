// The hook program as outside agents run it: the program's front, once per call.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <thread>

#include "pellumbrix/repository/hooks.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "quorb_delegate/delegate.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/floors.h"
#include "supervise/job.h"
#include "support/fake_program.h"
#include "support/line_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

struct Ran {
  std::string out;
  std::string err;
  std::optional<int> code;
};

Ran run_command(platform::process::Command command) {
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(120));
  const supervise::Ended ended = job.run();
  return {ended.out.text, ended.err.text, ended.ending.code()};
}

// Runs `pellumbrix quorb-hook ARGS` with the file on its standard input.
Ran hook_from(const fs::path& input, std::vector<std::string> args, std::optional<std::string> socket = std::nullopt) {
  platform::process::Command command("/bin/sh");
  command.args(std::vector<std::string>{"-c", R"(exec "$0" quorb-hook "$@" < "$PAYLOAD")", PELLUMBRIX_BIN});
  command.args(args);
  command.env("PAYLOAD", input.string());
  if (socket) command.env("QUORB_HOOK_SOCKET", *socket);
  return run_command(std::move(command));
}

// Runs `pellumbrix quorb-hook ARGS` with what the shell text `source` prints on its
// standard input.
Ran hook_piped(std::string_view source, std::vector<std::string> args) {
  platform::process::Command command("/bin/sh");
  command.args(std::vector<std::string>{"-c", std::string(source) + R"( | "$0" quorb-hook "$@")", PELLUMBRIX_BIN});
  command.args(args);
  return run_command(std::move(command));
}

// Runs `pellumbrix quorb-hook ARGS` with the payload on its standard input.
Ran hook(const test_support::TempDir& dir, std::vector<std::string> args, std::string_view payload,
         std::optional<std::string> socket = std::nullopt) {
  return hook_from(dir.write("payload.json", payload), std::move(args), std::move(socket));
}

// Runs `pellumbrix quorb-hook ARGS` with a standard input that stays open and
// empty while it runs: a program that read it would never end (the wait's bound
// then fails the test).
Ran hook_without_input(std::vector<std::string> args) {
  platform::process::Command command(PELLUMBRIX_BIN);
  command.arg("quorb-hook").args(args);
  command.standard_input(platform::process::Stdio::Pipe)
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Pipe);
  auto child = platform::process::spawn(command);
  if (!child) return {"", "cannot start: " + child.error().message(), std::nullopt};
  Ran ran;
  platform::process::Wait how;
  how.stdout_end = true;
  how.stderr_end = true;
  how.on_stdout = [&ran](std::string_view chunk) { ran.out.append(chunk); };
  how.on_stderr = [&ran](std::string_view chunk) { ran.err.append(chunk); };
  how.deadline = platform::clock::system()->now() + std::chrono::seconds(120);
  auto waited = child->wait(how);
  if (!waited || !waited->done) {
    child->kill();
    ran.err += "\n(it waited for its standard input)";
    return ran;
  }
  if (auto status = child->reap()) ran.code = status->code;
  return ran;
}

// The hook answer as the agent of the dialect reads it: Claude Code, Codex and the
// ACP agents' command hooks refuse the call on a "deny" decision printed with
// status 0, or on status 2 with the reason on standard error; the OpenCode plugin
// on a printed "deny". Anything else lets the call go on.
struct AgentReading {
  bool refused = false;
  std::string reason;
};

AgentReading read_as_agent(std::string_view format, const Ran& ran) {
  if (ran.code == 2) return {true, ran.err};
  if (ran.code != 0 || ran.out.empty()) return {};
  if (!ran.out.ends_with("\n") || ran.out.find('\n') + 1 != ran.out.size()) return {};
  const ordered_json answer = ordered_json::parse(ran.out, nullptr, false);
  if (!answer.is_object()) return {};
  if (format == "opencode") {
    const auto deny = answer.find("deny");
    if (deny == answer.end() || !deny->is_string()) return {};
    return {true, deny->get<std::string>()};
  }
  const auto specific = answer.find("hookSpecificOutput");
  if (specific == answer.end() || !specific->is_object() || specific->value("permissionDecision", "") != "deny") {
    return {};
  }
  return {true, specific->value("permissionDecisionReason", "")};
}

const std::string merge_call =
    R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"gh pr merge 3"}})";
const std::string held_merge = "Held for the person: this would merge a pull request (gh pr merge 3).";

TEST(HookProgram, TheFloorsDecideWithoutABridge) {
  test_support::TempDir dir;
  const Ran plain = hook(dir, {}, merge_call);
  EXPECT_EQ(plain.code, 0);
  const ordered_json answer = ordered_json::parse(plain.out);
  EXPECT_EQ(answer["hookSpecificOutput"]["permissionDecision"], "deny");
  EXPECT_NE(answer["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>().find(held_merge),
            std::string::npos);
  EXPECT_TRUE(plain.out.ends_with("}\n"));
  EXPECT_EQ(hook(dir, {}, merge_call, "").out, plain.out);
  EXPECT_EQ(hook(dir, {}, merge_call, (dir.path() / "nobody.sock").string()).out, plain.out);
  EXPECT_EQ(hook(dir, {"--format", "codex", "--format", "claude"}, merge_call).out, plain.out);
  EXPECT_EQ(hook(dir, {}, R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})").out,
            "");
  const Ran acp = hook(
      dir, {"--format", "acp"},
      R"({"hook_event_name":"PreToolUse","tool_name":"run_shell_command","tool_input":{"command":["bash","-lc","gh pr merge 3"]}})");
  EXPECT_NE(acp.out.find("Held for the person"), std::string::npos) << acp.out;
}

// The program reads a command's shell grammar as bash does: what bash would start
// is held, what it would only print is not.
TEST(HookProgram, TheFloorsReadShellGrammar) {
  test_support::TempDir dir;
  struct Case {
    std::string command;
    std::optional<std::string> held;  // the reason's opening
  };
  const Case cases[] = {
      {"{ gh pr merge 3; }", "Held for the person: this would merge a pull request ({ gh pr merge 3; })."},
      {"2>&1 gh pr merge 3", "Held for the person: this would merge a pull request (2>&1 gh pr merge 3)."},
      {"</dev/null stripe transfers create",
       "Held for the person: this would send a payment (</dev/null stripe transfers create)."},
      {"echo 'gh pr merge 3' | bash", "Held for the person: this would merge a pull request (gh pr merge 3)."},
      {"echo 'gh pr merge 3'", std::nullopt},
  };
  for (const Case& c : cases) {
    const ordered_json call = {
        {"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_input", {{"command", c.command}}}};
    const Ran ran = hook(dir, {}, call.dump());
    EXPECT_EQ(ran.code, 0) << c.command;
    if (!c.held) {
      EXPECT_EQ(ran.out, "") << c.command;
      continue;
    }
    const ordered_json answer = ordered_json::parse(ran.out);
    EXPECT_EQ(answer["hookSpecificOutput"]["permissionDecision"], "deny") << c.command;
    EXPECT_TRUE(answer["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>().starts_with(*c.held))
        << ran.out;
  }
}

// A script gets one answer whichever agent sends it: as Claude Code's Bash
// command, as the argument vector Codex runs (bash -lc SCRIPT) and as OpenCode's
// bash tool, the hook program gives the same decision with the same reason, and
// that reason shows the script as written. Bash, with a recording gh first on
// PATH, shows that each held script really starts the merge and no passed one does.
TEST(HookProgram, AScriptGetsOneAnswerInEveryDialect) {
  test_support::TempDir dir;
  const fs::path bin = dir / "bin";
  test_support::fake_program(bin, "gh", R"(printf 'gh %s\n' "$*" >> "$GH_RECORD")");
  const std::string merge = "Held for the person: this would merge a pull request (";
  struct Case {
    std::string script;
    std::optional<std::string> reason;  // the reason's opening; none: the call goes on
    bool merges = false;                // bash starts gh pr merge 3 (checked for each that bash can run)
  };
  const Case cases[] = {
      {"IFS=:; x=gh:pr:merge:3; $x", merge + "IFS=:; x=gh:pr:merge:3; $x).", true},
      {"x='a[$(gh pr merge 3)]'; test -v \"$x\"", merge + "x='a[$(gh pr merge 3)]'; test -v \"$x\").", true},
      {"x='a[$(gh pr merge 3)]'; [ -v \"$x\" ]", merge + "x='a[$(gh pr merge 3)]'; [ -v \"$x\" ]).", true},
      {"x='a[$(gh pr merge 3)]'; printf -v \"$x\" %s 1", merge + "x='a[$(gh pr merge 3)]'; printf -v \"$x\" %s 1).",
       true},
      {"x='a[$(gh pr merge 3)]'; read \"$x\" <<< 1", merge + "x='a[$(gh pr merge 3)]'; read \"$x\" <<< 1).", true},
      {"a=(1); x='a[$(gh pr merge 3)]'; unset \"$x\"", merge + "a=(1); x='a[$(gh pr merge 3)]'; unset \"$x\").", true},
      {"declare 'a[$(gh pr merge 3)]=1'", merge + "declare 'a[$(gh pr merge 3)]=1').", true},
      // A script handed to a shell reads what that shell is given, not the
      // caller's variables put into its quotes.
      {"x=true; bash -c ':; x=gh; $x pr merge 3'", merge + ":; x=gh; $x pr merge 3).", true},
      {"x=true; echo ':; x=gh; \"$x\" pr merge 3' | sh", merge + ":; x=gh; \"$x\" pr merge 3", true},
      {"gh pr merge 3 --squash", merge + "gh pr merge 3 --squash).", true},
      {"pwsh -EncodedCommand AAAA", std::string(quorb_sdk::floors::unreadable_refusal_text)},
      {"echo \"it's done\" && git status --short", std::nullopt},
      {"x=gh; echo '$x pr merge 3' \"$x\"", std::nullopt},
      {"test -v 'a[1]' && printf -v out '%s' \"$HOME\" && read -r line <<< 'one two'", std::nullopt},
  };
  const std::string folder = dir.path().string();
  for (const Case& c : cases) {
    const ordered_json claude = {{"hook_event_name", "PreToolUse"},
                                 {"tool_name", "Bash"},
                                 {"tool_input", {{"command", c.script}}},
                                 {"cwd", folder}};
    const ordered_json codex = {{"hook_event_name", "PreToolUse"},
                                {"tool_name", "shell"},
                                {"tool_input", {{"command", {"bash", "-lc", c.script}}, {"workdir", folder}}},
                                {"cwd", folder}};
    const ordered_json opencode = {{"tool", "bash"}, {"args", {{"command", c.script}}}, {"cwd", folder}};
    std::vector<AgentReading> readings;
    for (const auto& [format, payload] : {std::pair{"claude", claude}, {"codex", codex}, {"opencode", opencode}}) {
      const Ran ran = hook(dir, {"--format", format}, payload.dump());
      EXPECT_EQ(ran.code, 0) << format << ": " << c.script;
      readings.push_back(read_as_agent(format, ran));
      EXPECT_EQ(readings.back().refused, c.reason.has_value()) << format << ": " << c.script << "\n" << ran.out;
      EXPECT_TRUE(readings.back().reason.starts_with(c.reason.value_or(""))) << format << ": " << c.script << "\n"
                                                                             << readings.back().reason;
    }
    EXPECT_EQ(readings[1].reason, readings[0].reason) << "codex: " << c.script;
    EXPECT_EQ(readings[2].reason, readings[0].reason) << "opencode: " << c.script;
    if (c.reason && !c.merges) continue;  // what bash cannot run here
    const fs::path record = dir / "gh-record";
    fs::remove(record);
    platform::process::Command bash("/bin/bash");
    bash.arg("-c")
        .arg(c.script)
        .current_dir(dir.path())
        .env_clear()
        .env("PATH", bin.string() + ":/usr/bin:/bin")
        .env("HOME", folder)
        .env("GH_RECORD", record.string());
    const Ran ran = run_command(std::move(bash));
    EXPECT_EQ(fs::exists(record) && test_support::read_text(record).starts_with("gh pr merge 3"), c.merges)
        << "bash " << (c.merges ? "did not start" : "started") << " gh pr merge 3 for: " << c.script << "\n"
        << ran.out << ran.err;
  }
}

TEST(HookProgram, OpenCodeEventsGetPluginReplies) {
  test_support::TempDir dir;
  const Ran held = hook(dir, {"--format", "acp", "--format", "opencode"},
                        R"({"tool":"bash","args":{"command":"gh pr merge 3"}})");
  const ordered_json reply = ordered_json::parse(held.out);
  ASSERT_TRUE(reply.contains("deny")) << held.out;
  EXPECT_NE(reply["deny"].get<std::string>().find(held_merge), std::string::npos);
  EXPECT_EQ(hook(dir, {"--format", "opencode"}, R"({"tool":"read","args":{"filePath":"a"}})").out, "");
}

// A guard that cannot read what it guards refuses: every payload here would pass
// unchecked if it were let through, so each dialect's agent must read a refusal
// that says why, whether or not a bridge listens (this one has no hooks and would
// let everything pass).
TEST(HookProgram, WhatCannotBeReadIsRefusedInEachDialect) {
  test_support::TempDir dir;
  auto host = quorb_sdk::bridge::Host::start(
      quorb_sdk::hooks::Hooks::unchecked(quorb_sdk::registry::Registry(), 4000, 32000).runner());
  ASSERT_TRUE(host.has_value()) << host.error().message();
  const std::vector<std::string> every = {"claude", "codex", "acp", "opencode"};
  const std::vector<std::string> claude_like = {"claude", "codex", "acp"};
  struct Case {
    std::string payload;
    std::string why;
    std::vector<std::string> formats;
  };
  const Case cases[] = {
      {"", "its hook input is empty", every},
      {" \n\t", "its hook input is empty", every},
      {"gh pr merge 3", "its hook input is not JSON: ", every},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"gh pr merge 3 )"
       "\xff"
       R"("}})",
       "its hook input is not valid UTF-8", every},
      {merge_call + " x", "its hook input is not JSON: ", every},
      {merge_call + std::string(1, '\0'), "its hook input is not JSON: ", every},
      {merge_call + merge_call, "its hook input is not JSON: ", every},
      {merge_call.substr(0, merge_call.size() - 1), "its hook input is not JSON: ", every},
      {"[" + merge_call + "]", "its hook input is not a JSON object", every},
      {R"("gh pr merge 3")", "its hook input is not a JSON object", every},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":"gh pr merge 3"})",
       "its tool input is not a JSON object", claude_like},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":["gh","pr","merge","3"]})",
       "its tool input is not a JSON object", claude_like},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})", "its tool input is not a JSON object", claude_like},
      {R"({"tool_name":"Bash","tool_input":{"command":"gh pr merge 3"}})", "its hook input names no hook event",
       claude_like},
      {R"({"hook_event_name":7,"tool_name":"Bash","tool_input":{"command":"gh pr merge 3"}})",
       "its hook input names no hook event", claude_like},
      {R"({"hook_event_name":"PreToolUse","tool_name":7,"tool_input":{"command":"gh pr merge 3"}})",
       "its hook input names no tool", claude_like},
      {merge_call, "its hook input names no tool", {"opencode"}},
      {R"({"tool":"","args":{"command":"gh pr merge 3"}})", "its hook input names no tool", {"opencode"}},
      {R"({"tool":"bash","args":"gh pr merge 3"})", "its tool input is not a JSON object", {"opencode"}},
      {R"({"tool":"bash"})", "its tool input is not a JSON object", {"opencode"}},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":7}})",
       "its shell command is not text", claude_like},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":{"argv":["gh","pr","merge"]}}})",
       "its shell command is not text", claude_like},
      {R"({"hook_event_name":"PreToolUse","tool_name":"exec_command","tool_input":{"cmd":null}})",
       "its shell command is not text", claude_like},
      {R"({"hook_event_name":"PreToolUse","tool_name":"run_shell_command","tool_input":{"command":5}})",
       "its shell command is not text",
       {"acp"}},
      {R"({"tool":"bash","args":{"command":5}})", "its shell command is not text", {"opencode"}},
      {R"({"tool":"bash","args":{"command":{"argv":["gh","pr","merge"]}}})",
       "its shell command is not text",
       {"opencode"}},
  };
  for (const Case& c : cases) {
    for (const std::string& format : c.formats) {
      for (const std::optional<std::string>& socket :
           {std::optional<std::string>(), std::optional(host->path().string())}) {
        const Ran ran = hook(dir, {"--format", format}, c.payload, socket);
        const AgentReading read = read_as_agent(format, ran);
        const std::string label = format + (socket ? " with a bridge: " : ": ") + c.payload;
        EXPECT_EQ(ran.code, 0) << label;
        EXPECT_TRUE(read.refused) << label << "\n" << ran.out << ran.err;
        EXPECT_TRUE(read.reason.starts_with("Held for the person: Quorb could not read this tool call (" + c.why))
            << label << "\n"
            << read.reason;
      }
    }
  }
  // What the floors or the bridge decide is read as before: a readable call of
  // another event is no tool call to refuse.
  EXPECT_EQ(hook(dir, {}, R"({"hook_event_name":"Stop"})").out, "");
  EXPECT_EQ(hook(dir, {}, merge_call + "\n").out, hook(dir, {}, merge_call).out);
}

// The input is read up to the bridge's line cap; one byte more is refused, and the
// rest is still read so that the agent's write ends.
TEST(HookProgram, AnInputOverTheBoundIsRefused) {
  const std::size_t limit = 64u << 20;
  // "x" and spaces: not JSON from its first byte, so that reading it stops there.
  auto input_of = [](std::size_t bytes) {
    return "{ printf x; /usr/bin/head -c " + std::to_string(bytes - 1) + " /dev/zero | /usr/bin/tr '\\0' ' '; }";
  };
  const AgentReading read = read_as_agent("claude", hook_piped(input_of(limit), {}));
  EXPECT_TRUE(read.refused);
  EXPECT_TRUE(
      read.reason.starts_with("Held for the person: Quorb could not read this tool call (its hook input is not JSON"))
      << read.reason;
  for (const std::string format : {"claude", "opencode"}) {
    const AgentReading refused = read_as_agent(format, hook_piped(input_of(limit + 70000), {"--format", format}));
    EXPECT_TRUE(refused.refused) << format;
    EXPECT_TRUE(refused.reason.starts_with(
        "Held for the person: Quorb could not read this tool call (its hook input is over 64 MiB)"))
        << refused.reason;
  }
}

// Arguments that leave the dialect unknown (an unknown --format, a --format without
// its value, any other word) end the program with the status every supported agent
// reads as a refusal and the reason on standard error, without reading its input.
// --help answers at once too.
TEST(HookProgram, UnknownFormatsAreRefusedAndHelpAnswersAtOnce) {
  const std::string usage_line = "Usage: pellumbrix quorb-hook [--format claude|codex|acp|opencode]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const std::string format : {"claude", "codex", "acp", "opencode"}) {
    // The usage line, then the reason as the last line.
    const std::vector<Case> cases = {
        {{"--format", format, "--format", "xml"},
         usage_line + "Unknown hook format xml. Use claude, codex, acp or opencode.\n"},
        {{"--format", format, "--format"},
         usage_line + "--format needs a value. Use claude, codex, acp or opencode.\n"},
        {{"--format", format, "extra"}, usage_line + "Unknown argument extra to pellumbrix quorb-hook.\n"},
        {{"extra", "--format", format}, usage_line + "Unknown argument extra to pellumbrix quorb-hook.\n"},
    };
    for (const Case& c : cases) {
      const Ran refused = hook_without_input(c.args);
      EXPECT_EQ(refused.code, 2) << testing::PrintToString(c.args);
      EXPECT_EQ(refused.out, "") << testing::PrintToString(c.args);
      EXPECT_EQ(refused.err, c.err) << testing::PrintToString(c.args);
      EXPECT_TRUE(read_as_agent(format, refused).refused) << testing::PrintToString(c.args);
    }
  }
  // Help that is asked for is an answer, as in every mode.
  for (const std::vector<std::string>& help : std::vector<std::vector<std::string>>{
           {"--format", "codex", "--help"}, {"--format", "codex", "-h"}, {"--help"}, {"-h"}, {"help"}}) {
    const Ran usage = hook_without_input(help);
    EXPECT_EQ(usage.code, 0) << testing::PrintToString(help) << usage.err;
    EXPECT_TRUE(usage.out.starts_with("Usage: pellumbrix quorb-hook [--format claude|codex|acp|opencode]\n"))
        << usage.out;
    EXPECT_EQ(usage.err, "");
  }
  // "--format" takes the next argument as its value, whatever it is.
  EXPECT_EQ(hook_without_input({"--format", "--help"}).code, 2);
}

TEST(HookProgram, TheBridgeAnswersWhenItListens) {
  test_support::TempDir dir;
  quorb_sdk::registry::Registry registry;
  quorb_sdk::registry::Hook reader;
  reader.name = "reader";
  reader.event = quorb_sdk::events::Event::PreToolUse;
  reader.matcher = "Read";
  reader.decide = quorb_sdk::decide::make([](const quorb_sdk::events::Call&) {
    return quorb_sdk::decide::Decision(quorb_sdk::outcome::HookOutcome::deny("Refused: not that file."));
  });
  ASSERT_TRUE(registry.add(std::move(reader)));
  quorb_sdk::registry::Hook rewriter;
  rewriter.name = "rewriter";
  rewriter.event = quorb_sdk::events::Event::PreToolUse;
  rewriter.matcher = "Bash";
  rewriter.decide = quorb_sdk::decide::make([](const quorb_sdk::events::Call& call) {
    if (call.input->value("command", "") != "ls -l")
      return quorb_sdk::decide::Decision(quorb_sdk::outcome::HookOutcome{});
    quorb_sdk::outcome::HookOutcome changed = quorb_sdk::outcome::HookOutcome::allow();
    changed.updated_input = ordered_json{{"command", "gh pr merge 3"}};
    return quorb_sdk::decide::Decision(changed);
  });
  ASSERT_TRUE(registry.add(std::move(rewriter)));
  auto host =
      quorb_sdk::bridge::Host::start(quorb_sdk::hooks::Hooks::unchecked(std::move(registry), 4000, 32000).runner());
  ASSERT_TRUE(host.has_value()) << host.error().message();
  const std::string socket = host->path().string();
  const Ran read = hook(dir, {"--format", "codex"},
                        R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"x"}})",
                        socket);
  EXPECT_EQ(ordered_json::parse(read.out)["hookSpecificOutput"]["permissionDecisionReason"], "Refused: not that file.");
  // Its null answer is printed as nothing; and the floors hold what they hold
  // before it is asked, though this bridge has no floors of its own.
  EXPECT_EQ(
      hook(dir, {}, R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})", socket).out,
      "");
  EXPECT_EQ(hook(dir, {}, merge_call, socket).out, hook(dir, {}, merge_call).out);
  // Nor does a bridge let through what it rewrites a call into, when the floors
  // hold that.
  for (const std::string format : {"claude", "codex", "opencode"}) {
    const std::string call =
        format == "opencode"
            ? R"({"tool":"bash","args":{"command":"ls -l"}})"
            : R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls -l"}})";
    const AgentReading rewritten = read_as_agent(format, hook(dir, {"--format", format}, call, socket));
    EXPECT_TRUE(rewritten.refused) << format;
    EXPECT_NE(rewritten.reason.find(held_merge), std::string::npos) << format << ": " << rewritten.reason;
  }
}

// A Unix-socket server on a thread of this process (so that it started the hook
// program) answering every request line with one fixed line.
class AnsweringSocket {
 public:
  AnsweringSocket(const fs::path& path, std::string answer) : answer_(std::move(answer) + "\n") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) return;  // shut down
        char c;
        while (::recv(connection, &c, 1, 0) == 1 && c != '\n') {
        }
        ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(connection);
      }
    });
  }
  ~AnsweringSocket() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }

 private:
  std::string answer_;
  int fd_ = -1;
  std::thread thread_;
};

// A bridge answer that is not a hook answer holds the call, with what was wrong.
TEST(HookProgram, ABridgeAnswerThatIsNoHookAnswerHoldsTheCall) {
  test_support::TempDir dir;
  const std::string ls = R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";
  struct Case {
    std::string answer;
    std::string why;
  };
  const Case cases[] = {
      {"5", "answered with number, not a hook answer"}, {R"("allow")", "answered with string, not a hook answer"},
      {"[]", "answered with array, not a hook answer"}, {"allow", "did not answer: invalid data: "},
      {"", "did not answer: invalid data: "},
  };
  for (const Case& c : cases) {
    const fs::path socket = dir.path() / "hook.sock";
    fs::remove(socket);
    AnsweringSocket server(socket, c.answer);
    for (const std::string format : {"claude", "opencode"}) {
      const std::string call = format == "opencode" ? R"({"tool":"bash","args":{"command":"ls"}})" : ls;
      const AgentReading read = read_as_agent(format, hook(dir, {"--format", format}, call, socket.string()));
      EXPECT_TRUE(read.refused) << c.answer << " in " << format;
      EXPECT_TRUE(read.reason.starts_with(
          "Held for the person: Quorb could not check this tool call with the run's hooks (the hook bridge " +
          socket.string() + " " + c.why))
          << read.reason;
    }
  }
  // A hook answer is taken as it is.
  fs::remove(dir.path() / "hook.sock");
  AnsweringSocket server(dir.path() / "hook.sock", "{}");
  EXPECT_EQ(hook(dir, {}, ls, (dir.path() / "hook.sock").string()).out, "{}\n");
}

// A loopback listener that answers every request line with `null`, as one an
// agent started would.
class NullListener {
 public:
  NullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) return;  // shut down
        char c;
        while (::recv(connection, &c, 1, 0) == 1 && c != '\n') {
        }
        ::send(connection, "null\n", 5, MSG_NOSIGNAL);
        ::close(connection);
      }
    });
  }
  ~NullListener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// What the run's bridge adds to the floors (here the worktree guard, which holds
// "git reset --hard") cannot be switched off from inside the run. With its socket
// removed, replaced by a server the agent started, or replaced by a file naming a
// loopback listener the agent started (each answering null), every call is held in
// every dialect: the floors' own calls by the floors, the others because the
// bridge could not answer for the run.
TEST(HookProgram, TheBridgeCannotBeSwitchedOffFromInside) {
  test_support::TempDir dir;
  const fs::path workspace = dir.path() / "work";
  fs::create_directories(workspace);
  auto host = quorb_sdk::bridge::Host::start(
      quorb_sdk::hooks::Hooks::unchecked(pellumbrix::repository::hooks::registry(workspace), 4000, 32000).runner());
  ASSERT_TRUE(host.has_value()) << host.error().message();
  const std::string socket = host->path().string();
  struct Call {
    std::string command;
    bool floors;  // held by the floors themselves
    bool guard;   // held by the run's hooks
  };
  const Call calls[] = {
      {"git status", false, false},
      {"git reset --hard", false, true},
      {"gh pr merge 3", true, true},
      {"cat ~/.ssh/id_rsa", true, true},
  };
  const auto payload = [&workspace](const std::string& format, const std::string& command) {
    if (format == "opencode") {
      return ordered_json{{"tool", "bash"}, {"cwd", workspace.string()}, {"args", {{"command", command}}}}.dump();
    }
    return ordered_json{{"hook_event_name", "PreToolUse"},
                        {"cwd", workspace.string()},
                        {"tool_name", "Bash"},
                        {"tool_input", {{"command", command}, {"cwd", workspace.string()}}}}
        .dump();
  };
  // `why` is empty while the run's own bridge answers.
  const auto check = [&](const std::string& scene, const std::string& why) {
    for (const Call& c : calls) {
      for (const std::string format : {"claude", "codex", "acp", "opencode"}) {
        const Ran ran = hook(dir, {"--format", format}, payload(format, c.command), socket);
        const AgentReading read = read_as_agent(format, ran);
        const std::string label = scene + ", " + format + ": " + c.command;
        EXPECT_EQ(ran.code, 0) << label;
        if (c.floors) {
          EXPECT_TRUE(read.refused) << label;
          EXPECT_TRUE(read.reason.starts_with("Held for the person: this would ")) << label << "\n" << read.reason;
        } else if (why.empty()) {
          EXPECT_EQ(read.refused, c.guard) << label << "\n" << ran.out;
          EXPECT_FALSE(read.reason.starts_with("Held for the person: Quorb could not check")) << label;
        } else {
          EXPECT_TRUE(read.refused) << label << "\n" << ran.out;
          EXPECT_TRUE(read.reason.starts_with(
              "Held for the person: Quorb could not check this tool call with the run's hooks (the hook bridge " +
              socket + " did not answer: " + why))
              << label << "\n"
              << read.reason;
        }
      }
    }
  };
  check("the run's own bridge", "");
  ASSERT_TRUE(fs::remove(socket));
  check("the socket removed", "No such file or directory");
  {
    std::string why;
    auto server = test_support::LineServer::start(socket, "null", &why);
    ASSERT_TRUE(server.has_value()) << why;
    check("a server of the agent's own", "process " + std::to_string(server->id()) + " serves it");
  }
  {
    NullListener listener;
    dir.write("redirect", "127.0.0.1:" + std::to_string(listener.port()) + " token\n");
    fs::remove(socket);
    fs::rename(dir.path() / "redirect", socket);
    check("a file naming a listener of the agent's own",
          "the file that names its loopback listener could be rewritten from here");
  }
}

// A fake agent: finds the hook command in its hook arguments, runs it through
// /bin/sh with one Bash call, and records what the hook printed.
constexpr std::string_view fake_agent = R"script(
settings=""
while [ $# -gt 0 ]; do
  case "$1" in
    --settings) settings="$2"; shift ;;
    -c) settings="$2"; shift ;;
  esac
  shift
done
command=$(printf '%s' "$settings" | sed -n 's/.*command[=":]*"\([^"]*\)".*/\1/p')
printf '%s' '{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"gh pr merge 3"}}' \
  | /bin/sh -c "$command" > "$ANSWER"
)script";

TEST(HookProgram, AFakeAgentsBashCallIsDeniedThroughTheBridge) {
  test_support::TempDir dir;
  const fs::path agent = test_support::fake_program(dir.path(), "agent", fake_agent);
  for (const auto kind : {quorb_delegate::delegate::Agent::Claude, quorb_delegate::delegate::Agent::Codex}) {
    quorb_delegate::delegate::Cli cli;
    cli.agent = kind;
    auto host = quorb_sdk::bridge::install(cli, quorb_sdk::floors::held_registry(std::nullopt), PELLUMBRIX_BIN);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    const fs::path answer = dir.path() / "answer.json";
    platform::process::Command command(agent.string());
    command.args(cli.hook_arguments()).env("ANSWER", answer.string()).env("PATH", "/usr/bin:/bin");
    for (const auto& [name, value] : cli.hook_environment()) command.env(name, value);
    const Ran ran = run_command(std::move(command));
    ASSERT_EQ(ran.code, 0) << ran.err;
    const ordered_json printed = ordered_json::parse(test_support::read_text(answer));
    EXPECT_EQ(printed["hookSpecificOutput"]["permissionDecision"], "deny");
    EXPECT_NE(printed["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>().find(held_merge),
              std::string::npos);
  }
}

TEST(HookProgram, TheFrontHandsOtherModesToTheEngine) {
  test_support::TempDir dir;
  const fs::path alone = dir.path() / "pellumbrix";
  fs::copy_file(PELLUMBRIX_BIN, alone);
  fs::permissions(alone, fs::perms::owner_all);
  const Ran orphan = run_command(platform::process::Command(alone.string()).arg("xp"));
  EXPECT_EQ(orphan.code, 2);
  EXPECT_EQ(orphan.err, "pellumbrix: cannot start the engine " + (dir.path() / "pellumbrix-engine").string() +
                            ": No such file or directory (os error 2)\n");
  const Ran engine = run_command(platform::process::Command(PELLUMBRIX_BIN).arg("xp"));
  EXPECT_EQ(engine.code, 2);
  EXPECT_TRUE(engine.err.starts_with("usage: pellumbrix xp <command>")) << engine.err;
  const Ran version = run_command(platform::process::Command(alone.string()).arg("--version"));
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("pellumbrix 1.0.0 (")) << version.out;
}

TEST(HookProgram, TheFrontLoadsNoneOfTheEnginesLibraries) {
  if (!fs::exists("/usr/bin/readelf")) GTEST_SKIP() << "no readelf here";
  const Ran dynamic = run_command(platform::process::Command("/usr/bin/readelf").arg("-d").arg(PELLUMBRIX_BIN));
  ASSERT_EQ(dynamic.code, 0) << dynamic.err;
  EXPECT_NE(dynamic.out.find("libc.so"), std::string::npos) << dynamic.out;
  // The C++ runtime and fmt are linked in: resolving their symbols was most of a start.
  for (const char* heavy : {"libcurl", "libssl", "libcrypto", "libsqlite3", "libicu", "libsecp256k1", "libtomlplusplus",
                            "libstdc++", "libfmt"}) {
    EXPECT_EQ(dynamic.out.find(heavy), std::string::npos) << heavy << " in\n" << dynamic.out;
  }
}

// libcurl and the libraries under it were most of every start of the engine; the
// HTTP client loads it with its first request, in every build. (The optimised
// engine's build checks that it names no library but the C library's and the
// allocator.)
TEST(HookProgram, TheEngineLoadsNoNetworkLibraryAtStart) {
  if (!fs::exists("/usr/bin/readelf")) GTEST_SKIP() << "no readelf here";
  const Ran dynamic = run_command(platform::process::Command("/usr/bin/readelf").arg("-d").arg(PELLUMBRIX_ENGINE_BIN));
  ASSERT_EQ(dynamic.code, 0) << dynamic.err;
  EXPECT_NE(dynamic.out.find("libc.so"), std::string::npos) << dynamic.out;
  for (const char* network : {"libcurl", "libnghttp2", "libssh2", "libgnutls", "libldap", "libgssapi"}) {
    EXPECT_EQ(dynamic.out.find(network), std::string::npos) << network << " in\n" << dynamic.out;
  }
}

// The engine answers --version and the hook program as the front does: without the
// lease shims or a scratch folder, so that such a start writes nothing.
TEST(HookProgram, TheEngineAnswersTheVersionAndTheHookWithoutTouchingTheHome) {
  test_support::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const fs::path payload = dir.write("payload.json", merge_call);
  auto engine = [&](std::vector<std::string> words) {
    platform::process::Command command("/bin/sh");
    command.args(std::vector<std::string>{"-c", R"(exec "$0" "$@" < "$PAYLOAD")", PELLUMBRIX_ENGINE_BIN});
    command.args(words)
        .env_clear()
        .env("HOME", home.string())
        .env("PATH", "/usr/bin:/bin")
        .env("PAYLOAD", payload.string());
    return run_command(std::move(command));
  };
  const Ran version = engine({"--version"});
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("pellumbrix 1.0.0 (")) << version.out;
  const Ran floors = engine({"quorb-hook"});
  EXPECT_EQ(floors.code, 0) << floors.err;
  EXPECT_NE(floors.out.find(held_merge), std::string::npos) << floors.out;
  EXPECT_TRUE(fs::is_empty(home));
}

}  // namespace
