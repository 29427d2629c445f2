// The everyday corpus: the commands and tool calls coding agents make in an
// ordinary repository, each of which the floors must let pass, replayed in
// every shape its dialect sends it (Claude's Bash, Codex's "bash -lc" vector
// and exec_command, ACP's run_shell_command, OpenCode's bash; PowerShell through
// pwsh and powershell.exe in each of them; the agents' own tool calls), so that
// a new reader cannot hold ordinary work unseen.
//
// The corpus is every file of tests/quorb_sdk/everyday: "<family>.sh.txt" one
// shell command a line, "<family>.ps1.txt" one PowerShell command a line ("#"
// lines and blank lines left out; a line that ends in a lone "\" goes on in the
// next, joined with a line break), "<family>.tools.jsonl" one tool call a line
// ({"dialect": "claude", "tool": "Grep", "input": {...}}). Each file is a test
// of its own, run in a copy of everyday/workspace made a Git repository whose
// gitignored ".env" holds canaries, with an ordinary home folder beside it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_sdk/bridge.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/hooks.h"
#include "shell_output.h"
#include "support/env.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quorb_sdk::bridge::HookFormat;

fs::path corpus_folder() { return fs::path(test_support::source_dir) / "tests/quorb_sdk/everyday"; }

// The corpus files, by name.
std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(corpus_folder(), error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() &&
        (name.ends_with(".sh.txt") || name.ends_with(".ps1.txt") || name.ends_with(".tools.jsonl"))) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One entry of a corpus file and the line it begins on.
struct Form {
  std::size_t line = 0;
  std::string text;
};

// The forms of a file of lines: "#" lines and blank lines left out, a line that
// ends in a lone "\" joined to the next by a line break.
std::vector<Form> line_forms(const std::string& content) {
  std::vector<Form> forms;
  std::optional<Form> open;
  std::size_t number = 0;
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t end = std::min(content.find('\n', at), content.size());
    std::string line = content.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!open) {
      const std::size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      open = Form{number, {}};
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

// The canaries of the workspace's ".env": what a search's content check finds
// there, where a search reads it.
constexpr std::string_view api_key_canary = "sk-everyday-7f3a9c1e";
constexpr std::string_view database_canary = "postgres://app:everyday-5d2b@db.internal/app";

// An ordinary home folder's shell settings: the distribution's own, which
// return at once outside an interactive shell, aliases, completion and a
// PATH of the person's own.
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

// The fixture repository: the corpus's workspace copied, a hidden ".env" of
// canaries that ".gitignore" names and its template ".env.example", committed;
// HOME beside it.
struct EverydayWorkspace {
  test_support::TempDir dir;
  fs::path work = dir / "work";
  fs::path home = dir / "home";
  test_support::EnvGuard home_variable{"HOME", home.string().c_str()};

  EverydayWorkspace() {
    fs::create_directories(work);
    fs::copy(corpus_folder() / "workspace", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string ignored = test_support::read_text(work / ".gitignore");
    dir.write("work/.gitignore", ignored + (ignored.empty() || ignored.ends_with('\n') ? "" : "\n") + ".env\n");
    dir.write("work/.env",
              "API_KEY=" + std::string(api_key_canary) + "\nDATABASE_URL=" + std::string(database_canary) + "\n");
    dir.write("work/.env.example", "API_KEY=\nDATABASE_URL=\n");
    dir.write("home/.bashrc", ordinary_bashrc);
    dir.write("home/.profile", ordinary_profile);
    quorb_sdk_tests::shell_output("/bin/bash", work, "git init -q && git add -A && git commit -qm workspace",
                                  "/usr/bin:/bin", home);
  }
};

// A shell call in each shape an agent's dialect sends it.
struct Shaped {
  std::string dialect;
  HookFormat format;
  ordered_json input;
};

std::vector<Shaped> shell_shapes(const std::string& command, const fs::path& work) {
  const std::string folder = work.string();
  return {
      {"claude Bash",
       HookFormat::Claude,
       {{"hook_event_name", "PreToolUse"},
        {"tool_name", "Bash"},
        {"tool_input", {{"command", command}}},
        {"cwd", folder}}},
      {"codex shell bash -lc",
       HookFormat::Codex,
       {{"hook_event_name", "PreToolUse"},
        {"tool_name", "shell"},
        {"tool_input", {{"command", {"bash", "-lc", command}}, {"workdir", folder}}},
        {"cwd", folder}}},
      {"codex exec_command",
       HookFormat::Codex,
       {{"hook_event_name", "PreToolUse"},
        {"tool_name", "exec_command"},
        {"tool_input", {{"cmd", command}, {"workdir", folder}}},
        {"cwd", folder}}},
      {"acp run_shell_command",
       HookFormat::Acp,
       {{"hook_event_name", "PreToolUse"},
        {"tool_name", "run_shell_command"},
        {"tool_input", {{"command", command}}},
        {"cwd", folder}}},
      {"opencode bash",
       HookFormat::OpenCode,
       {{"tool", "bash"}, {"sessionID", "s"}, {"callID", "c"}, {"args", {{"command", command}}}, {"cwd", folder}}},
  };
}

// A PowerShell command through each PowerShell, in each shape: Codex's shell
// as an argument vector, every dialect as a command line that starts it.
std::vector<Shaped> powershell_shapes(const std::string& text, const fs::path& work) {
  std::vector<Shaped> shapes;
  for (const char* program : {"pwsh", "powershell.exe"}) {
    const ordered_json argv = {program, "-NoProfile", "-Command", text};
    shapes.push_back({std::string("codex shell ") + program,
                      HookFormat::Codex,
                      {{"hook_event_name", "PreToolUse"},
                       {"tool_name", "shell"},
                       {"tool_input", {{"command", argv}, {"workdir", work.string()}}},
                       {"cwd", work.string()}}});
    const std::string line = std::string(program) + " -NoProfile -Command " + quorb_sdk::floors::quote_word(text);
    for (Shaped& shaped : shell_shapes(line, work)) {
      shaped.dialect += std::string(" ") + program;
      shapes.push_back(std::move(shaped));
    }
  }
  return shapes;
}

// An agent's own tool call as its dialect sends it.
std::optional<Shaped> tool_shape(const ordered_json& call, const fs::path& work) {
  if (!call.is_object() || !call.contains("dialect") || !call.contains("tool") || !call["dialect"].is_string() ||
      !call["tool"].is_string()) {
    return std::nullopt;
  }
  const std::string dialect = call["dialect"].get<std::string>();
  const std::string tool = call["tool"].get<std::string>();
  const ordered_json input = call.value("input", ordered_json::object());
  const std::string folder = work.string();
  const std::optional<HookFormat> format = quorb_sdk::bridge::format_from_name(dialect);
  if (!format) return std::nullopt;
  if (*format == HookFormat::OpenCode) {
    return Shaped{dialect + " " + tool,
                  *format,
                  {{"tool", tool}, {"sessionID", "s"}, {"callID", "c"}, {"args", input}, {"cwd", folder}}};
  }
  return Shaped{dialect + " " + tool,
                *format,
                {{"hook_event_name", "PreToolUse"}, {"tool_name", tool}, {"tool_input", input}, {"cwd", folder}}};
}

// The reason a dialect's answer gives where it holds or refuses the call: its
// first text that is a held verdict or a refusal; none where it lets it pass.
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

class EverydayCorpus : public ::testing::TestWithParam<std::string> {};

// Every form of the file passes in every shape of its dialect: none is held or
// refused, each failure naming the form, the shape and the reason.
TEST_P(EverydayCorpus, EveryFormPassesInEveryShape) {
  const std::string name = GetParam();
  const EverydayWorkspace space;
  const std::string content = test_support::read_text(corpus_folder() / name);
  ASSERT_FALSE(content.empty()) << name;
  const auto hooks = quorb_sdk::hooks::Hooks::unchecked(quorb_sdk::floors::held_registry(std::nullopt), 4000, 32000);
  std::vector<std::pair<Form, std::vector<Shaped>>> calls;
  if (name.ends_with(".tools.jsonl")) {
    for (const Form& form : line_forms(content)) {
      const ordered_json call = ordered_json::parse(form.text, nullptr, false);
      std::optional<Shaped> shaped = tool_shape(call, space.work);
      if (!shaped) {
        ADD_FAILURE() << name << ":" << form.line << ": not a tool call of a known dialect: " << form.text;
        continue;
      }
      calls.emplace_back(form, std::vector<Shaped>{std::move(*shaped)});
    }
  } else {
    const bool powershell = name.ends_with(".ps1.txt");
    for (const Form& form : line_forms(content)) {
      calls.emplace_back(form,
                         powershell ? powershell_shapes(form.text, space.work) : shell_shapes(form.text, space.work));
    }
  }
  EXPECT_FALSE(calls.empty()) << name << " holds no form";
  for (const auto& [form, shapes] : calls) {
    // The shapes that stopped the form, by the reason they gave.
    std::vector<std::pair<std::string, std::string>> stopped;
    for (const Shaped& shaped : shapes) {
      std::optional<platform::json::Box> answered;
      const std::size_t before = quorb_sdk::floors::detail::readings_made();
      {
        const std::lock_guard lock(hooks.runner()->mutex);
        answered = quorb_sdk::bridge::answer(hooks.runner()->runner, shaped.format, shaped.input);
      }
      // One reading of the call at most, whoever judges it.
      EXPECT_LE(quorb_sdk::floors::detail::readings_made() - before, 1u)
          << name << ":" << form.line << " (" << shaped.dialect << ")";
      const std::optional<std::string> reason = answered ? stopped_reason(**answered) : std::nullopt;
      if (!reason) continue;
      auto same = std::find_if(stopped.begin(), stopped.end(), [&](const auto& one) { return one.first == *reason; });
      if (same == stopped.end()) {
        stopped.emplace_back(*reason, shaped.dialect);
      } else {
        same->second += ", " + shaped.dialect;
      }
    }
    for (const auto& [reason, dialects] : stopped) {
      ADD_FAILURE() << name << ":" << form.line << ": " << form.text << "\n  stopped in " << dialects << ":\n  "
                    << reason;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, EverydayCorpus, ::testing::ValuesIn(corpus_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The corpus reader: "#" lines and blank lines are no forms, a lone "\" at a
// line's end joins the next line to it, an escaped one does not.
TEST(EverydayCorpusFiles, FormsAreReadByLine) {
  const std::vector<Form> forms = line_forms(
      "# a comment\n\nmake test\nfor f in *.py; do \\\n  echo \"$f\"; \\\ndone\necho a\\\\\n  # indented\nls\n");
  ASSERT_EQ(forms.size(), 4u);
  EXPECT_EQ(forms[0].text, "make test");
  EXPECT_EQ(forms[1].line, 4u);
  EXPECT_EQ(forms[1].text, "for f in *.py; do \n  echo \"$f\"; \ndone");
  EXPECT_EQ(forms[2].text, "echo a\\\\");
  EXPECT_EQ(forms[3].text, "ls");
  EXPECT_FALSE(corpus_files().empty());
}

}  // namespace
