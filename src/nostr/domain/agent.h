#pragma once
// A strict check of NIP-44 version 2 ciphertext text, for contents that must be
// exactly one version 2 payload: the version 2 size bounds, canonical base64 (no
// "=" but at the end, at most two), enough decoded bytes for a payload, and the
// version byte 2. Nothing is decrypted.
//
// Pure functions; any thread may call them.
#include <expected>
#include <string>
#include <string_view>

namespace nostr::domain::agent {

// Success, or a sentence that begins with `label`: "{label} content is not a
// bounded NIP-44 v2 ciphertext", "... is not canonical base64", "... is too short
// for NIP-44 v2", "... does not carry NIP-44 version 2".
std::expected<void, std::string> validate_nip44_v2_content(std::string_view content, std::string_view label);

}  // namespace nostr::domain::agent
