// The usage block of a delegated turn and the usage of its agent dispatches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"
#include "quorb_delegate/usage.h"

namespace usage_test {

namespace usage = quorb_delegate::usage;
using atif::document::Call;
using atif::document::Outcome;
using atif::document::Source;
using atif::document::Step;
using Json = nlohmann::ordered_json;

// Builds a generation: an agent step that carries token counts. What the provider said about cost,
// attempts and cached input goes in through `extensions`; left empty, it stands for a call whose
// cost was not reported.
Step generation(std::uint64_t in, std::uint64_t out, Json extensions = Json::object()) {
  Step step = Step::said(Source::Agent, "");
  step.tokens = atif::document::Tokens{in, out};
  step.extensions = std::move(extensions);
  return step;
}

// A failed generation comes from the system, not the agent, and has no token counts, so its ledger
// entry has no token members either. Its `extensions` can say that it was not billed; without that
// the charge is unknown.
Step failed_generation(Json extensions = Json::object()) {
  Step step = Step::said(Source::System, "generation failed: 500");
  step.extensions = std::move(extensions);
  return step;
}

// Builds a decision call. The id and the 7 milliseconds are fixed, so decisions in one trajectory
// share an id, and the pinned block at the end shows the same one three times.
Step decision(Outcome outcome, Json orwick_usage) {
  Call call;
  call.id = "orwick_recipe_class-1";
  call.name = "orwick_recipe_class";
  call.outcome = outcome;
  call.milliseconds = 7;
  call.extra = Json{{"schema", "velquarine.decision-call.v1"}};
  Step step = Step::called(std::move(call));
  // A null usage leaves the member out altogether instead of storing a null, which gives the case
  // of a request that recorded no usage.
  if (!orwick_usage.is_null()) step.extensions = Json{{"orwick_usage", std::move(orwick_usage)}};
  return step;
}

// Builds a delegate call from the given members. The schema is set last, so `extra` cannot replace
// it, and it is what marks the call as a dispatch. No duration is set, which is why the pinned
// dispatches show 0 milliseconds.
Step dispatch(Json extra, Outcome outcome = Outcome::Completed) {
  Call call;
  call.id = "delegate-1";
  call.name = "delegate";
  call.outcome = outcome;
  extra["schema"] = "velquarine.delegate-call.v1";
  call.extra = std::move(extra);
  return Step::called(std::move(call));
}

TEST(TurnUsage, AnEmptyTrajectoryCostsNothing) {
  // `usage` returns a `Block`; storing it in a `Json` converts it, so that members can be looked
  // up by name.
  const Json block = usage::usage({}, false);
  EXPECT_EQ(block["tokens"]["input"], 0);
  // A cache count of null means that nothing was reported, as opposed to the input sum, which is a
  // known 0.
  EXPECT_EQ(block["tokens"]["cache"], Json());
  // With no calls there is no unknown charge, so the cost is a definite 0.0 and not null.
  EXPECT_EQ(block["cost"]["amount_usd"], 0.0);
  EXPECT_EQ(block["cost"]["provenance"], "mixed");
  EXPECT_EQ(block["calls"].dump(),
            R"({"generation":0,"decisions":0,"decisions_skipped":0,"delegates":0,"failed":0,"retries":0})");
  EXPECT_EQ(block["components"]["generation"]["cost_provenance"], "provider_reported");
  EXPECT_EQ(block["components"]["orwick"]["cost_usd"], 0.0);
  EXPECT_EQ(block["components"]["orwick"]["input_tokens"], 0);
  EXPECT_FALSE(block["components"].contains("delegate"));
  EXPECT_EQ(block["ledger"], Json::array());
  // The flag asks for the delegate component even when no dispatch was made. Without it the
  // component is left out, as checked above; with it the agent is null, since there is none to
  // name.
  const Json flagged = usage::usage({}, true);
  EXPECT_EQ(flagged["components"]["delegate"]["cost_provenance"], "none");
  EXPECT_EQ(flagged["components"]["delegate"]["agent"], Json());
}

TEST(TurnUsage, GenerationsAreSummedAndUnknownCostsStayNull) {
  // The first two generations report whole microdollars. The third gives 5.0, a floating-point
  // number, which does not count as a reported cost, so one unpriced call is enough to make the
  // sum unknown.
  const std::vector<Step> steps{
      generation(10, 2, {{"cost_microusd", 1500}, {"attempts", 3}, {"cached_tokens", 10}}),
      generation(20, 3, {{"cost_microusd", 2500}, {"attempts", 0}}),
      generation(5, 1, {{"cost_microusd", 5.0}}),
  };
  const Json block = usage::usage(steps, false);
  const Json& generation_block = block["components"]["generation"];
  EXPECT_EQ(generation_block["cost_usd"], Json());
  // The known part is kept even though the full cost is null: 1500 + 2500 = 4000 microdollars,
  // which is 0.004 dollars.
  EXPECT_DOUBLE_EQ(generation_block["cost_lower_bound_usd"].get<double>(), 0.004);
  EXPECT_EQ(generation_block["unpriced_calls"], 1);
  // One of the three generations reported cached tokens. A sum over that one alone would look
  // complete, so the field is null.
  EXPECT_EQ(generation_block["cached_input_tokens"], Json());
  EXPECT_EQ(block["cost"]["amount_usd"], Json());
  EXPECT_EQ(block["cost"]["provenance"], "unknown");
  // Retries are the attempts beyond the first: 3 attempts give 2, and 0 attempts give 0 instead of
  // wrapping below zero. The third step has no count and adds nothing.
  EXPECT_EQ(block["calls"]["retries"], 2);
  EXPECT_EQ(block["tokens"]["input"], 35);
  EXPECT_EQ(block["ledger"][2]["charge"], "unknown");
  EXPECT_EQ(block["ledger"][2]["basis"], "the door reported no cost");
  // Ids count from 1, so ledger entry 0 is "generation-1".
  EXPECT_EQ(block["ledger"][0]["id"], "generation-1");
}

TEST(TurnUsage, FailedGenerationsAndDecisionsAreCharged) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // A null amount means that the cost is not known; 0.0 means that it is known to be nothing.
    // The cases keep these two apart.
    Json amount;
    std::uint64_t unknown_calls;
    std::uint64_t failed;
  };
  // A decision is priced at 0.042 dollars per million input tokens, so a million gives 0.042. One
  // marked "priced" without a token count cannot be worked out and counts as unknown. The skipped
  // decision has the outcome `Failed`, but as it was not sent it adds nothing to the failures.
  const std::vector<Case> cases{
      {"a failed generation billed nothing", {failed_generation({{"charge", "zero"}})}, 0.0, 0, 1},
      {"a failed generation of unknown charge", {failed_generation()}, Json(), 1, 1},
      {"priced without input tokens", {decision(Outcome::Completed, {{"charge", "priced"}})}, Json(), 1, 0},
      {"a failed request without usage", {decision(Outcome::Failed, nullptr)}, Json(), 1, 1},
      {"a skipped decision",
       {decision(Outcome::Failed, {{"charge", "zero"}, {"basis", "not sent: the episode deadline left no time"}})},
       0.0,
       0,
       0},
      {"a million input tokens",
       {decision(Outcome::Completed, {{"charge", "priced"}, {"input_tokens", 1'000'000}})},
       0.042,
       0,
       0},
  };
  for (const auto& c : cases) {
    const Json block = usage::usage(c.steps, false);
    // Null is compared on its own, because `get<double>` throws on a null value.
    if (c.amount.is_null()) {
      EXPECT_EQ(block["cost"]["amount_usd"], Json()) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(block["cost"]["amount_usd"].get<double>(), c.amount.get<double>()) << c.name;
    }
    EXPECT_EQ(block["cost"]["unknown_calls"], c.unknown_calls) << c.name;
    EXPECT_EQ(block["calls"]["failed"], c.failed) << c.name;
  }
  // The index refers to the position in the table: 4 is "a skipped decision". A case inserted
  // before it has to move this number and the 3 below.
  const Json skipped = usage::usage(std::vector<Step>{cases[4].steps}, false);
  EXPECT_EQ(skipped["calls"]["decisions_skipped"], 1);
  // A skipped decision is counted twice over, as skipped and among those known to cost nothing.
  EXPECT_EQ(skipped["components"]["orwick"]["known_zero"], 1);
  EXPECT_EQ(skipped["ledger"][0]["provenance"], "none");
  const Json unrecorded = usage::usage(std::vector<Step>{cases[3].steps}, false);
  EXPECT_EQ(unrecorded["ledger"][0]["basis"], "the request failed and recorded no usage");
}

TEST(TurnUsage, CountsSaturateInsteadOfWrapping) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // In 64 bits, the largest count plus 5 would wrap round to 4. The same holds for retries: the
  // first step gives the maximum less one and the second gives 6, again 5 too many. The sums must
  // stay at the maximum instead.
  const std::vector<Step> steps{generation(most, most, {{"cost_microusd", most}, {"attempts", most}}),
                                generation(5, 5, {{"cost_microusd", 5}, {"attempts", 7}})};
  const Json block = usage::usage(steps, false);
  EXPECT_EQ(block["components"]["generation"]["input_tokens"], most);
  EXPECT_EQ(block["components"]["generation"]["output_tokens"], most);
  EXPECT_EQ(block["calls"]["retries"], most);
  // The total is summed from the components, so it has to saturate as well.
  EXPECT_EQ(block["tokens"]["input"], most);
}

TEST(DispatchUsage, DispatchesArePricedAndAgreed) {
  // `charge` is what the dispatch is judged to be, which may differ from the charge its record
  // names. `lower` is the amount known to be spent at least, also where `cost` is null.
  struct Case {
    std::string name;
    Json extra;
    std::string_view charge;
    Json cost;
    double lower;
    std::string provenance;
  };
  // A total alone is enough for "priced", while the word "priced" without a total is not and
  // becomes unknown. A "zero" charge sets the cost to 0.0 but leaves the reported 0.5 as the lower
  // bound. A charge outside the known words, such as "failed", is treated as unknown.
  const std::vector<Case> cases{
      {"a total without a charge",
       {{"total_cost_usd", 0.12}, {"cost_provenance", "cli_reported"}},
       "priced",
       0.12,
       0.12,
       "cli_reported"},
      {"a total without a provenance", {{"total_cost_usd", 0.12}}, "priced", 0.12, 0.12, "unknown"},
      {"priced without a total",
       {{"charge", "priced"}, {"cost_lower_bound_usd", 0.2}},
       "unknown",
       Json(),
       0.2,
       "unknown"},
      {"zero with a total", {{"charge", "zero"}, {"total_cost_usd", 0.5}}, "zero", 0.0, 0.5, "none"},
      {"another charge", {{"charge", "failed"}, {"cost_lower_bound_usd", 0.3}}, "unknown", Json(), 0.3, "unknown"},
  };
  for (const auto& c : cases) {
    const Step step = dispatch(c.extra);
    const auto found = usage::Dispatch::of(step, *step.call);
    // Checked before the next lines read through `found`, which may be empty.
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->charge, c.charge) << c.name;
    EXPECT_EQ(found->record()["cost_usd"], c.cost) << c.name;
    EXPECT_DOUBLE_EQ(found->lower_bound, c.lower) << c.name;
    EXPECT_EQ(found->provenance, c.provenance) << c.name;
  }
  Step not_one = dispatch(Json::object());
  // The name is still "delegate" but the schema is that of a decision, and the call is turned
  // away: the schema decides, not the name.
  not_one.call->extra = Json{{"schema", "velquarine.decision-call.v1"}};
  EXPECT_FALSE(usage::Dispatch::of(not_one, *not_one.call));

  // For codex the native turns come from `codex_turns` in the usage, here 2, while `num_turns` is
  // read as completed items, here 4. For claude the pinned block at the end shows `num_turns` as
  // the native turns.
  const Step codex = dispatch({{"capability", "codex"}, {"num_turns", 4}, {"usage", {{"codex_turns", 2}}}});
  const auto units = usage::Dispatch::of(codex, *codex.call)->units();
  EXPECT_EQ(units.native_turns, 2u);
  EXPECT_FALSE(units.model_calls);
  EXPECT_EQ(units.completed_items, 4u);

  // Two dispatches that differ in agent, provenance and outcome, with token usage recorded by the
  // first alone. The list of tokens per call has a text in the middle to show what happens to an
  // entry that is no number.
  const std::vector<Step> two{dispatch({{"capability", "claude"},
                                        {"total_cost_usd", 0.1},
                                        {"cost_provenance", "cli_reported"},
                                        {"usage", {{"input_tokens", 100}}},
                                        {"input_tokens_per_call", {5, "x", 7}},
                                        {"units", {{"native_turns", 3}}}}),
                              dispatch({{"capability", "codex"},
                                        {"total_cost_usd", 0.2},
                                        {"cost_provenance", "cli_list_price"},
                                        {"units", {{"native_turns", 4}}}},
                                       Outcome::Cancelled)};
  const auto delegated = usage::delegate_usage(two);
  const Json component = delegated.record();
  // Where the dispatches disagree a single field says "mixed", and the list beside it keeps the
  // separate names.
  EXPECT_EQ(component["agent"], "mixed");
  EXPECT_EQ(component["agents"], Json::array({"claude", "codex"}));
  EXPECT_EQ(component["cost_provenance"], "mixed");
  // The second dispatch recorded no usage, so the sum is null and not the 100 of the first.
  EXPECT_EQ(component["input_tokens"], Json());
  EXPECT_EQ(component["total_input_tokens"], Json());
  // The text entry is dropped and the numbers keep their order; the maximum is then taken from 5
  // and 7.
  EXPECT_EQ(component["input_tokens_per_call"], Json::array({5, 7}));
  EXPECT_EQ(component["max_input_tokens_per_call"], 7);
  // 3 native turns from the first dispatch and 4 from the second.
  EXPECT_EQ(component["turns"], 7);
  const Json block = usage::usage(two, false);
  // The cancelled dispatch counts as a failure.
  EXPECT_EQ(block["calls"]["failed"], 1);
  EXPECT_EQ(block["tokens"]["output"], Json());
  EXPECT_EQ(block["ledger"].size(), 2u);
  // `agreed` gives null when there is nothing to compare or when the values are all null. A null
  // beside a value is a disagreement, so it gives "mixed" and does not let the one known value
  // speak for both.
  EXPECT_EQ(usage::agreed({}), Json());
  EXPECT_EQ(usage::agreed({Json(), Json()}), Json());
  EXPECT_EQ(usage::agreed({Json("a"), Json()}), "mixed");
}

// Steps of every kind the block reads, and some it passes over, with texts that
// need escapes or are no UTF-8, numbers of every JSON kind and copied values of
// any shape, picked by `seed`.
std::vector<Step> varied_steps(std::uint64_t seed) {
  // The state depends on the seed alone, so a failing seed can be run again. The arithmetic is
  // unsigned and wraps by design, which the language defines.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  // Each call moves the shared state on, so the order of the calls shapes the whole trajectory:
  // one more `pick` anywhere changes what follows it. `n` must not be zero, as it is the divisor.
  const auto pick = [&state](std::size_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits are used because the low bits of such a generator repeat after a short cycle.
    return static_cast<std::size_t>((state >> 33) % n);
  };
  // These cover quotes and backslashes, control characters, characters of two and four bytes, and
  // bytes that are not valid UTF-8. The "not sent" text is the basis that marks a decision of zero
  // charge as skipped, so that path can come up too.
  const std::string texts[] = {"",
                               "plain",
                               "quote \" and back\\slash",
                               "line\nbreak\ttab\x01\x1f",
                               "caf\xC3\xA9 \xF0\x9F\x98\x80",
                               "bad \xFF\xFE bytes",
                               "not sent: the episode deadline left no time",
                               std::string(40, 'w')};
  Json duplicated = Json::object();
  // `ordered_json` keeps its members in a vector. Appending to it directly goes past the lookup
  // that `[]` does, so the object really holds "k" twice. The written text and the built value
  // must treat both members alike.
  duplicated.get_ref<Json::object_t&>().emplace_back("k", 1);
  duplicated.get_ref<Json::object_t&>().emplace_back("k", "again");
  // Numbers that are easy to write differently on two paths: the largest unsigned value, a
  // negative zero, exponents in both directions and 5.0, which must not turn into 5. The arrays
  // and nested objects are for the members that are copied as they are.
  const Json values[] = {Json(),
                         true,
                         "claude",
                         "codex",
                         7,
                         -3,
                         std::numeric_limits<std::uint64_t>::max(),
                         0.1,
                         1e21,
                         1e-7,
                         -0.0,
                         5.0,
                         1.5e300,
                         Json::array({1, "a\"b", nullptr}),
                         Json{{"k", "v"}, {"n", {{"d", Json::array({1.5})}}}},
                         duplicated,
                         Json::object(),
                         Json::array()};
  // This and the next lambda return copies, so a caller may change or move the result without
  // touching the tables.
  const auto text = [&] { return texts[pick(std::size(texts))]; };
  const auto value = [&] { return values[pick(std::size(values))]; };
  // Sets the member in about two cases out of three. The value is an argument, so it is picked
  // before the call, and its picks are used up even when the member is then left out.
  const auto maybe = [&](Json& object, std::string_view key, const Json& given) {
    if (pick(3) != 0) object[std::string(key)] = given;
  };
  const Outcome outcomes[] = {Outcome::Completed, Outcome::Failed, Outcome::Cancelled};

  std::vector<Step> steps;
  for (int i = 0; i < 60; ++i) {
    Json extensions = Json::object();
    // Five kinds with equal chances; 4 falls to `default`.
    switch (pick(5)) {
      case 0: {
        // Half of the values are plausible numbers and half come from the table of odd ones, so
        // both the pricing and the handling of wrong types are reached. The same pattern is used
        // for the members below.
        maybe(extensions, "cost_microusd", pick(2) == 0 ? Json(pick(5'000)) : value());
        maybe(extensions, "attempts", pick(2) == 0 ? Json(pick(4)) : value());
        maybe(extensions, "cached_tokens", pick(2) == 0 ? Json(pick(100)) : value());
        Step step = generation(pick(10'000), pick(1'000), std::move(extensions));
        if (pick(2) == 0) step.model = text();
        if (pick(2) == 0) step.milliseconds = pick(100'000);
        steps.push_back(std::move(step));
        break;
      }
      case 1: {
        maybe(extensions, "charge", pick(2) == 0 ? Json("zero") : value());
        Step step = failed_generation(std::move(extensions));
        if (pick(2) == 0) step.milliseconds = pick(1'000);
        steps.push_back(std::move(step));
        break;
      }
      case 2: {
        Json orwick_usage = Json::object();
        const char* charges[] = {"priced", "zero", "unknown", "other"};
        maybe(orwick_usage, "charge", pick(2) == 0 ? Json(charges[pick(4)]) : value());
        maybe(orwick_usage, "input_tokens", pick(2) == 0 ? Json(pick(2'000'000)) : value());
        maybe(orwick_usage, "basis", pick(2) == 0 ? Json(text()) : value());
        // About a quarter of the decisions get null and so no usage, three in twenty get an
        // arbitrary value that need not be an object, and the rest get the object built above.
        Step step = decision(outcomes[pick(3)], pick(4) == 0 ? Json() : (pick(5) == 0 ? value() : orwick_usage));
        // The fixed id of `decision` is replaced, so that ids with escapes or broken UTF-8 reach
        // the ledger.
        step.call->id = text();
        step.call->milliseconds = pick(5'000);
        steps.push_back(std::move(step));
        break;
      }
      case 3: {
        Json extra = Json::object();
        // Every member that a dispatch may have first gets an arbitrary value or is left out. The
        // lines below then replace some of them with plausible ones half of the time; without that
        // most dispatches would be malformed and few would be priced.
        for (const char* key : {"total_cost_usd", "charge", "cost_lower_bound_usd", "cost_provenance", "units",
                                "num_turns", "api_calls", "capability", "usage", "input_tokens_per_call", "model",
                                "credential", "status", "charge_basis", "deadline", "cost_note"})
          maybe(extra, key, value());
        // Amounts from 0.00 to 0.99 dollars. Many of them have no exact binary form, so sums and
        // printing meet rounding.
        if (pick(2) == 0) extra["total_cost_usd"] = 0.01 * static_cast<double>(pick(100));
        if (pick(2) == 0) extra["charge"] = std::array{"priced", "zero", "failed"}[pick(3)];
        if (pick(2) == 0) extra["cost_provenance"] = text();
        if (pick(2) == 0) extra["capability"] = std::array{"claude", "codex"}[pick(2)];
        if (pick(2) == 0)
          extra["usage"] = Json{{"input_tokens", pick(100)},
                                {"cache_read_input_tokens", pick(10)},
                                {"cache_creation_input_tokens", pick(10)},
                                {"output_tokens", pick(50)},
                                {"codex_turns", pick(3)}};
        if (pick(2) == 0) extra["units"] = Json{{"native_turns", pick(5)}, {"model_calls", value()}};
        // An arbitrary value between two numbers, so that the filter for entries that are no
        // numbers is used here too.
        if (pick(2) == 0) extra["input_tokens_per_call"] = Json::array({pick(9), value(), pick(9)});
        Step step = dispatch(std::move(extra), outcomes[pick(3)]);
        step.call->id = text();
        if (pick(2) == 0) step.model = text();
        steps.push_back(std::move(step));
        break;
      }
      // Steps that the block should pass over: plain messages, some with a call attached. A call
      // may even be named "delegate", but none of the values it can get as a schema is the
      // delegate one.
      default: {
        Step step = Step::said(pick(2) == 0 ? Source::User : Source::System, text());
        if (pick(2) == 0) {
          Call call;
          call.name = pick(2) == 0 ? "delegate" : text();
          call.extra = Json{{"schema", value()}};
          step.call = std::move(call);
        }
        steps.push_back(std::move(step));
      }
    }
  }
  return steps;
}

// The block is written as text straight from the steps; the same calls building a
// JSON value member by member give the same bytes, and the text reads back as it.
TEST(TurnUsage, TheBlockTextIsTheValueItDescribes) {
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    // Seed 0 is used for the empty trajectory; the other 39 seeds give 60 steps each.
    const std::vector<Step> steps = seed == 0 ? std::vector<Step>{} : varied_steps(seed);
    for (const bool with_delegate : {false, true}) {
      // Two routes from the same steps: the block that writes text and the value built as JSON.
      // The comparison needs no expected text, but for that reason it cannot notice an error that
      // both routes share; the pinned block in the next test covers that.
      const usage::Block block = usage::usage(steps, with_delegate);
      const Json value = usage::usage_value(steps, with_delegate);
      // The test ends at the first difference and names the seed, with which `varied_steps` builds
      // the same steps again.
      ASSERT_EQ(block.text(), platform::json::compact(value)) << "seed " << seed;
      EXPECT_EQ(platform::json::pretty(block), platform::json::pretty(value)) << "seed " << seed;
      // The orwick part can be written by itself and must match the same part within the whole
      // block.
      EXPECT_EQ(platform::json::compact(block.orwick()), platform::json::compact(value["components"]["orwick"]));
    }
  }
}

// The whole block of a turn with every kind of call, pinned byte for byte: the
// block is written into recipe records, so its member order and values must not
// drift when its building changes.
TEST(TurnUsage, TheWholeBlockKeepsItsBytes) {
  // 1'500 microdollars become the 0.0015 of the generation component, and 2 attempts give the one
  // retry of the block. The next generation reports neither cost nor cached tokens, which turns
  // those two sums null.
  Step named = generation(1'000, 50, {{"cost_microusd", 1'500}, {"attempts", 2}, {"cached_tokens", 10}});
  named.model = "m1";
  named.milliseconds = 40;
  // This dispatch has every token count, while the codex one below lacks the cache and output
  // counts. The component can therefore still sum the input, 10 + 5 = 15, but must give null for
  // the others and for the total.
  Step claude = dispatch({{"capability", "claude"},
                          {"model", "opus"},
                          {"credential", "login"},
                          {"total_cost_usd", 0.25},
                          {"cost_provenance", "cli_reported"},
                          {"cost_note", "list"},
                          {"usage",
                           {{"input_tokens", 10},
                            {"cache_read_input_tokens", 1},
                            {"cache_creation_input_tokens", 2},
                            {"output_tokens", 3}}},
                          {"input_tokens_per_call", {4, 6}},
                          {"num_turns", 2},
                          {"api_calls", 3}});
  // The model on the step is the one reported as used; the "opus" in the record becomes
  // `model_requested`.
  claude.model = "opus-4";
  // The order of the steps is the order of the ledger here. Generation ids run on through the
  // failed ones, so these four steps become "generation-1" to "generation-4".
  const std::vector<Step> steps{
      named,
      generation(2'000, 70),
      failed_generation({{"charge", "zero"}}),
      failed_generation(),
      decision(Outcome::Completed, {{"charge", "priced"}, {"input_tokens", 2'000}}),
      decision(Outcome::Failed, {{"charge", "zero"}, {"basis", "not sent: the episode deadline left no time"}}),
      decision(Outcome::Failed, Json()),
      claude,
      dispatch({{"capability", "codex"},
                {"charge", "failed"},
                {"cost_lower_bound_usd", 0.5},
                {"cost_note", "estimate"},
                {"usage", {{"input_tokens", 5}, {"codex_turns", 1}}}},
               Outcome::Failed),
  };
  // The lower bound adds the known parts: 0.0015 for the generation, 2'000 × 0.042 / 1'000'000 =
  // 0.000084 for the decision, then 0.25 and 0.5 for the dispatches, together 0.751584. Four calls
  // have no known cost: the second generation, the second failed generation, the decision without
  // usage and the codex dispatch. The four failures are the two failed generations, that decision
  // and the codex dispatch; the skipped decision is not among them.
  EXPECT_EQ(platform::json::pretty(usage::usage(steps, false)), R"({
  "tokens": {
    "input": null,
    "cache": null,
    "output": null,
    "note": "input sums generation, Orwick, and delegate input tokens, the delegate's cache reads and writes included; cache is the delegate's cache reads when a delegation ran, and generation's reported cached input otherwise"
  },
  "cost": {
    "amount_usd": null,
    "lower_bound_usd": 0.751584,
    "unknown_calls": 4,
    "provenance": "unknown",
    "covers": "generation (provider_reported), orwick (price_estimate), and delegate (cli_list_price or cli_reported for Claude Code, price_estimate for Codex); each is under components, and ledger lists every call"
  },
  "calls": {
    "generation": 2,
    "decisions": 3,
    "decisions_skipped": 1,
    "delegates": 2,
    "failed": 4,
    "retries": 1
  },
  "components": {
    "generation": {
      "input_tokens": 3000,
      "cached_input_tokens": null,
      "output_tokens": 120,
      "cost_usd": null,
      "cost_lower_bound_usd": 0.0015,
      "cost_provenance": "unknown",
      "unpriced_calls": 1,
      "failed_calls_unknown_charge": 1
    },
    "orwick": {
      "model": "orwick-1.13.0",
      "requests": 3,
      "priced": 1,
      "known_zero": 1,
      "unknown": 1,
      "skipped": 1,
      "input_tokens": null,
      "input_tokens_priced": 2000,
      "output_tokens_billed": false,
      "cost_usd": null,
      "cost_lower_bound_usd": 0.000084,
      "cost_provenance": "unknown",
      "rate": "$0.042 per million input tokens, retrieved 2026-09-22"
    },
    "delegate": {
      "agent": "mixed",
      "model": "mixed",
      "credential": "mixed",
      "agents": [
        "claude",
        "codex"
      ],
      "models": [
        "opus-4",
        null
      ],
      "delegations": 2,
      "turns": 3,
      "api_calls": null,
      "units": {
        "native_turns": 3,
        "model_calls": null,
        "completed_items": null
      },
      "input_tokens": 15,
      "cache_read_input_tokens": null,
      "cache_creation_input_tokens": null,
      "total_input_tokens": null,
      "output_tokens": null,
      "input_tokens_per_call": [
        4,
        6
      ],
      "max_input_tokens_per_call": 6,
      "cost_usd": null,
      "cost_lower_bound_usd": 0.75,
      "cost_provenance": "unknown",
      "unknown_dispatches": 1,
      "cost_note": "mixed",
      "dispatches": [
        {
          "component": "delegate",
          "id": "delegate-1",
          "name": "delegate",
          "agent": "claude",
          "model": "opus-4",
          "model_requested": "opus",
          "credential": "login",
          "status": null,
          "outcome": "Completed",
          "charge": "priced",
          "cost_usd": 0.25,
          "cost_lower_bound_usd": 0.25,
          "provenance": "cli_reported",
          "basis": null,
          "milliseconds": 0,
          "units": {
            "native_turns": 2,
            "model_calls": 3,
            "completed_items": null
          },
          "deadline": null
        },
        {
          "component": "delegate",
          "id": "delegate-1",
          "name": "delegate",
          "agent": "codex",
          "model": null,
          "model_requested": null,
          "credential": null,
          "status": null,
          "outcome": "Failed",
          "charge": "unknown",
          "cost_usd": null,
          "cost_lower_bound_usd": 0.5,
          "provenance": "unknown",
          "basis": null,
          "milliseconds": 0,
          "units": {
            "native_turns": 1,
            "model_calls": null,
            "completed_items": null
          },
          "deadline": null
        }
      ]
    }
  },
  "ledger": [
    {
      "component": "generation",
      "id": "generation-1",
      "name": "generate",
      "model": "m1",
      "charge": "priced",
      "cost_usd": 0.0015,
      "provenance": "provider_reported",
      "basis": "the door reported cost_microusd",
      "milliseconds": 40,
      "input_tokens": 1000,
      "output_tokens": 50
    },
    {
      "component": "generation",
      "id": "generation-2",
      "name": "generate",
      "model": null,
      "charge": "unknown",
      "cost_usd": null,
      "provenance": "unknown",
      "basis": "the door reported no cost",
      "milliseconds": null,
      "input_tokens": 2000,
      "output_tokens": 70
    },
    {
      "component": "generation",
      "id": "generation-3",
      "name": "generate",
      "model": null,
      "charge": "zero",
      "cost_usd": 0.0,
      "provenance": "none",
      "basis": "refused or never sent: no billed work",
      "milliseconds": null
    },
    {
      "component": "generation",
      "id": "generation-4",
      "name": "generate",
      "model": null,
      "charge": "unknown",
      "cost_usd": null,
      "provenance": "unknown",
      "basis": "the request failed; the door may have billed it",
      "milliseconds": null
    },
    {
      "component": "orwick",
      "id": "orwick_recipe_class-1",
      "name": "orwick_recipe_class",
      "model": "orwick-1.13.0",
      "outcome": "Completed",
      "charge": "priced",
      "cost_usd": 0.000084,
      "provenance": "price_estimate",
      "basis": "the response reported its input tokens",
      "milliseconds": 7,
      "input_tokens": 2000
    },
    {
      "component": "orwick",
      "id": "orwick_recipe_class-1",
      "name": "orwick_recipe_class",
      "model": "orwick-1.13.0",
      "outcome": "Failed",
      "charge": "zero",
      "cost_usd": 0.0,
      "provenance": "none",
      "basis": "not sent: the episode deadline left no time",
      "milliseconds": 7,
      "input_tokens": null
    },
    {
      "component": "orwick",
      "id": "orwick_recipe_class-1",
      "name": "orwick_recipe_class",
      "model": "orwick-1.13.0",
      "outcome": "Failed",
      "charge": "unknown",
      "cost_usd": null,
      "provenance": "unknown",
      "basis": "the request failed and recorded no usage",
      "milliseconds": 7,
      "input_tokens": null
    },
    {
      "component": "delegate",
      "id": "delegate-1",
      "name": "delegate",
      "agent": "claude",
      "model": "opus-4",
      "model_requested": "opus",
      "credential": "login",
      "status": null,
      "outcome": "Completed",
      "charge": "priced",
      "cost_usd": 0.25,
      "cost_lower_bound_usd": 0.25,
      "provenance": "cli_reported",
      "basis": null,
      "milliseconds": 0,
      "units": {
        "native_turns": 2,
        "model_calls": 3,
        "completed_items": null
      },
      "deadline": null
    },
    {
      "component": "delegate",
      "id": "delegate-1",
      "name": "delegate",
      "agent": "codex",
      "model": null,
      "model_requested": null,
      "credential": null,
      "status": null,
      "outcome": "Failed",
      "charge": "unknown",
      "cost_usd": null,
      "cost_lower_bound_usd": 0.5,
      "provenance": "unknown",
      "basis": null,
      "milliseconds": 0,
      "units": {
        "native_turns": 1,
        "model_calls": null,
        "completed_items": null
      },
      "deadline": null
    }
  ]
})");
}

}  // namespace usage_test
