#pragma once
// How a repository start fails: a message and, where the failure has one, the
// start cause the task scheduler reads back. `diagnostic` is the object the
// program prints on standard error: {"error": message} and "cause" when present.
//
// Plain values; any thread may use them.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pellumbrix::repository {

// The wire values of the start causes the repository mode assigns.
namespace cause {
inline constexpr std::string_view codex = "codex";
inline constexpr std::string_view claude = "claude";
inline constexpr std::string_view devin = "devin";
inline constexpr std::string_view open_code = "open_code";
inline constexpr std::string_view grok = "grok";
inline constexpr std::string_view configuration = "configuration";
inline constexpr std::string_view admission = "admission";
inline constexpr std::string_view busy = "busy";
}  // namespace cause

struct Failure {
  std::string message;
  std::optional<std::string> cause;  // a start cause's wire value

  static Failure of(std::string message) { return Failure{std::move(message), std::nullopt}; }
  static Failure of(std::string message, std::string_view cause) {
    return Failure{std::move(message), std::string(cause)};
  }

  nlohmann::ordered_json diagnostic() const;
  bool operator==(const Failure&) const = default;
};

}  // namespace pellumbrix::repository
