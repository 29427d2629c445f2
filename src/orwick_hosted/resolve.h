#pragma once
// Decision route resolution: by which route this machine's decision requests reach
// the decision service, and the decision client wired to it.
//
// `resolve` chooses, in this order: the user's own keys as the process's model
// access opens them; then, by mode, the maker's decision API paid by the maker
// (the default without a key), the vendor's API with the user's vendor key failing
// over to the maker's API and mirrored to it now and then ("Orwick first"), the
// vendor key with gateway doors and the hosted worker as backups, or the hosted
// worker alone over a Nostr relay under the per-user decision key. A failure is an
// `Error`: its kind says what a caller may do (`Unavailable`: no route serves this
// base here), its message is the one line for the caller to show or keep.
//
// Every address the routes reach by default sits in one `Settings` record, whose
// defaults are the built-in values; the variables (VELQUARINE_DECISIONS_URL,
// VELQUARINE_ORWICK_RELAY, VELQUARINE_ORWICK_WORKER) still override them. Tests
// point every address at 127.0.0.1.
//
// A resolution keeps no state: it reads the variables (through the caller's
// lookup), `orwick.json` and, on the hosted route, `decision.key` afresh, and runs
// on the caller's thread, blocking it while it reads or creates those files.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model_access/access.h"
#include "orwick/client.h"
#include "orwick/config.h"
#include "orwick/doors.h"
#include "orwick_hosted/addresses.h"
#include "orwick_hosted/error.h"
#include "platform/secret_text.h"

namespace orwick_hosted {

// The addresses the routes reach by default.
struct Settings {
  // The vendor's public API (`vantelby_api`) and the two gateways' origins.
  model_access::Endpoints endpoints;
  // The maker's decision API.
  std::string decisions_api = std::string(maker_decisions_api);
  // The maker's relay in front of the hosted decision worker.
  std::string relay = std::string(maker_relay);
  // The hosted decision worker's x-only public key, 64 lower-case hex digits.
  std::string worker = "3c519d6a3af83a73e64c4c142990a1a378af63530f1d4a22b226b9795bbdb2a2";
};

// A variable's value by name; none when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment, where a value that is not valid UTF-8 counts as unset.
Lookup environment();

// The caller's change to the client settings; it may change anything but the
// exchange, the base URL and the default model.
using Configure = std::function<orwick::config::Config(orwick::config::Config)>;
// The identity: settings unchanged.
Configure unchanged();

// The base URL and default model the caller would use for the vendor's own service.
struct Base {
  std::string url;
  std::string model;
};
// The engine's base: the vendor's public API and "orwick-latest".
Base engine_base(const Settings& settings = {});
// The delegate door's: the same API and "orwick-1.13.0".
Base delegate_base(const Settings& settings = {});

// The user's vendor key and where it came from ("$VANTELBY_API_KEY" or the path
// of orwick.json).
struct LocalKey {
  platform::SecretText key;
  std::string source;
};

// How the chosen route reaches the service, for people.
struct Via {
  struct Direct {
    std::string source;
  };
  struct Api {
    std::string url;
  };
  struct Hosted {
    std::string worker;
    std::string relay;
    std::filesystem::path key_path;
  };
  std::variant<Direct, Api, Hosted> form;

  // "Vantelby directly, key from {}", "the Velquarine decision API at {}" or
  // "the Velquarine hosted decision service ({first 8 bytes of the worker}… on {})".
  std::string display() const;
};

struct Route {
  Via via;
  orwick::client::Client client;
};

enum class Mode { Orwick, Default, Legacy };

std::expected<Route, Error> resolve(const Lookup& lookup, const std::filesystem::path& folder, const Base& base,
                                    const Configure& configure, const Settings& settings = {});

// The user's vendor key: VANTELBY_API_KEY, else the string "api_key" of
// `orwick.json` in the folder; a file that does not read gives none, silently.
std::optional<LocalKey> local_key(const Lookup& lookup, const std::filesystem::path& folder);

// The maker's folder: ".velquarine" in the user's folder, when there is one.
std::optional<std::filesystem::path> velquarine_dir();

// The value without the Unicode white space around it; none when nothing is left.
std::optional<std::string> present(const std::optional<std::string>& value);

Mode route(const Lookup& lookup, const Base& base, const Settings& settings = {});

// The gateway table: the Vercel AI Gateway, then OpenRouter.
std::vector<orwick::doors::Fallback> fallback_table(const Settings& settings = {});

// The routes; only `resolve` needs them, tests call them one by one.
std::optional<std::expected<Route, Error>> theirs(const model_access::access::Access& access, const Base& base,
                                                  const Configure& configure, const Settings& settings = {});
std::expected<Route, Error> ours(const Lookup& lookup, const Base& base, const Configure& configure,
                                 const Settings& settings = {});
std::expected<Route, Error> orwick_first(const LocalKey& key, std::optional<orwick::duration::Duration> primary_timeout,
                                         const Lookup& lookup, const Base& base, const Configure& configure,
                                         const Settings& settings = {});
std::expected<Route, Error> with_backups(const LocalKey& key, std::vector<orwick::doors::Door> doors, const Base& base,
                                         const Configure& configure);
std::expected<Route, Error> hosted(const Lookup& lookup, const std::filesystem::path& folder, const Base& base,
                                   const Configure& configure, const Settings& settings = {});
std::vector<orwick::doors::Door> local_doors(const Lookup& lookup, const std::filesystem::path& folder,
                                             const Settings& settings = {});

}  // namespace orwick_hosted
