// Versioned extensible objects and the body of a private artifact envelope.
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "nostr/contracts/body.h"

namespace nostr::contracts::body {
namespace {

// Joins the two with a dot: "envelope" and "v" give "envelope.v".
std::string member_path(std::string_view name, std::string_view member) {
  return std::string(name) + "." + std::string(member);
}

// "requires": an array of distinct slugs, empty in this version.
Result<void> requirements_of(const Value& object, std::string_view name) {
  const std::string message = member_path(name, "requires");
  const auto it = object.find("requires");
  if (it == object.end() || !it->is_array()) return std::unexpected(malformed(message));
  // Holds views into the strings of the document, which is not changed while the set lives.
  std::set<std::string_view> seen;
  for (const Value& element : *it) {
    if (!element.is_string()) return std::unexpected(malformed(message));
    const std::string_view text = element.get_ref<const Value::string_t&>();
    // insert reports false for a text already in the set, so a repeated slug is malformed.
    if (!is_slug(text) || !seen.insert(text).second) return std::unexpected(malformed(message));
  }
  // Comes after the loop so that the two refusals stay apart: ["a","a"] is malformed, while the
  // well-formed ["a"] is unsupported.
  if (!it->empty()) return std::unexpected(unsupported(message));
  return {};
}

// "issued_at" and "retain_until": Unix seconds.
Result<std::uint64_t> envelope_time(const Value& object, std::string_view key) {
  const std::string message = member_path("envelope", key);
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(malformed(message));
  return nonnegative(*it, message);
}

}  // namespace

// Returns a pointer to the caller's own value, not a copy, so it is valid only as long as that
// value. Keys are checked before the version, and the version before "requires".
Result<const Value*> extensible(const Value& value, std::string_view version, Keys extra, std::string_view name) {
  if (auto r = object_named(value, name); !r) return std::unexpected(std::move(r.error()));
  std::vector<std::string_view> allowed{"v", "requires", "meta"};
  allowed.insert(allowed.end(), extra.begin(), extra.end());
  if (auto r = known_keys(value, allowed, name); !r) return std::unexpected(std::move(r.error()));
  const std::string version_path = member_path(name, "v");
  const auto v = value.find("v");
  if (v == value.end() || !v->is_string()) return std::unexpected(malformed(version_path));
  // Versions compare as exact text. Another string is UnsupportedVersion, whereas a missing or
  // non-string "v" was already refused as malformed.
  if (v->get_ref<const Value::string_t&>() != version) {
    return std::unexpected(ContractError(RefusalCode::UnsupportedVersion, version_path));
  }
  if (auto r = requirements_of(value, name); !r) return std::unexpected(std::move(r.error()));
  // "meta" may be absent, but if present it must be an object, so null is refused; its contents
  // are not examined.
  if (const auto meta = value.find("meta"); meta != value.end() && !meta->is_object()) {
    return std::unexpected(malformed(member_path(name, "meta")));
  }
  return &value;
}

Result<EnvelopeBody> read_envelope_body(const Value& value, std::optional<std::string>* inline_bytes) {
  // Only the error of this result is used; the members are then read from `value`, the same
  // object.
  auto object = extensible(value, envelope_version, {"artifact", "inline", "issued_at", "retain_until"}, "envelope");
  if (!object) return std::unexpected(std::move(object.error()));
  EnvelopeBody body;
  const auto artifact_member = value.find("artifact");
  if (artifact_member == value.end()) return std::unexpected(malformed("envelope.artifact"));
  auto artifact = parse_artifact(*artifact_member);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  // parse_artifact can succeed without a schema, so the envelope makes its own check.
  if (!artifact->schema) return std::unexpected(malformed("envelope artifact schema is required"));
  body.artifact = std::move(*artifact);

  const auto inline_member = value.find("inline");
  if (inline_member == value.end()) return std::unexpected(malformed("envelope.inline"));
  std::optional<std::string> inline_text;
  // The key must be present: null means no inline content, and an object is checked against the
  // artifact.
  if (inline_member->is_object()) {
    // The check runs on the canonical bytes, so blanks and key order in the received text do not
    // matter: {"b":1,"a":2} becomes {"a":2,"b":1}.
    auto bytes = json::jcs(*inline_member);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto r = check_artifact_bytes(body.artifact, *bytes); !r) return std::unexpected(std::move(r.error()));
    inline_text = std::move(*bytes);
  } else if (!inline_member->is_null()) {
    return std::unexpected(malformed("envelope.inline"));
  }

  auto issued = envelope_time(value, "issued_at");
  if (!issued) return std::unexpected(std::move(issued.error()));
  auto retain = envelope_time(value, "retain_until");
  if (!retain) return std::unexpected(std::move(retain.error()));
  // Retention must end strictly later: issued at 100, a retain_until of 100 is refused and 101
  // passes.
  if (*retain <= *issued) return std::unexpected(malformed("retention does not follow issuance"));
  body.issued_at = *issued;
  body.retain_until = *retain;
  // Written last, so a refusal leaves the caller's variable untouched; on success a null "inline"
  // sets it to nullopt.
  if (inline_bytes != nullptr) *inline_bytes = std::move(inline_text);
  return body;
}

// Inline content is still checked on this path, but its canonical bytes are not handed back to the
// caller.
Result<EnvelopeBody> parse_envelope_body(std::string_view bytes) {
  auto value = json::parse_strict_bounded(bytes, json::default_ceiling);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_envelope_body(*value);
}

}  // namespace nostr::contracts::body
