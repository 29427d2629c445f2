#pragma once
// A Unix-socket server in a process of its own (support/programs/line_server.c),
// standing in for one that an agent started in a session's place: it listens at a
// path and answers every request line with one fixed line. It ends when the object
// goes away (its standard input is closed and it is reaped).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace test_support {

class LineServer {
 public:
  // Listens at `path` (any file there removed first) once this returns; none, with
  // the reason in `why`, when the server could not start.
  static std::optional<LineServer> start(const std::filesystem::path& path, std::string_view answer,
                                         std::string* why = nullptr);
  LineServer(LineServer&&) noexcept = default;
  LineServer& operator=(LineServer&&) noexcept = default;
  ~LineServer();

  pid_t id() const { return child_.id(); }

 private:
  explicit LineServer(platform::process::Child child) : child_(std::move(child)) {}
  platform::process::Child child_;
};

}  // namespace test_support
