/*
 * Reads a kind 1337 event into a Snippet, tag group by tag group, and refuses the whole event at
 * the first bad tag. Tags that may occur once go through checked_one, which builds on `one` and
 * adds a test of the value; tags that may repeat are read in loops or through read_each with a
 * reader per tag. The results are owned copies, so a Snippet does not depend on the event it came
 * from.
 */
#include "nostr/domain/snippet.h"

#include "nostr/domain/rule.h"

namespace nostr::domain::snippet {
namespace {

error::DomainError snippet_refusal(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// Bytes outside ASCII fall in neither range, so they pass only if `extra` lists them; no caller
// here does.
bool in_set(char c, std::string_view extra) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
}

bool made_of(std::string_view text, std::string_view extra) {
  for (char c : text) {
    if (!in_set(c, extra)) return false;
  }
  return true;
}

// "c++", "c#" and "objective-c" pass; "C" fails because upper case is not in the set.
bool language(std::string_view text) { return !text.empty() && text.size() <= 64 && made_of(text, "#+-._"); }

bool license_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text.front())) return false;
  for (char c : text) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::expected<SnippetLicense, error::DomainError> read_license(const event::Tag& tag) {
  // The order matters: the size tests come first so that tag[1] and tag[2] are read only when they
  // exist. A third element that is present but empty is refused, not taken as a missing URL.
  if (tag.size() < 2 || tag.size() > 3 || !license_id(tag[1]) || (tag.size() == 3 && !valid_http_url(tag[2]))) {
    return std::unexpected(snippet_refusal("a snippet license is an SPDX identifier and an optional text URL"));
  }
  SnippetLicense license{tag[1], {}};
  if (tag.size() == 3) license.url = tag[2];
  return license;
}

std::expected<SnippetRepo, error::DomainError> read_repo(const event::Tag& tag) {
  constexpr std::string_view sentence = "a snippet repo is an HTTP URL or a 30617 repository address";
  if (tag.size() < 2 || tag.size() > 3) return std::unexpected(snippet_refusal(sentence));
  // The URL form is tried first and allows no third element; only the address form can carry a
  // relay hint.
  if (valid_http_url(tag[1])) {
    if (tag.size() != 2) return std::unexpected(snippet_refusal(sentence));
    return SnippetRepo{SnippetRepo::Url{tag[1]}};
  }
  auto address = replacement::ReplacementAddress::from_str(tag[1]);
  if (!address || address->kind != 30617 || address->d.empty()) return std::unexpected(snippet_refusal(sentence));
  SnippetRepo::Address repo{std::move(*address), {}};
  if (tag.size() == 3) {
    // An empty hint fails too, as it has no scheme. This refusal has its own sentence, unlike the
    // others in this function.
    if (!rule::matches(tag[2], rule::relay)) {
      return std::unexpected(snippet_refusal("a repository announcement relay hint must be ws:// or wss://"));
    }
    repo.relay = tag[2];
  }
  return SnippetRepo{std::move(repo)};
}

// `one`, and the value checked by `valid`; an owned copy.
template <class Valid>
std::expected<std::optional<std::string>, error::DomainError> checked_one(tags::Tags tags, std::string_view name,
                                                                          std::string_view message, Valid valid) {
  // Three outcomes to keep apart: an error for a repeated or valueless tag, an empty optional for
  // no tag, and a view of the value. Only the last reaches `valid`.
  auto value = one(tags, name, message);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  if (!valid(**value)) return std::unexpected(snippet_refusal(message));
  return std::string(**value);
}

}  // namespace

bool valid_http_url(std::string_view text) { return rule::matches(text, rule::web_url); }

std::expected<std::optional<std::string_view>, error::DomainError> one(tags::Tags tags, std::string_view name,
                                                                       std::string_view message) {
  const tags::Single found = tags::single(tags, name);
  if (found.tag == nullptr) return std::nullopt;
  if (found.repeated || !tags::has_value(*found.tag)) return std::unexpected(snippet_refusal(message));
  // The view borrows the tag's text, so it must not outlive the tags; checked_one copies it for
  // that reason.
  return std::string_view((*found.tag)[1]);
}

std::expected<Snippet, error::DomainError> open_snippet(const event::Event& event) {
  if (event.kind != 1337) return std::unexpected(snippet_refusal("a code snippet has kind 1337"));
  Snippet out;
  // No l tag at all is accepted and leaves the list empty. Repeated languages are kept, not
  // merged.
  for (const auto& tag : tags::with_name(event.tags, "l")) {
    if (tag.size() < 2 || !language(tag[1])) {
      return std::unexpected(snippet_refusal("a snippet language is a lowercase name such as javascript or rust"));
    }
    out.languages.push_back(tag[1]);
  }
  // No extra characters are allowed, so "rs" and "mp4" pass while ".rs" and "tar.gz" fail on the
  // dot.
  auto extension = checked_one(event.tags, "extension", "a snippet extension is one value without a leading dot",
                               [](std::string_view v) { return v.size() <= 16 && made_of(v, ""); });
  if (!extension) return std::unexpected(std::move(extension.error()));
  out.extension = std::move(*extension);
  auto name = checked_one(event.tags, "name", "a snippet name is one non-empty value",
                          [](std::string_view v) { return v.size() <= 256 && !rule::has_white_space(v); });
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  auto licenses = tags::read_each(event.tags, "license", read_license);
  if (!licenses) return std::unexpected(std::move(licenses.error()));
  out.licenses = std::move(*licenses);
  for (const auto& tag : tags::with_name(event.tags, "dep")) {
    // The limit of 256 counts bytes, and the text is otherwise free: white space and upper case
    // pass.
    if (tag.size() < 2 || tag[1].empty() || tag[1].size() > 256) {
      return std::unexpected(snippet_refusal("a snippet dependency is non-empty"));
    }
    out.dependencies.push_back(tag[1]);
  }
  auto repos = tags::read_each(event.tags, "repo", read_repo);
  if (!repos) return std::unexpected(std::move(repos.error()));
  out.repos = std::move(*repos);
  // Adds no test of its own; checked_one still refuses a repeated or valueless tag.
  const auto any_text = [](std::string_view) { return true; };
  auto description = checked_one(event.tags, "description", "a snippet description is one non-empty value", any_text);
  if (!description) return std::unexpected(std::move(description.error()));
  out.description = std::move(*description);
  auto runtime = checked_one(event.tags, "runtime", "a snippet runtime is one non-empty value", any_text);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  out.runtime = std::move(*runtime);
  // The code is taken as it stands, even when empty.
  out.content = event.content;
  return out;
}

}  // namespace nostr::domain::snippet
