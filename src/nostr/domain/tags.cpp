/*
 * Linear scans over a borrowed tag list. Presence and value are kept apart: first, any, count and
 * single accept a tag holding only its name, while the value scans need a second element.
 * optional_value and required_value both start from single and turn its result into a view of the
 * value or the caller's refusal.
 */
#include "nostr/domain/tags.h"

namespace nostr::domain::tags {

const Tag* first(Tags tags, std::string_view name) {
  for (const Tag& tag : tags) {
    if (named(tag, name)) return &tag;
  }
  return nullptr;
}

const Tag* first_with_value(Tags tags, std::string_view name) {
  for (const Tag& tag : tags) {
    if (tag.size() >= 2 && tag[0] == name) return &tag;
  }
  return nullptr;
}

bool any(Tags tags, std::string_view name) { return first(tags, name) != nullptr; }

bool any_value(Tags tags, std::string_view name, std::string_view value) {
  for (const Tag& tag : tags) {
    if (tag.size() >= 2 && tag[0] == name && tag[1] == value) return true;
  }
  return false;
}

std::size_t count(Tags tags, std::string_view name) {
  std::size_t n = 0;
  for (const Tag& tag : tags) n += named(tag, name) ? 1 : 0;
  return n;
}

std::size_t count_values(Tags tags, std::string_view name, std::size_t limit) {
  std::size_t n = 0;
  for (const Tag& tag : tags) {
    // Tested before counting, so a limit of 0 gives 0 and n never passes the limit.
    if (n >= limit) break;
    n += tag.size() >= 2 && tag[0] == name ? 1 : 0;
  }
  return n;
}

Single single(Tags tags, std::string_view name) {
  Single found;
  for (const Tag& tag : tags) {
    if (!named(tag, name)) continue;
    // A second match settles the answer, so the scan ends here with tag still pointing at the
    // first.
    if (found.tag != nullptr) {
      found.repeated = true;
      break;
    }
    found.tag = &tag;
  }
  return found;
}

std::expected<std::optional<std::string_view>, error::DomainError> optional_value(Tags tags, std::string_view name,
                                                                                  const error::DomainError& refusal) {
  const Single one = single(tags, name);
  if (one.tag == nullptr) return std::nullopt;
  // A repeated name is refused even when both tags carry the same value.
  if (one.repeated || !has_value(*one.tag)) return std::unexpected(refusal);
  return std::string_view((*one.tag)[1]);
}

std::expected<std::string_view, error::DomainError> required_value(Tags tags, std::string_view name,
                                                                   const error::DomainError& refusal) {
  const Single one = single(tags, name);
  if (one.tag == nullptr || one.repeated || !has_value(*one.tag)) return std::unexpected(refusal);
  return std::string_view((*one.tag)[1]);
}

}  // namespace nostr::domain::tags
