/*
 * Runs one chat turn of an external program as a child process and turns its output into events
 * and a single end result. cli_binary finds the program, Cli::arguments flattens a Turn into its
 * command line, and Cli::turn starts it and polls it. Standard output passes through V1Lines to a
 * line handler, which either reports an event built by read_event or keeps the line as the final
 * record; standard error is kept only as a tail for failure messages. The result is then chosen in
 * a fixed order: a stop, the final record, a wait failure, the exit status.
 */
#include "quorb/task/quorb_v1.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/process.h"
#include "platform/program_search.h"
#include "platform/text.h"

namespace quorb::task::quorb_v1 {

namespace {

// Standard error is cut to kErrorCut only once it has grown past kErrorKeep, so the copy made by
// tail happens about once per 12 KB of output instead of on each read.
constexpr std::size_t kErrorKeep = 16'384;
constexpr std::size_t kErrorCut = 4'096;
constexpr auto kStopGrace = std::chrono::seconds(10);
// The longest single wait. It bounds how late a stop request is noticed while the program is
// silent.
constexpr auto kPass = std::chrono::milliseconds(100);

// A missing key and a value of another type both read as empty text, so callers cannot tell them
// apart.
std::string v1_text(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}
bool v1_flag(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}
// The event gets its own copy, so it may outlive the parsed line. A key that is present with a
// JSON null gives a pointer to a null value; only an absent key gives a null pointer.
std::shared_ptr<const Json> v1_value(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return nullptr;
  return std::make_shared<const Json>(*found);
}
// A negative, fractional or quoted id gives none.
std::optional<std::uint64_t> v1_id(const Json& object) {
  auto found = object.find("id");
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// stat follows links, so a link to a program counts. Any one of the three execute bits is enough;
// a directory is refused even though it usually carries them.
bool v1_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::optional<std::filesystem::path> v1_running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::string v1_status_text(const platform::process::Status& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return "unknown status";
}

// The lines of standard output, cut at "\n"; a line past the bound is drained and
// skipped.
struct V1Lines {
  // The unfinished line, carried from one feed to the next: feeding "ab" and then "c\nd" hands out
  // "abc" and leaves "d" here.
  std::string partial;
  bool overlong = false;
  template <class Each>
  void feed(std::string_view bytes, Each&& each) {
    while (!bytes.empty()) {
      const auto end = bytes.find('\n');
      // Without a newline end is npos, and substr then takes all that is left.
      const auto piece = bytes.substr(0, end);
      if (!overlong) {
        // The size is tested before appending, so partial never grows past the bound. From here to
        // the next newline the bytes are dropped, and shrink_to_fit asks for the large buffer to
        // be given back.
        if (partial.size() + piece.size() > kMaxLineBytes) {
          overlong = true;
          partial.clear();
          partial.shrink_to_fit();
        } else {
          partial.append(piece);
        }
      }
      if (end == std::string_view::npos) return;
      if (!overlong) {
        // One carriage return is dropped, so lines ending in "\r\n" read the same as lines ending
        // in "\n".
        if (!partial.empty() && partial.back() == '\r') partial.pop_back();
        each(partial);
      }
      // Only a newline ends the skipping of an overlong line, so the line after it is read
      // normally.
      partial.clear();
      overlong = false;
      bytes.remove_prefix(end + 1);
    }
  }
};

// The lines that stream the answer are by far the most frequent, and the general
// reader builds every value byte by byte. A line that is exactly
// {"event":"delta","text":"..."} with a text free of quotes, escapes, control
// characters and invalid UTF-8 means its text's bytes as they stand, so it is read
// here; any other line, a delta with anything more or less included, goes through
// the general reader.
std::optional<std::string_view> v1_plain_delta(std::string_view line) {
  constexpr std::string_view head = R"({"event":"delta","text":")";
  constexpr std::string_view end = R"("})";
  // The size test keeps head and end from sharing a quote. They are 25 and 2 bytes long, so a
  // 26-byte line that is head followed by "}" would pass both other tests and make the length
  // below wrap around.
  if (line.size() < head.size() + end.size() || !line.starts_with(head) || !line.ends_with(end)) {
    return std::nullopt;
  }
  const auto text = line.substr(head.size(), line.size() - head.size() - end.size());
  for (const char c : text) {
    // Refusing quotes also turns away lines with further members, since the quotes around those
    // would fall inside the supposed text.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  if (!platform::text::is_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// Missing texts become empty and missing flags false. An event is dropped for an unknown kind or
// source, an approval without a usable id, or an entry that is not an object.
std::optional<Event> read_event(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  const std::string kind = v1_text(line, "event");
  if (kind == "delta") return event::Delta{v1_text(line, "text")};
  if (kind == "model") return event::Model{v1_text(line, "model")};
  if (kind == "approval") {
    auto id = v1_id(line);
    if (!id) return std::nullopt;
    return event::Approval{*id, v1_text(line, "command"), v1_text(line, "why")};
  }
  if (kind == "approval_answered") {
    auto id = v1_id(line);
    if (!id) return std::nullopt;
    // Any decision other than "confirm", a missing one included, counts as not confirmed.
    return event::ApprovalAnswered{*id, v1_text(line, "decision") == "confirm"};
  }
  if (kind == "delegation_entry") {
    // The delegation is set here even when its text is empty, while a tool entry of the main
    // conversation below carries none; that is how the two are told apart.
    return event::Tool{v1_text(line, "name"), v1_text(line, "delegation"), v1_value(line, "input"),
                       v1_value(line, "output"), v1_flag(line, "running")};
  }
  if (kind == "entry") {
    auto entry = line.find("entry");
    if (entry == line.end() || !entry->is_object()) return std::nullopt;
    const std::string source = v1_text(*entry, "source");
    if (source == "tool") {
      return event::Tool{v1_text(*entry, "name"), std::nullopt, v1_value(*entry, "input"), v1_value(*entry, "output"),
                         v1_flag(*entry, "running")};
    }
    if (source == "delegation") {
      return event::Delegation{v1_text(*entry, "id"), v1_text(*entry, "name"), v1_flag(*entry, "running"),
                               v1_value(*entry, "output")};
    }
  }
  return std::nullopt;
}

std::string tail(std::string_view text, std::size_t bytes) {
  if (text.size() > bytes) {
    // Continuation bytes at the cut are skipped forward, so the result may be shorter than asked.
    // For "aé" (3 bytes) and a limit of 1, the start moves from 2 to 3 and nothing is left.
    std::size_t start = text.size() - bytes;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    text.remove_prefix(start);
  }
  return std::string(platform::text::trim_white_space(text));
}

// Each character outside ASCII letters, digits and "_" becomes one "-", however many bytes it has:
// "t.1/é" gives "agent-t-1--".
std::string session_for(std::string_view task_id) {
  std::string name = "agent-";
  const auto first = platform::text::first_chars(task_id, 100);
  std::size_t i = 0;
  while (i < first.size()) {
    const auto c = static_cast<unsigned char>(first[i]);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    name.push_back(kept ? static_cast<char>(c) : '-');
    const std::size_t length = platform::text::utf8_sequence_length(first.substr(i));
    // A length of 0 still advances by one byte, so the loop ends on any input.
    i += length == 0 ? 1 : length;
  }
  return name;
}

std::optional<std::filesystem::path> beside_this(std::string_view name) {
  auto self = v1_running_executable();
  if (!self) return std::nullopt;
  auto path = self->parent_path() / std::string(name);
  if (!v1_executable_file(path)) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> on_path(std::string_view name) {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return platform::program_search::find(name, value);
}

std::string not_installed(std::string_view installer) {
  return fmt::format("Quorb V1 is not installed: no velquarine program beside this one or on PATH; install Quorb with "
                     "`curl -fsSL {0} | bash` (Windows PowerShell: `irm {0} | iex`) or set {1}",
                     installer, cli_variable);
}

std::expected<std::filesystem::path, Failure> cli_binary() {
  const std::string variable(cli_variable);
  // An empty variable counts as unset. A name that is no program is an error and does not fall
  // through to the search, so a wrong setting shows up instead of another program being run.
  if (const char* named = std::getenv(variable.c_str()); named != nullptr && *named != '\0') {
    if (v1_executable_file(named)) return std::filesystem::path(named);
    return std::unexpected(Failure::invalid(fmt::format("{} names {}, which isn't a program", cli_variable, named)));
  }
  // stem drops an extension, so the running file matches with or without one.
  if (auto self = v1_running_executable(); self && self->stem() == "velquarine") return *self;
  if (auto beside = beside_this("velquarine")) return *beside;
  if (auto found = on_path("velquarine")) return *found;
  return std::unexpected(Failure::unavailable(not_installed()));
}

Cli::Cli(std::filesystem::path program_path, std::vector<std::pair<std::string, std::string>> env,
         std::shared_ptr<platform::clock::Clock> clock)
    : program(std::move(program_path)), environment(std::move(env)), clock_(std::move(clock)) {}

std::vector<std::string> Cli::arguments(const Turn& turn) {
  std::vector<std::string> args = {"quorb",
                                   "chat",
                                   "--json",
                                   "--session",
                                   turn.session,
                                   "--state",
                                   turn.store.string(),
                                   "--in",
                                   turn.folder.string(),
                                   "-p",
                                   turn.prompt};
  // Blank instructions are left out; others are passed untrimmed.
  if (turn.instructions && !platform::text::trim_white_space(*turn.instructions).empty()) {
    args.push_back("--instructions");
    args.push_back(*turn.instructions);
  }
  // tool_free overrides the other two switches: with all three set, only "--approvals tool-free"
  // is passed.
  if (turn.tool_free) {
    args.push_back("--approvals");
    args.push_back("tool-free");
  } else {
    if (turn.stdin_approvals) {
      args.push_back("--approvals");
      args.push_back("stdin");
    }
    if (turn.codex_writes) args.push_back("--codex-writes");
  }
  return args;
}

Ended Cli::turn(const Turn& turn, const std::atomic<bool>& stop, const Observer& observer) {
  // The store is passed to the program as its state folder, so it is made before the start.
  if (auto made = platform::files::ensure_dir(turn.store, 0777, platform::files::Links::follow); !made) {
    return ended::Failed{fmt::format("cannot make the Quorb store: {}", made.error().message())};
  }

  platform::process::Command command(program.string());
  for (auto& arg : arguments(turn)) command.arg(std::move(arg));
  command.inherit_env();
  // Inherited variables come first, then the caller's pairs, then the pagers. With cat as the
  // pager, a command's output does not wait for a key press.
  for (const auto& [name, value] : environment) command.env(name, value);
  command.env("PAGER", "cat").env("GIT_PAGER", "cat");
  command.current_dir(turn.folder);
  command.standard_input(turn.stdin_approvals ? platform::process::Stdio::Pipe : platform::process::Stdio::Null);
  command.standard_output(platform::process::Stdio::Pipe);
  command.standard_error(platform::process::Stdio::Pipe);
  auto spawned = platform::process::spawn(command);
  if (!spawned) {
    return ended::Failed{fmt::format("Quorb V1 did not start ({}): {}", program.string(), spawned.error().message())};
  }
  auto& child = *spawned;
  // This thread also drains the program's output, so a plain write to a full input pipe must not
  // block it.
  if (child.stdin_pipe.get() >= 0) (void)platform::process::set_nonblocking(child.stdin_pipe.get());

  std::optional<Json> final_record;
  std::string errors;
  V1Lines lines;
  std::optional<platform::clock::Time> stop_begun;
  bool output_open = true;
  std::optional<platform::process::Status> status;
  std::optional<std::error_code> wait_error;

  auto take_line = [&](std::string_view raw) {
    const auto trimmed = platform::text::trim_white_space(raw);
    if (const auto text = v1_plain_delta(trimmed)) {
      (void)observer(event::Delta{std::string(*text)});
      return;
    }
    // Lines that do not parse, or are not objects, are passed over without ending the turn.
    auto value = platform::json::read_text(trimmed, platform::json::general_options());
    if (!value || !value->is_object()) return;
    // Either key makes the line final, whatever else it holds. It does not reach the observer, and
    // a later final line replaces an earlier one.
    if (value->contains("error") || value->contains("reply")) {
      final_record = std::move(*value);
      return;
    }
    auto event = read_event(*value);
    if (!event) return;
    // The observer's answer matters only for an approval. For id 7 the program is sent "confirm 7"
    // or "reject 7"; once a stop has closed the pipe, nothing is sent.
    const bool yes = observer(*event);
    if (const auto* approval = std::get_if<event::Approval>(&*event); approval && child.stdin_pipe.get() >= 0) {
      const std::string answer = fmt::format("{} {}\n", yes ? "confirm" : "reject", approval->id);
      (void)platform::process::write_all(child.stdin_pipe.get(), answer);
    }
  };

  platform::process::Wait how;
  how.clock = clock_.get();
  how.on_stdout = [&](std::string_view bytes) { lines.feed(bytes, take_line); };
  how.on_stderr = [&](std::string_view bytes) {
    errors.append(bytes);
    if (errors.size() > kErrorKeep) errors = tail(errors, kErrorCut);
  };
  for (;;) {
    // Runs once, since stop_begun is set at its end. Closing standard input lets a program waiting
    // for an answer see the end of its input.
    if (stop.load() && !stop_begun) {
      (void)child.group().signal(SIGINT);
      child.stdin_pipe.reset();
      stop_begun = clock_->now();
    }
    // Repeated on each pass after the grace has run out. Signalling the group also reaches helper
    // processes that may still hold the output open.
    if (stop_begun && clock_->now() - *stop_begun > kStopGrace) (void)child.group().signal(SIGKILL);
    // The output's end is awaited first and the exit only afterwards, so lines still in the pipe
    // are read before the turn finishes.
    how.exit = !output_open;
    how.stdout_end = output_open;
    how.deadline = clock_->now() + kPass;
    auto waited = child.wait(how);
    if (!waited) {
      wait_error = waited.error();
      break;
    }
    if (output_open && child.stdout_pipe.get() < 0) output_open = false;
    if (waited->status && !output_open) {
      status = waited->status;
      break;
    }
  }
  child.stdin_pipe.reset();
  if (!status && !wait_error) {
    auto reaped = child.reap();
    if (reaped) status = *reaped;
    else wait_error = reaped.error();
  } else if (status) {
    (void)child.reap();
  }

  // A stop wins even when a final record has arrived; its reply is then discarded.
  if (stop_begun) return ended::Stopped{};
  if (final_record) {
    // An error wins over a reply in the same record.
    if (auto error = final_record->find("error"); error != final_record->end()) {
      return ended::Failed{error->is_string() ? error->get<std::string>() : std::string("Quorb stopped")};
    }
    ended::Replied replied;
    replied.reply = v1_text(*final_record, "reply");
    // Tokens stay 0 when missing or not an unsigned number.
    if (auto tokens = final_record->find("tokens"); tokens != final_record->end() && tokens->is_number_unsigned()) {
      replied.tokens = tokens->get<std::uint64_t>();
    }
    return replied;
  }
  if (wait_error || !status) {
    return ended::Failed{fmt::format("Quorb V1 did not report: {}", wait_error ? wait_error->message() : "no status")};
  }
  // Reached only without a final record, so even exit status 0 is a failure here.
  if (!platform::text::trim_white_space(errors).empty()) {
    return ended::Failed{fmt::format("Quorb V1 exited ({}): {}", v1_status_text(*status), tail(errors, 600))};
  }
  return ended::Failed{fmt::format("Quorb V1 exited ({}) without a result", v1_status_text(*status))};
}

}  // namespace quorb::task::quorb_v1
