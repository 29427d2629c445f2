/*
 * Checks how a long prompt is compacted for the gateway, how a chain of model lanes fails over,
 * and how a chain is built from logins and settings. The chain tests use scripted lanes, so no
 * model is called: each step yields a generation and perhaps a refusal, which the chain collects
 * and books in a folder. The build tests start from a controlled environment, add a cloud setting
 * or a login, and read the chosen lanes back through recipients(). Both paths meet at the empty
 * chain, which must answer with an error rather than a generation.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "nostr/domain/expanded.h"
#include "pellumbrix_loop/failover.h"
#include "pellumbrix_loop/run.h"
#include "platform/base64.h"
#include "quorb/lanes/local_chain.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace quorb_local_chain_test {

namespace lc = quorb::local_chain;
namespace models = pellumbrix_loop::models;
namespace capacity = pellumbrix_loop::capacity;

// The limit is 45,056 bytes, which is 12,288 kept from the head plus 32,768 kept from the tail. A
// prompt of exactly that size passes unchanged. The note is added on top, so a compacted prompt
// can be longer than the limit.
TEST(GatewayPromptTest, Boundaries) {
  const std::string whole(45'056, 'a');
  EXPECT_EQ(lc::gateway_prompt(whole), whole);
  const std::string note =
      "\n\n[Earlier observations were compacted. Inspect current files to recover details; do not repeat completed "
      "changes.]\n\n";
  ASSERT_EQ(note.size(), 117u);
  // One byte over the limit: 12,288 "h" and 32,769 "t". The head and the last 32,768 bytes
  // survive, so a single "t" is dropped and the result is 12,288 + 117 + 32,768 = 45,173 bytes.
  const std::string over = std::string(12'288, 'h') + std::string(45'057 - 12'288, 't');
  EXPECT_EQ(lc::gateway_prompt(over), std::string(12'288, 'h') + note + std::string(32'768, 't'));

  // "é" (2 bytes) straddling byte 12,288 of the head and the tail's first byte.
  std::string straddled = std::string(12'287, 'h') + "\xC3\xA9" + std::string(40'000, 'm');
  // The string is 12,287 + 2 + 40,000 = 52,289 bytes, so the tail would start at byte 19,521.
  // Writing the "é" at 19,520 puts its second byte there, and a plain cut would leave a stray
  // continuation byte.
  const std::size_t tail_start = straddled.size() - 32'768;  // lands on the second byte of the "é" below
  straddled.replace(tail_start - 1, 2, "\xC3\xA9");
  const auto compacted = lc::gateway_prompt(straddled);
  // Both cuts shrink the kept text instead of splitting a character: the head gives up the first
  // byte of its "é" and the tail starts one byte later. That makes 12,287 and 32,767 bytes, with
  // the note directly after the last "h".
  EXPECT_EQ(compacted.substr(0, 12'288), std::string(12'287, 'h') + note.substr(0, 1));
  EXPECT_EQ(compacted.size(), 12'287 + 117 + 32'767);
  EXPECT_TRUE(compacted.ends_with(straddled.substr(tail_start + 1)));
}

TEST(GatewayPromptTest, CodexLabels) {
  EXPECT_EQ(lc::codex_model_label("gpt-6.1-sol"), "codex:gpt-6.1-sol");
  EXPECT_EQ(lc::codex_model_label("codex:gpt-6.1-sol"), "codex:gpt-6.1-sol");
  EXPECT_EQ(lc::codex_model_label(""), "");
}

// A lane that answers from a queue: each step a record and an optional refusal.
struct FakeLane final : lc::ChainLane {
  std::string lane_name;
  capacity::Provider book;
  std::deque<std::pair<models::Generated, std::optional<capacity::Refusal>>> script;
  std::optional<capacity::Refusal> noted;
  int calls = 0;
  FakeLane(std::string name, capacity::Provider provider) : lane_name(std::move(name)), book(provider) {}
  std::string_view name() const override { return lane_name; }
  capacity::Provider book_provider() const override { return book; }
  std::string recipient() const override { return "fake:" + lane_name; }
  // Takes the front step without checking for an empty queue, so a test must script one step for
  // each call it expects. The step's refusal is parked in `noted` until refusal() collects it.
  models::Generated generate(std::string_view, std::string_view) override {
    ++calls;
    auto [generated, refusal] = script.front();
    script.pop_front();
    noted = refusal;
    return generated;
  }
  // Hands the refusal over once: the exchange clears it, so a second call cannot book the same
  // refusal again.
  std::optional<capacity::Refusal> refusal() override { return std::exchange(noted, std::nullopt); }
};

// A generation whose action holds the error "<model> failed". The time is set by hand so that a
// test can add up the attempts.
models::Generated failed(std::string model, std::uint64_t ms) {
  auto g = pellumbrix_loop::failover::refused_generation(model, false, model + " failed");
  g.milliseconds = ms;
  return g;
}
models::Generated answered(std::string model, std::uint64_t ms) {
  models::Generated g;
  g.action = models::NextAction{};
  g.model = std::move(model);
  g.usd = 0.0;
  g.milliseconds = ms;
  return g;
}

TEST(LocalChainTest, FailsOverForwardAndBooksRefusals) {
  test_support::TempDir folder;
  auto a = std::make_unique<FakeLane>("codex", capacity::Provider::codex);
  auto b = std::make_unique<FakeLane>("claude", capacity::Provider::claude);
  auto c = std::make_unique<FakeLane>("velquarine", capacity::Provider::vertex);
  // Refused at second 1,000 with no retry time, which is why the booking is queried at 1,001
  // further down.
  const capacity::Refusal refusal(capacity::Provider::codex, capacity::Kind::rate_limit, 1'000, std::nullopt);
  a->script.push_back({failed("a", 5), refusal});
  b->script.push_back({failed("b", 7), std::nullopt});
  c->script.push_back({answered("c", 11), std::nullopt});
  c->script.push_back({failed("c", 1), std::nullopt});
  // The chain takes ownership of the lanes, so plain pointers are kept before the move to read the
  // call counts later. They stay valid as long as the chain keeps its lanes.
  auto* pa = a.get();
  auto* pc = c.get();
  std::vector<std::unique_ptr<lc::ChainLane>> lanes;
  lanes.push_back(std::move(a));
  lanes.push_back(std::move(b));
  lanes.push_back(std::move(c));
  lc::GeneratorChain chain(std::move(lanes), folder.path(), {});
  EXPECT_EQ(chain.recipients(), (std::vector<std::string>{"fake:codex", "fake:claude", "fake:velquarine"}));

  auto first = chain.generate("sys", "p");
  EXPECT_TRUE(first.action);
  // 5 + 7 + 11 = 23 ms.
  EXPECT_EQ(first.milliseconds, 23u) << "the failed attempts' time is carried";
  EXPECT_EQ(chain.provider(), "velquarine");
  // Two lanes failed but one refusal is listed: the second lane failed without reporting one,
  // which still moves the chain forward yet books nothing.
  ASSERT_EQ(chain.refused().size(), 1u);
  EXPECT_EQ(chain.refused()[0], refusal);
  EXPECT_TRUE(capacity::Book::load(folder.path()).blocking(capacity::Provider::codex, 1'001));

  auto second = chain.generate("sys", "p");  // the last provider fails: it stays there
  EXPECT_FALSE(second.action);
  EXPECT_EQ(chain.current(), 2u);
  // The chain does not return to earlier lanes: the second call goes straight to the last one, so
  // the first lane is still at one call.
  EXPECT_EQ(pa->calls, 1);
  EXPECT_EQ(pc->calls, 2);
}

TEST(LocalChainTest, OnlyProviderFailingStaysAndEmptyChainRefuses) {
  auto only = std::make_unique<FakeLane>("claude", capacity::Provider::claude);
  only->script.push_back({failed("x", 1), std::nullopt});
  std::vector<std::unique_ptr<lc::ChainLane>> lanes;
  lanes.push_back(std::move(only));
  // Without a folder there is nowhere to book refusals, and the chain must still work.
  lc::GeneratorChain one(std::move(lanes), std::nullopt, {});
  EXPECT_EQ(one.generate("s", "p").action.error(), "x failed");
  EXPECT_EQ(one.current(), 0u);

  // An empty chain is a valid object. It answers with an error generation under the model name
  // "none", so callers need no special case.
  lc::GeneratorChain none({}, std::nullopt, {});
  auto refused = none.generate("s", "p");
  EXPECT_EQ(refused.action.error(), "No admitted model provider has capacity.");
  EXPECT_EQ(refused.model, "none");
  EXPECT_EQ(none.provider(), "none");
}

// Points the home and login folders at empty temporary ones, empties PATH and clears the model and
// cloud variables, so that what is installed or configured on the machine cannot add a lane. A
// test then adds just the source it wants to see.
struct BuildFixture : ::testing::Test {
  test_support::TempDir home;
  test_support::TempDir codex;
  test_support::EnvGuard env;
  std::string worker = nostr::domain::expanded::RelaySigner::from_secret_hex(std::string(64, '2'))->pubkey();
  void SetUp() override {
    env.set("HOME", home.path().string())
        .set("CODEX_HOME", codex.path().string())
        .set("PATH", "")
        .set("QUORB_SECRET_KEY", std::string(64, '1'))
        .unset("CLAUDE_BIN")
        .unset("QUORB_CLOUD")
        .unset("QUORB_CLOUD_RELAY")
        .unset("QUORB_CLOUD_WORKER")
        .unset("QUORB_CODEX_MODEL")
        .unset("QUORB_CODEX_REASONING");
  }
  void cloud_configured() { env.set("QUORB_CLOUD_RELAY", "ws://127.0.0.1:9").set("QUORB_CLOUD_WORKER", worker); }
  void codex_login() {
    const auto exp = pellumbrix_loop::failover::unix_now() + 86'400;
    // Only the middle part of the token is real base64url JSON. It carries an expiry one day
    // (86,400 s) ahead, so the login does not count as expired while the test runs.
    const std::string jwt = fmt::format("h.{}.sig", platform::base64::encode_url(fmt::format(R"({{"exp":{}}})", exp)));
    codex.write(
        "auth.json",
        fmt::format(R"({{"auth_mode":"chatgpt","tokens":{{"access_token":"{}","account_id":"acct-9"}}}})", jwt));
  }
};

const std::string kNothing =
    "No Codex or Claude Code login is available, and the Velquarine AI Gateway is turned off. Enable OpenRouter BYOK "
    "or unset QUORB_CLOUD=off.";

TEST_F(BuildFixture, CloudSwitchAndMissingSettings) {
  EXPECT_EQ(lc::local_generator("s", std::nullopt, std::nullopt).error(), kNothing) << "no built-in cloud";
  cloud_configured();
  // The switch is matched exactly: upper case or a trailing space does not turn the cloud off, and
  // the gateway lane stays.
  for (const char* value : {"OFF", "off "}) {
    env.set("QUORB_CLOUD", value);
    auto chain = lc::local_generator("s", std::nullopt, std::nullopt);
    ASSERT_TRUE(chain) << value;
    EXPECT_EQ((*chain)->recipients(), (std::vector<std::string>{"velquarine:gateway"}));
    EXPECT_EQ((*chain)->provider(), "velquarine");
  }
  env.set("QUORB_CLOUD", "off");
  EXPECT_EQ(lc::local_generator("s", std::nullopt, std::nullopt).error(), kNothing);
}

TEST_F(BuildFixture, CodexModelChoiceAndOrder) {
  codex_login();
  cloud_configured();
  lc::ChainSettings settings;
  settings.codex.origin = "http://127.0.0.1:9";
  // An empty variable counts as unset, so the default model is chosen. The Codex lane comes before
  // the gateway, which makes the gateway the fallback.
  env.set("QUORB_CODEX_MODEL", "");
  auto chain = lc::local_generator("s", std::nullopt, std::nullopt, settings);
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ((*chain)->recipients(),
            (std::vector<std::string>{"codex:" + settings.codex.base_url() + "#gpt-6.1-sol", "velquarine:gateway"}));
  env.set("QUORB_CODEX_MODEL", "from-env");
  chain = lc::local_generator("s", std::nullopt, std::nullopt, settings);
  EXPECT_TRUE((*chain)->recipients()[0].ends_with("#from-env"));
  chain = lc::local_generator("s", std::string("given"), std::nullopt, settings);
  EXPECT_TRUE((*chain)->recipients()[0].ends_with("#given"));
  // The variable still says "from-env" here. An empty model argument therefore leads to the
  // default model, not back to the variable.
  chain = lc::local_generator("s", std::string(""), std::nullopt, settings);
  EXPECT_TRUE((*chain)->recipients()[0].ends_with("#gpt-6.1-sol"));
}

TEST_F(BuildFixture, BlockedProvidersLeaveAnEmptyChain) {
  cloud_configured();
  const auto now = pellumbrix_loop::failover::unix_now();
  // The refusal lasts one hour from now, so it is still in force when the chain is built. It is
  // booked under vertex, the provider the gateway lane answers to.
  const capacity::Refusal busy(capacity::Provider::vertex, capacity::Kind::rate_limit, now, now + 3'600);
  ASSERT_TRUE(capacity::record(home.path() / ".velquarine" / "tasks", busy));
  auto chain = lc::local_generator("s", std::nullopt, std::nullopt);
  ASSERT_TRUE(chain) << chain.error();
  // A blocked provider differs from a missing one: building succeeds with no lanes and reports the
  // refusal, whereas with nothing configured local_generator returns an error.
  EXPECT_EQ((*chain)->size(), 0u);
  ASSERT_EQ((*chain)->refused().size(), 1u);
  EXPECT_EQ((*chain)->provider(), "none");
  EXPECT_EQ((*chain)->generate("s", "p").action.error(), "No admitted model provider has capacity.");
}

}  // namespace quorb_local_chain_test
