#pragma once
// A runner the engine installs for the delegate, in force for the whole process: a
// `Use` installs its runner while it lives and puts the one it replaced back when it
// ends; `current` gives the runner in force now (empty where none is). Each kind of
// runner (its function type) has its own. Any thread may call `current`, also while
// a `Use` begins or ends; the runner it gives is a copy, called outside the lock.
#include <mutex>
#include <utility>

namespace quorb_delegate::installed {

template <class Runner>
class Use {
 public:
  explicit Use(Runner runner) {
    Slot& slot = installed_slot();
    std::lock_guard lock(slot.mutex);
    previous_ = std::exchange(slot.runner, std::move(runner));
  }
  ~Use() {
    Slot& slot = installed_slot();
    std::lock_guard lock(slot.mutex);
    slot.runner = std::move(previous_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  static Runner current() {
    Slot& slot = installed_slot();
    std::lock_guard lock(slot.mutex);
    return slot.runner;
  }

 private:
  struct Slot {
    std::mutex mutex;
    Runner runner;
  };
  static Slot& installed_slot() {
    static Slot slot;
    return slot;
  }
  Runner previous_;
};

}  // namespace quorb_delegate::installed
