#pragma once
// The turn policy: how one delegated turn is prepared and run. It is written as a
// manifest (schema "velquarine.quorb-one.policy.v1") whose member `policy` holds
// four blocks: how Orwick is consulted, the evidence battery, the briefing budget
// and the agent that executes the turn. The program holds one manifest, the
// built-in terminal policy (`terminal::policy`); nothing reads one from a file or
// the environment.
//
// `TurnPolicy::parse` reads a manifest's text into immutable records that own all
// their texts; every refusal is the record reader's message with " at line L
// column C", behind "the manifest doesn't parse: ". The manifest and the policy
// skip members they do not name; every other record refuses them.
//
// A read policy takes effect through `TurnPolicy::judge` (the turn's evidence
// judge), `executor` (the delegate executor of an agent command line, built from
// an executor block the caller supplies) and `SessionPolicy::controls`. None of
// them fails. Pure values and functions; any thread may use its own copies.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_delegate/data_profile.h"
#include "quorb_delegate/delegate/executor.h"
#include "quorb_delegate/environment.h"
#include "quorb_delegate/guests.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/session.h"
#include "quorb_delegate/system.h"

namespace quorb_delegate::policy {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view manifest_schema = "velquarine.quorb-one.policy.v1";

// The enumerations, in declared order; each written as its lower-case name.
enum class OrwickMode { off, step, deep };
enum class Probes { off, battery, v2 };
enum class Directions { plain, batch, batch_checked };
enum class Packer { sections, coverage, coverage_orwick };
enum class AgentName { claude_code, codex, dravenhal, opencode };

std::string_view to_string(OrwickMode value);  // "off", "step", "deep"
std::string_view to_string(Probes value);      // "off", "battery", "v2"
std::string_view to_string(Directions value);  // "plain", "batch", "batch-checked"
std::string_view to_string(Packer value);      // "sections", "coverage", "coverage-orwick"
std::string_view to_string(AgentName value);   // "claude-code", "codex", "dravenhal", "opencode"

struct OrwickPolicy {
  OrwickMode mode = OrwickMode::off;
  std::string model;
  std::string question_sets;
  std::optional<std::string> decision;
  bool operator==(const OrwickPolicy&) const = default;
};

struct EvidencePolicy {
  Probes probes = Probes::off;
  std::uint64_t survey_files = 0;  // clamped to 1..100 when the judge is built
  std::optional<guests::Policy> guests;
  std::optional<environment::Params> environment;
  std::optional<data_profile::Params> data_profile;
  bool operator==(const EvidencePolicy&) const = default;
};

struct PackPolicy {
  std::uint64_t slice = 0;
  std::uint64_t item_max = 0;
  double instruction_share = 0;
  bool operator==(const PackPolicy&) const = default;
};

struct BriefPolicy {
  std::uint64_t cap = 0;  // the briefing budget in characters
  Directions directions = Directions::plain;
  Packer packer = Packer::sections;
  std::optional<PackPolicy> pack;
  bool operator==(const BriefPolicy&) const = default;
};

struct SessionPolicy {
  std::optional<session::Steer> steer;
  std::optional<session::Trigger> stop_when;
  std::optional<std::string> resume;

  // The session controls: copies of the three members, a host deadline of
  // 600,000 ms and a tick of 10 ms.
  session::Controls controls() const;
  bool operator==(const SessionPolicy&) const = default;
};

struct ExecutorPolicy {
  AgentName agent = AgentName::claude_code;
  std::optional<std::string> version;  // not carried into an executor
  std::string model;
  std::optional<std::string> effort;
  std::optional<std::string> tools;
  std::optional<std::string> prompt_cache_ttl;
  std::uint64_t deadline_sec = 0;
  std::optional<system::Policy> system;
  std::optional<SessionPolicy> session;
  // `dravenhal` is reserved: only null (or nothing) is accepted, so nothing is kept.
  bool operator==(const ExecutorPolicy&) const = default;
};

struct TurnPolicy {
  OrwickPolicy orwick;
  EvidencePolicy evidence;
  BriefPolicy brief;
  ExecutorPolicy executor;

  // The `policy` of a manifest text, or "the manifest doesn't parse: {}" with the
  // reader's message.
  static std::expected<TurnPolicy, std::string> parse(std::string_view text);
  // The turn's evidence judge under this policy (`policy::judge`).
  judge::OrwickJudge judge(std::optional<::orwick::client::Client> client, std::filesystem::path workdir,
                           const state::Issue& issue, record::Recorder recorder) const;
  bool operator==(const TurnPolicy&) const = default;
};

// The record readers behind `parse`, for values already read (duplicates kept);
// their messages carry no position.
std::expected<TurnPolicy, std::string> turn_policy_from_json(const Json& value);
std::expected<ExecutorPolicy, std::string> executor_from_json(const Json& value);
std::expected<SessionPolicy, std::string> session_from_json(const Json& value);

// The evidence judge: without a client when the mode is "off"; deep, probes and
// v2 as the mode and probes say; presence-line parameters and data-profile bounds
// only with probes on; the guest budget always; the survey size clamped to 1..100.
judge::OrwickJudge judge(const OrwickPolicy& orwick, const TurnPolicy& policy,
                         std::optional<::orwick::client::Client> client, std::filesystem::path workdir,
                         const state::Issue& issue, record::Recorder recorder);

// The turn's own inputs to an executor.
struct Inputs {
  std::filesystem::path workdir;
  std::filesystem::path folder;  // the delegate folder
  std::string folder_text;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> program;  // none: running the executor fails
  bool keep_provider_keys = false;
  delegate::Credential::Kind credential = delegate::Credential::Kind::none;
  std::shared_ptr<delegate::Runner> runner;
};

// The executor of one agent command line: the block's agent, model, effort, tools
// and cache lifetime, `deadline_sec` whole seconds requested, the system-prompt
// variant of its `system` block (empty readings) or none, the session controls of
// its `session` block or none, the inputs, no extra arguments, no hook bridge, a
// new unbounded episode deadline, run counter 0 and nothing granted yet.
delegate::Cli executor(const ExecutorPolicy& block, Inputs inputs);

// The system-prompt agent of an agent name.
system::Agent system_agent(AgentName agent);
// The executor's agent of an agent name.
delegate::Agent delegate_agent(AgentName agent);

}  // namespace quorb_delegate::policy
