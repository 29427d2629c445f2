#pragma once
// The knowledge a delegated turn's briefing carries: the chosen knowledge-base
// entries, the requirements Orwick flagged as easy to miss, and the notes that
// head the entries; with the lead-in note and each entry's Markdown section.
// Plain values that own their texts; pure functions; any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorb_delegate::briefing_knowledge {

// One knowledge-base entry as the briefing uses it.
struct Entry {
  std::string id;
  std::uint64_t version = 0;
  std::string text;    // the whole entry file, front matter included
  std::string sha256;  // 64 hexadecimal digits, no "sha256:" prefix
  std::optional<double> score;
  std::optional<double> p;  // Orwick's probability, once chosen

  // "### {id} (version {v}, sha256 {first 12}[, Orwick p={p:.2}])\n\n{text
  // without trailing white space}\n".
  std::string section() const;
  // An object {"id", "version", "text", "sha256", "score"?} (other keys ignored,
  // a key given twice refused) or the five values as an array; `p` always none.
  static std::expected<Entry, std::string> from_json(const nlohmann::ordered_json& value);
  // {"id", "version", "text", "sha256", "score"}.
  nlohmann::ordered_json to_json() const;
  bool operator==(const Entry&) const = default;
};

// A requirement flagged as easy to miss.
struct Flagged {
  std::string text;
  double p = 0;
  bool operator==(const Flagged&) const = default;
};

struct Knowledge {
  std::vector<Entry> entries;  // in the order the briefing shows them
  std::optional<std::string> kept_note;
  std::vector<Flagged> flagged;
  std::optional<std::string> note;

  // The trimmed kept note when it is not blank, else the default lead-in; then,
  // when `note` is present, one space and the note.
  std::string lead_in() const;
  bool operator==(const Knowledge&) const = default;
};

// The lead-in used without a kept note.
inline constexpr std::string_view default_lead_in =
    "Quorb wrote these entries from its earlier runs. Each one is whole. Use what applies to this task, and check "
    "it against the task's own words and data.";

// A probability with exactly two decimals: 0.50, 1.00, 0.86.
std::string two_decimals(double p);

}  // namespace quorb_delegate::briefing_knowledge
