/*
 * Runs queries on a SQLite database opened read-only and hands failures back as SQLite's message
 * text. A Database owns the connection; a Statement owns its compiled form but only borrows the
 * connection, and a Snapshot borrows the Database object itself. A Database must therefore stay
 * where it is, unmoved, while one of its Snapshots lives. A statement is bound, stepped until step
 * returns false, and reset before it runs again.
 */
#include "platform/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace platform::sqlite {

namespace sqlite_detail {

// The connection's message is more precise than the code's general text, but later calls on the
// connection replace it, so it is copied out at once. The code alone serves when SQLite could not
// even allocate a connection.
std::string error_text(sqlite3* db, int code) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

// The state of the busy handler: when the current wait for a lock began.
struct Busy {
  const clock::Clock* clock = nullptr;
  clock::Duration bound{};
  clock::Time began{};
};

// SQLite calls this while another connection holds the lock, with tries starting at 0 for each
// wait; 1 means try again, 0 means give up. Sleeps double from 1 ms up to 64 ms and the last is
// cut to the time left: a bound of 10 ms gives 1, 2, 4 and 3 ms, then 0.
int wait_for_lock(void* context, int tries) {
  auto& busy = *static_cast<Busy*>(context);
  const auto now = busy.clock->now();
  if (tries == 0) busy.began = now;
  const auto waited = now - busy.began;
  if (waited >= busy.bound) return 0;
  const clock::Duration step = std::min<clock::Duration>(std::chrono::milliseconds(1 << std::min(tries, 6)),
                                                         busy.bound - waited);
  busy.clock->sleep_for(step);
  return 1;
}

}  // namespace sqlite_detail

struct Statement::State {
  sqlite3_stmt* statement = nullptr;
  sqlite3* db = nullptr;
  ~State() { sqlite3_finalize(statement); }
};

struct Database::State {
  sqlite3* db = nullptr;
  // SQLite keeps a raw pointer to this object, so it lives on the heap, where moving the Database
  // does not change its address. Members are destroyed after the destructor's body, so it outlasts
  // the close.
  std::unique_ptr<sqlite_detail::Busy> busy;
  ~State() { sqlite3_close_v2(db); }
};

Statement::Statement(std::unique_ptr<State> state) : state_(std::move(state)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

std::expected<void, std::string> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(state_->statement, index, value);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_detail::error_text(state_->db, rc));
  return {};
}

std::expected<void, std::string> Statement::bind(int index, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty text is still a text.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before the
  // statement runs.
  const int rc = sqlite3_bind_text64(state_->statement, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_detail::error_text(state_->db, rc));
  return {};
}

void Statement::reset() {
  // The result only repeats the error of the last step, which step has already returned. A reset
  // keeps the bindings, hence the second call.
  sqlite3_reset(state_->statement);
  sqlite3_clear_bindings(state_->statement);
}

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(state_->statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_detail::error_text(state_->db, rc));
}

std::expected<void, std::string> Statement::rows(const Row& row) {
  for (;;) {
    auto ready = step();
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return {};
    if (auto done = row(); !done) return done;
  }
}

Statement::Type Statement::type(int column) const {
  switch (sqlite3_column_type(state_->statement, column)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Float;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(state_->statement, column); }

std::string Statement::text(int column) const {
  // The text is asked for before the size because this call may convert the value, and the size
  // must count the converted bytes.
  const auto* bytes = sqlite3_column_text(state_->statement, column);
  const int size = sqlite3_column_bytes(state_->statement, column);
  if (bytes == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

Database::Database(std::unique_ptr<State> state) : state_(std::move(state)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

std::expected<Database, std::string> Database::open_read_only(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  const int rc = sqlite3_open_v2(path.c_str(), &state->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open usually still yields a connection. The state holds it, so its message can be
  // read here and it is closed on return.
  if (rc != SQLITE_OK) return std::unexpected(sqlite_detail::error_text(state->db, rc));
  return Database(std::move(state));
}

std::expected<void, std::string> Database::busy_timeout(clock::Duration bound, const clock::Clock& clock) {
  auto busy = std::make_unique<sqlite_detail::Busy>();
  busy->clock = &clock;
  busy->bound = bound;
  // The new handler is registered before the assignment below frees the previous Busy, so SQLite
  // is not left with a pointer to freed memory.
  const int rc = sqlite3_busy_handler(state_->db, sqlite_detail::wait_for_lock, busy.get());
  if (rc != SQLITE_OK) return std::unexpected(sqlite_detail::error_text(state_->db, rc));
  state_->busy = std::move(busy);
  return {};
}

std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
  auto state = std::make_unique<Statement::State>();
  state->db = state_->db;
  // The length is passed, so the text needs no ending zero. Only the first statement in it is
  // compiled; what follows is not reported.
  const int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &state->statement, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_detail::error_text(state_->db, rc));
  return Statement(std::move(state));
}

std::expected<Snapshot, std::string> Database::snapshot() {
  // A plain BEGIN takes no lock yet: the first read after it does, and fixes the state that later
  // reads see.
  auto begin = prepare("BEGIN");
  if (!begin) return std::unexpected(std::move(begin.error()));
  if (auto done = begin->step(); !done) return std::unexpected(std::move(done.error()));
  return Snapshot(this);
}

// The source is left with null, so only one of the two objects commits.
Snapshot::Snapshot(Snapshot&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Snapshot::~Snapshot() {
  if (db_ == nullptr) return;
  if (auto commit = db_->prepare("COMMIT")) (void)commit->step();
}

}  // namespace platform::sqlite
