// Bound assignments and effect declarations of capability contracts.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>

#include "nostr/contracts/body.h"

namespace nostr::contracts::body {
namespace {

// to_string indexes this table by the enumerator's number, and parse_resource carries a hit's
// position over to every_resource, so both tables must stay in the same order as the enum. "calls"
// stands at index 6, and every_resource[6] is Resource::Calls.
constexpr std::array<std::string_view, 12> resource_texts{
    "wall_ms", "memory_bytes", "input_bytes", "output_bytes", "read_bytes", "storage_bytes",
    "calls",   "attempts",     "concurrency", "depth",        "fuel",       "spend_microunits",
};
constexpr std::array<Resource, 12> every_resource{
    Resource::WallMs,      Resource::MemoryBytes,  Resource::InputBytes, Resource::OutputBytes,
    Resource::ReadBytes,   Resource::StorageBytes, Resource::Calls,      Resource::Attempts,
    Resource::Concurrency, Resource::Depth,        Resource::Fuel,       Resource::SpendMicrounits,
};
// Position matters here too: to_string indexes by the enumerator's number, while parse_assurance
// names entries 0 and 1 directly.
constexpr std::array<std::string_view, 2> assurance_texts{"host", "trusted_executor"};

// One to 16 bytes of ASCII capitals, digits or underscores: "USD" passes, "usd" and the empty text
// do not.
bool is_currency_text(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

// Does no range check, so the value must be one of the twelve enumerators.
std::string_view to_string(Resource resource) { return resource_texts[static_cast<std::size_t>(resource)]; }

std::optional<Resource> parse_resource(std::string_view text) {
  // The match is exact and case-sensitive, so "Calls" is not found and gives nullopt.
  const auto it = std::find(resource_texts.begin(), resource_texts.end(), text);
  if (it == resource_texts.end()) return std::nullopt;
  return every_resource[static_cast<std::size_t>(it - resource_texts.begin())];
}

std::string_view to_string(Assurance assurance) { return assurance_texts[static_cast<std::size_t>(assurance)]; }

std::optional<Assurance> parse_assurance(std::string_view text) {
  if (text == assurance_texts[0]) return Assurance::Host;
  if (text == assurance_texts[1]) return Assurance::TrustedExecutor;
  return std::nullopt;
}

// Keeps the array's order and any repeats; an empty array gives an empty list. The first element
// that slug refuses ends the reading, and its error is passed on unchanged.
Result<std::vector<std::string>> scopes(const Value& value, std::string_view name) {
  if (!value.is_array()) return std::unexpected(malformed(name));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Value& element : value) {
    auto text = slug(element, name);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// Nothing is converted: 0, 1 and "true" are refused like any other value that is not a JSON
// boolean.
Result<bool> boolean(const Value& value, std::string_view name) {
  if (!value.is_boolean()) return std::unexpected(malformed(name));
  return value.get<bool>();
}

Result<std::string> currency_code(const Value& value) {
  // The type test must come first, because get_ref throws on a value that is not a string.
  if (!value.is_string() || !is_currency_text(value.get_ref<const Value::string_t&>())) {
    return std::unexpected(malformed("currency"));
  }
  return value.get<std::string>();
}

// Reads the members in a fixed order, and the first fault in that order decides the refusal. Two
// checks lean on earlier steps: the minimum is compared with the ceiling already stored, and the
// currency rule needs the resource already known.
Result<BoundAssignment> parse_bound(const Value& value) {
  constexpr std::string_view name = "bound";
  if (auto r = object_named(value, name); !r) return std::unexpected(std::move(r.error()));
  if (auto r = known_keys(value, {"bound", "ceiling", "minimum", "currency", "assurance", "mechanism"}, name); !r) {
    return std::unexpected(std::move(r.error()));
  }
  BoundAssignment out;
  {
    auto member = require(value, "bound", name);
    if (!member) return std::unexpected(std::move(member.error()));
    auto text = string(**member, "bound.bound");
    if (!text) return std::unexpected(std::move(text.error()));
    const auto resource = parse_resource(*text);
    // Text that names no known resource is answered as unsupported, not as malformed.
    if (!resource) return std::unexpected(unsupported("bound.bound"));
    out.bound = *resource;
  }
  {
    auto member = require(value, "ceiling", name);
    if (!member) return std::unexpected(std::move(member.error()));
    auto ceiling = nonnegative(**member, "bound.ceiling");
    if (!ceiling) return std::unexpected(std::move(ceiling.error()));
    out.ceiling = *ceiling;
  }
  if (const auto it = value.find("minimum"); it != value.end()) {
    auto minimum = nonnegative(*it, "bound.minimum");
    if (!minimum) return std::unexpected(std::move(minimum.error()));
    // Equality is allowed: with a ceiling of 10, a minimum of 10 passes and 11 is refused as
    // Incompatible.
    if (*minimum > out.ceiling) {
      return std::unexpected(ContractError(RefusalCode::Incompatible, "minimum exceeds ceiling"));
    }
    out.minimum = *minimum;
  }
  {
    auto member = require(value, "assurance", name);
    if (!member) return std::unexpected(std::move(member.error()));
    auto text = string(**member, "bound.assurance");
    if (!text) return std::unexpected(std::move(text.error()));
    const auto assurance = parse_assurance(*text);
    if (!assurance) return std::unexpected(unsupported("bound.assurance"));
    out.assurance = *assurance;
  }
  {
    auto member = require(value, "mechanism", name);
    if (!member) return std::unexpected(std::move(member.error()));
    auto mechanism = slug(**member, "bound.mechanism");
    if (!mechanism) return std::unexpected(std::move(mechanism.error()));
    out.mechanism = std::move(*mechanism);
  }
  // A currency may accompany any resource and is kept if well formed. A member that is present but
  // null is still refused, since currency_code wants a string.
  if (const auto it = value.find("currency"); it != value.end()) {
    auto code = currency_code(*it);
    if (!code) return std::unexpected(std::move(code.error()));
    out.currency = std::move(*code);
  }
  // Must follow the currency step above, or every spend bound would be refused here.
  if (out.bound == Resource::SpendMicrounits && !out.currency) {
    return std::unexpected(malformed("spend bound requires a currency"));
  }
  return out;
}

// Takes all six members through require, lists before flags, so a fault in "network" is reported
// ahead of one in "process". Nothing partly filled is returned on a refusal.
Result<Effects> parse_effects(const Value& value) {
  constexpr std::string_view name = "effects";
  if (auto r = object_named(value, name); !r) return std::unexpected(std::move(r.error()));
  if (auto r = known_keys(value, {"reads", "writes", "network", "process", "delegates", "spend"}, name); !r) {
    return std::unexpected(std::move(r.error()));
  }
  Effects out;
  // Pairs each key with the field of `out` it fills. The pointers refer to the local `out`, so the
  // table must not outlive it.
  const std::pair<std::string_view, std::vector<std::string>*> lists[] = {
      {"reads", &out.reads}, {"writes", &out.writes}, {"network", &out.network}};
  for (const auto& [key, target] : lists) {
    // Gives the refusal the member's full path, such as "effects.reads".
    const std::string message = std::string(name) + "." + std::string(key);
    auto member = require(value, key, name);
    if (!member) return std::unexpected(std::move(member.error()));
    auto list = scopes(**member, message);
    if (!list) return std::unexpected(std::move(list.error()));
    *target = std::move(*list);
  }
  // The same scheme for the booleans; a flag has to be stated, with no fallback to false here.
  const std::pair<std::string_view, bool*> flags[] = {
      {"process", &out.process}, {"delegates", &out.delegates}, {"spend", &out.spend}};
  for (const auto& [key, target] : flags) {
    const std::string message = std::string(name) + "." + std::string(key);
    auto member = require(value, key, name);
    if (!member) return std::unexpected(std::move(member.error()));
    auto flag = boolean(**member, message);
    if (!flag) return std::unexpected(std::move(flag.error()));
    *target = *flag;
  }
  return out;
}

}  // namespace nostr::contracts::body
