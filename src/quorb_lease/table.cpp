/*
 * Turns lease entries and the table into JSON and back, and carries table changes through one
 * locked cycle. `Guard::open` prepares the folders, takes the exclusive lock and only then reads
 * the record; the caller may prune and edit the table in memory and must call `save`, since the
 * guard's end writes nothing. Liveness is kept outside the record, in lock files that `alive`
 * tests and `prune` acts on. Parsing reports plain strings, which `Guard::open` turns into
 * `Malformed` errors naming the file.
 */
#include "quorb_lease/table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/locked_file.h"
#include "platform/record.h"
#include "platform/text.h"
#include "user_home/user_home.h"

namespace quorb_lease::table {

namespace {

namespace record = platform::record;

// The order must match the enumerators of `State`: `to_string` indexes by enumerator and
// `read_lease_enum` casts the index back, so "waiting" at index 1 is `State::waiting`. Reordering
// one side alone would swap the states without an error.
constexpr std::array<std::string_view, 2> lease_state_names = {"held", "waiting"};
// Paired with `Priority` in the same way, also for `parse_priority`: "normal" at index 2 is
// `Priority::normal`. These words are stored in the shared record, so changing one changes the
// file format.
constexpr std::array<std::string_view, 4> lease_priority_names = {"owner", "push", "normal", "background"};

template <class Enum, std::size_t N>
record::Result<Enum> read_lease_enum(const record::Json& value, const std::array<std::string_view, N>& names) {
  auto index = record::variant(value, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Enum>(*index);
}

// Opens an existing lock file without following a link and without creating it.
int open_existing_lock_file(const std::filesystem::path& path) {
  // Without O_CREAT a missing file stays visible as ENOENT, the one errno that `alive` takes as
  // proof of a gone holder. O_CLOEXEC keeps a program started meanwhile from inheriting the
  // descriptor and, with it, the lock.
  return ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::string_view to_string(State state) { return lease_state_names[static_cast<std::size_t>(state)]; }
std::string_view to_string(Priority priority) { return lease_priority_names[static_cast<std::size_t>(priority)]; }

std::expected<Priority, Error> parse_priority(std::string_view text) {
  const std::string_view word = platform::text::trim_white_space(text);
  for (std::size_t i = 0; i < lease_priority_names.size(); ++i) {
    if (word == lease_priority_names[i]) return static_cast<Priority>(i);
  }
  // Quotes the text as it was given, white space included, though the comparison used the trimmed
  // word.
  return std::unexpected(Error::invalid(
      fmt::format("`{}` is not a priority; the priorities are owner, push, normal, and background", text)));
}

std::expected<std::optional<Priority>, Error> priority_from_var(std::optional<std::string_view> value) {
  if (!value) return std::optional<Priority>();
  const std::string_view trimmed = platform::text::trim_white_space(*value);
  // A blank value counts as unset, not as a mistake: "  " gives no priority, " push " gives
  // `push`, and "high" is an error.
  if (trimmed.empty()) return std::optional<Priority>();
  auto parsed = parse_priority(trimmed);
  if (!parsed) return std::unexpected(parsed.error().after(fmt::format("{}: ", "VELQUARINE_LEASE_PRIORITY")));
  return std::optional<Priority>(*parsed);
}

std::expected<std::optional<Priority>, Error> priority_from_env() {
  auto value = user_home::env_lookup("VELQUARINE_LEASE_PRIORITY");
  // Bytes that are not UTF-8 are treated as an unset variable, so they neither fail the call nor
  // reach an error message.
  if (value && !platform::text::is_utf8(*value)) value.reset();
  if (!value) return priority_from_var(std::nullopt);
  return priority_from_var(std::string_view(*value));
}

nlohmann::ordered_json Entry::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["resource"] = resource;
  out["amount"] = amount;
  out["state"] = std::string(to_string(state));
  out["holder"] = holder.to_json();
  out["priority"] = std::string(to_string(priority));
  out["seq"] = seq;
  out["requested_at_ms"] = requested_at_ms;
  // Left out rather than written as null, matching the optional member in `from_json`.
  if (acquired_at_ms) out["acquired_at_ms"] = *acquired_at_ms;
  return out;
}

std::expected<Entry, std::string> Entry::from_json(const nlohmann::ordered_json& value) {
  Entry out;
  auto read = record::read(
      value, {.name = "Entry", .positional = false},
      {record::required("id", out.id), record::required("resource", out.resource),
       record::required("amount", out.amount),
       record::required("state", out.state,
                        [](const record::Json& v) { return read_lease_enum<State>(v, lease_state_names); }),
       record::required("holder", out.holder, &holder::Holder::from_json),
       record::required("priority", out.priority,
                        [](const record::Json& v) { return read_lease_enum<Priority>(v, lease_priority_names); }),
       record::required("seq", out.seq), record::required("requested_at_ms", out.requested_at_ms),
       record::optional("acquired_at_ms", out.acquired_at_ms)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

nlohmann::ordered_json Table::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema"] = schema;
  out["next_seq"] = next_seq;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Entry& entry : leases) list.push_back(entry.to_json());
  out["leases"] = std::move(list);
  return out;
}

// Accepts any schema string; `Guard::open` makes the comparison, so its message can name both the
// schema found and the one expected.
std::expected<Table, std::string> Table::from_json(const nlohmann::ordered_json& value) {
  Table out;
  auto read = record::read(value, {.name = "Table", .positional = false},
                           {record::required("schema", out.schema), record::required("next_seq", out.next_seq),
                            record::required("leases", out.leases, [](const record::Json& v) {
                              return record::list<Entry>(v, &Entry::from_json);
                            })});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<void, Error> prepare(const std::filesystem::path& root) {
  // The root comes first because the other three folders lie inside it.
  for (const std::filesystem::path& folder : {root, root / "held", root / "receipts", root / "grants"}) {
    if (auto made = platform::files::ensure_private_dir(folder); !made) return std::unexpected(Error::io(made.error()));
  }
  return {};
}

std::filesystem::path held_lock(const std::filesystem::path& root, std::string_view id) {
  // `prune` reverses this naming by cutting off ".lock", so "held/a1.lock" leads back to the id
  // "a1". The two must change together.
  return root / "held" / fmt::format("{}.lock", id);
}

bool alive(const std::filesystem::path& root, std::string_view id) {
  const std::filesystem::path path = held_lock(root, id);
  const int raw = open_existing_lock_file(path);
  // Any other failure, such as a link refused by O_NOFOLLOW or too many open files, says nothing
  // about the holder, so the entry counts as alive and its lease is kept.
  if (raw < 0) return errno != ENOENT;
  platform::Fd file(raw);
  auto locked = platform::locked_file::try_lock(file.get());
  // A failed attempt and a lock held elsewhere both count as alive. Since a `flock` lock belongs
  // to the open file, this new descriptor also conflicts with a lock that this same process holds
  // through another one.
  if (!locked || !*locked) return true;
  std::error_code ignored;
  // Removed while `file` still holds the lock. A failed removal does not change the answer.
  std::filesystem::remove(path, ignored);
  return false;
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return platform::files::write_atomic(path, bytes);
}

std::expected<Guard, Error> Guard::open(const std::filesystem::path& root) {
  if (auto prepared = prepare(root); !prepared) return std::unexpected(prepared.error());
  auto lock = platform::locked_file::open_shared_file(root / "table.lock", 0600);
  if (!lock) return std::unexpected(Error::io(lock.error()));
  // The lock sits on a separate file because `save` replaces "table.json" by a rename, and a lock
  // on the old file would not cover its replacement. It is taken before the read, so the table
  // cannot go stale under a program that keeps to the same lock.
  if (auto locked = platform::locked_file::lock(lock->get(), platform::locked_file::Lock::exclusive); !locked) {
    return std::unexpected(Error::io(locked.error()));
  }
  // The guard owns the lock from here on, so each error return below also releases it.
  Guard guard{root, Table{}, std::move(*lock)};
  const std::filesystem::path path = root / "table.json";
  // The size limit is 64 << 20 = 67108864 bytes, or 64 MiB.
  auto bytes = platform::files::read_file(path, std::size_t{64} << 20, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes) {
    // First use: the default table, with `next_seq` 1 and no leases, is returned, and the file
    // itself appears only with `save`.
    if (bytes.error() == std::errc::no_such_file_or_directory) return guard;
    return std::unexpected(Error::io(bytes.error()));
  }
  // Duplicates survive the parsing so that `Table::from_json` can see and refuse a member given
  // twice.
  auto value = platform::json::read_text(*bytes, {.keep_duplicates = true});
  if (!value) return std::unexpected(Error::malformed(fmt::format("{}: {}", path.string(), value.error().message)));
  auto table = Table::from_json(*value);
  if (!table) return std::unexpected(Error::malformed(fmt::format("{}: {}", path.string(), table.error())));
  // A record with another schema is refused rather than taken over, so a later `save` cannot
  // overwrite it in this layout.
  if (table->schema != table_schema) {
    return std::unexpected(
        Error::malformed(fmt::format("{} has schema {}, not {}", path.string(), table->schema, table_schema)));
  }
  guard.table = std::move(*table);
  return guard;
}

std::expected<void, Error> Guard::save() const {
  std::string text;
  try {
    // The whole text is built before the file is touched, so an exception here leaves the old
    // record in place.
    text = platform::json::pretty(table.to_json());
  } catch (const std::exception& failure) {
    return std::unexpected(Error::invalid(failure.what()));
  }
  if (auto written = write_atomic(root / "table.json", text); !written)
    return std::unexpected(Error::io(written.error()));
  return {};
}

std::size_t Guard::prune(const platform::clock::Clock& clock) {
  const std::size_t before = table.leases.size();
  // Waiting entries are tested just like held ones, and `alive` also removes the lock file of each
  // entry dropped here.
  std::erase_if(table.leases, [this](const Entry& entry) { return !alive(root, entry.id); });
  std::unordered_set<std::string> listed_ids;
  for (const Entry& entry : table.leases) listed_ids.insert(entry.id);
  std::error_code error;
  // If the folder cannot be listed, the sweep is skipped and the count is still returned.
  std::filesystem::directory_iterator items(root / "held", error);
  if (!error) {
    const auto now = clock.wall();
    for (auto it = items; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) break;
      const std::string name = platform::text::utf8_lossy(it->path().filename().string());
      if (name.size() >= 5 && name.ends_with(".lock")) {
        const std::string stem = name.substr(0, name.size() - 5);
        // Called for its side effect: an unlocked orphan is deleted, while a locked one without an
        // entry stays.
        if (!listed_ids.contains(stem)) (void)alive(root, stem);
      } else if (name.size() >= 4 && name.starts_with('.') && name.ends_with(".new")) {
        struct ::stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        const auto modified =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        // A young file may still be in use by its writer: at 59 seconds it is kept, at 60 it goes
        // on to the lock test. A modification time in the future gives a negative age and is kept
        // too.
        if (now - modified < std::chrono::seconds(60)) continue;
        const int raw = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (raw < 0) continue;
        platform::Fd file(raw);
        auto locked = platform::locked_file::try_lock(file.get());
        // Age alone is not enough; a file that someone still holds locked stays.
        if (locked && *locked) std::filesystem::remove(it->path(), error);
        error.clear();
      }
    }
  }
  // Counts entries only, not swept files: five entries with two dead holders give 2.
  return before - table.leases.size();
}

}  // namespace quorb_lease::table
