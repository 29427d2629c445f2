#pragma once
// Inflating compressed bytes: DEFLATE streams (RFC 1951), as zip archives keep
// their members, and gzip files (RFC 1952), as ".tar.gz" archives are kept.
// Every read is bounded: the output stops at `limit` bytes, and input that
// ends early or is malformed is a fault, never a crash. The checksums are not
// verified: the callers judge what the bytes say, and a damaged member reads
// as whatever it inflates to. Pure functions; any thread may call them.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::inflate {

enum class Fault {
  truncated,  // the input ends before the stream does
  invalid,    // a block, a code or a distance no stream may hold; not a gzip file
  too_large,  // the output would pass the limit
};

// The bytes a DEFLATE stream stands for, at most `limit` of them.
std::expected<std::string, Fault> raw(std::string_view deflated, std::size_t limit);

// The bytes a gzip file stands for (its members, one after another), at most
// `limit` of them.
std::expected<std::string, Fault> gzip(std::string_view file, std::size_t limit);

// What a program that unpacks a gzip file prints of it before it stops: the
// bytes its members inflate to, as far as they inflate and at most `limit` of
// them, and the fault that stopped it, if any.
struct Unpacked {
  std::string bytes;
  std::optional<Fault> fault;
};
Unpacked gzip_unpacked(std::string_view file, std::size_t limit);

// Whether the bytes begin as a gzip file does.
bool gzip_magic(std::string_view bytes);

// The name of the file a gzip file was made of, as its first member's header
// keeps it (gzip keeps it unless told not to, "gzip -n"); none where the header
// keeps none or the bytes are no gzip file.
std::optional<std::string> gzip_name(std::string_view file);

}  // namespace platform::inflate
