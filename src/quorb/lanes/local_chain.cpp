/*
 * Builds a chain of model providers and runs steps on it, moving on when one fails.
 * `local_generator_for` opens the providers this computer has, sets aside those the capacity book
 * blocks and gives the rest to a `GeneratorChain`. The chain asks its current `LocalProvider`,
 * which passes the step to the one generator of its case. After a failure the chain collects the
 * provider's refusal, books it and asks the next lane.
 */
#include "quorb/lanes/local_chain.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "pellumbrix_loop/claude.h"
#include "pellumbrix_loop/run.h"
#include "platform/text.h"
#include "user_home/user_home.h"

namespace quorb::local_chain {

namespace models = pellumbrix_loop::models;
namespace capacity = pellumbrix_loop::capacity;
namespace failover = pellumbrix_loop::failover;

namespace {
// Head and tail add up to the whole: 12,288 + 32,768 = 45,056. Keep their sum no larger than the
// whole, or the two parts could overlap. The note comes on top of that size.
constexpr std::size_t kGatewayWhole = 45'056;
constexpr std::size_t kGatewayHead = 12'288;
constexpr std::size_t kGatewayTail = 32'768;
constexpr std::string_view kGatewayNote =
    "\n\n[Earlier observations were compacted. Inspect current files to recover details; do not repeat completed "
    "changes.]\n\n";
constexpr std::string_view kDefaultModel = "gpt-6.1-sol";

// A setting given by the caller wins, even empty (then none); else the variable
// when set and not empty.
std::optional<std::string> chain_choice(const std::optional<std::string>& given, const char* variable) {
  if (given) {
    if (given->empty()) return std::nullopt;
    return given;
  }
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0' || !platform::text::is_utf8(value)) return std::nullopt;
  return std::string(value);
}
}  // namespace

std::string gateway_prompt(std::string_view prompt) {
  if (prompt.size() <= kGatewayWhole) return std::string(prompt);
  const auto head = platform::text::prefix_within(prompt, kGatewayHead);
  // Cannot wrap, since the prompt is longer than 45,056 bytes here. For 50,000 bytes the tail
  // starts at 17,232; the loop then moves forward past UTF-8 continuation bytes (10xxxxxx), so the
  // tail does not open in the middle of a character.
  std::size_t start = prompt.size() - kGatewayTail;
  while (start < prompt.size() && (static_cast<unsigned char>(prompt[start]) & 0xC0) == 0x80) ++start;
  std::string out;
  out.reserve(head.size() + kGatewayNote.size() + (prompt.size() - start));
  out.append(head).append(kGatewayNote).append(prompt.substr(start));
  return out;
}

std::string codex_model_label(std::string_view model) {
  if (model.empty() || model.starts_with("codex:")) return std::string(model);
  return "codex:" + std::string(model);
}

// ---- providers ----

std::unique_ptr<LocalProvider> LocalProvider::codex(std::shared_ptr<failover::Refusing> transport,
                                                    std::unique_ptr<models::CodexGenerator> generator,
                                                    std::string base_url) {
  // `make_unique` cannot reach the private constructor. Each factory fills just the members of its
  // own case, and the switches below dereference them without a null check.
  std::unique_ptr<LocalProvider> provider(new LocalProvider(Case::Codex));
  provider->codex_transport_ = std::move(transport);
  provider->codex_ = std::move(generator);
  provider->codex_base_url_ = std::move(base_url);
  return provider;
}

std::unique_ptr<LocalProvider> LocalProvider::claude(std::unique_ptr<failover::ClaudeLane> lane) {
  std::unique_ptr<LocalProvider> provider(new LocalProvider(Case::Claude));
  provider->claude_ = std::move(lane);
  return provider;
}

std::unique_ptr<LocalProvider> LocalProvider::cloud(std::unique_ptr<cloud::CloudLane> lane) {
  std::unique_ptr<LocalProvider> provider(new LocalProvider(Case::Cloud));
  provider->cloud_ = std::move(lane);
  return provider;
}

std::string_view LocalProvider::name() const {
  switch (case_) {
    case Case::Codex: return "codex";
    case Case::Claude: return "claude";
    case Case::Cloud: return "velquarine";
  }
  return "none";
}

capacity::Provider LocalProvider::book_provider() const {
  switch (case_) {
    case Case::Codex: return capacity::Provider::codex;
    case Case::Claude: return capacity::Provider::claude;
    // `local_generator_for` looks up blocking refusals under this value, so the lane's refusals
    // have to be booked under the same provider, or a later run would not skip it.
    case Case::Cloud: return capacity::Provider::vertex;
  }
  return capacity::Provider::codex;
}

std::string LocalProvider::recipient() const {
  switch (case_) {
    case Case::Codex: return fmt::format("codex:{}#{}", codex_base_url_, codex_->model);
    case Case::Claude:
      return fmt::format("claude:{}#{}", claude_->generator().binary().string(), claude_->generator().model());
    case Case::Cloud: return "velquarine:gateway";
  }
  return {};
}

std::string LocalProvider::runs_on() const {
  switch (case_) {
    case Case::Codex: return fmt::format("OpenAI's {} through this computer's Codex login", codex_->model);
    case Case::Claude:
      return fmt::format("Anthropic's {} through this computer's Claude Code login", claude_->generator().model());
    case Case::Cloud: return "Gemini Flash through the Velquarine cloud";
  }
  return {};
}

models::Generated LocalProvider::generate(std::string_view system, std::string_view prompt) {
  const std::string told = std::string(system) + pellumbrix_loop::run::runs_on(runs_on());
  switch (case_) {
    case Case::Codex: {
      auto generated = codex_->generate(told, prompt);
      generated.model = codex_model_label(generated.model);
      return generated;
    }
    case Case::Claude: return claude_->generate(told, prompt);
    case Case::Cloud: return cloud_->generate(told, gateway_prompt(prompt));
  }
  return failover::refused_generation("none", false, "no provider");
}

std::optional<capacity::Refusal> LocalProvider::refusal() {
  switch (case_) {
    case Case::Codex: return codex_transport_->take_refusal();
    case Case::Claude: return claude_->refusal();
    case Case::Cloud: return cloud_->take_refusal();
  }
  return std::nullopt;
}

// ---- the chain ----

GeneratorChain::GeneratorChain(std::vector<std::unique_ptr<ChainLane>> lanes,
                               std::optional<std::filesystem::path> capacity_folder,
                               std::vector<capacity::Refusal> refused)
    : lanes_(std::move(lanes)), capacity_folder_(std::move(capacity_folder)), refused_(std::move(refused)) {}

std::string GeneratorChain::provider() const {
  // `current_` starts at 0 and moves only to a lane that exists, so "none" means that the chain
  // has no lanes, not that its last lane failed.
  return current_ < lanes_.size() ? std::string(lanes_[current_]->name()) : std::string("none");
}

std::vector<std::string> GeneratorChain::recipients() const {
  std::vector<std::string> out;
  for (const auto& lane : lanes_) out.push_back(lane->recipient());
  return out;
}

models::Generated GeneratorChain::generate(std::string_view system, std::string_view prompt) {
  // True for a chain built while the book held each provider refused; the step fails at once
  // without asking anyone.
  if (current_ >= lanes_.size()) {
    return failover::refused_generation("none", false, "No admitted model provider has capacity.");
  }
  std::optional<models::Generated> folded;
  for (;;) {
    auto& lane = *lanes_[current_];
    auto generated = lane.generate(system, prompt);
    const bool failed = !generated.action.has_value();
    if (failed) {
      // Asked for right after the failure, so that the refusal belongs to this step. Booking is
      // best effort: when `record` fails, the step goes on. It has to come before the move, which
      // may empty `*refusal`.
      if (auto refusal = lane.refusal()) {
        if (capacity_folder_) (void)capacity::record(*capacity_folder_, *refusal);
        refused_.push_back(std::move(*refusal));
      }
    }
    // `generated` is moved from here, which is why `failed` was worked out before. The first
    // attempt starts the record and each later one is merged into it.
    folded = folded ? failover::merge(std::move(folded), std::move(generated)) : std::move(generated);
    // The last lane's failure is returned and `current_` stays on that lane, so the next step asks
    // it again. With three lanes of which the first two fail, `current_` goes 0, 1, 2, and later
    // steps start at 2.
    if (!failed || current_ + 1 >= lanes_.size()) return std::move(*folded);
    ++current_;
  }
}

// ---- building ----

std::expected<std::unique_ptr<LocalGenerator>, std::string> local_generator_for(
    std::string_view session, std::optional<std::string> codex_model, std::optional<std::string> codex_reasoning,
    bool include_claude, std::optional<std::string> claude_model, const ChainSettings& settings) {
  std::optional<std::filesystem::path> capacity_folder;
  // Without a home folder there is no book: no provider is held back and no refusal is recorded on
  // disk.
  if (auto home = user_home::home_dir()) capacity_folder = *home / ".velquarine" / "tasks";
  const std::uint64_t now = settings.unix_clock();

  std::vector<std::unique_ptr<LocalProvider>> providers;
  // The order of these blocks is the order in which the chain asks. A provider that cannot be
  // opened is left out without an error.
  if (auto login = codex_transport::codex::Login::default_path()) {
    if (auto opened = codex_transport::codex::CodexTransport::make(*login, session, settings.codex)) {
      auto inner = std::make_shared<codex_transport::codex::CodexTransport>(std::move(*opened));
      // The generator and the provider must share this one object: the generator sends through it
      // and the provider takes the refusals it noted.
      auto refusing = std::make_shared<failover::Refusing>(inner, settings.unix_clock);
      auto generator = std::make_unique<models::CodexGenerator>();
      generator->transport = refusing;
      // An empty `codex_model` skips the variable and gives the default model; an empty
      // `codex_reasoning` leaves the effort unset.
      generator->model = chain_choice(codex_model, "QUORB_CODEX_MODEL").value_or(std::string(kDefaultModel));
      generator->effort = chain_choice(codex_reasoning, "QUORB_CODEX_REASONING");
      generator->cache_key = std::string(session);
      providers.push_back(LocalProvider::codex(refusing, std::move(generator), settings.codex.base_url()));
    }
  }
  if (include_claude) {
    if (auto claude = pellumbrix_loop::claude::ClaudeGenerator::from_env(
            claude_model.value_or(std::string(kDefaultModel)), std::nullopt)) {
      std::shared_ptr<pellumbrix_loop::claude::ClaudeGenerator> shared = std::move(*claude);
      providers.push_back(
          LocalProvider::claude(std::make_unique<failover::ClaudeLane>(std::move(shared), settings.unix_clock)));
    }
  }
  const char* cloud_switch = std::getenv("QUORB_CLOUD");
  // Only the exact text "off" turns the cloud lane off; "OFF" or an empty value leaves it on,
  // though `door` still needs its own settings.
  if (cloud_switch == nullptr || std::string_view(cloud_switch) != "off") {
    if (auto door = cloud::door(settings.clock)) {
      providers.push_back(LocalProvider::cloud(
          std::make_unique<cloud::CloudLane>(std::move(*door), settings.unix_clock, settings.clock)));
    }
  }

  std::optional<capacity::Book> book;
  if (capacity_folder) book = capacity::Book::load(*capacity_folder);
  std::vector<std::unique_ptr<ChainLane>> lanes;
  std::vector<capacity::Refusal> refused;
  for (auto& provider : providers) {
    const capacity::Refusal* blocking = book ? book->blocking(provider->book_provider(), now) : nullptr;
    if (blocking != nullptr) {
      // Copied, because the chain keeps the refusal after `book` is gone. The blocked provider
      // itself is dropped, so this chain does not ask it even once the refusal lifts.
      refused.push_back(*blocking);
    } else {
      lanes.push_back(std::move(provider));
    }
  }
  // Fails only when no provider could be opened. If two exist and both are blocked, `lanes` is
  // empty but `refused` holds 2, and the caller gets a chain whose `refused()` tells why its steps
  // fail.
  if (lanes.empty() && refused.empty()) {
    return std::unexpected(std::string(
        "No Codex or Claude Code login is available, and the Velquarine AI Gateway is turned off. Enable OpenRouter "
        "BYOK or unset QUORB_CLOUD=off."));
  }
  return std::make_unique<LocalGenerator>(std::move(lanes), std::move(capacity_folder), std::move(refused));
}

std::expected<std::unique_ptr<LocalGenerator>, std::string> local_generator(std::string_view session,
                                                                            std::optional<std::string> codex_model,
                                                                            std::optional<std::string> codex_reasoning,
                                                                            const ChainSettings& settings) {
  return local_generator_for(session, std::move(codex_model), std::move(codex_reasoning), true, std::nullopt, settings);
}

}  // namespace quorb::local_chain
