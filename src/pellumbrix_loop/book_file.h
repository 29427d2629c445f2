#pragma once
// The file discipline that the capacity and usage books share: loads read the
// whole file under a shared lock; a change is one locked read-modify-write of the
// whole file in place (open with `capacity::open_private`, exclusive lock, read,
// change, truncate, write, sync, close). Internal to this component.
#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellumbrix_loop/capacity.h"
#include "platform/fd.h"
#include "platform/record.h"

namespace pellumbrix_loop::book_file {

// The bytes of a book file; none when it is missing or cannot be read.
std::optional<std::string> read_book(const std::filesystem::path& path);

// Takes the exclusive lock on `file` (opened with `capacity::open_private` from
// `path`), runs `change` on the current bytes and writes the text it returns in
// place; closing the file releases the lock. Errors (`Io`): "cannot lock {}",
// "cannot read {}", "cannot write {}" (the path).
Result<void> rewrite_locked(platform::Fd file, const std::filesystem::path& path,
                            const std::function<std::string(std::string_view current)>& change);

// Whether the bytes hold nothing but white space (a book file just created).
bool blank(std::string_view bytes);

// Reads a book document: one object with exactly the members "schema", equal to
// `schema`, and `list_name`, whose value goes to `read_list`; no other member, none
// twice, nothing but white space after it. False when any rule is broken.
bool parse_book(std::string_view bytes, std::string_view schema, std::string_view list_name,
                const std::function<std::expected<void, std::string>(const capacity::Json& list)>& read_list);

// `parse_book` with a list whose items `read_item` reads: the items, or none.
template <class T, class ReadItem>
std::optional<std::vector<T>> parse_book_list(std::string_view bytes, std::string_view schema,
                                              std::string_view list_name, ReadItem read_item) {
  std::vector<T> items;
  const bool read = parse_book(bytes, schema, list_name, [&](const capacity::Json& list) {
    auto listed = platform::record::list<T>(list, read_item);
    if (!listed) return std::expected<void, std::string>(std::unexpected(std::move(listed.error())));
    items = std::move(*listed);
    return std::expected<void, std::string>();
  });
  if (!read) return std::nullopt;
  return items;
}

// The fingerprint of each provider's current login in a book folder, asked of the
// lookup and `account::fingerprint` once per provider for one load.
class CurrentLogins {
 public:
  CurrentLogins(const std::filesystem::path& folder, const capacity::LoginLookup& lookup)
      : folder_(folder), lookup_(lookup) {}
  const std::optional<std::string>& of(capacity::Provider provider);

 private:
  const std::filesystem::path& folder_;
  const capacity::LoginLookup& lookup_;
  std::array<std::optional<std::optional<std::string>>, 6> slots_;
};

}  // namespace pellumbrix_loop::book_file
