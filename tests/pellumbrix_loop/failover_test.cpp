// The failover generator over admitted routes, with scripted lanes and a journal
// that records its notes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "atif/document.h"
#include "pellumbrix_loop/failover.h"
#include "pellumbrix_loop/usage.h"
#include "platform/json_text.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace pellumbrix_loop_test {
namespace failover_tests {

using pellumbrix_loop::capacity::Json;
using pellumbrix_loop::capacity::Kind;
using pellumbrix_loop::capacity::Provider;
using pellumbrix_loop::capacity::Refusal;
using pellumbrix_loop::failover::Failover;
using pellumbrix_loop::models::Generated;

// A route with fixed values. One without a provider is written as "other" in JSON, which is how
// such a route shows up in the journal's notes.
class Route final : public pellumbrix_loop::failover::Admitted {
 public:
  Route(std::optional<Provider> provider, std::string model) : provider_(provider), model_(std::move(model)) {}
  std::optional<Provider> provider() const override { return provider_; }
  std::string model() const override { return model_; }
  Json to_json() const override {
    return Json{{"provider", provider_ ? std::string(provider_->name()) : "other"}, {"model", model_}};
  }

 private:
  std::optional<Provider> provider_;
  std::string model_;
};

// A lane that answers from a script: each step gives a record and maybe a refusal.
class ScriptedLane final : public pellumbrix_loop::failover::Lane {
 public:
  // The record and the refusal are set apart from each other, so a test can pair a success with a
  // refusal, or a failure with none, and see which pairs make the failover switch.
  struct Answer {
    Generated generated;
    std::optional<Refusal> refusal;
  };
  void will(Answer answer) { script_.push_back(std::move(answer)); }
  // Both arguments are ignored, and the call is counted before the script is looked at, so
  // unscripted calls show up in calls too. A scripted step overwrites the slot even when it has no
  // refusal, so a refusal nobody fetched can't leak into the next scripted answer.
  Generated generate(std::string_view, std::string_view) override {
    ++calls;
    // An empty script gives a failure without touching the slot. The model name "unscripted" then
    // shows in the record that a lane was asked more often than the test planned.
    if (script_.empty()) return pellumbrix_loop::failover::refused_generation("unscripted", false, "no answer");
    Answer next = std::move(script_.front());
    script_.pop_front();
    slot_ = std::move(next.refusal);
    return std::move(next.generated);
  }
  void warm(std::string_view system) override { warmed.emplace_back(system); }
  // The exchange empties the slot, so a refusal is handed out once and a second call without a new
  // answer gives nullopt.
  std::optional<Refusal> refusal() override { return std::exchange(slot_, std::nullopt); }

  int calls = 0;
  std::vector<std::string> warmed;

 private:
  std::deque<Answer> script_;
  std::optional<Refusal> slot_;
};

class RecordingJournal final : public pellumbrix_loop::failover::Journal {
 public:
  void append(const atif::document::Step& step) override { steps.push_back(step); }
  std::vector<atif::document::Step> steps;
};

// One number fills the prompt tokens, the completion tokens and the milliseconds, so a sum over
// several attempts can be checked from the script: steps of 10 and 5 must merge to 15 in each of
// them.
Generated ok(std::string model, std::uint64_t tokens, double usd) {
  Generated g;
  g.action = pellumbrix_loop::models::NextAction{"why", {"ls"}, {}, false, {}, false, "", {}};
  g.model = std::move(model);
  g.prompt_tokens = tokens;
  g.completion_tokens = tokens;
  g.usd = usd;
  g.usd_upper = usd;
  g.known_usd = usd;
  g.milliseconds = tokens;
  return g;
}

// Without a price the known cost becomes 0, while usd and usd_upper stay empty and a reason is
// given. With a price the failure is accounted like a success, since a refused attempt can still
// have cost money.
Generated failed(std::string model, std::uint64_t tokens, std::optional<double> usd) {
  Generated g = ok(std::move(model), tokens, usd.value_or(0));
  g.action = std::unexpected(std::string("limit hit"));
  g.usd = usd;
  g.usd_upper = usd;
  if (!usd) g.cost_unknown = "unknown cost";
  return g;
}

// The failover gets a clock that reads now through this fixture, so the fixture must outlive it
// and stay in place. The journal is shared, which lets a test read the notes while the failover
// still holds it. Members are destroyed in reverse order, so the environment is put back before
// the folder goes.
struct Fixture {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  std::shared_ptr<RecordingJournal> journal = std::make_shared<RecordingJournal>();
  std::uint64_t now = 1'000;

  // The standard login lookup reads login files under HOME: point it here.
  Fixture() { env.set("HOME", dir.path().string()).unset("CODEX_HOME").unset("CLAUDE_CONFIG_DIR").unset("GROK_HOME"); }

  // Routes keep the order given and are named by position: the first is "model-0", the second
  // "model-1". Tests rely on these names in notes and records.
  Failover assemble(std::vector<std::pair<std::optional<Provider>, std::shared_ptr<ScriptedLane>>> routes) {
    std::vector<Failover::Route> list;
    int n = 0;
    for (auto& [provider, lane] : routes) {
      list.push_back({std::make_shared<Route>(provider, "model-" + std::to_string(n++)), lane});
    }
    return Failover(dir.path(), std::move(list), journal, [this] { return now; });
  }
};

// Stands for a machine where no provider has a login. Tests use it when they write or read the
// capacity book directly, so that no real login can play a part.
const pellumbrix_loop::capacity::LoginLookup no_login = [](Provider) { return std::optional<std::string>(); };

TEST(FailoverTest, OneRouteWithCapacityWritesNoStartNote) {
  Fixture f;
  auto lane = std::make_shared<ScriptedLane>();
  lane->will({ok("served", 3, 0.25), std::nullopt});
  Failover failover = f.assemble({{Provider::codex, lane}});
  // With a free first route there is nothing to report, so the note on the start is left out and
  // the journal stays empty.
  failover.record_start();
  EXPECT_TRUE(f.journal->steps.empty());
  const Generated g = failover.generate("sys", "prompt");
  EXPECT_TRUE(g.action);
  EXPECT_EQ(g.model, "served");
  EXPECT_FALSE(failover.exhausted());
  failover.warm("sys");
  EXPECT_EQ(lane->warmed, std::vector<std::string>{"sys"});
}

TEST(FailoverTest, BlockedSingleRouteStartsExhausted) {
  Fixture f;
  // The last argument is when the block ends. The fixture's clock stands at 1'000, which is before
  // 5'000, so the refusal is still in force when the run starts.
  Refusal blocked(Provider::claude, Kind::usage_limit, 900, 5'000);
  // This has to come before the failover is built: the next check expects exhaustion with no
  // generate call in between, so the book must already hold the refusal.
  ASSERT_TRUE(record_with(f.dir.path(), blocked, no_login));
  auto lane = std::make_shared<ScriptedLane>();
  Failover failover = f.assemble({{Provider::claude, lane}});
  ASSERT_TRUE(failover.exhausted());
  EXPECT_EQ(failover.exhausted()->reset, 5'000u);

  failover.record_start();
  ASSERT_EQ(f.journal->steps.size(), 1u);
  const auto& step = f.journal->steps[0];
  EXPECT_EQ(step.message, "Admitted routes and their recorded capacity when the run started.");
  EXPECT_EQ(step.source, atif::document::Source::System);
  const Json& note = step.extensions->at("route_capacity");
  // The note is compared as text, so the order of its keys counts as well as their values. A null
  // starts_on says that no route could take the run.
  EXPECT_EQ(platform::json::compact(note), R"({"routes":[{"route":{"provider":"claude","model":"model-0"},"refusal":)" +
                                               platform::json::compact(to_json(blocked)) + R"(}],"starts_on":null})");

  // An exhausted run answers without asking a lane. The record still names the first route's model
  // and costs 0.0 rather than an unknown amount, because no request went out.
  const Generated g = failover.generate("sys", "prompt");
  EXPECT_EQ(lane->calls, 0);
  EXPECT_EQ(g.model, "model-0");
  EXPECT_EQ(g.action.error(), "No admitted model provider has capacity.");
  EXPECT_EQ(g.usd, 0.0);
  failover.warm("sys");
  EXPECT_TRUE(lane->warmed.empty());
}

// An empty list counts as exhausted from the start. There is no refusal to take a reset time from
// and no first route to name, hence the empty reset and the model "none".
TEST(FailoverTest, NoRoutesGiveModelNone) {
  Fixture f;
  Failover failover = f.assemble({});
  ASSERT_TRUE(failover.exhausted());
  EXPECT_EQ(failover.exhausted()->reset, std::nullopt);
  EXPECT_EQ(failover.generate("s", "p").model, "none");
}

// A switch needs a failed action and a refusal together. The first answer has just the refusal and
// the second just the failure, so all three calls must land on the first lane.
TEST(FailoverTest, RefusalWithASuccessOrAFailureWithoutRefusalStaysOnTheRoute) {
  Fixture f;
  auto a = std::make_shared<ScriptedLane>();
  auto b = std::make_shared<ScriptedLane>();
  a->will({ok("a", 1, 0.1), Refusal(Provider::codex, Kind::rate_limit, 1'000, std::nullopt)});
  a->will({failed("a", 1, 0.1), std::nullopt});
  a->will({ok("a", 1, 0.1), std::nullopt});
  Failover failover = f.assemble({{Provider::codex, a}, {Provider::claude, b}});
  EXPECT_TRUE(failover.generate("s", "p").action);
  EXPECT_FALSE(failover.generate("s", "p").action);
  EXPECT_TRUE(failover.generate("s", "p").action);
  EXPECT_EQ(a->calls, 3);
  EXPECT_EQ(b->calls, 0);
  EXPECT_TRUE(f.journal->steps.empty());
  // The refusal that came beside a success must not reach the book either, or later runs would see
  // this provider as blocked although it answered.
  EXPECT_TRUE(pellumbrix_loop::capacity::Book::load_with(f.dir.path(), no_login).refusals.empty());
}

TEST(FailoverTest, SwitchesToTheNextRouteAndSumsTheAttempts) {
  Fixture f;
  auto a = std::make_shared<ScriptedLane>();
  auto b = std::make_shared<ScriptedLane>();
  a->will({failed("a", 10, 0.5), Refusal(Provider::codex, Kind::usage_limit, 1'000, 4'000)});
  b->will({ok("b", 5, 0.25), std::nullopt});
  Failover failover = f.assemble({{Provider::codex, a}, {Provider::claude, b}});
  const Generated g = failover.generate("s", "p");
  EXPECT_TRUE(g.action);
  EXPECT_EQ(g.model, "b");
  // Both attempts count: 10 + 5 tokens and 0.5 + 0.25 dollars. These amounts are exact in binary,
  // so comparing with 0.75 needs no tolerance. The model is that of the last attempt.
  EXPECT_EQ(g.prompt_tokens, 15u);
  EXPECT_EQ(g.milliseconds, 15u);
  EXPECT_EQ(g.usd, 0.75);
  EXPECT_EQ(g.known_usd, 0.75);
  EXPECT_EQ(failover.current(), 1u);

  const auto book = pellumbrix_loop::capacity::Book::load_with(f.dir.path(), no_login);
  ASSERT_EQ(book.refusals.size(), 1u);
  EXPECT_EQ(book.refusals[0].provider, Provider::codex);
  ASSERT_EQ(f.journal->steps.size(), 1u);
  EXPECT_EQ(f.journal->steps[0].message,
            "The provider refused for a usage or rate limit; the run switches to the next admitted route.");
  const Json& note = f.journal->steps[0].extensions->at("route_switch");
  EXPECT_EQ(note.at("from").at("model"), "model-0");
  EXPECT_EQ(note.at("to").at("model"), "model-1");
  EXPECT_EQ(note.at("capacity_book"), "recorded");
  // The end of the block is passed on from the lane's refusal unchanged.
  EXPECT_EQ(note.at("refusal").at("until"), 4'000);
  // Iterating gives the keys in the order they were written, which is part of the note's format
  // and is checked here along with the set of keys.
  std::vector<std::string> keys;
  for (const auto& [key, value] : note.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "refusal", "capacity_book"}));
}

TEST(FailoverTest, ReturnsToThePrimaryOnceItsRefusalHasPassed) {
  Fixture f;
  auto a = std::make_shared<ScriptedLane>();
  auto b = std::make_shared<ScriptedLane>();
  a->will({failed("a", 1, 0.0), Refusal(Provider::codex, Kind::rate_limit, 1'000, 1'100)});
  b->will({ok("b", 1, 0.0), std::nullopt});
  // By the second generate call the clock is at 1'200: the first route's block ended at 1'100,
  // while this refusal would hold the second route until 1'300. So the first route is the one with
  // capacity, and the name "a-again" proves its lane was called a second time.
  b->will({failed("b", 1, 0.0), Refusal(Provider::claude, Kind::rate_limit, 1'200, 1'300)});
  a->will({ok("a-again", 1, 0.0), std::nullopt});
  Failover failover = f.assemble({{Provider::codex, a}, {Provider::claude, b}});
  EXPECT_EQ(failover.generate("s", "p").model, "b");
  // The failover reads the time through the fixture, so this assignment moves its clock without
  // building it anew.
  f.now = 1'200;
  EXPECT_EQ(failover.generate("s", "p").model, "a-again");
  EXPECT_EQ(failover.current(), 0u);
}

TEST(FailoverTest, TheRunsOwnRefusalBlocksItsProviderEvenWhenTheBookCannotBeWritten) {
  Fixture f;
  const auto folder = f.dir / "books";
  // A plain file takes the place of the folder, so creating the folder fails and the book can't be
  // written. The refusal then lives just in the failover's own memory.
  f.dir.write("books", "a file where the folder should be");
  auto a = std::make_shared<ScriptedLane>();
  auto same = std::make_shared<ScriptedLane>();
  auto other = std::make_shared<ScriptedLane>();
  a->will({failed("a", 1, 0.0), Refusal(Provider::codex, Kind::rate_limit, 1'000, std::nullopt)});
  other->will({ok("other", 1, 0.0), std::nullopt});
  // The first two routes share a provider. A refusal blocks the provider and not the single route,
  // so "m1" must be skipped unasked and the run moves on to "m2", which has no provider.
  std::vector<Failover::Route> list = {{std::make_shared<Route>(Provider::codex, "m0"), a},
                                       {std::make_shared<Route>(Provider::codex, "m1"), same},
                                       {std::make_shared<Route>(std::nullopt, "m2"), other}};
  Failover failover(folder, std::move(list), f.journal, [&] { return f.now; });
  EXPECT_EQ(failover.generate("s", "p").model, "other");
  EXPECT_EQ(same->calls, 0);
  const Json& note = f.journal->steps.at(0).extensions->at("route_switch");
  // Losing the book doesn't stop the switch. The note carries the reason in place of "recorded",
  // so the journal tells that other runs won't find this refusal.
  EXPECT_EQ(note.at("capacity_book"), Json({{"unrecorded", "cannot create " + folder.string()}}));
  EXPECT_EQ(note.at("to").at("provider"), "other");
}

TEST(FailoverTest, EveryRouteRefusingExhaustsTheRunWithTheEarliestReset) {
  Fixture f;
  auto a = std::make_shared<ScriptedLane>();
  auto b = std::make_shared<ScriptedLane>();
  a->will({failed("a", 2, std::nullopt), Refusal(Provider::codex, Kind::usage_limit, 1'000, 9'000)});
  b->will({failed("b", 3, 0.5), Refusal(Provider::claude, Kind::rate_limit, 1'000, 7'000)});
  Failover failover = f.assemble({{Provider::codex, a}, {Provider::claude, b}});
  const Generated g = failover.generate("s", "p");
  // When the last route refuses too, the caller gets the last attempt's model and error with the
  // totals of both: 2 + 3 tokens. One unpriced attempt makes the total cost unknown, while the 0.5
  // that is known is kept.
  EXPECT_EQ(g.model, "b");
  EXPECT_EQ(g.action.error(), "limit hit");
  EXPECT_EQ(g.prompt_tokens, 5u);
  EXPECT_EQ(g.usd, std::nullopt);
  EXPECT_EQ(g.known_usd, 0.5);
  EXPECT_EQ(g.cost_unknown, "unknown cost");
  ASSERT_TRUE(failover.exhausted());
  // The earlier of 9'000 and 7'000, the first moment at which a provider has capacity again.
  EXPECT_EQ(failover.exhausted()->reset, 7'000u);
  ASSERT_EQ(f.journal->steps.size(), 2u);
  const Json& last = f.journal->steps[1].extensions->at("route_exhausted");
  EXPECT_EQ(f.journal->steps[1].message,
            "The provider refused for a usage or rate limit, and no admitted route has capacity.");
  EXPECT_EQ(last.at("resets_at"), 7'000);
  std::vector<std::string> keys;
  for (const auto& [key, value] : last.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "refusal", "resets_at", "capacity_book"}));

  // A further call reports the exhaustion itself and names the first route, no longer the
  // provider's own error. The lanes keep their two calls.
  const Generated after = failover.generate("s", "p");
  EXPECT_EQ(after.action.error(), "No admitted model provider has capacity.");
  EXPECT_EQ(after.model, "model-0");
  EXPECT_EQ(a->calls + b->calls, 2) << "exhaustion is final";
}

TEST(FailoverTest, TheUsageBookCompletesARefusalWithoutReset) {
  Fixture f;
  // Recorded before the refusal arrives, since the failover looks here when a refusal names no
  // end. The window's 6'000 is the time expected back below.
  ASSERT_TRUE(pellumbrix_loop::usage::record_reported(
      f.dir.path(), Provider::claude, {pellumbrix_loop::usage::WindowName::five_hour, 0.99, 6'000, 18'000}, 990));
  auto a = std::make_shared<ScriptedLane>();
  a->will({failed("a", 1, 0.0), Refusal(Provider::claude, Kind::rate_limit, 1'000, std::nullopt)});
  Failover failover = f.assemble({{Provider::claude, a}});
  failover.generate("s", "p");
  ASSERT_EQ(failover.refusals().size(), 1u);
  // The window found in the usage book changes both fields: the refusal came in as a rate limit
  // without an end and is kept as a usage limit until 6'000.
  EXPECT_EQ(failover.refusals()[0].kind, Kind::usage_limit);
  EXPECT_EQ(failover.refusals()[0].until, 6'000u);
  EXPECT_EQ(failover.exhausted()->reset, 6'000u);
}

TEST(FailoverTest, SharedRecords) {
  using pellumbrix_loop::failover::merge;
  using pellumbrix_loop::failover::refused_generation;
  // The flag tells whether a request was interrupted. False means there is nothing to pay, so the
  // cost is a known zero; true leaves it unknown and gives a reason.
  const Generated plain = refused_generation("m", false, "why");
  EXPECT_EQ(plain.usd, 0.0);
  EXPECT_EQ(plain.usd_upper, 0.0);
  EXPECT_EQ(plain.cost_unknown, std::nullopt);
  EXPECT_EQ(platform::json::compact(to_json(plain)),
            R"({"action":{"Err":"why"},"model":"m","prompt_tokens":0,"completion_tokens":0,"usd":0.0,)"
            R"("known_usd":0.0,"cost_unknown":null,"usd_upper":0.0,"cost_basis":"list_price","milliseconds":0})");
  const Generated interrupted = refused_generation("m", true, "why");
  EXPECT_EQ(interrupted.usd, std::nullopt);
  EXPECT_EQ(interrupted.usd_upper, std::nullopt);
  EXPECT_EQ(interrupted.cost_unknown, "interrupted model request may still consume tokens");

  Generated first = failed("x", 1, std::nullopt);
  first.cost_unknown = "first";
  Generated second = failed("y", 2, std::nullopt);
  second.cost_unknown = "second";
  // Reasons for unknown costs are joined in the order of the attempts, so neither is lost.
  EXPECT_EQ(merge(first, second).cost_unknown, "first; second");
  // With no earlier attempt the record comes back unchanged, which lets the first attempt go
  // through the same merge as later ones.
  EXPECT_EQ(merge(std::nullopt, second), second);
  const Generated priced = ok("p", 1, 0.5);
  Generated unpriced = failed("u", 1, std::nullopt);
  // An unknown cost wins over a known one in the total, yet the known 0.5 stays visible, and the
  // model is taken from the later record.
  const Generated mixed = merge(priced, unpriced);
  EXPECT_EQ(mixed.usd, std::nullopt);
  EXPECT_EQ(mixed.known_usd, 0.5);
  EXPECT_EQ(mixed.model, "u");
}

}  // namespace failover_tests
}  // namespace pellumbrix_loop_test
