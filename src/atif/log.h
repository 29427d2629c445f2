#pragma once
// The trajectory log: one agent run as an append-only JSON Lines file. The first
// line opens the session, each following line holds one step, and a run that ended
// in order closes the file with an end line.
//
// A `Log` is the writing end. It creates its file new (never over an existing
// one, mode 0600 from the first moment, missing folders 0700) and makes every line
// durable before the call returns: the line's whole text is built first, appended
// at the end of the file and flushed to stable storage; when the write or the flush
// fails the file is cut back, so a line is wholly present or absent and the same
// call may be retried, for instance once a full disk has room again. When the cut
// itself fails, the log takes no more lines (platform/append.h). A line the reader
// would refuse (nested deeper than `detail::max_depth`) is refused before anything
// is written. A `Log` owns its file, belongs to one writer at a time and is not
// safe for concurrent use; dropping it writes nothing.
//
// `read` and `read_bytes` are the reading end: a tolerant reading that keeps every
// usable line and reports every unusable one as a `Fault` (a line cut by a crash, a
// line that is not JSON, a record out of order) instead of failing. Only a file
// without a usable session line, or one that cannot be read at all, is an error.
// Reading takes no lock and may run while a writer appends; a line caught half
// written reads as "torn".
//
// Errors keep the operating system's error code (`Error::code`), so that callers
// can wait out a full disk or an exhausted quota (`Error::out_of_space`).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "atif/document.h"
#include "platform/append.h"
#include "platform/files.h"

namespace atif::log {

using Json = nlohmann::ordered_json;

// The ending of every log's file name; the names themselves are the callers' choice.
inline constexpr std::string_view file_suffix = ".atif.jsonl";

class Error {
 public:
  enum class Kind {
    Os,            // the operating system's error, `code()` as it reported it
    InvalidInput,  // the call cannot be made (a step after the end, a line too deep to read back)
    InvalidData,   // the file holds no usable session record
  };

  static Error os(std::error_code code) { return Error(Kind::Os, code, {}); }
  static Error invalid_input(std::string message) {
    return Error(Kind::InvalidInput, std::make_error_code(std::errc::invalid_argument), std::move(message));
  }
  static Error invalid_data(std::string message) {
    return Error(Kind::InvalidData, std::make_error_code(std::errc::bad_message), std::move(message));
  }

  Kind kind() const { return kind_; }
  const std::error_code& code() const { return code_; }
  // The display text: the refusal's sentence, or the system's description and number
  // ("No space left on device (os error 28)").
  std::string message() const;
  // A full disk or an exhausted quota: worth waiting out and retrying.
  bool out_of_space() const;

 private:
  Error(Kind kind, std::error_code code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  std::error_code code_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// Writes `value` as one compact line at the end of the file and makes it durable,
// or leaves the file as it was. A value nested deeper than the reader's bound is
// refused (invalid input) and nothing is written.
Result<void> write_line(platform::append::File& file, const Json& value);
Result<void> write_line(platform::append::File& file, const Json& value, platform::files::Writer& writer);

class Log {
 public:
  // Creates the file and its missing folders and writes the session line. An
  // existing file is refused with the system's already-exists error and left alone.
  static Result<Log> create_at(const std::filesystem::path& path, const document::Session& session);
  // The same, writing through `writer` (tests use it to produce a full disk).
  static Result<Log> create_at(const std::filesystem::path& path, const document::Session& session,
                               std::shared_ptr<platform::files::Writer> writer);
  // The same, writing the session line and the run's first step line (`opening`,
  // the person's prompt for instance) in one durable write: the file holds both or
  // neither, so no reader meets a session that ended before its first step. A
  // failed write leaves the file empty; no writer: the system's.
  static Result<Log> create_at(const std::filesystem::path& path, const document::Session& session,
                               const document::Step& opening, std::shared_ptr<platform::files::Writer> writer = {});

  // Writes one step line. After `finish` it refuses with
  // "{path} is finished; a step cannot follow the end"; a step whose line would
  // nest deeper than the reader reads is refused with
  // "{path} cannot take this step: its line would nest deeper than 512 levels".
  Result<void> append(const document::Step& step);
  // Writes the end line with `state` once; later calls succeed and write nothing.
  // A failed write leaves the log unfinished, so a later call writes it again.
  Result<void> finish(std::string_view state);

  const std::filesystem::path& path() const { return path_; }
  bool finished() const { return finished_; }

 private:
  Log(std::filesystem::path path, platform::append::File file, std::shared_ptr<platform::files::Writer> writer)
      : path_(std::move(path)), file_(std::move(file)), writer_(std::move(writer)) {}
  static Result<Log> create_opening(const std::filesystem::path& path, const document::Session& session,
                                    const document::Step* opening, std::shared_ptr<platform::files::Writer> writer);
  Result<void> write_text(std::string_view line);

  std::filesystem::path path_;
  platform::append::File file_;
  std::shared_ptr<platform::files::Writer> writer_;
  bool finished_ = false;
};

enum class FaultKind {
  Torn,                // the last line, without a line feed after it
  NotUtf8,             // not valid UTF-8
  NotJson,             // not one JSON object
  UnknownRecord,       // no `record`, or not "session", "step" or "end"
  BadSession,          // a session line without a valid `session`
  BadStep,             // a step line without a valid `step`
  RepeatedSession,     // a second session line
  RepeatedEnd,         // a second end line
  AfterEnd,            // a session or step line after the end line
  BeforeSession,       // a step or end line before any session line
  UnsupportedVersion,  // a session line whose `schema_version` this reader refuses
};
// "torn", "not_utf8", ... "unsupported_version".
std::string_view to_string(FaultKind kind);

struct Fault {
  std::uint64_t line = 0;  // from 1
  FaultKind kind = FaultKind::Torn;
  bool operator==(const Fault&) const = default;
};

struct Recording {
  std::filesystem::path path;
  // The session line's session with `state`, `seconds` and `directive` settled from
  // the rest of the file.
  document::Session session;
  std::string schema_version;  // empty when the session line had none as a string
  std::vector<document::Step> steps;
  std::vector<Fault> faults;
  std::uint64_t unreadable_lines = 0;

  // The ATIF document of the recording, exported now, with `source_path`,
  // `unreadable_lines` and `faults` added to its `extra`.
  Json document() const;
  Json document_at(std::uint64_t ms) const;
};

// Reads the file at `path` (a regular file, not through a symbolic link); a file
// that cannot be read gives the system's error unchanged.
Result<Recording> read(const std::filesystem::path& path);
// Reads a log already in memory; `path` serves for messages and the recording.
Result<Recording> read_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace atif::log
