// The repository adapter's route in the failover: its provider text names a
// capacity provider exactly, and the route's switch notes carry it whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atif/document.h"
#include "pellumbrix_loop/failover.h"
#include "platform/json_text.h"
#include "quorb/lanes/admitted_route.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace quorb_admitted_route_test {

using pellumbrix_loop::capacity::Provider;
using quorb::task::adapter::AdmittedRoute;
using quorb::task::adapter::Route;

// A lane whose first answer is refused for the usage limit, or one that answers.
class OneAnswerLane final : public pellumbrix_loop::failover::Lane {
 public:
  explicit OneAnswerLane(std::optional<pellumbrix_loop::capacity::Refusal> refusal) : refusal_(refusal) {}
  // This reads the refusal without clearing it. Only refusal() below clears it, so the lane keeps
  // refusing until the failover has collected the reason.
  pellumbrix_loop::models::Generated generate(std::string_view, std::string_view) override {
    if (refusal_) return pellumbrix_loop::failover::refused_generation("refused", false, "usage limit");
    pellumbrix_loop::models::Generated generated;
    generated.action = pellumbrix_loop::models::NextAction{"why", {"ls"}, {}, false, {}, false, "", {}};
    generated.model = "answered";
    generated.known_usd = 0.0;
    return generated;
  }
  void warm(std::string_view) override {}
  // The exchange hands the refusal over once and leaves nothing behind, so a second call returns
  // none.
  std::optional<pellumbrix_loop::capacity::Refusal> refusal() override { return std::exchange(refusal_, std::nullopt); }

 private:
  std::optional<pellumbrix_loop::capacity::Refusal> refusal_;
};

class Notes final : public pellumbrix_loop::failover::Journal {
 public:
  void append(const atif::document::Step& step) override { steps.push_back(step); }
  std::vector<atif::document::Step> steps;
};

TEST(AdmittedRoute, NamesItsProviderExactlyAndTravelsWhole) {
  // The provider text is matched as it stands, with no trimming and no case folding: "codex" is
  // found, while " codex" and "Claude" give no provider. The model is kept in each case.
  struct Case {
    std::string provider;
    std::optional<Provider> expected;
  } cases[] = {{"codex", Provider::codex},
               {"grok", Provider::grok},
               {"Claude", std::nullopt},
               {" codex", std::nullopt},
               {"openrouter", std::nullopt}};
  for (const auto& c : cases) {
    const AdmittedRoute route(Route{c.provider, "m", std::nullopt, "e"});
    EXPECT_EQ(route.provider(), c.expected) << c.provider;
    EXPECT_EQ(route.model(), "m");
  }

  test_support::TempDir dir;
  test_support::EnvGuard env;  // the capacity book's login lookup reads login files under HOME
  env.set("HOME", dir.path().string()).unset("CODEX_HOME").unset("CLAUDE_CONFIG_DIR").unset("GROK_HOME");
  auto notes = std::make_shared<Notes>();
  // The failover's clock and the refusal share this fixed time, so the outcome does not depend on
  // when the test runs.
  const std::uint64_t now = 1'000;
  // The Codex route comes first, so it is tried and refused first. The second route's text matches
  // no known provider, which must keep it neither from taking over nor from being named in the
  // switch note.
  std::vector<pellumbrix_loop::failover::Failover::Route> list = {
      {std::make_shared<AdmittedRoute>(Route{"codex", "gpt", "high", "https://a.example/v1"}),
       std::make_shared<OneAnswerLane>(pellumbrix_loop::capacity::Refusal(
           Provider::codex, pellumbrix_loop::capacity::Kind::usage_limit, now, 4'000))},
      {std::make_shared<AdmittedRoute>(Route{"Claude", "sonnet", std::nullopt, "https://b.example/v1"}),
       std::make_shared<OneAnswerLane>(std::nullopt)}};
  pellumbrix_loop::failover::Failover failover(dir.path(), std::move(list), notes, [&] { return now; });
  // One call is enough: the refused first lane and the move to the second happen inside it, and
  // the caller sees only the answer.
  EXPECT_EQ(failover.generate("s", "p").model, "answered");
  const auto& note = notes->steps.at(0).extensions->at("route_switch");
  // Comparing compact text checks the order of the keys as well as their values.
  EXPECT_EQ(platform::json::compact(note.at("from")),
            R"({"provider":"codex","model":"gpt","effort":"high","generation_endpoint":"https://a.example/v1"})");
  // The unmatched provider text appears exactly as given, and the absent effort is written as null
  // rather than left out.
  EXPECT_EQ(platform::json::compact(note.at("to")),
            R"({"provider":"Claude","model":"sonnet","effort":null,"generation_endpoint":"https://b.example/v1"})");
}

}  // namespace quorb_admitted_route_test
