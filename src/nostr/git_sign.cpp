/*
 * Forwards to the platform's date routine and adds no checks.
 */
#include "nostr/git_sign.h"

#include "platform/civil_date.h"

namespace nostr::git_sign {

std::string utc_date(std::uint64_t unix_seconds) { return platform::civil_date::utc_date(unix_seconds); }

}  // namespace nostr::git_sign
