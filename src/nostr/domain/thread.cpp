/*
 * Turns a kind 11 event into a thread made of its content and an optional title.
 */
#include "nostr/domain/thread.h"

#include "nostr/domain/tags.h"

namespace nostr::domain::thread {

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<ForumThread, error::DomainError> open_thread(const event::Event& event) {
  if (event.kind != 11) return std::unexpected(invalid("a forum thread is kind 11"));
  ForumThread thread{std::nullopt, event.content};
  // The first title tag decides: if it has no value the thread is refused, even when a later one
  // has.
  if (const auto* title = tags::first(event.tags, "title")) {
    if (!tags::has_value(*title)) return std::unexpected(invalid("a title tag names the thread"));
    thread.title = (*title)[1];
  }
  return thread;
}

}  // namespace nostr::domain::thread
