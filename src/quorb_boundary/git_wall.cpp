#include "quorb_boundary/git_wall.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ranges>
#include <span>
#include <system_error>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/process.h"

namespace quorb_boundary::git_wall {

namespace {

// This computer's PATH, as the front that runs the program has it.
std::string git_wall_host_path() {
  const char* value = std::getenv("PATH");
  return value == nullptr ? std::string() : std::string(value);
}

namespace fs = std::filesystem;
using git_programs::Use;

constexpr std::string_view git_wall_schema = "pellumbrix.git-wall.v2";
// A sheet holds a few words per program and the wall's words: far below this.
constexpr std::size_t git_wall_sheet_limit = std::size_t{16} << 20;
constexpr std::size_t git_wall_most_entries = 100000;
// The letters of a merge driver's placeholders, and those whose value is a file.
constexpr std::string_view git_wall_merge_letters = "OABLPSXY";
constexpr std::string_view git_wall_merge_files = "OAB";
// The last bytes of a program's standard error kept to read what it could not open.
constexpr std::size_t git_wall_said_kept = 16 * 1024;

struct GitWallUseName {
  Use use;
  std::string_view name;
};
constexpr GitWallUseName git_wall_use_names[] = {
    {Use::filter, "filter"},     {Use::filter_process, "process"}, {Use::textconv, "textconv"},
    {Use::diff_command, "diff"}, {Use::merge_driver, "merge"},
};

std::string_view git_wall_use_text(Use use) {
  for (const GitWallUseName& row : git_wall_use_names) {
    if (row.use == use) return row.name;
  }
  return "filter";
}

std::optional<Use> git_wall_use_parse(std::string_view text) {
  for (const GitWallUseName& row : git_wall_use_names) {
    if (row.name == text) return row.use;
  }
  return std::nullopt;
}

void git_wall_put(std::string& out, std::string_view field) {
  out += field;
  out += '\0';
}

// The fields of a sheet, each ended by NUL, read one at a time.
class GitWallFields {
 public:
  explicit GitWallFields(std::string_view text) : rest_(text) {}
  bool next(std::string& field) {
    const std::size_t end = rest_.find('\0');
    if (end == std::string_view::npos) return false;
    field.assign(rest_.substr(0, end));
    rest_.remove_prefix(end + 1);
    return true;
  }
  bool count(std::size_t& n) {
    std::string field;
    if (!next(field) || field.empty()) return false;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), n);
    return error == std::errc() && end == field.data() + field.size() && n <= git_wall_most_entries;
  }
  bool list(std::vector<std::string>& out) {
    std::size_t n = 0;
    if (!count(n)) return false;
    out.resize(n);
    return std::ranges::all_of(out, [this](std::string& field) { return next(field); });
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The letters of `command`'s placeholders among `letters`, in the order of `letters`.
std::string git_wall_placeholders(std::string_view command, std::string_view letters) {
  std::string found;
  for (std::size_t at = 0; at + 1 < command.size(); ++at) {
    if (command[at] != '%') continue;
    const char next = command[at + 1];
    if (next == '%') {
      ++at;
    } else if (letters.find(next) != std::string_view::npos && found.find(next) == std::string::npos) {
      found += next;
    }
  }
  std::string ordered;
  for (char letter : letters) {
    if (found.find(letter) != std::string::npos) ordered += letter;
  }
  return ordered;
}

void git_wall_say(const std::string& line) { (void)platform::files::write_all(2, "pellumbrix: " + line + "\n"); }

std::string git_wall_errno_text(int error) {
  return platform::files::io_error_text(std::error_code(error, std::generic_category()));
}

// The sheet's bytes, or why this account cannot trust them.
std::expected<std::string, std::string> git_wall_sheet_bytes(const fs::path& path) {
  // (It lies in a private folder of the pin's own, which no other account may
  // change between this look and the read.)
  struct ::stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected("cannot be opened: " + git_wall_errno_text(errno));
  if (S_ISLNK(info.st_mode)) return std::unexpected(std::string("is a link"));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("is no regular file"));
  if (info.st_uid != ::geteuid()) return std::unexpected(std::string("belongs to another account"));
  if ((info.st_mode & 077) != 0) return std::unexpected(std::string("may be read or written by other accounts"));
  auto bytes = platform::files::read_file(path, git_wall_sheet_limit, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == std::errc::file_too_large) return std::unexpected(std::string("is too long"));
  if (bytes.error() == std::errc::too_many_symbolic_link_levels) return std::unexpected(std::string("is a link"));
  return std::unexpected("cannot be read: " + platform::files::io_error_text(bytes.error()));
}

// Opens a regular file to read, no link followed, never blocking on a FIFO.
std::expected<platform::Fd, std::error_code> git_wall_open_regular(int at, const char* name) {
  platform::Fd file(::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct ::stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

// One start of a walled program: its script and arguments for the shell, and the
// files it was given, copied where the wall lets it read and write them.
class GitWallRun {
 public:
  explicit GitWallRun(const Sheet& sheet) : sheet_(sheet) {}
  ~GitWallRun() {
    std::error_code ignored;
    if (!copies_.empty()) fs::remove_all(copies_, ignored);
  }
  GitWallRun(const GitWallRun&) = delete;
  GitWallRun& operator=(const GitWallRun&) = delete;

  // The path inside the wall of a copy of `file` (as git named it, from the working
  // folder), kept to be copied back when `back`.
  std::expected<std::string, std::string> copy_in(const std::string& file, bool back) {
    if (!copies_fd_) {
      auto made = platform::files::make_temporary_dir(sheet_.outside, "git-wall-");
      if (!made)
        return std::unexpected("cannot make a folder for its files: " + platform::files::io_error_text(made.error()));
      copies_ = *made;
      copies_fd_.reset(::open(copies_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!copies_fd_) return std::unexpected("cannot open the folder for its files: " + git_wall_errno_text(errno));
    }
    std::string name = fs::path(file).filename().string();
    if (name.empty() || name == "." || name == "..") name = "file";
    // Two files of one name (a diff's two sides) each get a folder of their own, held
    // open from now on: the program may replace its name by a link while it runs.
    const std::string folder = std::to_string(count_++);
    if (::mkdirat(copies_fd_.get(), folder.c_str(), 0700) != 0) {
      return std::unexpected("cannot make a folder for its files: " + git_wall_errno_text(errno));
    }
    platform::Fd held(::openat(copies_fd_.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held) return std::unexpected("cannot open a folder for its files: " + git_wall_errno_text(errno));
    auto source = git_wall_open_regular(AT_FDCWD, file.c_str());
    if (!source) return std::unexpected("cannot read " + file + ": " + platform::files::io_error_text(source.error()));
    const platform::Fd target(
        ::openat(held.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target) return std::unexpected("cannot copy " + file + ": " + git_wall_errno_text(errno));
    if (auto copied = platform::files::copy_sparse(source->get(), target.get()); !copied) {
      return std::unexpected("cannot copy " + file + ": " + platform::files::io_error_text(copied.error()));
    }
    const std::string inside = (sheet_.inside / copies_.filename() / folder / name).string();
    if (back) back_.push_back(Back{std::move(held), name, file});
    return inside;
  }

  // Puts what the program left in the copies to be copied back into the files git
  // named: read through the copy's folder's own descriptor, no link followed.
  std::expected<void, std::string> copy_back() const {
    for (const Back& kept : back_) {
      const std::string& file = kept.file;
      auto source = git_wall_open_regular(kept.folder.get(), kept.name.c_str());
      if (!source) {
        return std::unexpected("left no file in place of " + file + ": " +
                               platform::files::io_error_text(source.error()));
      }
      const platform::Fd target(::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
      if (!target) return std::unexpected("cannot write " + file + ": " + git_wall_errno_text(errno));
      if (auto copied = platform::files::copy_sparse(source->get(), target.get()); !copied) {
        return std::unexpected("cannot write " + file + ": " + platform::files::io_error_text(copied.error()));
      }
    }
    return {};
  }

  std::string script;
  std::vector<std::string> positional;

 private:
  const Sheet& sheet_;
  fs::path copies_;
  platform::Fd copies_fd_;
  std::size_t count_ = 0;
  // A copy to be copied back: its folder, its name there, and the file git named.
  struct Back {
    platform::Fd folder;
    std::string name;
    std::string file;
  };
  std::vector<Back> back_;
};

// The script and arguments of `program` for the words git gave the front.
std::expected<void, std::string> git_wall_prepare(const Program& program, std::span<char* const> given,
                                                  GitWallRun& run) {
  switch (program.use) {
    case Use::filter_process: run.script = program.command; return {};
    case Use::filter:
    case Use::merge_driver: {
      // Each placeholder comes as its letter and the text git put in its place.
      std::vector<std::pair<char, std::string>> values;
      for (char* const word : given) {
        const std::string_view text = word;
        if (text.empty()) continue;
        const char letter = text.front();
        std::string filled(text.substr(1));
        if (program.use == Use::filter) {
          values.emplace_back(letter, git_quoted(filled));
        } else if (git_wall_merge_files.find(letter) != std::string_view::npos) {
          auto inside = run.copy_in(filled, letter == 'A');
          if (!inside) return std::unexpected(std::move(inside.error()));
          values.emplace_back(letter, std::move(*inside));
        } else {
          // The marker size as git writes it; the names quoted, as git quotes them.
          values.emplace_back(letter, letter == 'L' ? filled : git_quoted(filled));
        }
      }
      run.script = expand(program.command, values);
      return {};
    }
    case Use::textconv:
    case Use::diff_command: {
      // As git runs a command it appends arguments to: "CMD \"$@\"", CMD as $0.
      run.script = program.command + " \"$@\"";
      run.positional.push_back(program.command);
      for (std::size_t at = 0; at < given.size(); ++at) {
        const std::string word = given[at];
        // A text conversion's one file; a diff command's old and new files.
        const bool file = program.use == Use::textconv || (given.size() >= 7 && (at == 1 || at == 4));
        if (!file || word == "/dev/null") {
          run.positional.push_back(word);
          continue;
        }
        auto inside = run.copy_in(word, false);
        if (!inside) return std::unexpected(std::move(inside.error()));
        run.positional.push_back(std::move(*inside));
      }
      return {};
    }
    default: break;
  }
  return std::unexpected(std::string("is no program this front runs"));
}

// Copies what standard input gives to standard output until its end: a filter
// with no command, as git runs none.
int git_wall_pass_through() {
  std::string buffer(std::size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) return 0;
    if (!platform::files::write_all(1, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return 1;
  }
}

std::string git_wall_ending(const platform::process::Status& status) {
  if (status.signal) return "it was ended by signal " + std::to_string(*status.signal);
  return "it ended with status " + std::to_string(status.code.value_or(-1));
}

// Whether a line of a program's standard error is git-lfs's pointer to the log it
// wrote in the walls' own Git folder ("Errors logged to '…'.", "Use `git lfs logs
// last` to view the log."): that folder goes with the run, and the person's own `git
// lfs logs last` shows another log, so git is not given them.
bool git_wall_lfs_log_line(std::string_view line) {
  return line.starts_with("Errors logged to '") || line.starts_with("Use `git lfs logs last` to view the log.");
}

// Passes a program's standard error on to git line by line, as it comes, but for
// git-lfs's pointers to its log; a line longer than what is kept goes on unread.
class GitWallErrorLines {
 public:
  void pass(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t from = 0;
    for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', from)) {
      pass_line(std::string_view(pending_).substr(from, end + 1 - from));
      from = end + 1;
    }
    pending_.erase(0, from);
    if (pending_.size() > git_wall_said_kept) {
      (void)platform::files::write_all(2, pending_);
      pending_.clear();
    }
  }
  // The last words, where they end without a new line.
  void end() {
    pass_line(pending_);
    pending_.clear();
  }

 private:
  static void pass_line(std::string_view line) {
    if (!line.empty() && !git_wall_lfs_log_line(line)) (void)platform::files::write_all(2, line);
  }
  std::string pending_;
};

int git_wall_status(const platform::process::Status& status) {
  if (status.signal) return 128 + *status.signal;
  return status.code.value_or(1);
}

// Runs the prepared program inside the wall in this folder, streams passed through.
int git_wall_start(const Sheet& sheet, const Program& program, GitWallRun& run) {
  platform::process::Command command(sheet.sandbox.string());
  command.args(sheet.leading).arg("-c").arg(run.script).args(run.positional);
  command.inherit_env();
  for (const std::string& name : sheet.unset) command.env_remove(name);
  for (const auto& [name, value] : sheet.set) command.env(name, value);
  // Its standard error goes on to git as it comes, a line at a time, and its last
  // words are kept to say what it could not read.
  command.standard_input(platform::process::Stdio::Inherit)
      .standard_output(platform::process::Stdio::Inherit)
      .standard_error(platform::process::Stdio::Pipe)
      .new_session();
  if (sheet.notice) command.confirm_start(*sheet.notice);
  auto child = platform::process::spawn(command);
  if (!child) {
    git_wall_say("the run's sandbox could not start " + program.key + ": " +
                 platform::files::io_error_text(child.error()));
    return 1;
  }
  std::string said;
  GitWallErrorLines lines;
  platform::process::Wait how;
  how.stderr_end = true;
  how.on_stderr = [&said, &lines](std::string_view chunk) {
    lines.pass(chunk);
    said.append(chunk);
    if (said.size() > git_wall_said_kept) said.erase(0, said.size() - git_wall_said_kept);
  };
  (void)child->wait(how);
  lines.end();
  auto status = child->reap();
  if (!status) {
    git_wall_say("cannot wait for " + program.key +
                 " inside the run's sandbox: " + platform::files::io_error_text(status.error()));
    return 1;
  }
  if (child->start_untold()) {
    git_wall_say("the run's sandbox could not start " + program.key + ", so it did not run");
    return 1;
  }
  const bool merge = program.use == Use::merge_driver;
  if (merge) {
    // A driver that ends with a failure leaves its conflicts in %A: git reads them.
    if (auto back = run.copy_back(); !back) {
      git_wall_say(program.key + " ran inside the run's sandbox and " + back.error());
      return 1;
    }
  }
  const bool failed = merge ? status->signal || status->code.value_or(0) >= 126 : !status->success();
  if (failed) {
    // What the wall gives (the worktree, its own devices and processes) is not what it lacked.
    const auto lacked = [&sheet](const fs::path& path) {
      struct ::stat info {};
      const fs::path plain = path.lexically_normal();
      return ::lstat(plain.c_str(), &info) == 0 && !platform::files::lies_under(plain, sheet.folder) &&
             !platform::files::lies_under(plain, "/proc") && !platform::files::lies_under(plain, "/dev");
    };
    git_wall_say(failed_inside(program, git_wall_ending(*status), said, lacked, git_wall_host_path()));
  }
  return git_wall_status(*status);
}

}  // namespace

std::string to_text(const Sheet& sheet) {
  std::string out;
  git_wall_put(out, git_wall_schema);
  git_wall_put(out, sheet.folder.native());
  git_wall_put(out, sheet.refused);
  git_wall_put(out, sheet.sandbox.native());
  git_wall_put(out, sheet.notice ? std::to_string(*sheet.notice) : std::string());
  git_wall_put(out, std::to_string(sheet.leading.size()));
  for (const std::string& word : sheet.leading) git_wall_put(out, word);
  git_wall_put(out, sheet.outside.native());
  git_wall_put(out, sheet.inside.native());
  git_wall_put(out, std::to_string(sheet.unset.size()));
  for (const std::string& name : sheet.unset) git_wall_put(out, name);
  git_wall_put(out, std::to_string(sheet.set.size()));
  for (const auto& [name, value] : sheet.set) {
    git_wall_put(out, name);
    git_wall_put(out, value);
  }
  git_wall_put(out, std::to_string(sheet.programs.size()));
  for (const Program& program : sheet.programs) {
    git_wall_put(out, program.key);
    git_wall_put(out, git_wall_use_text(program.use));
    git_wall_put(out, program.command);
    git_wall_put(out, program.origin);
  }
  return out;
}

std::expected<Sheet, std::string> from_text(std::string_view text) {
  const auto cut = [] { return std::unexpected(std::string("is cut short")); };
  GitWallFields fields(text);
  std::string schema;
  if (!fields.next(schema) || schema != git_wall_schema) {
    return std::unexpected(std::string("is not a sheet this program wrote"));
  }
  Sheet sheet;
  std::string folder;
  std::string sandbox;
  std::string notice;
  std::string outside;
  std::string inside;
  if (!fields.next(folder) || !fields.next(sheet.refused) || !fields.next(sandbox) || !fields.next(notice) ||
      !fields.list(sheet.leading) || !fields.next(outside) || !fields.next(inside) || !fields.list(sheet.unset)) {
    return cut();
  }
  sheet.folder = folder;
  sheet.sandbox = sandbox;
  sheet.outside = outside;
  sheet.inside = inside;
  if (!notice.empty()) {
    int number = 0;
    const auto [end, error] = std::from_chars(notice.data(), notice.data() + notice.size(), number);
    if (error != std::errc() || end != notice.data() + notice.size() || number < 3) return cut();
    sheet.notice = number;
  }
  std::size_t variables = 0;
  if (!fields.count(variables)) return cut();
  for (std::size_t at = 0; at < variables; ++at) {
    std::pair<std::string, std::string> variable;
    if (!fields.next(variable.first) || !fields.next(variable.second)) return cut();
    sheet.set.push_back(std::move(variable));
  }
  std::size_t programs = 0;
  if (!fields.count(programs)) return cut();
  for (std::size_t at = 0; at < programs; ++at) {
    Program program;
    std::string use;
    if (!fields.next(program.key) || !fields.next(use) || !fields.next(program.command) ||
        !fields.next(program.origin)) {
      return cut();
    }
    const auto parsed = git_wall_use_parse(use);
    if (!parsed) return cut();
    program.use = *parsed;
    sheet.programs.push_back(std::move(program));
  }
  if (!fields.done()) return std::unexpected(std::string("holds more than a sheet"));
  if (!sheet.folder.is_absolute() ||
      (sheet.refused.empty() && (!sheet.sandbox.is_absolute() || sheet.leading.empty() ||
                                 !sheet.outside.is_absolute() || !sheet.inside.is_absolute()))) {
    return std::unexpected(std::string("names no wall"));
  }
  return sheet;
}

namespace {

// Whether a line of a program's standard error says that something could not be
// found or opened, as the C library, shells and interpreters word it.
bool git_wall_says_unopened(std::string_view line) {
  for (std::string_view words : {"No such file or directory", "Permission denied", ": not found", "command not found",
                                 "cannot open", "can't open", "Can't open", "Not a directory"}) {
    if (line.find(words) != std::string_view::npos) return true;
  }
  return false;
}

// The program a shell's line says it could not find ("sh: 1: tool: not found",
// "bash: line 1: tool: command not found", "zsh:1: command not found: tool").
std::optional<std::string_view> git_wall_not_found(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  std::string_view subject;
  if (const std::size_t at = line.rfind("command not found: "); at != std::string_view::npos) {
    subject = line.substr(at + std::string_view("command not found: ").size());
  } else {
    std::string_view rest;
    for (std::string_view tail : {": command not found", ": not found"}) {
      if (line.ends_with(tail)) {
        rest = line.substr(0, line.size() - tail.size());
        break;
      }
    }
    if (rest.empty()) return std::nullopt;
    const std::size_t colon = rest.rfind(": ");
    subject = colon == std::string_view::npos ? rest : rest.substr(colon + 2);
  }
  if (subject.empty() || subject.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return subject;
}

// Where the absolute folders of `search_path` hold `name` on this computer.
std::optional<fs::path> git_wall_on_path(std::string_view name, std::string_view search_path,
                                         const std::function<bool(const fs::path&)>& there) {
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  for (const auto folder : std::views::split(search_path, ':')) {
    const std::string_view entry(folder.begin(), folder.end());
    if (!entry.starts_with('/')) continue;
    fs::path candidate = fs::path(entry) / name;
    if (there(candidate)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

// The file whose object git-lfs's words say it could not download for a checkout
// ("Smudge error: Error downloading data.bin (<its object's 64 hexadecimal digits>):
// batch request: …"): git-lfs downloads only an object that the LFS stores it reads
// lack.
std::optional<std::string_view> git_wall_lfs_undownloaded(std::string_view said) {
  constexpr std::string_view lead = "Smudge error: Error downloading ";
  const auto hexadecimal = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (std::size_t at = said.find(lead); at != std::string_view::npos; at = said.find(lead, at + 1)) {
    std::string_view rest = said.substr(at + lead.size());
    rest = rest.substr(0, rest.find('\n'));
    for (std::size_t open = rest.find(" ("); open != std::string_view::npos; open = rest.find(" (", open + 1)) {
      const std::string_view oid = rest.substr(open + 2, 64);
      if (oid.size() == 64 && std::ranges::all_of(oid, hexadecimal) && rest.substr(open + 66).starts_with(")")) {
        return rest.substr(0, open);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string failed_inside(const Program& program, std::string_view ending, std::string_view said,
                          const std::function<bool(const fs::path&)>& there, std::string_view search_path) {
  // The absolute paths its words name where a line says it could not find or open
  // them ("cat: /home/pat/.config/tool/conf: No such file or directory"), that this
  // computer has: the wall did not give them. A path a line names for another reason
  // ("/bin/sh: 1: Syntax error") is no such path.
  std::string out = program.key + " ran inside the run's sandbox, and " + std::string(ending) + ". ";
  // An LFS file whose object the repository never got: no setting of the sandbox's
  // gives it, since what it lacks is not on this computer.
  if (const auto file = git_wall_lfs_undownloaded(said)) {
    out += std::string(*file) +
           " is an LFS file whose object is not in the repository's LFS store, and the run's sandbox has no network "
           "to download it: `git lfs fetch` it into the repository first (where its remote's LFS store lacks it too, "
           "`git lfs push` it there from a clone that holds it).";
    return out;
  }
  std::vector<std::string> missing;
  std::vector<std::string> uninstalled;
  for (std::size_t start = 0; start < said.size() && missing.size() < 3;) {
    const std::size_t stop = std::min(said.find('\n', start), said.size());
    const std::string_view line = said.substr(start, stop - start);
    start = stop + 1;
    if (!git_wall_says_unopened(line)) continue;
    if (const auto subject = git_wall_not_found(line)) {
      // The shell says which program it could not find; the shell itself, named
      // first on the line, is not what is missing.
      if (subject->starts_with('/')) {
        if (there(fs::path(*subject)) && std::ranges::find(missing, *subject) == missing.end()) {
          missing.emplace_back(*subject);
        }
      } else if (const auto found = git_wall_on_path(*subject, search_path, there)) {
        if (std::ranges::find(missing, found->native()) == missing.end()) missing.push_back(found->native());
      } else if (std::ranges::find(uninstalled, *subject) == uninstalled.end()) {
        uninstalled.emplace_back(*subject);
      }
      continue;
    }
    for (std::size_t at = line.find('/'); at != std::string_view::npos && missing.size() < 3;
         at = line.find('/', at + 1)) {
      if (at > 0 && std::string_view(" \t'\"`(<=").find(line[at - 1]) == std::string_view::npos) continue;
      const std::size_t end = line.find_first_of(" \t'\"`):,;>", at);
      const std::string path(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      at = end == std::string_view::npos ? line.size() - 1 : end;
      if (path.size() < 2 || std::ranges::find(missing, path) != missing.end() || !there(fs::path(path))) continue;
      missing.push_back(path);
    }
  }
  const std::string where = program.origin.empty() ? std::string("the git configuration") : program.origin;
  if (!missing.empty()) {
    std::string named;
    for (const std::string& path : missing) named += (named.empty() ? "" : ", ") + path;
    out += "It could not read " + named + (missing.size() == 1 ? ", which is" : ", which are") +
           " on this computer but not given there: the run's sandbox gives a program of git's the worktree "
           "read-only, no network and of the home only what an agent is given. The setting quorb.agent_reads gives "
           "every agent and these programs more of it to read; or leave " +
           program.key + " out of " + where + ", where it is set.";
    return out;
  }
  if (!uninstalled.empty()) {
    out += "It could not find " + uninstalled.front() +
           ", which is not installed on this computer (no folder of PATH holds it): install it, or leave " +
           program.key + " out of " + where + ", where it is set.";
    return out;
  }
  out += "There it reads the worktree read-only, with no network and of the home only what an agent is given: a "
         "program that reads only what git gives it works there, and the setting quorb.agent_reads gives it more "
         "of the home to read. Make it so, or leave " +
         program.key + " out of " + where + ", where it is set.";
  return out;
}

std::string git_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '!') {
      out += "'\\";
      out += c;
      out += '\'';
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string expand(std::string_view command, const std::vector<std::pair<char, std::string>>& values) {
  std::string out;
  for (std::size_t at = 0; at < command.size(); ++at) {
    if (command[at] != '%' || at + 1 == command.size()) {
      out += command[at];
      continue;
    }
    const char next = command[at + 1];
    if (next == '%') {
      out += '%';
      ++at;
      continue;
    }
    const auto found = std::ranges::find_if(values, [next](const auto& value) { return value.first == next; });
    if (found == values.end()) {
      out += '%';
      continue;
    }
    out += found->second;
    ++at;
  }
  return out;
}

std::string value(const fs::path& front, const fs::path& sheet, std::size_t index, Use use, std::string_view command) {
  // The shell git starts it through becomes the front, so that the front is git's
  // own child and goes with it.
  std::string out = "exec " + git_quoted(front.native()) + " " + std::string(word) + " " + git_quoted(sheet.native()) +
                    " " + std::to_string(index);
  // git fills in the placeholders of a filter and a merge driver; it runs a process
  // filter as it is, and appends a text conversion's and a diff command's arguments.
  std::string_view letters;
  if (use == Use::filter) letters = "f";
  if (use == Use::merge_driver) letters = git_wall_merge_letters;
  for (char letter : git_wall_placeholders(command, letters)) {
    out += ' ';
    out += letter;
    out += '%';
    out += letter;
  }
  return out;
}

int main(int argc, char** argv) {
  // The front goes with the git that started it: a git killed, or ended with the run
  // that started it, leaves no program of the person's running in a sandbox that
  // nothing waits on (the sandbox goes with the front).
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 1;
  if (argc < 2) {
    git_wall_say("the front's git programs need a sheet and a program's number");
    return 1;
  }
  const fs::path sheet_path = argv[0];
  auto bytes = git_wall_sheet_bytes(sheet_path);
  std::expected<Sheet, std::string> sheet =
      bytes ? from_text(*bytes) : std::expected<Sheet, std::string>(std::unexpected(std::move(bytes.error())));
  if (!sheet) {
    git_wall_say("a program of the repository's git configuration did not run: its sheet " + sheet_path.string() + " " +
                 sheet.error());
    return 1;
  }
  const std::string_view index_text = argv[1];
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
  if (error != std::errc() || end != index_text.data() + index_text.size() || index >= sheet->programs.size()) {
    git_wall_say("a program of the repository's git configuration did not run: its sheet " + sheet_path.string() +
                 " names no program " + std::string(index_text));
    return 1;
  }
  const Program& program = sheet->programs[index];
  if (program.command.empty()) return git_wall_pass_through();
  if (!sheet->refused.empty()) {
    git_wall_say(program.key + " did not run: it runs only inside the run's sandbox, and " + sheet->refused);
    return 1;
  }
  const auto here = platform::files::real_path(".");
  const auto root = platform::files::real_path(sheet->folder);
  if (!here || !root || !platform::files::lies_under(*here, *root)) {
    git_wall_say(program.key + " did not run: git started it " +
                 (here ? "in " + here->string() : std::string("in a folder it cannot name")) +
                 ", not in the worktree the run's sandbox was made for, " + sheet->folder.string());
    return 1;
  }
  GitWallRun run(*sheet);
  if (auto prepared = git_wall_prepare(program, std::span<char* const>(argv + 2, argv + argc), run); !prepared) {
    git_wall_say(program.key + " did not run inside the run's sandbox: " + prepared.error());
    return 1;
  }
  return git_wall_start(*sheet, program, run);
}

}  // namespace quorb_boundary::git_wall
