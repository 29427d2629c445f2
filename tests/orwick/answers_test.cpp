#include "orwick/answers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "platform/log.h"

namespace {

namespace ans = orwick::answers;
namespace q = orwick::questions;
namespace err = orwick::error;
using Json = nlohmann::ordered_json;

constexpr std::string_view worked_example = R"({
  "model": "orwick-1.13",
  "usage": {"input_tokens": 812, "output_tokens": 64, "cost": 0.003},
  "answers": {
    "done": {"type": "noul", "noul": 0.92, "selected": "yes"},
    "next": {"type": "choice", "choice": "fix", "confidence": 0.8,
             "probabilities": {"fix": 0.8, "test": 0.15, "stop": 0.05}},
    "progress": {"type": "score", "score": 2.4, "confidence": 0.7, "selected": "2",
                 "legend": {"0": "none", "1": "some", "2": "most", "3": "all"},
                 "probabilities": {"3": 0.4, "2": 0.6}},
    "mood": {"type": "vibe", "vibe": "calm"}
  },
  "service": {"door": "a"}
})";

ans::RawResponse raw(std::string body, std::uint16_t status = 200) {
  ans::RawResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string decode_path(std::string body) {
  auto decoded = ans::KelthorneResponse::decode(raw(std::move(body)));
  if (decoded) return "ok";
  const auto* decode = decoded.error().get_if<err::Error::Decode>();
  return decode == nullptr ? "not a decode error" : decode->path;
}

std::string with_answer(std::string_view answer) {
  return R"({"model": "m", "answers": {"x": )" + std::string(answer) + "}}";
}

TEST(Decode, TheWorkedExample) {
  platform::log::Capture capture("orwick");
  auto decoded = ans::KelthorneResponse::decode(raw(std::string(worked_example)));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->model, "orwick-1.13");
  EXPECT_EQ(decoded->usage, (ans::Usage{812, 64, 0.003}));
  ASSERT_EQ(decoded->answers.size(), 3u);
  EXPECT_EQ(decoded->answers.at(0).first, "done");
  EXPECT_EQ(decoded->answers.at(1).first, "next");
  EXPECT_EQ(decoded->answers.at(2).first, "progress");

  const auto& next = std::get<ans::ChoiceAnswer>(decoded->answers.at(1).second.form);
  EXPECT_EQ(next.probabilities.at(0).first, "fix");
  EXPECT_EQ(next.probabilities.at(2).first, "stop");
  auto progress = decoded->score("progress");
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ((*progress)->probabilities.begin()->first, 2u);
  EXPECT_EQ((*progress)->legend.at(3), q::Entry("all"));

  EXPECT_EQ(
      decoded->answers_value().dump(),
      R"({"done":{"noul":0.92,"selected":"yes","type":"noul"},)"
      R"("next":{"choice":"fix","confidence":0.8,"probabilities":{"fix":0.8,"test":0.15,"stop":0.05},"type":"choice"},)"
      R"("progress":{"score":2.4,"confidence":0.7,"selected":"2","legend":{"0":"none","1":"some","2":"most","3":"all"},)"
      R"("probabilities":{"2":0.6,"3":0.4},"type":"score"}})");
  ASSERT_TRUE(decoded->service().has_value());
  EXPECT_EQ((*decoded->service())->dump(), R"({"door":"a"})");
  EXPECT_EQ(decoded->usage.to_value().dump(), R"({"input_tokens":812,"output_tokens":64,"cost":0.003})");

  const auto skipped = capture.with_message("skipping an answer of a type this client does not read");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, platform::log::Level::Warn);
  EXPECT_EQ(skipped[0].field_names(), (std::vector<std::string_view>{"answer", "answer_type"}));
  EXPECT_EQ(skipped[0].text("answer"), std::optional<std::string>("mood"));
  EXPECT_EQ(skipped[0].text("answer_type"), std::optional<std::string>("vibe"));
}

TEST(Decode, EveryFaultIsNamedByItsPath) {
  const std::string noul_ok = R"({"type": "noul", "noul": 0.5})";
  const std::string choice_ok = R"({"type": "choice", "choice": "a", "confidence": 0.9, "probabilities": {"a": 1}})";
  const auto score = [](std::string_view fields) {
    return R"({"type": "score", "confidence": 0.5, )" + std::string(fields) + "}";
  };
  const auto ten_options_summing_to = [](double sum) {
    std::string p = "{";
    for (int i = 0; i < 10; ++i) p += (i ? "," : "") + fmt::format(R"("o{}": {})", i, sum / 10);
    return R"({"type": "choice", "choice": "o0", "confidence": 0.5, "probabilities": )" + p + "}}";
  };
  struct Case {
    std::string body;
    std::string path;
  };
  const Case cases[] = {
      {"", "body"},
      {" \t\n\f\r ", "body"},
      {"[]", "body"},
      {"\xEF\xBB\xBF{}", "body"},
      {"\f{\"model\": \"m\"}", "body"},
      {"{", "body"},
      {"{}", "model"},
      {R"({"model": null})", "model"},
      {R"({"model": 5})", "model"},
      {R"({"model": ""})", "ok"},
      {R"({"model": "m"} )", "ok"},
      {R"({"model": "m"} x)", "body"},
      {R"({"model": "m"} {})", "body"},
      {R"({"model": "m", "model": "n"})", "body"},
      {R"({"model": null, "model": "n"})", "body"},
      {R"({"model": "m", "answers": []})", "answers"},
      {R"({"model": "m", "answers": null})", "answers"},
      {R"({"model": "m", "usage": 3})", "usage"},
      {R"({"model": "m", "usage": null})", "ok"},
      {R"({"model": "m", "usage": {}})", "ok"},
      {R"({"model": "m", "usage": {"input_tokens": "9"}})", "body"},
      {R"({"model": "m", "usage": {"input_tokens": 12.0}})", "body"},
      {R"({"model": "m", "usage": {"input_tokens": 1e3}})", "body"},
      {R"({"model": "m", "usage": {"input_tokens": -1}})", "body"},
      {R"({"model": "m", "usage": {"input_tokens": -0}})", "body"},
      {R"({"model": "m", "usage": {"input_tokens": 18446744073709551616}})", "body"},
      {R"({"model": "m", "usage": {"input_tokens": 18446744073709551615, "extra": [1]}})", "ok"},
      {R"({"model": "m", "usage": {"cost": 1e400}})", "body"},
      {R"({"model": "m", "x": )" + std::string(200, '[') + std::string(200, ']') + "}", "body"},
      {with_answer("5"), "answers.x.type"},
      {with_answer(R"({"noul": 1})"), "answers.x.type"},
      {with_answer(R"({"type": null, "noul": 1})"), "answers.x.type"},
      {with_answer(R"({"type": 3})"), "answers.x.type"},
      {with_answer(R"({"type": "noul", "type": "noul", "noul": 1})"), "answers.x.type"},
      {with_answer(R"({"type": "Noul", "noul": 7})"), "ok"},
      {with_answer(noul_ok), "ok"},
      {with_answer(R"({"type": "noul", "noul": 1, "selected": "no"})"), "ok"},
      {with_answer(R"({"type": "noul", "noul": 1, "selected": null})"), "ok"},
      {with_answer(R"({"type": "noul", "noul": 1.2})"), "answers.x.noul"},
      {with_answer(R"({"type": "noul", "noul": -0.1})"), "answers.x.noul"},
      {with_answer(R"({"type": "noul", "noul": 0.5, "selected": "Yes"})"), "answers.x.selected"},
      {with_answer(R"({"type": "noul"})"), "answers.x.noul"},
      {with_answer(R"({"type": "noul", "noul": "0.5"})"), "answers.x.noul"},
      {with_answer(R"({"type": "noul", "noul": null})"), "answers.x.noul"},
      {with_answer(R"({"type": "noul", "noul": 0.5, "selected": 1})"), "answers.x.selected"},
      {with_answer(R"({"type": "noul", "noul": 0.5, "noul": 0.5})"), "answers.x"},
      {with_answer(choice_ok), "ok"},
      {with_answer(ten_options_summing_to(0.96)), "ok"},
      {with_answer(R"({"type": "choice", "choice": "a", "confidence": 0.5, "probabilities": {"a": 0.48, "b": 0.48}})"),
       "answers.x.probabilities"},
      {with_answer(R"({"type": "choice", "choice": "c", "confidence": 0.5, "probabilities": {"a": 0.5, "b": 0.5}})"),
       "answers.x.choice"},
      {with_answer(R"({"type": "choice", "choice": "a", "confidence": 0.5, "probabilities": {}})"),
       "answers.x.probabilities"},
      {with_answer(R"({"type": "choice", "choice": "a", "confidence": 1.5, "probabilities": {"a": 1}})"),
       "answers.x.confidence"},
      {with_answer(R"({"type": "choice", "choice": "a", "confidence": 0.5, "probabilities": {"a": 1.5, "b": -0.5}})"),
       "answers.x.probabilities.a"},
      {with_answer(R"({"type": "choice", "choice": "a", "confidence": 0.5, "probabilities": {"a": "1"}})"),
       "answers.x"},
      {with_answer(R"({"type": "choice", "confidence": 0.5, "probabilities": {"a": 1}})"), "answers.x.choice"},
      {with_answer(R"({"type": "choice", "choice": "a", "confidence": 0.5, "probabilities": null})"),
       "answers.x.probabilities"},
      {with_answer(score(R"("score": 1, "legend": {"1": "a", "5": "e"})")), "ok"},
      {with_answer(score(R"("score": 5, "legend": {"1": "a", "5": "e"})")), "ok"},
      {with_answer(score(R"("score": 5.5, "legend": {"1": "a", "5": "e"})")), "answers.x.score"},
      {with_answer(score(R"("score": 0.9, "legend": {"1": "a", "5": "e"})")), "answers.x.score"},
      {with_answer(
           R"({"type": "score", "confidence": 7, "score": 1, "legend": {"1": "a"}, "probabilities": {"6": 1}})"),
       "answers.x.probabilities.6"},
      {with_answer(score(R"("score": 3, "legend": {}, "probabilities": {"2": 0.5, "4": 0.5})")), "ok"},
      {with_answer(score(R"("score": 4.5, "legend": {}, "probabilities": {"2": 0.5, "4": 0.5})")), "answers.x.score"},
      {with_answer(score(R"("score": 1, "legend": {})")), "answers.x.legend"},
      {with_answer(score(R"("score": 1, "legend": {"1": "a", "2": "b"}, "probabilities": {"1": 0.7, "2": 0.7})")),
       "answers.x.probabilities"},
      {with_answer(score(R"("score": 1, "legend": {"1": "a", "2": "b"}, "probabilities": {"1": 1.2, "2": -0.2})")),
       "answers.x.probabilities.1"},
      {with_answer(
           score(R"("score": 2, "selected": "3", "legend": {}, "probabilities": {"1": 0.2, "2": 0.3, "4": 0.5})")),
       "answers.x.selected"},
      {with_answer(score(R"("score": 2, "selected": "03", "legend": {}, "probabilities": {"1": 0.5, "3": 0.5})")),
       "answers.x.selected"},
      {with_answer(score(R"("score": 2, "selected": "+3", "legend": {}, "probabilities": {"1": 0.5, "3": 0.5})")),
       "answers.x.selected"},
      {with_answer(score(R"("score": 2, "selected": "3", "legend": {}, "probabilities": {"1": 0.5, "3": 0.5})")), "ok"},
      {with_answer(score(R"("score": 2, "selected": "2", "legend": {"1": "a", "2": "b"})")), "answers.x.selected"},
      {with_answer(score(R"("score": 1, "legend": {"1": "a"}, "probabilities": null)")), "answers.x.probabilities"},
      {with_answer(score(R"("score": 1, "legend": {"01": "a"})")), "answers.x"},
      {with_answer(score(R"("score": 1, "legend": {"-1": "a"})")), "answers.x.legend.-1"},
      {with_answer(score(R"("score": 1, "legend": {"1": "a"}, "probabilities": {"x2": 1})")),
       "answers.x.probabilities.x2"},
      {with_answer(score(R"("score": 1, "legend": {"1": "a"}, "probabilities": {"1": "1"})")),
       "answers.x.probabilities.1"},
      {with_answer(score(R"("score": 1, "legend": null)")), "answers.x.legend"},
      {with_answer(score(R"("score": 1)")), "answers.x.legend"},
      {R"({"model": "m", "answers": {"a": {"type": "noul", "noul": 2}, "b": {"type": "noul", "noul": 3}}})",
       "answers.a.noul"},
      {R"({"model": "m", "answers": {"a": {"type": "other"}, "b": {"type": "noul", "noul": 3}}})", "answers.b.noul"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_path(c.body), c.path) << c.body;
}

TEST(Decode, RepeatedAnswersKeepTheFirstPlaceAndTheLastText) {
  auto decoded = ans::KelthorneResponse::decode(raw(
      R"({"model": "m", "answers": {"a": {"type": "noul", "noul": 0.1}, "b": {"type": "noul", "noul": 0.2},
                                     "a": {"type": "noul", "noul": 0.3}}})"));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->answers.size(), 2u);
  EXPECT_EQ(decoded->answers.at(0).first, "a");
  EXPECT_EQ((*decoded->noul("a"))->noul, 0.3);

  auto only_others = ans::KelthorneResponse::decode(raw(R"({"model": "m", "answers": {"z": {"type": "odd"}}})"));
  ASSERT_TRUE(only_others.has_value());
  EXPECT_TRUE(only_others->answers.empty());
  EXPECT_EQ(only_others->usage.cost_usd(), std::nullopt);
}

TEST(Decode, TheFieldErrorKeepsStatusRequestIdAndBody) {
  auto r = raw(R"({"model": "m", "answers": {"x": {"type": "noul", "noul": 9}}})", 422);
  r.headers.append("x-vantelby-request-id", "req-7");
  auto decoded = ans::KelthorneResponse::decode(r);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "the response has a missing or unreadable field at \"answers.x.noul\"");
  const auto* decode = decoded.error().get_if<err::Error::Decode>();
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(decode->status, 422);
  EXPECT_EQ(decode->request_id, std::optional<std::string>("req-7"));
  ASSERT_TRUE(decode->body.has_value());
  EXPECT_EQ(decode->body->json_value()->dump(), R"({"model":"m","answers":{"x":{"type":"noul","noul":9}}})");

  const auto text_body = ans::validation(raw("not json"), "body");
  EXPECT_EQ(*text_body.get_if<err::Error::Decode>()->body->text_value(), "not json");
  EXPECT_FALSE(ans::validation(raw(""), "body").get_if<err::Error::Decode>()->body.has_value());
}

TEST(Decode, BlameNamesTheUnreadableField) {
  struct Case {
    std::string_view text;
    std::span<const ans::FieldSpec> fields;
    std::optional<std::string> blamed;
  };
  const auto score = [](std::string_view probabilities) {
    return R"({"score": 1, "confidence": 0.5, "legend": {"1": "a"}, "selected": "1", "probabilities": )" +
           std::string(probabilities) + "}";
  };
  const std::string names = score(R"({"1": 0.5, "x2": 0.5})");
  const std::string lenient = score(R"({"+3": 0.5, "07": 0.5})");
  const std::string negative = score(R"({"-1": 1})");
  const std::string huge = score(R"({"4294967296": 1})");
  const std::string text_value = score(R"({"2": "0.5"})");
  const Case cases[] = {
      {"not json", ans::noul_fields, std::nullopt},
      {"{}", ans::noul_fields, "noul"},
      {"[1]", ans::noul_fields, "noul"},
      {R"({"noul": "0.5"})", ans::noul_fields, "noul"},
      {R"({"noul": 0.5, "selected": 1})", ans::noul_fields, "selected"},
      {R"({"noul": 0.5})", ans::noul_fields, std::nullopt},
      {R"({"choice": "a", "confidence": 1})", ans::choice_fields, "probabilities"},
      {names, ans::score_fields, "probabilities.x2"},
      {lenient, ans::score_fields, std::nullopt},
      {negative, ans::score_fields, "probabilities.-1"},
      {huge, ans::score_fields, "probabilities.4294967296"},
      {text_value, ans::score_fields, "probabilities.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ans::blame_field(c.text, c.fields), c.blamed) << c.text;

  std::map<std::uint32_t, double> probabilities = {{1, 0.5}, {3, 0.5}};
  EXPECT_TRUE(ans::selected_level("3", probabilities, 3));
  EXPECT_FALSE(ans::selected_level("03", probabilities, 3));
  EXPECT_FALSE(ans::selected_level("+3", probabilities, 3));
  EXPECT_FALSE(ans::selected_level("2", probabilities, 2));
}

TEST(WireReaders, KindsPresenceAndDuplicates) {
  auto empty = ans::read_wire("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->model.has_value());
  EXPECT_FALSE(empty->usage.has_value());
  EXPECT_TRUE(empty->answers.empty());

  EXPECT_FALSE(ans::read_wire(R"({"answers": null})").has_value());
  auto empty_usage = ans::read_wire(R"({"usage": {}, "other": {"deep": [1, {"x": null}]}})");
  ASSERT_TRUE(empty_usage.has_value());
  EXPECT_EQ(empty_usage->usage, std::optional<ans::Usage>(ans::Usage{}));
  EXPECT_FALSE(ans::read_wire(R"({"model": "m"} [])").has_value());
  EXPECT_FALSE(ans::read_wire(R"({"usage": null, "usage": null})").has_value());
  EXPECT_TRUE(ans::read_wire(R"({"unknown": 1, "unknown": 2})").has_value());

  auto noul = ans::read_noul(R"({"type": "noul", "noul": 1, "selected": null})");
  ASSERT_TRUE(noul.has_value());
  EXPECT_EQ(*noul, (ans::NoulAnswer{1.0, std::nullopt}));
  EXPECT_EQ(ans::read_tag(R"({"type": "noul", "noul": 1})")->type, std::optional<std::string>("noul"));

  auto score = ans::read_score(R"({"score": 2, "confidence": 1, "legend": {"3": "c", "0": null},
                                    "probabilities": {"2": 0.1, "0": 0.2, "2": 0.3}})");
  ASSERT_TRUE(score.has_value());
  EXPECT_EQ(score->legend.begin()->first, 0u);
  EXPECT_EQ(score->legend.at(0).kind(), q::Entry::Kind::Null);
  EXPECT_EQ(score->probabilities, (std::map<std::uint32_t, double>{{0, 0.2}, {2, 0.3}}));
  auto without = ans::read_score(R"({"score": 2, "confidence": 1, "legend": {}})");
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(without->probabilities.empty());
  EXPECT_FALSE(ans::read_score(R"({"score": 2, "confidence": 1, "legend": {}, "probabilities": null})").has_value());

  for (std::string_view key : {"00", "+1", " 1", "1.0", "1e0", "4294967296"}) {
    EXPECT_FALSE(
        ans::read_score(R"({"score": 2, "confidence": 1, "legend": {")" + std::string(key) + R"(": "a"}})").has_value())
        << key;
  }

  ans::Usage only_cost{std::nullopt, std::nullopt, 0.5};
  EXPECT_EQ(only_cost.to_value().dump(), R"({"input_tokens":null,"output_tokens":null,"cost":0.5})");
  EXPECT_EQ((ans::Usage{3, 4, std::nullopt}).to_value().dump(), R"({"input_tokens":3,"output_tokens":4})");
  EXPECT_EQ((ans::Usage{1'000'000, 5, std::nullopt}).cost_usd(), std::optional<double>(0.042));
  EXPECT_EQ((ans::Usage{1'000'000, 5, 0.5}).cost_usd(), std::optional<double>(0.5));
  EXPECT_EQ((ans::Usage{std::nullopt, 5, std::nullopt}).cost_usd(), std::nullopt);
}

q::Questions questions_for_check() {
  q::Score five;
  for (int i = 0; i < 5; ++i) five.criteria.emplace_back(q::Entry("level"));
  return q::Questions()
      .with("done", q::Noul{})
      .with("next", q::Choice().option("a", "A").option("b", "B").option("c", "C"))
      .with("progress", five);
}

std::string check_text(std::string_view answers) {
  auto decoded = ans::KelthorneResponse::decode(raw(R"({"model": "m", "answers": )" + std::string(answers) + "}"));
  if (!decoded) return "decode: " + decoded.error().message();
  auto checked = decoded->check_against(questions_for_check());
  return checked ? std::string("ok") : checked.error().message();
}

TEST(CheckAgainst, AnswersMustFitTheQuestionsAsked) {
  const std::string done = R"("done": {"type": "noul", "noul": 0.5})";
  const auto next = [](std::string_view probabilities) {
    return R"("next": {"type": "choice", "choice": "a", "confidence": 0.5, "probabilities": )" +
           std::string(probabilities) + "}";
  };
  const auto progress = [](std::string_view legend, std::string_view probabilities) {
    return R"("progress": {"type": "score", "score": 1, "confidence": 0.5, "legend": )" + std::string(legend) +
           R"(, "probabilities": )" + std::string(probabilities) + "}";
  };
  const std::string abc = next(R"({"c": 0.2, "a": 0.5, "b": 0.3})");
  const std::string levels = progress(R"({"0": "a", "1": "b", "2": "c", "3": "d", "4": "e"})",
                                      R"({"0": 0.2, "1": 0.2, "2": 0.2, "3": 0.2, "4": 0.2})");
  const auto all = [](std::initializer_list<std::string> parts) {
    std::string out = "{";
    for (const auto& p : parts) out += (out.size() > 1 ? ", " : "") + p;
    return out + "}";
  };
  struct Case {
    std::string answers;
    std::string expected;
  };
  const Case cases[] = {
      {all({done, abc, levels}), "ok"},
      {all({done, abc, levels, R"("extra": {"type": "noul", "noul": 1})"}), "ok"},
      {all({abc, levels}), "the response has no answer named \"done\""},
      {all({R"("done": {"type": "score", "score": 1, "confidence": 1, "legend": {"1": "a"}})", abc, levels}),
       "answer \"done\" is a score answer, not a noul answer"},
      {all({done, next(R"({"a": 0.5, "b": 0.5})"), levels}),
       "the response has a missing or unreadable field at \"answers.next.probabilities\""},
      {all({done, next(R"({"a": 0.25, "b": 0.25, "c": 0.25, "d": 0.25})"), levels}),
       "the response has a missing or unreadable field at \"answers.next.probabilities.d\""},
      {all({done, next(R"({"a": 0.4, "b": 0.3, "d": 0.3})"), levels}),
       "the response has a missing or unreadable field at \"answers.next.probabilities.d\""},
      {all({done, R"("next": {"type": "noul", "noul": 1})", levels}),
       "answer \"next\" is a noul answer, not a choice answer"},
      {all({done, abc, progress(R"({"1": "a", "2": "b", "3": "c", "4": "d", "5": "e"})", "{}")}),
       "the response has a missing or unreadable field at \"answers.progress.legend\""},
      {all({done, abc, progress("{}", R"({"0": 0.25, "1": 0.25, "2": 0.25, "3": 0.25})")}),
       "the response has a missing or unreadable field at \"answers.progress.probabilities\""},
      {all({done, abc, progress("{}", "{}")}), "decode: the response has a missing or unreadable field at "
                                               "\"answers.progress.legend\""},
      {all({done, abc, progress(R"({"0": "a", "1": "b", "2": "c", "3": "d", "4": "e"})", "{}")}), "ok"},
      {all({done, next(R"({"a": 1})"), progress("{}", "{}")}),
       "decode: the response has a missing or unreadable field at \"answers.progress.legend\""},
  };
  for (const auto& c : cases) EXPECT_EQ(check_text(c.answers), c.expected) << c.answers;

  // A question written as JSON only needs an answer of its name.
  auto decoded = ans::KelthorneResponse::decode(raw(
      R"({"model": "m", "answers": {"j": {"type": "choice", "choice": "a", "confidence": 1, "probabilities": {"a": 1}}}})"));
  ASSERT_TRUE(decoded.has_value());
  const auto json_question = q::Questions().with("j",
                                                 q::Question::from_value(Json::parse(R"({"type": "noul", "odd": 1})")));
  EXPECT_TRUE(decoded->check_against(json_question).has_value());
  EXPECT_EQ(decoded->check_against(q::Questions().with("k", q::Noul{})).error().message(),
            "the response has no answer named \"k\"");
  EXPECT_TRUE(decoded->check_against(q::Questions()).has_value());
}

TEST(Lookups, TypedAnswersByName) {
  auto decoded = ans::KelthorneResponse::decode(raw(std::string(worked_example)));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ((*decoded->noul("done"))->noul, 0.92);
  EXPECT_EQ(decoded->noul("absent").error().message(), "the response has no answer named \"absent\"");
  EXPECT_EQ(decoded->noul("next").error().message(), "answer \"next\" is a choice answer, not a noul answer");
  EXPECT_EQ(decoded->score("done").error().message(), "answer \"done\" is a noul answer, not a score answer");
  EXPECT_EQ(decoded->request_id(), std::nullopt);

  auto text_service = ans::KelthorneResponse::decode(raw(R"({"model": "m", "service": "text"})"));
  EXPECT_FALSE(text_service->service().has_value());
  ans::RawResponse odd = raw("\xFFnot json");
  odd.headers.append("x-vantelby-request-id", "id\x80");
  EXPECT_EQ(odd.request_id(), std::nullopt);
  EXPECT_EQ(odd.text(), "\xEF\xBF\xBDnot json");
}

}  // namespace
