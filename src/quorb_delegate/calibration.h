#pragma once
// The per-user calibration file, which may replace the built-in default of any
// decision threshold (`quorb_delegate::decision::Setting`) with a fitted one.
//
// The file is ".velquarine/calibration/current.json" in the user's folder, or
// the path that `VELQUARINE_CALIBRATION` names; the value "off" switches
// calibration off. It is one JSON object of schema
// "velquarine.calibration.settings.v1" holding, under "settings", one adopted
// entry per setting name; an entry applies only when its threshold lies strictly
// between 0 and 1. Any fault of the file (missing, not a regular file, over 1 MiB,
// not UTF-8, not JSON, a required member missing or of the wrong type, a listed
// member given twice, null for a listed member, text after the object) makes the
// whole file count as the empty record, which adopts nothing. Nothing here reports
// an error or writes a message; the system only reads calibration files.
//
// The record is loaded at most once per process, on the first lookup, under a
// once-only guard (concurrent first callers wait), and is then read by any thread
// without locks; it is never reloaded. `load` is the loading step itself as a
// function of the environment lookup and the home folder, so that tests cover
// every file case in one process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorb_delegate::calibration {

inline constexpr std::string_view schema = "velquarine.calibration.settings.v1";
inline constexpr std::string_view variable = "VELQUARINE_CALIBRATION";
// The largest calibration file read; a larger one is ignored.
inline constexpr std::size_t max_bytes = 1 << 20;

// One fitted threshold. Only `threshold` drives anything; the rest is checked and
// kept.
struct Adopted {
  double threshold = 0;
  double default_threshold = 0;  // the member "default"
  std::uint64_t fit_n = 0;
  std::uint64_t held_out_n = 0;
  double held_out_accuracy_default = 0;
  double held_out_accuracy = 0;
  std::string label;
  bool operator==(const Adopted&) const = default;
};

struct File {
  std::string schema;  // empty in the empty record
  std::uint64_t version = 0;
  std::string fitted_at;
  // Ordered by the bytes of the names; looked up without allocating.
  std::map<std::string, Adopted, std::less<>> settings;

  // The adopted threshold for `name`: none unless the schema is exactly the one
  // above, the name is present (exact, case-sensitive) and its threshold lies in
  // (0, 1).
  std::optional<double> adopted(std::string_view name) const;
  bool operator==(const File&) const = default;
};

// A variable's value by name; none when unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The file's path: none when `VELQUARINE_CALIBRATION` is exactly "off"; its value
// (the empty value included, relative paths against the working folder) when it is
// set; else ".velquarine/calibration/current.json" in `home`, or none without one.
std::optional<std::filesystem::path> path_in(const Lookup& lookup, const std::optional<std::filesystem::path>& home);
// The same for this process: its environment and `user_home::home_dir`.
std::optional<std::filesystem::path> path();

// The file at `path` by the rules above; the empty record for any fault. Follows
// symbolic links; never blocks on a FIFO; reads at most `max_bytes`.
File read(const std::filesystem::path& path);
// The file's text by the rules above; the empty record for any fault.
File parse(std::string_view text);

// The loading step: `read` of `path_in`, or the empty record without a path.
File load(const Lookup& lookup, const std::optional<std::filesystem::path>& home);

// The process-wide record: loaded with this process's environment and home folder
// on the first call, then the same record for the life of the process.
const File& current();

// `current().adopted(name)`.
std::optional<double> adopted(std::string_view name);

}  // namespace quorb_delegate::calibration
