// Programs held by the identity of the file found.
#include "platform/found_program.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <limits>

#include "platform/text.h"

namespace platform::found_program {

namespace {

// A signed decimal as `text` writes one: an optional "-", then digits.
std::optional<std::int64_t> found_signed_decimal(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const auto magnitude = platform::text::ascii_digits(text);
  // The limit is the largest int64, so neither the cast nor the negation below can overflow. The
  // most negative int64 is refused too, since its magnitude, 9223372036854775808, is one above the
  // limit.
  if (!magnitude || *magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const auto value = static_cast<std::int64_t>(*magnitude);
  return negative ? -value : value;
}

// "{seconds}.{nanoseconds}" read back.
bool found_time(std::string_view text, std::int64_t& seconds, std::int64_t& nanoseconds) {
  const auto point = text.find('.');
  if (point == std::string_view::npos) return false;
  const auto whole = found_signed_decimal(text.substr(0, point));
  const auto part = platform::text::ascii_digits(text.substr(point + 1));
  // The part after the point is a plain count of nanoseconds, not a decimal fraction: "12.5" is 12
  // seconds and 5 nanoseconds, matching the unpadded number `Identity::text` writes. Both outputs
  // are set only after every check has passed, so a failure leaves them as they were.
  if (!whole || !part || *part >= 1'000'000'000) return false;
  seconds = *whole;
  nanoseconds = static_cast<std::int64_t>(*part);
  return true;
}

}  // namespace

std::string Identity::text() const {
  // `parse` relies on this order and these separators. No field can contain a colon or a space,
  // which lets `carried` put a space and the path after it.
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", device, inode, size, modified_seconds, modified_nanoseconds,
                     changed_seconds, changed_nanoseconds);
}

std::optional<Identity> Identity::parse(std::string_view text) {
  std::array<std::string_view, 5> parts;
  for (std::size_t at = 0; at < parts.size(); ++at) {
    const auto colon = text.find(':');
    // A colon must follow each of the first four parts and none may follow the fifth. "1:2:3:4.0"
    // fails at the fourth part, where no colon is left, and "1:2:3:4.0:5.0:6" at the fifth, where
    // one still is.
    if ((colon == std::string_view::npos) != (at + 1 == parts.size())) return std::nullopt;
    parts[at] = text.substr(0, colon);
    if (colon != std::string_view::npos) text.remove_prefix(colon + 1);
  }
  Identity out;
  const auto device = platform::text::ascii_digits(parts[0]);
  const auto inode = platform::text::ascii_digits(parts[1]);
  const auto size = found_signed_decimal(parts[2]);
  if (!device || !inode || !size) return std::nullopt;
  out.device = *device;
  out.inode = *inode;
  out.size = *size;
  if (!found_time(parts[3], out.modified_seconds, out.modified_nanoseconds)) return std::nullopt;
  if (!found_time(parts[4], out.changed_seconds, out.changed_nanoseconds)) return std::nullopt;
  return out;
}

std::optional<Identity> identity_of(const std::filesystem::path& path) {
  struct ::stat info {};
  // stat follows symbolic links, so the identity is that of the file a link leads to, and pointing
  // the link at another file changes it.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  Identity out;
  out.device = static_cast<std::uint64_t>(info.st_dev);
  out.inode = static_cast<std::uint64_t>(info.st_ino);
  out.size = static_cast<std::int64_t>(info.st_size);
#if defined(__APPLE__)
  out.modified_seconds = static_cast<std::int64_t>(info.st_mtimespec.tv_sec);
  out.modified_nanoseconds = static_cast<std::int64_t>(info.st_mtimespec.tv_nsec);
  out.changed_seconds = static_cast<std::int64_t>(info.st_ctimespec.tv_sec);
  out.changed_nanoseconds = static_cast<std::int64_t>(info.st_ctimespec.tv_nsec);
#else
  out.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  out.modified_nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  out.changed_seconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
  out.changed_nanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
#endif
  return out;
}

// A path that no longer leads to a regular file gives an empty optional, which equals no identity,
// so a removed program counts as changed.
bool Found::unchanged() const { return identity_of(path) == identity; }

std::string Found::changed_text() const {
  return fmt::format("{} changed since it was found; it was not started", platform::text::path_text(path));
}

std::optional<Found> pin(const std::filesystem::path& path) {
  if (const char* value = std::getenv(std::string(carried_variable).c_str()); value != nullptr) {
    // A carried identity wins over a new look at the disk, so a file replaced since that identity
    // was taken still shows as changed in `unchanged`.
    if (auto identity = carried_identity(value, path)) return Found{path, *identity};
  }
  auto identity = identity_of(path);
  if (!identity) return std::nullopt;
  return Found{path, *identity};
}

std::string carried(std::span<const Found> programs) {
  std::string out;
  for (const Found& program : programs) {
    const std::string& path = program.path.native();
    // A line feed ends an entry, so a path containing one would be read back as two; such a
    // program is left out.
    if (path.empty() || path.find('\n') != std::string::npos) continue;
    out += program.identity.text();
    out += ' ';
    out += path;
    out += '\n';
  }
  return out;
}

std::optional<Identity> carried_identity(std::string_view value, const std::filesystem::path& path) {
  while (!value.empty()) {
    const auto feed = value.find('\n');
    const std::string_view line = value.substr(0, feed);
    value = feed == std::string_view::npos ? std::string_view() : value.substr(feed + 1);
    const auto space = line.find(' ');
    // The split is at the first space, so a path with spaces stays whole. Paths are compared as
    // exact text: "/a/./b" does not match "/a/b".
    if (space == std::string_view::npos || line.substr(space + 1) != path.native()) continue;
    // The first entry for the path decides, even when its identity does not parse; later entries
    // are not tried.
    return Identity::parse(line.substr(0, space));
  }
  return std::nullopt;
}

}  // namespace platform::found_program
