// The Nostr event core at volume: verifying 10,000 signed events through the event
// checks against raw libsecp256k1 verification of the same signatures, signing
// 10,000 events, and NIP-44 encryption and decryption of 1 KiB and 256 KiB payloads.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLUMBRIX_TESTS=OFF -DPELLUMBRIX_BENCH=ON
//   cmake --build build-bench --target pellumbrix_bench
//   build-bench/bench/pellumbrix_bench --benchmark_filter=Nostr
#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/nip44.h"

namespace {

using nostr::domain::event::Event;
using nostr::domain::event::Tag;
using nostr::domain::expanded::RelaySigner;

// Each verify and sign round covers this many events, and the verify rounds also compare their
// count of successes with it, so it is both the workload and the expected result.
constexpr int batch = 10'000;

RelaySigner make_signer() {
  return std::move(*RelaySigner::from_secret_hex("b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a"));
}

// Events shaped like ledger and relay traffic: a few tags and a short JSON content.
std::vector<Event> signed_events() {
  // The list is built and signed once, on the first call, and later calls return a copy of it. The
  // verify benchmarks call this before their timed loops, so neither the signing nor the copy
  // enters their figures.
  static const std::vector<Event> events = [] {
    const RelaySigner signer = make_signer();
    std::vector<Event> out;
    out.reserve(batch);
    for (int i = 0; i < batch; ++i) {
      // The timestamp and the content both change with i, so each event has its own id and
      // signature. The content holds a two-byte UTF-8 letter and escaped quotes, which the id's
      // serialisation has to escape again: for i = 7 it reads {"n":7,"note":"café \"x\""}.
      out.push_back(*signer.sign(1'700'000'000 + i, 1, {{"p", std::string(64, 'a')}, {"t", "bench"}},
                                 "{\"n\":" + std::to_string(i) + ",\"note\":\"caf\xc3\xa9 \\\"x\\\"\"}"));
    }
    return out;
  }();
  return events;
}

void BM_NostrVerifyEvents(benchmark::State& state) {
  const auto events = signed_events();
  for (auto _ : state) {
    int ok = 0;
    // An event adds 1 only if both checks pass, and the signature is not looked at when the id
    // check has failed.
    for (const auto& e : events) ok += e.validate_id().has_value() && e.validate_crypto().has_value();
    if (ok != batch) state.SkipWithError("an event failed to verify");
    benchmark::DoNotOptimize(ok);
  }
  // Scaling by the batch makes the reported rate events per second and not rounds per second.
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_NostrVerifyEvents)->Unit(benchmark::kMillisecond);

// The floor: libsecp256k1 alone on already-decoded bytes. With `parse_keys` each
// round also parses the 32-byte x-only key, which any verifier of an event must do
// (it lifts X to a curve point); without it the keys are parsed beforehand.
void raw_verify(benchmark::State& state, bool parse_keys) {
  const auto events = signed_events();
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // Both the key's bytes and its parsed form are kept, so that the timed loop can either parse
  // afresh or use the key as it is.
  struct Decoded {
    secp256k1_xonly_pubkey key;
    std::array<std::uint8_t, 32> key_bytes;
    std::array<std::uint8_t, 32> id;
    std::array<std::uint8_t, 64> sig;
  };
  std::vector<Decoded> decoded(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Hex decoding stays outside the timed loop, which leaves only curve work and the signature's
    // hashing in the floor.
    decoded[i].key_bytes = *nostr::domain::hex::decode_lower_hex<32>(events[i].pubkey, "pubkey");
    // This parse serves the rounds with parse_keys false; with it true, each round overwrites the
    // key with the same value.
    if (secp256k1_xonly_pubkey_parse(ctx, &decoded[i].key, decoded[i].key_bytes.data()) != 1) {
      state.SkipWithError("a key failed to parse");
    }
    decoded[i].id = *nostr::domain::hex::decode_lower_hex<32>(events[i].id, "id");
    decoded[i].sig = *nostr::domain::hex::decode_lower_hex<64>(events[i].sig, "sig");
  }
  for (auto _ : state) {
    int ok = 0;
    for (auto& d : decoded) {
      // A key that fails to parse is passed over and adds nothing, so the count falls short of the
      // batch and the run is reported as an error.
      if (parse_keys && secp256k1_xonly_pubkey_parse(ctx, &d.key, d.key_bytes.data()) != 1) continue;
      // The library returns 1 for a valid signature and 0 otherwise, so the sum counts the valid
      // ones. The signed message is the 32-byte event id.
      ok += secp256k1_schnorrsig_verify(ctx, d.sig.data(), d.id.data(), 32, &d.key);
    }
    if (ok != batch) state.SkipWithError("a signature failed to verify");
    benchmark::DoNotOptimize(ok);
  }
  secp256k1_context_destroy(ctx);
  state.SetItemsProcessed(state.iterations() * batch);
}
void BM_NostrVerifyRawSecp256k1(benchmark::State& state) { raw_verify(state, true); }
BENCHMARK(BM_NostrVerifyRawSecp256k1)->Unit(benchmark::kMillisecond);
// Subtracting this time from that of the benchmark above gives the cost of parsing 10,000 keys.
void BM_NostrVerifyRawSecp256k1KeysParsed(benchmark::State& state) { raw_verify(state, false); }
BENCHMARK(BM_NostrVerifyRawSecp256k1KeysParsed)->Unit(benchmark::kMillisecond);

// The two above, interleaved in chunks of 500 events so that a busy machine slows
// both alike: `overhead_pct` is the event checks' extra time over libsecp256k1
// parsing the key and verifying.
void BM_NostrVerifyOverhead(benchmark::State& state) {
  const auto events = signed_events();
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // No parsed key is kept here, because parsing belongs to the raw side's measured time.
  struct Decoded {
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 32> id;
    std::array<std::uint8_t, 64> sig;
  };
  std::vector<Decoded> decoded(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    decoded[i] = {*nostr::domain::hex::decode_lower_hex<32>(events[i].pubkey, "pubkey"),
                  *nostr::domain::hex::decode_lower_hex<32>(events[i].id, "id"),
                  *nostr::domain::hex::decode_lower_hex<64>(events[i].sig, "sig")};
  }
  using Clock = std::chrono::steady_clock;
  // Both totals run over all iterations and are divided by the iteration count only after the
  // loop.
  Clock::duration ours{}, raw{};
  // With 10,000 events this gives 20 pairs of measurements in an iteration.
  constexpr std::size_t chunk = 500;
  for (auto _ : state) {
    int ok = 0;
    for (std::size_t start = 0; start < events.size(); start += chunk) {
      // The minimum guards a last chunk shorter than 500; with the present batch the last one runs
      // from 9,500 to exactly 10,000.
      const std::size_t end = std::min(events.size(), start + chunk);
      const auto t0 = Clock::now();
      for (std::size_t i = start; i < end; ++i) ok += events[i].validate_id() && events[i].validate_crypto();
      // One clock reading ends the event checks and starts the raw side, so no time falls between
      // the two spans.
      const auto t1 = Clock::now();
      for (std::size_t i = start; i < end; ++i) {
        secp256k1_xonly_pubkey key;
        if (secp256k1_xonly_pubkey_parse(ctx, &key, decoded[i].key.data()) != 1) continue;
        ok += secp256k1_schnorrsig_verify(ctx, decoded[i].sig.data(), decoded[i].id.data(), 32, &key);
      }
      // The clock is read before either total is updated, which keeps the additions out of both
      // spans.
      raw += Clock::now() - t1;
      ours += t1 - t0;
    }
    // Every event is counted once by each side, so a full round gives 20,000.
    if (ok != 2 * batch) state.SkipWithError("a signature failed to verify");
  }
  secp256k1_context_destroy(ctx);
  const double ours_ms = std::chrono::duration<double, std::milli>(ours).count() / state.iterations();
  const double raw_ms = std::chrono::duration<double, std::milli>(raw).count() / state.iterations();
  // The benchmark's own time column covers both sides together, so the split is visible only in
  // these counters.
  state.counters["events_ms"] = ours_ms;
  state.counters["raw_ms"] = raw_ms;
  // For example, 330 ms for the event checks against 300 ms raw gives 100 * 30 / 300 = 10 percent.
  state.counters["overhead_pct"] = 100.0 * (ours_ms - raw_ms) / raw_ms;
}
BENCHMARK(BM_NostrVerifyOverhead)->Unit(benchmark::kMillisecond);

void BM_NostrSignEvents(benchmark::State& state) {
  const RelaySigner signer = make_signer();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      // The tags and the content are built inside the timed loop, so their allocation is part of
      // the signing figure.
      auto e = signer.sign(1'700'000'000 + i, 1, {{"p", std::string(64, 'a')}, {"t", "bench"}},
                           "{\"n\":" + std::to_string(i) + "}");
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_NostrSignEvents)->Unit(benchmark::kMillisecond);

// This goes straight to encrypt and decrypt as the key, so no key agreement is included in their
// times.
const nostr::nip44::Key32 kKey = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                  16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

std::string plaintext_of(std::size_t size) {
  std::string s(size, 'a');
  // The alphabet repeats every 26 bytes: index 25 gives 'z' and index 26 'a' again. All of it is
  // ASCII, so the byte count equals the character count.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

void BM_NostrNip44Encrypt(benchmark::State& state) {
  const std::string plaintext = plaintext_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto payload = nostr::nip44::encrypt(plaintext, kKey);
    benchmark::DoNotOptimize(payload);
  }
  // Throughput counts plaintext bytes, not those of the encoded payload, which is longer.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NostrNip44Encrypt)->Arg(1024)->Arg(256 * 1024);

void BM_NostrNip44Decrypt(benchmark::State& state) {
  const std::string plaintext = plaintext_of(static_cast<std::size_t>(state.range(0)));
  // The payload is encrypted once before the loop, so only decryption is timed.
  const std::string payload = *nostr::nip44::encrypt(plaintext, kKey);
  for (auto _ : state) {
    auto back = nostr::nip44::decrypt(payload, kKey);
    if (!back) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(back);
  }
  // The plaintext size is used here too, which makes this rate directly comparable with the
  // encryption one.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NostrNip44Decrypt)->Arg(1024)->Arg(256 * 1024);

}  // namespace
