// The XP envelope and shared fields, quest acceptance, quest versions and the
// knowledge-transfer evidence check.
#include "nostr/xp.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/digest.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace nostr::xp {
namespace {

namespace body = contracts::body;
using RC = RefusalCode;

constexpr std::string_view xp_area = "vq:xp:";
constexpr std::string_view rule_prefix = "vq:xp:rule:";
constexpr std::string_view season_prefix = "vq:xp:season:";
constexpr std::array<std::string_view, 2> xp_qualifiers{rule_prefix, season_prefix};

constexpr std::array<std::string_view, 2> reproduce_roles{"claimant", "reproducer"};
constexpr std::array<std::string_view, 2> transfer_roles{"author", "runner"};
constexpr std::array<std::string_view, 3> eval_check_roles{"checker", "evaluator", "suite-author"};
constexpr std::array<std::string_view, 3> eval_adopt_roles{"extension-author", "suite-author", "evaluator"};
constexpr std::array<std::string_view, 1> sorvane_roles{"provider"};
constexpr std::array<std::string_view, 2> playtest_roles{"tester", "triager"};

constexpr std::size_t title_limit = 200;
constexpr std::size_t long_text_limit = 4000;
constexpr std::size_t max_task_bytes = 256;


// ---- acceptance rules ----

Result<std::string> acceptance_task(const Value& block) {
  auto task = kb::text(block, "task");
  if (!task) return carry(std::move(task.error()));
  if (task->empty() || task->size() > max_task_bytes || kb::holds_white_space(*task)) {
    return refuse(RC::Malformed, "acceptance.task");
  }
  return task;
}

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
  auto pinned = pointer(*claim, run_kind, "acceptance.claim");
  if (!pinned) return carry(std::move(pinned.error()));
  out.task = std::move(*task);
  out.recipe = std::move(*recipe);
  out.claim = std::move(*pinned);
  return {};
}

Result<void> read_transfer_block(const Value& block, Acceptance& out) {
  if (auto r = kb::reject(block, {"max_usd_per_run", "min_pass_rate", "rule", "task"}); !r) {
    return carry(std::move(r.error()));
  }
  auto task = acceptance_task(block);
  if (!task) return carry(std::move(task.error()));
  const auto rate = block.find("min_pass_rate");
  if (rate == block.end()) return refuse(RC::Malformed, "min_pass_rate");
  if (!rate->is_number() || !(rate->get<double>() >= 0.0 && rate->get<double>() <= 1.0)) {
    return refuse(RC::Malformed, "acceptance.min_pass_rate");
  }
  const auto cost = block.find("max_usd_per_run");
  if (cost == block.end()) return refuse(RC::Malformed, "max_usd_per_run");
  if (!cost->is_null()) {
    if (!cost->is_number() || !(cost->get<double>() > 0.0) || !std::isfinite(cost->get<double>())) {
      return refuse(RC::Malformed, "acceptance.max_usd_per_run");
    }
    out.max_usd_per_run = cost->get<double>();
  }
  out.task = std::move(*task);
  out.min_pass_rate = rate->get<double>();
  return {};
}

bool valid_defaults(std::string_view text) {
  const auto colon = text.find(':');
  return colon == 64 && body::is_hex64(text.substr(0, 64)) && valid_slug(text.substr(65));
}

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
    if (*max_awards < 1 || *max_awards > max_award_limit) return refuse(RC::Malformed, "acceptance.max_awards");
    eval.suite = std::move(*suite);
    eval.max_awards = *max_awards;
  }
  out.task = eval.subject.id;
  out.eval = std::move(eval);
  return {};
}

// ---- quest body ----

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
    for (const auto& [role, xp] : out.award) {
      if (role != "reproducer" && xp > 0) return refuse(RC::Malformed, "award: under per-awardee only the reproducer earns XP");
    }
    out.max_awards = *max_awards;
  } else if (*completions == "first") {
    if (content.contains("max_awards")) return refuse(RC::Malformed, "max_awards is for per-awardee quests");
  } else {
    return refuse(RC::UnsupportedFeature, "completions");
  }
  out.completions = std::move(*completions);
  return {};
}

Result<void> read_quest_texts(const Value& content, Quest& out) {
  auto id = kb::text(content, "id");
  if (!id) return carry(std::move(id.error()));
  if (!kb::valid_entry_id(*id)) return refuse(RC::Malformed, "id");
  auto version = kb::number(content, "version");
  if (!version) return carry(std::move(version.error()));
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

// ---- knowledge transfer ----

struct TransferPair {
  std::uint64_t with_runs = 0;
  std::uint64_t without_runs = 0;
  std::uint64_t with_passes = 0;
  double with_usd = 0;
};

const Value* transfer_arm(const Value& pair, std::string_view arm, std::string_view member) {
  const auto side = pair.find(arm);
  if (side == pair.end() || !side->is_object()) return nullptr;
  const auto found = side->find(member);
  return found == side->end() ? nullptr : &*found;
}

Result<TransferPair> read_transfer_pair(const Value& pair) {
  TransferPair out;
  const auto count = [&](std::string_view arm, std::string_view member, std::string_view name) -> Result<std::uint64_t> {
    const Value* value = transfer_arm(pair, arm, member);
    const auto n = value == nullptr ? std::nullopt : body::unsigned_integer(*value);
    if (!n) return refuse(RC::Malformed, name);
    return *n;
  };
  auto with_runs = count("with", "runs", "pair.with.runs");
  if (!with_runs) return carry(std::move(with_runs.error()));
  auto without_runs = count("without", "runs", "pair.without.runs");
  if (!without_runs) return carry(std::move(without_runs.error()));
  auto with_passes = count("with", "passes", "pair.with.passes");
  if (!with_passes) return carry(std::move(with_passes.error()));
  const Value* usd = transfer_arm(pair, "with", "usd");
  if (usd == nullptr || !usd->is_number() || !std::isfinite(usd->get<double>()) || usd->get<double>() < 0.0) {
    return refuse(RC::Malformed, "pair.with.usd");
  }
  out.with_runs = *with_runs;
  out.without_runs = *without_runs;
  out.with_passes = *with_passes;
  out.with_usd = usd->get<double>();
  return out;
}

// Steps on the report's own measurements, after the identities agreed.
Result<void> judge_transfer_report(const Quest& quest, std::string_view report_text) {
  auto report = contracts::json::parse_strict_bounded(report_text, kb::content_ceiling);
  if (!report) return carry(std::move(report.error()));
  const std::string& task = quest.acceptance.task;
  const auto verdict = report->is_object() ? report->find("verdict") : report->end();
  if (verdict == report->end() || !verdict->is_string() || verdict->get_ref<const std::string&>() != "pass") {
    return refuse(RC::NotAdmitted, "the report's verdict isn't pass");
  }
  const Value* pairs = nullptr;
  if (const auto meta = report->find("meta"); meta != report->end() && meta->is_object()) {
    if (const auto kb_member = meta->find("kb"); kb_member != meta->end() && kb_member->is_object()) {
      if (const auto found = kb_member->find("pairs"); found != kb_member->end()) pairs = &*found;
    }
  }
  if (pairs == nullptr || !pairs->is_array()) return refuse(RC::Malformed, "the report has no paired tasks");
  const Value* chosen = nullptr;
  for (const Value& pair : *pairs) {
    if (!pair.is_object()) continue;
    const auto name = pair.find("task");
    if (name != pair.end() && name->is_string() && name->get_ref<const std::string&>() == task) {
      chosen = &pair;
      break;
    }
  }
  if (chosen == nullptr) return refuse(RC::NotAdmitted, "the report has no paired runs on " + task);
  auto pair = read_transfer_pair(*chosen);
  if (!pair) return carry(std::move(pair.error()));
  if (pair->with_runs == 0 || pair->without_runs == 0 || pair->with_passes > pair->with_runs) {
    return refuse(RC::NotAdmitted, task + " isn't paired: it needs runs in both arms");
  }
  const double rate = static_cast<double>(pair->with_passes) / static_cast<double>(pair->with_runs);
  if (rate < quest.acceptance.min_pass_rate) {
    return refuse(RC::NotAdmitted, fmt::format("the with-entry arm passes {} of {} runs on {}, under the quest's {}",
                                               pair->with_passes, pair->with_runs, task,
                                               platform::text::positional_float(quest.acceptance.min_pass_rate)));
  }
  const double per_run = pair->with_usd / static_cast<double>(pair->with_runs);
  if (quest.acceptance.max_usd_per_run && per_run >= *quest.acceptance.max_usd_per_run) {
    return refuse(RC::NotAdmitted, fmt::format("the with-entry arm costs ${:.4f} per run on {}, not under the quest's ${:.4f}",
                                               per_run, task, *quest.acceptance.max_usd_per_run));
  }
  return {};
}

}  // namespace

// ---- envelope and shared fields ----

Result<Value> open(const Event& event, std::uint16_t kind, std::string_view type) {
  return kb::open_family(event, kind, type, xp_area, xp_qualifiers, "xp tag");
}

std::set<std::string, std::less<>> tag_set(const Event& event, std::string_view name) {
  std::set<std::string, std::less<>> out;
  for (const std::string_view value : event.tag_values(name)) out.emplace(value);
  return out;
}

bool valid_slug(std::string_view text) { return body::is_slug(text); }

Result<std::string> bounded(const Value& object, std::string_view member, std::size_t limit) {
  auto text = kb::text(object, member);
  if (!text) return carry(std::move(text.error()));
  if (platform::text::trim_white_space(*text).empty()) return refuse(RC::Malformed, member);
  if (platform::text::char_count(*text) > limit) return refuse(RC::LimitExceeded, member);
  return text;
}

std::string address(std::string_view id, std::uint64_t version) { return fmt::format("{}@{}", id, version); }

Result<void> valid_address(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return refuse(RC::Malformed, "quest address");
  const std::string_view id = text.substr(0, at);
  const std::string_view version = text.substr(at + 1);
  const auto number = platform::text::ascii_digits(version);
  if (!kb::valid_entry_id(id) || !number || *number == 0 || version.front() == '0') {
    return refuse(RC::Malformed, "quest address");
  }
  return {};
}

std::string coordinate(std::string_view pubkey, std::string_view d) {
  return fmt::format("{}:{}:{}", quest_kind, pubkey, d);
}

Result<Season> season(const Value& value) {
  if (!value.is_object()) return refuse(RC::Malformed, "season");
  if (auto r = kb::reject(value, {"id", "opens_at", "closes_at"}); !r) return carry(std::move(r.error()));
  auto id = kb::text(value, "id");
  if (!id) return carry(std::move(id.error()));
  if (!valid_slug(*id)) return refuse(RC::Malformed, "season.id");
  auto opens = kb::number(value, "opens_at");
  if (!opens) return carry(std::move(opens.error()));
  auto closes = kb::number(value, "closes_at");
  if (!closes) return carry(std::move(closes.error()));
  if (*opens >= *closes) return refuse(RC::Malformed, "season window");
  return Season{std::move(*id), *opens, *closes};
}

Result<Pointer> pointer(const Value& value, std::uint16_t kind, std::string_view label) {
  auto id = kb::text(value, "id");
  if (!id) return carry(std::move(id.error()));
  auto pubkey = kb::text(value, "pubkey");
  if (!pubkey) return carry(std::move(pubkey.error()));
  if (!body::is_hex64(*id) || !body::is_hex64(*pubkey)) return refuse(RC::Malformed, label);
  const auto found = value.find("kind");
  if (found == value.end() || body::unsigned_integer(*found) != std::optional<std::uint64_t>(kind)) {
    return refuse(RC::IdentityMismatch, std::string(label) + ".kind");
  }
  return Pointer{std::move(*id), std::move(*pubkey)};
}

// ---- acceptance ----

Result<Acceptance> acceptance(const Value& value) {
  if (!value.is_object()) return refuse(RC::Malformed, "acceptance");
  auto rule = kb::text(value, "rule");
  if (!rule) return carry(std::move(rule.error()));
  Acceptance out;
  if (*rule == "playtest") {
    auto block = playtest::acceptance(value);
    if (!block) return carry(std::move(block.error()));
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
  out.rule = std::move(*rule);
  return out;
}

// ---- quest versions ----

std::uint64_t Quest::total() const {
  std::uint64_t sum = 0;
  for (const auto& [role, xp] : award) sum += xp;
  return sum;
}

std::optional<std::uint64_t> Quest::award_limit() const {
  if (completions == "per-awardee") return max_awards;
  if (acceptance.playtest) return acceptance.playtest->max_awards;
  if (acceptance.eval && acceptance.eval->max_awards) return acceptance.eval->max_awards;
  if (acceptance.sorvane) return acceptance.sorvane->max_awards;
  return std::nullopt;
}

std::span<const std::string_view> roles(std::string_view rule) {
  if (rule == "reproduce") return reproduce_roles;
  if (rule == "kb-transfer") return transfer_roles;
  if (rule == "eval-check") return eval_check_roles;
  if (rule == "eval-adopt") return eval_adopt_roles;
  if (rule == "sorvane-check") return sorvane_roles;
  if (rule == "playtest") return playtest_roles;
  return {};
}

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
    if (!source->is_string() || source->get_ref<const std::string&>().empty() ||
        platform::text::char_count(source->get_ref<const std::string&>()) > long_text_limit) {
      return refuse(RC::Malformed, "reference.source");
    }
    out.source = source->get<std::string>();
  }
  return out;
}

Result<Quest> quest_body(const Value& content) {
  if (auto r = kb::reject(content, {"v", "id", "type", "title", "award", "season", "version", "requires", "objective",
                                    "reference", "acceptance", "max_awards", "completions"});
      !r) {
    return carry(std::move(r.error()));
  }
  const auto v = content.find("v");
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
  out.address = address(out.id, out.version);
  return out;
}

Result<Unsigned> quest(const Value& body_value) {
  if (!body_value.is_object()) return refuse(RC::Malformed, "quest");
  for (const std::string_view envelope : {"v", "requires", "type"}) {
    if (body_value.contains(envelope)) return refuse(RC::Malformed, fmt::format("{} is set by the builder", envelope));
  }
  Value content = body_value;
  content["v"] = 1;
  content["requires"] = Value::array();
  content["type"] = "quest";
  if (!content.contains("completions")) content["completions"] = "first";
  auto read = quest_body(content);
  if (!read) return carry(std::move(read.error()));
  Unsigned out;
  out.kind = quest_kind;
  out.tags = {kb::tag({"d", read->address}), kb::tag({"t", "vq:xp:quest:v1"}),
              kb::tag({"t", std::string(season_prefix) + read->season.id}),
              kb::tag({"t", std::string(rule_prefix) + read->acceptance.rule})};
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
  if (*d != out->address) return refuse(RC::IdentityMismatch, "d tag");
  const auto seasons = quest_markers(event, season_prefix);
  if (seasons.size() != 1 || seasons.front() != out->season.id) return refuse(RC::IdentityMismatch, "season tag");
  const auto rules = quest_markers(event, rule_prefix);
  if (rules.size() != 1 || rules.front() != out->acceptance.rule) return refuse(RC::IdentityMismatch, "rule tag");
  return out;
}

Result<void> in_season(const Quest& quest, std::uint64_t time) {
  if (time < quest.season.opens_at || time > quest.season.closes_at) {
    return refuse(RC::Stale, "accepted outside season " + quest.season.id);
  }
  return {};
}

// ---- knowledge transfer ----

Result<kb::EntryVersion> check_transfer(const Quest& quest, const Event& entry, const Event& evidence,
                                        std::span<const std::string> excluded) {
  auto version = kb::parse_entry(entry);
  if (!version) return version;
  auto report = kb::parse_evidence(evidence);
  if (!report) return carry(std::move(report.error()));
  if (!report->subject.event) return refuse(RC::Malformed, "subject.event");
  if (report->subject.event->id != entry.id || report->subject.event->pubkey != entry.pubkey) {
    return refuse(RC::IdentityMismatch, "the evidence is about another entry");
  }
  if (kb::qualified_id(entry.pubkey, version->id) != report->subject.id) {
    return refuse(RC::IdentityMismatch, "the report's subject isn't the entry's qualified ID in its author's namespace");
  }
  // The evidence names the entry event itself (above), so the version it measured
  // is that event's; the document digest must agree as well.
  if (platform::digest::strip(report->subject.artifact.digest, platform::digest::Prefix::required) != version->digest) {
    return refuse(RC::IdentityMismatch, "the report measured other document bytes than the entry version it cites");
  }
  if (evidence.pubkey == entry.pubkey) {
    return refuse(RC::NotAdmitted, "the runner is the entry's author: self-evidence earns nothing");
  }
  const std::string& task = quest.acceptance.task;
  if (std::find(excluded.begin(), excluded.end(), task) != excluded.end()) {
    return refuse(RC::NotAdmitted, "the entry was written from " + task + ", so evidence on it isn't out of sample");
  }
  if (evidence.created_at < quest.season.opens_at || evidence.created_at > quest.season.closes_at) {
    return refuse(RC::NotAdmitted, "the evidence isn't inside season " + quest.season.id);
  }
  if (auto r = judge_transfer_report(quest, report->report_bytes); !r) return carry(std::move(r.error()));
  return version;
}

}  // namespace nostr::xp
