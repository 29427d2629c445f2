#pragma once
// What a run takes back, when its sandbox's own folder is dropped, of the copies an
// agent was given instead of its files (`wall::Copy`): a login file only as a
// refreshed login of the same account, and of Claude Code's configuration file
// only the saves that cannot steer the person's own agent (its onboarding and tips
// and the workspace's onboarding; never a server, hook, permission, trust or
// login). Everything else the agent wrote in its copies is the run's, and goes
// with it, or is kept as the agent's own for its next run (`agent_kept.h`): a login
// that cannot be taken back but names no other account (`kept_as_own`), and its
// whole configuration file, merged at the next start into the person's file as it is
// then (`merged`). And what the copies of Claude Code's, Codex's and OpenCode's
// configuration start as: without another project's entries or any MCP server's
// keys (`agent_configuration`, `codex_configuration`, `opencode_configuration`).
//
// Pure; any thread may call these.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_boundary/private_places.h"

namespace quorb_boundary::agent_login {

// Whether `after` (the agent's copy of its login file when it is taken back) is a
// login of the same account as `before` (the person's file when the copy was made),
// both JSON objects: Claude Code's `.credentials.json` by its OAuth login's account
// and subscription members (`accountUuid`, `organizationUuid`, `emailAddress`,
// `subscriptionType`, `rateLimitTier`: each that either names the same in both, and
// one of the first three named in `before`, since a subscription alone does not tell
// an account), Codex's `auth.json` by its tokens' `account_id` and the same
// `OPENAI_API_KEY`. False where the account cannot be told: every other agent's
// login, a login that names no account, a file that is not such JSON.
bool same_account(privacy::Agent agent, std::string_view before, std::string_view after);

// The person's Claude Code configuration file as it is now (`current`), with the
// saves the agent made in its copy (`before` as copied, `after` when taken back) that
// may be kept: `numStartups`, `hasCompletedOnboarding`, `lastOnboardingVersion`,
// `lastReleaseNotesSeen`, `tipsHistory`, and of the workspace's entry in `projects`
// `hasCompletedProjectOnboarding` and `projectOnboardingSeenCount`, each where the
// copy changed it and holds a value of its kind. None where nothing is kept or a
// text is not a JSON object.
std::optional<std::string> kept_saves(std::string_view before, std::string_view after, std::string_view current,
                                      const std::filesystem::path& workspace);

// An agent's configuration file as its copy starts with it: the text, and where the
// person's file could not be read as the agent reads it (and so starts empty), why,
// for the run's record of its sandboxes.
struct Configured {
  std::string text;
  std::optional<std::string> unread;
};

// Claude Code's configuration file as the agent's copy starts with it (`text`, the
// person's file or what the agent kept of it), for a run on `workspace`: of
// `projects` only the workspace's own entry and those of folders inside it (never
// another project's history, trust or servers), and of every MCP server it names (at
// the top and in those entries) neither its `env` nor its `headers`, which hold the
// person's keys for it, nor a key in its `command`, `args` or `url` (what the secret
// screen takes: a token by its shape, `--token=KEY` and the word after `--token`, an
// address's user information or `?api_key=`); the rest as it is (onboarding, the
// account and its login).
// An empty object where the text is not a JSON object, which could hold any of them.
Configured agent_configuration(std::string_view text, const std::filesystem::path& workspace);

// Codex's configuration file (`config.toml` in `~/.codex`, or in the folder
// CODEX_HOME names) as the agent's copy starts with it, for a run on `workspace`:
// of `projects` only the workspace's entry and those of folders inside it (another
// project's trust is not the task's), of every MCP server in `mcp_servers` neither
// its `env` nor its `http_headers` nor its `bearer_token`, which hold the person's
// keys for it (the names of variables it reads them from stay: `env_vars`,
// `env_http_headers`, `bearer_token_env_var`), and of every other text, in an MCP
// server's `command`, `args` and `url` as anywhere, what the secret screen takes
// (the word after an option whose name is a credential's as well, as
// `agent_configuration` screens a server's arguments); no comment. The model
// providers (`model_providers`) stay whole: a provider's key is how Codex reaches
// its model, as its login is. The rest (the model, profiles, sandbox and approval
// settings, ...) means what it meant, written again as TOML (its tables in the order
// of their names, its texts in double quotes).
// An empty file, with which Codex runs on its defaults, where the text is not TOML.
Configured codex_configuration(std::string_view text, const std::filesystem::path& workspace);

// One of OpenCode's configuration files (`opencode.json`, `opencode.jsonc` or
// `config.json` in `~/.config/opencode`) as the agent's copy starts with it, read as
// OpenCode reads them (JSON with comments and trailing commas): of every MCP server
// in `mcp` neither its `environment` nor its `headers`, which hold the person's keys
// for it, nor its OAuth client's `clientSecret`, and of its `command` (a command
// line's words) and `url` what the secret screen takes, as `agent_configuration`
// screens a server's. The providers (`provider`) stay whole: a provider's key is how
// OpenCode reaches its model, as its login is. The rest as it was, written as plain
// JSON (no comment). An empty object, with which OpenCode runs on its defaults, where
// the text is not a JSON object.
Configured opencode_configuration(std::string_view text);

// Whether the agent's copy of its login (`after`), where it is not taken back into
// the person's file (`before`, the person's login the copy started from), may be
// kept as the agent's own for its next run: Claude Code's with an OAuth login that
// holds an access token, Codex's a JSON object, and neither showing another account
// than `before` (Claude Code's `accountUuid`, `organizationUuid` or `emailAddress`
// naming another where both name one; Codex's tokens' `account_id` the same way, or
// another `OPENAI_API_KEY`). False for every other agent's login, which the run
// cannot read, and a text that is not such JSON.
bool kept_as_own(privacy::Agent agent, std::string_view before, std::string_view after);

// The configuration file the agent's next run starts with: the person's file as it
// is now (`current`), and of the agent's kept copy (`kept`) each member the person
// did not change since the copy was kept from their file as it was then (`base`):
// one that is the same in `current` as in `base`, or absent from both, is as `kept`
// has it (or absent, where `kept` has none). Members are taken whole at the top,
// but in `projects` project by project and in each project's entry member by
// member. None where a text is not a JSON object.
std::optional<std::string> merged(std::string_view base, std::string_view kept, std::string_view current);

}  // namespace quorb_boundary::agent_login
