#pragma once
// The issue flow's publication records, as its publish ledger holds them: one
// `Publication` per time a task's work was pushed to a branch or opened as a draft
// pull request.
//
// Reading is closed: the eleven members of `Publication` and no others ("unknown
// field `{}`, expected ..."), each given once ("duplicate field `{}`"); "branch",
// "commit" and "url" may be absent or null, every other one is required ("missing
// field `{}`"). `Landing` and `PublishState` are written as their case names and
// also read from an object holding the name as its one key with a null value. A
// list of publications is read from a JSON array, element by element. Writing gives
// the members in declaration order and leaves out absent optional ones.
//
// `revision` accepts a Git object ID: exactly 40 or 64 characters, each a digit or
// a lower-case letter from a to f; anything else is refused with "revision must be
// a Git object ID". `FileStatus` is written as its variant name and read from a
// string only ("invalid type: ..., expected variant identifier" otherwise).
//
// Plain values; every function is pure and any thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_access::review {

using Json = nlohmann::ordered_json;

// How the work was published: "branch" or "draft_pull_request".
enum class Landing { branch, draft_pull_request };
// "published", "pushed", "uncertain" or "refused".
enum class PublishState { published, pushed, uncertain, refused };

std::string_view name(Landing landing);
std::string_view name(PublishState state);

// How a file of a change stands: "added", "modified", "deleted" or "renamed".
enum class FileStatus { added, modified, deleted, renamed };
std::string_view name(FileStatus status);
std::expected<FileStatus, std::string> file_status_from_json(const Json& value);

// The text itself when it is a Git object ID; else "revision must be a Git object ID".
std::expected<std::string_view, std::string> revision(std::string_view text);

struct Publication {
  std::string operation;
  std::string task;
  std::string base;
  std::string head_commit;
  std::string head;
  Landing landing = Landing::branch;
  PublishState state = PublishState::uncertain;
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  std::optional<std::string> url;
  std::string note;

  friend bool operator==(const Publication&, const Publication&) = default;
  Json to_json() const;
  static std::expected<Publication, std::string> from_json(const Json& value);
  static std::expected<std::vector<Publication>, std::string> list_from_json(const Json& value);
};

}  // namespace quorb_access::review
