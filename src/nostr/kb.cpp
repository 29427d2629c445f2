// The shared rules of the knowledge events, entry events, heads and withdrawals.
#include "nostr/kb.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "platform/digest.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace nostr::kb {
namespace {

using contracts::error::RefusalCode;

// Prefix shared by the type markers of this family: the area, the type and ":v1" joined, so type
// "head" gives "vq:kb:head:v1".
constexpr std::string_view kb_area = "vq:kb:";
// This begins with the area as well, so an entry's "vq:kb:kind:tool" would count as a second type
// marker if marker_values did not set qualifier values aside.
constexpr std::string_view kind_qualifier = "vq:kb:kind:";
constexpr std::array<std::string_view, 1> kb_qualifiers{kind_qualifier};
// Closed, case-sensitive list that both entry and parse_entry consult, so a kind added here
// becomes buildable and readable at once.
constexpr std::array<std::string_view, 5> entry_kinds{"slip", "tool", "method", "edge-case", "environment"};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool known_entry_kind(std::string_view kind) {
  return std::find(entry_kinds.begin(), entry_kinds.end(), kind) != entry_kinds.end();
}

// Must give the same text that check_marker compares against, or built events would be refused by
// their own parsers.
std::string kb_marker(std::string_view type) { return std::string(kb_area) + std::string(type) + ":v1"; }

// {"id": entry event id, "pubkey": its author, "kind": 3190}
Value entry_member(const Event& entry_event) {
  Value member = Value::object();
  member["id"] = entry_event.id;
  member["pubkey"] = entry_event.pubkey;
  member["kind"] = entry_kind;
  return member;
}

// The content and tags shared by heads and withdrawals.
Value pointer_content(std::string_view type, const EntryVersion& version, const Event& entry_event) {
  Value content = Value::object();
  content["v"] = 1;
  content["requires"] = Value::array();
  content["type"] = type;
  content["id"] = version.id;
  content["version"] = version.version;
  // The pubkey copied here is the entry author's, and pointed demands that it equal the signer of
  // the head or withdrawal, so the template only parses again when the same key signs it.
  content["entry"] = entry_member(entry_event);
  return content;
}

// The d and e tags repeat the content's "id" and "entry"."id"; pointed compares each pair, so both
// must come from the same version and event as the content.
std::vector<Tag> pointer_tags(std::string_view type, const EntryVersion& version, const Event& entry_event) {
  return {tag({"d", version.id}), tag({"e", entry_event.id}), tag({"t", kb_marker(type)})};
}

}  // namespace

// Steps by decoded characters, not bytes, so a letter such as À, two bytes in UTF-8, is tested as
// one. Empty text gives false.
bool holds_uppercase(std::string_view text) {
  while (!text.empty()) {
    const auto [code_point, length] = platform::text::decode(text);
    if (platform::unicode::is_uppercase(code_point)) return true;
    text.remove_prefix(length);
  }
  return false;
}

bool holds_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [code_point, length] = platform::text::decode(text);
    if (platform::text::is_white_space(code_point)) return true;
    text.remove_prefix(length);
  }
  return false;
}

// ---- errors ----

ContractError malformed(std::string_view text) { return ContractError(RefusalCode::Malformed, text); }
ContractError mismatch(std::string_view text) { return ContractError(RefusalCode::IdentityMismatch, text); }
ContractError unsupported(std::string_view text) { return ContractError(RefusalCode::UnsupportedFeature, text); }

// ---- tags ----

Tag tag(std::initializer_list<std::string_view> texts) {
  // The texts are copied into owned strings because callers pass temporaries, such as the result
  // of hex_digest in entry, that are gone once the tag is built.
  std::vector<std::string> items;
  items.reserve(texts.size());
  for (const std::string_view text : texts) items.emplace_back(text);
  return Tag(std::move(items));
}

std::vector<std::string_view> t_values(const Event& event) {
  // The views hold no copy of the text, so the event must outlive them; the same goes for the
  // other tag readers below.
  std::vector<std::string_view> out;
  for (const std::string_view value : event.tag_values("t")) out.push_back(value);
  return out;
}

Result<std::string_view> one_tag(const Event& event, std::string_view name) {
  std::optional<std::string_view> found;
  for (const std::string_view value : event.tag_values(name)) {
    // A second value is refused even when it equals the first, so two identical "d" tags are as
    // malformed as none.
    if (found) return std::unexpected(malformed(std::string(name) + " tag"));
    found = value;
  }
  if (!found) return std::unexpected(malformed(std::string(name) + " tag"));
  return *found;
}

std::vector<std::string_view> marker_values(const Event& event, std::string_view area,
                                            std::span<const std::string_view> qualifiers) {
  std::vector<std::string_view> out;
  // From "vq:kb:entry:v1", "vq:kb:kind:tool" and "sqlite", with the kb area and qualifier, only
  // the first is kept: the second is a qualifier and the third lies outside the area.
  for (const std::string_view value : event.tag_values("t")) {
    if (!starts_with(value, area)) continue;
    if (std::any_of(qualifiers.begin(), qualifiers.end(), [&](std::string_view q) { return starts_with(value, q); })) {
      continue;
    }
    out.push_back(value);
  }
  return out;
}

std::vector<std::string_view> stripped_values(const Event& event, std::string_view prefix) {
  std::vector<std::string_view> out;
  for (const std::string_view value : event.tag_values("t")) {
    // With the prefix "vq:kb:kind:", the value "vq:kb:kind:tool" gives "tool"; a value equal to
    // the prefix gives an empty text, which still counts.
    if (starts_with(value, prefix)) out.push_back(value.substr(prefix.size()));
  }
  return out;
}

std::vector<std::string_view> topic_values(const Event& event) {
  std::vector<std::string_view> out;
  for (const std::string_view value : event.tag_values("t")) {
    // Tests the whole "vq:" space and not just the kb area, so a marker of another family is never
    // taken for a topic.
    if (!starts_with(value, "vq:")) out.push_back(value);
  }
  return out;
}

Result<void> check_marker(const Event& event, std::string_view area, std::span<const std::string_view> qualifiers,
                          std::string_view type, std::string_view message) {
  const auto markers = marker_values(event, area, qualifiers);
  // Markers of other types or versions count too, so an event that carries the right marker beside
  // another one of the same area is refused.
  if (markers.size() != 1) return std::unexpected(mismatch(message));
  // For area "vq:kb:" and type "head" the length must be 6 + 4 + 3 = 13. The length is tested
  // first, which keeps the later substr offsets within the marker; substr throws when its start
  // lies past the end.
  const std::string_view marker = markers.front();
  // area + type + ":v1", compared without building the text.
  if (marker.size() != area.size() + type.size() + 3 || marker.substr(area.size(), type.size()) != type ||
      marker.substr(area.size() + type.size()) != ":v1") {
    return std::unexpected(mismatch(message));
  }
  return {};
}

// ---- fields ----

Result<std::string> text(const Value& object, std::string_view key) {
  // find gives end() on a value that is not an object, so that case is refused like an absent
  // member. An empty string passes here; callers that need text test for it themselves.
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::unexpected(malformed(key));
  return it->get<std::string>();
}

// Zero is left to the caller: check_identity is what refuses version 0.
Result<std::uint64_t> number(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(malformed(key));
  const auto n = contracts::body::unsigned_integer(*it);
  if (!n) return std::unexpected(malformed(key));
  return *n;
}

Result<const Value*> require(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(malformed(key));
  // Points into the object, so it is valid only while the object lives and is not changed.
  return &*it;
}

// Looks at one level only, so a nested object needs its own call, as pointed makes for "entry".
// Absent members are not noticed here; the field readers report those.
Result<void> reject(const Value& object, std::span<const std::string_view> allowed) {
  for (const auto& [key, member] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return std::unexpected(unsupported(key));
  }
  return {};
}

Result<void> reject(const Value& object, std::initializer_list<std::string_view> allowed) {
  // The list's array lives until the caller's full expression ends, so the span over it holds for
  // the whole call.
  return reject(object, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

Result<void> requires_empty(const Value& object) {
  const auto it = object.find("requires");
  if (it == object.end() || !it->is_array()) return std::unexpected(malformed("requires"));
  if (!it->empty()) return std::unexpected(unsupported("requires"));
  return {};
}

// Leaves unknown members in the content it returns, so each parser must still call reject with its
// own list.
Result<Value> open(const Event& event, std::uint16_t kind, std::string_view type) {
  return open_family(event, kind, type, kb_area, kb_qualifiers, "kb tag");
}

Result<Value> open_family(const Event& event, std::uint16_t kind, std::string_view type, std::string_view area,
                          std::span<const std::string_view> qualifiers, std::string_view marker_message) {
  // The order of these checks decides which refusal is reported: an event of the wrong kind gives
  // "kind" even if its signature is bad too.
  if (event.kind != kind) return std::unexpected(mismatch("kind"));
  // Must come before the parsers rely on event.pubkey, as pointed does when it ties a head to the
  // entry's author.
  if (!event.validate_crypto()) return std::unexpected(mismatch("event signature"));
  if (auto r = check_marker(event, area, qualifiers, type, marker_message); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The marker has already been matched exactly, so this is for topics and qualifiers: one topic
  // such as "SQLite" refuses the whole event.
  for (const std::string_view value : event.tag_values("t")) {
    if (holds_uppercase(value)) return std::unexpected(malformed("t tag"));
  }
  auto content = contracts::json::parse_strict_bounded(event.content, content_ceiling);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!content->is_object()) return std::unexpected(malformed(type));
  const auto v = content->find("v");
  // unsigned_integer gives an empty optional for a value it does not accept, and that never equals
  // an optional holding 1, so a "v" of the wrong type and one of 2 end in the same refusal.
  if (v == content->end() || contracts::body::unsigned_integer(*v) != std::optional<std::uint64_t>(1)) {
    return std::unexpected(ContractError(RefusalCode::UnsupportedVersion, "v"));
  }
  if (auto r = requires_empty(*content); !r) return std::unexpected(std::move(r.error()));
  const auto found_type = content->find("type");
  // is_string has to come first, because get_ref throws when the value is of another type.
  if (found_type == content->end() || !found_type->is_string() ||
      found_type->get_ref<const Value::string_t&>() != type) {
    return std::unexpected(mismatch("type"));
  }
  return std::move(*content);
}

// ---- entries ----

bool valid_entry_id(std::string_view id) {
  // The empty test must precede front(). "a.b-2" passes, while "2a", "a_b" and "A" do not;
  // qualified_id depends on "_" being barred.
  if (id.empty() || id.size() > 128 || id.front() < 'a' || id.front() > 'z') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// Shared by entry, parse_entry and pointed, so a builder cannot produce an id or version that the
// parsers would refuse.
Result<void> check_identity(std::string_view id, std::uint64_t version) {
  if (!valid_entry_id(id)) return std::unexpected(malformed("id"));
  if (version == 0) return std::unexpected(malformed("version"));
  return {};
}

std::string hex_digest(std::string_view text) { return platform::digest::Sha256::of(text).hex(); }

Result<Unsigned> entry(std::string_view id, std::uint64_t version, std::string_view kind,
                       std::span<const std::string> topics, std::string_view document) {
  if (auto r = check_identity(id, version); !r) return std::unexpected(std::move(r.error()));
  if (!known_entry_kind(kind)) return std::unexpected(unsupported("kind"));
  if (document.empty()) return std::unexpected(malformed("document"));
  Unsigned out;
  out.kind = entry_kind;
  // The x tag digests the document alone, not the JSON around it, so a change of topics or kind
  // leaves the digest as it was.
  out.tags = {tag({"d", id}), tag({"x", hex_digest(document)}), tag({"t", kb_marker("entry")}),
              tag({"t", std::string(kind_qualifier) + std::string(kind)})};
  for (const std::string& topic : topics) {
    // A "vq:" topic would be read back as a marker or dropped by topic_values, and an uppercase
    // letter would make open refuse the finished event, so both are stopped before signing.
    if (topic.empty() || starts_with(topic, "vq:") || holds_uppercase(topic) || holds_white_space(topic)) {
      return std::unexpected(malformed("topic " + topic));
    }
    out.tags.push_back(tag({"t", topic}));
  }
  Value content = Value::object();
  content["v"] = 1;
  content["requires"] = Value::array();
  content["type"] = "entry";
  content["id"] = id;
  content["version"] = version;
  content["kind"] = kind;
  content["document"] = document;
  out.content = platform::json::compact(content);
  return out;
}

// Reads and checks the content first, then holds the tags against it, so that a tag mismatch is
// reported only for content that is sound in itself.
Result<EntryVersion> parse_entry(const Event& event) {
  auto content = open(event, entry_kind, "entry");
  if (!content) return std::unexpected(std::move(content.error()));
  // Topics travel only as t tags, so a "topics" member in the content is refused here as
  // unsupported.
  if (auto r = reject(*content, {"v", "type", "id", "version", "kind", "requires", "document"}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  EntryVersion out;
  auto id = text(*content, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto version = number(*content, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (auto r = check_identity(*id, *version); !r) return std::unexpected(std::move(r.error()));
  auto kind = text(*content, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (!known_entry_kind(*kind)) return std::unexpected(unsupported("kind"));
  auto document = text(*content, "document");
  if (!document) return std::unexpected(std::move(document.error()));
  if (document->empty()) return std::unexpected(malformed("document"));

  // Relays select events by their single-letter tags. Without these comparisons an event could be
  // found under one id, digest or kind and carry another.
  auto d = one_tag(event, "d");
  if (!d) return std::unexpected(std::move(d.error()));
  if (*d != *id) return std::unexpected(mismatch("d tag"));
  // Computed from the document received, not taken from the tag, so the digest in the result
  // belongs to the document beside it.
  std::string digest = hex_digest(*document);
  auto x = one_tag(event, "x");
  if (!x) return std::unexpected(std::move(x.error()));
  if (*x != digest) return std::unexpected(mismatch("x tag"));
  const auto qualifiers = stripped_values(event, kind_qualifier);
  // Counts repeats, so two "vq:kb:kind:tool" tags are refused although they agree.
  if (qualifiers.size() != 1 || qualifiers.front() != *kind) return std::unexpected(mismatch("kind tag"));

  // Topics are kept as received, in tag order and with duplicates.
  for (const std::string_view topic : topic_values(event)) out.topics.emplace_back(topic);
  // The moves come last because the tag comparisons above still read id and kind.
  out.id = std::move(*id);
  out.version = *version;
  out.kind = std::move(*kind);
  out.document = std::move(*document);
  out.digest = std::move(digest);
  return out;
}

std::string qualified_id(std::string_view author, std::string_view id) {
  std::string out(author);
  out += ":kb/";
  // For valid ids the change loses nothing, since they cannot hold "_" themselves: "a.b" becomes
  // "a_b", and no other valid id does.
  for (const char c : id) out.push_back(c == '.' ? '_' : c);
  return out;
}

Value document_artifact(std::string_view document) {
  Value out = Value::object();
  out["digest"] = contracts::json::digest_bytes(document);
  // Counts bytes, not characters, so "À" adds 2.
  out["size"] = static_cast<std::uint64_t>(document.size());
  out["media_type"] = "text/markdown";
  out["schema"] = "velquarine.kb-entry.v1";
  return out;
}

// ---- heads and withdrawals ----

Result<Unsigned> head(const Event& entry_event) {
  // Goes through the full parser, signature included, so no head can be built for an entry event
  // that readers would refuse.
  auto version = parse_entry(entry_event);
  if (!version) return std::unexpected(std::move(version.error()));
  // Kind 30190 lies in Nostr's addressable range, where relays keep the newest event for each
  // author, kind and d tag. With the entry id as d tag, a new head replaces the old one, while
  // entries of kind 3190 stay side by side.
  return Unsigned{head_kind, pointer_tags("head", *version, entry_event),
                  platform::json::compact(pointer_content("head", *version, entry_event))};
}

Result<Unsigned> withdrawal(const Event& entry_event, std::string_view reason) {
  auto version = parse_entry(entry_event);
  if (!version) return std::unexpected(std::move(version.error()));
  // Exactly 1000 characters pass and 1001 are refused; an empty reason is allowed.
  // parse_withdrawal applies the same limit.
  if (platform::text::char_count(reason) > max_reason_chars) {
    return std::unexpected(ContractError(RefusalCode::LimitExceeded, "reason"));
  }
  Value content = pointer_content("withdrawal", *version, entry_event);
  content["reason"] = reason;
  return Unsigned{withdrawal_kind, pointer_tags("withdrawal", *version, entry_event), platform::json::compact(content)};
}

// Checks neither signature, marker nor unknown top-level members, so the content must come from
// open and have passed reject first.
Result<Pointed> pointed(const Event& event, const Value& content) {
  auto id = text(content, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto version = number(content, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (auto r = check_identity(*id, *version); !r) return std::unexpected(std::move(r.error()));
  const auto member = content.find("entry");
  if (member == content.end() || !member->is_object()) return std::unexpected(malformed("entry"));
  if (auto r = reject(*member, {"id", "pubkey", "kind"}); !r) return std::unexpected(std::move(r.error()));
  auto entry_id = text(*member, "id");
  if (!entry_id) return std::unexpected(std::move(entry_id.error()));
  auto entry_author = text(*member, "pubkey");
  if (!entry_author) return std::unexpected(std::move(entry_author.error()));
  if (!contracts::body::is_hex64(*entry_id) || !contracts::body::is_hex64(*entry_author)) {
    return std::unexpected(malformed("entry"));
  }
  const auto kind = member->find("kind");
  if (kind == member->end() || contracts::body::unsigned_integer(*kind) != std::optional<std::uint64_t>(entry_kind)) {
    return std::unexpected(mismatch("entry.kind"));
  }
  // Only an entry's own author may point a head at it or withdraw it. The comparison carries
  // weight because open has already verified the signature made with event.pubkey.
  if (*entry_author != event.pubkey) return std::unexpected(mismatch("entry author"));
  auto d = one_tag(event, "d");
  if (!d) return std::unexpected(std::move(d.error()));
  if (*d != *id) return std::unexpected(mismatch("d tag"));
  auto e = one_tag(event, "e");
  if (!e) return std::unexpected(std::move(e.error()));
  if (*e != *entry_id) return std::unexpected(mismatch("e tag"));
  // Shows only what the event claims about the entry; bind is the step that holds the claim
  // against the entry event itself.
  return Pointed{std::move(*id), *version, Pointer{std::move(*entry_id), std::move(*entry_author)}};
}

Result<HeadReading> parse_head(const Event& event) {
  auto content = open(event, head_kind, "head");
  if (!content) return std::unexpected(std::move(content.error()));
  if (auto r = reject(*content, {"v", "id", "type", "entry", "version", "requires"}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return pointed(event, *content);
}

Result<WithdrawalReading> parse_withdrawal(const Event& event) {
  auto content = open(event, withdrawal_kind, "withdrawal");
  if (!content) return std::unexpected(std::move(content.error()));
  // The list differs from parse_head's by "reason" alone, so a head that carries a reason is
  // refused.
  if (auto r = reject(*content, {"v", "id", "type", "entry", "reason", "version", "requires"}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto reading = pointed(event, *content);
  if (!reading) return std::unexpected(std::move(reading.error()));
  auto reason = text(*content, "reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  if (platform::text::char_count(*reason) > max_reason_chars) {
    return std::unexpected(ContractError(RefusalCode::LimitExceeded, "reason"));
  }
  return WithdrawalReading{std::move(reading->id), reading->version, std::move(reading->pointer), std::move(*reason)};
}

Result<EntryVersion> bind(const Pointer& pointer, std::string_view id, std::uint64_t version,
                          const Event& entry_event) {
  // Verifies the entry event's own signature and tags before any comparison with the pointer.
  auto entry_version = parse_entry(entry_event);
  if (!entry_version) return std::unexpected(std::move(entry_version.error()));
  // All four must agree: a head that names version 3 is refused when the event it points to
  // carries version 2, even though the event id matches.
  if (entry_event.id != pointer.id || entry_event.pubkey != pointer.pubkey || entry_version->id != id ||
      entry_version->version != version) {
    return std::unexpected(mismatch("entry pointer"));
  }
  return entry_version;
}

std::optional<ContractError> equivocation(const EntryVersion& a, const EntryVersion& b) {
  // Publishing the same document twice is no conflict, nor is a difference in kind or topics.
  // EntryVersion holds no author, so the caller must pass two versions by the same one.
  if (a.id == b.id && a.version == b.version && a.digest != b.digest) {
    return ContractError(RefusalCode::Conflict, a.id + " version " + std::to_string(a.version) + " has two documents");
  }
  return std::nullopt;
}

}  // namespace nostr::kb
