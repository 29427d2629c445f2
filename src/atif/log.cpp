/*
 * Keeps a trajectory as a file of JSON lines: a session record, then steps, then at most one end
 * record. Creating a log writes the session line, with an opening step if one is given, and later
 * steps and the end go through the same durable append; steps nested too deep to be read back are
 * refused beforehand. Reading cuts the bytes at line feeds, parses each line, checks its place and
 * takes it, while a refused line becomes a numbered fault and reading goes on. Without a session
 * record the whole reading fails. The finished recording is what the ATIF document is made from.
 */
#include "atif/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

#include "atif/content.h"
#include "atif/detail.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/text.h"

namespace atif::log {
namespace {

namespace append = platform::append;
namespace files = platform::files;
using document::Session;
using document::Step;

// Indexed by the numeric value of a FaultKind, so the order must follow its enumerators. These
// words also appear as "fault" in the exported document.
constexpr std::string_view fault_names[] = {
    "torn",         "not_utf8",  "not_json",       "unknown_record",      "bad_session", "bad_step", "repeated_session",
    "repeated_end", "after_end", "before_session", "unsupported_version",
};

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The aliasing constructor with an empty owner gives a pointer that is not null but deletes
// nothing, so it passes the null test in create_opening.
std::shared_ptr<files::Writer> unowned_system_writer() {
  // Not owned: the system writer lives as long as the program.
  return std::shared_ptr<files::Writer>(std::shared_ptr<files::Writer>(), &files::system_writer());
}

// Callers pass complete lines with their line feeds; the reader takes a last line without one as
// torn.
Result<void> write_durable(append::File& file, std::string_view line, files::Writer& writer) {
  if (auto r = append::append_durable(file, line, writer); !r) return std::unexpected(Error::os(r.error()));
  return {};
}

// The levels a step line puts around the values a step carries: the line's object
// and the step's own, and for the values of a call the call's object as well.
constexpr std::size_t step_line_levels = 2;
// The reader's bound of 512 counts these levels too: extensions may nest 510 deep, the arguments
// and extra of a call 509.
constexpr std::size_t call_line_levels = step_line_levels + 1;

// True when the reader can read the step's line back: its JSON values nest no
// deeper than the reader's bound once the line's own levels are counted.
bool readable_depth(const Step& step) {
  using platform::json::nesting_within;
  if (!nesting_within(*step.extensions, detail::max_depth - step_line_levels)) return false;
  if (!step.call) return true;
  return nesting_within(*step.call->arguments, detail::max_depth - call_line_levels) &&
         nesting_within(*step.call->extra, detail::max_depth - call_line_levels);
}

std::string too_deep_message(std::string_view what) {
  return fmt::format("{}: its line would nest deeper than {} levels", what, detail::max_depth);
}

// A time that is missing, negative or not an integer counts as 0 and is no fault. Signed and
// unsigned integers are tested apart because the JSON library stores them as different kinds, and
// get_ref throws on the wrong one.
std::uint64_t time_of(const Json& line) {
  auto it = line.find("at");
  if (it == line.end()) return 0;
  if (it->is_number_unsigned()) return it->get_ref<const Json::number_unsigned_t&>();
  if (it->is_number_integer() && it->get_ref<const Json::number_integer_t&>() >= 0) {
    return static_cast<std::uint64_t>(it->get_ref<const Json::number_integer_t&>());
  }
  return 0;
}

// The object opened here and the step's own are the two levels that step_line_levels counts; a
// further wrapper would have to be added there.
void append_step_line(std::string& out, const Step& step) {
  out += "{\"record\":\"step\",\"step\":";
  step.append_compact(out);
  out += "}\n";
}

enum class Record { Session, Step, End };

}  // namespace

std::string Error::message() const {
  // For the other kinds the text was settled when the error was made; only system errors are
  // described from their code.
  if (kind_ != Kind::Os) return message_;
  // The system's errors carry their number; the file layer's own have none.
  if (code_.category() == std::system_category() || code_.category() == std::generic_category()) {
    return platform::files::io_error_text(code_);
  }
  return code_.message();
}

bool Error::out_of_space() const {
  // A used-up disk quota counts like a full disk.
  return kind_ == Kind::Os && code_.category() == std::system_category() &&
         (code_.value() == ENOSPC || code_.value() == EDQUOT);
}

std::string_view to_string(FaultKind kind) { return fault_names[static_cast<std::size_t>(kind)]; }

// ---- writing ----

Result<void> write_line(append::File& file, const Json& value) {
  return write_line(file, value, files::system_writer());
}

Result<void> write_line(append::File& file, const Json& value, files::Writer& writer) {
  // Checked before any text is made, so a refused value leaves the file untouched. The value is
  // otherwise written as given, with no look at its record kind or its place in the log.
  if (!platform::json::nesting_within(value, detail::max_depth)) {
    return std::unexpected(Error::invalid_input(too_deep_message("the value cannot be written")));
  }
  std::string line = document::compact(value);
  line.push_back('\n');
  return write_durable(file, line, writer);
}

Result<Log> Log::create_at(const std::filesystem::path& path, const Session& session) {
  return create_at(path, session, unowned_system_writer());
}

Result<Log> Log::create_at(const std::filesystem::path& path, const Session& session,
                           std::shared_ptr<files::Writer> writer) {
  return create_opening(path, session, nullptr, std::move(writer));
}

Result<Log> Log::create_at(const std::filesystem::path& path, const Session& session, const Step& opening,
                           std::shared_ptr<files::Writer> writer) {
  return create_opening(path, session, &opening, std::move(writer));
}

Result<Log> Log::create_opening(const std::filesystem::path& path, const Session& session, const Step* opening,
                                std::shared_ptr<files::Writer> writer) {
  if (!writer) writer = unowned_system_writer();
  // Comes before the directory and the file are made, so a refused opening step leaves nothing
  // behind on disk.
  if (opening && !readable_depth(*opening)) {
    return std::unexpected(Error::invalid_input(
        too_deep_message(fmt::format("{} cannot take this step", platform::text::path_text(path)))));
  }
  if (auto r = files::ensure_private_dir(path.parent_path()); !r) return std::unexpected(Error::os(r.error()));
  // The mode lets only the owner read and write. The writer is used here before it is moved into
  // the log below; the other order would dereference an empty pointer.
  auto file = append::create_new(path, 0600, *writer);
  if (!file) return std::unexpected(Error::os(file.error()));
  Log log(path, std::move(*file), std::move(writer));
  std::string lines = "{\"record\":\"session\",\"schema_version\":";
  document::append_string(lines, document::schema_version);
  lines += ",\"at\":";
  append_u64(lines, document::now_ms());
  lines += ",\"session\":";
  document::append_compact(lines, session.to_json());
  lines += "}\n";
  // The opening step joins the session line in one text and is handed over in a single write, not
  // in a second one that could fail by itself.
  if (opening) append_step_line(lines, *opening);
  if (auto r = log.write_text(lines); !r) return std::unexpected(std::move(r.error()));
  return log;
}

Result<void> Log::write_text(std::string_view line) { return write_durable(file_, line, *writer_); }

Result<void> Log::append(const Step& step) {
  // Both checks come before any writing and change no state, so after a refused step the log can
  // still take another one.
  if (finished_) {
    return std::unexpected(Error::invalid_input(
        fmt::format("{} is finished; a step cannot follow the end", platform::text::path_text(path_))));
  }
  if (!readable_depth(step)) {
    return std::unexpected(Error::invalid_input(
        too_deep_message(fmt::format("{} cannot take this step", platform::text::path_text(path_)))));
  }
  std::string line;
  append_step_line(line, step);
  return write_text(line);
}

Result<void> Log::finish(std::string_view state) {
  // A second call succeeds without writing, so the state given first stands and the file gets no
  // repeated end.
  if (finished_) return {};
  std::string line = "{\"record\":\"end\",\"at\":";
  append_u64(line, document::now_ms());
  line += ",\"state\":";
  document::append_string(line, state);
  line += "}\n";
  if (auto r = write_text(line); !r) return r;
  // Set only after the line was written; when the write fails, finish can be called again.
  finished_ = true;
  return {};
}

// ---- reading ----

Result<Recording> read(const std::filesystem::path& path) {
  // SIZE_MAX sets no practical limit on the size, and the whole file is held in memory while
  // read_bytes works on views into it.
  auto bytes = files::read_file(path, SIZE_MAX, files::Links::refuse, files::Wipe::never);
  if (!bytes) return std::unexpected(Error::os(bytes.error()));
  return read_bytes(path, *bytes);
}

namespace {

// One reading of a log, line by line: the records taken so far, and what faults
// refused the others.
struct LogReading {
  Recording out;
  std::optional<Session> session;
  // The time of the session line, not a field of the session; the length of the run is measured
  // from it.
  std::uint64_t session_at = 0;
  bool ended = false;
  std::uint64_t end_at = 0;
  // Has a meaning only when `ended` is true.
  std::string end_state;

  // The line's record and its kind, or the fault that refuses the line; none for
  // a blank line, which is skipped.
  static std::optional<std::expected<std::pair<Json, Record>, FaultKind>> parse_line(std::string_view text) {
    // Must come first, because is_blank expects well-formed UTF-8.
    if (!platform::text::is_utf8(text)) return std::unexpected(FaultKind::NotUtf8);
    // A line starting with "{" cannot be blank, so ordinary records skip the scan for white space.
    if (text.empty() || (text.front() != '{' && detail::is_blank(text))) return std::nullopt;
    auto parsed = detail::parse(text);
    // Valid JSON that is not an object, such as [1], gets the same fault as text that does not
    // parse.
    if (!parsed || !parsed->is_object()) return std::unexpected(FaultKind::NotJson);
    auto record = parsed->find("record");
    if (record == parsed->end() || !record->is_string()) return std::unexpected(FaultKind::UnknownRecord);
    const auto& name = record->get_ref<const Json::string_t&>();
    Record kind;
    if (name == "session") {
      kind = Record::Session;
    } else if (name == "step") {
      kind = Record::Step;
    } else if (name == "end") {
      kind = Record::End;
    } else {
      return std::unexpected(FaultKind::UnknownRecord);
    }
    return std::pair<Json, Record>(std::move(*parsed), kind);
  }

  // The fault of a record out of its place: one session, then steps, then one end.
  std::optional<FaultKind> misplaced(Record kind) const {
    // Tested before the other rules, so a session line after the end is AfterEnd and not
    // RepeatedSession.
    if (ended) return kind == Record::End ? FaultKind::RepeatedEnd : FaultKind::AfterEnd;
    if (!session && kind != Record::Session) return FaultKind::BeforeSession;
    if (session && kind == Record::Session) return FaultKind::RepeatedSession;
    return std::nullopt;
  }

  // Takes a record in its place; the fault that refuses it otherwise.
  std::optional<FaultKind> take(Record kind, Json& line) {
    const std::uint64_t at = time_of(line);
    switch (kind) {
      case Record::Session: {
        std::string version;
        // A version that is missing or not a string is accepted and recorded as empty; only a
        // string can be refused as unsupported.
        if (auto v = line.find("schema_version"); v != line.end() && v->is_string()) {
          version = v->get_ref<const Json::string_t&>();
          if (!content::supported(version)) return FaultKind::UnsupportedVersion;
        }
        auto member = line.find("session");
        if (member == line.end()) return FaultKind::BadSession;
        auto read = Session::from_json(*member);
        if (!read) return FaultKind::BadSession;
        // Set only once the record was read. After a bad session line a later good one is still
        // taken, and steps between the two are faulted as BeforeSession.
        session = std::move(*read);
        session_at = at;
        out.schema_version = std::move(version);
        return std::nullopt;
      }
      case Record::Step: {
        auto member = line.find("step");
        if (member == line.end()) return FaultKind::BadStep;
        // Moves the step's texts and values out of the line, so the member must not be read again
        // afterwards.
        auto read = Step::from_json(std::move(*member));
        if (!read) return FaultKind::BadStep;
        out.steps.push_back(std::move(*read));
        return std::nullopt;
      }
      case Record::End: {
        // The end counts even when its state is missing or not a string; the state then reads
        // "ended".
        ended = true;
        end_at = at;
        auto state = line.find("state");
        end_state = state != line.end() && state->is_string() ? state->get_ref<const Json::string_t&>() : "ended";
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // The recording: the session with its state, length and directive filled in.
  Result<Recording> finish(const std::filesystem::path& path) && {
    if (!session)
      return std::unexpected(
          Error::invalid_data(fmt::format("{} holds no session record", platform::text::path_text(path))));
    out.session = std::move(*session);
    // Replaces whatever state the session line carried, since that line was written before the
    // outcome was known.
    out.session.state = ended ? end_state : "interrupted";
    std::optional<std::uint64_t> later;
    if (ended) {
      later = end_at;
    } else if (!out.steps.empty()) {
      // Without an end record the last step taken marks the end of the run.
      later = out.steps.back().at;
    }
    // Whole seconds, rounded down: 1,000 to 4,999 gives 3. A later time before the session's, as
    // after a clock set back, gives 0 instead of wrapping around.
    out.session.seconds = later && *later >= session_at ? (*later - session_at) / 1000 : 0;
    // A directive in the session record wins; otherwise the first user message is used, and it
    // stays empty when there is none.
    if (out.session.directive.empty()) {
      for (const auto& step : out.steps) {
        if (step.source == document::Source::User) {
          out.session.directive = step.message;
          break;
        }
      }
    }
    out.unreadable_lines = out.faults.size();
    return std::move(out);
  }
};

}  // namespace

Result<Recording> read_bytes(const std::filesystem::path& path, std::string_view bytes) {
  LogReading reading;
  reading.out.path = path;
  const auto fault = [&](std::uint64_t line, FaultKind kind) { reading.out.faults.push_back({line, kind}); };
  // Room for a step per line, so that steps are not moved as the list grows; a step
  // line is at least 62 bytes, which bounds what a file of empty lines can reserve.
  reading.out.steps.reserve(
      std::min<std::size_t>(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')), bytes.size() / 64));

  std::uint64_t number = 0;
  for (std::size_t start = 0; start < bytes.size();) {
    // Counts blank lines too, so a fault names the line's real position in the file, starting from
    // 1.
    ++number;
    const std::size_t feed = bytes.find('\n', start);
    if (feed == std::string_view::npos) {
      // Cut off before its line feed: a crash, a full disk, or a writer still busy.
      fault(number, FaultKind::Torn);
      break;
    }
    const std::string_view text = bytes.substr(start, feed - start);
    start = feed + 1;

    auto parsed = LogReading::parse_line(text);
    // An empty optional is a blank line, which is no fault; the inner expected then tells a
    // refused line from a record.
    if (!parsed) continue;
    if (!*parsed) {
      fault(number, parsed->error());
      continue;
    }
    auto& [line, kind] = **parsed;
    // The place is judged before the content, so a malformed step after the end is AfterEnd and
    // not BadStep.
    if (auto refused = reading.misplaced(kind)) {
      fault(number, *refused);
      continue;
    }
    if (auto refused = reading.take(kind, line)) fault(number, *refused);
  }
  return std::move(reading).finish(path);
}

Json Recording::document() const { return document_at(document::now_ms()); }

Json Recording::document_at(std::uint64_t ms) const {
  Json doc = document::document_at(session, steps, ms);
  // Refers into `doc`, so no member may be added to `doc` itself while it is in use; the keys
  // below follow those document::document_at has put there.
  Json& extra = doc["extra"];
  extra["source_path"] = platform::text::path_text(path);
  extra["unreadable_lines"] = unreadable_lines;
  Json list = Json::array();
  for (const auto& f : faults) {
    Json item = Json::object();
    item["line"] = f.line;
    item["fault"] = to_string(f.kind);
    list.push_back(std::move(item));
  }
  extra["faults"] = std::move(list);
  return doc;
}

}  // namespace atif::log
