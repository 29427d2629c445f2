#pragma once
// Immutable knowledge records and signed guidance snapshots.
//
// Some records of the knowledge base never change once written: a guidance snapshot
// bundle, a private sealed bundle, a model disclosure, a run's pinned knowledge input.
// `write_new` installs such a record exactly once: its pretty JSON (at most 16 MiB)
// goes to a private temporary file ".kb-" + 64 random hex digits beside the target,
// is synced, and is hard-linked to the final name, which fails when the name exists;
// the first file is then left untouched ("cannot install immutable bundle: File
// exists (os error 17)"). Concurrent writers of one name: exactly one wins. A crash
// leaves at most a stray ".kb-" file. `read_value` and `read_json` read such a file
// back under a byte limit with the strict JSON reader.
//
// A guidance snapshot (`Bundle`) packs admitted entries with the package manifest
// that pins each entry's exact bytes and the signed kind-3184 release event that pins
// the manifest by digest. `create` builds and signs one from entry texts, `verify`
// proves a decoded bundle consistent from the bundle alone, and `read` reads a file
// and verifies it. A verified snapshot's entries are candidates: the publisher's
// curation is not admission here.
//
// Failures of the public calls are `knowledge::Error`s whose message is one line:
// this module's fixed sentences, contract errors in their display form
// ("identity_mismatch: artifact digest"), and file-system errors as the system gives
// them. A file-system failure is `Io` with the system's code (`Exists` for a name
// that is already taken), a record over its limit or an entry text a snapshot does
// not take is `Refused`, and a file that is no record, or a bundle that fails its
// checks, is `Invalid`. Everything is a function of its arguments apart from the
// file access of the readers and writer and the random draws; any thread may call
// anything.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "knowledge/knowledge.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"
#include "platform/files.h"
#include "platform/json_box.h"

namespace nostr::domain::expanded {
class RelaySigner;
}

namespace knowledge::snapshot {

using Json = nlohmann::ordered_json;

// The largest record `write_new` writes and the largest snapshot file read.
inline constexpr std::size_t record_limit = 16'777'216;
inline constexpr std::string_view over_limit = "bundle exceeds its byte limit";

inline constexpr std::string_view bundle_format = "velquarine.kb-snapshot-bundle.v1";
inline constexpr std::string_view manifest_schema = "velquarine.package.v1";
inline constexpr std::string_view entry_schema = "velquarine.kb-entry.v1";
inline constexpr std::size_t max_documents = 512;
inline constexpr std::size_t document_limit = 1'048'576;
inline constexpr std::size_t documents_limit = 8'388'608;

// ---- the create-new writer and its readers ----

// Installs `record` at `path` as described above. `writer` makes the system calls
// that write and sync (tests pass a faulty disk). Errors: "bundle exceeds its byte
// limit" (nothing touched the disk), the random generator's failure, the system's
// error text for the folder or the temporary file (nothing remains), "cannot install
// immutable bundle: {error}" (an existing name is left as it was), or the folder
// sync's error after the record was installed.
std::expected<void, Error> write_new(const std::filesystem::path& path, const Json& record,
                                     platform::files::Writer& writer = platform::files::system_writer());

// How a record file is read: at most `limit` bytes (more: `too_large`), parsed by the
// strict JSON reader with `ceiling`.
struct Bounds {
  std::size_t limit = record_limit;
  std::size_t ceiling = nostr::contracts::json::default_ceiling;
  std::string_view too_large = over_limit;
};

// A regular file (a link is followed; a FIFO or device is refused without blocking)
// read under `bounds` and parsed strictly. Errors: the system's error text, the
// `too_large` sentence (`Refused`), the strict reader's "{code}: {message}" (`Invalid`).
std::expected<Json, Error> read_value(const std::filesystem::path& path, const Bounds& bounds);

// `read_value` with the strict reader's own ceiling of 1 MiB: the reader of private
// bundles and model disclosures, which decode the value with their record readers.
std::expected<Json, Error> read_json(const std::filesystem::path& path, std::size_t limit);

// Makes a folder's entries durable; the system's error text otherwise.
std::expected<void, std::string> sync_directory(const std::filesystem::path& dir);

// Two lower-case hex digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

// 32 bytes from the system's cryptographic generator.
std::expected<std::array<std::uint8_t, 32>, std::string> entropy();

// ---- guidance snapshots ----

// {"digest": "sha256:...", "size", "media_type", "schema"}, in that order.
Json artifact(std::string_view bytes, std::string_view media_type, std::string_view schema);

// The snapshot bundle file: {v, release, manifest, documents}, documents by path
// ("knowledge/{id}.md") in byte order. Also read from an array of the four values.
struct Bundle {
  std::string v;
  nostr::domain::event::Event release;
  platform::json::Box manifest;
  std::map<std::string, std::string> documents;

  bool operator==(const Bundle&) const = default;
};

Json to_json(const Bundle& bundle);
// Exactly the four members, each required; the record reader's message otherwise
// (`Invalid`).
std::expected<Bundle, Error> bundle_from_json(const Json& value);

// `write_new` of a snapshot bundle.
std::expected<void, Error> write_new(const std::filesystem::path& path, const Bundle& bundle);

// A verified snapshot: one entry per manifest file, in the manifest's order, each
// with its status set to candidate; the release event; the manifest.
struct Verified {
  Base entries;
  nostr::domain::event::Event release;
  platform::json::Box manifest;
};

// Builds, signs and verifies a snapshot of `texts` (entry files, in manifest order),
// released at `created_at` by `signer` as "{pubkey}:{package}" at `version`.
// Errors: "snapshot document too large", the entry parser's message, "snapshot
// creation requires positive-version admitted entries", "snapshot contains duplicate
// entry IDs" and the signer's failure (`Refused`), and `verify`'s messages.
std::expected<Bundle, Error> create(std::span<const std::string> texts,
                                    const nostr::domain::expanded::RelaySigner& signer, std::string_view package,
                                    std::string_view version, std::string_view license, std::uint64_t created_at);

// Every check of a bundle, from the bundle alone; the first failure decides (`Invalid`).
std::expected<Verified, Error> verify(const Bundle& bundle);

// Reads a bundle file (at most 16 MiB, parsed at that ceiling), decodes and verifies it.
std::expected<Verified, Error> read(const std::filesystem::path& path);

}  // namespace knowledge::snapshot
