// The turn policy manifest, its reader, and the executor and session controls
// built from it.
#include "quorb_delegate/policy.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/json_reader.h"
#include "platform/record.h"
#include "quorb_delegate/delegate/executor.h"

namespace quorb_delegate::policy {

namespace {

namespace rec = platform::record;

// The order of each table is part of its meaning: policy_enum casts a name's index to the enum and
// to_string indexes the table with the enum's value. "deep" stands at index 2, so it reads as the
// OrwickMode whose value is 2 and prints back from the same slot. A name added or moved here must
// move in the enum as well, since the casts compile either way.
constexpr std::array<std::string_view, 3> orwick_mode_names = {"off", "step", "deep"};
constexpr std::array<std::string_view, 3> probes_names = {"off", "battery", "v2"};
constexpr std::array<std::string_view, 3> directions_names = {"plain", "batch", "batch-checked"};
constexpr std::array<std::string_view, 3> packer_names = {"sections", "coverage", "coverage-orwick"};
constexpr std::array<std::string_view, 4> agent_names = {"claude-code", "codex", "dravenhal", "opencode"};
// Nesting beyond this is refused ("recursion limit exceeded").
constexpr std::size_t manifest_depth = 128;

// E is named by the caller and N is deduced from the table. The reader returned keeps a reference
// to the table, not a copy, so the table must outlive it; the constexpr arrays above do, while a
// temporary array would leave it dangling.
template <class E, std::size_t N>
auto policy_enum(const std::array<std::string_view, N>& names) {
  return [&names](const rec::Json& v) -> rec::Result<E> {
    auto index = rec::variant(v, names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  };
}

// Unknown members are refused unless the caller passes false, which only the two outermost shapes,
// TurnPolicy and TurnManifest, do.
rec::Shape policy_shape(std::string_view name, bool deny_unknown = true) {
  return rec::Shape{.name = name, .positional = false, .deny_unknown = deny_unknown};
}

rec::Result<guests::Policy> read_guests_policy(const rec::Json& value) {
  guests::Policy out;
  auto read = rec::read(value, policy_shape("Policy"),
                        {rec::defaulted("steps", out.steps), rec::defaulted("seconds", out.seconds)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

rec::Result<OrwickPolicy> read_orwick_policy(const rec::Json& value) {
  OrwickPolicy out;
  auto read = rec::read(
      value, policy_shape("OrwickPolicy"),
      {rec::required("mode", out.mode, policy_enum<OrwickMode>(orwick_mode_names)), rec::required("model", out.model),
       rec::required("question_sets", out.question_sets), rec::optional("decision", out.decision)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// The nested blocks are read by their own readers, whose errors come back through this one. A
// misspelt member inside "guests" therefore fails the whole evidence block rather than leaving
// that block out.
rec::Result<EvidencePolicy> read_evidence_policy(const rec::Json& value) {
  EvidencePolicy out;
  auto read = rec::read(
      value, policy_shape("EvidencePolicy"),
      {rec::required("probes", out.probes, policy_enum<Probes>(probes_names)),
       rec::required("survey_files", out.survey_files), rec::optional("guests", out.guests, read_guests_policy),
       rec::optional("environment", out.environment, environment::Params::from_json),
       rec::optional("data_profile", out.data_profile, data_profile::Params::from_json)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// The block may be left out of a brief, but once given it must carry all three members.
rec::Result<PackPolicy> read_pack_policy(const rec::Json& value) {
  PackPolicy out;
  auto read = rec::read(value, policy_shape("PackPolicy"),
                        {rec::required("slice", out.slice), rec::required("item_max", out.item_max),
                         rec::required("instruction_share", out.instruction_share)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

rec::Result<BriefPolicy> read_brief_policy(const rec::Json& value) {
  BriefPolicy out;
  auto read = rec::read(value, policy_shape("BriefPolicy"),
                        {rec::required("cap", out.cap),
                         rec::required("directions", out.directions, policy_enum<Directions>(directions_names)),
                         rec::defaulted("packer", out.packer, policy_enum<Packer>(packer_names)),
                         rec::optional("pack", out.pack, read_pack_policy)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// The reserved `dravenhal` member: null is its only value.
rec::Result<bool> read_dravenhal_member(const rec::Json& value) {
  // The false returned carries no meaning beyond "accepted"; any other value, even true or an
  // empty object, is a type error.
  if (value.is_null()) return false;
  return std::unexpected(rec::invalid_type(value, "unit"));
}

}  // namespace

// These index without a bounds check, so the value must be one of the named enumerators.
std::string_view to_string(OrwickMode value) { return orwick_mode_names[static_cast<std::size_t>(value)]; }
std::string_view to_string(Probes value) { return probes_names[static_cast<std::size_t>(value)]; }
std::string_view to_string(Directions value) { return directions_names[static_cast<std::size_t>(value)]; }
std::string_view to_string(Packer value) { return packer_names[static_cast<std::size_t>(value)]; }
std::string_view to_string(AgentName value) { return agent_names[static_cast<std::size_t>(value)]; }

std::expected<SessionPolicy, std::string> session_from_json(const Json& value) {
  SessionPolicy out;
  auto read = rec::read(
      value, policy_shape("SessionPolicy"),
      {rec::optional("steer", out.steer, session::Steer::from_json),
       rec::optional("stop_when", out.stop_when, session::Trigger::from_json), rec::optional("resume", out.resume)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<ExecutorPolicy, std::string> executor_from_json(const Json& value) {
  ExecutorPolicy out;
  // Somewhere for the reserved member to be read into; nothing looks at it afterwards. Listing the
  // member is what lets "dravenhal": null through a shape that denies unknown names.
  bool reserved = false;
  auto read = rec::read(
      value, policy_shape("ExecutorPolicy"),
      {rec::required("agent", out.agent, policy_enum<AgentName>(agent_names)), rec::optional("version", out.version),
       rec::required("model", out.model), rec::optional("effort", out.effort), rec::optional("tools", out.tools),
       rec::optional("prompt_cache_ttl", out.prompt_cache_ttl), rec::required("deadline_sec", out.deadline_sec),
       rec::optional("system", out.system, system::Policy::from_json),
       rec::optional("session", out.session, session_from_json),
       rec::defaulted("dravenhal", reserved, read_dravenhal_member)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<TurnPolicy, std::string> turn_policy_from_json(const Json& value) {
  TurnPolicy out;
  // Leniency holds at this level only: an extra member beside "brief" is let through, while the
  // same member inside "brief" is refused by that block's own shape.
  auto read = rec::read(value, policy_shape("TurnPolicy", false),
                        {rec::required("orwick", out.orwick, read_orwick_policy),
                         rec::required("evidence", out.evidence, read_evidence_policy),
                         rec::required("brief", out.brief, read_brief_policy),
                         rec::required("executor", out.executor, executor_from_json)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<TurnPolicy, std::string> TurnPolicy::parse(std::string_view text) {
  // Both ways to fail, text that is not acceptable JSON and JSON of the wrong shape, go through
  // here and so share one prefix.
  auto refused = [](std::string message) {
    return std::unexpected("the manifest doesn't parse: " + std::move(message));
  };
  platform::json::TextOptions options;
  options.keep_duplicates = true;
  options.max_depth = manifest_depth;
  options.refuse_bom = true;
  auto value = platform::json::read_record_text(text, options);
  if (!value) return refused(std::move(value.error()));
  TurnPolicy policy;
  // The turn policy sits under the single required member "policy"; other members beside it are
  // tolerated.
  auto read = rec::read(*value, policy_shape("TurnManifest", false),
                        {rec::required("policy", policy, turn_policy_from_json)});
  // A shape error is found only after the whole text has been read, so it is placed at the end of
  // the text.
  if (!read) return refused(platform::json::at_end_of(std::move(read.error()), text, text.size()));
  return policy;
}

// The orwick block comes apart from the policy, so a caller can judge with another block than
// policy.orwick; the evidence settings still come from the policy.
judge::OrwickJudge judge(const OrwickPolicy& orwick, const TurnPolicy& policy,
                         std::optional<::orwick::client::Client> client, std::filesystem::path workdir,
                         const state::Issue& issue, record::Recorder recorder) {
  // Done before the judge is built, so that in mode off it holds no client, whatever the caller
  // handed over.
  if (orwick.mode == OrwickMode::off) client.reset();
  judge::OrwickJudge made(std::move(client), std::move(workdir), issue, std::move(recorder));
  judge::Settings settings;
  // These casts go by number, not by name: the policy's enums and those of judge::Settings must
  // give the same value to the same meaning, and reordering one side alone would still compile.
  settings.mode = static_cast<judge::Settings::Mode>(static_cast<int>(orwick.mode));
  settings.probes = static_cast<judge::Settings::Probes>(static_cast<int>(policy.evidence.probes));
  settings.survey_files = policy.evidence.survey_files;
  settings.environment = policy.evidence.environment;
  settings.data_profile = policy.evidence.data_profile;
  settings.guests = policy.evidence.guests;
  made.settle(settings);
  return made;
}

judge::OrwickJudge TurnPolicy::judge(std::optional<::orwick::client::Client> client, std::filesystem::path workdir,
                                     const state::Issue& issue, record::Recorder recorder) const {
  // The qualifier is needed: inside this member an unqualified judge names the member itself, not
  // the free function.
  return policy::judge(orwick, *this, std::move(client), std::move(workdir), issue, std::move(recorder));
}

session::Controls SessionPolicy::controls() const {
  session::Controls out;
  out.steer = steer;
  out.stop_when = stop_when;
  out.resume = resume;
  // Ten minutes, in milliseconds, fixed here. The manifest's deadline_sec does not reach the
  // controls; executor() puts it in cli.requested.
  out.deadline_ms = 600'000;
  out.tick_ms = 10;
  return out;
}

system::Agent system_agent(AgentName agent) {
  switch (agent) {
    case AgentName::claude_code: return system::Agent::claude_code;
    case AgentName::codex: return system::Agent::codex;
    case AgentName::dravenhal: return system::Agent::dravenhal;
    case AgentName::opencode: return system::Agent::opencode;
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler's
  // switch warnings can point out an agent added to the enum but not mapped here.
  return system::Agent::claude_code;
}

delegate::Agent delegate_agent(AgentName agent) {
  switch (agent) {
    case AgentName::claude_code: return delegate::Agent::Claude;
    case AgentName::codex: return delegate::Agent::Codex;
    case AgentName::dravenhal: return delegate::Agent::Dravenhal;
    case AgentName::opencode: return delegate::Agent::OpenCode;
  }
  return delegate::Agent::Claude;
}

// The block is copied from and stays usable for another run, while inputs is taken by value and
// emptied into the result.
delegate::Cli executor(const ExecutorPolicy& block, Inputs inputs) {
  delegate::Cli cli;
  cli.agent = delegate_agent(block.agent);
  cli.model = block.model;
  cli.effort = block.effort;
  cli.tools = block.tools;
  cli.prompt_cache_ttl = block.prompt_cache_ttl;
  // The count of seconds is signed and deadline_sec is not. Without the cap, a deadline of 2^64-1
  // would be cast to -1; with it, the longest span a seconds value can hold is requested.
  constexpr std::uint64_t longest = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  cli.requested = std::chrono::seconds(static_cast<std::int64_t>(std::min(block.deadline_sec, longest)));
  if (block.system) {
    // The agent is taken from the same block as cli.agent, so the system variant and the executor
    // cannot disagree about it.
    cli.system = system::Variant{
        block.system->sections, block.system->select, block.system->mode, {}, system_agent(block.agent)};
  }
  if (block.session) cli.control.controls = block.session->controls();
  cli.workdir = std::move(inputs.workdir);
  cli.folder = std::move(inputs.folder);
  cli.folder_text = std::move(inputs.folder_text);
  cli.environment = std::move(inputs.environment);
  cli.program = std::move(inputs.program);
  cli.keep_provider_keys = inputs.keep_provider_keys;
  cli.credential = std::string(delegate::to_string(inputs.credential));
  cli.runner = std::move(inputs.runner);
  // The manifest's bound stands only in cli.requested at this point: the deadline itself starts
  // unbounded, with nothing granted.
  cli.deadline = deadline::Deadline::unbounded();
  cli.run = 0;
  cli.granted.reset();
  return cli;
}

}  // namespace quorb_delegate::policy
