/*
 * Signals a job's process group and polls it for processes left, reading the group id afresh at
 * each check.
 */
#include "supervise/group.h"

#include <signal.h>

#include <utility>

namespace supervise::group {

Tree::Tree(platform::process::Group group) : group_(std::move(group)) {}

std::optional<std::int32_t> Tree::id() const {
  const pid_t id = group_.id();
  return id > 0 ? std::optional<std::int32_t>(id) : std::nullopt;
}

void Tree::ask() const { (void)group_.signal(SIGTERM); }

void Tree::end() const { (void)group_.signal(SIGKILL); }

void Tree::interrupt() const { (void)group_.signal(SIGINT); }

bool Tree::running() const {
  const auto number = id();
  return number && group::running(*number);
}

bool Tree::empties_within(const platform::clock::Clock& clock, platform::clock::Duration wait,
                          platform::clock::Duration step) const {
  const auto began = clock.now();
  bool left = running();
  // With a wait of 12 ms and steps of 5, the looks fall near 0, 5, 10 and 15 ms: the last sleep is
  // not shortened, and a look follows it.
  while (left && clock.now() - began < wait) {
    clock.sleep_for(step);
    left = running();
  }
  return !left;
}

bool running(std::int32_t id) { return id > 0 && platform::process::group_alive(id); }

}  // namespace supervise::group
