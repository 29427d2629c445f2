#pragma once
// Blossom server lists (kind 10063): the media servers a user keeps files on, as
// http(s) URLs in server tags. Pure functions; any thread may call them.
#include <expected>
#include <string>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::blossom {

// The server URLs in tag order, as written, repeats kept.
std::expected<std::vector<std::string>, error::DomainError> open_server_list(const event::Event& event);

}  // namespace nostr::domain::blossom
