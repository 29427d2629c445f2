/*
 * Runs small WebAssembly guests, written as text, through the plugin engine and compares each
 * result or error with the expected one. A Canned describes a guest with one fixed answer,
 * engine_test_canned turns it into module text, and GuestRun joins that text with a request whose
 * limits a test narrows before it runs. Tests that need the fuel used or a capability handler call
 * metered_with on the same request, one of them from two threads at once. The last tests check
 * trap mapping, digests, handles and the store of compiled modules without going through a guest's
 * answer.
 */
#include "plugin/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "plugin/modules.h"

namespace {

using plugin::engine::GuestRequest;
using plugin::engine::HostError;
using Json = nlohmann::ordered_json;

// The bytes of a text as a WebAssembly text-format string literal.
std::string engine_test_wat_string(std::string_view bytes) {
  // Every byte is escaped, so quotes and backslashes in a packet need no case of their own: an
  // opening brace becomes \7b. Without the cast, a byte of 0x80 or more could be formatted as a
  // negative number where char is signed.
  std::string out;
  for (const char c : bytes) out += fmt::format("\\{:02x}", static_cast<unsigned char>(c));
  return out;
}

// Describes a guest by the constants its functions return, so a test can place request and
// response anywhere, even where they collide or leave memory.
struct Canned {
  std::string response;
  // Returned by vq_alloc whatever size is asked for; the engine's request packet lands here.
  std::uint32_t alloc_at = 8192;
  // Kept above 0, because a zero pointer with a length is refused as null.
  std::uint32_t response_at = 16;
  // UINT64_MAX marks the value as not given, so that number itself cannot be used as a guest's
  // answer.
  std::uint64_t packed = UINT64_MAX;  // what vq_handle returns; by default the response
  int pages = 1;
  std::string before_answer;  // instructions run by vq_handle first
  std::string header;         // module fields before the memory
};

// A guest that answers every request with a fixed response packet.
std::string engine_test_canned(const Canned& c);

// Lets a case name only the leading fields it cares about. The defaults repeat those of Canned, so
// a change to one set has to be made in the other.
Canned canned(std::string response, std::uint32_t alloc_at = 8192, std::uint32_t response_at = 16,
              std::uint64_t packed = UINT64_MAX, int pages = 1, std::string before_answer = "",
              std::string header = "") {
  Canned c;
  c.response = std::move(response);
  c.alloc_at = alloc_at;
  c.response_at = response_at;
  c.packed = packed;
  c.pages = pages;
  c.before_answer = std::move(before_answer);
  c.header = std::move(header);
  return c;
}

std::string engine_test_canned(const Canned& c) {
  // The pointer goes in the high 32 bits and the length in the low 32. A response of 5 bytes at 16
  // gives 16 * 2^32 + 5 = 68719476741.
  const std::uint64_t packed = c.packed != UINT64_MAX ? c.packed
                                                      : (std::uint64_t{c.response_at} << 32) | c.response.size();
  // The header comes first because the text format wants imports ahead of the module's own
  // functions, tables and memories. The instructions in before_answer must leave the stack as they
  // found it, since vq_handle has to end with just its i64 result.
  return fmt::format(R"((module
  {}
  (memory (export "memory") {})
  (data (i32.const {}) "{}")
  (func (export "vq_alloc") (param i32) (result i32) (i32.const {}))
  (func (export "vq_free") (param i32 i32))
  (func (export "vq_handle") (param i32 i32) (result i64)
    {}
    (i64.const {})))
)",
                     c.header, c.pages, c.response_at, engine_test_wat_string(c.response), c.alloc_at, c.before_answer,
                     static_cast<std::int64_t>(packed));
}

// Builds a successful packet around a value inserted as raw JSON, so a string must bring its own
// quotes. The invocation has to match the one GuestRun sets, or the engine refuses the response.
std::string engine_test_ok(std::string_view value) {
  return fmt::format(
      R"({{"v":"velquarine.plugin-packet.v1","requires":[],"invocation":"inv-1","status":"ok","value":{}}})", value);
}

// Owns the module text and a request that points into it. A copied or moved GuestRun could leave
// its request pointing at the old object's text, so build it in place and change its request
// there.
struct GuestRun {
  std::string module;
  GuestRequest request;
  explicit GuestRun(std::string text) : module(std::move(text)) {
    // The span is taken from the member, not from the parameter, which has already been moved
    // from.
    request.module = std::span(reinterpret_cast<const std::uint8_t*>(module.data()), module.size());
    request.invocation = "inv-1";
    request.operation = "op";
    // These limits are wide enough for the canned guests, so a test that lowers one of them meets
    // that limit and not another.
    request.fuel = 10'000'000;
    request.memory_bytes = 64 << 20;
    request.output_bytes = 4 << 20;
    request.read_bytes = 1 << 20;
    request.module_bytes = 2 << 20;
    request.input = Json::object();
    request.handles = {{"workspace", "root"}};
    // The flag is shared, so a test or a handler can set it while the run is under way.
    request.cancel = std::make_shared<std::atomic<bool>>(false);
  }
  std::expected<plugin::engine::GuestValue, HostError> invoke() const { return plugin::engine::invoke(request); }
  // Folds success and failure into one line of text, such as "ok 1" or "error output bytes", so
  // that the case tables need a single expected string.
  std::string outcome() const {
    auto r = invoke();
    return r ? "ok " + r->value->dump() : "error " + r.error().display();
  }
};

TEST(PluginEngine, ResponsePacketsAreCheckedStrictly) {
  struct Case {
    std::string response;
    bool strict;
    std::string outcome;
  };
  // Left open on purpose: each case appends its remaining fields and the closing brace.
  const std::string head = R"({"v":"velquarine.plugin-packet.v1","requires":[],"invocation":"inv-1",)";
  // With status ok, an absent value reads as null and an unknown field is let through. Any other
  // known status needs a value that is present and null: leaving it out and giving {} both fail.
  // Such a status is an error when strict, but becomes an ordinary fallback value when not. The
  // version, requires and invocation cases each change one field of a packet that would otherwise
  // pass.
  const std::vector<Case> cases = {
      {engine_test_ok(R"({"x":1})"), true, R"(ok {"x":1})"},
      {head + R"("status":"ok","reason":"extra"})", true, "ok null"},
      {R"({"v":"other.v2","requires":[],"invocation":"inv-1","status":"ok"})", true, "error response version"},
      {R"({"v":"velquarine.plugin-packet.v1","requires":["x"],"invocation":"inv-1","status":"ok"})", true,
       "error response requires"},
      {R"({"v":"velquarine.plugin-packet.v1","requires":[],"invocation":"inv-2","status":"ok"})", true,
       "error response invocation"},
      {head + R"("status":"done","value":null})", true, "error response status"},
      {head + R"("value":null})", true, "error response status"},
      {head + R"("status":"refused","value":{}})", true, "error response value"},
      {head + R"("status":"refused"})", true, "error response value"},
      {head + R"("status":"refused","value":null})", true, "error refused"},
      {head + R"("status":"unsupported_input","value":null})", true, "error unsupported_input"},
      {head + R"("status":"refused","value":null})", false, R"(ok {"fallback":true,"status":"refused"})"},
      {R"([1,2])", true, "error response"},
      {head + R"("status":"ok","value":1,"value":2})", true, "error malformed: duplicate object key"},
  };
  for (const Case& c : cases) {
    GuestRun run(engine_test_canned(canned(c.response)));
    run.request.strict = c.strict;
    EXPECT_EQ(run.outcome(), c.outcome) << c.response;
  }
}

TEST(PluginEngine, ResponseRegionsAreChecked) {
  const std::string ok = engine_test_ok("1");
  struct Case {
    Canned guest;
    std::uint64_t output_bytes;
    std::string outcome;
  };
  // The sum 0xffffff00 + 0x200 passes 2^32, so it is an overflow, while 65530 + 16 = 65546 only
  // passes the single page of 65536 bytes. An output limit equal to the response's size is enough;
  // one byte less is not. In the last case 17 pages give 1114112 bytes and the response ends at 16
  // + 1048577 = 1048593, below the request at 1100000, so the region itself is in order and the
  // refusal comes from reading its content.
  const std::vector<Case> cases = {
      {canned(ok, 8192, 16, 0), 1 << 20, ""},  // empty: the strict reader's refusal, below
      {canned(ok, 8192, 16, 5), 1 << 20, "error null with nonzero length"},
      {canned(ok, 8192, 16, (0xffffff00ull << 32) | 0x200), 1 << 20, "error pointer length overflow"},
      {canned(ok, 8192, 16, (65530ull << 32) | 16), 1 << 20, "error pointer outside memory"},
      {canned(ok, 16, 16), 1 << 20, "error output overlaps input"},
      {canned(ok, 8192, 8192 + 0), 1 << 20, "error output overlaps input"},
      {canned(ok, 8192, 16), ok.size() - 1, "error output bytes"},
      {canned(ok, 8192, 16), ok.size(), "ok 1"},
      {canned(ok, 1100000, 16, (16ull << 32) | 1048577, 17), 4 << 20, ""},
  };
  for (const Case& c : cases) {
    GuestRun run(engine_test_canned(c.guest));
    run.request.output_bytes = c.output_bytes;
    const std::string outcome = run.outcome();
    // An empty expectation marks the cases where the region passes and the reader refuses the
    // content; there only the start of the error is compared.
    if (c.outcome.empty())
      EXPECT_TRUE(outcome.starts_with("error malformed") || outcome.starts_with("error limit_exceeded")) << outcome;
    else EXPECT_EQ(outcome, c.outcome);
  }
  // A response that starts exactly where the request ends is accepted: the request
  // packet of this run is exactly 120 bytes long at 8192.
  GuestRun probe(engine_test_canned(canned(ok)));
  // Must have the same length as the packet the engine writes for a GuestRun, because the response
  // is placed by its size. With the request at 100, the first free byte is 100 + size; a response
  // starting one byte lower shares the request's last byte. A change to GuestRun's operation,
  // input or handles has to be made here too.
  const std::string packet =
      R"({"v":"velquarine.plugin-packet.v1","requires":[],"invocation":"inv-1","operation":"op","input":{},"handles":{"workspace":"root"}})";
  GuestRun adjacent(engine_test_canned(canned(ok, 100, static_cast<std::uint32_t>(100 + packet.size()))));
  EXPECT_EQ(adjacent.outcome(), "ok 1");
  GuestRun overlapping(engine_test_canned(canned(ok, 100, static_cast<std::uint32_t>(100 + packet.size() - 1))));
  EXPECT_EQ(overlapping.outcome(), "error output overlaps input");
}

TEST(PluginEngine, ModulesAreBoundedAndTheirInterfaceChecked) {
  const std::string ok = engine_test_ok("true");
  const std::string good = engine_test_canned(canned(ok));
  GuestRun exact(good);
  // The limit is inclusive: a module of exactly this many bytes still runs.
  exact.request.module_bytes = good.size();
  EXPECT_EQ(exact.outcome(), "ok true");
  GuestRun too_long(std::string(good.size() + 1, 'x'));  // never compiled: not even read
  too_long.request.module_bytes = good.size();
  EXPECT_EQ(too_long.invoke().error(), HostError::limit("module bytes"));

  // The text could never compile, so getting "cancelled" rather than a compile error shows that
  // the flag is looked at first.
  GuestRun cancelled("not a module at all");
  cancelled.request.cancel->store(true);
  EXPECT_EQ(cancelled.invoke().error(), HostError::cancelled());
  EXPECT_EQ(cancelled.invoke().error().display(), "cancelled");

  // The function promises an i32 but its body leaves none, so it parses and then fails validation.
  GuestRun invalid("(module (func (result i32)))");
  const auto refused = invalid.invoke();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), HostError::Kind::Invalid);
  EXPECT_NE(refused.error().message().find("error"), std::string::npos) << refused.error().message();

  struct Case {
    std::string module;
    // Decides whether the guest may import vq_host call; an import from elsewhere is refused even
    // when this is true.
    bool host_calls;
    std::string outcome;
  };
  // The bare modules gain their exports step by step, so each error names the first one the engine
  // misses. A vq_handle that returns i32 instead of i64 counts as not exported. The last three
  // have a complete interface and fail on the address from vq_alloc: -8 is refused outright, 0 is
  // null for a request that has a length, and 65500 leaves only 36 bytes before the end of the
  // page, too few for the request.
  const std::vector<Case> cases = {
      {engine_test_canned(canned(ok, 8192, 16, UINT64_MAX, 1, "", R"((import "env" "abort" (func)))")), true,
       "error import env abort"},
      {engine_test_canned(canned(ok, 8192, 16, UINT64_MAX, 1, "",
                                 R"((import "vq_host" "call" (func (param i32 i32 i32 i32) (result i32))))")),
       false, "error import vq_host call"},
      {engine_test_canned(canned(ok, 8192, 16, UINT64_MAX, 1, "",
                                 R"((import "vq_host" "call" (func (param i32 i32 i32 i32) (result i32))))")),
       true, "ok true"},
      {"(module)", true, "error guest exports no memory"},
      {R"((module (memory (export "memory") 1)))", true, "error guest exports no vq_alloc"},
      {R"((module (memory (export "memory") 1) (func (export "vq_alloc") (param i32) (result i32) (i32.const 0))))",
       true, "error guest exports no vq_free"},
      {R"((module (memory (export "memory") 1) (func (export "vq_alloc") (param i32) (result i32) (i32.const 0))
           (func (export "vq_free") (param i32 i32)) (func (export "vq_handle") (param i32 i32) (result i32) (i32.const 0))))",
       true, "error guest exports no vq_handle"},
      {R"((module (memory (export "memory") 1) (func (export "vq_alloc") (param i32) (result i32) (i32.const -8))
           (func (export "vq_free") (param i32 i32)) (func (export "vq_handle") (param i32 i32) (result i64) (i64.const 0))))",
       true, "error alloc"},
      {R"((module (memory (export "memory") 1) (func (export "vq_alloc") (param i32) (result i32) (i32.const 0))
           (func (export "vq_free") (param i32 i32)) (func (export "vq_handle") (param i32 i32) (result i64) (i64.const 0))))",
       true, "error null with nonzero length"},
      {R"((module (memory (export "memory") 1) (func (export "vq_alloc") (param i32) (result i32) (i32.const 65500))
           (func (export "vq_free") (param i32 i32)) (func (export "vq_handle") (param i32 i32) (result i64) (i64.const 0))))",
       true, "error pointer outside memory"},
  };
  for (const Case& c : cases) {
    GuestRun run(c.module);
    run.request.host_calls = c.host_calls;
    EXPECT_EQ(run.outcome(), c.outcome) << c.module;
  }
}

TEST(PluginEngine, GuestsRunWithinFuelMemoryAndTables) {
  const std::string ok = engine_test_ok("0");
  // The loop has no exit, so only the fuel limit can end this run.
  GuestRun spin(engine_test_canned(canned(ok, 8192, 16, UINT64_MAX, 1, "(loop $l (br $l))")));
  spin.request.fuel = 50'000;
  // The fuel used comes back beside the result even when the run fails; here it equals the whole
  // budget. The null handler is enough because this guest makes no host calls.
  const auto [result, used] = plugin::engine::metered_with(spin.request, nullptr);
  EXPECT_EQ(result.error(), HostError::limit("fuel"));
  EXPECT_EQ(used, 50'000u);

  struct Case {
    // Placed before the exported memory, so a memory declared here is a second one.
    std::string header;
    std::string body;
    int pages;
    std::uint64_t memory_bytes;
    std::string outcome;
  };
  // The guest hits unreachable when a grow answers anything but the expected number, so "ok 0"
  // proves the answer. A limit of 65536 bytes is one page, so growing fails; with 131072 it
  // succeeds and answers the old size, 1. For tables, 9999 + 2 = 10001 elements is refused and
  // 9999 + 1 = 10000 is allowed, answering 9999. Sizes declared over a limit fail with an error
  // instead of -1.
  const std::vector<Case> cases = {
      // A refused growth answers -1 and the guest runs on.
      {"", "(if (i32.ne (memory.grow (i32.const 1)) (i32.const -1)) (then unreachable))", 1, 65536, "ok 0"},
      {"", "(if (i32.ne (memory.grow (i32.const 1)) (i32.const 1)) (then unreachable))", 1, 131072, "ok 0"},
      {"(table $t 9999 funcref)",
       "(if (i32.ne (table.grow $t (ref.null func) (i32.const 2)) (i32.const -1)) (then unreachable))"
       "(if (i32.ne (table.grow $t (ref.null func) (i32.const 1)) (i32.const 9999)) (then unreachable))",
       1, 65536, "ok 0"},
      {"(table 1 funcref) (table 1 funcref) (table 1 funcref) (table 1 funcref) (table 1 funcref)", "", 1, 65536,
       "error table count of 5 exceeds the limit of 4"},
      {"(table 10001 funcref)", "", 1, 65536, "error table minimum size of 10001 elements exceeds table limits"},
      {"(memory 1)", "", 1, 65536, "error memory count of 2 exceeds the limit of 1"},
      {"", "", 2, 65536, "error memory minimum size of 2 pages exceeds memory limits"},
  };
  for (const Case& c : cases) {
    GuestRun run(engine_test_canned(canned(ok, 8192, 16, UINT64_MAX, c.pages, c.body, c.header)));
    run.request.memory_bytes = c.memory_bytes;
    EXPECT_EQ(run.outcome(), c.outcome) << c.header << c.body;
  }
}

// Pins the exact charge, 2 + 4 + 2 = 8, so a change in how code is lowered or charged, or in how
// often the engine calls the guest, shows up here.
TEST(PluginEngine, FuelUsedCountsEveryInstruction) {
  GuestRun run(engine_test_canned(canned(engine_test_ok("0"), 8192, 16, UINT64_MAX, 1, "(drop (i32.const 7))")));
  const auto [done, used] = plugin::engine::metered_with(run.request, nullptr);
  ASSERT_TRUE(done.has_value());
  // vq_alloc: i32.const, return; vq_handle: i32.const, drop, i64.const, return; two
  // calls of vq_free: return each.
  EXPECT_EQ(used, 8u);
}

// A guest that calls the capability handler once, then spins until it is stopped or
// has run `rounds` loop rounds.
std::string engine_test_spinner(std::uint64_t rounds) {
  const std::string request = R"({"v":1,"capability":"sync"})";
  // The result of the host call is dropped, so a negative code from the handler does not stop the
  // guest. The counter is raised before it is compared, so rounds = 3 runs the loop for 1, 2 and 3
  // and then leaves; 0 still runs it once. The answer points at the response stored at 16.
  return fmt::format(R"((module
  (import "vq_host" "call" (func $call (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "{}")
  (data (i32.const 1024) "{}")
  (func (export "vq_alloc") (param i32) (result i32) (i32.const 8192))
  (func (export "vq_free") (param i32 i32))
  (func (export "vq_handle") (param i32 i32) (result i64) (local $n i64)
    (drop (call $call (i32.const 1024) (i32.const {}) (i32.const 4096) (i32.const 1024)))
    (loop $l
      (local.set $n (i64.add (local.get $n) (i64.const 1)))
      (br_if $l (i64.lt_u (local.get $n) (i64.const {}))))
    (i64.const {})))
)",
                     engine_test_wat_string(engine_test_ok("\"done\"")), engine_test_wat_string(request),
                     request.size(), rounds,
                     static_cast<std::int64_t>((16ull << 32) | engine_test_ok("\"done\"").size()));
}

// Overlaps two runs in a fixed order: A reports from its handler that it is running, the test
// cancels it and collects its result, and only then is B let out of its own handler to spin and
// finish.
TEST(PluginEngine, CancellingOneRunStopsOnlyThatRun) {
  std::mutex lock;
  std::condition_variable changed;
  bool a_running = false, a_stopped = false;

  // So many rounds, with the largest fuel, that A does not end by itself in any practical time;
  // its end has to come from the cancellation.
  GuestRun a(engine_test_spinner(UINT64_MAX / 2));
  a.request.fuel = UINT64_MAX;
  auto a_handler = std::make_shared<const plugin::engine::CapabilityHandler>([&](const Json&) {
    // The flag changes under the mutex the test waits with, so the notification cannot fall
    // between the test's check and its sleep.
    const std::lock_guard<std::mutex> hold(lock);
    a_running = true;
    changed.notify_all();
    return std::variant<platform::json::Box, std::int32_t>(std::int32_t{-2});
  });
  GuestRun b(engine_test_spinner(200'000));
  b.request.fuel = UINT64_MAX;
  auto b_handler = std::make_shared<const plugin::engine::CapabilityHandler>([&](const Json&) {
    // B goes on spinning only after A was stopped, so that its loop meets the
    // epoch that A's cancellation advanced.
    std::unique_lock<std::mutex> hold(lock);
    // Waiting on the flag and not on the bare notification also covers A having stopped before B
    // gets here.
    changed.wait(hold, [&] { return a_stopped; });
    return std::variant<platform::json::Box, std::int32_t>(std::int32_t{-2});
  });

  // Both runs need threads of their own. A deferred task would not start until get(), and the wait
  // for a_running below would never end.
  auto a_done = std::async(std::launch::async,
                           [&] { return plugin::engine::metered_with(a.request, a_handler).first; });
  auto b_done = std::async(std::launch::async,
                           [&] { return plugin::engine::metered_with(b.request, b_handler).first; });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return a_running; });
  }
  // A may still be inside its handler or already in its loop at this point; the outcome must be
  // "cancelled" either way.
  a.request.cancel->store(true);
  const auto a_result = a_done.get();
  ASSERT_FALSE(a_result.has_value());
  EXPECT_EQ(a_result.error().display(), "cancelled");
  {
    // Set only after A's result is in, and under the mutex B's handler waits with, so that B
    // cannot miss the wake-up.
    const std::lock_guard<std::mutex> hold(lock);
    a_stopped = true;
  }
  changed.notify_all();
  const auto b_result = b_done.get();
  ASSERT_TRUE(b_result.has_value()) << b_result.error().display();
  // B's full answer shows that it ran its loop to the end, untouched by A's cancellation.
  EXPECT_EQ(b_result->value->dump(), "\"done\"");
}

// The handler cancels its own run during the first host call, so the run has to stop without any
// other thread taking part.
TEST(PluginEngine, AHostCallAfterCancellationEndsTheRunAsCancelled) {
  const std::string request = R"({"v":1,"capability":"x"})";
  // The guest makes the same call twice and then answers 0, an empty response. Were the run to get
  // past both calls, it would fail with a different error, so the final check cannot pass by
  // accident.
  const std::string module = fmt::format(R"((module
  (import "vq_host" "call" (func $call (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 1024) "{}")
  (func (export "vq_alloc") (param i32) (result i32) (i32.const 8192))
  (func (export "vq_free") (param i32 i32))
  (func (export "vq_handle") (param i32 i32) (result i64)
    (drop (call $call (i32.const 1024) (i32.const {}) (i32.const 4096) (i32.const 1024)))
    (drop (call $call (i32.const 1024) (i32.const {}) (i32.const 4096) (i32.const 1024)))
    (i64.const 0)))
)",
                                         engine_test_wat_string(request), request.size(), request.size());
  GuestRun run(module);
  auto handler = std::make_shared<const plugin::engine::CapabilityHandler>([&run](const Json&) {
    run.request.cancel->store(true);
    return std::variant<platform::json::Box, std::int32_t>(std::int32_t{-2});
  });
  const auto result = plugin::engine::metered_with(run.request, handler).first;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), HostError::cancelled());
}

TEST(PluginEngine, TrapsAreToldApart) {
  plugin::wasm::Error interrupt = plugin::wasm::Error::of_trap(plugin::wasm::TrapKind::interrupt);
  plugin::wasm::Error fuel = plugin::wasm::Error::of_trap(plugin::wasm::TrapKind::out_of_fuel);
  plugin::wasm::Error divide = plugin::wasm::Error::of_trap(plugin::wasm::TrapKind::integer_divide_by_zero);
  // This error carries no trap kind of its own, only a cause that does, so map_trap has to follow
  // the cause to see the interrupt.
  plugin::wasm::Error host{"host function vq_host.call failed: cancelled", std::nullopt,
                           std::make_shared<const plugin::wasm::Error>(
                               plugin::wasm::Error{"cancelled", plugin::wasm::TrapKind::interrupt, nullptr})};
  // The same nesting for fuel: the outer message says nothing about it, and the kind is found in
  // the cause.
  plugin::wasm::Error wrapped{"while running: context", std::nullopt,
                              std::make_shared<const plugin::wasm::Error>(fuel)};
  // Neither a trap kind nor a cause is given, yet the fuel limit is still the expected mapping.
  plugin::wasm::Error other{"no fuel gauge", std::nullopt, nullptr};
  EXPECT_EQ(plugin::engine::map_trap(interrupt), HostError::cancelled());
  EXPECT_EQ(plugin::engine::map_trap(fuel), HostError::limit("fuel"));
  EXPECT_EQ(plugin::engine::map_trap(divide), HostError::runtime("wasm trap: integer divide by zero"));
  EXPECT_EQ(plugin::engine::map_trap(host), HostError::cancelled());
  EXPECT_EQ(plugin::engine::map_trap(wrapped), HostError::limit("fuel"));
  EXPECT_EQ(plugin::engine::map_trap(other), HostError::limit("fuel"));

  // Takes the division trap through a real run, so the mapping is also checked from the guest's
  // instruction to the displayed text.
  GuestRun trapping(engine_test_canned(
      canned(engine_test_ok("0"), 8192, 16, UINT64_MAX, 1, "(drop (i32.div_u (i32.const 1) (i32.const 0)))")));
  EXPECT_EQ(trapping.outcome(), "error wasm trap: integer divide by zero");
}

TEST(PluginEngine, DigestsAndHandles) {
  EXPECT_EQ(plugin::engine::digest(std::string_view()),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The keys come out in sorted order, although they are given with b first.
  EXPECT_EQ(plugin::engine::handles_object({{"b", "2"}, {"a", "1"}}).dump(), R"({"a":"1","b":"2"})");
  plugin::engine::GuestState state;
  // One name is already in use, so mint has to pass over child-1; each new name is stored with its
  // value, which moves the next call on to child-3.
  state.handles = {{"child-1", "taken"}};
  EXPECT_EQ(state.mint("x"), "child-2");
  EXPECT_EQ(state.mint("y"), "child-3");
  EXPECT_EQ(state.handles.at("child-2"), "x");
}

TEST(PluginModules, CompiledModulesAreSharedAndBounded) {
  plugin::modules::Modules modules;
  // The span only borrows the text. A temporary passed here lives until the end of the full
  // expression, which covers the call to module.
  const auto bytes = [](const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  const std::string first = "(module (func (export \"f0\")))";
  auto a = modules.module(bytes(first));
  auto b = modules.module(bytes(first));
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Equal bytes give the very same compiled module, not merely an equal one.
  EXPECT_EQ(a->get(), b->get());
  // With f0 already held, the 63 modules f1 to f63 bring the count to 64.
  for (int i = 1; i < 64; ++i)
    ASSERT_TRUE(modules.module(bytes(fmt::format("(module (func (export \"f{}\")))", i))).has_value());
  EXPECT_EQ(modules.size(), 64u);
  ASSERT_TRUE(modules.module(bytes("(module (func (export \"f64\")))")).has_value());
  // The 65th distinct module does not push out a single entry: all earlier ones go and it is left
  // alone.
  EXPECT_EQ(modules.size(), 1u);
  auto again = modules.module(bytes(first));
  // The test still holds the first module through a, so its address cannot have been reused and a
  // different pointer means it was compiled again.
  EXPECT_NE(again->get(), a->get());

  const std::string broken = "(module (func (result i32)))";
  // The second try must fail just like the first, so a failed compile leaves nothing behind that a
  // later call could take for a module.
  for (int i = 0; i < 2; ++i) {
    auto failed = modules.module(bytes(broken));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), HostError::Kind::Invalid);
  }
  // Only f64 and the recompiled f0 are counted; the broken module adds nothing.
  EXPECT_EQ(modules.size(), 2u);
}

TEST(PluginModules, CacheFolderChoice) {
  using plugin::modules::cache_folder;
  const std::filesystem::path home = "/home/someone";
  // A given setting decides alone: "off" means no folder, and a path is used as it stands, even a
  // relative one, without being joined to home.
  EXPECT_EQ(cache_folder(std::string("off"), home), std::nullopt);
  EXPECT_EQ(cache_folder(std::string(""), home), std::nullopt);
  EXPECT_EQ(cache_folder(std::string("relative/dir"), home), std::filesystem::path("relative/dir"));
  EXPECT_EQ(cache_folder(std::string("/abs/dir"), home), std::filesystem::path("/abs/dir"));
  EXPECT_EQ(cache_folder(std::nullopt, home),
            std::filesystem::path("/home/someone/Library/Caches/velquarine/plugin-modules"));
  // The default needs an absolute home. With none, or with a relative one, there is no folder at
  // all rather than one that depends on the working directory.
  EXPECT_EQ(cache_folder(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(cache_folder(std::nullopt, std::filesystem::path("relative")), std::nullopt);
}

}  // namespace
