#pragma once
// Entry files and signing keys of the tests of synced entries, snapshots and private
// bundles: an entry file of a chosen id, version, status and size, and the keys of a
// few authors with their signers.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/kb.h"
#include "platform/hex.h"

namespace bundle_fixtures {

struct EntrySpec {
  std::string id = "tool.example";
  unsigned version = 1;
  std::string status = "admitted";
  std::string kind = "tool";
  std::string tags = "[a]";
  std::string body = "Body.";
};

// A valid entry file; `body` is its Markdown after the front matter.
inline std::string entry_text(const EntrySpec& spec) {
  return fmt::format(
      "---\nid: {}\nversion: {}\nkind: {}\ntitle: Title of {}\nsummary: >-\n  A summary.\ntags: {}\n"
      "applies_when: >-\n  Always.\nstatus: {}\nauthor: curator\nprovenance:\n  written_from:\n    - reference\n"
      "  cites:\n    - https://example.com\nevidence: []\n---\n\n{}\n",
      spec.id, spec.version, spec.kind, spec.id, spec.tags, spec.status, spec.body);
}

inline std::string entry_text(std::string_view id, unsigned version = 1, std::string_view status = "admitted") {
  EntrySpec spec;
  spec.id = id;
  spec.version = version;
  spec.status = status;
  return entry_text(spec);
}

// An entry file of exactly `size` bytes (its body padded with letters).
inline std::string entry_of_size(std::string_view id, std::size_t size) {
  std::string text = entry_text(id);
  const std::size_t pad = size - text.size();
  EntrySpec spec;
  spec.id = id;
  spec.body = "Body." + std::string(pad, 'x');
  return entry_text(spec);
}

// The secret key "00..0{n}" of author n (1 to 9) and its signer.
inline std::string secret_hex(int n) { return std::string(63, '0') + static_cast<char>('0' + n); }

inline nostr::domain::expanded::RelaySigner signer(int n) {
  return std::move(*nostr::domain::expanded::RelaySigner::from_secret_hex(secret_hex(n)));
}

inline std::array<std::uint8_t, 32> secret(int n) {
  std::array<std::uint8_t, 32> out{};
  out[31] = static_cast<std::uint8_t>(n);
  return out;
}

// Signs an unsigned knowledge event as author n at `created_at`.
inline nostr::domain::event::Event sign(int n, const nostr::kb::Unsigned& event,
                                        std::uint64_t created_at = 1'700'000'000) {
  return std::move(*signer(n).sign(created_at, event.kind, event.tags, event.content));
}

}  // namespace bundle_fixtures
