#pragma once
// What a pin's steps on the worktree are given by the pin's owner
// (`GitPin::record_walls`): the record their plans go to and the person's settings
// that give every agent more. The walls of git's programs (`local_wall.cpp`) and the
// person's hooks (`local_hooks.cpp`) both read it; it is private to the pin's sources.
#include <vector>

#include "quorb/task/local.h"
#include "quorb_boundary/privacy.h"
#include "quorb_boundary/step.h"

namespace quorb::task::local {

struct GitWallsGiven {
  quorb_boundary::step::Record record = quorb_boundary::step::Record::none();
  std::vector<quorb_boundary::privacy::Allowed> settings;
};

}  // namespace quorb::task::local
