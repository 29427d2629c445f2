#pragma once
// A fake `claude` for whole benchmark runs: every call answers with one step's
// action as Claude Code's JSON result would carry it. It notes its arguments in
// "claude.args" beside itself and takes the whole prompt (into "claude.prompt")
// before it answers, so the prompt's write never meets a closed pipe however late
// it comes.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/fake_program.h"

namespace go_test_support {

// A step that runs `command` and says the model has finished.
inline nlohmann::ordered_json finishing_action(std::string_view rationale, std::string_view command) {
  return nlohmann::ordered_json{{"rationale", rationale},
                                {"commands", {command}},
                                {"view", nlohmann::ordered_json::array()},
                                {"freeze_tests", false},
                                {"expand", nlohmann::ordered_json::array()},
                                {"finished", true},
                                {"reply", ""},
                                {"ask", "none"}};
}

// Installs `claude` in `bin` answering with `action`; its path.
inline std::filesystem::path answering_claude(const std::filesystem::path& bin, const nlohmann::ordered_json& action) {
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "claude.out")
      << R"({"type":"result","subtype":"success","is_error":false,"result":"","structured_output":)" + action.dump() +
             R"(,"total_cost_usd":0.5,"usage":{"input_tokens":10,"output_tokens":7},"modelUsage":{"claude-opus":{}}})"
             "\n";
  return test_support::fake_program(bin, "claude", R"(printf '%s\n' "$@" > "$0.args"
/bin/cat > "$0.prompt"
exec /bin/cat "$0.out"
)");
}

}  // namespace go_test_support
