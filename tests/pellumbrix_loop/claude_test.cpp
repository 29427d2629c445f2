// The Claude generator against fake `claude` programs: the argument list, the
// screened environment, the standard-input message, stream reading, time-out,
// warm processes, start retries, and the reports and refusals read from output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pellumbrix_loop/claude.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/login_startup.h"
#include "support/process_end.h"
#include "support/temp_dir.h"

namespace pellumbrix_loop_test {
namespace claude_tests {

using pellumbrix_loop::claude::ClaudeGenerator;
using pellumbrix_loop::claude::Invocation;
using pellumbrix_loop::claude::Json;
using pellumbrix_loop::claude::Report;
using pellumbrix_loop::capacity::Kind;
using pellumbrix_loop::capacity::Provider;

// A fake claude: it notes its arguments (NUL-separated), environment, folder and
// process id, reads one line of standard input, then prints "out.N" (the N-th
// run) or "out", writes "err" to standard error and exits with "code".
constexpr std::string_view kFakeClaude = R"(#!/bin/bash
dir=$(dirname "$0")
echo $$ >> "$dir/pids"
n=$(wc -l < "$dir/pids")
printf '%s\0' "$@" > "$dir/args.$n"
env > "$dir/env.$n"
pwd > "$dir/pwd.$n"
IFS= read -r line
printf '%s' "$line" > "$dir/stdin.$n"
if [ -f "$dir/hang" ]; then /bin/sleep 100000 & echo $! > "$dir/sleeper"; wait; fi
if [ -f "$dir/out.$n" ]; then cat "$dir/out.$n"; elif [ -f "$dir/out" ]; then cat "$dir/out"; fi
[ -f "$dir/err" ] && cat "$dir/err" >&2
exit $(cat "$dir/code" 2>/dev/null || echo 0)
)";

// One complete next action, with every key present. It is spliced in raw as structured output
// here, and later wrapped in a code fence inside a result string, so it has to stay valid JSON on
// a single line.
const std::string kAction =
    R"({"rationale":"r","commands":["ls"],"view":[],"freeze_tests":false,"expand":[],"finished":false,"reply":"","ask":"none"})";

// The result text is left empty, so a test that gets an action from this line got it from
// structured_output. Whatever is passed as extra lands inside the object after modelUsage, so it
// has to begin with a comma. The closing newline ends the line for the stream reader.
std::string result_line(const std::string& extra = "") {
  return R"({"type":"result","subtype":"success","is_error":false,"result":"","structured_output":)" + kAction +
         R"(,"total_cost_usd":0.125,"usage":{"input_tokens":10,"cache_creation_input_tokens":2,)"
         R"("cache_read_input_tokens":3,"output_tokens":7},"modelUsage":{"claude-opus":{},"claude-haiku":{}})" +
         extra + "}\n";
}

// The fake writes a NUL after each argument, so an empty argument shows up as two NULs in a row:
// "--tools\0\0--max-turns\0" gives "--tools", "" and "--max-turns". Splitting on blanks would lose
// the empty ones.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < text.size()) {
    // Without a closing NUL, end is npos; end - at is then larger than what is left, and substr
    // cuts it down to the rest of the text.
    const auto end = text.find('\0', at);
    parts.push_back(text.substr(at, end - at));
    // Stepping past the last NUL makes at equal to the size, which ends the loop without adding an
    // empty part for the final terminator.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return parts;
}

// Members are destroyed in reverse order, so the generator goes first and the folder holding its
// program and notes goes last. Keep dir at the top.
struct FakeClaude {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  std::filesystem::path program;
  std::unique_ptr<ClaudeGenerator> generator;

  FakeClaude() {
    // HOME points into the temporary folder and the dump variable is cleared, so settings of the
    // person running the tests don't reach the generator through these two.
    env.set("HOME", dir.path().string()).unset("PELLUMBRIX_DUMP_REQUESTS");
    program = test_support::fake_program(dir / "bin", "claude", kFakeClaude);
    // No effort is given here; the end-to-end test shows that this becomes "--effort low" on the
    // command line.
    generator = std::make_unique<ClaudeGenerator>("opus", program, std::nullopt);
  }
  // Both files stay in place for later runs until the next call. A file out.N goes before out for
  // run N alone, which is how a test gives its first run a different answer.
  void output(const std::string& text, int code = 0) {
    dir.write("bin/out", text);
    dir.write("bin/code", std::to_string(code));
  }
  // The script finds its folder from $0, so its notes lie beside the program in bin. Numbering
  // starts at 1, because a run adds its process id before it counts the lines.
  std::string file(const std::string& name) const { return test_support::read_text(dir / "bin" / name); }
  // One line of pids is one started process, whether or not it was ever given a prompt.
  // StartFailures counts on 0 when no run has written the file.
  std::size_t runs() const {
    const std::string pids = file("pids");
    return static_cast<std::size_t>(std::count(pids.begin(), pids.end(), '\n'));
  }
  // Once the fake has noted `n` runs (it does so in its own time).
  void await_runs(std::size_t n) const { (void)test_support::wait_for_lines(dir / "bin/pids", n); }
  // The process id of the fake's sleeping grandchild, once it has started.
  pid_t await_sleeper() const {
    const auto noted = test_support::wait_for_lines(dir / "bin/sleeper", 1);
    // If no line was noted the result is -1, which is why callers assert watching() before they
    // rely on the process.
    return noted.empty() ? -1 : std::stoi(noted[0]);
  }
};

TEST(ClaudeGeneratorTest, OneStepEndToEnd) {
  FakeClaude fake;
  // The generator already exists at this point, yet the child must see PBX_PLAIN, so the
  // environment has to be taken when the process starts and not when the generator is built.
  fake.env.set("OPENAI_API_KEY", "sk-other")
      .set("GITHUB_TOKEN", "gh")
      .set("ANTHROPIC_API_KEY", "sk-ant")
      .set("QUORB_DOOR_KEY", "door")
      .set("QUORB_AI_GATEWAY_KEY", "gw")
      .set("PBX_PLAIN", "kept");
  // This opens block 1 as the StructuredOutput tool call. Fragments count from here on, and just
  // for this block's index.
  const std::string start =
      R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","name":"StructuredOutput"}}})";
  // Json(text).dump() quotes and escapes the fragment, so a piece of JSON such as {"ration can
  // travel as a string inside the event.
  const auto delta = [](int index, const std::string& text, const std::string& type = "input_json_delta") {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":)" + std::to_string(index) +
           R"(,"delta":{"type":")" + type + R"(","partial_json":)" + Json(text).dump() + "}}}";
  };
  // Three deltas here must not be reported: "early" comes before block 1 has started, "other"
  // belongs to block 2, and "x" is a text_delta. The two that remain join up to {"rationale":"r"}.
  // The assistant line ends in \r\n to show that the carriage return is dropped from the captured
  // text.
  fake.output(R"({"type":"system","subtype":"init"})"
              "\n" +
              delta(1, "early") + "\n" + start + "\n" + delta(1, R"({"ration)") + "\n" + delta(2, "other") + "\n" +
              delta(1, "x", "text_delta") + "\n" + delta(1, R"(ale":"r"})") + "\n" +
              R"({"type":"assistant","message":{}})"
              "\r\n" +
              result_line() + "after the result\n");
  std::vector<std::string> fragments;
  const Invocation inv = fake.generator->invoke_streaming("SYSTEM", "PROMPT",
                                                          [&](std::string_view f) { fragments.emplace_back(f); });

  ASSERT_TRUE(inv.generated.action) << inv.generated.action.error();
  EXPECT_EQ(inv.generated.action->commands, std::vector<std::string>{"ls"});
  // modelUsage lists claude-opus before claude-haiku. The first one in the order of the document
  // is taken; sorted keys would give claude-haiku.
  EXPECT_EQ(inv.generated.model, "claude-opus");
  // Prompt tokens are the sum of plain, cache-creation and cache-read input: 10 + 2 + 3 = 15.
  EXPECT_EQ(inv.generated.prompt_tokens, 15u);
  EXPECT_EQ(inv.generated.completion_tokens, 7u);
  EXPECT_EQ(inv.generated.usd, 0.125);
  EXPECT_EQ(inv.generated.cost_unknown, std::nullopt);
  EXPECT_EQ(fragments, (std::vector<std::string>{R"({"ration)", R"(ale":"r"})"}));
  // Six events: the early delta, the block start and the four deltas after it. Events that yield
  // no fragment are counted too.
  EXPECT_EQ(inv.stream_events, 6u);
  EXPECT_EQ(inv.stdout_text, R"({"type":"system","subtype":"init"})"
                             "\n"
                             R"({"type":"assistant","message":{}})"
                             "\n" +
                                 result_line())
      << "stream events are not kept, nothing after the result is read";
  // The exit code may be absent, as the reading ends at the result line; if there is one, it must
  // be 0.
  EXPECT_EQ(inv.exit_code.value_or(0), 0);

  const auto args = split_nul(fake.file("args.1"));
  // The order matters, since the list is compared item by item. The system prompt sits at index
  // 23, which the warm process test uses to read it back.
  const std::vector<std::string> expected_head = {"-p",
                                                  "--input-format",
                                                  "stream-json",
                                                  "--output-format",
                                                  "stream-json",
                                                  "--verbose",
                                                  "--include-partial-messages",
                                                  "--no-session-persistence",
                                                  "--tools",
                                                  "",
                                                  "--max-turns",
                                                  "1",
                                                  "--setting-sources",
                                                  "",
                                                  "--model",
                                                  "opus",
                                                  "--effort",
                                                  "low",
                                                  "--thinking",
                                                  "adaptive",
                                                  "--thinking-display",
                                                  "summarized",
                                                  "--system-prompt",
                                                  "SYSTEM",
                                                  "--json-schema"};
  // The size has to be asserted first: the three-iterator std::equal reads as many items from args
  // as the expected list has, and would run past the end of a shorter one. The one extra item is
  // the schema.
  ASSERT_EQ(args.size(), expected_head.size() + 1);
  EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), args.begin()));
  EXPECT_EQ(args.back(), platform::json::compact(pellumbrix_loop::models::next_action_schema()));

  const std::string environment = fake.file("env.1");
  // Keys and tokens for other services are taken out of the child's environment, while
  // ANTHROPIC_API_KEY and a plain variable pass through.
  EXPECT_EQ(environment.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_EQ(environment.find("GITHUB_TOKEN"), std::string::npos);
  EXPECT_EQ(environment.find("QUORB_DOOR_KEY"), std::string::npos);
  EXPECT_EQ(environment.find("QUORB_AI_GATEWAY_KEY"), std::string::npos);
  EXPECT_NE(environment.find("ANTHROPIC_API_KEY=sk-ant"), std::string::npos);
  EXPECT_NE(environment.find("PBX_PLAIN=kept"), std::string::npos);
  // The test sets neither of these two variables itself; the generator is expected to add them for
  // the child.
  EXPECT_NE(environment.find("ENABLE_CLAUDEAI_MCP_SERVERS=false"), std::string::npos);
  EXPECT_NE(environment.find("CLAUDE_CODE_PROMPT_CACHE_TTL=5m"), std::string::npos);
  // The child runs in the system's temporary folder, not in the folder of the caller. The last
  // character cut off is pwd's newline, and canonical resolves links, since the temporary folder
  // can itself be one, as /tmp is on macOS.
  EXPECT_EQ(std::filesystem::path(fake.file("pwd.1").substr(0, fake.file("pwd.1").size() - 1)),
            std::filesystem::canonical(std::filesystem::temp_directory_path()));
  // The fake reads a single line, so the message has to be written without line breaks of its own.
  // A first prompt is one block, and that block carries the cache mark.
  EXPECT_EQ(
      fake.file("stdin.1"),
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"PROMPT","cache_control":{"type":"ephemeral"}}]}})");
}

// A prompt that extends the last one sent is cut where the earlier prompts ended, so that the
// leading blocks stay the same from step to step and can be found in the cache.
TEST(ClaudeGeneratorTest, BlocksKeepThePreviousBoundariesAndTheMarkMovesForward) {
  FakeClaude fake;
  fake.output(result_line());
  ClaudeGenerator& g = *fake.generator;
  g.invoke("S", "P");
  // "P" was sent before, so "PQ" is cut after it, and only "Q" is new.
  EXPECT_EQ(g.blocks("S", "PQ"), (std::vector<std::string>{"P", "Q"}));
  g.invoke("S", "PQ");
  // The mark sits on the last block alone. "P" had it in the first run and goes without it in the
  // second.
  EXPECT_EQ(
      fake.file("stdin.2"),
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"P"},{"type":"text","text":"Q","cache_control":{"type":"ephemeral"}}]}})");
  // Sending the same prompt again keeps its cut and adds no empty block at the end.
  EXPECT_EQ(g.blocks("S", "PQ"), (std::vector<std::string>{"P", "Q"}));
  // Boundaries add up: the ends of "P" and of "PQ" are both kept, which gives three blocks.
  EXPECT_EQ(g.blocks("S", "PQR"), (std::vector<std::string>{"P", "Q", "R"}));
  EXPECT_EQ(g.blocks("S", "P"), (std::vector<std::string>{"P"})) << "a strict prefix";
  // "XQ" doesn't begin with the earlier prompt, so no boundary applies and it goes out whole.
  EXPECT_EQ(g.blocks("S", "XQ"), (std::vector<std::string>{"XQ"}));
  // Boundaries belong to one system prompt. Under "T" nothing has been sent yet, so even a prompt
  // that starts with "PQ" is a single block.
  EXPECT_EQ(g.blocks("T", "PQR"), (std::vector<std::string>{"PQR"}));

  // Images go in after the first text block, in the order given. The bytes 1, 2, 3 become "AQID"
  // in base64, and an image without bytes is still sent, with empty data.
  g.with_images({pellumbrix_loop::images::InputImage("image/png", {1, 2, 3}),
                 pellumbrix_loop::images::InputImage("image/gif", {})});
  const std::string two[] = {"P", "Q"};
  EXPECT_EQ(
      platform::json::compact(g.message(two, true).at("message").at("content")),
      R"([{"type":"text","text":"P"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AQID"}},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":""}},)"
      R"({"type":"text","text":"Q","cache_control":{"type":"ephemeral"}}])");
  g.with_images({pellumbrix_loop::images::InputImage("image/png", {1})});
  const std::string one[] = {"P"};
  // With one text block the image comes last, so the mark goes on the image and not on the text:
  // it belongs to the last item of whatever kind.
  EXPECT_EQ(g.message(one, true).at("message").at("content").back().at("cache_control").at("type"), "ephemeral");
  EXPECT_EQ(g.message(one, true).at("message").at("content").back().at("type"), "image");
  // Without any text block there is no content at all, although an image is still set.
  EXPECT_TRUE(g.message({}, true).at("message").at("content").empty());
}

// The bypass adds two arguments between the thinking display and the system prompt; without it, as
// in the end-to-end test, they are missing from the list.
TEST(ClaudeGeneratorTest, ArgumentsWithEffortAndBypass) {
  ClaudeGenerator g("gpt-6-sol", "/bin/claude", std::string("high"));
  g.set_bypass_permissions(true);
  const auto args = g.args("S");
  // The constructor keeps the model name as given. The alias is applied by from_env, as
  // FromEnvFindsTheProgram shows.
  EXPECT_EQ(g.model(), "gpt-6-sol");
  const auto at = std::find(args.begin(), args.end(), "summarized");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(std::vector<std::string>(at + 1, at + 5),
            (std::vector<std::string>{"--permission-mode", "bypassPermissions", "--system-prompt", "S"}));
  EXPECT_NE(std::find(args.begin(), args.end(), "high"), args.end());
  // Two names map to "opus". The match is exact and minds upper case, and any other name, even an
  // empty one, comes back unchanged.
  EXPECT_EQ(pellumbrix_loop::claude::alias("gpt-6-sol"), "opus");
  EXPECT_EQ(pellumbrix_loop::claude::alias("gpt-6.1-sol"), "opus");
  EXPECT_EQ(pellumbrix_loop::claude::alias("GPT-6-SOL"), "GPT-6-SOL");
  EXPECT_EQ(pellumbrix_loop::claude::alias(""), "");
}

// An error message is built from what claude printed, the exit code and trimmed standard error.
// The invocation itself keeps both streams as they came.
TEST(ClaudeGeneratorTest, FailedRunsCarryTheirOutputAndCost) {
  FakeClaude fake;
  // This file is written once and serves all three cases, since output() replaces just the
  // standard output and the exit code.
  fake.dir.write("bin/err", "  boom on stderr \n");
  struct Case {
    std::string out;
    int code;
    std::string message;
  } cases[] = {
      {"hello\nnot json\n", 3, "claude printed no JSON result: hello\nnot json (exit Some(3); stderr: boom on stderr)"},
      {"", 0, "claude printed no JSON result:  (exit Some(0); stderr: boom on stderr)"},
      {"\n{\"is_error\":\"yes\"}\n", 1,
       "claude's result isn't the expected JSON: invalid type: string \"yes\", expected a boolean at line 1 column 18 "
       "(exit Some(1); stderr: boom on stderr)"},
  };
  for (const auto& c : cases) {
    fake.output(c.out, c.code);
    const Invocation inv = fake.generator->invoke("S", "P");
    ASSERT_FALSE(inv.generated.action) << c.out;
    EXPECT_EQ(inv.generated.action.error(), c.message);
    // The prompt was sent, so the run may have cost something: usd stays empty and the error
    // doubles as the reason. A run that never started reports 0.0 instead.
    EXPECT_EQ(inv.generated.usd, std::nullopt);
    EXPECT_EQ(inv.generated.cost_unknown, c.message);
    EXPECT_EQ(inv.exit_code, c.code);
    EXPECT_EQ(inv.stderr_text, "  boom on stderr \n");
    EXPECT_EQ(inv.stdout_text, c.out.empty() ? "" : c.out);
    // is_error repeats what claude said about itself in a report. A run that gave no usable report
    // leaves it false, so look at the action to learn whether a run failed.
    EXPECT_FALSE(inv.is_error);
  }
}

TEST(ClaudeGeneratorTest, LongLinesAreReadOrSkippedByTheBound) {
  FakeClaude fake;
  // A line of about ten million bytes that is still valid JSON. The default line limit has to let
  // it through.
  const std::string big = R"({"type":"stream_event","event":{"type":"ping","pad":")" + std::string(10'000'000, 'a') +
                          "\"}}\n";
  fake.output(big + result_line());
  Invocation inv = fake.generator->invoke("S", "P");
  ASSERT_TRUE(inv.generated.action) << inv.generated.action.error();
  // The count of 1 proves that the long line was read as an event; a skipped line would leave it
  // at 0.
  EXPECT_EQ(inv.stream_events, 1u);

  // The bound is now 1,048,576 bytes and the next line has 3,145,728. Such a line is dropped up to
  // its newline, and the result on the following line must still be found.
  fake.generator->set_line_limit(1 << 20);
  fake.output(std::string(3 << 20, 'x') + "\n" + result_line());
  inv = fake.generator->invoke("S", "P");
  ASSERT_TRUE(inv.generated.action) << inv.generated.action.error();
  EXPECT_EQ(inv.stdout_text, result_line()) << "the overlong line is skipped";
}

TEST(ClaudeGeneratorTest, FloodedStreamsAreKeptWithinTheirBounds) {
  FakeClaude fake;
  // Output: many captured lines before the result; only the newest fit the bound.
  fake.generator->set_line_limit(1024).set_capture_limit(4096);
  std::string lines;
  // Each line is 10 bytes with its newline, so the thousand lines make 10,000 bytes, well over the
  // bound of 4,096, and the older ones have to go.
  for (int i = 0; i < 1000; ++i) lines += fmt::format("line {:04}\n", i);
  fake.output(lines + result_line());
  Invocation inv = fake.generator->invoke("S", "P");
  ASSERT_TRUE(inv.generated.action) << inv.generated.action.error();
  EXPECT_LE(inv.stdout_text.size(), 4096u);
  EXPECT_TRUE(inv.stdout_text.ends_with("line 0999\n" + result_line()));
  // Lines are dropped whole: the kept text begins at the start of a line and not in the middle of
  // one.
  EXPECT_TRUE(inv.stdout_text.starts_with("line "));
  // 1,000 numbered lines and the result make 1,001. The newlines left in the text plus the dropped
  // count must come to that sum.
  EXPECT_EQ(inv.stdout_dropped_lines +
                static_cast<std::uint64_t>(std::count(inv.stdout_text.begin(), inv.stdout_text.end(), '\n')),
            1001u)
      << "every line is kept or counted";

  // Standard error: its last bytes are kept, the rest counted.
  const std::string flood(1 << 20, 'e');
  // The closing words with their two newlines are 12 bytes, which is the 12 in the dropped count
  // below.
  fake.dir.write("bin/err", flood + "\nlast words\n");
  fake.output("", 1);
  inv = fake.generator->invoke("S", "P");
  EXPECT_EQ(inv.stderr_text.size(), ClaudeGenerator::kErrorTailBytes);
  EXPECT_TRUE(inv.stderr_text.ends_with("e\nlast words\n"));
  EXPECT_EQ(inv.stderr_dropped_bytes, flood.size() + 12 - ClaudeGenerator::kErrorTailBytes);
  // The message quotes the first 300 characters of the kept tail, so it shows a run of e's and not
  // the last words. The full tail is in stderr_text.
  EXPECT_EQ(inv.generated.action.error(),
            fmt::format("claude printed no JSON result:  (exit Some(1); stderr: {})", std::string(300, 'e')));
}

// The refusal is put together from two lines: the limit event gives the window and the reset time,
// and the result line gives the error and the status 429.
TEST(ClaudeGeneratorTest, LimitsBecomeRefusals) {
  FakeClaude fake;
  const std::string limited =
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":5000,"rateLimitType":"five_hour"}})"
      "\n"
      R"({"type":"result","is_error":true,"api_error_status":429,"result":"You've hit your limit"})"
      "\n";
  fake.output(limited, 1);
  const Invocation inv = fake.generator->invoke("S", "P");
  EXPECT_TRUE(inv.is_error);
  EXPECT_EQ(inv.generated.action.error(), "claude reported an error: You've hit your limit");
  // A report did arrive here but named no cost, so the reason differs from that of a run without a
  // report.
  EXPECT_EQ(inv.generated.cost_unknown, "claude reported no cost for the call");
  EXPECT_EQ(inv.api_error_status, 429);
  // The argument is the current time in seconds. The reset at 5,000 lies after 1,000 and is used
  // as it stands for until; five_hour becomes 5 * 60 = 300 minutes.
  auto refusal = inv.refusal(1'000);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->provider, Provider::claude);
  EXPECT_EQ(refusal->kind, Kind::usage_limit);
  EXPECT_EQ(refusal->window_minutes, 300u);
  EXPECT_EQ(refusal->resets_at, 5'000u);
  EXPECT_EQ(refusal->until, 5'000u);
}

TEST(ClaudeGeneratorTest, ARefusedCacheMarkCostsOneMoreRunAndStaysOff) {
  FakeClaude fake;
  // Run 1 alone gets this error; run 2 falls back to the plain out file and succeeds.
  fake.dir.write("bin/out.1", R"({"type":"result","is_error":true,"result":"messages.0: cache_control not allowed"})"
                              "\n");
  fake.output(result_line());
  const Invocation inv = fake.generator->invoke("S", "P");
  EXPECT_TRUE(inv.generated.action);
  // One call to invoke made both runs: the second sends the same prompt without the mark.
  EXPECT_EQ(fake.runs(), 2u);
  EXPECT_NE(fake.file("stdin.1").find("cache_control"), std::string::npos);
  EXPECT_EQ(fake.file("stdin.2").find("cache_control"), std::string::npos);
  EXPECT_FALSE(fake.generator->cache_marks());
  // A later call goes straight out without the mark, so the refusal costs an extra run once per
  // generator and not once per step.
  fake.generator->invoke("S", "P");
  EXPECT_EQ(fake.file("stdin.3").find("cache_control"), std::string::npos);

  FakeClaude marks_off;
  // Here every run is refused. The first invoke tries twice and hands back the second refusal; the
  // next finds the marks already off and runs once, which makes three.
  marks_off.output(R"({"type":"result","is_error":true,"result":"cache_control again"})"
                   "\n");
  ASSERT_TRUE(marks_off.generator->invoke("S", "P").refused_mark());
  EXPECT_EQ(marks_off.runs(), 2u);
  EXPECT_FALSE(marks_off.generator->invoke("S", "P").generated.action);
  EXPECT_EQ(marks_off.runs(), 3u) << "no retry once the marks are off";
}

// The hang file makes the script start a sleep in the background and wait for it. Killing the
// script alone would leave that sleep running, so the whole process group has to end.
TEST(ClaudeGeneratorTest, AHangingChildIsKilledWithItsGroupAtTheTimeOut) {
  FakeClaude fake;
  fake.dir.write("bin/hang", "");
  auto clock = std::make_shared<test_support::BlockingClock>();
  fake.generator->set_clock(clock);
  const auto deadline = clock->now() + std::chrono::seconds(1'800);
  // invoke blocks until the clock moves, so it needs a thread of its own. Without
  // std::launch::async it might not begin before get(), and the wait for its deadline would not be
  // met.
  auto run = std::async(std::launch::async, [&] { return fake.generator->invoke("S", "P"); });
  // This returns once the generator is waiting on exactly this deadline. Moving the clock earlier
  // would shift the time from which the 1,800 seconds are counted.
  ASSERT_TRUE(clock->await_deadline(deadline));
  // Let the child get as far as its sleeping grandchild before the time runs out.
  const test_support::ProcessEnd sleeper(fake.await_sleeper());
  ASSERT_TRUE(sleeper.watching());
  clock->advance(std::chrono::seconds(1'800));
  const Invocation inv = run.get();
  EXPECT_EQ(inv.generated.action.error(), "claude ran past 1800 seconds and was killed");
  EXPECT_EQ(inv.generated.usd, std::nullopt);
  // One run was started, so the file holds one number: the process id of the script, which also
  // names its group.
  const pid_t leader = std::stoi(fake.file("pids"));
  EXPECT_TRUE(sleeper.wait()) << "the sleeping grandchild went with the group";
  EXPECT_FALSE(platform::process::group_alive(leader));
}

TEST(ClaudeGeneratorTest, AStopEndsTheRunWithItsGroupAndStartsNothingMore) {
  FakeClaude fake;
  fake.dir.write("bin/hang", "");
  std::stop_source stop;
  fake.generator->set_stop(stop.get_token());
  auto run = std::async(std::launch::async, [&] { return fake.generator->invoke("S", "P"); });
  // The script starts the sleeper after it has read its line of input. Waiting for it here makes
  // sure that the prompt was sent before the stop, which the unknown cost below depends on.
  const test_support::ProcessEnd sleeper(fake.await_sleeper());
  ASSERT_TRUE(sleeper.watching());
  stop.request_stop();
  const Invocation inv = run.get();
  EXPECT_EQ(inv.generated.action.error(), "claude was stopped before it answered");
  EXPECT_EQ(inv.generated.cost_unknown, "claude was stopped before it answered") << "the prompt had gone out";
  const pid_t leader = std::stoi(fake.file("pids"));
  EXPECT_TRUE(sleeper.wait()) << "the sleeping grandchild went with the group";
  EXPECT_FALSE(platform::process::group_alive(leader));

  // The stop stays in force: warm starts no process and invoke returns at once with the same
  // error. The run count stays at 1 for both.
  fake.generator->warm("S");
  const Invocation after = fake.generator->invoke("S", "P");
  EXPECT_EQ(after.generated.action.error(), "claude was stopped before it answered");
  EXPECT_EQ(after.generated.usd, 0.0) << "nothing was sent";
  EXPECT_EQ(fake.runs(), 1u);
}

TEST(ClaudeGeneratorTest, WarmProcessIsUsedOnlyForItsSystemPrompt) {
  FakeClaude fake;
  fake.output(result_line());
  fake.generator->warm("S");
  fake.generator->warm("S");  // kept
  // The warm process writes its note in its own time. Without this wait a second process could go
  // unnoticed or the first could be missed.
  fake.await_runs(1);
  EXPECT_TRUE(fake.generator->invoke("S", "P").generated.action);
  EXPECT_EQ(fake.runs(), 1u) << "the warm process served the step";

  // The first warm process was used up by the step above, so this starts a new one, run 2.
  fake.generator->warm("S");
  fake.await_runs(2);
  // The text after the first newline is the second process id; stoi stops at the newline that
  // follows it.
  const pid_t warm_pid = std::stoi(fake.file("pids").substr(fake.file("pids").find('\n') + 1));
  // The system prompt is on the command line and can't be changed once a process runs. A step for
  // "T" therefore starts its own process, run 3, and the one warmed for "S" is ended.
  EXPECT_TRUE(fake.generator->invoke("T", "P").generated.action);
  EXPECT_EQ(fake.runs(), 3u);
  EXPECT_EQ(split_nul(fake.file("args.3"))[23], "T");
  EXPECT_FALSE(platform::process::group_alive(warm_pid)) << "the unmatched warm process was killed";
}

TEST(ClaudeGeneratorTest, StartFailures) {
  FakeClaude fake;
  // A program file still open for writing cannot start: eight waits, then the error.
  const int writing = ::open(fake.program.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writing, 0);
  // This clock notes each sleep and returns at once, so the waits can be compared without spending
  // the time.
  auto clock = std::make_shared<platform::clock::ManualClock>();
  fake.generator->set_clock(clock);
  const Invocation busy = fake.generator->invoke("S", "P");
  ::close(writing);
  ASSERT_FALSE(busy.generated.action);
  // rfind with position 0 can match just at the start, so this tests for a prefix. What follows
  // the system's text is left open.
  EXPECT_EQ(busy.generated.action.error().rfind("can't start " + fake.program.string() + ": Text file busy", 0), 0u)
      << busy.generated.action.error();
  // No process started, so nothing was sent: the cost is known to be zero and there is no reason
  // for an unknown one.
  EXPECT_EQ(busy.generated.usd, 0.0);
  EXPECT_EQ(busy.generated.cost_unknown, std::nullopt);
  std::vector<platform::clock::Duration> waits;
  // The waits grow by 10 ms each, from 10 to 80, which is 360 ms in all before the start is given
  // up.
  for (int i = 1; i <= 8; ++i) waits.push_back(std::chrono::milliseconds(10 * i));
  EXPECT_EQ(clock->sleeps(), waits);

  // A long system prompt is refused before anything starts.
  if (pellumbrix_loop::claude::argument_limit()) {
    // Linux bounds the length of a single argument, and the system prompt is one. Where
    // argument_limit gives no value this part is left out. The error names the size, so the cause
    // can be read from the message.
    const Invocation long_prompt = fake.generator->invoke(std::string(200'000, 's'), "P");
    ASSERT_FALSE(long_prompt.generated.action);
    EXPECT_NE(long_prompt.generated.action.error().find("200000 bytes"), std::string::npos);
    EXPECT_EQ(long_prompt.generated.action.error().rfind("can't start ", 0), 0u);
    // This also covers the busy start above: neither attempt got as far as running the script.
    EXPECT_EQ(fake.runs(), 0u);
  }
}

TEST(ClaudeGeneratorTest, BusyStartsAreRetriedBriefly) {
  platform::clock::ManualClock clock;
  int attempts = 0;
  using Result = pellumbrix_loop::claude::StartResult<int>;
  // Attempts 1 to 3 fail as busy and the fourth returns 42, so there are three waits of 10, 20 and
  // 30 ms and none after the success.
  const std::function<Result()> busy_three_times = [&]() -> Result {
    if (++attempts <= 3)
      return std::unexpected(std::make_pair(std::make_error_code(std::errc::text_file_busy), "busy"));
    return 42;
  };
  EXPECT_EQ(pellumbrix_loop::claude::start_retrying_busy(busy_three_times, clock), 42);
  EXPECT_EQ(clock.sleeps(),
            (std::vector<platform::clock::Duration>{std::chrono::milliseconds(10), std::chrono::milliseconds(20),
                                                    std::chrono::milliseconds(30)}));
  attempts = 0;
  // Waiting can't help against a denied permission, so any error but a busy file is handed back
  // after the first attempt.
  const std::function<Result()> other = [&]() -> Result {
    ++attempts;
    return std::unexpected(std::make_pair(std::make_error_code(std::errc::permission_denied), "denied"));
  };
  EXPECT_FALSE(pellumbrix_loop::claude::start_retrying_busy(other, clock));
  EXPECT_EQ(attempts, 1);
}

TEST(ClaudeGeneratorTest, FromEnvFindsTheProgram) {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  // PATH holds just the temporary bin folder, so a claude installed on the machine isn't found
  // through it.
  env.set("HOME", dir.path().string()).set("PATH", (dir / "bin").string());
  const auto on_path = test_support::fake_program(dir / "bin", "claude", "exit 0");
  const auto named = test_support::fake_program(dir / "other", "claude-named", "exit 0");

  // CLAUDE_BIN goes before the PATH, and the file it names needn't be called claude.
  env.set("CLAUDE_BIN", named.string());
  auto g = ClaudeGenerator::from_env("gpt-6.1-sol", std::nullopt);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ((*g)->binary(), named);
  EXPECT_EQ((*g)->model(), "opus");

  // A folder is refused with an error. The search doesn't quietly move on to the PATH, where a
  // program could be found.
  env.set("CLAUDE_BIN", (dir / "other").string());
  EXPECT_EQ(ClaudeGenerator::from_env("m", std::nullopt).error().message(),
            "CLAUDE_BIN names " + (dir / "other").string() + ", which isn't a file");
  // An empty CLAUDE_BIN counts as unset, so the program on the PATH is used again.
  env.set("CLAUDE_BIN", "");
  EXPECT_EQ((*ClaudeGenerator::from_env("m", std::nullopt))->binary(), on_path);
}

TEST(ClaudeReportTest, ReadingTheCapturedOutput) {
  // The last result line wins, with blanks and a carriage return around it ignored. For limits the
  // last event with a status wins: "rejected" gives way to "allowed", and the final event, which
  // has no status, doesn't replace it. An unknown window type reads as other.
  auto report = Report::parse(
      "{\"type\":\"system\"}\n"
      "{\"type\":\"result\",\"result\":\"first\"}\n"
      "{\"type\":\"rate_limit_event\",\"rate_limit_info\":{\"status\":\"rejected\"}}\n"
      "  {\"type\":\"result\",\"result\":\"second\"}  \r\n"
      "{\"type\":\"rate_limit_event\",\"rate_limit_info\":{\"status\":\"allowed\",\"rateLimitType\":\"weird\"}}\n"
      "{\"type\":\"rate_limit_event\",\"rate_limit_info\":{\"resetsAt\":5}}\n");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->result, "second");
  ASSERT_TRUE(report->rate_limit);
  EXPECT_EQ(report->rate_limit->status, pellumbrix_loop::claude::LimitStatus::allowed);
  EXPECT_EQ(report->rate_limit->rate_limit_type, pellumbrix_loop::claude::LimitWindow::other);

  // Text that is one JSON object as a whole is accepted even when it spans two lines and has no
  // type.
  EXPECT_EQ(Report::parse("{\"result\":\"bare\",\n \"is_error\":false}")->result, "bare");
  EXPECT_EQ(Report::parse("noise\n{\"result\":\"x\"}")->result, "x");
  // Of 1,000 characters the message quotes the first 300.
  EXPECT_EQ(Report::parse(std::string(1'000, 'z')).error(),
            pellumbrix_loop::Error::malformed("claude printed no JSON result: " + std::string(300, 'z')));
  // A null result is not treated as a missing one. Column 31 is the closing brace, just after
  // null.
  EXPECT_EQ(Report::parse("{\"type\":\"result\",\"result\":null}").error().message(),
            "claude's result isn't the expected JSON: invalid type: null, expected a string at line 1 column 31");
  // A key given twice is refused even though both values agree.
  EXPECT_EQ(Report::parse("{\"type\":\"result\",\"is_error\":true,\"is_error\":true}").error().message(),
            "claude's result isn't the expected JSON: duplicate object key");

  // The detail is looked for in order: the result text unless blank, then the errors joined by ";
  // ", then the subtype, then "no detail". Each step below takes away one source to reach the
  // next.
  Report r;
  r.result = "  ";
  r.errors = {"a", "b"};
  EXPECT_EQ(r.error(), "a; b");
  r.errors.clear();
  r.subtype = "error_max_turns";
  EXPECT_EQ(r.error(), "error_max_turns");
  r.subtype.reset();
  EXPECT_EQ(r.error(), "no detail");
  // An entry that isn't a string is passed over without failing the whole report.
  EXPECT_EQ(Report::parse(R"({"type":"result","errors":[1,"a","b"]})")->errors, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Report::parse(R"({"type":"result","modelUsage":{"m1":1,"m2":2}})")->served_model(), "m1");
  EXPECT_EQ(Report::parse(R"({"type":"result","modelUsage":{}})")->served_model(), std::nullopt);
}

TEST(ClaudeReportTest, OutcomesAndRefusals) {
  // "configured" and 12 stand for the model asked for and the milliseconds taken, which the report
  // itself doesn't hold. The model name is used when modelUsage names none.
  const auto invocation_of = [](const std::string& output) {
    auto report = Report::parse(output);
    EXPECT_TRUE(report) << output;
    return Invocation::from_report(*report, "configured", 12);
  };
  // With structured_output null the action is read from the result text, and the code fence around
  // it is removed first. dump() escapes the quotes and newlines so the text fits in a JSON string.
  const Invocation from_result = invocation_of(R"({"type":"result","structured_output":null,"result":)" +
                                               Json("```json\n" + kAction + "\n```").dump() + "}");
  ASSERT_TRUE(from_result.generated.action) << from_result.generated.action.error();
  EXPECT_EQ(from_result.generated.model, "configured");
  // usd is empty because the cost isn't known, while known_usd is a plain number for adding up and
  // counts it as 0.
  EXPECT_EQ(from_result.generated.usd, std::nullopt);
  EXPECT_EQ(from_result.generated.known_usd, 0.0);
  EXPECT_EQ(from_result.generated.cost_unknown, "claude reported no cost for the call");
  EXPECT_EQ(from_result.generated.milliseconds, 12u);
  // Structured output that is there but incomplete is an error, and the missing field is named.
  EXPECT_EQ(invocation_of(R"({"type":"result","structured_output":{"rationale":"r"}})").generated.action.error(),
            "the structured output isn't a next action: missing field `commands`");
  // A refused mark needs an error report whose text has the words in lower case, joined by an
  // underscore or a space. A false match would cost a second run and turn the marks off.
  EXPECT_FALSE(invocation_of(R"({"type":"result","is_error":false,"result":"cache_control"})").refused_mark());
  EXPECT_FALSE(invocation_of(R"({"type":"result","is_error":true,"result":"CACHE_CONTROL"})").refused_mark());
  EXPECT_TRUE(invocation_of(R"({"type":"result","is_error":true,"result":"bad cache control"})").refused_mark());

  const auto event = [](const std::string& info) {
    return R"({"type":"rate_limit_event","rate_limit_info":)" + info + "}\n";
  };
  // A reset time is used for until when it lies ahead but not too far: 13,600 is kept. A past one,
  // such as 5, gives 10,000 + 1,800 = 11,800, half an hour from now. One too far off, 15,184,000,
  // is cut to 31 days: 10,000 + 2,678,400 = 2,688,400.
  const std::uint64_t now = 10'000;
  // A refusal needs an error report. With a rejected window of known length it is a usage limit;
  // with "overage", or with status 429 and no event, it is a rate limit. A later "allowed" event
  // cancels an earlier "rejected", and status 500 is no refusal.
  struct Case {
    std::string output;
    // Empty means that no refusal is expected; the loop then skips the other fields, so their
    // values in those rows have no effect.
    std::optional<Kind> kind;
    // The reset time as it was reported, even when it is past or too far off and until was worked
    // out differently.
    std::optional<std::uint64_t> resets;
    std::uint64_t until;
    // The length of the window: 5 * 60 = 300 for five hours and 7 * 24 * 60 = 10,080 for seven
    // days, also for the window of a single model.
    std::optional<std::uint64_t> minutes;
  } cases[] = {
      {event(R"({"status":"rejected","resetsAt":13600,"rateLimitType":"five_hour"})") +
           R"({"type":"result","is_error":false})",
       std::nullopt,
       {},
       0,
       {}},
      {event(R"({"status":"rejected","resetsAt":13600,"rateLimitType":"five_hour"})") +
           R"({"type":"result","is_error":true})",
       Kind::usage_limit, 13'600, 13'600, 300},
      {event(R"({"status":"rejected","resetsAt":5,"rateLimitType":"seven_day_sonnet"})") +
           R"({"type":"result","is_error":true})",
       Kind::usage_limit, 5, now + 1'800, 10'080},
      {event(R"({"status":"rejected","resetsAt":15184000,"rateLimitType":"seven_day"})") +
           R"({"type":"result","is_error":true})",
       Kind::usage_limit, 15'184'000, now + 2'678'400, 10'080},
      {event(R"({"status":"rejected","rateLimitType":"overage"})") + R"({"type":"result","is_error":true})",
       Kind::rate_limit,
       {},
       now + 1'800,
       {}},
      {R"({"type":"result","is_error":true,"api_error_status":429})", Kind::rate_limit, {}, now + 1'800, {}},
      {event(R"({"status":"rejected"})") + event(R"({"status":"allowed"})") + R"({"type":"result","is_error":true})",
       std::nullopt,
       {},
       0,
       {}},
      {R"({"type":"result","is_error":true,"api_error_status":500})", std::nullopt, {}, 0, {}},
  };
  for (const auto& c : cases) {
    auto refusal = invocation_of(c.output).refusal(now);
    // An assertion, because the next lines read c.kind and would have no value to read if the two
    // sides disagreed.
    ASSERT_EQ(refusal.has_value(), c.kind.has_value()) << c.output;
    if (!refusal) continue;
    EXPECT_EQ(refusal->kind, *c.kind) << c.output;
    EXPECT_EQ(refusal->resets_at, c.resets) << c.output;
    EXPECT_EQ(refusal->until, c.until) << c.output;
    EXPECT_EQ(refusal->window_minutes, c.minutes) << c.output;
    EXPECT_EQ(refusal->account, std::nullopt);
  }
}

TEST(ClaudeReportTest, StreamReaderLinesAndBounds) {
  // Only the stream_event line is taken out and counted. Broken JSON, a type that isn't a string
  // and an object without a type are kept as ordinary lines, and the last line gets the newline it
  // lacked.
  const std::string text = "plain\r\n{\"type\":\"stream_event\"}\n{bad json\n{\"type\":5}\n{\"no\":\"type\"}\nlast";
  auto read = pellumbrix_loop::claude::read_stream(text);
  EXPECT_EQ(read.captured, "plain\n{bad json\n{\"type\":5}\n{\"no\":\"type\"}\nlast\n");
  EXPECT_EQ(read.stream_events, 1u);
  EXPECT_FALSE(read.at_result);

  // No fragment callback, and a bound of 8 bytes per line.
  pellumbrix_loop::claude::StreamReader reader({}, 8);
  // "12345" has no newline yet, so it is held until the next feed, where it becomes "1234567890".
  // At 10 bytes that is over the bound, so it is dropped and counted, though neither piece was too
  // long alone.
  EXPECT_TRUE(reader.feed("short\n12345"));
  EXPECT_TRUE(reader.feed("67890\nok\n"));
  EXPECT_FALSE(reader.feed("\xff\xfe\nnever\n")) << "a line that is not UTF-8 stops the reading";
  EXPECT_EQ(reader.read().captured, "short\nok\n");
  EXPECT_EQ(reader.read().overlong_lines, 1u);
  // feed also returns false after bytes that aren't UTF-8, so at_result is what tells a finished
  // answer from a reading that was broken off.
  EXPECT_FALSE(reader.read().at_result);
}

TEST(ClaudeLocateTest, SearchOrderAndFolders) {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  const auto home = dir / "home";
  std::filesystem::create_directories(home / ".nvm/versions/node");
  // The versions are to be ordered as numbers: 20, 18, 9. Sorted as text, v9.9.9 would come first.
  // A name that isn't a version goes last.
  for (const char* version : {"v18.0.0", "v20.11.1", "v9.9.9", "system"}) {
    std::filesystem::create_directories(home / ".nvm/versions/node" / version);
  }
  // Entries of PATH are kept as written and in order, including the relative "bin" and the empty
  // one between the two colons.
  env.set("HOME", home.string()).set("PATH", "bin:/usr/bin::/opt/x").unset("NPM_CONFIG_PREFIX");
  // The line after ";" is a comment, and of the other two the later one wins. Its quotes and
  // carriage return are removed and ~ becomes the home folder, so the list below has home/npm/bin
  // and not /a/bin.
  dir.write("home/.npmrc", "prefix=/a\n;prefix=/b\nprefix = \"~/npm\"\r\n");
  auto folders = pellumbrix_loop::claude::search_folders();
  const std::vector<std::filesystem::path> expected = {"bin",
                                                       "/usr/bin",
                                                       "",
                                                       "/opt/x",
                                                       home / ".local/bin",
                                                       home / ".claude/local",
                                                       home / ".npm-global/bin",
                                                       home / ".volta/bin",
                                                       home / ".bun/bin",
                                                       home / "npm/bin",
                                                       "/opt/homebrew/bin",
                                                       "/usr/local/bin",
                                                       home / ".nvm/versions/node/v20.11.1/bin",
                                                       home / ".nvm/versions/node/v18.0.0/bin",
                                                       home / ".nvm/versions/node/v9.9.9/bin",
                                                       home / ".nvm/versions/node/system/bin"};
  EXPECT_EQ(folders, expected);

  // ${HOME} is replaced by the variable's value, which is the same folder as home here.
  dir.write("home/.npmrc", "prefix=${HOME}/x\n");
  EXPECT_EQ(pellumbrix_loop::claude::npm_prefix(home), home / "x");
  // A relative prefix has no fixed meaning for the search, so it gives no folder at all.
  dir.write("home/.npmrc", "prefix=relative/dir\n");
  EXPECT_EQ(pellumbrix_loop::claude::npm_prefix(home), std::nullopt);
  // The variable goes before the file, which still holds the relative prefix at this point.
  env.set("NPM_CONFIG_PREFIX", "/opt/npm");
  EXPECT_EQ(pellumbrix_loop::claude::npm_prefix(home), std::filesystem::path("/opt/npm"));

  // With a HOME that isn't absolute, all folders under it drop out. The bin folder of the npm
  // prefix goes with them, though NPM_CONFIG_PREFIX is still set.
  env.set("HOME", "relative/home");
  folders = pellumbrix_loop::claude::search_folders();
  EXPECT_EQ(folders, (std::vector<std::filesystem::path>{"bin", "/usr/bin", "", "/opt/x", "/opt/homebrew/bin",
                                                         "/usr/local/bin"}));

  std::filesystem::create_directories(dir / "a" / "claude");  // a folder, not the program
  const auto found = test_support::fake_program(dir / "b", "claude", "exit 0");
  const std::filesystem::path list[] = {"b", dir / "a", dir / "b"};
  // The search has to pass by the folder named claude in "a" and go on to the file in "b": a
  // matching name is not enough.
  EXPECT_EQ(pellumbrix_loop::claude::search(list), found);
}

TEST(ClaudeLocateTest, TheLoginShellIsAskedOnceAndBounded) {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  // The PATH names a folder without a claude, so the search comes up empty and the login shell has
  // to be asked.
  env.set("HOME", (dir / "home").string()).set("PATH", (dir / "empty").string()).unset("NPM_CONFIG_PREFIX");
  const auto found = test_support::fake_program(dir / "shellbin", "claude", "exit 0");
  // The banner holds the marker too, so the reader can't just take the first one it meets. Wrong
  // options or another TERM make the script exit with an error. The PATH is set before the fourth
  // argument, the command to run, is evaluated, as a real login shell would do.
  const auto shell = test_support::fake_program(dir.path(), "shell",
                                                "echo \"welcome __VELQUARINE_LOGIN_PATH__ banner\"\n"
                                                "[ \"$1 $2 $3\" = \"-l -i -c\" ] || exit 9\n"
                                                "[ \"$TERM\" = dumb ] || exit 8\n"
                                                "PATH=\"" +
                                                    (dir / "shellbin").string() + ":/x\" eval \"$4\"\n");
  env.set("SHELL", shell.string());
  EXPECT_EQ(pellumbrix_loop::claude::ask_login_shell(), (dir / "shellbin").string() + ":/x");

  pellumbrix_loop::claude::LoginPath cell;
  int asked = 0;
  const auto ask = [&] {
    ++asked;
    return pellumbrix_loop::claude::ask_login_shell();
  };
  // These two fixed folders are searched before the shell is asked. On a machine with claude
  // installed there the shell would not be needed, so the check is left out.
  if (!std::filesystem::exists("/opt/homebrew/bin/claude") && !std::filesystem::exists("/usr/local/bin/claude")) {
    EXPECT_EQ(pellumbrix_loop::claude::locate_with(cell, ask), found);
    // The answer is kept in the cell: the second call finds the same program while the count stays
    // at 1.
    EXPECT_EQ(pellumbrix_loop::claude::locate_with(cell, ask), found);
    EXPECT_EQ(asked, 1);
  }

  // A shell that would answer, but only after the 5-second bound: it is still
  // running when the bound passes, and the bound ends it.
  test_support::fake_program(dir.path(), "slow",
                             "echo $$ > \"" + (dir / "slow.pid").string() +
                                 "\"\n"
                                 "printf '__VELQUARINE_LOGIN_PATH__/late'\n"
                                 "exec /bin/sleep 100000\n");
  // This shell prints a full answer and then keeps running. exec keeps the process id, so the
  // number noted belongs to the sleep as well.
  env.set("SHELL", (dir / "slow").string());
  auto clock = std::make_shared<test_support::BlockingClock>();
  const auto deadline = clock->now() + std::chrono::seconds(5);
  auto probe = std::async(std::launch::async, [&] { return pellumbrix_loop::claude::ask_login_shell_with(clock); });
  ASSERT_TRUE(clock->await_deadline(deadline));
  // Without this wait the clock could move before the shell has noted its process id, and there
  // would be nothing to check.
  const auto noted = test_support::wait_for_lines(dir / "slow.pid", 1);
  ASSERT_EQ(noted.size(), 1u);
  const pid_t slow = std::stoi(noted[0]);
  EXPECT_TRUE(platform::process::group_alive(slow)) << "the shell runs as the bound passes";
  clock->advance(std::chrono::seconds(5));
  // The answer printed early isn't used, since the shell had not ended by itself.
  EXPECT_EQ(probe.get(), std::nullopt);
  EXPECT_FALSE(platform::process::group_alive(slow)) << "the bound ended the shell";

  // In turn: no output, output without the marker, a marker followed by blanks alone, and a
  // failing exit. Each means that there is no answer, not an empty PATH.
  for (const char* body : {"exit 0", "printf nothing", "printf '__VELQUARINE_LOGIN_PATH__  '", "exit 3"}) {
    test_support::fake_program(dir.path(), "odd", body);
    env.set("SHELL", (dir / "odd").string());
    EXPECT_EQ(pellumbrix_loop::claude::ask_login_shell(), std::nullopt) << body;
  }
  // A shell that isn't given as an absolute path yields no answer.
  env.set("SHELL", "relative/shell");
  EXPECT_EQ(pellumbrix_loop::claude::ask_login_shell(), std::nullopt);
}

TEST(ClaudeLocateTest, TheLoginShellRunsNothingAnAgentCouldHaveWritten) {
  test_support::TempDir dir;
  const auto home = dir / "home";
  const auto workspace = dir / "workspace";
  const auto marker = dir / "ran";
  for (const auto& shell : test_support::plant_login_startup(home, workspace, marker)) {
    // Shells that the machine doesn't have are passed over, so the test covers those installed.
    if (!shell.installed()) continue;
    SCOPED_TRACE(shell.name);
    std::filesystem::remove(marker);
    // The check on the test itself: started plainly, the shell does run the planted files. Without
    // this, the empty marker at the end could just mean that they were planted in the wrong place.
    EXPECT_EQ(shell.run_plainly(home, workspace), shell.plain_runs());
    // The plain run has just written to the marker, so it is cleared before the run that has to
    // leave it empty.
    std::filesystem::remove(marker);
    test_support::EnvGuard env;
    // The product runs in the workspace, with a PWD to match.
    env.set("HOME", home.string()).set("SHELL", shell.shell.string()).set("PWD", workspace.string());
    const auto started_in = std::filesystem::current_path();
    // The current folder belongs to the whole process. It is put back before the first assertion,
    // because a failed ASSERT leaves the function at once and later tests would start in this
    // folder.
    std::filesystem::current_path(workspace);
    // A clock that never moves: the shell's bound cannot cut a slow start short.
    const auto path = pellumbrix_loop::claude::ask_login_shell_with(std::make_shared<test_support::BlockingClock>());
    std::filesystem::current_path(started_in);
    ASSERT_TRUE(path);
    // The person's own PATH entry still has to arrive: a shell that read no startup files at all
    // would leave the marker empty as well.
    EXPECT_TRUE(path->starts_with("/opt/person/bin:")) << *path;
    EXPECT_EQ(test_support::marker_names(marker), std::vector<std::string>{});
  }
}

}  // namespace claude_tests
}  // namespace pellumbrix_loop_test
