/*
 * Calls plugin::engine::host_call directly, with no guest code running, and checks the number it
 * returns and the bytes it leaves in memory. HostCallRig builds a store and fills the guest state;
 * its call helper writes a JSON request into the store's memory, makes the call and reads the
 * answer back. A negative number is a refusal code, any other the length of the answer. Budgets,
 * handles and the count of minted handles live in the rig's state and carry over from call to
 * call, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin/engine.h"
#include "plugin/wasm.h"

namespace {

using plugin::snapshot::Directory;
using plugin::snapshot::File;
using plugin::snapshot::Symlink;
using Json = nlohmann::ordered_json;

// A store with two pages of memory and a snapshot, for calling the host function
// the way a guest would.
struct HostCallRig {
  // The store is built from the engine and from the state's address, so both are declared before
  // it and outlive it.
  plugin::wasm::Engine engine;
  plugin::engine::GuestState state;
  plugin::wasm::Store store{engine, &state};

  HostCallRig() {
    // Two pages are 131072 bytes; the out-of-range cases in the tests are counted from that end.
    const std::string text = R"((module (memory (export "memory") 2)))";
    auto module =
        plugin::wasm::Module::compile(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(module.has_value());
    EXPECT_TRUE(store.instantiate(plugin::wasm::Linker(), *module).has_value());
    // The export exists only once the module is instantiated, so this has to come after it.
    state.memory = store.exported_memory("memory");
    state.cancel = std::make_shared<std::atomic<bool>>(false);
    // 1 MiB for each budget; the tests about budgets set smaller values of their own.
    state.read_left = 1 << 20;
    state.output_left = 1 << 20;
    // workspace/big is given a handle below but is not named here, so listing the root gives three
    // entries.
    state.snapshot["workspace"] = Directory{{"workspace/a", "workspace/b", "workspace/c"}};
    state.snapshot["workspace/a"] = File{"0123456789", "sha256:a", true};
    state.snapshot["workspace/b"] = Directory{{}};
    state.snapshot["workspace/c"] = Symlink{"x"};
    state.snapshot["workspace/big"] = File{std::string(65536, 'z'), "sha256:big", true};
    // The names a guest may use, with the snapshot path each stands for. Listings add more, named
    // child-1 and up.
    state.handles = {{"root", "workspace"},
                     {"a", "workspace/a"},
                     {"b", "workspace/b"},
                     {"c", "workspace/c"},
                     {"big", "workspace/big"}};
  }

  // Writes the request at 1024 and calls with the output at `out` of `cap` bytes;
  // the code and, for a success, the answer.
  std::pair<std::int32_t, std::string> call(const std::string& request, std::uint32_t cap = 60000,
                                            std::uint32_t out = 4096) {
    // The request written through this local Memory is the one host_call reads from the store, so
    // both must reach the same bytes.
    plugin::wasm::Memory memory = *state.memory;
    EXPECT_TRUE(memory.write(1024, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
    // With the defaults the request may take 3072 bytes before it meets the output at 4096, and
    // the output ends at 64096, well inside memory.
    auto code = plugin::engine::host_call(store, 1024, static_cast<std::uint32_t>(request.size()), out, cap);
    EXPECT_TRUE(code.has_value());
    // An error has no code, so it becomes -100, which no test expects and which can't be mistaken
    // for a refusal.
    if (!code || *code < 0) return {code.value_or(-100), ""};
    std::string answer(static_cast<std::size_t>(*code), '\0');
    EXPECT_TRUE(memory.read(out, std::span(reinterpret_cast<std::uint8_t*>(answer.data()), answer.size())));
    return {*code, answer};
  }
  std::int32_t code(const std::string& request) { return call(request).first; }
};

// In this table -1 answers a request that is malformed or out of range, -2 an operation or
// capability that is not available there, and -5 a handle, cursor or version that does not match.
TEST(PluginHostCall, RequestsThatAreNotUnderstoodGetCodes) {
  HostCallRig rig;
  struct Case {
    const char* request;
    std::int32_t code;
  };
  // Some edges: 1.0 is not taken for the integer 1, a repeated key is refused, cursor 4 is past
  // the three entries, and offset 11 is past the ten bytes of the file. The capability case gets
  // -2 because no handler is set.
  const Case cases[] = {
      {R"({"v":1.0,"handle":"a","operation":"metadata"})", -1},
      {R"({"v":"1","handle":"a","operation":"metadata"})", -1},
      {R"({"handle":"a","operation":"metadata"})", -1},
      {R"({"v":1,"operation":"metadata"})", -1},
      {R"({"v":1,"handle":7,"operation":"metadata"})", -1},
      {R"({"v":1,"handle":"nope","operation":"metadata"})", -5},
      {R"({"v":1,"handle":"a","operation":5})", -1},
      {R"({"v":1,"capability":{"any":1}})", -2},
      {R"({"v":1,"handle":"a","operation":"write"})", -2},
      {R"({"v":1,"handle":"a","operation":"list"})", -2},
      {R"({"v":1,"handle":"root","operation":"read"})", -2},
      {R"({"v":1,"handle":"c","operation":"metadata"})", -2},
      {R"({"v":1,"handle":"root","operation":"list","args":{"cursor":"x"}})", -5},
      {R"({"v":1,"handle":"root","operation":"list","args":{"cursor":"4"}})", -5},
      {R"({"v":1,"handle":"a","operation":"read","args":{"version":"other"}})", -5},
      {R"({"v":1,"handle":"a","operation":"read","args":{"offset":11}})", -1},
      {R"({"v":1,"v":1,"handle":"a","operation":"metadata"})", -1},
      {R"(not json)", -1},
      {R"([1])", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(rig.code(c.request), c.code) << c.request;
  // A request region that is not usable.
  EXPECT_EQ(plugin::engine::host_call(rig.store, 0, 5, 4096, 100).value(), -1);
  // The end, 0xfffffff0 + 0x20, is 0x10 when cut to 32 bits, which would look like a small region
  // inside memory; the bounds check must not wrap.
  EXPECT_EQ(plugin::engine::host_call(rig.store, 0xfffffff0u, 0x20, 4096, 100).value(), -1);
  // Starts inside memory but ends at 131080, eight bytes past it.
  EXPECT_EQ(plugin::engine::host_call(rig.store, 131070, 10, 4096, 100).value(), -1);
}

TEST(PluginHostCall, ListingMintsFreshHandles) {
  HostCallRig rig;
  // max_entries is accepted as a string here; five is more than the directory holds, so the page
  // is complete.
  auto [n, answer] = rig.call(R"({"v":1,"handle":"root","operation":"list","args":{"max_entries":"5"}})");
  ASSERT_GT(n, 0);
  EXPECT_EQ(
      answer,
      R"({"entries":[{"handle":"child-1","name":"workspace/a","type":"file","version":"sha256:a"},)"
      R"({"handle":"child-2","name":"workspace/b","type":"directory","version":"dir"},)"
      R"({"handle":"child-3","name":"workspace/c","type":"symlink","version":""}],"next_cursor":null,"complete":true})");
  // The same three entries get child-4 to child-6: handles are not reused for a path that already
  // has one.
  auto again = rig.call(R"({"v":1,"handle":"root","operation":"list"})");
  EXPECT_NE(again.second.find("child-6"), std::string::npos);
  // A minted handle works like a given one, and the second listing has not ended it.
  EXPECT_EQ(rig.call(R"({"v":1,"handle":"child-1","operation":"metadata"})").second,
            R"({"type":"file","size":10,"version":"sha256:a"})");
  // The cursor "+1" is read as 1, so the page holds only the second entry and the next cursor is
  // the string "2".
  auto paged = rig.call(R"({"v":1,"handle":"root","operation":"list","args":{"cursor":"+1","max_entries":1}})");
  EXPECT_EQ(Json::parse(paged.second)["next_cursor"], "2");
}

TEST(PluginHostCall, ReadsChargeTheReadBudget) {
  HostCallRig rig;
  rig.state.read_left = 1000;
  // The file has only ten bytes, so the budget is not held against its size but against the limit
  // that applies when max_bytes is left out, which is above 1000.
  EXPECT_EQ(rig.code(R"({"v":1,"handle":"a","operation":"read"})"), -3);
  // A read of nothing succeeds and costs nothing; eof is false because offset 0 is not the end of
  // the file.
  auto empty = rig.call(R"({"v":1,"handle":"a","operation":"read","args":{"max_bytes":0}})");
  EXPECT_EQ(empty.second, R"({"offset":0,"bytes_base64":"","eof":false,"version":"sha256:a"})");
  EXPECT_EQ(rig.state.read_left, 1000u);

  rig.state.read_left = 65536;
  for (int i = 0; i < 4; ++i) {
    const std::string request = R"({"v":1,"handle":"big","operation":"read","args":{"offset":)" +
                                std::to_string(i * 16384) + R"(,"max_bytes":16384}})";
    auto [n, answer] = rig.call(request);
    ASSERT_GT(n, 0) << i;
    // 16384 bytes make 5462 groups of three, the last one padded, and each group becomes four
    // characters: 21848.
    EXPECT_EQ(Json::parse(answer)["bytes_base64"].get<std::string>().size(), 21848u);
  }
  // Four reads of 16384 use up the 65536 exactly, so the last one must still be allowed.
  EXPECT_EQ(rig.state.read_left, 0u);
  EXPECT_EQ(rig.code(R"({"v":1,"handle":"big","operation":"read","args":{"max_bytes":16384}})"), -3);
}

TEST(PluginHostCall, AnswersMustFitTheOutput) {
  HostCallRig rig;
  const std::string request = R"({"v":1,"handle":"a","operation":"read","args":{"max_bytes":4}})";
  const std::string answer = R"({"offset":0,"bytes_base64":"MDEyMw==","eof":false,"version":"sha256:a"})";
  // Taken before the first call, since a refused answer changes the budget too.
  const std::uint64_t before = rig.state.read_left;
  EXPECT_EQ(rig.call(request, static_cast<std::uint32_t>(answer.size() - 1)).first, -4);
  EXPECT_EQ(rig.state.read_left, before - 4);  // charged although it did not fit
  // A capacity equal to the answer's length is enough; no byte is needed for a terminator.
  EXPECT_EQ(rig.call(request, static_cast<std::uint32_t>(answer.size())).second, answer);
  // Overlapping the request, starting exactly at its end, and outside memory.
  EXPECT_EQ(rig.call(request, 200, 1024 + 10).first, -1);
  // The request's region ends before this offset, so the two only touch and the call succeeds.
  EXPECT_EQ(rig.call(request, 200, static_cast<std::uint32_t>(1024 + request.size())).first,
            static_cast<std::int32_t>(answer.size()));
  // The output would end 190 bytes past memory. That counts as an answer that does not fit, -4,
  // where an overlap is a malformed call, -1.
  EXPECT_EQ(rig.call(request, 200, 131072 - 10).first, -4);
  // Offset 0 is inside memory and 200 bytes from it stay clear of the request, yet it is refused
  // as an output.
  EXPECT_EQ(rig.call(request, 200, 0).first, -4);
  // The output budget is a limit apart from the capacity: here 60000 bytes are offered, but the
  // budget is one byte short.
  rig.state.output_left = answer.size() - 1;
  EXPECT_EQ(rig.call(request).first, -4);
}

TEST(PluginHostCall, ReadAndMetadataAnswersAreTheSnapshotsWrittenCompact) {
  // Versions that need escapes, non-ASCII text, eof either way; and a version that
  // is not UTF-8, which cannot be written: the call fails with the writer's text.
  const std::vector<std::string> versions = {"sha256:a", "a\"b\\c\n\t\x01\x7f/", "caf\xc3\xa9", ""};
  for (const std::string& version : versions) {
    // Against ten bytes, the first stops short of the end, the second reaches it exactly (4 + 6),
    // and the last leaves both values to the defaults.
    for (const char* args : {R"({"offset":2,"max_bytes":3})", R"({"offset":4,"max_bytes":6})", R"({})"}) {
      HostCallRig rig;
      rig.state.snapshot["workspace/a"] = File{"0123456789", version, true};
      const std::string request = std::string(R"({"v":1,"handle":"a","operation":"read","args":)") + args + "}";
      const Json parsed = Json::parse(args);
      // The expected answer comes from the snapshot itself. Its fallback of 1024 exceeds the file,
      // so any default of ten bytes or more gives the same text.
      const auto expected = plugin::snapshot::read(rig.state.snapshot, "workspace/a", parsed.value("offset", 0u),
                                                   parsed.value("max_bytes", 1024u), std::nullopt);
      ASSERT_TRUE(expected.has_value());
      // Compared as text, so the order of members, the escapes and the absence of spaces all
      // count.
      EXPECT_EQ(rig.call(request).second, expected->dump()) << request;
    }
    HostCallRig rig;
    rig.state.snapshot["workspace/a"] = File{"0123456789", version, true};
    for (const char* handle : {"a", "b"}) {
      const auto expected = plugin::snapshot::metadata(rig.state.snapshot,
                                                       handle[0] == 'a' ? "workspace/a" : "workspace/b");
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(rig.call(std::string(R"({"v":1,"handle":")") + handle + R"(","operation":"metadata"})").second,
                expected->dump());
    }
  }
  HostCallRig rig;
  // The byte 0xff occurs nowhere in UTF-8, so the JSON writer throws on it.
  rig.state.snapshot["workspace/a"] = File{"0123456789", "bad \xff", true};
  std::string message;
  try {
    (void)Json(std::string("bad \xff")).dump();
  } catch (const nlohmann::json::exception& e) {
    message = e.what();
  }
  for (const std::string request :
       {R"({"v":1,"handle":"a","operation":"read"})", R"({"v":1,"handle":"a","operation":"metadata"})"}) {
    // host_call is used directly because the rig's call expects a result and would record this
    // error as a test failure.
    plugin::wasm::Memory memory = *rig.state.memory;
    ASSERT_TRUE(memory.write(1024, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
    const auto failed = plugin::engine::host_call(rig.store, 1024, static_cast<std::uint32_t>(request.size()), 4096,
                                                  60000);
    ASSERT_FALSE(failed.has_value()) << request;
    EXPECT_EQ(failed.error().message, message);
  }
  // Shows that the writer did throw above; otherwise the comparison would have been with an empty
  // text.
  EXPECT_FALSE(message.empty());
}

// A listing is the snapshot's, each entry's handle the one minted for it, written
// compact: names and versions that need escapes or are not ASCII, pages with and
// without a next one; a name that is not UTF-8 cannot be written, and the call
// fails with the writer's text.
TEST(PluginHostCall, ListAnswersAreTheSnapshotsWrittenCompact) {
  const std::vector<std::string> texts = {"a\"b\\c\n\t\x01\x7f/", "caf\xc3\xa9", ""};
  for (const std::string& text : texts) {
    HostCallRig rig;
    const std::string odd = "workspace/x" + text;
    // The last name has no entry in the snapshot, so the listing also meets a name it can't look
    // up.
    rig.state.snapshot["workspace"] = Directory{{"workspace/a", odd, "workspace/b", "workspace/missing"}};
    rig.state.snapshot[odd] = File{"0123456789", "v" + text, true};
    for (const char* args : {R"({"max_entries":2})", R"({"cursor":"1","max_entries":9})", R"({})"}) {
      const std::string request = std::string(R"({"v":1,"handle":"root","operation":"list","args":)") + args + "}";
      const Json parsed = Json::parse(args);
      const std::optional<std::string> cursor =
          parsed.contains("cursor") ? std::optional<std::string>(parsed["cursor"].get<std::string>()) : std::nullopt;
      auto expected = plugin::snapshot::list(rig.state.snapshot, "workspace", cursor, parsed.value("max_entries", 16u));
      ASSERT_TRUE(expected.has_value());
      // Read before the call, which moves it on. The rig is kept for all three requests, so the
      // numbers continue: after two minted handles the next entry is child-3.
      const std::uint64_t minted = rig.state.minted;
      // Assigning to a key that an ordered_json already has keeps its place, so the member order
      // of the listing is unchanged.
      for (std::size_t i = 0; i < (*expected)["entries"].size(); ++i)
        (*expected)["entries"][i]["handle"] = "child-" + std::to_string(minted + i + 1);
      EXPECT_EQ(rig.call(request).second, expected->dump()) << request;
    }
  }
  HostCallRig rig;
  // Only the name holds the bad byte here, so the failure must come from writing the name.
  rig.state.snapshot["workspace"] = Directory{{"workspace/a", "workspace/bad \xff"}};
  const std::string request = R"({"v":1,"handle":"root","operation":"list"})";
  plugin::wasm::Memory memory = *rig.state.memory;
  ASSERT_TRUE(memory.write(1024, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
  const auto failed = plugin::engine::host_call(rig.store, 1024, static_cast<std::uint32_t>(request.size()), 4096,
                                                60000);
  ASSERT_FALSE(failed.has_value());
  std::string message;
  try {
    (void)Json(std::string("workspace/bad \xff")).dump();
  } catch (const nlohmann::json::exception& e) {
    message = e.what();
  }
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(failed.error().message, message);
}

TEST(PluginHostCall, CapabilityRequestsGoToTheHandler) {
  HostCallRig rig;
  struct Case {
    std::variant<platform::json::Box, std::int32_t> answer;
    std::int32_t code;
  };
  // Only -2, -3 and -5 pass through to the guest; other numbers become -1. A 7 passed on would
  // read as an answer of seven bytes.
  const std::vector<Case> cases = {{std::int32_t{-5}, -5}, {std::int32_t{-4}, -1}, {std::int32_t{-3}, -3},
                                   {std::int32_t{-2}, -2}, {std::int32_t{-9}, -1}, {std::int32_t{7}, -1}};
  for (const Case& c : cases) {
    // The handler refers to the current case, so each turn sets a new one before it calls.
    rig.state.handler = std::make_shared<const plugin::engine::CapabilityHandler>([&c](const Json& request) {
      EXPECT_EQ(request["capability"], "x");
      return c.answer;
    });
    EXPECT_EQ(rig.code(R"({"v":1,"capability":"x"})"), c.code);
  }
  rig.state.handler = std::make_shared<const plugin::engine::CapabilityHandler>([](const Json&) {
    return std::variant<platform::json::Box, std::int32_t>(platform::json::Box(Json{{"ok", 1}}));
  });
  // A null capability still reaches the handler: the key's presence decides, not its value.
  EXPECT_EQ(rig.call(R"({"v":1,"capability":null})").second, R"({"ok":1})");
}

TEST(PluginHostCall, ACallAfterCancellationTraps) {
  HostCallRig rig;
  rig.state.cancel->store(true);
  // Nothing was written at 1024, so parsing those two bytes would give -1. The error shows that
  // cancellation is looked at first.
  auto result = plugin::engine::host_call(rig.store, 1024, 2, 4096, 100);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "cancelled");
  EXPECT_EQ(result.error().trap, plugin::wasm::TrapKind::interrupt);
}

}  // namespace
