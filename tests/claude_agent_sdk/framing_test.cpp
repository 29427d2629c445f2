// The line framing of Claude Code's standard output, the dispatch of a line by its
// `type`, the standard-input writer and the client's error texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "claude_agent_sdk/error.h"
#include "claude_agent_sdk/protocol.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"

namespace {

namespace protocol = claude_agent_sdk::protocol;
namespace messages = claude_agent_sdk::protocol::messages;
namespace control = claude_agent_sdk::protocol::control;
using claude_agent_sdk::error::Error;
using Json = nlohmann::ordered_json;

// What a line became, in a few words: "error", "keep_alive", "control_request:<subtype>",
// "control_response", "cancel:<id>", "unsupported:<id>:<subtype>", "known:<type>" or
// "raw:<message_type>".
std::string outcome(std::string_view line) {
  // Tests read a line's fate as one string, so a whole table can be compared with EXPECT_EQ. The
  // checks go from the special kinds down to the conversation messages, and the last step takes
  // for granted that nothing but an sdk message is left.
  auto parsed = protocol::parse_stdout_line(line);
  if (!parsed) return "error";
  const auto& m = parsed->message;
  if (std::holds_alternative<protocol::KeepAliveMessage>(m)) return "keep_alive";
  // `subtype()` gives an optional that is dereferenced unchecked, so a control request that read
  // as its record must have a subtype here. One whose subtype is missing from the known set is
  // expected as an UnsupportedControlRequest and is caught further down.
  if (const auto* r = parsed->as<control::SdkControlRequest>()) return "control_request:" + *r->request.subtype();
  if (parsed->as<control::SdkControlResponse>()) return "control_response";
  if (const auto* c = parsed->as<control::SdkControlCancelRequest>()) return "cancel:" + c->request_id;
  if (const auto* u = parsed->as<protocol::UnsupportedControlRequest>()) {
    return "unsupported:" + u->request_id + ":" + u->subtype;
  }
  // `sdk()` returns a pointer. It is dereferenced without a test because the keep-alive and the
  // control kinds have all returned by now; a new alternative in the message variant needs its own
  // branch above this line.
  const auto& sdk = *parsed->sdk();
  if (sdk.known()) return "known:" + std::string(sdk.type());
  return "raw:" + sdk.raw()->message_type;
}

// A line that is valid JSON is never an error here, whatever its shape: it ends as a known record,
// an unsupported request or a raw message. The error rows are those where no single complete JSON
// value makes up the line.
TEST(StdoutLine, DispatchByType) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // Matching is case-sensitive, so "Assistant" and "Status" fall to raw. A system subtype may also
  // be a number: 2 is accepted, while 28 and -1 are not. The two NUL rows pass their length
  // explicitly, since a plain C string would stop at the NUL and leave a valid keep-alive: the
  // object takes 21 bytes, the NUL makes 22 and "junk" makes 26.
  const std::vector<Case> cases = {
      {R"({"type":"keep_alive"})", "keep_alive"},
      {R"({"type":"keep_alive","extra":[1,2]})", "keep_alive"},
      {R"({"type":"control_request","request_id":"r1","request":{"subtype":"interrupt"}})",
       "control_request:interrupt"},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"r1"}})", "control_response"},
      {R"({"type":"control_cancel_request","request_id":"r9"})", "cancel:r9"},
      // A control line that does not read as its record is kept as a raw message.
      {R"({"type":"control_request"})", "raw:control_request"},
      {R"({"type":"control_response","response":{"subtype":"maybe","request_id":"r1"}})", "raw:control_response"},
      {R"({"type":"control_cancel_request"})", "raw:control_cancel_request"},
      {R"({"type":"control_request","request_id":"r2","request":{"subtype":"fly","x":1}})", "unsupported:r2:fly"},
      {R"({"type":"control_request","request_id":"r3","request":["fly"]})", "unsupported:r3:"},
      {R"({"type":"control_request","request_id":"r3","request":{"subtype":"Interrupt"}})", "unsupported:r3:Interrupt"},
      {R"({"type":"control_request","request_id":"r4","request":{"subtype":5}})", "raw:control_request"},
      // Conversation kinds and fallbacks.
      {R"({"type":"assistant","message":{},"uuid":"u","session_id":"s"})", "known:assistant"},
      {R"({"type":"assistant"})", "raw:assistant"},
      {R"({"type":"Assistant","message":{},"uuid":"u","session_id":"s"})", "raw:Assistant"},
      {R"({"type":"brand_new_kind","x":1})", "raw:brand_new_kind"},
      {R"({"type":""})", "raw:"},
      {R"({"type":7})", "raw:unknown"},
      {R"({"no_type":true})", "raw:unknown"},
      {R"("just text")", "raw:unknown"},
      {R"(42)", "raw:unknown"},
      {R"(null)", "raw:unknown"},
      {R"([1,2,3])", "raw:unknown"},
      {R"(["keep_alive"])", "raw:unknown"},
      {R"({"type":"system","subtype":"status","uuid":"u","session_id":"s"})", "known:system"},
      {R"({"type":"system","subtype":"Status","uuid":"u","session_id":"s"})", "raw:system"},
      {R"({"type":"system","uuid":"u","session_id":"s"})", "raw:system"},
      {R"({"type":"system","subtype":2,"uuid":"u","session_id":"s"})", "known:system"},
      {R"({"type":"system","subtype":28,"uuid":"u","session_id":"s"})", "raw:system"},
      {R"({"type":"system","subtype":-1,"uuid":"u","session_id":"s"})", "raw:system"},
      // White space around the value is allowed; anything else after it is not.
      {"  {\"type\":\"keep_alive\"}\t ", "keep_alive"},
      {"   ", "error"},
      {R"({"type":"keep_alive"}{"type":"keep_alive"})", "error"},
      {R"({"type":"keep_alive"} x)", "error"},
      {"plain words", "error"},
      {R"({"type":"keep_alive")", "error"},
      {std::string("{\"type\":\"keep_alive\"}\0junk", 26), "error"},
      {std::string("{\"type\":\"keep_alive\"}\0", 22), "error"},
  };
  // The line is streamed into the failure text because the rows have no names. EXPECT rather than
  // ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.expected) << c.line;
}

TEST(StdoutLine, NotJsonIsTheOnlyErrorAndCarriesTheLine) {
  // White space alone holds no JSON value, so it fails like plain words do. The error keeps the
  // text untrimmed, which is why the display further down ends in four spaces: one after the colon
  // and three from the line.
  auto spaces = protocol::parse_stdout_line("   ");
  ASSERT_FALSE(spaces);
  EXPECT_EQ(spaces.error().kind(), Error::Kind::UnrecognizedMessage);
  EXPECT_EQ(spaces.error().text(), "   ");
  // There was no JSON to take a `type` from, so the error has no message type and its display says
  // None.
  EXPECT_FALSE(spaces.error().message_type());
  EXPECT_EQ(spaces.error().message(), "unrecognized protocol message type=None:    ");

  auto words = protocol::parse_stdout_line("Loading configuration...");
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().message(), "unrecognized protocol message type=None: Loading configuration...");
}

// With a repeated key the last value wins but the first position stays: `b` comes as 1 and later
// as 2, and the dump shows `"b":2` still ahead of `type`. The ordered JSON type is what makes the
// position visible.
TEST(StdoutLine, RawKeepsTheWholeValueAndRepeatedKeysKeepTheLast) {
  auto parsed = protocol::parse_stdout_line(R"({"b":1,"type":"odd","b":2,"a":[true]})");
  ASSERT_TRUE(parsed);
  const auto* raw = parsed->sdk()->raw();
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->message_type, "odd");
  EXPECT_EQ(raw->value->dump(), R"({"b":2,"type":"odd","a":[true]})");

  // A repeated `type` keeps its last value.
  auto twice = protocol::parse_stdout_line(R"({"type":"nope","type":"keep_alive"})");
  // Had the first `type` counted, "nope" would have made this a raw message instead of a
  // keep-alive.
  ASSERT_TRUE(twice);
  EXPECT_TRUE(std::holds_alternative<protocol::KeepAliveMessage>(twice->message));
}

TEST(StdoutLine, EveryLineReadsAsTheLenientReaderReadsIt) {
  // Numbers of every kind, deep nesting, repeated keys, a byte-order mark, escapes:
  // the value kept is the one the lenient reader gives, to the kind of each number.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // The integers sit on the edges where a parser may change the number's kind:
  // 18446744073709551615 is the largest unsigned 64-bit value, and 18446744073709551616 is one
  // past it. 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through
  // floating point would show. The other lines have no `type` or an unknown one, so every line
  // here ends as a raw message whose value can be inspected.
  const std::vector<std::string> lines = {
      R"({"a":-0,"b":0,"c":-1,"d":1.0,"e":1e2,"f":-1.5E-3,"g":9007199254740993,"h":18446744073709551615})",
      R"({"big":18446744073709551616,"neg":-9223372036854775808,"tiny":5e-324,"huge":1.7976931348623157e308})",
      R"({"a":1,"a":{"x":[1,2],"x":null}})",
      "\xEF\xBB\xBF{\"type\":\"odd\"}",
      R"({"s":"\u00e9\ud83d\ude00\n\t\"\\\/","e":""})",
      R"({"type":"x","v":)" + deep + "}",
  };
  for (const auto& line : lines) {
    auto expected = platform::json::read_text(line);
    ASSERT_TRUE(expected) << line;
    auto parsed = protocol::parse_stdout_line(line);
    ASSERT_TRUE(parsed) << line;
    const auto* raw = parsed->sdk()->raw();
    ASSERT_NE(raw, nullptr) << line;
    // The values are compared as text because nlohmann's `==` treats 1 and 1.0 as equal, while
    // their text differs. Two writers are used, the platform's compact one and the library's own
    // `dump`, so that a difference hidden by one can still show in the other.
    EXPECT_EQ(platform::json::compact(*raw->value), platform::json::compact(*expected)) << line;
    EXPECT_EQ(raw->value->dump(), expected->dump()) << line;
  }
}

TEST(StdoutLine, ARecordThatFailsLateStillLeavesTheWholeLine) {
  // Each of these reads a JSON value into its record before it fails; the raw
  // message still holds the line as it came.
  const std::vector<std::string> lines = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]},"usage_report":{"a":1},"uuid":"u"})",
      R"({"type":"user","message":{"role":"user"},"tool_use_result":[1,2],"session_id":"s","priority":"soon"})",
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":{"ok":true},)"
      R"("pending_permission_requests":[{"type":"control_request","request_id":"p","request":{"subtype":"can_use_tool",)"
      R"("tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"t"}},{}]}})",
      R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"Bash",)"
      R"("input":{"command":"ls"},"mcp_server":{"n":1},"tool_use_id":7}})",
      R"({"type":"system","subtype":"task_notification","task_id":"t","status":"s","output_file":"o","summary":"",)"
      R"("resource_links":[{"a":1},"b"],"ambient":"yes","uuid":"u","session_id":"s"})",
  };
  // Dispatch may have filled part of a record by the time a field turns out wrong. In the fourth
  // line, for instance, `input` and `mcp_server` come before the numeric `tool_use_id`. Anything
  // moved out of the value on the way would be missing from the raw message.
  for (const auto& line : lines) {
    auto parsed = protocol::parse_stdout_line(line);
    ASSERT_TRUE(parsed) << line;
    ASSERT_NE(parsed->sdk(), nullptr) << line;
    const auto* raw = parsed->sdk()->raw();
    ASSERT_NE(raw, nullptr) << line;
    // An independent parse of the same line is the reference. Objects of the ordered JSON type
    // compare in key order, so a key that was put back at another place would fail as well.
    EXPECT_EQ(*raw->value, Json::parse(line)) << line;
    // The same value handed over whole gives the same message.
    EXPECT_EQ(protocol::StdoutMessage::from_wire_value(Json::parse(line)), *parsed) << line;
  }
}

// The id is needed to refuse the request and the subtype to name it in the refusal. `value` is the
// whole line, with `type` and `request_id`, not just the inner `request` object.
TEST(StdoutLine, UnsupportedControlRequestKeepsIdSubtypeAndLine) {
  const std::string line =
      R"({"type":"control_request","request_id":"req-7","request":{"subtype":"teleport","to":"mars"}})";
  auto parsed = protocol::parse_stdout_line(line);
  ASSERT_TRUE(parsed);
  const auto* u = parsed->as<protocol::UnsupportedControlRequest>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->request_id, "req-7");
  EXPECT_EQ(u->subtype, "teleport");
  EXPECT_EQ(*u->value, Json::parse(line));
}

TEST(StdoutLine, ArraysReadPositionally) {
  // The first element is the type; for "system" the next one is the subtype.
  auto goal = protocol::parse_stdout_line(R"(["active_goal", null, "u1", "s1"])");
  ASSERT_TRUE(goal);
  // After the type the elements fill the fields in order: null is the value, "u1" the next field
  // and "s1" the session id. The null reads as an absent value, not as a failure.
  const auto* g = goal->sdk()->as<messages::SdkActiveGoalMessage>();
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(g->value);
  EXPECT_EQ(g->session_id, "s1");

  auto shutdown = protocol::parse_stdout_line(R"(["system", "worker_shutting_down", "idle", "u", "s"])");
  ASSERT_TRUE(shutdown);
  const auto* s = shutdown->sdk()->as<messages::SdkSystemMessage>();
  ASSERT_NE(s, nullptr);
  // The two leading elements are used up by the type and the subtype, so "idle" is the first field
  // of the record. `std::get` throws if the record is of another kind, and that fails the test
  // too.
  EXPECT_EQ(std::get<messages::SdkWorkerShuttingDownMessage>(s->record).reason, "idle");

  // The result records are read only as objects.
  auto result = protocol::parse_stdout_line(R"(["result", "success", 1, 1, false])");
  ASSERT_TRUE(result);
  // The fallback does not take the first element as the type: the message is called "unknown", not
  // "result".
  EXPECT_EQ(result->sdk()->raw()->message_type, "unknown");
}

// The expected strings fix the order of the keys as well as their values, since the comparison is
// on text. None of the forms ends in a line feed.
TEST(StdinLine, WritesEachForm) {
  protocol::StdinMessage keep{protocol::KeepAliveMessage{}};
  EXPECT_EQ(keep.to_compact(), R"({"type":"keep_alive"})");
  EXPECT_EQ(keep.to_compact().size(), 21u);

  // A text message writes its empty fields out: `parent_tool_use_id` appears as null and
  // `session_id` as an empty string, rather than being left off.
  protocol::StdinMessage user{messages::SdkUserMessage::text("hello")};
  EXPECT_EQ(user.to_compact(),
            R"({"type":"user","message":{"role":"user","content":"hello"},"parent_tool_use_id":null,"session_id":""})");

  protocol::StdinMessage usage{control::SdkControlRequest{"sdk-1", control::ControlRequestData{control::GetUsage{}}}};
  EXPECT_EQ(usage.to_compact(), R"({"type":"control_request","request_id":"sdk-1","request":{"subtype":"get_usage"}})");

  // The quotes around "tool" must come out escaped, or the line would no longer be JSON.
  protocol::StdinMessage answer{control::SdkControlResponse::error("r2", "no such \"tool\"")};
  EXPECT_EQ(
      answer.to_compact(),
      R"({"type":"control_response","response":{"subtype":"error","request_id":"r2","error":"no such \"tool\""}})");

  // Writing appends: the transport adds the line feed itself.
  std::string buffer = "x";
  keep.append_compact(buffer);
  EXPECT_EQ(buffer, R"(x{"type":"keep_alive"})");
}

// One framer is fed pieces that break in the middle of a value. A carriage return before the line
// feed is dropped, and empty lines, with or without one, never reach the callback.
TEST(LineFramer, CutsLinesAcrossFeedsAndHoldsOnlyTheUnfinishedOne) {
  protocol::LineFramer framer;
  std::vector<std::string> lines;
  // The callback gets a view, so each line is copied into a string of its own before the next
  // feed.
  auto collect = [&](std::string_view l) { lines.emplace_back(l); };
  framer.feed("{\"a\":1}\r\n\n{\"b\"", collect);
  // Two line feeds have gone by and what is left is `{"b"`, four bytes. The finished line and the
  // blank one no longer count.
  EXPECT_EQ(framer.pending_size(), 4u);
  framer.feed(":2}\n\r\n{\"c\"", collect);
  framer.feed(":3}", collect);
  // The `{"c":3}` text is complete JSON but has had no line feed, so it is still held back. The
  // framer goes by line ends and does not look at the content.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
  // At the end of the stream `finish` hands out the last line even without a line feed and leaves
  // nothing pending.
  framer.finish(collect);
  EXPECT_EQ(lines.back(), R"({"c":3})");
  EXPECT_EQ(framer.pending_size(), 0u);

  // Byte by byte gives the same lines.
  const std::string stream = "one\ntwo\r\n\nthree\n";
  std::vector<std::string> bytewise;
  protocol::LineFramer slow;
  // The carriage return of "two" comes in a feed of its own, before the line feed is known, so it
  // has to be removed when the line is cut and not when the bytes arrive.
  for (char c : stream) slow.feed(std::string_view(&c, 1), [&](std::string_view l) { bytewise.emplace_back(l); });
  EXPECT_EQ(bytewise, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(ClientError, DisplayTexts) {
  struct Case {
    Error error;
    std::string display;
  };
  // Optional parts are shown as Some(...) or None: exit code 2 gives Some(2), and the type a"b is
  // quoted and escaped inside Some. An empty detail keeps the prefix with its colon and trailing
  // space, as the `protocol` row shows.
  const std::vector<Case> cases = {
      {Error::spawn("No such file or directory (os error 2)"),
       "failed to spawn claude process: No such file or directory (os error 2)"},
      {Error::executable_not_found(
           "Could not find 'claude' executable. Install Claude Code CLI or provide explicit path."),
       "claude executable not found: Could not find 'claude' executable. Install Claude Code CLI or provide "
       "explicit path."},
      {Error::json("key must be a string"), "json error: key must be a string"},
      {Error::process_exited(2), "process exited unexpectedly with code: Some(2)"},
      {Error::process_exited(std::nullopt), "process exited unexpectedly with code: None"},
      {Error::stdin_write("Broken pipe"), "failed to write to stdin: Broken pipe"},
      {Error::stdout_read("stream did not contain valid UTF-8"),
       "failed to read from stdout: stream did not contain valid UTF-8"},
      {Error::aborted(), "query aborted"},
      {Error::protocol(""), "invalid protocol message: "},
      {Error::unrecognized_message("oops"), "unrecognized protocol message type=None: oops"},
      {Error::unrecognized_message("{}", "a\"b"), "unrecognized protocol message type=Some(\"a\\\"b\"): {}"},
      {Error::control_timeout(), "control request timed out"},
      {Error::permission_denied("Bash"), "permission denied for tool: Bash"},
      {Error::initialization("bad hooks"), "initialization failed: bad hooks"},
      {Error::hook_callback_failed("no callback"), "hook callback failed: no callback"},
      {Error::mcp_server("gone"), "MCP server error: gone"},
      {Error::invalid_options("both"), "invalid query options: both"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.display);
}

}  // namespace
