#pragma once
// The landing queue: a shared store of JSON entry files, "entries/{id}.json", that
// a landing worker on some computer takes up later. It lives in a local folder or
// under a Google Cloud Storage prefix reached through the `gcloud` program.
//
// `open` reads a location ("gs://bucket/path", "file:///folder" or a plain path),
// `Queue::submit` creates an entry exclusively: two submitters of one id cannot
// both succeed, and an existing entry is never overwritten. In a folder an entry is
// written whole or not at all (a temporary file beside it, synced, then linked to
// its name), so a crash or a full disk never leaves an empty or partial entry
// holding the id. Under a prefix the object store's generation precondition does
// the same.
//
// Every error is a `quorb::land::Error`: `Unavailable` when `gcloud` cannot start,
// `Refused` in its words, `Io` for the folder's files, `Exists` for an id already
// queued, `Invalid` for a location that names no place; reading an entry gives the
// record reader's text. Each `gcloud` call runs to its end or to the network
// deadline ("gcloud storage cp timed out after {} seconds (the limit
// VELQUARINE_NETWORK_DEADLINE_SECS sets)", `TimedOut`), on the caller's thread; stores hold no state but their
// location, so any thread may use them. `now` reads an injectable clock and `machine` runs `hostname` unless
// `VELQUARINE_MACHINE` names the computer.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "quorb/land/error.h"
#include "quorb/land/land_plan.h"

namespace quorb::task::land_queue {

using Json = nlohmann::ordered_json;
using Error = quorb::land::Error;

// Where an entry stands: "queued", "landing", "landed", "bounced", "withdrawn".
enum class State { queued, landing, landed, bounced, withdrawn };
std::string_view to_string(State state);

// One landing request. Written as pretty JSON with the keys in declaration order;
// absent optional keys are left out.
struct Entry {
  std::string id;
  std::string branch;
  std::string target;
  std::optional<std::uint64_t> issue;
  bool close = true;
  std::string author;
  std::string machine;
  std::string summary;
  std::string head;
  std::uint64_t submitted_at = 0;
  State state = State::queued;
  std::uint64_t updated_at = 0;
  std::uint32_t tries = 0;
  std::optional<std::string> commit;
  std::optional<std::string> reason;
  std::optional<std::string> worker;
  std::optional<land_plan::Lane> lane;
  std::optional<std::string> slot;
  std::optional<std::uint64_t> started_at;
  std::optional<std::string> waiting_for;

  bool operator==(const Entry&) const = default;
  Json to_json() const;
  // Two-space indentation, no final line feed.
  std::string pretty() const;
  static std::expected<Entry, std::string> from_json(const Json& value);
};

// The storage under a queue's location. Names are relative, with forward slashes.
class Store {
 public:
  virtual ~Store() = default;
  // The names of the entries directly in `folder`, sorted by byte value; empty
  // when the folder does not exist.
  virtual std::expected<std::vector<std::string>, Error> list(std::string_view folder) const = 0;
  // The entry's bytes, or none when it does not exist.
  virtual std::expected<std::optional<std::string>, Error> read(std::string_view name) const = 0;
  // Stores the bytes, replacing any earlier content.
  virtual std::expected<void, Error> write(std::string_view name, std::string_view bytes) const = 0;
  // Stores the bytes only when the entry does not exist yet: true when created.
  virtual std::expected<bool, Error> create(std::string_view name, std::string_view bytes) const = 0;
  // The folder path, or the "gs://" prefix.
  virtual std::string location() const = 0;
};

// A queue in a local folder (relative paths from the working folder). A new
// entry's bytes go through `writer` (a test's faulty disk; the system's by default).
class Dir final : public Store {
 public:
  explicit Dir(std::filesystem::path folder, platform::files::Writer& writer = platform::files::system_writer())
      : folder_(std::move(folder)), writer_(writer) {}
  std::expected<std::vector<std::string>, Error> list(std::string_view folder) const override;
  std::expected<std::optional<std::string>, Error> read(std::string_view name) const override;
  std::expected<void, Error> write(std::string_view name, std::string_view bytes) const override;
  std::expected<bool, Error> create(std::string_view name, std::string_view bytes) const override;
  std::string location() const override { return folder_.string(); }

 private:
  std::filesystem::path folder_;
  platform::files::Writer& writer_;
};

// A queue under "gs://bucket[/path]" (no trailing slash), through `gcloud storage`:
// the program given (none: there is none, and every call fails as one that cannot
// start).
class Gcs final : public Store {
 public:
  Gcs(std::string prefix, std::optional<std::filesystem::path> program)
      : prefix_(std::move(prefix)), program_(std::move(program)) {}
  std::expected<std::vector<std::string>, Error> list(std::string_view folder) const override;
  std::expected<std::optional<std::string>, Error> read(std::string_view name) const override;
  std::expected<void, Error> write(std::string_view name, std::string_view bytes) const override;
  std::expected<bool, Error> create(std::string_view name, std::string_view bytes) const override;
  std::string location() const override { return prefix_; }

 private:
  std::string prefix_;
  std::optional<std::filesystem::path> program_;
};

// The entry names of a `gcloud storage ls` output for `address` (ending in "/"):
// each line, a carriage return before its line feed dropped and trimmed, that
// begins with the address, is longer than it and does not end with "/", gives the
// rest after the address; in the listing's order.
std::vector<std::string> listing_names(std::string_view output, std::string_view address);

class Queue {
 public:
  explicit Queue(std::unique_ptr<Store> store) : store_(std::move(store)) {}
  // Writes the entry as a new "entries/{id}.json"; "an entry {} is already queued"
  // (`Exists`) when one exists.
  std::expected<void, Error> submit(const Entry& entry) const;
  const Store& store() const { return *store_; }

 private:
  std::unique_ptr<Store> store_;
};

// The queue at a location: "gs://" (lower case) and a bucket opens a cloud queue
// ("`{}` names no bucket." without one); anything else, after a leading "file://"
// and trailing "/" are dropped, a folder ("The queue names no place." when nothing
// is left). A cloud queue runs the `gcloud` given, or the one on PATH now.
std::expected<Queue, Error> open(std::string_view location);
std::expected<Queue, Error> open(std::string_view location, std::optional<std::filesystem::path> gcloud);
// The given location, else `VELQUARINE_LAND_QUEUE` (unset or not UTF-8: the
// default), else `default_location`.
std::expected<Queue, Error> open_default(std::optional<std::string_view> location);
std::expected<Queue, Error> open_default(std::optional<std::string_view> location,
                                         std::optional<std::filesystem::path> gcloud);
inline constexpr std::string_view default_location = "gs://velquarine-land-queue";

// Seconds since the Unix epoch on the clock; 0 before it.
std::uint64_t now(const platform::clock::Clock& clock = platform::clock::real());
// "{UTC time stamp}-{slug of the name}-{four random hexadecimal digits}".
std::string new_id(std::uint64_t seconds, std::string_view name);
// `VELQUARINE_MACHINE` trimmed when set and not blank, else what the `hostname`
// program prints (the one on PATH now for `machine()`, the one given otherwise; none
// given: no program), else "unknown".
std::string machine();
std::string machine(const std::optional<std::filesystem::path>& hostname);

}  // namespace quorb::task::land_queue
