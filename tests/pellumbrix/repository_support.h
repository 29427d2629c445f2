#pragma once
// What the repository mode's tests share: a recording host, routes and grants.
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pellumbrix/repository/claude_sdk/live.h"
#include "pellumbrix/repository/host.h"
#include "quorb/task/adapter.h"
#include "quorb/task/owner/grant.h"
#include "quorb_boundary/boundary.h"
#include "quorb_delegate/recipe.h"
#include "quorb_sdk/observation.h"

namespace repository_support {

using Json = nlohmann::ordered_json;
using quorb::task::adapter::Route;

// A host that records what the stages do to it.
class RecordingHost final : public pellumbrix::repository::Host {
 public:
  explicit RecordingHost(quorb::task::adapter::Configuration configuration, std::filesystem::path store = "/store")
      : configuration_(std::move(configuration)), store_(std::move(store)) {}

  const quorb::task::adapter::Configuration& configuration() const override { return configuration_; }
  const std::filesystem::path& store_directory() const override { return store_; }
  const std::filesystem::path& checkout() const override { return checkout_; }
  std::string execution_workspace() const override { return checkout_.string(); }
  std::string engine_prompt() const override { return task_prompt; }
  std::string prompt() const override { return task_prompt; }
  Json check_context() const override { return Json::object(); }
  bool has_own_checks() const override { return own_checks; }
  std::pair<std::string, std::vector<std::string>> private_argv(
      const std::string& program, const std::vector<std::string>& arguments,
      const quorb_boundary::wall::Reach& reach) const override {
    reaches.push_back(reach);
    if (cannot_wrap) return {};
    if (!wrap) return {program, arguments};
    std::vector<std::string> wrapped{"--profile", "private", program};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return {"/usr/bin/sandbox", wrapped};
  }
  std::vector<std::pair<std::string, std::string>> guard_environment() const override { return guard; }

  quorb::task::Result<pellumbrix::repository::CommandRun> command(std::chrono::seconds limit,
                                                                  std::string_view command) override;
  quorb::task::Result<std::optional<std::string>> read(std::string_view path, std::size_t limit) override;
  std::vector<std::string> steering() override { return std::exchange(steers, {}); }
  quorb::task::Result<std::string> effect(std::string_view kind, const Json& intent) override;
  quorb::task::Result<void> result(std::string_view id, std::string_view kind, const Json& result) override;
  quorb::task::Result<std::vector<pellumbrix::repository::AttachedImage>> images() override;
  quorb::task::Result<void> append(const atif::document::Step& step) override;
  void fail(std::string_view message) override;
  bool cancelled() override { return cancel.load(); }
  void set_checkout(std::filesystem::path folder) { checkout_ = std::move(folder); }
  std::string task_id() const override { return id; }
  std::optional<Json> earlier_note(std::string_view key) const override {
    auto found = earlier.find(std::string(key));
    if (found == earlier.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::vector<std::pair<std::string, std::string>>> login_environment() override { return login; }
  quorb::task::Result<std::string> workspace_identity() const override {
    if (!identity) return std::unexpected(quorb::task::Error::unsafe_path());
    return *identity;
  }
  quorb_sdk::observation::Claude observations() const override {
    auto out = Host::observations();
    out.recorder.turn = observed_turn;
    return out;
  }
  quorb::task::adapter::Configuration& mutable_configuration() { return configuration_; }
  std::expected<std::shared_ptr<pellumbrix::repository::claude_sdk::live::PendingBook>, std::string> pending(
      const quorb_sdk::observation::Claude&) override {
    if (!book) return std::unexpected(std::string("the pending book is closed"));
    return book;
  }
  // The engine boundary (none: the default refusal) and the environment inside it.
  quorb::task::Result<quorb_boundary::boundary::Boundary> engine_boundary(
      std::span<const std::filesystem::path> extra) const override {
    if (!boundary) return Host::engine_boundary(extra);
    return boundary();
  }
  quorb::task::Result<std::vector<std::pair<std::string, std::string>>> bounded_environment(
      const quorb_boundary::boundary::Boundary& boundary) const override {
    if (!bounded) return Host::bounded_environment(boundary);
    return *bounded;
  }
  void freeze_checks(std::vector<std::string> scripts) override { frozen = std::move(scripts); }
  quorb::task::owner::Cost cost() const override { return cost_; }
  void set_cost(quorb::task::owner::Cost cost) override { cost_ = cost; }
  quorb::task::Result<quorb::task::Task> finish(std::string_view ending, bool completed, Json summary) override;

  // The extension keys of the appended steps, in order, and their messages.
  std::vector<std::string> note_keys() const;
  const Json* note(std::string_view key) const;

  struct Finish {
    std::string ending;
    bool completed = false;
    Json summary;
    quorb::task::owner::Cost cost;
  };

  std::vector<std::pair<std::string, std::string>> guard;
  std::string id = "t1";
  bool wrap = true;          // false: commands run unwrapped
  bool cannot_wrap = false;  // true: the sandbox cannot start anything (an empty program)
  // What each `private_argv` was asked to keep within reach, in call order.
  mutable std::vector<quorb_boundary::wall::Reach> reaches;
  std::shared_ptr<pellumbrix::repository::claude_sdk::live::PendingBook> book;
  std::map<std::string, Json> earlier;  // what earlier runs noted, by key
  std::optional<std::vector<std::pair<std::string, std::string>>> login;
  std::function<quorb::task::Result<quorb_boundary::boundary::Boundary>()> boundary;
  std::optional<std::vector<std::pair<std::string, std::string>>> bounded;
  std::optional<std::string> identity = "2049:77";  // none: the workspace has no identity
  std::uint64_t observed_turn = 0;                  // the turn the recorder's scope names
  // Scripted answers and the calls that reached them.
  std::optional<pellumbrix::repository::CommandRun> command_run;  // none: the host refuses
  // The person's request, as the prompt and the engine prompt.
  std::string task_prompt = "Fix the form.";
  // Runs scripted per command, ahead of `command_run`.
  std::map<std::string, pellumbrix::repository::CommandRun, std::less<>> command_runs;
  std::optional<std::vector<std::string>> frozen;  // what `freeze_checks` was given
  std::map<std::string, std::string, std::less<>> files;
  std::vector<std::string> commands;
  std::vector<std::pair<std::string, std::size_t>> reads;
  std::vector<std::string> steers;
  struct Effect {
    std::string id;
    std::string kind;
    Json intent;
    std::optional<Json> result;
  };
  std::vector<Effect> effects;
  bool refuse_effects = false;
  bool refuse_appends = false;
  // The step loop may judge beside a generation, on a thread of its own.
  mutable std::mutex mutex;
  std::atomic<bool> cancel{false};
  bool own_checks = false;
  std::optional<std::string> images_error;
  std::vector<pellumbrix::repository::AttachedImage> attached;
  std::vector<atif::document::Step> steps;
  std::vector<std::string> faults;
  std::vector<Finish> finishes;
  quorb::task::Checks finished_checks = quorb::task::Checks::not_run;

 private:
  quorb::task::adapter::Configuration configuration_;
  std::filesystem::path store_;
  std::filesystem::path checkout_ = "/work/checkout";
  quorb::task::owner::Cost cost_;
};

// A pending book whose person gives the scripted answers in order (none: nobody
// answers).
class ScriptedBook final : public pellumbrix::repository::claude_sdk::live::PendingBook {
 public:
  std::expected<route_contract::pending::Request, std::string> open(
      std::string_view native_call, const std::optional<std::string>&, std::string_view tool, const Json&,
      const route_contract::pending::Prompt& prompt, const std::optional<route_contract::pending::Questionnaire>&,
      std::uint64_t) override {
    std::lock_guard lock(mutex);
    if (refuse_open) return std::unexpected(std::string("the run has moved on"));
    opened.emplace_back(std::string(native_call), std::string(tool), prompt.command);
    route_contract::pending::Request request;
    request.native_call = std::string(native_call);
    request.scope.generation = 4;
    return request;
  }
  std::optional<route_contract::pending::Answer> wait(const route_contract::pending::Request&) override {
    std::lock_guard lock(mutex);
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  bool active() override { return still_active; }
  std::expected<void, std::string> with_active(const std::function<void(std::uint64_t)>& work) override {
    if (!still_active) return std::unexpected(std::string("the run is over"));
    work(4);
    return {};
  }
  std::expected<void, std::string> close() override {
    closed = true;
    return {};
  }
  bool closed = false;

  std::mutex mutex;
  bool refuse_open = false;
  bool still_active = true;
  std::deque<std::optional<route_contract::pending::Answer>> answers;
  std::vector<std::tuple<std::string, std::string, std::string>> opened;
};

// A preparer that hands back `prepared` and keeps what each preparation was
// given. Its ahead file is "recipe-ahead/next.json" under the folder; an ahead
// file parses when it holds a JSON value, into a record whose `schema` holds the
// file's text.
class ScriptedPreparer final : public quorb_delegate::recipe::Preparer {
 public:
  std::vector<std::filesystem::path> knowledge_dirs(const std::filesystem::path& workspace) const override {
    return {workspace / ".knowledge"};
  }
  std::filesystem::path ahead_path(const std::filesystem::path& folder, std::string_view,
                                   std::string_view) const override {
    return folder / "recipe-ahead" / "next.json";
  }
  std::optional<quorb_delegate::recipe::Ahead> parse_ahead(std::string_view bytes) const override {
    auto value = Json::parse(bytes, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    quorb_delegate::recipe::Ahead ahead;
    ahead.schema = std::string(bytes);
    return ahead;
  }
  quorb_delegate::recipe::Prepared prepare(const quorb_delegate::recipe::Input& input) const override {
    inputs.push_back(input);
    return prepared;
  }

  quorb_delegate::recipe::Prepared prepared;
  mutable std::vector<quorb_delegate::recipe::Input> inputs;
};

Route route(std::string provider, std::string model, std::string endpoint);

// A valid configuration whose routes are `routes` (the first is the primary).
quorb::task::adapter::Configuration configuration(const std::vector<Route>& routes);
// A valid grant for task "t1" with that configuration.
quorb::task::owner::Grant grant(quorb::task::adapter::Configuration configuration);

}  // namespace repository_support
