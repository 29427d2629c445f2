/*
 * Decides whether the repository's hooks may run for a worktree, then runs them in a sandboxed
 * shell. `setup` and `teardown` take the same path: `trusted` compares the hooks file's blob id at
 * HEAD with that at the task's commit and reads the file through checked objects, `guard` and
 * `confine` build the shell, `port` gives a loopback port, and `run` executes the commands in
 * order. What lasts between the two phases is on disk: the port in the worktree's Git folder and
 * the logs. `setup` reports refusals up to the port step as a `Ran` with a reason, while
 * `teardown` passes over untrusted hooks silently.
 */
#include "quorb/task/worktree_hooks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/json_reader.h"
#include "platform/process.h"
#include "platform/record.h"
#include "platform/saturating.h"
#include "platform/sha1.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "quorb/task/local.h"
#include "quorb_boundary/privacy.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "secret_screen/secret_screen.h"
#include "supervise/job.h"
#include "user_home/user_home.h"

namespace quorb::task::worktree_hooks {

namespace {

namespace fs = std::filesystem;
namespace record = platform::record;

// Reads errno as it stands, so call it straight after the failed system call. In `port` the
// failure is built before the returning scope closes its socket, so that close cannot change the
// reason.
std::string hooks_errno_text() { return platform::files::io_error_text({errno, std::system_category()}); }

// The failures that name the system's error of the moment (errno).
Failure no_free_port() {
  return Failure::io(fmt::format("Quorb could not find a free port for the worktree: {}", hooks_errno_text()));
}
Failure log_unwritable(const fs::path& log) {
  return Failure::io(fmt::format("Quorb could not write {}: {}", log.string(), hooks_errno_text()));
}

// The most bytes of one Git object the trust rule reads (a repository's root tree
// may be large).
constexpr std::size_t hooks_object_limit = 64 * 1024 * 1024;

// The bytes of the Git object `id` of `type` as git gives them (`git cat-file TYPE
// ID` in `folder`, by the shared runner's command), or why there are none: git's
// words, or the system's error.
std::expected<std::string, std::string> hooks_object_bytes(const fs::path& folder, std::string_view type,
                                                           const std::string& id) {
  auto command = local::git_command(folder, {"cat-file", std::string(type), id});
  if (!command) return std::unexpected(std::move(command.error().text));
  command->standard_input(platform::process::Stdio::Null)
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Pipe);
  // From here on the child has to be reaped on each way out, which is why the waiting, killing and
  // reaping below come before the checks that return.
  auto child = platform::process::spawn(*command);
  if (!child) return std::unexpected(platform::files::io_error_text(child.error()));
  std::string out;
  std::string err;
  bool over = false;
  platform::process::Wait how;
  how.stdout_end = true;
  how.stderr_end = true;
  // Once the limit would be passed, the chunks are still taken but dropped. Reading on keeps git
  // from blocking on a full pipe, and `out` never grows past the limit; `over` stays set, so a
  // later small chunk cannot be appended after a gap.
  how.on_stdout = [&](std::string_view chunk) {
    over = over || out.size() + chunk.size() > hooks_object_limit;
    if (!over) out.append(chunk);
  };
  // Keeps the first 4096 bytes of git's words and drops the rest: with 4000 bytes held, a chunk of
  // 200 adds 96, and after that the count is 0.
  how.on_stderr = [&](std::string_view chunk) {
    err.append(chunk.substr(0, 4096 - std::min<std::size_t>(err.size(), 4096)));
  };
  how.deadline = platform::clock::real().now() + local::git_deadline;
  auto waited = child->wait(how);
  // A child that did not finish is killed before the reap, since reaping a git that still runs
  // would wait for it past the deadline.
  if (!waited || !waited->done) child->kill();
  auto status = child->reap();
  if (!waited) return std::unexpected(platform::files::io_error_text(waited.error()));
  if (!waited->done) return std::unexpected(fmt::format("git cat-file {} {} did not end in time", type, id));
  if (!status) return std::unexpected(platform::files::io_error_text(status.error()));
  if (!status->success()) {
    const std::string said(platform::text::trim_white_space(platform::text::utf8_lossy(err)));
    return std::unexpected(said.empty() ? fmt::format("git cat-file {} {} failed", type, id) : said);
  }
  // Tested last, so a git that failed is reported in its own words. The bytes in `out` are
  // incomplete in this case and must not be returned.
  if (over) return std::unexpected(fmt::format("the Git object {} is larger than {} bytes", id, hooks_object_limit));
  return out;
}

// Git's id of an object of `type` with these bytes, as an id of `length` hex digits
// names it: SHA-1 (40) or SHA-256 (64) of "{type} {size}", a NUL and the bytes.
std::string hooks_object_id(std::string_view type, std::string_view bytes, std::size_t length) {
  // For the type blob and the bytes "hello" the framed text is "blob 5", a NUL and "hello", 12
  // bytes in all. The size is that of the bytes alone, without the header.
  std::string framed = fmt::format("{} {}", type, bytes.size());
  framed.push_back('\0');
  framed.append(bytes);
  if (length == 40) return platform::hex::encode_lower(platform::sha1(framed));
  // Any length but 40 comes here and gives 64 digits, so an id of an odd length can never equal
  // the result and its object is refused by the caller.
  return platform::hex::encode_lower(platform::sha256(framed));
}

// The bytes of the object `id` of `type`, read and checked against the id; the skip
// reason otherwise.
std::expected<std::string, std::string> hooks_verified_object(const fs::path& checkout, std::string_view type,
                                                              const std::string& id) {
  auto bytes = hooks_object_bytes(checkout, type, id);
  if (!bytes) return std::unexpected(fmt::format("Quorb could not read {}: {}", hooks_file, bytes.error()));
  // The length of the id chooses the hash, and the digits are compared in lower case. Because the
  // type is part of what is hashed, a tree's bytes do not pass as a blob's.
  if (hooks_object_id(type, *bytes, id.size()) != id) {
    return std::unexpected(fmt::format(
        "{} is read from the Git object {}, which does not hold what its id names, so its worktree hooks didn't run.",
        hooks_file, id));
  }
  return bytes;
}

// The id (hex) of the entry `name` of a tree object's bytes, whose ids are
// `id_bytes` long; none when the tree has no such entry or does not read.
std::optional<std::string> hooks_tree_entry(std::string_view tree, std::string_view name, std::size_t id_bytes) {
  // An entry is its mode, a space, its name, a NUL and the raw id. For "100644 a" with a 20-byte
  // id, `space` is 6 and `end` is 8, so the id starts at 9 and the entry takes 29 bytes.
  while (!tree.empty()) {
    const std::size_t space = tree.find(' ');
    const std::size_t end = space == std::string_view::npos ? space : tree.find('\0', space);
    // A missing space or NUL, or fewer id bytes than expected, ends the search as if the name were
    // absent. `end` lies inside the view, so the subtraction cannot wrap.
    if (end == std::string_view::npos || tree.size() - end - 1 < id_bytes) return std::nullopt;
    if (tree.substr(space + 1, end - space - 1) == name)
      return platform::hex::encode_lower(tree.substr(end + 1, id_bytes));
    tree.remove_prefix(end + 1 + id_bytes);
  }
  return std::nullopt;
}

// The hooks file's bytes at the checked-out branch: read from the objects its
// commit names down to the file, each checked against its id, where the file is
// `blob` (the id Git found for it); the skip reason otherwise.
std::expected<std::string, std::string> hooks_branch_bytes(const fs::path& checkout, const std::string& blob,
                                                           const Seams& seams) {
  const std::string not_named = fmt::format(
      "The checked-out branch's commit does not name the {} Git read for it, so its worktree hooks didn't run.",
      hooks_file);
  auto head = seams.git_out(checkout, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
  if (!head) return std::unexpected(fmt::format("Quorb could not read {}: {}", hooks_file, head.error().message()));
  // The trimming matters: git ends the id with a newline, which would make the length 41 and spoil
  // the choice of hash and each offset below.
  std::string id(platform::text::trim_white_space(*head));
  const std::size_t length = id.size();
  auto commit = hooks_verified_object(checkout, "commit", id);
  if (!commit) return std::unexpected(std::move(commit.error()));
  // A commit's first line names its tree.
  if (!commit->starts_with("tree ") || commit->size() < 6 + length || (*commit)[5 + length] != '\n') {
    return std::unexpected(not_named);
  }
  // With 40 digits the first line is 5 + 40 + 1 = 46 bytes and the id fills offsets 5 to 44. The
  // size test above comes before the newline is looked up, so a short commit is not read past its
  // end.
  id = commit->substr(5, length);
  // Walks one path component at a time. `id` names a tree at the start of each round, and after
  // the last component it names the file's own object. A component in the middle that is not a
  // tree makes git's read fail, which ends in a skip reason.
  for (const fs::path& name : fs::path(hooks_file)) {
    auto tree = hooks_verified_object(checkout, "tree", id);
    if (!tree) return std::unexpected(std::move(tree.error()));
    // Tree objects hold ids as raw bytes, half as many as the hex digits: 20 for 40 digits, 32 for
    // 64.
    auto entry = hooks_tree_entry(*tree, name.native(), length / 2);
    if (!entry) return std::unexpected(not_named);
    id = std::move(*entry);
  }
  // `blob` was looked up by an earlier git call. If the branch moved in between to a commit with
  // another hooks file, the ids differ here and the hooks are skipped.
  if (id != blob) return std::unexpected(not_named);
  return hooks_verified_object(checkout, "blob", id);
}

// Accepts one string or an array of strings. A single item of another type rejects the whole
// value, while an empty array is accepted and later counts as no commands.
record::Result<Commands> read_hook_commands(const record::Json& value) {
  constexpr std::string_view untagged = "data did not match any variant of untagged enum Commands";
  if (value.is_string()) return Commands{{value.get<std::string>()}};
  if (!value.is_array()) return std::unexpected(std::string(untagged));
  Commands out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(std::string(untagged));
    out.given.push_back(item.get<std::string>());
  }
  return out;
}

// The descriptors the hook shell writes its output to, set up in the child.
struct HookStreams {
  int out = -1;
  int err = -1;
};

// Runs in the child before its program: system calls only.
__attribute__((no_sanitize("address", "undefined"))) int hook_streams_to_log(const void* context) {
  const auto* streams = static_cast<const HookStreams*>(context);
  // The copies made with flags 0 stay open across exec, while the descriptors they come from are
  // close-on-exec and vanish there. The error descriptor is numbered 3 or higher, so filling 1
  // first cannot overwrite it.
  if (::syscall(SYS_dup3, static_cast<long>(streams->out), 1L, 0L) < 0) return errno;
  if (::syscall(SYS_dup3, static_cast<long>(streams->err), 2L, 0L) < 0) return errno;
  return 0;
}

std::string hook_status_text(const platform::process::Status& status) {
  if (status.code) return fmt::format("exited {}", *status.code);
  return "was stopped";
}

std::uint64_t hooks_elapsed_ms(const platform::clock::Clock& clock, platform::clock::Time start) {
  return platform::clock::whole_ms_since(clock, start);
}

// Checks UTF-8 across pieces: the bytes of a sequence cut at a piece's end wait
// for the next piece.
class HookUtf8Stream {
 public:
  // Expects the pieces in file order. After one bad piece the answer is settled and later ones are
  // ignored.
  void feed(std::string_view piece) {
    if (!valid_) return;
    // Declared outside the block because `piece` may view it until the end of the method.
    std::string joined;
    if (!carry_.empty()) {
      joined = carry_ + std::string(piece);
      piece = joined;
    }
    std::size_t cut = piece.size();
    // Looks back from the end for the last byte that starts a character. If a piece ends in C3,
    // the first half of a two-byte character, `back` is 1 and the length is 2, so that byte is
    // held over. A lead byte whose sequence is complete leaves the cut at the end, and stray bytes
    // stay in the piece for the check below to reject.
    for (std::size_t back = 1; back <= 4 && back <= piece.size(); ++back) {
      const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
      if ((byte & 0xC0) == 0x80) continue;
      const std::size_t length = byte < 0x80           ? 1
                                 : (byte >> 5) == 0x6  ? 2
                                 : (byte >> 4) == 0xE  ? 3
                                 : (byte >> 3) == 0x1E ? 4
                                                       : 1;
      if (length > back) cut = piece.size() - back;
      break;
    }
    if (!platform::text::is_utf8(piece.substr(0, cut))) valid_ = false;
    carry_ = std::string(piece.substr(cut));
  }
  // Bytes still held over at the end belong to a character that was never finished, so the text is
  // not valid. Nothing fed at all is valid.
  bool valid_at_end() const { return valid_ && carry_.empty(); }

 private:
  std::string carry_;
  bool valid_ = true;
};

// The record of a phase's sandbox beside its log (`wall_record`), whose folder is made
// first, so that the step can add its plan there.
quorb_boundary::step::Record hooks_record(const fs::path& log) {
  (void)platform::files::ensure_private_dir(log.parent_path());
  return quorb_boundary::step::Record::in(wall_record(log));
}

}  // namespace

// Trims each command and drops blank ones, so " make " and "  " give just "make". Callers test
// this list for emptiness, not `given`, which may hold only blanks.
std::vector<std::string> Commands::list() const {
  std::vector<std::string> out;
  for (const auto& command : given) {
    const std::string_view trimmed = platform::text::trim_white_space(command);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::expected<Hooks, std::string> Hooks::parse(std::string_view text) {
  auto value = platform::json::read_text(text, {.keep_duplicates = true});
  if (!value) return std::unexpected(std::move(value.error().message));
  Hooks out;
  // An unknown key is an error, so a misspelt "teardown" rejects the file instead of being passed
  // over. The three known keys are all optional: an empty object parses, and `trusted` then finds
  // no hooks in it.
  auto read = record::read(*value, {.name = "Hooks", .positional = false, .deny_unknown = true},
                           {record::optional("setup", out.setup, read_hook_commands),
                            record::optional("teardown", out.teardown, read_hook_commands),
                            record::optional("timeout_seconds", out.timeout_seconds)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

nlohmann::ordered_json Ran::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["commands"] = commands;
  // The port is written as null when there is none, whereas "skipped" is left out altogether.
  // `from_json` takes both as optional but requires "commands" and "ms".
  out["port"] = port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json(nullptr);
  if (skipped) out["skipped"] = *skipped;
  out["ms"] = ms;
  return out;
}

std::expected<Ran, std::string> Ran::from_json(const nlohmann::ordered_json& value) {
  Ran out;
  auto read = record::read(value, {.name = "Ran", .positional = false},
                           {record::required("commands", out.commands), record::optional("port", out.port),
                            record::optional("skipped", out.skipped), record::required("ms", out.ms)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<std::string, Failure> default_git_out(const fs::path& folder, const std::vector<std::string>& args) {
  return quorb::task::local::git_out(folder, args);
}

Trust trusted(const fs::path& checkout, std::string_view commit, const Seams& seams) {
  // Any failure of git counts as the file being absent at that revision, so an unknown commit is
  // treated like one without the file.
  auto blob_at = [&](std::string_view revision) -> std::optional<std::string> {
    auto out = seams.git_out(checkout, {"rev-parse", "--verify", "-q", fmt::format("{}:{}", revision, hooks_file)});
    if (!out) return std::nullopt;
    const std::string id(platform::text::trim_white_space(*out));
    if (id.empty()) return std::nullopt;
    return id;
  };
  const auto branch = blob_at("HEAD");
  const auto task = blob_at(commit);
  if (!branch && !task) return NoHooks{};
  if (!branch) {
    return Skip{fmt::format("This task's commit adds {}, which the checked-out branch doesn't have, so its worktree "
                            "hooks didn't run.",
                            hooks_file)};
  }
  // Covers a task that changed the file and one that removed it. Comparing the blob ids is enough,
  // because equal ids name equal contents.
  if (!task || *task != *branch) {
    return Skip{fmt::format(
        "This task's commit has a different {} from the checked-out branch, so its worktree hooks didn't run.",
        hooks_file)};
  }
  auto text = hooks_branch_bytes(checkout, *branch, seams);
  if (!text) return Skip{std::move(text.error())};
  auto hooks = Hooks::parse(*text);
  if (!hooks) return Skip{fmt::format("{} is not worktree hooks: {}", hooks_file, hooks.error())};
  // A file that holds only a time limit, or only blank commands such as "  ", counts as having no
  // hooks, so `setup` gives no skip reason for it.
  const bool any = (hooks->setup && !hooks->setup->list().empty()) ||
                   (hooks->teardown && !hooks->teardown->list().empty());
  if (!any) return NoHooks{};
  return std::move(*hooks);
}

std::expected<quorb_boundary::source::Guard, Failure> guard(const fs::path& worktree) {
  auto found = quorb_boundary::source::Guard::for_worktree(worktree);
  std::string why;
  // There are two ways to have no guard: the lookup failed, or it succeeded and found no linked
  // worktree. Both become the same failure with a different reason in brackets.
  if (!found) {
    why = found.error().message();
  } else if (!*found) {
    why = "it is not a linked worktree";
  } else {
    return std::move(**found);
  }
  return std::unexpected(Failure::unavailable(fmt::format(
      "The repository's worktree hooks ({}) didn't run: Quorb can't keep them from writing the source checkout here "
      "({}).",
      hooks_file, why)));
}

std::expected<Confined, Failure> confine(const quorb_boundary::source::Guard& guard, const fs::path& checkout,
                                         const fs::path& worktree, const quorb_boundary::step::Record& record) {
  namespace step = quorb_boundary::step;
  const auto refused = [](const std::string& why) {
    return std::unexpected(Failure::unavailable(fmt::format(
        "The repository's worktree hooks ({}) didn't run: Quorb can't start them inside the run's sandbox here ({}).",
        hooks_file, why)));
  };
  // The hooks prepare and clean the worktree, and read the source checkout.
  step::Step hooks(record, {}, quorb_boundary::wall::environment_of(user_home::env_lookup));
  hooks.checkout = worktree;
  hooks.kind = step::Checkout::work;
  hooks.given = {{checkout, false}};
  // The step keeps only a pointer, so the guard has to live until `step::command` returns. Both
  // callers hold it in a local beyond that.
  hooks.guard = &guard;
  auto walled = step::command(hooks, "/bin/sh", {});
  if (!walled) return refused(quorb_boundary::wall::reason(walled.error()));
  return Confined{std::move(*walled), guard.environment()};
}

// Only the last extension is replaced: "setup.log" gives "setup.wall.jsonl" in the same folder, so
// phases with differently named logs keep separate records.
fs::path wall_record(const fs::path& log) { return log.parent_path() / (log.stem().string() + ".wall.jsonl"); }

// A linked worktree has its own Git folder, so each worktree keeps its own port and the file stays
// out of the checked-out files. The absolute form is needed because git may otherwise answer
// relative to the folder it ran in.
std::optional<fs::path> state_path(const fs::path& worktree, const Seams& seams) {
  auto dir = seams.git_out(worktree, {"rev-parse", "--path-format=absolute", "--git-dir"});
  if (!dir) return std::nullopt;
  return fs::path(std::string(platform::text::trim_white_space(*dir))) / "velquarine-worktree.json";
}

// Whatever goes wrong here, from a missing file to a number that does not fit 16 bits, reads as no
// kept port, and `port` then chooses a new one and writes the file again.
std::optional<std::uint16_t> kept_port(const fs::path& worktree, const Seams& seams) {
  auto path = state_path(worktree, seams);
  if (!path) return std::nullopt;
  auto bytes = platform::files::read_file(*path, 4096, platform::files::Links::follow, platform::files::Wipe::never);
  if (!bytes) return std::nullopt;
  auto value = platform::json::read_text(*bytes, {.keep_duplicates = true});
  if (!value) return std::nullopt;
  std::uint16_t port = 0;
  auto read = record::read(*value, {.name = "State", .positional = false}, {record::required("port", port)});
  if (!read) return std::nullopt;
  return port;
}

std::expected<std::uint16_t, Failure> port(const fs::path& worktree, const Seams& seams) {
  if (auto kept = kept_port(worktree, seams)) return *kept;
  std::uint16_t chosen = 0;
  {
    const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (raw < 0) return std::unexpected(no_free_port());
    platform::Fd listener(raw);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which `getsockname` then reads back. The inner scope
    // closes the socket before the number is handed on, so a server started by the hooks can bind
    // to it.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return std::unexpected(no_free_port());
    }
    chosen = ntohs(address.sin_port);
  }
  auto path = state_path(worktree, seams);
  // Without a place to keep it the port is still used, but a later call may choose another.
  if (!path) return chosen;
  // Writes, for example, {"port":43121}. A failed write is a failure of the whole call, since
  // `teardown` could not find the port that `setup` had given to its commands.
  if (auto written = platform::files::write_atomic(*path, fmt::format("{{\"port\":{}}}", chosen), 0644); !written) {
    return std::unexpected(Failure::io(
        fmt::format("Quorb could not keep the worktree's port: {}", platform::files::io_error_text(written.error()))));
  }
  return chosen;
}

// Gives up with none on a log that cannot be read, is not UTF-8 throughout or holds only white
// space; `run` then leaves the output out of its message.
std::optional<std::string> tail(const fs::path& log) {
  HookUtf8Stream check;
  if (!platform::files::read_pieces(
          log, [&](std::string_view piece) { check.feed(piece); }, platform::files::Links::follow)) {
    return std::nullopt;
  }
  // The whole file is checked first because the code below finds character boundaries from lead
  // and continuation bytes alone, which works only in valid text.
  if (!check.valid_at_end()) return std::nullopt;
  const int raw = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return std::nullopt;
  platform::Fd file(raw);
  struct ::stat info {};
  if (::fstat(file.get(), &info) != 0) return std::nullopt;
  // Read back from the end in blocks that start on a character boundary, dropping
  // trailing white space, until 2000 bytes of text (and a character more) are in.
  constexpr std::size_t keep = 2000;
  constexpr std::size_t block = 64 * 1024;
  auto offset = static_cast<std::uint64_t>(info.st_size);
  std::string buffer;
  std::string_view text;
  while (true) {
    if (offset == 0) break;
    // A file of 150000 bytes is read from 84464, then from 18928, then from 0, but only as far
    // back as the text kept so far is too short.
    std::uint64_t start = offset > block ? offset - block : 0;
    std::string chunk(static_cast<std::size_t>(offset - start), '\0');
    if (::pread(file.get(), chunk.data(), chunk.size(), static_cast<off_t>(start)) !=
        static_cast<ssize_t>(chunk.size())) {
      return std::nullopt;
    }
    // Moves the block's start back while it falls inside a character, taking in the missing bytes
    // one by one. The next block then ends just before that character, so no byte is read twice or
    // lost.
    while (start > 0 && !chunk.empty() && (static_cast<unsigned char>(chunk.front()) & 0xC0) == 0x80) {
      char before = 0;
      if (::pread(file.get(), &before, 1, static_cast<off_t>(start - 1)) != 1) return std::nullopt;
      chunk.insert(chunk.begin(), before);
      --start;
    }
    offset = start;
    buffer = chunk + buffer;
    text = platform::text::trim_end_white_space(buffer);
    // The block was nothing but white space, so it is dropped and the search goes on further back.
    // At the start of the file `text` is still empty and the result is none.
    if (text.empty()) {
      buffer.clear();
      continue;
    }
    // Cutting the buffer to the trimmed text drops the white space for good, so blocks put in
    // front later join directly to real text. The view is taken anew because the buffer was
    // changed.
    buffer.resize(text.size());
    text = buffer;
    if (text.size() >= keep + 4) break;
  }
  if (text.empty()) return std::nullopt;
  // With 2500 bytes the cut falls at 500. It then moves forward past continuation bytes, so the
  // result may be up to three bytes shorter than 2000 but never starts inside a character.
  std::size_t from = text.size() > keep ? text.size() - keep : 0;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return std::string(text.substr(from));
}

std::expected<void, Failure> run(const Confined& confined, std::string_view phase,
                                 const std::vector<std::string>& commands, std::optional<std::uint64_t> timeout_seconds,
                                 const fs::path& checkout, const fs::path& worktree, std::uint16_t port,
                                 const fs::path& log) {
  (void)platform::files::ensure_private_dir(log.parent_path());
  // Taken once for the phase, so the commands share one limit: with 60 seconds and a first command
  // that takes 45, the second has 15.
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& text : commands) {
    // Opened for appending, so the commands' output, the header lines and an earlier run's text
    // follow one another in the log and nothing is overwritten.
    const int out_raw = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (out_raw < 0) return std::unexpected(log_unwritable(log));
    platform::Fd out(out_raw);
    // The lowest number allowed is 3, which keeps this descriptor clear of 0, 1 and 2 when the
    // child replaces its standard streams.
    platform::Fd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
    if (!err) return std::unexpected(log_unwritable(log));
    // The shell in its own session, as the step starts it, told when the wall is set up.
    platform::process::Command command = confined.shell.command;
    // Works on a fresh copy of the confined shell for each command; adding to the shared one would
    // pile up the arguments of earlier commands. The text is one argument, so the shell does all
    // the parsing.
    command.arg("-c").arg(text);
    command.current_dir(worktree);
    // The wall takes GitHub's tokens and the services' variables out; the other
    // credentials go here.
    command.inherit_env();
    secret_screen::screen_inherited(command);
    command.env("VELQUARINE_SOURCE_CHECKOUT", checkout.string());
    command.env("VELQUARINE_WORKTREE", worktree.string());
    command.env("VELQUARINE_WORKTREE_PORT", std::to_string(port));
    for (const auto& [name, value] : confined.environment) command.env(name, value);
    command.standard_input(platform::process::Stdio::Null);
    // Inherit leaves the child's streams alone here; `hook_streams_to_log` points them at the log
    // just before the program starts. `out` and `err` must therefore stay open until the spawn.
    command.standard_output(platform::process::Stdio::Inherit);
    command.standard_error(platform::process::Stdio::Inherit);
    auto streams = std::make_shared<HookStreams>(HookStreams{out.get(), err.get()});
    command.before_exec({hook_streams_to_log, streams});
    {
      // Written before the spawn so that the line "$ make" stands above that command's output. If
      // it cannot be written the command still runs.
      const int header = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (header >= 0) {
        platform::Fd header_file(header);
        (void)platform::files::write_all(header_file.get(), fmt::format("$ {}\n", text));
      }
    }
    auto child = platform::process::spawn(command);
    if (!child) {
      return std::unexpected(Failure::io(fmt::format("The worktree {} `{}` could not start: {}", phase, text,
                                                     platform::files::io_error_text(child.error()))));
    }
    // The child has its own copies by now, so the parent's are closed before the wait. `tail`
    // opens the log again by its path.
    out.reset();
    err.reset();
    std::optional<platform::clock::Time> deadline;
    if (timeout_seconds) {
      const auto limit = std::chrono::seconds(std::min<std::uint64_t>(*timeout_seconds, 1ull << 40));
      deadline = start + limit;
    }
    auto status = child->wait_until(deadline);
    if (!status) return std::unexpected(Failure::io(platform::files::io_error_text(status.error())));
    if (!*status) {
      // The limit came: stop the whole group, so nothing the command started lives on.
      (void)platform::process::stop_group(*child, std::chrono::milliseconds(250), std::chrono::seconds(5),
                                          platform::clock::real());
      (void)child->reap();
      return std::unexpected(Failure::timed_out(
          fmt::format("The worktree {} `{}` ran past the repository's {} s limit ({}). Its output is in {}.", phase,
                      text, *timeout_seconds, hooks_file, log.string())));
    }
    auto reaped = child->reap();
    if (!reaped) return std::unexpected(Failure::io(platform::files::io_error_text(reaped.error())));
    // Looked at before the exit status, so a sandbox that could not be set up is not reported as
    // the command's own failure.
    if (child->start_untold()) {
      return std::unexpected(Failure::unavailable(
          fmt::format("The worktree {} `{}` could not start: the run's sandbox could not be set up for it. Its output "
                      "is in {}.",
                      phase, text, log.string())));
    }
    // The first command that fails ends the phase and the rest do not run. The tail shown is that
    // of the whole log, so it can include lines of earlier commands when the failing one wrote
    // little.
    if (reaped->success()) continue;
    const auto end = tail(log);
    return std::unexpected(Failure::failed(fmt::format("The worktree {} `{}` {} ({}).{}\nIts output is in {}.", phase,
                                                       text, hook_status_text(*reaped), hooks_file,
                                                       end ? "\n" + *end : std::string(), log.string())));
  }
  return {};
}

std::expected<Ran, Failure> setup(const fs::path& checkout, const fs::path& worktree, std::string_view commit,
                                  const fs::path& log, const Seams& seams) {
  const platform::clock::Clock& clock = seams.clock ? *seams.clock : platform::clock::real();
  const auto start = clock.now();
  Trust trust = trusted(checkout, commit, seams);
  if (std::holds_alternative<NoHooks>(trust)) return Ran{};
  // No command ran and no port was chosen, so the result carries 0, no port and the reason. The
  // refusals of `guard` and `confine` below are reported in the same way and do not fail the
  // setup.
  if (auto* skip = std::get_if<Skip>(&trust)) return Ran{0, std::nullopt, skip->reason, hooks_elapsed_ms(clock, start)};
  const Hooks& hooks = std::get<Hooks>(trust);
  const auto list = hooks.setup ? hooks.setup->list() : std::vector<std::string>();
  if (list.empty()) return Ran{};
  auto guarded = guard(worktree);
  if (!guarded) return Ran{0, std::nullopt, guarded.error().message(), hooks_elapsed_ms(clock, start)};
  auto confined = confine(*guarded, checkout, worktree, hooks_record(log));
  if (!confined) return Ran{0, std::nullopt, confined.error().message(), hooks_elapsed_ms(clock, start)};
  auto chosen = port(worktree, seams);
  // From here on problems are failures of the setup: the hooks are trusted and can be confined, so
  // they were due to run.
  if (!chosen) return std::unexpected(chosen.error());
  if (auto ran = run(*confined, "setup", list, hooks.timeout_seconds, checkout, worktree, *chosen, log); !ran) {
    return std::unexpected(ran.error());
  }
  // `run` succeeds only after the last command did, so the size of the list is the number of
  // commands that ran.
  return Ran{list.size(), *chosen, std::nullopt, hooks_elapsed_ms(clock, start)};
}

std::expected<void, Failure> teardown(const fs::path& checkout, const fs::path& worktree, const fs::path& log,
                                      const Seams& seams) {
  // No commit is passed in, so the worktree's current HEAD stands for the task's. If commits made
  // there changed the hooks file, it no longer matches the checkout's branch and the teardown is
  // skipped.
  auto head = seams.git_out(worktree, {"rev-parse", "HEAD"});
  if (!head) return {};
  Trust trust = trusted(checkout, platform::text::trim_white_space(*head), seams);
  const auto* hooks = std::get_if<Hooks>(&trust);
  // Having no hooks and having untrusted ones both end as success, without a reason for the
  // caller. `hooks` points into `trust`, which has to stay alive until `run` returns.
  if (!hooks) return {};
  const auto list = hooks->teardown ? hooks->teardown->list() : std::vector<std::string>();
  if (list.empty()) return {};
  auto guarded = guard(worktree);
  if (!guarded) return {};
  // Hooks that cannot run inside the run's sandbox do not run, and the worktree
  // they were to clean up stays.
  auto confined = confine(*guarded, checkout, worktree, hooks_record(log));
  if (!confined) return std::unexpected(std::move(confined.error()));
  // Finds the port that `setup` kept, so the commands can reach what was started on it. If none
  // was kept a new one is chosen.
  auto chosen = port(worktree, seams);
  if (!chosen) return std::unexpected(chosen.error());
  return run(*confined, "teardown", list, hooks->timeout_seconds, checkout, worktree, *chosen, log);
}

}  // namespace quorb::task::worktree_hooks
