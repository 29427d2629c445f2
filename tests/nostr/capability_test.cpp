// Capability definitions, binding and service contracts, x402 payment terms, the
// shared member readers and the cover test of minimum bounds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "nostr/cap.h"
#include "own_contracts.h"

namespace capability_test {

namespace cap = nostr::cap;
namespace body = nostr::contracts::body;
using own_test::hex64;
using own_test::Json;
using own_test::parse;
using own_test::verdict;

const std::string kAuthor = hex64('a');
// Shared by the helpers below. The media type matters: rows that swap in application/json get
// "incompatible: schema media type".
const Json kSchema = {{"digest", "sha256:" + hex64('5')}, {"size", 9}, {"media_type", "application/schema+json"}};
// A network is spelled as lnbtc: and 32 lower-case hex digits. PaymentTerms refuses the same
// digits with their letters in upper case, so the text is matched exactly and not by value.
const std::string kMainnet = "lnbtc:000000000019d6689c085ae165831e93";
const std::string kTestnet = "lnbtc:000000000933ea01ad0ee984209779ba";
// A two-digit prefix and 64 hex digits. PaymentTerms refuses the prefix 04, and also the 64 digits
// on their own.
const std::string kReceiver = "02" + hex64('c');

// `base` with members set (null removes one).
Json with(Json base, const Json& changes) {
  // The merge is shallow: a changed member replaces the old one whole. Changing one field of
  // `support` or `versions` therefore means restating its other fields, or the row would fail for
  // an absent member instead of the one under test. `base` is a copy, so constants such as kSchema
  // keep their value.
  for (const auto& [k, v] : changes.items()) {
    // A null can't be set this way, only a member dropped: definition({{"v", nullptr}}) has no v
    // at all. A null that `base` already holds stays.
    if (v.is_null()) {
      base.erase(k);
    } else {
      base[k] = v;
    }
  }
  return base;
}

// With no changes this parses without complaint, as the "native" row proves. Refusal rows built on
// it differ in a few members, so the expected message can be traced to that difference.
Json definition(const Json& changes = Json::object()) {
  const Json base = {
      {"v", 1},
      {"id", kAuthor + ":caps/fetch-page"},
      {"profile", "native"},
      {"summary", "s"},
      {"input", kSchema},
      {"output", kSchema},
      {"effects",
       {{"reads", Json::array()},
        {"writes", Json::array()},
        {"network", {"web"}},
        {"process", false},
        {"delegates", false},
        {"spend", false}}},
      {"minimum", Json::object()},
      {"support",
       {{"bounds", Json::object()},
        {"cancellation", "cooperative"},
        {"idempotency", "none"},
        {"evidence", Json::array()}}},
      {"requires", Json::array()},
      {"binding_contract", {{"operation", "fetch"}, {"interface", "i"}}},
  };
  return with(base, changes);
}

// Terms that parse for the mcp and http transports. nostr-cj and subprocess refuse them because of
// the mcp:1 binding.
Json terms(const Json& changes = Json::object()) {
  // recovery_contract is present and null here, which goes with recovery "none". Passing
  // {"recovery_contract", nullptr} to terms() erases the member instead, and the reader tells the
  // two apart: the null is accepted, the absent member is malformed.
  const Json base = {
      {"v", "velquarine.x402-discovery.v1"},
      {"protocol", "x402-v2"},
      {"scheme", "exact"},
      {"asset", "BTC"},
      {"method", "bolt11"},
      {"flow", "upfront"},
      {"bindings", {"mcp:1"}},
      {"receivers", Json::array({{{"network", kMainnet}, {"pay_to", kReceiver}}})},
      {"merchant", "shop"},
      {"recovery", "none"},
      {"recovery_contract", nullptr},
  };
  return with(base, changes);
}

// The three changes belong together. The feature in `requires` and the x402 member of the contract
// each need the other, and the Refusals table has a row for either one being left out. A service
// profile with the same feature is refused.
Json paid_adapter(const Json& terms_value) {
  return definition({{"profile", "adapter"},
                     {"requires", {"vq-x402-v1"}},
                     {"binding_contract",
                      {{"transport", "mcp"}, {"interface", "i"}, {"operations", {"get"}}, {"x402", terms_value}}}});
}

// `expected` is the text that verdict() gives: empty for an accepted value, otherwise a code, a
// colon and a detail. `name` identifies the row when a check fails.
struct Case {
  std::string name;
  Json value;
  std::string expected;
};

TEST(CapabilityReaders, MemberReaders) {
  // A value of the wrong type is malformed, while a string outside the list is an unsupported
  // feature. The match is case-sensitive, so "A" does not count as "a" on the next line.
  EXPECT_EQ(verdict(cap::enum_text(parse("1"), {"a"}, "mode")), "malformed: mode");
  EXPECT_EQ(verdict(cap::enum_text(parse(R"("A")"), {"a"}, "mode")), "unsupported_feature: mode");
  EXPECT_EQ(*cap::string_list(parse("[]"), "n"), std::vector<std::string>{});
  // Duplicates are kept, so a caller that needs unique entries must check for itself. The rows
  // "x402 twice" and "binding twice" expect that of their readers.
  EXPECT_EQ(*cap::string_list(parse(R"(["x","x"])"), "n"), (std::vector<std::string>{"x", "x"}));
  // One wrong element refuses the whole list; the valid part is not returned.
  EXPECT_EQ(verdict(cap::string_list(parse(R"(["x",1])"), "n")), "malformed: n");
  EXPECT_EQ(verdict(cap::slug(parse(R"("Tool")"))), "malformed: slug");
  EXPECT_EQ(verdict(cap::hex_key(hex64('A'))), "malformed: pubkey");
  // The id stops at caps, with no slash and name after it.
  EXPECT_EQ(verdict(cap::qualified(parse(R"(")" + kAuthor + R"(:caps")"))), "malformed: id");
  // The second argument lists the permitted keys and the third prefixes the message. Of the two
  // unlisted keys z is reported, which is first in the text but last in sorted order.
  EXPECT_EQ(verdict(cap::reject(parse(R"({"z":1,"y":2,"a":3})"), {"a"}, "obj")), "unsupported_feature: obj.z");
  // The two schema failures carry different codes: a readable media type of the wrong kind is
  // incompatible, while a digest that can't be read is malformed.
  EXPECT_EQ(verdict(cap::parse_schema(with(kSchema, {{"media_type", "application/json"}}))),
            "incompatible: schema media type");
  EXPECT_EQ(verdict(cap::parse_schema(with(kSchema, {{"digest", "x"}}))), "malformed: artifact.digest");
  EXPECT_TRUE(cap::is_bound("spend_microunits"));
  EXPECT_FALSE(cap::is_bound("gas"));
}

// Unknown names are refused instead of skipped, whether they are keys of the definition, of
// effects or of support, names of bounds, or required features. A definition that asks for more
// than the reader knows therefore fails to parse. The free-form exception is `meta`, which need
// only be an object.
TEST(CapabilityDefinitions, Refusals) {
  // Rows with several faults fix which one is reported. An unknown key wins over the absent
  // members. For a paid service the empty summary wins over the refused feature, so that rule runs
  // after the members are read. The version must be the integer 1: an absent v, the text "1" and
  // the floating 1.0 all give unsupported_version. An absent id is reported as definition.id, a
  // present but bad one as id.
  const std::vector<Case> cases = {
      {"native", definition(), ""},
      {"unknown key first", Json{{"extra", 1}}, "unsupported_feature: definition.extra"},
      {"not an object", Json::array(), "malformed: definition"},
      {"v 2", definition({{"v", 2}}), "unsupported_version: definition.v"},
      {"no v", definition({{"v", nullptr}}), "unsupported_version: definition.v"},
      {"v text", definition({{"v", "1"}}), "unsupported_version: definition.v"},
      {"v float", definition({{"v", 1.0}}), "unsupported_version: definition.v"},
      {"no requires", definition({{"requires", nullptr}}), "malformed: definition.requires"},
      {"requires number", definition({{"requires", {1}}}), "malformed: definition.requires"},
      {"x402 twice", definition({{"requires", {"vq-x402-v1", "vq-x402-v1"}}}),
       "unsupported_feature: definition.requires"},
      {"other feature", definition({{"requires", {"vq-other"}}}), "unsupported_feature: definition.requires"},
      {"meta array", definition({{"meta", Json::array()}}), "malformed: definition.meta"},
      {"meta object", definition({{"meta", Json::object()}}), ""},
      {"upper-case author", definition({{"id", hex64('A') + ":caps/x"}}), "malformed: id"},
      {"second slash", definition({{"id", kAuthor + ":caps/x/y"}}), "malformed: id"},
      {"nothing after slash", definition({{"id", kAuthor + ":caps/"}}), "malformed: id"},
      {"no id", definition({{"id", nullptr}}), "malformed: definition.id"},
      {"capital profile", definition({{"profile", "Native"}}), "unsupported_feature: profile"},
      {"numeric profile", definition({{"profile", 1}}), "malformed: profile"},
      {"empty summary", definition({{"summary", ""}}), "malformed: summary"},
      {"plain json input", definition({{"input", with(kSchema, {{"media_type", "application/json"}})}}),
       "incompatible: schema media type"},
      {"no output", definition({{"output", nullptr}}), "malformed: definition.output"},
      {"effects key", definition({{"effects", {{"files", 1}}}}), "unsupported_feature: effects.files"},
      {"unknown minimum", definition({{"minimum", {{"gas", 1}}}}), "unsupported_feature: minimum bound"},
      {"negative minimum", definition({{"minimum", {{"calls", -1}}}}), "malformed: minimum"},
      {"fractional minimum", definition({{"minimum", {{"calls", 1.5}}}}), "malformed: minimum"},
      {"support text", definition({{"support", "x"}}), "malformed: support"},
      {"support key", definition({{"support", {{"limits", 1}}}}), "unsupported_feature: support.limits"},
      {"capital level",
       definition({{"support",
                    {{"bounds", {{"calls", "Enforced"}}},
                     {"cancellation", "cooperative"},
                     {"idempotency", "none"},
                     {"evidence", Json::array()}}}}),
       "unsupported_feature: support bound"},
      {"boolean level",
       definition({{"support",
                    {{"bounds", {{"calls", true}}},
                     {"cancellation", "cooperative"},
                     {"idempotency", "none"},
                     {"evidence", Json::array()}}}}),
       "malformed: bounds"},
      {"cancellation",
       definition({{"support",
                    {{"bounds", Json::object()},
                     {"cancellation", "never"},
                     {"idempotency", "none"},
                     {"evidence", Json::array()}}}}),
       "unsupported_feature: cancellation"},
      {"idempotency number",
       definition({{"support",
                    {{"bounds", Json::object()},
                     {"cancellation", "cooperative"},
                     {"idempotency", 1},
                     {"evidence", Json::array()}}}}),
       "malformed: idempotency"},
      {"no evidence",
       definition(
           {{"support", {{"bounds", Json::object()}, {"cancellation", "cooperative"}, {"idempotency", "pure"}}}}),
       "malformed: support.evidence"},
      {"binding text", definition({{"binding_contract", "x"}}), "malformed: binding_contract"},
      {"paid service", definition({{"profile", "service"}, {"requires", {"vq-x402-v1"}}, {"summary", ""}}),
       "malformed: summary"},
      {"paid service after the members", definition({{"profile", "service"}, {"requires", {"vq-x402-v1"}}}),
       "unsupported_feature: definition.requires"},
      {"paid adapter", paid_adapter(terms()), ""},
      {"paid adapter without terms",
       definition({{"profile", "adapter"},
                   {"requires", {"vq-x402-v1"}},
                   {"binding_contract", {{"transport", "mcp"}, {"interface", "i"}, {"operations", {"get"}}}}}),
       "malformed: binding_contract.x402"},
      {"terms without the feature",
       definition({{"profile", "adapter"},
                   {"binding_contract",
                    {{"transport", "mcp"}, {"interface", "i"}, {"operations", {"get"}}, {"x402", terms()}}}}),
       "unsupported_feature: binding_contract.x402"},
  };
  // EXPECT lets the loop go on, so one run shows every failing row, each by its name.
  for (const Case& c : cases) EXPECT_EQ(verdict(cap::parse_definition(c.value)), c.expected) << c.name;

  // The table looks at verdicts alone, so the accepted paid adapter is read again to check what it
  // holds.
  auto read = cap::parse_definition(paid_adapter(terms()));
  ASSERT_TRUE(read.has_value());
  // The name is the part of the id after "caps/".
  EXPECT_EQ(read->name, "fetch-page");
  // transport and x402 sit inside binding_contract in the document, and are read here from the
  // definition itself.
  EXPECT_EQ(read->transport, "mcp");
  ASSERT_TRUE(read->x402.has_value());
  EXPECT_EQ(read->x402->receivers, (std::vector<cap::X402Receiver>{{kMainnet, kReceiver}}));
}

TEST(CapabilityDefinitions, BindingContracts) {
  const Json remote_http = {{"endpoint", "http://"}};
  const Json remote_nostr = {{"worker", hex64('d')}, {"relays", {"wss://a", "ws://b"}}};
  // A subprocess executor that is accepted as it stands. An empty `{}` has no members to apply, so
  // executor({}) returns the base unchanged.
  const auto executor = [&](const Json& changes) {
    return with(Json{{"transport", "subprocess"},
                     {"interface", "i"},
                     {"task", kSchema},
                     {"context", kSchema},
                     {"isolation", {"net"}}},
                changes);
  };
  // The empty `operations` list is accepted, so the adapter rows pass or fail by their transport
  // and remote.
  const auto adapter = [&](const Json& changes) {
    return with(Json{{"transport", "subprocess"}, {"interface", "i"}, {"operations", Json::array()}}, changes);
  };
  // Dereferences at once, so the profile names in the table must be ones that Profile::parse
  // knows.
  const auto profile = [](const char* text) { return *cap::Profile::parse(text); };
  struct BindingCase {
    std::string name;
    const char* profile;
    Json contract;
    std::string expected;
  };
  // The table expects nine relays to be refused, as it does an empty list, while remote_nostr
  // passes with two.
  const std::vector<std::string> nine_relays(9, "wss://r");
  // Profiles accept different transports: mcp is refused for an executor and acp for an adapter.
  // http and nostr-cj need a remote hint. A subprocess executor passes without one, yet a remote
  // that is given is still checked, so `port` is refused there. In "no endpoint" the key
  // `identity` is known, so the complaint is about the absent endpoint. A plugin passes with just
  // its id and abi.
  const std::vector<BindingCase> cases = {
      {"native transport first", "native", {{"transport", "x"}}, "unsupported_feature: binding_contract.transport"},
      {"native operation", "native", {{"operation", "Fetch"}, {"interface", "i"}}, "malformed: slug"},
      {"native without interface", "native", {{"operation", "fetch"}}, "malformed: binding_contract.interface"},
      {"executor", "executor", executor({}), ""},
      {"executor mcp", "executor", executor({{"transport", "mcp"}}), "unsupported_feature: transport"},
      {"adapter acp", "adapter", adapter({{"transport", "acp"}}), "unsupported_feature: transport"},
      {"http without remote", "executor", executor({{"transport", "http"}}), "malformed: remote hint"},
      {"nostr without remote", "adapter", adapter({{"transport", "nostr-cj"}}), "malformed: remote hint"},
      {"subprocess remote key", "adapter", adapter({{"remote", {{"port", 1}}}}), "unsupported_feature: remote.port"},
      {"remote array", "adapter", adapter({{"remote", Json::array()}}), "malformed: remote"},
      {"bare http endpoint", "adapter", adapter({{"transport", "http"}, {"remote", remote_http}}), ""},
      {"ftp endpoint", "adapter", adapter({{"transport", "http"}, {"remote", {{"endpoint", "ftp://x"}}}}),
       "malformed: endpoint"},
      {"no endpoint", "adapter", adapter({{"transport", "http"}, {"remote", {{"identity", 1}}}}),
       "malformed: remote.endpoint"},
      {"nostr remote", "executor", executor({{"transport", "nostr-cj"}, {"remote", remote_nostr}}), ""},
      {"nine relays", "executor",
       executor({{"transport", "nostr-cj"}, {"remote", {{"worker", hex64('d')}, {"relays", nine_relays}}}}),
       "malformed: relays"},
      {"no relays", "executor",
       executor({{"transport", "nostr-cj"}, {"remote", {{"worker", hex64('d')}, {"relays", Json::array()}}}}),
       "malformed: relays"},
      {"https relay", "executor",
       executor({{"transport", "nostr-cj"}, {"remote", {{"worker", hex64('d')}, {"relays", {"https://r"}}}}}),
       "malformed: relays"},
      {"upper-case worker", "executor",
       executor({{"transport", "nostr-cj"}, {"remote", {{"worker", hex64('D')}, {"relays", {"wss://r"}}}}}),
       "malformed: pubkey"},
      {"plugin without slash", "plugin", {{"plugin", kAuthor + ":plugins"}, {"abi", Json::array()}}, "malformed: id"},
      {"plugin", "plugin", {{"plugin", kAuthor + ":plugins/fmt"}, {"abi", Json::array()}}, ""},
      {"executor schema", "executor", executor({{"task", with(kSchema, {{"media_type", "a/b"}})}}),
       "incompatible: schema media type"},
  };
  for (const BindingCase& c : cases) {
    // The contract is read on its own here, with no definition around it, so the profile has to be
    // passed in.
    EXPECT_EQ(verdict(cap::binding_contract(profile(c.profile), c.contract, false)), c.expected) << c.name;
  }
  // Reads the plain executor contract once more, since the table does not look at the values that
  // come back.
  auto nine = cap::binding_contract(profile("executor"), executor({}), false);
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(nine->isolation, std::vector<std::string>{"net"});
}

TEST(CapabilityDefinitions, ServiceContracts) {
  // The two lanes differ in shape: http is reached by an endpoint and two paths, nostr-cj by a
  // worker key, relays and three event kinds. Members do not mix, as the "http lane worker" row
  // shows.
  const Json http_lane = {
      {"transport", "http"}, {"endpoint", "https://svc"}, {"call", "/v1/call"}, {"models", "/v1/models"}};
  const Json relay_lane = {{"transport", "nostr-cj"}, {"worker", hex64('d')}, {"relays", {"wss://r"}},
                           {"request_kind", 25910},   {"result_kind", 26910}, {"feedback_kind", 27010}};
  const Json door = {{"name", "main"}, {"model", "m"}, {"artifact_signature", "sha256:" + hex64('e')}};
  // `interface` goes into both the contract and versions.request, because the two must agree. The
  // "request differs" row breaks that by replacing `versions`, whereas passing another interface
  // moves both together.
  const auto service = [&](const Json& changes, const std::string& interface = "velquarine.kelthorne.v1") {
    const Json svc = with(Json{{"versions", {{"request", interface}, {"receipt", "r"}}},
                               {"lanes", Json::array({http_lane, relay_lane})},
                               {"doors", Json::array({door})},
                               {"limits", {{"anything", 5}}}},
                          changes);
    return Json{{"interface", interface}, {"service", svc}};
  };
  // 64 limits pass and 65 fail. The generated names run from l0 to l63, so "extra" adds a member
  // and does not overwrite one.
  Json limits64 = Json::object();
  for (int i = 0; i < 64; ++i) limits64["l" + std::to_string(i)] = i;
  Json limits65 = limits64;
  limits65["extra"] = 1;
  // The parentheses matter: they make nine copies of the lane. Braces would build a list of two
  // elements, the number 9 and one lane.
  const std::vector<Json> nine_lanes(9, http_lane);
  // 257 doors are refused and none at all are accepted, whereas a service without lanes is
  // malformed.
  const std::vector<Json> doors257(257, door);
  // A door's model is tested on both sides of its limit, at 128 and 129 characters. Feedback kind
  // 7000 is tied to the interface: incompatible under velquarine.kelthorne.v1, accepted under
  // other.v1. 65536 is one past the largest 16-bit number and is malformed, not cut down to 0.
  // Limits may have free names, but a value must be a whole number of zero or more. The last row
  // has two faults, and the empty interface is reported ahead of the empty service.
  const std::vector<Case> cases = {
      {"service", service({}), ""},
      {"request differs", service({{"versions", {{"request", "velquarine.kelthorne.v2"}, {"receipt", "r"}}}}),
       "incompatible: versions.request"},
      {"versions key first", service({{"versions", {{"extra", 1}, {"request", "x"}}}}),
       "unsupported_feature: versions.extra"},
      {"empty receipt", service({{"versions", {{"request", "velquarine.kelthorne.v1"}, {"receipt", ""}}}}), ""},
      {"no lanes", service({{"lanes", Json::array()}}), "malformed: lanes"},
      {"nine lanes", service({{"lanes", nine_lanes}}), "malformed: lanes"},
      {"no doors", service({{"doors", Json::array()}}), ""},
      {"257 doors", service({{"doors", doors257}}), "malformed: doors"},
      {"64 limits", service({{"limits", limits64}}), ""},
      {"65 limits", service({{"limits", limits65}}), "malformed: limits"},
      {"fractional limit", service({{"limits", {{"a", 1.5}}}}), "malformed: limits"},
      {"negative limit", service({{"limits", {{"a", -1}}}}), "malformed: limits"},
      {"call without slash", service({{"lanes", Json::array({with(http_lane, {{"call", "v1"}})})}}),
       "malformed: lane paths"},
      {"http lane worker", service({{"lanes", Json::array({with(http_lane, {{"worker", hex64('d')}})})}}),
       "unsupported_feature: lane.worker"},
      {"feedback 7000", service({{"lanes", Json::array({with(relay_lane, {{"feedback_kind", 7000}})})}}),
       "incompatible: lane kinds"},
      {"feedback 7000 elsewhere",
       service({{"lanes", Json::array({with(relay_lane, {{"feedback_kind", 7000}})})}}, "other.v1"), ""},
      {"kind 65536", service({{"lanes", Json::array({with(relay_lane, {{"request_kind", 65536}})})}}),
       "malformed: lane.request_kind"},
      {"door model 128", service({{"doors", Json::array({with(door, {{"model", std::string(128, 'm')}})})}}), ""},
      {"door model 129", service({{"doors", Json::array({with(door, {{"model", std::string(129, 'm')}})})}}),
       "malformed: model"},
      {"short signature",
       service({{"doors", Json::array({with(door, {{"artifact_signature", "sha256:" + std::string(63, 'e')}})})}}),
       "malformed: artifact_signature"},
      {"lane transport", service({{"lanes", Json::array({with(http_lane, {{"transport", "grpc"}})})}}),
       "unsupported_feature: lane.transport"},
      {"empty interface", Json{{"interface", ""}, {"service", Json::object()}}, "malformed: interface"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(cap::parse_service_contract(c.value)), c.expected) << c.name;
  auto read = cap::parse_service_contract(service({}));
  ASSERT_TRUE(read.has_value());
  // Lanes keep the order of the document, so index 1 is the relay lane. The kind is optional
  // because an http lane has none.
  EXPECT_EQ(read->lanes.at(1).result_kind, std::optional<std::uint16_t>(26910));
  EXPECT_EQ(read->versions.at("receipt"), "r");
}

TEST(CapabilityDefinitions, PaymentTerms) {
  // An absent member is malformed, while a known member with an unknown value is an unsupported
  // feature; with both faults, method is reported ahead of flow. A receiver counts as repeated
  // when network and key both match, so one key may serve two networks. Recovery "none" wants a
  // null contract and provider-contract-v1 wants a schema object; the opposite pairings are
  // malformed. A merchant has 1 to 128 characters, and non-ASCII text is refused.
  const std::vector<Case> cases = {
      {"terms", terms(), ""},
      {"protocol", terms({{"protocol", "x402-v1"}}), "unsupported_feature: x402.protocol"},
      {"lower-case asset", terms({{"asset", "btc"}}), "unsupported_feature: x402.asset"},
      {"no flow", terms({{"flow", nullptr}}), "malformed: x402.flow"},
      {"no flow, bad method", terms({{"flow", nullptr}, {"method", "card"}}), "unsupported_feature: x402.method"},
      {"unknown key", terms({{"price", 1}}), "unsupported_feature: x402.price"},
      {"empty bindings", terms({{"bindings", Json::array()}}), "malformed: x402.bindings"},
      {"unknown binding", terms({{"bindings", {"grpc:1"}}}), "unsupported_feature: x402.bindings"},
      {"http binding on mcp", terms({{"bindings", {"http:1"}}}), "incompatible: x402.bindings"},
      {"binding twice", terms({{"bindings", {"mcp:1", "mcp:1"}}}), "incompatible: x402.bindings"},
      {"testnet", terms({{"receivers", Json::array({{{"network", kTestnet}, {"pay_to", kReceiver}}})}}), ""},
      {"one key on two networks",
       terms({{"receivers", Json::array({{{"network", kTestnet}, {"pay_to", kReceiver}},
                                         {{"network", kMainnet}, {"pay_to", kReceiver}}})}}),
       ""},
      {"same receiver twice",
       terms({{"receivers", Json::array({{{"network", kMainnet}, {"pay_to", kReceiver}},
                                         {{"network", kMainnet}, {"pay_to", kReceiver}}})}}),
       "malformed: x402.receivers"},
      {"upper-case network",
       terms({{"receivers",
               Json::array({{{"network", "lnbtc:000000000019D6689C085AE165831E93"}, {"pay_to", kReceiver}}})}}),
       "unsupported_feature: x402.receivers.network"},
      {"04 key", terms({{"receivers", Json::array({{{"network", kMainnet}, {"pay_to", "04" + hex64('c')}}})}}),
       "malformed: x402.receivers.pay_to"},
      {"64-character key", terms({{"receivers", Json::array({{{"network", kMainnet}, {"pay_to", hex64('c')}}})}}),
       "malformed: x402.receivers.pay_to"},
      {"receiver key",
       terms({{"receivers", Json::array({{{"network", kMainnet}, {"pay_to", kReceiver}, {"memo", 1}}})}}),
       "unsupported_feature: x402.receivers.memo"},
      {"merchant 128", terms({{"merchant", std::string(128, 'm')}}), ""},
      {"merchant 129", terms({{"merchant", std::string(129, 'm')}}), "malformed: x402.merchant"},
      {"merchant non-ASCII", terms({{"merchant", "caf\xc3\xa9"}}), "malformed: x402.merchant"},
      {"empty merchant", terms({{"merchant", ""}}), "malformed: x402.merchant"},
      {"recovery with contract", terms({{"recovery_contract", kSchema}}), "malformed: x402.recovery_contract"},
      {"no recovery contract", terms({{"recovery_contract", nullptr}}), "malformed: x402.recovery_contract"},
      {"provider contract", terms({{"recovery", "provider-contract-v1"}, {"recovery_contract", kSchema}}), ""},
      {"provider contract null", terms({{"recovery", "provider-contract-v1"}}), "malformed: artifact object"},
  };
  // The transport is fixed to mcp here, which is why the http:1 binding is incompatible in this
  // table.
  for (const Case& c : cases) EXPECT_EQ(verdict(cap::parse_x402(c.value, "mcp")), c.expected) << c.name;

  // Bindings against transports, and the recovery modes of the relay binding.
  EXPECT_EQ(verdict(cap::parse_x402(terms(), "http")), "");
  EXPECT_EQ(verdict(cap::parse_x402(terms(), "nostr-cj")), "incompatible: x402.bindings");
  EXPECT_EQ(verdict(cap::parse_x402(terms(), "subprocess")), "incompatible: x402.bindings");
  // The relay binding and the native record go together. nostr:velquarine:1 refuses recovery
  // "none" and accepts native-record-v1, while the mcp binding does the reverse, so a recovery
  // value can't be judged without its binding.
  const Json relay = terms({{"bindings", {"nostr:velquarine:1"}}});
  EXPECT_EQ(verdict(cap::parse_x402(relay, "nostr-cj")), "unsupported_feature: x402.recovery");
  EXPECT_EQ(verdict(cap::parse_x402(with(relay, {{"recovery", "native-record-v1"}}), "nostr-cj")), "");
  EXPECT_EQ(verdict(cap::parse_x402(terms({{"recovery", "native-record-v1"}}), "mcp")),
            "unsupported_feature: x402.recovery");
}

TEST(CapabilityDefinitions, Cover) {
  // `minimum` lists the bounds that must be enforced and `bounds` the levels that the definition
  // declares for them. Both pass through parse_definition first, so they need valid bound names
  // and levels. The remaining support fields are there because the parser requires them.
  const auto definition_with = [](const Json& minimum, const Json& bounds) {
    return *cap::parse_definition(definition({{"minimum", minimum},
                                              {"support",
                                               {{"bounds", bounds},
                                                {"cancellation", "cooperative"},
                                                {"idempotency", "none"},
                                                {"evidence", Json::array()}}}}));
  };
  // The ceiling stays at its default of 10 in the calls below.
  const auto assignment = [](const char* bound, const char* assurance, std::uint64_t ceiling = 10) {
    return *body::parse_bound(
        Json{{"bound", bound}, {"ceiling", ceiling}, {"assurance", assurance}, {"mechanism", "m"}});
  };
  // calls is declared "enforced" and fuel is not declared at all, which decides what cover asks
  // for: trusted_executor is enough for calls, but fuel needs host. The ceilings of 10 are far
  // below the minimum of 1000 and both bounds still count as covered, so the verdict depends on
  // who enforces a bound and not on the amounts.
  const cap::Definition d = definition_with({{"fuel", 1000}, {"calls", 1000}}, {{"calls", "enforced"}});
  const std::vector<body::BoundAssignment> both = {assignment("calls", "trusted_executor"), assignment("fuel", "host")};
  EXPECT_EQ(verdict(cap::cover(d, both)), "");
  // Leaves fuel without an assignment. That has its own message, apart from the next case, where
  // fuel is assigned but to too weak a mechanism.
  EXPECT_EQ(verdict(cap::cover(d, std::vector{assignment("calls", "trusted_executor")})),
            "cannot_enforce: minimum fuel");
  EXPECT_EQ(verdict(cap::cover(d, std::vector{assignment("calls", "host"), assignment("fuel", "trusted_executor")})),
            "cannot_enforce: minimum fuel needs a host mechanism");
  // calls is visited before fuel, whatever order the document gives.
  EXPECT_EQ(verdict(cap::cover(d, {})), "cannot_enforce: minimum calls");
  // With no minimum there is nothing to cover, so an empty list of assignments passes.
  EXPECT_EQ(verdict(cap::cover(definition_with(Json::object(), Json::object()), {})), "");
}

}  // namespace capability_test
