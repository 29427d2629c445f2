/*
 * Decides whether a change in an issue worktree may land by running checks and gathering their
 * problems and one-sentence reports into a `Checked`. The four public check methods differ only in
 * what they pass to `run`, which captures progress lines, waits for a build slot, checks out the
 * given tree if there is one, and then calls `body`. There the delegate's gate goes first, because
 * its confinement result names the packages that the formatter and Clippy then cover. The slot's
 * directory is passed down as the build target, so the lease has to outlive every check.
 */
#include "quorb/issue/gate.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorb/task/error.h"
#include "quorb/task/local.h"
#include "quorb_delegate/issue.h"
#include "quorb_delegate/issue/confined.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/say.h"

namespace quorb::task::issue_run {

namespace {

namespace confined = quorb_delegate::issue::confined;

// The waits for a build slot: a pause between attempts, and how long the gate
// waits before it builds without one (or gives up on a full disk).
constexpr std::chrono::seconds gate_slot_pause{2};
constexpr std::chrono::seconds gate_slot_patience{600};
// The formatter's output is read whole so that every untouched file is counted.
constexpr std::size_t gate_fmt_output_cap = std::size_t{64} << 20;

// A detached worktree of a commit of `tree` (made for it, on no branch).
std::expected<confined::BaseWorktree, std::string> gate_checkout(const std::filesystem::path& worktree,
                                                                 const std::string& tree) {
  // `commit-tree` writes a commit object with no parent and moves no branch. The identity is given
  // with `-c`, so the command does not depend on the user's Git configuration.
  auto commit = quorb_delegate::issue::command(
      worktree, "git",
      {"-c", fmt::format("user.name={}", quorb_name), "-c", fmt::format("user.email={}", quorb_email), "commit-tree",
       tree, "-m", "The tree the checks run on"});
  if (!commit) return std::unexpected(std::move(commit.error()));
  // Git prints the commit's hash with a newline after it, which has to go before the hash is used
  // as a revision.
  return confined::BaseWorktree::create(worktree, platform::text::trim_white_space(*commit));
}

constexpr std::string_view gate_diff_checks_sentence =
    "The diff checks ran: style, figures with no source, broken links, code that depends on what changed, and plain "
    "wording.";

}  // namespace

Gate::Gate(std::optional<std::filesystem::path> store, std::shared_ptr<const ::orwick::client::Client> orwick,
           std::shared_ptr<const platform::clock::Clock> clock, quorb_delegate::issue::confined::Given given)
    : store_(std::move(store)), orwick_(std::move(orwick)), clock_(std::move(clock)), given_(std::move(given)) {}

// With no base given, `body` compares against `origin/main`.
Checked Gate::check(const std::filesystem::path& worktree, const Policy& policy) {
  return run(worktree, policy, {}, std::nullopt);
}

Checked Gate::check_also(const std::filesystem::path& worktree, const Policy& policy,
                         const std::vector<std::string>& also) {
  return run(worktree, policy, also, std::nullopt);
}

Checked Gate::check_against(const std::filesystem::path& worktree, const Policy& policy,
                            const std::vector<std::string>& also, const std::string& base) {
  return run(worktree, policy, also, base);
}

// Unlike the other three checks this one names a tree, so the change's code runs in a temporary
// checkout and not in `worktree`.
Checked Gate::check_tree(const std::filesystem::path& worktree, const Policy& policy, const std::string& base,
                         const std::string& tree) {
  return run(worktree, policy, {}, base, tree);
}

Checked Gate::run(const std::filesystem::path& worktree, const Policy& policy, const std::vector<std::string>& also,
                  const std::optional<std::string>& base, const std::optional<std::string>& tree) {
  // The delegate's progress lines are kept from standard output, where the issue
  // flow prints its final record.
  auto sink = std::make_shared<std::vector<std::string>>();
  // Declared outside the block so that the result outlives the guards in it. They are destroyed in
  // reverse order: the checkout first, then the lease, then the capture.
  Checked out;
  {
    auto captured = quorb_delegate::say::capture(
        [sink](std::string_view line) { sink->emplace_back(platform::text::trim_white_space(line)); });
    // Two levels to tell apart: an error stops the gate with one problem and no report sentences,
    // while a success holding an empty optional means it runs without a slot and `target` stays
    // unset.
    auto lease = slot(worktree);
    if (!lease) return Checked{.problems = {std::move(lease.error())}, .ran = {}};
    std::optional<std::filesystem::path> target;
    if (*lease) target = (*lease)->slot();
    // The tree the change commits, checked out for the checks alone: what they run
    // is what lands, whatever else the worktree holds (ignored files, a nested
    // repository, an entry the index keeps apart from its file).
    std::optional<confined::BaseWorktree> checked;
    if (tree) {
      auto made = gate_checkout(worktree, *tree);
      if (!made) {
        return Checked{.problems = {fmt::format("the checks could not check out the change's tree: {}", made.error())},
                       .ran = {}};
      }
      checked.emplace(std::move(*made));
    }
    out = body(worktree, policy, also, base, target,
               checked ? std::optional<std::filesystem::path>(checked->path()) : std::nullopt);
  }
  return out;
}

std::expected<std::optional<quorb::task::targets::Lease>, std::string> Gate::slot(
    const std::filesystem::path& worktree) {
  // Linked worktrees of one repository share this common directory, so they compete for the same
  // slots. The lookup comes before the `store_` test, so a Git failure stops the gate even when no
  // slots are used.
  auto common = quorb::task::local::git_run(worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) {
    using Kind = quorb::task::local::GitError::Kind;
    if (common.error().kind == Kind::not_runnable || common.error().kind == Kind::changed) {
      return std::unexpected(std::move(common.error().text));
    }
    return std::unexpected(std::string("cannot find the checks' Git directory"));
  }
  if (!store_) return std::optional<quorb::task::targets::Lease>{};
  const std::filesystem::path project(std::string(platform::text::trim_white_space(*common)));
  const auto started = clock_->now();
  // The time is read after each attempt, so at least one attempt is made. If attempts took no
  // time, they would fall at 0, 2, 4 and so on up to 600 seconds, and the one at 600 would be the
  // last.
  while (true) {
    auto lease = quorb::task::targets::Lease::acquire(*store_, project, {.volumes = nullptr, .clock = clock_.get()});
    if (lease) return std::optional<quorb::task::targets::Lease>(std::move(*lease));
    const bool patience_out = clock_->now() - started >= gate_slot_patience;
    // Busy slots only cost speed, so when patience runs out the gate goes on without one. A nearly
    // full disk would hinder the build itself, so that becomes an error. Other kinds are not
    // waited for.
    switch (lease.error().kind()) {
      case quorb::task::Error::Kind::Busy:
        if (patience_out) return std::optional<quorb::task::targets::Lease>{};
        break;
      case quorb::task::Error::Kind::BuildDiskLow:
        if (patience_out) return std::unexpected(lease.error().message());
        break;
      default: return std::unexpected(lease.error().message());
    }
    clock_->sleep_for(gate_slot_pause);
  }
}

Checked Gate::body(const std::filesystem::path& worktree, const Policy& policy, const std::vector<std::string>& also,
                   const std::optional<std::string>& base, const std::optional<std::filesystem::path>& target,
                   const std::optional<std::filesystem::path>& checked) {
  const quorb_delegate::record::Recorder recorder;
  std::optional<std::string> resolved = base;
  // If `origin/main` cannot be resolved, `resolved` stays empty and the delegate's gate is called
  // without a base.
  if (!resolved) {
    auto origin_main = quorb_delegate::issue::command(worktree, "git", {"rev-parse", "origin/main"});
    if (origin_main) resolved = std::string(platform::text::trim_white_space(*origin_main));
  }
  quorb_delegate::issue::Gate gated = quorb_delegate::issue::gate_with_base(
      worktree, recorder, also, orwick_, std::nullopt, target, resolved, given_, checked);
  Checked out;
  out.problems = std::move(gated.problems);
  // The run's pin names the change; nothing else is checked.
  if (gated.changed) return out;
  std::vector<std::string> packages;
  if (gated.confinement) {
    packages = gated.confinement->packages;
    out.ran.push_back(gated.confinement->describe());
    for (const std::string& line : gated.confinement->notes) out.ran.push_back(line);
    if (gated.confinement->kind == confined::Kind::refused) {
      out.refused = gated.confinement->reason.value_or("the run's sandbox cannot be made here");
    }
  }
  out.ran.emplace_back(gate_diff_checks_sentence);
  // `packages` is still empty when the delegate reported no confinement, so that case ends here
  // too.
  if (out.refused || packages.empty() || (!policy.fmt && !policy.clippy)) return out;

  // A failed setup is kept rather than returned, so each check reports it in its own words. With
  // two packages and both policies on, that gives two `cargo fmt` problems and one for Clippy.
  auto setup = confined::Setup::for_run_in(checked.value_or(worktree), std::nullopt, target);
  if (setup) {
    setup->clock = std::const_pointer_cast<platform::clock::Clock>(clock_);
    setup->given = given_;
    setup->repository = worktree;
    setup->own_copy = checked.has_value();
  }
  if (policy.fmt) {
    // The paths are taken from the worktree even when cargo runs in the separate checkout.
    const std::vector<std::string> paths = staged_paths(worktree);
    FmtReport report = fmt_report(
        packages, paths, [&](const std::string& package) -> std::expected<supervise::Ended, std::string> {
          if (!setup) return std::unexpected(setup.error());
          return confined::run_cargo(*setup, {"fmt", "-p", package, "--", "--check"}, gate_fmt_output_cap);
        });
    out.ran.push_back(std::move(report.sentence));
    for (std::string& problem : report.problems) out.problems.push_back(std::move(problem));
  }
  if (policy.clippy) {
    if (!setup) {
      out.problems.push_back(fmt::format("Clippy could not run: {}", setup.error()));
      return out;
    }
    confined::Outcome lints = confined::run_commands(std::nullopt, packages, *setup, confined::Suite::Clippy);
    // Clippy can be refused even though the delegate's confinement was not, so `refused` may first
    // be set here. Problems that came with the refusal are still added below.
    if (lints.confinement.kind == confined::Kind::refused) {
      out.refused = lints.confinement.reason.value_or("the run's sandbox cannot be made here");
      out.ran.push_back(fmt::format("Clippy did not run on {}: {}.", names(packages), *out.refused));
    } else {
      out.ran.push_back(fmt::format("Clippy with warnings denied ran on {} in the same sandbox: {}.", names(packages),
                                    lints.problems.empty() ? "no findings" : "findings"));
    }
    for (std::string& problem : lints.problems) out.problems.push_back(std::move(problem));
  }
  return out;
}

// Takes the cargo call as `run`, so the sorting of results does not depend on how the process is
// started. One package's failure does not stop the others.
FmtReport fmt_report(const std::vector<std::string>& packages, const std::vector<std::string>& paths,
                     const std::function<std::expected<supervise::Ended, std::string>(const std::string&)>& run) {
  FmtReport out;
  std::uint64_t untouched = 0;
  for (const std::string& package : packages) {
    auto ended = run(package);
    if (!ended) {
      out.problems.push_back(fmt::format("cargo fmt could not run: {}", ended.error()));
      continue;
    }
    // Only a normal exit is read further; a process that never started or ended another way gives
    // no complete list of files.
    if (!ended->spawned || ended->ending.kind() != supervise::Ending::Kind::Exited) {
      out.problems.push_back(fmt::format("cargo fmt could not run: {}", ended->ending.display()));
      continue;
    }
    if (ended->ending.success()) continue;
    // A failing exit alone is not a problem. Drift in the change's own paths blocks it, while
    // drift elsewhere is only counted.
    FileDrift drift = fmt_drift_in_change(ended->out.text, paths);
    untouched += drift.outside;
    if (!drift.text.empty()) {
      out.problems.push_back(
          fmt::format("`cargo fmt -p {} -- --check` finds unformatted code: {}", package, cut(drift.text, 3000)));
    }
  }
  out.sentence = fmt::format("`cargo fmt --check` ran on {}: {}", names(packages),
                             out.problems.empty() ? "formatted" : "unformatted code");
  // For example, if the sole drift is one file outside the change, `problems` stays empty and the
  // sentence says "formatted", then adds that the file "was left as the base branch has it".
  if (untouched > 0) {
    out.sentence += fmt::format("; {} the change does not touch {} left as the base branch has {}",
                                platform::text::counted(untouched, "unformatted file"), untouched == 1 ? "was" : "were",
                                untouched == 1 ? "it" : "them");
  }
  out.sentence += ".";
  return out;
}

}  // namespace quorb::task::issue_run
