// The adopt command: the candidates for Quorb's defaults, and an operator's
// adoption of one as a new release of the defaults package; the defaults-keygen
// command, and which defaults package the commands read.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <string>
#include <string_view>

#include "pellumbrix/kbnet.h"
#include "pellumbrix/xpnet/eval/referee.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "platform/text.h"
#include "xp_ledger/adopt.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix::xpnet::eval {
namespace adopt_detail {

// Used both in the overflow test and in the expiry itself; the two must use the same factor.
constexpr std::uint64_t day_seconds = 86'400;

void list_candidates(std::span<const xp_ledger::eval::Candidate> candidates, const Io& io) {
  fmt::print(io.out, "{} for Quorb's defaults\n", platform::text::counted(candidates.size(), "candidate"));
  for (const auto& candidate : candidates) {
    std::size_t confirmed = 0;
    std::size_t validated = 0;
    for (const auto& result : candidate.results) {
      // Takes the highest count of any single result and not the sum, since the same trainer may
      // appear under several. Results with 2 and 3 confirmations print 3, not 5.
      confirmed = std::max(confirmed, result.confirmed_by.size());
      validated = std::max(validated, result.validations.size());
    }
    fmt::print(io.out, "- tool release {} ({}): {}, confirmed by {}, externally validated by {}\n", candidate.subject,
               candidate.definition, platform::text::counted(candidate.results.size(), "Better result"),
               platform::text::counted(confirmed, "trainer"), platform::text::counted(validated, "result"));
  }
}

// The events of the publications `ids` name, where the index holds them.
void add_indexed(const nostr::eval_ext::PublicationIndex& index, const std::string& id, std::vector<Event>& into) {
  // Copies the event and leaves the index as it was. An id that the index lacks is skipped without
  // an error.
  if (const auto found = index.find(id); found != index.end()) into.push_back(found->second.event);
}

// The documents kept where the operator's folders are: the documents directory, and
// the package's documents folder when given.
std::expected<void, std::string> keep_both(const XpOptions& options, const std::optional<std::filesystem::path>& dir,
                                           const std::string& manifest, const std::string& admission) {
  // With neither folder given the list stays empty and the call succeeds without writing. The
  // first failed write ends the call, and documents stored before it stay in place.
  std::vector<std::filesystem::path> folders;
  if (dir) folders.push_back(*dir);
  if (options.package_dir) folders.push_back(*options.package_dir / "documents");
  for (const auto& folder : folders) {
    for (const std::string* bytes : {&manifest, &admission}) {
      if (auto kept = keep_document(folder, *bytes); !kept) return kept;
    }
  }
  return {};
}

}  // namespace adopt_detail

// Without a subject this only lists candidates. With one it checks that the subject can be
// adopted, builds the admission, the manifest and the release from each other in that order,
// stores both documents locally, and then publishes their locators and the release. A refusal is
// printed and returns 1; failures are errors.
Outcome adopt_command(const XpOptions& options, const std::filesystem::path& key, std::string_view url, const Io& io) {
  auto identity = quorb::relay::Identity::load_from(key);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto relay = kbnet::Relay::open(url, *identity, io.err);
  if (!relay) return std::unexpected(relay.error().message());
  // Holds `relay` by reference, so the query must not be used after the relay is gone.
  const Query query = [&relay](const Json& filter) { return relay->query(filter); };
  // The package follows from the signing key, so the key file decides whose defaults are read and
  // extended.
  const std::string package = xp_ledger::adopt::package_of(identity->pubkey());
  const auto dir = documents_path(options);
  auto seen = read(query, package, dir);
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Used twice: to work out the candidates, and to tell an operator that a subject is already
  // adopted instead of that it isn't a candidate.
  const auto adopted = xp_ledger::eval::adopted(seen->author_releases, package, seen->documents);
  const auto candidates = xp_ledger::eval::candidates(seen->events, seen->trainers, adopted);
  // This path returns before anything is signed, stored or published.
  if (!options.subject) {
    adopt_detail::list_candidates(candidates, io);
    return static_cast<std::uint8_t>(0);
  }
  const std::string& subject = *options.subject;
  if (adopted.contains(subject)) {
    fmt::print(io.out, "tool release {} is already in Quorb's defaults\n", short_id(subject));
    return static_cast<std::uint8_t>(1);
  }
  const auto chosen = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const xp_ledger::eval::Candidate& c) { return c.subject == subject; });
  if (chosen == candidates.end()) {
    fmt::print(io.out,
               "tool release {} isn't a candidate: it needs a Better result that checks by at least {} distinct "
               "trainers confirmed, and at least {} Better result on a second suite by another author, released "
               "after the tool, that names it with the validates marker\n",
               short_id(subject), xp_ledger::eval::confirming_checks, 1);
    return static_cast<std::uint8_t>(1);
  }
  // The admission takes the cited results and the validations as separate lists of events, while
  // `parsed` holds the same results in parsed form for working out the expiry.
  std::vector<Event> results;
  std::vector<Event> validations;
  std::vector<nostr::eval_ext::Publication> parsed;
  for (const auto& result : chosen->results) {
    adopt_detail::add_indexed(seen->publications, result.result, results);
    if (const auto found = seen->publications.find(result.result); found != seen->publications.end()) {
      parsed.push_back(found->second.publication);
    }
  }
  for (const auto& result : chosen->results) {
    for (const std::string& id : result.validations) adopt_detail::add_indexed(seen->publications, id, validations);
  }
  // The clock is read once, so the overflow test and the expiry use the same time.
  const std::uint64_t time = now(*io.clock);
  std::uint64_t days = 0;
  // A number from the operator takes precedence, and expiry_days_for is asked only without one. If
  // it gives no number either, there is no expiry to write and the adoption is refused.
  if (options.expires_days) {
    days = *options.expires_days;
  } else if (const auto derived = xp_ledger::eval::expiry_days_for(parsed)) {
    days = *derived;
  } else {
    fmt::print(io.out,
               "tool release {} can't be adopted: a cited result records its subject as unresolved, and a shared "
               "default never rests on a subject nobody can name again\n",
               short_id(subject));
    return static_cast<std::uint8_t>(1);
  }
  // The limit is divided instead of the days multiplied, so the test can't overflow itself. If
  // 200,000 seconds were left below the maximum, the quotient would be 2: two days (172,800) pass
  // and three (259,200) are turned down. The sum passed to the admission therefore never wraps.
  if (days > (std::numeric_limits<std::uint64_t>::max() - time) / adopt_detail::day_seconds) {
    return std::unexpected(
        fmt::format("--expires-days {} puts the admission's expiry past the largest time a record can hold", days));
  }
  auto admission = xp_ledger::adopt::admission(identity->pubkey(), results, validations,
                                               time + days * adopt_detail::day_seconds);
  if (!admission) return std::unexpected(admission.error().message());

  const auto previous = xp_ledger::eval::defaults_releases(seen->author_releases, package, seen->documents);
  std::vector<std::string> dependencies;
  std::vector<Json> receipts;
  // A new release carries forward the dependencies of the one before it and adds the new subject.
  // For a first release both lists start empty, so it depends on the subject alone.
  if (!previous.empty()) {
    // The last element is taken as the newest release, so this relies on the order in which
    // defaults_releases returns them.
    const auto& newest = previous.back();
    dependencies = newest.release.manifest.dependencies;
    if (const auto documents = xp_ledger::eval::adoption_documents(newest.event, seen->documents)) {
      if (auto listed = xp_ledger::adopt::receipts_of(documents->manifest)) receipts = std::move(*listed);
    }
  }
  dependencies.push_back(subject);
  receipts.push_back(xp_ledger::adopt::receipt(*admission));
  // Versions count the releases found: none gives "1", three give "4".
  const std::string version = std::to_string(previous.size() + 1);
  auto manifest = xp_ledger::adopt::manifest(package, version, dependencies, receipts);
  if (!manifest) return std::unexpected(manifest.error().message());
  auto unsigned_release = xp_ledger::adopt::release(*manifest);
  if (!unsigned_release) return std::unexpected(unsigned_release.error().display());
  auto release = sign(*identity, std::move(*unsigned_release), *io.clock);
  if (!release) return std::unexpected(std::move(release.error()));

  // Stored before anything is published, so a folder that can't be written ends the command with
  // the relay unchanged.
  if (auto kept = adopt_detail::keep_both(options, dir, *manifest, *admission); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  // The locators go out before the release, so that a reader who sees the release can already look
  // up its documents. If either locator fails, the release isn't published.
  for (const std::string* bytes : {&*manifest, &*admission}) {
    auto locator = sign(*identity, xp_ledger::adopt::locator(*bytes, xp_ledger::adopt::document_url(*bytes)),
                        *io.clock);
    if (!locator) return std::unexpected(std::move(locator.error()));
    if (auto published = relay->publish(*locator); !published) return std::unexpected(published.error().message());
  }
  if (auto published = relay->publish(*release); !published) return std::unexpected(published.error().message());
  fmt::print(io.out,
             "quorb-defaults {} published as release {}: it depends on tool release {} and cites the admission {}. "
             "The referee signs the eval-adopt awards on its next pass. Commit {} and {} so readers elsewhere can "
             "fetch them.\n",
             version, short_id(release->id), short_id(subject),
             xp_ledger::adopt::receipt(*admission)["digest"].get<std::string>(),
             xp_ledger::adopt::document_path(*manifest), xp_ledger::adopt::document_path(*admission));
  return static_cast<std::uint8_t>(0);
}

}  // namespace pellumbrix::xpnet::eval

namespace pellumbrix::xpnet::eval {
namespace adopt_detail {

// Handed to make_key_once as the text for the key. It gives the public key in both forms but only
// the path of the secret one, so the secret itself doesn't reach the output.
std::string defaults_announcement(std::string_view npub, std::string_view hex, const std::filesystem::path& path) {
  return fmt::format("quorb-defaults root {}\npublic key (hex) {}\nsecret key in {} (mode 0600); it never leaves this "
                     "host.\n",
                     npub, hex, path.string());
}

}  // namespace adopt_detail

Outcome defaults_keygen(const XpOptions& options, const Io& io) {
  auto path = defaults_key(options);
  if (!path) return std::unexpected(std::move(path.error()));
  auto existed = make_key_once(*path, io, adopt_detail::defaults_announcement);
  if (!existed) return std::unexpected(std::move(existed.error()));
  // A true answer from make_key_once becomes the exit value 1 and a false one 0, so a script can
  // tell the two cases apart without reading the text.
  return static_cast<std::uint8_t>(*existed ? 1 : 0);
}

// A given root goes through the same package_of as in adopt_command, so naming an operator's
// public key selects the package that operator publishes. A root that doesn't parse is an error
// and doesn't fall back to the built-in package, which would quietly read someone else's defaults.
std::expected<std::string, std::string> defaults_package(const XpOptions& options) {
  if (!options.defaults_root) return xp_ledger::adopt::package();
  const auto key = xp_ledger::parse_key(*options.defaults_root);
  if (!key) return std::unexpected(fmt::format("{} isn't an npub or a hex public key", *options.defaults_root));
  return xp_ledger::adopt::package_of(*key);
}

}  // namespace pellumbrix::xpnet::eval
