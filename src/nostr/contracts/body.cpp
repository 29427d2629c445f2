// References (artifact, event, definition) and the member checks of the body family.
#include "nostr/contracts/body.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "platform/digest.h"
#include "platform/text.h"

namespace nostr::contracts::body {
namespace {

// Joins a path and a member into the name an error carries. Owners may already be dotted, so
// "artifact.event" and "kind" give "artifact.event.kind".
std::string dotted(std::string_view owner, std::string_view member) {
  std::string out;
  out.reserve(owner.size() + 1 + member.size());
  out += owner;
  out += '.';
  out += member;
  return out;
}

// Upper-case digits fail here, so ids, keys and digest texts have one spelling and can be compared
// as plain strings.
bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_slug_head(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Counted in bytes, not characters. Through nonempty it bounds schema names, source URLs and
// coordinates.
constexpr std::size_t short_text_limit = 256;

// A coordinate "kind:pubkey:d" names the event `kind` of `pubkey` with a non-empty d.
bool coordinate_names(std::string_view text, std::uint16_t kind, std::string_view author) {
  // Only the first two colons separate fields; later ones belong to d. For "10:ab:x" they stand at
  // 2 and 5, leaving "10", "ab" and "x".
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) return false;
  const std::size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  const auto number = platform::text::unsigned_decimal(text.substr(0, first));
  if (!number || *number > 65535 || *number != kind) return false;
  if (text.substr(first + 1, second - first - 1) != author) return false;
  // Refuses an empty d: "10:ab:" has its second colon at 5 and size 6, and 6 < 6 is false.
  return second + 1 < text.size();
}

}  // namespace

// ---- records as JSON ----

Value to_json(const EventRef& ref) {
  // The writers copy the record as it stands and check nothing, so the matching reader accepts the
  // output only if the record already keeps that reader's rules.
  Value out = Value::object();
  out["kind"] = ref.kind;
  out["id"] = ref.id;
  out["pubkey"] = ref.pubkey;
  if (ref.coordinate) out["coordinate"] = *ref.coordinate;
  return out;
}

Value to_json(const ArtifactRef& ref) {
  Value out = Value::object();
  out["digest"] = ref.digest;
  out["size"] = ref.size;
  out["media_type"] = ref.media_type;
  if (ref.schema) out["schema"] = *ref.schema;
  if (ref.event) out["event"] = to_json(*ref.event);
  // The sources reader turns an absent member into an empty list, so leaving the member out loses
  // nothing on a round trip.
  if (!ref.sources.empty()) {
    Value list = Value::array();
    for (const SourceHint& source : ref.sources) {
      Value hint = Value::object();
      // The hint holds either an event or a URL. A null event() therefore means the text is there,
      // which is what the dereference of url() below relies on.
      if (const EventRef* event = source.event()) {
        hint["event"] = to_json(*event);
      } else {
        hint["url"] = *source.url();
      }
      list.push_back(std::move(hint));
    }
    out["sources"] = std::move(list);
  }
  return out;
}

Value to_json(const DefinitionRef& ref) {
  Value out = Value::object();
  out["id"] = ref.id;
  out["artifact"] = to_json(ref.artifact);
  if (ref.event) out["event"] = to_json(*ref.event);
  return out;
}

// ---- member checks ----

ContractError malformed(std::string_view text) { return ContractError(RefusalCode::Malformed, text); }
ContractError unsupported(std::string_view text) { return ContractError(RefusalCode::UnsupportedFeature, text); }
ContractError mismatch(std::string_view text) { return ContractError(RefusalCode::IdentityMismatch, text); }

// A value that is not an object gives the same refusal as a missing key. Readers call object_named
// first so that a wrong shape gets its own message.
Result<const Value*> require(const Value& object, std::string_view key, std::string_view owner) {
  if (object.is_object()) {
    const auto it = object.find(key);
    // The pointer leads into `object`, so the object must outlive it and stay unchanged while it
    // is in use.
    if (it != object.end()) return &*it;
  }
  return std::unexpected(malformed(dotted(owner, key)));
}

Result<const Value*> object_named(const Value& value, std::string_view name) {
  if (!value.is_object()) return std::unexpected(malformed(std::string(name) + " object"));
  return &value;
}

Result<void> known_keys(const Value& object, std::span<const std::string_view> allowed, std::string_view owner) {
  // A non-object has no keys to refuse and passes. This is no shape check: the readers here run
  // object_named before it.
  if (!object.is_object()) return {};
  for (const auto& [key, member] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return std::unexpected(unsupported(dotted(owner, key)));
    }
  }
  return {};
}

Result<void> known_keys(const Value& object, Keys allowed, std::string_view owner) {
  // The span only borrows the list's backing array, which lives until the end of the caller's full
  // expression. That is long enough because the check keeps nothing.
  return known_keys(object, std::span<const std::string_view>(allowed.begin(), allowed.size()), owner);
}

std::optional<std::uint64_t> unsigned_integer(const Value& value) {
  // Must come before the signed branch: the JSON library's is_number_integer is also true for
  // unsigned values, and one above 2^63 - 1 would not fit the int64_t read there.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // 9007199254740991 passes and 9007199254740992 does not; beyond this limit a double no longer
    // tells all neighbouring integers apart.
    if (n <= max_safe_integer) return n;
    return std::nullopt;
  }
  // Values built in code hold small integers signed; the strict reader never does.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max_safe_integer) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_lower_hex_digit);
}

bool is_slug(std::string_view text) {
  // The empty test has to come first, since front() on an empty view is undefined. It also makes
  // begin() + 1 below valid.
  if (text.empty() || text.size() > 64 || !is_slug_head(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return is_slug_head(c) || c == '_' || c == '-'; });
}

// With 64 hex digits followed by ":tools/run", the colon is at 64, the rest is "tools/run", its
// slash is at 5, and "tools" and "run" are each checked as slugs.
bool is_qualified(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !is_hex64(text.substr(0, colon))) return false;
  const std::string_view rest = text.substr(colon + 1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view name = rest.substr(slash + 1);
  if (name.find('/') != std::string_view::npos) return false;
  return is_slug(rest.substr(0, slash)) && is_slug(name);
}

bool is_media_type(std::string_view text) {
  const std::size_t slash = text.find('/');
  // For "text/plain" the slash is at 4 of 10 characters, which is fine; "/plain" fails on slash ==
  // 0 and "text/" on 4 + 1 == 5.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  // Upper case, spaces and ";" are refused, so parameters such as a charset cannot be part of the
  // type. Further slashes are let through.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '+';
  });
}

Result<std::string_view> string(const Value& value, std::string_view name) {
  if (!value.is_string()) return std::unexpected(malformed(name));
  // A view of the string inside `value`, with no copy made: it dangles once that value is
  // destroyed or its text is changed. The checks below return owned copies instead.
  return std::string_view(value.get_ref<const Value::string_t&>());
}

Result<std::string> nonempty(const Value& value, std::string_view name) {
  auto text = string(value, name);
  // A wrong type, an empty text and one over the limit all give the same refusal. The type must be
  // tested first because text has no value to look at otherwise.
  if (!text || text->empty() || text->size() > short_text_limit) return std::unexpected(malformed(name));
  return std::string(*text);
}

Result<std::uint64_t> nonnegative(const Value& value, std::string_view name) {
  if (auto n = unsigned_integer(value)) return *n;
  return std::unexpected(malformed(name));
}

Result<std::string> slug(const Value& value, std::string_view name) {
  auto text = string(value, name);
  if (!text || !is_slug(*text)) return std::unexpected(malformed(name));
  return std::string(*text);
}

// Takes text already extracted from JSON, unlike the checks around it. parse_event_ref uses it for
// event ids too, as both have the same 64-digit form.
Result<std::string> pubkey(std::string_view text, std::string_view name) {
  if (!is_hex64(text)) return std::unexpected(malformed(name));
  return std::string(text);
}

Result<std::string> random_id_str(std::string_view text, std::string_view name) { return pubkey(text, name); }

Result<std::string> digest_field(const Value& value, std::string_view name) {
  auto text = string(value, name);
  // Parsing serves only as a test, and the original text is what gets stored. Requiring lower case
  // and the prefix leaves one accepted spelling, which the text comparison of digests depends on.
  if (!text ||
      !platform::digest::Sha256::parse(*text, platform::digest::Case::lower, platform::digest::Prefix::required)) {
    return std::unexpected(malformed(name));
  }
  return std::string(*text);
}

Result<std::string> media_type(const Value& value) {
  auto text = string(value, "media_type");
  if (!text || !is_media_type(*text)) return std::unexpected(malformed("media_type"));
  return std::string(*text);
}

Result<std::string> qualified(const Value& value, std::string_view name) {
  auto text = string(value, name);
  if (!text || !is_qualified(*text)) return std::unexpected(malformed(name));
  return std::string(*text);
}

// ---- readers ----

Result<EventRef> parse_event_ref(const Value& value, std::string_view name) {
  if (auto r = object_named(value, name); !r) return std::unexpected(std::move(r.error()));
  if (auto r = known_keys(value, {"id", "kind", "pubkey", "coordinate"}, name); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The kind and author are read before the coordinate because the coordinate is checked against
  // both.
  EventRef ref;
  {
    const std::string message = dotted(name, "kind");
    auto member = require(value, "kind", name);
    if (!member) return std::unexpected(std::move(member.error()));
    const auto kind = unsigned_integer(**member);
    // The range test must precede the narrowing cast, which would turn 65536 into 0 and 65537 into
    // 1.
    if (!kind || *kind > 65535) return std::unexpected(malformed(message));
    ref.kind = static_cast<std::uint16_t>(*kind);
  }
  // The id is read first, so when both members are bad the id is the one reported.
  for (const std::string_view key : {std::string_view("id"), std::string_view("pubkey")}) {
    const std::string message = dotted(name, key);
    auto member = require(value, key, name);
    if (!member) return std::unexpected(std::move(member.error()));
    auto text = string(**member, message);
    if (!text) return std::unexpected(std::move(text.error()));
    auto checked = pubkey(*text, message);
    if (!checked) return std::unexpected(std::move(checked.error()));
    (key == "id" ? ref.id : ref.pubkey) = std::move(*checked);
  }
  if (const auto it = value.find("coordinate"); it != value.end()) {
    const std::string message = dotted(name, "coordinate");
    // The 256-byte limit covers the whole coordinate. With a five-digit kind, a 64-digit author
    // and two colons, 71 bytes are taken and d can have at most 185.
    auto text = nonempty(*it, message);
    // Too long, badly formed, or naming another kind or author: each is refused under the same
    // member name.
    if (!text || !coordinate_names(*text, ref.kind, ref.pubkey)) return std::unexpected(malformed(message));
    ref.coordinate = std::move(*text);
  }
  return ref;
}

// Only a missing key counts as absent. An explicit null goes to parse_event_ref and is refused as
// "{name}.event object".
Result<std::optional<EventRef>> optional_event(const Value& object, std::string_view name) {
  const auto it = object.find("event");
  if (it == object.end()) return std::optional<EventRef>();
  auto ref = parse_event_ref(*it, dotted(name, "event"));
  if (!ref) return std::unexpected(std::move(ref.error()));
  return std::optional<EventRef>(std::move(*ref));
}

// Always reads "schema", despite the general name. As with the event, null is not absence: it is
// malformed "artifact.schema".
Result<std::optional<std::string>> optional_string(const Value& artifact) {
  const auto it = artifact.find("schema");
  if (it == artifact.end()) return std::optional<std::string>();
  auto text = nonempty(*it, "artifact.schema");
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::vector<SourceHint>> sources(const Value& artifact) {
  std::vector<SourceHint> out;
  const auto it = artifact.find("sources");
  if (it == artifact.end()) return out;
  if (!it->is_array()) return std::unexpected(malformed("artifact.sources"));
  out.reserve(it->size());
  for (const Value& element : *it) {
    // The messages carry no index, so a refusal does not tell which element of the list was bad.
    if (auto r = object_named(element, "artifact.source"); !r) return std::unexpected(std::move(r.error()));
    if (auto r = known_keys(element, {"event", "url"}, "artifact.source"); !r) {
      return std::unexpected(std::move(r.error()));
    }
    const auto url = element.find("url");
    const auto event = element.find("event");
    // The two tests are equal when both members are present or both are missing, so exactly one
    // must be given. This is what lets the branches below dereference their iterator.
    if ((url == element.end()) == (event == element.end())) return std::unexpected(malformed("artifact.source"));
    if (url != element.end()) {
      // Only the length of the URL is checked; its scheme and syntax are not.
      auto text = nonempty(*url, "artifact.source.url");
      if (!text) return std::unexpected(std::move(text.error()));
      out.push_back(SourceHint{std::move(*text)});
    } else {
      auto ref = parse_event_ref(*event, "artifact.source.event");
      if (!ref) return std::unexpected(std::move(ref.error()));
      out.push_back(SourceHint{std::move(*ref)});
    }
  }
  return out;
}

Result<ArtifactRef> parse_artifact(const Value& value) {
  constexpr std::string_view name = "artifact";
  if (auto r = object_named(value, name); !r) return std::unexpected(std::move(r.error()));
  // Unknown keys win over missing ones: {"extra": 1} gives unsupported "artifact.extra", not
  // malformed "artifact.digest".
  if (auto r = known_keys(value, {"digest", "size", "media_type", "schema", "event", "sources"}, name); !r) {
    return std::unexpected(std::move(r.error()));
  }
  ArtifactRef artifact;
  {
    auto member = require(value, "digest", name);
    if (!member) return std::unexpected(std::move(member.error()));
    auto digest = digest_field(**member, "artifact.digest");
    if (!digest) return std::unexpected(std::move(digest.error()));
    artifact.digest = std::move(*digest);
  }
  {
    auto member = require(value, "size", name);
    if (!member) return std::unexpected(std::move(member.error()));
    auto size = nonnegative(**member, "artifact.size");
    if (!size) return std::unexpected(std::move(size.error()));
    artifact.size = *size;
  }
  {
    auto member = require(value, "media_type", name);
    if (!member) return std::unexpected(std::move(member.error()));
    // A missing member is reported above as "artifact.media_type", but a bad value as plain
    // "media_type", since this check takes no name.
    auto type = media_type(**member);
    if (!type) return std::unexpected(std::move(type.error()));
    artifact.media_type = std::move(*type);
  }
  auto schema = optional_string(value);
  if (!schema) return std::unexpected(std::move(schema.error()));
  artifact.schema = std::move(*schema);
  auto event = optional_event(value, name);
  if (!event) return std::unexpected(std::move(event.error()));
  artifact.event = std::move(*event);
  auto hints = sources(value);
  if (!hints) return std::unexpected(std::move(hints.error()));
  artifact.sources = std::move(*hints);
  return artifact;
}

Result<DefinitionRef> parse_definition(const Value& value) {
  constexpr std::string_view name = "definition";
  if (auto r = object_named(value, name); !r) return std::unexpected(std::move(r.error()));
  if (auto r = known_keys(value, {"id", "event", "artifact"}, name); !r) return std::unexpected(std::move(r.error()));
  DefinitionRef definition;
  auto id = require(value, "id", name);
  if (!id) return std::unexpected(std::move(id.error()));
  auto text = qualified(**id, "definition.id");
  if (!text) return std::unexpected(std::move(text.error()));
  definition.id = std::move(*text);
  auto member = require(value, "artifact", name);
  if (!member) return std::unexpected(std::move(member.error()));
  // Failures inside the nested object begin with "artifact", not "definition.artifact"; only its
  // absence is reported under the longer name.
  auto artifact = parse_artifact(**member);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  definition.artifact = std::move(*artifact);
  // Read last, so a bad artifact is reported ahead of a bad event, whatever their order in the
  // document.
  auto event = optional_event(value, name);
  if (!event) return std::unexpected(std::move(event.error()));
  definition.event = std::move(*event);
  return definition;
}

Result<void> check_artifact_bytes(const ArtifactRef& artifact, std::string_view bytes) {
  // A wrong length is refused without hashing. Empty bytes get no special case: with size 0 their
  // digest must still match.
  if (bytes.size() != artifact.size) return std::unexpected(mismatch("artifact size"));
  if (json::digest_bytes(bytes) != artifact.digest) return std::unexpected(mismatch("artifact digest"));
  return {};
}

}  // namespace nostr::contracts::body
