/*
 * Checks how steps, calls and sessions are built, written as JSON and read back. Builders fill the
 * records, to_json and compact turn them into JSON and text, and from_json and from_text return
 * either a record or an error message. Most comparisons use key lists or compact text, so the
 * order of keys is part of what is tested. Reading is strict about the fields a record knows and
 * lenient about keys it does not know.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "atif/document.h"
#include "support/inspect.h"

namespace atif::document {
namespace {

using test_support::keys;

using Json = nlohmann::ordered_json;

// Purpose and extra stay unset, so tests can check that their keys are not written, or set them
// themselves.
Call sample_call() {
  Call c;
  c.id = "c1";
  c.name = "shell";
  c.arguments = Json{{"command", "ls"}};
  c.output = "a\nb";
  c.outcome = Outcome::Failed;
  c.milliseconds = 12;
  return c;
}

TEST(Records, BuildersWriteOnlyWhatIsSet) {
  // Reading the clock before and after the build brackets the step's own time without assuming how
  // long the build takes; equal milliseconds are allowed on both sides.
  const std::uint64_t before = now_ms();
  Step said = Step::said(Source::User, "hi");
  EXPECT_GE(said.at, before);
  EXPECT_LE(said.at, now_ms());
  // Optional members such as model, tokens and reasoning leave no key behind when unset, not even
  // a null.
  EXPECT_EQ(keys(said.to_json()), (std::vector<std::string>{"at", "source", "message"}));
  EXPECT_EQ(said.to_json()["source"], "User");

  // A called step comes from the agent and has an empty message. The message key is still written,
  // because reading refuses a step without it.
  Json called = Step::called(sample_call()).to_json();
  EXPECT_EQ(keys(called), (std::vector<std::string>{"at", "source", "message", "call"}));
  EXPECT_EQ(called["source"], "Agent");
  EXPECT_EQ(called["message"], "");
  EXPECT_EQ(keys(called["call"]),
            (std::vector<std::string>{"id", "name", "arguments", "output", "outcome", "milliseconds"}));

  Json thought = Step::thought("hmm").to_json();
  EXPECT_EQ(keys(thought), (std::vector<std::string>{"at", "source", "message", "reasoning"}));
  EXPECT_EQ(thought["message"], "");

  // Directive, state and seconds are written although they are empty or zero, unlike the optional
  // members of a step.
  Session s = Session::opening("t-1", "m", "pellumbrix-repository", "/repo", "1.0.0");
  EXPECT_EQ(
      compact(s.to_json()),
      R"({"id":"t-1","model":"m","door":"pellumbrix-repository","repository":"/repo","directive":"","state":"","seconds":0,"version":"1.0.0"})");
}

TEST(Records, NotingReplacesInPlaceAndByReplacesTheModel) {
  // Noting "a" a second time changes its value to 3 but keeps its place before "b", while a second
  // model simply replaces the first.
  Step s = Step::said(Source::System, "note").noting("a", 1).noting("b", 2).noting("a", 3).by("m1").by("m2");
  EXPECT_EQ(compact(*s.extensions), R"({"a":3,"b":2})");
  EXPECT_EQ(s.model, "m2");
}

TEST(Records, ClockBeforeTheEpochReadsZero) {
  using namespace std::chrono;
  // A time before the epoch would be negative, which the unsigned result cannot hold, so it
  // becomes 0 instead of wrapping to a huge number. Parts of a millisecond are dropped, not
  // rounded: 123.999999 ms reads as 123.
  EXPECT_EQ(ms_at(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(ms_at(system_clock::time_point(nanoseconds(1'700'000'000'123'999'999))), 1'700'000'000'123u);
}

TEST(Records, CompactBytesEqualTheValueText) {
  Call c = sample_call();
  // These values are hard to write the same way twice: a large float, a nested array, a non-ASCII
  // letter and a control character that JSON has to escape.
  c.arguments = Json{{"z", 1e16}, {"a", Json::array({-1, 0.5, "é\u001f"})}};
  c.purpose = "look";
  c.extra = Json{{"k", nullptr}};
  Step s = Step::called(std::move(c)).by("m").noting("x", Json::object());
  s.reasoning = "r";
  s.tokens = Tokens{120, 30};
  s.milliseconds = 250;
  // The step's own compact text must match, byte for byte, the text made from its JSON value. The
  // two round trips below then show that nothing is lost through either reader.
  EXPECT_EQ(s.compact(), compact(s.to_json()));
  auto back = Step::from_json(s.to_json());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->compact(), s.compact());
  auto from_text = Step::from_text(s.compact());
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(from_text->compact(), s.compact());
}

TEST(Records, ReadingAppliesDefaultsAndSkipsUnknownKeys) {
  // A null in an optional member reads as unset and is not written again. The keys "extra" and
  // "future" are unknown to a step, so they are skipped whatever they hold, and missing extensions
  // become an empty object.
  auto step = Step::from_text(
      R"({"at":5,"source":"Agent","message":"m","reasoning":null,"model":null,"call":null,"tokens":null,)"
      R"("milliseconds":null,"extra":{"x":1},"future":[1,{"deep":true}]})");
  ASSERT_TRUE(step) << step.error();
  EXPECT_FALSE(step->reasoning || step->model || step->call || step->tokens || step->milliseconds);
  EXPECT_TRUE(step->extensions->is_object() && step->extensions->empty());
  EXPECT_EQ(step->compact(), R"({"at":5,"source":"Agent","message":"m"})");

  // Tokens may also come as an array of exactly two numbers, taken in order; one or three are
  // refused in the next test.
  auto tokens = Step::from_text(R"({"at":5,"source":"Agent","message":"","tokens":[120,30]})");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->tokens, (Tokens{120, 30}));

  // The purpose key is unknown to a session, so its number does no harm. Directive, state and
  // seconds fall back to empty text and zero.
  auto session = Session::from_json(
      Json::parse(R"({"id":"i","model":"m","door":"d","repository":"r","version":"v","purpose":1})"));
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->directive, "");
  EXPECT_EQ(session->state, "");
  EXPECT_EQ(session->seconds, 0u);

  // Null is a real value for arguments, kept and written back as null. Leaving the key out is an
  // error instead.
  auto call = Call::from_json(
      Json::parse(R"({"id":"i","name":"n","arguments":null,"output":"","outcome":"Completed","milliseconds":0})"));
  ASSERT_TRUE(call) << call.error();
  EXPECT_TRUE(call->arguments->is_null());
  EXPECT_EQ(compact(call->to_json()),
            R"({"id":"i","name":"n","arguments":null,"output":"","outcome":"Completed","milliseconds":0})");
}

TEST(Records, ReadingRefusesMalformedRecords) {
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  };
  // This head leaves the step's object open, so the texts appended to it end with one brace more
  // than the call itself needs.
  const std::string call_head = R"({"at":1,"source":"Agent","message":"","call":)";
  // Numbers must be written as whole numbers: 1.0 and 1e3 are refused although their values are
  // whole, and 18446744073709551616, which is 2^64, is one too large for 64 bits and so arrives as
  // a float. Null is refused for extensions and for a call's extra, although other optional
  // members accept it. Names of variants are matched with their case.
  const Case cases[] = {
      {R"([1,2])", "expected struct Step"},
      {R"({"at":1,"source":"agent","message":""})",
       "unknown variant `agent`, expected one of `System`, `User`, `Agent`"},
      {R"({"at":1,"source":{"Agent":null},"message":""})", "invalid type: map"},
      {R"({"at":1,"source":"User"})", "missing field `message`"},
      {R"({"at":1,"source":"User","message":"a","message":"b"})", "duplicate field `message`"},
      {R"({"at":1.0,"source":"User","message":""})", "floating point `1.0`"},
      {R"({"at":1e3,"source":"User","message":""})", "floating point"},
      {R"({"at":-1,"source":"User","message":""})", "integer `-1`"},
      {R"({"at":18446744073709551616,"source":"User","message":""})", "floating point"},
      {R"({"at":1,"source":"User","message":"","extensions":null})", "expected a map"},
      {R"({"at":1,"source":"User","message":"","extensions":[]})", "expected a map"},
      {R"({"at":1,"source":"User","message":"","tokens":[1]})", "invalid length 1"},
      {R"({"at":1,"source":"User","message":"","tokens":[1,2,3]})", "invalid length 3"},
      {R"({"at":1,"source":"User","message":"","tokens":[1,-2]})", "integer `-2`"},
      {call_head + R"({"id":"i","name":"n","output":"","outcome":"Completed","milliseconds":0}})",
       "missing field `arguments`"},
      {call_head + R"({"id":"i","name":"n","arguments":1,"output":"","outcome":"completed","milliseconds":0}})",
       "unknown variant `completed`"},
      {call_head + R"({"id":"i","name":"n","arguments":1,"output":"","outcome":"Failed","milliseconds":1e3}})",
       "floating point"},
      {call_head +
           R"({"id":"i","name":"n","arguments":1,"output":"","outcome":"Failed","milliseconds":0,"extra":null}})",
       "expected a map"},
      {call_head + R"({"id":"i","id":"j","name":"n","arguments":1,"output":"","outcome":"Failed","milliseconds":0}})",
       "duplicate field `id`"},
      {R"({"at":1,"source":"User","message":""} x)", "not JSON"},
      {std::string(R"({"at":1,"source":"User","message":""})") + std::string("\0]]}", 4), "not JSON at byte 38"},
  };
  // The last text holds a zero byte, so it is built with an explicit length of 4; a plain literal
  // would stop there. The object before it is 37 bytes long, which puts the first stray byte at
  // 38.
  for (const auto& c : cases) {
    auto r = Step::from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " gave " << r.error();
  }
  // Version has no default, unlike directive, state and seconds, so a session without it is
  // refused.
  auto session = Session::from_json(Json::parse(R"({"id":"i","model":"m","door":"d","repository":"r"})"));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "missing field `version`");
}

TEST(Records, DuplicateKeysInsideValuesKeepTheLast) {
  // Repeating a step's own key is an error, but unknown keys and keys inside free values may
  // repeat. The last value wins at the place of the first, so "a" ends as {"c":2} and stays before
  // "b".
  auto step = Step::from_text(
      R"({"at":1,"source":"User","message":"","other":1,"other":2,"extensions":{"a":1,"b":2,"a":{"c":1,"c":2}}})");
  ASSERT_TRUE(step) << step.error();
  EXPECT_EQ(compact(*step->extensions), R"({"a":{"c":2},"b":2})");
}

TEST(Records, DecisionCallsAreRecognisedByTheirExactSchema) {
  struct Case {
    Json extra;
    bool decision;
  };
  // Both the key and its text must match exactly: another version, a trailing space, other
  // capitals, a number or an array around the right text all fail.
  const Case cases[] = {
      {Json{{"schema", "velquarine.decision-call.v1"}}, true},
      {Json{{"schema", "velquarine.decision-call.v2"}}, false},
      {Json{{"schema", "velquarine.decision-call.v1 "}}, false},
      {Json{{"schema", "VELQUARINE.DECISION-CALL.V1"}}, false},
      {Json{{"Schema", "velquarine.decision-call.v1"}}, false},
      {Json{{"schema", 1}}, false},
      {Json{{"schema", Json::array({"velquarine.decision-call.v1"})}}, false},
      {Json::object(), false},
  };
  for (const auto& c : cases) {
    // The call is named shell in each case, so extra alone decides the result.
    Call call = sample_call();
    call.extra = c.extra;
    EXPECT_EQ(call.is_decision(), c.decision) << compact(c.extra);
  }
}

}  // namespace
}  // namespace atif::document
