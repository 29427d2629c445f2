// Fuzz target for the shell reading of the built-in guards, which judge command
// text that agents write: the scripts of a command, the unreadable-command test,
// the command floors, the Git guard and the shared-checkout fence. For any bytes
// they must not crash, the scripts handed on stay within the nine-script bound and
// the reader's byte budget (variable values and echo or printf output may make an
// inner script longer than the text), and an unreadable command gets the one
// refusal from every guard.
//
//   build-fuzz/fuzz/fuzz_hook_guards -max_total_time=600 -max_len=65536 fuzz/corpus-hook-guards
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/git_guard.h"

namespace {

using fuzz::trap;

// A fixed environment, so that a run never depends on the machine's.
std::optional<std::string> fuzz_environment(std::string_view name) {
  if (name == "HOME") return std::string("/r/home");
  if (name == "TMPDIR") return std::string("/tmp");
  return std::nullopt;
}

const quorb_sdk::checkout_guard::Boundary& fuzz_boundary() {
  static const auto boundary = quorb_sdk::checkout_guard::Boundary::around("/r/.quorb/worktrees/w", fuzz_environment);
  return *boundary;
}

void check_scripts(std::string_view text) {
  const auto scripts = quorb_sdk::floors::scripts(text);
  trap(!scripts.empty() && scripts[0] == text);
  std::size_t total = 0;
  std::size_t widest = 0;
  for (const std::string& script : scripts) {
    total += script.size();
    widest = std::max(widest, script.size());
  }
  trap(total <= 9 * text.size() + 4096);
  // Expansion stops at nine entries; only the step that reached them may pass it,
  // by at most the scripts one script's words can hand on.
  trap(scripts.size() <= quorb_sdk::floors::script_limit - 1 + 2 * widest + 2);
  for (const auto& command : quorb_sdk::floors::simple_commands(text)) trap(!command.empty());
}

void check_guards(std::string_view text) {
  const bool unreadable = quorb_sdk::floors::unreadable(text);
  auto git = quorb_sdk::git_guard::refusal(text);
  trap(!git || git->starts_with("Refused: "));
  auto fence = fuzz_boundary().run_refusal(text, "/r/.quorb/worktrees/w");
  trap(!fence || fence->starts_with("Refused: "));
  // Every guard refuses what cannot be read, naming what it could not read.
  constexpr std::string_view cannot = "Refused: Quorb can't ";
  if (unreadable) trap(git && git->starts_with(cannot) && fence && fence->starts_with(cannot));
  auto held = quorb_sdk::floors::command(text);
  trap(!held || !held->category.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_scripts(text);
  check_guards(text);
  return 0;
}
