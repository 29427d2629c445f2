// Briefing knowledge entries: their sections, the lead-in note and their JSON form.
#include "quorb_delegate/briefing_knowledge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/record.h"
#include "platform/text.h"

namespace quorb_delegate::briefing_knowledge {

// Rounds rather than cuts: 0.999 gives "1.00" and 0.5 gives "0.50".
std::string two_decimals(double p) { return fmt::format("{:.2f}", p); }

std::string Entry::section() const {
  std::string out = fmt::format("### {} (version {}, sha256 {}", id, version, platform::text::first_chars(sha256, 12));
  if (p) out += ", Orwick p=" + two_decimals(*p);
  out += ")\n\n";
  // Trimming first and adding one newline makes the section end in exactly one newline, however
  // the entry file ended.
  out += platform::text::trim_end_white_space(text);
  out += '\n';
  return out;
}

std::expected<Entry, std::string> Entry::from_json(const nlohmann::ordered_json& value) {
  namespace rec = platform::record;
  Entry out;
  // Fills `out` member by member; on a failure the partly filled entry is dropped and only the
  // error leaves.
  auto read = rec::read(
      value, {.name = "Entry"},
      {rec::required("id", out.id), rec::required("version", out.version), rec::required("text", out.text),
       rec::required("sha256", out.sha256), rec::optional("score", out.score)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

nlohmann::ordered_json Entry::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["version"] = version;
  out["text"] = text;
  out["sha256"] = sha256;
  // An absent score is written as null, so the key stays in the object. `p` is not written, so a
  // round trip through JSON loses it.
  out["score"] = score ? nlohmann::ordered_json(*score) : nlohmann::ordered_json();
  return out;
}

std::string Knowledge::lead_in() const {
  std::string out;
  // A blank note trims to empty and so takes the same path as an absent one.
  const std::string_view kept = kept_note ? platform::text::trim_white_space(*kept_note) : std::string_view();
  out = kept.empty() ? std::string(default_lead_in) : std::string(kept);
  if (note) {
    out += ' ';
    out += *note;
  }
  return out;
}

}  // namespace quorb_delegate::briefing_knowledge
