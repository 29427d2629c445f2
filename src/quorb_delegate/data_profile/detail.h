#pragma once
// Small pieces the data profiler's sources share: the lines of a text as the
// profiles count them, blank lines, the JSON reader's settings, and count texts.
// Not for use outside the profiler. Pure; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "quorb_delegate/data_profile.h"

namespace quorb_delegate::data_profile::detail {

// The lines of a text one at a time: separated by "\n", each without its "\n" and
// without one "\r" just before it; a last line without a line break counts; an
// empty text has none. Views into the text, which must outlive the reader.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // The next line; false after the last.
  bool next(std::string_view& line);

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// A line that holds nothing but white space (Unicode White_Space).
bool is_blank(std::string_view line);

// The deepest nesting of arrays and objects the profiler reads; deeper JSON does
// not parse, so that no walk or writer of a value can run out of stack.
inline constexpr std::size_t max_json_depth = 512;

// One JSON value in `text` (white space around it allowed), an object's keys in
// document order (a repeated key keeps its last value), nesting at most
// `max_json_depth`; or the reader's message.
std::expected<nlohmann::ordered_json, std::string> parse_json(std::string_view text);

// The kind an extension names by itself ("npy", ..., "txt": the eleven the
// implementation record lists), or none.
std::optional<Kind> kind_by_name(std::string_view extension);

// At most the first `n` bytes of the regular file that `relative` under `root`
// leads to, and its size, when every link on the way resolves inside `root`. A
// file outside it is refused as a permission error; a FIFO, socket or device as
// not a regular file, without blocking.
std::expected<platform::files::Head, std::error_code> read_inside(const std::filesystem::path& root,
                                                                  std::string_view relative, std::uint64_t n);

// A count in a text for the agent: decimal digits with "," between groups of three.
std::string count(std::uint64_t n);

// The Unicode White_Space set as an RE2 character class, which RE2's ASCII "\s"
// is not.
inline constexpr std::string_view white_space_class =
    "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";

}  // namespace quorb_delegate::data_profile::detail
