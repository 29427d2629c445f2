// System prompt policies, the section catalogue and rendering.
#include "quorb_delegate/system.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>

#include "platform/record.h"
#include "platform/text.h"
#include "quorb_delegate/decision.h"

namespace quorb_delegate::system {

namespace {

// The order carries meaning: `Policy::from_json` reads index 1 as append and any other as replace.
// The spellings must match those of `to_string`, or a policy written by `to_json` could not be
// read back.
constexpr std::array<std::string_view, 2> system_mode_names = {"replace", "append"};

// This system's own sections, for every agent.
constexpr std::array<Section, 14> own_sections = {{
    {"role",
     "You are a coding agent working headless on one task. You work alone in the task's environment: nobody reads "
     "your messages while you work, and nobody answers questions, so decide from the task and what you observe.",
     "Headless identity: no reader, no answers.", std::nullopt, 1},
    {"security", security_text, "Claude Code's security policy, verbatim. Never removed or edited by a study.",
     std::nullopt, 0},
    {"authority",
     "You are authorized to do everything the task needs inside this environment: install packages, create, edit, "
     "and delete files, and start and stop programs. Don't ask for confirmation, because nobody will answer. Look "
     "at a file before you overwrite or delete it, and don't send anything outside the environment unless the task "
     "says to.",
     "Replaces the agent's rule to confirm actions that are hard to undo, which nobody answers headless.", std::nullopt,
     1},
    {"verify",
     "An automated checker grades the final state of the environment against the task. Before you stop, run the "
     "checks the task names and exercise every requirement, including exact paths, names, and output formats. Test "
     "your change even when nobody asked you to.",
     "The checker grades the final state; replaces Codex's rule against running tests unasked.", std::nullopt, 1},
    {"finish",
     "An automated checker grades the final state of the environment against the task. Before you stop, run the "
     "checks the task names, or else the existing tests nearest your change, and confirm each requirement holds as "
     "the checker will find it: from a fresh shell, without variables or settings that only your own commands set. "
     "Once they pass, stop: don't add tests, refactors, cleanup, or further checks the task didn't ask for.",
     "The lean session's verify: run the named checks, then stop without adding tests or checks nobody asked for.",
     std::nullopt, 1},
    {"pace",
     "Work in few steps, because each one is a round trip. Independent tool calls can run in parallel in one "
     "response: read the files you need together, and make a change and run its check in one step when you can. "
     "When you have enough information to act, act; don't re-read what you already saw or re-derive what you "
     "established. Nothing answers a command's prompts or standard input, so give a command its input through a "
     "heredoc or a file and use flags that keep it non-interactive.",
     "The lean session's pace: few steps, parallel tool calls, act when ready, no interactive commands.", std::nullopt,
     1},
    {"report",
     "Report outcomes faithfully: if a check fails, say so with its output, and if you skipped a step, say that. "
     "End with a short summary of what you changed and how you checked it.",
     "Faithful final report.", std::nullopt, 1},
    {"code-style", "Write code that reads like the surrounding code: match its comment density, naming, and idiom.",
     "Claude Code's code-style line, kept.", std::nullopt, 1},
    {"long-builds",
     "Builds and compilations can take minutes. Run a long build with its output sent to a log file, check the log "
     "instead of rerunning the build, and fix the first error before the later ones. Reuse what a previous build "
     "already produced.",
     "Long builds and compilations.",
     "Does the task in `issue` require building or compiling code, such as a C extension, a native library, or a "
     "project with a build system, that may take minutes?",
     2},
    {"packages",
     "When you install packages, install the versions the task or the project pins, and confirm each one imports or "
     "runs before you build on it. If an install fails, read the error: a missing system library or compiler is a "
     "different fix from a version conflict.",
     "Package installation.",
     "Does the task in `issue` require installing packages or libraries, with pip, npm, apt, or another package "
     "manager, before the work can be done?",
     2},
    {"data-parsing",
     "When you read logs or data files, parse each record by its format and fields instead of searching whole lines "
     "for a word. Check your result against the real input, including its edge cases: empty and malformed records, "
     "time zones, date boundaries, and duplicates.",
     "Parsing logs and data by field.",
     "Does the task in `issue` require reading and parsing logs, data files, or a database to compute or extract "
     "results?",
     2},
    {"git-recovery",
     "To recover lost Git work, look before you change anything: `git reflog`, `git fsck --lost-found`, dangling "
     "commits, and stashes. Don't rewrite or discard history unless the task says to, and confirm the recovered "
     "content is what the task asks for.",
     "Recovering lost Git work.",
     "Does the task in `issue` involve recovering, repairing, or inspecting Git history, such as lost commits, a "
     "detached HEAD, or leaked secrets in past commits?",
     2},
    {"concurrency",
     "For concurrent or asynchronous code, handle cancellation and interruption explicitly: every started task is "
     "awaited or cancelled, cleanup runs even when a task fails or is cancelled, and nothing is left running. Test "
     "the interrupted and failing paths, not only the one where everything succeeds.",
     "Cancellation and cleanup in concurrent code.",
     "Does the task in `issue` involve concurrent or asynchronous code, where cancellation, interruption, or "
     "cleanup of running tasks matters?",
     2},
    {"services",
     "When the task needs a server or another long-running program, start it in the background with its output sent "
     "to a log, confirm it answers before you use it, and leave it running if the task's checker needs it.",
     "Servers and other long-running programs.",
     "Does the task in `issue` require starting a server, a daemon, or another program that keeps running while the "
     "task is checked?",
     2},
}};

}  // namespace

std::string_view to_string(Mode mode) { return mode == Mode::append ? "append" : "replace"; }

// Copies each name, so the result doesn't depend on the lifetime of the list or of the texts it
// views.
std::vector<std::string> names(std::initializer_list<std::string_view> list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (std::string_view name : list) out.emplace_back(name);
  return out;
}

// The presets differ in how they treat checking and selection. "lean-session" takes "finish" and
// "pace" where the others take "verify", and "core-select" is "core" with all six selectable names
// in `select`. Each of the three includes "security". An unknown name gives no policy instead of a
// default, so the caller has to handle that case.
std::optional<Policy> Policy::preset(std::string_view name) {
  if (name == "lean-session") {
    return Policy{
        Mode::replace, names({"role", "security", "authority", "finish", "pace", "report", "code-style"}), {}};
  }
  if (name == "core") {
    return Policy{Mode::replace, names({"role", "security", "authority", "verify", "report", "code-style"}), {}};
  }
  if (name == "core-select") {
    return Policy{Mode::replace, names({"role", "security", "authority", "verify", "report", "code-style"}),
                  names({"long-builds", "packages", "data-parsing", "git-recovery", "concurrency", "services"})};
  }
  return std::nullopt;
}

// Section names are not checked against the catalogue here: a policy with an unknown name parses,
// and the name is passed over when the prompt is rendered.
std::expected<Policy, std::string> Policy::from_json(const Json& value) {
  namespace rec = platform::record;
  // The reader fills this object member by member. It is returned only after the whole read has
  // succeeded, so a partly filled policy never reaches the caller.
  Policy out;
  auto read_mode = [](const Json& v) -> rec::Result<Mode> {
    auto index = rec::variant(v, system_mode_names);
    if (!index) return std::unexpected(std::move(index.error()));
    return *index == 1 ? Mode::append : Mode::replace;
  };
  // The order of the three fields is also the order of the array form, so moving one changes what
  // [mode, sections, select] means.
  auto read = rec::read(value, rec::Shape{.name = "Policy", .positional = true, .deny_unknown = true},
                        {rec::required("mode", out.mode, read_mode), rec::required("sections", out.sections),
                         rec::defaulted("select", out.select)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

Json Policy::to_json() const {
  // An ordered object keeps its members as inserted, so the output begins with "mode" and ends
  // with "select". An empty `select` is still written, as [].
  Json out = Json::object();
  out["mode"] = to_string(mode);
  out["sections"] = sections;
  out["select"] = select;
  return out;
}

// Scans a small table and returns a copy of the first entry whose whole name matches. The views in
// the copy point to constant text, so they stay valid after the call. The agent matters only for
// names under "default:"; for this system's own sections it is ignored.
std::optional<Section> section(Agent agent, std::string_view name) {
  if (name.size() >= 8 && name.starts_with("default:")) {
    // Starts empty, so an agent without a table, such as OpenCode, finds nothing. A "default:"
    // name never falls back to this system's own sections.
    std::span<const Section> table;
    if (agent == Agent::claude_code) table = claude_default_sections();
    if (agent == Agent::codex || agent == Agent::dravenhal) table = codex_default_sections();
    for (const Section& entry : table) {
      if (entry.name == name) return entry;
    }
    return std::nullopt;
  }
  for (const Section& entry : own_sections) {
    if (entry.name == name) return entry;
  }
  return std::nullopt;
}

// Builds the list in two passes, named sections first and chosen ones second. The passes don't
// compare their results: "packages" named in `sections` and also chosen by a reading is listed
// twice. The second pass goes by `readings` and doesn't consult `select`.
std::vector<std::pair<Section, std::string_view>> Variant::sections_listed() const {
  std::vector<std::pair<Section, std::string_view>> out;
  for (const std::string& name : sections) {
    // A name that the agent's catalogue lacks is left out without an error. For example,
    // "default:memory" is found for Claude Code but not for Codex.
    if (auto found = section(agent, name)) out.emplace_back(*found, "manifest");
  }
  // Read once, before the loop, so that the six sections are measured against the same value.
  const double threshold = decision::system_select.threshold();
  for (std::string_view name : selectable) {
    // One sufficient reading is enough, even if another for the same name is lower. A reading
    // without a probability never counts. With a threshold of 0.5, a reading of 0.5 selects the
    // section and 0.49 doesn't.
    const bool chosen = std::any_of(readings.begin(), readings.end(), [&](const auto& reading) {
      return reading.first == name && reading.second && *reading.second >= threshold;
    });
    if (!chosen) continue;
    if (auto found = section(agent, name)) out.emplace_back(*found, "orwick");
  }
  return out;
}

// Renders the sections only. `mode` has no effect on the text, so whoever uses it must apply
// replace or append. With no sections the result is a single line feed.
std::string Variant::text() const {
  std::string out;
  bool first = true;
  for (const auto& [entry, why] : sections_listed()) {
    // The separator goes before each section but the first, which leaves no blank line at the end.
    // A flag decides this, not whether `out` is empty, so a section with empty text would still
    // count as the first.
    if (!first) out += "\n\n";
    first = false;
    out += platform::text::trim_white_space(entry.text);
  }
  out += '\n';
  return out;
}

}  // namespace quorb_delegate::system
