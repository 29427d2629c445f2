/*
 * Pins the hook tiers of nine backends as one string of twelve letters each, and compares the full
 * listing with the lookup of single events. Since letters are matched by position, reordering the
 * events breaks the rows even if no tier changes.
 */
#include <gtest/gtest.h>

#include "quorb_delegate/session.h"

namespace {

using quorb_delegate::session::hook_tier;
using quorb_delegate::session::hook_tiers;
using quorb_delegate::session::HookBackend;
using quorb_delegate::session::HookTier;

// One row per backend: the tier of each of the twelve events, in event order
// (N native, C command, E emulated, - none).
TEST(HookTiers, EveryBackendAndEvent) {
  struct Case {
    HookBackend backend;
    const char* tiers;
  };
  const Case cases[] = {
      {HookBackend::ClaudeCode, "NNNNNNNNNNNN"}, {HookBackend::Recorded, "NNNNNNNNNNNN"},
      {HookBackend::QuorbLoop, "NNNNNN-N---N"},  {HookBackend::CodexCommand, "EECEEEEEEEEE"},
      {HookBackend::OpenCode, "EECEEEEEEEEE"},   {HookBackend::CodexNative, "NNNEENEEEEEN"},
      {HookBackend::AcpNative, "NNNEENEEEEEN"},  {HookBackend::AcpCommand, "NNCEENEEEEEN"},
      {HookBackend::Acp, "NNEEENEEEEEN"},
  };
  for (const Case& c : cases) {
    const auto tiers = hook_tiers(c.backend);
    std::string letters;
    for (const auto& [event, tier] : tiers) {
      // The listing and the single lookup must agree, or callers would see different tiers for one
      // event.
      EXPECT_EQ(hook_tier(c.backend, event), tier);
      letters += tier == HookTier::Native     ? 'N'
                 : tier == HookTier::Command  ? 'C'
                 : tier == HookTier::Emulated ? 'E'
                                              : '-';
    }
    EXPECT_EQ(letters, c.tiers) << quorb_delegate::session::to_string(c.backend);
    // Anchors the event order, which the letters alone cannot show.
    EXPECT_EQ(tiers[2].first, "PreToolUse");
  }
}

TEST(HookTiers, UnknownEventNamesHaveNoTier) {
  // Names match exactly, case and spaces included. This backend is native for all twelve events,
  // so None can come only from the name.
  for (const char* name : {"", "pretooluse", "PreToolUse ", "Notification"}) {
    EXPECT_EQ(hook_tier(HookBackend::ClaudeCode, name), HookTier::None) << name;
  }
}

}  // namespace
