/*
 * Builds the delegate's Orwick client by passing the caller's lookup, the `.velquarine` folder and
 * a settings step to the route resolution, which gets the 60-second retry budget through that
 * step.
 */
#include "quorb_delegate/credentials.h"

#include "orwick/config.h"
#include "orwick/retry.h"
#include "user_home/user_home.h"

namespace quorb_delegate::credentials {

std::optional<std::filesystem::path> velquarine_dir() {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / ".velquarine";
}

orwick_hosted::Configure settings_step() {
  return [](orwick::config::Config config) {
    orwick::retry::RetryPolicy policy;
    policy.budget = orwick::duration::Duration::from_secs(60);
    config.retry(std::move(policy));
    return config;
  };
}

std::expected<orwick_hosted::Route, orwick_hosted::Error> orwick(const orwick_hosted::Lookup& lookup) {
  auto folder = velquarine_dir();
  // The folder is a required input of the resolution, so the lookup is not consulted without it.
  if (!folder) return std::unexpected(orwick_hosted::Error::unavailable("no home directory to read orwick.json from"));
  return orwick_hosted::resolve(lookup, *folder, orwick_hosted::delegate_base(), settings_step());
}

}  // namespace quorb_delegate::credentials
