/*
 * Turns the text form of a memory cap into a byte count and renders a job's outcome as text.
 * `parse_bytes` tells three results apart, a count, a wish for no cap and an error, and
 * `default_max` falls back only on the last or on an unusable variable. The `debug` functions
 * nest, from `Enforcement` through `Memory` to the optional record.
 */
#include "supervise/memory.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/text.h"

namespace supervise::memory {

std::expected<std::optional<std::uint64_t>, Error> parse_bytes(std::string_view text) {
  const std::string_view trimmed = platform::text::trim_white_space(text);
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "0" || lower == "off" || lower == "none") return std::optional<std::uint64_t>();

  // "4 GiB" arrives here as "4 gib": "ib" goes first, then "g" picks 2^30, and the second trim
  // drops the space left after "4".
  std::string_view rest = lower;
  while (rest.ends_with("ib")) rest.remove_suffix(2);
  while (rest.ends_with("b")) rest.remove_suffix(1);
  std::uint64_t multiplier = 1;
  if (!rest.empty()) {
    switch (rest.back()) {
      case 'k': multiplier = std::uint64_t{1} << 10; break;
      case 'm': multiplier = std::uint64_t{1} << 20; break;
      case 'g': multiplier = std::uint64_t{1} << 30; break;
      case 't': multiplier = std::uint64_t{1} << 40; break;
      default: break;
    }
    if (multiplier != 1) rest.remove_suffix(1);
  }
  rest = platform::text::trim_white_space(rest);

  const auto not_a_count = [&] {
    return std::unexpected(Error::invalid(
        fmt::format("`{}` is not a byte count; use a number with an optional K, M, G, or T suffix, or none", trimmed)));
  };
  const auto parsed = platform::text::unsigned_decimal(rest);
  if (!parsed) return not_a_count();
  const std::uint64_t number = *parsed;
  // Divides so that the test itself cannot overflow: 16777215T passes, while for 16777216T the
  // quotient is 2^40 - 1, less than the multiplier, and the text is refused.
  if (number != 0 && multiplier > UINT64_MAX / number) {
    return std::unexpected(
        Error::invalid(fmt::format("`{}` is larger than the largest byte count this program can hold", trimmed)));
  }
  const std::uint64_t bytes = number * multiplier;
  // A zero with a suffix, such as "0K", misses the early test and means no cap here.
  if (bytes == 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(bytes);
}

std::optional<std::uint64_t> default_max() {
  // Initialised once even when threads race; later changes to the environment are not seen.
  static const std::optional<std::uint64_t> value = [] {
    const std::optional<std::uint64_t> fallback = kDefaultMax;
    const char* raw = std::getenv("SUPERVISE_MEMORY_MAX");
    if (raw == nullptr || !platform::text::is_utf8(raw)) return fallback;
    auto parsed = parse_bytes(raw);
    if (!parsed) return fallback;
    return *parsed;
  }();
  return value;
}

std::string Enforcement::debug() const {
  switch (kind) {
    case Kind::Scope: return "Scope(" + platform::text::debug_quoted(unit) + ")";
    case Kind::DataLimit: return "DataLimit";
    case Kind::Watch: return "Watch";
    case Kind::JobObject: return "JobObject";
  }
  return "DataLimit";
}

std::string Memory::debug() const {
  return fmt::format("Memory {{ max: {}, enforcement: {}, exceeded: {}, unenforced: {} }}", max, enforcement.debug(),
                     exceeded ? "true" : "false",
                     unenforced ? "Some(" + platform::text::debug_quoted(*unenforced) + ")" : "None");
}

std::string debug(const std::optional<Memory>& memory) { return memory ? "Some(" + memory->debug() + ")" : "None"; }

}  // namespace supervise::memory
