/*
 * Starts the owner of a repository run as a separate process and returns a receipt without waiting
 * for the run. `start` first checks the grant, the task and the program, then writes a private
 * copy of the grant and an empty diagnostic file into the store folder. It then spawns the program
 * with an environment built from nothing by `owner_environment`. What it needs to know of the
 * launching process (program path, environment, account and clock) comes through `Seams`, which
 * `system_seams` fills with the real ones. Until the spawn succeeds a failure is returned as a
 * sentence; afterwards the owner reports through the diagnostic file.
 */
#include "pellumbrix/repository/launch.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "codex_transport/codex.h"
#include "nostr/contracts/json.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/found_program.h"
#include "platform/process.h"
#include "platform/text.h"
#include "quorb/runs/autostart.h"
#include "quorb/task/owner/grant.h"
#include "quorb/task/states.h"
#include "quorb/task/store.h"
#include "quorb_boundary/private_places.h"

// POSIX leaves the declaration of this variable to the program; the `environment` seam walks it.
extern char** environ;

namespace pellumbrix::repository::launch {

namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// Passed on under their own names whenever they are set, even when empty. The array's size is
// written out: an added name needs a larger count, and a count that is too large would leave empty
// names at the end.
constexpr std::array<std::string_view, 15> kCopiedVariables{"HOME",
                                                            "SHELL",
                                                            "CLAUDE_BIN",
                                                            platform::found_program::carried_variable,
                                                            "GROK_BIN",
                                                            "GROK_HOME",
                                                            "OPENCODE_BIN",
                                                            "DEVIN_BIN",
                                                            "VANTELBY_API_KEY",
                                                            "VANTELBY_BASE_URL",
                                                            "VANTELBY_DEFAULT_MODEL",
                                                            "VELQUARINE_ORWICK_RELAY",
                                                            "VELQUARINE_ORWICK_WORKER",
                                                            "VELQUARINE_ORWICK_HOSTED",
                                                            "VELQUARINE_DELEGATE_RECIPE"};

constexpr std::string_view kToolchainPrefix = "VELQUARINE_TOOLCHAIN_";

// Which decision route the run takes: the owner resolves it as the same run started
// in place would, against the door its grant names.
constexpr std::array<std::string_view, 2> kDecisionRoute{"VELQUARINE_DECISIONS", "VELQUARINE_DECISIONS_URL"};

// The first entry of that name, or null. The pointer leads into `variables` and must not outlive
// it; a variable that is set but empty gives a pointer to an empty string, not null.
const std::string* launch_variable(const Variables& variables, std::string_view name) {
  for (const auto& [key, value] : variables) {
    if (key == name) return &value;
  }
  return nullptr;
}

// "vertex" qualifies only together with this exact generation endpoint; the other providers
// qualify by name alone.
bool provider_detaches(const quorb::task::adapter::Configuration& configuration) {
  constexpr std::array<std::string_view, 5> providers{"codex", "claude", "devin", "grok", "opencode"};
  if (std::ranges::find(providers, configuration.provider) != providers.end()) return true;
  return configuration.provider == "vertex" && configuration.generation_endpoint == "local:quorb-v1";
}

// The checks of the grant against the task as the store holds it.
std::expected<void, std::string> grant_fits_task(const std::filesystem::path& store,
                                                 const quorb::task::owner::Grant& grant) {
  // This looks at the task without reserving it. The task can still change before the owner admits
  // the run, which is why the receipt calls the admission pending.
  auto opened = quorb::task::Store::open_for_owner(store);
  if (!opened) return std::unexpected(opened.error().message());
  auto task = opened->show(grant.task_id);
  if (!task) return std::unexpected(task.error().message());
  if (task->run || task->status != quorb::task::Status::queued) {
    return std::unexpected(quorb::task::Error::invalid_transition().message());
  }
  // The grant was made for one revision of one intent. A grant for revision 3 is refused once the
  // task stands at revision 4.
  if (task->intent_digest != grant.intent_digest || task->revision != grant.expected_revision) {
    return std::unexpected(quorb::task::Error::revision_mismatch().message());
  }
  // The grant's configuration is dereferenced without a test: `start` has already refused a grant
  // that lacks one.
  const auto& intent = task->intent.configuration;
  if (intent.adapter != "pellumbrix-repository" || !intent.model ||
      !grant.adapter_configuration->admits_model(*intent.model)) {
    return std::unexpected(std::string("task and repository launch configuration differ"));
  }
  return {};
}

// `expected` is compared with the digest of the program's bytes as text, so both must be written
// in the same form. A program that cannot be read is refused as well.
std::expected<void, std::string> program_is_pinned(const std::filesystem::path& program, const std::string& expected) {
  auto bytes = platform::files::read_file(program, SIZE_MAX, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (nostr::contracts::json::digest_bytes(*bytes) != expected) {
    return std::unexpected(std::string("repository controller differs from the pinned executable"));
  }
  return {};
}

}  // namespace

// An ordered object, so the keys are printed in the order they are set here. The admission is a
// constant because `start` returns before it can learn how the owner fared.
nlohmann::ordered_json Launched::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["task_id"] = task_id;
  out["owner_process"] = owner_process;
  out["admission"] = "pending";
  out["grant_digest"] = grant_digest;
  out["diagnostic_path"] = diagnostic_path;
  return out;
}

// An allow-list: a variable of the launching process that no step below names does not reach the
// owner. A new setting the owner must see has to be added to one of these lists.
Variables owner_environment(const Variables& launching, const std::optional<std::string>& account) {
  Variables out;
  // The launcher's search path, where its agent programs and their interpreters are.
  const std::string* path = launch_variable(launching, "PATH");
  // An empty search path counts as a missing one, and the owner then gets the system folders.
  out.emplace_back("PATH", path != nullptr && !path->empty() ? *path : std::string("/usr/bin:/bin"));
  // USER from the launching environment wins over the account's name, and LOGNAME repeats the
  // chosen name whatever LOGNAME was before. With neither source both are left out.
  const std::string* user = launch_variable(launching, "USER");
  if (user != nullptr || account) {
    const std::string name = user != nullptr ? *user : *account;
    out.emplace_back("USER", name);
    out.emplace_back("LOGNAME", name);
  }
  for (const std::string_view name : kCopiedVariables) {
    if (const std::string* value = launch_variable(launching, name)) out.emplace_back(std::string(name), *value);
  }
  // A relative folder is fixed against the launcher's current folder: "cfg" launched from /work
  // becomes /work/cfg. An empty value is dropped, and one that cannot be made absolute goes on as
  // it was.
  if (const std::string* codex_home = launch_variable(launching, "CODEX_HOME"); codex_home && !codex_home->empty()) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(*codex_home, error);
    out.emplace_back("CODEX_HOME", error ? *codex_home : absolute.string());
  }
  // The lossy text serves only the prefix test, since a name may hold bytes that are not UTF-8;
  // the name itself is passed on unaltered.
  for (const auto& [name, value] : launching) {
    if (platform::text::utf8_lossy(name).starts_with(kToolchainPrefix)) out.emplace_back(name, value);
  }
  // The names come from the autostart code's own list, so a setting added there reaches this owner
  // with no change here.
  for (const std::string_view name : quorb::task::autostart::run_settings) {
    if (const std::string* value = launch_variable(launching, name)) out.emplace_back(std::string(name), *value);
  }
  for (const std::string_view name : kDecisionRoute) {
    if (const std::string* value = launch_variable(launching, name)) out.emplace_back(std::string(name), *value);
  }
  // What names the person's outside services (their SSH agent, terminal servers,
  // buses, display and container engines): the run's sandbox hides what they name,
  // as a run started in place does, and keeps them from the agent.
  for (const std::string_view name : quorb_boundary::privacy::service_variables) {
    if (const std::string* value = launch_variable(launching, name)) out.emplace_back(std::string(name), *value);
  }
  out.emplace_back(std::string(detached_owner_variable), "1");
  return out;
}

// None of these functions keeps state: each call reads the process, the account or the clock
// afresh.
Seams system_seams() {
  Seams seams;
  seams.running_program = []() -> std::expected<std::filesystem::path, std::string> {
    auto program = platform::process::own_program();
    if (!program) return std::unexpected(program.error().message());
    std::string text = program->string();
    // Linux adds this suffix to the running program's path once its file was unlinked, as when an
    // update replaces it. "/opt/p (deleted)" becomes "/opt/p", the file now at that path, and
    // `start` checks and spawns that one.
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return std::filesystem::path(text);
  };
  seams.environment = [] {
    Variables out;
    // Split at the first equals sign, so "A=b=c" gives A the value "b=c". An entry without one is
    // skipped, and a null `environ` gives an empty list.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      out.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return out;
  };
  seams.account_name = []() -> std::optional<std::string> {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    // A zero return with `found` null means that the user id has no entry, so both are tested. The
    // name points into `buffer` and is copied before that goes away.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
      return std::nullopt;
    }
    return std::string(found->pw_name);
  };
  seams.now_ms = [] { return platform::clock::unix_millis(platform::clock::real()); };
  return seams;
}

// Success means that the owner process was started, not that its run was admitted. All checks of
// the grant, the task and the program come before the first write, so a refusal by them leaves the
// store folder as it was.
std::expected<Launched, std::string> start(const std::filesystem::path& store, std::string_view grant_bytes,
                                           const Seams& seams) {
  // Without a configuration the grant is refused for that, before its bounds are
  // checked (its wall time may be missing as well).
  auto grant = quorb::task::owner::Grant::read(grant_bytes);
  if (!grant) return std::unexpected(grant.error().message());
  if (!grant->adapter_configuration) {
    return std::unexpected(std::string("repository launch requires an adapter configuration"));
  }
  if (auto valid = grant->validate(); !valid) return std::unexpected(valid.error().message());
  const auto& configuration = *grant->adapter_configuration;
  if (!provider_detaches(configuration)) {
    return std::unexpected(
        std::string("the detached repository CLI requires the codex, claude, grok, opencode, or devin provider"));
  }
  if (auto fits = grant_fits_task(store, *grant); !fits) return std::unexpected(std::move(fits.error()));
  auto program = seams.running_program();
  if (!program) return std::unexpected(std::move(program.error()));
  // The program is compared only when the grant names a digest. `program` is also the path spawned
  // below, so the file that was checked and the one started share that path.
  if (configuration.expected_controller_digest) {
    if (auto pinned = program_is_pinned(*program, *configuration.expected_controller_digest); !pinned) {
      return std::unexpected(std::move(pinned.error()));
    }
  }

  std::error_code error;
  // The owner gets this absolute, link-free path, so it does not depend on how the launcher
  // spelled the folder. A store folder that does not exist fails here.
  const std::filesystem::path folder = std::filesystem::canonical(store, error);
  if (error) return std::unexpected(error.message());
  // The task, this process and the time make the name distinct for each launch, and the shared
  // base shows which grant and diagnostic file belong together.
  const std::string base = fmt::format("repository-launch-{}-{}-{}", grant->task_id, platform::process::own_id(),
                                       seams.now_ms());
  const std::filesystem::path grant_copy = folder / (base + ".grant.json");
  const std::filesystem::path diagnostic = folder / (base + ".jsonl");
  // The receipt names the diagnostic file as text, so a folder whose path is not
  // UTF-8 cannot be reported and is refused before anything is written.
  if (!platform::text::is_utf8(diagnostic.native())) {
    return std::unexpected(std::string("the task store folder's path is not valid UTF-8"));
  }
  // A launch that stops before its owner starts (a full disk, say) names what it could
  // not write and leaves none of its files: nothing in the store would read them.
  std::vector<std::filesystem::path> written_files;
  // Errors of the removal are ignored: the caller reports the failure that led here, not one met
  // while tidying up.
  const auto remove_written = [&written_files] {
    for (const auto& file : written_files) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  };
  // The error arrives as a value, taken before the removal runs, so the file calls in
  // `remove_written` cannot change the reason that is reported.
  const auto unlaunched = [&remove_written](const std::string& what, std::error_code error) {
    remove_written();
    return std::unexpected(fmt::format("{}: {}", what, platform::files::io_error_text(error)));
  };
  // Mode 0600 keeps the grant and the diagnostics to the user who launched. A path joins
  // `written_files` only after its write succeeded, so the removal touches only what this launch
  // wrote.
  for (const auto& [file, bytes] : {std::pair{grant_copy, grant_bytes}, std::pair{diagnostic, std::string_view()}}) {
    if (auto written = platform::files::write_new(file, bytes, 0600); !written) {
      return unlaunched(fmt::format("cannot write {}", file.string()), written.error());
    }
    written_files.push_back(file);
  }
  // Syncing the folder makes the two new names last through a crash, before an owner that depends
  // on them is started.
  if (auto synced = platform::files::sync_dir(folder); !synced) {
    return unlaunched(fmt::format("cannot sync {}", folder.string()), synced.error());
  }
  // There is no O_CREAT, as the file must be the one written above. O_NOFOLLOW refuses a symbolic
  // link in its place, and O_APPEND puts each write at the file's current end.
  auto output =
      std::make_shared<platform::Fd>(::open(diagnostic.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!*output) {
    return unlaunched(fmt::format("cannot open {}", diagnostic.string()),
                      std::error_code(errno, std::generic_category()));
  }

  platform::process::Command command(program->string());
  command.arg("repository").arg("--store").arg(folder.string()).arg("--grant").arg(grant_copy.string());
  // Clearing comes first: the child would otherwise inherit the launcher's whole environment and
  // the allow-list would hold nothing back.
  command.env_clear();
  // The account is looked up only when USER is not set. The environment list here is a temporary,
  // so its pointer is tested within this expression and not kept.
  const auto account = launch_variable(seams.environment(), "USER") ? std::nullopt : seams.account_name();
  for (auto& [name, value] : owner_environment(seams.environment(), account)) command.env(name, value);
  // Null input and a session of its own detach the owner from the launcher's terminal, so that
  // closing it does not hang the owner up.
  command.standard_input(platform::process::Stdio::Null).output_to(output).new_session();
  auto child = platform::process::spawn(command);
  // This is the last point at which the files are removed. Once the child runs they belong to its
  // work: it was given the grant copy's path, and its output goes to the diagnostic file.
  if (!child) {
    remove_written();
    return std::unexpected(child.error().message());
  }

  Launched out;
  out.task_id = grant->task_id;
  out.owner_process = static_cast<std::uint32_t>(child->id());
  // The digest covers the bytes exactly as received, which are also the bytes of the grant copy,
  // not a form written anew from the parsed grant.
  out.grant_digest = nostr::contracts::json::digest_bytes(grant_bytes);
  out.diagnostic_path = diagnostic.string();
  // Nobody waits for the owner: the child handle lets it go unreaped, and it
  // outlives this process in its own session.
  child->release();
  return out;
}

}  // namespace pellumbrix::repository::launch
