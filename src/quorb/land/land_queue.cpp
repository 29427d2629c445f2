// The landing queue: entries, locations, identifiers and the two stores.
#include "quorb/land/land_queue.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/civil_date.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/random.h"
#include "platform/record.h"
#include "platform/text.h"
#include "quorb/land/outside.h"
#include "quorb/task/local.h"

namespace quorb::task::land_plan {

namespace {
// The order must match the enumerators of `Lane`: `to_string` indexes this array with the
// enumerator's value, and `lane_from_json` casts the position of the matched name back. "code" is
// at position 1, so it reads as `Lane::code`.
constexpr std::array<std::string_view, 2> kLaneNames{"fast", "code"};
}  // namespace

std::string_view to_string(Lane lane) { return kLaneNames[static_cast<std::size_t>(lane)]; }

// The reader's text for a name that is not in `kLaneNames` is passed on unchanged, so
// `Entry::from_json` can report it as its own failure.
std::expected<Lane, std::string> lane_from_json(const nlohmann::ordered_json& value) {
  auto index = platform::record::variant(value, kLaneNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Lane>(*index);
}

}  // namespace quorb::task::land_plan

namespace quorb::task::land_queue {

namespace {

namespace record = platform::record;

// Kept in the order of `State`, as `to_string` and `Entry::from_json` convert by position:
// "landed" is at position 2 and becomes `State::landed`. A state added to one list and not to the
// other would shift names or index past the end.
constexpr std::array<std::string_view, 5> kStateNames{"queued", "landing", "landed", "bounced", "withdrawn"};

Error queue_error(const std::error_code& error) { return Error::io(platform::files::io_error_text(error)); }

// Makes the folder that will hold `path`, since a new queue has no "entries" folder before its
// first entry. `write` and `create` both call this before they touch the file.
std::expected<void, Error> queue_parents(const std::filesystem::path& path) {
  if (auto made = platform::files::ensure_dir(path.parent_path(), platform::files::creation_mode(0777),
                                              platform::files::Links::follow);
      !made)
    return std::unexpected(queue_error(made.error()));
  return {};
}

// One `gcloud` call: its arguments and "--quiet", the bytes on standard input.
struct GcloudRun {
  // Stays false when there is no program as well as when the program cannot start, so callers
  // report both as `Unavailable`. Callers test this first, then `broken`, then `succeeded`; `err`
  // explains a failure only once the first two are ruled out.
  bool started = false;
  std::optional<Error> broken;  // stopped, or writing its input or waiting for it failed: the system's words
  bool succeeded = false;
  std::string out;
  std::string err;  // decoded leniently, trimmed
};

// Runs one call to its end and sorts the outcome into the fields of `GcloudRun`; it makes no
// `Refused` error itself, because only the caller knows which failures mean "no such object" or
// "already there".
GcloudRun queue_gcloud(const std::optional<std::filesystem::path>& program, std::vector<std::string> arguments,
                       std::optional<std::string> input = std::nullopt) {
  if (!program) return GcloudRun{};
  platform::process::Command command(program->string());
  command.inherit_env();
  command.args(arguments);
  // Keeps gcloud from prompting: nobody is there to answer, and for `cp -` the standard input
  // carries the object's bytes.
  command.arg("--quiet");
  std::string called = "gcloud";
  // Names the call by its first two arguments at most, leaving the address out: {"storage", "ls",
  // address} gives "gcloud storage ls". The `min` covers a shorter list.
  for (std::size_t i = 0; i < std::min<std::size_t>(arguments.size(), 2); ++i) called += " " + arguments[i];
  const supervise::Ended ended = outside::run(std::move(command), std::move(input));
  GcloudRun run;
  run.started = ended.spawned;
  // A program that refused (a failure status) may well have stopped reading: its own
  // words say more than the broken pipe does. One that succeeded without taking all
  // of its input has not stored it.
  if (ended.spawned && ended.ending.kind() == supervise::Ending::Kind::TimedOut) {
    // Tested before the input error, because stopping the child can also break its input pipe, and
    // the deadline is the cause worth reporting.
    run.broken = outside::cut_short<Error>(called);
  } else if (ended.input_error && ended.ending.success()) {
    run.broken = queue_error(*ended.input_error);
  } else if (ended.spawned && ended.ending.kind() == supervise::Ending::Kind::Failed) {
    run.broken = Error::io(ended.ending.text());
  }
  // A run that ended with a failure status leaves `broken` empty even when its input was cut off.
  // `Gcs::create` depends on this: a refused precondition must still reach its test of `err`.
  run.succeeded = ended.ending.success();
  // Not trimmed, unlike the error text, because `Gcs::read` returns it as the entry's content.
  run.out = ended.out.text;
  run.err = std::string(platform::text::trim_white_space(ended.err.text));
  return run;
}

// A case-sensitive substring search in which one matching word is enough. It is how the cloud
// store tells an expected failure, such as a missing object, from a real one.
bool queue_says(std::string_view error, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view word) { return error.find(word) != std::string_view::npos; });
}

}  // namespace

std::string_view to_string(State state) { return kStateNames[static_cast<std::size_t>(state)]; }

// `Json` keeps insertion order, so the order of these assignments is the order of the keys in the
// file. A field added here needs its line in `from_json` too, or an entry no longer survives being
// written and read back.
Json Entry::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["branch"] = branch;
  out["target"] = target;
  if (issue) out["issue"] = *issue;
  out["close"] = close;
  out["author"] = author;
  out["machine"] = machine;
  out["summary"] = summary;
  out["head"] = head;
  out["submitted_at"] = submitted_at;
  // Stored by name and not by number, so entries already in a queue keep their meaning if the
  // enumerators are reordered.
  out["state"] = std::string(to_string(state));
  out["updated_at"] = updated_at;
  out["tries"] = tries;
  if (commit) out["commit"] = *commit;
  if (reason) out["reason"] = *reason;
  if (worker) out["worker"] = *worker;
  if (lane) out["lane"] = std::string(land_plan::to_string(*lane));
  if (slot) out["slot"] = *slot;
  if (started_at) out["started_at"] = *started_at;
  if (waiting_for) out["waiting_for"] = *waiting_for;
  return out;
}

std::string Entry::pretty() const { return platform::json::pretty(to_json()); }

// The reader fills `out` in place, and a failure discards the partly filled entry. The member
// defaults of `close`, `tries` and `state` serve entries built in code; in a file these keys are
// required.
std::expected<Entry, std::string> Entry::from_json(const Json& value) {
  Entry out;
  auto state = [](const Json& v) -> std::expected<State, std::string> {
    auto index = record::variant(v, kStateNames);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<State>(*index);
  };
  auto read = record::read(value, {.name = "Entry"},
                           {record::required("id", out.id),
                            record::required("branch", out.branch),
                            record::required("target", out.target),
                            record::optional("issue", out.issue),
                            record::required("close", out.close),
                            record::required("author", out.author),
                            record::required("machine", out.machine),
                            record::required("summary", out.summary),
                            record::required("head", out.head),
                            record::required("submitted_at", out.submitted_at),
                            record::required("state", out.state, state),
                            record::required("updated_at", out.updated_at),
                            record::required("tries", out.tries),
                            record::optional("commit", out.commit),
                            record::optional("reason", out.reason),
                            record::optional("worker", out.worker),
                            record::optional("lane", out.lane, land_plan::lane_from_json),
                            record::optional("slot", out.slot),
                            record::optional("started_at", out.started_at),
                            record::optional("waiting_for", out.waiting_for)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// ---- the folder store ----

std::expected<std::vector<std::string>, Error> Dir::list(std::string_view folder) const {
  const std::filesystem::path path = folder_ / std::string(folder);
  DIR* stream = ::opendir(path.c_str());
  if (stream == nullptr) {
    // A queue that has had no entry yet has no folder, which counts as an empty listing. Other
    // failures to open it, such as a denied permission, are errors.
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(queue_error(std::error_code(errno, std::generic_category())));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // With flags 0 the call follows symbolic links, so a link to a regular file is listed. A
    // dangling link, a subfolder or a file removed since `readdir` returned it is skipped without
    // failing the listing.
    if (::fstatat(::dirfd(stream), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(platform::text::utf8_lossy(name));
  }
  ::closedir(stream);
  // `readdir` promises no order; sorting gives callers the same order from both stores.
  std::ranges::sort(names);
  return names;
}

std::expected<std::optional<std::string>, Error> Dir::read(std::string_view name) const {
  auto bytes = platform::files::read_file(folder_ / std::string(name), SIZE_MAX, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) {
    // A missing entry is a success without a value, distinct from an empty file, which gives an
    // empty string.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected(queue_error(bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, Error> Dir::write(std::string_view name, std::string_view bytes) const {
  const std::filesystem::path path = folder_ / std::string(name);
  if (auto made = queue_parents(path); !made) return made;
  // The process id keeps two processes that rewrite one entry from sharing a temporary file: for
  // "entries/a.json" process 42 uses "a.tmp42".
  const std::string temporary =
      std::filesystem::path(path.filename()).replace_extension(fmt::format("tmp{}", ::getpid())).string();
  if (auto written = platform::files::write_atomic(path, bytes, platform::files::creation_mode(0666), temporary);
      !written)
    return std::unexpected(queue_error(written.error()));
  return {};
}

std::expected<bool, Error> Dir::create(std::string_view name, std::string_view bytes) const {
  const std::filesystem::path path = folder_ / std::string(name);
  if (auto made = queue_parents(path); !made) return std::unexpected(std::move(made.error()));
  auto created = platform::files::write_new(path, bytes, platform::files::creation_mode(0666), writer_);
  if (!created) {
    // The attempt to create is itself the test for existence. Looking first and writing afterwards
    // would let two submitters both find the name free.
    if (created.error() == std::errc::file_exists) return false;
    return std::unexpected(queue_error(created.error()));
  }
  return true;
}

// ---- the cloud store ----

std::vector<std::string> listing_names(std::string_view output, std::string_view address) {
  std::vector<std::string> names;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    // For a last line without a line feed `end` is `npos`, so this takes all that is left and the
    // next statement empties `output`, which ends the loop.
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = platform::text::trim_white_space(line);
    if (line.starts_with(address) && line.size() > address.size() && !line.ends_with('/'))
      names.emplace_back(line.substr(address.size()));
  }
  return names;
}

std::expected<std::vector<std::string>, Error> Gcs::list(std::string_view folder) const {
  // The closing slash is needed by `listing_names`, which cuts this exact text off each line to
  // leave names like those of `Dir::list`.
  const std::string address = fmt::format("{}/{}/", prefix_, folder);
  const GcloudRun run = queue_gcloud(program_, {"storage", "ls", address});
  if (!run.started) return std::unexpected(Error::unavailable("cannot run gcloud"));
  if (run.broken) return std::unexpected(*run.broken);
  if (!run.succeeded) {
    // gcloud fails when nothing lies under the prefix; this turns that into the empty list that
    // `Dir::list` gives for a missing folder.
    if (queue_says(run.err, {"matched no objects", "not found"})) return std::vector<std::string>{};
    return std::unexpected(Error::refused(fmt::format("gcloud could not list {}: {}", address, run.err)));
  }
  std::vector<std::string> names = listing_names(run.out, address);
  std::ranges::sort(names);
  return names;
}

std::expected<std::optional<std::string>, Error> Gcs::read(std::string_view name) const {
  const std::string address = fmt::format("{}/{}", prefix_, name);
  GcloudRun run = queue_gcloud(program_, {"storage", "cat", address});
  if (!run.started) return std::unexpected(Error::unavailable("cannot run gcloud"));
  if (run.broken) return std::unexpected(*run.broken);
  if (!run.succeeded) {
    if (queue_says(run.err, {"matched no objects", "not found", "404"})) return std::optional<std::string>();
    return std::unexpected(Error::refused(fmt::format("gcloud could not read {}: {}", address, run.err)));
  }
  return std::optional<std::string>(std::move(run.out));
}

std::expected<void, Error> Gcs::write(std::string_view name, std::string_view bytes) const {
  const std::string address = fmt::format("{}/{}", prefix_, name);
  // The "-" makes `cp` read the object from standard input, so the bytes need no local file.
  // Without a precondition an existing object is replaced.
  const GcloudRun run = queue_gcloud(program_, {"storage", "cp", "-", address}, std::string(bytes));
  if (!run.started) return std::unexpected(Error::unavailable("cannot run gcloud"));
  if (run.broken) return std::unexpected(*run.broken);
  if (!run.succeeded)
    return std::unexpected(Error::refused(fmt::format("gcloud could not write {}: {}", address, run.err)));
  return {};
}

std::expected<bool, Error> Gcs::create(std::string_view name, std::string_view bytes) const {
  const std::string address = fmt::format("{}/{}", prefix_, name);
  // Generation 0 stands for an object that does not exist, so the store itself accepts the upload
  // only for a free name. That holds between submitters on different computers, where a check made
  // here could not.
  const GcloudRun run = queue_gcloud(program_, {"storage", "cp", "-", address, "--if-generation-match=0"},
                                     std::string(bytes));
  if (!run.started) return std::unexpected(Error::unavailable("cannot run gcloud"));
  if (run.broken) return std::unexpected(*run.broken);
  if (!run.succeeded) {
    // "recondition" matches both "Precondition" and "precondition", as the search is
    // case-sensitive. This refusal means the entry exists and is an answer, not an error.
    if (queue_says(run.err, {"412", "recondition"})) return false;
    return std::unexpected(Error::refused(fmt::format("gcloud could not write {}: {}", address, run.err)));
  }
  return true;
}

// ---- the queue ----

std::expected<void, Error> Queue::submit(const Entry& entry) const {
  // The store's three outcomes stay apart: an error is passed on as it is, false becomes `Exists`,
  // and true means that this call stored the entry.
  auto created = store_->create(fmt::format("entries/{}.json", entry.id), entry.pretty());
  if (!created) return std::unexpected(std::move(created.error()));
  if (!*created) return std::unexpected(Error::exists(fmt::format("an entry {} is already queued", entry.id)));
  return {};
}

std::expected<Queue, Error> open(std::string_view location) {
  return open(location, quorb::task::local::Programs::find_one("gcloud"));
}

std::expected<Queue, Error> open(std::string_view location, std::optional<std::filesystem::path> gcloud) {
  const std::string_view trimmed = platform::text::trim_white_space(location);
  if (trimmed.starts_with("gs://")) {
    std::string_view rest = trimmed.substr(5);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty() || rest.starts_with('/'))
      return std::unexpected(Error::invalid(fmt::format("`{}` names no bucket.", trimmed)));
    return Queue(std::make_unique<Gcs>(fmt::format("gs://{}", rest), std::move(gcloud)));
  }
  std::string_view rest = trimmed;
  if (rest.starts_with("file://")) rest.remove_prefix(7);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::unexpected(Error::invalid("The queue names no place."));
  return Queue(std::make_unique<Dir>(std::filesystem::path(std::string(rest))));
}

std::expected<Queue, Error> open_default(std::optional<std::string_view> location) {
  return open_default(location, quorb::task::local::Programs::find_one("gcloud"));
}

std::expected<Queue, Error> open_default(std::optional<std::string_view> location,
                                         std::optional<std::filesystem::path> gcloud) {
  // A given location is final: if `open` refuses it, neither the variable nor the default is
  // tried.
  if (location) return open(*location, std::move(gcloud));
  const char* variable = std::getenv("VELQUARINE_LAND_QUEUE");
  // A variable that is set but empty still counts, so `open` refuses it as naming no place instead
  // of the default queue being used unnoticed.
  if (variable != nullptr && platform::text::is_utf8(variable)) return open(variable, std::move(gcloud));
  return open(default_location, std::move(gcloud));
}

std::uint64_t now(const platform::clock::Clock& clock) { return platform::clock::unix_seconds(clock); }

std::string new_id(std::uint64_t seconds, std::string_view name) {
  std::string date = platform::civil_date::utc_date(seconds);
  std::erase(date, '-');
  // Seconds since midnight UTC: for 90,061 this is 3,661, which the next line writes as
  // "T010101Z".
  const std::uint64_t day = seconds % 86'400;
  const std::string stamp = fmt::format("{}T{:02}{:02}{:02}Z", date, day / 3'600, day / 60 % 60, day % 60);

  std::string slug;
  // Goes by code point and not by byte, so a character of several bytes becomes a single "-". Runs
  // are not merged: "Fix é/Bug" gives "fix---bug".
  for (std::size_t at = 0; at < name.size();) {
    const auto [code_point, length] = platform::text::decode(name.substr(at));
    at += length;
    if (code_point >= 'A' && code_point <= 'Z') {
      slug += static_cast<char>(code_point - 'A' + 'a');
    } else if ((code_point >= 'a' && code_point <= 'z') || (code_point >= '0' && code_point <= '9')) {
      slug += static_cast<char>(code_point);
    } else {
      slug += '-';
    }
  }
  const std::size_t first = slug.find_first_not_of('-');
  // Strips dashes from both ends: "--a-b--" has `first` 2 and last 4, so 3 characters remain,
  // "a-b". A name without ASCII letters or digits gives an empty slug, and the id then has two
  // dashes in a row.
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // The slug is pure ASCII, so the cut cannot split a character. It comes after the stripping, so
  // a cut slug may still end in "-".
  if (slug.size() > 24) slug.resize(24);
  // The random part, one of 65,536 values, separates ids made in the same second from the same
  // name. Should two still agree, `Queue::submit` refuses the second.
  return fmt::format("{}-{}-{:04x}", stamp, slug, platform::random::index(0x10000));
}

std::string machine() { return machine(quorb::task::local::Programs::find_one("hostname")); }

// Never fails: each source that gives nothing usable passes on to the next. A blank or non-UTF-8
// variable counts as unset here, and `hostname` runs only if the variable did not settle the name.
std::string machine(const std::optional<std::filesystem::path>& hostname) {
  if (const char* named = std::getenv("VELQUARINE_MACHINE"); named != nullptr && platform::text::is_utf8(named)) {
    const std::string_view trimmed = platform::text::trim_white_space(named);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (hostname) {
    platform::process::Command command(hostname->string());
    command.inherit_env();
    const supervise::Ended ended = outside::run(std::move(command));
    if (ended.spawned) {
      const std::string_view trimmed = platform::text::trim_white_space(ended.out.text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return "unknown";
}

}  // namespace quorb::task::land_queue
