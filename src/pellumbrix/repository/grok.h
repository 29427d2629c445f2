#pragma once
// One repository turn on Grok Build over the Agent Client Protocol. Under full
// access Grok Build runs with the owner's login environment, approves its tools
// itself and meets the hook checks through a hook plugin; under any other access
// it is contained (`contain`): it runs inside the engine boundary with a private
// Grok home and a sign-in of its own, an API key or a copy of the user's login
// file that is removed again once the session is closed.
//
// Runs on the stage runner's thread; `contain` blocks it for its file work.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pellumbrix/repository/devin.h"
#include "quorb_boundary/boundary.h"

namespace pellumbrix::repository::grok {

// The model "default" runs as when Grok Build signs in with an API key.
inline constexpr std::string_view api_key_default_model = "grok-4.7";
// The least remaining lifetime of a copied sign-in, in seconds.
inline constexpr std::int64_t login_threshold = 2'400;

// A contained Grok Build launch. It owns the boundary (and with it the scratch
// folder, the Grok home and the login copy) until it is dropped; `release`
// removes the login copy at once, and dropping does too.
class Contained {
 public:
  Contained(quorb_boundary::boundary::Boundary boundary, std::filesystem::path program,
            std::vector<std::string> arguments, devin::Pairs environment, nlohmann::ordered_json evidence,
            std::optional<std::filesystem::path> login_copy, std::optional<std::filesystem::path> marker);
  Contained(Contained&&) noexcept;
  Contained& operator=(Contained&&) noexcept;
  ~Contained();

  quorb_boundary::boundary::Boundary boundary;
  std::filesystem::path program;  // the boundary's sandbox runner
  std::vector<std::string> arguments;
  devin::Pairs environment;
  platform::json::Box evidence;  // the containment record

  // Removes the login copy and the note that names it.
  void release();

 private:
  std::optional<std::filesystem::path> login_copy_;
  std::optional<std::filesystem::path> marker_;
};

// Contains a Grok Build launch of `program` with `arguments` for the run, or says
// why it cannot be.
std::expected<Contained, std::string> contain(Host& host, const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const devin::Services& services = {});

// Creates `path` (never over an existing entry, links included) with mode 0600
// and writes all of `bytes`.
std::error_code write_private(const std::filesystem::path& path, std::string_view bytes);

// The variable's value in this process's environment, read now; none when unset.
std::optional<std::string> login_variable(std::string_view name);

// The `grok` program on this computer.
std::optional<std::filesystem::path> binary();

// One Grok Build turn: the ended record, or a provider refusal.
TurnResult turn(const std::filesystem::path& program, Host& host, const quorb::task::adapter::Route& route,
                const recipe::Recipe* recipe, const devin::Services& services = {});

}  // namespace pellumbrix::repository::grok
