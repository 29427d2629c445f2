#pragma once
// NIP-68 picture posts (kind 20): a title, a description in the content, and the
// pictures in imeta tags; imetas of other media types are dropped. Refusals are
// DomainError::InvalidEvent with a fixed sentence; the imeta reader's pass
// through. Pure functions; any thread may call them.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/imeta.h"

namespace nostr::domain::picture {

struct Picture {
  std::string title;
  std::string content;
  std::vector<imeta::Imeta> imetas;  // of an accepted image type, never empty
  bool operator==(const Picture&) const = default;
};

std::expected<Picture, error::DomainError> open_picture(const event::Event& event);

// One annotate-user value: "pubkey:posX:posY", the positions any floating-point
// numbers (negative and non-finite ones included).
std::expected<void, error::DomainError> annotated_user(std::string_view text);

// The value of the first title tag that has one, when it is not empty.
std::expected<std::string, error::DomainError> media_title(const event::Event& event, std::string_view sentence);
// The event's imetas whose first "m" value passes `accepted`, in tag order; the
// imeta reader's first refusal passes through.
std::expected<std::vector<imeta::Imeta>, error::DomainError> media_imetas(const event::Event& event,
                                                                          bool (*accepted)(std::string_view));

}  // namespace nostr::domain::picture
