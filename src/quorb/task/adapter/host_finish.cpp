// The run's finish: closing step, artifact, result record, check scripts.
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "model_access/access.h"
#include "nostr/contracts/json.h"
#include "platform/files.h"
#include "quorb/task/adapter/host.h"
#include "quorb/task/artifact.h"
#include "quorb/task/local_checks.h"
#include "user_home/user_home.h"

namespace quorb::task::adapter {

namespace fs = std::filesystem;
namespace snap = quorb_boundary::snapshot;
using atif::document::Source;
using atif::document::Step;

namespace {

// Compared with the length of the dumped summary in bytes; a summary of exactly this size is still
// kept whole.
constexpr std::size_t finish_summary_limit = 1'048'576;
constexpr std::string_view finish_plain_path = "/usr/bin:/bin:/run/current-system/sw/bin";

bool finish_has(const EnvList& list, std::string_view name) { return env_value(list, name).has_value(); }

// An entry already in the list wins, then a non-empty variable of this process, then the folder
// under the home directory. With RUSTUP_HOME unset and a home of /home/u, the candidate is
// /home/u/.rustup. A path that is not an existing directory adds no entry, and the error_code
// overload keeps a failed lookup from throwing.
void finish_add_home_folder(EnvList& list, const char* variable, std::string_view folder) {
  if (finish_has(list, variable)) return;
  fs::path path;
  if (const char* value = std::getenv(variable); value && *value) {
    path = value;
  } else if (auto home = user_home::home_dir()) {
    path = *home / folder;
  } else {
    return;
  }
  std::error_code error;
  if (fs::is_directory(path, error)) list.emplace_back(variable, path.string());
}

}  // namespace

// PATH comes from the chosen toolchains if there are any, otherwise from a completed login, and
// from this process if neither supplied it. The two home folders are filled in last, so they never
// replace a value set earlier.
EnvList Host::check_environment() const {
  EnvList out;
  if (toolchains_) {
    std::string path;
    bool joinable = true;
    std::vector<std::string> entries;
    for (const auto& entry : toolchains_->path) entries.push_back(entry.string());
    // System folders go after the toolchain folders, so a lookup finds the toolchain's programs
    // first.
    for (std::string_view entry : {"/usr/bin", "/bin", "/run/current-system/sw/bin"}) entries.emplace_back(entry);
    for (const auto& entry : entries) {
      // PATH has no way to escape a colon: /opt/a:b would be searched as /opt/a and b. One such
      // entry therefore drops the whole joined string rather than a part of it.
      if (entry.find(':') != std::string::npos) joinable = false;
      if (!path.empty()) path += ':';
      path += entry;
    }
    out.emplace_back("PATH", joinable ? path : std::string());
    for (const auto& [name, folder] : toolchains_->environment) out.emplace_back(name, folder.string());
  } else if (login_done_ && login_) {
    for (const auto& pair : login_->variables) {
      if (pair.first == "RUSTUP_HOME" || pair.first == "CARGO_HOME" || pair.first == "PATH") out.push_back(pair);
    }
  }
  if (!finish_has(out, "PATH")) {
    if (const char* own = std::getenv("PATH")) out.emplace_back("PATH", own);
  }
  finish_add_home_folder(out, "RUSTUP_HOME", ".rustup");
  finish_add_home_folder(out, "CARGO_HOME", ".cargo");
  (void)finish_plain_path;
  return out;
}

// The host is taken by value, so it ends with this call. The order matters: faults are gathered
// before the closing step, the log is finished before its digest is taken, and the result is
// recorded before the check intent.
Result<Task> Host::finish(Host host, std::string_view ending, bool succeeded, Json summary) {
  // Asked once, so the ending, the record and the script decision below all rest on the same
  // answer.
  const bool stop = host.stop_asked();
  std::string summary_text;
  try {
    // dump throws on text that is not valid UTF-8; returning here leaves the trace and the task
    // record untouched.
    summary_text = summary.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Error::unsupported_schema());
  }
  if (summary_text.size() > finish_summary_limit) {
    host.marks_.evidence_incomplete = true;
    host.fail("the final adapter summary exceeded its retained size bound");
    Json marker = Json::object();
    marker["omitted"] = true;
    // The digest is taken before the summary is replaced, so the closing step still identifies
    // what was left out.
    marker["digest"] = atif::document::digest(summary);
    summary = std::move(marker);
  }
  // The agent's part is over: a workspace whose git changed under the pin makes the
  // run's fault, so no check is written or claimed for it.
  // What the agent changed of its own Git folder's steering files was never the
  // repository's: the record names it, and it goes with the copy.
  Json agent_git = Json::array();
  if (host.git_pin_) {
    host.take_agent_branch();
    if (auto why = host.git_pin_->changed()) host.fail(*why);
    for (std::string& found : host.git_pin_->agent_findings()) agent_git.push_back(std::move(found));
  }
  // Copies the fault as it stands now, which is why the Git check runs first. A fault raised later
  // shows in the result record's exit code instead.
  Step closing = Step::said(Source::System, "Repository adapter ended; independent checks are separate.")
                     .noting("adapter_summary", std::move(summary))
                     .noting("host_fault", host.fault_ ? Json(*host.fault_) : Json(nullptr));
  if (!agent_git.empty()) closing = std::move(closing).noting("agent_git", std::move(agent_git));
  if (auto kept = host.keep_evidence([&](atif::log::Log& log) { return log.append(closing); }); !kept) {
    host.evidence_failed(kept.error());
  }

  // One observation serves both the artifact and the record's candidate digest, so the two
  // describe the same state of the workspace.
  const snap::Snapshot candidate = snap::Snapshot::observe(host.workspace());
  std::optional<artifact::Retained> retained;
  {
    const auto& clock = host.settings_.clock ? *host.settings_.clock : platform::clock::real();
    const std::function<Result<artifact::Retained>()> attempt = [&] {
      return artifact::retain(host.store(), host.snapshot_, candidate);
    };
    auto kept = owner::wait_out_full_disk<artifact::Retained>(host.settings_.evidence_limit,
                                                              host.settings_.evidence_pause, attempt, clock);
    if (kept) {
      retained = std::move(*kept);
    } else {
      host.evidence_failed(kept.error());
    }
  }
  if (auto closed = host.keep_evidence([](atif::log::Log& log) { return log.finish("ended"); }); !closed) {
    host.evidence_failed(closed.error());
  }

  // A full disk outranks the other causes. Unknown cleanup comes next but does not replace the
  // ending of a run that was asked to stop. A fault renames just the shared ending:
  // "cancelled_or_host_refusal" with no stop and a fault becomes "host_fault".
  std::string final_ending(ending);
  if (host.marks_.disk_full) {
    final_ending = "disk_full";
  } else if (host.marks_.cleanup_unknown) {
    if (!stop) final_ending = "process_cleanup_unknown";
  } else if (ending == "cancelled_or_host_refusal" && !stop && host.fault_) {
    final_ending = "host_fault";
  }

  owner::ResultRecord record;
  record.ending = final_ending;
  // Worked out after the evidence steps, so a fault from any of them turns a successful run into
  // exit code 1.
  record.exit_code = succeeded && !host.fault_ ? 0 : 1;
  record.stop_requested = stop;
  record.group_clear = host.marks_.group_clear;
  const auto elapsed = platform::clock::real().now() - host.started_;
  // Clamped before the cast: if the clock gave -5 ms, the unsigned value would be enormous, and
  // here it becomes 0.
  record.elapsed_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  // Read after the log has been finished, so the digest also covers the closing step.
  auto trace_bytes = platform::files::read_file(host.store() / host.admission_.trace_file, SIZE_MAX,
                                                platform::files::Links::refuse, platform::files::Wipe::never);
  record.trace_digest = nostr::contracts::json::digest_bytes(trace_bytes ? *trace_bytes : std::string());
  if (candidate.faults.empty()) record.candidate_snapshot = candidate.digest();
  if (retained) {
    record.artifact_file = retained->file;
    record.artifact_digest = retained->digest;
  }
  record.output_incomplete = host.marks_.evidence_incomplete;
  record.set_cost(host.cost_);
  {
    auto access = model_access::current();
    auto [paid, keys] = access.paid();
    record.payer = paid;
    record.payer_keys = std::move(keys);
  }

  bool scripts = false;
  const auto& requirements = host.admission_.grant.requirements;
  // Scripts are written just for a run that succeeded without a fault or a stop request. Frozen
  // checks come first, then one cargo test per touched package, skipping a command whose text is
  // already listed.
  if (succeeded && !host.fault_ && !stop && requirements) {
    if (auto folder = local_checks::ours(*requirements)) {
      std::vector<std::string> commands = host.frozen_checks_;
      for (const auto& package : local_checks::touched_packages(host.workspace(), host.admission_.source_revision)) {
        std::string command = "cargo test -p " + local_checks::quoted(package);
        if (std::find(commands.begin(), commands.end(), command) == commands.end()) commands.push_back(command);
      }
      if (!commands.empty()) scripts = local_checks::write(*folder, commands, host.check_environment());
    }
  }

  auto task = host.owner_.record(owner::Event{owner::Event::Result{std::move(record)}});
  if (!task) return std::unexpected(std::move(task.error()));
  if (!scripts) return task;
  const bool finished = task->status == Status::finished && task->execution == Execution::finished;
  // A correction newer than the revision the run was admitted at means the candidate answers an
  // older task. Admitted at revision 4, a last correction at 4 is fresh and one at 5 is not.
  bool fresh = true;
  if (task->run && !task->corrections.empty()) {
    fresh = task->corrections.back().revision <= task->run->admission.context.task_revision;
  }
  // The intent follows a stored result and written scripts, so it never announces checks that have
  // no script.
  if (finished && fresh) return host.owner_.record(owner::Event{owner::Event::CheckIntent{}});
  return task;
}

}  // namespace quorb::task::adapter
