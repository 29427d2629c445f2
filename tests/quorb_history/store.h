#pragma once
// Writable SQLite fixtures for the mirror tests: a real database file made by the
// test, statements with bound values, and a writer that holds the file locked.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

struct sqlite3;

namespace quorb_history_test {

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

class Store {
 public:
  explicit Store(const std::filesystem::path& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs one statement (several without values); throws on failure.
  void run(std::string_view sql, std::initializer_list<Value> values = {});

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace quorb_history_test
