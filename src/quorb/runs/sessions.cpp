// Session offers: the sessions a task's next turn may use on this computer, and
// the saved native session of its latest run.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pellumbrix_loop/account.h"
#include "platform/json_reader.h"
#include "quorb/runs/runner.h"
#include "quorb/task/files.h"
#include "quorb/task/issue_run.h"
#include "quorb/task/local.h"
#include "quorb/task/owner/owner.h"
#include "quorb/task/pending.h"
#include "quorb/task/store.h"
#include "route_contract/digest.h"

namespace quorb::task::local {

namespace {

namespace control = route_contract::session::control;

// Upper bound in bytes, 64 MiB (64 × 1024 × 1024), given to read_bounded when a run's trace is
// loaded into memory. A read that fails there means no native session.
constexpr std::size_t kTrajectoryCeiling = 67'108'864;

// Builds the text policy_digest sorts routes by. Provider p, model m, effort high and no engine
// give `p:m:Some("high"):None`. Changing this text can change the sorted order, and with it the
// digest of a policy with several routes.
std::string session_route_key(const autostart::Route& route) {
  const std::string effort = route.effort ? fmt::format("Some(\"{}\")", *route.effort) : "None";
  const std::string engine = route.engine ? fmt::format("Some({})", autostart::debug_name(*route.engine))
                                          : std::string("None");
  return fmt::format("{}:{}:{}:{}", route.provider.name(), route.model, effort, engine);
}

// Accepts a step record whose source is the system, so a step from another source that merely
// quotes the extension's name does not count. Each member's type is checked before it is used, so
// a line of another shape gives false.
bool session_line_counts(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return false;
  auto record = value.find("record");
  if (record == value.end() || !record->is_string() || *record != "step") return false;
  auto step = value.find("step");
  if (step == value.end() || !step->is_object()) return false;
  auto source = step->find("source");
  return source != step->end() && source->is_string() && (*source == "System" || *source == "system");
}

// The native session a line carries, or none.
std::optional<control::Native> session_native_of(std::string_view line) {
  // A line that does not parse, such as one cut off midway, gives none and the scan goes on to the
  // next marker.
  auto value = platform::json::read_text(line);
  if (!value || !session_line_counts(*value)) return std::nullopt;
  // Indexing without a lookup relies on session_line_counts having shown that `step` exists and is
  // an object.
  const auto& step = (*value)["step"];
  auto extensions = step.find("extensions");
  if (extensions == step.end() || !extensions->is_object()) return std::nullopt;
  auto saved = extensions->find("quorb_native_session");
  if (saved == extensions->end()) return std::nullopt;
  auto native = control::Native::from_json(*saved);
  if (!native) return std::nullopt;
  return std::move(*native);
}

// Whether the task can be resumed natively now: ended, checks done, its session
// confirmed stopped, and nobody holding its owner lock.
bool session_task_idle(const std::filesystem::path& store, const Task& task) {
  if (task.status != Status::cancelled && task.status != Status::finished) return false;
  if (task.checks == Checks::running) return false;
  if (!task.run || !task.run->result || !task.run->result->group_clear) return false;
  // The checks above need just the loaded task; opening the store and asking for the lock come
  // last because they can wait or contend with other work.
  auto opened = Store::open_waiting(store, interactive_wait);
  if (!opened) return false;
  // With a zero wait, a lock held elsewhere gives false at once. The acquired owner is a temporary
  // that ends with this statement, so true describes that instant and reserves nothing for the
  // caller.
  return owner::Owner::acquire_within(*opened, task.task_id, Wait::zero()).has_value();
}

}  // namespace

namespace sessions {

// With full access, a Claude route also gets a twin on the sdk engine, appended after the
// configured routes. Routes [codex A, claude B] become [codex A, claude B, claude B on sdk], so
// the configured order stays in front. With other access the policy's routes come back unchanged.
std::vector<autostart::Route> session_routes(const autostart::Policy& policy) {
  std::vector<autostart::Route> routes = policy.routes();
  if (policy.engine.access != autostart::Access::full) return routes;
  // The count is taken before the loop because the body appends to the same vector; appended twins
  // are not visited.
  const std::size_t listed = routes.size();
  for (std::size_t i = 0; i < listed; ++i) {
    if (routes[i].provider != Provider::claude) continue;
    // A copy, not a reference: push_back may reallocate the vector and would leave a reference
    // dangling.
    autostart::Route sdk = routes[i];
    sdk.engine = autostart::RouteEngine::sdk;
    // A policy that already lists the sdk twin does not get it a second time.
    if (std::ranges::find(routes, sdk) == routes.end()) routes.push_back(std::move(sdk));
  }
  return routes;
}

// Compares the resolved paths, so a symbolic link and its target are the same folder. Canonical
// fails for a path that does not exist, and either failure gives false, even for two identical
// spellings.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea;
  std::error_code eb;
  const auto ca = std::filesystem::canonical(a, ea);
  const auto cb = std::filesystem::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// Two policies that differ in just their change time, their engine model or the order of
// differently keyed routes get the same digest. The work is done on a copy, so the caller's policy
// keeps its order and values.
route_contract::digest::Digest policy_digest(const autostart::Policy& policy) {
  autostart::Policy copy = policy;
  copy.changed_at = 0;
  copy.engine.model.clear();
  // Listing routes as B, A or as A, B gives the same bytes after this sort. Routes with equal keys
  // keep their given order, because the sort is stable.
  std::ranges::stable_sort(copy.engine.routes, {}, session_route_key);
  return route_contract::digest::Digest::of_bytes(route_contract::digest::canonical(copy.to_json()));
}

std::optional<std::string> folder_identity(const std::filesystem::path& folder) {
  auto identity = pending::target_identity(folder);
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

}  // namespace sessions

// Finds the last native session recorded in the trace of the task's run, then returns it if it
// belongs to this task, turn, checkout and grant. A missing run, an unreadable trace or a mismatch
// gives none, with no error to tell them apart.
std::optional<control::Native> Local::native_session(const std::filesystem::path& store, std::string_view task_id,
                                                     const Task& task) {
  if (!task.run) return std::nullopt;
  const owner::Admission& admission = task.run->admission;
  // The name must be one plain component, such as `trace.jsonl`; `a/b`, `..` and an absolute path
  // are refused. Joining an absolute path with `/` would discard the store folder altogether.
  const std::filesystem::path trace(admission.trace_file);
  if (trace.empty() || trace.has_parent_path() || trace.is_absolute() || trace == "." || trace == "..")
    return std::nullopt;
  auto fd = private_open(store / trace, false, false);
  if (!fd) return std::nullopt;
  auto bytes = read_bounded(fd->get(), kTrajectoryCeiling);
  if (!bytes) return std::nullopt;
  std::optional<control::Native> candidate;
  // A view into `bytes`, as is every line cut from it, so the buffer has to outlive the scan.
  std::string_view text = *bytes;
  constexpr std::string_view marker = "quorb_native_session";
  // Only a line that names the extension can change the candidate: the others are
  // passed over without being parsed.
  std::size_t from = 0;
  // Each pass widens a marker hit to its whole line. In "ab\ncd", the marker, "e\nf", the
  // 20-character marker starts at 5, the line runs from 3 up to the newline at 26, and the next
  // search starts at 27.
  while (true) {
    const std::size_t found = text.find(marker, from);
    if (found == std::string_view::npos) break;
    const std::size_t start = text.rfind('\n', found);
    const std::size_t line_start = start == std::string_view::npos ? 0 : start + 1;
    const std::size_t end = text.find('\n', found);
    const std::string_view line = text.substr(line_start, end == std::string_view::npos ? text.npos : end - line_start);
    // A later session replaces an earlier one, while a line that yields none leaves the candidate
    // as it was.
    if (auto native = session_native_of(line)) candidate = std::move(native);
    if (end == std::string_view::npos) break;
    // Moving past the line, not just past the marker, keeps a line that names the extension twice
    // from being parsed twice.
    from = end + 1;
  }
  // The turn must equal the earlier turns plus one: with two earlier turns, a session saved for
  // turn 3 passes and one for turn 2 does not. The checkout is compared as a written path here;
  // session_offer compares the resolved folders.
  if (!candidate || !candidate->valid() || candidate->host != "local" || candidate->task != task_id ||
      candidate->turn != task.earlier.size() + 1 ||
      std::filesystem::path(candidate->checkout) != admission.workspace.path() ||
      !admission.grant.adapter_configuration || candidate->adapter != "claude-sdk")
    return std::nullopt;
  const auto routes = admission.grant.adapter_configuration->routes();
  // The grant itself must hold a route with the session's provider and model on the local
  // endpoint, so a session outside what the run was admitted for is dropped.
  const bool served = std::ranges::any_of(routes, [&](const adapter::Route& route) {
    return route.provider == candidate->provider && route.model == candidate->model &&
           route.generation_endpoint == "local:claude-agent-sdk";
  });
  if (!served) return std::nullopt;
  return candidate;
}

std::expected<control::Offer, runs::Error> Local::session_offer(
    const autostart::Policy& policy, std::string_view task, std::uint64_t turn, std::uint64_t revision,
    const std::filesystem::path& worktree, const std::string& base, const std::optional<control::Native>& native,
    bool has_images, const std::optional<std::string>& restore) const {
  // The folder's own identity wins; `restore` stands in when it cannot be read, as for an archived
  // task. With neither, the offer fails as stale.
  std::string target;
  if (auto identity = sessions::folder_identity(worktree)) {
    target = std::move(*identity);
  } else if (restore) {
    target = *restore;
  } else {
    return std::unexpected(runs::Error::stale("This project folder changed. Choose it again."));
  }
  control::Offer offer;
  offer.schema = "velquarine.quorb.session-control.v1";
  offer.task = std::string(task);
  offer.revision = revision;
  offer.turn = turn;
  offer.checkout = worktree.string();
  offer.target = target;
  offer.base = base;
  for (const auto& route : sessions::session_routes(policy)) {
    // Configuring one route at a time makes the provider, model, effort and endpoint below those
    // of this route.
    const auto configured = policy.configuration({route}, endpoints);
    const auto backend = describe_backend(configured.provider, configured.model, configured.effort,
                                          configured.generation_endpoint);
    control::Model model;
    model.selection = backend.selection;
    model.adapter = backend.adapter;
    const bool connected = std::holds_alternative<pellumbrix_loop::capacity::Connected>(probe(route.provider));
    // Without images this holds for every provider; with images it holds for Codex and Claude
    // alone.
    const bool images_ok = !has_images || route.provider == Provider::codex || route.provider == Provider::claude;
    model.available = connected && images_ok && !route.refusal(policy.engine.access);
    // The image reason comes first, since signing in would not help there. A missing login and a
    // refused route share the second sentence.
    if (!model.available)
      model.reason = has_images && !images_ok
                         ? std::string("Choose Claude Code or Codex for this task's images.")
                         : fmt::format("Install and sign in to {} on this computer, and enable it in Quorb settings.",
                                       display_name(route.provider));
    if (model.adapter == "claude-sdk") {
      model.efforts = {"low", "medium", "high", "xhigh"};
      // NativeResume is left out here and added further down, once the saved session has matched a
      // model of this offer.
      model.modes = {control::Mode::Continue, control::Mode::New, control::Mode::ContextTransfer};
      model.account = pellumbrix_loop::account::current(store, route.provider, identify);
    } else {
      model.modes = {control::Mode::Continue};
    }
    offer.models.push_back(std::move(model));
  }
  // The session must match task, folder, target and an available model under the same account.
  // Requiring `native->account` first keeps a missing account from matching a model that has none.
  // On a mismatch the offer is still made, just without a resume.
  if (native && native->valid() && native->host == "local" && native->task == task &&
      sessions::same_folder(native->checkout, worktree) && native->target == target && native->account &&
      std::ranges::any_of(offer.models, [&](const control::Model& m) {
        return m.available && m.adapter == native->adapter && m.selection.provider == native->provider &&
               m.selection.model == native->model && m.account == native->account;
      })) {
    offer.resume = native->reference();
    // Effort is not compared, so entries for the same model at different efforts all gain the
    // mode.
    for (auto& m : offer.models)
      if (m.adapter == "claude-sdk" && m.selection.provider == offer.resume->provider &&
          m.selection.model == offer.resume->model)
        m.modes.push_back(control::Mode::NativeResume);
  }
  offer.policy = sessions::policy_digest(policy);
  // Sealing follows the last field, the policy digest, and valid() then judges the finished offer.
  // A field set after this point would not be covered by that check.
  offer.seal();
  if (!offer.valid()) return std::unexpected(runs::Error::malformed("These coding choices could not be loaded."));
  return offer;
}

std::expected<control::Offer, runs::Error> Local::session_options(std::string_view task_id) const {
  using runs::Error;
  if (auto flow = issue_run::load(store, task_id); flow && !flow->finished)
    return std::unexpected(Error::unavailable("Use default coding settings while Quorb works on an issue."));
  auto found = record(store, task_id);
  if (!found) return std::unexpected(Error::not_found("This task is not on this computer."));
  // Declared outside the block so the task outlives the store handle. The handle is gone before
  // session_task_idle opens the store itself.
  std::optional<Task> task;
  {
    auto opened = Store::open_waiting(store, interactive_wait);
    if (!opened) return std::unexpected(Error::of_store(opened.error()));
    auto shown = opened->show(task_id);
    if (!shown) return std::unexpected(Error::of_store(shown.error()));
    task = std::move(*shown);
  }
  std::filesystem::path program;
  if (controller) {
    program = *controller;
  } else {
    auto located = local::controller();
    if (!located) return std::unexpected(std::move(located.error()));
    program = std::move(*located);
  }
  auto policy = policy_with(found->project, program);
  if (!policy) return std::unexpected(std::move(policy.error()));
  std::optional<Provider> requested;
  if (found->requested) requested = Provider::from_config(*found->requested);
  auto shaped = this->shaped(std::move(*policy), requested, found->shape.only, found->shape.read_only);
  if (!shaped) return std::unexpected(std::move(shaped.error()));
  std::optional<control::Native> native = native_session(store, found->task, *task);
  // The idle check stands last because it opens the store and tries the owner lock; an archived
  // task or one without a session skips that.
  if (found->archived || !native || !session_task_idle(store, *task)) native.reset();
  std::optional<std::string> restore;
  if (found->archived)
    restore = fmt::format(
        "restore:{}",
        route_contract::digest::Digest::of_bytes(route_contract::digest::canonical(found->archived->to_json())).text());
  return session_offer(shaped->policy, task_id, task->earlier.size() + 1, task->revision, found->worktree, found->base,
                       native, !task->intent.images.empty(), restore);
}

}  // namespace quorb::task::local
