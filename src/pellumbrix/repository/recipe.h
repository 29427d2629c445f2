#pragma once
// The delegate recipe as the stage runner holds it: prepared once per run and
// lent to each stage. `enabled` says whether the run uses one: it is on unless
// VELQUARINE_DELEGATE_RECIPE says "off" (any letter case, white space around it
// ignored).
//
// `Recipe` is the runner's view of a prepared recipe: its cost so far, the
// effort it asks of a provider, the text the native loop starts from, and its
// frozen checks, which it can run again. The preparer makes one; until a
// preparer is part of the build the repository mode runs with the recipe off.
// A recipe belongs to the thread that runs the stages.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorb/task/owner/run.h"

namespace pellumbrix::repository {
class Host;
}  // namespace pellumbrix::repository

namespace pellumbrix::repository::recipe {

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

bool enabled(const Lookup& lookup);

class Recipe {
 public:
  virtual ~Recipe() = default;

  // The preparation's spend so far.
  virtual quorb::task::owner::Cost cost() const = 0;
  // The effort the recipe asks of `provider` ("codex" or "claude"), else `fallback`.
  virtual std::optional<std::string> effort(std::string_view provider,
                                            std::optional<std::string> fallback) const = 0;
  // The text the native loop starts from.
  virtual std::string text() const = 0;
  // Whether the recipe froze any checks.
  virtual bool has_checks() const = 0;
  // Runs the frozen checks once under `label`: whether every one passed.
  virtual bool check(Host& host, std::string_view label) = 0;
};

// The agent's prompt: the recipe's text with a recipe; else the task's latest
// prompt alone when the agent resumes its session; else the full engine prompt.
std::string agent_prompt(const Recipe* recipe, const Host& host, bool resumed);

}  // namespace pellumbrix::repository::recipe
