// The member readers of the capability contracts, capability definitions and the
// cover test of minimum bounds.
#include "nostr/cap.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace nostr::cap {
namespace {

using contracts::error::RefusalCode;
namespace body = contracts::body;

// The order must match Profile::Kind: Profile::parse casts the position of the match to a Kind,
// and Profile::text uses the Kind as an index. "plugin" stands at position 2 and Kind::Plugin is
// 2, so a new profile has to go into both lists at the same place.
constexpr std::array<std::string_view, 5> profile_texts{"native", "executor", "plugin", "adapter", "service"};
// Tied by position to the Support enum in the same way: "not_enforced" at position 1 is
// Support::NotEnforced.
constexpr std::array<std::string_view, 3> support_texts{"enforced", "not_enforced", "unknown"};
// These words and the idempotency words below are stored as strings, so only membership counts and
// the order of the two lists carries no meaning.
constexpr std::array<std::string_view, 4> cancellation_texts{"before_dispatch", "cooperative", "host_terminated",
                                                             "unsupported"};
constexpr std::array<std::string_view, 3> idempotency_texts{"none", "request_attempt", "pure"};

ContractError cap_error(RefusalCode code, std::string_view message) { return ContractError(code, message); }

// A definition member that must be present: malformed "definition.{key}".
Result<const Value*> definition_member(const Value& object, std::string_view key) {
  return require(object, key, "definition");
}

// "requires": features, each at most once; true when x402 payment is on.
Result<bool> definition_features(const Value& object) {
  auto member = definition_member(object, "requires");
  if (!member) return std::unexpected(std::move(member.error()));
  const Value& list = **member;
  if (!list.is_array()) return std::unexpected(malformed("definition.requires"));
  // The types of all elements are tested before any word is looked at, so a list such as ["other",
  // 5] is malformed and not an unsupported feature.
  for (const Value& element : list) {
    if (!element.is_string()) return std::unexpected(malformed("definition.requires"));
  }
  bool payment = false;
  for (const Value& element : list) {
    // Only one feature is known, so the flag also catches repeats: a second "vq-x402-v1" finds
    // `payment` already true and is refused. An empty list skips the loop and returns false.
    if (element.get_ref<const Value::string_t&>() != x402_feature || payment) {
      return std::unexpected(cap_error(RefusalCode::UnsupportedFeature, "definition.requires"));
    }
    payment = true;
  }
  return payment;
}

// Reads "minimum" as bound names with unsigned amounts. An empty object is accepted and leaves
// `cover` nothing to check. The name is tested before its amount, so an unknown name with a bad
// amount is an unsupported feature.
Result<std::map<std::string, std::uint64_t>> minimum_bounds(const Value& value) {
  if (!value.is_object()) return std::unexpected(malformed("minimum"));
  std::map<std::string, std::uint64_t> out;
  for (const auto& [key, amount] : value.items()) {
    if (!is_bound(key)) return std::unexpected(cap_error(RefusalCode::UnsupportedFeature, "minimum bound"));
    const auto n = body::unsigned_integer(amount);
    if (!n) return std::unexpected(malformed("minimum"));
    out[key] = *n;
  }
  return out;
}

// Reads "support.bounds". A level of the wrong type is malformed, while an unlisted word is an
// unsupported feature. Bounds that are not mentioned get no entry, which `cover` treats as not
// enforced by the capability.
Result<std::map<std::string, Support>> support_bounds(const Value& value) {
  if (!value.is_object()) return std::unexpected(malformed("bounds"));
  std::map<std::string, Support> out;
  for (const auto& [key, level] : value.items()) {
    if (!is_bound(key)) return std::unexpected(cap_error(RefusalCode::UnsupportedFeature, "support bound"));
    if (!level.is_string()) return std::unexpected(malformed("bounds"));
    const auto found = std::find(support_texts.begin(), support_texts.end(), level.get_ref<const Value::string_t&>());
    if (found == support_texts.end()) {
      return std::unexpected(cap_error(RefusalCode::UnsupportedFeature, "support bound"));
    }
    // The position in support_texts becomes the enumerator: "unknown" at index 2 gives
    // Support::Unknown.
    out[key] = static_cast<Support>(found - support_texts.begin());
  }
  return out;
}

// "support": bounds, cancellation, idempotency and evidence, into `out`.
Result<void> read_support(const Value& object, Definition& out) {
  auto member = definition_member(object, "support");
  if (!member) return std::unexpected(std::move(member.error()));
  const Value& support = **member;
  if (!support.is_object()) return std::unexpected(malformed("support"));
  // Unknown keys are refused before required ones are looked up, so "bound" written for "bounds"
  // is reported as the unsupported key and not as a missing member.
  if (auto r = reject(support, {"bounds", "cancellation", "idempotency", "evidence"}, "support"); !r) return r;
  auto bounds_member = require(support, "bounds", "support");
  if (!bounds_member) return std::unexpected(std::move(bounds_member.error()));
  auto bounds = support_bounds(**bounds_member);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  out.support = std::move(*bounds);
  auto cancellation_member = require(support, "cancellation", "support");
  if (!cancellation_member) return std::unexpected(std::move(cancellation_member.error()));
  auto cancellation = enum_text(**cancellation_member, cancellation_texts, "cancellation");
  if (!cancellation) return std::unexpected(std::move(cancellation.error()));
  out.cancellation = std::move(*cancellation);
  auto idempotency_member = require(support, "idempotency", "support");
  if (!idempotency_member) return std::unexpected(std::move(idempotency_member.error()));
  auto idempotency = enum_text(**idempotency_member, idempotency_texts, "idempotency");
  if (!idempotency) return std::unexpected(std::move(idempotency.error()));
  out.idempotency = std::move(*idempotency);
  auto evidence = require(support, "evidence", "support");
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  // The evidence list is checked for its shape and then dropped, since Definition has no field for
  // it.
  if (auto r = string_list(**evidence, "evidence"); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

// ---- member readers ----

ContractError malformed(std::string_view text) { return cap_error(RefusalCode::Malformed, text); }

// The result is a view that owns nothing, so a caller that keeps the words copies them into a
// std::string, as parse_definition does with the summary.
Result<std::string_view> text(const Value& value, std::string_view name) { return body::string(value, name); }

// Returns the address of the argument itself, without a copy, so the pointer is good only as long
// as `value` lives.
Result<const Value*> as_map(const Value& value, std::string_view name) {
  if (!value.is_object()) return std::unexpected(malformed(name));
  return &value;
}

// Order and repeats are kept and an empty array is a valid result. A caller that needs at least
// one element, such as relay_list, has to test for it.
Result<std::vector<std::string>> string_list(const Value& value, std::string_view name) {
  if (!value.is_array()) return std::unexpected(malformed(name));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Value& element : value) {
    if (!element.is_string()) return std::unexpected(malformed(name));
    out.push_back(element.get<std::string>());
  }
  return out;
}

// The result holds a pointer because std::expected cannot hold a reference. Callers therefore
// write `**member`: the first star opens the Result, the second reaches the JSON value.
Result<const Value*> require(const Value& object, std::string_view key, std::string_view owner) {
  return body::require(object, key, owner);
}

Result<void> reject(const Value& object, Texts allowed, std::string_view owner) {
  return body::known_keys(object, allowed, owner);
}

Result<std::string> enum_text(const Value& value, std::span<const std::string_view> allowed, std::string_view name) {
  if (!value.is_string()) return std::unexpected(malformed(name));
  const std::string& found = value.get_ref<const Value::string_t&>();
  if (std::find(allowed.begin(), allowed.end(), found) == allowed.end()) {
    return std::unexpected(cap_error(RefusalCode::UnsupportedFeature, name));
  }
  return found;
}

// Wrapping the list in a span selects the overload above. The span is used only during that call
// and the result is an owned string, so nothing refers to the initializer list afterwards.
Result<std::string> enum_text(const Value& value, Texts allowed, std::string_view name) {
  return enum_text(value, std::span<const std::string_view>(allowed.begin(), allowed.size()), name);
}

bool is_slug(std::string_view text) { return body::is_slug(text); }

Result<std::string> slug(const Value& value) { return body::slug(value, "slug"); }

bool is_hex(std::string_view text) { return body::is_hex64(text); }

Result<std::string> hex_key(std::string_view text) { return body::pubkey(text, "pubkey"); }

Result<std::string> qualified(const Value& value) { return body::qualified(value, "id"); }

// A name is a bound exactly when the body family's resource parser accepts it, so the set of bound
// names is kept there and not in this family.
bool is_bound(std::string_view text) { return body::parse_resource(text).has_value(); }

Result<ArtifactRef> parse_schema(const Value& value) {
  auto artifact = body::parse_artifact(value);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  // The comparison is exact, so different letter case or a parameter after the type counts as
  // another media type.
  if (artifact->media_type != "application/schema+json") {
    return std::unexpected(cap_error(RefusalCode::Incompatible, "schema media type"));
  }
  return artifact;
}

// ---- definitions ----

Result<Profile> Profile::parse(std::string_view text) {
  const auto found = std::find(profile_texts.begin(), profile_texts.end(), text);
  if (found == profile_texts.end()) return std::unexpected(cap_error(RefusalCode::UnsupportedFeature, "profile"));
  return Profile{static_cast<Kind>(found - profile_texts.begin())};
}

// operator[] on std::array does no range check, so `kind` must be one of the five declared values;
// `parse` produces no others.
std::string_view Profile::text() const { return profile_texts[static_cast<std::size_t>(kind)]; }

std::string_view to_string(Support support) { return support_texts[static_cast<std::size_t>(support)]; }

// Checks run from the outside in: shape, keys, version, features, then the members one by one. A
// document with several errors gets the refusal of the first check it fails, so moving a check
// changes what callers see.
Result<Definition> parse_definition(const Value& value) {
  if (!value.is_object()) return std::unexpected(malformed("definition"));
  if (auto r = reject(value,
                      {"v", "id", "profile", "summary", "input", "output", "effects", "minimum", "support", "requires",
                       "meta", "binding_contract"},
                      "definition");
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  const auto v = value.find("v");
  // A missing or non-integer "v" gives an empty optional or the end iterator, and both count as a
  // wrong version: the code is UnsupportedVersion and not Malformed.
  if (v == value.end() || body::unsigned_integer(*v) != std::optional<std::uint64_t>(1)) {
    return std::unexpected(cap_error(RefusalCode::UnsupportedVersion, "definition.v"));
  }
  // The flag is read here but used further down: it limits the profile, lets the adapter contract
  // carry an "x402" key and decides whether payment terms are read.
  auto payment = definition_features(value);
  if (!payment) return std::unexpected(std::move(payment.error()));
  // "meta" may be left out; when present it only has to be an object, and its content is not
  // stored.
  if (const auto meta = value.find("meta"); meta != value.end() && !meta->is_object()) {
    return std::unexpected(malformed("definition.meta"));
  }

  Definition out;
  auto id_member = definition_member(value, "id");
  if (!id_member) return std::unexpected(std::move(id_member.error()));
  auto id = qualified(**id_member);
  if (!id) return std::unexpected(std::move(id.error()));
  out.id = std::move(*id);
  // Takes what follows the first '/': "tools/search" gives "search". Without a '/', npos + 1 wraps
  // to 0 and the whole id would be taken.
  out.name = out.id.substr(out.id.find('/') + 1);

  auto profile_member = definition_member(value, "profile");
  if (!profile_member) return std::unexpected(std::move(profile_member.error()));
  auto profile_text = text(**profile_member, "profile");
  if (!profile_text) return std::unexpected(std::move(profile_text.error()));
  auto profile = Profile::parse(*profile_text);
  if (!profile) return std::unexpected(std::move(profile.error()));
  out.profile = *profile;

  auto summary_member = definition_member(value, "summary");
  if (!summary_member) return std::unexpected(std::move(summary_member.error()));
  auto summary = text(**summary_member, "summary");
  // A summary that is not a string and one that is empty end in the same refusal.
  if (!summary || summary->empty()) return std::unexpected(malformed("summary"));
  out.summary = std::string(*summary);

  // Both schema references are validated but not kept, because Definition holds no schemas.
  for (const std::string_view key : {std::string_view("input"), std::string_view("output")}) {
    auto member = definition_member(value, key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (auto r = parse_schema(**member); !r) return std::unexpected(std::move(r.error()));
  }
  auto effects_member = definition_member(value, "effects");
  if (!effects_member) return std::unexpected(std::move(effects_member.error()));
  auto effects = body::parse_effects(**effects_member);
  if (!effects) return std::unexpected(std::move(effects.error()));
  out.effects = std::move(*effects);
  auto minimum_member = definition_member(value, "minimum");
  if (!minimum_member) return std::unexpected(std::move(minimum_member.error()));
  auto minimum = minimum_bounds(**minimum_member);
  if (!minimum) return std::unexpected(std::move(minimum.error()));
  out.minimum = std::move(*minimum);
  // Writes straight into `out` while checking. After a failure `out` may be half filled, but it is
  // a local that is dropped, so the caller gets only the error.
  if (auto r = read_support(value, out); !r) return std::unexpected(std::move(r.error()));

  auto contract_member = definition_member(value, "binding_contract");
  if (!contract_member) return std::unexpected(std::move(contract_member.error()));
  const Value& contract = **contract_member;
  if (!contract.is_object()) return std::unexpected(malformed("binding_contract"));
  // Tested before the contract's own keys, so an executor that asks for payment is refused for
  // "definition.requires" and not for an unexpected "x402" key.
  if (*payment && out.profile.kind != Profile::Kind::Adapter) {
    return std::unexpected(cap_error(RefusalCode::UnsupportedFeature, "definition.requires"));
  }
  auto binding = binding_contract(out.profile, contract, *payment);
  if (!binding) return std::unexpected(std::move(binding.error()));
  out.transport = std::move(binding->transport);
  out.isolation = std::move(binding->isolation);
  // The terms depend on the transport, which is known only after binding_contract. Without payment
  // each contract reader refuses an "x402" key, so out.x402 then stays empty.
  if (*payment) {
    auto terms_member = require(contract, "x402", "binding_contract");
    if (!terms_member) return std::unexpected(std::move(terms_member.error()));
    auto terms = parse_x402(**terms_member, out.transport);
    if (!terms) return std::unexpected(std::move(terms.error()));
    out.x402 = std::move(*terms);
  }
  return out;
}

// The map is walked in byte order of the names, so when several bounds fail, the smallest name is
// reported. A definition without minimum bounds is always covered.
Result<void> cover(const Definition& definition, std::span<const BoundAssignment> assignments) {
  for (const auto& [name, amount] : definition.minimum) {
    const auto found = definition.support.find(name);
    const bool self_enforced = found != definition.support.end() && found->second == Support::Enforced;
    bool offered = false;
    bool by_host = false;
    // The loop does not stop at the first match, because a later assignment of the same bound may
    // be the one with host assurance.
    for (const BoundAssignment& assignment : assignments) {
      if (body::to_string(assignment.bound) != name) continue;
      offered = true;
      by_host = by_host || assignment.assurance == body::Assurance::Host;
    }
    // This comes first, so even a bound the capability enforces itself must be offered. With
    // support "unknown" and one matching assignment without host assurance, `offered` is true,
    // `by_host` false, and the next test refuses; with "enforced" the same assignment is enough.
    if (!offered) return std::unexpected(cap_error(RefusalCode::CannotEnforce, "minimum " + name));
    if (!self_enforced && !by_host) {
      return std::unexpected(cap_error(RefusalCode::CannotEnforce, "minimum " + name + " needs a host mechanism"));
    }
  }
  return {};
}

}  // namespace nostr::cap
