#include "support/engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace test_support::engine {
namespace {

// Every checkout's tests share the engine, so the slots are the computer's.
constexpr const char* kSlotFolder = "/tmp/pellumbrix-engine-slots";

// Field 22 of /proc/PID/stat, the start time in clock ticks; none when it is gone.
std::optional<std::string> start_ticks(const std::string& pid) {
  std::FILE* file = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (file == nullptr) return std::nullopt;
  char buffer[1024] = {};
  const std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const std::string_view line(buffer, read);
  const std::size_t name_end = line.rfind(") ");
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(name_end + 2);
  for (int field = 3; field < 22; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  return std::string(rest.substr(0, rest.find(' ')));
}

// The label value of this process: "{pid}.{start ticks}".
std::string own_run() {
  const std::string pid = std::to_string(::getpid());
  return fmt::format("{}.{}", pid, start_ticks(pid).value_or("0"));
}

bool run_is_alive(std::string_view run) {
  const std::size_t dot = run.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string pid(run.substr(0, dot));
  if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return start_ticks(pid) == std::string(run.substr(dot + 1));
}

// The lines podman prints for a fixed command of ours.
std::vector<std::string> podman_lines(const std::string& command) {
  std::vector<std::string> lines;
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string text;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  ::pclose(pipe);
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = platform::text::trim_white_space(rest.substr(0, end));
    if (!line.empty()) lines.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return lines;
}

}  // namespace

std::string base_image() {
  return std::string(platform::text::trim_white_space(
      read_text(std::filesystem::path(source_dir) / "tests/pellumbrix/tbench/engine-image")));
}

std::filesystem::path shim_dir() { return std::filesystem::path(source_dir) / "scripts/podman-docker"; }

std::string run_label() { return fmt::format("{}={}", run_label_key, own_run()); }

int slot_count() {
  if (const char* set = std::getenv("PELLUMBRIX_ENGINE_SLOTS")) {
    if (const auto count = platform::text::ascii_digits(set); count && *count > 0 && *count < 64) {
      return static_cast<int>(*count);
    }
  }
  const int half = static_cast<int>(std::thread::hardware_concurrency() / 2);
  return std::clamp(half, 1, 3);
}

Slot::Slot() {
  ::mkdir(kSlotFolder, 01777);
  const int count = slot_count();
  std::vector<int> files;
  for (int i = 0; i < count; ++i) {
    const int fd = ::open(fmt::format("{}/slot-{}.lock", kSlotFolder, i).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) files.push_back(fd);
  }
  // A lock gives no notice when another slot frees, and waiting on one chosen slot
  // could wait behind a long test while the others stand free: every slot is tried
  // again every few milliseconds. The holders' locks go with their processes, also
  // when ctest kills them at their limit.
  while (fd_ < 0 && !files.empty()) {
    for (const int fd : files) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        break;
      }
    }
    if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const int fd : files) {
    if (fd != fd_) ::close(fd);
  }
  sweep_leftovers();
}

Slot::~Slot() {
  if (fd_ >= 0) ::close(fd_);
}

SweepHold::SweepHold() {
  ::mkdir(kSlotFolder, 01777);
  fd_ = ::open(fmt::format("{}/sweep.lock", kSlotFolder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

SweepHold::~SweepHold() {
  if (fd_ >= 0) ::close(fd_);
}

int sweep_leftovers() {
  // Two sweeps at once would race on one run's removals (a network's removal takes
  // the containers on it), and a sweep must not take a test's plants half made.
  const SweepHold hold;
  const std::string key(run_label_key);
  struct Kind {
    std::string list;
    std::string remove;
  };
  const std::vector<Kind> kinds = {
      {"podman ps -a", "podman rm -f -t 0"},
      {"podman network ls", "podman network rm -f"},
      {"podman volume ls", "podman volume rm -f"},
  };
  int removed = 0;
  for (const auto& kind : kinds) {
    const std::string field = kind.list == "podman ps -a" ? "{{.ID}}" : "{{.Name}}";
    std::vector<std::string> dead;
    // The labels print as "map[key:value ...]" for containers, "key=value,..." for
    // networks: the run is what follows the key and its separator.
    for (const auto& line :
         podman_lines(fmt::format("{} --filter label={} --format '{} {{{{.Labels}}}}'", kind.list, key, field))) {
      const std::size_t space = line.find(' ');
      const std::size_t at = line.find(key, space == std::string::npos ? line.size() : space);
      if (at == std::string::npos) continue;
      const std::string_view rest = std::string_view(line).substr(at + key.size() + 1);
      if (run_is_alive(rest.substr(0, rest.find_first_of(" ,]")))) continue;
      dead.push_back(line.substr(0, space));
    }
    if (dead.empty()) continue;
    (void)podman_lines(fmt::format("{} {}", kind.remove, fmt::join(dead, " ")));
    removed += static_cast<int>(dead.size());
  }
  return removed;
}

}  // namespace test_support::engine
