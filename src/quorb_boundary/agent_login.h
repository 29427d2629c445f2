#pragma once
// What a run takes back, when its sandbox's own folder is dropped, of the copies an
// agent was given instead of its files (`wall::Copy`): a login file only as a
// refreshed login of the same account, and of Claude Code's configuration file
// only the saves that cannot steer the person's own agent (its onboarding and tips
// and the workspace's onboarding; never a server, hook, permission, trust or
// login). Everything else the agent wrote in its copies is the run's, and goes
// with it.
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

}  // namespace quorb_boundary::agent_login
