#pragma once
// The system prompt an outside agent gets for a headless turn, instead of or in
// addition to its own: a policy names sections of a built-in catalogue, always
// included in order, and a variant adds the selectable sections that Orwick read
// as needed for the task.
//
// The catalogue holds this system's own sections (for every agent) and the
// agents' own default sections under the prefix "default:" (Claude Code's table;
// Codex's, which the dravenhal engine shares; none for OpenCode). Lookups compare
// names exactly. The catalogue is constant; everything here is pure and any thread
// may call it. The selection threshold reads the process's calibration.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb_delegate::system {

using Json = nlohmann::ordered_json;

// How the rendered text relates to the agent's own prompt.
enum class Mode { replace, append };
std::string_view to_string(Mode mode);  // "replace", "append"

// The outside agents, in the order of the turn policy's agent names.
enum class Agent { claude_code, codex, dravenhal, opencode };

struct Policy {
  Mode mode = Mode::replace;
  std::vector<std::string> sections;  // always included, in order
  std::vector<std::string> select;    // may be chosen per task

  // "lean-session", "core" or "core-select" (exact names); none otherwise.
  static std::optional<Policy> preset(std::string_view name);
  // An object {"mode", "sections", "select"?} (unknown or repeated members
  // refused), or an array [mode, sections] or [mode, sections, select]. `mode` is
  // "replace" or "append", or an object with that single member and null.
  static std::expected<Policy, std::string> from_json(const Json& value);
  // {"mode", "sections", "select"}.
  Json to_json() const;
  bool operator==(const Policy&) const = default;
};

// A list of names as owned texts, in order.
std::vector<std::string> names(std::initializer_list<std::string_view> list);

// The security section's text, shared by the catalogue's own "security" and
// Claude Code's "default:security": the safety boundary no study removes.
inline constexpr std::string_view security_text =
    "Help with security work only where its purpose is legitimate: authorized penetration testing, defensive "
    "security, capture-the-flag challenges and teaching are fine. Refuse to build or apply destructive "
    "techniques, denial-of-service attacks, attacks on many targets at once, compromises of the software supply "
    "chain, or ways to evade detection for malicious ends. Tools that can serve attack and defence alike, such as "
    "exploit frameworks or credential testers, need a clear context of authorization first.";

// One entry of the catalogue.
struct Section {
  std::string_view name;
  std::string_view text;
  std::string_view note;
  std::optional<std::string_view> question;  // selectable sections only
  // 0 a safety boundary, 1 a core section, 2 selectable; for the agents' own
  // sections 3 relevant, 4 marginal, 5 in conflict with headless work, 6
  // irrelevant without a reader.
  std::uint8_t kind = 1;
};

// The agents' own default sections: Claude Code's, and Codex's (which the
// dravenhal engine shares).
std::span<const Section> claude_default_sections();
std::span<const Section> codex_default_sections();

// The catalogue entry of `name` for `agent`: a name of at least 8 bytes beginning
// "default:" among the agent's own sections, any other among this system's 14.
std::optional<Section> section(Agent agent, std::string_view name);

// The six selectable sections in their fixed order.
inline constexpr std::string_view selectable[] = {"long-builds",  "packages",    "data-parsing",
                                                  "git-recovery", "concurrency", "services"};

// One system prompt to render for one agent.
struct Variant {
  std::vector<std::string> sections;
  std::vector<std::string> select;
  Mode mode = Mode::replace;
  // Orwick's readings: a section name and the probability the task needs it.
  std::vector<std::pair<std::string, std::optional<double>>> readings;
  Agent agent = Agent::claude_code;

  // The sections in prompt order, each with why it is there: "manifest" for each
  // known name of `sections` (repeats kept), then "orwick" for each selectable
  // section (fixed order) that some reading names exactly with a probability of
  // at least the threshold: 0.5, or the calibrated "system.select" when it lies
  // strictly between 0 and 1.
  std::vector<std::pair<Section, std::string_view>> sections_listed() const;
  // The sections' texts, each trimmed, joined by a blank line, ended by a line feed.
  std::string text() const;
  bool operator==(const Variant&) const = default;
};

}  // namespace quorb_delegate::system
