#pragma once
// Login-account fingerprints: which account a provider's program is signed in
// with, and a salted digest of it that tells logins apart without storing the
// account itself. The capacity and usage books tag their entries with it and set
// aside entries of other logins.
//
// `identify` reads the login file of Codex, Claude Code or Grok Build (other
// providers have none); an identity is cached per login file while the file keeps
// its size and modification time. `fingerprint` hashes "velquarine.quorb.account.v1",
// a zero byte, the book folder's 32-byte salt, the provider's name, a zero byte and
// the identity, and gives the first 16 bytes of the SHA-256 digest as hex. The salt
// file "account.salt" is made once per folder (mode 0600, published with a link
// that never replaces an existing file, so every process ends with the same salt)
// and cached per folder.
//
// No function reports an error: every failure is none. Any thread may call them;
// each cache has its own lock, held only for one lookup or one store.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pellumbrix_loop/capacity.h"

namespace pellumbrix_loop::account {

// A variable's value, or none when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view)>;

// The current login's identity for the provider, from the process environment.
std::optional<std::string> identify(capacity::Provider provider);
std::optional<std::string> identify_in(capacity::Provider provider, const Environment& environment);

// 32 lower-case hex digits, or none when the folder's salt cannot be had.
std::optional<std::string> fingerprint(const std::filesystem::path& folder, capacity::Provider provider,
                                       std::string_view identity);

// The fingerprint of the identity that `lookup` gives for the provider, or none.
std::optional<std::string> current(const std::filesystem::path& folder, capacity::Provider provider,
                                   const capacity::LoginLookup& lookup);

// The identity that a login file's bytes give for the provider, or none.
std::optional<std::string> identity_from(capacity::Provider provider, std::string_view bytes);

}  // namespace pellumbrix_loop::account
