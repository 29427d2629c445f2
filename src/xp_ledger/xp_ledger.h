#pragma once
// The operator's knowledge key and the public-key texts of the experience ledger.
//
// `key_file` names the operator's knowledge signing key (64 hex digits of a secret
// key in `~/.velquarine/nostr/knowledge-key`); `own_pubkey` reads it and gives the
// matching x-only public key, never the secret, and wipes what it read. `parse_key`
// takes a public key as a person types it (an npub or 64 lower-case hex digits) and
// gives the hex form; `npub` gives the NIP-19 text of a hex key; `short_form` the
// short name of a key or event id in messages.
//
// `XpTrust` names the referees whose awards the ledger counts and the runners whose
// evidence it accepts; `XpTrust::read` takes them from the trust file
// `~/.velquarine/knowledge/xp-trust.json`, which is only ever read. The path
// functions touch nothing but the home-folder lookup.
//
// No state; any thread may call them.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "xp_ledger/error.h"

namespace xp_ledger {

// The home folder joined with ".velquarine/nostr/knowledge-key"; none without a home folder.
std::optional<std::filesystem::path> key_file();
// ".velquarine/nostr/referee-key": the referee's key for quests, awards and revocations.
std::optional<std::filesystem::path> referee_key_file();
// ".velquarine/nostr/playtest-referee-key": the playtest referee's key.
std::optional<std::filesystem::path> playtest_referee_key_file();
// ".velquarine/knowledge/xp-trust.json": the trust file (not a key).
std::optional<std::filesystem::path> trust_file();

using KeySet = std::set<std::string, std::less<>>;

// The trusted referees and runners, as 64 lower-case hex digits, each once. An
// empty `runners` accepts every runner.
struct XpTrust {
  KeySet referees;
  KeySet runners;

  // Reads the trust file. A file that cannot be read (missing, not a file, not
  // UTF-8) is the empty trust; text that is not JSON gives "{path}: {reader's
  // message}"; the first element of "referees", then "runners", that is not an npub
  // or hex key gives "{path}: {text} isn't an npub or a hex public key" (an empty
  // text for an element that is not a string). A member that is missing or not an
  // array counts as empty; other members are ignored. Both refusals are `Malformed`.
  static Result<XpTrust> read(const std::filesystem::path& path);
  bool operator==(const XpTrust&) const = default;
};

// The public key (64 lower-case hex digits) of the secret key the file holds, its
// text trimmed of white space; none when the file cannot be read or holds no valid
// lower-case hex secret key.
std::optional<std::string> own_pubkey(const std::filesystem::path& path);

// A public key typed as an npub or as 64 lower-case hex digits (surrounding white
// space ignored), as 64 lower-case hex digits; none for anything else.
std::optional<std::string> parse_key(std::string_view text);

// The first 12 characters of a key or event id (the whole text when shorter): how
// the ledger's messages name keys and events. (`short` is a keyword of C++.)
std::string short_form(std::string_view text);

// The npub text of a key given as hex: two characters per byte, a pair that is not
// hex counting as zero, at most 32 bytes read and missing bytes zero.
std::string npub(std::string_view hex);

}  // namespace xp_ledger
