/*
 * Turns a batch of knowledge events into accepted entries, keeps them in a cache with one folder
 * per author, and merges that cache with the local base under the operator's trust settings.
 * Accepting takes three passes over shared tables: entry events are collected, withdrawals and
 * heads are bound to them, then one version per author and entry id is chosen and linted. Bad
 * events become problem sentences in the result and don't stop the batch. Writing replaces an
 * author's folder under a lock, and reading checks each cached event again instead of relying on
 * the sync that wrote it. Loading places local entries first, then cached ones by author rank,
 * with the first holder of an id winning. The tables point into the caller's events, which must
 * stay in place while a batch is accepted.
 */
#include "knowledge/remote.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "knowledge/knowledge.h"
#include "knowledge/write.h"
#include "nostr/contracts/error.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "user_home/user_home.h"
#include "xp_ledger/xp_ledger.h"

namespace knowledge::remote {
namespace remote_detail {

using nostr::domain::event::Event;
using nostr::kb::EntryVersion;

// Indexed by the numeric value of Trust in to_string and cast back in parse_trust, so the order
// must match the enumerators.
constexpr std::string_view trust_names[] = {"own", "listed", "all"};
// A trust file is a few lines; a larger one is read no further than this.
constexpr std::size_t trust_file_limit = 1 << 20;
// The largest cached event file read: room for any valid entry event (its content
// is at most 1 MiB of JSON, escaped at most sixfold) and never a whole huge file.
constexpr std::size_t cached_event_limit = 8 << 20;
// read_cache picks files by this suffix, so the ".md" file written beside each event is not read
// back.
constexpr std::string_view event_suffix = ".event.json";

// The first 12 characters of an id or key.
std::string_view short_text(std::string_view text) { return text.substr(0, 12); }

// ---- accepting ----

struct Version {
  EntryVersion entry;
  // Points into the span given to accept, so it is valid only while those events stay where they
  // are.
  const Event* event = nullptr;
};

// The newest head seen for one author and entry id.
struct Head {
  std::uint64_t created_at = 0;
  std::string event;  // the entry event it points at
};

using GroupKey = std::pair<std::string, std::string>;  // (author, entry id)

// take_entries fills by_id and groups; take_pointers then fills withdrawn and heads. The withdrawn
// set holds event ids, not entry ids, so a withdrawal takes out one version and leaves the others.
// The groups map is ordered, which makes the results of accept come out by author and then entry
// id, whatever the order of arrival.
struct Tables {
  std::unordered_map<std::string, const Event*> by_id;
  std::map<GroupKey, std::vector<Version>> groups;
  std::unordered_set<std::string> withdrawn;
  std::map<GroupKey, Head> heads;
};

// First pass: the entry events, checked, each distinct document once per group.
void take_entries(std::span<const Event> events, Tables& tables, Sync& sync) {
  for (const Event& event : events) {
    if (event.kind != nostr::kb::entry_kind) continue;
    auto version = nostr::kb::parse_entry(event);
    if (!version) {
      // A bad event is reported and passed over, so the rest of the batch still counts.
      sync.problems.push_back(fmt::format("event {}: {}", short_text(event.id), version.error().display()));
      continue;
    }
    tables.by_id.insert_or_assign(event.id, &event);
    auto& group = tables.groups[GroupKey(event.pubkey, version->id)];
    // Sameness is judged by digest, and the first event with a document is the one kept. Two
    // documents with one version number but different digests both stay, so that choose can test
    // them for equivocation.
    const bool repeat = std::any_of(group.begin(), group.end(),
                                    [&](const Version& v) { return v.entry.digest == version->digest; });
    if (!repeat) group.push_back(Version{std::move(*version), &event});
  }
}

// What a withdrawal points at.
nostr::kb::Result<nostr::kb::Pointed> pointed_by_withdrawal(const Event& event) {
  // Reshaped into what parse_head returns, so take_pointers can handle withdrawals and heads on
  // one path.
  auto read = nostr::kb::parse_withdrawal(event);
  if (!read) return std::unexpected(std::move(read.error()));
  return nostr::kb::Pointed{std::move(read->id), read->version, std::move(read->pointer)};
}

// Second pass: withdrawals and heads that bind to an entry event of this sync.
void take_pointers(std::span<const Event> events, Tables& tables, Sync& sync) {
  // Needs by_id complete, which is why this is a second loop: a withdrawal may stand before its
  // entry in the batch.
  for (const Event& event : events) {
    const bool withdrawal = event.kind == nostr::kb::withdrawal_kind;
    if (!withdrawal && event.kind != nostr::kb::head_kind) continue;
    auto pointed = withdrawal ? pointed_by_withdrawal(event) : nostr::kb::parse_head(event);
    if (!pointed) {
      sync.problems.push_back(fmt::format("event {}: {}", short_text(event.id), pointed.error().display()));
      continue;
    }
    const auto target = tables.by_id.find(pointed->pointer.id);
    // A pointer to an event outside this batch has nothing to act on here, so it is dropped
    // without a problem sentence.
    if (target == tables.by_id.end()) continue;
    // The pointer must agree with its target event before it may withdraw or promote anything.
    if (auto bound = nostr::kb::bind(pointed->pointer, pointed->id, pointed->version, *target->second); !bound) {
      sync.problems.push_back(fmt::format("event {}: {}", short_text(event.id), bound.error().display()));
      continue;
    }
    if (withdrawal) {
      tables.withdrawn.insert(pointed->pointer.id);
      continue;
    }
    // The first head is stored and a later one replaces it only with a strictly greater time. Of
    // heads made at 100, 200 and 200, taken in that order, the second wins and the third is
    // ignored.
    auto [head, fresh] = tables.heads.try_emplace(GroupKey(event.pubkey, pointed->id),
                                                  Head{event.created_at, pointed->pointer.id});
    if (!fresh && event.created_at > head->second.created_at)
      head->second = Head{event.created_at, pointed->pointer.id};
  }
}

// Third pass for one group: the version its author stands behind, if any.
const Version* choose(const GroupKey& key, const std::vector<Version>& versions, const Tables& tables, Sync& sync) {
  std::set<std::uint64_t> barred;
  // Each pair of versions is compared once. A conflict bars the version number, not one document,
  // so the loop below passes over all documents that claim that number.
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = i + 1; j < versions.size(); ++j) {
      if (auto conflict = nostr::kb::equivocation(versions[i].entry, versions[j].entry)) {
        sync.problems.push_back(fmt::format("{} by {}: {}", key.second, short_text(key.first), conflict->display()));
        barred.insert(versions[i].entry.version);
      }
    }
  }
  const auto head = tables.heads.find(key);
  const Version* chosen = nullptr;
  bool withdrawn = false;
  // A usable head wins at once; otherwise the highest version number does. With versions 1, 2 and
  // 3 and a head on 2, the result is 2; if 2 is withdrawn, the head no longer counts and the
  // result is 3.
  for (const Version& version : versions) {
    // Tested before the head, so a head can't bring back a withdrawn version.
    if (tables.withdrawn.contains(version.event->id)) {
      withdrawn = true;
      continue;
    }
    if (barred.contains(version.entry.version)) continue;
    if (head != tables.heads.end() && version.event->id == head->second.event) return &version;
    if (chosen == nullptr || version.entry.version >= chosen->entry.version) chosen = &version;
  }
  // Recorded only when no version is left and at least one was withdrawn. If version 1 is
  // withdrawn and 2 stands, 2 is chosen and nothing is recorded. write_cache uses the record to
  // clear the author's old files.
  if (chosen == nullptr && withdrawn) sync.withdrawn.emplace_back(key.first, key.second);
  return chosen;
}

// The checks of a chosen version's document: an entry file that agrees with its
// event and passes lint. The problem sentence when it does not.
std::optional<std::string> document_problem(const EntryVersion& version, const lint::Corpus& corpus) {
  auto entry = xp_ledger::entry::Entry::parse(version.document);
  if (!entry) return entry.error().message();
  // The event and its document both state these three values. They must agree, because the cache
  // files are named by the event's id while load works from the parsed document.
  if (entry->id != version.id || entry->version != version.version ||
      xp_ledger::entry::to_string(entry->kind) != version.kind) {
    return std::string("the document's id, version, or kind disagrees with the event");
  }
  // The one entry is linted as a span of length one against the given corpus, and only the first
  // problem is reported.
  const std::vector<Problem> problems = lint::lint(std::span<const xp_ledger::entry::Entry>(&*entry, 1), corpus);
  if (!problems.empty()) return fmt::format("lint: {}", problems.front().message);
  return std::nullopt;
}

// ---- the cache ----

// Writes a cache file whole or not at all: through a temporary file beside it and a
// rename, so that a full disk never leaves a cut or empty file.
std::expected<void, std::error_code> write_cache_file(const std::filesystem::path& path, std::string_view bytes) {
  return platform::files::write_atomic(path, bytes, platform::files::creation_mode(0644));
}

// How long a sync waits for another sync's writing of the same cache.
constexpr std::chrono::seconds cache_lock_wait{30};

// The cache folder held for writing: an exclusive lock on the folder itself.
std::expected<platform::Fd, Error> hold_cache(const std::filesystem::path& dir) {
  // The folder must exist before it can be locked, as the lock is taken on the folder itself.
  if (auto made = platform::files::ensure_dir(dir, 0777, platform::files::Links::follow); !made) {
    return std::unexpected(Error::io(
        fmt::format("can't make {}: {}", dir.string(), platform::files::io_error_text(made.error())), made.error()));
  }
  auto locked = write::lock_folder(dir, cache_lock_wait);
  if (!locked) {
    // Only the busy case gets a new message; other errors pass through as they are.
    if (locked.error().kind() != Error::Kind::Busy) return std::unexpected(std::move(locked.error()));
    return std::unexpected(Error::busy(
        fmt::format("another kb sync is writing the cache in {}; nothing was cached. Try again once it has finished",
                    dir.string())));
  }
  // The caller must keep this descriptor until its writing is done, since the lock goes with it.
  return std::move(*locked);
}

// One cached event file checked as a sync checks it; the problem's reason otherwise.
std::expected<Cached, std::string> read_cached(const std::filesystem::path& file, const std::string& author) {
  auto bytes = platform::files::read_file(file, cached_event_limit, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) return std::unexpected(platform::files::io_error_text(bytes.error()));
  if (!platform::text::is_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  auto event = Event::from_text(*bytes);
  if (!event) return std::unexpected(std::move(event.error()));
  // The folder name stands for the author in load's ranking, so an event lying in another author's
  // folder is refused.
  if (event->pubkey != author) return std::unexpected(std::string("the event's author isn't the directory's"));
  auto version = nostr::kb::parse_entry(*event);
  if (!version) return std::unexpected(version.error().display());
  // The entry is parsed from the document inside the event, not from the Markdown file beside it.
  auto entry = xp_ledger::entry::Entry::parse(version->document);
  if (!entry) return std::unexpected(entry.error().message());
  return Cached{author, std::move(*entry), std::move(*event)};
}

// ---- loading ----

// Where an author's entries stand: 0 for the operator, 1 + the position in the
// trust list for a listed author, the last place for a stranger under mode all;
// none for an author whose entries are not used.
std::optional<std::size_t> author_rank(const std::string& author, const TrustConfig& trust,
                                       const std::optional<std::string>& own_key) {
  // The operator's key is tested first, so it ranks 0 even if the list names it too. With authors
  // A and B listed, A ranks 1 and B ranks 2.
  if (own_key && author == *own_key) return 0;
  // Under mode own the list has no effect, even when it names authors.
  if (trust.mode == Trust::Own) return std::nullopt;
  const auto listed = std::find(trust.authors.begin(), trust.authors.end(), author);
  if (listed != trust.authors.end()) return 1 + static_cast<std::size_t>(listed - trust.authors.begin());
  if (trust.mode == Trust::Listed) return std::nullopt;
  // The largest value sorts strangers after every listed author, and load compares against it to
  // recognise them.
  return std::numeric_limits<std::size_t>::max();
}

}  // namespace remote_detail

std::string_view to_string(Trust trust) { return remote_detail::trust_names[static_cast<std::size_t>(trust)]; }

// The match is exact: "listed" is found, "Listed" is not.
std::optional<Trust> parse_trust(std::string_view text) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (remote_detail::trust_names[i] == text) return static_cast<Trust>(i);
  }
  return std::nullopt;
}

// A file that can't be read or isn't UTF-8 gives the default settings, as does valid JSON that
// isn't an object. Broken JSON, an unknown mode or a bad author is an error, so a typing mistake
// doesn't quietly change whom the operator trusts.
std::expected<TrustConfig, Error> TrustConfig::read(const std::filesystem::path& path) {
  auto bytes = platform::files::read_file(path, remote_detail::trust_file_limit, platform::files::Links::follow);
  if (!bytes || !platform::text::is_utf8(*bytes)) return TrustConfig{};
  auto value = platform::json::read_text(*bytes);
  if (!value) return std::unexpected(Error::invalid(fmt::format("{}: {}", path.string(), value.error().message)));
  TrustConfig config;
  if (!value->is_object()) return config;
  // A mode that is missing or isn't a string leaves the default in place; only an unknown word is
  // refused.
  if (auto mode = value->find("mode"); mode != value->end() && mode->is_string()) {
    const std::string& text = mode->get_ref<const std::string&>();
    auto parsed = parse_trust(text);
    if (!parsed) {
      return std::unexpected(
          Error::invalid(fmt::format("{}: mode must be own, listed, or all, not {}", path.string(), text)));
    }
    config.mode = *parsed;
  }
  if (auto authors = value->find("authors"); authors != value->end() && authors->is_array()) {
    for (const auto& element : *authors) {
      const std::string text = element.is_string() ? element.get<std::string>() : std::string();
      auto key = xp_ledger::parse_key(text);
      if (!key) {
        return std::unexpected(
            Error::invalid(fmt::format("{}: {} isn't an npub or a hex public key", path.string(), text)));
      }
      // The parsed key is kept rather than the text as written, because author_rank compares it
      // with the authors of cached entries. The order of the list is kept too, as it decides the
      // ranks.
      config.authors.push_back(std::move(*key));
    }
  }
  return config;
}

// None when no home folder is found; the caller must handle that case.
std::optional<std::filesystem::path> trust_file() {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / ".velquarine" / "knowledge" / "trust.json";
}

std::optional<std::filesystem::path> default_dir() {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / ".velquarine" / "knowledge" / "remote";
}


// Builds the unsigned event for an entry file. The text goes in as given, while the id, version,
// kind and topics are taken from its parsed form.
std::expected<nostr::kb::Unsigned, Error> entry_event(std::string_view text) {
  auto entry = xp_ledger::entry::Entry::parse(text);
  if (!entry) return std::unexpected(Error::refused(entry.error().message()));
  std::vector<std::string> topics;
  for (const std::string& tag : entry->tags) {
    const std::string lower = platform::unicode::to_lower(tag);
    std::string topic;
    for (std::size_t i = 0; i < lower.size();) {
      // White space may take several bytes, so its full length is skipped and one hyphen put in
      // its place: "Rate Limits" becomes "rate-limits".
      if (const std::size_t blank = platform::text::white_space_length(std::string_view(lower).substr(i))) {
        topic.push_back('-');
        i += blank;
      } else {
        topic.push_back(lower[i++]);
      }
    }
    // Tested after lowercasing, so a tag "VQ:Draft" is left out just as "vq:draft" is.
    if (!topic.empty() && !topic.starts_with("vq:")) topics.push_back(std::move(topic));
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first. It also makes the
  // topics independent of the order of the tags.
  std::sort(topics.begin(), topics.end());
  topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
  auto event = nostr::kb::entry(entry->id, entry->version, xp_ledger::entry::to_string(entry->kind), topics, text);
  if (!event) return std::unexpected(Error::refused(fmt::format("{}: {}", entry->id, event.error().display())));
  return std::move(*event);
}

Sync accept(std::span<const nostr::domain::event::Event> events, const lint::Corpus& corpus) {
  Sync sync;
  remote_detail::Tables tables;
  remote_detail::take_entries(events, tables, sync);
  remote_detail::take_pointers(events, tables, sync);
  for (const auto& [key, versions] : tables.groups) {
    const remote_detail::Version* chosen = remote_detail::choose(key, versions, tables, sync);
    if (chosen == nullptr) continue;
    // The choice is final: if the chosen version fails here, no older version is tried in its
    // place, and the group gives a problem instead of an entry.
    if (auto problem = remote_detail::document_problem(chosen->entry, corpus)) {
      sync.problems.push_back(fmt::format("{} by {}: {}", key.second, remote_detail::short_text(key.first), *problem));
      continue;
    }
    sync.accepted.push_back(Accepted{key.first, chosen->entry, *chosen->event});
  }
  return sync;
}

// Judges one arriving event on its own. Whether a head or withdrawal matches its entry can't be
// seen here and is left to take_pointers.
std::optional<std::string> arrival_refusal(const nostr::domain::event::Event& event,
                                           std::span<const std::string> authors) {
  const bool known_kind = event.kind == nostr::kb::entry_kind || event.kind == nostr::kb::withdrawal_kind ||
                          event.kind == nostr::kb::head_kind;
  if (!known_kind) return std::string("a kind sync doesn't ask for");
  // An empty author list means no restriction. The kind and author tests come before the parsing,
  // which is more work.
  if (!authors.empty() && std::find(authors.begin(), authors.end(), event.pubkey) == authors.end()) {
    return std::string("an author sync wasn't asked for");
  }
  std::optional<nostr::contracts::error::ContractError> refused;
  if (event.kind == nostr::kb::entry_kind) {
    if (auto read = nostr::kb::parse_entry(event); !read) refused = std::move(read.error());
  } else if (event.kind == nostr::kb::withdrawal_kind) {
    if (auto read = nostr::kb::parse_withdrawal(event); !read) refused = std::move(read.error());
  } else if (auto read = nostr::kb::parse_head(event); !read) {
    refused = std::move(read.error());
  }
  if (refused) return refused->display();
  return std::nullopt;
}

// Applies to one entry event the parse and document checks that accept applies, without weighing
// it against other versions, heads or withdrawals.
std::optional<std::string> refusal(const nostr::domain::event::Event& event, const lint::Corpus& corpus) {
  auto version = nostr::kb::parse_entry(event);
  if (!version) {
    // Both conditions are needed: the code alone doesn't say which limit was passed, and this
    // sentence is right only when the content itself is too long.
    if (version.error().code == nostr::contracts::error::RefusalCode::LimitExceeded &&
        event.content.size() > nostr::kb::content_ceiling) {
      return fmt::format("its event content is {} bytes, over the {}-byte limit of every reader", event.content.size(),
                         nostr::kb::content_ceiling);
    }
    return version.error().display();
  }
  return remote_detail::document_problem(*version, corpus);
}

std::expected<void, Error> write_cache(const std::filesystem::path& dir, const Sync& sync) {
  std::set<std::string> authors;
  for (const Accepted& accepted : sync.accepted) authors.insert(accepted.author);
  // Authors with nothing but withdrawals are included, so their folders are emptied below even
  // though no new file is written for them.
  for (const auto& [author, id] : sync.withdrawn) authors.insert(author);
  // Without authors the cache isn't touched or even created. Folders of authors outside this sync
  // are likewise left as they are.
  if (authors.empty()) return {};
  // Two syncs into one cache take turns, so that each author's folder is one sync's whole.
  auto held = remote_detail::hold_cache(dir);
  if (!held) return std::unexpected(std::move(held.error()));
  for (const std::string& author : authors) {
    const std::filesystem::path folder = dir / author;
    std::error_code ignored;
    // The old folder goes first, so entries that were cached before but not accepted this time
    // don't linger.
    std::filesystem::remove_all(folder, ignored);
    // The cache folder itself may be reached through a link, but an author's folder may not.
    if (auto made = platform::files::ensure_dir(folder, 0777, platform::files::Links::refuse); !made) {
      return std::unexpected(
          Error::io(fmt::format("can't make {}: {}", folder.string(), platform::files::io_error_text(made.error())),
                    made.error()));
    }
    for (const Accepted& accepted : sync.accepted) {
      if (accepted.author != author) continue;
      const std::string& id = accepted.entry.id;
      auto written = remote_detail::write_cache_file(folder / (id + std::string(remote_detail::event_suffix)),
                                                     accepted.event.to_pretty());
      // The second file is written only if the first succeeded, so the one check below covers
      // both.
      if (written) written = remote_detail::write_cache_file(folder / (id + ".md"), accepted.entry.document);
      if (!written) {
        return std::unexpected(Error::io(fmt::format("can't write {} under {}: {}", id, folder.string(),
                                                     platform::files::io_error_text(written.error())),
                                         written.error()));
      }
    }
  }
  return {};
}

// A cache folder that can't be listed reads as an empty cache, not as an error. Bad event files
// become problem sentences, while folders not named by a key are skipped silently.
CacheRead read_cache(const std::filesystem::path& dir) {
  struct File {
    std::filesystem::path path;
    std::string name;  // the path as lossy UTF-8
    std::string author;
    // Starts as an error with no text until a worker stores the real result.
    std::expected<Cached, std::string> read = std::unexpected(std::string());
  };
  std::vector<File> files;
  for (const auto& folder : sorted_listing(dir).value_or(std::vector<std::filesystem::path>{})) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) continue;
    const std::string author = platform::text::utf8_lossy(folder.filename().string());
    if (!xp_ledger::parse_key(author)) continue;
    auto listed = sorted_listing(folder);
    if (!listed) continue;
    for (auto& file : *listed) {
      // Made before the path is moved into the File on the next line.
      std::string name = platform::text::utf8_lossy(file.string());
      if (name.ends_with(remote_detail::event_suffix)) files.push_back(File{std::move(file), std::move(name), author});
    }
  }
  // Each file is checked on its own (a signature, an entry parse): large caches
  // share the work among a few threads, and the results are taken in order.
  for_each_shared(files.size(), [&files](std::size_t i) {
    files[i].read = remote_detail::read_cached(files[i].path, files[i].author);
  });
  CacheRead out;
  for (File& file : files) {
    if (file.read) {
      out.entries.push_back(std::move(*file.read));
    } else {
      out.problems.push_back(fmt::format("{}: {}", file.name, file.read.error()));
    }
  }
  return out;
}

// Cached entries can only add to the local base, not replace any of it. A local base that fails to
// load is an error, whereas unreadable cache files are listed in problems and the rest is still
// loaded.
std::expected<Loaded, Error> load(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& cache,
                                  const TrustConfig& trust, const std::optional<std::string>& own_key,
                                  bool with_candidates) {
  Base::Read read = Base::read(dir);
  // Collected before Base::load consumes the read, so it also holds ids that load may leave out,
  // such as local candidates when they aren't wanted. A cached entry therefore can't take the
  // place of a local one that isn't shown.
  std::unordered_set<std::string> local_ids;
  for (const auto& entry : read.base.entries) local_ids.insert(entry.id);
  auto base = Base::load(std::move(read), dir, with_candidates);
  if (!base) return std::unexpected(std::move(base.error()));
  Loaded loaded;
  loaded.entries = std::move(base->entries);
  // Local entries come first, so this count also marks where the cached ones begin.
  loaded.local = loaded.entries.size();
  if (!cache) return loaded;

  CacheRead cached = read_cache(*cache);
  loaded.problems = std::move(cached.problems);
  struct Ranked {
    std::size_t rank;
    Cached* cached;
  };
  std::vector<Ranked> ranked;
  for (Cached& entry : cached.entries) {
    // Keeps a pointer into cached.entries, which must not grow or shrink while ranked is in use.
    if (auto rank = remote_detail::author_rank(entry.author, trust, own_key)) ranked.push_back({*rank, &entry});
  }
  // Rank decides first. Strangers all share one rank, so the author key and entry id settle their
  // order and make the result repeatable.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return std::tie(a.rank, a.cached->author, a.cached->entry.id) <
           std::tie(b.rank, b.cached->author, b.cached->entry.id);
  });
  std::unordered_set<std::string> taken;
  for (const auto& entry : loaded.entries) taken.insert(entry.id);
  using xp_ledger::entry::Status;
  constexpr std::size_t stranger = std::numeric_limits<std::size_t>::max();
  for (const Ranked& item : ranked) {
    xp_ledger::entry::Entry& entry = item.cached->entry;
    if (entry.status == Status::Withdrawn) continue;
    // An author's own admission counts only if the operator trusts that author. This must come
    // before the next test: a stranger's admitted entry becomes a candidate and is then dropped
    // unless candidates were asked for.
    if (entry.status == Status::Admitted && item.rank == stranger) entry.status = Status::Candidate;
    if (entry.status == Status::Candidate && !with_candidates) continue;
    // The first holder of an id wins. If A at rank 1 and B at rank 2 both offer "net.retry", A's
    // is loaded and B's adds one to shadowed. Entries dropped above aren't counted.
    if (local_ids.contains(entry.id) || taken.contains(entry.id)) {
      ++loaded.shadowed;
      continue;
    }
    taken.insert(entry.id);
    // Set from the key the event was checked against, replacing any author the document gives.
    entry.author = xp_ledger::npub(item.cached->author);
    ++loaded.by_author[item.cached->author];
    loaded.entries.push_back(std::move(entry));
  }
  return loaded;
}

}  // namespace knowledge::remote
