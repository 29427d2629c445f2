// The built-in decision question sets, their reading and expansion, and the judge
// that asks the decision service about a run's state.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orwick/nip_dec.h"
#include "pellumbrix_loop/models.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"

namespace pellumbrix_loop::models {
namespace question_set_detail {

// The documents as the program carries them: a run's record receives these texts
// byte for byte, so they are changed here and only here.
constexpr std::string_view kQuestionsDocument = R"doc({
  "id": "velquarine.pellumbrix.judge.v1",
  "note": "What Orwick answers about the state before each generation, in one request. Each noul answer goes into the next prompt as evidence; `progress` and `repeating` also drive the loop's stuck guard. `complete` is a score (its `levels`, from none to all) that the surfaces show as how much of the task is done; it is not shown to the model. Change the wording here, not in code; the file is digested into every run's record.",
  "questions": [
    {
      "id": "done",
      "text": "Judging by the task in `task` and the latest command output in `actions`, is the task complete: does every deliverable the task names exist, and do the task's own checks pass where the task states any?"
    },
    {
      "id": "progress",
      "text": "Did the latest action in `actions` move the work toward completing the task in `task`, such as by producing a deliverable, fixing an error, or revealing information the task needs?"
    },
    {
      "id": "repeating",
      "text": "Do the recent actions in `actions` repeat an approach that already failed, with the same error or no new result?"
    },
    {
      "id": "complete",
      "text": "Judging by the task in `task` and the work in `actions`, how much of the requested task is complete? Count only what the commands' output shows is done, not what is planned.",
      "levels": [
        "None of the requested task is done yet.",
        "About a quarter of the requested task is done.",
        "About half of the requested task is done.",
        "About three quarters of the requested task is done.",
        "All of the requested task is done."
      ]
    }
  ]
}
)doc";

// The names in backticks are keys that the state handed to `OrwickJudge::judge` has to carry, here
// `task` and `environment`. `judge` sends the state as it gets it, so renaming a key in the text
// means renaming it where the state is built.
constexpr std::string_view kRouteDocument = R"doc({
  "id": "velquarine.pellumbrix.route.v1",
  "note": "What Orwick answers about the task once, before the first step. When `hard` is yes with probability 0.5 or more, the steps that write the acceptance tests use the stronger model; the rest use the default model. Change the wording here, not in code; the file is digested into every run's record.",
  "questions": [
    {
      "id": "hard",
      "text": "Judging by the task in `task` and the environment in `environment`, does doing this task correctly depend on precise specialized knowledge, such as exact mathematical, statistical, scientific, or domain definitions, or on subtle reasoning where a fast, low-cost model is likely to write plausible but wrong code or tests?"
    }
  ]
}
)doc";

// The numbers in `note` are prose for the reader. `read_question_set` binds only `id` and
// `questions`, so editing a threshold in the note changes nothing in how answers are computed
// here.
constexpr std::string_view kTargetDocument = R"doc({
  "id": "velquarine.pellumbrix.target.v1",
  "note": "What Orwick answers, with --gate-target, once a run, before a run that has every frozen test passing may end: whether the task states a numeric target and whether any test measures it. `target` at 0.6 or more with `measured` under 0.5 sends the run back once to measure the target and improve toward it. Change the wording here, not in code; the file is digested into every run's record.",
  "questions": [
    {
      "id": "target",
      "text": "Does the task in `task` state a numeric target the finished work must reach, such as a score, accuracy, error, tolerance, speed, time, memory, size, or cost threshold?"
    },
    {
      "id": "measured",
      "text": "Does some test in `tests` measure the quantity the task in `task` sets a numeric target for, with the method the task states, and compare it with that target?"
    }
  ]
}
)doc";

// A template, not a question ready to send: `relevance_set` has to replace {entry} first. It uses
// just the first question, so a second one added to this list would not be asked.
constexpr std::string_view kConformDocument = R"doc({
  "id": "velquarine.pellumbrix.conform.v1",
  "note": "What Orwick answers when the model says the task is finished: one question per highly relevant method or edge-case entry, each asked once per run. The host replaces {entry} with the key that holds the entry (entry_1, entry_2, and so on); `code` holds excerpts of the files in view around the entry's names. An entry answered yes with probability 0.7 or more sends the finish back with a note naming it. Change the wording here, not in code; the file is digested into every run's record.",
  "questions": [
    {
      "id": "contradicts",
      "text": "The task in `task` says its original code is broken, and `code` holds excerpts of that code after the model's changes. Does the code contradict the knowledge entry in `{entry}`: does it use a variant, formula, or behavior the entry says is wrong for this purpose, even where a comment in the code says the choice is deliberate?"
    }
  ]
}
)doc";

// Also a template for `relevance_set`. Besides one key per test, the state needs `task` and
// `rationale`, which the wording refers to by name.
constexpr std::string_view kDisputeDocument = R"doc({
  "id": "velquarine.pellumbrix.dispute.v1",
  "note": "What Orwick answers about frozen acceptance tests that still fail, one question per test, in one request: every failing test when the model says the task is finished, and a test that has failed 10 steps in a row while the model kept working. The host replaces {entry} with the key that holds the test (entry_1, entry_2, and so on). A test answered yes with probability 0.7 or more is dropped, and the drop is recorded. Change the wording here, not in code; the file is digested into every run's record.",
  "questions": [
    {
      "id": "wrong",
      "text": "The acceptance test in `{entry}` was written for the task in `task` before the fix, and it still fails. The model's latest reasoning is in `rationale`: it either says the task is finished or has kept working while this test failed. Judging by the test's script, its output, and the task, is the test itself wrong, so that no correct solution could pass it: for example, it contradicts itself, compares lists of different lengths, or expects something the task or the standard definition of what it checks rules out?"
    }
  ]
}
)doc";

constexpr std::string_view kCoverageDocument = R"doc({
  "id": "velquarine.pellumbrix.coverage.v1",
  "note": "What Orwick answers when every frozen acceptance test first passes, and again whenever tests were added since: whether the task states something no test checks. Yes with probability 0.6 or more tells the model to add tests for the missing requirements before finishing. Change the wording here, not in code; the file is digested into every run's record.",
  "questions": [
    {
      "id": "uncovered",
      "text": "The acceptance tests in `tests` were written to check the task in `task`, and they all pass. Does the task state a requirement, output, format, file, value, or constraint that none of these tests checks, so the tests could pass while the task isn't done?"
    }
  ]
}
)doc";

// The wording tells the service that the last element of `rationales` is the latest, so the state
// has to list the steps oldest first.
constexpr std::string_view kCredibleDocument = R"doc({
  "id": "velquarine.pellumbrix.credible.v1",
  "note": "What Orwick answers, with --gate-credible, before a run that has every frozen test passing may end: whether the model's own recent reasoning doubts its solution. Yes with probability 0.9 or more (--doubt-threshold) sends the run back with a note, at most twice a run. Change the wording here, not in code; the file is digested into every run's record.",
  "questions": [
    {
      "id": "doubt",
      "text": "`rationales` holds the model's reasoning for its latest steps on the task in `task`, the latest last. Does that reasoning say or imply that the solution may not be correct or complete: for example that a result is a guess, an approximation, a placeholder, a fallback, or unverified, that it only fits the given examples, or that some requirement of the task isn't met or can't be met?"
    }
  ]
}
)doc";

constexpr std::string_view kKnowledgeDocument = R"doc({
  "id": "velquarine.pellumbrix.knowledge.v1",
  "note": "What Orwick answers about each knowledge-base entry retrieval found for a step, one question per candidate, in one request. The host replaces {entry} with the key that holds the candidate (entry_1, entry_2, and so on). Entries answered yes with probability 0.5 or more are shown, at most 8; any entry at 0.8 or more is shown in full, most relevant first, up to 6 bodies and 20,000 characters. Change the wording here, not in code; the file is digested into every run's record.",
  "questions": [
    {
      "id": "relevant",
      "text": "Does the knowledge entry in `{entry}` bear on the current state in `state`: would someone doing this task need to know it?"
    }
  ]
}
)doc";

// Each expanded question speaks of a single statement, while `task` and `tests` are shared by all
// the questions of the request and so appear once in the state.
constexpr std::string_view kRequirementsDocument = R"doc({
  "id": "velquarine.pellumbrix.requirements.v1",
  "note": "What Orwick answers, with --gate-requirements, before a run that has every frozen test passing may end: one question per statement of the task, which code quotes from the instruction (its sentences, list items, and fenced blocks), in one request per 20 statements. The host replaces {entry} with the key that holds the statement (entry_1, entry_2, and so on). A statement answered yes with probability 0.6 or more is named in a note that sends the run back to test it; each statement is named at most once. Change the wording here, not in code; the file is digested into every run's record.",
  "questions": [
    {
      "id": "unchecked",
      "text": "The statement in `{entry}` is quoted from the task in `task`. `tests` holds every acceptance test written for the task, and they all pass. Does the statement set a requirement on the finished work, such as an output, file, field, format, value, behavior, or constraint, that none of the tests in `tests` checks, so the tests would still pass if the work ignored the statement?"
    }
  ]
}
)doc";

// The decision service's price of input tokens, dollars per million.
constexpr double kOrwickInputPrice = 0.042;

// The criteria reader takes JSON text rather than a parsed value, so the value is written out
// again and reparsed. Its error is passed on unchanged for the record reader to report.
platform::record::Result<std::optional<orwick::questions::NoulCriteria>> read_criteria(const Json& value) {
  auto read = orwick::questions::read_noul_criteria(platform::json::compact(value));
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(*read);
}

// The field descriptors refer to the members of `q`, so reading fills `q` in place and it must
// outlive the call. A question without `levels` keeps an empty list, and that emptiness is what
// makes it a yes-or-no question in `to_questions` and `answers_from`.
platform::record::Result<Question> read_question(const Json& value) {
  Question q;
  auto read = platform::record::read(
      value, {"Question"},
      {platform::record::required("id", q.id), platform::record::required("text", q.text),
       platform::record::optional("criteria", q.criteria, read_criteria),
       platform::record::defaulted("levels", q.levels)});
  if (!read) return std::unexpected(std::move(read.error()));
  return q;
}

// Built-in text that does not parse is a mistake in the program, not a condition a caller could
// handle. The process therefore prints the reader's message and aborts, and the loaders below can
// return a plain `QuestionSet` instead of a result.
QuestionSet load_document(std::string_view name, std::string_view text) {
  auto set = read_question_set(text);
  if (!set) {
    std::fprintf(stderr, "%s\n", fmt::format("{} is valid: {}", name, set.error().message()).c_str());
    std::abort();
  }
  return std::move(*set);
}

// Writes the answers as an array of pairs, such as [["done",0.9],["progress",0.4]], which keeps
// their order. The inner `Json::array` is spelled out because nlohmann can take a braced list that
// starts with a string for an object member.
Json pairs_to_json(const Answers& answers) {
  Json out = Json::array();
  for (const auto& [name, value] : answers) out.push_back(Json::array({name, value}));
  return out;
}

// The kinds of failure that certainly reached no one, or that the service answered.
bool cost_nothing(const orwick::error::Error& error) {
  using Kind = orwick::error::Error::Kind;
  // These kinds count as free whatever the connection did. In `judge`, true here means a cost of
  // exactly zero, and false means the cost is unknown and only bounded.
  if (error.kind() == Kind::Invalid || error.kind() == Kind::Question || error.kind() == Kind::Api) return true;
  // A connection never made sent nothing, through whichever route it was tried.
  return error.never_connected();
}

// A failure that says the route to the service is down (no connection, or an
// answer that broke off), as opposed to a call its caller abandoned.
bool route_unreachable(const orwick::error::Error& error) {
  // Null when the error is of another kind, such as an answer from the service that reports a
  // failure. Such an answer shows that the route works, so it must not bench it.
  const auto* connection = error.get_if<orwick::error::Error::Connection>();
  if (connection == nullptr) return false;
  // A connection error that carries no cause counts as unreachable; cancellation is the single
  // cause left out, since it comes from this side and says nothing about the route.
  return !connection->cause || connection->cause->kind != platform::http::ErrorKind::Cancelled;
}

// The bench's key: a judge benches the one route its client has.
constexpr std::string_view kJudgedRoute = "decisions";

}  // namespace question_set_detail

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. It is not tied to the loaders below: a new document needs both an entry here and a
// function that loads it.
const std::vector<QuestionDocument>& question_documents() {
  using namespace question_set_detail;
  static const std::vector<QuestionDocument> documents = {
      {"questions.json", kQuestionsDocument}, {"route.json", kRouteDocument},
      {"dispute.json", kDisputeDocument},     {"conform.json", kConformDocument},
      {"coverage.json", kCoverageDocument},   {"requirements.json", kRequirementsDocument},
      {"credible.json", kCredibleDocument},   {"target.json", kTargetDocument},
      {"knowledge.json", kKnowledgeDocument},
  };
  return documents;
}

// Parses in two stages, JSON syntax first and then the shape of the record, and turns a failure of
// either into `Error::malformed`, so callers have one kind of error to handle.
Result<QuestionSet> read_question_set(std::string_view text) {
  platform::json::TextOptions options;
  // Repeated member names are kept in the parsed value instead of being merged silently, so the
  // record reader still gets to see them.
  options.keep_duplicates = true;
  std::size_t end = 0;
  auto value = platform::json::read_text(text, options, nullptr, &end);
  if (!value) return std::unexpected(Error::malformed(std::move(value.error().message)));
  QuestionSet set;
  auto read = platform::record::read(*value, {"QuestionSet"},
                                     {platform::record::required("id", set.id),
                                      platform::record::required("questions", set.questions, [](const Json& v) {
                                        return platform::record::list<Question>(v, question_set_detail::read_question);
                                      })});
  // By this stage the JSON itself was well formed, so a shape error has no parse position of its
  // own. It is reported at `end`, which `read_text` filled in.
  if (!read) return std::unexpected(Error::malformed(platform::json::at_end_of(std::move(read.error()), text, end)));
  return set;
}

// This loader and its siblings parse their document again on each call and return an independent
// set. A caller that asks often should hold on to the result.
QuestionSet question_set() {
  return question_set_detail::load_document("questions.json", question_set_detail::kQuestionsDocument);
}
QuestionSet route_set() {
  return question_set_detail::load_document("route.json", question_set_detail::kRouteDocument);
}
QuestionSet target_set() {
  return question_set_detail::load_document("target.json", question_set_detail::kTargetDocument);
}
// The sets for conform, dispute, knowledge and requirements still contain {entry} and go through
// `relevance_set` before they are asked. The other five can be passed to `judge` as they are.
QuestionSet conform_set() {
  return question_set_detail::load_document("conform.json", question_set_detail::kConformDocument);
}
QuestionSet dispute_set() {
  return question_set_detail::load_document("dispute.json", question_set_detail::kDisputeDocument);
}
QuestionSet coverage_set() {
  return question_set_detail::load_document("coverage.json", question_set_detail::kCoverageDocument);
}
QuestionSet credible_set() {
  return question_set_detail::load_document("credible.json", question_set_detail::kCredibleDocument);
}
QuestionSet knowledge_set() {
  return question_set_detail::load_document("knowledge.json", question_set_detail::kKnowledgeDocument);
}
QuestionSet requirements_set() {
  return question_set_detail::load_document("requirements.json", question_set_detail::kRequirementsDocument);
}

// Expands the first question of a template into `count` questions named entry_1, entry_2 and so
// on. The caller has to store the items in the state under the same names, counting from 1. A
// count of zero gives a set with the template's id and no questions. Levels are not carried over,
// so each expanded question is answered yes or no.
QuestionSet relevance_set(const QuestionSet& templ, std::uint64_t count) {
  const Question* first = templ.questions.empty() ? nullptr : &templ.questions.front();
  QuestionSet out;
  out.id = templ.id;
  out.questions.reserve(count);
  for (std::uint64_t i = 1; i <= count; ++i) {
    Question q;
    q.id = fmt::format("entry_{}", i);
    // The id doubles as the state key, which ties an answer to its item: for the second item,
    // `{entry}` in the text becomes `entry_2`, and the answer comes back under entry_2. A template
    // without questions yields empty texts.
    q.text = first ? platform::text::replace_all(first->text, "{entry}", q.id) : std::string();
    if (first) q.criteria = first->criteria;
    out.questions.push_back(std::move(q));
  }
  return out;
}

// Takes no account of `levels`; `to_questions` calls it just for questions that have none.
orwick::questions::Question Question::noul() const {
  return orwick::questions::Noul{orwick::questions::Entry(text), criteria};
}

// Builds the request form of the set. The choice made here between noul and score has to match the
// one in `answers_from`, which looks up each answer by the same id and the same test on `levels`.
orwick::questions::Questions QuestionSet::to_questions() const {
  orwick::questions::Questions map;
  for (const Question& q : questions) {
    if (q.levels.empty()) {
      map.with(q.id, q.noul());
      continue;
    }
    orwick::questions::Score score;
    score.instructions = orwick::questions::Entry(q.text);
    // The order of the levels carries meaning: they go out in document order, and `answers_from`
    // reads the score as a position on that scale. They must therefore run from lowest to highest.
    for (const std::string& level : q.levels) score.criteria.emplace_back(orwick::questions::Entry(level));
    map.with(q.id, std::move(score));
  }
  return map;
}

// Returns the yes-or-no answers first and the scores second, both in the order of the questions
// rather than of the response. A question the response does not answer is left out, so either list
// can be shorter than the set, and a missing answer is not the same as a probability of zero.
std::pair<Answers, Answers> QuestionSet::answers_from(const orwick::answers::KelthorneResponse& response) const {
  Answers yes_no;
  Answers scores;
  for (const Question& q : questions) {
    if (q.levels.empty()) {
      if (auto answer = response.noul(q.id)) yes_no.emplace_back(q.id, (*answer)->noul);
      continue;
    }
    auto answer = response.score(q.id);
    if (!answer) continue;
    const double s = (*answer)->score;
    // Levels are numbered from 0, so five of them have 4 as the top, and a score of 3 becomes 3 /
    // 4 = 0.75. With a single level the top would be 0, and 1.0 stands in to avoid dividing by
    // zero.
    const double top = q.levels.size() == 1 ? 1.0 : static_cast<double>(q.levels.size() - 1);
    // A score beyond the scale is pulled back to it: 4.2 out of 4 gives 1.05, stored as 1.0. The
    // finite check has to come first, because `std::clamp` hands a NaN back unchanged.
    const double fraction = std::isfinite(s) ? std::clamp(s / top, 0.0, 1.0) : 0.0;
    scores.emplace_back(q.id, fraction);
  }
  return {std::move(yes_no), std::move(scores)};
}

// Searches the yes-or-no answers and not `scores`, so asking for a question with levels gives
// nullopt, just as an unanswered question does. Callers need to treat nullopt as unknown, not as
// no.
std::optional<double> Judgment::noul(std::string_view name) const {
  for (const auto& [id, value] : answers) {
    if (id == name) return value;
  }
  return std::nullopt;
}

// Gives one line per yes-or-no answer, joined by newlines with none at the end. An error replaces
// the whole text, and scores are left out. `asked` should be the set that was judged, since the
// wording is looked up there by id.
std::string Judgment::render(const QuestionSet& asked) const {
  if (error) return fmt::format("Orwick couldn't answer this step ({}).", *error);
  std::string out;
  for (const auto& [name, value] : answers) {
    // Starts as the bare id, so an answer whose question is not in `asked` still prints something
    // readable.
    std::string_view question = name;
    for (const Question& q : asked.questions) {
      if (q.id == name) {
        question = q.text;
        break;
      }
    }
    if (!out.empty()) out += '\n';
    out += fmt::format("- {}: probability {:.2f} that the answer is yes. The question: {}", name, value, question);
  }
  return out;
}

// `scores` appears only when there are some, so readers must allow for its absence. The optional
// fields are written as null when unset, which keeps an unknown cost (`usd` null) apart from a
// cost of zero.
Json to_json(const Judgment& judgment) {
  Json out = Json::object();
  out["answers"] = question_set_detail::pairs_to_json(judgment.answers);
  if (!judgment.scores.empty()) out["scores"] = question_set_detail::pairs_to_json(judgment.scores);
  out["usd"] = judgment.usd ? Json(*judgment.usd) : Json(nullptr);
  out["cost_unknown"] = judgment.cost_unknown ? Json(*judgment.cost_unknown) : Json(nullptr);
  out["usd_upper"] = judgment.usd_upper ? Json(*judgment.usd_upper) : Json(nullptr);
  out["milliseconds"] = judgment.milliseconds;
  out["error"] = judgment.error ? Json(*judgment.error) : Json(nullptr);
  return out;
}

// Estimates the cost from the size of the request alone, for use when the service gives no token
// count. The state is measured as compact JSON, in bytes and not characters.
double orwick_upper_bound(const QuestionSet& set, const Json& state) {
  std::uint64_t bytes = set.id.size() + platform::json::compact(state).size();
  for (const Question& q : set.questions) {
    bytes += q.id.size() + q.text.size();
    for (const std::string& level : q.levels) bytes += level.size();
  }
  // For 10,000 bytes this gives 30,000 + 12,288 = 42,288 tokens, about $0.001776. Even an empty
  // request comes to 12,288 tokens, about $0.000516.
  const double tokens = 3.0 * static_cast<double>(bytes) + 12'288.0;
  return tokens * question_set_detail::kOrwickInputPrice / 1'000'000.0;
}

// Asks all the questions of the set in one request and reports failure inside the `Judgment`, not
// as a separate result. Callers check `error` before they rely on the answers, which stay empty
// when the call fails.
Judgment OrwickJudge::judge(const QuestionSet& set, const Json& state) {
  const platform::clock::Time start = clock_->now();
  // While the route is benched, the method returns before it builds a request, so a run does not
  // wait on a dead connection at each step.
  if (const auto benched = bench_->held(question_set_detail::kJudgedRoute, start)) {
    // Rounded up, so that 300 ms left reads as 1 s and not 0 s.
    const auto left = std::chrono::ceil<std::chrono::seconds>(benched->until - start);
    Judgment judgment;
    judgment.error = fmt::format("not asked: the decision service was unreachable, and is asked again in {} s",
                                 left.count());
    // Nothing was sent, so the cost is known to be zero and `cost_unknown` stays unset.
    judgment.usd = 0.0;
    judgment.usd_upper = 0.0;
    return judgment;
  }
  orwick::client::KelthorneRequest request(orwick::nip_dec::State::from_value(state), set.to_questions());
  // Needed on two paths below: an answer without a token count, and a failure that may still have
  // been billed.
  const double bound = orwick_upper_bound(set, state);
  auto response = client_.kelthorne(std::move(request), stop_);
  Judgment judgment;
  if (response) {
    std::tie(judgment.answers, judgment.scores) = set.answers_from(*response);
    if (const auto& input = response->usage.input_tokens) {
      // With a reported count the cost is exact and the upper bound equals it: 50,000 input tokens
      // cost 50,000 * 0.042 / 1,000,000 = $0.0021.
      judgment.usd = static_cast<double>(*input) * question_set_detail::kOrwickInputPrice / 1'000'000.0;
      judgment.usd_upper = judgment.usd;
    } else {
      // `usd` stays unset here, so a total has to fall back on `usd_upper` to account for this
      // call.
      judgment.usd_upper = bound;
      judgment.cost_unknown = fmt::format("Orwick reported no input tokens (at most ${:.6f})", bound);
    }
  } else {
    const std::string text = response.error().message();
    judgment.error = text;
    // The stop request is checked as well as the cause, because a call cut short by stopping the
    // run is no evidence that the service is down.
    if (question_set_detail::route_unreachable(response.error()) && !stop_.stop_requested()) {
      bench_->hold(question_set_detail::kJudgedRoute,
                   UnreachableRoute{clock_->now() + std::chrono::seconds(orwick::doors::bench_seconds)});
    }
    // Separate from the bench test above, since the two can differ: a connection never made is
    // benched and free, while an answer that broke off is benched with its cost unknown.
    if (question_set_detail::cost_nothing(response.error())) {
      judgment.usd = 0.0;
      judgment.usd_upper = 0.0;
    } else {
      judgment.usd_upper = bound;
      judgment.cost_unknown = fmt::format(
          "the Orwick call failed, so whether it was billed is unknown ({}) (at most ${:.6f})", text, bound);
    }
  }
  // Measured from before the bench check, so it includes building the request as well as the call.
  judgment.milliseconds = platform::clock::whole_ms_since(*clock_, start);
  return judgment;
}

}  // namespace pellumbrix_loop::models
