// Quest versions: the quest body, its award table and references, its event with
// the season and rule markers, and the season check.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

#include "nostr/xp.h"
#include "nostr/xp/detail.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace nostr::xp {
namespace {

namespace body = contracts::body;
using RC = RefusalCode;

// Turns the JSON body of a quest into a checked Quest, and a body into an unsigned event. The
// builder quest and the reader parse_quest both go through quest_body, so a body that the reader's
// checks refuse isn't built either. quest_body fills one Quest in a fixed order: the acceptance
// rule picks the roles of the award table, and the completions mode is then checked against both.
// The first failing step ends the read with its error. The event's tags repeat the address, season
// and rule of the body, and parse_quest refuses an event whose tags disagree.
constexpr std::array<std::string_view, 2> reproduce_roles{"claimant", "reproducer"};
constexpr std::array<std::string_view, 2> transfer_roles{"author", "runner"};
constexpr std::array<std::string_view, 3> eval_check_roles{"checker", "evaluator", "suite-author"};
constexpr std::array<std::string_view, 3> eval_adopt_roles{"extension-author", "suite-author", "evaluator"};
constexpr std::array<std::string_view, 1> sorvane_roles{"provider"};
constexpr std::array<std::string_view, 2> playtest_roles{"tester", "triager"};

constexpr std::size_t title_limit = 200;
constexpr std::size_t long_text_limit = 4000;

// Needs out.acceptance and out.award to be filled already, so quest_body calls it after both. It
// sets out.max_awards in the per-awardee mode alone; the other limits live in the acceptance
// blocks.
Result<void> read_completions(const Value& content, Quest& out) {
  auto completions = kb::text(content, "completions");
  if (!completions) return carry(std::move(completions.error()));
  if (*completions == "per-awardee") {
    if (out.acceptance.rule != "reproduce") {
      return refuse(RC::UnsupportedFeature, "completions: per-awardee doesn't apply to " + out.acceptance.rule);
    }
    auto max_awards = kb::number(content, "max_awards");
    if (!max_awards) return carry(std::move(max_awards.error()));
    if (*max_awards < 1 || *max_awards > max_award_limit) return refuse(RC::Malformed, "max_awards");
    // A per-awardee quest can be awarded up to max_awards times, and each award lists the claimant
    // again. A table of claimant 0 and reproducer 50 passes; claimant 10 is refused, because 20
    // reproductions would pay the claimant 200.
    for (const auto& [role, xp] : out.award) {
      if (role != "reproducer" && xp > 0)
        return refuse(RC::Malformed, "award: under per-awardee only the reproducer earns XP");
    }
    out.max_awards = *max_awards;
  } else if (*completions == "first") {
    // A stray limit is refused rather than ignored, so a quest can't show a max_awards that has no
    // effect.
    if (content.contains("max_awards")) return refuse(RC::Malformed, "max_awards is for per-awardee quests");
  } else {
    return refuse(RC::UnsupportedFeature, "completions");
  }
  out.completions = std::move(*completions);
  return {};
}

// Reads into locals and assigns at the end, so a failure leaves out untouched.
Result<void> read_quest_texts(const Value& content, Quest& out) {
  auto id = kb::text(content, "id");
  if (!id) return carry(std::move(id.error()));
  if (!kb::valid_entry_id(*id)) return refuse(RC::Malformed, "id");
  auto version = kb::number(content, "version");
  if (!version) return carry(std::move(version.error()));
  // Versions count from 1.
  if (*version == 0) return refuse(RC::Malformed, "version");
  const auto season_member = content.find("season");
  if (season_member == content.end()) return refuse(RC::Malformed, "season");
  auto window = season(*season_member);
  if (!window) return carry(std::move(window.error()));
  auto title = bounded(content, "title", title_limit);
  if (!title) return carry(std::move(title.error()));
  auto objective = bounded(content, "objective", long_text_limit);
  if (!objective) return carry(std::move(objective.error()));
  out.id = std::move(*id);
  out.version = *version;
  out.season = std::move(*window);
  out.title = std::move(*title);
  out.objective = std::move(*objective);
  return {};
}

std::vector<std::string_view> quest_markers(const Event& event, std::string_view prefix) {
  return kb::stripped_values(event, prefix);
}

}  // namespace

std::uint64_t Quest::total() const {
  std::uint64_t sum = 0;
  for (const auto& [role, xp] : award) sum += xp;
  return sum;
}

// The completions mode decides first, then whichever acceptance block is present. An eval block
// without its own max_awards falls through, and nullopt means that the quest states no number.
std::optional<std::uint64_t> Quest::award_limit() const {
  if (completions == "per-awardee") return max_awards;
  if (acceptance.playtest) return acceptance.playtest->max_awards;
  if (acceptance.eval && acceptance.eval->max_awards) return acceptance.eval->max_awards;
  if (acceptance.sorvane) return acceptance.sorvane->max_awards;
  return std::nullopt;
}

// The span points at constants with static lifetime, so callers may keep it. An unknown rule gives
// an empty list, with which award_table can't succeed: no member is allowed and an empty table
// sums to 0.
std::span<const std::string_view> roles(std::string_view rule) {
  if (rule == "reproduce") return reproduce_roles;
  if (rule == "kb-transfer") return transfer_roles;
  if (rule == "eval-check") return eval_check_roles;
  if (rule == "eval-adopt") return eval_adopt_roles;
  if (rule == "sorvane-check") return sorvane_roles;
  if (rule == "playtest") return playtest_roles;
  return {};
}

// The table must name exactly the roles of the rule. One role may earn 0, but not the whole table:
// author 0 with runner 40 passes with a sum of 40, and author 0 with runner 0 is malformed.
Result<AwardTable> award_table(const Value& value, std::span<const std::string_view> role_list) {
  if (!value.is_object()) return refuse(RC::Malformed, "award");
  if (auto r = kb::reject(value, role_list); !r) return carry(std::move(r.error()));
  AwardTable out;
  std::uint64_t sum = 0;
  for (const std::string_view role : role_list) {
    auto xp = kb::number(value, role);
    if (!xp) return carry(std::move(xp.error()));
    sum += *xp;
    out.emplace(role, *xp);
  }
  if (sum == 0) return refuse(RC::Malformed, "award");
  if (sum > max_xp) return refuse(RC::LimitExceeded, "award");
  return out;
}

// The members usd, seconds and source must be present even when there is nothing to say: null
// leaves the field empty, while a missing member is malformed.
Result<Reference> reference(const Value& value) {
  if (!value.is_object()) return refuse(RC::Malformed, "reference");
  if (auto r = kb::reject(value, {"usd", "label", "source", "seconds"}); !r) return carry(std::move(r.error()));
  Reference out;
  auto label = bounded(value, "label", long_text_limit);
  if (!label) return carry(std::move(label.error()));
  out.label = std::move(*label);
  const auto usd = value.find("usd");
  if (usd == value.end()) return refuse(RC::Malformed, "usd");
  if (!usd->is_null()) {
    if (!usd->is_number() || !std::isfinite(usd->get<double>()) || usd->get<double>() < 0.0) {
      return refuse(RC::Malformed, "reference.usd");
    }
    // Negative zero compares equal to 0.0, so it passes the range test above and is stored here as
    // plain zero.
    out.usd = usd->get<double>() == 0.0 ? 0.0 : usd->get<double>();
  }
  const auto seconds = value.find("seconds");
  if (seconds == value.end()) return refuse(RC::Malformed, "seconds");
  if (!seconds->is_null()) {
    const auto n = body::unsigned_integer(*seconds);
    if (!n) return refuse(RC::Malformed, "reference.seconds");
    out.seconds = *n;
  }
  const auto source = value.find("source");
  if (source == value.end()) return refuse(RC::Malformed, "source");
  if (!source->is_null()) {
    // An empty source is refused, which leaves null as the one way to say that there is none. The
    // limit counts characters, not bytes.
    if (!source->is_string() || source->get_ref<const std::string&>().empty() ||
        platform::text::char_count(source->get_ref<const std::string&>()) > long_text_limit) {
      return refuse(RC::Malformed, "reference.source");
    }
    out.source = source->get<std::string>();
  }
  return out;
}

// Expects an object that still carries the envelope members v, requires and type. Unknown members
// are refused before anything is read.
Result<Quest> quest_body(const Value& content) {
  if (auto r = kb::reject(content, {"v", "id", "type", "title", "award", "season", "version", "requires", "objective",
                                    "reference", "acceptance", "max_awards", "completions"});
      !r) {
    return carry(std::move(r.error()));
  }
  const auto v = content.find("v");
  // A missing v, the text "1" and the number 2 fail alike, as an unsupported version and not as
  // malformed.
  if (v == content.end() || body::unsigned_integer(*v) != std::optional<std::uint64_t>(1)) {
    return refuse(RC::UnsupportedVersion, "v");
  }
  if (auto r = kb::requires_empty(content); !r) return carry(std::move(r.error()));
  const auto type = content.find("type");
  if (type == content.end() || !type->is_string() || type->get_ref<const std::string&>() != "quest") {
    return refuse(RC::IdentityMismatch, "type");
  }
  Quest out;
  if (auto r = read_quest_texts(content, out); !r) return carry(std::move(r.error()));
  const auto acceptance_member = content.find("acceptance");
  if (acceptance_member == content.end()) return refuse(RC::Malformed, "acceptance");
  // Must come before the award table, since out.acceptance.rule selects the roles that the table
  // may hold.
  auto accepted = acceptance(*acceptance_member);
  if (!accepted) return carry(std::move(accepted.error()));
  out.acceptance = std::move(*accepted);
  const auto reference_member = content.find("reference");
  if (reference_member == content.end()) return refuse(RC::Malformed, "reference");
  if (!reference_member->is_null()) {
    auto figure = reference(*reference_member);
    if (!figure) return carry(std::move(figure.error()));
    out.reference = std::move(*figure);
  }
  const auto award_member = content.find("award");
  if (award_member == content.end()) return refuse(RC::Malformed, "award");
  auto table = award_table(*award_member, roles(out.acceptance.rule));
  if (!table) return carry(std::move(table.error()));
  out.award = std::move(*table);
  if (auto r = read_completions(content, out); !r) return carry(std::move(r.error()));
  // The address is derived from the ID and version, not read from the content; parse_quest
  // compares it with the d tag.
  out.address = address(out.id, out.version);
  return out;
}

// Takes the body without its envelope and adds that itself. A caller's own v, requires or type is
// refused instead of being overwritten silently.
Result<Unsigned> quest(const Value& body_value) {
  if (!body_value.is_object()) return refuse(RC::Malformed, "quest");
  for (const std::string_view envelope : {"v", "requires", "type"}) {
    if (body_value.contains(envelope)) return refuse(RC::Malformed, fmt::format("{} is set by the builder", envelope));
  }
  Value content = body_value;
  content["v"] = 1;
  content["requires"] = Value::array();
  content["type"] = "quest";
  // The default is written into the content, because read_completions refuses a body without this
  // member.
  if (!content.contains("completions")) content["completions"] = "first";
  // The finished content goes through the reader's own checks, and the tags below are taken from
  // that result, so they can't differ from the body.
  auto read = quest_body(content);
  if (!read) return carry(std::move(read.error()));
  Unsigned out;
  out.kind = quest_kind;
  out.tags = {kb::tag({"d", read->address}), kb::tag({"t", "vq:xp:quest:v1"}),
              kb::tag({"t", std::string(detail::season_prefix) + read->season.id}),
              kb::tag({"t", std::string(detail::rule_prefix) + read->acceptance.rule})};
  out.content = platform::json::compact(content);
  return out;
}

Result<Quest> parse_quest(const Event& event) {
  auto content = open(event, quest_kind, "quest");
  if (!content) return carry(std::move(content.error()));
  auto out = quest_body(*content);
  if (!out) return out;
  auto d = kb::one_tag(event, "d");
  if (!d) return carry(std::move(d.error()));
  // The body decides and the tags must follow it. Otherwise a search by tag could find the quest
  // under another address, season or rule than the one it states.
  if (*d != out->address) return refuse(RC::IdentityMismatch, "d tag");
  const auto seasons = quest_markers(event, detail::season_prefix);
  // Exactly one season marker is allowed; a second one fails even when it repeats the same season.
  // The rule marker below is held to the same.
  if (seasons.size() != 1 || seasons.front() != out->season.id) return refuse(RC::IdentityMismatch, "season tag");
  const auto rules = quest_markers(event, detail::rule_prefix);
  if (rules.size() != 1 || rules.front() != out->acceptance.rule) return refuse(RC::IdentityMismatch, "rule tag");
  return out;
}

// Both ends belong to the season: with opens_at 100 and closes_at 200, the times 100 and 200 pass
// while 99 and 201 are stale.
Result<void> in_season(const Quest& quest, std::uint64_t time) {
  if (time < quest.season.opens_at || time > quest.season.closes_at) {
    return refuse(RC::Stale, "accepted outside season " + quest.season.id);
  }
  return {};
}

}  // namespace nostr::xp
