/*
 * Turns triggers and steer rules into JSON objects and back. Reading a trigger takes two passes
 * over the same object: the tag `on` selects the variant, then that variant's own member is read.
 * A steer rule nests a trigger and hands it to the trigger's reader. Failures come back as the
 * record reader's message, never as a half-filled value.
 */
#include "quorb_delegate/session.h"
#include "platform/variant_members.h"

#include <nlohmann/json.hpp>

#include <array>
#include <span>

#include "platform/record.h"

namespace quorb_delegate::session {
namespace {

// The order must match the alternatives of `Trigger::Form`, because `kind` looks names up by the
// variant's index and `from_json` switches on positions here: `After` has index 3, which gives
// "after".
constexpr std::array<std::string_view, 5> trigger_kinds = {"claim", "command_failed", "artifact", "after", "quiet"};
constexpr std::array<std::string_view, 1> trigger_tag = {"on"};

}  // namespace

std::string_view Trigger::kind() const { return trigger_kinds[form.index()]; }

std::expected<Trigger, std::string> Trigger::from_json(const nlohmann::ordered_json& value) {
  namespace rec = platform::record;
  auto on = rec::tag(value, "on", "Trigger");
  if (!on) return std::unexpected(std::move(on.error()));
  auto kind = rec::variant_identifier(**on, trigger_kinds);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const rec::Rest rest{trigger_tag, 1};
  Trigger out;
  rec::Result<void> read;
  switch (*kind) {
    case 0: {
      Claim claim;
      // The field refers to the local `claim`, so the local may be moved into `out` only after
      // `rec::read` has filled it.
      const rec::Field fields[] = {rec::required("contains", claim.contains)};
      read = rec::read(value, {.name = "Trigger::Claim", .kind = "struct variant"}, fields, rest);
      out.form = std::move(claim);
      break;
    }
    case 1:
      read = rec::read(value, {.name = "Trigger::CommandFailed", .kind = "struct variant"},
                       std::span<const rec::Field>{}, rest);
      out.form = CommandFailed{};
      break;
    case 2: {
      Artifact artifact;
      const rec::Field fields[] = {rec::required("path", artifact.path)};
      read = rec::read(value, {.name = "Trigger::Artifact", .kind = "struct variant"}, fields, rest);
      out.form = std::move(artifact);
      break;
    }
    // Positions 3 and 4 share this branch because both read a single `ms`. A sixth kind needs its
    // own case, or it would land here and become `Quiet`.
    default: {
      std::uint64_t ms = 0;
      const rec::Field fields[] = {rec::required("ms", ms)};
      read = rec::read(value, {.name = *kind == 3 ? "Trigger::After" : "Trigger::Quiet", .kind = "struct variant"},
                       fields, rest);
      if (*kind == 3) {
        out.form = After{ms};
      } else {
        out.form = Quiet{ms};
      }
      break;
    }
  }
  // Checked once for all branches; by now `out.form` may hold an unfilled value, which is dropped
  // with `out`.
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// After and Quiet both write `ms`, so the tag alone tells them apart: `After{5000}` gives
// {"on":"after","ms":5000}. CommandFailed writes nothing but the tag.
nlohmann::ordered_json Trigger::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["on"] = kind();
  if (const auto* claim = std::get_if<Claim>(&form)) out["contains"] = claim->contains;
  if (const auto* artifact = std::get_if<Artifact>(&form)) out["path"] = artifact->path;
  if (const auto* after = std::get_if<After>(&form)) out["ms"] = after->ms;
  if (const auto* quiet = std::get_if<Quiet>(&form)) out["ms"] = quiet->ms;
  return out;
}

std::expected<Steer, std::string> Steer::from_json(const nlohmann::ordered_json& value) {
  namespace rec = platform::record;
  Steer out;
  auto read = rec::read(value, {.name = "Steer"},
                        {rec::required("when", out.when, Trigger::from_json), rec::required("message", out.message)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

nlohmann::ordered_json Steer::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["when"] = when.to_json();
  out["message"] = message;
  return out;
}

}  // namespace quorb_delegate::session

// The trigger union's copies, moves, destruction and comparison, compiled here once.
template class platform::Variant<quorb_delegate::session::Trigger::Claim,
                                 quorb_delegate::session::Trigger::CommandFailed,
                                 quorb_delegate::session::Trigger::Artifact, quorb_delegate::session::Trigger::After,
                                 quorb_delegate::session::Trigger::Quiet>;
