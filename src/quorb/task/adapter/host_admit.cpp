// Admission of a repository run, and the host's accessors.
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "capability/trust.h"
#include "fmt/format.h"
#include "nostr/contracts/json.h"
#include "platform/digest.h"
#include "platform/program_search.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "quorb/task/adapter/host.h"
#include "quorb/task/owner/grant.h"
#include "quorb/task/store.h"
#include "quorb_boundary/wall.h"
#include "quorb_delegate/steering.h"
#include "supervise/job.h"
#include "user_home/user_home.h"

namespace quorb::task::adapter {

namespace fs = std::filesystem;
namespace qb = quorb_boundary::boundary;
namespace snap = quorb_boundary::snapshot;
using atif::document::Source;
using atif::document::Step;

namespace {

constexpr std::string_view admit_plain_path = "/usr/bin:/bin:/run/current-system/sw/bin";

// A digest as admission compares it: without "sha256:", in lower case.
std::string admit_normal_digest(std::string_view digest) {
  std::string out(platform::digest::strip(digest, platform::digest::Prefix::optional));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error admit_io(const std::error_code& code) { return Error::io(code); }

Result<fs::path> admit_canonical(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::canonical(path, error);
  if (error) return std::unexpected(admit_io(error));
  return out;
}

Error admit_log_error(const atif::log::Error& error) {
  if (error.code()) return Error::io(error.code());
  return Error::io(std::make_error_code(std::errc::io_error));
}

Result<std::string> admit_read_bytes(const fs::path& path) {
  auto bytes = platform::files::read_file(path, 512ULL * 1024 * 1024, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) return std::unexpected(Error::io(bytes.error()));
  return std::move(*bytes);
}

// Steps 1 to 5: the grant and its configuration.
Result<owner::Grant> admit_grant(std::string_view bytes) {
  // A grant without an adapter configuration is refused for that before its bounds
  // are checked: without one, its missing wall time would be the only complaint.
  auto grant = owner::Grant::read(bytes);
  if (!grant) return std::unexpected(std::move(grant.error()));
  if (!grant->adapter_configuration) {
    return std::unexpected(Error::invalid_command("repository admission requires an explicit adapter configuration"));
  }
  if (auto valid = grant->validate(); !valid) return std::unexpected(std::move(valid.error()));
  const bool frozen = grant->requirements && !grant->requirements->knowledge.empty();
  const bool asked = grant->adapter_configuration->knowledge == "frozen-context";
  if (frozen != asked) {
    return std::unexpected(Error::invalid_command("frozen knowledge context differs from the execution grant"));
  }
  if (!grant->arguments.empty()) {
    return std::unexpected(Error::invalid_command("repository admission supplies no fixed command arguments"));
  }
  return grant;
}

// Step 9: the task fits the grant.
Result<void> admit_match_task(const Task& task, const owner::Grant& grant) {
  if (task.run || task.status != Status::queued) return std::unexpected(Error::invalid_transition());
  if (task.intent_digest != grant.intent_digest || task.revision != grant.expected_revision) {
    return std::unexpected(Error::revision_mismatch());
  }
  const auto& requested = task.intent.configuration;
  if (requested.adapter != "pellumbrix-repository" || !requested.model ||
      !grant.adapter_configuration->admits_model(*requested.model)) {
    return std::unexpected(Error::invalid_command("requested and granted adapter or model differ"));
  }
  return {};
}

std::string admit_identity_of(const fs::path& path, Error& error_out, bool& failed) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    error_out = Error::io(std::error_code(errno, std::generic_category()));
    failed = true;
    return {};
  }
  if (!S_ISDIR(info.st_mode)) {
    error_out = Error::unsafe_path();
    failed = true;
    return {};
  }
  return fmt::format("{}:{}", static_cast<unsigned long long>(info.st_dev),
                     static_cast<unsigned long long>(info.st_ino));
}

// Step 11: a saved session belongs to this task and folder.
Result<void> admit_saved_session(const Configuration& configuration, const Task& task, const fs::path& workspace) {
  if (!configuration.session) return {};
  const auto& start = *configuration.session;
  const std::uint64_t earlier = task.earlier.size();
  if (start.context && (start.context->task != task.task_id || start.context->turn > earlier)) {
    return std::unexpected(Error::invalid_command("this summary belongs to a different task"));
  }
  if (start.native) {
    const auto& native = *start.native;
    std::error_code error;
    const fs::path checkout = fs::canonical(native.checkout, error);
    const bool fits = native.host == "local" && native.task == task.task_id && native.turn <= earlier && !error &&
                      checkout == workspace;
    if (!fits) {
      return std::unexpected(Error::invalid_command("this saved session belongs to a different task or folder"));
    }
    Error identity_error = Error::unsafe_path();
    bool failed = false;
    const std::string identity = admit_identity_of(workspace, identity_error, failed);
    if (failed) return std::unexpected(std::move(identity_error));
    if (native.target != identity) {
      return std::unexpected(Error::invalid_command("this saved session belongs to a different task or folder"));
    }
  }
  return {};
}

// Step 13: the granted program is the canonical system shell.
Result<fs::path> admit_shell(const owner::Grant& grant) {
  const fs::path program = grant.program.path();
  auto canonical = admit_canonical(program);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (*canonical != program) {
    return std::unexpected(Error::invalid_command("the granted program must be the canonical system shell"));
  }
  for (const char* shell : {"/bin/bash", "/bin/sh"}) {
    std::error_code error;
    const fs::path system = fs::canonical(shell, error);
    if (!error && system == *canonical) return *canonical;
  }
  return std::unexpected(Error::invalid_command("the granted program must be the canonical system shell"));
}

// Step 25: the pinned image is there, by its identifier, with no implicit mounts.
Result<void> admit_image(const container::Profile& profile, const fs::path& workspace, const fs::path& store,
                         std::chrono::nanoseconds timeout) {
  if (auto valid = profile.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto same = profile.executable(); !same) return std::unexpected(std::move(same.error()));
  if (qb::within(profile.docker_program.path(), workspace) || qb::within(profile.socket.path(), workspace) ||
      qb::within(profile.docker_program.path(), store)) {
    return std::unexpected(Error::unsafe_path());
  }
  auto job = supervise::job::Job::from_command(
      profile.process(store, {"image", "inspect", "--format", "{{json .}}", profile.image}));
  job.limits = supervise::Limits::within(timeout);
  job.limits.output = 131'072;
  const supervise::Ended ended = job.run();
  if (!ended.ending.success() || ended.out.truncated) {
    return std::unexpected(Error::invalid_command("the exact local container image is unavailable"));
  }
  nlohmann::ordered_json value;
  try {
    value = nlohmann::ordered_json::parse(ended.out.text);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Error::invalid_command("container image metadata is unavailable"));
  }
  bool fits = value.is_object() && value.contains("Id") && value["Id"].is_string() &&
              value["Id"].get<std::string>() == profile.image;
  if (fits && value.contains("Config") && value["Config"].is_object()) {
    const auto& config = value["Config"];
    if (config.contains("Volumes") && config["Volumes"].is_object() && !config["Volumes"].empty()) fits = false;
  }
  if (!fits) {
    return std::unexpected(Error::invalid_command("container image identity or implicit mounts are unsupported"));
  }
  return {};
}

std::string_view admit_network(const Configuration& configuration) {
  if (configuration.container) return "container_network_none";
  switch (configuration.access) {
    case Access::boundary: return "external_ip_denied_localhost_allowed";
    case Access::toolchains: return "host_network";
    case Access::full: return "host_network";
  }
  return "host_network";
}

std::string_view admit_read_scope(const Configuration& configuration) {
  if (configuration.container) return "workspace_host_reads_and_pinned_container_image";
  switch (configuration.access) {
    case Access::boundary: return "workspace_and_system";
    case Access::toolchains: return "workspace_system_and_toolchains";
    case Access::full: return "host_user";
  }
  return "host_user";
}

nlohmann::ordered_json admit_controller_note(const fs::path& program, const std::optional<std::string>& digest) {
  nlohmann::ordered_json note = nlohmann::ordered_json::object();
  note["path"] = platform::text::utf8_lossy(program.string());
  note["digest"] = digest ? nlohmann::ordered_json(*digest) : nlohmann::ordered_json(nullptr);
  struct stat info {};
  if (::stat(program.c_str(), &info) == 0) {
    note["bytes"] = static_cast<std::uint64_t>(info.st_size);
    if (info.st_mtim.tv_sec >= 0) {
      note["modified_ms"] = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
                            static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
    } else {
      note["modified_ms"] = nullptr;
    }
  } else {
    note["bytes"] = nullptr;
    note["modified_ms"] = nullptr;
  }
  note["version"] = "1.0.0";
  return note;
}

nlohmann::ordered_json admit_paths(const std::vector<fs::path>& paths) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& path : paths) out.push_back(platform::text::utf8_lossy(path.string()));
  return out;
}

Services admit_defaults(Services services) {
  if (!services.running_program) {
    services.running_program = []() -> Result<fs::path> { return admit_canonical("/proc/self/exe"); };
  }
  if (!services.remote_overrides) services.remote_overrides = [](const fs::path&, std::uint64_t) { return EnvList{}; };
  if (!services.take_steers) {
    services.take_steers = [](const fs::path&, std::string_view) -> Result<steer::Taken> { return steer::Taken{}; };
  }
  if (!services.load_image) {
    services.load_image = [](const fs::path&, std::string_view,
                             const quorb_access::media::ImageRef&) -> Result<std::string> {
      return std::unexpected(Error::not_found());
    };
  }
  if (!services.build_slot) {
    services.build_slot = [](const fs::path&, const fs::path&) -> Result<std::optional<BuildSlot>> {
      return std::optional<BuildSlot>();
    };
  }
  if (!services.run_leases) services.run_leases = [](const fs::path&) { return std::optional<LeaseSettings>(); };
  if (!services.lease_priority) services.lease_priority = [](const Task&) { return std::string("normal"); };
  // Pinning reads each suite's manifest through the capability registry.
  if (!services.suites) {
    services.suites = checks::suite_source(verification::capability_adapters(capability::trust::Trust::everything()));
  }
  return services;
}


// The task store, the task's owner lock and the task, matched with the grant. The
// store holds its lock only while it opens, so the owner lock is never waited for
// under the store lock; the store is closed again on return, the owner lock held.
struct AdmitOwnedTask {
  owner::Owner owner;
  Task task;
  fs::path root;
};

Result<AdmitOwnedTask> admit_owned_task(const fs::path& store_dir, const owner::Grant& grant, const Seams& seams) {
  auto store = Store::open_for_owner(store_dir, seams);
  if (!store) return std::unexpected(std::move(store.error()));
  auto owner = owner::Owner::acquire_waiting(*store, grant.task_id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  auto task = store->show(grant.task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (auto fits = admit_match_task(*task, grant); !fits) return std::unexpected(std::move(fits.error()));
  const fs::path root = store->root();
  { Store closed = std::move(*store); }
  return AdmitOwnedTask{std::move(*owner), std::move(*task), root};
}

// The canonical workspace: a saved session belongs to it, and it and the task store
// lie apart.
Result<fs::path> admit_workspace(const Configuration& configuration, const Task& task, const fs::path& root) {
  auto workspace = admit_canonical(task.intent.workspace.path);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  if (auto saved = admit_saved_session(configuration, task, *workspace); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (qb::within(root, *workspace) || qb::within(*workspace, root)) return std::unexpected(Error::unsafe_path());
  return workspace;
}

// What Git says of the workspace: it is the top level of a checkout at the task's
// revision, and where the checkout's common Git folder is.
struct AdmitCheckout {
  std::string revision;
  fs::path git_common_dir;
};

Result<AdmitCheckout> admit_git_checkout(const fs::path& workspace, const Task& task) {
  const std::vector<std::string> toplevel_args{"rev-parse", "--show-toplevel"};
  // Git answers nothing here for a folder that is no checkout (or a checkout without
  // a commit): say so rather than how the question failed.
  auto toplevel = owner::git(workspace, toplevel_args);
  if (!toplevel) return std::unexpected(Error::invalid_command("the workspace is not the top level of a Git checkout"));
  {
    std::error_code error;
    const fs::path top = fs::canonical(*toplevel, error);
    if (error || top != workspace) {
      return std::unexpected(Error::invalid_command("the workspace is not the top level of a Git checkout"));
    }
  }
  const std::vector<std::string> head_args{"rev-parse", "HEAD"};
  auto revision = owner::git(workspace, head_args);
  if (!revision) return std::unexpected(Error::invalid_command("the workspace's Git checkout has no commit yet"));
  if (task.intent.workspace.source_revision && *task.intent.workspace.source_revision != *revision) {
    return std::unexpected(Error::invalid_command("the workspace source revision changed"));
  }
  const std::vector<std::string> common_args{"rev-parse", "--path-format=absolute", "--git-common-dir"};
  auto common = owner::git(workspace, common_args);
  if (!common) return std::unexpected(std::move(common.error()));
  return AdmitCheckout{std::move(*revision), *common};
}

// The source guard of a run outside a container: none for a main checkout.
Result<std::optional<quorb_boundary::source::Guard>> admit_source_guard(const Configuration& configuration,
                                                                        const fs::path& workspace) {
  if (configuration.container) return std::nullopt;
  auto guard = quorb_boundary::source::Guard::for_worktree(workspace);
  if (!guard) {
    return std::unexpected(
        Error::invalid_command("the workspace's source checkout cannot be found", guard.error().message()));
  }
  return std::move(*guard);
}

// Why a repository's main checkout (a plain clone) is no task's workspace: it holds the
// person's own Git folder, index and HEAD, which the agent's work would share. The
// task works in a linked worktree of it, which the refusal says how to make.
Error admit_main_checkout(const fs::path& workspace, const Task& task) {
  const auto word = [](const std::string& text) {
    return platform::text::shell_word(text, platform::text::shell_safe_narrow);
  };
  return Error::invalid_command(
      "the workspace is a repository's main checkout, not a linked worktree",
      fmt::format("make one for the task with `git -C {} worktree add -b {} {}` and name that folder as the task's "
                  "workspace",
                  word(workspace.string()), word("quorb/" + task.task_id),
                  word(workspace.string() + "-" + task.task_id)));
}

// Runs beyond the boundary share the build slots and run leases of the store.
bool admit_shares_resources(const Configuration& configuration) { return configuration.access != Access::boundary; }

// A build slot for a run that shares resources: none when every slot is busy; a disk
// low on space is waited out for up to 600 seconds, trying every 2.
Result<std::optional<BuildSlot>> admit_build_slot(const Configuration& configuration, const Services& services,
                                                  const platform::clock::Clock& time, const fs::path& root,
                                                  const fs::path& git_common_dir) {
  if (!admit_shares_resources(configuration)) return std::nullopt;
  const auto noted = time.now();
  for (;;) {
    auto slot = services.build_slot(root, git_common_dir);
    if (slot) return std::move(*slot);
    if (slot.error().kind() == Error::Kind::Busy) return std::nullopt;
    if (slot.error().kind() == Error::Kind::BuildDiskLow && time.now() - noted < std::chrono::seconds(600)) {
      time.sleep_for(std::chrono::seconds(2));
      continue;
    }
    return std::unexpected(std::move(slot.error()));
  }
}

// The store's run-lease settings for a run that shares resources, when their root
// can be made.
std::optional<LeaseSettings> admit_run_leases(const Configuration& configuration, const Services& services,
                                              const fs::path& root) {
  std::optional<LeaseSettings> leases;
  if (admit_shares_resources(configuration)) {
    leases = services.run_leases(root);
    // The lease root holds what later commands run: private to this user.
    if (leases && !platform::files::ensure_private_dir(leases->root)) leases.reset();
  }
  return leases;
}

// The login environment's capture, on a thread of its own that fills `cell`; a stop
// request on the thread ends the shell.
std::jthread admit_login_capture(std::shared_ptr<std::optional<login::Environment>> cell,
                                 std::chrono::nanoseconds timeout) {
  return std::jthread(
      [cell = std::move(cell), timeout](std::stop_token stop) { *cell = login::capture(timeout, std::move(stop)); });
}

// The workspace snapshot, checked against the grant's. The expensive hashing of the
// whole workspace runs on a worker thread of its own, beside the login capture; a
// worker that fails refuses the admission.
Result<snap::Snapshot> admit_snapshot(const fs::path& root, const fs::path& workspace,
                                      const std::optional<std::string>& expected) {
  std::optional<snap::Snapshot> observed;
  {
    const fs::path digest_cache = root / "snapshot-digests.bin";
    std::jthread worker([&] {
      try {
        snap::Snapshot::recall_digests(digest_cache);
        observed = snap::Snapshot::observe(workspace);
        if (auto kept = snap::Snapshot::remember_digests(digest_cache); !kept) {
          (void)platform::stream::write_line(stderr, "quorb: cannot keep the workspace digests: " + kept.error());
        }
      } catch (const std::exception&) {
        observed.reset();
      }
    });
  }
  if (!observed) return std::unexpected(Error::invalid_command("the workspace could not be observed"));
  if (auto refusal = source_snapshot_refusal(*observed, expected)) {
    return std::unexpected(Error::source_snapshot(std::move(*refusal)));
  }
  return std::move(*observed);
}

// The toolchain grants of a toolchains run, clear of the store and the Git folder.
std::optional<quorb_boundary::toolchains::Toolchains> admit_toolchains(const Configuration& configuration,
                                                                       const fs::path& root,
                                                                       const fs::path& git_common_dir) {
  if (configuration.access != Access::toolchains) return std::nullopt;
  const std::vector<fs::path> clear{root, git_common_dir};
  return quorb_boundary::toolchains::Toolchains::derive(quorb_boundary::toolchains::Host::this_computer())
      .clear_of(clear);
}

// The policy of the run's commands.
CommandPolicy admit_command_policy(const owner::Grant& grant, const fs::path& workspace, const fs::path& shell,
                                   const fs::path& root, const fs::path& git_common_dir,
                                   const std::optional<BuildSlot>& build_slot, std::optional<LeaseSettings> leases,
                                   std::string lease_priority) {
  const Configuration& configuration = *grant.adapter_configuration;
  CommandPolicy policy;
  policy.workspace = workspace;
  policy.program = shell;
  policy.store = root;
  policy.git_common_dir = git_common_dir;
  if (configuration.access == Access::toolchains && build_slot) policy.build_slot = build_slot->target;
  policy.leases = std::move(leases);
  policy.write_workspace = grant.write_workspace;
  policy.access = configuration.access;
  policy.lease_priority = std::move(lease_priority);
  return policy;
}

// The boundary of the run's commands, built from their policy with `program` (none:
// this computer's sandbox program).
std::expected<qb::Boundary, qb::Error> admit_boundary(
    const CommandPolicy& policy, const std::optional<quorb_boundary::toolchains::Toolchains>& toolchains,
    const std::optional<fs::path>& program) {
  auto spec = policy.spec(toolchains, {});
  if (program) spec.program = *program;
  return std::move(spec).build();
}

// Whether a boundary that could not be built refuses the run's start for good on
// this computer: no sandbox program, one that cannot confine a command here, or a
// system it does not support.
bool admit_boundary_refuses_start(const qb::Error& error) {
  using Kind = qb::Error::Kind;
  return error.kind() == Kind::NotInstalled || error.kind() == Kind::Unusable || error.kind() == Kind::Unsupported;
}

// The check context frozen for the run.
Result<checks::Context> admit_check_context(const Task& task, const fs::path& workspace, const owner::Grant& grant,
                                            const checks::SuiteSource& suites) {
  const checks::Requirements* requirements = grant.requirements ? &*grant.requirements : nullptr;
  return checks::Context::capture(task, workspace, requirements, suites);
}

// The running program, and its digest when the configuration expects one.
struct AdmitController {
  fs::path program;
  std::optional<std::string> digest;
};

Result<AdmitController> admit_controller(const Configuration& configuration, const Services& services) {
  auto controller = services.running_program();
  if (!controller) return std::unexpected(std::move(controller.error()));
  std::optional<std::string> controller_digest;
  if (configuration.expected_controller_digest) {
    auto bytes = admit_read_bytes(*controller);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    controller_digest = nostr::contracts::json::digest_bytes(*bytes);
    if (admit_normal_digest(*controller_digest) != admit_normal_digest(*configuration.expected_controller_digest)) {
      return std::unexpected(Error::invalid_command("the repository controller differs from its grant"));
    }
  }
  return AdmitController{std::move(*controller), std::move(controller_digest)};
}

// The admission record of the run.
Result<owner::Admission> admit_record(const owner::Grant& grant, std::string_view grant_bytes, const Task& task,
                                      const fs::path& workspace, const AdmitCheckout& checkout,
                                      const snap::Snapshot& snapshot, const fs::path& shell, checks::Context context) {
  const Configuration& configuration = *grant.adapter_configuration;
  owner::Admission admission;
  admission.grant = grant;
  admission.grant_digest = nostr::contracts::json::digest_bytes(grant_bytes);
  if (!platform::text::is_utf8(grant_bytes)) return std::unexpected(Error::unsupported_schema());
  admission.grant_request = std::string(grant_bytes);
  auto workspace_text = PathText::from(workspace);
  if (!workspace_text) return std::unexpected(std::move(workspace_text.error()));
  admission.workspace = std::move(*workspace_text);
  admission.source_revision = checkout.revision;
  admission.source_snapshot = snapshot.digest();
  auto shell_bytes = admit_read_bytes(shell);
  if (!shell_bytes) return std::unexpected(std::move(shell_bytes.error()));
  admission.program_digest = nostr::contracts::json::digest_bytes(*shell_bytes);
  admission.adapter = "pellumbrix-repository";
  admission.network = std::string(admit_network(configuration));
  admission.read_scope = std::string(admit_read_scope(configuration));
  admission.authority = "local_os_user";
  admission.trace_file = task.trace_file(task.earlier.size() + 1);
  admission.context = std::move(context);
  return admission;
}

// The steps the run opens with: earlier turns carried over, the person's prompt,
// steering already consumed.
std::vector<Step> admit_opening_steps(const std::vector<EarlierTurn>& turns, const Task& task) {
  std::vector<Step> seeds;
  for (const auto& turn : turns) {
    for (auto& step : turn.steps()) seeds.push_back(std::move(step));
  }
  seeds.push_back(Step::said(Source::User, task.effective_prompt()));
  for (auto& step : consumed_steers(task, quorb_delegate::steering::repository())) seeds.push_back(std::move(step));
  return seeds;
}

// The run's trace, created with its session line and `first` step.
Result<atif::log::Log> admit_create_trace(const fs::path& root, const owner::Admission& admission, const Task& task,
                                          const Configuration& configuration, const fs::path& workspace,
                                          const Step& first, std::shared_ptr<platform::files::Writer> writer) {
  const std::uint64_t run = task.earlier.size() + 1;
  const auto session = atif::document::Session::opening(fmt::format("{}-{}", task.task_id, run), configuration.model,
                                                        "pellumbrix-repository", workspace.string(), "1.0.0");
  auto log = atif::log::Log::create_at(root / admission.trace_file, session, first, std::move(writer));
  if (!log) return std::unexpected(admit_log_error(log.error()));
  return std::move(*log);
}

Result<void> admit_append(atif::log::Log& trace, const Step& step) {
  if (auto written = trace.append(step); !written) return std::unexpected(admit_log_error(written.error()));
  return {};
}

Result<void> admit_append_all(atif::log::Log& trace, std::span<const Step> steps) {
  for (const Step& step : steps) {
    if (auto seeded = admit_append(trace, step); !seeded) return std::unexpected(std::move(seeded.error()));
  }
  return {};
}

// The admission step's "command_environment": what the run's commands start from;
// null for a run refused at its start, which has no boundary and runs none.
nlohmann::ordered_json admit_command_environment(
    const Configuration& configuration, const qb::Boundary* boundary,
    const std::optional<quorb_boundary::toolchains::Toolchains>& toolchains) {
  if (boundary == nullptr) return nullptr;
  nlohmann::ordered_json environment = nlohmann::ordered_json::object();
  if (configuration.access == Access::full) {
    environment["source"] = "login_shell";
    environment["recorded"] = "before the first command";
  } else if (toolchains) {
    environment["source"] = "toolchains";
    environment["path"] = platform::text::utf8_lossy(command_path(*boundary, toolchains->path));
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& [name, value] : toolchains->environment) names.push_back(name);
    environment["variables"] = std::move(names);
  } else {
    environment["source"] = "cleared";
    environment["path"] = admit_plain_path;
  }
  return environment;
}

// The admission step's "source_guard": what the guard keeps unwritten, or null.
nlohmann::ordered_json admit_guard_note(const std::optional<quorb_boundary::source::Guard>& guard) {
  nlohmann::ordered_json guard_note = nullptr;
  if (guard) {
    guard_note = nlohmann::ordered_json::object();
    guard_note["unwritten"] = admit_paths(guard->protected_paths());
    guard_note["allowed_back"] = admit_paths(guard->allowed());
  }
  return guard_note;
}

// The trace step that records the admission.
Step admit_admission_step(const owner::Admission& admission, const Configuration& configuration,
                          const AdmitController& controller, const qb::Boundary* boundary,
                          const std::optional<quorb_boundary::toolchains::Toolchains>& toolchains,
                          const std::optional<quorb_boundary::source::Guard>& guard) {
  return Step::said(Source::System, "Repository adapter admitted by the local operator.")
      .noting("admission", admission.to_json())
      .noting("controller", admit_controller_note(controller.program, controller.digest))
      .noting("capabilities", configuration.capabilities())
      .noting("command_environment", admit_command_environment(configuration, boundary, toolchains))
      .noting("toolchains", toolchains ? toolchains->to_json() : nlohmann::ordered_json(nullptr))
      .noting("source_guard", admit_guard_note(guard));
}

// The workspace has not changed since its snapshot.
Result<void> admit_source_unchanged(const fs::path& workspace, const snap::Snapshot& snapshot) {
  if (snap::Snapshot::observe(workspace).digest() != snapshot.digest()) {
    return std::unexpected(Error::invalid_command("source changed after repository admission"));
  }
  return {};
}

// The intent of the run's command effect, unless a cancel request came first.
Result<void> admit_effect_intent(const owner::Owner& owner, const Task& admitted, Status now) {
  if (now != Status::cancel_requested) {
    auto intent = owner.record(owner::Event{owner::Event::EffectIntent{owner::effect_id_for(admitted)}});
    if (!intent) return std::unexpected(std::move(intent.error()));
  }
  return {};
}

// The install prefix of a full-access run, announced in its trace.
Result<installs::Prefix> admit_install_prefix(const std::optional<fs::path>& parent, atif::log::Log& trace) {
  auto prefix = installs::Prefix::create(parent);
  if (!prefix) return std::unexpected(Error::io(prefix.error()));
  nlohmann::ordered_json where = nlohmann::ordered_json::object();
  where["path"] = platform::text::utf8_lossy(prefix->root().string());
  const Step step = Step::said(Source::System, "Software this run installs lands in its own prefix, not the owner's.")
                        .noting("install_prefix", std::move(where));
  if (auto seeded = admit_append(trace, step); !seeded) return std::unexpected(std::move(seeded.error()));
  return std::move(*prefix);
}

// The trace file's length, which starts the run's trace byte count.
Result<std::uint64_t> admit_trace_length(const fs::path& trace) {
  std::error_code error;
  const auto length = fs::file_size(trace, error);
  if (error) return std::unexpected(Error::io(error));
  return length;
}

}  // namespace

std::optional<std::string> source_snapshot_refusal(const snap::Snapshot& snapshot,
                                                   const std::optional<std::string>& expected) {
  if (!snapshot.faults.empty()) {
    std::string text = "the workspace snapshot is incomplete: " + snapshot.faults.front().display();
    if (snapshot.faults.size() > 1) text += fmt::format(" (and {} more)", snapshot.faults.size() - 1);
    return text;
  }
  if (expected && snapshot.digest() != admit_normal_digest(*expected)) {
    return std::string("the workspace changed since its source snapshot was granted");
  }
  return std::nullopt;
}

Result<Host> Host::admit(const fs::path& store_dir, std::string_view grant_bytes, Settings settings) {
  return admit_run(store_dir, grant_bytes, std::move(settings), std::nullopt);
}

Result<Host> Host::admit_refused(const fs::path& store_dir, std::string_view grant_bytes, std::string why,
                                 Settings settings) {
  return admit_run(store_dir, grant_bytes, std::move(settings), std::move(why));
}

Result<void> Host::admit_confinement(const owner::Grant& grant, const fs::path& root, const fs::path& workspace,
                                     const fs::path& shell, const fs::path& git_common_dir) {
  const Configuration& configuration = *grant.adapter_configuration;
  const Services& services = settings_.services;
  // A start refused for where or how the run would be held, kept when the settings
  // keep it: the run gets no more of its confinement.
  const auto refused = [this](Error error) -> Result<void> {
    if (!settings_.keep_start_refusals) return std::unexpected(std::move(error));
    refusal_ = error.message();
    return {};
  };
  std::optional<LeaseSettings> leases;
  if (!refusal_) {
    auto guard = admit_source_guard(configuration, workspace);
    if (!guard) return std::unexpected(std::move(guard.error()));
    guard_ = std::move(*guard);
    if (!configuration.container && !guard_) {
      if (auto kept = refused(admit_main_checkout(workspace, task_)); !kept) return kept;
    }
  }
  if (!refusal_) {
    auto slot = admit_build_slot(configuration, services, settings_.store_seams.time(), root, git_common_dir);
    if (!slot) return std::unexpected(std::move(slot.error()));
    build_slot_ = std::move(*slot);
    leases = admit_run_leases(configuration, services, root);
    if (configuration.access == Access::full) {
      captured_ = std::make_shared<std::optional<login::Environment>>();
      login_capture_ = admit_login_capture(captured_, settings_.login_timeout);
    }
  }

  auto snapshot = admit_snapshot(root, workspace, grant.expected_source_snapshot);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  snapshot_ = std::move(*snapshot);
  if (refusal_) return {};
  toolchains_ = admit_toolchains(configuration, root, git_common_dir);
  policy_ = admit_command_policy(grant, workspace, shell, root, git_common_dir, build_slot_, std::move(leases),
                                 services.lease_priority(task_));
  auto boundary = admit_boundary(policy_, toolchains_, settings_.sandbox_program);
  if (!boundary) {
    Error error = Error::invalid_command("the repository boundary cannot be enforced",
                                         policy_.boundary_cause(boundary.error()));
    if (!admit_boundary_refuses_start(boundary.error())) return std::unexpected(std::move(error));
    auto kept = refused(std::move(error));
    if (!kept) return kept;
    // Nothing of the run starts: its lease and its login shell go at once.
    toolchains_.reset();
    build_slot_.reset();
    if (login_capture_.joinable()) {
      login_capture_.request_stop();
      login_capture_.join();
    }
    return {};
  }
  boundary_ = std::move(*boundary);
  if (configuration.container) {
    if (auto image = admit_image(*configuration.container, workspace, root, settings_.docker_create_timeout); !image) {
      return std::unexpected(std::move(image.error()));
    }
  }
  return {};
}

Result<Host> Host::admit_run(const fs::path& store_dir, std::string_view grant_bytes, Settings settings,
                             std::optional<std::string> refusal) {
  settings.services = admit_defaults(std::move(settings.services));
  auto grant = admit_grant(grant_bytes);
  if (!grant) return std::unexpected(std::move(grant.error()));
  const Configuration& configuration = *grant->adapter_configuration;

  auto owned = admit_owned_task(store_dir, *grant, settings.store_seams);
  if (!owned) return std::unexpected(std::move(owned.error()));
  const fs::path root = owned->root;
  Host host(std::move(owned->owner));
  host.settings_ = std::move(settings);
  host.task_ = std::move(owned->task);
  const Task& admitted = host.task_;
  const Services& services = host.settings_.services;

  auto workspace = admit_workspace(configuration, admitted, root);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto shell = admit_shell(*grant);
  if (!shell) return std::unexpected(std::move(shell.error()));
  auto checkout = admit_git_checkout(*workspace, admitted);
  if (!checkout) return std::unexpected(std::move(checkout.error()));
  const fs::path& git_common_dir = checkout->git_common_dir;
  // The workspace's git as it was before any agent of the task (this admission's, or
  // the task's first one's): this program's own git calls there read it through the
  // pin from now on.
  auto pin = local::GitPin::kept(store_dir, admitted.task_id, *workspace, local::git_program());
  if (!pin) {
    return std::unexpected(Error::invalid_command("the workspace's Git checkout cannot be pinned", pin.error().text));
  }
  host.git_pin_ = std::move(*pin);
  host.open_wall_record();
  host.delegate_git_ = std::make_unique<quorb_delegate::host_git::Use>(&local::delegate_git);

  host.refusal_ = std::move(refusal);
  if (auto confined = host.admit_confinement(*grant, root, *workspace, *shell, git_common_dir); !confined) {
    return std::unexpected(std::move(confined.error()));
  }

  auto context = admit_check_context(admitted, *workspace, *grant, services.suites);
  if (!context) return std::unexpected(std::move(context.error()));
  auto controller = admit_controller(configuration, services);
  if (!controller) return std::unexpected(std::move(controller.error()));

  auto admission = admit_record(*grant, grant_bytes, admitted, *workspace, *checkout, host.snapshot_, *shell,
                                std::move(*context));
  if (!admission) return std::unexpected(std::move(admission.error()));
  host.admission_ = std::move(*admission);
  if (auto recorded = host.owner_.record(owner::Event{owner::Event::Admitted{host.admission_}}); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }

  // The trace: the first opening step lands with the session line itself.
  host.turns_ = earlier_turns(root, admitted);
  const std::vector<Step> seeds = admit_opening_steps(host.turns_, admitted);
  auto log = admit_create_trace(root, host.admission_, admitted, configuration, *workspace, seeds.front(),
                                host.settings_.trace_writer);
  if (!log) return std::unexpected(std::move(log.error()));
  host.trace_.emplace(std::move(*log));
  if (auto seeded = admit_append_all(*host.trace_, std::span(seeds).subspan(1)); !seeded) {
    return std::unexpected(std::move(seeded.error()));
  }
  const Step admitted_step = admit_admission_step(host.admission_, configuration, *controller,
                                                  host.boundary_ ? &*host.boundary_ : nullptr, host.toolchains_,
                                                  host.guard_);
  if (auto seeded = admit_append(*host.trace_, admitted_step); !seeded) {
    return std::unexpected(std::move(seeded.error()));
  }

  // Closing checks and the command's effect intent.
  if (auto unchanged = admit_source_unchanged(*workspace, host.snapshot_); !unchanged) {
    return std::unexpected(std::move(unchanged.error()));
  }
  auto now = host.read_task(owner_wait);
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto intent = admit_effect_intent(host.owner_, admitted, now->status); !intent) {
    return std::unexpected(std::move(intent.error()));
  }

  if (configuration.access == Access::full && !host.refusal_) {
    auto prefix = admit_install_prefix(host.settings_.install_parent, *host.trace_);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    host.prefix_.emplace(std::move(*prefix));
  }
  auto length = admit_trace_length(root / host.admission_.trace_file);
  if (!length) return std::unexpected(std::move(length.error()));
  host.trace_bytes_ = *length;
  // The login shell runs before any agent of the run can have written what it reads.
  if (host.login_capture_.joinable()) host.login_capture_.join();
  // No program this process finds by its name is taken, from now on, from a place the
  // run's walls let anyone write (its worktree, scratch, install prefix and build
  // folder, the places the settings let agents write, the agents' caches).
  const quorb_boundary::wall::Scene scene = quorb_boundary::wall::scene_of(quorb_boundary::source::this_computer(),
                                                                           user_home::env_lookup);
  platform::program_search::mark_written(quorb_boundary::wall::written_places(scene, host.private_reach({})));
  host.started_ = platform::clock::real().now();
  return host;
}

Host::Host(Host&&) noexcept = default;

Host::~Host() {
  // A capture still running (an admission refused before it waited for the shell) is
  // stopped and waited for, so that its shell and the shell's fresh cache folder go
  // with the host rather than outlive it, or the process.
  if (login_capture_.joinable()) {
    login_capture_.request_stop();
    login_capture_.join();
  }
  // What the agent committed on the task's branch goes before its copy of the refs
  // does.
  if (git_pin_) {
    (void)git_pin_->take_agent_branch();
    record_takes();
  }
}

const Configuration& Host::configuration() const { return *admission_.grant.adapter_configuration; }

fs::path Host::execution_workspace() const {
  if (configuration().container) return "/workspace";
  return workspace();
}

Result<std::string> Host::workspace_identity() const {
  Error error = Error::unsafe_path();
  bool failed = false;
  std::string identity = admit_identity_of(workspace(), error, failed);
  if (failed) return std::unexpected(std::move(error));
  return identity;
}

route_contract::observation::Scope Host::observations() {
  ++generation_;
  return route_contract::observation::Scope{"local", task_id(), run_number(), generation_};
}

Result<std::vector<std::pair<quorb_access::media::ImageRef, std::string>>> Host::images() const {
  std::vector<std::pair<quorb_access::media::ImageRef, std::string>> out;
  for (const auto& image : task_.intent.images) {
    auto bytes = settings_.services.load_image(store(), task_id(), image);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.emplace_back(image, std::move(*bytes));
  }
  return out;
}

Result<fs::path> Host::scratch() const {
  if (!boundary_ || !boundary_->private_temporary) return std::unexpected(Error::unsafe_path());
  return boundary_->private_temporary->path();
}

void Host::fail(std::string message) {
  if (!fault_) fault_ = std::move(message);
}

Result<Task> Host::read_task(Wait wait) const {
  auto store = Store::open_waiting(owner_.store_directory(), wait, settings_.store_seams);
  if (!store) return std::unexpected(std::move(store.error()));
  return store->show(task_id());
}

}  // namespace quorb::task::adapter
