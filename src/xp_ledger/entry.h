#pragma once
// The knowledge entry file: a front-matter header (xp_ledger/front.h) with a fixed
// set of thirteen keys, then a Markdown body.
//
// `Entry::parse` is the one strict reader of entry files; every part of the
// program that reads an entry (the knowledge directory, versions, the kb commands,
// synced and bundled entries) goes through it, so its rules and messages bind them
// all. `Entry::render` writes an entry in the one canonical layout; the writer
// steps `inline_text`, `folded` and `block` are shared with the in-place edits of
// the kb commands. `digest` is "sha256:" and the 64 lower-case hex digits of a
// text's SHA-256, the form many records use.
//
// Records own their texts. Every function is pure; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xp_ledger/error.h"

namespace xp_ledger::entry {

enum class Kind { Method, EdgeCase, Slip, Environment, Tool, Product };
enum class Status { Candidate, Admitted, Withdrawn };

// "method", "edge-case", "slip", "environment", "tool", "product".
std::string_view to_string(Kind kind);
// "candidate", "admitted", "withdrawn".
std::string_view to_string(Status status);

// The kind or status whose text is exactly `text` (case-sensitive), or none.
std::optional<Kind> parse_kind(std::string_view text);
std::optional<Status> parse_status(std::string_view text);

struct Provenance {
  std::vector<std::string> written_from;  // what the entry was written from
  std::vector<std::string> cites;         // the works it cites
  bool operator==(const Provenance&) const = default;
};

struct Entry {
  std::string id;
  std::uint32_t version = 1;
  Kind kind = Kind::Method;
  std::string title;
  std::string summary;
  std::vector<std::string> tags;
  std::string applies_when;
  Status status = Status::Candidate;
  std::string author;
  Provenance provenance;
  std::vector<std::string> evidence;
  std::optional<std::string> answer;
  std::optional<std::string> ui;
  std::string body;
  // The digest of the exact text that was parsed; empty for a record built in memory.
  std::string digest;

  // Reads a whole entry file. The first failed check is the message: the
  // front-matter messages, "unknown key `Title`", "`title` is missing or empty", ...
  // Every refusal is `Malformed`.
  static Result<Entry> parse(std::string_view text);

  // The canonical file text (the digest is not written).
  std::string render() const;

  // What retrieval indexes: title, summary, the tags joined by ", ", applies_when,
  // one per line.
  std::string search_text() const;

  // The first 12 characters of the digest after its "sha256:" prefix.
  std::string short_digest() const;

  bool operator==(const Entry&) const = default;
};

// "sha256:" and 64 lower-case hex digits of the SHA-256 of the bytes of `text`.
std::string digest(std::string_view text);

// An entry id: a lower-case ASCII letter, then lower-case ASCII letters, digits,
// "-" and ".".
bool valid_id(std::string_view id);

// The task a run or trajectory name belongs to: the name without a final "-" and
// ASCII digits ("fix-git-1736500000000" gives "fix-git"), else the whole name.
std::string task_of(std::string_view name);

// Writer steps. `inline_text`: one text on a key line, plain or quoted as the
// reader takes it back. `folded`: the lines of a folded block (two leading blanks,
// lines of at most 76 bytes of text), joined by line feeds. `block`: a list in
// block form at `indent` blanks, starting with a line feed, or " []" when empty.
std::string inline_text(std::string_view text);
std::string folded(std::string_view text);
std::string block(const std::vector<std::string>& items, std::size_t indent);

}  // namespace xp_ledger::entry
