/*
 * Works out the lease limits from the environment, the settings file and the machine.
 * `Limits::from_env` gathers the inputs and hands them to `Limits::read`, which asks
 * `limit_lookup` for each limit and computes a default when that finds nothing. `settings_number`
 * reads other keys of the same `quorb` object, through the same `limits_quorb_object`. Nothing is
 * cached, so each call reads the settings file again.
 */
#include "quorb_lease/limits.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "user_home/user_home.h"

namespace quorb_lease::limits {

namespace {

struct LimitSource {
  std::string_view variable;
  std::string_view key;  // empty: no settings key
};

// A file that is missing, over 16 MiB, not JSON or without a `quorb` object gives none rather than
// an error, so a broken settings file leads to the defaults.
std::optional<nlohmann::ordered_json> limits_quorb_object(const std::optional<std::filesystem::path>& settings) {
  if (!settings) return std::nullopt;
  auto bytes = platform::files::read_file(*settings, std::size_t{16} << 20, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) return std::nullopt;
  auto value = platform::json::read_text(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto found = value->find("quorb");
  if (found == value->end() || !found->is_object()) return std::nullopt;
  return *found;
}

// The variable wins over the settings key. None means neither is set, while a value that is set
// but unusable is an error and does not fall through to the next source. Zero passes here; the
// caller decides whether it will do.
std::expected<std::optional<std::uint64_t>, Error> limit_lookup(const Limits::Lookup& lookup,
                                                                const std::optional<nlohmann::ordered_json>& quorb,
                                                                const LimitSource& source) {
  if (auto value = lookup(source.variable)) {
    const std::string_view trimmed = platform::text::trim_white_space(*value);
    // A variable that is empty or holds just white space counts as unset.
    if (!trimmed.empty()) {
      auto number = platform::text::unsigned_decimal(trimmed);
      if (!number) {
        return std::unexpected(Error::invalid(fmt::format("{} is `{}`, not a whole number", source.variable, *value)));
      }
      return std::optional<std::uint64_t>(*number);
    }
  }
  if (!source.key.empty() && quorb) {
    auto found = quorb->find(std::string(source.key));
    if (found != quorb->end() && !found->is_null()) {
      if (found->is_number_unsigned()) return std::optional<std::uint64_t>(found->get<std::uint64_t>());
      // A whole number may be stored as signed, so a signed value from 0 up is taken as well. A
      // negative number, a fraction such as 2.5 or a string fails below.
      if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(found->get<std::int64_t>()));
      }
      return std::unexpected(Error::invalid(
          fmt::format("quorb.{} is {}, not a whole number", source.key, platform::json::compact(*found))));
    }
  }
  return std::optional<std::uint64_t>();
}

}  // namespace

std::expected<Limits, Error> Limits::read(const Lookup& lookup, const std::optional<std::filesystem::path>& settings,
                                          std::uint64_t processors, std::uint64_t memory_bytes) {
  const auto quorb = limits_quorb_object(settings);
  Limits out;
  auto builds = limit_lookup(lookup, quorb, {"VELQUARINE_BUILD_LEASES", "build_leases"});
  if (!builds) return std::unexpected(builds.error());
  // A quarter of the processors, held between 1 and 4: 2 processors give 0 and so 1, 12 give 3, 64
  // give 4.
  out.build_leases = builds->value_or(std::clamp<std::uint64_t>(processors / 4, 1, 4));
  if (out.build_leases == 0) return std::unexpected(Error::invalid("the build lease count must be at least 1"));
  // The empty key means that the settings file cannot set this limit; the same goes for the build
  // disk below.
  auto memory = limit_lookup(lookup, quorb, {"VELQUARINE_MEMORY_LEASE_GIB", ""});
  if (!memory) return std::unexpected(memory.error());
  // The shift rounds down to whole GiB and the default is three quarters of that, multiplied first
  // to lose less: 32 GiB gives 24, 7 gives 5, and 1 gives 0, raised to 1.
  const std::uint64_t whole_gib = memory_bytes >> 30;
  out.memory_gib = memory->value_or(std::max<std::uint64_t>(whole_gib * 3 / 4, 1));
  if (out.memory_gib == 0) return std::unexpected(Error::invalid("the memory budget must be at least 1 GiB"));
  auto free = limit_lookup(lookup, quorb, {"VELQUARINE_SLOT_FREE_GB", "slot_free_gb"});
  if (!free) return std::unexpected(free.error());
  out.slot_free_gb = free->value_or(10);
  auto disk = limit_lookup(lookup, quorb, {"VELQUARINE_BUILD_DISK_GB", ""});
  if (!disk) return std::unexpected(disk.error());
  out.build_disk_gb = disk->value_or(10);
  return out;
}

// More lenient than `limit_lookup`: a negative, fractional or non-numeric value gives none, not an
// error.
std::optional<std::uint64_t> settings_number(const std::optional<std::filesystem::path>& settings,
                                             std::string_view key) {
  const auto quorb = limits_quorb_object(settings);
  if (!quorb) return std::nullopt;
  auto found = quorb->find(std::string(key));
  if (found == quorb->end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> settings_path() {
  if (auto explicit_path = user_home::explicit_value(user_home::env_lookup("VELQUARINE_SETTINGS"))) {
    return std::filesystem::path(*explicit_path);
  }
  if (auto home = user_home::home_dir()) return *home / ".velquarine/settings.json";
  return std::nullopt;
}

std::uint64_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts just the processors this process may run on, which can be fewer than
  // the machine has. The call fails when the kernel's mask is larger than `cpu_set_t`, and then
  // the library's count stands in.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::uint64_t>(CPU_COUNT(&set));
  }
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::uint64_t{34359738368};
  const auto a = static_cast<std::uint64_t>(pages);
  const auto b = static_cast<std::uint64_t>(page_size);
  // Dividing first detects an overflow before it happens; the result then stays at the maximum
  // instead of wrapping to a small size.
  if (a > UINT64_MAX / b) return UINT64_MAX;
  return a * b;
}

std::expected<Limits, Error> Limits::from_env() {
  return read(
      [](std::string_view name) -> std::optional<std::string> {
        auto value = user_home::env_lookup(name);
        // A value that is not UTF-8 counts as unset, so the settings file or the default applies
        // and the raw bytes stay out of the error sentence.
        if (value && !platform::text::is_utf8(*value)) return std::nullopt;
        return value;
      },
      settings_path(), processor_count(), physical_memory());
}

}  // namespace quorb_lease::limits
