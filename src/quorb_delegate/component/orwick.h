#pragma once
// The one way the delegate's components put yes/no questions to Orwick.
//
// `ask` sends one question set about one JSON state, in the mode the delegate was
// set up with (`OrwickMode`: live through an Orwick client, recorded answers
// replayed by key, or off), within the episode deadline, and keeps it in the run
// record as one invocation: a start record, then (when an exchange took place, was
// replayed or was skipped) a decision-call step carrying the ask's charge, then an
// end record with the ask's cost. It never fails towards its caller: every ending
// is a `how` of the `Asked` ("live", "recorded", "miss", "off", "skipped",
// "failed"). Every ask names the decision model "orwick-1.13.0".
//
// `Asked::gate` turns the yes-probability of one question into a decision reading
// against a threshold (usually `decision::Setting::threshold()`, the setting's name
// as the site) and records it as a step of the run record.
//
// The charge record, the ask's cost, the answer key and the recorded answers are
// the small pure pieces behind it, also used by callers that tally asks.
//
// Threads: `ask` blocks its caller for the exchange. `ask_all` starts several asks
// together (the survey's batches): each writes its start record on the caller's
// thread in the order given, takes its deadline grant and prints its skip line
// there, then runs its exchange on a thread of its own; decision steps and end
// records follow in the order the exchanges finish; the results come back in the
// order given. A mode may be shared by any threads (a live mode shares its client).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orwick/answers.h"
#include "orwick/client.h"
#include "orwick/error.h"
#include "orwick/questions.h"
#include "platform/json_box.h"
#include "platform/variant.h"
#include "quorb_delegate/deadline.h"
#include "quorb_delegate/record.h"

namespace quorb_delegate::component::orwick {

using Json = nlohmann::ordered_json;

// The decision model every ask names.
inline constexpr std::string_view decision_model = "orwick-1.13.0";
// What an ask asks the deadline for.
inline constexpr std::chrono::seconds wanted = std::chrono::seconds(60);
// The texts of the endings without answers.
inline constexpr std::string_view off_text = "Orwick is off";
inline constexpr std::string_view miss_text = "no recorded answer for this state and question set";
inline constexpr std::string_view skipped_text = "skipped: the episode deadline left no time";
// Dollars per input token.
inline constexpr double price_per_million_input = 0.042;

// One recorded answer, as the recorded mode replays it.
struct RecordedAnswer {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> milliseconds;
  std::string model;
  std::string source;
  platform::json::Box answers;  // question name to answer object ({"noul": p, ...})
  bool operator==(const RecordedAnswer&) const = default;
};

// How the delegate asks. Copying shares a live mode's client and copies a
// recorded mode's map in full.
struct OrwickMode {
  struct Live {
    ::orwick::client::Client client;
  };
  struct Recorded {
    std::map<std::string, RecordedAnswer> answers;  // by answer key
    std::string path;                               // carried, never read by the ask
  };
  struct Off {};

  // Copied, moved and destroyed by code compiled once, in orwick.cpp.
  using Form = platform::Variant<Off, Live, Recorded>;
  Form form = Off{};

  static OrwickMode off();
  static OrwickMode live(::orwick::client::Client client);
  static OrwickMode recorded(std::map<std::string, RecordedAnswer> answers, std::string path = {});
  bool is_off() const { return std::holds_alternative<Off>(form); }
};

// The outcome of one ask.
struct Asked {
  std::string how;                             // "live", "recorded", "miss", "off", "skipped", "failed"
  std::optional<platform::json::Box> answers;  // after "live" and "recorded"
  std::optional<std::string> error;            // after "miss", "off", "skipped", "failed"
  std::optional<std::string> charge;           // "priced", "unknown" or "zero"
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> milliseconds;
  std::string model;  // the answering model, else "orwick-1.13.0"
  std::string call_id;
  std::string question_set;  // the trajectory digest of the request's questions
  std::string key;           // the answer key
  record::Recorder recorder;

  // The question's yes-probability ("noul" of its answer, an integer converted):
  // none without answers, without the question, or when "noul" is no number. When
  // both it and `threshold` are finite, records a decision reading (question,
  // `site`, model, p, threshold, p >= threshold, "ge", this ask's question set and
  // call id) as an agent step with an empty reasoning under "decision_readings".
  std::optional<double> gate(std::string_view question, std::string_view site, double threshold) const;
};

// One ask's arguments.
struct Ask {
  std::string call_id;  // the decision step's tool-call id, the readings' outcome key
  ::orwick::questions::Questions questions;
  std::optional<std::string> parent;  // explicit parent invocation
  platform::json::Box state;
  std::string component;  // "recipe.class", "issue.gate", ...
  std::string name;       // "orwick_recipe_class", ...
  std::optional<deadline::Deadline> deadline;
};

Asked ask(Ask ask, const OrwickMode& mode, const record::Recorder& recorder);
// The nine arguments spelled out.
Asked ask(std::string call_id, ::orwick::questions::Questions questions, std::optional<std::string> parent, Json state,
          std::string_view component, std::string_view name, const std::optional<deadline::Deadline>& deadline,
          const OrwickMode& mode, const record::Recorder& recorder);
// Asks started together; results in the order given.
std::vector<Asked> ask_all(std::vector<Ask> asks, const OrwickMode& mode, const record::Recorder& recorder);

// ---- charges, cost and keys ----

// {"charge": "priced"|"unknown", "basis", "input_tokens", "output_tokens"}.
Json charge_answered(const ::orwick::answers::Usage& usage);
// {"charge": "zero", "basis": "not sent: the episode deadline left no time"}.
Json charge_skipped();
// {"charge": "zero"|"unknown", "basis"} by the kind of the error.
Json charge_failed(const ::orwick::error::Error& error);
// The trajectory digest of {"state": state, "questions": questions}.
std::string key(const Json& state, const Json& questions);
// The retry budget of a live ask: 60 seconds without a deadline or without a
// total; else the deadline's allowance, at most 60 seconds and at least 1.
std::chrono::nanoseconds retry_budget(const std::optional<deadline::Deadline>& deadline);
// The cost of an ask by how it ended, its charge word and its input tokens.
record::Cost cost_of(std::string_view how, std::optional<std::string_view> charge,
                     std::optional<std::uint64_t> input_tokens);

}  // namespace quorb_delegate::component::orwick
