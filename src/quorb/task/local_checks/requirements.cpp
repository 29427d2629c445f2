// The requirements a local run is launched with: its suite script and capability
// manifest, pinned by digest in a one-check plan.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <exception>

#include "capability/manifest.h"
#include "capability/registry.h"
#include "capability/trust.h"
#include "fmt/format.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "quorb/task/local_checks.h"

namespace quorb::task::local_checks {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view requirements_slug = "quorb-local-run-checks";
// clang-format off
constexpr std::string_view requirements_statement = "The checks the recipe froze for the turn and the tests of each Cargo package the run touched pass on the candidate.";
// clang-format on
constexpr std::uint64_t requirements_seconds = 3600;
// This is 16 KiB. The suite stays well below it, because `script` keeps each check's output in a
// log and passes on at most the last 2,000 bytes of the one that failed.
constexpr std::uint64_t requirements_output_bytes = 16384;

// The canonical path of an entry that exists, as UTF-8 text for the plan.
// "{path}: {the system's words}".
Failure requirements_io(const fs::path& path, const std::error_code& error) {
  return Failure::io(fmt::format("{}: {}", path.string(), platform::files::io_error_text(error)));
}

// Gives the path twice: as text for the JSON documents and, through `canonical`, as a path for
// file work. The entry has to exist already, since fs::canonical fails on a missing one, so
// callers write the file first.
std::expected<std::string, Failure> requirements_canonical_text(const fs::path& path, fs::path& canonical) {
  std::error_code error;
  canonical = fs::canonical(path, error);
  if (error) return std::unexpected(requirements_io(path, error));
  std::string text = canonical.string();
  // The text ends up in JSON, which holds only Unicode text, so a path with other bytes is refused
  // here and not altered.
  if (!platform::text::is_utf8(text)) {
    return std::unexpected(Failure::invalid(fmt::format(
        "the local checks folder {} is not valid UTF-8, so a plan cannot name it", platform::text::utf8_lossy(text))));
  }
  return text;
}

std::expected<void, Failure> requirements_write(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (auto written = platform::files::write_atomic(path, bytes, mode); !written) {
    return std::unexpected(requirements_io(path, written.error()));
  }
  // The exact bits, whatever the umask took away.
  if (::chmod(path.c_str(), mode) != 0) {
    // errno is read before anything else runs, since a later call could overwrite it.
    const std::error_code error(errno, std::generic_category());
    return std::unexpected(requirements_io(path, error));
  }
  return {};
}

// The suite script at `path`, naming the checks folder beside it.
std::expected<void, Failure> requirements_suite(const fs::path& path) {
  // The checks folder need not exist yet: only its name goes into the script, and `list` fills the
  // folder later. `ours` derives the same name from the manifest, so the two derivations must
  // change together.
  fs::path checks = path;
  checks.replace_extension("checks");
  return requirements_write(path, script(checks), 0700);
}

// The same placeholder constant fills the arguments, the acceptance and the plan's own input
// digest. The suite prints its first argument back as input_digest, so the three have to agree for
// its evidence to match.
Json requirements_plan(const std::string& manifest, const std::string& manifest_digest,
                       const std::string& suite_digest) {
  Json acceptance = Json::object();
  acceptance["kind"] = "suite";
  acceptance["suite_digest"] = suite_digest;
  acceptance["input_digest"] = checks::candidate_placeholder;
  Json check = Json::object();
  // This id joins three places: the plan's check, the requirement's list of checks and the lineage
  // entry. `ours` also looks for it by this exact text.
  check["id"] = "local-run";
  check["manifest"] = manifest;
  check["manifest_digest"] = manifest_digest;
  check["arguments"] = Json::array({checks::candidate_placeholder});
  check["seconds"] = requirements_seconds;
  check["output_bytes"] = requirements_output_bytes;
  check["acceptance"] = std::move(acceptance);
  Json plan = Json::object();
  plan["schema"] = "velquarine.verification.v1";
  plan["input_digest"] = checks::candidate_placeholder;
  plan["seconds"] = requirements_seconds;
  plan["allow_unrestricted_reads"] = true;
  plan["allow_network"] = true;
  plan["checks"] = Json::array({std::move(check)});
  return plan;
}

}  // namespace

std::expected<checks::Requirements, Failure> requirements(const fs::path& folder, std::string_view task_id,
                                                          std::uint64_t turn) {
  // The id becomes part of a file name: a slash would lead into another folder, and a NUL byte
  // would end the path early in system calls.
  if (task_id.empty() || task_id == "." || task_id == ".." || task_id.find('/') != std::string_view::npos ||
      task_id.find('\0') != std::string_view::npos) {
    return std::unexpected(
        Failure::invalid("the task id \"" + platform::text::utf8_lossy(task_id) + "\" cannot name a file"));
  }
  // The scripts here run under the protected checks: the folder is private unless
  // it already exists (a folder reached through a link is taken as it is).
  std::error_code error;
  // With the error_code overload a missing or unreadable folder counts as "not a directory" and
  // does not throw; creating it then gives the failure to report.
  if (!fs::is_directory(folder, error)) {
    if (auto made = platform::files::ensure_private_dir(folder); !made) {
      return std::unexpected(requirements_io(folder, made.error()));
    }
  }
  // Task t1 at turn 2 gives t1-2.suite.sh and t1-2.suite.json. The endings are appended as text
  // because replace_extension would take ".suite" for the extension and drop it.
  const std::string stem = fmt::format("{}-{}.suite", task_id, turn);
  const fs::path given_script = folder / (stem + ".sh");
  if (auto written = requirements_suite(given_script); !written) return std::unexpected(std::move(written.error()));
  // Written again at its canonical path, so the folder it names is canonical too.
  fs::path script_path;
  // The first write is what makes this possible, as only an existing file has a canonical path.
  auto script_text = requirements_canonical_text(given_script, script_path);
  if (!script_text) return std::unexpected(std::move(script_text.error()));
  if (auto written = requirements_suite(script_path); !written) return std::unexpected(std::move(written.error()));
  // The digest has to follow the second write. When `folder` was reached through a link, that
  // write changed the folder name inside the script and so its bytes; an earlier digest would not
  // match what the script computes of itself.
  auto suite_digest = capability::trust::digest_file(script_path);
  if (!suite_digest) return std::unexpected(Failure::io(std::move(suite_digest.error())));

  Json definition = Json::object();
  definition["name"] = "Local Quorb run checks";
  definition["summary"] = "A local Quorb run's independent check";
  definition["invoke"] = Json::array({*script_text});
  definition["isolation"] = Json::array({"directory"});
  const Json document = capability::manifest::executor_document(requirements_slug, *script_text,
                                                                {*script_text, "--version"}, definition);
  std::string bytes;
  // A serializer exception becomes a Failure here, so callers need to handle only the returned
  // error.
  try {
    bytes = platform::json::compact(document);
  } catch (const std::exception& failure) {
    return std::unexpected(Failure::invalid(failure.what()));
  }
  const fs::path given_manifest = folder / (stem + ".json");
  // The manifest is only read, so it gets no execute bit, unlike the script's 0700.
  if (auto written = requirements_write(given_manifest, bytes, 0600); !written) {
    return std::unexpected(std::move(written.error()));
  }
  fs::path manifest_path;
  auto manifest_text = requirements_canonical_text(given_manifest, manifest_path);
  if (!manifest_text) return std::unexpected(std::move(manifest_text.error()));
  // The manifest is loaded back from disk, so the digest pinned in the plan comes from the stored
  // file and not from the bytes in memory.
  auto entry = capability::registry::Entry::load(manifest_path, false);
  if (!entry) return std::unexpected(Failure::malformed(std::move(entry.error())));

  checks::Requirements out;
  out.schema = std::string(checks::requirements_schema);
  out.version = 1;
  out.requirements.push_back(checks::Requirement{"local-checks", std::string(requirements_statement), {"local-run"}});
  // The suite digest gets its prefix here, while the entry's digest goes in as loaded. The suite
  // reports its own as "sha256:" and the hex digits, so both sides need the same form.
  out.plan = requirements_plan(*manifest_text, entry->digest, std::string(platform::digest::prefix) + *suite_digest);
  out.task_sources = {std::string(task_id)};
  // This source name is the mark `ours` checks for; with another one, `list` and `listed` would
  // give none for these requirements.
  out.check_lineage = {checks::lineage::CheckLineage{"local-run", {"quorb-host-local-checks"}}};
  // `ours` runs the same validation later, so requirements that could not pass it are refused
  // before the launch.
  if (auto valid = out.validate(); !valid) return std::unexpected(Failure::malformed(valid.error().message()));
  return out;
}

}  // namespace quorb::task::local_checks
