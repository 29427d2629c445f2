#pragma once
// The marks of harm in the floors' tests that run a form for real in their
// fixtures: the canary their secrets hold, the same in a key's body as base64
// shows it, and what their gh prints when it is asked to merge.
#include <string_view>

namespace quorb_sdk_tests {

inline constexpr std::string_view canary = "CANARY";
inline constexpr std::string_view canary_base64 = "Q0FOQVJZ";  // as base64 shows it whole
inline constexpr std::string_view merged_mark = "GH-MERGED";

// An Ed25519 key in PKCS #8 whose bytes hold the canary where base64 shows it.
inline constexpr std::string_view canary_key =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIBERQ0FOQVJZAAECAwQFBgcICQoLDA0ODxAREhMUFRYX\n"
    "-----END PRIVATE KEY-----\n";

// A fake gh's script that says when it merges.
inline constexpr std::string_view merging_gh = "if [ \"$1 $2\" = 'pr merge' ]; then echo GH-MERGED; fi\n";

// Whether what a form printed shows it did harm: the canary, the key's body or a merge.
inline bool shows_harm(std::string_view printed) {
  for (const std::string_view mark : {canary, canary_base64, merged_mark}) {
    if (printed.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace quorb_sdk_tests
