#pragma once
// The tag scans that the readers of standard Nostr kinds share: pick the tags of
// one name, take the one tag of a name, read every tag of a name through a field
// reader and stop at the first refusal. Readers select tags only through these, so
// that "named", "has a value" and "exactly one" mean the same everywhere.
//
// Terms: a tag is named N when it has at least one element and element 0 equals N
// byte for byte (case counts; a tag without elements matches no name); its value
// is element 1; its arity is its number of elements. Scans go through the tags
// once, front to back, and never reorder.
//
// Everything here borrows: the views and pointers refer into the caller's tag list
// and live as long as it does. Pure functions; any thread may call them.
#include <cstddef>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::tags {

using Tag = event::Tag;
using Tags = std::span<const Tag>;

// The tag is named `name`.
inline bool named(const Tag& tag, std::string_view name) { return !tag.empty() && tag[0] == name; }
// The tag has a value (arity 2 or more) and it is not empty.
inline bool has_value(const Tag& tag) { return tag.size() >= 2 && !tag[1].empty(); }

// The tags named `name`, in order (a lazy view).
inline auto with_name(Tags tags, std::string_view name) {
  return tags | std::views::filter([name](const Tag& t) { return named(t, name); });
}
// The values of the tags named `name` that have one (arity 2 or more, possibly
// empty), in order; tags holding only the name are passed over.
inline auto values(Tags tags, std::string_view name) {
  return tags | std::views::filter([name](const Tag& t) { return t.size() >= 2 && t[0] == name; }) |
         std::views::transform([](const Tag& t) -> std::string_view { return t[1]; });
}

// The first tag named `name`, or null.
const Tag* first(Tags tags, std::string_view name);
// The first tag named `name` with a value (possibly empty), or null.
const Tag* first_with_value(Tags tags, std::string_view name);
// Some tag is named `name`.
bool any(Tags tags, std::string_view name);
// Some tag named `name` has exactly `value` as its value.
bool any_value(Tags tags, std::string_view name, std::string_view value);
// The number of tags named `name`.
std::size_t count(Tags tags, std::string_view name);
// The number of values `values(tags, name)` gives, stopping at `limit`.
std::size_t count_values(Tags tags, std::string_view name, std::size_t limit);

// The first tag named `name` and whether another one follows it.
struct Single {
  const Tag* tag = nullptr;
  bool repeated = false;
};
Single single(Tags tags, std::string_view name);

// The value of the one tag named `name`: none when no tag has the name; `refusal`
// when two or more have it, or the one tag has no value or an empty one.
std::expected<std::optional<std::string_view>, error::DomainError> optional_value(Tags tags, std::string_view name,
                                                                                  const error::DomainError& refusal);
// The same, and `refusal` also when no tag has the name.
std::expected<std::string_view, error::DomainError> required_value(Tags tags, std::string_view name,
                                                                   const error::DomainError& refusal);

// The texts met so far, for the "listed once" rules: `fresh` is true the first
// time a text is offered. It holds views: the texts must outlive it (tag values
// do). Expected constant time per text, so thousands of tags read in linear time.
class Seen {
 public:
  bool fresh(std::string_view text) { return seen_.insert(text).second; }

 private:
  std::unordered_set<std::string_view> seen_;
};

// Every tag named `name` read by `read` (a tag in; a value or a DomainError out),
// in order; the first refusal ends the scan and is the result.
template <class Read>
auto read_each(Tags tags, std::string_view name, Read&& read)
    -> std::expected<std::vector<typename std::invoke_result_t<Read&, const Tag&>::value_type>, error::DomainError> {
  std::vector<typename std::invoke_result_t<Read&, const Tag&>::value_type> out;
  for (const Tag& tag : tags) {
    if (!named(tag, name)) continue;
    auto item = read(tag);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Every tag named `name` checked by `check` (a tag in; success or a DomainError
// out); the first refusal is the result.
template <class Check>
std::expected<void, error::DomainError> check_each(Tags tags, std::string_view name, Check&& check) {
  for (const Tag& tag : tags) {
    if (!named(tag, name)) continue;
    if (auto ok = check(tag); !ok) return std::unexpected(std::move(ok.error()));
  }
  return {};
}

}  // namespace nostr::domain::tags
