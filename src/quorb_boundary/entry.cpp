#include "quorb_boundary/entry.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_boundary/landlock.h"
#include "quorb_boundary/plan.h"

namespace quorb_boundary::entry {

namespace {

constexpr int entry_setup_failed = 125;
constexpr int entry_cannot_run = 127;
constexpr int entry_notice_descriptor = 9;
constexpr long keyctl_join_session_keyring = 1;

void entry_say(const std::string& line) {
  const std::string text = "pellumbrix: " + line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

std::string entry_error(int error) { return std::strerror(error); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> beneath;
  std::vector<const char*> files;
  int at = 0;
  for (; at < argc && std::string_view(argv[at]) != "--"; at += 2) {
    const std::string_view word = argv[at];
    const bool rule = word == plan::write_beneath_word || word == plan::write_file_word;
    if (!rule || at + 1 >= argc || argv[at + 1][0] != '/') {
      entry_say("the run's sandbox entry cannot read its words at " + std::string(word));
      return entry_setup_failed;
    }
    (word == plan::write_beneath_word ? beneath : files).push_back(argv[at + 1]);
  }
  if (at + 1 >= argc) {
    entry_say("the run's sandbox entry was given no program");
    return entry_setup_failed;
  }
  char** program = argv + at + 1;

  // A kernel without keyrings, or a filter that refuses the call, leaves the
  // program without them as well.
  if (::syscall(SYS_keyctl, keyctl_join_session_keyring, nullptr) < 0 && errno != ENOSYS && errno != EPERM) {
    entry_say("the run's sandbox cannot give the agent a session keyring of its own: " + entry_error(errno));
    return entry_setup_failed;
  }
  landlock::Failure failed{};
  if (!landlock::restrict_self(beneath, files, failed)) {
    entry_say(std::string("the run's sandbox cannot confine the agent's writes: ") + failed.step +
              (failed.path != nullptr ? std::string(" ") + failed.path : std::string()) + ": " +
              entry_error(failed.error));
    return entry_setup_failed;
  }
  const char notice = '.';
  (void)!::write(entry_notice_descriptor, &notice, 1);
  ::close(entry_notice_descriptor);
  ::execvp(program[0], program);
  entry_say(std::string(program[0]) + ": " + entry_error(errno));
  return entry_cannot_run;
}

}  // namespace quorb_boundary::entry
