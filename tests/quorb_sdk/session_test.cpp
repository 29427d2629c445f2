#include <gtest/gtest.h>

#include "quorb_sdk/agent_hooks.h"
#include "quorb_sdk/session.h"

namespace {

namespace control = route_contract::session::control;
using claude_agent_sdk::options::Effort;
using claude_agent_sdk::options::QueryOptions;
using route_contract::session::HookSupport;
using route_contract::session::Selection;

control::Start plain_start(std::optional<std::string> effort = std::nullopt) {
  control::Start start;
  start.selection = Selection{"claude", "claude-opus", std::move(effort)};
  return start;
}

// A start with an SDK request in `mode`.
control::Start requested(control::Mode mode, std::string adapter = "claude-sdk") {
  control::Start start = plain_start();
  control::Request request;
  request.schema = std::string(control::request_schema);
  request.adapter = std::move(adapter);
  request.checkout = "/repo";
  request.target = "main";
  request.selection = start.selection;
  request.mode = mode;
  start.request = std::move(request);
  return start;
}

QueryOptions resuming() {
  QueryOptions options;
  options.resume = "earlier";
  return options;
}

TEST(ClaudeStart, AppliesModelEffortAndResume) {
  auto applied = quorb_sdk::session::claude_start(plain_start("xhigh"), resuming());
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->model, "claude-opus");
  EXPECT_EQ(applied->effort, Effort::XHigh);
  EXPECT_EQ(applied->resume, "earlier");

  auto fresh = quorb_sdk::session::claude_start(requested(control::Mode::New), resuming());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->resume, std::nullopt);
  EXPECT_EQ(fresh->effort, std::nullopt);

  control::Start resume = requested(control::Mode::NativeResume);
  control::Native native;
  native.schema = std::string(control::native_schema);
  native.host = "local";
  native.task = "t1";
  native.turn = 1;
  native.session = "native-session";
  native.provider = "claude";
  native.model = "claude-opus";
  native.adapter = "claude-sdk";
  native.checkout = "/repo";
  native.target = "main";
  native.account = "me";
  resume.account = "me";
  resume.request->resume = native.id();
  resume.native = native;
  auto resumed = quorb_sdk::session::claude_start(resume, QueryOptions());
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->resume, "native-session");
}

TEST(ClaudeStart, RefusesStartsItCannotRun) {
  control::Start other_provider = plain_start();
  other_provider.selection.provider = "codex";
  control::Start resume_without_record = requested(control::Mode::NativeResume);
  resume_without_record.request->resume = route_contract::digest::Digest::of_bytes("x");
  using Kind = quorb_sdk::session::Error::Kind;
  struct Case {
    control::Start start;
    Kind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {plain_start("max"), Kind::UnsupportedEffort, quorb_sdk::session::unsupported_effort_text},
      {requested(control::Mode::Continue, "claude-cli"), Kind::UnsupportedStart,
       quorb_sdk::session::unsupported_start_text},
      {other_provider, Kind::UnsupportedStart, quorb_sdk::session::unsupported_start_text},
      // The start's own check already wants the native record of a resume.
      {resume_without_record, Kind::UnsupportedStart, quorb_sdk::session::unsupported_start_text},
  };
  for (const Case& c : cases) {
    auto applied = quorb_sdk::session::claude_start(c.start, QueryOptions());
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().kind(), c.kind);
    EXPECT_EQ(applied.error().message(), c.message);
  }
}

TEST(ClaudeStart, ContextPromptFollowsTheMode) {
  control::Context summary{"t0", 3, "we fixed the parser"};
  control::Start transfer = requested(control::Mode::ContextTransfer);
  transfer.context = summary;
  control::Start continued_with_context = plain_start();
  continued_with_context.context = summary;
  control::Start transfer_without_context = requested(control::Mode::ContextTransfer);

  EXPECT_EQ(quorb_sdk::session::context_prompt(plain_start(), "go on"), "go on");
  EXPECT_EQ(quorb_sdk::session::context_prompt(transfer, "go on"),
            "Earlier task context:\nwe fixed the parser\n\nNew message:\ngo on");
  for (const control::Start& start : {continued_with_context, transfer_without_context}) {
    auto prompt = quorb_sdk::session::context_prompt(start, "go on");
    ASSERT_FALSE(prompt.has_value());
    EXPECT_EQ(prompt.error().kind(), quorb_sdk::session::Error::Kind::NoSummary);
    EXPECT_EQ(prompt.error().message(), quorb_sdk::session::no_summary_text);
  }
}

TEST(ClaudeStart, BackendDescribesHookSupport) {
  const auto loop = quorb_sdk::session::backend(Selection{"openrouter", "m", std::nullopt}, "quorb",
                                                quorb_sdk::agent_hooks::HookBackend::QuorbLoop, {});
  EXPECT_EQ(loop.adapter, "quorb");
  EXPECT_EQ(loop.version, std::nullopt);
  ASSERT_EQ(loop.hooks.size(), 12u);
  for (const auto& [event, support] : loop.hooks) {
    const bool unsupported = event == "PreCompact" || event == "SubagentStart" || event == "SubagentStop" ||
                             event == "FileChanged";
    EXPECT_EQ(support, unsupported ? HookSupport::Unsupported : HookSupport::Native) << event;
  }
  EXPECT_EQ(quorb_sdk::session::backend(Selection{"x", "m", std::nullopt}, "acp",
                                        quorb_sdk::agent_hooks::HookBackend::AcpCommand, {})
                .hooks.at("PreToolUse"),
            HookSupport::Command);
  EXPECT_TRUE(quorb_sdk::session::backend(Selection{"x", "m", std::nullopt}, "a", std::nullopt, {}).hooks.empty());
}

}  // namespace
