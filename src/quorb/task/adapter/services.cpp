// The services of this computer's other layers that a repository run's host uses:
// Git remote overrides, steering, task media, Cargo build slots, run leases and
// their variables, the run's lease priority and a seat's Git confinement.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorb/task/adapter/host.h"
#include "quorb/task/local.h"
#include "quorb/task/media.h"
#include "quorb/task/steer.h"
#include "quorb/task/targets.h"
#include "quorb/task/zembrel.h"
#include "quorb_lease/table.h"

namespace quorb::task::adapter {

namespace fs = std::filesystem;

Services system_services() {
  Services services;
  services.remote_overrides = [](const fs::path& workspace, std::uint64_t first) {
    return local::remote_override_environment(workspace, first);
  };
  services.take_steers = [](const fs::path& store, std::string_view task) -> Result<steer::Taken> {
    return steer::take(store, task);
  };
  services.load_image = [](const fs::path& store, std::string_view task, const quorb_access::media::ImageRef& image) {
    return media::load(store, task, image);
  };
  services.build_slot = [](const fs::path& store, const fs::path& git_common_dir) -> Result<std::optional<BuildSlot>> {
    auto lease = targets::Lease::acquire(store, git_common_dir);
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto held = std::make_shared<targets::Lease>(std::move(*lease));
    fs::path target = held->slot();
    return BuildSlot{std::move(target), std::move(held)};
  };
  services.run_leases = [](const fs::path& store) -> std::optional<LeaseSettings> {
    auto leases = targets::RunLeases::for_store(store);
    if (!leases) return std::nullopt;
    return LeaseSettings{std::move(leases->shims), std::move(leases->root), std::move(leases->bin)};
  };
  services.lease_environment = [](const LeaseSettings& settings, const std::string& path, const std::string& priority) {
    const targets::RunLeases leases{settings.shim, settings.root, settings.program};
    // The priority is the one `lease_priority` gave, so it always reads back.
    auto parsed = quorb_lease::table::parse_priority(priority);
    const auto level = parsed ? *parsed : targets::task_priority();
    // An empty PATH value is a command without one.
    return leases.environment(path.empty() ? std::nullopt : std::optional<std::string_view>(path), level);
  };
  services.lease_priority = [](const Task&) {
    return std::string(quorb_lease::table::to_string(targets::task_priority()));
  };
  services.seat_confine = [](EnvList& list, std::string_view seat, const fs::path& workspace) {
    zembrel::git::confine(list, seat, workspace.string());
  };
  services.seat_additions = [](std::string_view seat, const fs::path& workspace) {
    return zembrel::git::additions(seat, workspace.string());
  };
  return services;
}

}  // namespace quorb::task::adapter
