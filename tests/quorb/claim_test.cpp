// The tracker records and the readers of gh's JSON answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorb/claim.h"
#include "quorb/task/issue_pick.h"

namespace quorb_claim_test {

namespace claim = quorb::claim;
using claim::Json;

// Feeds hand-written JSON to the tracker record and gh answer readers and compares the values and
// error texts they give. Readers of raw text, such as json and parse_issues, get the string
// itself. The others get a document built by parsed, so a slip in such a literal throws from
// nlohmann's parser before the reader runs. The record readers answer bad input with an error,
// while the list readers mostly drop or blank the bad part and go on. The tests share no state and
// can run in any order.
Json parsed(std::string_view text) { return Json::parse(text); }

TEST(ClaimRecords, ProjectTakesDefaultsAndRefusesUnknownOrRepeatedKeys) {
  const claim::Project defaults;
  // With no key required, an empty object must equal a default-constructed record.
  EXPECT_EQ(claim::Project::from_json(Json::object()).value(), defaults);
  EXPECT_EQ(defaults.field, "Status");
  EXPECT_EQ(defaults.ready, (std::vector<std::string>{"Ready", "Todo"}));
  EXPECT_EQ(defaults.number, std::nullopt);

  auto some = claim::Project::from_json(parsed(R"({"done":"Shipped","number":7})"));
  ASSERT_TRUE(some) << some.error();
  EXPECT_EQ(some->done, "Shipped");
  EXPECT_EQ(some->number, 7u);
  EXPECT_EQ(some->field, "Status");
  // An explicit null reads as an absent number, not as a type error.
  EXPECT_EQ(claim::Project::from_json(parsed(R"({"number":null})")).value().number, std::nullopt);
  // The same record as an array of its values in field order.
  auto positional = claim::Project::from_json(parsed(R"(["Stage","Doing",["Open"],"Closed","Stuck",3])"));
  // Position alone gives an array value its meaning: "Stage" is field, ["Open"] in third place is
  // ready, and 3 in sixth place is number. Reordering the record's fields would change how such
  // arrays read.
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->ready, std::vector<std::string>{"Open"});
  EXPECT_EQ(positional->number, 3u);
  EXPECT_EQ(claim::Project::from_json(positional->to_json()).value(), *positional);

  // The whole message is compared, key list and its order included, so adding, renaming or moving
  // a field changes this text.
  EXPECT_EQ(claim::Project::from_json(parsed(R"({"colour":"red"})")).error(),
            "unknown field `colour`, expected one of `field`, `in_progress`, `ready`, `done`, `blocked`, `number`");
  EXPECT_FALSE(claim::Project::from_json(parsed(R"({"field":1})")));
  // An array may stop early; here all six positions are missing and take their defaults.
  EXPECT_EQ(claim::Project::from_json(parsed("[]")).value(), defaults);
}

TEST(ClaimRecords, CommentNeedsBothKeysAndIgnoresOthers) {
  // The extra "author" key is ignored here, whereas Project refuses a key it does not know.
  auto comment = claim::Comment::from_json(parsed(R"({"body":"hi","at":5,"author":"x"})"));
  ASSERT_TRUE(comment);
  EXPECT_EQ(*comment, (claim::Comment{"hi", 5}));
  EXPECT_EQ(claim::Comment::from_json(parsed(R"({"body":"hi"})")).error(), "missing field `at`");
  EXPECT_EQ(claim::Comment::from_json(parsed(R"(["x",1])")).value(), (claim::Comment{"x", 1}));
  EXPECT_EQ(claim::Comment::from_json(parsed("3")).error(), "invalid type: integer `3`, expected struct Comment");
  auto list = claim::Comment::list_from_json(parsed(R"([{"body":"a","at":1},{"body":"b","at":2}])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST(ClaimReaders, JsonFailsOnTextAndOnGraphqlErrors) {
  // Only the prefix is fixed, so the detail after it may change without breaking this check.
  EXPECT_TRUE(claim::json("not json").error().starts_with("unexpected gh output: "));
  // Errors win even though "data" is present. The entry without a message is left out, and the
  // other two are joined with "; ".
  EXPECT_EQ(claim::json(R"({"data":{},"errors":[{"message":"a"},{"type":"X"},{"message":"b"}]})").error(), "a; b");
  EXPECT_TRUE(claim::json(R"({"data":{"x":1},"errors":[]})"));
  // The issue reading does not look at "errors".
  EXPECT_TRUE(claim::json_document(R"({"errors":[{"message":"a"}]})"));
}

TEST(ClaimReaders, IsoSecondsTable) {
  // An absent value means the text gives no time. Zero is a real result, the first second of 1970.
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> seconds;
  };
  // The main value can be checked by hand: 2026-03-01 is day 20513 after 1970-01-01, so 20513 *
  // 86400 = 1772323200, and 12:34:56 adds 45296 to give 1772368496. The +05:00 row gives the same
  // number because the offset is not applied.
  const Case cases[] = {
      {"2026-03-01T12:34:56Z", 1772368496},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-03-01T12:34:56.123+05:00", 1772368496},  // the rest after byte 19 is not read
      {"1969-12-31T23:59:59Z", std::nullopt},         // before 1970
      {"2026-03-01", std::nullopt},                   // too short
      {"2026-0x-01T12:34:56Z", std::nullopt},         // a field that is no number
      {"2026/03/01 12:34:56", 1772368496},            // separators are not checked
      {"+026-03-01T12:34:56Z", std::nullopt},         // year 26: before 1970
      {"2026-03-01T12:34:5\xC3\xA9", std::nullopt},   // a character cut at byte 19
  };
  for (const Case& c : cases) EXPECT_EQ(claim::iso_seconds(c.text), c.seconds) << c.text;
}

TEST(ClaimReaders, CommentsOfAnIssue) {
  const auto comments = claim::comments_of(
      parsed(R"([{"body":"one","createdAt":"2026-03-01T12:34:56Z"},{"body":null},{"createdAt":"bad"},7])"));
  // Each of the four entries yields a comment, even the bare 7, so positions in the result match
  // those in the answer. A null body becomes empty text, and a missing or unreadable time becomes
  // 0.
  ASSERT_EQ(comments.size(), 4u);
  EXPECT_EQ(comments[0], (claim::Comment{"one", 1772368496}));
  EXPECT_EQ(comments[1], (claim::Comment{"", 0}));
  EXPECT_EQ(comments[2], (claim::Comment{"", 0}));
  // An answer that is not a list gives no comments instead of an error.
  EXPECT_TRUE(claim::comments_of(parsed(R"({"body":"x"})")).empty());
}

TEST(ClaimReaders, ItemsOfSkipClosedProjects) {
  const auto items = claim::items_of(parsed(R"([
    {"id":"I1","project":{"id":"P1","title":"Board","closed":false,
      "field":{"id":"F1","options":[{"id":"o1","name":"Todo"},{"name":"nameless"},{"id":"o2","name":"Done"}]}},
     "fieldValueByName":{"name":"Todo","updatedAt":"2026-03-01T12:34:56Z"}},
    {"id":"I2","project":{"id":"P2","title":"Old","closed":true}},
    {"id":"I3","project":{"id":"P3","title":"Bare","field":{}},"fieldValueByName":null}
  ])"));
  // Only an explicit "closed":true drops an item. I3 has no "closed" key and stays, which makes it
  // items[1] once I2 is gone.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].project_id, "P1");
  EXPECT_EQ(items[0].field_id, "F1");
  // Pairs hold the name first and the id second. The option without an id is left out, since it
  // could not be paired.
  EXPECT_EQ(items[0].options, (std::vector<std::pair<std::string, std::string>>{{"Todo", "o1"}, {"Done", "o2"}}));
  EXPECT_EQ(items[0].status, "Todo");
  EXPECT_EQ(items[0].updated_at, 1772368496u);
  EXPECT_EQ(items[1].item_id, "I3");
  EXPECT_EQ(items[1].field_id, std::nullopt);
  EXPECT_EQ(items[1].status, std::nullopt);
}

TEST(ClaimReaders, BoardOfKeepsThisRepositorysIssues) {
  const auto queued = claim::board_of(parsed(R"([
    {"fieldValueByName":{"name":"Ready"},"content":{"__typename":"Issue","number":1,"state":"OPEN",
      "repository":{"nameWithOwner":"Acme/Web"},"labels":{"nodes":[{"name":"bug"},{}]},
      "blockedBy":{"pageInfo":{"hasNextPage":false},"nodes":[{"state":"CLOSED"}]}}},
    {"content":{"__typename":"PullRequest","number":2,"repository":{"nameWithOwner":"acme/web"}}},
    {"content":{"__typename":"Issue","number":3,"repository":{"nameWithOwner":"acme/other"}}},
    {"content":{"__typename":"Issue","number":-4,"repository":{"nameWithOwner":"acme/web"}}},
    {"content":{"__typename":"Issue","number":5,"state":"CLOSED","repository":{"nameWithOwner":"acme/web"},
      "blockedBy":{"pageInfo":{"hasNextPage":true},"nodes":[]}}},
    {"content":{"__typename":"Issue","number":6,"state":"OPEN","repository":{"nameWithOwner":"acme/web"},
      "blockedBy":{"nodes":[{"state":"closed"}]}}},
    {"content":{"__typename":"Issue","number":7,"repository":{"nameWithOwner":"acme/web"},
      "blockedBy":{"nodes":[{}]}}}
  ])"),
                                      "acme/web");
  // Issues 1, 5, 6 and 7 remain. Entry 2 is a pull request, 3 belongs to another repository and -4
  // is no valid number. Acme/Web matches acme/web because case is ignored in repository names.
  ASSERT_EQ(queued.size(), 4u);
  // Not blocked, because its one blocker is CLOSED and there is no further page. The label without
  // a name is dropped.
  EXPECT_EQ(queued[0], (claim::Queued{1, true, "Ready", {"bug"}, false}));
  EXPECT_EQ(queued[1].number, 5u);
  // A closed issue is still listed, only marked as not open, so callers have to look at the flag.
  EXPECT_FALSE(queued[1].open);
  EXPECT_TRUE(queued[1].blocked);  // more blockers than were fetched
  EXPECT_TRUE(queued[2].blocked);  // a blocker's state in lower case is not "CLOSED"
  EXPECT_TRUE(queued[3].blocked);  // a blocker without a state counts as open
}

TEST(ClaimReaders, RestItemAndField) {
  const Json items = parsed(R"([
    {"id":10,"content":{"number":7,"repository_url":"https://api.github.com/repos/other/web"}},
    {"id":11,"updated_at":"2026-03-01T12:34:56Z","content":{"number":7,"repository_url":"https://api.github.com/repos/acme/web"},
     "fields":[{"name":"Title","value":"x"},{"name":{"raw":"STATUS"},"value":{"name":{"raw":"Todo"}}}]},
    {"id":12,"content":{"number":7,"repository_url":"https://api.github.com/repos/acme/web"}}
  ])");
  // Item 10 has the right number but the wrong repository, and 11 comes before 12, so 11 is
  // chosen. Its numeric id becomes the text "11". Field names match regardless of case, and a name
  // may be a plain string or an object with "raw".
  auto item = claim::rest_item(items, "Acme/Web", 7, "status");
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (claim::RestItem{"11", "Todo", 1772368496}));
  EXPECT_FALSE(claim::rest_item(items, "acme/web", 8, "Status"));
  EXPECT_FALSE(claim::rest_item(Json::array(), "acme/web", 7, "Status"));
  // The first match decides: an id that is no whole number leaves the result absent.
  EXPECT_FALSE(claim::rest_item(parsed(R"([{"id":"11","content":{"number":7,"repository_url":"/repos/acme/web"}},
                 {"id":12,"content":{"number":7,"repository_url":"/repos/acme/web"}}])"),
                                "acme/web", 7, "Status"));

  const Json fields = parsed(R"([{"name":"Title","id":1},
    {"name":{"raw":"Status"},"id":99,"options":[{"name":"Todo","id":"a"},{"name":{"raw":"Done"},"id":"b"},{"name":"x","id":3}]}])");
  auto field = claim::rest_field(fields, "status");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->id, "99");
  // Option "x" is dropped because its id is a number, although the field's own id may be a number
  // (99) or a string ("F").
  EXPECT_EQ(field->options, (std::vector<std::pair<std::string, std::string>>{{"Todo", "a"}, {"Done", "b"}}));
  // A matching name is not enough; without a usable id there is no field.
  EXPECT_FALSE(claim::rest_field(parsed(R"([{"name":"Status","id":null}])"), "Status"));
  EXPECT_EQ(claim::rest_field(parsed(R"([{"name":"Status","id":"F"}])"), "Status")->id, "F");
}

TEST(IssuePick, ParseIssuesAndPulls) {
  namespace pick = quorb::task::issue_pick;
  // Valid JSON of the wrong shape gets the same kind as text that does not parse, so callers
  // handle one failure.
  EXPECT_EQ(pick::parse_issues("{}").error().kind(), quorb::claim::ErrorKind::Malformed);
  EXPECT_EQ(pick::parse_issues("{}").error().message(), "unexpected gh output: not a list");
  EXPECT_EQ(pick::parse_issues("nope").error().kind(), quorb::claim::ErrorKind::Malformed);
  EXPECT_TRUE(pick::parse_issues("nope").error().message().starts_with("unexpected gh output: "));
  auto issues = pick::parse_issues(R"([
    {"number":"1","title":"skipped"},
    {"number":-2},
    {"number":3,"title":"T","body":"B","labels":[{"name":"bug"},{"id":1}],"assignees":[{"login":"me"}],
     "comments":[{"body":"c","createdAt":"2026-03-01T12:34:56Z"}]},
    {"number":4}
  ])");
  ASSERT_TRUE(issues) << issues.error().message();
  // The first two entries are skipped for their numbers: "1" is a string and -2 is negative.
  // Number 4 alone is enough for an issue, with the rest left empty.
  ASSERT_EQ(issues->size(), 2u);
  EXPECT_EQ((*issues)[0], (pick::Open{3, "T", "B", {"bug"}, {"me"}, {{"c", 1772368496}}}));
  EXPECT_EQ((*issues)[1], (pick::Open{4, "", "", {}, {}, {}}));

  EXPECT_EQ(pick::parse_pulls("{}").error().message(), "unexpected gh output: not a list");
  auto pulls = pick::parse_pulls(R"([
    {"title":"P","body":"b","headRefName":"fix","closingIssuesReferences":[{"number":3},{"number":"4"},{"number":-1},{"number":5}]},
    {"title":7}
  ])");
  ASSERT_TRUE(pulls);
  // Unlike an issue, a pull is never skipped here: a title of the wrong type reads as empty, and
  // the second entry equals a default Pull. Only its references are filtered, so "4" and -1 go
  // while 3 and 5 stay.
  ASSERT_EQ(pulls->size(), 2u);
  EXPECT_EQ((*pulls)[0], (pick::Pull{"P", "b", "fix", {3, 5}}));
  EXPECT_EQ((*pulls)[1], (pick::Pull{}));
}

}  // namespace quorb_claim_test
