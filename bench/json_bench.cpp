// The strict reader against nlohmann's own parser (and simdjson, when installed) on
// the same inputs, the canonical writer over the parsed values, and a copy of those
// values: the floor of building them. The binary allocates through the engine's
// allocator (mimalloc in optimised builds), so building and freeing values costs what
// it costs in the program.
//
// Target: the strict reader within 4x of simdjson's document time on every
// document (BM_JsonStrict against BM_JsonSimdjsonDocument). Building and freeing the
// values alone (BM_JsonValueCopy) takes 2.5-3x of it on the documents of many small
// objects ("record", "events"), which leaves reading their text little room. The
// library's reader, compiled with the precompiled header as the program has it,
// takes the time of its own source compiled alone without it
// (BM_JsonStrictPlainSource, json_plain_reader.cpp), within the noise of one run.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=Json
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#ifdef PELLUMBRIX_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "json_plain_reader.h"
#include "nostr/contracts/json.h"

namespace {

namespace cj = nostr::contracts::json;

constexpr std::size_t mib = 1 << 20;

// About 1 MiB of records like the task store and run records hold.
std::string record_like() {
  std::mt19937_64 rng(42);
  std::string out = "[";
  for (int i = 0; out.size() < mib - 1024; ++i) {
    if (i > 0) out += ",";
    out += fmt::format(
        R"({{"schema":"velquarine.quorb.task-file.v1","id":"task-{}","status":"running","attempt":{},)"
        R"("cost_microusd":{},"score":{:.6f},"labels":["alpha","beta","gamma"],"owner":{{"pid":{},)"
        R"("host":"builder-{}.local","started_at_ms":{}}},"note":"line one\nline two \"quoted\" caf\u00e9",)"
        R"("done":{},"parent":null}})",
        i, rng() % 10, rng() % 100000000, static_cast<double>(rng() % 1000000) / 997.0, rng() % 65536, i % 17,
        1700000000000 + rng() % 100000000, (i % 3 == 0) ? "true" : "false");
  }
  return out + "]";
}

std::string string_heavy() {
  std::string out = "[";
  const std::string plain(200, 'x');
  for (int i = 0; out.size() < mib - 4096; ++i) {
    if (i > 0) out += ",";
    out += "\"" + plain + " caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \\n\\t\\\"\\u00e9\\ud83d\\ude00 " + plain + "\"";
  }
  return out + "]";
}

std::string number_heavy() {
  std::mt19937_64 rng(7);
  std::string out = "[";
  for (int i = 0; out.size() < mib - 64; ++i) {
    if (i > 0) out += ",";
    switch (i % 4) {
      case 0: out += std::to_string(rng() % 9007199254740991ULL); break;
      case 1: out += "-" + std::to_string(rng() % 100000); break;
      case 2: out += fmt::format("{}", static_cast<double>(rng()) / 3.0e12); break;
      default: out += fmt::format("{:.3e}", static_cast<double>(rng() % 1000000) * 1.5e-9); break;
    }
  }
  return out + "]";
}

std::string many_keys() {
  std::string out = "{";
  for (int i = 0; i < 50000; ++i) {
    if (i > 0) out += ",";
    out += "\"key-" + std::to_string(i * 7919 % 1000003) + "-" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return out + "}";
}

// About 1 MiB of chat-like events as a model's stream and an agent's transcript
// hold them: many small objects (a message, its parts, its usage) with short
// strings and small integers.
std::string event_like() {
  std::mt19937_64 rng(11);
  static const char* roles[] = {"user", "assistant", "tool"};
  static const char* words[] = {"read", "the", "file", "then", "run", "tests", "ok", "fix", "caf\\u00e9", "done"};
  std::string out = "[";
  for (int i = 0; out.size() < mib - 1024; ++i) {
    if (i > 0) out += ",";
    std::string text;
    for (std::uint64_t w = 0, n = 3 + rng() % 12; w < n; ++w) {
      if (w > 0) text += " ";
      text += words[rng() % 10];
    }
    out += fmt::format(
        R"({{"type":"message","seq":{},"role":"{}","content":[{{"type":"text","text":"{}"}},)"
        R"({{"type":"tool_use","id":"call_{}","name":"bash","input":{{"command":"ls -la","timeout":{}}}}}],)"
        R"("usage":{{"input_tokens":{},"output_tokens":{},"cached":{}}},"stop":null}})",
        i, roles[i % 3], text, rng() % 1000000, 30 + rng() % 90, rng() % 20000, rng() % 4000,
        (i % 2 == 0) ? "true" : "false");
  }
  return out + "]";
}

// About 1 MiB of long strings as tool results and file contents hold them: a few
// kilobytes each, lines ended by \n escapes, tabs, quotes and backslashes escaped,
// and non-ASCII words (two-, three- and four-byte UTF-8) among the ASCII ones.
std::string long_text() {
  std::mt19937_64 rng(13);
  // Each word as it stands in the document: escapes written out, other text raw.
  static const char* words[] = {"return",
                                "value",
                                "if",
                                "(x)",
                                "{",
                                "}",
                                "na\\u00efve",
                                "stra\\u00dfe",
                                "\\\"quoted\\\"",
                                "path\\\\to",
                                "\\t",
                                "caf\xC3\xA9",
                                ("\xE2\x82\xAC"
                                 "9"),  // "€9": the split ends the hex escape
                                "\xE6\x97\xA5\xE6\x9C\xAC",
                                "\xF0\x9F\x98\x80",
                                "// note"};
  std::string out = "[";
  for (int i = 0; out.size() < mib - 16384; ++i) {
    if (i > 0) out += ",";
    out += "\"";
    const std::size_t target = 2048 + rng() % 6144;
    for (std::size_t start = out.size(); out.size() - start < target;) {
      for (std::uint64_t w = 0, n = 4 + rng() % 10; w < n; ++w) {
        if (w > 0) out += " ";
        out += words[rng() % 16];
      }
      out += "\\n";
    }
    out += "\"";
  }
  return out + "]";
}

enum Document { record_document, strings_document, numbers_document, keys_document, events_document, text_document };

const std::string& input(int which) {
  static const std::string inputs[] = {record_like(), string_heavy(), number_heavy(),
                                       many_keys(),   event_like(),   long_text()};
  return inputs[which];
}

const char* name(int which) {
  static const char* names[] = {"record", "strings", "numbers", "keys50k", "events", "text"};
  return names[which];
}

void every_document(benchmark::internal::Benchmark* b) {
  for (int d = record_document; d <= text_document; ++d) b->Arg(d);
}

void BM_JsonStrict(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = cj::parse_strict_bounded(text, text.size());
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(name(static_cast<int>(state.range(0))));
}

// The same reader's source compiled without the precompiled header: the time
// BM_JsonStrict must match.
void BM_JsonStrictPlainSource(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!json_bench::read_with_plain_source(text)) state.SkipWithError("the reader refused the text");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(name(static_cast<int>(state.range(0))));
}

void BM_JsonNlohmann(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(name(static_cast<int>(state.range(0))));
}

void BM_JsonCanonical(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  const auto value = cj::parse_strict_bounded(text, text.size()).value();
  for (auto _ : state) {
    auto bytes = cj::jcs(value);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(name(static_cast<int>(state.range(0))));
}

// A copy of the read value, made and freed: what building the same values costs
// without reading any text (every text, object and array is an allocation of its
// own, and freeing the tree walks it again). No reader that returns these values
// can go below it.
void BM_JsonValueCopy(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  const auto value = cj::parse_strict_bounded(text, text.size()).value();
  for (auto _ : state) {
    cj::Value copy = value;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(name(static_cast<int>(state.range(0))));
}

#ifdef PELLUMBRIX_BENCH_SIMDJSON
// simdjson (Debian's libsimdjson-dev) on the same inputs: its own document alone,
// and as the scanner beneath the strict rules, its document turned into the
// values the strict reader returns (keys checked for repeats, integers for the
// safe range, nesting for 64 levels; a refusal would go to the strict reader for
// its message).
void BM_JsonSimdjsonDocument(benchmark::State& state) {
  const simdjson::padded_string text(input(static_cast<int>(state.range(0))));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element document;
    if (parser.parse(text).get(document) != simdjson::SUCCESS) state.SkipWithError("simdjson refused the text");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(name(static_cast<int>(state.range(0))));
}

bool bench_simdjson_value(simdjson::dom::element element, cj::Value& out, std::size_t depth) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY: {
      if (depth == cj::max_depth) return false;
      out = cj::Value(cj::Value::value_t::array);
      auto& array = out.get_ref<cj::Value::array_t&>();
      for (simdjson::dom::element child : simdjson::dom::array(element)) {
        array.emplace_back();
        if (!bench_simdjson_value(child, array.back(), depth + 1)) return false;
      }
      return true;
    }
    case Type::OBJECT: {
      if (depth == cj::max_depth) return false;
      out = cj::Value(cj::Value::value_t::object);
      auto& members = static_cast<cj::Value::object_t::Container&>(out.get_ref<cj::Value::object_t&>());
      for (simdjson::dom::key_value_pair field : simdjson::dom::object(element)) {
        for (const auto& member : members) {
          if (member.first == field.key) return false;
        }
        members.emplace_back(std::string(field.key), cj::Value());
        if (!bench_simdjson_value(field.value, members.back().second, depth + 1)) return false;
      }
      return true;
    }
    case Type::INT64: {
      const std::int64_t v = element.get_int64().value_unsafe();
      if (v > 9007199254740991LL || v < -9007199254740991LL) return false;
      if (v >= 0) {
        out = static_cast<cj::Value::number_unsigned_t>(v);
      } else {
        out = static_cast<cj::Value::number_integer_t>(v);
      }
      return true;
    }
    case Type::UINT64: return false;
    case Type::DOUBLE: out = element.get_double().value_unsafe(); return true;
    case Type::STRING: out = std::string(element.get_string().value_unsafe()); return true;
    case Type::BOOL: out = element.get_bool().value_unsafe(); return true;
    case Type::NULL_VALUE: out = nullptr; return true;
  }
  return false;
}

void BM_JsonSimdjsonValues(benchmark::State& state) {
  const std::string& plain = input(static_cast<int>(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // The padded copy is part of the cost: callers hold plain strings.
    const simdjson::padded_string text(plain);
    simdjson::dom::element document;
    cj::Value value;
    if (parser.parse(text).get(document) != simdjson::SUCCESS || !bench_simdjson_value(document, value, 0)) {
      state.SkipWithError("refused");
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
  state.SetLabel(name(static_cast<int>(state.range(0))));
}
// The simdjson values skip the document of 50,000 keys, whose repeat check by
// comparison with every earlier key would measure only itself.
void every_document_but_keys(benchmark::internal::Benchmark* b) {
  for (int d = record_document; d <= text_document; ++d) {
    if (d != keys_document) b->Arg(d);
  }
}
BENCHMARK(BM_JsonSimdjsonDocument)->Apply(every_document)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonSimdjsonValues)->Apply(every_document_but_keys)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_JsonStrict)->Apply(every_document)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonStrictPlainSource)->Apply(every_document)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonNlohmann)->Apply(every_document)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonCanonical)->Apply(every_document)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonValueCopy)->Apply(every_document)->Unit(benchmark::kMillisecond);

}  // namespace
