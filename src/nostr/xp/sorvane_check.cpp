// Sorvane-check acceptance blocks and award keys.
#include "nostr/xp/sorvane_check.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nostr/xp.h"

namespace nostr::xp::sorvane_check {

using RC = contracts::error::RefusalCode;

// Checks run in a fixed order and the first failure is returned: member names, both texts, both
// hex digests, then the number. The value of `rule` isn't compared here, so the caller has to pick
// this parser by it.
Result<SorvaneAcceptance> acceptance(const Value& block) {
  if (auto r = kb::reject(block, {"rule", "suite", "checker", "max_awards"}); !r) return carry(std::move(r.error()));
  auto suite = kb::text(block, "suite");
  if (!suite) return carry(std::move(suite.error()));
  auto checker = kb::text(block, "checker");
  if (!checker) return carry(std::move(checker.error()));
  if (!contracts::body::is_hex64(*suite)) return refuse(RC::Malformed, "acceptance.suite");
  if (!contracts::body::is_hex64(*checker)) return refuse(RC::Malformed, "acceptance.checker");
  auto max_awards = kb::number(block, "max_awards");
  if (!max_awards) return carry(std::move(max_awards.error()));
  // Both ends are allowed: 1 and max_award_limit pass, while 0 is refused.
  if (*max_awards < 1 || *max_awards > max_award_limit) return refuse(RC::Malformed, "acceptance.max_awards");
  return SorvaneAcceptance{std::move(*suite), std::move(*checker), *max_awards};
}

Result<std::string> key(const Quest& quest, std::string_view provider) {
  if (!quest.acceptance.sorvane) return refuse(RC::IdentityMismatch, "the quest's rule isn't sorvane-check");
  if (!contracts::body::is_hex64(provider)) return refuse(RC::Malformed, "pubkey");
  // The key leaves out the checker and the quest's own id, so two quests with the same season and
  // suite give one provider the same key.
  return fmt::format("sorvane-check:{}:{}:provider:{}", quest.season.id, quest.acceptance.sorvane->suite, provider);
}

}  // namespace nostr::xp::sorvane_check
