// The task record: its prompt and trace names, its exact compact text, and its
// closed reader with the null-versus-absent rules of each member.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "quorb/fixtures.h"
#include "quorb/task/record.h"

namespace {

namespace fx = quorb::task::fixtures;
namespace qt = quorb::task;

TEST(QuorbTaskRecord, EffectivePromptTakesTheLatestByRevision) {
  struct Case {
    std::string name;
    std::vector<qt::Correction> corrections;
    std::vector<qt::FollowUp> follow_ups;
    std::string expected;
  };
  // Corrections hold revision, prompt and reason; follow-ups hold revision and prompt. The higher
  // revision wins across both lists: with corrections 4 and 7 and a follow-up at 5, the answer is
  // "c7". On a tie, as with 5 and 5, the correction is taken, and with both lists empty the
  // intent's own prompt stands.
  const Case cases[] = {
      {"neither", {}, {}, fx::repository_intent().prompt},
      {"corrections only", {{2, "c2", "r"}, {3, "c3", "r"}}, {}, "c3"},
      {"follow-up after the correction", {{4, "c4", "r"}}, {{5, "f5"}}, "f5"},
      {"correction after the follow-up", {{4, "c4", "r"}, {7, "c7", "r"}}, {{5, "f5"}}, "c7"},
      {"equal revisions", {{5, "c5", "r"}}, {{5, "f5"}}, "c5"},
      {"follow-ups only", {}, {{2, "f2"}, {4, "f4"}}, "f4"},
  };
  for (const auto& c : cases) {
    qt::Task task = fx::submitted();
    task.corrections = c.corrections;
    task.follow_ups = c.follow_ups;
    EXPECT_EQ(task.effective_prompt(), c.expected) << c.name;
  }
  qt::Task t7 = fx::submitted("t7");
  // The name is the task id, the number without padding, then a fixed ending.
  EXPECT_EQ(t7.trace_file(1), "t7.1.atif.jsonl");
  EXPECT_EQ(t7.trace_file(64), "t7.64.atif.jsonl");
}

TEST(QuorbTaskRecord, WritesOnlyTheMembersItHas) {
  qt::Task task = fx::submitted("t1");
  nlohmann::ordered_json value = task.to_json();
  std::vector<std::string> keys;
  // An ordered_json keeps insertion order, so comparing this list pins the order of members as
  // well as their presence. Empty lists and an unset run are left out, while an unset cancellation
  // reason is still written as null.
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "revision", "intent", "intent_digest", "status", "execution",
                                            "checks", "cancellation_reason"}));
  EXPECT_TRUE(value["cancellation_reason"].is_null());

  // Control characters take lower-case escapes; "/" and non-ASCII stay raw.
  task.cancellation_reason = "a\x1f/é\"\\";
  task.corrections = {{2, "p", "r"}};
  task.follow_ups = {{3, "f"}};
  const std::string text = task.compact();
  // The closing brace in the expected text proves that follow_ups comes last when there are no
  // runs.
  EXPECT_NE(
      text.find(R"("cancellation_reason":"a\u001f/é\"\\","corrections":[{"revision":2,"prompt":"p","reason":"r"}],)"
                R"("follow_ups":[{"revision":3,"prompt":"f"}]})"),
      std::string::npos)
      << text;
  auto read = qt::Task::from_json(fx::parse(text));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, task);

  qt::Task with_runs = fx::submitted("t1");
  // The admission is built from a grant for this same task. The run must be set before the next
  // statement copies it into earlier, so that both members take part in the round trip.
  with_runs.run = quorb::task::owner::Run{.epoch = 1,
                                          .admission = fx::admission_for(with_runs, fx::grant_for(with_runs))};
  with_runs.earlier.push_back(*with_runs.run);
  read = qt::Task::from_json(fx::parse(with_runs.compact()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, with_runs);
}

TEST(QuorbTaskRecord, ReadingRules) {
  const std::string base = fx::submitted("t1").compact();
  // Replaces the first match only. If the wanted text is not in the base record, find gives npos
  // and replace throws std::out_of_range, so a case that no longer fits fails loudly instead of
  // testing an unchanged record.
  auto with = [&base](std::string_view from, std::string_view to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The end of the base record, brace included; swapping it adds members after the last one.
  const std::string tail = R"("cancellation_reason":null})";
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // Null reads as absent for run and cancellation_reason but is refused for the three lists.
  // Unknown members are refused too, status must match exactly, and revision must be a
  // non-negative integer: 1.0 fails although its value is whole. The "revision" cases change the
  // task's own number, since it is the second member and so the first match.
  const Case cases[] = {
      {"reason left out", with(R"(,"cancellation_reason":null)", ""), true},
      {"corrections empty", with(tail, R"("cancellation_reason":null,"corrections":[]})"), true},
      {"corrections null", with(tail, R"("cancellation_reason":null,"corrections":null})"), false},
      {"follow_ups null", with(tail, R"("cancellation_reason":null,"follow_ups":null})"), false},
      {"earlier null", with(tail, R"("cancellation_reason":null,"earlier":null})"), false},
      {"run null", with(tail, R"("cancellation_reason":null,"run":null})"), true},
      {"top-level title", with(tail, R"("cancellation_reason":null,"title":"x"})"), false},
      {"status with a capital", with(R"("queued")", R"("Queued")"), false},
      {"status with a leading space", with(R"("queued")", R"(" queued")"), false},
      {"status as null", with(R"("queued")", "null"), false},
      {"revision -1", with(R"("revision":1)", R"("revision":-1)"), false},
      {"revision 1.0", with(R"("revision":1)", R"("revision":1.0)"), false},
      {"missing intent digest", with(R"("intent_digest")", R"("intent_hash")"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(qt::Task::from_json(fx::parse(c.text)).has_value(), c.reads) << c.name;

  auto absent = qt::Task::from_json(fx::parse(with(R"(,"cancellation_reason":null)", "")));
  auto null = qt::Task::from_json(fx::parse(base));
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(*absent, *null);
  // Writing puts the null back, so a record read without the member still returns to the one
  // compact form.
  EXPECT_EQ(absent->compact(), base);

  // A revision beyond 64 bits never reads, even from a reader that keeps wide numbers.
  nlohmann::ordered_json wide = fx::parse(base);
  // This is 2 to the power 64, one more than the largest unsigned 64-bit value, and a double holds
  // it exactly.
  wide["revision"] = 18446744073709551616.0;
  EXPECT_FALSE(qt::Task::from_json(wide));
}

TEST(QuorbTaskRecord, MapsOfTasksReadByIdAndFailOnTheFirstBadRecord) {
  const std::string one = fx::submitted("a").compact();
  const std::string two = fx::submitted("b").compact();
  auto map = qt::tasks_from_json(fx::parse("{\"b\":" + two + ",\"a\":" + one + "}"));
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  // The text lists "b" first, yet iteration starts at "a": the map is ordered by id and not by
  // position.
  EXPECT_EQ(map->begin()->first, "a");
  // One unreadable record refuses the whole map, even though "a" reads well, so a caller does not
  // get a partial set.
  EXPECT_FALSE(qt::tasks_from_json(fx::parse("{\"a\":" + one + ",\"b\":{}}")));
  // An empty array is not taken for an empty map; the outer value must be an object.
  EXPECT_FALSE(qt::tasks_from_json(fx::parse("[]")));
}

}  // namespace
