#pragma once
// The command policy of one repository run: the folders its command boundary is
// built from and the lease settings its commands share this computer's build
// resources with. Admission fills it once; the host reads it for the run's
// boundary, for the engine boundary of outside agents and for the environments of
// host commands and of the login environment.
//
// The shared lease settings and their variables belong to the host-resources
// layer; the policy holds them as plain paths and asks a `LeaseEnvironment`
// function (a seam the host is given) for the variables. Plain value; every
// function is pure apart from resolving paths, and any thread may call it.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorb/task/adapter.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/toolchains.h"

namespace quorb::task::adapter {

// An environment list: (name, value) pairs of byte strings, applied in order to a
// command whose inherited environment was cleared (a later pair wins).
using EnvList = std::vector<std::pair<std::string, std::string>>;

// Removes every pair named like one of `pairs` and appends `pairs` in order.
void replace_env(EnvList& list, const EnvList& pairs);
// The value of the last pair named `name`, if any.
std::optional<std::string> env_value(const EnvList& list, std::string_view name);

// The store's shared lease settings: the shim folder, the lease root and the
// optional lease program.
struct LeaseSettings {
  std::filesystem::path shim;
  std::filesystem::path root;
  std::optional<std::filesystem::path> program;
  bool operator==(const LeaseSettings&) const = default;
};

// The lease variables for a command given its PATH value and the run's priority.
using LeaseEnvironment =
    std::function<EnvList(const LeaseSettings& settings, const std::string& path, const std::string& priority)>;

struct CommandPolicy {
  std::filesystem::path workspace;
  std::filesystem::path program;
  std::filesystem::path store;
  std::filesystem::path git_common_dir;
  std::optional<std::filesystem::path> build_slot;
  std::optional<LeaseSettings> leases;
  bool write_workspace = false;
  Access access = Access::boundary;
  std::string lease_priority = "normal";

  // The rules of the boundary the run's commands get (not yet built).
  quorb_boundary::boundary::Spec spec(const std::optional<quorb_boundary::toolchains::Toolchains>& toolchains,
                                      std::span<const std::filesystem::path> extra) const;
  // The lease settings the boundary may grant: only under `toolchains`, with a
  // resolvable lease root that overlaps none of the workspace, store and Git folder.
  std::optional<LeaseSettings> lease_grants() const;
  // The lease variables for `path`: through `lease_grants` under `toolchains`, the
  // settings unchecked under `full`, none under `boundary` or without `variables`.
  EnvList lease_environment(const std::string& path, const LeaseEnvironment& variables) const;
  // Why a boundary of this policy could not be built, for the cause of a refusal: a
  // missing build-lease shims folder named as such, every other failure with the
  // boundary's own message (the sandbox program missing or unusable here, a path
  // that cannot be found...).
  std::string boundary_cause(const quorb_boundary::boundary::Error& failure) const;
};

}  // namespace quorb::task::adapter
