// The chat event mapper over a long turn: a 10,000-step ATIF trajectory of mixed
// steps (tool calls with output, native engine results and generations, plans,
// decision calls, replies, status effects and route switches) mapped into events
// and closed (target: under 50 ms).
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=ChatEvents
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "atif/document.h"
#include "velquarine_chat/quorb_events.h"

namespace velquarine_chat_bench {

using atif::document::Call;
using atif::document::Source;
using atif::document::Step;
using Json = nlohmann::ordered_json;

constexpr std::size_t steps_per_turn = 10'000;

// Everything that varies comes from i, so each run maps the same calls. The id is i in
// hexadecimal, padded to eight digits (i = 10 gives toolu_0000000a) and thus distinct for each
// step; the duration runs from 120 to 1,019 ms.
Call tool(std::size_t i, std::string name, Json arguments, std::string output) {
  Call c;
  c.id = fmt::format("toolu_{:08x}", i);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  c.output = std::move(output);
  c.milliseconds = 120 + i % 900;
  return c;
}

// The event is nested under a key of the same name as its own kind field: a "ran" event becomes
// {"event": {"event": "ran", ...}} in the step's "pellumbrix" note. The step's text stays empty,
// so the note carries all the content.
Step native(Json event) {
  return Step::said(Source::System, "").noting("pellumbrix", Json{{"event", std::move(event)}});
}

// Depends on i alone, which keeps the trajectory the same from run to run. The last digit of i
// picks the kind of step.
Step sample_step(std::size_t i) {
  const std::string output = fmt::format("running 42 tests\n{}test result: ok. 42 passed; 0 failed\n",
                                         std::string(500 + i % 300, '.'));
  if (i % 500 == 499) {
    return Step::said(Source::System, "switching route")
        .noting("route_switch", Json::parse(R"({"from":{"provider":"claude","model":"opus"},)"
                                            R"("to":{"provider":"codex","model":"gpt-5"},)"
                                            R"("refusal":{"kind":"rate_limit","resets_at":1700003600}})"));
  }
  switch (i % 10) {
    case 0:
      return Step::thought("The parser drops the last token when the input ends without a newline; check the lexer.");
    case 1:
      return Step::called(tool(
          i, "Bash",
          Json{{"command", fmt::format("cargo test -p parser case_{}", i)}, {"description", "Run the parser tests"}},
          output));
    case 2:
      return Step::called(tool(i, "Read", Json{{"file_path", "/Users/dev/work/checkout/src/parser/lexer.rs"}},
                               std::string(1'500, 'l')));
    case 3:
      return Step::called(
                 tool(i, "apply_patch", Json{{"file_path", "/Users/dev/work/checkout/src/parser/lexer.rs"}}, "patched"))
          .noting("codex_tool", Json{{"kind", "edit"}});
    case 4:
      return native(Json{{"event", "ran"},
                         {"result",
                          {{"command", "cargo build"},
                           {"exit", 0},
                           {"timed_out", false},
                           {"seconds", 4.2},
                           {"output", std::string(2'000, 'b')}}}});
    case 5:
      return native(Json{{"event", "generated"},
                         {"reply_streamed", 0},
                         {"generated",
                          {{"action",
                            {{"Ok",
                              {{"rationale", "Rebuild and rerun the suite."},
                               {"reply", ""},
                               {"commands", Json::array({"cargo build", "pip install --user pytest"})}}}}}}}});
    case 6: return Step::said(Source::System, "").noting("effect", Json{{"kind", "codex_request"}});
    case 7: return Step::said(Source::Agent, std::string(3'000, 'r'));
    // The braces are needed: without them the jump to the default label would cross the
    // initialization of d, which C++ rejects. The decision is turned into a call, so it enters the
    // trajectory through Step::called as the tools do.
    case 8: {
      atif::document::Decision d;
      d.id = fmt::format("dec_{}", i);
      d.name = "orwick";
      d.door = "relay";
      d.model = "judge-1";
      d.request = Json{{"model", "judge-1"}, {"state", "s"}, {"questions", Json::object()}};
      d.answers = Json{{"done", "no"}};
      return Step::called(atif::document::Decision::call(std::move(d)));
    }
    default: {
      Json todos = Json::array();
      for (int k = 0; k < 5; ++k) {
        todos.push_back(
            Json{{"content", fmt::format("Step {} of the fix", k)}, {"status", k < 2 ? "completed" : "pending"}});
      }
      return Step::called(tool(i, "TodoWrite", Json{{"todos", std::move(todos)}}, "ok"));
    }
  }
}

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid and repeated runs of the benchmark share one document.
const Json& trajectory() {
  static const Json document = [] {
    std::vector<Step> steps;
    steps.reserve(steps_per_turn);
    for (std::size_t i = 0; i < steps_per_turn; ++i) {
      Step s = sample_step(i);
      // Steps lie 250 ms apart from the time the document is given below; the last one comes 9,999
      // x 250 = 2,499,750 ms after the first.
      s.at = 1'700'000'000'000 + i * 250;
      steps.push_back(std::move(s));
    }
    return atif::document::document_at(
        atif::document::Session::opening("run-1", "claude-opus", "claude", "/Users/dev/work/checkout", "1.0.0"), steps,
        1'700'000'000'000);
  }();
  return document;
}

void BM_ChatEventsMapTenThousandSteps(benchmark::State& state) {
  const Json& steps = trajectory().at("steps");
  std::size_t events = 0;
  for (auto _ : state) {
    // A new mapper for each pass, so no state carries over from the turn before; its construction
    // is part of the timing.
    velquarine_chat::quorb_events::Mapper mapper(1, std::nullopt);
    for (const auto& step : steps) {
      auto out = mapper.step(step);
      events += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    // Closes the turn once its steps are all mapped. What this returns is timed but not added to
    // the events count, which covers the results of step() only.
    auto closing = mapper.end("model_finished", {}, "", "", std::nullopt);
    benchmark::DoNotOptimize(&closing);
  }
  // Items are steps, so the reported rate is steps per second. The events were summed over all
  // passes, hence the division by the iterations below.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * steps.size()));
  state.counters["events_per_turn"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ChatEventsMapTenThousandSteps)->Unit(benchmark::kMillisecond);

}  // namespace velquarine_chat_bench
