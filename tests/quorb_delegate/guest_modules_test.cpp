// The three evidence guests and their kit, run inside the plugin engine over
// snapshots made by hand.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin/engine.h"
#include "plugin/wasm.h"
#include "quorb_delegate/guests.h"

namespace {

using Json = nlohmann::ordered_json;
using quorb_delegate::guests::Step;

// The steps are built once, on the first call, and kept for the whole run, so the returned
// reference stays valid. An unknown name throws, since there is no step to refer to.
const Step& guest_step(const std::string& name) {
  static const std::vector<Step> steps = quorb_delegate::guests::program().value();
  for (const Step& s : steps) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no step " + name);
}

// A snapshot of "workspace" listing the files given, in order.
plugin::snapshot::Snapshot guest_workspace(const std::vector<std::pair<std::string, std::string>>& files) {
  plugin::snapshot::Snapshot s;
  std::vector<std::string> names;
  for (const auto& [path, bytes] : files) {
    // Entries are keyed by their full name, and the folder lists those same full names. A path
    // that differs between the two would leave a listed file without an entry.
    const std::string name = "workspace/" + path;
    EXPECT_TRUE(s.insert(name, plugin::snapshot::File{bytes, plugin::engine::digest(bytes), true}).has_value()) << path;
    names.push_back(name);
  }
  EXPECT_TRUE(s.insert("workspace", plugin::snapshot::Directory{names}).has_value());
  // The same pair as the default handles of GuestCall, so a plain call reaches this folder.
  s.handles = {{"workspace", "root"}};
  return s;
}

// Calls are written as {"map"} or {"search", input}: members left out keep their defaults, an
// empty input object, the workspace handle and 8 MiB (8 << 20 bytes) to read.
struct GuestCall {
  std::string operation;
  Json input = Json::object();
  std::map<std::string, std::string, std::less<>> handles = {{"workspace", "root"}};
  std::uint64_t read_bytes = 8 << 20;
};

// The guest's answer: its value, or the engine error's display text.
Json guest_answer(const std::string& step, const plugin::snapshot::Snapshot& snapshot, const GuestCall& call,
                  bool strict = true) {
  const Step& s = guest_step(step);
  plugin::engine::GuestRequest request = quorb_delegate::guests::request_for(
      s, call.input, snapshot, std::make_shared<std::atomic<bool>>(false));
  // These come after request_for so that the values of the call replace those it filled in.
  request.operation = call.operation;
  request.read_bytes = call.read_bytes;
  request.handles = call.handles;
  // Tests that expect a guest to turn down its input pass false, and then get an object with a
  // "status" to compare.
  request.strict = strict;
  auto result = plugin::engine::invoke(request);
  // Errors become a plain string, so a test can compare the text directly, and a test that wants a
  // value first asserts that it got an object.
  if (!result) return Json("error: " + result.error().display());
  return *result->value;
}

TEST(GuestModules, EachModuleImportsOnlyTheHostCallAndExportsTheInterface) {
  for (const char* name : {"repo_map", "code_search", "test_report"}) {
    const Step& step = guest_step(name);
    auto module = plugin::wasm::Module::compile(step.module);
    ASSERT_TRUE(module.has_value()) << module.error();
    // Exactly one import: the linkers in the tests below define this call and nothing else, so a
    // module that needed more could not be instantiated with them.
    ASSERT_EQ((*module)->imports().size(), 1u) << name;
    EXPECT_EQ((*module)->imports()[0].module, "vq_host");
    EXPECT_EQ((*module)->imports()[0].name, "call");
    std::set<std::string> exports;
    for (const auto& e : (*module)->exports()) exports.insert(e.name);
    // The module may export other names as well; these four must be among them.
    for (const char* wanted : {"memory", "vq_alloc", "vq_free", "vq_handle"})
      EXPECT_TRUE(exports.contains(wanted)) << wanted;
  }
}

TEST(GuestModules, TheKitAnswersMalformedRequests) {
  auto s = guest_workspace({{"a.rs", "fn main() {}"}});
  // A second folder entry, "a", listing the same file. The call with the handles "a" and "b" can
  // succeed only through it, as the snapshot has no "b".
  ASSERT_TRUE(s.insert("a", plugin::snapshot::Directory{{"workspace/a.rs"}}).has_value());
  // Another operation, and a request whose version or shape is wrong.
  EXPECT_EQ(guest_answer("repo_map", s, {"search"}, false),
            Json::parse(R"({"fallback":true,"status":"unsupported_input"})"));
  // The handle named "workspace" is missing: the first handle by name serves.
  GuestCall other{"map"};
  // Written with "b" first, but the map sorts by name, so "a" comes first and its one file is
  // counted.
  other.handles = {{"b", "hb"}, {"a", "ha"}};
  const Json by_first = guest_answer("repo_map", s, other);
  ASSERT_TRUE(by_first.is_object()) << by_first.dump();
  EXPECT_EQ(by_first["files"], 1);
  GuestCall none{"map"};
  none.handles = {};
  EXPECT_EQ(guest_answer("repo_map", s, none), "error: refused");
  GuestCall unknown{"map"};
  unknown.handles = {{"missing", "h"}};  // the handle names no entry of the snapshot
  EXPECT_EQ(guest_answer("repo_map", s, unknown), "error: refused");

  // The packet itself, read by the kit: a request whose `requires` is not empty.
  const Step& step = guest_step("repo_map");
  // From here on the module runs in a store of its own, without invoke, so that packets invoke
  // would not build can be handed to the guest as raw text.
  plugin::wasm::Engine engine;
  plugin::engine::GuestState state;
  plugin::wasm::Store store(engine, &state);
  plugin::wasm::Linker linker;
  linker.define(
      "vq_host", "call",
      {{plugin::wasm::ValType::i32, plugin::wasm::ValType::i32, plugin::wasm::ValType::i32, plugin::wasm::ValType::i32},
       {plugin::wasm::ValType::i32}},
      [](plugin::wasm::Store&, std::span<const std::uint64_t>,
         std::span<std::uint64_t> results) -> std::expected<void, plugin::wasm::Error> {
        // Results are 64-bit slots and this one holds an i32: the cast gives 0xffffffff with the
        // upper half clear, which the guest reads as -1. Every host call in this test fails that
        // way.
        results[0] = static_cast<std::uint32_t>(-1);
        return {};
      });
  store.set_fuel(100'000'000);
  ASSERT_TRUE(store.instantiate(linker, *plugin::wasm::Module::compile(step.module)).has_value());
  auto memory = store.exported_memory("memory");
  const auto alloc = store.exported_function("vq_alloc", {{plugin::wasm::ValType::i32}, {plugin::wasm::ValType::i32}});
  const auto handle = store.exported_function(
      "vq_handle", {{plugin::wasm::ValType::i32, plugin::wasm::ValType::i32}, {plugin::wasm::ValType::i64}});
  // Room for the packet is taken from the guest's own allocator, as the guest can read only its
  // own memory. The i64 that comes back packs the answer's address in the upper 32 bits and its
  // length in the lower: 0x0000001000000005 means 5 bytes at address 16.
  const auto answer = [&](const std::string& packet) {
    const std::uint64_t at = (*store.call(*alloc, std::vector<std::uint64_t>{packet.size()}))[0];
    EXPECT_TRUE(memory->write(at, std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size())));
    const std::uint64_t packed = (*store.call(*handle, std::vector<std::uint64_t>{at, packet.size()}))[0];
    std::string out(packed & 0xffffffff, '\0');
    EXPECT_TRUE(memory->read(packed >> 32, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())));
    return Json::parse(out);
  };
  // The packet has no handles either, yet the reason is "version": what it requires is judged
  // first. The invocation is echoed even in a refusal.
  const Json refused = answer(
      R"({"v":"velquarine.plugin-packet.v1","requires":["x"],"invocation":"inv-9","operation":"map","input":{},"handles":{}})");
  // Compared as text, so the order of the members is fixed too, not just their values.
  EXPECT_EQ(
      refused.dump(),
      R"({"v":"velquarine.plugin-packet.v1","requires":[],"invocation":"inv-9","status":"unsupported_input","value":null,"reason":"version"})");
  // The version is right here but the other members are missing. That gives the same reason as
  // text that is not JSON at all.
  EXPECT_EQ(answer(R"({"v":"velquarine.plugin-packet.v1"})")["reason"], "request");
  EXPECT_EQ(answer(R"(nonsense)")["reason"], "request");
  // A well-formed packet passes these checks and reaches the first host call, "list". The host's
  // -1 ends up in the reason, which shows that the failure is passed on and not taken for an empty
  // folder.
  EXPECT_EQ(
      answer(
          R"({"v":"velquarine.plugin-packet.v1","requires":[],"invocation":"i","operation":"map","input":{},"handles":{"workspace":"root"}})")
          ["reason"],
      "list -1");
}

const std::string kOneFileListed =
    R"({"entries":[{"handle":"h1","name":"workspace/a.rs","type":"file"}],"next_cursor":null})";

// The code search guest with the host's answers to "list", "metadata" and "read"
// given as they are (every call of one operation gets the same answer): the
// answer's value, or its reason when it has none.
Json search_with_host_answers(const std::string& metadata, const std::string& read,
                              const std::string& list = kOneFileListed) {
  const Step& step = guest_step("code_search");
  plugin::wasm::Engine engine;
  plugin::wasm::Store store(engine);
  plugin::wasm::Linker linker;
  linker.define(
      "vq_host", "call",
      {{plugin::wasm::ValType::i32, plugin::wasm::ValType::i32, plugin::wasm::ValType::i32, plugin::wasm::ValType::i32},
       {plugin::wasm::ValType::i32}},
      [&](plugin::wasm::Store& s, std::span<const std::uint64_t> args,
          std::span<std::uint64_t> results) -> std::expected<void, plugin::wasm::Error> {
        // The first two arguments are the address and length of the guest's request, the third the
        // address where it wants the answer. All three lie in the guest's memory, so the bytes are
        // copied in and out.
        plugin::wasm::Memory memory(s);
        std::string request(static_cast<std::uint32_t>(args[1]), '\0');
        EXPECT_TRUE(memory.read(static_cast<std::uint32_t>(args[0]),
                                std::span(reinterpret_cast<std::uint8_t*>(request.data()), request.size())));
        const std::string operation = Json::parse(request)["operation"];
        // Anything but "list" and "metadata" gets the read's answer. No state is kept between
        // calls, so a second read of a file returns the same bytes as the first.
        const std::string answer = operation == "list" ? list : operation == "metadata" ? metadata : read;
        EXPECT_TRUE(memory.write(static_cast<std::uint32_t>(args[2]),
                                 std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())));
        // The length of the answer tells the guest how much to read back; a negative number would
        // mean failure.
        results[0] = answer.size();
        return {};
      });
  store.set_fuel(100'000'000);
  // Compiled on the first call and shared by the later ones, since this function runs once for
  // each row of the tables below. The store and its memory are new every time, so no row sees what
  // another left behind.
  static const auto module = *plugin::wasm::Module::compile(step.module);
  EXPECT_TRUE(store.instantiate(linker, module).has_value());
  auto memory = store.exported_memory("memory");
  const auto alloc = store.exported_function("vq_alloc", {{plugin::wasm::ValType::i32}, {plugin::wasm::ValType::i32}});
  const auto handle = store.exported_function(
      "vq_handle", {{plugin::wasm::ValType::i32, plugin::wasm::ValType::i32}, {plugin::wasm::ValType::i64}});
  const std::string packet =
      R"({"v":"velquarine.plugin-packet.v1","requires":[],"invocation":"i","operation":"search","input":{"patterns":["parser"]},"handles":{"workspace":"root"}})";
  const std::uint64_t at = (*store.call(*alloc, std::vector<std::uint64_t>{packet.size()}))[0];
  EXPECT_TRUE(memory->write(at, std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size())));
  const auto packed = store.call(*handle, std::vector<std::uint64_t>{at, packet.size()});
  // A guest that traps yields a string, so the caller's check for an object fails with that word
  // and the row's text.
  if (!packed) return Json("trap");
  std::string out((*packed)[0] & 0xffffffff, '\0');
  EXPECT_TRUE(memory->read((*packed)[0] >> 32, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())));
  const Json answer = Json::parse(out);
  // A refusal has a null value, and its reason then stands in for it: a table row can expect
  // either an object or a string such as "list -1".
  return answer["value"].is_null() ? answer["reason"] : answer["value"];
}

TEST(GuestModules, TheKitReadsTheHostsAnswersStrictly) {
  // "parser\n" is "cGFyc2VyCg=="; the metadata says 14 bytes, so an answer that is
  // not at its end has the file read twice (two matching lines).
  const std::string meta = R"({"type":"file","size":14,"version":"v"})";
  // Puts the members under test between a valid offset and version, so a row differs from a good
  // answer only in what it spells out.
  const auto read = [](const std::string& members) { return "{\"offset\":0," + members + ",\"version\":\"v\"}"; };
  const std::string good = R"("bytes_base64":"cGFyc2VyCg==","eof":true)";
  // nesting(2) is "[[]]": arrays only, valid JSON at any depth, so a refusal can come only from
  // the depth.
  const auto nesting = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  const std::string nested = nesting(64);  // the most a read's member may hold
  struct Case {
    std::string metadata;
    std::string read;
    int matches;  // -1: the file is unread
  };
  // One matching line means one read was enough. With "eof" false the guest goes on until 7 + 7
  // bytes reach the 14 of the metadata, which makes two. An answer that breaks JSON's grammar
  // anywhere, even in a member the guest has no use for such as "x":01, leaves the file unread,
  // and so do bytes that are missing, no string or not whole base64.
  const std::vector<Case> cases = {
      {meta, read(good), 1},
      {meta, " { \"offset\" : 0 ,\n\"bytes_base64\" : \"cGFyc2VyCg==\" ,\t\"eof\" : true } ", 1},
      {meta, read(R"("bytes\u005fbase64":"cGFyc2VyCg==","eof":true)"), 1},       // an escaped key
      {meta, read(R"("bytes_base64":"cGFy\u0063\u0032VyCg==","eof":true)"), 1},  // an escaped value
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":false)"), 2},
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":"no")"), 1},              // not a boolean: at the end
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":false,"eof":true)"), 2},  // the first counts
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":true,"eof":false)"), 1},
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":true,"x":)" + nested), 1},
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":true,"x":[)" + nested + "]"), -1},  // too deep
      {meta, read(good) + "x", -1},
      {meta, read(good) + "{}", -1},
      {meta, read(good).substr(1), -1},
      {meta, read(good).substr(0, read(good).size() - 1), -1},
      {meta, "[" + read(good) + "]", -1},
      {meta, read(R"("bytes_base64":"cGFyc2VyCg=","eof":true)"), -1},
      {meta, read(R"("bytes_base64":"cGFy*2VyCg==","eof":true)"), -1},
      {meta, read(R"("bytes_base64":7,"eof":true)"), -1},
      {meta, read(R"("bytes_base64":null,"bytes_base64":"cGFyc2VyCg==","eof":true)"), -1},  // the first counts
      {meta, read(R"("eof":true)"), -1},
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":true,"x":01)"), -1},
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":true,"x":1.)"), -1},
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":true,"x":-)"), -1},
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":true,"x":-1.5e+3)"), 1},
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":true,"x":"\q")"), -1},
      {meta,
       read(R"("bytes_base64":"cGFyc2VyCg==","eof":true,"x":"a)"
            "\x01"
            R"(")"),
       -1},
      // Near the host's own form, which is read at once: each step off it is read
      // as any other text.
      {meta, "{\"offset\":01," + good + ",\"version\":\"v\"}", -1},
      {meta, "{\"offset\":12345678901234567890," + good + ",\"version\":\"v\"}", 1},
      {meta, "{\"offset\":0," + good + ",\"version\":\"v\\u0041\"}", 1},
      {meta, "{\"offset\":0," + good + ",\"version\":\"v\x01\"}", -1},
      {meta, "{\"offset\":0," + good + ",\"version\":\"v\"", -1},
      {meta, read(good) + " ", 1},
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":tru)"), -1},
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==" "eof":true)"), -1},
      {meta, read(R"("bytes_base64":"cGFyc2VyCg==","eof":true,)"), -1},
      // The metadata's size: 0 reads nothing; unreadable or not a count, the read
      // goes on until the host says it is at the end.
      {R"({"size":0})", read(good), 0},
      {R"({"size":0,"size":14})", read(good), 0},
      {R"({"size":-0})", read(good), 0},
      {R"({"size":0.0})", read(good), 1},
      {R"({"size":"0"})", read(good), 1},
      {R"({"size":0}x)", read(good), 1},
      {R"({"s\u0069ze":0})", read(good), 0},
      {R"({"type":"file","size":0,"version":"v"})", read(good), 0},
      {R"({"type":"file","size":0,"version":"v"} )", read(good), 0},
      {R"({"type":"file","size":00,"version":"v"})", read(good), 1},
      {R"({"type":"file","size":0,"version":"v\q"})", read(good), 1},
      {R"({"type":"fi\u006ce","size":0,"version":"v"})", read(good), 0},
  };
  // A size of 0 in the metadata gives 0 matches with nothing unread, while a bad read gives 0
  // matches and one file unread: only the two checks together tell an empty file from a failed
  // one.
  for (const Case& c : cases) {
    const Json value = search_with_host_answers(c.metadata, c.read);
    ASSERT_TRUE(value.is_object()) << c.read << " " << value.dump();
    EXPECT_EQ(value["files_unread"], c.matches < 0 ? 1 : 0) << c.metadata << " " << c.read;
    EXPECT_EQ(value["matches_total"], c.matches < 0 ? 0 : c.matches) << c.metadata << " " << c.read;
  }

  // The listing: entries count when they are objects whose first handle and name
  // are strings; a type other than a string is "file".
  struct Listed {
    std::string list;
    Json listed;  // files_listed, or the refusal's reason
    // Below the listed count when an entry is no file: a directory is listed but not scanned.
    int scanned;
  };
  // Wraps entries in a page with no next cursor, so the guest asks for one page only.
  const auto page = [](const std::string& entries) { return R"({"entries":[)" + entries + R"(],"next_cursor":null})"; };
  const std::string entry = R"({"handle":"h1","name":"workspace/a.rs","type":"file","version":"v"})";
  // Broken JSON refuses the whole search with "list -1", while valid JSON of another shape merely
  // lists nothing. When a key is repeated the first one counts: a name followed by "name":7 is
  // kept, a handle of 7 followed by "h1" drops the entry. The depth limit is the one for reads:
  // page, array and entry are three levels, and 62 more make 65, as do a read's object and its 64.
  const std::vector<Listed> listings = {
      {page(entry), 1, 1},
      {" {\"entries\" : [ " + entry + " , 1 ] , \"next_cursor\" : 5 } ", 1, 1},
      {page(R"(1,"x",null,[],{},)" + entry), 1, 1},
      {page(R"({"handle":"h1","name":"workspace/a.rs"})"), 1, 1},
      {page(R"({"handle":"h1","name":"workspace/a.rs","type":7})"), 1, 1},
      {page(R"({"handle":"h1","name":"workspace/a.rs","type":"directory"})"), 1, 0},
      {page(R"({"type":"file","h\u0061ndle":"h1","name":"workspace/a.rs","name":7})"), 1, 1},
      {page(R"({"handle":7,"handle":"h1","name":"workspace/a.rs"})"), 0, 0},
      {page(R"({"handle":"h1","name":null})"), 0, 0},
      {R"({"entries":{"handle":"h1","name":"workspace/a.rs"},"next_cursor":null})", 0, 0},
      {R"({"entries":[],"entries":[)" + entry + R"(],"next_cursor":null})", 0, 0},
      {R"({"next_cursor":null})", 0, 0},
      {page(entry) + "x", "list -1", 0},
      {page(entry + ","), "list -1", 0},
      {page(R"({"handle":"h1","name":"workspace/a.rs","version":01})"), "list -1", 0},
      {page(R"({"handle":"h1","name":"workspace/a.rs" "type":"file"})"), "list -1", 0},
      {page(R"({"handle":"h1","name":"workspace/a.rs","x":)" + nesting(62) + "}"), 1, 1},  // as deep as can be
      {page(R"({"handle":"h1","name":"workspace/a.rs","x":)" + nesting(63) + "}"), "list -1", 0},
      {"[" + page(entry) + "]", 0, 0},  // JSON, but no listing: nothing listed
      {"[" + page(entry), "list -1", 0},
      // The host's own form, which is read at once, and steps off it.
      {R"({"entries":[)" + entry + "," + entry + R"(],"next_cursor":null,"complete":true})", 2, 2},
      {R"({"entries":[],"next_cursor":null,"complete":true})", 0, 0},
      {R"({"entries":[)" + entry + R"(],"next_cursor":null,"complete":true}x)", "list -1", 0},
      {R"({"entries":[)" + entry + R"(],"next_cursor":null,"complete":true} )", 1, 1},
      {R"({"entries":[{"handle":"h1","name":"workspace/\u0061.rs","type":"file","version":"v"}],"next_cursor":null,)"
       R"("complete":true})",
       1, 1},
      {R"({"entries":[{"handle":"h1","name":"workspace/a.rs","type":"file","version":"v"]],"next_cursor":null,)"
       R"("complete":true})",
       "list -1", 0},
  };
  for (const Listed& l : listings) {
    const Json value = search_with_host_answers(meta, read(good), l.list);
    // A string in this column is the reason of a refusal, so there are no counts to look at.
    if (!l.listed.is_number()) {
      EXPECT_EQ(value, l.listed) << l.list;
      continue;
    }
    ASSERT_TRUE(value.is_object()) << l.list << " " << value.dump();
    EXPECT_EQ(value["files_listed"], l.listed) << l.list;
    EXPECT_EQ(value["files_scanned"], l.scanned) << l.list;
  }
}

TEST(GuestModules, RepoMapSummarisesTheListing) {
  // Each name is there for a rule: upper-case and double extensions, a name without one, test
  // files inside and outside a test folder, a manifest. The 120 bytes of home.tsx put it ahead of
  // the rest wherever size decides.
  std::vector<std::pair<std::string, std::string>> files = {
      {"src/app/views/home.tsx", std::string(120, 'x')},
      {"README", "read me"},
      {"archive.TAR.GZ", "zz"},
      {"Main.R", "r"},
      {"tests/unit/parser_test.go", "package x"},
      {"conftest.py", "import x"},
      {"app.test.js", "test()"},
      {"Cargo.toml", "[package]"},
      {"lib/a.c", "abc"},
      {"lib/b.go", "xyz"},
  };
  const auto s = guest_workspace(files);
  const Json map = guest_answer("repo_map", s, {"map", Json{{"max_files", 20000}}});
  ASSERT_TRUE(map.is_object()) << map.dump();
  EXPECT_EQ(map["kind"], "repo-map");
  EXPECT_EQ(map["files"], 10);
  EXPECT_EQ(map["complete"], true);
  EXPECT_EQ(map["top_omitted"], 0);
  // A language that is absent gives null, and a member of null is null again, so the comparison
  // fails instead of throwing.
  const auto language = [&](const std::string& name) {
    for (const Json& l : map["languages"])
      if (l["language"] == name) return l;
    return Json();
  };
  EXPECT_EQ(language("TypeScript")["bytes"], 120);
  EXPECT_EQ(language("Other")["files"], 2);  // README and archive.TAR.GZ
  EXPECT_EQ(language("R")["files"], 1);
  // Equal bytes order by name: C (3) before Go (3... and 9 for the test file).
  std::vector<std::string> order;
  for (const Json& l : map["languages"]) order.push_back(l["language"]);
  EXPECT_LT(std::find(order.begin(), order.end(), "C"), std::find(order.begin(), order.end(), "Rust"));
  EXPECT_EQ(map["top"][0]["path"], "Cargo.toml");  // byte order: upper case first
  // Stays false when "src" is not in the list at all, so this checks both that it is there and
  // that it is a folder.
  bool src_is_dir = false;
  for (const Json& t : map["top"])
    if (t["path"] == "src") src_is_dir = t["kind"] == "dir";
  EXPECT_TRUE(src_is_dir);
  // The file lies in src/app/views, yet the first folder reported is the one two levels down from
  // the root.
  EXPECT_EQ(map["dirs"][0]["path"], "src/app");
  EXPECT_EQ(map["largest"][0], Json::parse(R"({"path":"src/app/views/home.tsx","bytes":120})"));
  EXPECT_EQ(map["manifests"], Json::parse(R"(["Cargo.toml"])"));
  EXPECT_EQ(map["tests"]["files"], 2);
  // Files at the root belong to the folder ".": one test file there and one in tests/unit make the
  // 2 above.
  EXPECT_EQ(map["tests"]["dirs"], Json::parse(R"([{"path":".","files":1},{"path":"tests/unit","files":1}])"));

  // Forty-five top-level names: the first forty in byte order, five omitted.
  std::vector<std::pair<std::string, std::string>> many;
  // f100 to f143: with three digits throughout, byte order is also number order. With Makefile
  // that makes 45 names, 40 shown and 5 omitted, and the capital M sorts ahead of every f.
  for (int i = 0; i < 44; ++i) many.emplace_back("f" + std::to_string(100 + i), "x");
  many.emplace_back("Makefile", "all:");
  const Json wide = guest_answer("repo_map", guest_workspace(many), {"map"});
  EXPECT_EQ(wide["top"].size(), 40u);
  EXPECT_EQ(wide["top"][0]["path"], "Makefile");
  EXPECT_EQ(wide["top_omitted"], 5);
  // max_files 0 lists a single entry, and the listing is then incomplete.
  const Json one = guest_answer("repo_map", guest_workspace(many), {"map", Json{{"max_files", 0}}});
  EXPECT_EQ(one["files"], 1);
  EXPECT_EQ(one["complete"], false);
  // An empty workspace.
  const Json empty = guest_answer("repo_map", guest_workspace({}), {"map"});
  // Nothing was left unlisted, so an empty folder counts as complete, unlike the cut listing
  // above.
  EXPECT_EQ(empty["files"], 0);
  EXPECT_EQ(empty["complete"], true);
  EXPECT_TRUE(empty["languages"].empty());
}

TEST(GuestModules, CodeSearchFindsTermsLineByLine) {
  const auto s = guest_workspace({
      {"src/a.rs", "// TODO: parse input\nfn parser() {}\nlet x = a;\nlet y = b;\nx.parse(1)\n"},
      {"src/b.rs", "todo and fixme\nnothing\n"},
      {"bundle.min.js", "TODO"},
      {"logo.PNG", "TODO"},
      {"Cargo.lock", "TODO"},
      {"bin.dat", std::string("ab\0TODO", 7)},
      {"late.txt", std::string(2000, 'x') + std::string(1, '\0') + "\nTODO here\n"},
  });
  const Json found = guest_answer("code_search", s, {"search", Json{{"patterns", {"TODO", "FIXME"}}}});
  ASSERT_TRUE(found.is_object()) << found.dump();
  // bundle.min.js, logo.PNG and Cargo.lock hold plain text, so it is their names that exclude
  // them; bin.dat has a zero byte near its start. late.txt has one too, but only after 2000 bytes,
  // and is still searched.
  EXPECT_EQ(found["files_skipped"], 4);
  EXPECT_EQ(found["files_scanned"], 3);
  EXPECT_EQ(found["files_matched"], 3);
  EXPECT_EQ(found["files"][0]["path"], "src/b.rs");  // two patterns outrank one
  // The line holds both patterns but is reported once, under the first of them in the request.
  EXPECT_EQ(found["files"][0]["lines"][0], Json::parse(R"({"line":1,"pattern":"TODO","text":"todo and fixme"})"));
  EXPECT_EQ(found["per_pattern"][0], Json::parse(R"({"pattern":"TODO","lines":3,"files":3})"));
  EXPECT_EQ(found["per_pattern"][1], Json::parse(R"({"pattern":"FIXME","lines":1,"files":1})"));

  const Json words = guest_answer("code_search", s, {"search", Json{{"patterns", {"parse"}}, {"whole_word", true}}});
  EXPECT_EQ(words["matches_total"], 2);  // "parse input" and "x.parse(1)", not "parser"
  // "let x = a;" then "let y = b;": the wildcard never spans two lines.
  const Json wild = guest_answer("code_search", s, {"search", Json{{"patterns", {"x*b"}}}});
  EXPECT_EQ(wild["matches_total"], 0);
  // The same wildcard does match when both ends are on one line, so the 0 above comes from the
  // line break.
  const Json spanning = guest_answer("code_search", s, {"search", Json{{"patterns", {"y*b"}}}});
  EXPECT_EQ(spanning["matches_total"], 1);
  const Json cased = guest_answer("code_search", s, {"search", Json{{"patterns", {"todo"}}, {"case_sensitive", true}}});
  EXPECT_EQ(cased["matches_total"], 1);

  // The limits from just outside: "a*" has one character once the wildcard is taken away, and 201
  // is one too many. An empty list is turned down as well and does not match everything or
  // nothing.
  for (const auto& [input, reason] : std::vector<std::pair<Json, std::string>>{
           {Json::object(), "patterns is a list of strings"},
           {Json{{"patterns", {1}}}, "patterns is a list of strings"},
           {Json{{"patterns", Json::array()}}, "patterns holds one to 16 strings"},
           {Json{{"patterns", {"a*"}}}, "each pattern has 2 to 200 characters besides its wildcards"},
           {Json{{"patterns", {std::string(201, 'a')}}}, "each pattern has 2 to 200 characters besides its wildcards"},
       }) {
    EXPECT_EQ(guest_answer("code_search", s, {"search", input}, false)["status"], "unsupported_input") << input.dump();
  }

  // Budgets: three files of 30 matching lines, 60 lines in all, 30 per file.
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "TODO " + std::to_string(i) + "\n";
  const auto three = guest_workspace({{"a", thirty}, {"b", thirty}, {"c", thirty}});
  // 60 lines at 30 per file are used up by two files. The third still counts as matched but has no
  // lines to show, so it is missing from the list, and "truncated" says so.
  const Json capped = guest_answer("code_search", three,
                                   {"search", Json{{"patterns", {"TODO"}}, {"max_matches", 60}, {"per_file", 30}}});
  EXPECT_EQ(capped["files_matched"], 3);
  EXPECT_EQ(capped["files"].size(), 2u);
  EXPECT_EQ(capped["matches_returned"], 60);
  EXPECT_EQ(capped["truncated"], true);
  // A file longer than max_file_bytes is searched in its first part only.
  const auto big = guest_workspace({{"big.txt", std::string(100, 'x') + "\nTODO\n"}});
  const Json part = guest_answer("code_search", big, {"search", Json{{"patterns", {"TODO"}}, {"max_file_bytes", 50}}});
  EXPECT_EQ(part["files_matched"], 0);
  EXPECT_EQ(part["truncated"], true);
}

TEST(GuestModules, TestReportReadsTheThreeFormats) {
  // The first case has everything in attributes, the second passes, and the third has an empty
  // message attribute, so its message must come from the element's text.
  const std::string junit = R"(<testsuite tests="3">
<testcase classname="pkg.Mod" name="test_add" file="t.py" line="7"><failure message="expected 2">trace</failure></testcase>
<testcase classname="" name="test_ok"/>
<testcase name="test_msg"><failure message=""><![CDATA[
  first line
second]]></failure></testcase>
</testsuite>)";
  // The two panics have different forms: one gives the place first and the message on the next
  // line, the other quotes the message before the place. The counts in the last line differ on
  // purpose from the test lines above it, which shows where each figure of the report comes from.
  const std::string cargo = R"(running 4 tests
test a::one ... ok
test a::two ... FAILED
test a::three ... FAILED

failures:

---- a::two stdout ----
thread 'a::two' panicked at src/lib.rs:10:5:
assertion failed
note: run with `RUST_BACKTRACE=1`

---- a::three stdout ----
thread 'a::three' panicked at 'boom', src/x.rs:3:1

failures:
    a::two

test result: FAILED. 3 passed; 1 failed; 0 ignored; 0 measured
)";
  // A failure's parts are spread out: the line number stands in the failures section, the test's
  // full name and the message in the short summary.
  const std::string pytest = R"(============================= test session starts ==============================
=================================== FAILURES ===================================
___________________________________ test_y ____________________________________
tests/test_x.py:12: AssertionError
=========================== short test summary info ============================
FAILED tests/test_x.py::test_y - assert 1 == 2
========================= 1 failed, 2 passed in 0.12s ==========================
)";
  const auto s = guest_workspace({{"results.xml", junit},
                                  {"cargo-test.log", cargo},
                                  {"pytest.out", pytest},
                                  {"test-notes.txt", "nothing to see"}});
  const Json report = guest_answer("test_report", s, {"parse", Json{{"max_failures", 50}}});
  ASSERT_TRUE(report.is_object()) << report.dump();
  // All four names are taken for possible reports. The notes are opened too, but match no format
  // and are named as unrecognized instead of being dropped silently.
  EXPECT_EQ(report["files_considered"], 4);
  EXPECT_EQ(report["unrecognized"], Json::parse(R"(["test-notes.txt"])"));
  // Two from JUnit, two from cargo and one from pytest. These are the failures found, so cargo
  // adds 2 although its summary line says 1.
  EXPECT_EQ(report["failures_total"], 5);
  const Json& j = report["reports"][0];
  EXPECT_EQ(j["format"], "junit");
  EXPECT_EQ(j["tests"], 3);
  EXPECT_EQ(j["failed"], 2);
  // Class name and test name are joined by "::", and the line, text in the XML, becomes a number.
  EXPECT_EQ(
      j["failures"][0],
      Json::parse(R"({"test":"pkg.Mod::test_add","kind":"failure","file":"t.py","line":7,"message":"expected 2"})"));
  // The first line with anything on it, without its indentation; the rest of the text is left out.
  EXPECT_EQ(j["failures"][1]["message"], "first line");
  const Json& c = report["reports"][1];
  EXPECT_EQ(c["format"], "cargo");
  // Taken from the "test result" line: the test lines alone would give 1 passed and 2 failed.
  EXPECT_EQ(c["passed"], 3);
  EXPECT_EQ(c["failed"], 1);
  EXPECT_EQ(c["ignored"], 0);
  // The message is the line after the panic, and the note that follows is not part of it. Of
  // "10:5" only the line is kept, not the column.
  EXPECT_EQ(
      c["failures"][0],
      Json::parse(R"({"test":"a::two","kind":"failure","file":"src/lib.rs","line":10,"message":"assertion failed"})"));
  EXPECT_EQ(c["failures"][1],
            Json::parse(R"({"test":"a::three","kind":"failure","file":"src/x.rs","line":3,"message":"boom"})"));
  const Json& p = report["reports"][2];
  EXPECT_EQ(p["format"], "pytest");
  EXPECT_EQ(p["failed"], 1);
  EXPECT_EQ(p["passed"], 2);
  EXPECT_EQ(
      p["failures"][0],
      Json::parse(
          R"({"test":"tests/test_x.py::test_y","kind":"failure","file":"tests/test_x.py","line":12,"message":"assert 1 == 2"})"));

  // paths given: only those; an empty list considers nothing; a wrong type refuses.
  EXPECT_EQ(guest_answer("test_report", s, {"parse", Json{{"paths", {"pytest.out"}}}})["files_considered"], 1);
  EXPECT_EQ(guest_answer("test_report", s, {"parse", Json{{"paths", Json::array()}}})["files_considered"], 0);
  EXPECT_EQ(guest_answer("test_report", s, {"parse", Json{{"paths", "x"}}}, false)["status"], "unsupported_input");

  // A shared failure budget: 40 and 40 failures with 50 to list.
  std::string forty = "<testsuite>";
  for (int i = 0; i < 40; ++i)
    forty += "<testcase name=\"t" + std::to_string(i) + "\"><failure message=\"m\"/></testcase>";
  forty += "</testsuite>";
  const Json budget = guest_answer("test_report", guest_workspace({{"a-results.xml", forty}, {"b-results.xml", forty}}),
                                   {"parse", Json{{"max_failures", 50}}});
  EXPECT_EQ(budget["reports"][0]["failures"].size(), 40u);
  EXPECT_EQ(budget["reports"][1]["failures"].size(), 10u);
  EXPECT_EQ(budget["failures_total"], 80);
  EXPECT_EQ(budget["truncated"], true);
}

}  // namespace
