// A turn's summary from the agents' raw lines, its limit and its failure class.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quorb_delegate/delegate/executor.h"
#include "quorb_delegate/delegate/summary.h"
#include "supervise/supervise.h"

namespace {

namespace delegate = quorb_delegate::delegate;
using delegate::Agent;
using delegate::Status;
using supervise::Ending;

// The fixed current time given to finish(), in Unix seconds, so reset times worked out from a
// retry delay compare exactly. It is the same instant as the time stamp on the assistant message
// in ClaudeLimits.
constexpr std::uint64_t kNow = 1'700'000'000;

// Runs one whole turn: the lines go in one at a time in stream order, and the reader is then moved
// into finish(), which consumes it. Each call therefore starts from an empty reader, and nothing
// carries over from an earlier turn in the same test.
delegate::Summary read(Agent agent, std::string_view model, const std::vector<std::string>& lines) {
  auto reader = delegate::SummaryReader::of(agent, model);
  for (const auto& line : lines) reader.line(line);
  return std::move(reader).finish(kNow);
}

// One full Claude stream is read once, then its summary is paired with different process endings
// and error texts, because the final status depends on all three.
TEST(QuorbDelegateSummary, ClaudeResultAndClasses) {
  const std::vector<std::string> answered = {
      R"({"type":"system","subtype":"init","model":"opus","claude_code_version":"2.1","apiKeySource":"none"})",
      R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":10,"cache_read_input_tokens":5}}})",
      R"({"type":"assistant","message":{"id":"m2","usage":{"input_tokens":1}}})",
      R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":20,"cache_creation_input_tokens":2}}})",
      R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":3}}})",
      "not json",
      R"({"type":"result","subtype":"success","is_error":false,"result":"done","num_turns":3,"total_cost_usd":0.25,)"
      R"("duration_ms":10,"duration_api_ms":8,"session_id":"s","usage":{"u":1},"modelUsage":{"m":{}}})"};
  const auto summary = read(Agent::Claude, "", answered);
  // One entry for each message id, in order of first appearance, holding the largest input total
  // seen for that id. m1 reports 10+5=15, then 20+2=22, then 3, so it stays at 22 and keeps its
  // place ahead of m2, which reports 1. Adding the repeats together would count the same context
  // several times.
  EXPECT_EQ(summary.context, (std::vector<std::uint64_t>{22, 1}));
  EXPECT_EQ(summary.model, "opus");
  EXPECT_EQ(summary.version, "2.1");
  EXPECT_EQ(summary.key_source, "none");
  EXPECT_EQ(summary.text, "done");
  EXPECT_EQ(summary.turns, 3u);
  EXPECT_EQ(summary.cost_usd, 0.25);
  EXPECT_EQ(summary.session_id, "s");
  // The usage object is carried over as the agent wrote it, unknown keys included. The two
  // dereferences go through the optional and then through the holder inside it.
  EXPECT_EQ((*summary.usage)->dump(), R"({"u":1})");
  EXPECT_FALSE(summary.limit);
  EXPECT_EQ(delegate::classify(Ending::exited(0), summary, ""), Status::answered());
  // A successful result event does not outweigh a nonzero exit code.
  EXPECT_EQ(delegate::classify(Ending::exited(1), summary, ""), Status::failed(1));
  // A clean exit is not enough for an answer either: an empty summary has no result event, so the
  // turn counts as a harness failure.
  EXPECT_EQ(delegate::classify(Ending::exited(0), {}, ""), Status::harness("the stream ended without a result event"));
  // An ending with no exit code is displayed as exit -1.
  EXPECT_EQ(delegate::classify(Ending::exited(std::nullopt), {}, "").display(), "failed: exit -1");
  // The timeout wins although the summary holds a complete, successful result.
  EXPECT_EQ(delegate::classify(Ending::timed_out(), summary, ""), Status::timed_out());
  EXPECT_EQ(delegate::classify(Ending::failed("no such file"), summary, ""), Status::harness("no such file"));
  // With no result in the stream, the third argument is searched for known phrases, and a match
  // turns the plain exit 1 into a refusal with a specific reason.
  EXPECT_EQ(delegate::classify(Ending::exited(1), {}, "error: Not logged in · Please run /login"),
            Status::refused("not_logged_in"));
  EXPECT_EQ(delegate::classify(Ending::exited(1), {}, "--dangerously-skip-permissions cannot be used with root"),
            Status::refused("root_bypass"));
}

TEST(QuorbDelegateSummary, ClaudeLimits) {
  const std::string limited =
      R"({"type":"result","is_error":true,"api_error_status":429,"result":"API Error: 429 rate_limit_error"})";
  // The status 429 and the error flag together make a limit, and its agent field names the
  // provider, not the command line tool.
  auto summary = read(Agent::Claude, "", {limited});
  ASSERT_TRUE(summary.limit);
  EXPECT_EQ(summary.limit->agent, "anthropic");
  EXPECT_EQ(summary.limit->status, 429);
  EXPECT_EQ(summary.limit->message, "API Error: 429 rate_limit_error");
  EXPECT_EQ(delegate::classify(Ending::exited(1), summary, ""), Status::refused("usage_limit"));

  // The same 429 on a result that is not an error leaves no limit, so a turn that got its answer
  // is not reported as refused.
  summary = read(Agent::Claude, "", {R"({"type":"result","is_error":false,"api_error_status":429,"result":"x"})"});
  EXPECT_FALSE(summary.limit);

  const std::string event =
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1800000000,"rateLimitType":"five_hour"}})";
  // The event comes first and supplies the reset time and the kind, and the failed result after it
  // confirms that the turn was really stopped. The event must be remembered until then.
  summary = read(Agent::Claude, "", {event, limited});
  ASSERT_TRUE(summary.limit);
  EXPECT_EQ(summary.limit->resets_at, 1'800'000'000u);
  EXPECT_EQ(summary.limit->source, quorb_delegate::limit::Source::rate_limit_event);
  EXPECT_EQ(summary.limit->kind, "five_hour");
  // Without a failed result the rejected event alone is not reported as a limit.
  EXPECT_FALSE(read(Agent::Claude, "", {event}).limit);

  // An assistant message flagged as a rate limit, dated by its time stamp.
  summary = read(Agent::Claude, "",
                 {R"({"type":"assistant","error":"rate_limit","timestamp":"2023-11-14T22:13:20.000Z",)"
                  R"("message":{"content":[{"text":"limit reached"},{"text":"resets 11pm"}]}})"});
  ASSERT_TRUE(summary.limit);
  // The text parts of the message are joined with a newline, in their order in the content array.
  EXPECT_EQ(summary.limit->message, "limit reached\nresets 11pm");
}

TEST(QuorbDelegateSummary, Codex) {
  auto summary = read(
      Agent::Codex, "openai/gpt-6-sol",
      {R"({"type":"thread.started","thread_id":"t1"})",
       R"({"type":"item.completed","item":{"type":"agent_message","text":"done"}})",
       R"({"type":"item.completed","item":{"type":"reasoning"}})",
       R"({"type":"turn.completed","usage":{"input_tokens":1000,"cached_input_tokens":400,"output_tokens":100,"x":-1}})"});
  EXPECT_EQ(summary.session_id, "t1");
  EXPECT_EQ(summary.turns, 1u);
  // Two items complete in this stream, yet the count is one, so it is not a plain tally of
  // item.completed events.
  EXPECT_EQ(summary.items, 1u);
  EXPECT_TRUE(summary.result_seen);
  EXPECT_EQ(summary.is_error, false);
  EXPECT_EQ(summary.subtype, "turn.completed");
  ASSERT_TRUE(summary.cost_usd);
  // The estimate charges cached tokens separately: of 1000 input tokens 400 were cached, leaving
  // 600 at the full input rate, plus 100 output tokens.
  EXPECT_NEAR(*summary.cost_usd, 0.00228, 1e-12);
  // Codex counts cached tokens inside input_tokens, while this common form keeps them apart, hence
  // 1000-400=600. Counters missing from the stream are written as 0.
  EXPECT_EQ((*summary.usage)->dump(),
            R"({"input_tokens":600,"cache_read_input_tokens":400,"cache_creation_input_tokens":0,"output_tokens":100,)"
            R"("reasoning_output_tokens":0,"codex_turns":1})");
  // The per-model record keeps the agent's own numbers, with input still at 1000, under the full
  // model name including its prefix. The negative field x is left out.
  EXPECT_EQ((*summary.model_usage)->dump(),
            R"({"openai/gpt-6-sol":{"cached_input_tokens":400,"input_tokens":1000,"output_tokens":100}})");
  EXPECT_EQ(summary.cost_provenance, "price_estimate");
  EXPECT_EQ(delegate::classify(Ending::exited(0), summary, ""), Status::answered());

  // This agent's stream is read in the Codex form too. More cached tokens than input tokens gives
  // 0 uncached input, where a plain unsigned 1-5 would wrap to a huge number. The provenance is
  // set even though no cost could be given.
  summary = read(Agent::Dravenhal, "gpt-7",
                 {R"({"type":"turn.completed","usage":{"input_tokens":1,"cached_input_tokens":5}})"});
  EXPECT_FALSE(summary.cost_usd);
  EXPECT_EQ(summary.cost_provenance, "price_estimate");
  EXPECT_EQ((*summary.usage)->at("input_tokens"), 0);

  // With no turn event at all, the first error message becomes the text and the second does not
  // replace it. The subtype still reads turn.completed, so it says nothing about success; the
  // empty is_error and turns show that no turn ended.
  summary = read(Agent::Codex, "m",
                 {R"({"type":"error","message":"Reconnecting... 1/5"})", R"({"type":"error","message":"second"})"});
  EXPECT_EQ(summary.text, "Reconnecting... 1/5");
  EXPECT_FALSE(summary.turns);
  EXPECT_EQ(summary.subtype, "turn.completed");
  EXPECT_EQ(summary.is_error, std::nullopt);
  EXPECT_NE(delegate::classify(Ending::exited(0), summary, ""), Status::answered());

  summary = read(Agent::Codex, "m",
                 {R"({"type":"item.completed","item":{"type":"agent_message","text":"partial"}})",
                  R"({"type":"turn.failed","error":{"message":"You've hit your usage limit. Try again later."}})"});
  // The failure message goes first and the partial answer follows after a blank line, so neither
  // is lost. The limit is recognised from the wording of the message, as the event carries no
  // status code.
  EXPECT_EQ(summary.text, "You've hit your usage limit. Try again later.\n\npartial");
  ASSERT_TRUE(summary.limit);
  EXPECT_EQ(summary.limit->agent, "openai");
  EXPECT_EQ(summary.is_error, true);
  EXPECT_EQ(delegate::classify(Ending::exited(1), summary, ""), Status::refused("usage_limit"));
}

TEST(QuorbDelegateSummary, OpenCode) {
  auto summary = read(
      Agent::OpenCode, "",
      {R"({"type":"step_start","sessionID":"s1","timestamp":1})", R"({"type":"tool_use","sessionID":"s2","part":{}})",
       R"({"type":"text","part":{"text":"hi"}})",
       R"({"type":"step_finish","part":{"reason":"stop","cost":0.5,"tokens":{"input":10,"output":2,"reasoning":1,"cache":{"read":3,"write":4}}}})"});
  // The first session id seen is kept; the s2 on the later event does not replace it.
  EXPECT_EQ(summary.session_id, "s1");
  EXPECT_FALSE(summary.model);
  // The context of a step is what went into the model: 10 input + 3 cache read + 4 cache write =
  // 17. Output and reasoning tokens are not part of it.
  EXPECT_EQ(summary.context, std::vector<std::uint64_t>{17});
  EXPECT_EQ(summary.subtype, "stop");
  EXPECT_EQ(summary.steps, 1u);
  EXPECT_EQ(summary.items, 1u);
  EXPECT_EQ(summary.cost_usd, 0.5);
  EXPECT_EQ(summary.cost_provenance, "cli_list_price");
  EXPECT_EQ((*summary.usage)->dump(),
            R"({"input_tokens":10,"cache_read_input_tokens":3,"cache_creation_input_tokens":4,"output_tokens":2,)"
            R"("reasoning_output_tokens":1,"opencode_steps":1})");
  EXPECT_EQ(delegate::classify(Ending::exited(0), summary, ""), Status::answered());

  summary = read(Agent::OpenCode, "m",
                 {R"({"type":"error","error":{"name":"APIError","data":{"statusCode":429,"message":"Too many",)"
                  R"("responseHeaders":{"Retry-After-Ms":"1500","retry-after":"60"}}}})"});
  EXPECT_EQ(summary.model, "m");
  ASSERT_TRUE(summary.limit);
  // The millisecond header is preferred over the 60 seconds of retry-after, and header names match
  // in any case. 1500 ms is rounded up to 2 s, so the reset time is not placed too early.
  EXPECT_EQ(summary.limit->resets_at, kNow + 2);
  EXPECT_EQ(summary.limit->source, quorb_delegate::limit::Source::retry_after);
  EXPECT_EQ(summary.limit->status, 429);
  EXPECT_EQ(summary.text, "Too many");

  summary = read(Agent::OpenCode, "m",
                 {R"({"type":"error","error":{"name":"APIError","data":{"statusCode":429,"message":"x",)"
                  R"("responseHeaders":{"retry-after-ms":"-1","Retry-After":"2.5"}}}})"});
  // A negative delay is unusable, so the reader falls back to the other header, and its 2.5
  // seconds are rounded up to 3.
  EXPECT_EQ(summary.limit->resets_at, kNow + 3);

  summary = read(Agent::OpenCode, "", {R"({"type":"error","error":{"name":"ProviderAuthError"}})"});
  // The failure found in the stream comes before the phrases in the error text, which here would
  // point to a usage limit.
  EXPECT_EQ(delegate::classify(Ending::exited(1), summary, "You've hit your usage limit"),
            Status::refused("not_logged_in"));
  summary = read(Agent::OpenCode, "", {R"({"type":"error","error":{"name":"APIError","data":{"statusCode":404}}})"});
  EXPECT_EQ(summary.failure, "model_unavailable");
}

TEST(QuorbDelegateSummary, CodexCostTable) {
  // The arguments after the model are uncached input, cached input and output tokens, and the
  // result is in dollars. One million uncached input tokens alone cost 10 here.
  EXPECT_DOUBLE_EQ(*delegate::codex_cost("gpt-6-astra", 1'000'000, 0, 0), 10);
  // The price is looked up by the part after the last slash, so any provider prefix is ignored.
  // The 0.51 is the cached and the output rate added together.
  EXPECT_DOUBLE_EQ(*delegate::codex_cost("x/y/gpt-6-luna", 0, 1'000'000, 1'000'000), 0.51);
  // A trailing slash leaves an empty name, which has no price, although the Codex test above gets
  // a cost for gpt-6-sol.
  EXPECT_FALSE(delegate::codex_cost("gpt-6-sol/", 1, 1, 1));
}

}  // namespace
