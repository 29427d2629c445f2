#pragma once
// GitHub through the `gh` program, and the claim steps that show on an issue who
// holds it: its assignee and the status of its item on a project board.
//
// `gh` runs as a child with `GH_PROMPT_DISABLED` and `NO_COLOR` set to "1" and the
// rest of the environment inherited; this system holds no token and opens no
// connection of its own. The program is the one a `Gh` was made with: found on
// PATH when it was made (before the run's first agent starts) and kept by its
// absolute path, so that a `gh` an agent puts on PATH later is never run. A `gh` that cannot start fails with "cannot
// run gh; install the GitHub CLI and log in with `gh auth login`", one that fails with "gh {first two arguments}: {its
// standard error, trimmed, cut at 400 bytes with "…"}", one stopped at the network deadline with "gh {first two
// arguments} timed out after {} seconds (the limit VELQUARINE_NETWORK_DEADLINE_SECS sets)"; each with its kind
// (quorb/claim.h), the issue flow's own six operations included. `Gh` implements the issue flow's `Tracker` (and so the
// `Hub`) with fixed command lines: GraphQL through `gh api graphql` (a reply's "errors" list is a failure), REST
// through `gh api -X`, and a REST reading of an issue's board items when GraphQL cannot read them.
//
// The claim steps never fail: everything that changed or went wrong comes back as
// notes, and a failed part does not stop the next one. A board that cannot be read
// is reported once per repository and process (`UNREADABLE`).
//
// `Gh` keeps no state but its program; its operations may run from any thread, each blocking its
// thread while one `gh` child runs to its end or to the network deadline.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb/claim.h"
#include "quorb/task/issue_run.h"

namespace quorb::claim {

// Runs the `gh` program (none: there is none) with the arguments (in `directory`
// when given): its standard output, unchanged, or the failure: `Unavailable` when
// it cannot start, `TimedOut` or `Interrupted` when it was stopped, `Refused` when
// it failed.
std::expected<std::string, Error> gh(const std::optional<std::filesystem::path>& program,
                                     const std::optional<std::filesystem::path>& directory,
                                     const std::vector<std::string>& arguments);

// The GraphQL texts, as sent.
namespace queries {
extern const std::string_view issue_items;
extern const std::string_view board_page;
extern const std::string_view owner_project;
extern const std::string_view repository_projects;
extern const std::string_view issue_id;
extern const std::string_view add_item;
extern const std::string_view set_value;
}  // namespace queries

class Gh final : public quorb::task::issue_run::Tracker {
 public:
  // `gh` as found on PATH now.
  Gh();
  explicit Gh(std::optional<std::filesystem::path> program) : program_(std::move(program)) {}
  const std::optional<std::filesystem::path>& program() const { return program_; }

  std::expected<void, Error> comment(std::string_view repository, std::uint64_t number, std::string_view body) override;
  std::expected<std::vector<Comment>, Error> comments(std::string_view repository, std::uint64_t number) override;
  std::expected<std::vector<std::uint64_t>, Error> labeled(std::string_view repository,
                                                           std::string_view label) override;
  std::expected<std::string, Error> viewer() override;
  std::expected<void, Error> assign(std::string_view repository, std::uint64_t number, std::string_view login,
                                    bool add) override;
  std::expected<std::vector<Item>, Error> items(std::string_view repository, std::uint64_t number,
                                                std::string_view field) override;
  std::expected<void, Error> set_status(const Item& item, std::string_view option) override;
  std::expected<bool, Error> add_item(std::string_view repository, std::uint64_t number,
                                      const Project& project) override;
  std::expected<std::optional<std::vector<Queued>>, Error> board(std::string_view repository,
                                                                 const Project& project) override;

  std::expected<std::string, Error> repository(const std::filesystem::path& directory) override;
  std::expected<quorb::task::issue_run::Issue, Error> issue(std::string_view repository, std::uint64_t number) override;
  std::expected<void, Error> close(std::string_view repository, std::uint64_t number) override;
  std::expected<std::string, Error> pull_request(const std::filesystem::path& directory, std::string_view repository,
                                                 std::string_view head, std::string_view base, std::string_view title,
                                                 std::string_view body) override;
  std::expected<std::vector<quorb::task::issue_pick::Open>, Error> open_issues(std::string_view repository) override;
  std::expected<std::vector<quorb::task::issue_pick::Pull>, Error> open_pulls(std::string_view repository) override;

  // The first page (at most 100) of a project's REST items matching issue `number`,
  // with the field `field_id` when given; none when `gh` fails or answers no JSON.
  std::optional<Json> rest_items(std::string_view item_path, std::uint64_t number,
                                 std::optional<std::string_view> field_id) const;
  // The node id of the project numbered `number` under the repository's owner, or
  // with no number the one open project of the repository (none when there are
  // none or several).
  std::expected<std::optional<std::string>, Error> project_id(std::string_view repository,
                                                              std::optional<std::uint64_t> number) const;

 private:
  std::optional<std::filesystem::path> program_;
};

// ---- the claim steps ----

// Moves the issue's board item to the first of `wanted` that the board has.
void status(Hub& tracker, std::string_view repository, std::uint64_t number, const Project& project,
            const std::vector<std::string>& wanted, std::vector<std::string>& notes);
// Adds (or removes) the logged-in account as the issue's assignee.
void assignee(Hub& tracker, std::string_view repository, std::uint64_t number, bool add,
              std::vector<std::string>& notes);
// Comments (when given), removes the account from the assignees and moves the item
// back to a `ready` value.
std::vector<std::string> release(Hub& tracker, std::string_view repository, std::uint64_t number,
                                 const std::optional<std::string>& comment, const Project& project);
// Moves the item to `done`.
std::vector<std::string> done(Hub& tracker, std::string_view repository, std::uint64_t number, const Project& project);

// The repositories whose board could not be read, each noted once per process.
struct Unreadable {
  std::mutex mutex;
  std::vector<std::string> repositories;
};
extern Unreadable UNREADABLE;

// The note for a board that cannot be read, the first time for this repository.
std::optional<std::string> unreadable_projects(std::string_view repository, std::string_view error);

}  // namespace quorb::claim
