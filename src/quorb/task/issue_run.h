#pragma once
// The issue flow's record of a task, `local/<task>.issue.json` in the task store,
// as the rest of the engine reads it: the local runner asks whether a flow is
// working the task and stops it through the stop marker, and worktree retirement
// waits for the flow to finish.
//
// Reading: members in any order, unlisted keys ignored, a member given twice
// refused. `schema`, `task`, `link`, `notes` and `finished` are required;
// `process_id`, `files` and `stage` may be absent or null, `closing` absent reads
// as empty. A `Stage` is an object tagged by `at`, whose kinds "fix", "landing"
// and "queued" require `turn`, `step` and `entry`. `load` gives a flow only when
// the whole file reads, its schema is "velquarine.quorb.issue-run.v1" and its task
// is the one asked for; any other file, a missing one included, gives none.
// Writing gives the members in the order above, `process_id` always (null when
// none), `files` and `stage` only when present. Any thread may call these.
//
// Also the flow's view of GitHub and of its checks: the `Issue` it works, the
// change gate's result `Checked`, and the `Tracker` interface through which it
// reaches GitHub (implemented by `quorb::claim::Gh`, which runs `gh`).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/fd.h"
#include "quorb/claim.h"
#include "quorb/task/failure.h"
#include "quorb/task/issue_pick.h"
#include "velquarine_chat/quorb_events.h"

namespace quorb::task::issue_run {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view flow_schema = "velquarine.quorb.issue-run.v1";

// A progress note, made after the flow's `after_turn`th turn (the first is 1).
struct Note {
  std::uint64_t after_turn = 0;
  std::string text;
  bool operator==(const Note&) const = default;
};

// The three steps of a landing on the branch: "rebase", "recheck", "push".
enum class LandingStep { rebase, recheck, push };

// Where the flow stands.
struct Stage {
  struct FindingFiles {
    bool operator==(const FindingFiles&) const = default;
  };
  struct Coding {
    bool operator==(const Coding&) const = default;
  };
  struct Checks {
    bool operator==(const Checks&) const = default;
  };
  struct Fix {
    std::uint64_t turn = 0;
    bool operator==(const Fix&) const = default;
  };
  struct Landing {
    LandingStep step = LandingStep::rebase;
    bool operator==(const Landing&) const = default;
  };
  struct Queued {
    std::string entry;
    bool operator==(const Queued&) const = default;
  };
  std::variant<FindingFiles, Coding, Checks, Fix, Landing, Queued> at;
  bool operator==(const Stage&) const = default;
};

struct Flow {
  std::string schema = std::string(flow_schema);
  std::string task;
  velquarine_chat::quorb_events::IssueLink link;
  std::vector<Note> notes;
  bool finished = false;
  std::optional<std::uint32_t> process_id;
  std::string closing;
  std::optional<std::vector<velquarine_chat::quorb_events::FileChange>> files;
  std::optional<Stage> stage;

  bool operator==(const Flow&) const = default;
  Json to_json() const;
  static std::expected<Flow, std::string> from_json(const Json& value);
};

// `local/<task>.issue.json`.
std::filesystem::path flow_path(const std::filesystem::path& store, std::string_view task);
// The task's flow, or none (missing, unreadable, another schema or task).
std::optional<Flow> load(const std::filesystem::path& store, std::string_view task);
// The same read, telling a file that is not there (none) from one that is there and
// cannot be used: "This task's issue flow record {path} cannot be read: {why}." with
// the system's error (`Io`), the reader's message, "its schema is {}, not {}" or "it
// belongs to the task {}, not {}" (`Malformed`).
std::expected<std::optional<Flow>, Failure> read_flow(const std::filesystem::path& store, std::string_view task);
// `local/<task>.issue-stop`: the flow stops when it exists.
std::filesystem::path stop_path(const std::filesystem::path& store, std::string_view task);

// The issue the flow works, as the tracker's `issue` fills it.
struct Issue {
  std::uint64_t number = 0;
  std::string title;
  std::string body;
  std::string url;
  bool open = true;
  std::vector<quorb::claim::Comment> comments;
  bool operator==(const Issue&) const = default;
  Json to_json() const;
  static std::expected<Issue, std::string> from_json(const Json& value);
};

// How the change lands: on the job's branch itself, as a pull request against it,
// or through the landing queue.
enum class Land { main, pull_request, queue };
std::string_view to_string(Land land);

inline constexpr std::string_view job_schema = "velquarine.quorb.issue-job.v1";

// How the flow checks and lands the change. Every member may be missing (its
// default then holds); a member outside this list refuses the whole job. `branch`,
// `claim_hours`, `max_steps` and `continue_turns` are carried and never read.
struct Policy {
  Land land = Land::pull_request;
  std::optional<std::string> branch;
  std::uint64_t claim_hours = 6;
  std::uint64_t fix_rounds = 3;
  bool fmt = false;
  bool clippy = false;
  std::optional<std::uint64_t> max_steps;
  std::optional<std::uint64_t> continue_turns;
  std::optional<std::string> trailer;
  quorb::claim::Project project;
  std::optional<std::string> queue;

  bool operator==(const Policy&) const = default;
  Json to_json() const;
  static std::expected<Policy, std::string> from_json(const Json& value);
};

// The job the chat side hands over in `local/<task>.issue-job.json`: all seven
// members required, unlisted keys ignored.
struct Job {
  std::string schema;
  std::string task;
  std::string repository;
  Issue issue;
  Policy policy;
  std::string branch;  // the push target, the pull request's base, the queue entry's target
  std::string top;     // the repository's main checkout, where the pull request is opened

  bool operator==(const Job&) const = default;
  Json to_json() const;
  static std::expected<Job, std::string> from_json(const Json& value);
};

// `local/<task>.issue-job.json`.
std::filesystem::path job_path(const std::filesystem::path& store, std::string_view task);
// `local/<task>.issue.lock`: held by the one process that drives the flow.
std::filesystem::path drive_lock_path(const std::filesystem::path& store, std::string_view task);
// True when anything stands at the stop marker's path (links followed).
bool stop_requested(const std::filesystem::path& store, std::string_view task);

// The job of the task: "This issue flow was not handed to another process."
// (`NotFound`) when the file is not there; a file that is there and cannot be read,
// does not parse or names another schema or task gives "This issue flow's job
// {path} cannot be read: {why}." with what is wrong, worded and of the kind as
// `read_flow` gives it.
std::expected<Job, Failure> read_job(const std::filesystem::path& store, std::string_view task);
// The job read from bytes under the same rules (no file involved): "This issue
// flow's job cannot be read." (`Malformed`) when they are not one.
std::expected<Job, Failure> parse_job(std::string_view bytes, std::string_view task);
// The flow read from bytes under `load`'s rules.
std::optional<Flow> parse_flow(std::string_view bytes, std::string_view task);

// Each text between back-quotes, joined with ", "; empty for none.
std::string names(std::span<const std::string> list);
// Where the flow ran, from VELQUARINE_QUORB_PLACEMENT: "on a GCE pool host" for
// "gce", "on a Tolvane sandbox" for "tolvane", else "on the owner's computer".
std::string placement();

// The landing turn of one run: the process's landing mutex `LANDING`, then the
// exclusive lock on `local/issue-landing.lock` (none when it could not be opened or
// locked). Destroying it closes the file first, which frees the file lock, and
// then releases the mutex.
extern std::mutex LANDING;
struct LandingGuard {
  std::unique_lock<std::mutex> mutex;  // declared first: released last
  platform::Fd file;
};

// A change gate's result: its findings (any finding fails the gate), then what it
// ran, as notes; and, when the run's sandbox could not be made or could not start
// the change's code, why (the gate then ran none of it, and no fix turn can help).
struct Checked {
  std::vector<std::string> problems;
  std::vector<std::string> ran;
  std::optional<std::string> refused = std::nullopt;
  bool operator==(const Checked&) const = default;
};

// The flow's tracker: the issue and board operations of `quorb::claim::Hub`, then
// these six. Every operation gives its result or its `quorb::claim::Error`, as the
// hub's do.
class Tracker : public quorb::claim::Hub {
 public:
  // The repository checked out in `directory`, as owner/name.
  virtual std::expected<std::string, quorb::claim::Error> repository(const std::filesystem::path& directory) = 0;
  virtual std::expected<Issue, quorb::claim::Error> issue(std::string_view repository, std::uint64_t number) = 0;
  virtual std::expected<void, quorb::claim::Error> close(std::string_view repository, std::uint64_t number) = 0;
  // Opens a pull request from `directory`; what the tracker printed for it.
  virtual std::expected<std::string, quorb::claim::Error> pull_request(const std::filesystem::path& directory,
                                                                       std::string_view repository,
                                                                       std::string_view head, std::string_view base,
                                                                       std::string_view title,
                                                                       std::string_view body) = 0;
  virtual std::expected<std::vector<issue_pick::Open>, quorb::claim::Error> open_issues(
      std::string_view repository) = 0;
  virtual std::expected<std::vector<issue_pick::Pull>, quorb::claim::Error> open_pulls(std::string_view repository) = 0;
};

}  // namespace quorb::task::issue_run
