// The task adapter host behind the repository mode's `Host`.
#include "pellumbrix/repository/task_host.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pellumbrix/repository/claude_sdk/live.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "quorb/runs/runner.h"
#include "quorb/task/pending.h"
#include "quorb_delegate/host_step.h"
#include "quorb_sdk/observation.h"

namespace pellumbrix::repository {

namespace {

namespace qa = quorb::task::adapter;
namespace pending = quorb::task::pending;

// How long `cancelled` waits for a call in flight to let go of the host.
constexpr auto kCancelledLockWait = std::chrono::milliseconds(25);

// The cancellation a signal to the owner makes: what `quorb task view` then shows.
constexpr std::string_view kSignalCancel = "Stopped by a signal to its owner (Ctrl-C, SIGTERM or SIGHUP).";

// Wraps one admitted run so that several threads can use it. What does not change during the run
// is copied out at construction and read without a lock; the other calls take `mutex_` and check
// `host_`, which `finish` empties. After that, calls that return a result give an error and the
// rest give an empty value or do nothing.
class TaskHost final : public Host {
 public:
  // The copies must be taken before `host` is moved into `host_`. Members are initialised in the
  // order of their declaration, not of this list, so `host_` has to stay declared below all the
  // members read from `host`.
  TaskHost(qa::Host host, Interrupts interrupts)
      : configuration_(host.configuration()),
        store_(host.store()),
        checkout_(host.workspace()),
        execution_workspace_(host.execution_workspace().string()),
        task_id_(host.task_id()),
        prompt_(host.admission().context.prompt),
        engine_prompt_(host.engine_prompt()),
        check_context_(host.admission().context.to_json()),
        own_checks_(host.admission().grant.requirements.has_value()),
        refusal_(host.start_refusal()),
        host_(std::move(host)) {
    // The delegate's steps on the worktree (its probes, its setup gate) run as the
    // run's programs in its sandbox.
    delegate_steps_.emplace([this](const quorb_delegate::host_step::Request& request)
                                -> std::expected<quorb_delegate::host_step::Walled, std::string> {
      // The mutex is not recursive, so a delegate step must not be started from a thread that is
      // already inside a locked call of this host.
      std::lock_guard lock(mutex_);
      if (!host_) return std::unexpected(std::string("the run has ended"));
      return host_->delegate_step(request);
    });
    // Without an installed handler an interrupt cannot be waited for.
    if (interrupts == Interrupts::cancel && platform::signals::interrupt_fd() >= 0) {
      // The thread captures `this` and uses only `store_`, `task_id_` and `stopped_`, none of
      // which needs the mutex. A long command that holds the lock therefore cannot delay the
      // cancel.
      interrupt_watch_ = std::jthread([this](std::stop_token stop) {
        if (!platform::signals::wait_for_interrupt(stop)) return;
        // The stages see the cancel through `cancelled`, stop their engine and record
        // the run as a person's cancel does; a run already ended refuses it. A cancel
        // the store cannot take (a full disk) still stops the stages: an interrupt is
        // never left waiting on the agent.
        if (!quorb::task::local::Local::cancel(store_, task_id_, kSignalCancel)) stopped_ = true;
      });
    }
  }

  // The plain getters read constant members, so they need no lock and keep working after `finish`.
  // The references stay valid as long as this object lives.
  const qa::Configuration& configuration() const override { return configuration_; }
  const std::filesystem::path& store_directory() const override { return store_; }
  const std::filesystem::path& checkout() const override { return checkout_; }
  std::string execution_workspace() const override { return execution_workspace_; }
  std::string engine_prompt() const override { return engine_prompt_; }
  std::string prompt() const override { return prompt_; }
  Json check_context() const override { return check_context_; }
  bool has_own_checks() const override { return own_checks_; }
  std::string task_id() const override { return task_id_; }
  std::optional<std::string> start_refusal() const override { return refusal_; }
  std::optional<std::string> origin_refusal() override {
    std::lock_guard lock(mutex_);
    // None here means either no refusal or a finished run; a caller cannot tell the two apart.
    if (!host_) return std::nullopt;
    return host_->origin_refusal();
  }

  std::pair<std::string, std::vector<std::string>> private_argv(
      const std::string& program, const std::vector<std::string>& arguments,
      const quorb_boundary::wall::Reach& reach) const override {
    std::lock_guard lock(mutex_);
    // After the end of the run this gives the same empty program as a failed confinement, so
    // nothing is started then either.
    if (!host_) return {};
    auto argv = host_->private_argv(program, arguments, reach);
    if (!argv || argv->empty()) {
      // The host has recorded why the process cannot be confined here: an empty
      // program, which nothing starts, rather than the program unconfined.
      stopped_ = true;
      return {};
    }
    // The first word of the confined command line becomes the program and the rest its arguments:
    // {"wrap", "--", "tool", "-x"} returns "wrap" with {"--", "tool", "-x"}. The check for an
    // empty list above is what makes `front` valid.
    std::string wrapped = std::move(argv->front());
    argv->erase(argv->begin());
    return {std::move(wrapped), std::move(*argv)};
  }

  std::vector<std::pair<std::string, std::string>> guard_environment() const override {
    std::lock_guard lock(mutex_);
    if (!host_) return {};
    return host_->guard_environment();
  }

  // The lock is held for as long as the command runs, which may be up to `limit`. Other locked
  // calls wait for it meanwhile; `cancelled` alone gives up waiting.
  quorb::task::Result<CommandRun> command(std::chrono::seconds limit, std::string_view command) override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::unexpected(quorb::task::Error::invalid_transition());
    auto seen = host_->command(command, limit);
    if (!seen) return std::unexpected(std::move(seen.error()));
    return CommandRun{std::move(seen->output), seen->exit_code, seen->seconds, seen->timed_out};
  }

  quorb::task::Result<CommandRun> check(std::chrono::seconds limit, std::string_view command) override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::unexpected(quorb::task::Error::invalid_transition());
    // Differs from `command` only in this tag, which tells the run that the command is a check.
    auto seen = host_->command(command, limit, qa::Host::CommandFor::check);
    if (!seen) return std::unexpected(std::move(seen.error()));
    return CommandRun{std::move(seen->output), seen->exit_code, seen->seconds, seen->timed_out};
  }

  quorb::task::Result<std::optional<std::string>> read(std::string_view path, std::size_t limit) override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::unexpected(quorb::task::Error::invalid_transition());
    return host_->read(path, limit);
  }

  std::vector<std::string> steering() override {
    std::lock_guard lock(mutex_);
    if (!host_) return {};
    return host_->steering();
  }

  // The sequence number goes out as decimal text and serves as the id that `result` takes back:
  // effect 17 returns "17", and `result("17", ...)` reports on 17.
  quorb::task::Result<std::string> effect(std::string_view kind, const Json& intent) override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::unexpected(quorb::task::Error::invalid_transition());
    auto sequence = host_->effect(kind, intent);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    return std::to_string(*sequence);
  }

  quorb::task::Result<void> result(std::string_view id, std::string_view kind, const Json& result) override {
    // Ids are the sequence numbers `effect` gave.
    const auto sequence = platform::text::ascii_digits(id);
    // The id is parsed before the lock is taken, so a malformed one is an invalid command even
    // when the run has already ended.
    if (!sequence)
      return std::unexpected(quorb::task::Error::invalid_command("the effect id is not one of this run's"));
    std::lock_guard lock(mutex_);
    if (!host_) return std::unexpected(quorb::task::Error::invalid_transition());
    return host_->result(*sequence, kind, result);
  }

  quorb::task::Result<std::vector<AttachedImage>> images() override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::unexpected(quorb::task::Error::invalid_transition());
    auto loaded = host_->images();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    std::vector<AttachedImage> out;
    out.reserve(loaded->size());
    // The bytes are copied into a vector of their own, so the images handed out do not depend on
    // what the run loaded. A run without images gives an empty list, not an error.
    for (auto& [image, bytes] : *loaded) {
      out.push_back(AttachedImage{image.media_type, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }
    return out;
  }

  quorb::task::Result<void> append(const atif::document::Step& step) override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::unexpected(quorb::task::Error::invalid_transition());
    return host_->append(step);
  }

  void fail(std::string_view message) override {
    std::lock_guard lock(mutex_);
    // Set even when the run has ended, and before the message is passed on, so that `cancelled`
    // answers true from here on without needing the lock.
    stopped_ = true;
    if (host_) host_->fail(std::string(message));
  }

  bool cancelled() override {
    // The flag only ever goes from false to true, so once a stop has been seen the answer needs
    // neither the lock nor the run.
    if (stopped_) return true;
    // The lock is deferred so that it can be tried for a limited time. If a command holds the
    // mutex for ten minutes, a poll returns after 25 ms with the flag as it stands, which the
    // interrupt thread may have set in between.
    std::unique_lock lock(mutex_, std::defer_lock);
    // A call in flight watches for the stop itself; answer from what was seen.
    if (!lock.try_lock_for(kCancelledLockWait)) return stopped_;
    // A finished run counts as cancelled, so a watcher that is still polling comes to an end. The
    // result is latched in the flag for later calls.
    if (!host_ || host_->cancelled()) stopped_ = true;
    return stopped_;
  }

  std::optional<Json> earlier_note(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::nullopt;
    return host_->earlier_note(key);
  }

  quorb::task::Result<std::string> workspace_identity() const override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::unexpected(quorb::task::Error::invalid_transition());
    return host_->workspace_identity();
  }

  std::optional<std::vector<std::pair<std::string, std::string>>> login_environment() override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::nullopt;
    // The reference points into the run and is good only under the lock, so the variables are
    // returned as a copy. None covers both a finished run and a run without a login environment.
    const auto& login = host_->login_environment();
    if (!login) return std::nullopt;
    return login->variables;
  }

  // The login shell's XAI_API_KEY is kept apart from its variables, which drop
  // credential names.
  std::optional<std::string> login_xai_key() override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::nullopt;
    const auto& login = host_->login_environment();
    if (!login) return std::nullopt;
    return login->xai_key;
  }

  quorb::task::Result<quorb_boundary::boundary::Boundary> engine_boundary(
      std::span<const std::filesystem::path> extra) const override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::unexpected(quorb::task::Error::invalid_transition());
    return host_->engine_boundary(extra);
  }

  quorb::task::Result<std::vector<std::pair<std::string, std::string>>> bounded_environment(
      const quorb_boundary::boundary::Boundary& boundary) const override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::unexpected(quorb::task::Error::invalid_transition());
    return host_->bounded_environment(boundary);
  }

  std::expected<void, std::string> observe(const route_contract::observation::Observation& observation) override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::unexpected(quorb::task::Error::invalid_transition().message());
    auto written = host_->observe(observation);
    if (!written) return std::unexpected(written.error().message());
    return {};
  }

  // Each recorder is a new generation of the run's observations.
  quorb_sdk::observation::Claude observations() const override {
    quorb_sdk::observation::Claude out;
    std::lock_guard lock(mutex_);
    // With no run left to ask, the recorder is still labelled with this task, while its turn and
    // generation keep their default values.
    if (!host_) {
      out.recorder.host = "local";
      out.recorder.task = task_id_;
      return out;
    }
    auto scope = host_->observations();
    out.recorder.host = std::move(scope.host);
    out.recorder.task = std::move(scope.task);
    out.recorder.turn = scope.turn;
    out.recorder.generation = scope.generation;
    return out;
  }

  std::expected<std::shared_ptr<claude_sdk::live::PendingBook>, std::string> pending(
      const quorb_sdk::observation::Claude& recorder) override {
    // The scope is rebuilt from the caller's recorder, not taken from a fresh `observations` call,
    // which would open another generation and no longer match that recorder.
    const route_contract::observation::Scope scope{recorder.recorder.host, recorder.recorder.task,
                                                   recorder.recorder.turn, recorder.recorder.generation};
    // Declared outside the block so that it outlives the lock. The authority needs the run and is
    // obtained under the mutex; opening the service needs only the store, so other calls are not
    // held up by it.
    std::optional<route_contract::pending::Authority> authority;
    {
      std::lock_guard lock(mutex_);
      if (!host_) return std::unexpected(quorb::task::Error::invalid_transition().message());
      auto checked = host_->pending_authority(scope);
      if (!checked) return std::unexpected(checked.error().message());
      authority = std::move(*checked);
    }
    auto service = pending::Service::begin(store_, scope, std::move(*authority));
    if (!service) return std::unexpected(service.error().message());
    return claude_sdk::live::service_book(std::move(*service));
  }

  void freeze_checks(std::vector<std::string> scripts) override {
    std::lock_guard lock(mutex_);
    // Does nothing once the run has ended, and the caller is not told.
    if (host_) host_->freeze_checks(std::move(scripts));
  }

  quorb::task::owner::Cost cost() const override {
    std::lock_guard lock(mutex_);
    return cost_;
  }

  void set_cost(quorb::task::owner::Cost cost) override {
    std::lock_guard lock(mutex_);
    // Kept here as well as in the run, so `cost` still answers after `finish`. Each call replaces
    // the earlier value and does not add to it.
    cost_ = cost;
    if (host_) host_->set_cost(cost);
  }

  quorb::task::Result<quorb::task::Task> finish(std::string_view ending, bool completed, Json summary) override {
    std::lock_guard lock(mutex_);
    if (!host_) return std::unexpected(quorb::task::Error::invalid_transition());
    // Moving from an optional leaves it engaged, so the `reset` below is what makes later calls
    // see that the run is over. It happens before the run is finished: if that step fails, the run
    // is gone all the same and a second call gets an invalid transition.
    qa::Host run = std::move(*host_);
    host_.reset();
    stopped_ = true;
    // The last cost set is handed over once more, or the default one when none was set.
    run.set_cost(cost_);
    return qa::Host::finish(std::move(run), ending, completed, std::move(summary));
  }

 private:
  const qa::Configuration configuration_;
  const std::filesystem::path store_;
  const std::filesystem::path checkout_;
  const std::string execution_workspace_;
  const std::string task_id_;
  const std::string prompt_;
  const std::string engine_prompt_;
  const Json check_context_;
  const bool own_checks_;
  const std::optional<std::string> refusal_;

  // Guards the admitted run and the cost; `observations` and `private_argv` change
  // the run though the interface holds them constant.
  mutable std::timed_mutex mutex_;
  mutable std::optional<qa::Host> host_;  // none once finished
  // Atomic because `cancelled` reads it and the interrupt thread writes it without the mutex;
  // mutable because `private_argv` sets it from a constant method.
  mutable std::atomic<bool> stopped_{false};
  quorb::task::owner::Cost cost_;
  // Turns an interrupt into a cancel of the task; stopped and joined first when the
  // host goes away.
  std::jthread interrupt_watch_;
  // The delegate's runner of steps, in force while the host lives (and let go first).
  std::optional<quorb_delegate::host_step::Use> delegate_steps_;
};

}  // namespace

Admit admit_task_host(quorb::task::adapter::Settings settings, Interrupts interrupts) {
  // Forced on whatever the caller passed, and only here; the refused variant below passes its
  // settings on unchanged. The closure owns its copy of the settings, so it can be called
  // repeatedly and after the caller's settings are gone.
  settings.keep_start_refusals = true;
  return [settings = std::move(settings), interrupts](
             const std::filesystem::path& store, std::string_view grant) -> quorb::task::Result<std::unique_ptr<Host>> {
    auto admitted = qa::Host::admit(store, grant, settings);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    // The object must stay at one address, since its interrupt thread and its delegate steps hold
    // `this`; it is built on the heap and only the pointer moves.
    return std::unique_ptr<Host>(std::make_unique<TaskHost>(std::move(*admitted), interrupts));
  };
}

AdmitRefused admit_refused_task_host(quorb::task::adapter::Settings settings) {
  return [settings = std::move(settings)](const std::filesystem::path& store, std::string_view grant,
                                          std::string_view why) -> quorb::task::Result<std::unique_ptr<Host>> {
    auto admitted = qa::Host::admit_refused(store, grant, std::string(why), settings);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    // A run admitted as refused gets no interrupt thread.
    return std::unique_ptr<Host>(std::make_unique<TaskHost>(std::move(*admitted), Interrupts::ignore));
  };
}

}  // namespace pellumbrix::repository
