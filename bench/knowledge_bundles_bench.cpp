// Knowledge sharing at its limits: a guidance snapshot of 512 entries holding 8 MiB
// of documents verified, read from its file and pinned for a run (read and verified
// twice); 5,000 fetched events (2,500 entries of 10 authors and their heads)
// accepted; 2,000 cached entries of 10 authors loaded beside the local base.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=Bundle
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "knowledge/lint.h"
#include "knowledge/remote.h"
#include "knowledge/snapshot.h"
#include "nostr/domain/expanded.h"
#include "nostr/kb.h"
#include "pellumbrix/kbinput.h"

namespace bundles_bench {

namespace fs = std::filesystem;

constexpr std::size_t snapshot_entries = 512;
constexpr std::size_t snapshot_document = 16'384;  // 512 of them: exactly 8 MiB
constexpr std::size_t authors = 10;

// An admitted entry file of `size` bytes (at least a few hundred), fit for lint.
std::string entry_file(const std::string& id, std::size_t size, unsigned version = 1) {
  const std::string head = fmt::format(
      "---\nid: {}\nversion: {}\nkind: tool\ntitle: How {} is done\nsummary: >-\n  What to do about {}.\n"
      "tags: [tooling, shells]\napplies_when: >-\n  Always.\nstatus: admitted\nauthor: curator\nprovenance:\n"
      "  written_from:\n    - reference\n  cites:\n    - https://example.com\nevidence: []\n---\n\n",
      id, version, id, id);
  std::string body;
  while (head.size() + body.size() + 1 < size) body += "Check the exit status before going on. ";
  // The loop above overshoots by less than one sentence and this cuts the excess, keeping one byte
  // for the final newline. With a head of 400 and a size of 3,000, 67 sentences of 39 bytes make
  // 2,613, cut to 2,599; 400 + 2,599 + 1 is 3,000.
  body.resize(size - head.size() - 1);
  return head + body + "\n";
}

// Makes a fixed key for each n by writing n + 1 in hex at the right end of 64 zeros: 0 ends in "1"
// and 9 ends in "a". The one is added because zero is not a valid secret key. Fixed keys give the
// same authors on each run.
nostr::domain::expanded::RelaySigner signer(std::size_t n) {
  std::string secret(64, '0');
  const std::string tail = fmt::format("{:x}", n + 1);
  secret.replace(64 - tail.size(), tail.size(), tail);
  return std::move(*nostr::domain::expanded::RelaySigner::from_secret_hex(secret));
}

// The snapshot, its file and the folder holding it, made once.
struct Snapshot {
  // Declared first, so the folder exists before the constructor body writes into it and is
  // destroyed after the other members.
  bench_support::Folder folder{"pellumbrix-bench-bundle"};
  knowledge::snapshot::Bundle bundle;
  fs::path file;

  Snapshot() {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < snapshot_entries; ++i)
      texts.push_back(entry_file(fmt::format("e{}", i), snapshot_document));
    // Key, version and time are constants, so the snapshot's inputs do not vary between runs.
    auto made = knowledge::snapshot::create(texts, signer(0), "guides", "1.0.0", "MIT", 1'700'000'000);
    if (!made) std::abort();
    bundle = std::move(*made);
    file = folder.path() / "snapshot.json";
    // The file holds the same bundle that BM_BundleVerify checks in memory, so that benchmark and
    // BM_BundleRead can be compared directly: the difference is the cost of getting it from disk.
    if (!knowledge::snapshot::write_new(file, bundle)) std::abort();
  }
};

const Snapshot& snapshot() {
  static const Snapshot made;
  return made;
}

// 250 entries of each of 10 authors, each entry event followed by its head.
const std::vector<nostr::domain::event::Event>& fetched() {
  // The order is relied on elsewhere: an author's 500 events lie together, with entries at even
  // indexes and their heads at odd ones. BM_BundleLoad slices the vector by that layout.
  static const std::vector<nostr::domain::event::Event> events = [] {
    std::vector<nostr::domain::event::Event> out;
    for (std::size_t a = 0; a < authors; ++a) {
      const auto author = signer(a);
      for (std::size_t i = 0; i < 250; ++i) {
        auto entry = knowledge::remote::entry_event(entry_file(fmt::format("a{}.entry{}", a, i), 3'000));
        if (!entry) std::abort();
        auto event = author.sign(1'700'000'000, entry->kind, entry->tags, entry->content);
        // The head is made from the signed event, so signing has to come first, and the same
        // author then signs the head. Event is moved into the list only after this use.
        auto head = nostr::kb::head(*event);
        if (!head) std::abort();
        auto pointer = author.sign(1'700'000'000, head->kind, head->tags, head->content);
        out.push_back(std::move(*event));
        out.push_back(std::move(*pointer));
      }
    }
    return out;
  }();
  return events;
}

void BM_BundleVerify(benchmark::State& state) {
  const Snapshot& made = snapshot();
  for (auto _ : state) {
    auto verified = knowledge::snapshot::verify(made.bundle);
    if (!verified) state.SkipWithError(verified.error().message().c_str());
    benchmark::DoNotOptimize(verified);
  }
  state.counters["entries"] = static_cast<double>(snapshot_entries);
}
BENCHMARK(BM_BundleVerify)->Unit(benchmark::kMillisecond);

void BM_BundleRead(benchmark::State& state) {
  const Snapshot& made = snapshot();
  for (auto _ : state) {
    auto verified = knowledge::snapshot::read(made.file);
    if (!verified) state.SkipWithError(verified.error().message().c_str());
    benchmark::DoNotOptimize(verified);
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(made.file)) / 1e6;
}
BENCHMARK(BM_BundleRead)->Unit(benchmark::kMillisecond);

void BM_BundleInputLoad(benchmark::State& state) {
  const Snapshot& made = snapshot();
  for (auto _ : state) {
    auto input = pellumbrix::kbinput::load(made.file.string(), {}, {}, {}, {"model"}, "candidates");
    // Two checks are needed: the load can fail, or it can succeed and hold no input, and neither
    // case would measure a pinned snapshot.
    if (!input || !*input) state.SkipWithError("the snapshot was not pinned");
    benchmark::DoNotOptimize(input);
  }
}
BENCHMARK(BM_BundleInputLoad)->Unit(benchmark::kMillisecond);

void BM_BundleAccept(benchmark::State& state) {
  const auto& events = fetched();
  // The corpus is empty, so the fetched entries are accepted without any local entries to compare
  // them with.
  const knowledge::lint::Corpus corpus;
  for (auto _ : state) {
    auto sync = knowledge::remote::accept(events, corpus);
    // Half of the 5,000 events are heads, so 2,500 accepted entries means that none was refused.
    if (sync.accepted.size() != 2'500) state.SkipWithError("not every entry was accepted");
    benchmark::DoNotOptimize(sync);
  }
  state.counters["events"] = static_cast<double>(events.size());
}
BENCHMARK(BM_BundleAccept)->Unit(benchmark::kMillisecond);

void BM_BundleLoad(benchmark::State& state) {
  bench_support::Folder folder("pellumbrix-bench-remote");
  // The local folder is created but left empty, so the entries counted below come from the cache
  // alone.
  const fs::path local = folder.path() / "entries";
  fs::create_directories(local);
  // 200 entries of each author with their heads.
  const auto& events = fetched();
  std::vector<nostr::domain::event::Event> cached;
  for (std::size_t a = 0; a < authors; ++a) {
    // The first 400 of an author's 500 events are 200 entries with their heads, as the two
    // alternate. For author 3 these are indexes 1,500 to 1,899. An odd count here would leave an
    // entry without its head.
    for (std::size_t i = 0; i < 400; ++i) cached.push_back(events[a * 500 + i]);
  }
  // Accepting the events and writing the cache happen once before the loop, so only reading them
  // back is timed.
  if (!knowledge::remote::write_cache(folder.path() / "remote", knowledge::remote::accept(cached, {}))) {
    state.SkipWithError("the cache was not written");
    return;
  }
  // Trusting all authors leaves the list of named ones empty and keeps the trust setting from
  // filtering out any of the ten.
  const knowledge::remote::TrustConfig all{knowledge::remote::Trust::All, {}};
  for (auto _ : state) {
    auto loaded = knowledge::remote::load(local, folder.path() / "remote", all, std::nullopt, true);
    // Ten authors with 200 entries each make 2,000; a smaller count would mean that cached entries
    // were dropped and the time covers less work.
    if (!loaded || loaded->entries.size() != 2'000) state.SkipWithError("the cached entries did not load");
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["cached"] = 2'000;
}
BENCHMARK(BM_BundleLoad)->Unit(benchmark::kMillisecond);

}  // namespace bundles_bench
