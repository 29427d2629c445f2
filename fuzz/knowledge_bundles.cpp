// Fuzz target for the files that knowledge sharing reads from other people and from
// disk: the first byte picks the reader, the rest is its input. Each must give a
// value or a message for any bytes, never crash, hang or throw.
//   0 a guidance snapshot bundle through the reader's steps (strict parse at the file
//     limit, the record, every verification check)
//   1 a private sealed bundle, opened with the recipient's key
//   2 a model disclosure, checked against an opened bundle
//   3 a cached event file, read by the cache reader from a cache folder
//   4 a trust file
//
//   build-fuzz/fuzz/fuzz_knowledge_bundles -max_total_time=600 fuzz/corpus-knowledge-bundles
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.h"
#include "knowledge/private_bundle.h"
#include "knowledge/remote.h"
#include "knowledge/snapshot.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/expanded.h"
#include "platform/json_text.h"

namespace knowledge_bundles_fuzz {

using fuzz::trap;
namespace fs = std::filesystem;

// A small, complete entry used as the raw material for the snapshot, sealed-bundle and event seeds
// and for the bundle that disclosure() opens. Those callers abort if it is refused, so any edit
// must keep it a valid entry: front matter between the two "---" lines, then a body. It says
// "admitted", while the traps below demand Candidate.
constexpr std::string_view kEntry =
    "---\nid: tool.fuzzed\nversion: 1\nkind: tool\ntitle: Fuzzed\nsummary: >-\n  A summary.\ntags: [a]\n"
    "applies_when: >-\n  Always.\nstatus: admitted\nauthor: curator\nprovenance:\n  written_from:\n    - reference\n"
    "  cites:\n    - https://example.com\nevidence: []\n---\n\nBody.\n";

// Gives a repeatable 32-byte secret that is zero but for its last byte, so key(2) is 31 zero bytes
// and then 2. Use a non-zero n: zero is no valid secp256k1 secret, and signer() takes the result
// as present.
std::array<std::uint8_t, 32> key(std::uint8_t n) {
  std::array<std::uint8_t, 32> out{};
  out[31] = n;
  return out;
}

nostr::domain::expanded::RelaySigner signer(std::uint8_t n) {
  return std::move(*nostr::domain::expanded::RelaySigner::from_secret(key(n)));
}

// Turns the signer's hex key back into raw bytes, two digits for each byte: i = 1 reads characters
// 2 and 3, and "ff" becomes 255.
std::array<std::uint8_t, 32> public_key(std::uint8_t n) {
  const std::string hex = signer(n).pubkey();
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// A scratch folder for the readers that take paths, made once per process.
const fs::path& scratch() {
  // A function-local static runs this once, so every input reuses one folder. mkdtemp replaces the
  // trailing X's in place, which is why it needs a writable string that ends in them.
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-knowledge-bundles-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Truncation keeps the tail of a longer earlier input out of this one: 10 bytes written over 100
  // leave 10. The temporary stream closes at the end of the statement, so the bytes are on file
  // before a reader opens the path.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void snapshot_bundle(std::string_view bytes) {
  // The size limit is applied while parsing, before a record is built. A refusal at this or either
  // later step is a valid outcome and ends the run for this input.
  auto value = nostr::contracts::json::parse_strict_bounded(bytes, knowledge::snapshot::record_limit);
  if (!value) return;
  auto bundle = knowledge::snapshot::bundle_from_json(*value);
  if (!bundle) return;
  auto verified = knowledge::snapshot::verify(*bundle);
  if (!verified) return;
  trap(!verified->entries.entries.empty() && verified->entries.entries.size() <= knowledge::snapshot::max_documents);
  // Whatever status the shared text claims, an entry that comes from a bundle must arrive as a
  // Candidate.
  for (const auto& entry : verified->entries.entries) trap(entry.status == xp_ledger::entry::Status::Candidate);
}

void private_bundle(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict(bytes);
  if (!value) return;
  auto bundle = knowledge::private_bundle::bundle_from_json(*value);
  if (!bundle) return;
  // key(2) is the recipient throughout: seeds() seals to public_key(2), so the unmutated seed
  // opens here and mutations start from a bundle that gets this far.
  auto opened = knowledge::private_bundle::open(*bundle, key(2));
  if (!opened) return;
  trap(opened->entry.status == xp_ledger::entry::Status::Candidate);
  (void)knowledge::private_bundle::reference(*opened);
}

void disclosure(std::string_view bytes) {
  // Sealed and opened once, then shared by all inputs, so only the disclosure varies. Failure here
  // means the fixture itself is broken, hence the abort instead of a return.
  static const knowledge::private_bundle::Opened opened = [] {
    auto sealed = knowledge::private_bundle::seal(kEntry, key(1), public_key(2), 1, 2);
    if (!sealed) std::abort();
    auto open = knowledge::private_bundle::open(*sealed, key(2));
    if (!open) std::abort();
    return *open;
  }();
  auto value = nostr::contracts::json::parse_strict(bytes);
  if (!value) return;
  auto read = knowledge::private_bundle::disclosure_from_json(*value);
  if (!read) return;
  (void)read->check(opened, {"model-a"});
  (void)knowledge::private_bundle::to_json(*read);
}

void cache_event(std::string_view bytes) {
  static const std::string author = signer(1).pubkey();
  // The folder carries the public key of signer(1), the same signer that signs the event seed, so
  // the seed's author and its folder agree.
  const fs::path folder = scratch() / "remote" / author;
  fs::create_directories(folder);
  write_file(folder / "x.event.json", bytes);
  const auto read = knowledge::remote::read_cache(scratch() / "remote");
  // The fixed file name is overwritten each time, so the cache holds exactly one file, which must
  // count once: as an entry or as a problem, never both or neither. A second file under "remote"
  // would break this sum; trust.json sits beside that folder, not in it.
  trap(read.entries.size() + read.problems.size() == 1);
}

void trust_file(std::string_view bytes) {
  const fs::path path = scratch() / "trust.json";
  write_file(path, bytes);
  auto read = knowledge::remote::TrustConfig::read(path);
  if (read) {
    // An accepted author is 64 characters long, the length of a 32-byte key in hex. A refused file
    // is fine.
    for (const auto& author : read->authors) trap(author.size() == 64);
  }
}

// The order is part of the corpus format: seeds() prefixes its inputs with 0 to 4 to match. Append
// new readers at the end, or saved inputs will reach the wrong one.
const fuzz::Target targets[] = {snapshot_bundle, private_bundle, disclosure, cache_event, trust_file};

// Builds one well-formed input for each reader, in table order, and aborts if a step fails so that
// no seed is silently left out.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  auto snapshot = knowledge::snapshot::create(std::vector<std::string>{std::string(kEntry)}, signer(1), "guides", "1",
                                              "MIT", 1);
  if (!snapshot) std::abort();
  // Adding a char to a std::string prepends that one byte, even when it is zero.
  out.push_back('\0' + platform::json::pretty(knowledge::snapshot::to_json(*snapshot)));
  auto sealed = knowledge::private_bundle::seal(kEntry, key(1), public_key(2), 1, 2);
  if (!sealed) std::abort();
  out.push_back('\1' + platform::json::pretty(knowledge::private_bundle::to_json(*sealed)));
  auto opened = knowledge::private_bundle::open(*sealed, key(2));
  if (!opened) std::abort();
  auto grant = knowledge::private_bundle::Disclosure::create(*opened, {"model-a"});
  if (!grant) std::abort();
  out.push_back('\2' + platform::json::pretty(knowledge::private_bundle::to_json(*grant)));
  auto entry = knowledge::remote::entry_event(kEntry);
  if (!entry) std::abort();
  out.push_back('\3' + signer(1).sign(1, entry->kind, entry->tags, entry->content)->to_pretty());
  // The raw literal ends just after an opening quote, the key follows, and the last literal closes
  // the string, the array and the object.
  out.push_back('\4' + std::string(R"({"mode": "listed", "authors": [")") + signer(2).pubkey() + "\"]}");
  return out;
}

}  // namespace knowledge_bundles_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The builder is handed over as a function, not called here, and this runs ahead of dispatch on
  // every call.
  fuzz::write_seeds_if_asked(knowledge_bundles_fuzz::seeds);
  return fuzz::dispatch(knowledge_bundles_fuzz::targets, data, size);
}
