// The experience events: envelope and field rules, quest versions and their
// acceptance blocks, the knowledge-transfer check, awards with their binding,
// revocations, achievement labels, trainer events, award keys and event pointers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "nostr/eval_ext.h"
#include "nostr/xp.h"
#include "nostr/xp/eval_check.h"
#include "nostr/xp/sorvane_check.h"
#include "nostr/xp/trainer.h"
#include "xp_fixtures.h"

namespace xp_quest_award_test {

namespace xp = nostr::xp;
using own_test::hex64;
using own_test::verdict;
using xp_test::Event;
using xp_test::Json;
using xp_test::Tag;

// ---- envelope and fields ----

TEST(XpEnvelope, OpensOnlyItsOwnWellFormedEvents) {
  const Event good = xp_test::quest_event(xp_test::transfer_body());
  const Json content = xp_test::content_of(good);
  // Signs the good content again under other tags, so a refusal comes from the tags and not from
  // the signature. The companion helper below keeps the good tags and signs raw text instead,
  // which lets a content that isn't an object reach the reader.
  const auto with_tags = [&](std::vector<Tag> tags) { return xp_test::sign(xp_test::kReferee, 30193, tags, content); };
  const auto with_content = [&](const std::string& text) {
    return own_test::sign(xp_test::kReferee, 30193, good.tags, text);
  };
  // Each copy changes one member of a content that otherwise opens, and the table signs it again,
  // so the verdict names the member that was changed.
  Json v2 = content;
  v2["v"] = 2;
  Json required = content;
  required["requires"] = Json::array({"x"});
  Json no_requires = content;
  no_requires.erase("requires");
  Json award_type = content;
  award_type["type"] = "award";
  // Two things are wrong here at once, the kind and the signature. The table expects the kind to
  // be named, which fixes the order: the kind is compared before the signature is looked at.
  Event broken = good;
  broken.kind = 30194;
  broken.sig = hex64('0') + hex64('0');
  // An empty want means the event is accepted; a refusal reads as a code, a colon and the detail.
  // The tests below use the same convention, so a changed error text breaks them as surely as a
  // changed rule.
  struct Case {
    std::string name;
    Event event;
    std::string want;
  } cases[] = {
      {"good", good, ""},
      {"award marker", with_tags({{"d", "transfer-demo@3"}, {"t", "vq:xp:award:v1"}}), "identity_mismatch: xp tag"},
      {"second marker", with_tags({{"d", "transfer-demo@3"}, {"t", "vq:xp:quest:v1"}, {"t", "vq:xp:quest:v2"}}),
       "identity_mismatch: xp tag"},
      {"capital topic", with_tags({{"d", "transfer-demo@3"}, {"t", "vq:xp:quest:v1"}, {"t", "Docker"}}),
       "malformed: t tag"},
      {"kind first", broken, "identity_mismatch: kind"},
      {"array", with_content("[]"), "malformed: quest"},
      {"version 2", xp_test::resign(xp_test::kReferee, good, v2), "unsupported_version: v"},
      {"requires", xp_test::resign(xp_test::kReferee, good, required), "unsupported_feature: requires"},
      {"no requires", xp_test::resign(xp_test::kReferee, good, no_requires), "malformed: requires"},
      {"type", xp_test::resign(xp_test::kReferee, good, award_type), "identity_mismatch: type"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(xp::open(c.event, 30193, "quest")), c.want) << c.name;
  // A t tag of the name alone is neither a marker nor a topic.
  std::vector<Tag> tags = good.tags;
  // The tag has a name but no second element. A reader that took element 1 without looking at the
  // size would read past the end of the vector, so the length has to be tested first.
  tags.push_back(Tag{"t"});
  EXPECT_EQ(verdict(xp::parse_quest(with_tags(tags))), "");
}

TEST(XpFields, SlugsBoundedTextsAddressesSeasonsAndTagSets) {
  // Digits may lead, and hyphens and underscores may stand inside a slug. The refused list below
  // shows the other side: not empty, no leading hyphen or underscore, no capitals, and 64
  // characters at most.
  for (const char* slug : {"s1", "2025-q3", "a_b"}) EXPECT_TRUE(xp::valid_slug(slug)) << slug;
  for (const std::string& slug :
       {std::string(), std::string("-a"), std::string("_a"), std::string("A1"), std::string(65, 'a')}) {
    EXPECT_FALSE(xp::valid_slug(slug)) << slug;
  }
  EXPECT_TRUE(xp::valid_slug(std::string(64, 'a')));

  std::string two_hundred;
  // The letter takes two bytes in UTF-8, so this text is 200 characters but 400 bytes. It passes a
  // limit of 200, which shows that the bound counts characters; one more letter makes 201 and is
  // refused.
  for (int i = 0; i < 200; ++i) two_hundred += "é";
  EXPECT_EQ(*xp::bounded(Json{{"title", two_hundred}}, "title", 200), two_hundred);
  EXPECT_EQ(verdict(xp::bounded(Json{{"title", two_hundred + "é"}}, "title", 200)), "limit_exceeded: title");
  // A text made up of a space, a newline and a no-break space counts as blank, so trimming ASCII
  // whitespace alone would let it through.
  EXPECT_EQ(verdict(xp::bounded(Json{{"title", " \n\u00a0"}}, "title", 200)), "malformed: title");
  // Blankness is judged on the text, but the text comes back with its outer spaces. Returning a
  // trimmed copy would no longer match what was signed.
  EXPECT_EQ(*xp::bounded(Json{{"title", " a "}}, "title", 200), " a ");

  // An address is a name, an at sign and a version. The version is plain decimal from 1 up,
  // without a sign or a leading zero, and must fit 64 unsigned bits: 18446744073709551615 is
  // accepted further down, and one more is refused instead of wrapping to 0.
  EXPECT_EQ(verdict(xp::valid_address("my.quest@1")), "");
  for (const char* bad : {"my.quest@0", "my.quest@01", "my.quest@+1", "my.quest@", "@1", "My@1", "my.quest",
                          "my.quest@18446744073709551616"}) {
    EXPECT_EQ(verdict(xp::valid_address(bad)), "malformed: quest address") << bad;
  }
  EXPECT_EQ(verdict(xp::valid_address("a@18446744073709551615")), "");

  const auto season = [](const std::string& text) { return verdict(xp::season(own_test::parse(text))); };
  EXPECT_EQ(season(R"({"id":"s1","opens_at":10,"closes_at":11})"), "");
  // The window must have some length: closing at 11 after opening at 10 is accepted, closing at 10
  // isn't.
  EXPECT_EQ(season(R"({"id":"s1","opens_at":10,"closes_at":10})"), "malformed: season window");
  // An extra member is refused even when the rest of the season is well formed, so a season can't
  // carry data that this reader would silently drop.
  EXPECT_EQ(season(R"({"id":"s1","name":"x","opens_at":10,"closes_at":11})"), "unsupported_feature: name");
  // JSON text 10.0 parses as a floating-point number, not an integer. The reader goes by the
  // parsed type and refuses it although the value is whole.
  EXPECT_EQ(season(R"({"id":"s1","opens_at":10.0,"closes_at":11})"), "malformed: opens_at");
  EXPECT_EQ(season(R"({"id":"S1","opens_at":10,"closes_at":11})"), "malformed: season.id");
  EXPECT_EQ(season("[]"), "malformed: season");

  // Five tags cover the edge cases together: b appears twice and is merged, the p tag without a
  // value is skipped, and the e tag has another name. The result is the sorted set of a and b.
  const Event tagged = own_test::sign(xp_test::kReferee, 1, {{"p", "b"}, {"p", "a"}, {"p", "b"}, {"p"}, {"e", "c"}},
                                      "");
  EXPECT_EQ(xp::tag_set(tagged, "p"), (std::set<std::string, std::less<>>{"a", "b"}));
  EXPECT_EQ(xp::coordinate(hex64('1'), "q@2"), "30193:" + hex64('1') + ":q@2");
}

TEST(XpPointers, XpAndEvaluationPointersCheckTheirKind) {
  const Json good = {{"id", hex64('1')}, {"pubkey", hex64('2')}, {"kind", 3189}};
  EXPECT_EQ(*xp::pointer(good, 3189, "evidence"), (nostr::kb::Pointer{hex64('1'), hex64('2')}));
  // The same pointer is well formed in both cases; what differs is the kind the caller asked for.
  // A mismatch therefore reports identity_mismatch with the caller's label, not malformed.
  Json other = good;
  other["kind"] = 3190;
  EXPECT_EQ(verdict(xp::pointer(other, 3189, "evidence")), "identity_mismatch: evidence.kind");
  Json upper = good;
  // Ids are compared as text elsewhere, so there has to be a single spelling: 64 hex digits in
  // capitals are refused rather than lowered.
  upper["id"] = std::string(64, 'A');
  EXPECT_EQ(verdict(xp::pointer(upper, 3189, "evidence")), "malformed: evidence");
  // Both id and kind are missing here and id is the one reported. For a missing member the message
  // gives the bare member name, without the caller's label.
  EXPECT_EQ(verdict(xp::pointer(Json{{"pubkey", hex64('2')}}, 3189, "evidence")), "malformed: id");

  namespace ev = nostr::eval_ext;
  Json relay = good;
  // The unknown member and the wrongly typed id are both present, and the unknown member wins.
  // Unknown names are thus looked for before the values of known ones are read.
  relay["relay"] = "wss://x";
  relay["id"] = 5;
  EXPECT_EQ(verdict(ev::event_pointer(relay, 3189, "supersedes")), "unsupported_feature: relay");
  EXPECT_EQ(verdict(ev::event_pointer(other, 3189, "supersedes")), "identity_mismatch: supersedes.kind");
  Json huge = good;
  // Nostr kinds stop at 65535, so 70000 is malformed in itself. It must not be reported as a mere
  // mismatch with 3189, nor be cut down to 16 bits, where it would become 4464.
  huge["kind"] = 70000;
  EXPECT_EQ(verdict(ev::event_pointer(huge, 3189, "supersedes")), "malformed: supersedes.kind");
  EXPECT_EQ(verdict(ev::event_pointer(Json::array(), 3189, "supersedes")), "malformed: supersedes");
  EXPECT_EQ(*ev::event_pointer(good, 3189, "x"), (ev::EventPointer{hex64('1'), hex64('2'), 3189}));
  // The reference lists its kind first and also carries a coordinate; the conversion reorders the
  // fields and leaves the coordinate out, since an event pointer compares by id, author and kind.
  EXPECT_EQ(ev::pointer_from(nostr::contracts::body::EventRef{3184, hex64('3'), hex64('4'), "30184:x:y"}),
            (ev::EventPointer{hex64('3'), hex64('4'), 3184}));
}

// ---- quest versions ----

TEST(XpQuest, BuilderAndReaderAgree) {
  const Json body = xp_test::transfer_body();
  auto built = xp::quest(body);
  ASSERT_TRUE(built) << verdict(built);
  // Building twice from one body must give equal results. Anything drawn from a clock or a random
  // source in the builder would break this.
  EXPECT_EQ(*xp::quest(body), *built);
  // The vector comparison fixes the order of the tags as well as their values. The season and rule
  // tags are derived from the body, and the reader checks them against the content again.
  EXPECT_EQ(built->tags, (std::vector<Tag>{{"d", "transfer-demo@3"},
                                           {"t", "vq:xp:quest:v1"},
                                           {"t", "vq:xp:season:s1"},
                                           {"t", "vq:xp:rule:kb-transfer"}}));
  const Json content = own_test::parse(built->content);
  // The keys are gathered in stored order, which means something only because Json keeps insertion
  // order. With sorted keys, version would come after completions and the next checks would fail.
  std::vector<std::string> keys;
  for (const auto& [k, v] : content.items()) keys.push_back(k);
  EXPECT_EQ(keys.back(), "completions");
  // The v member sits three places before the closing completions, so what the builder adds
  // follows the caller's own members rather than being mixed among them.
  EXPECT_EQ(keys[keys.size() - 4], "v");
  auto read = xp::parse_quest(xp_test::sign(xp_test::kReferee, *built));
  ASSERT_TRUE(read) << verdict(read);
  EXPECT_EQ(read->address, "transfer-demo@3");
  EXPECT_EQ(read->acceptance.min_pass_rate, 0.75);
  // The total is the sum over the roles, here 60 for the author and 40 for the runner. The award
  // limit below is empty because a quest with completions set to first has no max_awards.
  EXPECT_EQ(read->total(), 100U);
  EXPECT_EQ(read->award_limit(), std::nullopt);
  EXPECT_EQ(read->completions, "first");
  // Reading the bare content gives the same quest as reading the signed event, so the quest value
  // takes nothing from the envelope.
  EXPECT_EQ(*read, *xp::quest_body(content));

  // A present "completions" keeps its place.
  Json placed = {{"completions", "first"}};
  // The body is copied member by member after completions was inserted, which leaves completions
  // in front. The builder must then not move it to the end, where it puts the default.
  for (const auto& [k, v] : body.items()) placed[k] = v;
  EXPECT_EQ(own_test::parse(xp::quest(placed)->content).begin().key(), "completions");

  // Both ends of the season count as inside: 1000 and 2000 are accepted, 999 and 2001 are stale.
  // That differs from a half-open window, so a comparison changed by one here shifts who can earn.
  EXPECT_EQ(verdict(xp::in_season(*read, 1000)), "");
  EXPECT_EQ(verdict(xp::in_season(*read, 2000)), "");
  EXPECT_EQ(verdict(xp::in_season(*read, 999)), "stale: accepted outside season s1");
  EXPECT_EQ(verdict(xp::in_season(*read, 2001)), "stale: accepted outside season s1");
}

TEST(XpQuest, BodyRefusals) {
  using Edit = std::function<void(Json&)>;
  // Every edit starts from a fresh valid body, so the cases don't influence each other and can be
  // reordered freely.
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"v", [](Json& b) { b["v"] = 1; }, "malformed: v is set by the builder"},
      {"requires and type",
       [](Json& b) {
         // Both members belong to the builder and both are set here. Although type is inserted
         // first, requires is reported, so the order comes from the check and not from the body.
         b["type"] = "quest";
         b["requires"] = Json::array();
       },
       "malformed: requires is set by the builder"},
      {"per-awardee transfer",
       [](Json& b) {
         // A valid max_awards is set along with the policy, so the missing limit can't be the
         // reason for the refusal and the clash with the kb-transfer rule shows.
         b["completions"] = "per-awardee";
         b["max_awards"] = 3;
       },
       "unsupported_feature: completions: per-awardee doesn't apply to kb-transfer"},
      {"max_awards null", [](Json& b) { b["max_awards"] = nullptr; },
       "malformed: max_awards is for per-awardee quests"},
      {"zero award",
       [](Json& b) {
         // A role may not be the problem by itself; it is the sum of 0 that is refused, since such
         // a quest would award nothing.
         b["award"] = {{"author", 0}, {"runner", 0}};
       },
       "malformed: award"},
      {"1001",
       [](Json& b) {
         // Neither share is over the limit alone, but 600 + 401 = 1001 exceeds the 1000 a single
         // award may hand out. The bound applies to the sum.
         b["award"] = {{"author", 600}, {"runner", 401}};
       },
       "limit_exceeded: award"},
      {"no runner",
       [](Json& b) {
         b["award"] = {{"author", 600}};
       },
       "malformed: runner"},
      {"reviewer", [](Json& b) { b["award"]["reviewer"] = 1; }, "unsupported_feature: reviewer"},
      {"no reference", [](Json& b) { b.erase("reference"); }, "malformed: reference"},
      {"usd",
       [](Json& b) {
         b["reference"] = {{"label", "l"}, {"usd", -1}, {"seconds", nullptr}, {"source", nullptr}};
       },
       "malformed: reference.usd"},
      {"seconds",
       [](Json& b) {
         // Seconds have to be a whole number, unlike usd, which is an amount and may have a
         // fraction.
         b["reference"] = {{"label", "l"}, {"usd", nullptr}, {"seconds", 1.5}, {"source", nullptr}};
       },
       "malformed: reference.seconds"},
      {"source",
       [](Json& b) {
         b["reference"] = {{"label", "l"}, {"usd", 0}, {"seconds", 3}, {"source", ""}};
       },
       "malformed: reference.source"},
      {"title", [](Json& b) { b["title"] = std::string(201, 'x'); }, "limit_exceeded: title"},
      {"objective", [](Json& b) { b["objective"] = "   "; }, "malformed: objective"},
      {"version 0", [](Json& b) { b["version"] = 0; }, "malformed: version"},
      {"bad id", [](Json& b) { b["id"] = "Quest"; }, "malformed: id"},
      {"unknown", [](Json& b) { b["colour"] = "red"; }, "unsupported_feature: colour"},
      {"completions", [](Json& b) { b["completions"] = "all"; }, "unsupported_feature: completions"},
  };
  for (const auto& c : cases) {
    Json body = xp_test::transfer_body();
    c.edit(body);
    EXPECT_EQ(verdict(xp::quest(body)), c.want) << c.name;
  }
  EXPECT_EQ(verdict(xp::quest(Json::array())), "malformed: quest");
  Json reference = xp_test::transfer_body();
  // Negative zero compares equal to zero, so a test for usd below 0 lets it pass while -1 is
  // refused. A check on the sign bit would wrongly turn this body away.
  reference["reference"] = {{"label", "list price"}, {"usd", -0.0}, {"seconds", 30}, {"source", "vendor"}};
  EXPECT_EQ(verdict(xp::quest(reference)), "");
}

TEST(XpQuest, PerAwardeeReproduceQuestsAndTheirLimits) {
  const Event claim = xp_test::claim_event();
  Json body = xp_test::reproduce_body(claim, "per-awardee");
  auto read = xp::parse_quest(xp_test::quest_event(body));
  ASSERT_TRUE(read) << verdict(read);
  body["max_awards"] = 20;
  // The body reader expects the complete content, while the builder refuses these three members.
  // They are therefore added to a copy, and body stays usable for the builder calls that follow.
  EXPECT_EQ(xp::quest_body([&] {
              Json c = body;
              c["v"] = 1;
              c["requires"] = Json::array();
              c["type"] = "quest";
              return c;
            }())
                ->award_limit(),
            20U);
  // The accepted range for max_awards is 1 to 10000, so the two values just outside are tried here
  // and the upper end itself afterwards.
  for (const int bad : {0, 10001}) {
    body["max_awards"] = bad;
    EXPECT_EQ(verdict(xp::quest(body)), "malformed: max_awards") << bad;
  }
  body["max_awards"] = 10000;
  EXPECT_EQ(verdict(xp::quest(body)), "");
  // The body is valid up to this point. Adding a claimant share is what breaks it, because under
  // per-awardee the reproducer is the one role that may have XP.
  body["award"]["claimant"] = 5;
  EXPECT_EQ(verdict(xp::quest(body)), "malformed: award: under per-awardee only the reproducer earns XP");
}

TEST(XpQuest, ReaderChecksItsTags) {
  const Event good = xp_test::quest_event(xp_test::transfer_body());
  const Json content = xp_test::content_of(good);
  // The content stays the same and is signed with each tag list, so each verdict is about tags
  // that disagree with a valid body.
  const auto with = [&](std::vector<Tag> tags) {
    return verdict(xp::parse_quest(xp_test::sign(xp_test::kReferee, 30193, tags, content)));
  };
  const Tag marker{"t", "vq:xp:quest:v1"}, season{"t", "vq:xp:season:s1"}, rule{"t", "vq:xp:rule:kb-transfer"};
  EXPECT_EQ(with({{"d", "transfer-demo"}, marker, season, rule}), "identity_mismatch: d tag");
  // Two equal d tags are malformed even though their value is right, because the reader wants
  // exactly one. A repeated season tag below is reported as a mismatch instead, so callers that
  // sort by error code see the two differently.
  EXPECT_EQ(with({{"d", "transfer-demo@3"}, {"d", "transfer-demo@3"}, marker, season, rule}), "malformed: d tag");
  EXPECT_EQ(with({{"d", "transfer-demo@3"}, marker, rule}), "identity_mismatch: season tag");
  EXPECT_EQ(with({{"d", "transfer-demo@3"}, marker, season, season, rule}), "identity_mismatch: season tag");
  // The rule tag names a rule that exists, but not the one in the acceptance block. It must match
  // the body, otherwise a search by tag would find quests under the wrong rule.
  EXPECT_EQ(with({{"d", "transfer-demo@3"}, marker, season, {"t", "vq:xp:rule:reproduce"}}),
            "identity_mismatch: rule tag");
}

TEST(XpAcceptance, EveryRuleReadsItsBlock) {
  const std::string h = hex64('a');
  // One pointer of the release kind serves as both subject and suite in the blocks below, so the
  // blocks differ in the members under test.
  const std::string pointer = R"({"id":")" + h + R"(","pubkey":")" + h + R"(","kind":3184})";
  // Several blocks hold two faults to fix the order of checks. With an unknown recipe and a
  // numeric task, the unknown name is reported; in the eval-check block with a broken subject and
  // an extra member, the broken subject is. The pass rate runs from 0 to 1 with both ends allowed,
  // and the cost limit must be present, either null or above 0.
  struct Case {
    std::string block;
    std::string want;
  } cases[] = {
      {"[]", "malformed: acceptance"},
      {"{}", "malformed: rule"},
      {R"({"rule":"judge"})", "unsupported_feature: acceptance.rule"},
      {R"({"rule":"kb-transfer","task":"t","min_pass_rate":1,"max_usd_per_run":null})", ""},
      {R"({"rule":"kb-transfer","task":"t","min_pass_rate":0,"max_usd_per_run":0.25})", ""},
      {R"({"rule":"kb-transfer","task":"t","min_pass_rate":1.01,"max_usd_per_run":null})",
       "malformed: acceptance.min_pass_rate"},
      {R"({"rule":"kb-transfer","task":"t","min_pass_rate":-0.1,"max_usd_per_run":null})",
       "malformed: acceptance.min_pass_rate"},
      {R"({"rule":"kb-transfer","task":"t","min_pass_rate":"1","max_usd_per_run":null})",
       "malformed: acceptance.min_pass_rate"},
      {R"({"rule":"kb-transfer","task":"t","min_pass_rate":1,"max_usd_per_run":0})",
       "malformed: acceptance.max_usd_per_run"},
      {R"({"rule":"kb-transfer","task":"t","min_pass_rate":1})", "malformed: max_usd_per_run"},
      {R"({"rule":"kb-transfer","recipe":"x","task":5})", "unsupported_feature: recipe"},
      {R"({"rule":"kb-transfer","task":"a b","min_pass_rate":1,"max_usd_per_run":null})", "malformed: acceptance.task"},
      {R"({"rule":"kb-transfer","task":"a\u00a0b","min_pass_rate":1,"max_usd_per_run":null})",
       "malformed: acceptance.task"},
      {R"({"rule":"kb-transfer","task":"","min_pass_rate":1,"max_usd_per_run":null})", "malformed: acceptance.task"},
      {R"({"rule":"reproduce","task":"t","recipe":")" + std::string(64, 'A') + R"(","claim":{}})",
       "malformed: acceptance.recipe"},
      {R"({"rule":"reproduce","task":"t","recipe":")" + h + R"(","claim":"x"})", "malformed: acceptance.claim"},
      {R"({"rule":"reproduce","task":"t","recipe":")" + h + R"(","claim":{"note":1}})", "unsupported_feature: note"},
      {R"({"rule":"reproduce","task":"t","recipe":")" + h + R"(","claim":{"id":")" + h + R"(","pubkey":")" + h +
           R"(","kind":3190}})",
       "identity_mismatch: acceptance.claim.kind"},
      {R"({"rule":"eval-adopt","subject":)" + pointer + R"(,"defaults":")" + h + R"(:base"})", ""},
      {R"({"rule":"eval-adopt","subject":)" + pointer + R"(,"defaults":")" + h + R"(:Base"})",
       "malformed: acceptance.defaults"},
      {R"({"rule":"eval-adopt","subject":)" + pointer + R"(,"defaults":")" + h + R"(base"})",
       "malformed: acceptance.defaults"},
      {R"({"rule":"eval-check","subject":)" + pointer + R"(,"suite":)" + pointer + R"(,"max_awards":10000})", ""},
      {R"({"rule":"eval-check","subject":)" + pointer + R"(,"suite":)" + pointer + R"(,"max_awards":0})",
       "malformed: acceptance.max_awards"},
      {R"({"rule":"eval-check","subject":{"id":1},"extra":1})", "malformed: id"},
      {R"({"rule":"sorvane-check","suite":")" + h + R"(","checker":")" + std::string(64, 'A') + R"(","max_awards":1})",
       "malformed: acceptance.checker"},
      {R"({"rule":"sorvane-check","suite":"bad","max_awards":1})", "malformed: checker"},
  };
  // The blocks are parsed from text rather than built in code, so number forms and escapes arrive
  // as they would in a real event. The block itself serves as the failure label.
  for (const auto& c : cases) EXPECT_EQ(verdict(xp::acceptance(own_test::parse(c.block))), c.want) << c.block;
  // A task name may have 256 characters: this one is read back whole, and the same name with one
  // more is malformed.
  std::string task(256, 't');
  EXPECT_EQ(
      xp::acceptance(Json{{"rule", "kb-transfer"}, {"task", task}, {"min_pass_rate", 1}, {"max_usd_per_run", nullptr}})
          ->task,
      task);
  EXPECT_EQ(verdict(xp::acceptance(Json{
                {"rule", "kb-transfer"}, {"task", task + "t"}, {"min_pass_rate", 1}, {"max_usd_per_run", nullptr}})),
            "malformed: acceptance.task");
  const auto sorvane = xp::acceptance(
      own_test::parse(R"({"rule":"sorvane-check","suite":")" + h + R"(","checker":")" + h + R"(","max_awards":4})"));
  ASSERT_TRUE(sorvane);
  // This rule has no task, pass rate or cost in its block. The reader fills the shared fields
  // instead: the suite goes into task, the pass rate becomes 1.0 and the cost limit stays empty.
  // Code that reads these fields must look at the rule first.
  EXPECT_EQ(sorvane->task, h);
  EXPECT_EQ(sorvane->min_pass_rate, 1.0);
  EXPECT_EQ(sorvane->max_usd_per_run, std::nullopt);
}

// ---- knowledge transfer and its award ----

TEST(XpTransfer, EvidenceEarnsOnlyWhenItProvesTheEntryHelps) {
  const xp::Quest quest = *xp::parse_quest(xp_test::quest_event(xp_test::transfer_body()));
  const Event entry = xp_test::entry_event();
  const std::vector<std::string> none;
  // Success returns the version of the entry that the evidence proved, here 2. The award later
  // carries this value as its entry version.
  EXPECT_EQ(xp::check_transfer(quest, entry, xp_test::good_evidence(entry), none)->version, 2U);
  // The report and the event both come from the runner, and the entry is the same one, so the
  // cases that use this helper vary in the pairs or in the verdict text alone.
  const auto with_pairs = [&](const Json& pairs, const std::string& verdict_text = "pass") {
    return xp_test::evidence_event(entry, xp_test::transfer_report(entry, xp_test::kRunner, pairs, verdict_text));
  };
  // Describes one pair on fix-git: runs, passes and total cost of the arm with the entry, then the
  // number of runs without it. The default of 4 gives a baseline; passing 0 removes it and makes
  // the task unpaired.
  const auto pair = [](const Json& runs, const Json& passes, const Json& usd, const Json& without = 4) {
    return Json::array({xp_test::pair_json("fix-git", runs, passes, usd, without)});
  };
  // The quest asks for a pass rate of 0.75 and under $0.25 per run. 3 of 4 is exactly 0.75 and
  // passes, 2 of 3 is about 0.67 and fails. Cost is the total divided by runs and must be strictly
  // lower: 1.0 over 4 runs is 0.25 and fails, 0.99 gives 0.2475 and passes. When a task is listed
  // twice, the first pair decides, even if the second would qualify.
  struct Case {
    std::string name;
    Event evidence;
    std::string want;
  } cases[] = {
      {"self",
       xp_test::evidence_event(entry, xp_test::transfer_report(entry, xp_test::kAuthor, pair(4, 3, 0.5)),
                               xp_test::kAuthor),
       "not_admitted: the runner is the entry's author: self-evidence earns nothing"},
      {"at close",
       xp_test::evidence_event(entry, xp_test::transfer_report(entry, xp_test::kRunner, pair(4, 3, 0.5)),
                               xp_test::kRunner, 2000),
       ""},
      {"after close",
       xp_test::evidence_event(entry, xp_test::transfer_report(entry, xp_test::kRunner, pair(4, 3, 0.5)),
                               xp_test::kRunner, 2001),
       "not_admitted: the evidence isn't inside season s1"},
      {"fail", with_pairs(pair(4, 3, 0.5), "fail"), "not_admitted: the report's verdict isn't pass"},
      {"other task", with_pairs(Json::array({xp_test::pair_json("other", 4, 4, 0)})),
       "not_admitted: the report has no paired runs on fix-git"},
      {"no baseline", with_pairs(pair(3, 3, 0.1, 0)), "not_admitted: fix-git isn't paired: it needs runs in both arms"},
      {"more passes", with_pairs(pair(3, 4, 0.1)), "not_admitted: fix-git isn't paired: it needs runs in both arms"},
      {"rate", with_pairs(pair(3, 2, 0.1)),
       "not_admitted: the with-entry arm passes 2 of 3 runs on fix-git, under the quest's 0.75"},
      {"cost at max", with_pairs(pair(4, 4, 1.0)),
       "not_admitted: the with-entry arm costs $0.2500 per run on fix-git, not under the quest's $0.2500"},
      {"cost under", with_pairs(pair(4, 4, 0.99)), ""},
      {"float runs", with_pairs(pair(4.0, 4, 0.5)), "malformed: pair.with.runs"},
      {"string usd", with_pairs(pair(4, 4, "0.5")), "malformed: pair.with.usd"},
      {"free", with_pairs(pair(4, 4, 0)), ""},
      {"first pair decides",
       with_pairs(Json::array({xp_test::pair_json("fix-git", 3, 2, 0.1), xp_test::pair_json("fix-git", 4, 4, 0.1)})),
       "not_admitted: the with-entry arm passes 2 of 3 runs on fix-git, under the quest's 0.75"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(xp::check_transfer(quest, entry, c.evidence, none)), c.want) << c.name;

  // The same evidence passed above with an empty list. Naming its task as a source of the entry is
  // enough to refuse it, as the entry could simply contain the answer to that task.
  const std::vector<std::string> excluded{"fix-git"};
  EXPECT_EQ(verdict(xp::check_transfer(quest, entry, xp_test::good_evidence(entry), excluded)),
            "not_admitted: the entry was written from fix-git, so evidence on it isn't out of sample");
  // Task names are compared exactly. A source listed with capitals doesn't match fix-git, so the
  // evidence still counts.
  const std::vector<std::string> upper{"Fix-Git"};
  EXPECT_EQ(verdict(xp::check_transfer(quest, entry, xp_test::good_evidence(entry), upper)), "");
  // A report without pairs, and one about another entry.
  Json no_pairs = xp_test::transfer_report(entry, xp_test::kRunner, Json::array());
  // Emptying meta removes the list of pairs altogether. That is a malformed report, whereas a list
  // that merely lacks fix-git is well formed and not admitted.
  no_pairs["meta"] = Json::object();
  EXPECT_EQ(verdict(xp::check_transfer(quest, entry, xp_test::evidence_event(entry, no_pairs), none)),
            "malformed: the report has no paired tasks");
  // The evidence still refers to the first entry, so it is sound evidence presented with the wrong
  // document. It has to be refused as a mismatch before its numbers matter.
  const Event other_entry = xp_test::entry_event("# Another document\n");
  EXPECT_EQ(verdict(xp::check_transfer(quest, other_entry, xp_test::good_evidence(entry), none)),
            "identity_mismatch: the evidence is about another entry");
}

// Holds a complete chain from quest to signed award. Members are initialised in the order they are
// declared, and the later ones use the earlier: the evidence needs the entry, and the award needs
// all four before it. Moving a member up would make it read something not yet constructed.
struct TransferAward {
  Event quest = xp_test::quest_event(xp_test::transfer_body());
  Event entry = xp_test::entry_event();
  Event evidence = xp_test::good_evidence(entry);
  std::vector<std::string> excluded;
  // The time 1600 lies inside the season of 1000 to 2000. It is passed to the builder as the
  // acceptance time and again to the signer.
  Event award = xp_test::sign(xp_test::kReferee, *xp::award(quest, entry, evidence, excluded, 1600), 1600);
};

TEST(XpAward, TransferAwardRoundTripsAndBinds) {
  TransferAward f;
  auto read = xp::parse_award(f.award);
  ASSERT_TRUE(read) << verdict(read);
  EXPECT_EQ(read->rule, "kb-transfer");
  // This quest pays its first completion only, so the key is the bare quest coordinate: any second
  // award for the same quest version gets the same key and can be recognised by it.
  EXPECT_EQ(read->key, read->coordinate);
  EXPECT_EQ(read->coordinate, "30193:" + xp_test::pub(xp_test::kReferee) + ":transfer-demo@3");
  ASSERT_EQ(read->awardees.size(), 2U);
  // The roles are resolved to keys: the author signed the entry, the runner signed the evidence.
  // The order is fixed as author then runner, with the quest's 60 and 40.
  EXPECT_EQ(read->awardees[0], (xp::Awardee{"author", xp_test::pub(xp_test::kAuthor), 60}));
  EXPECT_EQ(read->awardees[1], (xp::Awardee{"runner", xp_test::pub(xp_test::kRunner), 40}));
  EXPECT_EQ(read->evidence.size(), 1U);
  EXPECT_EQ(read->entry_version->version, 2U);
  EXPECT_EQ(read->role("runner")->xp, 40U);
  // Binding goes in steps. Reading checks the award by itself, this call compares it with its
  // quest and returns the parsed quest, and the evidence check then takes that quest as input.
  auto quest = xp::bind_quest(*read, f.quest);
  ASSERT_TRUE(quest) << verdict(quest);
  EXPECT_EQ(verdict(xp::bind_evidence(*read, *quest, f.entry, f.evidence, f.excluded)), "");

  // Building refuses outside the season and other rules.
  EXPECT_EQ(verdict(xp::award(f.quest, f.entry, f.evidence, f.excluded, 1000)), "");
  EXPECT_EQ(verdict(xp::award(f.quest, f.entry, f.evidence, f.excluded, 2001)), "stale: accepted outside season s1");
  // Accepted before the evidence existed.
  xp::Award early = *read;
  // The time is changed on the parsed value, not in the signed event, so the binding rule is
  // exercised by itself. One second before the evidence is refused, and the same second, set
  // below, is accepted.
  early.accepted_at = f.evidence.created_at - 1;
  EXPECT_EQ(verdict(xp::bind_evidence(early, *quest, f.entry, f.evidence, f.excluded)),
            "identity_mismatch: the evidence is newer than its acceptance");
  early.accepted_at = f.evidence.created_at;
  EXPECT_EQ(verdict(xp::bind_evidence(early, *quest, f.entry, f.evidence, f.excluded)), "");
  // Another version of the quest.
  Json next = xp_test::transfer_body();
  // A higher version is another quest event at another address. The award stays tied to the
  // version it was given under, so it doesn't carry over to version 4.
  next["version"] = 4;
  EXPECT_EQ(verdict(xp::bind_quest(*read, xp_test::quest_event(next))), "identity_mismatch: quest");
}

TEST(XpAward, ReaderRefusals) {
  TransferAward f;
  const Json content = xp_test::content_of(f.award);
  using Edit = std::function<void(Json&, std::vector<Tag>&)>;
  const std::string runner = xp_test::pub(xp_test::kRunner);
  // An edit may touch the content, the tags or both, since the reader compares the two. The sum
  // rule is visible in the first cases: 960 + 40 = 1000 is accepted although the quest says 60 and
  // 40, because the reader has no quest at hand; 961 makes 1001 and is over the limit.
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"1000", [](Json& c, auto&) { c["awardees"][0]["xp"] = 960; }, ""},
      {"1001", [](Json& c, auto&) { c["awardees"][0]["xp"] = 961; }, "limit_exceeded: awardees"},
      {"zero",
       [](Json& c, auto&) {
         c["awardees"][0]["xp"] = 0;
         c["awardees"][1]["xp"] = 0;
       },
       "malformed: awardees"},
      {"runner first", [](Json& c, auto&) { std::swap(c["awardees"][0], c["awardees"][1]); },
       "unsupported_feature: awardee roles"},
      {"second role", [](Json& c, auto&) { c["awardees"][1]["role"] = "helper"; },
       "malformed: awardee roles are author, then runner, in that order"},
      {"eval key", [](Json& c, auto&) { c["key"] = "eval-check:s1:x"; }, "unsupported_feature: entry"},
      {"e twice",
       [&](Json&, auto& t) {
         // The evidence is already tagged once. A second e tag with the same id is refused, so e
         // tags are compared as a list and not as a set.
         t.push_back(Tag{"e", f.evidence.id});
       },
       "identity_mismatch: e tags"},
      {"e other",
       [](Json&, auto& t) {
         t.push_back(Tag{"e", hex64('f')});
       },
       "identity_mismatch: e tags"},
      {"p twice",
       [&](Json&, auto& t) {
         // Unlike the e tags, a repeated p tag does no harm in a transfer award. The evaluation
         // award further down is stricter and refuses the same repetition.
         t.push_back(Tag{"p", runner});
       },
       ""},
      {"p other",
       [](Json&, auto& t) {
         t.push_back(Tag{"p", hex64('f')});
       },
       "identity_mismatch: p tags"},
      {"no a", [](Json&, auto& t) { std::erase_if(t, [](const Tag& g) { return g[0] == "a"; }); }, "malformed: a tag"},
      {"two a", [](Json&, auto& t) { t.push_back(t[1]); }, "malformed: a tag"},
      {"other a",
       [](Json&, auto& t) {
         // Relies on the builder placing the a tag second, right after the marker. The two-tag
         // case and the evaluation tags below lean on the same position.
         t[1] = Tag{"a", "30193:x:y@1"};
       },
       "identity_mismatch: a tag"},
      {"evidence kind", [](Json& c, auto&) { c["evidence"][0]["kind"] = 3190; }, "identity_mismatch: evidence.kind"},
      {"self", [](Json& c, auto&) { c["awardees"][1]["pubkey"] = c["awardees"][0]["pubkey"]; },
       "identity_mismatch: the runner awardee didn't sign the evidence"},
      {"signer", [](Json& c, auto&) { c["quest"]["pubkey"] = hex64('1'); },
       "identity_mismatch: the award's signer isn't the quest's referee"},
      {"coordinate", [](Json& c, auto&) { c["quest"]["coordinate"] = "30193:" + hex64('1') + ":q@1"; },
       "identity_mismatch: quest.coordinate"},
      {"key", [](Json& c, auto&) { c["key"] = "other"; }, "identity_mismatch: key"},
      {"accepted_at", [](Json& c, auto&) { c["accepted_at"] = -1; }, "malformed: accepted_at"},
      {"entry_version", [](Json& c, auto&) { c["entry_version"]["version"] = 0; }, "malformed: entry_version"},
      {"unknown", [](Json& c, auto&) { c["note"] = 1; }, "unsupported_feature: note"},
      {"no awardees", [](Json& c, auto&) { c.erase("awardees"); }, "malformed: awardees"},
  };
  for (const auto& c : cases) {
    Json edited = content;
    std::vector<Tag> tags = f.award.tags;
    c.edit(edited, tags);
    // Each edited award is signed again by the referee, so the signature holds and the verdict is
    // about the edit.
    const Event event = xp_test::sign(xp_test::kReferee, 3193, tags, edited, 1600);
    EXPECT_EQ(verdict(xp::parse_award(event)), c.want) << c.name;
  }
  // An award whose runner also wrote the entry reads as self-evidence.
  Json self = content;
  self["awardees"][1]["pubkey"] = self["awardees"][0]["pubkey"];
  // Changing the awardee alone is caught earlier, as a runner who didn't sign the evidence. With
  // the evidence's key changed too, that check passes and the self-evidence rule is reached. The p
  // tags are left as they were, so that rule is also applied before the tags are compared.
  self["evidence"][0]["pubkey"] = self["awardees"][0]["pubkey"];
  std::vector<Tag> tags = f.award.tags;
  EXPECT_EQ(verdict(xp::parse_award(xp_test::sign(xp_test::kReferee, 3193, tags, self))),
            "not_admitted: the runner is the entry's author: self-evidence earns nothing");
  // An evaluation-path award with two awardees.
  Json eval = {{"v", 1},
               {"requires", Json::array()},
               {"type", "award"},
               {"quest", content["quest"]},
               {"key", "eval-check:s1:" + hex64('3') + ":checker:" + runner},
               {"accepted_at", 1},
               {"evidence", Json::array({{{"id", hex64('1')}, {"pubkey", hex64('2')}, {"kind", 3189}},
                                         {{"id", hex64('5')}, {"pubkey", hex64('2')}, {"kind", 3189}}})},
               {"awardees", Json::array({{{"role", "checker"}, {"pubkey", runner}, {"xp", 5}},
                                         {{"role", "checker"}, {"pubkey", runner}, {"xp", 5}}})}};
  // Lists the quest, both pieces of evidence and the one awardee. The p tag appears once because
  // the two awardees share a key, so the refusal below is about the number of roles, not about
  // tags.
  std::vector<Tag> eval_tags = {{"t", "vq:xp:award:v1"}, f.award.tags[1],   {"e", f.quest.id},
                                {"e", hex64('1')},       {"e", hex64('5')}, {"p", runner}};
  EXPECT_EQ(verdict(xp::parse_award(xp_test::sign(xp_test::kReferee, 3193, eval_tags, eval))),
            "malformed: awardees: an eval award credits exactly one role");
  // With a single awardee left the same event reads, and its rule is taken from the front of the
  // key, as the content has no member for it.
  eval["awardees"].erase(1);
  auto read = xp::parse_award(xp_test::sign(xp_test::kReferee, 3193, eval_tags, eval));
  ASSERT_TRUE(read) << verdict(read);
  EXPECT_EQ(read->rule, "eval-check");
  eval_tags.push_back(Tag{"p", runner});
  EXPECT_EQ(verdict(xp::parse_award(xp_test::sign(xp_test::kReferee, 3193, eval_tags, eval))),
            "identity_mismatch: p tags");
  // The reader already refuses two awardees, so this value is made by hand to reach the binding's
  // own check. It must hold for awards that didn't come through the reader.
  EXPECT_EQ(verdict(xp::eval_check::bind_fields(xp::Award{.awardees = {{}, {}}}, *xp::parse_quest(f.quest))),
            "malformed: awardees");
}

TEST(XpBinding, QuestPoliciesAndXpMustMatch) {
  TransferAward f;
  const Json content = xp_test::content_of(f.award);
  Json less = content;
  // 60 + 30 is a sum the reader accepts, so the award parses. Only the comparison with the quest,
  // which promises the runner 40, brings out the conflict.
  less["awardees"][1]["xp"] = 30;
  auto read = xp::parse_award(xp_test::sign(xp_test::kReferee, 3193, f.award.tags, less));
  ASSERT_TRUE(read) << verdict(read);
  EXPECT_EQ(verdict(xp::bind_quest(*read, f.quest)), "conflict: runner XP differs from the quest's award");
  xp::Award outside = *xp::parse_award(f.award);
  outside.accepted_at = 2001;
  EXPECT_EQ(verdict(xp::bind_quest(outside, f.quest)), "stale: accepted outside season s1");

  // The per-awardee policy keys each reproducer; the coordinate alone is refused.
  const Event claim = xp_test::claim_event();
  const Event repro = xp_test::reproduction_event(claim);
  const Event quest = xp_test::quest_event(xp_test::reproduce_body(claim, "per-awardee"));
  auto built = nostr::xp::reproduce::reproduce_award(quest, claim, repro, 1500);
  ASSERT_TRUE(built) << verdict(built);
  const Event award = xp_test::sign(xp_test::kReferee, *built, 1500);
  auto award_read = xp::parse_award(award);
  ASSERT_TRUE(award_read) << verdict(award_read);
  // Under per-awardee, the reproducer's key is appended to the coordinate. Different reproducers
  // so get different keys, while a second award to the same one repeats its key.
  EXPECT_EQ(award_read->key, award_read->coordinate + ":" + repro.pubkey);
  EXPECT_EQ(verdict(xp::bind_quest(*award_read, quest)), "");
  Json bare = xp_test::content_of(award);
  // The bare coordinate is a valid key under the other policy, and the reader can't tell which
  // policy applies without the quest. It therefore parses, and the binding refuses it.
  bare["key"] = award_read->coordinate;
  auto bare_read = xp::parse_award(xp_test::sign(xp_test::kReferee, 3193, award.tags, bare));
  ASSERT_TRUE(bare_read) << verdict(bare_read);
  EXPECT_EQ(verdict(xp::bind_quest(*bare_read, quest)),
            "identity_mismatch: the award's key isn't the one the quest's per-awardee policy gives");
  Json claimant_key = bare;
  // Here the reader can decide alone: the key carries a suffix, and the suffix names the claimant
  // where the reproducer, who is the keyed awardee, is expected.
  claimant_key["key"] = award_read->coordinate + ":" + claim.pubkey;
  EXPECT_EQ(verdict(xp::parse_award(xp_test::sign(xp_test::kReferee, 3193, award.tags, claimant_key))),
            "identity_mismatch: key: a per-awardee key names the keyed awardee");
  EXPECT_EQ(verdict(xp::bind_evidence(*award_read, *xp::parse_quest(quest), f.entry, f.evidence, f.excluded)),
            "identity_mismatch: the award isn't a kb-transfer award");
  // With completions set to first, the awardee argument has no effect on the key. The coordinate
  // is put together from the referee key and the quest address.
  EXPECT_EQ(xp::uniqueness_key("k", *xp::parse_quest(f.quest), "ignored"), "30193:k:transfer-demo@3");
  // A reproduce award whose first evidence is not the pinned claim.
  const Event other_quest = xp_test::quest_event(xp_test::reproduce_body(xp_test::claim_event()));
  xp::Award swapped = *award_read;
  // The evidence of a reproduce award has an order: the claim comes first, then the reproduction.
  // Swapped, the first entry no longer equals the claim pinned in the quest, although both events
  // are still present.
  std::swap(swapped.evidence[0], swapped.evidence[1]);
  EXPECT_EQ(verdict(xp::bind_quest(swapped, quest)),
            "identity_mismatch: the award's claim isn't the one its quest pins");
  EXPECT_EQ(verdict(xp::bind_quest(*award_read, other_quest)), "identity_mismatch: quest");
}

// ---- revocations and achievements ----

TEST(XpRevocation, BuildReadAndRefuse) {
  TransferAward f;
  auto built = xp::revocation(f.award, "duplicate evidence");
  ASSERT_TRUE(built) << verdict(built);
  const Event revocation = xp_test::sign(xp_test::kReferee, *built, 1700);
  auto read = xp::parse_revocation(revocation);
  ASSERT_TRUE(read) << verdict(read);
  EXPECT_EQ(read->award, (nostr::kb::Pointer{f.award.id, f.award.pubkey}));
  EXPECT_EQ(read->reason, "duplicate evidence");

  std::string thousand;
  // As with titles, the limit counts characters: 1000 of these letters take 2000 bytes and are
  // accepted, and one more is refused.
  for (int i = 0; i < 1000; ++i) thousand += "é";
  EXPECT_EQ(verdict(xp::check_reason(thousand)), "");
  EXPECT_EQ(verdict(xp::check_reason(thousand + "é")), "limit_exceeded: reason");
  EXPECT_EQ(verdict(xp::check_reason(" \n ")), "malformed: reason");
  // An entry is a valid signed event but not an award, so there is nothing to revoke and the
  // builder stops at the kind.
  EXPECT_EQ(verdict(xp::revocation(f.entry, "x")), "identity_mismatch: kind");

  const Json content = xp_test::content_of(revocation);
  using Edit = std::function<void(Json&, std::vector<Tag>&)>;
  const std::string coordinate = "30193:" + xp_test::pub(xp_test::kReferee) + ":transfer-demo@3";
  // The edits count on the builder's tag order, with the e tag at index 1 and the a tag at index
  // 2. A key may be the coordinate, the coordinate with a 64-digit hex key after it, or an award
  // key of another shape such as a playtest one. The coordinate has to name the referee who signs.
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"entry", [](Json& c, auto&) { c["entry"] = 1; }, "unsupported_feature: entry"},
      {"e other",
       [](Json&, auto& t) {
         t[1] = Tag{"e", hex64('f')};
       },
       "identity_mismatch: e tag"},
      {"two e", [](Json&, auto& t) { t.push_back(t[1]); }, "malformed: e tag"},
      {"other referee", [&](Json& c, auto&) { c["key"] = "30193:" + hex64('1') + ":transfer-demo@3"; },
       "identity_mismatch: key"},
      {"per-awardee", [&](Json& c, auto&) { c["key"] = coordinate + ":" + hex64('2'); }, ""},
      {"bad awardee", [&](Json& c, auto&) { c["key"] = coordinate + ":xyz"; }, "malformed: key"},
      {"a other",
       [&](Json&, auto& t) {
         t[2] = Tag{"a", coordinate + "x"};
       },
       "identity_mismatch: a tag"},
      {"playtest key", [&](Json& c, auto&) { c["key"] = "playtest:s1:report:acme/app#7"; }, ""},
      {"bad playtest key", [&](Json& c, auto&) { c["key"] = "playtest:s1 x"; }, "malformed: key"},
      {"blank reason", [](Json& c, auto&) { c["reason"] = " "; }, "malformed: reason"},
  };
  for (const auto& c : cases) {
    Json edited = content;
    std::vector<Tag> tags = revocation.tags;
    c.edit(edited, tags);
    EXPECT_EQ(verdict(xp::parse_revocation(xp_test::sign(xp_test::kReferee, 3194, tags, edited))), c.want) << c.name;
  }
  // Content and tags are those of the accepted revocation; the signer is different. The award
  // pointer holds the referee's public key, which is what the signer is held against.
  EXPECT_EQ(verdict(xp::parse_revocation(xp_test::sign(xp_test::kRunner, 3194, revocation.tags, content))),
            "identity_mismatch: only the award's referee revokes it");
}

TEST(XpAchievement, LabelsTheAwardeesInKeyOrder) {
  TransferAward f;
  auto built = xp::achievement(f.award, "first-transfer");
  ASSERT_TRUE(built) << verdict(built);
  std::vector<std::string> keys{xp_test::pub(xp_test::kAuthor), xp_test::pub(xp_test::kRunner)};
  // The p tags are sorted by key, not by role. Which of the two keys is smaller depends on their
  // hex digits, so the expectation is sorted as well instead of assuming the author comes first.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(built->kind, 1985);
  EXPECT_EQ(built->content, "");
  // The shape is that of a Nostr label event: the L tag gives the namespace, and the l tag gives
  // the value and repeats the namespace. The content stays empty because the tags say it all.
  EXPECT_EQ(built->tags, (std::vector<Tag>{{"L", "velquarine.xp"},
                                           {"l", "first-transfer", "velquarine.xp"},
                                           {"e", f.award.id},
                                           {"p", keys[0]},
                                           {"p", keys[1]}}));
  EXPECT_EQ(verdict(xp::achievement(f.award, "First")), "malformed: label value");
  EXPECT_EQ(verdict(xp::achievement(f.award, std::string(65, 'a'))), "malformed: label value");
}

// ---- trainers ----

TEST(XpTrainer, LinksProfilesAndTheNewest) {
  namespace tr = nostr::xp::trainer;
  const std::string own = xp_test::pub(xp_test::kRunner);
  const std::string trainer = xp_test::pub(xp_test::kTrainer);
  auto linked = tr::link(own, trainer);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->tags, (std::vector<Tag>{{"t", "vq:xp:link:v1"}, {"p", trainer}}));
  EXPECT_EQ(*tr::parse_link(xp_test::sign(xp_test::kRunner, *linked)), trainer);
  // Unlinking is a link event without a trainer. The content states it with an explicit null and
  // no p tag is written, leaving the marker as the single tag.
  auto unlinked = tr::link(own, std::nullopt);
  EXPECT_EQ(unlinked->tags.size(), 1U);
  EXPECT_TRUE(unlinked->content.ends_with(R"("trainer":null})"));
  EXPECT_EQ(*tr::parse_link(xp_test::sign(xp_test::kRunner, *unlinked)), std::nullopt);
  EXPECT_EQ(verdict(tr::link(own, own)), "malformed: trainer: a key doesn't link to itself");
  EXPECT_EQ(verdict(tr::link(own, std::string(64, 'A'))), "malformed: trainer");
  // The link names the trainer and is now signed by that same trainer. The builder's check on its
  // own key can't prevent this, so the reader repeats it against the real signer.
  EXPECT_EQ(verdict(tr::parse_link(xp_test::sign(xp_test::kTrainer, *linked))),
            "malformed: trainer: a key doesn't link to itself");
  const Json link_content = own_test::parse(unlinked->content);
  const auto link_with = [&](std::vector<Tag> tags, const Json& content) {
    return verdict(tr::parse_link(xp_test::sign(xp_test::kRunner, 13195, tags, content)));
  };
  const Tag marker{"t", "vq:xp:link:v1"};
  // The content says null while a p tag names someone. Tag and content must agree in both
  // directions, and the next cases try a different key and the right key twice.
  EXPECT_EQ(link_with({marker, {"p", trainer}}, link_content), "identity_mismatch: p tag");
  Json named = link_content;
  named["trainer"] = trainer;
  EXPECT_EQ(link_with({marker, {"p", hex64('1')}}, named), "identity_mismatch: p tag");
  EXPECT_EQ(link_with({marker, {"p", trainer}, {"p", trainer}}, named), "identity_mismatch: p tag");
  named["trainer"] = 5;
  EXPECT_EQ(link_with({marker}, named), "malformed: trainer");
  // A missing member isn't taken as null. Otherwise a truncated content would read as a wish to
  // unlink.
  named.erase("trainer");
  EXPECT_EQ(link_with({marker}, named), "malformed: trainer");

  std::vector<std::string> keys;
  // Appending each hex digit to 63 equal characters gives 16 distinct, well-formed keys, already
  // in ascending order. That is exactly the number a profile may list.
  for (char c : std::string("0123456789abcdef")) keys.push_back(std::string(63, '1') + c);
  // The p tags are passed separately from the key list, so a case can make the two disagree. The
  // trainer signs, which makes the trainer's key the one a profile may not contain.
  const auto profile = [&](const std::vector<std::string>& list, const Json& shown, std::vector<std::string> p) {
    Json content = {{"v", 1}, {"requires", Json::array()}, {"type", "profile"}, {"keys", list}, {"shown", shown}};
    std::vector<Tag> tags{{"t", "vq:xp:profile:v1"}};
    for (const auto& k : p) tags.push_back(Tag{"p", k});
    return verdict(tr::parse_profile(xp_test::sign(xp_test::kTrainer, 13193, tags, content)));
  };
  EXPECT_EQ(profile(keys, true, keys), "");
  auto seventeen = keys;
  // The seventeenth key is also not valid hex, yet the verdict is about the count. The size is
  // checked before any work is done on the single keys.
  seventeen.push_back("bad");
  EXPECT_EQ(profile(seventeen, true, seventeen), "malformed: keys: at most 16");
  EXPECT_EQ(profile({trainer}, true, {trainer}), "malformed: keys: a profile doesn't list its own key");
  EXPECT_EQ(profile({keys[0], keys[0]}, true, {keys[0], keys[0]}), "malformed: keys: a key is listed twice");
  EXPECT_EQ(profile({}, false, {}), "");
  // Both lists hold the same two keys in a different order, and that is refused. The p tags must
  // follow the order of the content, not just contain the same set.
  EXPECT_EQ(profile({keys[0], keys[1]}, true, {keys[1], keys[0]}), "identity_mismatch: p tags");
  EXPECT_EQ(profile({keys[0]}, true, {keys[0], keys[1]}), "identity_mismatch: p tags");
  EXPECT_EQ(profile({keys[0]}, "yes", {keys[0]}), "malformed: shown");
  EXPECT_EQ(verdict(tr::parse_profile(xp_test::sign(xp_test::kTrainer, 13193, {{"t", "vq:xp:profile:v1"}},
                                                    Json{{"v", 1},
                                                         {"requires", Json::array()},
                                                         {"type", "profile"},
                                                         {"keys", Json::array({1})},
                                                         {"shown", true}}))),
            "malformed: keys");

  // Events 1 and 2 share the latest time, 9, so the id decides and the smaller one, a, wins over
  // b. Without a tie rule the answer would depend on the order in which events arrive. The result
  // points at the caller's own element, so it is usable only as long as that list is; an empty
  // list gives null.
  std::vector<Event> events(3);
  events[0].created_at = 5;
  events[1].created_at = 9;
  events[1].id = "b";
  events[2].created_at = 9;
  events[2].id = "a";
  EXPECT_EQ(tr::newest(events), &events[2]);
  EXPECT_EQ(tr::newest({}), nullptr);
}

// ---- award keys ----

TEST(XpKeys, PlaytestAndEvaluationKeys) {
  namespace pt = nostr::xp::playtest;
  namespace ec = nostr::xp::eval_check;
  const auto quest_of = [](const Json& block) {
    return *xp::parse_quest(xp_test::quest_event(xp_test::playtest_body(block)));
  };
  const Json builds = Json::array({"1.4 beta 2"});
  // The bug quest names the severities it takes, and the other contribution types below are
  // accepted without that member.
  const xp::Quest bug =
      quest_of({{"contribution", "bug"}, {"builds", builds}, {"max_awards", 3}, {"severities", {"p0"}}});
  const xp::Quest feedback = quest_of({{"contribution", "feedback"}, {"builds", builds}, {"max_awards", 3}});
  const xp::Quest fix = quest_of({{"contribution", "verified-fix"}, {"builds", builds}, {"max_awards", 3}});
  const xp::Quest diary = quest_of({{"contribution", "diary"}, {"builds", builds}, {"max_awards", 3}});
  const std::optional<std::string> issue = "acme/app#7";
  EXPECT_EQ(*pt::key(bug, "t", issue), "playtest:s1:report:acme/app#7");
  // Feedback and bug reports on one issue share a key within a season, so the same issue gives no
  // second key by being filed under the other type. A verified fix has its own word in the key and
  // stays separate.
  EXPECT_EQ(*pt::key(feedback, "t", issue), *pt::key(bug, "t", issue));
  EXPECT_EQ(*pt::key(fix, "t", issue), "playtest:s1:verified:acme/app#7");
  // A diary isn't tied to an issue: its key uses the quest address and the second argument, and
  // the issue passed in is left out.
  EXPECT_EQ(*pt::key(diary, "tk", issue), "playtest:s1:play-demo@1:tk");
  EXPECT_EQ(verdict(pt::key(bug, "t", std::nullopt)), "malformed: issue");
  // For this rule the limit comes from the acceptance block, not from a max_awards in the quest
  // body.
  EXPECT_EQ(bug.award_limit(), 3U);
  const xp::Quest transfer = *xp::parse_quest(xp_test::quest_event(xp_test::transfer_body()));
  EXPECT_EQ(verdict(pt::key(transfer, "t", issue)), "identity_mismatch: the quest's rule isn't playtest");

  // The prefix with its separators is 13 characters long, so 307 more make a key of exactly 320,
  // the longest accepted. The list below adds one to reach 321, and also tries a wrong prefix, too
  // few parts, a space and a newline.
  EXPECT_EQ(verdict(pt::check_key_shape("playtest:a:b:" + std::string(320 - 13, 'c'))), "");
  for (const std::string& bad :
       {std::string("play:a:b:c"), std::string("playtest:a:b"), std::string("playtest:a b:c:d"),
        std::string("playtest:a\nb:c:d"), "playtest:a:b:" + std::string(321 - 13, 'c')}) {
    EXPECT_EQ(verdict(pt::check_key_shape(bad)), "malformed: key") << bad;
  }

  const std::string h = hex64('a');
  const std::string k = hex64('b');
  // The three shapes differ. Checks carry a season, then an id, a role and a public key; an
  // adoption key leaves out the season. Splitting at fixed positions without looking at the rule
  // would mix up role and id.
  EXPECT_EQ(ec::check_key_shape("eval-check:s1:" + h + ":checker:" + k)->role, "checker");
  EXPECT_EQ(ec::check_key_shape("eval-adopt:" + h + ":evaluator:" + k)->pubkey, k);
  EXPECT_EQ(ec::check_key_shape("sorvane-check:s1:" + h + ":provider:" + k)->role, "provider");
  // The failures are an empty season, two keys whose role isn't one their rule knows, and a bare
  // rule name without parts.
  for (const std::string& bad : {"eval-check::" + h + ":checker:" + k, "eval-adopt:" + h + ":checker:" + k,
                                 "sorvane-check:s1:" + h + ":checker:" + k, std::string("eval-check")}) {
    EXPECT_EQ(verdict(ec::check_key_shape(bad)), "malformed: key") << bad;
  }
  // The rule is recognised by its name followed by a colon, so the bare name isn't enough. What
  // comes after the colon isn't examined here; that is left to the shape check.
  EXPECT_EQ(ec::rule_of_key("eval-check"), std::nullopt);
  EXPECT_EQ(ec::rule_of_key("eval-adopt:x"), "eval-adopt");

  // Takes a playtest body for its common members and replaces both the acceptance and the award.
  // They have to change together, because the roles in the award must suit the rule.
  const auto eval_quest = [&](const Json& acceptance, const Json& award) {
    Json body = xp_test::playtest_body(Json::object());
    body["acceptance"] = acceptance;
    body["award"] = award;
    return *xp::parse_quest(xp_test::quest_event(body));
  };
  const Json release = {{"id", h}, {"pubkey", h}, {"kind", 3184}};
  const xp::Quest check = eval_quest(
      {{"rule", "eval-check"}, {"subject", release}, {"suite", release}, {"max_awards", 9}},
      {{"checker", 5}, {"evaluator", 1}, {"suite-author", 1}});
  EXPECT_EQ(*ec::key(check, "checker", k), "eval-check:s1:" + h + ":checker:" + k);
  EXPECT_EQ(check.award_limit(), 9U);
  // The role provider exists, but under another rule. A key is made only for a role that the
  // quest's own rule knows.
  EXPECT_EQ(verdict(ec::key(check, "provider", k)), "malformed: role or pubkey");
  const xp::Quest adopt = eval_quest({{"rule", "eval-adopt"}, {"subject", release}, {"defaults", h + ":base"}},
                                     {{"extension-author", 5}, {"suite-author", 1}, {"evaluator", 1}});
  // The quest has a season, yet the adoption key doesn't mention it, in line with the shape
  // accepted above.
  EXPECT_EQ(*ec::key(adopt, "evaluator", k), "eval-adopt:" + h + ":evaluator:" + k);
  EXPECT_EQ(verdict(ec::key(transfer, "author", k)),
            "identity_mismatch: the quest's rule isn't eval-check or eval-adopt");
  const xp::Quest sorvane = eval_quest({{"rule", "sorvane-check"}, {"suite", h}, {"checker", k}, {"max_awards", 2}},
                                       {{"provider", 5}});
  EXPECT_EQ(*ec::key(sorvane, "provider", k), "sorvane-check:s1:" + h + ":provider:" + k);
  // This function takes no role, as the rule has provider alone, and it refuses a quest of another
  // rule before making a key. The last check shows that the public key must be in lower-case hex
  // here too.
  EXPECT_EQ(verdict(nostr::xp::sorvane_check::key(transfer, k)),
            "identity_mismatch: the quest's rule isn't sorvane-check");
  EXPECT_EQ(verdict(nostr::xp::sorvane_check::key(sorvane, std::string(64, 'B'))), "malformed: pubkey");
}

}  // namespace xp_quest_award_test
