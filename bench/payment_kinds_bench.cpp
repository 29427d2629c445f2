// The payment and service readers at their costliest:
// - a zap receipt and a job result that each embed a signed request of about
//   1 KiB, against one `validate_crypto` of that request (the receipt should cost
//   at most 1.5 times as much: one signature check, the invoice and the JSON);
// - worst cases, each to be judged in well under 50 ms: an attestation whose proof
//   has 65,536 bytes along the longest path the bounds allow, a 1 MiB marketplace
//   content nested 127 deep, and a static site of 10,000 paths.
//
//   scripts/build bench
//   build-bench/bench/pellumbrix_bench --benchmark_filter=KindsPayment
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../tests/nostr/payment_builders.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/nsite.h"
#include "nostr/domain/ots.h"
#include "nostr/domain/vending.h"
#include "nostr/domain/zap.h"
#include "platform/base64.h"
#include "platform/sha256.h"

namespace {

using nostr::domain::event::Event;
using nostr::domain::event::Tag;
namespace nd = nostr::domain;
namespace ex = nostr::domain::expanded;

const std::string kPaymentBenchSecret = "5b9e83e2def50518922d117baf295802e795c8175c4c56c7c465674e3996081a";

// The signer is made on the first call and shared by the two signed requests, so both carry the
// same public key.
const ex::RelaySigner& payment_bench_signer() {
  static const ex::RelaySigner signer = *ex::RelaySigner::from_secret_hex(kPaymentBenchSecret);
  return signer;
}

// The id and public key are fillers of the right length, and no signature is set. That is enough
// here because the benchmarks hand these events straight to the readers and never call validate_id
// or validate_crypto on them.
Event unsigned_event(std::uint16_t kind, std::vector<Tag> tags, std::string content) {
  Event e;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.pubkey = std::string(64, 'b');
  e.id = std::string(64, 'c');
  return e;
}

// A zap request whose JSON text is about 1 KiB.
const Event& kib_zap_request() {
  // The 580 bytes of content bring the JSON to about 1 KiB together with the ids, signature and
  // tags. The amount is in millisatoshis and has to agree with the receipt's invoice.
  static const Event request = *payment_bench_signer().sign(1'700'000'000, 9734,
                                                            {{"p", std::string(64, '1')},
                                                             {"amount", "21000"},
                                                             {"relays", "wss://relay.example", "wss://r2.example"},
                                                             {"e", std::string(64, '2'), "wss://relay.example"},
                                                             {"k", "1"}},
                                                            std::string(580, 'z'));
  return request;
}

const Event& kib_zap_receipt() {
  static const Event receipt = [] {
    // This exact text is used twice, in the description tag and in the invoice's description hash,
    // so it must be serialised once and left unchanged.
    const std::string description = kib_zap_request().to_compact();
    std::array<std::uint8_t, 32> preimage{};
    preimage.fill(7);
    // In a BOLT 11 invoice field 1 is the payment hash, here the SHA-256 of the preimage that the
    // receipt also shows, and field 23 is the description hash.
    payment_test::Words fields = payment_test::hash_field(1, platform::sha256(std::span<const std::uint8_t>(preimage)));
    const payment_test::Words hash = payment_test::hash_field(23, platform::sha256(description));
    fields.insert(fields.end(), hash.begin(), hash.end());
    // The invoice's 210n is 210 nano-bitcoin, which is 21 satoshis or the 21,000 millisatoshis the
    // request asks for. The p and e tags repeat the request's values, so a change to one side
    // needs the same change to the other.
    return unsigned_event(9735,
                          {{"bolt11", payment_test::invoice_text("lnbc210n", fields)},
                           {"description", description},
                           {"p", std::string(64, '1')},
                           {"e", std::string(64, '2')},
                           {"preimage", nd::hex::encode_lower_hex(preimage)}},
                          "");
  }();
  return receipt;
}

const Event& kib_job_request() {
  static const Event request = *payment_bench_signer().sign(
      1'700'000'000, 5001,
      {{"i", std::string(700, 't'), "text"}, {"param", "language", "en"}, {"output", "text/plain"}, {"bid", "5000"}},
      "");
  return request;
}

const Event& kib_job_result() {
  // A job result's kind is its request's kind plus 1,000, hence 6001 for 5001. The e and p tags
  // name the embedded request and its author, and the 10n invoice is 1 satoshi, matching the
  // amount of 1,000 millisatoshis.
  static const Event result = unsigned_event(6001,
                                             {{"request", kib_job_request().to_compact()},
                                              {"e", kib_job_request().id},
                                              {"p", kib_job_request().pubkey},
                                              {"amount", "1000", payment_test::invoice_text("lnbc10n")}},
                                             "the output");
  return result;
}

void BM_KindsPaymentValidateCryptoOfKiBRequest(benchmark::State& state) {
  const Event& request = kib_zap_request();
  bool ok = false;
  // This is the baseline for the two benchmarks below: the signature check alone, on a request
  // that was signed before the loop.
  for (auto _ : state) ok = request.validate_crypto().has_value();
  state.counters["bytes"] = static_cast<double>(request.to_compact().size());
  state.counters["ok"] = ok;
}
BENCHMARK(BM_KindsPaymentValidateCryptoOfKiBRequest)->Unit(benchmark::kMicrosecond);

void BM_KindsPaymentZapReceiptEmbeddingKiB(benchmark::State& state) {
  const Event& receipt = kib_zap_receipt();
  bool ok = false;
  // A counter of 1 shows that the receipt was accepted; with 0 the time would describe a refusal,
  // which may stop early, and could not be compared with the baseline.
  for (auto _ : state) ok = nd::zap::open_zap_receipt(receipt).has_value();
  state.counters["ok"] = ok;
}
BENCHMARK(BM_KindsPaymentZapReceiptEmbeddingKiB)->Unit(benchmark::kMicrosecond);

void BM_KindsPaymentJobResultEmbeddingKiB(benchmark::State& state) {
  const Event& result = kib_job_result();
  bool ok = false;
  for (auto _ : state) ok = nd::vending::open_job_result(result).has_value();
  // The size reported is that of the embedded request, not of the whole result, so it lines up
  // with the baseline's counter.
  state.counters["bytes"] = static_cast<double>(kib_job_request().to_compact().size());
  state.counters["ok"] = ok;
}
BENCHMARK(BM_KindsPaymentJobResultEmbeddingKiB)->Unit(benchmark::kMicrosecond);

// ---- worst cases, through the dispatcher ----

Event longest_attestation() {
  // The same id supplies the e tag and the digest from which the proof starts, which ties the
  // proof to the event it attests.
  const std::string id(64, 'e');
  const auto digest = *nd::hex::decode_lower_hex<32>(id, "id");
  const payment_test::Proof proof = payment_test::longest_path_proof(digest, 65'536);
  return unsigned_event(1040, {{"e", id}, {"k", "1"}}, platform::base64::encode(proof.bytes));
}

// A product of 1 MiB: 127 levels of nesting and many name and value pairs.
Event mebibyte_product() {
  // The depth adds up as the outer object, 125 arrays and the empty object inside them: 1 + 125 +
  // 1 = 127.
  std::string content = R"({"id":"p1","stall_id":"s","name":"Pen","currency":"USD","price":1.5,"quantity":3,"deep":)";
  content += std::string(125, '[') + "{}" + std::string(125, ']');
  content += R"(,"specs":[)";
  // The 64-byte margin leaves room for the last pair, about 42 bytes with its comma, and the two
  // closing brackets, so the content ends just under 1 MiB.
  for (int i = 0; content.size() < (1u << 20) - 64; ++i) {
    if (i > 0) content += ',';
    content += R"(["name )" + std::to_string(i) + R"(","a value of the attribute"])";
  }
  content += "]}";
  return unsigned_event(30018, {{"d", "p1"}}, std::move(content));
}

Event ten_thousand_paths() {
  std::vector<nd::nsite::SiteFile> files;
  std::vector<Tag> tags;
  for (int i = 0; i < 10'000; ++i) {
    // 7919 shares no factor with 10,000, so every number from 0 to 9,999 appears once and out of
    // order: 0, 7919, 5838 and so on. The paths are therefore distinct but unsorted.
    std::string path = "/assets/" + std::to_string((i * 7919) % 10'000) + "/file.js";
    // The path itself is hashed, as there are no file contents here; it still gives each file a
    // different digest.
    std::string sha = nd::hex::encode_lower_hex(platform::sha256(path));
    tags.push_back({"path", path, sha});
    // The tag above takes copies first, because this line moves both strings away.
    files.push_back({std::move(path), std::move(sha)});
  }
  // The aggregate is computed after the loop so that it covers all the files, and it brings the
  // event to 10,001 tags.
  tags.push_back({"x", nd::nsite::site_aggregate(files), "aggregate"});
  return unsigned_event(15128, std::move(tags), "");
}

void BM_KindsPaymentWorstCase(benchmark::State& state) {
  // The argument picks the case: 0 the attestation, 1 the product and 2 the site. The event is
  // built before the loop, so only its validation is timed.
  const Event e = state.range(0) == 0   ? longest_attestation()
                  : state.range(0) == 1 ? mebibyte_product()
                                        : ten_thousand_paths();
  bool accepted = false;
  for (auto _ : state) accepted = ex::validate_expanded_event(e).has_value();
  state.counters["accepted"] = accepted ? 1 : 0;
  state.counters["content_bytes"] = static_cast<double>(e.content.size());
  state.counters["tags"] = static_cast<double>(e.tags.size());
}
// The range includes both ends, and the label names the three cases in argument order. A further
// case needs a branch in the selection above as well as a wider range.
BENCHMARK(BM_KindsPaymentWorstCase)
    ->ArgName("attestation_market_site")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
