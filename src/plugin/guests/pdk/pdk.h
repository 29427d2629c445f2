#pragma once
// The guest kit: the code every evidence guest shares, compiled into each
// WebAssembly module (wasm32-wasi, no exceptions, no RTTI, no global constructors).
//
// It provides the module surface (`memory`, `vq_alloc`, `vq_free`, `vq_handle`, and
// the one import `vq_host.call`), a small JSON value with its reader and writer, the
// reading of the request packet and the writing of the response packet, the choice
// of the granted snapshot handle, and the host operations `list` (with its paging
// loop), `metadata` and `read` (with its chunked file reading). A guest supplies one
// `Guest`: its operation name, its input reader and its work.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pdk {

// ---- tables at fixed addresses ----

// The guests are linked with their data from 1 MiB up (cmake/guests.cmake), which
// leaves the memory below it to tables read at constant addresses: a lookup then
// carries the table's address as its load's own offset, one guest instruction less
// than a table placed by the linker. The first 64 KiB stay unused, so that no
// table lies near address 0. The memory starts zeroed, as a table does that no
// code has filled.
inline constexpr std::uintptr_t kFixedFirst = 0x10000;
inline constexpr std::uintptr_t kBase64First = 0x10000;   // the kit's, 65536 entries of 4 bytes
inline constexpr std::uintptr_t kBase64Second = 0x50000;  // the kit's, 65536 entries of 4 bytes
inline constexpr std::uintptr_t kGuestTables = 0x90000;   // the guest's own, up to kFixedEnd
inline constexpr std::uintptr_t kFixedEnd = 0x100000;

// The table of `T` at the fixed address `at`, for filling it.
template <class T>
inline T* fixed_table(std::uintptr_t at) {
  return reinterpret_cast<T*>(at);
}
// Entry `index` of that table. Its address is made as a number, not by indexing,
// which is the form in which the compiler folds the table's address into the load.
template <class T>
inline T fixed_entry(std::uintptr_t at, std::uint32_t index) {
  return *reinterpret_cast<const T*>(at + std::uintptr_t{index} * sizeof(T));
}

// ---- JSON ----

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, integer, number, string, array, object };

  Value() = default;
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value number(double d);
  static Value string(std::string s);
  static Value array();
  static Value object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }
  // An integer written without fraction or exponent, of at least 0.
  std::optional<std::uint64_t> non_negative() const;
  bool as_bool() const { return boolean_; }
  const std::string& text() const { return text_; }
  // Moves the text out, leaving it empty.
  std::string take_text() { return std::move(text_); }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }
  // The (first) member of that name, or none.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key) { return const_cast<Value*>(static_cast<const Value*>(this)->get(key)); }
  // The member's text when it is a string; the empty text otherwise.
  std::string_view text_of(std::string_view key) const;

  Value& push(Value v);                  // arrays
  Value& set(std::string key, Value v);  // objects: appends the member

  void write(std::string& out) const;
  std::string dump() const;

 private:
  Kind kind_ = Kind::null;
  bool boolean_ = false;
  bool unsigned_ = false;  // an integer above INT64_MAX
  std::int64_t integer_ = 0;
  double number_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;

  friend class Reader;
};

// Reads one JSON value filling the whole text (white space around it allowed).
std::optional<Value> parse(std::string_view text);

// ---- text ----

// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// The first `count` characters (scalar values) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);
std::size_t char_count(std::string_view text);
std::string_view trim(std::string_view text);
std::string lower_ascii(std::string_view text);
// The text after the first "/" (the name without its first segment), or the whole.
std::string_view relative(std::string_view name);
// The text after the last "/".
std::string_view base_name(std::string_view path);
std::vector<std::string_view> split(std::string_view text, char separator);
bool decode_base64(std::string_view text, std::string& out);

// ---- host operations ----

struct Entry {
  std::string handle;
  std::string name;
  std::string type;
};

struct Listing {
  std::vector<Entry> entries;
  bool complete = false;
};

// The host's answer or its (negative) error code; an answer that does not read as
// JSON counts as -1.
struct HostAnswer {
  int code = 0;
  Value value;
  bool ok() const { return code >= 0; }
};

HostAnswer host(std::string_view handle, std::string_view operation, Value args);

// Lists the handle in pages of at most 256 entries until `wanted` entries are
// collected or no cursor is left; the code of a failing first page.
struct ListResult {
  int code = 0;
  Listing listing;
};
ListResult list_all(const std::string& handle, std::uint64_t wanted);

// The size `metadata` reports, when it is a non-negative integer.
std::optional<std::uint64_t> size_of(const std::string& handle);

struct FileRead {
  std::string bytes;
  bool whole = false;
  bool unread = false;  // the first read failed
};
// Reads a file from offset 0 in chunks of at most 65536 bytes, up to `limit` bytes,
// into a string with room for `slack` bytes more.
FileRead read_file(const std::string& handle, std::uint64_t limit, std::size_t slack = 0);
// The same into `out`, whose bytes keep their room from the file read before.
void read_file(const std::string& handle, std::uint64_t limit, std::size_t slack, FileRead& out);

// ---- the guest ----

struct Answer {
  std::string status;  // "ok", "refused" or "unsupported_input"
  Value value;
  std::string reason;
};
Answer ok(Value value);
Answer refused(std::string reason);
Answer unsupported(std::string reason);

// An integer input member: the default when absent or not a non-negative integer,
// 0 reads as 1, above `top` reads as `top`.
std::uint64_t bounded(const Value& input, std::string_view key, std::uint64_t fallback, std::uint64_t top);

class Guest {
 public:
  virtual ~Guest() = default;
  virtual std::string_view operation() const = 0;
  // Reads the input; the reason when it is refused.
  virtual std::optional<std::string> read_input(const Value& input) = 0;
  virtual Answer run(const std::string& handle) = 0;
};

// Defined by each guest module.
Guest& guest();

// The whole answering of one request packet (exposed for the guest's own use).
std::string respond(std::string_view request);

}  // namespace pdk
