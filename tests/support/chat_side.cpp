/*
 * Plays the other program on a task store by writing and reading its files directly. Paths derive
 * from the store folder and the task name, and no state is kept between calls. Methods that touch
 * the book take its lock first and hold it until they return, so each sees or makes one whole
 * change. `answer` and the two readers expect the book to exist already, while the other writers
 * create the folders they need.
 */
#include "support/chat_side.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/hex.h"
#include "platform/sha256.h"

namespace test_support {

namespace {

std::string chat_hex_sha256(std::string_view bytes) { return platform::hex::encode_lower(platform::sha256(bytes)); }

// Holds the exclusive lock on a lock file (made 0600 when missing) while alive.
class ChatLock {
 public:
  // Blocks until any other holder lets go. The file is only a thing to lock; its content is never
  // read or written.
  explicit ChatLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    EXPECT_GE(fd_, 0) << path;
    if (fd_ >= 0) EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~ChatLock() {
    // Closing the descriptor releases the lock, as nothing here duplicates it.
    if (fd_ >= 0) ::close(fd_);
  }
  ChatLock(const ChatLock&) = delete;
  ChatLock& operator=(const ChatLock&) = delete;

 private:
  int fd_;
};

void chat_private_dir(const std::filesystem::path& dir) { ASSERT_TRUE(platform::files::ensure_private_dir(dir)); }

}  // namespace

// The folder is named by the hash of the task name, unlike the files under `local`, which use the
// name itself.
std::filesystem::path ChatSide::book_dir() const { return store_ / "pending" / chat_hex_sha256(task_); }

void ChatSide::create_record(const std::string& project, const std::string& base) const {
  chat_private_dir(store_ / "local");
  nlohmann::ordered_json record = {{"schema", "velquarine.quorb.local-run.v1"},
                                   {"task", task_},
                                   {"project", project},
                                   {"checkout", project},
                                   {"worktree", project},
                                   {"base", base},
                                   {"turns", nlohmann::ordered_json::array()}};
  ASSERT_TRUE(platform::files::write_atomic(store_ / "local" / (task_ + ".json"), record.dump(2)));
}

void ChatSide::steer(std::string_view message) const {
  chat_private_dir(store_ / "local");
  ChatLock lock(store_ / "local" / (task_ + ".steer.lock"));
  const auto path = store_ / "local" / (task_ + ".steer.jsonl");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  ASSERT_GE(fd, 0);
  // The JSON dump escapes line breaks within the message, so each message stays on one line: a
  // message of `a`, a newline and `b` is written as `"a\nb"`.
  const std::string line = nlohmann::ordered_json(std::string(message)).dump() + "\n";
  // One write in append mode puts the whole line at the end of the file, and a short write counts
  // as a failure.
  EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::fsync(fd);
  ::close(fd);
}

std::string ChatSide::attach_image(std::string_view bytes) const {
  const std::string hex = chat_hex_sha256(bytes);
  chat_private_dir(store_ / "media" / task_);
  // A non-fatal check, since gtest's fatal assertions work only in functions that return void.
  EXPECT_TRUE(platform::files::write_atomic(store_ / "media" / task_ / hex, bytes));
  return "sha256:" + hex;
}

bool ChatSide::answer(const std::string& request_id, const std::string& answer_json) const {
  // The lock spans the read, the change and the replacement; otherwise a change made by another
  // lock holder in between would be lost. It sits on a file of its own because replacing
  // `book.json` by rename would leave a lock on the old file.
  ChatLock lock(book_dir() / "book.lock");
  auto bytes = platform::files::read_file(book_dir() / "book.json");
  EXPECT_TRUE(bytes);
  if (!bytes) return false;
  auto book = nlohmann::ordered_json::parse(*bytes);
  bool answered = false;
  for (auto& entry : book["snapshot"]["entries"]) {
    // Only an entry with a null resolution is open, so a second answer to the same request changes
    // nothing and returns false.
    if (entry["request"]["id"] == request_id && entry["resolution"].is_null()) {
      entry["resolution"] = "answered";
      entry["answer"] = nlohmann::ordered_json::parse(answer_json);
      answered = true;
    }
  }
  // Without a match the book is not rewritten and its revision stays as it was.
  if (!answered) return false;
  // One call raises the revision by one, for example from 4 to 5.
  book["snapshot"]["revision"] = book["snapshot"]["revision"].get<std::uint64_t>() + 1;
  EXPECT_TRUE(platform::files::write_atomic(book_dir() / "book.json", book.dump()));
  return true;
}

std::optional<std::string> ChatSide::resolution(const std::string& request_id) const {
  ChatLock lock(book_dir() / "book.lock");
  auto bytes = platform::files::read_file(book_dir() / "book.json");
  EXPECT_TRUE(bytes);
  if (!bytes) return std::nullopt;
  const auto book = nlohmann::ordered_json::parse(*bytes);
  for (const auto& entry : book["snapshot"]["entries"]) {
    if (entry["request"]["id"] != request_id) continue;
    // An empty string means the entry is there and open; no value means there is no such entry.
    return entry["resolution"].is_null() ? std::string() : entry["resolution"].get<std::string>();
  }
  return std::nullopt;
}

std::uint64_t ChatSide::revision() const {
  ChatLock lock(book_dir() / "book.lock");
  auto bytes = platform::files::read_file(book_dir() / "book.json");
  EXPECT_TRUE(bytes);
  if (!bytes) return 0;
  return nlohmann::ordered_json::parse(*bytes)["snapshot"]["revision"].get<std::uint64_t>();
}

void ChatSide::watch_until(std::uint64_t deadline) const {
  // Makes the folder first, so a viewer deadline can be set before any book exists.
  chat_private_dir(book_dir());
  ASSERT_TRUE(platform::files::write_atomic(book_dir() / "viewer", std::to_string(deadline)));
}

}  // namespace test_support
