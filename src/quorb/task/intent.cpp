/*
 * Checks a task intent, turns it into JSON and back, and derives a digest from its compact JSON
 * text. Validation and reading are separate steps: `intent_from_json` checks the record's shape,
 * while `validate_intent` applies the field rules. The digest path runs `intent_compact`, which
 * tests the texts for UTF-8 and then serializes `to_json`, so the form written there decides the
 * digest.
 */
#include "quorb/task/intent.h"

#include <nlohmann/json.hpp>

#include "nostr/contracts/json.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "quorb/task/fields.h"

namespace quorb::task {

namespace record = platform::record;

namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Absolute and free of ".." components (empty and "." pieces are no components).
bool workspace_path_holds(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t at = 0;
  // The bound includes `size()` so that the last piece is tested too. "/.." gives "" and then ".."
  // and is refused; "/a..b" passes, since whole pieces are compared. The last piece sets `at` to
  // size + 1, which ends the loop.
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (path.substr(at, end - at) == "..") return false;
    at = end + 1;
  }
  return true;
}

bool source_revision_holds(const std::optional<std::string>& revision) {
  // A missing revision is accepted; a shortened or upper-case one is not.
  return !revision || lower_hex(*revision, 40) || lower_hex(*revision, 64);
}

bool intent_texts_are_utf8(const TaskIntent& intent) {
  using platform::text::is_utf8;
  // `intent_compact` relies on this before it builds JSON, so a text field added to the intent has
  // to be tested here as well.
  if (!is_utf8(intent.title) || !is_utf8(intent.prompt) || !is_utf8(intent.workspace.path) ||
      !is_utf8(intent.configuration.adapter)) {
    return false;
  }
  if (intent.workspace.source_revision && !is_utf8(*intent.workspace.source_revision)) return false;
  if (intent.configuration.model && !is_utf8(*intent.configuration.model)) return false;
  for (const auto& image : intent.images) {
    if (!is_utf8(image.digest) || !is_utf8(image.media_type) || !is_utf8(image.name)) return false;
  }
  return true;
}

Read<Workspace> workspace_from_json(const Json& value) {
  Workspace out;
  auto r = record::read(value, {.name = "Workspace", .positional = false, .deny_unknown = true},
                        {record::required("path", out.path), record::optional("source_revision", out.source_revision)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<RequestedConfiguration> requested_configuration_from_json(const Json& value) {
  RequestedConfiguration out;
  auto r = record::read(value, {.name = "RequestedConfiguration", .positional = false, .deny_unknown = true},
                        {record::required("adapter", out.adapter), record::optional("model", out.model)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

Result<void> validate_intent(const TaskIntent& intent) {
  // Limits count bytes, so a title of 256 bytes holds at most 128 two-byte characters. Only the
  // prompt may have line breaks, and only the model may contain "/". Images are not tested here,
  // and one sentence covers every failed rule.
  const bool valid = text(intent.title, 256, false) && text(intent.prompt, 32'768, true) &&
                     text(intent.workspace.path, 4096, false) && workspace_path_holds(intent.workspace.path) &&
                     source_revision_holds(intent.workspace.source_revision) &&
                     identifier(intent.configuration.adapter, false) &&
                     (!intent.configuration.model || identifier(*intent.configuration.model, true));
  if (!valid) {
    return std::unexpected(Error::invalid_command(
        "task intent has an invalid title, prompt, workspace, revision, or requested configuration"));
  }
  return {};
}

Json to_json(const TaskIntent& intent) {
  Json out = Json::object();
  out["title"] = intent.title;
  out["prompt"] = intent.prompt;
  Json workspace = Json::object();
  workspace["path"] = intent.workspace.path;
  // A missing revision is written as null, not left out. Dropping the key instead would change the
  // compact text and with it the digest; the same holds for the model.
  workspace["source_revision"] = optional_text(intent.workspace.source_revision);
  out["workspace"] = std::move(workspace);
  Json configuration = Json::object();
  configuration["adapter"] = intent.configuration.adapter;
  configuration["model"] = optional_text(intent.configuration.model);
  out["configuration"] = std::move(configuration);
  // An intent without images has no "images" key at all, and the reader accepts that by treating
  // the key as defaulted.
  if (!intent.images.empty()) out["images"] = quorb_access::media::to_json(intent.images);
  return out;
}

Read<TaskIntent> intent_from_json(const Json& value) {
  TaskIntent out;
  // A record that reads well may still break the field rules, for example with an empty title, so
  // a caller that needs them runs `validate_intent` on the result.
  auto r = record::read(value, {.name = "TaskIntent", .positional = false, .deny_unknown = true},
                        {record::required("title", out.title), record::required("prompt", out.prompt),
                         record::required("workspace", out.workspace, workspace_from_json),
                         record::required("configuration", out.configuration, requested_configuration_from_json),
                         record::defaulted("images", out.images, quorb_access::media::images_from_json)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::optional<std::string> intent_compact(const TaskIntent& intent) {
  if (!intent_texts_are_utf8(intent)) return std::nullopt;
  std::string out;
  out.reserve(128);
  platform::json::append_compact(out, to_json(intent));
  return out;
}

std::optional<std::string> intent_digest(const TaskIntent& intent) {
  auto text = intent_compact(intent);
  if (!text) return std::nullopt;
  // The digest is taken over the exact compact bytes; an intent with malformed UTF-8 has none.
  return nostr::contracts::json::digest_bytes(*text);
}

}  // namespace quorb::task
