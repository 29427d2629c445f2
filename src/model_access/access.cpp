/*
 * Works out which doors the user's keys open, and words the failure when they open none. In `chat`
 * and `decisions` an empty optional means the user's keys are not in play, while `NoDoor` means
 * they should pay but open nothing; callers must keep the two apart. Both work only on the
 * `Access` they are called on, so replacing the process-wide value doesn't disturb a copy already
 * taken.
 */
#include "model_access/access.h"

#include <fmt/format.h>

#include <mutex>
#include <ostream>
#include <shared_mutex>

#include "orwick/doors.h"

namespace model_access {
namespace {

// The process-wide access. Nothing in the program writes it; readers take the
// shared lock only to copy it.
struct Slot {
  std::shared_mutex lock;
  std::optional<access::Access> value;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

std::string Failure::line() const {
  struct Line {
    std::string operator()(const KeyRefused& f) const {
      return fmt::format("Your {} key was refused. Update it in Settings.", display_name(f.provider));
    }
    std::string operator()(const OutOfCredits& f) const {
      return fmt::format("Your {} account is out of credits. Add credits there, or switch to Velquarine in Settings.",
                         display_name(f.provider));
    }
    std::string operator()(const RateLimited& f) const {
      return fmt::format("{} is rate-limiting your key; try again shortly.", display_name(f.provider));
    }
    std::string operator()(const Unusable& f) const { return fmt::format("Your keys can't use {}.", f.what); }
    std::string operator()(const Unreachable& f) const {
      return fmt::format("Couldn't reach {}; try again.", display_name(f.provider));
    }
  };
  // `Line` has one overload per alternative, so adding a failure kind without its sentence doesn't
  // compile.
  return std::visit(Line{}, value);
}

namespace access {

std::ostream& operator<<(std::ostream& out, const NoDoor& no_door) { return out << no_door.line(); }

std::pair<Paid, std::vector<KeyPrint>> Access::paid() const {
  if (mode == Mode::ours) return {Paid::ours, {}};
  std::vector<KeyPrint> prints;
  for (Provider provider : kProviders) {
    if (const ApiKey* key = keys.get(provider)) prints.push_back({provider, key->fingerprint()});
  }
  return {Paid::theirs, std::move(prints)};
}

std::optional<ChatAnswer> Access::chat(const ChatModels& models, const Endpoints& endpoints) const {
  if (mode == Mode::ours) return std::nullopt;

  std::vector<std::string> names;
  if (const auto* both = std::get_if<ChatModels::Both>(&models.value)) {
    // Each branch leaves at least one name, which `names.front()` in the failure below relies on.
    names = {both->first, both->second};
  } else if (const auto* named = std::get_if<ChatModels::Named>(&models.value)) {
    names = {named->model};
  } else {
    names = {std::string(kDefaultChatModel)};
  }

  std::vector<ChatDoor> doors;
  for (const std::string& model : names) {
    // Doors are grouped by model: models A and B with both keys give A at OpenRouter, A at Vercel,
    // B at OpenRouter, B at Vercel. A vantelby key opens no chat door.
    for (Provider provider : {Provider::openrouter, Provider::vercel}) {
      const ApiKey* key = keys.get(provider);
      if (key == nullptr) continue;
      if (provider == Provider::vercel && (model.starts_with("stealth/") || model.starts_with("openrouter/"))) {
        continue;
      }
      // Needed when `Both` names the same model twice, which would otherwise list each door twice.
      bool already = false;
      for (const ChatDoor& d : doors) already = already || (d.provider == provider && d.model == model);
      if (already) continue;
      doors.push_back(ChatDoor{model, *key, provider,
                               provider == Provider::openrouter ? endpoints.openrouter_api : endpoints.vercel_api});
    }
  }
  if (doors.empty()) return ChatAnswer(std::unexpected(NoDoor{Failure{Failure::Unusable{names.front()}}}));
  return ChatAnswer(std::move(doors));
}

std::optional<DecisionAnswer> Access::decisions(const Endpoints& endpoints) const {
  if (mode == Mode::ours) return std::nullopt;
  struct Row {
    Provider provider;
    std::string door;
    std::string url;
    orwick::doors::Naming naming;
  };
  // Row order is failover order, so moving a row changes which provider is primary.
  const Row rows[] = {
      {Provider::vantelby, endpoints.vantelby_api, endpoints.vantelby_api, orwick::doors::Naming::Canonical},
      {Provider::vercel, endpoints.vercel_origin, endpoints.vercel_origin + "/vantelby/v1/kelthorne",
       orwick::doors::Naming::Gateway},
      {Provider::openrouter, endpoints.openrouter_origin, endpoints.openrouter_origin + "/api/alpha/decisions",
       orwick::doors::Naming::OpenRouter},
  };
  std::vector<orwick::doors::Door> doors;
  std::vector<Provider> providers;
  for (const Row& row : rows) {
    const ApiKey* key = keys.get(row.provider);
    if (key == nullptr) continue;
    doors.push_back(orwick::doors::Door::make(row.door, row.url, row.naming,
                                              orwick::doors::DoorKey::own(std::string(key->text()))));
    // Filled in step with `doors`, so the same index means the same door in both until the primary
    // is taken out.
    providers.push_back(row.provider);
  }
  if (doors.empty()) return DecisionAnswer(std::unexpected(NoDoor{Failure{Failure::Unusable{"Orwick"}}}));
  // `Failover` takes the primary apart from its fallbacks. The erase drops the moved-from door,
  // which would otherwise head the fallback list. With only vercel and openrouter keys, vercel is
  // primary and openrouter the one fallback.
  orwick::doors::Door primary = std::move(doors.front());
  doors.erase(doors.begin());
  orwick::config::Config config;
  config.timeout(orwick::duration::Duration::from_secs(30))
      .exchange(orwick::doors::exchange(orwick::doors::Failover(std::move(primary), std::move(doors))))
      .base_url(endpoints.vantelby_api);
  // `providers` still includes the primary, and its front has a key because the loop found one, so
  // `get` isn't null here. It is copied, not moved, because the members after it still read it.
  DecisionDoors answer{std::move(config), providers, keys.get(providers.front())->fingerprint(), providers.front()};
  return DecisionAnswer(std::move(answer));
}

}  // namespace access

void set_current_for_tests(std::optional<access::Access> access) {
  Slot& s = slot();
  std::unique_lock lock(s.lock);
  s.value = std::move(access);
}

access::Access current() {
  Slot& s = slot();
  std::shared_lock lock(s.lock);
  // An empty slot reads as a default `Access`: no keys, mode ours. The result is copied before
  // `lock` is released, so a replacement can't happen halfway through.
  if (!s.value) return access::Access{};
  return *s.value;
}

}  // namespace model_access
