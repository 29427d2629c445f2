#include "nostr/domain/poll.h"

#include "nostr/domain/rule.h"

namespace nostr::domain::poll {

bool is_relay(std::string_view text) { return rule::matches(text, rule::relay); }

}  // namespace nostr::domain::poll
