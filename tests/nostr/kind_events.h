#pragma once
// Helpers of the tests of the standard kind readers: events built in code (only
// kind, tags and content matter to the readers) and a reader's verdict as text.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace kind_test {

using nostr::domain::error::DomainError;
using nostr::domain::event::Event;
using nostr::domain::event::Tag;

// 64 lower-case hex characters of one digit.
inline std::string hex64(char digit = 'a') { return std::string(64, digit); }

// A public key that is a point on the curve (the BIP-340 generator's x).
inline const std::string kPoint = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// 132 characters of NIP-44 shape (no decoding is attempted by the shape check).
inline std::string nip44_text() { return "Ag" + std::string(130, 'A'); }

inline Event make_event(std::uint16_t kind, std::vector<Tag> tags = {}, std::string content = "") {
  Event e;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.pubkey = hex64('b');
  e.id = hex64('c');
  return e;
}

// "" for success, else the refusal's display text ("invalid event: ...").
template <class T>
std::string verdict_of(const std::expected<T, DomainError>& result) {
  return result ? std::string() : result.error().message();
}

// "invalid event: " + message, as a reader's own refusals display.
inline std::string refusal(const std::string& message) { return "invalid event: " + message; }
// What `verdict_of` shows for a reader's own message: "" for success ("").
inline std::string verdict_for(const std::string& message) { return message.empty() ? "" : refusal(message); }

// One row of a reader's table: an event and the message it is refused with ("" when read).
struct ReaderCase {
  Event event;
  std::string message;
};

// Runs `reader` on every row and compares its verdict.
template <class Reader>
void check_reader(Reader reader, const std::vector<ReaderCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(reader(c.event)), verdict_for(c.message)) << "kind " << c.event.kind << ": " << c.message;
  }
}

// An event of `kind` with the tags of `base` followed by `more`.
inline Event with_tags(std::uint16_t kind, std::vector<Tag> base, const std::vector<Tag>& more,
                       std::string content = "") {
  base.insert(base.end(), more.begin(), more.end());
  return make_event(kind, std::move(base), std::move(content));
}

}  // namespace kind_test
