// One run of Claude Code for a Claude Code stage turn.
#include "pellumbrix/repository/claude_sdk/attempt.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <variant>

#include "claude_agent_sdk/query.h"
#include "pellumbrix/repository/claude_sdk/live.h"

namespace pellumbrix::repository {

// A host that answers with this opens no book, and `attempt` then returns the text as its error
// before any process is started.
std::expected<std::shared_ptr<claude_sdk::live::PendingBook>, std::string> Host::pending(
    const quorb_sdk::observation::Claude&) {
  return std::unexpected(std::string("the pending book is not available in this build"));
}

std::filesystem::path Host::usage_folder() const { return store_directory(); }

namespace claude_sdk {

namespace {

namespace messages = claude_agent_sdk::protocol::messages;
namespace rc = route_contract::observation;

constexpr auto kAttemptUsageDeadline = std::chrono::seconds(5);
// The tick bounds each wait on the stream, so the loop gets to check the grace period and
// cancellation even while Claude Code is silent.
constexpr auto kAttemptTick = std::chrono::milliseconds(500);
constexpr auto kAttemptCancelEvery = std::chrono::milliseconds(500);

// What the reading functions share during one attempt. The references point at objects held by
// `attempt` or its caller, so this must not outlive that call. `expected` is set only when a
// strict resume must come back as the same session, and `stop` tells the loop to end after the
// current message.
struct AttemptRun {
  Host& host;
  Gate& gate;
  Transcript& transcript;
  claude_agent_sdk::query::Query& query;
  std::optional<std::string> expected;
  platform::clock::Duration grace;
  Attempt out;
  bool stop = false;
};

// The transcript and the result are updated together so that both name the same session.
void attempt_record_session(AttemptRun& run, const std::string& id) {
  run.transcript.session(id);
  run.out.session = id;
}

void attempt_rate_limit(AttemptRun& run, const messages::SdkRateLimitEvent& event) {
  Json info;
  try {
    // The text is thrown away: the strict dump is there to throw on strings that aren't valid
    // UTF-8, so such an event is skipped before anything of it is recorded.
    info = event.rate_limit_info.to_json();
    (void)info.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return;
  }
  record_window(run.host.usage_folder(), info, unix_now());
  rc::Body::RateLimit body;
  auto status = info.find("status");
  body.status = status != info.end() && status->is_string() ? status->get<std::string>() : "unknown";
  auto resets = info.find("resetsAt");
  if (resets != info.end() && resets->is_number_unsigned()) body.resets_at = resets->get<std::uint64_t>();
  // The library keeps signed and unsigned integers apart, and a number built from a signed C++
  // value is signed even when positive. This branch accepts those too, while a negative time such
  // as -1 leaves `resets_at` unset.
  if (resets != info.end() && resets->is_number_integer() && !resets->is_number_unsigned() &&
      resets->get<std::int64_t>() >= 0) {
    body.resets_at = static_cast<std::uint64_t>(resets->get<std::int64_t>());
  }
  run.transcript.observe({run.transcript.recorder().next(std::nullopt, rc::Body{std::move(body)})});
}

void attempt_message(AttemptRun& run, const messages::SdkMessage& message) {
  // The session is checked before the message is handled, so when a strict resume lands in another
  // session, the message that revealed it never reaches the transcript.
  if (const auto& learned = run.query.last_session_id(); learned && learned != run.out.session) {
    if (run.expected && *run.expected != *learned) {
      run.out.error = "Claude Code opened a different session instead of resuming the saved one.";
      run.stop = true;
      return;
    }
    attempt_record_session(run, *learned);
  }
  if (const auto* assistant = message.as<messages::SdkAssistantMessage>()) {
    // Only the main agent's messages may set the session; one with a sub-agent id or a parent tool
    // use is passed over here.
    if (!assistant->agent_id && !assistant->parent_tool_use_id && assistant->session_id != run.out.session) {
      attempt_record_session(run, assistant->session_id);
    }
    Json inner = *assistant->message;
    // A message without an id takes the envelope's uuid, set on a copy so the received message
    // stays unchanged.
    if (inner.is_object() && !inner.contains("id")) inner["id"] = assistant->uuid;
    run.transcript.assistant(inner, assistant->agent_id ? assistant->agent_id : assistant->parent_tool_use_id);
  } else if (const auto* user = message.as<messages::SdkUserMessage>()) {
    run.transcript.user(*user->message, user->parent_tool_use_id);
  } else if (const auto* result = message.as<messages::SdkResultMessage>()) {
    run.out.finished = Finished::of(*result);
    run.stop = true;
  } else if (const auto* limit = message.as<messages::SdkRateLimitEvent>()) {
    attempt_rate_limit(run, *limit);
  } else if (const auto* raw = message.raw(); raw && raw->message_type == "result") {
    // A result that arrives only as raw JSON still ends the attempt. Otherwise the loop would read
    // on to the end of the stream and report that Claude Code exited without a result.
    run.out.finished = Finished::raw(*raw->value);
    run.stop = true;
  }
}

void attempt_read(AttemptRun& run, const platform::clock::Clock& clock) {
  auto last_check = clock.now();
  std::optional<platform::clock::Time> person_since;
  while (!run.stop) {
    auto next = run.query.next(clock.now() + kAttemptTick);
    if (auto* error = std::get_if<claude_agent_sdk::error::Error>(&next)) {
      // A message kind the client doesn't know is skipped and reading goes on; every other error
      // ends the attempt.
      if (error->kind() != claude_agent_sdk::error::Error::Kind::UnrecognizedMessage) {
        run.out.error = error->message();
        break;
      }
    } else if (std::holds_alternative<claude_agent_sdk::query::StreamEnd>(next)) {
      if (!run.out.finished) {
        run.out.error = "Claude Code exited before it reported a result";
        // The wait gives the child time to finish so its status can be read. The status stays
        // empty if it hasn't ended by then.
        auto end = run.query.child_end(claude_agent_sdk::query::Query::kChildEndWait);
        run.out.died = true;
        run.out.exit_status = end.status;
        run.out.stderr_tail = std::move(end.stderr_tail);
      }
      break;
    } else if (auto* message = std::get_if<messages::SdkMessage>(&next)) {
      attempt_message(run, *message);
      // Leaving here skips the decision pass below, which is why `attempt` makes one more after
      // the loop.
      if (run.stop) break;
    }
    run.transcript.decisions(run.gate);
    // The time is taken when a waiting request is first seen and is never reset by a later one.
    // `asked` has released the gate's mutex before `state` takes it; holding a `state` handle
    // across `asked` on one thread would deadlock.
    if (!person_since && (run.gate.asked() || run.gate.state()->questions)) person_since = clock.now();
    // With a grace of 10 s and a request first seen at 20 s, the loop ends on the first pass after
    // 30 s, which a quiet stream can delay by about one tick.
    if (person_since && clock.now() - *person_since > run.grace) break;
    if (clock.now() - last_check >= kAttemptCancelEvery) {
      last_check = clock.now();
      if (run.host.cancelled()) {
        run.out.cancelled = true;
        break;
      }
    }
  }
}

}  // namespace

// The book is opened first because both the permission handler and the ask-user server need it,
// and it is closed again on either way out after that. Failures come back in the `Attempt`; only a
// process that couldn't be spawned is also reported to the host as its own fault.
Attempt attempt(claude_agent_sdk::options::QueryOptions options, Host& host, std::shared_ptr<Gate> gate,
                const std::string& prompt, Transcript& transcript, bool strict, platform::clock::Duration grace) {
  Attempt out;
  auto book = host.pending(transcript.recorder());
  if (!book) {
    out.error = book.error();
    return out;
  }
  auto handler = live::handler(gate, *book);
  options.sdk_mcp_server(live::questions(gate, *book));
  // The resume id and the clock are read here because `options` is moved into the query just
  // below. Without `strict`, `expected` stays empty and a new session id is accepted.
  const std::optional<std::string> expected = strict ? options.resume : std::nullopt;
  const auto clock = options.clock ? options.clock : platform::clock::system();
  auto query = claude_agent_sdk::query_with_permissions(prompt, std::move(options), std::move(handler));
  if (!query) {
    (void)(*book)->close();
    out.error = fmt::format("Claude Code didn't start: {}", query.error().message());
    if (query.error().kind() == claude_agent_sdk::error::Error::Kind::ProcessExited) {
      out.died = true;
      // An exit with neither a code nor a signal leaves the status empty rather than storing a
      // blank one.
      if (query.error().exit_code() || query.error().exit_signal()) {
        out.exit_status = platform::process::Status{query.error().exit_code(), query.error().exit_signal()};
      }
      out.stderr_tail = query.error().stderr_tail();
    }
    // The host could not start the process (nor the run's sandbox around it): a fault
    // of the host, not a turn of the agent's.
    if (query.error().kind() == claude_agent_sdk::error::Error::Kind::Spawn) host.fail(*out.error);
    return out;
  }
  // Usage is booked if it arrives within the deadline; a failure is ignored and the turn goes on.
  if (auto usage = query->get_usage(kAttemptUsageDeadline)) record_usage(host.usage_folder(), **usage, unix_now());

  AttemptRun run{host, *gate, transcript, *query, expected, grace, std::move(out)};
  attempt_read(run, *clock);
  // Picks up decisions made since the last full pass of the loop, including those before a result,
  // before the book closes.
  transcript.decisions(*gate);
  (void)(*book)->close();
  // The loop can end while Claude Code is still running, for example on cancellation or while a
  // question waits, so the child is ended here whatever the reason.
  query->kill();
  // The result may name a session that no earlier message did; this one is then kept as the id to
  // carry.
  if (run.out.finished && run.out.finished->session && run.out.finished->session != run.out.session) {
    attempt_record_session(run, *run.out.finished->session);
  }
  return std::move(run.out);
}

}  // namespace claude_sdk

}  // namespace pellumbrix::repository
