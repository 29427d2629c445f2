/*
 * Turns a kind 9 event into its text and its quotes, and refuses the whole message when a single q
 * tag is malformed.
 */
#include "nostr/domain/chat.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::chat {
namespace {

error::DomainError chat_refusal(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<ChatQuote, error::DomainError> read_chat_quote(const event::Tag& tag) {
  if (tag.size() < 2) return std::unexpected(chat_refusal("a q tag quotes an event"));
  // Only an id is checked strictly; for anything else a colon is enough, so even "a:b" passes and
  // a caller must still parse the target before using it as an address.
  if (!hex::is_lower_hex(tag[1], 32) && tag[1].find(':') == std::string::npos) {
    return std::unexpected(chat_refusal("a q tag quotes an event id or address"));
  }
  ChatQuote quote{tag[1], {}, {}};
  // Elements are judged by position, so a tag that gives an author must also carry an element 2
  // that passes the relay or web test.
  if (tag.size() >= 3) {
    if (!rule::matches(tag[2], rule::relay) && !rule::matches(tag[2], rule::web_prefix)) {
      return std::unexpected(chat_refusal("a quote relay hint is a URL"));
    }
    quote.relay = tag[2];
  }
  if (tag.size() >= 4) {
    if (!hex::is_lower_hex(tag[3], 32)) return std::unexpected(chat_refusal("a quote author is a 32-byte hex key"));
    quote.author = tag[3];
  }
  return quote;
}

}  // namespace

std::expected<Chat, error::DomainError> open_chat(const event::Event& event) {
  if (event.kind != 9) return std::unexpected(chat_refusal("a chat message is kind 9"));
  auto quotes = tags::read_each(event.tags, "q", read_chat_quote);
  if (!quotes) return std::unexpected(std::move(quotes.error()));
  return Chat{event.content, std::move(*quotes)};
}

}  // namespace nostr::domain::chat
