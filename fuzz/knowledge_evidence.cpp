// Fuzz target for the evidence readers of recorded runs, which a crashed or hostile
// run may leave in any state, and of the harvest's inputs (step logs, trajectories,
// model replies) and of the curation workbench's session and selection files: the
// first byte picks the reader, the rest is its input. Every reader must give a record for any bytes, never crash or
// hang, and a run's record must screen and report without failing.
//
//   build-fuzz/fuzz/fuzz_knowledge_evidence -max_total_time=600 fuzz/corpus-knowledge-evidence
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.h"
#include "knowledge/evidence.h"
#include "knowledge/evidence/intake.h"
#include "knowledge/harvest.h"
#include "knowledge/workbench/session.h"
#include "nostr/contracts/json.h"
#include "platform/json_text.h"
#include "xp_ledger/entry.h"

namespace {

using fuzz::trap;
namespace evidence = knowledge::evidence;

// A summary's bytes: the record keeps its invariants, and it screens and reports.
void summary(std::string_view bytes) {
  const auto run = evidence::intake::read_summary("/runs/task-1736500000000", std::string(bytes));
  trap(run.summary_bytes && *run.summary_bytes == bytes);
  trap((run.intake == evidence::intake::IntakeStatus::Complete) == run.problems.empty());
  trap(run.used.size() == run.knowledge.size());
  trap(run.cost.total_usd.has_value() == run.cost.missing.empty());
  trap(run.identity.comparison_digest.has_value() == run.identity.missing.empty());
  (void)platform::json::compact(run.to_json());
  xp_ledger::entry::Entry entry;
  entry.id = run.used.empty() ? "tool.example" : run.used.front();
  entry.digest = "sha256:" + std::string(64, 'e');
  entry.provenance.written_from = {run.task};
  std::vector<evidence::Run> runs = {run, run};
  runs[1].used.clear();
  runs[1].knowledge.clear();
  const auto measured = evidence::measure(entry, runs);
  trap(measured.intake_records == 2);
  const auto report = evidence::report_about(measured, bytes, "local", runs, evidence::Evaluator::local());
  trap(report.artifacts.contains(*run.summary_digest));
}

// A cost and an identity read from any JSON value.
void parts(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict(bytes);
  if (!value) return;
  const auto cost = evidence::intake::Cost::read(*value);
  trap(cost.total_usd.has_value() == cost.missing.empty());
  (void)evidence::intake::Identity::read(*value);
}

// A run directory's name.
void name(std::string_view bytes) {
  const auto run = evidence::intake::Run::missing(std::string("/runs/") + std::string(bytes),
                                                  evidence::intake::IntakeStatus::Incomplete, "summary_missing");
  (void)platform::json::compact(run.to_json());
}

// A run's events file as the harvest reads it: the log is bounded by what it read.
void step_log(std::string_view bytes) {
  const std::string log = knowledge::harvest::step_log(bytes);
  (void)knowledge::harvest::head(log, 7);
  (void)knowledge::harvest::tail(log, 7);
}

// A trajectory document as the harvest reads it.
void trajectory(std::string_view bytes) {
  auto record = knowledge::harvest::trace_text(bytes, "t.json", "task");
  if (record) trap(record->trajectory && record->task == "task");
}

// A model's reply in both reading modes: what the whole text gives, the first
// value gives too.
void reply(std::string_view bytes) {
  auto whole = knowledge::harvest::read_reply(bytes, knowledge::harvest::ReplyText::Whole);
  auto first = knowledge::harvest::read_reply(bytes, knowledge::harvest::ReplyText::First);
  if (whole) trap(first.has_value() && *first == *whole);
}

// A workbench session file: what decodes renders to a text that decodes to the same
// session, and its checks and operations give a value or a message.
void session(std::string_view bytes) {
  auto decoded = knowledge::workbench::Session::decode(bytes);
  if (!decoded) return;
  auto again = knowledge::workbench::Session::decode(decoded->render());
  trap(again.has_value() && *again == *decoded);
  if (!decoded->selection.check()) return;
  (void)decoded->selection.record();
  (void)decoded->lint({});
  auto edited = *decoded;
  for (const auto& candidate : decoded->candidates) (void)edited.edit(candidate.bytes, {});
}

// A selection file, as the harvest command reads it.
void selection(std::string_view bytes) {
  auto read = knowledge::workbench::Selection::from_text(bytes);
  if (!read) return;
  auto again = knowledge::workbench::Selection::from_json(read->to_json());
  trap(again.has_value() && *again == *read);
  (void)read->check();
}

const fuzz::Target targets[] = {summary, parts, name, step_log, trajectory, reply, session, selection};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
