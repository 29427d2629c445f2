#include "nostr/domain/article.h"

#include "nostr/domain/rule.h"

namespace nostr::domain::article {

bool is_relay(std::string_view text) { return rule::matches(text, rule::relay); }

}  // namespace nostr::domain::article
