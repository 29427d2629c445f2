#pragma once
// How a repository start fails: a message and, where the failure has one, the
// start cause (`quorb_host::tasks::StartCause`) the task scheduler reads back. `diagnostic` is the object the
// program prints on standard error: {"error": message} and "cause" when present.
//
// Plain values; any thread may use them.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "quorb_host/tasks.h"

namespace pellumbrix::repository {

using StartCause = quorb_host::tasks::StartCause;

// The start causes the repository mode assigns.
namespace cause {
inline constexpr StartCause codex = StartCause::codex;
inline constexpr StartCause claude = StartCause::claude;
inline constexpr StartCause devin = StartCause::devin;
inline constexpr StartCause open_code = StartCause::open_code;
inline constexpr StartCause grok = StartCause::grok;
inline constexpr StartCause configuration = StartCause::configuration;
inline constexpr StartCause admission = StartCause::admission;
inline constexpr StartCause busy = StartCause::busy;
}  // namespace cause

struct Failure {
  std::string message;
  std::optional<StartCause> cause;

  static Failure of(std::string message) { return Failure{std::move(message), std::nullopt}; }
  static Failure of(std::string message, StartCause cause) { return Failure{std::move(message), cause}; }

  nlohmann::ordered_json diagnostic() const;
  bool operator==(const Failure&) const = default;
};

}  // namespace pellumbrix::repository
