// Review snapshots and bounded diffs of a live worktree.
#include "quorb/land/review.h"

#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/hex.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"
#include "quorb/land/landing.h"
#include "quorb/task/local.h"
#include "quorb_access/review.h"

namespace quorb::task::review {

namespace {

constexpr std::size_t kErrorPiece = 4'096;
constexpr std::size_t kMessageBytes = 400;

// Git's words can run long, so head and bounded_diff pass them through here before they quote them
// in an error message.
std::string review_cut(std::string_view text) {
  return std::string(platform::text::prefix_within(text, kMessageBytes));
}

// A git call that did not start: its folder's git changed since it was pinned
// (`Unavailable`, the pin's sentence), or it cannot run.
Error review_git_error(quorb::task::local::GitError error) {
  return Error::unavailable(error.kind == quorb::task::local::GitError::Kind::changed ? std::move(error.text)
                                                                                      : std::string("cannot run git"));
}

// Runs git -C <worktree> <arguments> with the temporary index, through the shared
// runner (stopped as every git call of the process is): the trimmed standard
// output, "cannot run git", or git's words (its standard error, trimmed).
std::expected<std::string, Error> review_index_git(const std::filesystem::path& worktree,
                                                   const std::filesystem::path& index,
                                                   const std::vector<std::string>& arguments) {
  using Kind = quorb::task::local::GitError::Kind;
  // GIT_INDEX_FILE points git at the temporary index for this one call, so read-tree and add write
  // there and the worktree's own index keeps what the user staged.
  auto out = quorb::task::local::git_run(
      worktree, arguments, {.deadline = std::nullopt, .env = {{"GIT_INDEX_FILE", index.string()}}, .isolated = false});
  if (!out) {
    // These two kinds mean git never ran, so they become Unavailable. Any other failure carries
    // git's own output, which may hold bytes that are not UTF-8 and is converted before it enters
    // a message.
    if (out.error().kind == Kind::changed || out.error().kind == Kind::not_runnable) {
      return std::unexpected(review_git_error(std::move(out.error())));
    }
    return std::unexpected(Error::refused(platform::text::utf8_lossy(out.error().text)));
  }
  return std::string(platform::text::trim_white_space(*out));
}

// Threads of one process share the pid, so the 8 random bytes, written as 16 hex digits, are what
// keeps concurrent calls from using one index.
std::filesystem::path review_index_path() {
  std::array<std::uint8_t, 8> bytes{};
  if (!platform::random::secure_bytes(bytes)) {
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(platform::random::index(256));
  }
  return platform::files::temporary_folder() /
         fmt::format("velquarine-review-{}-{}.index", ::getpid(), platform::hex::encode_lower(bytes));
}

// The kept bytes of a diff cut at the last line boundary within the bound, as text
// that stays within the bound after its invalid bytes are replaced.
std::string review_cut_lines(const std::string& kept, std::size_t bound) {
  std::string_view piece;
  // With a bound of 10, kept text "abc\ndefghijk" is first cut to its 10 bytes "abc\ndefghi" and
  // then to "abc\n". Text within the bound that already ends its last line is taken whole, and
  // text without any line end gives an empty piece.
  if (kept.size() <= bound && kept.ends_with('\n')) {
    piece = kept;
  } else {
    const std::string_view first = std::string_view(kept).substr(0, std::min(kept.size(), bound));
    const std::size_t last = first.rfind('\n');
    piece = last == std::string_view::npos ? std::string_view{} : first.substr(0, last + 1);
  }
  std::string text = platform::text::utf8_lossy(piece);
  // Replacing an invalid byte can lengthen the text, since U+FFFD takes three bytes in UTF-8, so
  // the bound is applied a second time, again at a line end.
  if (text.size() > bound) {
    const std::size_t last = std::string_view(text).substr(0, bound).rfind('\n');
    text.resize(last == std::string::npos ? 0 : last + 1);
  }
  return text;
}

}  // namespace

std::string collect_errors(platform::Fd fd) {
  std::string kept;
  std::array<char, kErrorPiece> piece{};
  while (true) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n > 0) {
      // Reading goes on after enough was kept: a git blocked on a full error pipe would never end,
      // and bounded_diff would wait for it forever.
      if (kept.size() < kErrorPiece) kept.append(piece.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // A non-blocking descriptor with nothing to read yet is not at its end, so this waits for it
    // without a time limit instead of spinning.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd.get(), POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
      continue;
    }
    break;
  }
  fd.reset();
  return std::string(platform::text::trim_white_space(platform::text::utf8_lossy(kept)));
}

std::expected<Head, Error> head(const std::filesystem::path& worktree) {
  auto commit = landing::git(worktree, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (!commit) {
    return std::unexpected(
        commit.error().reworded("Git cannot read the worktree's HEAD: " + review_cut(commit.error().message())));
  }
  Head out{std::move(*commit), {}};

  const std::filesystem::path index = review_index_path();
  // The three steps build on each other, and each runs only if the one before succeeded. Starting
  // from the commit's tree matters: with an empty index, add -A would leave out files that are
  // committed but match an ignore rule. write-tree then stores the index as a tree and prints its
  // hash.
  std::expected<std::string, Error> tree = review_index_git(worktree, index, {"read-tree", out.commit});
  if (tree) tree = review_index_git(worktree, index, {"add", "-A", "--", "."});
  if (tree) tree = review_index_git(worktree, index, {"write-tree"});
  // Both removals run whether or not the steps succeeded, before the error return below. A git
  // stopped midway can leave its lock, named by turning ".index" into ".index.lock"; a file that
  // is not there is no error.
  std::error_code ignored;
  std::filesystem::remove(index, ignored);
  std::filesystem::remove(std::filesystem::path(index).replace_extension("index.lock"), ignored);
  if (!tree)
    return std::unexpected(
        tree.error().reworded("Git cannot read the worktree's content: " + review_cut(tree.error().message())));
  if (!quorb_access::review::revision(*tree))
    return std::unexpected(Error::malformed("Git named no tree for the worktree."));
  out.tree = std::move(*tree);
  return out;
}

std::expected<Diff, Error> bounded_diff(const std::filesystem::path& worktree, std::string_view base,
                                        std::string_view to, std::size_t bound) {
  // The options keep the text independent of the user's configuration: no colours, no external
  // diff or text conversion programs, renames shown as a removal and an addition, and non-ASCII
  // paths written unquoted.
  auto made = quorb::task::local::git_command(
      worktree, {"-c", "core.quotepath=off", "diff", "--no-color", "--no-ext-diff", "--no-textconv", "--no-renames",
                 std::string(base), std::string(to)});
  if (!made) return std::unexpected(review_git_error(std::move(made.error())));
  platform::process::Command command = std::move(*made);
  command.standard_output(platform::process::Stdio::Pipe);
  command.standard_error(platform::process::Stdio::Pipe);
  // The pipe that ends the wait once enough was read.
  auto wake = platform::process::make_pipe();
  if (!wake) return std::unexpected(Error::io("cannot run git"));
  auto child = platform::process::spawn(command);
  if (!child) return std::unexpected(Error::unavailable("cannot run git"));

  std::string errors;
  // Standard error needs its own reader because this thread is busy with standard output; git
  // could otherwise block on one pipe while the other is being read. The string belongs to that
  // thread until the join.
  std::thread error_reader(
      [&errors, fd = std::move(child->stderr_pipe)]() mutable { errors = collect_errors(std::move(fd)); });

  std::string kept;
  kept.reserve(std::min<std::size_t>(bound, 1'048'576) + 1);
  std::uint64_t total = 0;
  bool over = false;
  platform::process::Wait how;
  how.exit = false;
  how.stdout_end = true;
  how.wake_fd = wake->first.get();
  how.on_stdout = [&](std::string_view chunk) {
    total += chunk.size();
    // One byte beyond the bound is kept, so cut text is longer than the bound. With a bound of 10
    // and two chunks of 8 bytes, 8 and then 3 bytes are kept, while the total counts all 16.
    if (kept.size() <= bound) kept.append(chunk.substr(0, std::min(chunk.size(), bound + 1 - kept.size())));
    if (total > read_limit && !over) {
      over = true;
      (void)platform::process::write_all(wake->second.get(), "x");
    }
  };
  auto waited = child->wait(how);
  // A failed wait or read also leaves git possibly running, so it is killed like one that wrote
  // too much; otherwise the reap and the join below could hang.
  const bool killed = over || !waited || waited->read_error.has_value();
  if (killed) (void)child->group().signal(SIGKILL);
  auto status = child->reap();
  // The join comes before every return that follows, since destroying a joinable std::thread ends
  // the program, and only after it may the collected errors be read.
  error_reader.join();
  if (!status) return std::unexpected(Error::io("Git did not finish the diff."));
  // After a kill the exit status only reflects the signal, so it counts as a refusal only when git
  // ended by itself.
  if (!killed && !status->success())
    return std::unexpected(Error::refused("Git could not write the diff: " + review_cut(errors)));

  // A diff within the bound can still come out as Cut, with finished true, when replacing invalid
  // bytes made its text too long.
  if (!killed && total <= bound) {
    std::string text = platform::text::utf8_lossy(kept);
    if (text.size() <= bound) return Diff(Whole{std::move(text)});
  }
  Cut cut;
  cut.text = review_cut_lines(kept, bound);
  cut.length = cut.text.size();
  cut.finished = !killed;
  cut.total = total;
  return Diff(std::move(cut));
}

std::string patch(const std::filesystem::path& worktree, std::string_view base, std::optional<std::string_view> to) {
  std::string tree;
  // The view in `to` points into `tree`, which is declared outside this block so that it lives
  // until the diff is done.
  if (!to) {
    auto snapshot = head(worktree);
    if (!snapshot) return "";
    tree = std::move(snapshot->tree);
    to = tree;
  }
  auto diff = bounded_diff(worktree, base, *to, patch_bound);
  if (!diff) return "";
  if (auto* whole = std::get_if<Whole>(&*diff)) return std::move(whole->text);
  return std::move(std::get<Cut>(*diff).text);
}

}  // namespace quorb::task::review
