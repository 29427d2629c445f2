// GitHub through `gh`: the runner, the tracker operations and the claim steps.
#include "quorb/land/claim.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/text.h"
#include "quorb/land/outside.h"
#include "quorb/task/local.h"

namespace quorb::claim {

namespace queries {
// The same $field names both the field definition and the item's value, so one reply carries the
// option ids that set_value needs and the status the item has now. A field of another kind matches
// neither fragment and comes back without an id.
const std::string_view issue_items =
    "query($owner: String!, $name: String!, $number: Int!, $field: String!) { repository(owner: "
    "$owner, name: $name) { issue(number: $number) { projectItems(first: 20) { nodes { id project { "
    "id title closed field(name: $field) { ... on ProjectV2SingleSelectField { id options { id name } "
    "} } } fieldValueByName(name: $field) { ... on ProjectV2ItemFieldSingleSelectValue { name "
    "updatedAt } } } } } } }";
// $cursor is nullable, so the first page is asked for without it. Blockers are read up to 20 per
// issue, with hasNextPage beside them to tell whether that list is complete.
const std::string_view board_page =
    "query($id: ID!, $field: String!, $cursor: String) { node(id: $id) { ... on ProjectV2 { "
    "items(first: 100, after: $cursor) { pageInfo { hasNextPage endCursor } nodes { "
    "fieldValueByName(name: $field) { ... on ProjectV2ItemFieldSingleSelectValue { name } } content { "
    "__typename ... on Issue { number state repository { nameWithOwner } labels(first: 20) { nodes { "
    "name } } blockedBy(first: 20) { pageInfo { hasNextPage } nodes { state } } } } } } } } }";
// The two fragments give organizations and users the same reply shape, so project_id reads one
// path for both kinds of owner.
const std::string_view owner_project =
    "query($owner: String!, $number: Int!) { repositoryOwner(login: $owner) { ... on Organization { "
    "projectV2(number: $number) { id } } ... on User { projectV2(number: $number) { id } } } }";
// Closed projects come back as well; project_id drops them by the closed flag.
const std::string_view repository_projects =
    "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) { "
    "projectsV2(first: 20) { nodes { id closed } } } }";
// Turns an issue number into the node id that add_item takes as $content.
const std::string_view issue_id =
    "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
    "issue(number: $number) { id } } }";
const std::string_view add_item =
    "mutation($project: ID!, $content: ID!) { addProjectV2ItemById(input: {projectId: $project, "
    "contentId: $content}) { item { id } } }";
// The new value is given as an option id, not as the name shown on the board.
const std::string_view set_value =
    "mutation($project: ID!, $item: ID!, $field: ID!, $option: String!) { "
    "updateProjectV2ItemFieldValue(input: {projectId: $project, itemId: $item, fieldId: $field, "
    "value: {singleSelectOptionId: $option}}) { projectV2Item { id } } }";
}  // namespace queries

// Repositories whose unreadable board has already been reported in this process. Hold its mutex
// for reads as well as writes.
Unreadable UNREADABLE;

namespace {

namespace issue_run = quorb::task::issue_run;
namespace issue_pick = quorb::task::issue_pick;

// Longest piece of gh's error output quoted in a message, in bytes; the ellipsis comes on top.
constexpr std::size_t kGhErrorBytes = 400;
// Bounds the paging loop in board: at 100 items a page, a board is read up to its first 1000
// items.
constexpr std::size_t kBoardPages = 10;

// "`{}` is not owner/name", or the owner and the name split at the first "/".
std::expected<std::pair<std::string, std::string>, Error> gh_split(std::string_view repository) {
  // A missing slash is the one thing refused here. "a/b/c" gives "a" and "b/c", and an empty half
  // is passed on as it is.
  const std::size_t slash = repository.find('/');
  if (slash == std::string_view::npos)
    return std::unexpected(Error::invalid(fmt::format("`{}` is not owner/name", repository)));
  return std::pair<std::string, std::string>(repository.substr(0, slash), repository.substr(slash + 1));
}

// A GraphQL variable: -f name=value for a string, -F name=value for a number.
struct Variable {
  std::string name;
  std::string value;
  // Needed for Int! variables: gh turns the digits after -F into a JSON number. With -f, a
  // repository named "123" stays a string, as String! demands.
  bool number = false;
};

// A GraphQL answer: one JSON document without an "errors" list.
std::expected<Json, Error> gh_reply(std::string_view text) {
  // Text that is not JSON is a malformed error, while a well-formed answer with GraphQL errors is
  // a refused one, so the two stay apart for the caller.
  auto value = json_document(text);
  if (!value) return std::unexpected(Error::malformed(std::move(value.error())));
  // Errors fail the whole reply, even where GraphQL sends partial data next to them.
  if (auto refused = graphql_errors(*value)) return std::unexpected(Error::refused(std::move(*refused)));
  return std::move(*value);
}

std::expected<Json, Error> gh_graphql(const std::optional<std::filesystem::path>& program, std::string_view query,
                                      const std::vector<Variable>& variables) {
  // gh api graphql takes the field called query as the document and sends the other fields as its
  // variables, so a variable must not itself be named "query".
  std::vector<std::string> arguments = {"api", "graphql", "-f", fmt::format("query={}", query)};
  for (const Variable& variable : variables) {
    // An issue number 12 becomes the two arguments "-F" and "number=12".
    arguments.push_back(variable.number ? "-F" : "-f");
    arguments.push_back(fmt::format("{}={}", variable.name, variable.value));
  }
  auto out = gh(program, std::nullopt, arguments);
  if (!out) return std::unexpected(std::move(out.error()));
  return gh_reply(*out);
}

// A value found by following object keys; null where one is missing.
const Json& gh_at(const Json& value, std::initializer_list<std::string_view> path) {
  // Walks by pointer without copying, so the result refers into the given document, which must
  // outlive it. A missing key yields null, and following further keys from there yields null
  // again.
  const Json* at = &value;
  for (std::string_view key : path) at = &member(*at, key);
  return *at;
}

// The type check comes first because get<bool> throws on a value of another type; missing and null
// count as false.
bool gh_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// Two values A and B read as "A" or "B", each in its own quotes; an empty list gives an empty
// text.
std::string gh_quoted_list(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += " or ";
    out += fmt::format("\"{}\"", values[i]);
  }
  return out;
}

// The board's items of an issue over REST, project by project of the owner.
std::expected<std::vector<Item>, Error> gh_rest_items(const Gh& hub, std::string_view repository, std::uint64_t number,
                                                      std::string_view field) {
  // The owner is needed to list projects, since the REST paths hang off the owner and not the
  // repository. The full repository name is still used below to match the issue.
  auto split = gh_split(repository);
  if (!split) return std::unexpected(std::move(split.error()));
  const std::string& owner = split->first;
  std::optional<Json> listing;
  std::string kind;
  // The path differs for organizations and users, and the owner's kind is not known here. The
  // first path that answers with JSON wins, and its kind is kept for the later paths.
  for (std::string_view candidate : {"orgs", "users"}) {
    // --slurp wraps the pages in one outer array, which is why the loops below go over pages first
    // and then projects.
    auto out = gh(hub.program(), std::nullopt,
                  {"api", "--paginate", "--slurp", fmt::format("/{}/{}/projectsV2?per_page=100", candidate, owner)});
    if (!out) continue;
    auto parsed = json_document(*out);
    if (!parsed) continue;
    listing = std::move(*parsed);
    kind = candidate;
    break;
  }
  // Neither path answering is an error, whereas an owner without matching projects gives an empty
  // list.
  if (!listing) return std::unexpected(Error::refused(fmt::format("cannot list {}'s projects", owner)));

  std::vector<Item> found;
  if (!listing->is_array()) return found;
  for (const Json& page : *listing) {
    if (!page.is_array()) continue;
    for (const Json& project : page) {
      // A project with no state is skipped like a closed one.
      if (text_of(member(project, "state")) != "open") continue;
      auto project_number = issue_number_of(member(project, "number"));
      if (!project_number) continue;
      const std::string path = fmt::format("/{}/{}/projectsV2/{}", kind, owner, *project_number);
      // This first request finds out whether the issue is on the project at all, before two more
      // requests are spent on its field. From here on, a failure skips this project and leaves the
      // others in the result.
      auto first = hub.rest_items(path, number, std::nullopt);
      if (!first || !rest_item(*first, repository, number, field)) continue;
      auto fields_out = gh(hub.program(), std::nullopt, {"api", path + "/fields"});
      if (!fields_out) continue;
      auto fields = json_document(*fields_out);
      if (!fields) continue;
      auto status_field = rest_field(*fields, field);
      if (!status_field) continue;
      // The field's id is known now, so the items are asked for again with that field included. If
      // this request fails, the first answer is used in its place and still identifies the item.
      auto second = hub.rest_items(path, number, std::string_view(status_field->id));
      auto match = rest_item(second ? *second : *first, repository, number, field);
      if (!match) continue;
      Item item;
      // The prefix tells set_status to go over REST, and the rest is the path it needs, for
      // example "rest:/orgs/octo/projectsV2/3".
      item.project_id = "rest:" + path;
      item.project_title = text_of(member(project, "title")).value_or("");
      item.item_id = match->id;
      item.status = match->status;
      item.updated_at = match->updated;
      item.field_id = status_field->id;
      item.options = status_field->options;
      found.push_back(std::move(item));
    }
  }
  return found;
}

}  // namespace

std::expected<std::string, Error> gh(const std::optional<std::filesystem::path>& program,
                                     const std::optional<std::filesystem::path>& directory,
                                     const std::vector<std::string>& arguments) {
  // An absent program is reported before any process is set up, with the same advice as a gh that
  // could not be started without giving a reason.
  if (!program)
    return std::unexpected(Error::unavailable("cannot run gh; install the GitHub CLI and log in with `gh auth login`"));
  platform::process::Command command(program->string());
  command.inherit_env();
  // With prompts off, gh fails instead of waiting for an answer nobody will type. NO_COLOR keeps
  // escape sequences out of output that is parsed or quoted.
  command.env("GH_PROMPT_DISABLED", "1");
  command.env("NO_COLOR", "1");
  command.args(arguments);
  if (directory) {
    command.current_dir(*directory);
    // gh runs git there itself: the person's filters and drivers it starts on the
    // agent's files run inside the run's sandbox, as in the product's own git calls.
    auto walled = quorb::task::local::walled_environment(*directory);
    // gh is not run at all when this environment cannot be made, so git is not started in the
    // directory without it. Calls without a directory skip this step.
    if (!walled) {
      return std::unexpected(
          Error::unavailable(fmt::format("gh did not run in {}: {}", directory->string(), walled.error().text)));
    }
    for (const auto& [name, value] : *walled) command.env(name, value);
  }
  const supervise::Ended ended = quorb::task::outside::run(std::move(command));
  // A gh that is there but did not start says why (an argument too long for the
  // system, say), not that it is missing.
  if (!ended.spawned) {
    return std::unexpected(
        Error::unavailable(ended.ending.text().empty()
                               ? std::string("cannot run gh; install the GitHub CLI and log in with `gh auth login`")
                               : fmt::format("cannot run gh ({}): {}", program->string(), ended.ending.text())));
  }
  if (!ended.ending.success()) {
    std::string called;
    // The message names the first two arguments, such as "gh issue comment" or "gh api graphql",
    // which keeps long bodies and queries out of it.
    for (std::size_t i = 0; i < std::min<std::size_t>(arguments.size(), 2); ++i) {
      if (i > 0) called += ' ';
      called += arguments[i];
    }
    // Checked before the error output is read: a run that hit the time limit gets its own error
    // rather than whatever it had printed by then.
    if (ended.ending.kind() == supervise::Ending::Kind::TimedOut) {
      return std::unexpected(quorb::task::outside::cut_short<Error>(fmt::format("gh {}", called)));
    }
    const std::string_view error = platform::text::trim_white_space(ended.err.text);
    // An error of 1000 bytes is cut to at most 400 and marked with an ellipsis; one of exactly 400
    // is shown whole.
    const std::string shown = error.size() > kGhErrorBytes
                                  ? fmt::format("{}…", platform::text::prefix_within(error, kGhErrorBytes))
                                  : std::string(error);
    return std::unexpected(Error::refused(fmt::format("gh {}: {}", called, shown)));
  }
  // Returned as printed, including the final newline, so callers that expect a single value trim
  // it themselves.
  return ended.out.text;
}

// ---- the hub ----

Gh::Gh() : Gh(quorb::task::local::Programs::find_one("gh")) {}

// The body travels as a command-line argument, so one beyond the system's limit keeps gh from
// starting and comes back as an unavailable error.
std::expected<void, Error> Gh::comment(std::string_view repository, std::uint64_t number, std::string_view body) {
  auto out = gh(
      program_, std::nullopt,
      {"issue", "comment", std::to_string(number), "-R", std::string(repository), "--body", std::string(body)});
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

std::expected<std::vector<Comment>, Error> Gh::comments(std::string_view repository, std::uint64_t number) {
  auto out = gh(program_, std::nullopt,
                {"issue", "view", std::to_string(number), "-R", std::string(repository), "--json", "comments"});
  if (!out) return std::unexpected(std::move(out.error()));
  // gh_reply serves plain gh JSON too: it checks that the text parses and that it is not an error
  // answer.
  auto reply = gh_reply(*out);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return comments_of(member(*reply, "comments"));
}

// Reads at most 100 open issues. Elements without a usable number are left out, and the result is
// ascending whatever order gh listed them in.
std::expected<std::vector<std::uint64_t>, Error> Gh::labeled(std::string_view repository, std::string_view label) {
  auto out = gh(program_, std::nullopt,
                {"issue", "list", "-R", std::string(repository), "--state", "open", "--label", std::string(label),
                 "--limit", "100", "--json", "number"});
  if (!out) return std::unexpected(std::move(out.error()));
  auto reply = gh_reply(*out);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<std::uint64_t> numbers;
  if (reply->is_array())
    for (const Json& element : *reply)
      if (auto number = issue_number_of(member(element, "number"))) numbers.push_back(*number);
  std::ranges::sort(numbers);
  return numbers;
}

std::expected<std::string, Error> Gh::viewer() {
  auto out = gh(program_, std::nullopt, {"api", "user", "-q", ".login"});
  if (!out) return std::unexpected(std::move(out.error()));
  const std::string_view login = platform::text::trim_white_space(*out);
  // Blank output is an error, so assign is not called with an empty login.
  if (login.empty()) return std::unexpected(Error::malformed("gh names no logged-in user"));
  return std::string(login);
}

std::expected<void, Error> Gh::assign(std::string_view repository, std::uint64_t number, std::string_view login,
                                      bool add) {
  // Adding and removing use the same endpoint and differ in the method alone, and other assignees
  // are untouched. The [] in the field name makes gh send a JSON array, which the endpoint expects
  // even for one login.
  auto out = gh(program_, std::nullopt,
                {"api", "-X", add ? "POST" : "DELETE", fmt::format("repos/{}/issues/{}/assignees", repository, number),
                 "-f", fmt::format("assignees[]={}", login)});
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

// GraphQL goes first and REST is the fallback. A repository without a slash fails the same way on
// both paths, so the caller gets both messages in one error.
std::expected<std::vector<Item>, Error> Gh::items(std::string_view repository, std::uint64_t number,
                                                  std::string_view field) {
  std::optional<Error> graphql_error;
  if (auto split = gh_split(repository); !split) {
    graphql_error = std::move(split.error());
  } else {
    auto reply = gh_graphql(program_, queries::issue_items,
                            {{"owner", split->first},
                             {"name", split->second},
                             {"number", std::to_string(number), true},
                             {"field", std::string(field)}});
    // An answer over GraphQL is final even when it holds no items; REST is not asked for a second
    // opinion. status relies on an empty list to decide whether to add the issue.
    if (reply) return items_of(gh_at(*reply, {"data", "repository", "issue", "projectItems", "nodes"}));
    graphql_error = std::move(reply.error());
  }
  auto rest = gh_rest_items(*this, repository, number, field);
  // Once REST succeeds, the GraphQL error is dropped.
  if (rest) return rest;
  return std::unexpected(graphql_error->followed_by(fmt::format(" (and over REST: {})", rest.error().message())));
}

// The option is an id taken from the item's own options, and the item must come from items(),
// because its project_id decides which interface is used.
std::expected<void, Error> Gh::set_status(const Item& item, std::string_view option) {
  if (!item.field_id) return std::unexpected(Error::invalid("the project has no status field"));
  if (std::string_view(item.project_id).starts_with("rest:")) {
    // Five is the length of "rest:". With "rest:/orgs/octo/projectsV2/3" and item 7 the request
    // goes to /orgs/octo/projectsV2/3/items/7.
    const std::string_view path = std::string_view(item.project_id).substr(5);
    // gh joins the two fields[] parts into one array element holding id and value. The field id
    // goes with -F to be sent as a number, the option with -f so that an id made of digits stays a
    // string.
    auto out = gh(program_, std::nullopt,
                  {"api", "-X", "PATCH", fmt::format("{}/items/{}", path, item.item_id), "-F",
                   fmt::format("fields[][id]={}", *item.field_id), "-f", fmt::format("fields[][value]={}", option)});
    if (!out) return std::unexpected(std::move(out.error()));
    return {};
  }
  auto reply = gh_graphql(program_, queries::set_value,
                          {{"project", item.project_id},
                           {"item", item.item_id},
                           {"field", *item.field_id},
                           {"option", std::string(option)}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

std::expected<bool, Error> Gh::add_item(std::string_view repository, std::uint64_t number, const Project& project) {
  // False means nothing was added and nothing failed. Without a configured number the issue is not
  // put on a project, even if project_id could find a single open one.
  if (!project.number) return false;
  auto id = project_id(repository, project.number);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return false;
  auto split = gh_split(repository);
  if (!split) return std::unexpected(std::move(split.error()));
  // The mutation wants node ids for both sides, so the issue number is looked up first.
  auto reply = gh_graphql(program_, queries::issue_id,
                          {{"owner", split->first}, {"name", split->second}, {"number", std::to_string(number), true}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto issue = text_of(gh_at(*reply, {"data", "repository", "issue", "id"}));
  if (!issue) return std::unexpected(Error::malformed("the issue has no id"));
  auto added = gh_graphql(program_, queries::add_item, {{"project", **id}, {"content", *issue}});
  if (!added) return std::unexpected(std::move(added.error()));
  return true;
}

std::expected<std::optional<std::vector<Queued>>, Error> Gh::board(std::string_view repository,
                                                                   const Project& project) {
  auto id = project_id(repository, project.number);
  if (!id) return std::unexpected(std::move(id.error()));
  // No value means no project could be determined, which differs from an empty list: there the
  // project was read and gave no entries.
  if (!*id) return std::optional<std::vector<Queued>>();
  std::vector<Queued> entries;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < kBoardPages; ++page) {
    std::vector<Variable> variables = {{"id", **id}, {"field", project.field}};
    // Left out on the first round, so $cursor is null and the listing starts at the top.
    if (cursor) variables.push_back({"cursor", *cursor});
    auto reply = gh_graphql(program_, queries::board_page, variables);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const Json& items = gh_at(*reply, {"data", "node", "items"});
    std::vector<Queued> found = board_of(member(items, "nodes"), repository);
    entries.insert(entries.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    const Json& info = member(items, "pageInfo");
    cursor = text_of(member(info, "endCursor"));
    // A missing hasNextPage counts as false and ends the loop.
    if (!gh_true(member(info, "hasNextPage"))) break;
  }
  return std::optional<std::vector<Queued>>(std::move(entries));
}

std::optional<Json> Gh::rest_items(std::string_view item_path, std::uint64_t number,
                                   std::optional<std::string_view> field_id) const {
  // The explicit GET matters: given -f fields, gh would otherwise send a POST. With GET they
  // become the query string. The q text only narrows the listing, so the caller still matches the
  // issue by repository and number.
  std::vector<std::string> arguments = {"api", "-X",           "GET", fmt::format("{}/items", item_path),
                                        "-f",  "per_page=100", "-f",  fmt::format("q={}", number)};
  if (field_id) {
    arguments.push_back("-f");
    arguments.push_back(fmt::format("fields[]={}", *field_id));
  }
  auto out = gh(program_, std::nullopt, arguments);
  // A failed run and unreadable JSON both become no value, since gh_rest_items either skips the
  // project or falls back to its earlier answer.
  if (!out) return std::nullopt;
  auto parsed = json_document(*out);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<std::optional<std::string>, Error> Gh::project_id(std::string_view repository,
                                                                std::optional<std::uint64_t> number) const {
  auto split = gh_split(repository);
  if (!split) return std::unexpected(std::move(split.error()));
  // A configured number is looked up under the repository's owner. Without one, the projects
  // linked to the repository itself are searched.
  if (number) {
    auto reply = gh_graphql(program_, queries::owner_project,
                            {{"owner", split->first}, {"number", std::to_string(*number), true}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return text_of(gh_at(*reply, {"data", "repositoryOwner", "projectV2", "id"}));
  }
  auto reply = gh_graphql(program_, queries::repository_projects, {{"owner", split->first}, {"name", split->second}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<std::string> open;
  const Json& nodes = gh_at(*reply, {"data", "repository", "projectsV2", "nodes"});
  if (nodes.is_array())
    for (const Json& node : nodes)
      if (!gh_true(member(node, "closed")))
        if (auto id = text_of(member(node, "id"))) open.push_back(std::move(*id));
  // The project is used only when there is no choice to make. One open and two closed projects
  // give the open one's id; none or two open ones give no id.
  if (open.size() != 1) return std::optional<std::string>();
  return std::optional<std::string>(std::move(open.front()));
}

// ---- the tracker ----

std::expected<std::string, Error> Gh::repository(const std::filesystem::path& directory) {
  // No -R here: gh works out the repository from the git remotes in the directory, so this call
  // must run there.
  auto out = gh(program_, directory, {"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"});
  if (!out) return std::unexpected(std::move(out.error()));
  return std::string(platform::text::trim_white_space(*out));
}

std::expected<issue_run::Issue, Error> Gh::issue(std::string_view repository, std::uint64_t number) {
  auto out = gh(program_, std::nullopt,
                {"issue", "view", std::to_string(number), "-R", std::string(repository), "--json",
                 "number,title,body,url,state,comments"});
  if (!out) return std::unexpected(std::move(out.error()));
  auto reply = json_document(*out);
  // Takes json_document directly, so an unreadable reply is a malformed error. Text missing from a
  // readable reply becomes an empty string below instead of failing the call.
  if (!reply) return std::unexpected(Error::malformed(std::move(reply.error())));
  issue_run::Issue issue;
  issue.number = number;
  issue.title = text_of(member(*reply, "title")).value_or("");
  issue.body = text_of(member(*reply, "body")).value_or("");
  issue.url = text_of(member(*reply, "url")).value_or("");
  // An issue counts as open unless the state says CLOSED, which includes a reply without a state.
  issue.open = text_of(member(*reply, "state")) != "CLOSED";
  issue.comments = comments_of(member(*reply, "comments"));
  return issue;
}

std::expected<void, Error> Gh::close(std::string_view repository, std::uint64_t number) {
  auto out = gh(program_, std::nullopt,
                {"issue", "close", std::to_string(number), "-R", std::string(repository), "--reason", "completed"});
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

std::expected<std::string, Error> Gh::pull_request(const std::filesystem::path& directory, std::string_view repository,
                                                   std::string_view head, std::string_view base, std::string_view title,
                                                   std::string_view body) {
  // With --head given, gh does not push the branch itself, so it must already be on the remote. On
  // success gh prints the new pull request's address, which is what the caller gets.
  auto out = gh(program_, directory,
                {"pr", "create", "-R", std::string(repository), "--head", std::string(head), "--base",
                 std::string(base), "--title", std::string(title), "--body", std::string(body)});
  if (!out) return std::unexpected(std::move(out.error()));
  return std::string(platform::text::trim_white_space(*out));
}

std::expected<std::vector<issue_pick::Open>, Error> Gh::open_issues(std::string_view repository) {
  // Reads at most 200 open issues. The raw text goes straight to parse_issues, which needs the
  // fields named here, so change the two together.
  auto out = gh(program_, std::nullopt,
                {"issue", "list", "-R", std::string(repository), "--state", "open", "--limit", "200", "--json",
                 "number,title,body,labels,assignees,comments"});
  if (!out) return std::unexpected(std::move(out.error()));
  return issue_pick::parse_issues(*out);
}

std::expected<std::vector<issue_pick::Pull>, Error> Gh::open_pulls(std::string_view repository) {
  // The same limit of 200 holds for pull requests. The body, branch name and closing references
  // are requested along with the title for parse_pulls.
  auto out = gh(program_, std::nullopt,
                {"pr", "list", "-R", std::string(repository), "--state", "open", "--limit", "200", "--json",
                 "title,body,headRefName,closingIssuesReferences"});
  if (!out) return std::unexpected(std::move(out.error()));
  return issue_pick::parse_pulls(*out);
}

// ---- the claim steps ----

void status(Hub& tracker, std::string_view repository, std::uint64_t number, const Project& project,
            const std::vector<std::string>& wanted, std::vector<std::string>& notes) {
  // Nothing here fails the claim: each problem turns into a note, and the caller sees no error.
  auto items = tracker.items(repository, number, project.field);
  if (!items) {
    // A board that stays unreadable gives a note the first time and silence after that, because
    // unreadable_projects remembers the repository.
    if (auto note = unreadable_projects(repository, items.error().message())) notes.push_back(std::move(*note));
    return;
  }
  // An issue on no board is added when a project number is configured. add_item returns just a yes
  // or no, so the items are read again to get the new item's id, field and options.
  if (items->empty() && project.number) {
    auto added = tracker.add_item(repository, number, project);
    if (!added) {
      notes.push_back(fmt::format("Could not add #{} to the project: {}", number, added.error().message()));
      return;
    }
    if (!*added) return;
    items = tracker.items(repository, number, project.field);
    if (!items) {
      notes.push_back(
          fmt::format("Added #{} to the project, but could not read it back: {}", number, items.error().message()));
      return;
    }
  }
  for (const Item& item : *items) {
    // A project without the status field has nothing to set and is passed over without a note.
    if (!item.field_id) continue;
    const std::pair<std::string, std::string>* target = nullptr;
    for (const std::string& value : wanted) {
      auto hit = std::ranges::find_if(
          item.options, [&](const auto& option) { return platform::text::ascii_iequals(option.first, value); });
      if (hit != item.options.end()) {
        target = &*hit;
        break;
      }
    }
    if (target == nullptr) {
      notes.push_back(fmt::format("The project \"{}\" has no {} value {}; its status stays.", item.project_title,
                                  project.field, gh_quoted_list(wanted)));
      continue;
    }
    // An item already at the target is left alone without a write or a note, so repeating the call
    // is harmless to the notes.
    if (item.status && platform::text::ascii_iequals(*item.status, target->first)) continue;
    // The option's id is sent while the notes show its name. A failure is noted and the loop goes
    // on to the next project.
    if (auto moved = tracker.set_status(item, target->second); moved) {
      notes.push_back(
          fmt::format("Moved #{} to \"{}\" on the project \"{}\".", number, target->first, item.project_title));
    } else {
      notes.push_back(fmt::format("Could not move #{} to \"{}\" on the project \"{}\": {}", number, target->first,
                                  item.project_title, moved.error().message()));
    }
  }
}

void assignee(Hub& tracker, std::string_view repository, std::uint64_t number, bool add,
              std::vector<std::string>& notes) {
  // The person assigned or removed is whoever gh is logged in as, so without a login no change is
  // tried.
  auto login = tracker.viewer();
  if (!login) {
    notes.push_back(fmt::format("No assignee change on #{}: {}", number, login.error().message()));
    return;
  }
  if (auto changed = tracker.assign(repository, number, *login, add); !changed) {
    notes.push_back(fmt::format("Could not change #{}'s assignee @{}: {}", number, *login, changed.error().message()));
  } else if (add) {
    notes.push_back(fmt::format("Assigned #{} to @{}.", number, *login));
  } else {
    notes.push_back(fmt::format("Removed @{} from #{}'s assignees.", *login, number));
  }
}

std::vector<std::string> release(Hub& tracker, std::string_view repository, std::uint64_t number,
                                 const std::optional<std::string>& comment, const Project& project) {
  std::vector<std::string> notes;
  // The steps run in the order comment, assignee, status, and each records its own failure, so a
  // comment that cannot be posted does not keep the issue assigned or its status unchanged.
  if (comment) {
    if (auto posted = tracker.comment(repository, number, *comment); posted) {
      notes.push_back(fmt::format("Released #{} with a comment on the issue.", number));
    } else {
      notes.push_back(fmt::format("Could not post the release comment on #{}: {}", number, posted.error().message()));
    }
  }
  assignee(tracker, repository, number, false, notes);
  status(tracker, repository, number, project, project.ready, notes);
  return notes;
}

std::vector<std::string> done(Hub& tracker, std::string_view repository, std::uint64_t number, const Project& project) {
  std::vector<std::string> notes;
  // A list of one value: no fallback name is tried if the board lacks it. The issue's open state
  // and assignees are not touched here.
  status(tracker, repository, number, project, {project.done}, notes);
  return notes;
}

std::optional<std::string> unreadable_projects(std::string_view repository, std::string_view error) {
  {
    // The search and the insertion share one lock, so two threads reporting the same repository
    // cannot both get a note. The block ends before the message is built, which needs no lock.
    std::lock_guard lock(UNREADABLE.mutex);
    if (std::ranges::find(UNREADABLE.repositories, repository) != UNREADABLE.repositories.end()) return std::nullopt;
    UNREADABLE.repositories.emplace_back(repository);
  }
  // A case-sensitive match on the error text: wording that mentions "project", or the
  // INSUFFICIENT_SCOPES code, adds the hint about the token's scope to the note.
  const bool scope = error.find("project") != std::string_view::npos ||
                     error.find("INSUFFICIENT_SCOPES") != std::string_view::npos;
  return fmt::format(
      "Could not read {}'s project board, so issue statuses there stay as they are: {}.{} Claims go on with comments "
      "and assignees.",
      repository, error, scope ? " The GitHub token needs the `project` scope (`read:project` to read it)." : "");
}

}  // namespace quorb::claim
