// The kind dispatcher at volume: 100,000 mixed events (kinds with readers and
// kinds without, 5 to 30 tags, contents up to 2 KiB; notes, reactions, reposts
// without content, articles of 8 KiB, zap requests, goals, listings, market pages,
// orders and job requests among them) judged on one core; hostile
// events of about 1 MiB whose tags or content all meet one repeat or scan rule
// (NIP-29 children, follow-list keys, labels and their namespaces, media tags, wiki
// brackets, article "<" and "nostr:" runs, live stream hashtags), each of which
// must be judged in well under 50 ms; and events that embed a signed event or carry
// a participation proof, against one signature check of the same event.
//
//   scripts/build bench
//   build-bench/bench/pellumbrix_bench --benchmark_filter=Kinds
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/live.h"
#include "nostr/nip19.h"
#include "platform/sha256.h"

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
  switch (random.below(18)) {
    case 0: {  // a follow list
      for (std::size_t i = 0; i < tag_count; ++i)
        tags.push_back({"p", bench_hex(random), "wss://relay.example", "pet"});
      return bench_event(3, std::move(tags), "");
    }
    case 1: {  // a comment on an article
      const std::string author = bench_hex(random);
      const std::string article = "30023:" + author + ":slug";
      tags = {{"K", "30023"}, {"A", article, "wss://r"},
              {"P", author},  {"k", "30023"},
              {"a", article}, {"e", bench_hex(random), "wss://r", author},
              {"p", author}};
      while (tags.size() < tag_count) tags.push_back({"t", "topic"});
      return bench_event(1111, std::move(tags), std::move(content));
    }
    case 2: {  // file metadata
      tags = {{"url", "https://files.example/a.png"},
              {"m", "image/png"},
              {"x", bench_hex(random)},
              {"dim", "800x600"},
              {"size", "123456"}};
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
    case 5: {  // a zap request
      tags = {{"p", bench_hex(random)},
              {"amount", "21000"},
              {"relays", "wss://relay.example", "wss://r2.example"},
              {"e", bench_hex(random), "wss://r"},
              {"k", "1"}};
      return bench_event(9734, std::move(tags), "great post");
    }
    case 6: {  // a zap goal with a split
      tags = {{"amount", "2100000"},
              {"relays", "wss://relay.example"},
              {"r", "https://example.com/roof"},
              {"zap", bench_hex(random), "wss://r", "2"},
              {"zap", bench_hex(random), "wss://r", "1"}};
      return bench_event(9041, std::move(tags), "A new roof");
    }
    case 7: {  // a classified listing
      tags = {{"d", "bike-" + std::to_string(random.below(1000))},
              {"title", "Bike"},
              {"price", "100.50", "USD", "month"},
              {"published_at", "1700000000"},
              {"image", "https://img.example/a.png", "800x600"},
              {"g", "u4pruydqqvj8"}};
      while (tags.size() < tag_count) tags.push_back({"t", "bikes"});
      return bench_event(30402, std::move(tags), std::move(content));
    }
    case 8: {  // a marketplace page
      std::string page = R"({"name":"Market","about":"All things","merchants":[)";
      for (int i = 0; i < 5; ++i) page += (i ? ",\"" : "\"") + bench_hex(random) + "\"";
      page += R"(],"ui":{"picture":"https://p","theme":"dark","darkMode":true}})";
      return bench_event(30019, {}, std::move(page));
    }
    case 9: {  // a peer-to-peer order
      tags = {{"d", "order-" + std::to_string(random.below(100000))},
              {"k", "sell"},
              {"f", "VES"},
              {"s", "pending"},
              {"amt", "0"},
              {"fa", "100", "500"},
              {"pm", "face to face", "bank transfer"},
              {"premium", "-1.5"},
              {"network", "mainnet"},
              {"layer", "lightning"},
              {"expires_at", "1800000000"},
              {"expiration", "1900000000"},
              {"y", "mostro"},
              {"z", "order"},
              {"rating", R"({"total_reviews":10,"total_rating":4.5,"last_rating":5,"max_rate":5,"min_rate":1})"}};
      return bench_event(38383, std::move(tags), "");
    }
    case 10: {  // a job request without embedded events
      tags = {{"i", "https://media.example/a.mp3", "url"}, {"param", "language", "en"}, {"output", "text/plain"},
              {"relays", "wss://relay.example"},           {"p", bench_hex(random)},    {"bid", "5000"}};
      return bench_event(5002, std::move(tags), "");
    }
    case 11: {  // a reply in a thread
      const std::string root = bench_hex(random);
      tags = {
          {"e", root, "wss://relay.example", "root"}, {"e", bench_hex(random), "", "reply"}, {"p", bench_hex(random)}};
      while (tags.size() < tag_count) tags.push_back({"t", "nostr"});
      return bench_event(1, std::move(tags), std::move(content));
    }
    case 12: {  // a reaction
      tags = {{"e", bench_hex(random)}, {"p", bench_hex(random)}, {"k", "1"}};
      return bench_event(7, std::move(tags), "+");
    }
    case 13: {  // a repost without content
      tags = {{"e", bench_hex(random), "wss://relay.example"}, {"p", bench_hex(random)}};
      return bench_event(6, std::move(tags), "");
    }
    case 14: {  // an article of 8 KiB
      tags = {{"d", "slug"}, {"title", "A title"}, {"published_at", "1700000000"}, {"t", "nostr"}};
      std::string text = "# Heading\n\n";
      while (text.size() < 8192)
        text += "A paragraph line with a < b and a link <https://example.com/x>.\n\n- item\n\n";
      return bench_event(30023, std::move(tags), std::move(text));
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

// 12,000 of the mixed events as the texts relays send, read back into events, and
// the same texts through the strict JSON reader alone.
const std::vector<std::string>& mixed_texts() {
  static const std::vector<std::string> texts = [] {
    const auto& events = mixed_events();
    std::vector<std::string> out;
    out.reserve(12'000);
    for (std::size_t i = 0; i < 12'000; ++i) out.push_back(events[i].to_compact());
    return out;
  }();
  return texts;
}

std::size_t mixed_text_bytes() {
  std::size_t bytes = 0;
  for (const std::string& text : mixed_texts()) bytes += text.size();
  return bytes;
}

void BM_KindsEventFromText(benchmark::State& state) {
  const auto& texts = mixed_texts();
  std::size_t read = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) read += Event::from_text(text).has_value() ? 1 : 0;
  }
  if (read != state.iterations() * texts.size()) state.SkipWithError("an event did not read");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mixed_text_bytes()));
}
BENCHMARK(BM_KindsEventFromText)->Unit(benchmark::kMillisecond);

void BM_KindsEventStrictJson(benchmark::State& state) {
  const auto& texts = mixed_texts();
  std::size_t read = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) read += nostr::contracts::json::parse_strict(text).has_value() ? 1 : 0;
  }
  if (read != state.iterations() * texts.size()) state.SkipWithError("an event did not read");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mixed_text_bytes()));
}
BENCHMARK(BM_KindsEventStrictJson)->Unit(benchmark::kMillisecond);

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
    case 3:  // media tags
      while (bytes < mebibyte) {
        add({"imeta", "url https://cdn.example/" + bench_hex(random) + ".png", "m image/png", "dim 1024x768",
             "alt a picture"});
      }
      break;
    case 4:  // a wiki article of brackets: every "[" shares one "]"
      e.kind = 30818;
      add({"d", "brackets"});
      e.content = std::string(mebibyte, '[') + "]x";
      break;
    case 5: {  // an article of one paragraph line of "<" and "nostr:" references
      e.kind = 30023;
      add({"d", "slug"});
      std::array<std::uint8_t, 32> key{};
      key.fill(0x42);
      const std::string reference = "< 1 nostr:" + nostr::nip19::encode_npub(key) + " ";
      while (e.content.size() < mebibyte) e.content += reference;
      break;
    }
    default:  // a live stream with 40,000 distinct hashtags
      e.kind = 30311;
      add({"d", "stream"});
      for (int i = 0; i < 40'000; ++i) add({"t", "tag" + std::to_string(i)});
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
    ->ArgName("children_follows_labels_imeta_wiki_article_hashtags")
    ->DenseRange(0, 6)
    ->Unit(benchmark::kMillisecond);

// ---- embedded events and participation proofs ----

const nostr::domain::expanded::RelaySigner& bench_signer() {
  static const auto signer = *ex::RelaySigner::from_secret_hex(std::string(63, '0') + "9");
  return signer;
}

// A signed note of about 1 KiB.
const Event& kibibyte_note() {
  static const Event note = *bench_signer().sign(1700000000, 1, {{"p", std::string(64, 'a')}}, std::string(1000, 'n'));
  return note;
}

// 0: the note's own signature check; 1: a kind 6 repost embedding it; 2: a
// community approval embedding it; 3: a live stream with one participation proof.
Event embedding_event(int which) {
  const Event& note = kibibyte_note();
  const std::string community = "34550:" + std::string(64, 'c') + ":pellets";
  switch (which) {
    case 1: return bench_event(6, {{"e", note.id, "wss://relay.example"}, {"p", note.pubkey}}, note.to_compact());
    case 2:
      return bench_event(4550, {{"a", community}, {"e", note.id}, {"p", note.pubkey}, {"k", "1"}}, note.to_compact());
    case 3: {
      const std::string address = nostr::domain::live::activity_address(30311, std::string(64, 'b'), "stream");
      const std::string proof = bench_signer().sign_digest(platform::sha256(address));
      return bench_event(
          30311, {{"d", "stream"}, {"p", bench_signer().pubkey(), "wss://relay.example", "Speaker", proof}}, "");
    }
    default: return note;
  }
}

void BM_KindsEmbeddedEvent(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Event e = embedding_event(which);
  bool accepted = false;
  for (auto _ : state) {
    accepted = which == 0 ? e.validate_crypto().has_value() : ex::validate_expanded_event(e).has_value();
  }
  state.counters["accepted"] = accepted ? 1 : 0;
}
BENCHMARK(BM_KindsEmbeddedEvent)
    ->ArgName("crypto_repost_approval_proof")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
