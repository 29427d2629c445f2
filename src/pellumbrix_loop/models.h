#pragma once
// The contract between the step loop and any coding model.
//
// `NextAction` is the record a model returns at each step, with its JSON form, the
// JSON Schema models are given (`next_action_schema`) and `parse_action`, which
// reads a record out of a model's reply text. `Generated` is one generation: the
// next action or why there is none, the model that answered, the token counts, the
// cost (known, bounded or unknown, never guessed) and the time taken. `Generate` is
// the interface through which the loop reaches a model: `generate` never fails,
// every failure travels in the record's `action`.
//
// `dump_request` writes one model exchange into the folder that
// PELLUMBRIX_DUMP_REQUESTS names, for debugging; it never fails its caller.
//
// The generators of the providers live here too: `CodexGenerator` (the Responses
// API over any transport), `OpenRouterGenerator`, and `AnyGenerator`, the
// dispatcher over them, the gateway door (door.h), Vertex AI (vertex.h) and the
// Claude Code command line (claude.h). The judge side: `QuestionSet` with the nine
// built-in question sets, `Judgment`, the `Judge` interface and `OrwickJudge`, which
// asks the decision service and never fails either.
//
// Records are plain values that copy deeply. The free functions hold no state
// except the dump counter (atomic); any thread may call them. A generator is
// shared between the loop and the tasks it starts; each implementation says which
// of its calls may overlap.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codex_transport/oneshot.h"
#include "codex_transport/price.h"
#include "codex_transport/transport.h"
#include "openrouter/openrouter.h"
#include "orwick/answers.h"
#include "orwick/client.h"
#include "orwick/doors.h"
#include "orwick/questions.h"
#include "pellumbrix_loop/error.h"
#include "pellumbrix_loop/images.h"
#include "platform/clock.h"
#include "platform/variant.h"

namespace pellumbrix_loop::claude {
class ClaudeGenerator;
}  // namespace pellumbrix_loop::claude
namespace pellumbrix_loop::door {
class DoorGenerator;
}  // namespace pellumbrix_loop::door
namespace pellumbrix_loop::vertex {
class VertexGenerator;
}  // namespace pellumbrix_loop::vertex

namespace pellumbrix_loop::models {

using Json = nlohmann::ordered_json;

// What a reply asks of the person: "none", "question" or "approval".
enum class Ask { None, Question, Approval };
std::string_view to_string(Ask ask);

struct NextAction {
  std::string rationale;
  std::vector<std::string> commands;
  std::vector<std::string> view;
  bool freeze_tests = false;
  std::vector<std::string> expand;
  bool finished = false;
  std::string reply;
  Ask ask = Ask::None;

  bool operator==(const NextAction&) const = default;
};

// The record as a JSON object with all eight keys in declaration order.
Json to_json(const NextAction& action);
// Reads a record from a JSON value (an object by key, or a positional array); the
// error is the record reader's message.
std::expected<NextAction, std::string> next_action_from_json(const Json& value);
// Reads a record from a text that holds exactly one (white space around it only).
std::expected<NextAction, std::string> next_action_from_text(std::string_view text);

// The JSON Schema document of the record, a new value at each call.
Json next_action_schema();
// The function tool "next_action" whose parameters are the schema.
Json next_action_tool();
// The Responses text format "next_action" with the schema, strict.
Json next_action_format();

// Reads the first JSON value of a model's reply (an enclosing code fence is
// allowed) as a record. Fails with "the reply holds no JSON value: {}" or "the
// reply doesn't match the requested shape: {}: {}" (the reader's error, then the
// first 300 characters of the trimmed reply).
std::expected<NextAction, std::string> parse_action(std::string_view reply);

// A parse result as a field of another record: {"Ok": record} or {"Err": text}.
Json to_json(const std::expected<NextAction, std::string>& parsed);

// One generation.
struct Generated {
  std::expected<NextAction, std::string> action = std::unexpected(std::string());
  std::string model;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<double> usd;
  double known_usd = 0.0;
  std::optional<std::string> cost_unknown;
  std::optional<double> usd_upper;
  codex_transport::price::Basis cost_basis = codex_transport::price::Basis::ListPrice;
  std::uint64_t milliseconds = 0;

  bool operator==(const Generated&) const = default;
};

// {"action": {"Ok": record} or {"Err": text}, "model", "prompt_tokens",
// "completion_tokens", "usd", "known_usd", "cost_unknown", "usd_upper",
// "cost_basis", "milliseconds"}: every key on every record, absent values as null.
Json to_json(const Generated& generated);

// That a generator has run out of admitted capacity, with the earliest known time
// (Unix seconds) at which some capacity returns.
struct Exhausted {
  std::optional<std::uint64_t> reset;
  bool operator==(const Exhausted&) const = default;
};

// The interface through which the loop reaches a model.
class Generate {
 public:
  virtual ~Generate() = default;
  // One step: never fails; a failure is the record's action.
  virtual Generated generate(std::string_view system, std::string_view prompt) = 0;
  // Prepares the generator for a step with this system text; returns at once.
  virtual void warm(std::string_view system) { (void)system; }
  // None while the generator can still generate.
  virtual std::optional<Exhausted> exhausted() const { return std::nullopt; }
};

// Writes {"provider": label, "request", "reply"} as pretty JSON to
// "{label}-{pid}-{n}.json" in the folder that PELLUMBRIX_DUMP_REQUESTS names, when it
// is set and not empty; otherwise does nothing. The folder is made private (0700)
// and the file is written with mode 0600, since dumps hold prompts. A failure is one
// line on standard error.
void dump_request(std::string_view label, const Json& request, Json reply);
// Whether dumps are on (PELLUMBRIX_DUMP_REQUESTS set and not empty), for callers
// that skip building a costly request value otherwise.
bool dumps_enabled();

// ---- generators ----

// The step generator over a transport of the Responses API: the step's texts become
// one request asking for the next action as JSON text (a strict text format), sent
// through the one-shot exchange (retries, attempt notes, list prices) and read with
// `parse_action`. Copies share the transport; `generate` may run on several threads
// at once when the transport allows it.
class CodexGenerator final : public Generate {
 public:
  std::shared_ptr<const codex_transport::transport::Transport> transport;
  std::string model;
  std::string cache_key;
  std::vector<images::InputImage> images;  // attached to every step's prompt, in order
  std::optional<std::string> effort;
  // Where the exchange waits between attempts (tests pass a manual clock).
  codex_transport::oneshot::Context context;

  // The request of one step: the system text as instructions, one user message of
  // the user text and the images, the next-action text format, no tools.
  codex_transport::transport::Request request(std::string_view system, std::string_view prompt) const;
  Generated generate(std::string_view system, std::string_view prompt) override;
};

// The step generator over OpenRouter: a schema-typed next action, the cost that
// OpenRouter bills. The client's own retry policy applies; no retry here.
class OpenRouterGenerator final : public Generate {
 public:
  OpenRouterGenerator(openrouter::Client client, std::string model, std::optional<std::string> effort = {},
                      const platform::clock::Clock& clock = platform::clock::real())
      : client(std::move(client)), model(std::move(model)), effort(std::move(effort)), clock_(&clock) {}

  openrouter::Client client;
  std::string model;
  std::optional<std::string> effort;

  // Plain chat of the system and user messages, with the effort when set; the
  // client adds the structured form.
  openrouter::ChatRequest request(std::string_view system, std::string_view prompt) const;
  Generated generate(std::string_view system, std::string_view prompt) override;

 private:
  const platform::clock::Clock* clock_;
};

// The provider dispatcher: owns exactly one generator and hands every step to it,
// returning its record unchanged. Shared handles let the Claude generator keep its
// warm process and the door its last cost, each guarded where it lives.
class AnyGenerator final : public Generate {
 public:
  // Copied, moved and destroyed by code compiled once, in models_generators.cpp.
  using Variant = platform::Variant<CodexGenerator, OpenRouterGenerator, std::shared_ptr<door::DoorGenerator>,
                                    std::shared_ptr<vertex::VertexGenerator>, std::shared_ptr<claude::ClaudeGenerator>>;
  enum class Kind { Codex, OpenRouter, Door, Vertex, Claude };

  explicit AnyGenerator(Variant generator);
  AnyGenerator(const AnyGenerator& other);
  AnyGenerator(AnyGenerator&& other) noexcept;
  AnyGenerator& operator=(const AnyGenerator& other);
  AnyGenerator& operator=(AnyGenerator&& other) noexcept;
  ~AnyGenerator() override;

  Kind kind() const { return static_cast<Kind>(generator_.index()); }
  const Variant& variant() const { return generator_; }

  Generated generate(std::string_view system, std::string_view prompt) override;
  // Starts a warm claude for the Claude variant; nothing for the others.
  void warm(std::string_view system) override;

 private:
  Variant generator_;
};

// ---- decision question sets ----

struct Question {
  std::string id;    // the answer's name and the question's key in the request
  std::string text;  // may hold "{entry}"
  std::optional<orwick::questions::NoulCriteria> criteria;
  std::vector<std::string> levels;  // empty: a yes/no question; else lowest first

  // The yes/no question of the decision service: the text as its instructions and a
  // copy of the criteria.
  orwick::questions::Question noul() const;
  bool operator==(const Question&) const = default;
};

// Named answers, in the set's question order.
using Answers = std::vector<std::pair<std::string, double>>;

struct QuestionSet {
  std::string id;
  std::vector<Question> questions;

  // The decision client's ordered question map: a score question for each question
  // with levels (its levels as the legend), `Question::noul` for the others.
  orwick::questions::Questions to_questions() const;
  // The yes/no answers (probability of yes, unchanged) and the score answers (the
  // score as a fraction of the top level, kept within 0 to 1), in question order;
  // a question without an answer of its kind is skipped.
  std::pair<Answers, Answers> answers_from(const orwick::answers::KelthorneResponse& response) const;
  bool operator==(const QuestionSet&) const = default;
};

// The built-in documents, each the exact text a run's record carries.
struct QuestionDocument {
  std::string_view name;  // "questions.json", ...
  std::string_view text;
};
// The nine documents, in the order: questions, route, dispute, conform, coverage,
// requirements, credible, target, knowledge.
const std::vector<QuestionDocument>& question_documents();
// Reads a question-set document with the record reader's rules (duplicates and
// trailing characters refused; members other than "id" and "questions" ignored).
// Its refusals are `Malformed`.
Result<QuestionSet> read_question_set(std::string_view text);

// One loader per document; each reads its document afresh. A document that does
// not read is a defect of the build: the program stops with "{name} is valid: {}".
QuestionSet question_set();
QuestionSet route_set();
QuestionSet target_set();
QuestionSet conform_set();
QuestionSet dispute_set();
QuestionSet coverage_set();
QuestionSet credible_set();
QuestionSet knowledge_set();
QuestionSet requirements_set();

// One yes/no question per candidate, "entry_1" to "entry_{count}", from the
// template's first question with "{entry}" replaced by the key.
QuestionSet relevance_set(const QuestionSet& templ, std::uint64_t count);

// ---- the judge ----

struct Judgment {
  Answers answers;  // yes/no answers: probability of yes
  Answers scores;   // score answers: a fraction from 0 to 1
  std::optional<double> usd;
  std::optional<std::string> cost_unknown;
  std::optional<double> usd_upper;
  std::uint64_t milliseconds = 0;
  std::optional<std::string> error;  // the failure's text; no answers then

  // The first yes/no answer of that name (scores are not looked at).
  std::optional<double> noul(std::string_view name) const;
  // The lines the next prompt carries, or the single line of a failed call.
  std::string render(const QuestionSet& asked) const;
  bool operator==(const Judgment&) const = default;
};

// {"answers": [[name, value], ...], "scores" (only when not empty), "usd",
// "cost_unknown", "usd_upper", "milliseconds", "error"}.
Json to_json(const Judgment& judgment);

class Judge {
 public:
  virtual ~Judge() = default;
  // Never fails: a failed call is a judgment with an error and no answers.
  virtual Judgment judge(const QuestionSet& set, const Json& state) = 0;
};

// The most a decision call about `state` with `set` can cost, in dollars: the bytes
// of the set's texts and of the compact state, three tokens a byte plus 12,288, at
// the decision service's input price.
double orwick_upper_bound(const QuestionSet& set, const Json& state);

// The judge of benchmark runs: one call of the decision service per judgment.
// A call that cannot reach the service benches the route as the decision doors
// are benched (`orwick::doors::bench_seconds` on the judge's clock): until the
// bench ends, judgments fail at once with a short "not asked" text and cost
// nothing, so the failure is told once and not paid for at every step; the first
// judgment after it asks again. Holds the shared client and the bench, which its
// copies share; any number of judgments may run at once.
class OrwickJudge final : public Judge {
 public:
  explicit OrwickJudge(orwick::client::Client client, const platform::clock::Clock& clock = platform::clock::real())
      : client_(std::move(client)),
        clock_(&clock),
        bench_(std::make_shared<orwick::doors::Bench<UnreachableRoute>>()) {}

  Judgment judge(const QuestionSet& set, const Json& state) override;
  const orwick::client::Client& client() const { return client_; }
  // Once `stop` is requested, a call in flight is abandoned and later calls fail at once.
  OrwickJudge& set_stop(std::stop_token stop) {
    stop_ = std::move(stop);
    return *this;
  }

 private:
  // The route benched after it was unreachable, until when.
  struct UnreachableRoute {
    platform::clock::Time until;
  };

  orwick::client::Client client_;
  const platform::clock::Clock* clock_;
  std::stop_token stop_;
  std::shared_ptr<orwick::doors::Bench<UnreachableRoute>> bench_;
};

}  // namespace pellumbrix_loop::models
