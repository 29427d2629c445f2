/*
 * Turns a provider name and a model slug into a ready generator, paired with labels naming the
 * endpoint and model that receive the prompts. `build_generator` picks one builder by provider;
 * the single-provider builders end in `single_generator`, while the local chain wraps its own
 * object and supplies its own labels. Set-up failures come back as `Error` values, so a caller
 * holds either a complete pair or a reason. Afterwards `Generator` forwards each call to whichever
 * of its two pointers was filled.
 */
#include "pellumbrix/generator.h"

#include <fmt/format.h>
#include <unistd.h>

#include "codex_transport/codex.h"
#include "openrouter/openrouter.h"
#include "pellumbrix_loop/claude.h"
#include "pellumbrix_loop/door.h"
#include "pellumbrix_loop/vertex.h"

namespace pellumbrix {

namespace gen_models = pellumbrix_loop::models;

gen_models::Generated Generator::generate(std::string_view system, std::string_view prompt) {
  // Each constructor fills one pointer and leaves the other null, so testing `chain_` is enough to
  // choose. A `Generator` built from a null pointer would break the unchecked `single_` call
  // below.
  if (chain_) return chain_->generate(system, prompt);
  return single_->generate(system, prompt);
}

void Generator::warm(std::string_view system) {
  if (single_) single_->warm(system);
}

std::optional<gen_models::Exhausted> Generator::exhausted() const {
  return chain_ ? chain_->exhausted() : single_->exhausted();
}

std::string cache_key(std::string_view task) {
  // The key depends on task and process only, not on the model: two generators built for one task
  // in the same process share it.
  return fmt::format("pellumbrix-{}-{}", task, static_cast<std::uint32_t>(::getpid()));
}

std::string last_segment(std::string_view slug) {
  const auto slash = slug.rfind('/');
  // "openai/gpt-6-sol" gives "gpt-6-sol"; a slug that ends in "/" gives an empty string.
  return std::string(slash == std::string_view::npos ? slug : slug.substr(slash + 1));
}

std::string openrouter_model(std::string_view slug) {
  if (slug.find('/') != std::string_view::npos) return std::string(slug);
  // "gpt-6-sol" becomes "openai/gpt-6-sol", while a slug that already names a vendor passes
  // through unchanged.
  return fmt::format("openai/{}", slug);
}

std::string run_model(std::string_view slug, std::string_view provider) {
  if (provider == "claude") return pellumbrix_loop::claude::alias(slug);
  return std::string(slug);
}

namespace {

BuiltGenerator single_generator(gen_models::AnyGenerator::Variant variant, std::string label) {
  BuiltGenerator built;
  built.generator = std::make_unique<Generator>(std::make_unique<gen_models::AnyGenerator>(std::move(variant)));
  built.recipients.push_back(std::move(label));
  return built;
}

Result<BuiltGenerator> local_build(std::string_view model, const GeneratorRequest& request) {
  if (request.private_knowledge) {
    // clang-format off
    return std::unexpected(Error::refused("private knowledge delivery through the local chain is not supported: its gateway fallback has no exact endpoint binding"));
    // clang-format on
  }
  auto chain = quorb::local_chain::local_generator(cache_key(request.task), last_segment(model), request.effort);
  if (!chain) return std::unexpected(Error::unavailable(std::move(chain.error())));
  BuiltGenerator built;
  // The recipients are read before the chain is moved into the `Generator` below; after that move
  // `*chain` no longer holds it.
  built.recipients = (*chain)->recipients();
  built.generator = std::make_unique<Generator>(std::move(*chain));
  return built;
}

Result<BuiltGenerator> door_build(std::string_view model, const GeneratorRequest& request) {
  std::string key = cache_key(request.task);
  if (request.private_knowledge) {
    // clang-format off
    return std::unexpected(Error::refused("private knowledge delivery through the door provider requires an exact endpoint binding and is not supported by this profile"));
    // clang-format on
  }
  auto transport = pellumbrix_loop::door::DoorTransport::from_env();
  if (!transport) return std::unexpected(Error::unavailable(transport.error().message()));
  auto generator = std::make_shared<pellumbrix_loop::door::DoorGenerator>(std::move(*transport), std::string(model),
                                                                          request.effort, std::move(key));
  // The stop token goes in while the concrete type is still at hand, before the pointer is wrapped
  // in the variant.
  generator->stop = request.stop;
  return single_generator(std::move(generator), fmt::format("door:unused-for-public-knowledge#{}", model));
}

Result<BuiltGenerator> vertex_build(std::string_view model, const GeneratorRequest& request) {
  auto generator = pellumbrix_loop::vertex::VertexGenerator::from_env(std::string(model), request.effort);
  if (!generator) return std::unexpected(Error::unavailable(generator.error().message()));
  // Built as a statement of its own because it reads `base_url`, and the next statement moves the
  // generator out. Inside that call the order of evaluating the arguments would not be fixed.
  std::string label = fmt::format("vertex:{}#{}", generator->base_url, model);
  return single_generator(std::make_shared<pellumbrix_loop::vertex::VertexGenerator>(std::move(*generator)),
                          std::move(label));
}

Result<BuiltGenerator> claude_build(std::string_view model, const GeneratorRequest& request) {
  auto generator = pellumbrix_loop::claude::ClaudeGenerator::from_env(model, request.effort);
  if (!generator) return std::unexpected(Error::unavailable(generator.error().message()));
  (*generator)->set_stop(request.stop);
  // The label carries the alias that is run, not the slug asked for, together with the path of the
  // program.
  std::string label = fmt::format("claude:{}#{}", (*generator)->binary().string(),
                                  pellumbrix_loop::claude::alias(model));
  return single_generator(std::shared_ptr<pellumbrix_loop::claude::ClaudeGenerator>(std::move(*generator)),
                          std::move(label));
}

Result<BuiltGenerator> openrouter_build(std::string_view model, const GeneratorRequest& request) {
  const std::string routed = openrouter_model(model);
  auto config = openrouter::Config::from_env();
  if (!config) return std::unexpected(Error::unavailable(config.error().message()));
  // Taken from the config before `Client::make` consumes it, and from `routed`, so the label shows
  // the same model name the generator is given.
  std::string label = fmt::format("openrouter:{}#{}", config->base_url, routed);
  auto client = openrouter::Client::make(std::move(*config));
  if (!client) return std::unexpected(Error::unavailable(client.error().message()));
  return single_generator(gen_models::OpenRouterGenerator(std::move(*client), routed, request.effort),
                          std::move(label));
}

Result<BuiltGenerator> codex_build(std::string_view model, const GeneratorRequest& request) {
  auto login = codex_transport::codex::Login::default_path();
  if (!login)
    return std::unexpected(Error::unavailable("no Codex login: can't find ~/.codex/auth.json; run `codex login`"));
  std::string key = cache_key(request.task);
  // `key` is passed on here and kept, since the generator below takes the same key.
  auto transport = codex_transport::codex::CodexTransport::make(*login, key);
  if (!transport) {
    return std::unexpected(Error::unavailable(
        fmt::format("the Codex login can't be used: {}; run `codex login`", transport.error().message())));
  }
  // The vendor prefix is dropped, and both the label and the generator use the shortened name.
  const std::string name = last_segment(model);
  std::string label = fmt::format("codex:{}#{}", transport->url(), name);
  gen_models::CodexGenerator generator;
  generator.transport = std::make_shared<codex_transport::codex::CodexTransport>(std::move(*transport));
  generator.model = name;
  generator.cache_key = std::move(key);
  generator.effort = request.effort;
  generator.context.stop = request.stop;
  return single_generator(std::move(generator), std::move(label));
}

}  // namespace

Result<BuiltGenerator> build_generator(std::string_view model, const GeneratorRequest& request) {
  if (request.provider == "local") return local_build(model, request);
  if (request.provider == "door") return door_build(model, request);
  if (request.provider == "vertex") return vertex_build(model, request);
  if (request.provider == "claude") return claude_build(model, request);
  if (request.provider == "openrouter") return openrouter_build(model, request);
  // Codex is the fallback: any provider name not matched exactly above, an empty one included,
  // lands here without an error, so names must be checked before this call.
  return codex_build(model, request);
}

}  // namespace pellumbrix
