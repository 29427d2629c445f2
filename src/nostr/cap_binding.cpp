// Binding contracts of every profile, service contracts with their lanes and doors,
// and x402 payment terms.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "nostr/cap.h"
#include "platform/digest.h"

namespace nostr::cap {
namespace {

using contracts::error::RefusalCode;
namespace body = contracts::body;

// The words "http" and "nostr-cj" are compared again in check_remote, which decides from them what
// the "remote" member must hold. The other words in these two lists make "remote" optional.
constexpr std::array<std::string_view, 4> executor_transports{"subprocess", "acp", "http", "nostr-cj"};
constexpr std::array<std::string_view, 4> adapter_transports{"mcp", "http", "subprocess", "nostr-cj"};
constexpr std::string_view contract_owner = "binding_contract";

ContractError binding_error(RefusalCode code, std::string_view message) { return ContractError(code, message); }

bool is_http_url(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }
bool is_relay_url(std::string_view text) { return text.starts_with("ws://") || text.starts_with("wss://"); }

// A member of the binding contract that must be present.
Result<const Value*> contract_member(const Value& object, std::string_view key) {
  return require(object, key, contract_owner);
}

// An "endpoint": a string beginning with an http or https scheme.
Result<std::string> endpoint_text(const Value& value) {
  // The type test has to come first, because get_ref throws when the value is not a string.
  if (!value.is_string() || !is_http_url(value.get_ref<const Value::string_t&>())) {
    return std::unexpected(malformed("endpoint"));
  }
  return value.get<std::string>();
}

// A worker key: not a string "worker", not 64 lower-case hex digits "pubkey".
Result<std::string> worker_key(const Value& value) {
  auto found = text(value, "worker");
  if (!found) return std::unexpected(std::move(found.error()));
  return hex_key(*found);
}

// "relays": 1 to 8 relay URLs.
Result<std::vector<std::string>> relay_list(const Value& value) {
  auto relays = string_list(value, "relays");
  if (!relays) return std::unexpected(std::move(relays.error()));
  if (relays->empty() || relays->size() > 8 ||
      !std::all_of(relays->begin(), relays->end(), [](const std::string& r) { return is_relay_url(r); })) {
    return std::unexpected(malformed("relays"));
  }
  return relays;
}

// Checks both members and keeps neither: the Binding of a native operation is just the fixed
// transport word "native". A bad "operation" is reported with the fixed message "slug".
Result<Binding> native_contract(const Value& object) {
  if (auto r = reject(object, {"operation", "interface"}, contract_owner); !r) return std::unexpected(r.error());
  auto operation = contract_member(object, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  if (auto r = slug(**operation); !r) return std::unexpected(std::move(r.error()));
  auto interface = contract_member(object, "interface");
  if (!interface) return std::unexpected(std::move(interface.error()));
  if (auto r = text(**interface, "interface"); !r) return std::unexpected(std::move(r.error()));
  return Binding{"native", {}};
}

// The only contract reader that fills `isolation`. The transport is kept in `out` early because
// check_remote needs it at the end.
Result<Binding> executor_contract(const Value& object) {
  if (auto r = reject(object, {"transport", "interface", "task", "context", "isolation", "remote"}, contract_owner);
      !r) {
    return std::unexpected(r.error());
  }
  Binding out;
  auto transport_member = contract_member(object, "transport");
  if (!transport_member) return std::unexpected(std::move(transport_member.error()));
  auto transport = enum_text(**transport_member, executor_transports, "transport");
  if (!transport) return std::unexpected(std::move(transport.error()));
  out.transport = std::move(*transport);
  auto interface = contract_member(object, "interface");
  if (!interface) return std::unexpected(std::move(interface.error()));
  if (auto r = text(**interface, "interface"); !r) return std::unexpected(std::move(r.error()));
  // Task and context must each be a reference to a JSON schema. They are validated here and not
  // stored in the Binding.
  for (const std::string_view key : {std::string_view("task"), std::string_view("context")}) {
    auto member = contract_member(object, key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (auto r = parse_schema(**member); !r) return std::unexpected(std::move(r.error()));
  }
  auto isolation_member = contract_member(object, "isolation");
  if (!isolation_member) return std::unexpected(std::move(isolation_member.error()));
  // Any strings are accepted, and so is an empty list; the isolation words are not compared with a
  // list here.
  auto isolation = string_list(**isolation_member, "isolation");
  if (!isolation) return std::unexpected(std::move(isolation.error()));
  out.isolation = std::move(*isolation);
  // Runs last, so a contract with both a bad "isolation" and a missing "remote" is refused for the
  // isolation.
  if (auto r = check_remote(object, out.transport); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Like the native contract, this validates and returns a fixed word. "plugin" must be a qualified
// id, so its refusal carries the message "id", and "abi" may be an empty list.
Result<Binding> plugin_contract(const Value& object) {
  if (auto r = reject(object, {"plugin", "abi"}, contract_owner); !r) return std::unexpected(r.error());
  auto plugin = contract_member(object, "plugin");
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  if (auto r = qualified(**plugin); !r) return std::unexpected(std::move(r.error()));
  auto abi = contract_member(object, "abi");
  if (!abi) return std::unexpected(std::move(abi.error()));
  if (auto r = string_list(**abi, "abi"); !r) return std::unexpected(std::move(r.error()));
  return Binding{"plugin", {}};
}

Result<Binding> adapter_contract(const Value& object, bool payment) {
  // "x402" is an allowed key only when payment is on, so terms in an unpaid contract are refused
  // as an unsupported key. With payment on, the key is let through unread; parse_definition reads
  // the terms once the transport is known.
  const auto keys = payment ? reject(object, {"transport", "interface", "operations", "remote", "x402"}, contract_owner)
                            : reject(object, {"transport", "interface", "operations", "remote"}, contract_owner);
  if (!keys) return std::unexpected(keys.error());
  Binding out;
  auto transport_member = contract_member(object, "transport");
  if (!transport_member) return std::unexpected(std::move(transport_member.error()));
  auto transport = enum_text(**transport_member, adapter_transports, "transport");
  if (!transport) return std::unexpected(std::move(transport.error()));
  out.transport = std::move(*transport);
  auto interface = contract_member(object, "interface");
  if (!interface) return std::unexpected(std::move(interface.error()));
  if (auto r = text(**interface, "interface"); !r) return std::unexpected(std::move(r.error()));
  auto operations = contract_member(object, "operations");
  if (!operations) return std::unexpected(std::move(operations.error()));
  if (auto r = string_list(**operations, "operations"); !r) return std::unexpected(std::move(r.error()));
  // The operations were checked as strings but are not returned. What is left is to see that the
  // "remote" member fits the transport just read.
  if (auto r = check_remote(object, out.transport); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// A receiver network: "lnbtc:" and the first 32 hex digits of a genesis block hash.
bool is_receiver_network(std::string_view text) {
  // The whole string must match, so upper-case digits, a longer hash or another network are
  // refused; x402_receiver reports that as an unsupported feature. A further network has to be
  // added here.
  return text == "lnbtc:000000000019d6689c085ae165831e93" || text == "lnbtc:000000000933ea01ad0ee984209779ba";
}

// The transports a binding word may travel over; none for an unknown word.
std::optional<std::span<const std::string_view>> binding_transports(std::string_view word) {
  // These arrays must be static: the returned spans point into them and would dangle after the
  // return if they were ordinary locals.
  static constexpr std::array<std::string_view, 2> mcp{"mcp", "http"};
  static constexpr std::array<std::string_view, 1> http{"http"};
  static constexpr std::array<std::string_view, 1> nostr{"nostr-cj"};
  if (word == "mcp:1") return std::span<const std::string_view>(mcp);
  if (word == "http:1") return std::span<const std::string_view>(http);
  if (word == "nostr:velquarine:1") return std::span<const std::string_view>(nostr);
  return std::nullopt;
}

// Reads the binding words, which must all suit the one transport of the contract. No word may
// travel over "subprocess", so an adapter with that transport cannot carry payment terms: a known
// word is incompatible and an empty list malformed.
Result<std::vector<std::string>> x402_bindings(const Value& terms, std::string_view transport) {
  const ContractError bad = malformed("x402.bindings");
  const auto member = terms.find("bindings");
  if (member == terms.end() || !member->is_array() || member->empty()) return std::unexpected(bad);
  // A separate pass over the types, so that a non-string anywhere is malformed even when an
  // unknown word stands before it. It also lets the second loop use get_ref without a test.
  for (const Value& element : *member) {
    if (!element.is_string()) return std::unexpected(bad);
  }
  std::vector<std::string> out;
  for (const Value& element : *member) {
    const std::string& word = element.get_ref<const Value::string_t&>();
    const auto transports = binding_transports(word);
    if (!transports) return std::unexpected(binding_error(RefusalCode::UnsupportedFeature, "x402.bindings"));
    // A word that does not fit the transport and a repeated word share one refusal. With "http",
    // ["mcp:1", "http:1"] passes, ["http:1", "http:1"] fails at its second element, and
    // ["nostr:velquarine:1"] fails at once.
    if (std::find(transports->begin(), transports->end(), transport) == transports->end() ||
        std::find(out.begin(), out.end(), word) != out.end()) {
      return std::unexpected(binding_error(RefusalCode::Incompatible, "x402.bindings"));
    }
    out.push_back(word);
  }
  return out;
}

// Reads one payment receiver. The network is settled before "pay_to" is looked up, so a receiver
// on an unknown network is an unsupported feature even if its key is bad too.
Result<X402Receiver> x402_receiver(const Value& value) {
  if (!value.is_object()) return std::unexpected(malformed("x402.receivers"));
  if (auto r = reject(value, {"network", "pay_to"}, "x402.receivers"); !r) return std::unexpected(r.error());
  X402Receiver out;
  auto network_member = require(value, "network", "x402.receivers");
  if (!network_member) return std::unexpected(std::move(network_member.error()));
  auto network = text(**network_member, "network");
  if (!network) return std::unexpected(std::move(network.error()));
  if (!is_receiver_network(*network)) {
    return std::unexpected(binding_error(RefusalCode::UnsupportedFeature, "x402.receivers.network"));
  }
  out.network = std::string(*network);
  auto pay_to_member = require(value, "pay_to", "x402.receivers");
  if (!pay_to_member) return std::unexpected(std::move(pay_to_member.error()));
  auto pay_to = text(**pay_to_member, "pay_to");
  if (!pay_to) return std::unexpected(std::move(pay_to.error()));
  // The view is tested first and copied only afterwards, so `out` receives a key that has the
  // required form.
  if (!is_receiver_key(*pay_to)) return std::unexpected(malformed("x402.receivers.pay_to"));
  out.pay_to = std::string(*pay_to);
  return out;
}

}  // namespace

// Checks the "remote" member against the transport: "http" needs an endpoint, "nostr-cj" a worker
// key and relays, and for other transports the member may be absent. Nothing is returned but
// success or the refusal, so the callers do not keep these values.
Result<void> check_remote(const Value& object, std::string_view transport) {
  const bool http = transport == "http";
  const bool nostr = transport == "nostr-cj";
  const auto remote = object.find("remote");
  if (remote == object.end()) {
    // An absent member has its own message, "remote hint", apart from "remote" for one that is not
    // an object.
    if (http || nostr) return std::unexpected(malformed("remote hint"));
    return {};
  }
  if (!remote->is_object()) return std::unexpected(malformed("remote"));
  // The same four keys are allowed whatever the transport; the branches below then read those the
  // transport needs.
  if (auto r = reject(*remote, {"endpoint", "identity", "worker", "relays"}, "remote"); !r) return r;
  if (http) {
    auto endpoint = require(*remote, "endpoint", "remote");
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    if (auto r = endpoint_text(**endpoint); !r) return std::unexpected(std::move(r.error()));
  } else if (nostr) {
    auto worker = require(*remote, "worker", "remote");
    if (!worker) return std::unexpected(std::move(worker.error()));
    if (auto r = worker_key(**worker); !r) return std::unexpected(std::move(r.error()));
    auto relays = require(*remote, "relays", "remote");
    if (!relays) return std::unexpected(std::move(relays.error()));
    if (auto r = relay_list(**relays); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

Result<std::uint16_t> lane_kind(const Value& object, std::string_view key) {
  const auto member = object.find(key);
  // A missing member is turned into an empty optional before it could be dereferenced, so missing,
  // non-integer and too large all end in the same refusal.
  const auto kind = member == object.end() ? std::nullopt : body::unsigned_integer(*member);
  // The range test must stand before the cast: 65536 would otherwise wrap to 0 and pass as a valid
  // kind.
  if (!kind || *kind > 65535) return std::unexpected(malformed("lane." + std::string(key)));
  return static_cast<std::uint16_t>(*kind);
}

// Reads one lane of a service. The transport comes before the key check because it decides which
// keys are allowed, so a lane without a transport is refused for that even if it also has unknown
// keys.
Result<ServiceLane> service_lane(const Value& value, std::string_view interface) {
  if (!value.is_object()) return std::unexpected(malformed("lane"));
  ServiceLane out;
  auto transport_member = require(value, "transport", "lane");
  if (!transport_member) return std::unexpected(std::move(transport_member.error()));
  auto transport = enum_text(**transport_member, {"http", "nostr-cj"}, "lane.transport");
  if (!transport) return std::unexpected(std::move(transport.error()));
  out.transport = std::move(*transport);
  if (out.transport == "http") {
    if (auto r = reject(value, {"transport", "endpoint", "call", "models"}, "lane"); !r)
      return std::unexpected(r.error());
    auto endpoint = require(value, "endpoint", "lane");
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    auto url = endpoint_text(**endpoint);
    if (!url) return std::unexpected(std::move(url.error()));
    out.endpoint = std::move(*url);
    // One loop reads both paths; `key` selects which optional of the lane is filled.
    for (const std::string_view key : {std::string_view("call"), std::string_view("models")}) {
      auto member = require(value, key, "lane");
      if (!member) return std::unexpected(std::move(member.error()));
      auto path = text(**member, key);
      if (!path) return std::unexpected(std::move(path.error()));
      (key == "call" ? out.call : out.models) = std::string(*path);
    }
    // Both optionals hold a value after the loop, so they can be dereferenced. The empty test must
    // come before front(), which is undefined on an empty string. "/v1/call" passes, "v1/call"
    // does not.
    if (out.call->empty() || out.call->front() != '/' || out.models->empty() || out.models->front() != '/') {
      return std::unexpected(malformed("lane paths"));
    }
    // An HTTP lane leaves worker, relays and the three kinds unset. A relay lane, read below,
    // leaves endpoint, call and models unset.
    return out;
  }
  if (auto r = reject(value, {"transport", "worker", "relays", "request_kind", "result_kind", "feedback_kind"}, "lane");
      !r) {
    return std::unexpected(r.error());
  }
  auto worker = require(value, "worker", "lane");
  if (!worker) return std::unexpected(std::move(worker.error()));
  auto key = worker_key(**worker);
  if (!key) return std::unexpected(std::move(key.error()));
  out.worker = std::move(*key);
  auto relays_member = require(value, "relays", "lane");
  if (!relays_member) return std::unexpected(std::move(relays_member.error()));
  auto relays = relay_list(**relays_member);
  if (!relays) return std::unexpected(std::move(relays.error()));
  out.relays = std::move(*relays);
  // All three kinds are read before any is compared, so a missing kind is malformed and not
  // incompatible.
  auto request = lane_kind(value, "request_kind");
  if (!request) return std::unexpected(std::move(request.error()));
  auto result = lane_kind(value, "result_kind");
  if (!result) return std::unexpected(std::move(result.error()));
  auto feedback = lane_kind(value, "feedback_kind");
  if (!feedback) return std::unexpected(std::move(feedback.error()));
  // Only the decision interface fixes the numbers. With any other interface each kind may be
  // whatever lane_kind accepts.
  if (interface == decision_interface && (*request != 25910 || *result != 26910 || *feedback != 27010)) {
    return std::unexpected(binding_error(RefusalCode::Incompatible, "lane kinds"));
  }
  out.request_kind = *request;
  out.result_kind = *result;
  out.feedback_kind = *feedback;
  return out;
}

// Reads one door: a slug as name, a model and an artifact signature. Each field is copied into
// `out` only after its check.
Result<ServiceDoor> service_door(const Value& value) {
  if (!value.is_object()) return std::unexpected(malformed("door"));
  if (auto r = reject(value, {"name", "model", "artifact_signature"}, "door"); !r) return std::unexpected(r.error());
  ServiceDoor out;
  auto name = require(value, "name", "door");
  if (!name) return std::unexpected(std::move(name.error()));
  auto name_slug = slug(**name);
  if (!name_slug) return std::unexpected(std::move(name_slug.error()));
  out.name = std::move(*name_slug);
  auto model_member = require(value, "model", "door");
  if (!model_member) return std::unexpected(std::move(model_member.error()));
  auto model = text(**model_member, "model");
  // size() counts bytes, so 128 bytes pass and 129 do not, and letters outside ASCII use up more
  // than one. Wrong type, empty and too long give the same refusal.
  if (!model || model->empty() || model->size() > 128) return std::unexpected(malformed("model"));
  out.model = std::string(*model);
  auto signature_member = require(value, "artifact_signature", "door");
  if (!signature_member) return std::unexpected(std::move(signature_member.error()));
  auto signature = text(**signature_member, "artifact_signature");
  // The digest is parsed only to test its form, which needs the prefix and lower-case digits; the
  // original text is what gets stored. The test of `signature` comes first so that a failed Result
  // is not dereferenced.
  if (!signature ||
      !platform::digest::Sha256::parse(*signature, platform::digest::Case::lower, platform::digest::Prefix::required)) {
    return std::unexpected(malformed("artifact_signature"));
  }
  out.artifact_signature = std::string(*signature);
  return out;
}

// Reads a whole service contract. "interface" is read before "service" because the request version
// and the lanes are both checked against it.
Result<ServiceContract> parse_service_contract(const Value& object) {
  if (auto r = reject(object, {"service", "interface"}, contract_owner); !r) return std::unexpected(r.error());
  ServiceContract out;
  auto interface_member = contract_member(object, "interface");
  if (!interface_member) return std::unexpected(std::move(interface_member.error()));
  auto interface = text(**interface_member, "interface");
  if (!interface || interface->empty()) return std::unexpected(malformed("interface"));
  out.interface = std::string(*interface);

  auto service_member = contract_member(object, "service");
  if (!service_member) return std::unexpected(std::move(service_member.error()));
  auto service = as_map(**service_member, "service");
  if (!service) return std::unexpected(std::move(service.error()));
  const Value& svc = **service;
  if (auto r = reject(svc, {"versions", "lanes", "doors", "limits"}, "service"); !r) return std::unexpected(r.error());

  auto versions_member = require(svc, "versions", "service");
  if (!versions_member) return std::unexpected(std::move(versions_member.error()));
  auto versions = as_map(**versions_member, "versions");
  if (!versions) return std::unexpected(std::move(versions.error()));
  if (auto r = reject(**versions, {"request", "receipt"}, "versions"); !r) return std::unexpected(r.error());
  const auto request = (*versions)->find("request");
  if (request == (*versions)->end() || !request->is_string()) return std::unexpected(malformed("versions.request"));
  // The request version must repeat the interface word for word: interface "a.v1" with request
  // "a.v2" is incompatible. The receipt version only has to be a string.
  if (request->get_ref<const Value::string_t&>() != out.interface) {
    return std::unexpected(binding_error(RefusalCode::Incompatible, "versions.request"));
  }
  const auto receipt = (*versions)->find("receipt");
  if (receipt == (*versions)->end() || !receipt->is_string()) return std::unexpected(malformed("versions.receipt"));
  out.versions = {{"request", request->get<std::string>()}, {"receipt", receipt->get<std::string>()}};

  auto lanes = require(svc, "lanes", "service");
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  // A service needs 1 to 8 lanes. The size is tested before any lane is read, so a ninth lane
  // refuses the list whatever the lanes hold.
  if (!(*lanes)->is_array() || (*lanes)->empty() || (*lanes)->size() > 8) return std::unexpected(malformed("lanes"));
  for (const Value& element : **lanes) {
    auto lane = service_lane(element, out.interface);
    if (!lane) return std::unexpected(std::move(lane.error()));
    out.lanes.push_back(std::move(*lane));
  }
  auto doors = require(svc, "doors", "service");
  if (!doors) return std::unexpected(std::move(doors.error()));
  // Unlike lanes, doors may be an empty list; the upper limit is 256.
  if (!(*doors)->is_array() || (*doors)->size() > 256) return std::unexpected(malformed("doors"));
  for (const Value& element : **doors) {
    auto door = service_door(element);
    if (!door) return std::unexpected(std::move(door.error()));
    out.doors.push_back(std::move(*door));
  }
  auto limits = require(svc, "limits", "service");
  if (!limits) return std::unexpected(std::move(limits.error()));
  if (!(*limits)->is_object() || (*limits)->size() > 64) return std::unexpected(malformed("limits"));
  // Up to 64 limits with unsigned amounts. The names are free here: they are not tested with
  // is_bound as the minimum bounds of a definition are.
  for (const auto& [name, amount] : (*limits)->items()) {
    const auto n = body::unsigned_integer(amount);
    if (!n) return std::unexpected(malformed("limits"));
    out.limits[name] = *n;
  }
  return out;
}

// Picks the contract reader by profile. `payment` matters only to the adapter; parse_definition
// refuses it for the other profiles before calling this.
Result<Binding> binding_contract(Profile profile, const Value& object, bool payment) {
  switch (profile.kind) {
    case Profile::Kind::Native: return native_contract(object);
    case Profile::Kind::Executor: return executor_contract(object);
    case Profile::Kind::Plugin: return plugin_contract(object);
    case Profile::Kind::Adapter: return adapter_contract(object, payment);
    // Leaves the switch for the service reader below. Without a default branch, a compiler can
    // warn when a new Kind is not handled here.
    case Profile::Kind::Service: break;
  }
  // The service contract is parsed in full to validate it and then dropped; the Binding keeps only
  // the word "service". A caller that needs lanes or doors calls parse_service_contract on the
  // same object.
  auto contract = parse_service_contract(object);
  if (!contract) return std::unexpected(std::move(contract.error()));
  return Binding{"service", {}};
}

// The length counts the two leading characters and 64 further digits, so a bare 64-digit key fails
// even if it happens to begin with "02".
bool is_receiver_key(std::string_view text) {
  return text.size() == 66 && (text.starts_with("02") || text.starts_with("03")) &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the payment terms in a fixed order. The bindings depend on the transport, the allowed
// recovery modes depend on the bindings, and the recovery contract depends on the mode, so these
// steps cannot be swapped.
Result<X402Descriptor> parse_x402(const Value& value, std::string_view transport) {
  if (!value.is_object()) return std::unexpected(malformed("x402"));
  if (auto r = reject(value,
                      {"v", "protocol", "scheme", "asset", "method", "flow", "bindings", "receivers", "merchant",
                       "recovery", "recovery_contract"},
                      "x402");
      !r) {
    return std::unexpected(r.error());
  }
  // Members with one accepted value, checked in table order. "v" is a string here, unlike the
  // integer "v" of the definition itself.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> fixed{{
      {"v", "velquarine.x402-discovery.v1"},
      {"protocol", "x402-v2"},
      {"scheme", "exact"},
      {"asset", "BTC"},
      {"method", "bolt11"},
      {"flow", "upfront"},
  }};
  for (const auto& [key, expected] : fixed) {
    // The path goes into both refusals: a missing "asset" is malformed "x402.asset", and an
    // "asset" of "USD" is an unsupported feature with the same text.
    const std::string path = "x402." + std::string(key);
    const auto member = value.find(key);
    if (member == value.end() || !member->is_string()) return std::unexpected(malformed(path));
    if (member->get_ref<const Value::string_t&>() != expected) {
      return std::unexpected(binding_error(RefusalCode::UnsupportedFeature, path));
    }
  }
  X402Descriptor out;
  auto bindings = x402_bindings(value, transport);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  out.bindings = std::move(*bindings);

  const auto receivers = value.find("receivers");
  if (receivers == value.end() || !receivers->is_array() || receivers->empty()) {
    return std::unexpected(malformed("x402.receivers"));
  }
  for (const Value& element : *receivers) {
    auto receiver = x402_receiver(element);
    if (!receiver) return std::unexpected(std::move(receiver.error()));
    // The comparison covers network and key together, so one key may appear on two networks and
    // one network with two keys; only an exact repeat is refused.
    if (std::find(out.receivers.begin(), out.receivers.end(), *receiver) != out.receivers.end()) {
      return std::unexpected(malformed("x402.receivers"));
    }
    out.receivers.push_back(std::move(*receiver));
  }

  const auto merchant = value.find("merchant");
  if (merchant == value.end() || !merchant->is_string()) return std::unexpected(malformed("x402.merchant"));
  const std::string& merchant_text = merchant->get_ref<const Value::string_t&>();
  // 1 to 128 bytes, ASCII only. The cast is needed because plain char may be signed: the byte 0xC3
  // would then be -61, and the test for more than 127 would miss it.
  if (merchant_text.empty() || merchant_text.size() > 128 ||
      std::any_of(merchant_text.begin(), merchant_text.end(),
                  [](char c) { return static_cast<unsigned char>(c) > 127; })) {
    return std::unexpected(malformed("x402.merchant"));
  }
  out.merchant = merchant_text;

  const auto recovery = value.find("recovery");
  if (recovery == value.end() || !recovery->is_string()) return std::unexpected(malformed("x402.recovery"));
  const std::string& mode = recovery->get_ref<const Value::string_t&>();
  // Every binding already fits the transport, and "nostr:velquarine:1" is the one word that fits
  // "nostr-cj", so `native` is true exactly for that transport.
  const bool native = std::find(out.bindings.begin(), out.bindings.end(), "nostr:velquarine:1") != out.bindings.end();
  // A native binding takes only "native-record-v1"; other bindings take "none" or
  // "provider-contract-v1". A known mode with the wrong kind of binding is refused just like an
  // unknown word.
  const bool allowed = native ? mode == "native-record-v1" : (mode == "none" || mode == "provider-contract-v1");
  if (!allowed) return std::unexpected(binding_error(RefusalCode::UnsupportedFeature, "x402.recovery"));
  out.recovery = mode;

  const auto contract = value.find("recovery_contract");
  // The key must be present even when there is no contract: "none" with "recovery_contract": null
  // passes, "none" without the key does not.
  if (contract == value.end()) return std::unexpected(malformed("x402.recovery_contract"));
  if (mode == "provider-contract-v1") {
    // The reference is validated and not kept. It goes straight to parse_artifact, so the JSON
    // schema media type that parse_schema demands is not required here.
    if (auto r = body::parse_artifact(*contract); !r) return std::unexpected(std::move(r.error()));
  } else if (!contract->is_null()) {
    return std::unexpected(malformed("x402.recovery_contract"));
  }
  return out;
}

}  // namespace nostr::cap
