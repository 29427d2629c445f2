#pragma once
// The engine recipes: a constant table with one recipe for each of the nine
// engines a repository turn can drive, saying who sets each aspect of the turn
// (briefing, knowledge, reasoning effort, tools, system prompt, prompt cache,
// checks) and the effort to pass for each class of request. Engine names match
// byte for byte: no trimming, no case folding. The table is constant and any
// thread may read it.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace route_contract::recipe {

enum class AspectControl {
  ByHost,    // the host sets the aspect for the engine
  ByEngine,  // the engine keeps its own behaviour
  Missing,   // the engine has nothing of the kind on this route
};

enum class EngineKind {
  StepLoop,        // the host drives the engine one step at a time
  AgentProtocol,   // an agent reached over the Agent Client Protocol
  CommandSession,  // a command-line session that runs the turn by itself
};

// The classes a turn's request is sorted into, in this order.
enum class RequestClass { Question, Change, Hard };
std::string_view to_string(RequestClass request_class);  // "question", "change", "hard"

struct Aspect {
  AspectControl control;
  std::string_view description;
};

struct EngineRecipe {
  Aspect briefing;
  Aspect knowledge;
  Aspect reasoning_effort;
  Aspect tools;
  Aspect system_prompt;
  Aspect prompt_cache;
  Aspect checks;
  std::string_view name;
  // The effort for "question", "change" and "hard", in that order.
  std::array<std::optional<std::string_view>, 3> class_efforts;
  EngineKind engine_kind;
};

// The nine recipes in table order.
std::span<const EngineRecipe> engines();
// The recipe of the engine named exactly `name`, or null.
const EngineRecipe* engine(std::string_view name);

// The engine's effort for the class; otherwise (unknown engine, no class, or no
// effort for that class) a copy of `fallback`.
std::optional<std::string> effort(std::string_view engine_name, std::optional<RequestClass> request_class,
                                  std::optional<std::string_view> fallback);

}  // namespace route_contract::recipe
