// Extension package records: release, revocation, migration, listing, checkpoint.
#include "nostr/ext.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>

#include "nostr/nip19.h"
#include "platform/text.h"

namespace nostr::ext {
namespace {

using contracts::error::RefusalCode;
namespace body = contracts::body;

// The ceiling parse_record hands to the strict parser, 1024 times 1024.
constexpr std::size_t record_ceiling = 1'048'576;

// Joins the word in a record's "type" member to the event kind that must carry it.
struct RecordType {
  std::string_view type;
  std::uint16_t kind;
};
// A new type needs a row here and a case in parse_record's switch. With the row alone it would
// fall to the default there and be read as a checkpoint.
constexpr std::array<RecordType, 5> record_types{{
    {"release", release_kind},
    {"revocation", revocation_kind},
    {"migration", migration_kind},
    {"listing", listing_kind},
    {"checkpoint", checkpoint_kind},
}};

ContractError ext_malformed(std::string_view message) { return ContractError(RefusalCode::Malformed, message); }
ContractError ext_mismatch(std::string_view message) { return ContractError(RefusalCode::IdentityMismatch, message); }

// The keys of a record of `type`: its own and "v", "type", "requires", "meta".
Result<void> record_keys(const Value& record, std::string_view type, std::initializer_list<std::string_view> own) {
  // This settles which keys may appear, not which must: each record reader then requires its own
  // members one by one.
  std::vector<std::string_view> allowed{"v", "type", "requires", "meta"};
  allowed.insert(allowed.end(), own.begin(), own.end());
  return body::known_keys(record, allowed, type);
}

// A required non-negative integer member, malformed `key` when of another form.
Result<std::uint64_t> required_count(const Value& record, std::string_view key, std::string_view context) {
  auto member = require(record, key, context);
  if (!member) return std::unexpected(std::move(member.error()));
  // An empty optional covers every other form, so the value zero must be told apart from it, as
  // the test on `n` and not on *n does.
  const auto n = body::unsigned_integer(**member);
  if (!n) return std::unexpected(ext_malformed(key));
  return *n;
}

// The owner rule: "package" names a package of the event's own key; gives the slug.
Result<std::string> owned_package(const Value& record, std::string_view type, std::string_view signer,
                                  std::string_view refusal) {
  // package_id has already checked the form; the second split is there to get the key and the slug
  // as separate parts.
  auto member = require(record, "package", type);
  if (!member) return std::unexpected(std::move(member.error()));
  auto id = package_id(**member);
  if (!id) return std::unexpected(std::move(id.error()));
  auto parts = split_package(*id);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Ownership rests on this comparison. It means something because parse_record checks the event's
  // signature before a record reader sees the signer.
  if (parts->pubkey != signer) return std::unexpected(ext_mismatch(refusal));
  return std::move(parts->slug);
}

// The one d tag equals the package's slug.
Result<void> addressed_by(const Event& event, std::string_view slug, std::string_view refusal) {
  // Called after owned_package, which supplies the slug. A missing or repeated d tag is refused as
  // malformed, a different one as a mismatch.
  auto d = one_tag(event.tags, "d");
  if (!d) return std::unexpected(std::move(d.error()));
  if (*d != slug) return std::unexpected(ext_mismatch(refusal));
  return {};
}

// 66 characters are the two-digit prefix and 64 digits for the x coordinate. Uppercase digits
// fail, and so does a key that starts with "04". This is a test of the text's form, not of whether
// the point is on the curve.
bool is_compressed_key_hex(std::string_view text) {
  return text.size() == 66 && (text.substr(0, 2) == "02" || text.substr(0, 2) == "03") &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Unlike std::isalnum this doesn't depend on the locale, and a negative char, as in a UTF-8
// sequence, simply compares false.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_lightning_address(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  // Ruling out an empty domain here is what makes front() and back() valid in the last line.
  if (local.empty() || local.size() > 64 || domain.empty() || domain.size() > 253) return false;
  if (!std::all_of(local.begin(), local.end(),
                   [](char c) { return is_ascii_alnum(c) || c == '+' || c == '.' || c == '_' || c == '-'; })) {
    return false;
  }
  if (!std::all_of(domain.begin(), domain.end(), [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; })) {
    return false;
  }
  return domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.';
}

}  // namespace

// ---- field readers ----

Result<const Value*> require(const Value& object, std::string_view member, std::string_view context) {
  return body::require(object, member, context);
}

// Gives a view and not a copy; readers that hand the text on as their own result, such as label,
// build a std::string from it.
Result<std::string_view> text(const Value& value, std::string_view name) { return body::string(value, name); }

// Accepts the integer 1. Anything else, including the string "1" or an absent member, gives
// UnsupportedVersion. Note that "v" is the record format, while a release's "version" member is
// read by label.
Result<void> version(const Value& object) {
  const auto v = object.find("v");
  if (v == object.end() || body::unsigned_integer(*v) != std::optional<std::uint64_t>(1)) {
    return std::unexpected(ContractError(RefusalCode::UnsupportedVersion, "v"));
  }
  return require_empty(object);
}

// The member must exist and be an array. A non-empty one is refused as unsupported and not as
// malformed, since it is well formed but asks for something this reader doesn't provide.
Result<void> require_empty(const Value& object) {
  auto member = require(object, "requires", "record");
  if (!member) return std::unexpected(std::move(member.error()));
  if (!(*member)->is_array()) return std::unexpected(ext_malformed("requires"));
  if (!(*member)->empty()) return std::unexpected(body::unsupported("requires"));
  return {};
}

Result<PackageParts> split_package(std::string_view text) {
  const std::size_t colon = text.find(':');
  // The order of the tests matters. No colon gives npos, which isn't 64; a colon at 64 means at
  // least 65 characters, so substr(65) can't throw and at worst is empty. For "<64 hex
  // digits>:my-tool" the parts are the digits and "my-tool".
  if (colon != 64 || !body::is_hex64(text.substr(0, 64)) || !is_slug(text.substr(65))) {
    return std::unexpected(ext_malformed("package"));
  }
  return PackageParts{std::string(text.substr(0, 64)), std::string(text.substr(65))};
}

// Returns the whole id once both of its parts have passed; a caller that needs the parts splits it
// again.
Result<std::string> package_id(const Value& value) {
  auto id = text(value, "package");
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto parts = split_package(*id); !parts) return std::unexpected(std::move(parts.error()));
  return std::string(*id);
}

bool is_slug(std::string_view text) { return body::is_slug(text); }

// A version label is free text apart from being non-empty and without white space: "1.0-beta"
// passes, "1.0 beta" doesn't.
Result<std::string> label(const Value& value) {
  auto found = text(value, "version");
  if (!found || found->empty()) return std::unexpected(ext_malformed("version"));
  std::string_view rest = *found;
  while (!rest.empty()) {
    // Walks by code point and not by byte, so white space outside ASCII is found too; `length` is
    // how many bytes the step consumed.
    const auto [code_point, length] = platform::text::decode(rest);
    if (platform::text::is_white_space(code_point)) return std::unexpected(ext_malformed("version"));
    rest.remove_prefix(length);
  }
  return std::string(*found);
}

Result<std::string> hex_id(const Value& value) {
  auto found = text(value, "id");
  if (!found) return std::unexpected(std::move(found.error()));
  return body::random_id_str(*found, "id");
}

Result<std::string> pubkey_text(const Value& value) {
  auto found = text(value, "pubkey");
  if (!found) return std::unexpected(std::move(found.error()));
  return body::pubkey(*found, "pubkey");
}

// Tags with fewer than two elements are passed over as if absent. Two tags of the name are refused
// even when their values agree, and none at all gets the same refusal. The view points into
// `tags`.
Result<std::string_view> one_tag(std::span<const Tag> tags, std::string_view name) {
  std::optional<std::string_view> found;
  for (const Tag& tag : tags) {
    if (tag.size() < 2 || tag[0] != name) continue;
    if (found) return std::unexpected(ext_malformed(name));
    found = tag[1];
  }
  if (!found) return std::unexpected(ext_malformed(name));
  return *found;
}

// Returns all matching values, however many there are; parse_record is the one that insists on
// exactly one.
std::vector<std::string_view> one_marker(std::span<const Tag> tags) {
  std::vector<std::string_view> out;
  for (const Tag& tag : tags) {
    if (tag.size() >= 2 && tag[0] == "t" && tag[1].starts_with(marker_prefix)) out.push_back(tag[1]);
  }
  return out;
}

// The id is what callers get back, for comparing with a tag as parse_revocation does. The kind and
// the pubkey are required and checked for their form, but not returned.
Result<std::string> parse_event_ref(const Value& value) {
  constexpr std::string_view context = "event";
  if (!value.is_object()) return std::unexpected(ext_malformed(context));
  if (auto r = body::known_keys(value, {"id", "kind", "pubkey", "coordinate"}, context); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto id_member = require(value, "id", context);
  if (!id_member) return std::unexpected(std::move(id_member.error()));
  auto id = hex_id(**id_member);
  if (!id) return std::unexpected(std::move(id.error()));
  auto pubkey_member = require(value, "pubkey", context);
  if (!pubkey_member) return std::unexpected(std::move(pubkey_member.error()));
  if (auto key = pubkey_text(**pubkey_member); !key) return std::unexpected(std::move(key.error()));
  if (auto kind = required_count(value, "kind", context); !kind) return std::unexpected(std::move(kind.error()));
  return id;
}

Result<void> check_payout(std::string_view payout) {
  // One matching form is enough, and the tests stop at the first that accepts. An empty text has
  // neither the length of a key nor an '@', so the first two refuse it.
  if (is_compressed_key_hex(payout) || is_lightning_address(payout) || nip19::check_spark_payout(payout)) return {};
  return std::unexpected(ext_malformed("payout"));
}

// ---- records ----

Result<void> parse_release(std::string_view signer, const Value& record) {
  constexpr std::string_view type = "release";
  // Names "fee_msat" and "payout" as permitted; they are the two members read with find below,
  // because a release may omit them.
  if (auto r = record_keys(record, type, {"package", "version", "manifest", "fee_msat", "payout"}); !r) return r;
  if (auto slug = owned_package(record, type, signer, "release signer"); !slug) {
    return std::unexpected(std::move(slug.error()));
  }
  auto version_member = require(record, "version", type);
  if (!version_member) return std::unexpected(std::move(version_member.error()));
  if (auto r = label(**version_member); !r) return std::unexpected(std::move(r.error()));
  auto manifest = require(record, "manifest", type);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (auto r = body::parse_artifact(**manifest); !r) return std::unexpected(std::move(r.error()));
  // An absent fee counts as zero, which is what lets a release leave out both the fee and the
  // payout.
  std::uint64_t fee = 0;
  if (const auto it = record.find("fee_msat"); it != record.end()) {
    const auto n = body::unsigned_integer(*it);
    if (!n) return std::unexpected(ext_malformed("fee_msat"));
    fee = *n;
  }
  // A payout that is given must be valid even when the fee is zero. Returning here is complete,
  // because the rule after it concerns releases without a payout.
  if (const auto it = record.find("payout"); it != record.end()) {
    auto payout = text(*it, "payout");
    if (!payout) return std::unexpected(std::move(payout.error()));
    return check_payout(*payout);
  }
  // Reached without a payout. A fee of 1000 is refused here, since nothing says where it goes; a
  // fee of 0 or none is accepted.
  if (fee != 0) return std::unexpected(ext_malformed("payout"));
  return {};
}

Result<void> parse_revocation(const Event& event, const Value& record) {
  constexpr std::string_view type = "revocation";
  if (auto r = record_keys(record, type, {"package", "release", "reason", "effective_at"}); !r) return r;
  if (auto slug = owned_package(record, type, event.pubkey, "revocation signer"); !slug) {
    return std::unexpected(std::move(slug.error()));
  }
  auto release = require(record, "release", type);
  if (!release) return std::unexpected(std::move(release.error()));
  auto release_id = parse_event_ref(**release);
  if (!release_id) return std::unexpected(std::move(release_id.error()));
  auto e = one_tag(event.tags, "e");
  if (!e) return std::unexpected(std::move(e.error()));
  // The release is named twice, in the signed content and in the e tag. Without this equality, a
  // search by tag could lead to a revocation of another release.
  if (*e != *release_id) return std::unexpected(ext_mismatch("revocation"));
  auto reason = require(record, "reason", type);
  if (!reason) return std::unexpected(std::move(reason.error()));
  if (auto r = text(**reason, "reason"); !r) return std::unexpected(std::move(r.error()));
  auto effective = required_count(record, "effective_at", type);
  if (!effective) return std::unexpected(std::move(effective.error()));
  // A revocation may take effect at or before its own event time, not after it: with created_at
  // 500, an effective_at of 500 passes and 501 is refused.
  if (*effective > event.created_at) return std::unexpected(ext_malformed("effective_at"));
  return {};
}

// One record type serves both halves of a key change: the old key signs the offer and the new key
// signs the acceptance, which points back to the offer.
Result<void> parse_migration(std::string_view signer, const Value& record) {
  constexpr std::string_view type = "migration";
  if (auto r = record_keys(record, type, {"from", "to", "migration", "role", "offer"}); !r) return r;
  std::string keys[2];
  const std::string_view names[2] = {"from", "to"};
  // Both keys are read before the role, because the role decides which of them must be the signer.
  for (int i = 0; i < 2; ++i) {
    auto member = require(record, names[i], type);
    if (!member) return std::unexpected(std::move(member.error()));
    auto key = pubkey_text(**member);
    if (!key) return std::unexpected(std::move(key.error()));
    keys[i] = std::move(*key);
  }
  const std::string& from = keys[0];
  const std::string& to = keys[1];
  auto migration = require(record, "migration", type);
  if (!migration) return std::unexpected(std::move(migration.error()));
  if (auto r = hex_id(**migration); !r) return std::unexpected(std::move(r.error()));
  auto role_member = require(record, "role", type);
  if (!role_member) return std::unexpected(std::move(role_member.error()));
  auto role = text(**role_member, "role");
  if (!role) return std::unexpected(std::move(role.error()));
  // One refusal for a wrong signer, a misplaced "offer" member and an unknown role, so the caller
  // can't tell these apart by the message.
  const ContractError wrong_role = ext_mismatch("migration role");
  if (*role == "offer") {
    // contains is true for a null member as well, so an offer must leave the key out altogether.
    if (signer != from || record.contains("offer")) return std::unexpected(wrong_role);
    return {};
  }
  if (*role == "accept") {
    // An acceptance by the same key that made the offer is refused, even though the signer matches
    // `to`.
    if (signer != to || to == from) return std::unexpected(wrong_role);
    auto offer = require(record, "offer", type);
    if (!offer) return std::unexpected(std::move(offer.error()));
    if (auto r = parse_event_ref(**offer); !r) return std::unexpected(std::move(r.error()));
    return {};
  }
  return std::unexpected(wrong_role);
}

Result<void> parse_listing(const Event& event, const Value& record) {
  constexpr std::string_view type = "listing";
  if (auto r = record_keys(record, type, {"package", "state", "release", "title", "description"}); !r) return r;
  // Here the slug is kept, unlike in parse_release, because the d tag must equal it.
  auto slug = owned_package(record, type, event.pubkey, "listing");
  if (!slug) return std::unexpected(std::move(slug.error()));
  if (auto r = addressed_by(event, *slug, "listing"); !r) return r;
  auto state_member = require(record, "state", type);
  if (!state_member) return std::unexpected(std::move(state_member.error()));
  auto state = text(**state_member, "state");
  if (!state) return std::unexpected(std::move(state.error()));
  // "published" needs an event reference, and "hidden" needs the member present with the value
  // null. A hidden listing that omits "release" or still names one is refused, and so is any other
  // state.
  const auto release = record.find("release");
  if (release != record.end()) {
    if (*state == "published") {
      if (auto r = parse_event_ref(*release); !r) return std::unexpected(std::move(r.error()));
      return {};
    }
    if (*state == "hidden" && release->is_null()) return {};
  }
  return std::unexpected(ext_malformed("listing release"));
}

Result<void> parse_checkpoint(const Event& event, const Value& record) {
  constexpr std::string_view type = "checkpoint";
  if (auto r = record_keys(record, type, {"package", "revision", "as_of", "valid_until", "revocations"}); !r) return r;
  auto slug = owned_package(record, type, event.pubkey, "checkpoint");
  if (!slug) return std::unexpected(std::move(slug.error()));
  if (auto r = addressed_by(event, *slug, "checkpoint"); !r) return r;
  if (auto r = required_count(record, "revision", type); !r) return std::unexpected(std::move(r.error()));
  auto as_of = required_count(record, "as_of", type);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto valid_until = required_count(record, "valid_until", type);
  if (!valid_until) return std::unexpected(std::move(valid_until.error()));
  // The span must not be empty: with as_of 100, a valid_until of 100 is refused and 101 is
  // accepted.
  if (*valid_until <= *as_of) return std::unexpected(ext_malformed("valid_until"));
  auto revocations = require(record, "revocations", type);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  // The revocations come in two forms: an array of strings in the record itself, or a reference to
  // an artifact. For the reference its form is checked and the list behind it isn't read here.
  if (!(*revocations)->is_array()) {
    if (auto r = body::parse_artifact(**revocations); !r) return std::unexpected(std::move(r.error()));
    return {};
  }
  const auto& list = **revocations;
  // Must finish before the order is compared, because get_ref to a string throws on an element of
  // another type.
  for (const Value& element : list) {
    if (!element.is_string()) return std::unexpected(ext_malformed("revocation"));
  }
  // Strictly ascending in byte order: sorted, and no entry twice.
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (!(list[i - 1].get_ref<const Value::string_t&>() < list[i].get_ref<const Value::string_t&>())) {
      return std::unexpected(ext_malformed("revocations"));
    }
  }
  return {};
}

// The common entry for the five record types. It settles the signature, type, tag, kind and
// version in that order, then lets one reader check the rest, and returns the JSON value itself
// for the caller to read.
Result<Value> parse_record(const Event& event) {
  if (!event.validate_crypto()) return std::unexpected(ext_mismatch("event signature"));
  auto record = contracts::json::parse_strict_bounded(event.content, record_ceiling);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!record->is_object()) return std::unexpected(ext_malformed("record"));
  auto type_member = require(*record, "type", "record");
  if (!type_member) return std::unexpected(std::move(type_member.error()));
  auto type = text(**type_member, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  const auto markers = one_marker(event.tags);
  if (markers.size() != 1) return std::unexpected(ext_malformed("extension tag"));
  const std::string_view marker = markers.front();
  // The 3 is the length of ":v1". The total length with the matching type and ending leaves no
  // room for other characters: for "release" the tag must be the prefix and 10 more. The length
  // test also comes first so that substr stays in range. The prefix itself was matched in
  // one_marker.
  if (marker.size() != marker_prefix.size() + type->size() + 3 ||
      marker.substr(marker_prefix.size(), type->size()) != *type || !marker.ends_with(":v1")) {
    return std::unexpected(ext_mismatch("extension tag"));
  }
  const auto row = std::find_if(record_types.begin(), record_types.end(),
                                [&](const RecordType& r) { return r.type == *type; });
  if (row == record_types.end()) return std::unexpected(body::unsupported("extension type"));
  // The kind must be the one in the row of the stated type, so a record that calls itself a
  // release can't arrive under the listing kind.
  if (event.kind != row->kind) return std::unexpected(ext_mismatch("extension kind"));
  // Done before the type's reader, so a record of another version is refused for its version and
  // not for keys this one doesn't know.
  if (auto r = version(*record); !r) return std::unexpected(std::move(r.error()));
  // A default Result<void> is a success, so each branch of the switch has to assign it; the
  // checkpoint reader sits in the default branch.
  Result<void> verdict;
  switch (row->kind) {
    case release_kind: verdict = parse_release(event.pubkey, *record); break;
    case revocation_kind: verdict = parse_revocation(event, *record); break;
    case migration_kind: verdict = parse_migration(event.pubkey, *record); break;
    case listing_kind: verdict = parse_listing(event, *record); break;
    default: verdict = parse_checkpoint(event, *record); break;
  }
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  // `type` may still be a view into the record, so the move comes after its last use.
  return std::move(*record);
}

}  // namespace nostr::ext
