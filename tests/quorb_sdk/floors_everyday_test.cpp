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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialects.h"
#include "quorb_sdk/detail/command_reading.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quorb_sdk_tests::CorpusForm;
using quorb_sdk_tests::DialectCall;

// The corpus files, by name.
std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(quorb_sdk_tests::corpus_folder(), error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() &&
        (name.ends_with(".sh.txt") || name.ends_with(".ps1.txt") || name.ends_with(".tools.jsonl"))) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

class EverydayCorpus : public ::testing::TestWithParam<std::string> {};

// Every form of the file passes in every shape of its dialect: none is held or
// refused, each failure naming the form, the shape and the reason.
TEST_P(EverydayCorpus, EveryFormPassesInEveryShape) {
  const std::string name = GetParam();
  const quorb_sdk_tests::EverydayWorkspace space;
  const std::string content = test_support::read_text(quorb_sdk_tests::corpus_folder() / name);
  ASSERT_FALSE(content.empty()) << name;
  const quorb_sdk_tests::FloorsBridge bridge;
  std::vector<std::pair<CorpusForm, std::vector<DialectCall>>> calls;
  if (name.ends_with(".tools.jsonl")) {
    for (const CorpusForm& form : quorb_sdk_tests::corpus_forms(content)) {
      const ordered_json call = ordered_json::parse(form.text, nullptr, false);
      std::optional<DialectCall> shaped = quorb_sdk_tests::tool_dialect_call(call, space.work);
      if (!shaped) {
        ADD_FAILURE() << name << ":" << form.line << ": not a tool call of a known dialect: " << form.text;
        continue;
      }
      calls.emplace_back(form, std::vector<DialectCall>{std::move(*shaped)});
    }
  } else {
    const bool powershell = name.ends_with(".ps1.txt");
    for (const CorpusForm& form : quorb_sdk_tests::corpus_forms(content)) {
      calls.emplace_back(form, powershell ? quorb_sdk_tests::powershell_dialect_calls(form.text, space.work)
                                          : quorb_sdk_tests::shell_dialect_calls(form.text, space.work));
    }
  }
  EXPECT_FALSE(calls.empty()) << name << " holds no form";
  for (const auto& [form, shapes] : calls) {
    // The shapes that stopped the form, by the reason they gave.
    std::vector<std::pair<std::string, std::string>> stopped;
    for (const DialectCall& shaped : shapes) {
      const std::size_t before = quorb_sdk::floors::detail::readings_made();
      const std::optional<platform::json::Box> answered = bridge.answer(shaped);
      // One reading of the call at most, whoever judges it.
      EXPECT_LE(quorb_sdk::floors::detail::readings_made() - before, 1u)
          << name << ":" << form.line << " (" << shaped.dialect << ")";
      const std::optional<std::string> reason = answered ? quorb_sdk_tests::stopped_reason(**answered) : std::nullopt;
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
  const std::vector<CorpusForm> forms = quorb_sdk_tests::corpus_forms(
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
