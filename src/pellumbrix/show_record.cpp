/*
 * Writes a run's events as lines of JSON. `event` turns an event into an object, adds the time and
 * passes it to `write`, which appends one line to the file `create` opened and remembers the first
 * failure.
 */
#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "pellumbrix/show.h"
#include "platform/files.h"
#include "platform/json_text.h"

namespace pellumbrix::show {

std::expected<Record, std::error_code> Record::create(const std::filesystem::path& path,
                                                      platform::files::Writer& writer) {
  auto fd = platform::files::open_private_truncated(path);
  if (!fd) return std::unexpected(fd.error());
  return Record(std::move(*fd), path, writer);
}

bool Record::write(const nlohmann::ordered_json& value) {
  std::string line;
  // The line is built whole, feed included, before any byte is written.
  platform::json::append_compact(line, value);
  line += '\n';
  // A lost line is not the run's end: later lines are still attempted.
  auto written = platform::files::write_all(*writer_, fd_.get(), line);
  // Later failures leave the first one in place.
  if (!written && !failure_) failure_ = written.error();
  return written.has_value();
}

void Record::event(const pellumbrix_loop::run::Event& event, double seconds) {
  nlohmann::ordered_json value;
  try {
    value = pellumbrix_loop::run::to_json(event);
  } catch (const std::exception&) {
    // An event that can't be converted still gets a line, holding `seconds` alone.
    value = nullptr;
  }
  if (!value.is_object()) value = nlohmann::ordered_json::object();
  // JSON has no NaN or infinity, so these become null.
  nlohmann::ordered_json number = std::isfinite(seconds) ? nlohmann::ordered_json(seconds) : nlohmann::ordered_json();
  // `ordered_json` keeps insertion order, which puts a key added now at the end.
  value["seconds"] = std::move(number);
  write(value);
}

}  // namespace pellumbrix::show
