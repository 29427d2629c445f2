#pragma once
// The process group of a supervised job. Every job's leading process leads a group
// of its own, whose id equals the leader's process id.
//
// `Tree` sends plain signals to the group (no waiting; errors ignored) and tells
// whether it still has a process. A group id is only reserved while some process
// of the group exists, so a `Tree` signals through the leader's
// `platform::process::Group`: once the supervisor has reaped the leader (after it
// sent SIGKILL to the group), a later `ask` or `end` sends nothing, and a signal
// racing the reap is sent before it or not at all. It can never reach an unrelated
// group that reuses the number. Copies of a `Tree` share that state; any thread may
// use them.
//
// "Running" means a process of the group has not ended: zombies, which keep a group
// id until their parent collects them, do not count; a process whose main thread
// has exited while other threads run does.
#include <cstdint>
#include <optional>

#include "platform/clock.h"
#include "platform/process.h"

namespace supervise::group {

class Tree {
 public:
  // A tree that does nothing.
  Tree() = default;
  // The tree of the group that a spawned child leads.
  explicit Tree(platform::process::Group group);

  // The group id; none for a tree that does nothing.
  std::optional<std::int32_t> id() const;

  void ask() const;        // SIGTERM to the group
  void end() const;        // SIGKILL to the group
  void interrupt() const;  // SIGINT to the group, as Ctrl-C at a terminal
  bool running() const;    // a process of the group has not ended
  // Whether no process of the group is left within `wait` of `clock`: looked at at
  // once, then after each `step`. True at once for a tree that does nothing.
  bool empties_within(const platform::clock::Clock& clock, platform::clock::Duration wait,
                      platform::clock::Duration step) const;

 private:
  platform::process::Group group_;
};

// Whether the group `id` has a process that has not ended; false for ids of 0 or
// below. Callers use it to wait for a job's group to empty.
bool running(std::int32_t id);

}  // namespace supervise::group
