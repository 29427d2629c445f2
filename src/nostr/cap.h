#pragma once
// Capability definitions: the JSON document that says who defines an outside tool
// or service, what it does, its input and output schemas, its effects, the minimum
// resource bounds it needs, what it enforces itself and how it is reached (its
// binding contract: a native operation, an executor, a plugin, an adapter with
// optional x402 payment terms, or a whole service contract with lanes and doors).
//
// `parse_definition` reads a definition into a `Definition`; `cover` decides
// whether the bound assignments a host offers cover its minimum bounds. The
// binding contracts, service contracts and payment terms have their own readers.
// All of them share the member readers below, the one family of checks of the
// capability contracts: unlike the body family, `slug`, `hex_key` and `qualified`
// report a fixed message ("slug", "pubkey", "id") whatever the member.
//
// Refusals are ContractErrors; keys are tested before members, members are read in
// a fixed order, and the first failure decides. Pure functions over values from the
// strict JSON reader; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/contracts/body.h"
#include "nostr/contracts/error.h"

namespace nostr::cap {

using contracts::body::ArtifactRef;
using contracts::body::BoundAssignment;
using contracts::body::Effects;
using contracts::error::ContractError;
using contracts::json::Value;
template <class T>
using Result = std::expected<T, ContractError>;
using Texts = std::initializer_list<std::string_view>;

// ---- member readers ----

ContractError malformed(std::string_view text);
Result<std::string_view> text(const Value& value, std::string_view name);
Result<const Value*> as_map(const Value& value, std::string_view name);
Result<std::vector<std::string>> string_list(const Value& value, std::string_view name);
// absent: malformed "{owner}.{key}"
Result<const Value*> require(const Value& object, std::string_view key, std::string_view owner);
// unsupported_feature "{owner}.{key}" for the first key outside `allowed`
Result<void> reject(const Value& object, Texts allowed, std::string_view owner);
// not a string: malformed `name`; not listed: unsupported_feature `name`
Result<std::string> enum_text(const Value& value, std::span<const std::string_view> allowed, std::string_view name);
Result<std::string> enum_text(const Value& value, Texts allowed, std::string_view name);
bool is_slug(std::string_view text);
Result<std::string> slug(const Value& value);  // malformed "slug"
bool is_hex(std::string_view text);
Result<std::string> hex_key(std::string_view text);  // malformed "pubkey"
Result<std::string> qualified(const Value& value);   // malformed "id"
bool is_bound(std::string_view text);
// An artifact reference with media type "application/schema+json"; another
// media type: incompatible "schema media type".
Result<ArtifactRef> parse_schema(const Value& value);

// ---- definitions ----

struct Profile {
  enum class Kind : std::uint8_t { Native, Executor, Plugin, Adapter, Service };
  Kind kind = Kind::Native;

  // "native", "executor", "plugin", "adapter", "service"; else unsupported_feature
  // "profile" (case matters).
  static Result<Profile> parse(std::string_view text);
  std::string_view text() const;
  bool operator==(const Profile&) const = default;
};

// Whether the capability enforces a bound by itself.
enum class Support : std::uint8_t { Enforced, NotEnforced, Unknown };
std::string_view to_string(Support support);

struct X402Receiver {
  std::string network;
  std::string pay_to;
  bool operator==(const X402Receiver&) const = default;
};

struct X402Descriptor {
  std::vector<std::string> bindings;
  std::vector<X402Receiver> receivers;
  std::string merchant;
  std::string recovery;
  bool operator==(const X402Descriptor&) const = default;
};

struct Definition {
  std::string id;
  std::string name;  // the id's last slug
  std::string summary;
  Effects effects;
  std::map<std::string, Support> support;  // bound name to level, byte order
  std::string cancellation;
  std::string idempotency;
  std::string transport;
  std::vector<std::string> isolation;  // empty unless the profile is executor
  std::map<std::string, std::uint64_t> minimum;
  std::optional<X402Descriptor> x402;  // exactly when paid through x402
  Profile profile;
  bool operator==(const Definition&) const = default;
};

inline constexpr std::string_view x402_feature = "vq-x402-v1";

Result<Definition> parse_definition(const Value& value);
// cannot_enforce "minimum {name}" when no assignment has a minimum bound's kind;
// "minimum {name} needs a host mechanism" when the capability does not enforce
// it and no such assignment has assurance "host". Amounts are not compared.
Result<void> cover(const Definition& definition, std::span<const BoundAssignment> assignments);

// ---- binding and service contracts ----

struct Binding {
  std::string transport;
  std::vector<std::string> isolation;
  bool operator==(const Binding&) const = default;
};

struct ServiceLane {
  std::string transport;  // "http" or "nostr-cj"
  std::vector<std::string> relays;
  std::optional<std::string> endpoint;
  std::optional<std::string> call;
  std::optional<std::string> models;
  std::optional<std::string> worker;
  std::optional<std::uint16_t> request_kind;
  std::optional<std::uint16_t> result_kind;
  std::optional<std::uint16_t> feedback_kind;
  bool operator==(const ServiceLane&) const = default;
};

struct ServiceDoor {
  std::string name;
  std::string model;
  std::string artifact_signature;
  bool operator==(const ServiceDoor&) const = default;
};

struct ServiceContract {
  std::string interface;
  std::vector<ServiceLane> lanes;
  std::vector<ServiceDoor> doors;
  std::map<std::string, std::uint64_t> limits;
  std::map<std::string, std::string> versions;  // "request" and "receipt"
  bool operator==(const ServiceContract&) const = default;
};

// The interface of the hosted decision service, whose relay lanes must carry the
// kinds of the sealed decision exchange.
inline constexpr std::string_view decision_interface = "velquarine.kelthorne.v1";

Result<Binding> binding_contract(Profile profile, const Value& object, bool payment);
Result<void> check_remote(const Value& object, std::string_view transport);
Result<ServiceContract> parse_service_contract(const Value& object);
Result<ServiceLane> service_lane(const Value& value, std::string_view interface);
Result<ServiceDoor> service_door(const Value& value);
// An integer from 0 to 65535; else malformed "lane.{key}".
Result<std::uint16_t> lane_kind(const Value& object, std::string_view key);

// ---- x402 payment terms ----

Result<X402Descriptor> parse_x402(const Value& value, std::string_view transport);
// 66 characters of lower-case hex beginning "02" or "03".
bool is_receiver_key(std::string_view text);

}  // namespace nostr::cap
