#include "dialects.h"

#include <algorithm>
#include <mutex>

#include "quorb_sdk/floors.h"
#include "quorb_sdk/opencode.h"
#include "shell_output.h"
#include "support/paths.h"

namespace quorb_sdk_tests {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quorb_sdk::bridge::HookFormat;

namespace {

// A hook input of the dialects that send Claude Code's shape.
ordered_json pre_tool_use(std::string tool, ordered_json input, const std::string& folder) {
  return {{"hook_event_name", "PreToolUse"},
          {"tool_name", std::move(tool)},
          {"tool_input", std::move(input)},
          {"cwd", folder}};
}

ordered_json opencode_call(std::string tool, ordered_json args, const std::string& folder) {
  return {{"tool", std::move(tool)}, {"sessionID", "s"}, {"callID", "c"}, {"args", std::move(args)}, {"cwd", folder}};
}

// An ordinary home folder's shell settings: the distribution's own, which return
// at once outside an interactive shell, aliases, completion and a PATH of the
// person's own.
constexpr std::string_view ordinary_bashrc =
    "# ~/.bashrc: executed by bash(1) for non-interactive shells too when sourced.\n"
    "case $- in\n    *i*) ;;\n      *) return;;\nesac\n"
    "HISTCONTROL=ignoreboth\nshopt -s histappend\nHISTSIZE=1000\nHISTFILESIZE=2000\nshopt -s checkwinsize\n"
    "if [ -z \"${debian_chroot:-}\" ] && [ -r /etc/debian_chroot ]; then\n    debian_chroot=$(cat /etc/debian_chroot)\n"
    "fi\n"
    "PS1='${debian_chroot:+($debian_chroot)}\\u@\\h:\\w\\$ '\n"
    "if [ -x /usr/bin/dircolors ]; then\n"
    "    test -r ~/.dircolors && eval \"$(dircolors -b ~/.dircolors)\" || eval \"$(dircolors -b)\"\n"
    "    alias ls='ls --color=auto'\nfi\n"
    "alias ll='ls -alF'\nalias la='ls -A'\n"
    "if [ -f ~/.bash_aliases ]; then\n    . ~/.bash_aliases\nfi\n"
    "if ! shopt -oq posix; then\n  if [ -f /usr/share/bash-completion/bash_completion ]; then\n"
    "    . /usr/share/bash-completion/bash_completion\n  elif [ -f /etc/bash_completion ]; then\n"
    "    . /etc/bash_completion\n  fi\nfi\n"
    "export PATH=\"$HOME/.local/bin:$PATH\"\n"
    "[ -s \"$HOME/.nvm/nvm.sh\" ] && . \"$HOME/.nvm/nvm.sh\"\n";
constexpr std::string_view ordinary_profile =
    "# ~/.profile: executed by the command interpreter for login shells.\n"
    "if [ -n \"$BASH_VERSION\" ]; then\n    if [ -f \"$HOME/.bashrc\" ]; then\n\t. \"$HOME/.bashrc\"\n    fi\nfi\n"
    "if [ -d \"$HOME/bin\" ] ; then\n    PATH=\"$HOME/bin:$PATH\"\nfi\n"
    "if [ -d \"$HOME/.local/bin\" ] ; then\n    PATH=\"$HOME/.local/bin:$PATH\"\nfi\n";

}  // namespace

std::vector<DialectCall> shell_dialect_calls(const std::string& command, const fs::path& folder) {
  const std::string cwd = folder.string();
  return {
      {"claude Bash", HookFormat::Claude, pre_tool_use("Bash", {{"command", command}}, cwd)},
      {"codex shell bash -lc", HookFormat::Codex,
       pre_tool_use("shell", {{"command", {"bash", "-lc", command}}, {"workdir", cwd}}, cwd)},
      {"codex exec_command", HookFormat::Codex,
       pre_tool_use("exec_command", {{"cmd", command}, {"workdir", cwd}}, cwd)},
      {"acp run_shell_command", HookFormat::Acp, pre_tool_use("run_shell_command", {{"command", command}}, cwd)},
      {"opencode bash", HookFormat::OpenCode, opencode_call("bash", {{"command", command}}, cwd)},
  };
}

std::vector<DialectCall> powershell_dialect_calls(const std::string& text, const fs::path& folder) {
  std::vector<DialectCall> calls;
  for (const char* program : {"pwsh", "powershell.exe"}) {
    const ordered_json argv = {program, "-NoProfile", "-Command", text};
    calls.push_back({std::string("codex shell ") + program, HookFormat::Codex,
                     pre_tool_use("shell", {{"command", argv}, {"workdir", folder.string()}}, folder.string())});
    const std::string line = std::string(program) + " -NoProfile -Command " + quorb_sdk::floors::quote_word(text);
    for (DialectCall& call : shell_dialect_calls(line, folder)) {
      call.dialect += std::string(" ") + program;
      calls.push_back(std::move(call));
    }
  }
  return calls;
}

std::optional<DialectCall> tool_dialect_call(const ordered_json& call, const fs::path& folder) {
  if (!call.is_object() || !call.contains("dialect") || !call.contains("tool") || !call["dialect"].is_string() ||
      !call["tool"].is_string()) {
    return std::nullopt;
  }
  const std::string dialect = call["dialect"].get<std::string>();
  const std::string tool = call["tool"].get<std::string>();
  const ordered_json input = call.value("input", ordered_json::object());
  const std::optional<HookFormat> format = quorb_sdk::bridge::format_from_name(dialect);
  if (!format) return std::nullopt;
  const std::string cwd = folder.string();
  return DialectCall{
      dialect + " " + tool, *format,
      *format == HookFormat::OpenCode ? opencode_call(tool, input, cwd) : pre_tool_use(tool, input, cwd)};
}

FloorsBridge::FloorsBridge()
    : hooks_(quorb_sdk::hooks::Hooks::unchecked(quorb_sdk::floors::held_registry(std::nullopt), 4000, 32000)) {}

std::optional<platform::json::Box> FloorsBridge::answer(const DialectCall& call) const {
  const std::lock_guard lock(hooks_.runner()->mutex);
  return quorb_sdk::bridge::answer(hooks_.runner()->runner, call.format, call.input);
}

std::optional<platform::json::Box> hook_program_decision(const DialectCall& call) {
  if (call.format == HookFormat::OpenCode) {
    return quorb_sdk::floors::held_decision(quorb_sdk::opencode::to_claude(call.input));
  }
  return quorb_sdk::floors::held_decision(quorb_sdk::bridge::normalized(call.format, call.input));
}

std::optional<std::string> stopped_reason(const ordered_json& answer) {
  if (answer.is_string()) {
    const std::string& text = answer.get_ref<const std::string&>();
    if (quorb_sdk::floors::held_verdict(text) || text.starts_with("Refused") || text.starts_with("Not allowed")) {
      return text;
    }
    return std::nullopt;
  }
  if (answer.is_object() || answer.is_array()) {
    for (const auto& member : answer) {
      if (auto reason = stopped_reason(member)) return reason;
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, ordered_json>> shell_tool_calls(const std::string& command) {
  const ordered_json argv = {"bash", "-lc", command};
  return {{"Bash", {{"command", command}}},
          {"Run", {{"command", command}}},
          {"shell", {{"command", argv}}},
          {"local_shell", {{"command", argv}}},
          {"exec_command", {{"cmd", command}}}};
}

std::vector<std::pair<std::string, ordered_json>> powershell_tool_calls(const std::string& text,
                                                                        const fs::path& folder) {
  std::vector<std::pair<std::string, ordered_json>> calls;
  for (const char* program : {"pwsh", "powershell.exe", "powershell"}) {
    calls.emplace_back(
        "shell", ordered_json{{"command", {program, "-NoProfile", "-Command", text}}, {"workdir", folder.string()}});
  }
  calls.emplace_back("Bash",
                     ordered_json{{"command", "pwsh -NoProfile -Command " + quorb_sdk::floors::quote_word(text)}});
  return calls;
}

fs::path corpus_folder() { return fs::path(test_support::source_dir) / "tests/quorb_sdk/everyday"; }

std::vector<CorpusForm> corpus_forms(std::string_view content) {
  std::vector<CorpusForm> forms;
  std::optional<CorpusForm> open;
  std::size_t number = 0;
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t end = std::min(content.find('\n', at), content.size());
    std::string line(content.substr(at, end - at));
    at = end + 1;
    ++number;
    if (!open) {
      const std::size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      open = CorpusForm{number, {}};
    } else {
      open->text += '\n';
    }
    const std::size_t backslashes = line.size() - std::min(line.find_last_not_of('\\') + 1, line.size());
    if (backslashes % 2 == 1) {
      line.pop_back();
      open->text += line;
      continue;
    }
    open->text += line;
    forms.push_back(std::move(*open));
    open.reset();
  }
  if (open) forms.push_back(std::move(*open));
  return forms;
}

EverydayWorkspace::EverydayWorkspace() {
  fs::create_directories(work);
  fs::create_directories(bin);
  fs::copy(corpus_folder() / "workspace", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string ignored = test_support::read_text(work / ".gitignore");
  dir.write("work/.gitignore", ignored + (ignored.empty() || ignored.ends_with('\n') ? "" : "\n") + ".env\n");
  dir.write("work/.env",
            "API_KEY=" + std::string(api_key_canary) + "\nDATABASE_URL=" + std::string(database_canary) + "\n");
  dir.write("work/.env.example", "API_KEY=\nDATABASE_URL=\n");
  dir.write("home/.bashrc", ordinary_bashrc);
  dir.write("home/.profile", ordinary_profile);
  run("/bin/bash", "git init -q && git add -A && git commit -qm workspace");
}

std::string EverydayWorkspace::run(const fs::path& shell, const std::string& script) const {
  return shell_output(shell, work, script, bin.string() + ":/usr/bin:/bin", home);
}

}  // namespace quorb_sdk_tests
