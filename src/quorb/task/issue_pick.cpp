// The readers of `gh`'s issue and pull-request listings.
#include "quorb/task/issue_pick.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace quorb::task::issue_pick {

namespace {

namespace claim = quorb::claim;

// Both readers start here. The array test matters because nlohmann also iterates an object, by its
// values, so an object could otherwise pass for a listing with few or no usable elements.
std::expected<claim::Json, claim::Error> pick_listing(std::string_view text) {
  auto value = claim::json_document(text);
  if (!value) return std::unexpected(claim::Error::malformed(std::move(value.error())));
  if (!value->is_array()) return std::unexpected(claim::Error::malformed("unexpected gh output: not a list"));
  return std::move(*value);
}

// Turns a list of objects into the texts under one key, in list order: [{"name":"bug"},{}] with
// "name" gives just "bug". An element without such a text is skipped, so the result may be shorter
// than the list; anything but an array gives an empty result.
std::vector<std::string> pick_strings(const claim::Json& list, std::string_view key) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const claim::Json& element : list)
    if (auto text = claim::text_of(claim::member(element, key))) out.push_back(std::move(*text));
  return out;
}

}  // namespace

std::expected<std::vector<Open>, claim::Error> parse_issues(std::string_view text) {
  auto listing = pick_listing(text);
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::vector<Open> out;
  for (const claim::Json& element : *listing) {
    auto number = claim::issue_number_of(claim::member(element, "number"));
    // Without a number the issue could not be referred to, so the element is dropped; a missing
    // title or body only becomes empty text.
    if (!number) continue;
    Open open;
    open.number = *number;
    open.title = claim::text_of(claim::member(element, "title")).value_or("");
    open.body = claim::text_of(claim::member(element, "body")).value_or("");
    open.labels = pick_strings(claim::member(element, "labels"), "name");
    open.assignees = pick_strings(claim::member(element, "assignees"), "login");
    open.comments = claim::comments_of(claim::member(element, "comments"));
    out.push_back(std::move(open));
  }
  return out;
}

// Gives one `Pull` per element, in listing order, even when its members are missing, so the result
// is as long as the listing.
std::expected<std::vector<Pull>, claim::Error> parse_pulls(std::string_view text) {
  auto listing = pick_listing(text);
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::vector<Pull> out;
  for (const claim::Json& element : *listing) {
    Pull pull;
    pull.title = claim::text_of(claim::member(element, "title")).value_or("");
    pull.body = claim::text_of(claim::member(element, "body")).value_or("");
    pull.head = claim::text_of(claim::member(element, "headRefName")).value_or("");
    const claim::Json& references = claim::member(element, "closingIssuesReferences");
    // nlohmann iterates a lone value as if it were one element, hence the array test; without it
    // `closes` stays empty.
    if (references.is_array())
      for (const claim::Json& reference : references)
        if (auto number = claim::issue_number_of(claim::member(reference, "number"))) pull.closes.push_back(*number);
    out.push_back(std::move(pull));
  }
  return out;
}

}  // namespace quorb::task::issue_pick
