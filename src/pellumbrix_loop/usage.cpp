/*
 * Keeps a book of how much of each provider's usage limits is spent, stored as JSON in
 * `usage.json`. Stored text goes through the record readers into entries, and the matching JSON
 * builders write them back, so the two sides must agree on field names and on which fields may be
 * absent. Two converters turn outside data, a Claude usage answer and a rate limit event, into the
 * same window form, with fractions from 0 to 1 and reset times in Unix seconds. Updates replace a
 * provider's entry as a whole, and questions about limits are answered only from readings that are
 * still fresh.
 */
#include "pellumbrix_loop/usage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "pellumbrix_loop/account.h"
#include "pellumbrix_loop/book_file.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/saturating.h"
#include "quorb_engine_status/limit.h"

namespace pellumbrix_loop::usage {
namespace usage_detail {

namespace record = platform::record;

// The position in this table is the enumerator's value: the readers cast the index found to
// `WindowName` and `to_string` indexes with it. Adding or moving a name must be done in the enum
// and here together, and the names are also what stored books contain.
constexpr std::string_view kWindowNames[] = {"five_hour", "seven_day", "primary", "secondary", "seven_day_top_model"};
// Tied to the order of `Failure` in the same way.
constexpr std::string_view kFailureNames[] = {"no_credential", "expired",   "unauthorized", "rate_limited",
                                              "status",        "malformed", "network",      "unsupported"};

record::Result<WindowName> read_window_name(const Json& v) {
  auto index = record::variant(v, kWindowNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<WindowName>(*index);
}

record::Result<Failure> read_failure(const Json& v) {
  auto index = record::variant(v, kFailureNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Failure>(*index);
}

record::Result<Window> read_window(const Json& v) {
  Window window;
  auto r = record::read(
      v, {"Window", false, true},
      {record::required("window", window.window, read_window_name),
       record::required("used_fraction", window.used_fraction), record::optional("resets_at", window.resets_at),
       record::optional("length_seconds", window.length_seconds)});
  if (!r) return std::unexpected(std::move(r.error()));
  return window;
}

record::Result<Reading> read_reading(const Json& v) {
  Reading reading;
  auto r = record::read(v, {"Reading", false, true},
                        {record::required("provider", reading.provider, capacity::provider_from_json),
                         record::required("observed_at", reading.observed_at),
                         record::required("windows", reading.windows,
                                          [](const Json& list) { return record::list<Window>(list, read_window); }),
                         record::defaulted("limit_reached", reading.limit_reached),
                         record::optional("plan", reading.plan), record::optional("account", reading.account)});
  if (!r) return std::unexpected(std::move(r.error()));
  return reading;
}

record::Result<Entry> read_entry(const Json& v) {
  Entry entry;
  auto r = record::read(
      v, {"Entry", false, true},
      {record::required("provider", entry.provider, capacity::provider_from_json),
       record::required("attempted_at", entry.attempted_at), record::required("next_probe_at", entry.next_probe_at),
       record::optional("reading", entry.reading, read_reading),
       record::optional("failure", entry.failure, read_failure)});
  if (!r) return std::unexpected(std::move(r.error()));
  return entry;
}

// An absent optional is left out of the object and not written as null, which fits the `optional`
// fields of `read_window`.
Json window_json(const Window& window) {
  Json out = Json::object();
  out["window"] = to_string(window.window);
  out["used_fraction"] = window.used_fraction;
  if (window.resets_at) out["resets_at"] = *window.resets_at;
  if (window.length_seconds) out["length_seconds"] = *window.length_seconds;
  return out;
}

Json reading_json(const Reading& reading) {
  Json out = Json::object();
  out["provider"] = reading.provider.name();
  out["observed_at"] = reading.observed_at;
  Json windows = Json::array();
  for (const auto& window : reading.windows) windows.push_back(window_json(window));
  out["windows"] = std::move(windows);
  // Written only when true; `read_reading` has it as a defaulted field, so a missing one is no
  // error.
  if (reading.limit_reached) out["limit_reached"] = true;
  if (reading.plan) out["plan"] = *reading.plan;
  if (reading.account) out["account"] = *reading.account;
  return out;
}

Json entry_json(const Entry& entry) {
  Json out = Json::object();
  out["provider"] = entry.provider.name();
  out["attempted_at"] = entry.attempted_at;
  out["next_probe_at"] = entry.next_probe_at;
  if (entry.reading) out["reading"] = reading_json(*entry.reading);
  if (entry.failure) out["failure"] = to_string(*entry.failure);
  return out;
}

// The total order of 64-bit floats (negative zero below positive zero).
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  // For a negative number the shift gives all ones, and as unsigned shifted once more it becomes a
  // mask of every bit but the sign. Flipping those bits makes a larger magnitude sort lower, as
  // signed integers need. Negative zero becomes -1, just below the 0 of positive zero; positive
  // numbers pass unchanged.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

// The pointer goes into the vector, so it is valid only until the entries are changed; null means
// the provider has no entry.
const Entry* first_entry(const std::vector<Entry>& entries, Provider provider) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.provider == provider; });
  return it == entries.end() ? nullptr : &*it;
}

// Windows sort by enumerator value, not by how full they are or when they reset.
bool window_order(const Window& a, const Window& b) { return a.window < b.window; }
bool entry_order(const Entry& a, const Entry& b) { return a.provider < b.provider; }

// Claude Code's usage answer.
struct ClaudeLimit {
  std::optional<double> utilization;  // percent
  std::optional<std::string> resets_at;
};
struct ClaudeUsage {
  std::optional<ClaudeLimit> five_hour;
  std::optional<ClaudeLimit> seven_day;
};

record::Result<ClaudeLimit> read_claude_limit(const Json& v) {
  ClaudeLimit limit;
  auto r = record::read(
      v, {"Limit"},
      {record::optional("utilization", limit.utilization), record::optional("resets_at", limit.resets_at)});
  if (!r) return std::unexpected(std::move(r.error()));
  return limit;
}

record::Result<ClaudeUsage> read_claude_usage(const Json& v) {
  ClaudeUsage usage;
  auto r = record::read(v, {"Usage"},
                        {record::optional("five_hour", usage.five_hour, read_claude_limit),
                         record::optional("seven_day", usage.seven_day, read_claude_limit)});
  if (!r) return std::unexpected(std::move(r.error()));
  return usage;
}

// Two ASCII digits at `at`, or none.
std::optional<unsigned> two_digits(std::string_view text, std::size_t at) {
  // Checked before any access, so callers may pass a position near or past the end and get none.
  if (at + 2 > text.size()) return std::nullopt;
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
  return static_cast<unsigned>((a - '0') * 10 + (b - '0'));
}

}  // namespace usage_detail

std::string_view to_string(WindowName name) { return usage_detail::kWindowNames[static_cast<std::size_t>(name)]; }
std::string_view to_string(Failure failure) { return usage_detail::kFailureNames[static_cast<std::size_t>(failure)]; }

const Window* Reading::fullest() const {
  const Window* best = nullptr;
  for (const auto& window : windows) {
    // With `>=` the later of two equally full windows wins. The integer keys give every pair of
    // floats a definite order, which plain comparison does not do for NaN.
    if (best == nullptr ||
        usage_detail::total_order_key(window.used_fraction) >= usage_detail::total_order_key(best->used_fraction)) {
      best = &window;
    }
  }
  // Null when there are no windows; callers check for that.
  return best;
}

std::optional<std::uint64_t> Reading::limiting_reset() const {
  std::optional<std::uint64_t> latest;
  for (const auto& window : windows) {
    // A window counts as limiting from 95 percent used. Of several the latest reset is taken, as
    // the earlier ones leave another window still full: 0.97 resetting at 1000 and 0.96 at 5000
    // give 5000.
    if (window.used_fraction >= 0.95 && window.resets_at) latest = std::max(latest.value_or(0), *window.resets_at);
  }
  if (latest) return latest;
  // Reached when the limit is flagged but no window that is nearly full has a reset time.
  // `fullest` cannot be null here because the windows were just checked, though its own reset time
  // may still be absent.
  if (limit_reached && !windows.empty()) return fullest()->resets_at;
  return std::nullopt;
}

std::optional<Book> Book::parse(std::string_view bytes) {
  auto entries = book_file::parse_book_list<Entry>(bytes, kBookSchema, "entries", usage_detail::read_entry);
  // One bad entry or a wrong schema costs the whole book; nothing is kept in part.
  if (!entries) return std::nullopt;
  Book book;
  book.entries = std::move(*entries);
  return book;
}

Book Book::load(const std::filesystem::path& folder) { return load_with(folder, account::identify); }

Book Book::load_with(const std::filesystem::path& folder, const LoginLookup& lookup) {
  Book book;
  if (auto bytes = book_file::read_book(folder / "usage.json")) {
    // A file that can't be read or parsed leaves the book empty and reports no error, so loading
    // always gives a usable value.
    if (auto parsed = parse(*bytes)) book = std::move(*parsed);
  }
  book.forget_other_logins(folder, lookup);
  return book;
}

void Book::forget_other_logins(const std::filesystem::path& folder, const LoginLookup& lookup) {
  book_file::CurrentLogins logins(folder, lookup);
  std::erase_if(entries, [&](const Entry& entry) {
    if (!entry.reading) return false;
    const auto& current = logins.of(entry.provider);
    // An entry goes only when both accounts are known and differ. If the current login or the
    // reading's account is unknown, the entry stays. Removal takes the attempt and probe times
    // along with the reading, as they sit in the same entry.
    return current && entry.reading->account && *entry.reading->account != *current;
  });
}

const Reading* Book::reading(Provider provider, std::uint64_t now) const {
  const Entry* entry = usage_detail::first_entry(entries, provider);
  if (entry == nullptr || !entry->reading) return nullptr;
  // The end is exclusive: a reading is stale at exactly `observed_at` plus `kFreshSeconds`. The
  // saturating sum keeps a huge stored time from wrapping round to a small one.
  if (now >= platform::saturating::add(entry->reading->observed_at, kFreshSeconds)) return nullptr;
  return &*entry->reading;
}

bool Book::near_limit(Provider provider, std::uint8_t percent, std::uint64_t now) const {
  const Reading* fresh = reading(provider, now);
  // No reading and a stale one both answer false, so false means "not known to be near" and not
  // "there is room".
  if (fresh == nullptr) return false;
  // The flag wins over the fractions, even when no window is listed.
  if (fresh->limit_reached) return true;
  const Window* fullest = fresh->fullest();
  if (fullest == nullptr) return false;
  // The percentage is turned into a fraction to match the windows: 90 is met from 0.9 on.
  return fullest->used_fraction >= static_cast<double>(percent) / 100.0;
}

void Book::apply(Entry entry) {
  // Copied out first, because `entry` is moved from below while the provider is still needed by
  // the erase.
  const Provider provider = entry.provider;
  // Removing every entry of the provider before adding one keeps at most one per provider, even if
  // the parsed file held duplicates.
  std::erase_if(entries, [&](const Entry& e) { return e.provider == provider; });
  entries.push_back(std::move(entry));
  std::stable_sort(entries.begin(), entries.end(), usage_detail::entry_order);
}

// Merges a single observed window into the provider's entry. With no entry a new one is made, with
// a failure-only entry the reading is added, and otherwise only the window of the same name is
// replaced.
void Book::report(Provider provider, const Window& window, std::uint64_t now) {
  Reading fresh;
  fresh.provider = provider;
  fresh.observed_at = now;
  fresh.windows = {window};
  const Entry* found = usage_detail::first_entry(entries, provider);
  Entry entry;
  if (found == nullptr) {
    entry.provider = provider;
    entry.attempted_at = now;
    entry.next_probe_at = now;
    entry.reading = std::move(fresh);
  } else if (!found->reading) {
    // The copy keeps the probe times and the recorded failure. It must be a copy, as `apply`
    // erases the element `found` points to.
    entry = *found;
    entry.reading = std::move(fresh);
  } else {
    // Plan, account and the limit flag carry over from the stored reading; a window report has
    // none of these.
    entry = *found;
    Reading& reading = *entry.reading;
    std::erase_if(reading.windows, [&](const Window& w) { return w.window == window.window; });
    reading.windows.push_back(window);
    std::stable_sort(reading.windows.begin(), reading.windows.end(), usage_detail::window_order);
    // The time belongs to the reading as a whole, so the windows kept from before take it too.
    reading.observed_at = now;
  }
  apply(std::move(entry));
}

std::string Book::text() const {
  Json document = Json::object();
  document["schema"] = schema;
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(usage_detail::entry_json(entry));
  document["entries"] = std::move(list);
  return platform::json::pretty(document);
}

std::expected<Reading, Failure> parse_claude(std::string_view bytes, std::uint64_t now) {
  platform::json::TextOptions options;
  options.keep_duplicates = true;
  auto value = platform::json::read_text(bytes, options);
  if (!value) return std::unexpected(Failure::malformed);
  auto usage = usage_detail::read_claude_usage(*value);
  if (!usage) return std::unexpected(Failure::malformed);
  // Upper bound for reset times, so that a far-off date in the answer can't reach beyond
  // `kMaxBlock` from now.
  const std::uint64_t cap = platform::saturating::add(now, capacity::kMaxBlock);
  Reading reading;
  reading.provider = Provider::claude;
  reading.observed_at = now;
  // Pairs each limit of the answer with its window name and length in seconds (5 hours and 7
  // days). Pointers are used so that the limits aren't copied; they stay valid as long as `usage`
  // does.
  const std::pair<const std::optional<usage_detail::ClaudeLimit>*, std::pair<WindowName, std::uint64_t>> limits[] = {
      {&usage->five_hour, {WindowName::five_hour, 18'000}}, {&usage->seven_day, {WindowName::seven_day, 604'800}}};
  for (const auto& [limit, shape] : limits) {
    // A limit without a utilization is skipped before its reset time is looked at, so a bad time
    // there does no harm.
    if (!*limit || !(*limit)->utilization) continue;
    Window window;
    window.window = shape.first;
    window.length_seconds = shape.second;
    if ((*limit)->resets_at) {
      auto reset = rfc3339(*(*limit)->resets_at);
      // From here on a bad value rejects the whole answer, including a window already accepted,
      // and not just this limit.
      if (!reset) return std::unexpected(Failure::malformed);
      window.resets_at = std::min(*reset, cap);
    }
    const double utilization = *(*limit)->utilization;
    // Up to half a percent over is taken as full and clamped below: 100.3 gives 1.0, while 101 is
    // malformed. 42 becomes 0.42.
    if (!std::isfinite(utilization) || utilization < 0 || utilization > 100.5) {
      return std::unexpected(Failure::malformed);
    }
    window.used_fraction = std::min(utilization / 100.0, 1.0);
    reading.windows.push_back(window);
  }
  // An answer that yields no window counts as a failure, so a returned reading has at least one.
  if (reading.windows.empty()) return std::unexpected(Failure::malformed);
  return reading;
}

std::optional<Window> rate_limit_window(const Json& event, std::uint64_t now) {
  if (!event.is_object()) return std::nullopt;
  auto type = event.find("rateLimitType");
  if (type == event.end() || !type->is_string()) return std::nullopt;
  const std::string& name = type->get_ref<const std::string&>();
  Window window;
  if (name == "five_hour") {
    window.window = WindowName::five_hour;
    window.length_seconds = 18'000;
  } else if (name == "seven_day") {
    window.window = WindowName::seven_day;
    window.length_seconds = 604'800;
  } else if (name == "seven_day_opus") {
    window.window = WindowName::seven_day_top_model;
    window.length_seconds = 604'800;
  } else {
    // Other limit types give none, as there is no window name to file them under.
    return std::nullopt;
  }
  auto utilization = event.find("utilization");
  if (utilization == event.end() || !utilization->is_number()) return std::nullopt;
  const double fraction = utilization->get<double>();
  // The value is already a fraction here, not a percentage as in `parse_claude`, so the same
  // tolerance reads 1.005.
  if (!std::isfinite(fraction) || fraction < 0 || fraction > 1.005) return std::nullopt;
  window.used_fraction = std::min(fraction, 1.0);
  // The reset time is optional: a missing, negative or fractional one is ignored and the window
  // still counts, unlike a bad utilization, which drops the event.
  if (auto resets = event.find("resetsAt"); resets != event.end() && resets->is_number_unsigned()) {
    window.resets_at = std::min(resets->get<std::uint64_t>(), platform::saturating::add(now, capacity::kMaxBlock));
  }
  return window;
}

Result<void> record_reported(const std::filesystem::path& folder, Provider provider, const Window& window,
                             std::uint64_t now) {
  const std::filesystem::path path = folder / "usage.json";
  auto file = capacity::open_private(folder, path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The new text is worked out inside the callback from the content handed to it, not from a book
  // loaded earlier, which could lack entries written in between.
  return book_file::rewrite_locked(std::move(*file), path, [&](std::string_view current) {
    auto book = Book::parse(current);
    if (!book) {
      // Content that is neither blank nor a readable book is passed to `set_aside` before it is
      // replaced. The result is discarded on purpose, so a failure there doesn't stop the new
      // window from being recorded.
      if (!book_file::blank(current)) (void)capacity::set_aside(path, current, now);
      book.emplace();
    }
    book->report(provider, window, now);
    return book->text();
  });
}

// Converts a date and time with zone to Unix seconds, reading fields at fixed positions and then
// whatever follows the seconds. None for any other shape and for moments before 1970.
std::optional<std::uint64_t> rfc3339(std::string_view text) {
  using usage_detail::two_digits;
  // Twenty characters is the shortest valid form: 19 up to the seconds and at least a "Z".
  // Checking the length first keeps the indexing below in range.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const auto century = two_digits(text, 0), year_rest = two_digits(text, 2), month = two_digits(text, 5),
             day = two_digits(text, 8), hour = two_digits(text, 11), minute = two_digits(text, 14),
             second = two_digits(text, 17);
  if (!century || !year_rest || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is let through for leap seconds and ends up equal to the first second of the next
  // minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    // When digits run to the end the search returns `npos`, which the minimum turns into the
    // length. The fraction is dropped, not rounded, and a dot without digits is refused.
    const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (digits == 0) return std::nullopt;
    rest.remove_prefix(digits);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto offset_hours = two_digits(rest, 1), offset_minutes = two_digits(rest, 4);
    if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    const std::int64_t span = static_cast<std::int64_t>(*offset_hours) * 3'600 + *offset_minutes * 60;
    // The sign is reversed because the text gives local time: "+02:00" is two hours ahead of UTC,
    // so 7,200 seconds are taken off.
    offset = rest[0] == '+' ? -span : span;
  } else {
    return std::nullopt;
  }
  const std::int64_t year = static_cast<std::int64_t>(*century) * 100 + *year_rest;
  std::int64_t days;
  if (auto counted = quorb_engine_status::limit::days_from_civil(year, *month, *day)) {
    days = static_cast<std::int64_t>(*counted);
  } else if (year == 1969 && *month == 12 && *day == 31) {
    // For example 1969-12-31T23:30:00-01:00 is -86,400 + 84,600 + 3,600 = 1,800, half an hour into
    // 1970.
    days = -1;  // a negative offset can still carry the last day of 1969 past the epoch
  } else {
    return std::nullopt;
  }
  const std::int64_t seconds = days * 86'400 + static_cast<std::int64_t>(*hour) * 3'600 + *minute * 60 + *second +
                               offset;
  // Checked only after the offset is applied, since it can move a time either way:
  // 1970-01-01T00:30:00+01:00 comes to -1,800 and gives none. Without this the cast would turn it
  // into a huge time.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace pellumbrix_loop::usage
