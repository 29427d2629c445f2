#pragma once
// Synced entries of other authors and the trust setting that says whose of them a
// run or a kb command may use.
//
// `TrustConfig::read` reads ~/.velquarine/knowledge/trust.json (mode own, listed or
// all, and a list of author keys); a missing or unreadable file is the default
// setting. `entry_event` turns one local entry file into the unsigned kind-3190
// event that publishing signs. `accept` decides, from the events a sync fetched,
// which version of each author's entry to believe (signatures, equivocation,
// withdrawals, heads, the entry file and lint); `write_cache` stores what it
// accepted, one folder per author holding "{id}.event.json" and a "{id}.md" copy for
// people; `read_cache` reads the signed events back, checking each again, and `load`
// merges the cached entries the trust setting admits with the local base.
//
// `write_cache` holds the cache folder (an exclusive advisory lock on the folder
// itself, no file of its own) while it writes, so that two syncs take turns, and
// writes each file through a temporary file and a rename, so that no file is ever
// cut short. Readers take no lock: one running beside a sync may find an author's
// folder missing or partly written, and reports each file it cannot take as a
// problem. No state; any thread may call these.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/error.h"
#include "knowledge/lint.h"
#include "nostr/domain/event.h"
#include "nostr/kb.h"
#include "xp_ledger/entry.h"

namespace knowledge::remote {

enum class Trust { Own, Listed, All };
// "own", "listed", "all".
std::string_view to_string(Trust trust);
std::optional<Trust> parse_trust(std::string_view text);

struct TrustConfig {
  Trust mode = Trust::Own;
  std::vector<std::string> authors;  // 64 lower-case hex digits each, in file order

  // A file that cannot be read gives the default. Errors: "{path}: {JSON message}",
  // "{path}: mode must be own, listed, or all, not {mode}",
  // "{path}: {key} isn't an npub or a hex public key", each `Invalid`.
  static std::expected<TrustConfig, Error> read(const std::filesystem::path& path);
  bool operator==(const TrustConfig&) const = default;
};

// ~/.velquarine/knowledge/trust.json; none without a home folder.
std::optional<std::filesystem::path> trust_file();
// ~/.velquarine/knowledge/remote; none without a home folder.
std::optional<std::filesystem::path> default_dir();

// One entry version a sync accepted: its author (64 lower-case hex digits), the
// validated content and the signed event.
struct Accepted {
  std::string author;
  nostr::kb::EntryVersion entry;
  nostr::domain::event::Event event;
};

// What one sync decided: the accepted versions by (author, id), the (author, id)
// pairs their authors withdrew, and one sentence per refused event or entry.
struct Sync {
  std::vector<Accepted> accepted;
  std::vector<std::pair<std::string, std::string>> withdrawn;
  std::vector<std::string> problems;
};

// The unsigned kind-3190 event of one entry file: its topics are the entry's tags in
// lower case with white space as "-", "vq:" ones left out, sorted and distinct.
// Errors: the entry parser's sentence, "{id}: {contract error}", each `Refused`.
std::expected<nostr::kb::Unsigned, Error> entry_event(std::string_view text);

// Picks each author's current version of each entry from fetched events (any kinds,
// in the order fetched) and lints it against `corpus`. Never fails: every refusal is
// a problem ("event {short id}: {error}", "{id} by {short author}: {why}").
Sync accept(std::span<const nostr::domain::event::Event> events, const lint::Corpus& corpus);

// Why a sync drops an event it fetched as soon as it arrives, before `accept` sees
// the events together: a kind other than the entry, withdrawal and head kinds; an
// author other than those of `authors`, when it names any; or the event's own
// checks by the reader of its kind (`nostr::kb::parse_entry`, `parse_withdrawal`,
// `parse_head`: signature, tags, content), whose refusal `accept` would report as
// "event {short id}: {why}". The reason names no event, so that many refusals count
// by reason: "a kind sync doesn't ask for", "an author sync wasn't asked for", the
// contract error's display. None when the event is kept for `accept`.
std::optional<std::string> arrival_refusal(const nostr::domain::event::Event& event,
                                           std::span<const std::string> authors);

// Why `accept` would refuse a signed entry event as the version of its entry: the
// event's own checks (`nostr::kb::parse_entry`: signature, tags, strict JSON content
// of at most `nostr::kb::content_ceiling` bytes) and then its document's (an entry
// file that agrees with the event and passes lint against `corpus`). None when a
// sync would take it. A publisher asks this before it sends, with the readers'
// sentence: "its event content is {n} bytes, over the {ceiling}-byte limit of every
// reader", a contract error's display, the entry parser's sentence, "lint: {why}".
std::optional<std::string> refusal(const nostr::domain::event::Event& event, const lint::Corpus& corpus);

// Rewrites the folder of every author the sync touched (in key order) to hold
// exactly that author's accepted entries; other folders stay. Each file is whole or
// absent. Waits up to 30 seconds for another sync writing the same cache. Stops at
// the first error: "can't make {folder}: {why}", "can't lock {dir}: {why}", "another
// kb sync is writing the cache in {dir}; ...", "can't write {id} under {folder}: {why}"
// (`Io` with the system's code, or `Busy` for the other sync).
std::expected<void, Error> write_cache(const std::filesystem::path& dir, const Sync& sync);

// One cached entry: the folder's author key as written, the parsed entry, its event.
struct Cached {
  std::string author;
  xp_ledger::entry::Entry entry;
  nostr::domain::event::Event event;
};

struct CacheRead {
  std::vector<Cached> entries;        // by folder, then by file name
  std::vector<std::string> problems;  // "{file}: {why}", one per refused event file
};

// Every "*.event.json" in the key-named folders of `dir`, each checked again: a
// regular file of at most 8 MiB (a FIFO or a device is refused, never waited on),
// an event record signed by the folder's author, a valid entry event carrying a
// valid entry file. Never fails; a cache that cannot be listed reads as empty.
CacheRead read_cache(const std::filesystem::path& dir);

struct Loaded {
  std::vector<xp_ledger::entry::Entry> entries;  // the local entries first, then the synced ones taken
  std::vector<std::string> problems;             // what the cache reader could not take
  std::size_t local = 0;                         // the local entries at the head of `entries`
  std::map<std::string, std::size_t> by_author;  // synced entries taken per author key
  std::size_t shadowed = 0;                      // synced entries left out for an id already present
};

// The local base of `dir` (`Base::load` with `with_candidates`; its error is the
// result) merged with the synced entries of `cache` that `trust` admits: the
// operator's own first, then the listed authors in the list's order, then (mode all)
// everyone else, whose admitted entries count as candidates. A synced entry whose id
// is already present, locally in any status or from a better-ranked author, is left
// out and counted in `shadowed`; synced entries carry their signer's npub as author.
std::expected<Loaded, Error> load(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& cache,
                                  const TrustConfig& trust, const std::optional<std::string>& own_key,
                                  bool with_candidates);

}  // namespace knowledge::remote
