// The knowledge-transfer evidence check: the entry version, the evidence report of
// it and the report's own measurements against the quest's acceptance.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "nostr/xp.h"
#include "platform/digest.h"
#include "platform/text.h"

namespace nostr::xp {
namespace {

namespace body = contracts::body;
using RC = RefusalCode;

// Figures of one paired task after read_transfer_pair has checked their types. The arm without the
// entry only has to show that it ran, so its passes and cost aren't kept.
struct TransferPair {
  std::uint64_t with_runs = 0;
  std::uint64_t without_runs = 0;
  std::uint64_t with_passes = 0;
  // The total of the whole arm; judge_transfer_report divides it by `with_runs`.
  double with_usd = 0;
};

// A missing arm, an arm that isn't an object and a missing member all give null, so the caller
// refuses them alike. The pointer leads into `pair` and is valid only as long as that value.
const Value* transfer_arm(const Value& pair, std::string_view arm, std::string_view member) {
  const auto side = pair.find(arm);
  if (side == pair.end() || !side->is_object()) return nullptr;
  const auto found = side->find(member);
  return found == side->end() ? nullptr : &*found;
}

Result<TransferPair> read_transfer_pair(const Value& pair) {
  TransferPair out;
  // `name` is the dotted path that the refusal carries, so that it tells which of the counts was
  // absent or not an unsigned integer.
  const auto count = [&](std::string_view arm, std::string_view member,
                         std::string_view name) -> Result<std::uint64_t> {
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
  // The type test has to come first, because get<double> throws on a value that isn't a number. A
  // negative or NaN cost must not get through: neither would ever reach the quest's price ceiling.
  // A cost of zero is accepted.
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
  // A report that isn't an object takes the end iterator here, so it is refused like one without a
  // verdict, and the lookups below can count on an object.
  const auto verdict = report->is_object() ? report->find("verdict") : report->end();
  if (verdict == report->end() || !verdict->is_string() || verdict->get_ref<const std::string&>() != "pass") {
    return refuse(RC::NotAdmitted, "the report's verdict isn't pass");
  }
  const Value* pairs = nullptr;
  // Each level is tested before the next is opened, so a gap anywhere along meta.kb.pairs leaves
  // `pairs` null and ends in the one refusal below.
  if (const auto meta = report->find("meta"); meta != report->end() && meta->is_object()) {
    if (const auto kb_member = meta->find("kb"); kb_member != meta->end() && kb_member->is_object()) {
      if (const auto found = kb_member->find("pairs"); found != kb_member->end()) pairs = &*found;
    }
  }
  if (pairs == nullptr || !pairs->is_array()) return refuse(RC::Malformed, "the report has no paired tasks");
  const Value* chosen = nullptr;
  // Entries that aren't objects or lack a string `task` are passed over, not refused. The first
  // entry that names the quest's task counts; a later one with the same name isn't looked at.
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
  // Must stay ahead of the divisions: it rules out a zero divisor and keeps the rate between 0 and
  // 1.
  if (pair->with_runs == 0 || pair->without_runs == 0 || pair->with_passes > pair->with_runs) {
    return refuse(RC::NotAdmitted, task + " isn't paired: it needs runs in both arms");
  }
  const double rate = static_cast<double>(pair->with_passes) / static_cast<double>(pair->with_runs);
  // Reaching the minimum is enough: 8 passes in 10 runs give 0.8, which satisfies a minimum of 0.8
  // and fails one of 0.85.
  if (rate < quest.acceptance.min_pass_rate) {
    return refuse(RC::NotAdmitted,
                  fmt::format("the with-entry arm passes {} of {} runs on {}, under the quest's {}", pair->with_passes,
                              pair->with_runs, task, platform::text::positional_float(quest.acceptance.min_pass_rate)));
  }
  const double per_run = pair->with_usd / static_cast<double>(pair->with_runs);
  // Unlike the pass rate, the price has to stay strictly under its bound: 1.50 over 6 runs is 0.25
  // per run, refused at a ceiling of 0.25 and accepted at 0.30. Without a ceiling the cost isn't
  // judged.
  if (quest.acceptance.max_usd_per_run && per_run >= *quest.acceptance.max_usd_per_run) {
    return refuse(RC::NotAdmitted,
                  fmt::format("the with-entry arm costs ${:.4f} per run on {}, not under the quest's ${:.4f}", per_run,
                              task, *quest.acceptance.max_usd_per_run));
  }
  return {};
}

}  // namespace

// The first check that fails decides the refusal: parsing, then the identities, then the rules on
// author, task and season, and the measurements last. When all hold, the caller gets the version
// parsed from `entry`.
Result<kb::EntryVersion> check_transfer(const Quest& quest, const Event& entry, const Event& evidence,
                                        std::span<const std::string> excluded) {
  auto version = kb::parse_entry(entry);
  if (!version) return version;
  auto report = kb::parse_evidence(evidence);
  if (!report) return carry(std::move(report.error()));
  // The event reference is optional in parsed evidence but needed here, since the comparison below
  // dereferences it.
  if (!report->subject.event) return refuse(RC::Malformed, "subject.event");
  if (report->subject.event->id != entry.id || report->subject.event->pubkey != entry.pubkey) {
    return refuse(RC::IdentityMismatch, "the evidence is about another entry");
  }
  // The qualified ID is rebuilt from the entry's signer and its parsed ID, so a report that cites
  // the right event under another subject ID is still refused.
  if (kb::qualified_id(entry.pubkey, version->id) != report->subject.id) {
    return refuse(RC::IdentityMismatch,
                  "the report's subject isn't the entry's qualified ID in its author's namespace");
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
  // Task names are compared exactly; an empty `excluded` rules out no task.
  if (std::find(excluded.begin(), excluded.end(), task) != excluded.end()) {
    return refuse(RC::NotAdmitted, "the entry was written from " + task + ", so evidence on it isn't out of sample");
  }
  // Both ends belong to the season: with a season from 1000 to 2000, evidence created at 1000 or
  // at 2000 counts, and at 2001 it doesn't.
  if (evidence.created_at < quest.season.opens_at || evidence.created_at > quest.season.closes_at) {
    return refuse(RC::NotAdmitted, "the evidence isn't inside season " + quest.season.id);
  }
  if (auto r = judge_transfer_report(quest, report->report_bytes); !r) return carry(std::move(r.error()));
  return version;
}

}  // namespace nostr::xp
