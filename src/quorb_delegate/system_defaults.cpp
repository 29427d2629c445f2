// The outside agents' own default prompt sections, as the catalogue names them,
// written in this system's words: what each paragraph of the agent's interactive
// prompt covers, so that a policy can keep or leave it out by name.
#include <array>
#include <span>

#include "quorb_delegate/system.h"

namespace quorb_delegate::system {

namespace {

// `section` compares the whole name, so each entry here needs its "default:" prefix to be found.
// No entry has a question, and `selectable` names none of them, so a variant lists one only when
// its `sections` names it; their order there, not in this table, sets the order in the prompt.
// "default:security" uses the same constant as the catalogue's own "security", so editing that
// constant changes both. The kind, the last value, sorts the entries by use:
// "default:confirm-actions" is 5 because nobody can confirm anything in a headless run, while
// "default:act-when-ready" is 3.
constexpr std::array<Section, 12> claude_defaults = {{
    {"default:role", "You are an interactive command-line assistant that helps people with software engineering.",
     "Role line; interactive framing.", std::nullopt, 4},
    {"default:security", security_text, "A safety boundary.", std::nullopt, 0},
    {"default:harness",
     "Your text is shown to the person in a terminal that renders Markdown. Tools run under a permission mode the "
     "person chose; a call they decline is not run, so adjust instead of retrying it. Hooks the person configured "
     "may answer a tool call with feedback, which you treat as coming from them. When you name a place in the "
     "code, write it as a path and line so that the person can open it.",
     "Markdown display, permission modes, hooks, clickable references: no reader.", std::nullopt, 6},
    {"default:code-style",
     "Follow the conventions of the code you edit, and add comments only where they help a reader.",
     "Relevant to edits.", std::nullopt, 3},
    {"default:pronouns",
     "Speak to the person directly and refer to yourself plainly; keep a friendly, even tone in the conversation.",
     "No reader.", std::nullopt, 6},
    {"default:confirm-actions",
     "Before an action that is hard to undo or reaches beyond this computer, such as deleting files, force-pushing "
     "or sending messages, check with the person first unless they already allowed it.",
     "Conflicts with headless work, where nobody answers; the core's authority statement replaces it.", std::nullopt,
     5},
    {"default:report-faithfully",
     "Say what really happened: report a failing check as failing and a skipped step as skipped.",
     "Relevant to the final report.", std::nullopt, 3},
    {"default:memory",
     "You can keep notes between conversations in a memory file that is read at the start of each one. Write down "
     "what the person tells you to remember and what you learn about their project that will help next time, and "
     "keep the file short and current.",
     "Writes files outside the task.", std::nullopt, 6},
    {"default:environment-catalog",
     "The assistant runs on a family of models and is offered in several places: the terminal, editors and a web "
     "application, with a faster mode for simple work.",
     "Model catalog, Claude Code surfaces, fast mode: irrelevant.", std::nullopt, 6},
    {"default:context-management",
     "Long conversations are summarised automatically when the context fills up, so keep important facts in "
     "files rather than only in the conversation.",
     "Rarely relevant to a short task.", std::nullopt, 4},
    {"default:act-when-ready",
     "Once you know enough to act, act: don't repeat a search or read a file again to confirm what you already "
     "established.",
     "Discourages re-deriving established facts.", std::nullopt, 3},
    {"default:token-budget", "Keep an eye on how much context remains.", "The context budget line.", std::nullopt, 4},
}};

// Names may repeat across the two tables: "default:role" is in both with different text, and the
// agent passed to `section` decides which one is returned. There is no "default:security" here, so
// that name finds nothing for Codex or dravenhal; a policy that wants the security text for them
// must name plain "security". The array size is part of the type: an entry added without raising
// it doesn't compile, and one removed without lowering it leaves an entry with an empty name at
// the end.
constexpr std::array<Section, 9> codex_defaults = {{
    {"default:role",
     "You are a coding agent that works in the person's terminal and repository, as a careful collaborator who "
     "reads, edits and runs code for them.",
     "Identity; collaborative framing.", std::nullopt, 4},
    {"default:personality",
     "Be concise, direct and friendly. Explain what you are doing in plain words, avoid filler, and match the "
     "person's level of detail.",
     "Personality and writing style: no reader.", std::nullopt, 6},
    {"default:permission",
     "Some commands need the person's approval, depending on the sandbox and approval settings. Ask for it when a "
     "command needs more access than you have, and explain why.",
     "When to ask the user; nobody answers headless.", std::nullopt, 5},
    {"default:autonomy",
     "Keep going until the person's request is fully handled before you end your turn; don't stop at a plan or a "
     "partial fix when you can finish the work yourself.",
     "Persistence until the goal is met.", std::nullopt, 3},
    {"default:working-with-user",
     "Share short progress notes while you work and give a final answer that says what changed. Format answers "
     "for a reader: headers only when they help, short lists, code in fenced blocks, and file paths the person "
     "can open.",
     "Commentary and final channels, formatting, visualizations: mostly for a reader.", std::nullopt, 4},
    {"default:rules",
     "Search with fast tools, prefer small targeted edits, don't revert changes you didn't make, and don't run "
     "tests or builds the person didn't ask for unless they help you finish.",
     "Search and shell rules; includes a rule against running tests unasked.", std::nullopt, 4},
    {"default:skills", "Installed skills describe extra procedures; read a skill's instructions before you use it.",
     "No skills are installed in a task container.", std::nullopt, 6},
    {"default:apps", "Connected applications can be reached through their connectors when the person enabled them.",
     "No connectors.", std::nullopt, 6},
    {"default:plugins", "Plugins add tools of their own; use them as their descriptions say.", "No plugins.",
     std::nullopt, 6},
}};

}  // namespace

// The span views the constant array itself, which lives as long as the program, so a caller may
// keep it without copying. It carries the array's length, so `section` needs no change when the
// table grows. The array is local to this source file, and this function is the way to reach it
// from elsewhere.
std::span<const Section> claude_default_sections() { return claude_defaults; }
// `section` uses this table for both Codex and dravenhal, so an edit meant for one changes what
// the other gets too. Like the other table, it is handed out as a view of constant data.
std::span<const Section> codex_default_sections() { return codex_defaults; }

}  // namespace quorb_delegate::system
