/*
 * Turns the issue flow's job and flow records into JSON and back, and names their files under the
 * store's `local` directory. A read runs from bytes through the JSON reader and the record's
 * `from_json` to a comparison of schema and task; the file and byte readers share that path and
 * differ in how much of a failure they report. Nothing here writes a file or takes a lock: callers
 * get JSON, paths and the shared mutex `LANDING`.
 */
#include "quorb/task/issue_run.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/record.h"

namespace quorb::task::issue_run {

namespace {

namespace record = platform::record;
using velquarine_chat::quorb_events::FileChange;
using velquarine_chat::quorb_events::IssueLink;

// Far above any flow record the issue flow writes; a larger file reads as none.
constexpr std::size_t issue_flow_bytes = std::size_t{64} << 20;

// Same order as `LandingStep`, because positions are cast to the enum and back: "push" is at 2, as
// is `LandingStep::push`. Change both together.
constexpr std::array<std::string_view, 3> issue_landing_steps{"rebase", "recheck", "push"};
// Same order as the alternatives of `Stage::at` and the cases in `issue_stage_from_json`. "fix" is
// at 3: reading takes case 3, and writing finds the tag through `index()`, which is 3 for `Fix`.
constexpr std::array<std::string_view, 6> issue_stage_tags{"finding_files", "coding",  "checks",
                                                           "fix",           "landing", "queued"};
constexpr std::array<std::string_view, 1> issue_stage_taken{"at"};

std::expected<Note, std::string> issue_note_from_json(const Json& value) {
  Note out;
  auto read = record::read(value, {.name = "Note"},
                           {record::required("after_turn", out.after_turn), record::required("text", out.text)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<LandingStep, std::string> issue_landing_step(const Json& value) {
  auto index = record::variant(value, issue_landing_steps);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<LandingStep>(*index);
}

// Reads the stage kind's one member (none for the kinds without content).
std::expected<void, std::string> issue_stage_rest(const Json& value, std::string_view kind,
                                                  std::span<const record::Field> fields) {
  const std::string name = fmt::format("Stage::{}", kind);
  return record::read(value, {.name = name, .positional = false, .kind = "struct variant"}, fields,
                      record::Rest{.taken = issue_stage_taken});
}

// The tag is settled first, since it decides which further member is required.
std::expected<Stage, std::string> issue_stage_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(record::invalid_type(value, "internally tagged enum Stage"));
  auto tag = record::tag(value, "at", "Stage");
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto kind = record::variant_identifier(**tag, issue_stage_tags);
  if (!kind) return std::unexpected(std::move(kind.error()));
  Stage out;
  // Starts as success, so the three kinds without content need no further read and their other
  // members are ignored: {"at":"coding","turn":2} reads as `Coding`.
  std::expected<void, std::string> read;
  switch (*kind) {
    case 0: out.at = Stage::FindingFiles{}; break;
    case 1: out.at = Stage::Coding{}; break;
    case 2: out.at = Stage::Checks{}; break;
    case 3: {
      // The field table fills this local, so it is copied into `out.at` only after the read. After
      // a failed read the copy holds a default, but the check below the switch discards `out`.
      Stage::Fix fix;
      const std::array fields{record::required("turn", fix.turn)};
      read = issue_stage_rest(value, "Fix", fields);
      out.at = fix;
      break;
    }
    case 4: {
      Stage::Landing landing;
      const std::array fields{record::required("step", landing.step, issue_landing_step)};
      read = issue_stage_rest(value, "Landing", fields);
      out.at = landing;
      break;
    }
    // Stands for index 5, "queued". A tag added to the table without its own case would land here
    // and be read as `Queued`.
    default: {
      Stage::Queued queued;
      const std::array fields{record::required("entry", queued.entry)};
      read = issue_stage_rest(value, "Queued", fields);
      out.at = std::move(queued);
      break;
    }
  }
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// At most one of the three tests below matches, so a stage gives `at` and no more than one other
// member: a landing at its recheck gives {"at":"landing","step":"recheck"}.
Json issue_stage_to_json(const Stage& stage) {
  Json out = Json::object();
  out["at"] = std::string(issue_stage_tags[stage.at.index()]);
  if (const auto* fix = std::get_if<Stage::Fix>(&stage.at)) out["turn"] = fix->turn;
  if (const auto* landing = std::get_if<Stage::Landing>(&stage.at)) {
    out["step"] = std::string(issue_landing_steps[static_cast<std::size_t>(landing->step)]);
  }
  if (const auto* queued = std::get_if<Stage::Queued>(&stage.at)) out["entry"] = queued->entry;
  return out;
}

// Same order as `Land`; `to_string` indexes it by the enum and `issue_land_from_json` casts the
// position back, so "pull_request" at 1 is `Land::pull_request`.
constexpr std::array<std::string_view, 3> issue_land_names{"main", "pull_request", "queue"};

// Far above any job the chat side writes: the issue text and its comments.
constexpr std::size_t issue_job_bytes = std::size_t{64} << 20;

std::expected<Land, std::string> issue_land_from_json(const Json& value) {
  auto index = record::variant(value, issue_land_names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Land>(*index);
}

}  // namespace

// The mutex orders the threads of this process; the file lock that `LandingGuard` also holds
// orders separate processes.
std::mutex LANDING;

std::string_view to_string(Land land) { return issue_land_names[static_cast<std::size_t>(land)]; }

Json Issue::to_json() const {
  Json written_comments = Json::array();
  for (const auto& comment : comments) written_comments.push_back(comment.to_json());
  // nlohmann makes an object of this list because each inner pair starts with a string; otherwise
  // it would become an array. `from_json` requires all six members, so an empty comment list is
  // still written.
  return Json{{"number", number}, {"title", title}, {"body", body},
              {"url", url},       {"open", open},   {"comments", std::move(written_comments)}};
}

std::expected<Issue, std::string> Issue::from_json(const Json& value) {
  Issue out;
  auto read = record::read(
      value, {.name = "Issue"},
      {record::required("number", out.number), record::required("title", out.title), record::required("body", out.body),
       record::required("url", out.url), record::required("open", out.open),
       record::required("comments", out.comments, &quorb::claim::Comment::list_from_json)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

Json Policy::to_json() const {
  // Both branches must be `Json` for the conditional to have one type. An absent option is written
  // as null, which `from_json` reads back as none.
  auto or_null = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"land", std::string(to_string(land))},
              {"branch", or_null(branch)},
              {"claim_hours", claim_hours},
              {"fix_rounds", fix_rounds},
              {"fmt", fmt},
              {"clippy", clippy},
              {"max_steps", or_null(max_steps)},
              {"continue_turns", or_null(continue_turns)},
              {"trailer", or_null(trailer)},
              {"project", project.to_json()},
              {"queue", or_null(queue)}};
}

std::expected<Policy, std::string> Policy::from_json(const Json& value) {
  Policy out;
  // Missing members keep what `Policy` starts with, so {} gives a pull request, 6 claim hours and
  // 3 fix rounds. Unknown members are refused because a misspelled one, such as "fix_round", would
  // otherwise leave the default in force unnoticed.
  auto read = record::read(
      value, {.name = "Policy", .deny_unknown = true},
      {record::defaulted("land", out.land, issue_land_from_json), record::optional("branch", out.branch),
       record::defaulted("claim_hours", out.claim_hours), record::defaulted("fix_rounds", out.fix_rounds),
       record::defaulted("fmt", out.fmt), record::defaulted("clippy", out.clippy),
       record::optional("max_steps", out.max_steps), record::optional("continue_turns", out.continue_turns),
       record::optional("trailer", out.trailer),
       record::defaulted("project", out.project, &quorb::claim::Project::from_json),
       record::optional("queue", out.queue)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

Json Job::to_json() const {
  // Writes the schema as held. Unlike `Flow`, a new `Job` starts with an empty one, so whoever
  // builds a job must set it to `job_schema`, or reading it back is refused.
  return Json{{"schema", schema},
              {"task", task},
              {"repository", repository},
              {"issue", issue.to_json()},
              {"policy", policy.to_json()},
              {"branch", branch},
              {"top", top}};
}

// Takes any text as schema and task; comparing them with the expected ones is left to
// `issue_run_record_or_why`.
std::expected<Job, std::string> Job::from_json(const Json& value) {
  Job out;
  auto read = record::read(
      value, {.name = "Job"},
      {record::required("schema", out.schema), record::required("task", out.task),
       record::required("repository", out.repository), record::required("issue", out.issue, &Issue::from_json),
       record::required("policy", out.policy, &Policy::from_json), record::required("branch", out.branch),
       record::required("top", out.top)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::filesystem::path job_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.issue-job.json", task);
}

std::filesystem::path drive_lock_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.issue.lock", task);
}

bool stop_requested(const std::filesystem::path& store, std::string_view task) {
  struct stat info {};
  // Only existence counts, not content. Any failure of `stat` gives false, so a link whose target
  // is gone is no stop request.
  return ::stat(stop_path(store, task).c_str(), &info) == 0;
}

namespace {

// The job or flow record of `wanted_schema` for `task` in `bytes`, or what is wrong
// with them.
template <class Record>
std::expected<Record, std::string> issue_run_record_or_why(std::string_view bytes, std::string_view wanted_schema,
                                                           std::string_view task) {
  // Duplicates are kept so that the record reader can refuse a member given twice.
  auto value = platform::json::read_text(bytes, {.keep_duplicates = true});
  if (!value) return std::unexpected(fmt::format("it is not one JSON value ({})", value.error().message));
  auto record = Record::from_json(*value);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->schema != wanted_schema) {
    return std::unexpected(fmt::format("its schema is {}, not {}", record->schema, wanted_schema));
  }
  // The file name alone does not decide: a record copied to another task's path still names its
  // own task and is refused.
  if (record->task != task)
    return std::unexpected(fmt::format("it belongs to the task {}, not {}", record->task, task));
  return std::move(*record);
}

// The record in the file at `path`, none when the file is not there, or a failure
// that names it after `what` and says what is wrong with it.
template <class Record>
std::expected<std::optional<Record>, Failure> issue_run_read_record(const std::filesystem::path& path,
                                                                    std::size_t limit, platform::files::Links links,
                                                                    std::string_view what,
                                                                    std::string_view wanted_schema,
                                                                    std::string_view task) {
  auto bytes = platform::files::read_file(path, limit, links, platform::files::Wipe::never);
  // Tested before other errors, since a missing file is an ordinary answer here and not a failure.
  // A missing `local` directory gives the same error and so also reads as none.
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return std::optional<Record>();
  const auto broken = [&](std::string_view why) {
    return fmt::format("{} {} cannot be read: {}.", what, path.string(), why);
  };
  // A file that could not be read is `Io`; one that was read but holds the wrong content is
  // `Malformed` below.
  if (!bytes) return std::unexpected(Failure::io(broken(platform::files::io_error_text(bytes.error()))));
  auto record = issue_run_record_or_why<Record>(*bytes, wanted_schema, task);
  if (!record) return std::unexpected(Failure::malformed(broken(record.error())));
  return std::optional<Record>(std::move(*record));
}

}  // namespace

std::expected<Job, Failure> parse_job(std::string_view bytes, std::string_view task) {
  auto job = issue_run_record_or_why<Job>(bytes, job_schema, task);
  // The detailed reason is dropped here; `read_job` keeps it.
  if (!job) return std::unexpected(Failure::malformed("This issue flow's job cannot be read."));
  return std::move(*job);
}

std::expected<Job, Failure> read_job(const std::filesystem::path& store, std::string_view task) {
  auto job = issue_run_read_record<Job>(job_path(store, task), issue_job_bytes, platform::files::Links::follow,
                                        "This issue flow's job", job_schema, task);
  if (!job) return std::unexpected(std::move(job.error()));
  // The outer result tells failure, the inner optional a missing file. Here, unlike in
  // `read_flow`, a missing file is a failure too.
  if (!*job) return std::unexpected(Failure::not_found("This issue flow was not handed to another process."));
  return std::move(**job);
}

std::string names(std::span<const std::string> list) {
  std::string out;
  for (const auto& name : list) {
    // Even an empty name adds two back-quotes, so `out` is empty only before the first name and
    // the separator is never lost.
    if (!out.empty()) out += ", ";
    out += '`';
    out += name;
    out += '`';
  }
  return out;
}

std::string placement() {
  const char* value = std::getenv("VELQUARINE_QUORB_PLACEMENT");
  // A `string_view` must not be built from a null pointer, hence the test. The comparison is
  // exact, so an unset, empty or differently spelled value gives the owner's computer.
  const std::string_view given = value == nullptr ? std::string_view{} : std::string_view(value);
  if (value != nullptr && given == "gce") return "on a GCE pool host";
  if (value != nullptr && given == "tolvane") return "on a Tolvane sandbox";
  return "on the owner's computer";
}

Json Flow::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["task"] = task;
  out["link"] = link.to_json();
  Json written_notes = Json::array();
  for (const Note& note : notes) written_notes.push_back(Json{{"after_turn", note.after_turn}, {"text", note.text}});
  out["notes"] = std::move(written_notes);
  out["finished"] = finished;
  out["process_id"] = process_id ? Json(*process_id) : Json(nullptr);
  out["closing"] = closing;
  // An empty list is written as [] and an absent one is left out, so the two stay distinct when
  // read back.
  if (files) {
    Json written_files = Json::array();
    for (const FileChange& file : *files) written_files.push_back(file.to_json());
    out["files"] = std::move(written_files);
  }
  if (stage) out["stage"] = issue_stage_to_json(*stage);
  return out;
}

std::expected<Flow, std::string> Flow::from_json(const Json& value) {
  Flow out;
  auto read = record::read(
      value, {.name = "Flow"},
      {record::required("schema", out.schema), record::required("task", out.task),
       record::required("link", out.link, &IssueLink::from_json),
       record::required("notes", out.notes, [](const Json& v) { return record::list<Note>(v, issue_note_from_json); }),
       record::required("finished", out.finished), record::optional("process_id", out.process_id),
       record::defaulted("closing", out.closing),
       record::optional("files", out.files,
                        [](const Json& v) { return record::list<FileChange>(v, &FileChange::from_json); }),
       record::optional("stage", out.stage, issue_stage_from_json)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::filesystem::path flow_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.issue.json", task);
}

std::optional<Flow> load(const std::filesystem::path& store, std::string_view task) {
  auto flow = read_flow(store, task);
  // Folds every failure into none. A missing file is no failure but an empty optional, which the
  // last line passes on, so callers that must tell the two apart need `read_flow`.
  if (!flow) return std::nullopt;
  return std::move(*flow);
}

std::expected<std::optional<Flow>, Failure> read_flow(const std::filesystem::path& store, std::string_view task) {
  // Links are refused for the flow record, whereas `read_job` follows them.
  return issue_run_read_record<Flow>(flow_path(store, task), issue_flow_bytes, platform::files::Links::refuse,
                                     "This task's issue flow record", flow_schema, task);
}

std::optional<Flow> parse_flow(std::string_view bytes, std::string_view task) {
  auto flow = issue_run_record_or_why<Flow>(bytes, flow_schema, task);
  if (!flow) return std::nullopt;
  return std::move(*flow);
}

// A file of its own, so a stop can be requested without touching the flow record.
std::filesystem::path stop_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.issue-stop", task);
}

}  // namespace quorb::task::issue_run
