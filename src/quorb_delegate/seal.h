#pragma once
// The credential seal: what keeps the user's GitHub and git credentials away from
// commands that run a model's code (the gate's confined test and Clippy runs).
//
// `Seal::create` lays out a folder holding "bin/gh", a stub that refuses every
// request, and an empty private "gh-config"; `apply` rewrites a child command's
// environment so that gh, git and SSH find no token, agent, helper or prompt (the
// stub first on PATH, GitHub variables removed, git's credential helper cleared),
// and Cargo stays offline when the network is off. A seal with a read scope (given
// only by evaluation callers) also narrows what a bounded command may read.
//
// A Seal is a plain value, copied into every setup that uses it. `create` does
// blocking file work and may run in several processes at once: each writes its own
// staging file and renames it, and all write the same stub.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "quorb_boundary/boundary.h"

namespace quorb_delegate::seal {

// What the stub prints to standard error before it exits with status 1.
inline constexpr std::string_view stub_message = "gh: GitHub access is off during an evaluation run.";

// Paths an evaluation run may read and write beside the checkout, and variables set
// on every sealed command after the seal's own.
struct ReadScope {
  std::vector<std::filesystem::path> readable;
  std::vector<std::filesystem::path> writable;
  std::vector<std::pair<std::string, std::string>> environment;
  bool operator==(const ReadScope&) const = default;
};

struct Seal {
  std::filesystem::path bin;        // canonical; first on PATH; holds the refusing gh
  std::filesystem::path gh_config;  // canonical; GH_CONFIG_DIR
  std::optional<ReadScope> reads;
  bool network_off = false;

  // Lays out "bin/gh" and "gh-config" in `folder` (parents created); a stub that
  // already holds the right text is left alone. The first failing step's error.
  static std::expected<Seal, std::error_code> create(const std::filesystem::path& folder, bool network_off);

  // Rewrites `command`'s environment: GitHub names of this process removed,
  // SSH_AUTH_SOCK, GIT_ASKPASS and SSH_ASKPASS removed, gh and git prompts off, one
  // git configuration entry clearing "credential.helper", `bin` first on PATH (the
  // command's own PATH, else this process's, after it), CARGO_NET_OFFLINE with the
  // network off, then the read scope's variables.
  void apply(platform::process::Command& command) const;

  // The spec with reads confined to `bin`, `gh_config` and the scope's paths (its
  // writable paths added as writable); unchanged without a read scope.
  quorb_boundary::boundary::Spec constrain_reads(quorb_boundary::boundary::Spec spec) const;

  bool operator==(const Seal&) const = default;
};

// The stub's script.
std::string stub_script();

// A name GitHub's tools read: "GH_..." or "GITHUB_..." in any ASCII case.
bool is_github(std::string_view name);

}  // namespace quorb_delegate::seal
