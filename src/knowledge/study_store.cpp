// The study directory: freezing, opening under the owner lock, the durable
// create-new write and bounded strict read of its records, start receipts, results
// and their checks.
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "knowledge/snapshot.h"
#include "knowledge/study.h"
#include "nostr/contracts/json.h"
#include "platform/files.h"
#include "platform/locked_file.h"
#include "xp_ledger/entry.h"

namespace knowledge::study {

namespace fs = std::filesystem;

namespace {

// Shared by open, for a stored record whose digest no longer fits, and by freeze, for a plan that
// changes when it is read back.
constexpr std::string_view identity_changed = "frozen study identity changed";
constexpr std::string_view not_started_message = "start receipt does not match the frozen assignment";
constexpr std::string_view invalid_metrics = "result does not bind the started assignment or has invalid metrics";
constexpr std::string_view chain_message = "result chain does not match the frozen study";

// An operating-system failure: `Exists` for an entry already at the path.
Error store_io(std::error_code code) {
  std::string text = platform::files::io_error_text(code);
  if (code == std::errc::file_exists) return Error::exists(std::move(text), code);
  return Error::io(std::move(text), code);
}
// Reads errno at the moment of the call, so it has to run straight after the failing system call,
// before anything else can overwrite the value.
Error store_errno() { return store_io({errno, std::system_category()}); }

std::unexpected<Error> store_invalid(std::string_view text) {
  return std::unexpected(Error::invalid(std::string(text)));
}
std::unexpected<Error> store_refused(std::string_view text) {
  return std::unexpected(Error::refused(std::string(text)));
}

// The failure of a file's reading, writing or making, naming the file: the
// module's own text stays whole after the path, and its kind under it.
std::unexpected<Error> store_read_fail(const fs::path& path, const Error& error) {
  return std::unexpected(error.after(fmt::format("can't read {}: ", path.string())));
}
std::unexpected<Error> store_write_fail(const fs::path& path, const Error& error) {
  return std::unexpected(error.after(fmt::format("can't write {}: ", path.string())));
}
std::unexpected<Error> store_make_fail(const fs::path& path, const Error& error) {
  return std::unexpected(error.after(fmt::format("can't make {}: ", path.string())));
}

// The frozen records that open reads, in the order it reads them.
constexpr std::string_view frozen_records[] = {"plan.json", "frozen.json", "candidate.json", "assignments.json"};

// The entries of a candidate snapshot's bytes, parsed at the study record limit
// and verified: the same steps freeze and open take, so that they always agree.
Result<std::vector<xp_ledger::entry::Entry>> candidate_entries(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict_bounded(bytes, record_limit);
  if (!value) return std::unexpected(Error::invalid(value.error().display()));
  auto bundle = snapshot::bundle_from_json(*value);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto verified = snapshot::verify(*bundle);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return std::move(verified->entries.entries);
}

// One conversion for both open and plan_read_back, so a plan that freeze accepts is decoded the
// same way when the directory is opened.
Result<Plan> read_plan_value(const Json& value) {
  auto plan = Plan::from_json(value);
  if (!plan) return std::unexpected(Error::invalid(std::move(plan.error())));
  return std::move(*plan);
}

// The plan and schedule as the directory's opening will read them back from their
// canonical bytes.
Result<Plan> plan_read_back(std::string_view plan_bytes) {
  auto value = nostr::contracts::json::parse_strict_bounded(plan_bytes, record_limit);
  if (!value) return std::unexpected(Error::invalid(value.error().display()));
  return read_plan_value(*value);
}

Result<std::vector<Assignment>> schedule_read_back(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict_bounded(bytes, record_limit);
  if (!value) return std::unexpected(Error::invalid(value.error().display()));
  auto schedule = assignments_from_json(*value);
  if (!schedule) return std::unexpected(Error::invalid(std::move(schedule.error())));
  return std::move(*schedule);
}

// The suffix is joined as text, so a dot inside the id stays: id "a.1" gives "a.1.run". begin
// writes this path into the receipt and check_started computes it again, so both must go through
// here.
fs::path run_directory(const fs::path& root, const std::string& id) { return root / (id + ".run"); }

// Two paths with the same components, whatever separators repeat or trail.
bool same_study_path(const fs::path& left, const fs::path& right) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      // A trailing slash yields an empty component. Dropping it and "." makes "/s/a.run/" equal to
      // "/s/./a.run". ".." is kept and the disk is not consulted, so "/s/x/../a.run" stays
      // different.
      if (part.empty() || part == ".") continue;
      out.push_back(part.native());
    }
    return out;
  };
  return left.is_absolute() == right.is_absolute() && parts(left) == parts(right);
}

// The finiteness test also turns away NaN and infinity; zero is accepted.
bool finite_not_negative(double value) { return std::isfinite(value) && value >= 0; }

}  // namespace

std::uint64_t now(const platform::clock::Clock& clock) { return platform::clock::unix_millis(clock); }

// The path needs both a file name and a written parent: "s/plan.json" passes, while "plan.json"
// and "s/" are refused before the disk is touched. An entry already at the path comes back as
// `Exists`, which begin and finish rely on to stop a second receipt or result for the same
// assignment.
Result<void> create(const fs::path& path, std::string_view content, platform::files::Writer* writer) {
  if (!path.has_filename() || path.parent_path().empty()) return store_refused("record has no parent");
  auto written = platform::files::write_new(path, content, platform::files::NewFile{.mode = 0600, .writer = writer});
  if (!written) return std::unexpected(store_io(written.error().code));
  return {};
}

// Returns the parsed value of a regular file of at most `limit` bytes. A link, a directory or an
// oversized file gives the caller's `refusal` text as `Invalid`; a failure such as a missing file
// keeps its operating-system kind.
Result<Json> read(const fs::path& path, std::size_t limit, std::string_view refusal) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(store_errno());
  // lstat does not follow links, so a link fails the regular-file test here. A file of exactly
  // `limit` bytes still passes.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return store_invalid(refusal);
  auto content = platform::files::read_file(path, limit, platform::files::Links::refuse, platform::files::Wipe::never);
  if (!content) {
    const auto error = content.error();
    // The entry can be replaced or grow between the look above and this read. These four errors
    // are the same refusals found later, so they get the same text instead of an I/O error.
    if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::is_a_directory ||
        error == std::errc::file_too_large || error == platform::files::Errc::not_regular_file) {
      return store_invalid(refusal);
    }
    return std::unexpected(store_io(error));
  }
  auto value = nostr::contracts::json::parse_strict_bounded(*content, limit);
  if (!value) return std::unexpected(Error::invalid(value.error().display()));
  return std::move(*value);
}

// Canonical JSON: equal values give equal bytes whatever the key order or spacing of the text they
// came from. The digests of the plan, the frozen record and the start receipts are taken over this
// form, and the other overloads end here.
Result<std::string> bytes(const Json& value) {
  auto text = nostr::contracts::json::jcs(value);
  if (!text) return std::unexpected(Error::refused(text.error().display()));
  return std::move(*text);
}

Result<std::string> bytes(const Plan& plan) {
  auto value = plan.to_json();
  if (!value) return std::unexpected(std::move(value.error()));
  return bytes(*value);
}

Result<std::string> bytes(std::span<const Assignment> assignments) { return bytes(to_json(assignments)); }

Result<std::string> bytes(const Started& started) {
  auto value = started.to_json();
  if (!value) return std::unexpected(std::move(value.error()));
  return bytes(*value);
}

Result<std::string> bytes(const Finished& finished) { return bytes(finished.to_json()); }

// Hashes the receipt's canonical bytes, not the file's text, so finish and results can recompute
// the digest from a parsed receipt and compare it with the one in the result.
Result<std::string> started_digest(const Started& started) {
  auto content = bytes(started);
  if (!content) return std::unexpected(std::move(content.error()));
  return xp_ledger::entry::digest(*content);
}

std::string_view to_string(State state) {
  switch (state) {
    case State::NotStarted: return "not_started";
    case State::Unknown: return "unknown";
    case State::Finished: return "finished";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new state is left out.
  return "not_started";
}

// An absent receipt or result is written as null, so both keys are present in every row. Only the
// receipt's conversion can fail, and its error is passed on.
Result<Json> Row::to_json() const {
  Json out = Json::object();
  out["assignment"] = assignment.to_json();
  if (started) {
    auto value = started->to_json();
    if (!value) return std::unexpected(std::move(value.error()));
    out["started"] = std::move(*value);
  } else {
    out["started"] = nullptr;
  }
  out["finished"] = finished ? finished->to_json() : Json(nullptr);
  out["state"] = std::string(study::to_string(state));
  return out;
}

// ---- opening and freezing ----

Result<Store> Store::open(const fs::path& root, Io io) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return store_read_fail(root, store_errno());
  if (!S_ISDIR(st.st_mode)) return store_invalid("study root is not a directory");
  // A folder that holds no frozen study gets no lock file either.
  for (const std::string_view name : frozen_records) {
    const fs::path record = root / name;
    if (::lstat(record.c_str(), &st) != 0) return store_read_fail(record, store_errno());
  }

  const fs::path lock_path = root / "owner.lock";
  // A missing lock file passes this test, since a freshly frozen study has none yet; only an
  // existing entry of another type is refused.
  if (::lstat(lock_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return store_invalid("study owner lock is not a regular file");
  }
  // Never through a link and never blocking, so an entry put in its place after the
  // look above is refused too.
  auto lock = platform::locked_file::open_shared_file(lock_path, 0600);
  if (!lock) {
    // These two codes are how the opening reports a link or an unsuitable entry, so they get the
    // same answer as the look above; other failures are reported as I/O.
    if (lock.error() == std::errc::too_many_symbolic_link_levels || lock.error() == std::errc::invalid_argument) {
      return store_invalid("study owner lock is not a regular file");
    }
    return store_write_fail(lock_path, store_io(lock.error()));
  }
  auto held = platform::locked_file::try_lock(lock->get());
  // A failed lock attempt and a lock held elsewhere both end as busy: without a confirmed lock the
  // study is not opened.
  if (!held || !*held) return std::unexpected(Error::busy("study already has an execution owner"));

  Store store;
  // The store takes over the lock file before the first record is read, so the reads below and the
  // store's later writes happen under the same ownership.
  store.lock_ = std::move(*lock);
  store.io_ = io;

  auto plan_value = read(root / "plan.json");
  if (!plan_value) return store_read_fail(root / "plan.json", plan_value.error());
  auto plan = read_plan_value(*plan_value);
  if (!plan) return std::unexpected(std::move(plan.error()));
  store.plan_ = std::move(*plan);

  auto frozen = read(root / "frozen.json");
  if (!frozen) return store_read_fail(root / "frozen.json", frozen.error());
  auto plan_bytes = bytes(store.plan_);
  if (!plan_bytes) return std::unexpected(std::move(plan_bytes.error()));
  // Taken over the parsed plan written out again, so respacing plan.json does not change it, while
  // a changed value does. This digest is what receipts and results carry.
  store.plan_digest_ = xp_ledger::entry::digest(*plan_bytes);
  // A record that is not an object, a missing key and a value that is not a string all count as a
  // mismatch, so no separate error is needed for a malformed frozen.json.
  auto member_is = [&](std::string_view key, std::string_view expected) {
    if (!frozen->is_object()) return false;
    auto found = frozen->find(key);
    return found != frozen->end() && found->is_string() && found->get_ref<const std::string&>() == expected;
  };
  if (!member_is("plan_digest", store.plan_digest_) || !member_is("candidate_digest", store.plan_.candidate_digest)) {
    return store_invalid(identity_changed);
  }
  auto frozen_bytes = bytes(*frozen);
  if (!frozen_bytes) return std::unexpected(std::move(frozen_bytes.error()));
  // Covers the whole frozen record, including members that open does not compare one by one, such
  // as the freeze time.
  store.frozen_digest_ = xp_ledger::entry::digest(*frozen_bytes);

  // Read once, bounded, never blocking: the digest and the snapshot check see the
  // same bytes.
  auto candidate = platform::files::read_file(root / "candidate.json", record_limit, platform::files::Links::follow,
                                              platform::files::Wipe::never);
  if (!candidate) {
    if (candidate.error() == std::errc::file_too_large) return store_invalid(identity_changed);
    return store_read_fail(root / "candidate.json", store_io(candidate.error()));
  }
  // The candidate is hashed as stored, not in canonical form, so even an added newline is refused.
  // This comes before parsing, so only bytes the plan names are interpreted.
  if (xp_ledger::entry::digest(*candidate) != store.plan_.candidate_digest) return store_invalid(identity_changed);
  auto entries = candidate_entries(*candidate);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (auto valid = store.plan_.validate(*entries); !valid) return std::unexpected(std::move(valid.error()));

  auto schedule_value = read(root / "assignments.json");
  if (!schedule_value) return store_read_fail(root / "assignments.json", schedule_value.error());
  auto schedule = assignments_from_json(*schedule_value);
  if (!schedule) return store_invalid(schedule.error());
  // The schedule is derived from the plan again and compared element by element, order included.
  // begin depends on that order to decide which assignments come earlier.
  if (*schedule != store.plan_.assignments()) return store_invalid("frozen assignments changed");
  store.assignments_ = std::move(*schedule);

  std::error_code error;
  // Run directories are named from this resolved path, so opening the study through a link or a
  // relative path still matches its receipts. Moving the directory after a start changes the path,
  // and check_started then refuses the old receipt.
  store.root_ = fs::canonical(root, error);
  if (error) return store_read_fail(root, store_io(error));
  return store;
}

// Validates everything in memory first, then creates the directory and its four records, and
// finally returns through open. A rejected plan or candidate therefore leaves nothing on disk.
Result<Store> Store::freeze(const fs::path& root, const Plan& plan, std::string_view candidate, Io io) {
  auto entries = candidate_entries(candidate);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (auto valid = plan.validate(*entries); !valid) return std::unexpected(std::move(valid.error()));
  if (xp_ledger::entry::digest(candidate) != plan.candidate_digest) {
    return store_refused("candidate bytes do not match the frozen digest");
  }

  // Everything the closing open checks, checked before anything is created: the
  // plan and schedule read back from their canonical bytes as open reads them.
  auto plan_bytes = bytes(plan);
  if (!plan_bytes) return std::unexpected(std::move(plan_bytes.error()));
  auto reread = plan_read_back(*plan_bytes);
  if (!reread) return std::unexpected(std::move(reread.error()));
  auto reread_bytes = bytes(*reread);
  if (!reread_bytes) return std::unexpected(std::move(reread_bytes.error()));
  // Reading the plan back must lose and alter nothing. If a value changed on the way through
  // from_json, open would compute another digest than the one written to frozen.json and refuse
  // the study.
  if (*reread_bytes != *plan_bytes) return store_refused(identity_changed);
  if (auto valid = reread->validate(*entries); !valid) return std::unexpected(std::move(valid.error()));
  const std::vector<Assignment> schedule = plan.assignments();
  auto schedule_bytes = bytes(schedule);
  if (!schedule_bytes) return std::unexpected(std::move(schedule_bytes.error()));
  auto schedule_back = schedule_read_back(*schedule_bytes);
  if (!schedule_back) return std::unexpected(std::move(schedule_back.error()));
  if (*schedule_back != reread->assignments()) return store_refused("frozen assignments changed");
  const std::string plan_digest = xp_ledger::entry::digest(*plan_bytes);

  // mkdir fails when the path exists, so a study cannot be frozen over an earlier one or into a
  // folder already in use; the caller sees `Exists`.
  if (::mkdir(root.c_str(), 0700) != 0) return store_make_fail(root, store_errno());
  // mkdir's mode is reduced by the process umask: under 0300 the directory would come out as 0400
  // and nothing could be created in it. chmod sets the exact mode.
  if (::chmod(root.c_str(), 0700) != 0) return store_make_fail(root, store_errno());
  // The new directory's own entry made durable before anything is written in it.
  // "a/study/" names the folder "a/study", whose parent is "a".
  const fs::path named = root.has_filename() ? root : root.parent_path();
  // A bare name such as "study" has an empty parent path, which cannot be synced, so the current
  // directory stands for it.
  const fs::path parent = named.parent_path().empty() ? fs::path(".") : named.parent_path();
  if (auto synced = platform::files::sync_dir(parent); !synced) {
    return store_make_fail(root, store_io(synced.error()));
  }

  // frozen.json is written last, after the three records it depends on. open wants all four, so a
  // freeze cut short at any earlier point leaves a directory that open refuses rather than a
  // partial study.
  if (auto r = create(root / "candidate.json", candidate, io.writer); !r) {
    return store_write_fail(root / "candidate.json", r.error());
  }
  if (auto r = create(root / "plan.json", *plan_bytes, io.writer); !r) {
    return store_write_fail(root / "plan.json", r.error());
  }
  if (auto r = create(root / "assignments.json", *schedule_bytes, io.writer); !r) {
    return store_write_fail(root / "assignments.json", r.error());
  }
  Json record = Json::object();
  record["schema"] = std::string(freeze_schema);
  record["plan_digest"] = plan_digest;
  record["candidate_digest"] = plan.candidate_digest;
  // A null clock in `io` means the real one; begin uses the same rule.
  record["frozen_at_ms"] = now(io.clock != nullptr ? *io.clock : platform::clock::real());
  record["profile"] = "NIP-OPT fixed candidate; no search, no automatic promotion";
  record["cost_limit"] = "model-reported loop budget plus one-call overshoot; unknown charges are not zero";
  auto record_bytes = bytes(record);
  if (!record_bytes) return std::unexpected(std::move(record_bytes.error()));
  if (auto r = create(root / "frozen.json", *record_bytes, io.writer); !r) {
    return store_write_fail(root / "frozen.json", r.error());
  }
  // Reads the new files back from disk through the full set of checks and takes the owner lock, so
  // the caller gets a store just like one from a later opening.
  return open(root, io);
}

// ---- start and finish ----

Result<Started> Store::begin(const Assignment& assignment, std::vector<std::string> argv) const {
  // Compares the whole assignment, not only its id, so an altered copy of a scheduled assignment
  // is refused.
  auto found = std::find(assignments_.begin(), assignments_.end(), assignment);
  if (found == assignments_.end()) return store_refused("assignment is not in the frozen schedule");
  const auto k = static_cast<std::size_t>(found - assignments_.begin());
  auto rows = results();
  if (!rows) return std::unexpected(std::move(rows.error()));
  // With k = 2, rows 0 and 1 must both be `Finished`; with k = 0 nothing is required. Row k itself
  // is not tested: if it was already started, creating its receipt below fails with `Exists`.
  for (std::size_t i = 0; i < k; ++i) {
    if ((*rows)[i].state != State::Finished) {
      return store_refused("an earlier assignment is unfinished; retain and resolve it before continuing");
    }
  }
  Started started;
  started.schema = std::string(start_schema);
  started.plan_digest = plan_digest_;
  started.assignment = assignment;
  started.started_at_ms = now(io_.clock != nullptr ? *io_.clock : platform::clock::real());
  started.argv = std::move(argv);
  started.output = run_directory(root_, assignment.id);
  auto content = bytes(started);
  if (!content) return std::unexpected(std::move(content.error()));
  const fs::path receipt = root_ / (assignment.id + ".start.json");
  if (auto r = create(receipt, *content, io_.writer); !r) return store_write_fail(receipt, r.error());
  return started;
}

// Ties a receipt to this study: same schema and plan digest, an assignment from the schedule, and
// the run directory this store would give it. It does not know which file the receipt came from;
// results checks that separately.
Result<void> Store::check_started(const Started& started) const {
  const bool holds = started.schema == start_schema && started.plan_digest == plan_digest_ &&
                     std::find(assignments_.begin(), assignments_.end(), started.assignment) != assignments_.end() &&
                     same_study_path(started.output, run_directory(root_, started.assignment.id));
  if (!holds) return store_invalid(not_started_message);
  return {};
}

// Records a result after checking it against the receipt on disk and the files it names. Those
// files must already be complete, because their digests are compared here and again each time
// results runs.
Result<void> Store::finish(const Finished& finished) const {
  auto found = std::find_if(assignments_.begin(), assignments_.end(),
                            [&](const Assignment& a) { return a.id == finished.assignment; });
  if (found == assignments_.end()) return store_refused("result assignment is not in the frozen study");
  const fs::path receipt = root_ / (found->id + ".start.json");
  auto value = read(receipt);
  if (!value) return store_read_fail(receipt, value.error());
  auto started = Started::from_json(*value);
  if (!started) return store_invalid(started.error());
  if (auto r = check_started(*started); !r) return r;
  if (auto r = check_finished(*started, finished); !r) return r;
  if (auto r = check_evidence(root_, started->output, finished); !r) return r;
  auto content = bytes(finished);
  if (!content) return std::unexpected(std::move(content.error()));
  const fs::path result = root_ / (found->id + ".finish.json");
  // Create-new makes a result final: a second finish for the same assignment fails with `Exists`
  // and leaves the first one as it was.
  if (auto r = create(result, *content, io_.writer); !r) return store_write_fail(result, r.error());
  return {};
}

// Moves what a started but unfinished assignment left behind into a numbered folder, so the
// assignment reads as `NotStarted` and begin accepts it again. The old receipt and output are
// kept, not deleted. Returns the folder.
Result<fs::path> Store::set_aside(const Assignment& assignment) const {
  auto found = std::find(assignments_.begin(), assignments_.end(), assignment);
  if (found == assignments_.end()) return store_refused("assignment is not in the frozen schedule");
  auto rows = results();
  if (!rows) return std::unexpected(std::move(rows.error()));
  if ((*rows)[static_cast<std::size_t>(found - assignments_.begin())].state != State::Unknown) {
    return store_refused("only a started, unfinished assignment can be set aside");
  }
  fs::path folder;
  // mkdir both tests and claims a number in one step. With folders 1 and 2 present, the third try
  // makes number 3. Errors other than an existing entry stop the search at once, and so does
  // number 10000.
  for (unsigned n = 1;; ++n) {
    folder = root_ / fmt::format("{}.could-not-run-{}", assignment.id, n);
    if (::mkdir(folder.c_str(), 0700) == 0) break;
    if (errno != EEXIST || n == 10'000) return store_make_fail(folder, store_errno());
  }
  // The receipt goes last: until it has moved, the assignment reads as started.
  for (const char* kind : {"run", "stdout.txt", "stderr.txt", "cleanup.json", "embeddings.json", "start.json"}) {
    const std::string name = fmt::format("{}.{}", assignment.id, kind);
    const fs::path from = root_ / name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
      // A run can stop before producing all of these, and an earlier call may have moved some
      // already, so a missing piece is skipped. A call interrupted here can be repeated: the
      // receipt is still in place and the rest goes to the next folder.
      if (errno == ENOENT) continue;
      return store_read_fail(from, store_errno());
    }
    if (::rename(from.c_str(), (folder / name).c_str()) != 0) return store_write_fail(folder / name, store_errno());
  }
  // Each rename changes two directories, so both are synced: the folder that gained the entries
  // and the root that lost them.
  for (const fs::path& synced : {folder, root_}) {
    if (auto r = platform::files::sync_dir(synced); !r) return store_write_fail(synced, store_io(r.error()));
  }
  return folder;
}

// ---- results ----

Result<std::vector<Row>> Store::results() const {
  std::vector<Row> rows;
  rows.reserve(assignments_.size());
  for (const Assignment& a : assignments_) {
    Row row;
    row.assignment = a;
    const fs::path start_path = root_ / (a.id + ".start.json");
    const fs::path finish_path = root_ / (a.id + ".finish.json");
    struct stat st {};
    if (::stat(start_path.c_str(), &st) == 0) {
      auto value = read(start_path);
      if (!value) return store_read_fail(start_path, value.error());
      auto started = Started::from_json(*value);
      if (!started) return store_invalid(started.error());
      row.started = std::move(*started);
    }
    // Needs `row.started` to be set; both callers make sure of that first.
    auto check_receipt = [&]() -> Result<void> {
      if (auto r = check_started(*row.started); !r) return r;
      // check_started accepts a receipt for any scheduled assignment, so a copy of b's receipt
      // stored as a.start.json would pass it. This comparison ties the receipt to its file name.
      if (row.started->assignment != a) return store_invalid("start receipt assignment differs from its path");
      return {};
    };
    if (::stat(finish_path.c_str(), &st) != 0) {
      if (row.started) {
        if (auto r = check_receipt(); !r) return std::unexpected(std::move(r.error()));
        // A valid receipt without a result: the run may still be going or may have died, and the
        // files alone can't tell which.
        row.state = State::Unknown;
      }
      rows.push_back(std::move(row));
      continue;
    }
    auto value = read(finish_path);
    if (!value) return store_read_fail(finish_path, value.error());
    auto finished = Finished::from_json(*value);
    if (!finished) return store_invalid(finished.error());
    if (!row.started) return store_invalid("result without start receipt");
    if (auto r = check_receipt(); !r) return std::unexpected(std::move(r.error()));
    auto receipt_digest = started_digest(*row.started);
    if (!receipt_digest) return std::unexpected(std::move(receipt_digest.error()));
    // The chain runs from result to receipt to plan. Since the result carries the receipt's
    // digest, changing a value in the receipt after the finish, such as its start time, breaks the
    // match here.
    if (finished->plan_digest != plan_digest_ || finished->assignment != a.id ||
        row.started->plan_digest != plan_digest_ || *receipt_digest != finished->started_digest) {
      return store_invalid(chain_message);
    }
    if (auto r = check_finished(*row.started, *finished); !r) return std::unexpected(std::move(r.error()));
    if (auto r = check_evidence(root_, row.started->output, *finished); !r) {
      return std::unexpected(std::move(r.error()));
    }
    row.finished = std::move(*finished);
    row.state = State::Finished;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Used by finish before a result is written and by results when it is read back, so a stored
// result has to meet the same conditions as a new one. The files it names are left to
// check_evidence.
Result<void> Store::check_finished(const Started& started, const Finished& finished) const {
  if (finished.schema != finish_schema || finished.plan_digest != plan_digest_ ||
      finished.assignment != started.assignment.id ||
      std::find(assignments_.begin(), assignments_.end(), started.assignment) == assignments_.end() ||
      started.plan_digest != plan_digest_) {
    return store_invalid(invalid_metrics);
  }
  auto receipt_digest = started_digest(started);
  if (!receipt_digest) return std::unexpected(std::move(receipt_digest.error()));
  // The three components must be named even when their amount is unknown: a key with no value says
  // "unknown", while a missing key is refused. Further keys are allowed and count toward the sum.
  const bool costs_named = finished.costs.contains("model_usd") && finished.costs.contains("orwick_usd") &&
                           finished.costs.contains("embedding_usd");
  bool costs_valid = true;
  for (const auto& [key, cost] : finished.costs) costs_valid = costs_valid && (!cost || finite_not_negative(*cost));
  // A finish time equal to the start time is accepted. The reward may be absent; if present it
  // must lie in 0 to 1, both ends included.
  if (*receipt_digest != finished.started_digest || finished.finished_at_ms < started.started_at_ms ||
      !finite_not_negative(finished.wall_seconds) || !finite_not_negative(finished.known_cost_lower_bound_usd) ||
      !costs_named ||
      (finished.reward && !(std::isfinite(*finished.reward) && *finished.reward >= 0 && *finished.reward <= 1)) ||
      !costs_valid) {
    return store_invalid(invalid_metrics);
  }
  double sum = 0;
  bool unknown = false;
  for (const auto& [key, cost] : finished.costs) {
    if (cost) {
      sum += *cost;
    } else {
      unknown = true;
    }
  }
  const double bound = finished.known_cost_lower_bound_usd;
  // With known costs 0.5 and 0.25 the sum is 0.75. If a third is unknown, a bound of 0.75 or 0.9
  // passes and 0.7 fails; if none is unknown, the bound must equal 0.75. The 1e-9 slack absorbs
  // rounding, as in 0.1 + 0.2. Finite costs can still add up to infinity, hence the first test.
  if (!std::isfinite(sum) || sum > bound + 1e-9 || (!unknown && std::abs(bound - sum) > 1e-9)) {
    return store_invalid("cost lower bound contradicts the recorded components");
  }
  return {};
}

// Hashes the kept files again and compares them with the result. The summary and events lie in the
// run directory `output`; the other evidence lies in the study directory `dir`, prefixed with the
// assignment id. An absent digest means that file is not checked.
Result<void> Store::check_evidence(const fs::path& dir, const fs::path& output, const Finished& finished) {
  auto retained = [](const fs::path& path, const std::string& expected, std::string_view name) -> Result<void> {
    auto digest = file_digest(path);
    if (!digest) return store_read_fail(path, digest.error());
    if (*digest != expected) return store_invalid("retained " + std::string(name) + " does not match the result");
    return {};
  };
  if (finished.summary_digest) {
    if (auto r = retained(output / "summary.json", *finished.summary_digest, "summary.json"); !r) return r;
  }
  if (finished.events_digest) {
    if (auto r = retained(output / "events.jsonl", *finished.events_digest, "events.jsonl"); !r) return r;
  }
  for (const auto& [key, digest] : finished.evidence) {
    // The key becomes part of a file name below, so only these three fixed names are accepted
    // before a path is built from it.
    if (key != "cleanup.json" && key != "stdout.txt" && key != "stderr.txt")
      return store_invalid("unknown result evidence path");
    if (auto r = retained(dir / (finished.assignment + "." + key), digest, key); !r) return r;
  }
  return {};
}

}  // namespace knowledge::study
