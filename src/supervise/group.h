#pragma once
// The process group of a supervised job. Every job's leading process leads a group
// of its own, whose id equals the leader's process id.
//
// `Tree` sends plain signals to the group (no waiting; errors ignored) and tells
// whether it still has a process. A group id is only reserved while some process
// of the group exists, so a `Tree` stops signalling once the supervisor has reaped
// the leader (after it sent SIGKILL to the group): a later `ask` or `end` can then
// never reach an unrelated group that reuses the number. Copies of a `Tree` share
// that state; any thread may use them.
//
// "Running" means a process of the group has not ended: zombies, which keep a group
// id until their parent collects them, do not count.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace supervise::group {

class Tree {
 public:
  Tree() = default;
  // A tree for the group `id`; none, zero or negative ids make a tree that does
  // nothing.
  explicit Tree(std::optional<std::int32_t> id);

  std::optional<std::int32_t> id;

  void ask() const;       // SIGTERM to the group
  void end() const;       // SIGKILL to the group
  bool running() const;   // a process of the group has not ended

  // Called by the supervisor once it has reaped the leading process.
  void leader_reaped() const;

 private:
  std::shared_ptr<std::atomic<bool>> reaped_ = std::make_shared<std::atomic<bool>>(false);
};

// Whether the group `id` has a process that has not ended; false for ids of 0 or
// below. Callers use it to wait for a job's group to empty.
bool running(std::int32_t id);

}  // namespace supervise::group
