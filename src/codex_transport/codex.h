#pragma once
// The user's Codex sign-in and the Codex backend's usage-limit refusals.
//
// `Login` is read from the Codex command line's "auth.json" (only read, never
// written): a ChatGPT sign-in with an access token and an account id whose token
// does not run out within ten minutes. `Login::load` reads the file afresh at every
// call; a failure is a `LoginError` whose `display` is one sentence for a person.
//
// `UsageLimit::parse` tells a usage-limit refusal (HTTP 429 with Codex's
// "usage_limit_reached" error body) from an ordinary rate limit, and gives the
// refusal's reset details.
//
// Everything here is a plain value or a function without shared state; any thread
// may call them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace codex_transport::codex {

// A usage-limit refusal of the Codex backend.
struct UsageLimit {
  std::optional<std::uint64_t> resets_at;          // Unix seconds
  std::optional<std::uint64_t> resets_in_seconds;  // from now
  std::optional<std::string> plan_type;            // at most 32 printable, non-space ASCII bytes
  std::optional<std::uint64_t> limit_window_minutes;

  // The refusal that a response of `status` with `body` reports, or none when the
  // status is not 429, the body does not read, or its error is of another kind.
  static std::optional<UsageLimit> parse(std::uint16_t status, std::string_view body);

  bool operator==(const UsageLimit&) const = default;
};

// Why the Codex login cannot be used.
class LoginError {
 public:
  enum class Kind { Missing, Unreadable, Mode, Field, Expiring };

  static LoginError missing(std::filesystem::path path);
  static LoginError unreadable(std::filesystem::path path, std::string message);
  static LoginError mode(std::string mode);
  static LoginError field(std::string label);
  static LoginError expiring(std::uint64_t seconds);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // The reader's message (Unreadable), the "auth_mode" value (Mode) or the missing
  // field's label (Field).
  const std::string& text() const { return text_; }
  std::uint64_t seconds() const { return seconds_; }

  // "no Codex login at {}; sign in with Codex first", "can't read {}: {}", "the
  // Codex login uses {}, not a ChatGPT sign-in", "the Codex login has no {}" or "the
  // Codex access token expires in {} s; run any Codex command to refresh it, then
  // retry".
  std::string display() const;

  bool operator==(const LoginError&) const = default;

 private:
  Kind kind_ = Kind::Missing;
  std::filesystem::path path_;
  std::string text_;
  std::uint64_t seconds_ = 0;
};

struct Login {
  std::string access_token;
  std::string account_id;
  std::optional<std::uint64_t> expires_at;  // the token's "exp" claim

  // CODEX_HOME when set and not empty, made absolute against the working folder
  // (unchanged when that fails).
  static std::optional<std::filesystem::path> home_override();
  // The override, else ".codex" in the user's folder; none without either.
  static std::optional<std::filesystem::path> home();
  // "auth.json" in `home()`.
  static std::optional<std::filesystem::path> default_path();
  // Reads and checks the login file, expiry included.
  static std::expected<Login, LoginError> load(const std::filesystem::path& path);
  // Reads a login file's text without checking the expiry. A syntax error is
  // Unreadable with an empty path.
  static std::expected<Login, LoginError> parse(std::string_view text);
};

}  // namespace codex_transport::codex
