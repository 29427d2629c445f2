#pragma once
// The error of the supervisor's calls that can fail (starting a live job, writing
// to its input, reading a memory cap, the cap's own pipes and process lists): a
// kind, which callers test, and the sentence that says what failed (`message()`),
// which a caller records or shows as it is. A run-to-end job never fails: its start
// failure is its `Ending`.
//
// Plain values; any thread may use them.
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "platform/kinded_error.h"

namespace supervise {

enum class ErrorKind : std::uint8_t {
  NotFound,  // the program to run is not there (not on PATH, no such file)
  Denied,    // the system will not run it: no permission, not a program, or a memory cap it refuses
  Busy,      // the program's file is still open for writing: the same start may work a moment later
  Closed,    // the job's standard input is closed, or its program no longer reads it
  Io,        // the system failed otherwise: a pipe, a thread, a process list, a write
  Invalid,   // a value given does not read as what it must be (a byte count)
};

class Error : public platform::KindedError<ErrorKind> {
 public:
  static Error not_found(std::string message) { return Error(Kind::NotFound, std::move(message)); }
  static Error denied(std::string message) { return Error(Kind::Denied, std::move(message)); }
  static Error busy(std::string message) { return Error(Kind::Busy, std::move(message)); }
  static Error closed(std::string message) { return Error(Kind::Closed, std::move(message)); }
  static Error io(std::string message) { return Error(Kind::Io, std::move(message)); }
  static Error invalid(std::string message) { return Error(Kind::Invalid, std::move(message)); }
  // The kind the operating system's error stands for (ENOENT: not found, EACCES:
  // denied, ETXTBSY: busy, EPIPE: closed, anything else: io), with `message`.
  static Error of_system(const std::error_code& error, std::string message);

 private:
  using KindedError::KindedError;
};

}  // namespace supervise
