#pragma once
// The `kb` command line: the options record every kb command shares, its parser
// with the usage text, and the dispatcher with the commands that find and write
// entries (search, show, add, withdraw, lint).
//
// `parse` turns the words after `kb <command>` into `Options`; every option is
// accepted after every command and a command ignores what it does not read. When no
// directory was chosen (no --dir, no non-empty VELQUARINE_KNOWLEDGE), parsing seeds
// the default knowledge directory with the bundled entries before any command runs.
//
// `run` takes the words after `kb` and returns the exit code, or an error text that
// the caller prints with a line break on standard error, exiting 2. Output goes to
// the streams of `Io`.
//
// One call per command; nothing is shared between calls.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/evidence/intake.h"
#include "knowledge/harvest.h"
#include "knowledge/knowledge.h"
#include "knowledge/lint.h"
#include "knowledge/remote.h"
#include "knowledge/write.h"
#include "xp_ledger/entry.h"

namespace knowledge::harvest {
struct Endpoints;
struct Record;
}  // namespace knowledge::harvest
namespace knowledge::search {
class Embed;
}  // namespace knowledge::search

namespace knowledge::cli {

// The whole usage text (114 lines, no final line break).
std::string_view usage();

struct Options {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> corpus;
  std::optional<std::string> embeddings;
  std::optional<std::string> kind;
  std::optional<std::string> title;
  std::optional<std::string> author;  // the last --author
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> task;
  std::optional<std::string> runs_arg;
  std::optional<std::string> evidence_dir_arg;
  std::optional<std::string> reviewer;
  std::optional<std::string> reason;
  std::optional<std::string> trust_arg;
  std::optional<std::string> remote;
  std::optional<std::string> relay;
  std::vector<std::string> authors;  // every --author, in order
  std::optional<std::string> output;
  std::optional<std::string> package;
  std::optional<std::string> snapshot_version;
  std::optional<std::string> license;
  std::optional<std::string> recipient;
  std::vector<std::string> model_recipients;
  std::optional<std::string> key_file;
  std::vector<std::string> args;  // the positional words

  std::uint64_t limit = 10;
  std::optional<std::uint64_t> timeout;
  std::optional<std::uint64_t> retain_until;
  bool seeded = false;  // `dir` is the default directory that parsing seeded
  bool candidates = false;
  bool lexical = false;
  bool attach = false;
  bool evidence = false;
  bool apply = false;

  // --evidence-dir, else ~/.velquarine/knowledge/evidence; "no evidence directory: pass --evidence-dir".
  std::expected<std::filesystem::path, std::string> evidence_dir() const;
  // --runs, else ~/.velquarine/pellumbrix/runs; "no runs directory: pass --runs".
  std::expected<std::filesystem::path, std::string> runs() const;
  // The trust file's setting, its mode replaced by --trust when given;
  // "--trust wants own, listed, or all, not {}".
  std::expected<remote::TrustConfig, std::string> trust() const;
};

// A failed parse: `help` holds the usage text (-h or --help was given), a message
// an error sentence. Either displays as its text alone.
struct ParseError {
  enum class Kind { Help, Message };
  Kind kind = Kind::Message;
  std::string text;
  const std::string& display() const { return text; }
};

// How `parse` takes a failure to seed the default directory: as its own failure,
// or (`tolerant`, for a command that only reads) passed over when the directory was
// there before and refused the write for want of permission, so that a read-only
// home folder still reads the base it holds. A directory that seeding made, or a
// write that failed for another reason (a full disk), fails the parse with the
// file it could not write. `deferred` seeds nothing: the command seeds with
// `seed_default` once it is about to read the base, so that a command refused before
// then (a missing --relay) writes nothing.
enum class Seeding { required, tolerant, deferred };

std::expected<Options, ParseError> parse(std::span<const std::string> words, Seeding seeding = Seeding::required);

// Seeds the default directory with the bundled entries when `options.seeded` says it
// is the one used (nothing otherwise), taking a failure as `parse` does for `seeding`
// (`deferred` counts as `required`).
std::expected<void, std::string> seed_default(const Options& options, Seeding seeding = Seeding::required);

// The one positional word; "kb {command} needs one entry ID" otherwise.
std::expected<std::string, std::string> one_id(const Options& options, std::string_view command);

// "bundled entries and local changes in {dir}" when seeded, else "local entries in {dir}".
std::string source(const Options& options);

// The lint corpus of a command: the --corpus folders, else the default corpora.
lint::Corpus corpus(const Options& options);
// The same, refused when a folder the user named cannot be listed (a typo would
// otherwise lint against nothing): a --corpus folder ("can't read the --corpus folder
// {dir}: {why}") or the one PELLUMBRIX_TASKS names (the folder, its source and the way
// on for `kb {command}`). The default under the home folder, which nobody named, stays
// in `missing` when it is not there, for the command to say.
std::expected<lint::Corpus, std::string> checked_corpus(const Options& options, std::string_view command);
// The same for a command that must not go on with the check off (`kb admit`, `kb
// publish`): a default corpus that is not there, or none at all, is refused too,
// naming the folder, where it was taken from (PELLUMBRIX_TASKS or the default) and
// the way on.
std::expected<lint::Corpus, std::string> required_corpus(const Options& options, std::string_view command);

// Where a command writes.
struct Io {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

using Outcome = std::expected<std::uint8_t, std::string>;

// Where the commands that call models reach them. The defaults are the real
// services; in-process tests point them at loopback servers and fakes.
struct Settings {
  // The harvests' model endpoints and the clock their retries wait on; none: the
  // real ones.
  const harvest::Endpoints* harvest = nullptr;
  // The near-duplicate search's embedder for an --embeddings value, or why there is
  // none; empty: `search::Embedder::chosen`.
  std::function<std::expected<std::shared_ptr<const search::Embed>, std::string>(std::optional<std::string_view>)>
      embedder;
};

// The kb dispatcher: the words after `kb`.
Outcome run(std::span<const std::string> words, const Io& io = {}, const Settings& settings = {});

struct EntryRead {
  std::filesystem::path path;
  std::string text;
  xp_ledger::entry::Entry entry;
};
// dir/{id}.md read and parsed: "no entry {id} in {dir}", "{path}: {parser message}".
std::expected<EntryRead, std::string> read_entry(const std::filesystem::path& dir, std::string_view id);

// The knowledge directory held for changing the entry `id` (`write::hold`), from
// before the entry is read until the change is written: `read_entry`'s error when
// there is no such entry, else the lock's.
std::expected<write::Held, std::string> hold_entry(const Options& options, std::string_view id);

// Marks the named entry withdrawn (status and a "withdrawn {date}: {reason}"
// evidence line) and returns it as re-read from its file.
std::expected<xp_ledger::entry::Entry, std::string> withdraw_entry(const Options& options);

// The entries the positional ids name, in the directory's order (all without ids).
std::expected<std::vector<xp_ledger::entry::Entry>, std::string> selected(const Options& options);

Outcome add(const Options& options, const Io& io = {});
Outcome show(const Options& options, const Io& io = {});
Outcome withdraw(const Options& options, const Io& io = {});
// The run records a command reads: the runs directory of `Options::runs` and its
// intake records. A folder that cannot be listed (missing, a file, unreadable) is
// refused, never counted as a record: "can't read the runs directory {dir}: {why}",
// or the error of `Options::runs`.
struct RunRecords {
  std::filesystem::path dir;
  std::vector<evidence::intake::Run> runs;
};
std::expected<RunRecords, std::string> run_records(const Options& options);
// The same, or none yet: without --runs, a default runs folder that no benchmark run
// has made yet holds no record, which is no error (`none_yet`, with the folder in
// `records.dir`). A --runs folder the user named must be there.
struct RecordedRuns {
  RunRecords records;
  bool none_yet = false;
};
std::expected<RecordedRuns, std::string> recorded_runs(const Options& options);
// "no runs recorded yet in {dir}": what a command that reads runs says when there are none yet.
std::string no_runs_yet(const RunRecords& records);

// `kb evidence`: screens the own entries (or, with --author, the synced entries of
// those authors) over the recorded runs and writes a report per entry.
Outcome measure(const Options& options, const Io& io = {});
// `kb admit`: 0 admitted by a reviewer, 1 not admitted ("not admitted: {}" on the
// error stream; evidence alone never admits, and neither does a reviewer admit an
// entry that fails the lint kb publish applies: no citation, template text, a
// benchmark task named or quoted, one line per problem).
Outcome admit(const Options& options, const Io& io = {});
// `kb review`: counts entries and intake records; changes nothing. `kb evidence`
// and `kb review` with no run recorded yet (the default runs folder not made yet,
// or a runs folder without records) say "no runs recorded yet in {dir}", write
// nothing and exit 0; a --runs folder the user named that cannot be listed is an
// error.
Outcome review(const Options& options, const Io& io = {});
// `kb harvest`, `kb harvest-trace` and `kb harvest-contrast`: the record of the
// words, then `harvest_and_report`.
Outcome harvest_command(std::string_view command, const Options& options, const Io& io = {},
                        const Settings& settings = {});
// Asks the chosen model (--provider, --model) for entries from `record`, writes
// them into the knowledge directory and prints what became of each and what it
// cost; `source` is the run directory or trajectory the record came from. 0, or
// an error text: the proposer could not be made or the model call failed.
Outcome harvest_and_report(const harvest::Record& record, const Options& options, const std::filesystem::path& source,
                           const Io& io = {}, const Settings& settings = {});
// `kb lint`: 1 when problems were found, else 0; an error for a --corpus folder
// that cannot be listed. A default corpus that is not there is said once, on the
// error stream, and the lint goes on without it.
Outcome lint_all(const Options& options, const Io& io = {});

// The eight sharing and bundle commands, which the engine runs itself.
bool is_sharing_command(std::string_view word);

// Whether a command's words (those after its name) ask for its usage: -h or --help
// among them, or help as the first.
bool asks_for_help(std::span<const std::string> words);

// The proposer of `kb workbench harvest` for a model name, or why there is none.
using MakeProposer =
    std::function<std::expected<std::unique_ptr<harvest::Propose>, std::string>(std::string_view model)>;
// The Codex-login proposer, reaching the Codex backend of `endpoints` (none: the real one).
std::expected<std::unique_ptr<harvest::Propose>, std::string> codex_proposer(
    std::string_view model, const harvest::Endpoints* endpoints = nullptr);

// The usage of `kb workbench`: its seven commands and their words.
std::string_view workbench_usage();
// `kb workbench`: the words after `workbench`. The one JSON value to print, or the
// error text (a wrong form: the commands' usage, a blank line and, as the last line,
// "pellumbrix kb workbench: " with what is wrong, the unknown command or the words a
// command takes and how many were given, and the sentence that names all seven); a
// harvest asks the proposer `make` gives.
std::expected<nlohmann::ordered_json, std::string> workbench(
    std::span<const std::string> words,
    const MakeProposer& make = [](std::string_view model) { return codex_proposer(model); });

}  // namespace knowledge::cli
