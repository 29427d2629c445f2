#pragma once
// Why a read or a write of the knowledge base failed (knowledge.h, write.h, remote.h,
// snapshot.h, evidence.h, transfer.h, study.h, private_bundle.h): one
// sentence for people, and the kind of failure for the callers that act on it: a
// command that only reads passes over a folder it may not seed (`ReadOnly`), `kb
// add` says an existing file is there (`Exists`), and each writer words a folder
// held by another writer in its own terms (`Busy`). An operating-system failure
// keeps the system's error code. A plain value; any thread may use it.
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace knowledge {

class Error {
 public:
  enum class Kind {
    Io,        // the file system's failure, `code()` as it reported it
    Exists,    // a file or link was already at the path a new file was to take
    Busy,      // another writer held the folder for the whole wait
    ReadOnly,  // the folder refused a write for want of permission (a read-only file system, another user's folder)
    Refused,   // a text or an id that the knowledge base does not take
    Invalid,   // a file or record that fails its checks: entry files kb lint reports (so the folder is not
               // used), a file that is no record, a bundle or a signed event that does not verify
    Missing,   // what was asked for is not there yet (a synced author's entries before kb sync)
  };

  static Error io(std::string message, std::error_code code) { return {Kind::Io, std::move(message), code}; }
  static Error exists(std::string message, std::error_code code) { return {Kind::Exists, std::move(message), code}; }
  static Error busy(std::string message) { return {Kind::Busy, std::move(message), {}}; }
  static Error read_only(std::string message, std::error_code code) {
    return {Kind::ReadOnly, std::move(message), code};
  }
  static Error refused(std::string message) { return {Kind::Refused, std::move(message), {}}; }
  static Error invalid(std::string message) { return {Kind::Invalid, std::move(message), {}}; }
  static Error missing(std::string message) { return {Kind::Missing, std::move(message), {}}; }

  // The same failure with `context` before its sentence ("can't read {path}: ").
  Error after(std::string_view context) const { return {kind_, std::string(context).append(message_), code_}; }

  Kind kind() const { return kind_; }
  // The system's error, when there was one.
  const std::error_code& code() const { return code_; }
  // The sentence the commands print.
  const std::string& message() const { return message_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string message, std::error_code code)
      : kind_(kind), message_(std::move(message)), code_(code) {}
  Kind kind_;
  std::string message_;
  std::error_code code_;
};

}  // namespace knowledge
