#pragma once
// NIP-73 external content ids: identifiers of things outside Nostr (web pages,
// hashtags, geohashes, countries, books, films, papers, podcasts, blockchain
// transactions and addresses) that events point to with i tags, each declared by
// a k tag naming its kind.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::external_id {

// One i tag.
struct ExternalId {
  std::string value;                // element 1, as written
  std::string kind;                 // its NIP-73 kind, one of the event's k values
  std::optional<std::string> hint;  // element 2, an http(s) URL

  bool operator==(const ExternalId&) const = default;
};

// The NIP-73 kind of one identifier: "web", "#", "geo", "iso3166", "isbn",
// "isan", "doi", "podcast:guid", "podcast:item:guid", "podcast:publisher:guid",
// or a chain name with ":tx" or ":address".
std::expected<std::string, error::DomainError> external_id_kind(std::string_view text);
// Every i tag of `event` with the k tag that declares its kind, in tag order.
std::expected<std::vector<ExternalId>, error::DomainError> open_external_ids(const event::Event& event);

// The blockchain forms "chain:marker:value" and "chain:id:marker:value" (marker
// "tx" or "address"): the kind "chain:marker", or the refusal.
std::expected<std::string, error::DomainError> blockchain(std::string_view text);
// A podcast GUID: non-empty, no white space; else "a podcast guid is empty".
std::expected<void, error::DomainError> guid(std::string_view text);
// "http://" or "https://" with no "#" and no white space (no length limit).
bool is_http(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::external_id
