#pragma once
// The usage book: for each provider, its latest usage reading (how full each usage
// window is, when it resets, whether the provider said its limit is reached). It
// is the file "usage.json" in the folder of the capacity book. Readings enter it
// only from Claude Code's usage answers and rate-limit events (`parse_claude`,
// `rate_limit_window`, `record_reported`).
//
// Every load reads the file afresh under a shared lock and drops the entries of
// other logins; the only writer, `record_reported`, is one locked read-modify-write
// of the whole file in place. A book that does not read loads as an empty one; the
// writer keeps a copy of it beside the book before it starts a new one.
//
// Times are whole Unix seconds; callers pass the current time. A `Book` is a
// value; the functions hold no state; any thread may call them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellumbrix_loop/capacity.h"

namespace pellumbrix_loop::usage {

using capacity::Json;
using capacity::LoginLookup;
using capacity::Provider;

// A reading counts while now < observed_at + 900.
inline constexpr std::uint64_t kFreshSeconds = 900;

// The usage windows, in their order.
enum class WindowName { five_hour, seven_day, primary, secondary, seven_day_top_model };
std::string_view to_string(WindowName name);

// Why no reading was had, in their order.
enum class Failure { no_credential, expired, unauthorized, rate_limited, status, malformed, network, unsupported };
std::string_view to_string(Failure failure);

struct Window {
  WindowName window = WindowName::five_hour;
  double used_fraction = 0.0;  // 0 empty, 1 full
  std::optional<std::uint64_t> resets_at;
  std::optional<std::uint64_t> length_seconds;
  bool operator==(const Window&) const = default;
};

struct Reading {
  Provider provider;
  std::uint64_t observed_at = 0;
  std::vector<Window> windows;  // in WindowName order
  bool limit_reached = false;
  std::optional<std::string> plan;
  std::optional<std::string> account;

  // The fullest window (the later one among equals), or none.
  const Window* fullest() const;
  // When the reading's limit lifts, when it shows one: the latest reset among the
  // windows at 95 % or more, else, when the limit is reached, the fullest window's.
  std::optional<std::uint64_t> limiting_reset() const;

  bool operator==(const Reading&) const = default;
};

struct Entry {
  Provider provider;
  std::uint64_t attempted_at = 0;
  std::uint64_t next_probe_at = 0;
  std::optional<Reading> reading;
  std::optional<Failure> failure;
  bool operator==(const Entry&) const = default;
};

inline constexpr std::string_view kBookSchema = "velquarine.quorb.provider-usage.v1";

class Book {
 public:
  std::string schema = std::string(kBookSchema);
  std::vector<Entry> entries;

  // Reads a document; none when the reader refuses it or its schema differs.
  static std::optional<Book> parse(std::string_view bytes);
  static Book load(const std::filesystem::path& folder);
  static Book load_with(const std::filesystem::path& folder, const LoginLookup& lookup);

  // Removes the entries whose reading belongs to another login than the current one.
  void forget_other_logins(const std::filesystem::path& folder, const LoginLookup& lookup);
  // The provider's first entry's reading while it is fresh, or none.
  const Reading* reading(Provider provider, std::uint64_t now) const;
  // Whether the fresh reading says the provider is at or near its limit.
  bool near_limit(Provider provider, std::uint8_t percent, std::uint64_t now) const;
  // Puts the entry in place of every entry of its provider, in provider order.
  void apply(Entry entry);
  // Records one window of a provider's report into its reading.
  void report(Provider provider, const Window& window, std::uint64_t now);

  // The file's text: pretty JSON, no line feed at the end.
  std::string text() const;

  bool operator==(const Book&) const = default;
};

// Reads Claude Code's usage answer into a reading; the only failure is malformed.
std::expected<Reading, Failure> parse_claude(std::string_view bytes, std::uint64_t now);
// Reads one rate-limit event (its "rateLimitType", "utilization", "resetsAt").
std::optional<Window> rate_limit_window(const Json& event, std::uint64_t now);
// Records one window for a provider in the folder's usage book; the errors are
// `Io`, as the capacity book's.
Result<void> record_reported(const std::filesystem::path& folder, Provider provider, const Window& window,
                             std::uint64_t now);
// An RFC 3339 date-time in Unix seconds; none before 1970 or when it does not read.
std::optional<std::uint64_t> rfc3339(std::string_view text);

}  // namespace pellumbrix_loop::usage
