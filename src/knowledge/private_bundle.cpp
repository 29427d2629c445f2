/*
 * Seals one Markdown entry for a recipient and opens it again, as a bundle of two encrypted parts:
 * a declaration that describes the document, and the document's own ciphertext. seal builds both
 * from the entry text; read parses a bundle file and passes it to open, which checks the
 * declaration first, then decrypts the document and compares it with what was declared. An Opened
 * value then feeds reference, which names the entry without its text, and Disclosure, which lists
 * the models the entry may be shown to. A Disclosure read from a file proves nothing until check
 * is called with the opened entry and the models needed.
 */
#include "knowledge/private_bundle.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "knowledge/snapshot.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/remote_sign.h"
#include "nostr/nip44.h"
#include "nostr/private_artifact.h"
#include "platform/record.h"
#include "platform/text.h"
#include "platform/wipe.h"

namespace knowledge::private_bundle {
namespace private_detail {

using nostr::domain::event::Event;
using xp_ledger::entry::Entry;
using xp_ledger::entry::Status;

constexpr std::string_view markdown = "text/markdown";
constexpr std::string_view no_permission = "private knowledge lacks an exact model disclosure permission";

// The envelope body that the declaration encrypts.
Json envelope_body(const Entry& entry, std::size_t size, std::uint64_t issued_at, std::uint64_t retain_until) {
  // Digest and size describe the exact file text, which open later compares with the decrypted
  // document.
  Json artifact = Json::object();
  artifact["digest"] = entry.digest;
  artifact["size"] = static_cast<std::uint64_t>(size);
  artifact["media_type"] = std::string(markdown);
  artifact["schema"] = std::string(snapshot::entry_schema);
  Json body = Json::object();
  body["v"] = std::string(envelope_format);
  body["requires"] = Json::array();
  body["artifact"] = std::move(artifact);
  // The document travels beside the envelope, not in it; open refuses an envelope that carries
  // inline bytes.
  body["inline"] = nullptr;
  body["issued_at"] = issued_at;
  body["retain_until"] = retain_until;
  return body;
}

// Encrypts or decrypts under the conversation key of `secret` and `peer`, which is
// wiped afterwards. `decrypting` picks the direction; `nonce` is used to encrypt.
std::expected<std::string, std::string> document_cipher(std::string_view input, Key secret, Key peer, bool decrypting,
                                                        Key nonce) {
  // The NIP-44 conversation key is the same from both sides: the author's secret with the
  // recipient's public key gives what the recipient's secret with the author's public key gives.
  // One function therefore serves seal and open.
  auto key = nostr::nip44::conversation_key(secret, peer);
  if (!key) return std::unexpected(std::move(key.error()));
  platform::WipedBytes<32> wiped;
  wiped.bytes = *key;
  // The key now exists twice; the copy inside the result is overwritten before the cipher runs.
  platform::wipe_bytes(key->data(), key->size());
  return decrypting ? nostr::nip44::decrypt(input, wiped.bytes) : nostr::nip44::encrypt(input, wiped.bytes, nonce);
}

// 1 to 256 bytes, no "*" and no Unicode white space: an exact name, never a pattern.
bool exact_model_name(std::string_view name) {
  if (name.empty() || name.size() > max_model_name || name.find('*') != std::string_view::npos) return false;
  // Tests every offset, so white space in the middle or at the end is found too: "ab c" is refused
  // at i = 2.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (platform::text::white_space_length(name.substr(i)) > 0) return false;
  }
  return true;
}

}  // namespace private_detail

Json to_json(const Bundle& bundle) {
  Json out = Json::object();
  out["v"] = bundle.v;
  out["declaration"] = bundle.declaration.to_json();
  out["ciphertext"] = bundle.ciphertext;
  return out;
}

// Checks the shape only, and refuses unknown members. Whether `v` is a supported format is decided
// in open, so a bundle returned from here is not yet accepted.
std::expected<Bundle, std::string> bundle_from_json(const Json& value) {
  namespace record = platform::record;
  Bundle bundle;
  auto read = record::read(value, record::Shape{.name = "Bundle", .positional = true, .deny_unknown = true},
                           {record::required("v", bundle.v),
                            record::required("declaration", bundle.declaration,
                                             [](const Json& v) { return private_detail::Event::from_json(v); }),
                            record::required("ciphertext", bundle.ciphertext)});
  if (!read) return std::unexpected(std::move(read.error()));
  return bundle;
}

// `author` is the author's secret key and `recipient` the other side's public key. Failures to
// draw random bytes are Io, a text that does not parse is Invalid, and the other failures are
// Refused.
std::expected<Bundle, Error> seal(std::string_view text, Key author, Key recipient, std::uint64_t issued_at,
                                  std::uint64_t retain_until) {
  auto entry = private_detail::Entry::parse(text);
  if (!entry) return std::unexpected(Error::invalid(entry.error().message()));
  // Checked before anything is encrypted, and open applies the same limits, so a bundle is not
  // made from an entry its reader would have to turn down.
  if (text.size() > entry_limit || entry->version == 0 || entry->status == private_detail::Status::Withdrawn) {
    return std::unexpected(Error::refused("private entry has invalid status, version or size"));
  }
  const Json body = private_detail::envelope_body(*entry, text.size(), issued_at, retain_until);
  // The mailbox is a fresh random value for each sealing, passed on as hex; sealing the same text
  // twice does not reuse it.
  auto mailbox = snapshot::entropy();
  if (!mailbox) return std::unexpected(Error::io(std::move(mailbox.error()), {}));
  auto envelope_nonce = snapshot::entropy();
  if (!envelope_nonce) return std::unexpected(Error::io(std::move(envelope_nonce.error()), {}));
  auto declaration = nostr::private_artifact::seal(body, author, recipient, snapshot::hex(*mailbox), issued_at,
                                                   *envelope_nonce);
  if (!declaration) return std::unexpected(Error::refused(declaration.error().display()));
  // The document gets a nonce of its own. Under one conversation key, NIP-44 with a repeated nonce
  // would repeat the key stream and expose how two plaintexts relate.
  auto document_nonce = snapshot::entropy();
  if (!document_nonce) return std::unexpected(Error::io(std::move(document_nonce.error()), {}));
  auto ciphertext = private_detail::document_cipher(text, author, recipient, false, *document_nonce);
  if (!ciphertext) return std::unexpected(Error::refused(std::move(ciphertext.error())));
  return Bundle{std::string(bundle_format), std::move(*declaration), std::move(*ciphertext)};
}

// `reader` is a secret key, of the author or of the recipient. The steps go from cheap to costly:
// format and length, then the declaration, then the document, and the entry is parsed only after
// its text matched the declaration.
std::expected<Opened, Error> open(const Bundle& bundle, Key reader) {
  if (bundle.v != bundle_format || bundle.ciphertext.size() > bundle_limit) {
    return std::unexpected(Error::invalid("unsupported private bundle or ciphertext limit"));
  }
  auto envelope = nostr::private_artifact::open(bundle.declaration, reader);
  if (!envelope) return std::unexpected(Error::invalid(envelope.error().display()));
  const auto& declared = envelope->body.artifact;
  // The declaration must describe an entry of the known schema, in Markdown, stored outside the
  // envelope and within the size limit; all of this is settled before the document is decrypted.
  if (declared.schema != snapshot::entry_schema || declared.media_type != private_detail::markdown ||
      envelope->inline_bytes || declared.size > entry_limit) {
    return std::unexpected(Error::invalid("private entry requires separately stored exact Markdown"));
  }
  auto own = nostr::domain::expanded::RelaySigner::from_secret(reader);
  if (!own) return std::unexpected(Error::refused(own.error().message()));
  const std::string& author = envelope->event.pubkey;
  // The peer is whichever party the reader is not. An author reopening their own bundle needs the
  // recipient's public key; a recipient needs the author's.
  const std::string& other = own->pubkey() == author ? envelope->recipient : author;
  const auto other_key = nostr::domain::remote_sign::hex_pubkey(other);
  if (!other_key) return std::unexpected(Error::invalid(other + " is not an x-only public key"));
  // Only encryption takes a nonce from the caller; a NIP-44 payload carries the one it was made
  // with.
  const std::array<std::uint8_t, 32> unused_nonce{};
  auto text = private_detail::document_cipher(bundle.ciphertext, reader, *other_key, true, unused_nonce);
  if (!text) return std::unexpected(Error::invalid("private document authentication failed"));
  // Decryption shows that the text was made under the key the two parties share, not that it
  // belongs to this declaration. This check ties the two together, so the ciphertext of another
  // bundle between the same parties cannot stand in.
  if (auto same = envelope->check_external(*text); !same)
    return std::unexpected(Error::invalid(same.error().display()));
  auto entry = private_detail::Entry::parse(*text);
  if (!entry) return std::unexpected(Error::invalid(entry.error().message()));
  if (entry->version == 0 || entry->status == private_detail::Status::Withdrawn) {
    return std::unexpected(Error::invalid("private entry is withdrawn or unversioned"));
  }
  // The status the author gave does not carry over: even an admitted entry arrives as a candidate.
  // Only the parsed entry changes; the text returned beside it stays as it was decrypted, so its
  // status may differ.
  entry->status = private_detail::Status::Candidate;
  return Opened{std::move(*entry), std::move(*text), author, envelope->recipient, envelope->event.id};
}

// A file that is readable JSON but not of the bundle's shape is Invalid; errors from reading the
// file and from open keep their own kinds.
std::expected<Opened, Error> read(const std::filesystem::path& path, Key reader) {
  auto value = snapshot::read_json(path, bundle_limit);
  if (!value) return std::unexpected(std::move(value.error()));
  auto bundle = bundle_from_json(*value);
  if (!bundle) return std::unexpected(Error::invalid(std::move(bundle.error())));
  return open(*bundle, reader);
}

// Identifies the opened entry by event, parties, digest, id and version; its title, summary and
// body are left out.
Json reference(const Opened& opened) {
  Json out = Json::object();
  out["event"] = opened.event;
  out["author"] = opened.author;
  out["recipient"] = opened.recipient;
  out["digest"] = opened.entry.digest;
  out["id"] = opened.entry.id;
  out["version"] = opened.entry.version;
  return out;
}

std::expected<Disclosure, Error> Disclosure::create(const Opened& opened, const std::set<std::string>& names) {
  // The set gives the names sorted and without duplicates.
  Disclosure disclosure{std::string(disclosure_format), opened.event, opened.author, opened.entry.digest,
                        std::vector<std::string>(names.begin(), names.end())};
  // Checked against its own names, so what remains to fail is the list itself: an empty set, too
  // many names, or one that is not exact.
  if (auto checked = disclosure.check(opened, names); !checked) return std::unexpected(std::move(checked.error()));
  return disclosure;
}

// Neither the format nor the names are examined here; check does that, against a particular opened
// entry.
std::expected<Disclosure, Error> Disclosure::read(const std::filesystem::path& path) {
  auto value = snapshot::read_json(path, disclosure_limit);
  if (!value) return std::unexpected(std::move(value.error()));
  auto disclosure = disclosure_from_json(*value);
  if (!disclosure) return std::unexpected(Error::invalid(std::move(disclosure.error())));
  return std::move(*disclosure);
}

std::expected<void, Error> Disclosure::check(const Opened& opened, const std::set<std::string>& needed) const {
  // Bound to the event as well as the digest, so a permission given for one sealing does not cover
  // another sealing of the same text under a different event.
  const bool bound = v == disclosure_format && event == opened.event && author == opened.author &&
                     digest == opened.entry.digest;
  // Every needed name must be listed, while listed names that are not needed do no harm: a list of
  // "a" and "b" satisfies a need for "b" but not for "b" and "c". An empty need is refused, since
  // all_of would otherwise pass it. One inexact name in the list spoils the whole list.
  const bool listed = !needed.empty() && !model_recipients.empty() && model_recipients.size() <= max_model_recipients &&
                      std::all_of(model_recipients.begin(), model_recipients.end(), private_detail::exact_model_name) &&
                      std::all_of(needed.begin(), needed.end(), [this](const std::string& name) {
                        return std::find(model_recipients.begin(), model_recipients.end(), name) !=
                               model_recipients.end();
                      });
  // The same message for every cause, so a caller cannot tell from it which condition failed.
  if (!bound || !listed) return std::unexpected(Error::refused(std::string(private_detail::no_permission)));
  return {};
}

Json to_json(const Disclosure& disclosure) {
  Json out = Json::object();
  out["v"] = disclosure.v;
  out["event"] = disclosure.event;
  out["author"] = disclosure.author;
  out["digest"] = disclosure.digest;
  out["model_recipients"] = disclosure.model_recipients;
  return out;
}

std::expected<Disclosure, std::string> disclosure_from_json(const Json& value) {
  namespace record = platform::record;
  Disclosure d;
  // All five members are required and unknown ones refused; on failure the partly filled value is
  // dropped.
  auto read = record::read(
      value, record::Shape{.name = "Disclosure", .positional = true, .deny_unknown = true},
      {record::required("v", d.v), record::required("event", d.event), record::required("author", d.author),
       record::required("digest", d.digest), record::required("model_recipients", d.model_recipients)});
  if (!read) return std::unexpected(std::move(read.error()));
  return d;
}

}  // namespace knowledge::private_bundle

namespace knowledge::snapshot {

// Converts the bundle and hands it to the overload that takes JSON, so bundles and disclosures are
// written the same way as other JSON values.
std::expected<void, Error> write_new(const std::filesystem::path& path, const private_bundle::Bundle& bundle) {
  return write_new(path, private_bundle::to_json(bundle));
}

std::expected<void, Error> write_new(const std::filesystem::path& path, const private_bundle::Disclosure& disclosure) {
  return write_new(path, private_bundle::to_json(disclosure));
}

}  // namespace knowledge::snapshot
