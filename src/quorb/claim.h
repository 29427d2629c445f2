#pragma once
// What the issue flow knows of GitHub: the records its tracker makes of `gh`'s JSON
// answers, the two records it keeps in its own files (an issue's `Comment` and the
// board settings `Project`), the readers of those answers, and the issue and board
// interface `Hub` that the tracker implements.
//
// The answer readers are lenient: a member of the wrong JSON kind counts as absent
// and gives an empty text or list; an element is dropped only where a rule below
// says so (an issue number that is not a whole number from 0 up). An object lookup
// of a missing key, or of any key on a value that is not an object, is null.
//
// A `Hub` operation fails with an `Error`: its kind says what happened on the way to
// GitHub (`gh` missing, refused, stopped, an answer that does not read), its
// message is the sentence the claim steps put in their notes.
//
// The stored records are strict: a `Comment` needs "body" and "at" (other keys are
// ignored), a `Project` takes defaults for missing keys and refuses unknown and
// repeated ones; both are also read from a JSON array of their values in field
// order, and read errors name them "struct Comment" and "struct Project".
//
// Pure: nothing here runs a program (the `gh` tracker is `quorb::claim::Gh` in
// quorb/land/claim.h). Any thread may call these; a `Hub` is as thread-safe as its
// implementation says.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kinded_error.h"

namespace quorb::claim {

using Json = nlohmann::ordered_json;

enum class ErrorKind : std::uint8_t {
  Unavailable,  // `gh` cannot be started: not installed here
  Refused,      // `gh` ran and failed, or GitHub answered with errors: its own words follow
  TimedOut,     // the call outlived the network deadline and was stopped
  Interrupted,  // the call was stopped by an interrupt to this program
  Malformed,    // an answer does not read as what it must be, or lacks what the operation needs
  Invalid,      // what the caller gave cannot be asked: a repository that is not owner/name, an item without a field
};

class Error : public platform::KindedError<ErrorKind> {
 public:
  static Error unavailable(std::string message) { return Error(Kind::Unavailable, std::move(message)); }
  static Error refused(std::string message) { return Error(Kind::Refused, std::move(message)); }
  static Error timed_out(std::string message) { return Error(Kind::TimedOut, std::move(message)); }
  static Error interrupted(std::string message) { return Error(Kind::Interrupted, std::move(message)); }
  static Error malformed(std::string message) { return Error(Kind::Malformed, std::move(message)); }
  static Error invalid(std::string message) { return Error(Kind::Invalid, std::move(message)); }

  // The same failure with `words` after its sentence.
  Error followed_by(std::string_view words) const { return Error(kind(), message() + std::string(words)); }

 private:
  using KindedError::KindedError;
};

// One comment of an issue: its text, and when it was made (Unix seconds, 0 unknown).
struct Comment {
  std::string body;
  std::uint64_t at = 0;

  friend bool operator==(const Comment&, const Comment&) = default;
  Json to_json() const;
  static std::expected<Comment, std::string> from_json(const Json& value);
  static std::expected<std::vector<Comment>, std::string> list_from_json(const Json& value);
};

// The board settings of an issue-flow policy: the single-select field that holds an
// issue's status, its values, and the project's number under the repository's owner.
struct Project {
  std::string field = "Status";
  std::string in_progress = "In progress";
  std::vector<std::string> ready = {"Ready", "Todo"};
  std::string done = "Done";
  std::string blocked = "Blocked";
  std::optional<std::uint64_t> number;

  friend bool operator==(const Project&, const Project&) = default;
  Json to_json() const;
  static std::expected<Project, std::string> from_json(const Json& value);
};

// One issue's card on one project board. `project_id` is the project's GraphQL node
// id, or "rest:" and its REST path for an item found over REST; `item_id` likewise
// the node id or the decimal numeric id.
struct Item {
  std::string project_id;
  std::string project_title;
  std::string item_id;
  std::optional<std::string> field_id;                       // the status field, when the board has it
  std::vector<std::pair<std::string, std::string>> options;  // (name, id) in the board's order
  std::optional<std::string> status;
  std::uint64_t updated_at = 0;  // Unix seconds of the last status change; 0 unknown

  friend bool operator==(const Item&, const Item&) = default;
};

// One issue as a board lists it.
struct Queued {
  std::uint64_t number = 0;
  bool open = false;  // the issue's state is exactly "OPEN"
  std::optional<std::string> status;
  std::vector<std::string> labels;
  bool blocked = false;

  friend bool operator==(const Queued&, const Queued&) = default;
};

// An item found over REST: its decimal id, its status value, when it was updated.
struct RestItem {
  std::string id;
  std::optional<std::string> status;
  std::uint64_t updated = 0;
  friend bool operator==(const RestItem&, const RestItem&) = default;
};

// A status field found over REST: its id and its (name, id) options.
struct RestField {
  std::string id;
  std::vector<std::pair<std::string, std::string>> options;
  friend bool operator==(const RestField&, const RestField&) = default;
};

// ---- readers of `gh`'s answers ----

// One JSON document; "unexpected gh output: {}" with the reader's words when the
// text is not one, and the "message" texts of a non-empty "errors" list joined with
// "; " (even beside "data").
std::expected<Json, std::string> json(std::string_view text);
// The same without the "errors" rule.
std::expected<Json, std::string> json_document(std::string_view text);
// The joined "message" texts of the document's non-empty "errors" list, as `json`
// words them; none without one.
std::optional<std::string> graphql_errors(const Json& document);

// Unix seconds of a GitHub time "2026-03-01T12:34:56Z": the six fields at their
// fixed byte positions read as integers (a sign allowed), neither separators nor
// ranges checked, anything after byte 19 ignored; none when a field does not read,
// the text is shorter than 19 bytes or cut inside a character there, or the time
// lies before 1970.
std::optional<std::uint64_t> iso_seconds(std::string_view text);

// `value[key]` when `value` is an object holding `key`, else null.
const Json& member(const Json& value, std::string_view key);
// The string, or none for any other kind.
std::optional<std::string> text_of(const Json& value);
// A whole number from 0 up written without fraction or exponent, or none.
std::optional<std::uint64_t> issue_number_of(const Json& value);

// The comments of a "comments" array (none when it is not an array): "body" (else
// empty) and `iso_seconds` of "createdAt" (else 0).
std::vector<Comment> comments_of(const Json& comments);

// The items of an issue's project-items nodes, dropping those of closed projects.
std::vector<Item> items_of(const Json& nodes);
// The issues of one board page's nodes that belong to `repository` (ASCII case
// ignored).
std::vector<Queued> board_of(const Json& nodes, std::string_view repository);
// The first REST item of issue `number` in `repository`, with its status in the
// field named `field` (ASCII case ignored); none when none matches or its id is not
// a whole number from 0 up.
std::optional<RestItem> rest_item(const Json& items, std::string_view repository, std::uint64_t number,
                                  std::string_view field);
// The first REST field named `field` (ASCII case ignored), with its options.
std::optional<RestField> rest_field(const Json& fields, std::string_view field);

// ---- the issue and board interface ----

// What the claim steps and the issue flow ask of GitHub, in slot order. Every
// operation gives its result or its `Error`.
class Hub {
 public:
  virtual ~Hub() = default;

  virtual std::expected<void, Error> comment(std::string_view repository, std::uint64_t number,
                                             std::string_view body) = 0;
  virtual std::expected<std::vector<Comment>, Error> comments(std::string_view repository, std::uint64_t number) = 0;
  // Open issues carrying `label`, ascending.
  virtual std::expected<std::vector<std::uint64_t>, Error> labeled(std::string_view repository,
                                                                   std::string_view label) = 0;
  // The login of the account `gh` is logged in as.
  virtual std::expected<std::string, Error> viewer() = 0;
  virtual std::expected<void, Error> assign(std::string_view repository, std::uint64_t number, std::string_view login,
                                            bool add) = 0;
  virtual std::expected<std::vector<Item>, Error> items(std::string_view repository, std::uint64_t number,
                                                        std::string_view field) = 0;
  virtual std::expected<void, Error> set_status(const Item& item, std::string_view option) = 0;
  // Whether the issue was added to the project.
  virtual std::expected<bool, Error> add_item(std::string_view repository, std::uint64_t number,
                                              const Project& project) = 0;
  // None when the repository has no board to read.
  virtual std::expected<std::optional<std::vector<Queued>>, Error> board(std::string_view repository,
                                                                         const Project& project) = 0;
};

}  // namespace quorb::claim
