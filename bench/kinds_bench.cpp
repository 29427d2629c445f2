// The kind dispatcher at volume: 100,000 mixed events (kinds with readers and
// kinds without, 5 to 30 tags, contents up to 2 KiB) judged on one core, and
// hostile events of about 1 MiB whose tags all meet one repeat or scan rule (NIP-29
// children, follow-list keys, labels and their namespaces, media tags), each of
// which must be judged in well under 50 ms.
//
//   scripts/build bench
//   build-bench/bench/pellumbrix_bench --benchmark_filter=Kinds
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"

namespace {

using nostr::domain::event::Event;
using nostr::domain::event::Tag;
namespace ex = nostr::domain::expanded;

// A small deterministic generator, so every run judges the same events.
struct KindsBenchRandom {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

std::string bench_hex(KindsBenchRandom& random) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (char& c : out) c = digits[random.below(16)];
  return out;
}

Event bench_event(std::uint16_t kind, std::vector<Tag> tags, std::string content) {
  Event e;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.pubkey = std::string(64, 'b');
  e.id = std::string(64, 'c');
  return e;
}

// One event of a kind chosen from a mix of read and unread kinds.
Event mixed_event(KindsBenchRandom& random) {
  const std::size_t tag_count = 5 + random.below(26);
  std::string content(random.below(2049), 'x');
  std::vector<Tag> tags;
  switch (random.below(8)) {
    case 0: {  // a follow list
      for (std::size_t i = 0; i < tag_count; ++i) tags.push_back({"p", bench_hex(random), "wss://relay.example", "pet"});
      return bench_event(3, std::move(tags), "");
    }
    case 1: {  // a comment on an article
      const std::string author = bench_hex(random);
      const std::string article = "30023:" + author + ":slug";
      tags = {{"K", "30023"}, {"A", article, "wss://r"}, {"P", author}, {"k", "30023"}, {"a", article},
              {"e", bench_hex(random), "wss://r", author}, {"p", author}};
      while (tags.size() < tag_count) tags.push_back({"t", "topic"});
      return bench_event(1111, std::move(tags), std::move(content));
    }
    case 2: {  // file metadata
      tags = {{"url", "https://files.example/a.png"}, {"m", "image/png"}, {"x", bench_hex(random)},
              {"dim", "800x600"}, {"size", "123456"}};
      while (tags.size() < tag_count) tags.push_back({"fallback", "https://mirror.example/a.png"});
      return bench_event(1063, std::move(tags), std::move(content));
    }
    case 3: {  // a report
      tags = {{"p", bench_hex(random), "spam"}};
      while (tags.size() < tag_count) tags.push_back({"e", bench_hex(random), "other"});
      return bench_event(1984, std::move(tags), std::move(content));
    }
    case 4: {  // a badge definition
      tags = {{"d", "bravery"}, {"name", "Medal"}, {"image", "https://a/i.png", "1024x1024"}};
      while (tags.size() < tag_count) tags.push_back({"thumb", "https://a/t.png", "256x256"});
      return bench_event(30009, std::move(tags), "");
    }
    default: {  // notes and unknown kinds: only the checks on every kind
      for (std::size_t i = 0; i < tag_count; ++i) {
        switch (random.below(4)) {
          case 0: tags.push_back({"t", "nostr"}); break;
          case 1: tags.push_back({"e", bench_hex(random), "wss://r", "reply"}); break;
          case 2: tags.push_back({"p", bench_hex(random)}); break;
          default: tags.push_back({"imeta", "url https://a/b.png", "m image/png", "dim 10x10"}); break;
        }
      }
      const std::uint16_t kinds[] = {1, 7, 2, 12345};
      return bench_event(kinds[random.below(4)], std::move(tags), std::move(content));
    }
  }
}

const std::vector<Event>& mixed_events() {
  static const std::vector<Event> events = [] {
    KindsBenchRandom random;
    std::vector<Event> out;
    out.reserve(100'000);
    for (int i = 0; i < 100'000; ++i) out.push_back(mixed_event(random));
    return out;
  }();
  return events;
}

void BM_KindsMixedEvents(benchmark::State& state) {
  const auto& events = mixed_events();
  std::size_t accepted = 0;
  for (auto _ : state) {
    for (const Event& e : events) accepted += ex::validate_expanded_event(e).has_value() ? 1 : 0;
  }
  benchmark::DoNotOptimize(accepted);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
  state.counters["accepted"] = static_cast<double>(accepted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_KindsMixedEvents)->Unit(benchmark::kMillisecond);

constexpr std::size_t mebibyte = 1 << 20;

std::size_t bench_bytes(const Event& e) {
  std::size_t n = e.content.size();
  for (const auto& t : e.tags) {
    for (const auto& item : t) n += item.size() + 4;
  }
  return n;
}

Event hostile_event(int which) {
  KindsBenchRandom random;
  Event e = bench_event(1, {}, "");
  std::size_t bytes = 0;
  const auto add = [&](Tag tag) {
    for (const auto& item : tag) bytes += item.size() + 4;
    e.tags.push_back(std::move(tag));
  };
  switch (which) {
    case 0:  // kind 9002: 40,000 distinct children
      e.kind = 9002;
      add({"h", "group"});
      for (int i = 0; i < 40'000; ++i) add({"child", "child-identifier-" + std::to_string(i)});
      break;
    case 1:  // kind 3: distinct follow keys
      e.kind = 3;
      while (bytes < mebibyte) add({"p", bench_hex(random)});
      break;
    case 2:  // labels under many namespaces
      for (int i = 0; bytes < mebibyte; ++i) {
        add({"L", "namespace." + std::to_string(i)});
        add({"l", "label", "namespace." + std::to_string(i)});
      }
      break;
    default:  // media tags
      while (bytes < mebibyte) {
        add({"imeta", "url https://cdn.example/" + bench_hex(random) + ".png", "m image/png", "dim 1024x768",
             "alt a picture"});
      }
      break;
  }
  return e;
}

void BM_KindsHostileEvent(benchmark::State& state) {
  const Event e = hostile_event(static_cast<int>(state.range(0)));
  bool accepted = false;
  for (auto _ : state) accepted = ex::validate_expanded_event(e).has_value();
  state.counters["accepted"] = accepted ? 1 : 0;
  state.counters["tags"] = static_cast<double>(e.tags.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes(e)));
}
BENCHMARK(BM_KindsHostileEvent)
    ->ArgName("children_follows_labels_imeta")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
