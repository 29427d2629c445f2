/*
 * Runs the `kb` commands over a folder of knowledge entries. `run` settles help, workbench and
 * sharing words first, then looks the command up in a table, turns the remaining words into
 * `Options` with `parse`, and calls the table's handler. Seeding the default folder happens
 * between parsing and the handler, so a mistyped command or option leaves the disk alone. A
 * handler returns an exit status after writing to the streams in `Io`, or an error text for the
 * caller to show. Commands that change entries take a hold on the folder before the checks their
 * write depends on.
 */
#include "knowledge/cli.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "knowledge/evidence.h"
#include "knowledge/search.h"
#include "knowledge/write.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "user_home/user_home.h"
#include "xp_ledger/xp_ledger.h"

namespace knowledge::cli {
namespace cli_detail {

using xp_ledger::entry::Entry;

// Printed as it stands by the help paths and also inserted into the unknown-command and
// unknown-option errors. It is always a format argument, never the format string, so the braces in
// the JSON example need no doubling. It ends without a newline because the error texts put their
// own blank lines around it.
constexpr std::string_view usage_text = R"usage(usage: kb <command> [options]

Finding entries:
  search <text>     list the entries that best match the text, with their scores
  show <id>         print one entry in full, with its digest
  lint              check every entry: its fields, its citation, no template
                    text, and that it neither names nor quotes a benchmark task

Writing entries:
  add <id> --kind KIND --title TEXT [--author NAME]
                    write a candidate entry file to fill in, then run kb lint
  harvest <run> [--model SLUG]
                    ask a model to propose general entries from a finished run
                    (a directory, or a name under ~/.velquarine/pellumbrix/runs);
                    they're written as candidates, and a near-duplicate of an
                    existing entry becomes its next version
  harvest-trace <trajectory.json> --task NAME [--model SLUG]
                    the same from another agent's winning ATIF trajectory: what
                    it knew or did that a cheaper agent would miss; NAME is the
                    task it solved, which no entry may name
  harvest-contrast <run> <trajectory.json> --task NAME [--model SLUG]
                    compare a failed run with a winning trajectory on the same
                    task, and propose entries for the decisions that explain
                    the failure

Admitting entries:
  evidence [ids] [--attach]
                    measure each entry from recorded runs: paired tasks with and
                    without it, never on a task it was written from; write a
                    NIP-EVAL report per entry, and with --attach add a line to
                    the entry's evidence
  evidence --author KEY [ids]
                    the same for another author's synced entries: runs that
                    showed each one's exact version (by digest) against runs
                    that didn't show it
  admit <id> --reviewer NAME
                    admit an entry after reading it; the admission names you
  admit <id> --evidence
                    require a verified prospective study; historical reports refuse
  withdraw <id> [--reason TEXT]
                    mark an entry wrong; it's never shown, and its file stays
  review [--apply]  inspect admission status; historical screening makes no
                    automatic admission or demotion changes

Sharing entries (pellumbrix only):
  publish --relay URL [ids]      sign and publish entries (NIP-KB)
  sync --relay URL [--author KEY]...
                                 fetch, check, and cache other authors' entries
  publish-evidence --relay URL [ids]
                                 publish evidence reports for published entries
  publish-evidence --relay URL --author KEY [ids]
                                 publish evidence for another author's synced
                                 entries, citing each exact version (NIP-XP)
  snapshot-create [ids] --package SLUG --snapshot-version LABEL --license TEXT
                    --output FILE: write an immutable signed EXT guidance bundle
  snapshot-check FILE  verify a complete inert snapshot without loading models
  private-seal ID --recipient KEY --retain-until UNIX --output FILE
                    encrypt exact entry bytes and their 3188 declaration
  workbench inspect SESSION
  workbench lint SESSION
  workbench review-draft SESSION EVIDENCE
  workbench review-records SESSION EVIDENCE OPERATOR EVALUATOR
  workbench harvest SELECTION STAGING OUTPUT
  workbench edit SESSION DOCUMENT OUTPUT
  workbench draft-study SESSION PLAN
                    retain cited candidates; draft only, never activate or publish
  private-show FILE  decrypt an explicitly selected bundle for local inspection
  private-grant FILE --model-recipient LABEL... --output FILE
                    authorize exact model recipients for this private artifact

Studies (pellumbrix only; pellumbrix kb study --help):
  study draft SNAPSHOT.json TASKS_DIR PLAN.json TASK [TASK ...]
  study freeze PLAN.json SNAPSHOT.json STUDY_DIR
  study run STUDY_DIR
  study report STUDY_DIR
                    a prospective study of a candidate snapshot: draft a plan,
                    freeze it, run its assignments, and report both arms

Options:
  --dir DIR         the knowledge directory (default VELQUARINE_KNOWLEDGE, or
                    ~/.velquarine/knowledge/entries, seeded with bundled entries)
  --candidates      include candidate entries, not only admitted ones
  --trust MODE      remote entries search includes: own, listed, or all
                    (default the mode in ~/.velquarine/knowledge/trust.json, else own)
  --remote DIR      the synced entries (default ~/.velquarine/knowledge/remote)
  --limit N         search results to list (default 10)
  --corpus DIR      a directory of benchmark tasks the lint checks against; it
                    can repeat (default the folder PELLUMBRIX_TASKS names, else
                    Terminal-Bench 4 under ~/.velquarine)
  --lexical         search by words alone, without embeddings
  --embeddings NAME  embed with another provider instead of the default:
                    vertex (Google's text-embedding-005 on Vertex AI in the
                    project KB_VERTEX_PROJECT, region KB_VERTEX_LOCATION, default
                    us-central1, on a token from VERTEX_TOKEN_FILE or gcloud)
  --provider NAME   the harvests' model: codex (the operator's Codex login in
                    ~/.codex/auth.json, the default; the cost is a list-price
                    estimate) or openrouter (OPENROUTER_API_KEY; billed cost)
  --model SLUG      the harvests' model (default gpt-6-luna)
  --runs DIR       run records (default ~/.velquarine/pellumbrix/runs)
  --evidence-dir DIR  evidence reports (default ~/.velquarine/knowledge/evidence)
  --relay URL       the relay of publish, sync and publish-evidence (ws:// or
                    wss://); there's no default
  --author KEY      sync: an author whose entries are fetched (repeatable);
                    evidence and publish-evidence: the other author measured
  --key-file FILE   the signing key of the sharing and bundle commands (default
                    ~/.velquarine/nostr/knowledge-key, made on first use)
  --timeout SECONDS  how long publish and sync wait for each answer of the
                    relay (default 20)

Embeddings use OpenAI's text-embedding-3-small directly when OPENAI_API_KEY is
set, else through OpenRouter: set OPENROUTER_API_KEY, or write
{"api_key": "..."} to ~/.velquarine/openrouter.json, to configure a key; without
either, search and the harvests' near-duplicate check rank by words and say so.
Each model's vectors are cached apart, and a query is compared only with entries
the same model embedded.)usage";

// `run` tests these names before its own command table, so they get a pointer to pellumbrix and
// not an unknown-command error. The array size must equal the number of names: a larger one would
// leave an empty name at the end, which an empty command word would match.
constexpr std::array<std::string_view, 8> sharing_commands = {"publish",         "sync",           "publish-evidence",
                                                              "snapshot-create", "snapshot-check", "private-seal",
                                                              "private-show",    "private-grant"};

// The kind decides what `run` does with a failed parse: a Message goes back to the caller as an
// error, while Help is printed to the output stream with status 0.
ParseError message(std::string text) { return ParseError{ParseError::Kind::Message, std::move(text)}; }

// The options that take a value, and where each value goes.
using Setter = std::function<std::optional<ParseError>(Options&, const std::string&)>;

// Success is an empty result, as with the setters that return this directly. A value that is not
// an unsigned decimal leaves `field` as it was and returns the caller's refusal.
std::optional<ParseError> set_number(std::optional<std::uint64_t>& field, const std::string& value,
                                     std::string_view refusal) {
  const auto number = platform::text::unsigned_decimal(value);
  if (!number) return message(std::string(refusal));
  field = *number;
  return std::nullopt;
}

// Built on the first call and shared afterwards; the initialisation of a local static is
// thread-safe. The keys are views, which is sound because each one points at a string literal.
const std::map<std::string_view, Setter>& value_options() {
  static const std::map<std::string_view, Setter> table = [] {
    std::map<std::string_view, Setter> t;
    // Makes a setter for a plain text option. The stored function copies the member pointer and
    // does not touch `t`, so it stays valid after the builder returns. Repeating such an option
    // keeps the last value.
    auto text = [&t](std::string_view name, std::optional<std::string> Options::*field) {
      t.emplace(name, [field](Options& o, const std::string& v) -> std::optional<ParseError> {
        o.*field = v;
        return std::nullopt;
      });
    };
    // Naming a folder also turns seeding off, so the bundled entries are never written into a
    // folder the user chose, even if it happens to be the default one.
    t.emplace("--dir", [](Options& o, const std::string& v) -> std::optional<ParseError> {
      o.dir = v;
      o.seeded = false;
      return std::nullopt;
    });
    // Repeats add up here, and one folder given this way is enough to put the default corpus aside
    // in `corpus`.
    t.emplace("--corpus", [](Options& o, const std::string& v) -> std::optional<ParseError> {
      o.corpus.emplace_back(v);
      return std::nullopt;
    });
    // One flag serves two kinds of command. `author` holds the last value, which `add` uses, while
    // `authors` keeps each value in the order given: `--author a --author b` leaves `b` in the
    // first and both in the second.
    t.emplace("--author", [](Options& o, const std::string& v) -> std::optional<ParseError> {
      o.author = v;
      o.authors.push_back(v);
      return std::nullopt;
    });
    t.emplace("--model-recipient", [](Options& o, const std::string& v) -> std::optional<ParseError> {
      o.model_recipients.push_back(v);
      return std::nullopt;
    });
    // Goes through a temporary because `limit` is a plain number with a default, not an optional.
    // The empty refusal passed to `set_number` is dropped: `--limit ten` is answered with "--limit
    // wants a number, not ten".
    t.emplace("--limit", [](Options& o, const std::string& v) -> std::optional<ParseError> {
      std::optional<std::uint64_t> limit;
      if (set_number(limit, v, "")) return message(fmt::format("--limit wants a number, not {}", v));
      o.limit = *limit;
      return std::nullopt;
    });
    t.emplace("--timeout",
              [](Options& o, const std::string& v) { return set_number(o.timeout, v, "--timeout needs seconds"); });
    t.emplace("--retain-until", [](Options& o, const std::string& v) {
      return set_number(o.retain_until, v, "--retain-until needs Unix seconds");
    });
    // These values are stored unchecked; what they may contain is decided where they are used.
    // `Options::trust` judges `--trust`, for example, and `add` judges `--kind`, so a bad value
    // passes the parser and fails in the command.
    text("--embeddings", &Options::embeddings);
    text("--kind", &Options::kind);
    text("--title", &Options::title);
    text("--model", &Options::model);
    text("--provider", &Options::provider);
    text("--task", &Options::task);
    text("--runs", &Options::runs_arg);
    text("--evidence-dir", &Options::evidence_dir_arg);
    text("--reviewer", &Options::reviewer);
    text("--reason", &Options::reason);
    text("--trust", &Options::trust_arg);
    text("--remote", &Options::remote);
    text("--relay", &Options::relay);
    text("--output", &Options::output);
    text("--package", &Options::package);
    text("--snapshot-version", &Options::snapshot_version);
    text("--license", &Options::license);
    text("--recipient", &Options::recipient);
    text("--key-file", &Options::key_file);
    return t;
  }();
  return table;
}

// Each return is an assignment whose value is true, so the same expression sets the flag and tells
// `parse` that the word is used up. False means only that the word is no flag, and the parser goes
// on to the options with values.
bool set_flag(Options& options, std::string_view word) {
  if (word == "--candidates") return options.candidates = true;
  if (word == "--lexical") return options.lexical = true;
  if (word == "--attach") return options.attach = true;
  if (word == "--evidence") return options.evidence = true;
  if (word == "--apply") return options.apply = true;
  return false;
}

// Empty when the home folder is unknown. The callers turn that into an error naming the option
// that would supply the path.
std::optional<std::filesystem::path> home_joined(std::string_view relative) {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / relative;
}

// The `search` command.
Outcome search_command(const Options& options, const Io& io) {
  if (options.args.empty()) return std::unexpected(std::string("kb search needs the text to search for"));
  // A user without a key file or a readable key is no failure here: `own_key` is passed on as it
  // is, possibly empty, and the search continues.
  std::optional<std::string> own_key;
  if (auto file = xp_ledger::key_file()) own_key = xp_ledger::own_pubkey(*file);
  std::optional<std::filesystem::path> cache;
  if (options.remote) {
    cache = std::filesystem::path(*options.remote);
  } else {
    cache = remote::default_dir();
  }
  // Settled before any entry is loaded, so a bad `--trust` value or a trust file that can't be
  // read stops the search and does not quietly change which authors are included.
  auto trust = options.trust();
  if (!trust) return std::unexpected(std::move(trust.error()));
  auto loaded = remote::load(options.dir, cache, *trust, own_key, options.candidates);
  if (!loaded) return std::unexpected(loaded.error().message());
  // Printed only when synced entries take part; a purely local search has no such line. Authors
  // with 2 and 3 entries are summed to "5 synced from 2 authors".
  if (!loaded->by_author.empty()) {
    std::size_t synced = 0;
    for (const auto& [author, count] : loaded->by_author) synced += count;
    platform::stream::write_line(
        io.out, fmt::format("{} and {} synced from {}", platform::text::counted(loaded->local, "local entry"), synced,
                            platform::text::counted(loaded->by_author.size(), "author")));
  }
  // Joins the words with single spaces, so `kb search tar archive` asks the same as `kb search
  // "tar archive"`.
  std::string query;
  for (std::size_t i = 0; i < options.args.size(); ++i) {
    if (i > 0) query.push_back(' ');
    query += options.args[i];
  }
  // From here `loaded->entries` is moved from. The counts in `loaded` have already been printed,
  // and later lookups go through the retriever.
  Base base;
  base.entries = std::move(loaded->entries);
  // Called on the spot, so that exactly one of three branches consumes `base`. A missing or
  // refused embedder is not an error: the search falls back to ranking by words, and the
  // embedder's message becomes the reason printed below.
  auto retriever = [&]() {
    if (options.lexical) return search::Retriever::lexical(std::move(base), "--lexical was given");
    auto embedder = search::Embedder::chosen(options.embeddings);
    if (!embedder) return search::Retriever::lexical(std::move(base), embedder.error().message());
    return search::Retriever::create(std::move(base), std::make_shared<const search::Embedder>(std::move(*embedder)),
                                     default_cache());
  }();
  const search::Search found = retriever.search(query, static_cast<std::size_t>(options.limit));
  platform::stream::write_line(io.out, fmt::format("entries: {}", source(options)));
  // The result is asked, not the options, so the line tells how this search was really ranked.
  // With no reason set, it names the provider and the cost, or says that the cost is unknown
  // instead of showing a zero.
  if (found.lexical_reason) {
    platform::stream::write_line(io.out, fmt::format("ranked by words alone: {}", *found.lexical_reason));
  } else {
    const search::Embed* embedder = retriever.embedder();
    const std::string provider = embedder ? std::string(search::to_string(embedder->provider())) : "?";
    const std::string cost = found.cost_known ? fmt::format("${:.8f}", found.embedding_usd) : "cost unknown";
    platform::stream::write_line(
        io.out, fmt::format("ranked by words and embeddings from {} ({} for embeddings)", provider, cost));
  }
  if (found.hits.empty()) platform::stream::write_line(io.out, fmt::format("No entries match \"{}\".", query));
  for (std::size_t i = 0; i < found.hits.size(); ++i) {
    const search::Hit& hit = found.hits[i];
    // A hit carries only the entry's ID, so the entry is looked up in the retriever's own base,
    // which took over the entries above. A null result means that the hits and the base disagree,
    // and the command stops there.
    const Entry* entry = retriever.base().get(hit.id);
    if (!entry) return std::unexpected(std::string("an entry went missing"));
    // Without a semantic score the whole column is left out, so a hit ranked by words alone is not
    // shown with a made-up cosine of 0.
    const std::string cosine = hit.semantic ? fmt::format(" \u00b7 cosine {:.3f}", *hit.semantic) : std::string();
    platform::stream::write_line(
        io.out, fmt::format("{:>2}. {:.3f}  {}  [{}, {}, {}]  words {:.2f}{}  {}", i + 1, hit.score, entry->id,
                            xp_ledger::entry::to_string(entry->kind), xp_ledger::entry::to_string(entry->status),
                            entry->author, hit.lexical, cosine, entry->title));
  }
  return 0;
}

}  // namespace cli_detail

std::string_view usage() { return cli_detail::usage_text; }

// `--evidence-dir` wins over the folder under the home, so an unknown home matters only when the
// option is absent. The path is not checked for existence, here or in `runs`.
std::expected<std::filesystem::path, std::string> Options::evidence_dir() const {
  if (evidence_dir_arg) return std::filesystem::path(*evidence_dir_arg);
  if (auto path = cli_detail::home_joined(".velquarine/knowledge/evidence")) return *path;
  return std::unexpected(std::string("no evidence directory: pass --evidence-dir"));
}

std::expected<std::filesystem::path, std::string> Options::runs() const {
  if (runs_arg) return std::filesystem::path(*runs_arg);
  if (auto path = cli_detail::home_joined(".velquarine/pellumbrix/runs")) return *path;
  return std::unexpected(std::string("no runs directory: pass --runs"));
}

// Layers three sources: the built-in defaults, then the trust file if its path is known, then
// `--trust`. The option replaces the mode alone and leaves the rest of the configuration as the
// file set it. The file is read first in every case, so one that can't be read is an error even
// when `--trust` is given.
std::expected<remote::TrustConfig, std::string> Options::trust() const {
  remote::TrustConfig config;
  if (auto file = remote::trust_file()) {
    auto read = remote::TrustConfig::read(*file);
    if (!read) return std::unexpected(read.error().message());
    config = std::move(*read);
  }
  if (trust_arg) {
    auto mode = remote::parse_trust(*trust_arg);
    if (!mode) return std::unexpected(fmt::format("--trust wants own, listed, or all, not {}", *trust_arg));
    config.mode = *mode;
  }
  return config;
}

// Expects the words after the command name. They are taken left to right and the first help word
// or error ends the parse, so `--bogus --help` reports the unknown option. Seeding comes last,
// after each word has been accepted.
std::expected<Options, ParseError> parse(std::span<const std::string> words, Seeding seeding) {
  Options options;
  options.dir = default_dir();
  options.seeded = seeds_default_dir();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "-h" || word == "--help") {
      return std::unexpected(ParseError{ParseError::Kind::Help, std::string(usage())});
    }
    if (cli_detail::set_flag(options, word)) continue;
    const auto& table = cli_detail::value_options();
    if (const auto found = table.find(word); found != table.end()) {
      // The next word is the value whatever it looks like, and `++i` keeps the loop from reading
      // it again: `--title --help` sets the title to "--help" and asks for no help. Only an option
      // at the very end lacks a value.
      if (i + 1 >= words.size()) return std::unexpected(cli_detail::message(fmt::format("{} needs a value", word)));
      if (auto refused = found->second(options, words[++i])) return std::unexpected(std::move(*refused));
      continue;
    }
    // Names are matched as whole words, so `--limit=5` is an unknown option, and so is a bare
    // `--`. Words with a single dash, such as `-x`, are not refused and become ordinary arguments.
    if (word.size() >= 2 && word.starts_with("--")) {
      // The usage, then the error again, so that it is the last line on the screen.
      return std::unexpected(cli_detail::message(
          fmt::format("unknown option {0}\n\n{1}\n\npellumbrix kb: unknown option {0}", word, usage())));
    }
    options.args.push_back(word);
  }
  // A caller that defers seeding has to call `seed_default` itself before it uses the folder, as
  // `run` does for commands that take no words.
  if (seeding == Seeding::deferred) return options;
  if (auto seeded = seed_default(options, seeding); !seeded) {
    return std::unexpected(cli_detail::message(std::move(seeded.error())));
  }
  return options;
}

// Does nothing when `seeded` is false, which is how `--dir` keeps a named folder untouched.
std::expected<void, std::string> seed_default(const Options& options, Seeding seeding) {
  if (!options.seeded) return {};
  // Looked at before seeding, which makes the folder: a base that was not there
  // and could not be seeded is no base to read.
  std::error_code error;
  // The overload with an error code makes a folder that can't be inspected count as absent instead
  // of throwing.
  const bool there = std::filesystem::is_directory(options.dir, error);
  if (auto seeded = seed_bundled(options.dir); !seeded) {
    // A failed seeding is passed over only when three things hold together: the caller is
    // tolerant, the folder existed beforehand, and the failure is a read-only one. So `show` still
    // works on an existing folder in a read-only home, while `add`, which needs to write, stops
    // here with the error.
    if (seeding != Seeding::tolerant || !there || seeded.error().kind() != Error::Kind::ReadOnly) {
      return std::unexpected(seeded.error().message());
    }
  }
  return {};
}

// No ID and several IDs are refused alike; an extra word is never silently ignored.
std::expected<std::string, std::string> one_id(const Options& options, std::string_view command) {
  if (options.args.size() != 1) return std::unexpected(fmt::format("kb {} needs one entry ID", command));
  return options.args.front();
}

std::string source(const Options& options) {
  if (options.seeded) return fmt::format("bundled entries and local changes in {}", options.dir.string());
  return fmt::format("local entries in {}", options.dir.string());
}

// Folders given with `--corpus` replace the defaults; the two are never combined. A folder that
// can't be listed does not fail the call but is recorded in `missing`, and the callers decide
// whether that matters.
lint::Corpus corpus(const Options& options) {
  if (!options.corpus.empty()) return lint::Corpus::read(options.corpus);
  const std::vector<std::filesystem::path> defaults = lint::default_corpora();
  return lint::Corpus::read(defaults);
}

namespace cli_detail {

// Why a corpus folder that `lint::Corpus::read` could not list is not there.
std::string unlisted_corpus_reason(const std::filesystem::path& dir) {
  // `missing` holds only paths, so the folder is listed a second time just to learn the cause. If
  // that listing succeeds, there is no error to quote and the general wording is used.
  auto listed = sorted_listing(dir);
  return listed ? std::string("it can't be listed") : platform::files::io_error_text(listed.error());
}

}  // namespace cli_detail

namespace cli_detail {

// The way on after a lint corpus that is not there: what the check is for and how to
// name the folder.
std::string corpus_way_on(std::string_view command) {
  return fmt::format(
      "kb {} checks that no entry names or quotes a benchmark task, so set {} to the benchmark's tasks folder or name "
      "one with --corpus",
      command, lint::tasks_variable);
}

// The refusal of a default corpus that cannot be listed: the folder, where it was
// taken from, why and the way on.
std::string unlisted_default_corpus(const lint::TasksFolder& folder, std::string_view command) {
  // Tells the reader whether to correct the variable or to set it, since the same missing path can
  // come from either case.
  const std::string from = folder.from_variable ? fmt::format("named by {}", lint::tasks_variable)
                                                : fmt::format("the default, as {} is not set", lint::tasks_variable);
  return fmt::format("can't read the lint corpus {} ({}): {}; {}", folder.path.string(), from,
                     unlisted_corpus_reason(folder.path), corpus_way_on(command));
}

}  // namespace cli_detail

// Fails when a folder the user chose is missing, whether by `--corpus` or through the variable. A
// missing default folder under the home is let through, still listed in `missing`, so a caller
// must look there before it relies on the corpus being complete.
std::expected<lint::Corpus, std::string> checked_corpus(const Options& options, std::string_view command) {
  lint::Corpus read = corpus(options);
  if (read.missing.empty()) return read;
  // Only the first missing folder is reported; any others come up on the next try.
  if (!options.corpus.empty()) {
    const std::filesystem::path& dir = read.missing.front();
    return std::unexpected(
        fmt::format("can't read the --corpus folder {}: {}", dir.string(), cli_detail::unlisted_corpus_reason(dir)));
  }
  // A folder the user named through the variable is as named as --corpus; only the
  // folder under the home that nobody named is left for the command to say.
  const auto folder = lint::benchmark_tasks_folder();
  if (folder && folder->from_variable) return std::unexpected(cli_detail::unlisted_default_corpus(*folder, command));
  return read;
}

// The stricter form of `checked_corpus`, under which the default folder has to be there too. With
// `--corpus` given, the first check has already refused missing folders, so its result is final.
std::expected<lint::Corpus, std::string> required_corpus(const Options& options, std::string_view command) {
  auto checked = checked_corpus(options, command);
  if (!checked || !options.corpus.empty()) return checked;
  const auto folder = lint::benchmark_tasks_folder();
  // No folder at all differs from one that can't be read: there is no path to name, so the message
  // says what is unset and how to choose a folder.
  if (!folder) {
    return std::unexpected(fmt::format("there's no lint corpus: {} is not set and the user's folder is unknown; {}",
                                       lint::tasks_variable, cli_detail::corpus_way_on(command)));
  }
  if (checked->missing.empty()) return checked;
  return std::unexpected(cli_detail::unlisted_default_corpus(*folder, command));
}

// A file that can't be read is reported as a missing entry with its ID and folder, while one that
// reads but does not parse is reported by path with the parser's message. The raw text is returned
// beside the parsed entry because `show` prints it and `withdraw_entry` edits it.
std::expected<EntryRead, std::string> read_entry(const std::filesystem::path& dir, std::string_view id) {
  auto path = entry_path(dir, id);
  if (!path) return std::unexpected(path.error().message());
  auto text = read_text(*path);
  if (!text) return std::unexpected(fmt::format("no entry {} in {}", id, dir.string()));
  auto entry = xp_ledger::entry::Entry::parse(*text);
  if (!entry) return std::unexpected(fmt::format("{}: {}", path->string(), entry.error().message()));
  return EntryRead{std::move(*path), std::move(*text), std::move(*entry)};
}

// The entry read here serves only to give the right error and is thrown away. It was read before
// the hold was taken, so a caller must read the entry again once it has the hold.
std::expected<write::Held, std::string> hold_entry(const Options& options, std::string_view id) {
  // A missing entry is said as a read says it, also when its folder is missing.
  if (auto found = read_entry(options.dir, id); !found) return std::unexpected(std::move(found.error()));
  auto held = write::hold(options.dir);
  if (!held) return std::unexpected(held.error().message());
  return std::move(*held);
}

std::expected<xp_ledger::entry::Entry, std::string> withdraw_entry(const Options& options) {
  auto id = one_id(options, "withdraw");
  if (!id) return std::unexpected(std::move(id.error()));
  // Stays in scope until the function returns, so the read, the edit, the write and the final
  // reading back all happen under one hold.
  auto held = hold_entry(options, *id);
  if (!held) return std::unexpected(std::move(held.error()));
  // Read anew under the hold, so the edit starts from the current text and not from what stood
  // there before the wait.
  auto read = read_entry(options.dir, *id);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string reason = options.reason.value_or("marked wrong");
  // Works on a copy of the present evidence and appends to it, so earlier lines are kept. Without
  // `--reason` the new line reads "withdrawn", the day, and "marked wrong".
  std::vector<std::string> evidence = read->entry.evidence;
  evidence.push_back(fmt::format("withdrawn {}: {}", write::today(), reason));
  // Edits the file's text in place of writing out the parsed entry: first the status key, then the
  // evidence on the result of that. The second edit must start from `*text`, as starting from
  // `read->text` would lose the new status.
  auto text = write::replace_key(read->text, "status",
                                 fmt::format("status: {}", to_string(xp_ledger::entry::Status::Withdrawn)));
  if (!text) return std::unexpected(std::move(text.error()));
  text = write::set_evidence(*text, evidence);
  if (!text) return std::unexpected(std::move(text.error()));
  // Asked before anything is written, so a refused text leaves the file as it was. The reason is
  // the free text the user adds here, hence the hint about `--reason`.
  if (auto refused = write::refusal(read->path, *text)) {
    return std::unexpected(fmt::format("{}; check the --reason given", *refused));
  }
  if (auto written = write::write_entry(read->path, *text); !written) return std::unexpected(written.error().message());
  // Reads the file back and parses it, so the caller gets the entry as it now stands on disk, with
  // the new status and evidence, and not the one read before the edit.
  auto again = read_text(read->path);
  if (!again) return std::unexpected(again.error().message());
  auto entry = xp_ledger::entry::Entry::parse(*again);
  if (!entry) return std::unexpected(entry.error().message());
  return std::move(*entry);
}

// Strict about the whole folder: one problem anywhere refuses the selection, even when the IDs
// asked for are in other files. Callers therefore never work on a partly read base.
std::expected<std::vector<xp_ledger::entry::Entry>, std::string> selected(const Options& options) {
  Base::Read read = Base::read(options.dir);
  if (!read.problems.empty()) {
    // A file's problem is said within its folder; the folder's own names it already.
    const Problem& first = read.problems.front();
    if (first.at == options.dir.string()) return std::unexpected(first.display());
    return std::unexpected(fmt::format("{}: {}", options.dir.string(), first.display()));
  }
  // No IDs means the whole base, so a caller for which that would be wrong has to check `args`
  // beforehand.
  if (options.args.empty()) return std::move(read.base.entries);
  // The views point into `options.args`, which outlives the set. Repeated IDs fall together, and
  // the result follows the base's order, not the order typed: for a base holding a then b, the
  // words `b a b` give a, b.
  std::set<std::string_view> named;
  for (const std::string& id : options.args) {
    if (!read.base.get(id)) return std::unexpected(fmt::format("no entry {} in {}", id, options.dir.string()));
    named.insert(id);
  }
  std::vector<xp_ledger::entry::Entry> out;
  // Entries are moved out only after all the IDs were looked up, because the check above still
  // needs the base intact.
  for (auto& entry : read.base.entries) {
    if (named.contains(entry.id)) out.push_back(std::move(entry));
  }
  return out;
}

// Everything that can be judged from the options alone is settled first, and the hold is taken
// only once the text is ready. Refused input therefore neither waits for the folder nor leaves a
// half-made file.
Outcome add(const Options& options, const Io& io) {
  auto id = one_id(options, "add");
  if (!id) return std::unexpected(std::move(id.error()));
  if (!options.kind) {
    return std::unexpected(std::string("kb add needs --kind: method, edge-case, slip, environment, or tool"));
  }
  const auto kind = xp_ledger::entry::parse_kind(*options.kind);
  if (!kind) {
    return std::unexpected(
        fmt::format("unknown kind {}: use method, edge-case, slip, environment, or tool", *options.kind));
  }
  if (!options.title) return std::unexpected(std::string("kb add needs --title"));
  const std::string author = options.author.value_or("velquarine");
  auto text = write::template_text(*id, *kind, *options.title, author);
  if (!text) return std::unexpected(std::move(text.error()));
  auto path = entry_path(options.dir, *id);
  if (!path) return std::unexpected(path.error().message());
  // Checks the finished template and not the options one by one, since the title and the author
  // become part of the entry's text.
  if (auto refused = write::refusal(*path, *text)) {
    return std::unexpected(fmt::format("{}; check the --title and --author given", *refused));
  }
  const std::string exists = fmt::format("{} already exists; edit it, or pick another ID", path->string());
  // Comes before the existence check, so that another command taking the same hold can't create
  // the entry between the check and the write.
  auto held = write::hold(options.dir);
  if (!held) return std::unexpected(held.error().message());
  std::error_code error;
  // `symlink_status` looks at the name itself, so a link whose target is gone still counts as
  // taken and is not written through.
  if (std::filesystem::symlink_status(*path, error).type() != std::filesystem::file_type::not_found) {
    platform::stream::write_line(io.err, exists);
    return 1;
  }
  // Creation can itself report that the file exists, for instance when something that does not
  // take the hold made it after the check. Both routes end in the same message and status 1, and
  // the file already there is not replaced.
  if (auto created = write::create_entry(*path, *text); !created) {
    if (created.error().kind() == Error::Kind::Exists) {
      platform::stream::write_line(io.err, exists);
      return 1;
    }
    return std::unexpected(fmt::format("can't write {}: {}", path->string(), created.error().message()));
  }
  platform::stream::write_line(io.out,
                               fmt::format("wrote {}: a candidate with template text marked TODO. Fill in the "
                                           "summary, applies_when, tags, citations, and body, then run kb lint.",
                                           path->string()));
  return 0;
}

// A wrong number of IDs is returned as an error for the caller to show, while an entry that can't
// be read is written to the error stream here with status 1.
Outcome show(const Options& options, const Io& io) {
  auto id = one_id(options, "show");
  if (!id) return std::unexpected(std::move(id.error()));
  auto read = read_entry(options.dir, *id);
  if (!read) {
    platform::stream::write_line(io.err, read.error());
    return 1;
  }
  // Trims only what is displayed, so that the file's final newline does not become a blank line;
  // the digest printed above it comes from the parsed entry. The view points into `read->text`,
  // which lives to the end of the function.
  const std::string_view shown = platform::text::trim_end_white_space(read->text);
  platform::stream::write_line(io.out, fmt::format("entries: {}", source(options)));
  platform::stream::write_line(io.out, read->entry.digest);
  platform::stream::write_line(io.out, shown);
  // The version shown is the one in the entry's own file. When a later version waits elsewhere as
  // a candidate, this says so after a blank line, so that it is not taken for part of the entry.
  if (auto waiting = write::pending(options.dir, read->entry.id, read->entry.version)) {
    platform::stream::write(io.out, "\n");
    platform::stream::write_line(io.out,
                                 fmt::format("Version {} is waiting as a candidate in {}; kb admit promotes it.",
                                             waiting->second.version, waiting->first.string()));
  }
  return 0;
}

Outcome withdraw(const Options& options, const Io& io) {
  auto entry = withdraw_entry(options);
  if (!entry) return std::unexpected(std::move(entry.error()));
  platform::stream::write_line(io.out,
                               fmt::format("{} v{} is withdrawn: it's never shown, and its file stays. pellumbrix kb "
                                           "publish sends the withdrawal to a relay it was published to.",
                                           entry->id, entry->version));
  return 0;
}

// Returns 1 when there is any problem and 0 otherwise, which lets a script rely on the status. A
// skipped default corpus is mentioned but is no problem, so it does not change the status.
Outcome lint_all(const Options& options, const Io& io) {
  auto checked = checked_corpus(options, "lint");
  if (!checked) return std::unexpected(std::move(checked.error()));
  const lint::Corpus& corpus_read = *checked;
  Base::Read read = Base::read(options.dir);
  // The default corpus says where it is looked for, so that a user can put it there.
  const std::string where =
      options.corpus.empty()
          ? fmt::format(" (the default corpus: the folder {} names when it is set, else ~/{}; --corpus names another)",
                        lint::tasks_variable, lint::home_tasks)
          : std::string();
  // Said on the error stream: the report on standard output is the lint's alone.
  for (const auto& path : corpus_read.missing) {
    platform::stream::write_line(io.err, fmt::format("skipped {}: it isn't there{}", path.string(), where));
  }
  // Problems met while reading the folder come first, followed by those the lint finds in the
  // entries that were read. Both count towards the total and the exit status.
  std::vector<Problem> problems = std::move(read.problems);
  for (auto& problem : lint::lint(read.base.entries, corpus_read)) problems.push_back(std::move(problem));
  platform::stream::write_line(
      io.out,
      fmt::format("checked {} in {} against {} and {}", platform::text::counted(read.base.entries.size(), "entry"),
                  options.dir.string(), platform::text::counted(corpus_read.tasks.size(), "task"),
                  platform::text::counted(corpus_read.files.size(), "test file")));
  for (const auto& problem : problems) platform::stream::write_line(io.out, fmt::format("- {}", problem.display()));
  if (problems.empty()) {
    platform::stream::write_line(io.out, "no problems");
    return 0;
  }
  platform::stream::write_line(io.out, platform::text::counted(problems.size(), "problem"));
  return 1;
}

namespace cli_detail {

// The entry of `table` whose `name` is `word`, or null.
template <typename Table, typename Name = std::identity>
auto find_word(const Table& table, std::string_view word, Name name = {}) {
  // The result points into `table`, so the table must outlive it; the ones used here are constants
  // at namespace scope. `name` picks the field to compare: the default compares the element
  // itself, as for a list of plain names, and `run` passes a member pointer for its command
  // records.
  const auto found = std::ranges::find(table, word, name);
  return found == std::ranges::end(table) ? nullptr : &*found;
}

// A command `run` runs after reading its options; one that takes no words besides
// them (`takes_words` false) is never run with any.
struct OptionCommand {
  std::string_view name;
  // Receives the command word as well, which lets one function stand behind several names, as
  // `harvest_command` does for the three harvests.
  Outcome (*run)(std::string_view command, const Options& options, const Io& io, const Settings& settings);
  bool takes_words = true;
};

// A command that needs only the options and the streams.
template <Outcome (*command)(const Options&, const Io&)>
Outcome with_options(std::string_view, const Options& options, const Io& io, const Settings&) {
  return command(options, io);
}

// The handler is a template argument of `with_options`, so each use is a separate plain function
// with the signature `run` needs, and the table can be a compile-time constant. A new command
// needs a row here, the right array size, and a place in `reads_only` if it should work on a
// folder that can't be seeded.
constexpr std::array<OptionCommand, 11> option_commands = {{
    {"search", with_options<search_command>},
    {"show", with_options<show>},
    {"add", with_options<add>},
    {"withdraw", with_options<withdraw>},
    {"lint", with_options<lint_all>, false},
    {"evidence", with_options<measure>},
    {"admit", with_options<admit>},
    {"review", with_options<review>},
    {"harvest", harvest_command},
    {"harvest-trace", harvest_command},
    {"harvest-contrast", harvest_command},
}};

}  // namespace cli_detail

bool is_sharing_command(std::string_view word) {
  return cli_detail::find_word(cli_detail::sharing_commands, word) != nullptr;
}

// The word `help` counts only in first place, while the two flags count anywhere. So `help
// inspect` asks for help, but in `inspect help` the second word is an ordinary argument.
bool asks_for_help(std::span<const std::string> words) {
  if (!words.empty() && words.front() == "help") return true;
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& word) { return word == "-h" || word == "--help"; });
}

// The order of the checks matters: workbench words never reach the option parser, and sharing
// commands are turned away before the table lookup that would call them unknown. No words at all
// is an error carrying the usage, while asking for help prints the same text with status 0.
Outcome run(std::span<const std::string> words, const Io& io, const Settings& settings) {
  if (words.empty()) return std::unexpected(std::string(usage()));
  const std::string& command = words[0];
  if (command == "-h" || command == "--help" || command == "help") {
    platform::stream::write_line(io.out, usage());
    return 0;
  }
  if (command == "workbench") {
    if (asks_for_help(words.subspan(1))) {
      platform::stream::write_line(io.out, workbench_usage());
      return 0;
    }
    // The proposer is handed over as a function, so a model is set up only if the workbench asks
    // for one. It borrows `settings` by reference, which holds for the length of this call.
    auto value = workbench(words.subspan(1),
                           [&](std::string_view model) { return codex_proposer(model, settings.harvest); });
    if (!value) return std::unexpected(std::move(value.error()));
    platform::stream::write_line(io.out, platform::json::compact(*value));
    return 0;
  }
  if (is_sharing_command(command)) {
    return std::unexpected(fmt::format("kb {0} runs from pellumbrix: pellumbrix kb {0} ...", command));
  }
  // Told before the options are read, which seeds the default folder: a word that is
  // no command writes nothing.
  const auto* option_command = cli_detail::find_word(cli_detail::option_commands, command,
                                                     &cli_detail::OptionCommand::name);
  // The error is repeated after the usage so that it is still visible at the bottom of a long
  // screen of help.
  if (option_command == nullptr) {
    return std::unexpected(
        fmt::format("unknown command {0}\n\n{1}\n\npellumbrix kb: unknown command {0}", command, usage()));
  }
  // These only read the base: one they cannot seed (a read-only home folder) is read as it stands.
  const bool reads_only = command == "search" || command == "show" || command == "lint" || command == "review";
  // Lets the reading commands go on over an existing folder that refuses writes, while the others
  // need the seeding to succeed before they start.
  const Seeding seeding = reads_only ? Seeding::tolerant : Seeding::required;
  // A command that takes no words is seeded only once its words are known to be none.
  auto options = parse(words.subspan(1), option_command->takes_words ? seeding : Seeding::deferred);
  if (!options) {
    // Help found among the options is no failure: it goes to the output stream with status 0,
    // unlike the error returned below.
    if (options.error().kind == ParseError::Kind::Help) {
      platform::stream::write_line(io.out, usage());
      return 0;
    }
    return std::unexpected(std::move(options.error().text));
  }
  // Concerns `lint` alone at present. `kb lint help` prints the usage and `kb lint foo` is
  // refused, and both return before the default folder could be made.
  if (!option_command->takes_words) {
    // A word after it is help where it asks for help, and refused otherwise.
    if (options->args.size() == 1 && options->args.front() == "help") {
      platform::stream::write_line(io.out, usage());
      return 0;
    }
    if (!options->args.empty()) {
      return std::unexpected(fmt::format("{0} takes no words: {1}\n\n{2}\n\npellumbrix kb: {0} takes no words: {1}",
                                         command, options->args.front(), usage()));
    }
    // Makes up for the seeding that `parse` put off. It has to come before the handler, which
    // reads the folder straight away and would otherwise miss the bundled entries on a first run.
    if (auto seeded = seed_default(*options, seeding); !seeded) return std::unexpected(std::move(seeded.error()));
  }
  return option_command->run(command, *options, io, settings);
}

}  // namespace knowledge::cli
