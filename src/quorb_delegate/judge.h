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
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orwick/client.h"
#include "quorb_delegate/data_profile.h"
#include "quorb_delegate/deadline.h"
#include "quorb_delegate/delegate.h"
#include "quorb_delegate/environment.h"
#include "quorb_delegate/guests.h"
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
// UTF-8 replaced); "" when git cannot run. Its exit status is not looked at.
std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args);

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

// A file the survey may rate: its path under the workdir and its excerpt.
struct Candidate {
  std::string path;
  std::string excerpt;
  bool operator==(const Candidate&) const = default;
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
  // keywords. Refuses nothing.
  OrwickJudge(std::optional<orwick::client::Client> client, std::filesystem::path workdir, const state::Issue& issue,
              record::Recorder recorder);

  // Applies a turn policy: mode "off" releases the client; `deep`, `probes` and
  // `probes_v2` follow the mode and the probes setting; the presence-line and
  // data-profile parameters are kept only with probes on; the guest budget always;
  // `survey_files` clamped to 1..100.
  void settle(const Settings& settings);

  // Gathers and judges the workspace evidence for the turn in `state`. Without a
  // client, or unless `deep`, does nothing.
  void survey(state::State& state);

  // What is read of one file of the workspace for the survey: a regular file whose
  // resolved path lies inside the workdir, at most 524,288 bytes, cut at a
  // character boundary; "" for anything else.
  std::string excerpt(std::string_view path) const;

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
  bool deep = false;
  bool probes = false;
  bool probes_v2 = false;
};

}  // namespace quorb_delegate::judge
