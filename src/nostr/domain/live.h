#pragma once
// NIP-53 live activities. The kinds' readers come later; for now the module holds
// the web address test that other readers share. Pure functions; any thread may
// call them.
#include <string_view>

namespace nostr::domain::live {

// "https://" or "http://", a non-empty authority (the text after the scheme up to
// the first "/", "?" or "#"), at most 2,048 bytes, no white space. Never refuses.
bool http_url(std::string_view text);

}  // namespace nostr::domain::live
