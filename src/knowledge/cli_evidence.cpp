// The kb commands that measure and admit entries: `evidence`, `admit` and `review`.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "knowledge/cli.h"
#include "knowledge/evidence.h"
#include "knowledge/evidence/intake.h"
#include "knowledge/lint.h"
#include "knowledge/transfer.h"
#include "knowledge/write.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "xp_ledger/xp_ledger.h"

namespace knowledge::cli {

namespace {

// Both measuring paths print this text on a "rule:" line ahead of their results, and `admit` holds
// to it: its `--evidence` branch refuses whatever a report says.
constexpr std::string_view evidence_cli_rule =
    "Historical screening never authorizes admission or automatic demotion. A prospective comparison requires "
    "independently verified pre-run protocol and assignments, complete intake, exact entry and configuration "
    "identities, and uncertainty supporting its declared acceptance rule. The historical reader does not verify "
    "prospective studies.";

// "{runs} with it; {tally}: {verdict}{excluded}" of one measurement.
std::string evidence_cli_summary(const evidence::Measured& measured) {
  // Stays empty when no run was excluded, so the sentence then ends at the verdict. With excluded
  // runs r1 and r2 it becomes " (not counting r1, r2, which it was written from)".
  std::string excluded;
  if (!measured.excluded.empty()) {
    excluded = fmt::format(" (not counting {}, which it was written from)", fmt::join(measured.excluded, ", "));
  }
  return fmt::format("{} with it; {}: {}{}", platform::text::counted(measured.runs_with, "run"),
                     evidence::tally(measured), evidence::to_string(measured.verdict), excluded);
}

// The entry's evidence list with its earlier "measured " lines replaced by `line`.
std::expected<void, std::string> evidence_cli_attach(const std::filesystem::path& path, std::string_view text,
                                                     const xp_ledger::entry::Entry& entry, std::string line) {
  // `text` and `entry` must come from the same reading of the file: the kept evidence lines are
  // taken from `entry`, while `text` is what gets rewritten around them.
  std::vector<std::string> lines;
  for (const auto& existing : entry.evidence) {
    // Only lines that begin with "measured " are dropped, so citations and "admitted ..." lines
    // survive in their order. A list of "seen in r1", "measured A" becomes "seen in r1" and the
    // new line, and repeated measuring does not pile up lines.
    if (!existing.starts_with("measured ")) lines.push_back(existing);
  }
  lines.push_back(std::move(line));
  auto rewritten = write::set_evidence(text, lines);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  if (auto written = write::write_entry(path, *rewritten); !written) return std::unexpected(written.error().message());
  return {};
}

// Nothing to measure or review: said, and nothing is written.
void evidence_cli_say_none_yet(const RunRecords& records, const Io& io) {
  platform::stream::write_line(io.out, no_runs_yet(records));
}

// Measures the entries of the local directory one by one: each is read, measured over the same
// runs, reported to a file, summed up on the output and, with `--attach`, given a line that refers
// to its report. The first failure ends the command, and reports already written stay.
Outcome evidence_cli_own(const Options& options, const Io& io) {
  auto found = recorded_runs(options);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->none_yet) {
    // The selection is still made with no runs to measure, only for its error: a bad entry id is
    // reported instead of being hidden behind the "no runs" message.
    if (auto entries = selected(options); !entries) return std::unexpected(std::move(entries.error()));
    evidence_cli_say_none_yet(found->records, io);
    return 0;
  }
  const RunRecords* records = &found->records;
  const std::vector<evidence::Run>& runs = records->runs;
  auto evidence_dir = options.evidence_dir();
  if (!evidence_dir) return std::unexpected(std::move(evidence_dir.error()));
  platform::stream::write_line(
      io.out, fmt::format("{} (including incomplete and unreadable attempts) in {}",
                          platform::text::counted(runs.size(), "intake record"), records->dir.string()));
  platform::stream::write_line(io.out, fmt::format("rule: {}", evidence_cli_rule));
  // Attaching rewrites entry files: the folder is held from their reading on.
  std::optional<write::Held> held;
  // Without `--attach` no entry file changes, so no lock is taken. The optional lives outside this
  // block to keep the lock until the function returns, which covers the selection and every
  // rewrite in the loop below.
  if (options.attach) {
    auto taken = write::hold(options.dir);
    if (!taken) return std::unexpected(taken.error().message());
    held.emplace(std::move(*taken));
  }
  auto entries = selected(options);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const evidence::Evaluator evaluator = evidence::Evaluator::local();
  for (const auto& entry : *entries) {
    // A withdrawn entry is passed over silently, even when its id was named on the command line:
    // no report and no output line.
    if (entry.status == xp_ledger::entry::Status::Withdrawn) continue;
    // The selection gives only parsed entries, while the report needs the text and the attachment
    // also needs the path. Measuring this fresh reading keeps all three about the same content.
    auto read = read_entry(options.dir, entry.id);
    if (!read) return std::unexpected(std::move(read.error()));
    const evidence::Measured measured = evidence::measure(read->entry, runs);
    const evidence::Report report = evidence::report_about(measured, read->text, evaluator.kind, runs, evaluator);
    // The name carries the version, so entry `x` at version 3 goes to `x.v3.json` and the report
    // of version 2 keeps its own file. `admit` builds the same name to look a report up, so the
    // two must change together.
    const auto path = *evidence_dir / fmt::format("{}.v{}.json", read->entry.id, read->entry.version);
    auto written = evidence::write(path, *report.document, report.artifacts);
    if (!written) return std::unexpected(written.error().message());
    platform::stream::write_line(
        io.out, fmt::format("{} v{} [{}]: {}", read->entry.id, read->entry.version,
                            xp_ledger::entry::to_string(read->entry.status), evidence_cli_summary(measured)));
    if (options.attach) {
      // The digest is taken from what the write returned, so the line can only be made after the
      // report is written. A failed write therefore leaves no evidence line behind.
      const std::string line = evidence::line(measured, xp_ledger::entry::digest(*written));
      if (auto attached = evidence_cli_attach(read->path, read->text, read->entry, line); !attached) {
        return std::unexpected(std::move(attached.error()));
      }
    }
  }
  platform::stream::write_line(io.out, fmt::format("reports in {}", evidence_dir->string()));
  return 0;
}

// Measures entries synced from other authors, which live in a cache directory instead of the
// knowledge directory. Those are only read here; the results go to report files, under paths that
// `transfer::report_path` picks.
Outcome evidence_cli_authors(const Options& options, const Io& io) {
  if (options.attach) {
    return std::unexpected(
        std::string("--attach edits a local entry file; another author's entry isn't yours to edit"));
  }
  std::optional<std::filesystem::path> cache;
  // For this command `--remote` is taken as the path of the cache directory; the default directory
  // is asked for only when the option is absent.
  if (options.remote) cache = std::filesystem::path(*options.remote);
  else cache = remote::default_dir();
  if (!cache) return std::unexpected(std::string("no synced entries directory: pass --remote"));
  // Every key is read before any report is written.
  std::vector<std::string> keys;
  for (const auto& typed : options.authors) {
    auto key = xp_ledger::parse_key(typed);
    if (!key) return std::unexpected(fmt::format("{} isn't an npub or a hex public key", typed));
    keys.push_back(std::move(*key));
  }
  auto found = recorded_runs(options);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->none_yet) {
    evidence_cli_say_none_yet(found->records, io);
    return 0;
  }
  const RunRecords* records = &found->records;
  const std::vector<evidence::Run>& runs = records->runs;
  auto evidence_dir = options.evidence_dir();
  if (!evidence_dir) return std::unexpected(std::move(evidence_dir.error()));
  platform::stream::write_line(io.out, fmt::format("{} runs with a summary in {}", runs.size(), records->dir.string()));
  platform::stream::write_line(io.out, fmt::format("rule: {}", evidence_cli_rule));
  const evidence::Evaluator evaluator = evidence::Evaluator::local();
  for (const std::string& key : keys) {
    // The positional words are handed on with each author's key, so the same ids apply to every
    // `--author` given. Authors are handled in the order they were typed.
    auto entries = transfer::synced(*cache, key, options.args);
    if (!entries) return std::unexpected(entries.error().message());
    const std::string npub = xp_ledger::npub(key);
    for (const auto& synced : *entries) {
      // The result is a pair: the first part is the measurement the summary line prints, the
      // second is what `transfer::left_out` turns into the end of that line.
      const auto measured = transfer::measure(synced, runs);
      const evidence::Report report = transfer::report(synced, measured, evaluator);
      auto written = evidence::write(transfer::report_path(*evidence_dir, synced), *report.document, report.artifacts);
      if (!written) return std::unexpected(written.error().message());
      platform::stream::write_line(io.out,
                                   fmt::format("{} v{} by {} ({}): {}{}", synced.entry.id, synced.entry.version, npub,
                                               synced.entry.short_digest(), evidence_cli_summary(measured.first),
                                               transfer::left_out(measured.second)));
    }
  }
  platform::stream::write_line(io.out, fmt::format("reports in {}", (*evidence_dir / "remote").string()));
  return 0;
}

// Why the admitted text (`entry` is it parsed) is not fit to be shown to a model or
// shared: the lint that kb publish and every reader's sync apply (no citation,
// template text, a summary too long, a benchmark task named or quoted). The relay
// format's own limits (the kinds it carries) are sharing's, not admission's. Empty
// when it passes; an error for a corpus that is not there, whether --corpus or the
// default named it, since the benchmark-name check would otherwise be off.
std::expected<std::vector<std::string>, std::string> admit_cli_unfit(const Options& options,
                                                                     const xp_ledger::entry::Entry& entry) {
  // The strict variant is used on purpose: `checked_corpus` would let a missing default folder
  // through, and the entry could then pass without its benchmark-name check.
  auto lint_corpus = required_corpus(options, "admit");
  if (!lint_corpus) return std::unexpected(std::move(lint_corpus.error()));
  std::vector<std::string> problems;
  // The lint takes a list of entries, so the single one is viewed as a span of length one. Each
  // problem keeps only its message; the caller adds the id and version.
  for (auto& problem : lint::lint(std::span<const xp_ledger::entry::Entry>(&entry, 1), *lint_corpus)) {
    problems.push_back(std::move(problem.message));
  }
  return problems;
}

// Puts the waiting version in place of the current one; the current file goes to
// versions/ and comes back when the waiting file cannot take its place.
std::expected<void, std::string> admit_cli_promote(const Options& options, const std::string& id,
                                                   const std::filesystem::path& waiting,
                                                   const std::filesystem::path& current) {
  // Archiving has to come first, since the rename below puts the waiting file at the current path.
  // If it fails, nothing has been renamed here and the waiting file is still in its place.
  auto archived = write::archive(options.dir, id);
  if (!archived) return std::unexpected(std::move(archived.error()));
  std::error_code error;
  std::filesystem::rename(waiting, current, error);
  if (error) {
    // The way back uses its own error code, so the message still gives the reason the promotion
    // failed and not the outcome of the restore.
    std::error_code restore;
    std::filesystem::rename(*archived, current, restore);
    return std::unexpected(fmt::format("can't promote {}: {}", id, platform::files::io_error_text(error)));
  }
  return {};
}

}  // namespace

std::expected<RunRecords, std::string> run_records(const Options& options) {
  auto dir = options.runs();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Intake keeps a folder it cannot list as one unreadable record; a command that
  // measures or counts runs stops there instead of counting that as a run.
  std::error_code error;
  // Opening the iterator is the whole test: it fails for a missing folder, a plain file or a
  // folder without read permission. The error-code form reports this as a value instead of
  // throwing.
  std::filesystem::directory_iterator listing(*dir, error);
  if (error) {
    return std::unexpected(
        fmt::format("can't read the runs directory {}: {}", dir->string(), platform::files::io_error_text(error)));
  }
  return RunRecords{*dir, evidence::intake::scan(*dir)};
}

// Only the default folder may be absent. With `--runs` given, the test is skipped and
// `run_records` turns a missing folder into an error.
std::expected<RecordedRuns, std::string> recorded_runs(const Options& options) {
  if (!options.runs_arg) {
    auto dir = options.runs();
    if (!dir) return std::unexpected(std::move(dir.error()));
    std::error_code error;
    // The link itself is examined, not its target: a default folder that is a dangling link counts
    // as present and is then refused by `run_records`. Other failures, such as a denied parent
    // folder, are not `not_found` either and end up there too.
    if (std::filesystem::symlink_status(*dir, error).type() == std::filesystem::file_type::not_found) {
      return RecordedRuns{RunRecords{std::move(*dir), {}}, true};
    }
  }
  auto records = run_records(options);
  if (!records) return std::unexpected(std::move(records.error()));
  return RecordedRuns{std::move(*records), false};
}

std::string no_runs_yet(const RunRecords& records) {
  return fmt::format("no runs recorded yet in {}", records.dir.string());
}

Outcome measure(const Options& options, const Io& io) {
  if (!options.authors.empty()) return evidence_cli_authors(options, io);
  return evidence_cli_own(options, io);
}

// Admits one entry on a reviewer's word. The steps run from reading to checking to moving: the
// lock is taken before the entry is read, the complete new text is built and linted in memory, and
// only then are files renamed and written. Refusals of the entry return 1 with lines on the error
// stream; failures of the command return an error text.
Outcome admit(const Options& options, const Io& io) {
  auto id = one_id(options, "admit");
  if (!id) return std::unexpected(std::move(id.error()));
  auto held = hold_entry(options, *id);
  if (!held) return std::unexpected(std::move(held.error()));
  auto read = read_entry(options.dir, *id);
  if (!read) return std::unexpected(std::move(read.error()));
  // Equal values mean that both options were given or neither was, and each case is refused. Past
  // this point exactly one is set, which is what makes the later `*options.reviewer` valid.
  if (options.reviewer.has_value() == options.evidence) {
    return std::unexpected(std::string("kb admit needs either --reviewer NAME or --evidence"));
  }
  const auto waiting = write::pending(options.dir, read->entry.id, read->entry.version);
  if (options.evidence) {
    // The version in question is the waiting one when there is one: with version 2 current and
    // version 3 waiting, the report looked up is that of version 3.
    const xp_ledger::entry::Entry& asked = waiting ? waiting->second : read->entry;
    auto evidence_dir = options.evidence_dir();
    if (!evidence_dir) return std::unexpected(std::move(evidence_dir.error()));
    const auto path = *evidence_dir / fmt::format("{}.v{}.json", asked.id, asked.version);
    auto recorded = evidence::recorded(path);
    // This branch ends in exit code 1 either way; the lookup only decides the wording, between a
    // report that cannot authorize admission and the reason none could be read.
    const std::string reason =
        recorded ? fmt::format("evidence for {} v{} cannot authorize admission: a verified prospective study is "
                               "required; use operator review for historical evidence",
                               asked.id, asked.version)
                 : recorded.error();
    platform::stream::write_line(io.err, fmt::format("not admitted: {}", reason));
    return 1;
  }
  // The admitted text is made, and checked as the knowledge base will read it,
  // before anything moves: a refused admission leaves every file where it was.
  std::string source = read->text;
  std::vector<std::string> lines = read->entry.evidence;
  if (waiting) {
    auto waiting_text = read_text(waiting->first);
    if (!waiting_text) {
      return std::unexpected(fmt::format("can't read {}: {}", waiting->first.string(), waiting_text.error().message()));
    }
    source = std::move(*waiting_text);
    // Text and evidence are switched together, so the waiting version keeps its own evidence list
    // and does not inherit that of the version it replaces.
    lines = waiting->second.evidence;
  }
  const std::string admission = fmt::format("admitted {} by review: {}", write::today(), *options.reviewer);
  lines.push_back(admission);
  auto text = write::replace_key(source, "status", "status: admitted");
  if (!text) return std::unexpected(std::move(text.error()));
  text = write::set_evidence(*text, lines);
  if (!text) return std::unexpected(std::move(text.error()));
  // The reviewer's name is free text that has just become part of an evidence line, hence the hint
  // about `--reviewer` when the finished text is refused.
  if (auto refused = write::refusal(read->path, *text)) {
    return std::unexpected(fmt::format("{}; check the --reviewer given", *refused));
  }
  // The lint gets the finished text parsed again, with the new status and admission line in it, so
  // what is checked is what will be written.
  auto parsed = xp_ledger::entry::Entry::parse(*text);
  if (!parsed) return std::unexpected(parsed.error().message());
  auto unfit = admit_cli_unfit(options, *parsed);
  if (!unfit) return std::unexpected(std::move(unfit.error()));
  if (!unfit->empty()) {
    for (const auto& problem : *unfit) {
      platform::stream::write_line(io.err, fmt::format("not admitted: {} v{}: {}", *id, parsed->version, problem));
    }
    return 1;
  }
  if (waiting) {
    const std::uint32_t old_version = read->entry.version;
    // Promotion must precede the write below. Done the other way round, the archive would receive
    // the newly admitted text instead of the old version, and the rename would then cover it with
    // the waiting file.
    if (auto promoted = admit_cli_promote(options, *id, waiting->first, read->path); !promoted) {
      return std::unexpected(std::move(promoted.error()));
    }
    platform::stream::write_line(io.out, fmt::format("promoted version {} of {}; version {} moved to versions/",
                                                     waiting->second.version, *id, old_version));
  }
  // With a waiting version, this replaces the promoted file, which still has its old status and
  // evidence; otherwise it updates the current entry in place.
  if (auto written = write::write_entry(read->path, *text); !written) return std::unexpected(written.error().message());
  platform::stream::write_line(io.out, fmt::format("{} v{}: {}", *id, parsed->version, admission));
  return 0;
}

// Takes no lock, because it only reads and prints. Entries are selected before the "no runs" case
// is answered, so a bad id is an error whether or not runs exist.
Outcome review(const Options& options, const Io& io) {
  auto found = recorded_runs(options);
  if (!found) return std::unexpected(std::move(found.error()));
  const RunRecords* records = &found->records;
  auto entries = selected(options);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (found->none_yet) {
    evidence_cli_say_none_yet(*records, io);
    return 0;
  }
  platform::stream::write_line(io.out, fmt::format("{} against {}. Historical screening does not "
                                                   "authorize automatic admission or demotion.",
                                                   platform::text::counted(entries->size(), "entry"),
                                                   platform::text::counted(records->runs.size(), "intake record")));
  platform::stream::write_line(io.out, "nothing to change");
  return 0;
}

}  // namespace knowledge::cli
