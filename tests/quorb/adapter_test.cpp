// The repository adapter configuration (every rule with its sentence, the writer,
// the model test, the capability statement) and the container profile, whose
// pinned client and socket are checked against real files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "nostr/contracts/json.h"
#include "quorb/fixtures.h"
#include "quorb/task/adapter.h"
#include "quorb/task/local.h"
#include "support/temp_dir.h"

namespace {

namespace fx = quorb::task::fixtures;
namespace qa = quorb::task::adapter;
using qa::Configuration;
using qa::Route;

// The start and the request inside it carry the same selection, and its provider and model are
// those of the base configuration. Callers therefore vary the engine name alone, and a row that
// wants a mismatch edits one side afterwards.
route_contract::session::control::Start session_start(std::string adapter) {
  route_contract::session::control::Start start;
  start.selection = {"codex", "gpt-5", std::nullopt};
  route_contract::session::control::Request request;
  request.schema = std::string(route_contract::session::control::request_schema);
  request.offer = *route_contract::digest::Digest::try_from(fx::prefixed_digest('a'));
  request.adapter = std::move(adapter);
  request.checkout = "/r";
  request.target = "main";
  // Copied once start.selection is filled in; done earlier, the request would hold an empty
  // selection.
  request.selection = start.selection;
  start.request = request;
  return start;
}

// A profile that passes validate(), for tests to spoil one field at a time. The group is 0 on
// purpose, as that is allowed while user 0 is not.
qa::container::Profile valid_profile() {
  qa::container::Profile p;
  p.schema = std::string(qa::container::profile_schema);
  p.docker_program = *quorb::task::PathText::from(std::string("/usr/bin/docker"));
  p.docker_digest = fx::prefixed_digest('a');
  p.socket = *quorb::task::PathText::from(std::string("/run/docker.sock"));
  p.image = fx::prefixed_digest('b');
  p.uid = 1000;
  p.gid = 0;
  return p;
}

TEST(QuorbAdapterConfiguration, RulesInOrderWithTheirSentences) {
  // One sentence covers many fields and doesn't say which one failed. The rows pin its limits: a
  // model may have 128 bytes but not 129, and a controller digest must be 71 bytes long, 7 for
  // "sha256:" and 64 digits, so 63 digits (70 bytes) and 65 digits (72 bytes) both fail.
  const std::string unsupported = "unsupported repository adapter configuration";
  // Despite its wording this is also the answer for a primary route whose provider, endpoint,
  // model, effort or container don't go together, as rows without any fallback show.
  const std::string repeated = "unsupported or repeated fallback route";
  // Given when a session's engine fits but the configuration has a fallback or a model other than
  // the session's.
  const std::string cannot_run = "this session configuration cannot run here";
  // A query or fragment is refused with this sentence as well, even an empty one: a bare ? or # at
  // the end is enough. Text without a scheme gets a different sentence, because it doesn't parse
  // as a URL at all.
  const std::string https = "model endpoints require HTTPS without credentials";
  // Effort comes last here so that it can be left out; Route itself takes it third, before the
  // endpoint.
  auto fallback = [](std::string provider, std::string model, std::string endpoint,
                     std::optional<std::string> effort = std::nullopt) {
    return Route{std::move(provider), std::move(model), std::move(effort), std::move(endpoint)};
  };
  struct Case {
    std::string name;
    std::function<void(Configuration&)> change;
    std::string sentence;  // empty: valid
  };
  // Rows start from a configuration that passes, and what they change decides the sentence. The
  // row that repeats the primary copies its provider and model but differs in effort and endpoint,
  // and is refused all the same.
  const Case cases[] = {
      {"the valid base", [](Configuration&) {}, ""},
      {"four fallbacks",
       [&](Configuration& c) {
         // The models are numbered m0 to m3 so that no route repeats another; otherwise the
         // repetition rule could refuse the row before the limit of four is tested.
         for (int i = 0; i < 4; ++i)
           c.fallbacks.push_back(fallback("claude", "m" + std::to_string(i), "https://x.example"));
       },
       ""},
      {"five fallbacks",
       [&](Configuration& c) {
         // Five distinct routes, one over the limit, so the count is the reason for the refusal.
         for (int i = 0; i < 5; ++i)
           c.fallbacks.push_back(fallback("claude", "m" + std::to_string(i), "https://x.example"));
       },
       "too many fallback routes"},
      {"fallback repeating the primary",
       [&](Configuration& c) { c.fallbacks.push_back(fallback("codex", "gpt-5", "local:codex-session", "high")); },
       repeated},
      {"vertex on quorb-v1",
       [](Configuration& c) {
         // This provider is accepted on the local engine; the next row leaves the base's HTTPS
         // endpoint in place and is refused.
         c.provider = "vertex";
         c.generation_endpoint = "local:quorb-v1";
       },
       ""},
      {"vertex on HTTPS", [](Configuration& c) { c.provider = "vertex"; }, unsupported},
      {"codex session with a container",
       [](Configuration& c) {
         // The container profile is valid in itself. It is the local session route that can't be
         // combined with one, as the same profile passes on HTTPS in the next row.
         c.generation_endpoint = "local:codex-session";
         c.container = valid_profile();
       },
       repeated},
      {"codex on HTTPS with a container", [](Configuration& c) { c.container = valid_profile(); }, ""},
      {"container with toolchains",
       [](Configuration& c) {
         c.container = valid_profile();
         // Container commands don't take this computer's toolchains, and the full level is refused
         // below with a sentence of its own.
         c.access = qa::Access::toolchains;
       },
       "this computer's toolchains do not apply to container commands"},
      {"container with full access",
       [](Configuration& c) {
         c.container = valid_profile();
         c.access = qa::Access::full;
       },
       "full access does not apply to container commands"},
      {"invalid container",
       [](Configuration& c) {
         c.container = valid_profile();
         // The profile's own rules are applied as part of the configuration's, and the sentence is
         // the one the profile gives by itself.
         c.container->uid = 0;
       },
       "invalid pinned container profile"},
      {"plain HTTP", [](Configuration& c) { c.generation_endpoint = "http://api.example.com"; }, https},
      {"a user name", [](Configuration& c) { c.generation_endpoint = "https://u@api.example.com"; }, https},
      {"a password", [](Configuration& c) { c.generation_endpoint = "https://:p@api.example.com"; }, https},
      {"a query", [](Configuration& c) { c.generation_endpoint = "https://api.example.com/v1?k=1"; }, https},
      {"an empty query", [](Configuration& c) { c.generation_endpoint = "https://api.example.com/v1?"; }, https},
      {"an empty fragment", [](Configuration& c) { c.generation_endpoint = "https://api.example.com/v1#"; }, https},
      {"not a URL", [](Configuration& c) { c.generation_endpoint = "api.example.com"; }, "invalid model endpoint"},
      {"decision endpoint checked with local routes",
       [](Configuration& c) {
         c.generation_endpoint = "local:codex-session";
         // A local generation route doesn't excuse the decision endpoint, which still has to be
         // HTTPS.
         c.decision_endpoint = "http://decide.example.com";
       },
       https},
      {"grok endpoint never checked",
       [](Configuration& c) {
         c.provider = "grok";
         c.model = "grok-code";
         c.generation_endpoint = "local:grok-acp";
       },
       ""},
      {"grok with an effort",
       [](Configuration& c) {
         c.provider = "grok";
         c.model = "grok-code";
         // The one difference from the accepted row above: this provider's route takes no effort.
         c.effort = "high";
         c.generation_endpoint = "local:grok-acp";
       },
       repeated},
      {"opencode without a provider in the model",
       [](Configuration& c) {
         c.provider = "opencode";
         // Here the model has to name its provider before a slash; the next row does and passes.
         c.model = "model";
         c.generation_endpoint = "local:opencode-acp";
       },
       repeated},
      {"opencode model",
       [](Configuration& c) {
         c.provider = "opencode";
         c.model = "anthropic/claude-4.5";
         c.generation_endpoint = "local:opencode-acp";
       },
       ""},
      {"devin with an effort",
       [](Configuration& c) {
         c.provider = "devin";
         // As with the other row that adds an effort to an agent route, the answer is the route
         // sentence and not the one for a bad effort level.
         c.effort = "low";
         c.generation_endpoint = "local:devin-acp";
       },
       repeated},
      {"synthetic in process",
       [](Configuration& c) {
         c.provider = "synthetic";
         c.generation_endpoint = "in-process";
         // Both endpoints have to be in-process; the next row leaves the decision endpoint at the
         // base's HTTPS address and is refused.
         c.decision_endpoint = "in-process";
       },
       ""},
      {"synthetic with an HTTPS decision service",
       [](Configuration& c) {
         c.provider = "synthetic";
         c.generation_endpoint = "in-process";
       },
       "synthetic fixtures require in-process models"},
      {"synthetic with a codex fallback",
       [&](Configuration& c) {
         c.provider = "synthetic";
         c.generation_endpoint = "in-process";
         c.decision_endpoint = "in-process";
         // Sharing the in-process endpoint doesn't help: a synthetic primary can't fall back to
         // another provider.
         c.fallbacks.push_back(fallback("codex", "m", "in-process"));
       },
       repeated},
      {"effort xhigh", [](Configuration& c) { c.effort = "xhigh"; }, ""},
      {"effort in upper case", [](Configuration& c) { c.effort = "HIGH"; }, unsupported},
      {"effort outside the levels", [](Configuration& c) { c.effort = "max"; }, unsupported},
      {"model of 128 bytes", [](Configuration& c) { c.model = std::string(128, 'm'); }, ""},
      {"model of 129 bytes", [](Configuration& c) { c.model = std::string(129, 'm'); }, unsupported},
      {"vendor model", [](Configuration& c) { c.model = "vendor/name.v-1_2"; }, ""},
      {"model with a space", [](Configuration& c) { c.model = "gpt 5"; }, unsupported},
      {"model beginning with -", [](Configuration& c) { c.model = "-gpt"; }, unsupported},
      {"bad decision model", [](Configuration& c) { c.decision_model = ""; }, unsupported},
      {"upper-case controller digest",
       [](Configuration& c) { c.expected_controller_digest = "sha256:" + std::string(64, 'F'); }, ""},
      {"controller digest of 70 bytes",
       [](Configuration& c) { c.expected_controller_digest = "sha256:" + std::string(63, 'f'); }, unsupported},
      {"controller digest of 72 bytes",
       [](Configuration& c) { c.expected_controller_digest = "sha256:" + std::string(65, 'f'); }, unsupported},
      {"seat", [](Configuration& c) { c.zembrel_seat = "seat-1"; }, ""},
      {"seat with an upper-case letter", [](Configuration& c) { c.zembrel_seat = "Seat"; }, unsupported},
      {"seat starting with -", [](Configuration& c) { c.zembrel_seat = "-seat"; }, unsupported},
      {"seat of 33 bytes", [](Configuration& c) { c.zembrel_seat = std::string(33, 's'); }, unsupported},
      {"acceptance", [](Configuration& c) { c.acceptance = true; }, unsupported},
      {"route", [](Configuration& c) { c.route = "always"; }, unsupported},
      {"dollar limit", [](Configuration& c) { c.dollar_limit_micros = 0; }, unsupported},
      {"knowledge mode", [](Configuration& c) { c.knowledge = "live"; }, unsupported},
      {"frozen knowledge", [](Configuration& c) { c.knowledge = "frozen-context"; }, ""},
      {"another schema", [](Configuration& c) { c.schema = "v2"; }, unsupported},
      {"session on its own engine", [](Configuration& c) { c.session = session_start("quorb-loop"); }, ""},
      {"session for another engine", [](Configuration& c) { c.session = session_start("claude-sdk"); },
       "the selected coding engine changed"},
      {"session with a fallback",
       [&](Configuration& c) {
         // The engine matches, so the fallback is what stops this session from running.
         c.session = session_start("quorb-loop");
         c.fallbacks.push_back(fallback("claude", "m", "https://x.example"));
       },
       cannot_run},
      {"session for another model",
       [](Configuration& c) {
         c.session = session_start("quorb-loop");
         // The session still selects gpt-5, so the two no longer agree.
         c.model = "gpt-4";
       },
       cannot_run},
      {"bad session before a bad schema",
       [](Configuration& c) {
         c.session = session_start("quorb-loop");
         c.session->selection.model = "other";
         // Two faults at once pin the order: the session is compared with the configuration before
         // the schema is looked at. Swapping those checks in validate() would change the sentence
         // and fail this row.
         c.schema = "v2";
       },
       cannot_run},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that one row's change can't leak into the next.
    Configuration configuration = fx::configuration();
    c.change(configuration);
    auto result = configuration.validate();
    if (c.sentence.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error().message());
    } else {
      // ASSERT, because the next line reads the error, which a successful result doesn't have. It
      // also ends the test, so rows after such a failure don't run.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), c.sentence) << c.name;
    }
  }
}

TEST(QuorbAdapterConfiguration, WriterReaderAndModels) {
  const Configuration plain = fx::configuration();
  // The exact text pins member order and which members appear. Effort, dollar limit and controller
  // digest are written as null when unset, while access, step limit, container, fallbacks, seat
  // and session are left out.
  EXPECT_EQ(plain.compact(),
            R"({"schema":"velquarine.pellumbrix.repository-config.v1","provider":"codex","model":"gpt-5",)"
            R"("effort":null,"generation_endpoint":"https://api.example.com/v1",)"
            R"("decision_endpoint":"https://decide.example.com/v1","decision_model":"judge-1","acceptance":false,)"
            R"("route":"never","knowledge":"off","dollar_limit_micros":null,"expected_controller_digest":null})");
  // Fills in members the plain text leaves out, so the round trip below covers both shapes.
  Configuration full = plain;
  full.max_steps = 40;
  full.container = valid_profile();
  full.fallbacks = {Route{"claude", "sonnet", "high", "https://x.example"}};
  full.zembrel_seat = "seat";
  full.session = session_start("quorb-loop");
  full.session->task_model = "task-model";
  for (const Configuration& configuration : {plain, full}) {
    for (const std::string& text : {configuration.compact(), configuration.pretty()}) {
      auto read = Configuration::from_json(fx::parse(text));
      ASSERT_TRUE(read) << read.error();
      // Both the compact and the indented text must read back to an equal configuration, which
      // would show a member that is written but not read.
      EXPECT_EQ(*read, configuration);
    }
  }
  nlohmann::ordered_json value = plain.to_json();
  // The base text has no access member, and its capability statement reports the level as
  // boundary; this adds a level explicitly.
  value["access"] = "toolchains";
  auto read = Configuration::from_json(value);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->access, qa::Access::toolchains);
  // A member that may be absent may still not be null, level names are matched in exact case, and
  // an unknown member is refused rather than ignored.
  for (const char* bad : {R"({"access":null})", R"({"access":"Full"})", R"({"fallbacks":null})", R"({"note":1})"}) {
    nlohmann::ordered_json edited = plain.to_json();
    edited.update(fx::parse(bad));
    EXPECT_FALSE(Configuration::from_json(edited)) << bad;
  }
  nlohmann::ordered_json missing = plain.to_json();
  // Unlike those, decision_model is required: leaving it out is an error and no default steps in.
  missing.erase("decision_model");
  EXPECT_FALSE(Configuration::from_json(missing));

  // A model is admitted if it belongs to the primary route, to a fallback or to the session's
  // task. The comparison is exact, so "Sonnet" doesn't match "sonnet".
  EXPECT_TRUE(full.admits_model("gpt-5"));
  EXPECT_TRUE(full.admits_model("sonnet"));
  EXPECT_TRUE(full.admits_model("task-model"));
  EXPECT_FALSE(full.admits_model("Sonnet"));
  Configuration no_request = full;
  // The task model counts only while the session carries a request, although task_model itself is
  // still set.
  no_request.session->request.reset();
  EXPECT_FALSE(no_request.admits_model("task-model"));
  // One primary and one fallback make two routes, with the primary first.
  EXPECT_EQ(full.routes().size(), 2u);
  EXPECT_EQ(full.routes().front(), full.primary());
}

TEST(QuorbAdapterConfiguration, CapabilityStatement) {
  Configuration c = fx::configuration();
  // The whole statement is compared as text, so adding, renaming or moving a member means changing
  // this string too.
  EXPECT_EQ(c.capabilities().dump(),
            R"({"commands":"native-supervised","read":"native-confined","cancellation":"emulated-host-stop",)"
            R"("atif":"native","process_cleanup":"observed","crash_resume":"unsupported",)"
            R"("model_written_acceptance":"unsupported","routing":"unsupported","knowledge":"unsupported",)"
            R"("hard_dollar_limit":"unsupported","billing":"unknown","effort_confirmation":"not_reported",)"
            R"("cost_reporting":"token-list-price","provider_artifact_attestation":"unsupported",)"
            R"("container_adapter":"not_requested","provider_failover":"not_requested",)"
            R"("frozen_knowledge_context":false,"access":"boundary","steering":{"adapter":"pellumbrix-repository",)"
            R"("native":"turn_boundary","emulation":"cancel_and_continue","acknowledgment":"next_turn_start",)"
            R"("limitations":["A run reads its instructions once, at admission.",)"
            R"("Emulation stops the running turn and starts the next turn with the message."]}})");
  struct Case {
    std::string provider;
    std::string cost_reporting;
    std::string steering_adapter;
  };
  // Just the provider changes from row to row, and the endpoint stays the base's HTTPS one. The
  // last row is therefore a configuration validate() refuses, yet a statement is still given:
  // asking for capabilities is no check of the configuration.
  const Case cases[] = {{"grok", "provider-reported-tokens", "grok-acp"},
                        {"devin", "provider-reported-tokens", "devin-acp"},
                        {"claude", "provider-reported-list-price", "pellumbrix-repository"},
                        {"opencode", "provider-reported-list-price", "opencode-acp"},
                        {"vertex", "token-list-price", "pellumbrix-repository"}};
  for (const auto& row : cases) {
    c.provider = row.provider;
    const auto statement = c.capabilities();
    EXPECT_EQ(statement["cost_reporting"], row.cost_reporting);
    EXPECT_EQ(statement["steering"]["adapter"], row.steering_adapter);
  }
  // Builds on the last row's configuration, provider included. A container with full access is
  // likewise something validate() refuses, so these members simply reflect the fields that are
  // set.
  c.container = valid_profile();
  c.fallbacks = {Route{"claude", "sonnet", std::nullopt, "https://x.example"}};
  c.knowledge = "frozen-context";
  c.access = qa::Access::full;
  const auto statement = c.capabilities();
  EXPECT_EQ(statement["container_adapter"], "docker-per-command-workspace-persistence");
  EXPECT_EQ(statement["provider_failover"], "on-capacity-refusal");
  EXPECT_EQ(statement["frozen_knowledge_context"], true);
  EXPECT_EQ(statement["access"], "full");
}

// Provider and endpoint pick the backend together: one provider appears below with three endpoints
// and gets three different adapters, while two providers on HTTPS share quorb-loop.
TEST(QuorbAdapterLocal, DescribesTheBackendOfARoute) {
  struct Case {
    std::string provider;
    std::string endpoint;
    std::string adapter;
    // Two of these stand for more than their name: start is also the expected value for observe
    // and stop, and questions is the one for approvals.
    bool start, resume, images, questions;
    std::string hooks;  // PreToolUse/PreCompact support; empty: no hook map
  };
  // The last row is a pair with no backend. It gives the adapter "unknown" with every expected
  // ability off and no hooks, not an error.
  const Case cases[] = {
      {"claude", "local:claude-agent-sdk", "claude-sdk", true, true, true, true, "native/native"},
      {"claude", "local:claude-code-session", "claude-cli", true, false, true, false, ""},
      {"codex", "https://api.example.com", "quorb-loop", true, false, true, false, "native/unsupported"},
      {"claude", "https://api.example.com", "quorb-loop", true, false, true, false, "native/unsupported"},
      {"codex", "local:codex-session", "codex-exec", true, false, true, false, ""},
      {"devin", "local:devin-acp", "acp", true, false, false, false, "command/emulated"},
      {"grok", "local:grok-acp", "acp", true, false, false, false, "command/emulated"},
      {"opencode", "local:opencode-acp", "acp", true, false, false, false, "native/emulated"},
      {"vertex", "local:quorb-v1", "quorb", true, false, false, false, ""},
      {"vertex", "https://api.example.com", "unknown", false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    const auto backend = quorb::task::local::describe_backend(c.provider, "m", std::nullopt, c.endpoint);
    EXPECT_EQ(backend.adapter, c.adapter) << c.provider << " " << c.endpoint;
    EXPECT_EQ(backend.native.start, c.start) << c.adapter;
    EXPECT_EQ(backend.native.observe, c.start) << c.adapter;
    EXPECT_EQ(backend.native.stop, c.start) << c.adapter;
    EXPECT_EQ(backend.native.resume, c.resume) << c.adapter;
    EXPECT_EQ(backend.native.approvals, c.questions) << c.adapter;
    EXPECT_EQ(backend.native.questions, c.questions) << c.adapter;
    EXPECT_EQ(backend.native.images, c.images) << c.adapter;
    // None of these abilities is claimed for any row, so a backend that gains one has to change
    // this check.
    EXPECT_FALSE(backend.native.steer || backend.native.fork || backend.native.plans || backend.native.children ||
                 backend.native.context_usage);
    EXPECT_EQ(backend.selection.provider, c.provider);
    // No version is filled in by the description.
    EXPECT_FALSE(backend.version);
    if (c.hooks.empty()) {
      EXPECT_TRUE(backend.hooks.empty()) << c.adapter;
    } else {
      // A backend with hooks lists twelve of them, and two are compared by value. at() throws on a
      // missing name, which GoogleTest reports as a failure.
      EXPECT_EQ(backend.hooks.size(), 12u) << c.adapter;
      EXPECT_EQ(
          fmt::format("{}/{}", to_string(backend.hooks.at("PreToolUse")), to_string(backend.hooks.at("PreCompact"))),
          c.hooks)
          << c.provider << " " << c.endpoint;
    }
  }
}

TEST(QuorbContainerProfile, ValidationRules) {
  struct Case {
    std::string name;
    std::function<void(qa::container::Profile&)> change;
    bool valid;
  };
  // User ids start at 1 and group ids at 0, and for both 2147483648, one more than a signed 32-bit
  // number holds, is too large. Digests need the prefix and exactly 64 lower-case digits. That is
  // stricter than the controller digest in the configuration, which accepts upper case. Both paths
  // have to be absolute.
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"gid 0", [](auto& p) { p.gid = 0; }, true},
      {"uid 0", [](auto& p) { p.uid = 0; }, false},
      {"uid 2^31", [](auto& p) { p.uid = 2147483648U; }, false},
      {"gid 2^31", [](auto& p) { p.gid = 2147483648U; }, false},
      {"upper-case digest", [](auto& p) { p.docker_digest = "sha256:" + std::string(64, 'A'); }, false},
      {"63 digits", [](auto& p) { p.image = "sha256:" + std::string(63, 'a'); }, false},
      {"65 digits", [](auto& p) { p.image = "sha256:" + std::string(65, 'a'); }, false},
      {"no prefix", [](auto& p) { p.image = std::string(64, 'a'); }, false},
      {"relative client", [](auto& p) { p.docker_program = *quorb::task::PathText::from(std::string("docker")); },
       false},
      {"relative socket", [](auto& p) { p.socket = *quorb::task::PathText::from(std::string("docker.sock")); }, false},
      {"another schema", [](auto& p) { p.schema = "velquarine.pellumbrix.container.v2"; }, false},
  };
  for (const auto& c : cases) {
    auto profile = valid_profile();
    c.change(profile);
    auto result = profile.validate();
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    // Every refused row gives the same sentence, so a caller can't learn from it which field was
    // wrong.
    if (!result) EXPECT_EQ(result.error().message(), "invalid pinned container profile");
  }
  auto read = qa::container::Profile::from_json(valid_profile().to_json());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, valid_profile());
  nlohmann::ordered_json extra = valid_profile().to_json();
  // An unknown member is refused, so a tag can't be carried along beside the pinned image digest.
  extra["tag"] = "latest";
  EXPECT_FALSE(qa::container::Profile::from_json(extra));
}

// A Unix socket bound in the test's folder, closed with the test.
class BoundSocket {
 public:
  // Failure is not thrown but kept for bound(), which the test asserts on before it relies on the
  // socket file.
  explicit BoundSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    // Zeroed first, because string::copy adds no terminator: with the copy limited to one byte
    // less than the array, the last byte stays NUL.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    text.copy(address.sun_path, sizeof(address.sun_path) - 1);
    // bind() is what creates the socket file, and nothing listens or connects, as only the kind of
    // file matters to the test. If socket() failed, bind() is not tried.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  // Closing releases the descriptor but doesn't remove the file that bind() made.
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(QuorbContainerProfile, ExecutableChecksThePinnedFiles) {
  test_support::TempDir dir;
  // Links in the temporary folder's own path are resolved first. A client reached through a link
  // is refused, so the one link below must be the only one in play.
  const auto root = std::filesystem::canonical(dir.path());
  const std::string client_bytes = "#!/bin/sh\necho docker\n";
  const auto client = dir.write("docker", client_bytes);
  // Declared after dir and so destroyed before it, which closes the socket while the folder object
  // still exists.
  const BoundSocket socket(root / "d.sock");
  ASSERT_TRUE(socket.bound());
  std::filesystem::create_symlink(root / "docker", root / "docker-link");
  dir.write("plain.sock", "");

  // Everything but the two paths and the digest stays as in the valid profile, so a refusal comes
  // from the files and not from the field rules.
  auto profile_for = [&](std::string program, std::string sock, std::string digest) {
    qa::container::Profile p = valid_profile();
    p.docker_program = *quorb::task::PathText::from((root / program).string());
    p.socket = *quorb::task::PathText::from((root / sock).string());
    p.docker_digest = std::move(digest);
    return p;
  };
  // Taken over the very bytes written to the client file, so it is the digest a matching profile
  // must pin.
  const std::string digest = nostr::contracts::json::digest_bytes(client_bytes);
  const std::string mismatch = "Docker executable or local socket differs from admission";
  // The passing case comes first; without it the refusals below could be due to a bad setup.
  EXPECT_TRUE(profile_for("docker", "d.sock", digest).executable());

  struct Case {
    std::string name;
    qa::container::Profile profile;
    quorb::task::Error::Kind kind;
    std::string sentence;  // empty for an I/O error
  };
  // Two kinds of failure are kept apart. A file that is there but isn't what was pinned gives
  // InvalidCommand with the fixed sentence, while a missing file gives Io. The link leads to a
  // client with the right bytes, so the digest would match; being a link is what gets it refused.
  const Case cases[] = {
      {"client through a link", profile_for("docker-link", "d.sock", digest), quorb::task::Error::Kind::InvalidCommand,
       mismatch},
      {"another digest", profile_for("docker", "d.sock", fx::prefixed_digest('0')),
       quorb::task::Error::Kind::InvalidCommand, mismatch},
      {"socket a regular file", profile_for("docker", "plain.sock", digest), quorb::task::Error::Kind::InvalidCommand,
       mismatch},
      {"socket missing", profile_for("docker", "none.sock", digest), quorb::task::Error::Kind::Io, ""},
      {"client missing", profile_for("gone", "d.sock", digest), quorb::task::Error::Kind::Io, ""},
  };
  for (const auto& c : cases) {
    auto result = c.profile.executable();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    // The message of an I/O error is left unchecked, and its kind is enough.
    if (!c.sentence.empty()) EXPECT_EQ(result.error().message(), c.sentence) << c.name;
  }
  // One changed byte of the client stops the next command.
  dir.write("docker", client_bytes + "#");
  // The same arguments passed further up. Only the file has changed since, so the digest must be
  // taken from the file at the time of the call and not remembered.
  EXPECT_EQ(profile_for("docker", "d.sock", digest).executable().error().message(), mismatch);
}

TEST(QuorbContainerProfile, ClientCommandIsPinned) {
  const auto command = valid_profile().process(
      "/tmp/store", qa::container::strings(std::vector<std::string_view>{"image", "inspect"}));
  EXPECT_EQ(command.program(), "/usr/bin/docker");
  EXPECT_EQ(command.arguments(), (std::vector<std::string>{"--config", "/tmp/store", "--host",
                                                           "unix:///run/docker.sock", "image", "inspect"}));
  // The client gets this one variable and inherits nothing, so a DOCKER_HOST set in the parent
  // process, for example, can't send it to another daemon.
  EXPECT_EQ(command.environment(), (std::vector<std::string>{"PATH=/usr/bin:/bin"}));
  EXPECT_FALSE(command.inherits_env());
}

}  // namespace
