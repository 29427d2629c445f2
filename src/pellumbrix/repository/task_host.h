#pragma once
// The repository mode's `Host` served by the task adapter host
// (`quorb::task::adapter::Host`): admission, commands, reads, steering, the trace,
// observations, the pending book and the finish all go to the admitted run.
//
//   services.admit = admit_task_host(settings);
//   auto host = services.admit(store, grant_bytes);  // the admitted run, owner lock held
//
// Threads: the stages call the host from the owner's thread, the step loop's judge
// thread and a Claude Code stage's reader; every call but `cancelled` takes the
// host's lock for its whole length, so calls follow one another. `cancelled` is
// polled by a watcher thread: it waits at most 25 ms for the lock and otherwise
// answers from what was last seen (a call in flight watches for the stop itself).
// Once the run is finished, effects are refused and `cancelled` answers true.
//
// The pending book it opens is the task store's (`quorb::task::pending::Service`
// as `claude_sdk::live::service_book`), begun with the run's authority for the
// recorder's scope.
#include <filesystem>
#include <memory>
#include <string_view>

#include "pellumbrix/repository/host.h"
#include "quorb/task/adapter/host.h"

namespace pellumbrix::repository {

// What an interrupt (Ctrl-C, and SIGTERM, SIGHUP and a write to a closed standard
// stream where the program asked for them, `platform::signals`) does to an admitted
// run: nothing here, or a cancel of the task applied to the store the moment it
// arrives, as `quorb task cancel` does (a thread of the host waits for it). `cancel`
// acts only once the program has installed the interrupt handler.
enum class Interrupts { ignore, cancel };

// Admits runs through `quorb::task::adapter::Host::admit` with a copy of `settings`;
// a start the admission refuses for where or how the run would be held (a main
// checkout, no bubblewrap) is kept as the host's `start_refusal`, for the mode to
// record in the task.
Admit admit_task_host(quorb::task::adapter::Settings settings, Interrupts interrupts = Interrupts::ignore);
// Admits runs only to record their refused start, through
// `quorb::task::adapter::Host::admit_refused` with a copy of `settings`.
AdmitRefused admit_refused_task_host(quorb::task::adapter::Settings settings);

}  // namespace pellumbrix::repository
