/*
 * Reads an execution grant from bytes, tests its values and writes it back as JSON. `read` goes
 * from strict parsing to `from_json`, and `parse` adds `validate` to that. `problem` walks the
 * same first steps but returns a detailed sentence in place of the fixed refusal. It shares
 * `grant_bounds_problem` with `validate`, so the explanation and the refusal rest on the same
 * limits.
 */
#include "quorb/task/owner/grant.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "nostr/contracts/json.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "quorb/task/fields.h"
#include "quorb/task/owner/event.h"

namespace quorb::task::owner {

namespace record = platform::record;

namespace {

// Which member of the grant breaks its identities or bounds, for a person; none
// when they hold.
std::optional<std::string> grant_bounds_problem(const Grant& g) {
  // The tests run in order and the first broken member is the one reported. All limits below
  // include both ends, so 128 arguments pass and 129 do not.
  if (g.schema != grant_schema) return fmt::format("`schema` must be \"{}\"", grant_schema);
  if (!identifier(g.task_id, false)) return std::string("`task_id` must be 1 to 128 letters, digits, `-`, `.` or `_`");
  if (!hex_digest(g.intent_digest)) {
    return std::string("`intent_digest` must be a SHA-256 digest (sha256: and 64 hex digits)");
  }
  if (g.expected_source_snapshot && !hex_digest(*g.expected_source_snapshot)) {
    return std::string("`expected_source_snapshot` must be null or a SHA-256 digest (sha256: and 64 hex digits)");
  }
  if (!g.program.absolute()) return std::string("`program` must be an absolute path");
  if (g.arguments.size() > 128) return std::string("`arguments` may hold at most 128 words");
  for (const auto& argument : g.arguments) {
    // A program receives its arguments as C strings, which end at the first NUL, so the rest of
    // such a word would be lost without notice.
    if (argument.find('\0') != std::string::npos) return std::string("`arguments` may not hold a NUL byte");
  }
  // A left out `wall_seconds` reads as 0, so without an adapter configuration it has to be given.
  // With a configuration the value is not limited here.
  if (!g.adapter_configuration && (g.wall_seconds < 1 || g.wall_seconds > 3600)) {
    return std::string("`wall_seconds` must be 1 to 3600 without an adapter configuration");
  }
  if (g.stream_bytes < 1024 || g.stream_bytes > 1'048'576) {
    return std::string("`stream_bytes` must be 1,024 to 1,048,576");
  }
  if (g.memory_bytes < 67'108'864 || g.memory_bytes > 8'589'934'592) {
    return std::string("`memory_bytes` must be 67,108,864 (64 MiB) to 8,589,934,592 (8 GiB)");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> refusal_named(std::string_view text) {
  // Matches the whole sentence, with no allowance for extra text. A new `Refusal` must be added to
  // this list too, or its sentence is never recognised.
  for (Refusal refusal : {Refusal::unbounded, Refusal::invalid_shape})
    if (text == message(refusal)) return refusal;
  return std::nullopt;
}

Result<Grant> Grant::read(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict_bounded(bytes, grant_ceiling);
  // The parser's own reason is dropped here, as is the record reader's below; callers who need it
  // ask `problem` with the same bytes.
  if (!value) return std::unexpected(Error::invalid_command(message(Refusal::unbounded)));
  auto grant = from_json(*value);
  if (!grant) return std::unexpected(Error::invalid_command(message(Refusal::invalid_shape)));
  return std::move(*grant);
}

std::optional<std::string> Grant::problem(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict_bounded(bytes, grant_ceiling);
  if (!value) return value.error().display();
  auto grant = from_json(*value);
  if (!grant) return std::move(grant.error());
  // The nested requirements and adapter configuration are read but not validated here, so an empty
  // answer does not promise that `validate` succeeds.
  return grant_bounds_problem(*grant);
}

Result<Grant> Grant::parse(std::string_view bytes) {
  auto grant = read(bytes);
  if (!grant) return grant;
  // Only shape has been tested up to this point; a grant from `read` alone may still break every
  // bound.
  if (auto r = grant->validate(); !r) return std::unexpected(std::move(r.error()));
  return grant;
}

Result<void> Grant::validate() const {
  // The sentence found is discarded in favour of one fixed text. The bounds come before the nested
  // parts, so a grant with both kinds of fault reports its bounds.
  if (grant_bounds_problem(*this)) {
    return std::unexpected(Error::invalid_command("the execution grant has invalid identities or bounds"));
  }
  if (requirements) {
    // Only the success of the plan counts here; its value is not used.
    auto plan = requirements->validate();
    if (!plan) return std::unexpected(std::move(plan.error()));
  }
  if (adapter_configuration) return adapter_configuration->validate();
  return {};
}

Json Grant::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["task_id"] = task_id;
  out["intent_digest"] = intent_digest;
  out["expected_revision"] = expected_revision;
  // Absent optional members are written as null, whereas `wall_seconds` disappears at 0. Both
  // forms read back to the same value: `from_json` takes these members as optional and
  // `wall_seconds` as defaulted.
  out["expected_source_snapshot"] = expected_source_snapshot ? Json(*expected_source_snapshot) : Json(nullptr);
  out["program"] = program.text();
  out["arguments"] = arguments;
  out["write_workspace"] = write_workspace;
  if (wall_seconds != 0) out["wall_seconds"] = wall_seconds;
  out["stream_bytes"] = stream_bytes;
  out["memory_bytes"] = memory_bytes;
  out["requirements"] = requirements ? requirements->to_json() : Json(nullptr);
  out["adapter_configuration"] = adapter_configuration ? adapter_configuration->to_json() : Json(nullptr);
  return out;
}

std::string Grant::compact() const { return platform::json::compact(to_json()); }
std::string Grant::pretty() const { return platform::json::pretty(to_json()); }

Read<Grant> Grant::from_json(const Json& value) {
  Grant out;
  // Each field writes straight into `out`, which is returned only if the whole read succeeds, so a
  // half-filled grant does not reach the caller. A new member has to be added both here and in
  // `to_json`; since unknown keys are refused, writing it without reading it would make a grant
  // unreadable to its own reader.
  auto r = record::read(
      value, {.name = "Grant", .positional = false, .deny_unknown = true},
      {record::required("schema", out.schema), record::required("task_id", out.task_id),
       record::required("intent_digest", out.intent_digest),
       record::required("expected_revision", out.expected_revision),
       record::optional("expected_source_snapshot", out.expected_source_snapshot),
       record::required("program", out.program, PathText::read), record::required("arguments", out.arguments),
       record::required("write_workspace", out.write_workspace), record::defaulted("wall_seconds", out.wall_seconds),
       record::required("stream_bytes", out.stream_bytes), record::required("memory_bytes", out.memory_bytes),
       record::optional("requirements", out.requirements, checks::Requirements::from_json),
       record::optional("adapter_configuration", out.adapter_configuration, adapter::Configuration::from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace quorb::task::owner
