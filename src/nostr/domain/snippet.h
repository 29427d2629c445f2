#pragma once
// Code snippets (kind 1337): the code in the content, and tags naming its
// languages, file extension and name, description, runtime, licences,
// dependencies and source repositories (web URLs or git repository announcement
// addresses). The module's `valid_http_url` is also the highlight reader's URL test.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; address errors
// never surface. Pure functions; any thread may call them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::snippet {

struct SnippetLicense {
  std::string id;
  std::optional<std::string> url;
  bool operator==(const SnippetLicense&) const = default;
};

struct SnippetRepo {
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  struct Address {
    replacement::ReplacementAddress address;  // kind 30617, d not empty
    std::optional<std::string> relay;
    bool operator==(const Address&) const = default;
  };
  std::variant<Url, Address> value;
  bool operator==(const SnippetRepo&) const = default;
};

struct Snippet {
  std::string content;
  std::vector<std::string> languages;
  std::vector<SnippetLicense> licenses;
  std::vector<std::string> dependencies;
  std::vector<SnippetRepo> repos;
  std::optional<std::string> name;
  std::optional<std::string> extension;
  std::optional<std::string> description;
  std::optional<std::string> runtime;
  bool operator==(const Snippet&) const = default;
};

std::expected<Snippet, error::DomainError> open_snippet(const event::Event& event);

// "http://" or "https://", a non-empty host part, 7 to 2,048 bytes, no white space.
bool valid_http_url(std::string_view text);
// The value of the one tag named `name`, or none; `message` when repeated or empty.
std::expected<std::optional<std::string_view>, error::DomainError> one(tags::Tags tags, std::string_view name,
                                                                       std::string_view message);

}  // namespace nostr::domain::snippet
