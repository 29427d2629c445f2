#pragma once
// What a person asked for when a task was submitted: `TaskIntent` with its title,
// prompt, `Workspace`, `RequestedConfiguration` and attached images. It arrives in
// a submit command, is checked by `validate_intent`, and is copied unchanged into
// the task record with its intent digest.
//
// Reading is closed: a member outside a record's table or a missing required one
// is refused; an optional text given as null or left out reads as none; `images`
// left out reads as the empty list, null is refused. The compact text gives the
// members in declaration order with no white space, an absent optional text as
// null and an empty image list left out; the intent digest is
// "sha256:" and the SHA-256 of that text, so one intent gives one digest however
// its JSON was spelled.
//
// Plain values; every function is pure and any thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "quorb/task/error.h"
#include "quorb_access/media.h"

namespace quorb::task {

using Json = nlohmann::ordered_json;

struct Workspace {
  std::string path;                            // absolute, the top of a Git checkout
  std::optional<std::string> source_revision;  // 40 or 64 lower-case hex digits

  bool operator==(const Workspace&) const = default;
};

struct RequestedConfiguration {
  std::string adapter;
  std::optional<std::string> model;

  bool operator==(const RequestedConfiguration&) const = default;
};

struct TaskIntent {
  std::string title;
  std::string prompt;
  Workspace workspace;
  RequestedConfiguration configuration;
  std::vector<quorb_access::media::ImageRef> images;

  bool operator==(const TaskIntent&) const = default;
};

// Nothing, or `InvalidCommand` "task intent has an invalid title, prompt,
// workspace, revision, or requested configuration" for the first broken rule.
Result<void> validate_intent(const TaskIntent& intent);

Json to_json(const TaskIntent& intent);
Read<TaskIntent> intent_from_json(const Json& value);
// The compact text; none when a text of the intent is not UTF-8 and so cannot be
// encoded.
std::optional<std::string> intent_compact(const TaskIntent& intent);
// "sha256:" and 64 lower-case hex digits of the compact text; none as above.
std::optional<std::string> intent_digest(const TaskIntent& intent);

}  // namespace quorb::task
