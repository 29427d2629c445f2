// The command policy: the rules of the run's boundary, the lease grants and the lease
// variables of one run.
#include "quorb/task/adapter/policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/files.h"
#include "quorb_boundary/wall.h"

namespace quorb::task::adapter {

namespace fs = std::filesystem;
namespace qb = quorb_boundary::boundary;

void replace_env(EnvList& list, const EnvList& pairs) {
  std::erase_if(list, [&](const auto& pair) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& added) { return added.first == pair.first; });
  });
  list.insert(list.end(), pairs.begin(), pairs.end());
}

std::optional<std::string> env_value(const EnvList& list, std::string_view name) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

qb::Spec CommandPolicy::spec(const std::optional<quorb_boundary::toolchains::Toolchains>& toolchains,
                             std::span<const fs::path> extra) const {
  qb::Spec spec = write_workspace ? qb::Spec::make(workspace) : qb::Boundary::readonly();
  spec = std::move(spec).readable(workspace).readable(program).sealed(store).sealed(git_common_dir);
  spec.temporary = platform::files::temporary_folder();
  if (toolchains) {
    for (const auto& read : toolchains->reads) spec = std::move(spec).readable(read.path);
    spec = std::move(spec).readable(git_common_dir);
  }
  if (build_slot) spec = std::move(spec).writable(*build_slot);
  if (auto grants = lease_grants()) {
    // The shims folder holds a script only where one is wanted, and is not there
    // otherwise: nothing is read of it then, and nothing is made for it.
    std::error_code missing;
    if (fs::is_directory(grants->shim, missing)) spec = std::move(spec).readable(grants->shim);
    spec = std::move(spec).writable(grants->root);
    if (grants->program) spec = std::move(spec).readable(*grants->program);
  }
  for (const auto& path : extra) spec = std::move(spec).readable(path);
  if (access != Access::toolchains) spec.local_network_only = true;
  return spec;
}

std::optional<LeaseSettings> CommandPolicy::lease_grants() const {
  if (!leases || access != Access::toolchains) return std::nullopt;
  std::error_code error;
  const fs::path root = fs::canonical(leases->root, error);
  if (error) return std::nullopt;
  for (const fs::path& other : {workspace, store, git_common_dir}) {
    const fs::path resolved = fs::canonical(other, error);
    if (error) continue;
    if (qb::within(root, resolved) || qb::within(resolved, root)) return std::nullopt;
  }
  return leases;
}

EnvList CommandPolicy::lease_environment(const std::string& path, const LeaseEnvironment& variables) const {
  if (!variables) return {};
  if (access == Access::toolchains) {
    if (auto grants = lease_grants()) return variables(*grants, path, lease_priority);
    return {};
  }
  if (access == Access::full && leases) return variables(*leases, path, lease_priority);
  return {};
}

std::string CommandPolicy::boundary_cause(const qb::Error& failure) const {
  if (failure.kind() == qb::Error::Kind::Missing) {
    if (const auto grants = lease_grants(); grants && failure.path() == grants->shim) {
      return fmt::format("the build-lease shims folder {} is missing", grants->shim.string());
    }
  }
  // Without a usable bubblewrap the reason names the package that provides it, as
  // the refusal of an agent's sandbox does.
  return quorb_boundary::wall::reason(failure);
}

}  // namespace quorb::task::adapter
