/*
 * Checks which decision route is picked for a given set of variables, caller's base and user
 * access, and how a call's outcome lands in a decision record. Tests of the choice feed a map
 * through lookup_of into oh::resolve with loopback settings, then inspect the route's description
 * and the dynamic type of its exchange without making a call. A few make real calls against a
 * closed port or a loopback server, to see which service an error or answer is credited to. The
 * later tests hand prepared outcomes to oh::served, oh::paid and oh::decision_record. The current
 * model access lives outside the fixtures, so they clear it and a test that sets it affects
 * whatever resolves next.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model_access/access.h"
#include "orwick/doors.h"
#include "orwick_hosted/hosted.h"
#include "orwick_hosted/relay.h"
#include "orwick_hosted/resolve.h"
#include "orwick_hosted/served.h"
#include "orwick_hosted/shadow.h"
#include "orwick_hosted/velquarine.h"
#include "support/closed_port.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace oh = orwick_hosted;
namespace od = orwick::doors;
using Json = nlohmann::ordered_json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::TempDir;

// A valid x-only public key (of the secret key 3), for routes that build a relay exchange.
constexpr std::string_view kWorker = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

// Every address gets its own port, so an address in an assertion tells which service was chosen.
// The worker must be a valid public key, because building a hosted route checks it and fails on
// anything else.
oh::Settings loopback_settings() {
  oh::Settings s;
  s.endpoints.vantelby_api = "http://127.0.0.1:9";
  s.endpoints.vercel_origin = "http://127.0.0.1:10";
  s.endpoints.openrouter_origin = "http://127.0.0.1:11";
  s.decisions_api = "http://127.0.0.1:12";
  s.relay = "ws://127.0.0.1:13";
  s.worker = std::string(kWorker);
  return s;
}

// The map is moved into the closure, so the lookup owns its values and stays usable after the
// argument is gone. A name that isn't in the map gives nullopt, while one mapped to an empty
// string gives that string, so unset and blank can be tested apart.
oh::Lookup lookup_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Which route a resolution built, told by its description and its exchange.
std::string route_name(const oh::Route& route) {
  const auto& exchange = route.client.inner().exchange;
  // The description and the exchange are checked against each other. A name ending in "?" means
  // they disagree or the exchange is of another kind; no expected value has that form, so a
  // mismatch fails the comparison instead of passing as a known route.
  if (std::holds_alternative<oh::Via::Api>(route.via.form)) {
    return dynamic_cast<const oh::VelquarineExchange*>(exchange.get()) ? "ours" : "api?";
  }
  if (std::holds_alternative<oh::Via::Hosted>(route.via.form)) {
    return dynamic_cast<const oh::RelayExchange*>(exchange.get()) ? "hosted" : "hosted?";
  }
  // A direct route may have no exchange at all. This has to be tested before the casts below,
  // which give null for a null pointer and would let the route fall through to "direct?".
  if (!exchange) return "key alone";
  if (dynamic_cast<const oh::Shadowed*>(exchange.get())) return "orwick_first";
  if (dynamic_cast<const od::Failover*>(exchange.get())) return "with_backups";
  return "direct?";
}

// Returns the doors in the order they are tried, the primary first. A route without a Failover
// gives an empty list, so comparing against a full list also proves the exchange's type.
std::vector<std::string> door_names(const oh::Route& route) {
  std::vector<std::string> names;
  const auto* failover = dynamic_cast<const od::Failover*>(route.client.inner().exchange.get());
  if (failover == nullptr) return names;
  for (const od::Door* door : failover->order()) names.push_back(door->door);
  return names;
}

// GoogleTest builds a new fixture for each test, so the folder and the settings are private to it.
// A test may change settings before resolving without touching the others.
class ResolveTest : public ::testing::Test {
 protected:
  // Cleared before as well as after, because an access left behind by another test in the same
  // process would take part in the choice of route.
  void SetUp() override { model_access::set_current_for_tests(std::nullopt); }
  void TearDown() override { model_access::set_current_for_tests(std::nullopt); }

  std::expected<oh::Route, oh::Error> resolve(std::map<std::string, std::string> vars,
                                              std::optional<oh::Base> base = std::nullopt) {
    // The default base is worked out here, at call time, so it agrees with whatever the test has
    // put into settings by then.
    return oh::resolve(lookup_of(std::move(vars)), folder.path(), base.value_or(oh::engine_base(settings)),
                       oh::unchanged(), settings);
  }

  TempDir folder;
  oh::Settings settings = loopback_settings();
};

TEST_F(ResolveTest, ChoosesTheRouteByModeKeyAndSwitch) {
  struct Case {
    std::string mode;  // VELQUARINE_DECISIONS, "" for unset
    bool key;
    bool off;
    std::string expected;  // a route name, or the start of the message
  };
  // With no mode set, a key alone does not move the route away from the maker's API; the off
  // switch does, giving "orwick_first". The "orwick" mode puts the vendor first whenever there is
  // a key. In legacy mode the hosted service is the only backup here, so switching it off leaves
  // "key alone". Without a key, off leaves nothing to build, and the message says "keyless" or
  // "hosted" according to the mode.
  const std::vector<Case> cases = {
      {"", true, false, "ours"},
      {"", true, true, "orwick_first"},
      {"", false, false, "ours"},
      {"", false, true,
       "no Vantelby key here, and VELQUARINE_ORWICK_HOSTED=off turns the keyless decision service off"},
      {"sorvane", false, false, "ours"},
      {"orwick", true, false, "orwick_first"},
      {"orwick", true, true, "orwick_first"},
      {"orwick", false, false, "ours"},
      {"orwick", false, true,
       "no Vantelby key here, and VELQUARINE_ORWICK_HOSTED=off turns the keyless decision service off"},
      {"legacy", true, false, "with_backups"},
      {"legacy", true, true, "key alone"},
      {"legacy", false, false, "hosted"},
      {"legacy", false, true,
       "no Vantelby key here, and VELQUARINE_ORWICK_HOSTED=off turns the hosted decision service off"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (!c.mode.empty()) vars["VELQUARINE_DECISIONS"] = c.mode;
    if (c.key) vars["VANTELBY_API_KEY"] = "vk-1";
    // The padding is deliberate: the switch has to be recognised after trimming.
    if (c.off) vars["VELQUARINE_ORWICK_HOSTED"] = " off ";
    auto resolved = resolve(vars);
    const std::string label = c.mode + (c.key ? " key" : " no key") + (c.off ? " off" : "");
    // The expected text itself decides whether a row should fail. A new failing row whose message
    // starts differently would be taken for a route name and needs this condition widened.
    if (c.expected.starts_with("no Vantelby")) {
      ASSERT_FALSE(resolved.has_value()) << label;
      EXPECT_EQ(resolved.error().message(), c.expected) << label;
    } else {
      // The streamed part runs only when the assertion fails, so error() is not called on a result
      // that holds a value. The same holds for the other assertions of this form.
      ASSERT_TRUE(resolved.has_value()) << label << ": " << resolved.error().message();
      EXPECT_EQ(route_name(*resolved), c.expected) << label;
    }
  }
}

TEST_F(ResolveTest, TheMakersApiIsTheDefaultWithoutAKey) {
  auto resolved = resolve({});
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->via.display(), "the Velquarine decision API at http://127.0.0.1:12");
  EXPECT_EQ(resolved->client.inner().base_url, "http://127.0.0.1:12");
  EXPECT_EQ(resolved->client.inner().model, "orwick-latest");
  EXPECT_EQ(resolved->client.inner().timeout, orwick::duration::Duration::from_secs(30));
  EXPECT_EQ(resolved->client.service(), "Velquarine decision API at http://127.0.0.1:12");
  const auto* api = dynamic_cast<const oh::VelquarineExchange*>(resolved->client.inner().exchange.get());
  ASSERT_NE(api, nullptr);
  // The order is none while no mode is set; naming the "sorvane" mode below is what changes it,
  // though both cases build the same type of exchange.
  EXPECT_EQ(api->order, oh::VelquarineExchange::Order::none);

  auto sorvane =
      resolve({{"VELQUARINE_DECISIONS", "sorvane"}, {"VELQUARINE_DECISIONS_URL", " http://127.0.0.1:14/// "}});
  ASSERT_TRUE(sorvane.has_value());
  EXPECT_EQ(sorvane->client.inner().base_url, "http://127.0.0.1:14");
  EXPECT_EQ(dynamic_cast<const oh::VelquarineExchange*>(sorvane->client.inner().exchange.get())->order,
            oh::VelquarineExchange::Order::sorvane);
}

TEST_F(ResolveTest, OrwickFirstPutsTheTrimmedKeyBeforeTheMakersApi) {
  auto resolved = resolve({{"VELQUARINE_DECISIONS", "orwick"}, {"VANTELBY_API_KEY", "  vk-spaced \n"}});
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->via.display(), "Vantelby directly, key from $VANTELBY_API_KEY");
  EXPECT_EQ(resolved->client.inner().base_url, settings.endpoints.vantelby_api);
  EXPECT_EQ(resolved->client.doors(), "doors http://127.0.0.1:9 \u2192 http://127.0.0.1:12");
  // The default route names the maker's API as its service. Here the client starts at the vendor,
  // so it has no service to name up front, and the maker's address shows only in the list of
  // doors.
  EXPECT_FALSE(resolved->client.service().has_value());
}

TEST_F(ResolveTest, TheLegacyModeListsTheBackupDoorsInOrder) {
  auto resolved = resolve({{"VELQUARINE_DECISIONS", "legacy"},
                           {"VANTELBY_API_KEY", "vk"},
                           {"AI_GATEWAY_API_KEY", "gw"},
                           {"OPENROUTER_API_KEY", "or"}});
  ASSERT_TRUE(resolved.has_value());
  // The expected order is the vendor, the gateway, OpenRouter and last the hosted service, which
  // needs no key of its own kind in the environment.
  EXPECT_EQ(door_names(*resolved), (std::vector<std::string>{"http://127.0.0.1:9", "http://127.0.0.1:10",
                                                             "http://127.0.0.1:11", "ws://127.0.0.1:13"}));
  const auto* failover = dynamic_cast<const od::Failover*>(resolved->client.inner().exchange.get());
  // fallbacks() leaves out the primary, so index 0 is the second door. It holds the full address a
  // call goes to, where the door's name is just the origin.
  EXPECT_EQ(failover->fallbacks()[0].url, "http://127.0.0.1:10/vantelby/v1/kelthorne");
  EXPECT_EQ(failover->fallbacks()[1].url, "http://127.0.0.1:11/api/alpha/decisions");
  // The hosted fallback isn't reached by an HTTP address, so this field carries its description,
  // with the worker's key in full.
  EXPECT_EQ(failover->fallbacks()[2].url, fmt::format("hosted decision service {} on ws://127.0.0.1:13", kWorker));
  EXPECT_EQ(failover->primary_timeout, orwick::duration::Duration::from_secs(10));
  // The hosted door reads no key file until a call reaches it.
  EXPECT_FALSE(std::filesystem::exists(folder / "decision.key"));

  // The off switch removes just the hosted door. Backups that have a key of their own stay.
  auto only_gateway = resolve({{"VELQUARINE_DECISIONS", "legacy"},
                               {"VANTELBY_API_KEY", "vk"},
                               {"AI_GATEWAY_API_KEY", "gw"},
                               {"VELQUARINE_ORWICK_HOSTED", "off"}});
  ASSERT_TRUE(only_gateway.has_value());
  EXPECT_EQ(door_names(*only_gateway), (std::vector<std::string>{"http://127.0.0.1:9", "http://127.0.0.1:10"}));
  // The switch is case-sensitive: "OFF" does not count, so the hosted door remains and there are
  // two doors.
  auto upper_off =
      resolve({{"VELQUARINE_DECISIONS", "legacy"}, {"VANTELBY_API_KEY", "vk"}, {"VELQUARINE_ORWICK_HOSTED", "OFF"}});
  ASSERT_TRUE(upper_off.has_value());
  EXPECT_EQ(door_names(*upper_off).size(), 2u);
}

TEST_F(ResolveTest, ABaseOfItsOwnIsTheLegacyMode) {
  // Port 15 appears nowhere in the settings, so neither the maker's API nor the hosted service
  // answers for this base. It ends in a slash to show where that slash is kept and where it is
  // dropped.
  const oh::Base own{"http://127.0.0.1:15/", "orwick-1.13.0"};
  auto no_key = resolve({{"VELQUARINE_DECISIONS", "orwick"}}, own);
  ASSERT_FALSE(no_key.has_value());
  // The message repeats the base exactly as the caller gave it, slash included, whereas the keyed
  // client further down has it removed.
  EXPECT_EQ(no_key.error().message(),
            "no Vantelby key here, and the hosted decision service answers for http://127.0.0.1:9, not "
            "http://127.0.0.1:15/");
  // When the switch is off and the base is foreign, the switch is the reason reported.
  auto off = resolve({{"VELQUARINE_ORWICK_HOSTED", "off"}}, own);
  EXPECT_EQ(off.error().message(),
            "no Vantelby key here, and VELQUARINE_ORWICK_HOSTED=off turns the hosted decision service off");
  // The gateway key is present but adds no door, since backups are not offered for a base of the
  // caller's own. The route is the key with no exchange.
  auto keyed = resolve({{"VANTELBY_API_KEY", "vk"}, {"AI_GATEWAY_API_KEY", "gw"}}, own);
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(route_name(*keyed), "key alone");
  EXPECT_EQ(keyed->client.inner().base_url, "http://127.0.0.1:15");

  // The configured decisions URL as base follows VELQUARINE_DECISIONS.
  const oh::Base decisions{"http://127.0.0.1:16//", "m"};
  // The base ends in "//" and the variable doesn't, yet they count as the same address. The
  // comparison therefore ignores trailing slashes, and the keyless default applies again.
  auto api = resolve({{"VELQUARINE_DECISIONS_URL", "http://127.0.0.1:16"}}, decisions);
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(route_name(*api), "ours");
}

TEST_F(ResolveTest, TheHostedRouteMakesTheKeyOnceAndReadsItAfter) {
  auto first = resolve({{"VELQUARINE_DECISIONS", "legacy"}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The description for people cuts the worker's key to its first eight characters; service()
  // gives it whole.
  EXPECT_EQ(first->via.display(), "the Velquarine hosted decision service (f9308a01\u2026 on ws://127.0.0.1:13)");
  EXPECT_EQ(first->client.service(), fmt::format("hosted decision service {} on ws://127.0.0.1:13", kWorker));
  const std::string key = test_support::read_text(folder / "decision.key");
  ASSERT_EQ(key.size(), 65u);
  // A refused resolution is placed between the two good ones, so the last comparison also shows
  // that a failure leaves the stored key as it was.
  auto second = resolve({{"VELQUARINE_DECISIONS", "legacy"}, {"VELQUARINE_ORWICK_WORKER", "not-a-key"}});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "the decision worker's key not-a-key is not a public key");
  auto third = resolve({{"VELQUARINE_DECISIONS", "legacy"}});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(test_support::read_text(folder / "decision.key"), key);
}

TEST_F(ResolveTest, TheUsersOwnKeysComeFirst) {
  model_access::access::Access access;
  access.mode = model_access::Mode::mine;
  // OpenRouter is added first on purpose. The route still lists the vendor first, so the order
  // comes from the providers and not from the order of adding.
  access.keys.add(model_access::Provider::openrouter, model_access::ApiKey("or"));
  access.keys.add(model_access::Provider::vantelby, model_access::ApiKey("vk"));
  model_access::set_current_for_tests(access);
  // The lookup holds no key, so the keys can have come only from the access. The hosted door is
  // missing from the list even though nothing switched it off: with the user's own keys, only
  // their providers are doors.
  auto resolved = resolve({{"VELQUARINE_DECISIONS", "legacy"}});
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->via.display(), "Vantelby directly, key from your own keys (Vantelby, then OpenRouter)");
  EXPECT_EQ(door_names(*resolved), (std::vector<std::string>{"http://127.0.0.1:9", "http://127.0.0.1:11"}));

  // An empty key set in this mode is a refusal and not a return to the default. Without an access
  // set, the same empty lookup would give the maker's API.
  access.keys = model_access::Keys();
  model_access::set_current_for_tests(access);
  auto refused = resolve({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Your keys can't use Orwick.");
}

// What a caller tells apart when no route can be built: a route the settings turn
// off, the user's own access refusing, a setting that makes no route, and the
// decision key's trouble.
TEST_F(ResolveTest, FailuresHaveTheKindsCallersTellApart) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string key_file;  // "" none, "/" a folder in its place, else its content
    bool own_access = false;
    oh::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"keyless off", {{"VELQUARINE_ORWICK_HOSTED", "off"}}, "", false, oh::ErrorKind::Unavailable},
      {"hosted off",
       {{"VELQUARINE_DECISIONS", "legacy"}, {"VELQUARINE_ORWICK_HOSTED", "off"}},
       "",
       false,
       oh::ErrorKind::Unavailable},
      {"own access refuses", {}, "", true, oh::ErrorKind::Access},
      {"no worker key",
       {{"VELQUARINE_DECISIONS", "legacy"}, {"VELQUARINE_ORWICK_WORKER", "not-a-key"}},
       "",
       false,
       oh::ErrorKind::Invalid},
      {"decision key unreadable", {{"VELQUARINE_DECISIONS", "legacy"}}, "/", false, oh::ErrorKind::Io},
      {"decision key garbled", {{"VELQUARINE_DECISIONS", "legacy"}}, "not hex\n", false, oh::ErrorKind::Malformed},
  };
  for (const Case& c : cases) {
    // Each row has its own folder, because a decision key left by one row would be found by the
    // next and change its result.
    const TempDir own_folder;
    // A folder under the key's name makes reading fail with an I/O error. A file that is simply
    // absent would not do, as a new key is then made.
    if (c.key_file == "/") std::filesystem::create_directory(own_folder / "decision.key");
    else if (!c.key_file.empty()) own_folder.write("decision.key", c.key_file);
    model_access::access::Access access;
    access.mode = model_access::Mode::mine;
    if (c.own_access) model_access::set_current_for_tests(access);
    auto resolved = oh::resolve(lookup_of(c.vars), own_folder.path(), oh::engine_base(settings), oh::unchanged(),
                                settings);
    // Cleared straight after the call, so the next row starts without an access and the assertions
    // below can't leave the loop with one set.
    model_access::set_current_for_tests(std::nullopt);
    ASSERT_FALSE(resolved.has_value()) << c.name;
    EXPECT_EQ(resolved.error().kind(), c.kind) << c.name << ": " << resolved.error().message();
  }
}

// A judge's call on the maker's route whose service is down: the client's error
// still says so, and decisions count as unavailable; the same trouble on an
// address of the caller's own is the client's HTTP failure, which does not.
TEST_F(ResolveTest, AMakersRouteThatIsDownMakesDecisionsUnavailable) {
  // With no retries the client gives up after its first attempt, which keeps the test quick and
  // its error that of a single try.
  const oh::Configure once = [](orwick::config::Config config) {
    orwick::retry::RetryPolicy policy;
    policy.max_retries = 0;
    config.retry(std::move(policy));
    return config;
  };
  const auto questions = orwick::questions::Questions().with(
      "done", orwick::questions::Noul{orwick::questions::Entry("done?"), std::nullopt});
  const orwick::client::KelthorneRequest request(orwick::nip_dec::State{orwick::nip_dec::State::Text{"the state"}},
                                                 questions);
  // Nothing listens at this address, so connecting fails at once and the error comes from the
  // connection, not from a reply.
  auto ours = oh::resolve(lookup_of({{"VELQUARINE_DECISIONS_URL", test_support::closed_port_base()}}), folder.path(),
                          oh::engine_base(settings), once, settings);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  ASSERT_EQ(route_name(*ours), "ours");
  auto failed = ours->client.kelthorne(request);
  ASSERT_FALSE(failed.has_value());
  const auto reason = oh::unavailable(failed.error());
  ASSERT_TRUE(reason.has_value()) << failed.error().message();
  EXPECT_EQ(*reason, failed.error().message());
  EXPECT_TRUE(reason->starts_with("Decisions are unreachable: ")) << *reason;
  // Nothing of either call was sent: neither connected.
  EXPECT_TRUE(failed.error().never_connected()) << failed.error().message();

  // A closed port again, but now as the caller's own base with a key. That gives a plain client
  // without an exchange, and its error is not turned into "unavailable".
  auto direct = oh::resolve(lookup_of({{"VANTELBY_API_KEY", "k"}}), folder.path(),
                            oh::Base{test_support::closed_port_base(), "m"}, once, settings);
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  ASSERT_EQ(route_name(*direct), "key alone");
  auto refused = direct->client.kelthorne(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(oh::unavailable(refused.error()), std::nullopt) << refused.error().message();
  EXPECT_TRUE(refused.error().never_connected()) << refused.error().message();
}

TEST_F(ResolveTest, FindsTheLocalKeyInTheEnvironmentOrTheFile) {
  // No file, a key that isn't a string and a file that isn't JSON all mean "no key". None of them
  // is reported as an error.
  EXPECT_FALSE(oh::local_key(lookup_of({}), folder.path()).has_value());
  folder.write("orwick.json", R"({"api_key": 12})");
  EXPECT_FALSE(oh::local_key(lookup_of({}), folder.path()).has_value());
  folder.write("orwick.json", "{not json");
  EXPECT_FALSE(oh::local_key(lookup_of({}), folder.path()).has_value());
  folder.write("orwick.json", R"({"api_key": "  fk  ", "other": 1})");
  // A variable holding only white space counts as unset, so the file is read. Its value is
  // trimmed, "  fk  " to "fk", and other fields are ignored.
  auto from_file = oh::local_key(lookup_of({{"VANTELBY_API_KEY", " \t "}}), folder.path());
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(from_file->key.expose(), "fk");
  EXPECT_EQ(from_file->source, (folder / "orwick.json").string());
  // The file is still there with a usable key, so this shows that the environment wins over it.
  auto from_env = oh::local_key(lookup_of({{"VANTELBY_API_KEY", "ek"}}), folder.path());
  EXPECT_EQ(from_env->source, "$VANTELBY_API_KEY");
}

TEST(Via, ShowsTheRouteForPeople) {
  struct Case {
    oh::Via via;
    std::string expected;
  };
  // The worker's key is cut to eight characters, and a shorter one is shown whole, still with the
  // ellipsis. The last row has seven ASCII characters and a two-byte one: eight characters in nine
  // bytes. Cutting at eight bytes would split the last character and leave invalid UTF-8.
  const std::vector<Case> cases = {
      {oh::Via{oh::Via::Direct{"$VANTELBY_API_KEY"}}, "Vantelby directly, key from $VANTELBY_API_KEY"},
      {oh::Via{oh::Via::Api{"https://d"}}, "the Velquarine decision API at https://d"},
      {oh::Via{oh::Via::Hosted{"0123456789", "wss://r", "k"}},
       "the Velquarine hosted decision service (01234567\u2026 on wss://r)"},
      {oh::Via{oh::Via::Hosted{"0123", "wss://r", "k"}},
       "the Velquarine hosted decision service (0123\u2026 on wss://r)"},
      {oh::Via{oh::Via::Hosted{"0123456\xc3\xa9", "wss://r", "k"}},
       "the Velquarine hosted decision service (0123456\xc3\xa9\u2026 on wss://r)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.via.display(), c.expected);
  // Trimming covers Unicode spaces, here an em space and a no-break space, and text with nothing
  // else in it counts as absent.
  EXPECT_EQ(oh::present(std::string("\u2003 x \n")), "x");
  EXPECT_FALSE(oh::present(std::string(" \u00a0")).has_value());
}

TEST(VelquarineDir, IsTheDotFolderInTheUsersFolder) {
  TempDir home;
  test_support::EnvGuard env("HOME", home.path().string());
  EXPECT_EQ(oh::velquarine_dir(), home.path() / ".velquarine");
}

// One judge's call on the default route, answered by a loopback decision API.
TEST_F(ResolveTest, TheDecisionsUrlAloneAnswersAJudgesCall) {
  HttpServer api([](const HttpRequest&) {
    HttpReply reply;
    reply.body = R"({"model":"orwick-1.13","answers":{"done":{"type":"noul","noul":0.8}},"usage":{"input_tokens":5}})";
    return reply;
  });
  // Built-in addresses are used so that the variable alone leads the call to the loopback server.
  // If it were ignored, the server would see no request.
  oh::Settings defaults;  // the built-in addresses
  auto resolved = oh::resolve(lookup_of({{"VELQUARINE_DECISIONS_URL", api.base()}}), folder.path(),
                              oh::engine_base(defaults), oh::unchanged(), defaults);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  const auto questions = orwick::questions::Questions().with(
      "done", orwick::questions::Noul{orwick::questions::Entry("done?"), std::nullopt});
  orwick::client::KelthorneRequest request(orwick::nip_dec::State{orwick::nip_dec::State::Text{"the state"}},
                                           questions);
  auto answer = resolved->client.kelthorne(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_NEAR((*answer->noul("done"))->noul, 0.8, 1e-9);
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].path, "/v1/kelthorne");
  // The request carries the configured model name, although the reply names a more exact one.
  EXPECT_EQ(Json::parse(api.requests()[0].body)["model"], "orwick-latest");
}

// With the user's key and the keyless route off, the vendor comes first and the
// decisions URL backs it up: a refusal that the backup gave is told as the backup's,
// not as the vendor's, whose address the client carries.
TEST_F(ResolveTest, ARefusalOfTheBackupNamesTheBackup) {
  HttpServer vendor([](const HttpRequest&) {
    HttpReply reply;
    reply.status = 503;
    reply.body = R"({"error":{"code":"unavailable","message":"vendor busy"}})";
    return reply;
  });
  HttpServer maker([](const HttpRequest&) {
    HttpReply reply;
    reply.status = 500;
    reply.body = R"({"error":{"message":"the maker's service is down"}})";
    return reply;
  });
  // This must come before resolving, because engine_base and the route both take the vendor's
  // address from settings.
  settings.endpoints.vantelby_api = vendor.base();
  // Retries are off so that each server is asked once. Otherwise the counts at the end would
  // measure the retry policy as well as the fallback.
  const oh::Configure once = [](orwick::config::Config config) {
    orwick::retry::RetryPolicy policy;
    policy.max_retries = 0;
    config.retry(std::move(policy));
    return config;
  };
  auto resolved = oh::resolve(
      lookup_of(
          {{"VANTELBY_API_KEY", "k"}, {"VELQUARINE_ORWICK_HOSTED", "off"}, {"VELQUARINE_DECISIONS_URL", maker.base()}}),
      folder.path(), oh::engine_base(settings), once, settings);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  ASSERT_EQ(route_name(*resolved), "orwick_first");
  const auto questions = orwick::questions::Questions().with(
      "done", orwick::questions::Noul{orwick::questions::Entry("done?"), std::nullopt});
  orwick::client::KelthorneRequest request(orwick::nip_dec::State{orwick::nip_dec::State::Text{"the state"}},
                                           questions);
  auto answer = resolved->client.kelthorne(request);
  ASSERT_FALSE(answer.has_value());
  // The status and text are those of the backup's reply, 500, and not the vendor's 503, and the
  // service named is the one that sent them.
  EXPECT_EQ(answer.error().message(),
            fmt::format("POST /v1/kelthorne through Velquarine decision API at {}: 500 the maker's service is down",
                        maker.base()));
  // One request each proves that the vendor was really tried before the backup.
  EXPECT_EQ(vendor.requests().size(), 1u);
  EXPECT_EQ(maker.requests().size(), 1u);
}

// ---- the served-route record ----

orwick::client::Client direct_client(std::string base) {
  orwick::config::Config config;
  config.api_key("k").base_url(std::move(base)).default_model("orwick-latest");
  return *orwick::client::Client::create(std::move(config));
}

// The body goes through the library's own decoding, so it has to be a reply the client would
// accept. The header is added only when an id is given, which leaves a response without one for
// the other cases.
orwick::answers::KelthorneResponse response(std::string body, std::optional<std::string> request_id = std::nullopt) {
  orwick::answers::RawResponse raw;
  raw.status = 200;
  raw.body = std::move(body);
  if (request_id) raw.headers.append("x-vantelby-request-id", *request_id);
  return *orwick::answers::KelthorneResponse::decode(std::move(raw));
}

TEST(ServedRoute, ViaTellsLocalFromDirect) {
  struct Case {
    std::string base;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://192.168.1.5", "local"},        {"http://172.32.0.1", "direct"}, {"http://localhost:8080", "local"},
      {"http://10.1.2.3:1/x", "local"},       {"http://172.16.0.1", "local"},  {"http://[::1]:9000", "local"},
      {"https://api.vantelby.com", "direct"}, {"http://8.8.8.8", "direct"},    {"http://user@127.0.0.1:5", "local"},
  };
  for (const Case& c : cases) EXPECT_EQ(oh::via(direct_client(c.base)), c.expected) << c.base;
}

// There is no folder here. The tests pass a path that doesn't exist, so they can use only routes
// that build without a decision key file.
class ServedTest : public ::testing::Test {
 protected:
  void TearDown() override { model_access::set_current_for_tests(std::nullopt); }
  oh::Settings settings = loopback_settings();
};

TEST_F(ServedTest, AnAnswerFromTheMakersApiIsHostedAndOurs) {
  auto route = oh::resolve(lookup_of({}), "/nonexistent", oh::engine_base(settings), oh::unchanged(), settings);
  ASSERT_TRUE(route.has_value());
  atif::document::Decision record;
  const oh::Outcome answered = response(
      R"({"model":"orwick-1.13","answers":{},"usage":{"input_tokens":1000000},"service":{"exchange":"x","route":"r"}})",
      "rid");
  oh::served(record, route->client, answered, settings);
  EXPECT_EQ(record.via, "hosted");
  EXPECT_EQ(record.payer, "ours");
  EXPECT_EQ((*record.service)->dump(), R"({"exchange":"x","route":"r"})");
  EXPECT_EQ(record.request_id, "rid");
  // Missing counts are written as null instead of being left out. One million input tokens cost
  // 0.042 in the next check, so the rate applied is 0.042 per million.
  EXPECT_EQ((*record.usage)->dump(), R"({"input_tokens":1000000,"output_tokens":null,"cost":null})");
  EXPECT_NEAR(*record.cost_usd, 0.042, 1e-12);

  // A failed call: the service names the exchange; usage and cost stay as they were.
  atif::document::Decision failed;
  failed.request_id = "old";
  failed.cost_usd = 1.5;
  // The old request id is removed, since it belongs to an earlier call, and with no reply to name
  // an exchange the client's own service() text is used.
  oh::served(failed, route->client, std::unexpected(orwick::error::Error(orwick::error::Error::Timeout{})), settings);
  EXPECT_EQ((*failed.service)->dump(), R"({"exchange":"Velquarine decision API at http://127.0.0.1:12"})");
  EXPECT_FALSE(failed.request_id.has_value());
  EXPECT_EQ(failed.cost_usd, 1.5);
}

// The vendor's API is on 127.0.0.1 here, so its answers come "local".
TEST_F(ServedTest, AnAnswerFromTheVendorIsLocalUnlessItNamesAnExchange) {
  auto route = oh::resolve(lookup_of({{"VELQUARINE_DECISIONS", "orwick"}, {"VANTELBY_API_KEY", "vk"}}), "/nonexistent",
                           oh::engine_base(settings), oh::unchanged(), settings);
  ASSERT_TRUE(route.has_value());
  struct Case {
    std::string body;
    std::string via;
    bool service;
  };
  // Only an object under "service" turns the record to hosted. A plain string there is treated as
  // if the field were absent, so the address decides.
  const std::vector<Case> cases = {
      {R"({"model":"m","answers":{}})", "local", false},
      {R"({"model":"m","answers":{},"service":{"exchange":"api"}})", "hosted", true},
      {R"({"model":"m","answers":{},"service":"text"})", "local", false},
  };
  for (const Case& c : cases) {
    atif::document::Decision record;
    oh::served(record, route->client, response(c.body), settings);
    EXPECT_EQ(record.via, c.via) << c.body;
    EXPECT_EQ(record.service.has_value(), c.service) << c.body;
    EXPECT_FALSE(record.payer.has_value()) << c.body;
  }

  // OpenRouter is added first, yet the gateway's key is recorded as the payer, so the order of
  // adding doesn't decide here either. The record holds a fingerprint of eight hex digits and not
  // the key itself.
  model_access::access::Access access;
  access.mode = model_access::Mode::mine;
  access.keys.add(model_access::Provider::openrouter, model_access::ApiKey("or"));
  access.keys.add(model_access::Provider::vercel, model_access::ApiKey("abc"));
  atif::document::Decision record;
  oh::paid(record, route->client, access, settings);
  EXPECT_EQ(record.payer, "theirs");
  EXPECT_EQ(record.payer_provider, "vercel");
  EXPECT_EQ(record.payer_fingerprint, "ba7816bf");
}

TEST_F(ServedTest, ADecisionRecordNamesTheModelAskedOrAnswering) {
  const auto client = direct_client("http://192.168.0.2/");
  const Json body = Json::parse(R"({"state":"s","questions":{}})");
  // With no reply to name a model, the record falls back to the client's default model. The door
  // is the base address without its trailing slash.
  const auto failed = oh::decision_record("decision-judge", "judge", client, body,
                                          std::unexpected(orwick::error::Error::invalid("bad")), 12, settings);
  EXPECT_EQ(failed.id, "decision-judge");
  EXPECT_EQ(failed.name, "judge");
  EXPECT_EQ(failed.door, "http://192.168.0.2");
  EXPECT_EQ(failed.model, "orwick-latest");
  EXPECT_EQ(failed.error, "bad");
  // A failed call still sets the answers, to a JSON null, so the field can be dereferenced.
  EXPECT_TRUE(failed.answers->is_null());
  EXPECT_EQ(failed.via, "local");
  EXPECT_EQ(failed.latency_ms, 12u);
  EXPECT_TRUE(failed.attempts.empty());
  EXPECT_FALSE(failed.route.has_value());

  const auto answered = oh::decision_record(
      "decision-judge", "judge", client, body,
      response(R"({"model":"orwick-1.13","answers":{"a":{"type":"noul","noul":1}}})"), 3, settings);
  // Once there is a reply, the model it names replaces the one asked for.
  EXPECT_EQ(answered.model, "orwick-1.13");
  EXPECT_FALSE(answered.error.has_value());
  // The answers are written from the decoded values and not copied from the body: the integer 1
  // comes out as 1.0, and "noul" now stands before "type".
  EXPECT_EQ(answered.answers->dump(), R"({"a":{"noul":1.0,"type":"noul"}})");
}

}  // namespace
