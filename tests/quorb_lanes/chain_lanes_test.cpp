// The local chain built from the environment and run on its real lanes: the Codex
// lane against a loopback Responses server on a login fixture, Claude Code as a fake
// program named by CLAUDE_BIN, and the cloud lane over the scripted relay named by
// QUORB_CLOUD_RELAY and QUORB_CLOUD_WORKER, with the test as the worker.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/remote_sign.h"
#include "nostr/nip44.h"
#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/failover.h"
#include "platform/base64.h"
#include "platform/json_text.h"
#include "quorb/lanes/local_chain.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/http_server.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"

namespace quorb_chain_lanes_test {

namespace lc = quorb::local_chain;
namespace capacity = pellumbrix_loop::capacity;
using Json = nlohmann::ordered_json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::relay::RelayServer;
using test_support::relay::Session;

// Each is 64 hex digits, a 32-byte key. The lane signs as the user and the test answers as the
// worker, so the two must differ for the encryption between them to be exercised.
const std::string kUserSecret(64, '1');
const std::string kWorkerSecret(64, '2');
// All three lanes are fed this same action: as Claude's structured output, as Codex's output text
// and as the cloud's result text.
const std::string kAction =
    R"({"rationale":"r","commands":["ls"],"view":[],"freeze_tests":false,"expand":[],"finished":false,"reply":"","ask":"none"})";

// The sentence starts with a blank because it is joined straight onto the system text: "SYS"
// becomes "SYS You run on ...".
std::string identity_sentence(const std::string& runs_on) {
  return fmt::format(" You run on {}. Asked which model runs you, say exactly that; never guess.", runs_on);
}

// A fake `claude`: notes its arguments and the first line of its input beside
// itself, then prints the reply kept in "<program>.out".
constexpr std::string_view kFakeClaude = R"(printf '%s\n' "$@" > "$0.args"
IFS= read -r line
printf '%s' "$line" > "$0.stdin"
exec /bin/cat "$0.out"
)";

// The action sits in "structured_output" while "result" is empty, so the lane has to read the
// former. The token counts, 10 and 7, let a test tell that an answer came from here.
std::string claude_result() {
  return R"({"type":"result","subtype":"success","is_error":false,"result":"","structured_output":)" + kAction +
         R"(,"total_cost_usd":0.5,"usage":{"input_tokens":10,"output_tokens":7},"modelUsage":{"claude-opus":{}}})"
         "\n";
}

// The fixture starts with no Codex login, no CLAUDE_BIN and the cloud switched off, so a chain
// holds just the lanes a test adds. Logins and programs must be in place before chain() is called,
// because the chain is built from them. The environment guard is declared after the directories
// and is therefore destroyed before them.
struct ChainFixture : ::testing::Test {
  test_support::TempDir home;
  test_support::TempDir codex;
  test_support::TempDir bin;
  test_support::EnvGuard env;
  std::shared_ptr<test_support::BlockingClock> clock = std::make_shared<test_support::BlockingClock>();

  void SetUp() override {
    env.set("HOME", home.path().string())
        .set("CODEX_HOME", codex.path().string())
        .set("PATH", "")
        .set("QUORB_SECRET_KEY", kUserSecret)
        .set("QUORB_CLOUD", "off")
        .unset("CLAUDE_BIN")
        .unset("QUORB_CLOUD_RELAY")
        .unset("QUORB_CLOUD_WORKER")
        .unset("QUORB_CODEX_MODEL")
        .unset("QUORB_CODEX_REASONING")
        .unset("PELLUMBRIX_DUMP_REQUESTS");
  }
  // Only the middle part of the token is real: base64url JSON with an expiry 86,400 seconds, one
  // day, ahead, so that the login counts as current. The header and the signature are filler.
  void codex_login() {
    const auto exp = pellumbrix_loop::failover::unix_now() + 86'400;
    const std::string jwt = fmt::format("h.{}.sig", platform::base64::encode_url(fmt::format(R"({{"exp":{}}})", exp)));
    codex.write(
        "auth.json",
        fmt::format(R"({{"auth_mode":"chatgpt","tokens":{{"access_token":"{}","account_id":"acct-9"}}}})", jwt));
  }
  // The reply is written as claude.out next to the program, where the script looks for it through
  // its own path. The script calls cat by absolute path, so it needs nothing from PATH.
  std::filesystem::path fake_claude(const std::string& reply) {
    const auto program = test_support::fake_program(bin.path(), "claude", kFakeClaude);
    bin.write("claude.out", reply);
    env.set("CLAUDE_BIN", program.string());
    return program;
  }
  // The default origin is for tests that never reach Codex. When the build fails this records the
  // error and returns null, so callers assert on the pointer before using it.
  std::unique_ptr<lc::LocalGenerator> chain(const std::string& codex_origin = "http://127.0.0.1:9") {
    lc::ChainSettings settings;
    settings.codex.origin = codex_origin;
    settings.clock = clock;
    auto built = lc::local_generator("run-1", std::nullopt, std::nullopt, settings);
    EXPECT_TRUE(built) << built.error();
    return built ? std::move(*built) : nullptr;
  }
  // The book is loaded from disk at each call, so this shows what was saved and not what a
  // generator holds in memory.
  std::vector<capacity::Refusal> booked() const {
    return capacity::Book::load(home.path() / ".velquarine" / "tasks").refusals;
  }
};

TEST_F(ChainFixture, ACodexLimitIsBookedAndTheStepMovesToClaudeCode) {
  codex_login();
  fake_claude(claude_result());
  // The server refuses every request, so an answer can only come from the other lane, and its
  // request count tells how often Codex was tried.
  HttpServer responses([](const HttpRequest&) {
    HttpReply reply;
    reply.status = 429;
    reply.body = R"({"error":{"type":"usage_limit_reached","resets_in_seconds":3600,"plan_type":"plus"}})";
    return reply;
  });
  auto generator = chain(responses.base());
  ASSERT_TRUE(generator);
  // The two lanes are Codex and Claude Code, since the cloud is off.
  ASSERT_EQ(generator->size(), 2u);
  EXPECT_EQ(generator->provider(), "codex");

  // The caller sees no failure: the 429 and the move to Claude happen inside this one call. The 10
  // prompt tokens checked below are the fake Claude's count.
  auto first = generator->generate("SYS", "PROMPT");
  ASSERT_TRUE(first.action) << first.action.error();
  EXPECT_EQ(first.action->commands, std::vector<std::string>{"ls"});
  EXPECT_EQ(first.prompt_tokens, 10u);
  EXPECT_EQ(generator->provider(), "claude");

  // The Codex step carried the identity sentence right after the system text.
  ASSERT_EQ(responses.requests().size(), 1u);
  const Json sent = Json::parse(responses.requests()[0].body);
  // Equality, not a search, shows that nothing else is added to the system text on this lane.
  EXPECT_EQ(sent.at("instructions"),
            "SYS" + identity_sentence("OpenAI's gpt-6.1-sol through this computer's Codex login"));
  // So did the Claude step, with its own provider, and the prompt went unchanged.
  const std::string claude_args = test_support::read_text(bin / "claude.args");
  // The fragment runs across the end of the lane's name into the next sentence, so it checks the
  // join without fixing the model's name.
  EXPECT_NE(claude_args.find("through this computer's Claude Code login. Asked which model runs you"),
            std::string::npos)
      << claude_args;
  EXPECT_NE(test_support::read_text(bin / "claude.stdin").find("PROMPT"), std::string::npos);

  // The refusal is in the run and in the book; the next step goes to Claude at once.
  ASSERT_EQ(generator->refused().size(), 1u);
  EXPECT_EQ(generator->refused()[0].provider, capacity::Provider::codex);
  ASSERT_EQ(booked().size(), 1u);
  EXPECT_EQ(booked()[0].provider, capacity::Provider::codex);
  auto second = generator->generate("SYS", "PROMPT");
  EXPECT_TRUE(second.action);
  // The count is still one, so the second step did not try Codex again.
  EXPECT_EQ(responses.requests().size(), 1u);

  // A later run leaves Codex out while the book holds it refused.
  auto later = chain(responses.base());
  ASSERT_TRUE(later);
  // This generator has made no request yet. Its single lane and its one refusal both come from the
  // book that the first run saved.
  EXPECT_EQ(later->size(), 1u);
  EXPECT_EQ(later->provider(), "claude");
  ASSERT_EQ(later->refused().size(), 1u);
  EXPECT_EQ(later->refused()[0].provider, capacity::Provider::codex);
}

TEST_F(ChainFixture, ACodexStepIsLabelledWithItsModel) {
  codex_login();
  // The answer text arrives in this event, while the usage and the model name come in the
  // completed event after it. The lane has to combine the two.
  const std::string message = platform::json::compact(
      Json{{"type", "response.output_item.done"},
           {"item", {{"type", "message"}, {"content", Json::array({{{"type", "output_text"}, {"text", kAction}}})}}}});
  const std::string completed = platform::json::compact(Json{
      {"type", "response.completed"},
      {"response", {{"id", "r1"}, {"model", "gpt-6.1-sol"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 3}}}}}});
  HttpServer responses([&](const HttpRequest&) {
    HttpReply reply;
    reply.content_type = "text/event-stream";
    // Each event ends with a blank line, which is what closes an event in a server-sent stream.
    reply.chunks = {"data: " + message + "\n\n", "data: " + completed + "\n\n"};
    return reply;
  });
  auto generator = chain(responses.base());
  ASSERT_TRUE(generator);
  auto step = generator->generate("SYS", "PROMPT");
  ASSERT_TRUE(step.action) << step.action.error();
  // The label is the lane's prefix plus the model that the server reported.
  EXPECT_EQ(step.model, "codex:gpt-6.1-sol");
  EXPECT_EQ(step.prompt_tokens, 5u);
  EXPECT_EQ(generator->provider(), "codex");
}

// ---- the cloud lane over the relay ----

struct WorkerJob {
  std::string subscription;
  nostr::domain::event::Event request;
  Json payload;

  // The client subscribes before it sends its request, so an answer cannot arrive before anyone
  // listens. The two messages are read in that order, and anything else throws. The subscription
  // id is kept because answer() has to address it.
  static WorkerJob receive(Session& s) {
    WorkerJob job;
    const auto req = Json::parse(s.read().value());
    if (req.size() != 3 || req[0] != "REQ") throw std::runtime_error("not a REQ");
    job.subscription = req[1].get<std::string>();
    const auto event = Json::parse(s.read().value());
    if (event.size() != 2 || event[0] != "EVENT") throw std::runtime_error("not an EVENT");
    job.request = *nostr::domain::event::Event::from_json(event[1]);
    job.payload = Json::parse(*nostr::nip44::decrypt(job.request.content, conversation(job.request.pubkey)));
    return job;
  }
  // A NIP-44 conversation key is the same from either side, so this one key, from the worker's
  // secret and the user's public key, serves both to decrypt the request and to encrypt the
  // answer.
  static nostr::nip44::Key32 conversation(const std::string& user) {
    const auto secret = *nostr::domain::hex::decode_lower_hex<32>(kWorkerSecret, "key");
    return *nostr::nip44::conversation_key(secret, *nostr::domain::remote_sign::hex_pubkey(user));
  }
  // The answer is encrypted for the user, signed by the worker and tied to its request by the "e"
  // tag, then wrapped in an EVENT message for the job's subscription.
  std::string answer(std::uint16_t kind, const Json& payload) const {
    const std::string content = *nostr::nip44::encrypt(platform::json::compact(payload), conversation(request.pubkey));
    const auto event = nostr::domain::expanded::RelaySigner::from_secret_hex(kWorkerSecret)
                           ->sign(1'700'000'000, kind, {{"e", request.id}, {"p", request.pubkey}}, content);
    return platform::json::compact(Json::array({"EVENT", subscription, event->to_json()}));
  }
};

TEST_F(ChainFixture, TheCloudLaneRunsOverTheNamedRelayAndBooksItsRefusals) {
  // The relay's script fills this while the test is blocked in generate(). It is declared before
  // the relay, so it outlives the script that refers to it.
  std::vector<Json> payloads;
  RelayServer relay([&](Session& s) {
    s.authenticate();
    WorkerJob job = WorkerJob::receive(s);
    payloads.push_back(job.payload);
    s.text(job.answer(26900, {{"v", 2},
                              {"type", "result"},
                              {"text", kAction},
                              {"model", "gemini-flash-x"},
                              {"usage", {{"input", 40}, {"output", 4}}}}));
    // The CLOSE must be taken off the connection here, or the next receive() would read it in
    // place of a REQ and throw.
    s.read();  // CLOSE
    job = WorkerJob::receive(s);
    payloads.push_back(job.payload);
    s.text(job.answer(27000, {{"v", 2},
                              {"type", "status"},
                              {"status", "error"},
                              {"code", "busy"},
                              {"message", "try later"},
                              {"retry_after_ms", 1000}}));
    s.read();  // CLOSE
  });
  const std::string worker = nostr::domain::expanded::RelaySigner::from_secret_hex(kWorkerSecret)->pubkey();
  // The fixture switched the cloud off, so that setting has to go before the two names can take
  // effect. With no login and no fake Claude, the cloud is the chain's only lane.
  env.unset("QUORB_CLOUD").set("QUORB_CLOUD_RELAY", relay.url()).set("QUORB_CLOUD_WORKER", worker);
  auto generator = chain();
  ASSERT_TRUE(generator);
  EXPECT_EQ(generator->recipients(), std::vector<std::string>{"velquarine:gateway"});

  // At 50,000 characters the prompt is long enough to be compacted, and the two letters show which
  // parts survive.
  const std::string long_prompt = std::string(20'000, 'h') + std::string(30'000, 't');
  auto answered = generator->generate("SYS", long_prompt);
  ASSERT_TRUE(answered.action) << answered.action.error();
  EXPECT_EQ(answered.model, "gemini-flash-x");
  EXPECT_EQ(answered.prompt_tokens, 40u);
  EXPECT_EQ(answered.completion_tokens, 4u);
  ASSERT_TRUE(answered.usd);
  EXPECT_EQ(*answered.usd, 0.0);

  auto refused = generator->generate("SYS", "short");
  ASSERT_FALSE(refused.action);
  EXPECT_EQ(refused.action.error(), "the Velquarine cloud refused (busy): try later");
  // No model name comes with a refusal, so the record falls back to the lane's own label.
  EXPECT_EQ(refused.model, "velquarine-cloud");
  EXPECT_EQ(generator->provider(), "velquarine") << "the only provider stays current";
  ASSERT_EQ(booked().size(), 1u);
  // The book files this refusal under vertex although the generator calls the provider
  // "velquarine", and the code "busy" counts as a rate limit.
  EXPECT_EQ(booked()[0].provider, capacity::Provider::vertex);
  EXPECT_EQ(booked()[0].kind, capacity::Kind::rate_limit);

  // The generator is released before the relay is finished, and the payloads are read only after
  // both.
  generator.reset();
  relay.finish();
  EXPECT_EQ(relay.connections(), 1) << "both jobs ran on one connection";
  ASSERT_EQ(payloads.size(), 2u);
  // The worker sees the compacted prompt and the demand for bare JSON.
  const std::string task = payloads[0]["task"].get<std::string>();
  // The first 12,288 and the last 32,768 characters are kept around a 117-character note, 45,173
  // in all. The 4,944 characters dropped from the middle are all "h", so the tail is 2,768 "h"
  // followed by the 30,000 "t".
  EXPECT_EQ(task.size(), 12'288u + 117u + 32'768u);
  EXPECT_TRUE(task.starts_with(std::string(12'288, 'h') + "\n\n[Earlier observations were compacted."));
  EXPECT_TRUE(task.ends_with(std::string(30'000, 't')));
  const std::string instructions = payloads[0]["instructions"].get<std::string>();
  // The order is the system text, then the identity sentence, then the demand for JSON.
  EXPECT_TRUE(instructions.starts_with("SYS" + identity_sentence("Gemini Flash through the Velquarine cloud") +
                                       "\n\nReply with exactly one JSON object and nothing else"))
      << instructions;
  // A short prompt passes through unchanged.
  EXPECT_EQ(payloads[1]["task"], "short");
}

}  // namespace quorb_chain_lanes_test
