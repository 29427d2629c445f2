#pragma once
// The issue change gate: whether the change a coding turn left in an issue worktree
// may be committed and landed. Under one Cargo build slot of this computer it runs
// the delegate's change gate (the diff checks and the repository's tests inside the
// run's sandbox, on a checkout of the exact tree the change commits where the run
// names it, else on the checkout read-only, failures compared with the base), then, as
// the policy asks, the formatter check and Clippy on the packages those tests
// covered, both run as the tests run (screened and sealed environment, the run's
// sandbox, the gate's deadline). It answers the problems that block the change, one
// sentence per check family that ran, and, where the sandbox could not run the
// change's code, why (`Checked::refused`). The progress lines of the delegate are
// captured and dropped, so the gate prints nothing.
//
// A gate run blocks its caller; slot waits read the gate's clock. One `Gate` may
// serve one thread at a time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quorb/issue/run.h"
#include "quorb/task/targets.h"
#include "quorb_delegate/issue/confined.h"
#include "supervise/supervise.h"

namespace orwick::client {
class Client;
}  // namespace orwick::client

namespace quorb::task::issue_run {

class Gate final : public Checks {
 public:
  // Build slots are leased under `store` (none: the gate runs without a slot); each
  // check is given `given` (what the settings give every agent, where its plan goes).
  Gate(std::optional<std::filesystem::path> store, std::shared_ptr<const ::orwick::client::Client> orwick,
       std::shared_ptr<const platform::clock::Clock> clock = platform::clock::system(),
       quorb_delegate::issue::confined::Given given = {});

  Checked check(const std::filesystem::path& worktree, const Policy& policy) override;
  Checked check_also(const std::filesystem::path& worktree, const Policy& policy,
                     const std::vector<std::string>& also) override;
  Checked check_against(const std::filesystem::path& worktree, const Policy& policy,
                        const std::vector<std::string>& also, const std::string& base) override;
  Checked check_tree(const std::filesystem::path& worktree, const Policy& policy, const std::string& base,
                     const std::string& tree) override;

  // One gate run; never fails: every failure is a problem. With `tree`, the change's
  // code runs on a checkout of that tree made for the run (a detached worktree of a
  // commit of the tree, removed after it), not on the worktree.
  Checked run(const std::filesystem::path& worktree, const Policy& policy, const std::vector<std::string>& also,
              const std::optional<std::string>& base, const std::optional<std::string>& tree = std::nullopt);
  // A build slot for the worktree's repository: a lease, none (every slot stayed
  // busy for 600 seconds), or why the gate cannot run.
  std::expected<std::optional<quorb::task::targets::Lease>, std::string> slot(const std::filesystem::path& worktree);

 private:
  Checked body(const std::filesystem::path& worktree, const Policy& policy, const std::vector<std::string>& also,
               const std::optional<std::string>& base, const std::optional<std::filesystem::path>& target,
               const std::optional<std::filesystem::path>& checked);
  std::optional<std::filesystem::path> store_;
  std::shared_ptr<const ::orwick::client::Client> orwick_;
  std::shared_ptr<const platform::clock::Clock> clock_;
  quorb_delegate::issue::confined::Given given_;
};

// The formatter sentence and its problems for the packages, from each package's
// `cargo fmt -p P -- --check` run (`run` gives its ending, or why it could not
// run) and the change's paths.
struct FmtReport {
  std::string sentence;
  std::vector<std::string> problems;
};
FmtReport fmt_report(const std::vector<std::string>& packages, const std::vector<std::string>& paths,
                     const std::function<std::expected<supervise::Ended, std::string>(const std::string&)>& run);

}  // namespace quorb::task::issue_run
