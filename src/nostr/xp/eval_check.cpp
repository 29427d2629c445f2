// Award keys of the evaluation-family rules and their binding to a quest.
#include "nostr/xp/eval_check.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "nostr/xp.h"

namespace nostr::xp::eval_check {
namespace {

using RC = contracts::error::RefusalCode;

std::vector<std::string_view> eval_key_pieces(std::string_view key_text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto colon = key_text.find(':', start);
    out.push_back(key_text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

bool eval_role_of(std::string_view rule, std::string_view role) {
  const auto known = roles(rule);
  return std::find(known.begin(), known.end(), role) != known.end();
}

bool eval_starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

Result<std::string> key(const Quest& quest, std::string_view role, std::string_view pubkey) {
  if (quest.acceptance.rule == "sorvane-check") {
    if (role != "provider") return refuse(RC::Malformed, "role or pubkey");
    return sorvane_check::key(quest, pubkey);
  }
  if (!quest.acceptance.eval) return refuse(RC::IdentityMismatch, "the quest's rule isn't eval-check or eval-adopt");
  if (!eval_role_of(quest.acceptance.rule, role) || !contracts::body::is_hex64(pubkey)) {
    return refuse(RC::Malformed, "role or pubkey");
  }
  const EvalAcceptance& eval = *quest.acceptance.eval;
  if (quest.acceptance.rule == "eval-check") {
    if (!eval.suite) return refuse(RC::Malformed, "suite");
    return fmt::format("eval-check:{}:{}:{}:{}", quest.season.id, eval.suite->id, role, pubkey);
  }
  return fmt::format("eval-adopt:{}:{}:{}", eval.subject.id, role, pubkey);
}

Result<KeyParts> check_key_shape(std::string_view key_text) {
  const auto pieces = eval_key_pieces(key_text);
  const auto bad = [] { return refuse(RC::Malformed, "key"); };
  using contracts::body::is_hex64;
  if (eval_starts_with(key_text, "sorvane-check:")) {
    if (pieces.size() != 5 || !valid_slug(pieces[1]) || !is_hex64(pieces[2]) || pieces[3] != "provider" ||
        !is_hex64(pieces[4])) {
      return bad();
    }
    return KeyParts{pieces[3], pieces[4]};
  }
  KeyParts out;
  std::string_view rule;
  if (pieces.size() == 4 && pieces[0] == "eval-adopt" && is_hex64(pieces[1])) {
    rule = "eval-adopt";
    out = KeyParts{pieces[2], pieces[3]};
  } else if (pieces.size() == 5 && pieces[0] == "eval-check" && valid_slug(pieces[1]) && is_hex64(pieces[2])) {
    rule = "eval-check";
    out = KeyParts{pieces[3], pieces[4]};
  } else {
    return bad();
  }
  if (!eval_role_of(rule, out.role) || !is_hex64(out.pubkey)) return bad();
  return out;
}

std::optional<std::string_view> rule_of_key(std::string_view key_text) {
  if (eval_starts_with(key_text, "eval-check:")) return "eval-check";
  if (eval_starts_with(key_text, "eval-adopt:")) return "eval-adopt";
  if (eval_starts_with(key_text, "sorvane-check:")) return "sorvane-check";
  return std::nullopt;
}

Result<void> bind_fields(const Award& award, const Quest& quest) {
  if (award.awardees.size() != 1) return refuse(RC::Malformed, "awardees");
  auto derived = key(quest, award.awardees[0].role, award.awardees[0].pubkey);
  if (!derived) return carry(std::move(derived.error()));
  if (*derived != award.key) {
    return refuse(RC::IdentityMismatch, "the award's key isn't the one its quest derives for the awardee");
  }
  return {};
}

}  // namespace nostr::xp::eval_check
