#pragma once
// The local provider chain: each step of the step loop generated on whatever model
// access this computer has, in a fixed order (the Codex login, Claude Code, the
// cloud lane). Providers that the capacity book still holds refused are left out
// when the chain is built; when a step fails on the current provider, the same step
// is asked of the next one and the chain stays there for later steps. Refusals met
// on the way are booked so that later runs skip the provider until they lift.
//
// A chain belongs to one run and is driven from one thread at a time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_transport/codex.h"
#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/failover.h"
#include "pellumbrix_loop/models.h"
#include "platform/clock.h"
#include "quorb/lanes/cloud.h"

namespace quorb::local_chain {

// The prompt as sent to the cloud gateway: unchanged up to 45,056 bytes, else its
// head and tail around a note that earlier observations were compacted.
std::string gateway_prompt(std::string_view prompt);
// "codex:" before the model name, once; an empty name stays empty.
std::string codex_model_label(std::string_view model);

// One lane of a chain: a generator that notes its refusals, with the names the
// chain and its caller need.
class ChainLane : public pellumbrix_loop::failover::Lane {
 public:
  // "codex", "claude" or "velquarine".
  virtual std::string_view name() const = 0;
  // The capacity-book provider of the lane.
  virtual pellumbrix_loop::capacity::Provider book_provider() const = 0;
  // Where the lane's prompts go.
  virtual std::string recipient() const = 0;
};

class LocalProvider final : public ChainLane {
 public:
  enum class Case : std::uint8_t { Codex, Claude, Cloud };

  static std::unique_ptr<LocalProvider> codex(std::shared_ptr<pellumbrix_loop::failover::Refusing> transport,
                                              std::unique_ptr<pellumbrix_loop::models::CodexGenerator> generator,
                                              std::string base_url);
  static std::unique_ptr<LocalProvider> claude(std::unique_ptr<pellumbrix_loop::failover::ClaudeLane> lane);
  static std::unique_ptr<LocalProvider> cloud(std::unique_ptr<cloud::CloudLane> lane);

  Case which() const { return case_; }
  std::string_view name() const override;
  pellumbrix_loop::capacity::Provider book_provider() const override;
  std::string recipient() const override;
  // The sentence that says what runs the provider.
  std::string runs_on() const;

  pellumbrix_loop::models::Generated generate(std::string_view system, std::string_view prompt) override;
  std::optional<pellumbrix_loop::capacity::Refusal> refusal() override;

 private:
  explicit LocalProvider(Case which) : case_(which) {}
  Case case_;
  std::shared_ptr<pellumbrix_loop::failover::Refusing> codex_transport_;
  std::unique_ptr<pellumbrix_loop::models::CodexGenerator> codex_;
  std::string codex_base_url_;
  std::unique_ptr<pellumbrix_loop::failover::ClaudeLane> claude_;
  std::unique_ptr<cloud::CloudLane> cloud_;
};

class GeneratorChain final : public pellumbrix_loop::models::Generate {
 public:
  GeneratorChain(std::vector<std::unique_ptr<ChainLane>> lanes, std::optional<std::filesystem::path> capacity_folder,
                 std::vector<pellumbrix_loop::capacity::Refusal> refused);

  pellumbrix_loop::models::Generated generate(std::string_view system, std::string_view prompt) override;

  // The current provider's name, or "none" past the last one.
  std::string provider() const;
  std::vector<std::string> recipients() const;
  std::size_t current() const { return current_; }
  std::size_t size() const { return lanes_.size(); }
  const std::vector<pellumbrix_loop::capacity::Refusal>& refused() const { return refused_; }

 private:
  std::vector<std::unique_ptr<ChainLane>> lanes_;
  std::optional<std::filesystem::path> capacity_folder_;
  std::size_t current_ = 0;
  std::vector<pellumbrix_loop::capacity::Refusal> refused_;
};

using LocalGenerator = GeneratorChain;

// What the builder reaches the outside with; tests aim it at 127.0.0.1.
struct ChainSettings {
  codex_transport::codex::CodexSettings codex;
  std::function<std::uint64_t()> unix_clock = pellumbrix_loop::failover::unix_now;
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();
};

std::expected<std::unique_ptr<LocalGenerator>, std::string> local_generator_for(
    std::string_view session, std::optional<std::string> codex_model, std::optional<std::string> codex_reasoning,
    bool include_claude, std::optional<std::string> claude_model, const ChainSettings& settings = {});
std::expected<std::unique_ptr<LocalGenerator>, std::string> local_generator(std::string_view session,
                                                                            std::optional<std::string> codex_model,
                                                                            std::optional<std::string> codex_reasoning,
                                                                            const ChainSettings& settings = {});

}  // namespace quorb::local_chain
