/*
 * Decides which way decision calls travel and builds a client for that way. `resolve` first lets
 * the user's model access settle the matter through `theirs`; otherwise the mode from `route`, the
 * presence of a local key and the hosted switch lead to `ours`, `orwick_first`, `with_backups` or
 * `hosted`. Each of these ends in `build_client` and returns the client with a `Via` that tells
 * the user which way was chosen. Variables are read through the `Lookup` passed in, and nothing is
 * cached here between calls.
 */
#include "orwick_hosted/resolve.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <utility>

#include "orwick_hosted/hosted.h"
#include "orwick_hosted/relay.h"
#include "orwick_hosted/shadow.h"
#include "orwick_hosted/velquarine.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/text.h"
#include "platform/wipe.h"
#include "user_home/key_files.h"
#include "user_home/user_home.h"

namespace orwick_hosted {
namespace {

using orwick::config::Config;
using orwick::duration::Duration;
namespace doors = orwick::doors;

// `route` knows the words "orwick" and "legacy", and `ours` knows "sorvane"; any other value acts
// as if the variable were unset.
constexpr std::string_view kDecisions = "VELQUARINE_DECISIONS";
constexpr std::string_view kDecisionsUrl = "VELQUARINE_DECISIONS_URL";
constexpr std::string_view kHostedSwitch = "VELQUARINE_ORWICK_HOSTED";
constexpr std::string_view kRelayVariable = "VELQUARINE_ORWICK_RELAY";
constexpr std::string_view kWorkerVariable = "VELQUARINE_ORWICK_WORKER";
constexpr std::string_view kVendorKey = "VANTELBY_API_KEY";
// Limit of 1,048,576 bytes handed to the read of the key file.
constexpr std::size_t kVendorKeyFileBound = 1 << 20;
constexpr std::uint64_t kRouteTimeoutSecs = 30;

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// A variable tested for a word: its raw value without surrounding white space.
std::optional<std::string> word(const Lookup& lookup, std::string_view name) {
  std::optional<std::string> value = lookup(name);
  if (!value) return std::nullopt;
  // Unlike `present`, a blank value stays an empty string here; it matches none of the words it is
  // compared with, so the effect is the same as unset.
  return std::string(platform::text::trim_white_space(*value));
}

// Only the exact lower-case word counts. An unset variable, "OFF" or "0" leaves the hosted service
// on.
bool hosted_off(const Lookup& lookup) { return word(lookup, kHostedSwitch) == "off"; }

std::string decisions_url(const Lookup& lookup, const Settings& settings) {
  // A blank variable falls back to the setting. Only the variable's value loses its closing
  // slashes; the setting is returned as it stands.
  if (auto value = present(lookup(kDecisionsUrl))) return without_trailing_slashes(*value);
  return settings.decisions_api;
}

// For the default and orwick modes when no local key is found; `hosted` reports its own variant.
Error keyless_off_error() {
  return Error::unavailable(
      fmt::format("no Vantelby key here, and {}=off turns the keyless decision service off", kHostedSwitch));
}

Error hosted_off_error() {
  return Error::unavailable(
      fmt::format("no Vantelby key here, and {}=off turns the hosted decision service off", kHostedSwitch));
}

// Builds the client after `settings` got the route's own first steps.
std::expected<orwick::client::Client, Error> build_client(Config config, const Configure& configure,
                                                          std::shared_ptr<const orwick::exchange::Exchange> exchange,
                                                          std::string url, const std::string& model, bool makers_api) {
  // Runs first, so the address and model set below override the caller's choice, while other
  // options it sets, such as a time-out, stay.
  config = configure(std::move(config));
  // A null exchange leaves the configuration's own transport in place, which `theirs` and the
  // plain direct client rely on.
  if (exchange) config.exchange(std::move(exchange));
  config.base_url(std::move(url));
  config.default_model(model);
  auto client = orwick::client::Client::create(std::move(config));
  if (!client) {
    // `makers_api` changes nothing but the first word of the error text.
    return std::unexpected(Error::invalid(makers_api ? fmt::format("decisions: {}", client.error().message())
                                                     : fmt::format("Orwick: {}", client.error().message())));
  }
  return std::move(*client);
}

// Starting configuration of the routes that supply their own exchange. `configure` is applied
// later and may replace the 30 s.
Config timed_config() {
  Config config;
  config.timeout(Duration::from_secs(kRouteTimeoutSecs));
  return config;
}

// Order and shadow flag are set before the exchange becomes shared and const; a caller that needs
// another flag has to make a second exchange, as `orwick_first` does.
std::expected<std::shared_ptr<const VelquarineExchange>, Error> maker_api(std::string_view url,
                                                                          VelquarineExchange::Order order,
                                                                          bool shadow) {
  auto made = VelquarineExchange::make(url);
  if (!made) return std::unexpected(made.error());
  made->order = order;
  made->shadow = shadow;
  return std::make_shared<const VelquarineExchange>(std::move(*made));
}

struct HostedTarget {
  std::string relay;
  std::string worker;
  std::filesystem::path key_path;
};

// A variable that is set but blank counts as unset, so relay and worker can be overridden
// independently. Only the key's path is formed here; the file is not touched.
HostedTarget hosted_target(const Lookup& lookup, const std::filesystem::path& folder, const Settings& settings) {
  return HostedTarget{present(lookup(kRelayVariable)).value_or(settings.relay),
                      present(lookup(kWorkerVariable)).value_or(settings.worker),
                      folder / user_home::key_files::decision.name()};
}

}  // namespace

Lookup environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because `getenv` needs a terminated string, which a `string_view` does
    // not promise.
    const char* value = std::getenv(std::string(name).c_str());
    // A value that is not UTF-8 is treated as unset, so later code can trim and print what it
    // gets.
    if (value == nullptr || !platform::text::is_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

// For callers with nothing to add to the configuration.
Configure unchanged() {
  return [](Config config) { return config; };
}

Base engine_base(const Settings& settings) { return Base{settings.endpoints.vantelby_api, "orwick-latest"}; }
Base delegate_base(const Settings& settings) { return Base{settings.endpoints.vantelby_api, "orwick-1.13.0"}; }

std::string Via::display() const {
  // One overload for each form of `Via`; a new form without one fails to compile at the
  // `std::visit` below.
  struct Show {
    std::string operator()(const Direct& d) const { return fmt::format("Vantelby directly, key from {}", d.source); }
    std::string operator()(const Api& a) const { return fmt::format("the Velquarine decision API at {}", a.url); }
    std::string operator()(const Hosted& h) const {
      std::string_view shown = h.worker;
      // The first 8 bytes, unless the key is shorter or the cut would split a character.
      if (shown.size() > 8 && (static_cast<unsigned char>(shown[8]) & 0xC0) != 0x80) shown = shown.substr(0, 8);
      // The ellipsis is printed even when the key was short enough to be shown whole.
      return fmt::format("the Velquarine hosted decision service ({}\u2026 on {})", shown, h.relay);
    }
  };
  return std::visit(Show{}, form);
}

// Makes "set but blank" equal to "not set": " abc " gives "abc", and a value of spaces gives
// nothing.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = platform::text::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Gives nothing when the home folder is unknown; the folder itself is neither checked nor created.
std::optional<std::filesystem::path> velquarine_dir() {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / user_home::key_files::product_folder;
}

// Looks for the vendor key in the environment first and then in the key file. A file that cannot
// be read, is not a JSON object or has no usable "api_key" text counts as no key, not as an error,
// so the caller goes on to a keyless way.
std::optional<LocalKey> local_key(const Lookup& lookup, const std::filesystem::path& folder) {
  if (auto key = present(lookup(kVendorKey))) {
    // The source is the variable's name with a dollar sign. It is shown to the user later, so it
    // must never hold the key itself.
    LocalKey local{platform::SecretText(std::move(*key)), fmt::format("${}", kVendorKey)};
    return local;
  }
  const std::filesystem::path path = folder / user_home::key_files::orwick.name();
  auto text = platform::files::read_file(path, kVendorKeyFileBound, platform::files::Links::follow);
  if (!text) return std::nullopt;
  auto value = platform::json::read_text(*text);
  // Done before the parse result is checked, so the file's text is cleared also when it holds no
  // key.
  platform::wipe(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto member = value->find("api_key");
  if (member == value->end() || !member->is_string()) return std::nullopt;
  std::optional<std::string> key = present(member->get<std::string>());
  // The trimmed copy has to be taken first, because this clears the string inside the parsed
  // value.
  platform::wipe(member->get_ref<std::string&>());
  if (!key) return std::nullopt;
  return LocalKey{platform::SecretText(std::move(*key)), path.string()};
}

// The mode variable matters only for the addresses known here. A base that points anywhere else is
// always legacy, so "orwick" in the variable cannot redirect calls meant for another server.
Mode route(const Lookup& lookup, const Base& base, const Settings& settings) {
  const std::string b = without_trailing_slashes(base.url);
  // `b` has lost its closing slashes, so the addresses in the settings must be written without
  // them to match.
  if (b != settings.endpoints.vantelby_api && b != settings.decisions_api && b != decisions_url(lookup, settings)) {
    return Mode::Legacy;
  }
  const std::optional<std::string> mode = word(lookup, kDecisions);
  if (mode == "orwick") return Mode::Orwick;
  if (mode == "legacy") return Mode::Legacy;
  // Also reached with "sorvane", which `ours` reads for itself.
  return Mode::Default;
}

// `local_doors` walks the rows from top to bottom, so their order here is the order of the backup
// doors.
std::vector<doors::Fallback> fallback_table(const Settings& settings) {
  const auto& e = settings.endpoints;
  return {
      doors::Fallback{"the Vercel AI Gateway", e.vercel_origin, e.vercel_origin + "/vantelby/v1/kelthorne",
                      "AI_GATEWAY_API_KEY", doors::Naming::Gateway},
      doors::Fallback{"OpenRouter", e.openrouter_origin, e.openrouter_origin + "/api/alpha/decisions",
                      "OPENROUTER_API_KEY", doors::Naming::OpenRouter},
  };
}

// Has three outcomes: nothing when model access does not apply and `resolve` should go on, a
// route, or an error. The error is final; it does not fall back to a local key or the keyless
// service.
std::optional<std::expected<Route, Error>> theirs(const model_access::access::Access& access, const Base& base,
                                                  const Configure& configure, const Settings& settings) {
  // The user's model access is consulted only for the vendor's own address.
  if (without_trailing_slashes(base.url) != settings.endpoints.vantelby_api) return std::nullopt;
  auto answer = access.decisions(settings.endpoints);
  if (!answer) return std::nullopt;
  if (!*answer) return std::expected<Route, Error>(std::unexpected(Error::access(answer->error().line())));
  std::string names;
  for (const model_access::Provider provider : (*answer)->providers) {
    // Two providers read as "first, then second" in the text shown to the user.
    if (!names.empty()) names += ", then ";
    names += model_access::display_name(provider);
  }
  // Starts from the configuration that came with the access answer, so the 30 s of `timed_config`
  // is not applied.
  auto client = build_client(std::move((*answer)->config), configure, nullptr, base.url, base.model, false);
  if (!client) return std::expected<Route, Error>(std::unexpected(client.error()));
  return std::expected<Route, Error>(
      Route{Via{Via::Direct{fmt::format("your own keys ({})", names)}}, std::move(*client)});
}

// The keyless way through the maker's API. Of `base` only the model is used; calls go to the
// decisions address even when the base names the vendor.
std::expected<Route, Error> ours(const Lookup& lookup, const Base& base, const Configure& configure,
                                 const Settings& settings) {
  const std::string d = decisions_url(lookup, settings);
  const auto order = word(lookup, kDecisions) == "sorvane" ? VelquarineExchange::Order::sorvane
                                                           : VelquarineExchange::Order::none;
  auto exchange = maker_api(d, order, false);
  if (!exchange) return std::unexpected(exchange.error());
  auto client = build_client(timed_config(), configure, std::move(*exchange), d, base.model, true);
  if (!client) return std::unexpected(client.error());
  return Route{Via{Via::Api{d}}, std::move(*client)};
}

// Uses the local key at the vendor, with the maker's API as the backup door and a shadow exchange
// beside both. The client's address is the vendor's even when `base` names the decisions address.
std::expected<Route, Error> orwick_first(const LocalKey& key, std::optional<Duration> primary_timeout,
                                         const Lookup& lookup, const Base& base, const Configure& configure,
                                         const Settings& settings) {
  const std::string d = decisions_url(lookup, settings);
  auto backup = maker_api(d, VelquarineExchange::Order::sorvane, false);
  if (!backup) return std::unexpected(backup.error());
  const std::string& vendor = settings.endpoints.vantelby_api;
  doors::Door primary = doors::Door::make(vendor, vendor, doors::Naming::Canonical,
                                          doors::DoorKey::own(std::string(key.key.expose())));
  // The backup carries an exchange in place of a key, so the local vendor key is given to the
  // primary door alone.
  doors::Door carried = doors::Door::make(d, fmt::format("Velquarine decision API at {}", d), doors::Naming::Canonical,
                                          doors::DoorKey::carried(std::move(*backup)));
  doors::Failover failover(std::move(primary), {std::move(carried)});
  // The callers here pass no value, so the primary door gets 10 s, against the client's overall
  // time-out of 30 s.
  failover.primary_timeout = primary_timeout.value_or(Duration::from_secs(10));
  // A second exchange to the same address, since the shadow flag cannot differ within the one
  // already given to the backup door.
  auto shadow = maker_api(d, VelquarineExchange::Order::sorvane, true);
  if (!shadow) return std::unexpected(shadow.error());
  auto shadowed = std::make_shared<const Shadowed>(doors::exchange(std::move(failover)), std::move(*shadow));
  auto client = build_client(timed_config(), configure, std::move(shadowed), vendor, base.model, false);
  if (!client) return std::unexpected(client.error());
  // Fixed before any call is made, so it names the key's source even if the backup later answers.
  return Route{Via{Via::Direct{key.source}}, std::move(*client)};
}

// Without doors this is a plain client that sends the key to `base`. With them, the key moves into
// the primary door and the failover becomes the client's exchange.
std::expected<Route, Error> with_backups(const LocalKey& key, std::vector<doors::Door> doors, const Base& base,
                                         const Configure& configure) {
  if (doors.empty()) {
    // An untimed configuration: the 30 s limit is set only on the branch with backups.
    Config config;
    config.api_key(std::string(key.key.expose()));
    auto client = build_client(std::move(config), configure, nullptr, base.url, base.model, false);
    if (!client) return std::unexpected(client.error());
    return Route{Via{Via::Direct{key.source}}, std::move(*client)};
  }
  // The door gets the trimmed address as its name and the address as given for its calls.
  doors::Door primary = doors::Door::make(without_trailing_slashes(base.url), base.url, doors::Naming::Canonical,
                                          doors::DoorKey::own(std::string(key.key.expose())));
  doors::Failover failover(std::move(primary), std::move(doors));
  failover.primary_timeout = Duration::from_secs(10);
  auto client = build_client(timed_config(), configure, doors::exchange(std::move(failover)), base.url, base.model,
                             false);
  if (!client) return std::unexpected(client.error());
  return Route{Via{Via::Direct{key.source}}, std::move(*client)};
}

// Collects a door for each gateway whose key variable is filled, then the hosted service unless it
// is switched off. The list can be empty, which makes `with_backups` build a plain client.
std::vector<doors::Door> local_doors(const Lookup& lookup, const std::filesystem::path& folder,
                                     const Settings& settings) {
  std::vector<doors::Door> out;
  for (const doors::Fallback& row : fallback_table(settings)) {
    if (auto key = present(lookup(row.key_variable)))
      out.push_back(doors::Door::fallback(row, doors::DoorKey::own(std::move(*key))));
  }
  if (hosted_off(lookup)) return out;
  HostedTarget target = hosted_target(lookup, folder, settings);
  // Both texts are made before the target's strings are moved into the exchange below.
  std::string url = fmt::format("hosted decision service {} on {}", target.worker, target.relay);
  std::string name = target.relay;
  auto lazy = std::make_shared<const LazyHosted>(std::move(target.relay), std::move(target.worker),
                                                 std::move(target.key_path));
  out.push_back(doors::Door::make(name, url, doors::Naming::Canonical, doors::DoorKey::carried(std::move(lazy))));
  return out;
}

// The keyless way for the legacy mode. Unlike the lazy door in `local_doors`, key and exchange are
// made at once, so a bad key file or worker key fails the resolving and not the first call.
std::expected<Route, Error> hosted(const Lookup& lookup, const std::filesystem::path& folder, const Base& base,
                                   const Configure& configure, const Settings& settings) {
  if (hosted_off(lookup)) return std::unexpected(hosted_off_error());
  const std::string& vendor = settings.endpoints.vantelby_api;
  // Tested before the key is read, because `decision_key` creates the file when there is none; a
  // base the service does not answer for must not leave a key behind.
  if (without_trailing_slashes(base.url) != vendor) {
    return std::unexpected(Error::unavailable(
        fmt::format("no Vantelby key here, and the hosted decision service answers for {}, not {}", vendor, base.url)));
  }
  HostedTarget target = hosted_target(lookup, folder, settings);
  auto key = decision_key(target.key_path);
  if (!key) return std::unexpected(key.error());
  // Relay and worker are passed as copies, since the returned `Via` still needs them.
  auto relay = RelayExchange::make(target.relay, target.worker, *key);
  // The exchange holds its own copy by now. Wiping before the check covers the failing path as
  // well.
  platform::wipe_bytes(key->data(), key->size());
  if (!relay) return std::unexpected(relay.error());
  auto client = build_client(timed_config(), configure, std::shared_ptr<const RelayExchange>(std::move(*relay)),
                             base.url, base.model, false);
  if (!client) return std::unexpected(client.error());
  return Route{Via{Via::Hosted{std::move(target.worker), std::move(target.relay), std::move(target.key_path)}},
               std::move(*client)};
}

std::expected<Route, Error> resolve(const Lookup& lookup, const std::filesystem::path& folder, const Base& base,
                                    const Configure& configure, const Settings& settings) {
  const Mode mode = route(lookup, base, settings);
  // Takes precedence over every mode, even when the hosted service is off or a local key exists.
  if (auto own = theirs(model_access::current(), base, configure, settings)) return std::move(*own);
  switch (mode) {
    case Mode::Default:
      // By default the keyless API is used even if a local key exists; the key is looked for only
      // when the switch rules that out.
      if (hosted_off(lookup)) {
        auto key = local_key(lookup, folder);
        if (!key) return std::unexpected(keyless_off_error());
        return orwick_first(*key, std::nullopt, lookup, base, configure, settings);
      }
      return ours(lookup, base, configure, settings);
    case Mode::Orwick: {
      auto key = local_key(lookup, folder);
      // This mode turns the preference round: a local key comes first, and the keyless API serves
      // only when there is none.
      if (key) return orwick_first(*key, std::nullopt, lookup, base, configure, settings);
      if (hosted_off(lookup)) return std::unexpected(keyless_off_error());
      return ours(lookup, base, configure, settings);
    }
    case Mode::Legacy: {
      auto key = local_key(lookup, folder);
      // No key leaves only the hosted service, which checks the switch and the base itself.
      if (!key) return hosted(lookup, folder, base, configure, settings);
      std::vector<doors::Door> backups;
      // The backup doors stand in for the vendor's address only. Any other base gets the key
      // directly, with no detour to another service.
      if (without_trailing_slashes(base.url) == settings.endpoints.vantelby_api) {
        backups = local_doors(lookup, folder, settings);
      }
      return with_backups(*key, std::move(backups), base, configure);
    }
  }
  // Each case above returns, so only a value outside the enumeration gets here.
  return std::unexpected(Error::invalid("unknown decision mode"));
}

}  // namespace orwick_hosted
