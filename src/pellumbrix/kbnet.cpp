/*
 * Runs the knowledge base commands that share entries or handle bundles, and turns their results
 * into an exit status. `main` hands the arguments to `dispatch`, which parses them and sends
 * bundle commands to `bundles::run`; the rest get a key file, and for "sync" a cache folder,
 * before `run_sharing` starts them. Errors travel back as text and are printed only in `main`.
 * Separately, `entries` pairs the selected entries with the text of their files.
 */
#include "pellumbrix/kbnet.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "knowledge/knowledge.h"
#include "knowledge/remote.h"
#include "pellumbrix/kbnet/bundles.h"
#include "platform/clock.h"
#include "platform/stream.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix::kbnet {
namespace kbnet_detail {

// A name missing from this list is handled as a sharing command, and `run_sharing` takes anything
// but "sync" and "publish" as `publish_evidence`. A new bundle command therefore has to be added
// here as well.
bool is_bundle_command(std::string_view name) {
  return name == "snapshot-create" || name == "snapshot-check" || name == "private-seal" || name == "private-show" ||
         name == "private-grant";
}

// The runner of a sharing command: true when the run met refusals.
std::expected<bool, std::string> run_sharing(std::string_view command, const knowledge::cli::Options& options,
                                             const std::filesystem::path& key_file,
                                             const std::optional<std::filesystem::path>& cache,
                                             const knowledge::cli::Io& io) {
  // `cache` may be dereferenced here because `dispatch` returns an error for "sync" when no folder
  // is known; for the other commands it is empty.
  if (command == "sync") return sync_result(options, key_file, *cache, io);
  if (command == "publish") return publish_result(options, key_file, io);
  return publish_evidence(options, key_file, io);
}

// The exit status of a sharing or bundle command.
std::expected<int, std::string> dispatch(std::string_view command, std::span<const std::string> args,
                                         const knowledge::cli::Io& io) {
  // The default folder is seeded only when a command reads its entries (`entries`):
  // one refused before then, or one that never reads them, writes nothing there.
  auto options = knowledge::cli::parse(args, knowledge::cli::Seeding::deferred);
  if (!options && options.error().kind == knowledge::cli::ParseError::Kind::Help) {
    // Asked for, the usage is an answer: standard output and status 0, as for every kb command.
    platform::stream::write_line(io.out, knowledge::cli::usage());
    return 0;
  }
  if (!options) return std::unexpected(options.error().display());
  // Bundle commands branch off before the key lookup, so a missing default key doesn't stop them
  // here.
  if (is_bundle_command(command)) {
    auto ran = bundles::run(command, *options, io);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return 0;
  }
  std::filesystem::path key_file;
  if (options->key_file) {
    key_file = *options->key_file;
  } else {
    auto key = default_key();
    if (!key) return std::unexpected(std::move(key.error()));
    key_file = std::move(*key);
  }
  std::optional<std::filesystem::path> cache;
  if (command == "sync") {
    cache = options->remote ? std::optional<std::filesystem::path>(*options->remote) : knowledge::remote::default_dir();
    if (!cache) return std::unexpected(std::string("no cache directory: pass --remote"));
  }
  auto refused = run_sharing(command, *options, key_file, cache, io);
  if (!refused) return std::unexpected(std::move(refused.error()));
  // Refusals give status 1, a run without them 0. An error is neither and becomes 2 in `main`.
  return *refused ? 1 : 0;
}

}  // namespace kbnet_detail

int main(std::string_view command, std::span<const std::string> args, const knowledge::cli::Io& io) {
  auto status = kbnet_detail::dispatch(command, args, io);
  // Flushed before the error is written, so that buffered output comes first when both streams go
  // to the same terminal.
  std::fflush(io.out);
  if (status) return *status;
  platform::stream::write_line(io.err, status.error());
  return 2;
}

std::expected<std::filesystem::path, std::string> default_key() {
  if (auto key = xp_ledger::key_file()) return *key;
  return std::unexpected(std::string("Quorb couldn't find your user folder, so there's no key file"));
}

std::uint64_t now() { return platform::clock::unix_seconds(platform::clock::real()); }

std::expected<std::vector<std::pair<xp_ledger::entry::Entry, std::string>>, std::string> entries(
    const knowledge::cli::Options& options) {
  // Seeding has to come before the selection, or a new default folder would be read without its
  // bundled entries.
  if (auto seeded = knowledge::cli::seed_default(options); !seeded) return std::unexpected(std::move(seeded.error()));
  auto selected = knowledge::cli::selected(options);
  if (!selected) return std::unexpected(std::move(selected.error()));
  std::vector<std::pair<xp_ledger::entry::Entry, std::string>> out;
  out.reserve(selected->size());
  for (auto& entry : *selected) {
    // The path is built while the entry still has its id, as the entry is moved into the result
    // below. Id "abc" in folder "kb" gives "kb/abc.md".
    const std::filesystem::path path = options.dir / (entry.id + ".md");
    auto text = knowledge::read_text(path);
    // One unreadable file fails the whole call, so the caller doesn't get a partial list.
    if (!text) return std::unexpected(fmt::format("can't read {}: {}", path.string(), text.error().message()));
    out.emplace_back(std::move(entry), std::move(*text));
  }
  return out;
}

}  // namespace pellumbrix::kbnet
