/*
 * Checks how a mode and an ordered list of provider keys turn into a payer, chat doors, a decision
 * failover, user-facing failure lines and JSON. Most tests build an Access with mine(), ask it one
 * question and compare the whole answer as text or values. Door answers come in two layers: the
 * outer one is empty when the mode is ours, and the inner one holds either the doors or a failure.
 * Expected addresses are read from a default Endpoints, so the tests pin which address goes with
 * which provider and not its spelling.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model_access/access.h"
#include "orwick/doors.h"
#include "platform/json_text.h"

namespace model_access {
namespace {

using access::Access;
using access::ChatModels;
using Json = nlohmann::ordered_json;

// Keys are added in list order, which the first-key cases depend on. Passing Mode::ours still
// stores the keys, so a test can show that the mode outweighs them.
Access mine(std::vector<std::pair<Provider, std::string>> keys, Mode mode = Mode::mine) {
  Access a;
  a.mode = mode;
  for (auto& [provider, text] : keys) a.keys.add(provider, ApiKey(text));
  return a;
}

// "provider model base key" for each door, to compare door lists at a glance.
std::vector<std::string> describe(const std::vector<access::ChatDoor>& doors) {
  std::vector<std::string> out;
  for (const auto& d : doors) {
    out.push_back(std::string(to_string(d.provider)) + " " + d.model + " " + d.base + " " + std::string(d.key.text()));
  }
  return out;
}

const ChatModels kDefault{ChatModels::Default{}};
const std::string kOpenRouter = Endpoints{}.openrouter_api;
const std::string kVercel = Endpoints{}.vercel_api;

// A fingerprint is the first eight hex digits of the SHA-256 of the trimmed text: "abc" hashes to
// ba7816bf..., and the padded forms must give the same print.
TEST(ModelAccess, Fingerprint) {
  EXPECT_EQ(fingerprint("abc"), "ba7816bf");
  EXPECT_EQ(fingerprint("   abc\n"), "ba7816bf");
  // The literal is split because a hex escape takes every hex digit that follows, so "\xA0abc"
  // would swallow the letters a, b and c. The bytes are U+00A0 in front and U+2003 behind.
  EXPECT_EQ(fingerprint("\xC2\xA0"
                        "abc\xE2\x80\x83"),
            "ba7816bf");  // Unicode white space
  EXPECT_EQ(ApiKey(" abc ").fingerprint(), "ba7816bf");
}

TEST(ModelAccess, PaidNamesTheFirstKeyOfEachProviderInOrder) {
  // Prints follow provider order, not insertion order: vantelby goes in first but comes out after
  // openrouter, and "second" leaves no print because openrouter already has "abc".
  auto [paid, prints] =
      mine({{Provider::vantelby, "v"}, {Provider::openrouter, "abc"}, {Provider::openrouter, "second"}}).paid();
  EXPECT_EQ(paid, Paid::theirs);
  EXPECT_EQ(prints,
            (std::vector<KeyPrint>{{Provider::openrouter, "ba7816bf"}, {Provider::vantelby, fingerprint("v")}}));

  // The mode alone decides who pays, so theirs holds even with no key to name.
  auto [no_keys_paid, no_prints] = mine({}).paid();
  EXPECT_EQ(no_keys_paid, Paid::theirs);
  EXPECT_TRUE(no_prints.empty());

  // A key is present here, yet no print may be reported when the payer is ours.
  auto [ours, none] = mine({{Provider::openrouter, "abc"}}, Mode::ours).paid();
  EXPECT_EQ(ours, Paid::ours);
  EXPECT_TRUE(none.empty());
}

TEST(ModelAccess, ChatDoors) {
  struct Case {
    std::string name;
    Access access;
    ChatModels models;
    std::vector<std::string> doors;  // empty: NoDoor
    std::string no_door;
  };
  // Doors are ordered by model first, then by provider with openrouter ahead of vercel.
  // Both{"openrouter/auto", "m"} therefore gives auto on openrouter, m on openrouter, m on vercel,
  // while Both{"m", "m"} collapses to one door per provider.
  const std::vector<Case> cases = {
      {"vantelby alone opens no chat door",
       mine({{Provider::vantelby, "k"}}),
       kDefault,
       {},
       "Your keys can't use openai/text-embedding-3-small."},
      {"no keys", mine({}), kDefault, {}, "Your keys can't use openai/text-embedding-3-small."},
      {"vercel serves no stealth model",
       mine({{Provider::vercel, "k"}}),
       ChatModels{ChatModels::Named{"stealth/fox"}},
       {},
       "Your keys can't use stealth/fox."},
      {"vercel serves the default model",
       mine({{Provider::vercel, "k"}}),
       kDefault,
       {"vercel openai/text-embedding-3-small " + kVercel + " k"},
       ""},
      {"openrouter before vercel",
       mine({{Provider::vercel, "v"}, {Provider::openrouter, "o"}}),
       kDefault,
       {"openrouter openai/text-embedding-3-small " + kOpenRouter + " o",
        "vercel openai/text-embedding-3-small " + kVercel + " v"},
       ""},
      {"the same model twice",
       mine({{Provider::openrouter, "o"}, {Provider::vercel, "v"}}),
       ChatModels{ChatModels::Both{"m", "m"}},
       {"openrouter m " + kOpenRouter + " o", "vercel m " + kVercel + " v"},
       ""},
      {"two models, one only on openrouter",
       mine({{Provider::openrouter, "o"}, {Provider::vercel, "v"}}),
       ChatModels{ChatModels::Both{"openrouter/auto", "m"}},
       {"openrouter openrouter/auto " + kOpenRouter + " o", "openrouter m " + kOpenRouter + " o",
        "vercel m " + kVercel + " v"},
       ""},
      {"only the first key of a provider",
       mine({{Provider::openrouter, "first"}, {Provider::openrouter, "second"}}),
       kDefault,
       {"openrouter openai/text-embedding-3-small " + kOpenRouter + " first"},
       ""},
  };
  for (const auto& c : cases) {
    auto answer = c.access.chat(c.models);
    // The outer layer must be filled before the inner one is read. A failed ASSERT leaves the test
    // function, so later cases don't run; the case name tells which one stopped it.
    ASSERT_TRUE(answer.has_value()) << c.name;
    if (c.doors.empty()) {
      ASSERT_FALSE(answer->has_value()) << c.name;
      EXPECT_EQ(answer->error().line(), c.no_door) << c.name;
    } else {
      ASSERT_TRUE(answer->has_value()) << c.name;
      EXPECT_EQ(describe(**answer), c.doors) << c.name;
    }
  }
  // With mode ours the outer layer is empty even though the key could open a door, which is
  // distinct from the NoDoor failure above.
  EXPECT_FALSE(mine({{Provider::openrouter, "o"}}, Mode::ours).chat(kDefault).has_value());
}

// The order here differs from chat: vantelby, then vercel, then openrouter, whatever order the
// keys came in. Four keys over three providers give three doors, and the fingerprint is that of
// the first door's key, "abc" in each case.
TEST(ModelAccess, DecisionDoorsJoinTheKeysIntoOneFailover) {
  struct Case {
    Access access;
    std::vector<std::string> doors;  // "name url naming", in order
    std::string fingerprint;
  };
  const Endpoints e;
  const std::string vercel = e.vercel_origin + " " + e.vercel_origin + "/vantelby/v1/kelthorne Gateway";
  const std::string openrouter = e.openrouter_origin + " " + e.openrouter_origin + "/api/alpha/decisions OpenRouter";
  const std::string vantelby = e.vantelby_api + " " + e.vantelby_api + " Canonical";
  const std::vector<Case> cases = {
      {mine({{Provider::vantelby, "abc"}}), {vantelby}, "ba7816bf"},
      {mine({{Provider::openrouter, "o1"},
             {Provider::vantelby, "abc"},
             {Provider::vercel, "v"},
             {Provider::openrouter, "o2"}}),
       {vantelby, vercel, openrouter},
       "ba7816bf"},
      {mine({{Provider::openrouter, "abc"}}), {openrouter}, "ba7816bf"},
  };
  for (const Case& c : cases) {
    auto answer = c.access.decisions();
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    const auto& doors = **answer;
    EXPECT_EQ(doors.fingerprint, c.fingerprint);
    EXPECT_EQ(doors.primary, doors.providers.front());
    EXPECT_EQ(doors.providers.size(), c.doors.size());
    // The base URL stays the vantelby one even when openrouter holds the only key; the addresses
    // in use are those of the doors in the failover.
    EXPECT_EQ(doors.config.base_url(), e.vantelby_api);
    EXPECT_EQ(doors.config.timeout(), orwick::duration::Duration::from_secs(30));
    // A single key is wrapped in a Failover too. The pointer cast yields null for any other
    // exchange type, which the next line turns into a test failure. The pointer owns nothing, so
    // answer has to stay alive while it is used.
    const auto* failover = dynamic_cast<const orwick::doors::Failover*>(doors.config.exchange().get());
    ASSERT_NE(failover, nullptr);
    EXPECT_FALSE(failover->primary_timeout.has_value());
    std::vector<std::string> described;
    for (const auto* door : failover->order()) {
      described.push_back(door->door + " " + door->url + " " + std::string(orwick::doors::debug(door->naming)));
    }
    EXPECT_EQ(described, c.doors);
  }
  // The first openrouter key opens the door.
  auto two = mine({{Provider::openrouter, "o1"}, {Provider::openrouter, "o2"}}).decisions();
  const auto* failover = dynamic_cast<const orwick::doors::Failover*>((*two)->config.exchange().get());
  EXPECT_EQ(failover->primary().key.own_key()->key.expose(), "o1");

  // Having no keys in mode mine is a failure with a line to show, while mode ours, checked last,
  // gives an empty outer layer.
  auto none = mine({}).decisions();
  ASSERT_TRUE(none.has_value());
  ASSERT_FALSE(none->has_value());
  EXPECT_EQ(none->error().line(), "Your keys can't use Orwick.");
  EXPECT_FALSE(mine({{Provider::vantelby, "k"}}, Mode::ours).decisions().has_value());
}

// These sentences are compared word for word. They use display names such as "Vercel AI Gateway",
// not the lowercase names found in JSON.
TEST(ModelAccess, FailureLines) {
  const std::pair<Failure, std::string> cases[] = {
      {{Failure::KeyRefused{Provider::openrouter}}, "Your OpenRouter key was refused. Update it in Settings."},
      {{Failure::OutOfCredits{Provider::vercel}},
       "Your Vercel AI Gateway account is out of credits. Add credits there, or switch to Velquarine in Settings."},
      {{Failure::RateLimited{Provider::vantelby}}, "Vantelby is rate-limiting your key; try again shortly."},
      {{Failure::Unusable{"Orwick"}}, "Your keys can't use Orwick."},
      {{Failure::Unreachable{Provider::openrouter}}, "Couldn't reach OpenRouter; try again."},
  };
  for (const auto& [failure, line] : cases) EXPECT_EQ(failure.line(), line);
  std::ostringstream shown;
  // Streaming a NoDoor prints the line of the failure it wraps.
  shown << access::NoDoor{{Failure::Unusable{"Orwick"}}};
  EXPECT_EQ(shown.str(), "Your keys can't use Orwick.");
}

TEST(ModelAccess, CurrentStartsEmpty) {
  // With nothing set up by this test, the current access is mode ours without keys, so paid()
  // answers ours.
  const Access a = current();
  EXPECT_EQ(a.mode, Mode::ours);
  EXPECT_TRUE(a.keys.entries().empty());
  EXPECT_EQ(a.paid().first, Paid::ours);
}

TEST(ModelAccess, RecordsJson) {
  const KeyPrint print{Provider::vercel, "0123abcd"};
  // An exact string can be compared because ordered_json keeps insertion order, so provider has to
  // be written before fingerprint.
  EXPECT_EQ(platform::json::compact(to_json(print)), R"({"provider":"vercel","fingerprint":"0123abcd"})");
  EXPECT_EQ(key_print_from_json(to_json(print)), print);
  EXPECT_EQ(mode_from_json(Json("mine")), Mode::mine);
  EXPECT_EQ(paid_from_json(Json("theirs")), Paid::theirs);

  struct Bad {
    std::string json;
    std::string error;
  };
  // Each text is valid JSON, so the error comes from the record reader and not from the parser. An
  // extra member, a missing one and an unknown provider are each refused with an exact message.
  const Bad bad[] = {
      {R"({"provider":"vercel","fingerprint":"x","extra":1})",
       "unknown field `extra`, expected `provider` or `fingerprint`"},
      {R"({"provider":"vercel"})", "missing field `fingerprint`"},
      {R"({"provider":"anthropic","fingerprint":"x"})",
       "unknown variant `anthropic`, expected one of `openrouter`, `vercel`, `vantelby`"},
  };
  for (const auto& b : bad) {
    auto r = key_print_from_json(Json::parse(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error(), b.error);
  }
  // The two enums share "ours" but not their other word: a mode is "mine", a payer is "theirs",
  // and neither reader accepts the other's.
  EXPECT_FALSE(mode_from_json(Json("theirs")));
  EXPECT_FALSE(paid_from_json(Json("mine")));
}

// A record that carries who paid, as an execution result does.
struct Payment {
  std::optional<Paid> payer;
  std::vector<KeyPrint> prints;
};

Result<Payment> read_payment(const std::string& text) {
  Payment p;
  // The field readers write into p while the record is read, so p is returned only on success and
  // a half-filled one never gets out. Json::parse throws on malformed text, so callers pass valid
  // JSON.
  auto r = platform::record::read(Json::parse(text), {"Payment", false, true},
                                  {payer_field(p.payer), payer_keys_field(p.prints)});
  if (!r) return std::unexpected(r.error());
  return p;
}

TEST(ModelAccess, PaymentMembersOfAResult) {
  auto empty = read_payment("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payer, std::nullopt);
  EXPECT_TRUE(empty->prints.empty());
  // An explicit null reads the same as an absent payer.
  auto null_payer = read_payment(R"({"payer":null})");
  ASSERT_TRUE(null_payer);
  EXPECT_EQ(null_payer->payer, std::nullopt);

  // The fingerprint stands before the provider here to show that member order doesn't matter when
  // reading.
  auto full = read_payment(R"({"payer":"theirs","payer_keys":[{"fingerprint":"ba7816bf","provider":"openrouter"}]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->payer, Paid::theirs);
  EXPECT_EQ(full->prints, (std::vector<KeyPrint>{{Provider::openrouter, "ba7816bf"}}));
  // Strictness reaches into the list: one unknown member in a single print fails the whole record.
  EXPECT_FALSE(read_payment(R"({"payer_keys":[{"provider":"openrouter","fingerprint":"a","x":1}]})"));

  Json written = Json::object();
  // Empty parts are left out instead of being written as null or [], so no payer and no prints
  // leave the object as {}.
  put_payment(written, Paid::ours, {});
  EXPECT_EQ(platform::json::compact(written), R"({"payer":"ours"})");
  Json none = Json::object();
  put_payment(none, std::nullopt, {});
  EXPECT_EQ(platform::json::compact(none), "{}");
  Json both = Json::object();
  put_payment(both, Paid::theirs, full->prints);
  EXPECT_EQ(platform::json::compact(both),
            R"({"payer":"theirs","payer_keys":[{"provider":"openrouter","fingerprint":"ba7816bf"}]})");
}

TEST(ModelAccess, KeysLeaveNothingBehindWhenMoved) {
  // The text is long because short strings usually sit inside the string object, where a move
  // copies the characters instead of handing over a heap buffer.
  ApiKey key("a-long-key-that-does-not-fit-in-a-small-string");
  ApiKey moved(std::move(key));
  EXPECT_EQ(moved.text(), "a-long-key-that-does-not-fit-in-a-small-string");
  // The standard promises only a valid, unspecified value for a moved-from std::string, so being
  // empty is a guarantee ApiKey itself has to keep.
  EXPECT_TRUE(key.text().empty());  // NOLINT: reading the moved-from key is the point
  ApiKey copy("short");
  // Assigning a long key over a short one must replace the text completely and leave the source
  // readable.
  copy = moved;
  EXPECT_EQ(copy.text(), moved.text());
}

}  // namespace
}  // namespace model_access
