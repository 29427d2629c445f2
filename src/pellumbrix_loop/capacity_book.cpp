// The capacity book "capacity.json" and the file discipline it shares with the
// usage book.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "nostr/contracts/json.h"
#include "pellumbrix_loop/account.h"
#include "pellumbrix_loop/book_file.h"
#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/usage.h"
#include "platform/civil_date.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/locked_file.h"
#include "platform/record.h"
#include "platform/saturating.h"
#include "platform/stream.h"

namespace pellumbrix_loop {
namespace book_file {

// Books hold a few entries; a file beyond this is no book.
constexpr std::size_t kBookLimit = 64 * 1024 * 1024;

// Gives none for whatever failure the locked read reports, so a caller can't tell a file that was
// never written from one that could not be read; both count as no book.
std::optional<std::string> read_book(const std::filesystem::path& path) {
  auto bytes = platform::locked_file::read_locked(path, kBookLimit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The lock comes before the read, so `change` sees what the last writer left and no other writer
// that takes this lock can slip in between read and rewrite. `change` runs while the lock is held,
// so it should stay short and must not come back to this function for the same file.
Result<void> rewrite_locked(platform::Fd file, const std::filesystem::path& path,
                            const std::function<std::string(std::string_view current)>& change) {
  if (!platform::locked_file::lock(file.get(), platform::locked_file::Lock::exclusive)) {
    return std::unexpected(Error::io(fmt::format("cannot lock {}", path.string())));
  }
  auto current = platform::locked_file::read_from(file.get(), kBookLimit);
  if (!current) return std::unexpected(Error::io(fmt::format("cannot read {}", path.string())));
  // The new text is complete before the file is touched: if `change` throws, the old book stays as
  // it was.
  const std::string text = change(*current);
  if (!platform::locked_file::rewrite(file.get(), text)) {
    return std::unexpected(Error::io(fmt::format("cannot write {}", path.string())));
  }
  return {};
}

// True for an empty text too. That is how `record_with` tells a file that `open_private` has just
// made from a damaged book worth keeping.
bool blank(std::string_view bytes) { return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The list goes out through `read_list`, not through the result. The schema is compared last, so
// `read_list` may already have run when this gives false, and the caller must then drop what it
// collected.
bool parse_book(std::string_view bytes, std::string_view schema, std::string_view list_name,
                const std::function<std::expected<void, std::string>(const capacity::Json& list)>& read_list) {
  // The strict reader is the fast one. It refuses integers beyond 2^53, which a book
  // may hold (times saturate at the largest one), and a key given twice; such a text
  // is read again by the text reader, which keeps both, and the record rules decide.
  std::optional<capacity::Json> value;
  if (auto strict = nostr::contracts::json::parse_strict_bounded(bytes, kBookLimit)) {
    value = std::move(*strict);
  } else {
    platform::json::TextOptions options;
    options.keep_duplicates = true;
    auto lenient = platform::json::read_text(bytes, options);
    if (!lenient) return false;
    value = std::move(*lenient);
  }
  std::string found;
  auto read = platform::record::read(
      *value, {"Book", false, true},
      {platform::record::required("schema", found),
       platform::record::Field{list_name, platform::record::Presence::Required, read_list}});
  // The schema must match to the last character: a text that ends in "v2" where "v1" is asked for
  // is no book, even if its list reads well.
  return read && found == schema;
}

// Each slot has two layers: the outer optional says whether the lookup was made, the inner one
// whether it found a login. The lookup therefore runs at most once per provider, however many
// refusals ask. The reference points into the slot and must not outlive this object.
const std::optional<std::string>& CurrentLogins::of(capacity::Provider provider) {
  auto& slot = slots_[provider.value()];
  if (!slot) {
    std::optional<std::string> fingerprint;
    if (auto identity = lookup_(provider)) fingerprint = account::fingerprint(folder_, provider, *identity);
    // A lookup that found nothing is stored as well, or every further refusal of that provider
    // would repeat it.
    slot.emplace(std::move(fingerprint));
  }
  return *slot;
}

}  // namespace book_file

namespace capacity {
namespace book_detail {

// The order is that of the enumerators, codex first and grok last, not that of the names.
bool provider_order(const Refusal& a, const Refusal& b) { return a.provider < b.provider; }

}  // namespace book_detail

std::optional<Book> Book::parse(std::string_view bytes) {
  auto refusals = book_file::parse_book_list<Refusal>(bytes, kBookSchema, "refusals", refusal_from_json);
  if (!refusals) return std::nullopt;
  // The schema needs no copying: a text that got this far carried `kBookSchema`, which is also the
  // member's default.
  Book book;
  book.refusals = std::move(*refusals);
  return book;
}

Book Book::load(const std::filesystem::path& folder) { return load_with(folder, account::identify); }

Book Book::load_with(const std::filesystem::path& folder, const LoginLookup& lookup) {
  Book book;
  if (auto bytes = book_file::read_book(folder / "capacity.json")) {
    if (auto parsed = parse(*bytes)) book = std::move(*parsed);
  }
  // The two filters run on the loaded copy only; what they drop stays in the file until a later
  // `record` rewrites it.
  book_file::CurrentLogins logins(folder, lookup);
  std::erase_if(book.refusals, [&](const Refusal& refusal) {
    const auto& current = logins.of(refusal.provider);
    // A refusal goes only when both fingerprints are known and differ. One tagged "a" is dropped
    // while the login is "b", but stays when no login is found, and an untagged one stays under
    // any login.
    return current && refusal.account && *refusal.account != *current;
  });
  book.lifted_by(usage::Book::load_with(folder, lookup));
  return book;
}

bool Book::has_capacity(Provider provider, std::uint64_t now) const { return blocking(provider, now) == nullptr; }

// `until` itself is already free: with until 1000 the provider is blocked at 999 and has capacity
// at 1000. The pointer leads into `refusals`, so a `merge` or any other change to the list makes
// it invalid.
const Refusal* Book::blocking(Provider provider, std::uint64_t now) const {
  for (const auto& refusal : refusals) {
    if (refusal.provider == provider && now < refusal.until) return &refusal;
  }
  return nullptr;
}

// None means that at least one provider is free now, or that the list is empty. With codex blocked
// until 500 and vertex until 300, the answer at 100 is 300; at 300 vertex is free, so there is
// none.
std::optional<std::uint64_t> Book::earliest_reset(std::span<const Provider> providers, std::uint64_t now) const {
  std::optional<std::uint64_t> earliest;
  for (const auto provider : providers) {
    const Refusal* blocked = blocking(provider, now);
    if (blocked == nullptr) return std::nullopt;
    earliest = earliest ? std::min(*earliest, blocked->until) : blocked->until;
  }
  return earliest;
}

void Book::merge(Refusal refusal) {
  // Taken out first because the refusal is moved away below. With an observation at 1000, another
  // provider's refusal until 1000 is dropped and one until 1001 is kept.
  const std::uint64_t now = refusal.observed_at;
  std::erase_if(refusals, [&](const Refusal& old) { return old.provider == refusal.provider || old.until <= now; });
  refusals.push_back(std::move(refusal));
  // Stable, so that several refusals of one other provider keep their order, on which `blocking`
  // depends when it returns the first match.
  std::stable_sort(refusals.begin(), refusals.end(), book_detail::provider_order);
}

void Book::lifted_by(const usage::Book& usage) {
  std::erase_if(refusals, [&](const Refusal& refusal) {
    if (refusal.kind != Kind::usage_limit) return false;
    auto entry = std::find_if(usage.entries.begin(), usage.entries.end(),
                              [&](const usage::Entry& e) { return e.provider == refusal.provider; });
    if (entry == usage.entries.end() || !entry->reading) return false;
    const usage::Reading& reading = *entry->reading;
    // The reading must be strictly newer, since one from the same second may predate the refusal.
    // It must also hold at least one window: an empty reading shows no limit, but proves nothing
    // about its being lifted.
    return reading.observed_at > refusal.observed_at && !reading.windows.empty() && !reading.limit_reached &&
           !reading.limiting_reset();
  });
}

// `Json` keeps insertion order, so the schema is written first and the refusals follow in list
// order.
std::string Book::text() const {
  Json document = Json::object();
  document["schema"] = schema;
  Json list = Json::array();
  for (const auto& refusal : refusals) list.push_back(to_json(refusal));
  document["refusals"] = std::move(list);
  return platform::json::pretty(document);
}

Refusal Refusal::with_probed_reset(const usage::Book& usage) const {
  if (resets_at) return *this;
  auto entry = std::find_if(usage.entries.begin(), usage.entries.end(),
                            [&](const usage::Entry& e) { return e.provider == provider; });
  if (entry == usage.entries.end() || !entry->reading) return *this;
  const usage::Reading& reading = *entry->reading;
  // The reading must be less than `kFreshSeconds` old at the time of the refusal; a reading made
  // after the refusal passes too. The sum saturates, so a huge observation time can't wrap and
  // make a fresh reading look stale.
  if (observed_at >= platform::saturating::add(reading.observed_at, usage::kFreshSeconds)) return *this;
  auto reset = reading.limiting_reset();
  if (!reset || *reset <= observed_at) return *this;
  Refusal probed = *this;
  probed.kind = Kind::usage_limit;
  probed.resets_at = reset;
  // Only `until` is capped. A reset 40 days ahead stays in `resets_at` as reported, while the
  // block ends after 2,678,400 seconds, which is 31 days. The check above keeps `until` later than
  // the observation.
  probed.until = std::min(*reset, platform::saturating::add(observed_at, kMaxBlock));
  return probed;
}

Result<Book> record(const std::filesystem::path& folder, const Refusal& refusal) {
  return record_with(folder, refusal, account::identify);
}

Result<Book> record_with(const std::filesystem::path& folder, Refusal refusal, const LoginLookup& lookup) {
  const std::filesystem::path path = folder / "capacity.json";
  auto opened = open_private(folder, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // An account the refusal already carries is kept. The lookup runs before the file is locked, so
  // a slow one doesn't hold up other readers and writers.
  if (!refusal.account) {
    if (auto identity = lookup(refusal.provider))
      refusal.account = account::fingerprint(folder, refusal.provider, *identity);
  }
  Book written;
  auto done = book_file::rewrite_locked(std::move(*opened), path, [&](std::string_view current) {
    auto book = Book::parse(current);
    if (!book) {
      // The copy has to be made here, before the rewrite replaces the damaged text. If it fails,
      // recording goes on with a new book all the same.
      if (!book_file::blank(current)) (void)set_aside(path, current, refusal.observed_at);
      book.emplace();
    }
    book->merge(refusal);
    // The result is the whole book as written, including refusals of other logins that `load_with`
    // would leave out. It is returned only if the rewrite succeeds.
    written = *book;
    return book->text();
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return written;
}

std::string utc(std::uint64_t time) {
  // Seconds are cut off, not rounded. For 1,700,000,000 the part of the day is 80,000 seconds: 22
  // full hours, then 800 seconds, which give 13 minutes.
  return fmt::format("{} {:02}:{:02} UTC", platform::civil_date::utc_date(time), (time % 86'400) / 3'600,
                     (time % 3'600) / 60);
}

Result<platform::Fd> open_private(const std::filesystem::path& folder, const std::filesystem::path& path) {
  // The folder comes first, because the file can't be created while its folder is missing.
  if (!platform::files::ensure_private_dir(folder)) {
    return std::unexpected(Error::io(fmt::format("cannot create {}", folder.string())));
  }
  auto file = platform::locked_file::open_shared_file(path, 0600);
  if (!file) return std::unexpected(Error::io(fmt::format("cannot open {}", path.string())));
  return std::move(*file);
}

std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view bytes,
                                               std::uint64_t now) {
  std::filesystem::path copy = path;
  // `+=` appends to the name without a path separator, so "capacity.json" at 1700000000 becomes
  // "capacity.json.damaged-1700000000" in the same folder. Two copies with the same time share one
  // name.
  copy += fmt::format(".damaged-{}", now);
  if (!platform::files::write_atomic(copy, bytes, 0600)) {
    (void)platform::stream::write_line(
        stderr, fmt::format("pellumbrix: {} does not read as a book and could not be kept aside; starting a new one",
                            path.string()));
    return std::nullopt;
  }
  (void)platform::stream::write_line(
      stderr, fmt::format("pellumbrix: {} does not read as a book; kept it as {} and started a new one", path.string(),
                          copy.string()));
  return copy;
}

}  // namespace capacity
}  // namespace pellumbrix_loop
