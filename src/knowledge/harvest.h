#pragma once
// The harvest's ends that do not depend on the model provider: the reply a model
// gives (`Proposals`, a list of proposed entries), the JSON Schema it is given for
// it, the reader that turns its text back into records, the three system prompts,
// and the evidence texts a model reads (`Record`: a finished run, a winning
// trajectory, or both contrasted) with the user message built from them.
//
// Every evidence text is bounded: each piece is cut to a fixed number of characters
// before it is joined, and the whole text to a budget, keeping its beginning and
// its end. Files are read once, through the one bounded reader (summaries up to 16
// MiB, step logs and trajectories up to 128 MiB; a FIFO is refused, never waited
// on). Nothing here writes. Pure apart from those reads; any thread may call these.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex_transport/price.h"
#include "knowledge/lint.h"
#include "xp_ledger/entry.h"

namespace knowledge::search {
class Retriever;
}

namespace knowledge::harvest {

using Json = nlohmann::ordered_json;

// The name of the reply's function tool and structured-output schema.
inline constexpr std::string_view reply_name = "knowledge_entries";

// One proposed entry, fields as the model gave them (nothing checked here).
struct Proposal {
  std::string id;
  std::string kind;
  std::string title;
  std::string summary;
  std::vector<std::string> tags;
  std::string applies_when;
  std::string body;
  std::vector<std::string> cites;
  std::string updates;  // the id of an existing entry this rewrites, or empty
  bool operator==(const Proposal&) const = default;
};

struct Proposals {
  std::vector<Proposal> entries;
  bool operator==(const Proposals&) const = default;
};

// The reply schema, a fresh value on each call.
Json schema();

// The system prompts: a finished run's record, a winning trajectory, a failed run
// contrasted with a winning trajectory.
std::string_view run_prompt();
std::string_view trace_prompt();
std::string_view contrast_prompt();

// How much of a reply text is read.
enum class ReplyText {
  Whole,  // exactly one JSON value with JSON white space around it
  First,  // the first JSON value; whatever follows is not looked at
};
// A reply read from text; the reader's message (with line and column) otherwise.
std::expected<Proposals, std::string> read_reply(std::string_view text, ReplyText mode);

// ---- evidence texts ----

// The evidence of one harvest: what it came from, the task, the text the model
// reads; at most one of the flags is set (neither: a run record).
struct Record {
  std::string run;
  std::string task;
  std::string text;
  bool trajectory = false;
  bool contrast = false;
  bool operator==(const Record&) const = default;
};

// The largest files read: a summary, and a step log or trajectory.
inline constexpr std::size_t summary_limit = std::size_t{16} << 20;
inline constexpr std::size_t log_limit = std::size_t{128} << 20;

// The text whole when it has at most `n` characters, else its first `n` then "[…]".
std::string head(std::string_view text, std::size_t n);
// The text whole when it has at most `n` characters, else "[…]" then its last `n`.
std::string tail(std::string_view text, std::size_t n);
// The text of a JSON value: strings as they are, arrays by their parts' `text`
// members (or text) joined by line feeds, null empty, anything else compact JSON.
std::string text_of(const Json& value);

// The record of a finished run directory. Errors: "the run directory has no name",
// "can't read {}/summary.json: {}", "{}/summary.json: {}", "can't read {}/events.jsonl: {}".
std::expected<Record, std::string> record(const std::filesystem::path& dir);
// The record of a winning ATIF trajectory of `task`. Errors: "can't read {}: {}",
// "{}: {}", "{} has no steps; is it an ATIF trajectory?".
std::expected<Record, std::string> trace_record(const std::filesystem::path& path, std::string_view task);
// The same from a trajectory's text, `shown` naming it in messages.
std::expected<Record, std::string> trace_text(std::string_view text, std::string_view shown, std::string_view task);
// A failed run beside a winning trajectory of the same task.
std::expected<Record, std::string> contrast_record(const std::filesystem::path& dir, const std::filesystem::path& path,
                                                   std::string_view task);
// The step log of a run's events file (the part of `record` that reads events).
std::string step_log(std::string_view events);

// The system prompt a record takes.
std::string_view system_prompt(const Record& record);
// The user message of one harvest: the existing entries, then the evidence.
std::string prompt(const Record& record, const std::vector<xp_ledger::entry::Entry>& entries);

// ---- proposers and the driver ----

// What one model call cost: `usd` when fully known (then no `reason` and
// `lower_bound_usd` equals it), else the known part and why the rest is not.
struct Cost {
  std::optional<double> usd;
  std::optional<std::string> reason;
  double lower_bound_usd = 0;
  codex_transport::price::Basis basis = codex_transport::price::Basis::ListPrice;

  // "$0.01234 (list_price)", or "unknown (at least $0.00100, billed): {reason}".
  std::string describe() const;
  bool operator==(const Cost&) const = default;
};

struct Proposed {
  Proposals proposals;
  Cost cost;
};

// A proposer makes the one model call of a harvest. A failure text ends with
// " (the call cost {})". Implementations keep no state between calls.
class Propose {
 public:
  virtual ~Propose() = default;
  virtual std::expected<Proposed, std::string> propose(std::string_view system, std::string_view user) const = 0;
  // The model name written into a harvested entry's author.
  virtual std::string model() const = 0;
};

// The outcome of one proposal.
struct Written {
  enum class Kind { New, Version, NotWritten };
  Kind kind = Kind::NotWritten;
  std::filesystem::path path;  // New, Version
  bool waiting = false;        // Version: the current version is admitted; this one waits under versions/
  std::string message;         // NotWritten
  bool operator==(const Written&) const = default;
};

struct Harvest {
  Cost cost;
  bool embedding_known = true;
  double embedding_usd = 0;
  std::vector<std::pair<std::string, Written>> written;
  std::vector<std::string> notes;
};

// The body of version `version`: the current body, then "## Added in version {}"
// and the new body with its headings one level down.
std::string merged_body(std::string_view current, std::string_view added, std::uint32_t version);

// Writes `text` at `path` whole (temporary file, sync, rename), making missing
// parent folders. "can't make {}: {}", "can't write {}: {}".
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text);

// Which existing entry a proposal rewrites.
struct Original {
  enum class Kind { None, ByName, BySimilarity };
  Kind kind = Kind::None;
  std::string id;
  double similarity = 0;
};
Original original(const Proposal& proposal, const xp_ledger::entry::Entry& candidate,
                  const std::vector<xp_ledger::entry::Entry>& entries, Harvest& harvest,
                  const search::Retriever* retriever);

// Asks `proposer` once and writes at most three of its proposals into `dir` as
// candidate entries or new versions. Fails only when the model call failed (nothing
// written then). Files are written whole: a new entry is created without replacing
// anything, a new current version is staged before the current file moves to
// versions/ (and moved back when it cannot take its place), and two proposals of
// one reply never write the same file. The writes happen with `dir` held
// (`write::hold`), taken once the model has answered; a proposal is not written
// when the folder cannot be held, or when the entry it builds on has changed since
// it was read before the call.
std::expected<Harvest, std::string> harvest_record(const Record& record, const std::filesystem::path& dir,
                                                   const Propose& proposer, const lint::Corpus& corpus,
                                                   const search::Retriever* retriever);

}  // namespace knowledge::harvest
