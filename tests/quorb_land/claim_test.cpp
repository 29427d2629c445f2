// GitHub through the gh program, and the claim steps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "quorb/land/claim.h"
#include "quorb/task/local.h"
#include "support/env.h"
#include "support/fake_gh.h"
#include "support/fake_program.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"

namespace quorb_gh_claim_test {

namespace claim = quorb::claim;
using Args = std::vector<std::string>;

// The order of the members matters, since they are built from top to bottom. The directory comes
// first, the fake gh is placed in it, PATH is then pointed at the fake, and the Gh is made last
// because it looks up its program when it is constructed. Moving gh above env would make it search
// the PATH of the machine running the tests.
struct GhTest : ::testing::Test {
  test_support::TempDir dir;
  test_support::FakeGh fake{dir.path()};
  test_support::EnvGuard env{"PATH", (fake.bin().string() + ":/usr/bin:/bin").c_str()};
  claim::Gh gh;

  // Reduces the recorded calls to their argument lists, for tests that check how many commands ran
  // and how long each was but not where or with which variables.
  std::vector<Args> called() const {
    std::vector<Args> out;
    for (const auto& call : fake.calls()) out.push_back(call.args);
    return out;
  }
};

// ---- the runner ----

TEST_F(GhTest, TheRunnerSetsItsVariablesAndWordsFailures) {
  fake.on({"api", "user", "-q", ".login"}, {"  octo\n", "", 0});
  // The spaces and the newline around the login are stripped by viewer. The runner below it hands
  // output back untouched, so each operation does its own trimming.
  EXPECT_EQ(gh.viewer().value(), "octo");
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].prompt_disabled, "1");
  EXPECT_EQ(calls[0].no_color, "1");

  // The two bytes of the é are the 400th and 401st of this text. A cut at 400 bytes would split
  // the character, so the message keeps the 399 bytes before it and adds the ellipsis. The newline
  // in front of the error is gone from the message as well.
  const std::string long_error = std::string(399, 'e') + "\xC3\xA9" + std::string(600, 'f');
  fake.on({"issue", "view", "7", "-R", "acme/web", "--json", "number,title,body,url,state,comments"},
          {"", "\n" + long_error + "\n", 1});
  EXPECT_EQ(gh.issue("acme/web", 7).error().message(), "gh issue view: " + std::string(399, 'e') + "…");
  fake.on({"issue", "close", "7", "-R", "acme/web", "--reason", "completed"}, {"", "", 4});
  // The message starts with the program and at most its first two arguments, so the repository and
  // the reason stay out of it. When gh prints no error, nothing follows the colon, and the exit
  // status is not mentioned.
  EXPECT_EQ(gh.close("acme/web", 7).error().message(), "gh issue close: ");
  fake.on({"x"}, {"", "boom", 1});
  EXPECT_EQ(claim::gh(gh.program(), std::nullopt, {"x"}).error().message(), "gh x: boom");
  // The output is handed back as it is, not trimmed.
  fake.on({"raw"}, {"  out \n", "", 0});
  EXPECT_EQ(claim::gh(gh.program(), std::nullopt, {"raw"}).value(), "  out \n");

  // A `Gh` made where PATH holds no gh has none to run.
  test_support::EnvGuard none("PATH", dir.path().c_str());
  claim::Gh without;
  const std::string missing = "cannot run gh; install the GitHub CLI and log in with `gh auth login`";
  EXPECT_EQ(without.viewer().error().message(), missing);
  EXPECT_EQ(without.open_issues("acme/web").error().message(), missing);
  // Items are looked for over GraphQL and then over REST. When both fail, the GraphQL error comes
  // first and the REST error follows in parentheses, so this text has two parts where the other
  // operations have one.
  EXPECT_EQ(without.items("acme/web", 1, "Status").error().message(),
            missing + " (and over REST: cannot list acme's projects)");
  EXPECT_EQ(claim::gh(std::nullopt, std::nullopt, {"x"}).error().message(), missing);
  // One that is there but cannot start says why, not that it is missing.
  const std::string refused = claim::gh(gh.program(), std::nullopt, {"x", std::string(200'000, 'x')}).error().message();
  // Linux allows 131,072 bytes for a single argument, and this one has 200,000, so the system
  // refuses to start the program. The message must then name the path and the system's reason.
  EXPECT_TRUE(refused.starts_with("cannot run gh (" + gh.program()->string() + "): ")) << refused;
  EXPECT_NE(refused.find("too long"), std::string::npos) << refused;
}

// gh runs git itself in the worktree it is started in: the person's filters that
// git starts there on the agent's files are the walled ones, as in the product's own
// calls, and still apply.
TEST(GhRunner, TheGitGhRunsInAPinnedWorktreeWallsThePersonsFilters) {
  REQUIRE_SANDBOX();
  quorb_land_tests::Repositories repos;
  // The filter turns lower case into upper case when a file is staged. Its attribute goes into
  // .git/info, which git honours without an attributes file in the worktree, so notes.txt holds
  // "quiet" on disk and "QUIET" once staged.
  repos.git(repos.work, {"config", "filter.up.clean", "tr a-z A-Z"});
  repos.dir.write("work/.git/info/attributes", "*.txt filter=up\n");
  repos.dir.write("work/notes.txt", "quiet\n");
  const std::filesystem::path program = test_support::fake_program(
      repos.dir / "bin", "gh", "git config filter.up.clean\ngit add notes.txt && git cat-file blob :notes.txt\n");
  // The call to claim::gh is given the worktree path but no pin. The pin is taken beforehand and
  // stays in scope until the end of the test, so it covers the whole run.
  auto pin = quorb::task::local::GitPin::take(repos.work, quorb::task::local::git_program());
  ASSERT_TRUE(pin) << pin.error().text;
  auto out = claim::gh(program, repos.work, {"pr", "create"});
  ASSERT_TRUE(out) << out.error().message();
  // The first check shows that the configured command was wrapped, and the second that the wrapped
  // command still changed the content. Either alone would pass if the filter had been left bare or
  // had been switched off.
  EXPECT_NE(out->find(" --git-wall "), std::string::npos) << *out;
  EXPECT_TRUE(out->ends_with("\nQUIET\n")) << *out;
}

// The program is the one found when the `Gh` was made: a `gh` put first on PATH
// afterwards, as an agent could, is never run.
TEST_F(GhTest, KeepsTheProgramItFoundFirst) {
  EXPECT_EQ(gh.program(), fake.bin() / "gh");
  fake.on({"api", "user", "-q", ".login"}, {"octo\n", "", 0});
  const std::filesystem::path canary = dir / "canary";
  // The planted program leaves a file behind and prints another login, so running it would show in
  // both checks below.
  test_support::fake_program(dir / "planted", "gh", ": > '" + canary.string() + "'\necho agent\n");
  // The planted directory comes first and the fake second. A fresh search of PATH would therefore
  // find the planted gh, and the right answer can come only from the path stored at construction.
  test_support::EnvGuard first("PATH", ((dir / "planted").string() + ":" + fake.bin().string()).c_str());
  EXPECT_EQ(gh.viewer().value(), "octo");
  EXPECT_FALSE(std::filesystem::exists(canary));
}

// What the claim steps and the issue flow tell apart when GitHub cannot be asked:
// no `gh` here, a refusal in `gh`'s or GitHub's words, an answer that does not read,
// and a question that cannot be put.
TEST_F(GhTest, FailuresHaveTheKindsCallersTellApart) {
  fake.on({"issue", "comment", "7", "-R", "acme/web", "--body", "x"}, {"", "HTTP 403: locked", 1});
  // Replies given without an error text or exit status count as a successful run of gh, so here it
  // is the reading of the output that has to fail.
  fake.on({"issue", "view", "7", "-R", "acme/web", "--json", "comments"}, {"not json"});
  // gh exits normally and the JSON is well formed, but GitHub put errors in it. That counts as a
  // refusal and not as a malformed answer, because there are words to pass on.
  fake.on({"issue", "view", "8", "-R", "acme/web", "--json", "comments"}, {R"({"errors":[{"message":"gone"}]})"});
  fake.on({"pr", "list", "-R", "acme/web", "--state", "open", "--limit", "200", "--json",
           "title,body,headRefName,closingIssuesReferences"},
          {"{}"});
  struct Case {
    std::string name;
    std::function<std::optional<claim::Error>()> call;
    claim::ErrorKind kind;
  };
  // The operations return different value types, so this drops the value and keeps the error. A
  // call that succeeds by mistake becomes an empty optional and fails under its case name.
  const auto error_of = [](auto result) -> std::optional<claim::Error> {
    if (result) return std::nullopt;
    return std::move(result.error());
  };
  // The last two cases have no scripted reply: "acme" has no slash and the empty item has no field
  // id, so the arguments themselves are at fault. The listing case gets an object where an array
  // is needed, which is malformed although it is valid JSON.
  const std::vector<Case> cases = {
      {"gh refuses", [&] { return error_of(gh.comment("acme/web", 7, "x")); }, claim::ErrorKind::Refused},
      {"no JSON", [&] { return error_of(gh.comments("acme/web", 7)); }, claim::ErrorKind::Malformed},
      {"GraphQL errors", [&] { return error_of(gh.comments("acme/web", 8)); }, claim::ErrorKind::Refused},
      {"no listing", [&] { return error_of(gh.open_pulls("acme/web")); }, claim::ErrorKind::Malformed},
      {"not owner/name", [&] { return error_of(gh.project_id("acme", 3)); }, claim::ErrorKind::Invalid},
      {"no field", [&] { return error_of(gh.set_status(claim::Item{}, "o")); }, claim::ErrorKind::Invalid},
  };
  for (const Case& c : cases) {
    const auto error = c.call();
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->kind(), c.kind) << c.name << ": " << error->message();
  }
  // Passing an empty program skips the search of PATH, so this fails as unavailable even though
  // the fixture's fake gh can be found there.
  EXPECT_EQ(claim::Gh(std::nullopt).viewer().error().kind(), claim::ErrorKind::Unavailable);
}

// ---- the tracker's command lines ----

TEST_F(GhTest, TrackerOperations) {
  fake.on({"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"}, {"acme/web\n"});
  fake.on({"issue", "view", "7", "-R", "acme/web", "--json", "number,title,body,url,state,comments"},
          {R"({"number":99,"title":"T","body":"B","url":"https://u","state":"closed",
               "comments":[{"body":"c","createdAt":"2026-03-01T12:34:56Z"}]})"});
  // A reply with hardly any fields still reads as an issue, and its errors entry is passed over.
  // This differs from reading the comments alone, where the same entry makes the call a refusal.
  fake.on({"issue", "view", "8", "-R", "acme/web", "--json", "number,title,body,url,state,comments"},
          {R"({"state":"CLOSED","errors":[{"message":"ignored"}]})"});
  fake.on({"issue", "close", "7", "-R", "acme/web", "--reason", "completed"}, {"closed it"});
  // The space in the branch, the quotes in the title and the line break in the body must reach gh
  // unchanged. Each is an argument of its own, so no shell quoting is involved.
  fake.on({"pr", "create", "-R", "acme/web", "--head", "quorb/t 1", "--base", "main", "--title", "A \"title\"",
           "--body", "line one\nline two"},
          {"https://github.com/acme/web/pull/3\n"});
  fake.on({"issue", "list", "-R", "acme/web", "--state", "open", "--limit", "200", "--json",
           "number,title,body,labels,assignees,comments"},
          {R"([{"number":1,"title":"one"}])"});
  fake.on({"pr", "list", "-R", "acme/web", "--state", "open", "--limit", "200", "--json",
           "title,body,headRefName,closingIssuesReferences"},
          {R"([{"title":"p","headRefName":"h","closingIssuesReferences":[{"number":1}]}])"});

  const std::filesystem::path checkout = dir / "checkout";
  std::filesystem::create_directories(checkout);
  EXPECT_EQ(gh.repository(checkout).value(), "acme/web");
  auto issue = gh.issue("acme/web", 7);
  ASSERT_TRUE(issue) << issue.error().message();
  EXPECT_EQ(issue->number, 7u);  // the number asked for, not the reply's
  EXPECT_EQ(issue->title, "T");
  EXPECT_EQ(issue->url, "https://u");
  EXPECT_TRUE(issue->open);  // only "CLOSED" closes
  // Times become seconds since 1970 in UTC: midnight on 1 March 2026 is 1772323200, and 12:34:56
  // adds 45296, which gives 1772368496.
  EXPECT_EQ(issue->comments, (std::vector<claim::Comment>{{"c", 1772368496}}));
  EXPECT_FALSE(gh.issue("acme/web", 8).value().open);
  EXPECT_TRUE(gh.close("acme/web", 7));
  EXPECT_EQ(gh.pull_request(checkout, "acme/web", "quorb/t 1", "main", "A \"title\"", "line one\nline two").value(),
            "https://github.com/acme/web/pull/3");
  EXPECT_EQ(gh.open_issues("acme/web").value().at(0).title, "one");
  // The linked issues arrive as objects, and the pull request keeps just their numbers.
  EXPECT_EQ(gh.open_pulls("acme/web").value().at(0).closes, std::vector<std::uint64_t>{1});

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 7u);
  // Calls 0 and 4 are the repository lookup and the pull request, which take a checkout and must
  // start gh inside it. Call 1 reads an issue named by -R alone and runs elsewhere.
  EXPECT_EQ(calls[0].cwd, checkout.string());
  EXPECT_EQ(calls[4].cwd, checkout.string());
  EXPECT_NE(calls[1].cwd, checkout.string());
}

TEST_F(GhTest, HubOperations) {
  fake.on({"issue", "comment", "7", "-R", "acme/web", "--body", "Done.\n<!-- m -->"}, {"https://c\n"});
  fake.on({"issue", "view", "7", "-R", "acme/web", "--json", "comments"},
          {R"({"comments":[{"body":"a"},{"body":"b","createdAt":"1970-01-01T00:00:10Z"}]})"});
  // The reply mixes good numbers with a string and a negative one. The bad entries are dropped,
  // the rest are sorted, and the repeated 9 is kept, so the result is 2, 9, 9 and a caller cannot
  // count on distinct numbers.
  fake.on(
      {"issue", "list", "-R", "acme/web", "--state", "open", "--label", "quorb", "--limit", "100", "--json", "number"},
      {R"([{"number":9},{"number":2},{"number":"x"},{"number":9},{"number":-1}])"});
  fake.on(
      {"issue", "list", "-R", "acme/none", "--state", "open", "--label", "quorb", "--limit", "100", "--json", "number"},
      {R"({"number":1})"});
  fake.on({"api", "user", "-q", ".login"}, {" \n"});
  fake.on({"api", "-X", "POST", "repos/acme/web/issues/7/assignees", "-f", "assignees[]=octo"}, {"{}"});
  fake.on({"api", "-X", "DELETE", "repos/acme/web/issues/7/assignees", "-f", "assignees[]=octo"}, {"{}"});

  EXPECT_TRUE(gh.comment("acme/web", 7, "Done.\n<!-- m -->"));
  // A comment without a creation time gets 0 and is still kept. The other was made ten seconds
  // after the epoch and so gets 10.
  EXPECT_EQ(gh.comments("acme/web", 7).value(), (std::vector<claim::Comment>{{"a", 0}, {"b", 10}}));
  EXPECT_EQ(gh.labeled("acme/web", "quorb").value(), (std::vector<std::uint64_t>{2, 9, 9}));
  // An object in place of the array gives an empty list here, whereas open_pulls reports the same
  // kind of answer as malformed.
  EXPECT_EQ(gh.labeled("acme/none", "quorb").value(), std::vector<std::uint64_t>{});
  // gh succeeded but its output is blank after trimming. That has to be an error, because an empty
  // login would otherwise be used as an assignee.
  EXPECT_EQ(gh.viewer().error().message(), "gh names no logged-in user");
  // The last argument picks the request: true sends the POST that adds the login, and false sends
  // the DELETE that removes it.
  EXPECT_TRUE(gh.assign("acme/web", 7, "octo", true));
  EXPECT_TRUE(gh.assign("acme/web", 7, "octo", false));
  EXPECT_EQ(fake.calls().size(), 7u);
}

// The field's options are the values the board offers, while fieldValueByName holds the one this
// item has now. Both sit in one reply, so the GraphQL way needs a single call.
constexpr std::string_view kItemsReply = R"({"data":{"repository":{"issue":{"projectItems":{"nodes":[
  {"id":"PVTI_1","project":{"id":"PVT_1","title":"Board","closed":false,
    "field":{"id":"F_1","options":[{"id":"o_todo","name":"Todo"},{"id":"o_done","name":"Done"}]}},
   "fieldValueByName":{"name":"Todo","updatedAt":"2026-03-01T12:34:56Z"}}]}}}}})";

TEST_F(GhTest, ItemsOverGraphql) {
  fake.on_graphql(claim::queries::issue_items,
                  {{"owner", "acme"}, {"name", "web"}, {"number", "7"}, {"field", "Status"}},
                  {std::string(kItemsReply)});
  auto items = gh.items("acme/web", 7, "Status");
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].item_id, "PVTI_1");
  const Args args = fake.calls().at(0).args;
  // Twelve arguments are "api" and "graphql" plus five pairs of a flag and a value: the query and
  // its four variables.
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(Args(args.begin(), args.begin() + 3), (Args{"api", "graphql", "-f"}));
  EXPECT_EQ(args[3], "query=" + std::string(claim::queries::issue_items));
  // The number goes with -F, which makes gh send it as an integer. The other variables use -f and
  // stay strings, so a name made of digits is not turned into a number.
  EXPECT_EQ(Args(args.begin() + 4, args.end()),
            (Args{"-f", "owner=acme", "-f", "name=web", "-F", "number=7", "-f", "field=Status"}));
  EXPECT_EQ(gh.items("noslash", 7, "Status").error().message(),
            "`noslash` is not owner/name (and over REST: `noslash` is not owner/name)");
}

TEST_F(GhTest, ItemsOverRestWhenGraphqlCannotReadTheBoard) {
  // gh itself succeeds here and the refusal is inside the JSON. That must lead to the REST lookup
  // just as a failed run of gh does.
  fake.on_graphql(
      claim::queries::issue_items, {{"owner", "acme"}, {"name", "web"}, {"number", "7"}, {"field", "Status"}},
      {R"({"errors":[{"type":"INSUFFICIENT_SCOPES","message":"Your token has not been granted the required scopes"}]})"});
  // The owner may be an organisation or a user, and the name does not tell which. The
  // organisation's address is tried first, and its failure leads on to the user's.
  fake.on({"api", "--paginate", "--slurp", "/orgs/acme/projectsV2?per_page=100"}, {"", "HTTP 404", 1});
  // With --slurp the pages come as an array of arrays, so projects from both pages must be
  // gathered. Project 1 is closed and the last entry has a string for its number, so neither is
  // searched, which leaves 2 and 3.
  fake.on({"api", "--paginate", "--slurp", "/users/acme/projectsV2?per_page=100"},
          {R"([[{"number":1,"state":"closed","title":"Old"},{"number":2,"state":"open","title":"Other"}],
               [{"number":3,"state":"open","title":"Board"},{"number":"4","state":"open"}]])"});
  const std::string issue_item =
      R"([{"id":55,"updated_at":"2026-03-01T12:34:56Z","content":{"number":7,"repository_url":"https://api.github.com/repos/acme/web"},
          "fields":[{"name":"Status","value":{"name":{"raw":"Todo"}}}]}])";
  fake.on({"api", "-X", "GET", "/users/acme/projectsV2/2/items", "-f", "per_page=100", "-f", "q=7"}, {"[]"});
  // The search for 7 is by text, so a hit still has to match the issue number and the repository.
  // The owner is in capitals here and matches all the same.
  fake.on({"api", "-X", "GET", "/users/acme/projectsV2/3/items", "-f", "per_page=100", "-f", "q=7"},
          {R"([{"id":55,"content":{"number":7,"repository_url":"https://api.github.com/repos/ACME/web"}}])"});
  // An option's name may be a plain string or an object with a raw text, and both forms must give
  // the name.
  fake.on({"api", "/users/acme/projectsV2/3/fields"},
          {R"([{"id":900,"name":"Status","options":[{"id":"t","name":{"raw":"Todo"}},{"id":"d","name":"Done"}]}])"});
  // Field values are sent only when asked for by field id, and that id is known only after the
  // fields were read. Hence a second lookup of the same item, now with field 900, from which the
  // status and its time are taken.
  fake.on(
      {"api", "-X", "GET", "/users/acme/projectsV2/3/items", "-f", "per_page=100", "-f", "q=7", "-f", "fields[]=900"},
      {issue_item});
  auto items = gh.items("acme/web", 7, "Status");
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  const claim::Item& item = (*items)[0];
  // The prefix marks the item as found over REST and the rest is the address of its project. The
  // status change below relies on it to choose a PATCH to that address over a GraphQL mutation.
  EXPECT_EQ(item.project_id, "rest:/users/acme/projectsV2/3");
  EXPECT_EQ(item.project_title, "Board");
  // REST gives numeric ids for items and fields, while an item keeps them as text, so 55 becomes
  // "55" and both ways of lookup fill the same type.
  EXPECT_EQ(item.item_id, "55");
  EXPECT_EQ(item.field_id, "900");
  EXPECT_EQ(item.status, "Todo");
  EXPECT_EQ(item.updated_at, 1772368496u);
  EXPECT_EQ(item.options, (std::vector<std::pair<std::string, std::string>>{{"Todo", "t"}, {"Done", "d"}}));

  // Setting the status of an item found over REST is a REST call too.
  fake.on(
      {"api", "-X", "PATCH", "/users/acme/projectsV2/3/items/55", "-F", "fields[][id]=900", "-f", "fields[][value]=d"},
      {"{}"});
  EXPECT_TRUE(gh.set_status(item, "d"));
  EXPECT_EQ(fake.calls().back().args.size(), 8u);
}

TEST_F(GhTest, ItemsOverRestWithoutTheSecondLookup) {
  // This time gh itself fails, with no JSON at all, and the REST lookup is still tried.
  fake.on_graphql(claim::queries::issue_items,
                  {{"owner", "acme"}, {"name", "web"}, {"number", "7"}, {"field", "Status"}}, {"", "GraphQL: boom", 1});
  fake.on({"api", "--paginate", "--slurp", "/orgs/acme/projectsV2?per_page=100"},
          {R"([[{"number":3,"state":"open","title":"Board"}]])"});
  // The repository address has no host here, yet it must match acme/web as the full address does
  // in the test above.
  fake.on({"api", "-X", "GET", "/orgs/acme/projectsV2/3/items", "-f", "per_page=100", "-f", "q=7"},
          {R"([{"id":56,"content":{"number":7,"repository_url":"/repos/acme/web"}}])"});
  fake.on({"api", "/orgs/acme/projectsV2/3/fields"}, {R"([{"id":"F","name":"Status","options":[]}])"});
  // The second lookup fails, but the item was already found by the first. The failure is not
  // passed on, and the item is returned without a status.
  fake.on({"api", "-X", "GET", "/orgs/acme/projectsV2/3/items", "-f", "per_page=100", "-f", "q=7", "-f", "fields[]=F"},
          {"", "HTTP 500", 1});
  auto items = gh.items("acme/web", 7, "Status");
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  // The first lookup carries no field values, so the status is unknown.
  EXPECT_EQ((*items)[0].status, std::nullopt);
  EXPECT_EQ((*items)[0].field_id, "F");
  EXPECT_EQ((*items)[0].item_id, "56");
}

TEST_F(GhTest, ItemsFailWhenNeitherWayReadsTheBoard) {
  fake.on_graphql(claim::queries::issue_items,
                  {{"owner", "acme"}, {"name", "web"}, {"number", "7"}, {"field", "Status"}},
                  {R"({"errors":[{"message":"Resource not accessible: project"}]})"});
  // One prefix answers both the organisation's and the user's listing, so neither can be read. The
  // final message names the owner and leaves out the HTTP status of either attempt.
  fake.on_prefix({"api", "--paginate"}, {"", "HTTP 403", 1});
  EXPECT_EQ(gh.items("acme/web", 7, "Status").error().message(),
            "Resource not accessible: project (and over REST: cannot list acme's projects)");
}

TEST_F(GhTest, SetStatusAndAddItem) {
  // The project id has no REST prefix, so the status change goes out as a GraphQL mutation.
  claim::Item item{"PVT_1", "Board", "PVTI_1", "F_1", {}, std::nullopt, 0};
  fake.on_graphql(claim::queries::set_value,
                  {{"project", "PVT_1"}, {"item", "PVTI_1"}, {"field", "F_1"}, {"option", "o"}}, {R"({"data":{}})"});
  EXPECT_TRUE(gh.set_status(item, "o"));
  EXPECT_EQ(fake.calls().back().args.size(), 12u);
  item.field_id.reset();
  EXPECT_EQ(gh.set_status(item, "o").error().message(), "the project has no status field");

  claim::Project project;
  // Without a project number, false means that nothing was added, which is not an error. The count
  // of one call below also covers the attempt without a field id above, which must stop before gh
  // is started.
  EXPECT_EQ(gh.add_item("acme/web", 7, project).value(), false);
  EXPECT_EQ(fake.calls().size(), 1u);  // nothing ran without a project number
  project.number = 4;
  // Adding takes three steps: the project number is turned into an id, then the issue number into
  // an id, and both ids go into the final mutation. If either lookup gives no id, the mutation
  // does not run.
  fake.on_graphql(claim::queries::owner_project, {{"owner", "acme"}, {"number", "4"}},
                  {R"({"data":{"repositoryOwner":{"projectV2":{"id":"PVT_4"}}}})"});
  fake.on_graphql(claim::queries::issue_id, {{"owner", "acme"}, {"name", "web"}, {"number", "7"}},
                  {R"({"data":{"repository":{"issue":{"id":"I_7"}}}})"});
  fake.on_graphql(claim::queries::issue_id, {{"owner", "acme"}, {"name", "web"}, {"number", "8"}},
                  {R"({"data":{"repository":{"issue":null}}})"});
  fake.on_graphql(claim::queries::add_item, {{"project", "PVT_4"}, {"content", "I_7"}}, {R"({"data":{}})"});
  EXPECT_EQ(gh.add_item("acme/web", 7, project).value(), true);
  EXPECT_EQ(gh.add_item("acme/web", 8, project).error().message(), "the issue has no id");
  const auto calls = called();
  // Call 0 was the status change, so the first successful add is calls 1 to 3. Each length is 2
  // plus two for the query and for every variable: two variables give 8 and three give 10.
  EXPECT_EQ(calls[1].size(), 8u);   // owner-project
  EXPECT_EQ(calls[2].size(), 10u);  // issue-id
  EXPECT_EQ(calls[3].size(), 8u);   // add-item
  project.number = 5;
  fake.on_graphql(claim::queries::owner_project, {{"owner", "acme"}, {"number", "5"}},
                  {R"({"data":{"repositoryOwner":null}})"});
  // An owner GitHub does not know gives false, as a missing number does, while the issue without
  // an id above is an error.
  EXPECT_EQ(gh.add_item("acme/web", 7, project).value(), false);
}

// Builds one reply of 100 open issues in "Ready", numbered from page * 100, so page 3 holds 300 to
// 399. Its end cursor is "c" and the page number, which the request for the next page must send
// back. The doubled braces are how fmt writes a single one.
std::string board_page(int page, bool more) {
  std::string nodes;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) nodes += ",";
    nodes += fmt::format(
        R"({{"fieldValueByName":{{"name":"Ready"}},"content":{{"__typename":"Issue","number":{},"state":"OPEN","repository":{{"nameWithOwner":"acme/web"}}}}}})",
        page * 100 + i);
  }
  return fmt::format(
      R"({{"data":{{"node":{{"items":{{"pageInfo":{{"hasNextPage":{},"endCursor":"c{}"}},"nodes":[{}]}}}}}}}})",
      more ? "true" : "false", page, nodes);
}

TEST_F(GhTest, TheBoardIsReadTenPagesAtMost) {
  claim::Project project;
  project.number = 2;
  fake.on_graphql(claim::queries::owner_project, {{"owner", "acme"}, {"number", "2"}},
                  {R"({"data":{"repositoryOwner":{"projectV2":{"id":"PVT_2"}}}})"});
  // The first page is asked for without a cursor, so it needs a script of its own apart from the
  // loop.
  fake.on_graphql(claim::queries::board_page, {{"id", "PVT_2"}, {"field", "Status"}}, {board_page(0, true)});
  // Eleven pages are scripted, 0 to 10, and each says that more follow. The reader must therefore
  // stop at ten by its own limit, and not because the data or the scripts ran out.
  for (int page = 1; page < 11; ++page)
    fake.on_graphql(claim::queries::board_page,
                    {{"id", "PVT_2"}, {"field", "Status"}, {"cursor", fmt::format("c{}", page - 1)}},
                    {board_page(page, true)});
  auto board = gh.board("acme/web", project);
  ASSERT_TRUE(board) << board.error().message();
  ASSERT_TRUE(*board);
  EXPECT_EQ((*board)->size(), 1000u);
  // Ten pages of 100 make 1000 entries, and the last one is 9 * 100 + 99 = 999. With the project
  // lookup in front, that takes 11 calls.
  EXPECT_EQ((*board)->back().number, 999u);
  const auto calls = called();
  EXPECT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls[1].size(), 8u);
  EXPECT_EQ(calls[2].size(), 10u);
}

TEST_F(GhTest, AnAmbiguousBoardIsNotGuessed) {
  // A and B are both open, since a project without a closed entry counts as open, and C is closed.
  // Two candidates remain, so none is chosen.
  fake.on_graphql(
      claim::queries::repository_projects, {{"owner", "acme"}, {"name", "web"}},
      {R"({"data":{"repository":{"projectsV2":{"nodes":[{"id":"A","closed":false},{"id":"B"},{"id":"C","closed":true}]}}}})"});
  fake.on_graphql(
      claim::queries::repository_projects, {{"owner", "acme"}, {"name", "one"}},
      {R"({"data":{"repository":{"projectsV2":{"nodes":[{"id":"A","closed":false},{"id":"C","closed":true}]}}}})"});
  auto board = gh.board("acme/web", claim::Project{});
  ASSERT_TRUE(board) << board.error().message();
  // The call succeeded but holds no board, which callers must tell apart from an error and from an
  // empty board. The single call shows that no page was read.
  EXPECT_FALSE(*board);
  EXPECT_EQ(called().size(), 1u);
  // Here closing C leaves one open project, so A is taken without a number being given.
  EXPECT_EQ(gh.project_id("acme/one", std::nullopt).value(), "A");
  fake.on_graphql(claim::queries::board_page, {{"id", "A"}, {"field", "Status"}}, {"", "GraphQL: rate limited", 1});
  EXPECT_EQ(gh.board("acme/one", claim::Project{}).error().message(), "gh api graphql: GraphQL: rate limited");
}

// ---- the claim steps, over a scripted hub ----

class ScriptedHub final : public claim::Hub {
 public:
  // Only the body goes into the log, so tests that use this hub do not check which repository or
  // issue was passed.
  std::expected<void, claim::Error> comment(std::string_view, std::uint64_t, std::string_view body) override {
    calls.push_back("comment " + std::string(body));
    return comment_answer;
  }
  std::expected<std::vector<claim::Comment>, claim::Error> comments(std::string_view, std::uint64_t) override {
    return std::vector<claim::Comment>{};
  }
  std::expected<std::vector<std::uint64_t>, claim::Error> labeled(std::string_view, std::string_view) override {
    return std::vector<std::uint64_t>{};
  }
  std::expected<std::string, claim::Error> viewer() override {
    calls.push_back("viewer");
    return viewer_answer;
  }
  std::expected<void, claim::Error> assign(std::string_view, std::uint64_t, std::string_view login, bool add) override {
    calls.push_back(fmt::format("assign {} {}", login, add));
    return assign_answer;
  }
  // Answers are used up from the front, one for each read, so a test can let the board change
  // between two reads. With none left the issue is on no board, which is also what a hub without
  // scripted items says.
  std::expected<std::vector<claim::Item>, claim::Error> items(std::string_view, std::uint64_t,
                                                              std::string_view field) override {
    calls.push_back("items " + std::string(field));
    if (item_answers.empty()) return std::vector<claim::Item>{};
    // The answer is copied before its entry is erased, because erasing destroys the element that
    // front() refers to.
    auto answer = item_answers.front();
    item_answers.erase(item_answers.begin());
    return answer;
  }
  std::expected<void, claim::Error> set_status(const claim::Item& item, std::string_view option) override {
    calls.push_back(fmt::format("set {} {}", item.item_id, option));
    return set_answer;
  }
  std::expected<bool, claim::Error> add_item(std::string_view, std::uint64_t, const claim::Project&) override {
    calls.push_back("add");
    return add_answer;
  }
  std::expected<std::optional<std::vector<claim::Queued>>, claim::Error> board(std::string_view,
                                                                               const claim::Project&) override {
    // A successful answer that holds no board, written out so that it is not taken for an empty
    // list of entries.
    return std::optional<std::vector<claim::Queued>>();
  }

  // One log is shared by the methods that record, so a test can check the order of calls across
  // them. Reading comments, labels or the board leaves no entry.
  std::vector<std::string> calls;
  // A default expected<void> is a success, so a test sets an answer only for the step that should
  // fail.
  std::expected<void, claim::Error> comment_answer;
  std::expected<std::string, claim::Error> viewer_answer = "octo";
  std::expected<void, claim::Error> assign_answer;
  std::vector<std::expected<std::vector<claim::Item>, claim::Error>> item_answers;
  std::expected<void, claim::Error> set_answer;
  std::expected<bool, claim::Error> add_answer = false;
};

// Each option gets the id "id-" plus its name. The log then shows whether a step sent the option's
// id or, wrongly, its name.
claim::Item board_item(std::vector<std::string> options, std::optional<std::string> status) {
  claim::Item item{"P", "Board", "I", "F", {}, std::move(status), 0};
  for (const auto& name : options) item.options.emplace_back(name, "id-" + name);
  return item;
}

TEST(ClaimSteps, StatusPicksTheFirstWantedValueTheBoardHas) {
  const claim::Project project;
  struct Case {
    std::vector<std::string> options;
    std::optional<std::string> status;
    std::vector<std::string> calls_after_items;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {{"Todo", "Done"}, std::nullopt, {"set I id-Todo"}, {"Moved #7 to \"Todo\" on the project \"Board\"."}},
      {{"Done"},
       std::nullopt,
       {},
       {"The project \"Board\" has no Status value \"Ready\" or \"Todo\"; its status stays."}},
      {{"ready", "Todo"}, "READY", {}, {}},
  };
  for (const Case& c : cases) {
    ScriptedHub hub;
    hub.item_answers.push_back(std::vector<claim::Item>{board_item(c.options, c.status)});
    std::vector<std::string> notes;
    claim::status(hub, "acme/web", 7, project, {"Ready", "Todo"}, notes);
    EXPECT_EQ(notes, c.notes);
    std::vector<std::string> expected_calls = {"items Status"};
    expected_calls.insert(expected_calls.end(), c.calls_after_items.begin(), c.calls_after_items.end());
    EXPECT_EQ(hub.calls, expected_calls);
  }
  ScriptedHub failing;
  failing.item_answers.push_back(std::vector<claim::Item>{board_item({"Todo"}, std::nullopt)});
  // A refused change ends up as a note with the reason after the colon, and that is how the person
  // learns of it.
  failing.set_answer = std::unexpected(claim::Error::refused("gh api graphql: nope"));
  std::vector<std::string> notes;
  claim::status(failing, "acme/web", 7, project, {"Todo"}, notes);
  EXPECT_EQ(notes,
            std::vector<std::string>{"Could not move #7 to \"Todo\" on the project \"Board\": gh api graphql: nope"});
}

TEST(ClaimSteps, AnIssueOnNoBoardIsAddedOnlyWithAProjectNumber) {
  claim::Project project;
  ScriptedHub unnumbered;
  std::vector<std::string> notes;
  // The issue is on no board and no project number says where to add it, so the step ends after
  // one read, without a note.
  claim::status(unnumbered, "acme/web", 7, project, {"Done"}, notes);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(unnumbered.calls, std::vector<std::string>{"items Status"});

  project.number = 3;
  ScriptedHub added;
  added.add_answer = true;
  // The board is read twice. Adding reports only whether it worked, so the item and its option ids
  // have to be fetched again before the status can be set.
  added.item_answers = {std::vector<claim::Item>{}, std::vector<claim::Item>{board_item({"Done"}, std::nullopt)}};
  claim::status(added, "acme/web", 7, project, {"Done"}, notes);
  EXPECT_EQ(added.calls, (std::vector<std::string>{"items Status", "add", "items Status", "set I id-Done"}));
  EXPECT_EQ(notes, std::vector<std::string>{"Moved #7 to \"Done\" on the project \"Board\"."});

  notes.clear();
  ScriptedHub refused;
  refused.add_answer = std::unexpected(claim::Error::malformed("the issue has no id"));
  claim::status(refused, "acme/web", 7, project, {"Done"}, notes);
  EXPECT_EQ(notes, std::vector<std::string>{"Could not add #7 to the project: the issue has no id"});

  notes.clear();
  ScriptedHub unreadable;
  unreadable.add_answer = true;
  // The issue was added, but the second read fails. The note must say both, since the addition
  // stands while the status was not set.
  unreadable.item_answers = {std::vector<claim::Item>{},
                             std::unexpected(claim::Error::refused("gh api graphql: later"))};
  claim::status(unreadable, "acme/web", 7, project, {"Done"}, notes);
  EXPECT_EQ(notes,
            std::vector<std::string>{"Added #7 to the project, but could not read it back: gh api graphql: later"});
}

TEST(ClaimSteps, ReleaseAndDone) {
  claim::Project project;
  ScriptedHub hub;
  hub.item_answers.push_back(std::vector<claim::Item>{board_item({"Todo", "In progress"}, "In progress")});
  const auto notes = claim::release(hub, "acme/web", 7, std::string("Quorb released its claim; nothing landed. x"),
                                    project);
  EXPECT_EQ(notes,
            (std::vector<std::string>{"Released #7 with a comment on the issue.", "Removed @octo from #7's assignees.",
                                      "Moved #7 to \"Todo\" on the project \"Board\"."}));
  EXPECT_EQ(hub.calls, (std::vector<std::string>{"comment Quorb released its claim; nothing landed. x", "viewer",
                                                 "assign octo false", "items Status", "set I id-Todo"}));

  ScriptedHub failing;
  // The steps do not depend on the comment: after it fails, the viewer is still asked. Without a
  // login there is nobody to unassign, so that step ends in a note, and the empty board adds none.
  failing.comment_answer = std::unexpected(claim::Error::refused("gh issue comment: locked"));
  failing.viewer_answer = std::unexpected(claim::Error::malformed("gh names no logged-in user"));
  failing.item_answers.push_back(std::vector<claim::Item>{});
  EXPECT_EQ(claim::release(failing, "acme/web", 7, std::string("c"), project),
            (std::vector<std::string>{"Could not post the release comment on #7: gh issue comment: locked",
                                      "No assignee change on #7: gh names no logged-in user"}));
  ScriptedHub no_comment;
  no_comment.assign_answer = std::unexpected(claim::Error::refused("gh api -X: 422"));
  // Without a comment text nothing is posted and no note speaks of one. The login is known here,
  // so the note about the failed change can name it.
  EXPECT_EQ(claim::release(no_comment, "acme/web", 7, std::nullopt, project),
            std::vector<std::string>{"Could not change #7's assignee @octo: gh api -X: 422"});

  std::vector<std::string> added;
  // The hub from above can be used again because its viewer answer is not used up, unlike its item
  // answers.
  claim::assignee(hub, "acme/web", 7, true, added);
  EXPECT_EQ(added, std::vector<std::string>{"Assigned #7 to @octo."});

  ScriptedHub finishing;
  finishing.item_answers.push_back(std::vector<claim::Item>{board_item({"Todo", "Done"}, "Todo")});
  // Finishing gives a single note, for the board. It reports no comment and no change of assignee,
  // unlike a release.
  EXPECT_EQ(claim::done(finishing, "acme/web", 7, project),
            std::vector<std::string>{"Moved #7 to \"Done\" on the project \"Board\"."});
}

TEST(ClaimSteps, AnUnreadableBoardIsReportedOncePerRepository) {
  claim::Project project;
  ScriptedHub first;
  first.item_answers.push_back(std::unexpected(
      claim::Error::refused("Your token has not been granted the required scopes INSUFFICIENT_SCOPES")));
  // The board's failure becomes a note and the claim goes on. The advice about the token's scope
  // is added because the error mentions INSUFFICIENT_SCOPES.
  EXPECT_EQ(claim::done(first, "acme/unreadable", 7, project),
            std::vector<std::string>{
                "Could not read acme/unreadable's project board, so issue statuses there stay as they are: Your token "
                "has not been granted the required scopes INSUFFICIENT_SCOPES. The GitHub token needs the `project` "
                "scope (`read:project` to read it). Claims go on with comments and assignees."});
  // A new hub fails for the same repository, and this time the board is not mentioned. What was
  // already reported is therefore remembered outside the hub, so a test that expects this note
  // needs a repository name that no earlier call in the process has reported.
  ScriptedHub second;
  second.item_answers.push_back(std::unexpected(claim::Error::refused("again")));
  const auto notes = claim::release(second, "acme/unreadable", 7, std::nullopt, project);
  EXPECT_EQ(notes, std::vector<std::string>{"Removed @octo from #7's assignees."});
  // The same text for an error that does not speak of scopes: the sentence about the token is left
  // out, and the one about claims going on stays.
  EXPECT_EQ(claim::unreadable_projects("acme/other-unreadable", "HTTP 502"),
            "Could not read acme/other-unreadable's project board, so issue statuses there stay as they are: HTTP "
            "502. Claims go on with comments and assignees.");
}

}  // namespace quorb_gh_claim_test
