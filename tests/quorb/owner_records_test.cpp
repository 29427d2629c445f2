// The run, result and admission records, the cost in micro-dollars, the digest
// form, and the owner event reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "quorb/fixtures.h"
#include "quorb/task/owner/event.h"

namespace {

namespace fx = quorb::task::fixtures;
namespace qo = quorb::task::owner;

TEST(QuorbOwnerCost, FromUsdRoundsHalvesAwayAndStaysReadable) {
  struct Case {
    std::optional<double> usd;
    std::optional<std::uint64_t> micros;
  };
  // A micro-dollar is a millionth of a dollar: 0.0000025 is 2.5 and gives 3, where rounding halves
  // to even would give 2, and 0.0000001 is 0.1 and gives 0. Negative zero counts as zero, but a
  // true negative, an infinity or a NaN has no price. The last row comes to 2e19, more than 64
  // bits hold, so the range has to be tested before the conversion to an integer.
  const Case cases[] = {
      {0.0000025, 3},
      {0.0000015, 2},
      {0.0000001, 0},
      {1.25, 1'250'000},
      {-0.0, 0},
      {-0.01, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nan(""), std::nullopt},
      {std::nullopt, std::nullopt},
      {9'000'000'000.0, 9'000'000'000'000'000ULL},
      // Beyond what a stored record can hold: cannot be priced, never saturated.
      {9'100'000'000.0, std::nullopt},
      {20'000'000'000'000.0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The second amount stays at one dollar, which shows that an engine cost without a price
    // leaves the other side's 1,000,000 untouched.
    const auto cost = qo::Cost::from_usd(c.usd, 1.0);
    EXPECT_EQ(cost.engine_microusd, c.micros) << (c.usd ? *c.usd : -1);
    EXPECT_EQ(cost.orwick_microusd, 1'000'000u);
  }
}

TEST(QuorbOwnerCost, ConsistencyOfTheResultsCostFields) {
  using Amount = std::optional<std::uint64_t>;
  constexpr std::uint64_t max = qo::max_recorded_microusd;
  struct Case {
    Amount engine, orwick, total;
    std::string status;
    bool consistent;
  };
  // "priced" needs both parts and their sum, 5 + 7 = 12. "partial" needs exactly one part and
  // "unknown" none, and neither may carry a total, not even 0. The sum is capped, so max and 1
  // give max, yet a single part above max is refused even when the total is max. The status is
  // compared with its case.
  const Case cases[] = {
      {5, 7, 12, "priced", true},
      {5, 7, 13, "priced", false},
      {5, 7, std::nullopt, "priced", false},
      {5, 7, 12, "Priced", false},
      {5, 7, 12, "partial", false},
      {5, std::nullopt, std::nullopt, "partial", true},
      {std::nullopt, 7, std::nullopt, "partial", true},
      {5, std::nullopt, 5, "partial", false},
      {std::nullopt, std::nullopt, std::nullopt, "unknown", true},
      {std::nullopt, std::nullopt, 0, "unknown", false},
      {max, 1, max, "priced", true},
      {max + 1, 1, max, "priced", false},
  };
  for (const auto& c : cases) {
    qo::ResultRecord r = fx::result();
    r.engine_microusd = c.engine;
    r.orwick_microusd = c.orwick;
    r.cost_microusd = c.total;
    r.cost_status = c.status;
    EXPECT_EQ(r.cost_consistent(), c.consistent) << c.status << " " << c.total.value_or(0);
  }
  qo::ResultRecord r = fx::result();
  // set_cost derives total and status together: max + 5 is capped at max and still passes the
  // consistency test. The second call must also clear the total that the first one left, or a
  // partial cost would carry a sum.
  r.set_cost(qo::Cost{max, 5});
  EXPECT_EQ(r.cost_microusd, max);
  EXPECT_EQ(r.cost_status, "priced");
  EXPECT_TRUE(r.cost_consistent());
  r.set_cost(qo::Cost{std::nullopt, 5});
  EXPECT_EQ(r.cost_status, "partial");
  EXPECT_FALSE(r.cost_microusd);
}

TEST(QuorbOwnerRecords, HexDigestForm) {
  // The form is 64 hex digits of either case, bare or after "sha256:". "sha25" is shorter than the
  // prefix itself, so a prefix test may not assume that many characters.
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, 'a'), true},
      {"sha256:" + std::string(64, 'F'), true},
      {std::string(63, 'a'), false},
      {"sha256:" + std::string(65, 'a'), false},
      {"sha512:" + std::string(64, 'a'), false},
      {"sha25", false},
      {std::string(63, 'a') + "g", false},
  };
  for (const auto& [text, form] : cases) EXPECT_EQ(qo::hex_digest(text), form) << text;
}

TEST(QuorbOwnerRecords, ResultAndRunWriteTheirMembersAndReadClosed) {
  // A result without an exit code or cost shows two ways of writing absence: exit code, snapshot
  // and artifact members are written as null, while the amounts, payer and payer keys are left
  // out. That gives the 11 members, and the exact text pins their order as well.
  const qo::ResultRecord plain = fx::result(std::nullopt);
  const nlohmann::ordered_json value = plain.to_json();
  EXPECT_EQ(value.size(), 11u);
  EXPECT_EQ(plain.to_json().dump(),
            R"({"ending":"model_finished","exit_code":null,"stop_requested":false,"group_clear":true,)"
            R"("elapsed_ms":1200,"trace_digest":")" +
                fx::prefixed_digest('f') +
                R"(","candidate_snapshot":null,"artifact_file":null,"artifact_digest":null,)"
                R"("output_incomplete":false,"cost_status":"unknown"})");

  qo::ResultRecord paid = plain;
  paid.set_cost(qo::Cost{5, 7});
  paid.payer = model_access::Paid::theirs;
  paid.payer_keys = {{model_access::Provider::openrouter, "0a0b0c0d"}, {model_access::Provider::vercel, "01020304"}};
  auto read = qo::ResultRecord::from_json(fx::parse(paid.to_json().dump()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, paid);
  qo::ResultRecord swapped = paid;
  // Equality counts the order of the payer keys, so whoever builds the list must keep it stable.
  std::swap(swapped.payer_keys[0], swapped.payer_keys[1]);
  EXPECT_NE(swapped, paid);

  // Reads back a copy of the plain result with one member changed. A discarded value is the marker
  // for removing the member, since null is itself a value worth testing.
  auto edited = [&value](std::string_view key, const nlohmann::ordered_json& to) {
    nlohmann::ordered_json copy = value;
    if (to.is_discarded()) {
      copy.erase(std::string(key));
    } else {
      copy[std::string(key)] = to;
    }
    return qo::ResultRecord::from_json(copy);
  };
  const auto erase = nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  // A nullable member may be missing altogether, while output_incomplete may not. The exit code is
  // bounded as a signed 32-bit number: 2147483648 is one past the largest.
  EXPECT_TRUE(edited("exit_code", erase));
  EXPECT_TRUE(edited("payer_keys", erase));
  EXPECT_FALSE(edited("output_incomplete", erase));
  EXPECT_FALSE(edited("extra", 1));
  EXPECT_FALSE(edited("exit_code", 2147483648LL));
  EXPECT_FALSE(edited("elapsed_ms", -1));

  const quorb::task::Task task = fx::submitted("t1");
  const qo::Run run{.epoch = 1, .admission = fx::admission_for(task, fx::grant_for(task))};
  const nlohmann::ordered_json run_value = run.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, member] : run_value.items()) keys.push_back(key);
  // Unlike the result, a run writes each of its seven members even when unset, as null, and in
  // this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"epoch", "admission", "effect_id", "result", "process_id",
                                            "recovery_reason", "check_report"}));
  for (const char* key : {"effect_id", "result", "process_id", "recovery_reason", "check_report"}) {
    EXPECT_TRUE(run_value[key].is_null()) << key;
  }
  auto run_edited = [&run_value](std::string_view key, const nlohmann::ordered_json& to) {
    nlohmann::ordered_json copy = run_value;
    copy[std::string(key)] = to;
    return qo::Run::from_json(copy);
  };
  // 4294967295 is the largest unsigned 32-bit number and still reads; one more is refused instead
  // of wrapping to 0. An unknown member is refused even when its value is null.
  EXPECT_TRUE(run_edited("process_id", 4294967295ULL));
  EXPECT_FALSE(run_edited("process_id", 4294967296ULL));
  EXPECT_FALSE(run_edited("epoch", -1));
  EXPECT_FALSE(run_edited("extra", nullptr));
  auto back = qo::Run::from_json(run_value);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, run);
}

TEST(QuorbOwnerRecords, AdmissionReadsInAnyOrderAndNeedsAllThirteen) {
  const quorb::task::Task task = fx::submitted("t1");
  const qo::Admission admission = fx::admission_for(task, fx::grant_for(task, fx::requirements()));
  const nlohmann::ordered_json value = admission.to_json();
  // ordered_json keeps insertion order, so this object really holds the members backwards; the
  // default json type would sort them by key. The equal compact text afterwards shows that writing
  // follows a fixed order and not the order read.
  nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
  std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
  for (const auto& [key, member] : value.items()) members.emplace_back(key, member);
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed[it->first] = it->second;
  auto read = qo::Admission::from_json(reversed);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, admission);
  EXPECT_EQ(read->compact(), admission.compact());
  // Every member is dropped in turn, so a member added to the admission is covered here without a
  // new row.
  for (const auto& [key, member] : value.items()) {
    nlohmann::ordered_json missing = value;
    missing.erase(key);
    EXPECT_FALSE(qo::Admission::from_json(missing)) << key;
  }
  nlohmann::ordered_json extra = value;
  extra["note"] = "x";
  EXPECT_FALSE(qo::Admission::from_json(extra));
}

TEST(QuorbOwnerRecords, EventsNameTheirKindAndCloseOnlyKindsWithAField) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Kinds without a field ignore extra members, but effect_intent refuses them and also needs its
  // effect_id. The type may stand after the other members, so the reader must find it before it
  // judges the rest. 4294967296 does not fit a 32-bit process id.
  const Case cases[] = {
      {R"({"type":"check_intent","extra":1})", true},
      {R"({"extra":1,"type":"owner_lost"})", true},
      {R"({"type":"effect_intent","effect_id":"t1:1:command"})", true},
      {R"({"effect_id":"t1:1:command","type":"effect_intent"})", true},
      {R"({"type":"effect_intent","effect_id":"t1:1:command","extra":1})", false},
      {R"({"type":"effect_intent"})", false},
      {R"({"type":"spawned","process_id":4294967296})", false},
      {R"({"type":"spawned","process_id":12})", true},
      {R"({"type":"paused"})", false},
      {R"({"type":1})", false},
      {R"({"kind":"owner_lost"})", false},
      {R"(["owner_lost"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qo::Event::from_json(fx::parse(c.text)).has_value(), c.reads) << c.text;

  // The record around the event is closed whatever the event's kind: owner_lost alone would
  // tolerate an extra member, yet a missing epoch or an extra member beside the event fails the
  // record.
  const qo::Record record{7, "t1", 2, qo::Event{qo::Event::CheckOwnerLost{}}};
  EXPECT_EQ(record.compact(), R"({"sequence":7,"task_id":"t1","epoch":2,"event":{"type":"check_owner_lost"}})");
  auto read = qo::Record::from_json(fx::parse(record.compact()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, record);
  EXPECT_FALSE(qo::Record::from_json(fx::parse(R"({"sequence":7,"task_id":"t1","event":{"type":"owner_lost"}})")));
  EXPECT_FALSE(qo::Record::from_json(
      fx::parse(R"({"sequence":7,"task_id":"t1","epoch":1,"event":{"type":"owner_lost"},"x":0})")));
  const qo::Record effect{8, "t1", 1, qo::Event{qo::Event::EffectIntent{"t1:1:command"}}};
  EXPECT_EQ(effect.compact(),
            R"({"sequence":8,"task_id":"t1","epoch":1,"event":{"type":"effect_intent","effect_id":"t1:1:command"}})");
}

}  // namespace
