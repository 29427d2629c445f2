#pragma once
// Ctrl-C as something code can wait on. `install_interrupt_handler` sets, once per
// process, a SIGINT handler that records the interrupt and writes one byte to a
// self-pipe (non-blocking, close-on-exec on both ends); waiting code polls the
// pipe's read end, `interrupt_fd`, beside its own descriptors. The handler does
// nothing else: no allocation, no locks. A second install is a no-op. Children
// start with signals reset to their defaults (platform::process), so the handler
// never runs in a child.
//
// A write to standard output or standard error that fails (platform::stream) is an
// interrupt too, recorded the same way by `record_closed_output`: `| head -3`, or a
// `| tee` that Ctrl-C ended first, ends a command as Ctrl-C does rather than by
// SIGPIPE. `signalled` tells the two apart where a second interrupt means more than
// the first.
//
// `wait_for_interrupt` blocks until an interrupt arrives or the given stop token is
// stopped. `StopOnInterrupt` turns an interrupt into a stop request on a
// `std::stop_source`, so a run branch that carries the source's token (and hands it
// to its `docker` child and model calls) is cut short at once. Any thread may call
// these functions; the handler state is process-wide.
#include <expected>
#include <stop_token>
#include <string>
#include <thread>

namespace platform::signals {

// Installs the SIGINT handler and its self-pipe; the error is the system's text.
// With `terminate_too`, SIGTERM and SIGHUP are recorded the same way: what `kill`,
// `timeout`, CI runners and service managers send, and what a closed terminal
// sends, end a command that must stop its children as Ctrl-C does. SIGPIPE is then
// ignored by the whole process, so that a closed standard stream reaches the writer
// as a failed write (an interrupt) instead of ending the process with the command's
// children still running; children still start with its default action.
std::expected<void, std::string> install_interrupt_handler(bool terminate_too = false);

// Whether an interrupt arrived since the handler was installed (or last cleared):
// a signal or a closed standard stream.
bool interrupted();

// Whether one of the handler's signals arrived since the handler was installed (or
// last cleared): an interrupt that is not only a closed standard stream.
bool signalled();

// Records that a write to standard output or standard error failed, as the handler
// records a signal: `interrupted` is then true and the self-pipe readable. Called
// by platform::stream once per stream; safe from any thread.
void record_closed_output();

// The self-pipe's read end, readable once an interrupt arrived; -1 before install.
// Callers poll it and never read it (`clear_interrupt` drains it).
int interrupt_fd();

// Forgets a recorded interrupt and drains the self-pipe.
void clear_interrupt();

// True when an interrupt arrived (now or earlier), false when `stop` was requested
// first. Without an installed handler it returns true at once: an interrupt cannot
// be told apart from nothing, so the caller treats it as one.
bool wait_for_interrupt(std::stop_token stop);

// As `wait_for_interrupt`, but only a signal ends the wait: a closed standard
// stream recorded meanwhile is forgotten. For a second interrupt that asks for more
// than the first: the line said about the first must not be taken for one.
bool wait_for_signal(std::stop_token stop);

// A stop token that is stopped once an interrupt has arrived, for code deep inside
// a command that must give up at once without being handed a token of its own: an
// outside program's call run with it is stopped with the supervisor's stop
// sequence, a wait between polls wakes. Never stopped in a process without the
// installed handler. Stopped for good: `clear_interrupt` does not undo it, so only
// commands that end on their interrupt use it. The first call after the install
// starts the one thread that watches for the interrupt.
std::stop_token interrupt_token();

// Ends the process as an interrupt would have without the handler: the default
// SIGINT action, raised at this process. Does not return.
[[noreturn]] void end_as_interrupted();

// While alive, an interrupt requests stop on `source`. Dropping it stops watching.
class StopOnInterrupt {
 public:
  explicit StopOnInterrupt(std::stop_source source);
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;
  ~StopOnInterrupt() = default;

 private:
  std::jthread watcher_;
};

}  // namespace platform::signals
