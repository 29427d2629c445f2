#pragma once
// NIP-78 application data: addressable records (kind 30078) that an application
// keeps under a d identifier, and regular events of the same shape (kind 78)
// whose identifier is optional. The content and the other tags are the
// application's and are carried, not read. Pure functions; any thread may call
// them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::app_data {

struct AppTag {
  std::string name;
  std::vector<std::string> values;
  bool operator==(const AppTag&) const = default;
};

struct AppData {
  std::optional<std::string> identifier;
  std::string content;
  std::vector<AppTag> tags;  // every tag but the d tags, in tag order
  std::uint16_t kind = 0;
  bool operator==(const AppData&) const = default;
};

std::expected<AppData, error::DomainError> open_app_data(const event::Event& event);

// 1 to 1,024 bytes without control characters.
std::expected<std::string, error::DomainError> identifier(std::string_view text);

}  // namespace nostr::domain::app_data
