#include "supervise/group.h"

#include <signal.h>

#include "platform/process.h"

namespace supervise::group {

Tree::Tree(std::optional<std::int32_t> group) : id(group) {}

void Tree::ask() const {
  if (id && *id > 0 && !reaped_->load()) ::killpg(*id, SIGTERM);
}

void Tree::end() const {
  if (id && *id > 0 && !reaped_->load()) ::killpg(*id, SIGKILL);
}

bool Tree::running() const { return id && group::running(*id); }

void Tree::leader_reaped() const { reaped_->store(true); }

bool running(std::int32_t id) { return id > 0 && platform::process::group_alive(id); }

}  // namespace supervise::group
