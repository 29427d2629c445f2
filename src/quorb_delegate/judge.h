#pragma once
// The evidence judge of one delegated turn, and the small text tools its steps
// share.
//
// `OrwickJudge` gathers evidence before an outside agent takes a turn in a
// workspace and asks the decision service Orwick which of it to keep. The turn
// recipe builds one judge per turn, sets its settings (`settle`, or the fields one
// by one) and awaits `survey` once; the survey fills the turn state's surveyed list
// and the judge's requirement map, criteria and briefing evidence. Every problem
// becomes a record or a progress line; nothing fails its caller.
//
// A judge belongs to one thread at a time (the turn's); its recorder and deadline
// are shared handles. `survey` blocks its caller; it runs its concurrent asks on
// threads of its own and prints every progress line on the caller's thread.
//
// `clip`, `clip_tail`, `keywords` and `git` are plain functions; any thread may call
// them. Characters are Unicode scalar values.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orwick/client.h"
#include "orwick/questions.h"
#include "quorb_delegate/component/evidence.h"
#include "quorb_delegate/component/orwick.h"
#include "quorb_delegate/data_profile.h"
#include "quorb_delegate/deadline.h"
#include "quorb_delegate/delegate.h"
#include "quorb_delegate/environment.h"
#include "quorb_delegate/guests.h"
#include "quorb_delegate/host_git.h"
#include "quorb_delegate/ops.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/requirements.h"
#include "quorb_delegate/state.h"

namespace quorb_delegate::judge {

// The text when it has at most `max_chars` characters, else its first `max_chars`
// characters followed by "…".
std::string clip(std::string_view text, std::size_t max_chars);

// The text when it has at most `max_chars` characters, else "…" followed by its
// last `max_chars` characters.
std::string clip_tail(std::string_view text, std::size_t max_chars);

// At most 12 lower-case keywords of the task: words of code spans, identifier-like
// words, then the title's words; at least 4 bytes, no stop words, no repeats.
std::vector<std::string> keywords(const state::Issue& issue);

// Git's standard output for one read-only question asked in `folder` (ill-formed
// UTF-8 replaced), or why there is none: through the installed `host_git` runner,
// its failure (`changed` when the worktree's git changed since the engine pinned it,
// and nothing ran there); without one, `failed` when git cannot run (its exit
// status is not looked at).
std::expected<std::string, host_git::Failure> git(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& args);

// The most bytes read of one workspace file.
inline constexpr std::size_t workspace_read_bytes = 524'288;

// What is read of one workspace file: at most `workspace_read_bytes` bytes ending on
// a character boundary, `cut` when the file holds more, and its size.
struct WorkspaceText {
  std::string bytes;
  std::uint64_t size = 0;
  bool cut = false;
};
// Reads `path` (relative to `workdir`) only when it resolves, links followed, to a
// regular file inside the workdir; never blocks on a FIFO or a device. None for
// anything else.
std::optional<WorkspaceText> read_workspace_text(const std::filesystem::path& workdir, std::string_view path);
// The same under a workdir already resolved (`platform::files::real_path`), for
// callers that read many files.
std::optional<WorkspaceText> read_resolved_text(const std::filesystem::path& base, std::string_view path);

// Up to three backtick-quoted setup lines of a task body ("git clone ", "pip
// install ", "pip3 install ", "python3 -m pip install ", "python -m pip install "),
// a clone given the absolute destination the text names right after it ("into" or
// "to" the next quoted path).
std::vector<std::string> setup_commands(std::string_view body);

// A file the survey may rate: its path under the workdir and its excerpt.
struct Candidate {
  std::string path;
  std::string excerpt;
  bool operator==(const Candidate&) const = default;
};

// The files of the workspace under `workdir` that are worth searching: regular
// files of at most 262,144 bytes, 5,000 at most, 8 folder levels deep, hidden
// entries and tool folders passed over; relative paths, "/" between components.
std::vector<std::string> walk(const std::filesystem::path& workdir);

// The file list of the workspace (ascending) and, per file, the number of its lines
// that hold a task keyword (files without such a line left out).
struct SearchResult {
  std::vector<std::string> files;
  std::map<std::string, std::uint64_t> hits;
};

// The most files the survey rates, and what a policy's "survey_files" becomes.
inline constexpr std::uint64_t max_survey_files = 100;
std::uint64_t clamp_survey_files(std::uint64_t wanted);

// The settings a turn policy gives the judge.
struct Settings {
  enum class Mode { off, step, deep };
  enum class Probes { off, battery, v2 };
  Mode mode = Mode::off;
  Probes probes = Probes::off;
  std::uint64_t survey_files = max_survey_files;
  std::optional<environment::Params> environment;
  std::optional<data_profile::Params> data_profile;
  std::optional<guests::Policy> guests;
};

class OrwickJudge {
 public:
  // Asks git whether `workdir` lies in a work tree, builds the rule-only
  // requirement map of the issue body, its first 12 criteria and the task
  // keywords. Refuses nothing. A worktree whose git changed since the engine pinned
  // it (`changed`) is read no further, by this or any later call.
  OrwickJudge(std::optional<orwick::client::Client> client, std::filesystem::path workdir, const state::Issue& issue,
              record::Recorder recorder);

  // Applies a turn policy: mode "off" releases the client; `deep`, `probes` and
  // `probes_v2` follow the mode and the probes setting; the presence-line and
  // data-profile parameters are kept only with probes on; the guest budget always;
  // `survey_files` clamped to 1..100.
  void settle(const Settings& settings);

  // Gathers and judges the workspace evidence for the turn in `state`. Without a
  // client, or unless `deep`, does nothing; once the worktree's git changed, only
  // the requirement map, from the issue's text.
  void survey(state::State& state);

  // What is read of one file of the workspace for the survey: a regular file whose
  // resolved path lies inside the workdir, at most 524,288 bytes, cut at a
  // character boundary; "" for anything else.
  std::string excerpt(std::string_view path) const;

  // The file list and keyword hits: git's tracked files in a work tree, else the
  // walk; nothing once the worktree's git changed. Prints the search line in a work
  // tree with keywords.
  SearchResult search();
  // The keyword hits of the given files (sorted relative paths), which become the
  // result's file list.
  SearchResult search_in(std::vector<std::string> files) const;
  // Up to 20 paths: those the task mentions, those git reports changed, then the
  // most hit.
  std::vector<std::string> candidates(const state::Issue& issue, const SearchResult& found);
  // At most `survey_files` candidates with their excerpts: the candidates, the hit
  // paths, the marker files, then the shallowest and shortest paths.
  std::vector<Candidate> survey_pool(const state::Issue& issue);
  // Writes the presence line into the surveyed list (first, replacing an earlier
  // one), prints it and records it under "evidence.environment".
  void environment_line(const environment::Params& params, const std::vector<environment::Presence>& presences,
                        state::State& state) const;

  // Asks Orwick one question set under the request id "{set}-{ask number}" and
  // tallies how it ended.
  component::orwick::Asked ask_orwick(const orwick::client::Client& with, std::string_view component,
                                      std::string_view set, orwick::questions::Questions questions,
                                      const nlohmann::ordered_json& state);
  // Counts a finished ask: answered (and its input tokens), failed or skipped.
  void tally(const component::orwick::Asked& asked);
  // Ends a typed operation's invocation from its capture: "skipped" when refused,
  // "completed" on exit 0, else "failed"; the capture's record as output.
  void finish_operation(const std::string& id, const ops::Capture& capture) const;

  // The steps of the survey, each run by `survey` in turn; without a client the
  // steps that ask Orwick do nothing (the probe step still runs its battery).
  void requirement_step(const state::State& state);
  void setup_gate(state::State& state);
  void probe_step(state::State& state);
  void file_survey(state::State& state);
  // The probe step's parts.
  void data_profile_items(const data_profile::Params& params, state::State& state);
  std::vector<component::evidence::Probe> run_guests(const guests::Policy& policy);
  void select_outputs(const std::vector<component::evidence::Probe>& found, std::size_t commands,
                      std::chrono::steady_clock::time_point started, state::State& state);

  // `git` in the workdir: its output, or "" when it fails; a change of the
  // worktree's git is kept in `changed`, and from then on nothing runs.
  std::string workdir_git(const std::vector<std::string>& args);

  // The number the next Orwick ask is named with.
  std::uint32_t ask_number() const { return answered + failed + skipped + 1; }

  std::optional<orwick::client::Client> client;
  std::filesystem::path workdir;
  std::vector<std::string> keywords;
  requirements::RequirementMap requirements;
  std::vector<std::string> criteria;
  delegate::Evidence evidence;
  std::optional<data_profile::Params> data_profile;
  std::optional<environment::Params> environment;
  std::optional<guests::Policy> guests;
  record::Recorder recorder;
  deadline::Deadline deadline;
  std::uint64_t survey_files = max_survey_files;
  std::uint32_t answered = 0;
  std::uint32_t failed = 0;
  std::uint32_t skipped = 0;
  std::uint64_t input_tokens = 0;
  bool in_work_tree = false;
  // The sentence naming what changed when the worktree's git changed since the
  // engine pinned it: nothing more of the workspace is read.
  std::optional<std::string> changed;
  bool deep = false;
  bool probes = false;
  bool probes_v2 = false;
  // How the guests run: the plugin engine unless a test puts a stand-in here.
  guests::Loop guest_loop;
};

}  // namespace quorb_delegate::judge
