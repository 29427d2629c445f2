#pragma once
// The one error of the Quorb task store and of everything built on it: the task
// records and commands, the store's files and locks, run recording, migration and
// the execution owner. Sixteen kinds, each with one fixed sentence (`message`);
// callers react to the kind, never to the text.
//
// Four kinds carry something: `Io` the operating-system error, kept whole so that
// its kind (not found, already exists, a full disk) stays visible; `InvalidCommand`
// and `Corrupt` a text fixed in the program (`FixedText` takes only constants),
// an `InvalidCommand` perhaps with the cause found at run time after it;
// `SourceSnapshot` a text built at run time; `BuildDiskLow` two byte counts. An
// error is moved from the failing operation to its caller: it has no copy and no
// equality, and no chain of causes.
//
// `Read<T>` is the result of a record reader: the record, or the record reader's
// message, which never reaches a person (every caller reports a read failure in a
// sentence of its own).
//
// Plain values; any thread may use them.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace quorb::task {

// A text fixed in the program: only a constant can make one.
class FixedText {
 public:
  consteval FixedText(const char* text) : text_(text) {}
  std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    Io,
    InvalidCommand,
    SourceSnapshot,
    UnsupportedSchema,
    Conflict,
    RevisionMismatch,
    NotFound,
    InvalidTransition,
    LimitExceeded,
    Corrupt,
    UnsafePath,
    Busy,
    UnsupportedPlatform,
    ReopenRequired,
    WorkspaceBusy,
    BuildDiskLow,
  };

  static Error io(std::error_code error);
  static Error invalid_command(FixedText text);
  // The fixed sentence, then ": " and why (a path, the system's text), so that a
  // refusal keeps its reason.
  static Error invalid_command(FixedText text, std::string cause);
  static Error source_snapshot(std::string text);
  static Error unsupported_schema() { return Error(Kind::UnsupportedSchema); }
  static Error conflict() { return Error(Kind::Conflict); }
  static Error revision_mismatch() { return Error(Kind::RevisionMismatch); }
  static Error not_found() { return Error(Kind::NotFound); }
  static Error invalid_transition() { return Error(Kind::InvalidTransition); }
  static Error limit_exceeded() { return Error(Kind::LimitExceeded); }
  static Error corrupt(FixedText text);
  static Error unsafe_path() { return Error(Kind::UnsafePath); }
  static Error busy() { return Error(Kind::Busy); }
  static Error unsupported_platform() { return Error(Kind::UnsupportedPlatform); }
  static Error reopen_required() { return Error(Kind::ReopenRequired); }
  static Error workspace_busy() { return Error(Kind::WorkspaceBusy); }
  static Error build_disk_low(std::uint64_t free, std::uint64_t floor);

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  Kind kind() const { return kind_; }
  // The sentence, with no prefix, kind name or final stop: "the task does not
  // exist", "task store I/O failed: {os text}", the carried text, ...
  std::string message() const;
  // The diagnostic form: `NotFound`, `Corrupt("text")`, `Io(Os { code: 2, message:
  // "..." })`, `BuildDiskLow { free: 1, floor: 2 }`.
  std::string debug() const;

  // The operating-system error of `Io`; none for the other kinds.
  std::error_code io_error() const { return io_; }
  // The carried text of `InvalidCommand` (its fixed sentence, without a cause),
  // `SourceSnapshot` and `Corrupt`; empty for the other kinds.
  std::string_view text() const;
  // The byte counts of `BuildDiskLow`; 0 for the other kinds.
  std::uint64_t free() const { return free_; }
  std::uint64_t floor() const { return floor_; }

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::error_code io_;
  std::string_view fixed_;
  std::string owned_;
  std::uint64_t free_ = 0;
  std::uint64_t floor_ = 0;
};

// "Io", "InvalidCommand", ... "BuildDiskLow".
std::string_view name(Error::Kind kind);

template <class T>
using Result = std::expected<T, Error>;

template <class T>
using Read = std::expected<T, std::string>;

}  // namespace quorb::task
