// The approval step.
#include "quorb/task/interaction.h"

#include <nlohmann/json.hpp>

#include "platform/record.h"
#include "platform/text.h"

namespace quorb::task::interaction {

namespace {

// Whether `text` holds a control character (below U+0020, U+007F to U+009F),
// tab, line feed and carriage return excepted when `lines` is set.
bool step_has_control(std::string_view text, bool lines) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (lines && (c == '\t' || c == '\n' || c == '\r')) continue;
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are written 0xC2 0x80 .. 0xC2 0x9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool step_filled(std::string_view text, std::size_t max) {
  return !platform::text::trim_white_space(text).empty() && text.size() <= max;
}

}  // namespace

bool Step::valid() const {
  if (schema != step_schema) return false;
  if (!step_filled(tool, 64) || step_has_control(tool, false)) return false;
  if (!step_filled(command, 512) || step_has_control(command, true)) return false;
  if (!step_filled(cwd, 512) || step_has_control(cwd, false) || cwd.front() != '/') return false;
  return reason.size() <= 512 && !step_has_control(reason, true);
}

nlohmann::ordered_json Step::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema"] = schema;
  out["tool"] = tool;
  out["command"] = command;
  out["cwd"] = cwd;
  out["reason"] = reason;
  return out;
}

std::expected<Step, std::string> Step::from_json(const nlohmann::ordered_json& value) {
  namespace record = platform::record;
  Step out;
  auto read = record::read(value, record::Shape{"Step", true, true},
                           {record::required("schema", out.schema), record::required("tool", out.tool),
                            record::required("command", out.command), record::required("cwd", out.cwd),
                            record::required("reason", out.reason)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace quorb::task::interaction
