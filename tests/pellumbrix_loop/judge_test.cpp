// The built-in question sets and the judge over a decision service on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "orwick/exchange.h"
#include "pellumbrix_loop/models.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/json_text.h"
#include "support/closed_port.h"
#include "support/http_server.h"

namespace pellumbrix_loop_test {
namespace judge_tests {

namespace models = pellumbrix_loop::models;
using models::Json;
using models::QuestionSet;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;

// The documents' texts reach every run's record; these are their exact sizes and
// digests, taken from the documents as published.
TEST(QuestionSets, DocumentsAreExactlyThePublishedTexts) {
  // The rows stand in the order in which question_documents() returns its entries, because the
  // loop below pairs the two lists by index. A document that is added or moved needs its row at
  // the same position here.
  struct Expected {
    std::string_view name;
    std::size_t size;
    std::string_view sha256;
  };
  const std::vector<Expected> expected = {
      {"questions.json", 1674, "27e33cd35ce79ef4c1580768f389df7952f0574051821977dd724249dc19d87a"},
      {"route.json", 745, "8b908fbdd14d08d09e14f8bfaf9643543323f445691f0a8fbd685d3c85eeff44"},
      {"dispute.json", 1150, "935a96b6cdb66f8d57ad5c62604b83fe9ff71b7fce99dfa2c1bd418ebedcec9a"},
      {"conform.json", 952, "7bc3901dea5014e9f1f3096e2286711c9c66b6aa75d279b330316baace73254a"},
      {"coverage.json", 745, "78f57c933981e86509759bdccd28c4e4aae406ff11dd4059c50069060e725663"},
      {"requirements.json", 1108, "44b795e1037748e7ebea56a4584b003faf6c802809547789c2512b17221a2c2c"},
      {"credible.json", 869, "7e6fb70ccaf6289d85f9d5b09b9e9f75899a1b6753646bfd4c03d09f4a36a9e0"},
      {"target.json", 899, "c9fcf6ef304eb0a573bc6f3ec44aa73b9d116d7dfecb911b232bba3cca70d7cb"},
      {"knowledge.json", 736, "9d0f85fda364972365996c5575af645d66d0abcba7d5d103a6f6a12fca8f0616"},
  };
  const auto& documents = models::question_documents();
  // The counts have to match before the loop runs, since it indexes documents by the positions of
  // expected. An ASSERT stops the test here instead of reading past the end of a shorter list.
  ASSERT_EQ(documents.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(documents[i].name, expected[i].name);
    EXPECT_EQ(documents[i].text.size(), expected[i].size) << expected[i].name;
    // digest_bytes returns the hex digest behind a "sha256:" prefix, so the prefix is put in front
    // of the bare digest from the table. Any change to a document's wording, even one that keeps
    // its size, has to change the digest in its row.
    EXPECT_EQ(nostr::contracts::json::digest_bytes(documents[i].text), fmt::format("sha256:{}", expected[i].sha256))
        << expected[i].name;
    // The layout rule: the text is the document written pretty, with one final newline.
    EXPECT_EQ(platform::json::pretty(Json::parse(documents[i].text)) + "\n", documents[i].text) << expected[i].name;
  }
  // One document in full, so that a reader sees what the digests pin.
  EXPECT_EQ(documents[1].text,
            "{\n  \"id\": \"velquarine.pellumbrix.route.v1\",\n  \"note\": \"What Orwick answers about the task once, "
            "before the first step. When `hard` is yes with probability 0.5 or more, the steps that write the "
            "acceptance tests use the stronger model; the rest use the default model. Change the wording here, not in "
            "code; the file is digested into every run's record.\",\n  \"questions\": [\n    {\n      \"id\": "
            "\"hard\",\n      \"text\": \"Judging by the task in `task` and the environment in `environment`, does "
            "doing this task correctly depend on precise specialized knowledge, such as exact mathematical, "
            "statistical, scientific, or domain definitions, or on subtle reasoning where a fast, low-cost model is "
            "likely to write plausible but wrong code or tests?\"\n    }\n  ]\n}\n");
}

// Each loader is called through a plain function pointer and checked for its set id and for its
// question ids in document order. The order matters because answers are later listed in question
// order, not in the order of the response.
TEST(QuestionSets, LoadersReadTheirDocuments) {
  struct Case {
    QuestionSet (*load)();
    std::string_view id;
    std::vector<std::string_view> questions;
  };
  const std::vector<Case> cases = {
      {models::question_set, "velquarine.pellumbrix.judge.v1", {"done", "progress", "repeating", "complete"}},
      {models::route_set, "velquarine.pellumbrix.route.v1", {"hard"}},
      {models::target_set, "velquarine.pellumbrix.target.v1", {"target", "measured"}},
      {models::conform_set, "velquarine.pellumbrix.conform.v1", {"contradicts"}},
      {models::dispute_set, "velquarine.pellumbrix.dispute.v1", {"wrong"}},
      {models::coverage_set, "velquarine.pellumbrix.coverage.v1", {"uncovered"}},
      {models::credible_set, "velquarine.pellumbrix.credible.v1", {"doubt"}},
      {models::knowledge_set, "velquarine.pellumbrix.knowledge.v1", {"relevant"}},
      {models::requirements_set, "velquarine.pellumbrix.requirements.v1", {"unchecked"}},
  };
  for (const Case& c : cases) {
    const QuestionSet set = c.load();
    EXPECT_EQ(set.id, c.id);
    std::vector<std::string_view> ids;
    for (const auto& q : set.questions) ids.push_back(q.id);
    EXPECT_EQ(ids, c.questions) << c.id;
  }
  const QuestionSet judge = models::question_set();
  // Index 3 is "complete", the question with levels, so it is answered with a score. "done" at
  // index 0 has no levels and is a yes/no question. Whether levels is empty decides which of the
  // two kinds a question is.
  EXPECT_EQ(judge.questions[3].levels.size(), 5u);
  EXPECT_EQ(judge.questions[3].levels.front(), "None of the requested task is done yet.");
  EXPECT_TRUE(judge.questions[0].levels.empty());

  // The reader's rules, on documents of our own.
  EXPECT_EQ(models::read_question_set(R"({"id":"x","questions":[{"id":"a"}]})")
                .error()
                .message()
                .rfind("missing field `text` at line 1 column ", 0),
            0u);
  // A repeated key is refused. A plain nlohmann parse would accept it and keep just one of the two
  // values, so the reader has to detect this case itself.
  EXPECT_EQ(models::read_question_set(R"({"id":"x","id":"y","questions":[]})")
                .error()
                .message()
                .rfind("duplicate field `id`", 0),
            0u);
  // Text after the closing brace makes the whole document fail, even though the object before it
  // is complete.
  EXPECT_FALSE(models::read_question_set(R"({"id":"x","questions":[]} x)"));
  // The reader accepts a "note" and the unknown field "o" in a question, and it reads a null
  // criteria the same as an absent one, as nullopt.
  EXPECT_EQ(
      models::read_question_set(R"({"id":"x","note":"n","questions":[{"id":"a","text":"t","criteria":null,"o":1}]})")
          ->questions[0]
          .criteria,
      std::nullopt);
}

TEST(QuestionSets, RelevanceExpansion) {
  // Only the first question serves as the template; the text of the second never reaches the
  // result. The placeholder appears twice so that the test notices if just the first occurrence
  // were replaced.
  QuestionSet templ{"set", {{"first", "Is {entry} like {entry}?", std::nullopt, {}}, {"second", "unused", {}, {}}}};
  const QuestionSet expanded = models::relevance_set(templ, 11);
  EXPECT_EQ(expanded.id, "set");
  // Eleven entries take the numbering past one digit. Numbers start at 1, so index 0 holds
  // entry_1, index 9 holds entry_10 and index 10 holds entry_11.
  ASSERT_EQ(expanded.questions.size(), 11u);
  EXPECT_EQ(expanded.questions[0].id, "entry_1");
  EXPECT_EQ(expanded.questions[0].text, "Is entry_1 like entry_1?");
  EXPECT_EQ(expanded.questions[9].id, "entry_10");
  EXPECT_EQ(expanded.questions[10].text, "Is entry_11 like entry_11?");
  // The edge cases: a count of 0 gives a set without questions, a text without the placeholder is
  // repeated unchanged for each entry, and a template set without questions still gives the
  // requested count, with empty texts.
  EXPECT_TRUE(models::relevance_set(templ, 0).questions.empty());
  EXPECT_EQ(models::relevance_set(QuestionSet{"t", {{"q", "plain", {}, {}}}}, 2).questions[1].text, "plain");
  EXPECT_EQ(models::relevance_set(QuestionSet{"t", {}}, 1).questions[0].text, "");
  // The built-in template of knowledge entries.
  EXPECT_EQ(models::relevance_set(models::knowledge_set(), 1).questions[0].text,
            "Does the knowledge entry in `entry_1` bear on the current state in `state`: would someone doing this "
            "task need to know it?");
}

// A decoded response holding these answers (a probability for a yes/no answer, a
// score for a score answer).
orwick::answers::KelthorneResponse with_answers(const std::vector<std::pair<std::string, double>>& noul,
                                                const std::vector<std::pair<std::string, double>>& scores) {
  orwick::answers::KelthorneResponse response;
  for (const auto& [name, p] : noul) response.answers.insert(name, {orwick::answers::NoulAnswer{p, std::nullopt}});
  for (const auto& [name, s] : scores) {
    orwick::answers::ScoreAnswer answer;
    answer.score = s;
    response.answers.insert(name, {answer});
  }
  return response;
}

TEST(QuestionSets, AnswersAreReadInQuestionOrder) {
  const QuestionSet set = models::question_set();
  struct Case {
    double score;
    double fraction;
  };
  // "complete" has five levels, numbered 0 to 4, so a score is divided by 4: 4 gives 1.0 and 2
  // gives 0.5. A 9 would give 2.25 and is held at 1, -1 is held at 0, and NaN also becomes 0, so a
  // score fraction stays between 0 and 1.
  const std::vector<Case> cases = {{4, 1.0}, {2, 0.5}, {9, 1.0}, {-1, 0.0}, {std::nan(""), 0.0}};
  for (const Case& c : cases) {
    // "repeating" is passed in before "done", yet the result lists "done" first, because
    // answers_from walks the set's questions and looks each one up. The 1.5 shows that yes/no
    // probabilities are not clamped the way scores are.
    const auto [yes_no,
                scores] = set.answers_from(with_answers({{"repeating", 1.5}, {"done", 0.25}}, {{"complete", c.score}}));
    // "progress" has no answer and is left out; probabilities pass unchanged.
    EXPECT_EQ(yes_no, (models::Answers{{"done", 0.25}, {"repeating", 1.5}}));
    EXPECT_EQ(scores, (models::Answers{{"complete", c.fraction}})) << c.score;
  }
  // An answer of the wrong type is skipped; a one-level question divides by 1.
  const QuestionSet odd{"o", {{"a", "?", {}, {}}, {"b", "?", {}, {"only"}}}};
  // Both answers arrive as scores, so the one for "a" is dropped. For "b" the highest level number
  // is 0, which can't be a divisor; with 1 in its place, 0.5 stays 0.5.
  const auto [yes_no, scores] = odd.answers_from(with_answers({}, {{"a", 1}, {"b", 0.5}}));
  EXPECT_TRUE(yes_no.empty());
  EXPECT_EQ(scores, (models::Answers{{"b", 0.5}}));

  // The request map: a score question for "complete", yes/no questions otherwise.
  const auto map = set.to_questions();
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map.find("done")->kind(), orwick::questions::Question::Kind::Noul);
  // get_if gives a null pointer when the question is of another kind, so the ASSERT has to come
  // before the fields are read.
  const auto* complete = map.find("complete")->get_if<orwick::questions::Score>();
  ASSERT_NE(complete, nullptr);
  // The five levels travel as the criteria of the score question, and the question's text as its
  // instructions.
  EXPECT_EQ(complete->criteria.size(), 5u);
  EXPECT_EQ(complete->instructions, orwick::questions::Entry(set.questions[3].text));
}

TEST(Judgments, RenderNoulAndJson) {
  const QuestionSet set = models::question_set();
  models::Judgment j;
  // "nameless" is no question of the set. render then shows the answer's own id where the
  // question's text would stand, so an answer is not lost when the set doesn't know it.
  j.answers = {{"done", 0.8765}, {"nameless", 1.0}};
  j.scores = {{"complete", 0.5}};
  j.usd = 0.25;
  j.usd_upper = 0.25;
  j.milliseconds = 7;
  // Probabilities are rounded to two decimals, 0.8765 to 0.88, lines are joined without a final
  // newline, and the score for "complete" does not appear in the text.
  EXPECT_EQ(j.render(set), "- done: probability 0.88 that the answer is yes. The question: " + set.questions[0].text +
                               "\n- nameless: probability 1.00 that the answer is yes. The question: nameless");
  // noul gives the stored value without rounding and looks only among the yes/no answers.
  // "complete" is present as a score, and still the result is nullopt.
  EXPECT_EQ(j.noul("done"), 0.8765);
  EXPECT_EQ(j.noul("complete"), std::nullopt);
  // Answers are written as an array of pairs, not as an object, which keeps their order. Costs
  // that are not known are written as null instead of being left out.
  EXPECT_EQ(platform::json::compact(to_json(j)),
            R"({"answers":[["done",0.8765],["nameless",1.0]],"scores":[["complete",0.5]],"usd":0.25,)"
            R"("cost_unknown":null,"usd_upper":0.25,"milliseconds":7,"error":null})");
  models::Judgment failed;
  failed.error = "boom";
  // An error decides what render returns: one sentence with the reason and no list of answers.
  EXPECT_EQ(failed.render(set), "Orwick couldn't answer this step (boom).");
  // Without scores the "scores" key is left out altogether, while "answers" stays as an empty
  // array. A reader of these records has to accept both forms.
  EXPECT_EQ(platform::json::compact(to_json(failed)),
            R"({"answers":[],"usd":null,"cost_unknown":null,"usd_upper":null,"milliseconds":0,"error":"boom"})");
  EXPECT_EQ(models::Judgment{}.render(set), "");
}

TEST(Judgments, UpperBoundCountsTheBytesSent) {
  // The bound is (3 * bytes + 12,288) * 0.042 / 1,000,000 dollars. With an empty set only the 2
  // bytes of the state {} count: (6 + 12,288) * 0.042 / 1,000,000 = 0.000516348.
  EXPECT_NEAR(models::orwick_upper_bound(QuestionSet{"", {}}, Json::object()), 0.000516348, 1e-15);
  const QuestionSet set{"id", {{"q", "text", std::nullopt, {"a", "bc"}}}};
  // 2 (id) + 7 ({"k":1}) + 1 + 4 + 1 + 2 bytes.
  EXPECT_NEAR(models::orwick_upper_bound(set, Json{{"k", 1}}), (3.0 * 17 + 12'288) * 0.042 / 1e6, 1e-15);
}

// The decision service on 127.0.0.1, answering every request with one reply.
struct Service {
  // The handler captures the reply by value, because it goes on answering after the constructor's
  // argument is gone.
  explicit Service(HttpReply reply) : server([reply](const HttpRequest&) { return reply; }) {}
  HttpServer server;

  // The judge reaches this server by its address, so the Service has to stay alive for as long as
  // the judge makes calls.
  models::OrwickJudge judge() const {
    orwick::retry::RetryPolicy once;
    // Without retries one judgment makes at most one request, which keeps the request counts and
    // the costs in these tests exact.
    once.max_retries = 0;
    auto client =
        orwick::client::Client::create(orwick::config::Config().api_key("sk-test").base_url(server.base()).retry(once));
    // This is an EXPECT because gtest's ASSERT macros return without a value and so can't be used
    // in a function that returns a judge.
    EXPECT_TRUE(client) << client.error().message();
    return models::OrwickJudge(std::move(*client));
  }
};

HttpReply json_reply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

const QuestionSet kDone{"s", {{"done", "Done?", std::nullopt, {}}}};
// This is a fragment of an object without outer braces. The tests splice it after "model" and
// "usage", so that each can choose which other fields the reply has.
const std::string kDoneAnswer = R"("answers":{"done":{"type":"noul","noul":0.9}})";

TEST(Judgments, OrwickJudgePricesWhatTheServiceReports) {
  const Json state{{"task", "t"}};
  // The state {"task":"t"} has 12 bytes and kDone has 10 (id 1, question id 4, text 5), so the
  // bound is (66 + 12,288) * 0.042 / 1,000,000 = 0.000518868 dollars.
  const double bound = models::orwick_upper_bound(kDone, state);
  {
    Service service(json_reply(200, R"({"model":"m","usage":{"input_tokens":1234},)" + kDoneAnswer + "}"));
    const models::Judgment j = service.judge().judge(kDone, state);
    EXPECT_EQ(j.answers, (models::Answers{{"done", 0.9}}));
    // The price follows from the reported input tokens: 1234 * 0.042 / 1,000,000 = 0.000051828
    // dollars. Once the cost is known, usd_upper equals it and the larger estimate is no longer
    // used.
    EXPECT_DOUBLE_EQ(*j.usd, 1234 * 0.042 / 1e6);
    EXPECT_EQ(j.usd_upper, j.usd);
    EXPECT_FALSE(j.cost_unknown);
    EXPECT_FALSE(j.error);
    // The server keeps the requests it received, so the body can be checked as it was sent. at()
    // throws when a field is missing, which fails the test.
    const Json sent = Json::parse(service.server.requests().at(0).body);
    EXPECT_EQ(sent.at("state"), state);
    EXPECT_EQ(sent.at("questions").at("done").at("type"), "noul");
  }
  {
    Service service(json_reply(200, R"({"model":"m",)" + kDoneAnswer + "}"));
    const models::Judgment j = service.judge().judge(kDone, state);
    // The answer itself is good, but without a token count there is no exact price. usd stays
    // empty instead of 0, usd_upper takes the bound, and cost_unknown says why, with the amount
    // rounded to $0.000519.
    EXPECT_FALSE(j.usd);
    EXPECT_EQ(j.usd_upper, bound);
    EXPECT_EQ(j.cost_unknown, fmt::format("Orwick reported no input tokens (at most ${:.6f})", bound));
  }
}

TEST(Judgments, AStopAbandonsTheCall) {
  // The answer never comes: only the stop ends the judgment.
  HttpReply stalled;
  stalled.stall = true;
  Service service(stalled);
  models::OrwickJudge judge = service.judge();
  std::stop_source stop;
  // The token has to be set on the same judge object that makes the call, so the judge is kept in
  // a variable here and not used as a temporary.
  judge.set_stop(stop.get_token());
  // The stop is requested before the call begins, so the test needs no second thread and no
  // waiting. The judge has to notice a token that is already stopped.
  stop.request_stop();
  const models::Judgment j = judge.judge(kDone, Json::object());
  EXPECT_TRUE(j.error);
  EXPECT_TRUE(j.answers.empty());
}

TEST(Judgments, FailedCallsCostWhatTheirKindSays) {
  const Json state = Json::object();
  const double bound = models::orwick_upper_bound(kDone, state);
  {
    // Refused before sending: nothing was spent.
    Service service(json_reply(200, "{}"));
    // Expanding a template for 0 entries is a simple way to get a set without questions. The
    // server's reply is never used, as the empty request list below confirms.
    const models::Judgment j = service.judge().judge(models::relevance_set(models::conform_set(), 0), state);
    EXPECT_EQ(j.error, "a request must ask at least one question");
    // A cost of 0.0 and an empty cost mean different things: 0.0 says that nothing was spent,
    // while empty says that the amount is not known.
    EXPECT_EQ(j.usd, 0.0);
    EXPECT_EQ(j.usd_upper, 0.0);
    EXPECT_FALSE(j.cost_unknown);
    EXPECT_TRUE(service.server.requests().empty());
  }
  {
    // The service answered with an error status: it billed nothing.
    Service service(json_reply(400, R"({"error":{"message":"bad state"}})"));
    const models::Judgment j = service.judge().judge(kDone, state);
    ASSERT_TRUE(j.error);
    // The service's own message has to show up in the error, because render passes that error on
    // as the reason.
    EXPECT_NE(j.error->find("bad state"), std::string::npos) << *j.error;
    EXPECT_EQ(j.usd, 0.0);
    EXPECT_FALSE(j.cost_unknown);
    EXPECT_EQ(j.render(kDone), "Orwick couldn't answer this step (" + *j.error + ").");
  }
  {
    // A reply without the answer asked for: sent, maybe billed.
    Service service(json_reply(200, R"({"model":"m","answers":{}})"));
    const models::Judgment j = service.judge().judge(kDone, state);
    ASSERT_TRUE(j.error);
    EXPECT_TRUE(j.answers.empty());
    // Status 200 is not enough for a known cost. The request was delivered and the reply has no
    // usage, so the judgment is an error and its cost is given only as at most the bound.
    EXPECT_FALSE(j.usd);
    EXPECT_EQ(j.usd_upper, bound);
    // The expected text is built from the judgment's own error, so it pins how the cost message
    // wraps that error without pinning the error's wording.
    EXPECT_EQ(j.cost_unknown, fmt::format("the Orwick call failed, so whether it was billed is unknown ({}) (at "
                                          "most ${:.6f})",
                                          *j.error, bound));
  }
  {
    // A connection never made sent nothing: it cost nothing, and says why it failed.
    orwick::retry::RetryPolicy once;
    once.max_retries = 0;
    // The client is built by hand here because Service always has a listening server, and this
    // case needs an address where none listens.
    auto client = orwick::client::Client::create(
        orwick::config::Config().api_key("sk-test").base_url(test_support::closed_port_base()).retry(once));
    ASSERT_TRUE(client) << client.error().message();
    const models::Judgment j = models::OrwickJudge(std::move(*client)).judge(kDone, state);
    ASSERT_TRUE(j.error);
    // The cause from the system stands in parentheses inside the longer error text, so the test
    // searches for it instead of comparing the whole message.
    EXPECT_NE(j.error->find("(Connection refused)"), std::string::npos) << *j.error;
    EXPECT_EQ(j.usd, 0.0);
    EXPECT_EQ(j.usd_upper, 0.0);
    EXPECT_FALSE(j.cost_unknown);
  }
}

// An exchange whose every attempt times out, so no test waits for a real time-out.
class TimingOut final : public orwick::exchange::Exchange {
 public:
  std::string debug() const override { return "TimingOut"; }
  std::expected<orwick::exchange::Reply, orwick::exchange::Failure> exchange(orwick::exchange::Call,
                                                                             std::stop_token) const override {
    // The failure is returned at once, and neither the call nor the stop token is looked at. The
    // client still has to report it as a time-out of the request.
    return std::unexpected(orwick::exchange::Failure::timed_out());
  }
  std::string service() const override { return "doors: none"; }
  bool relays() const override { return false; }
};

// An exchange whose route nobody takes (a refused port, a name that does not
// resolve), or, with `reached`, one whose route broke off once it was taken.
class Unreached final : public orwick::exchange::Exchange {
 public:
  explicit Unreached(bool reached) : reached_(reached) {}
  std::string debug() const override { return "Unreached"; }
  std::expected<orwick::exchange::Reply, orwick::exchange::Failure> exchange(orwick::exchange::Call,
                                                                             std::stop_token) const override {
    // Both cases start from the same failure with the same message. Only the connection error
    // attached below tells them apart, so the judge can't decide on the cost from the message
    // text.
    auto failure = orwick::exchange::Failure::service_unreachable("Decisions are unreachable: refused");
    if (reached_) return std::unexpected(std::move(failure));
    // connecting marks the failure as one that happened before the route was taken. This is what
    // makes the judgment cost 0.0 and not an unknown amount.
    return std::unexpected(std::move(failure).connecting(
        platform::http::Error{platform::http::ErrorKind::Unreachable, "Connection refused", nullptr}));
  }
  std::string service() const override { return "Velquarine decision API"; }
  bool relays() const override { return false; }

 private:
  bool reached_;
};

// A decision call over a route that never connected cost nothing, as a direct one
// does; one that may have reached the service is of unknown cost, bounded.
TEST(Judgments, ARouteThatNeverConnectedCostsNothing) {
  const double bound = models::orwick_upper_bound(kDone, Json::object());
  for (const bool reached : {false, true}) {
    orwick::retry::RetryPolicy once;
    once.max_retries = 0;
    // The exchange answers in place of the network, so the host "door" is never looked up.
    auto client = orwick::client::Client::create(
        orwick::config::Config().exchange(std::make_shared<Unreached>(reached)).base_url("http://door").retry(once));
    ASSERT_TRUE(client) << client.error().message();
    const models::Judgment j = models::OrwickJudge(std::move(*client)).judge(kDone, Json::object());
    ASSERT_TRUE(j.error);
    // Naming std::optional<double> in one branch gives the conditional a common type with nullopt,
    // so a single line covers both the unknown cost and the known zero.
    EXPECT_EQ(j.usd, reached ? std::nullopt : std::optional<double>(0.0)) << reached;
    // If the route was reached, the bound for kDone with the state {} applies: (3 * 12 + 12,288) *
    // 0.042 / 1,000,000 = 0.000517608. If it was not, the upper limit is 0 like the cost itself.
    EXPECT_EQ(j.usd_upper, reached ? bound : 0.0) << reached;
    EXPECT_EQ(j.cost_unknown.has_value(), reached) << reached;
  }
}

TEST(Judgments, ATimeOutLeavesTheCostBounded) {
  orwick::retry::RetryPolicy once;
  once.max_retries = 0;
  auto client = orwick::client::Client::create(
      orwick::config::Config().exchange(std::make_shared<TimingOut>()).base_url("http://door").retry(once));
  ASSERT_TRUE(client) << client.error().message();
  models::OrwickJudge judge(std::move(*client));
  const models::Judgment j = judge.judge(kDone, Json::object());
  ASSERT_TRUE(j.error);
  // Only the start of the message is compared, so the length of the time-out that follows is left
  // open.
  EXPECT_EQ(j.error->rfind("the request timed out after ", 0), 0u) << *j.error;
  EXPECT_FALSE(j.usd);
  EXPECT_EQ(j.usd_upper, models::orwick_upper_bound(kDone, Json::object()));
  // The reason for the unknown cost quotes the judgment's error in parentheses, as it does for
  // other calls that may have been billed.
  EXPECT_NE(j.cost_unknown->find("(" + *j.error + ")"), std::string::npos);
}

// A route that cannot be reached is asked once; until the bench ends every
// judgment fails at once, says so briefly and costs nothing; then it is asked again.
TEST(Judgments, AnUnreachableRouteIsBenchedUntilTheBenchEnds) {
  // The service's answers break off until it is `up`.
  std::atomic<bool> up{false};
  // The handler reads up by reference, so up is declared before the server and outlives it. It is
  // atomic because the handler may run on another thread than the test.
  HttpServer server([&up](const HttpRequest&) {
    if (up) return json_reply(200, R"({"model":"m","usage":{"input_tokens":10},)" + kDoneAnswer + "}");
    HttpReply broken;
    broken.content_type = "application/octet-stream";
    // One chunk is sent and then the connection is cut, so the request does arrive and is counted,
    // but the client never gets a complete reply.
    broken.chunks = {"{"};
    broken.cut = true;
    return broken;
  });
  // Time moves only through advance, so the 300 seconds pass without waiting. The client and the
  // judge get the same clock and thus agree on the time.
  platform::clock::ManualClock clock;
  orwick::retry::RetryPolicy once;
  once.max_retries = 0;
  auto client = orwick::client::Client::create(
      orwick::config::Config().api_key("sk-test").base_url(server.base()).retry(once).clock(clock));
  ASSERT_TRUE(client) << client.error().message();
  models::OrwickJudge judge(std::move(*client), clock);
  const Json state = Json::object();

  const models::Judgment first = judge.judge(kDone, state);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->rfind("connection error: ", 0), 0u) << *first.error;
  EXPECT_EQ(server.requests().size(), 1u);
  const std::string benched = "not asked: the decision service was unreachable, and is asked again in 300 s";
  // The clock stands still during the loop, so each of the five messages still says 300 s. Calls
  // made during the bench neither lengthen nor shorten it.
  for (int step = 0; step < 5; ++step) {
    const models::Judgment j = judge.judge(kDone, state);
    EXPECT_EQ(j.error, benched);
    EXPECT_EQ(j.usd, 0.0);
    EXPECT_EQ(j.usd_upper, 0.0);
    EXPECT_FALSE(j.cost_unknown);
    EXPECT_EQ(j.render(kDone), "Orwick couldn't answer this step (" + benched + ").");
  }
  // The count is still 1, which shows that the five judgments above failed without contacting the
  // server.
  EXPECT_EQ(server.requests().size(), 1u);
  // After 299.5 s half a second of the bench is left. The remaining time is rounded up, so the
  // message says 1 s and not 0 s while the route is still benched.
  clock.advance(std::chrono::seconds(299) + std::chrono::milliseconds(500));
  EXPECT_EQ(judge.judge(kDone, state).error,
            "not asked: the decision service was unreachable, and is asked again in 1 s");
  EXPECT_EQ(server.requests().size(), 1u);

  // The bench has ended: one call, which fails and benches the route again.
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(judge.judge(kDone, state).error->rfind("connection error: ", 0), 0u);
  // The new failure starts a full bench of 300 s from its own time, so the message is the same as
  // after the first failure.
  EXPECT_EQ(judge.judge(kDone, state).error, benched);
  EXPECT_EQ(server.requests().size(), 2u);

  // Once it answers again, so does the judge, at the first call after the bench.
  up = true;
  clock.advance(std::chrono::seconds(300));
  const models::Judgment answered = judge.judge(kDone, state);
  EXPECT_FALSE(answered.error);
  EXPECT_EQ(answered.answers, (models::Answers{{"done", 0.9}}));
  // A second call directly after the success goes through as well, so a good answer leaves no
  // bench behind.
  EXPECT_FALSE(judge.judge(kDone, state).error);
  // Four requests in total: the first failure, the one made when the first bench ended, and the
  // two that were answered. The calls made during a bench add none.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(Judgments, AClosedPortBenchesTheRouteAndACopyOfTheJudgeSharesTheBench) {
  std::string base;
  {
    // The server lives only inside this block. Its address is copied out first, and once the block
    // ends nothing listens on that port any more.
    HttpServer closed([](const HttpRequest&) { return json_reply(200, "{}"); });
    base = closed.base();
  }
  platform::clock::ManualClock clock;
  orwick::retry::RetryPolicy once;
  once.max_retries = 0;
  auto client = orwick::client::Client::create(
      orwick::config::Config().api_key("sk-test").base_url(base).retry(once).clock(clock));
  ASSERT_TRUE(client) << client.error().message();
  models::OrwickJudge judge(std::move(*client), clock);
  // The copy is made before any call, when there is no bench yet. A bench stored by value in each
  // judge would therefore not reach it; the state has to be shared between copies.
  models::OrwickJudge copy = judge;
  const models::Judgment first = judge.judge(kDone, Json::object());
  ASSERT_TRUE(first.error);
  // The first call has to fail for a real reason from the connection. A "not asked" text here
  // would mean that the route was benched before it was ever tried.
  EXPECT_FALSE(first.error->starts_with("not asked")) << *first.error;
  // The copy has made no call of its own, yet it answers with the bench that the original's
  // failure started. Code that hands out copies of a judge can rely on a dead route being tried
  // once for all of them.
  EXPECT_EQ(copy.judge(kDone, Json::object()).error,
            "not asked: the decision service was unreachable, and is asked again in 300 s");
}

}  // namespace judge_tests
}  // namespace pellumbrix_loop_test
