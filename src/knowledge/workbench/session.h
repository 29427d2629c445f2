#pragma once
// The curation workbench: one candidate knowledge entry kept under strict
// provenance, in one session file.
//
// A `Selection` names the retained sources a model may read (task, run, group, the
// artifact's digest, the citation an entry must use, and the exact text that may be
// disclosed), the private strings nothing may contain, and what the selection cost.
// A `Session` holds that selection, every candidate revision appended so far and the
// cost record of every harvest attempt; candidates and attempts only grow at their
// ends, and the selection never changes after `Session::start`.
//
// A session file is written once and never rewritten: `save` renders the whole text
// in memory (at most 4 MiB), then creates the file through the create-new writer
// (temporary file beside it, synced, linked to the name, which fails when anything
// is there; mode 0600), so a failure leaves nothing at the path and an existing file
// is never touched. `read` reads at most 4 MiB + 1 bytes, decodes strictly (unknown,
// repeated or missing members refused with the record reader's messages and the
// line and column) and checks the selection and every stored candidate again.
//
// `harvest` asks a proposer, through a `Gate` that keeps forbidden strings and
// foreign citations out, for entries from the disclosed texts alone, writes them
// into an empty private staging folder only, and appends the candidates it keeps
// and one `Attempt` with the cost.
//
// Failures are one-line texts: the fixed sentences below, the JSON and record
// readers' messages, the entry parser's, the study plan's and the system's error
// texts. Everything runs on the calling thread; records are plain values.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/harvest.h"
#include "knowledge/knowledge.h"
#include "knowledge/lint.h"
#include "knowledge/study.h"
#include "platform/files.h"

namespace knowledge::workbench {

using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view session_schema = "velquarine.knowledge-workbench.v1";
// The largest session file, read or written.
inline constexpr std::size_t session_limit = 4'194'304;
// The largest candidate document an edit takes.
inline constexpr std::size_t document_limit = 131'072;
// The largest disclosed text of one source, and of the harvest's whole record.
inline constexpr std::size_t disclosed_limit = 60'000;
inline constexpr std::size_t record_text_limit = 60'000;
inline constexpr std::size_t max_sources = 16;
inline constexpr std::size_t source_field_limit = 1'024;

inline constexpr std::string_view forbidden_message = "Candidate contains forbidden private material";
inline constexpr std::string_view session_too_large = "Retained knowledge session exceeds 4 MiB";
// A session holds no candidate until a harvest or an edit adds one; nothing selects one.
inline constexpr std::string_view no_candidate =
    "The session has no candidate entry yet: kb workbench edit SESSION DOCUMENT OUTPUT adds one";

struct Source {
  std::string task;
  std::string run;
  std::string group;
  std::string artifact;
  std::string citation;
  std::string disclosed;
  bool operator==(const Source&) const = default;
};

struct Selection {
  std::vector<Source> sources;
  std::vector<std::string> forbidden;
  std::map<std::string, std::optional<double>> costs;

  // The limits of a selection: "Select 1 to 16 retained sources", "Invalid retained
  // source reference or disclosure bound", the disclosure's message, "Invalid
  // disclosure policy or cost".
  Result<void> check() const;
  // Fails with "Candidate contains forbidden private material" when `text` holds a
  // forbidden string (byte for byte).
  Result<void> disclosure(std::string_view text) const;
  // The harvest record: run and task of the first source, the text "Source
  // citation: {}\n{}\n" per source. Needs at least one source.
  harvest::Record record() const;

  Json to_json() const;
  // Members strictly as in a session file (no line and column).
  static Result<Selection> from_json(const Json& value);
  // A selection file: one value with white space around it; record errors name the
  // line and column where the value ended.
  static Result<Selection> from_text(std::string_view text);
  bool operator==(const Selection&) const = default;
};

struct Candidate {
  std::uint64_t revision = 0;
  std::string bytes;
  std::string digest;
  std::vector<Problem> problems;

  Json to_json() const;
  bool operator==(const Candidate&) const = default;
};

struct Attempt {
  std::string model_basis;
  std::optional<std::string> unknown_cost_reason;
  std::optional<double> model_usd;
  std::optional<double> embedding_usd;
  double known_lower_bound_usd = 0;
  std::vector<std::string> outcomes;

  Json to_json() const;
  bool operator==(const Attempt&) const = default;
};

struct Session {
  std::string v;
  Selection selection;
  std::vector<Candidate> candidates;
  std::vector<Attempt> attempts;

  // A new session of a selection that passes its check.
  static Result<Session> start(Selection selection);

  Json to_json() const;
  // The file text: two-space layout, costs by key, no final line break.
  std::string render() const;
  // Decodes a file text without the selection and candidate checks.
  static Result<Session> decode(std::string_view text);
  // Reads a session file and checks it (see above).
  static Result<Session> read(const std::filesystem::path& path);
  // Creates `path` holding the rendered session, whole or not at all. `writer` makes
  // the write and sync calls (tests give a failing one).
  Result<void> save(const std::filesystem::path& path,
                    platform::files::Writer& writer = platform::files::system_writer()) const;

  // Appends the rendered, normalised form of `document` as the next candidate, and
  // returns it.
  Result<Candidate> edit(std::string_view document, const lint::Corpus& corpus);
  // The lint problems of the last candidate.
  Result<std::vector<Problem>> lint(const lint::Corpus& corpus) const;
  // `plan` pinned to the last candidate and validated.
  Result<study::Plan> draft_study(study::Plan plan) const;

  // Harvests candidates from the disclosed texts into the empty folder `staging`.
  // Nothing when the driver ran to the end; the message when the harvest stopped
  // (after the driver started, an attempt records it too).
  std::optional<std::string> harvest(const std::filesystem::path& staging, const harvest::Propose& proposer,
                                     const lint::Corpus& corpus);

  bool operator==(const Session&) const = default;
};

// The proposer the harvest driver sees: refuses prompts and replies that hold a
// forbidden string, and replies whose entries cite anything but a selected source.
// It keeps the cost of the last reply the wrapped proposer returned in `cost`.
class Gate final : public harvest::Propose {
 public:
  Gate(const harvest::Propose& inner, const Selection& selection, std::optional<harvest::Cost>& cost)
      : inner_(inner), selection_(selection), cost_(cost) {}
  std::expected<harvest::Proposed, std::string> propose(std::string_view system, std::string_view user) const override;
  std::string model() const override;

 private:
  const harvest::Propose& inner_;
  const Selection& selection_;
  std::optional<harvest::Cost>& cost_;
};

}  // namespace knowledge::workbench
