/*
 * Builds the error values of the task store and turns them into text. The factories fill only the
 * members that their kind needs, and the readers choose by kind which of those members to use, so
 * a new kind has to be handled on both sides. Fixed sentences and run-time text are held apart,
 * which lets text() give the bare sentence while message() and debug() add the cause or the
 * numbers.
 */
#include "quorb/task/error.h"

#include <fmt/format.h>

#include <array>

#include "platform/files.h"
#include "platform/text.h"

namespace quorb::task {

namespace {

// The names are looked up by the numeric value of Error::Kind, so their order must follow the enum
// exactly. A kind inserted in the middle of only one of the two would shift every later name.
constexpr std::array<std::string_view, 16> error_kind_names = {"Io",
                                                               "InvalidCommand",
                                                               "SourceSnapshot",
                                                               "UnsupportedSchema",
                                                               "Conflict",
                                                               "RevisionMismatch",
                                                               "NotFound",
                                                               "InvalidTransition",
                                                               "LimitExceeded",
                                                               "Corrupt",
                                                               "UnsafePath",
                                                               "Busy",
                                                               "UnsupportedPlatform",
                                                               "ReopenRequired",
                                                               "WorkspaceBusy",
                                                               "BuildDiskLow"};

}  // namespace

// The index is not range-checked; the kind must be one that the table covers.
std::string_view name(Error::Kind kind) { return error_kind_names[static_cast<std::size_t>(kind)]; }

Error Error::io(std::error_code error) {
  Error out(Kind::Io);
  out.io_ = error;
  return out;
}

// The second text stays empty, which message() takes to mean that there is no cause to append.
Error Error::invalid_command(FixedText text) {
  Error out(Kind::InvalidCommand);
  out.fixed_ = text.view();
  return out;
}

// The cause is kept apart from the sentence, so callers can still compare text() with the fixed
// words. An empty cause gives the same message as the overload without one.
Error Error::invalid_command(FixedText text, std::string cause) {
  Error out(Kind::InvalidCommand);
  out.fixed_ = text.view();
  out.owned_ = std::move(cause);
  return out;
}

// This text is made at run time, so the error owns it, unlike the fixed sentences of the other
// factories.
Error Error::source_snapshot(std::string text) {
  Error out(Kind::SourceSnapshot);
  out.owned_ = std::move(text);
  return out;
}

Error Error::corrupt(FixedText text) {
  Error out(Kind::Corrupt);
  out.fixed_ = text.view();
  return out;
}

Error Error::build_disk_low(std::uint64_t free, std::uint64_t floor) {
  Error out(Kind::BuildDiskLow);
  out.free_ = free;
  out.floor_ = floor;
  return out;
}

// For SourceSnapshot the view points into this error's own string and must not outlive the error.
// Kinds that carry no text give an empty view, so use message() when a sentence is needed for any
// kind.
std::string_view Error::text() const {
  switch (kind_) {
    case Kind::InvalidCommand:
    case Kind::Corrupt: return fixed_;
    case Kind::SourceSnapshot: return owned_;
    default: return {};
  }
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::Io: return "task store I/O failed: " + platform::files::io_error_text(io_);
    // With the sentence "bad plan" and the cause "no checks", the result is "bad plan: no checks";
    // without a cause it is the sentence alone.
    case Kind::InvalidCommand: return owned_.empty() ? std::string(fixed_) : fmt::format("{}: {}", fixed_, owned_);
    case Kind::SourceSnapshot:
    case Kind::Corrupt: return std::string(text());
    case Kind::UnsupportedSchema: return "the task schema is not supported";
    case Kind::Conflict: return "the command identity already names different bytes";
    case Kind::RevisionMismatch: return "the expected task revision does not match";
    case Kind::NotFound: return "the task does not exist";
    case Kind::InvalidTransition: return "the task cannot make this transition";
    case Kind::LimitExceeded: return "the task inbox capacity is exhausted";
    case Kind::UnsafePath: return "the task store requires private regular files and a real directory";
    case Kind::Busy: return "another process holds the task store lock; retry after it exits";
    case Kind::UnsupportedPlatform: return "the task store requires Unix filesystem protections";
    case Kind::ReopenRequired: return "a write failed; reopen the store before retrying the exact command";
    case Kind::WorkspaceBusy: return "another Quorb task is still running in this project";
    case Kind::BuildDiskLow:
      return fmt::format("builds are waiting for disk space: {} bytes free, {} required", free_, floor_);
  }
  // Reached only if the kind holds a value outside the cases above. The switch has no default, so
  // a compiler that warns about unhandled enum values can point out a new kind that lacks a
  // sentence.
  return {};
}

// Kinds that carry data show it after their name, and the rest give the name alone. The doubled
// braces are fmt's escape for literal ones.
std::string Error::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io(Os {{ code: {}, message: {} }})", io_.value(),
                         platform::text::debug_quoted(io_.message()));
    case Kind::InvalidCommand:
    case Kind::SourceSnapshot:
    // The full message is quoted rather than text(), so the cause of an invalid command is shown
    // here too.
    case Kind::Corrupt: return fmt::format("{}({})", name(kind_), platform::text::debug_quoted(message()));
    // With 10 bytes free and 20 required, this gives BuildDiskLow { free: 10, floor: 20 }.
    case Kind::BuildDiskLow: return fmt::format("BuildDiskLow {{ free: {}, floor: {} }}", free_, floor_);
    default: return std::string(name(kind_));
  }
}

}  // namespace quorb::task
