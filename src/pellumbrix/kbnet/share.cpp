// The sharing utilities and the relay commands: kb sync, kb publish and kb
// publish-evidence, with `mine`, the user's own published events (kbnet.h).
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "knowledge/evidence.h"
#include "knowledge/evidence/intake.h"
#include "knowledge/lint.h"
#include "knowledge/remote.h"
#include "knowledge/transfer.h"
#include "pellumbrix/kbnet.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "xp_ledger/entry.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix::kbnet {

using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;

namespace {

// The result is handed to Relay::open_with_wait by kb sync and kb publish, so both commands read
// the timeout option the same way.
std::chrono::seconds share_wait(const knowledge::cli::Options& options) {
  // Beyond a day the wait means nothing more; the cap keeps the deadline arithmetic in range.
  constexpr std::uint64_t kMaxWait = 86'400ULL * 365;
  // Without a timeout option the wait is 20 seconds. A larger value than 31,536,000 (86,400 × 365)
  // is cut to that number while it is still unsigned, before it becomes a signed count of seconds.
  // A timeout of 0 stays 0.
  return std::chrono::seconds(std::min<std::uint64_t>(options.timeout.value_or(20), kMaxWait));
}

// The kinds that mine() and sync_result() ask a relay for together: mine() reads 3190 as an entry
// version, 3191 as a withdrawal and 30190 as a head. Evidence reports, kind 3189, are fetched by a
// separate query in sync_evidence(). A kind added here also needs a branch in mine(), which drops
// kinds it doesn't know.
constexpr std::initializer_list<int> kEntryKinds = {3190, 3191, 30190};

}  // namespace

// ---- utilities ----

std::expected<std::string, std::string> relay_url(const knowledge::cli::Options& options) {
  if (options.relay) return *options.relay;
  return std::unexpected(std::string(
      "name the relay with --relay, such as --relay ws://127.0.0.1:7447; publishing sends entries to other people, "
      "so there's no default relay"));
}

// The test is the same as in relay_url(); the function stands apart for its message, since a sync
// takes entries in while the publishing commands send them out.
std::expected<std::string, std::string> sync_relay_url(const knowledge::cli::Options& options) {
  if (options.relay) return *options.relay;
  return std::unexpected(std::string(
      "name the relay with --relay, such as --relay ws://127.0.0.1:7447; sync takes other people's entries from the "
      "relay you name, so there's no default relay"));
}

// With MissingKey::refuse the file has to be there before the loader is called. Otherwise the path
// goes straight to the loader, which may make a key where there was none.
std::expected<quorb::relay::Identity, std::string> read_key(const std::filesystem::path& key_file, MissingKey missing) {
  if (missing == MissingKey::refuse) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular key file passes, while a directory, a
    // device or a dangling link is refused with the same message as a missing file.
    if (::stat(key_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(
          fmt::format("private reader key must already exist: there's no key file {}", key_file.string()));
    }
  }
  return quorb::relay::Identity::load_from(key_file, quorb::relay::HexCase::lower);
}

std::expected<quorb::relay::Identity, std::string> load_key(const std::filesystem::path& key_file,
                                                            std::string_view label, std::FILE* out) {
  auto identity = read_key(key_file);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // The line shows the public key and the path of the key file, nothing of the private key. It is
  // written before the caller contacts the relay, so the user sees which identity is in use even
  // when the connection then fails.
  platform::stream::write_line(
      out, fmt::format("{} {} (key in {})", label, xp_ledger::npub(identity->pubkey()), key_file.string()));
  return identity;
}

// The template is taken by value because its tags and content are moved into the signer. The time
// comes from now() at this call, and a Nostr event id covers that time, so the same template
// signed again later gets another id. This is why the publishing code looks for existing versions
// by entry id, version and digest, and not by event id.
Event sign(const nostr::domain::expanded::RelaySigner& signer, nostr::kb::Unsigned event) {
  auto signed_event = signer.sign(now(), event.kind, std::move(event.tags), std::move(event.content));
  // Signing a template with a valid key cannot fail; the signer reports nothing else.
  return std::move(*signed_event);
}

// The digest of an entry's exact text. It is compared with the digest in a published version to
// tell whether the local text is the one the relay holds, so a change of one byte makes the two
// differ.
std::string hex_digest(std::string_view text) { return platform::digest::Sha256::of(text).hex(); }

// For messages: the first 12 characters, or the whole text when it is shorter. The result is a
// view into the caller's string, so it must not outlive that string.
std::string_view short_id(std::string_view text) { return text.substr(0, 12); }

// ---- mine ----

std::expected<Mine, std::string> mine(Relay& relay, std::string_view author, std::span<const std::string> ids) {
  // One query covers all the ids: the "#d" list names the entries and "authors" the one key.
  // Despite the function's name the author may be somebody else, as in publish_transfer(), which
  // looks up the cited author's events this way.
  Json filter = {
      {"kinds", kEntryKinds}, {"authors", Json::array({std::string(author)})}, {"#d", Json::array()}, {"limit", 1000}};
  for (const auto& id : ids) filter["#d"].push_back(id);
  auto events = relay.query(filter);
  if (!events) return std::unexpected(events.error().message());
  Mine out;
  for (auto& event : *events) {
    // The filter is a request to the relay, so the key is compared again here. Callers withdraw,
    // head and cite what this function returns as the work of this author, and an event under
    // another key must not slip in.
    if (event.pubkey != author) continue;
    if (event.kind == 3190) {
      // An event that doesn't parse is left out without a message, so to the callers that version
      // counts as not published. The full event is kept beside the parsed version, since
      // withdrawals, heads and citations are built from it.
      if (auto entry = nostr::kb::parse_entry(event)) out.entries.emplace_back(std::move(*entry), event);
    } else if (event.kind == 3191) {
      // What is stored is the id of the entry event being withdrawn, not the id of the withdrawal
      // itself, so callers can search this list with an entry event's id.
      if (auto withdrawal = nostr::kb::parse_withdrawal(event)) out.withdrawn.push_back(withdrawal->pointer.id);
    } else if (event.kind == 30190) {
      // A pair of the entry's id and the event id its head points at. publish_current() needs both
      // to tell a head on the current version from one still on an older version.
      if (auto head = nostr::kb::parse_head(event)) out.heads.emplace_back(head->id, head->pointer.id);
    }
  }
  return out;
}

// ---- kb sync ----

namespace {

// The events a sync refused as they arrived: how many, how many for each reason
// (the first few reasons met; the rest together), and the first few in full.
struct SyncRefusals {
  // The two limits bound what is held and printed when a relay sends a flood of unacceptable
  // events; the counters go on past them.
  static constexpr std::size_t detail_limit = 20;
  static constexpr std::size_t reason_limit = 16;

  std::size_t count = 0;
  // A vector searched in order, not a map, so the summary lists the reasons in the order they were
  // first met. With at most 16 of them the linear search costs little.
  std::vector<std::pair<std::string, std::size_t>> reasons;
  std::size_t other_reasons = 0;
  std::vector<std::string> first;  // "event {short id}: {why}"

  void add(std::string_view id, const std::string& why) {
    // Counted before any limit applies, so count equals the sum of the numbers in reasons plus
    // other_reasons.
    ++count;
    if (first.size() < detail_limit) first.push_back(fmt::format("event {}: {}", short_id(id), why));
    // The search comes before the size test, so a reason already listed goes on being counted when
    // the list is full. With 16 reasons held, a repeat of the third still raises its own number,
    // while a seventeenth new reason goes to other_reasons.
    auto known = std::find_if(reasons.begin(), reasons.end(), [&](const auto& r) { return r.first == why; });
    if (known != reasons.end()) {
      ++known->second;
    } else if (reasons.size() < reason_limit) {
      reasons.emplace_back(why, 1);
    } else {
      ++other_reasons;
    }
  }

  // "{n} events refused as they arrived: {why} ({count}); ..."
  std::string summary() const {
    // Three events refused for "bad tag" and one for "too long" give "4 events refused as they
    // arrived: bad tag (3); too long (1)". The caller asks for this text when count is above zero;
    // with nothing refused the list after the colon would be empty.
    std::vector<std::string> parts;
    for (const auto& [why, times] : reasons) parts.push_back(fmt::format("{} ({})", why, times));
    if (other_reasons > 0) parts.push_back(fmt::format("other reasons ({})", other_reasons));
    return fmt::format("{} {} refused as they arrived: {}", count, count == 1 ? "event" : "events",
                       fmt::join(parts, "; "));
  }
};

// Step 13: the evidence reports citing the accepted entries, kept in the cache's
// "evidence" folder. The number kept.
std::expected<std::size_t, std::string> sync_evidence(Relay& relay, const knowledge::remote::Sync& sync,
                                                      const std::filesystem::path& cache, std::FILE* out) {
  // The "#e" list holds the ids of the accepted entry events, so the relay is asked for reports
  // that cite at least one of them. The caller makes sure that sync.accepted isn't empty.
  Json filter = {{"kinds", {3189}}, {"#e", Json::array()}, {"limit", 1000}};
  for (const auto& accepted : sync.accepted) filter["#e"].push_back(accepted.event.id);
  auto events = relay.query(filter);
  if (!events) return std::unexpected(events.error().message());
  const auto folder = cache / "evidence";
  std::size_t kept = 0;
  for (const auto& event : *events) {
    auto read = nostr::kb::parse_evidence(event);
    // A report that can't be read is printed and passed over, and the others are still kept. It
    // doesn't enter the number returned, nor the result of sync_result().
    if (!read) {
      platform::stream::write_line(
          out, fmt::format("- refused evidence {}: {}", short_id(event.id), read.error().display()));
      continue;
    }
    // Made inside the loop, so the folder appears with the first readable report and a sync that
    // finds none leaves no empty folder.
    if (auto made = platform::files::ensure_private_dir(folder); !made) {
      return std::unexpected(platform::files::io_error_text(made.error()));
    }
    // The event id is the file name, so a report met again in a later sync lands on the same path
    // and doesn't pile up under a second name.
    if (auto written = platform::files::write_json_record(folder / (event.id + ".json"), event.to_json()); !written) {
      return std::unexpected(platform::files::io_error_text(written.error()));
    }
    ++kept;
  }
  return kept;
}

}  // namespace

// The bool tells whether something was left out: false for a complete sync, true when it finished
// but the relay held back results or events were refused or unreadable. An error means the sync
// stopped early.
std::expected<bool, std::string> sync_result(const knowledge::cli::Options& options,
                                             const std::filesystem::path& key_file, const std::filesystem::path& cache,
                                             const knowledge::cli::Io& io) {
  auto url = sync_relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  std::vector<std::string> authors;
  for (const auto& value : options.authors) {
    // The author keys are parsed before the key file is touched, so a mistyped --author ends the
    // run before a key could be made. parse_key takes either form, and the parsed keys are what
    // the filter and the arrival check use.
    auto key = xp_ledger::parse_key(value);
    if (!key) return std::unexpected(std::string("--author needs an npub or a hex public key"));
    authors.push_back(std::move(*key));
  }
  auto identity = load_key(key_file, "authenticating to the relay as", io.out);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto relay = Relay::open_with_wait(*url, *identity, share_wait(options), io.err);
  if (!relay) return std::unexpected(relay.error().message());
  platform::stream::write_line(io.out, fmt::format("connected to {}", *url));

  Json filter = {{"kinds", kEntryKinds}, {"limit", 1000}};
  // With no --author the field is left out altogether, so the query isn't narrowed to particular
  // authors.
  if (!authors.empty()) filter["authors"] = authors;
  // Each event is checked as it arrives and only what may be accepted is held.
  SyncRefusals refusals;
  // Called for the events as the query receives them. It returns true to keep an event and notes a
  // refused one in refusals. It holds refusals and authors by reference, so both must stay alive
  // and unmoved until the query returns.
  const Relay::Keep keep = [&](const Event& event) {
    auto refused = knowledge::remote::arrival_refusal(event, authors);
    if (refused) refusals.add(event.id, *refused);
    return !refused;
  };
  auto events = relay->query(filter, keep);
  if (!events) return std::unexpected(events.error().message());
  // Both values are taken before sync_evidence() uses the same relay for another query, so they
  // describe the query for entries alone.
  const std::uint64_t unreadable = relay->unreadable();
  const std::string first_unreadable = relay->first_unreadable();

  const auto dirs = options.corpus.empty() ? knowledge::lint::default_corpora() : options.corpus;
  const auto corpus = knowledge::lint::Corpus::read(dirs);
  // The arrival check looked at one event at a time; this step gets the kept events together with
  // the corpus and sorts them into accepted entries, withdrawals and problems.
  const auto sync = knowledge::remote::accept(*events, corpus);
  // The cache is written before the results are printed and before the evidence query, so a
  // failure while fetching evidence leaves the accepted entries in place.
  if (auto written = knowledge::remote::write_cache(cache, sync); !written) {
    return std::unexpected(written.error().message());
  }

  // A set, so an author with several accepted entries counts once in the summary line.
  std::set<std::string> accepted_authors;
  for (const auto& accepted : sync.accepted) accepted_authors.insert(accepted.author);
  // Events refused on arrival aren't in the query's result, so their number is added back: 40 kept
  // and 3 refused are reported as 43.
  platform::stream::write_line(
      io.out, fmt::format("{}; {} accepted from {}", platform::text::counted(events->size() + refusals.count, "event"),
                          platform::text::counted(sync.accepted.size(), "entry"),
                          platform::text::counted(accepted_authors.size(), "author")));
  for (const auto& accepted : sync.accepted) {
    // The document is parsed again just to show its status. When that fails the entry is still
    // listed, with nothing after "its author says".
    auto entry = xp_ledger::entry::Entry::parse(accepted.entry.document);
    const std::string status = entry ? std::string(xp_ledger::entry::to_string(entry->status)) : std::string();
    platform::stream::write_line(io.out, fmt::format("- {} v{} by {} (its author says {})", accepted.entry.id,
                                                     accepted.entry.version, xp_ledger::npub(accepted.author), status));
  }
  for (const auto& [author, id] : sync.withdrawn) {
    platform::stream::write_line(io.out, fmt::format("- {} by {}: withdrawn", id, xp_ledger::npub(author)));
  }
  for (const auto& problem : refusals.first)
    platform::stream::write_line(io.out, fmt::format("- refused: {}", problem));
  for (const auto& problem : sync.problems) platform::stream::write_line(io.out, fmt::format("- refused: {}", problem));
  if (refusals.count > 0) platform::stream::write_line(io.out, refusals.summary());
  if (unreadable > 0) {
    platform::stream::write_line(io.out,
                                 fmt::format("{} {} from the relay didn't read as events; the first: {}", unreadable,
                                             unreadable == 1 ? "message" : "messages", first_unreadable));
  }

  // Without accepted entries the "#e" list would be empty and there would be nothing for a report
  // to cite, so the query is skipped.
  if (!sync.accepted.empty()) {
    auto kept = sync_evidence(*relay, sync, cache, io.out);
    if (!kept) return std::unexpected(std::move(kept.error()));
    platform::stream::write_line(io.out, fmt::format("{} evidence reports cite these entries", *kept));
  }
  platform::stream::write_line(
      io.out, fmt::format("cached in {}. Runs include other authors' entries with --kb-trust listed (for the "
                          "authors in the trust file) or --kb-trust all (as candidates).",
                          cache.string()));
  // Read after the evidence query, so the number covers that query as well as the one for entries.
  if (relay->warnings() > 0) {
    platform::stream::write_line(
        io.out, fmt::format("incomplete: the relay didn't return everything for {} {}; see the warnings above",
                            relay->warnings(), relay->warnings() == 1 ? "query" : "queries"));
  }
  // This value must agree with the lines printed above: a short answer from the relay, a refused
  // event or an unreadable message each makes it true. A withdrawn entry doesn't, since a
  // withdrawal is a normal outcome.
  return relay->warnings() > 0 || !sync.problems.empty() || refusals.count > 0 || unreadable > 0;
}

// ---- kb publish ----

namespace {

// The numbers can add up to more than the entries selected. An entry the relay takes but whose
// head it refuses raises both published and refused, and one entry can bring several withdrawals.
struct PublishCounts {
  std::size_t published = 0;
  std::size_t present = 0;
  std::size_t withdrawals = 0;
  std::size_t refused = 0;
};

// The reason of a withdrawn entry: from the last evidence line "withdrawn {date}: {reason}".
std::string publish_withdrawal_reason(const xp_ledger::entry::Entry& entry) {
  // Read from the end, so the latest withdrawal gives the reason when an entry was withdrawn more
  // than once.
  for (auto line = entry.evidence.rbegin(); line != entry.evidence.rend(); ++line) {
    if (line->size() < 10 || !line->starts_with("withdrawn ")) continue;
    // The prefix "withdrawn " is 10 characters long, so the search starts just after it and stops
    // at the first colon and space. "withdrawn day 3: too narrow: see v2" has that colon at 15,
    // and the text from 17 on is "too narrow: see v2".
    const auto colon = line->find(": ", 10);
    // A last withdrawal line without a reason ends the search, so an older withdrawal's reason
    // isn't passed off as the current one and the general text below is used.
    if (colon == std::string::npos) break;
    return line->substr(colon + 2);
  }
  return "withdrawn by its author";
}

// A builder's refusal stops the whole run.
std::expected<void, std::string> publish_withdrawn(Relay& relay, const quorb::relay::Identity& identity,
                                                   const xp_ledger::entry::Entry& entry, const Mine& mine_events,
                                                   PublishCounts& counts, std::FILE* out) {
  const std::string reason = publish_withdrawal_reason(entry);
  bool any = false;
  // A withdrawal names one event, so each published version of the entry needs its own. Versions
  // already withdrawn are skipped, which lets the command be run again without sending the same
  // withdrawals twice.
  for (const auto& [version, event] : mine_events.entries) {
    if (version.id != entry.id) continue;
    if (std::find(mine_events.withdrawn.begin(), mine_events.withdrawn.end(), event.id) !=
        mine_events.withdrawn.end()) {
      continue;
    }
    // Set for versions still to be withdrawn, whether or not the relay then takes the withdrawal.
    // When all the versions were withdrawn by an earlier run it stays false and the closing line
    // is printed.
    any = true;
    auto built = nostr::kb::withdrawal(event, reason);
    if (!built) return std::unexpected(built.error().display());
    const Event withdrawal = sign(identity.signer(), std::move(*built));
    if (auto published = relay.publish(withdrawal)) {
      ++counts.withdrawals;
      platform::stream::write_line(
          out, fmt::format("{} v{}: withdrawal {} published", entry.id, version.version, short_id(withdrawal.id)));
    } else {
      // The relay's refusal of one withdrawal is counted and the loop goes on, so the other
      // versions still get theirs.
      ++counts.refused;
      platform::stream::write_line(out,
                                   fmt::format("{} v{}: {}", entry.id, version.version, published.error().message()));
    }
  }
  if (!any)
    platform::stream::write_line(out,
                                 fmt::format("{}: withdrawn here, with no published version to withdraw", entry.id));
  return {};
}

// Both callers get here with an entry event the relay already holds, so a head doesn't point at an
// event the relay refused. A failure to build the head stops the run; the relay's refusal is
// counted.
std::expected<void, std::string> publish_head(Relay& relay, const quorb::relay::Identity& identity,
                                              const xp_ledger::entry::Entry& entry, const Event& entry_event,
                                              PublishCounts& counts, std::FILE* out) {
  auto built = nostr::kb::head(entry_event);
  if (!built) return std::unexpected(built.error().display());
  const Event head = sign(identity.signer(), std::move(*built));
  if (auto published = relay.publish(head); !published) {
    // The entry itself stays published. The next run finds that version without a matching head,
    // comes back here through publish_current() and sends just the head.
    ++counts.refused;
    platform::stream::write_line(
        out, fmt::format("{} v{}: the head: {}", entry.id, entry.version, published.error().message()));
    return {};
  }
  platform::stream::write_line(
      out, fmt::format("{} v{} [{}]: entry {} and head {} published", entry.id, entry.version,
                       xp_ledger::entry::to_string(entry.status), short_id(entry_event.id), short_id(head.id)));
  return {};
}

// Three cases: the version is on the relay with its head, and nothing is sent; it is there without
// a head on it, and a head is sent; or it isn't there, and the entry goes first and its head
// second.
std::expected<void, std::string> publish_current(Relay& relay, const quorb::relay::Identity& identity,
                                                 const xp_ledger::entry::Entry& entry, const std::string& text,
                                                 const Mine& mine_events, const knowledge::lint::Corpus& corpus,
                                                 PublishCounts& counts, std::FILE* out) {
  const std::string digest = hex_digest(text);
  for (const auto& [version, event] : mine_events.entries) {
    // The first published event with the same id and version settles the matter, as each path
    // below this test returns. Other versions of the entry are passed over.
    if (version.id != entry.id || version.version != entry.version) continue;
    // A version number stands for one fixed text. If v2 is on the relay and the local v2 was
    // edited since, the digests differ and the user has to raise the version, since readers could
    // otherwise meet two texts under one number.
    if (version.digest != digest) {
      ++counts.refused;
      platform::stream::write_line(
          out, fmt::format("{} v{}: this version is already published with other content; raise its version "
                           "and publish again",
                           entry.id, entry.version));
      return {};
    }
    ++counts.present;
    for (const auto& [id, pointed] : mine_events.heads) {
      // Both parts must match. If v2 is on the relay but the head still points at the event of v1,
      // no pair matches and a new head for v2 is sent below.
      if (id == entry.id && pointed == event.id) {
        platform::stream::write_line(out, fmt::format("{} v{}: already published", entry.id, entry.version));
        return {};
      }
    }
    // A version sent before it was checked gets no head when readers refuse it.
    if (auto refused = knowledge::remote::refusal(event, corpus)) {
      // The version was already counted as present, so it shows under both numbers in the closing
      // line.
      ++counts.refused;
      platform::stream::write_line(
          out, fmt::format("{} v{}: readers refuse the published version ({}), so no head points at it; raise "
                           "its version and publish again",
                           entry.id, entry.version, *refused));
      return {};
    }
    return publish_head(relay, identity, entry, event, counts, out);
  }
  auto built = knowledge::remote::entry_event(text);
  // Text that can't be made into an event concerns this one entry, so it is counted and the run
  // goes on with the next.
  if (!built) {
    ++counts.refused;
    platform::stream::write_line(out, fmt::format("{}: {}", entry.id, built.error().message()));
    return {};
  }
  // Signed before the check, because refusal() judges a complete event, the same one that would be
  // sent.
  const Event entry_event = sign(identity.signer(), std::move(*built));
  // What every reader's sync would refuse is never sent: the relay would keep it,
  // and each later sync of this author would refuse it again.
  if (auto refused = knowledge::remote::refusal(entry_event, corpus)) {
    ++counts.refused;
    platform::stream::write_line(out, fmt::format("{} v{}: not published, since readers would refuse it: {}", entry.id,
                                                  entry.version, *refused));
    return {};
  }
  if (auto published = relay.publish(entry_event); !published) {
    ++counts.refused;
    platform::stream::write_line(out, fmt::format("{} v{}: {}", entry.id, entry.version, published.error().message()));
    return {};
  }
  // Counted before the head is sent, so a refused head doesn't hide that the entry is on the
  // relay.
  ++counts.published;
  return publish_head(relay, identity, entry, entry_event, counts, out);
}

}  // namespace

std::expected<bool, std::string> publish_result(const knowledge::cli::Options& options,
                                                const std::filesystem::path& key_file, const knowledge::cli::Io& io) {
  auto url = relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  // The entries are read before the key, which may be made: a refused run leaves nothing behind.
  auto selected = entries(options);
  if (!selected) return std::unexpected(std::move(selected.error()));
  std::vector<std::string> ids;
  for (const auto& [entry, text] : *selected) ids.push_back(entry.id);
  // Readers refuse an entry that names a benchmark task: without the tasks to check
  // against, nothing is published.
  auto corpus = knowledge::cli::required_corpus(options, "publish");
  if (!corpus) return std::unexpected(std::move(corpus.error()));
  auto identity = load_key(key_file, "signing as", io.out);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto relay = Relay::open_with_wait(*url, *identity, share_wait(options), io.err);
  if (!relay) return std::unexpected(relay.error().message());
  platform::stream::write_line(io.out, fmt::format("connected to {}", *url));
  // Asked once for all the selected entries, before anything is sent. The loop below works from
  // this snapshot, which isn't updated as entries are published.
  auto published = mine(*relay, identity->pubkey(), ids);
  if (!published) return std::unexpected(std::move(published.error()));
  // A sync may go on with a partial answer, but publishing may not: a version missing from the
  // answer would look unpublished and be sent again, and a clash of content under the same version
  // number would go unnoticed.
  if (relay->warnings() != 0) return std::unexpected(std::string("the relay returned an incomplete publish query"));

  PublishCounts counts;
  for (const auto& [entry, text] : *selected) {
    // The entry's local status chooses the path: a withdrawn entry has its published versions
    // withdrawn, while an entry with another status is published as it stands.
    auto done = entry.status == xp_ledger::entry::Status::Withdrawn
                    ? publish_withdrawn(*relay, *identity, entry, *published, counts, io.out)
                    : publish_current(*relay, *identity, entry, text, *published, *corpus, counts, io.out);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  platform::stream::write_line(
      io.out,
      fmt::format("{} published, {} already there, {}, {} refused", platform::text::counted(counts.published, "entry"),
                  counts.present, platform::text::counted(counts.withdrawals, "withdrawal"), counts.refused));
  // True when something was refused, though the run went through to the end. Failures that stop
  // the run are returned as errors above.
  return counts.refused > 0;
}

// ---- kb publish-evidence ----


namespace {

// The runs and the folder of published reports, checked before the relay is contacted.
// In a home where no run was recorded yet there is nothing to publish: `none_yet`
// holds the line that says so.
struct EvidenceInputs {
  std::vector<knowledge::evidence::intake::Run> runs;
  std::filesystem::path published;
  // When this is set, runs and published are left empty, so callers must test it before they use
  // the other two.
  std::optional<std::string> none_yet;
};

std::expected<EvidenceInputs, std::string> evidence_inputs(const knowledge::cli::Options& options) {
  auto records = knowledge::cli::recorded_runs(options);
  if (!records) return std::unexpected(std::move(records.error()));
  EvidenceInputs inputs;
  if (records->none_yet) {
    inputs.none_yet = knowledge::cli::no_runs_yet(records->records);
    return inputs;
  }
  inputs.runs = std::move(records->records.runs);
  auto evidence_dir = options.evidence_dir();
  if (!evidence_dir) return std::unexpected(std::move(evidence_dir.error()));
  // The path is just worked out here; nothing is created until a report is written.
  inputs.published = *evidence_dir / "published";
  return inputs;
}

// Publishes one report citing `cited`; the event id once the relay took it (none
// when it refused, with the refusal printed under `label`). Builder and file
// failures stop the run.
std::expected<std::optional<std::string>, std::string> evidence_publish(
    Relay& relay, const quorb::relay::Identity& identity, const knowledge::evidence::Report& report,
    const std::string& cited, const std::filesystem::path& published, std::string_view label, std::FILE* out) {
  // Turned into text once. The same string goes into the event and later into the file, which
  // keeps the two identical to the byte.
  const std::string text = platform::json::compact(report.document.get());
  const std::vector<std::string> entries = {cited};
  auto built = nostr::kb::evidence(text, entries);
  if (!built) return std::unexpected(built.error().display());
  const Event event = sign(identity.signer(), std::move(*built));
  // The relay comes before the disk, so a report it refuses leaves no file among the published
  // ones.
  if (auto accepted = relay.publish(event); !accepted) {
    platform::stream::write_line(out, fmt::format("{}: {}", label, accepted.error().message()));
    // An empty optional inside a successful result means the relay refused the report. Callers
    // therefore test twice: first for an error, which stops the run, then for a missing id, which
    // is counted.
    return std::optional<std::string>();
  }
  const auto path = published / (event.id + ".json");
  // This has to come before the exact write below, since both use the same path and the later one
  // decides what the file holds. The relay has the event by now, so an error here stops the run
  // but doesn't take the report back.
  if (auto written = knowledge::evidence::write(path, report.document.get(), report.artifacts); !written) {
    return std::unexpected(written.error().message());
  }
  // The file holds exactly the report text the event carries, so its digest is the event's.
  if (auto written = platform::files::write_atomic(path, text); !written) {
    return std::unexpected(platform::files::io_error_text(written.error()));
  }
  return std::optional<std::string>(event.id);
}

std::expected<bool, std::string> publish_own(const knowledge::cli::Options& options,
                                             const std::filesystem::path& key_file, const std::string& url,
                                             const knowledge::cli::Io& io) {
  // The entries and runs are read before the key, which may be made: a refused run leaves nothing behind.
  auto selected = entries(options);
  if (!selected) return std::unexpected(std::move(selected.error()));
  std::vector<std::string> ids;
  for (const auto& [entry, text] : *selected) ids.push_back(entry.id);
  auto inputs = evidence_inputs(options);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // Having no runs yet isn't a refusal: the line is printed and false is returned, before the key
  // is loaded or the relay contacted.
  if (inputs->none_yet) {
    platform::stream::write_line(io.out, *inputs->none_yet);
    return false;
  }
  auto identity = load_key(key_file, "signing as", io.out);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const std::string key = identity->pubkey();
  auto relay = Relay::open(url, *identity, io.err);
  if (!relay) return std::unexpected(relay.error().message());
  platform::stream::write_line(
      io.out, fmt::format("connected to {}; {} recorded", url, platform::text::counted(inputs->runs.size(), "run")));
  auto published_events = mine(*relay, key, ids);
  if (!published_events) return std::unexpected(std::move(published_events.error()));

  const knowledge::evidence::Evaluator evaluator{key, key};
  std::size_t published = 0, refused = 0;
  for (const auto& [entry, text] : *selected) {
    if (entry.status == xp_ledger::entry::Status::Withdrawn) continue;
    const std::string digest = hex_digest(text);
    // The id and digest are compared, so evidence is tied to the exact text that was published. An
    // entry edited since then finds no match, even under an unchanged version number.
    auto found = std::find_if(published_events->entries.begin(), published_events->entries.end(),
                              [&](const auto& e) { return e.first.id == entry.id && e.first.digest == digest; });
    if (found == published_events->entries.end()) {
      platform::stream::write_line(
          io.out, fmt::format("{}: this version isn't published; run kb publish first, so the evidence "
                              "can cite it",
                              entry.id));
      // Here and for an entry without paired tasks the entry is skipped without counting as
      // refused, so the command can still return false.
      continue;
    }
    const auto measured = knowledge::evidence::measure(entry, inputs->runs);
    if (!measured.paired()) {
      platform::stream::write_line(io.out,
                                   fmt::format("{}: no paired tasks yet, so there's nothing to publish", entry.id));
      continue;
    }
    const Event& cited = found->second;
    // Names the published event the report is about. It is the same event whose id
    // evidence_publish() puts in the citation, so the report and the event around it agree.
    const Json subject = {{"id", cited.id}, {"pubkey", cited.pubkey}, {"kind", 3190}};
    const auto report = knowledge::evidence::report(measured, text, inputs->runs, evaluator, &subject);
    auto id = evidence_publish(*relay, *identity, report, cited.id, inputs->published, entry.id, io.out);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) {
      ++refused;
      continue;
    }
    ++published;
    platform::stream::write_line(io.out, fmt::format("{} v{}: evidence {} published; {}", entry.id, entry.version,
                                                     short_id(**id), knowledge::evidence::tally(measured)));
  }
  platform::stream::write_line(
      io.out, fmt::format("{} published, {} refused", platform::text::counted(published, "evidence report"), refused));
  return refused > 0;
}

}  // namespace

// Publishes evidence about another author's synced entries. The entries come from the local cache
// and the runs from this home, but the relay must still hold the exact version before a report may
// cite it.
std::expected<bool, std::string> publish_transfer(const knowledge::cli::Options& options,
                                                  const std::filesystem::path& key_file, const knowledge::cli::Io& io) {
  auto url = relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  if (options.authors.size() != 1) return std::unexpected(std::string("name one author with --author KEY"));
  auto author = xp_ledger::parse_key(options.authors[0]);
  if (!author) return std::unexpected(fmt::format("{} isn't an npub or a hex public key", options.authors[0]));
  auto cache = options.remote ? std::optional<std::filesystem::path>(*options.remote)
                              : knowledge::remote::default_dir();
  if (!cache) return std::unexpected(std::string("no synced entries directory: pass --remote"));
  // The key is needed this early, ahead of the entries and runs, because the next check compares
  // it with the named author.
  auto identity = load_key(key_file, "signing as", io.out);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*author == identity->pubkey()) {
    return std::unexpected(fmt::format("{} is your own key: evidence you sign about your own entry earns no XP under "
                                       "NIP-XP. Publish it without --author, from --dir",
                                       xp_ledger::npub(*author)));
  }
  auto synced = knowledge::transfer::synced(*cache, *author, options.args);
  if (!synced) return std::unexpected(synced.error().message());
  std::vector<std::string> ids;
  for (const auto& s : *synced) ids.push_back(s.entry.id);
  auto inputs = evidence_inputs(options);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  if (inputs->none_yet) {
    platform::stream::write_line(io.out, *inputs->none_yet);
    return false;
  }
  auto relay = Relay::open(*url, *identity, io.err);
  if (!relay) return std::unexpected(relay.error().message());
  platform::stream::write_line(
      io.out, fmt::format("connected to {}; {} recorded", *url, platform::text::counted(inputs->runs.size(), "run")));
  // The author's events, not the user's: they show which versions this relay has and which of them
  // were withdrawn.
  auto theirs = mine(*relay, *author, ids);
  if (!theirs) return std::unexpected(std::move(theirs.error()));

  const std::string key = identity->pubkey();
  const knowledge::evidence::Evaluator evaluator{key, key};
  const std::string author_npub = xp_ledger::npub(*author);
  std::size_t published = 0, refused = 0;
  for (auto& entry : *synced) {
    const std::string label = fmt::format("{} v{} by {}", entry.entry.id, entry.entry.version, author_npub);
    const std::string digest = entry.hex_digest();
    auto found = std::find_if(theirs->entries.begin(), theirs->entries.end(),
                              [&](const auto& e) { return e.first.id == entry.entry.id && e.first.digest == digest; });
    if (found == theirs->entries.end()) {
      // Unlike in publish_own(), a version missing from the relay counts as refused here, so the
      // command returns true.
      ++refused;
      platform::stream::write_line(
          io.out, fmt::format("{}: this relay has no version with digest {}; publish to the relay you synced "
                              "it from, or sync again",
                              label, entry.entry.short_digest()));
      continue;
    }
    // The cached copy may be older than the withdrawal, so the relay's current answer is checked
    // before anything is measured or sent.
    if (std::find(theirs->withdrawn.begin(), theirs->withdrawn.end(), found->second.id) != theirs->withdrawn.end()) {
      ++refused;
      platform::stream::write_line(
          io.out, fmt::format("{}: its author withdrew this version, so there's nothing to cite", label));
      continue;
    }
    // The first part of the pair is the measurement. The second is turned into the text about what
    // was left out, which ends the messages below.
    const auto measured = knowledge::transfer::measure(entry, inputs->runs);
    const std::string left_out = knowledge::transfer::left_out(measured.second);
    if (!measured.first.paired()) {
      platform::stream::write_line(
          io.out, fmt::format("{}: no paired tasks yet, so there's nothing to publish{}", label, left_out));
      continue;
    }
    // The event found on this relay replaces the one that came with the cached entry, before the
    // report is built from the entry, so the report is about the same event that the evidence
    // cites.
    entry.event = found->second;
    const auto report = knowledge::transfer::report(entry, measured, evaluator);
    auto id = evidence_publish(*relay, *identity, report, found->second.id, inputs->published, label, io.out);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) {
      ++refused;
      continue;
    }
    ++published;
    const Json& document = report.document.get();
    auto verdict = document.find("verdict");
    // The verdict is read from the report just for the message; a missing one, or one that isn't a
    // string, is shown as "unknown".
    const std::string verdict_text = verdict != document.end() && verdict->is_string() ? verdict->get<std::string>()
                                                                                       : "unknown";
    platform::stream::write_line(
        io.out,
        fmt::format("{}: evidence {} published, citing entry {}; {}: {}{}", label, **id, short_id(found->second.id),
                    knowledge::evidence::tally(measured.first), verdict_text, left_out));
  }
  platform::stream::write_line(
      io.out, fmt::format("{} published, {} refused", platform::text::counted(published, "evidence report"), refused));
  return refused > 0;
}

std::expected<bool, std::string> publish_evidence(const knowledge::cli::Options& options,
                                                  const std::filesystem::path& key_file, const knowledge::cli::Io& io) {
  // Naming an author selects the mode for other people's entries. That function checks the relay
  // option itself and requires exactly one author, so nothing is tested here.
  if (!options.authors.empty()) return publish_transfer(options, key_file, io);
  auto url = relay_url(options);
  if (!url) return std::unexpected(std::move(url.error()));
  return publish_own(options, key_file, *url, io);
}

}  // namespace pellumbrix::kbnet
