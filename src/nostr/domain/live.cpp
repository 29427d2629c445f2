#include "nostr/domain/live.h"

#include "nostr/domain/rule.h"

namespace nostr::domain::live {

bool http_url(std::string_view text) { return rule::matches(text, rule::web_url); }

}  // namespace nostr::domain::live
