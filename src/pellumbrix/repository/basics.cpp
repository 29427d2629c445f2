// The small records of the repository mode: costs, trace notes, the failure
// diagnostic, the ended-turn record and the recipe switch.
#include <nlohmann/json.hpp>

#include <cctype>
#include <limits>
#include <string>
#include <string_view>

#include "atif/document.h"
#include "pellumbrix/repository/ended.h"
#include "pellumbrix/repository/failure.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix/repository/recipe.h"
#include "platform/text.h"

namespace pellumbrix::repository {

namespace {

// An unknown amount makes the sum unknown: nothing plus 5 gives nothing, not 5. A total therefore
// never presents a part as the whole.
std::optional<std::uint64_t> add_known_amounts(std::optional<std::uint64_t> left, std::optional<std::uint64_t> right) {
  if (!left || !right) return std::nullopt;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // The room left is compared before adding, because an unsigned sum would wrap to a small number.
  // With `right` at 10 and `left` at `most` - 5, `left` exceeds `most` - 10 and the result stays
  // at `most`.
  return *left > most - *right ? most : *left + *right;
}

}  // namespace

// The two amounts are summed separately, so one can be unknown in the total while the other is
// still known.
quorb::task::owner::Cost add(const quorb::task::owner::Cost& left, const quorb::task::owner::Cost& right) {
  return quorb::task::owner::Cost{add_known_amounts(left.engine_microusd, right.engine_microusd),
                                  add_known_amounts(left.orwick_microusd, right.orwick_microusd)};
}

// The result of the append is dropped, so a note that can't be written doesn't stop the caller.
void note(Host& host, std::string_view message) {
  (void)host.append(atif::document::Step::said(atif::document::Source::System, message));
}

void note(Host& host, std::string_view message, std::string_view key, const Json& value) {
  (void)host.append(atif::document::Step::said(atif::document::Source::System, message).noting(key, value));
}

// The "cause" key is left out when there is no cause, so a reader must test for the key rather
// than for null.
Json Failure::diagnostic() const {
  Json out = Json::object();
  out["error"] = message;
  if (cause) out["cause"] = quorb_host::tasks::to_string(*cause);
  return out;
}

namespace recipe {

// The recipe is on unless the variable says "off" in any letter case: " OFF " turns it off, while
// "0", "false", an empty value and an unset variable all leave it on.
bool enabled(const Lookup& lookup) {
  const auto value = lookup("VELQUARINE_DELEGATE_RECIPE");
  if (!value) return true;
  const std::string_view left = platform::text::trim_white_space(*value);
  // This also keeps the indexing below within bounds.
  if (left.size() != 3) return true;
  for (std::size_t i = 0; i < 3; ++i) {
    // The cast matters because `std::tolower` is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(left[i])) != "off"[i]) return true;
  }
  return false;
}

}  // namespace recipe

namespace devin {

// The order of the tests is the precedence. Cancellation beats everything, and an open question
// beats a finished turn, but only when no error is set. With a question asked, an error set,
// `ended_turn` false and a refused stop, neither the question nor the refusal matches and the
// result is "engine_incomplete".
std::pair<std::string, bool> Ended::ending(bool cancelled) const {
  if (is_acp()) return session_ending(*this, cancelled);
  if (cancelled) return {"cancelled_or_host_refusal", false};
  if (asked != Asked::none && !error) {
    return {asked == Asked::approval ? "asked_approval" : "asked_question", true};
  }
  if (ended_turn) return {"checks_passed", true};
  if (stop == Stop::normal) return {"model_finished", true};
  if (stop == Stop::refused && !error) return {"engine_stopped_after_refusal", false};
  if (stop == Stop::cancelled) return {"engine_cancelled", false};
  return {"engine_incomplete", false};
}

nlohmann::ordered_json Ended::summary() const {
  if (is_acp()) return session_summary(*this);
  // Details that aren't an object are dropped and the summary starts empty. The keys written below
  // replace details of the same name, and absent values appear as null so that the keys are
  // present either way.
  nlohmann::ordered_json out = details->is_object() ? *details : nlohmann::ordered_json::object();
  out["usd"] = usd ? nlohmann::ordered_json(*usd) : nlohmann::ordered_json(nullptr);
  out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  out["asked"] = asked == Asked::none       ? nlohmann::ordered_json(nullptr)
                 : asked == Asked::question ? nlohmann::ordered_json("question")
                                            : nlohmann::ordered_json("approval");
  return out;
}

std::optional<std::string> Ended::stop_message(bool cancelled) const {
  if (is_acp()) return session_stop_message(*this, cancelled);
  // A note stored with the turn wins over the general cancellation text.
  if (stop_note) return stop_note;
  if (cancelled) return std::string("The turn stopped because the task was cancelled.");
  return std::nullopt;
}

}  // namespace devin

}  // namespace pellumbrix::repository
