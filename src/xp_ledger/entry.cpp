/*
 * Turns the text of one knowledge entry into a checked record and writes a record back in a fixed
 * layout. Reading runs front::split, then front::parse, then read_entry, which checks header and
 * body and reports plain message strings; Entry::parse wraps those as Malformed errors and sets
 * the digest last. Writing runs through render, which sends one-line texts through inline_text,
 * long texts through folded and lists through block. Both directions share the name tables, so a
 * kind or status is written with the same word that is read. No state is kept between calls.
 */
#include "xp_ledger/entry.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "platform/digest.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "xp_ledger/front.h"

namespace xp_ledger::entry {
namespace entry_detail {

using front::Map;
using front::Value;
using platform::text::trim_white_space;

// Positions must match the order of the Kind enumerators: to_string indexes this table with the
// enum value and parse_kind casts the position back, so "edge-case" at position 1 is
// Kind::EdgeCase. Moving a name in only one of the two places makes both functions give wrong
// pairs.
constexpr std::array<std::string_view, 6> kind_names = {"method",      "edge-case", "slip",
                                                        "environment", "tool",      "product"};
// Paired by position with Status in the same way.
constexpr std::array<std::string_view, 3> status_names = {"candidate", "admitted", "withdrawn"};
// read_entry refuses a header key that is not listed here, so a new field needs its key in this
// table as well as the code that reads it.
constexpr std::array<std::string_view, 13> known_keys = {"id",     "version",      "kind",    "title", "summary",
                                                         "tags",   "applies_when", "answer",  "ui",    "status",
                                                         "author", "provenance",   "evidence"};

std::string missing_or_empty(std::string_view key) { return fmt::format("`{}` is missing or empty", key); }

// A required text: present, a text, not empty once trimmed; stored trimmed.
std::expected<std::string, std::string> required_text(const Map& header, std::string_view key) {
  const Value* value = front::find(header, key);
  // A null text stands both for a missing key and for a value that is not a text, so the two share
  // one message.
  const std::string* text = value ? value->as_scalar() : nullptr;
  if (!text) return std::unexpected(missing_or_empty(key));
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::unexpected(missing_or_empty(key));
  // Copied because the trimmed view points into the header's own text.
  return std::string(trimmed);
}

// The list rule: missing or an empty text is no items; a list is its items.
std::expected<std::vector<std::string>, std::string> list_value(const Value* value, std::string_view name) {
  if (!value) return std::vector<std::string>{};
  if (const auto* list = value->as_list()) return *list;
  // Only an exactly empty text counts as no items; nothing is trimmed here. A plain text such as
  // `git` is refused and not taken as a list of one.
  if (const auto* text = value->as_scalar(); text && text->empty()) return std::vector<std::string>{};
  return std::unexpected(fmt::format("`{}` must be a list", name));
}

// Unlike required_text this has no failure: a missing key, a value that is not a text and a blank
// text all give none, so `answer` and `ui` cannot make a parse fail.
std::optional<std::string> optional_text(const Map& header, std::string_view key) {
  const Value* value = front::find(header, key);
  const std::string* text = value ? value->as_scalar() : nullptr;
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A header without the key gives two empty lists, while a key that holds something other than a
// map is refused. Inside the map each list follows list_value, so either one may be left out.
std::expected<Provenance, std::string> provenance_of(const Map& header) {
  const Value* value = front::find(header, "provenance");
  if (!value) return Provenance{};
  const Map* map = value->as_map();
  if (!map) return std::unexpected(std::string("`provenance` must hold written_from and cites"));
  Provenance provenance;
  // The lookup uses the short key, but the message gets the dotted name, so the user can see which
  // nested list is wrong.
  auto written_from = list_value(front::find(*map, "written_from"), "provenance.written_from");
  if (!written_from) return std::unexpected(std::move(written_from.error()));
  auto cites = list_value(front::find(*map, "cites"), "provenance.cites");
  if (!cites) return std::unexpected(std::move(cites.error()));
  provenance.written_from = std::move(*written_from);
  provenance.cites = std::move(*cites);
  return provenance;
}

// The checks of a header and body, in their fixed order; the first failure wins.
std::expected<Entry, std::string> read_entry(const Map& header, std::string_view body) {
  // Runs before the required keys are read, so a misspelt key is reported by its own name and not
  // as the absence of the right one. With several unknown keys, the first in header order is
  // named.
  for (const front::Member& member : header) {
    bool known = false;
    for (std::string_view key : known_keys) known = known || member.key == key;
    if (!known) return std::unexpected(fmt::format("unknown key `{}`", member.key));
  }
  Entry entry;
  auto id = required_text(header, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (!valid_id(*id)) {
    return std::unexpected(fmt::format("the id `{}` must be lowercase letters, digits, dots, and hyphens", *id));
  }
  entry.id = std::move(*id);

  auto version = required_text(header, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  const auto number = platform::text::unsigned_decimal(*version);
  // The range test must come before the cast, which would otherwise wrap silently: 4294967295 is
  // accepted, while 4294967296 is refused instead of becoming 0.
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("`version` must be a whole number"));
  }
  entry.version = static_cast<std::uint32_t>(*number);

  auto kind = required_text(header, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  const auto parsed_kind = parse_kind(*kind);
  if (!parsed_kind) {
    return std::unexpected(
        fmt::format("unknown kind `{}`: use method, edge-case, slip, environment, tool, or product", *kind));
  }
  entry.kind = *parsed_kind;

  auto status = required_text(header, "status");
  if (!status) return std::unexpected(std::move(status.error()));
  const auto parsed_status = parse_status(*status);
  if (!parsed_status) {
    return std::unexpected(fmt::format("unknown status `{}`: use candidate, admitted, or withdrawn", *status));
  }
  entry.status = *parsed_status;

  auto provenance = provenance_of(header);
  if (!provenance) return std::unexpected(std::move(provenance.error()));
  entry.provenance = std::move(*provenance);

  // The body is checked ahead of the title and the remaining texts, so an entry lacking both body
  // and title reports the body.
  const std::string_view trimmed_body = trim_white_space(body);
  if (trimmed_body.empty()) return std::unexpected(std::string("the entry has no body after the front matter"));
  entry.body = std::string(trimmed_body);

  // Each pair ties a key to the field it fills, and the pairs are tried in the order written,
  // which fixes whether title or summary is reported first.
  for (auto [key, field] : {std::pair{"title", &entry.title}, std::pair{"summary", &entry.summary}}) {
    auto text = required_text(header, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  auto tags = list_value(front::find(header, "tags"), "tags");
  if (!tags) return std::unexpected(std::move(tags.error()));
  entry.tags = std::move(*tags);
  for (auto [key, field] : {std::pair{"applies_when", &entry.applies_when}, std::pair{"author", &entry.author}}) {
    auto text = required_text(header, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  auto evidence = list_value(front::find(header, "evidence"), "evidence");
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  entry.evidence = std::move(*evidence);
  entry.answer = optional_text(header, "answer");
  entry.ui = optional_text(header, "ui");
  return entry;
}

// Every tag non-empty and made of letters, digits, "-", "." and "_".
bool flow_tags(const std::vector<std::string>& tags) {
  // Decides whether render may write the tags on one line between brackets. A tag holding a comma
  // or a bracket would change how such a line splits, so a single one sends the whole list to
  // block form.
  for (const std::string& tag : tags) {
    if (tag.empty()) return false;
    std::string_view rest = tag;
    while (!rest.empty()) {
      // Steps by whole decoded characters, not bytes, so a letter outside ASCII is judged once and
      // as a letter.
      const auto [c, length] = platform::text::decode(rest);
      if (!(platform::unicode::is_alphanumeric(c) || c == '-' || c == '.' || c == '_')) return false;
      rest.remove_prefix(length);
    }
  }
  return true;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// Tells whether a text would be misread if written bare after a key. `a:b` and `c#` stay plain;
// `a: b`, `c #1`, `note:` and `-x` need quotes, as do an empty text and one with white space at
// either end. The empty test must stay first, because back() and front() need at least one
// character.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  if (trim_white_space(text).size() != text.size()) return true;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return true;
  if (text.back() == ':') return true;
  constexpr std::string_view indicators = "[]{}>|'\"#-&*!%@`,?";
  return indicators.find(text.front()) != std::string_view::npos;
}

}  // namespace entry_detail

std::string_view to_string(Kind kind) { return entry_detail::kind_names[static_cast<std::size_t>(kind)]; }
std::string_view to_string(Status status) { return entry_detail::status_names[static_cast<std::size_t>(status)]; }

std::optional<Kind> parse_kind(std::string_view text) {
  for (std::size_t i = 0; i < entry_detail::kind_names.size(); ++i) {
    if (entry_detail::kind_names[i] == text) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::optional<Status> parse_status(std::string_view text) {
  for (std::size_t i = 0; i < entry_detail::status_names.size(); ++i) {
    if (entry_detail::status_names[i] == text) return static_cast<Status>(i);
  }
  return std::nullopt;
}

Result<Entry> Entry::parse(std::string_view text) {
  auto parts = front::split(text);
  if (!parts) return std::unexpected(Error::malformed(std::move(parts.error())));
  auto header = front::parse(parts->header);
  if (!header) return std::unexpected(Error::malformed(std::move(header.error())));
  auto entry = entry_detail::read_entry(*header, parts->body);
  if (!entry) return std::unexpected(Error::malformed(std::move(entry.error())));
  // Taken over the whole input, before any splitting or trimming, so two files that differ only in
  // white space get different digests. The qualified name is needed because inside this member
  // function plain `digest` means the field.
  entry->digest = xp_ledger::entry::digest(text);
  return std::move(*entry);
}

// Key order and layout are fixed here, so equal fields give equal text. The digest field has no
// influence on the output.
std::string Entry::render() const {
  std::string out = "---\n";
  out += fmt::format("id: {}\nversion: {}\nkind: {}\n", id, version, to_string(kind));
  out += "title: " + inline_text(title) + "\n";
  out += "summary: >-\n" + folded(summary) + "\n";
  // The empty list is handled first because flow_tags accepts it too, having no tag to reject.
  if (tags.empty()) {
    out += "tags: []\n";
  } else if (entry_detail::flow_tags(tags)) {
    out += "tags: [" + entry_detail::join(tags, ", ") + "]\n";
  } else {
    out += "tags: " + block(tags, 2) + "\n";
  }
  out += "applies_when: >-\n" + folded(applies_when) + "\n";
  if (answer) out += "answer: >-\n" + folded(*answer) + "\n";
  if (ui) {
    out += "ui: |\n";
    std::string_view rest = *ui;
    for (;;) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // A carriage return is dropped only directly before a line feed; one at the end of the last
      // line is kept.
      if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A line of white space alone is written as an empty line without the two-blank indent, so
      // no trailing blanks appear in the block.
      if (!platform::text::trim_white_space(line).empty()) out += "  " + std::string(line);
      out += "\n";
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  out += fmt::format("status: {}\n", to_string(status));
  out += "author: " + inline_text(author) + "\n";
  out += "provenance:\n";
  out += "  written_from:" + block(provenance.written_from, 4) + "\n";
  out += "  cites:" + block(provenance.cites, 4) + "\n";
  out += "evidence:" + block(evidence, 2) + "\n";
  out += "---\n\n";
  out += std::string(platform::text::trim_white_space(body)) + "\n";
  return out;
}

std::string Entry::search_text() const {
  return title + "\n" + summary + "\n" + entry_detail::join(tags, ", ") + "\n" + applies_when;
}

std::string Entry::short_digest() const {
  // Taking the part from position 0 cannot throw, so a digest shorter than 12 characters comes
  // back as long as it is.
  return std::string(platform::digest::strip(digest, platform::digest::Prefix::repeated).substr(0, 12));
}

std::string digest(std::string_view text) { return platform::digest::Sha256::of(text).prefixed(); }

bool valid_id(std::string_view id) {
  // The first character has a stricter rule than the rest: `git.rebase-2` passes, while `2-git`,
  // `-git` and the empty text do not.
  if (id.empty() || !(id.front() >= 'a' && id.front() <= 'z')) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string task_of(std::string_view name) {
  // Only the last hyphen matters, so at most one number is removed: `a-1-2` gives `a-1`. A name
  // ending in a hyphen, or with any non-digit after the last one, is returned whole.
  const std::size_t hyphen = name.rfind('-');
  if (hyphen == std::string_view::npos) return std::string(name);
  const std::string_view tail = name.substr(hyphen + 1);
  if (tail.empty()) return std::string(name);
  for (const char c : tail) {
    if (c < '0' || c > '9') return std::string(name);
  }
  return std::string(name.substr(0, hyphen));
}

std::string inline_text(std::string_view text) {
  std::string t(text);
  // Line feeds must become blanks before the quoting test, because the new blank can create a need
  // for quotes: `key:` and `value` on two lines become `key: value`, which holds a colon and a
  // blank.
  for (char& c : t) {
    if (c == '\n') c = ' ';
  }
  if (!entry_detail::needs_quotes(t)) return t;
  const bool has_double = t.find('"') != std::string::npos;
  const bool has_single = t.find('\'') != std::string::npos;
  // No escapes are written; the quote sign is chosen so that it does not occur in the text. Double
  // quotes are preferred, and single ones serve when the text holds only double ones.
  if (!has_double) return "\"" + t + "\"";
  if (!has_single) return "'" + t + "'";
  for (char& c : t) {
    if (c == '"') c = '\'';
  }
  return "\"" + t + "\"";
}

// Each line feed in the text starts a new paragraph, and each paragraph is wrapped on its own at
// blanks. An empty text still gives one line, made of the indent alone.
std::string folded(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view paragraph = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // An empty line between paragraphs stands for the line feed of the text; without it a folded
    // block would join the two paragraphs with a blank.
    if (!first) lines.emplace_back();
    first = false;
    std::string line;
    std::size_t word_start = 0;
    for (;;) {
      const std::size_t blank = paragraph.find(' ', word_start);
      const std::string_view word = paragraph.substr(
          word_start, blank == std::string_view::npos ? paragraph.npos : blank - word_start);
      // The limit leaves out the two-blank indent. A 70-byte line takes a 5-byte word, since 70 +
      // 1 + 5 is 76, but a 6-byte word starts the next line. A word longer than the limit is never
      // cut and gets a line of its own.
      if (line.empty()) {
        line.append(word);
      } else if (line.size() + 1 + word.size() < 77) {
        line.push_back(' ');
        line.append(word);
      } else {
        lines.push_back("  " + line);
        line.assign(word);
      }
      if (blank == std::string_view::npos) break;
      word_start = blank + 1;
    }
    lines.push_back("  " + line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return entry_detail::join(lines, "\n");
}

// The result goes directly after the key's colon, which is why the empty form begins with a blank
// and the other with a line feed. Items pass through inline_text, so each takes exactly one line.
std::string block(const std::vector<std::string>& items, std::size_t indent) {
  if (items.empty()) return " []";
  std::string out;
  for (const std::string& item : items) {
    out.push_back('\n');
    out.append(indent, ' ');
    out += "- ";
    out += inline_text(item);
  }
  return out;
}

}  // namespace xp_ledger::entry
