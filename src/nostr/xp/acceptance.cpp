// Quest acceptance: the rule a quest names and the block each rule reads.
#include <nlohmann/json.hpp>

#include <cmath>

#include "nostr/xp.h"
#include "platform/text.h"

namespace nostr::xp {
namespace {

namespace body = contracts::body;
using RC = RefusalCode;

// The limit counts bytes, not characters, because it is compared with std::string::size(). A task
// of 256 bytes passes and one of 257 is refused.
constexpr std::size_t max_task_bytes = 256;

// Shared by the reproduce and kb-transfer readers. A returned task is non-empty, within the byte
// limit and free of white space.
Result<std::string> acceptance_task(const Value& block) {
  auto task = kb::text(block, "task");
  if (!task) return carry(std::move(task.error()));
  if (task->empty() || task->size() > max_task_bytes || kb::holds_white_space(*task)) {
    return refuse(RC::Malformed, "acceptance.task");
  }
  return task;
}

// The three results are moved into out after the last check, so a refusal leaves out as the caller
// passed it.
Result<void> read_reproduce_block(const Value& block, Acceptance& out) {
  if (auto r = kb::reject(block, {"rule", "task", "recipe", "claim"}); !r) return carry(std::move(r.error()));
  auto task = acceptance_task(block);
  if (!task) return carry(std::move(task.error()));
  auto recipe = kb::text(block, "recipe");
  if (!recipe) return carry(std::move(recipe.error()));
  if (!body::is_hex64(*recipe)) return refuse(RC::Malformed, "acceptance.recipe");
  const auto claim = block.find("claim");
  if (claim == block.end()) return refuse(RC::Malformed, "claim");
  if (!claim->is_object()) return refuse(RC::Malformed, "acceptance.claim");
  if (auto r = kb::reject(*claim, {"id", "pubkey", "kind"}); !r) return carry(std::move(r.error()));
  // This pins the claim: bind_quest later requires the first evidence pointer of an award to equal
  // it.
  auto pinned = pointer(*claim, run_kind, "acceptance.claim");
  if (!pinned) return carry(std::move(pinned.error()));
  out.task = std::move(*task);
  out.recipe = std::move(*recipe);
  out.claim = std::move(*pinned);
  return {};
}

// Both numeric members must be present, but max_usd_per_run may be null, which leaves
// out.max_usd_per_run untouched. A missing cost is refused, so leaving out the cap has to be
// written explicitly.
Result<void> read_transfer_block(const Value& block, Acceptance& out) {
  if (auto r = kb::reject(block, {"max_usd_per_run", "min_pass_rate", "rule", "task"}); !r) {
    return carry(std::move(r.error()));
  }
  auto task = acceptance_task(block);
  if (!task) return carry(std::move(task.error()));
  const auto rate = block.find("min_pass_rate");
  if (rate == block.end()) return refuse(RC::Malformed, "min_pass_rate");
  // Both ends are allowed: 0.0 and 1.0 pass, 1.01 doesn't. The range test is negated as a whole
  // because a NaN fails every comparison and is refused that way.
  if (!rate->is_number() || !(rate->get<double>() >= 0.0 && rate->get<double>() <= 1.0)) {
    return refuse(RC::Malformed, "acceptance.min_pass_rate");
  }
  const auto cost = block.find("max_usd_per_run");
  if (cost == block.end()) return refuse(RC::Malformed, "max_usd_per_run");
  if (!cost->is_null()) {
    // Zero is refused here, unlike in the pass rate. Infinity is greater than zero, so it needs
    // its own test.
    if (!cost->is_number() || !(cost->get<double>() > 0.0) || !std::isfinite(cost->get<double>())) {
      return refuse(RC::Malformed, "acceptance.max_usd_per_run");
    }
    out.max_usd_per_run = cost->get<double>();
  }
  out.task = std::move(*task);
  out.min_pass_rate = rate->get<double>();
  return {};
}

// The form is 64 hex characters, a colon and a slug. Testing colon == 64 first also covers a text
// with no colon (npos) and guarantees at least 65 characters, so substr(65) can't throw; at
// exactly 65 it hands valid_slug an empty text.
bool valid_defaults(std::string_view text) {
  const auto colon = text.find(':');
  return colon == 64 && body::is_hex64(text.substr(0, 64)) && valid_slug(text.substr(65));
}

// The subject is read first because both eval rules carry it; the full member list is checked
// inside the branch, where it differs by rule.
Result<void> read_eval_block(const Value& block, std::string_view rule, Acceptance& out) {
  const auto subject_member = block.find("subject");
  if (subject_member == block.end()) return refuse(RC::Malformed, "subject");
  auto subject = eval_ext::event_pointer(*subject_member, release_kind, "acceptance.subject");
  if (!subject) return carry(std::move(subject.error()));
  eval_check::EvalAcceptance eval;
  eval.subject = std::move(*subject);
  if (rule == "eval-adopt") {
    if (auto r = kb::reject(block, {"rule", "defaults", "subject"}); !r) return carry(std::move(r.error()));
    auto defaults = kb::text(block, "defaults");
    if (!defaults) return carry(std::move(defaults.error()));
    if (!valid_defaults(*defaults)) return refuse(RC::Malformed, "acceptance.defaults");
    eval.defaults = std::move(*defaults);
  } else {
    if (auto r = kb::reject(block, {"rule", "suite", "subject", "max_awards"}); !r) {
      return carry(std::move(r.error()));
    }
    const auto suite_member = block.find("suite");
    if (suite_member == block.end()) return refuse(RC::Malformed, "suite");
    auto suite = eval_ext::event_pointer(*suite_member, release_kind, "acceptance.suite");
    if (!suite) return carry(std::move(suite.error()));
    auto max_awards = kb::number(block, "max_awards");
    if (!max_awards) return carry(std::move(max_awards.error()));
    // The range is inclusive, so 1 and max_award_limit both pass.
    if (*max_awards < 1 || *max_awards > max_award_limit) return refuse(RC::Malformed, "acceptance.max_awards");
    eval.suite = std::move(*suite);
    eval.max_awards = *max_awards;
  }
  // The subject's id serves as the task. It has to be copied before eval is moved on the next
  // line.
  out.task = eval.subject.id;
  out.eval = std::move(eval);
  return {};
}

}  // namespace

// Picks the reader by the rule's text and hands it the whole object. A missing rule is reported by
// kb::text, while a readable but unknown one gives UnsupportedFeature.
Result<Acceptance> acceptance(const Value& value) {
  if (!value.is_object()) return refuse(RC::Malformed, "acceptance");
  auto rule = kb::text(value, "rule");
  if (!rule) return carry(std::move(rule.error()));
  Acceptance out;
  if (*rule == "playtest") {
    auto block = playtest::acceptance(value);
    if (!block) return carry(std::move(block.error()));
    // Copied before the block is moved away, as with the suite in the next branch.
    out.task = block->contribution;
    out.playtest = std::move(*block);
  } else if (*rule == "sorvane-check") {
    auto block = sorvane_check::acceptance(value);
    if (!block) return carry(std::move(block.error()));
    out.task = block->suite;
    out.sorvane = std::move(*block);
  } else if (*rule == "eval-check" || *rule == "eval-adopt") {
    if (auto r = read_eval_block(value, *rule, out); !r) return carry(std::move(r.error()));
  } else if (*rule == "reproduce") {
    if (auto r = read_reproduce_block(value, out); !r) return carry(std::move(r.error()));
  } else if (*rule == "kb-transfer") {
    if (auto r = read_transfer_block(value, out); !r) return carry(std::move(r.error()));
  } else {
    return refuse(RC::UnsupportedFeature, "acceptance.rule");
  }
  // Moved last, since the comparisons above and read_eval_block still read the text.
  out.rule = std::move(*rule);
  return out;
}

}  // namespace nostr::xp
