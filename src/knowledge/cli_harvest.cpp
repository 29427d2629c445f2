// The kb commands that ask a model for entries: `harvest`, `harvest-trace` and
// `harvest-contrast`, and the report they share.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "knowledge/cli.h"
#include "knowledge/harvest.h"
#include "knowledge/harvest_proposers.h"
#include "knowledge/search.h"
#include "platform/stream.h"

namespace knowledge::cli {

namespace {

// Used when no model option is given, whichever provider is picked; harvest_and_report passes it
// on to harvest::proposer_for.
constexpr std::string_view harvest_default_model = "openai/gpt-6-luna";

// The run directory a word names: the word itself when it is a directory, else the
// run of that name under the runs directory.
std::expected<std::filesystem::path, std::string> harvest_run_dir(const Options& options, const std::string& word) {
  // The error code overload does not throw: a path that can't be examined counts as no directory,
  // and the word is then looked up as a run name.
  std::error_code ec;
  if (std::filesystem::is_directory(word, ec)) return std::filesystem::path(word);
  auto runs = options.runs();
  if (!runs) return std::unexpected(std::move(runs.error()));
  // The joined path is not checked here. With runs under `r`, the word `a` gives `r/a`; an
  // absolute word replaces the runs directory, as path joining does.
  return *runs / word;
}

// The embedder of the near-duplicate search, or why there is none.
std::expected<std::shared_ptr<const search::Embed>, std::string> harvest_embedder(const Options& options,
                                                                                  const Settings& settings) {
  // An error from this function does not end the command: harvest_and_report prints its text in
  // the `retrieval: lexical` line and goes on without a retriever. --lexical is tested first, so
  // it wins over an embeddings choice and over settings.embedder.
  if (options.lexical) return std::unexpected(std::string("--lexical was given"));
  const std::optional<std::string_view> name = options.embeddings ? std::optional<std::string_view>(*options.embeddings)
                                                                  : std::nullopt;
  if (settings.embedder) return settings.embedder(name);
  auto chosen = search::Embedder::chosen(name);
  if (!chosen) return std::unexpected(chosen.error().message());
  return std::make_shared<const search::Embedder>(std::move(*chosen));
}

// One report line for one proposed entry. The path is printed for the two written kinds, the
// message for NotWritten, which leaves the switch and reaches the last return.
std::string harvest_outcome_line(const std::string& id, const harvest::Written& written) {
  switch (written.kind) {
    case harvest::Written::Kind::New: return fmt::format("- {}: new candidate at {}", id, written.path.string());
    case harvest::Written::Kind::Version:
      // The arguments are numbered because the ID appears twice: once as the subject and once in
      // the `kb admit` command the user can copy.
      if (written.waiting) {
        return fmt::format(
            "- {0}: a new version, waiting in {1} because the current version is admitted; kb admit {0} promotes it",
            id, written.path.string());
      }
      return fmt::format("- {}: a new version at {}; the earlier one moved to versions/", id, written.path.string());
    case harvest::Written::Kind::NotWritten: break;
  }
  return fmt::format("- {}: not written: {}", id, written.message);
}

// A provider name the harvest can use; checked before any evidence is read.
std::expected<void, std::string> harvest_provider_known(const Options& options) {
  // The default `codex` is repeated in harvest_and_report, so the two have to change together;
  // otherwise the name checked here is not the one used there.
  const std::string_view provider = options.provider ? std::string_view(*options.provider) : "codex";
  if (provider == "codex" || provider == "openrouter") return {};
  return std::unexpected(fmt::format("--provider wants codex or openrouter, not {}", provider));
}

}  // namespace

// Expects a record already read and a provider name already checked by harvest_command. Options
// and settings become a proposer, a lint corpus and perhaps a retriever; then harvest_record does
// the work and the rest prints its result. `source` is used just for the `reading` line.
Outcome harvest_and_report(const harvest::Record& record, const Options& options, const std::filesystem::path& source,
                           const Io& io, const Settings& settings) {
  const std::string slug = options.model.value_or(std::string(harvest_default_model));
  const std::string provider = options.provider.value_or("codex");
  const harvest::Endpoints real;
  auto proposer = harvest::proposer_for(provider, slug, settings.harvest != nullptr ? *settings.harvest : real);
  if (!proposer) return std::unexpected(std::move(proposer.error()));
  // A corpus folder the user named that is not there is refused before the model is asked.
  auto lint_corpus = checked_corpus(options, "harvest");
  if (!lint_corpus) return std::unexpected(std::move(lint_corpus.error()));

  // The base is moved into the retriever below and must not be read after that; harvest_record
  // gets the folder path instead.
  Base base = Base::read(options.dir).base;
  std::optional<search::Retriever> retriever;
  auto embedder = harvest_embedder(options, settings);
  if (embedder) {
    // The provider has to be read before the embedder is moved into the retriever: a moved-from
    // shared_ptr is null, and this call would then dereference it.
    const search::EmbeddingProvider from = (*embedder)->provider();
    platform::stream::write_line(io.out,
                                 fmt::format("near-duplicates by embeddings from {} ({} cost)", search::to_string(from),
                                             from == search::EmbeddingProvider::openrouter ? "billed" : "list_price"));
    retriever.emplace(search::Retriever::create(std::move(base), std::move(*embedder), default_cache()));
  } else {
    // fmt::runtime puts off the check of this text until the line is printed, so a placeholder
    // without an argument would throw then instead of failing the build.
    constexpr std::string_view lexical_line =
        "retrieval: lexical ({}); near-duplicates are found only by ID and the model's `updates`";
    platform::stream::write_line(io.out, fmt::format(fmt::runtime(lexical_line), embedder.error()));
  }
  platform::stream::write_line(
      io.out, fmt::format("reading {} with {} through {}", source.string(), proposer->model(), proposer->provider()));
  // The retriever is lent as a plain pointer and stays owned by this function; null tells
  // harvest_record that there is no embedding search.
  auto done = harvest::harvest_record(record, options.dir, *proposer, *lint_corpus, retriever ? &*retriever : nullptr);
  if (!done) return std::unexpected(std::move(done.error()));

  for (const auto& note : done->notes) {
    platform::stream::write_line(io.out,
                                 fmt::format("retrieval: a near-duplicate search fell back to words alone: {}", note));
  }
  if (done->written.empty()) platform::stream::write_line(io.out, "the model proposed no entries");
  for (const auto& [id, written] : done->written)
    platform::stream::write_line(io.out, harvest_outcome_line(id, written));
  // An unknown embedding cost is kept apart from a cost of zero, so that the report prints
  // `unknown` and not `$0.000000`.
  const std::optional<double> embedding = done->embedding_known ? std::optional<double>(done->embedding_usd)
                                                                : std::nullopt;
  platform::stream::write_line(io.out,
                               fmt::format("model {} · embeddings {}", done->cost.describe(),
                                           embedding ? fmt::format("${:.6f}", *embedding) : std::string("unknown")));
  // A total is printed when both parts are known: 0.02 for the model and 0.001 for embeddings give
  // `$0.02100 in all`.
  if (done->cost.usd && embedding) {
    platform::stream::write_line(io.out, fmt::format("${:.5f} in all", *done->cost.usd + *embedding));
  } else {
    // With either part unknown the sum is a floor: an unknown embedding cost counts as 0 and the
    // model's part is its lower bound. A bound of 0.01 with embeddings at 0.001 gives `at least
    // $0.01100`.
    platform::stream::write_line(io.out, fmt::format("cost unknown in all; at least ${:.5f}",
                                                     embedding.value_or(0) + done->cost.lower_bound_usd));
  }
  // Zero is returned even when nothing was proposed or some entries were not written; those
  // outcomes show in the printed lines alone.
  return 0;
}

// Turns the words into a record and hands it to harvest_and_report. A command other than the first
// two names is handled as harvest-contrast, so the caller must pass one of the three.
Outcome harvest_command(std::string_view command, const Options& options, const Io& io, const Settings& settings) {
  if (command == "harvest") {
    auto word = one_id(options, command);
    if (!word) return std::unexpected(std::move(word.error()));
    auto dir = harvest_run_dir(options, *word);
    if (!dir) return std::unexpected(std::move(dir.error()));
    std::error_code ec;
    // harvest_run_dir can return a path that does not exist, so it is tested here; the message
    // gives the user's own word, not the joined path.
    if (!std::filesystem::is_directory(*dir, ec)) {
      return std::unexpected(fmt::format("no run {}: pass a run directory or its name", *word));
    }
    if (auto known = harvest_provider_known(options); !known) return std::unexpected(std::move(known.error()));
    auto record = harvest::record(*dir);
    if (!record) return std::unexpected(std::move(record.error()));
    return harvest_and_report(*record, options, *dir, io, settings);
  }
  if (command == "harvest-trace") {
    auto path = one_id(options, command);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!options.task) {
      return std::unexpected(std::string("kb harvest-trace needs --task NAME: the task the trajectory solved"));
    }
    if (auto known = harvest_provider_known(options); !known) return std::unexpected(std::move(known.error()));
    auto record = harvest::trace_record(*path, *options.task);
    if (!record) return std::unexpected(std::move(record.error()));
    return harvest_and_report(*record, options, *path, io, settings);
  }
  // The first word may be a directory or a run name and is resolved as in `harvest`; the second
  // goes to contrast_record as it stands.
  if (options.args.size() != 2) return std::unexpected(std::string("kb harvest-contrast needs a run and a trajectory"));
  auto dir = harvest_run_dir(options, options.args[0]);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!options.task) {
    return std::unexpected(std::string("kb harvest-contrast needs --task NAME: the task both records are on"));
  }
  if (auto known = harvest_provider_known(options); !known) return std::unexpected(std::move(known.error()));
  auto record = harvest::contrast_record(*dir, options.args[1], *options.task);
  if (!record) return std::unexpected(std::move(record.error()));
  return harvest_and_report(*record, options, *dir, io, settings);
}

}  // namespace knowledge::cli
