#pragma once
// The chat side, as tests play it: the person-facing program that shares a task
// store with Quorb through files only. It does exactly what the README's chat-side
// contract asks, with the plain file and lock calls any other program would use,
// never through the Quorb code under test:
//   - creates the task's local record `local/<task>.json`;
//   - appends steering messages to `local/<task>.steer.jsonl`, one JSON string per
//     line, holding the exclusive lock on `local/<task>.steer.lock`;
//   - puts image bytes in `media/<task>/<hex of their SHA-256>` (private files);
//   - answers an open request in `pending/<hex of SHA-256 of the task>/book.json`
//     under the exclusive lock on `book.lock`, writing a new private file and
//     renaming it over the book, and reads back what Quorb made of it (an answer
//     its request does not take leaves the entry open, at a higher revision);
//   - keeps the book's `viewer` holding a deadline at most 10 seconds ahead.
// Failures are test failures (gtest assertions). One thread at a time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

class ChatSide {
 public:
  ChatSide(std::filesystem::path store, std::string task) : store_(std::move(store)), task_(std::move(task)) {}

  // A local record with no turns; `project` also serves as checkout and worktree.
  void create_record(const std::string& project, const std::string& base = "main") const;
  void steer(std::string_view message) const;
  // The image's digest text ("sha256:" and 64 hex digits).
  std::string attach_image(std::string_view bytes) const;
  // Answers the entry whose request id is `request_id` with `answer_json` (an
  // Answer object); false when no open entry of that id exists.
  bool answer(const std::string& request_id, const std::string& answer_json) const;
  // What the book shows of the entry whose request id is `request_id`: its
  // resolution ("" while open, so answerable), none without such an entry.
  std::optional<std::string> resolution(const std::string& request_id) const;
  // The book's revision: it rises whenever Quorb or the chat side changes the book
  // (a refused answer included).
  std::uint64_t revision() const;
  void watch_until(std::uint64_t deadline) const;

  std::filesystem::path book_dir() const;

 private:
  std::filesystem::path store_;
  std::string task_;
};

}  // namespace test_support
