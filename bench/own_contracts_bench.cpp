// Speed of the own contracts' hot readers: knowledge entry and evidence events with
// their signature check, decision answers bound to their request, the closure proof
// of a large package among many manifests, and the canonical digest of a large
// decision state. Targets: a 1 KiB event under 100 µs and at least 50 MB/s of
// content at 64 KiB; an answer of 1 KiB under 200 µs and of 64 KiB under 2 ms; a
// closure of 512 files (1 MiB) among 1,000 manifests under 20 ms; the canonical
// digest of a 128 KiB state at 100 MB/s or more.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "nostr/decision.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/ext.h"
#include "nostr/kb.h"
#include "nostr/nip44.h"
#include "platform/json_text.h"

namespace own_contracts_bench {

using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;
using nostr::domain::expanded::RelaySigner;

const std::string kAuthorSecret(64, '1');
const std::string kServiceSecret(64, '2');

RelaySigner signer(const std::string& secret) { return *RelaySigner::from_secret_hex(secret); }
std::array<std::uint8_t, 32> bytes32(const std::string& hex) {
  return *nostr::domain::hex::decode_lower_hex<32>(hex, "key");
}

// An entry event whose content is about `size` bytes.
Event entry_event(std::size_t size) {
  const auto probe = nostr::kb::entry("docker.cache", 1, "tool", {}, "x");
  const std::size_t fixed = probe->content.size() - 1;
  const std::string document(size > fixed ? size - fixed : 1, 'd');
  const auto unsigned_event = nostr::kb::entry("docker.cache", 1, "tool", std::vector<std::string>{"docker"}, document);
  return *signer(kAuthorSecret)
              .sign(1'700'000'000, unsigned_event->kind, unsigned_event->tags, unsigned_event->content);
}

void BM_OwnParseEntry(benchmark::State& state) {
  const Event event = entry_event(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nostr::kb::parse_entry(event));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event.content.size()));
}
BENCHMARK(BM_OwnParseEntry)->Arg(1024)->Arg(65'536)->Unit(benchmark::kMicrosecond);

void BM_OwnParseEvidence(benchmark::State& state) {
  const RelaySigner author = signer(kAuthorSecret);
  const RelaySigner evaluator = signer(kServiceSecret);
  const Event entry = entry_event(200);
  const Json definition = {{"id", nostr::kb::qualified_id(entry.pubkey, "docker.cache")},
                           {"artifact", nostr::kb::document_artifact("doc")},
                           {"event", {{"kind", 3190}, {"id", entry.id}, {"pubkey", entry.pubkey}}}};
  // The report travels twice in the content (as text inside "meta"), so half the
  // size goes to its padding.
  const std::size_t pad = static_cast<std::size_t>(state.range(0)) / 2;
  const std::string report = platform::json::compact(Json{
      {"evaluator", evaluator.pubkey()}, {"subject", {{"definition", definition}}}, {"notes", std::string(pad, 'n')}});
  const auto built = nostr::kb::evidence(report, std::vector<std::string>{entry.id});
  const Event event = *evaluator.sign(1'700'000'000, built->kind, built->tags, built->content);
  if (!nostr::kb::parse_evidence(event)) state.SkipWithError("the evidence event does not parse");
  for (auto _ : state) benchmark::DoNotOptimize(nostr::kb::parse_evidence(event));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event.content.size()));
}
BENCHMARK(BM_OwnParseEvidence)->Arg(1024)->Arg(65'536)->Unit(benchmark::kMicrosecond);

void BM_OwnBindAnswer(benchmark::State& state) {
  const RelaySigner customer = signer(kAuthorSecret);
  const RelaySigner service = signer(kServiceSecret);
  const nostr::decision::DecisionJob job{
      "sha256:" + std::string(64, 'a'), std::string(64, 'b'), service.pubkey(), customer.pubkey(), "req-1", 1};
  Json receipt = {{"v", "velquarine.receipt.execution.v1"},
                  {"transport", "relay"},
                  {"request_digest", job.request_digest},
                  {"attempt_id", job.attempt_id},
                  {"request", job.request},
                  {"attempt", 1},
                  {"outcome", "answered"}};
  receipt["digest"] = nostr::decision::digest_canonical(receipt);
  Json payload = {{"v", "velquarine.kelthorne.v1"}, {"type", "result"},   {"request", "req-1"},        {"attempt", 1},
                  {"outcome", "answered"},          {"receipt", receipt}, {"response", {{"text", ""}}}};
  const std::size_t fixed = platform::json::compact(payload).size();
  const auto size = static_cast<std::size_t>(state.range(0));
  payload["response"]["text"] = std::string(size > fixed ? size - fixed : 0, 'r');
  const auto key = nostr::nip44::conversation_key(bytes32(kServiceSecret), bytes32(customer.pubkey()));
  const std::array<std::uint8_t, 32> nonce{};
  const std::string content = *nostr::nip44::encrypt(platform::json::compact(payload), *key, nonce);
  const Event event = *service.sign(1'700'000'000, 26910, {{"e", job.attempt_id}, {"p", job.customer}}, content);
  const auto own = bytes32(kAuthorSecret);
  if (!nostr::decision::bind_answer(event, job, own)) state.SkipWithError("the answer does not bind");
  for (auto _ : state) benchmark::DoNotOptimize(nostr::decision::bind_answer(event, job, own));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_OwnBindAnswer)->Arg(1024)->Arg(65'536)->Unit(benchmark::kMicrosecond);

void BM_OwnVerifyClosure(benchmark::State& state) {
  // 1,000 manifests in 20 layers of 50, each depending on four of the next layer,
  // each holding two small files; the root holds 512 files of 2 KiB and depends on
  // the whole first layer, with components defined by files of the last layer.
  nostr::ext::Manifests manifests;
  // Texts joined by appending: g++ 12 misreads `"L" + std::to_string(n)` as an overflow.
  const auto id = [](int layer, int i) {
    return std::string("L").append(std::to_string(layer)).append("-").append(std::to_string(i));
  };
  for (int layer = 0; layer < 20; ++layer) {
    for (int i = 0; i < 50; ++i) {
      nostr::ext::Manifest& m = manifests[id(layer, i)];
      for (int f = 0; f < 2; ++f) {
        const std::string bytes = id(layer, i) + "/" + std::to_string(f);
        m.files.push_back({std::string("f").append(std::to_string(f)), nostr::contracts::json::digest_bytes(bytes),
                           "text/plain", bytes.size()});
      }
      if (layer + 1 < 20) {
        for (int d = 0; d < 4; ++d) m.dependencies.push_back(id(layer + 1, (i + d * 13) % 50));
      }
    }
  }
  nostr::ext::Manifest root;
  nostr::ext::Documents documents;
  std::vector<std::string> paths;
  for (int f = 0; f < 512; ++f) {
    std::string bytes(2048, static_cast<char>('a' + f % 26));
    bytes.replace(0, std::to_string(f).size(), std::to_string(f));
    const std::string digest = nostr::contracts::json::digest_bytes(bytes);
    const std::string path = std::string("files/").append(std::to_string(f));
    root.files.push_back({path, digest, "text/plain", bytes.size()});
    paths.push_back(path);
    documents[digest] = std::move(bytes);
  }
  for (int i = 0; i < 50; ++i) root.dependencies.push_back(id(0, i));
  for (int i = 0; i < 16; ++i) root.components.push_back(manifests[id(19, i)].files[0].digest);
  manifests["root"] = root;
  const nostr::ext::ClosureInput input{root, documents, paths, manifests, "root", 1 << 20};
  if (!nostr::ext::verify_closure(input)) state.SkipWithError("the closure does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(nostr::ext::verify_closure(input));
}
BENCHMARK(BM_OwnVerifyClosure)->Unit(benchmark::kMillisecond);

// Two shapes of a 128 KiB state: a task transcript (a few members, long texts with
// some escapes and non-ASCII) and a table of many small members with numbers.
Json transcript_state() {
  std::size_t i = 0;
  Json value = {{"task", std::string(2000, 't')}, {"turns", Json::array()}, {"meta", {{"model", "m"}, {"turn", 0}}}};
  while (platform::json::compact(value).size() < 128 * 1024) {
    std::string text = "Line \"" + std::to_string(i) + "\" of the reply: été / naïve\n";
    while (text.size() < 900) text += "the agent reads the file and runs the tests again; ";
    value["turns"].push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", text}, {"tokens", 900 + i}});
    ++i;
  }
  return value;
}

Json table_state() {
  Json value = Json::object();
  std::size_t i = 0;
  while (platform::json::compact(value).size() < 128 * 1024) {
    value["key-" + std::to_string(i * 7919 % 10007)] = {{"text", "some state text é/\x01"}, {"n", i}, {"f", i * 0.5}};
    ++i;
  }
  return value;
}

void BM_OwnDigestCanonical(benchmark::State& state) {
  const Json value = state.range(0) == 0 ? transcript_state() : table_state();
  const std::size_t size = platform::json::compact(value).size();
  for (auto _ : state) benchmark::DoNotOptimize(nostr::decision::digest_canonical(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_OwnDigestCanonical)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace own_contracts_bench
