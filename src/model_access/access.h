#pragma once
// The user's model access: their provider keys and whose keys pay, and what those
// keys open. `Access::paid` says who paid and which keys took part (by print);
// `Access::chat` turns the keys into OpenAI-compatible chat doors for a model.
//
// `current` gives a copy of the process-wide access. The slot starts empty and
// nothing in the program fills it, so every caller sees mode "ours" with no keys.
// Readers hold the slot's shared lock only while they copy it; any thread may call
// `current`. An `Access` and its answers are values the caller owns; a `ChatDoor`
// holds its own copy of the key, zeroed when the door goes away.
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model_access/model_access.h"
#include "orwick/config.h"

namespace model_access {

// The providers' addresses. The defaults are the public services; tests and
// private deployments pass their own.
struct Endpoints {
  std::string openrouter_origin = "https://openrouter.ai";
  std::string openrouter_api = "https://openrouter.ai/api/v1";  // OpenAI-compatible base
  std::string vercel_origin = "https://ai-gateway.vercel.sh";
  std::string vercel_api = "https://ai-gateway.vercel.sh/v1";  // OpenAI-compatible base
  std::string vantelby_api = "https://api.vantelby.com";       // the decision vendor's API
};

// Why the user's keys cannot serve a request. `line` is the sentence shown to the
// user.
struct Failure {
  struct KeyRefused {
    Provider provider;
  };
  struct OutOfCredits {
    Provider provider;
  };
  struct RateLimited {
    Provider provider;
  };
  struct Unusable {
    std::string what;
  };
  struct Unreachable {
    Provider provider;
  };
  std::variant<KeyRefused, OutOfCredits, RateLimited, Unusable, Unreachable> value;

  std::string line() const;
};

namespace access {

inline constexpr std::string_view kDefaultChatModel = "openai/text-embedding-3-small";

// The models a chat request wants doors for.
struct ChatModels {
  struct Both {
    std::string first;
    std::string second;
  };
  struct Named {
    std::string model;
  };
  struct Default {};
  std::variant<Both, Named, Default> value;
};

// One OpenAI-compatible endpoint that a user key opens for a model.
struct ChatDoor {
  std::string model;
  ApiKey key;
  Provider provider;
  std::string base;
};

// The user's keys open no door; displayed as the failure's line.
struct NoDoor {
  Failure failure;
  std::string line() const { return failure.line(); }
};
std::ostream& operator<<(std::ostream& out, const NoDoor& no_door);

using ChatAnswer = std::expected<std::vector<ChatDoor>, NoDoor>;

// The decision doors the user's keys open, joined into one failover exchange.
struct DecisionDoors {
  // A 30-second time-out, the failover as exchange, the vendor's API as base URL.
  orwick::config::Config config;
  std::vector<Provider> providers;  // of each door, in door order
  std::string fingerprint;          // the print of the primary door's key
  Provider primary = Provider::vantelby;
};

using DecisionAnswer = std::expected<DecisionDoors, NoDoor>;

struct Access {
  Keys keys;
  Mode mode = Mode::ours;

  // Mode mine: "theirs" with the print of each provider's first key, in provider
  // order. Mode ours: "ours" and no prints.
  std::pair<Paid, std::vector<KeyPrint>> paid() const;

  // Mode ours: none. Otherwise the doors for each model in turn, OpenRouter before
  // the Vercel AI Gateway (which serves no "stealth/" or "openrouter/" model), or
  // NoDoor naming the first model when the keys open none.
  std::optional<ChatAnswer> chat(const ChatModels& models, const Endpoints& endpoints = {}) const;

  // Mode ours: none. Otherwise one door per provider with a key, in the order
  // vantelby (the vendor's API), vercel (the gateway's decision path), openrouter
  // (its decisions endpoint), the first the primary and the others its fallbacks;
  // NoDoor naming Orwick when there is none.
  std::optional<DecisionAnswer> decisions(const Endpoints& endpoints = {}) const;
};

}  // namespace access

// A copy of the process-wide access, or the empty access (no keys, mode ours).
access::Access current();

// Replaces the process-wide access (none empties it). For tests only: nothing in
// the program fills the access.
void set_current_for_tests(std::optional<access::Access> access);

}  // namespace model_access
