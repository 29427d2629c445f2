#pragma once
// Reading SQLite databases that other programs own: opened read-only, queried only
// through prepared statements with numbered parameters (never SQL built from text
// that came from outside), errors as SQLite's own text.
//
// A locked database is retried by a busy handler that waits on an injectable clock
// up to a bound, so a writer holding its lock delays a read by at most that bound
// and tests never wait in real time.
//
// A `Database` and its `Statement`s belong to one thread (the connection is opened
// without SQLite's own mutex); statements must not outlive their database.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace platform::sqlite {

class Database;
class Snapshot;

class Statement {
 public:
  enum class Type { Integer, Float, Text, Blob, Null };

  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  std::expected<void, std::string> bind(int index, std::int64_t value);
  std::expected<void, std::string> bind(int index, std::string_view text);
  // Makes the statement ready to run again, its parameters cleared.
  void reset();
  // True when a row is ready, false when the statement is done.
  std::expected<bool, std::string> step();
  // Steps through every row, calling `row` for each while it is ready: the first
  // error of a step or of `row` ends the walk and is handed back.
  using Row = std::function<std::expected<void, std::string>()>;
  std::expected<void, std::string> rows(const Row& row);

  // Columns of the current row, numbered from 0.
  Type type(int column) const;
  std::int64_t integer(int column) const;
  // The column's bytes as text (SQLite's conversion for numbers; empty for null).
  std::string text(int column) const;

 private:
  friend class Database;
  struct State;
  explicit Statement(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One read transaction: the statements run inside it see one state of the
// database and take its shared lock once, not once per statement. Ended (committed)
// when dropped; it must not outlive its database.
class Snapshot {
 public:
  Snapshot(Snapshot&& other) noexcept;
  Snapshot& operator=(Snapshot&&) = delete;
  ~Snapshot();

 private:
  friend class Database;
  explicit Snapshot(Database* db) : db_(db) {}
  Database* db_;
};

class Database {
 public:
  // Opens an existing database read-only; SQLite's text when it cannot.
  static std::expected<Database, std::string> open_read_only(const std::filesystem::path& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Retries a locked database for up to `bound` on `clock` (which must outlive the
  // database) before the statement fails with SQLite's "database is locked".
  std::expected<void, std::string> busy_timeout(clock::Duration bound, const clock::Clock& clock = clock::real());
  std::expected<Statement, std::string> prepare(std::string_view sql);
  // Begins a read transaction.
  std::expected<Snapshot, std::string> snapshot();

 private:
  struct State;
  explicit Database(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::sqlite
