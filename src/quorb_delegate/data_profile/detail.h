#pragma once
// Small pieces the data profiler's sources share: blank lines, the JSON reader's
// settings, the kinds named by extension and reads inside the workspace (the
// last in data_profile/run.cpp, the others in data_profile/classify.cpp). Not for
// use outside the profiler. Any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <array>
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

// A line that holds nothing but white space (Unicode White_Space).
bool is_blank(std::string_view line);

// The deepest nesting of arrays and objects the profiler reads; deeper JSON does
// not parse, so that no walk or writer of a value can run out of stack.
inline constexpr std::size_t max_json_depth = 512;

// One JSON value in `text` (white space around it allowed), an object's keys in
// document order (a repeated key keeps its last value), nesting at most
// `max_json_depth`; or the reader's message.
std::expected<nlohmann::ordered_json, std::string> parse_json(std::string_view text);

// The extensions classified by name, in the order the implementation record lists them.
struct ExtensionKind {
  std::string_view extension;
  Kind kind;
};
inline constexpr std::array<ExtensionKind, 11> kind_by_extension = {{
    {"npy", Kind::Npy},
    {"npz", Kind::Npz},
    {"csv", Kind::Csv},
    {"tsv", Kind::Tsv},
    {"tab", Kind::Tsv},
    {"json", Kind::Json},
    {"jsonl", Kind::Jsonl},
    {"ndjson", Kind::Jsonl},
    {"parquet", Kind::Parquet},
    {"log", Kind::Text},
    {"txt", Kind::Text},
}};

// The kind an extension names by itself ("npy", ..., "txt": the eleven the
// implementation record lists), or none.
std::optional<Kind> kind_by_name(std::string_view extension);

// At most the first `n` bytes of the regular file that `relative` under `root`
// leads to, and its size, when every link on the way resolves inside `root`. A
// file outside it is refused as a permission error; a FIFO, socket or device as
// not a regular file, without blocking.
std::expected<platform::files::Head, std::error_code> read_inside(const std::filesystem::path& root,
                                                                  std::string_view relative, std::uint64_t n);

// The Unicode White_Space set as an RE2 character class, which RE2's ASCII "\s"
// is not.
inline constexpr std::string_view white_space_class =
    "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";

}  // namespace quorb_delegate::data_profile::detail
