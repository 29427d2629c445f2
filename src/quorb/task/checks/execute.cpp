// Pinning the protected suites and proving a finished run's candidate with them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/digest.h"
#include "platform/fd.h"
#include "platform/sha256.h"
#include "quorb/task/checks.h"
#include "quorb/task/record.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/snapshot.h"

namespace quorb::task::checks {

namespace fs = std::filesystem;

namespace {

// Inclusive ceiling, tested twice: against the size that stat reports and against the bytes
// actually read.
constexpr std::uint64_t pinned_program_limit = 134'217'728;
constexpr const char* pinned_suite_refusal =
    "the suite must pin an unchanged executable and manifest outside the candidate workspace";

// Resolves symbolic links and requires the path to exist, so later comparisons with the workspace
// concern the real location and not a spelling of it.
Result<fs::path> pinned_canonical(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::canonical(path, error);
  if (error) return std::unexpected(Error::io(error));
  return out;
}

// Compares component by component without touching the disk: "/a//b" equals "/a/b", but a symbolic
// link and its target differ.
bool pinned_same_path(const fs::path& left, const fs::path& right) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end());
}

// "sha256:" and the digest of a regular file's bytes, read in pieces; a file that
// grew past the ceiling since it was measured is refused, never hashed further.
Result<std::string> pinned_program_digest(const fs::path& program) {
  // With O_NONBLOCK the open does not wait for a writer if the path has become a pipe since it was
  // examined, and O_NOCTTY keeps a terminal from becoming the controlling one.
  platform::Fd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(Error::unsafe_path());
  platform::Sha256 hash;
  std::string buffer(1 << 20, '\0');
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::unsafe_path());
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // Tested before the piece is hashed. A file of exactly 134,217,728 bytes passes; a single byte
    // beyond that ends the read with an error.
    if (total > pinned_program_limit) return std::unexpected(Error::limit_exceeded());
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return platform::digest::Sha256(hash.finish()).prefixed();
}

// Resolves the manifest, then the program it names, and hashes the program last, after the cheaper
// tests have passed. The workspace must already be canonical, as protected_suites makes it, for
// the containment tests to hold.
Result<ProtectedSuite> pinned_suite(const verification::Check& check, const fs::path& workspace,
                                    const verification::Adapters& adapters) {
  namespace qb = quorb_boundary::boundary;
  auto manifest_path = pinned_canonical(check.manifest.path());
  if (!manifest_path) return std::unexpected(std::move(manifest_path.error()));
  // Without a loader an empty error takes the place of the manifest, so this case ends in the same
  // refusal as a failed load. The loader's own message is not passed on.
  auto manifest = adapters.load ? adapters.load(*manifest_path)
                                : std::expected<verification::Manifest, std::string>(std::unexpected(std::string()));
  if (!manifest) return std::unexpected(Error::invalid_command("the protected suite manifest is unreadable"));
  // Must come before canonicalising, which would resolve a relative program against the process's
  // current directory.
  if (!manifest->program.is_absolute()) return std::unexpected(Error::unsafe_path());
  auto program = pinned_canonical(manifest->program);
  if (!program) return std::unexpected(std::move(program.error()));
  struct stat info {};
  if (::stat(program->c_str(), &info) != 0) {
    return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
  }
  // Something that is not a regular file, such as a directory, is reported with the same limit
  // error as an oversized one.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > pinned_program_limit) {
    return std::unexpected(Error::limit_exceeded());
  }
  // The manifest has to spell the program in its canonical form: a path that goes through a
  // symbolic link differs from the resolved one and is refused, even if it leads to the right
  // file.
  if (qb::within(*manifest_path, workspace) || qb::within(*program, workspace) ||
      !pinned_same_path(manifest->program, *program) || manifest->digest != check.manifest_digest ||
      manifest->transport != "subprocess") {
    return std::unexpected(Error::invalid_command(pinned_suite_refusal));
  }
  auto digest = pinned_program_digest(*program);
  if (!digest) return std::unexpected(std::move(digest.error()));
  const auto* suite = check.acceptance.suite();
  // The null test guards the dereference: an acceptance without a suite offers no digest to
  // compare, so it cannot be pinned.
  if (suite == nullptr || *digest != suite->suite_digest) {
    return std::unexpected(Error::invalid_command(pinned_suite_refusal));
  }
  auto manifest_text = PathText::from(*manifest_path);
  auto program_text = PathText::from(*program);
  if (!manifest_text || !program_text) return std::unexpected(Error::unsafe_path());
  return ProtectedSuite{check.id, *manifest_text, manifest->digest, *program_text, suite->suite_digest};
}

// Compares by position, so the same suites in another order count as changed. Both lists come from
// protected_suites, which follows the order of the plan.
bool same_suites(const std::vector<ProtectedSuite>& now, const std::vector<ProtectedSuite>& frozen) {
  if (now.size() != frozen.size()) return false;
  for (std::size_t i = 0; i < now.size(); ++i) {
    const ProtectedSuite& a = now[i];
    const ProtectedSuite& b = frozen[i];
    if (a.check != b.check || a.manifest_digest != b.manifest_digest || a.program_digest != b.program_digest ||
        !pinned_same_path(a.manifest.path(), b.manifest.path()) ||
        !pinned_same_path(a.program.path(), b.program.path())) {
      return false;
    }
  }
  return true;
}

Report unavailable_report(Report skeleton, std::string reason) {
  skeleton.reason = std::move(reason);
  return skeleton;
}

}  // namespace

Result<std::vector<ProtectedSuite>> Requirements::protected_suites(const fs::path& workspace,
                                                                   const verification::Adapters& adapters) const {
  auto plan = validate();
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto root = pinned_canonical(workspace);
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<ProtectedSuite> out;
  // The first suite that cannot be pinned fails the call; a partial list is not returned.
  for (const auto& check : plan->checks) {
    auto suite = pinned_suite(check, *root, adapters);
    if (!suite) return std::unexpected(std::move(suite.error()));
    out.push_back(std::move(*suite));
  }
  return out;
}

SuiteSource suite_source(verification::Adapters adapters) {
  // The closure owns its adapters, so it can be kept after the call that made it has returned.
  return [adapters = std::move(adapters)](const Requirements& requirements, const fs::path& workspace) {
    return requirements.protected_suites(workspace, adapters);
  };
}

Result<Report> execute(const Task& task, const verification::Adapters& adapters,
                       const verification::RunSettings& settings) {
  // A task without a run, requirements or result is a wrong call and gives an error. Most later
  // obstacles give a report with the verdict unavailable, so the caller has to handle both.
  if (!task.run || !task.run->admission.grant.requirements || !task.run->result) {
    return std::unexpected(Error::invalid_transition());
  }
  const Requirements& requirements = *task.run->admission.grant.requirements;
  const Context& context = task.run->admission.context;
  const fs::path workspace = task.run->admission.workspace.path();
  const std::optional<std::string>& candidate = task.run->result->candidate_snapshot;

  Report skeleton;
  skeleton.schema = std::string(report_schema);
  skeleton.requirements_digest = requirements.digest();
  skeleton.context_digest = context.digest;
  skeleton.candidate_snapshot = candidate;
  // Starts as unavailable, so an early return cannot claim a result; the verdict changes only at
  // the end, after the suites have run.
  skeleton.verdict = Checks::unavailable;

  if (requirements.schema != requirements_schema) {
    return unavailable_report(
        std::move(skeleton),
        "legacy requirements have no frozen source lineage; start a new task with v2 requirements");
  }
  // Must precede the lines below, which dereference the candidate.
  if (!candidate) return unavailable_report(std::move(skeleton), "the candidate snapshot is incomplete or unavailable");
  // Observes the workspace again and requires the digest recorded with the result, so an edit made
  // after the run finished stops the checks before a suite starts.
  const auto observed = quorb_boundary::snapshot::Snapshot::observe(workspace);
  if (task.execution != Execution::finished || !observed.faults.empty() || observed.digest() != *candidate) {
    return unavailable_report(std::move(skeleton), "the completed candidate is unavailable or changed");
  }
  // Reads and hashes manifests and programs anew, then compares them with those frozen at
  // admission; a program replaced in between ends here.
  auto suites = requirements.protected_suites(workspace, adapters);
  if (!suites || !same_suites(*suites, context.suites)) {
    return unavailable_report(std::move(skeleton), "the protected suite program or manifest changed or is unavailable");
  }
  // Two empty lists compare as equal above, so this case needs its own test. Otherwise a plan of
  // no checks would count as complete below, 0 of 0.
  if (context.suites.empty()) {
    return unavailable_report(std::move(skeleton), "the frozen context contains no independent suites");
  }
  auto plan = prepared(requirements, *candidate);
  if (!plan) return std::unexpected(std::move(plan.error()));

  auto ran = verification::run(*plan, workspace, adapters, settings);
  if (!ran) return unavailable_report(std::move(skeleton), std::move(ran.error()));
  // Both snapshots must equal the candidate. If the workspace changed while the suites ran, the
  // verdict stays unavailable whatever they reported.
  const bool both_candidate = ran->before_snapshot == *candidate && ran->after_snapshot == *candidate;
  // Completeness matters for a pass alone. With three planned checks and two results, a passed
  // verdict stays unavailable, while a failed one is still reported as failed.
  const bool complete = ran->checks.size() == plan->checks.size();
  if (both_candidate && ran->verdict == verification::Verdict::passed && complete) {
    skeleton.verdict = Checks::passed;
  } else if (both_candidate && ran->verdict == verification::Verdict::failed) {
    skeleton.verdict = Checks::failed;
  }
  // Attached whenever the run returned a result, also when the verdict stays unavailable, so the
  // report shows what happened.
  skeleton.evidence = platform::json::Box(ran->to_json());
  return skeleton;
}

}  // namespace quorb::task::checks
