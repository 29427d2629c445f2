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

#include "pellumbrix_loop/capacity.h"
#include "platform/fd.h"

namespace pellumbrix_loop::book_file {

// The bytes of a book file; none when it is missing or cannot be read.
std::optional<std::string> read_book(const std::filesystem::path& path);

// Takes the exclusive lock on `file` (opened with `capacity::open_private` from
// `path`), runs `change` on the current bytes and writes the text it returns in
// place; closing the file releases the lock. Errors: "cannot lock {}", "cannot read
// {}", "cannot write {}" (the path).
std::expected<void, std::string> rewrite_locked(platform::Fd file, const std::filesystem::path& path,
                                                const std::function<std::string(std::string_view current)>& change);

// Whether the bytes hold nothing but white space (a book file just created).
bool blank(std::string_view bytes);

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
