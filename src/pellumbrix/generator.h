#pragma once
// The benchmark run's coding model: `Generator` is the one value through which the
// step loop reaches the provider that `--provider` names, either a single provider
// generator or the local chain of lanes (which moves to its next lane when a step
// fails and stays there). `build_generator` makes one for a model slug and returns
// it with its recipient labels, the exact endpoints and models that will see the
// prompts.
//
// The stop token handed to the builder cuts short the calls that can be cancelled
// (the Codex exchange and the `claude` program); the other providers end their
// call at their own time-out. A generator is driven from one thread at a time.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellumbrix/error.h"
#include "pellumbrix_loop/models.h"
#include "quorb/lanes/local_chain.h"

namespace pellumbrix {

class Generator final : public pellumbrix_loop::models::Generate {
 public:
  explicit Generator(std::unique_ptr<pellumbrix_loop::models::AnyGenerator> single) : single_(std::move(single)) {}
  explicit Generator(std::unique_ptr<quorb::local_chain::LocalGenerator> chain) : chain_(std::move(chain)) {}

  pellumbrix_loop::models::Generated generate(std::string_view system, std::string_view prompt) override;
  // Forwards to the provider generator (only `claude` acts on it); nothing for the chain.
  void warm(std::string_view system) override;
  std::optional<pellumbrix_loop::models::Exhausted> exhausted() const override;

  // The local chain, when this is one.
  const quorb::local_chain::LocalGenerator* chain() const { return chain_.get(); }

 private:
  std::unique_ptr<pellumbrix_loop::models::AnyGenerator> single_;
  std::unique_ptr<quorb::local_chain::LocalGenerator> chain_;
};

// What a build needs of the run's options.
struct GeneratorRequest {
  std::string_view task;
  std::string_view provider;
  std::optional<std::string> effort;
  bool private_knowledge = false;
  std::stop_token stop;
};

struct BuiltGenerator {
  std::unique_ptr<Generator> generator;
  std::vector<std::string> recipients;
};

// "pellumbrix-{task}-{pid}".
std::string cache_key(std::string_view task);
// The last "/"-separated piece of a slug (all of it without a "/").
std::string last_segment(std::string_view slug);
// The OpenRouter model of a slug: itself with a "/", else "openai/{}".
std::string openrouter_model(std::string_view slug);
// The model a provider runs for a model slug, as the run's header and records name
// it: claude runs its alias ("gpt-6.1-sol" and "gpt-6-sol" run "opus"); every other
// provider runs the slug itself (codex and openrouter only spell it their way).
std::string run_model(std::string_view slug, std::string_view provider);

// The generator of `model` on the request's provider, or the build error: a login,
// key or program the provider needs and cannot find or use is `Unavailable`, private
// knowledge on a provider that cannot bind its endpoint `Refused`.
Result<BuiltGenerator> build_generator(std::string_view model, const GeneratorRequest& request);

}  // namespace pellumbrix
