/*
 * Covers building, reading, checking and writing question sets. Questions are either built through
 * the typed classes or read from JSON, where anything that doesn't fit a typed form is kept as raw
 * JSON. Validation then has to handle both kinds, and the last test holds the direct writer to the
 * same output as the route through a JSON value. The two size helpers make sets just inside and
 * just outside the limits.
 */
#include "orwick/questions.h"

#include "orwick/nip_dec.h"
#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include <string>
#include <string_view>

namespace {

namespace q = orwick::questions;
using Json = nlohmann::ordered_json;

// The names differ (o0, o1, …) because a repeated option name would overwrite the earlier one and
// the count would fall short.
q::Choice choice_with(std::size_t options) {
  q::Choice c;
  for (std::size_t i = 0; i < options; ++i) c.option("o" + std::to_string(i), "option");
  return c;
}

// Adds the levels straight to the vector, so a question outside the limits can be built; the
// limits apply only when validate runs.
q::Score score_with(std::size_t levels) {
  q::Score s;
  for (std::size_t i = 0; i < levels; ++i) s.criteria.emplace_back(q::Entry("level"));
  return s;
}

q::Question json_question(std::string_view text) { return q::Question::from_value(Json::parse(text)); }

// Turns success into "ok", so one column of the table can hold both outcomes.
std::string validation_text(const q::Questions& set) {
  auto r = set.validate();
  return r ? std::string("ok") : r.error().message();
}

// Questions are checked in the order they were added, and the first one at fault is reported, even
// if a later one breaks a rule too.
TEST(Questions, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    q::Questions set;
    std::string_view expected;
  };
  // Score takes 2 to 10 levels and Choice 0 to 255 options, each tried on both sides of its
  // limits. Raw JSON questions are held to some of the same rules: criteria that aren't a list
  // count as 0 levels, while a list of three numbers counts as 3 and passes. Choice criteria of
  // any shape tried here pass, and so does an unknown type, as long as `type` is a nonempty
  // string. An empty question name drops the prefix from the message.
  const Case cases[] = {
      {q::Questions(), "a request must ask at least one question"},
      {q::Questions().with("done", q::Noul{}), "ok"},
      {q::Questions().with("s", score_with(1)),
       "question \"s\": a Score question needs at least 2 levels, but this one has 1"},
      {q::Questions().with("s", score_with(2)), "ok"},
      {q::Questions().with("s", score_with(10)), "ok"},
      {q::Questions().with("s", score_with(11)),
       "question \"s\": a Score question can have at most 10 levels, but this one has 11"},
      {q::Questions().with("c", choice_with(0)), "ok"},
      {q::Questions().with("c", choice_with(255)), "ok"},
      {q::Questions().with("c", choice_with(256)),
       "question \"c\": a Choice question can have at most 255 options, but this one has 256"},
      {q::Questions().with("ok", q::Noul{}).with("first", score_with(0)).with("second", choice_with(300)),
       "question \"first\": a Score question needs at least 2 levels, but this one has 0"},
      {q::Questions().with("j", json_question(R"({"type": "score"})")),
       "question \"j\": a score question needs `criteria`"},
      {q::Questions().with("j", json_question(R"({"type": "score", "criteria": "x"})")),
       "question \"j\": a Score question needs at least 2 levels, but this one has 0"},
      {q::Questions().with("j", json_question(R"({"type": "score", "criteria": [1, 2, 3]})")), "ok"},
      {q::Questions().with("j", json_question(R"({"type": "choice", "criteria": 7})")), "ok"},
      {q::Questions().with("j", json_question(R"({"type": "choice", "criteria": null})")), "ok"},
      {q::Questions().with("j", json_question(R"({"type": "custom"})")), "ok"},
      {q::Questions().with("j", json_question(R"({"type": ""})")),
       "question \"j\": a question written as JSON needs a nonempty `type`"},
      {q::Questions().with("j", json_question(R"({"type": 3})")),
       "question \"j\": a question written as JSON needs a nonempty `type`"},
      {q::Questions().with("j", json_question(R"("a text")")),
       "question \"j\": a question written as JSON needs a nonempty `type`"},
      {q::Questions().with("", score_with(1)), "a Score question needs at least 2 levels, but this one has 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_text(c.set), c.expected);

  // An empty set is reported as a Question error as well, with an empty name because no single
  // question is to blame.
  const auto error = q::Questions().validate().error();
  ASSERT_EQ(error.kind(), orwick::error::Error::Kind::Question);
  EXPECT_EQ(error.get_if<orwick::error::Error::Question>()->name, "");
}

// A question gets a typed form only if every part of it fits. Otherwise it stays raw JSON, so that
// writing it back loses nothing.
TEST(Questions, ReadingFallsBackToJsonAndWritesBack) {
  using Kind = q::Question::Kind;
  struct Case {
    std::string_view read;
    Kind kind;
    std::string_view written;  // empty: written back exactly as read
  };
  // One unknown key, one value of the wrong type or a type name in another case is enough to fall
  // back to JSON. Typed questions are written in a fixed order (type, instructions, criteria, with
  // true before false), so only the case with shuffled keys needs its own expected text.
  const Case cases[] = {
      {R"({"type":"noul"})", Kind::Noul, ""},
      {R"({"criteria":{"false":"n","true":"y"},"type":"noul","instructions":"i"})", Kind::Noul,
       R"({"type":"noul","instructions":"i","criteria":{"true":"y","false":"n"}})"},
      {R"({"type":"noul","criteria":{}})", Kind::Noul, ""},
      {R"({"type":"noul","instructions":null})", Kind::Noul, ""},
      {R"({"type":"noul","instructions":[1,{"a":2}]})", Kind::Noul, ""},
      {R"({"type":"noul","criteria":null})", Kind::Json, ""},
      {R"({"type":"noul","criteria":{"true":true}})", Kind::Json, ""},
      {R"({"type":"noul","criteria":{"maybe":"x"}})", Kind::Json, ""},
      {R"({"type":"noul","criteria":"x"})", Kind::Json, ""},
      {R"({"type":"score","criteria":[]})", Kind::Score, ""},
      {R"({"type":"score","criteria":[null,"t",{"a":1}]})", Kind::Score, ""},
      {R"({"type":"score","criteria":[1]})", Kind::Json, ""},
      {R"({"type":"score"})", Kind::Json, ""},
      {R"({"type":"choice","criteria":{"a":null,"b":"B","c":[1]}})", Kind::Choice, ""},
      {R"({"type":"choice","criteria":{}})", Kind::Choice, ""},
      {R"({"type":"choice","criteria":{"a":2}})", Kind::Json, ""},
      {R"({"type":"choice","criteria":[]})", Kind::Json, ""},
      {R"({"type":"noul","extra":1})", Kind::Json, ""},
      {R"({"type":"Noul"})", Kind::Json, ""},
      {R"({"type":"noul","instructions":5})", Kind::Json, ""},
      {R"({"instructions":"i"})", Kind::Json, ""},
      {R"("just text")", Kind::Json, ""},
      {R"(3)", Kind::Json, ""},
  };
  for (const auto& c : cases) {
    const auto question = json_question(c.read);
    EXPECT_EQ(question.kind(), c.kind) << c.read;
    // Parsing and dumping the input gives it the same compact spacing as the output, so just the
    // content and key order are compared.
    EXPECT_EQ(question.to_value().dump(), c.written.empty() ? Json::parse(c.read).dump() : std::string(c.written))
        << c.read;
  }

  // Kept in a named variable because the reference to its levels below points into it.
  const auto score = json_question(R"({"type":"score","criteria":[null,"t",{"a":1}]})");
  const auto& levels = score.get_if<q::Score>()->criteria;
  ASSERT_EQ(levels.size(), 3u);
  // A null level means "no text for this level" and is read as an empty optional, not as an Entry
  // of kind Null.
  EXPECT_FALSE(levels[0].has_value());
  EXPECT_EQ(levels[1]->kind(), q::Entry::Kind::Text);
  EXPECT_EQ(levels[2]->kind(), q::Entry::Kind::Object);
  const auto null_instructions = json_question(R"({"type":"noul","instructions":null})");
  // For instructions it is the other way round: null is a present Entry of kind Null, so it can be
  // written back as null and told apart from a missing key.
  EXPECT_EQ(null_instructions.get_if<q::Noul>()->instructions, std::optional<q::Entry>(q::Entry()));
}

TEST(Questions, InsertionKeepsTheFirstPlaceAndTheLastValue) {
  // Adding "a" again replaces the value but not the position, so the set has two questions and "a"
  // still comes first, now as a Score.
  auto set = q::Questions().with("a", q::Noul{}).with("b", q::Noul{}).with("a", score_with(2));
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set.begin()->first, "a");
  EXPECT_EQ(set.find("a")->kind(), q::Question::Kind::Score);
  EXPECT_EQ(set.to_value().dump(), R"({"a":{"type":"score","criteria":["level","level"]},"b":{"type":"noul"}})");

  // Options follow the same rule: x stays before y and carries its second text.
  auto choice = q::Choice().option("x", "first").option("y", "why").option("x", "second");
  EXPECT_EQ(q::Question(choice).to_value().dump(), R"({"type":"choice","criteria":{"x":"second","y":"why"}})");

  EXPECT_EQ(q::Questions().to_value().dump(), "{}");
  // Reading a whole map keeps its order (z before a) and lets a question of unknown type through
  // unchanged.
  const auto read = q::Questions::from_map(Json::parse(R"({"z":{"type":"noul"},"a":{"type":"odd"}})"));
  EXPECT_EQ(read.to_value().dump(), R"({"z":{"type":"noul"},"a":{"type":"odd"}})");
}

// An Entry has no kind for booleans or numbers, so they become their JSON text: true turns into
// "true" and 2.5 into "2.5". Null, strings, lists and objects keep their kinds.
TEST(Entries, ConvertEveryJsonValue) {
  EXPECT_EQ(q::Entry::from_value(Json(true)), q::Entry("true"));
  EXPECT_EQ(q::Entry::from_value(Json(false)), q::Entry("false"));
  EXPECT_EQ(q::Entry::from_value(Json(3)), q::Entry("3"));
  EXPECT_EQ(q::Entry::from_value(Json(2.5)), q::Entry("2.5"));
  EXPECT_EQ(q::Entry::from_value(Json(nullptr)).kind(), q::Entry::Kind::Null);
  EXPECT_EQ(q::Entry::from_value(Json("s")), q::Entry("s"));
  EXPECT_EQ(q::Entry::from_value(Json::array({1})).kind(), q::Entry::Kind::List);
  EXPECT_EQ(q::Entry::from_value(Json::object()).kind(), q::Entry::Kind::Object);
  EXPECT_EQ(q::Entry::from_value(Json::parse(R"({"k":[1,"x"]})")).to_value().dump(), R"({"k":[1,"x"]})");

  // Space around the value is fine, but the text must hold exactly one JSON value; "1 2" is
  // refused because of what follows the first.
  auto list = q::read_entry(" [1, 2] ");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->to_value().dump(), "[1,2]");
  EXPECT_FALSE(q::read_entry("not json").has_value());
  EXPECT_FALSE(q::read_entry("1 2").has_value());
}

// The result has two layers: the outer one tells whether the text could be read, the inner one
// whether it holds any criteria.
TEST(Entries, NoulCriteriaOfQuestionSetFiles) {
  auto none = q::read_noul_criteria("null");
  ASSERT_TRUE(none.has_value());
  // Null is read successfully and means that there are no criteria, which isn't the same as an
  // empty object.
  EXPECT_FALSE(none->has_value());

  // An empty object gives criteria that are present, with both sides absent.
  auto empty = q::read_noul_criteria("{}");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_FALSE((*empty)->when_true.has_value());
  EXPECT_FALSE((*empty)->when_false.has_value());

  // This reader converts a number to text. The question reader is stricter and keeps criteria with
  // a boolean value as raw JSON.
  auto number = q::read_noul_criteria(R"({"true": 1})");
  ASSERT_TRUE(number.has_value() && number->has_value());
  EXPECT_EQ((*number)->when_true, std::optional<q::Entry>(q::Entry("1")));

  // A key besides true and false is refused and not ignored, with the same message as a value that
  // isn't an object.
  for (std::string_view bad : {R"("a text")", R"({"true": "y", "other": 1})", "[1]"}) {
    auto refused = q::read_noul_criteria(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), "noul criteria are {\"true\": \u2026, \"false\": \u2026}");
  }
}

TEST(Legend, LevelKeysAreStrictU32Integers) {
  // The keys are numbers, and writing puts them in ascending order, so 0 comes out before 2
  // although it was read second.
  auto legend = q::read_legend(R"({"2": "two", "0": {"a": 1}})");
  ASSERT_TRUE(legend.has_value());
  ASSERT_EQ(legend->size(), 2u);
  EXPECT_EQ(legend->at(2), q::Entry("two"));
  EXPECT_EQ(q::legend_to_value(*legend).dump(), R"({"0":{"a":1},"2":"two"})");

  // A repeated level is no error; the later text wins.
  auto repeated = q::read_legend(R"({"1": "a", "1": "b"})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->at(1), q::Entry("b"));

  // A level must be written in its plain decimal form. Leading zeros, signs, spaces and fractions
  // are refused, and so is 4294967296, one more than fits in 32 bits.
  for (std::string_view bad : {R"({"01": "x"})", R"({"-1": "x"})", R"({"1.5": "x"})", R"({"4294967296": "x"})",
                               R"({"+1": "x"})", R"({" 1": "x"})", R"({"": "x"})", R"(["x"])", "3"}) {
    EXPECT_FALSE(q::read_legend(bad).has_value()) << bad;
  }
  // The largest 32-bit value is still a valid level, and null is accepted as its text.
  EXPECT_TRUE(q::read_legend(R"({"4294967295": null})").has_value());
}

// Two routes lead to the same text: append_compact writes straight into a string, while to_value
// builds a JSON value first. A change to one has to be matched in the other, down to the byte.
TEST(Questions, TheDirectWriterMatchesTheCompactValue) {
  auto set = q::Questions()
                 .with("plain", q::Noul{})
                 .with("criteria \"quoted\"\n",
                       q::Noul{q::Entry("i"),
                               q::NoulCriteria{q::Entry::from_value(Json::parse("[1,{\"a\":null}]")), std::nullopt}})
                 .with("only false", q::Noul{std::nullopt, q::NoulCriteria{std::nullopt, q::Entry()}})
                 .with("empty criteria", q::Noul{std::nullopt, q::NoulCriteria{}})
                 .with("caf\xC3\xA9 \xFF", q::Choice().option("a", "A \t tab").option("\x01", "control"))
                 .with("empty choice", q::Choice{q::Entry(), {}})
                 .with("score", score_with(3))
                 .with("raw",
                       json_question(R"({"type": "x", "n": [1.5, -0.0, 1e300, 18446744073709551615], "s": "\u2028"})"));
  // The first level is absent, so the writer has to keep its place for the second level to stay
  // second.
  auto with_absent = q::Score{std::nullopt, {std::nullopt, q::Entry::from_value(Json::parse(R"({"k": "v"})"))}};
  set.with("absent level", with_absent);
  std::string direct;
  ASSERT_TRUE(set.append_compact(direct));
  EXPECT_EQ(direct, platform::json::compact(set.to_value()));

  const auto state = orwick::nip_dec::State::from_value(Json::parse(R"({"b": [true], "a": "x"})"));
  std::string request;
  // The same comparison for a whole request, with a quote in the model name so that this field
  // needs escaping too.
  ASSERT_TRUE(orwick::nip_dec::append_request(request, "m\"odel", state, set));
  EXPECT_EQ(request, platform::json::compact(orwick::nip_dec::DecisionRequest{"m\"odel", state, set}.to_value()));

  // JSON has no way to write NaN, so the direct writer must report failure by returning false. The
  // value is set in code because JSON text can't express it either.
  Json not_finite = Json::object();
  not_finite["x"] = std::nan("");
  std::string refused;
  EXPECT_FALSE(
      q::Questions().with("n", q::Noul{q::Entry::from_value(not_finite), std::nullopt}).append_compact(refused));
}

}  // namespace
