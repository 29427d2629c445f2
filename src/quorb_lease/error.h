#pragma once
// The error of the lease library. `Io` keeps the operating system's code unchanged;
// `Message` is a text for a table that cannot be used or a record that cannot be
// written; `Invalid` is a text for a repository name that cannot name a claim file.
// `Busy` and `Timeout` carry what blocked an acquisition; only the acquiring side
// (the maker's separate lease program) makes them, this library never does.
// A value type; any thread may use it.
#include <string>
#include <system_error>
#include <vector>

namespace quorb_lease {

namespace table {
struct Entry;
}

namespace broker {
// What held up an acquisition: a text and the table entries in the way.
struct Blocked {
  std::string text;
  std::vector<table::Entry> entries;
  Blocked();
  Blocked(std::string text, std::vector<table::Entry> entries);
  Blocked(const Blocked&);
  Blocked& operator=(const Blocked&);
  ~Blocked();
};
}  // namespace broker

class Error {
 public:
  enum class Kind { Io, Message, Invalid, Busy, Timeout };

  static Error io(std::error_code code) { return Error(Kind::Io, code, {}); }
  static Error message(std::string text) { return Error(Kind::Message, {}, std::move(text)); }
  static Error invalid(std::string text) { return Error(Kind::Invalid, {}, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::error_code& code() const { return code_; }
  // The text of `Message` and `Invalid`; the display text of an `Io` error.
  std::string message() const;

 private:
  Error(Kind kind, std::error_code code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  std::error_code code_;
  std::string text_;
};

}  // namespace quorb_lease
