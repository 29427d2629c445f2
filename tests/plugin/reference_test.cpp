// The interpreter against reference engines: the edge-case corpus (corpus.wat) in
// wasm-interp and in Node's WebAssembly, and random valid modules made by binaryen's
// `wasm-opt -ttf` in Node. Every export without parameters (all exports, for Node)
// is called in order on one instance; results, traps and logged values must agree.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <random>

#include "plugin/wasm.h"
#include "plugin/wasm/code.h"
#include "supervise/job.h"
#include "support/temp_dir.h"

namespace {

using plugin::wasm::ValType;
using ReferenceJson = nlohmann::json;

// The names put in the manifest for Node; anything not listed counts as externref.
const char* reference_type_name(ValType t) {
  switch (t) {
    case ValType::i32: return "i32";
    case ValType::i64: return "i64";
    case ValType::f32: return "f32";
    case ValType::f64: return "f64";
    case ValType::funcref: return "funcref";
    default: return "externref";
  }
}

// Node's form of a value: integers unsigned, floats as their bits (NaN as "nan").
std::string reference_exact(ValType t, std::uint64_t slot) {
  // An i32 fills only the low half of its 64-bit slot, so the cast drops the rest. The i32 -1
  // becomes 4294967295.
  switch (t) {
    case ValType::i32: return std::to_string(static_cast<std::uint32_t>(slot));
    case ValType::i64: return std::to_string(slot);
    // Bits show differences that decimals would hide, such as the sign of zero; 1.0 becomes
    // 1065353216. NaNs share one word because engines may choose different sign and payload bits.
    case ValType::f32: {
      const auto bits = static_cast<std::uint32_t>(slot);
      return std::isnan(std::bit_cast<float>(bits)) ? "nan" : std::to_string(bits);
    }
    case ValType::f64: return std::isnan(std::bit_cast<double>(slot)) ? "nan" : std::to_string(slot);
    // A reference has no value that two engines could share, so only null or not null is kept.
    default: return slot == 0 ? "null" : "ref";
  }
}

// wasm-interp's form: "i32:5", floats with six decimals.
std::string reference_interp(ValType t, std::uint64_t slot) {
  // Room for the longest case: the largest double has 309 digits before the point, which makes 321
  // characters with sign, decimals and prefix.
  char buf[512];
  switch (t) {
    case ValType::i32: return "i32:" + std::to_string(static_cast<std::uint32_t>(slot));
    case ValType::i64: return "i64:" + std::to_string(slot);
    case ValType::f32: {
      const float f = std::bit_cast<float>(static_cast<std::uint32_t>(slot));
      std::snprintf(buf, sizeof buf, "f32:%f", static_cast<double>(f));
      break;
    }
    case ValType::f64: std::snprintf(buf, sizeof buf, "f64:%f", std::bit_cast<double>(slot)); break;
    default: return slot == 0 ? "null" : "ref";
  }
  std::string text = buf;
  // printf may show the sign of a NaN, which is not compared: "f32:-nan" becomes "f32:nan". The
  // text read from wasm-interp gets the same treatment.
  if (text.ends_with("-nan")) text.replace(text.size() - 4, 4, "nan");
  return text;
}

// One call's outcome, its results spelled twice: `exact` for Node and `interp` for wasm-interp. A
// function without results also leaves `interp` empty, so `trapped` is what tells a trap.
struct ReferenceCall {
  std::string name;
  std::vector<std::string> exact;
  std::string interp;  // "" for a trap
  bool trapped = false;
  std::vector<std::string> logs;
};

// names and types run in parallel, and calls follows the same order. The manifest for Node is
// built from them, which is what lets the two sides be compared by position.
struct ReferenceRun {
  bool instantiated = false;
  std::vector<ReferenceCall> calls;
  std::vector<plugin::wasm::FuncType> types;
  std::vector<std::string> names;
  std::optional<std::string> init;
};

// A view of the string's own bytes, so the string must outlive its use.
std::span<const std::uint8_t> reference_bytes(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Runs the module in this engine, logging the fuzzing-support imports.
ReferenceRun reference_ours(const std::shared_ptr<const plugin::wasm::Module>& module, bool only_nullary) {
  ReferenceRun run;
  plugin::wasm::Engine engine;
  plugin::wasm::Store store(engine);
  plugin::wasm::Limits limits;
  // Set before instantiation, where the module's tables are made.
  limits.table_elements = 10'000'000;
  store.set_limits(limits);
  plugin::wasm::Linker linker;
  std::vector<std::string> logs;
  for (const auto& [suffix, type] : std::vector<std::pair<std::string, ValType>>{
           {"i32", ValType::i32}, {"i64", ValType::i64}, {"f32", ValType::f32}, {"f64", ValType::f64}}) {
    // The suffix and type are captured by value, as they end with each turn of the loop, but the
    // log by reference: all four functions append to one list, in the order the guest calls them.
    linker.define("fuzzing-support", "log-" + suffix, {{type}, {}},
                  [&logs, suffix, type](plugin::wasm::Store&, std::span<const std::uint64_t> args,
                                        std::span<std::uint64_t>) -> std::expected<void, plugin::wasm::Error> {
                    logs.push_back(suffix + ":" + reference_exact(type, args[0]));
                    return {};
                  });
  }
  // Not a failure here: the run comes back marked as not instantiated and without calls, and the
  // comparison checks that Node refused the module too.
  if (!store.instantiate(linker, module)) return run;
  run.instantiated = true;
  for (const auto& e : module->exports()) {
    if (e.kind != plugin::wasm::ExternKind::func) continue;
    const plugin::wasm::FuncType& type = *module->function_type(e.index);
    // Noted before the filter below. It is also kept in the list, so it is called in its turn like
    // the other exports.
    if (e.name == "hangLimitInitializer") run.init = e.name;
    if (only_nullary && !type.params.empty()) continue;
    run.types.push_back(type);
    run.names.push_back(e.name);
  }
  for (std::size_t i = 0; i < run.names.size(); ++i) {
    const plugin::wasm::FuncType& type = run.types[i];
    // Run before each export so that what earlier calls used of the hang limit does not cut this
    // one short. The rest of the instance's state, such as memory and globals, carries over.
    if (run.init) {
      store.set_fuel(100'000'000);
      (void)store.call(*store.exported_function(*run.init, {{}, {}}), {});
    }
    // Cleared after the reset, so that only the export's own logging is recorded.
    logs.clear();
    // Refilled for each call, so a costly export takes nothing from the next. A call that ran out
    // would be recorded as a trap.
    store.set_fuel(100'000'000);
    // A zero slot is 0 for each number type and null for a reference, so one fill suits any
    // parameters.
    const std::vector<std::uint64_t> args(type.params.size(), 0);
    auto result = store.call(*store.exported_function(run.names[i], type), args);
    ReferenceCall call;
    call.name = run.names[i];
    if (!result) {
      call.trapped = true;
    } else {
      for (std::size_t k = 0; k < result->size(); ++k) {
        call.exact.push_back(reference_exact(type.results[k], (*result)[k]));
        // Several results are joined as in "i32:1, i64:2", to match the line wasm-interp prints.
        if (k > 0) call.interp += ", ";
        call.interp += reference_interp(type.results[k], (*result)[k]);
      }
    }
    call.logs = logs;
    run.calls.push_back(std::move(call));
  }
  return run;
}

// Runs a program to its end and gives its standard output, within two minutes and 64 MiB. A failed
// run is recorded with its error text, but the function still returns what was printed, so callers
// must cope with partial or empty output.
std::string reference_tool(const std::string& program, const std::vector<std::string>& args) {
  platform::process::Command command(program);
  command.args(args).inherit_env();
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(120));
  job.limits.output = 64 << 20;
  const supervise::Ended ended = job.run();
  EXPECT_TRUE(ended.ending.success()) << program << ": " << ended.err.marked();
  return ended.out.text;
}

// Node's runs of the modules, in the manifest's order.
ReferenceJson reference_node(const test_support::TempDir& dir,
                             const std::vector<std::pair<std::string, const ReferenceRun*>>& modules) {
  // One object per module, with its file, the reset function or null, and the exports to call in
  // order.
  ReferenceJson manifest = ReferenceJson::array();
  for (const auto& [file, run] : modules) {
    ReferenceJson exports = ReferenceJson::array();
    for (std::size_t i = 0; i < run->names.size(); ++i) {
      // The types go along so that the script knows how to pass arguments and how to spell each
      // result.
      ReferenceJson params = ReferenceJson::array(), results = ReferenceJson::array();
      for (ValType t : run->types[i].params) params.push_back(reference_type_name(t));
      for (ValType t : run->types[i].results) results.push_back(reference_type_name(t));
      exports.push_back({{"name", run->names[i]}, {"params", params}, {"results", results}});
    }
    manifest.push_back({{"file", file},
                        {"init", run->init ? ReferenceJson(*run->init) : ReferenceJson(nullptr)},
                        {"exports", exports}});
  }
  const auto path = dir.write("manifest.json", manifest.dump());
  // The script's path is relative, so the tests must run from the directory that holds tests/.
  const std::string out = reference_tool("node", {"tests/plugin/reference.mjs", path.string()});
  // No output is read as an empty list; the callers' check on the size then fails, where parsing
  // an empty text would throw.
  return ReferenceJson::parse(out.empty() ? "[]" : out);
}

// A failed ASSERT leaves only this helper, not the test that called it. The sizes are checked
// first because the loop indexes both lists together.
void reference_compare_node(const ReferenceRun& ours, const ReferenceJson& node, const std::string& label) {
  ASSERT_EQ(ours.instantiated, node["instantiated"].get<bool>()) << label;
  ASSERT_EQ(ours.calls.size(), node["calls"].size()) << label;
  for (std::size_t i = 0; i < ours.calls.size(); ++i) {
    const ReferenceCall& call = ours.calls[i];
    const ReferenceJson& theirs = node["calls"][i];
    // Only the fact of a trap is compared, since engines word their messages differently.
    if (call.trapped) EXPECT_EQ(theirs["result"], "trap") << label << " " << call.name;
    else EXPECT_EQ(theirs["result"], ReferenceJson(call.exact)) << label << " " << call.name;
    EXPECT_EQ(theirs["logs"], ReferenceJson(call.logs)) << label << " " << call.name;
  }
}

TEST(PluginReference, TheCorpusAgreesWithWasmInterpAndNode) {
  test_support::TempDir dir;
  const auto wasm = dir / "corpus.wasm";
  // Converted once, so that all three engines read the same binary.
  reference_tool("wat2wasm", {"tests/plugin/corpus.wat", "-o", wasm.string()});
  const std::string bytes = test_support::read_text(wasm);
  auto module = plugin::wasm::Module::compile(reference_bytes(bytes));
  ASSERT_TRUE(module.has_value()) << module.error();
  // Only exports without parameters, as those are the ones wasm-interp runs by itself.
  const ReferenceRun ours = reference_ours(*module, true);
  ASSERT_TRUE(ours.instantiated);
  // Guards against a corpus that compiles but leaves almost nothing to compare.
  EXPECT_GT(ours.calls.size(), 100u);

  // wasm-interp prints "name() => results" or "name() => error: ..." per export.
  const std::string printed = reference_tool("wasm-interp", {wasm.string(), "--run-all-exports"});
  std::map<std::string, std::string> interp;
  std::size_t start = 0;
  while (start < printed.size()) {
    const std::size_t end = printed.find('\n', start);
    const std::string line = printed.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A last line without a newline moves the start to the end of the text, which ends the loop.
    start = end == std::string::npos ? printed.size() : end + 1;
    // For "add() => i32:5" the marker is at 3: the name is "add", and the text five characters on,
    // less its leading space, is "i32:5". Lines without the marker are not results and are
    // skipped. A function without results leaves an empty text, as it does in our own form.
    const std::size_t arrow = line.find("() =>");
    if (arrow == std::string::npos) continue;
    std::string result = line.substr(arrow + 5);
    if (!result.empty() && result[0] == ' ') result.erase(0, 1);
    if (result.ends_with("-nan")) result.replace(result.size() - 4, 4, "nan");
    interp[line.substr(0, arrow)] = result;
  }
  for (const ReferenceCall& call : ours.calls) {
    ASSERT_TRUE(interp.contains(call.name)) << call.name;
    if (call.trapped) EXPECT_TRUE(interp[call.name].starts_with("error:")) << call.name << ": " << interp[call.name];
    else EXPECT_EQ(call.interp, interp[call.name]) << call.name;
  }

  const ReferenceJson node = reference_node(dir, {{wasm.string(), &ours}});
  ASSERT_EQ(node.size(), 1u);
  reference_compare_node(ours, node[0], "corpus");
}

TEST(PluginReference, RandomModulesAgreeWithNode) {
  test_support::TempDir dir;
  // A fixed seed, and the standard fixes the generator's sequence, so each run feeds the same
  // bytes to wasm-opt.
  std::mt19937 random(20260101);
  std::vector<ReferenceRun> runs;
  std::vector<std::string> files;
  constexpr int kModules = 16;
  runs.reserve(kModules);
  for (int i = 0; i < kModules; ++i) {
    // Between 2000 and 7999 bytes.
    std::string seed(2000 + random() % 6000, '\0');
    for (char& c : seed) c = static_cast<char>(random());
    const auto input = dir.write("seed-" + std::to_string(i), seed);
    const auto wasm = dir / ("random-" + std::to_string(i) + ".wasm");
    // wasm-opt turns the random bytes into a valid module. The features start from the minimum and
    // five are added, which keeps the modules within what this test asks of the interpreter.
    reference_tool("wasm-opt", {"-ttf", input.string(), "-o", wasm.string(), "--mvp-features", "--enable-sign-ext",
                                "--enable-mutable-globals", "--enable-nontrapping-float-to-int", "--enable-bulk-memory",
                                "--enable-multivalue"});
    const std::string bytes = test_support::read_text(wasm);
    auto module = plugin::wasm::Module::compile(reference_bytes(bytes));
    // The generated modules are valid, so a refusal to compile is a failure of the reader.
    ASSERT_TRUE(module.has_value()) << wasm << ": " << module.error();
    // Exports with parameters are included, called with zeros here.
    runs.push_back(reference_ours(*module, false));
    files.push_back(wasm.string());
  }
  std::vector<std::pair<std::string, const ReferenceRun*>> modules;
  // Pointers into runs are taken only after the last push_back, since a growing vector would move
  // its elements.
  for (int i = 0; i < kModules; ++i) modules.emplace_back(files[i], &runs[i]);
  // A single Node process runs all the modules and answers in the order of the list.
  const ReferenceJson node = reference_node(dir, modules);
  ASSERT_EQ(node.size(), static_cast<std::size_t>(kModules));
  std::size_t calls = 0;
  for (int i = 0; i < kModules; ++i) {
    reference_compare_node(runs[i], node[i], files[i]);
    calls += runs[i].calls.size();
  }
  // Guards against modules that agree only because nearly nothing was called: more than one call
  // per module on average.
  EXPECT_GT(calls, static_cast<std::size_t>(kModules));
}

// Random modules with fuel charged a straight-line run at a time against the same
// modules charged one instruction at a time: each export, after the hang limit is
// reset, with amounts of fuel that run out all through its first few hundred
// instructions and then across the whole call. Results, traps, the fuel left, the
// memory and what the logging imports saw (the fuel left included) must agree.
struct ReferenceMetered {
  std::optional<std::string> trap;
  // Raw slots, so even NaN bits must agree. That is fair here because both sides are the same
  // interpreter.
  std::vector<std::uint64_t> results;
  std::uint64_t fuel_left = 0;
  std::vector<std::string> logs;
  // Stays 0 when the module exports no memory under the name "memory".
  std::size_t memory = 0;  // a hash of its bytes
  bool operator==(const ReferenceMetered&) const = default;
};

// One module in a store of its own, charged in one of the two ways. State carries over between
// calls, so two instances are comparable only while both get the same calls in the same order. The
// logging functions hold `this`, so an instance must stay where it was built.
class ReferenceMeteredInstance {
 public:
  ReferenceMeteredInstance(const std::shared_ptr<const plugin::wasm::Module>& module, bool each) : store_(engine_) {
    // Chosen before instantiation, so that all code the store runs is charged in the same way.
    store_.state().meter_each = each;
    plugin::wasm::Limits limits;
    limits.table_elements = 10'000'000;
    store_.set_limits(limits);
    plugin::wasm::Linker linker;
    for (const auto& [suffix, type] : std::vector<std::pair<std::string, ValType>>{
             {"i32", ValType::i32}, {"i64", ValType::i64}, {"f32", ValType::f32}, {"f64", ValType::f64}}) {
      linker.define(
          "fuzzing-support", "log-" + suffix, {{type}, {}},
          [this, suffix, type](plugin::wasm::Store& store, std::span<const std::uint64_t> args,
                               std::span<std::uint64_t>) -> std::expected<void, plugin::wasm::Error> {
            // An entry reads like "i32:5@940", the second number being the fuel left at that
            // moment. Charging by runs must therefore have the exact amount settled whenever the
            // host is called.
            logs_.push_back(suffix + ":" + reference_exact(type, args[0]) + "@" + std::to_string(store.fuel()));
            return {};
          });
    }
    instantiated_ = store_.instantiate(linker, module).has_value();
  }
  bool instantiated() const { return instantiated_; }

  ReferenceMetered call(const std::string& name, const plugin::wasm::FuncType& type, std::uint64_t fuel,
                        const std::optional<std::string>& init) {
    if (init) {
      // The reset has ample fuel of its own, so a small amount under test can't stop it halfway.
      store_.set_fuel(100'000'000);
      (void)store_.call(*store_.exported_function(*init, {{}, {}}), {});
    }
    // The log is cleared and the fuel set after the reset, so neither its logging nor its cost
    // reaches the outcome.
    logs_.clear();
    store_.set_fuel(fuel);
    auto result = store_.call(*store_.exported_function(name, type), std::vector<std::uint64_t>(type.params.size(), 0));
    ReferenceMetered out;
    if (result) out.results = *result;
    else out.trap = result.error().message;
    // Read after a trap as well: where the fuel runs out, both ways must leave the same amount.
    out.fuel_left = store_.fuel();
    out.logs = logs_;
    if (auto memory = store_.exported_memory("memory")) {
      // Sized anew on each call, because the call may have grown the memory. The length is part of
      // what is hashed, so a difference in growth shows too.
      bytes_.resize(memory->size());
      EXPECT_TRUE(memory->read(0, bytes_));
      out.memory =
          std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
    }
    return out;
  }

 private:
  // The store is built on the engine, so the engine comes first and is destroyed last. The log
  // exists before the constructor's body instantiates the module, so a start function may already
  // write to it.
  plugin::wasm::Engine engine_;
  plugin::wasm::Store store_;
  bool instantiated_ = false;
  std::vector<std::string> logs_;
  std::vector<std::uint8_t> bytes_;  // of the memory, reused
};

TEST(PluginReference, RandomModulesChargeFuelAsOneInstructionAtATime) {
  test_support::TempDir dir;
  std::mt19937 random(20260229);
  std::size_t compared = 0;
  for (int i = 0; i < 8; ++i) {
    std::string seed(2000 + random() % 6000, '\0');
    for (char& c : seed) c = static_cast<char>(random());
    const auto input = dir.write("seed-" + std::to_string(i), seed);
    const auto wasm = dir / ("random-" + std::to_string(i) + ".wasm");
    reference_tool("wasm-opt", {"-ttf", input.string(), "-o", wasm.string(), "--mvp-features", "--enable-sign-ext",
                                "--enable-mutable-globals", "--enable-nontrapping-float-to-int", "--enable-bulk-memory",
                                "--enable-multivalue"});
    const std::string bytes = test_support::read_text(wasm);
    auto module = plugin::wasm::Module::compile(reference_bytes(bytes));
    ASSERT_TRUE(module.has_value()) << wasm << ": " << module.error();
    // Two instances of one compiled module, which differ only in how they are charged.
    ReferenceMeteredInstance runs(*module, false), each(*module, true);
    ASSERT_EQ(runs.instantiated(), each.instantiated()) << wasm;
    // Both failed alike, so there is nothing to call.
    if (!each.instantiated()) continue;
    std::optional<std::string> init;
    for (const auto& e : (*module)->exports()) {
      if (e.kind == plugin::wasm::ExternKind::func && e.name == "hangLimitInitializer") init = e.name;
    }
    for (const auto& e : (*module)->exports()) {
      // The reset function is left out, as it already runs before each measured call.
      if (e.kind != plugin::wasm::ExternKind::func || e.name == "hangLimitInitializer") continue;
      const plugin::wasm::FuncType& type = *(*module)->function_type(e.index);
      // Practically unlimited fuel, to learn what the whole call costs; the hang limit, reset
      // before it, is what ends long loops.
      const ReferenceMetered full = each.call(e.name, type, UINT64_MAX, init);
      // Both instances must get this call too; one that missed it would differ in memory and
      // globals from here on.
      ASSERT_EQ(runs.call(e.name, type, UINT64_MAX, init), full) << wasm << " " << e.name;
      const std::uint64_t used = UINT64_MAX - full.fuel_left;
      std::vector<std::uint64_t> amounts;
      // Each amount from 0 to one more than the call needs, but at most 300. A call that uses 5 is
      // tried with 0 to 6, so just short, exact and one to spare are all covered.
      for (std::uint64_t f = 0; f <= std::min<std::uint64_t>(used + 1, 300); ++f) amounts.push_back(f);
      // For longer calls, forty more amounts evenly spread up to the full cost. With 4300 used
      // they are 400, 500 and so on to 4300.
      for (std::uint64_t k = 1; k <= 40 && used > 300; ++k) amounts.push_back(300 + (used - 300) * k / 40);
      for (const std::uint64_t f : amounts) {
        const ReferenceMetered want = each.call(e.name, type, f, init);
        // Stops at the first difference, since later calls would start from states that no longer
        // match.
        ASSERT_EQ(runs.call(e.name, type, f, init), want) << wasm << " " << e.name << " with fuel " << f;
        ++compared;
      }
    }
  }
  // An export gives at most 341 comparisons, 301 small amounts and forty spread ones, so this
  // needs at least three exports that ran.
  EXPECT_GT(compared, 1000u);
}

}  // namespace
