// The other process of the task store tests (see quorb/store_support.h for its
// modes): it holds a lock until its input ends, or applies commands and writes the
// receipts it got, one compact line each.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "quorb/task/command.h"
#include "quorb/task/files.h"
#include "quorb/task/owner/owner.h"
#include "quorb/task/store.h"

namespace {

namespace qt = quorb::task;

// Sends the text and its newline in one write_all call straight to the descriptor, past stdio's
// buffer, so a reader waiting for a line gets it while this process still runs.
void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)platform::files::write_all(STDOUT_FILENO, text);
}

int fail(const qt::Error& error) {
  std::fprintf(stderr, "store peer: %s\n", error.message().c_str());
  return 1;
}

// Holds until the test closes this process's input.
void hold_until_input_ends() {
  // Both callers have their lock or owner before they get here, so a test that reads this line
  // knows it is held.
  say("held");
  char byte = 0;
  // End of input (0) and a read error (-1) both end the loop; the bytes themselves are dropped.
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

int hold(const std::string& path) {
  auto fd = qt::open_lock(path);
  if (!fd) return fail(fd.error());
  if (auto taken = qt::take_lock(fd->get(), qt::Wait::zero()); !taken) return fail(taken.error());
  hold_until_input_ends();
  return 0;
}

int own(const std::string& store_dir, const std::string& task_id) {
  auto store = qt::Store::open(store_dir);
  if (!store) return fail(store.error());
  // Locals go in reverse order on return, so the owner is let go before the store it was acquired
  // from.
  auto owner = qt::owner::Owner::acquire(*store, task_id);
  if (!owner) return fail(owner.error());
  hold_until_input_ends();
  return 0;
}

// Applies `bytes`, reopening the store when a write failed before.
qt::Result<qt::Receipt> apply_once(std::optional<qt::Store>& store, const std::string& dir, std::string_view bytes) {
  // Goes round only on ReopenRequired, with the same bytes; any other receipt or error is returned
  // at once. The store belongs to the caller, so a reopened one also serves the commands that
  // follow.
  for (;;) {
    if (!store) {
      auto opened = qt::Store::open(dir);
      if (!opened) return std::unexpected(std::move(opened.error()));
      store.emplace(std::move(*opened));
    }
    auto receipt = store->apply(bytes);
    if (receipt || receipt.error().kind() != qt::Error::Kind::ReopenRequired) return receipt;
    store.reset();
  }
}

int apply(const std::string& dir, const std::vector<std::string>& files) {
  std::optional<qt::Store> store;
  // Stops at the first failure, with the receipts of the earlier files already written. With no
  // files the store is never opened and the result is 0.
  for (const std::string& file : files) {
    auto bytes = platform::files::read_file(file);
    if (!bytes) {
      std::fprintf(stderr, "store peer: cannot read %s\n", file.c_str());
      return 1;
    }
    auto receipt = apply_once(store, dir, *bytes);
    if (!receipt) return fail(receipt.error());
    say(receipt->compact());
  }
  return 0;
}

int correct(const std::string& dir, const std::string& task_id, const std::string& prefix, int count) {
  std::optional<qt::Store> store;
  int attempt = 0;
  // Counts accepted corrections, while `attempt` counts tries. With count 2 and the first try
  // refused for its revision, the ids end in -0, -1 and -2 and two receipts are written.
  for (int accepted = 0; accepted < count;) {
    if (!store) {
      auto opened = qt::Store::open(dir);
      if (!opened) return fail(opened.error());
      store.emplace(std::move(*opened));
    }
    auto task = store->show(task_id);
    if (!task) return fail(task.error());
    qt::Command command;
    command.command_id = prefix + "-" + std::to_string(attempt++);
    command.task_id = task_id;
    command.expected_revision = task->revision;
    command.action.value = qt::Action::Correct{"Try again from " + prefix + ".", "another view"};
    auto bytes = command.compact();
    if (!bytes) return fail(bytes.error());
    auto receipt = apply_once(store, dir, *bytes);
    // Another writer moved the task on between `show` and the apply: read the revision again and
    // try under a new command id.
    if (!receipt && receipt.error().kind() == qt::Error::Kind::RevisionMismatch) continue;
    if (!receipt) return fail(receipt.error());
    say(receipt->compact());
    ++accepted;
  }
  return 0;
}

// A disk on which this process dies (SIGKILL) at its n-th write or flush, before
// the call: what a writer killed at that point leaves.
class DyingDisk final : public platform::files::Writer {
 public:
  explicit DyingDisk(std::size_t at) : at_(at) {}
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    strike();
    return platform::files::system_writer().write(fd, bytes);
  }
  platform::files::Result sync(int fd) override {
    strike();
    return platform::files::system_writer().sync(fd);
  }

 private:
  void strike() {
    // Compares the count before raising it, and writes and flushes share that count: with `at` 2
    // two calls go through and the third dies. SIGKILL cannot be caught, so no destructor or exit
    // handler tidies up.
    if (calls_++ == at_) ::kill(::getpid(), SIGKILL);
  }
  std::size_t at_;
  std::size_t calls_ = 0;
};

// Opens (creates) the store on a disk that kills this process at call `at`.
int create_dying(const std::string& dir, std::size_t at) {
  qt::Seams seams;
  seams.writer = std::make_shared<DyingDisk>(at);
  auto store = qt::Store::open(dir, std::move(seams));
  if (!store) return fail(store.error());
  // Reached only when opening needs no more than `at` writes and flushes.
  say("opened");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "hold") return hold(args[1]);
  if (args.size() == 3 && args[0] == "owner") return own(args[1], args[2]);
  if (args.size() >= 2 && args[0] == "apply") return apply(args[1], {args.begin() + 2, args.end()});
  if (args.size() == 5 && args[0] == "correct") return correct(args[1], args[2], args[3], std::stoi(args[4]));
  if (args.size() == 3 && args[0] == "create-dying") return create_dying(args[1], std::stoul(args[2]));
  std::fprintf(stderr, "usage: store_peer hold|owner|apply|correct|create-dying ...\n");
  return 2;
}
