/*
 * Opens a SQLite file for writing and runs SQL on it, turning failures into exceptions that carry
 * SQLite's message. Calls without values go through sqlite3_exec, which accepts several
 * statements; calls with values prepare one statement, bind, step once and finalize.
 */
#include "store.h"

#include <sqlite3.h>

#include <stdexcept>

namespace quorb_history_test {

Store::Store(const std::filesystem::path& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
}

Store::~Store() { sqlite3_close(db_); }

void Store::run(std::string_view sql, std::initializer_list<Value> values) {
  if (values.size() == 0) {
    char* error = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error != nullptr ? error : "error";
      sqlite3_free(error);
      throw std::runtime_error(text);
    }
    return;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // SQLite numbers parameters from 1, so the first value fills ?1.
  int index = 1;
  for (const auto& value : values) {
    if (auto* number = std::get_if<std::int64_t>(&value)) {
      sqlite3_bind_int64(statement, index, *number);
    } else if (auto* text = std::get_if<std::string>(&value)) {
      // SQLITE_TRANSIENT makes SQLite copy the text.
      sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(statement, index);
    }
    ++index;
  }
  const int rc = sqlite3_step(statement);
  // Finalizing comes before the check so that a failed step does not leak the statement.
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db_));
}

}  // namespace quorb_history_test
