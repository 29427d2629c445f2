#pragma once
// The two proposers of a harvest, each one model call per `propose`:
//
//   - `CodexProposer` asks the Codex backend through the operator's Codex login for
//     one call of the `knowledge_entries` function tool, prices it by list price
//     and retries transient failures itself (at most four attempts, with waits of
//     2, 4 and 8 s on the clock of its `Endpoints`);
//   - `OpenRouterProposer` asks OpenRouter's chat completions for a structured
//     reply of the same schema; OpenRouter reports the billed cost.
//
// `AnyProposer` holds either and forwards to it. Every failure of a call ends with
// " (the call cost {})" and the cost's description. A proposer keeps no state that
// a call changes: several calls may run in turn or at once. Where they reach their
// services comes from `Endpoints`, which tests point at loopback servers.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codex_transport/codex.h"
#include "codex_transport/transport.h"
#include "knowledge/harvest.h"
#include "openrouter/openrouter.h"
#include "platform/clock.h"

namespace knowledge::harvest {

// Where the harvest's model calls go and the clock their waits are measured on.
struct Endpoints {
  codex_transport::codex::CodexSettings codex;
  // OpenRouter's base address; none: the configuration's own.
  std::optional<std::string> openrouter_base_url;
  const platform::clock::Clock* clock = &platform::clock::real();
};

// The description of the function tool the Codex proposer offers (59 characters).
inline constexpr std::string_view tool_description = "Give the proposed knowledge-base entries, or an empty list.";

class CodexProposer final : public Propose {
 public:
  // The proposer of the Codex login found by `Login::default_path`: "no Codex login:
  // can't find ~/.codex/auth.json; run `codex login`", or "the Codex login can't be
  // used: {}; run `codex login`". `model` keeps the part after its last "/".
  static std::expected<CodexProposer, std::string> from_login(std::string_view model, const Endpoints& endpoints = {});

  std::expected<Proposed, std::string> propose(std::string_view system, std::string_view user) const override;
  std::string model() const override { return model_; }

  // The request one call sends at every attempt.
  codex_transport::transport::Request request(std::string_view system, std::string_view user) const;
  const codex_transport::codex::CodexTransport& transport() const { return transport_; }
  const std::optional<std::string>& effort() const { return effort_; }

 private:
  CodexProposer(codex_transport::codex::CodexTransport transport, std::string model,
                const platform::clock::Clock& clock)
      : transport_(std::move(transport)), model_(std::move(model)), clock_(&clock) {}

  codex_transport::codex::CodexTransport transport_;
  std::string model_;
  std::optional<std::string> effort_;  // none for every harvest
  const platform::clock::Clock* clock_;
};

class OpenRouterProposer final : public Propose {
 public:
  // The proposer of OpenRouter's key (OPENROUTER_API_KEY or the key file); the
  // configuration's or the client's error text otherwise. `model` is kept whole.
  static std::expected<OpenRouterProposer, std::string> from_env(std::string_view model,
                                                                 const Endpoints& endpoints = {});
  OpenRouterProposer(openrouter::Client client, std::string model)
      : client_(std::move(client)), model_(std::move(model)) {}

  std::expected<Proposed, std::string> propose(std::string_view system, std::string_view user) const override;
  std::string model() const override { return model_; }

 private:
  openrouter::Client client_;
  std::string model_;
};

// Either proposer; its `propose` is the held one's.
class AnyProposer final : public Propose {
 public:
  AnyProposer(CodexProposer codex) : held_(std::move(codex)) {}
  AnyProposer(OpenRouterProposer openrouter) : held_(std::move(openrouter)) {}

  std::expected<Proposed, std::string> propose(std::string_view system, std::string_view user) const override;
  std::string model() const override;
  // "codex" or "openrouter".
  std::string_view provider() const;

 private:
  std::variant<CodexProposer, OpenRouterProposer> held_;
};

// The proposer of a provider name: "codex" or "openrouter"; "--provider wants codex
// or openrouter, not {}" for any other, or the proposer's own error.
std::expected<AnyProposer, std::string> proposer_for(std::string_view provider, std::string_view model,
                                                     const Endpoints& endpoints = {});

}  // namespace knowledge::harvest
