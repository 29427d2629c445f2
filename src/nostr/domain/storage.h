#pragma once
// File storage server lists (kind 10096): the https servers a user stores files
// on, each named once. Pure functions; any thread may call them.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::storage {

struct FileServers {
  std::vector<std::string> servers;  // in tag order, no two equal
  std::string content;
  bool operator==(const FileServers&) const = default;
};

std::expected<FileServers, error::DomainError> open_file_servers(const event::Event& event);

// "https://", a non-empty authority, at most 2,048 bytes, no white space.
bool https_url(std::string_view text);

}  // namespace nostr::domain::storage
