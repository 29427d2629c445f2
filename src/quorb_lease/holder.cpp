/*
 * Converts a `Holder` to and from its JSON object.
 */
#include "quorb_lease/holder.h"

#include <nlohmann/json.hpp>

#include "platform/record.h"

namespace quorb_lease::holder {

// `ordered_json` keeps insertion order, so the order of these assignments is the key order in the
// written file.
nlohmann::ordered_json Holder::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["session"] = session;
  out["agent"] = agent;
  out["pid"] = pid;
  out["command"] = command;
  return out;
}

std::expected<Holder, std::string> Holder::from_json(const nlohmann::ordered_json& value) {
  namespace record = platform::record;
  Holder out;
  // The fields of `out` are filled in place; on failure the partly filled holder is dropped and
  // the caller gets just the error text.
  auto read = record::read(value, {.name = "Holder", .positional = false},
                           {record::required("session", out.session), record::required("agent", out.agent),
                            record::required("pid", out.pid), record::required("command", out.command)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace quorb_lease::holder
