/*
 * Reads the server tags of a kind 10063 event into a list of URLs, all or nothing.
 */
#include "nostr/domain/blossom.h"

#include "nostr/domain/rule.h"

namespace nostr::domain::blossom {

std::expected<std::vector<std::string>, error::DomainError> open_server_list(const event::Event& event) {
  if (event.kind != 10063) return std::unexpected(error::InvalidEvent{"a Blossom server list is kind 10063"});
  const auto refuse = [] {
    return std::unexpected(error::InvalidEvent{"kind 10063 requires valid http:// or https:// server tags"});
  };
  std::vector<std::string> servers;
  for (std::string_view value : event.tag_values("server")) {
    // One bad value refuses the whole list instead of being skipped. Repeated URLs are not merged.
    if (!rule::matches(value, rule::web_url)) return refuse();
    servers.emplace_back(value);
  }
  if (servers.empty()) return refuse();
  return servers;
}

}  // namespace nostr::domain::blossom
