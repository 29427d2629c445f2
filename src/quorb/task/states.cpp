/*
 * Converts the three task states to and from their JSON strings through one text table per enum.
 * The enum value is the index into its table in both directions, so writing is a lookup and
 * reading a linear search. The shared templates do the reading, and the public functions only pair
 * each enum with its table.
 */
#include "quorb/task/states.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>

#include "platform/record.h"

namespace quorb::task {

namespace {

// The order must match `Status` in the header: `cancel_requested` has value 3 and is read from
// position 3. Swapping two entries would still compile and silently change the meaning of stored
// states; the same holds for the tables below.
constexpr std::array<std::string_view, 6> status_texts = {"queued",           "cancelled", "running",
                                                          "cancel_requested", "finished",  "unknown"};
constexpr std::array<std::string_view, 6> execution_texts = {"not_started", "running", "finished",
                                                             "failed",      "stopped", "unknown"};
constexpr std::array<std::string_view, 6> checks_texts = {"not_run", "running",     "passed",
                                                          "failed",  "unavailable", "disputed"};

template <class E>
std::optional<E> state_by_text(const std::array<std::string_view, 6>& texts, std::string_view text) {
  // The position found becomes the enum value, so "passed" in `checks_texts` gives 2, which is
  // `Checks::passed`.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E>
Read<E> state_from_json(const std::array<std::string_view, 6>& texts, const nlohmann::ordered_json& value) {
  if (!value.is_string()) return std::unexpected(platform::record::invalid_type(value, "a state string"));
  // A reference avoids copying the string; it relies on the type check above, as `get_ref` throws
  // on a mismatch.
  const auto& text = value.get_ref<const std::string&>();
  if (auto found = state_by_text<E>(texts, text)) return *found;
  return std::unexpected(platform::record::unknown_variant(text, texts));
}

}  // namespace

// There is no range check, so the value must be a declared enumerator.
std::string_view to_string(Status status) { return status_texts[static_cast<std::size_t>(status)]; }
std::string_view to_string(Execution execution) { return execution_texts[static_cast<std::size_t>(execution)]; }
std::string_view to_string(Checks checks) { return checks_texts[static_cast<std::size_t>(checks)]; }

nlohmann::ordered_json to_json(Status status) { return nlohmann::ordered_json(to_string(status)); }
nlohmann::ordered_json to_json(Execution execution) { return nlohmann::ordered_json(to_string(execution)); }
nlohmann::ordered_json to_json(Checks checks) { return nlohmann::ordered_json(to_string(checks)); }

Read<Status> status_from_json(const nlohmann::ordered_json& value) {
  return state_from_json<Status>(status_texts, value);
}
Read<Execution> execution_from_json(const nlohmann::ordered_json& value) {
  return state_from_json<Execution>(execution_texts, value);
}
Read<Checks> checks_from_json(const nlohmann::ordered_json& value) {
  return state_from_json<Checks>(checks_texts, value);
}

}  // namespace quorb::task
