/*
 * Holds a constant table of engine recipes and answers lookups over it: the whole table, one
 * recipe by name, and the effort for a class of request. Aspects that several engines share are
 * named constants, so editing one changes each row that names it. The effort lookup goes through
 * the name lookup, indexes the recipe's efforts by the class's enumerator value, and ends at the
 * caller's fallback. The table has static storage, so views and pointers into it stay valid for
 * the whole run.
 */
#include "route_contract/recipe.h"

namespace route_contract::recipe {
namespace {

// Indexed by the enumerator's value, so the texts must stay in RequestClass order; class_efforts
// in each recipe follows the same order.
constexpr std::string_view class_names[] = {"question", "change", "hard"};

constexpr AspectControl by_host = AspectControl::ByHost;
constexpr AspectControl by_engine = AspectControl::ByEngine;
// An empty slot makes effort() use the caller's fallback; it does not mean that the engine runs
// without an effort.
constexpr std::nullopt_t no_effort = std::nullopt;

constexpr std::string_view loop_briefing =
    "the briefing is the loop's Task section, the stable prefix of every step's prompt";
constexpr std::string_view probed_briefing =
    "Orwick probes the workspace (read-only probe battery, 40-file survey) and the kept evidence goes in front of the task, capped at 12,000 characters";
constexpr Aspect knowledge_by_host{
    by_host,
    "the knowledge base is searched with the request; Orwick keeps entries the request's outputs depend on (question set v2, p >= 0.5, 16,000 characters) and flags easy-to-miss requirements (p >= 0.7)"};
constexpr Aspect acp_tools{by_engine, "the agent's own tools; ACP sets none"};
constexpr Aspect acp_system_prompt{by_engine, "the agent's own system prompt; ACP sets none"};
constexpr Aspect acp_prompt_cache{by_engine, "the agent's own prompt caching"};
constexpr Aspect claude_prompt_cache{by_host, "five minutes (CLAUDE_CODE_PROMPT_CACHE_TTL=5m)"};
constexpr Aspect loop_checks{
    by_host,
    "Orwick picks commands that check the request's outcome (p >= 0.7, at most 2); the host freezes those that fail before the run, runs them after each step that ran a command, and ends the run once they all pass"};
constexpr Aspect session_checks{
    by_host,
    "Orwick picks and the host freezes checks as on a loop; the session is told them, and the host runs them once the session ends"};
constexpr Aspect acp_checks{
    by_host,
    "Orwick picks and the host freezes checks as on a loop; while the agent works the host runs them whenever the workspace changed and then held still, and ends the turn once they all pass"};
// The one aspect marked Missing; both CLI rows use it, where the other rows have checks set by the
// host.
constexpr Aspect cli_checks{AspectControl::Missing, "the CLI session has no host hook to run checks while it works"};
constexpr Aspect six_tools{by_host, "six: Bash, Read, Edit, Write, Glob, Grep"};

// Rows are filled by position. The first seven members share the type Aspect, so two swapped
// aspects still compile; keep them in the order EngineRecipe declares. No code here reads the
// descriptions: effort() takes its answer from class_efforts alone, so a change of effort has to
// be made in both places.
constexpr EngineRecipe recipes[] = {
    {
        {by_host, loop_briefing},
        knowledge_by_host,
        {by_host,
         "the Codex request's reasoning effort: gpt-6.1-sol stays at medium by default, high when Orwick judges the task hard"},
        {by_host, "none: each step is one JSON action the host runs"},
        {by_host, "the loop's own short system prompt"},
        {by_host, "Codex's automatic prompt cache, keyed per session (prompt_cache_key)"},
        loop_checks,
        "codex",
        {no_effort, no_effort, "high"},
        EngineKind::StepLoop,
    },
    {
        {by_host, loop_briefing},
        knowledge_by_host,
        {by_host, "Claude Code's --effort: low by default, medium when Orwick judges the task hard"},
        {by_host, "none (--tools \"\"), one turn per step"},
        {by_host, "replaced (--system-prompt) with the loop's own"},
        claude_prompt_cache,
        loop_checks,
        "claude",
        {"low", no_effort, "medium"},
        EngineKind::StepLoop,
    },
    {
        {by_host,
         "the request, with the knowledge and checks below, in front of the task; no workspace survey, since the session reads the workspace itself in less time than the survey takes (#10254)"},
        knowledge_by_host,
        {by_host, "Claude Code's --effort: medium, the cost audit's lean session, low for a question"},
        six_tools,
        {by_host,
         "replaced (--system-prompt-file) with the lean-session sections: the headless core, but stopping once the named checks pass and taking few, parallel steps"},
        claude_prompt_cache,
        session_checks,
        "claude-session",
        {"low", "medium", "medium"},
        EngineKind::CommandSession,
    },
    {
        {by_host, probed_briefing},
        knowledge_by_host,
        {by_host, "Codex's model_reasoning_effort: medium, the owner's gpt-6.1-sol default, low for a question"},
        {by_engine, "Codex's own tools; codex exec has no tool-list setting"},
        {by_host, "replaced (model_instructions_file) with the headless core sections"},
        {by_engine, "Codex's own per-session prompt cache; it has no TTL setting"},
        session_checks,
        "codex-session",
        {"low", "medium", "medium"},
        EngineKind::CommandSession,
    },
    {
        {by_host, probed_briefing},
        knowledge_by_host,
        {by_host,
         "Grok Build's --reasoning-effort: low for a question, high when Orwick judges the task hard, Grok Build's own otherwise"},
        acp_tools,
        acp_system_prompt,
        acp_prompt_cache,
        acp_checks,
        "grok",
        {"low", no_effort, "high"},
        EngineKind::AgentProtocol,
    },
    {
        {by_host, probed_briefing},
        knowledge_by_host,
        {by_engine, "devin acp has no effort setting"},
        acp_tools,
        acp_system_prompt,
        acp_prompt_cache,
        acp_checks,
        "devin",
        {no_effort, no_effort, no_effort},
        EngineKind::AgentProtocol,
    },
    {
        {by_host, probed_briefing},
        knowledge_by_host,
        {by_engine, "opencode acp has no effort setting"},
        acp_tools,
        acp_system_prompt,
        acp_prompt_cache,
        acp_checks,
        "opencode",
        {no_effort, no_effort, no_effort},
        EngineKind::AgentProtocol,
    },
    {
        {by_host, probed_briefing},
        knowledge_by_host,
        {by_host, "the terminal policy's effort, low"},
        six_tools,
        {by_host, "the policy's trimmed system prompt"},
        claude_prompt_cache,
        cli_checks,
        "claude-code-cli",
        {"low", "low", "low"},
        EngineKind::CommandSession,
    },
    {
        {by_host, probed_briefing},
        knowledge_by_host,
        {by_host, "the terminal policy's effort as model_reasoning_effort"},
        {by_engine, "Codex CLI has no tool-list setting"},
        {by_host, "the policy's system prompt as Codex's instructions"},
        {by_engine, "Codex caches prompts on its own"},
        cli_checks,
        "codex-cli",
        {"low", "low", "low"},
        EngineKind::CommandSession,
    },
};

}  // namespace

// Indexes without a range check, so the value must be one of the three enumerators; a number above
// 2 cast to RequestClass would read past the array.
std::string_view to_string(RequestClass request_class) { return class_names[static_cast<std::size_t>(request_class)]; }

std::span<const EngineRecipe> engines() { return recipes; }

// Scans the rows in order and returns a pointer into the static table, which the caller may keep
// but must not delete.
const EngineRecipe* engine(std::string_view name) {
  for (const auto& recipe : recipes) {
    // Compares length and bytes, so "codex" does not find "codex-cli". Names have to stay unique,
    // since a second row with the same name would never be reached.
    if (recipe.name == name) return &recipe;
  }
  return nullptr;
}

// For "codex" with Hard, slot 2 holds "high" and the fallback is ignored; with Change, slot 1 is
// empty, so a fallback of "low" gives "low" and no fallback gives none. For "devin" all three
// slots are empty, so the fallback decides for every class.
std::optional<std::string> effort(std::string_view engine_name, std::optional<RequestClass> request_class,
                                  std::optional<std::string_view> fallback) {
  // The class is tested before it is dereferenced below; a known engine without a class goes to
  // the fallback as well.
  if (const EngineRecipe* recipe = engine(engine_name); recipe != nullptr && request_class) {
    if (const auto& chosen = recipe->class_efforts[static_cast<std::size_t>(*request_class)]) {
      return std::string(*chosen);
    }
  }
  // The copy gives the result its own storage, so it may outlive the text the caller's view points
  // at.
  if (fallback) return std::string(*fallback);
  return std::nullopt;
}

}  // namespace route_contract::recipe
