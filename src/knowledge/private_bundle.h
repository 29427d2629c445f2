#pragma once
// Private sealed bundles: one knowledge entry carried from its author to exactly one
// recipient without publishing it, and the model disclosures that name which models
// may see it.
//
// A `Bundle` holds a signed kind-3188 declaration (a private artifact envelope that
// names the recipient and declares the entry's digest and size) and the NIP-44
// ciphertext of the entry file's exact bytes, both under the conversation key of the
// author and the recipient. Only those two can `open` it, and opening checks the
// decrypted bytes against the declaration, so the entry comes out exactly as sealed
// or not at all, always as a candidate. Every `seal` draws three fresh random
// values (the mailbox tag and two nonces), so two seals of one entry differ.
//
// A `Disclosure` binds a set of exact model names to one bundle by its declaration
// id, author and entry digest; `check` admits a run only when every model that would
// see the entry is named. Both records are written once with
// `knowledge::snapshot::write_new` and read strictly under their byte limits.
//
// Failures are a `knowledge::Error`: one sentence each, with contract errors in their
// display form; `Invalid` for a bundle, entry or file that does not verify or read,
// `Refused` for what the rules or the models' disclosure do not allow, `Io` for the
// file system and the random generator. Secret keys are borrowed, never kept or
// shown; intermediate secrets are wiped. Pure functions apart from the random draws
// and the file reads; any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/error.h"
#include "nostr/domain/event.h"
#include "xp_ledger/entry.h"

namespace knowledge::private_bundle {

using Json = nlohmann::ordered_json;
using Key = std::span<const std::uint8_t, 32>;

inline constexpr std::string_view bundle_format = "velquarine.kb-private-bundle.v1";
inline constexpr std::string_view envelope_format = "velquarine.artifact-envelope.v1";
inline constexpr std::string_view disclosure_format = "velquarine.kb-model-disclosure.v1";
inline constexpr std::size_t bundle_limit = 3'145'728;
inline constexpr std::size_t disclosure_limit = 16'384;
inline constexpr std::size_t entry_limit = 1'048'576;
inline constexpr std::size_t max_model_recipients = 32;
inline constexpr std::size_t max_model_name = 256;

// The bundle file: {v, declaration, ciphertext}; also read from an array of the three.
struct Bundle {
  std::string v;
  nostr::domain::event::Event declaration;
  std::string ciphertext;
  bool operator==(const Bundle&) const = default;
};

Json to_json(const Bundle& bundle);
// Exactly the three members, each required; the record reader's message otherwise.
std::expected<Bundle, std::string> bundle_from_json(const Json& value);

struct Opened {
  xp_ledger::entry::Entry entry;  // status candidate, whatever the file says
  std::string text;               // the decrypted entry file, byte for byte
  std::string author;             // the declaration's signer, 64 lower-case hex digits
  std::string recipient;          // likewise
  std::string event;              // the declaration's event id
};

// Seals the entry file `text` from `author` (a secret key) to `recipient` (an
// x-only public key). Errors: the entry parser's sentence, "private entry has invalid
// status, version or size", the random generator's failure, contract errors, the
// NIP-44 encryption's message (plaintexts of 1 to 262,144 bytes).
std::expected<Bundle, Error> seal(std::string_view text, Key author, Key recipient, std::uint64_t issued_at,
                                  std::uint64_t retain_until);

// Opens with the secret key of the author or the recipient. Errors: "unsupported
// private bundle or ciphertext limit", contract errors ("not_admitted: artifact
// reader" for anyone else), "private entry requires separately stored exact
// Markdown", "private document authentication failed", "identity_mismatch: artifact
// size" / "... digest", the entry parser's sentence, "private entry is withdrawn or
// unversioned".
std::expected<Opened, Error> open(const Bundle& bundle, Key reader);

// Reads a bundle file (at most 3 MiB) and opens it.
std::expected<Opened, Error> read(const std::filesystem::path& path, Key reader);

// {"event", "author", "recipient", "digest", "id", "version"}, in that order.
Json reference(const Opened& opened);

// The model disclosure file: {v, event, author, digest, model_recipients}; also read
// from an array of the five.
struct Disclosure {
  std::string v;
  std::string event;
  std::string author;
  std::string digest;
  std::vector<std::string> model_recipients;  // written sorted by bytes, each once

  // The disclosure of `names` for the opened bundle, checked at once; the check's
  // sentence otherwise.
  static std::expected<Disclosure, Error> create(const Opened& opened, const std::set<std::string>& names);
  // Reads a disclosure file (at most 16,384 bytes).
  static std::expected<Disclosure, Error> read(const std::filesystem::path& path);
  // Whether every model of `needed` may see the opened bundle's entry: "private
  // knowledge lacks an exact model disclosure permission" otherwise, whichever
  // condition failed.
  std::expected<void, Error> check(const Opened& opened, const std::set<std::string>& needed) const;

  bool operator==(const Disclosure&) const = default;
};

Json to_json(const Disclosure& disclosure);
std::expected<Disclosure, std::string> disclosure_from_json(const Json& value);

}  // namespace knowledge::private_bundle

namespace knowledge::snapshot {

// `write_new` of a private bundle and of a model disclosure.
std::expected<void, Error> write_new(const std::filesystem::path& path, const private_bundle::Bundle& bundle);
std::expected<void, Error> write_new(const std::filesystem::path& path, const private_bundle::Disclosure& disclosure);

}  // namespace knowledge::snapshot
