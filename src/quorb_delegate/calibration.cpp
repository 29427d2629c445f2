/*
 * Finds and reads a calibration file and answers threshold lookups by setting name. `load` gets a
 * path from `path_in`, `read` fetches the text under a size bound, and `parse` turns it into a
 * `File`. A fault at any of these steps ends in an empty record, whose empty schema makes
 * `File::adopted` return none, so lookups need no error path. `current` runs this chain once and
 * shares the result.
 */
#include "quorb_delegate/calibration.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/record.h"
#include "platform/text.h"
#include "user_home/user_home.h"

namespace quorb_delegate::calibration {
namespace {

using Json = nlohmann::ordered_json;
namespace rec = platform::record;

rec::Result<Adopted> read_adopted(const Json& value) {
  Adopted entry;
  auto read = rec::read(
      value, rec::Shape{"Adopted", false},
      {rec::required("threshold", entry.threshold), rec::required("default", entry.default_threshold),
       rec::required("fit_n", entry.fit_n), rec::required("held_out_n", entry.held_out_n),
       rec::required("held_out_accuracy_default", entry.held_out_accuracy_default),
       rec::required("held_out_accuracy", entry.held_out_accuracy), rec::required("label", entry.label)});
  if (!read) return std::unexpected(std::move(read.error()));
  return entry;
}

// A setting name given twice keeps its later entry.
rec::Result<std::map<std::string, Adopted, std::less<>>> read_settings(const Json& value) {
  if (!value.is_object()) return std::unexpected(rec::invalid_type(value, "a map"));
  std::map<std::string, Adopted, std::less<>> settings;
  // Walks the stored member list, where a repeated name still appears twice because `parse` keeps
  // duplicates. Thresholds 0.4 and then 0.6 under one name leave 0.6.
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    auto entry = read_adopted(member);
    // One faulty entry fails the whole map, and through it the file.
    if (!entry) return std::unexpected(std::move(entry.error()));
    settings.insert_or_assign(name, std::move(*entry));
  }
  return settings;
}

rec::Result<File> read_file_record(const Json& value) {
  File file;
  // Only `settings` may be absent, and it then stays an empty map.
  auto read = rec::read(
      value, rec::Shape{"File", false},
      {rec::required("schema", file.schema), rec::required("version", file.version),
       rec::required("fitted_at", file.fitted_at), rec::defaulted("settings", file.settings, read_settings)});
  if (!read) return std::unexpected(std::move(read.error()));
  return file;
}

std::optional<std::string> process_variable(std::string_view name) { return user_home::env_lookup(name); }

}  // namespace

std::optional<double> File::adopted(std::string_view name) const {
  // The qualifier matters: plain `schema` is the member here, and the test would compare it with
  // itself.
  if (schema != calibration::schema) return std::nullopt;
  const auto found = settings.find(name);
  if (found == settings.end()) return std::nullopt;
  const double threshold = found->second.threshold;
  // Both comparisons are false for NaN, so that also gives none.
  if (threshold > 0.0 && threshold < 1.0) return threshold;
  return std::nullopt;
}

std::optional<std::filesystem::path> path_in(const Lookup& lookup, const std::optional<std::filesystem::path>& home) {
  if (auto value = lookup(variable)) {
    // Compared exactly, so "OFF" would be taken as a path.
    if (*value == "off") return std::nullopt;
    return std::filesystem::path(*value);
  }
  if (!home) return std::nullopt;
  return *home / ".velquarine" / "calibration" / "current.json";
}

std::optional<std::filesystem::path> path() { return path_in(process_variable, user_home::home_dir()); }

File parse(std::string_view text) {
  if (!platform::text::is_utf8(text)) return {};
  platform::json::TextOptions options;
  // Repeated members must survive the parse, or the record reader could not see and refuse them.
  options.keep_duplicates = true;
  auto value = platform::json::read_text(text, options);
  if (!value || !value->is_object()) return {};
  auto file = read_file_record(*value);
  if (!file) return {};
  return std::move(*file);
}

File read(const std::filesystem::path& path) {
  // A path that names nothing readable, a FIFO or device, or a file over the bound
  // counts as no file: the first threshold lookup must never wait on it.
  auto text = platform::files::read_file(path, max_bytes, platform::files::Links::follow, platform::files::Wipe::never);
  if (!text) return {};
  return parse(*text);
}

File load(const Lookup& lookup, const std::optional<std::filesystem::path>& home) {
  const auto found = path_in(lookup, home);
  if (!found) return {};
  return read(*found);
}

const File& current() {
  static const File loaded = load(process_variable, user_home::home_dir());
  return loaded;
}

std::optional<double> adopted(std::string_view name) { return current().adopted(name); }

}  // namespace quorb_delegate::calibration
