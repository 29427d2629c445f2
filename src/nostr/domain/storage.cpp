/*
 * Reads a kind 10096 event into its server list, in tag order, refusing the whole event at the
 * first tag that lacks a valid https URL or repeats one.
 */
#include "nostr/domain/storage.h"

#include <unordered_set>

#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::storage {

bool https_url(std::string_view text) { return rule::matches(text, rule::https_url); }

std::expected<FileServers, error::DomainError> open_file_servers(const event::Event& event) {
  if (event.kind != 10096) return std::unexpected(error::InvalidEvent{"a file server list has kind 10096"});
  FileServers out;
  std::unordered_set<std::string_view> seen;
  for (const auto& tag : tags::with_name(event.tags, "server")) {
    if (tag.size() < 2 || !https_url(tag[1]))
      return std::unexpected(error::InvalidEvent{"a file server is an https:// URL"});
    // The set holds views into the event's tags, which outlive it. Equality is byte for byte, so
    // two URLs differing only by a final slash count as two servers.
    if (!seen.insert(tag[1]).second) {
      return std::unexpected(error::InvalidEvent{"a file server list names each server once"});
    }
    out.servers.push_back(tag[1]);
  }
  if (out.servers.empty()) return std::unexpected(error::InvalidEvent{"a file server list names an https:// URL"});
  out.content = event.content;
  return out;
}

}  // namespace nostr::domain::storage
